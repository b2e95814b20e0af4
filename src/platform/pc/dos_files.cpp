// The directory search and file services of DOS, on host directories and files.
//
// Find first reads the whole directory once (a plain name is only looked up), keeps the names
// that match in name order in the transfer area, and find next hands them out one by one, looking each up again as it goes so
// that an entry removed in between is passed over. Dates are local time at two-second steps.
// The handle services are the host's descriptor calls, with the few flags that make a new file
// new (O_EXCL), keep links unfollowed (O_NOFOLLOW) and keep handles out of other programs.
#include <dirent.h>
#include <fcntl.h>
#include <fnmatch.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <ctime>
#include <functional>
#include <memory>

#include "platform/lines/fd_line.h"
#include "platform/pc/dos.h"

namespace platform {

namespace {

// The area DOS gives a program before it sets one of its own.
Dta default_area;
Dta* transfer_area = &default_area;

constexpr int kFirstYear = 1980;
constexpr int kLastYear = 1980 + 127;  // the date word holds seven bits of year
constexpr uint16_t kFirstDate = (1 << 5) | 1;

struct DirCloser {
  void operator()(DIR* dir) const { closedir(dir); }
};
using DirHandle = std::unique_ptr<DIR, DirCloser>;

bool is_hidden(const std::string& name) {
  return !name.empty() && name[0] == '.';
}

// As in the shell, except that a pattern ending in ".*" also takes a name with no dot at all:
// "*.*" means every file, as it does on DOS. A name equal to the pattern always matches, so a
// file whose name holds brackets can still be named exactly.
bool name_matches(const std::string& pattern, const std::string& name) {
  if (pattern == name) return true;
  if (fnmatch(pattern.c_str(), name.c_str(), 0) == 0) return true;
  const bool any_extension = pattern.size() >= 2 && pattern.ends_with(".*");
  if (!any_extension || name.find('.') != std::string::npos) return false;
  const std::string base = pattern.substr(0, pattern.size() - 2);
  return fnmatch(base.c_str(), name.c_str(), 0) == 0;
}

// Fills the entry fields of the area from an ordinary file; false for anything else.
bool describe_entry(Dta& area, const std::string& name) {
  struct stat st;
  const std::string path = area.directory + name;
  if (stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  area.attribute = 0;
  if ((st.st_mode & S_IWUSR) == 0) area.attribute |= kAttrReadOnly;
  if (is_hidden(name)) area.attribute |= kAttrHidden;
  dos_pack_time(st.st_mtime, area.time, area.date);
  area.size = st.st_size;
  area.name = name;
  return true;
}

}  // namespace

void dos_set_dta(Dta* dta) {
  transfer_area = dta != nullptr ? dta : &default_area;
}

bool dos_find_first(const std::string& pattern, uint16_t attributes) {
  Dta& area = *transfer_area;
  area.pending.clear();
  area.attributes = attributes;
  const size_t slash = pattern.rfind('/');
  area.directory = slash == std::string::npos ? std::string() : pattern.substr(0, slash + 1);
  const std::string name_pattern = slash == std::string::npos ? pattern : pattern.substr(slash + 1);
  if (name_pattern.empty()) return false;

  // A name with nothing of a pattern in it matches only itself: it is looked up, not searched
  // for, as a sender of many files names each one and a directory may hold thousands.
  if (name_pattern.find_first_of("*?[\\") == std::string::npos) {
    if (!is_hidden(name_pattern) || (attributes & kAttrHidden) != 0) {
      area.pending.push_back(name_pattern);
    }
    return dos_find_next();
  }

  DirHandle dir(opendir(area.directory.empty() ? "." : area.directory.c_str()));
  if (!dir) return false;
  while (const dirent* entry = readdir(dir.get())) {
    const std::string name = entry->d_name;
    if (is_hidden(name) && (attributes & kAttrHidden) == 0) continue;
    if (name_matches(name_pattern, name)) area.pending.push_back(name);
  }
  // Kept in reverse so that find next takes the lowest name from the back.
  std::sort(area.pending.begin(), area.pending.end(), std::greater<>());
  return dos_find_next();
}

bool dos_find_next() {
  Dta& area = *transfer_area;
  while (!area.pending.empty()) {
    const std::string name = std::move(area.pending.back());
    area.pending.pop_back();
    if (describe_entry(area, name)) return true;
  }
  return false;
}

void dos_pack_time(int64_t host_time, uint16_t& time, uint16_t& date) {
  const time_t t = static_cast<time_t>(host_time);
  struct tm local;
  if (localtime_r(&t, &local) == nullptr || local.tm_year + 1900 < kFirstYear) {
    time = 0;
    date = kFirstDate;
    return;
  }
  if (local.tm_year + 1900 > kLastYear) {
    // The last moment a directory entry can hold.
    time = static_cast<uint16_t>(23 << 11 | 59 << 5 | 29);
    date = static_cast<uint16_t>(127 << 9 | 12 << 5 | 31);
    return;
  }
  time = static_cast<uint16_t>(local.tm_hour << 11 | local.tm_min << 5 | local.tm_sec / 2);
  date = static_cast<uint16_t>((local.tm_year + 1900 - kFirstYear) << 9 | (local.tm_mon + 1) << 5 |
                               local.tm_mday);
}

int64_t dos_unpack_time(uint16_t time, uint16_t date) {
  struct tm local = {};
  local.tm_year = (date >> 9) + kFirstYear - 1900;
  local.tm_mon = ((date >> 5) & 15) - 1;
  local.tm_mday = date & 31;
  local.tm_hour = time >> 11;
  local.tm_min = (time >> 5) & 63;
  local.tm_sec = (time & 31) * 2;
  local.tm_isdst = -1;  // let the zone's rules say whether summer time was in force
  return static_cast<int64_t>(mktime(&local));
}

bool dos_set_file_time(int fd, uint16_t time, uint16_t date) {
  const int64_t t = dos_unpack_time(time, date);
  const struct timespec times[2] = {{static_cast<time_t>(t), 0}, {static_cast<time_t>(t), 0}};
  return futimens(fd, times) == 0;
}

bool dos_set_file_utc(int fd, int64_t seconds) {
  const struct timespec times[2] = {{static_cast<time_t>(seconds), 0},
                                    {static_cast<time_t>(seconds), 0}};
  return futimens(fd, times) == 0;
}

int dos_create_new(const std::string& path) {
  // O_EXCL makes the name's absence and the creation one step, and refuses a symbolic link
  // whatever it points at.
  constexpr int kFlags = O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;
  const int fd = retry_eintr([&] { return open(path.c_str(), kFlags, 0666); });
  if (fd >= 0) return fd;
  return errno == EEXIST ? kNameTaken : -1;
}

int dos_open_read(const std::string& path) {
  // Non-blocking, so that a fifo put there in the meantime cannot hold the open.
  const int fd = retry_eintr(
      [&] { return open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC); });
  if (fd < 0) return -1;
  struct stat st;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    close(fd);
    return -1;
  }
  return fd;
}

void dos_close(int handle) {
  if (handle >= 0) close(handle);
}

LockResult dos_lock(int handle) {
  if (retry_eintr([&] { return flock(handle, LOCK_EX | LOCK_NB); }) == 0) {
    return LockResult::locked;
  }
  return errno == EWOULDBLOCK ? LockResult::refused : LockResult::unavailable;
}

bool dos_commit(int handle) {
  return retry_eintr([&] { return fsync(handle); }) == 0;
}

EntryKind dos_entry_kind(const std::string& path) {
  struct stat st;
  if (lstat(path.c_str(), &st) != 0) {
    return errno == ENOENT || errno == ENOTDIR ? EntryKind::none : EntryKind::other;
  }
  if (S_ISREG(st.st_mode)) return EntryKind::file;
  return S_ISDIR(st.st_mode) ? EntryKind::directory : EntryKind::other;
}

bool dos_entry_is(const std::string& path, int handle) {
  struct stat entry;
  struct stat open_file;
  return lstat(path.c_str(), &entry) == 0 && fstat(handle, &open_file) == 0 &&
         entry.st_dev == open_file.st_dev && entry.st_ino == open_file.st_ino;
}

bool dos_delete(const std::string& path) {
  return unlink(path.c_str()) == 0;
}

bool dos_rename(const std::string& from, const std::string& to) {
  if (std::rename(from.c_str(), to.c_str()) != 0) return false;
  const size_t slash = to.rfind('/');
  const std::string directory = slash == std::string::npos ? "." : to.substr(0, slash + 1);
  const int fd =
      retry_eintr([&] { return open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); });
  if (fd < 0) return false;
  // Some file systems cannot sync a directory and say so; their entries need no commit.
  const bool committed = retry_eintr([&] { return fsync(fd); }) == 0 || errno == EINVAL;
  close(fd);
  return committed;
}

}  // namespace platform

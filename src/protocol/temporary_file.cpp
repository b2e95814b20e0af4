// Taking a temporary file: create it new, or find out who holds the name.
//
// A name is taken only by creating the file (which fails when anything has the name), then
// locking it, then checking that the name still is that file. A leftover is removed only while it
// is locked and still under the name, so a live receiver's file, locked from its first moment,
// is never removed; and a receiver whose file a neighbour removed in the instant before it was
// locked sees the name gone and tries again.
#include "protocol/temporary_file.h"

#include <cerrno>
#include <cstring>
#include <string>
#include <string_view>

#include "platform/pc/dos.h"

namespace brivo {

namespace {

constexpr int kNumberedNames = 99;
// Tries at one name that keeps changing under us (neighbours taking or clearing it at the same
// moment) before the next name is tried.
constexpr int kTriesPerName = 4;

// "-TMPFILE.$$$" for 0; the number written over the last dollars of the extension for others.
std::string name_for(int number) {
  std::string name = "-TMPFILE.$$$";
  if (number == 0) return name;
  const std::string digits = std::to_string(number);
  name.replace(name.size() - digits.size(), digits.size(), digits);
  return name;
}

enum class Attempt { taken, busy, changed, refused };

// A file under the name that nobody holds is a leftover of a reception that ended: it goes,
// but only while our lock shows nobody holds it and the name is still that file.
Attempt clear_leftover(const std::string& name, std::string& why) {
  switch (platform::dos_entry_kind(name)) {
    case platform::EntryKind::none:
      return Attempt::changed;
    case platform::EntryKind::file:
      break;
    case platform::EntryKind::directory:  // planted there: not ours to remove
      why = "A directory stands under that name";
      return Attempt::refused;
    case platform::EntryKind::other:
      why = "Something other than a file (a symbolic link?) stands under that name";
      return Attempt::refused;
  }
  const int leftover = platform::dos_open_read(name);
  if (leftover < 0) return Attempt::changed;  // gone, or no longer a file: look again
  // A lock that cannot be had, for whatever reason, may be a live receiver's.
  Attempt attempt = Attempt::busy;
  if (platform::dos_lock(leftover) == platform::LockResult::locked) {
    attempt = Attempt::changed;
    if (platform::dos_entry_is(name, leftover)) platform::dos_delete(name);
  }
  platform::dos_close(leftover);
  return attempt;
}

Attempt try_name(const std::string& name, int& handle, std::string& why) {
  handle = platform::dos_create_new(name);
  if (handle == platform::kNameTaken) {
    handle = -1;
    return clear_leftover(name, why);
  }
  if (handle < 0) {  // the directory takes no new file
    why = std::strerror(errno);
    return Attempt::refused;
  }
  // Locked, or on a file system without locks (where a neighbour cannot lock it either and so
  // leaves it alone), and still under its name: ours. Otherwise a neighbour judged it a leftover
  // in the instant before our lock and removes it.
  if (platform::dos_lock(handle) != platform::LockResult::refused &&
      platform::dos_entry_is(name, handle)) {
    return Attempt::taken;
  }
  platform::dos_close(handle);
  handle = -1;
  return Attempt::changed;
}

}  // namespace

int create_temporary_file(std::string& name, std::string& why) {
  for (int number = 0; number <= kNumberedNames; ++number) {
    name = name_for(number);
    for (int tries = 0; tries < kTriesPerName; ++tries) {
      int handle = -1;
      const Attempt attempt = try_name(name, handle, why);
      if (attempt == Attempt::taken) return handle;
      if (attempt == Attempt::refused) return -1;
      if (attempt == Attempt::busy) break;
    }
  }
  why = "Other receivers hold every temporary name, or keep changing it";
  return -1;
}

bool is_temporary_file_name(std::string_view name) {
  for (int number = 0; number <= kNumberedNames; ++number) {
    if (name == name_for(number)) return true;
  }
  return false;
}

}  // namespace brivo

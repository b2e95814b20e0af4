// The directory search and the file services on a real temporary directory.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform/pc/dos.h"
#include "support/local_time.h"

namespace {

using platform::Dta;
using Names = std::vector<std::string>;

using testing_pc::local_time;

// The temporary stream is destroyed at the end of the statement, so the bytes are flushed and the
// file is closed before the function returns. Binary mode keeps the size equal to the length of
// the content.
void write_file(const std::string& path, const std::string& content) {
  std::ofstream(path, std::ios::binary) << content;
}

// The first entry sets the access time and the second the modification time, both to a whole
// second. ASSERT_EQ returns from this helper only; the calling test goes on, marked as failed.
void set_mtime(const std::string& path, time_t when) {
  const struct timespec times[2] = {{when, 0}, {when, 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

// A directory with one of each kind of entry the search must tell apart.
class DosFiles : public testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the unique name over the six X characters in place, so the pattern must be a
    // writable string, and it becomes the directory's path only after the call has succeeded.
    std::string pattern = (std::filesystem::temp_directory_path() / "brivo-dos-XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    dir = pattern;
    // Each file holds its own name. A test can therefore tell from the content which file it has
    // after a rename, and the size is the length of the name: 5 for b.txt, 11 for .hidden.txt.
    for (const char* name : {"README", "Z.txt", "a.TXT", "ab.txt", "b.txt", ".hidden.txt"}) {
      write_file(at(name), name);
    }
    // The write has to come before the chmod below, because a file of mode 0444 refuses an
    // ordinary user who opens it for writing.
    write_file(at("c.txt"), "12345");
    set_mtime(at("c.txt"), local_time(2000, 3, 1, 0, 0, 0));
    chmod(at("c.txt").c_str(), 0444);
    std::filesystem::create_directory(at("dir.txt"));
    // Both targets are relative, so they resolve inside the temporary directory. gone.txt is never
    // created, which leaves broken.txt dangling.
    std::filesystem::create_symlink("b.txt", at("link.txt"));
    std::filesystem::create_symlink("gone.txt", at("broken.txt"));
    ASSERT_EQ(mkfifo(at("fifo.txt").c_str(), 0644), 0);
  }
  // The areas that tests register are local variables and no longer exist here, so the
  // registration is dropped before anything else.
  void TearDown() override {
    platform::dos_set_dta(nullptr);
    std::filesystem::remove_all(dir);
  }

  std::string at(const std::string& name) const { return dir + "/" + name; }

  // Every name a search yields, through the caller's own transfer area.
  static Names search(const std::string& pattern, uint16_t attributes) {
    // The area must be registered before the first find, since results are read from it. It ends
    // with this function, so a caller that searches again by hand has to register an area of its
    // own.
    Dta area;
    platform::dos_set_dta(&area);
    Names names;
    for (bool found = platform::dos_find_first(pattern, attributes); found;
         found = platform::dos_find_next()) {
      // The name is copied out at once, because the next find reuses the same area.
      names.push_back(area.name);
    }
    return names;
  }

  std::string dir;
};

TEST_F(DosFiles, SearchFindsOrdinaryFilesInNameOrder) {
  const uint16_t hidden = platform::kAttrHidden;
  // The order is by byte value: capitals come before small letters, and a.TXT before ab.txt
  // because '.' sorts below 'b'. The directory, the FIFO, the dangling link and the hidden file
  // are left out.
  const Names all = {"README", "Z.txt", "a.TXT", "ab.txt", "b.txt", "c.txt", "link.txt"};
  struct Case {
    const char* pattern;
    uint16_t attributes;
    Names names;
  };
  // Two DOS habits show here: "*.*" and "README.*" also match a name without a dot. Case still
  // counts, so "*.TXT" finds a.TXT alone and "B.TXT" finds nothing.
  const Case cases[] = {
      {"*", 0, all},
      {"*.*", 0, all},
      {"*.txt", 0, {"Z.txt", "ab.txt", "b.txt", "c.txt", "link.txt"}},
      {"*.TXT", 0, {"a.TXT"}},
      {"?.txt", 0, {"Z.txt", "b.txt", "c.txt"}},
      {"a*", 0, {"a.TXT", "ab.txt"}},
      {"README.*", 0, {"README"}},
      {"*.txt", hidden, {".hidden.txt", "Z.txt", "ab.txt", "b.txt", "c.txt", "link.txt"}},
      {".hidden.txt", 0, {}},
      {".hidden.txt", hidden, {".hidden.txt"}},
      {"b.txt", 0, {"b.txt"}},
      {"B.TXT", 0, {}},
      {"dir.txt", platform::kAttrDirectory, {}},
      {"broken.txt", 0, {}},
      {"fifo.txt", 0, {}},
      {"nothing*", 0, {}},
      // Brackets match one character of a set, as in the shell.
      {"[ab]*", 0, {"a.TXT", "ab.txt", "b.txt"}},
      {"[!a-z]*", 0, {"README", "Z.txt"}},
      {"[a-c].txt", 0, {"b.txt", "c.txt"}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(search(at(c.pattern), c.attributes), c.names)
        << c.pattern << " with " << c.attributes;
  }
  // A directory that does not exist and a pattern with no name after the slash both give an empty
  // search, not an error.
  EXPECT_EQ(search(at("no-such-dir/*"), hidden), Names{});
  EXPECT_EQ(search(dir + "/", 0), Names{});
}

TEST_F(DosFiles, HiddenSearchNeverYieldsTheDirectoryItself) {
  // The hidden attribute admits names that begin with a dot, which the entries "." and ".." do as
  // well; neither may appear in the result.
  const Names names = search(at("*"), platform::kAttrHidden | platform::kAttrSystem);
  EXPECT_EQ(names, (Names{".hidden.txt", "README", "Z.txt", "a.TXT", "ab.txt", "b.txt", "c.txt",
                          "link.txt"}));
}

TEST_F(DosFiles, NoDirectoryPartSearchesTheCurrentDirectory) {
  // The current directory belongs to the whole process. It is put back before the check, so that
  // TearDown does not remove the directory the process is working in.
  const std::filesystem::path before = std::filesystem::current_path();
  std::filesystem::current_path(dir);
  const Names names = search("?.txt", 0);
  std::filesystem::current_path(before);
  EXPECT_EQ(names, (Names{"Z.txt", "b.txt", "c.txt"}));
}

TEST_F(DosFiles, FoundEntryDescribesTheFile) {
  Dta area;
  platform::dos_set_dta(&area);
  ASSERT_TRUE(platform::dos_find_first(at("c.txt"), 0));
  EXPECT_EQ(area.name, "c.txt");
  EXPECT_EQ(area.size, 5);
  // The year since 1980 sits above bit 9, the month above bit 5 and the day below: 20 * 512 + 3 *
  // 32 + 1 = 0x2861 for 1 March 2000.
  EXPECT_EQ(area.date, 0x2861);
  EXPECT_EQ(area.time, 0x0000);
  // Mode 0444 has no write permission, which is reported as the read-only attribute.
  EXPECT_EQ(area.attribute, platform::kAttrReadOnly);

  // A link is described by the file it leads to.
  ASSERT_TRUE(platform::dos_find_first(at("link.txt"), 0));
  EXPECT_EQ(area.size, 5);  // "b.txt"
  EXPECT_EQ(area.attribute, 0);

  ASSERT_TRUE(platform::dos_find_first(at(".hidden.txt"), platform::kAttrHidden));
  EXPECT_EQ(area.attribute, platform::kAttrHidden);
  EXPECT_EQ(area.size, 11);
}

// The batch front end searches in one area while each send looks its file up in another.
TEST_F(DosFiles, EachTransferAreaKeepsItsOwnSearch) {
  Dta outer, inner;
  Names names;
  platform::dos_set_dta(&outer);
  for (bool found = platform::dos_find_first(at("*.txt"), 0); found;
       found = platform::dos_find_next()) {
    names.push_back(outer.name);
    // This second search runs between two steps of the outer one. If they shared their position,
    // the outer loop would carry on from README and miss the remaining names.
    platform::dos_set_dta(&inner);
    ASSERT_TRUE(platform::dos_find_first(at("README"), 0));
    EXPECT_EQ(inner.name, "README");
    // The outer area must be current again before the loop's dos_find_next, which continues the
    // search of whichever area is registered.
    platform::dos_set_dta(&outer);
  }
  EXPECT_EQ(names, (Names{"Z.txt", "ab.txt", "b.txt", "c.txt", "link.txt"}));
}

TEST_F(DosFiles, EntryRemovedDuringTheSearchIsPassedOver) {
  Dta area;
  platform::dos_set_dta(&area);
  ASSERT_TRUE(platform::dos_find_first(at("?.txt"), 0));
  EXPECT_EQ(area.name, "Z.txt");
  // b.txt matches the pattern and would come next after Z.txt; once deleted, it must neither be
  // reported nor end the search early.
  ASSERT_TRUE(platform::dos_delete(at("b.txt")));
  ASSERT_TRUE(platform::dos_find_next());
  EXPECT_EQ(area.name, "c.txt");
  EXPECT_FALSE(platform::dos_find_next());
}

TEST(DosTime, PackLocalTimeInTwoSecondSteps) {
  struct Case {
    const char* what;
    time_t host;
    uint16_t time, date;
  };
  // Time packs as hour * 2048 + minute * 32 + second / 2, so 23:59:59 gives 47104 + 1888 + 29 =
  // 0xBF7D, the same as 23:59:58. Dates before 1980 become its first moment, and dates after 2107
  // become that year's last, with the time of day replaced too.
  const Case cases[] = {
      {"1980-01-01 00:00:00", local_time(1980, 1, 1, 0, 0, 0), 0x0000, 0x0021},
      {"1988-02-29 23:59:59", local_time(1988, 2, 29, 23, 59, 59), 0xBF7D, 0x105D},
      {"1991-12-31 12:30:00", local_time(1991, 12, 31, 12, 30, 0), 0x63C0, 0x179F},
      {"2038-01-19 03:14:08", local_time(2038, 1, 19, 3, 14, 8), 0x19C4, 0x7433},
      {"1979-12-31 23:59:59", local_time(1979, 12, 31, 23, 59, 59), 0x0000, 0x0021},
      {"the epoch", 0, 0x0000, 0x0021},
      {"before the epoch", -86400 * 400, 0x0000, 0x0021},
      {"2107-12-31 23:59:58", local_time(2107, 12, 31, 23, 59, 58), 0xBF7D, 0xFF9F},
      {"2200-06-01, past the last date", local_time(2200, 6, 1, 0, 0, 0), 0xBF7D, 0xFF9F},
  };
  for (const Case& c : cases) {
    // The starting value equals no expected result, so a call that left either output unset would
    // fail.
    uint16_t time = 0xAAAA, date = 0xAAAA;
    platform::dos_pack_time(c.host, time, date);
    EXPECT_EQ(time, c.time) << c.what;
    EXPECT_EQ(date, c.date) << c.what;
  }
}

// Runs under a time zone with summer time, so that a date in summer is not an hour out.
class SummerTimeZone {
 public:
  SummerTimeZone() {
    // The old value is copied before setenv, which may invalidate the pointer from getenv. had_
    // keeps a variable that was unset apart from one that was set but empty.
    const char* tz = std::getenv("TZ");
    if (tz != nullptr) saved_ = tz;
    had_ = tz != nullptr;
    // The string spells out the rule itself, an hour ahead of UTC with summer time from the last
    // Sunday of March to the last Sunday of October, so no zone database is needed.
    setenv("TZ", "CET-1CEST,M3.5.0,M10.5.0/3", 1);
    tzset();
  }
  ~SummerTimeZone() {
    if (had_) {
      setenv("TZ", saved_.c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }

 private:
  std::string saved_;
  bool had_ = false;
};

TEST(DosTime, UnpackIsTheLocalTime) {
  // The zone must be in force before the first local_time call, since expected and actual values
  // are both worked out in it.
  SummerTimeZone zone;
  // The packed form of 23:59:59 comes back as second 58, because the odd second was lost in
  // packing.
  EXPECT_EQ(platform::dos_unpack_time(0xBF7D, 0x105D), local_time(1988, 2, 29, 23, 59, 58));
  EXPECT_EQ(platform::dos_unpack_time(0x0000, 0x0021), local_time(1980, 1, 1, 0, 0, 0));
  EXPECT_EQ(platform::dos_unpack_time(0x19C4, 0x7433), local_time(2038, 1, 19, 3, 14, 8));
  // Every even second of a summer day comes back as it was packed.
  const time_t day = local_time(2024, 7, 14, 0, 0, 0);
  uint16_t time, date;
  platform::dos_pack_time(day, time, date);
  EXPECT_EQ(time, 0x0000);
  EXPECT_EQ(date, 0x58EE);
  // No clock change falls on this day, so it has exactly 86400 seconds. ASSERT_EQ stops at the
  // first mismatch instead of reporting thousands.
  for (time_t t = day; t < day + 86400; t += 2) {
    platform::dos_pack_time(t, time, date);
    ASSERT_EQ(platform::dos_unpack_time(time, date), t);
  }
}

TEST_F(DosFiles, SetFileTimeDatesTheOpenFile) {
  const int fd = open(at("b.txt").c_str(), O_WRONLY);
  ASSERT_GE(fd, 0);
  EXPECT_TRUE(platform::dos_set_file_time(fd, 0x63C0, 0x179F));
  close(fd);
  struct stat st;
  ASSERT_EQ(stat(at("b.txt").c_str(), &st), 0);
  EXPECT_EQ(st.st_mtime, local_time(1991, 12, 31, 12, 30, 0));
  EXPECT_EQ(st.st_atime, local_time(1991, 12, 31, 12, 30, 0));
  // An invalid handle is reported as failure.
  EXPECT_FALSE(platform::dos_set_file_time(-1, 0x63C0, 0x179F));
}

TEST_F(DosFiles, DeleteAndRename) {
  // Rename replaces a file of the new name.
  EXPECT_TRUE(platform::dos_rename(at("ab.txt"), at("b.txt")));
  std::ifstream renamed(at("b.txt"));
  std::string content;
  renamed >> content;
  // The content is the old file's name, which shows that the renamed file replaced b.txt.
  EXPECT_EQ(content, "ab.txt");
  EXPECT_FALSE(std::filesystem::exists(at("ab.txt")));
  EXPECT_FALSE(platform::dos_rename(at("ab.txt"), at("x.txt")));

  EXPECT_TRUE(platform::dos_delete(at("b.txt")));
  EXPECT_FALSE(std::filesystem::exists(at("b.txt")));
  EXPECT_FALSE(platform::dos_delete(at("b.txt")));
}

// Create new makes a file of its own or nothing: every kind of entry already under the name,
// a dangling link too, refuses it, and nothing there is opened, followed or changed.
TEST_F(DosFiles, CreateNewNeverOpensWhatIsThere) {
  for (const char* name : {"b.txt", "dir.txt", "link.txt", "broken.txt", "fifo.txt"}) {
    SCOPED_TRACE(name);
    // A name already in use has a result of its own, distinct from the -1 expected below when the
    // parent directory is missing.
    EXPECT_EQ(platform::dos_create_new(at(name)), platform::kNameTaken);
  }
  EXPECT_FALSE(std::filesystem::exists(at("gone.txt")));  // the dangling link's target
  // link.txt leads to b.txt, so this also shows that nothing was truncated through the link.
  std::ifstream kept(at("b.txt"));
  std::string content;
  kept >> content;
  EXPECT_EQ(content, "b.txt");
  EXPECT_EQ(platform::dos_create_new(at("nowhere/new.txt")), -1);

  const int handle = platform::dos_create_new(at("new.txt"));
  ASSERT_GE(handle, 0);
  EXPECT_EQ(platform::dos_entry_kind(at("new.txt")), platform::EntryKind::file);
  EXPECT_TRUE(platform::dos_entry_is(at("new.txt"), handle));
  EXPECT_FALSE(platform::dos_entry_is(at("b.txt"), handle));
  EXPECT_TRUE(platform::dos_commit(handle));
  platform::dos_close(handle);
}

// Open to read takes ordinary files only, and a lock taken through one handle refuses another
// until the first is closed, even within one program.
TEST_F(DosFiles, OpenToReadAndLock) {
  // The link is refused although its target is an ordinary file. A plain blocking open of the FIFO
  // would hang here for want of a writer.
  for (const char* name : {"dir.txt", "link.txt", "fifo.txt", "missing.txt"}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(platform::dos_open_read(at(name)), -1);
  }
  struct Case {
    const char* name;
    platform::EntryKind kind;
  };
  for (const Case& c : {Case{"b.txt", platform::EntryKind::file},
                        Case{"dir.txt", platform::EntryKind::directory},
                        Case{"link.txt", platform::EntryKind::other},
                        Case{"fifo.txt", platform::EntryKind::other},
                        Case{"missing.txt", platform::EntryKind::none}}) {
    EXPECT_EQ(platform::dos_entry_kind(at(c.name)), c.kind) << c.name;
  }
  // Two separate opens of one file are needed: classic POSIX record locks belong to the process
  // and would let the second handle lock as well.
  const int first = platform::dos_open_read(at("b.txt"));
  const int second = platform::dos_open_read(at("b.txt"));
  ASSERT_GE(first, 0);
  ASSERT_GE(second, 0);
  EXPECT_EQ(platform::dos_lock(first), platform::LockResult::locked);
  EXPECT_EQ(platform::dos_lock(second), platform::LockResult::refused);
  platform::dos_close(first);
  EXPECT_EQ(platform::dos_lock(second), platform::LockResult::locked);
  platform::dos_close(second);
}

}  // namespace

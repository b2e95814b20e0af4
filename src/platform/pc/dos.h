// DOS services of the stand-in PC, one function for each INT 21h call the program makes.
//
// They act on the machine that is booted (pc.h): the time of day comes from its clock, interrupt
// vectors live in its memory, the directory search and the file services work on host
// directories. Names on the host may be longer than DOS's 8.3, so a found name is a std::string.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/pc/clock.h"
#include "platform/pc/machine.h"

namespace platform {

// 2Ch: the time of day.
TimeOfDay dos_get_time();
// No DOS call: the stand-in's note that the program compares the time of day it has just read
// with this deadline, in hundredths since midnight, or made the deadline from it, so that the
// idle wait sleeps to the deadline instead of waking at every tick (Clock::note_deadline).
void dos_note_deadline(int32_t deadline);

// 35h and 25h: interrupt vectors.
FarPtr dos_get_vector(uint8_t n);
void dos_set_vector(uint8_t n, FarPtr where);

// Attribute bits of the directory search.
constexpr uint16_t kAttrReadOnly = 0x01;
constexpr uint16_t kAttrHidden = 0x02;
constexpr uint16_t kAttrSystem = 0x04;
constexpr uint16_t kAttrDirectory = 0x10;

// The disk transfer area of a directory search: the search state and the entry last found.
struct Dta {
  uint8_t attribute = 0;
  uint16_t time = 0;  // packed: hour << 11 | minute << 5 | second / 2
  uint16_t date = 0;  // packed: (year - 1980) << 9 | month << 5 | day
  int64_t size = 0;   // the host length; DOS would hold 32 bits
  std::string name;   // bare name of the entry

  // Search state, owned by find first / find next.
  std::vector<std::string> pending;
  std::string directory;
  uint16_t attributes = 0;
};

// 1Ah: points the disk transfer area at a record of the caller's.
void dos_set_dta(Dta* dta);
// 4Eh: the first match of a pattern (a path whose last part may hold * and ?). Ordinary files
// always match; hidden (names beginning with ".") and system ones only with their attribute bit;
// directories never. Matches come in name order. Returns false (DOS: carry set) on no match.
bool dos_find_first(const std::string& pattern, uint16_t attributes);
// 4Fh: the next match of the search in the current transfer area; false when there is none.
bool dos_find_next();

// Packs a host time (seconds since the epoch) as DOS's local date and time words, and back.
// Dates before 1980 pack as 1980-01-01 00:00:00.
void dos_pack_time(int64_t host_time, uint16_t& time, uint16_t& date);
int64_t dos_unpack_time(uint16_t time, uint16_t date);

// File handles are host descriptors; the calls below that take one never close it.

// 5Bh: creates a new file, open to read and write. Returns its handle; kNameTaken when anything
// at all has the name (a file, a directory, a symbolic link, dangling or not); -1 when it cannot
// be created otherwise. What it returns is always a file of its own, never one that was there.
constexpr int kNameTaken = -2;  // DOS: error 50h, file exists
int dos_create_new(const std::string& path);
// 3Dh/00h: opens an existing ordinary file to read, never through a symbolic link. Returns its
// handle, or -1.
int dos_open_read(const std::string& path);
// 3Eh.
void dos_close(int handle);

// 5Ch/00h over the whole file, held until the handle is closed. A lock held through another
// handle, by this program or another, refuses it; a file system without locks leaves it
// unavailable.
enum class LockResult { locked, refused, unavailable };
LockResult dos_lock(int handle);

// 68h: commits an open file's data, length and date to the disk. Returns false on failure.
bool dos_commit(int handle);

// What a directory entry is, never following a symbolic link (one is `other`). An entry that
// cannot be looked at for another reason than its absence is `other` too.
enum class EntryKind { none, file, directory, other };
EntryKind dos_entry_kind(const std::string& path);
// Whether the directory entry of the name is the file open as the handle.
bool dos_entry_is(const std::string& path, int handle);

// 57h/01h: sets the date and time of an open file. Returns false on failure.
bool dos_set_file_time(int fd, uint16_t time, uint16_t date);
// The same to the second, from seconds since 1970 UTC, for a date that came as such (a YMODEM
// header's), which the packed form would cut to two seconds and to the years 1980 to 2107.
bool dos_set_file_utc(int fd, int64_t seconds);
// 41h. Returns false on failure.
bool dos_delete(const std::string& path);
// 56h: gives a file a new name in one step, replacing an ordinary file of that name (never a
// directory), and commits the directory that holds the new name to the disk, so that the name
// survives a crash once it returns. Returns false when either fails.
bool dos_rename(const std::string& from, const std::string& to);

// 3Fh on handle 0: reads one line of standard input into a buffer of `size` bytes, as DOS reads
// its console: on a terminal with the console's own editing and echo, the keys already typed
// ahead being the start of the line, and ESC or Ctrl-C giving an empty line. Keeps at most size - 1
// characters and the closing line feed when it fits, NUL-terminated; the rest of an over-long line
// is read and thrown away, so that it never stands as the next line. Returns the characters kept,
// or -1 at the end of the input (the buffer then holds an empty text).
int dos_read_line(char* buffer, int size);

// 4Ch: ends the program with a status, putting the console and the lines back as they were.
[[noreturn]] void dos_terminate(int status);

}  // namespace platform

#include "platform/pc/trace.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <ctime>

namespace platform::trace {

bool enabled = false;

namespace {

constexpr size_t kFileSize = kRecordSize * kRecords;

char* ring = nullptr;
uint64_t sequence = 0;

int64_t host_micros() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1'000'000 + ts.tv_nsec / 1000;
}

// Writes a decimal number ending at `end` (exclusive), right-aligned; returns its first char.
char* put_number(char* end, int64_t value) {
  const bool negative = value < 0;
  uint64_t v = negative ? 0 - static_cast<uint64_t>(value) : static_cast<uint64_t>(value);
  do {
    *--end = static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v != 0);
  if (negative) *--end = '-';
  return end;
}

// Appends a number and a space at `at`; returns the position after them.
char* append(char* at, int64_t value) {
  char digits[24];
  char* end = digits + sizeof digits;
  const char* first = put_number(end, value);
  const size_t n = static_cast<size_t>(end - first);
  std::memcpy(at, first, n);
  at[n] = ' ';
  return at + n + 1;
}

}  // namespace

const char* event_name(Event event) {
  switch (event) {
    case Event::idle:
      return "idle";
    case Event::wake_fd:
      return "wake-fd";
    case Event::wake_event:
      return "wake-event";
    case Event::wake_limit:
      return "wake-limit";
    case Event::wake_early:
      return "wake-early";
    case Event::irq_raise:
      return "irq-raise";
    case Event::irq_drop:
      return "irq-drop";
    case Event::irq_deliver:
      return "irq-deliver";
    case Event::rbr_data:
      return "rbr-data";
    case Event::line_read:
      return "line-read";
    case Event::line_write:
      return "line-write";
    case Event::line_hold:
      return "line-hold";
    case Event::timeout:
      return "timeout";
    case Event::key:
      return "key";
    case Event::note:
      return "note";
  }
  return "?";
}

bool open(const std::string& path) {
  close();
  // A ring larger than the files this process may write would end it with SIGXFSZ: a process
  // under a file size limit (a test of a full disk) runs untraced.
  rlimit limit{};
  if (::getrlimit(RLIMIT_FSIZE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY &&
      limit.rlim_cur < kFileSize) {
    return false;
  }
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  void* map = MAP_FAILED;
  if (::ftruncate(fd, static_cast<off_t>(kFileSize)) == 0) {
    map = ::mmap(nullptr, kFileSize, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  }
  ::close(fd);
  if (map == MAP_FAILED) return false;
  ring = static_cast<char*>(map);
  sequence = 0;
  enabled = true;
  return true;
}

bool open_from_environment() {
  const char* path = std::getenv("BRIVO_TRACE");
  if (path == nullptr || *path == '\0') return true;
  return open(path);
}

void close() {
  enabled = false;
  if (ring != nullptr) ::munmap(ring, kFileSize);
  ring = nullptr;
}

void write_record(Event event, int64_t a, int64_t b) {
  char* record = ring + (sequence % kRecords) * kRecordSize;
  char line[kRecordSize * 2];
  char* at = append(line, static_cast<int64_t>(++sequence));
  at = append(at, host_micros());
  const char* name = event_name(event);
  const size_t length = std::strlen(name);
  std::memcpy(at, name, length);
  at[length] = ' ';
  at = append(at + length + 1, a);
  at = append(at, b);
  // Padded with spaces to the record's width, a line feed last: the file reads as text.
  const size_t used = std::min(static_cast<size_t>(at - line), kRecordSize - 1);
  std::memset(line + used, ' ', kRecordSize - 1 - used);
  line[kRecordSize - 1] = '\n';
  std::memcpy(record, line, kRecordSize);
}

}  // namespace platform::trace

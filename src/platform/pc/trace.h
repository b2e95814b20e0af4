// The stand-in PC's event trace: where the time went when a transfer stalls.
//
// Off unless BRIVO_TRACE names a file; then each event is one fixed-width text record in a ring
// of kRecords mapped from that file, so that the last events are there even after a SIGKILL, the
// cost of an event is a clock read and a short format, and a whole suite run can leave it on. A
// record reads "SEQUENCE MICROS EVENT A B": the sequence orders the ring (the oldest records are
// overwritten), the stamp is the host's monotonic clock in microseconds, shared by every process
// on the host so that two ends' traces line up. Each process needs a file of its own.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace platform::trace {

enum class Event : uint8_t {
  idle,         // an idle wait begins: a = microseconds it may last (-1: no limit), b = descriptors
  wake_fd,      // it ended for a descriptor: a = microseconds slept, b = fd * 1000 + its revents
  wake_event,   // for a device's timed event the program may see: a = slept, b = waits slept on
  wake_limit,   // for the time of day the program watches: a = slept, b = waits slept on
  wake_early,   // before anything was due (a signal): a = slept
  irq_raise,    // an IRQ input rose and latched a request: a = IRQ
  irq_drop,     // a latched request went away before it was taken: a = IRQ
  irq_deliver,  // a hardware interrupt was delivered: a = IRQ, b = vector
  rbr_data,     // a read of RBR found data: a = UART base, b = the byte
  line_read,    // a host line read from its descriptor: a = descriptor, b = bytes (or -errno)
  line_write,   // a host line wrote to its descriptor: a = descriptor, b = bytes (or -errno)
  line_hold,    // the host refused output that was due: a = descriptor, b = bytes queued
  timeout,      // the program's deadline passed: a = deadline, b = the time of day (hundredths)
  key,          // the program took a key from the console: a = its code
  note,         // anything else worth a line: a and b as the caller says
};

constexpr size_t kRecordSize = 64;
constexpr size_t kRecords = 16384;

// Set once the trace is open; the test at every call site is all an untraced run pays.
extern bool enabled;

// Opens the file BRIVO_TRACE names, when it names one. False when it cannot be opened (the
// program then runs untraced).
bool open_from_environment();
// Opens a trace on `path` (made or truncated to the ring's size).
bool open(const std::string& path);
void close();

void write_record(Event event, int64_t a, int64_t b);
inline void record(Event event, int64_t a = 0, int64_t b = 0) {
  if (enabled) write_record(event, a, b);
}

const char* event_name(Event event);

}  // namespace platform::trace

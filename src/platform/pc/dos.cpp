/*
 * Passes the clock, vector, line input and exit calls on to the booted machine behind pc(),
 * keeping no state here; dos_terminate alone checks pc_booted first, so it can also end a run that
 * never booted.
 */
#include "platform/pc/dos.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>

#include "platform/pc/pc.h"
#include "platform/pc/signals.h"

namespace platform {

TimeOfDay dos_get_time() {
  Machine& machine = pc().machine();
  machine.interrupt_window();
  // A clock read finds nothing new: a program that only watches the clock is idle.
  machine.note_empty_poll();
  return pc().clock().now();
}

void dos_note_deadline(int32_t deadline) { pc().clock().note_deadline(deadline); }

FarPtr dos_get_vector(uint8_t n) { return pc().machine().vector(n); }

void dos_set_vector(uint8_t n, FarPtr where) {
  pc().machine().set_vector(n, where);
  // INT 23h is DOS's Ctrl-C vector, so its change is also reported, after the table holds the new
  // address.
  if (n == 0x23) pc().break_vector_changed(where);
}

int dos_read_line(char* buffer, int size) {
  if (size <= 0) return -1;
  buffer[0] = '\0';
  std::string line;
  if (!pc().console().read_line(line)) return -1;
  line += '\n';
  // One byte is kept for the NUL: with size 6, "hello" fills the buffer and loses its line feed,
  // so 5 is returned.
  const size_t kept = std::min(line.size(), static_cast<size_t>(size - 1));
  std::memcpy(buffer, line.data(), kept);
  buffer[kept] = '\0';
  return static_cast<int>(kept);
}

void dos_terminate(int status) {
  std::fflush(stdout);
  if (pc_booted()) pc().shut_down();
  exit_process(status);
}

}  // namespace platform

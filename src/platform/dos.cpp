#include "platform/dos.h"

#include <cstdio>

#include "platform/pc.h"
#include "platform/signals.h"

namespace platform {

TimeOfDay dos_get_time() {
  Machine& machine = pc().machine();
  machine.interrupt_window();
  // A clock read finds nothing new: a program that only watches the clock is idle.
  machine.note_empty_poll();
  return pc().clock().now();
}

FarPtr dos_get_vector(uint8_t n) { return pc().machine().vector(n); }

void dos_set_vector(uint8_t n, FarPtr where) {
  pc().machine().set_vector(n, where);
  if (n == 0x23) pc().break_vector_changed(where);
}

void dos_terminate(int status) {
  std::fflush(stdout);
  if (pc_booted()) pc().shut_down();
  exit_process(status);
}

}  // namespace platform

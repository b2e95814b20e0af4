// A stand-in PC for tests: virtual clock, in-memory lines on both ports, a scripted keyboard and
// the resident FOSSIL driver, or none (a bare PC, whose UARTs the built-in driver programs). It is
// the booted PC while it lives, and the program's driver state starts afresh with it.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/pc/clock.h"
#include "platform/pc/console.h"
#include "platform/lines/memory_line.h"
#include "platform/pc/pc.h"

namespace testing_pc {

// A virtual clock on which the program's own work takes time: every read of it moves it on, as
// a CPU's instructions take time between two looks at the clock, so that a device can act in the
// middle of a routine. A step of 0 is the plain virtual clock.
class SteppingClock : public platform::VirtualClock {
 public:
  explicit SteppingClock(int64_t micros_per_read) : step_(micros_per_read) {}
  int64_t micros() override {
    advance_micros(step_);
    return VirtualClock::micros();
  }

 private:
  int64_t step_;
};

struct VirtualPcOptions {
  std::optional<uint8_t> fossil_level = 0x1B;  // none: a bare PC
  bool int0f_iret = false;
  int64_t micros_per_clock_read = 0;
};

class VirtualPc {
 public:
  explicit VirtualPc(std::optional<uint8_t> fossil_level = 0x1B);
  explicit VirtualPc(const VirtualPcOptions& options);
  ~VirtualPc();

  platform::Pc& pc() { return *pc_; }
  platform::MemoryLine& line(int port = 0) { return *lines_[port]; }
  platform::VirtualClock& clock() { return *clock_; }
  platform::ScriptedKeyboard& keys() { return *keys_; }
  platform::Machine& machine() { return pc_->machine(); }
  platform::Uart& uart(int port = 0) { return pc_->uart(port); }

  // Opens port 0 as start-up does (serial_open, DTR raised), so protocol code can run at once.
  void open_port(int port = 0);

 private:
  platform::VirtualClock* clock_;
  platform::ScriptedKeyboard* keys_;
  std::array<platform::MemoryLine*, 2> lines_;
  std::unique_ptr<platform::Pc> pc_;
};

// Captures what the program prints on standard output from construction until text().
class Stdout {
 public:
  Stdout();
  ~Stdout();
  std::string text();  // ends the capture

 private:
  bool capturing_ = false;
};

}  // namespace testing_pc

// A stand-in PC for tests: virtual clock, in-memory lines on both ports, a scripted keyboard and
// the resident FOSSIL driver. It is the booted PC while it lives.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/clock.h"
#include "platform/console.h"
#include "platform/memory_line.h"
#include "platform/pc.h"

namespace testing_pc {

class VirtualPc {
 public:
  explicit VirtualPc(std::optional<uint8_t> fossil_level = 0x1B);
  ~VirtualPc();

  platform::Pc& pc() { return *pc_; }
  platform::MemoryLine& line(int port = 0) { return *lines_[port]; }
  platform::VirtualClock& clock() { return *clock_; }
  platform::ScriptedKeyboard& keys() { return *keys_; }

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

// The stand-in PC of the fuzz targets: virtual clock, in-memory lines, a scripted keyboard and the
// resident driver, with port 0 open, as the unit tests have it but without their framework. Each
// target makes one per input, so that no state leaks from one input to the next, and sends the
// program's console to /dev/null once, since nothing reads it.
#pragma once

#include <array>
#include <cstdio>
#include <memory>

#include "platform/pc/clock.h"
#include "platform/pc/console.h"
#include "platform/lines/memory_line.h"
#include "platform/pc/pc.h"
#include "serial/serial.h"

namespace fuzzing {

class FuzzPc {
 public:
  FuzzPc() {
    auto clock = std::make_unique<platform::VirtualClock>();
    auto keys = std::make_unique<platform::ScriptedKeyboard>();
    clock_ = clock.get();
    std::array<std::unique_ptr<platform::HostLine>, 2> lines;
    for (int port = 0; port < 2; ++port) {
      auto line = std::make_unique<platform::MemoryLine>(*clock_);
      lines_[port] = line.get();
      lines[port] = std::move(line);
    }
    pc_ = std::make_unique<platform::Pc>(std::move(clock), std::move(keys), std::move(lines), 0x1B);
    platform::set_pc(pc_.get());
    brivo::serial_open(0);
    brivo::serial_set_dtr(1);
  }
  ~FuzzPc() {
    if (brivo::port_open) brivo::serial_close();
    platform::set_pc(nullptr);
  }
  FuzzPc(const FuzzPc&) = delete;
  FuzzPc& operator=(const FuzzPc&) = delete;

  platform::MemoryLine& line() { return *lines_[0]; }
  platform::VirtualClock& clock() { return *clock_; }

 private:
  platform::VirtualClock* clock_;
  std::array<platform::MemoryLine*, 2> lines_{};
  std::unique_ptr<platform::Pc> pc_;
};

// Console output goes nowhere: the targets look at files and results, and printing would cost
// most of the time of a run.
inline void silence_console() {
  static const bool done = std::freopen("/dev/null", "w", stdout) != nullptr;
  (void)done;
}

}  // namespace fuzzing

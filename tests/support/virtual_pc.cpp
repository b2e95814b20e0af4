/*
 * Builds a PC from parts that tests can still reach: the constructor resets the driver's globals,
 * keeps plain pointers to the clock, keyboard and lines, and hands their ownership to
 * platform::Pc, which it sets as the current one. The destructor closes an open port while that PC
 * is still set, then unsets it. Stdout is independent of this.
 */
#include "support/virtual_pc.h"

#include <gtest/gtest.h>

#include <cstdio>

#include "serial/builtin_driver.h"
#include "serial/serial.h"

namespace testing_pc {

VirtualPc::VirtualPc(std::optional<uint8_t> fossil_level)
    : VirtualPc(VirtualPcOptions{.fossil_level = fossil_level}) {}

VirtualPc::VirtualPc(const VirtualPcOptions& options) {
  brivo::reset_builtin_driver();
  brivo::int14_hooked = 0;
  brivo::own_driver = 0;
  auto clock = std::make_unique<SteppingClock>(options.micros_per_clock_read);
  auto keys = std::make_unique<platform::ScriptedKeyboard>();
  // Taken before the moves below, which leave the unique_ptrs null.
  clock_ = clock.get();
  keys_ = keys.get();
  std::array<std::unique_ptr<platform::HostLine>, 2> lines;
  for (int port = 0; port < 2; ++port) {
    auto line = std::make_unique<platform::MemoryLine>(*clock_);
    lines_[port] = line.get();
    lines[port] = std::move(line);
  }
  pc_ = std::make_unique<platform::Pc>(std::move(clock), std::move(keys), std::move(lines),
                                       options.fossil_level, options.int0f_iret);
  platform::set_pc(pc_.get());
}

VirtualPc::~VirtualPc() {
  if (brivo::port_open) brivo::serial_close();
  platform::set_pc(nullptr);
}

void VirtualPc::open_port(int port) {
  brivo::serial_open(static_cast<int16_t>(port));
  brivo::serial_set_dtr(1);
}

Stdout::Stdout() {
  std::fflush(stdout);
  testing::internal::CaptureStdout();
  capturing_ = true;
}

Stdout::~Stdout() {
  // Ends a capture that the test never read.
  if (capturing_) text();
}

std::string Stdout::text() {
  if (!capturing_) return {};
  std::fflush(stdout);
  capturing_ = false;
  return testing::internal::GetCapturedStdout();
}

}  // namespace testing_pc

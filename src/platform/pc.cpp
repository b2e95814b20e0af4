#include "platform/pc.h"

#include <string>

namespace platform {

namespace {

Pc* booted = nullptr;

// Bits of the BIOS's serial status (INT 14h function 03h): line status in AH, modem status in AL.
constexpr uint16_t kBiosTimeout = 0x8000;

}  // namespace

Pc::Pc(std::unique_ptr<Clock> clock, std::unique_ptr<Console> console,
       std::array<std::unique_ptr<HostLine>, 2> lines, std::optional<uint8_t> fossil_level)
    : clock_(std::move(clock)), console_(std::move(console)), lines_(std::move(lines)) {
  // BIOS keyboard: 00h waits for a key, 01h reports one (ZF clear) without taking it.
  machine_.set_vector(0x16, machine_.add_routine([this](Regs& regs) {
    if (regs.ah() == 0x00) {
      int key;
      while ((key = console_->take_key()) < 0) machine_.idle();
      regs.ax = static_cast<uint16_t>(key);
    } else if (regs.ah() == 0x01) {
      const int key = console_->key_ready();
      if (key < 0) {
        regs.flags |= Regs::kZeroFlag;
        machine_.note_empty_poll();
      } else {
        regs.flags &= static_cast<uint16_t>(~Regs::kZeroFlag);
        regs.ax = static_cast<uint16_t>(key);
      }
    }
  }));
  // The BIOS's own serial services: no FOSSIL signature, and nothing behind them here.
  machine_.set_vector(0x14, machine_.add_routine([](Regs& regs) { regs.ax = kBiosTimeout; }));
  if (fossil_level) {
    fossil_ = std::make_unique<FossilDriver>(machine_, *console_,
                                             std::array<HostLine*, 2>{lines_[0].get(),
                                                                      lines_[1].get()},
                                             *fossil_level);
  }
  machine_.set_clock(clock_.get());
  machine_.add_device(console_.get());
  for (int port = 0; port < 2; ++port) {
    if (!lines_[port]) continue;
    lines_[port]->install(&machine_, "COM" + std::to_string(port + 3));
    machine_.add_device(lines_[port].get());
  }
  break_vector_ = machine_.vector(0x23);
}

Pc::~Pc() {
  shut_down();
  if (booted == this) booted = nullptr;
}

void Pc::shut_down() {
  for (auto& line : lines_) {
    if (line) line->close();
  }
  if (console_) console_->restore();
}

void Pc::break_vector_changed(FarPtr now) {
  if (break_hook_) break_hook_(!(now == break_vector_));
}

Pc& pc() { return *booted; }
bool pc_booted() { return booted != nullptr; }
void set_pc(Pc* machine) { booted = machine; }

}  // namespace platform

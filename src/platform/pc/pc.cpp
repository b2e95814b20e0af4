#include "platform/pc/pc.h"

#include <fcntl.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <string>

#include "platform/pc/signals.h"

namespace platform {

namespace {

Pc* booted = nullptr;

// Bits of the BIOS's serial status (INT 14h function 03h): line status in AH, modem status in AL.
constexpr uint16_t kBiosTimeout = 0x8000;

}  // namespace

Pc::Pc(std::unique_ptr<Clock> clock, std::unique_ptr<Console> console,
       std::array<std::unique_ptr<HostLine>, 2> lines, std::optional<uint8_t> fossil_level,
       bool int0f_iret)
    : clock_(std::move(clock)), console_(std::move(console)), lines_(std::move(lines)) {
  // Code sent where there is none stops the program with its reason, putting everything back.
  machine_.set_fault_handler([this](const std::string& message) {
    std::printf("- %s\n", message.c_str());
    std::fflush(stdout);
    shut_down();
    exit_process(1);
  });
  install_bios_handlers(int0f_iret);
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
    lines_[port]->set_wait_keys(console_.get(), [this] { return leaves_wait(); });
    lines_[port]->set_open_hook([this](HostLine& line) { keep_console_off(line); });
    machine_.add_device(lines_[port].get());
  }
  // The UARTs are there whatever driver serves the ports; only a driver that programs one uses it.
  for (int port = 0; port < 2; ++port) {
    uarts_[port] = std::make_unique<Uart>(machine_, kUartBase[port], kUartIrq[port],
                                          lines_[port].get(), port + 3);
  }
  break_vector_ = machine_.vector(0x23);
}

// The BIOS's default handler of a hardware interrupt nobody claimed: it asks the 8259 what is in
// service; with nothing (a spurious IRQ 7) it just returns, otherwise it masks that line for good
// and ends the interrupt. Either way it notes what it saw in the BIOS data area.
void Pc::install_bios_handlers(bool int0f_iret) {
  static constexpr uint8_t kPushAx = 0x50;  // the handler's first instruction
  static constexpr uint8_t kHeader[] = {kPushAx};
  const FarPtr handler = machine_.add_routine(
      [this](Regs&) {
        machine_.out8(Pic::kCommandPort, Pic::kReadIsr);
        const uint8_t in_service = machine_.in8(Pic::kCommandPort);
        if (in_service == 0) {
          machine_.poke8(kBiosInterruptFlag, 0xFF);
          return;
        }
        machine_.out8(Pic::kMaskPort,
                      static_cast<uint8_t>(machine_.in8(Pic::kMaskPort) | in_service));
        machine_.out8(Pic::kCommandPort, Pic::kNonSpecificEoi);
        machine_.poke8(kBiosInterruptFlag, in_service);
      },
      kHeader);
  machine_.set_vector(0x0B, handler);
  machine_.set_vector(0x0C, handler);
  // Some machines point IRQ 7 at a lone IRET (the machine's unused vectors hold one).
  if (!int0f_iret) machine_.set_vector(0x0F, handler);
}

// The keys typed while a line waits in its opening: ESC leaves the wait, Ctrl-C (a key, not a
// signal, on a raw console) ends the program as a break there does; the others have nothing to
// go to yet and are dropped, so that they cannot hide an ESC behind them.
bool Pc::leaves_wait() {
  static constexpr int kEscKey = 0x011B;
  static constexpr int kCtrlC = 0x03;
  for (int key; (key = console_->take_key()) >= 0;) {
    if (key == kEscKey) return true;
    if ((key & 0xFF) == kCtrlC) {
      const BreakEndsProgram unhooked;
      std::fflush(stdout);
      std::raise(SIGINT);
    }
  }
  return false;
}

// The console is the process's standard input and output. On the line, keys would be the peer's
// bytes and messages would go into its frames: the keyboard reads no more, and what is printed
// goes to standard error when that is somewhere else (a log), else nowhere. The stdio buffer
// still holds what was printed before (the banner), which goes the same way.
void Pc::keep_console_off(HostLine& line) {
  if (line.same_device_as(STDIN_FILENO)) console_->give_up_input();
  if (!line.same_device_as(STDOUT_FILENO)) return;
  const bool log = ::fcntl(STDERR_FILENO, F_GETFD) != -1 && !line.same_device_as(STDERR_FILENO);
  const int to = log ? STDERR_FILENO : ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  if (to >= 0) ::dup2(to, STDOUT_FILENO);
  if (to >= 0 && !log) ::close(to);
}

void Pc::allow_session_terminal() {
  const char* terminal = ::isatty(STDIN_FILENO) ? ::ttyname(STDIN_FILENO) : nullptr;
  if (terminal == nullptr) return;
  for (int port = 0; port < 2; ++port) {
    if (lines_[port] && !lines_named_[port]) lines_[port]->set_fallback(terminal);
  }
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

void allow_session_terminal() {
  pc().allow_session_terminal();
}

bool port_line_failed(int port) {
  const HostLine* line = pc().line(port);
  return line == nullptr || line->open_failed();
}

}  // namespace platform

// The stand-in PC: the machine, its clock, the console, the two serial ports (a UART each, wired
// to a host line), the BIOS's default handlers and the resident FOSSIL driver, booted once before
// the program runs.
//
// COM3 is port 0 (UART at 3E8h, IRQ 4) and COM4 port 1 (2E8h, IRQ 3). The environment wires them
// (BRIVO_COM3, BRIVO_COM4) and chooses the resident driver (BRIVO_FOSSIL); without one, INT 14h
// holds the BIOS's own serial services. Tests boot a PC of their own with a virtual clock,
// in-memory lines and a scripted keyboard.
#pragma once

#include <array>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/lines/host_line.h"
#include "platform/pc/clock.h"
#include "platform/pc/console.h"
#include "platform/pc/fossil.h"
#include "platform/pc/machine.h"
#include "platform/pc/uart.h"

namespace platform {

struct PcConfig {
  std::array<std::string, 2> lines = {"/dev/ttyS2", "/dev/ttyS3"};
  // Whether the environment named each line; a line it did not name says how to name one.
  std::array<bool, 2> lines_named = {false, false};
  // The highest function of the resident FOSSIL driver; none: a bare PC.
  std::optional<uint8_t> fossil_level = 0x1E;
  // INT 0Fh (IRQ 7) holds a lone IRET rather than the BIOS's default interrupt handler.
  bool int0f_iret = false;
};

// Reads BRIVO_COM3, BRIVO_COM4 and BRIVO_FOSSIL. Returns false with a reason for a value that
// cannot be used.
bool config_from_environment(PcConfig& config, std::string& reason);

class Pc {
 public:
  // Boots a PC over parts made elsewhere (the lines may be null: no line behind that port).
  Pc(std::unique_ptr<Clock> clock, std::unique_ptr<Console> console,
     std::array<std::unique_ptr<HostLine>, 2> lines, std::optional<uint8_t> fossil_level,
     bool int0f_iret = false);
  ~Pc();
  Pc(const Pc&) = delete;
  Pc& operator=(const Pc&) = delete;

  Machine& machine() { return machine_; }
  Clock& clock() { return *clock_; }
  Console& console() { return *console_; }
  HostLine* line(int port) { return lines_[port].get(); }
  FossilDriver* fossil() { return fossil_.get(); }
  Uart& uart(int port) { return *uarts_[port]; }

  // UART bases and IRQs of the two ports.
  static constexpr uint16_t kUartBase[2] = {0x3E8, 0x2E8};
  static constexpr int kUartIrq[2] = {4, 3};
  // The BIOS data area byte where the default interrupt handler notes what it saw: the in-service
  // bits of an interrupt it ended, or FFh for one with none (a spurious IRQ 7).
  static constexpr uint32_t kBiosInterruptFlag = 0x46B;

  // Puts the console and the lines back as they were found. Safe to call more than once.
  void shut_down();

  // Which lines the environment named: only one it did not may fall back to the session's
  // terminal (allow_session_terminal).
  void set_lines_named(std::array<bool, 2> named) { lines_named_ = named; }
  // A line nothing named whose device cannot be opened becomes standard input's terminal, as a
  // copy started in a login session on the line it serves expects.
  void allow_session_terminal();

  // The break exit (INT 23h) counts as hooked while its vector differs from the one found at
  // boot; the hook hears of every change.
  void set_break_hook(std::function<void(bool hooked)> hook) { break_hook_ = std::move(hook); }
  void break_vector_changed(FarPtr now);

 private:
  Machine machine_;
  std::unique_ptr<Clock> clock_;
  std::unique_ptr<Console> console_;
  std::array<std::unique_ptr<HostLine>, 2> lines_;
  std::array<std::unique_ptr<Uart>, 2> uarts_;
  std::unique_ptr<FossilDriver> fossil_;
  FarPtr break_vector_;
  void install_bios_handlers(bool int0f_iret);
  // Whether the keys typed during a line's wait for its peer leave it (HostLine::set_wait_keys).
  bool leaves_wait();
  std::function<void(bool)> break_hook_;
  std::array<bool, 2> lines_named_ = {true, true};
  // A line that turns out to be the console's own device: the console keeps off it.
  void keep_console_off(HostLine& line);
};

// The booted PC that the program's services act on. Exactly one is booted at a time.
Pc& pc();
bool pc_booted();
// Makes a PC the booted one (nullptr: none).
void set_pc(Pc* machine);

// In modes T and R: see Pc::allow_session_terminal.
void allow_session_terminal();

// Whether the host line behind a port could not be opened when the port was last taken into use
// (no line at all counts as one that could not).
bool port_line_failed(int port);

// Boots the PC of a normal run from its configuration, with the wall clock and standard input.
std::unique_ptr<Pc> boot_pc(const PcConfig& config);

}  // namespace platform

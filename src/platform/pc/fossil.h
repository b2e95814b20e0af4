// A FOSSIL driver resident on INT 14h before the program starts, serving the ports directly over
// their host lines, with the host's buffers as its rings and no pacing of its own.
//
// Its entry carries the FOSSIL header (signature 1954h at offset 6, highest function at offset 8).
// Functions 00h to 0Fh are served, and the extended rate request 1Eh (57600 or 115200 bps, as the
// built-in driver has it) when the highest function reaches it; the keyboard functions 0Dh and
// 0Eh read the console. Ports are numbered 0 and 1; a request for another port is answered as
// for a port with no line.
// Initialisation (04h) opens the port's host line and deinitialisation (05h) closes it; a line
// that cannot be opened prints one "- " line naming the port, the line and the reason, and the
// port then has no carrier.
#pragma once

#include <array>
#include <cstdint>

#include "platform/pc/console.h"
#include "platform/lines/host_line.h"
#include "platform/pc/machine.h"

namespace platform {

class TcpLine;

class FossilDriver {
 public:
  static constexpr uint16_t kSignature = 0x1954;
  static constexpr uint8_t kRevision = 5;

  // Status word bits (AH high byte, AL low byte).
  static constexpr uint16_t kDataReady = 0x0100;
  static constexpr uint16_t kOverrun = 0x0200;
  static constexpr uint16_t kTxRoom = 0x2000;
  static constexpr uint16_t kTxEmpty = 0x4000;
  static constexpr uint16_t kAlwaysSet = 0x0008;
  static constexpr uint16_t kCarrier = 0x0080;

  // Installs the driver's entry with its header and points INT 14h at it. The lines may be null:
  // such a port has no line and no carrier.
  FossilDriver(Machine& machine, Console& console, std::array<HostLine*, 2> lines,
               uint8_t highest_function);
  ~FossilDriver();
  FossilDriver(const FossilDriver&) = delete;
  FossilDriver& operator=(const FossilDriver&) = delete;

  FarPtr entry() const { return entry_; }
  void dispatch(Regs& regs);


 private:
  HostLine* line(uint16_t port) const;
  // Serves one request on the port's line. Line is HostLine, or the line's own final type when
  // it is known: the program makes one or two requests for every byte, and calls that go
  // straight to the line (rather than through its virtual functions) are what most of a byte's
  // cost comes down to.
  template <typename Line>
  void serve(Line* line, uint16_t port, Regs& regs);
  // The requests of every byte on an open TCP line: a transmit, and a receive or a status while
  // input is buffered (and no pump is due). Does what serve() does for them, without its switch
  // over every function; returns false, having done nothing, for serve() to take the request.
  bool serve_at_once(TcpLine* line, uint16_t port, Regs& regs);
  // Waits until a line with no room has some (out of the way of serve_at_once's usual case).
  void wait_for_room(TcpLine* line);
  // `usable`: the line is there and open.
  template <typename Line>
  uint16_t status(Line* line, uint16_t port, bool usable);
  // The status after a transmit, without asking the host about input (the program transmits a
  // byte at a time).
  template <typename Line>
  uint16_t transmit_status(Line* line, uint16_t port);
  void initialise(Regs& regs);
  // One idle wait of a request that waits for output to leave (01h for room, 08h for all of it).
  template <typename Line>
  void wait_on_output(Line* line);

  Machine& machine_;
  Console& console_;
  std::array<HostLine*, 2> lines_;
  // The lines that are TCP connections, else null: the per-byte path over TCP knows their type.
  std::array<TcpLine*, 2> tcp_lines_{};
  uint8_t highest_function_;
  FarPtr entry_;
  // Data ready and carrier of each port as the last full status found them.
  std::array<uint16_t, 2> last_input_status_{};
  // Status requests since the last byte received (02h).
  int looks_without_read_ = 0;
  static constexpr int kLooksBeforePump = 3;
};

}  // namespace platform

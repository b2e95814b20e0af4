// A host line on a tty device: a serial adapter, a built-in port or a pty slave.
//
// Opening takes the device for this program alone (TIOCEXCL, and an flock that even a privileged
// second opener respects), saves its settings and makes it raw; closing puts all of that back.
// Carrier is the device's DCD. A pty has no modem lines, so there carrier is the other end being
// open, as on a null-modem cable; a ",local" line (three wires, no DCD) always has carrier until
// the device itself goes away.
//
// A device keeps its own time at the rate it is set to; a rate or format it cannot take is said
// once, with what it runs at instead. A pty has no line behind it, so the line keeps its time
// (FdLine) at the port's rate, which starts as the pty's own speed.
#pragma once

#include <sys/ioctl.h>
#include <termios.h>

#include <string>

#include "platform/lines/fd_line.h"

namespace platform {

// The termios speed nearest to a rate in bits per second.
speed_t speed_for_bps(long bps);
// The rate a termios is set to, in bits per second (0 when it is no speed of that table).
long bps_of(const termios& tio);
// Makes a termios raw for a serial line: no echo or processing, the modem lines not governing
// reads, and a read satisfied by one byte (with O_NONBLOCK an empty line then reads as EAGAIN,
// and a read of 0 can only mean a hang-up).
void make_raw_line(termios& tio);
// Sets the rate (unless bps is 0) and the character format of a termios.
void apply_line_settings(termios& tio, const LineSettings& settings);

class TtyLine final : public FdLine {
 public:
  TtyLine(std::string path, bool local) : path_(std::move(path)), local_(local) {}
  ~TtyLine() override { close(); }

  std::string describe() const override { return local_ ? path_ + ",local" : path_; }
  bool open(std::string& reason) override;
  // A device to open instead when the line's own cannot be (the session's terminal, for a copy
  // started on the line it serves); "": none.
  void set_fallback(std::string path) override { fallback_ = std::move(path); }
  bool same_device_as(int other) const override;
  void close() override;
  bool carrier() override;
  ModemLines modem_lines() override;
  long own_rate() const override { return rate(); }
  void set_settings(const LineSettings& settings) override;
  void set_dtr(bool on) override { set_modem_bit(TIOCM_DTR, on); }
  void set_rts(bool on) override { set_modem_bit(TIOCM_RTS, on); }

 private:
  ssize_t host_read(uint8_t* data, size_t size) override;
  ssize_t host_write(const uint8_t* data, size_t size) override;
  void host_flush_input() override;
  void host_flush_output() override;
  // Waits, briefly, for the device to send what it still holds.
  void drain();
  // Modem control changes are best effort: a pty has no such lines and refuses them.
  void set_modem_bit(int bit, bool on);
  // The modem status bits (asked of the device when due), or false where the device has none or
  // has failed.
  bool read_modem_bits(int& bits);
  void before_wait() override { modem_query_.ask_soon(); }
  bool open_device(const std::string& path, std::string& reason);
  // Says once what of the wanted settings the device did not take.
  void check_settings(const LineSettings& wanted);
  // A fatal signal puts the device's settings back as a close would.
  static void restore_on_signal(void* self);

  std::string path_;
  std::string fallback_;
  bool local_;
  termios saved_{};
  int restore_slot_ = -1;
  // The device answers TIOCMGET: its DCD is the carrier.
  bool has_modem_lines_ = false;
  HostQuery modem_query_;
  int modem_bits_ = 0;
  bool modem_bits_ok_ = false;
  // Kept across closes, so a rate set before the line opens still applies.
  LineSettings settings_;
};

}  // namespace platform

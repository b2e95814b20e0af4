// The 8250/16450 UART of a serial port, its line side wired to a host line.
//
// Registers are reached through the machine's I/O ports, one dispatch on the offset, with DLAB
// switching offsets 0 and 1 to the divisor latch. Interrupt sources are kept as the part keeps
// them and clear only through the reads and writes that clear them on the part; after every
// change the identification is rebuilt from scratch in priority order (line status, received
// data, transmitter empty, modem status), and the interrupt output (gated by OUT2, and off in
// loopback) is a level on the 8259's input, which sees its edges.
//
// Time on the line is the machine's clock: a byte enters RBR no sooner than one character time
// (the bit times of LCR's format at the divisor's rate, line_time.h) after the one before and only
// once RBR has been read, so that bytes not yet taken wait in the host line's buffer and none is
// lost to emulation; THR is empty again one character time after a byte went into it, the byte
// going on to the host line as it leaves. A register read sees the line as it is at that moment; a
// machine that sleeps is woken for the line's events up to half a millisecond late, and takes a few
// characters at once. While the machine sleeps with the UART's interrupt served in its wait (a
// driver's handler feeding THR from its ring, which the waiting program cannot see), THR empties up
// to a lead ahead of the line (kLeadChars), so that the ring goes to the host line in runs, with
// one wake-up a run; the host line keeps the line's time as it does for a resident driver. The
// divisor and LCR set the host line's rate and format, MCR its DTR and RTS, and MSR reads its modem
// lines, DCD falling only once the peer's last bytes have passed through RBR. The host line is
// opened at the first access to the UART's registers (a driver taking the port over) and stays open
// until the PC shuts down; a line that cannot be opened is reported once and the port then has no
// carrier. What the BIOS or a mode command left in the divisor latch is the rate the line runs at
// of its own (a device's or a pty's speed; 38400 on a line with none), loaded as the line is
// opened: until a driver writes the latch, the line keeps that rate, even one that no divisor of
// the 1.8432 MHz clock gives, and a driver that sets no rate runs at it.
#pragma once

#include <cstdint>
#include <string>

#include "platform/lines/host_line.h"
#include "platform/lines/line_time.h"
#include "platform/pc/device.h"
#include "platform/pc/machine.h"

namespace platform {

// The character times of one direction of a UART. A character takes the bit times of its
// format; the next may start when the one before has ended. One that starts a little late (the host
// woke the machine late, not the PC) is counted from the end of the one before, so the line loses
// no throughput to the host's latency; one that starts after a pause is counted from its own start.
// Received bytes that waited in the host while the machine slept came at the line's rate
// already: with `behind` more waiting after it, a byte's character is counted from as far back
// as those took to come, though never before the one before ended nor before `since` (when the
// line was last seen empty), so that a frame that gathered in the host passes through RBR back
// to back, while a byte on a silent line still comes one character time after the one before.
class CharacterClock {
 public:
  static constexpr int64_t kLateNanos = 4'000'000;

  void set_rate(long bps, int bits) { char_ns_ = line_time::character_nanos(bps, bits); }
  int64_t character_micros() const { return char_ns_ / 1000; }
  // When the next character may start, in microseconds (rounded up).
  int64_t next_start() const { return (end_ns_ + 999) / 1000; }
  // A character starts at `now`; returns when it ends, in microseconds (rounded up).
  int64_t start(int64_t now);
  int64_t start(int64_t now, int64_t behind, int64_t since);

 private:
  int64_t char_ns_ = 260'416;
  int64_t end_ns_ = 0;
};

class Uart : public Device {
 public:
  // Register offsets from the base.
  static constexpr uint16_t kRbr = 0;  // read: receiver buffer; write: THR; DLAB: divisor low
  static constexpr uint16_t kThr = 0;
  static constexpr uint16_t kDll = 0;
  static constexpr uint16_t kIer = 1;  // interrupt enable; DLAB: divisor high
  static constexpr uint16_t kDlm = 1;
  static constexpr uint16_t kIir = 2;  // interrupt identification (read only)
  static constexpr uint16_t kLcr = 3;
  static constexpr uint16_t kMcr = 4;
  static constexpr uint16_t kLsr = 5;
  static constexpr uint16_t kMsr = 6;
  static constexpr uint16_t kScr = 7;
  static constexpr uint16_t kRegisters = 8;

  // IER bits.
  static constexpr uint8_t kIerReceived = 0x01;
  static constexpr uint8_t kIerTransmitEmpty = 0x02;
  static constexpr uint8_t kIerLineStatus = 0x04;
  static constexpr uint8_t kIerModemStatus = 0x08;
  // IIR values, highest priority first.
  static constexpr uint8_t kIirLineStatus = 0x06;
  static constexpr uint8_t kIirReceived = 0x04;
  static constexpr uint8_t kIirTransmitEmpty = 0x02;
  static constexpr uint8_t kIirModemStatus = 0x00;
  static constexpr uint8_t kIirNone = 0x01;
  // LCR bits.
  static constexpr uint8_t kLcrDlab = 0x80;
  // MCR bits.
  static constexpr uint8_t kMcrDtr = 0x01;
  static constexpr uint8_t kMcrRts = 0x02;
  static constexpr uint8_t kMcrOut1 = 0x04;
  static constexpr uint8_t kMcrOut2 = 0x08;
  static constexpr uint8_t kMcrLoop = 0x10;
  // LSR bits.
  static constexpr uint8_t kLsrDataReady = 0x01;
  static constexpr uint8_t kLsrOverrun = 0x02;
  static constexpr uint8_t kLsrParity = 0x04;
  static constexpr uint8_t kLsrFraming = 0x08;
  static constexpr uint8_t kLsrBreak = 0x10;
  static constexpr uint8_t kLsrErrors = 0x1E;
  static constexpr uint8_t kLsrThrEmpty = 0x20;
  static constexpr uint8_t kLsrTransmitterEmpty = 0x40;
  // MSR bits: deltas in the low nibble, the lines in the high one.
  static constexpr uint8_t kMsrDeltaCts = 0x01;
  static constexpr uint8_t kMsrDeltaDsr = 0x02;
  static constexpr uint8_t kMsrTrailingRi = 0x04;
  static constexpr uint8_t kMsrDeltaDcd = 0x08;
  static constexpr uint8_t kMsrCts = 0x10;
  static constexpr uint8_t kMsrDsr = 0x20;
  static constexpr uint8_t kMsrRi = 0x40;
  static constexpr uint8_t kMsrDcd = 0x80;

  // The 1.8432 MHz clock divided by 16: the rate at divisor 1.
  static constexpr long kBaseRate = 115200;
  // How late, at most, the machine acts on the line's timed events when nothing else wakes it;
  // well within what a character clock absorbs (CharacterClock::kLateNanos), which also covers
  // the host's own wake-up latency, a millisecond or more now and then.
  static constexpr int64_t kWakeSlackMicros = 500;
  // How far ahead of the line THR may empty while the machine sleeps and serves the UART's
  // interrupt in its wait (Machine::serving_in_wait): the program sees nothing of the handler
  // feeding THR from the driver's ring, which then goes to the host line in runs of half this
  // many characters (two blocks' worth at 115200 bps), one wake-up a run rather than one a
  // character. No more than kLongestLeadMicros, so that at slow rates what has gone beyond
  // recall after a negative reply stays within the sender's pause for it (0.6 s), while the
  // runs stay long enough (a block at 9600 bps) that a sender waiting for replies wakes a few
  // times a second, not once a frame's quarter. A
  // program that polls THR, or one that runs, sees it empty one character time after each write.
  static constexpr int64_t kLeadChars = 256;
  static constexpr int64_t kLongestLeadMicros = 250'000;
  // How long DCD stays after the last byte from a line that has lost its carrier.
  static constexpr int64_t kCarrierLagMicros = 50'000;

  // Claims the eight ports at `base` and wires the interrupt output to `irq` of the machine's
  // 8259. `line` may be null (nothing behind the port); `com` names the port in messages.
  Uart(Machine& machine, uint16_t base, int irq, HostLine* line, int com);
  ~Uart() override;
  Uart(const Uart&) = delete;
  Uart& operator=(const Uart&) = delete;

  uint8_t read(uint16_t offset);
  void write(uint16_t offset, uint8_t value);

  // Device: bytes enter RBR and THR empties as their character times come.
  void act(int64_t now) override;
  // What the UART did in an idle wait reaches a driver that takes its interrupt through the
  // driver's handler, which tells the machine itself whether the program has news (Machine::
  // idle); a program that polls the registers may see it at once.
  bool act_in_wait(int64_t now) override;
  int64_t next_event() override;

  uint16_t base() const { return base_; }
  int irq() const { return irq_; }
  uint16_t divisor() const { return divisor_; }
  // The rate the line side runs at, in bits per second.
  long rate() const;
  // The level of the interrupt output as the 8259 sees it.
  bool interrupt_output() const { return output_; }
  // The identification as IIR would read it, without the read's side effects.
  uint8_t identification() const { return iir_; }

 private:
  // Opens the host line on the first access and gives it the UART's settings and outputs.
  void take_line();
  bool line_usable() const;
  void receive(int64_t now);
  void transmit(int64_t now);
  // Something on the line is timed: THR emptying, a byte on its way into RBR.
  bool timed() const;
  // How far ahead of its character time THR may empty now, in microseconds (kLeadChars).
  int64_t transmit_lead() const;
  // At a register access: brings the line's time up to now, and (when asked) takes a byte that
  // has arrived on a line that was silent.
  void catch_up(bool look_for_input);
  void sample_modem_lines();
  // Rebuilds IIR from the sources in priority order and drives the interrupt output.
  void update_interrupt();
  void write_register(uint16_t offset, uint8_t value);
  uint8_t read_lsr();
  uint8_t read_msr();
  void write_ier(uint8_t value);
  void write_lcr(uint8_t value);
  void write_mcr(uint8_t value);
  void write_thr(uint8_t value, int64_t now);
  // Gives the host line the rate and format of the divisor and LCR, and the modem outputs of MCR.
  void apply_settings();
  void apply_outputs();
  // THR's byte waits for room in the host line, or no longer.
  void hold_thr(bool on);
  // The latch takes what the host line runs at (take_line).
  void load_line_rate();
  void rate_changed();

  Machine& machine_;
  uint16_t base_;
  int irq_;
  HostLine* line_;
  int com_;
  bool line_taken_ = false;

  // Registers. A BIOS or mode command left the port at 38400 bps, 8 data bits, no parity.
  uint8_t rbr_ = 0;
  uint8_t thr_ = 0;
  uint8_t ier_ = 0;
  uint8_t iir_ = kIirNone;
  uint8_t lcr_ = 0x03;
  uint8_t mcr_ = 0;
  uint8_t lsr_ = kLsrThrEmpty | kLsrTransmitterEmpty;
  uint8_t msr_lines_ = 0;   // the high nibble of MSR as last sampled
  uint8_t msr_deltas_ = 0;  // the low nibble, cleared by a read of MSR
  bool dcd_held_ = false;   // carrier is gone, but DCD waits a while after the last byte
  int64_t last_received_ = -1;  // when the last byte from the line ended (-1: none yet)
  uint8_t scr_ = 0;
  uint16_t divisor_ = 3;
  // The line's own rate while the latch still holds what was loaded from it (0: none, or a
  // driver has written the latch since).
  long line_rate_ = 0;
  bool thr_empty_pending_ = false;  // the transmitter-empty source, apart from IER
  bool output_ = false;

  // The line side.
  CharacterClock tx_clock_;
  CharacterClock rx_clock_;
  int64_t tx_done_ = 0;        // when THR is empty again
  bool tx_held_ = false;       // THR's byte waits for room in the host line
  bool tx_line_held_ = false;  // and the line's host holds its output up: the line wakes us
  bool unpumped_ = false;      // bytes fed ahead of the line wait for the host line's pump
  bool loop_pending_ = false;  // a byte on its way round the loop
  uint8_t loop_byte_ = 0;
  int64_t loop_at_ = 0;
  bool rx_waiting_ = false;  // the host line held a byte at the last look
  int64_t rx_empty_at_ = 0;  // when the host line was last found holding nothing
  LineSettings applied_{};
  bool applied_any_ = false;
  bool dtr_out_ = false, rts_out_ = false, outputs_applied_ = false;
};

}  // namespace platform

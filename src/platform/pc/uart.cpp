#include "platform/pc/uart.h"

#include <algorithm>
#include <cstdio>

#include "platform/pc/trace.h"

namespace platform {

namespace {

// LCR bits of the character format.
constexpr uint8_t kLcrWordLength = 0x03;
constexpr uint8_t kLcrTwoStopBits = 0x04;
constexpr uint8_t kLcrParityOn = 0x08;
constexpr uint8_t kLcrEvenParity = 0x10;
constexpr uint8_t kLcrStickParity = 0x20;

char parity_of(uint8_t lcr) {
  if (!(lcr & kLcrParityOn)) return 'N';
  // Stick parity: even-select then means a parity bit of 0 (space), odd-select 1 (mark).
  if (lcr & kLcrStickParity) return (lcr & kLcrEvenParity) ? 'S' : 'M';
  return (lcr & kLcrEvenParity) ? 'E' : 'O';
}

}  // namespace

int64_t CharacterClock::start(int64_t now) {
  const int64_t now_ns = now * 1000;
  // Before the last one has ended (or just after), this one follows it; after a pause it starts
  // now.
  const int64_t begin = now_ns - end_ns_ <= kLateNanos ? end_ns_ : now_ns;
  end_ns_ = begin + char_ns_;
  return (end_ns_ + 999) / 1000;
}

int64_t CharacterClock::start(int64_t now, int64_t behind, int64_t since) {
  const int64_t now_ns = now * 1000;
  int64_t begin = now_ns - end_ns_ <= kLateNanos ? end_ns_ : now_ns;
  if (behind > 0) {
    const int64_t came = std::max(now_ns - behind * char_ns_, since * 1000);
    begin = std::max(end_ns_, std::min(begin, came));
  }
  end_ns_ = begin + char_ns_;
  return (end_ns_ + 999) / 1000;
}

Uart::Uart(Machine& machine, uint16_t base, int irq, HostLine* line, int com)
    : machine_(machine), base_(base), irq_(irq), line_(line), com_(com) {
  // The BIOS left DTR and RTS raised, as a tty raises them when it is opened.
  mcr_ = kMcrDtr | kMcrRts;
  rate_changed();
  machine_.claim_ports(
      base_, kRegisters,
      [this](uint16_t port) { return read(static_cast<uint16_t>(port - base_)); },
      [this](uint16_t port, uint8_t value) { write(static_cast<uint16_t>(port - base_), value); });
  machine_.add_device(this);
}

Uart::~Uart() {
  machine_.remove_device(this);
  machine_.release_ports(base_, kRegisters);
}

bool Uart::line_usable() const {
  return line_ != nullptr && line_->is_open();
}

void Uart::take_line() {
  if (line_taken_) return;
  line_taken_ = true;
  if (line_ != nullptr) line_->open_for_port(com_);
  load_line_rate();
  apply_settings();
  apply_outputs();
  // The program sees the line's output side only through THR.
  if (line_ != nullptr) line_->set_output_watched(false);
  // What the host line held before the port was taken says nothing of when it came.
  rx_empty_at_ = machine_.entry_now();
  // The first look at the modem lines is no change of them.
  sample_modem_lines();
  msr_deltas_ = 0;
}

uint8_t Uart::read(uint16_t offset) {
  take_line();
  // Only RBR, IIR and LSR show a byte that has just arrived.
  catch_up(offset == kRbr || offset == kIir || offset == kLsr);
  uint8_t value = 0xFF;
  const bool dlab = (lcr_ & kLcrDlab) != 0;
  switch (offset) {
    case kRbr:
      if (dlab) {
        value = static_cast<uint8_t>(divisor_);
        break;
      }
      value = rbr_;
      if (lsr_ & kLsrDataReady) {
        lsr_ = static_cast<uint8_t>(lsr_ & ~kLsrDataReady);
        trace::record(trace::Event::rbr_data, base_, rbr_);
        machine_.note_activity();
        // The next byte is timed only while the host line has one: otherwise the line itself
        // wakes the machine when bytes come, and a burst it gathers costs no wake-up a byte.
        if (rx_waiting_ && !(mcr_ & kMcrLoop) && line_usable() && line_->available() == 0) {
          rx_waiting_ = false;
          rx_empty_at_ = machine_.entry_now();
        }
      }
      break;
    case kIer:
      value = dlab ? static_cast<uint8_t>(divisor_ >> 8) : ier_;
      break;
    case kIir:
      value = iir_;
      // Identifying the transmitter-empty source is what clears it.
      if (iir_ == kIirTransmitEmpty) thr_empty_pending_ = false;
      break;
    case kLcr:
      value = lcr_;
      break;
    case kMcr:
      value = mcr_;
      break;
    case kLsr:
      value = read_lsr();
      break;
    case kMsr:
      value = read_msr();
      break;
    case kScr:
      value = scr_;
      break;
    default:
      break;
  }
  update_interrupt();
  machine_.schedule(next_event());
  return value;
}

void Uart::write(uint16_t offset, uint8_t value) {
  take_line();
  catch_up(false);
  write_register(offset, value);
  update_interrupt();
  machine_.schedule(next_event());
}

void Uart::write_register(uint16_t offset, uint8_t value) {
  const bool dlab = (lcr_ & kLcrDlab) != 0;
  switch (offset) {
    case kThr:
      if (dlab) {
        divisor_ = static_cast<uint16_t>((divisor_ & 0xFF00) | value);
        line_rate_ = 0;
        rate_changed();
      } else {
        write_thr(value, machine_.entry_now());
      }
      break;
    case kIer:
      if (dlab) {
        divisor_ = static_cast<uint16_t>((divisor_ & 0x00FF) | (value << 8));
        line_rate_ = 0;
        rate_changed();
      } else {
        write_ier(static_cast<uint8_t>(value & 0x0F));
      }
      break;
    case kLcr:
      write_lcr(value);
      break;
    case kMcr:
      write_mcr(static_cast<uint8_t>(value & 0x1F));
      break;
    case kScr:
      scr_ = value;
      break;
    default:  // IIR, LSR and MSR take no writes on this part
      break;
  }
}

uint8_t Uart::read_lsr() {
  const uint8_t value = lsr_;
  lsr_ = static_cast<uint8_t>(lsr_ & ~kLsrErrors);
  // A program polling the line status and finding nothing is idle.
  if (value & (kLsrDataReady | kLsrErrors)) {
    machine_.note_activity();
  } else {
    machine_.note_empty_poll();
  }
  return value;
}

uint8_t Uart::read_msr() {
  sample_modem_lines();
  const uint8_t value = static_cast<uint8_t>(msr_lines_ | msr_deltas_);
  msr_deltas_ = 0;
  return value;
}

void Uart::write_ier(uint8_t value) {
  const uint8_t changed = static_cast<uint8_t>(ier_ ^ value);
  ier_ = value;
  // Enabling the transmitter-empty interrupt while THR is empty raises it at once.
  if (changed & kIerTransmitEmpty) {
    thr_empty_pending_ = (ier_ & kIerTransmitEmpty) && (lsr_ & kLsrThrEmpty);
  }
}

void Uart::write_lcr(uint8_t value) {
  lcr_ = value;
  rate_changed();
  // The divisor is programmed with DLAB set; the line changes once DLAB is off again.
  if (!(lcr_ & kLcrDlab)) apply_settings();
}

void Uart::write_mcr(uint8_t value) {
  const bool loop_before = (mcr_ & kMcrLoop) != 0;
  mcr_ = value;
  apply_outputs();
  // In loopback the modem inputs are the UART's own outputs.
  if (loop_before || (mcr_ & kMcrLoop)) sample_modem_lines();
}

void Uart::write_thr(uint8_t value, int64_t now) {
  thr_ = value;
  lsr_ = static_cast<uint8_t>(lsr_ & ~(kLsrThrEmpty | kLsrTransmitterEmpty));
  thr_empty_pending_ = false;
  // A program writing THR is busy; a handler feeding THR from its ring is no news to it.
  if (!machine_.in_interrupt_handler()) machine_.note_activity();
  hold_thr(false);
  tx_line_held_ = false;
  if (!(mcr_ & kMcrLoop) && line_usable()) {
    if (line_->room() == 0) line_->pump();
    if (line_->room() > 0) {
      line_->put(value);  // pumped at the next act, the host line keeping its own time
    } else {
      hold_thr(true);  // the host line takes it once it has room
    }
  }
  tx_done_ = tx_clock_.start(now);
  if (unpumped_ && tx_done_ > now + transmit_lead() && line_usable()) {
    line_->pump();
    unpumped_ = false;
  }
}

long Uart::rate() const {
  if (line_rate_ > 0) return line_rate_;
  const long divisor = divisor_ != 0 ? divisor_ : 65536;
  return std::max(1L, kBaseRate / divisor);
}

void Uart::load_line_rate() {
  const long bps = line_usable() ? line_->own_rate() : 0;
  if (bps <= 0) return;
  // The nearest divisor is what reads back; the line runs on at its own rate all the same.
  divisor_ = static_cast<uint16_t>(std::clamp((kBaseRate + bps / 2) / bps, 1L, 0xFFFFL));
  line_rate_ = bps;
  rate_changed();
}

void Uart::hold_thr(bool on) {
  tx_held_ = on;
  // Room in the host line is news only while THR's byte waits for it.
  if (line_ != nullptr && line_taken_) line_->set_output_watched(on);
}

void Uart::rate_changed() {
  // A character is as long as LCR's format makes it: 5 to 8 data bits, parity, 1 or 2 stop bits.
  const int bits = line_time::bits_per_character(5 + (lcr_ & kLcrWordLength), parity_of(lcr_),
                                                 (lcr_ & kLcrTwoStopBits) ? 2 : 1);
  tx_clock_.set_rate(rate(), bits);
  rx_clock_.set_rate(rate(), bits);
}

void Uart::apply_settings() {
  if (!line_usable()) return;
  LineSettings s;
  // A latch that still holds the line's own rate leaves the rate as it is.
  s.bps = line_rate_ > 0 ? 0 : rate();
  s.data_bits = 5 + (lcr_ & kLcrWordLength);
  s.parity = parity_of(lcr_);
  s.stop_bits = (lcr_ & kLcrTwoStopBits) ? 2 : 1;
  if (applied_any_ && s == applied_) return;
  line_->set_settings(s);
  applied_ = s;
  applied_any_ = true;
}

void Uart::apply_outputs() {
  if (!line_usable()) return;
  // Loopback holds the modem outputs inactive.
  const bool loop = (mcr_ & kMcrLoop) != 0;
  const bool dtr = (mcr_ & kMcrDtr) && !loop;
  const bool rts = (mcr_ & kMcrRts) && !loop;
  if (!outputs_applied_ || dtr != dtr_out_) line_->set_dtr(dtr);
  if (!outputs_applied_ || rts != rts_out_) line_->set_rts(rts);
  dtr_out_ = dtr;
  rts_out_ = rts;
  outputs_applied_ = true;
}

void Uart::sample_modem_lines() {
  uint8_t lines = 0;
  dcd_held_ = false;
  if (mcr_ & kMcrLoop) {
    if (mcr_ & kMcrRts) lines |= kMsrCts;
    if (mcr_ & kMcrDtr) lines |= kMsrDsr;
    if (mcr_ & kMcrOut1) lines |= kMsrRi;
    if (mcr_ & kMcrOut2) lines |= kMsrDcd;
  } else if (line_usable()) {
    const ModemLines m = line_->modem_lines();
    if (m.cts) lines |= kMsrCts;
    if (m.dsr) lines |= kMsrDsr;
    if (m.ri) lines |= kMsrRi;
    // On a wire the last bytes come before the loss of carrier: DCD falls only once every byte
    // the peer sent has passed through RBR, and a while after the last of them, as a modem
    // notices a lost carrier only after some silence. Otherwise a program would find carrier
    // gone with its peer's last reply still on its way in, or in its driver's ring, unread
    // because the host let the program run late.
    const bool receiving =
        (msr_lines_ & kMsrDcd) && ((lsr_ & kLsrDataReady) || line_->available() > 0);
    dcd_held_ = !m.dcd && !receiving && (msr_lines_ & kMsrDcd) && last_received_ >= 0 &&
                machine_.entry_now() < last_received_ + kCarrierLagMicros;
    if (m.dcd || receiving || dcd_held_) lines |= kMsrDcd;
  }
  const uint8_t changed = static_cast<uint8_t>(lines ^ msr_lines_);
  if (changed & kMsrCts) msr_deltas_ |= kMsrDeltaCts;
  if (changed & kMsrDsr) msr_deltas_ |= kMsrDeltaDsr;
  if ((changed & kMsrRi) && !(lines & kMsrRi)) msr_deltas_ |= kMsrTrailingRi;
  if (changed & kMsrDcd) msr_deltas_ |= kMsrDeltaDcd;
  msr_lines_ = lines;
}

int64_t Uart::transmit_lead() const {
  // Only for a handler that takes THR's emptying in the wait, and never for a byte the host line
  // holds up (its retries are a character time apart).
  if (tx_held_ || !machine_.serving_in_wait() || !(ier_ & kIerTransmitEmpty) ||
      !(mcr_ & kMcrOut2) || (mcr_ & kMcrLoop) || (machine_.pic().imr() & (1u << irq_))) {
    return 0;
  }
  return std::min(kLeadChars * tx_clock_.character_micros(), kLongestLeadMicros);
}

void Uart::transmit(int64_t now) {
  if ((lsr_ & kLsrThrEmpty) || (now + transmit_lead() < tx_done_ && !tx_line_held_)) return;
  if (tx_held_) {
    if (line_usable()) {
      if (line_->room() == 0) line_->pump();
      if (line_->room() == 0) {
        // The host takes nothing yet: look again a character time later, or, while the host
        // holds the line's output up (which may last many seconds), whenever the machine next
        // acts: room, the end of the hold and a key each end its wait.
        tx_done_ = now + std::max<int64_t>(1, tx_clock_.character_micros());
        tx_line_held_ = line_->held();
        return;
      }
      line_->put(thr_);
    }
    hold_thr(false);
    tx_line_held_ = false;
  }
  if (mcr_ & kMcrLoop) {
    loop_byte_ = thr_;
    loop_pending_ = true;
    loop_at_ = now;
  } else if (line_usable()) {
    // The byte has left the UART: it is the host's now. A run fed ahead of the line goes to the
    // host whole, once it fills the lead (write_thr) or the machine wakes (act).
    unpumped_ = transmit_lead() > 0;
    if (!unpumped_) line_->pump();
  }
  lsr_ |= kLsrThrEmpty | kLsrTransmitterEmpty;
  thr_empty_pending_ = true;
}

void Uart::receive(int64_t now) {
  if (loop_pending_ && now >= loop_at_) {
    // Round the loop there is no host buffer: a byte RBR still holds is overrun.
    if (lsr_ & kLsrDataReady) lsr_ |= kLsrOverrun;
    rbr_ = loop_byte_;
    lsr_ |= kLsrDataReady;
    loop_pending_ = false;
    return;
  }
  rx_waiting_ = false;
  if ((mcr_ & kMcrLoop) || !line_usable()) return;
  if (lsr_ & kLsrDataReady) {
    rx_waiting_ = true;  // asked again once RBR has been read
    return;
  }
  if (line_->available() == 0) {
    rx_empty_at_ = now;
    return;
  }
  rx_waiting_ = true;
  if (now < rx_clock_.next_start()) return;
  rbr_ = static_cast<uint8_t>(line_->get());
  lsr_ |= kLsrDataReady;
  // What waits behind this byte in the host came while the machine slept (CharacterClock).
  const auto behind = static_cast<int64_t>(line_->available());
  const int64_t came = line_->input_since();
  last_received_ = rx_clock_.start(now, behind, came != kNever ? came : rx_empty_at_);
}

bool Uart::timed() const {
  return !(lsr_ & kLsrThrEmpty) || loop_pending_ || (rx_waiting_ && !(lsr_ & kLsrDataReady));
}

void Uart::catch_up(bool look_for_input) {
  // A program reading the registers sees the line as it is now; a silent line costs no clock read.
  if (timed()) {
    const int64_t now = machine_.entry_now();
    transmit(now);
    receive(now);
  } else if (look_for_input && !(lsr_ & kLsrDataReady) && !(mcr_ & kMcrLoop) && line_usable() &&
             line_->available() > 0) {
    receive(machine_.entry_now());  // a byte that arrived while the UART had nothing timed to do
  }
  update_interrupt();  // what the register about to be read shows is current
}

void Uart::act(int64_t now) {
  if (!line_taken_) return;
  if (unpumped_ && line_usable() && transmit_lead() == 0) {
    line_->pump();
    unpumped_ = false;
  }
  transmit(now);
  receive(now);
  // The modem lines are looked at here, after every idle wait (which a change of them, such as a
  // line going away, ends), and whenever MSR is read.
  sample_modem_lines();
  update_interrupt();
}

bool Uart::act_in_wait(int64_t now) {
  act(now);
  return machine_.pic().pending() != irq_;
}

int64_t Uart::next_event() {
  int64_t at = kNever;
  // A handler served in the wait is woken once the run it fed is half through.
  if (!(lsr_ & kLsrThrEmpty) && !tx_line_held_) at = tx_done_ - transmit_lead() / 2;
  if (loop_pending_) at = std::min(at, loop_at_);
  // A byte the host line has taken in (a look at the modem lines may bring some) is timed as
  // one the UART has seen waiting; a line the UART has not taken (a resident driver serves it)
  // is none of its business.
  const bool rx_pending = rx_waiting_ || (line_taken_ && !(mcr_ & kMcrLoop) && line_ != nullptr &&
                                          line_->buffered() > 0);
  if (rx_pending && !(lsr_ & kLsrDataReady)) {
    at = std::min(at, rx_clock_.next_start());
  }
  if (dcd_held_) at = std::min(at, last_received_ + kCarrierLagMicros);
  // The machine may come a little late: the character clocks count a late start from the end of
  // the character before, so the line keeps its rate, and a sleeping machine wakes for a few
  // characters at a time rather than for every one.
  return at == kNever ? kNever : at + kWakeSlackMicros;
}

void Uart::update_interrupt() {
  uint8_t iir = kIirNone;
  if ((ier_ & kIerLineStatus) && (lsr_ & kLsrErrors)) {
    iir = kIirLineStatus;
  } else if ((ier_ & kIerReceived) && (lsr_ & kLsrDataReady)) {
    iir = kIirReceived;
  } else if ((ier_ & kIerTransmitEmpty) && thr_empty_pending_) {
    iir = kIirTransmitEmpty;
  } else if ((ier_ & kIerModemStatus) && msr_deltas_) {
    iir = kIirModemStatus;
  }
  iir_ = iir;
  // OUT2 enables the PC's interrupt buffer; loopback holds OUT2 inactive, so nothing reaches it.
  const bool output = iir != kIirNone && (mcr_ & kMcrOut2) && !(mcr_ & kMcrLoop);
  if (output != output_) {
    output_ = output;
    machine_.pic().set_irq_level(irq_, output);
  }
}

}  // namespace platform

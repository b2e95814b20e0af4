#include "platform/lines/fd_line.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "platform/lines/line_time.h"
#include "platform/pc/trace.h"

namespace platform {

using line_time::kBusyBatchNanos;
using line_time::kHoldLimitMicros;
using line_time::kLongestLeadNanos;

namespace {

bool would_block(int err) {
  return err == EAGAIN || err == EWOULDBLOCK;
}

}  // namespace

int milliseconds_until(std::chrono::steady_clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
      deadline - std::chrono::steady_clock::now());
  return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

std::string failure(const std::string& what, int err) {
  return what + ": " + std::strerror(err);
}

bool HostQuery::due_by_clock() {
  skipped_ = 0;
  const auto now = std::chrono::steady_clock::now();
  if (!soon_ && now < next_) return false;
  const bool ask = soon_ || !answered_;
  soon_ = false;
  answered_ = false;
  next_ = now + kInterval;
  return ask;
}

UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
  if (this != &other) reset(other.release());
  return *this;
}

int UniqueFd::release() {
  const int fd = fd_;
  fd_ = -1;
  return fd;
}

void UniqueFd::reset(int fd) {
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

void FdLine::attach(UniqueFd fd) {
  fd_ = std::move(fd);
  gone_ = false;
  drained_ = false;
  handed_ = 0;
  read_query_.ask_soon();
  write_query_.ask_soon();
  hangup_query_.ask_soon();
  rx_begin_ = rx_end_ = 0;
  gathering_.end();
  reset_output_state();
}

void FdLine::detach() {
  fd_.reset();
  gone_ = false;
  drained_ = false;
  rx_begin_ = rx_end_ = 0;
  gathering_.end();
  reset_output_state();
}

void FdLine::reset_output_state() {
  tx_begin_ = tx_end_ = 0;
  at_own_slot_ = false;
  tx_full_ = false;
  held_since_ = -1;
  stalled_ = false;
  closing_ = false;
}

void FdLine::go_away() {
  gone_ = true;
  reset_output_state();
}

void FdLine::set_rate(long bps, int bits) {
  pacer_.set_rate(bps > 0 ? bps : kDefaultRate, bits);
  pacer_.set_lead(lead());
  gathering_.configure(gathers_input_, pacer_.character_nanos());
}

int64_t FdLine::lead() const {
  const int64_t ch = pacer_.character_nanos();
  const int64_t wanted = static_cast<int64_t>(kMinBatch - 1) * ch;
  const int64_t whole = std::clamp(wanted, kBusyBatchNanos, kLongestLeadNanos) / ch;
  // Whole characters, so that a full batch goes exactly at its first byte's slot.
  return std::min<int64_t>(whole, kTransmitBuffer / 2 - 1) * ch;
}

void FdLine::finish_output(std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  // The line is going: what is left goes to the host without waiting for its time.
  closing_ = true;
  write_query_.ask_soon();
  pump();
  std::fflush(stdout);  // what the program printed is seen before the wait
  while (live() && queued() > 0) {
    pollfd p{fd(), POLLOUT, 0};
    const auto wait = [&] { return ::poll(&p, 1, milliseconds_until(deadline)); };
    if (retry_eintr(wait) <= 0) return;  // timed out, or nothing to wait on
    if ((p.revents & (POLLHUP | POLLERR | POLLNVAL)) != 0) go_away();
    write_query_.ask_soon();
    pump();
  }
}

bool FdLine::ask_hung_up() {
  const short hangup = static_cast<short>(POLLHUP | POLLERR | POLLNVAL | hangup_events());
  pollfd p{fd(), hangup_events(), 0};
  if (retry_eintr([&] { return ::poll(&p, 1, 0); }) > 0 && (p.revents & hangup) != 0) go_away();
  return gone_;
}

bool FdLine::input_left() {
  if (receive_empty()) available();  // one read tells whether anything is left
  return !receive_empty() || (fd_ && !drained_);
}

void FdLine::refill() {
  // Reads only into an empty buffer, so one read serves a whole buffer of get() calls. A gone
  // line is still read until the host has nothing more: what arrived before the end stays
  // readable.
  if (fd_ && !drained_ && (gone_ || read_query_.due())) {
    // A burst is read only at a look, whoever asks: a program (or a UART) that polls meanwhile
    // finds nothing new, as the next look is what the line waits for.
    if (gathering_.in_burst() && !gone_) {
      const int64_t t = now();
      if (gathering_.look_due(t)) look_at_burst(t);
      return;
    }
    read_host();
  }
}

void FdLine::read_host() {
  {
    rx_begin_ = rx_end_ = 0;
    const ssize_t n = retry_eintr([&] { return host_read(rx_.data(), rx_.size()); });
    // A read that would block is the common answer of a polled line, and no news.
    if (trace::enabled && (n >= 0 || !would_block(errno))) {
      trace::write_record(trace::Event::line_read, fd(), n >= 0 ? n : -errno);
    }
    // A read that gives bytes or would block tells that the descriptor is there and its other
    // end has not closed before them (end of input or an error would have been the answer): the
    // next read, due as soon as they are taken, tells of an end that follows them.
    const int64_t t = now();
    if (n > 0) {
      rx_end_ = static_cast<size_t>(n);
      input_since_ = host_empty_at_;
      host_empty_at_ = t;
      read_query_.ask_soon();  // more may follow at once
      hangup_query_.answered();
      if (!gone_) gathering_.took(t, n);
    } else if (n < 0 && would_block(errno)) {
      host_empty_at_ = t;
      drained_ = gone_;
      if (!gone_) hangup_query_.answered();
    } else {
      // End of input (a closed connection, a hung-up tty) or a failed device.
      go_away();
      drained_ = true;
    }
  }
}

HostLine::Status FdLine::status(bool input) {
  Status s;
  if (input) s.data_ready = FdLine::available() > 0;
  s.room = FdLine::room() > 0;
  s.output_empty = queued() == 0;
  if (input) s.carrier = carrier();
  return s;
}

void FdLine::purge_input() {
  rx_begin_ = rx_end_ = 0;
  gathering_.end();
  if (live()) host_flush_input();
}

size_t FdLine::room_checked() {
  if (!live()) return kTransmitBuffer;  // a line that is not there swallows everything
  if (queued() == kTransmitBuffer) tx_full_ = true;
  if (tx_full_) {
    pump();
    if (refusing_room()) return 0;
    tx_full_ = false;
  }
  return kTransmitBuffer - queued();
}

void FdLine::put_checked(uint8_t byte) {
  if (!live()) return;
  if (queued() == kTransmitBuffer) pump();
  if (queued() == kTransmitBuffer) return;  // the caller did not wait for room
  if (tx_end_ == kTransmitBuffer) {
    std::memmove(tx_.data(), tx_.data() + tx_begin_, queued());
    tx_end_ -= tx_begin_;
    tx_begin_ = 0;
  }
  tx_[tx_end_++] = byte;
  // The first byte after a silence starts the line's schedule: a silence gives no burst. On an
  // idle line it leaves at its own slot, at the machine's next look at its devices, with whatever
  // the program has added by then, never held for a batch.
  if (queued() == 1 && timed()) {
    const int64_t t = now();
    at_own_slot_ = pacer_.idle(t);
    pacer_.resume(t);
    schedule(next_event());
  }
  if (queued() == kTransmitBuffer) pump();
}

void FdLine::host_took(int64_t t, size_t count) {
  tx_begin_ += count;
  handed_ += count;
  at_own_slot_ = false;
  if (timed()) pacer_.sent(t, count);
  const bool was_held = held_since_ >= 0;
  held_since_ = -1;
  stalled_ = false;
  // The end of the hold is no event any more.
  if (was_held) reschedule();
}

void FdLine::host_refused(int64_t t) {
  trace::record(trace::Event::line_hold, fd(), static_cast<int64_t>(queued()));
  if (held_since_ < 0) {
    held_since_ = t;
    schedule(t + kHoldLimitMicros);
  } else if (!stalled_ && t - held_since_ >= kHoldLimitMicros) {
    start_losing(t);
  }
}

void FdLine::pump() {
  if (live() && queued() > 0) {
    const int64_t t = now();
    // A paced line hands the host its bytes in batches (LinePacer::next_slot), and tops up what
    // it has handed while the machine is about to wait anyway, as a write then costs no wake-up.
    size_t due = queued();
    if (timed()) {
      due = pacer_.allowance(t, queued());
      const bool batch_due = due >= std::min(queued(), batch());
      if (!batch_due && !at_own_slot_ && !(waiting_ && due >= batch() / 2)) due = 0;
    }
    while (due > 0 && live() && write_query_.due()) {
      const ssize_t n = retry_eintr([&] { return host_write(tx_.data() + tx_begin_, due); });
      if (trace::enabled && (n >= 0 || !would_block(errno))) {
        trace::write_record(trace::Event::line_write, fd(), n >= 0 ? n : -errno);
      }
      if (n > 0) {
        host_took(t, static_cast<size_t>(n));
        due -= static_cast<size_t>(n);
        write_query_.ask_soon();
      } else if (n < 0 && !would_block(errno)) {
        go_away();
      } else {
        host_refused(t);  // and the host is not asked again at once
        break;
      }
    }
    if (stalled_ && live() && t >= pacer_.next_slot(t, std::min(queued(), batch()))) {
      // A wire that nobody reads: the bytes whose time has come are gone.
      const size_t lost = pacer_.allowance(t, queued());
      tx_begin_ += lost;
      pacer_.sent(t, lost);
    }
    // The first byte's own slot was this look: from here the line's batches decide.
    at_own_slot_ = false;
    if (queued() > 0 && timed()) schedule(next_event());
  }
  if (queued() == 0) tx_begin_ = tx_end_ = 0;
}

int64_t FdLine::next_event() {
  // News taken just before the wait ends it at once, as a readable descriptor would have.
  if (fresh_) return 0;
  return std::min(gathering_.next_look(), transmit_event());
}

int64_t FdLine::transmit_event() {
  if (!live() || queued() == 0 || closing_) return kNever;
  // Held output waits for the host (add_poll asks for room) or for the end of the hold.
  if (held_since_ >= 0 && !stalled_) return held_since_ + kHoldLimitMicros;
  if (!timed()) return kNever;
  // One that waits gets what it queued at the batch's time; a program still sending adds to the
  // batch for kBusyBatchNanos more at most, so that one busy for long still sends.
  const int64_t t = now();
  if (at_own_slot_) return t;
  return waiting_ ? pacer_.next_slot(t, std::min(queued(), batch()))
                  : pacer_.next_slot(t, batch()) + std::min(lead(), kBusyBatchNanos) / 1000;
}

size_t FdLine::batch() const {
  // Half the buffer at most (lead()), so that a program waiting for room finds the line never
  // empty.
  return pacer_.batch_limit();
}

ssize_t FdLine::host_pending() const {
  int count = 0;
  if (::ioctl(fd(), FIONREAD, &count) != 0) return -1;
  return count;
}

bool FdLine::look_at_burst(int64_t t) {
  const ssize_t pending = host_pending();
  if (pending == 0) host_empty_at_ = t;
  const ReceiveGathering::Verdict verdict = gathering_.look(t, pending, program_deadline());
  if (verdict == ReceiveGathering::Verdict::wait) return false;
  if (pending != 0) read_host();
  // A line gone meanwhile has no burst; the bytes it brought are the program's all the same.
  if (verdict == ReceiveGathering::Verdict::read_end || !live()) gathering_.end();
  return !receive_empty();
}

void FdLine::act(int64_t t) {
  // A look that came while the program ran: the next wait looks anew (add_poll).
  gathering_.look_passed(t);
  fresh_ = false;
  quiet_wait_ = false;
  if (queued() > 0) {
    write_query_.ask_soon();
    pump();
  }
  waiting_ = false;
}

bool FdLine::act_in_wait(int64_t t) {
  const bool news = fresh_;
  const int before = transmit_state();
  // A look that finds the burst still coming sleeps on; one that reads its bytes ends the wait.
  const bool delivered = gathering() && gathering_.next_look() <= t && look_at_burst(t);
  act(t);
  // A line that is still due at once has made no progress: the program is to look.
  if (news || delivered || transmit_state() != before || next_event() <= t) return true;
  quiet_wait_ = true;
  return false;
}

int FdLine::transmit_state() const {
  if (!live()) return 0;
  if (!output_watched()) return 1;
  const bool no_room = queued() == kTransmitBuffer || refusing_room();
  // A hold is the driver's business too: a key then ends it (end_hold).
  return 1 | (no_room ? 0 : 2) | (queued() == 0 ? 4 : 0) | (held() ? 8 : 0);
}

bool FdLine::output_empty() { return queued() == 0; }

void FdLine::purge_output() {
  reset_output_state();
  if (live()) host_flush_output();
}

void FdLine::start_losing(int64_t t) {
  stalled_ = true;
  pacer_.resume(t);
  schedule(next_event());
}

void FdLine::end_hold() {
  if (held_since_ < 0 || stalled_) return;
  // Gone as on a wire: what the host already took is still its own. The next byte that the host
  // refuses starts a hold of its own, so that a key the program reads and drops costs what was
  // queued, never the rest of the pause.
  tx_begin_ = tx_end_ = 0;
  tx_full_ = false;
  held_since_ = -1;
}

void FdLine::add_poll(std::vector<pollfd>& fds) {
  waiting_ = true;
  write_query_.ask_soon();
  const int before = transmit_state();
  pump();
  // What the host takes here may be the room, or the empty buffer, that the program is about to
  // wait for: news that must end the wait, as nothing is left for POLLOUT to report.
  if (transmit_state() != before) fresh_ = true;
  if (!live()) return;
  // While received bytes wait in the buffer, a readable descriptor is no reason to wake: the
  // next read happens only once they are taken. What the host already holds is taken now, so a
  // program that reads nothing meanwhile (a pause, a wait on the clock) does not wake at once
  // for bytes it is not asking for.
  bool quiet = quiet_wait_;
  if (gathering()) {
    // A burst under way: its bytes gather in the host until a look reads them.
    if (gathering_.look_due(now()) && look_at_burst(now())) fresh_ = true;
    quiet = quiet || gathering();
  }
  if (receive_empty() && !quiet && !gathering()) {
    read_query_.ask_soon();
    if (available() > 0) fresh_ = true;
    quiet = receive_empty() && live();  // the read would have blocked
  }
  // A gone descriptor would be ready for ever and turn the idle wait into a busy loop. A read
  // that would block has just told that it is not gone; bytes read may have an end behind them.
  if (!quiet) {
    hangup_query_.ask_soon();
    if (hung_up()) return;
  }
  if (!live()) return;
  // Whatever ends the wait is to be seen at once after it.
  read_query_.ask_soon();
  write_query_.ask_soon();
  hangup_query_.ask_soon();
  before_wait();
  short events = hangup_events();
  if (receive_empty() &&
      (!gathering() || gathering_.state() == ReceiveGathering::State::look_due)) {
    events |= POLLIN;
  }
  // Bytes that wait for their time are the line's next event; only held ones wait for room.
  if (queued() > 0 && held_since_ >= 0) events |= POLLOUT;
  fds.push_back(pollfd{fd(), events, 0});
}

}  // namespace platform

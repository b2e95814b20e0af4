#include "tools/cable/wire.h"

#include <poll.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <deque>
#include <optional>
#include <vector>

#include "platform/lines/fd_line.h"
#include "platform/lines/line_pacer.h"

namespace cable {

int64_t now_us() {
  return std::chrono::duration_cast<std::chrono::microseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

namespace {

using platform::LineFaults;
using platform::LinePacer;
using platform::retry_eintr;

constexpr int64_t kNever = INT64_MAX;
constexpr size_t kBlock = size_t{16} * 1024;  // one read or write at most
// Bytes taken from a sender and not yet on the wire. A paced line takes only a few, so that what
// a program has not yet sent stays in its pty, where it can still flush it.
constexpr size_t kWaitingUnpaced = 512;
constexpr size_t kWaitingPaced = 64;
// Bytes on the wire at most, beyond what the delay holds at the line's rate. An unthrottled wire
// without a delay holds no more than a UART's driver would: the buffers of its two ends already
// hold most of what a streaming sender may have out and still be led back by a numbered reply.
constexpr size_t kWireSlack = 4096;
constexpr size_t kWireSlackUnthrottled = 512;
// A held frame-start candidate whose two following bytes do not come goes out unchanged; the
// candidate for the frame start to spoil waits longer, as a busy sender may pause between them.
constexpr int64_t kHoldLimitUs = 20000;
constexpr int64_t kStruckHoldLimitUs = 1000000;
// How often a direction without a rate of its own looks at the speed its sender set.
constexpr int64_t kSpeedCheckUs = 20000;
// A carrier that follows the other end's program falls once its own program has read what came
// before (looked at every kFollowLookUs; kFollowUntoldUs after the last byte went to it where
// the end cannot tell), or kFollowLimitUs after that program went, whichever is first.
constexpr int64_t kFollowLookUs = 2000;
constexpr int64_t kFollowUntoldUs = 250000;
constexpr int64_t kFollowLimitUs = 2000000;
// A wake-up that brought fewer bytes than this gives the next a moment to gather more: a program
// writing a byte at a time would otherwise wake the cable for every byte. Only a line with a
// rate pauses so, as the pause is hidden in its character times; on an unthrottled line it
// would be added to every reply's way there and back.
constexpr size_t kTrickle = 256;
constexpr long kSettleNs = 100000;

// The exact faults are for end a to end b only; noise spoils both ways.
platform::FaultSettings without_exact_faults(platform::FaultSettings f) {
  f.corrupt_frame = 0;
  f.drop_from = -1;
  f.drop_count = 0;
  return f;
}

}  // namespace

// Bytes from one end to the other: the sending UART, then the wire.
class Direction {
 public:
  Direction(End& from, End& to, const Options& o, unsigned index)
      : from_(from),
        to_(to),
        faults_(index == 0 ? o.faults : without_exact_faults(o.faults), index),
        fixed_rate_(o.bps),
        delay_us_(o.delay_us) {
    if (fixed_rate_) pacer_.set_rate(*fixed_rate_);
  }

  const DirectionCounts& counts() const { return counts_; }
  const LineFaults& faults() const { return faults_; }
  int64_t hold_limit() const {
    return faults_.holding_struck_frame() ? kStruckHoldLimitUs : kHoldLimitUs;
  }
  bool paced() const { return pacer_.paced(); }
  // A paced line takes more only once half of what it took has gone: taking a few bytes after
  // every slot would wake the cable for every character.
  bool wants_input() const {
    const size_t low_water = pacer_.paced() ? waiting_limit() / 2 : waiting_limit();
    return waiting_.size() < low_water && wire_room() > 0;
  }

  // Reads what the sending end has; returns how many bytes came.
  size_t take(int64_t now) {
    if (!wants_input() || !from_.open()) return 0;
    uint8_t buffer[kBlock];
    const size_t want = std::min(sizeof buffer, waiting_limit() - waiting_.size());
    const ssize_t n = retry_eintr([&] { return ::read(from_.fd(), buffer, want); });
    if (n == 0 || (n < 0 && errno != EAGAIN)) {
      from_.lost();
      return 0;
    }
    if (n < 0) return 0;
    const size_t before = waiting_.size();
    // An idle UART starts its next byte now: a silence saves up no burst.
    if (before == 0 && !faults_.holding()) pacer_.resume(now);
    faults_.feed(buffer, static_cast<size_t>(n), waiting_);
    if (!faults_.holding()) {
      held_since_ = -1;
    } else if (held_since_ < 0) {
      held_since_ = now;
    }
    if (!to_.open() || to_.closing()) forget_waiting(before);
    return static_cast<size_t>(n);
  }

  // Puts on the wire what the pacer lets go now.
  void transmit(int64_t now) {
    if (faults_.holding() && now - held_since_ >= hold_limit()) {
      faults_.release(waiting_);
      held_since_ = -1;
    }
    if (waiting_.empty()) return;
    if (!fixed_rate_ && now >= next_speed_check_) {
      pacer_.set_rate(from_.speed());
      next_speed_check_ = now + kSpeedCheckUs;
    }
    // A fast line hands on its bytes in batches of half a millisecond, not one a wake-up.
    const size_t wanted = std::min(waiting_.size(), wire_room());
    if (now < pacer_.next_slot(now, wanted)) return;
    const size_t n = pacer_.allowance(now, wanted);
    if (n == 0) return;
    pacer_.sent(now, n);
    wire_.push_back(
        {std::vector<uint8_t>(waiting_.begin(), waiting_.begin() + n), now + delay_us_});
    on_wire_ += n;
    waiting_.erase(waiting_.begin(), waiting_.begin() + static_cast<std::ptrdiff_t>(n));
    if (counts_.first_us < 0) counts_.first_us = now;
    counts_.end_us = now + static_cast<int64_t>(n) * pacer_.character_nanos() / 1000;
    counts_.last_rate = pacer_.rate();
  }

  // Writes to the receiving end what has arrived by now.
  void deliver(int64_t now) {
    if (!to_.open() || to_.closing()) {
      forget_all();
      return;
    }
    while (!wire_.empty() && wire_.front().due <= now) {
      Chunk& c = wire_.front();
      const ssize_t n = retry_eintr(
          [&] { return ::write(to_.fd(), c.bytes.data() + c.head, c.bytes.size() - c.head); });
      if (n < 0) {
        if (errno != EAGAIN) to_.lost();
        return;
      }
      c.head += static_cast<size_t>(n);
      if (n > 0) last_delivered_ = now;
      on_wire_ -= static_cast<size_t>(n);
      counts_.carried += static_cast<uint64_t>(n);
      if (c.head < c.bytes.size()) return;
      wire_.pop_front();
    }
  }

  // Nothing is waiting or on the wire.
  bool empty() const { return waiting_.empty() && wire_.empty(); }
  // When a byte was last written to the receiving end (-1: never).
  int64_t last_delivered() const { return last_delivered_; }

  // Whether bytes have arrived that the receiving end has not taken yet.
  bool stuck(int64_t now) const { return !wire_.empty() && wire_.front().due <= now; }

  // When this direction has something to do next, without an event from an end.
  int64_t next_event(int64_t now) const {
    int64_t next = kNever;
    if (!wire_.empty() && wire_.front().due > now) next = wire_.front().due;
    if (!waiting_.empty() && wire_room() > 0) {
      next = std::min(next, pacer_.next_slot(now, std::min(waiting_.size(), wire_room())));
    }
    if (faults_.holding()) next = std::min(next, held_since_ + hold_limit());
    if (!fixed_rate_ && !waiting_.empty()) next = std::min(next, next_speed_check_);
    return next;
  }

  // Nobody listens at the receiving end: what is on its way is lost.
  void forget_all() {
    forget_waiting(0);
    for (const Chunk& c : wire_) counts_.unheard += c.bytes.size() - c.head;
    wire_.clear();
    on_wire_ = 0;
  }

 private:
  struct Chunk {
    std::vector<uint8_t> bytes;
    int64_t due;
    size_t head = 0;
  };

  size_t waiting_limit() const { return pacer_.paced() ? kWaitingPaced : kWaitingUnpaced; }
  size_t wire_room() const {
    const auto in_flight =
        static_cast<size_t>(static_cast<double>(delay_us_) * pacer_.rate() / 10e6);
    const size_t slack = pacer_.paced() || delay_us_ > 0 ? kWireSlack : kWireSlackUnthrottled;
    const size_t limit = slack + in_flight;
    return on_wire_ < limit ? limit - on_wire_ : 0;
  }
  void forget_waiting(size_t from) {
    counts_.unheard += waiting_.size() - from;
    waiting_.resize(from);
  }

  End& from_;
  End& to_;
  LinePacer pacer_;
  LineFaults faults_;
  std::optional<long> fixed_rate_;
  int64_t delay_us_;
  int64_t next_speed_check_ = 0;
  int64_t held_since_ = -1;
  std::vector<uint8_t> waiting_;
  std::deque<Chunk> wire_;
  size_t on_wire_ = 0;
  int64_t last_delivered_ = -1;
  DirectionCounts counts_;
};

Cable::Cable(End& a, End& b, const Options& o)
    : ends_{&a, &b},
      options_(o),
      directions_{std::make_unique<Direction>(a, b, o, 0),
                  std::make_unique<Direction>(b, a, o, 1)} {}

Cable::~Cable() = default;

bool Cable::step(const sigset_t& wait_mask) {
  std::vector<pollfd> fds;
  const int64_t wake = poll_set(fds);
  int64_t now = now_us();
  timespec ts{};
  if (wake != kNever) {
    const int64_t left = std::max<int64_t>(0, wake - now);
    ts = {static_cast<time_t>(left / 1'000'000), static_cast<long>(left % 1'000'000) * 1000};
  }
  const int ready = ::ppoll(fds.data(), fds.size(), wake != kNever ? &ts : nullptr, &wait_mask);
  if (ready < 0 && errno != EINTR) return false;
  if (ready > 0 && moved_ < kTrickle && (directions_[0]->paced() || directions_[1]->paced())) {
    const timespec pause{0, kSettleNs};
    ::nanosleep(&pause, nullptr);
  }
  serve(ready > 0 ? fds : std::vector<pollfd>{});
  return true;
}

bool Cable::done() const {
  return used_[0] && used_[1] && !ends_[0]->open() && !ends_[1]->open();
}

const DirectionCounts& Cable::counts(int i) const {
  return directions_[static_cast<size_t>(i)]->counts();
}

const platform::FaultCounts& Cable::fault_counts(int i) const {
  return directions_[static_cast<size_t>(i)]->faults().counts();
}

// What to wait for; returns when to wake at the latest.
int64_t Cable::poll_set(std::vector<pollfd>& fds) {
  const int64_t now = now_us();
  int64_t wake = kNever;
  for (const auto& d : directions_) wake = std::min(wake, d->next_event(now));
  for (size_t i = 0; i < 2; ++i) {
    End& end = *ends_[i];
    end.watch_idle(fds, wake);
    wake = std::min(wake, carrier_drop_due(i));
    if (going_since_[i] >= 0) wake = std::min(wake, now + kFollowLookUs);
    if (!end.open()) continue;
    Direction& out = *directions_[i];
    Direction& in = *directions_[1 - i];
    short events = 0;
    if (out.wants_input()) events |= POLLIN;
    if (in.stuck(now) && !end.closing()) events |= POLLOUT;
    // A hung-up end shows its hang-up at once: it is watched only while its rest can be taken.
    if (end.closing() && (events & POLLIN) == 0) {
      wake = std::min(wake, now + 1000);
      continue;
    }
    fds.push_back({end.fd(), events, 0});
  }
  return wake;
}

void Cable::serve(const std::vector<pollfd>& ready) {
  const int64_t now = now_us();
  moved_ = 0;
  for (size_t i = 0; i < 2; ++i) {
    End& end = *ends_[i];
    // Read only what the wait found: a read that finds nothing costs as much as one that does.
    bool readable = end.open() && end.closing();
    for (const pollfd& p : ready) {
      if (!end.open() || p.fd != end.fd()) continue;
      if ((p.revents & (POLLHUP | POLLERR)) != 0) end.saw_hangup();
      readable = readable || (p.revents & (POLLIN | POLLHUP | POLLERR)) != 0;
    }
    if (readable) moved_ += directions_[i]->take(now);
  }
  for (const auto& d : directions_) {
    d->transmit(now);
    d->deliver(now);
  }
  for (size_t i = 0; i < 2; ++i) ends_[i]->look(now, ready);
  follow_ends(now);
}

// Carrier rules, once the ends have been looked at.
void Cable::follow_ends(int64_t now) {
  for (size_t i = 0; i < 2; ++i) {
    End& end = *ends_[i];
    const bool open = end.open();
    if (open != was_open_[i]) {
      if (open) {
        used_[i] = true;
        opened_at_[i] = now;
      }
      was_open_[i] = open;
      if (options_.follow_carrier) {
        if (open) {
          going_since_[1 - i] = -1;
          ends_[1 - i]->other_end(true);
        } else if (going_since_[1 - i] < 0) {
          going_since_[1 - i] = now;
        }
      }
    }
    if (open && carrier_drop_due(i) <= now) {
      carrier_dropped_[i] = true;
      end.drop_carrier(options_.carrier_drop[i].by_bytes ? "bytes carried" : "time is up");
      was_open_[i] = false;
      directions_[1 - i]->forget_all();
      if (options_.follow_carrier) ends_[1 - i]->other_end(false);
    }
  }
  for (size_t i = 0; i < 2; ++i) follow_going(i, now);
}

void Cable::follow_going(size_t i, int64_t now) {
  if (going_since_[i] < 0) return;
  // Into end i goes direction 1 - i: its bytes still waiting or on the wire, then what end i's
  // program has not read yet. A program that reads nothing more loses its carrier all the same.
  const Direction& in = *directions_[1 - i];
  const std::optional<bool> taken = in.empty() ? ends_[i]->input_taken() : false;
  const bool delivered =
      taken.value_or(in.last_delivered() < 0 || now - in.last_delivered() >= kFollowUntoldUs);
  if (!delivered && now - going_since_[i] < kFollowLimitUs) return;
  going_since_[i] = -1;
  ends_[i]->other_end(false);
}

// When end i's carrier is to be dropped: now once it is due, kNever when it is not to be.
int64_t Cable::carrier_drop_due(size_t i) const {
  const CarrierDrop& drop = options_.carrier_drop[i];
  if (!drop.set || carrier_dropped_[i] || !was_open_[i]) return kNever;
  if (!drop.by_bytes) return opened_at_[i] + drop.after_us;
  const uint64_t carried = directions_[0]->counts().carried + directions_[1]->counts().carried;
  return carried >= drop.after_bytes ? 0 : kNever;
}

}  // namespace cable

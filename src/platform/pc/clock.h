// The machine's clock: one monotonic time base in microseconds, fine enough for a serial line (a
// character takes 260 us at 38400 bps), and the time of day that DOS keeps, in hundredths of a
// second, derived from it.
//
// Normal runs read the host's clocks and idle in ppoll(). Their time of day moves on in the ticks
// of a PC's timer, 18.2 a second, so a program that waits for a deadline is woken only when the
// clock it watches can have changed, and a program that does not watch it not at all. Tests use a
// virtual clock that stands still until the machine idles, and then jumps straight to the time the
// machine waits for (its next event, or the next hundredth at the latest), so that a minute-long
// timeout or a whole transfer at 38400 bps runs in milliseconds of real time and every run is
// repeatable.
#pragma once

#include <poll.h>

#include <cstdint>
#include <ctime>
#include <vector>

namespace platform {

struct TimeOfDay {
  int hour = 0;       // 0 to 23
  int minute = 0;     // 0 to 59
  int second = 0;     // 0 to 59
  int hundredth = 0;  // 0 to 99
};

class Clock {
 public:
  static constexpr int64_t kMicrosPerHundredth = 10'000;

  virtual ~Clock() = default;
  // Microseconds since the clock was made; never goes back.
  virtual int64_t micros() = 0;
  virtual TimeOfDay now() = 0;
  // Idles until the clock reads `until` at the latest (Device::kNever: no limit), or until one of
  // the descriptors is ready.
  virtual void wait_until(int64_t until, std::vector<pollfd>& fds) = 0;
  // The latest time an idle wait that begins at `now` may last to, so that whatever the program
  // watches on the clock is seen when it changes. Reading the time of day counts as watching it
  // until the next call.
  virtual int64_t idle_limit(int64_t now) = 0;
  // The program has compared the time of day it read last with `deadline` (hundredths since
  // midnight), or made that deadline from it: until the program reads the clock again, nothing
  // that read tells it changes before the time of day reaches the deadline. A read that no
  // deadline follows keeps the idle wait to the next change of the time of day.
  virtual void note_deadline(int32_t /*deadline*/) {}
  // Forgets the deadlines noted since the last idle wait: the next one keeps to the next change.
  virtual void forget_deadlines() {}

  // The machine time at which a deadline the program watches passes first: the earliest noted
  // since the machine's last idle wait began, or else the earliest the program had noted when it
  // began (what it still waits for as it wakes); kNoDeadline when it noted none. A line may hold
  // the program's input back only until then (line_time.h). The earlier of two deadlines is the
  // one that matters; one that has passed already says that the program is to see everything now.
  int64_t program_deadline() const { return noted_at_ < waited_at_ ? noted_at_ : waited_at_; }
  // The machine begins an idle wait: what was noted becomes the wait's, and noting starts afresh.
  void begin_wait() {
    waited_at_ = noted_at_;
    noted_at_ = kNoDeadline;
  }
  static constexpr int64_t kNoDeadline = INT64_MAX;

 protected:
  // A deadline the program noted is reached at machine time `at`.
  void noted_at(int64_t at) {
    if (at < noted_at_) noted_at_ = at;
  }

  // Set by now(), cleared by idle_limit().
  bool watched_ = false;

 private:
  int64_t noted_at_ = kNoDeadline;
  int64_t waited_at_ = kNoDeadline;
};

// The host's monotonic clock and its local time of day.
class WallClock : public Clock {
 public:
  // A PC's timer ticks 1193182 / 65536 times a second; DOS's time of day moves on at each tick.
  static constexpr int64_t kTickMicros = 54'925;

  WallClock();
  int64_t micros() override;
  TimeOfDay now() override;
  void wait_until(int64_t until, std::vector<pollfd>& fds) override;
  // While the time of day is watched: the tick at which the earliest deadline noted since the
  // last idle wait is reached, when every read since then was followed by one, else the next
  // tick; no limit otherwise.
  int64_t idle_limit(int64_t now) override;
  void note_deadline(int32_t deadline) override;
  void forget_deadlines() override { noted_tick_ = -1; }
  // The longest an idle wait trusts a noted deadline: the host's time of day may be set or jump
  // (daylight saving time) while the program waits, and the program then looks again.
  static constexpr int64_t kLongestNotedWait = 5'000'000;

 private:
  int64_t start_ = 0;  // host monotonic microseconds at construction
  // The broken-down local time of the second last read, so that the time of day costs one clock
  // read and no time-zone arithmetic while the second stays the same.
  time_t cached_second_ = -1;
  TimeOfDay cached_{};
  // The last read: the host time of its tick and the time of day it gave, in hundredths.
  int64_t read_tick_ = 0;
  int32_t read_hundredths_ = 0;
  // A read that no deadline has followed yet, and whether one went by without any.
  bool read_unexplained_ = false;
  bool any_unexplained_ = false;
  // The host time of the tick at which the earliest noted deadline is reached; -1: none.
  int64_t noted_tick_ = -1;
  // Host real time less machine time, as last measured: turns a noted tick into machine time.
  int64_t real_offset_ = 0;
};

// A clock that stands still until advanced. It starts at 12:00:00.00 unless set.
class VirtualClock : public Clock {
 public:
  static constexpr int64_t kDay = 8'640'000;  // hundredths

  int64_t micros() override { return micros_; }
  TimeOfDay now() override;
  // Nothing waits: time jumps to `until`.
  void wait_until(int64_t until, std::vector<pollfd>&) override;
  // Always the next hundredth, so that a test's peer gets its turn at every hundredth.
  int64_t idle_limit(int64_t now) override;
  // The deadline is reached when the time of day first shows it (program_deadline).
  void note_deadline(int32_t deadline) override;

  // Sets the time of day; the count of elapsed time is kept.
  void set(TimeOfDay t);
  void advance(int64_t hundredths) { advance_micros(hundredths * kMicrosPerHundredth); }
  void advance_micros(int64_t us);
  // Whole hundredths advanced since the clock was made.
  int64_t elapsed() const { return micros_ / kMicrosPerHundredth; }

 private:
  int64_t micros_ = 0;
  // The time of day, in hundredths, at the moment elapsed() was 0.
  int64_t day_offset_ = 12 * 360'000;
};

}  // namespace platform

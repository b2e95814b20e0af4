// The host's clock as the program sees it: a time of day that moves on in the ticks of a PC's
// timer, and an idle wait that is limited to the next tick only while the program watches it.
#include "platform/pc/clock.h"

#include <gtest/gtest.h>

#include <chrono>
#include <vector>

#include "platform/pc/device.h"

namespace {

using platform::Device;
using platform::TimeOfDay;
using platform::WallClock;

int64_t hundredths(const TimeOfDay& t) {
  return ((t.hour * 60LL + t.minute) * 60 + t.second) * 100 + t.hundredth;
}

// The time of day changes at ticks 54.9 ms apart: five or six hundredths at a time, never one.
TEST(WallClock, TimeOfDayMovesOnInTicks) {
  WallClock clock;
  std::vector<int64_t> seen = {hundredths(clock.now())};
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(400);
  while (std::chrono::steady_clock::now() < until) {
    const int64_t t = hundredths(clock.now());
    if (t != seen.back()) seen.push_back(t);
  }
  ASSERT_GE(seen.size(), 2u) << "the clock did not move in 400 ms";
  for (size_t i = 1; i < seen.size(); ++i) {
    const int64_t step = (seen[i] - seen[i - 1] + 8'640'000) % 8'640'000;
    // A step of a tick is 5 or 6 hundredths; a test descheduled for a while sees several.
    EXPECT_GE(step, 5) << "from " << seen[i - 1] << " to " << seen[i];
  }
}

// Unwatched, an idle wait needs no limit; once the program has read the time of day, the wait
// ends at the next tick at the latest, and reading again is needed to keep that.
TEST(WallClock, IdleIsLimitedOnlyWhileTheClockIsWatched) {
  WallClock clock;
  const int64_t now = clock.micros();
  EXPECT_EQ(clock.idle_limit(now), Device::kNever);
  clock.now();
  const int64_t limit = clock.idle_limit(now);
  EXPECT_GT(limit, now);
  EXPECT_LE(limit, now + WallClock::kTickMicros + 1000);
  EXPECT_EQ(clock.idle_limit(now), Device::kNever);
}

}  // namespace

// A read that a deadline follows lets the wait sleep until the tick that reaches the earliest
// deadline noted, at most kLongestNotedWait; any read with no deadline after it, one before the
// latest or the latest itself, brings back the next tick.
TEST(WallClock, IdleSleepsToTheEarliestNotedDeadline) {
  constexpr int32_t kDay = 8'640'000;
  const auto in_an_hour = [](const TimeOfDay& t) {
    return static_cast<int32_t>((hundredths(t) + 360'000) % kDay);
  };
  WallClock clock;
  int64_t now = clock.micros();
  clock.note_deadline(in_an_hour(clock.now()));
  EXPECT_EQ(clock.idle_limit(now), now + WallClock::kLongestNotedWait) << "an hour, capped";

  // Two deadlines in one look round: the one that has passed (the program's own rule: more than
  // half a day ahead) is the earlier.
  now = clock.micros();
  const TimeOfDay t = clock.now();
  clock.note_deadline(in_an_hour(t));
  clock.note_deadline(static_cast<int32_t>((hundredths(t) + kDay - 100) % kDay));
  EXPECT_EQ(clock.idle_limit(now), now) << "a deadline a second ago";

  const auto without_deadline = [&](bool read_first, bool read_last) {
    now = clock.micros();
    if (read_first) clock.now();
    clock.note_deadline(in_an_hour(clock.now()));
    if (read_last) clock.now();
    const int64_t limit = clock.idle_limit(now);
    EXPECT_GT(limit, now);
    EXPECT_LE(limit, now + WallClock::kTickMicros + 1000);
  };
  without_deadline(true, false);
  without_deadline(false, true);
  EXPECT_EQ(clock.idle_limit(now), Device::kNever);
}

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

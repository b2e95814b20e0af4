// The time base on the virtual clock, around midnight above all.
#include "serial/timer.h"

#include <gtest/gtest.h>

#include "support/virtual_pc.h"

namespace {

using platform::TimeOfDay;

// Sets a virtual clock to chosen times of day and checks the timer's reading, deadlines, expiry
// test and wait against it. Readings and deadlines count hundredths of a second since midnight,
// while the durations passed in are tenths.
class Timer : public testing::Test {
 protected:
  void at(int h, int m, int s, int hundredth) { pc.clock().set(TimeOfDay{h, m, s, hundredth}); }
  testing_pc::VirtualPc pc;
};

TEST_F(Timer, Now) {
  struct Case {
    TimeOfDay time;
    // Hundredths since midnight: 12:34:56.78 is 45,296 seconds and 78 hundredths, so 4,529,678.
    int32_t now;
  };
  const Case cases[] = {
      {{12, 34, 56, 78}, 4'529'678},
      {{23, 59, 59, 99}, 8'639'999},
      {{0, 0, 0, 0}, 0},
      {{0, 0, 1, 5}, 105},
  };
  for (const Case& c : cases) {
    at(c.time.hour, c.time.minute, c.time.second, c.time.hundredth);
    EXPECT_EQ(brivo::timer_now(), c.now) << c.now;
  }
}

TEST_F(Timer, DeadlineWrapsAtMidnight) {
  at(23, 59, 59, 80);
  // 8,639,980 + 70 is 8,640,050, which less a day of 8,640,000 leaves 50.
  EXPECT_EQ(brivo::timer_deadline(7), 50);
  EXPECT_EQ(brivo::timer_deadline(0), 8'639'980);
  // The sum lands exactly on 8,640,000, which must come out as 0, since no reading reaches it.
  EXPECT_EQ(brivo::timer_deadline(2), 0);
  at(12, 0, 0, 0);
  EXPECT_EQ(brivo::timer_deadline(300), 4'323'000);
  // 3276 tenths make 32,760 hundredths, the last whole step that fits a signed 16-bit number.
  EXPECT_EQ(brivo::timer_deadline(3276), 4'352'760);
}

TEST_F(Timer, Expired) {
  struct Case {
    int32_t deadline;
    TimeOfDay now;
    // 1 once the deadline is reached or passed, which includes equality.
    int expired;
  };
  const Case cases[] = {
      // A deadline past midnight, tested before it: d = 50 - 8,639,990 folds to 60.
      {50, {23, 59, 59, 90}, 0},
      {50, {0, 0, 0, 49}, 0},
      {50, {0, 0, 0, 50}, 1},
      {50, {0, 0, 0, 51}, 1},
      // Reached exactly, one hundredth short, long passed.
      {4'320'000, {12, 0, 0, 0}, 1},
      {4'320'001, {12, 0, 0, 0}, 0},
      {100, {12, 0, 0, 0}, 1},
      // Set just before midnight and first tested just after it: passed, not a day away.
      {8'639'990, {0, 0, 0, 5}, 1},
      {8'639'990, {23, 59, 59, 89}, 0},
  };
  for (const Case& c : cases) {
    at(c.now.hour, c.now.minute, c.now.second, c.now.hundredth);
    EXPECT_EQ(brivo::timer_expired(c.deadline), c.expired)
        << c.deadline << " at " << brivo::timer_now();
  }
}

TEST_F(Timer, WaitLastsItsDurationAcrossMidnight) {
  struct Case {
    TimeOfDay start;
    int16_t t;
  };
  const Case cases[] = {
      {{12, 0, 0, 0}, 0},    {{12, 0, 0, 0}, 3},    {{23, 59, 59, 90}, 3},
      {{23, 59, 59, 99}, 1}, {{23, 59, 58, 0}, 50},
  };
  for (const Case& c : cases) {
    at(c.start.hour, c.start.minute, c.start.second, c.start.hundredth);
    // Read after the clock is set, so only the wait itself is measured; elapsed time runs on
    // through midnight.
    const int64_t before = pc.clock().elapsed();
    brivo::timer_wait(c.t);
    EXPECT_EQ(pc.clock().elapsed() - before, c.t * 10) << c.t;
  }
}

}  // namespace

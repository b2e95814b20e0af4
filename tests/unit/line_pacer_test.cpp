#include "platform/lines/line_pacer.h"

#include <gtest/gtest.h>

namespace {

using platform::LinePacer;

// Sends as fast as the pacer allows, looking every `step` microseconds, and returns when the
// last of `total` bytes left.
int64_t send_all(LinePacer& p, size_t total, int64_t step) {
  int64_t now = 0;
  for (size_t left = total; left > 0; now += step) {
    const size_t n = p.allowance(now, left);
    p.sent(now, n);
    left -= n;
    if (left == 0) return now;
  }
  return now;
}

TEST(LinePacer, BytesLeaveOneCharacterTimeApart) {
  LinePacer p;
  p.set_rate(9600);
  EXPECT_EQ(p.character_nanos(), 1'041'666);
  EXPECT_EQ(p.allowance(0, 10), 1u);
  p.sent(0, 1);
  EXPECT_EQ(p.allowance(1000, 10), 0u) << "the next slot is 1041 us later";
  EXPECT_EQ(p.next_slot(1000), 1042);
  EXPECT_EQ(p.allowance(1042, 10), 1u);
}

TEST(LinePacer, TenThousandBytesAtTheirRateWhateverThePollingStep) {
  // 10,000 bytes at 9600 bps: the last leaves 9,999 character times after the first, polled
  // often or seldom.
  for (const int64_t step : {1, 100, 700}) {
    LinePacer p;
    p.set_rate(9600);
    const int64_t last = send_all(p, 10'000, step);
    EXPECT_NEAR(static_cast<double>(last), 10'415'618.0, 1100.0) << "step " << step;
  }
}

TEST(LinePacer, LateWakeUpsCatchUpButAnIdleLineSendsNoBurst) {
  LinePacer p;
  p.set_rate(38400);  // 260.4 us a character
  p.sent(0, 1);
  // Woken 700 us late: the slots missed within the last millisecond are still there.
  EXPECT_EQ(p.allowance(960, 100), 3u);
  p.sent(960, 3);
  // Idle for a second: no more than a byte and a millisecond's worth leaves at once.
  EXPECT_EQ(p.allowance(1'000'000, 100), 4u);
  // An owner that knows the line had nothing to send gets no burst at all.
  p.resume(1'000'000);
  EXPECT_EQ(p.allowance(1'000'000, 100), 1u);
  p.sent(1'000'000, 1);
  EXPECT_EQ(p.next_slot(1'000'000), 1'000'261);
  LinePacer slow;
  slow.set_rate(300);  // 33 ms a character: after idling, one byte and then its time
  slow.sent(0, 1);
  EXPECT_EQ(slow.allowance(10'000'000, 100), 1u);
}

// With a lead a byte may leave that long before its slot and no sooner, so a batch of the
// lead's worth goes at its first byte's slot; the line still runs at its rate, less the one lead.
TEST(LinePacer, ALeadLetsABatchGoAtItsFirstSlot) {
  constexpr int64_t kLead = 19 * 1'041'666;  // nineteen characters at 9600 bps
  LinePacer p;
  p.set_rate(9600);
  p.set_lead(kLead);
  EXPECT_EQ(p.batch_limit(), 20u);
  EXPECT_EQ(p.next_slot(0, 20), 0);
  EXPECT_EQ(p.allowance(0, 100), 20u);
  p.sent(0, 20);
  EXPECT_EQ(p.allowance(0, 100), 0u) << "the 21st slot is more than the lead away";
  EXPECT_EQ(p.allowance(20'000, 100), 19u) << "the slots within the lead";
  EXPECT_EQ(p.next_slot(20'000, 20), 20'834) << "a whole batch at its first byte's slot";
  EXPECT_EQ(p.next_slot(20'000, 5), 20'000) << "five are within the lead already";
  for (const int64_t step : {1, 100, 700}) {
    LinePacer q;
    q.set_rate(9600);
    q.set_lead(kLead);
    const int64_t last = send_all(q, 10'000, step);
    EXPECT_NEAR(static_cast<double>(last), 9'980 * 1041.666, 1100.0) << "step " << step;
  }
}

TEST(LinePacer, AnUnpacedLineTakesEverything) {
  LinePacer p;
  EXPECT_FALSE(p.paced());
  EXPECT_EQ(p.allowance(0, 4096), 4096u);
  p.sent(0, 4096);
  EXPECT_EQ(p.next_slot(5), 5);
}

}  // namespace

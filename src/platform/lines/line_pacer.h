// Keeps a serial line's time: a character takes its bit times at the line's rate (line_time.h),
// so bytes leave one character time apart on average.
//
// The pacer keeps the schedule of the bytes that have left: each has its slot, one character time
// after the one before. A byte may leave once its slot has come, or, on a pacer given a lead, up
// to that lead before it: an owner that hands its bytes to another pacer (a pty whose far end is a
// wire that keeps its own time) gives it each batch while the one before is still on its way, so
// the wire never waits for bytes whose time has come. The lead bounds how early a byte may be, so
// the rate stays the line's. Slots missed within the last millisecond may still be used, so that
// a sender the host woke late loses no throughput; older ones are gone, so a line never sends
// more than one byte and a millisecond's worth (and its lead) at once, however long it was idle,
// and an owner that knows its line had nothing to send (resume) sends no burst at all. Times are
// microseconds on whatever clock the owner keeps.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/lines/line_time.h"

namespace platform {

class LinePacer {
 public:
  // 0: the line is not paced and every byte may leave at once. `bits`: the bit times of a
  // character in the line's format.
  void set_rate(long bps, int bits = line_time::kBitsOf8N1);
  // How far back missed slots may still be used (line_time::kPacerCatchUpNanos unless set).
  // Without a lead, a longer catch-up allows longer batches.
  void set_catch_up(int64_t nanos) { catch_up_ns_ = nanos; }
  // How long before its slot a byte may leave (0 unless set), and so how long a batch is.
  void set_lead(int64_t nanos) { lead_ns_ = nanos; }
  long rate() const { return bps_; }
  bool paced() const { return bps_ > 0; }
  // One character time, in nanoseconds (0 when not paced).
  int64_t character_nanos() const { return char_ns_; }

  // How many of `wanted` bytes may leave at `now`.
  size_t allowance(int64_t now, size_t wanted) const;
  // Records that `count` bytes left at `now` (as many as allowance() gave, or fewer).
  void sent(int64_t now, size_t count);
  // The line had nothing to send before `now`: no slot before then may be used.
  void resume(int64_t now);
  // Nothing is on its way at `now`: the last byte's character has ended.
  bool idle(int64_t now) const { return next_ns_ <= now * 1000; }
  // The time at which the next byte may leave: `now` or later. With a count, the time at which
  // that many may leave together, or batch_limit(): a line that waits for a batch wakes once for
  // many bytes rather than once a byte, and no byte leaves before its slot less the lead.
  int64_t next_slot(int64_t now, size_t count = 1) const;
  // The most bytes that may leave together. With a lead, the lead's worth and one: a batch goes
  // at its first byte's slot. Without, half the catch-up's worth, so that a wake-up late by less
  // than the other half loses no slot.
  size_t batch_limit() const;

 private:
  // The first slot that may still be used at `now`, in nanoseconds.
  int64_t first_slot(int64_t now_ns) const;

  long bps_ = 0;
  int64_t char_ns_ = 0;
  int64_t catch_up_ns_ = line_time::kPacerCatchUpNanos;
  int64_t lead_ns_ = 0;
  int64_t next_ns_ = 0;  // the slot of the next byte
};

}  // namespace platform

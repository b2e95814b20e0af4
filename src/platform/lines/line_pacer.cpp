/*
 * Schedules bytes into nanosecond slots from times given in microseconds: allowance() and
 * next_slot() only read the schedule, so sent() must follow each departure, or the same slots
 * would be granted again.
 */
#include "platform/lines/line_pacer.h"

#include <algorithm>
#include <cstdint>

namespace platform {

void LinePacer::set_rate(long bps, int bits) {
  bps_ = bps > 0 ? bps : 0;
  char_ns_ = line_time::character_nanos(bps_, bits);
}

int64_t LinePacer::first_slot(int64_t now_ns) const {
  return std::max(next_ns_, now_ns - catch_up_ns_);
}

void LinePacer::resume(int64_t now) { next_ns_ = std::max(next_ns_, now * 1000); }

size_t LinePacer::allowance(int64_t now, size_t wanted) const {
  if (!paced() || wanted == 0) return wanted;
  const int64_t now_ns = now * 1000;
  const int64_t first = first_slot(now_ns);
  if (first > now_ns + lead_ns_) return 0;
  // The 1 is the slot at `first` itself. At 115200 bps 8N1 (86805 ns a character), no lead and the
  // default catch-up, a long idle line gets 1 + 11 = 12.
  const int64_t slots = 1 + (now_ns + lead_ns_ - first) / char_ns_;
  return static_cast<size_t>(std::min<int64_t>(slots, static_cast<int64_t>(wanted)));
}

void LinePacer::sent(int64_t now, size_t count) {
  if (!paced() || count == 0) return;
  // Counting from first_slot(), not next_ns_, drops expired slots for good.
  next_ns_ = first_slot(now * 1000) + static_cast<int64_t>(count) * char_ns_;
}

size_t LinePacer::batch_limit() const {
  if (!paced()) return SIZE_MAX;
  return static_cast<size_t>(1 + (lead_ns_ > 0 ? lead_ns_ : catch_up_ns_ / 2) / char_ns_);
}

int64_t LinePacer::next_slot(int64_t now, size_t count) const {
  if (!paced()) return now;
  const int64_t batch = static_cast<int64_t>(std::clamp<size_t>(count, 1, batch_limit()));
  // A batch is due when its last byte is, batch - 1 characters after the first.
  const int64_t due = first_slot(now * 1000) + (batch - 1) * char_ns_ - lead_ns_;
  // Rounded up, so that waking at the returned time always finds the slots open.
  return std::max(now, (due + 999) / 1000);
}

}  // namespace platform

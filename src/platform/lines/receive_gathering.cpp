#include "platform/lines/receive_gathering.h"

#include <algorithm>

#include "platform/lines/line_time.h"

namespace platform {

using namespace line_time;

void ReceiveGathering::configure(bool at_rate, int64_t char_ns) {
  char_ns_ = char_ns;
  frame_ = char_ns > 0 ? std::clamp<int64_t>(kLongestGatherMicros * 1000 / char_ns, 1, kFrameBytes)
                       : kFrameBytes;
  const bool worth_it = char_ns > 0 && kFrameBytes * char_ns / 1000 >= kGatherFrameMicros;
  state_ = at_rate && worth_it ? State::quiet : State::off;
}

void ReceiveGathering::took(int64_t now, int64_t count) {
  if (state_ == State::off || count <= 0) return;
  if (state_ == State::quiet) {
    start_ = now;
    bytes_ = 0;
  }
  bytes_ += count;
  // The next boundary: the end of the frame under way, or a part of it at slow rates.
  const int64_t frame_start = bytes_ / kFrameBytes * kFrameBytes;
  boundary_ = frame_start + std::min(kFrameBytes, ((bytes_ - frame_start) / frame_ + 1) * frame_);
  look_chars_ = kFirstLookChars;
  state_ = State::look_due;
}

ReceiveGathering::Verdict ReceiveGathering::look(int64_t now, int64_t pending, int64_t deadline) {
  const int64_t total = bytes_ + std::max<int64_t>(pending, 0);
  // What the line's rate would have brought since the burst began. A peer faster than the rate
  // (a pty with no line behind it, a relay handing over a frame at once) builds no more credit
  // than the first look's characters, so that a silence after it is seen within a few character
  // times however much came at once.
  int64_t owed = (now - start_) * 1000 / char_ns_;
  if (total - owed > kFirstLookChars) {
    owed = total - kFirstLookChars;
    start_ = now - owed * char_ns_ / 1000;
  }
  if (total < owed) {
    state_ = State::quiet;
    return Verdict::read_end;
  }
  // Nothing is held past the deadline the program waits for; once it is near, nothing at all.
  const bool near_deadline = deadline != Device::kNever && now >= deadline - kDeadlineMarginMicros;
  // Looks grow further apart while they find the bytes coming; one that finds the host empty may
  // be at the end of the burst, which the next one, soon, tells.
  if (pending == 0) look_chars_ = kFirstLookChars;
  const int64_t chars = std::clamp<int64_t>(boundary_ - total, 1, look_chars_);
  look_chars_ = std::min(look_chars_ * 2, kFrameBytes);
  next_look_ = now + std::max((chars * char_ns_ + 999) / 1000, kMinLookMicros);
  if (deadline != Device::kNever)
    next_look_ = std::min(next_look_, deadline - kDeadlineMarginMicros);
  state_ = near_deadline ? State::look_due : State::gathering;
  if (total >= boundary_ || pending < 0 || (near_deadline && pending > 0)) return Verdict::read;
  return Verdict::wait;
}

}  // namespace platform

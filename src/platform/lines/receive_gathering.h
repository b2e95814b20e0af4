// Gathered input: on a line whose bytes come at a known rate (a tty device, a pty the stand-in
// keeps time for) the program is woken as a receive FIFO wakes its CPU: the first byte after a
// silence at once, and then, while bytes keep coming at the line's rate, only once a frame's
// worth has come (counted from the start of the burst; at slow rates what comes in
// kLongestGatherMicros), the line has gone quiet, or the deadline the program waits for is near
// (line_time.h). Meanwhile the host is not read and its descriptor
// not polled for input, whoever asks: the line looks at what the host holds after 2 character
// times, then 4, 8, ... up to the next frame's boundary or the deadline, and sleeps on while it
// finds the bytes the rate would have brought; a look that finds the host empty looks again
// after 2 character times. A look that finds fewer has found the end of the burst: what came is
// read at once, and the next burst's first byte wakes the program at once again. A reply (a few
// bytes and a silence) is so seen a few character times after its last byte. A line so fast that a
// frame takes under 2 ms is not gathered: the host's own batches are as large, and looks would cost
// more than they save.
//
// This class decides when the host is to be read; the line (FdLine) does the reading and tells
// it what each read brought.
#pragma once

#include <cstdint>

#include "platform/pc/device.h"

namespace platform {

class ReceiveGathering {
 public:
  enum class State {
    off,        // not gathered: the host is read whenever the program asks
    quiet,      // no burst: the descriptor is polled, and the first bytes are read at once
    gathering,  // a burst under way: its bytes wait in the host until the next look
    look_due,   // a burst under way, looked at as soon as the program asks or the machine waits
  };
  // What a look decides.
  enum class Verdict {
    wait,      // the burst goes on: leave its bytes in the host until next_look()
    read,      // read what the host holds: a frame has come, or the program's deadline is near
    read_end,  // read what the host holds: the line has gone quiet, and the burst is over
  };

  // Whether the line's bytes come at its rate, and the rate's character time in nanoseconds.
  // A burst under way ends.
  void configure(bool at_rate, int64_t char_ns);
  State state() const { return state_; }
  bool in_burst() const { return state_ == State::gathering || state_ == State::look_due; }
  // When the next look is due (kNever unless gathering).
  int64_t next_look() const { return state_ == State::gathering ? next_look_ : Device::kNever; }
  // Whether a request at `now` is to look at the host before anything is read.
  bool look_due(int64_t now) const {
    return state_ == State::look_due || (state_ == State::gathering && now >= next_look_);
  }

  // A read at `now` brought `count` bytes: the first of a burst, or more of the one under way.
  // The program is to take them before the next look.
  void took(int64_t now, int64_t count);
  // A look at `now`, the host holding `pending` bytes (-1: it cannot tell), the program waiting
  // for `deadline` (kNever: none).
  Verdict look(int64_t now, int64_t pending, int64_t deadline);
  // A look whose time came while the program ran is taken at its next request instead.
  void look_passed(int64_t now) {
    if (state_ == State::gathering && next_look_ <= now) state_ = State::look_due;
  }
  // The burst is over (the line read it all, was purged or went away).
  void end() {
    if (state_ != State::off) state_ = State::quiet;
  }

 private:
  State state_ = State::off;
  int64_t char_ns_ = 0;
  // The bytes handed over together at most: a frame, or what comes in kLongestGatherMicros (the
  // frame's boundaries are kept).
  int64_t frame_ = 0;
  // The burst: when it began at the line's rate, the bytes read of it, the next frame boundary
  // in its bytes, the next look and the one after it in character times.
  int64_t start_ = 0;
  int64_t bytes_ = 0;
  int64_t boundary_ = 0;
  int64_t next_look_ = Device::kNever;
  int64_t look_chars_ = 0;
};

}  // namespace platform

// The cable's wire: bytes from one end to the other, each direction a sending UART and a wire.
//
// Bytes taken from the sending end leave one character time apart (ten bit times at the line's
// rate, kept by the program's own line pacer), then take the one-way delay to arrive. Without
// --bps a direction runs at the speed its sending end has set on its pty or device, as two UARTs
// joined by wires would; with it the cable sets its ptys to that rate. Faults are applied as
// bytes are taken, by the program's own fault injection, the same for the same seed. Bytes sent
// towards an end that is not open are lost, as on a cable nobody listens on, so a program never
// reads what was sent before it came.
#pragma once

#include <signal.h>

#include <array>
#include <cstdint>
#include <memory>

#include "platform/lines/line_faults.h"
#include "tools/cable/ends.h"
#include "tools/cable/options.h"

namespace cable {

// Microseconds on the cable's own clock.
int64_t now_us();

struct DirectionCounts {
  uint64_t carried = 0;   // written to the receiving end
  uint64_t unheard = 0;   // lost towards an end nobody was at
  int64_t first_us = -1;  // the first byte's slot on the line
  int64_t end_us = -1;    // the end of the last byte's character
  long last_rate = 0;
};

class Direction;

// Both ends and both directions, and the rules for carrier.
class Cable {
 public:
  Cable(End& a, End& b, const Options& o);
  ~Cable();
  Cable(const Cable&) = delete;
  Cable& operator=(const Cable&) = delete;

  // One wait for something to happen, and what follows from it. False on a failed wait. The
  // signals of `wait_mask` are let in during the wait only.
  bool step(const sigset_t& wait_mask);
  // Both ends have been used and are let go again.
  bool done() const;
  // What direction i (0: a to b, 1: b to a) carried and spoiled.
  const DirectionCounts& counts(int i) const;
  const platform::FaultCounts& fault_counts(int i) const;

 private:
  int64_t poll_set(std::vector<pollfd>& fds);
  void serve(const std::vector<pollfd>& ready);
  void follow_ends(int64_t now);
  // End i's carrier falls, as its peer let go, once what was on its way to it has been taken.
  void follow_going(size_t i, int64_t now);
  int64_t carrier_drop_due(size_t i) const;

  std::array<End*, 2> ends_;
  const Options& options_;
  std::array<std::unique_ptr<Direction>, 2> directions_;
  std::array<bool, 2> was_open_{};
  std::array<bool, 2> used_{};
  std::array<bool, 2> carrier_dropped_{};
  std::array<int64_t, 2> opened_at_{};
  // Since when end i is to lose its carrier because its peer let go (-1: it is not).
  std::array<int64_t, 2> going_since_{-1, -1};
  size_t moved_ = 0;
};

}  // namespace cable

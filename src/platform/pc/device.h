// A device of the stand-in PC: a UART, a line's timer, the keyboard, a test's peer.
//
// The machine gives every device a chance to act on the time that has passed: whenever the
// program enters the machine (a software interrupt, a port access, an interrupt window) at or after
// the earliest time some device asked for, and after every idle wait. A device that has nothing
// timed to do says kNever and waits for its host descriptors instead, which it hands to the idle
// wait; whatever wakes the machine is then seen at once.
#pragma once

#include <poll.h>

#include <cstdint>
#include <limits>
#include <vector>

namespace platform {

class Device {
 public:
  static constexpr int64_t kNever = std::numeric_limits<int64_t>::max();

  virtual ~Device() = default;
  // Acts on the time that has passed; `now` is the machine's clock in microseconds.
  virtual void act(int64_t /*now*/) {}
  // Acts on its own timed event, come due during an idle wait that nothing else has ended. True
  // when the program may see what the device did, which ends the wait; false when the device
  // only kept its own time (a paced line handing the host its next bytes while the program would
  // find its status as before), and the machine sleeps on.
  virtual bool act_in_wait(int64_t now) {
    act(now);
    return true;
  }
  // When the device next has something to do of its own accord, or kNever. A device whose next
  // event moves earlier tells the machine (Machine::schedule).
  virtual int64_t next_event() { return kNever; }
  // Adds the descriptors whose readiness should end the idle wait.
  virtual void add_poll(std::vector<pollfd>& /*fds*/) {}
  // Holds received bytes that nobody has taken yet: a wait may then end in ways no descriptor
  // tells, and an idle wait keeps to the next change of the time of day (Clock::note_deadline).
  virtual bool holds_input() const { return false; }
};

}  // namespace platform

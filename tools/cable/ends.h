// The cable's ends: what a program opens to reach the cable, and how the cable sees it come and go.
//
// An end counts as open while a program is there: a pty's slave held open, a TCP peer connected,
// a device always. A pty has no modem lines: dropping its carrier closes its master, which the
// program sees as a hang-up, and the cable then puts a new pty behind the same link. A TCP end's
// carrier is its connection; a device's is the DTR the cable raises.
#pragma once

#include <poll.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tools/cable/options.h"

namespace cable {

// One end of the cable. While a program is there, fd() is the descriptor its bytes come and go
// by; otherwise it is -1.
class End {
 public:
  virtual ~End() = default;

  // Makes or opens the end. False with a reason.
  virtual bool start(std::string& error) = 0;
  // What a program is to open to reach this end.
  virtual std::string address() const = 0;
  virtual int fd() const = 0;
  bool open() const { return fd() >= 0; }
  // The program has let go, or the end is closing: nothing more may be written to it.
  virtual bool closing() const { return false; }
  // The rate its program has set, in bits per second; 0: none (TCP) or too fast to know.
  virtual long speed() const { return 0; }
  // Sets the rate a program finds on the end (0: the fastest there is).
  virtual void set_speed(long) {}
  // Descriptors to wait on while no program is there, and when to look again at the latest.
  virtual void watch_idle(std::vector<pollfd>&, int64_t&) {}
  // Notices a program that has come, since the last look; `ready` is the result of the wait.
  virtual void look(int64_t now, const std::vector<pollfd>& ready) = 0;
  // The master or socket showed a hang-up: what the program sent before it went is still read.
  virtual void saw_hangup() {}
  // A read or write failed for good: the program has gone.
  virtual void lost() = 0;
  // The cable takes the carrier away; `why` goes into the message.
  virtual void drop_carrier(const char* why) = 0;
  // Whether the program has taken everything written to it (a pty slave's unread input, a
  // socket's unacknowledged output); nothing when the end cannot tell. A carrier that follows
  // the other end falls only then: a pty's hang-up throws away the slave's unread input, where
  // on a wire the last bytes come before the loss of carrier.
  virtual std::optional<bool> input_taken() const { return true; }
  // The other end's program came or went, for a carrier that follows it.
  virtual void other_end(bool there) {
    if (!there && open()) drop_carrier("the other end let go");
  }
};

// The end a command-line word names. Returns nothing, with a reason, for a bad one.
std::unique_ptr<End> make_end(char name, const std::string& word, const Options& o,
                              std::string& error);

}  // namespace cable

// A plain relay between two ptys that paces each byte at a serial line's rate, as a USB adapter
// pair or a terminal server would: no gathering, no batches, one write a byte at its slot.
//
//   build/paced_relay BPS        prints the two pty paths on one line, then relays until killed
//
// Each direction keeps its own slots: a byte leaves ten bit times after the one before, or at
// once after a silence. The relay holds both pty slaves open, so an end that closes and opens
// again loses nothing and never sees a hang-up.
#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <string>
#include <thread>

namespace {

using Clock = std::chrono::steady_clock;

struct Pty {
  int master = -1;
  int slave = -1;
  std::string path;
};

Pty open_pty() {
  Pty p;
  p.master = ::posix_openpt(O_RDWR | O_NOCTTY | O_NONBLOCK);
  if (p.master < 0 || ::grantpt(p.master) != 0 || ::unlockpt(p.master) != 0) std::exit(1);
  p.path = ::ptsname(p.master);  // a static buffer: copied before the next pty
  p.slave = ::open(p.path.c_str(), O_RDWR | O_NOCTTY);
  termios t{};
  ::tcgetattr(p.slave, &t);
  ::cfmakeraw(&t);
  ::tcsetattr(p.slave, TCSANOW, &t);
  return p;
}

// One direction: bytes read from `from`, each written to `to` at its slot.
struct Direction {
  int from;
  int to;
  std::deque<unsigned char> queue;
  Clock::time_point next_slot{};

  void read_in() {
    unsigned char buffer[4096];
    const ssize_t n = ::read(from, buffer, sizeof buffer);
    for (ssize_t i = 0; i < n; ++i) queue.push_back(buffer[i]);
  }
  // Writes every byte whose slot has come; returns when the next one is due.
  Clock::time_point write_due(Clock::duration char_time) {
    const Clock::time_point now = Clock::now();
    if (next_slot < now - char_time) next_slot = now;  // after a silence: at once
    while (!queue.empty() && next_slot <= now) {
      if (::write(to, &queue.front(), 1) != 1) break;  // the pty is full: try at the next turn
      queue.pop_front();
      next_slot += char_time;
    }
    return queue.empty() ? Clock::time_point::max() : next_slot;
  }
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2 || std::atol(argv[1]) <= 0) {
    std::fprintf(stderr, "usage: %s BPS\n", argv[0]);
    return 2;
  }
  const auto char_time = std::chrono::duration_cast<Clock::duration>(
      std::chrono::microseconds(10'000'000) / std::atol(argv[1]));
  Pty a = open_pty();
  Pty b = open_pty();
  std::printf("%s %s\n", a.path.c_str(), b.path.c_str());
  std::fflush(stdout);
  Direction ways[2] = {{a.master, b.master, {}, {}}, {b.master, a.master, {}, {}}};
  for (;;) {
    Clock::time_point due = Clock::time_point::max();
    for (Direction& d : ways) due = std::min(due, d.write_due(char_time));
    pollfd fds[2] = {{a.master, POLLIN, 0}, {b.master, POLLIN, 0}};
    int wait_ms = 10;
    if (due != Clock::time_point::max()) {
      const auto left = std::chrono::duration_cast<std::chrono::microseconds>(due - Clock::now());
      if (left.count() < 1000) {
        // Finer than poll's milliseconds: a short sleep, then the next slot.
        if (::poll(fds, 2, 0) <= 0) std::this_thread::sleep_for(left);
        wait_ms = -2;
      } else {
        wait_ms = static_cast<int>(left.count() / 1000);
      }
    }
    if (wait_ms != -2 && ::poll(fds, 2, wait_ms) <= 0) continue;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].revents & POLLIN) ways[i].read_in();
    }
  }
}

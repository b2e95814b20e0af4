// brivo_cable: a virtual null-modem cable between two programs on one machine.
//
// The cable makes two pty pairs, prints the two slave paths (end a, then end b) and carries bytes
// between the two masters in blocks, a to b and b to a, until it is killed (SIGTERM, SIGINT or
// SIGHUP end it cleanly) or, with --once, until both ends have been opened and closed again.
// Each program opens its slave as it would a serial device. The cable keeps both masters open
// for its whole life, so a program on a slave always sees the other side there (carrier), and it
// makes both slaves raw from the master side before anyone opens them, so nothing is ever echoed
// back into the cable, not even before a program has set its own side up.
//
// An end counts as open while some program holds its slave open; the master shows a hang-up
// otherwise. Bytes sent towards an end that is not open are dropped, as on a cable with nobody
// listening, so that a program opening a slave never reads what was sent before it came. A wire
// holds nothing, so the cable keeps no more than a few kilobytes of its own on the way; the ptys
// at both ends hold some 20 KB each.
//
// For tests the cable can pace each direction to a line rate and spoil the a-to-b direction:
//   --corrupt-soh K   replaces the K-th frame start byte (0x01) by 0x00. A frame start is a 0x01
//                     followed by two bytes that are a block number and its complement; counting
//                     starts with the first frame of the run, so K = 1 is the first block sent.
//                     The check on the next two bytes keeps 0x01 bytes inside block data from
//                     being counted (a random 0x01 with a matching pair behind it is rare, and
//                     would still be a byte spoiled inside a frame).
//   --drop-bytes OFFSET:COUNT   drops COUNT bytes from byte OFFSET (counted from 0) of a to b.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/tty_line.h"

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

volatile sig_atomic_t stop_requested = 0;

void request_stop(int) {
  stop_requested = 1;
}

constexpr uint8_t kSoh = 0x01;
constexpr size_t kQueueLimit = 4096;  // per direction; a full queue stops reading
constexpr size_t kBlock = 16 * 1024;  // one read or write at most
// While an end is closed the cable looks every few milliseconds whether it has been opened: a
// pty master gives no event for that.
constexpr milliseconds kReopenCheck{5};
// How long a wake-up waits for more bytes to gather before it moves them, when the one before
// brought fewer than kTrickle.
constexpr size_t kTrickle = 256;
constexpr std::chrono::nanoseconds kSettle{100000};
// A held frame-start candidate whose two following bytes do not come goes out unchanged.
constexpr milliseconds kHoldLimit{20};

struct Options {
  long bps = 0;  // 0: unthrottled
  bool once = false;
  std::string links_dir;
  long corrupt_soh = 0;  // 0: none
  long long drop_offset = -1;
  long long drop_count = 0;
};

const char kUsage[] =
    "usage: brivo_cable [--bps N] [--once] [--links DIR] [--corrupt-soh K]\n"
    "                   [--drop-bytes OFFSET:COUNT]\n"
    "Prints the slave paths of end a and end b, one per line, and joins them.\n";

bool parse_number(std::string_view text, long long min, long long& out) {
  if (text.empty()) return false;
  std::string copy(text);
  char* end = nullptr;
  errno = 0;
  const long long value = std::strtoll(copy.c_str(), &end, 10);
  if (errno != 0 || *end != '\0' || value < min) return false;
  out = value;
  return true;
}

// Returns false with a message for an unknown option or a bad value.
bool parse_options(int argc, char** argv, Options& options, std::string& error) {
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    const bool has_value = i + 1 < argc;
    long long n = 0;
    if (arg == "--once") {
      options.once = true;
    } else if (arg == "--bps" && has_value && parse_number(argv[++i], 1, n)) {
      options.bps = static_cast<long>(n);
    } else if (arg == "--corrupt-soh" && has_value && parse_number(argv[++i], 1, n)) {
      options.corrupt_soh = static_cast<long>(n);
    } else if (arg == "--links" && has_value) {
      options.links_dir = argv[++i];
    } else if (arg == "--drop-bytes" && has_value) {
      const std::string_view value = argv[++i];
      const size_t colon = value.find(':');
      long long count = 0;
      if (colon == std::string_view::npos || !parse_number(value.substr(0, colon), 0, n) ||
          !parse_number(value.substr(colon + 1), 1, count)) {
        error = "--drop-bytes wants OFFSET:COUNT, not " + std::string(value);
        return false;
      }
      options.drop_offset = n;
      options.drop_count = count;
    } else {
      error = "bad or incomplete option " + std::string(arg);
      return false;
    }
  }
  return true;
}

class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  ~UniqueFd() {
    if (fd_ >= 0) ::close(fd_);
  }
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) {
      if (fd_ >= 0) ::close(fd_);
      fd_ = other.fd_;
      other.fd_ = -1;
    }
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

// One end of the cable: a pty master, and whether a program holds its slave open.
class PtyEnd {
 public:
  // Makes the pair and sets the slave raw. Returns false with a reason.
  bool create(std::string& error, long bps) {
    master_ = UniqueFd(::posix_openpt(O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC));
    if (!master_ || ::grantpt(master_.get()) != 0 || ::unlockpt(master_.get()) != 0) {
      error = std::string("can't make a pty: ") + std::strerror(errno);
      return false;
    }
    const char* name = ::ptsname(master_.get());
    if (name == nullptr) {
      error = std::string("can't name the pty: ") + std::strerror(errno);
      return false;
    }
    slave_ = name;
    // Terminal settings asked of a master apply to its slave and stay while the master is open.
    termios tio{};
    if (::tcgetattr(master_.get(), &tio) == 0) {
      ::cfmakeraw(&tio);
      // A program that keeps a pty's time at its speed then runs at the cable's rate.
      if (bps > 0) {
        ::cfsetispeed(&tio, platform::speed_for_bps(bps));
        ::cfsetospeed(&tio, platform::speed_for_bps(bps));
      }
      ::tcsetattr(master_.get(), TCSANOW, &tio);
    }
    // A slave that was never opened shows no hang-up on the master, one that was opened and
    // closed does. Opening and closing it once here makes "no hang-up" mean "a program has it".
    UniqueFd slave(::open(name, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC));
    if (!slave) {
      error = "can't open " + slave_ + ": " + std::strerror(errno);
      return false;
    }
    return true;
  }

  int fd() const { return master_.get(); }
  const std::string& slave() const { return slave_; }
  bool is_open() const { return open_; }
  bool was_opened() const { return was_opened_; }
  bool hung() const { return hung_; }

  // Looks, without waiting, whether a program has opened the slave by now.
  void check_opened() {
    pollfd p{master_.get(), 0, 0};
    if (::poll(&p, 1, 0) == 1 && (p.revents & POLLHUP) != 0) return;
    open_ = true;
    was_opened_ = true;
    hung_ = false;
  }
  // The master showed a hang-up: what the program wrote before it closed may still be waiting.
  void saw_hangup() { hung_ = true; }
  void closed() {
    open_ = false;
    hung_ = false;
  }

 private:
  UniqueFd master_;
  std::string slave_;
  bool open_ = false;
  bool was_opened_ = false;
  bool hung_ = false;
};

// Lets through no more than N bits per second, ten bits a character, in small bursts.
class Pacer {
 public:
  explicit Pacer(long bps) : bytes_per_second_(bps / 10.0), last_(Clock::now()) {}

  // How many bytes may go now.
  size_t allowance() {
    if (bytes_per_second_ <= 0) return SIZE_MAX;
    const Clock::time_point now = Clock::now();
    const double elapsed = std::chrono::duration<double>(now - last_).count();
    last_ = now;
    // A burst of a few milliseconds' worth keeps the number of writes small without letting an
    // idle spell save up credit for a flood.
    const double burst = std::max(1.0, bytes_per_second_ * 0.004);
    credit_ = std::min(burst, credit_ + elapsed * bytes_per_second_);
    return static_cast<size_t>(credit_);
  }
  void spend(size_t n) {
    if (bytes_per_second_ > 0) credit_ -= static_cast<double>(n);
  }
  // Time until the next byte may go.
  milliseconds wait() const {
    if (bytes_per_second_ <= 0 || credit_ >= 1.0) return milliseconds(0);
    const double seconds = (1.0 - credit_) / bytes_per_second_;
    return milliseconds(static_cast<long>(seconds * 1000.0) + 1);
  }

 private:
  double bytes_per_second_;
  double credit_ = 0;
  Clock::time_point last_;
};

// The fault injection of the a-to-b direction: a byte range dropped, one frame start spoiled.
class Tamper {
 public:
  explicit Tamper(const Options& options)
      : drop_from_(options.drop_offset),
        drop_to_(options.drop_offset + options.drop_count),
        corrupt_at_(options.corrupt_soh) {}

  bool active() const { return drop_count_active() || corrupt_at_ > 0; }
  bool holding() const { return !held_.empty(); }
  Clock::time_point held_since() const { return held_since_; }

  // Passes bytes read from end a on to `out`, spoiled as asked.
  void feed(const uint8_t* data, size_t size, std::vector<uint8_t>& out) {
    for (size_t i = 0; i < size; ++i, ++offset_) {
      if (offset_ >= drop_from_ && offset_ < drop_to_) continue;
      if (held_.empty()) held_since_ = Clock::now();
      held_.push_back(data[i]);
      settle(out);
    }
  }

  // The line went quiet: what is held goes out as it is.
  void release(std::vector<uint8_t>& out) {
    out.insert(out.end(), held_.begin(), held_.end());
    held_.clear();
  }

 private:
  bool drop_count_active() const { return drop_from_ >= 0 && drop_to_ > drop_from_; }

  // Emits every held byte that can no longer begin a frame start; holds a 0x01 until the two
  // bytes after it show whether they are a block number and its complement.
  void settle(std::vector<uint8_t>& out) {
    while (!held_.empty()) {
      if (corrupt_at_ <= 0 || frames_seen_ >= corrupt_at_ || held_[0] != kSoh) {
        out.push_back(held_[0]);
        held_.erase(held_.begin());
        continue;
      }
      if (held_.size() < 3) return;
      if ((held_[1] ^ held_[2]) == 0xFF) {
        if (++frames_seen_ == corrupt_at_) held_[0] = 0x00;
        release(out);
        return;
      }
      out.push_back(held_[0]);
      held_.erase(held_.begin());
    }
  }

  long long drop_from_;
  long long drop_to_;
  long corrupt_at_;
  long frames_seen_ = 0;
  long long offset_ = 0;
  std::vector<uint8_t> held_;
  Clock::time_point held_since_;
};

// Bytes on their way from one end to the other.
struct Direction {
  PtyEnd& from;
  PtyEnd& to;
  Pacer pacer;
  Tamper* tamper;
  std::vector<uint8_t> queue;
  size_t head = 0;

  size_t queued() const { return queue.size() - head; }
  size_t room() const { return kQueueLimit > queued() ? kQueueLimit - queued() : 0; }
  void drop_queue() {
    queue.clear();
    head = 0;
  }
  void consumed(size_t n) {
    head += n;
    if (head == queue.size()) {
      drop_queue();
    } else if (head > kQueueLimit) {
      queue.erase(queue.begin(), queue.begin() + static_cast<std::ptrdiff_t>(head));
      head = 0;
    }
  }
};

// Takes what end `from` has sent. A read error other than "nothing now" means its program has
// closed the slave and everything it sent has been taken.
// Returns how many bytes came.
size_t read_side(Direction& d) {
  uint8_t buffer[kBlock];
  const size_t want = std::min(d.room(), sizeof buffer);
  if (want == 0) return 0;
  const ssize_t n = ::read(d.from.fd(), buffer, want);
  if (n > 0) {
    const auto size = static_cast<size_t>(n);
    if (d.tamper != nullptr && d.tamper->active()) {
      d.tamper->feed(buffer, size, d.queue);
    } else {
      d.queue.insert(d.queue.end(), buffer, buffer + size);
    }
  } else if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
    d.from.closed();
  }
  if (!d.to.is_open()) d.drop_queue();
  return n > 0 ? static_cast<size_t>(n) : 0;
}

void write_side(Direction& d) {
  const size_t n = std::min({d.queued(), d.pacer.allowance(), kBlock});
  if (n == 0) return;
  const ssize_t written = ::write(d.to.fd(), d.queue.data() + d.head, n);
  if (written > 0) {
    d.pacer.spend(static_cast<size_t>(written));
    d.consumed(static_cast<size_t>(written));
  } else if (written < 0 && errno != EAGAIN && errno != EINTR) {
    d.to.closed();
    d.drop_queue();
  }
}

// A program that writes its bytes one at a time would wake the cable for every byte, and the
// cable would then be the slowest part of the line: bytes would pile up in the pty before it,
// on their way but not yet arrived. Letting a wake-up gather what follows for a moment, far less
// than a character time at serial rates, keeps the cable well ahead of such a writer and hands
// the reader blocks instead of single bytes. A writer of blocks gets no pause.
void settle() {
  const timespec pause{0, kSettle.count()};
  ::nanosleep(&pause, nullptr);
}

struct Links {
  std::vector<std::string> made;
  ~Links() {
    for (const std::string& path : made) ::unlink(path.c_str());
  }
};

// Makes the links DIR/com-a and DIR/com-b to the two slaves. Returns false with a message.
bool make_links(const std::string& dir, const PtyEnd& a, const PtyEnd& b, Links& links) {
  const std::pair<const char*, const PtyEnd*> names[] = {{"/com-a", &a}, {"/com-b", &b}};
  for (const auto& [suffix, end] : names) {
    const std::string path = dir + suffix;
    ::unlink(path.c_str());
    if (::symlink(end->slave().c_str(), path.c_str()) != 0) {
      std::fprintf(stderr, "brivo_cable: can't link %s: %s\n", path.c_str(), std::strerror(errno));
      return false;
    }
    links.made.push_back(path);
  }
  return true;
}

// The two ends and the bytes on their way between them.
class Line {
 public:
  Line(PtyEnd& a, PtyEnd& b, const Options& options)
      : a_(a),
        b_(b),
        tamper_(options),
        a_to_b_{a, b, Pacer(options.bps), &tamper_, {}, 0},
        b_to_a_{b, a, Pacer(options.bps), nullptr, {}, 0} {}

  // Notes ends that a program has opened since the last look. Returns whether both ends have
  // been opened and are closed again.
  bool both_done() {
    for (PtyEnd* end : {&a_, &b_}) {
      if (!end->is_open()) end->check_opened();
    }
    return a_.was_opened() && b_.was_opened() && !a_.is_open() && !b_.is_open();
  }

  // What to wait for: per open end, input while there is room for it and output while something
  // waits for it and may go now. Returns how long to wait at most (negative: no limit).
  milliseconds poll_set(std::vector<pollfd>& fds) {
    milliseconds timeout{-1};
    auto shorten = [&timeout](milliseconds t) {
      if (timeout.count() < 0 || t < timeout) timeout = t;
    };
    if (!a_.is_open() || !b_.is_open()) shorten(kReopenCheck);
    for (PtyEnd* end : {&a_, &b_}) {
      if (!end->is_open()) continue;
      short events = 0;
      if (outgoing(*end).room() > 0) events |= POLLIN;
      Direction& in = incoming(*end);
      if (in.queued() > 0) {
        if (in.pacer.allowance() > 0) {
          events |= POLLOUT;
        } else {
          shorten(in.pacer.wait());
        }
      }
      // A hung-up end shows its hang-up at once; it is watched only while its rest can be taken.
      if (end->hung() && (events & POLLIN) == 0) {
        shorten(milliseconds(1));
        continue;
      }
      fds.push_back({end->fd(), events, 0});
    }
    if (tamper_.holding()) {
      const auto age =
          std::chrono::duration_cast<milliseconds>(Clock::now() - tamper_.held_since());
      shorten(std::max(milliseconds(0), kHoldLimit - age));
    }
    return timeout;
  }

  // Whether the last wake-up brought bytes in a trickle rather than in blocks.
  bool trickling() const { return last_moved_ < kTrickle; }

  // Moves what the wait found ready.
  void serve(const std::vector<pollfd>& fds) {
    size_t moved = 0;
    for (const pollfd& p : fds) {
      PtyEnd& end = p.fd == a_.fd() ? a_ : b_;
      Direction& in = incoming(end);
      if ((p.revents & POLLHUP) != 0) end.saw_hangup();
      if ((p.revents & (POLLIN | POLLHUP | POLLERR)) != 0 && outgoing(end).room() > 0) {
        moved += read_side(outgoing(end));
      }
      // A program that has closed its slave hears nothing more: bytes written to the master now
      // would wait in the pty for whoever opens it next.
      if (!end.is_open() || end.hung()) {
        in.drop_queue();
      } else if ((p.revents & POLLOUT) != 0) {
        write_side(in);
      }
    }
    if (tamper_.holding() && Clock::now() - tamper_.held_since() >= kHoldLimit) {
      tamper_.release(a_to_b_.queue);
    }
    for (Direction* d : {&a_to_b_, &b_to_a_}) {
      if (!d->to.is_open() && d->queued() > 0) d->drop_queue();
    }
    last_moved_ = moved;
  }

 private:
  Direction& outgoing(const PtyEnd& end) { return &end == &a_ ? a_to_b_ : b_to_a_; }
  Direction& incoming(const PtyEnd& end) { return &end == &a_ ? b_to_a_ : a_to_b_; }

  PtyEnd& a_;
  PtyEnd& b_;
  Tamper tamper_;
  Direction a_to_b_;
  Direction b_to_a_;
  size_t last_moved_ = 0;
};

// Runs until stopped; returns the exit status.
int run_cable(const Options& options) {
  PtyEnd a;
  PtyEnd b;
  std::string error;
  if (!a.create(error, options.bps) || !b.create(error, options.bps)) {
    std::fprintf(stderr, "brivo_cable: %s\n", error.c_str());
    return 1;
  }
  Links links;
  if (!options.links_dir.empty() && !make_links(options.links_dir, a, b, links)) return 1;
  std::printf("%s\n%s\n", a.slave().c_str(), b.slave().c_str());
  std::fflush(stdout);

  sigset_t blocked;
  sigset_t waiting;
  sigemptyset(&blocked);
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&blocked, sig);
  // The stop signals are let in only while the cable waits, so none slips in unnoticed between
  // the check of the flag and the wait.
  sigprocmask(SIG_BLOCK, &blocked, &waiting);

  Line line(a, b, options);
  while (stop_requested == 0) {
    if (line.both_done() && options.once) break;
    std::vector<pollfd> fds;
    const milliseconds timeout = line.poll_set(fds);
    timespec ts{};
    if (timeout.count() >= 0) {
      ts.tv_sec = static_cast<time_t>(timeout.count() / 1000);
      ts.tv_nsec = static_cast<long>(timeout.count() % 1000) * 1000000L;
    }
    const int ready =
        ::ppoll(fds.data(), fds.size(), timeout.count() >= 0 ? &ts : nullptr, &waiting);
    if (ready < 0 && errno != EINTR) {
      std::fprintf(stderr, "brivo_cable: poll: %s\n", std::strerror(errno));
      return 1;
    }
    if (ready > 0) {
      if (line.trickling()) settle();
      line.serve(fds);
    } else if (ready == 0) {
      line.serve({});
    }
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  std::string error;
  if (!parse_options(argc, argv, options, error)) {
    std::fprintf(stderr, "brivo_cable: %s\n%s", error.c_str(), kUsage);
    return 2;
  }
  struct sigaction action {};
  action.sa_handler = request_stop;
  sigemptyset(&action.sa_mask);
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) sigaction(sig, &action, nullptr);
  ::signal(SIGPIPE, SIG_IGN);
  return run_cable(options);
}

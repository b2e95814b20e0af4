// brivo_cable: a null-modem cable between two programs, with a line's rate, delay and noise.
//
// The cable joins two ends, a and b, and prints on a line of its own, a first, what a program is
// to open to reach each: a new pty's slave path, a TCP listener's address or an existing tty
// device. It then carries bytes both ways until it is stopped (SIGINT, SIGTERM, SIGHUP, SIGQUIT)
// or, with --once, until both ends have been used and let go; on its way out it prints a summary
// of what it carried and spoiled, and removes its links and ptys.
//
// Each direction is a sending UART and a wire: bytes taken from the sending end leave one
// character time apart (ten bit times at the line's rate, kept by the program's own line pacer),
// then take the one-way delay to arrive. Without --bps a direction runs at the speed its sending
// end has set on its pty or device, as two UARTs joined by wires would; with it the cable sets its
// ptys to that rate, so that a program keeping time from its pty's speed runs at the cable's.
// Faults are applied as bytes are taken, by the program's own fault injection, the same for the
// same seed.
//
// An end counts as open while a program is there: a pty's slave held open, a TCP peer connected,
// a device always. Bytes sent towards an end that is not open are lost, as on a cable nobody
// listens on, so a program never reads what was sent before it came. A pty has no modem lines:
// dropping its carrier closes its master, which the program sees as a hang-up, and the cable then
// puts a new pty behind the same link.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "platform/lines/fd_line.h"
#include "platform/lines/line_faults.h"
#include "platform/lines/line_pacer.h"
#include "platform/lines/tty_line.h"

namespace {

using platform::LineFaults;
using platform::LinePacer;
using platform::retry_eintr;
using platform::UniqueFd;

// Each of them ends the cable cleanly: its summary printed, its links and ptys removed.
constexpr int kStopSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};

volatile sig_atomic_t stop_signal = 0;

void request_stop(int sig) {
  stop_signal = sig;
}

// Microseconds on the cable's own clock.
int64_t now_us() {
  return std::chrono::duration_cast<std::chrono::microseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

constexpr int64_t kNever = INT64_MAX;
constexpr size_t kBlock = size_t{16} * 1024;  // one read or write at most
// Bytes taken from a sender and not yet on the wire. A paced line takes only a few, so that what
// a program has not yet sent stays in its pty, where it can still flush it.
constexpr size_t kWaitingUnpaced = 512;
constexpr size_t kWaitingPaced = 64;
// Bytes on the wire at most, beyond what the delay holds at the line's rate. An unthrottled wire
// without a delay holds no more than a UART's driver would: the buffers of its two ends already
// hold most of what a streaming sender may have out and still be led back by a numbered reply.
constexpr size_t kWireSlack = 4096;
constexpr size_t kWireSlackUnthrottled = 512;
// A pty master gives no event for its slave being opened: the cable looks every few milliseconds.
constexpr int64_t kOpenCheckUs = 5000;
// A held frame-start candidate whose two following bytes do not come goes out unchanged; the
// candidate for the frame start to spoil waits longer, as a busy sender may pause between them.
constexpr int64_t kHoldLimitUs = 20000;
constexpr int64_t kStruckHoldLimitUs = 1000000;
// How often a direction without a rate of its own looks at the speed its sender set.
constexpr int64_t kSpeedCheckUs = 20000;
// A wake-up that brought fewer bytes than this gives the next a moment to gather more: a program
// writing a byte at a time would otherwise wake the cable for every byte. Only a line with a
// rate pauses so, as the pause is hidden in its character times; on an unthrottled line it
// would be added to every reply's way there and back.
constexpr size_t kTrickle = 256;
constexpr long kSettleNs = 100000;
#ifdef B4000000
constexpr speed_t kFastest = B4000000;
#else
constexpr speed_t kFastest = B921600;
#endif

// ------------------------------------------------------------------------------------------------
// Options

// Carrier taken away from one end once, after a time since a program came or after the cable
// has carried so many bytes (both ways).
struct CarrierDrop {
  bool set = false;
  bool by_bytes = false;
  int64_t after_us = 0;
  uint64_t after_bytes = 0;
};

struct Options {
  std::optional<long> bps;  // unset: each sender's own speed; 0: unthrottled
  int64_t delay_us = 0;
  platform::FaultSettings faults;
  bool seed_given = false;
  std::array<CarrierDrop, 2> carrier_drop;
  bool follow_carrier = false;
  bool once = false;
  std::string links_dir;
  std::array<std::string, 2> ends = {"pty", "pty"};
};

const char kUsage[] = R"(usage: brivo_cable [options] [END_A [END_B]]

Joins two ends like a null-modem cable and prints, one a line, what each end is: a pty's slave
path, a TCP address or a device. Stops with a summary on Ctrl-C, SIGTERM, SIGHUP or SIGQUIT.

Ends (both default to pty):
  pty                  a new pty pair; its slave is printed
  pty:LINK             the same, with a symbolic link LINK to the slave
  tcp-listen:[HOST:]PORT
                       waits for one TCP peer at a time (PORT 0: any free port; HOST 127.0.0.1)
  DEVICE               an existing tty device, such as /dev/ttyUSB0

Line:
  --bps N              line rate in bits per second, ten bits a byte, each direction on its own
                       (0: unthrottled). The cable sets its ptys and devices to it. Without it, each
                       direction runs at the speed its sending end has set on its pty or device.
  --delay MS           one-way delay in milliseconds
  --follow-carrier     when a program lets go of its end, the other end loses its carrier
  --carrier-drop E:N   end E (a or b) loses its carrier N seconds after a program came to it
                       (N ending in s, as 30s) or once the cable has carried N bytes (both ways)

Noise, each way alike (RATE per byte: 0.001, 1e-3 or 1/1000):
  --corrupt RATE       one random bit of a byte flipped
  --drop RATE          a byte lost
  --duplicate RATE     a byte sent twice
  --burst LEN:RATE     a noise burst begins at a byte and replaces LEN bytes with noise
  --garbage N          N random bytes before the first byte
  --seed N             seed of all the above (default: a new one; the summary shows it)

Exact faults, end a to end b, for tests:
  --corrupt-soh K      the K-th frame start (01h, block number, complement) becomes 00h
  --drop-bytes OFF:N   N bytes dropped from byte OFF (counted from 0)

Other:
  --links DIR          links DIR/com-a and DIR/com-b to two pty ends
  --once               ends once both ends have been used and let go again
  --help               this text
)";

bool parse_integer(std::string_view text, long long min, long long max, long long& out) {
  if (text.empty()) return false;
  const std::string copy(text);
  char* end = nullptr;
  errno = 0;
  const long long value = std::strtoll(copy.c_str(), &end, 10);
  if (errno != 0 || *end != '\0' || value < min || value > max) return false;
  out = value;
  return true;
}

bool parse_decimal(std::string_view text, double& out) {
  if (text.empty()) return false;
  const std::string copy(text);
  char* end = nullptr;
  errno = 0;
  out = std::strtod(copy.c_str(), &end);
  return errno == 0 && *end == '\0' && std::isfinite(out);
}

// A probability: 0.001, 1e-3 or 1/1000.
bool parse_rate(std::string_view text, double& out) {
  const size_t slash = text.find('/');
  double top = 0;
  double bottom = 1;
  if (slash == std::string_view::npos) {
    if (!parse_decimal(text, top)) return false;
  } else if (!parse_decimal(text.substr(0, slash), top) ||
             !parse_decimal(text.substr(slash + 1), bottom) || bottom <= 0) {
    return false;
  }
  out = top / bottom;
  return out >= 0 && out <= 1;
}

// Splits "X:Y" at its first colon.
bool split_pair(std::string_view text, std::string_view& first, std::string_view& second) {
  const size_t colon = text.find(':');
  if (colon == std::string_view::npos) return false;
  first = text.substr(0, colon);
  second = text.substr(colon + 1);
  return true;
}

bool parse_carrier_drop(std::string_view value, Options& o) {
  std::string_view end;
  std::string_view when;
  if (!split_pair(value, end, when) || (end != "a" && end != "b") || when.empty()) return false;
  CarrierDrop& drop = o.carrier_drop[end == "a" ? 0 : 1];
  drop.set = true;
  double seconds = 0;
  long long bytes = 0;
  if (when.back() == 's' && parse_decimal(when.substr(0, when.size() - 1), seconds) &&
      seconds >= 0) {
    drop.after_us = static_cast<int64_t>(seconds * 1e6);
    return true;
  }
  drop.by_bytes = true;
  if (!parse_integer(when, 0, INT64_MAX, bytes)) return false;
  drop.after_bytes = static_cast<uint64_t>(bytes);
  return true;
}

using ValueParser = std::function<bool(std::string_view, Options&)>;

struct OptionEntry {
  const char* name;
  const char* value_shape;  // nullptr: a flag
  ValueParser parse;
};

// Parsers that store a bounded integer or a rate into one field.
template <typename Field>
ValueParser integer_into(Field Options::*field, long long min, long long max) {
  return [=](std::string_view v, Options& o) {
    long long n = 0;
    if (!parse_integer(v, min, max, n)) return false;
    o.*field = static_cast<Field>(n);
    return true;
  };
}
ValueParser rate_into(double platform::FaultSettings::*field) {
  return [=](std::string_view v, Options& o) { return parse_rate(v, o.faults.*field); };
}

const std::vector<OptionEntry>& option_table() {
  static const std::vector<OptionEntry> table = {
      {"--bps", "a rate in bits per second (0: unthrottled)",
       [](std::string_view v, Options& o) {
         long long n = 0;
         if (!parse_integer(v, 0, 100'000'000, n)) return false;
         o.bps = static_cast<long>(n);
         return true;
       }},
      {"--delay", "milliseconds",
       [](std::string_view v, Options& o) {
         double ms = 0;
         if (!parse_decimal(v, ms) || ms < 0 || ms > 3'600'000) return false;
         o.delay_us = static_cast<int64_t>(ms * 1000);
         return true;
       }},
      {"--corrupt", "a rate per byte", rate_into(&platform::FaultSettings::corrupt)},
      {"--drop", "a rate per byte", rate_into(&platform::FaultSettings::drop)},
      {"--duplicate", "a rate per byte", rate_into(&platform::FaultSettings::duplicate)},
      {"--burst", "LENGTH:RATE",
       [](std::string_view v, Options& o) {
         std::string_view length;
         std::string_view rate;
         long long n = 0;
         if (!split_pair(v, length, rate) || !parse_integer(length, 1, 1'000'000, n)) return false;
         o.faults.burst_length = static_cast<size_t>(n);
         return parse_rate(rate, o.faults.burst);
       }},
      {"--garbage", "a number of bytes",
       [](std::string_view v, Options& o) {
         long long n = 0;
         if (!parse_integer(v, 0, 1'000'000, n)) return false;
         o.faults.garbage = static_cast<size_t>(n);
         return true;
       }},
      {"--seed", "a whole number",
       [](std::string_view v, Options& o) {
         long long n = 0;
         if (!parse_integer(v, 0, INT64_MAX, n)) return false;
         o.faults.seed = static_cast<uint64_t>(n);
         o.seed_given = true;
         return true;
       }},
      {"--corrupt-soh", "a frame count from 1",
       [](std::string_view v, Options& o) {
         long long n = 0;
         if (!parse_integer(v, 1, INT32_MAX, n)) return false;
         o.faults.corrupt_frame = static_cast<long>(n);
         return true;
       }},
      {"--drop-bytes", "OFFSET:COUNT",
       [](std::string_view v, Options& o) {
         std::string_view offset;
         std::string_view count;
         return split_pair(v, offset, count) &&
                parse_integer(offset, 0, INT64_MAX, o.faults.drop_from) &&
                parse_integer(count, 1, INT64_MAX, o.faults.drop_count);
       }},
      {"--carrier-drop", "END:SECONDSs or END:BYTES, END a or b", parse_carrier_drop},
      {"--follow-carrier", nullptr,
       [](std::string_view, Options& o) {
         o.follow_carrier = true;
         return true;
       }},
      {"--once", nullptr,
       [](std::string_view, Options& o) {
         o.once = true;
         return true;
       }},
      {"--links", "a directory",
       [](std::string_view v, Options& o) {
         o.links_dir = std::string(v);
         return !v.empty();
       }},
  };
  return table;
}

enum class Parsed { kRun, kHelp, kBad };

// Reads the command line; on a bad one leaves the reason in `error`.
Parsed parse_options(int argc, char** argv, Options& o, std::string& error) {
  int ends = 0;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--help" || arg == "-h") return Parsed::kHelp;
    if (arg.substr(0, 1) != "-") {
      if (ends == 2) {
        error = "more than two ends: " + std::string(arg);
        return Parsed::kBad;
      }
      o.ends[static_cast<size_t>(ends++)] = std::string(arg);
      continue;
    }
    const auto& table = option_table();
    const auto option = std::find_if(table.begin(), table.end(),
                                     [&](const OptionEntry& s) { return arg == s.name; });
    if (option == table.end()) {
      error = "unknown option " + std::string(arg);
      return Parsed::kBad;
    }
    if (option->value_shape != nullptr && i + 1 == argc) {
      error = std::string(arg) + " wants " + option->value_shape;
      return Parsed::kBad;
    }
    const std::string_view value = option->value_shape != nullptr ? argv[++i] : "";
    if (!option->parse(value, o)) {
      error = std::string(arg) + " wants " + option->value_shape + ", not \"" + std::string(value) +
              "\"";
      return Parsed::kBad;
    }
  }
  return Parsed::kRun;
}

// ------------------------------------------------------------------------------------------------
// Ends

// A symbolic link to a pty slave, made by the cable and removed when it goes, unless something
// else has taken its name meanwhile.
class Link {
 public:
  Link() = default;
  ~Link() { remove(); }
  Link(const Link&) = delete;
  Link& operator=(const Link&) = delete;

  // Points `path` at `target`, replacing an earlier link but nothing else. False with a reason.
  bool point(const std::string& path, const std::string& target, std::string& error) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) == 0 && !S_ISLNK(st.st_mode)) {
      error = "can't link " + path + ": it exists and is not a symbolic link";
      return false;
    }
    // A new link under a temporary name, renamed over the old: the name never points nowhere.
    const std::string temporary = path + ".new";
    ::unlink(temporary.c_str());
    if (::symlink(target.c_str(), temporary.c_str()) != 0 ||
        ::rename(temporary.c_str(), path.c_str()) != 0) {
      error = platform::failure("can't link " + path, errno);
      ::unlink(temporary.c_str());
      return false;
    }
    path_ = path;
    target_ = target;
    return true;
  }
  void remove() {
    if (path_.empty()) return;
    char buffer[4096];
    const ssize_t n = ::readlink(path_.c_str(), buffer, sizeof buffer);
    if (n >= 0 && std::string(buffer, static_cast<size_t>(n)) == target_) ::unlink(path_.c_str());
    path_.clear();
  }

 private:
  std::string path_;
  std::string target_;
};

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
  // The other end's program came or went, for a carrier that follows it.
  virtual void other_end(bool there) {
    if (!there && open()) drop_carrier("the other end let go");
  }
};

long speed_of(int fd) {
  termios tio{};
  return ::tcgetattr(fd, &tio) == 0 ? platform::bps_of(tio) : 0;
}

void set_speed_of(int fd, long bps) {
  termios tio{};
  if (::tcgetattr(fd, &tio) != 0) return;
  const speed_t code = bps > 0 ? platform::speed_for_bps(bps) : kFastest;
  ::cfsetispeed(&tio, code);
  ::cfsetospeed(&tio, code);
  ::tcsetattr(fd, TCSANOW, &tio);
}

// A new pty pair; the program opens the slave as it would a serial device.
class PtyEnd final : public End {
 public:
  PtyEnd(char name, std::string link) : name_(name), link_path_(std::move(link)) {}

  bool start(std::string& error) override {
    if (!make_pair(error)) return false;
    return link_path_.empty() || link_.point(link_path_, slave_, error);
  }
  std::string address() const override { return slave_; }
  int fd() const override { return open_ ? master_.get() : -1; }
  bool closing() const override { return hung_; }
  long speed() const override { return speed_of(master_.get()); }
  void set_speed(long bps) override {
    speed_ = bps;
    set_speed_of(master_.get(), bps);
  }
  void watch_idle(std::vector<pollfd>&, int64_t& wake) override {
    if (!open_) wake = std::min(wake, next_check_);
  }
  void look(int64_t now, const std::vector<pollfd>&) override {
    if (open_ || now < next_check_) return;
    next_check_ = now + kOpenCheckUs;
    pollfd p{master_.get(), 0, 0};
    if (::poll(&p, 1, 0) == 1 && (p.revents & POLLHUP) != 0) return;
    open_ = true;
    hung_ = false;
  }
  void saw_hangup() override { hung_ = true; }
  void lost() override {
    open_ = false;
    hung_ = false;
  }
  void drop_carrier(const char* why) override {
    master_.reset();
    lost();
    std::string error;
    if (!make_pair(error) || (!link_path_.empty() && !link_.point(link_path_, slave_, error))) {
      std::fprintf(stderr, "brivo_cable: end %c: carrier dropped (%s); no new pty: %s\n", name_,
                   why, error.c_str());
      return;
    }
    if (speed_) set_speed(*speed_);
    std::fprintf(stderr, "brivo_cable: end %c: carrier dropped (%s); end %c is now %s\n", name_,
                 why, name_, slave_.c_str());
  }

 private:
  // Makes the pair and sets the slave raw from the master side, so nothing is ever echoed back
  // into the cable, not even before a program has set its own side up.
  bool make_pair(std::string& error) {
    master_.reset(::posix_openpt(O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC));
    if (!master_ || ::grantpt(master_.get()) != 0 || ::unlockpt(master_.get()) != 0) {
      error = platform::failure("can't make a pty", errno);
      return false;
    }
    const char* name = ::ptsname(master_.get());
    if (name == nullptr) {
      error = platform::failure("can't name the pty", errno);
      return false;
    }
    slave_ = name;
    termios tio{};
    if (::tcgetattr(master_.get(), &tio) == 0) {
      ::cfmakeraw(&tio);
      ::tcsetattr(master_.get(), TCSANOW, &tio);
    }
    // A slave never opened shows no hang-up on the master, one opened and closed does. Opening
    // and closing it once here makes "no hang-up" mean "a program has it".
    UniqueFd slave(
        retry_eintr([&] { return ::open(name, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC); }));
    if (!slave) {
      error = platform::failure("can't open " + slave_, errno);
      return false;
    }
    next_check_ = 0;
    return true;
  }

  char name_;
  std::string link_path_;
  Link link_;
  UniqueFd master_;
  std::string slave_;
  std::optional<long> speed_;
  bool open_ = false;
  bool hung_ = false;
  int64_t next_check_ = 0;
};

// A TCP listener that takes one peer at a time; others wait until it has gone.
class TcpEnd final : public End {
 public:
  TcpEnd(char name, std::string host, int port)
      : name_(name), host_(std::move(host)), port_(port) {}

  bool start(std::string& error) override {
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    if (::getaddrinfo(host_.c_str(), nullptr, &hints, &found) != 0 || found == nullptr) {
      error = "can't find host " + host_;
      return false;
    }
    sockaddr_in address = *reinterpret_cast<sockaddr_in*>(found->ai_addr);
    ::freeaddrinfo(found);
    address.sin_port = htons(static_cast<uint16_t>(port_));
    listener_.reset(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    const int yes = 1;
    ::setsockopt(listener_.get(), SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    // Small buffers, set before any connection is made, so the link holds about as little as a
    // serial line does.
    for (int option : {SO_SNDBUF, SO_RCVBUF}) {
      ::setsockopt(listener_.get(), SOL_SOCKET, option, &kSocketBuffer, sizeof kSocketBuffer);
    }
    // Segments well below the window, or loopback TCP waits in its silly-window avoidance with
    // such small buffers; the connections take the size from the listener.
    ::setsockopt(listener_.get(), IPPROTO_TCP, TCP_MAXSEG, &kSegment, sizeof kSegment);
    socklen_t length = sizeof address;
    if (!listener_ ||
        ::bind(listener_.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listener_.get(), 1) != 0 ||
        ::getsockname(listener_.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      error = platform::failure("can't listen on " + host_ + ":" + std::to_string(port_), errno);
      return false;
    }
    port_ = ntohs(address.sin_port);
    return true;
  }
  std::string address() const override { return "tcp:" + host_ + ":" + std::to_string(port_); }
  int fd() const override { return peer_.get(); }
  bool closing() const override { return hung_; }
  void watch_idle(std::vector<pollfd>& fds, int64_t&) override {
    if (!peer_) fds.push_back({listener_.get(), POLLIN, 0});
  }
  void look(int64_t, const std::vector<pollfd>& ready) override {
    if (peer_) return;
    const bool waiting = std::any_of(ready.begin(), ready.end(), [&](const pollfd& p) {
      return p.fd == listener_.get() && (p.revents & POLLIN) != 0;
    });
    if (!waiting) return;
    peer_.reset(::accept4(listener_.get(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC));
    const int yes = 1;
    if (peer_) ::setsockopt(peer_.get(), IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
    hung_ = false;
  }
  void saw_hangup() override { hung_ = true; }
  void lost() override {
    peer_.reset();
    hung_ = false;
  }
  void drop_carrier(const char* why) override {
    lost();
    std::fprintf(stderr, "brivo_cable: end %c: carrier dropped (%s)\n", name_, why);
  }

 private:
  static constexpr int kSocketBuffer = 1024;
  static constexpr int kSegment = 256;
  char name_;
  std::string host_;
  int port_;
  UniqueFd listener_;
  UniqueFd peer_;
  bool hung_ = false;
};

// An existing tty device, a real serial adapter perhaps, taken raw and given back as found.
// Its DTR is the carrier the far side sees.
class DeviceEnd final : public End {
 public:
  DeviceEnd(char name, std::string path) : name_(name), path_(std::move(path)) {}
  ~DeviceEnd() override { close_device(); }

  bool start(std::string& error) override {
    fd_.reset(retry_eintr(
        [&] { return ::open(path_.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC); }));
    if (!fd_) {
      error = platform::failure("can't open " + path_, errno);
      return false;
    }
    if (::tcgetattr(fd_.get(), &saved_) != 0) {
      error = platform::failure(path_ + " is not a tty device", errno);
      fd_.reset();
      return false;
    }
    termios raw = saved_;
    platform::make_raw_line(raw);
    ::tcsetattr(fd_.get(), TCSANOW, &raw);
    return true;
  }
  std::string address() const override { return path_; }
  int fd() const override { return fd_.get(); }
  long speed() const override { return fd_ ? speed_of(fd_.get()) : 0; }
  void set_speed(long bps) override {
    if (fd_) set_speed_of(fd_.get(), bps);
  }
  void look(int64_t, const std::vector<pollfd>&) override {}
  void lost() override {
    std::fprintf(stderr, "brivo_cable: end %c: %s failed\n", name_, path_.c_str());
    close_device();
  }
  void drop_carrier(const char* why) override {
    close_device();
    std::fprintf(stderr, "brivo_cable: end %c: carrier dropped (%s); %s closed\n", name_, why,
                 path_.c_str());
  }
  void other_end(bool there) override {
    int bit = TIOCM_DTR;
    if (fd_) ::ioctl(fd_.get(), there ? TIOCMBIS : TIOCMBIC, &bit);
  }

 private:
  void close_device() {
    if (!fd_) return;
    ::tcsetattr(fd_.get(), TCSANOW, &saved_);
    fd_.reset();
  }

  char name_;
  std::string path_;
  UniqueFd fd_;
  termios saved_{};
};

// The end a command-line word names. Returns nothing, with a reason, for a bad one.
std::unique_ptr<End> make_end(char name, const std::string& word, const Options& o,
                              std::string& error) {
  const std::string default_link =
      o.links_dir.empty() ? "" : o.links_dir + "/com-" + std::string(1, name);
  if (word == "pty") return std::make_unique<PtyEnd>(name, default_link);
  if (word.rfind("pty:", 0) == 0 && word.size() > 4) {
    return std::make_unique<PtyEnd>(name, word.substr(4));
  }
  if (word.rfind("tcp-listen:", 0) == 0) {
    const std::string rest = word.substr(11);
    const size_t colon = rest.rfind(':');
    const std::string host = colon == std::string::npos ? "127.0.0.1" : rest.substr(0, colon);
    long long port = 0;
    if (!parse_integer(colon == std::string::npos ? rest : rest.substr(colon + 1), 0, 65535,
                       port) ||
        host.empty()) {
      error = "end " + std::string(1, name) + ": " + word + " wants tcp-listen:[HOST:]PORT";
      return nullptr;
    }
    return std::make_unique<TcpEnd>(name, host, static_cast<int>(port));
  }
  if (word.rfind('/', 0) == 0) return std::make_unique<DeviceEnd>(name, word);
  error = "end " + std::string(1, name) + ": " + word +
          " is no end (pty, pty:LINK, tcp-listen:[HOST:]PORT or a device path)";
  return nullptr;
}

// ------------------------------------------------------------------------------------------------
// The line

struct DirectionCounts {
  uint64_t carried = 0;   // written to the receiving end
  uint64_t unheard = 0;   // lost towards an end nobody was at
  int64_t first_us = -1;  // the first byte's slot on the line
  int64_t end_us = -1;    // the end of the last byte's character
  long last_rate = 0;
};

// The exact faults are for end a to end b only; noise spoils both ways.
platform::FaultSettings without_exact_faults(platform::FaultSettings f) {
  f.corrupt_frame = 0;
  f.drop_from = -1;
  f.drop_count = 0;
  return f;
}

// Bytes from one end to the other: the sending UART, then the wire.
class Direction {
 public:
  Direction(End& from, End& to, const Options& o, unsigned index)
      : from_(from),
        to_(to),
        faults_(index == 0 ? o.faults : without_exact_faults(o.faults), index),
        fixed_rate_(o.bps),
        delay_us_(o.delay_us) {
    if (fixed_rate_) pacer_.set_rate(*fixed_rate_);
  }

  const DirectionCounts& counts() const { return counts_; }
  const LineFaults& faults() const { return faults_; }
  int64_t hold_limit() const {
    return faults_.holding_struck_frame() ? kStruckHoldLimitUs : kHoldLimitUs;
  }
  bool paced() const { return pacer_.paced(); }
  // A paced line takes more only once half of what it took has gone: taking a few bytes after
  // every slot would wake the cable for every character.
  bool wants_input() const {
    const size_t low_water = pacer_.paced() ? waiting_limit() / 2 : waiting_limit();
    return waiting_.size() < low_water && wire_room() > 0;
  }

  // Reads what the sending end has; returns how many bytes came.
  size_t take(int64_t now) {
    if (!wants_input() || !from_.open()) return 0;
    uint8_t buffer[kBlock];
    const size_t want = std::min(sizeof buffer, waiting_limit() - waiting_.size());
    const ssize_t n = retry_eintr([&] { return ::read(from_.fd(), buffer, want); });
    if (n == 0 || (n < 0 && errno != EAGAIN)) {
      from_.lost();
      return 0;
    }
    if (n < 0) return 0;
    const size_t before = waiting_.size();
    // An idle UART starts its next byte now: a silence saves up no burst.
    if (before == 0 && !faults_.holding()) pacer_.resume(now);
    faults_.feed(buffer, static_cast<size_t>(n), waiting_);
    if (!faults_.holding()) {
      held_since_ = -1;
    } else if (held_since_ < 0) {
      held_since_ = now;
    }
    if (!to_.open() || to_.closing()) forget_waiting(before);
    return static_cast<size_t>(n);
  }

  // Puts on the wire what the pacer lets go now.
  void transmit(int64_t now) {
    if (faults_.holding() && now - held_since_ >= hold_limit()) {
      faults_.release(waiting_);
      held_since_ = -1;
    }
    if (waiting_.empty()) return;
    if (!fixed_rate_ && now >= next_speed_check_) {
      pacer_.set_rate(from_.speed());
      next_speed_check_ = now + kSpeedCheckUs;
    }
    // A fast line hands on its bytes in batches of half a millisecond, not one a wake-up.
    const size_t wanted = std::min(waiting_.size(), wire_room());
    if (now < pacer_.next_slot(now, wanted)) return;
    const size_t n = pacer_.allowance(now, wanted);
    if (n == 0) return;
    pacer_.sent(now, n);
    wire_.push_back(
        {std::vector<uint8_t>(waiting_.begin(), waiting_.begin() + n), now + delay_us_});
    on_wire_ += n;
    waiting_.erase(waiting_.begin(), waiting_.begin() + static_cast<std::ptrdiff_t>(n));
    if (counts_.first_us < 0) counts_.first_us = now;
    counts_.end_us = now + static_cast<int64_t>(n) * pacer_.character_nanos() / 1000;
    counts_.last_rate = pacer_.rate();
  }

  // Writes to the receiving end what has arrived by now.
  void deliver(int64_t now) {
    if (!to_.open() || to_.closing()) {
      forget_all();
      return;
    }
    while (!wire_.empty() && wire_.front().due <= now) {
      Chunk& c = wire_.front();
      const ssize_t n = retry_eintr(
          [&] { return ::write(to_.fd(), c.bytes.data() + c.head, c.bytes.size() - c.head); });
      if (n < 0) {
        if (errno != EAGAIN) to_.lost();
        return;
      }
      c.head += static_cast<size_t>(n);
      on_wire_ -= static_cast<size_t>(n);
      counts_.carried += static_cast<uint64_t>(n);
      if (c.head < c.bytes.size()) return;
      wire_.pop_front();
    }
  }

  // Whether bytes have arrived that the receiving end has not taken yet.
  bool stuck(int64_t now) const { return !wire_.empty() && wire_.front().due <= now; }

  // When this direction has something to do next, without an event from an end.
  int64_t next_event(int64_t now) const {
    int64_t next = kNever;
    if (!wire_.empty() && wire_.front().due > now) next = wire_.front().due;
    if (!waiting_.empty() && wire_room() > 0) {
      next = std::min(next, pacer_.next_slot(now, std::min(waiting_.size(), wire_room())));
    }
    if (faults_.holding()) next = std::min(next, held_since_ + hold_limit());
    if (!fixed_rate_ && !waiting_.empty()) next = std::min(next, next_speed_check_);
    return next;
  }

  // Nobody listens at the receiving end: what is on its way is lost.
  void forget_all() {
    forget_waiting(0);
    for (const Chunk& c : wire_) counts_.unheard += c.bytes.size() - c.head;
    wire_.clear();
    on_wire_ = 0;
  }

 private:
  struct Chunk {
    std::vector<uint8_t> bytes;
    int64_t due;
    size_t head = 0;
  };

  size_t waiting_limit() const { return pacer_.paced() ? kWaitingPaced : kWaitingUnpaced; }
  size_t wire_room() const {
    const auto in_flight =
        static_cast<size_t>(static_cast<double>(delay_us_) * pacer_.rate() / 10e6);
    const size_t slack = pacer_.paced() || delay_us_ > 0 ? kWireSlack : kWireSlackUnthrottled;
    const size_t limit = slack + in_flight;
    return on_wire_ < limit ? limit - on_wire_ : 0;
  }
  void forget_waiting(size_t from) {
    counts_.unheard += waiting_.size() - from;
    waiting_.resize(from);
  }

  End& from_;
  End& to_;
  LinePacer pacer_;
  LineFaults faults_;
  std::optional<long> fixed_rate_;
  int64_t delay_us_;
  int64_t next_speed_check_ = 0;
  int64_t held_since_ = -1;
  std::vector<uint8_t> waiting_;
  std::deque<Chunk> wire_;
  size_t on_wire_ = 0;
  DirectionCounts counts_;
};

// Both ends and both directions, and the rules for carrier.
class Cable {
 public:
  Cable(End& a, End& b, const Options& o)
      : ends_{&a, &b}, options_(o), directions_{Direction(a, b, o, 0), Direction(b, a, o, 1)} {}

  // One wait for something to happen, and what follows from it. False on a failed wait.
  bool step(const sigset_t& wait_mask) {
    std::vector<pollfd> fds;
    const int64_t wake = poll_set(fds);
    int64_t now = now_us();
    timespec ts{};
    if (wake != kNever) {
      const int64_t left = std::max<int64_t>(0, wake - now);
      ts = {static_cast<time_t>(left / 1'000'000), static_cast<long>(left % 1'000'000) * 1000};
    }
    const int ready = ::ppoll(fds.data(), fds.size(), wake != kNever ? &ts : nullptr, &wait_mask);
    if (ready < 0 && errno != EINTR) return false;
    if (ready > 0 && moved_ < kTrickle && (directions_[0].paced() || directions_[1].paced())) {
      const timespec pause{0, kSettleNs};
      ::nanosleep(&pause, nullptr);
    }
    serve(ready > 0 ? fds : std::vector<pollfd>{});
    return true;
  }

  // Both ends have been used and are let go again.
  bool done() const { return used_[0] && used_[1] && !ends_[0]->open() && !ends_[1]->open(); }
  const Direction& direction(int i) const { return directions_[static_cast<size_t>(i)]; }

 private:
  // What to wait for; returns when to wake at the latest.
  int64_t poll_set(std::vector<pollfd>& fds) {
    const int64_t now = now_us();
    int64_t wake = kNever;
    for (const Direction& d : directions_) wake = std::min(wake, d.next_event(now));
    for (size_t i = 0; i < 2; ++i) {
      End& end = *ends_[i];
      end.watch_idle(fds, wake);
      wake = std::min(wake, carrier_drop_due(i));
      if (!end.open()) continue;
      Direction& out = directions_[i];
      Direction& in = directions_[1 - i];
      short events = 0;
      if (out.wants_input()) events |= POLLIN;
      if (in.stuck(now) && !end.closing()) events |= POLLOUT;
      // A hung-up end shows its hang-up at once: it is watched only while its rest can be taken.
      if (end.closing() && (events & POLLIN) == 0) {
        wake = std::min(wake, now + 1000);
        continue;
      }
      fds.push_back({end.fd(), events, 0});
    }
    return wake;
  }

  void serve(const std::vector<pollfd>& ready) {
    const int64_t now = now_us();
    moved_ = 0;
    for (size_t i = 0; i < 2; ++i) {
      End& end = *ends_[i];
      // Read only what the wait found: a read that finds nothing costs as much as one that does.
      bool readable = end.open() && end.closing();
      for (const pollfd& p : ready) {
        if (!end.open() || p.fd != end.fd()) continue;
        if ((p.revents & (POLLHUP | POLLERR)) != 0) end.saw_hangup();
        readable = readable || (p.revents & (POLLIN | POLLHUP | POLLERR)) != 0;
      }
      if (readable) moved_ += directions_[i].take(now);
    }
    for (Direction& d : directions_) {
      d.transmit(now);
      d.deliver(now);
    }
    for (size_t i = 0; i < 2; ++i) ends_[i]->look(now, ready);
    follow_ends(now);
  }

  // Carrier rules, once the ends have been looked at.
  void follow_ends(int64_t now) {
    for (size_t i = 0; i < 2; ++i) {
      End& end = *ends_[i];
      const bool open = end.open();
      if (open != was_open_[i]) {
        if (open) {
          used_[i] = true;
          opened_at_[i] = now;
        }
        was_open_[i] = open;
        if (options_.follow_carrier) ends_[1 - i]->other_end(open);
      }
      if (open && carrier_drop_due(i) <= now) {
        carrier_dropped_[i] = true;
        end.drop_carrier(options_.carrier_drop[i].by_bytes ? "bytes carried" : "time is up");
        was_open_[i] = false;
        directions_[1 - i].forget_all();
        if (options_.follow_carrier) ends_[1 - i]->other_end(false);
      }
    }
  }

  // When end i's carrier is to be dropped: now once it is due, kNever when it is not to be.
  int64_t carrier_drop_due(size_t i) const {
    const CarrierDrop& drop = options_.carrier_drop[i];
    if (!drop.set || carrier_dropped_[i] || !was_open_[i]) return kNever;
    if (!drop.by_bytes) return opened_at_[i] + drop.after_us;
    const uint64_t carried = directions_[0].counts().carried + directions_[1].counts().carried;
    return carried >= drop.after_bytes ? 0 : kNever;
  }

  std::array<End*, 2> ends_;
  const Options& options_;
  std::array<Direction, 2> directions_;
  std::array<bool, 2> was_open_{};
  std::array<bool, 2> used_{};
  std::array<bool, 2> carrier_dropped_{};
  std::array<int64_t, 2> opened_at_{};
  size_t moved_ = 0;
};

// ------------------------------------------------------------------------------------------------
// Running it

void print_summary(const Cable& cable, const Options& o) {
  std::fprintf(stderr, "brivo_cable: seed %llu\n", static_cast<unsigned long long>(o.faults.seed));
  const char* names[] = {"a to b", "b to a"};
  for (int i = 0; i < 2; ++i) {
    const DirectionCounts& c = cable.direction(i).counts();
    const platform::FaultCounts& f = cable.direction(i).faults().counts();
    const double line_seconds =
        c.first_us < 0 ? 0.0 : static_cast<double>(c.end_us - c.first_us) / 1e6;
    const std::string rate = c.last_rate > 0 ? std::to_string(c.last_rate) + " bps" : "no rate";
    std::fprintf(
        stderr,
        "brivo_cable: %s: %llu bytes carried in %.3f s of line time at %s; "
        "%llu corrupted, %llu dropped, %llu duplicated, %llu in noise bursts, "
        "%llu garbage, %llu unheard\n",
        names[i], static_cast<unsigned long long>(c.carried), line_seconds, rate.c_str(),
        static_cast<unsigned long long>(f.corrupted), static_cast<unsigned long long>(f.dropped),
        static_cast<unsigned long long>(f.duplicated), static_cast<unsigned long long>(f.noise),
        static_cast<unsigned long long>(f.garbage), static_cast<unsigned long long>(c.unheard));
  }
}

int run(Options& o) {
  if (!o.seed_given) o.faults.seed = std::random_device{}() ^ static_cast<uint64_t>(now_us());
  std::array<std::unique_ptr<End>, 2> ends;
  std::string error;
  for (size_t i = 0; i < 2; ++i) {
    ends[i] = make_end(static_cast<char>('a' + i), o.ends[i], o, error);
    if (!ends[i]) {
      std::fprintf(stderr, "brivo_cable: %s\n", error.c_str());
      return 2;
    }
    if (!ends[i]->start(error)) {
      std::fprintf(stderr, "brivo_cable: end %c: %s\n", static_cast<char>('a' + i), error.c_str());
      return 1;
    }
    if (o.bps) ends[i]->set_speed(*o.bps);
  }
  std::printf("%s\n%s\n", ends[0]->address().c_str(), ends[1]->address().c_str());
  std::fflush(stdout);

  // The stop signals are let in only while the cable waits, so none slips in unnoticed between
  // the check of the flag and the wait.
  sigset_t blocked;
  sigset_t waiting;
  sigemptyset(&blocked);
  for (int sig : kStopSignals) sigaddset(&blocked, sig);
  sigprocmask(SIG_BLOCK, &blocked, &waiting);

  Cable cable(*ends[0], *ends[1], o);
  int status = 0;
  while (stop_signal == 0 && !(o.once && cable.done())) {
    if (!cable.step(waiting)) {
      std::fprintf(stderr, "brivo_cable: poll: %s\n", std::strerror(errno));
      status = 1;
      break;
    }
  }
  print_summary(cable, o);
  return status;
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  std::string error;
  switch (parse_options(argc, argv, options, error)) {
    case Parsed::kHelp:
      std::fputs(kUsage, stdout);
      return 0;
    case Parsed::kBad:
      std::fprintf(stderr, "brivo_cable: %s\n(brivo_cable --help lists the options)\n",
                   error.c_str());
      return 2;
    case Parsed::kRun:
      break;
  }
  struct sigaction action {};
  action.sa_handler = request_stop;
  sigemptyset(&action.sa_mask);
  for (int sig : kStopSignals) sigaction(sig, &action, nullptr);
  ::signal(SIGPIPE, SIG_IGN);
  return run(options);
}

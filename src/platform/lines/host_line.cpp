/*
 * Turns a wiring text into a line object and supplies what all kinds of line share: opening for a
 * port, waiting in an open, the clock, the machine's schedule and console messages.
 * make_host_line() picks the kind from the text alone, so a wrong wiring shows up later, when
 * open_for_port() calls open() and prints the reason. Time and scheduling go through the machine
 * given to install(); without one, the clock falls back to the host's and scheduling does nothing.
 */
#include "platform/lines/host_line.h"

#include <poll.h>
#include <time.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <string_view>

#include "platform/lines/fd_line.h"
#include "platform/lines/tcp_line.h"
#include "platform/lines/tty_line.h"
#include "platform/pc/machine.h"

namespace platform {

namespace {

constexpr std::string_view kTcp = "tcp:";
constexpr std::string_view kTcpListen = "tcp-listen:";
constexpr std::string_view kLocal = ",local";

// A wiring that names a kind of line this machine does not have ("udp:..."): a word and a colon
// before any slash, where a device path has none.
bool names_unknown_kind(std::string_view text) {
  // "udp:host:1" has its first colon at 3 after letters alone, so it names a kind; in "/dev/a:b"
  // the slash comes before the colon, so it stays a path.
  const size_t colon = text.find(':');
  if (colon == 0 || colon == std::string_view::npos) return false;
  for (char c : text.substr(0, colon)) {
    // std::isalnum is undefined for negative values, which a plain char above 127 may have, hence
    // the cast.
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-' && c != '+' && c != '.') {
      return false;
    }
  }
  return true;
}

// A line that can never be opened, and says why.
class UnusableLine final : public FdLine {
 public:
  UnusableLine(std::string wiring, std::string reason)
      : wiring_(std::move(wiring)), reason_(std::move(reason)) {}
  std::string describe() const override { return wiring_; }
  bool open(std::string& reason) override {
    reason = reason_;
    return false;
  }
  void close() override {}
  bool carrier() override { return false; }
  ModemLines modem_lines() override { return {}; }
  void set_settings(const LineSettings&) override {}
  void set_dtr(bool) override {}
  void set_rts(bool) override {}

 private:
  ssize_t host_read(uint8_t*, size_t) override { return 0; }
  ssize_t host_write(const uint8_t*, size_t) override { return 0; }
  std::string wiring_;
  std::string reason_;
};

}  // namespace

void HostLine::install(Machine* machine, std::string port_name) {
  machine_ = machine;
  port_name_ = std::move(port_name);
}

// A line that failed stays closed, so each later call tries again and prints again. The hook runs
// after a successful open here, not for a line that was already open.
void HostLine::open_for_port(int com) {
  if (is_open()) return;
  std::string reason;
  open_failed_ = !open(reason);
  if (open_failed_) {
    std::printf("- Can't open COM%d on %s: %s%s\n", com, describe().c_str(), reason.c_str(),
                open_hint_.c_str());
  } else if (open_hook_) {
    open_hook_(*this);
  }
}

bool HostLine::wait_or_leave(int fd, short events) {
  std::vector<pollfd> fds;
  for (;;) {
    // Rebuilt each round because the keyboard appends its own descriptors; `fd` must stay at index
    // 0 for the test below.
    fds.assign(1, pollfd{fd, events, 0});
    int timeout_ms = -1;
    if (wait_keyboard_ != nullptr) {
      wait_keyboard_->add_poll(fds);
      // A lone ESC is known only once its time has run out.
      const int64_t next = wait_keyboard_->next_event();
      if (next != Device::kNever) {
        // Microseconds to milliseconds, rounded up so the sleep doesn't end just short of the
        // event: 2500 left gives 3. A time well past clamps to 0, and a far one to 1000, after
        // which the loop computes it anew.
        timeout_ms = static_cast<int>(std::clamp<int64_t>((next - now()) / 1000 + 1, 0, 1000));
      }
    }
    const int ready = ::poll(fds.data(), fds.size(), timeout_ms);
    if (ready < 0 && errno != EINTR) return true;  // the caller's own call then says why
    if (wait_keyboard_ != nullptr) {
      // The keyboard takes in its keys before the question is asked, and a wish to leave wins over
      // a descriptor that is ready in the same round.
      wait_keyboard_->act(now());
      if (leave_wait_ && leave_wait_()) return false;
    }
    // An error or hang-up on `fd` also sets revents and ends the wait.
    if (ready > 0 && fds[0].revents != 0) return true;
  }
}

int64_t HostLine::program_deadline() const {
  return machine_ != nullptr ? machine_->program_deadline() : kNever;
}

int64_t HostLine::now() const {
  if (machine_ != nullptr) return machine_->now();
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1'000'000 + ts.tv_nsec / 1000;
}

HostLine::Status HostLine::status(bool input) {
  Status s;
  if (input) s.data_ready = available() > 0;
  s.room = room() > 0;
  s.output_empty = output_empty();
  if (input) s.carrier = carrier();
  return s;
}

void HostLine::schedule(int64_t at) {
  if (machine_ != nullptr) machine_->schedule(at);
}

void HostLine::reschedule() {
  if (machine_ != nullptr) machine_->reschedule();
}

void HostLine::say_once(const std::string& text) {
  // Texts are compared whole and kept per line object, so another line may print the same one.
  if (std::find(said_.begin(), said_.end(), text) != said_.end()) return;
  said_.push_back(text);
  std::printf("%s\n", text.c_str());
  std::fflush(stdout);
}

std::unique_ptr<HostLine> make_host_line(const std::string& wiring) {
  const std::string_view text = wiring;
  if (text.starts_with(kTcp)) {
    return std::make_unique<TcpLine>(TcpLine::Role::kConnect, wiring,
                                     std::string(text.substr(kTcp.size())));
  }
  if (text.starts_with(kTcpListen)) {
    return std::make_unique<TcpLine>(TcpLine::Role::kListen, wiring,
                                     std::string(text.substr(kTcpListen.size())));
  }
  // Must follow the two tcp tests, since "tcp:" is itself a word and a colon and would be refused
  // here.
  if (names_unknown_kind(text)) {
    const std::string kind(text.substr(0, text.find(':') + 1));
    return std::make_unique<UnusableLine>(
        wiring, "no kind of line \"" + kind +
                    "\" (a device path, tcp:HOST:PORT or tcp-listen:[HOST:]PORT)");
  }
  // "/dev/ttyS0,local" opens "/dev/ttyS0" with the flag true; on a tcp wiring the suffix isn't
  // looked for.
  if (text.ends_with(kLocal)) {
    return std::make_unique<TtyLine>(std::string(text.substr(0, text.size() - kLocal.size())),
                                     true);
  }
  return std::make_unique<TtyLine>(wiring, false);
}

}  // namespace platform

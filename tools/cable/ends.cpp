#include "tools/cable/ends.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <optional>

#include "platform/lines/fd_line.h"
#include "platform/lines/tty_line.h"

namespace cable {

namespace {

using platform::retry_eintr;
using platform::UniqueFd;

// A pty master gives no event for its slave being opened: the cable looks every few milliseconds.
constexpr int64_t kOpenCheckUs = 5000;
#ifdef B4000000
constexpr speed_t kFastest = B4000000;
#else
constexpr speed_t kFastest = B921600;
#endif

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
  std::optional<bool> input_taken() const override {
    // Asked of the slave itself, which the cable opening it a moment changes nothing for; a
    // program that holds it exclusively keeps an unprivileged cable out. Its poll counts bytes
    // still on their way into its input too, which its count of input does not.
    const UniqueFd slave(retry_eintr(
        [&] { return ::open(slave_.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC); }));
    if (!slave) return std::nullopt;
    pollfd p{slave.get(), POLLIN, 0};
    if (retry_eintr([&] { return ::poll(&p, 1, 0); }) < 0) return std::nullopt;
    return (p.revents & POLLIN) == 0;
  }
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
  std::optional<bool> input_taken() const override {
    int count = 0;
    if (!peer_) return true;
    if (::ioctl(peer_.get(), TIOCOUTQ, &count) != 0) return std::nullopt;
    return count == 0;
  }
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

}  // namespace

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

}  // namespace cable

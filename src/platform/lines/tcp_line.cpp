#include "platform/lines/tcp_line.h"

#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <memory>

#include "platform/pc/signals.h"

namespace platform {

namespace {

// How long a connection may take to be made before open() gives up.
constexpr std::chrono::milliseconds kConnectTimeout{10000};
// The kernel's share of the line's buffering, each way: it doubles what it is asked for and keeps
// a floor of its own, so that a connection whose peer reads nothing holds some 6 KB, both lines'
// buffers included (see the test of the line).
constexpr int kSocketBuffer = 1024;
constexpr int kSegment = 256;
constexpr long kHighestPort = 65535;
// How long close() waits for the peer to take what is still queued.
constexpr std::chrono::milliseconds kCloseLimit{1000};

constexpr char kDefaultListenHost[] = "127.0.0.1";

struct AddrinfoFree {
  void operator()(addrinfo* list) const { ::freeaddrinfo(list); }
};
using Addresses = std::unique_ptr<addrinfo, AddrinfoFree>;

// Splits "HOST:PORT", "[V6]:PORT" or (given a default host) "PORT".
bool split_host_port(const std::string& text, const char* default_host, std::string& host,
                     std::string& port) {
  size_t colon;
  if (!text.empty() && text.front() == '[') {
    const size_t close = text.find(']');
    if (close == std::string::npos || close + 1 >= text.size() || text[close + 1] != ':') {
      return false;
    }
    host = text.substr(1, close - 1);
    colon = close + 1;
  } else if ((colon = text.rfind(':')) != std::string::npos) {
    host = text.substr(0, colon);
  } else {
    if (default_host == nullptr) return false;
    host = default_host;
    colon = std::string::npos;
  }
  port = colon == std::string::npos ? text : text.substr(colon + 1);
  return !host.empty() && !port.empty();
}

// A port given as a number must be one a connection can have; a name is left to the lookup.
bool valid_port(const std::string& port) {
  if (port.find_first_not_of("0123456789") != std::string::npos) return true;
  if (port.size() > 5) return false;
  const long n = std::stol(port);
  return n >= 1 && n <= kHighestPort;
}

bool look_up(const std::string& host, const std::string& port, int flags, Addresses& found,
             std::string& reason) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = flags;
  addrinfo* list = nullptr;
  const int rc = ::getaddrinfo(host.c_str(), port.c_str(), &hints, &list);
  if (rc != 0) {
    reason = "can't find " + host + " port " + port + ": " +
             (rc == EAI_SYSTEM ? std::strerror(errno) : ::gai_strerror(rc));
    return false;
  }
  found.reset(list);
  return true;
}

std::string numeric_address(const addrinfo& address) {
  char host[NI_MAXHOST] = "?";
  ::getnameinfo(address.ai_addr, address.ai_addrlen, host, sizeof host, nullptr, 0, NI_NUMERICHOST);
  return host;
}

void set_int_option(int fd, int level, int name, int value) {
  ::setsockopt(fd, level, name, &value, sizeof value);
}

// Small buffers, set before connect() or listen() so that the window is chosen to match. Segments
// are kept well below the buffers too: a window smaller than one segment (loopback's are 64 KiB)
// lets the connection stall in its silly-window avoidance until a persist timer fires, and one
// of only a segment or two waits for delayed acknowledgements (a 6 MB file took 37 s with 1 KiB
// segments here, 7 s with these).
void size_buffers(int fd) {
  set_int_option(fd, SOL_SOCKET, SO_SNDBUF, kSocketBuffer);
  set_int_option(fd, SOL_SOCKET, SO_RCVBUF, kSocketBuffer);
  set_int_option(fd, IPPROTO_TCP, TCP_MAXSEG, kSegment);
}

UniqueFd stream_socket(const addrinfo& address) {
  return UniqueFd(::socket(address.ai_family, address.ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC,
                           address.ai_protocol));
}

// Waits for a non-blocking connect to finish. Returns 0 or the error it ended with.
int finish_connect(int fd, std::chrono::steady_clock::time_point deadline) {
  std::fflush(stdout);  // what the program printed is seen before the wait
  pollfd p{fd, POLLOUT, 0};
  const int ready = retry_eintr([&] { return ::poll(&p, 1, milliseconds_until(deadline)); });
  if (ready < 0) return errno;
  if (ready == 0) return ETIMEDOUT;
  int err = 0;
  socklen_t size = sizeof err;
  if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &size) != 0) return errno;
  return err;
}

bool accept_failed_for_now(int err) {
  return err == EAGAIN || err == EWOULDBLOCK || err == ECONNABORTED || err == EPROTO;
}

}  // namespace

TcpLine::TcpLine(Role role, std::string wiring, const std::string& address)
    : role_(role), wiring_(std::move(wiring)) {
  const bool listen = role == Role::kListen;
  if (!split_host_port(address, listen ? kDefaultListenHost : nullptr, host_, port_)) {
    malformed_ = listen ? "expected tcp-listen:[HOST:]PORT" : "expected tcp:HOST:PORT";
  } else if (!valid_port(port_)) {
    malformed_ = "no port " + port_ + " (ports are 1 to 65535)";
  }
}

void TcpLine::set_settings(const LineSettings& settings) {
  if (settings.bps <= 0) return;
  bps_ = settings.bps;
  bits_ = settings.character_bits();
  set_rate(bps_, bits_);
}

bool TcpLine::open(std::string& reason) {
  if (is_open()) return true;
  if (!malformed_.empty()) {
    reason = malformed_;
    return false;
  }
  UniqueFd connection;
  const bool made = role_ == Role::kConnect ? connect_to_peer(connection, reason)
                                            : wait_for_peer(connection, reason);
  if (!made) return false;
  size_buffers(connection.get());
  // Blocks of the protocol go out as they are written, not held back to fill a segment.
  set_int_option(connection.get(), IPPROTO_TCP, TCP_NODELAY, 1);
  attach(std::move(connection));
  set_rate(bps_, bits_);
  return true;
}

bool TcpLine::connect_to_peer(UniqueFd& connection, std::string& reason) {
  Addresses found;
  if (!look_up(host_, port_, 0, found, reason)) return false;
  const auto deadline = std::chrono::steady_clock::now() + kConnectTimeout;
  int err = 0;
  std::string tried;
  for (const addrinfo* a = found.get(); a != nullptr; a = a->ai_next) {
    UniqueFd fd = stream_socket(*a);
    if (!fd) {
      err = errno;
      continue;
    }
    size_buffers(fd.get());
    tried = numeric_address(*a);
    // A connect interrupted by a signal goes on in the background, just as one in progress.
    if (::connect(fd.get(), a->ai_addr, a->ai_addrlen) == 0) {
      err = 0;
    } else if (errno == EINPROGRESS || errno == EINTR) {
      err = finish_connect(fd.get(), deadline);
    } else {
      err = errno;
    }
    if (err == 0) {
      connection = std::move(fd);
      return true;
    }
    if (err == ETIMEDOUT) break;  // the time is up for every address
  }
  reason = failure("connect to " + (tried.empty() ? host_ : tried) + " port " + port_, err);
  return false;
}

bool TcpLine::wait_for_peer(UniqueFd& connection, std::string& reason) {
  Addresses found;
  if (!look_up(host_, port_, AI_PASSIVE, found, reason)) return false;
  const addrinfo& a = *found;
  const std::string where = "listen on " + numeric_address(a) + " port " + port_;
  UniqueFd listener = stream_socket(a);
  if (!listener) {
    reason = failure(where, errno);
    return false;
  }
  set_int_option(listener.get(), SOL_SOCKET, SO_REUSEADDR, 1);
  size_buffers(listener.get());
  if (::bind(listener.get(), a.ai_addr, a.ai_addrlen) != 0 || ::listen(listener.get(), 1) != 0) {
    reason = failure(where, errno);
    return false;
  }
  say_once("+ " + port_name() + " waits for its peer on " + numeric_address(a) + " port " + port_);
  // The port is not the program's until its peer is there: a break ends the program here, as it
  // does before the port opens, and so does SIGTERM (its handler is the same throughout).
  const BreakEndsProgram unhooked;
  for (;;) {
    // No timeout: the line is there once its peer is, unless the operator leaves the wait (ESC).
    if (!wait_or_leave(listener.get(), POLLIN)) {
      reason = "the wait for a peer was left with ESC";
      return false;
    }
    UniqueFd peer(retry_eintr(
        [&] { return ::accept4(listener.get(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC); }));
    if (peer) {
      connection = std::move(peer);
      return true;  // the listener closes here: one peer only
    }
    if (!accept_failed_for_now(errno)) {
      reason = failure(where, errno);
      return false;
    }
  }
}

void TcpLine::close() {
  if (!is_open()) return;
  finish_output(kCloseLimit);
  // A FIN rather than a reset: unread input at close would make the kernel reset the connection,
  // and a reset can cost the peer the last bytes sent to it.
  ::shutdown(fd(), SHUT_WR);
  host_flush_input();
  detach();
}

ModemLines TcpLine::modem_lines() {
  const bool on = carrier();
  return {.cts = on, .dsr = on, .ri = false, .dcd = on};
}

ssize_t TcpLine::host_read(uint8_t* data, size_t size) {
  return ::recv(fd(), data, size, 0);
}

ssize_t TcpLine::host_write(const uint8_t* data, size_t size) {
  // A peer that has gone must give EPIPE here, not a SIGPIPE that ends the program.
  return ::send(fd(), data, size, MSG_NOSIGNAL);
}

void TcpLine::host_flush_input() {
  // A connection has no input queue to flush: read and drop what has arrived, within reason.
  uint8_t scratch[4096];
  for (int i = 0; i < 16; ++i) {
    const ssize_t n = retry_eintr([&] { return ::recv(fd(), scratch, sizeof scratch, 0); });
    if (n == 0) go_away();
    if (n <= 0) return;
  }
}

short TcpLine::hangup_events() const {
#ifdef POLLRDHUP
  return POLLRDHUP;  // the peer closed its end, even while its last bytes wait to be read
#else
  return 0;
#endif
}

}  // namespace platform

// brivo_relay: a TCP link between two programs with a fault on it, for tests.
//
//   brivo_relay TARGET_PORT [--corrupt-frame K]
//
// Listens on 127.0.0.1 at a free port, prints that port on a line of its own, takes one
// connection (end a), connects to 127.0.0.1:TARGET_PORT (end b) and moves bytes both ways until
// either end closes. With --corrupt-frame K the first byte of the K-th 133-byte frame from a to
// b (a frame start, 01h) becomes 00h: the frame start is destroyed on the line. Frames are
// counted from the start of the stream, so K should lie before the first go-back.
//
// The relay holds almost nothing: small socket buffers set before the connections are made, and
// a few hundred bytes in hand at a time, so that the link buffers about as little as a serial
// line would.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

constexpr int kSocketBuffer = 1024;
constexpr size_t kChunk = 256;
constexpr size_t kFrame = 133;
constexpr unsigned char kSoh = 0x01;

void small_buffers(int fd) {
  const int size = kSocketBuffer;
  ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
  ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
}

sockaddr_in loopback(int port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}

// Bytes on their way in one direction.
struct Flow {
  int from;
  int to;
  std::vector<unsigned char> held;
  long long offset = 0;       // bytes taken from `from` so far
  long long corrupt_at = -1;  // offset of the byte to spoil, or -1
  bool open = true;
};

// Moves what `from` has, at most a chunk at a time, once the last chunk has gone on.
bool pump(Flow& f) {
  if (!f.held.empty()) {
    const ssize_t n = ::send(f.to, f.held.data(), f.held.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) f.held.erase(f.held.begin(), f.held.begin() + n);
    if (n < 0 && errno != EAGAIN && errno != EINTR) return false;
    return true;
  }
  unsigned char buffer[kChunk];
  const ssize_t n = ::recv(f.from, buffer, sizeof buffer, MSG_DONTWAIT);
  if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) return false;
  if (n < 0) return true;
  for (ssize_t i = 0; i < n; ++i, ++f.offset) {
    if (f.offset == f.corrupt_at && buffer[i] == kSoh) buffer[i] = 0x00;
  }
  f.held.assign(buffer, buffer + n);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: brivo_relay TARGET_PORT [--corrupt-frame K]\n");
    return 2;
  }
  const int target = std::atoi(argv[1]);
  long long corrupt_frame = -1;
  if (argc >= 4 && std::string(argv[2]) == "--corrupt-frame") corrupt_frame = std::atoll(argv[3]);

  const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  const int yes = 1;
  ::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  small_buffers(listener);
  sockaddr_in here = loopback(0);
  socklen_t length = sizeof here;
  if (::bind(listener, reinterpret_cast<sockaddr*>(&here), sizeof here) != 0 ||
      ::listen(listener, 1) != 0 ||
      ::getsockname(listener, reinterpret_cast<sockaddr*>(&here), &length) != 0) {
    std::fprintf(stderr, "brivo_relay: can't listen: %s\n", std::strerror(errno));
    return 1;
  }
  std::printf("%d\n", ntohs(here.sin_port));
  std::fflush(stdout);

  const int a = ::accept(listener, nullptr, nullptr);
  ::close(listener);
  const int b = ::socket(AF_INET, SOCK_STREAM, 0);
  small_buffers(b);
  const sockaddr_in there = loopback(target);
  if (a < 0 || ::connect(b, reinterpret_cast<const sockaddr*>(&there), sizeof there) != 0) {
    std::fprintf(stderr, "brivo_relay: can't connect: %s\n", std::strerror(errno));
    return 1;
  }
  for (int fd : {a, b}) ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);

  Flow forward{a, b, {}};
  Flow back{b, a, {}};
  if (corrupt_frame > 0) forward.corrupt_at = (corrupt_frame - 1) * static_cast<long long>(kFrame);
  while (forward.open && back.open) {
    pollfd fds[2] = {{a, 0, 0}, {b, 0, 0}};
    fds[0].events = static_cast<short>((forward.held.empty() ? POLLIN : 0) |
                                        (back.held.empty() ? 0 : POLLOUT));
    fds[1].events = static_cast<short>((back.held.empty() ? POLLIN : 0) |
                                        (forward.held.empty() ? 0 : POLLOUT));
    if (::poll(fds, 2, 1000) < 0 && errno != EINTR) break;
    forward.open = pump(forward);
    back.open = pump(back);
  }
  ::close(a);
  ::close(b);
  return 0;
}

// The floor for the per-block cost over TCP: a bare program that sends 133-byte frames (a start
// byte, the block number and its complement, 128 bytes, a CRC-16) through a socket set up as
// the program's TCP lines are (1 KB buffers each way, 256-byte segments, no delay), and one that
// receives them, checks each frame's CRC and answers with a 3-byte reply, every frame (as a
// windowed transfer does) or only the last (as one in Overdrive does). Run one of each on the
// two TCP ends of the cable (bench/per_byte.sh does); each prints its CPU time per block.
//
//   bare_tcp send|receive HOST:PORT BLOCKS [every|last]
#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

constexpr int kFrame = 133;
constexpr int kBody = 128;

uint16_t crc16(const uint8_t* data, int size) {
  static const std::array<uint16_t, 256> table = [] {
    std::array<uint16_t, 256> t{};
    for (int i = 0; i < 256; ++i) {
      uint16_t c = static_cast<uint16_t>(i << 8);
      for (int b = 0; b < 8; ++b) c = static_cast<uint16_t>(c & 0x8000 ? (c << 1) ^ 0x1021 : c << 1);
      t[i] = c;
    }
    return t;
  }();
  uint16_t crc = 0;
  for (int i = 0; i < size; ++i) crc = static_cast<uint16_t>((crc << 8) ^ table[(crc >> 8) ^ data[i]]);
  return crc;
}

int connect_to(const std::string& address) {
  const size_t colon = address.rfind(':');
  if (colon == std::string::npos) return -1;
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (getaddrinfo(address.substr(0, colon).c_str(), address.substr(colon + 1).c_str(), &hints,
                  &found) != 0) {
    return -1;
  }
  const int fd = socket(found->ai_family, SOCK_STREAM, 0);
  const int buffer = 1024, segment = 256, on = 1;
  setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &buffer, sizeof buffer);
  setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &buffer, sizeof buffer);
  setsockopt(fd, IPPROTO_TCP, TCP_MAXSEG, &segment, sizeof segment);
  const int rc = connect(fd, found->ai_addr, found->ai_addrlen);
  freeaddrinfo(found);
  if (rc != 0) return -1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
  return fd;
}

double cpu_seconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  const auto of = [](const timeval& t) { return t.tv_sec + t.tv_usec / 1e6; };
  return of(usage.ru_utime) + of(usage.ru_stime);
}

void wait_for(int fd, short events) {
  pollfd p{fd, events, 0};
  while (poll(&p, 1, -1) < 0 && errno == EINTR) {
  }
}

// Sends `blocks` frames, reading replies as they come, until `replies` of them have come.
void send_frames(int fd, long blocks, long replies) {
  std::array<uint8_t, kFrame> frame{};
  std::array<uint8_t, 1024> in{};
  long reply_bytes = 0;
  const auto drain = [&] {
    ssize_t n;
    while ((n = recv(fd, in.data(), in.size(), 0)) > 0) reply_bytes += n;
  };
  for (long b = 1; b <= blocks; ++b) {
    frame[0] = 0x01;
    frame[1] = static_cast<uint8_t>(b);
    frame[2] = static_cast<uint8_t>(~b);
    for (int i = 0; i < kBody; ++i) frame[3 + i] = static_cast<uint8_t>(b * 7 + i);
    const uint16_t crc = crc16(frame.data() + 3, kBody);
    frame[131] = static_cast<uint8_t>(crc >> 8);
    frame[132] = static_cast<uint8_t>(crc);
    int sent = 0;
    while (sent < kFrame) {
      const ssize_t n = send(fd, frame.data() + sent, kFrame - sent, 0);
      if (n > 0) {
        sent += static_cast<int>(n);
      } else {
        drain();
        wait_for(fd, POLLOUT | POLLIN);  // the replies must go on being read
      }
    }
    drain();
  }
  while (reply_bytes < replies * 3) {
    wait_for(fd, POLLIN);
    drain();
  }
}

// Takes `blocks` frames, checks each, and replies as asked. False if a frame was bad.
bool receive_frames(int fd, long blocks, bool every) {
  std::array<uint8_t, 1024> in{};
  std::array<uint8_t, kFrame> frame{};
  int have = 0;
  long got = 0;
  bool ok = true;
  while (got < blocks) {
    const ssize_t n = recv(fd, in.data(), in.size(), 0);
    if (n == 0) return false;
    if (n < 0) {
      wait_for(fd, POLLIN);
      continue;
    }
    for (ssize_t i = 0; i < n; ++i) {
      frame[have++] = in[i];
      if (have < kFrame) continue;
      have = 0;
      ++got;
      const uint16_t crc = crc16(frame.data() + 3, kBody);
      if (frame[0] != 0x01 || frame[131] != (crc >> 8) || frame[132] != (crc & 0xFF)) ok = false;
      if (every || got == blocks) {
        const uint8_t reply[3] = {0x06, frame[1], static_cast<uint8_t>(~frame[1])};
        int sent = 0;
        while (sent < 3) {
          const ssize_t w = send(fd, reply + sent, 3 - sent, 0);
          if (w > 0) sent += static_cast<int>(w);
          else wait_for(fd, POLLOUT);
        }
      }
    }
  }
  return ok;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: bare_tcp send|receive HOST:PORT BLOCKS [every|last]\n");
    return 2;
  }
  const std::string role = argv[1];
  const long blocks = std::strtol(argv[3], nullptr, 10);
  const bool every = argc < 5 || std::strcmp(argv[4], "last") != 0;
  const int fd = connect_to(argv[2]);
  if (fd < 0 || blocks < 1) {
    std::fprintf(stderr, "bare_tcp: cannot connect to %s\n", argv[2]);
    return 1;
  }
  const double before = cpu_seconds();
  bool ok = true;
  if (role == "send") {
    send_frames(fd, blocks, every ? blocks : 1);
  } else {
    ok = receive_frames(fd, blocks, every);
  }
  const double cpu = cpu_seconds() - before;
  std::printf("bare %s: %ld blocks, replies %s, %.3f s CPU, %.2f us a block%s\n", role.c_str(),
              blocks, every ? "every block" : "last block", cpu, 1e6 * cpu / blocks,
              ok ? "" : " (bad frames)");
  close(fd);
  return ok ? 0 : 1;
}

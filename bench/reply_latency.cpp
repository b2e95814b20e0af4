// Reply latency: how long `brivo R` takes to answer, from the last byte of what it answers
// reaching its line to the first byte of its reply leaving it.
//
//   build/reply_latency BRIVO BPS [FILES] [BLOCKS] [stream]
//
// The bench is a scripted sender on a pty of its own, the pty set to BPS, and brivo R on the
// slave (with /B at that rate). It sends FILES files (3) of BLOCKS data blocks (8) each, one block
// at a time (a window of one, as a stop-and-wait sender keeps), its bytes leaving at the line's
// rate as a cable would give them, and times every reply at the master: each block's ACK (the
// header's included) and the NAK of each file's first EOT. With `stream` the data blocks and the
// EOT go back to back in Overdrive, as a streaming sender sends them, and only the header's ACK and
// the EOT's NAK are timed. It prints one line per kind: the median, the smallest and the largest,
// in milliseconds, and then "ok" or why the batch failed. The environment is passed on, so
// BRIVO_FOSSIL=none measures the built-in driver; UNPACED=1 writes each frame at once, as a sender
// faster than the line does (a pty pair with no line behind it).
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

namespace {

constexpr uint8_t SOH = 0x01, EOT = 0x04, ACK = 0x06, CRC_REQUEST = 0x43;
constexpr int64_t kReplyLimitMicros = 10'000'000;

int64_t now_micros() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts.tv_sec * 1'000'000LL + ts.tv_nsec / 1000;
}

void sleep_until(int64_t micros) {
  timespec ts{static_cast<time_t>(micros / 1'000'000),
              static_cast<long>(micros % 1'000'000) * 1000};
  while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr) == EINTR) {
  }
}

uint16_t crc16(const uint8_t* data, size_t n) {
  uint16_t crc = 0;
  for (size_t i = 0; i < n; ++i) {
    crc ^= static_cast<uint16_t>(data[i] << 8);
    for (int b = 0; b < 8; ++b)
      crc = (crc & 0x8000) ? static_cast<uint16_t>(crc << 1 ^ 0x1021) : crc << 1;
  }
  return crc;
}

std::vector<uint8_t> frame(int number, const std::vector<uint8_t>& body) {
  std::vector<uint8_t> f{SOH, static_cast<uint8_t>(number), static_cast<uint8_t>(~number)};
  f.insert(f.end(), body.begin(), body.end());
  const uint16_t crc = crc16(body.data(), body.size());
  f.push_back(static_cast<uint8_t>(crc >> 8));
  f.push_back(static_cast<uint8_t>(crc));
  return f;
}

class Sender {
 public:
  Sender(int master, long bps)
      : fd_(master), char_micros_(std::getenv("UNPACED") ? 0.0 : 10'000'000.0 / bps) {}

  // Writes the bytes at the line's rate, from now or from where the last ones ended; returns
  // when the last has been written.
  void send(const std::vector<uint8_t>& bytes) {
    const int64_t start = std::max(now_micros(), line_free_);
    for (size_t i = 0; i < bytes.size(); ++i) {
      sleep_until(start + static_cast<int64_t>(static_cast<double>(i) * char_micros_));
      while (::write(fd_, &bytes[i], 1) != 1) {
      }
    }
    last_in_ = now_micros();
    line_free_ = start + static_cast<int64_t>(static_cast<double>(bytes.size()) * char_micros_);
  }
  // Reads one three-byte reply; false when none came. `latency` is from the last byte sent.
  bool reply(uint8_t kind, int number, double& latency) {
    std::vector<uint8_t> got;
    int64_t first = -1;
    const int64_t limit = now_micros() + kReplyLimitMicros;
    while (got.size() < 3) {
      pollfd p{fd_, POLLIN, 0};
      const int left = static_cast<int>((limit - now_micros()) / 1000);
      if (left <= 0 || ::poll(&p, 1, left) <= 0) return false;
      uint8_t buf[64];
      const ssize_t n = ::read(fd_, buf, sizeof buf);
      if (n <= 0) return false;
      if (first < 0) first = now_micros();
      got.insert(got.end(), buf, buf + n);
      // Bytes before the one looked for (a repeated request) are passed over.
      while (!got.empty() && got[0] != kind) got.erase(got.begin());
      if (got.empty()) first = -1;
    }
    latency = static_cast<double>(first - last_in_) / 1000.0;
    return got[1] == static_cast<uint8_t>(number) && got[2] == static_cast<uint8_t>(~number);
  }

 private:
  int fd_;
  double char_micros_;
  int64_t last_in_ = 0;
  int64_t line_free_ = 0;
};

struct Samples {
  const char* name;
  std::vector<double> ms;
  void print() {
    if (ms.empty()) return;
    std::sort(ms.begin(), ms.end());
    std::printf("%-12s median %7.2f ms  min %7.2f  max %7.2f  (%zu)\n", name, ms[ms.size() / 2],
                ms.front(), ms.back(), ms.size());
  }
};

bool fail(const char* why) {
  std::printf("failed: %s\n", why);
  return false;
}

bool run_batch(Sender& s, int files, int blocks, bool stream, Samples& acks, Samples& eots) {
  double ms = 0;
  for (int f = 0; f <= files; ++f) {
    if (!s.reply(CRC_REQUEST, 0, ms)) return fail("no request for the header");
    if (f == files) break;
    std::vector<uint8_t> header(128, 0);
    const int32_t length = blocks * 128;
    std::memcpy(header.data(), &length, 4);
    const uint32_t stamp = 694182600;
    std::memcpy(header.data() + 4, &stamp, 4);
    std::snprintf(reinterpret_cast<char*>(header.data() + 8), 17, "lat%d.bin", (f + 1) % 1000);
    std::snprintf(reinterpret_cast<char*>(header.data() + 25), 15, "BENCH");
    header[40] = stream ? 1 : 0;
    s.send(frame(0, header));
    if (!s.reply(ACK, 0, ms)) return fail("no ACK for the header");
    acks.ms.push_back(ms);
    std::vector<uint8_t> run;
    for (int b = 1; b <= blocks; ++b) {
      const std::vector<uint8_t> f_bytes =
          frame(b, std::vector<uint8_t>(128, static_cast<uint8_t>(b * 7 + f)));
      if (stream) {
        run.insert(run.end(), f_bytes.begin(), f_bytes.end());
        continue;
      }
      s.send(f_bytes);
      if (!s.reply(ACK, b, ms)) return fail("no ACK for a block");
      acks.ms.push_back(ms);
    }
    run.push_back(EOT);
    s.send(run);
    if (!s.reply(CRC_REQUEST, blocks + 1, ms)) return fail("no NAK for the first EOT");
    eots.ms.push_back(ms);
    s.send({EOT});
    if (!s.reply(ACK, blocks + 1, ms)) return fail("no ACK for the second EOT");
  }
  s.send({EOT});
  if (!s.reply(CRC_REQUEST, 0, ms)) return fail("no NAK for the end of the batch");
  s.send({EOT});
  if (!s.reply(ACK, 0, ms)) return fail("no ACK for the end of the batch");
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s BRIVO BPS [FILES] [BLOCKS] [stream]\n", argv[0]);
    return 2;
  }
  const std::string brivo = std::filesystem::absolute(argv[1]);
  const long bps = std::atol(argv[2]);
  const int files = argc > 3 ? std::atoi(argv[3]) : 3;
  const int blocks = argc > 4 ? std::atoi(argv[4]) : 8;
  const bool stream = argc > 5 && std::strcmp(argv[5], "stream") == 0;
  const int master = ::posix_openpt(O_RDWR | O_NOCTTY);
  if (master < 0 || ::grantpt(master) != 0 || ::unlockpt(master) != 0) return 2;
  const std::string slave = ::ptsname(master);
  termios tio{};
  ::tcgetattr(master, &tio);
  ::cfmakeraw(&tio);
  const speed_t speeds[][2] = {{300, B300},     {600, B600},      {1200, B1200},   {2400, B2400},
                               {4800, B4800},   {9600, B9600},    {19200, B19200}, {38400, B38400},
                               {57600, B57600}, {115200, B115200}};
  for (const auto& s : speeds) {
    if (s[0] == static_cast<speed_t>(bps)) {
      ::cfsetispeed(&tio, s[1]);
      ::cfsetospeed(&tio, s[1]);
    }
  }
  ::tcsetattr(master, TCSANOW, &tio);
  char dir[] = "/tmp/reply_latency.XXXXXX";
  if (::mkdtemp(dir) == nullptr) return 2;
  const pid_t child = ::fork();
  if (child == 0) {
    if (::chdir(dir) != 0) ::_exit(2);
    const int out = ::open("console.txt", O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ::dup2(out, 1);
    ::setenv("BRIVO_COM3", slave.c_str(), 1);
    const std::string rate = "/B" + std::to_string(bps);
    ::execl(brivo.c_str(), brivo.c_str(), rate.c_str(), "R", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  Sender sender(master, bps);
  Samples acks{"block ACK", {}}, eots{"EOT NAK", {}};
  const bool ok = run_batch(sender, files, blocks, stream, acks, eots);
  int status = 0;
  if (!ok) ::kill(child, SIGTERM);
  ::waitpid(child, &status, 0);
  std::printf("reply latency at %ld bps, %d files of %d blocks%s, last byte in to first byte out\n",
              bps, files, blocks, stream ? " streamed" : "");
  acks.print();
  eots.print();
  std::printf("%s (brivo R status %d)\n", ok ? "ok" : "failed",
              WIFEXITED(status) ? WEXITSTATUS(status) : -1);
  std::filesystem::remove_all(dir);
  return ok ? 0 : 1;
}

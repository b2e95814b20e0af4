// The virtual cable on its own: what goes in at one end comes out at the other, unchanged or
// spoiled exactly as asked, at the rate asked, and the cable ends when it should.
#include <gtest/gtest.h>
#include <poll.h>
#include <termios.h>

#include <string>
#include <thread>
#include <vector>

#include "e2e/e2e_kit.h"

namespace {

using e2e::Cable;
using e2e::Clock;
using e2e::milliseconds;

// A program's end of the cable: the slave, opened as a serial device would be.
class Slave {
 public:
  explicit Slave(const std::string& path)
      : fd_(::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK)) {}
  ~Slave() { close(); }
  Slave(const Slave&) = delete;
  Slave& operator=(const Slave&) = delete;
  int fd() const { return fd_; }
  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

  // Writes everything, or gives up after a few seconds of a stalled line.
  void send(const std::string& bytes) {
    size_t done = 0;
    const Clock::time_point deadline = Clock::now() + milliseconds(10000);
    while (done < bytes.size() && Clock::now() < deadline) {
      const ssize_t n = ::write(fd_, bytes.data() + done, bytes.size() - done);
      if (n > 0) {
        done += static_cast<size_t>(n);
      } else {
        pollfd p{fd_, POLLOUT, 0};
        ::poll(&p, 1, 100);
      }
    }
  }
  // Whatever arrives within `limit`, stopping early once `want` bytes are in.
  std::string receive(size_t want, milliseconds limit) {
    std::string got;
    const Clock::time_point deadline = Clock::now() + limit;
    char buffer[4096];
    while (got.size() < want) {
      const auto left = std::chrono::duration_cast<milliseconds>(deadline - Clock::now());
      if (left.count() <= 0) break;
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      const ssize_t n = ::read(fd_, buffer, sizeof buffer);
      if (n > 0) got.append(buffer, static_cast<size_t>(n));
    }
    return got;
  }

 private:
  int fd_;
};

// The cable notices an opened end within milliseconds and drops what is sent before; probe until
// a byte gets through, so that the real bytes of a test all arrive.
bool connect(Slave& from, Slave& to) {
  for (int probe = 1; probe < 200; ++probe) {
    from.send(std::string(1, static_cast<char>(0x80 | (probe & 0x7F))));
    const std::string got = to.receive(1, milliseconds(10));
    if (!got.empty() && static_cast<uint8_t>(got.back()) == (0x80 | (probe & 0x7F))) return true;
  }
  return false;
}

class CableTest : public ::testing::Test {
 protected:
  e2e::TempDir dir;
};

TEST_F(CableTest, CarriesBytesBothWaysUnchangedAndEchoesNothing) {
  Cable cable(dir.path());
  ASSERT_TRUE(cable.ready()) << cable.child().console();
  Slave a(cable.a());
  Slave b(cable.b());
  ASSERT_GE(a.fd(), 0);
  ASSERT_GE(b.fd(), 0);
  // Nobody has made these slaves raw but the cable.
  termios tio{};
  ASSERT_EQ(::tcgetattr(b.fd(), &tio), 0);
  EXPECT_EQ(tio.c_lflag & (ECHO | ICANON), 0u);
  EXPECT_EQ(tio.c_oflag & OPOST, 0u);
  ASSERT_TRUE(connect(a, b));

  // Every byte value, control characters included, and more than one block of the cable.
  const std::string forth = e2e::random_bytes(100000, 1);
  const std::string back = e2e::random_bytes(70000, 2);
  // Both ways at once, as a transfer does; more than the cable and the ptys hold, so each side
  // must be read while it is written.
  std::thread sender_a([&] { a.send(forth); });
  std::thread sender_b([&] { b.send(back); });
  std::string at_b;
  std::thread reader_b([&] { at_b = b.receive(forth.size(), milliseconds(8000)); });
  const std::string at_a = a.receive(back.size(), milliseconds(8000));
  reader_b.join();
  sender_a.join();
  sender_b.join();
  EXPECT_EQ(at_b, forth);
  EXPECT_EQ(at_a, back);
  // Neither end hears its own bytes again.
  EXPECT_EQ(a.receive(1, milliseconds(50)), "");
  EXPECT_EQ(b.receive(1, milliseconds(50)), "");
}

// Frames as a sender streams them: SOH, number, complement, 128 bytes, two check bytes. The body
// holds 0x01 bytes that start no frame, one of them followed by a byte and a non-complement.
std::string frames(int count) {
  std::string stream;
  for (int n = 1; n <= count; ++n) {
    stream += '\x01';
    stream += static_cast<char>(n);
    stream += static_cast<char>(n ^ 0xFF);
    std::string body = e2e::random_bytes(128, static_cast<uint32_t>(n));
    body[10] = '\x01';
    body[40] = '\x01';
    body[41] = '\x05';
    body[42] = '\x05';
    stream += body + "\x12\x34";
  }
  return stream;
}

TEST_F(CableTest, CorruptSohSpoilsTheKthFrameStartOnlyAndOnlyFromAToB) {
  Cable cable(dir.path(), {"--corrupt-soh", "7"});
  ASSERT_TRUE(cable.ready()) << cable.child().console();
  Slave a(cable.a());
  Slave b(cable.b());
  ASSERT_TRUE(connect(a, b));

  const std::string sent = frames(20);
  std::string expected = sent;
  expected[6 * 133] = '\x00';
  a.send(sent);
  EXPECT_EQ(b.receive(sent.size(), milliseconds(5000)), expected);
  b.send(sent);
  EXPECT_EQ(a.receive(sent.size(), milliseconds(5000)), sent);
}

TEST_F(CableTest, DropBytesTakesOutTheRangeCountedFromTheFirstByte) {
  Cable cable(dir.path(), {"--drop-bytes", "1000:7"});
  ASSERT_TRUE(cable.ready()) << cable.child().console();
  Slave a(cable.a());
  Slave b(cable.b());
  // Probing would move the offsets: wait for the cable to see both ends by a round trip the
  // other way, which is not spoiled.
  ASSERT_TRUE(connect(b, a));

  const std::string sent = e2e::random_bytes(3000, 3);
  const std::string expected = sent.substr(0, 1000) + sent.substr(1007);
  a.send(sent);
  EXPECT_EQ(b.receive(expected.size(), milliseconds(5000)), expected);
  EXPECT_EQ(b.receive(1, milliseconds(50)), "");
}

TEST_F(CableTest, BpsPacesEachDirectionToTheLineRate) {
  // 400000 bps is 40000 characters a second: 20000 bytes need half a second.
  Cable cable(dir.path(), {"--bps", "400000"});
  ASSERT_TRUE(cable.ready()) << cable.child().console();
  Slave a(cable.a());
  Slave b(cable.b());
  ASSERT_TRUE(connect(a, b));

  const std::string sent = e2e::random_bytes(20000, 4);
  const Clock::time_point start = Clock::now();
  a.send(sent);
  EXPECT_EQ(b.receive(sent.size(), milliseconds(10000)), sent);
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  EXPECT_GE(seconds, 0.45);
  EXPECT_LT(seconds, 3.0);
}

TEST_F(CableTest, OnceEndsAfterBothEndsWereOpenedAndClosed) {
  Cable cable(dir.path(), {"--once", "--links", dir.path().string()});
  ASSERT_TRUE(cable.ready()) << cable.child().console();
  EXPECT_EQ(e2e::fs::read_symlink(dir / "com-a").string(), cable.a());
  EXPECT_EQ(e2e::fs::read_symlink(dir / "com-b").string(), cable.b());
  Slave a(cable.a());
  Slave b(cable.b());
  ASSERT_TRUE(connect(a, b));
  a.close();
  // One end closed: the cable stays for the other.
  EXPECT_FALSE(cable.child().wait(milliseconds(100)).has_value());
  b.close();
  EXPECT_EQ(cable.child().wait(milliseconds(3000)), 0);
  EXPECT_FALSE(e2e::fs::is_symlink(dir / "com-a"));
  EXPECT_FALSE(e2e::fs::is_symlink(dir / "com-b"));
}

TEST_F(CableTest, TermEndsTheCableCleanly) {
  Cable cable(dir.path(), {"--links", dir.path().string()});
  ASSERT_TRUE(cable.ready()) << cable.child().console();
  Slave a(cable.a());
  ::kill(cable.child().pid(), SIGTERM);
  EXPECT_EQ(cable.child().wait(milliseconds(3000)), 0);
  EXPECT_FALSE(e2e::fs::is_symlink(dir / "com-a"));
  EXPECT_EQ(cable.child().err(), "");
}

}  // namespace

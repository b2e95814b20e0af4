// The cable on its own: what goes in at one end comes out at the other, unchanged or spoiled
// exactly as asked, at the rate and with the delay asked, the same for the same seed; carrier
// goes as asked; the summary counts what happened; every way out leaves nothing behind.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <poll.h>
#include <termios.h>

#include <cerrno>
#include <cstdio>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "e2e/e2e_kit.h"
#include "platform/lines/host_line.h"

namespace {

using e2e::Cable;
using e2e::Clock;
using e2e::milliseconds;

// Reads from a descriptor: whatever arrives within `limit`, stopping early once `want` bytes
// are in, or once nothing has come for `quiet`.
std::string receive_from(int fd, size_t want, milliseconds limit, milliseconds quiet) {
  std::string got;
  const Clock::time_point deadline = Clock::now() + limit;
  Clock::time_point last = Clock::now();
  char buffer[4096];
  while (got.size() < want && Clock::now() < deadline && Clock::now() - last < quiet) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 10) <= 0) continue;
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n <= 0) break;
    got.append(buffer, static_cast<size_t>(n));
    last = Clock::now();
  }
  return got;
}

// Writes everything, or gives up after a few seconds of a stalled line.
void send_to(int fd, const std::string& bytes) {
  size_t done = 0;
  const Clock::time_point deadline = Clock::now() + milliseconds(20000);
  while (done < bytes.size() && Clock::now() < deadline) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n > 0) {
      done += static_cast<size_t>(n);
    } else if (n < 0 && errno != EAGAIN && errno != EINTR) {
      return;  // no line there (a cable that did not start): nothing to wait for
    } else {
      pollfd p{fd, POLLOUT, 0};
      ::poll(&p, 1, 100);
    }
  }
}

// A program's end of the cable: a pty slave opened as a serial device would be, or a TCP
// connection to a listening end.
class Peer {
 public:
  explicit Peer(const std::string& address) {
    if (address.rfind("tcp:", 0) != 0) {
      fd_ = ::open(address.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
      return;
    }
    const int port = std::stoi(address.substr(address.rfind(':') + 1));
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<uint16_t>(port));
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) close();
    if (fd_ >= 0) ::fcntl(fd_, F_SETFL, O_NONBLOCK);
  }
  ~Peer() { close(); }
  Peer(const Peer&) = delete;
  Peer& operator=(const Peer&) = delete;
  int fd() const { return fd_; }
  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  void send(const std::string& bytes) { send_to(fd_, bytes); }
  std::string receive(size_t want, milliseconds limit) {
    return receive_from(fd_, want, limit, limit);
  }
  // Whatever comes until the line has been quiet for a while.
  std::string receive_all() {
    return receive_from(fd_, SIZE_MAX, milliseconds(30000), milliseconds(700));
  }
  // Whether the cable has taken the carrier away: the slave or socket shows a hang-up.
  bool hung_up(milliseconds limit) {
    return e2e::wait_until(
        [&] {
          pollfd p{fd_, POLLIN, 0};
          if (::poll(&p, 1, 0) != 1) return false;
          if ((p.revents & (POLLHUP | POLLERR)) != 0) return true;
          char c;
          return ::read(fd_, &c, 1) == 0;
        },
        limit);
  }

 private:
  int fd_ = -1;
};

// The cable notices an opened end within milliseconds and loses what is sent before; probe until
// a byte gets through, so that the real bytes of a test all arrive. Returns the probes sent.
int connect(Peer& from, Peer& to) {
  for (int probe = 1; probe < 200; ++probe) {
    const char mark = static_cast<char>(0x80 | (probe & 0x7F));
    from.send(std::string(1, mark));
    const std::string got = to.receive(1, milliseconds(10));
    if (!got.empty() && got.back() == mark) return probe;
  }
  return 0;
}

// One direction's line of the summary the cable prints as it ends.
struct Summary {
  bool found = false;
  uint64_t carried = 0;
  double line_seconds = 0;
  std::string rate;
  uint64_t corrupted = 0, dropped = 0, duplicated = 0, noise = 0, garbage = 0, unheard = 0;
};

Summary summary_of(const std::string& err, const std::string& direction) {
  const std::regex line("brivo_cable: " + direction +
                        R"(: (\d+) bytes carried in ([0-9.]+) s of line time at ([^;]+); )"
                        R"((\d+) corrupted, (\d+) dropped, (\d+) duplicated, (\d+) in noise )"
                        R"(bursts, (\d+) garbage, (\d+) unheard)");
  std::smatch m;
  Summary s;
  if (!std::regex_search(err, m, line)) return s;
  s.found = true;
  s.carried = std::stoull(m[1]);
  s.line_seconds = std::stod(m[2]);
  s.rate = m[3];
  uint64_t* counts[] = {&s.corrupted, &s.dropped, &s.duplicated, &s.noise, &s.garbage, &s.unheard};
  for (size_t i = 0; i < 6; ++i) *counts[i] = std::stoull(m[i + 4]);
  return s;
}

// Stops the cable with SIGTERM and returns its summary of one direction.
Summary stop_and_summarise(Cable& cable, const std::string& direction) {
  ::kill(cable.child().pid(), SIGTERM);
  EXPECT_EQ(cable.child().wait(milliseconds(5000)), 0);
  const Summary s = summary_of(cable.child().err(), direction);
  EXPECT_TRUE(s.found) << cable.child().err();
  return s;
}

class CableTest : public ::testing::Test {
 protected:
  e2e::TempDir dir;
};

TEST_F(CableTest, CarriesBytesBothWaysUnchangedEchoesNothingAndCountsThem) {
  Cable cable(dir.path(), {"--bps", "0"});
  ASSERT_TRUE(cable.ready()) << cable.child().console();
  Peer a(cable.a());
  Peer b(cable.b());
  ASSERT_GE(a.fd(), 0);
  ASSERT_GE(b.fd(), 0);
  // Nobody has made these slaves raw but the cable.
  termios tio{};
  ASSERT_EQ(::tcgetattr(b.fd(), &tio), 0);
  EXPECT_EQ(tio.c_lflag & (ECHO | ICANON), 0u);
  EXPECT_EQ(tio.c_oflag & OPOST, 0u);
  const int probes = connect(a, b);
  ASSERT_GT(probes, 0);

  // Every byte value, and more than the cable and the ptys hold, both ways at once, as a
  // transfer does: each side must be read while it is written.
  const std::string forth = e2e::random_bytes(100000, 1);
  const std::string back = e2e::random_bytes(70000, 2);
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

  const std::string err = (::kill(cable.child().pid(), SIGTERM),
                           cable.child().wait(milliseconds(5000)), cable.child().err());
  const Summary ab = summary_of(err, "a to b");
  const Summary ba = summary_of(err, "b to a");
  ASSERT_TRUE(ab.found && ba.found) << err;
  // The probes that came before end b was seen were lost; every byte is one or the other.
  EXPECT_EQ(ab.carried + ab.unheard, forth.size() + static_cast<size_t>(probes)) << err;
  EXPECT_GE(ab.carried, forth.size() + 1) << err;
  EXPECT_EQ(ba.carried, back.size()) << err;
  EXPECT_EQ(ab.corrupted + ab.dropped + ab.duplicated + ab.noise + ab.garbage, 0u) << err;
  EXPECT_EQ(ab.rate, "no rate");
}

TEST_F(CableTest, TcpListeningEndsCarryBothWays) {
  Cable cable(dir.path(), {"tcp-listen:0", "tcp-listen:127.0.0.1:0"});
  ASSERT_TRUE(cable.ready()) << cable.child().console();
  ASSERT_EQ(cable.a().rfind("tcp:127.0.0.1:", 0), 0u) << cable.a();
  Peer a(cable.a());
  Peer b(cable.b());
  ASSERT_GE(a.fd(), 0);
  ASSERT_GE(b.fd(), 0);
  ASSERT_GT(connect(a, b), 0);
  const std::string forth = e2e::random_bytes(50000, 5);
  std::thread sender([&] { a.send(forth); });
  EXPECT_EQ(b.receive(forth.size(), milliseconds(8000)), forth);
  sender.join();
  b.send("reply");
  EXPECT_EQ(a.receive(5, milliseconds(3000)), "reply");
  // The peer at b goes: a's carrier stays (no --follow-carrier), and a new peer may come.
  b.close();
  EXPECT_FALSE(a.hung_up(milliseconds(200)));
  Peer b2(cable.b());
  ASSERT_GT(connect(a, b2), 0);
}

// A streaming sender can be led back by a numbered reply only while it is less than 128 blocks
// ahead. Between the cable's two TCP ends and the program's lines on them are two connections,
// each holding at least what the kernel's smallest buffers do; the cable must add little to
// that, so that a sender that has run ahead by all the line holds is still well within a reply's
// reach: under 100 blocks, leaving a fifth of it for the blocks sent while the reply is on its
// way.
TEST_F(CableTest, TcpEndsHoldLittleMoreThanTheirConnections) {
  Cable cable(dir.path(), {"--bps", "0", "tcp-listen:0", "tcp-listen:0"});
  ASSERT_TRUE(cable.ready()) << cable.child().console();
  auto receiver = platform::make_host_line(cable.b());
  auto sender = platform::make_host_line(cable.a());
  std::string reason;
  ASSERT_TRUE(receiver->open(reason)) << reason;
  ASSERT_TRUE(sender->open(reason)) << reason;
  // Bytes sent before the cable has taken the receiver's connection are lost: probe first.
  ASSERT_TRUE(e2e::wait_until(
      [&] {
        sender->put('p');
        sender->pump();
        std::this_thread::sleep_for(milliseconds(5));
        return receiver->available() > 0;
      },
      milliseconds(5000)));
  std::this_thread::sleep_for(milliseconds(100));
  while (receiver->get() >= 0) {
  }

  size_t put = 0;
  auto last_progress = Clock::now();
  while (Clock::now() - last_progress < milliseconds(300)) {
    receiver->available();  // fills the receiving line's buffer, and takes no byte from it
    bool moved = false;
    while (sender->room() > 0) {
      sender->put('x');
      ++put;
      moved = true;
    }
    sender->pump();
    if (moved) last_progress = Clock::now();
    std::this_thread::sleep_for(milliseconds(1));
  }
  std::printf("the line through the cable holds %zu bytes for a peer that reads nothing\n", put);
  EXPECT_LT(put, 100u * 133u);
  EXPECT_GT(receiver->available(), 0u);
}

// An existing tty device as an end, here the slave of a pty the test holds the master of, as a
// serial adapter would be joined to a virtual end: taken raw, and given back as it was found.
TEST_F(CableTest, ADeviceEndIsTakenRawAndGivenBackAsFound) {
  const int master = ::posix_openpt(O_RDWR | O_NOCTTY);
  ASSERT_GE(master, 0);
  ASSERT_EQ(::grantpt(master), 0);
  ASSERT_EQ(::unlockpt(master), 0);
  const std::string device = ::ptsname(master);
  // Someone holds the device open with its own settings, as a getty or a terminal would.
  const int holder = ::open(device.c_str(), O_RDWR | O_NOCTTY);
  ASSERT_GE(holder, 0);
  termios before{};
  ASSERT_EQ(::tcgetattr(holder, &before), 0);
  ASSERT_NE(before.c_lflag & ECHO, 0u) << "a new pty echoes";

  Cable cable(dir.path(), {"--bps", "0", "pty", device});
  ASSERT_TRUE(cable.ready()) << cable.child().console();
  EXPECT_EQ(cable.b(), device);
  termios during{};
  ASSERT_EQ(::tcgetattr(holder, &during), 0);
  EXPECT_EQ(during.c_lflag & (ECHO | ICANON), 0u);
  Peer a(cable.a());
  // The device is always there: what end a sends reaches the far side of the device at once.
  const std::string sent = e2e::random_bytes(3000, 13);
  a.send(sent);
  EXPECT_TRUE(receive_from(master, sent.size(), milliseconds(5000), milliseconds(5000)) == sent);
  send_to(master, "from the far side");
  EXPECT_EQ(a.receive(17, milliseconds(3000)), "from the far side");

  ::kill(cable.child().pid(), SIGTERM);
  EXPECT_EQ(cable.child().wait(milliseconds(3000)), 0);
  termios after{};
  ASSERT_EQ(::tcgetattr(holder, &after), 0);
  EXPECT_EQ(after.c_lflag, before.c_lflag);
  EXPECT_EQ(after.c_iflag, before.c_iflag);
  EXPECT_EQ(after.c_oflag, before.c_oflag);
  ::close(holder);
  ::close(master);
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
  Peer a(cable.a());
  Peer b(cable.b());
  ASSERT_GT(connect(a, b), 0);

  const std::string sent = frames(20);
  std::string expected = sent;
  expected[6 * 133] = '\x00';
  a.send(sent);
  EXPECT_TRUE(b.receive(sent.size(), milliseconds(5000)) == expected);
  b.send(sent);
  EXPECT_TRUE(a.receive(sent.size(), milliseconds(5000)) == sent);
  EXPECT_EQ(stop_and_summarise(cable, "a to b").corrupted, 1u);
}

TEST_F(CableTest, DropBytesTakesOutTheRangeCountedFromTheFirstByte) {
  Cable cable(dir.path(), {"--drop-bytes", "1000:7"});
  ASSERT_TRUE(cable.ready()) << cable.child().console();
  Peer a(cable.a());
  Peer b(cable.b());
  // Probing would move the offsets: wait for the cable to see both ends by a round trip the
  // other way, which is not spoiled.
  ASSERT_GT(connect(b, a), 0);

  const std::string sent = e2e::random_bytes(3000, 3);
  const std::string expected = sent.substr(0, 1000) + sent.substr(1007);
  a.send(sent);
  EXPECT_TRUE(b.receive(expected.size(), milliseconds(5000)) == expected);
  EXPECT_EQ(b.receive(1, milliseconds(50)), "");
  EXPECT_EQ(stop_and_summarise(cable, "a to b").dropped, 7u);
}

// 10,000 bytes at 9600 bps are 100,000 bit times: 10.42 s on the line, whenever they were
// written. The cable's own clock says how long its line was busy.
TEST_F(CableTest, TenThousandBytesAt9600BpsTakeTheirLineTime) {
  Cable cable(dir.path(), {"--bps", "9600"});
  ASSERT_TRUE(cable.ready()) << cable.child().console();
  Peer a(cable.a());
  Peer b(cable.b());
  // The cable sets its ptys to its rate, for a program that keeps time from its pty's speed.
  termios tio{};
  ASSERT_EQ(::tcgetattr(b.fd(), &tio), 0);
  EXPECT_EQ(cfgetospeed(&tio), static_cast<speed_t>(B9600));
  ASSERT_GT(connect(b, a), 0);
  const std::string sent = e2e::random_bytes(10000, 9);
  std::thread sender([&] { a.send(sent); });
  EXPECT_TRUE(b.receive(sent.size(), milliseconds(30000)) == sent);
  sender.join();
  const Summary s = stop_and_summarise(cable, "a to b");
  EXPECT_EQ(s.rate, "9600 bps");
  EXPECT_EQ(s.carried, sent.size());
  // Never less than the bits take; more only if the cable woke late, which a busy machine may
  // make it now and then.
  EXPECT_GE(s.line_seconds, 10.40);
  EXPECT_LT(s.line_seconds, 11.5);
  std::printf("10000 bytes at 9600 bps: %.3f s of line time\n", s.line_seconds);
}

// Without --bps each direction runs at the speed its sending end set on its pty, as two UARTs
// joined by wires: here 19200 from a, the ptys' own 38400 from b.
TEST_F(CableTest, WithoutARateEachDirectionRunsAtItsSendersSpeed) {
  Cable cable(dir.path());
  ASSERT_TRUE(cable.ready()) << cable.child().console();
  Peer a(cable.a());
  Peer b(cable.b());
  termios tio{};
  ASSERT_EQ(::tcgetattr(a.fd(), &tio), 0);
  cfsetispeed(&tio, B19200);
  cfsetospeed(&tio, B19200);
  ASSERT_EQ(::tcsetattr(a.fd(), TCSANOW, &tio), 0);
  ASSERT_GT(connect(b, a), 0);
  ASSERT_GT(connect(a, b), 0);
  const std::string sent = e2e::random_bytes(2000, 10);
  std::thread sender_a([&] { a.send(sent); });
  std::thread sender_b([&] { b.send(sent); });
  std::string at_b;
  std::thread reader_b([&] { at_b = b.receive(sent.size(), milliseconds(10000)); });
  EXPECT_TRUE(a.receive(sent.size(), milliseconds(10000)) == sent);
  reader_b.join();
  sender_a.join();
  sender_b.join();
  EXPECT_TRUE(at_b == sent);
  const std::string err = (::kill(cable.child().pid(), SIGTERM),
                           cable.child().wait(milliseconds(5000)), cable.child().err());
  const Summary ab = summary_of(err, "a to b");
  const Summary ba = summary_of(err, "b to a");
  EXPECT_EQ(ab.rate, "19200 bps") << err;
  EXPECT_EQ(ba.rate, "38400 bps") << err;
  // 2000 bytes (and a probe or two): 1.04 s at 19200, 0.52 s at 38400.
  EXPECT_GE(ab.line_seconds, 1.04) << err;
  EXPECT_LT(ab.line_seconds, 1.5) << err;
  EXPECT_GE(ba.line_seconds, 0.52) << err;
  EXPECT_LT(ba.line_seconds, 0.9) << err;
}

TEST_F(CableTest, DelayHoldsEveryByteOnTheWire) {
  Cable cable(dir.path(), {"--bps", "0", "--delay", "300"});
  ASSERT_TRUE(cable.ready()) << cable.child().console();
  Peer a(cable.a());
  Peer b(cable.b());
  // Probes take 300 ms each way now: wait for the first to arrive.
  a.send("x");
  ASSERT_TRUE(e2e::wait_until(
      [&] {
        a.send("x");
        return !b.receive(1, milliseconds(20)).empty();
      },
      milliseconds(5000)));
  EXPECT_TRUE(e2e::wait_until([&] { return b.receive(1, milliseconds(400)).empty(); },
                              milliseconds(10000)));
  for (int i = 0; i < 3; ++i) {
    const Clock::time_point sent = Clock::now();
    a.send("y");
    EXPECT_EQ(b.receive(1, milliseconds(3000)), "y");
    // Never sooner than the delay (how much later depends on the machine).
    EXPECT_GE(Clock::now() - sent, milliseconds(300));
  }
}

// A noise option, and what it must have done to 20,000 bytes from a to b.
struct Noise {
  const char* name;
  std::vector<std::string> options;
  uint64_t Summary::*count;
};

void PrintTo(const Noise& n, std::ostream* os) {
  *os << n.name;
}

class CableNoise : public ::testing::TestWithParam<Noise> {
 protected:
  // Sends the bytes from a to b through a cable with the noise and the seed; returns what came
  // and the count the noise left in the summary.
  std::string run(const std::string& seed, const std::string& sent, uint64_t& count) {
    e2e::TempDir logs;
    std::vector<std::string> options = GetParam().options;
    options.insert(options.end(), {"--bps", "0", "--seed", seed});
    Cable cable(logs.path(), options);
    EXPECT_TRUE(cable.ready()) << cable.child().console();
    if (!cable.ready()) return {};
    Peer a(cable.a());
    Peer b(cable.b());
    // Probes go the other way, so that the bytes of a to b are those of the test alone.
    EXPECT_GT(connect(b, a), 0);
    std::thread sender([&] { a.send(sent); });
    const std::string got = b.receive_all();
    sender.join();
    count = stop_and_summarise(cable, "a to b").*GetParam().count;
    return got;
  }
};

TEST_P(CableNoise, TheSameSeedGivesTheSameBytes) {
  const std::string sent = e2e::random_bytes(20000, 11);
  uint64_t first_count = 0, second_count = 0, other_count = 0;
  const std::string first = run("42", sent, first_count);
  const std::string second = run("42", sent, second_count);
  const std::string other = run("43", sent, other_count);
  EXPECT_FALSE(first == sent) << "nothing was spoiled";
  EXPECT_TRUE(first == second) << "the same seed spoiled other bytes";
  EXPECT_EQ(first_count, second_count);
  EXPECT_GT(first_count, 0u);
  EXPECT_FALSE(other == first) << "another seed spoiled the same bytes";
  // The summary's count is what was done to the bytes.
  const uint64_t Summary::*count = GetParam().count;
  if (count == &Summary::dropped) {
    EXPECT_EQ(first.size(), sent.size() - first_count);
  } else if (count == &Summary::duplicated) {
    EXPECT_EQ(first.size(), sent.size() + first_count);
  } else if (count == &Summary::garbage) {
    EXPECT_TRUE(first.substr(first_count) == sent);
  } else if (count == &Summary::corrupted) {
    ASSERT_EQ(first.size(), sent.size());
    uint64_t differ = 0;
    for (size_t i = 0; i < sent.size(); ++i) differ += first[i] != sent[i];
    EXPECT_EQ(differ, first_count);
  }
}

INSTANTIATE_TEST_SUITE_P(
    EachKind, CableNoise,
    ::testing::Values(Noise{"Corrupt", {"--corrupt", "1/1000"}, &Summary::corrupted},
                      Noise{"Drop", {"--drop", "0.001"}, &Summary::dropped},
                      Noise{"Duplicate", {"--duplicate", "1e-3"}, &Summary::duplicated},
                      Noise{"Bursts", {"--burst", "10:0.0005"}, &Summary::noise},
                      Noise{"Garbage", {"--garbage", "50"}, &Summary::garbage}),
    [](const auto& info) { return std::string(info.param.name); });

// Carrier taken away from one end, after bytes or after a time: the program there sees a hang-up,
// and the link then leads to a new pty that works as the first did.
struct CarrierDrop {
  const char* name;
  std::vector<std::string> options;
  bool by_bytes;
};

void PrintTo(const CarrierDrop& c, std::ostream* os) {
  *os << c.name;
}

class CableCarrierDrop : public ::testing::TestWithParam<CarrierDrop> {
 protected:
  e2e::TempDir dir;
};

TEST_P(CableCarrierDrop, TheEndSeesAHangUpAndItsLinkANewPty) {
  std::vector<std::string> options = GetParam().options;
  options.insert(options.end(), {"--bps", "0", "--links", dir.path().string()});
  Cable cable(dir.path(), options);
  ASSERT_TRUE(cable.ready()) << cable.child().console();
  Peer a(cable.a());
  Peer b(cable.b());
  ASSERT_GT(connect(a, b), 0);
  if (GetParam().by_bytes) {
    const std::string sent = e2e::random_bytes(5000, 12);
    a.send(sent);
    const std::string got = b.receive_all();
    // The drop comes once 1000 bytes are carried, between two blocks the cable moves.
    EXPECT_GE(got.size(), 999u);
    EXPECT_LT(got.size(), sent.size());
  }
  EXPECT_TRUE(a.hung_up(milliseconds(5000))) << cable.child().err();
  EXPECT_FALSE(b.hung_up(milliseconds(100)));
  const std::string renewed = e2e::fs::read_symlink(dir / "com-a").string();
  EXPECT_NE(renewed, cable.a());
  Peer a2(renewed);
  ASSERT_GE(a2.fd(), 0);
  EXPECT_GT(connect(b, a2), 0);
  EXPECT_NE(cable.child().err().find("end a: carrier dropped"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(
    AfterBytesOrTime, CableCarrierDrop,
    ::testing::Values(CarrierDrop{"AfterBytes", {"--carrier-drop", "a:1000"}, true},
                      CarrierDrop{"AfterSeconds", {"--carrier-drop", "a:0.5s"}, false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(CableTest, CarrierFollowsTheOtherEndOnlyWhenAsked) {
  for (const bool follow : {false, true}) {
    std::vector<std::string> options = {"--bps", "0"};
    if (follow) options.push_back("--follow-carrier");
    Cable cable(dir.path(), options);
    ASSERT_TRUE(cable.ready()) << cable.child().console();
    Peer a(cable.a());
    Peer b(cable.b());
    ASSERT_GT(connect(a, b), 0);
    b.close();
    if (follow) {
      EXPECT_TRUE(a.hung_up(milliseconds(3000))) << "end a kept its carrier";
    } else {
      EXPECT_FALSE(a.hung_up(milliseconds(300))) << "end a lost its carrier";
    }
  }
}

// A program that sends its last bytes and goes at once (a receiver's cancel as it quits): its
// peer, reading only a while later, gets them all before its carrier falls, on a pty, whose
// hang-up would throw its unread input away, and over TCP.
TEST_F(CableTest, LastBytesBeforeTheOtherEndWentArriveBeforeTheCarrierFalls) {
  for (const char* kind : {"pty", "tcp-listen:0"}) {
    SCOPED_TRACE(kind);
    Cable cable(dir.path(), {"--bps", "0", "--follow-carrier", kind, "pty"});
    ASSERT_TRUE(cable.ready()) << cable.child().console();
    Peer a(cable.a());
    Peer b(cable.b());
    ASSERT_GT(connect(a, b), 0);
    ASSERT_GT(connect(b, a), 0);
    const std::string last(20, '\x18');
    b.send(last);
    b.close();
    std::this_thread::sleep_for(milliseconds(300));
    EXPECT_EQ(a.receive(last.size(), milliseconds(3000)), last);
    EXPECT_TRUE(a.hung_up(milliseconds(3000))) << "end a kept its carrier";
  }
}

TEST_F(CableTest, OnceEndsAfterBothEndsWereOpenedAndClosed) {
  Cable cable(dir.path(), {"--once", "--links", dir.path().string()});
  ASSERT_TRUE(cable.ready()) << cable.child().console();
  EXPECT_EQ(e2e::fs::read_symlink(dir / "com-a").string(), cable.a());
  EXPECT_EQ(e2e::fs::read_symlink(dir / "com-b").string(), cable.b());
  Peer a(cable.a());
  Peer b(cable.b());
  ASSERT_GT(connect(a, b), 0);
  a.close();
  // One end closed: the cable stays for the other.
  EXPECT_FALSE(cable.child().wait(milliseconds(100)).has_value());
  b.close();
  EXPECT_EQ(cable.child().wait(milliseconds(3000)), 0);
  EXPECT_FALSE(e2e::fs::is_symlink(dir / "com-a"));
  EXPECT_FALSE(e2e::fs::is_symlink(dir / "com-b"));
}

class CableSignal : public ::testing::TestWithParam<int> {
 protected:
  e2e::TempDir dir;
};

TEST_P(CableSignal, EndsTheCableCleanlyWithItsSummary) {
  const std::string link = (dir / "modem").string();
  Cable cable(dir.path(), {"pty:" + link, "pty", "--links", dir.path().string()});
  ASSERT_TRUE(cable.ready()) << cable.child().console();
  EXPECT_EQ(e2e::fs::read_symlink(link).string(), cable.a());
  EXPECT_EQ(e2e::fs::read_symlink(dir / "com-b").string(), cable.b());
  Peer a(cable.a());
  ::kill(cable.child().pid(), GetParam());
  EXPECT_EQ(cable.child().wait(milliseconds(3000)), 0);
  // The links are gone, and so is the pty: the program on it sees a hang-up.
  EXPECT_FALSE(e2e::fs::is_symlink(link));
  EXPECT_FALSE(e2e::fs::is_symlink(dir / "com-b"));
  EXPECT_TRUE(a.hung_up(milliseconds(1000)));
  EXPECT_TRUE(summary_of(cable.child().err(), "a to b").found) << cable.child().err();
  EXPECT_NE(cable.child().err().find("brivo_cable: seed "), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(EachStopSignal, CableSignal,
                         ::testing::Values(SIGTERM, SIGINT, SIGHUP, SIGQUIT), [](const auto& info) {
                           return std::string(strsignal(info.param)).substr(0, 4) +
                                  std::to_string(info.param);
                         });

struct BadUse {
  std::vector<std::string> argv;
  const char* message;
};

TEST_F(CableTest, BadOptionsAndEndsAreRefusedWithAReason) {
  const std::string occupied = (dir / "occupied").string();
  e2e::write_file(occupied, "not a link");
  const BadUse cases[] = {
      {{"--bps"}, "--bps wants a rate in bits per second"},
      {{"--bps", "fast"}, "--bps wants a rate in bits per second (0: unthrottled), not \"fast\""},
      {{"--bps", "-5"}, "--bps wants"},
      {{"--delay", "soon"}, "--delay wants milliseconds"},
      {{"--corrupt", "2"}, "--corrupt wants a rate per byte"},
      {{"--drop", "1/0"}, "--drop wants a rate per byte"},
      {{"--burst", "10"}, "--burst wants LENGTH:RATE"},
      {{"--carrier-drop", "c:10s"}, "--carrier-drop wants END:SECONDSs or END:BYTES"},
      {{"--drop-bytes", "5"}, "--drop-bytes wants OFFSET:COUNT"},
      {{"--seed", "x"}, "--seed wants a whole number"},
      {{"--frobnicate"}, "unknown option --frobnicate"},
      {{"serial0"}, "end a: serial0 is no end"},
      {{"pty", "pty", "pty"}, "more than two ends"},
      {{"tcp-listen:http"}, "end a: tcp-listen:http wants tcp-listen:[HOST:]PORT"},
      {{"pty", "/nonexistent/ttyUSB9"}, "end b: can't open /nonexistent/ttyUSB9"},
      {{"pty:" + occupied}, "exists and is not a symbolic link"},
  };
  for (const BadUse& c : cases) {
    std::vector<std::string> argv = {e2e::cable_binary()};
    argv.insert(argv.end(), c.argv.begin(), c.argv.end());
    e2e::Child child("bad", argv, {}, dir.path(), dir.path());
    const std::optional<int> status = child.wait(milliseconds(3000));
    EXPECT_TRUE(status == 1 || status == 2) << c.argv[0];
    EXPECT_NE(child.err().find(c.message), std::string::npos) << child.err();
    EXPECT_EQ(child.out(), "") << "the cable printed ends it did not make";
  }
  EXPECT_EQ(e2e::read_file(occupied), "not a link");

  e2e::Child help("help", {e2e::cable_binary(), "--help"}, {}, dir.path(), dir.path());
  EXPECT_EQ(help.wait(milliseconds(3000)), 0);
  EXPECT_EQ(help.out().rfind("usage: brivo_cable", 0), 0u) << help.out();
  EXPECT_NE(help.out().find("--carrier-drop"), std::string::npos);
}

}  // namespace

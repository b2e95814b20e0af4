// The real host lines, over a pty pair and a TCP connection on this machine. The test holds the
// other end: a pty's master, or a second line on the same connection.
#include "platform/lines/host_line.h"
#include "platform/lines/fd_line.h"
#include "platform/pc/uart.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/lines/tty_line.h"
#include "platform/pc/clock.h"
#include "platform/pc/machine.h"
#include "support/virtual_pc.h"

namespace {

using namespace std::chrono_literals;
using platform::HostLine;
using platform::LineSettings;
using platform::make_host_line;

constexpr size_t kTransmitBuffer = platform::FdLine::kTransmitBuffer;
constexpr auto kPatience = 5s;

// Waits in short steps until the condition holds, for at most the limit.
bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds limit = 2000ms) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

// Every byte value, in an order that no offset or lost block would reproduce.
std::vector<uint8_t> pattern(size_t size) {
  std::vector<uint8_t> bytes(size);
  for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<uint8_t>(i * 131 + i / 251);
  return bytes;
}

bool polls_fd(HostLine& line, int fd, short events = 0) {
  std::vector<pollfd> fds;
  line.add_poll(fds);
  for (const pollfd& p : fds) {
    if (p.fd == fd && (p.events & events) == events) return true;
  }
  return false;
}

// One end of a test's connection: what the test uses to talk to the line under test.
class End {
 public:
  virtual ~End() = default;
  // Each moves what it can without blocking and says how much it moved.
  virtual size_t write(const uint8_t* data, size_t size) = 0;
  virtual size_t read(uint8_t* data, size_t size) = 0;
  virtual void add_poll(std::vector<pollfd>& fds) = 0;
  virtual void close() = 0;
};

class LineEnd final : public End {
 public:
  explicit LineEnd(HostLine& line) : line_(line) {}
  size_t write(const uint8_t* data, size_t size) override {
    size_t n = 0;
    for (; n < size && line_.room() > 0; ++n) line_.put(data[n]);
    line_.pump();
    return n;
  }
  size_t read(uint8_t* data, size_t size) override {
    size_t n = 0;
    for (; n < size && line_.available() > 0; ++n) data[n] = static_cast<uint8_t>(line_.get());
    return n;
  }
  void add_poll(std::vector<pollfd>& fds) override { line_.add_poll(fds); }
  void close() override { line_.close(); }

 private:
  HostLine& line_;
};

// A pty master held by the test.
class MasterEnd final : public End {
 public:
  explicit MasterEnd(int fd) : fd_(fd) {}
  ~MasterEnd() override { close(); }
  int fd() const { return fd_; }
  size_t write(const uint8_t* data, size_t size) override {
    const ssize_t n = ::write(fd_, data, size);
    return n > 0 ? static_cast<size_t>(n) : 0;
  }
  size_t read(uint8_t* data, size_t size) override {
    const ssize_t n = ::read(fd_, data, size);
    return n > 0 ? static_cast<size_t>(n) : 0;
  }
  void add_poll(std::vector<pollfd>& fds) override { fds.push_back({fd_, POLLIN, 0}); }
  void close() override {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_;
};

// Moves the data from one end to the other, both driven from this thread. Returns what arrived.
std::vector<uint8_t> carry(End& from, End& to, const std::vector<uint8_t>& data) {
  std::vector<uint8_t> received;
  uint8_t buffer[1024];
  size_t written = 0;
  const auto deadline = std::chrono::steady_clock::now() + kPatience;
  while (received.size() < data.size() && std::chrono::steady_clock::now() < deadline) {
    const size_t wrote = from.write(data.data() + written, data.size() - written);
    written += wrote;
    const size_t got = to.read(buffer, sizeof buffer);
    received.insert(received.end(), buffer, buffer + got);
    if (wrote == 0 && got == 0) {
      std::vector<pollfd> fds;
      from.add_poll(fds);
      to.add_poll(fds);
      ::poll(fds.data(), fds.size(), 10);
    }
  }
  return received;
}

// A pty whose slave the line under test opens by its path.
struct Pty {
  Pty() {
    const int fd = ::posix_openpt(O_RDWR | O_NOCTTY | O_NONBLOCK);
    if (fd < 0 || ::grantpt(fd) != 0 || ::unlockpt(fd) != 0) {
      ADD_FAILURE() << "no pty";
      return;
    }
    master = std::make_unique<MasterEnd>(fd);
    path = ::ptsname(fd);
    // The line keeps a pty's time at the pty's own speed: fast, so that no test waits for it.
    termios tio{};
    ::tcgetattr(fd, &tio);
    cfsetospeed(&tio, B4000000);
    cfsetispeed(&tio, B4000000);
    ::tcsetattr(fd, TCSANOW, &tio);
  }
  termios slave_termios() const {
    termios tio{};
    // On a master, the terminal calls act on the slave's settings.
    EXPECT_EQ(::tcgetattr(master->fd(), &tio), 0);
    return tio;
  }

  std::unique_ptr<MasterEnd> master;
  std::string path;
};

sockaddr_in loopback(int port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<uint16_t>(port));
  return address;
}

// A port on the loopback interface that nothing listens on.
int free_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address = loopback(0);
  socklen_t size = sizeof address;
  EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), size), 0);
  EXPECT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size), 0);
  ::close(fd);
  return ntohs(address.sin_port);
}

// The line under test and the test's end of it.
struct Pair {
  std::unique_ptr<HostLine> line;
  std::unique_ptr<HostLine> peer_line;  // the far end of a connection
  std::unique_ptr<End> peer;
  Pty pty;
};

enum class Kind { kPty, kTcp };

std::string kind_name(const testing::TestParamInfo<Kind>& info) {
  return info.param == Kind::kPty ? "Pty" : "Tcp";
}

void open_pty_pair(Pair& pair) {
  pair.line = make_host_line(pair.pty.path);
  std::string reason;
  ASSERT_TRUE(pair.line->open(reason)) << reason;
  pair.peer = std::move(pair.pty.master);
}

// The line under test listens with its default host; the peer connects once it is listening.
void open_tcp_pair(Pair& pair) {
  const int port_number = free_port();
  const std::string port = std::to_string(port_number);
  pair.line = make_host_line("tcp-listen:" + port);
  pair.peer_line = make_host_line("tcp:127.0.0.1:" + port);
  bool listened = false;
  std::string listen_reason;
  std::thread listener([&] { listened = pair.line->open(listen_reason); });
  std::string reason;
  const bool connected = eventually([&] { return pair.peer_line->open(reason); }, kPatience);
  if (!connected) {
    // The listener waits for a peer without end: give it one, so the test fails, not hangs.
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    const sockaddr_in address = loopback(port_number);
    ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address);
    ::close(fd);
  }
  listener.join();
  ASSERT_TRUE(connected) << reason;
  ASSERT_TRUE(listened) << listen_reason;
  pair.peer = std::make_unique<LineEnd>(*pair.peer_line);
}

class ConnectedLine : public testing::TestWithParam<Kind> {
 protected:
  void SetUp() override {
    if (GetParam() == Kind::kPty) {
      open_pty_pair(pair_);
    } else {
      open_tcp_pair(pair_);
    }
  }
  Pair pair_;
};

TEST_P(ConnectedLine, CarriesBytesBothWaysThroughMoreThanItsBuffers) {
  HostLine& line = *pair_.line;
  EXPECT_TRUE(line.is_open());
  EXPECT_TRUE(line.carrier());
  // Nothing has arrived yet; the bytes that come later must still be read.
  EXPECT_EQ(line.available(), 0u);
  EXPECT_EQ(line.get(), -1);
  LineEnd near(line);
  const std::vector<uint8_t> out = pattern(3 * kTransmitBuffer + 123);
  EXPECT_EQ(carry(near, *pair_.peer, out), out);
  const std::vector<uint8_t> in = pattern(5 * kTransmitBuffer + 7);
  EXPECT_EQ(carry(*pair_.peer, near, in), in);
  EXPECT_TRUE(line.output_empty());
  EXPECT_TRUE(line.carrier());
}

TEST_P(ConnectedLine, PeerClosingIsCarrierLostWithReceivedBytesKept) {
  HostLine& line = *pair_.line;
  const uint8_t tail[] = {'t', 'a', 'i', 'l'};
  ASSERT_EQ(pair_.peer->write(tail, sizeof tail), sizeof tail);
  // A pty's hang-up throws away what its slave had not read, so those bytes are taken into the
  // line first; a socket keeps them readable after the close.
  if (GetParam() == Kind::kPty) {
    ASSERT_TRUE(eventually([&] { return line.available() == 4; }));
  }
  pair_.peer->close();

  // What came before the close is read before carrier is lost, as on a cable.
  std::string received;
  ASSERT_TRUE(eventually([&] {
    EXPECT_TRUE(line.carrier()) << "carrier lost with \"" << received << "\" read";
    for (int c; (c = line.get()) >= 0;) received += static_cast<char>(c);
    return received.size() >= 4;
  }));
  EXPECT_EQ(received, "tail");
  ASSERT_TRUE(eventually([&] { return line.available() == 0 && !line.carrier(); }));
  EXPECT_FALSE(line.modem_lines().dcd);

  // Gone: nothing left to poll, and output is swallowed at once instead of piling up.
  std::vector<pollfd> fds;
  line.add_poll(fds);
  EXPECT_TRUE(fds.empty());
  for (size_t i = 0; i < 3 * kTransmitBuffer; ++i) {
    ASSERT_GT(line.room(), 0u) << "after " << i << " bytes";
    line.put(static_cast<uint8_t>(i));
  }
  EXPECT_TRUE(line.output_empty());
  line.close();
  EXPECT_FALSE(line.is_open());
}

// Output that the host refuses because the peer has gone (EPIPE on a socket, EIO on a pty) ends
// the line, and never raises a signal that would end the program.
TEST_P(ConnectedLine, WritingAfterThePeerClosedIsHarmless) {
  HostLine& line = *pair_.line;
  pair_.peer->close();
  // Only writes here: nothing else may have looked for the hang-up first.
  const std::vector<uint8_t> data = pattern(512);
  for (int round = 0; round < 50; ++round) {
    for (uint8_t byte : data) {
      ASSERT_GT(line.room(), 0u);
      line.put(byte);
    }
    line.pump();
    std::this_thread::sleep_for(1ms);
  }
  EXPECT_TRUE(line.output_empty());
  EXPECT_FALSE(line.carrier());
}

INSTANTIATE_TEST_SUITE_P(HostLine, ConnectedLine, testing::Values(Kind::kPty, Kind::kTcp),
                         kind_name);

TEST(PtyLine, PollAsksForInputOnlyWhenTheBufferIsEmptyAndForOutputWhileBytesWait) {
  Pty pty;
  const int master = pty.master->fd();
  auto line = make_host_line(pty.path);
  std::string reason;
  ASSERT_TRUE(line->open(reason)) << reason;
  std::vector<pollfd> fds;
  line->add_poll(fds);
  ASSERT_EQ(fds.size(), 1u);
  const int fd = fds[0].fd;
  EXPECT_EQ(fds[0].events & (POLLIN | POLLOUT), POLLIN);

  // A line that has just found nothing asks the host again only after a while, but a byte that
  // ends the idle wait is read at once after it.
  EXPECT_EQ(line->available(), 0u);
  fds.clear();
  line->add_poll(fds);
  ASSERT_EQ(::write(master, "abc", 3), 3);
  ASSERT_EQ(::poll(fds.data(), fds.size(), 2000), 1);
  line->act(0);
  EXPECT_EQ(line->available(), 3u);
  while (line->get() >= 0) {
  }

  // Bytes the host holds as the machine is about to wait are taken then, and the wait ends at
  // once; afterwards they are no reason to wake while the program does not read them.
  ASSERT_EQ(::write(master, "def", 3), 3);
  pollfd readable{fd, POLLIN, 0};
  ASSERT_EQ(::poll(&readable, 1, 2000), 1);
  fds.clear();
  line->add_poll(fds);
  EXPECT_EQ(line->next_event(), 0) << "bytes just taken end the wait";
  line->act(0);
  EXPECT_EQ(line->next_event(), platform::Device::kNever);
  EXPECT_FALSE(polls_fd(*line, fd, POLLIN));
  EXPECT_EQ(line->available(), 3u);

  // Bytes waiting in the line's buffer: a readable descriptor must not keep waking the machine.
  EXPECT_TRUE(polls_fd(*line, fd));
  EXPECT_FALSE(polls_fd(*line, fd, POLLIN));
  while (line->get() >= 0) {
  }
  EXPECT_TRUE(polls_fd(*line, fd, POLLIN));

  // A master that reads nothing fills the pty, and then the line's own buffer holds the rest.
  auto& fd_line = dynamic_cast<platform::FdLine&>(*line);
  const auto give_up = std::chrono::steady_clock::now() + kPatience;
  while (!fd_line.held() && std::chrono::steady_clock::now() < give_up) {
    while (line->room() > 0) line->put('x');
    line->pump();
  }
  ASSERT_TRUE(fd_line.held());
  ASSERT_FALSE(line->output_empty());
  EXPECT_TRUE(polls_fd(*line, fd, POLLOUT));
  line->purge_output();
  EXPECT_TRUE(line->output_empty());
  EXPECT_EQ(line->room(), kTransmitBuffer);
  EXPECT_FALSE(polls_fd(*line, fd, POLLOUT));
}

// A pty line opened on a machine of its own whose virtual clock stands in for the line's time.
struct PtyOnTheVirtualClock {
  PtyOnTheVirtualClock() {
    machine.set_clock(&clock);
    line = make_host_line(pty.path);
    line->install(&machine, "COM3");
    std::string reason;
    opened = line->open(reason);
    if (!opened) ADD_FAILURE() << reason;
  }
  platform::VirtualClock clock;
  platform::Machine machine;
  Pty pty;
  std::unique_ptr<platform::HostLine> line;
  bool opened = false;
};

// On a paced line the program is woken as a receive FIFO wakes its CPU: the first byte after a
// silence at once; then, while bytes come at the line's rate, only once a frame's worth has come,
// with a handful of looks at the host meanwhile and no read; and a burst that stops short of a
// frame (a reply) is handed over a few character times after its last byte. The machine's
// virtual clock stands in for the line's time, and the test's writes for the peer's bytes.
TEST(PtyLine, GathersABurstUntilAFrameHasComeOrTheLineGoesQuiet) {
  PtyOnTheVirtualClock on;
  ASSERT_TRUE(on.opened);
  auto& clock = on.clock;
  auto& line = on.line;
  const int master = on.pty.master->fd();
  LineSettings settings;
  // A frame takes under kLongestGatherMicros at 38400 bps, so it is gathered whole.
  settings.bps = 38400;
  line->set_settings(settings);
  constexpr int64_t kChar = 261;  // microseconds a character takes at 38400 bps, rounded up
  std::vector<pollfd> fds;
  line->add_poll(fds);
  ASSERT_EQ(fds.size(), 1u);
  const int fd = fds[0].fd;
  size_t sent = 0;
  // The peer's bytes reach the pty's slave a moment after the write; the test waits for them.
  const auto peer_sends = [&](size_t count) {
    const std::string bytes(count, 'x');
    int before = 0;
    ASSERT_EQ(::ioctl(fd, FIONREAD, &before), 0);
    ASSERT_EQ(::write(master, bytes.data(), count), static_cast<ssize_t>(count));
    sent += count;
    int held = 0;
    EXPECT_TRUE(eventually([&] {
      return ::ioctl(fd, FIONREAD, &held) == 0 && static_cast<size_t>(held) >= before + count;
    }));
  };
  const auto takes_all = [&] {
    size_t n = 0;
    while (line->get() >= 0) ++n;
    return n;
  };

  // The first byte after a silence is read as soon as it is there.
  peer_sends(1);
  EXPECT_EQ(line->available(), 1u);
  EXPECT_EQ(takes_all(), 1u);
  const int64_t start = clock.micros();

  // A frame at the line's rate: the host is looked at now and then, never read, and the wait
  // goes on until the frame has come.
  int looks = 0;
  for (;;) {
    fds.clear();
    line->add_poll(fds);
    ASSERT_EQ(fds.size(), 1u);
    EXPECT_EQ(fds[0].events & POLLIN, 0) << "look " << looks;
    const int64_t look = line->next_event();
    ASSERT_GT(look, clock.micros());
    clock.advance_micros(look - clock.micros());
    ++looks;
    const size_t due = std::min<size_t>(133, 1 + static_cast<size_t>((look - start) / kChar));
    if (due > sent) peer_sends(due - sent);
    if (line->act_in_wait(look)) break;
    EXPECT_EQ(line->buffered(), 0u);
    ASSERT_LT(looks, 20) << "the frame never ended the wait";
  }
  EXPECT_EQ(sent, 133u);
  EXPECT_LE(looks, 7);
  line->act(clock.micros());
  EXPECT_EQ(takes_all(), 132u);

  // Three more bytes, and then nothing: a look finds fewer than the rate would have brought and
  // hands them over at once.
  fds.clear();
  line->add_poll(fds);
  EXPECT_EQ(fds[0].events & POLLIN, 0) << "the burst may go on";
  const int64_t frame_end = clock.micros();
  peer_sends(3);
  int64_t look = line->next_event();
  while (true) {
    clock.advance_micros(look - clock.micros());
    if (line->act_in_wait(look)) break;
    fds.clear();
    line->add_poll(fds);
    look = line->next_event();
    ASSERT_LT(look, frame_end + 20 * kChar) << "the reply waits too long";
  }
  EXPECT_LE(clock.micros() - frame_end, 3 * kChar + 4 * kChar) << "a few character times at most";
  line->act(clock.micros());
  EXPECT_EQ(takes_all(), 3u);
  // The burst is over: the next byte wakes the machine at once.
  EXPECT_TRUE(polls_fd(*line, fd, POLLIN));
}

// A resident driver serves the line itself and never takes it for the 8250 behind the port:
// bytes the line holds for the program (unread through a pause) are no event of that UART's.
// When they were, its next event was long past and every idle wait ended at once: a sender
// pausing after a negative reply used a whole core.
TEST(PtyLine, BytesHeldForAResidentDriverAreNoEventOfTheUartBehindThePort) {
  PtyOnTheVirtualClock on;
  ASSERT_TRUE(on.opened);
  platform::Uart uart(on.machine, 0x3E8, 4, on.line.get(), 3);
  on.clock.advance_micros(1'000'000);
  ASSERT_EQ(::write(on.pty.master->fd(), "abc", 3), 3);
  EXPECT_TRUE(eventually([&] { return on.line->available() > 0; }));
  ASSERT_GT(on.line->buffered(), 0u);
  EXPECT_EQ(uart.next_event(), platform::Device::kNever);
}

// A Linux pty keeps the rate, PARODD, CMSPAR and CSTOPB it is given but always reads back as
// CS8 without PARENB, so the whole format is checked on the termios the line builds and what
// the pty keeps is checked on the device.
TEST(TtyLine, SettingsReachTheDevice) {
  struct Case {
    LineSettings settings;
    speed_t speed;
    tcflag_t size;
    tcflag_t parity;  // PARENB, PARODD and CMSPAR as set
    bool two_stop_bits;
  };
  const Case cases[] = {
      {{300, 8, 'N', 1}, B300, CS8, 0, false},
      {{1200, 7, 'E', 1}, B1200, CS7, PARENB, false},
      {{9600, 7, 'O', 2}, B9600, CS7, PARENB | PARODD, true},
      {{38400, 5, 'N', 2}, B38400, CS5, 0, true},
      {{57600, 6, 'M', 1}, B57600, CS6, PARENB | PARODD | CMSPAR, false},
      {{115200, 8, 'S', 1}, B115200, CS8, PARENB | CMSPAR, false},
      // The built-in driver's divisors give rates a tty does not have: the nearest one is used.
      {{23040, 8, 'N', 1}, B19200, CS8, 0, false},
      {{16457, 8, 'N', 1}, B19200, CS8, 0, false},
  };
  constexpr tcflag_t kPtyKeeps = PARODD | CMSPAR | CSTOPB;
  Pty pty;
  auto line = make_host_line(pty.path);
  std::string reason;
  ASSERT_TRUE(line->open(reason)) << reason;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.settings.bps) + " " + std::to_string(c.settings.data_bits) +
                 c.settings.parity + std::to_string(c.settings.stop_bits));
    termios built = pty.slave_termios();
    platform::apply_line_settings(built, c.settings);
    EXPECT_EQ(cfgetospeed(&built), c.speed);
    EXPECT_EQ(built.c_cflag & CSIZE, c.size);
    EXPECT_EQ(built.c_cflag & (PARENB | PARODD | CMSPAR), c.parity);
    EXPECT_EQ((built.c_cflag & CSTOPB) != 0, c.two_stop_bits);

    line->set_settings(c.settings);
    const termios device = pty.slave_termios();
    EXPECT_EQ(cfgetospeed(&device), c.speed);
    EXPECT_EQ(cfgetispeed(&device), c.speed);
    EXPECT_EQ(device.c_cflag & kPtyKeeps, built.c_cflag & kPtyKeeps);
  }
  // Rate 0 changes the format and keeps the rate.
  line->set_settings({0, 8, 'N', 1});
  const termios device = pty.slave_termios();
  EXPECT_EQ(cfgetospeed(&device), B19200);
  EXPECT_EQ(device.c_cflag & kPtyKeeps, 0u);
}

// A pty has no line behind it, so the line keeps its time: at the pty's own speed, which whoever
// holds the master may have set (38400 on a new pty), until the port is set to a rate; any
// rate, since the line keeps it, even one the pty's settings cannot name.
TEST(PtyLine, KeepsTimeAtThePtysSpeedUntilThePortSetsARate) {
  struct Case {
    speed_t pty_speed;  // B0: as a new pty has it
    long port_rate;     // 0: none set
    long kept;
  };
  const Case cases[] = {
      {B0, 0, 38400},      {B9600, 0, 9600},       {B4000000, 0, 4000000},
      {B9600, 2400, 2400}, {B38400, 16457, 16457},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.kept));
    const int fd = ::posix_openpt(O_RDWR | O_NOCTTY | O_NONBLOCK);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::grantpt(fd), 0);
    ASSERT_EQ(::unlockpt(fd), 0);
    MasterEnd master(fd);
    if (c.pty_speed != B0) {
      termios tio{};
      ASSERT_EQ(::tcgetattr(fd, &tio), 0);
      cfsetospeed(&tio, c.pty_speed);
      cfsetispeed(&tio, c.pty_speed);
      ASSERT_EQ(::tcsetattr(fd, TCSANOW, &tio), 0);
    }
    auto line = make_host_line(::ptsname(fd));
    std::string reason;
    ASSERT_TRUE(line->open(reason)) << reason;
    if (c.port_rate != 0) line->set_settings({c.port_rate, 8, 'N', 1});
    const auto& fd_line = dynamic_cast<const platform::FdLine&>(*line);
    EXPECT_TRUE(fd_line.keeps_time());
    EXPECT_EQ(fd_line.rate(), c.kept);
  }
}

// A pty has no modem lines: DTR and RTS go nowhere, and the lines read back as a null modem's,
// following the carrier. ",local" must name the same device and give carrier all the same.
TEST(PtyLine, ModemControlIsHarmlessAndModemLinesFollowCarrier) {
  for (const std::string suffix : {"", ",local"}) {
    SCOPED_TRACE("suffix \"" + suffix + "\"");
    Pty pty;
    auto line = make_host_line(pty.path + suffix);
    EXPECT_EQ(line->describe(), pty.path + suffix);
    std::string reason;
    ASSERT_TRUE(line->open(reason)) << reason;
    line->set_dtr(true);
    line->set_rts(true);
    line->set_dtr(false);
    line->set_rts(false);
    EXPECT_TRUE(line->carrier());
    const platform::ModemLines lines = line->modem_lines();
    EXPECT_TRUE(lines.cts && lines.dsr && lines.dcd);
    EXPECT_FALSE(lines.ri);
    LineEnd near(*line);
    const std::vector<uint8_t> data = pattern(100);
    EXPECT_EQ(carry(near, *pty.master, data), data);
    EXPECT_EQ(carry(*pty.master, near, data), data);
  }
}

TEST(HostLineOpen, FailuresGiveAReasonAndLeaveTheLineClosed) {
  Pty pty;
  auto holder = make_host_line(pty.path);
  std::string reason;
  ASSERT_TRUE(holder->open(reason)) << reason;
  std::string plain_file = testing::TempDir() + "host_line_test_XXXXXX";
  const int file = ::mkstemp(plain_file.data());
  ASSERT_GE(file, 0);
  ::close(file);
  struct Case {
    std::string wiring;
    std::string reason;
  };
  const Case cases[] = {
      {"/dev/brivo-no-such-device", "No such file or directory"},
      {pty.path, "busy: in use by another program"},
      {plain_file, "not a serial device"},
      {"tcp:127.0.0.1:" + std::to_string(free_port()), "Connection refused"},
      {"tcp:127.0.0.1", "expected tcp:HOST:PORT"},
      {"tcp::5000", "expected tcp:HOST:PORT"},
      // A port number out of range would otherwise be taken modulo 65536, silently.
      {"tcp-listen:99999", "no port 99999 (ports are 1 to 65535)"},
      {"tcp:127.0.0.1:0", "no port 0 (ports are 1 to 65535)"},
      {"udp:127.0.0.1:5000", "no kind of line \"udp:\""},
      {"tcp-listen:", "expected tcp-listen:[HOST:]PORT"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.wiring);
    auto line = make_host_line(c.wiring);
    std::string why;
    EXPECT_FALSE(line->open(why));
    EXPECT_NE(why.find(c.reason), std::string::npos) << why;
    EXPECT_FALSE(line->is_open());
    EXPECT_FALSE(line->carrier());
  }
  std::remove(plain_file.c_str());
  // The line that holds the device was not disturbed by the attempt to take it.
  EXPECT_TRUE(holder->carrier());
  LineEnd near(*holder);
  const std::vector<uint8_t> data = pattern(10);
  EXPECT_EQ(carry(*pty.master, near, data), data);
}

// A listening line says where it waits, in the style of the driver's lines, and only once a run.
TEST(TcpLine, ListeningSaysOnceWhereItWaits) {
  const std::string port = std::to_string(free_port());
  auto line = make_host_line("tcp-listen:" + port);
  line->install(nullptr, "COM4");
  testing_pc::Stdout out;
  for (int round = 0; round < 2; ++round) {
    bool opened = false;
    std::string reason;
    std::thread listener([&] { opened = line->open(reason); });
    auto peer = make_host_line("tcp:127.0.0.1:" + port);
    std::string why;
    EXPECT_TRUE(eventually([&] { return peer->open(why); }, kPatience)) << why;
    listener.join();
    EXPECT_TRUE(opened) << reason;
    line->close();
  }
  EXPECT_EQ(out.text(), "+ COM4 waits for its peer on 127.0.0.1 port " + port + "\n");
}

TEST(PtyLine, CloseRestoresTheDeviceAndReleasesIt) {
  Pty pty;
  termios cooked = pty.slave_termios();
  cfsetospeed(&cooked, B2400);
  cfsetispeed(&cooked, B2400);
  cooked.c_lflag |= ICANON | ECHO;
  cooked.c_iflag |= ICRNL;
  cooked.c_oflag |= OPOST | ONLCR;
  ASSERT_EQ(::tcsetattr(pty.master->fd(), TCSANOW, &cooked), 0);
  const termios before = pty.slave_termios();

  auto line = make_host_line(pty.path);
  std::string reason;
  ASSERT_TRUE(line->open(reason)) << reason;
  const termios raw = pty.slave_termios();
  EXPECT_EQ(raw.c_lflag & (ICANON | ECHO), 0u);
  EXPECT_EQ(raw.c_oflag & OPOST, 0u);
  line->set_settings({9600, 7, 'E', 2});
  line->close();
  line->close();

  const termios after = pty.slave_termios();
  EXPECT_EQ(after.c_iflag, before.c_iflag);
  EXPECT_EQ(after.c_oflag, before.c_oflag);
  EXPECT_EQ(after.c_cflag, before.c_cflag);
  EXPECT_EQ(after.c_lflag, before.c_lflag);
  EXPECT_EQ(cfgetospeed(&after), B2400);
  EXPECT_EQ(std::vector<cc_t>(after.c_cc, after.c_cc + NCCS),
            std::vector<cc_t>(before.c_cc, before.c_cc + NCCS));
  // Unlocked: the next program can have the device.
  auto next = make_host_line(pty.path);
  EXPECT_TRUE(next->open(reason)) << reason;
}

// A question that other calls keep answering (a hang-up, answered by every read) is not asked;
// once the answers stop it is asked again, so that a program that stops reading still learns of
// a hang-up.
TEST(HostQuery, IsSkippedWhileAnsweredAndAskedOnceAnswersStop) {
  using platform::HostQuery;
  HostQuery query;
  EXPECT_TRUE(query.due()) << "a new question is due at once";
  // An answer before each clock read, for several intervals.
  const auto until = std::chrono::steady_clock::now() + 10 * HostQuery::kInterval;
  int rounds = 0;
  while (std::chrono::steady_clock::now() < until || rounds < 100) {
    query.answered();
    for (int i = 0; i < HostQuery::kCallsPerClockRead; ++i) {
      ASSERT_FALSE(query.due()) << "asked although answered, round " << rounds;
    }
    ++rounds;
    std::this_thread::sleep_for(HostQuery::kInterval / 4);
  }
  EXPECT_TRUE(eventually([&] { return query.due(); }, 100ms));
  // A question made due at once (after an idle wait) is asked, unless an answer has come since.
  query.ask_soon();
  EXPECT_TRUE(query.due());
  query.ask_soon();
  query.answered();
  EXPECT_FALSE(query.due());
}

}  // namespace

// A streaming sender can be led back by a numbered reply only while it is less than 128 blocks
// ahead, so a connection with a peer that has stopped reading must hold well under that: less
// than 64 blocks, the lines' own buffers included.
TEST(TcpLine, TheWholeLineHoldsLessThanSixtyFourBlocks) {
  Pair pair;
  open_tcp_pair(pair);
  HostLine& sender = *pair.line;
  HostLine& receiver = *pair.peer_line;
  size_t put = 0;
  auto last_progress = std::chrono::steady_clock::now();
  while (std::chrono::steady_clock::now() - last_progress < 300ms) {
    receiver.available();  // fills the receiving line's buffer, and takes no byte from it
    bool moved = false;
    while (sender.room() > 0) {
      sender.put('x');
      ++put;
      moved = true;
    }
    sender.pump();
    if (moved) last_progress = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(1ms);
  }
  std::printf("a connection whose peer reads nothing holds %zu bytes\n", put);
  EXPECT_LT(put, 64u * 133u);
  EXPECT_GT(receiver.available(), 0u);
}

// A program that finds no room waits in the machine's idle wait, and the line hands the host its
// bytes as that wait begins. When the host takes them there, no POLLOUT is left to end the wait:
// the line itself must end it, or a streaming sender sleeps until some unrelated event (the next
// timer tick) after every full buffer.
TEST(TcpLine, OutputTheHostTakesAsTheMachineWaitsEndsTheWait) {
  Pair pair;
  open_tcp_pair(pair);
  HostLine& sender = *pair.line;
  HostLine& receiver = *pair.peer_line;
  auto& fd_line = dynamic_cast<platform::FdLine&>(sender);
  std::vector<pollfd> fds;
  sender.add_poll(fds);
  ASSERT_EQ(fds.size(), 1u);
  const int fd = fds[0].fd;

  // The peer reads nothing until the host holds the output up and the program finds no room.
  const auto give_up = std::chrono::steady_clock::now() + kPatience;
  while (!fd_line.held() && std::chrono::steady_clock::now() < give_up) {
    while (sender.room() > 0) sender.put('x');
    sender.pump();
  }
  ASSERT_TRUE(fd_line.held());
  while (sender.room() > 0) sender.put('x');
  ASSERT_EQ(sender.room(), 0u);

  // The peer takes everything the host had, so the host has room for the whole buffer again.
  ASSERT_TRUE(eventually(
      [&] {
        while (receiver.get() >= 0) {
        }
        int unsent = -1;
        return ::ioctl(fd, SIOCOUTQ, &unsent) == 0 && unsent == 0;
      },
      kPatience));

  fds.clear();
  sender.add_poll(fds);
  EXPECT_EQ(sender.next_event(), 0) << "output just taken ends the wait";
  sender.act(0);
  EXPECT_GT(sender.room(), 0u);
  // Once the wait has ended, an idle line with nothing taken is no reason to wake again.
  while (!sender.output_empty()) {
    sender.pump();
    while (receiver.get() >= 0) {
    }
  }
  fds.clear();
  sender.add_poll(fds);
  EXPECT_EQ(sender.next_event(), platform::Device::kNever);
}

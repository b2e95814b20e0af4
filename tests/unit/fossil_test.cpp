// The resident FOSSIL driver over an in-memory line, driven by raw INT 14h requests.
#include "platform/pc/fossil.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include "platform/pc/dos.h"
#include "platform/lines/fd_line.h"
#include "support/virtual_pc.h"

namespace {

using platform::Regs;

uint16_t request(uint8_t function, uint8_t argument, uint16_t port = 0) {
  Regs r;
  r.set_ah(function);
  r.set_al(argument);
  r.dx = port;
  platform::pc().machine().int86(0x14, r);
  return r.ax;
}

TEST(Fossil, HeaderOnTheVectorCarriesTheSignatureAndLevel) {
  testing_pc::VirtualPc pc(0x1B);
  const platform::FarPtr entry = pc.pc().machine().vector(0x14);
  EXPECT_EQ(pc.pc().machine().peek16(entry.linear() + 6), 0x1954);
  EXPECT_EQ(pc.pc().machine().peek8(entry.linear() + 8), 0x1B);
  EXPECT_EQ(request(0x04, 0), 0x1954);
  EXPECT_EQ(pc.line().opens(), 1);
  request(0x05, 0);
  EXPECT_EQ(pc.line().closes(), 1);
}

TEST(Fossil, BarePcHasNoSignatureOnInt14) {
  testing_pc::VirtualPc pc(std::nullopt);
  const platform::FarPtr entry = pc.pc().machine().vector(0x14);
  EXPECT_NE(pc.pc().machine().peek16(entry.linear() + 6), 0x1954);
}

TEST(Fossil, RateCodesAndFormatReachTheLine) {
  struct Case {
    uint8_t al;
    long bps;
    int data;
    char parity;
    int stop;
  };
  const Case cases[] = {{0x03, 19200, 8, 'N', 1}, {0x23, 38400, 8, 'N', 1},
                        {0x43, 300, 8, 'N', 1},   {0x83, 1200, 8, 'N', 1},
                        {0xE3, 9600, 8, 'N', 1},  {0xBA, 2400, 7, 'E', 1},
                        {0xCC, 4800, 5, 'O', 2}};
  testing_pc::VirtualPc pc;
  request(0x04, 0);
  for (const Case& c : cases) {
    request(0x00, c.al);
    const platform::LineSettings s = pc.line().settings();
    EXPECT_EQ(s.bps, c.bps) << std::hex << int(c.al);
    EXPECT_EQ(s.data_bits, c.data) << std::hex << int(c.al);
    EXPECT_EQ(s.parity, c.parity) << std::hex << int(c.al);
    EXPECT_EQ(s.stop_bits, c.stop) << std::hex << int(c.al);
  }
}

// The extended rate request sets the rates above 38400 on the host line, when the driver's level
// reaches it; a lower level does not serve it, and a code without a rate leaves the line alone.
TEST(Fossil, HighRatesReachTheLineFromLevel1E) {
  struct Case {
    uint8_t level;
    uint8_t al;
    long bps;
  };
  const Case cases[] = {{0x1E, 0x03, 57600},
                        {0x1E, 0x23, 115200},
                        {0x1E, 0x43, 9600},
                        {0x1B, 0x23, 9600},
                        {0x0F, 0x03, 9600}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.level) + " " + std::to_string(c.al));
    testing_pc::VirtualPc pc(c.level);
    request(0x04, 0);
    request(0x00, 0xE3);
    request(0x1E, c.al);
    EXPECT_EQ(pc.line().settings().bps, c.bps);
  }
}

TEST(Fossil, StatusPeekReceiveAndTransmit) {
  testing_pc::VirtualPc pc;
  request(0x04, 0);
  uint16_t status = request(0x03, 0);
  EXPECT_EQ(status & 0x0100, 0);
  EXPECT_EQ(status & 0x0080, 0x0080) << "carrier";
  EXPECT_EQ(request(0x0C, 0), 0xFFFF);
  pc.line().send({0x01, 0xFF});
  EXPECT_EQ(request(0x03, 0) & 0x0100, 0x0100);
  EXPECT_EQ(request(0x0C, 0), 0x0001);
  EXPECT_EQ(request(0x02, 0), 0x0001);
  EXPECT_EQ(request(0x02, 0), 0x00FF);
  request(0x01, 'A');
  request(0x01, 'B');
  request(0x08, 0);
  EXPECT_EQ(pc.line().take_sent(), (std::vector<uint8_t>{'A', 'B'}));
  pc.line().set_carrier(false);
  EXPECT_EQ(request(0x03, 0) & 0x0080, 0);
}

TEST(Fossil, PurgeOutputDropsWhatIsQueued) {
  testing_pc::VirtualPc pc;
  request(0x04, 0);
  request(0x01, 'X');
  request(0x09, 0);
  request(0x08, 0);
  EXPECT_TRUE(pc.line().take_sent().empty());
  EXPECT_EQ(pc.line().purged(), 1u);
}

TEST(Fossil, DtrFollowsFunction06) {
  testing_pc::VirtualPc pc;
  request(0x04, 0);
  request(0x06, 1);
  EXPECT_TRUE(pc.line().dtr());
  request(0x06, 0);
  EXPECT_FALSE(pc.line().dtr());
}

TEST(Fossil, KeyboardFunctionsReadTheConsole) {
  testing_pc::VirtualPc pc;
  EXPECT_EQ(request(0x0D, 0), 0xFFFF);
  pc.keys().type_key(0x011B);
  EXPECT_EQ(request(0x0D, 0), 0x011B) << "the key stays waiting";
  EXPECT_EQ(request(0x0E, 0), 0x011B);
  EXPECT_EQ(request(0x0D, 0), 0xFFFF);
}

TEST(Fossil, ALineThatCannotBeOpenedPrintsOneLineAndHasNoCarrier) {
  testing_pc::VirtualPc pc;
  pc.line(1).fail_open("busy: in use by another program");
  testing_pc::Stdout out;
  request(0x04, 0, 1);
  EXPECT_EQ(out.text(), "- Can't open COM4 on memory: busy: in use by another program\n");
  EXPECT_EQ(request(0x03, 0, 1) & 0x0180, 0);
  request(0x01, 'x', 1);  // must not block
}

// Idle polling advances the virtual clock; a program that waits on status sees time pass.
TEST(Fossil, EmptyStatusPollsLetVirtualTimePass) {
  testing_pc::VirtualPc pc;
  request(0x04, 0);
  const int64_t before = pc.clock().elapsed();
  for (int i = 0; i < 64 * 100; ++i) request(0x03, 0);
  EXPECT_EQ(pc.clock().elapsed() - before, 100);
}

// A line over one end of a socket pair, counting the writes it makes to the host.
class SocketLine final : public platform::FdLine {
 public:
  explicit SocketLine(int fd) : fd_(fd) {}
  ~SocketLine() override { close(); }
  std::string describe() const override { return "socket"; }
  bool open(std::string&) override {
    attach(platform::UniqueFd(fd_));
    return true;
  }
  void close() override { detach(); }
  bool carrier() override { return connection_up(); }
  platform::ModemLines modem_lines() override { return {}; }
  void set_settings(const platform::LineSettings&) override {}
  void set_dtr(bool) override {}
  void set_rts(bool) override {}
  int writes() const { return writes_; }

 private:
  ssize_t host_read(uint8_t* data, size_t size) override { return ::read(fd(), data, size); }
  ssize_t host_write(const uint8_t* data, size_t size) override {
    ++writes_;
    return ::write(fd(), data, size);
  }
  int fd_;
  int writes_ = 0;
};

struct SocketFossil {
  SocketFossil() {
    int fds[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, fds), 0);
    line = std::make_unique<SocketLine>(fds[0]);
    peer = fds[1];
    machine.set_clock(&clock);
    fossil = std::make_unique<platform::FossilDriver>(
        machine, keys, std::array<platform::HostLine*, 2>{line.get(), nullptr}, 0x1B);
    call(0x04, 0);
  }
  ~SocketFossil() {
    fossil.reset();
    ::close(peer);
  }
  uint16_t call(uint8_t function, uint8_t argument) {
    Regs r;
    r.set_ah(function);
    r.set_al(argument);
    machine.int86(0x14, r);
    return r.ax;
  }
  std::string from_line() {
    char buffer[256];
    const ssize_t n = ::read(peer, buffer, sizeof buffer);
    return n > 0 ? std::string(buffer, static_cast<size_t>(n)) : std::string();
  }

  platform::VirtualClock clock;
  platform::Machine machine;
  platform::ScriptedKeyboard keys;
  std::unique_ptr<SocketLine> line;
  int peer = -1;
  std::unique_ptr<platform::FossilDriver> fossil;
};

// Three blocks that came in one read are answered block by block: the answers leave in one
// write once the program has read everything it was given, not in a write each.
TEST(Fossil, RepliesToInputAlreadyTakenLeaveTogetherOnceTheProgramHasCaughtUp) {
  SocketFossil f;
  ASSERT_EQ(::write(f.peer, "AAABBBCCC", 9), 9);
  for (const char block : std::string("ABC")) {
    for (int i = 0; i < 3; ++i) {
      ASSERT_NE(f.call(0x03, 0) & 0x0100, 0) << "data ready";
      EXPECT_EQ(f.call(0x02, 0), static_cast<uint16_t>(block));
    }
    f.call(0x01, static_cast<uint8_t>(block + 0x20));
  }
  EXPECT_EQ(f.line->writes(), 0) << "nothing goes while input already taken waits";
  EXPECT_EQ(f.call(0x03, 0) & 0x0100, 0);
  EXPECT_EQ(f.line->writes(), 1);
  EXPECT_EQ(f.from_line(), "abc");
}

// A program that has input waiting but looks at the status without reading it (a wait for
// carrier, a pause) still gets its output out after a few looks.
TEST(Fossil, OutputLeavesWhenTheProgramLooksWithoutReading) {
  SocketFossil f;
  ASSERT_EQ(::write(f.peer, "xy", 2), 2);
  ASSERT_NE(f.call(0x03, 0) & 0x0100, 0);
  EXPECT_EQ(f.call(0x02, 0), 'x');
  f.call(0x01, 'r');
  int looks = 0;
  while (f.line->writes() == 0 && looks < 10) {
    ASSERT_NE(f.call(0x03, 0) & 0x0100, 0) << "the y waits";
    ++looks;
  }
  EXPECT_EQ(f.from_line(), "r");
  EXPECT_LE(looks, 4);
}

}  // namespace

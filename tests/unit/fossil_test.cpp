// The resident FOSSIL driver over an in-memory line, driven by raw INT 14h requests.
#include "platform/fossil.h"

#include <gtest/gtest.h>

#include "platform/dos.h"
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

}  // namespace

// The built-in driver on a bare PC, driven by raw INT 14h requests, against the emulated 8250 and
// 8259 with an in-memory line and the virtual clock: its functions, flow control, its rings, its
// hold on the hardware's vectors and mask, the IRQ 7 guard, and its interrupt routine with bytes
// crossing both ways at the highest rate.
#include "serial/builtin_driver.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <optional>
#include <string>
#include <vector>

#include "platform/pc/uart.h"
#include "serial/serial.h"
#include "serial/timer.h"
#include "support/virtual_pc.h"

namespace {

using platform::FarPtr;
using platform::Regs;
using platform::Uart;
using testing_pc::VirtualPc;
using testing_pc::VirtualPcOptions;

constexpr uint8_t kFossil = 0x14;
constexpr uint8_t kXon = 0x11, kXoff = 0x13;

Regs call(uint8_t ah, uint8_t al, uint16_t dx, uint16_t bx = 0, uint16_t cx = 0) {
  Regs r;
  r.set_ah(ah);
  r.set_al(al);
  r.dx = dx;
  r.bx = bx;
  r.cx = cx;
  platform::pc().machine().int86(kFossil, r);
  return r;
}
uint16_t request(uint8_t ah, uint8_t al = 0, uint16_t dx = 0) {
  return call(ah, al, dx).ax;
}

// The handler that was on INT 14h before the driver: records what is passed on to it.
struct PreviousHandler {
  explicit PreviousHandler(platform::Machine& m) {
    m.set_vector(kFossil, m.add_routine([this](Regs& r) {
      seen.push_back(r);
      r.ax = 0xBEEF;
    }));
  }
  std::vector<Regs> seen;
};

// A bare PC with port 0 opened through the built-in driver.
class BuiltinDriver : public testing::Test {
 protected:
  explicit BuiltinDriver(VirtualPcOptions options = {.fossil_level = std::nullopt})
      : pc(options), previous(pc.machine()) {
    found_0b = m().vector(0x0B);
    found_0c = m().vector(0x0C);
    testing_pc::Stdout quiet;
    brivo::serial_open(0);
    found_imr = pc.machine().pic().imr();
  }
  // The port closes while the handler it passes requests on to is still there.
  ~BuiltinDriver() override { brivo::serial_close(); }

  platform::Machine& m() { return pc.machine(); }
  platform::MemoryLine& line() { return pc.line(0); }
  // Lets the line's time pass until every byte on both lines has gone where it goes and the
  // machine has nothing timed left to do.
  void settle() {
    const auto busy = [&] {
      for (int port = 0; port < 2; ++port) {
        if (pc.line(port).available() > 0) return true;
        if (pc.uart(port).next_event() != platform::Device::kNever) return true;
      }
      return false;
    };
    m().idle();  // at least one look at the lines
    for (int i = 0; i < 100000 && busy(); ++i) m().idle();
  }
  std::string received(int count) {
    std::string bytes;
    for (int i = 0; i < count; ++i) bytes += static_cast<char>(request(0x02) & 0xFF);
    return bytes;
  }
  std::string sent() {
    const std::vector<uint8_t> bytes = line().sent_bytes();
    return std::string(bytes.begin(), bytes.end());
  }

  VirtualPc pc;
  PreviousHandler previous;
  uint8_t found_imr = 0;
  FarPtr found_0b, found_0c;  // the UARTs' vectors before the driver
};

TEST_F(BuiltinDriver, EntryCarriesTheHeaderAndInitialisationAnswersTheSignature) {
  const FarPtr entry = m().vector(kFossil);
  const uint8_t header[9] = {0xEB, 0x07, 0, 0, 0, 0, 0x54, 0x19, 0x0F};
  for (int i = 0; i < 9; ++i) EXPECT_EQ(m().peek8(entry.linear() + i), header[i]) << i;
  EXPECT_EQ(request(0x04, 0, 0), 0x1954);
  const Regs tick = call(0x07, 0, 5);
  EXPECT_EQ(tick.ax, 0x1208);
  EXPECT_EQ(tick.dx, 0x0037);
  EXPECT_TRUE(previous.seen.empty());
}

TEST_F(BuiltinDriver, SetRateProgramsDivisorAndLineControl) {
  struct Case {
    uint8_t al;
    uint16_t divisor;
    uint8_t lcr;
    platform::LineSettings settings;
  };
  const Case cases[] = {
      {0x83, 96, 0x03, {1200, 8, 'N', 1}},
      {0x23, 3, 0x03, {38400, 8, 'N', 1}},
      {0x1B, 6, 0x1B, {19200, 8, 'E', 1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(int(c.al));
    const uint16_t status = request(0x00, c.al);
    EXPECT_EQ(pc.uart(0).divisor(), c.divisor);
    EXPECT_EQ(m().in8(0x3EB), c.lcr);
    EXPECT_EQ(line().settings(), c.settings);
    EXPECT_EQ(status & 0x2000, 0x2000) << "answered as status: room in the transmit ring";
  }
}

// The extended rate request: 57600 and 115200 by divisors 2 and 1, the format as for 00h; a code
// that names no rate changes nothing and still answers with the status.
TEST_F(BuiltinDriver, HighRatesProgramDivisorsTwoAndOne) {
  struct Case {
    uint8_t al;
    uint16_t divisor;
    uint8_t lcr;
    platform::LineSettings settings;
  };
  const Case cases[] = {
      {0x03, 2, 0x03, {57600, 8, 'N', 1}},
      {0x23, 1, 0x03, {115200, 8, 'N', 1}},
      {0x43, 1, 0x03, {115200, 8, 'N', 1}},  // no rate: the one before stands
      {0x1B, 2, 0x1B, {57600, 8, 'E', 1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(int(c.al));
    const uint16_t status = request(0x1E, c.al);
    EXPECT_EQ(pc.uart(0).divisor(), c.divisor);
    EXPECT_EQ(m().in8(0x3EB), c.lcr);
    EXPECT_EQ(line().settings(), c.settings);
    EXPECT_EQ(status & 0x2000, 0x2000) << "answered as status: room in the transmit ring";
  }
}

// A flood that nobody reads: the ring keeps the newest 1023 bytes and one place stays free.
TEST_F(BuiltinDriver, AFullReceiveRingKeepsTheNewest1023Bytes) {
  std::string flood;
  for (int i = 0; i < 1030; ++i) flood += static_cast<char>('A' + i % 23);
  line().send(flood);
  settle();
  EXPECT_EQ(brivo::builtin.rx_free, 1);
  EXPECT_EQ(received(1023), flood.substr(7));
  EXPECT_EQ(request(0x0C), 0xFFFF);
  EXPECT_EQ(brivo::builtin.rx_free, 1024);
}

TEST_F(BuiltinDriver, RtsFallsAtTwentyFreePlacesAndRisesAgain) {
  request(0x0F, 0x02);  // CTS/RTS
  line().send(std::string(1003, 'x'));
  settle();
  EXPECT_EQ(brivo::builtin.rx_free, 21);
  EXPECT_TRUE(line().rts());
  line().send("y");
  settle();
  EXPECT_EQ(brivo::builtin.rx_free, 20);
  EXPECT_FALSE(line().rts()) << "1004 bytes held";
  received(5);
  EXPECT_FALSE(line().rts()) << "rises only at the end of an interrupt";
  line().send("z");
  settle();
  EXPECT_EQ(brivo::builtin.rx_free, 24);
  EXPECT_TRUE(line().rts());

  line().send(std::string(10, 'w'));
  settle();
  EXPECT_FALSE(line().rts());
  request(0x0A);
  EXPECT_FALSE(line().rts()) << "a purge alone does not raise it";
  request(0x03);
  EXPECT_TRUE(line().rts()) << "a status request that finds the ring empty does";
}

TEST_F(BuiltinDriver, XonXoffHoldsAndReleasesOutputAndIsNotStored) {
  EXPECT_EQ(request(0x0F, 0x01), 0x01);
  line().send({kXoff});
  settle();
  for (char c : std::string("abc")) EXPECT_EQ(request(0x0B, static_cast<uint8_t>(c)), 1);
  settle();
  EXPECT_EQ(sent(), "") << "held";
  line().send({kXon});
  settle();
  EXPECT_EQ(sent(), "abc");
  EXPECT_EQ(request(0x0C), 0xFFFF) << "neither XON nor XOFF is stored";

  EXPECT_EQ(request(0x0F, 0x10), 0x00);  // XON/XOFF off
  line().send({kXoff, kXon});
  settle();
  EXPECT_EQ(received(2), std::string({kXoff, kXon}));
  request(0x0B, 'd');
  request(0x0B, 'e');
  settle();
  EXPECT_EQ(sent(), "abcde");
}

TEST_F(BuiltinDriver, CarrierLossReleasesBothHolds) {
  request(0x0F, 0x03);
  line().send({kXoff});
  settle();
  EXPECT_EQ(brivo::builtin.hold_flags, 0x01);
  request(0x0B, 'a');
  request(0x0B, 'b');
  settle();
  EXPECT_EQ(brivo::builtin.hold_flags, 0x01);
  EXPECT_NE(brivo::builtin.tx_head, brivo::builtin.tx_tail) << "held";
  // CTS falls with carrier: both holds would apply, and neither does without carrier.
  line().set_carrier(false);
  settle();
  EXPECT_EQ(brivo::builtin.hold_flags, 0x00);
  EXPECT_EQ(brivo::builtin.tx_head, brivo::builtin.tx_tail) << "the ring drained";
  EXPECT_EQ(request(0x03) & 0x80, 0) << "DCD low in the status";
}

TEST_F(BuiltinDriver, TransmitWithoutWaitOnAFullRingQueuesNothing) {
  int queued = 0;
  while (request(0x0B, static_cast<uint8_t>(queued)) == 1) ++queued;
  EXPECT_GE(queued, 1023);
  const uint16_t head = brivo::builtin.tx_head, tail = brivo::builtin.tx_tail;
  EXPECT_EQ((tail + 1) & brivo::kRingMask, head) << "full";
  EXPECT_EQ(request(0x0B, 0xEE), 0);
  EXPECT_EQ(brivo::builtin.tx_tail, tail);
  EXPECT_EQ(request(0x03) & 0x2000, 0) << "no room shown";
  request(0x08);  // waits until the ring is empty
  EXPECT_EQ(brivo::builtin.tx_head, brivo::builtin.tx_tail);
  settle();
  const std::vector<uint8_t> bytes = line().sent_bytes();
  ASSERT_EQ(bytes.size(), static_cast<size_t>(queued));
  for (int i = 0; i < queued; ++i) EXPECT_EQ(bytes[i], static_cast<uint8_t>(i)) << i;
}

TEST_F(BuiltinDriver, LookAheadLeavesTheByteForReceive) {
  EXPECT_EQ(request(0x0C), 0xFFFF);
  EXPECT_EQ(request(0x03) & 0x0100, 0);
  line().send("Q!");
  settle();
  EXPECT_EQ(request(0x03) & 0x0100, 0x0100);
  EXPECT_EQ(request(0x0C), 'Q');
  EXPECT_EQ(request(0x0C), 'Q');
  EXPECT_EQ(request(0x02), 'Q');
  EXPECT_EQ(request(0x02), '!');
  EXPECT_EQ(request(0x0C), 0xFFFF);
}

// Requests for a port the driver does not serve go on, registers as they came; 04h, 07h and 0Fh
// are the driver's for any port; a function above 0Fh does nothing.
TEST_F(BuiltinDriver, RequestsForAnotherPortArePassedOn) {
  const Regs r = call(0x01, 'k', 1, 0x1111, 0x2222);
  ASSERT_EQ(previous.seen.size(), 1u);
  EXPECT_EQ(previous.seen[0].ax, 0x016B);
  EXPECT_EQ(previous.seen[0].dx, 1);
  EXPECT_EQ(previous.seen[0].bx, 0x1111);
  EXPECT_EQ(previous.seen[0].cx, 0x2222);
  EXPECT_EQ(r.ax, 0xBEEF) << "the previous handler answers the caller";
  EXPECT_EQ(call(0x07, 0, 1).dx, 0x0037);
  request(0x0F, 0x00, 1);
  EXPECT_EQ(previous.seen.size(), 1u);
  EXPECT_EQ(request(0x10, 0x55, 0), 0x1055);
  EXPECT_EQ(request(0x1B, 0x00, 0), 0x1B00);
  EXPECT_EQ(previous.seen.size(), 1u);
  EXPECT_TRUE(line().sent().empty());
}

TEST_F(BuiltinDriver, PortTwoUsesRowZero) {
  const FarPtr uart_vector = m().vector(0x0C);
  request(0x05, 0, 0);
  EXPECT_EQ(m().pic().imr() & 0x10, 0x10);
  EXPECT_EQ(request(0x04, 0, 2), 0x1954);
  EXPECT_EQ(m().vector(0x0C), uart_vector);
  EXPECT_EQ(m().pic().imr() & 0x11, 0x00);
  EXPECT_EQ(brivo::builtin.uart_base, 0x3E8);
  request(0x0B, 'p', 2);
  request(0x0B, 'q', 0);  // not the port served now: passed on
  settle();
  EXPECT_EQ(sent(), "p");
  EXPECT_EQ(previous.seen.size(), 1u);
  request(0x05, 0, 2);
  EXPECT_EQ(m().vector(0x0C), found_0c);
  request(0x04, 0, 0);  // as the port was opened, for the close
}

// Initialising another port first gives the first one's vector and mask bit back.
TEST_F(BuiltinDriver, ReinitialisingOnAnotherPortRestoresTheFirst) {
  const FarPtr routine = m().vector(0x0C);
  EXPECT_NE(routine, found_0c);
  EXPECT_EQ(m().pic().imr() & 0x18, 0x08);
  EXPECT_EQ(request(0x04, 0, 1), 0x1954);
  EXPECT_EQ(m().vector(0x0C), found_0c);
  EXPECT_EQ(m().vector(0x0B), routine);
  EXPECT_EQ(m().pic().imr() & 0x18, 0x10) << "IRQ 4 masked again, IRQ 3 open";
  EXPECT_EQ(brivo::builtin.uart_base, 0x2E8);
  request(0x0B, 'r', 1);
  settle();
  EXPECT_EQ(pc.line(1).sent_bytes(), std::vector<uint8_t>{'r'});
  request(0x05, 0, 1);
  EXPECT_EQ(m().vector(0x0B), found_0b);
  EXPECT_EQ(m().pic().imr() & 0x18, 0x18);
  request(0x04, 0, 0);
}

// A spurious IRQ 7, made as a PC makes one: the UART asks while interrupts are disabled and the
// request is gone (THR written) before the CPU takes it.
void spurious_irq7(VirtualPc& pc) {
  platform::Machine& m = pc.machine();
  m.cli();
  m.out8(0x3E8, 'x');
  pc.clock().advance_micros(20000);  // a pause: past any byte still on its way
  m.in8(0x3ED);                      // the UART acts: THR empty, its request is latched
  ASSERT_NE(m.pic().irr() & 0x10, 0);
  m.out8(0x3E8, 'y');  // and gone again
  ASSERT_TRUE(m.pic().spurious());
  m.sti();
}

TEST(BuiltinDriverGuard, Irq7GuardInBothSettings) {
  for (bool iret : {false, true}) {
    SCOPED_TRACE(iret ? "INT 0Fh begins with IRET" : "INT 0Fh holds the BIOS's handler");
    VirtualPc pc(VirtualPcOptions{.fossil_level = std::nullopt, .int0f_iret = iret});
    platform::Machine& m = pc.machine();
    const FarPtr found = m.vector(0x0F);
    EXPECT_EQ(m.peek8(found.linear()) == 0xCF, iret);
    {
      testing_pc::Stdout quiet;
      brivo::serial_open(0);
    }
    const FarPtr during = m.vector(0x0F);
    EXPECT_EQ(during == found, iret);
    EXPECT_EQ(m.peek8(during.linear()), 0xCF);
    m.poke8(platform::Pc::kBiosInterruptFlag, 0);
    spurious_irq7(pc);
    EXPECT_FALSE(m.pic().spurious()) << "taken";
    EXPECT_EQ(m.pic().isr(), 0);
    EXPECT_EQ(m.peek8(platform::Pc::kBiosInterruptFlag), 0) << "no BIOS handler ran";
    brivo::serial_close();
    EXPECT_EQ(m.vector(0x0F), found);
    // With the driver gone, a spurious IRQ 7 reaches what was there.
    m.out8(0x3EC, 0x08);  // the UART asks again, as if another program had it
    m.out8(0x3E9, 0x02);
    m.in8(0x3EA);
    m.out8(0x21, m.in8(0x21) & 0xEF);
    spurious_irq7(pc);
    EXPECT_EQ(m.peek8(platform::Pc::kBiosInterruptFlag), iret ? 0x00 : 0xFF);
  }
}

}  // namespace

// Bytes crossing both ways at 38400 bps, on a clock that moves while the program runs, and with
// the program now and then busy for longer than a character time without entering the machine
// (writing a block to disk, say): the interrupt then finds a byte received and THR empty at once,
// and the next byte reaches RBR in the middle of the routine. Every byte must arrive; none may
// wait in the UART with no interrupt to come.
TEST(BuiltinDriverRoutine, NeverLeavesAByteWaitingWithBytesBothWaysAtTheHighestRate) {
  VirtualPc pc(VirtualPcOptions{.fossil_level = std::nullopt, .micros_per_clock_read = 3});
  {
    testing_pc::Stdout quiet;
    brivo::serial_open(0);
  }
  request(0x00, 0x23);
  constexpr size_t kBytes = 20000;
  std::string incoming, outgoing;
  for (size_t i = 0; i < kBytes; ++i) {
    incoming += static_cast<char>(i * 7 % 251);
    outgoing += static_cast<char>(i * 13 % 241);
  }
  pc.line().send(incoming);
  std::string received;
  size_t sent = 0;
  // The line needs 5.2 s each way; a stalled routine would leave the loop polling until 60 s.
  const int64_t limit = pc.clock().micros() + 60'000'000;
  for (int pass = 0; (received.size() < kBytes || sent < kBytes) && pc.clock().micros() < limit;
       ++pass) {
    if (pass % 50 == 0) pc.clock().advance_micros(400);
    const uint16_t status = request(0x03);
    if (status & 0x0100) received += static_cast<char>(request(0x02));
    if (sent < kBytes && (status & 0x2000)) request(0x01, static_cast<uint8_t>(outgoing[sent++]));
  }
  // What is still queued leaves within a ring's time (no wait without limit: a stall must fail).
  for (int i = 0; i < 20000 && (brivo::builtin.tx_head != brivo::builtin.tx_tail ||
                                !(pc.machine().in8(0x3ED) & Uart::kLsrTransmitterEmpty));
       ++i) {
    pc.machine().idle();
  }
  EXPECT_EQ(received.size(), kBytes);
  EXPECT_TRUE(received == incoming) << "received bytes differ";
  const std::vector<uint8_t> out = pc.line().sent_bytes();
  EXPECT_TRUE(std::string(out.begin(), out.end()) == outgoing) << out.size() << " bytes sent";
  EXPECT_LT(pc.clock().micros() - (limit - 60'000'000), 8'000'000) << "both ways at line rate";
  brivo::serial_close();
}

// The driver reads LSR in the middle of its own work: each pass of its interrupt routine, and
// function 01h's transmit pump just before it writes THR. However long the program's run of
// empty polls (reads of LSR here, as a status loop makes them) has been, neither read may halt
// the machine: with THR empty and a byte queued, nothing would be due to end the halt, and the
// byte would leave only when the idle wait reached its limit (over TCP, a block cut short at
// the receiver while both ends slept).
TEST(BuiltinDriverRoutine, WritesTheQueuedByteAtOnceAfterAnyRunOfEmptyPolls) {
  enum class Path { interrupt_routine, transmit };
  for (const Path path : {Path::interrupt_routine, Path::transmit}) {
    // The routine's request is raised by the first poll, which finds THR empty.
    const int fewest = path == Path::interrupt_routine ? 1 : 0;
    for (int polls = fewest; polls < 2 * platform::Machine::kIdleThreshold; ++polls) {
      SCOPED_TRACE((path == Path::transmit ? "transmit after " : "routine after ") +
                   std::to_string(polls) + " polls");
      VirtualPc pc(std::nullopt);
      {
        testing_pc::Stdout quiet;
        brivo::serial_open(0);
      }
      platform::Machine& m = pc.machine();
      constexpr uint16_t kLsr = 0x3E8 + Uart::kLsr;
      if (path == Path::interrupt_routine) {
        request(0x0B, 'a');  // straight into THR
        request(0x0B, 'b');  // queued for the routine
        pc.clock().advance_micros(300);  // 'a' has left, 40 us ago
      }
      // The program polls with interrupts off, as function 03h does. For the routine, the first
      // read finds THR empty and raises the request it will serve once interrupts are on.
      m.cli();
      for (int i = 0; i < polls; ++i) m.in8(kLsr);
      const int64_t before = pc.clock().micros();
      m.sti();  // the routine runs here
      if (path == Path::transmit) request(0x0B, 'c');
      EXPECT_EQ(pc.clock().micros(), before) << "the machine halted";
      EXPECT_EQ(m.in8(kLsr) & Uart::kLsrThrEmpty, 0) << "THR holds the queued byte";
      brivo::serial_close();
    }
  }
}

// Closing lets what is queued leave first (a last reply must reach the line), but never waits on
// a line without carrier.
TEST(BuiltinDriverClose, QueuedBytesLeaveBeforeTheInterruptsGoOff) {
  for (bool carrier : {true, false}) {
    SCOPED_TRACE(carrier ? "carrier" : "no carrier");
    VirtualPc pc(std::nullopt);
    {
      testing_pc::Stdout quiet;
      brivo::serial_open(0);
    }
    pc.line().set_carrier(carrier);
    for (int i = 0; i < 300; ++i) request(0x0B, static_cast<uint8_t>(i));
    const int64_t start = pc.clock().micros();
    brivo::serial_close();
    const int64_t waited = pc.clock().micros() - start;
    if (carrier) {
      EXPECT_EQ(pc.line().sent_bytes().size(), 300u);
      EXPECT_LT(waited, 300 * 261 + 10'000);
    } else {
      EXPECT_LT(waited, 20'000) << "no wait without carrier";
    }
    EXPECT_EQ(pc.machine().pic().imr() & 0x10, 0x10);
  }
}

// A resident driver that is too old stays behind the built-in one and answers what it passes on.
TEST(BuiltinDriverClose, AnOldResidentDriverAnswersThePortTheBuiltinOneDoesNotServe) {
  VirtualPc pc(0x0A);
  {
    testing_pc::Stdout out;
    brivo::serial_open(0);
    EXPECT_EQ(out.text(), "- Previously installed driver is not good enough\n");
  }
  EXPECT_EQ(brivo::own_driver, 1);
  // The resident driver's status for its port 1, which it has not opened: room, empty, no carrier.
  EXPECT_EQ(request(0x03, 0, 1), 0x6008);
  EXPECT_EQ(pc.line(1).opens(), 0);
  EXPECT_EQ(request(0x04, 0, 0), 0x1954);
  brivo::serial_close();
}

// An interrupt through a vector that leads nowhere ends the program with its reason.
TEST(BuiltinDriverDeathTest, AUartInterruptThroughANullVectorEndsTheProgram) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        ::dup2(2, 1);  // the program's messages go to standard output
        VirtualPc pc(std::nullopt);
        brivo::serial_open(0);
        pc.machine().set_vector(0x0C, FarPtr{0, 0});
        request(0x0B, 'x');
        pc.machine().idle();
      },
      testing::ExitedWithCode(1),
      "- Interrupt 0Ch leads nowhere: its vector 0000:0000 holds no handler");
}

// Function 0Fh: bits 4 and 5 of the request choose whether bits 0 and 1 replace the flags or only
// add to them; the UART's IER follows CTS/RTS at once.
TEST_F(BuiltinDriver, FlowControlRequestsReplaceOrAdd) {
  struct Case {
    uint8_t flags, request, result, ier;
  };
  const Case cases[] = {
      {0x01, 0x22, 0x03, 0x0B}, {0x03, 0xF0, 0x00, 0x03}, {0x00, 0xF1, 0x01, 0x03},
      {0x03, 0x10, 0x02, 0x0B}, {0x01, 0x02, 0x03, 0x0B}, {0x02, 0x20, 0x00, 0x03},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(int(c.request));
    request(0x0F, 0xF0);
    request(0x0F, c.flags);
    EXPECT_EQ(request(0x0F, c.request, 7), c.result) << "answered for any port";
    EXPECT_EQ(m().in8(0x3E9), c.ier);
  }
  EXPECT_TRUE(previous.seen.empty());
}

// A PC's BIOS ends an interrupt that nobody claimed and masks its line, so it cannot come back.
TEST(BiosDefaultHandler, MasksAndEndsAnUnclaimedInterrupt) {
  VirtualPc pc(std::nullopt);
  platform::Machine& m = pc.machine();
  m.out8(0x21, 0xEF);
  m.out8(0x3EC, 0x08);  // OUT2
  m.out8(0x3E9, 0x02);  // THR empty: the UART asks at once
  EXPECT_EQ(m.peek8(platform::Pc::kBiosInterruptFlag), 0x10);
  EXPECT_EQ(m.pic().imr() & 0x10, 0x10);
  EXPECT_EQ(m.pic().isr(), 0x00);
}

// A peer's last reply and its hang-up come together: the bytes are delivered before the loss of
// carrier, as on a wire, even while the last of them is still in RBR for the interrupt routine.
// A program that looks at carrier before it reads its ring, as the sender's loop does, still
// finds carrier there while the last byte waits in the ring, even when the host lets it run a
// few milliseconds late.
TEST_F(BuiltinDriver, TheLastBytesBeforeCarrierLossAreDelivered) {
  line().send("ok");
  line().set_carrier(false);
  EXPECT_EQ(brivo::serial_receive(50), 'o');
  // 'k' reaches RBR at its time, and the interrupt routine takes it into the ring at once.
  pc.clock().advance_micros(261);
  for (int look = 0; look < 2; ++look) {
    EXPECT_NE(brivo::serial_carrier(), 0) << "carrier gone with 'k' unread, look " << look;
    pc.clock().advance_micros(5000);
  }
  EXPECT_EQ(brivo::serial_receive(50), 'k');
  EXPECT_EQ(brivo::serial_receive(50), -1);
  EXPECT_EQ(brivo::serial_carrier(), 0);
}

// A sender waiting for a reply while the driver's ring drains costs the host a wake-up for a run
// of characters, not for each: the interrupt routine that feeds THR is served in the machine's
// idle wait, and the program's polling loop runs again only for news. Counted on the virtual
// clock at 9600 and 115200 bps, the clock ending each wait at its next hundredth; before, the
// loop ran some 16 times a character and the machine slept once a character.
TEST(BuiltinDriverWait, ARingDrainingWhileTheProgramWaitsCostsAWakeUpARun) {
  struct Case {
    uint8_t function;
    uint8_t setting;
    long bps;
  };
  for (const Case& c : {Case{0x00, 0xE3, 9600}, Case{0x1E, 0x23, 115200}}) {
    SCOPED_TRACE(c.bps);
    VirtualPc pc(std::nullopt);
    {
      testing_pc::Stdout quiet;
      pc.open_port();
    }
    request(c.function, c.setting);
    constexpr size_t kBytes = 1000;
    for (size_t i = 0; i < kBytes; ++i) request(0x01, static_cast<uint8_t>(i));
    const uint64_t waits_before = pc.machine().waits();
    const int64_t start = pc.clock().micros();
    // The program's loop as serial_receive makes it: status, carrier, the clock.
    const int32_t deadline = brivo::timer_deadline(600);
    int loops = 0;
    while (pc.line().sent().size() < kBytes && !brivo::timer_expired(deadline)) {
      ++loops;
      EXPECT_EQ(brivo::serial_data_ready(), 0);
      EXPECT_NE(brivo::serial_carrier(), 0);
    }
    const int64_t took = pc.clock().micros() - start;
    ASSERT_EQ(pc.line().sent_bytes().size(), kBytes);
    const int64_t line_time = static_cast<int64_t>(kBytes) * 10'000'000 / c.bps;
    EXPECT_LE(took, line_time + line_time / 10) << "the line keeps its rate";
    // The virtual clock ends every wait at the next hundredth, for the program to look at it, and
    // each wake costs the program a run of empty polls (three a round here) before it halts again.
    const int hundredths = static_cast<int>(took / 10'000) + 1;
    const uint64_t waits = pc.machine().waits() - waits_before;
    EXPECT_LE(waits, 2 * hundredths + kBytes / 32) << "wake-ups";
    EXPECT_LE(loops, (hundredths + 8) * (platform::Machine::kIdleThreshold / 3 + 1))
        << "rounds of the program's loop";
  }
}

// The emulated 8250 at 3E8h on a bare PC, register by register through the machine's ports, with
// an in-memory line behind it and the virtual clock: interrupt identification and the rule that
// clears each source, OUT2 and loopback, time on the line, and what reaches the host line.
#include "platform/pc/uart.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "support/virtual_pc.h"

namespace {

using platform::Uart;

constexpr uint16_t kBase = 0x3E8;
constexpr int64_t kCharMicros = 261;  // one character at 38400 bps (260.4 us), rounded up

// A bare PC and its port 0, reached as a driver reaches it.
struct Port {
  Port() : pc(std::nullopt) {}
  uint8_t in(uint16_t reg) { return pc.machine().in8(kBase + reg); }
  void out(uint16_t reg, uint8_t value) { pc.machine().out8(kBase + reg, value); }
  void later(int64_t micros) { pc.clock().advance_micros(micros); }
  bool irq4_requested() { return (pc.machine().pic().irr() & 0x10) != 0; }
  platform::MemoryLine& line() { return pc.line(0); }
  // Sends a byte round the loop and lets its character time pass.
  void round_trip(uint8_t byte) {
    out(Uart::kThr, byte);
    later(kCharMicros);
  }

  testing_pc::VirtualPc pc;
};

// Each row sets up sources with every interrupt enabled, in loopback (where the UART feeds
// itself), reads IIR, applies the one access that clears the source shown, and reads IIR again.
TEST(Uart, IdentificationPrioritiesAndClearingRules) {
  struct Case {
    const char* name;
    std::function<void(Port&)> setup;
    uint8_t iir;
    std::function<void(Port&)> clear;
    uint8_t iir_after;
  };
  const Case cases[] = {
      {"transmitter empty, cleared by reading IIR", [](Port&) {}, 0x02,
       [](Port& p) { p.in(Uart::kIir); }, 0x01},
      {"transmitter empty, cleared by writing THR", [](Port&) {}, 0x02,
       [](Port& p) { p.out(Uart::kThr, 'x'); }, 0x01},
      {"received data outranks transmitter empty; reading RBR clears it",
       [](Port& p) { p.round_trip('a'); }, 0x04, [](Port& p) { p.in(Uart::kRbr); }, 0x02},
      {"received data is not cleared by reading IIR or LSR", [](Port& p) { p.round_trip('a'); },
       0x04,
       [](Port& p) {
         p.in(Uart::kIir);
         p.in(Uart::kLsr);
       },
       0x04},
      {"an overrun outranks received data; reading LSR clears it",
       [](Port& p) {
         p.round_trip('a');
         p.round_trip('b');
       },
       0x06, [](Port& p) { p.in(Uart::kLsr); }, 0x04},
      {"modem status is last; reading MSR clears it",
       [](Port& p) {
         p.in(Uart::kIir);                                   // transmitter empty out of the way
         p.out(Uart::kMcr, Uart::kMcrLoop | Uart::kMcrRts);  // CTS follows RTS round the loop
       },
       0x00, [](Port& p) { p.in(Uart::kMsr); }, 0x01},
      {"modem status is not cleared by reading IIR",
       [](Port& p) {
         p.in(Uart::kIir);
         p.out(Uart::kMcr, Uart::kMcrLoop | Uart::kMcrDtr);
       },
       0x00, [](Port& p) { p.in(Uart::kIir); }, 0x00},
      {"a source whose enable bit is off is not shown",
       [](Port& p) {
         p.round_trip('a');
         p.out(Uart::kIer, 0x0F & ~Uart::kIerReceived);
       },
       0x02, [](Port& p) { p.in(Uart::kIir); }, 0x01},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Port p;
    p.out(Uart::kMcr, Uart::kMcrLoop);
    p.in(Uart::kMsr);
    p.out(Uart::kIer, 0x0F);  // enabling the transmitter-empty interrupt raises it at once
    c.setup(p);
    EXPECT_EQ(p.in(Uart::kIir), c.iir);
    c.clear(p);
    EXPECT_EQ(p.in(Uart::kIir), c.iir_after);
  }
}

// The interrupt output reaches the 8259 only through OUT2, never in loopback, and as a level:
// a request held high raises one interrupt, not one per look.
TEST(Uart, Out2GatesTheInterruptOutput) {
  Port p;
  p.pc.machine().cli();  // the requests are looked at, not taken
  p.out(Uart::kIer, Uart::kIerTransmitEmpty);
  EXPECT_EQ(p.in(Uart::kIir), 0x02);  // and cleared by that read
  p.out(Uart::kIer, 0);
  p.out(Uart::kIer, Uart::kIerTransmitEmpty);
  EXPECT_FALSE(p.pc.uart().interrupt_output()) << "OUT2 is off";
  EXPECT_FALSE(p.irq4_requested());
  p.out(Uart::kMcr, Uart::kMcrOut2);
  EXPECT_TRUE(p.pc.uart().interrupt_output());
  EXPECT_TRUE(p.irq4_requested());
  p.out(Uart::kMcr, Uart::kMcrOut2 | Uart::kMcrLoop);
  EXPECT_FALSE(p.pc.uart().interrupt_output()) << "loopback holds OUT2 inactive";
  p.out(Uart::kMcr, Uart::kMcrOut2);
  EXPECT_TRUE(p.pc.uart().interrupt_output());
  p.in(Uart::kIir);
  EXPECT_FALSE(p.pc.uart().interrupt_output());
}

// Round the loop: the byte written comes back in RBR a character time later, not before, and
// nothing reaches the host line; the modem outputs come back as the inputs.
TEST(Uart, LoopbackFeedsTheUartItself) {
  Port p;
  p.out(Uart::kMcr, Uart::kMcrLoop | Uart::kMcrDtr | Uart::kMcrOut2);
  p.in(Uart::kMsr);
  p.out(Uart::kThr, 0x5A);
  EXPECT_EQ(p.in(Uart::kLsr) & (Uart::kLsrDataReady | Uart::kLsrThrEmpty), 0);
  p.later(kCharMicros);
  EXPECT_EQ(p.in(Uart::kLsr)&0x61, Uart::kLsrDataReady | Uart::kLsrThrEmpty | 0x40);
  EXPECT_EQ(p.in(Uart::kRbr), 0x5A);
  EXPECT_EQ(p.in(Uart::kMsr), Uart::kMsrDsr | Uart::kMsrDcd);
  p.out(Uart::kMcr, Uart::kMcrLoop | Uart::kMcrRts | Uart::kMcrOut1);
  // DSR and DCD fell, CTS rose, RI rose (a trailing edge of RI is what counts).
  EXPECT_EQ(p.in(Uart::kMsr), Uart::kMsrCts | Uart::kMsrRi | Uart::kMsrDeltaCts |
                                  Uart::kMsrDeltaDsr | Uart::kMsrDeltaDcd);
  p.out(Uart::kMcr, Uart::kMcrLoop);
  EXPECT_EQ(p.in(Uart::kMsr), Uart::kMsrDeltaCts | Uart::kMsrTrailingRi);
  p.pc.machine().idle();
  EXPECT_TRUE(p.line().sent().empty());
  EXPECT_FALSE(p.line().dtr()) << "loopback holds DTR inactive on the line";
}

// Received bytes enter RBR one character time apart and only once RBR has been read: bytes the
// program has not taken wait in the host line, so a slow reader never loses one.
TEST(Uart, BytesEnterRbrOneCharacterTimeApartAndNoneIsLost) {
  Port p;
  p.line().send("abc");
  EXPECT_EQ(p.in(Uart::kLsr)&Uart::kLsrDataReady, Uart::kLsrDataReady);
  EXPECT_EQ(p.in(Uart::kRbr), 'a');
  p.later(kCharMicros - 2);
  EXPECT_EQ(p.in(Uart::kLsr)&Uart::kLsrDataReady, 0) << "the next byte is still on the wire";
  p.later(2);
  EXPECT_EQ(p.in(Uart::kLsr)&Uart::kLsrDataReady, Uart::kLsrDataReady);
  p.later(50 * kCharMicros);  // nobody reads
  EXPECT_EQ(p.in(Uart::kLsr) & (Uart::kLsrDataReady | Uart::kLsrOverrun), Uart::kLsrDataReady);
  EXPECT_EQ(p.in(Uart::kRbr), 'b');
  p.later(kCharMicros);
  EXPECT_EQ(p.in(Uart::kRbr), 'c');
}

// Bytes that came while the machine slept came at the line's rate already: counted from when
// the line was last seen empty, the ones whose character times have passed enter RBR back to
// back, each only once RBR has been read; the catch-up reaches no further back than the last
// look. A byte on a silent line still comes one character time after the one before.
TEST(Uart, BytesThatWaitedInTheHostEnterRbrBackToBack) {
  struct Case {
    const char* name;
    int64_t slept_chars;  // since the UART last found the line empty
    size_t back_to_back;  // of the ten bytes that then wait in the host
  };
  const Case cases[] = {
      {"ten bytes in thirty character times", 30, 10},
      {"ten bytes in three character times", 3, 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Port p;
    p.later(100 * kCharMicros);  // the line's last character is long past
    EXPECT_EQ(p.in(Uart::kLsr) & Uart::kLsrDataReady, 0);
    p.later(c.slept_chars * kCharMicros);
    p.line().send("0123456789");
    size_t taken = 0;
    while (taken < 10 && (p.in(Uart::kLsr) & Uart::kLsrDataReady)) {
      EXPECT_EQ(p.in(Uart::kRbr), '0' + taken);
      ++taken;
    }
    EXPECT_EQ(taken, c.back_to_back);
    // The rest follow one character time apart, as the line brings them.
    while (taken < 10) {
      p.later(kCharMicros);
      ASSERT_EQ(p.in(Uart::kLsr) & (Uart::kLsrDataReady | Uart::kLsrOverrun), Uart::kLsrDataReady);
      EXPECT_EQ(p.in(Uart::kRbr), '0' + taken);
      ++taken;
      EXPECT_EQ(p.in(Uart::kLsr) & Uart::kLsrDataReady, 0) << "byte " << taken;
    }
    // On a silent line a lone byte enters at once, and one sent right after it a character
    // time later.
    p.later(100 * kCharMicros);
    p.line().send("x");
    ASSERT_EQ(p.in(Uart::kLsr) & Uart::kLsrDataReady, Uart::kLsrDataReady);
    EXPECT_EQ(p.in(Uart::kRbr), 'x');
    p.line().send("y");
    EXPECT_EQ(p.in(Uart::kLsr) & Uart::kLsrDataReady, 0) << "y is still on the wire";
    p.later(kCharMicros);
    ASSERT_EQ(p.in(Uart::kLsr) & Uart::kLsrDataReady, Uart::kLsrDataReady);
    EXPECT_EQ(p.in(Uart::kRbr), 'y');
  }
}

// THR is empty again one character time after a write, at the rate the divisor gives, as a
// program polling LSR sees it; the byte goes to the host line; a machine with nothing else to do
// idles until then, or a little later, and no byte takes longer than its character time on
// average however late the machine wakes.
TEST(Uart, ThrEmptiesOneCharacterTimeAfterAWriteAtTheDivisorsRate) {
  struct Case {
    uint16_t divisor;
    int64_t micros;  // one character time, rounded down
  };
  for (const Case& c : {Case{3, 260}, Case{12, 1041}, Case{96, 8333}}) {
    SCOPED_TRACE(c.divisor);
    Port p;
    p.out(Uart::kLcr, 0x83);
    p.out(Uart::kDll, static_cast<uint8_t>(c.divisor));
    p.out(Uart::kDlm, static_cast<uint8_t>(c.divisor >> 8));
    p.out(Uart::kLcr, 0x03);
    p.out(Uart::kThr, 'x');
    p.later(c.micros - 1);
    EXPECT_EQ(p.in(Uart::kLsr)&0x60, 0x00);
    p.later(2);
    EXPECT_EQ(p.in(Uart::kLsr)&0x60, 0x60);

    const int64_t start = p.pc.clock().micros();
    p.out(Uart::kThr, 'y');
    // The idle wait ends at the earliest event, or at the next hundredth of the DOS clock.
    while (!(p.in(Uart::kLsr)&Uart::kLsrThrEmpty)) p.pc.machine().idle();
    const int64_t waited = p.pc.clock().micros() - start;
    EXPECT_GE(waited, c.micros);
    EXPECT_LE(waited, c.micros + 1 + Uart::kWakeSlackMicros);
    EXPECT_EQ(p.in(Uart::kLsr)&0x60, 0x60);
    EXPECT_EQ(p.line().sent_bytes(), (std::vector<uint8_t>{'x', 'y'}));

    // A hundred bytes, each written as soon as the idle machine finds THR empty.
    const int64_t burst = p.pc.clock().micros();
    for (int i = 0; i < 100; ++i) {
      while (!(p.in(Uart::kLsr)&Uart::kLsrThrEmpty)) p.pc.machine().idle();
      p.out(Uart::kThr, static_cast<uint8_t>(i));
    }
    const int64_t took = p.pc.clock().micros() - burst;
    EXPECT_GE(took, 99 * c.micros);
    EXPECT_LE(took, 100 * (c.micros + 1) + Uart::kWakeSlackMicros);
  }
}

// The latch holds what the line runs at of its own when the UART takes it, as a BIOS or a mode
// command leaves it on a PC: the nearest divisor reads back, characters take the line's own
// time (even at a rate no divisor gives), and the host line is left at its rate, until a driver
// writes the latch. A line with no rate of its own starts at 38400.
TEST(Uart, TheLatchHoldsTheLinesOwnRateUntilADriverWritesIt) {
  struct Case {
    long own_rate;
    uint16_t divisor;  // as read back
    int64_t micros;    // one character time, rounded down
    long bps_set;      // what the UART sets on the host line (0: the rate is left as it is)
  };
  const Case cases[] = {
      {0, 3, 260, 38400},    {115200, 1, 86, 0}, {9600, 12, 1041, 0},
      {300, 384, 33333, 0},  {230400, 1, 43, 0}, {57600, 2, 173, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.own_rate);
    Port p;
    p.line().set_own_rate(c.own_rate);
    p.out(Uart::kLcr, 0x83);
    EXPECT_EQ(p.in(Uart::kDll) | p.in(Uart::kDlm) << 8, c.divisor);
    p.out(Uart::kLcr, 0x03);
    EXPECT_EQ(p.line().settings().bps, c.bps_set);
    p.out(Uart::kThr, 'x');
    p.later(c.micros - 1);
    EXPECT_EQ(p.in(Uart::kLsr) & Uart::kLsrThrEmpty, 0);
    p.later(2);
    EXPECT_EQ(p.in(Uart::kLsr) & Uart::kLsrThrEmpty, Uart::kLsrThrEmpty);

    // Writing the latch, even with the divisor it holds, sets the divisor's rate.
    p.out(Uart::kLcr, 0x83);
    p.out(Uart::kDll, static_cast<uint8_t>(c.divisor));
    p.out(Uart::kDlm, static_cast<uint8_t>(c.divisor >> 8));
    p.out(Uart::kLcr, 0x03);
    EXPECT_EQ(p.line().settings().bps, Uart::kBaseRate / c.divisor);
    EXPECT_EQ(p.pc.uart().rate(), Uart::kBaseRate / c.divisor);
  }
}

// The divisor and LCR set the host line's rate and format once DLAB is off again; MCR sets DTR
// and RTS; MSR reads the line's modem lines, and a line that goes away shows as DCD falling.
TEST(Uart, LineSideFollowsTheRegisters) {
  struct Case {
    uint16_t divisor;
    uint8_t lcr;
    platform::LineSettings settings;
  };
  const Case cases[] = {
      {96, 0x03, {1200, 8, 'N', 1}},
      {3, 0x1B, {38400, 8, 'E', 1}},
      {12, 0x0E, {9600, 7, 'O', 2}},
      {6, 0x38, {19200, 5, 'S', 1}},
  };
  Port p;
  for (const Case& c : cases) {
    p.out(Uart::kLcr, 0x80);
    p.out(Uart::kDll, static_cast<uint8_t>(c.divisor));
    p.out(Uart::kDlm, static_cast<uint8_t>(c.divisor >> 8));
    p.out(Uart::kLcr, c.lcr);
    EXPECT_EQ(p.line().settings(), c.settings) << c.divisor;
    EXPECT_EQ(p.in(Uart::kLcr), c.lcr);
  }
  p.out(Uart::kMcr, Uart::kMcrRts);
  EXPECT_FALSE(p.line().dtr());
  EXPECT_TRUE(p.line().rts());
  p.out(Uart::kMcr, Uart::kMcrDtr);
  EXPECT_TRUE(p.line().dtr());
  EXPECT_FALSE(p.line().rts());

  EXPECT_EQ(p.in(Uart::kMsr), 0xB0) << "CTS, DSR and DCD of a line with carrier";
  p.line().set_carrier(false);
  EXPECT_EQ(p.in(Uart::kMsr), Uart::kMsrDeltaCts | Uart::kMsrDeltaDsr | Uart::kMsrDeltaDcd);
  EXPECT_EQ(p.in(Uart::kMsr), 0x00);
}

// A line that goes away raises a modem status interrupt and leaves no timed work behind: the
// machine's idle wait then sleeps to its own limit, never spinning on the UART.
TEST(Uart, ALineThatGoesAwayInterruptsOnceAndCostsNoWakeUps) {
  Port p;
  p.out(Uart::kIer, Uart::kIerModemStatus);
  p.out(Uart::kMcr, Uart::kMcrOut2);
  p.in(Uart::kMsr);
  EXPECT_EQ(p.in(Uart::kIir), 0x01);
  p.line().set_carrier(false);
  p.pc.machine().cli();
  p.pc.machine().idle();
  EXPECT_EQ(p.in(Uart::kIir), 0x00);
  EXPECT_TRUE(p.irq4_requested());
  EXPECT_EQ(p.pc.uart().next_event(), platform::Device::kNever);
}

// A line that cannot be opened is named once, at the first access, and the port then has no
// carrier; what is written still takes its time and goes nowhere.
TEST(Uart, ALineThatCannotBeOpenedIsAPortWithoutCarrier) {
  testing_pc::VirtualPc pc(std::nullopt);
  pc.line(0).fail_open("no such device");
  testing_pc::Stdout out;
  platform::Machine& m = pc.machine();
  EXPECT_EQ(m.in8(kBase + Uart::kMsr), 0x00);
  m.out8(kBase + Uart::kThr, 'x');
  m.idle();
  EXPECT_EQ(m.in8(kBase + Uart::kLsr) & 0x60, 0x60);
  EXPECT_EQ(m.in8(kBase + Uart::kMsr), 0x00);
  EXPECT_EQ(out.text(), "- Can't open COM3 on memory: no such device\n");
  EXPECT_EQ(pc.line(0).opens(), 0);
}

// A program that polls LSR and finds nothing is idle: the machine waits, and the virtual clock
// moves on to its next hundredth, while a byte that arrives ends the polling at once.
// Within one software interrupt the port accesses share a clock reading: a routine that polls
// THR there must still see its character end, and one that idles there the time the wait took.
TEST(Uart, ARoutineThatPollsOrIdlesInOneEntrySeesTheLineMove) {
  Port p;
  platform::Machine& m = p.pc.machine();
  int polls = 0;
  uint8_t lsr_before_idle = 0, lsr_after_idle = 0;
  const platform::FarPtr routine = m.add_routine([&](platform::Regs&) {
    p.out(Uart::kThr, 'x');
    p.later(kCharMicros);
    while (!(p.in(Uart::kLsr) & Uart::kLsrThrEmpty) && polls < 1000) ++polls;
    p.out(Uart::kThr, 'y');
    lsr_before_idle = p.in(Uart::kLsr);
    m.idle();  // the virtual clock moves on to the character's end
    lsr_after_idle = p.in(Uart::kLsr);
  });
  m.set_vector(0x60, routine);
  platform::Regs regs;
  m.int86(0x60, regs);
  EXPECT_LE(polls, platform::Machine::kReadsPerEntryClock);
  EXPECT_EQ(lsr_before_idle & Uart::kLsrThrEmpty, 0);
  EXPECT_EQ(lsr_after_idle & Uart::kLsrThrEmpty, Uart::kLsrThrEmpty);
  EXPECT_EQ(p.line().sent_bytes(), (std::vector<uint8_t>{'x', 'y'}));
}

TEST(Uart, PollingAnEmptyLsrLetsTheMachineIdle) {
  Port p;
  const int64_t start = p.pc.clock().micros();
  for (int i = 0; i < 1000; ++i) p.in(Uart::kLsr);
  EXPECT_GE(p.pc.clock().micros() - start, 10'000);
  p.line().send("z");
  EXPECT_EQ(p.in(Uart::kLsr)&Uart::kLsrDataReady, Uart::kLsrDataReady);
}

}  // namespace

#include "platform/machine.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

using platform::FarPtr;
using platform::Machine;
using platform::Regs;

TEST(Machine, SoftwareInterruptCallsTheRoutineAtItsVectorWithTheRegisters) {
  Machine m;
  std::vector<uint16_t> seen;
  const FarPtr entry = m.add_routine([&](Regs& r) {
    seen.push_back(r.dx);
    r.ax = 0x1234;
  });
  m.set_vector(0x14, entry);
  EXPECT_EQ(m.peek16(0x14 * 4), entry.offset);
  EXPECT_EQ(m.peek16(0x14 * 4 + 2), entry.segment);
  Regs r;
  r.dx = 7;
  m.int86(0x14, r);
  EXPECT_EQ(r.ax, 0x1234);
  EXPECT_EQ(seen, std::vector<uint16_t>{7});
}

TEST(Machine, HeaderBytesAreVisibleAtTheEntryAndAPlainRoutineStartsWithIret) {
  Machine m;
  const uint8_t header[] = {0xEB, 0x07, 0x90, 0x90, 0x90, 0x90, 0x54, 0x19, 0x1B};
  const FarPtr fossil = m.add_routine([](Regs&) {}, header);
  EXPECT_EQ(m.peek16(fossil.linear() + 6), 0x1954);
  EXPECT_EQ(m.peek8(fossil.linear() + 8), 0x1B);
  const FarPtr plain = m.add_routine([](Regs&) {});
  EXPECT_EQ(m.peek8(plain.linear()), 0xCF);
  EXPECT_NE(plain.linear(), fossil.linear() + 8) << "routines must not overlap headers";
}

// A program that opens and closes its port again and again must not run out of routine room.
TEST(Machine, RemovedRoutinesFreeTheirSlot) {
  Machine m;
  const FarPtr first = m.add_routine([](Regs&) {});
  m.remove_routine(first);
  for (int i = 0; i < 10000; ++i) {
    const FarPtr again = m.add_routine([](Regs&) {});
    EXPECT_EQ(again, first);
    m.remove_routine(again);
  }
  EXPECT_FALSE(m.has_routine(first));
}

TEST(Machine, UnhookedVectorsBehaveAsIret) {
  Machine m;
  Regs r;
  r.ax = 0x5555;
  m.int86(0x60, r);
  EXPECT_EQ(r.ax, 0x5555);
}

// A hardware interrupt is taken only at an interrupt window with the flag set, once per edge,
// and a lower-priority request waits for the end of the one in service.
TEST(Machine, HardwareInterruptsArriveAtInterruptWindows) {
  Machine m;
  std::vector<int> taken;
  bool flag_during_handler = true;
  m.set_vector(0x0C, m.add_routine([&](Regs&) {
    taken.push_back(4);
    flag_during_handler = m.interrupts_enabled();
  }));
  m.set_vector(0x0B, m.add_routine([&](Regs&) { taken.push_back(3); }));
  m.out8(0x21, 0xFF & ~0x18);  // unmask IRQ 3 and 4

  m.cli();
  m.pic().set_irq_level(4, true);
  m.interrupt_window();
  EXPECT_TRUE(taken.empty()) << "no delivery while the flag is clear";
  m.sti();
  EXPECT_EQ(taken, std::vector<int>{4});
  EXPECT_FALSE(flag_during_handler);
  EXPECT_TRUE(m.interrupts_enabled());

  // IRQ 4 is in service (no EOI yet): IRQ 3 outranks it and is taken, IRQ 5 is not.
  m.out8(0x21, 0xFF & ~0x38);
  m.pic().set_irq_level(5, true);
  m.set_vector(0x0D, m.add_routine([&](Regs&) { taken.push_back(5); }));
  m.pic().set_irq_level(3, true);
  m.interrupt_window();
  EXPECT_EQ(taken, (std::vector<int>{4, 3}));

  // Two EOIs end 3 and then 4; IRQ 5 is taken then. IRQ 4 stays high: no new edge, no request.
  m.out8(0x20, 0x20);
  m.interrupt_window();
  EXPECT_EQ(taken, (std::vector<int>{4, 3})) << "IRQ 4 still in service blocks IRQ 5";
  m.out8(0x20, 0x20);
  EXPECT_EQ(taken, (std::vector<int>{4, 3, 5}));
  m.out8(0x20, 0x20);
  m.interrupt_window();
  EXPECT_EQ(taken.size(), 3u) << "a level held high is not a new request";
  m.pic().set_irq_level(4, false);
  m.pic().set_irq_level(4, true);
  m.interrupt_window();
  EXPECT_EQ(taken, (std::vector<int>{4, 3, 5, 4}));
}

TEST(Pic, MaskedRequestsWaitAndEoiClearsTheHighestInService) {
  platform::Pic pic;
  pic.write(0x21, 0xFF);
  pic.set_irq_level(4, true);
  EXPECT_EQ(pic.pending(), -1);
  pic.write(0x21, 0xEF);
  EXPECT_EQ(pic.pending(), 4);
  EXPECT_EQ(pic.acknowledge(4), 0x0C);
  EXPECT_EQ(pic.isr(), 0x10);
  EXPECT_EQ(pic.irr(), 0x00);
  pic.write(0x20, 0x20);
  EXPECT_EQ(pic.isr(), 0x00);
}

TEST(Machine, IdleWaitRunsAfterARunOfEmptyPollsAndActivityResetsTheRun) {
  Machine m;
  int waits = 0;
  m.set_idle_wait([&] { ++waits; });
  for (int i = 0; i < Machine::kIdleThreshold - 1; ++i) m.note_empty_poll();
  EXPECT_EQ(waits, 0);
  m.note_activity();
  for (int i = 0; i < Machine::kIdleThreshold - 1; ++i) m.note_empty_poll();
  EXPECT_EQ(waits, 0);
  m.note_empty_poll();
  EXPECT_EQ(waits, 1);
}

TEST(Machine, PortsDispatchToTheirClaimant) {
  Machine m;
  uint8_t last = 0;
  m.claim_ports(0x3E8, 8, [](uint16_t port) { return static_cast<uint8_t>(port - 0x3E8); },
                [&](uint16_t, uint8_t v) { last = v; });
  EXPECT_EQ(m.in8(0x3ED), 5);
  m.out8(0x3E9, 0x42);
  EXPECT_EQ(last, 0x42);
  EXPECT_EQ(m.in8(0x2E8), 0xFF) << "an unclaimed port reads FFh";
  m.release_ports(0x3E8, 8);
  EXPECT_EQ(m.in8(0x3ED), 0xFF);
}

}  // namespace

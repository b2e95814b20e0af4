#include "platform/pc/machine.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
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

// The machine remembers where each vector led; a routine replaced or removed (even by itself,
// while it runs, as a driver unhooks) must not be called again, and must live until it returns.
TEST(Machine, ARoutineReplacedOrRemovedWhileItRunsFinishesAndIsNotCalledAgain) {
  struct Fault {};
  Machine m;
  m.set_fault_handler([](const std::string&) { throw Fault{}; });
  std::vector<std::string> taken;
  const FarPtr entry = m.add_routine([](Regs&) {});
  // The names live in the routines' own captures, on the heap: they are read after the removal.
  const auto second = [&, name = std::string(40, 'b')](Regs&) {
    m.remove_routine(entry);
    taken.push_back(name);
  };
  m.install_routine(entry, [&, name = std::string(40, 'a')](Regs&) {
    m.install_routine(entry, second);
    taken.push_back(name);
  });
  m.set_vector(0x60, entry);
  Regs r;
  m.int86(0x60, r);
  m.int86(0x60, r);
  EXPECT_EQ(taken, (std::vector<std::string>{std::string(40, 'a'), std::string(40, 'b')}));
  EXPECT_THROW(m.int86(0x60, r), Fault);
  // Installed again, it is found again, also through another segment:offset for the same place.
  m.install_routine(entry, [&](Regs&) { taken.push_back("c"); });
  m.int86(0x60, r);
  m.set_vector(0x60, FarPtr{static_cast<uint16_t>(entry.offset + 16),
                            static_cast<uint16_t>(entry.segment - 1)});
  m.int86(0x60, r);
  EXPECT_EQ(taken,
            (std::vector<std::string>{std::string(40, 'a'), std::string(40, 'b'), "c", "c"}));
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

// A device with one timed event, counting how often it acts.
struct TimedDevice : platform::Device {
  int64_t event = kNever;
  std::vector<int64_t> acted;
  void act(int64_t now) override {
    acted.push_back(now);
    if (event <= now) event = kNever;
  }
  int64_t next_event() override { return event; }
};

TEST(Machine, IdleWaitRunsAfterARunOfEmptyPollsAndActivityResetsTheRun) {
  Machine m;
  TimedDevice d;
  m.add_device(&d);
  for (int i = 0; i < Machine::kIdleThreshold - 1; ++i) m.note_empty_poll();
  EXPECT_TRUE(d.acted.empty());
  m.note_activity();
  for (int i = 0; i < Machine::kIdleThreshold - 1; ++i) m.note_empty_poll();
  EXPECT_TRUE(d.acted.empty());
  m.note_empty_poll();
  EXPECT_EQ(d.acted.size(), 1u) << "every device acts after an idle wait";
}

TEST(Machine, IdleJumpsToTheEarliestEventOrTheNextHundredth) {
  Machine m;
  platform::VirtualClock clock;
  m.set_clock(&clock);
  TimedDevice early, late;
  m.add_device(&early);
  m.add_device(&late);
  early.event = 260;  // one character time at 38400 bps
  late.event = 2600;
  m.schedule(260);
  m.idle();
  EXPECT_EQ(clock.micros(), 260);
  m.idle();
  EXPECT_EQ(clock.micros(), 2600);
  m.idle();
  EXPECT_EQ(clock.micros(), 10'000) << "with no event, the next change of the DOS clock";
}

// A device whose timed events the program cannot see, as a paced line's batches: each is at
// the given interval, and only those listed as seen end a wait.
struct QuietDevice : platform::Device {
  int64_t interval = 0;
  int64_t event = kNever;
  std::vector<int64_t> seen_at;
  std::vector<int64_t> acted;
  void act(int64_t now) override {
    if (event > now) return;
    acted.push_back(now);
    event = now + interval;
  }
  int64_t next_event() override { return event; }
  bool act_in_wait(int64_t now) override {
    act(now);
    return std::find(seen_at.begin(), seen_at.end(), now) != seen_at.end();
  }
};

// The idle wait sleeps on through events nobody sees, and ends at the first one that may be
// seen, or at the next hundredth, whichever comes first.
TEST(Machine, IdleSleepsOnThroughEventsTheProgramCannotSee) {
  struct Case {
    const char* name;
    std::vector<int64_t> seen_at;
    int64_t ends_at;
    size_t events;  // acted on in all, one a millisecond
  };
  const Case cases[] = {
      {"a seen event ends it", {3000}, 3000, 3},
      {"none seen: the next hundredth", {}, 10'000, 10},
      {"the first seen one", {2000, 5000}, 2000, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Machine m;
    platform::VirtualClock clock;
    m.set_clock(&clock);
    QuietDevice d;
    d.interval = 1000;
    d.event = 1000;
    d.seen_at = c.seen_at;
    m.add_device(&d);
    m.idle();
    EXPECT_EQ(clock.micros(), c.ends_at);
    EXPECT_EQ(d.acted.size(), c.events) << "every event up to the end acts once";
    EXPECT_EQ(d.acted.back(), c.ends_at);
    m.remove_device(&d);
  }
}

TEST(Machine, ADueDeviceActsAtTheNextEntryAndNotBefore) {
  Machine m;
  platform::VirtualClock clock;
  m.set_clock(&clock);
  TimedDevice d;
  m.add_device(&d);
  d.event = 500;
  m.schedule(500);
  clock.advance_micros(499);
  m.in8(0x3F8);
  EXPECT_TRUE(d.acted.empty());
  clock.advance_micros(1);
  m.in8(0x3F8);
  EXPECT_EQ(d.acted, (std::vector<int64_t>{500}));
  m.remove_device(&d);
  d.event = 600;
  m.schedule(600);
  clock.advance_micros(200);
  m.in8(0x3F8);
  EXPECT_EQ(d.acted.size(), 1u) << "a removed device no longer acts";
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
  EXPECT_EQ(m.in8(0x3F0), 0xFF) << "the port past the range is not the claimant's";
  m.claim_ports(0x2E8, 8, [](uint16_t) { return uint8_t{0x2E}; }, nullptr);
  m.release_ports(0x3E8, 8);
  EXPECT_EQ(m.in8(0x3ED), 0xFF);
  EXPECT_EQ(m.in8(0x2EF), 0x2E) << "releasing one range leaves the other";
  m.out8(0x2E8, 1);  // a range without a write handler ignores writes
  m.claim_ports(0x3E8, 8, [](uint16_t) { return uint8_t{0x77}; }, nullptr);
  EXPECT_EQ(m.in8(0x3E8), 0x77) << "a range claimed again goes to its new claimant";
  EXPECT_EQ(m.in8(0x2E8), 0x2E);
}

// OCW3 chooses what the command port reads: IRR, or ISR.
TEST(Pic, Ocw3ReadsIrrOrIsr) {
  Machine m;
  m.set_vector(0x0C, m.add_routine([](Regs&) {}));
  m.out8(0x21, 0xEF);
  m.cli();
  m.pic().set_irq_level(3, true);  // masked: requested, never taken
  m.pic().set_irq_level(4, true);
  m.sti();  // IRQ 4 is taken and stays in service: no EOI
  m.out8(0x20, 0x0A);
  EXPECT_EQ(m.in8(0x20), 0x08);
  m.out8(0x20, 0x0B);
  EXPECT_EQ(m.in8(0x20), 0x10);
  EXPECT_EQ(m.in8(0x20), 0x10) << "the choice stays until the next OCW3";
  m.out8(0x20, 0x20);
  EXPECT_EQ(m.in8(0x20), 0x00);
  m.out8(0x20, 0x0A);
  EXPECT_EQ(m.in8(0x20), 0x08);
}

// A request that goes away before the CPU takes it leaves the CPU with IRQ 7, which sets no
// in-service bit; one that goes away while it cannot be given (masked, or blocked by one in
// service) leaves nothing.
TEST(Pic, ARequestThatGoesAwayBeforeItIsTakenIsASpuriousIrq7) {
  Machine m;
  std::vector<std::string> taken;
  uint8_t isr_in_handler = 0xFF;
  m.set_vector(0x0C, m.add_routine([&](Regs&) { taken.push_back("irq4"); }));
  m.set_vector(0x0F, m.add_routine([&](Regs&) {
    taken.push_back("irq7");
    isr_in_handler = m.pic().isr();
  }));
  m.out8(0x21, 0xEF);
  m.cli();
  m.pic().set_irq_level(4, true);
  m.pic().set_irq_level(4, false);
  EXPECT_EQ(m.pic().irr(), 0x00);
  m.sti();
  EXPECT_EQ(taken, std::vector<std::string>{"irq7"});
  EXPECT_EQ(isr_in_handler, 0x00);
  m.interrupt_window();
  EXPECT_EQ(taken.size(), 1u) << "one spurious interrupt, once";

  m.out8(0x21, 0xFF);  // masked: the CPU was never told
  m.cli();
  m.pic().set_irq_level(4, true);
  m.pic().set_irq_level(4, false);
  m.sti();
  EXPECT_EQ(taken.size(), 1u);
}

// An interrupt through a vector that leads to no routine never passes silently.
TEST(Machine, AnInterruptThroughAVectorThatLeadsNowhereIsAFault) {
  struct Fault {
    std::string message;
  };
  Machine m;
  m.set_fault_handler([](const std::string& message) { throw Fault{message}; });
  const auto message_of = [](const std::function<void()>& act) -> std::string {
    try {
      act();
    } catch (const Fault& f) {
      return f.message;
    }
    return "no fault";
  };
  m.set_vector(0x0F, FarPtr{0, 0});
  m.out8(0x21, 0x7F);
  m.pic().set_irq_level(7, true);
  EXPECT_EQ(message_of([&] { m.interrupt_window(); }),
            "Interrupt 0Fh leads nowhere: its vector 0000:0000 holds no handler");
  Regs r;
  m.set_vector(0x60, FarPtr{0x1234, 0x5678});
  EXPECT_EQ(message_of([&] { m.int86(0x60, r); }),
            "Interrupt 60h leads nowhere: its vector 5678:1234 holds no handler");
  EXPECT_EQ(message_of([&] { m.call(FarPtr{0x10, 0x20}, r); }),
            "A jump to 0020:0010 leads nowhere: no code is there");
}

}  // namespace

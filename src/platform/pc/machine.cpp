#include "platform/pc/machine.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "platform/pc/trace.h"

namespace platform {

namespace {

constexpr uint8_t kIret = 0xCF;
// Native routines live in a segment of their own above the BIOS data area, 16 bytes apart, so
// each has room for a header.
constexpr uint16_t kRoutineSegment = 0xC800;
constexpr uint16_t kRoutineSpacing = 16;

}  // namespace

void Pic::set_irq_level(int irq, bool high) {
  const uint8_t bit = static_cast<uint8_t>(1u << irq);
  if (high && !(levels_ & bit)) {
    irr_ |= bit;
    trace::record(trace::Event::irq_raise, irq);
  }
  if (!high && (irr_ & bit)) {
    trace::record(trace::Event::irq_drop, irq);
    // The CPU was told of this request if it was the one to give; it will still answer.
    if (real_pending() == irq) spurious_ = true;
    irr_ = static_cast<uint8_t>(irr_ & ~bit);
  }
  levels_ = static_cast<uint8_t>(high ? (levels_ | bit) : (levels_ & ~bit));
}

uint8_t Pic::read(uint16_t port) const {
  if (port == kMaskPort) return imr_;
  return read_isr_ ? isr_ : irr_;
}

void Pic::write(uint16_t port, uint8_t value) {
  if (port == kMaskPort) {
    imr_ = value;
    return;
  }
  if ((value & 0x18) == 0x08) {  // OCW3: bit 1 asks for a choice of register, bit 0 makes it
    if (value & 0x02) read_isr_ = (value & 0x01) != 0;
    return;
  }
  if (value & 0x10) return;  // ICW1: the BIOS's initialisation stands
  if (value == kNonSpecificEoi) {
    // Clears the highest-priority (lowest-numbered) bit in service.
    for (int irq = 0; irq < 8; ++irq) {
      if (isr_ & (1u << irq)) {
        isr_ = static_cast<uint8_t>(isr_ & ~(1u << irq));
        break;
      }
    }
  } else if ((value & 0xF8) == kSpecificEoi) {
    isr_ = static_cast<uint8_t>(isr_ & ~(1u << (value & 7)));
  }
}

int Pic::real_pending() const {
  for (int irq = 0; irq < 8; ++irq) {
    const unsigned bit = 1u << irq;
    if (isr_ & bit) return -1;  // a request of this priority or lower waits for its EOI
    if ((irr_ & bit) && !(imr_ & bit)) return irq;
  }
  return -1;
}

int Pic::pending() const {
  const int irq = real_pending();
  if (irq >= 0) return irq;
  return spurious_ ? kSpuriousIrq : -1;
}

uint8_t Pic::acknowledge(int irq) {
  const uint8_t bit = static_cast<uint8_t>(1u << irq);
  const bool real = real_pending() == irq;
  spurious_ = false;
  if (real) {
    irr_ = static_cast<uint8_t>(irr_ & ~bit);
    isr_ |= bit;
  }
  return static_cast<uint8_t>(kVectorBase + irq);
}

Machine::Machine() {
  // Every vector starts at a lone IRET, as a BIOS leaves unused vectors.
  const FarPtr dummy = add_routine([](Regs&) {});
  for (int n = 0; n < 256; ++n) set_vector(static_cast<uint8_t>(n), dummy);
}

uint16_t Machine::peek16(uint32_t linear) const {
  return static_cast<uint16_t>(peek8(linear) | (peek8(linear + 1) << 8));
}

void Machine::poke16(uint32_t linear, uint16_t value) {
  poke8(linear, static_cast<uint8_t>(value));
  poke8(linear + 1, static_cast<uint8_t>(value >> 8));
}

FarPtr Machine::vector(uint8_t n) const {
  // The table lies well inside memory: no wrap-around to mask for.
  const uint8_t* v = memory_.data() + n * 4u;
  return FarPtr{static_cast<uint16_t>(v[0] | (v[1] << 8)),
                static_cast<uint16_t>(v[2] | (v[3] << 8))};
}

void Machine::set_vector(uint8_t n, FarPtr where) {
  poke16(n * 4u, where.offset);
  poke16(n * 4u + 2, where.segment);
}

void Machine::install_routine(FarPtr entry, NativeRoutine routine,
                              std::span<const uint8_t> header) {
  const uint32_t at = entry.linear();
  auto& slot = routines_[at];
  if (slot) removed_.push_back(std::move(slot));
  slot = std::move(routine);
  vector_cache_.fill(VectorCache{});
  if (header.empty()) {
    poke8(at, kIret);
  } else {
    for (size_t i = 0; i < header.size(); ++i) poke8(at + static_cast<uint32_t>(i), header[i]);
  }
}

void Machine::remove_routine(FarPtr entry) {
  auto it = routines_.find(entry.linear());
  if (it != routines_.end()) {
    removed_.push_back(std::move(it->second));
    routines_.erase(it);
    vector_cache_.fill(VectorCache{});
  }
  // A slot of the routine area is free again for the next routine that fits it.
  if (single_slots_.erase(entry.linear()) != 0) free_slots_.push_back(entry);
}

FarPtr Machine::add_routine(NativeRoutine routine, std::span<const uint8_t> header) {
  // Headers longer than the spacing take the following slots too.
  const uint16_t slots = static_cast<uint16_t>(1 + (header.size() / kRoutineSpacing));
  FarPtr entry;
  if (slots == 1 && !free_slots_.empty()) {
    entry = free_slots_.back();
    free_slots_.pop_back();
  } else {
    entry = FarPtr{static_cast<uint16_t>(next_routine_ * kRoutineSpacing), kRoutineSegment};
    next_routine_ += slots;
  }
  if (slots == 1) single_slots_.insert(entry.linear());
  install_routine(entry, std::move(routine), header);
  return entry;
}

bool Machine::has_routine(FarPtr entry) const { return routines_.count(entry.linear()) != 0; }

const NativeRoutine* Machine::routine_at(uint32_t linear) const {
  auto it = routines_.find(linear);
  return it == routines_.end() ? nullptr : &it->second;
}

void Machine::enter_uncached(uint8_t n, Regs& regs) {
  const FarPtr where = vector(n);
  const NativeRoutine* routine = routine_at(where.linear());
  // A vector that leads nowhere is not remembered: it faults every time it is taken.
  if (routine == nullptr) fault(n, where);
  vector_cache_[n] = VectorCache{vector_bytes(n), routine->invoker(), routine->callable()};
  enter(routine->invoker(), routine->callable(), regs);
}

void Machine::fault(int n, FarPtr where) {
  char text[120];
  if (n >= 0) {
    std::snprintf(text, sizeof text,
                  "Interrupt %02Xh leads nowhere: its vector %04X:%04X holds no handler", n,
                  where.segment, where.offset);
  } else {
    std::snprintf(text, sizeof text, "A jump to %04X:%04X leads nowhere: no code is there",
                  where.segment, where.offset);
  }
  if (fault_handler_) fault_handler_(text);
  std::printf("- %s\n", text);
  std::fflush(stdout);
  std::_Exit(1);
}

void Machine::call(FarPtr entry, Regs& regs) {
  const Entry in_machine(*this);
  const NativeRoutine* routine = routine_at(entry.linear());
  if (routine == nullptr) fault(-1, entry);
  enter(routine->invoker(), routine->callable(), regs);
}

void Machine::sti() {
  interrupt_flag_ = true;
  interrupt_window();
}

void Machine::deliver_interrupts() {
  in_interrupt_window_ = true;
  while (interrupt_flag_) {
    const int irq = pic_.pending();
    if (irq < 0) break;
    const uint8_t n = pic_.acknowledge(irq);
    trace::record(trace::Event::irq_deliver, irq, n);
    // The flag is clear while the handler runs, as the CPU clears it on entry; IRET restores it.
    interrupt_flag_ = false;
    Regs regs;
    enter_vector(n, regs);
    interrupt_flag_ = true;
  }
  in_interrupt_window_ = false;
}

void Machine::claim_ports(uint16_t base, uint16_t count, PortRead read, PortWrite write) {
  release_ports(base, count);
  // A range released earlier leaves its place for the next one claimed.
  size_t slot = 0;
  while (slot < port_ranges_.size() && port_ranges_[slot].count != 0) ++slot;
  if (slot == port_ranges_.size()) port_ranges_.emplace_back();
  port_ranges_[slot] = PortRange{base, count, std::move(read), std::move(write)};
  const auto owner = static_cast<uint16_t>(slot + 1);
  for (uint32_t port = base; port < uint32_t{base} + count && port < 0x10000; ++port) {
    port_owner_[port] = owner;
  }
}

void Machine::release_ports(uint16_t base, uint16_t) {
  for (size_t slot = 0; slot < port_ranges_.size(); ++slot) {
    PortRange& range = port_ranges_[slot];
    if (range.count == 0 || range.base != base) continue;
    const auto owner = static_cast<uint16_t>(slot + 1);
    for (uint32_t port = base; port < uint32_t{base} + range.count && port < 0x10000; ++port) {
      if (port_owner_[port] == owner) port_owner_[port] = 0;
    }
    range = PortRange{};
  }
}

uint8_t Machine::in8(uint16_t port) {
  const Entry entry(*this);
  interrupt_window();
  uint8_t value = 0xFF;
  if (port == Pic::kCommandPort || port == Pic::kMaskPort) {
    value = pic_.read(port);
  } else if (PortRange* range = port_range(port); range != nullptr && range->read) {
    in_port_read_ = true;
    value = range->read(port);
    in_port_read_ = false;
  }
  interrupt_window();
  return value;
}

void Machine::out8(uint16_t port, uint8_t value) {
  const Entry entry(*this);
  interrupt_window();
  if (port == Pic::kCommandPort || port == Pic::kMaskPort) {
    pic_.write(port, value);
  } else if (PortRange* range = port_range(port); range != nullptr && range->write) {
    range->write(port, value);
  }
  interrupt_window();
}

void Machine::note_empty_poll() {
  if (++empty_polls_ < kIdleThreshold || (in_port_read_ && !interrupt_flag_)) return;
  // After a wait that ended only so that a handler could run, the program is given a round of its
  // loop to reach a poll made with interrupts enabled (a look at the clock), where the next wait
  // serves the handler itself; a loop that has none idles where it polls, as before.
  if (!interrupt_flag_ && handler_woke_ && empty_polls_ < 2 * kIdleThreshold) return;
  idle();
}

void Machine::add_device(Device* device) {
  devices_.push_back(device);
  schedule(device->next_event());
}

void Machine::remove_device(Device* device) {
  std::erase(devices_, device);
}

void Machine::run_due_devices() {
  const int64_t t = entry_now();
  if (t < next_due_) {
    if (next_due_ - t >= kFarEvent) entries_unlooked_ = kEntriesPerLook;
    return;
  }
  next_due_ = Device::kNever;
  for (size_t i = 0; i < devices_.size(); ++i) {
    Device* d = devices_[i];
    if (d->next_event() <= t) d->act(t);
    schedule(d->next_event());
  }
}

void Machine::reschedule() {
  next_due_ = Device::kNever;
  entries_unlooked_ = 0;
  for (Device* d : devices_) schedule(d->next_event());
}

void Machine::act_all(int64_t t) {
  next_due_ = Device::kNever;
  for (size_t i = 0; i < devices_.size(); ++i) {
    devices_[i]->act(t);
    schedule(devices_[i]->next_event());
  }
}

void Machine::idle() {
  // Time passes in the wait: what follows it in the same entry reads the clock afresh.
  entry_uses_left_ = 0;
  empty_polls_ = 0;
  handler_woke_ = false;
  // A request that waits only for the program to turn its interrupts on again (it polls inside
  // a driver call) is taken as soon as the call returns: nothing to sleep for.
  const bool request_held = !interrupt_flag_ && pic_.pending() >= 0;
  // Set when the wait ends only so that a handler can run once interrupts are on again.
  bool for_handler = false;
  if (clock_ != nullptr && !request_held) {
    clock_->begin_wait();
    if (std::any_of(devices_.begin(), devices_.end(), [](Device* d) { return d->holds_input(); })) {
      clock_->forget_deadlines();
    }
    // A deadline the program watches may pass when the time of day next changes.
    const int64_t began = now();
    const int64_t limit = clock_->idle_limit(began);
    int waits = 0;
    in_wait_ = true;
    for (;;) {
      poll_fds_.clear();
      int64_t until = Device::kNever;
      for (Device* d : devices_) {
        d->add_poll(poll_fds_);
        until = std::min(until, d->next_event());
      }
      const int64_t wake = std::min(until, limit);
      if (trace::enabled) trace_idle(wake);
      if (wake > now()) ++waits_;
      clock_->wait_until(wake, poll_fds_);
      ++waits;
      const int64_t t = now();
      // A descriptor, a signal or the watched clock ends the wait; so may a timed event.
      if (t < wake || t >= limit || woken_by_descriptor()) {
        if (trace::enabled) trace_wake(t - began, t < wake, t >= limit, waits);
        break;
      }
      // An event the program cannot see is no reason to run its loop again: a paced line hands
      // the host its next bytes and the wait goes on.
      bool seen = false;
      next_due_ = Device::kNever;
      for (Device* d : devices_) {
        if (d->next_event() <= t) seen = d->act_in_wait(t) || seen;
        schedule(d->next_event());
      }
      if (!seen && pic_.pending() >= 0) {
        if (!interrupt_flag_ || in_interrupt_window_) {
          for_handler = true;
          seen = true;
        } else {
          const uint64_t before = activity_;
          held_now_ = t;
          deliver_interrupts();
          held_now_ = -1;
          seen = activity_ != before;
        }
      }
      if (seen) {
        trace::record(trace::Event::wake_event, t - began, waits);
        break;
      }
    }
    in_wait_ = false;
  }
  entry_uses_left_ = 0;
  act_all(now());
  interrupt_window();
  // The program's loop need not run its whole round again for a handler that only kept the line
  // going: its next empty poll idles once more.
  if (for_handler) {
    empty_polls_ = kIdleThreshold;
    handler_woke_ = true;
  }
}

void Machine::trace_idle(int64_t wake) {
  const int64_t t = now();
  trace::record(trace::Event::idle, wake == Device::kNever ? -1 : wake - t,
                static_cast<int64_t>(poll_fds_.size()));
}

void Machine::trace_wake(int64_t slept, bool early, bool at_limit, int waits) {
  for (const pollfd& p : poll_fds_) {
    if (p.revents != 0) {
      trace::record(trace::Event::wake_fd, slept, static_cast<int64_t>(p.fd) * 1000 + p.revents);
      return;
    }
  }
  if (at_limit) {
    trace::record(trace::Event::wake_limit, slept, waits);
  } else if (early) {
    trace::record(trace::Event::wake_early, slept, waits);
  } else {
    trace::record(trace::Event::wake_event, slept, waits);
  }
}

bool Machine::woken_by_descriptor() const {
  return std::any_of(poll_fds_.begin(), poll_fds_.end(),
                     [](const pollfd& p) { return p.revents != 0; });
}

}  // namespace platform

// The real-mode machine of the stand-in PC.
//
// A megabyte of byte-addressable memory holds the interrupt vector table at 0000:0000. Code is
// native: a routine is registered at a linear address, and may carry header bytes in memory at
// its entry point, so that code inspecting a handler (a FOSSIL signature, an IRET byte) sees what
// it would see on a PC. A software interrupt reads its vector and calls the routine found there
// with a register set. Hardware interrupts are requested on the 8259 and delivered at interrupt
// windows: whenever the interrupt flag is set again and whenever the program enters the machine
// with the flag set. Devices (device.h) act at those entries once their next event is due, and
// tell the machine whether a poll found anything; after a run of empty polls the machine idles
// until the earliest device event or descriptor, as a CPU halts until its next interrupt.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <span>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "platform/pc/clock.h"
#include "platform/pc/device.h"

namespace platform {

// The register set of a software interrupt.
struct Regs {
  uint16_t ax = 0, bx = 0, cx = 0, dx = 0, si = 0, di = 0, bp = 0, ds = 0, es = 0, flags = 0;

  static constexpr uint16_t kCarryFlag = 0x0001;
  static constexpr uint16_t kZeroFlag = 0x0040;
  static constexpr uint16_t kInterruptFlag = 0x0200;

  uint8_t ah() const { return static_cast<uint8_t>(ax >> 8); }
  uint8_t al() const { return static_cast<uint8_t>(ax); }
  uint8_t bh() const { return static_cast<uint8_t>(bx >> 8); }
  uint8_t bl() const { return static_cast<uint8_t>(bx); }
  uint8_t ch() const { return static_cast<uint8_t>(cx >> 8); }
  uint8_t cl() const { return static_cast<uint8_t>(cx); }
  uint8_t dh() const { return static_cast<uint8_t>(dx >> 8); }
  uint8_t dl() const { return static_cast<uint8_t>(dx); }
  void set_ah(uint8_t v) { ax = static_cast<uint16_t>((ax & 0x00FF) | (v << 8)); }
  void set_al(uint8_t v) { ax = static_cast<uint16_t>((ax & 0xFF00) | v); }
  void set_bh(uint8_t v) { bx = static_cast<uint16_t>((bx & 0x00FF) | (v << 8)); }
  void set_bl(uint8_t v) { bx = static_cast<uint16_t>((bx & 0xFF00) | v); }
  void set_ch(uint8_t v) { cx = static_cast<uint16_t>((cx & 0x00FF) | (v << 8)); }
  void set_cl(uint8_t v) { cx = static_cast<uint16_t>((cx & 0xFF00) | v); }
  void set_dh(uint8_t v) { dx = static_cast<uint16_t>((dx & 0x00FF) | (v << 8)); }
  void set_dl(uint8_t v) { dx = static_cast<uint16_t>((dx & 0xFF00) | v); }
  bool carry() const { return (flags & kCarryFlag) != 0; }
  void set_carry(bool on) {
    flags = static_cast<uint16_t>(on ? (flags | kCarryFlag) : (flags & ~kCarryFlag));
  }
};

// A segment:offset address.
struct FarPtr {
  uint16_t offset = 0;
  uint16_t segment = 0;
  uint32_t linear() const { return ((static_cast<uint32_t>(segment) << 4) + offset) & 0xFFFFF; }
  bool operator==(const FarPtr&) const = default;
};

class NativeRoutine;
// What a native routine can be made of: a callable on the registers (a routine itself is moved,
// not wrapped).
template <typename F>
concept RoutineCallable =
    !std::is_same_v<std::decay_t<F>, NativeRoutine> && std::is_invocable_v<std::decay_t<F>&, Regs&>;

// A native routine: any callable on the registers. The callable lives on the heap, where it stays
// put while the routine is moved about (or removed while it runs), and is called through a plain
// function pointer with its address: the program enters the machine once or twice for every byte.
class NativeRoutine {
 public:
  using Invoke = void (*)(void* callable, Regs& regs);

  NativeRoutine() = default;
  template <RoutineCallable F>
  NativeRoutine(F&& f)  // NOLINT(google-explicit-constructor): any callable is a routine
      : callable_(new std::decay_t<F>(std::forward<F>(f)), &destroy<std::decay_t<F>>),
        invoke_(&invoke<std::decay_t<F>>) {}

  void operator()(Regs& regs) const { invoke_(callable_.get(), regs); }
  explicit operator bool() const { return callable_ != nullptr; }
  // The two halves of a call, which the machine's vector cache keeps.
  Invoke invoker() const { return invoke_; }
  void* callable() const { return callable_.get(); }

 private:
  template <typename F>
  static void invoke(void* f, Regs& regs) {
    (*static_cast<F*>(f))(regs);
  }
  template <typename F>
  static void destroy(void* f) {
    delete static_cast<F*>(f);
  }

  std::unique_ptr<void, void (*)(void*)> callable_{nullptr, nullptr};
  Invoke invoke_ = nullptr;
};

// The master 8259: IRR, IMR and ISR, edge-triggered requests, priorities, non-specific and
// specific EOI, the OCW3 reads of IRR and ISR, vectors 08h + IRQ. A request is latched on a 0 to 1
// edge of its input and must stay high until it is taken: one that goes away first clears its
// request bit, and the CPU, already told of an interrupt, is then given IRQ 7 with no in-service
// bit (the spurious IRQ 7 of a PC).
class Pic {
 public:
  static constexpr uint16_t kCommandPort = 0x20;
  static constexpr uint16_t kMaskPort = 0x21;
  static constexpr uint8_t kNonSpecificEoi = 0x20;
  static constexpr uint8_t kSpecificEoi = 0x60;  // OR the IRQ number
  static constexpr uint8_t kReadIrr = 0x0A;      // OCW3: the command port then reads IRR
  static constexpr uint8_t kReadIsr = 0x0B;      // OCW3: the command port then reads ISR
  static constexpr uint8_t kVectorBase = 0x08;
  static constexpr int kSpuriousIrq = 7;

  // Sets the level of an IRQ input; a request is latched on a 0 to 1 edge.
  void set_irq_level(int irq, bool high);
  uint8_t read(uint16_t port) const;
  void write(uint16_t port, uint8_t value);
  // The highest-priority request that is unmasked and not blocked by one in service; IRQ 7 when
  // only a spurious request is left; or -1.
  int pending() const;
  // Acknowledges the pending request: its in-service bit is set, its request bit cleared (a
  // spurious IRQ 7 sets no in-service bit). Returns the vector to call.
  uint8_t acknowledge(int irq);

  uint8_t irr() const { return irr_; }
  uint8_t imr() const { return imr_; }
  uint8_t isr() const { return isr_; }
  // A request went away after the CPU was told of it, and the CPU has not answered yet.
  bool spurious() const { return spurious_; }

 private:
  // The real request that would be given to the CPU now, or -1.
  int real_pending() const;

  uint8_t irr_ = 0;
  uint8_t imr_ = 0xFF;  // a PC boots with every line masked until a driver opens one
  uint8_t isr_ = 0;
  uint8_t levels_ = 0;
  bool read_isr_ = false;  // OCW3's choice for reads of the command port
  bool spurious_ = false;
};

class Machine {
 public:
  static constexpr uint32_t kMemorySize = 0x100000;
  // Empty polls in a row after which the machine idles.
  static constexpr int kIdleThreshold = 64;

  Machine();
  Machine(const Machine&) = delete;
  Machine& operator=(const Machine&) = delete;

  uint8_t peek8(uint32_t linear) const { return memory_[linear & 0xFFFFF]; }
  uint16_t peek16(uint32_t linear) const;
  void poke8(uint32_t linear, uint8_t value) { memory_[linear & 0xFFFFF] = value; }
  void poke16(uint32_t linear, uint16_t value);

  FarPtr vector(uint8_t n) const;
  void set_vector(uint8_t n, FarPtr where);

  // Registers a native routine at an entry point and writes its header bytes there. The first
  // header byte is the entry itself; a routine with no header gets an IRET byte (CFh) there.
  void install_routine(FarPtr entry, NativeRoutine routine, std::span<const uint8_t> header = {});
  void remove_routine(FarPtr entry);
  // Installs a routine at a free address of the routine area and returns its entry.
  FarPtr add_routine(NativeRoutine routine, std::span<const uint8_t> header = {});
  bool has_routine(FarPtr entry) const;

  // A software interrupt: opens an interrupt window, then calls the routine at vector n with the
  // registers. A vector that leads to no routine is a fault.
  void int86(uint8_t n, Regs& regs) {
    const Entry entry(*this);
    interrupt_window();
    enter_vector(n, regs);
  }
  // A far jump or call to the routine at an entry (a driver passing a request on), with the
  // registers as they are. An entry with no routine is a fault.
  void call(FarPtr entry, Regs& regs);

  // What happens when the processor is sent where no code is (an interrupt through a vector that
  // leads nowhere): the handler is given a message; without one the process ends with it.
  using FaultHandler = std::function<void(const std::string& message)>;
  void set_fault_handler(FaultHandler handler) { fault_handler_ = std::move(handler); }

  // The interrupt flag.
  void cli() { interrupt_flag_ = false; }
  void sti();
  bool interrupts_enabled() const { return interrupt_flag_; }
  // An interrupt window: delivers pending hardware interrupts while the flag is set.
  void interrupt_window() {
    const Entry entry(*this);
    run_devices();
    // Most windows find no request at all: the program enters the machine for every byte.
    if ((pic_.irr() != 0 || pic_.spurious()) && !in_interrupt_window_) deliver_interrupts();
  }

  // I/O ports. Unclaimed ports read as FFh and ignore writes.
  using PortRead = std::function<uint8_t(uint16_t port)>;
  using PortWrite = std::function<void(uint16_t port, uint8_t value)>;
  void claim_ports(uint16_t base, uint16_t count, PortRead read, PortWrite write);
  void release_ports(uint16_t base, uint16_t count);
  uint8_t in8(uint16_t port);
  void out8(uint16_t port, uint8_t value);

  Pic& pic() { return pic_; }

  // The clock that devices act on and the idle wait sleeps on; without one, time stands still.
  void set_clock(Clock* clock) { clock_ = clock; }
  // The machine's time in microseconds.
  int64_t now() {
    if (held_now_ >= 0) return held_now_;
    return clock_ != nullptr ? clock_->micros() : 0;
  }
  // When a deadline the program watches passes first (Clock::program_deadline), or kNever.
  int64_t program_deadline() const {
    return clock_ != nullptr && clock_->program_deadline() != Clock::kNoDeadline
               ? clock_->program_deadline()
               : Device::kNever;
  }
  // The time of the program's present entry into the machine (a software interrupt, a far call,
  // a port access, an interrupt window), for the devices and their registers: a driver's request
  // makes several port accesses, each of them two interrupt windows, and a pass of its interrupt
  // routine as many again, all within a few microseconds, so one clock read serves them all. It
  // is read again after kReadsPerEntryClock uses, so that a routine that polls a register inside
  // one entry still sees the line's time move, and after an idle wait. Outside an entry, now().
  int64_t entry_now() {
    if (held_now_ >= 0) return held_now_;
    if (entry_depth_ == 0) return now();
    if (entry_uses_left_ == 0) {
      entry_now_ = now();
      entry_uses_left_ = kReadsPerEntryClock;
    }
    --entry_uses_left_;
    return entry_now_;
  }
  static constexpr int kReadsPerEntryClock = 64;
  // Devices are the caller's; a device is removed before it is destroyed.
  void add_device(Device* device);
  void remove_device(Device* device);
  // A device's next event has moved to `at` or earlier.
  void schedule(int64_t at) {
    if (at < next_due_) {
      next_due_ = at;
      entries_unlooked_ = 0;
    }
  }
  // A device's event has gone or moved later: the earliest of all is found again, so that the
  // entries into the machine do not read the clock, one a byte, for an event that will not come.
  void reschedule();
  // Lets every device whose event is due act. Called at every entry into the machine.
  void run_devices() {
    if (next_due_ == Device::kNever) return;
    // An event far ahead (the limit of a hold on output) is looked for every so many entries:
    // the program enters the machine for every byte, and a clock read costs more than a byte.
    if (entries_unlooked_ > 0) {
      --entries_unlooked_;
      return;
    }
    run_due_devices();
  }
  // An event at least this far ahead of the clock is looked for only every kEntriesPerLook
  // entries; nearer ones (a paced line's next batch) at every entry.
  static constexpr int64_t kFarEvent = 100'000;
  static constexpr int kEntriesPerLook = 64;

  // Devices report each poll: one that found something new resets the run of empty polls.
  // After a run of kIdleThreshold the machine idles at an empty poll, but not at a port read
  // made with interrupts disabled: a driver reads its 8250's line status so in the middle of
  // its own work (each pass of its interrupt routine, the transmit pump just before it writes
  // THR) as often as in a request that only looks, and a halt there would hold the work up
  // until the idle wait's limit, with THR empty and nothing due to end it. Such a read counts
  // towards the run; the machine idles at the program's next poll of the clock or the keyboard.
  void note_activity() {
    empty_polls_ = 0;
    handler_woke_ = false;
    ++activity_;
  }
  void note_empty_poll();
  // A hardware interrupt's handler is running.
  bool in_interrupt_handler() const { return in_interrupt_window_; }
  // The machine sleeps in an idle wait in which a device's interrupt is served (see idle()): the
  // program is halted with interrupts enabled.
  bool serving_in_wait() const { return in_wait_ && (interrupt_flag_ || in_interrupt_window_); }
  // Idles at once (used by services that block, such as a read with wait): sleeps until a
  // descriptor a device watches is ready, a device's event that the program may see
  // (Device::act_in_wait), or the next change of the time of day the program watches
  // (Clock::idle_limit), whichever comes first, then lets every device act.
  //
  // A device's event that the program sees only through an interrupt's handler (a UART's THR
  // emptying or a byte in RBR, for a driver that takes its interrupt) is served in the wait, as a
  // halted CPU takes an interrupt: when the program waits with interrupts enabled the handler
  // runs there, and the wait goes on unless it noted activity (a byte stored, room in a ring
  // that was full), so that a driver feeding its UART a byte at a time costs no run of the
  // program's loop a byte. With interrupts disabled the wait ends for the handler, and the
  // program's next empty poll idles again unless something noted activity meanwhile.
  void idle();
  // How many times the machine has slept in an idle wait, on the clock and the descriptors: what
  // a waiting program costs the host.
  uint64_t waits() const { return waits_; }

 private:
  std::vector<uint8_t> memory_ = std::vector<uint8_t>(kMemorySize);
  // The routine at an entry, or null.
  const NativeRoutine* routine_at(uint32_t linear) const;
  // The four bytes of vector n as they lie in the table, for the cache to compare.
  uint64_t vector_bytes(uint8_t n) const {
    uint32_t bytes;
    std::memcpy(&bytes, memory_.data() + n * 4u, sizeof bytes);
    return bytes;
  }
  // Calls the routine at vector n; one that the vector last led to is called straight from the
  // cache.
  void enter_vector(uint8_t n, Regs& regs) {
    const VectorCache& cache = vector_cache_[n];
    if (cache.vector == vector_bytes(n)) {
      enter(cache.invoke, cache.callable, regs);
    } else {
      enter_uncached(n, regs);
    }
  }
  // Looks the vector's routine up, remembers it and calls it; a fault if there is none.
  void enter_uncached(uint8_t n, Regs& regs);
  void enter(NativeRoutine::Invoke invoke, void* callable, Regs& regs) {
    ++calls_in_progress_;
    invoke(callable, regs);
    if (--calls_in_progress_ == 0 && !removed_.empty()) removed_.clear();
  }
  // Reports the fault of an interrupt n (or a jump, n < 0) to nowhere.
  [[noreturn]] void fault(int n, FarPtr where);
  FaultHandler fault_handler_;

  std::map<uint32_t, NativeRoutine> routines_;
  // The program enters INT 14h for every byte: each vector remembers the routine it led to, by
  // the vector's bytes, until a routine is installed or removed. kNoVector matches no vector.
  static constexpr uint64_t kNoVector = ~uint64_t{0};
  struct VectorCache {
    uint64_t vector = kNoVector;
    NativeRoutine::Invoke invoke = nullptr;
    void* callable = nullptr;
  };
  std::array<VectorCache, 256> vector_cache_{};
  // A routine may remove itself (a driver unhooking) while it runs: removed routines live on
  // until no call is in progress.
  std::vector<NativeRoutine> removed_;
  int calls_in_progress_ = 0;
  uint32_t next_routine_ = 0;
  std::set<uint32_t> single_slots_;
  std::vector<FarPtr> free_slots_;
  bool interrupt_flag_ = true;
  bool in_interrupt_window_ = false;
  // A port read is in progress (see note_empty_poll).
  bool in_port_read_ = false;
  // An idle wait is under way.
  bool in_wait_ = false;
  // The time a handler served in an idle wait runs at, all of it (-1: the clock's): it feeds a
  // run of characters with a register access or more for each, which need no clock read apiece.
  int64_t held_now_ = -1;
  // Entries into the machine under way, and the clock reading they share (entry_now()); 0 uses
  // left: the clock is read at the next use.
  class Entry {
   public:
    explicit Entry(Machine& m) : m_(m) { ++m_.entry_depth_; }
    ~Entry() {
      if (--m_.entry_depth_ == 0) m_.entry_uses_left_ = 0;
    }
    Entry(const Entry&) = delete;
    Entry& operator=(const Entry&) = delete;

   private:
    Machine& m_;
  };
  int entry_depth_ = 0;
  int64_t entry_now_ = 0;
  int entry_uses_left_ = 0;
  struct PortRange {
    uint16_t base = 0;
    uint16_t count = 0;
    PortRead read;
    PortWrite write;
  };
  // The claimed ranges, and for every port the range that holds it (its index + 1; 0: none): a
  // driver's every byte takes a handful of port accesses.
  std::vector<PortRange> port_ranges_;
  std::vector<uint16_t> port_owner_ = std::vector<uint16_t>(0x10000);
  // The range that holds a port, or null.
  PortRange* port_range(uint16_t port) {
    const uint16_t owner = port_owner_[port];
    return owner == 0 ? nullptr : &port_ranges_[owner - 1];
  }
  Pic pic_;
  void deliver_interrupts();
  void run_due_devices();
  void act_all(int64_t now);
  // Trace records of an idle wait about to begin, and of what ended it.
  void trace_idle(int64_t wake);
  void trace_wake(int64_t slept, bool early, bool at_limit, int waits);
  // Whether the last idle wait found a descriptor ready.
  bool woken_by_descriptor() const;

  int empty_polls_ = 0;
  // Counts note_activity(): a handler run in an idle wait that leaves it as it was found nothing
  // the program may see.
  uint64_t activity_ = 0;
  uint64_t waits_ = 0;
  // The last idle wait ended only so that a handler could run once interrupts were on again.
  bool handler_woke_ = false;
  Clock* clock_ = nullptr;
  std::vector<Device*> devices_;
  // The earliest next event of any device; kNever when none has one.
  int64_t next_due_ = Device::kNever;
  // Entries left before the clock is read again for an event far ahead.
  int entries_unlooked_ = 0;
  std::vector<pollfd> poll_fds_;
};

}  // namespace platform

#include "serial/builtin_driver.h"

#include "platform/pc/dos.h"
#include "platform/pc/pc.h"
#include "serial/timer.h"

namespace brivo {

builtin_driver_block builtin;

namespace {

using platform::FarPtr;
using platform::Regs;

// One row per port, chosen by the port number's lowest bit. Each enable mask also clears bit 0,
// so initialisation enables the system timer too.
struct port_row {
  uint16_t base;
  uint8_t vector;
  uint8_t enable_mask;   // ANDed into the 8259's mask
  uint8_t disable_bits;  // ORed into it
};
constexpr port_row kPortTable[2] = {{0x3E8, 0x0C, 0xEE, 0x10}, {0x2E8, 0x0B, 0xF6, 0x08}};

// 115200 divided by the rate, for the rate codes 0 to 7 (19200, 38400, 300 ... 9600).
constexpr uint16_t kDivisors[8] = {6, 3, 384, 192, 96, 48, 24, 12};
// The same for the codes of the extended rate request (1Eh): 57600 and 115200, the rates a
// 1.8432 MHz UART reaches above 38400. Codes 2 to 7 name no rate and change nothing.
constexpr uint16_t kHighDivisors[8] = {2, 1, 0, 0, 0, 0, 0, 0};
constexpr uint8_t kSetHighRate = 0x1E;

// UART registers and bits.
constexpr uint16_t kRbr = 0, kThr = 0, kDll = 0, kIer = 1, kDlm = 1, kIir = 2, kLcr = 3, kMcr = 4,
                   kLsr = 5, kMsr = 6;
constexpr uint8_t kDlab = 0x80;
constexpr uint8_t kMcrDtr = 0x01, kMcrRts = 0x02, kMcrOut2 = 0x08;
constexpr uint8_t kLsrDataReady = 0x01, kLsrThrEmpty = 0x20, kLsrTransmitterEmpty = 0x40;
constexpr uint8_t kMsrCts = 0x10, kMsrDcd = 0x80;
constexpr uint8_t kIirNothingPending = 0x01;

// The 8259.
constexpr uint16_t kPicCommand = 0x20, kPicMask = 0x21;
constexpr uint8_t kEndOfInterrupt = 0x20;

constexpr uint8_t kIrq7Vector = 0x0F;
constexpr uint8_t kIret = 0xCF;
constexpr uint8_t kXon = 0x11, kXoff = 0x13;
constexpr uint8_t kFlowXonXoff = 0x01, kFlowCtsRts = 0x02;
constexpr uint8_t kHoldXoff = 0x01, kHoldCts = 0x02;
constexpr int16_t kRtsThreshold = 20;
constexpr uint16_t kFossilSignature = 0x1954;
constexpr int16_t kDrainTenths = 20;
// How long output must have stood still before a key or a lost carrier ends a wait for it.
constexpr int16_t kStillTenths = 5;
// The free places in a full transmit ring that wake a program waiting for room (see
// uart_interrupt).
constexpr uint16_t kRoomAgain = 128;

// The entry jumps over the header to the dispatcher: JMP SHORT +7, four zeros, the signature,
// the highest function.
constexpr uint8_t kHeader[9] = {0xEB, 0x07, 0x00, 0x00, 0x00, 0x00, 0x54, 0x19, 0x0F};

struct entry_points {
  bool placed = false;
  FarPtr int14;
  FarPtr interrupt_routine;
  FarPtr irq7_guard;
};
entry_points entries;
// The transmit ring was found full: room in it is news (uart_interrupt).
bool room_awaited = false;

platform::Machine& machine() {
  return platform::pc().machine();
}
uint8_t uart_in(uint16_t reg) {
  return machine().in8(static_cast<uint16_t>(builtin.uart_base + reg));
}
void uart_out(uint16_t reg, uint8_t value) {
  machine().out8(static_cast<uint16_t>(builtin.uart_base + reg), value);
}

bool rx_empty() {
  return builtin.rx_head == builtin.rx_tail;
}
bool tx_empty() {
  return builtin.tx_head == builtin.tx_tail;
}
bool tx_full() {
  return ((builtin.tx_tail + 1) & kRingMask) == builtin.tx_head;
}
// The places free in the transmit ring.
uint16_t tx_free() {
  return static_cast<uint16_t>((builtin.tx_head - builtin.tx_tail - 1) & kRingMask);
}
uint16_t next(uint16_t index) {
  return static_cast<uint16_t>((index + 1) & kRingMask);
}

// Sends the next queued byte if the LSR value shows THR empty and output is not held. Returns
// whether it sent one.
bool transmit_pump(uint8_t lsr) {
  if (!(lsr & kLsrThrEmpty)) return false;
  if (builtin.flow_flags & builtin.hold_flags) return false;
  if (tx_empty()) return false;
  uart_out(kThr, builtin.tx_ring[builtin.tx_head]);
  builtin.tx_head = next(builtin.tx_head);
  return true;
}

void store_received(uint8_t c) {
  if ((builtin.flow_flags & kFlowXonXoff) && (c == kXon || c == kXoff)) {
    builtin.hold_flags = static_cast<uint8_t>(c == kXoff ? (builtin.hold_flags | kHoldXoff)
                                                         : (builtin.hold_flags & ~kHoldXoff));
    return;
  }
  builtin.rx_ring[builtin.rx_tail] = c;
  builtin.rx_tail = next(builtin.rx_tail);
  --builtin.rx_free;
  if (builtin.rx_tail == builtin.rx_head) {
    // Overflow: the oldest byte goes, the new one stays.
    builtin.rx_head = next(builtin.rx_head);
    ++builtin.rx_free;
  }
}

// One pass: at most one byte taken and one sent. Returns whether another pass is wanted by the
// pass's own rule (it took a byte and sent none).
bool interrupt_pass() {
  bool again = false;
  machine().out8(kPicCommand, kEndOfInterrupt);
  uart_in(kIir);
  const uint8_t lsr = uart_in(kLsr);
  if (lsr & kLsrDataReady) {
    again = true;
    store_received(uart_in(kRbr));
  }
  const uint8_t msr = uart_in(kMsr);
  builtin.hold_flags = static_cast<uint8_t>((msr & kMsrCts) ? (builtin.hold_flags & ~kHoldCts)
                                                            : (builtin.hold_flags | kHoldCts));
  // Without carrier neither hold applies.
  if (!(msr & kMsrDcd)) builtin.hold_flags = 0;
  if (transmit_pump(lsr)) again = false;
  return again;
}

// The UART's interrupt routine. Interrupts stay disabled until the return. The 8259 sees the
// UART's request by its edges: a source still pending when the routine returns would raise no
// new interrupt, so the routine ends only once IIR shows nothing pending, even after a pass that
// sent a byte.
void uart_interrupt(Regs&) {
  if (tx_full()) room_awaited = true;
  bool again = true;
  while (again) {
    again = interrupt_pass();
    if (!again) again = !(uart_in(kIir) & kIirNothingPending);
  }
  const uint8_t mcr = uart_in(kMcr);
  const bool rts_off = (builtin.flow_flags & kFlowCtsRts) && builtin.rx_free <= kRtsThreshold;
  uart_out(kMcr, static_cast<uint8_t>((mcr & kMcrDtr) | kMcrOut2 | (rts_off ? 0 : kMcrRts)));
  // A routine that only fed THR from the ring is no news to a program waiting in an idle
  // machine; room in a ring that was full, and output all gone, are (functions 01h and 08h, the
  // drain at close). Room is news once kRoomAgain places are free, so that a sender waiting for
  // it is woken for a run of bytes, not for each. A byte stored is noted by the UART as RBR is
  // read.
  if ((room_awaited && tx_free() >= kRoomAgain) || tx_empty()) {
    room_awaited = false;
    machine().note_activity();
  }
}

void raise_rts() {
  uart_out(kMcr, static_cast<uint8_t>(uart_in(kMcr) | kMcrRts));
}

void status(Regs& r) {
  uint8_t s = uart_in(kLsr) & 0xDE;
  if (!rx_empty()) {
    s |= kLsrDataReady;
    // An empty LSR is no idle poll while the ring holds bytes: a frame that came in one run of
    // the interrupt routine is more than the machine's idle threshold of status requests.
    machine().note_activity();
  } else {
    raise_rts();
  }
  if (!tx_full()) s |= kLsrThrEmpty;
  r.set_ah(s);
  r.set_al(uart_in(kMsr));
}

void program_rate(Regs& r, uint16_t divisor) {
  machine().cli();
  uart_out(kLcr, static_cast<uint8_t>(uart_in(kLcr) | kDlab));
  uart_out(kDll, static_cast<uint8_t>(divisor & 0xFF));
  uart_out(kDlm, static_cast<uint8_t>(divisor >> 8));
  uart_out(kLcr, static_cast<uint8_t>(r.al() & 0x1F));
  status(r);
}

void set_rate(Regs& r) {
  program_rate(r, kDivisors[r.al() >> 5]);
}

// Function 1Eh: as 00h, with the codes of the rates above 38400.
void set_high_rate(Regs& r) {
  const uint16_t divisor = kHighDivisors[r.al() >> 5];
  if (divisor == 0) {
    status(r);
    return;
  }
  program_rate(r, divisor);
}

bool key_waiting() {
  Regs k;
  k.set_ah(0x01);
  machine().int86(0x16, k);
  return !(k.flags & Regs::kZeroFlag);
}

// A wait for output to leave the transmit ring (functions 01h and 08h), which the operator and
// the line can end. Output that a line holds up (a peer's flow control, a paused adapter) stays
// queued for as long as it takes, but once nothing has left the ring for kStillTenths while a key
// waits or carrier is gone, what the ring holds is given up, as function 09h would: the program's
// own loop is to see the key or the loss. A line that is only slower than the program moves the
// ring every character time, so a key costs nothing there.
class output_wait {
 public:
  // Halts the machine once, with interrupts enabled; the ring may then have been given up.
  void idle() {
    platform::Machine& m = machine();
    m.idle();
    if (builtin.tx_head != head_ || tx_empty()) {
      head_ = builtin.tx_head;
      watching_ = false;
      return;
    }
    if (!key_waiting() && (uart_in(kMsr) & kMsrDcd)) {
      watching_ = false;
      return;
    }
    // The clock is read only now: every byte of a streaming sender waits for room.
    if (!watching_) {
      watching_ = true;
      deadline_ = timer_deadline(kStillTenths);
    } else if (timer_expired(deadline_)) {
      m.cli();
      builtin.tx_head = builtin.tx_tail;
      m.sti();
    }
  }

 private:
  uint16_t head_ = builtin.tx_head;
  bool watching_ = false;
  int32_t deadline_ = 0;
};

// The waits halt the machine with interrupts enabled until the interrupt routine has moved the
// ring indices they watch.
void transmit(Regs& r) {
  platform::Machine& m = machine();
  output_wait wait;
  for (;;) {
    m.sti();
    while (tx_full()) wait.idle();
    m.cli();
    if (!tx_full()) break;
  }
  builtin.tx_ring[builtin.tx_tail] = r.al();
  builtin.tx_tail = next(builtin.tx_tail);
  transmit_pump(uart_in(kLsr));
}

void receive(Regs& r) {
  platform::Machine& m = machine();
  m.sti();
  while (rx_empty()) {
    raise_rts();
    m.idle();
  }
  m.cli();
  r.ax = builtin.rx_ring[builtin.rx_head];
  builtin.rx_head = next(builtin.rx_head);
  ++builtin.rx_free;
}

// Lets what is queued leave before the interrupts go off, as the close of a host line drains it:
// a reply sent just before the program ends must reach the line. Only while carrier is up and
// output is not held, and for two seconds at most.
void drain_output() {
  platform::Machine& m = machine();
  const int32_t deadline = timer_deadline(kDrainTenths);
  m.sti();
  while ((!tx_empty() || !(uart_in(kLsr) & kLsrTransmitterEmpty)) && (uart_in(kMsr) & kMsrDcd) &&
         !(builtin.flow_flags & builtin.hold_flags) && !timer_expired(deadline)) {
    m.idle();
  }
  m.cli();
}

void deinitialise() {
  const port_row& row = kPortTable[builtin.driver_port & 1];
  platform::Machine& m = machine();
  drain_output();
  uart_out(kMcr, static_cast<uint8_t>(uart_in(kMcr) & ~kMcrOut2));
  uart_out(kIer, 0);
  m.out8(kPicMask, static_cast<uint8_t>(m.in8(kPicMask) | row.disable_bits));
  platform::dos_set_vector(row.vector, builtin.saved_uart_vector);
  if (builtin.int0f_guarded) platform::dos_set_vector(kIrq7Vector, builtin.saved_int0f);
  builtin.driver_active = 0;
}

void initialise(Regs& r) {
  platform::Machine& m = machine();
  if (builtin.driver_active) deinitialise();
  m.cli();
  builtin.rx_head = builtin.rx_tail = builtin.tx_head = builtin.tx_tail = 0;
  builtin.rx_free = kRingSize;
  builtin.driver_port = r.dx;
  const port_row& row = kPortTable[r.dx & 1];
  builtin.uart_base = row.base;
  builtin.saved_uart_vector = platform::dos_get_vector(row.vector);
  platform::dos_set_vector(row.vector, entries.interrupt_routine);
  uart_out(kMcr, static_cast<uint8_t>((uart_in(kMcr) & kMcrDtr) | kMcrRts | kMcrOut2));
  uart_in(kMsr);
  uart_in(kLsr);
  uart_out(kLcr, static_cast<uint8_t>(uart_in(kLcr) & ~kDlab));
  uart_in(kRbr);
  uart_in(kRbr);
  uart_out(kIer, builtin.ier_value);
  uart_in(kIir);
  m.out8(kPicMask, static_cast<uint8_t>(m.in8(kPicMask) & row.enable_mask));
  // A spurious IRQ 7 must find an IRET on INT 0Fh.
  builtin.saved_int0f = platform::dos_get_vector(kIrq7Vector);
  if (m.peek8(builtin.saved_int0f.linear()) != kIret) {
    builtin.int0f_guarded = 1;
    platform::dos_set_vector(kIrq7Vector, entries.irq7_guard);
  }
  builtin.driver_active = 1;
  r.ax = kFossilSignature;
}

void set_dtr(Regs& r) {
  uart_out(kMcr, r.al() == 0 ? 0x0A : 0x0B);
}

void timer_tick_data(Regs& r) {
  r.set_al(0x08);
  r.set_ah(0x12);
  r.dx = 0x0037;
}

void flush_output(Regs&) {
  output_wait wait;
  machine().sti();
  while (!tx_empty()) wait.idle();
}

void purge_output(Regs&) {
  machine().cli();
  builtin.tx_head = builtin.tx_tail;
}

void purge_input(Regs&) {
  machine().cli();
  builtin.rx_head = builtin.rx_tail;
  builtin.rx_free = kRingSize;
}

void transmit_no_wait(Regs& r) {
  if (tx_full()) {
    r.ax = 0;
    return;
  }
  transmit(r);
  r.ax = 1;
}

void peek(Regs& r) {
  platform::Machine& m = machine();
  m.sti();
  if (rx_empty()) {
    r.ax = 0xFFFF;
    return;
  }
  m.cli();
  r.ax = builtin.rx_ring[builtin.rx_head];
}

void keyboard_look(Regs& r) {
  Regs k;
  k.set_ah(0x01);
  machine().int86(0x16, k);
  r.ax = (k.flags & Regs::kZeroFlag) ? 0xFFFF : k.ax;
}

void keyboard_read(Regs& r) {
  // The BIOS waits for the key with interrupts enabled.
  machine().sti();
  Regs k;
  k.set_ah(0x00);
  machine().int86(0x16, k);
  r.ax = k.ax;
}

void flow_control(Regs& r) {
  const uint8_t request = r.al();
  uint8_t flags = 0;
  for (int n = 0; n < 2; ++n) {
    const int bit =
        ((request >> n) & 1) | (((builtin.flow_flags >> n) & 1) & ~(request >> (n + 4)) & 1);
    flags = static_cast<uint8_t>(flags | (bit << n));
  }
  builtin.flow_flags = flags;
  builtin.ier_value = (flags & kFlowCtsRts) ? 0x0B : 0x03;
  uart_out(kIer, builtin.ier_value);
  if (builtin.driver_active) transmit_pump(uart_in(kLsr));
  r.ax = builtin.flow_flags;
}

using driver_function = void (*)(Regs&);
constexpr driver_function kFunctions[16] = {
    set_rate,     transmit,        receive,
    status,       initialise,      [](Regs&) {
      deinitialise(); },
    set_dtr,      timer_tick_data, flush_output,
    purge_output, purge_input,     transmit_no_wait,
    peek,         keyboard_look,   keyboard_read,
    flow_control,
};

// The INT 14h entry, reached as by INT: interrupts disabled, and the caller's flag back on return.
void dispatch(Regs& r) {
  platform::Machine& m = machine();
  const bool caller_flag = m.interrupts_enabled();
  m.cli();
  const uint8_t function = r.ah();
  const bool any_port = function == 0x04 || function == 0x07 || function == 0x0F;
  if (any_port || (builtin.driver_active && r.dx == builtin.driver_port)) {
    if (function < 0x10) {
      kFunctions[function](r);
    } else if (function == kSetHighRate) {
      set_high_rate(r);
    }
  } else {
    // Passed on as it came; the handler there answers the caller itself.
    m.call(builtin.saved_int14, r);
  }
  if (caller_flag) {
    m.sti();
  } else {
    m.cli();
  }
}

}  // namespace

FarPtr place_builtin_driver() {
  if (entries.placed) return entries.int14;
  platform::Machine& m = machine();
  entries.int14 = m.add_routine(dispatch, kHeader);
  entries.interrupt_routine = m.add_routine(uart_interrupt);
  // A routine with no header begins with an IRET: the guard is nothing more.
  entries.irq7_guard = m.add_routine([](Regs&) {});
  entries.placed = true;
  return entries.int14;
}

void remove_builtin_driver() {
  if (!entries.placed) return;
  platform::Machine& m = machine();
  m.remove_routine(entries.int14);
  m.remove_routine(entries.interrupt_routine);
  m.remove_routine(entries.irq7_guard);
  entries.placed = false;
}

void reset_builtin_driver() {
  builtin = builtin_driver_block{};
  entries = entry_points{};
  room_awaited = false;
}

}  // namespace brivo

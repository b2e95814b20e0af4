#include "serial/serial.h"

#include <array>
#include <cstdio>

#include "platform/pc/dos.h"
#include "platform/pc/pc.h"
#include "platform/pc/signals.h"
#include "serial/timer.h"

namespace brivo {

int16_t current_port = 0;
int16_t port_open = 0;

namespace {

// FOSSIL functions the services use.
constexpr uint8_t kSetRate = 0x00;
constexpr uint8_t kSetHighRate = 0x1E;
constexpr uint8_t kTransmit = 0x01;
constexpr uint8_t kReceive = 0x02;
constexpr uint8_t kStatus = 0x03;
constexpr uint8_t kInitialise = 0x04;
constexpr uint8_t kDeinitialise = 0x05;
constexpr uint8_t kDtr = 0x06;
constexpr uint8_t kFlushOutput = 0x08;
constexpr uint8_t kPurgeOutput = 0x09;
constexpr uint8_t kPeek = 0x0C;
constexpr uint8_t kKeyReady = 0x0D;
constexpr uint8_t kReadKey = 0x0E;

// Status word bits: a received byte waits (AH bit 0), carrier detect (AL bit 7).
constexpr uint16_t kDataReady = 0x0100;
constexpr uint16_t kCarrier = 0x0080;
// Nothing left to send: the output buffer and the transmitter are empty (AH bit 6).
constexpr uint16_t kOutputEmpty = 0x4000;

// A rate's position is its rate code; the 0 ends the table. 38400 is the word 9600h.
constexpr std::array<uint16_t, 9> kRateTable = {19200, 38400, 300, 600, 1200, 2400, 4800, 9600, 0};
// 8 data bits, no parity, 1 stop bit; an unknown rate is set as 1200 (code 4).
constexpr uint8_t kFormat8N1 = 0x03;
constexpr uint8_t kDefaultRateSetting = 4 * 32 + kFormat8N1;
// The rates above 38400, by their codes of the extended rate request (bits 7 to 5 of AL, the
// line control bits below them as for function 00h).
constexpr std::array<uint32_t, 2> kHighRateTable = {57600, 115200};

constexpr uint8_t kBreakInterrupt = 0x23;
constexpr int kEscapeChar = 0x1B;
constexpr int kCtrlC = 0x03;
constexpr uint8_t kIret = 0xCF;

// The operator-abort hook: its entry and the INT 23h vector it replaced, while it is installed.
struct break_hook {
  bool installed = false;
  platform::FarPtr entry;
  platform::FarPtr previous;
};
break_hook abort_hook;

uint16_t request(uint8_t function, uint8_t argument = 0) {
  return fossil_call(function, argument, static_cast<uint16_t>(current_port));
}

// The handler takes no action: an IRET tells DOS to resume where it noticed the break.
void install_abort_handler() {
  static constexpr uint8_t kHeader[] = {kIret};
  abort_hook.previous = platform::dos_get_vector(kBreakInterrupt);
  abort_hook.entry = platform::pc().machine().add_routine([](platform::Regs&) {}, kHeader);
  platform::dos_set_vector(kBreakInterrupt, abort_hook.entry);
  abort_hook.installed = true;
}

void remove_abort_handler() {
  if (!abort_hook.installed) return;
  platform::dos_set_vector(kBreakInterrupt, abort_hook.previous);
  platform::pc().machine().remove_routine(abort_hook.entry);
  abort_hook.installed = false;
}

}  // namespace

uint16_t fossil_call(uint8_t function, uint8_t argument, uint16_t port) {
  platform::Regs r;
  r.set_ah(function);
  r.set_al(argument);
  r.dx = port;
  platform::pc().machine().int86(0x14, r);
  return r.ax;
}

void serial_open(int16_t port) {
  install_abort_handler();
  current_port = port;
  select_driver();
  request(kInitialise);
  port_open = 1;
}

void serial_close() {
  if (!port_open) return;
  request(kDeinitialise);
  // The built-in driver leaves INT 14h only after it has put its hardware vectors back.
  if (own_driver) unhook_builtin_driver();
  port_open = 0;
  own_driver = 0;
  remove_abort_handler();
}

void serial_set_baud(uint16_t bps) {
  uint8_t setting = kDefaultRateSetting;
  for (size_t i = 0; kRateTable[i] != 0; ++i) {
    if (kRateTable[i] == bps) {
      setting = static_cast<uint8_t>(i * 32 + kFormat8N1);
      break;
    }
  }
  request(kSetRate, setting);
}

int serial_set_high_rate(uint32_t bps) {
  if (own_driver == 0 && detect_fossil() < kSetHighRate) return 0;
  for (size_t i = 0; i < kHighRateTable.size(); ++i) {
    if (kHighRateTable[i] == bps) {
      request(kSetHighRate, static_cast<uint8_t>(i * 32 + kFormat8N1));
      return 1;
    }
  }
  return 0;
}

void serial_send(uint8_t c) {
  request(kTransmit, c);
}

int serial_receive(int16_t t) {
  if (request(kStatus) & kDataReady) return request(kReceive) & 0xFF;
  if (t == 0) return -1;
  const int32_t deadline = timer_deadline(t);
  for (;;) {
    if (request(kStatus) & kDataReady) return request(kReceive) & 0xFF;
    if (serial_carrier() == 0) return -1;
    if (timer_expired(deadline)) return -1;
  }
}

int serial_peek() {
  return request(kPeek) & 0xFF;
}

int serial_data_ready() {
  return (request(kStatus) & kDataReady) != 0 ? 1 : 0;
}

int serial_carrier() {
  return request(kStatus) & kCarrier;
}

int serial_output_empty() {
  return (request(kStatus) & kOutputEmpty) != 0 ? 1 : 0;
}

void serial_set_dtr(int on) {
  request(kDtr, on ? 1 : 0);
}

void serial_purge_output() {
  request(kPurgeOutput);
}

void serial_flush_output() {
  request(kFlushOutput);
}

void serial_hang_up() {
  serial_flush_output();
  timer_wait(3);
  if (serial_carrier() != 0) {
    serial_set_dtr(0);
    timer_wait(10);
    if (serial_carrier() != 0) std::printf("- Unable to force carrier off\n");
    serial_set_dtr(1);
    timer_wait(20);
  }
  while (serial_receive(0) != -1) {
  }
}

int console_key_ready() {
  const uint16_t key = request(kKeyReady);
  return key == 0xFFFF ? -1 : key;
}

int console_read_key() {
  return request(kReadKey);
}

int console_abort() {
  if (platform::cancel_signal() != 0) return 1;
  if (console_key_ready() == -1) return 0;
  const int c = console_read_key() & 0xFF;
  return c == kEscapeChar || c == kCtrlC ? 1 : 0;
}

}  // namespace brivo

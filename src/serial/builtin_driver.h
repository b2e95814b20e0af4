// The built-in resident serial driver: a FOSSIL driver, functions 00h to 0Fh and the extended rate
// request 1Eh (57600 and 115200 bps, which function 00h's three bits of rate code cannot name),
// for one port at a time, over an 8250/16450 UART and the master 8259. Its header still says 0Fh:
// the program knows its own driver, and 1Eh is no more than the one request.
//
// Its INT 14h entry carries the FOSSIL header and dispatches requests for the port it serves;
// other requests go on to the handler that was on INT 14h before it (`saved_int14`). The UART's
// interrupt routine fills the receive ring and drains the transmit ring, pass by pass, until the
// UART has nothing more to say; the functions run with interrupts disabled around every touch of
// a ring index, and their waiting loops (01h, 02h, 08h) halt the machine with interrupts enabled
// until the routine has done its part. Rings hold 1023 of their 1024 bytes; a full receive ring
// loses its oldest byte. The driver reaches the hardware only through the machine's ports, its
// interrupt flag, the vector table (DOS 25h/35h) and the BIOS keyboard (INT 16h).
#pragma once

#include <array>
#include <cstdint>

#include "platform/pc/machine.h"

namespace brivo {

constexpr uint16_t kRingSize = 1024;
constexpr uint16_t kRingMask = kRingSize - 1;

// The driver's code and state form one block: its state at program start.
struct builtin_driver_block {
  uint8_t driver_active = 0;
  uint16_t driver_port = 0;
  uint16_t uart_base = 0x3E8;
  uint8_t flow_flags = 0;  // bit 0: obey XON/XOFF; bit 1: CTS/RTS
  uint8_t hold_flags = 0;  // bit 0: XOFF received; bit 1: CTS low
  uint8_t ier_value = 0x03;
  uint16_t rx_head = 0;
  uint16_t rx_tail = 0;
  int16_t rx_free = kRingSize;
  std::array<uint8_t, kRingSize> rx_ring{};
  uint16_t tx_head = 0;
  uint16_t tx_tail = 0;
  std::array<uint8_t, kRingSize> tx_ring{};
  platform::FarPtr saved_uart_vector;
  platform::FarPtr saved_int0f;
  uint8_t int0f_guarded = 0;
  platform::FarPtr saved_int14;
};

extern builtin_driver_block builtin;

// Places the driver's entry points (the INT 14h entry with its header, the UART interrupt routine
// and the IRQ 7 guard) in the booted machine's memory and returns the INT 14h entry. Placing them
// again while they are placed returns the same entry.
platform::FarPtr place_builtin_driver();
// Takes the entry points out of memory again (after the driver has left every vector).
void remove_builtin_driver();
// Program start: the driver's state as it was before any request, and no entry points placed.
void reset_builtin_driver();

}  // namespace brivo

// Serial port services: the only road from the program to the serial line and the keyboard.
//
// Each service is one request, or a short fixed series of requests, to the FOSSIL driver on
// INT 14h, addressed to current_port. Waiting is polling; timeouts count tenths of a second.
#pragma once

#include <cstdint>

namespace brivo {

extern int16_t current_port;  // 0 or 1, sent in DX with every request
extern int16_t port_open;     // 1 between serial_open and serial_close

// Issues INT 14h with AH = function, AL = argument, DX = port; returns AX.
uint16_t fossil_call(uint8_t function, uint8_t argument, uint16_t port);

void serial_open(int16_t port);
void serial_close();
void serial_set_baud(uint16_t bps);
// 57600 or 115200 bps, 8N1, through the extended rate request (1Eh), which the built-in driver
// serves and a resident driver whose highest function is 1Eh or more. Returns 1 when the driver
// was asked, 0 (and nothing changes) when it cannot be, or for another rate.
int serial_set_high_rate(uint32_t bps);
void serial_send(uint8_t c);
// The next byte (0 to 255), or -1 after t tenths of a second or when carrier is lost.
int serial_receive(int16_t t);
// The next byte left waiting, or 255 when none waits.
int serial_peek();
// 1 while a byte waits to be received, else 0: unlike serial_peek, also for a byte FFh.
int serial_data_ready();
// 128 while carrier detect is asserted, else 0.
int serial_carrier();
// 1 when nothing waits to go out (the driver's buffer and the transmitter are empty), else 0.
int serial_output_empty();
void serial_set_dtr(int on);
void serial_purge_output();
void serial_flush_output();
void serial_hang_up();
// The waiting key's code, left waiting, or -1.
int console_key_ready();
// The next key's code; waits for one.
int console_read_key();
// 1 when the operator ends the transfer in progress: ESC or Ctrl-C typed (any other key that
// waits is taken and dropped), or a signal came during it (platform::TransferRunning); else 0.
int console_abort();

// Driver selection, steps of serial_open and serial_close.
extern int16_t own_driver;
extern int16_t announce_resident;
extern int8_t int14_hooked;  // the built-in driver's entry is on INT 14h
int detect_fossil();
void select_driver();
// Takes the built-in driver off INT 14h again (serial_close, while own_driver is set).
void unhook_builtin_driver();

}  // namespace brivo

// Start-up: banner, switches, opening the port and the choice of mode.
#pragma once

#include <cstdint>

namespace brivo {

// What the switches chose.
struct switch_settings {
  int16_t port = 0;   // 0 (COM3) or 1 (COM4)
  // Bits per second, the low 16 bits of the number after B; 0: the command line set none.
  uint16_t rate = 0;
  // 57600 or 115200 when the number was exactly one of them, which the rate word cannot tell
  // apart (115200 is C200h; 57600's E100h is also the low word of 123136); 0 otherwise.
  uint32_t high_rate = 0;
};

// The letters 'a' to 'z' in upper case; every other character, 80h to FFh included, unchanged.
char upper_case(char c);

// Reads and removes the switch arguments of the vector (argc drops accordingly). Returns 0, or
// -1 for a fault in a switch. Sets overdrive_enabled for /O. An argument "--" is removed and ends
// the switches: every argument after it is a mode or a name, whatever it begins with.
int read_switches(int& argc, char** argv, switch_settings& settings);

// Prints the usage text and ends the program with status 255.
[[noreturn]] void show_usage();

// The program entry: runs the start-up sequence and never returns.
[[noreturn]] void brivo_main(int argc, char** argv);

}  // namespace brivo

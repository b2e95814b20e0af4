// Start-up: banner, switches, opening the port and the choice of mode.
#pragma once

#include <cstdint>
#include <string>

namespace brivo {

// A request that the command line makes instead of a run.
enum class info_request { none, help, version };

// What the switches chose.
struct switch_settings {
  int16_t port = 0;   // 0 (COM3) or 1 (COM4)
  // Bits per second, the low 16 bits of the number after B; 0: the command line set none.
  uint16_t rate = 0;
  // 57600 or 115200 when the number was exactly one of them, which the rate word cannot tell
  // apart (115200 is C200h; 57600's E100h is also the low word of 123136); 0 otherwise.
  uint32_t high_rate = 0;
  // The number after the last B as typed (sign included, 0 for none): what a rate that the line
  // cannot take is named by.
  int64_t typed_rate = 0;
  info_request info = info_request::none;  // --help, -h, /?; --version
  std::string fault;                       // after a fault: the switch argument as typed
};

// The letters 'a' to 'z' in upper case; every other character, 80h to FFh included, unchanged.
char upper_case(char c);

// Reads and removes the switch arguments of the vector (argc drops accordingly). Returns 0, or
// -1 for a fault in a switch, which settings.fault then holds. Sets overdrive_enabled for /O. An
// argument "--" is removed and ends the switches: every argument after it is a mode or a name,
// whatever it begins with. After the mode T an argument is a switch only when all of it reads as
// switches (a B's number ending it or followed by more switches): anything else, an absolute
// path such as /etc/hostname or /bin/ls among them, is a name and keeps its place and case.
int read_switches(int& argc, char** argv, switch_settings& settings);

// What a rate switch leaves the line at when it names no rate of the line (110, 11520): its line
// for the console, or "" when the rate is one of the line's, or none was typed.
std::string rate_fallback_line(const switch_settings& settings);

// Prints the usage text and ends the program with status 255; with `asked`, as --help does,
// with status 0.
[[noreturn]] void show_usage(bool asked = false);

// The program entry: runs the start-up sequence and never returns.
[[noreturn]] void brivo_main(int argc, char** argv);

}  // namespace brivo

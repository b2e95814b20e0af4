// The cable's command line: its options, what they set, and the usage text.
//
// Each option is a row of a table: its name, the shape of its value (none for a flag) and the
// parser that stores the value. A bad command line leaves one reason, naming the option and what
// it wants.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/lines/line_faults.h"

namespace cable {

// Carrier taken away from one end once, after a time since a program came or after the cable
// has carried so many bytes (both ways).
struct CarrierDrop {
  bool set = false;
  bool by_bytes = false;
  int64_t after_us = 0;
  uint64_t after_bytes = 0;
};

struct Options {
  std::optional<long> bps;  // unset: each sender's own speed; 0: unthrottled
  int64_t delay_us = 0;
  platform::FaultSettings faults;
  bool seed_given = false;
  std::array<CarrierDrop, 2> carrier_drop;
  bool follow_carrier = false;
  bool once = false;
  std::string links_dir;
  std::array<std::string, 2> ends = {"pty", "pty"};
};

extern const char kUsage[];

enum class Parsed { kRun, kHelp, kBad };

// Reads the command line into `o`; on a bad one leaves the reason in `error`.
Parsed parse_options(int argc, char** argv, Options& o, std::string& error);

// A whole number from min to max, nothing else in the text.
bool parse_integer(std::string_view text, long long min, long long max, long long& out);

}  // namespace cable

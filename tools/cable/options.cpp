/*
 * Turns the words of a command line into an Options, or into one reason for refusing them. The
 * walk over argv goes once from left to right: a word without a leading dash names the next end,
 * and other words, the help request aside, are looked up in a table whose row checks and stores
 * the value. The row parsers only return false on bad input; the message is put together in
 * parse_options from the row's value shape. Values are stored as they are read, so after a refusal
 * the Options may be half filled and must not be used.
 */
#include "tools/cable/options.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <vector>

namespace cable {

// Kept by hand: nothing ties this text to option_table(), so a new or changed row there needs its
// line changed here too.
const char kUsage[] = R"(usage: brivo_cable [options] [END_A [END_B]]

Joins two ends like a null-modem cable and prints, one a line, what each end is: a pty's slave
path, a TCP address or a device. Stops with a summary on Ctrl-C, SIGTERM, SIGHUP or SIGQUIT.

Ends (both default to pty):
  pty                  a new pty pair; its slave is printed
  pty:LINK             the same, with a symbolic link LINK to the slave
  tcp-listen:[HOST:]PORT
                       waits for one TCP peer at a time (PORT 0: any free port; HOST 127.0.0.1)
  DEVICE               an existing tty device, such as /dev/ttyUSB0

Line:
  --bps N              line rate in bits per second, ten bits a byte, each direction on its own
                       (0: unthrottled). The cable sets its ptys and devices to it. Without it, each
                       direction runs at the speed its sending end has set on its pty or device.
  --delay MS           one-way delay in milliseconds
  --follow-carrier     when a program lets go of its end, the other end loses its carrier
  --carrier-drop E:N   end E (a or b) loses its carrier N seconds after a program came to it
                       (N ending in s, as 30s) or once the cable has carried N bytes (both ways)

Noise, each way alike (RATE per byte: 0.001, 1e-3 or 1/1000):
  --corrupt RATE       one random bit of a byte flipped
  --drop RATE          a byte lost
  --duplicate RATE     a byte sent twice
  --burst LEN:RATE     a noise burst begins at a byte and replaces LEN bytes with noise
  --garbage N          N random bytes before the first byte
  --seed N             seed of all the above (default: a new one; the summary shows it)

Exact faults, end a to end b, for tests:
  --corrupt-soh K      the K-th frame start (01h, block number, complement) becomes 00h
  --drop-bytes OFF:N   N bytes dropped from byte OFF (counted from 0)

Other:
  --links DIR          links DIR/com-a and DIR/com-b to two pty ends
  --once               ends once both ends have been used and let go again
  --help               this text
)";

// `out` is written only on success, so a caller's default survives a refusal.
bool parse_integer(std::string_view text, long long min, long long max, long long& out) {
  if (text.empty()) return false;
  // strtoll needs a terminating NUL, which a view cut from a longer word, as the LEN of LEN:RATE,
  // does not have at its end.
  const std::string copy(text);
  char* end = nullptr;
  // strtoll reports overflow only through errno and never clears it, so an old error would
  // otherwise refuse a good number.
  errno = 0;
  const long long value = std::strtoll(copy.c_str(), &end, 10);
  if (errno != 0 || *end != '\0' || value < min || value > max) return false;
  out = value;
  return true;
}

namespace {

// Unlike parse_integer, this writes `out` even when it returns false; callers must look at the
// result first.
bool parse_decimal(std::string_view text, double& out) {
  if (text.empty()) return false;
  const std::string copy(text);
  char* end = nullptr;
  errno = 0;
  out = std::strtod(copy.c_str(), &end);
  // strtod also reads "inf" and "nan", which would slip through or confuse the range checks of the
  // callers.
  return errno == 0 && *end == '\0' && std::isfinite(out);
}

// A probability: 0.001, 1e-3 or 1/1000.
bool parse_rate(std::string_view text, double& out) {
  // Without a slash the whole text is the top and the bottom stays 1. For 1/1000 the top is 1 and
  // the bottom 1000, which gives 0.001.
  const size_t slash = text.find('/');
  double top = 0;
  double bottom = 1;
  if (slash == std::string_view::npos) {
    if (!parse_decimal(text, top)) return false;
  } else if (!parse_decimal(text.substr(0, slash), top) ||
             !parse_decimal(text.substr(slash + 1), bottom) || bottom <= 0) {
    return false;
  }
  out = top / bottom;
  return out >= 0 && out <= 1;
}

// Splits "X:Y" at its first colon.
bool split_pair(std::string_view text, std::string_view& first, std::string_view& second) {
  // Either half may come out empty; the callers refuse that themselves. Both halves point into
  // `text` and live no longer than it does.
  const size_t colon = text.find(':');
  if (colon == std::string_view::npos) return false;
  first = text.substr(0, colon);
  second = text.substr(colon + 1);
  return true;
}

// Takes END:SECONDSs or END:BYTES. The test for an empty second half must come before when.back(),
// which needs at least one character.
bool parse_carrier_drop(std::string_view value, Options& o) {
  std::string_view end;
  std::string_view when;
  if (!split_pair(value, end, when) || (end != "a" && end != "b") || when.empty()) return false;
  CarrierDrop& drop = o.carrier_drop[end == "a" ? 0 : 1];
  drop.set = true;
  double seconds = 0;
  long long bytes = 0;
  // The final s alone tells time from bytes: "a:30s" stores 30,000,000 microseconds for end a,
  // while "b:4096" falls through to the byte count below.
  if (when.back() == 's' && parse_decimal(when.substr(0, when.size() - 1), seconds) &&
      seconds >= 0) {
    drop.after_us = static_cast<int64_t>(seconds * 1e6);
    return true;
  }
  drop.by_bytes = true;
  // A text such as "xs", whose front is no number, also gets here and is refused at its letters. A
  // count of 0 is valid and is due as soon as a program is there.
  if (!parse_integer(when, 0, INT64_MAX, bytes)) return false;
  drop.after_bytes = static_cast<uint64_t>(bytes);
  return true;
}

using ValueParser = std::function<bool(std::string_view, Options&)>;

// One row of the table. `parse` gets the value and returns false to refuse it; a flag's parser
// gets an empty value and must return true, because the refusal message is built from value_shape.
struct OptionEntry {
  const char* name;
  const char* value_shape;  // nullptr: a flag
  ValueParser parse;
};

// Parsers that store a bounded integer or a rate into one field.
template <typename Field>
ValueParser integer_into(Field Options::*field, long long min, long long max) {
  return [=](std::string_view v, Options& o) {
    long long n = 0;
    if (!parse_integer(v, min, max, n)) return false;
    o.*field = static_cast<Field>(n);
    return true;
  };
}
// The member pointer is captured by value, so one parser serves several rate fields and stays
// valid after this function returns.
ValueParser rate_into(double platform::FaultSettings::*field) {
  return [=](std::string_view v, Options& o) { return parse_rate(v, o.faults.*field); };
}

// Built at the first call and kept until the program ends, so references and iterators into it
// stay good.
const std::vector<OptionEntry>& option_table() {
  static const std::vector<OptionEntry> table = {
      {"--bps", "a rate in bits per second (0: unthrottled)",
       [](std::string_view v, Options& o) {
         long long n = 0;
         if (!parse_integer(v, 0, 100'000'000, n)) return false;
         // Storing 0 still fills the optional: it asks for an unthrottled line, whereas an unset
         // one follows each sender's own speed.
         o.bps = static_cast<long>(n);
         return true;
       }},
      {"--delay", "milliseconds",
       [](std::string_view v, Options& o) {
         double ms = 0;
         if (!parse_decimal(v, ms) || ms < 0 || ms > 3'600'000) return false;
         // Fractions of a millisecond count: 2.5 becomes 2500 microseconds.
         o.delay_us = static_cast<int64_t>(ms * 1000);
         return true;
       }},
      {"--corrupt", "a rate per byte", rate_into(&platform::FaultSettings::corrupt)},
      {"--drop", "a rate per byte", rate_into(&platform::FaultSettings::drop)},
      {"--duplicate", "a rate per byte", rate_into(&platform::FaultSettings::duplicate)},
      {"--burst", "LENGTH:RATE",
       [](std::string_view v, Options& o) {
         std::string_view length;
         std::string_view rate;
         long long n = 0;
         // "20:1/1000" gives a length of 20 and leaves "1/1000" for parse_rate. A length of 0 is
         // refused.
         if (!split_pair(v, length, rate) || !parse_integer(length, 1, 1'000'000, n)) return false;
         o.faults.burst_length = static_cast<size_t>(n);
         return parse_rate(rate, o.faults.burst);
       }},
      {"--garbage", "a number of bytes",
       [](std::string_view v, Options& o) {
         long long n = 0;
         if (!parse_integer(v, 0, 1'000'000, n)) return false;
         o.faults.garbage = static_cast<size_t>(n);
         return true;
       }},
      {"--seed", "a whole number",
       [](std::string_view v, Options& o) {
         long long n = 0;
         if (!parse_integer(v, 0, INT64_MAX, n)) return false;
         o.faults.seed = static_cast<uint64_t>(n);
         // Without this mark, run() would replace the seed with a random one; a seed of 0
         // therefore counts as given.
         o.seed_given = true;
         return true;
       }},
      {"--corrupt-soh", "a frame count from 1",
       [](std::string_view v, Options& o) {
         long long n = 0;
         // Counting starts at 1, as 0 is the value that turns this fault off.
         if (!parse_integer(v, 1, INT32_MAX, n)) return false;
         o.faults.corrupt_frame = static_cast<long>(n);
         return true;
       }},
      {"--drop-bytes", "OFFSET:COUNT",
       [](std::string_view v, Options& o) {
         std::string_view offset;
         std::string_view count;
         // parse_integer writes straight into the two settings, so both must stay long long.
         return split_pair(v, offset, count) &&
                parse_integer(offset, 0, INT64_MAX, o.faults.drop_from) &&
                parse_integer(count, 1, INT64_MAX, o.faults.drop_count);
       }},
      {"--carrier-drop", "END:SECONDSs or END:BYTES, END a or b", parse_carrier_drop},
      {"--follow-carrier", nullptr,
       [](std::string_view, Options& o) {
         o.follow_carrier = true;
         return true;
       }},
      {"--once", nullptr,
       [](std::string_view, Options& o) {
         o.once = true;
         return true;
       }},
      {"--links", "a directory",
       [](std::string_view v, Options& o) {
         o.links_dir = std::string(v);
         return !v.empty();
       }},
  };
  return table;
}

}  // namespace

Parsed parse_options(int argc, char** argv, Options& o, std::string& error) {
  int ends = 0;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    // Help wins over whatever follows it, but a bad word before it has already ended the walk.
    if (arg == "--help" || arg == "-h") return Parsed::kHelp;
    if (arg.substr(0, 1) != "-") {
      if (ends == 2) {
        error = "more than two ends: " + std::string(arg);
        return Parsed::kBad;
      }
      // The word is stored unchecked; make_end judges it later. An end not named keeps its
      // default.
      o.ends[static_cast<size_t>(ends++)] = std::string(arg);
      continue;
    }
    const auto& table = option_table();
    const auto option = std::find_if(table.begin(), table.end(),
                                     [&](const OptionEntry& s) { return arg == s.name; });
    if (option == table.end()) {
      error = "unknown option " + std::string(arg);
      return Parsed::kBad;
    }
    // Checked before argv is read any further, since the ++i below would otherwise step past the
    // last word.
    if (option->value_shape != nullptr && i + 1 == argc) {
      error = std::string(arg) + " wants " + option->value_shape;
      return Parsed::kBad;
    }
    // The next word is taken whatever it looks like: in "--bps --once" the value is "--once",
    // which the parser then refuses.
    const std::string_view value = option->value_shape != nullptr ? argv[++i] : "";
    if (!option->parse(value, o)) {
      error = std::string(arg) + " wants " + option->value_shape + ", not \"" + std::string(value) +
              "\"";
      return Parsed::kBad;
    }
  }
  return Parsed::kRun;
}

}  // namespace cable

#include "shell/startup.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>

#include "platform/pc/dos.h"
#include "platform/pc/pc.h"
#include "protocol/receiver.h"
#include "protocol/sender.h"
#include "protocol/settings.h"
#include "serial/serial.h"
#include "shell/batch.h"
#include "shell/terminal.h"

namespace brivo {

namespace {
constexpr const char* kSenderName = "BRIVO 1.20";
}  // namespace

int16_t overdrive_enabled = 0;
// Already the program's own name before start-up, for code that runs without it.
const char* sender_name = kSenderName;

namespace {

constexpr int kUsageStatus = 255;

// The number after B, read as a 32-bit value whose low 16 bits are the rate, so 38400 is the
// word 9600h. Exactly 57600 or 115200 is also a high rate; every other number means what its
// low 16 bits always meant. Returns where the number ends.
const char* read_rate(const char* p, switch_settings& settings) {
  while (*p == ' ' || *p == '\t') ++p;
  bool negative = false;
  if (*p == '+' || *p == '-') negative = *p++ == '-';
  uint32_t value = 0;  // unsigned, so a long run of digits wraps instead of overflowing
  int64_t typed = 0;
  for (; *p >= '0' && *p <= '9'; ++p) {
    value = value * 10 + static_cast<uint32_t>(*p - '0');
    typed = std::min<int64_t>(typed * 10 + (*p - '0'), 9999999999LL);
  }
  if (negative) value = 0u - value;
  settings.rate = static_cast<uint16_t>(value);
  settings.high_rate = value == 57600 || value == 115200 ? value : 0;
  settings.typed_rate = negative ? -typed : typed;
  return p;
}

// How an argument's switches are read.
enum class switch_reading {
  lenient,  // as they always were: nothing after a B's number is looked at
  whole,    // after T: every character must belong to a switch, or the argument is a name
};

// Reads one switch argument, upper case, into `settings` and `overdrive`. Returns 0, or -1 for a
// fault.
int read_switch_argument(const char* p, switch_reading reading, switch_settings& settings,
                         int16_t& overdrive) {
  while (*p != '\0') {
    switch (*p++) {
      case '-':
      case '/':
        break;
      case 'O':
        overdrive = 1;
        break;
      case 'B':
        p = read_rate(p, settings);
        if (reading == switch_reading::lenient) return 0;
        if (*p != '\0' && *p != '/' && *p != '-') return -1;
        break;
      case 'P':
        if (*p == '3') {
          settings.port = 0;
        } else if (*p == '4') {
          settings.port = 1;
        } else {
          return -1;
        }
        ++p;
        break;
      default:
        return -1;
    }
  }
  return 0;
}

// Whole arguments that ask for a text instead of a run.
struct info_switch {
  const char* text;
  info_request info;
};
constexpr info_switch kInfoSwitches[] = {
    {"--help", info_request::help}, {"-h", info_request::help},
    {"/h", info_request::help},     {"-H", info_request::help},
    {"/H", info_request::help},     {"-?", info_request::help},
    {"/?", info_request::help},     {"--version", info_request::version},
};

// The rates the line runs at as they are typed.
constexpr uint16_t kLineRates[] = {300, 600, 1200, 2400, 4800, 9600, 19200, 38400};

// Every argument matched, every matched file sent, at least one, and the end of the batch
// confirmed. Waiting input is thrown away once: between two arguments it is the receiver's
// request for the next file.
int transmit_batch(int argc, char** argv) {
  transmit_result total;
  discard_input();
  for (int i = 2; i < argc; ++i) {
    const transmit_result r = transmit_argument(argv[i]);
    total.sent += r.sent;
    total.matched += r.matched;
    total.missing += r.missing;
  }
  const int ended = end_batch();
  print_sent(total.sent);
  const bool all_sent = total.sent > 0 && total.sent == total.matched && total.missing == 0;
  return all_sent && ended == 1 ? 0 : 1;
}

// A name after R is for a plain XMODEM sender's file, which brings none of its own.
int receive_batch(int argc, char** argv) {
  if (argc > 2) plain_file_name = argv[2];
  receive_files();
  return batch_ended ? 0 : 1;
}

[[noreturn]] void close_and_end(int status) {
  serial_close();
  platform::dos_terminate(status);
}

}  // namespace

char upper_case(char c) {
  return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
}

int read_switches(int& argc, char** argv, switch_settings& settings) {
  bool after_transmit = false;  // past the mode T: an argument that is no switch is a name
  bool mode_seen = false;
  int i = 1;
  while (i < argc) {
    char* arg = argv[i];
    if (arg[0] != '-' && arg[0] != '/') {
      // A file name or the mode: it keeps its case.
      if (!mode_seen) after_transmit = upper_case(arg[0]) == 'T';
      mode_seen = true;
      ++i;
      continue;
    }
    // "--" ends the switches, so that a name beginning with '/' or '-' can follow.
    if (std::strcmp(arg, "--") == 0) {
      for (int j = i; j < argc; ++j) argv[j] = argv[j + 1];
      --argc;
      return 0;
    }
    info_request info = info_request::none;
    for (const info_switch& s : kInfoSwitches) {
      if (std::strcmp(arg, s.text) == 0) info = s.info;
    }
    std::string upper = arg;
    for (char& c : upper) c = upper_case(c);
    switch_settings read = settings;
    int16_t overdrive = overdrive_enabled;
    const switch_reading reading = after_transmit ? switch_reading::whole : switch_reading::lenient;
    const bool is_switch = info != info_request::none ||
                           read_switch_argument(upper.c_str(), reading, read, overdrive) == 0;
    if (!is_switch && after_transmit) {
      ++i;  // a name such as /etc/hostname
      continue;
    }
    if (!is_switch) {
      settings.fault = arg;
      return -1;
    }
    // The later arguments, and the vector's closing null, move down into place i.
    for (int j = i; j < argc; ++j) argv[j] = argv[j + 1];
    --argc;
    if (info != info_request::none) {
      if (settings.info == info_request::none) settings.info = info;
      continue;
    }
    read.fault.clear();
    read.info = settings.info;
    settings = read;
    overdrive_enabled = overdrive;
  }
  return 0;
}

std::string rate_fallback_line(const switch_settings& settings) {
  if (settings.typed_rate == 0 || settings.high_rate != 0) return "";
  for (const uint16_t rate : kLineRates) {
    if (settings.typed_rate == rate) return "";
  }
  // The low 16 bits are what the line is set to: another rate of the line, none (keeping the
  // line's rate), or none known, which sets 1200.
  std::string outcome = "the line runs at 1200 bps";
  if (settings.rate == 0) outcome = "the line keeps its rate";
  for (const uint16_t rate : kLineRates) {
    if (settings.rate == rate) outcome = "the line runs at " + std::to_string(rate) + " bps";
  }
  char text[120];
  std::snprintf(text, sizeof text, "- No line rate of %lld bps: %s\n",
                static_cast<long long>(settings.typed_rate), outcome.c_str());
  return text;
}

void show_usage(bool asked) {
  std::printf("Usage:\n");
  std::printf("  brivo T <filenames>      to transmit files\n");
  std::printf("  brivo R                  to receive files\n");
  std::printf("  brivo                    for interactive mode\n\n");
  std::printf("Options:\n");
  std::printf("  /P3       to use COM3: (default)\n");
  std::printf("  /P4       to use COM4:\n");
  std::printf("  /B<baud>  to set baud rate\n");
  std::printf("            (300, 600, 1200, 2400, 4800, 9600, 19200, 38400, 57600, 115200)\n");
  std::printf("  /O        for Overdrive\n");
  std::printf("  --        to end the options: the names after it may begin with / or -\n");
  std::printf("  --help    for this text; --version for the version\n\n");
  std::printf("Lines (a tty device, tcp:HOST:PORT or tcp-listen:[HOST:]PORT):\n");
  std::printf("  BRIVO_COM3=<line>  the line behind COM3 (default /dev/ttyS2)\n");
  std::printf("  BRIVO_COM4=<line>  the line behind COM4 (default /dev/ttyS3)\n");
  platform::dos_terminate(asked ? 0 : kUsageStatus);
}

void brivo_main(int argc, char** argv) {
  sender_name = kSenderName;
  // The switches print nothing, so --help and --version can come without the banner.
  switch_settings settings;
  const int switches = read_switches(argc, argv, settings);
  if (switches == 0 && settings.info == info_request::help) show_usage(true);
  std::printf("BRIVO; Version 1.20, created on 08/24/87 at 11:47:24\n");
  std::printf("Free to copy and to use; ");
  std::printf("no warranty of any kind is given.\n");
  if (switches == 0 && settings.info == info_request::version) platform::dos_terminate(0);
  std::printf("\n");

  if (switches != 0) {
    std::printf("Unknown switch: %s\n\n", settings.fault.c_str());
    show_usage();
  }
  // The whole command line is checked before the port opens: a usage error must not hold a real
  // line, or wait for a peer, for the time it takes to say so.
  const char mode = argc == 1 ? '\0' : upper_case(argv[1][0]);
  if (argc > 1 && !(mode == 'T' && argc > 2) && mode != 'R') show_usage();

  // A batch started in a login session with no line named may serve the session's own line.
  if (mode != '\0') platform::allow_session_terminal();
  serial_open(settings.port);
  serial_set_dtr(1);
  if (settings.high_rate != 0) {
    if (serial_set_high_rate(settings.high_rate) == 0) {
      std::printf("- The serial driver can't set %lu bps; the line keeps its rate\n",
                  static_cast<unsigned long>(settings.high_rate));
    }
  } else {
    // A rate the line cannot take still goes to the port services, which set 1200 for it.
    if (const std::string said = rate_fallback_line(settings); !said.empty()) {
      std::printf("%s", said.c_str());
    }
    if (settings.rate != 0) serial_set_baud(settings.rate);
  }

  // A batch has nothing to run on without its line, whose reason is on the console already; the
  // terminal stays, for the menu's P and Q.
  if (mode != '\0' && platform::port_line_failed(settings.port)) close_and_end(1);
  if (mode == 'T') close_and_end(transmit_batch(argc, argv));
  if (mode == 'R') close_and_end(receive_batch(argc, argv));
  terminal_mode();
}

}  // namespace brivo

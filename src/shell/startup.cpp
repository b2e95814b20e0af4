#include "shell/startup.h"

#include <cstdio>
#include <cstring>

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

// Only letters change: bytes 80h to FFh stay as they are and are then no switch letter.
void upper_case_in_place(char* text) {
  for (; *text != '\0'; ++text) *text = upper_case(*text);
}

// The number after B, read as a 32-bit value whose low 16 bits are the rate, so 38400 is the
// word 9600h. Whatever follows the digits is not looked at. Exactly 57600 or 115200 is also a
// high rate; every other number means what its low 16 bits always meant.
void read_rate(const char* p, switch_settings& settings) {
  while (*p == ' ' || *p == '\t') ++p;
  bool negative = false;
  if (*p == '+' || *p == '-') negative = *p++ == '-';
  uint32_t value = 0;  // unsigned, so a long run of digits wraps instead of overflowing
  for (; *p >= '0' && *p <= '9'; ++p) value = value * 10 + static_cast<uint32_t>(*p - '0');
  if (negative) value = 0u - value;
  settings.rate = static_cast<uint16_t>(value);
  settings.high_rate = value == 57600 || value == 115200 ? value : 0;
}

// Reads one switch argument. Returns 0, or -1 for a fault.
int read_switch_argument(const char* p, switch_settings& settings) {
  while (*p != '\0') {
    switch (*p++) {
      case '-':
      case '/':
        break;
      case 'O':
        overdrive_enabled = 1;
        break;
      case 'B':
        read_rate(p, settings);
        return 0;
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
  int i = 1;
  while (i < argc) {
    char* arg = argv[i];
    if (arg[0] != '-' && arg[0] != '/') {
      ++i;  // a file name or the mode: it keeps its case
      continue;
    }
    // The later arguments, and the vector's closing null, move down into place i.
    for (int j = i; j < argc; ++j) argv[j] = argv[j + 1];
    --argc;
    // "--" ends the switches, so that a name beginning with '/' or '-' can follow.
    if (std::strcmp(arg, "--") == 0) return 0;
    upper_case_in_place(arg);
    if (read_switch_argument(arg, settings) != 0) return -1;
  }
  return 0;
}

void show_usage() {
  std::printf("Usage:\n");
  std::printf("  brivo T <filenames>      to transmit files\n");
  std::printf("  brivo R                  to receive files\n");
  std::printf("  brivo                    for interactive mode\n\n");
  std::printf("Options:\n");
  std::printf("  /P3       to use COM3: (default)\n");
  std::printf("  /P4       to use COM4:\n");
  std::printf("  /B<baud>  to set baud rate\n");
  std::printf("  /O        for Overdrive\n");
  platform::dos_terminate(kUsageStatus);
}

void brivo_main(int argc, char** argv) {
  sender_name = kSenderName;
  std::printf("BRIVO; Version 1.20, created on 08/24/87 at 11:47:24\n");
  std::printf("Free to copy and to use; ");
  std::printf("no warranty of any kind is given.\n\n");

  switch_settings settings;
  if (read_switches(argc, argv, settings) != 0) show_usage();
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
  } else if (settings.rate != 0) {
    serial_set_baud(settings.rate);
  }

  // A batch has nothing to run on without its line, whose reason is on the console already; the
  // terminal stays, for the menu's P and Q.
  if (mode != '\0' && platform::port_line_failed(settings.port)) close_and_end(1);
  if (mode == 'T') close_and_end(transmit_batch(argc, argv));
  if (mode == 'R') close_and_end(receive_batch(argc, argv));
  terminal_mode();
}

}  // namespace brivo

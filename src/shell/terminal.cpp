#include "shell/terminal.h"

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include "platform/pc/dos.h"
#include "protocol/frames.h"
#include "protocol/sender.h"
#include "protocol/settings.h"
#include "serial/serial.h"
#include "serial/timer.h"
#include "shell/batch.h"
#include "shell/startup.h"

namespace brivo {

namespace {

constexpr char kEsc = 0x1B;
constexpr char kCr = 0x0D;
constexpr char kCtrlC = 0x03;

// The transmit command's line: 99 characters and the closing NUL.
constexpr int kLineSize = 100;

// Received bytes on their way to the screen.
std::array<char, 512> screen;
size_t screen_used = 0;

void flush_screen() {
  if (screen_used == 0) return;
  std::fwrite(screen.data(), 1, screen_used, stdout);
  screen_used = 0;
}

// The last bytes received, and until when a request among them is fresh: a receiver that asked
// just before T is waiting, and a plain one asks again only every 10 s.
constexpr int16_t kRequestFresh = 100;  // tenths
std::array<uint8_t, 3> last_received{};
int last_received_count = 0;
int32_t last_received_fresh_until = 0;

void note_received(int byte) {
  if (last_received_count == static_cast<int>(last_received.size())) {
    std::copy(last_received.begin() + 1, last_received.end(), last_received.begin());
    --last_received_count;
  }
  last_received[last_received_count++] = static_cast<uint8_t>(byte);
  last_received_fresh_until = timer_deadline(kRequestFresh);
}

bool is_request_byte(uint8_t b) {
  return b == CRC_REQUEST || b == NAK;
}

// Hands the sender a request that was the last thing received (shown, or waiting since the
// prompt), and is fresh: a numbered one for block 0, or a request byte alone at the start of a
// line or after another (a plain receiver's, after its greeting), not one ending a word.
void offer_waiting_request() {
  for (int c; (c = serial_receive(0)) != -1;) note_received(c);
  const int n = last_received_count;
  last_received_count = 0;
  if (n == 0 || timer_expired(last_received_fresh_until) != 0) return;
  const uint8_t* tail = last_received.data();
  if (n == 3 && is_request_byte(tail[0]) && tail[1] == 0x00 && tail[2] == 0xFF) {
    take_early_request(tail, 3);
    return;
  }
  const uint8_t last = tail[n - 1];
  const uint8_t before = n == 1 ? '\n' : tail[n - 2];
  const bool starts_a_line = before == '\n' || before == '\r' || is_request_byte(before);
  if (is_request_byte(last) && starts_a_line) take_early_request(&last, 1);
}

void show(int byte) {
  note_received(byte);
  screen[screen_used++] = static_cast<char>(byte);
  if (screen_used == screen.size()) flush_screen();
}

// What the terminal has seen of the port's carrier since the port opened.
enum class carrier_state { unknown, present, absent, lost };
carrier_state carrier = carrier_state::unknown;

// A far side that goes away is shown, and so is its return after that; a port that opens without
// carrier (a modem not yet connected) is no news, nor is the carrier that then comes.
void show_carrier() {
  const bool now = serial_carrier() != 0;
  if (now && carrier == carrier_state::lost) {
    std::printf("\n+ Carrier on COM%d\n", current_port + 3);
  } else if (!now && carrier == carrier_state::present) {
    std::printf("\n- Lost carrier on COM%d\n", current_port + 3);
    carrier = carrier_state::lost;
    return;
  }
  if (now) {
    carrier = carrier_state::present;
  } else if (carrier == carrier_state::unknown) {
    carrier = carrier_state::absent;
  }
}

// The character of the next key, waiting for it; a key without one gives 00h.
char next_key() {
  return static_cast<char>(console_read_key() & 0xFF);
}

[[noreturn]] void quit() {
  std::printf("Quit\n");
  serial_close();
  platform::dos_terminate(0);
}

void receive() {
  receive_files();
}

// A line with no name (empty, or left with ESC or Ctrl-C) sends nothing, and so does one whose
// names all matched nothing: an end of batch for a batch that never began would wait half a
// minute for a receiver that may not be there, and one that is there still waits for the
// first file, which the next T can send. Without carrier the end of the batch says so.
void transmit() {
  std::printf("Transmit what? ");
  char line[kLineSize];
  platform::dos_read_line(line, kLineSize);
  if (char* end = std::strchr(line, '\n')) *end = '\0';
  std::string names = line;
  item_reader reader{names.data()};
  if (next_item(reader) == nullptr) return;
  offer_waiting_request();
  const transmit_result sent = transmit_files(line);
  if (sent.matched > 0 || serial_carrier() == 0) end_batch();
  take_early_request(nullptr, 0);  // a request no transfer took is stale by the next T
  print_sent(sent.sent);
}

// ESC, Enter, Ctrl-C and q leave the rate and port prompts with nothing changed.
bool leaves_prompt(char key) {
  return key == kEsc || key == kCr || key == kCtrlC || upper_case(key) == 'Q';
}

struct rate_key {
  const char* text;
  uint32_t bps;
  char key;
};
// Every rate of the /B switch; 57600 and 115200 where the port's driver can set them.
constexpr rate_key kRateKeys[] = {
    {"300 baud\n", 300, '3'},     {"1200 baud\n", 1200, '1'},   {"2400 baud\n", 2400, '2'},
    {"4800 baud\n", 4800, '4'},   {"9600 baud\n", 9600, '9'},   {"19.2k baud\n", 19200, '.'},
    {"38.4k baud\n", 38400, '8'}, {"57.6k baud\n", 57600, '5'}, {"115.2k baud\n", 115200, '0'},
};

// Any key that is no rate and does not leave beeps, and the next one is read; ? lists the keys.
void set_rate() {
  std::printf("Baud rate? ");
  for (;;) {
    const char key = next_key();
    if (leaves_prompt(key)) {
      std::printf("\n");
      return;
    }
    if (key == '?') {
      std::printf(
          "\n3 300, 1 1200, 2 2400, 4 4800, 9 9600, . 19200, 8 38400, 5 57600, "
          "0 115200; ESC leaves\nBaud rate? ");
      continue;
    }
    for (const rate_key& rate : kRateKeys) {
      if (rate.key != key) continue;
      std::printf("%s", rate.text);
      if (rate.bps <= 38400) {
        serial_set_baud(static_cast<uint16_t>(rate.bps));
      } else if (serial_set_high_rate(rate.bps) == 0) {
        std::printf("- The serial driver can't set %lu bps; the line keeps its rate\n",
                    static_cast<unsigned long>(rate.bps));
      }
      return;
    }
    std::printf("\a");
  }
}

// The backspaces put the digit typed in the place of the question mark. The port reopened keeps
// its own DTR and rate: neither is set again.
void change_port() {
  std::printf("Use COM?:\b\b");
  char key;
  while ((key = next_key()) != '3' && key != '4') {
    if (leaves_prompt(key)) {
      std::printf("\n");
      return;
    }
    std::printf("\a");
  }
  std::printf("%c\n", key);
  serial_close();
  serial_open(key == '3' ? 0 : 1);
  carrier = carrier_state::unknown;
}

void hang_up() {
  std::printf("Hang up\n");
  serial_hang_up();
  std::printf("Okay, Boss!\n");
}

void help() {
  std::printf("Commands:\n\n");
  std::printf("Q - Quit\n");
  std::printf("R - Receive a file\n");
  std::printf("T - Transmit a file\n");
  std::printf("B - Set baud rate\n");
  std::printf("P - Set comm port\n");
  std::printf("H - Hang up\n");
  std::printf("O - Overdrive toggle\n");
  std::printf("<esc> - Send an ESCape\n\n");
}

void toggle_overdrive() {
  overdrive_enabled = overdrive_enabled == 0 ? 1 : 0;
  std::printf("Overdrive is now %s\n", overdrive_enabled != 0 ? "on" : "off");
}

void send_escape() {
  std::printf("Escape\n");
  serial_send(kEsc);
}

void new_line() {
  std::printf("\n");
}

struct command {
  char key;  // upper case
  void (*run)();
};
constexpr command kCommands[] = {
    {'Q', quit},         {'R', receive},  {'T', transmit}, {'B', set_rate},
    {'P', change_port},  {'H', hang_up},  {'?', help},     {'O', toggle_overdrive},
    {kEsc, send_escape}, {kCr, new_line},
};

// The far side's wish for the cursor keys: a full-screen program asks for application mode
// (ESC [ ? 1 h), in which they send ESC O A rather than ESC [ A, and ends it with ESC [ ? 1 l
// or a reset (ESC c). Read from the bytes on their way to the screen, which the local terminal
// obeys too.
struct cursor_mode_reader {
  enum class state { text, escape, bracket, private_mode };
  state at = state::text;
  int number = 0;
  bool has_one = false;  // one of the private mode's numbers so far is 1
  bool application = false;

  void see(uint8_t byte) {
    switch (at) {
      case state::text:
        if (byte == 0x1B) at = state::escape;
        return;
      case state::escape:
        if (byte == 'c') application = false;
        at = byte == '[' ? state::bracket : byte == 0x1B ? state::escape : state::text;
        return;
      case state::bracket:
        number = 0;
        has_one = false;
        at = byte == '?' ? state::private_mode : byte == 0x1B ? state::escape : state::text;
        return;
      case state::private_mode:
        if (byte >= '0' && byte <= '9') {
          number = std::min(number * 10 + (byte - '0'), 10000);
          return;
        }
        has_one = has_one || number == 1;
        number = 0;
        if (byte == ';') return;
        if (has_one && (byte == 'h' || byte == 'l')) application = byte == 'h';
        at = byte == 0x1B ? state::escape : state::text;
        return;
    }
  }
};
cursor_mode_reader cursor_mode;

// What a Linux terminal (xterm and those that follow it) sends for the keys that have no
// character, by scan code: in the normal mode, and where it differs, in application mode.
struct key_sequence {
  uint8_t scan;
  const char* normal;
  const char* application = nullptr;
};
constexpr key_sequence kKeySequences[] = {
    {0x48, "\x1b[A", "\x1bOA"},
    {0x50, "\x1b[B", "\x1bOB"},
    {0x4D, "\x1b[C", "\x1bOC"},
    {0x4B, "\x1b[D", "\x1bOD"},
    {0x47, "\x1b[H", "\x1bOH"},
    {0x4F, "\x1b[F", "\x1bOF"},
    {0x52, "\x1b[2~"},
    {0x53, "\x1b[3~"},
    {0x49, "\x1b[5~"},
    {0x51, "\x1b[6~"},
    {0x3B, "\x1bOP"},
    {0x3C, "\x1bOQ"},
    {0x3D, "\x1bOR"},
    {0x3E, "\x1bOS"},
    {0x3F, "\x1b[15~"},
    {0x40, "\x1b[17~"},
    {0x41, "\x1b[18~"},
    {0x42, "\x1b[19~"},
    {0x43, "\x1b[20~"},
    {0x44, "\x1b[21~"},
    {0x85, "\x1b[23~"},
    {0x86, "\x1b[24~"},
    {0x0F, "\x1b[Z"},
    // With Ctrl, then with Alt: the same keys with their modifier number, 5 or 3.
    {0x8D, "\x1b[1;5A"},
    {0x91, "\x1b[1;5B"},
    {0x74, "\x1b[1;5C"},
    {0x73, "\x1b[1;5D"},
    {0x77, "\x1b[1;5H"},
    {0x75, "\x1b[1;5F"},
    {0x92, "\x1b[2;5~"},
    {0x93, "\x1b[3;5~"},
    {0x84, "\x1b[5;5~"},
    {0x76, "\x1b[6;5~"},
    {0x98, "\x1b[1;3A"},
    {0xA0, "\x1b[1;3B"},
    {0x9D, "\x1b[1;3C"},
    {0x9B, "\x1b[1;3D"},
    {0x97, "\x1b[1;3H"},
    {0x9F, "\x1b[1;3F"},
    {0xA2, "\x1b[2;3~"},
    {0xA3, "\x1b[3;3~"},
    {0x99, "\x1b[5;3~"},
    {0xA1, "\x1b[6;3~"},
};
constexpr int kBackspaceKey = 0x0E08;

// Sends a key to the far side as a Linux terminal would: its character; 7Fh for Backspace; the
// sequence of a cursor, editing or function key; 00h for a key with neither (Ctrl-@).
void send_key(int code) {
  const auto ch = static_cast<uint8_t>(code & 0xFF);
  if (code == kBackspaceKey) {
    serial_send(0x7F);
    return;
  }
  if (ch == 0) {
    const auto scan = static_cast<uint8_t>(code >> 8);
    for (const key_sequence& key : kKeySequences) {
      if (key.scan != scan) continue;
      const char* sent =
          cursor_mode.application && key.application != nullptr ? key.application : key.normal;
      for (; *sent != '\0'; ++sent) serial_send(static_cast<uint8_t>(*sent));
      return;
    }
  }
  serial_send(ch);
}

enum class terminal_state { showing, prompting };

// One pass of the terminal: at most one received byte shown, at most one key taken. Keys go out
// as a Linux terminal sends them; ESC opens the prompt.
terminal_state show_and_send() {
  const int byte = serial_receive(0);
  if (byte >= 0) {
    cursor_mode.see(static_cast<uint8_t>(byte));
    show(byte);
  } else {
    flush_screen();
    show_carrier();
  }
  if (console_key_ready() == -1) return terminal_state::showing;
  const int code = console_read_key();
  if ((code & 0xFF) == kEsc) return terminal_state::prompting;
  send_key(code);
  return terminal_state::showing;
}

// Runs the one command the next key names. What arrives meanwhile waits in the driver.
terminal_state prompt() {
  flush_screen();
  std::printf("\nYes, Boss? ");
  const char key = upper_case(next_key());
  for (const command& c : kCommands) {
    if (c.key == key) {
      c.run();
      return terminal_state::showing;
    }
  }
  std::printf("I dunno what that means.\n");
  return terminal_state::showing;
}

}  // namespace

void terminal_mode() {
  std::printf("At your service, Boss!\n\n");
  terminal_state state = terminal_state::showing;
  for (;;) {
    state = state == terminal_state::showing ? show_and_send() : prompt();
  }
}

}  // namespace brivo

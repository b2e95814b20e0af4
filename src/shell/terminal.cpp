#include "shell/terminal.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>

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

void transmit() {
  std::printf("Transmit what? ");
  char line[kLineSize];
  platform::dos_read_line(line, kLineSize);
  if (char* end = std::strchr(line, '\n')) *end = '\0';
  offer_waiting_request();
  transmit_files(line);
  end_batch();  // ends the batch even when nothing was sent
}

struct rate_key {
  const char* text;
  uint16_t bps;
  char key;
};
// 38400 is offered only by the /B switch.
constexpr rate_key kRateKeys[] = {
    {"300 baud\n", 300, '3'},   {"1200 baud\n", 1200, '1'}, {"2400 baud\n", 2400, '2'},
    {"4800 baud\n", 4800, '4'}, {"9600 baud\n", 9600, '9'}, {"19.2k baud\n", 19200, '.'},
};

// The prompt is left only with a rate: any other key beeps and the next one is read.
void set_rate() {
  std::printf("Baud rate? ");
  for (;;) {
    const char key = next_key();
    for (const rate_key& rate : kRateKeys) {
      if (rate.key == key) {
        std::printf("%s", rate.text);
        serial_set_baud(rate.bps);
        return;
      }
    }
    std::printf("\a");
  }
}

// The backspaces put the digit typed in the place of the question mark. The port reopened keeps
// its own DTR and rate: neither is set again.
void change_port() {
  std::printf("Use COM?:\b\b");
  char key;
  while ((key = next_key()) != '3' && key != '4') std::printf("\a");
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

enum class terminal_state { showing, prompting };

// One pass of the terminal: at most one received byte shown, at most one key taken. Keys go out
// as they are, a key without a character as 00h; ESC opens the prompt.
terminal_state show_and_send() {
  const int byte = serial_receive(0);
  if (byte >= 0) {
    show(byte);
  } else {
    flush_screen();
    show_carrier();
  }
  if (console_key_ready() == -1) return terminal_state::showing;
  const char key = next_key();
  if (key == kEsc) return terminal_state::prompting;
  serial_send(static_cast<uint8_t>(key));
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

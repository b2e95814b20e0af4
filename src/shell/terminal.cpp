#include "shell/terminal.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "platform/pc/dos.h"
#include "protocol/sender.h"
#include "protocol/settings.h"
#include "serial/serial.h"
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

void show(int byte) {
  screen[screen_used++] = static_cast<char>(byte);
  if (screen_used == screen.size()) flush_screen();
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

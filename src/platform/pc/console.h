// The console's keyboard, as the BIOS sees it: 16-bit key codes, scan code high, character low.
// On a terminal the console takes raw mode on its first key read (never before, so a run that
// reads no key leaves the terminal alone) and decodes the terminal's cursor and function key
// sequences; any other input gives its bytes as keys. The descriptor is polled and read in blocks,
// never made non-blocking, since it is shared with the shell.
#pragma once

#include <poll.h>

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/pc/device.h"

namespace platform {

// The keyboard is a device of the machine: its descriptor wakes the idle wait.
class Console : public Device {
 public:
  virtual ~Console() = default;
  // The waiting key's code, left waiting, or -1.
  virtual int key_ready() = 0;
  // Takes the waiting key and returns its code, or -1 when none waits.
  virtual int take_key() = 0;
  // Reads one line, without its line end. On a terminal it is typed in raw mode with its own
  // editing and echo (Backspace, Ctrl-U, Ctrl-W), the keys typed ahead being its start; ESC and
  // Ctrl-C leave it empty. Returns false at the end of input.
  virtual bool read_line(std::string& line) = 0;
  // Puts the terminal back as it was found. Safe to call more than once.
  virtual void restore() = 0;
  void add_poll(std::vector<pollfd>& fds) override = 0;
};

// The keyboard of standard input (raw mode on a terminal, the bytes themselves otherwise).
std::unique_ptr<Console> make_stdin_console();

// The same keyboard over another descriptor, which stays the caller's. monotonic_us, if given,
// replaces CLOCK_MONOTONIC (in microseconds) for telling a lone ESC from a key sequence.
std::unique_ptr<Console> make_console(int fd, std::function<int64_t()> monotonic_us = {});

// A keyboard whose keys a test types.
class ScriptedKeyboard : public Console {
 public:
  void type_key(int code) { keys_.push_back(code); }
  // Types a character with the scan code a PC keyboard gives it.
  void type_char(char c);
  void type_line(const std::string& line) { lines_.push_back(line); }

  int key_ready() override { return keys_.empty() ? -1 : keys_.front(); }
  int take_key() override {
    if (keys_.empty()) return -1;
    const int key = keys_.front();
    keys_.pop_front();
    return key;
  }
  bool read_line(std::string& line) override {
    if (lines_.empty()) return false;
    line = lines_.front();
    lines_.pop_front();
    return true;
  }
  void restore() override {}
  void add_poll(std::vector<pollfd>&) override {}

 private:
  std::deque<int> keys_;
  std::deque<std::string> lines_;
};

// The BIOS key code of a character typed on a US keyboard (scan code high, character low).
int bios_key_code(unsigned char c);

}  // namespace platform

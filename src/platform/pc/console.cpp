#include "platform/pc/console.h"

#include <errno.h>
#include <signal.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <optional>
#include <string_view>

#include "platform/pc/signals.h"
#include "platform/pc/trace.h"

namespace platform {

namespace {

// Scan codes of a US PC keyboard for the ASCII characters.
constexpr std::array<uint8_t, 128> kScanCodes = [] {
  std::array<uint8_t, 128> scan{};
  const auto row = [&scan](std::string_view chars, uint8_t first) {
    for (const char c : chars) scan[static_cast<unsigned char>(c)] = first++;
  };
  row("1234567890-=", 0x02);
  row("!@#$%^&*()_+", 0x02);
  row("qwertyuiop[]", 0x10);
  row("QWERTYUIOP{}", 0x10);
  row("asdfghjkl;'`", 0x1E);
  row("ASDFGHJKL:\"~", 0x1E);
  row("\\zxcvbnm,./", 0x2B);
  row("|ZXCVBNM<>?", 0x2B);
  scan[' '] = 0x39;
  // Ctrl with a letter gives that letter's key, unless the character has a key of its own.
  for (int c = 0x01; c <= 0x1A; ++c) scan[c] = scan['a' + c - 1];
  scan[0x00] = 0x03;  // Ctrl-@, on the 2 key
  scan[0x09] = 0x0F;  // Tab
  scan[0x0D] = 0x1C;  // Enter
  scan[0x1B] = 0x01;  // ESC
  scan[0x1C] = 0x2B;  // Ctrl-backslash
  scan[0x1D] = 0x1B;  // Ctrl-]
  scan[0x1E] = 0x07;  // Ctrl-^, on the 6 key
  scan[0x1F] = 0x0C;  // Ctrl-_, on the minus key
  return scan;
}();

constexpr int kEscKey = 0x011B;
// A terminal's Backspace key sends 7Fh; 08h is Ctrl-H, the H key's, so the two stay apart.
constexpr int kBackspaceKey = 0x0E08;

// A lone ESC byte is the ESC key once this long has passed with nothing completing a sequence;
// a terminal sends a whole sequence at once, far faster.
constexpr int64_t kEscapeMicroseconds = 30000;

// What one read takes, and how much input is held before the descriptor is left to buffer it.
constexpr size_t kBlock = 256;
constexpr size_t kMostHeld = 4096;

// The keys that come as sequences: scan code only, character 00h.
constexpr int kUp = 0x4800, kDown = 0x5000, kLeft = 0x4B00, kRight = 0x4D00;
constexpr int kHome = 0x4700, kEnd = 0x4F00, kPgUp = 0x4900, kPgDn = 0x5100;
constexpr int kIns = 0x5200, kDel = 0x5300, kShiftTab = 0x0F00;
constexpr int kF1 = 0x3B00, kF2 = 0x3C00, kF3 = 0x3D00, kF4 = 0x3E00, kF5 = 0x3F00;
constexpr int kF6 = 0x4000, kF7 = 0x4100, kF8 = 0x4200, kF9 = 0x4300, kF10 = 0x4400;
constexpr int kF11 = 0x8500, kF12 = 0x8600;

struct SequenceKey {
  int id;  // the final byte, or the number before '~'
  int code;
};

// Sequences that end in a letter and carry no number: ESC [ A, ESC O P, ...
constexpr SequenceKey kLetterKeys[] = {
    {'A', kUp}, {'B', kDown}, {'C', kRight}, {'D', kLeft}, {'H', kHome},     {'F', kEnd},
    {'P', kF1}, {'Q', kF2},   {'R', kF3},    {'S', kF4},   {'Z', kShiftTab},
};

// ESC [ n ~. Home and End have two numbers each, since terminals differ.
constexpr SequenceKey kNumberedKeys[] = {
    {1, kHome}, {2, kIns}, {3, kDel}, {4, kEnd},  {5, kPgUp}, {6, kPgDn}, {7, kHome},
    {8, kEnd},  {11, kF1}, {12, kF2}, {13, kF3},  {14, kF4},  {15, kF5},  {17, kF6},
    {18, kF7},  {19, kF8}, {20, kF9}, {21, kF10}, {23, kF11}, {24, kF12},
};

// The cursor and editing keys with Ctrl or Alt, as a PC keyboard's BIOS tells them apart.
struct ModifiedKey {
  int plain;
  int ctrl;
  int alt;
};
constexpr ModifiedKey kModifiedKeys[] = {
    {kUp, 0x8D00, 0x9800},    {kDown, 0x9100, 0xA000}, {kLeft, 0x7300, 0x9B00},
    {kRight, 0x7400, 0x9D00}, {kHome, 0x7700, 0x9700}, {kEnd, 0x7500, 0x9F00},
    {kPgUp, 0x8400, 0x9900},  {kPgDn, 0x7600, 0xA100}, {kIns, 0x9200, 0xA200},
    {kDel, 0x9300, 0xA300},
};

// A key with the modifier number of its sequence (1 + 1 Shift, + 2 Alt, + 4 Ctrl). Ctrl wins
// over Alt; Shift, and every modifier of a key not in the table, leave the key as it is.
int with_modifier(int code, int modifier) {
  if (code < 0 || modifier < 2) return code;
  const int bits = modifier - 1;
  for (const ModifiedKey& key : kModifiedKeys) {
    if (key.plain != code) continue;
    if (bits & 4) return key.ctrl;
    if (bits & 2) return key.alt;
  }
  return code;
}

// ESC [ [ A to E: F1 to F5 on the Linux console.
constexpr SequenceKey kConsoleKeys[] = {{'A', kF1}, {'B', kF2}, {'C', kF3}, {'D', kF4}, {'E', kF5}};

template <size_t N>
int find_key(const SequenceKey (&keys)[N], int id) {
  for (const SequenceKey& key : keys) {
    if (key.id == id) return key.code;
  }
  return -1;
}

// The bytes at the front of the input when they begin with ESC.
struct Sequence {
  size_t length;  // bytes it spans; 0 while it is not complete
  int code;       // its key, or -1 for a sequence no key here sends
};

// ESC [ with numbers, then a final byte. The second number is the modifier: Ctrl and Alt on
// the cursor and editing keys have codes of their own; otherwise Shift-Up is Up.
Sequence control_sequence(std::string_view bytes) {
  if (bytes.size() < 3) return {0, -1};
  if (bytes[2] == '[') {
    if (bytes.size() < 4) return {0, -1};
    return {4, find_key(kConsoleKeys, static_cast<unsigned char>(bytes[3]))};
  }
  int first = -1;  // the first number, -1 when there is none
  int second = 0;  // the modifier, 0 when there is none
  int numbers = 1;  // which number the digits belong to
  bool numbers_only = true;
  for (size_t i = 2; i < bytes.size(); ++i) {
    const auto b = static_cast<unsigned char>(bytes[i]);
    if (b >= 0x40 && b <= 0x7E) {
      if (!numbers_only) return {i + 1, -1};
      if (b == '~') return {i + 1, with_modifier(find_key(kNumberedKeys, first), second)};
      return {i + 1, first <= 1 ? with_modifier(find_key(kLetterKeys, b), second) : -1};
    }
    // Anything but a parameter or intermediate byte cuts the sequence short: drop what came.
    if (b < 0x20 || b > 0x3F) return {i, -1};
    if (b == ';') {
      ++numbers;
    } else if (b >= '0' && b <= '9') {
      if (numbers == 1) first = std::min(std::max(first, 0) * 10 + (b - '0'), 10000);
      if (numbers == 2) second = std::min(second * 10 + (b - '0'), 10000);
    } else {
      numbers_only = false;
    }
  }
  return {0, -1};
}

Sequence escape_sequence(std::string_view bytes) {
  if (bytes.size() < 2) return {0, -1};
  if (bytes[1] == '[') return control_sequence(bytes);
  if (bytes[1] == 'O') {  // ESC O and one final byte
    if (bytes.size() < 3) return {0, -1};
    const auto b = static_cast<unsigned char>(bytes[2]);
    if (b < 0x40 || b > 0x7E) return {2, -1};
    return {3, find_key(kLetterKeys, b)};
  }
  // ESC before a byte that begins no sequence: the ESC key, and that byte is a key of its own.
  return {1, kEscKey};
}

int64_t monotonic_now_us() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<int64_t>(now.tv_sec) * 1000000 + now.tv_nsec / 1000;
}

struct Key {
  int code;
  int ch;  // the byte typed, or -1 for a key that came as a sequence
};

// Input whose bytes are the keys: a file or a pipe. Also the reading half of a terminal.
class StreamKeyboard : public Console {
 public:
  explicit StreamKeyboard(int fd) : fd_(fd) {}

  int key_ready() override {
    collect();
    return keys_.empty() ? -1 : keys_.front().code;
  }

  int take_key() override {
    collect();
    if (keys_.empty()) return -1;
    const int code = keys_.front().code;
    keys_.pop_front();
    trace::record(trace::Event::key, code);
    return code;
  }

  bool read_line(std::string& line) override {
    line.clear();
    decode();
    for (;;) {
      while (!keys_.empty()) {
        const int ch = keys_.front().ch;
        keys_.pop_front();
        if (ch == '\n') {
          if (!line.empty() && line.back() == '\r') line.pop_back();
          return true;
        }
        line += static_cast<char>(ch);
      }
      if (ended_) return !line.empty();
      read_blocking();
      decode();
    }
  }

  void restore() override {}

  void give_up_input() override {
    ended_ = true;
    bytes_.clear();
    keys_.clear();
  }

  void add_poll(std::vector<pollfd>& fds) override {
    // Bytes already there are taken now: an input at its end is readable for ever and would
    // never let the idle wait sleep, and only a read finds the end. What such a read takes ends
    // the wait at once, as the readable descriptor would have; the program has not seen it yet.
    if (can_read() && wait_readable(0)) {
      const size_t before = bytes_.size();
      read_block();
      fresh_ = bytes_.size() > before;
    }
    if (can_read()) fds.push_back({fd_, POLLIN, 0});
  }

  void act(int64_t /*now*/) override { fresh_ = false; }
  int64_t next_event() override { return fresh_ ? 0 : kNever; }

 protected:
  // Whether reading the descriptor can give keys now.
  virtual bool can_read() { return !ended_ && keys_.size() + bytes_.size() < kMostHeld; }

  // Turns the bytes read into keys.
  virtual void decode() {
    for (const char c : bytes_) {
      const auto b = static_cast<unsigned char>(c);
      keys_.push_back({bios_key_code(b), b});
    }
    bytes_.clear();
  }

  // Reads only when no key waits. Decodes before reading as well as after, so bytes read late
  // never complete a sequence whose time has already run out.
  void collect() {
    decode();
    if (can_read() && keys_.empty() && wait_readable(0)) read_block();
    decode();
  }

  // Polls the descriptor. Returns true when a read will not block.
  bool wait_readable(int timeout_ms) {
    if (timeout_ms != 0) std::fflush(stdout);  // what the program printed is seen first
    pollfd fd{fd_, POLLIN, 0};
    int ready;
    while ((ready = ::poll(&fd, 1, timeout_ms)) < 0 && errno == EINTR) {
    }
    if (ready < 0 || (ready > 0 && (fd.revents & POLLNVAL))) {
      ended_ = true;
      return false;
    }
    return ready > 0;
  }

  // One read of up to a block into the bytes; its end or an error ends the input.
  void read_block() {
    char block[kBlock];
    ssize_t n;
    while ((n = ::read(fd_, block, sizeof block)) < 0 && errno == EINTR) {
    }
    if (n > 0) {
      bytes_.append(block, static_cast<size_t>(n));
    } else if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) {
      ended_ = true;
    }
  }

  // Waits until something is read or the input ends.
  void read_blocking() {
    const size_t before = bytes_.size();
    while (!ended_ && bytes_.size() == before) {
      if (wait_readable(-1)) read_block();
    }
  }

  int fd_;
  bool ended_ = false;
  bool fresh_ = false;  // bytes read as the machine was about to wait
  std::string bytes_;  // read, not yet keys
  std::deque<Key> keys_;
};

// A terminal's settings as found, kept where a signal handler can put them back.
struct SavedTerminal {
  int fd = -1;
  termios settings{};
};

// tcsetattr even from the background of the terminal, where SIGTTOU would otherwise stop the
// process on its way out. Async-signal-safe.
void set_terminal_anyway(int fd, const termios& settings) {
  sigset_t ttou, old;
  sigemptyset(&ttou);
  sigaddset(&ttou, SIGTTOU);
  sigprocmask(SIG_BLOCK, &ttou, &old);
  tcsetattr(fd, TCSANOW, &settings);
  sigprocmask(SIG_SETMASK, &old, nullptr);
}

void restore_terminal(void* saved) {
  const auto* terminal = static_cast<const SavedTerminal*>(saved);
  set_terminal_anyway(terminal->fd, terminal->settings);
}

// Keys one at a time, nothing echoed, no signals from keys, no flow control; the display still
// turns a line feed into CR LF.
termios raw_settings(const termios& found) {
  termios raw = found;
  raw.c_iflag &=
      ~static_cast<tcflag_t>(IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL | IXON);
  raw.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHONL | ICANON | ISIG | IEXTEN);
  raw.c_oflag |= OPOST | ONLCR;
  raw.c_cc[VMIN] = 1;
  raw.c_cc[VTIME] = 0;
  return raw;
}

class TerminalKeyboard final : public StreamKeyboard {
 public:
  TerminalKeyboard(int fd, std::function<int64_t()> now)
      : StreamKeyboard(fd), now_(std::move(now)) {
    saved_.fd = fd;
  }
  ~TerminalKeyboard() override { put_back(); }

  // The line is edited here, in raw mode, rather than by the terminal, so that ESC and Ctrl-C
  // can leave it at once (the terminal would hold both, or echo ^C into the line) and a cursor
  // key cannot put its sequence into a name. Keys typed ahead of the prompt are its start.
  bool read_line(std::string& line) override {
    std::fflush(stdout);  // the prompt
    line.clear();
    for (;;) {
      decode_keys(false);
      while (!keys_.empty()) {
        const Key key = keys_.front();
        keys_.pop_front();
        if (edit(line, key) == line_edit::ended) return true;
      }
      if (ended_ || !in_foreground()) return !line.empty();
      if (!take_terminal()) return !line.empty();
      // A lone ESC is known only once its time has run out.
      const int timeout_ms = escape_since_ ? static_cast<int>(kEscapeMicroseconds / 1000) : -1;
      if (wait_readable(timeout_ms)) read_block();
    }
  }

  void restore() override { put_back(); }

  // Raw mode, if taken, stays noted: the line closes first and puts back what it found (raw),
  // then the console puts back what it found before that.
  void give_up_input() override { StreamKeyboard::give_up_input(); }

  // Device: a lone ESC is known only once its time has run out, so a pending one is an event of
  // its own; without it an idle terminal would sleep on with the key undecided. The escape time
  // runs on the keyboard's clock, which the machine's clock differs from by a fixed offset that
  // every act() tells.
  void act(int64_t now) override {
    StreamKeyboard::act(now);
    clock_offset_ = now - now_();
    offset_known_ = true;
  }
  int64_t next_event() override {
    if (!escape_since_ || StreamKeyboard::next_event() == 0) return StreamKeyboard::next_event();
    if (!offset_known_) return 0;
    return *escape_since_ + kEscapeMicroseconds + clock_offset_;
  }

 protected:
  bool can_read() override { return !ended_ && take_terminal() && StreamKeyboard::can_read(); }
  void decode() override { decode_keys(false); }

 private:
  // A process in the background of its terminal may neither change it nor read it. A terminal
  // that is not the controlling one has no foreground to be out of.
  bool in_foreground() const {
    const pid_t group = tcgetpgrp(fd_);
    return group < 0 || group == getpgrp();
  }

  void echo(const std::string& text) {
    if (text.empty()) return;
    [[maybe_unused]] const ssize_t shown = ::write(fd_, text.data(), text.size());
  }

  // Puts the settings found back and forgets them; the next key read takes raw mode again.
  void put_back() {
    if (!raw_) return;
    restore_terminal(&saved_);
    unregister_restore(slot_);
    slot_ = -1;
    raw_ = false;
    away_ = false;
  }

  // Takes raw mode on first use. Returns false while the process is in the background.
  bool take_terminal() {
    if (!in_foreground()) {
      away_ = true;
      return false;
    }
    if (!raw_) {
      if (tcgetattr(fd_, &saved_.settings) != 0) return true;
      raw_settings_ = raw_settings(saved_.settings);
      slot_ = register_restore(restore_terminal, &saved_);
      tcsetattr(fd_, TCSANOW, &raw_settings_);
      raw_ = true;
      continued_ = continued_count();
    } else if (away_ || continued_ != continued_count()) {
      // Back from the background or from a stop: whoever had the terminal meanwhile may have
      // reset it.
      tcsetattr(fd_, TCSANOW, &raw_settings_);
      continued_ = continued_count();
    }
    away_ = false;
    return true;
  }

  // Decodes the bytes read; a sequence still incomplete waits for the rest until the escape
  // time has passed, or not at all when resolve_now.
  void decode_keys(bool resolve_now) {
    size_t pos = 0;
    while (pos < bytes_.size()) {
      const auto b = static_cast<unsigned char>(bytes_[pos]);
      if (b != 0x1B) {
        keys_.push_back({bios_key_code(b), b});
        ++pos;
        continue;
      }
      Sequence sequence = escape_sequence(std::string_view(bytes_).substr(pos));
      if (sequence.length == 0) {
        const int64_t now = now_();
        if (!escape_since_) escape_since_ = now;
        if (!resolve_now && now - *escape_since_ < kEscapeMicroseconds) break;
        // Nothing completed it in time: a lone ESC, and what follows was typed by hand.
        sequence = {1, kEscKey};
      }
      escape_since_.reset();
      if (sequence.code >= 0) keys_.push_back({sequence.code, sequence.length == 1 ? b : -1});
      pos += sequence.length;
    }
    bytes_.erase(0, pos);
  }

  enum class line_edit { going_on, ended };

  // One key of a line being typed, echoed as a terminal echoes it. Enter ends the line; ESC,
  // Ctrl-C, and Ctrl-D on an empty line leave it empty. Backspace takes one character (a UTF-8
  // sequence whole), Ctrl-U the line, Ctrl-W the word before the cursor; other control keys and
  // the cursor and function keys do nothing but beep.
  line_edit edit(std::string& line, const Key& key) {
    const int ch = key.ch;
    if (ch == '\r' || ch == '\n') {
      echo("\n");
      return line_edit::ended;
    }
    if (key.code == kEscKey || ch == 0x03 || (ch == 0x04 && line.empty())) {
      line.clear();
      echo("\n");
      return line_edit::ended;
    }
    if (ch == 0x7F || ch == 0x08) {
      erase(line, 1);
    } else if (ch == 0x15) {
      erase(line, line.size());
    } else if (ch == 0x17) {
      size_t chars = 0;
      size_t end = line.size();
      for (; end > 0 && line[end - 1] == ' '; --end) ++chars;
      while (end > 0 && line[end - 1] != ' ') {
        --end;
        if ((static_cast<unsigned char>(line[end]) & 0xC0) != 0x80) ++chars;
      }
      erase(line, chars);
    } else if (ch >= 0x20) {
      line += static_cast<char>(ch);
      echo(std::string(1, static_cast<char>(ch)));
    } else {
      echo("\a");
    }
    return line_edit::going_on;
  }

  // Takes up to `chars` characters off the end of the line and off the screen.
  void erase(std::string& line, size_t chars) {
    std::string shown;
    for (; chars > 0 && !line.empty(); --chars) {
      while (line.size() > 1 && (static_cast<unsigned char>(line.back()) & 0xC0) == 0x80) {
        line.pop_back();
      }
      line.pop_back();
      shown += "\b \b";
    }
    echo(shown);
  }

  std::function<int64_t()> now_;
  SavedTerminal saved_;
  termios raw_settings_{};
  bool raw_ = false;
  bool away_ = false;  // found in the background since raw mode was taken
  int continued_ = 0;  // continued_count() when raw mode was last applied
  int slot_ = -1;
  std::optional<int64_t> escape_since_;
  int64_t clock_offset_ = 0;  // the machine's clock minus the keyboard's
  bool offset_known_ = false;
};

}  // namespace

int bios_key_code(unsigned char c) {
  if (c == 0x7F) return kBackspaceKey;  // what a terminal's Backspace key sends
  if (c >= 0x80) return c;              // no key of its own: the character alone
  return kScanCodes[c] << 8 | c;
}

void ScriptedKeyboard::type_char(char c) {
  type_key(bios_key_code(static_cast<unsigned char>(c)));
}

std::unique_ptr<Console> make_console(int fd, std::function<int64_t()> monotonic_us) {
  if (!isatty(fd)) return std::make_unique<StreamKeyboard>(fd);
  if (!monotonic_us) monotonic_us = monotonic_now_us;
  return std::make_unique<TerminalKeyboard>(fd, std::move(monotonic_us));
}

std::unique_ptr<Console> make_stdin_console() {
  return make_console(STDIN_FILENO);
}

}  // namespace platform

// The console's keyboard on a pty slave (a terminal) and on a pipe.
#include "platform/pc/console.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "platform/pc/signals.h"

namespace {

using platform::Console;
using platform::make_console;

// A pty pair; the slave is the console's terminal, the master the test's keyboard and display.
struct Pty {
  Pty() {
    master = posix_openpt(O_RDWR | O_NOCTTY);
    EXPECT_GE(master, 0);
    EXPECT_EQ(grantpt(master), 0);
    EXPECT_EQ(unlockpt(master), 0);
    slave = open(ptsname(master), O_RDWR | O_NOCTTY);
    EXPECT_GE(slave, 0);
  }
  ~Pty() {
    close(slave);
    close(master);
  }
  void type(const std::string& bytes) const {
    ASSERT_EQ(write(master, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  }
  int master = -1;
  int slave = -1;
};

termios settings(int fd) {
  termios t{};
  EXPECT_EQ(tcgetattr(fd, &t), 0);
  return t;
}

bool same(const termios& a, const termios& b) {
  return a.c_iflag == b.c_iflag && a.c_oflag == b.c_oflag && a.c_cflag == b.c_cflag &&
         a.c_lflag == b.c_lflag && std::memcmp(a.c_cc, b.c_cc, sizeof a.c_cc) == 0 &&
         cfgetispeed(&a) == cfgetispeed(&b) && cfgetospeed(&a) == cfgetospeed(&b);
}

// Settings unlike a fresh pty's, so that putting back defaults would not pass for a restore.
termios unusual_settings(int fd) {
  termios t = settings(fd);
  t.c_lflag &= ~static_cast<tcflag_t>(ECHOK | IEXTEN);
  t.c_iflag |= IXANY;
  t.c_cc[VERASE] = 0x08;
  t.c_cc[VMIN] = 4;
  EXPECT_EQ(tcsetattr(fd, TCSANOW, &t), 0);
  return settings(fd);
}

bool readable(int fd, int timeout_ms) {
  pollfd p{fd, POLLIN, 0};
  return poll(&p, 1, timeout_ms) > 0;
}

// Takes keys until `last` comes (included) or a second passes: pty input reaches the slave a
// moment after it is written.
std::vector<int> keys_through(Console& console, int last) {
  std::vector<int> keys;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(1);
  while (std::chrono::steady_clock::now() < deadline) {
    const int key = console.take_key();
    if (key < 0) {
      readable(-1, 1);
      continue;
    }
    keys.push_back(key);
    if (key == last) break;
  }
  return keys;
}

// The first key waiting, left waiting, once one comes within a second; -1 if none does.
int first_key(Console& console) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(1);
  int key;
  while ((key = console.key_ready()) < 0 && std::chrono::steady_clock::now() < deadline) {
    readable(-1, 1);
  }
  return key;
}

// What the display received, read until `expected` has come or a second passes.
std::string display_until(int master, const std::string& expected) {
  std::string got;
  while (got.find(expected) == std::string::npos && readable(master, 1000)) {
    char buffer[256];
    const ssize_t n = read(master, buffer, sizeof buffer);
    if (n <= 0) break;
    got.append(buffer, static_cast<size_t>(n));
  }
  return got;
}

std::string hex(const std::vector<int>& keys) {
  std::string text;
  char buffer[8];
  for (int key : keys) {
    std::snprintf(buffer, sizeof buffer, "%04X ", key);
    text += buffer;
  }
  return text;
}

constexpr int kUp = 0x4800;
constexpr int kEsc = 0x011B;
constexpr int kSentinel = 0x2C7A;  // 'z'

// A clock that moves only when the test says, so no decoding depends on how fast the test runs.
struct FrozenClock {
  int64_t now = 1000000;  // microseconds
  std::function<int64_t()> source() {
    return [this] { return now; };
  }
};

TEST(BiosKeyCode, GivesTheScanCodeOfAUsKeyboard) {
  const struct {
    unsigned char c;
    int code;
  } cases[] = {
      {'a', 0x1E61},  {'A', 0x1E41},  {'z', 0x2C7A},  {'q', 0x1071},  {'1', 0x0231},
      {'0', 0x0B30},  {'!', 0x0221},  {'=', 0x0D3D},  {'[', 0x1A5B},  {'}', 0x1B7D},
      {';', 0x273B},  {'"', 0x2822},  {'`', 0x2960},  {'\\', 0x2B5C}, {'?', 0x353F},
      {' ', 0x3920},  {'\r', 0x1C0D}, {0x08, 0x2308}, {0x7F, 0x0E08}, {'\t', 0x0F09},
      {0x1B, 0x011B}, {0x01, 0x1E01}, {0x1A, 0x2C1A}, {0x0A, 0x240A}, {0x00, 0x0300},
      {0x1C, 0x2B1C}, {0x1D, 0x1B1D}, {0xE9, 0x00E9},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(platform::bios_key_code(c.c), c.code) << "character " << int{c.c};
  }
  platform::ScriptedKeyboard keyboard;
  keyboard.type_char('Q');
  EXPECT_EQ(keyboard.take_key(), 0x1051);
}

TEST(TerminalConsole, DecodesKeysAndSequences) {
  const struct {
    const char* bytes;
    std::vector<int> codes;
  } cases[] = {
      {"a", {0x1E61}},
      {"\r", {0x1C0D}},
      {"\x7f", {0x0E08}},
      {"\x03", {0x2E03}},  // Ctrl-C is a key, not a signal
      {"\x1b[A\x1b[B\x1b[C\x1b[D", {kUp, 0x5000, 0x4D00, 0x4B00}},
      {"\x1bOA\x1bOB\x1bOC\x1bOD", {kUp, 0x5000, 0x4D00, 0x4B00}},
      {"\x1b[H\x1b[F\x1bOH\x1bOF", {0x4700, 0x4F00, 0x4700, 0x4F00}},
      {"\x1b[1~\x1b[4~\x1b[7~\x1b[8~", {0x4700, 0x4F00, 0x4700, 0x4F00}},
      {"\x1b[5~\x1b[6~\x1b[2~\x1b[3~", {0x4900, 0x5100, 0x5200, 0x5300}},
      {"\x1bOP\x1bOQ\x1bOR\x1bOS", {0x3B00, 0x3C00, 0x3D00, 0x3E00}},
      {"\x1b[11~\x1b[15~\x1b[17~\x1b[21~", {0x3B00, 0x3F00, 0x4000, 0x4400}},
      {"\x1b[23~\x1b[24~", {0x8500, 0x8600}},
      {"\x1b[Z", {0x0F00}},  // Shift-Tab
      {"\x1b[[A\x1b[[E", {0x3B00, 0x3F00}},
      // Ctrl and Alt on the cursor and editing keys are keys of their own, Ctrl first; Shift,
      // and modifiers on the function keys, leave the key as it is.
      {"\x1b[1;5A\x1b[1;5D\x1b[3;5~\x1b[6;5~", {0x8D00, 0x7300, 0x9300, 0x7600}},
      {"\x1b[1;3C\x1b[1;3H\x1b[2;3~\x1b[1;7D", {0x9D00, 0x9700, 0xA200, 0x7300}},
      {"\x1b[1;2A\x1b[3;2~\x1b[1;2P\x1b[15;5~", {kUp, 0x5300, 0x3B00, 0x3F00}},
      {"a\x1b[Ab", {0x1E61, kUp, 0x3062}},
      // Sequences no key sends vanish whole.
      {"\x1b[99~x", {0x2D78}},
      {"\x1b[?1;2cx", {0x2D78}},
      {"\x1b[<0;10;5Mx", {0x2D78}},
      {"\x1b[200~x", {0x2D78}},
      {"\x1bOxy", {0x1579}},
      {"\x1b[\x03", {0x2E03}},  // cut short by a key
      // ESC before a byte that begins no sequence is the ESC key.
      {"\x1bx", {kEsc, 0x2D78}},
      {"\x1b\x1b[A", {kEsc, kUp}},
  };
  Pty pty;
  FrozenClock clock;
  auto console = make_console(pty.slave, clock.source());
  EXPECT_EQ(console->key_ready(), -1);  // takes raw mode, so bytes pass as typed
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(std::string(c.bytes)));
    pty.type(std::string(c.bytes) + "z");
    std::vector<int> expected = c.codes;
    expected.push_back(kSentinel);
    EXPECT_EQ(hex(keys_through(*console, kSentinel)), hex(expected));
  }
}

TEST(TerminalConsole, LoneEscWaitsForTheEscapeTime) {
  Pty pty;
  FrozenClock clock;
  auto console = make_console(pty.slave, clock.source());
  EXPECT_EQ(console->key_ready(), -1);

  // Nothing follows: ESC once 30 ms have passed, not a microsecond before.
  pty.type("\x1b");
  ASSERT_TRUE(readable(pty.slave, 1000));
  EXPECT_EQ(console->key_ready(), -1);
  clock.now += 29999;
  EXPECT_EQ(console->key_ready(), -1);
  clock.now += 1;
  EXPECT_EQ(console->key_ready(), kEsc);
  EXPECT_EQ(console->take_key(), kEsc);
  EXPECT_EQ(console->take_key(), -1);

  // The rest of the sequence comes within the time: one key.
  pty.type("\x1b");
  ASSERT_TRUE(readable(pty.slave, 1000));
  EXPECT_EQ(console->key_ready(), -1);
  clock.now += 29999;
  pty.type("[Az");
  EXPECT_EQ(hex(keys_through(*console, kSentinel)), hex({kUp, kSentinel}));

  // A sequence begun but not finished in time was typed by hand: its bytes are keys.
  pty.type("\x1b[");
  ASSERT_TRUE(readable(pty.slave, 1000));
  EXPECT_EQ(console->key_ready(), -1);
  clock.now += 30000;
  pty.type("z");
  EXPECT_EQ(hex(keys_through(*console, kSentinel)), hex({kEsc, 0x1A5B, kSentinel}));
}

TEST(TerminalConsole, LoneEscOnTheMonotonicClock) {
  Pty pty;
  auto console = make_console(pty.slave);
  EXPECT_EQ(console->key_ready(), -1);
  pty.type("\x1b");
  ASSERT_TRUE(readable(pty.slave, 1000));
  const auto start = std::chrono::steady_clock::now();
  int key = -1;
  while ((key = console->key_ready()) < 0 &&
         std::chrono::steady_clock::now() - start < std::chrono::seconds(1)) {
    readable(-1, 1);
  }
  const auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::steady_clock::now() - start);
  EXPECT_EQ(key, kEsc);
  EXPECT_GE(waited.count(), 30);
  EXPECT_LT(waited.count(), 500);
}

TEST(TerminalConsole, TakesRawModeOnFirstUseAndRestoresItExactly) {
  Pty pty;
  const termios found = unusual_settings(pty.slave);
  const int flags = fcntl(pty.slave, F_GETFL);
  {
    auto console = make_console(pty.slave);
    EXPECT_TRUE(same(settings(pty.slave), found)) << "changed before any key was read";

    std::vector<pollfd> fds;
    console->add_poll(fds);
    ASSERT_EQ(fds.size(), 1u);
    EXPECT_EQ(fds[0].fd, pty.slave);
    EXPECT_EQ(fds[0].events, POLLIN);
    const termios raw = settings(pty.slave);
    EXPECT_EQ(raw.c_lflag & (ECHO | ICANON | ISIG), 0u);
    EXPECT_EQ(raw.c_iflag & (IXON | ICRNL), 0u);
    EXPECT_EQ(raw.c_oflag & (OPOST | ONLCR), static_cast<tcflag_t>(OPOST | ONLCR));
    EXPECT_EQ(raw.c_cc[VMIN], 1);
    EXPECT_EQ(fcntl(pty.slave, F_GETFL), flags) << "descriptor flags changed";

    // A line feed still shows as CR LF.
    ASSERT_EQ(write(pty.slave, "x\n", 2), 2);
    EXPECT_EQ(display_until(pty.master, "x\r\n"), "x\r\n");

    console->restore();
    EXPECT_TRUE(same(settings(pty.slave), found));
    console->restore();
    EXPECT_TRUE(same(settings(pty.slave), found));

    // Used again, it takes raw mode again; its end puts the terminal back.
    EXPECT_EQ(console->key_ready(), -1);
    EXPECT_EQ(settings(pty.slave).c_lflag & ICANON, 0u);
  }
  EXPECT_TRUE(same(settings(pty.slave), found));
}

TEST(TerminalConsole, RestoreActionIsRegisteredOnlyWhileRaw) {
  Pty pty;
  const termios found = unusual_settings(pty.slave);
  auto console = make_console(pty.slave);
  EXPECT_EQ(console->key_ready(), -1);

  platform::run_restore_actions();  // what a fatal signal does
  EXPECT_TRUE(same(settings(pty.slave), found));

  console->key_ready();
  console->restore();
  termios changed = found;
  changed.c_lflag &= ~static_cast<tcflag_t>(ECHO);
  ASSERT_EQ(tcsetattr(pty.slave, TCSANOW, &changed), 0);
  platform::run_restore_actions();
  EXPECT_EQ(settings(pty.slave).c_lflag & ECHO, 0u) << "restore action left registered";
}

TEST(TerminalConsole, KilledProcessLeavesTheTerminalAsFound) {
  Pty pty;
  const termios found = unusual_settings(pty.slave);
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    platform::install_signal_handlers();
    auto console = make_console(pty.slave);
    console->key_ready();
    (void)!write(ready[1], "S", 1);
    for (;;) pause();
  }
  char byte = 0;
  ASSERT_EQ(read(ready[0], &byte, 1), 1);
  EXPECT_EQ(settings(pty.slave).c_lflag & ICANON, 0u);
  kill(child, SIGTERM);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) << status;
  EXPECT_TRUE(same(settings(pty.slave), found));
  close(ready[0]);
  close(ready[1]);
}

TEST(TerminalConsole, TakesRawModeAgainAfterAStop) {
  Pty pty;
  const termios found = unusual_settings(pty.slave);
  int report[2];
  ASSERT_EQ(pipe(report), 0);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    platform::install_signal_handlers();
    auto console = make_console(pty.slave);
    console->key_ready();
    (void)!write(report[1], "S", 1);
    raise(SIGSTOP);
    console->key_ready();
    (void)!write(report[1], settings(pty.slave).c_lflag & ICANON ? "C" : "R", 1);
    for (;;) pause();
  }
  char byte = 0;
  ASSERT_EQ(read(report[0], &byte, 1), 1);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, WUNTRACED), child);
  EXPECT_TRUE(WIFSTOPPED(status));
  // The shell takes the terminal back in its own settings, then continues the program.
  ASSERT_EQ(tcsetattr(pty.slave, TCSANOW, &found), 0);
  kill(child, SIGCONT);
  ASSERT_EQ(read(report[0], &byte, 1), 1);
  EXPECT_EQ(byte, 'R') << "left in the shell's settings after a stop";
  kill(child, SIGTERM);
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(same(settings(pty.slave), found));
  close(report[0]);
  close(report[1]);
}

// Exit codes of the background child below.
enum BackgroundFault {
  kNoFault = 0,
  kNotInBackground = 10,
  kGotKey,
  kPolled,
  kChangedTerminal,
  kReadLine,
  kNoKeyInForeground,
  kNotRawInForeground,
  kChangedFromBackground,
  kNotRawAgain,
};

// tcsetpgrp and tcsetattr as a shell does them, whichever group has the terminal.
void give_terminal(int tty, pid_t group) {
  sigset_t ttou;
  sigemptyset(&ttou);
  sigaddset(&ttou, SIGTTOU);
  sigprocmask(SIG_BLOCK, &ttou, nullptr);
  tcsetpgrp(tty, group);
  sigprocmask(SIG_UNBLOCK, &ttou, nullptr);
}
void reset_terminal(int tty, const termios& settings) {
  sigset_t ttou;
  sigemptyset(&ttou);
  sigaddset(&ttou, SIGTTOU);
  sigprocmask(SIG_BLOCK, &ttou, nullptr);
  tcsetattr(tty, TCSANOW, &settings);
  sigprocmask(SIG_UNBLOCK, &ttou, nullptr);
}

int run_in_background(int slave, const termios& found) {
  if (setsid() < 0 || ioctl(slave, TIOCSCTTY, 0) != 0) return kNotInBackground;
  const pid_t other = fork();
  if (other == 0) {
    setpgid(0, 0);
    for (;;) pause();
  }
  setpgid(other, other);
  if (tcsetpgrp(slave, other) != 0 || tcgetpgrp(slave) == getpgrp()) return kNotInBackground;

  int fault = kNoFault;
  auto console = make_console(slave);
  std::vector<pollfd> fds;
  std::string line;
  if (console->key_ready() >= 0 || console->take_key() >= 0) {
    fault = kGotKey;
  } else if (console->add_poll(fds), !fds.empty()) {
    fault = kPolled;
  } else if (!same(settings(slave), found)) {
    fault = kChangedTerminal;
  } else if (console->read_line(line)) {
    fault = kReadLine;
  } else {
    // Brought to the foreground, it reads what was typed.
    give_terminal(slave, getpgrp());
    if (console->take_key() != 0x1E61) {
      fault = kNoKeyInForeground;
    } else if (settings(slave).c_lflag & ICANON) {
      fault = kNotRawInForeground;
    } else {
      // Sent to the background while raw, the shell resets the terminal meanwhile; back in the
      // foreground, the console takes raw mode again.
      give_terminal(slave, other);
      reset_terminal(slave, found);
      console->key_ready();
      if (!same(settings(slave), found)) fault = kChangedFromBackground;
      give_terminal(slave, getpgrp());
      console->key_ready();
      if (fault == kNoFault && (settings(slave).c_lflag & ICANON)) fault = kNotRawAgain;
    }
  }
  console->restore();
  kill(other, SIGKILL);
  waitpid(other, nullptr, 0);
  return fault;
}

TEST(TerminalConsole, BackgroundProcessNeitherReadsNorChangesTheTerminal) {
  Pty pty;
  const termios found = settings(pty.slave);
  pty.type("a\n");  // a whole line, so the cooked terminal has it ready to read
  ASSERT_TRUE(readable(pty.slave, 1000));
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) _exit(run_in_background(pty.slave, found));
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, WUNTRACED), child);
  if (WIFSTOPPED(status)) {
    kill(child, SIGKILL);
    waitpid(child, &status, 0);
    FAIL() << "stopped by signal " << WSTOPSIG(status);
  }
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), kNoFault);
}

// The line is edited in raw mode: what was typed ahead is its start, the rest comes while it
// waits; ESC, Ctrl-C and Ctrl-D on an empty line leave it empty. The terminal stays raw.
TEST(TerminalConsole, ReadLineEditsItsOwnLine) {
  struct Case {
    const char* name;
    std::string ahead;  // typed before the line is asked for
    std::string rest;   // typed while it waits
    std::string line;
    std::string display;
  };
  const Case cases[] = {
      {"TypedAheadThenTheRest", "ab\x7f" "c", "de\x7f" "f\r", "acdf",
       "ab\b \bcde\b \bf\r\n"},
      {"EnterTypedAhead", "gh\r", "", "gh", "gh\r\n"},
      {"Esc", "abc", "\x1b", "", "abc\r\n"},
      {"CtrlC", "abc\x03", "", "", "abc\r\n"},
      {"CtrlDOnAnEmptyLine", "\x04", "", "", "\r\n"},
      {"CtrlDInALineIsNothing", "a\x04", "b\r", "ab", "a\ab\r\n"},
      {"WordAndLine", "one two\x17", "x\x15y\r", "y", "one two\b \b\b \b\b \bx\b \b\b \b\b \b\b \b\b \by\r\n"},
      {"WideCharacterErasedWhole", "a\xe2\x82\xac\x7f", "\r", "a", "a\xe2\x82\xac\b \b\r\n"},
      {"CursorKeysBeep", "a\x1b[A\x1bOP", "b\r", "ab", "a\a\ab\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Pty pty;
    const termios found = settings(pty.slave);
    auto console = make_console(pty.slave);
    EXPECT_EQ(console->key_ready(), -1);  // raw from here on
    pty.type(c.ahead);
    ASSERT_GE(first_key(*console), 0);
    std::thread typist([&] {
      readable(-1, 50);
      if (!c.rest.empty()) pty.type(c.rest);
    });
    std::string line;
    const bool got = console->read_line(line);
    typist.join();
    EXPECT_TRUE(got);
    EXPECT_EQ(line, c.line);
    EXPECT_EQ(settings(pty.slave).c_lflag & (ICANON | ECHO), 0u) << "not in raw mode";
    const std::string display = display_until(pty.master, "\r\n");
    EXPECT_EQ(display, c.display);
    console->restore();
    EXPECT_TRUE(same(settings(pty.slave), found));
  }
}

// The keys after a line's end stay waiting as keys.
TEST(TerminalConsole, KeysAfterTheLineStayKeys) {
  Pty pty;
  auto console = make_console(pty.slave);
  EXPECT_EQ(console->key_ready(), -1);
  pty.type("gh\rij");
  EXPECT_EQ(first_key(*console), 0x2267);
  std::string line;
  ASSERT_TRUE(console->read_line(line));
  EXPECT_EQ(line, "gh");
  EXPECT_EQ(hex(keys_through(*console, 0x246A)), hex({0x1769, 0x246A}));
  console->restore();
}

struct Pipe {
  Pipe() { EXPECT_EQ(pipe(fds), 0); }
  ~Pipe() {
    close_writer();
    close(fds[0]);
  }
  void close_writer() {
    if (fds[1] >= 0) close(fds[1]);
    fds[1] = -1;
  }
  void write_all(const std::string& bytes) const {
    ASSERT_EQ(write(fds[1], bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  }
  int fds[2] = {-1, -1};
};

TEST(StreamConsole, BytesAreKeysUntilTheEnd) {
  Pipe input;
  auto console = make_console(input.fds[0]);
  EXPECT_EQ(console->key_ready(), -1);
  std::vector<pollfd> fds;
  console->add_poll(fds);
  ASSERT_EQ(fds.size(), 1u) << "keys can still come";
  EXPECT_EQ(fds[0].fd, input.fds[0]);

  input.write_all("a\x1b[A\x7f\n");
  input.close_writer();
  std::vector<int> keys;
  for (int key; (key = console->take_key()) >= 0;) keys.push_back(key);
  EXPECT_EQ(hex(keys), hex({0x1E61, kEsc, 0x1A5B, 0x1E41, 0x0E08, 0x240A}));

  EXPECT_EQ(console->key_ready(), -1);
  EXPECT_EQ(console->take_key(), -1);
  fds.clear();
  console->add_poll(fds);
  EXPECT_TRUE(fds.empty()) << "polling a descriptor at its end";
  std::string line;
  EXPECT_FALSE(console->read_line(line));
}

TEST(StreamConsole, ReadLineTakesTheNextLineAfterTypedAheadKeys) {
  Pipe input;
  const std::string long_line(1000, 'x');
  input.write_all("first\r\nsecond\n" + long_line + "\nlast");
  input.close_writer();
  auto console = make_console(input.fds[0]);
  std::string line;

  EXPECT_EQ(console->key_ready(), 0x2166);  // 'f' waits and belongs to the line
  ASSERT_TRUE(console->read_line(line));
  EXPECT_EQ(line, "first");
  EXPECT_EQ(console->take_key(), 0x1F73);  // 's' was taken as a key
  ASSERT_TRUE(console->read_line(line));
  EXPECT_EQ(line, "econd");
  ASSERT_TRUE(console->read_line(line));
  EXPECT_EQ(line, long_line);
  ASSERT_TRUE(console->read_line(line));
  EXPECT_EQ(line, "last");
  EXPECT_FALSE(console->read_line(line));
}

// A key that comes as the machine is about to wait is taken by add_poll; the wait must then end
// at once, since the descriptor it polls no longer shows it. Else the first key after an idle
// spell could sit unseen until the next one came.
TEST(Consoles, KeyTakenAsTheMachineIsAboutToWaitEndsTheWait) {
  Pty pty;
  Pipe pipe;
  struct Input {
    const char* name;
    int fd;
    std::function<void(const std::string&)> type;
  };
  const Input inputs[] = {
      {"terminal", pty.slave, [&](const std::string& b) { pty.type(b); }},
      {"pipe", pipe.fds[0], [&](const std::string& b) { pipe.write_all(b); }},
  };
  for (const Input& input : inputs) {
    SCOPED_TRACE(input.name);
    auto console = make_console(input.fd);
    EXPECT_EQ(console->key_ready(), -1);
    console->act(0);
    EXPECT_EQ(console->next_event(), platform::Device::kNever) << "nothing to wake for";

    input.type("a");
    ASSERT_TRUE(readable(input.fd, 1000));
    std::vector<pollfd> fds;
    console->add_poll(fds);
    EXPECT_EQ(console->next_event(), 0) << "the idle wait would sleep on a key already read";
    console->act(0);
    EXPECT_EQ(console->next_event(), platform::Device::kNever) << "woken once, not for ever";
    EXPECT_EQ(console->take_key(), 0x1E61);
  }
}

}  // namespace

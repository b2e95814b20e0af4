// The interactive terminal driven as a person drives it: keys typed on a real pty, the screen read
// back from it. The line is a pty whose master the test holds as the peer at the other end (the
// rate the program sets shows in its settings); COM4 is another one, for the port command. Every
// case ends with ESC q, which must end the program with status 0 and the console's settings as
// they were before it started.
#include <gtest/gtest.h>
#include <poll.h>
#include <stdlib.h>
#include <termios.h>

#include <chrono>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "e2e/e2e_kit.h"

namespace {

using e2e::Child;
using e2e::milliseconds;

constexpr milliseconds kLimit{10000};

const std::string kGreeting = "At your service, Boss!\n\n";
const std::string kPrompt = "\nYes, Boss? ";

// What a terminal shows for text written with line feeds: its output processing adds the CR.
std::string shown(const std::string& text) {
  std::string out;
  for (const char c : text) {
    if (c == '\n') out += '\r';
    out += c;
  }
  return out;
}

// Bytes as C escapes, for failure messages.
std::string visible(const std::string& bytes) {
  std::string out;
  char hex[8];
  for (const char c : bytes) {
    const auto b = static_cast<unsigned char>(c);
    if (b >= 0x20 && b < 0x7F && b != '\\') {
      out += c;
    } else {
      std::snprintf(hex, sizeof hex, "\\x%02X", b);
      out += hex;
    }
  }
  return out;
}

// A pty pair: the program opens the slave by its path, the test holds the master and one slave
// descriptor of its own, so the pair outlives the program's use of it and its settings can be
// read at any time.
class Pty {
 public:
  Pty() {
    // Close-on-exec: a program that inherited an end would hold the line open after close().
    master_ = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (master_ < 0 || grantpt(master_) != 0 || unlockpt(master_) != 0) return;
    path_ = ptsname(master_);
    slave_ = ::open(path_.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
  }
  ~Pty() {
    if (slave_ >= 0) close();
  }
  Pty(const Pty&) = delete;
  Pty& operator=(const Pty&) = delete;

  bool ready() const { return slave_ >= 0; }
  const std::string& path() const { return path_; }
  int slave() const { return slave_; }
  // Closes both ends, as a line that goes away.
  void close() {
    ::close(slave_);
    ::close(master_);
    slave_ = master_ = -1;
  }

  termios settings() const {
    termios t{};
    tcgetattr(slave_, &t);
    return t;
  }
  void make_raw() const {
    termios t = settings();
    cfmakeraw(&t);
    tcsetattr(slave_, TCSANOW, &t);
  }
  void set_speed(speed_t speed) const {
    termios t = settings();
    cfsetispeed(&t, speed);
    cfsetospeed(&t, speed);
    tcsetattr(slave_, TCSANOW, &t);
  }

  void write(const std::string& bytes) const {
    size_t done = 0;
    while (done < bytes.size()) {
      const ssize_t n = ::write(master_, bytes.data() + done, bytes.size() - done);
      if (n <= 0) return;
      done += static_cast<size_t>(n);
    }
  }

  // Everything that has come out of the slave so far.
  const std::string& received() {
    pull(0);
    return got_;
  }
  // Waits until `expected` has come after what earlier waits took, and takes it. Exact: the
  // bytes that came must begin with it.
  ::testing::AssertionResult take(const std::string& expected, milliseconds limit = kLimit) {
    e2e::wait_until(
        [&] {
          pull(0);
          return got_.size() - taken_ >= expected.size() ||
                 got_.compare(taken_, std::string::npos, expected, 0, got_.size() - taken_) != 0;
        },
        limit);
    if (got_.compare(taken_, expected.size(), expected) != 0) {
      return ::testing::AssertionFailure()
             << "expected \"" << visible(expected) << "\"\n  but got \""
             << visible(got_.substr(taken_)) << "\"";
    }
    taken_ += expected.size();
    return ::testing::AssertionSuccess();
  }
  // Waits until `text` has come anywhere after what was taken, and takes everything up to its end.
  ::testing::AssertionResult take_through(const std::string& text, milliseconds limit = kLimit) {
    size_t at = std::string::npos;
    e2e::wait_until(
        [&] {
          pull(0);
          return (at = got_.find(text, taken_)) != std::string::npos;
        },
        limit);
    if (at == std::string::npos) {
      return ::testing::AssertionFailure()
             << "no \"" << visible(text) << "\" in \"" << visible(got_.substr(taken_)) << "\"";
    }
    taken_ = at + text.size();
    return ::testing::AssertionSuccess();
  }
  std::string rest() {
    pull(0);
    return got_.substr(taken_);
  }

 private:
  void pull(int timeout_ms) {
    pollfd p{master_, POLLIN, 0};
    while (::poll(&p, 1, timeout_ms) > 0 && (p.revents & POLLIN)) {
      char buffer[4096];
      const ssize_t n = ::read(master_, buffer, sizeof buffer);
      if (n <= 0) return;
      got_.append(buffer, static_cast<size_t>(n));
      timeout_ms = 0;
    }
  }

  int master_ = -1;
  int slave_ = -1;
  std::string path_;
  std::string got_;
  size_t taken_ = 0;
};

bool same_settings(const termios& a, const termios& b) {
  return a.c_iflag == b.c_iflag && a.c_oflag == b.c_oflag && a.c_cflag == b.c_cflag &&
         a.c_lflag == b.c_lflag && std::memcmp(a.c_cc, b.c_cc, sizeof a.c_cc) == 0;
}

// Console settings unlike a fresh pty's, so that putting back defaults would not pass for a
// restore.
termios unusual_settings(const Pty& console) {
  termios t = console.settings();
  t.c_lflag &= ~static_cast<tcflag_t>(ECHOK);
  t.c_iflag |= IXANY;
  t.c_cc[VERASE] = 0x08;
  tcsetattr(console.slave(), TCSANOW, &t);
  return console.settings();
}

// Where the ports are wired when not to the test's own ptys.
struct Wiring {
  std::string com3 = "";
  std::string com4 = "";
  std::vector<std::string> args = {};  // after the program's name
  std::vector<std::string> env = {};   // more of the environment (BRIVO_FOSSIL)
  std::optional<speed_t> line_speed = std::nullopt;  // COM3's pty speed as the program finds it
};

// The program as a person starts it on a terminal, with a peer on each port's line.
class Terminal {
 public:
  explicit Terminal(const Wiring& wiring = {}) {
    line.make_raw();
    com4.make_raw();
    if (wiring.line_speed) line.set_speed(*wiring.line_speed);
    found = unusual_settings(console);
    std::vector<std::string> env = {
        "BRIVO_COM3=" + (wiring.com3.empty() ? line.path() : wiring.com3),
        "BRIVO_COM4=" + (wiring.com4.empty() ? com4.path() : wiring.com4)};
    env.insert(env.end(), wiring.env.begin(), wiring.env.end());
    std::vector<std::string> argv = {e2e::brivo_binary()};
    argv.insert(argv.end(), wiring.args.begin(), wiring.args.end());
    child = std::make_unique<Child>("terminal", argv, env, dir.path(), dir.path(), console.path());
  }

  // Waits for the greeting and for raw mode: keys typed before it would be echoed by the pty.
  ::testing::AssertionResult started() {
    if (auto r = console.take_through(shown(kGreeting)); !r) return r;
    if (!e2e::wait_until([&] { return (console.settings().c_lflag & ICANON) == 0; }, kLimit)) {
      return ::testing::AssertionFailure() << "the console never went raw";
    }
    return ::testing::AssertionSuccess();
  }

  // ESC q: "Quit", status 0 and the console as it was found. Exact: the prompt must be the next
  // thing on the screen; else after whatever the terminal still showed.
  void quit(bool exact = false) {
    console.write("\x1bq");
    const std::string text = shown(kPrompt + "Quit\n");
    EXPECT_TRUE(exact ? console.take(text) : console.take_through(text));
    EXPECT_EQ(child->wait(kLimit), 0);
    EXPECT_TRUE(restored());
  }

  bool restored() const { return same_settings(console.settings(), found); }

  e2e::TempDir dir;
  Pty console;
  Pty line;
  Pty com4;
  termios found{};
  std::unique_ptr<Child> child;
};

// One step of a case: keys typed, bytes the peer sends, then what the screen shows next (exact,
// line feeds shown as CR LF; with `after_progress`, after whatever progress lines come first) and
// what the peer receives next (exact).
struct Step {
  std::string keys;
  std::string peer_sends = "";
  std::string screen = "";
  std::string line = "";
  bool after_progress = false;
};

struct Case {
  const char* name;
  std::vector<Step> steps;
  std::optional<speed_t> rate = std::nullopt;  // the line's rate afterwards
  std::string com4 = "";                       // everything COM4's peer receives
};

void PrintTo(const Case& c, std::ostream* os) {
  *os << c.name;
}

const std::string kHelp =
    "Commands:\n\n"
    "Q - Quit\n"
    "R - Receive a file\n"
    "T - Transmit a file\n"
    "B - Set baud rate\n"
    "P - Set comm port\n"
    "H - Hang up\n"
    "O - Overdrive toggle\n"
    "<esc> - Send an ESCape\n\n";

const std::string kLongLine(150, 'x');

const Case kCases[] = {
    {"BytesBothWays",
     {{"", "hello\nworld\tend\r\n", "hello\nworld\tend\r\n"}, {"abc\r", "", "", "abc\r"}}},
    {"QuitAtOnce", {}},
    {"EscEscSendsOneEscape", {{"\x1b\x1b", "", kPrompt + "Escape\n", "\x1b"}}},
    {"EscThenFunctionKeyIsNoCommand",
     {{"\x1b\x1b[11~", "", kPrompt + "I dunno what that means.\n"}}},
    // Cursor, editing and function keys go as a Linux terminal sends them, Backspace as 7Fh
    // (Ctrl-H stays 08h); a key with no character and no sequence, Ctrl-@, as 00h.
    {"KeysSendTheirSequences",
     {{"\x1bOP\x1b[A\x1b[D\x1b[H\x1b[3~\x1b[6~\x1b[24~\x7f\x08", "", "",
       "\x1bOP\x1b[A\x1b[D\x1b[H\x1b[3~\x1b[6~\x1b[24~\x7f\x08"},
      {"\x1b[1;5D\x1b[1;5C\x1b[3;5~\x1b[1;3A\x1b[1;2B", "", "",
       "\x1b[1;5D\x1b[1;5C\x1b[3;5~\x1b[1;3A\x1b[B"},
      {std::string(1, '\0'), "", "", std::string(1, '\0')}}},
    // A full-screen program on the far side asks for the cursor keys' application mode.
    {"CursorKeysInApplicationMode",
     {{"", "\x1b[?1h\x1b=", "\x1b[?1h\x1b="},
      {"\x1b[A\x1b[H\x1b[5~", "", "", "\x1bOA\x1bOH\x1b[5~"},
      {"", "\x1b[?1;1049l", "\x1b[?1;1049l"},
      {"\x1b[A", "", "", "\x1b[A"}}},
    {"UnknownKey", {{"\x1bz", "", kPrompt + "I dunno what that means.\n"}}},
    {"Enter", {{"\x1b\r", "", kPrompt + "\n"}}},
    {"Help", {{"\x1b?", "", kPrompt + kHelp}}},
    {"OverdriveTwice",
     {{"\x1bo", "", kPrompt + "Overdrive is now on\n"},
      {"\x1bo", "", kPrompt + "Overdrive is now off\n"}}},
    {"RateAfterAWrongKey",
     {{"\x1b"
       "b79",
       "", kPrompt + "Baud rate? \a9600 baud\n"}},
     B9600},
    {"RateDot",
     {{"\x1b"
       "b.",
       "", kPrompt + "Baud rate? 19.2k baud\n"}},
     B19200},
    {"RateHelpThen19200",
     {{"\x1b" "b?.", "",
       kPrompt + "Baud rate? \n3 300, 1 1200, 2 2400, 4 4800, 9 9600, . 19200, 8 38400, 5 57600, "
                 "0 115200; ESC leaves\nBaud rate? 19.2k baud\n"}},
     B19200},
    {"Rate38400", {{"\x1b" "b9", "", kPrompt + "Baud rate? 9600 baud\n"},
                   {"\x1b" "b8", "", kPrompt + "Baud rate? 38.4k baud\n"}}, B38400},
    {"Rate115200", {{"\x1b" "b0", "", kPrompt + "Baud rate? 115.2k baud\n"}}, B115200},
    {"Rate57600", {{"\x1b" "b5", "", kPrompt + "Baud rate? 57.6k baud\n"}}, B57600},
    // ESC, q, Enter and Ctrl-C leave the rate and port prompts with nothing changed.
    {"RateAndPortLeft",
     {{"\x1b" "b9", "", kPrompt + "Baud rate? 9600 baud\n"},
      {"\x1b" "b\x1b", "", kPrompt + "Baud rate? \n"},
      {"\x1b" "bq", "", kPrompt + "Baud rate? \n"},
      {"\x1b" "b\r", "", kPrompt + "Baud rate? \n"},
      {"\x1b" "b\x03", "", kPrompt + "Baud rate? \n"},
      {"\x1bp\x1b", "", kPrompt + "Use COM?:\b\b\n"},
      {"\x1bpQ", "", kPrompt + "Use COM?:\b\b\n"},
      {"x", "", "", "x"}},
     B9600},
    {"PortAfterAWrongKey",
     {{"\x1bp14", "", kPrompt + "Use COM?:\b\b\a4\n"}, {"x", "", "", ""}},
     std::nullopt,
     "x"},
    // A pty has no modem lines: carrier stays while the peer is there.
    {"HangUp", {{"\x1bh", "", kPrompt + "Hang up\n- Unable to force carrier off\nOkay, Boss!\n"}}},
    // A line with no names, or one left with ESC or Ctrl-C, sends nothing.
    {"TransmitEmptyLine", {{"\x1bt\r", "", kPrompt + "Transmit what? \n"}, {"x", "", "", "x"}}},
    {"TransmitLeftWithEsc",
     {{"\x1btabc\x1b", "", kPrompt + "Transmit what? abc\n"}, {"x", "", "", "x"}}},
    {"TransmitLeftWithCtrlC",
     {{"\x1btabc\x03", "", kPrompt + "Transmit what? abc\n"}, {"x", "", "", "x"}}},
    // Names that match nothing are named, and nothing goes out: the other end still waits for
    // the first file.
    {"TransmitNamesThatMatchNothing",
     {{"\x1bt", "", kPrompt + "Transmit what? "},
      {"nosuch.txt,'no such.txt'\r", "",
       "nosuch.txt,'no such.txt'\n  Can't find nosuch.txt\n  Can't find no such.txt\n"
       "No files sent.\n"},
      {"x", "", "", "x"}}},
    // Backspace takes a character (a UTF-8 one whole), Ctrl-W a word, Ctrl-U the line; a cursor
    // key beeps and puts nothing in the line.
    {"TransmitLineEditing",
     {{"\x1btab\x7f\x1b[Ac d\x17\xc3\xa9\x7f"
       "e\r",
       "",
       kPrompt + "Transmit what? ab\b \b\ac d\b \b\xc3\xa9\b \be\n  Can't find ac\n"
                 "  Can't find e\nNo files sent.\n"},
      {"\x1btxyz\x15\r", "", kPrompt + "Transmit what? xyz\b \b\b \b\b \b\n"}}},
    {"TransmitOverLongLineLeavesNothingBehind",
     {{"\x1bt" + kLongLine + "\r", "",
       kPrompt + "Transmit what? " + kLongLine + "\n  Can't find " + kLongLine.substr(0, 99) +
           "\nNo files sent.\n"},
      {"\x1bt\r", "", kPrompt + "Transmit what? \n"}}},
};

class TerminalKeys : public ::testing::TestWithParam<Case> {};

TEST_P(TerminalKeys, ScreenAndLine) {
  const Case& c = GetParam();
  Terminal t;
  ASSERT_TRUE(t.console.ready() && t.line.ready() && t.com4.ready());
  ASSERT_TRUE(t.started()) << t.child->console();
  std::string line_total;
  for (const Step& step : c.steps) {
    t.console.write(step.keys);
    t.line.write(step.peer_sends);
    const std::string screen = shown(step.screen);
    ASSERT_TRUE(step.after_progress ? t.console.take_through(screen) : t.console.take(screen))
        << "keys \"" << visible(step.keys) << "\"";
    ASSERT_TRUE(t.line.take(step.line)) << "keys \"" << visible(step.keys) << "\"";
    line_total += step.line;
  }
  if (c.rate) {
    // The rate is set just after its text is shown.
    speed_t rate = 0;
    EXPECT_TRUE(e2e::wait_until(
        [&] {
          const termios line_settings = t.line.settings();
          return (rate = cfgetospeed(&line_settings)) == *c.rate;
        },
        kLimit))
        << "the line's rate is " << rate;
  }
  t.quit(true);
  EXPECT_EQ(visible(t.line.received()), visible(line_total)) << "the line carried more";
  EXPECT_EQ(visible(t.com4.received()), visible(c.com4));
  EXPECT_EQ(visible(t.console.rest()), "") << "more on the screen";
}

INSTANTIATE_TEST_SUITE_P(Table, TerminalKeys, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

// /B57600 and /B115200 set the line where the port's driver can: the built-in driver through its
// UART's divisor, the resident one (of level 1Eh, the default) on the host line. A resident
// driver without the request says so, and the pty keeps its own 38400. A pty keeps the time of
// the rate it is set to, so its speed is the rate the line runs at.
TEST(TerminalRates, HighRatesSetTheLine) {
  struct Case {
    const char* rate;
    const char* fossil;
    speed_t speed;
    std::string said = "";
  };
  const Case cases[] = {
      {"/B115200", "", B115200},
      {"/B115200", "none", B115200},
      {"/B57600", "", B57600},
      {"/B57600", "none", B57600},
      {"/B115200", "0x1B", B38400,
       "- The serial driver can't set 115200 bps; the line keeps its rate\n"},
      // Another number whose low 16 bits are 57600's keeps its old meaning.
      {"/B123136", "none", B1200},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.rate) + " BRIVO_FOSSIL=" + c.fossil);
    Wiring wiring{.args = {c.rate}};
    if (*c.fossil != '\0') wiring.env.push_back(std::string("BRIVO_FOSSIL=") + c.fossil);
    Terminal t(wiring);
    ASSERT_TRUE(t.started()) << t.child->console();
    speed_t speed = 0;
    EXPECT_TRUE(e2e::wait_until(
        [&] {
          const termios line_settings = t.line.settings();
          return (speed = cfgetospeed(&line_settings)) == c.speed;
        },
        kLimit))
        << "the line's rate code is " << speed;
    const std::string screen = t.console.received();
    EXPECT_EQ(screen.find("can't set") != std::string::npos, !c.said.empty()) << visible(screen);
    if (!c.said.empty()) {
      EXPECT_NE(screen.find(shown(c.said)), std::string::npos);
    }
    t.quit();
  }
}

// Without /B the line keeps the rate it runs at, whichever driver serves the port: the built-in
// one finds that rate in its UART's divisor latch, as on a PC, and sets none. A key that reaches
// the line shows that the port is open.
TEST(TerminalRates, WithoutARateTheLineKeepsItsOwn) {
  for (const speed_t speed : {B9600, B115200}) {
    for (const char* fossil : {"", "none"}) {
      SCOPED_TRACE(std::string(speed == B9600 ? "9600" : "115200") + " BRIVO_FOSSIL=" + fossil);
      Wiring wiring{.line_speed = speed};
      if (*fossil != '\0') wiring.env.push_back(std::string("BRIVO_FOSSIL=") + fossil);
      Terminal t(wiring);
      ASSERT_TRUE(t.started()) << t.child->console();
      t.console.write("k");
      ASSERT_TRUE(t.line.take("k"));
      const termios line_settings = t.line.settings();
      EXPECT_EQ(cfgetospeed(&line_settings), speed);
      EXPECT_EQ(cfgetispeed(&line_settings), speed);
      t.quit();
    }
  }
}

// A tcp-listen line waits for its peer as the port opens, in every mode and with either driver.
// ESC leaves the wait at once, and the port then has no carrier: R and T end as on a line
// without one, with the console as it was found, and the terminal goes on. Ctrl-C (a key on the
// raw console), SIGINT and SIGTERM end the program there, the console again as it was found.
struct WaitCase {
  const char* name;
  std::vector<std::string> args;
  std::string keys;           // typed during the wait; "" for a signal
  int sig = 0;                // sent during the wait
  std::optional<int> status;  // how the program ends; none: the terminal goes on
};

void PrintTo(const WaitCase& c, std::ostream* os) {
  *os << c.name;
}

const WaitCase kWaitCases[] = {
    {"ReceiveEsc", {"R"}, "\x1b", 0, 1},
    {"TransmitEsc", {"T", "A.TXT"}, "\x1b", 0, 1},
    {"TerminalEsc", {}, "\x1b", 0, std::nullopt},
    {"ReceiveCtrlC", {"R"}, "\x03", 0, 128 + SIGINT},
    {"TerminalSigint", {}, "", SIGINT, 128 + SIGINT},
    {"TransmitSigterm", {"T", "A.TXT"}, "", SIGTERM, 128 + SIGTERM},
};

class LineWait : public ::testing::TestWithParam<std::tuple<WaitCase, const char*>> {};

TEST_P(LineWait, KeysAndSignalsLeaveIt) {
  const auto& [c, fossil] = GetParam();
  const int port = e2e::free_tcp_port();
  const std::string wiring = "tcp-listen:" + std::to_string(port);
  Wiring w{.com3 = wiring, .args = c.args};
  if (*fossil != '\0') w.env.push_back(std::string("BRIVO_FOSSIL=") + fossil);
  Terminal t(w);
  e2e::write_file(t.dir / "A.TXT", "abc");
  ASSERT_TRUE(t.console.take_through(
      shown("+ COM3 waits for its peer on 127.0.0.1 port " + std::to_string(port) + "\n")))
      << t.child->console();
  // Keys typed before the console is raw would wait in the pty for a line end.
  ASSERT_TRUE(e2e::wait_until([&] { return (t.console.settings().c_lflag & ICANON) == 0; }, kLimit))
      << "the console never went raw during the wait";
  ASSERT_TRUE(e2e::tcp_listening(port));

  const auto typed = e2e::Clock::now();
  if (c.sig != 0) {
    ::kill(t.child->pid(), c.sig);
  } else {
    t.console.write(c.keys);
  }
  if (c.keys == "\x1b") {
    ASSERT_TRUE(t.console.take_through(
        shown("- Can't open COM3 on " + wiring + ": the wait for a peer was left with ESC\n")));
  }
  if (c.status) {
    EXPECT_EQ(t.child->wait(kLimit), c.status) << t.child->console();
  } else {
    ASSERT_TRUE(t.console.take_through(shown(kGreeting)));
  }
  const auto left = std::chrono::duration_cast<milliseconds>(e2e::Clock::now() - typed);
  EXPECT_LT(left.count(), 1000) << "the wait was left after " << left.count() << " ms";
  EXPECT_FALSE(e2e::tcp_listening(port));
  if (c.status) {
    EXPECT_TRUE(t.restored());
  } else {
    t.quit();
  }
}

INSTANTIATE_TEST_SUITE_P(Table, LineWait,
                         ::testing::Combine(::testing::ValuesIn(kWaitCases),
                                            ::testing::Values("", "none")),
                         [](const auto& info) {
                           return std::string(std::get<0>(info.param).name) +
                                  (*std::get<1>(info.param) == '\0' ? "Resident" : "BuiltIn");
                         });

// Files given to one end and expected at the other.
const std::vector<std::pair<std::string, std::string>> kFiles = {
    {"A.TXT", "first file\n"},
    {"B.TXT", e2e::random_bytes(1000, 7)},
};

void make_files(const e2e::fs::path& dir) {
  for (const auto& [name, bytes] : kFiles) e2e::write_file(dir / name, bytes);
}

void expect_files(const e2e::fs::path& dir) {
  for (const auto& [name, bytes] : kFiles) {
    EXPECT_TRUE(e2e::read_file(dir / name) == bytes) << name << " missing or different";
  }
}

// T from the menu, to a brivo R at the other end of the cable.
TEST(TerminalTransfers, TransmitLineSendsBothFilesToAReceiver) {
  e2e::TempDir logs;
  e2e::Cable cable(logs.path());
  ASSERT_TRUE(cable.ready()) << cable.child().console();
  Terminal t({cable.a()});
  make_files(t.dir.path());
  e2e::write_file(t.dir / "my notes.txt", "a name with a space\n");
  ASSERT_TRUE(t.started()) << t.child->console();
  e2e::TempDir received;
  Child receiver("receive", {e2e::brivo_binary(), "R"}, {"BRIVO_COM3=" + cable.b()},
                 received.path(), logs.path());

  t.console.write("\x1bt");
  ASSERT_TRUE(t.console.take_through(shown(kPrompt + "Transmit what? ")));
  t.console.write("A.TXT,B.TXT \"my notes.txt\"\r");
  ASSERT_TRUE(t.console.take_through(shown("A.TXT,B.TXT \"my notes.txt\"\n")));
  // The end of the batch, confirmed, then the batch's one count line.
  ASSERT_TRUE(t.console.take_through(shown(" End of file        \n3 files sent.\n"),
                                     milliseconds(30000)))
      << receiver.console();
  EXPECT_EQ(receiver.wait(milliseconds(30000)), 0) << receiver.console();
  EXPECT_NE(receiver.out().find("3 files received."), std::string::npos) << receiver.console();
  expect_files(received.path());
  EXPECT_EQ(e2e::read_file(received / "my notes.txt"), "a name with a space\n");
  t.quit();
}

// The README's remote workflow: the terminal logged into a shell at the other end of the cable,
// a transfer started there, then ESC T or ESC R here. A copy of BRIVO started in that session
// keeps its console off the line it serves and takes no keys from it, whether the line is named
// as the session's terminal or not named at all. lrzsz's tools are started the same way, rx
// quiet: its messages would go onto the line, where the sender takes the C of a word for a
// request.
struct RemoteCase {
  const char* name;
  const char* command;     // typed at the remote shell's prompt
  const char* transmit;    // names typed at "Transmit what? ", or nullptr: ESC R
  bool remote_is_brivo;    // its exit status is checked, and it must print nothing on the line
  const char* plain_name;  // one plain XMODEM file (A.TXT, with its fill), stored under this
                           // name at the receiving end; nullptr: both files, exact
  std::string ready = {};  // a remote receiver's request, which the screen shows before ESC T
};

// A BRIVO receiver's request for block 0.
const std::string kBrivoRequest("C\x00\xFF", 3);

class RemoteEnd : public ::testing::TestWithParam<RemoteCase> {};

TEST_P(RemoteEnd, TransferStartedInTheRemoteShell) {
  const RemoteCase& c = GetParam();
  if (std::string(c.command) == "brivo R" && access("/dev/ttyS2", F_OK) == 0) {
    GTEST_SKIP() << "/dev/ttyS2 exists: a copy with no line named would use it";
  }
  if (std::string(c.command).find("brivo") == std::string::npos &&
      system("command -v rx >/dev/null") != 0) {
    GTEST_SKIP() << "lrzsz is not installed";
  }
  e2e::TempDir logs;
  e2e::Cable cable(logs.path(), {"--bps", "115200"});
  ASSERT_TRUE(cable.ready()) << cable.child().console();
  Terminal t({cable.a()});
  e2e::TempDir remote;
  make_files(c.transmit != nullptr ? t.dir.path() : remote.path());
  ASSERT_TRUE(t.started()) << t.child->console();
  const char* path = getenv("PATH");
  Child shell("shell", {"sh", "-c", "exec 2>&1; stty sane; exec sh -i"},
              {"PATH=" + std::string(BRIVO_BINARY_DIR) + ":" + (path ? path : "/usr/bin:/bin"),
               "PS1=$ ", "ENV="},
              remote.path(), logs.path(), cable.b());
  ASSERT_TRUE(t.console.take_through("$ ")) << shell.console();
  t.console.write(std::string(c.command) + "\r");
  ASSERT_TRUE(t.console.take_through(c.command));
  if (c.transmit != nullptr) {
    // As a person presses ESC T once the receiver has started: lrzsz's rx, answered within
    // milliseconds of its first request while it starts, refuses every block.
    ASSERT_TRUE(t.console.take_through(c.ready)) << shell.console();
    t.console.write(std::string("\x1bt") + c.transmit + "\r");
    // rx may flush its last ACK away as it ends: then the sender ends by its timeout.
    ASSERT_TRUE(
        t.console.take_through(" sent.\r\n", milliseconds(c.remote_is_brivo ? 30000 : 45000)))
        << shell.console();
  } else {
    t.console.write("\x1br");
    ASSERT_TRUE(t.console.take_through(" received.\a\r\n", milliseconds(30000))) << shell.console();
  }
  // Back at the remote prompt. A copy of BRIVO said nothing on the line and succeeded.
  if (c.remote_is_brivo) {
    ASSERT_TRUE(t.console.take_through("$ ", milliseconds(30000))) << shell.console();
    const size_t before = t.console.received().size();
    t.console.write("echo rc=$?\r");
    ASSERT_TRUE(t.console.take_through("rc=0", milliseconds(30000)))
        << visible(t.console.received().substr(before));
    const std::string& screen = t.console.received();
    EXPECT_EQ(screen.find("BRIVO; Version"), screen.rfind("BRIVO; Version")) << "a second banner";
  }
  const e2e::fs::path& receiving = c.transmit != nullptr ? remote.path() : t.dir.path();
  if (c.plain_name != nullptr) {
    // A plain XMODEM file keeps its fill up to a whole block. rx may still be writing it after
    // its last ACK.
    const std::string& want = kFiles[0].second;
    std::string got;
    e2e::wait_until(
        [&] {
          got = e2e::read_file(receiving / c.plain_name);
          return got.compare(0, want.size(), want) == 0;
        },
        milliseconds(10000));
    EXPECT_EQ(got.substr(0, want.size()), want) << visible(t.console.received());
  } else {
    expect_files(receiving);
  }
  t.quit();
}

INSTANTIATE_TEST_SUITE_P(
    Shell, RemoteEnd,
    ::testing::Values(
        RemoteCase{"BrivoRNoLineNamed", "brivo R", "A.TXT,B.TXT", true, nullptr, kBrivoRequest},
        RemoteCase{"BrivoROnItsTty", "BRIVO_COM3=$(tty) brivo R", "A.TXT,B.TXT", true, nullptr,
                   kBrivoRequest},
        RemoteCase{"BrivoTNoLineNamed", "brivo T A.TXT B.TXT", nullptr, true, nullptr},
        RemoteCase{"BrivoTOnItsTty", "BRIVO_COM3=$(tty) brivo /O T A.TXT,B.TXT", nullptr, true,
                   nullptr},
        RemoteCase{"Rx", "rx -q A.TXT", "A.TXT", false, "A.TXT", "\x15"},
        RemoteCase{"RxCrc", "rx -q -c A.TXT", "A.TXT", false, "A.TXT", "C"},
        RemoteCase{"Sx", "sx A.TXT", nullptr, false, "UNNAMED"},
        RemoteCase{"Sb", "sb A.TXT B.TXT", nullptr, false, nullptr}),
    [](const auto& info) { return std::string(info.param.name); });

// R from the menu, from a brivo T at the other end; then the terminal shows the line again.
TEST(TerminalTransfers, ReceiveTakesABatchThenTheTerminalShowsTheLine) {
  e2e::TempDir logs;
  e2e::Cable cable(logs.path());
  ASSERT_TRUE(cable.ready()) << cable.child().console();
  Terminal t({cable.a()});
  ASSERT_TRUE(t.started()) << t.child->console();
  e2e::TempDir sent;
  make_files(sent.path());
  Child sender("send", {e2e::brivo_binary(), "T", "A.TXT", "B.TXT"}, {"BRIVO_COM3=" + cable.b()},
               sent.path(), logs.path());
  ASSERT_TRUE(
      e2e::wait_until([&] { return sender.holds_open(cable.b()) || sender.poll(); }, kLimit));

  t.console.write("\x1br");
  ASSERT_TRUE(t.console.take(shown(kPrompt + "Receive file(s)\n")));
  ASSERT_TRUE(t.console.take_through(shown("2 files received.\a\n"), milliseconds(30000)))
      << sender.console();
  EXPECT_EQ(sender.wait(milliseconds(30000)), 0) << sender.console();
  expect_files(t.dir.path());

  // The sender has gone; whoever opens the other end now is shown again.
  const int other_end = ::open(cable.b().c_str(), O_RDWR | O_NOCTTY);
  ASSERT_GE(other_end, 0);
  ASSERT_TRUE(e2e::wait_until(
      [&] {
        if (::write(other_end, "back\n", 5) != 5) return false;
        return t.console.rest().find(shown("back\n")) != std::string::npos;
      },
      kLimit));
  ::close(other_end);
  t.quit();
}

// ESC abandons a transfer started from the menu and with it the batch, whose end is not waited
// for; the terminal then goes on as before.
TEST(TerminalFaults, TransferAbandonedWithEscape) {
  Terminal t;
  e2e::write_file(t.dir / "A.TXT", "abc");
  ASSERT_TRUE(t.started()) << t.child->console();
  t.console.write("\x1btA.TXT\r");
  ASSERT_TRUE(t.console.take_through(shown("  Waiting...\r")));
  t.console.write("\x1b");
  ASSERT_TRUE(t.console.take_through(shown("\n  Aborted by operator\nNo files sent.\n")));
  EXPECT_NE(t.console.settings().c_lflag & ICANON, ICANON) << "the console left raw";
  t.line.write("still\n");
  ASSERT_TRUE(t.console.take(shown("still\n")));
  t.quit(true);
}

// A plain receiver started from the terminal asks once and then only every 10 s: its request,
// shown just before ESC T, starts the transfer at once. ESC then abandons it, and the receiver
// hears the cancel.
TEST(TerminalTransfers, RequestShownBeforeTransmitStartsTheTransfer) {
  Terminal t;
  e2e::write_file(t.dir / "A.TXT", "abc");
  ASSERT_TRUE(t.started()) << t.child->console();
  t.line.write("rx: ready to receive A.TXT\r\nC");
  ASSERT_TRUE(t.console.take_through("\r\nC"));
  t.console.write("\x1btA.TXT\r");
  // A receiver that asks with a lone byte gets the YMODEM block 0, in a long frame.
  const std::string header_start("\x02\x00\xFF", 3);
  EXPECT_TRUE(
      e2e::wait_until([&] { return t.line.received().find(header_start) != std::string::npos; },
                      milliseconds(2000)))
      << visible(t.line.received());
  t.console.write("\x1b");
  ASSERT_TRUE(t.console.take_through(shown("\n  Aborted by operator\n")));
  EXPECT_TRUE(e2e::wait_until(
      [&] { return t.line.received().find(std::string(10, '\x18')) != std::string::npos; }, kLimit))
      << visible(t.line.received());
  t.quit();
}

// P to a port whose line cannot be opened: one "- " line, and the terminal goes on without
// carrier.
TEST(TerminalFaults, PortThatCannotBeOpened) {
  Terminal t({"", "/nonexistent/tty"});
  ASSERT_TRUE(t.started()) << t.child->console();
  t.console.write("\x1bp4");
  ASSERT_TRUE(t.console.take(shown(kPrompt + "Use COM?:\b\b4\n- Can't open COM4 on " +
                                   "/nonexistent/tty: No such file or directory\n")));
  t.console.write("abc\x1b?");
  ASSERT_TRUE(t.console.take(shown(kPrompt + "Commands:\n\n")));
  t.quit();
}

// The line's other end goes away: the terminal says so, keys go nowhere, the menu still works.
TEST(TerminalFaults, LostLine) {
  Terminal t({"", ""});
  ASSERT_TRUE(t.started()) << t.child->console();
  t.line.write("before\n");
  ASSERT_TRUE(t.console.take(shown("before\n")));
  t.line.close();
  ASSERT_TRUE(t.console.take(shown("\n- Lost carrier on COM3\n")));
  t.console.write("typed\x1bo");
  ASSERT_TRUE(t.console.take(shown(kPrompt + "Overdrive is now on\n")));
  t.quit(true);
}

// A signal ends the terminal with the console as it was found.
TEST(TerminalFaults, SignalsRestoreTheConsole) {
  for (const int sig : {SIGTERM, SIGHUP}) {
    SCOPED_TRACE(sig);
    Terminal t;
    ASSERT_TRUE(t.started()) << t.child->console();
    EXPECT_FALSE(t.restored());
    ::kill(t.child->pid(), sig);
    EXPECT_EQ(t.child->wait(kLimit), 128 + sig);
    EXPECT_TRUE(t.restored());
  }
}

// Without keys (standard input at its end) the terminal goes on showing the line until a signal
// ends it.
TEST(TerminalFaults, EndOfInputKeepsShowingTheLine) {
  e2e::TempDir dir;
  Pty line;
  line.make_raw();
  Child program("terminal", {e2e::brivo_binary()},
                {"BRIVO_COM3=" + line.path(), "BRIVO_COM4=/nonexistent/tty"}, dir.path(),
                dir.path());
  ASSERT_TRUE(e2e::wait_until(
      [&] { return program.out().find(kGreeting) != std::string::npos || program.poll(); },
      kLimit));
  line.write("still here\n");
  EXPECT_TRUE(e2e::wait_until(
      [&] { return program.out().find(kGreeting + "still here\n") != std::string::npos; }, kLimit))
      << program.console();
  EXPECT_FALSE(program.poll().has_value()) << program.console();
  ::kill(program.pid(), SIGTERM);
  EXPECT_EQ(program.wait(kLimit), 128 + SIGTERM);
}

}  // namespace

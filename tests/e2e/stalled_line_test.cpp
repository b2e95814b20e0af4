// A streaming sender whose peer asked for a file and then stopped reading: a pty peer that holds
// its end open and reads nothing, and a TCP peer that stops reading. The line then takes no more
// bytes, yet the sender must stay the operator's: ESC abandons the transfer, as a new user would
// try it. The operator types on a terminal of the sender's own, a pty that the test holds. And a
// line that only pauses: the cable between two brivo processes stopped for 10 s.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <termios.h>

#include <atomic>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "e2e/e2e_kit.h"

namespace {

using e2e::milliseconds;

// A pty whose master the test holds.
struct Pty {
  int master = -1;
  std::string slave;
  ~Pty() {
    if (master >= 0) ::close(master);
  }
};

bool open_pty(Pty& pty, speed_t speed) {
  pty.master = ::posix_openpt(O_RDWR | O_NOCTTY);
  if (pty.master < 0 || ::grantpt(pty.master) != 0 || ::unlockpt(pty.master) != 0) return false;
  pty.slave = ::ptsname(pty.master);
  termios tio{};
  if (::tcgetattr(pty.master, &tio) != 0) return false;
  ::cfmakeraw(&tio);
  cfsetospeed(&tio, speed);
  cfsetispeed(&tio, speed);
  return ::tcsetattr(pty.master, TCSANOW, &tio) == 0;
}

// The sender's terminal: what it shows is read as it comes, so the program never waits to write.
class Terminal {
 public:
  bool open() { return open_pty(pty_, B38400); }
  const std::string& path() const { return pty_.slave; }
  void start() {
    reader_ = std::thread([this] {
      char buffer[4096];
      pollfd p{pty_.master, POLLIN, 0};
      while (!stop_) {
        if (::poll(&p, 1, 20) <= 0) continue;
        const ssize_t n = ::read(pty_.master, buffer, sizeof buffer);
        if (n <= 0) break;  // the program has closed it
        std::lock_guard<std::mutex> lock(mutex_);
        text_.append(buffer, static_cast<size_t>(n));
      }
    });
  }
  ~Terminal() {
    stop_ = true;
    if (reader_.joinable()) reader_.join();
  }
  std::string text() {
    std::lock_guard<std::mutex> lock(mutex_);
    return text_;
  }
  bool shows(const std::string& what) { return text().find(what) != std::string::npos; }
  void type(const std::string& keys) {
    ASSERT_EQ(::write(pty_.master, keys.data(), keys.size()), static_cast<ssize_t>(keys.size()));
  }

 private:
  Pty pty_;
  std::thread reader_;
  std::atomic<bool> stop_{false};
  std::mutex mutex_;
  std::string text_;
};

// The numbered request for a file with CRC checks, which starts a streaming transfer at once.
const std::string kRequest = {'C', '\x00', '\xFF'};

// Bytes that wait unread at the peer.
int unread(int fd) {
  int n = 0;
  return ::ioctl(fd, FIONREAD, &n) == 0 ? n : -1;
}

enum class Peer { kPty, kTcp };

void PrintTo(Peer peer, std::ostream* os) {
  *os << (peer == Peer::kPty ? "pty" : "tcp");
}

// The stalled line with the resident driver, or with the built-in one (BRIVO_FOSSIL=none), whose
// UART waits for the host line to take each byte until the line counts them as lost.
void escape_abandons_the_transfer(Peer peer_kind, bool builtin);

class StalledLine : public testing::TestWithParam<Peer> {};

TEST_P(StalledLine, EscapeAbandonsTheTransfer) {
  escape_abandons_the_transfer(GetParam(), false);
}

class StalledLineBuiltinDriver : public testing::TestWithParam<Peer> {};

TEST_P(StalledLineBuiltinDriver, EscapeAbandonsTheTransfer) {
  escape_abandons_the_transfer(GetParam(), true);
}

void escape_abandons_the_transfer(Peer peer_kind, bool builtin) {
  e2e::TempDir dir;
  e2e::write_file(dir / "big.bin", e2e::random_bytes(4 << 20, 11));
  Terminal terminal;
  ASSERT_TRUE(terminal.open());
  terminal.start();

  // The peer's end: a pty master on a fast line (so that the pty fills at once), or a
  // connection the test accepts.
  Pty line;
  int listener = -1;
  std::string wiring;
  if (peer_kind == Peer::kPty) {
    ASSERT_TRUE(open_pty(line, B4000000));
    wiring = line.slave;
  } else {
    const int port = e2e::free_tcp_port();
    listener = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<uint16_t>(port));
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(listener, 1), 0);
    wiring = "tcp:127.0.0.1:" + std::to_string(port);
  }
  std::vector<std::string> env = {"BRIVO_COM3=" + wiring};
  if (builtin) env.push_back("BRIVO_FOSSIL=none");
  e2e::Child sender("send", {e2e::brivo_binary(), "/O", "T", "big.bin"}, env, dir.path(),
                    dir.path(), terminal.path());
  int peer = line.master;
  if (peer_kind == Peer::kTcp) {
    peer = ::accept(listener, nullptr, nullptr);
    ::close(listener);
    ASSERT_GE(peer, 0);
  }

  // The request comes once the sender waits for it (it throws away what came before), and then
  // the peer reads nothing: the line fills and stops taking bytes.
  ASSERT_TRUE(e2e::wait_until([&] { return terminal.shows("Waiting..."); }, milliseconds(10000)))
      << terminal.text();
  ASSERT_EQ(::write(peer, kRequest.data(), kRequest.size()), 3);
  int filled = -1;
  auto still_since = e2e::Clock::now();
  ASSERT_TRUE(e2e::wait_until(
      [&] {
        const int now = unread(peer);
        if (now != filled) {
          filled = now;
          still_since = e2e::Clock::now();
        }
        return filled > 0 && e2e::Clock::now() - still_since > milliseconds(300);
      },
      milliseconds(20000)))
      << terminal.text();

  terminal.type("\x1b");
  const e2e::Clock::time_point typed = e2e::Clock::now();
  const bool aborted =
      e2e::wait_until([&] { return terminal.shows("  Aborted by operator") || sender.poll(); },
                      milliseconds(20000));
  EXPECT_TRUE(aborted && terminal.shows("  Aborted by operator"))
      << "the sender did not see ESC while the line took nothing\n"
      << terminal.text();
  std::printf("ESC took effect after %.2f s\n",
              std::chrono::duration<double>(e2e::Clock::now() - typed).count());
  // The end of the batch waits for the absent receiver as well: ESC ends that too.
  e2e::wait_until(
      [&] {
        terminal.type("\x1b");
        return sender.poll().has_value();
      },
      milliseconds(20000));
  EXPECT_EQ(sender.poll(), 1) << terminal.text();
  if (peer_kind == Peer::kTcp) ::close(peer);
  std::printf("%d bytes waited unread at the peer\n", filled);
}

// A cable, an adapter or a relay that pauses: the cable between two brivo processes is stopped
// (SIGSTOP) for 10 s in the middle of a 150 KB Overdrive transfer at 38400 bps, over its ptys
// and over its TCP ends, through the resident driver and through the built-in one. Both lines
// hold their output meanwhile, and the pause costs time, not the file.
struct PauseCase {
  Peer link;
  bool builtin;
};

void PrintTo(const PauseCase& c, std::ostream* os) {
  *os << (c.link == Peer::kPty ? "pty" : "tcp") << (c.builtin ? ", built-in driver" : "");
}

struct PauseRun {
  std::optional<int> sent;
  std::optional<int> received;
  std::string got;  // the file as it arrived
  std::string consoles;
  double seconds = 0;
};

PauseRun run_paused(const PauseCase& c, const std::string& data) {
  PauseRun run;
  e2e::TempDir from, to, logs;
  e2e::write_file(from / "paused.bin", data);
  std::vector<std::string> options = {"--bps", "38400"};
  if (c.link == Peer::kTcp) options.insert(options.begin(), {"tcp-listen:0", "tcp-listen:0"});
  e2e::Cable cable(logs.path(), options);
  if (!cable.ready()) {
    run.consoles = cable.child().console();
    return run;
  }
  std::vector<std::string> env;
  if (c.builtin) env.push_back("BRIVO_FOSSIL=none");
  const auto wired = [&](const std::string& line) {
    std::vector<std::string> e = env;
    e.push_back("BRIVO_COM3=" + line);
    return e;
  };

  // The sender first: the receiver's first request would be lost on an end nobody holds.
  const auto start = e2e::Clock::now();
  e2e::Child sender("send", {e2e::brivo_binary(), "/O", "T", "paused.bin"}, wired(cable.a()),
                    from.path(), logs.path());
  if (c.link == Peer::kTcp) {
    const int port = std::stoi(cable.a().substr(cable.a().rfind(':') + 1));
    e2e::wait_until([&] { return e2e::tcp_connected_to(port) || sender.poll(); },
                    milliseconds(10000));
  } else {
    e2e::wait_until([&] { return sender.holds_open(cable.a()) || sender.poll(); },
                    milliseconds(10000));
  }
  e2e::Child receiver("receive", {e2e::brivo_binary(), "R"}, wired(cable.b()), to.path(),
                      logs.path());

  // Some 75 KB in, the cable stops: everything on its way waits in the lines and the cable. The
  // sender's progress says when, so that the receiver is where a pause finds it, in the middle of
  // a block (its own progress line would stop it just after one).
  const bool reached = e2e::wait_until(
      [&] { return sender.out().find("Passing block 600 ") != std::string::npos || sender.poll(); },
      milliseconds(120000));
  if (reached && !sender.poll()) {
    ::kill(cable.child().pid(), SIGSTOP);
    std::this_thread::sleep_for(milliseconds(10000));
    ::kill(cable.child().pid(), SIGCONT);
  }
  run.sent = sender.wait(milliseconds(120000));
  run.received = receiver.wait(milliseconds(10000));
  run.seconds = std::chrono::duration<double>(e2e::Clock::now() - start).count();
  run.consoles = "[send]\n" + sender.console() + "\n[receive]\n" + receiver.console() +
                 "\n[cable]\n" + cable.child().console();
  run.got = e2e::read_file(to / "paused.bin");
  return run;
}

class PausedCable : public testing::TestWithParam<PauseCase> {};

TEST_P(PausedCable, CostsTimeNotTheFile) {
  const PauseCase& c = GetParam();
  ASSERT_TRUE(e2e::fs::exists(e2e::cable_binary())) << e2e::cable_binary();
  const std::string data = e2e::random_bytes(150 * 1024, 12);
  PauseRun run = run_paused(c, data);
  // The pause may fall between a frame's SOH and its number, which the receiver waits for half a
  // second only: that frame is lost, and the sender, which the lines let run some 140 blocks
  // ahead in the 10 s, is beyond the 128 it can go back. Where the pause falls is chance (one
  // run in some sixty); such a run is taken once more, and the file must then arrive.
  if (run.received != 0 && run.consoles.find("  Sender ran too far ahead") != std::string::npos) {
    std::printf("the pause lost a frame start; once more\n%s\n", run.consoles.c_str());
    run = run_paused(c, data);
  }
  EXPECT_EQ(run.sent, 0) << run.consoles;
  EXPECT_EQ(run.received, 0) << run.consoles;
  EXPECT_TRUE(run.got == data) << "the file did not arrive whole: " << run.got.size() << " bytes\n"
                               << run.consoles;
  std::printf("150 KB with a 10 s pause: %.1f s\n", run.seconds);
}

auto peer_name = [](const auto& info) {
  return std::string(info.param == Peer::kPty ? "Pty" : "Tcp");
};
INSTANTIATE_TEST_SUITE_P(Peers, StalledLine, testing::Values(Peer::kPty, Peer::kTcp), peer_name);
// Only the pty: at the UART's 38400 bps the TCP buffers would take half a minute to fill.
INSTANTIATE_TEST_SUITE_P(Peers, StalledLineBuiltinDriver, testing::Values(Peer::kPty), peer_name);

INSTANTIATE_TEST_SUITE_P(Links, PausedCable,
                         testing::Values(PauseCase{Peer::kPty, false}, PauseCase{Peer::kTcp, false},
                                         PauseCase{Peer::kPty, true}, PauseCase{Peer::kTcp, true}),
                         [](const auto& info) {
                           return std::string(info.param.link == Peer::kPty ? "Pty" : "Tcp") +
                                  (info.param.builtin ? "BuiltinDriver" : "ResidentDriver");
                         });

}  // namespace

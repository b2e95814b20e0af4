// Fault runs: one file between two real brivo processes over the virtual cable or TCP, with a
// fault on the way, and a verdict on how it ended.
//
// A run starts the two ends the way a person would (on the cable the end that must be there
// first starts first), optionally on terminals of their own, applies its disturbance (a signal to
// one end once the receiver holds so much data, a file size limit, an older file under the final
// name, a late receiver, cable options), waits for both ends within a limit and then judges: the
// file arrived intact and both ends said so; it failed cleanly on both sides; it arrived but an end
// reported failure; or something was lost, misreported, left unsafe or hung. The last must never
// happen. The same runs serve the fast cases of the suite and the long runs of fault_runs.
#pragma once

#include <poll.h>
#include <pty.h>
#include <termios.h>

#include <atomic>
#include <mutex>
#include <regex>
#include <string>
#include <thread>

#include "e2e/e2e_kit.h"

namespace faults {

namespace fs = std::filesystem;
using e2e::Child;
using e2e::Clock;
using e2e::milliseconds;

// relay: TCP through the cable's two listening ends, which take the case's cable options; both
// ends connect to it.
enum class Link { cable, tcp, relay };
// A typist is a person at a terminal on the far end of the line, typing commands: no protocol at
// all. It types until the other end has ended and is not judged.
enum class Role { sender, receiver, typist };
enum class End { none, a, b };  // end a is the cable's first end, or the TCP connecting end

struct FaultCase {
  std::string name;
  Link link = Link::tcp;
  bool overdrive = false;
  size_t file_size = 100 * 1024;
  // Passed to the cable; "{seed}" becomes the run's seed, "{seed%N}" the seed modulo N plus 1.
  std::vector<std::string> cable_options;
  Role role_a = Role::sender;
  Role role_b = Role::receiver;
  // A signal for one end, sent once the receiver's temporary file holds this many bytes.
  End signal_to = End::none;
  int signal = 0;
  int64_t signal_after = 64 * 1024;
  // After the signalled end is gone the harness ends its peer instead of waiting for the peer's
  // own timeouts; the peer is then not judged.
  bool judge_signalled_only = false;
  long receiver_file_limit = 0;  // ulimit -f of the receiver (512-byte blocks); 0: none
  bool existing_final = false;  // an older file of the final name waits in the receiver's directory
  bool terminals = false;       // each end's standard input and output is a terminal of its own
  milliseconds start_b_after{0};  // end b starts this long after end a is ready (cable only)
  milliseconds limit{150000};
  long rate = 0;  // both ends set their port to this rate (/B), as they would for a real line
  std::vector<std::string> env;  // more environment for both ends, such as BRIVO_FOSSIL=none
  // Arguments the sender gets before the file, and what to make in its directory first.
  std::vector<std::string> sender_arguments;
  std::function<void(const fs::path& sender_dir)> prepare;
  // A run of its own kind (two pairs, an operator, a stalled line) in place of run_fault.
  std::function<struct RunResult(uint32_t seed, const fs::path& work)> runner;
};

enum class Verdict { intact, failed_cleanly, arrived_reported_failed, lost_or_misreported, hung };

inline const char* verdict_name(Verdict v) {
  switch (v) {
    case Verdict::intact:
      return "intact";
    case Verdict::failed_cleanly:
      return "failed cleanly";
    case Verdict::arrived_reported_failed:
      return "arrived, reported failed";
    case Verdict::lost_or_misreported:
      return "lost or misreported";
    case Verdict::hung:
      return "hung";
  }
  return "?";
}

struct RunResult {
  Verdict verdict = Verdict::hung;
  std::string why;
  std::string consoles;
  double seconds = 0;
  std::optional<int> status_a, status_b;
  std::string console_a, console_b;
};

constexpr char kFileName[] = "data.bin";
constexpr char kTemporaryName[] = "-TMPFILE.$$$";
// A receiver's temporary file: the first name, or a numbered one beside it ("-TMPFILE.$$1" to
// "-TMPFILE.$99") taken while another receiver held the first.
inline bool is_temporary_name(const std::string& name) {
  static const std::regex numbered(R"(-TMPFILE\.(\$\$\$|\$\$[1-9]|\$[1-9][0-9]))");
  return std::regex_match(name, numbered);
}
constexpr char kOlderFile[] = "an older file that must stay whole";

inline std::string replace_all(std::string text, const std::string& from, const std::string& to) {
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

// "{seed}" and "{seed%N}" in a cable option.
inline std::string with_seed(std::string option, uint32_t seed) {
  option = replace_all(option, "{seed}", std::to_string(seed));
  for (size_t at = option.find("{seed%"); at != std::string::npos; at = option.find("{seed%")) {
    const size_t end = option.find('}', at);
    if (end == std::string::npos) break;
    const uint32_t n = static_cast<uint32_t>(std::stoul(option.substr(at + 6, end - at - 6)));
    option.replace(at, end - at + 1, std::to_string(seed % (n == 0 ? 1 : n) + 1));
  }
  return option;
}

inline std::vector<std::string> with_line(std::vector<std::string> env, const std::string& line) {
  env.push_back(line);
  return env;
}

// A terminal for one end: a pty whose master the harness drains, so that the program never
// blocks on its console, and whose settings before the run are kept for the check after it.
class Terminal {
 public:
  Terminal() {
    if (::openpty(&master_, &slave_, nullptr, nullptr, nullptr) != 0) return;
    // Runs go on side by side: another run's children must not inherit this terminal.
    ::fcntl(master_, F_SETFD, FD_CLOEXEC);
    ::fcntl(slave_, F_SETFD, FD_CLOEXEC);
    path_ = ::ttyname(slave_);
    ::tcgetattr(slave_, &before_);
    drain_ = std::thread([this] { drain(); });
  }
  ~Terminal() {
    stop_ = true;
    if (drain_.joinable()) drain_.join();
    if (slave_ >= 0) ::close(slave_);
    if (master_ >= 0) ::close(master_);
  }
  const std::string& path() const { return path_; }
  // Keys typed at the terminal, as an operator would.
  void type(const std::string& keys) {
    if (master_ >= 0) (void)!::write(master_, keys.data(), keys.size());
  }
  std::string text() {
    std::lock_guard<std::mutex> lock(mutex_);
    return text_;
  }
  // Empty when the settings are what they were before the run, else what differs.
  std::string changes() const {
    termios now{};
    if (::tcgetattr(slave_, &now) != 0) return "settings unreadable";
    std::string diff;
    if (now.c_iflag != before_.c_iflag) diff += " iflag";
    if (now.c_oflag != before_.c_oflag) diff += " oflag";
    if (now.c_lflag != before_.c_lflag) diff += " lflag";
    if (now.c_cflag != before_.c_cflag) diff += " cflag";
    if (std::memcmp(now.c_cc, before_.c_cc, sizeof now.c_cc) != 0) diff += " cc";
    return diff;
  }

 private:
  void drain() {
    while (!stop_) {
      pollfd p{master_, POLLIN, 0};
      if (::poll(&p, 1, 20) <= 0) continue;
      char buffer[4096];
      const ssize_t n = ::read(master_, buffer, sizeof buffer);
      if (n <= 0) {
        std::this_thread::sleep_for(milliseconds(5));
        continue;
      }
      std::lock_guard<std::mutex> lock(mutex_);
      text_.append(buffer, static_cast<size_t>(n));
    }
  }

  int master_ = -1;
  int slave_ = -1;
  std::string path_;
  termios before_{};
  std::thread drain_;
  std::atomic<bool> stop_{false};
  std::mutex mutex_;
  std::string text_;
};

// A cable end's line settings, set to marks of our own before the run (the program makes them raw
// and must put them back) and compared after it.
class LineMarks {
 public:
  explicit LineMarks(const std::string& path) : path_(path) {
    const int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return;
    termios t{};
    if (::tcgetattr(fd, &t) == 0) {
      t.c_cc[VMIN] = 0;
      t.c_cc[VTIME] = 7;
      ok_ = ::tcsetattr(fd, TCSANOW, &t) == 0 && ::tcgetattr(fd, &marked_) == 0;
    }
    ::close(fd);
  }
  std::string changes() const {
    if (!ok_) return "";
    const int fd = ::open(path_.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return "";  // the cable has gone with its ends
    termios now{};
    const bool read = ::tcgetattr(fd, &now) == 0;
    ::close(fd);
    if (!read) return "";
    return now.c_cc[VMIN] == marked_.c_cc[VMIN] && now.c_cc[VTIME] == marked_.c_cc[VTIME] &&
                   now.c_lflag == marked_.c_lflag && now.c_iflag == marked_.c_iflag
               ? ""
               : "line settings not restored";
  }

 private:
  std::string path_;
  termios marked_{};
  bool ok_ = false;
};

// What one end did.
struct EndReport {
  Role role;
  std::optional<int> status;
  std::string console;
  bool killed_by_harness = false;  // the run's SIGKILL, or ended by the harness afterwards
  bool signalled = false;
  std::string terminal_changes;
  std::string line_changes;
  fs::path dir;
};

inline bool claims_success(const EndReport& e) {
  const char* line = e.role == Role::sender ? "One file sent." : "One file received.";
  return e.console.find(line) != std::string::npos;
}

inline Verdict judge(const FaultCase& c, const std::string& source, const EndReport& a,
                     const EndReport& b, std::string& why) {
  const EndReport* ends[] = {&a, &b};
  for (const EndReport* e : ends) {
    if (!e->status && !e->killed_by_harness) {
      why = std::string(e == &a ? "end a" : "end b") + " did not end within the limit";
      return Verdict::hung;
    }
  }
  // What the receiving directories hold under the final name.
  bool arrived = false;
  for (const EndReport* e : ends) {
    if (e->role != Role::receiver) continue;
    const fs::path final_path = e->dir / kFileName;
    const bool exists = fs::exists(final_path);
    const std::string got = exists ? e2e::read_file(final_path) : "";
    if (exists && got == source && c.role_a != c.role_b) {
      arrived = true;
    } else if (exists && !(c.existing_final && got == kOlderFile)) {
      why =
          "a final file that differs from the sent one (" + std::to_string(got.size()) + " bytes)";
      return Verdict::lost_or_misreported;
    } else if (!exists && c.existing_final) {
      why = "the older file under the final name is gone";
      return Verdict::lost_or_misreported;
    }
    for (const auto& entry : fs::directory_iterator(e->dir)) {
      const std::string name = entry.path().filename().string();
      if (name != kFileName && !is_temporary_name(name)) {
        why = "an unexpected file " + name;
        return Verdict::lost_or_misreported;
      }
    }
  }
  for (const EndReport* e : ends) {
    if (!e->terminal_changes.empty()) {
      why = "terminal settings not restored:" + e->terminal_changes;
      return Verdict::lost_or_misreported;
    }
    if (!e->line_changes.empty()) {
      why = e->line_changes;
      return Verdict::lost_or_misreported;
    }
  }
  bool all_ok = true;
  for (const EndReport* e : ends) {
    const bool ok = e->status == 0 && claims_success(*e);
    all_ok = all_ok && ok;
    if (!arrived && (claims_success(*e) || (e->status == 0 && e->role == Role::sender))) {
      why = std::string(e->role == Role::sender ? "the sender" : "the receiver") +
            " reported success, but the file did not arrive";
      return Verdict::lost_or_misreported;
    }
    // An end that lives through the fault and fails must say so with a non-zero status; a
    // receiver whose batch the sender still ended may truthfully end with 0 and no files.
    if (!arrived && !e->killed_by_harness && !e->signalled && e->status == 0 &&
        e->console.find("No files received.") == std::string::npos) {
      why = "an end failed with exit status 0";
      return Verdict::lost_or_misreported;
    }
    if (e->signalled && e->status == 0 && !arrived) {
      why = "a signalled end exited 0";
      return Verdict::lost_or_misreported;
    }
  }
  if (arrived && all_ok) return Verdict::intact;
  if (arrived) {
    why = "arrived, but an end reported failure";
    return Verdict::arrived_reported_failed;
  }
  return Verdict::failed_cleanly;
}

inline std::vector<std::string> brivo_argv(Role role, bool overdrive, long file_limit, long rate,
                                           const std::vector<std::string>& before_file = {}) {
  std::vector<std::string> argv;
  if (role == Role::receiver && file_limit > 0) {
    argv = {"/bin/sh", "-c", "ulimit -f " + std::to_string(file_limit) + " && exec \"$@\"", "sh"};
  }
  argv.push_back(e2e::brivo_binary());
  if (overdrive) argv.push_back("/O");
  if (rate > 0) argv.push_back("/B" + std::to_string(rate));
  if (role == Role::sender) {
    argv.push_back("T");
    argv.insert(argv.end(), before_file.begin(), before_file.end());
    argv.push_back(kFileName);
  } else {
    argv.push_back("R");
  }
  return argv;
}

// One run of a case in `work` (a fresh directory), with the data and the cable's faults drawn from
// the seed.
inline RunResult run_fault(const FaultCase& c, uint32_t seed, const fs::path& work) {
  RunResult result;
  const fs::path logs = work / "logs";
  const fs::path dir_a = work / "a";
  const fs::path dir_b = work / "b";
  for (const fs::path& d : {logs, dir_a, dir_b}) fs::create_directories(d);
  const std::string source = e2e::random_bytes(c.file_size, seed);
  for (const auto& [role, dir] : {std::pair{c.role_a, dir_a}, std::pair{c.role_b, dir_b}}) {
    if (role == Role::sender) e2e::write_file(dir / kFileName, source);
    if (role == Role::sender && c.prepare) c.prepare(dir);
    if (role == Role::receiver && c.existing_final) e2e::write_file(dir / kFileName, kOlderFile);
  }

  std::unique_ptr<e2e::Cable> cable;
  std::string line_a;
  std::string line_b;
  if (c.link == Link::cable || c.link == Link::relay) {
    std::vector<std::string> options;
    if (c.link == Link::relay) options = {"tcp-listen:0", "tcp-listen:0"};
    for (const std::string& o : c.cable_options) options.push_back(with_seed(o, seed));
    cable = std::make_unique<e2e::Cable>(logs, options);
    if (!cable->ready()) {
      result.why = "the cable did not start: " + cable->child().console();
      return result;
    }
    line_a = cable->a();
    line_b = cable->b();
  } else {
    const std::string port = std::to_string(e2e::free_tcp_port());
    line_a = "tcp:127.0.0.1:" + port;
    line_b = "tcp-listen:127.0.0.1:" + port;
  }
  std::unique_ptr<LineMarks> marks_a;
  std::unique_ptr<LineMarks> marks_b;
  if (c.link == Link::cable) {
    marks_a = std::make_unique<LineMarks>(line_a);
    marks_b = std::make_unique<LineMarks>(line_b);
  }
  std::unique_ptr<Terminal> tty_a;
  std::unique_ptr<Terminal> tty_b;
  if (c.terminals) {
    tty_a = std::make_unique<Terminal>();
    tty_b = std::make_unique<Terminal>();
  }
  const auto start = [&](const char* name, Role role, const fs::path& dir, const std::string& line,
                         Terminal* tty) {
    if (role == Role::typist) {
      return std::make_unique<Child>(
          name,
          std::vector<std::string>{"/bin/sh", "-c",
                                   "while :; do printf 'dir C:\\*.*\\r'; sleep 0.3;"
                                   " printf 'copy a.txt b.txt\\r\\n'; sleep 0.5; done > \"$0\"",
                                   line},
          std::vector<std::string>{}, dir, logs);
    }
    return std::make_unique<Child>(
        name,
        brivo_argv(role, c.overdrive, role == Role::receiver ? c.receiver_file_limit : 0, c.rate,
                   c.sender_arguments),
        with_line(c.env, "BRIVO_COM3=" + line), dir, logs,
        tty != nullptr ? fs::path(tty->path()) : fs::path());
  };

  const Clock::time_point began = Clock::now();
  std::unique_ptr<Child> a;
  std::unique_ptr<Child> b;
  if (c.link == Link::cable) {
    // The end that must be there first: whichever starts first, its first bytes must not be lost.
    a = start("a", c.role_a, dir_a, line_a, tty_a.get());
    e2e::wait_until([&] { return a->holds_open(line_a) || a->poll(); }, milliseconds(10000));
    std::this_thread::sleep_for(c.start_b_after);
    b = start("b", c.role_b, dir_b, line_b, tty_b.get());
  } else if (c.link == Link::relay) {
    // End a first, so that the receiver's first request finds it there.
    a = start("a", c.role_a, dir_a, line_a, tty_a.get());
    const int port = std::stoi(line_a.substr(line_a.rfind(':') + 1));
    e2e::wait_until([&] { return e2e::tcp_connected_to(port) || a->poll(); },
                    milliseconds(10000));
    std::this_thread::sleep_for(c.start_b_after);
    b = start("b", c.role_b, dir_b, line_b, tty_b.get());
  } else {
    b = start("b", c.role_b, dir_b, line_b, tty_b.get());
    e2e::wait_until(
        [&] {
          return e2e::waits_for_peer(tty_b ? tty_b->text() : b->out()) || b->poll();
        },
        milliseconds(60000));
    a = start("a", c.role_a, dir_a, line_a, tty_a.get());
  }

  EndReport ra{c.role_a, {}, {}, false, false, {}, {}, dir_a};
  EndReport rb{c.role_b, {}, {}, false, false, {}, {}, dir_b};
  const fs::path temporary = (c.role_b == Role::receiver ? dir_b : dir_a) / kTemporaryName;
  bool signal_sent = c.signal_to == End::none;
  const Clock::time_point deadline = began + c.limit;
  const auto ended = [](Child& child, EndReport& report) {
    if (report.role != Role::typist || child.poll()) return child.poll().has_value();
    return false;
  };
  while (Clock::now() < deadline && !(ended(*a, ra) && ended(*b, rb))) {
    // A typist goes on until the other end is done.
    if (ra.role == Role::typist && b->poll() && !a->poll()) {
      ra.killed_by_harness = true;
      a->kill();
    }
    if (rb.role == Role::typist && a->poll() && !b->poll()) {
      rb.killed_by_harness = true;
      b->kill();
    }
    if (!signal_sent) {
      std::error_code ec;
      const auto size = fs::file_size(temporary, ec);
      if (!ec && static_cast<int64_t>(size) >= c.signal_after) {
        Child& target = c.signal_to == End::a ? *a : *b;
        EndReport& report = c.signal_to == End::a ? ra : rb;
        ::kill(target.pid(), c.signal);
        report.signalled = true;
        report.killed_by_harness = c.signal == SIGKILL;
        signal_sent = true;
      }
    }
    if (c.judge_signalled_only && signal_sent && c.signal_to != End::none) {
      Child& target = c.signal_to == End::a ? *a : *b;
      Child& peer = c.signal_to == End::a ? *b : *a;
      EndReport& peer_report = c.signal_to == End::a ? rb : ra;
      if (target.poll() && !peer.poll()) {
        peer_report.killed_by_harness = true;
        peer.kill();
      }
    }
    std::this_thread::sleep_for(milliseconds(2));
  }
  result.seconds = std::chrono::duration<double>(Clock::now() - began).count();
  for (auto [child, report] : {std::pair{a.get(), &ra}, std::pair{b.get(), &rb}}) {
    report->status = child->poll();
    if (!report->status) child->kill();  // hung: judged as such below
  }
  // Give a drain thread a moment for the last console bytes.
  if (c.terminals) std::this_thread::sleep_for(milliseconds(50));
  ra.console = tty_a ? tty_a->text() : a->out();
  rb.console = tty_b ? tty_b->text() : b->out();
  if (tty_a && !(ra.killed_by_harness && ra.signalled)) ra.terminal_changes = tty_a->changes();
  if (tty_b && !(rb.killed_by_harness && rb.signalled)) rb.terminal_changes = tty_b->changes();
  if (marks_a && !(ra.killed_by_harness && ra.signalled)) ra.line_changes = marks_a->changes();
  if (marks_b && !(rb.killed_by_harness && rb.signalled)) rb.line_changes = marks_b->changes();

  result.verdict = judge(c, source, ra, rb, result.why);
  result.status_a = ra.status;
  result.status_b = rb.status;
  result.console_a = ra.console;
  result.console_b = rb.console;
  const auto shown = [](std::string text) {
    for (char& ch : text) {
      if (ch == '\r') ch = '\n';
    }
    return text;
  };
  result.consoles = "[a]\n" + shown(ra.console) + "\n[a stderr]\n" + a->err() + "\n[a trace]\n" +
                    a->trace_tail() + "\n[b]\n" + shown(rb.console) + "\n[b stderr]\n" + b->err() +
                    "\n[b trace]\n" + b->trace_tail();
  if (cable) result.consoles += "\n[cable]\n" + cable->child().console();
  return result;
}

}  // namespace faults

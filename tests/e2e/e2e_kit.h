// Tools for tests that run real programs: child processes, temporary directories, the virtual
// cable, free TCP ports and files with dates.
//
// A Child is started with posix_spawn, with standard input from /dev/null (a background program
// must not touch the terminal) and its standard output and error in files of the test's own
// directory, so nothing is lost to pipe buffers and a test can look at the console text while the
// program runs. Every child is killed when its owner goes out of scope, on every path out of a
// test. Waiting is always for a condition with a deadline, checked every few milliseconds.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iomanip>
#include <iterator>
#include <memory>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace e2e {

namespace fs = std::filesystem;
using std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;

inline std::string brivo_binary() {
  return std::string(BRIVO_BINARY_DIR) + "/brivo";
}
inline std::string cable_binary() {
  return std::string(BRIVO_BINARY_DIR) + "/brivo_cable";
}

// Waits until `done` holds or the time is up; returns whether it held.
inline bool wait_until(const std::function<bool()>& done, milliseconds limit) {
  const Clock::time_point deadline = Clock::now() + limit;
  while (!done()) {
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(milliseconds(2));
  }
  return true;
}

// Waits until `done` holds for as long as the programs show progress (`progress` changes, looked
// at a few times a second): a slow machine makes a run slower, never a failure; only `stall`
// without anything new, or `cap` in all, ends the wait. Returns whether `done` held.
inline bool wait_while_progressing(const std::function<bool()>& done,
                                   const std::function<std::string()>& progress, milliseconds stall,
                                   milliseconds cap) {
  const Clock::time_point end = Clock::now() + cap;
  std::string seen = progress();
  Clock::time_point moved = Clock::now();
  Clock::time_point looked = moved;
  while (!done()) {
    const Clock::time_point now = Clock::now();
    if (now >= end || now - moved >= stall) return false;
    if (now - looked >= milliseconds(200)) {
      looked = now;
      std::string latest = progress();
      if (latest != seen) {
        seen = std::move(latest);
        moved = now;
      }
    }
    std::this_thread::sleep_for(milliseconds(2));
  }
  return true;
}

inline std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline void write_file(const fs::path& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// Bytes that look like nothing in particular, the same for the same seed.
inline std::string random_bytes(size_t size, uint32_t seed) {
  std::mt19937 generator(seed);
  std::string bytes(size, '\0');
  for (char& c : bytes) c = static_cast<char>(generator() & 0xFF);
  return bytes;
}

// Local time given as "YYYY-MM-DD HH:MM:SS", as seconds since 1970.
inline time_t local_time(const char* text) {
  std::tm tm{};
  std::istringstream in(text);
  in >> std::get_time(&tm, "%Y-%m-%d %H:%M:%S");
  tm.tm_isdst = -1;
  return std::mktime(&tm);
}

inline void set_mtime(const fs::path& path, time_t when) {
  const timespec times[2] = {{when, 0}, {when, 0}};
  ::utimensat(AT_FDCWD, path.c_str(), times, 0);
}

inline time_t mtime_of(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return -1;
  return st.st_mtime;
}

inline bool on_path(const std::string& tool) {
  const char* path = std::getenv("PATH");
  std::istringstream dirs(path != nullptr ? path : "");
  std::string dir;
  while (std::getline(dirs, dir, ':')) {
    if (!dir.empty() && ::access((fs::path(dir) / tool).c_str(), X_OK) == 0) return true;
  }
  return false;
}

// The last `count` records of a program's trace (BRIVO_TRACE), oldest first: the file is a ring
// of text lines, each led by its sequence number, and lines never written are zeros.
inline std::string trace_tail(const fs::path& path, size_t count) {
  std::istringstream in(read_file(path));
  std::vector<std::pair<unsigned long long, std::string>> records;
  std::string line;
  while (std::getline(in, line)) {
    const size_t start = line.find_first_not_of('\0');
    if (start == std::string::npos) continue;
    line.erase(0, start);
    line.erase(line.find_last_not_of(' ') + 1);
    records.emplace_back(std::strtoull(line.c_str(), nullptr, 10), line);
  }
  std::sort(records.begin(), records.end());
  std::string text;
  for (size_t i = records.size() > count ? records.size() - count : 0; i < records.size(); ++i) {
    text += records[i].second + "\n";
  }
  return text;
}

// The seconds the receiver sat out waiting, by its negative replies after the header: 3 s of
// silence for each "Time", and in Overdrive 20 s for a frame that stopped short ("Short"). In
// windowed mode a frame cut short by the go-back costs half a second, which is no stall.
inline int seconds_sat_out(const std::string& receiver_out, bool overdrive) {
  int seconds = 0;
  const std::string kNak = "NAK block ";
  for (size_t at = 0; (at = receiver_out.find(kNak, at)) != std::string::npos; ++at) {
    const size_t end = receiver_out.find_first_of("\r\n", at);
    const std::string reply = receiver_out.substr(at, end - at);
    if (reply.rfind(kNak + "0 ", 0) == 0) continue;
    if (reply.find(" Time") != std::string::npos) seconds += 3;
    if (overdrive && reply.find(" Short") != std::string::npos) seconds += 20;
  }
  return seconds;
}

class TempDir {
 public:
  TempDir() {
    std::string pattern = (fs::temp_directory_path() / "brivo-e2e-XXXXXX").string();
    if (::mkdtemp(pattern.data()) != nullptr) path_ = pattern;
  }
  ~TempDir() {
    std::error_code ignored;
    if (!path_.empty()) fs::remove_all(path_, ignored);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const fs::path& path() const { return path_; }
  fs::path operator/(const std::string& name) const { return path_ / name; }

 private:
  fs::path path_;
};

// A program run in the background. Its console goes to NAME.out and NAME.err in `log_dir`; with
// a `tty`, its standard input and output are that device instead, as for a program that talks on
// the terminal it was started on, and NAME.out stays empty.
class Child {
 public:
  Child(const std::string& name, const std::vector<std::string>& argv,
        const std::vector<std::string>& env, const fs::path& cwd, const fs::path& log_dir,
        const fs::path& tty = {})
      : out_path_(log_dir / (name + ".out")),
        err_path_(log_dir / (name + ".err")),
        trace_path_(log_dir / (name + ".trace")) {
    // The child's environment: ours without the port wiring, which each test gives explicitly.
    std::vector<std::string> env_text;
    for (char** e = environ; *e != nullptr; ++e) {
      if (std::strncmp(*e, "BRIVO_", 6) != 0) env_text.emplace_back(*e);
    }
    env_text.insert(env_text.end(), env.begin(), env.end());
    // Every brivo child keeps a trace of its stand-in PC, for the failure message of a run that
    // stalled; a trace the test names comes first, and so is the one taken.
    env_text.push_back("BRIVO_TRACE=" + trace_path_.string());
    std::vector<char*> envp;
    for (std::string& e : env_text) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::vector<std::string> args = argv;
    std::vector<char*> argp;
    for (std::string& a : args) argp.push_back(a.data());
    argp.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (tty.empty()) {
      posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
      posix_spawn_file_actions_addopen(&actions, 1, out_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                       0644);
    } else {
      write_file(out_path_, "");
      posix_spawn_file_actions_addopen(&actions, 0, tty.c_str(), O_RDWR | O_NOCTTY, 0);
      posix_spawn_file_actions_adddup2(&actions, 0, 1);
    }
    posix_spawn_file_actions_addopen(&actions, 2, err_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0644);
    posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
    // Its own process group, so that a terminal's Ctrl-C reaches the test, which then kills it.
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attributes, 0);
    if (posix_spawnp(&pid_, argp[0], &actions, &attributes, argp.data(), envp.data()) != 0) {
      pid_ = -1;
    }
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
  }
  ~Child() { kill(); }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  bool started() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }

  // The exit status once the child has ended (128 + N after signal N), else nothing.
  std::optional<int> poll() {
    if (status_ || pid_ <= 0) return status_;
    int raw = 0;
    if (::waitpid(pid_, &raw, WNOHANG) == pid_) {
      status_ = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
    }
    return status_;
  }
  std::optional<int> wait(milliseconds limit) {
    wait_until([this] { return poll().has_value(); }, limit);
    return poll();
  }
  // Asks the child to end, then makes sure it has.
  void kill() {
    if (pid_ <= 0 || poll()) return;
    ::kill(pid_, SIGTERM);
    if (!wait(milliseconds(2000))) {
      ::kill(pid_, SIGKILL);
      wait(milliseconds(5000));
    }
  }

  std::string out() const { return read_file(out_path_); }
  // How much the child has written to its console: a protocol shows its progress there.
  uintmax_t out_size() const {
    std::error_code ec;
    const uintmax_t size = fs::file_size(out_path_, ec);
    return ec ? 0 : size;
  }
  std::string err() const { return read_file(err_path_); }
  // The console for a failure message, carriage returns shown as line breaks.
  std::string console() const {
    std::string text = out();
    for (char& c : text) {
      if (c == '\r') c = '\n';
    }
    const std::string errors = err();
    return errors.empty() ? text : text + "\n[stderr]\n" + errors;
  }

  // The last records of the child's trace, for a failure message; empty when it kept none.
  std::string trace_tail(size_t count = kTraceTail) const {
    return e2e::trace_tail(trace_path_, count);
  }
  static constexpr size_t kTraceTail = 40;
  // The console and the trace's tail, under a heading of the child's name.
  std::string report(const std::string& name) const {
    std::string text = "[" + name + "]\n" + console();
    const std::string trace = trace_tail();
    if (!trace.empty()) text += "\n[" + name + " trace]\n" + trace;
    return text;
  }

  // Whether the child holds `path` open, as one of its descriptors.
  bool holds_open(const fs::path& path) const {
    std::error_code ec;
    const fs::path target = fs::canonical(path, ec);
    for (const auto& entry : fs::directory_iterator("/proc/" + std::to_string(pid_) + "/fd", ec)) {
      std::error_code link_ec;
      if (fs::read_symlink(entry.path(), link_ec) == target) return true;
    }
    return false;
  }

 private:
  pid_t pid_ = -1;
  std::optional<int> status_;
  fs::path out_path_;
  fs::path err_path_;
  fs::path trace_path_;
};

// The virtual null-modem cable, with its two slave paths.
class Cable {
 public:
  Cable(const fs::path& log_dir, const std::vector<std::string>& options = {},
        const std::string& name = "cable") {
    std::vector<std::string> argv = {cable_binary()};
    argv.insert(argv.end(), options.begin(), options.end());
    child_ = std::make_unique<Child>(name, argv, std::vector<std::string>{}, log_dir, log_dir);
    // Ready once both paths are printed.
    wait_until(
        [this] {
          std::istringstream lines(child_->out());
          std::string a;
          std::string b;
          if (std::getline(lines, a) && std::getline(lines, b) && lines.good()) {
            a_ = a;
            b_ = b;
            return true;
          }
          return child_->poll().has_value();
        },
        milliseconds(20000));
  }
  bool ready() const { return !a_.empty() && !b_.empty(); }
  const std::string& a() const { return a_; }
  const std::string& b() const { return b_; }
  Child& child() { return *child_; }

 private:
  std::unique_ptr<Child> child_;
  std::string a_;
  std::string b_;
};

// A TCP port on the loopback interface that nobody uses at the moment.
inline int free_tcp_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  int port = -1;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
    port = ntohs(address.sin_port);
  }
  ::close(fd);
  return port;
}

// Whether the kernel's TCP table has a socket in `state` (0A: listening, 01: established) whose
// local address (or, with remote, whose peer's address) has the port.
inline bool tcp_table_has(int port, const char* state_wanted, bool remote_port) {
  std::ifstream table("/proc/net/tcp");
  std::string line;
  char wanted[16];
  std::snprintf(wanted, sizeof wanted, ":%04X", port);
  while (std::getline(table, line)) {
    // "  sl  local_address rem_address   st ..."
    std::istringstream fields(line);
    std::string slot;
    std::string local;
    std::string remote;
    std::string state;
    fields >> slot >> local >> remote >> state;
    const std::string& address = remote_port ? remote : local;
    if (address.size() >= 5 && address.substr(address.size() - 5) == wanted &&
        state == state_wanted) {
      return true;
    }
  }
  return false;
}

// Whether something listens on the loopback port, read from the kernel's socket table: a test
// connection would be taken as the one peer a listening line waits for.
inline bool tcp_listening(int port) { return tcp_table_has(port, "0A", false); }

// Whether a program's console says its tcp-listen: line listens: on a busy machine another test
// may listen on the same free port first, so the port's state alone does not tell.
inline bool waits_for_peer(const std::string& console) {
  return console.find(" waits for its peer on ") != std::string::npos;
}

// Whether a connection to the loopback port is established.
inline bool tcp_connected_to(int port) { return tcp_table_has(port, "01", true); }

}  // namespace e2e

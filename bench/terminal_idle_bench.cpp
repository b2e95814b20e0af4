// Idle cost of the interactive terminal: brivo started without a mode on a pty of its own (its
// console, in raw mode as on a person's terminal) with COM3 on a second pty whose master this
// program holds and keeps silent. After the greeting it measures the CPU time the process uses
// over a wait (user and system, from /proc/PID/stat) as a share of one core, then quits it with
// ESC q.
//
// Usage: terminal_idle_bench BRIVO [SECONDS]   (default 20 s)
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

namespace {

using Clock = std::chrono::steady_clock;

int open_master(std::string& slave) {
  const int master = posix_openpt(O_RDWR | O_NOCTTY);
  if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) return -1;
  slave = ptsname(master);
  return master;
}

// The process's user and system time in seconds.
double cpu_seconds(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // Fields after the command name, which is in parentheses and may hold spaces.
  std::istringstream fields(text.substr(text.rfind(')') + 2));
  std::string field;
  unsigned long long utime = 0, stime = 0;
  for (int i = 3; i <= 15 && fields >> field; ++i) {
    if (i == 14) utime = std::stoull(field);
    if (i == 15) stime = std::stoull(field);
  }
  return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// Reads the console until `text` has come or the time is up.
bool wait_for(int master, const std::string& text, int seconds) {
  std::string got;
  const auto deadline = Clock::now() + std::chrono::seconds(seconds);
  while (got.find(text) == std::string::npos && Clock::now() < deadline) {
    pollfd p{master, POLLIN, 0};
    if (poll(&p, 1, 100) <= 0) continue;
    char buffer[1024];
    const ssize_t n = read(master, buffer, sizeof buffer);
    if (n <= 0) return false;
    got.append(buffer, static_cast<size_t>(n));
  }
  return got.find(text) != std::string::npos;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s BRIVO [SECONDS]\n", argv[0]);
    return 2;
  }
  const int seconds = argc > 2 ? std::atoi(argv[2]) : 20;
  std::string console_path, line_path;
  const int console = open_master(console_path);
  const int line = open_master(line_path);
  if (console < 0 || line < 0) {
    std::perror("posix_openpt");
    return 1;
  }
  const std::string wiring = "BRIVO_COM3=" + line_path;
  const pid_t pid = fork();
  if (pid == 0) {
    setsid();
    const int tty = open(console_path.c_str(), O_RDWR);  // the controlling terminal
    dup2(tty, 0);
    dup2(tty, 1);
    putenv(const_cast<char*>(wiring.c_str()));
    putenv(const_cast<char*>("BRIVO_COM4=/nonexistent/tty"));
    execl(argv[1], argv[1], static_cast<char*>(nullptr));
    _exit(127);
  }
  if (!wait_for(console, "At your service, Boss!", 10)) {
    std::fprintf(stderr, "terminal_idle_bench: no greeting from %s\n", argv[1]);
    kill(pid, SIGTERM);
    return 1;
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(200));  // settled into its loop
  const double cpu_before = cpu_seconds(pid);
  const auto start = Clock::now();
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  const double wall = std::chrono::duration<double>(Clock::now() - start).count();
  const double cpu = cpu_seconds(pid) - cpu_before;
  std::printf("terminal idle: %.2f s, %.3f s CPU: %.2f%% of one core (target under 2%%)\n", wall,
              cpu, 100 * cpu / wall);

  const char quit[] = "\x1bq";
  if (write(console, quit, 2) != 2 || !wait_for(console, "Quit", 10)) kill(pid, SIGTERM);
  int status = 0;
  waitpid(pid, &status, 0);
  const bool quit_cleanly = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  if (!quit_cleanly) std::printf("terminal idle: brivo did not end with status 0 on ESC q\n");
  close(line);
  close(console);
  return quit_cleanly && 100 * cpu / wall < 2 ? 0 : 1;
}

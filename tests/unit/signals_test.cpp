// The restore registry and the ways out, each fatal case in a forked child.
#include "platform/pc/signals.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>
#include <vector>

namespace {

using platform::register_restore;
using platform::run_restore_actions;
using platform::unregister_restore;

// Everything that arrives on a descriptor until its writers are gone or a second passes quietly.
std::string drain(int fd) {
  std::string got;
  pollfd p{fd, POLLIN, 0};
  while (poll(&p, 1, 1000) > 0) {
    char buffer[64];
    const ssize_t n = read(fd, buffer, sizeof buffer);
    if (n <= 0) break;
    got.append(buffer, static_cast<size_t>(n));
  }
  return got;
}

// Waits for one byte, for at most a second.
char next_byte(int fd) {
  pollfd p{fd, POLLIN, 0};
  char byte = 0;
  if (poll(&p, 1, 1000) <= 0 || read(fd, &byte, 1) != 1) return 0;
  return byte;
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
  int fds[2] = {-1, -1};
};

// The child's restore action: it writes 'R' to the descriptor it is given.
void write_marker(void* fd) {
  (void)!write(*static_cast<int*>(fd), "R", 1);
}

void count(void* counter) {
  ++*static_cast<int*>(counter);
}

TEST(RestoreRegistry, RunsWhatIsRegisteredUntilUnregistered) {
  int first = 0, second = 0;
  const int a = register_restore(count, &first);
  const int b = register_restore(count, &second);
  ASSERT_GE(a, 0);
  ASSERT_GE(b, 0);
  EXPECT_NE(a, b);
  run_restore_actions();
  EXPECT_EQ(first, 1);
  EXPECT_EQ(second, 1);

  unregister_restore(a);
  unregister_restore(-1);
  run_restore_actions();
  EXPECT_EQ(first, 1);
  EXPECT_EQ(second, 2);
  unregister_restore(b);

  // A full table refuses, and a freed slot can be taken again.
  std::vector<int> slots;
  for (int slot; (slot = register_restore(count, &first)) >= 0 && slots.size() < 100;) {
    slots.push_back(slot);
  }
  EXPECT_LT(slots.size(), 100u);
  EXPECT_EQ(register_restore(count, &first), -1);
  unregister_restore(slots.back());
  EXPECT_EQ(register_restore(count, &first), slots.back());
  for (int slot : slots) unregister_restore(slot);
  first = 0;
  run_restore_actions();
  EXPECT_EQ(first, 0);
}

// A child with the handlers installed and a restore action that writes 'R' to `marker`; it
// writes 'S' once it is ready. Returns its pid.
pid_t start_child(int marker, bool hooked) {
  const pid_t child = fork();
  if (child != 0) return child;
  rlimit no_core{0, 0};
  setrlimit(RLIMIT_CORE, &no_core);
  static int fd;
  fd = marker;
  platform::install_signal_handlers();
  platform::set_break_hooked(hooked);
  register_restore(write_marker, &fd);
  (void)!write(marker, "S", 1);
  for (;;) pause();
}

TEST(SignalHandlers, FatalSignalsRestoreAndDieOfTheSignal) {
  for (const int sig : {SIGTERM, SIGHUP, SIGQUIT, SIGINT, SIGPIPE, SIGALRM, SIGUSR1, SIGUSR2,
                        SIGXCPU, SIGVTALRM, SIGPROF}) {
    SCOPED_TRACE(strsignal(sig));
    Pipe marker;
    const pid_t child = start_child(marker.fds[1], false);
    ASSERT_GT(child, 0);
    marker.close_writer();
    ASSERT_EQ(next_byte(marker.fds[0]), 'S');
    kill(child, sig);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFSIGNALED(status)) << status;
    if (WIFSIGNALED(status)) {
      EXPECT_EQ(WTERMSIG(status), sig);
    }
    EXPECT_EQ(drain(marker.fds[0]), "R");
  }
}

TEST(SignalHandlers, InterruptDoesNothingWhileTheBreakIsHooked) {
  Pipe marker, command;
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    static int fd;
    fd = marker.fds[1];
    platform::install_signal_handlers();
    platform::set_break_hooked(true);
    register_restore(write_marker, &fd);
    (void)!write(fd, "S", 1);
    // The interrupt comes while this read waits; it must carry on, not fail.
    char byte = 0;
    const ssize_t n = read(command.fds[0], &byte, 1);
    (void)!write(fd, n == 1 && byte == 'g' ? "A" : "E", 1);
    platform::set_break_hooked(false);
    (void)!write(fd, "U", 1);
    for (;;) pause();
  }
  ASSERT_EQ(next_byte(marker.fds[0]), 'S');
  usleep(20000);  // let the child reach its read
  kill(child, SIGINT);
  usleep(20000);
  ASSERT_EQ(write(command.fds[1], "g", 1), 1);
  EXPECT_EQ(next_byte(marker.fds[0]), 'A') << "the interrupt ended the read";
  EXPECT_EQ(next_byte(marker.fds[0]), 'U');

  kill(child, SIGINT);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGINT) << status;
  marker.close_writer();
  EXPECT_EQ(drain(marker.fds[0]), "R") << "restored only on the unhooked interrupt";
}

// Past the file size limit a write fails with EFBIG, for the writer to report; the process
// goes on.
TEST(SignalHandlers, FileSizeLimitFailsTheWriteInsteadOfEndingTheProcess) {
  char path[] = "/tmp/signals-test-XXXXXX";
  const int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    platform::install_signal_handlers();
    rlimit limit{100, 100};
    setrlimit(RLIMIT_FSIZE, &limit);
    char bytes[200] = {};
    const ssize_t first = write(fd, bytes, sizeof bytes);  // cut at the limit
    const ssize_t second = write(fd, bytes, sizeof bytes);
    _exit(first == 100 && second == -1 && errno == EFBIG ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  close(fd);
  unlink(path);
  EXPECT_TRUE(WIFEXITED(status)) << "died of signal " << (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
  EXPECT_EQ(WIFEXITED(status) ? WEXITSTATUS(status) : -1, 0);
}

TEST(ExitProcess, FlushesOutputRunsRestoreActionsAndExitsWithTheStatus) {
  Pipe output, marker;
  std::fflush(stdout);  // the child would flush this process's pending output along with its own
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    static int fd;
    fd = marker.fds[1];
    dup2(output.fds[1], STDOUT_FILENO);
    register_restore(write_marker, &fd);
    std::printf("left in the buffer");  // standard output to a pipe is fully buffered
    platform::exit_process(7);
  }
  output.close_writer();
  marker.close_writer();
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 7);
  EXPECT_EQ(drain(output.fds[0]), "left in the buffer");
  EXPECT_EQ(drain(marker.fds[0]), "R");
}

}  // namespace

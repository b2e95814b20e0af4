// What a person sees in a real terminal emulator: the program run in a tmux pane, keys sent with
// send-keys, the screen read with capture-pane. After ESC ? the pane shows the help text; after a
// transfer from the menu, typed keys still go out unechoed and the line still shows.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "e2e/e2e_kit.h"

namespace {

using e2e::Child;
using e2e::milliseconds;

constexpr milliseconds kLimit{20000};

// Quotes a text for the shell.
std::string quoted(const std::string& text) {
  std::string out = "'";
  for (const char c : text) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  return out + "'";
}

// A tmux server of the test's own, on a socket in its directory.
class Tmux {
 public:
  explicit Tmux(const e2e::fs::path& dir) : socket_((dir / "tmux.sock").string()) {}
  ~Tmux() { run("kill-server"); }

  // Runs a tmux command and returns what it printed.
  std::string run(const std::string& arguments) const {
    const std::string command =
        "env -u TMUX tmux -S " + quoted(socket_) + " " + arguments + " 2>/dev/null";
    std::string out;
    if (FILE* pipe = ::popen(command.c_str(), "r")) {
      char buffer[4096];
      size_t n;
      while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
      ::pclose(pipe);
    }
    return out;
  }
  bool has_session() const {
    const std::string command =
        "env -u TMUX tmux -S " + quoted(socket_) + " has-session -t brivo 2>/dev/null";
    return std::system(command.c_str()) == 0;
  }
  std::string screen() const { return run("capture-pane -p -t brivo"); }
  bool shows(const std::string& text, milliseconds limit = kLimit) const {
    return e2e::wait_until([&] { return screen().find(text) != std::string::npos; }, limit);
  }

 private:
  std::string socket_;
};

TEST(Tmux, HelpAndTheTerminalAfterATransfer) {
  if (!e2e::on_path("tmux")) GTEST_SKIP() << "tmux is not installed";
  e2e::TempDir dir;
  e2e::TempDir received;
  e2e::Cable cable(dir.path());
  ASSERT_TRUE(cable.ready()) << cable.child().console();
  e2e::write_file(dir / "A.TXT", "first\n");
  e2e::write_file(dir / "B.TXT", e2e::random_bytes(700, 3));

  Tmux tmux(dir.path());
  const std::string program = "cd " + quoted(dir.path().string()) +
                              " && exec env BRIVO_TRACE=" + quoted((dir / "brivo.trace").string()) +
                              " BRIVO_COM3=" + quoted(cable.a()) + " BRIVO_COM4=/nonexistent/tty " +
                              quoted(e2e::brivo_binary());
  tmux.run("new-session -d -s brivo -x 100 -y 40 " + quoted(program));
  ASSERT_TRUE(tmux.shows("At your service, Boss!")) << tmux.screen();

  tmux.run("send-keys -t brivo Escape '?'");
  ASSERT_TRUE(tmux.shows("<esc> - Send an ESCape")) << tmux.screen();
  const std::string help = tmux.screen();
  for (const char* line :
       {"Yes, Boss? Commands:", "Q - Quit", "R - Receive a file", "T - Transmit a file",
        "B - Set baud rate", "P - Set comm port", "H - Hang up", "O - Overdrive toggle"}) {
    EXPECT_NE(help.find(line), std::string::npos) << line << " missing from\n" << help;
  }

  Child receiver("receive", {e2e::brivo_binary(), "R"}, {"BRIVO_COM3=" + cable.b()},
                 received.path(), dir.path());
  tmux.run("send-keys -t brivo Escape t");
  ASSERT_TRUE(tmux.shows("Transmit what?")) << tmux.screen();
  tmux.run("send-keys -t brivo A.TXT,B.TXT Enter");
  ASSERT_TRUE(tmux.shows("2 files sent.")) << tmux.screen();
  ASSERT_EQ(receiver.wait(kLimit), 0) << receiver.console();
  EXPECT_EQ(e2e::read_file(received / "B.TXT"), e2e::read_file(dir / "B.TXT"));

  // The other end again: keys typed in the pane arrive there and are not shown; what it sends is.
  const int other_end = ::open(cable.b().c_str(), O_RDWR | O_NOCTTY);
  ASSERT_GE(other_end, 0);
  std::string arrived;
  ASSERT_TRUE(e2e::wait_until(
      [&] {
        tmux.run("send-keys -t brivo zq");
        char buffer[256];
        pollfd p{other_end, POLLIN, 0};
        while (::poll(&p, 1, 20) > 0) {
          const ssize_t n = ::read(other_end, buffer, sizeof buffer);
          if (n <= 0) break;
          arrived.append(buffer, static_cast<size_t>(n));
        }
        return arrived.find("zq") != std::string::npos;
      },
      kLimit))
      << "arrived: " << arrived << "\n"
      << tmux.screen() << "\n[trace]\n"
      << e2e::trace_tail(dir / "brivo.trace", Child::kTraceTail) << "\n[cable]\n"
      << cable.child().console();
  EXPECT_EQ(tmux.screen().find("zq"), std::string::npos) << tmux.screen();
  ASSERT_EQ(::write(other_end, "hello from the line\n", 20), 20);
  EXPECT_TRUE(tmux.shows("hello from the line")) << tmux.screen();
  ::close(other_end);

  tmux.run("send-keys -t brivo Escape q");
  EXPECT_TRUE(e2e::wait_until([&] { return !tmux.has_session(); }, kLimit)) << tmux.screen();
}

// A shell logged into over the line, in a real terminal emulator: Up brings back the last
// command and Left moves within the line, because the keys go out as the terminal sent them.
TEST(Tmux, CursorKeysWorkInARemoteShell) {
  if (!e2e::on_path("tmux") || !e2e::on_path("bash")) GTEST_SKIP() << "tmux or bash is missing";
  e2e::TempDir dir;
  e2e::Cable cable(dir.path());
  ASSERT_TRUE(cable.ready()) << cable.child().console();
  // An interactive shell prompts and echoes on its standard error: the line too.
  e2e::write_file(dir / "rc", "PS1='remote$ '\n");
  Child shell("bash",
              {"/bin/bash", "-c",
               "exec /bin/bash --rcfile " + quoted((dir / "rc").string()) + " -i 2>&1"},
              {"TERM=xterm", "HOME=" + dir.path().string()}, dir.path(), dir.path(), cable.b());

  Tmux tmux(dir.path());
  const std::string program = "cd " + quoted(dir.path().string()) + " && exec env BRIVO_COM3=" +
                              quoted(cable.a()) + " BRIVO_COM4=/nonexistent/tty " +
                              quoted(e2e::brivo_binary());
  tmux.run("new-session -d -s brivo -x 100 -y 40 " + quoted(program));
  ASSERT_TRUE(tmux.shows("At your service, Boss!")) << tmux.screen();
  tmux.run("send-keys -t brivo Enter");
  ASSERT_TRUE(tmux.shows("remote$")) << tmux.screen() << shell.console();

  tmux.run("send-keys -t brivo 'echo one''two' Enter");
  ASSERT_TRUE(tmux.shows("\nonetwo")) << tmux.screen();
  tmux.run("send-keys -t brivo 'echo ab' Left X Enter");
  ASSERT_TRUE(tmux.shows("\naXb")) << tmux.screen();
  tmux.run("send-keys -t brivo Up Up Enter");
  EXPECT_TRUE(e2e::wait_until(
      [&] {
        const std::string screen = tmux.screen();
        const size_t first = screen.find("\nonetwo");
        return first != std::string::npos && screen.find("\nonetwo", first + 1) != std::string::npos;
      },
      kLimit))
      << tmux.screen();

  tmux.run("send-keys -t brivo 'exit' Enter");
  tmux.run("send-keys -t brivo Escape q");
  EXPECT_TRUE(e2e::wait_until([&] { return !tmux.has_session(); }, kLimit)) << tmux.screen();
  shell.wait(kLimit);
}

}  // namespace

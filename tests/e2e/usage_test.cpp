// The program's own start: banner, notice, driver lines, the usage text and the exit status, seen
// from outside the process. Port 0 is wired to a harmless TCP address, so no device is touched.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "e2e/e2e_kit.h"

extern char** environ;

namespace {

const std::string kBanner =
    "BRIVO; Version 1.20, created on 08/24/87 at 11:47:24\n"
    "Free to copy and to use; no warranty of any kind is given.\n\n";

const std::string kUsage =
    "Usage:\n"
    "  brivo T <filenames>      to transmit files\n"
    "  brivo R                  to receive files\n"
    "  brivo                    for interactive mode\n\n"
    "Options:\n"
    "  /P3       to use COM3: (default)\n"
    "  /P4       to use COM4:\n"
    "  /B<baud>  to set baud rate\n"
    "            (300, 600, 1200, 2400, 4800, 9600, 19200, 38400, 57600, 115200)\n"
    "  /O        for Overdrive\n"
    "  --        to end the options: the names after it may begin with / or -\n"
    "  --help    for this text; --version for the version\n\n"
    "Lines (a tty device, tcp:HOST:PORT or tcp-listen:[HOST:]PORT):\n"
    "  BRIVO_COM3=<line>  the line behind COM3 (default /dev/ttyS2)\n"
    "  BRIVO_COM4=<line>  the line behind COM4 (default /dev/ttyS3)\n";

const std::string kResident = "+ Using previously installed serial driver\n";
const std::string kWeak = "- Previously installed driver is not good enough\n";
// What either driver's port says when port 0's line cannot be opened; the reason is the host's.
const std::string kCantOpen = "- Can't open COM3 on tcp:127.0.0.1:9: ";

struct Outcome {
  std::string output;
  int status = -1;
};

// Runs the program with the arguments, stdin from /dev/null, stdout into a pipe.
Outcome run(const std::vector<std::string>& args, std::optional<std::string> fossil,
            std::vector<std::string> env_texts = {"BRIVO_COM3=tcp:127.0.0.1:9",
                                                  "BRIVO_COM4=tcp:127.0.0.1:9"}) {
  if (fossil) env_texts.push_back("BRIVO_FOSSIL=" + *fossil);
  for (char** e = environ; *e != nullptr; ++e) {
    if (std::strncmp(*e, "BRIVO_", 6) != 0) env_texts.emplace_back(*e);
  }
  std::vector<char*> env;
  for (std::string& t : env_texts) env.push_back(t.data());
  env.push_back(nullptr);

  std::string path = BRIVO_BINARY_DIR "/brivo";
  std::vector<std::string> arg_texts = {path};
  arg_texts.insert(arg_texts.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& t : arg_texts) argv.push_back(t.data());
  argv.push_back(nullptr);

  int out[2];
  if (pipe(out) != 0) return {};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_addclose(&actions, out[0]);
  posix_spawn_file_actions_addclose(&actions, out[1]);
  pid_t pid = -1;
  const int spawned = posix_spawn(&pid, path.c_str(), &actions, nullptr, argv.data(), env.data());
  posix_spawn_file_actions_destroy(&actions);
  close(out[1]);
  Outcome result;
  if (spawned != 0) {
    close(out[0]);
    return result;
  }
  char buffer[4096];
  ssize_t n;
  while ((n = read(out[0], buffer, sizeof buffer)) > 0) result.output.append(buffer, n);
  close(out[0]);
  int status = 0;
  if (waitpid(pid, &status, 0) == pid && WIFEXITED(status)) result.status = WEXITSTATUS(status);
  return result;
}

// Takes the expected start off the output, or fails.
::testing::AssertionResult take(std::string& output, const std::string& expected) {
  if (output.compare(0, expected.size(), expected) != 0) {
    return ::testing::AssertionFailure()
           << "expected \"" << expected << "\" at \"" << output << "\"";
  }
  output.erase(0, expected.size());
  return ::testing::AssertionSuccess();
}

// A line that opening the port may print when nothing answers at the TCP address.
void take_open_failure(std::string& output) {
  if (output.compare(0, kCantOpen.size(), kCantOpen) == 0) output.erase(0, output.find('\n') + 1);
}

struct Case {
  std::vector<std::string> args;
  std::optional<std::string> fossil;  // BRIVO_FOSSIL, or the default resident driver
  std::string driver;                 // what selecting the driver prints; "" when no port opens
  bool opens_line;                    // whether the driver tries the line
  std::string tail;
  int status;
};

TEST(Usage, TextsAndStatuses) {
  const Case cases[] = {
      // Switch faults end before the port is opened: no driver line. The switch is named.
      {{"/X"}, std::nullopt, "", false, "Unknown switch: /X\n\n" + kUsage, 255},
      {{"/p1"}, std::nullopt, "", false, "Unknown switch: /p1\n\n" + kUsage, 255},
      {{"-x", "T", "a.txt"}, std::nullopt, "", false, "Unknown switch: -x\n\n" + kUsage, 255},
      // So do mode faults: the whole command line is read before a port opens, whatever
      // driver would serve it, so no driver line and no attempt at the line.
      {{"X"}, std::nullopt, "", false, kUsage, 255},
      {{"T"}, std::nullopt, "", false, kUsage, 255},
      {{"t", "/O"}, std::nullopt, "", false, kUsage, 255},
      {{"T"}, "none", "", false, kUsage, 255},
      {{"X"}, "10", "", false, kUsage, 255},
  };
  for (const Case& c : cases) {
    std::string name;
    for (const std::string& a : c.args) name += a + " ";
    SCOPED_TRACE(name + "BRIVO_FOSSIL=" + c.fossil.value_or("default"));
    Outcome r = run(c.args, c.fossil);
    EXPECT_EQ(r.status, c.status);
    std::string rest = r.output;
    ASSERT_TRUE(take(rest, kBanner));
    ASSERT_TRUE(take(rest, c.driver));
    if (c.opens_line) take_open_failure(rest);
    EXPECT_EQ(rest, c.tail);
  }
}

// A usage error holds no line for the time it takes to say so: with a line that would wait for
// its peer, the usage text still comes at once, and nothing ever listened.
TEST(Usage, ComesBeforeTheLineOpens) {
  e2e::TempDir dir;
  const int port = e2e::free_tcp_port();
  const std::vector<std::string> env = {"BRIVO_COM3=tcp-listen:" + std::to_string(port)};
  for (const std::vector<std::string>& args :
       std::vector<std::vector<std::string>>{{"X"}, {"T"}, {"/O", "T", "--"}}) {
    SCOPED_TRACE(args.front());
    std::vector<std::string> argv = {e2e::brivo_binary()};
    argv.insert(argv.end(), args.begin(), args.end());
    e2e::Child brivo("usage", argv, env, dir.path(), dir.path());
    EXPECT_EQ(brivo.wait(e2e::milliseconds(10000)), 255);
    EXPECT_EQ(brivo.out(), kBanner + kUsage);
    EXPECT_FALSE(e2e::tcp_listening(port));
  }
}

// The line nothing in the environment chose says how to choose one, after the reason; one that
// the environment named does not.
TEST(Usage, UnnamedLineSaysWhichVariableNamesIt) {
  if (access("/dev/ttyS2", F_OK) == 0) GTEST_SKIP() << "/dev/ttyS2 exists: a real port here";
  const Outcome unnamed = run({"R"}, std::nullopt, {"BRIVO_COM4=tcp:127.0.0.1:9"});
  const std::string start = kBanner + kResident + "- Can't open COM3 on /dev/ttyS2: ";
  ASSERT_EQ(unnamed.output.compare(0, start.size(), start), 0) << unnamed.output;
  const std::string line =
      unnamed.output.substr(start.size(), unnamed.output.find('\n', start.size()) - start.size());
  EXPECT_EQ(line, std::string(strerror(ENOENT)) + " (set BRIVO_COM3 to the line to use)");

  const Outcome named = run({"R"}, std::nullopt, {"BRIVO_COM3=/dev/ttyS2"});
  EXPECT_EQ(named.output.find("BRIVO_COM3"), std::string::npos) << named.output;
  EXPECT_NE(named.output.find("- Can't open COM3 on /dev/ttyS2: "), std::string::npos);
}

// --help and its short forms print the usage alone, --version the banner's lines, both on
// standard output and with status 0, before any port opens.
TEST(Usage, HelpAndVersionOnStandardOutput) {
  const std::string version = kBanner.substr(0, kBanner.size() - 1);
  const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
      {{"--help"}, kUsage},   {{"-h"}, kUsage},      {{"/?"}, kUsage},
      {{"R", "-H"}, kUsage},  {{"--version"}, version}, {{"/O", "--version"}, version},
  };
  for (const auto& [args, text] : cases) {
    SCOPED_TRACE(args.front());
    const Outcome r = run(args, std::nullopt);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.output, text);
  }
}

// A rate that the line cannot take is named, with what the line gets instead, after the port
// opened and before it is set.
TEST(Usage, RateNotInTheListIsSaid) {
  const Outcome r = run({"/B11520", "R"}, "none");
  std::string rest = r.output;
  ASSERT_TRUE(take(rest, kBanner));
  take_open_failure(rest);
  EXPECT_TRUE(take(rest, "- No line rate of 11520 bps: the line runs at 1200 bps\n")) << rest;
  const Outcome fine = run({"/B115200", "R"}, "none");
  EXPECT_EQ(fine.output.find("No line rate"), std::string::npos) << fine.output;
}

TEST(Usage, BadEnvironmentIsReported) {
  const Outcome r = run({"/X"}, "many");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.output.rfind("- ", 0), 0u) << r.output;
  EXPECT_NE(r.output.find("BRIVO_FOSSIL"), std::string::npos) << r.output;
  EXPECT_EQ(r.output.find("Usage:"), std::string::npos) << r.output;
}

}  // namespace

// Real batch transfers between two brivo processes: over two ptys joined by the virtual cable and
// over a TCP connection, windowed and in Overdrive, with several arguments and wildcards. Files
// must arrive byte for byte, under their names and with their dates, and both ends must say so
// in their count lines and exit statuses.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "e2e/e2e_kit.h"

namespace {

using e2e::Cable;
using e2e::Child;
using e2e::Clock;
using e2e::milliseconds;
using e2e::fs::path;

// Central European time has an offset and summer time, so a date that travels through the wrong
// conversion shows up as hours off.
constexpr char kZone[] = "CET-1CEST,M3.5.0,M10.5.0/3";

struct FileSpec {
  std::string name;
  size_t size;
  const char* date;  // local time of the last change
};

// Sizes around the block boundaries; dates in winter and summer, one with odd seconds (dates
// travel at two-second resolution), one after 2038.
const std::vector<FileSpec> kSmallFiles = {
    {"empty.dat", 0, "2001-02-03 04:05:06"},   {"one.dat", 1, "1999-07-31 23:59:58"},
    {"block.dat", 128, "2010-06-15 12:00:01"}, {"block1.dat", 129, "1985-01-01 00:00:00"},
    {"Notes.TXT", 300, "2040-08-09 10:11:12"},
};
// Two arguments, each a wildcard: the first matches the four .dat files, the second Notes.TXT.
const std::vector<std::string> kSmallArguments = {"*.dat", "N?tes.*"};
// One count line for the batch, whatever the number of arguments.
const char kSmallSendCounts[] = "5 files sent.\n";

const std::vector<FileSpec> kBigFiles = {
    {"big-1m.bin", 1 << 20, "2020-05-06 07:08:10"},
    {"big-6m.bin", 6 << 20, "2021-11-12 13:14:16"},
};

void make_files(const path& dir, const std::vector<FileSpec>& files) {
  uint32_t seed = 100;
  for (const FileSpec& f : files) {
    e2e::write_file(dir / f.name, e2e::random_bytes(f.size, ++seed));
    e2e::set_mtime(dir / f.name, e2e::local_time(f.date));
  }
}

// The received directory holds exactly the sent files, byte-identical, dated to two seconds.
void expect_arrived(const path& sent, const path& received, const std::vector<FileSpec>& files) {
  std::set<std::string> expected_names;
  for (const FileSpec& f : files) expected_names.insert(f.name);
  std::set<std::string> names;
  for (const auto& entry : e2e::fs::directory_iterator(received)) {
    names.insert(entry.path().filename().string());
  }
  EXPECT_EQ(names, expected_names);
  for (const FileSpec& f : files) {
    if (names.count(f.name) == 0) continue;
    const std::string got = e2e::read_file(received / f.name);
    EXPECT_EQ(got.size(), f.size) << f.name;
    EXPECT_TRUE(got == e2e::read_file(sent / f.name)) << f.name << " differs";
    const time_t when = e2e::local_time(f.date);
    EXPECT_EQ(e2e::mtime_of(received / f.name), when - when % 2) << f.name << " dated wrongly";
  }
}

enum class Link { kCable, kTcp };

struct Outcome {
  std::optional<int> sender_status;
  std::optional<int> receiver_status;
  std::string sender_out;
  std::string receiver_out;
  std::string consoles;  // both, for failure messages
  std::string cable_summary;  // what the cable said on its way out
  double seconds = 0;    // from the first start to the end of the later one
};

struct RunPlan {
  RunPlan(Link link_, bool overdrive_, std::vector<std::string> arguments_)
      : link(link_), overdrive(overdrive_), arguments(std::move(arguments_)) {}
  Link link;
  bool overdrive;
  std::vector<std::string> arguments;      // after the mode letter
  std::vector<std::string> cable_options;  // --corrupt-soh and the like
  // The cable's rate, which it also sets as its ptys' speed, so that both ends keep time at it
  // (0: the ptys' own 38400 bps, the cable unthrottled).
  long bps = 0;
  // The cable without a rate of its own: each direction runs at the speed its sending end set on
  // its pty, as two UARTs joined by wires would.
  bool cable_follows_ends = false;
  // How long both ends may go without a word on either console before the run counts as stalled
  // (a slow machine only makes a run longer), and the longest a run may take in all.
  milliseconds limit{60000};
  milliseconds cap{140000};
  // BRIVO_FOSSIL of each end ("" for the default resident driver) and switches for both ends.
  std::string send_fossil;
  std::string receive_fossil;
  std::vector<std::string> switches;
};

// The environment of one end: its wiring and, if asked for, its resident driver.
std::vector<std::string> end_env(const std::string& wiring, const std::string& fossil) {
  std::vector<std::string> env = {"BRIVO_COM3=" + wiring};
  if (!fossil.empty()) env.push_back("BRIVO_FOSSIL=" + fossil);
  return env;
}

// Runs `brivo T` in `send_dir` and `brivo R` in `receive_dir` and waits for both to end. The end
// that must be there first starts first: on a pty the sender (the receiver's first request would
// be lost otherwise), on TCP the listening receiver.
Outcome transfer(const path& send_dir, const path& receive_dir, const path& logs,
                 const RunPlan& run) {
  std::vector<std::string> send_argv = {e2e::brivo_binary()};
  send_argv.insert(send_argv.end(), run.switches.begin(), run.switches.end());
  if (run.overdrive) send_argv.push_back("/O");
  send_argv.push_back("T");
  send_argv.insert(send_argv.end(), run.arguments.begin(), run.arguments.end());
  std::vector<std::string> receive_argv = {e2e::brivo_binary()};
  receive_argv.insert(receive_argv.end(), run.switches.begin(), run.switches.end());
  receive_argv.push_back("R");

  Outcome outcome;
  std::unique_ptr<Cable> cable;
  std::unique_ptr<Child> sender;
  std::unique_ptr<Child> receiver;
  const Clock::time_point start = Clock::now();
  if (run.link == Link::kCable) {
    // At the run's rate, which the cable also sets as its ptys' speed; without one unthrottled,
    // with the ptys at their fastest speed.
    std::vector<std::string> options;
    if (!run.cable_follows_ends) options = {"--bps", std::to_string(run.bps)};
    options.insert(options.end(), run.cable_options.begin(), run.cable_options.end());
    cable = std::make_unique<Cable>(logs, options);
    if (!cable->ready()) {
      outcome.consoles = "cable did not start: " + cable->child().console();
      return outcome;
    }
    sender = std::make_unique<Child>("send", send_argv, end_env(cable->a(), run.send_fossil),
                                     send_dir, logs);
    e2e::wait_until([&] { return sender->holds_open(cable->a()) || sender->poll(); },
                    milliseconds(10000));
    receiver = std::make_unique<Child>("receive", receive_argv,
                                       end_env(cable->b(), run.receive_fossil), receive_dir, logs);
  } else {
    const std::string port = std::to_string(e2e::free_tcp_port());
    receiver = std::make_unique<Child>("receive", receive_argv,
                                       end_env("tcp-listen:127.0.0.1:" + port, run.receive_fossil),
                                       receive_dir, logs);
    e2e::wait_until([&] { return e2e::waits_for_peer(receiver->out()) || receiver->poll(); },
                    milliseconds(60000));
    sender = std::make_unique<Child>("send", send_argv,
                                     end_env("tcp:127.0.0.1:" + port, run.send_fossil), send_dir,
                                     logs);
  }
  const auto progress = [&] {
    return std::to_string(sender->out_size()) + " " + std::to_string(receiver->out_size());
  };
  e2e::wait_while_progressing([&] { return sender->poll() && receiver->poll(); }, progress,
                              run.limit, run.cap);
  outcome.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  outcome.sender_status = sender->poll();
  outcome.receiver_status = receiver->poll();
  outcome.sender_out = sender->out();
  outcome.receiver_out = receiver->out();
  outcome.consoles = sender->report("send") + "\n" + receiver->report("receive");
  if (cable) {
    cable->child().kill();  // its summary comes on its way out
    outcome.cable_summary = cable->child().err();
    outcome.consoles += "\n[cable]\n" + cable->child().console();
  }
  return outcome;
}

// The count lines of a console: one per argument of the sender, one for the whole batch on the
// receiver.
std::string count_lines(const std::string& console, const std::string& tail) {
  std::string lines;
  size_t at = 0;
  while ((at = console.find(tail, at)) != std::string::npos) {
    // A count line follows a progress line that ends in a carriage return, or a line feed.
    const size_t begin = console.find_last_of("\r\n", at);
    const size_t from = begin == std::string::npos ? 0 : begin + 1;
    lines += console.substr(from, at + tail.size() - from);
    at += tail.size();
  }
  return lines;
}

std::string received_line(size_t files) {
  return (files == 1 ? std::string("One file") : std::to_string(files) + " files") +
         " received.\a\n";
}

class Transfer : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("TZ", kZone, 1);
    ::tzset();
    e2e::fs::create_directory(send_dir);
    e2e::fs::create_directory(receive_dir);
    e2e::fs::create_directory(logs);
    ASSERT_TRUE(e2e::fs::exists(e2e::brivo_binary())) << e2e::brivo_binary();
    ASSERT_TRUE(e2e::fs::exists(e2e::cable_binary())) << e2e::cable_binary();
  }

  e2e::TempDir dir;
  path send_dir = dir / "send";
  path receive_dir = dir / "receive";
  path logs = dir / "logs";
};

struct LinkMode {
  Link link;
  bool overdrive;
};

void PrintTo(const LinkMode& m, std::ostream* os) {
  *os << (m.link == Link::kCable ? "cable" : "tcp") << (m.overdrive ? ", overdrive" : ", windowed");
}

class SmallBatch : public Transfer, public ::testing::WithParamInterface<LinkMode> {};

TEST_P(SmallBatch, ArrivesWithNamesDatesAndCounts) {
  make_files(send_dir, kSmallFiles);
  const Outcome o = transfer(send_dir, receive_dir, logs,
                             RunPlan(GetParam().link, GetParam().overdrive, kSmallArguments));
  EXPECT_EQ(o.sender_status, 0) << o.consoles;
  EXPECT_EQ(o.receiver_status, 0) << o.consoles;
  EXPECT_EQ(count_lines(o.sender_out, " sent.\n"), kSmallSendCounts) << o.consoles;
  // It comes last, after the end of the batch: before it, the end's lines read as a file's.
  EXPECT_TRUE(o.sender_out.ends_with(std::string(" End of file        \n") + kSmallSendCounts))
      << o.consoles;
  EXPECT_EQ(count_lines(o.receiver_out, " received.\a\n"), received_line(kSmallFiles.size()))
      << o.consoles;
  // The header carries name, size and the sender's name; the receiver shows all three.
  EXPECT_NE(o.sender_out.find("  Ready to send 3 blocks of Notes.TXT\n"), std::string::npos)
      << o.consoles;
  EXPECT_NE(o.receiver_out.find("  Receiving 3 blocks of Notes.TXT from BRIVO 1.20\n"),
            std::string::npos)
      << o.consoles;
  if (GetParam().overdrive) {
    EXPECT_NE(o.receiver_out.find("+ Overdrive engaged\n"), std::string::npos) << o.consoles;
  }
  expect_arrived(send_dir, receive_dir, kSmallFiles);
}

INSTANTIATE_TEST_SUITE_P(LinksAndModes, SmallBatch,
                         ::testing::Values(LinkMode{Link::kCable, false},
                                           LinkMode{Link::kCable, true},
                                           LinkMode{Link::kTcp, false}, LinkMode{Link::kTcp, true}),
                         [](const auto& info) {
                           return std::string(info.param.link == Link::kCable ? "Cable" : "Tcp") +
                                  (info.param.overdrive ? "Overdrive" : "Windowed");
                         });

class BigBatch : public Transfer, public ::testing::WithParamInterface<LinkMode> {};

// A fast pty line: a few megabits a second, so that megabytes take seconds. Both ends keep time at
// the cable's rate, which is the speed of its ptys.
constexpr long kFastLine = 4'000'000;

// Megabytes: files of many more blocks than 8-bit block numbers count, so the numbers and the
// windows wrap around many times. In Overdrive the sender streams; only the line's time keeps it
// within reach of the slower receiver.
TEST_P(BigBatch, ArrivesByteIdentical) {
  make_files(send_dir, kBigFiles);
  RunPlan plan(GetParam().link, GetParam().overdrive, {"big-*"});
  plan.bps = kFastLine;
  plan.limit = milliseconds(240000);
  plan.cap = milliseconds(280000);
  const Outcome o = transfer(send_dir, receive_dir, logs, plan);
  EXPECT_EQ(o.sender_status, 0) << o.consoles;
  EXPECT_EQ(o.receiver_status, 0) << o.consoles;
  EXPECT_EQ(count_lines(o.sender_out, " sent.\n"), "2 files sent.\n") << o.consoles;
  EXPECT_EQ(count_lines(o.receiver_out, " received.\a\n"), received_line(2)) << o.consoles;
  expect_arrived(send_dir, receive_dir, kBigFiles);
  std::printf("7 MB %s over %s: %.1f s\n", GetParam().overdrive ? "in Overdrive" : "windowed",
              GetParam().link == Link::kTcp ? "TCP" : "a 4 Mbps pty line", o.seconds);
}

INSTANTIATE_TEST_SUITE_P(Modes, BigBatch,
                         ::testing::Values(LinkMode{Link::kCable, false},
                                           LinkMode{Link::kCable, true},
                                           LinkMode{Link::kTcp, true}),
                         [](const auto& info) {
                           return std::string(info.param.link == Link::kCable ? "Cable" : "Tcp") +
                                  (info.param.overdrive ? "Overdrive" : "Windowed");
                         });

// The project's cable at 9600 bps, as a new user would take it: the cable sets its ptys to that
// speed, so both ends keep time at 9600 without being told. The header's acknowledgement must
// reach the sender while it is still within reach, and the stream must then run to its end.
TEST_F(Transfer, OverdriveOnTheCableAt9600) {
  const std::vector<FileSpec> file = {{"clean.bin", 30 * 1024, "2015-09-10 11:12:14"}};
  make_files(send_dir, file);
  RunPlan plan(Link::kCable, true, {"clean.bin"});
  plan.bps = 9600;
  plan.limit = milliseconds(120000);
  const Outcome o = transfer(send_dir, receive_dir, logs, plan);
  EXPECT_EQ(o.sender_status, 0) << o.consoles;
  EXPECT_EQ(o.receiver_status, 0) << o.consoles;
  EXPECT_NE(o.receiver_out.find("+ Overdrive engaged\n"), std::string::npos) << o.consoles;
  EXPECT_EQ(o.sender_out.find("ran too far ahead"), std::string::npos) << o.consoles;
  expect_arrived(send_dir, receive_dir, file);
  std::printf("30 KB in Overdrive at 9600 bps: %.1f s\n", o.seconds);
}

// The slow rates of the menu and the command line, through the cable at the rate, windowed and
// in Overdrive, through both drivers: a frame takes longer than the receiver waits for a block's
// number (0.5 s at 2400 bps and below), and a numbered reply longer than the sender waits for
// its next byte at 300 bps, so the line must never hold what came past the wait. One file of a
// few blocks, so that 300 bps takes seconds, not minutes; the time is checked against the line
// time of its frames.
struct SlowRate {
  long bps;
  bool overdrive;
  bool builtin;
};

class SlowRates : public Transfer, public ::testing::WithParamInterface<SlowRate> {};

TEST_P(SlowRates, CarryTheFileInItsLineTime) {
  const SlowRate& r = GetParam();
  const size_t size = r.bps <= 300 ? 200 : 1000;
  const std::vector<FileSpec> file = {{"slow.bin", size, "2015-09-10 11:12:14"}};
  make_files(send_dir, file);
  RunPlan plan(Link::kCable, r.overdrive, {"slow.bin"});
  plan.bps = r.bps;
  plan.switches = {"/B" + std::to_string(r.bps)};
  if (r.builtin) plan.send_fossil = plan.receive_fossil = "none";
  const Outcome o = transfer(send_dir, receive_dir, logs, plan);
  EXPECT_EQ(o.sender_status, 0) << o.consoles;
  EXPECT_EQ(o.receiver_status, 0) << o.consoles;
  EXPECT_EQ(o.receiver_out.find("Time"), std::string::npos) << o.consoles;
  expect_arrived(send_dir, receive_dir, file);
  // Header, data blocks, and the end of the batch's request and EOTs; replies go the other way.
  const double frames = 1 + static_cast<double>((size + 127) / 128);
  const double line_seconds = frames * 133 * 10 / static_cast<double>(r.bps);
  EXPECT_LT(o.seconds, 1.2 * line_seconds + 3.0) << "line time " << line_seconds << " s";
  std::printf("%zu bytes at %ld bps%s%s: %.1f s (frames' line time %.1f s)\n", size, r.bps,
              r.overdrive ? " in Overdrive" : "", r.builtin ? " through the built-in driver" : "",
              o.seconds, line_seconds);
}

INSTANTIATE_TEST_SUITE_P(Menu, SlowRates,
                         ::testing::Values(SlowRate{300, false, false}, SlowRate{1200, true, true},
                                           SlowRate{2400, false, true},
                                           SlowRate{2400, true, false}),
                         [](const auto& info) {
                           const SlowRate& r = info.param;
                           return std::to_string(r.bps) + (r.overdrive ? "Overdrive" : "Windowed") +
                                  (r.builtin ? "Builtin" : "Resident");
                         });

// Faults on the a-to-b line of the cable, in a file of 500 blocks, on a line of 115200 bps. A
// streaming sender that lost a frame start runs on past blocks that the receiver cannot take,
// and must be led back at once; a block that lost bytes fails its check. Either must cost a
// short go-back to the damaged block, not the file or a long stall, early in the file and late.
// Frame 1 is the header, so the 30th frame start is that of data block 29; byte 4040 lies inside
// block 30 and byte 53250 inside block 400 (133-byte frames). The built-in driver's cases run
// through the emulated UART on both ends, at 38400 bps.
struct LineFault {
  const char* name;
  bool overdrive;
  std::vector<std::string> cable_options;
  const char* go_back;  // the sender's line for the numbered request that sends it back
  bool builtin = false;
  int frame = 0;  // the frame start the cable spoils (--corrupt-soh), 0: bytes are lost
};

void PrintTo(const LineFault& f, std::ostream* os) {
  *os << f.name;
}

class LineFaults : public Transfer, public ::testing::WithParamInterface<LineFault> {};

// The sender's line for the go-back to frame K's block. A header sent again (its request came
// twice, or the first one's body ran short on a busy machine) is a frame start more on the
// line, so the frame the cable counted to is one block earlier for each.
std::string go_back_line(const LineFault& fault, const std::string& sender_out) {
  if (fault.frame == 0) return fault.go_back;
  int headers = 0;
  for (size_t at = 0; (at = sender_out.find("Sending block #0 ", at)) != std::string::npos; ++at) {
    ++headers;
  }
  return "NAK " + std::to_string(fault.frame - 1 - std::max(headers - 1, 0)) + " ==";
}

TEST_P(LineFaults, CostAGoBackNotTheFile) {
  const std::vector<FileSpec> file = {{"stream.bin", 500 * 128 - 17, "2012-03-04 05:06:08"}};
  make_files(send_dir, file);
  RunPlan clean_run(Link::kCable, GetParam().overdrive, {"stream.bin"});
  clean_run.bps = 115200;
  if (GetParam().builtin) {
    clean_run.bps = 38400;
    clean_run.send_fossil = clean_run.receive_fossil = "none";
    clean_run.switches = {"/B38400"};
  }
  const Outcome clean = transfer(send_dir, receive_dir, logs, clean_run);
  ASSERT_EQ(clean.sender_status, 0) << clean.consoles;
  ASSERT_EQ(clean.receiver_status, 0) << clean.consoles;
  expect_arrived(send_dir, receive_dir, file);
  e2e::fs::remove(receive_dir / "stream.bin");

  RunPlan spoiled_run = clean_run;
  spoiled_run.cable_options = GetParam().cable_options;
  const Outcome spoiled = transfer(send_dir, receive_dir, logs, spoiled_run);
  EXPECT_EQ(spoiled.sender_status, 0) << spoiled.consoles;
  EXPECT_EQ(spoiled.receiver_status, 0) << spoiled.consoles;
  EXPECT_NE(spoiled.sender_out.find(go_back_line(GetParam(), spoiled.sender_out)),
            std::string::npos)
      << "the sender was never sent back to the damaged block\n"
      << spoiled.consoles;
  expect_arrived(send_dir, receive_dir, file);
  // The resident driver announces itself; the built-in one is hooked without a word.
  const bool resident = spoiled.sender_out.find("+ Using previously installed serial driver\n") !=
                        std::string::npos;
  EXPECT_EQ(resident, !GetParam().builtin) << spoiled.consoles;
  // A long stall shows as waits the receiver sat out, which a go-back must not cost.
  EXPECT_LT(e2e::seconds_sat_out(spoiled.receiver_out, GetParam().overdrive), 10)
      << spoiled.consoles;
  std::printf("clean %.1f s, spoiled %.1f s\n", clean.seconds, spoiled.seconds);
}

INSTANTIATE_TEST_SUITE_P(
    OnAPacedLine, LineFaults,
    ::testing::Values(
        LineFault{"LostFrameStartWindowed", false, {"--corrupt-soh", "30"}, "NAK 29 ==", false, 30},
        LineFault{"LostBytesWindowed", false, {"--drop-bytes", "4040:5"}, "NAK 30 =="},
        LineFault{"LostFrameStartInOverdrive", true, {"--corrupt-soh", "30"}, "NAK 29 ==", false, 30},
        LineFault{"LostBytesInOverdrive", true, {"--drop-bytes", "4040:5"}, "NAK 30 =="},
        LineFault{"LateLostFrameStartInOverdrive", true, {"--corrupt-soh", "400"}, "NAK 399 ==",
                  false, 400},
        LineFault{"LateLostBytesInOverdrive", true, {"--drop-bytes", "53250:5"}, "NAK 400 =="},
        LineFault{"LostBytesWindowedBuiltIn", false, {"--drop-bytes", "4040:5"}, "NAK 30 ==", true},
        LineFault{"LostFrameStartInOverdriveBuiltIn", true, {"--corrupt-soh", "30"}, "NAK 29 ==",
                  true, 30},
        LineFault{"LostBytesInOverdriveBuiltIn", true, {"--drop-bytes", "4040:5"}, "NAK 30 ==",
                  true},
        LineFault{"LateLostBytesInOverdriveBuiltIn", true, {"--drop-bytes", "53250:5"},
                  "NAK 400 ==", true}),
    [](const auto& info) { return std::string(info.param.name); });

// The same batch, with a file long enough for Overdrive to stream, through the built-in driver
// (BRIVO_FOSSIL=none: the emulated UART and 8259) at 38400 bps on both ends, and between a
// built-in-driver end and a resident-driver end, both ways. The resident driver on both ends is
// SmallBatch's.
struct DriverPair {
  Link link;
  bool overdrive;
  bool builtin_sender;
  bool builtin_receiver;
};

void PrintTo(const DriverPair& d, std::ostream* os) {
  *os << (d.link == Link::kCable ? "cable" : "tcp") << (d.overdrive ? ", overdrive" : ", windowed")
      << (d.builtin_sender ? ", built-in" : ", resident") << " to "
      << (d.builtin_receiver ? "built-in" : "resident");
}

class DriverBatch : public Transfer, public ::testing::WithParamInterface<DriverPair> {};

TEST_P(DriverBatch, ArrivesThroughEitherDriver) {
  std::vector<FileSpec> files = kSmallFiles;
  files.push_back({"stream.bin", 200 * 128 - 5, "2015-09-10 11:12:14"});
  make_files(send_dir, files);
  const DriverPair& d = GetParam();
  RunPlan plan(d.link, d.overdrive, {"*.dat", "N?tes.*", "stream.bin"});
  plan.send_fossil = d.builtin_sender ? "none" : "";
  plan.receive_fossil = d.builtin_receiver ? "none" : "";
  plan.switches = {"/B38400"};
  const Outcome o = transfer(send_dir, receive_dir, logs, plan);
  EXPECT_EQ(o.sender_status, 0) << o.consoles;
  EXPECT_EQ(o.receiver_status, 0) << o.consoles;
  EXPECT_EQ(count_lines(o.sender_out, " sent.\n"), "6 files sent.\n")
      << o.consoles;
  EXPECT_EQ(count_lines(o.receiver_out, " received.\a\n"), received_line(files.size()))
      << o.consoles;
  // The resident driver announces itself; the built-in one is hooked without a word.
  const std::string kResident = "+ Using previously installed serial driver\n";
  EXPECT_EQ(o.sender_out.find(kResident) == std::string::npos, d.builtin_sender) << o.consoles;
  EXPECT_EQ(o.receiver_out.find(kResident) == std::string::npos, d.builtin_receiver)
      << o.consoles;
  if (d.overdrive) {
    EXPECT_NE(o.receiver_out.find("+ Overdrive engaged\n"), std::string::npos) << o.consoles;
  }
  expect_arrived(send_dir, receive_dir, files);
}

INSTANTIATE_TEST_SUITE_P(
    Drivers, DriverBatch,
    ::testing::Values(DriverPair{Link::kCable, false, true, true},
                      DriverPair{Link::kCable, true, true, true},
                      DriverPair{Link::kTcp, false, true, true},
                      DriverPair{Link::kTcp, true, true, true},
                      DriverPair{Link::kCable, true, true, false},
                      DriverPair{Link::kTcp, true, false, true}),
    [](const auto& info) {
      const DriverPair& d = info.param;
      const auto name = [](bool builtin) { return builtin ? std::string("Builtin") : "Resident"; };
      return std::string(d.link == Link::kCable ? "Cable" : "Tcp") +
             (d.overdrive ? "Overdrive" : "Windowed") + name(d.builtin_sender) + "To" +
             name(d.builtin_receiver);
    });

// /B115200 on both ends, one on each driver, over the cable without a rate of its own: each
// direction of the cable runs at the speed its sender set on its pty, and the cable's summary
// says which that was for its last byte. The sender's direction is the one looked at: the
// sender's last byte went long before it closes its port and its pty's speed goes back, while
// the receiver's last reply may still wait in the cable when that happens.
TEST_F(Transfer, At115200ThroughEitherDriver) {
  make_files(send_dir, kSmallFiles);
  for (const bool builtin_sender : {true, false}) {
    SCOPED_TRACE(builtin_sender ? "built-in to resident" : "resident to built-in");
    e2e::TempDir received;
    RunPlan plan(Link::kCable, false, kSmallArguments);
    plan.cable_follows_ends = true;
    plan.send_fossil = builtin_sender ? "none" : "";
    plan.receive_fossil = builtin_sender ? "" : "none";
    plan.switches = {"/B115200"};
    const Outcome o = transfer(send_dir, received.path(), logs, plan);
    EXPECT_EQ(o.sender_status, 0) << o.consoles;
    EXPECT_EQ(o.receiver_status, 0) << o.consoles;
    expect_arrived(send_dir, received.path(), kSmallFiles);
    const size_t at = o.cable_summary.find("a to b: ");
    ASSERT_NE(at, std::string::npos) << o.consoles;
    const std::string line = o.cable_summary.substr(at, o.cable_summary.find('\n', at) - at);
    EXPECT_NE(line.find(" at 115200 bps;"), std::string::npos) << line;
  }
}

TEST_F(Transfer, BatchThatMatchesNothingFailsOnTheSenderOnly) {
  make_files(send_dir, {{"real.dat", 10, "2001-01-01 00:00:00"}});
  const Outcome o =
      transfer(send_dir, receive_dir, logs, RunPlan(Link::kTcp, false, {"nosuch*.dat"}));
  // Nothing sent is a failed batch; the receiver still saw the batch end properly.
  EXPECT_EQ(o.sender_status, 1) << o.consoles;
  EXPECT_EQ(o.receiver_status, 0) << o.consoles;
  EXPECT_EQ(count_lines(o.sender_out, " sent.\n"), "No files sent.\n") << o.consoles;
  EXPECT_EQ(count_lines(o.receiver_out, " received.\a\n"), "No files received.\a\n") << o.consoles;
  EXPECT_TRUE(e2e::fs::is_empty(receive_dir));
}

// The host's shell has already split the words and expanded the wildcards: an argument is one
// name or a list joined by commas and semicolons, never split at a space inside it.
TEST_F(Transfer, QuotedNameWithASpaceIsOneName) {
  make_files(send_dir, {{"a", 3, "2001-01-01 00:00:00"},
                        {"b.txt", 4, "2001-01-01 00:00:00"},
                        {"a b.txt", 5, "2002-02-02 00:00:00"}});
  const Outcome o = transfer(send_dir, receive_dir, logs, RunPlan(Link::kTcp, false, {"a b.txt"}));
  EXPECT_EQ(o.sender_status, 0) << o.consoles;
  EXPECT_EQ(count_lines(o.sender_out, " sent.\n"), "One file sent.\n") << o.consoles;
  expect_arrived(send_dir, receive_dir, {{"a b.txt", 5, "2002-02-02 00:00:00"}});
}

// Thirty files as thirty arguments, as `brivo T *.txt` gives them. What waits on the line is
// thrown away once, before the first file: between two arguments it is the receiver's request
// for the next file, and throwing it away would cost the receiver's 3 s repeat for each one.
TEST_F(Transfer, ManyArgumentsCostNoRepeatedRequests) {
  std::vector<FileSpec> files;
  std::vector<std::string> arguments;
  for (int i = 0; i < 30; ++i) {
    files.push_back(
        {"f" + std::to_string(i) + ".txt", static_cast<size_t>(10 + i), "2003-03-03 03:03:04"});
    arguments.push_back(files.back().name);
  }
  make_files(send_dir, files);
  RunPlan run(Link::kTcp, false, arguments);
  run.limit = milliseconds(150000);
  const Outcome o = transfer(send_dir, receive_dir, logs, run);
  EXPECT_EQ(o.sender_status, 0) << o.consoles;
  EXPECT_EQ(o.receiver_status, 0) << o.consoles;
  expect_arrived(send_dir, receive_dir, files);
  // A request the sender threw away shows as the receiver asking again after its timeout. The
  // batch's very first request may meet the sender's start; no later one may be lost.
  size_t repeats = 0;
  for (size_t at = 0; (at = o.receiver_out.find("NAK block 0 Time", at)) != std::string::npos;
       ++at) {
    ++repeats;
  }
  EXPECT_LE(repeats, 2u) << o.consoles;
  std::printf("30 arguments: %.1f s, %zu repeated requests\n", o.seconds, repeats);
}

// The shell passes a pattern that matched nothing on as it is: it is named, and the batch fails.
TEST_F(Transfer, ArgumentThatMatchesNothingIsNamed) {
  make_files(send_dir, {{"real.dat", 10, "2001-01-01 00:00:00"}});
  const Outcome o = transfer(send_dir, receive_dir, logs,
                             RunPlan(Link::kTcp, false, {"real.dat", "nosuch*.txt"}));
  EXPECT_EQ(o.sender_status, 1) << o.consoles;
  EXPECT_EQ(o.receiver_status, 0) << o.consoles;
  EXPECT_NE(o.sender_out.find("\n  Can't find nosuch*.txt\n"), std::string::npos) << o.consoles;
  EXPECT_EQ(count_lines(o.sender_out, " sent.\n"), "One file sent.\n") << o.consoles;
  expect_arrived(send_dir, receive_dir, {{"real.dat", 10, "2001-01-01 00:00:00"}});
}

// "--" ends the switches, so an absolute path is a name, not switches.
TEST_F(Transfer, DoubleDashBeforeAnAbsolutePath) {
  make_files(send_dir, {{"abs.dat", 200, "2004-04-04 04:04:04"}});
  const std::string absolute = (e2e::fs::absolute(send_dir) / "abs.dat").string();
  const Outcome o = transfer(e2e::fs::path(logs), receive_dir, logs,
                             RunPlan(Link::kTcp, false, {"--", absolute, "/O"}));
  EXPECT_EQ(o.sender_status, 1) << o.consoles;  // "/O" after "--" is a name that matches nothing
  EXPECT_EQ(o.receiver_status, 0) << o.consoles;
  EXPECT_NE(o.sender_out.find("  Can't find /O\n"), std::string::npos) << o.consoles;
  EXPECT_EQ(o.sender_out.find("Usage:"), std::string::npos) << o.consoles;
  expect_arrived(send_dir, receive_dir, {{"abs.dat", 200, "2004-04-04 04:04:04"}});
}

// After T a name needs no "--": an absolute path is a name, as is ~/notes.txt once the shell
// expanded it, and a switch that follows it is still a switch.
TEST_F(Transfer, AbsolutePathAfterTransmitIsAName) {
  make_files(send_dir, {{"abs.dat", 300, "2004-04-04 04:04:04"}});
  const std::string absolute = (e2e::fs::absolute(send_dir) / "abs.dat").string();
  const Outcome o =
      transfer(e2e::fs::path(logs), receive_dir, logs, RunPlan(Link::kTcp, false, {absolute, "/o"}));
  EXPECT_EQ(o.sender_status, 0) << o.consoles;
  EXPECT_EQ(o.receiver_status, 0) << o.consoles;
  EXPECT_EQ(o.sender_out.find("Usage:"), std::string::npos) << o.consoles;
  EXPECT_NE(o.receiver_out.find("+ Overdrive engaged"), std::string::npos) << o.consoles;
  expect_arrived(send_dir, receive_dir, {{"abs.dat", 300, "2004-04-04 04:04:04"}});
}

// Two receivers in one directory, each on a cable of its own: both have their temporary files
// open before either sender starts (a receiver creates its file before its first request), so
// the two receptions overlap however fast the machine is. Each writes a file of its own, and
// both files arrive whole, under their names, with both ends of both pairs reporting success.
TEST_F(Transfer, TwoReceiversInOneDirectoryEachWriteAFileOfTheirOwn) {
  const std::vector<FileSpec> files = {{"alpha.bin", 150000, "2011-01-02 03:04:06"},
                                       {"beta.bin", 90000, "2012-07-08 09:10:12"}};
  make_files(send_dir, files);
  std::vector<std::unique_ptr<Cable>> cables;
  std::vector<std::unique_ptr<Child>> receivers;
  std::vector<std::unique_ptr<Child>> senders;
  std::string consoles;
  for (size_t i = 0; i < files.size(); ++i) {
    const std::string n = std::to_string(i + 1);
    cables.push_back(std::make_unique<Cable>(
        logs, std::vector<std::string>{"--bps", std::to_string(kFastLine)}, "cable" + n));
    ASSERT_TRUE(cables[i]->ready()) << cables[i]->child().console();
    receivers.push_back(std::make_unique<Child>("receive" + n,
                                                std::vector<std::string>{e2e::brivo_binary(), "R"},
                                                end_env(cables[i]->b(), ""), receive_dir, logs));
  }
  for (auto& receiver : receivers) {
    ASSERT_TRUE(e2e::wait_until(
        [&] { return receiver->out().find("NAK block 0 Init") != std::string::npos; },
        milliseconds(10000)))
        << receiver->console();
  }
  for (size_t i = 0; i < files.size(); ++i) {
    senders.push_back(std::make_unique<Child>(
        "send" + std::to_string(i + 1),
        std::vector<std::string>{e2e::brivo_binary(), "T", files[i].name},
        end_env(cables[i]->a(), ""), send_dir, logs));
  }
  const auto all_ended = [&] {
    for (size_t i = 0; i < files.size(); ++i) {
      if (!senders[i]->poll() || !receivers[i]->poll()) return false;
    }
    return true;
  };
  e2e::wait_until(all_ended, milliseconds(60000));
  for (size_t i = 0; i < files.size(); ++i) {
    consoles += "[send" + std::to_string(i + 1) + "]\n" + senders[i]->console() + "\n[receive" +
                std::to_string(i + 1) + "]\n" + receivers[i]->console() + "\n";
  }
  for (size_t i = 0; i < files.size(); ++i) {
    EXPECT_EQ(senders[i]->poll(), 0) << consoles;
    EXPECT_EQ(receivers[i]->poll(), 0) << consoles;
    EXPECT_EQ(count_lines(senders[i]->out(), " sent.\n"), "One file sent.\n") << consoles;
    EXPECT_EQ(count_lines(receivers[i]->out(), " received.\a\n"), received_line(1)) << consoles;
  }
  expect_arrived(send_dir, receive_dir, files);
}

// A sender whose line is there but silent gives up after its 30 s timeout, and with it the
// batch, whose end is not waited for again: half a minute of real time, which the plain build's
// run takes in parallel with the rest (the sanitizer build leaves it out).
TEST_F(Transfer, NoReceiverEndsInFatalTimeout) {
  make_files(send_dir, {{"lonely.dat", 1000, "2001-01-01 00:00:00"}});
  // Nobody opens end b: the cable holds the line up and nothing ever comes back.
  Cable cable(logs);
  ASSERT_TRUE(cable.ready()) << cable.child().console();
  Child sender("send", {e2e::brivo_binary(), "T", "lonely.dat"}, {"BRIVO_COM3=" + cable.a()},
               send_dir, logs);
  const std::optional<int> status = sender.wait(milliseconds(90000));
  EXPECT_EQ(status, 1) << sender.console();
  const std::string out = sender.out();
  const size_t timeout = out.find("\n  Fatal timeout\n");
  EXPECT_NE(timeout, std::string::npos) << sender.console();
  EXPECT_EQ(out.find("Fatal timeout", timeout + 4), std::string::npos) << sender.console();
  EXPECT_EQ(count_lines(sender.out(), " sent.\n"), "No files sent.\n") << sender.console();
}

}  // namespace

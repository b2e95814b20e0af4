// Faults on real processes and real files, the fast cases: a full disk, a peer that dies in the
// middle of a file, signals to an end whose standard input is a terminal, an older file under the
// final name. Each ends intact or failed cleanly on both sides, never lost, misreported or hung.
// The long runs over many seeds are bench/fault_runs.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>

#include "e2e/fault_kit.h"

namespace {

using e2e::milliseconds;
using faults::End;
using faults::FaultCase;
using faults::Link;
using faults::Verdict;

struct FastCase {
  FaultCase fault;
  std::vector<Verdict> allowed;
  const char* message_a;  // a line end a must print, or nullptr
  const char* message_b;
  // What the receiver's temporary file holds afterwards: not looked at; what arrived before the
  // fault (and a receiver that lives says where); or nothing, as after a full disk.
  enum class Leftover { unchecked, partial, removed } leftover;
};

FaultCase tcp(const char* name) {
  FaultCase c;
  c.name = name;
  c.link = Link::tcp;
  c.file_size = 2 << 20;  // long enough over loopback to be hit in the middle
  c.limit = milliseconds(120000);
  return c;
}

FastCase full_disk() {
  FaultCase c = tcp("FullDisk");
  c.receiver_file_limit = 128;  // 64 KB at most
  return {
      c, {Verdict::failed_cleanly}, "\n  Lost carrier\n", "\n  Write error (disk full?)\n",
      FastCase::Leftover::removed};
}

FastCase peer_killed(End who) {
  FaultCase c = tcp(who == End::a ? "SenderKilled" : "ReceiverKilled");
  c.signal_to = who;
  c.signal = SIGKILL;
  return {c,
          {Verdict::failed_cleanly},
          who == End::b ? "\n  Lost carrier\n" : nullptr,
          who == End::a ? "\n  Lost carrier\n" : nullptr,
          FastCase::Leftover::partial};
}

FastCase older_file_kept() {
  FastCase f = peer_killed(End::a);
  f.fault.name = "OlderFileKeptWhole";
  f.fault.existing_final = true;
  return f;
}

// The line a signalled end gives its transfer up with (on a terminal, whose line ends differ);
// it then sends the cancel.
const char* abort_line(int sig) {
  switch (sig) {
    case SIGTERM:
      return "  Aborted by SIGTERM";
    case SIGHUP:
      return "  Aborted by SIGHUP";
    default:
      return "  Aborted by operator";
  }
}

// A signal during a transfer cancels it on the line: the signalled end says so and ends with
// status 1, its terminal put back, and its peer hears the cancel at once rather than after its
// timeouts. SIGINT is the operator's break, which aborts the transfer as ESC does.
FastCase signalled(End who, int sig, const char* name, bool overdrive = false) {
  FaultCase c = tcp(name);
  c.signal_to = who;
  c.signal = sig;
  c.terminals = true;
  c.overdrive = overdrive;
  const char* heard = who == End::a ? "  Cancelled by the sender" : "  Cancelled by the receiver";
  return {c,
          {Verdict::failed_cleanly},
          who == End::a ? abort_line(sig) : heard,
          who == End::b ? abort_line(sig) : heard,
          FastCase::Leftover::unchecked};
}

// On the cable the line is a tty whose settings the program must put back; the peer would only
// notice by its timeouts, so the harness ends it once the signalled end is gone.
FastCase signalled_on_cable(End who, int sig, const char* name) {
  FastCase f = signalled(who, sig, name);
  (who == End::a ? f.message_b : f.message_a) = nullptr;
  f.fault.link = Link::cable;
  f.fault.cable_options = {"--bps", "460800"};
  f.fault.file_size = 1 << 20;
  f.fault.judge_signalled_only = true;
  return f;
}

// Seeded noise of one kind on the cable at 115200 bps, both ways: the file arrives whole, or both
// ends say it failed. Garbage before the first request is no reason to fail at all.
FastCase noisy(const char* name, std::vector<std::string> noise, bool overdrive,
               std::vector<Verdict> allowed = {Verdict::intact, Verdict::failed_cleanly}) {
  FaultCase c;
  c.name = name;
  c.link = Link::cable;
  c.overdrive = overdrive;
  c.file_size = 64 * 1024;
  c.cable_options = {"--bps", "115200", "--seed", "{seed}"};
  c.cable_options.insert(c.cable_options.end(), noise.begin(), noise.end());
  c.limit = milliseconds(120000);
  return {c, allowed, nullptr, nullptr, FastCase::Leftover::unchecked};
}

void PrintTo(const FastCase& f, std::ostream* os) {
  *os << f.fault.name;
}

class Faults : public ::testing::TestWithParam<FastCase> {};

TEST_P(Faults, EndIntactOrFailedCleanly) {
  const FastCase& f = GetParam();
  e2e::TempDir work;
  const faults::RunResult r = faults::run_fault(f.fault, 7, work.path());
  EXPECT_NE(std::find(f.allowed.begin(), f.allowed.end(), r.verdict), f.allowed.end())
      << faults::verdict_name(r.verdict) << ": " << r.why << "\n"
      << r.consoles;
  if (f.message_a != nullptr) {
    EXPECT_NE(r.console_a.find(f.message_a), std::string::npos) << r.consoles;
  }
  if (f.message_b != nullptr) {
    EXPECT_NE(r.console_b.find(f.message_b), std::string::npos) << r.consoles;
  }
  if (f.fault.signal_to != End::none && f.fault.signal != SIGKILL) {
    const std::optional<int> status = f.fault.signal_to == End::a ? r.status_a : r.status_b;
    EXPECT_NE(status.value_or(0), 0) << r.consoles;
  }
  const e2e::fs::path leftover = work / "b" / faults::kTemporaryName;
  if (f.leftover == FastCase::Leftover::partial) {
    std::error_code ec;
    const auto size = e2e::fs::file_size(leftover, ec);
    EXPECT_FALSE(ec) << "no temporary file left behind";
    EXPECT_GT(size, 0u);
    EXPECT_LT(size, f.fault.file_size);
    if (f.fault.signal_to != End::b) {
      const std::string named = "  What arrived (" + std::to_string(size) + " bytes) stays in " +
                                faults::kTemporaryName + "; rm './" + faults::kTemporaryName +
                                "' removes it\n";
      EXPECT_NE(r.console_b.find(named), std::string::npos) << r.consoles;
    }
  }
  if (f.leftover == FastCase::Leftover::removed) {
    EXPECT_FALSE(e2e::fs::exists(leftover)) << "a leftover that keeps the disk full";
  }
}

std::string case_name(const ::testing::TestParamInfo<FastCase>& info) {
  return info.param.fault.name;
}

INSTANTIATE_TEST_SUITE_P(
    Fast, Faults,
    ::testing::Values(full_disk(), peer_killed(End::a), peer_killed(End::b), older_file_kept(),
                      signalled(End::b, SIGTERM, "ReceiverTerminated"),
                      signalled(End::b, SIGINT, "ReceiverInterrupted"),
                      signalled(End::a, SIGINT, "SenderInterrupted", true),
                      signalled(End::a, SIGHUP, "SenderHungUp"),
                      signalled(End::a, SIGTERM, "OverdriveSenderTerminated", true),
                      signalled_on_cable(End::b, SIGTERM, "ReceiverTerminatedOnTheCable"),
                      signalled_on_cable(End::a, SIGHUP, "SenderHungUpOnTheCable"),
                      noisy("NoiseWindowed", {"--corrupt", "1/3000"}, false),
                      noisy("NoiseInOverdrive", {"--corrupt", "1/3000"}, true),
                      noisy("DroppedBytesInOverdrive", {"--drop", "1/5000"}, true),
                      noisy("DuplicatedBytesWindowed", {"--duplicate", "1/5000"}, false),
                      noisy("NoiseBurstsInOverdrive", {"--burst", "20:1/20000"}, true),
                      noisy("GarbageBeforeTheFirstRequest", {"--garbage", "500"}, false,
                            {Verdict::intact})),
    case_name);

}  // namespace

namespace {

// Arguments that name a directory, a fifo, a device, nothing at all (a name of 300 characters, one
// of bytes 80h to FFh) are named and skipped without a wait; the file named after them still
// travels, and the sender's status says that some arguments matched nothing.
TEST(FaultsArguments, OddArgumentsAreSkippedAndTheFileStillTravels) {
  FaultCase c;
  c.name = "OddArguments";
  c.link = Link::tcp;
  c.file_size = 5000;
  c.limit = milliseconds(60000);
  const std::string high = "\x80\xA0\xE9\xFF.txt";
  e2e::TempDir work;
  // A word that begins with '/' is a switch: the device is named by a relative path.
  const std::string device = e2e::fs::relative("/dev/null", work / "a").string();
  c.sender_arguments = {"folder", "pipe", device, std::string(300, 'x'), high};
  c.prepare = [](const e2e::fs::path& dir) {
    e2e::fs::create_directory(dir / "folder");
    ASSERT_EQ(::mkfifo((dir / "pipe").c_str(), 0644), 0);
  };
  const faults::RunResult r = faults::run_fault(c, 9, work.path());
  // The file arrives whole; the arguments that matched nothing make the sender's batch fail.
  EXPECT_EQ(r.verdict, Verdict::arrived_reported_failed) << r.why << "\n" << r.consoles;
  size_t unmatched = 0;
  for (size_t at = r.console_a.find("  Can't find "); at != std::string::npos;
       at = r.console_a.find("  Can't find ", at + 1)) {
    ++unmatched;
  }
  EXPECT_EQ(unmatched, 5u) << r.consoles;
}

}  // namespace

// fault_runs: the long fault runs. Every case of the table (and every --case given) runs over
// many seeds, several at a time; each run ends intact, failed cleanly on both sides, arrived but
// reported failed, or lost / misreported / hung (which must never happen). The counts go out as a
// Markdown table, and every run that was lost, misreported or hung is kept with both consoles.
//
//   fault_runs [--runs N] [--jobs J] [--only SUBSTRING] [--out FILE] [--keep DIR]
//              [--case 'NAME;key=value;...']
//
// A --case names its fault with the keys of the built-in table: link=cable|tcp|relay (relay: the
// cable's two TCP ends, both brivo ends connecting), overdrive=0|1,
// size=BYTES, bps=N, cable=OPTIONS (split at spaces; {seed} and {seed%N} are replaced per run),
// roles=TR|RR|TT|TY (end a, end b; Y a typist), signal=a|b:NAME[:BYTES], fsize=BLOCKS, older=1,
// terminals=1, late=SECONDS, bare=1 (the built-in driver), limit=SECONDS. So a cable option that
// does not exist yet plugs in without a change here:
//
//   fault_runs --case 'noise 1e-4;link=cable;bps=9600;cable=--corrupt 1/10000 --seed {seed}'
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <iostream>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "e2e/fault_kit.h"
#include "e2e/neighbour_kit.h"

namespace {

using e2e::Child;
using faults::End;
using faults::FaultCase;
using faults::Link;
using faults::Role;
using faults::Verdict;
using std::chrono::milliseconds;

// Size of the file sent in the cable cases and in a --case that gives no size; 102400 bytes, which
// at 9600 bps and ten bits a byte take about 107 s.
constexpr size_t k100K = 100 * 1024;

// A bps of 0 passes no --bps to the cable, leaves the rate at 0 and takes the shorter limit of 200
// s; 9600 gets 400 s and 38400 gets 200 s.
FaultCase on_cable(std::string name, long bps, bool overdrive, std::vector<std::string> options) {
  FaultCase c;
  c.name = std::move(name);
  c.link = Link::cable;
  c.overdrive = overdrive;
  c.file_size = k100K;
  // This has to come before the move below, which empties options.
  if (bps > 0) options.insert(options.begin(), {"--bps", std::to_string(bps)});
  c.cable_options = std::move(options);
  c.rate = bps;
  // 100 KB at 9600 bps takes some 110 s; a fault may cost the peer's timeouts on top.
  c.limit = milliseconds(bps > 0 && bps < 20000 ? 400000 : 200000);
  return c;
}

// Rate and cable options keep the defaults of FaultCase, since no line speed applies here; the
// file is 2 MiB and the limit 150 s.
FaultCase over_tcp(std::string name) {
  FaultCase c;
  c.name = std::move(name);
  c.link = Link::tcp;
  c.file_size = 2 << 20;
  c.limit = milliseconds(150000);
  return c;
}

// The case comes in by value, so a caller can derive several signalled cases from one base and the
// base keeps no signal. When the signal goes out is left at the default of signal_after.
FaultCase with_signal(FaultCase c, End who, int sig) {
  c.signal_to = who;
  c.signal = sig;
  return c;
}

// Noise on the line, both ways, seeded: every byte has one bit flipped with the rate's chance.
void add_noise_cases(std::vector<FaultCase>& cases) {
  // Twelve cases: two speeds, two modes, three rates. Of the 102400 bytes of the file, 1 in 100000
  // hits about one and 1 in 1000 about a hundred. The text {seed} stays in the options as it is
  // and is replaced for each run, so one case gives different noise under different seeds.
  for (const long bps : {9600L, 38400L}) {
    for (const bool overdrive : {false, true}) {
      for (const char* rate : {"100000", "10000", "1000"}) {
        cases.push_back(on_cable(std::string("noise 1 in ") + rate + ", " +
                                     (overdrive ? "Overdrive" : "windowed") + ", " +
                                     std::to_string(bps) + " bps",
                                 bps, overdrive,
                                 {"--corrupt", std::string("1/") + rate, "--seed", "{seed}"}));
      }
    }
  }
  // Six more cases for each mode, all at 38400 bps: two with the built-in driver and four with
  // other kinds of damage. That makes 24 noise cases in all.
  for (const bool overdrive : {false, true}) {
    const std::string mode = overdrive ? "Overdrive" : "windowed";
    for (const char* rate : {"10000", "1000"}) {
      FaultCase bare = on_cable(std::string("noise 1 in ") + rate + ", " + mode +
                                    ", built-in driver, 38400 bps",
                                38400, overdrive,
                                {"--corrupt", std::string("1/") + rate, "--seed", "{seed}"});
      // This exact string also marks the case for needs_builtin_driver, so main can skip it where
      // the build lacks the driver.
      bare.env = {"BRIVO_FOSSIL=none"};
      cases.push_back(bare);
    }
    const std::vector<std::pair<std::string, std::vector<std::string>>> others = {
        {"dropped bytes 1 in 10000", {"--drop", "1/10000"}},
        {"duplicated bytes 1 in 10000", {"--duplicate", "1/10000"}},
        {"noise bursts of 20 bytes, 1 in 20000", {"--burst", "20:1/20000"}},
        {"500 bytes of garbage before the first", {"--garbage", "500"}},
    };
    for (const auto& [what, options] : others) {
      // The pairs are const, so the seed option is added to a copy; without it the options would
      // be the same for every run of the case.
      std::vector<std::string> with_seed = options;
      with_seed.insert(with_seed.end(), {"--seed", "{seed}"});
      cases.push_back(on_cable(what + ", " + mode + ", 38400 bps", 38400, overdrive, with_seed));
    }
  }
}

// A case with a runner bypasses faults::run_fault: main calls the runner with only the seed and
// the work directory. Settings such as link, overdrive or limit therefore do not reach it, and
// whatever it needs must be captured in the lambda. main still reads name and env.
FaultCase run_by(std::string name,
                 std::function<faults::RunResult(uint32_t, const std::filesystem::path&)> runner) {
  FaultCase c;
  c.name = std::move(name);
  c.runner = std::move(runner);
  return c;
}

// The neighbours and the operator: two transfers into one directory, ESC on either end at
// several points of a two-file batch, and the line stopped for 10 s and 70 s.
void add_neighbour_cases(std::vector<FaultCase>& cases) {
  // The flag is the only difference between this case and the next: false here, true for two
  // senders of one file.
  cases.push_back(run_by("two receivers in one directory", [](uint32_t seed, const auto& work) {
    return neighbours::run_two_receivers(false, seed, work);
  }));
  cases.push_back(run_by("two senders of one file into one directory",
                         [](uint32_t seed, const auto& work) {
                           return neighbours::run_two_receivers(true, seed, work);
                         }));
  // Twelve cases: either end, both modes, three points. The lambda captures by copy because it is
  // stored in the case and called long after these loop variables are gone.
  for (const bool on_sender : {true, false}) {
    for (const bool overdrive : {false, true}) {
      // Early in the first file, near its end, and in the second.
      for (const int64_t after : {10000, 45000, 70000}) {
        cases.push_back(run_by(std::string("ESC on the ") + (on_sender ? "sender" : "receiver") +
                                   " at " + std::to_string(after / 1000) + " KB of a batch of " +
                                   "two, " + (overdrive ? "Overdrive" : "windowed"),
                               [=](uint32_t seed, const auto& work) {
                                 return neighbours::run_escape(on_sender, after, overdrive, seed,
                                                               work);
                               }));
      }
    }
  }
  // Sixteen cases from four settings of two values, which brings this function to 30.
  for (const int seconds : {10, 70}) {
    for (const bool tcp : {false, true}) {
      for (const bool bare : {false, true}) {
        for (const bool overdrive : {false, true}) {
          FaultCase c = run_by(
              "line stopped " + std::to_string(seconds) + " s, " +
                  (tcp ? "TCP through the cable" : "pty") + ", " +
                  (bare ? "built-in driver" : "resident driver") + ", " +
                  (overdrive ? "Overdrive" : "windowed"),
              [=](uint32_t seed, const auto& work) {
                // The runner is told of the built-in driver through its own argument, as the env
                // set below is not passed to it.
                return neighbours::run_stall(milliseconds(seconds * 1000), tcp, bare, overdrive,
                                             seed, work);
              });
          if (bare) c.env = {"BRIVO_FOSSIL=none"};  // skipped where the build has no driver
          cases.push_back(c);
        }
      }
    }
  }
}

// lrzsz's own senders into brivo R through the noisy cable: sx (one file, named on brivo's
// command line, kept with its fill) or sb (a batch of two, exact lengths). Judged by brivo R,
// since sx and sb now and then hang at their end: intact when every file arrived whole and the
// receiver counted them, failed cleanly when the receiver failed and nothing under a final name
// is wrong; any other file, or a count or status 0 for files that are not whole, is lost.
faults::RunResult run_lrzsz_sender(bool batch, bool one_k, const std::string& noise, uint32_t seed,
                                   const std::filesystem::path& work) {
  namespace fs = std::filesystem;
  faults::RunResult result;
  const char* program = batch ? "sb" : "sx";
  if (!e2e::on_path(program)) {
    result.verdict = Verdict::failed_cleanly;
    result.why = std::string(program) + " is not installed";
    return result;
  }
  const fs::path logs = work / "logs";
  const fs::path send_dir = work / "send";
  const fs::path receive_dir = work / "receive";
  for (const fs::path& d : {logs, send_dir, receive_dir}) fs::create_directories(d);
  std::vector<std::pair<std::string, std::string>> files = {
      {"data.bin", e2e::random_bytes(k100K, seed)}};
  if (batch) files.push_back({"second.bin", e2e::random_bytes(3000 + seed % 500, seed + 1)});
  for (const auto& [name, data] : files) e2e::write_file(send_dir / name, data);

  e2e::Cable cable(
      logs, {"--bps", "38400", "--corrupt", noise, "--seed", std::to_string(seed), "pty", "pty"});
  if (!cable.ready()) {
    result.why = "the cable did not start: " + cable.child().console();
    return result;
  }
  std::vector<std::string> sender_argv = {program};
  if (one_k) sender_argv.push_back("-k");
  for (const auto& f : files) sender_argv.push_back(f.first);
  const auto began = std::chrono::steady_clock::now();
  Child sender("sender", sender_argv, {}, send_dir, logs, cable.b());
  e2e::wait_until([&] { return sender.holds_open(cable.b()) || sender.poll(); },
                  milliseconds(10000));
  std::vector<std::string> receiver_argv = {e2e::brivo_binary(), "R", "/B38400"};
  if (!batch) receiver_argv.push_back("data.bin");
  Child receiver("receiver", receiver_argv, {"BRIVO_COM3=" + cable.a()}, receive_dir, logs);
  result.status_b = receiver.wait(milliseconds(300000));
  result.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
  result.status_a = sender.wait(milliseconds(5000));
  sender.kill();
  receiver.kill();
  result.console_a = sender.console();
  result.console_b = receiver.console();
  result.consoles = "[sender]\n" + result.console_a + "\n[receiver]\n" + result.console_b;
  if (!result.status_b) {
    result.why = "brivo R did not end within the limit";
    return result;
  }
  size_t whole = 0;
  for (const auto& entry : fs::directory_iterator(receive_dir)) {
    const std::string name = entry.path().filename().string();
    if (faults::is_temporary_name(name)) continue;
    const std::string got = e2e::read_file(entry.path());
    bool matched = false;
    for (const auto& [sent, data] : files) {
      // A plain sender's file keeps the fill of its last block.
      const bool same = batch
                            ? got == data
                            : got.size() >= data.size() && got.compare(0, data.size(), data) == 0 &&
                                  got.find_first_not_of('\x1A', data.size()) == std::string::npos &&
                                  got.size() - data.size() < (one_k ? 1024u : 128u);
      matched = matched || (name == sent && same);
    }
    if (!matched) {
      result.verdict = Verdict::lost_or_misreported;
      result.why = "a final file that is not what was sent: " + name;
      return result;
    }
    ++whole;
  }
  const bool all = whole == files.size();
  const std::string count_line = files.size() == 1 ? "One file received." : "2 files received.";
  if (*result.status_b == 0 && !all) {
    result.verdict = Verdict::lost_or_misreported;
    result.why = "brivo R ended with status 0 with " + std::to_string(whole) + " files whole";
  } else if (all && *result.status_b == 0 &&
             result.console_b.find(count_line) != std::string::npos) {
    result.verdict = Verdict::intact;
  } else if (all) {
    result.verdict = Verdict::arrived_reported_failed;
    result.why = "arrived, but brivo R reported failure";
  } else {
    result.verdict = Verdict::failed_cleanly;
  }
  return result;
}

void add_lrzsz_cases(std::vector<FaultCase>& cases) {
  for (const char* noise : {"1/10000", "1/2000"}) {
    for (const auto& [batch, one_k, what] :
         {std::tuple{false, false, "sx"}, std::tuple{false, true, "sx -k"},
          std::tuple{true, false, "sb"}, std::tuple{true, true, "sb -k"}}) {
      cases.push_back(
          run_by(std::string(what) + " into brivo R, noise 1 in " + (noise + 2) + ", 38400 bps",
                 [=](uint32_t seed, const auto& work) {
                   return run_lrzsz_sender(batch, one_k, noise, seed, work);
                 }));
    }
  }
}

// The faults the cable and the harness itself can make; others plug in with --case.
std::vector<FaultCase> built_in_cases() {
  std::vector<FaultCase> cases;
  add_noise_cases(cases);
  for (const long bps : {9600L, 38400L}) {
    for (const bool overdrive : {false, true}) {
      const std::string mode = overdrive ? "Overdrive" : "windowed";
      const std::string rate = std::to_string(bps) + " bps";
      cases.push_back(on_cable("lost frame start, " + mode + ", " + rate, bps, overdrive,
                               {"--corrupt-soh", "{seed%700}"}));
      cases.push_back(on_cable("dropped bytes, " + mode + ", " + rate, bps, overdrive,
                               {"--drop-bytes", "{seed%100000}:{seed%200}"}));
    }
  }
  // Over TCP, whose buffers hold little, a streaming sender stays within reach of a go-back.
  for (const bool overdrive : {false, true}) {
    FaultCase relay = over_tcp(std::string("lost frame start, ") +
                               (overdrive ? "Overdrive" : "windowed") + ", TCP through the cable");
    relay.link = Link::relay;
    relay.overdrive = overdrive;
    relay.file_size = k100K;
    relay.cable_options = {"--corrupt-soh", "{seed%700}"};
    cases.push_back(relay);
  }
  FaultCase bare = on_cable("lost frame start, built-in driver, 38400 bps", 38400, false,
                            {"--corrupt-soh", "{seed%700}"});
  bare.env = {"BRIVO_FOSSIL=none"};
  cases.push_back(bare);

  cases.push_back(with_signal(over_tcp("carrier lost: sender killed (TCP)"), End::a, SIGKILL));
  cases.push_back(with_signal(over_tcp("carrier lost: receiver killed (TCP)"), End::b, SIGKILL));
  // 38400 bps, the program's highest rate: a /B switch for a rate it does not know sets 1200.
  FaultCase cable_kill = on_cable("sender killed (cable, 38400 bps)", 38400, false, {});
  cable_kill.file_size = 1 << 20;
  cases.push_back(with_signal(cable_kill, End::a, SIGKILL));
  cable_kill.name = "receiver killed (cable, 38400 bps)";
  cases.push_back(with_signal(cable_kill, End::b, SIGKILL));
  for (const auto& [sig, name] :
       {std::pair{SIGTERM, "SIGTERM"}, std::pair{SIGHUP, "SIGHUP"}, std::pair{SIGINT, "SIGINT"}}) {
    for (const End who : {End::a, End::b}) {
      FaultCase c =
          with_signal(over_tcp(std::string(name) + " to the " +
                               (who == End::a ? "sender" : "receiver") + " on a terminal"),
                      who, sig);
      c.terminals = true;
      cases.push_back(c);
    }
  }
  FaultCase full = over_tcp("full disk (ulimit -f 64 KB)");
  full.receiver_file_limit = 128;
  cases.push_back(full);
  FaultCase older = with_signal(over_tcp("older final file, sender killed"), End::a, SIGKILL);
  older.existing_final = true;
  cases.push_back(older);

  FaultCase two = on_cable("two receivers on one line", 0, false, {});
  two.role_a = two.role_b = Role::receiver;
  cases.push_back(two);
  two.name = "two senders on one line";
  two.role_a = two.role_b = Role::sender;
  cases.push_back(two);
  FaultCase typing = on_cable("sender whose peer types at a terminal", 9600, false, {});
  typing.role_b = Role::typist;
  cases.push_back(typing);
  for (const int late : {20, 40}) {
    FaultCase c =
        on_cable("receiver started " + std::to_string(late) + " s after the sender", 0, false, {});
    c.start_b_after = milliseconds(late * 1000);
    cases.push_back(c);
  }
  add_neighbour_cases(cases);
  add_lrzsz_cases(cases);
  return cases;
}

// Empty parts are dropped, so doubled spaces between cable options or a semicolon at the end of a
// --case do no harm. There is no quoting: a cable option cannot itself contain a space.
std::vector<std::string> split(const std::string& text, char at) {
  std::vector<std::string> parts;
  std::istringstream in(text);
  std::string part;
  while (std::getline(in, part, at)) {
    if (!part.empty()) parts.push_back(part);
  }
  return parts;
}

// Names go without the SIG prefix. 0 stands for an unknown name, which apply_key turns into a
// refusal.
int signal_number(const std::string& name) {
  static const std::map<std::string, int> kSignals = {
      {"KILL", SIGKILL}, {"TERM", SIGTERM}, {"HUP", SIGHUP}, {"INT", SIGINT}, {"QUIT", SIGQUIT}};
  const auto it = kSignals.find(name);
  return it == kSignals.end() ? 0 : it->second;
}

// One key of a --case; false for a key or value it does not know.
bool apply_key(FaultCase& c, const std::string& key, const std::string& value, long& bps) {
  // Settings go straight into the case, except bps, which goes back through its reference because
  // parse_case needs it for three things once all keys are read. The number conversions throw on
  // text that is no number, and parse_case catches that.
  if (key == "link") {
    c.link = value == "tcp" ? Link::tcp : value == "relay" ? Link::relay : Link::cable;
    return value == "tcp" || value == "cable" || value == "relay";
  }
  if (key == "overdrive")
    c.overdrive = value == "1";
  else if (key == "size")
    c.file_size = std::stoul(value);
  else if (key == "bps")
    bps = std::stol(value);
  else if (key == "cable")
    c.cable_options = split(value, ' ');
  else if (key == "fsize")
    c.receiver_file_limit = std::stol(value);
  else if (key == "older")
    c.existing_final = value == "1";
  else if (key == "terminals")
    c.terminals = value == "1";
  else if (key == "late")
    c.start_b_after = milliseconds(std::stol(value) * 1000);
  else if (key == "bare")
    c.env = {"BRIVO_FOSSIL=none"};
  else if (key == "limit")
    c.limit = milliseconds(std::stol(value) * 1000);
  else if (key == "roles" && value.size() == 2) {
    // T stands for the sender, as does any letter but R and Y. A value that is not two letters
    // long skips this branch and ends in the refusal at the bottom.
    const auto role = [](char letter) {
      return letter == 'R' ? Role::receiver : letter == 'Y' ? Role::typist : Role::sender;
    };
    c.role_a = role(value[0]);
    c.role_b = role(value[1]);
  } else if (key == "signal") {
    const std::vector<std::string> parts = split(value, ':');
    // The end and the signal name are required, the byte count is optional: b:TERM:5000 sends
    // SIGTERM to end b with signal_after at 5000, and b:TERM leaves the default.
    if (parts.size() < 2 || signal_number(parts[1]) == 0) return false;
    c.signal_to = parts[0] == "a" ? End::a : End::b;
    c.signal = signal_number(parts[1]);
    if (parts.size() > 2) c.signal_after = std::stoll(parts[2]);
  } else {
    return false;
  }
  return true;
}

// The first field is the name, the others are keys in any order. The example at the top of the
// file ends with the cable options --bps 9600 --corrupt 1/10000 --seed {seed}, a rate of 9600 and
// a limit of 400 s. On false, error holds the message and c may be half filled, so the caller must
// not use it.
bool parse_case(const std::string& text, FaultCase& c, std::string& error) {
  const std::vector<std::string> fields = split(text, ';');
  if (fields.empty()) {
    error = "an empty --case";
    return false;
  }
  c = FaultCase{};
  c.name = fields[0];
  c.link = Link::cable;
  c.file_size = k100K;
  long bps = 0;
  bool limit_given = false;
  for (size_t i = 1; i < fields.size(); ++i) {
    // Only the first equals sign divides, so a value may contain others. A field without one is a
    // key with an empty value.
    const size_t eq = fields[i].find('=');
    const std::string key = fields[i].substr(0, eq);
    const std::string value = eq == std::string::npos ? "" : fields[i].substr(eq + 1);
    limit_given = limit_given || key == "limit";
    // Caught field by field, so that the message can name the one at fault; a number too large for
    // its type lands here too.
    try {
      if (!apply_key(c, key, value, bps)) {
        error = "--case " + c.name + ": cannot read " + fields[i];
        return false;
      }
    } catch (const std::exception&) {
      error = "--case " + c.name + ": not a number in " + fields[i];
      return false;
    }
  }
  // Done after the loop because the cable key replaces the whole option list: inserted earlier,
  // --bps would be lost whenever cable= came after bps=.
  if (bps > 0) c.cable_options.insert(c.cable_options.begin(), {"--bps", std::to_string(bps)});
  c.rate = bps;
  // The same limits as in on_cable, used only if no limit key was given, wherever it stood among
  // the fields.
  if (!limit_given) c.limit = milliseconds(bps > 0 && bps < 20000 ? 400000 : 200000);
  return true;
}

// Whether this build has the built-in driver: a bare PC says so at once when it has not.
bool builtin_driver_available() {
  // Declared before the child, so the directory outlives it. COM3 is pointed at a path inside it
  // that is not there.
  e2e::TempDir dir;
  Child probe("probe", {e2e::brivo_binary(), "R"},
              {"BRIVO_FOSSIL=none", "BRIVO_COM3=" + (dir / "missing").string()}, dir.path(),
              dir.path());
  probe.wait(milliseconds(20000));
  // Only the text decides: neither the exit status nor the result of the wait is looked at, so any
  // output without this message counts as having the driver.
  return probe.out().find("not available in this build") == std::string::npos;
}

bool needs_builtin_driver(const FaultCase& c) {
  return std::find(c.env.begin(), c.env.end(), "BRIVO_FOSSIL=none") != c.env.end();
}

// One for each case, at the same index as in cases. main sets skipped before the workers start;
// the workers update the counts under its mutex.
struct Tally {
  bool skipped = false;
  int runs = 0;
  // Holds only verdicts that occurred, so readers must treat a missing entry as 0.
  std::map<Verdict, int> by_verdict;
  // The sum over the runs; table divides it by runs for the mean.
  double seconds = 0;
  std::vector<std::string> reasons;
};

// Both vectors must have the same length and order, as rows are matched by index alone.
std::string table(const std::vector<FaultCase>& cases, const std::vector<Tally>& tallies) {
  std::ostringstream out;
  out << "| Fault | Runs | Intact | Failed cleanly on both sides | Arrived, an end reported failure"
         " | Lost, misreported or hung | Mean seconds |\n"
      << "|---|---:|---:|---:|---:|---:|---:|\n";
  for (size_t i = 0; i < cases.size(); ++i) {
    const Tally& t = tallies[i];
    if (t.skipped) {
      // The text fills the Runs column and five blank cells follow, to keep the seven columns of
      // the heading.
      out << "| " << cases[i].name << " | not run: the built-in driver is not in this build |"
          << " | | | | |\n";
      continue;
    }
    const auto n = [&](Verdict v) {
      const auto it = t.by_verdict.find(v);
      return it == t.by_verdict.end() ? 0 : it->second;
    };
    char mean[32];
    // The test keeps 0 / 0 out of the table; 50 runs of 610 s in all print as 12.2.
    std::snprintf(mean, sizeof mean, "%.1f", t.runs == 0 ? 0.0 : t.seconds / t.runs);
    out << "| " << cases[i].name << " | " << t.runs << " | " << n(Verdict::intact) << " | "
        << n(Verdict::failed_cleanly) << " | " << n(Verdict::arrived_reported_failed) << " | "
        << n(Verdict::lost_or_misreported) + n(Verdict::hung) << " | " << mean << " |\n";
  }
  return out.str();
}

}  // namespace

// Parses the options, settles the list of cases, runs them on the worker threads, then writes the
// table. Exits with 0 if no run was lost, misreported or hung, 1 if one was, and 2 if the
// arguments are wrong or the brivo binary is missing.
int main(int argc, char** argv) {
  int runs = 50;
  int jobs = 6;
  std::string only;
  std::string out_path;
  std::string keep = "fault-runs-kept";
  std::vector<FaultCase> cases = built_in_cases();
  std::vector<FaultCase> added;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    // An option that lacks its value at the end of the line matches no branch and gets the usage
    // text.
    const bool has_value = i + 1 < argc;
    if (arg == "--runs" && has_value) {
      // atoi gives 0 for text that is no number, which becomes 1 here. The job arithmetic below
      // divides by runs, so it must not be 0.
      runs = std::max(1, std::atoi(argv[++i]));
    } else if (arg == "--jobs" && has_value) {
      jobs = std::max(1, std::atoi(argv[++i]));
    } else if (arg == "--only" && has_value) {
      only = argv[++i];
    } else if (arg == "--out" && has_value) {
      out_path = argv[++i];
    } else if (arg == "--keep" && has_value) {
      keep = argv[++i];
    } else if (arg == "--case" && has_value) {
      FaultCase c;
      std::string error;
      if (!parse_case(argv[++i], c, error)) {
        std::fprintf(stderr, "fault_runs: %s\n", error.c_str());
        return 2;
      }
      added.push_back(c);
    } else {
      std::fprintf(stderr,
                   "usage: fault_runs [--runs N] [--jobs J] [--only SUBSTRING] [--out FILE]\n"
                   "                  [--keep DIR] [--case 'NAME;key=value;...']\n");
      return 2;
    }
  }
  // Cases given with --case take the place of the built-in table; --only then filters whichever
  // list is left.
  if (!added.empty()) cases = added;
  if (!only.empty()) {
    std::erase_if(cases,
                  [&](const FaultCase& c) { return c.name.find(only) == std::string::npos; });
  }
  // Checked before the driver probe, which starts this same binary.
  if (!std::filesystem::exists(e2e::brivo_binary())) {
    std::fprintf(stderr, "fault_runs: %s is missing; build first\n", e2e::brivo_binary().c_str());
    return 2;
  }

  // Every (case, seed) is one job; the workers take them in turn.
  std::vector<Tally> tallies(cases.size());
  // Asked once, as the probe starts a process and may wait up to 20 s.
  const bool builtin = builtin_driver_available();
  for (size_t i = 0; i < cases.size(); ++i)
    tallies[i].skipped = !builtin && needs_builtin_driver(cases[i]);
  std::mutex mutex;
  std::atomic<size_t> next{0};
  const size_t total = cases.size() * static_cast<size_t>(runs);
  const auto worker = [&] {
    // The atomic counter hands each number to one worker only. A worker stops at the first number
    // past the end.
    for (size_t job = next++; job < total; job = next++) {
      // Jobs run case by case: with 50 runs, job 120 is case 2, seed 21. Seeds start at 1.
      const size_t index = job / static_cast<size_t>(runs);
      const auto seed = static_cast<uint32_t>(job % static_cast<size_t>(runs) + 1);
      if (tallies[index].skipped) continue;
      // Each job gets a directory of its own, so runs going on at the same time do not meet in
      // their files.
      e2e::TempDir work;
      // The run itself is outside the lock, or the jobs would go one at a time. Several workers
      // may call the same runner at once with different seeds, so a runner must not keep shared
      // state without guarding it.
      const faults::RunResult r = cases[index].runner
                                      ? cases[index].runner(seed, work.path())
                                      : faults::run_fault(cases[index], seed, work.path());
      // Held to the end of the round: it covers the tally, the progress line and the kept file.
      std::lock_guard<std::mutex> lock(mutex);
      Tally& t = tallies[index];
      ++t.runs;
      ++t.by_verdict[r.verdict];
      t.seconds += r.seconds;
      std::fprintf(stderr, "%s, seed %u: %s%s%s (%.1f s)\n", cases[index].name.c_str(), seed,
                   faults::verdict_name(r.verdict), r.why.empty() ? "" : ": ", r.why.c_str(),
                   r.seconds);
      if (r.verdict == Verdict::lost_or_misreported || r.verdict == Verdict::hung) {
        std::filesystem::create_directories(keep);
        // The number in the name is the position in the list after --case and --only, so the same
        // fault may get another number in another selection. A file of the same name from an
        // earlier run is overwritten.
        std::ofstream(std::filesystem::path(keep) /
                      (std::to_string(index) + "-seed" + std::to_string(seed) + ".txt"))
            << cases[index].name << ", seed " << seed << ": " << r.why << "\n"
            << r.consoles;
      }
    }
  };
  std::vector<std::thread> workers;
  for (int j = 0; j < jobs; ++j) workers.emplace_back(worker);
  // All workers must be done before the tallies are read below without the lock.
  for (std::thread& w : workers) w.join();

  const std::string text = table(cases, tallies);
  std::cout << text;
  if (!out_path.empty()) {
    // The arguments that shape the results; where the output goes does not.
    std::string command = "fault_runs";
    for (int i = 1; i < argc; ++i) {
      const std::string arg = argv[i];
      if ((arg == "--out" || arg == "--keep") && i + 1 < argc) {
        ++i;
        continue;
      }
      // An argument with a space is quoted, so that a --case can be pasted back into a shell.
      command += " " + (arg.find(' ') == std::string::npos ? arg : "'" + arg + "'");
    }
    const std::time_t now = std::time(nullptr);
    char date[32];
    std::strftime(date, sizeof date, "%Y-%m-%d", std::gmtime(&now));
    // The fault sweep's part of the file, after its marker, stays as make sweep wrote it.
    std::string sweep_part;
    {
      // Must be read before the stream below opens the same path and empties it. If there is no
      // such file yet, the loop ends at once and nothing is carried over.
      std::ifstream old(out_path);
      std::string line;
      bool in_sweep = false;
      while (std::getline(old, line)) {
        // Once the marker is seen the flag stays set, so everything from that line to the end is
        // kept.
        in_sweep = in_sweep || line.rfind("<!-- fault sweep", 0) == 0;
        if (in_sweep) sweep_part += line + "\n";
      }
    }
    std::ofstream(out_path)
        << "# Fault runs\n\n"
        << "Written by `make faults` (`" << command << "`) on " << date << ", " << runs
        << " runs a case (seeds 1 to " << runs << "). Each run sends one file between two brivo "
        << "processes; see `tests/e2e/README.md` for what each column means.\n\n"
        << text << (sweep_part.empty() ? "" : "\n") << sweep_part;
  }
  // Counts the same two verdicts as the last-but-one column of the table. Clean failures and files
  // that arrived but were reported failed do not affect the exit status, nor do skipped cases.
  int bad = 0;
  for (const Tally& t : tallies) {
    for (const Verdict v : {Verdict::lost_or_misreported, Verdict::hung}) {
      const auto it = t.by_verdict.find(v);
      if (it != t.by_verdict.end()) bad += it->second;
    }
  }
  return bad == 0 ? 0 : 1;
}

// build/fault_sweep: every single fault at every byte of the sweep's cases, every whole message
// dropped, doubled and delayed, every pair of those in the small cases, and random double
// faults over many seeds, each run judged by what arrived against what each side reported.
//
//   fault_sweep [--jobs N] [--cases 0,3] [--stride K] [--doubles N] [--seed S] [--no-singles]
//               [--pair-limit N] [--out FILE] [--failures FILE]
//   fault_sweep --list
//   fault_sweep --run CASE FAULT[,FAULT] [--keep DIR]   one run, both consoles shown
//
// A fault is written "r:120:flip:3": byte 120 on its way to the receiver (s: to the sender),
// its bit 3 flipped; the kinds are flip, drop, twice, replace (value: the byte in hex),
// esc-sender, esc-receiver and carrier; and for the message so numbered, drop-msg, twice-msg
// and delay-msg (value: tenths late, 35 if none is given). Pairs of message faults are run for
// cases whose clean run has at most --pair-limit of them (60). The exit status is 1 when any run
// was lost, mixed, misreported or hung.
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <tuple>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "sweep/sweep.h"

namespace {

using sweep::Case;
using sweep::Fault;
using sweep::Outcome;
using sweep::Verdict;

// What a run puts in: one fault at a byte, one whole message, a pair of messages, or a random
// pair of byte faults.
enum class Shape { byte, message, message_pair, random_pair };
// Indexed by the numeric value of Shape, so the names must stand in the order of its enumerators.
constexpr const char* kShapeNames[] = {"single byte", "whole message", "message pair",
                                       "random pair"};

// One run still to be made. case_index is a position in sweep::standard_cases(), which a worker
// calls again for itself, so the number must mean the same case in both processes.
struct Job {
  size_t case_index;
  std::vector<Fault> faults;
  Shape shape;
};

// One run as read back from a worker's file. The faults stay in their spelled form, which sorts,
// prints and can be given to --run as it is.
struct Result {
  size_t case_index;
  std::string faults;
  Verdict verdict;
  std::string detail;
  Shape shape;
};

// The size of the arrays indexed by a verdict's numeric value. A further verdict needs this raised
// and a column added to the table's heading, whose order must follow those values.
constexpr int kVerdicts = 6;
// Where the sweep's part of tests/e2e/fault_runs.md begins.
constexpr char kMarker[] = "<!-- fault sweep: written by make sweep -->";

// Joins the faults with commas, the form parse_faults splits again. No faults give an empty
// string.
std::string spell_all(const std::vector<Fault>& faults) {
  std::string s;
  for (const Fault& f : faults) s += (s.empty() ? "" : ",") + sweep::spell(f);
  return s;
}

// The reverse of spell_all. An empty text gives an empty list, so --run with "" as its faults
// shows the clean run; the first part that does not parse ends the program with status 2.
std::vector<Fault> parse_faults(const std::string& text) {
  std::vector<Fault> list;
  std::stringstream in(text);
  std::string one;
  while (std::getline(in, one, ',')) {
    Fault f;
    if (!sweep::parse_fault(one, f)) {
      std::fprintf(stderr, "fault_sweep: not a fault: %s\n", one.c_str());
      std::exit(2);
    }
    list.push_back(f);
  }
  return list;
}

// Each worker runs every jobs-th job and writes one line per run to its file.
std::vector<Result> run_jobs(const std::vector<Job>& jobs, int workers) {
  std::vector<std::string> files;
  std::vector<pid_t> pids;
  char pattern[] = "/tmp/brivo-sweep-results-XXXXXX";
  // mkdtemp replaces the X's in pattern itself, which is why pattern is a writable array and not a
  // string literal.
  const std::string dir = ::mkdtemp(pattern);
  for (int w = 0; w < workers; ++w) {
    files.push_back(dir + "/" + std::to_string(w));
    // A fork copies what stdio still holds, and sweep::run flushes stdout in the worker, so text
    // left in the buffer here would be printed again by the workers.
    std::fflush(stdout);
    const pid_t pid = ::fork();
    if (pid == 0) {
      std::ofstream out(files.back());
      // Workers interleave over the list: with 3 of them, worker 1 takes jobs 1, 4, 7 and so on.
      // Neighbouring jobs belong mostly to one case, so a slow case is shared out and does not
      // fall to one worker.
      for (size_t i = static_cast<size_t>(w); i < jobs.size(); i += static_cast<size_t>(workers)) {
        const Job& j = jobs[i];
        const Outcome o = sweep::run(sweep::standard_cases()[j.case_index], j.faults);
        std::string detail = o.detail;
        // A newline in the detail would end its record early, and a tab would add a field to the
        // --failures file, which is separated by tabs as well.
        std::replace(detail.begin(), detail.end(), '\t', ' ');
        std::replace(detail.begin(), detail.end(), '\n', ' ');
        out << j.case_index << '\t' << spell_all(j.faults) << '\t' << static_cast<int>(o.verdict)
            << '\t' << static_cast<int>(j.shape) << '\t' << detail << '\n';
        // The worker leaves through _exit, which runs no destructors, so a line still in the
        // stream's buffer would be lost.
        out.flush();
      }
      ::_exit(0);
    }
    pids.push_back(pid);
  }
  // The files are read after all workers have ended, so no half-written line is met. The results
  // then stand worker by worker, not in the order of the jobs.
  for (pid_t pid : pids) ::waitpid(pid, nullptr, 0);
  std::vector<Result> results;
  for (const std::string& f : files) {
    std::ifstream in(f);
    std::string line;
    while (std::getline(in, line)) {
      // The fields come in the order the worker wrote them: case, faults, verdict, shape, detail.
      // The detail is last and takes the rest of the line, so it may be empty.
      std::stringstream ls(line);
      std::string c, faults, v, d, detail;
      std::getline(ls, c, '\t');
      std::getline(ls, faults, '\t');
      std::getline(ls, v, '\t');
      std::getline(ls, d, '\t');
      std::getline(ls, detail);
      results.push_back({std::stoul(c), faults, static_cast<Verdict>(std::stoi(v)), detail,
                         static_cast<Shape>(std::stoi(d))});
    }
    // rmdir removes a directory only when it is empty, so the files have to go first.
    std::remove(f.c_str());
  }
  ::rmdir(dir.c_str());
  return results;
}

// Returns 2 for a case number out of range, 0 when the run was intact or failed cleanly, and 1 for
// the other verdicts, in line with the exit status of a whole sweep.
int show_one(size_t case_index, const std::string& faults, const std::string& keep) {
  const auto cases = sweep::standard_cases();
  if (case_index >= cases.size()) return 2;
  sweep::Options options;
  // With a directory named, sweep::run moves its working tree there; with an empty string it
  // deletes the tree.
  options.keep_dir = keep;
  const Outcome o = sweep::run(cases[case_index], parse_faults(faults), options);
  std::printf("case %zu: %s\nfaults: %s\n", case_index, sweep::describe(cases[case_index]).c_str(),
              faults.c_str());
  for (const Fault& f : parse_faults(faults)) std::printf("  %s\n", sweep::describe(f).c_str());
  std::printf("--- sender (status %d, ended at %lld hundredths, %lld bytes out)\n%s\n",
              o.sender_status, static_cast<long long>(o.sender_end),
              static_cast<long long>(o.bytes[0]), o.sender_console.c_str());
  std::printf("--- receiver (status %d, ended at %lld hundredths, %lld bytes out)\n%s\n",
              o.receiver_status, static_cast<long long>(o.receiver_end),
              static_cast<long long>(o.bytes[1]), o.receiver_console.c_str());
  std::printf("verdict: %s%s%s\n", sweep::name(o.verdict), o.detail.empty() ? "" : ": ",
              o.detail.c_str());
  return o.verdict == Verdict::intact || o.verdict == Verdict::clean ? 0 : 1;
}

}  // namespace

// Control runs in one pass: options, a clean run per chosen case to learn how long its exchange
// is, the list of jobs built from those lengths, the workers, then the tally and the reports.
// --list and --run return before any of that.
int main(int argc, char** argv) {
  // Leaves one processor free. The max keeps one worker on a single processor, and also when
  // sysconf answers -1.
  int jobs = std::max(1L, ::sysconf(_SC_NPROCESSORS_ONLN) - 1);
  std::vector<size_t> chosen;
  int stride = 1;
  int doubles = 0;
  unsigned seed = 1;
  bool singles = true;
  size_t pair_limit = 60;
  std::string out_path;
  std::string failures_path;
  std::string keep;
  std::string run_case;
  std::string run_faults;
  bool list = false;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    // Moves i on as it takes the value, so the loop does not read that value as an option. An
    // option at the end of the line without its value ends the program with status 2.
    auto next = [&]() -> std::string {
      if (i + 1 >= argc) {
        std::fprintf(stderr, "fault_sweep: %s needs a value\n", a.c_str());
        std::exit(2);
      }
      return argv[++i];
    };
    if (a == "--jobs") {
      // atoi gives 0 for text that is no number, and with 0 workers no job would be run.
      jobs = std::max(1, std::atoi(next().c_str()));
    } else if (a == "--cases") {
      std::stringstream in(next());
      std::string one;
      while (std::getline(in, one, ',')) chosen.push_back(std::stoul(one));
    } else if (a == "--stride") {
      // At least 1, because the stride is a divisor when the byte faults are picked.
      stride = std::max(1, std::atoi(next().c_str()));
    } else if (a == "--doubles") {
      doubles = std::atoi(next().c_str());
    } else if (a == "--seed") {
      seed = static_cast<unsigned>(std::stoul(next()));
    } else if (a == "--no-singles") {
      singles = false;
    } else if (a == "--pair-limit") {
      pair_limit = std::stoul(next());
    } else if (a == "--out") {
      out_path = next();
    } else if (a == "--failures") {
      failures_path = next();
    } else if (a == "--keep") {
      keep = next();
    } else if (a == "--run") {
      run_case = next();
      run_faults = next();
    } else if (a == "--list") {
      list = true;
    } else {
      std::fprintf(stderr, "fault_sweep: unknown option %s\n", a.c_str());
      return 2;
    }
  }
  const auto cases = sweep::standard_cases();
  if (list) {
    for (size_t i = 0; i < cases.size(); ++i) {
      std::printf("%zu: %s\n", i, sweep::describe(cases[i]).c_str());
    }
    return 0;
  }
  if (!run_case.empty()) return show_one(std::stoul(run_case), run_faults, keep);
  if (chosen.empty()) {
    for (size_t i = 0; i < cases.size(); ++i) chosen.push_back(i);
  }

  // A clean run of each case gives its length each way, and must itself be intact.
  std::vector<Job> all;
  std::map<size_t, Outcome> clean;
  for (size_t ci : chosen) {
    const Outcome o = sweep::run(cases[ci], {});
    clean[ci] = o;
    std::printf(
        "case %zu: %s: clean run %s, %lld bytes (%lld messages) to the receiver, %lld "
        "(%lld) to the sender, %lld hundredths\n",
        ci, sweep::describe(cases[ci]).c_str(), sweep::name(o.verdict),
        static_cast<long long>(o.bytes[0]), static_cast<long long>(o.messages[0]),
        static_cast<long long>(o.bytes[1]), static_cast<long long>(o.messages[1]),
        static_cast<long long>(std::max(o.sender_end, o.receiver_end)));
    // Both lists are made even under --no-singles: the random pairs draw from the first and the
    // message pairs from the second.
    const std::vector<Fault> table = sweep::single_faults(cases[ci], o.bytes[0], o.bytes[1]);
    const std::vector<Fault> messages = sweep::message_faults(o.messages);
    if (singles) {
      for (const Fault& f : table) {
        // The stride goes by byte position, not by place in the list: with 10, bytes 0, 10, 20 and
        // so on are taken, each with its full set of faults.
        if (f.at % stride == 0) all.push_back({ci, {f}, Shape::byte});
      }
      for (const Fault& f : messages) all.push_back({ci, {f}, Shape::message});
    }
    // The number of pairs grows with the square of the messages, hence the limit. 60 messages have
    // 180 faults, which make 16110 pairs, less 180 that would spoil one message twice: 15930 runs.
    // --no-singles does not turn these off.
    if (static_cast<size_t>(o.messages[0] + o.messages[1]) <= pair_limit) {
      for (size_t a = 0; a < messages.size(); ++a) {
        for (size_t b = a + 1; b < messages.size(); ++b) {
          if (messages[a].direction == messages[b].direction && messages[a].at == messages[b].at) {
            continue;
          }
          all.push_back({ci, {messages[a], messages[b]}, Shape::message_pair});
        }
      }
    }
    // Seeded from the seed and the case number together, so a case draws the same pairs whichever
    // other cases are chosen with it.
    std::mt19937 random(seed * 7919u + static_cast<unsigned>(ci));
    // The table is empty for a case whose byte faults are turned off, and the remainder below
    // would then divide by zero.
    for (int d = 0; d < doubles && !table.empty(); ++d) {
      const Fault a = table[random() % table.size()];
      Fault b = table[random() % table.size()];
      // Two faults at one byte are moved apart by 1 to 8 bytes. The second may then lie past the
      // end of the clean exchange, where it acts only if the run grows that long.
      if (a.direction == b.direction && a.at == b.at) b.at += 1 + random() % 8;
      all.push_back({ci, {a, b}, Shape::random_pair});
    }
  }
  std::printf("%zu runs on %d workers\n", all.size(), jobs);
  std::fflush(stdout);
  const std::vector<Result> results = run_jobs(all, jobs);

  // Counts per case and kind of run, and every failure.
  std::map<std::pair<size_t, Shape>, std::array<long, kVerdicts>> counts;
  // These point into results, which is const and outlives them, so sorting moves pointers and no
  // records.
  std::vector<const Result*> failures;
  for (const Result& r : results) {
    // The map creates a missing entry with its counts at zero, so a row appears just for the cases
    // and shapes that were run.
    counts[{r.case_index, r.shape}][static_cast<int>(r.verdict)] += 1;
    if (r.verdict != Verdict::intact && r.verdict != Verdict::clean) failures.push_back(&r);
  }
  // Puts the failures in an order that does not hang on how the jobs were shared among workers.
  // Faults compare as text, so "r:10:drop" comes before "r:9:drop".
  std::sort(failures.begin(), failures.end(), [](const Result* a, const Result* b) {
    return std::tie(a->case_index, a->shape, a->faults) <
           std::tie(b->case_index, b->shape, b->faults);
  });
  std::ostringstream table;
  table << "| case | faults | runs | intact | failed cleanly | lost | mixed | misreported | hung |\n"
        << "| --- | --- | ---: | ---: | ---: | ---: | ---: | ---: | ---: |\n";
  // The braces matter: without them the sums would start from indeterminate values.
  std::array<long, kVerdicts> total{};
  long total_runs = 0;
  for (const auto& [key, c] : counts) {
    long runs = 0;
    for (int v = 0; v < kVerdicts; ++v) {
      runs += c[v];
      total[v] += c[v];
    }
    total_runs += runs;
    table << "| " << key.first << ": " << sweep::describe(cases[key.first]) << " | "
          << kShapeNames[static_cast<int>(key.second)] << " | " << runs;
    for (int v = 0; v < kVerdicts; ++v) table << " | " << c[v];
    table << " |\n";
  }
  table << "| all | | " << total_runs;
  for (int v = 0; v < kVerdicts; ++v) table << " | " << total[v];
  table << " |\n";
  std::printf("\n%s\n", table.str().c_str());

  // This text goes to the console and also into the --out file, so the cap below holds for both.
  std::ostringstream found;
  std::map<std::pair<size_t, int>, int> shown;
  for (const Result* r : failures) {
    // The count goes on past the cap, so that the rest can be told afterwards: 15 lost runs of one
    // case give 12 lines and then "3 more lost".
    int& n = shown[{r->case_index, static_cast<int>(r->verdict)}];
    if (++n > 12) continue;
    found << "- case " << r->case_index << ", `" << r->faults << "`: " << sweep::name(r->verdict)
          << ": " << r->detail << "\n";
  }
  for (const auto& [key, n] : shown) {
    if (n > 12) {
      found << "- case " << key.first << ": " << n - 12 << " more "
            << sweep::name(static_cast<Verdict>(key.second)) << "\n";
    }
  }
  std::printf("%s", found.str().c_str());
  if (!failures_path.empty()) {
    // Takes the failures without the cap. The file is opened even when there are none, which
    // empties one left by an earlier sweep.
    std::ofstream f(failures_path);
    for (const Result* r : failures) {
      f << r->case_index << '\t' << r->faults << '\t' << sweep::name(r->verdict) << '\t'
        << r->detail << '\n';
    }
  }
  if (!out_path.empty()) {
    // The file is shared with fault_runs, whose table comes before the marker.
    std::string before;
    {
      // The old text must be read before the file is opened for writing, which truncates it. What
      // follows the marker is dropped and written anew; a file without the marker is kept whole
      // with this part added at its end, and a missing one counts as empty.
      std::ifstream old(out_path);
      std::string line;
      while (std::getline(old, line) && line != kMarker) before += line + "\n";
    }
    std::ofstream f(out_path);
    f << before << kMarker << "\n\n"
      << "## The fault sweep\n\n"
      << "Written by `make sweep` (build/fault_sweep). Every single fault of the table at every\n"
      << "byte of each case's exchange, each way: one of eight bits flipped, the byte dropped,\n"
      << "doubled, or replaced by 01h, 04h, 06h, 15h, 18h or 43h; carrier lost before each byte;\n"
      << "ESC on the sender as each byte of a reply reaches it and on the receiver as it sends\n"
      << "it; every whole message (a frame, a reply, a lone byte) dropped, doubled or 3.5 s\n"
      << "late, each way, and every pair of those in cases of at most " << pair_limit
      << " messages;\n"
      << "then random pairs of byte faults. A run is intact when every file arrived whole\n"
      << "and both sides counted it; failed cleanly when what arrived is whole and neither side\n"
      << "counted a file that is not; lost, mixed, misreported or hung otherwise (see\n"
      << "tests/e2e/README.md): the receiver's count may not pass the files it stored whole\n"
      << "under names of their own, and a file that stood in the receiving directory before\n"
      << "may not be lost. Reproduce one with `build/fault_sweep --run CASE FAULTS`.\n\n"
      << table.str() << "\n";
    if (failures.empty()) {
      f << "No run was lost, mixed, misreported or hung.\n";
    } else {
      f << "## Runs that failed the invariant\n\n" << found.str();
    }
  }
  return failures.empty() ? 0 : 1;
}

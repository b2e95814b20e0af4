// brivo_cable: a null-modem cable between two programs, with a line's rate, delay and noise.
//
// The cable joins two ends, a and b, and prints on a line of its own, a first, what a program is
// to open to reach each: a new pty's slave path, a TCP listener's address or an existing tty
// device. It then carries bytes both ways until it is stopped (SIGINT, SIGTERM, SIGHUP, SIGQUIT)
// or, with --once, until both ends have been used and let go; on its way out it prints a summary
// of what it carried and spoiled, and removes its links and ptys.
//
// The program is in four parts: the options (options.h), the ends that programs open (ends.h),
// the wire with its two directions and the rules for carrier (wire.h), and this file, which
// starts the ends, runs the cable until it is stopped and prints the summary.
#include <signal.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <random>
#include <string>

#include "tools/cable/ends.h"
#include "tools/cable/options.h"
#include "tools/cable/wire.h"

namespace cable {
namespace {

// Each of them ends the cable cleanly: its summary printed, its links and ptys removed.
constexpr int kStopSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};

volatile sig_atomic_t stop_signal = 0;

void request_stop(int sig) {
  stop_signal = sig;
}

void print_summary(const Cable& cable, const Options& o) {
  std::fprintf(stderr, "brivo_cable: seed %llu\n", static_cast<unsigned long long>(o.faults.seed));
  const char* names[] = {"a to b", "b to a"};
  for (int i = 0; i < 2; ++i) {
    const DirectionCounts& c = cable.counts(i);
    const platform::FaultCounts& f = cable.fault_counts(i);
    const double line_seconds =
        c.first_us < 0 ? 0.0 : static_cast<double>(c.end_us - c.first_us) / 1e6;
    const std::string rate = c.last_rate > 0 ? std::to_string(c.last_rate) + " bps" : "no rate";
    std::fprintf(
        stderr,
        "brivo_cable: %s: %llu bytes carried in %.3f s of line time at %s; "
        "%llu corrupted, %llu dropped, %llu duplicated, %llu in noise bursts, "
        "%llu garbage, %llu unheard\n",
        names[i], static_cast<unsigned long long>(c.carried), line_seconds, rate.c_str(),
        static_cast<unsigned long long>(f.corrupted), static_cast<unsigned long long>(f.dropped),
        static_cast<unsigned long long>(f.duplicated), static_cast<unsigned long long>(f.noise),
        static_cast<unsigned long long>(f.garbage), static_cast<unsigned long long>(c.unheard));
  }
}

int run(Options& o) {
  if (!o.seed_given) o.faults.seed = std::random_device{}() ^ static_cast<uint64_t>(now_us());
  std::array<std::unique_ptr<End>, 2> ends;
  std::string error;
  for (size_t i = 0; i < 2; ++i) {
    ends[i] = make_end(static_cast<char>('a' + i), o.ends[i], o, error);
    if (!ends[i]) {
      std::fprintf(stderr, "brivo_cable: %s\n", error.c_str());
      return 2;
    }
    if (!ends[i]->start(error)) {
      std::fprintf(stderr, "brivo_cable: end %c: %s\n", static_cast<char>('a' + i), error.c_str());
      return 1;
    }
    if (o.bps) ends[i]->set_speed(*o.bps);
  }
  std::printf("%s\n%s\n", ends[0]->address().c_str(), ends[1]->address().c_str());
  std::fflush(stdout);

  // The stop signals are let in only while the cable waits, so none slips in unnoticed between
  // the check of the flag and the wait.
  sigset_t blocked;
  sigset_t waiting;
  sigemptyset(&blocked);
  for (int sig : kStopSignals) sigaddset(&blocked, sig);
  sigprocmask(SIG_BLOCK, &blocked, &waiting);

  Cable cable(*ends[0], *ends[1], o);
  int status = 0;
  while (stop_signal == 0 && !(o.once && cable.done())) {
    if (!cable.step(waiting)) {
      std::fprintf(stderr, "brivo_cable: poll: %s\n", std::strerror(errno));
      status = 1;
      break;
    }
  }
  print_summary(cable, o);
  return status;
}

}  // namespace
}  // namespace cable

int main(int argc, char** argv) {
  cable::Options options;
  std::string error;
  switch (cable::parse_options(argc, argv, options, error)) {
    case cable::Parsed::kHelp:
      std::fputs(cable::kUsage, stdout);
      return 0;
    case cable::Parsed::kBad:
      std::fprintf(stderr, "brivo_cable: %s\n(brivo_cable --help lists the options)\n",
                   error.c_str());
      return 2;
    case cable::Parsed::kRun:
      break;
  }
  struct sigaction action {};
  action.sa_handler = cable::request_stop;
  sigemptyset(&action.sa_mask);
  for (int sig : cable::kStopSignals) sigaction(sig, &action, nullptr);
  ::signal(SIGPIPE, SIG_IGN);
  return cable::run(options);
}

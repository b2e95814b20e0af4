// Idle cost and wake-up latency of the stand-in PC on a real host line.
//
// Boots the PC with COM3 on a pty slave whose master this program holds, opens port 0 and waits
// in serial_receive with nothing arriving, then as the receiver hunts for a frame (a deadline
// and a look at the line each time round), measuring the process's CPU time over each wait as a
// share of one core and its wake-ups (voluntary context switches) a second. Then it waits again while another thread sends one byte from the master at
// a random moment inside the wait, and measures how long serial_receive takes to return it.
//
// Usage: idle_bench [TENTHS [SAMPLES]]   the wait in tenths of a second (default 300, 30 s) and
// the number of latency runs (default 1). BRIVO_FOSSIL chooses the driver as for the program.
// Standard input is the PC's keyboard: run the bench on a terminal or a pipe that stays open
// and quiet (sleep 200 | idle_bench), so that only the line can wake the machine.
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "platform/pc/pc.h"
#include "serial/serial.h"
#include "serial/timer.h"

namespace {

using Clock = std::chrono::steady_clock;

double seconds(std::chrono::duration<double> d) {
  return d.count();
}

double cpu_seconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  const auto of = [](const timeval& t) { return t.tv_sec + t.tv_usec / 1e6; };
  return of(usage.ru_utime) + of(usage.ru_stime);
}

// Times the process gave up the processor of its own accord: each is a sleep, and a wake-up.
long voluntary_switches() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_nvcsw;
}

// Waits with nothing arriving, in serial_receive (`hunt` false) or as the receiver hunts for a
// frame, with a deadline of its own and a look at the line each time round. Returns false if
// something arrived after all.
bool measure_idle(int16_t tenths, bool hunt) {
  const char* what = hunt ? "idle, hunting" : "idle";
  const double cpu_before = cpu_seconds();
  const long switches_before = voluntary_switches();
  const auto start = Clock::now();
  int got = -1;
  if (hunt) {
    const int32_t deadline = brivo::timer_deadline(tenths);
    while (!brivo::timer_expired(deadline) && (got = brivo::serial_receive(0)) == -1) {
    }
  } else {
    got = brivo::serial_receive(tenths);
  }
  const double wall = seconds(Clock::now() - start);
  const double cpu = cpu_seconds() - cpu_before;
  const long wakes = voluntary_switches() - switches_before;
  std::printf("%s: waited %.2f s, %.3f s CPU: %.2f%% of one core (target under 0.5%%); "
              "%ld wake-ups, %.2f a second (target under 1)\n",
              what, wall, cpu, 100 * cpu / wall, wakes, wakes / wall);
  if (got != -1) std::printf("%s: the line gave %d, expected nothing\n", what, got);
  return got == -1;
}

// Sends one byte from the master at a random moment inside the wait. Returns the latency in
// milliseconds, or a negative number if the byte did not come back.
double measure_latency(int master, int16_t tenths, std::mt19937& random) {
  const int wait_ms = tenths * 100;
  std::uniform_int_distribution<int> moment(wait_ms / 10, wait_ms * 9 / 10);
  const auto start = Clock::now();
  const auto send_at = start + std::chrono::milliseconds(moment(random));
  std::atomic<Clock::rep> sent{0};
  const unsigned char byte = static_cast<unsigned char>(random() & 0xFF);
  std::thread sender([&] {
    std::this_thread::sleep_until(send_at);
    sent = Clock::now().time_since_epoch().count();
    if (write(master, &byte, 1) != 1) std::perror("write to the pty master");
  });
  const int got = brivo::serial_receive(tenths);
  const auto returned = Clock::now();
  sender.join();
  const Clock::time_point sent_at{Clock::duration{sent.load()}};
  const double latency = std::chrono::duration<double, std::milli>(returned - sent_at).count();
  std::printf(
      "latency: byte sent %.3f s into the wait, returned after %.3f ms (target within "
      "5 ms)\n",
      seconds(sent_at - start), latency);
  if (got != byte) {
    std::printf("latency: serial_receive returned %d, expected %d\n", got, byte);
    return -1;
  }
  return latency;
}

}  // namespace

int main(int argc, char** argv) {
  const long tenths = argc > 1 ? std::strtol(argv[1], nullptr, 10) : 300;
  const int samples = argc > 2 ? std::atoi(argv[2]) : 1;
  if (tenths < 1 || tenths > 3276 || samples < 0) {
    std::printf("usage: idle_bench [TENTHS (1 to 3276) [SAMPLES]]\n");
    return 2;
  }
  const int master = posix_openpt(O_RDWR | O_NOCTTY);
  if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) {
    std::perror("pty");
    return 1;
  }
  // The PC of a normal run, wired from the environment, with COM3 on the pty.
  setenv("BRIVO_COM3", ptsname(master), 1);
  platform::PcConfig config;
  std::string reason;
  if (!platform::config_from_environment(config, reason)) {
    std::printf("- %s\n", reason.c_str());
    return 1;
  }
  std::unique_ptr<platform::Pc> pc = platform::boot_pc(config);
  platform::set_pc(pc.get());
  brivo::serial_open(0);
  std::printf("COM3 on %s, FOSSIL %s\n", config.lines[0].c_str(),
              config.fossil_level ? "resident" : "none (built-in driver)");

  bool ok = measure_idle(static_cast<int16_t>(tenths), false);
  ok = measure_idle(static_cast<int16_t>(tenths), true) && ok;
  std::mt19937 random(std::random_device{}());
  std::vector<double> latencies;
  for (int i = 0; i < samples; ++i) {
    const double latency = measure_latency(master, static_cast<int16_t>(tenths), random);
    if (latency < 0) ok = false;
    latencies.push_back(latency);
  }
  if (latencies.size() > 1) {
    std::sort(latencies.begin(), latencies.end());
    std::printf("latency: median %.3f ms, worst %.3f ms over %zu runs\n",
                latencies[latencies.size() / 2], latencies.back(), latencies.size());
  }
  brivo::serial_close();
  pc->shut_down();
  platform::set_pc(nullptr);
  close(master);
  return ok ? 0 : 1;
}

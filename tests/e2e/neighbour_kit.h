// Fault runs with neighbours and an operator: two transfers into one directory at once, ESC
// typed on either end at a point of a two-file batch, and the line stopped for a while (the
// cable process held with SIGSTOP, then let go), on the cable's ptys or over TCP through it.
// Each is a runner of its own for fault_runs; the verdicts are those of fault_kit.h.
#pragma once

#include <signal.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "e2e/fault_kit.h"

namespace neighbours {

namespace fs = std::filesystem;
using e2e::Child;
using e2e::Clock;
using e2e::milliseconds;
using faults::RunResult;
using faults::Verdict;

// The bytes every file in a directory holds: how far a reception has come, whatever its
// temporary file is called.
inline int64_t bytes_in(const fs::path& dir) {
  int64_t total = 0;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) {
    if (e.is_regular_file(ec)) total += static_cast<int64_t>(e.file_size(ec));
  }
  return total;
}

inline std::string shown(std::string text) {
  for (char& ch : text) {
    if (ch == '\r') ch = '\n';
  }
  return text;
}

// The count in the last "One file sent." / "3 files received." line; -1 when there is none.
inline int count_in(const std::string& console, const std::string& verb) {
  int count = -1;
  for (size_t at = console.find(" " + verb + "."); at != std::string::npos;
       at = console.find(" " + verb + ".", at + 1)) {
    const size_t line = console.find_last_of("\r\n", at);
    const std::string what = console.substr(line == std::string::npos ? 0 : line + 1,
                                            at - (line == std::string::npos ? 0 : line + 1));
    count = what == "No files" ? 0 : what == "One file" ? 1 : std::atoi(what.c_str());
  }
  return count;
}

// One sender and its receiver, started the way a person would on the cable (or over TCP through
// it, both ends connecting): the sender first, then the receiver once the sender holds its line.
struct Pair {
  std::unique_ptr<e2e::Cable> cable;
  std::unique_ptr<Child> sender;
  std::unique_ptr<Child> receiver;
};

struct PairSpec {
  bool tcp = false;  // through the cable's two TCP ends, both brivo ends connecting
  bool bare = false;  // the built-in driver
  bool overdrive = false;
  long rate = 38400;
  bool terminals = false;
  std::vector<std::string> files;  // the sender's arguments
  std::string tag = "";            // names the children's logs apart
};

inline bool start_pair(Pair& p, const PairSpec& s, const fs::path& logs, const fs::path& send_dir,
                       const fs::path& receive_dir, faults::Terminal* tty_s,
                       faults::Terminal* tty_r, std::string& why) {
  std::vector<std::string> options;
  if (s.tcp) options = {"tcp-listen:0", "tcp-listen:0"};
  options.insert(options.end(), {"--bps", std::to_string(s.rate)});
  p.cable = std::make_unique<e2e::Cable>(logs, options, "cable" + s.tag);
  if (!p.cable->ready()) {
    why = "the cable did not start: " + p.cable->child().console();
    return false;
  }
  std::vector<std::string> env;
  if (s.bare) env.push_back("BRIVO_FOSSIL=none");
  const auto argv = [&](bool sender) {
    std::vector<std::string> a = {e2e::brivo_binary()};
    if (s.overdrive) a.push_back("/O");
    a.push_back("/B" + std::to_string(s.rate));
    if (sender) {
      a.push_back("T");
      a.insert(a.end(), s.files.begin(), s.files.end());
    } else {
      a.push_back("R");
    }
    return a;
  };
  p.sender = std::make_unique<Child>("send" + s.tag, argv(true),
                                     faults::with_line(env, "BRIVO_COM3=" + p.cable->a()),
                                     send_dir, logs, tty_s ? fs::path(tty_s->path()) : fs::path());
  if (s.tcp) {
    const int port = std::stoi(p.cable->a().substr(p.cable->a().rfind(':') + 1));
    e2e::wait_until([&] { return e2e::tcp_connected_to(port) || p.sender->poll(); },
                    milliseconds(10000));
  } else {
    e2e::wait_until([&] { return p.sender->holds_open(p.cable->a()) || p.sender->poll(); },
                    milliseconds(10000));
  }
  p.receiver = std::make_unique<Child>(
      "receive" + s.tag, argv(false), faults::with_line(env, "BRIVO_COM3=" + p.cable->b()),
      receive_dir, logs, tty_r ? fs::path(tty_r->path()) : fs::path());
  return true;
}

// Waits for every child within the limit; false when one is still running (it is killed).
inline bool wait_all(const std::vector<Child*>& children, Clock::time_point deadline,
                     const std::function<void()>& each_pass = {}) {
  for (;;) {
    bool all = true;
    for (Child* c : children) all = all && c->poll().has_value();
    if (all) return true;
    if (Clock::now() > deadline) break;
    if (each_pass) each_pass();
    std::this_thread::sleep_for(milliseconds(5));
  }
  for (Child* c : children) {
    if (!c->poll()) c->kill();
  }
  return false;
}

// The files a batch sends, and what arrived of them: a file under its name must be its source,
// and no end may count more files than arrived whole. Any other file (a reception's leftover)
// is allowed.
struct Judged {
  int whole = 0;
  std::string why;  // empty when nothing is wrong
};

inline Judged judge_files(const fs::path& receive_dir,
                          const std::vector<std::pair<std::string, std::string>>& sources) {
  Judged j;
  for (const auto& [name, data] : sources) {
    const fs::path p = receive_dir / name;
    if (!fs::exists(p)) continue;
    if (e2e::read_file(p) == data) {
      ++j.whole;
    } else if (j.why.empty()) {
      j.why = name + " differs from its source (" + std::to_string(fs::file_size(p)) + " bytes)";
    }
  }
  return j;
}

// Two transfers at once into one receiving directory: two different files, or (same_file) one
// file from one sending directory by two senders.
inline RunResult run_two_receivers(bool same_file, uint32_t seed, const fs::path& work) {
  RunResult r;
  const fs::path logs = work / "logs";
  const fs::path send_dir[2] = {work / "s1", work / "s2"};
  const fs::path receive_dir = work / "r";
  for (const fs::path& d : {logs, send_dir[0], send_dir[1], receive_dir}) fs::create_directories(d);
  std::vector<std::pair<std::string, std::string>> sources;
  if (same_file) {
    sources = {{"data.bin", e2e::random_bytes(60 * 1024, seed)}};
    e2e::write_file(send_dir[0] / "data.bin", sources[0].second);
  } else {
    sources = {{"alpha.bin", e2e::random_bytes(60 * 1024, seed)},
               {"beta.bin", e2e::random_bytes(40 * 1024, seed + 1000)}};
    e2e::write_file(send_dir[0] / "alpha.bin", sources[0].second);
    e2e::write_file(send_dir[1] / "beta.bin", sources[1].second);
  }
  const Clock::time_point began = Clock::now();
  Pair pairs[2];
  for (int i = 0; i < 2; ++i) {
    PairSpec s;
    s.files = {same_file ? "data.bin" : sources[static_cast<size_t>(i)].first};
    s.tag = std::to_string(i + 1);
    if (!start_pair(pairs[i], s, logs, same_file ? send_dir[0] : send_dir[i], receive_dir, nullptr,
                    nullptr, r.why)) {
      r.verdict = Verdict::hung;
      return r;
    }
  }
  const bool ended = wait_all({pairs[0].sender.get(), pairs[0].receiver.get(),
                               pairs[1].sender.get(), pairs[1].receiver.get()},
                              began + milliseconds(150000));
  r.seconds = std::chrono::duration<double>(Clock::now() - began).count();
  const Judged j = judge_files(receive_dir, sources);
  int claimed_sent = 0;
  int claimed_received = 0;
  bool all_zero = true;
  for (int i = 0; i < 2; ++i) {
    r.consoles += "[sender " + std::to_string(i + 1) + "]\n" + shown(pairs[i].sender->out()) +
                  "\n[receiver " + std::to_string(i + 1) + "]\n" +
                  shown(pairs[i].receiver->out()) + "\n";
    claimed_sent += std::max(0, count_in(pairs[i].sender->out(), "sent"));
    claimed_received += std::max(0, count_in(pairs[i].receiver->out(), "received"));
    all_zero = all_zero && pairs[i].sender->poll() == 0 && pairs[i].receiver->poll() == 0;
  }
  // One file by two senders arrives once, whole, whichever rename came last.
  const int can_claim = same_file ? 2 * j.whole : j.whole;
  if (!ended) {
    r.verdict = Verdict::hung;
    r.why = "an end did not finish within 150 s";
  } else if (!j.why.empty()) {
    r.verdict = Verdict::lost_or_misreported;
    r.why = j.why;
  } else if (claimed_sent > can_claim || claimed_received > can_claim) {
    r.verdict = Verdict::lost_or_misreported;
    r.why = std::to_string(claimed_sent) + " sent and " + std::to_string(claimed_received) +
            " received counted, " + std::to_string(j.whole) + " whole";
  } else if (j.whole == static_cast<int>(sources.size()) && all_zero &&
             claimed_sent == 2 && claimed_received == 2) {
    r.verdict = Verdict::intact;
  } else {
    r.verdict = j.whole == static_cast<int>(sources.size()) ? Verdict::arrived_reported_failed
                                                           : Verdict::failed_cleanly;
  }
  return r;
}

// ESC on one end (sender or receiver) of a two-file batch once the receiving directory holds
// `after` bytes; 50,000 bytes a file at 38400 bps on the cable, as an operator would have it.
inline RunResult run_escape(bool on_sender, int64_t after, bool overdrive, uint32_t seed,
                            const fs::path& work) {
  RunResult r;
  const fs::path logs = work / "logs";
  const fs::path send_dir = work / "s";
  const fs::path receive_dir = work / "r";
  for (const fs::path& d : {logs, send_dir, receive_dir}) fs::create_directories(d);
  const std::vector<std::pair<std::string, std::string>> sources = {
      {"first.bin", e2e::random_bytes(50000, seed)},
      {"second.bin", e2e::random_bytes(50000, seed + 5000)}};
  for (const auto& [name, data] : sources) e2e::write_file(send_dir / name, data);
  faults::Terminal tty_s;
  faults::Terminal tty_r;
  PairSpec s;
  s.overdrive = overdrive;
  s.files = {"first.bin", "second.bin"};
  s.terminals = true;
  const Clock::time_point began = Clock::now();
  Pair p;
  if (!start_pair(p, s, logs, send_dir, receive_dir, &tty_s, &tty_r, r.why)) {
    r.verdict = Verdict::hung;
    return r;
  }
  bool typed = false;
  Clock::time_point typed_at;
  Clock::time_point last_end = began;
  const bool ended = wait_all({p.sender.get(), p.receiver.get()}, began + milliseconds(150000),
                              [&] {
                                if (!typed && bytes_in(receive_dir) >= after) {
                                  (on_sender ? tty_s : tty_r).type("\x1b");
                                  typed = true;
                                  typed_at = Clock::now();
                                }
                                if (!p.sender->poll() || !p.receiver->poll()) {
                                  last_end = Clock::now();
                                }
                              });
  std::this_thread::sleep_for(milliseconds(50));
  r.seconds = std::chrono::duration<double>(Clock::now() - began).count();
  const std::string out_s = tty_s.text();
  const std::string out_r = tty_r.text();
  r.consoles = "[sender]\n" + shown(out_s) + "\n[receiver]\n" + shown(out_r) + "\n";
  const Judged j = judge_files(receive_dir, sources);
  const int sent = std::max(0, count_in(out_s, "sent"));
  const int received = std::max(0, count_in(out_r, "received"));
  // Once the key is typed, both ends are done within one of the protocol's timeouts (30 s) and
  // a margin: an end that has gone costs its peer no timeout for each file left. ESC on the
  // sender may leave it the second file to send once the receiver has left the first, some 14 s
  // at 38400 bps.
  const double after_key =
      typed ? std::chrono::duration<double>(last_end - typed_at).count() : 0.0;
  const double allowed = on_sender ? 80 : 45;
  if (!ended) {
    r.verdict = Verdict::hung;
    r.why = "an end did not finish within 150 s";
  } else if (!j.why.empty()) {
    r.verdict = Verdict::lost_or_misreported;
    r.why = j.why;
  } else if (sent > j.whole || received > j.whole) {
    r.verdict = Verdict::lost_or_misreported;
    r.why = std::to_string(sent) + " sent and " + std::to_string(received) +
            " received counted, " + std::to_string(j.whole) + " whole";
  } else if (after_key > allowed) {
    r.verdict = Verdict::hung;
    r.why = "the ends took " + std::to_string(static_cast<int>(after_key)) +
            " s to finish after the key";
  } else if (p.sender->poll() == 0 && j.whole != 2) {
    r.verdict = Verdict::lost_or_misreported;
    r.why = "the sender ended with status 0";
  } else if (!typed) {
    r.verdict = j.whole == 2 ? Verdict::intact : Verdict::failed_cleanly;
    r.why = "the batch ended before the key was due";
  } else {
    r.verdict = j.whole == 2 ? Verdict::arrived_reported_failed : Verdict::failed_cleanly;
  }
  return r;
}

// The line stopped for `stall` once the receiving directory holds 50 KB of a 150 KB file: the
// cable process held with SIGSTOP and let go with SIGCONT, as an adapter or a relay that pauses.
// A stall shorter than the protocol's timeouts costs time, not the file; a longer one fails
// cleanly on both sides.
inline RunResult run_stall(milliseconds stall, bool tcp, bool bare, bool overdrive,
                           uint32_t seed, const fs::path& work) {
  RunResult r;
  const fs::path logs = work / "logs";
  const fs::path send_dir = work / "s";
  const fs::path receive_dir = work / "r";
  for (const fs::path& d : {logs, send_dir, receive_dir}) fs::create_directories(d);
  const std::string data = e2e::random_bytes(150 * 1024, seed);
  e2e::write_file(send_dir / faults::kFileName, data);
  PairSpec s;
  s.tcp = tcp;
  s.bare = bare;
  s.overdrive = overdrive;
  s.files = {faults::kFileName};
  const Clock::time_point began = Clock::now();
  Pair p;
  if (!start_pair(p, s, logs, send_dir, receive_dir, nullptr, nullptr, r.why)) {
    r.verdict = Verdict::hung;
    return r;
  }
  bool stopped = false;
  bool resumed = false;
  Clock::time_point stopped_at;
  const pid_t cable = p.cable->child().pid();
  const bool ended = wait_all(
      {p.sender.get(), p.receiver.get()}, began + milliseconds(200000), [&] {
        if (!stopped && bytes_in(receive_dir) >= 50 * 1024) {
          ::kill(cable, SIGSTOP);
          stopped = true;
          stopped_at = Clock::now();
        }
        if (stopped && !resumed && Clock::now() - stopped_at >= stall) {
          ::kill(cable, SIGCONT);
          resumed = true;
        }
      });
  if (stopped && !resumed) ::kill(cable, SIGCONT);
  r.seconds = std::chrono::duration<double>(Clock::now() - began).count();
  faults::EndReport a{faults::Role::sender, p.sender->poll(), p.sender->out(), !ended, false,
                      {}, {}, send_dir};
  faults::EndReport b{faults::Role::receiver, p.receiver->poll(), p.receiver->out(), !ended,
                      false, {}, {}, receive_dir};
  r.consoles = "[sender]\n" + shown(a.console) + "\n[receiver]\n" + shown(b.console) + "\n";
  faults::FaultCase c;
  if (!ended) {
    r.verdict = Verdict::hung;
    r.why = "an end did not finish within 200 s";
  } else {
    r.verdict = faults::judge(c, data, a, b, r.why);
    // Within the protocol's timeouts a stall must cost time only: a file it cost is a transfer
    // lost that needed only patience.
    if (stopped && stall < milliseconds(30000) && r.verdict != Verdict::intact &&
        r.verdict != Verdict::hung) {
      r.verdict = Verdict::lost_or_misreported;
      r.why = "a stall of " + std::to_string(stall.count() / 1000) + " s cost the file" +
              (r.why.empty() ? "" : " (" + r.why + ")");
    }
  }
  if (!stopped && r.why.empty()) r.why = "the transfer ended before the stall was due";
  return r;
}

}  // namespace neighbours

// Every rate of the command line and the menu, through both drivers, windowed and in Overdrive,
// on the line kinds that can run on the virtual clock: a pty (the stand-in keeps its time and
// gathers its input) and a TCP connection. The program runs here, a batch front end on a stand-in
// PC of its own; its peer is a scripted sender or receiver at the far end of the real line, a
// device of the same machine whose bytes leave one character time apart, as a cable gives them.
// The program receives a small batch; each run checks the files, that no wait of the program ran
// out, the time against the line time of what was carried, and the turn of the line at every
// reply: from the last byte of what the program answers reaching its host to the first byte of
// the answer leaving it.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>
#include <deque>
#include <functional>

#include "platform/lines/fd_line.h"
#include "platform/lines/line_time.h"
#include "platform/pc/clock.h"
#include "platform/pc/console.h"
#include "platform/pc/pc.h"
#include "protocol/frames.h"
#include "protocol/receiver.h"
#include "protocol/settings.h"
#include "serial/builtin_driver.h"
#include "serial/serial.h"
#include "shell/batch.h"
#include "support/frame_bytes.h"
#include "support/virtual_pc.h"

namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;
using platform::Device;

enum class Kind { pty, tcp };
enum class Driver { resident, builtin };

struct RateCase {
  long bps;
  Driver driver;
  bool overdrive;
  Kind kind;
  // The far end hands over each frame at once, faster than the line's rate: a relay, or a pty
  // pair with no line behind it.
  bool at_once = false;
};

std::string name_of(const RateCase& c) {
  return std::to_string(c.bps) + (c.driver == Driver::builtin ? "_builtin" : "_resident") +
         (c.overdrive ? "_overdrive" : "_windowed") + (c.kind == Kind::pty ? "_pty" : "_tcp") +
         (c.at_once ? "_at_once" : "");
}

// The files of each batch: two blocks and a bit, and one short block.
const std::vector<size_t> kSizes = {300, 77};

Bytes content(size_t size, int seed) {
  Bytes b(size);
  for (size_t i = 0; i < size; ++i) b[i] = static_cast<uint8_t>(i * 31 + seed * 7 + (i >> 8));
  return b;
}

bool wait_real(const std::function<bool()>& done) {
  const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  while (!done()) {
    if (std::chrono::steady_clock::now() > limit) return false;
    std::this_thread::sleep_for(std::chrono::microseconds(20));
  }
  return true;
}

// The far end of the program's line. It writes its bytes one character time apart on the
// machine's clock, and makes sure each has reached the program's host before the machine moves
// on; it reads what the program's line has handed the host as soon as it is handed, so that
// every byte is timed on the machine's clock exactly.
class FarEnd : public Device {
 public:
  FarEnd(platform::Machine& machine, long bps, bool at_once) : machine_(machine) {
    char_us_ = platform::line_time::character_nanos(bps, platform::line_time::kBitsOf8N1) / 1000;
    gap_us_ = at_once ? 0 : char_us_;
  }
  // The far end's descriptor; what waits at the program's host before a write, and whether the
  // `count` bytes just written have reached it since; the program's line, which says how much it
  // has handed its host.
  int fd = -1;
  std::function<int()> waiting;
  std::function<bool(size_t count, int before)> arrived;
  platform::FdLine* line = nullptr;


  struct Heard {
    int64_t at;
    uint8_t byte;
  };
  // Queues bytes to go out from `at` on, after what is queued already; returns the time at
  // which the last of them reaches the host.
  int64_t send(const Bytes& bytes, int64_t at) {
    int64_t slot = std::max(at, next_slot_);
    for (uint8_t b : bytes) {
      out_.push_back({slot, b});
      slot += gap_us_;
    }
    next_slot_ = slot;
    machine_.schedule(out_.front().at);
    return slot - gap_us_;
  }
  const std::vector<Heard>& heard() const { return heard_; }
  int64_t bytes_out() const { return written_; }
  int64_t char_us() const { return char_us_; }

  // The script's turn: called whenever something was heard.
  std::function<void(int64_t now)> on_heard;

  void act(int64_t now) override {
    listen(now);
    size_t n = 0;
    while (n < out_.size() && out_[n].at <= now) ++n;
    if (n > 0) {
      Bytes chunk;
      for (size_t i = 0; i < n; ++i) chunk.push_back(out_[i].byte);
      out_.erase(out_.begin(), out_.begin() + static_cast<long>(n));
      const int before = waiting();
      size_t done = 0;
      while (done < chunk.size()) {
        const ssize_t w = ::write(fd, chunk.data() + done, chunk.size() - done);
        if (w > 0) done += static_cast<size_t>(w);
      }
      written_ += static_cast<int64_t>(chunk.size());
      if (!arrived(chunk.size(), before)) ADD_FAILURE() << "bytes never reached the line";
    }
    machine_.schedule(next_event());
  }
  int64_t next_event() override {
    return out_.empty() ? kNever : out_.front().at;
  }
  void add_poll(std::vector<pollfd>&) override { listen(machine_.now()); }

  // Takes in what the program's line has handed its host.
  void listen(int64_t now) {
    if (line == nullptr) return;
    const size_t before = heard_.size();
    while (heard_.size() < line->handed()) {
      uint8_t buf[512];
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 2000) <= 0) {
        ADD_FAILURE() << "handed bytes never came";
        return;
      }
      const ssize_t r = ::read(fd, buf, sizeof buf);
      if (r <= 0) return;
      for (ssize_t i = 0; i < r; ++i) heard_.push_back({now, buf[i]});
    }
    if (heard_.size() > before && on_heard) on_heard(now);
  }

 private:

  platform::Machine& machine_;
  int64_t char_us_ = 0;
  int64_t gap_us_ = 0;  // between two bytes sent
  std::vector<Heard> out_;
  int64_t next_slot_ = 0;
  int64_t written_ = 0;
  std::vector<Heard> heard_;
};

// One turn of the line: the last byte of what the program answers reached its host at `in`,
// the first byte of its answer left at `out`.
struct Turn {
  std::string what;
  int64_t in;
  int64_t out;
};

Bytes reply(uint8_t kind, int number) {
  return {kind, static_cast<uint8_t>(number), static_cast<uint8_t>(~number)};
}

// A sender as the program's own is, one block at a time when windowed (the window of one a
// stop-and-wait sender keeps), every block and the EOT back to back in Overdrive.
class ScriptedSender {
 public:
  ScriptedSender(FarEnd& end, bool overdrive) : end_(end), overdrive_(overdrive) {
    for (size_t f = 0; f < kSizes.size(); ++f) {
      const Bytes data = content(kSizes[f], static_cast<int>(f));
      const int blocks = static_cast<int>((data.size() + 127) / 128);
      expect(reply(brivo::CRC_REQUEST, 0), "request for the header", {});
      Bytes header(128, 0);
      const auto length = static_cast<int32_t>(data.size());
      std::memcpy(header.data(), &length, 4);
      const std::string name = "file" + std::to_string(f + 1) + ".bin";
      std::copy_n(name.begin(), std::min<size_t>(name.size(), 16), header.begin() + 8);
      std::snprintf(reinterpret_cast<char*>(header.data() + 25), 15, "MATRIX");
      header[40] = overdrive ? 1 : 0;
      expect(reply(brivo::ACK, 0), "ACK of the header", test_support::frame_bytes(brivo::SOH, 0, header, true));
      Bytes run;
      for (int b = 1; b <= blocks; ++b) {
        Bytes body(128, 0x1A);
        std::copy(data.begin() + (b - 1) * 128,
                  data.begin() + std::min<size_t>(data.size(), static_cast<size_t>(b) * 128),
                  body.begin());
        const Bytes frame = test_support::frame_bytes(brivo::SOH, b, body, true);
        if (overdrive) {
          run.insert(run.end(), frame.begin(), frame.end());
        } else {
          expect(reply(brivo::ACK, b), "ACK of a block", frame);
        }
      }
      run.push_back(brivo::EOT);
      expect(reply(brivo::CRC_REQUEST, blocks + 1), "NAK of the first EOT", run);
      expect(reply(brivo::ACK, blocks + 1), "ACK of the second EOT", {brivo::EOT});
    }
    expect(reply(brivo::CRC_REQUEST, 0), "request for the next header", {});
    expect(reply(brivo::CRC_REQUEST, 0), "NAK of the batch's EOT", {brivo::EOT});
    expect(reply(brivo::ACK, 0), "ACK of the batch's EOT", {brivo::EOT});
    end_.on_heard = [this](int64_t now) { step(now); };
  }
  bool finished() const { return next_ == steps_.size(); }
  const std::vector<Turn>& turns() const { return turns_; }
  std::string where() const { return finished() ? "done" : "waiting for " + steps_[next_].what; }

 private:
  struct Step {
    Bytes send;  // sent before the reply is waited for
    Bytes want;
    std::string what;
  };
  void expect(Bytes want, std::string what, Bytes send) {
    steps_.push_back({std::move(send), std::move(want), std::move(what)});
  }
  void step(int64_t now) {
    const auto& heard = end_.heard();
    // The first step sends nothing: the receiver asks first.
    while (next_ < steps_.size()) {
      const Step& s = steps_[next_];
      if (!sent_) {
        if (!s.send.empty()) last_in_ = end_.send(s.send, now);
        sent_ = true;
      }
      // The reply wanted, anywhere after what was looked at (a repeated request is passed over).
      size_t found = heard.size();
      for (size_t i = scanned_; i + s.want.size() <= heard.size(); ++i) {
        if (std::equal(s.want.begin(), s.want.end(), heard.begin() + static_cast<long>(i),
                       [](uint8_t a, const FarEnd::Heard& h) { return a == h.byte; })) {
          found = i;
          break;
        }
      }
      if (found == heard.size()) return;
      if (!s.send.empty()) turns_.push_back({s.what, last_in_, heard[found].at});
      scanned_ = found + s.want.size();
      ++next_;
      sent_ = false;
    }
  }

  FarEnd& end_;
  bool overdrive_;
  std::vector<Step> steps_;
  size_t next_ = 0;
  size_t scanned_ = 0;
  bool sent_ = false;
  int64_t last_in_ = 0;
  std::vector<Turn> turns_;
};

// The program's line and the far end of it.
struct Wire {
  std::unique_ptr<platform::HostLine> line;
  int far_fd = -1;
  int near_fd = -1;  // the program's end as the test sees it: the pty's slave, or its socket
  int listener = -1;
  Wire() = default;
  Wire(const Wire&) = delete;
  Wire& operator=(const Wire&) = delete;
  ~Wire() {
    for (int fd : {far_fd, near_fd, listener}) {
      if (fd >= 0) ::close(fd);
    }
  }
};

void make_wire(Kind kind, Wire& w) {
  if (kind == Kind::pty) {
    w.far_fd = ::posix_openpt(O_RDWR | O_NOCTTY | O_NONBLOCK);
    ASSERT_GE(w.far_fd, 0);
    ASSERT_EQ(::grantpt(w.far_fd), 0);
    ASSERT_EQ(::unlockpt(w.far_fd), 0);
    const std::string slave = ::ptsname(w.far_fd);
    termios tio{};
    ::tcgetattr(w.far_fd, &tio);
    ::cfmakeraw(&tio);
    ::tcsetattr(w.far_fd, TCSANOW, &tio);
    // The test's own hold on the slave tells when written bytes have reached it.
    w.near_fd = ::open(slave.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
    ASSERT_GE(w.near_fd, 0);
    w.line = platform::make_host_line(slave);
    return;
  }
  w.listener = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof address;
  ASSERT_EQ(::bind(w.listener, reinterpret_cast<sockaddr*>(&address), size), 0);
  ASSERT_EQ(::listen(w.listener, 1), 0);
  ASSERT_EQ(::getsockname(w.listener, reinterpret_cast<sockaddr*>(&address), &size), 0);
  w.line = platform::make_host_line("tcp:127.0.0.1:" + std::to_string(ntohs(address.sin_port)));
}

// `count` bytes just written at the far end have reached the program's host: its end of the
// wire holds them (the line reads nothing meanwhile, the machine being the test's).
bool arrived(const Wire& w, size_t count, int before) {
  return wait_real([&] {
    int held = 0;
    return ::ioctl(w.near_fd, FIONREAD, &held) == 0 &&
           static_cast<size_t>(held) >= static_cast<size_t>(before) + count;
  });
}

// The program's end of a TCP connection whose far end is `far`, found among the descriptors.
int near_end_of(int far) {
  sockaddr_in peer{};
  socklen_t size = sizeof peer;
  if (::getpeername(far, reinterpret_cast<sockaddr*>(&peer), &size) != 0) return -1;
  for (int fd = 3; fd < 1024; ++fd) {
    sockaddr_in local{};
    socklen_t n = sizeof local;
    if (fd == far || ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &n) != 0) continue;
    if (local.sin_family == AF_INET && local.sin_port == peer.sin_port &&
        local.sin_addr.s_addr == peer.sin_addr.s_addr) {
      return fd;
    }
  }
  return -1;
}

struct Outcome {
  std::string console;
  std::vector<Turn> turns;
  bool finished = false;
  int result = 0;  // files received
  int64_t elapsed = 0;  // machine microseconds
  int64_t carried = 0;  // bytes both ways
  int64_t char_us = 0;
  std::string where;
};

// The program on a stand-in PC of its own, its port 0 on the wire, receiving a batch from the
// scripted sender at the far end.
Outcome receive_batch(const RateCase& c, const fs::path& dir) {
  Outcome o;
  Wire wire;
  make_wire(c.kind, wire);
  if (wire.line == nullptr) return o;
  brivo::reset_builtin_driver();
  brivo::int14_hooked = 0;
  brivo::own_driver = 0;
  auto* line = dynamic_cast<platform::FdLine*>(wire.line.get());
  std::array<std::unique_ptr<platform::HostLine>, 2> lines{std::move(wire.line), nullptr};
  const std::optional<uint8_t> fossil =
      c.driver == Driver::resident ? std::optional<uint8_t>(0x1E) : std::nullopt;
  platform::Pc pc(std::make_unique<platform::VirtualClock>(),
                  std::make_unique<platform::ScriptedKeyboard>(), std::move(lines), fossil);
  platform::set_pc(&pc);
  FarEnd far(pc.machine(), c.bps, c.at_once);
  far.fd = wire.far_fd;
  far.line = line;
  far.waiting = [&] {
    int held = 0;
    ::ioctl(wire.near_fd, FIONREAD, &held);
    return held;
  };
  far.arrived = [&](size_t count, int before) { return arrived(wire, count, before); };
  ScriptedSender script(far, c.overdrive);
  pc.machine().add_device(&far);
  int owned_near = -1;
  const fs::path was = fs::current_path();
  fs::current_path(dir);
  {
    testing_pc::Stdout out;
    brivo::overdrive_enabled = 0;  // the header asks for Overdrive or not
    brivo::serial_open(0);
    brivo::serial_set_dtr(1);
    if (c.kind == Kind::tcp) {
      wire.far_fd = ::accept(wire.listener, nullptr, nullptr);
      ::fcntl(wire.far_fd, F_SETFL, O_NONBLOCK);
      far.fd = wire.far_fd;
      owned_near = near_end_of(wire.far_fd);
      wire.near_fd = owned_near;
      EXPECT_GE(wire.near_fd, 0) << "the program's end of the connection";
    }
    if (c.bps > 38400) {
      brivo::serial_set_high_rate(static_cast<uint32_t>(c.bps));
    } else {
      brivo::serial_set_baud(static_cast<uint16_t>(c.bps));
    }
    const int64_t began = pc.machine().now();
    o.result = brivo::receive_files();
    o.elapsed = pc.machine().now() - began;
    brivo::serial_close();
    if (owned_near >= 0) wire.near_fd = -1;  // the line's own, which it has closed
    // The last reply may go as the port closes.
    far.listen(pc.machine().now());
    o.console = out.text();
  }
  fs::current_path(was);
  o.finished = script.finished();
  o.turns = script.turns();
  o.carried = far.bytes_out() + static_cast<int64_t>(far.heard().size());
  o.char_us = far.char_us();
  pc.machine().remove_device(&far);
  pc.shut_down();
  platform::set_pc(nullptr);
  return o;
}

class RateMatrix : public testing::TestWithParam<RateCase> {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("rate_matrix." + std::to_string(::getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    if (brivo::sender_name == nullptr) brivo::sender_name = "BRIVO 1.20";
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Every turn of the line within its bound; the whole batch within 1.2 times its line time.
  void expect_turns_and_time(const Outcome& o) {
    const int64_t bound = turn_bound(o.char_us);
    for (const Turn& t : o.turns) {
      // An EOT in place of a header is answered only once the line has stayed quiet behind it
      // (it may be noise): the receiver's own wait, on its clock of hundredths.
      const bool waits_for_quiet = t.what == "NAK of the batch's EOT";
      const int64_t allowed = bound + (waits_for_quiet ? brivo::kEotQuiet * 100'000 + 20'000 : 0);
      EXPECT_LE(t.out - t.in, allowed) << t.what << " at " << t.in << " us";
    }
    const int64_t line_time = o.carried * o.char_us;
    if (GetParam().at_once) return;  // faster than the line: its time says nothing
    EXPECT_LE(o.elapsed, line_time * 12 / 10 + 100'000) << "line time " << line_time << " us";
  }
  // The longest turn of the line: the gathering sees the end of a burst within three looks
  // (2 + 4 character times, each look at least kMinLookMicros apart) and the built-in driver's
  // UART takes a byte a character time after the one before; the answer then leaves at once.
  static int64_t turn_bound(int64_t char_us) {
    using platform::line_time::kFirstLookChars;
    using platform::line_time::kMinLookMicros;
    return 3 * kFirstLookChars * std::max(char_us, kMinLookMicros) + 2 * char_us + 1000;
  }

  fs::path dir_;
};

bool no_errors(const std::string& console) {
  for (const char* word : {"Time", "CRC", "Short", "errors", "Too many", "Fatal", "Dup"}) {
    if (console.find(word) != std::string::npos) return false;
  }
  return true;
}

TEST_P(RateMatrix, ReceivesABatch) {
  const Outcome o = receive_batch(GetParam(), dir_);
  EXPECT_TRUE(o.finished) << o.console;
  EXPECT_EQ(o.result, static_cast<int>(kSizes.size())) << o.console;
  EXPECT_TRUE(no_errors(o.console)) << o.console;
  for (size_t f = 0; f < kSizes.size(); ++f) {
    std::ifstream in(dir_ / ("file" + std::to_string(f + 1) + ".bin"), std::ios::binary);
    const Bytes got((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(got, content(kSizes[f], static_cast<int>(f))) << "file " << f + 1;
  }
  expect_turns_and_time(o);
}

std::vector<RateCase> every_case() {
  std::vector<RateCase> cases;
  for (long bps : {300L, 600L, 1200L, 2400L, 4800L, 9600L, 19200L, 38400L, 57600L, 115200L}) {
    for (Driver d : {Driver::resident, Driver::builtin}) {
      for (bool overdrive : {false, true}) {
        for (Kind k : {Kind::pty, Kind::tcp}) cases.push_back({bps, d, overdrive, k});
      }
    }
  }
  return cases;
}

INSTANTIATE_TEST_SUITE_P(EveryRate, RateMatrix, testing::ValuesIn(every_case()),
                         [](const testing::TestParamInfo<RateCase>& info) {
                           return name_of(info.param);
                         });

// A sender faster than the line (sx -k over a pty pair hands over 1 KB at once): the end of its
// frame is still seen within a few character times, not a frame's time or more later.
// Through the resident driver: the built-in one's UART passes each byte in its character time,
// as a wire would.
INSTANTIATE_TEST_SUITE_P(FasterPeer, RateMatrix,
                         testing::Values(RateCase{38400, Driver::resident, false, Kind::pty, true},
                                         RateCase{38400, Driver::resident, true, Kind::pty, true},
                                         RateCase{115200, Driver::resident, false, Kind::pty, true},
                                         RateCase{115200, Driver::resident, true, Kind::pty, true}),
                         [](const testing::TestParamInfo<RateCase>& info) {
                           return name_of(info.param);
                         });

}  // namespace

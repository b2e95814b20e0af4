// Line time on the virtual clock: when a paced line's bytes leave, what a line does with output
// its host holds up, and a streaming sender whose peer stops taking bytes, which must end as the
// program decides (a key, carrier, its deadline) and never wait for room for ever.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/lines/fd_line.h"
#include "platform/lines/line_time.h"
#include "platform/pc/uart.h"
#include "platform/pc/clock.h"
#include "platform/pc/console.h"
#include "platform/pc/machine.h"
#include "platform/pc/pc.h"
#include "protocol/frames.h"
#include "protocol/sender.h"
#include "protocol/settings.h"
#include "serial/builtin_driver.h"
#include "serial/serial.h"
#include "support/virtual_pc.h"

namespace {

using platform::FdLine;
using platform::Machine;
using platform::VirtualClock;

struct Write {
  int64_t at;  // machine microseconds
  size_t count;
};

// A line whose host the test plays. It takes what is written while `taking` (up to `take_limit`
// bytes in all), noting the machine's time of each write, and refuses the rest as a full buffer
// would; received bytes come from `incoming`. The descriptor is one end of a socket pair, only so
// that the line has something to poll.
class StubLine final : public FdLine {
 public:
  StubLine(long bps, bool keeps_time) : bps_(bps), keeps_time_(keeps_time) {}

  bool taking = true;
  size_t take_limit = SIZE_MAX;
  bool carrier_on = true;
  std::deque<uint8_t> incoming;
  std::vector<Write> writes;
  size_t taken = 0;
  std::string got;  // every byte taken, in order
  // Called with the machine's time whenever the line acts, which it does after every idle wait.
  std::function<void(int64_t)> on_act;

  std::string describe() const override { return "stub"; }
  bool open(std::string& reason) override {
    int ends[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, ends) != 0) {
      reason = "no socket pair";
      return false;
    }
    peer_.reset(ends[1]);
    attach(platform::UniqueFd(ends[0]));
    set_keeps_time(keeps_time_);
    set_rate(bps_);
    return true;
  }
  void close() override { detach(); }
  bool carrier() override { return is_open() && carrier_on; }
  // What the UART's MSR shows: a null-modem cable's CTS and DSR, and carrier.
  platform::ModemLines modem_lines() override {
    return {.cts = true, .dsr = true, .ri = false, .dcd = carrier()};
  }
  void set_settings(const platform::LineSettings&) override {}
  void set_dtr(bool) override {}
  void set_rts(bool) override {}
  void act(int64_t now) override {
    FdLine::act(now);
    if (on_act) on_act(now);
  }
  int64_t time() const { return now(); }

 private:
  ssize_t host_read(uint8_t* data, size_t size) override {
    if (incoming.empty()) {
      errno = EAGAIN;
      return -1;
    }
    size_t n = 0;
    for (; n < size && !incoming.empty(); ++n) {
      data[n] = incoming.front();
      incoming.pop_front();
    }
    return static_cast<ssize_t>(n);
  }
  ssize_t host_write(const uint8_t* data, size_t size) override {
    const size_t n = taking ? std::min(size, take_limit - taken) : 0;
    if (n == 0) {
      errno = EAGAIN;
      return -1;
    }
    writes.push_back({now(), n});
    got.append(reinterpret_cast<const char*>(data), n);
    taken += n;
    return static_cast<ssize_t>(n);
  }

  long bps_;
  bool keeps_time_;
  platform::UniqueFd peer_;
};

// A machine on the virtual clock with one stub line as its device.
struct Bench {
  explicit Bench(long bps, bool keeps_time = true) : line(bps, keeps_time) {
    machine.set_clock(&clock);
    line.install(&machine, "COM3");
    machine.add_device(&line);
    std::string reason;
    EXPECT_TRUE(line.open(reason)) << reason;
  }
  ~Bench() { machine.remove_device(&line); }

  // Puts the bytes as a program does through a driver that waits for room: every put is an entry
  // into the machine, and no room means an idle wait. Then waits for the line to send them all.
  void send(size_t count) {
    for (size_t i = 0; i < count;) {
      machine.run_devices();
      if (line.room() > 0) {
        line.put(static_cast<uint8_t>(i++));
      } else {
        machine.idle();
      }
    }
    while (!line.output_empty()) machine.idle();
  }

  Machine machine;
  VirtualClock clock;
  StubLine line;
};

int64_t character_nanos(long bps) {
  return 10'000'000'000LL / bps;
}

// The most bytes a paced line hands the host together: 256 bytes' time, within 20 to 300 ms, and
// half the transmit buffer at most. The first byte of a batch goes at its slot, the last one a
// batch less a character before its own.
int64_t batch_of(long bps) {
  const int64_t ch = character_nanos(bps);
  const int64_t lead = std::clamp<int64_t>(255 * ch, 20'000'000, 300'000'000);
  return std::min<int64_t>(1 + lead / ch, FdLine::kTransmitBuffer / 2);
}

// The bounds within which the stand-in holds a byte, against the program's shortest wait: the
// sender's 0.1 s for the next byte of a reply, which on a time of day that moves in 55 ms ticks
// may end as little as a tick after it began. Whatever holds a byte (input gathered at most
// kLongestGatherMicros, a busy program's batch, one character through the UART or out on an idle
// line at the slowest rate, the margin before a deadline) lets it go well within that; output
// the host holds up is kept exactly as long as the sender waits for a step.
TEST(LineTime, EveryHoldEndsWithinTheProgramsShortestWait) {
  namespace lt = platform::line_time;
  const int64_t shortest = brivo::kReplyByteWait * 100'000 - platform::WallClock::kTickMicros;
  EXPECT_LT(lt::kLongestGatherMicros, shortest);
  EXPECT_LT(lt::kBusyBatchNanos / 1000, shortest);
  EXPECT_GT(lt::kDeadlineMarginMicros, 0);
  EXPECT_LT(lt::kDeadlineMarginMicros, shortest);
  for (const long bps : {300L, 600L, 1200L, 2400L, 4800L, 9600L, 19200L, 38400L, 57600L, 115200L}) {
    SCOPED_TRACE(bps);
    // Through RBR, or out of a line that was idle: a character time and the machine's lateness.
    const int64_t character = lt::character_nanos(bps) / 1000;
    EXPECT_LT(character + platform::Uart::kWakeSlackMicros, shortest);
  }
  // Eight data bits, parity and two stop bits: twelve bit times; 5N1 seven.
  EXPECT_EQ(lt::bits_per_character(8, 'E', 2), 12);
  EXPECT_EQ(lt::bits_per_character(5, 'N', 1), 7);
  EXPECT_EQ(lt::character_nanos(2400, 11), 4'583'333);
  EXPECT_EQ(lt::kHoldLimitMicros, brivo::kSendTimeout * 100'000LL);
}

// The exact times, at three rates. Bytes go in batches (256 bytes at 9600 bps, ten at 300),
// each batch once its first byte's slot has come, and what is left once none of it is more than
// a batch early; the first byte on an idle line goes at its own slot, at the machine's next look,
// with what was put by then: at 9600 bps the first of 300 bytes put one by one alone, the next
// 255 at once, the rest at the 45th slot (45.834 ms), 255 before the last one's; at 38400 bps six
// bytes at once, the first alone; at 300 bps ten at once, the first alone, and two at the third
// slot (66.667 ms). Times are rounded up to the microsecond.
TEST(LineTime, BytesLeaveAtTheirSlots) {
  struct Case {
    long bps;
    size_t count;
    std::vector<Write> expected;
  };
  const Case cases[] = {
      {9600, 300, {{0, 1}, {0, 255}, {45'834, 44}}},
      {38400, 6, {{0, 1}, {0, 5}}},
      {300, 12, {{0, 1}, {0, 9}, {66'667, 2}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bps);
    Bench bench(c.bps);
    bench.send(c.count);
    ASSERT_EQ(bench.line.writes.size(), c.expected.size());
    for (size_t i = 0; i < c.expected.size(); ++i) {
      EXPECT_EQ(bench.line.writes[i].at, c.expected[i].at) << "write " << i;
      EXPECT_EQ(bench.line.writes[i].count, c.expected[i].count) << "write " << i;
    }
  }
}

// Many bytes at many rates: none leaves more than a batch before its slot, none much after it,
// and the line runs at its rate to the microsecond, however the program's puts and the line's
// batches fall.
TEST(LineTime, ManyBytesRunAtTheRateAndNoneLeavesMoreThanABatchEarly) {
  for (const long bps : {300L, 2400L, 9600L, 38400L, 115200L, 4'000'000L}) {
    SCOPED_TRACE(bps);
    const size_t count = static_cast<size_t>(std::min(20'000L, bps / 4));
    Bench bench(bps);
    bench.send(count);
    const int64_t ch = character_nanos(bps);
    const int64_t batch = batch_of(bps);
    size_t sent = 0;
    for (const Write& w : bench.line.writes) {
      const int64_t first_slot = static_cast<int64_t>(sent) * ch;
      sent += w.count;
      const int64_t last_slot = static_cast<int64_t>(sent - 1) * ch;
      ASSERT_GE(w.at * 1000, last_slot - (batch - 1) * ch)
          << "byte " << sent - 1 << " left more than a batch early";
      ASSERT_LE(w.at * 1000 - first_slot, batch * ch + 1000) << "byte " << sent - w.count
                                                            << " held";
    }
    EXPECT_EQ(sent, count);
    ASSERT_FALSE(bench.line.writes.empty());
    // The last write, as soon as the last byte is no more than a batch early: the whole took
    // the line's time, less a batch.
    const int64_t last = static_cast<int64_t>(count) - batch;
    EXPECT_EQ(bench.line.writes.back().at, (last * ch + 999) / 1000);
  }
}

// The line's batches go while the machine sleeps on: a program waiting for room wakes for the
// next hundredth of the clock it may watch, and when room opens, and for nothing in between.
// An idle wait whose first look hands the host the last bytes ends at once, as the program
// waiting for an empty buffer is to see it.
TEST(LineTime, TheProgramWakesOnlyForWhatItCanSee) {
  Bench bench(9600);
  StubLine& line = bench.line;
  while (line.room() > 0) line.put('x');
  std::vector<int64_t> wakes;
  while (line.room() == 0) {
    bench.machine.idle();
    wakes.push_back(bench.clock.micros());
  }
  ASSERT_FALSE(wakes.empty());
  for (size_t i = 0; i + 1 < wakes.size(); ++i) {
    EXPECT_EQ(wakes[i] % 10'000, 0) << "woken at " << wakes[i] << " us with no room";
  }
  // Room opens once kRoomAgain bytes have gone, when the batch with the last of them leaves.
  const int64_t ch = character_nanos(9600);
  constexpr int64_t again = FdLine::kRoomAgain;
  EXPECT_GE(wakes.back() * 1000, (again - 1) * ch);
  EXPECT_LE(wakes.back() * 1000, (again + 19) * ch);
  for (const Write& w : line.writes) {
    EXPECT_GE(w.count, 128u) << "the bytes leave in batches, half of 256 at least, not at each wake";
  }

  while (!line.output_empty()) bench.machine.idle();
  bench.clock.advance_micros(1'000'000);
  for (int i = 0; i < 5; ++i) line.put('y');
  bench.clock.advance_micros(5 * ch / 1000 + 1);
  const int64_t before = bench.clock.micros();
  bench.machine.idle();
  EXPECT_TRUE(line.output_empty());
  EXPECT_EQ(bench.clock.micros(), before) << "the wait slept past the empty buffer";

  // So on a connection, which hands the host everything at once: one that held the output up
  // takes it all at the wait's first look, and a sender waiting for room goes on at once.
  Bench tcp(38400, false);
  tcp.line.taking = false;
  while (tcp.line.room() > 0) tcp.line.put('z');
  tcp.line.pump();
  tcp.line.taking = true;
  const int64_t full = tcp.clock.micros();
  tcp.machine.idle();
  EXPECT_GT(tcp.line.room(), 0u);
  EXPECT_EQ(tcp.clock.micros(), full) << "the wait slept past the room";
}

// A byte put on a line that has been idle leaves at once; after a silence, 300 bytes at 9600 bps
// go as after no silence, a batch of 256 at once (its first byte at its own slot, alone) and the
// rest once none of it is more than a batch early: the slots the silence missed give no burst.
TEST(LineTime, AnIdleLineSendsAtOnceAndASilenceGivesNoBurst) {
  Bench bench(9600);
  bench.clock.advance_micros(5'000'000);
  bench.send(1);
  ASSERT_EQ(bench.line.writes.size(), 1u);
  EXPECT_EQ(bench.line.writes[0].at, 5'000'000);
  bench.clock.advance_micros(1'000'000);
  const int64_t put = bench.clock.micros();
  bench.send(300);
  ASSERT_EQ(bench.line.writes.size(), 4u);
  EXPECT_EQ(bench.line.writes[1].at, put);
  EXPECT_EQ(bench.line.writes[1].count, 1u);
  EXPECT_EQ(bench.line.writes[2].at, put);
  EXPECT_EQ(bench.line.writes[2].count, 255u);
  EXPECT_EQ(bench.line.writes[3].at, put + 45'834) << "the 45th slot, 255 before the 300th";
  EXPECT_EQ(bench.line.writes[3].count, 44u);
}

// A host that takes nothing holds the output up for the hold limit; then the line is a wire that
// nobody reads, whose bytes go at its rate and are lost, so room comes back. A line that keeps no
// time of its own (a connection) loses them at its port's rate too. The first byte the host
// takes again ends that.
TEST(LineTime, HeldOutputIsLostAtTheLineRateAfterTheHoldLimit) {
  for (const bool keeps_time : {true, false}) {
    SCOPED_TRACE(keeps_time ? "paced line" : "connection");
    Bench bench(38400, keeps_time);
    StubLine& line = bench.line;
    line.taking = false;
    while (line.room() > 0) line.put('x');
    while (!line.held()) bench.machine.idle();
    const int64_t refused = bench.clock.micros();
    while (line.room() == 0) bench.machine.idle();
    const int64_t room = bench.clock.micros();
    // Room opens once kRoomAgain bytes have gone: that many character times after the hold
    // ended, to a batch either way.
    const int64_t lost = int64_t{FdLine::kRoomAgain} * character_nanos(38400) / 1000;
    const int64_t batch = batch_of(38400) * character_nanos(38400) / 1000;
    EXPECT_GE(room - refused, platform::line_time::kHoldLimitMicros + lost - batch);
    EXPECT_LE(room - refused, platform::line_time::kHoldLimitMicros + lost + batch);
    EXPECT_TRUE(line.writes.empty());

    line.taking = true;
    const int64_t taking = bench.clock.micros();
    while (line.writes.empty() && bench.clock.micros() - taking <= batch) bench.machine.idle();
    ASSERT_FALSE(line.writes.empty()) << "the host takes bytes again";
    EXPECT_FALSE(line.held());
    const size_t before = line.taken;
    bench.send(100);
    EXPECT_GE(line.taken, before + 100) << "nothing more is lost";
  }
}

// A key the program has yet to see ends the hold (the driver asks for that): what is held is
// given up at once, and what the program sends after it is held again, for the whole limit, and
// reaches the host once it takes bytes again. A key read and dropped costs a buffer, not the
// rest of the pause.
TEST(LineTime, EndingTheHoldGivesUpWhatIsHeldAndHoldsWhatFollows) {
  Bench bench(38400);
  StubLine& line = bench.line;
  line.taking = false;
  while (line.room() > 0) line.put('x');
  while (!line.held()) bench.machine.idle();
  const int64_t ended = bench.clock.micros();
  line.end_hold();
  EXPECT_EQ(line.room(), FdLine::kTransmitBuffer) << "what was held is gone at once";
  EXPECT_EQ(bench.clock.micros(), ended);
  EXPECT_FALSE(line.held());

  for (int i = 0; i < 100; ++i) line.put('y');
  while (!line.held()) bench.machine.idle();
  const int64_t held_again = bench.clock.micros();
  while (bench.clock.micros() < held_again + platform::line_time::kHoldLimitMicros - 1'000'000) {
    bench.machine.idle();
  }
  EXPECT_TRUE(line.held());
  EXPECT_FALSE(line.output_empty()) << "what followed the key was lost";
  line.taking = true;
  while (!line.output_empty()) bench.machine.idle();
  EXPECT_EQ(line.got, std::string(100, 'y'));
}

// A streaming sender whose peer asked for the file and then stopped taking bytes, on the
// stand-in PC with the resident driver or with the built-in one on the emulated UART. A peer that
// takes bytes again within the protocol's own timeouts (a cable or an adapter that pauses for
// 10 s) costs time only: every byte sent reaches it, in order. Otherwise the transfer ends as the
// program decides: the operator's ESC and a carrier that went away within a second, and a line
// that never takes anything again at the sender's own deadline.
struct StopCase {
  const char* name;
  bool builtin;           // BRIVO_FOSSIL=none: the built-in driver over the UART
  bool escape;            // the operator presses ESC half a second into the hold
  bool carrier_drops;     // or the peer goes away then
  int64_t resumes_after;  // or the peer takes bytes again this long into the hold (0: never)
  const char* ending;
  int64_t within;  // microseconds from that moment to the end, at most
};

void PrintTo(const StopCase& c, std::ostream* os) {
  *os << c.name;
}

class StoppedPeer : public testing::TestWithParam<StopCase> {};

constexpr int kStreamBlocks = 400;
constexpr size_t kFrame = 133;  // SOH, number, complement, 128 bytes, CRC

// The frames a streaming sender put on the line, header and data blocks 1 to kStreamBlocks in
// order, and then EOT bytes only: "" when so, else where it went wrong.
std::string stream_fault(const std::string& got) {
  for (int k = 0; k <= kStreamBlocks; ++k) {
    const size_t at = static_cast<size_t>(k) * kFrame;
    if (got.size() < at + kFrame) return "the stream ends in block " + std::to_string(k);
    const uint8_t number = static_cast<uint8_t>(k);
    if (got[at] != 0x01 || static_cast<uint8_t>(got[at + 1]) != number ||
        static_cast<uint8_t>(got[at + 2]) != static_cast<uint8_t>(~number)) {
      return "no frame start of block " + std::to_string(k) + " at byte " + std::to_string(at);
    }
    if (k > 0 && got.compare(at + 3, 128, std::string(128, 'd')) != 0) {
      return "block " + std::to_string(k) + " is not the file's";
    }
  }
  const size_t end = static_cast<size_t>(kStreamBlocks + 1) * kFrame;
  if (got.size() == end || got.find_first_not_of('\x04', end) != std::string::npos) {
    return "no EOT alone after the last block";
  }
  return "";
}

TEST_P(StoppedPeer, EndsTheTransfer) {
  const StopCase& c = GetParam();
  auto clock = std::make_unique<VirtualClock>();
  auto keys = std::make_unique<platform::ScriptedKeyboard>();
  auto stub = std::make_unique<StubLine>(38400, true);
  VirtualClock& vclock = *clock;
  platform::ScriptedKeyboard& keyboard = *keys;
  StubLine& line = *stub;
  // The peer takes 20 blocks' worth and no more, until it resumes.
  line.take_limit = 20 * kFrame;
  int64_t held_at = -1;
  int64_t moment = -1;
  int64_t resumed = -1;
  line.on_act = [&](int64_t now) {
    // A sender that waited for room for ever would never end: the peer goes after ten minutes.
    if (now > 600'000'000) line.carrier_on = false;
    if (held_at < 0 && line.held()) held_at = now;
    if (held_at < 0) return;
    if (c.resumes_after > 0 && resumed < 0 && now >= held_at + c.resumes_after) {
      resumed = now;
      line.take_limit = SIZE_MAX;
    }
    if (moment >= 0 || now < held_at + 500'000) return;
    moment = now;
    if (c.escape) keyboard.type_key(0x011B);
    if (c.carrier_drops) line.carrier_on = false;
  };
  std::optional<uint8_t> fossil;
  if (!c.builtin) fossil = 0x1B;
  platform::Pc pc(std::move(clock), std::move(keys),
                  std::array<std::unique_ptr<platform::HostLine>, 2>{std::move(stub), nullptr},
                  fossil);
  platform::set_pc(&pc);
  brivo::reset_builtin_driver();
  brivo::int14_hooked = 0;
  brivo::own_driver = 0;
  brivo::serial_open(0);
  brivo::serial_set_dtr(1);
  // The numbered request that starts a streaming transfer, once the port is open (a UART's
  // initialisation throws away what it holds).
  line.incoming = {brivo::CRC_REQUEST, 0x00, 0xFF};
  // A file of this case's own: the cases may run at once.
  const std::string path =
      testing::TempDir() + "stream_" + c.name + "_" + std::to_string(::getpid()) + ".bin";
  std::ofstream(path, std::ios::binary) << std::string(kStreamBlocks * 128, 'd');
  brivo::overdrive_enabled = 1;
  brivo::sender_name = "BRIVO 1.20";

  testing_pc::Stdout out;
  const int result = brivo::send_file(path);
  const std::string text = out.text();
  const int64_t ended = vclock.micros();
  brivo::serial_close();
  platform::set_pc(nullptr);
  std::filesystem::remove(path);

  EXPECT_EQ(result, 0) << text;
  EXPECT_NE(text.find(c.ending), std::string::npos) << text;
  ASSERT_GE(held_at, 0) << "the peer never held the line up";
  if (c.resumes_after > 0) {
    ASSERT_GE(resumed, 0);
    EXPECT_EQ(stream_fault(line.got), "") << "the pause cost bytes the sender sent";
    // No reply comes: the sender's 30 s after its EOT.
    EXPECT_LE(ended - resumed, 48'000'000) << "ended " << ended - resumed << " us after";
  } else {
    ASSERT_GE(moment, 0);
    EXPECT_LE(ended - moment, c.within) << "ended " << ended - moment << " us after";
  }
  std::printf("%s: ended %.3f s into the hold\n", c.name, (ended - held_at) / 1e6);
}

// Never resuming: the line holds for platform::line_time::kHoldLimitMicros, the rest of the file (380 blocks, 13.2 s
// at 38400 bps) then goes out into nothing, and the end waits 30 s for a reply.
constexpr int64_t kNeverResumes = platform::line_time::kHoldLimitMicros + 14'000'000 + 30'000'000 + 1'000'000;

INSTANTIATE_TEST_SUITE_P(
    LineTime, StoppedPeer,
    testing::Values(
        StopCase{"Escape", false, true, false, 0, "\n  Aborted by operator\n", 1'000'000},
        StopCase{"CarrierLost", false, false, true, 0, "\n  Lost carrier\n", 1'000'000},
        StopCase{"Resumes", false, false, false, 10'000'000, "\n  Fatal timeout\n", 0},
        StopCase{"NeverResumes", false, false, false, 0, "\n  Fatal timeout\n", kNeverResumes},
        StopCase{"BuiltinEscape", true, true, false, 0, "\n  Aborted by operator\n", 1'000'000},
        StopCase{"BuiltinCarrierLost", true, false, true, 0, "\n  Lost carrier\n", 1'000'000},
        StopCase{"BuiltinResumes", true, false, false, 10'000'000, "\n  Fatal timeout\n", 0},
        StopCase{"BuiltinNeverResumes", true, false, false, 0, "\n  Fatal timeout\n",
                 kNeverResumes}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace

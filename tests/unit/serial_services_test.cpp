// The serial port services: the exact driver requests they make and what they make of the answers,
// against a recording driver on a bare PC; the hang-up's timing against the resident driver.
#include <gtest/gtest.h>

#include <cstring>
#include <deque>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "platform/pc/machine.h"
#include "serial/serial.h"
#include "support/virtual_pc.h"

namespace {

using platform::FarPtr;
using platform::Regs;

constexpr uint8_t kFossil = 0x14;
constexpr uint8_t kBreak = 0x23;

struct Request {
  uint8_t ah;
  uint8_t al;
  uint16_t dx;
  bool operator==(const Request&) const = default;
};

std::ostream& operator<<(std::ostream& os, const Request& r) {
  return os << std::hex << "{AH " << int(r.ah) << ", AL " << int(r.al) << ", DX " << r.dx << "}";
}

// A FOSSIL driver on INT 14h that records every request and answers from a script per function:
// each answer is used once, the last one for good. Unscripted functions answer 0.
class RecordingDriver {
 public:
  RecordingDriver(platform::Machine& machine, uint8_t level) {
    const uint8_t header[9] = {0xEB, 0x07, 0x90, 0x90, 0x90, 0x90, 0x54, 0x19, level};
    entry_ = machine.add_routine([this](Regs& r) { serve(r); }, header);
    machine.set_vector(kFossil, entry_);
  }
  // The port must not outlive the driver that serves it.
  ~RecordingDriver() { brivo::serial_close(); }

  void answer(uint8_t function, std::deque<uint16_t> ax) { script_[function] = std::move(ax); }
  std::vector<uint8_t> functions() const {
    std::vector<uint8_t> f;
    for (const Request& r : requests) f.push_back(r.ah);
    return f;
  }

  std::vector<Request> requests;
  // INT 23h as it was when each request came.
  std::vector<FarPtr> break_vectors;

 private:
  void serve(Regs& r) {
    requests.push_back({r.ah(), r.al(), r.dx});
    break_vectors.push_back(platform::pc().machine().vector(kBreak));
    std::deque<uint16_t>& answers = script_[r.ah()];
    r.ax = answers.empty() ? 0 : answers.front();
    if (answers.size() > 1) answers.pop_front();
  }

  FarPtr entry_;
  std::map<uint8_t, std::deque<uint16_t>> script_;
};

class Services : public testing::Test {
 protected:
  Services() { brivo::announce_resident = 1; }

  // Opens the port on the recorder and forgets the requests of opening.
  void open(int16_t port = 0) {
    testing_pc::Stdout quiet;
    brivo::serial_open(port);
    driver.requests.clear();
  }

  testing_pc::VirtualPc pc{std::nullopt};
  platform::Machine& machine = pc.pc().machine();
  RecordingDriver driver{machine, 0x1B};
};

TEST_F(Services, OpenHooksTheBreakExitBeforeInitialisingAndCloseUndoesIt) {
  const FarPtr int14 = machine.vector(kFossil);
  const FarPtr int23 = machine.vector(kBreak);
  std::vector<bool> hooked;
  pc.pc().set_break_hook([&](bool on) { hooked.push_back(on); });

  testing_pc::Stdout out;
  brivo::serial_open(1);
  out.text();

  ASSERT_EQ(driver.requests, (std::vector<Request>{{0x04, 0x00, 1}}));
  const FarPtr handler = machine.vector(kBreak);
  EXPECT_NE(handler, int23);
  EXPECT_EQ(driver.break_vectors[0], handler);  // in place before the driver is initialised
  EXPECT_EQ(machine.peek8(handler.linear()), 0xCF);
  EXPECT_EQ(hooked, std::vector<bool>{true});
  EXPECT_EQ(machine.vector(kFossil), int14);
  EXPECT_EQ(brivo::current_port, 1);
  EXPECT_EQ(brivo::port_open, 1);

  // The handler takes no action: a break resumes the program with every register as it was.
  Regs regs{0x1111, 0x2222, 0x3333, 0x4444, 0x5555, 0x6666, 0x7777, 0x8888, 0x9999, 0x0202};
  const Regs before = regs;
  machine.int86(kBreak, regs);
  EXPECT_EQ(std::memcmp(&regs, &before, sizeof regs), 0);

  brivo::serial_close();
  EXPECT_EQ(driver.requests.back(), (Request{0x05, 0x00, 1}));
  EXPECT_EQ(machine.vector(kBreak), int23);
  EXPECT_EQ(machine.vector(kFossil), int14);
  EXPECT_EQ(hooked, (std::vector<bool>{true, false}));
  EXPECT_EQ(brivo::port_open, 0);

  driver.requests.clear();
  brivo::serial_close();
  EXPECT_TRUE(driver.requests.empty());
  EXPECT_EQ(machine.vector(kBreak), int23);
  EXPECT_EQ(hooked.size(), 2u);
}

TEST_F(Services, RateCodes) {
  const std::pair<uint16_t, uint8_t> cases[] = {
      {19200, 0x03}, {38400, 0x23}, {300, 0x43}, {600, 0x63}, {1200, 0x83}, {2400, 0xA3},
      {4800, 0xC3},  {9600, 0xE3},  {110, 0x83}, {0, 0x83},   {65236, 0x83}};
  open(1);
  for (const auto& [bps, al] : cases) {
    SCOPED_TRACE(bps);
    driver.requests.clear();
    brivo::serial_set_baud(bps);
    EXPECT_EQ(driver.requests, (std::vector<Request>{{0x00, al, 1}}));
  }
}

// The rates above 38400 go by the extended rate request, to a driver that offers it: a resident
// one of level 1Eh or more. Others are not asked, and neither is anyone for another rate.
TEST(ServicesHighRate, AskedOnlyOfADriverThatHasTheRequest) {
  struct Case {
    uint8_t level;
    uint32_t bps;
    std::vector<Request> requests;
    int result;
  };
  const Case cases[] = {
      {0x1E, 57600, {{0x1E, 0x03, 0}}, 1},
      {0x1E, 115200, {{0x1E, 0x23, 0}}, 1},
      {0x20, 115200, {{0x1E, 0x23, 0}}, 1},
      {0x1B, 115200, {}, 0},
      {0x0F, 57600, {}, 0},
      {0x1E, 38400, {}, 0},
      {0x1E, 49664, {}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.level) + " " + std::to_string(c.bps));
    testing_pc::VirtualPc pc{std::nullopt};
    RecordingDriver driver{pc.pc().machine(), c.level};
    {
      testing_pc::Stdout quiet;
      brivo::serial_open(0);
    }
    driver.requests.clear();
    EXPECT_EQ(brivo::serial_set_high_rate(c.bps), c.result);
    EXPECT_EQ(driver.requests, c.requests);
  }
}

// The one-request services: what each asks for and what it makes of the answer.
TEST_F(Services, SingleRequests) {
  struct Case {
    const char* name;
    int (*call)();
    uint16_t answer;
    Request request;
    int result;
  };
  const Case cases[] = {
      {"peek, nothing waiting", [] { return brivo::serial_peek(); }, 0xFFFF, {0x0C, 0, 1}, 255},
      {"peek, FFh waiting", [] { return brivo::serial_peek(); }, 0x00FF, {0x0C, 0, 1}, 255},
      {"peek, SOH waiting", [] { return brivo::serial_peek(); }, 0x0001, {0x0C, 0, 1}, 1},
      {"carrier up", [] { return brivo::serial_carrier(); }, 0x0088, {0x03, 0, 1}, 128},
      {"carrier down", [] { return brivo::serial_carrier(); }, 0xFF7F, {0x03, 0, 1}, 0},
      {"no key", [] { return brivo::console_key_ready(); }, 0xFFFF, {0x0D, 0, 1}, -1},
      {"ESC waiting", [] { return brivo::console_key_ready(); }, 0x011B, {0x0D, 0, 1}, 0x011B},
      {"read key", [] { return brivo::console_read_key(); }, 0x1C0D, {0x0E, 0, 1}, 0x1C0D},
      {"send", [] { return brivo::serial_send(0xAB), 0; }, 0, {0x01, 0xAB, 1}, 0},
      {"DTR on", [] { return brivo::serial_set_dtr(1), 0; }, 0, {0x06, 1, 1}, 0},
      {"DTR off", [] { return brivo::serial_set_dtr(0), 0; }, 0, {0x06, 0, 1}, 0},
      {"purge", [] { return brivo::serial_purge_output(), 0; }, 0, {0x09, 0, 1}, 0},
      {"flush", [] { return brivo::serial_flush_output(), 0; }, 0, {0x08, 0, 1}, 0},
  };
  open(1);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    driver.requests.clear();
    driver.answer(c.request.ah, {c.answer});
    EXPECT_EQ(c.call(), c.result);
    EXPECT_EQ(driver.requests, std::vector<Request>{c.request});
  }
}

TEST_F(Services, Receive) {
  struct Case {
    const char* name;
    int16_t t;
    std::deque<uint16_t> status;
    uint16_t byte;  // the answer to 02h
    int result;
    std::vector<uint8_t> functions;
  };
  const Case cases[] = {
      // With t = 0 the carrier is not looked at.
      {"t 0, nothing waiting", 0, {0x0000}, 0, -1, {0x03}},
      {"t 0, a byte waiting", 0, {0x0100}, 0x00FF, 255, {0x03, 0x02}},
      // A waiting byte is delivered whatever the carrier, and only its low byte counts.
      {"t 50, a byte waiting, no carrier", 50, {0x0100}, 0x1241, 0x41, {0x03, 0x02}},
      // A wait ends at once without carrier.
      {"t 50, nothing waiting, no carrier", 50, {0x0000}, 0, -1, {0x03, 0x03, 0x03}},
      {"a byte arrives while waiting",
       50,
       {0x0080, 0x0080, 0x0080, 0x0180},
       7,
       7,
       {0x03, 0x03, 0x03, 0x03, 0x02}},
      {"carrier lost while waiting",
       50,
       {0x0080, 0x0080, 0x0080, 0x0000},
       0,
       -1,
       {0x03, 0x03, 0x03, 0x03, 0x03}},
  };
  open();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    driver.requests.clear();
    driver.answer(0x03, c.status);
    driver.answer(0x02, {c.byte});
    const int64_t start = pc.clock().elapsed();
    EXPECT_EQ(brivo::serial_receive(c.t), c.result);
    EXPECT_EQ(driver.functions(), c.functions);
    EXPECT_EQ(pc.clock().elapsed(), start);
  }
}

TEST_F(Services, ReceiveTimesOutWithCarrierUp) {
  open();
  driver.answer(0x03, {0x0080});
  const int64_t start = pc.clock().elapsed();
  EXPECT_EQ(brivo::serial_receive(5), -1);
  EXPECT_EQ(pc.clock().elapsed() - start, 50);
  for (const Request& r : driver.requests) EXPECT_EQ(r.ah, 0x03);
}

// Driver selection on each opening: levels below 0Fh take the built-in driver onto INT 14h for
// as long as the port is open, with a word for a resident one that is too old; an adequate one is
// announced once in a run. Every close leaves INT 14h, INT 23h and the UARTs' and IRQ 7's vectors
// as they were found.
TEST(DriverSelection, MessagesByLevel) {
  const std::string kWeak = "- Previously installed driver is not good enough\n";
  const std::string kResident = "+ Using previously installed serial driver\n";
  struct Case {
    std::optional<uint8_t> level;  // none: the BIOS's own services, no signature
    std::string first, second;     // printed by the first and the second opening
    bool builtin;
  };
  const Case cases[] = {
      {std::nullopt, "", "", true}, {0x00, "", "", true},          {0x0A, kWeak, kWeak, true},
      {0x0E, kWeak, kWeak, true},   {0x0F, kResident, "", false}, {0x1B, kResident, "", false},
  };
  constexpr uint8_t kWatched[] = {kFossil, kBreak, 0x0B, 0x0C, 0x0F};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.level ? int(*c.level) : -1);
    brivo::announce_resident = 1;
    testing_pc::VirtualPc pc(std::nullopt);
    platform::Machine& machine = pc.pc().machine();
    std::optional<RecordingDriver> driver;
    if (c.level) driver.emplace(machine, *c.level);
    std::vector<FarPtr> found;
    for (uint8_t n : kWatched) found.push_back(machine.vector(n));
    EXPECT_EQ(brivo::detect_fossil(), c.level.value_or(0));

    for (const std::string& expected : {c.first, c.second}) {
      testing_pc::Stdout out;
      brivo::serial_open(0);
      EXPECT_EQ(out.text(), expected);
      EXPECT_EQ(brivo::own_driver, c.builtin ? 1 : 0);
      const FarPtr int14 = machine.vector(kFossil);
      EXPECT_EQ(int14 != found[0], c.builtin);
      if (c.builtin) {
        EXPECT_EQ(machine.peek16(int14.linear() + 6), 0x1954);
        EXPECT_EQ(machine.peek8(int14.linear() + 8), 0x0F);
        EXPECT_NE(machine.vector(0x0C), found[3]) << "the UART's vector while open";
      }
      brivo::serial_close();
      for (size_t i = 0; i < found.size(); ++i) {
        EXPECT_EQ(machine.vector(kWatched[i]), found[i]) << "vector " << int(kWatched[i]);
      }
      EXPECT_EQ(brivo::own_driver, 0);
    }
    // A close while closed changes nothing.
    brivo::serial_close();
    EXPECT_EQ(machine.vector(kFossil), found[0]);
  }
}

// Hang-up against the resident driver and an in-memory line, on the virtual clock.
class HangUp : public testing::Test {
 protected:
  HangUp() {
    testing_pc::Stdout quiet;
    pc.open_port();
    pc.line().send("left over");
    start = pc.clock().elapsed();
    dtr_before = pc.line().dtr_changes().size();
  }

  // DTR changes during the hang-up, with their times from its start.
  std::vector<std::pair<int64_t, bool>> dtr_changes() {
    std::vector<std::pair<int64_t, bool>> changes;
    const auto& all = pc.line().dtr_changes();
    for (size_t i = dtr_before; i < all.size(); ++i) {
      changes.emplace_back(all[i].at - start, all[i].on);
    }
    return changes;
  }

  std::string hang_up() {
    testing_pc::Stdout out;
    brivo::serial_hang_up();
    return out.text();
  }

  testing_pc::VirtualPc pc;
  int64_t start = 0;
  size_t dtr_before = 0;
};

TEST_F(HangUp, WithoutCarrierDtrIsLeftAlone) {
  pc.line().set_carrier(false);
  EXPECT_EQ(hang_up(), "");
  EXPECT_TRUE(dtr_changes().empty());
  EXPECT_EQ(pc.clock().elapsed() - start, 30);
  EXPECT_EQ(brivo::serial_peek(), 255);  // the input was drained
}

TEST_F(HangUp, CarrierThatStaysUp) {
  EXPECT_EQ(hang_up(), "- Unable to force carrier off\n");
  EXPECT_EQ(dtr_changes(), (std::vector<std::pair<int64_t, bool>>{{30, false}, {130, true}}));
  EXPECT_EQ(pc.clock().elapsed() - start, 330);
  EXPECT_EQ(brivo::serial_peek(), 255);
}

TEST_F(HangUp, CarrierThatFollowsDtr) {
  pc.line().set_peer([](platform::MemoryLine& line) { line.set_carrier(line.dtr()); });
  EXPECT_EQ(hang_up(), "");
  EXPECT_EQ(dtr_changes(), (std::vector<std::pair<int64_t, bool>>{{30, false}, {130, true}}));
  EXPECT_EQ(pc.clock().elapsed() - start, 330);
}

}  // namespace

// An in-memory host line whose other end is in a test's hands.
//
// What the program sends is recorded with the virtual time at which it left; what the test
// sends is received at once. A scripted peer, when set, is called after every block of output
// the program hands over and on every tick of the machine's idle wait, so it can answer what it
// has seen or act at a given time. Nothing here waits for real time.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/pc/clock.h"
#include "platform/lines/host_line.h"

namespace platform {

class MemoryLine : public HostLine {
 public:
  static constexpr size_t kTransmitBuffer = 4096;

  struct Sent {
    int64_t at;  // virtual hundredths since the clock was made
    uint8_t byte;
  };
  struct DtrChange {
    int64_t at;
    bool on;
  };
  using Peer = std::function<void(MemoryLine&)>;

  explicit MemoryLine(VirtualClock& clock) : clock_(clock) {}

  // The test's end.
  void send(std::span<const uint8_t> bytes);
  void send(std::initializer_list<uint8_t> bytes);
  void send(std::string_view bytes);
  // Everything the program has sent, and what it sent since the last take.
  const std::vector<Sent>& sent() const { return sent_; }
  std::vector<uint8_t> sent_bytes() const;
  std::vector<uint8_t> take_sent();
  void set_carrier(bool on) { carrier_ = on; }
  // The rate the line runs at of its own (0, as made: none).
  void set_own_rate(long bps) { own_rate_ = bps; }
  // Refuses the next open with a reason (a line that is missing or busy).
  void fail_open(std::string reason) { open_failure_ = std::move(reason); }
  void set_peer(Peer peer) { peer_ = std::move(peer); }
  // Gives the peer its turn; the machine calls it after every idle wait.
  void tick();

  const LineSettings& settings() const { return settings_; }
  bool dtr() const { return dtr_; }
  bool rts() const { return rts_; }
  const std::vector<DtrChange>& dtr_changes() const { return dtr_changes_; }
  int opens() const { return opens_; }
  int closes() const { return closes_; }
  // Bytes the program dropped with a purge of its output before they left.
  size_t purged() const { return purged_; }

  // HostLine
  std::string describe() const override { return "memory"; }
  bool open(std::string& reason) override;
  void close() override;
  bool is_open() const override { return open_; }
  size_t available() override { return incoming_.size(); }
  int peek() override;
  int get() override;
  void purge_input() override { incoming_.clear(); }
  size_t room() override;
  void put(uint8_t byte) override;
  void pump() override;
  bool output_empty() override { return queued_.empty(); }
  void purge_output() override;
  bool carrier() override { return open_ && carrier_; }
  ModemLines modem_lines() override;
  long own_rate() const override { return own_rate_; }
  void set_settings(const LineSettings& settings) override { settings_ = settings; }
  void set_dtr(bool on) override;
  void set_rts(bool on) override { rts_ = on; }
  // Hands over what is queued, as a line does before the machine sleeps.
  void add_poll(std::vector<pollfd>&) override { pump(); }
  // Device: the peer acts whenever the machine has waited.
  void act(int64_t) override { tick(); }

 private:
  void call_peer();

  VirtualClock& clock_;
  std::deque<uint8_t> incoming_;
  std::vector<uint8_t> queued_;
  std::vector<Sent> sent_;
  size_t taken_ = 0;
  std::vector<DtrChange> dtr_changes_;
  LineSettings settings_;
  bool open_ = false;
  bool carrier_ = true;
  long own_rate_ = 0;
  bool dtr_ = false;
  bool rts_ = false;
  bool in_peer_ = false;
  int opens_ = 0;
  int closes_ = 0;
  size_t purged_ = 0;
  std::string open_failure_;
  Peer peer_;
};

}  // namespace platform

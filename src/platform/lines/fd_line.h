// A host line over one file descriptor: the buffering, polling and going-away rules that every
// real line shares, whatever kind of descriptor it is.
//
// Received bytes are pulled with one read of up to kReceiveBuffer bytes whenever the receive
// buffer is empty; bytes to send wait in a transmit buffer of kTransmitBuffer bytes that pump()
// writes as far as the host takes them. A buffer that filled up has room again only once
// kRoomAgain bytes of it have gone. When the descriptor fails for good (the other end closed,
// the adapter unplugged) the line is "gone": no carrier, output swallowed, the descriptor no
// longer polled, while bytes that had already arrived can still be read. The kinds of line
// supply opening, closing and carrier.
//
// The program polls in a tight loop, so a line that the host has just answered "nothing" (no
// input, no room for output, no hang-up) asks again only after HostQuery::kInterval, or at once
// after the machine's idle wait, which add_poll() precedes: whatever wakes the machine is seen at
// once, and a polling program costs few system calls.
//
// Line time (line_time.h). A line that keeps time (a pty, which has no line behind it) hands the
// host its bytes at the port's rate, on the machine's clock, in batches (kMinBatch bytes' time,
// within line_time::kBusyBatchNanos and kLongestLeadNanos), each once its first byte's slot has
// come: a byte may leave up to a batch before its own slot, never sooner, and the average rate is
// the line's. Whatever reads the pty at the line's rate (a cable that keeps time again) then has
// each batch before the one before it is through, and runs at the rate without a gap. A byte
// written on an idle line leaves at its own slot, at the machine's next look at its devices, never
// held for a batch. While bytes wait for their time the line's next event, when the machine is
// about to idle, is the time at which all that is queued or a whole batch may go; just before an
// idle wait the line also tops up what the host holds when half a batch may go, as that write
// costs no wake-up of its own. While the program is still sending, it adds to the batch for up to
// kBusyBatchNanos more.
// Other lines hand the host everything at once: a device keeps its own time, a connection runs as
// fast as its peer takes bytes. A host that takes nothing holds the output up, as a peer's flow
// control would, and the line keeps it: a cable, an adapter or a relay that pauses costs time,
// not what was sent. The program may have something else to see to meanwhile (a key, a lost
// carrier): end_hold() then gives up what is held, at once, and what is sent after it is held
// again. Once a hold has lasted kHoldLimitMicros, longer than a program waits for its peer, the
// line counts as a wire that nobody reads: the queued bytes go at the port's rate and are lost, as
// a UART sends them whether or not anyone listens, so a sender waiting for room is never held for
// good and its own timeout ends the transfer. The first byte the host takes again ends that.
//
// Gathered input (receive_gathering.h): on a line whose bytes come at a known rate, a burst
// stays in the host until a frame's worth has come, the line has gone quiet, or the deadline the
// program waits for is near; meanwhile the host is neither read nor polled for input.
#pragma once

#include <poll.h>
#include <sys/types.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/lines/host_line.h"
#include "platform/lines/line_pacer.h"
#include "platform/lines/line_time.h"
#include "platform/lines/receive_gathering.h"

namespace platform {

// Runs a system call again for as long as a signal interrupts it. The one place that does so.
template <typename Call>
auto retry_eintr(Call call) {
  for (;;) {
    auto result = call();
    if (result != -1 || errno != EINTR) return result;
  }
}

// A poll timeout: the milliseconds left until a deadline, 0 once it has passed.
int milliseconds_until(std::chrono::steady_clock::time_point deadline);

// "what: strerror(err)", the shape of every reason an open gives.
std::string failure(const std::string& what, int err);

// Paces one question to the host (is there input? has the other end hung up?) while its answer
// stays the same.
class HostQuery {
 public:
  static constexpr std::chrono::microseconds kInterval{200};
  // Between two questions that are not due at once, the clock is read only every so many calls.
  static constexpr int kCallsPerClockRead = 8;

  HostQuery() = default;
  // A question that reads answer often (a hang-up) may look at the clock less often still.
  explicit HostQuery(int calls_per_clock_read) : calls_per_clock_read_(calls_per_clock_read) {}

  // True when the host should be asked now; asking again is then not due for a while.
  bool due() {
    // The program asks for every byte; reading the clock each time would cost more than the byte.
    if (!soon_ && ++skipped_ < calls_per_clock_read_) return false;
    return due_by_clock();
  }
  // Makes the next question due at once: after an idle wait, or after an answer that may change.
  void ask_soon() { soon_ = true; }
  // Another call has just told the answer (a read tells that nobody hung up): the question is
  // not due at once any more, and is skipped for the interval under way.
  void answered() {
    soon_ = false;
    answered_ = true;
  }

 private:
  bool due_by_clock();

  bool soon_ = true;
  bool answered_ = false;
  int calls_per_clock_read_ = kCallsPerClockRead;
  int skipped_ = 0;
  std::chrono::steady_clock::time_point next_{};
};

// Owns one descriptor and closes it when dropped.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  ~UniqueFd() { reset(); }
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept;
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;

  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  int release();
  // Closes what is held (close is not retried: on Linux the descriptor is gone even on EINTR).
  void reset(int fd = -1);

 private:
  int fd_ = -1;
};

class FdLine : public HostLine {
 public:
  // Small on purpose: a streaming sender can run ahead of its receiver by everything the buffers
  // between them hold, and it can be led back only while that is well under 128 blocks.
  static constexpr size_t kReceiveBuffer = 1024;
  static constexpr size_t kTransmitBuffer = 1024;
  // A full buffer has room again once this much of it has gone: a program that waits for room
  // wakes once for many bytes, not once a byte. Small all the same, as the bytes that leave while
  // the program waits are past recall: after a negative reply it purges only what is still here.
  static constexpr size_t kRoomAgain = 128;
  // A port's rate until something sets another.
  static constexpr long kDefaultRate = 38400;
  // A paced line's batches: kMinBatch bytes' time, but no less than line_time::kBusyBatchNanos
  // and no more than kLongestLeadNanos, nor half the transmit buffer. A batch is 256 bytes at
  // 9600 bps (266 ms), at 38400 (66 ms) and at 115200 (22 ms), 73 at 2400 (300 ms), so a
  // streaming sender wakes for the line some 4 to 45 times a second rather than once a character.
  // A streaming sender is ahead of the line by no more than a batch (two blocks) beyond its
  // buffer, and a batch handed early is past recall after a negative reply, as what is on the
  // wire is.
  static constexpr size_t kMinBatch = 256;

  FdLine() {
    pacer_.set_catch_up(line_time::kLateWakeNanos);
    set_rate(kDefaultRate);
  }

  bool is_open() const override { return static_cast<bool>(fd_); }
  size_t available() override {
    if (receive_empty()) refill();
    return rx_end_ - rx_begin_;
  }
  int peek() override { return FdLine::available() > 0 ? rx_[rx_begin_] : -1; }
  int get() override { return FdLine::available() > 0 ? rx_[rx_begin_++] : -1; }
  size_t buffered() const override { return rx_end_ - rx_begin_; }
  int64_t input_since() const override { return input_since_; }
  bool holds_input() const override { return rx_end_ != rx_begin_; }
  Status status(bool input) override;
  void purge_input() override;
  // The program asks for room before every byte and hands its bytes over one at a time: the
  // common case needs neither the host nor the line's schedule.
  size_t room() override {
    if (live() && !tx_full_ && queued() < kTransmitBuffer) return kTransmitBuffer - queued();
    return room_checked();
  }
  void put(uint8_t byte) override {
    // Neither the first byte after a silence, nor one that wraps or fills the buffer.
    if (live() && tx_end_ < kTransmitBuffer && queued() > 0 && queued() + 1 < kTransmitBuffer) {
      tx_[tx_end_++] = byte;
      return;
    }
    put_checked(byte);
  }
  void pump() override;
  bool output_empty() override;
  void purge_output() override;
  void end_hold() override;
  void add_poll(std::vector<pollfd>& fds) override;
  int64_t next_event() override;
  void act(int64_t now) override;
  // Sleeps on through the line's own batches while room, an empty buffer and input stay as the
  // program last could see them.
  bool act_in_wait(int64_t now) override;

  // The port's rate, in bits per second.
  long rate() const { return pacer_.rate(); }
  bool keeps_time() const { return keeps_time_; }
  bool held() const override { return held_since_ >= 0; }
  // Bytes the host has taken since the line was opened.
  uint64_t handed() const { return handed_; }

 protected:
  // Takes an opened, non-blocking descriptor as the line's own, with empty buffers.
  void attach(UniqueFd fd);
  // Closes the descriptor and forgets whatever was buffered.
  void detach();
  int fd() const { return fd_.get(); }
  bool gone() const { return gone_; }
  // The line went away for good: queued and future output is dropped.
  void go_away();
  // Before a close: waits, no longer than the limit, for the host to take the queued bytes.
  void finish_output(std::chrono::milliseconds limit);
  // True while the line is open and has not gone away. Makes no system call.
  bool live() const { return fd_ && !gone_; }
  // The other end is there, or what it sent before it went is still to be read: on a cable the
  // bytes come before the loss of carrier, and a peer's last reply and its close often arrive
  // together.
  bool connection_up() {
    if (live() && !hung_up()) return true;
    return input_left();
  }
  // Asks the host (when due) whether the other end has hung up, and if so makes the line gone,
  // so that a hang-up is noticed even by a caller that reads nothing. True when the line is gone.
  bool hung_up() {
    if (!live() || !hangup_query_.due()) return gone_;
    return ask_hung_up();
  }
  // Called by add_poll(), just before the machine waits: what the wait may change is asked anew.
  virtual void before_wait() {}
  // The port's rate (0: kDefaultRate) and the bit times of its characters, and whether the
  // line's bytes leave at that rate.
  void set_rate(long bps, int bits = line_time::kBitsOf8N1);
  void set_keeps_time(bool on) { keeps_time_ = on; }
  // Whether received bytes come at the port's rate, and so may be gathered (see above).
  void set_gathers_input(bool on) {
    gathers_input_ = on;
    gathering_.configure(on, pacer_.character_nanos());
  }

  // The host calls that differ between kinds of descriptor. Each returns what read() or write()
  // returns; EINTR is already dealt with.
  virtual ssize_t host_read(uint8_t* data, size_t size) = 0;
  virtual ssize_t host_write(const uint8_t* data, size_t size) = 0;
  // Drops what the host itself still holds in that direction.
  virtual void host_flush_input() {}
  virtual void host_flush_output() {}
  // The poll events, beyond POLLHUP and POLLERR, that mean the other end has gone.
  virtual short hangup_events() const { return 0; }

 private:
  size_t queued() const { return tx_end_ - tx_begin_; }
  // A buffer that was full has no room until kRoomAgain bytes of it have gone.
  bool refusing_room() const { return tx_full_ && queued() > kTransmitBuffer - kRoomAgain; }
  // Reads from the host into the empty receive buffer, when a read is due.
  void refill();
  // One read from the host into the empty receive buffer.
  void read_host();
  // Gathered input: a burst is under way, and its bytes are waiting in the host.
  bool gathering() const { return gathering_.in_burst() && receive_empty() && live(); }
  // Looks at what the host holds at `t` and reads it when the gathering says so (true when that
  // brought bytes).
  bool look_at_burst(int64_t t);
  // The bytes the host holds for reading, without reading them (-1: it cannot tell).
  ssize_t host_pending() const;
  // The transmit side's next event (see next_event).
  int64_t transmit_event();
  // The rest of connection_up() and hung_up(), for a line that is gone or asked now.
  bool input_left();
  bool ask_hung_up();
  // room() and put() for every case: a line gone or not there, a full buffer, a silence ending.
  size_t room_checked();
  void put_checked(uint8_t byte);
  // What the driver sees of the transmit side (open, room, empty, held), as bits.
  int transmit_state() const;
  bool receive_empty() const { return rx_begin_ == rx_end_; }
  // Whether the pacer decides when bytes go: a line that keeps time, or a lost one.
  bool timed() const { return (keeps_time_ || stalled_) && !closing_; }
  // The most bytes a paced line hands the host together.
  size_t batch() const;
  // How long before its slot a byte may leave, in nanoseconds: the time of a batch less a byte.
  int64_t lead() const;
  // The host took `count` bytes, or refused what was due, at `t`.
  void host_took(int64_t t, size_t count);
  void host_refused(int64_t t);
  // The line counts as a wire nobody reads from `t` on.
  void start_losing(int64_t t);
  void reset_output_state();

  UniqueFd fd_;
  bool gone_ = false;
  // Set once a gone line's last byte has been read: no more reads are tried.
  bool drained_ = false;
  HostQuery read_query_;
  HostQuery write_query_;
  // Every read answers it: while the line is read, the clock need not be looked at for it.
  HostQuery hangup_query_{8 * HostQuery::kCallsPerClockRead};
  std::array<uint8_t, kReceiveBuffer> rx_{};
  size_t rx_begin_ = 0, rx_end_ = 0;
  std::array<uint8_t, kTransmitBuffer> tx_{};
  size_t tx_begin_ = 0, tx_end_ = 0;
  // Set when the transmit buffer fills; room opens again only once kRoomAgain bytes of it have
  // gone, so a full buffer drains in blocks rather than a write for every byte that makes room.
  bool tx_full_ = false;
  LinePacer pacer_;
  bool keeps_time_ = false;
  uint64_t handed_ = 0;
  // The queue began on an idle line: its first byte leaves at its own slot, now.
  bool at_own_slot_ = false;
  // When the host first refused output that was due (-1: it takes what it is given).
  int64_t held_since_ = -1;
  // The hold has lasted too long: due bytes are lost at the line's rate.
  bool stalled_ = false;
  // Closing: what is queued goes to the host at once.
  bool closing_ = false;
  // News the program has not seen, come as the machine was about to wait (bytes read from the
  // host, room or an empty buffer after a batch left): the wait must then not sleep.
  bool fresh_ = false;
  // Set just before an idle wait: the line then wakes for what is queued, however little, and
  // otherwise only for a whole batch.
  bool waiting_ = false;
  // The machine sleeps on after a wait that no descriptor ended: the host then had nothing to
  // read and had not hung up, so the next wait need not ask it before it sleeps.
  bool quiet_wait_ = false;
  bool gathers_input_ = false;
  ReceiveGathering gathering_;
  // When the host was last found holding no input, and what that was before the last read
  // that brought bytes (input_since).
  int64_t host_empty_at_ = 0;
  int64_t input_since_ = kNever;
};

}  // namespace platform

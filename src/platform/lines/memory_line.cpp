/*
 * Holds both directions of a line in memory. The send overloads fill the queue that peek and get
 * read, while put gathers output until pump stamps it with the clock and moves it to the sent
 * record. The peer gets its turn after a pump that had output and on each tick, unless it is
 * already running.
 */
#include "platform/lines/memory_line.h"

namespace platform {

void MemoryLine::send(std::span<const uint8_t> bytes) {
  incoming_.insert(incoming_.end(), bytes.begin(), bytes.end());
}

void MemoryLine::send(std::initializer_list<uint8_t> bytes) {
  incoming_.insert(incoming_.end(), bytes.begin(), bytes.end());
}

void MemoryLine::send(std::string_view bytes) {
  for (char c : bytes) incoming_.push_back(static_cast<uint8_t>(c));
}

std::vector<uint8_t> MemoryLine::sent_bytes() const {
  std::vector<uint8_t> bytes;
  bytes.reserve(sent_.size());
  for (const Sent& s : sent_) bytes.push_back(s.byte);
  return bytes;
}

std::vector<uint8_t> MemoryLine::take_sent() {
  std::vector<uint8_t> bytes;
  // taken_ outlives the call: after 5 bytes are taken and 3 more sent, the next call returns just
  // those 3.
  for (; taken_ < sent_.size(); ++taken_) bytes.push_back(sent_[taken_].byte);
  return bytes;
}

void MemoryLine::tick() { call_peer(); }

bool MemoryLine::open(std::string& reason) {
  if (!open_failure_.empty()) {
    reason = open_failure_;
    return false;
  }
  open_ = true;
  ++opens_;
  return true;
}

void MemoryLine::close() {
  if (!open_) return;
  // Must come before open_ goes false, since carrier() needs it and pump drops output without
  // carrier.
  pump();
  open_ = false;
  ++closes_;
}

int MemoryLine::peek() { return incoming_.empty() ? -1 : incoming_.front(); }

int MemoryLine::get() {
  if (incoming_.empty()) return -1;
  const int byte = incoming_.front();
  incoming_.pop_front();
  return byte;
}

// Cannot wrap: put pumps at 4096 queued bytes, so fewer remain between calls.
size_t MemoryLine::room() { return kTransmitBuffer - queued_.size(); }

void MemoryLine::put(uint8_t byte) {
  queued_.push_back(byte);
  if (queued_.size() >= kTransmitBuffer) pump();
}

void MemoryLine::pump() {
  if (queued_.empty()) return;
  // Output into a line without carrier goes nowhere, as on a cable with nobody at the other end.
  if (carrier()) {
    for (uint8_t byte : queued_) sent_.push_back(Sent{clock_.elapsed(), byte});
  }
  // Emptied before the peer runs, so output it puts from its callback is kept and nothing is
  // recorded twice.
  queued_.clear();
  call_peer();
}

void MemoryLine::purge_output() {
  purged_ += queued_.size();
  queued_.clear();
}

ModemLines MemoryLine::modem_lines() {
  const bool up = carrier();
  return ModemLines{up, up, false, up};
}

void MemoryLine::set_dtr(bool on) {
  // dtr_ starts false, so a first set_dtr(false) records nothing.
  if (on != dtr_) dtr_changes_.push_back(DtrChange{clock_.elapsed(), on});
  dtr_ = on;
}

void MemoryLine::call_peer() {
  // A peer that sends from inside its callback must not be called again recursively.
  if (!peer_ || in_peer_) return;
  in_peer_ = true;
  peer_(*this);
  in_peer_ = false;
}

}  // namespace platform

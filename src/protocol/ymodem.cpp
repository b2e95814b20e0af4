// The YMODEM side of the sender: block 0's layout, frames of either size, the stop-and-wait
// loop of a YMODEM receiver's data blocks, the end of its batch, and the ZMODEM opening.
#include "protocol/ymodem.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstdio>
#include <string>
#include <vector>

#include "protocol/frames.h"
#include "protocol/sender.h"
#include "serial/serial.h"
#include "serial/timer.h"

namespace brivo::ymodem {

plain_receiver batch_receiver = plain_receiver::unknown;

namespace {

constexpr int16_t kSendTimeout = 300;  // tenths without a send step, as the sender's own
constexpr int kMaxErrors = 10;         // refusals in a row, as the sender's own
constexpr int kZmodemAbortLength = 8;  // a ZMODEM receiver gives up after five CANs
constexpr uint8_t kFill = 0x1A;
// A 1024-byte block goes while more than this remains: eight 128-byte frames would carry more
// bytes than one long frame and cost eight turns of the line. Less goes in 128-byte blocks, as
// YMODEM senders end a file, so that the last block carries little fill.
constexpr int64_t kLongBlockWorth = 7 * kBlockSize;
// Tenths within which a YMODEM receiver asks again for what it did not get (rb: 10 s), and a
// margin.
constexpr int16_t kRetryTime = 110;
// Tenths after an EOT within which a request character is the receiver asking for the next
// header, whatever became of its ACK. Later it is a retry for what the receiver still waits for
// (rb clears its input as it asks, which can swallow an EOT sent at once), and the EOT goes again.
constexpr int16_t kRequestEndsTime = 50;
// A single ACK counts only when at most this many of the eight bytes before it were noise.
constexpr int kNoiseAllowed = 2;

// ZRINIT in a hex header, as every ZMODEM receiver opens: ZPAD, ZDLE, 'B', then the type 01.
constexpr std::array<uint8_t, 5> kZrinit = {'*', CAN, 'B', '0', '1'};

}  // namespace

std::string travelling_name(const std::string& name) {
  std::string bare = name;
  while (bare.size() > 1 && bare.back() == '/') bare.pop_back();
  bare = bare.substr(bare.find_last_of('/') + 1);
  for (char& c : bare) {
    if (static_cast<uint8_t>(c) < 0x20 || c == 0x7F) c = '_';
  }
  return bare.empty() ? "_" : bare;
}

namespace {

std::string octal(uint64_t value) {
  std::string digits;
  do {
    digits.insert(digits.begin(), static_cast<char>('0' + (value & 7)));
    value >>= 3;
  } while (value != 0);
  return digits;
}

std::string fields_text(int64_t length, int64_t mtime, uint32_t mode) {
  return std::to_string(length) + " " + octal(static_cast<uint64_t>(std::max<int64_t>(mtime, 0))) +
         " " + octal(mode);
}

std::vector<uint8_t> body_of(const std::string& name, const std::string& fields, size_t size) {
  std::vector<uint8_t> body(size, 0);
  std::copy(name.begin(), name.end(), body.begin());
  std::copy(fields.begin(), fields.end(), body.begin() + static_cast<ptrdiff_t>(name.size() + 1));
  return body;
}

uint16_t crc_of(const std::vector<uint8_t>& body) {
  uint16_t crc = 0;
  for (uint8_t b : body) crc = crc16_update(crc, b);
  return crc16_finish(crc);
}

// What the receiver said about the frame or EOT that went out last.
enum class reply : uint8_t { none, positive, negative, cancelled };

// Reads the reply bytes that wait: a positive or negative byte, two CANs in a row, or nothing.
// Other bytes are noise; an ACK right after much noise may be noise too.
struct reply_watch {
  uint8_t recent_noise = 0;
  bool can_before = false;
  int last = -1;  // the byte taken last

  reply take(int c) {
    last = c;
    const bool was_can = can_before;
    can_before = c == CAN;
    if (c == CAN) {
      if (!was_can) return reply::none;
      // Two CANs with the line quiet after them; other bytes after them are read on.
      int next = -1;
      if (cancel_received(next)) return reply::cancelled;
      return take(next);
    }
    const bool reply_byte = c == ACK || c == NAK || c == CRC_REQUEST;
    const bool believed = std::popcount(recent_noise) <= kNoiseAllowed;
    recent_noise = static_cast<uint8_t>(recent_noise << 1 | (reply_byte ? 0 : 1));
    if (c == ACK) return believed ? reply::positive : reply::none;
    if (c == NAK || c == CRC_REQUEST) return reply::negative;
    return reply::none;
  }
};

// What ended a wait other than a reply: the carrier, ESC, the deadline or the receiver's cancel,
// said on the console.
enum class wait_end : uint8_t { reply, lost_carrier, aborted, timed_out, cancelled };

wait_end heard_cancel() {
  std::printf("\n  Cancelled by the receiver\n");
  return wait_end::cancelled;
}

// `leaving_is_fine`: a lost carrier ends the wait without a word. Bytes that came before the
// carrier went are read first: a receiver that cancels and hangs up at once is heard cancelling.
wait_end check_line(int32_t deadline, bool leaving_is_fine = false) {
  if (serial_carrier() == 0 && serial_data_ready() == 0) {
    if (!leaving_is_fine) std::printf("\n  Lost carrier\n");
    return wait_end::lost_carrier;
  }
  if (console_abort() != 0) {
    abort_transfer();  // says so, and sends the cancel
    return wait_end::aborted;
  }
  if (timer_expired(deadline) != 0) {
    std::printf("\n  Fatal timeout\n");
    return wait_end::timed_out;
  }
  return wait_end::reply;
}

transfer_end end_of(wait_end w) {
  switch (w) {
    case wait_end::lost_carrier:
      return transfer_end::lost_carrier;
    case wait_end::aborted:
      return transfer_end::aborted;
    case wait_end::cancelled:
      return transfer_end::cancelled;
    case wait_end::timed_out:
    case wait_end::reply:
      break;
  }
  return transfer_end::timed_out;
}

// Waits for the reply to what went out last. With `request_ends` a request character that comes
// within kRequestEndsTime counts as positive and is left on the line: after an EOT, the receiver
// that asks for the next header has closed the file, whatever became of its ACK, and the next
// transfer's opening takes it. The receiver's cancel ends the wait as the carrier or ESC do, in
// `ended`.
reply await_reply(reply_watch& watch, wait_end& ended, bool request_ends = false) {
  const int32_t deadline = timer_deadline(kSendTimeout);
  const int32_t ends_until = request_ends ? timer_deadline(kRequestEndsTime) : 0;
  for (;;) {
    ended = check_line(deadline);
    if (ended != wait_end::reply) return reply::none;
    // A YMODEM receiver refuses an EOT with NAK; its request character asks for the next file.
    if (request_ends && serial_data_ready() != 0 && serial_peek() == CRC_REQUEST &&
        timer_expired(ends_until) == 0) {
      return reply::positive;
    }
    const int c = serial_receive(0);
    if (c == -1) continue;
    const reply r = watch.take(c);
    if (r == reply::cancelled) {
      ended = heard_cancel();
      return reply::none;
    }
    if (r != reply::none) return r;
  }
}

// rb clears its input as it sends a refusal, which can swallow the head of a block sent back at
// once; while it is slow to (its disk busy, say), every block sent back would lose its head the
// same way. Each refusal in a row leaves it a tenth of a second more before the block goes again,
// the line watched meanwhile; a byte from the receiver ends the wait.
wait_end settle_after_refusal(int errors) {
  const int32_t deadline = timer_deadline(kSendTimeout);
  const int32_t until = timer_deadline(static_cast<int16_t>(std::min(errors, kMaxErrors)));
  while (timer_expired(until) == 0 && serial_data_ready() == 0) {
    const wait_end ended = check_line(deadline);
    if (ended != wait_end::reply) return ended;
  }
  return wait_end::reply;
}

void discard_waiting_input() {
  while (serial_receive(0) != -1) {
  }
}

// One data block: 1024 bytes while more than kLongBlockWorth remain, else 128, filled with 1Ah.
// False when the file could not be read as far as its length says.
bool read_block(std::FILE* file, int64_t offset, int64_t length, std::vector<uint8_t>& body) {
  const size_t size = length - offset > kLongBlockWorth ? kLongBlockSize : kBlockSize;
  body.assign(size, kFill);
  if (fseeko(file, static_cast<off_t>(offset), SEEK_SET) != 0) return false;
  const size_t due =
      static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(size), length - offset));
  return std::fread(body.data(), 1, due, file) == due;
}

void count_refusal(int& errors, int32_t number) {
  ++errors;
  if (number > 1) fixed_error_count += 1;
}

}  // namespace

std::vector<uint8_t> header_body(const std::string& name, int64_t length, int64_t mtime,
                                 uint32_t mode, bool long_frame) {
  const std::string bare = travelling_name(name);
  std::string fields = fields_text(length, mtime, mode);
  const size_t needed = bare.size() + 1 + fields.size() + 1;
  if (needed > static_cast<size_t>(kLongBlockSize))
    return short_header_body(name, length, mtime, mode);
  const size_t size =
      long_frame || needed > static_cast<size_t>(kBlockSize) ? kLongBlockSize : kBlockSize;
  std::vector<uint8_t> body = body_of(bare, fields, size);
  // A CRC of 04h 04h would read as two EOTs to a receiver that hunts for SOH and EOT only, and
  // end its batch: a space after the mode, which every reader of the layout passes over, moves
  // the CRC elsewhere.
  if (size == kLongBlockSize && crc_of(body) == 0x0404) body = body_of(bare, fields + " ", size);
  return body;
}

std::vector<uint8_t> short_header_body(const std::string& name, int64_t length, int64_t mtime,
                                       uint32_t mode) {
  std::string bare = travelling_name(name);
  const std::string fields = fields_text(length, mtime, mode);
  const size_t room = kBlockSize - fields.size() - 2;
  if (bare.size() > room) bare = bare.substr(0, room);
  return body_of(bare, fields, kBlockSize);
}

void send_frame(const std::vector<uint8_t>& body, int32_t number) {
  const auto n = static_cast<uint8_t>(number & 0xFF);
  serial_send(body.size() == static_cast<size_t>(kLongBlockSize) ? STX : SOH);
  serial_send(n);
  serial_send(n ^ 0xFF);
  uint8_t sum = 0;
  for (uint8_t b : body) {
    sum = static_cast<uint8_t>(sum + b);
    serial_send(b);
  }
  if (crc_mode == CrcMode::checksum) {
    serial_send(sum);
    return;
  }
  const uint16_t crc = crc_of(body);
  serial_send(static_cast<uint8_t>(crc >> 8));
  serial_send(static_cast<uint8_t>(crc & 0xFF));
}

bool zmodem_watch::take(int c) {
  if (matched_ == kZrinit.size()) return true;
  if (c == kZrinit[matched_]) {
    ++matched_;
  } else {
    matched_ = c == kZrinit[0] ? 1 : 0;
  }
  return matched_ == kZrinit.size();
}

void send_zmodem_abort() {
  for (int i = 0; i < kZmodemAbortLength; ++i) serial_send(CAN);
}

transfer_end send_file_data(std::FILE* file, int64_t length) {
  reply_watch watch;
  int errors = 0;
  int32_t number = 1;
  int64_t offset = 0;
  std::vector<uint8_t> body;
  wait_end ended = wait_end::reply;
  // The data blocks, one at a time.
  while (offset < length) {
    if (!read_block(file, offset, length, body)) return transfer_end::read_error;
    discard_waiting_input();
    send_frame(body, number);
    last_read_block = number;
    if (reply_shown) std::printf(" Sending block #%d \r", static_cast<int>(number));
    const reply r = await_reply(watch, ended);
    if (ended != wait_end::reply) return end_of(ended);
    reply_shown = true;
    if (r == reply::positive) {
      std::printf("\r  ACK %d --", static_cast<int>(number));
      errors = 0;
      offset += static_cast<int64_t>(body.size());
      number += 1;
      continue;
    }
    std::printf("\r  NAK %d --", static_cast<int>(number));
    count_refusal(errors, number);
    if (errors > kMaxErrors) {
      std::printf("\n  Too many errors\n");
      return transfer_end::too_many_errors;
    }
    ended = settle_after_refusal(errors);
    if (ended != wait_end::reply) return end_of(ended);
  }
  // The EOT, until the receiver takes it.
  for (;;) {
    discard_waiting_input();
    serial_send(EOT);
    if (reply_shown) std::printf(" Sending EOT         \r");
    const reply r = await_reply(watch, ended, true);
    if (ended != wait_end::reply) return end_of(ended);
    reply_shown = true;
    if (r == reply::positive) {
      std::printf("\r  ACK %d --", static_cast<int>(number));
      return transfer_end::confirmed;
    }
    std::printf("\r  NAK %d --", static_cast<int>(number));
    count_refusal(errors, number);
    if (errors > kMaxErrors) {
      std::printf("\n  Too many errors\n");
      return transfer_end::too_many_errors;
    }
  }
}

transfer_end end_batch() {
  reply_watch watch;
  wait_end ended = wait_end::reply;
  const std::vector<uint8_t> empty(kBlockSize, 0);
  std::printf("  Waiting...\r");
  // Its request for the next header, then the empty one until it is acknowledged.
  int errors = 0;
  bool sent = false;
  int32_t gone_after = 0;
  for (;;) {
    const int32_t deadline = timer_deadline(kSendTimeout);
    reply r = reply::none;
    while (r == reply::none) {
      // A receiver that took the empty header leaves: its line may close with it, or its last
      // ACK be lost as it closes. One that missed it asks again within its own retry time.
      if (sent && timer_expired(gone_after) != 0) return transfer_end::confirmed;
      ended = check_line(deadline, sent);
      if (ended == wait_end::lost_carrier && sent) return transfer_end::confirmed;
      if (ended != wait_end::reply) return end_of(ended);
      const int c = serial_receive(0);
      if (c != -1) r = watch.take(c);
    }
    if (r == reply::cancelled) return end_of(heard_cancel());
    if (r == reply::positive && sent) return transfer_end::confirmed;
    if (r != reply::negative) continue;
    if (sent && ++errors > kMaxErrors) {
      std::printf("\n  Too many errors\n");
      return transfer_end::too_many_errors;
    }
    crc_mode = watch.last == NAK ? CrcMode::checksum : CrcMode::crc;
    discard_waiting_input();
    send_frame(empty, 0);
    sent = true;
    gone_after = timer_deadline(kRetryTime);
  }
}

}  // namespace brivo::ymodem

// Frames and check values. The CRC is computed from a 256-entry table in the direct form, whose
// running value differs from the augmented form's but whose finished value is the same; so
// crc16_update and crc16_finish belong together and only finished values are sent or compared.
#include "protocol/frames.h"

#include <signal.h>

#include <cstdio>

#include "platform/pc/signals.h"
#include "protocol/settings.h"
#include "serial/serial.h"

namespace brivo {

CrcMode crc_mode = CrcMode::undecided;
bool single_byte_replies = false;

namespace {

constexpr uint16_t kPolynomial = 0x1021;

// The direct-form CRC of each single byte, worked out bit by bit once at compile time.
constexpr std::array<uint16_t, 256> make_crc_table() {
  std::array<uint16_t, 256> table{};
  for (int i = 0; i < 256; ++i) {
    uint16_t crc = static_cast<uint16_t>(i << 8);
    for (int bit = 0; bit < 8; ++bit) {
      crc = (crc & 0x8000) ? static_cast<uint16_t>((crc << 1) ^ kPolynomial)
                           : static_cast<uint16_t>(crc << 1);
    }
    table[i] = crc;
  }
  return table;
}

constexpr std::array<uint16_t, 256> kCrcTable = make_crc_table();

// Per-byte timeouts of a block body, in tenths: a streaming sender may pause far longer between
// bytes than one that waits for every reply.
constexpr int16_t kBodyTimeout = 5;
constexpr int16_t kOverdriveBodyTimeout = 200;
// CANs a cancel sends (lrzsz's tools send ten, and obey two).
constexpr int kCancelLength = 10;
// Tenths of quiet after a run of CANs that make it a cancel: a sender's frames and a receiver's
// replies follow each other far sooner.
constexpr int16_t kCancelQuiet = 5;
constexpr int kBackspace = 0x08;

uint8_t low8(int32_t number) {
  return static_cast<uint8_t>(number & 0xFF);
}

}  // namespace

uint16_t crc16_update(uint16_t crc, uint8_t byte) {
  return static_cast<uint16_t>((crc << 8) ^ kCrcTable[((crc >> 8) ^ byte) & 0xFF]);
}

// The direct form has already folded in what the augmented form's two zero bytes would.
uint16_t crc16_finish(uint16_t crc) {
  return crc;
}

void send_block(const BlockBody& body, int32_t number) {
  const uint8_t n = low8(number);
  serial_send(SOH);
  serial_send(n);
  serial_send(n ^ 0xFF);
  uint16_t crc = 0;
  uint8_t sum = 0;
  for (uint8_t b : body) {
    crc = crc16_update(crc, b);
    sum = static_cast<uint8_t>(sum + b);
    serial_send(b);
  }
  if (crc_mode == CrcMode::checksum) {
    serial_send(sum);
    return;
  }
  // Undecided goes as CRC: a receiver that asked for nothing yet is one that starts in CRC mode.
  crc = crc16_finish(crc);
  serial_send(static_cast<uint8_t>(crc >> 8));
  serial_send(static_cast<uint8_t>(crc & 0xFF));
}

void send_cancel() {
  const bool cut_a_frame = serial_output_empty() == 0;
  serial_purge_output();
  const int length = kCancelLength + (cut_a_frame ? kBlockSize + 5 : 0);
  for (int i = 0; i < length; ++i) serial_send(CAN);
}

void abort_transfer() {
  const int sig = platform::cancel_signal();
  if (sig == SIGTERM || sig == SIGHUP || sig == SIGQUIT) {
    std::printf("\n  Aborted by %s\n", sig == SIGTERM  ? "SIGTERM"
                                       : sig == SIGHUP ? "SIGHUP"
                                                       : "SIGQUIT");
  } else {
    std::printf("\n  Aborted by operator\n");
  }
  send_cancel();
}

bool cancel_received(int& next) {
  for (;;) {
    next = serial_receive(kCancelQuiet);
    if (next == -1) return true;
    if (next != CAN && next != kBackspace) return false;
  }
}

uint8_t request_character() {
  return crc_mode == CrcMode::checksum ? NAK : CRC_REQUEST;
}

void send_reply(bool positive, int32_t number) {
  if (single_byte_replies) {
    serial_send(positive ? ACK : NAK);
    return;
  }
  const uint8_t n = low8(number);
  serial_send(positive ? ACK : request_character());
  serial_send(n);
  serial_send(n ^ 0xFF);
}

const char* read_block_body(BlockBody& body) {
  return read_frame_body(body.data(), body.size());
}

const char* read_frame_body(uint8_t* body, size_t size) {
  const int16_t timeout = overdrive_enabled ? kOverdriveBodyTimeout : kBodyTimeout;
  uint16_t crc = 0;
  uint8_t sum = 0;
  for (uint8_t* slot = body; slot != body + size; ++slot) {
    const int c = serial_receive(timeout);
    if (c < 0) return "Short";
    *slot = static_cast<uint8_t>(c);
    crc = crc16_update(crc, *slot);
    sum = static_cast<uint8_t>(sum + *slot);
  }
  if (crc_mode == CrcMode::checksum) {
    const int check = serial_receive(timeout);
    if (check < 0) return "Short";
    return check == sum ? nullptr : "Check";
  }
  crc = crc16_finish(crc);
  const int high = serial_receive(timeout);
  if (high < 0) return "Short";
  const int low = serial_receive(timeout);
  if (low < 0) return "Short";
  return ((high << 8) | low) == crc ? nullptr : "CRC";
}

}  // namespace brivo

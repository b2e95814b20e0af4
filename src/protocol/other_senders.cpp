// Plain XMODEM and YMODEM batch senders: who sends, what a YMODEM block 0 says, and the quiet
// in which such a sender is asked again with one byte.
#include "protocol/other_senders.h"

#include <sys/stat.h>

#include <algorithm>
#include <string>

#include "platform/pc/dos.h"
#include "protocol/frames.h"
#include "protocol/header.h"
#include "protocol/receiver.h"
#include "serial/serial.h"
#include "serial/timer.h"

namespace brivo {

std::string plain_file_name;

namespace other_senders {

SenderKind kind = SenderKind::brivo;

namespace {

constexpr int16_t kQuietLimit = 30;   // tenths, however noisy the line
constexpr size_t kLengthDigits = 18;  // fits a 64-bit length
constexpr size_t kDateDigits = 21;    // fits 64 bits in octal
constexpr size_t kBlockCountAt = 126;

// The watch on block 1 frames in place of a header.
bool spoiled = false;  // a frame of another number, or an EOT, came in this reception
bool block_one_seen = false;
LongBody first_body{};
size_t first_size = 0;

bool is_digit(uint8_t c) {
  return c >= '0' && c <= '9';
}

// The digits from position i on, i left after them.
std::string digits(const uint8_t* body, size_t size, size_t& i) {
  const size_t start = i;
  while (i < size && is_digit(body[i])) ++i;
  return std::string(body + start, body + i);
}

// A date in octal, or 0 when the number is not one.
uint64_t octal(const std::string& number) {
  if (number.size() > kDateDigits) return 0;
  uint64_t value = 0;
  for (const char c : number) {
    if (c > '7') return 0;
    value = value * 8 + static_cast<uint64_t>(c - '0');
  }
  return value;
}

}  // namespace

void end_batch() {
  kind = SenderKind::brivo;
  single_byte_replies = false;
}

void new_reception() {
  spoiled = false;
  block_one_seen = false;
}

void other_frame() {
  spoiled = true;
}

bool block_one_again(bool sound, const uint8_t* body, size_t size) {
  if (spoiled || !sound) return false;
  if (block_one_seen && size == first_size && std::equal(body, body + size, first_body.begin())) {
    return true;
  }
  block_one_seen = true;
  first_size = std::min(size, first_body.size());
  std::copy_n(body, first_size, first_body.begin());
  return false;
}

std::string unnamed_file_name() {
  std::string name = unnamed_name;
  struct stat st {};
  for (int number = 1; ::lstat(name.c_str(), &st) == 0; ++number) {
    name = std::string(unnamed_name) + "~" + std::to_string(number);
  }
  return name;
}

bool read_batch_header(const uint8_t* body, size_t size, BatchHeader& header) {
  size_t i = 0;
  while (i < size && body[i] != 0) ++i;
  if (i == 0 || i == size) return false;
  const std::string name(body, body + i);
  ++i;
  const std::string length = digits(body, size, i);
  if (length.empty() || length.size() > kLengthDigits) return false;
  std::string date;
  while (i < size && body[i] == ' ') {
    ++i;
    const std::string number = digits(body, size, i);
    if (number.empty()) break;  // a space before the NUL
    if (date.empty()) date = number;
  }
  // Some senders put the file's count of 128-byte blocks at offsets 126 and 127.
  for (; i < size; ++i) {
    if (body[i] != 0 && i != kBlockCountAt && i != kBlockCountAt + 1) return false;
  }
  header.name = name;
  header.length = std::stoll(length);
  header.date = octal(date);
  return true;
}

namespace {

bool is_text(uint8_t c) {
  return c >= 0x20 && c != 0x7F;
}

// A text field of a BRIVO header: text, then zeros up to and with its last byte.
bool brivo_field(const uint8_t* body, int offset, int size) {
  int i = offset;
  while (i < offset + size && body[i] != 0) ++i;
  for (; i < offset + size; ++i) {
    if (body[i] != 0) return false;
  }
  return body[offset + size - 1] == 0;
}

bool brivo_layout(const uint8_t* body) {
  for (size_t i = kHeaderOverdrive + 1; i < kBlockSize; ++i) {
    if (body[i] != 0) return false;
  }
  return body[kHeaderName] != 0 && brivo_field(body, kHeaderName, kHeaderNameField) &&
         brivo_field(body, kHeaderSender, kHeaderSenderField);
}

}  // namespace

bool spoiled_batch_header(const uint8_t* body, size_t size) {
  size_t i = 0;
  while (i < size && body[i] != 0 && is_text(body[i])) ++i;
  const bool text_layout = i > 0 && i + 1 < size && body[i] == 0 && is_text(body[i + 1]);
  return text_layout && (size != kBlockSize || !brivo_layout(body));
}

bool ends_batch(const uint8_t* body) {
  return body[0] == 0;
}

bool line_stays_quiet(int16_t t) {
  const int32_t deadline = timer_deadline(t);
  while (timer_expired(deadline) == 0) {
    if (serial_data_ready() != 0 || serial_carrier() == 0) return false;
  }
  return true;
}

void let_line_fall_quiet() {
  const int32_t limit = timer_deadline(kQuietLimit);
  while (serial_receive(kQuietTime) != -1 && timer_expired(limit) == 0) {
  }
}

}  // namespace other_senders
}  // namespace brivo

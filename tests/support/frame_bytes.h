// A block frame as a sender puts it on the line, for scripted senders in the tests: the start
// byte, the block number and its complement, the body, then the CRC (high byte first) or the
// checksum.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "protocol/frames.h"

namespace test_support {

inline std::vector<uint8_t> frame_bytes(uint8_t start, int32_t number,
                                        std::span<const uint8_t> body, bool crc) {
  const auto n = static_cast<uint8_t>(number);
  std::vector<uint8_t> f = {start, n, static_cast<uint8_t>(n ^ 0xFF)};
  f.insert(f.end(), body.begin(), body.end());
  if (crc) {
    uint16_t value = 0;
    for (uint8_t b : body) value = brivo::crc16_update(value, b);
    value = brivo::crc16_finish(value);
    f.push_back(static_cast<uint8_t>(value >> 8));
    f.push_back(static_cast<uint8_t>(value));
  } else {
    unsigned sum = 0;
    for (uint8_t b : body) sum += b;
    f.push_back(static_cast<uint8_t>(sum));
  }
  return f;
}

}  // namespace test_support

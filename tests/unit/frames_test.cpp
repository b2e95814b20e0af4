// Check values, the exact bytes of frames and replies, and reading a block body off the virtual
// line with its per-byte timeouts.
#include "protocol/frames.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "protocol/settings.h"
#include "serial/serial.h"
#include "serial/timer.h"
#include "support/virtual_pc.h"

namespace {

using brivo::BlockBody;
using brivo::CrcMode;
using Bytes = std::vector<uint8_t>;

// The CRC worked the long way: the message shifted bit by bit through a 24-bit register, then
// two zero bytes. The program may compute it any way that finishes on the same value.
uint16_t augmented_crc(const uint8_t* data, size_t n) {
  uint32_t crc = 0;
  auto step = [&crc](uint8_t b) {
    uint32_t r = (crc << 8) | b;
    for (int i = 0; i < 8; ++i) {
      r <<= 1;
      if (r & 0x1000000) r ^= 0x11021u << 8;
    }
    crc = (r >> 8) & 0xFFFF;
  };
  for (size_t i = 0; i < n; ++i) step(data[i]);
  step(0);
  step(0);
  return static_cast<uint16_t>(crc);
}

uint16_t program_crc(const uint8_t* data, size_t n) {
  uint16_t crc = 0;
  for (size_t i = 0; i < n; ++i) crc = brivo::crc16_update(crc, data[i]);
  return brivo::crc16_finish(crc);
}

BlockBody filled(uint8_t value) {
  BlockBody body;
  body.fill(value);
  return body;
}

// Every control byte of the protocol, and the rest of the byte values, as data.
BlockBody control_bytes_body() {
  BlockBody body;
  const uint8_t controls[] = {0x01, 0x04, 0x06, 0x15, 0x43, 0x18, 0x1A, 0x00, 0xFF};
  for (size_t i = 0; i < body.size(); ++i) {
    body[i] = i < std::size(controls) ? controls[i] : static_cast<uint8_t>(i * 37);
  }
  return body;
}

Bytes frame(const uint8_t* first_three, const BlockBody& body, const Bytes& check) {
  Bytes bytes;
  bytes.reserve(3 + body.size() + check.size());
  bytes.insert(bytes.end(), first_three, first_three + 3);
  bytes.insert(bytes.end(), body.begin(), body.end());
  bytes.insert(bytes.end(), check.begin(), check.end());
  return bytes;
}

uint8_t checksum(const BlockBody& body) {
  unsigned sum = 0;
  for (uint8_t b : body) sum += b;
  return static_cast<uint8_t>(sum);
}

Bytes crc_bytes(const BlockBody& body) {
  const uint16_t crc = augmented_crc(body.data(), body.size());
  return {static_cast<uint8_t>(crc >> 8), static_cast<uint8_t>(crc & 0xFF)};
}

class Frames : public testing::Test {
 protected:
  void SetUp() override {
    pc.open_port();
    brivo::overdrive_enabled = 0;
    brivo::crc_mode = CrcMode::crc;
  }
  void TearDown() override { brivo::overdrive_enabled = 0; }

  Bytes sent() {
    brivo::serial_flush_output();
    return pc.line().take_sent();
  }

  testing_pc::VirtualPc pc;
};

TEST(CheckValues, KnownBodiesAndTheNineDigits) {
  struct Case {
    const char* what;
    BlockBody body;
    uint8_t sum;
    uint16_t crc;
  };
  const Case cases[] = {{"zeros", filled(0x00), 0x00, 0x0000},
                        {"fill", filled(0x1A), 0x00, 0xF8B0}};
  for (const Case& c : cases) {
    EXPECT_EQ(checksum(c.body), c.sum) << c.what;
    EXPECT_EQ(program_crc(c.body.data(), c.body.size()), c.crc) << c.what;
  }
  const std::string digits = "123456789";
  EXPECT_EQ(program_crc(reinterpret_cast<const uint8_t*>(digits.data()), digits.size()), 0x31C3);
}

TEST(CheckValues, FinishedValuesEqualTheAugmentedFormOnRandomBodies) {
  std::mt19937 random(20240101);
  std::uniform_int_distribution<int> byte(0, 255);
  for (int round = 0; round < 500; ++round) {
    // Mostly block bodies, some other lengths so that no length is special.
    const size_t n = round % 5 == 0 ? static_cast<size_t>(round % 300) : brivo::kBlockSize;
    std::vector<uint8_t> data(n);
    for (uint8_t& b : data) b = static_cast<uint8_t>(byte(random));
    ASSERT_EQ(program_crc(data.data(), n), augmented_crc(data.data(), n)) << "round " << round;
  }
}

TEST_F(Frames, SendBlockPutsTheExactFrameOnTheLine) {
  struct Case {
    const char* what;
    CrcMode mode;
    int32_t number;
    BlockBody body;
    uint8_t head[3];
    Bytes check;
  };
  const BlockBody fill = filled(0x1A);
  const BlockBody controls = control_bytes_body();
  const Case cases[] = {
      {"crc, fill", CrcMode::crc, 1, fill, {0x01, 0x01, 0xFE}, {0xF8, 0xB0}},
      {"checksum, fill", CrcMode::checksum, 1, fill, {0x01, 0x01, 0xFE}, {0x00}},
      {"undecided goes as crc", CrcMode::undecided, 2, fill, {0x01, 0x02, 0xFD}, {0xF8, 0xB0}},
      {"header block", CrcMode::crc, 0, controls, {0x01, 0x00, 0xFF}, crc_bytes(controls)},
      {"block 256 as 0", CrcMode::crc, 256, controls, {0x01, 0x00, 0xFF}, crc_bytes(controls)},
      {"block 511", CrcMode::checksum, 511, controls, {0x01, 0xFF, 0x00}, {checksum(controls)}},
      {"controls, undecided",
       CrcMode::undecided,
       300,
       controls,
       {0x01, 0x2C, 0xD3},
       crc_bytes(controls)},
  };
  for (Case c : cases) {
    brivo::crc_mode = c.mode;
    brivo::send_block(c.body, c.number);
    EXPECT_EQ(sent(), frame(c.head, c.body, c.check)) << c.what;
  }
}

TEST_F(Frames, SendReplyNamesTheBlockInTheReceiversMode) {
  struct Case {
    bool positive;
    CrcMode mode;
    int32_t number;
    Bytes bytes;
  };
  const Case cases[] = {
      {false, CrcMode::crc, 0, {0x43, 0x00, 0xFF}},
      {false, CrcMode::checksum, 0, {0x15, 0x00, 0xFF}},
      {true, CrcMode::crc, 5, {0x06, 0x05, 0xFA}},
      {true, CrcMode::checksum, 5, {0x06, 0x05, 0xFA}},
      {false, CrcMode::crc, 257, {0x43, 0x01, 0xFE}},
      {true, CrcMode::checksum, 511, {0x06, 0xFF, 0x00}},
  };
  for (const Case& c : cases) {
    brivo::crc_mode = c.mode;
    brivo::send_reply(c.positive, c.number);
    EXPECT_EQ(sent(), c.bytes) << c.positive << " " << c.number;
  }
}

// The body and check value of a frame, as the receiver finds them after the matched number.
Bytes after_number(const BlockBody& body, const Bytes& check) {
  Bytes bytes(body.begin(), body.end());
  bytes.insert(bytes.end(), check.begin(), check.end());
  return bytes;
}

TEST_F(Frames, ReadBlockBodyJudgesWhatArrives) {
  const BlockBody body = control_bytes_body();
  const Bytes good_crc = crc_bytes(body);
  Bytes bad_crc = good_crc;
  bad_crc[1] ^= 0x01;
  Bytes only_body(body.begin(), body.end());
  Bytes short_body(body.begin(), body.begin() + 100);
  struct Case {
    const char* what;
    CrcMode mode;
    Bytes line;
    const char* reason;
  };
  const Case cases[] = {
      {"sound crc", CrcMode::crc, after_number(body, good_crc), nullptr},
      {"sound checksum", CrcMode::checksum, after_number(body, {checksum(body)}), nullptr},
      {"short body", CrcMode::crc, short_body, "Short"},
      {"no check bytes", CrcMode::crc, only_body, "Short"},
      {"one crc byte of two", CrcMode::crc, after_number(body, {good_crc[0]}), "Short"},
      {"no checksum byte", CrcMode::checksum, only_body, "Short"},
      {"wrong crc", CrcMode::crc, after_number(body, bad_crc), "CRC"},
      {"wrong checksum", CrcMode::checksum, after_number(body, {uint8_t(checksum(body) + 1)}),
       "Check"},
      // A sender that settled on CRC when the receiver wants a checksum: the first CRC byte is
      // taken as the checksum.
      {"crc frame read as checksum", CrcMode::checksum, after_number(body, good_crc),
       good_crc[0] == checksum(body) ? nullptr : "Check"},
  };
  for (const Case& c : cases) {
    brivo::crc_mode = c.mode;
    pc.line().send(c.line);
    BlockBody got{};
    const char* reason = brivo::read_block_body(got);
    EXPECT_STREQ(reason, c.reason) << c.what;
    if (c.reason == nullptr) {
      EXPECT_EQ(got, body) << c.what;
    }
    while (brivo::serial_receive(0) != -1) {
    }
  }
}

TEST_F(Frames, ReadBlockBodyStopsAtTheFirstMissingByte) {
  const BlockBody body = control_bytes_body();
  // 50 body bytes, then a pause longer than the byte timeout, then the rest of the frame.
  Bytes rest(body.begin() + 50, body.end());
  const Bytes check = crc_bytes(body);
  rest.insert(rest.end(), check.begin(), check.end());
  pc.line().send(Bytes(body.begin(), body.begin() + 50));
  const int64_t late = pc.clock().elapsed() + 100;
  pc.line().set_peer([&](platform::MemoryLine& line) {
    if (pc.clock().elapsed() == late) line.send(rest);
  });
  BlockBody got{};
  EXPECT_STREQ(brivo::read_block_body(got), "Short");
  EXPECT_LT(pc.clock().elapsed(), late);
  // What came late is left on the line for the caller's hunt for the next frame start.
  while (pc.clock().elapsed() <= late) brivo::timer_wait(1);
  EXPECT_EQ(brivo::serial_receive(0), body[50]);
}

// The per-byte timeout: a pause just inside it is waited out, one just past it ends the block,
// both in the body and before the check bytes.
TEST_F(Frames, PerByteTimeoutIsHalfASecondOrTwentyInOverdrive) {
  struct Case {
    int16_t overdrive;
    size_t pause_before;  // index of the byte that comes late; 128 is the first check byte
    int64_t pause;        // hundredths
    const char* reason;
  };
  const Case cases[] = {
      {0, 60, 40, nullptr},   {0, 60, 60, "Short"},    {0, 128, 40, nullptr},
      {0, 128, 60, "Short"},  {0, 129, 60, "Short"},   {1, 60, 1900, nullptr},
      {1, 60, 2100, "Short"}, {1, 128, 1900, nullptr}, {1, 129, 2100, "Short"},
  };
  const BlockBody body = control_bytes_body();
  const Bytes whole = after_number(body, crc_bytes(body));
  for (const Case& c : cases) {
    brivo::overdrive_enabled = c.overdrive;
    pc.line().send(Bytes(whole.begin(), whole.begin() + static_cast<long>(c.pause_before)));
    const int64_t start = pc.clock().elapsed();
    bool delivered = false;
    pc.line().set_peer([&](platform::MemoryLine& line) {
      if (!delivered && pc.clock().elapsed() - start >= c.pause) {
        delivered = true;
        line.send(Bytes(whole.begin() + static_cast<long>(c.pause_before), whole.end()));
      }
    });
    BlockBody got{};
    const char* reason = brivo::read_block_body(got);
    const int64_t waited = pc.clock().elapsed() - start;
    pc.line().set_peer(nullptr);
    const std::string what = "overdrive " + std::to_string(c.overdrive) + ", byte " +
                             std::to_string(c.pause_before) + " after " + std::to_string(c.pause);
    EXPECT_STREQ(reason, c.reason) << what;
    if (c.reason != nullptr) {
      // Given up at the timeout itself, not later.
      const int64_t timeout = c.overdrive ? 2000 : 50;
      EXPECT_GE(waited, timeout) << what;
      EXPECT_LE(waited, timeout + 2) << what;
    }
    while (pc.clock().elapsed() - start <= c.pause) brivo::timer_wait(1);
    while (brivo::serial_receive(0) != -1) {
    }
  }
}

}  // namespace

// The receiver fed what a sender that goes back, runs ahead, loses frame starts and meets noise
// could put on the line: only genuine frames of one file, some spoiled in one byte, in an order
// the input chooses, with garbage between them that holds no frame start. Whatever the receiver
// then stores under the final name must be that file, byte for byte: a block stored in another's
// place, or fill kept as data, shows here.
//
// Input: two bytes of length (up to 40,000 bytes, so block numbers wrap past 255), then one op a
// byte: the high three bits choose (next block; go back; run ahead; spoil the next frame; garbage),
// the low five bits are its argument.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <span>
#include <string>
#include <vector>

#include "fuzz/fuzz_dir.h"
#include "fuzz/fuzz_pc.h"
#include "protocol/frames.h"
#include "protocol/other_senders.h"
#include "protocol/receiver.h"
#include "protocol/settings.h"

namespace {

using Bytes = std::vector<uint8_t>;

Bytes frame(int32_t number, const brivo::BlockBody& body) {
  const auto n = static_cast<uint8_t>(number);
  Bytes f = {brivo::SOH, n, static_cast<uint8_t>(n ^ 0xFF)};
  f.insert(f.end(), body.begin(), body.end());
  uint16_t crc = 0;
  for (uint8_t b : body) crc = brivo::crc16_update(crc, b);
  crc = brivo::crc16_finish(crc);
  f.push_back(static_cast<uint8_t>(crc >> 8));
  f.push_back(static_cast<uint8_t>(crc));
  return f;
}

brivo::BlockBody header(uint32_t length) {
  brivo::BlockBody body{};
  for (int i = 0; i < 4; ++i) body[i] = static_cast<uint8_t>(length >> (8 * i));
  const std::string name = "FUZZ.BIN";
  std::copy(name.begin(), name.end(), body.begin() + 8);
  return body;
}

brivo::BlockBody block(const Bytes& file, int32_t n) {
  brivo::BlockBody body;
  body.fill(0x1A);
  const size_t from = static_cast<size_t>(n - 1) * 128;
  for (size_t i = 0; i < 128 && from + i < file.size(); ++i) body[i] = file[from + i];
  return body;
}

Bytes stream(const uint8_t* data, size_t size, Bytes& file) {
  const size_t length = size < 2 ? 0 : (data[0] | data[1] << 8) % 40001;
  file.resize(length);
  for (size_t i = 0; i < length; ++i) file[i] = static_cast<uint8_t>(i * 31 + i / 128);
  const auto blocks = static_cast<int32_t>((length + 127) / 128);
  Bytes line;
  int32_t at = 0;  // the frame to send next; 0 is the header
  int spoil = -1;  // the byte of the next frame to spoil
  for (size_t i = 2; i < size; ++i) {
    const int op = data[i] >> 5;
    const int arg = data[i] & 31;
    if (op <= 3) {
      if (at > blocks) continue;
      Bytes f = frame(at, at == 0 ? header(static_cast<uint32_t>(length)) : block(file, at));
      if (spoil >= 0) {
        f[static_cast<size_t>(spoil) % f.size()] ^= 0x5A;
        spoil = -1;
      }
      line.insert(line.end(), f.begin(), f.end());
      ++at;
    } else if (op == 4) {
      at = std::max(0, at - arg - 1);
    } else if (op == 5) {
      at = std::min(blocks, at + (arg + 1) * 8);
    } else if (op == 6) {
      spoil = arg * 4 + (i % 4);
    } else {
      for (int k = 0; k <= arg && i + 1 < size; ++k) {
        uint8_t b = data[++i];
        if (b == brivo::SOH || b == brivo::EOT) b = 0x20;  // no frame start, no end
        line.push_back(b);
      }
    }
  }
  line.push_back(brivo::EOT);
  line.push_back(brivo::EOT);
  return line;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzzing::silence_console();
  fuzzing::WorkDir& dir = fuzzing::work_dir();
  dir.enter();
  {
    fuzzing::FuzzPc pc;
    brivo::overdrive_enabled = 0;
    brivo::other_senders::end_batch();  // each input a batch of its own
    brivo::new_receive_batch();
    Bytes file;
    const Bytes line = stream(data, size, file);
    pc.line().send(std::span<const uint8_t>(line));
    // Once the input is taken the line goes quiet for good: the carrier drops, so that a run ends
    // in a few virtual seconds rather than by the full 60 s of the receiver's limits.
    pc.line().set_peer([](platform::MemoryLine& line) {
      line.take_sent();
      if (line.available() == 0) line.set_carrier(false);
    });
    const char* name = brivo::receive_one_file();
    dir.names();
    if (name != nullptr) {
      if (std::string(name) != "FUZZ.BIN") fuzzing::fail("stored under another name");
      std::ifstream in(name, std::ios::binary);
      const Bytes got(std::istreambuf_iterator<char>(in), {});
      if (got != file) fuzzing::fail("a received file that differs from the one sent");
    }
  }
  dir.clear();
  dir.leave();
  return 0;
}

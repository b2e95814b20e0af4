// The sender fed arbitrary replies on the virtual line and clock: a file and then the end of the
// batch, with the replies in chunks, one chunk each time the line's peer is called (after the
// program's output and on every tick of its idle wait); after the last chunk the carrier drops.
// Whatever comes, both calls end and nothing goes wrong in memory. The file's length comes from the
// input, so that short files, block edges and go-backs past block 255 are all reached.
//
// Input: two bytes of file length (up to 40,000), one byte whose low bit turns Overdrive on,
// then chunks, each a length byte and that many reply bytes.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <fstream>
#include <span>
#include <string>

#include "fuzz/fuzz_pc.h"
#include "protocol/sender.h"
#include "protocol/settings.h"
#include "protocol/ymodem.h"

namespace {

const std::string& file_path() {
  static const std::string path = [] {
    char pattern[] = "/tmp/brivo-fuzz-send-XXXXXX";
    return std::string(::mkdtemp(pattern)) + "/SEND.BIN";
  }();
  return path;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzzing::silence_console();
  if (size < 3) return 0;
  const size_t length = (data[0] | data[1] << 8) % 40001;
  {
    std::string bytes(length, '\0');
    for (size_t i = 0; i < length; ++i) bytes[i] = static_cast<char>(i * 13 + i / 128);
    std::ofstream(file_path(), std::ios::binary | std::ios::trunc) << bytes;
  }
  size_t at = 3;  // before the PC, which may still call its peer as it closes the port
  fuzzing::FuzzPc pc;
  brivo::sender_name = "BRIVO 1.20";
  brivo::overdrive_enabled = data[2] & 1;
  // Each input a batch of its own: no YMODEM receiver known from the one before.
  brivo::ymodem::batch_receiver = brivo::ymodem::plain_receiver::unknown;
  pc.line().set_peer([&](platform::MemoryLine& line) {
    line.take_sent();
    if (at >= size) {
      line.set_carrier(false);  // the replies are over: end now, not by the 30 s limit
      return;
    }
    const size_t n = std::min<size_t>(data[at], size - at - 1);
    line.send(std::span<const uint8_t>(data + at + 1, n));
    at += n + 1;
  });
  brivo::send_file(file_path());
  brivo::send_file("");
  return 0;
}

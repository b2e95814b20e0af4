// The faults of a noisy line, applied to one direction of bytes as they pass.
//
// Each byte is judged on its own, in order, by a random generator seeded from a number the user
// gives and the direction's own index, so the same bytes with the same seed are spoiled the same
// way however they were split into reads. A byte may be lost, spoiled inside a noise burst (every
// byte of a burst replaced by noise), have one random bit flipped, or go twice; random bytes may
// go before the first one. Two exact faults serve tests that need one known damage: the K-th frame
// start (01h followed by a block number and its complement) turned into 00h, and a range of bytes
// dropped. The frame start check needs the two bytes after a 01h, so such a byte is held until they
// come or until the owner, seeing the line go quiet, releases it unchanged; the count of frame
// starts still sees the bytes released, so a sender that pauses inside a frame start moves the
// spoiled frame no further on.
#pragma once

#include <cstddef>
#include <cstdint>
#include <random>
#include <vector>

namespace platform {

struct FaultSettings {
  // Probabilities per byte, 0 to 1.
  double corrupt = 0;
  double drop = 0;
  double duplicate = 0;
  double burst = 0;         // a noise burst begins at a byte
  size_t burst_length = 0;  // bytes a burst spoils
  size_t garbage = 0;       // random bytes before the first byte
  uint64_t seed = 0;
  long corrupt_frame = 0;    // the K-th frame start spoiled (1 = the first); 0: none
  long long drop_from = -1;  // the exact byte range dropped, counted from 0; -1: none
  long long drop_count = 0;

  bool any() const;
};

// What a direction's faults have done so far.
struct FaultCounts {
  uint64_t in = 0;         // bytes fed
  uint64_t corrupted = 0;  // one bit flipped, or the frame start spoiled
  uint64_t dropped = 0;
  uint64_t duplicated = 0;
  uint64_t noise = 0;  // bytes replaced inside bursts
  uint64_t garbage = 0;
};

class LineFaults {
 public:
  static constexpr uint8_t kFrameStart = 0x01;

  // `direction` tells the two directions of one line apart, so that they draw different faults.
  LineFaults(const FaultSettings& settings, unsigned direction);

  // Passes `size` bytes on to `out`, spoiled as the settings say. A possible frame start may stay
  // held (see holding()).
  void feed(const uint8_t* data, size_t size, std::vector<uint8_t>& out);
  // Whether bytes are held back waiting for the rest of a possible frame start.
  bool holding() const { return held_.size() > released_; }
  // Whether what is held may be the frame start to spoil, which the owner lets wait longer.
  bool holding_struck_frame() const {
    return holding() && frames_seen_ + 1 == settings_.corrupt_frame;
  }
  // The line went quiet: what is held goes on unchanged.
  void release(std::vector<uint8_t>& out);
  const FaultCounts& counts() const { return counts_; }

 private:
  // A random number in [0, 1), the same on every platform for the same seed.
  double chance();
  uint8_t noise_byte() { return static_cast<uint8_t>(random_() >> 56); }
  // One byte through the random faults.
  void random_faults(uint8_t byte, std::vector<uint8_t>& out);
  // Emits held bytes that can no longer begin the frame start looked for.
  void settle_frame_start(std::vector<uint8_t>& out);
  bool in_drop_range() const;

  FaultSettings settings_;
  std::mt19937_64 random_;
  FaultCounts counts_;
  uint64_t offset_ = 0;  // of the next byte fed, counted from 0
  size_t burst_left_ = 0;
  long frames_seen_ = 0;
  std::vector<uint8_t> held_;
  // The first bytes of held_ already released: passed on, and still counted with what follows.
  size_t released_ = 0;
};

}  // namespace platform

#include "platform/lines/line_faults.h"

#include <gtest/gtest.h>

#include <functional>
#include <random>
#include <string>
#include <vector>

namespace {

using platform::FaultCounts;
using platform::FaultSettings;
using platform::LineFaults;
using Bytes = std::vector<uint8_t>;

Bytes random_bytes(size_t size, uint32_t seed) {
  std::mt19937 generator(seed);
  Bytes bytes(size);
  for (uint8_t& b : bytes) b = static_cast<uint8_t>(generator());
  return bytes;
}

// Feeds `in` in pieces of `piece` bytes and returns what came out, the held rest included.
Bytes pass(LineFaults& faults, const Bytes& in, size_t piece) {
  Bytes out;
  for (size_t at = 0; at < in.size(); at += piece) {
    faults.feed(in.data() + at, std::min(piece, in.size() - at), out);
  }
  faults.release(out);
  return out;
}

// Whether `small` can be had from `big` by leaving bytes out.
bool is_subsequence(const Bytes& small, const Bytes& big) {
  size_t at = 0;
  for (uint8_t b : big) {
    if (at < small.size() && small[at] == b) ++at;
  }
  return at == small.size();
}

int bits_set(uint8_t b) {
  return __builtin_popcount(b);
}

// What a fault must have done to the bytes, given its counts.
using Check = std::function<void(const Bytes& in, const Bytes& out, const FaultCounts& counts)>;

struct RandomFault {
  const char* name;
  FaultSettings settings;
  uint64_t FaultCounts::*count;  // the count that must have grown
  Check check;
};

void PrintTo(const RandomFault& f, std::ostream* os) {
  *os << f.name;
}

const Bytes kInput = random_bytes(100000, 1);

std::vector<RandomFault> random_faults() {
  FaultSettings corrupt;
  corrupt.corrupt = 0.01;
  FaultSettings drop;
  drop.drop = 0.01;
  FaultSettings duplicate;
  duplicate.duplicate = 0.01;
  FaultSettings burst;
  burst.burst = 0.001;
  burst.burst_length = 8;
  FaultSettings garbage;
  garbage.garbage = 40;
  return {
      {"Corrupt", corrupt, &FaultCounts::corrupted,
       [](const Bytes& in, const Bytes& out, const FaultCounts& c) {
         ASSERT_EQ(out.size(), in.size());
         uint64_t spoiled = 0;
         for (size_t i = 0; i < in.size(); ++i) {
           if (in[i] == out[i]) continue;
           ++spoiled;
           EXPECT_EQ(bits_set(in[i] ^ out[i]), 1) << "byte " << i << " lost more than a bit";
         }
         EXPECT_EQ(spoiled, c.corrupted);
       }},
      {"Drop", drop, &FaultCounts::dropped,
       [](const Bytes& in, const Bytes& out, const FaultCounts& c) {
         EXPECT_EQ(out.size(), in.size() - c.dropped);
         EXPECT_TRUE(is_subsequence(out, in));
       }},
      {"Duplicate", duplicate, &FaultCounts::duplicated,
       [](const Bytes& in, const Bytes& out, const FaultCounts& c) {
         EXPECT_EQ(out.size(), in.size() + c.duplicated);
         EXPECT_TRUE(is_subsequence(in, out));
       }},
      {"Burst", burst, &FaultCounts::noise,
       [](const Bytes& in, const Bytes& out, const FaultCounts& c) {
         ASSERT_EQ(out.size(), in.size());
         // Spoiled bytes lie in runs no longer than a burst (two bursts may touch).
         size_t run = 0;
         size_t longest = 0;
         uint64_t spoiled = 0;
         for (size_t i = 0; i < in.size(); ++i) {
           run = in[i] != out[i] ? run + 1 : 0;
           spoiled += in[i] != out[i];
           longest = std::max(longest, run);
         }
         EXPECT_LE(longest, 16u);
         EXPECT_GE(longest, 5u) << "no burst seen";
         // Noise may happen to equal the byte it replaces.
         EXPECT_LE(spoiled, c.noise);
         EXPECT_GE(spoiled, c.noise * 9 / 10);
       }},
      {"Garbage", garbage, &FaultCounts::garbage,
       [](const Bytes& in, const Bytes& out, const FaultCounts& c) {
         EXPECT_EQ(c.garbage, 40u);
         ASSERT_EQ(out.size(), in.size() + 40);
         EXPECT_TRUE(Bytes(out.begin() + 40, out.end()) == in);
       }},
  };
}

class RandomFaults : public ::testing::TestWithParam<RandomFault> {};

TEST_P(RandomFaults, TheSameSeedSpoilsTheSameBytesHoweverTheyAreRead) {
  FaultSettings settings = GetParam().settings;
  settings.seed = 7;
  LineFaults whole(settings, 0);
  LineFaults pieces(settings, 0);
  const Bytes once = pass(whole, kInput, kInput.size());
  const Bytes again = pass(pieces, kInput, 7);
  EXPECT_TRUE(once == again);
  EXPECT_FALSE(once == kInput);
  GetParam().check(kInput, once, whole.counts());
  EXPECT_EQ(whole.counts().in, kInput.size());

  // About the rate asked for (fixed seed: the figure is always the same).
  const uint64_t count = whole.counts().*GetParam().count;
  EXPECT_GT(count, 0u);
  if (GetParam().settings.garbage == 0) {
    const double rate = GetParam().settings.corrupt + GetParam().settings.drop +
                        GetParam().settings.duplicate +
                        GetParam().settings.burst * static_cast<double>(settings.burst_length);
    EXPECT_NEAR(static_cast<double>(count), rate * kInput.size(), rate * kInput.size() * 0.3);
  }

  // Another seed, or the other direction of the line, spoils other bytes.
  settings.seed = 8;
  LineFaults other_seed(settings, 0);
  settings.seed = 7;
  LineFaults other_direction(settings, 1);
  EXPECT_FALSE(pass(other_seed, kInput, 1000) == once);
  EXPECT_FALSE(pass(other_direction, kInput, 1000) == once);
}

INSTANTIATE_TEST_SUITE_P(EachFault, RandomFaults, ::testing::ValuesIn(random_faults()),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(LineFaults, NoFaultsPassEveryByteAtOnce) {
  LineFaults faults(FaultSettings{}, 0);
  EXPECT_FALSE(FaultSettings{}.any());
  Bytes out;
  faults.feed(kInput.data(), kInput.size(), out);
  EXPECT_FALSE(faults.holding());
  EXPECT_TRUE(out == kInput);
}

// Frames as a sender sends them: SOH, number, complement, 128 bytes, two check bytes. The bodies
// hold 01h bytes that start no frame, one of them before a byte pair that is no complement.
Bytes frames(int count) {
  Bytes stream;
  for (int n = 1; n <= count; ++n) {
    Bytes body = random_bytes(128, static_cast<uint32_t>(n));
    body[10] = 0x01;
    body[40] = 0x01;
    body[41] = 0x05;
    body[42] = 0x05;
    stream.insert(stream.end(), {0x01, static_cast<uint8_t>(n), static_cast<uint8_t>(~n)});
    stream.insert(stream.end(), body.begin(), body.end());
    stream.insert(stream.end(), {0x12, 0x34});
  }
  return stream;
}

TEST(LineFaults, CorruptFrameSpoilsTheKthFrameStartOnly) {
  const Bytes sent = frames(20);
  for (const long k : {1L, 7L, 14L}) {
    FaultSettings settings;
    settings.corrupt_frame = k;
    LineFaults faults(settings, 0);
    Bytes expected = sent;
    expected[static_cast<size_t>(k - 1) * 133] = 0x00;
    EXPECT_TRUE(pass(faults, sent, 5) == expected) << "frame " << k;
    EXPECT_EQ(faults.counts().corrupted, 1u);
  }
}

TEST(LineFaults, APossibleFrameStartIsHeldUntilItsTwoBytesCome) {
  FaultSettings settings;
  settings.corrupt_frame = 2;
  LineFaults faults(settings, 0);
  Bytes out;
  const uint8_t first[] = {0x55, 0x01, 0x03};
  faults.feed(first, sizeof first, out);
  EXPECT_TRUE(out == Bytes{0x55});
  EXPECT_TRUE(faults.holding());
  // 03h, FCh: a frame start, the first, which is let through.
  const uint8_t rest[] = {0xFC, 0x01};
  faults.feed(rest, sizeof rest, out);
  EXPECT_TRUE((out == Bytes{0x55, 0x01, 0x03, 0xFC}));
  // The line went quiet: the held 01h goes on as it is.
  faults.release(out);
  EXPECT_FALSE(faults.holding());
  EXPECT_EQ(out.back(), 0x01);
  EXPECT_EQ(faults.counts().corrupted, 0u);
}

// A busy sender may pause inside a frame start long enough for the owner to release what is held:
// those starts still count, and the one to spoil is held for its owner's longer wait, so the K-th
// frame start is the one spoiled however the sender paused.
TEST(LineFaults, PausesInsideFrameStartsMoveTheSpoiledFrameNoFurther) {
  const Bytes sent = frames(20);
  for (const long k : {2L, 7L, 14L}) {
    FaultSettings settings;
    settings.corrupt_frame = k;
    LineFaults faults(settings, 0);
    Bytes out;
    for (const uint8_t byte : sent) {
      faults.feed(&byte, 1, out);
      // The line goes quiet after every byte.
      if (faults.holding() && !faults.holding_struck_frame()) faults.release(out);
    }
    faults.release(out);
    Bytes expected = sent;
    expected[static_cast<size_t>(k - 1) * 133] = 0x00;
    EXPECT_TRUE(out == expected) << "frame " << k;
    EXPECT_EQ(faults.counts().corrupted, 1u) << "frame " << k;
  }
}

TEST(LineFaults, DropRangeTakesOutExactlyThoseBytes) {
  FaultSettings settings;
  settings.drop_from = 1000;
  settings.drop_count = 7;
  LineFaults faults(settings, 0);
  const Bytes sent = random_bytes(3000, 3);
  Bytes expected(sent.begin(), sent.begin() + 1000);
  expected.insert(expected.end(), sent.begin() + 1007, sent.end());
  EXPECT_TRUE(pass(faults, sent, 333) == expected);
  EXPECT_EQ(faults.counts().dropped, 7u);
}

}  // namespace

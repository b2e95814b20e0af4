// A bounded part of the fault sweep (build/fault_sweep runs all of it): both ends of a small
// batch on the virtual line, one fault each run, at the bytes where a fault does most harm:
// every byte of the replies, the frame starts, numbers and last check bytes on the way to the
// receiver, and every whole message each way dropped, doubled or late (every pair of them for
// an empty file alone). After every run a file under its final name is its source, neither side
// counts a file that is not there whole, the receiver counts no file twice, nothing that stood
// in its directory is lost, and both ends finish within their timeouts.
#include <gtest/gtest.h>

#include <cctype>
#include <sstream>
#include <string>
#include <vector>

#include "sweep/sweep.h"

namespace {

using sweep::Case;
using sweep::Direction;
using sweep::Fault;
using sweep::Kind;
using sweep::Outcome;
using sweep::Verdict;

bool holds(Verdict v) { return v == Verdict::intact || v == Verdict::clean; }

// Runs each fault on the case and names every run that broke the invariant, with what to type
// to see it again.
void expect_invariant(size_t case_index, const std::vector<std::vector<Fault>>& runs) {
  const Case c = sweep::standard_cases()[case_index];
  std::string failed;
  int bad = 0;
  for (const std::vector<Fault>& faults : runs) {
    const Outcome o = sweep::run(c, faults);
    if (holds(o.verdict)) continue;
    if (++bad <= 20) {
      std::string spelled;
      for (const Fault& f : faults) spelled += (spelled.empty() ? "" : ",") + sweep::spell(f);
      failed += "  fault_sweep --run " + std::to_string(case_index) + " " + spelled + ": " +
                sweep::name(o.verdict) + ": " + o.detail + "\n";
    }
  }
  EXPECT_EQ(bad, 0) << sweep::describe(c) << ", " << runs.size() << " runs:\n" << failed;
}

// The replies: every byte, with the faults that look like another reply or end it.
std::vector<Fault> reply_faults(const Case& c, int64_t to_sender) {
  std::vector<Fault> list;
  for (int64_t at = 0; at < to_sender; ++at) {
    const Direction d = Direction::to_sender;
    list.push_back({Kind::flip, d, at, 0});
    list.push_back({Kind::drop, d, at, 0});
    list.push_back({Kind::twice, d, at, 0});
    for (uint8_t v : {0x06, 0x15, 0x43}) list.push_back({Kind::replace, d, at, v});
    list.push_back({Kind::esc_sender, d, at, 0});
    if (c.peer == sweep::Peer::numbered) list.push_back({Kind::esc_receiver, d, at, 0});
    list.push_back({Kind::carrier, d, at, 0});
  }
  return list;
}

// The frames: the first three bytes of every 133 and the last one, counted from each SOH of
// the clean run (frames follow each other back to back, EOTs are single bytes).
std::vector<Fault> frame_faults(size_t case_index) {
  const Case c = sweep::standard_cases()[case_index];
  const Outcome clean = sweep::run(c, {});
  std::vector<Fault> list;
  const int64_t frame = c.crc ? 133 : 132;
  const Direction d = Direction::to_receiver;
  for (int64_t at : {int64_t{0}, int64_t{1}, int64_t{2}, frame - 1, frame, frame + 1,
                     2 * frame - 1, 2 * frame}) {
    if (at >= clean.bytes[0]) continue;
    list.push_back({Kind::flip, d, at, 7});
    list.push_back({Kind::drop, d, at, 0});
    for (uint8_t v : {0x04, 0x18}) list.push_back({Kind::replace, d, at, v});
  }
  return list;
}

TEST(FaultSweep, CleanRunsAreIntact) {
  const auto cases = sweep::standard_cases();
  for (size_t i = 0; i < cases.size(); ++i) {
    const Outcome o = sweep::run(cases[i], {});
    EXPECT_EQ(o.verdict, Verdict::intact) << sweep::describe(cases[i]) << ": " << o.detail
                                          << "\n" << o.sender_console << o.receiver_console;
  }
}

// The sweep's figures mean something only if a run is the same each time.
TEST(FaultSweep, ARunIsRepeatable) {
  const Case c = sweep::standard_cases()[8];
  const std::vector<Fault> faults = {{Kind::drop, Direction::to_receiver, 300, 0},
                                     {Kind::flip, Direction::to_sender, 7, 2}};
  const Outcome a = sweep::run(c, faults);
  const Outcome b = sweep::run(c, faults);
  EXPECT_EQ(a.sender_console, b.sender_console);
  EXPECT_EQ(a.receiver_console, b.receiver_console);
  EXPECT_EQ(a.sender_end, b.sender_end);
  EXPECT_EQ(a.bytes[1], b.bytes[1]);
}

// The harness itself must see a wrong file: a checksum receiver cannot tell a frame whose two
// bytes were swapped, and a run with bytes that compensate must come out mixed.
TEST(FaultSweep, AFileThatArrivesWrongIsSeen) {
  const Case c = sweep::standard_cases()[11];  // 700 bytes, plain receiver, checksum
  // Byte 3 + 10 of the first data frame one up, byte 3 + 11 one down: the same sum. Block 0 went
  // twice before it: in a 1024-byte frame, which this receiver does not take, then in 128 bytes.
  const int64_t data = 1028 + 132 + 3;
  Outcome o;
  for (uint8_t bit = 0; bit < 8 && o.verdict != Verdict::mixed; ++bit) {
    o = sweep::run(c, {{Kind::flip, Direction::to_receiver, data + 10, bit},
                       {Kind::flip, Direction::to_receiver, data + 20, bit}});
  }
  // Two flips of one bit in two bytes keep the sum when one sets it and the other clears it.
  EXPECT_EQ(o.verdict, Verdict::mixed) << o.detail;
}

// Runs the sweep found breaking the invariant, one for each way it broke, by the case and the
// faults that show it (fault_sweep --run CASE FAULTS shows both consoles). Some must also
// arrive whole, where the fault is one that a transfer recovers from.
struct Known {
  size_t case_index;
  const char* fault;
  const char* what;
  bool arrives = false;
};

std::vector<Fault> faults_of(const std::string& text) {
  std::vector<Fault> list;
  std::stringstream in(text);
  std::string one;
  while (std::getline(in, one, ',')) {
    Fault f;
    if (!sweep::parse_fault(one, f)) return {};
    list.push_back(f);
  }
  return list;
}

void PrintTo(const Known& k, std::ostream* os) { *os << k.case_index << " " << k.fault; }

class FaultSweepFound : public ::testing::TestWithParam<Known> {};

TEST_P(FaultSweepFound, KeepsTheInvariant) {
  const Known k = GetParam();
  const std::vector<Fault> faults = faults_of(k.fault);
  ASSERT_FALSE(faults.empty()) << k.fault;
  const Outcome o = sweep::run(sweep::standard_cases()[k.case_index], faults);
  EXPECT_TRUE(k.arrives ? o.verdict == Verdict::intact : holds(o.verdict))
      << k.what << "\n"
      << sweep::name(o.verdict) << ": " << o.detail << "\n[sender]\n"
      << o.sender_console << "\n[receiver]\n"
      << o.receiver_console;
}

INSTANTIATE_TEST_SUITE_P(
    Runs, FaultSweepFound,
    ::testing::Values(
        Known{8, "s:22:flip:0",
              "700 bytes windowed, the complement of ACK 5 spoiled: the receiver's later bytes "
              "count as replies, and the sender ends the file without block 6"},
        Known{8, "s:3:replace:15",
              "the header's ACK arrives as 15h: numbered replies go off, number bytes count as "
              "replies, and the sender ends a file that never arrived"},
        Known{0, "s:1:replace:06",
              "the first request 43 00 FF arrives as 43 06 FF: the 06h counts as an ACK, and an "
              "empty file ends without its EOT"},
        Known{8, "s:3:esc-sender",
              "ESC on the sender in the first file: the second goes out on the first's replies "
              "and counts as sent while the receiver is still in the first"},
        Known{6, "s:7:esc-sender",
              "ESC on the sender late in a file to a plain receiver: nothing that follows may "
              "end the abandoned file (with a second file, the end of the batch once ended it, "
              "kept empty)"},
        Known{6, "s:3:replace:06",
              "a plain receiver's refusal of the first EOT arrives as an ACK: the sender counts "
              "the file sent, and only one more EOT makes the receiver keep it"},
        Known{11, "s:8:replace:06", "the same in checksum mode, after a file of six blocks"},
        Known{4, "s:0:esc-receiver",
              "ESC on the receiver: the sender spends a timeout on every file left and on the "
              "end of the batch"},
        Known{10, "s:1:twice",
              "a plain receiver's ACK of the header doubled: the second ACK counts for block 1, "
              "which was never sent, and the file counts as sent with blocks missing"},
        Known{18, "s:3:drop-msg",
              "the ACK of an empty file's EOT lost: the sender took the request for the next "
              "header for a go-back, and the file was stored and counted twice",
              true},
        Known{0, "s:3:drop-msg,s:10:drop-msg", "the same for both files of a batch", true},
        Known{19, "r:0:drop-msg",
              "Overdrive, an empty file's header lost: the receiver refused the EOT behind it and "
              "took the header sent again for the byte it waited for, every round",
              true},
        Known{1, "r:0:flip:7", "the same with the header's frame start spoiled", true}),
    [](const ::testing::TestParamInfo<Known>& info) {
      std::string name = "Case" + std::to_string(info.param.case_index) + "_";
      for (const char* p = info.param.fault; *p != '\0' && name.size() < 60; ++p) {
        name += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
      }
      return name;
    });

// A numbered request whose number and complement are both lost looks like a plain receiver's
// lone request byte: the sender answers with block 0 in the YMODEM layout, in a frame that the
// DOS program's receiver never reads, and its next request brings the BRIVO header. Every pair
// of neighbouring reply bytes lost, to that receiver and to brivo R, and to a plain receiver:
// every run keeps the invariant, and no YMODEM block 0 is ever read as a header.
TEST(FaultSweep, TwoReplyBytesLostTogether) {
  for (size_t case_index : {size_t{4}, size_t{6}, size_t{11}, size_t{28}, size_t{29}, size_t{30}}) {
    const Case c = sweep::standard_cases()[case_index];
    const Outcome clean = sweep::run(c, {});
    ASSERT_EQ(clean.verdict, Verdict::intact) << sweep::describe(c) << ": " << clean.detail;
    std::string failed;
    int bad = 0;
    for (int64_t at = 0; at + 1 < clean.bytes[1]; ++at) {
      const std::vector<Fault> faults = {{Kind::drop, Direction::to_sender, at, 0},
                                         {Kind::drop, Direction::to_sender, at + 1, 0}};
      const Outcome o = sweep::run(c, faults);
      if (holds(o.verdict)) continue;
      if (++bad <= 10) {
        failed += "  fault_sweep --run " + std::to_string(case_index) + " " +
                  sweep::spell(faults[0]) + "," + sweep::spell(faults[1]) + ": " +
                  sweep::name(o.verdict) + ": " + o.detail + "\n";
      }
    }
    EXPECT_EQ(bad, 0) << sweep::describe(c) << ":\n" << failed;
  }
}

enum class Where { replies, frames, messages, message_pairs };
constexpr const char* kWhereNames[] = {"Replies", "Frames", "Messages", "MessagePairs"};

struct Part {
  size_t case_index;
  Where where;  // every reply byte, the frame edges, every whole message, or pairs of those
};

void PrintTo(const Part& p, std::ostream* os) {
  *os << "case " << p.case_index << ", " << kWhereNames[static_cast<int>(p.where)];
}

// Every pair of whole-message faults on two different messages.
std::vector<std::vector<Fault>> pairs_of(const std::vector<Fault>& singles) {
  std::vector<std::vector<Fault>> runs;
  for (size_t a = 0; a < singles.size(); ++a) {
    for (size_t b = a + 1; b < singles.size(); ++b) {
      if (singles[a].direction != singles[b].direction || singles[a].at != singles[b].at) {
        runs.push_back({singles[a], singles[b]});
      }
    }
  }
  return runs;
}

std::vector<std::vector<Fault>> one_each(const std::vector<Fault>& singles) {
  std::vector<std::vector<Fault>> runs;
  for (const Fault& f : singles) runs.push_back({f});
  return runs;
}

class FaultSweepPart : public ::testing::TestWithParam<Part> {};

TEST_P(FaultSweepPart, EveryRunKeepsTheInvariant) {
  const Part p = GetParam();
  const Case c = sweep::standard_cases()[p.case_index];
  if (p.where == Where::frames)
    return expect_invariant(p.case_index, one_each(frame_faults(p.case_index)));
  const Outcome clean = sweep::run(c, {});
  ASSERT_EQ(clean.verdict, Verdict::intact) << clean.detail;
  switch (p.where) {
    case Where::replies:
      return expect_invariant(p.case_index, one_each(reply_faults(c, clean.bytes[1])));
    case Where::messages:
      return expect_invariant(p.case_index, one_each(sweep::message_faults(clean.messages)));
    case Where::message_pairs:
      return expect_invariant(p.case_index, pairs_of(sweep::message_faults(clean.messages)));
    case Where::frames:
      break;
  }
}

std::string part_name(const ::testing::TestParamInfo<Part>& info) {
  return "Case" + std::to_string(info.param.case_index) +
         kWhereNames[static_cast<int>(info.param.where)];
}

// Case 4: 128 and 129 bytes to brivo R, windowed; 5: the same in Overdrive; 8: 700 and 0
// bytes windowed; 6 and 11: the plain receiver, 128 bytes in CRC and 700 in checksum mode;
// 0 and 1: an empty file and one byte, windowed and in Overdrive; 18 and 19: an empty file
// alone; 20: an empty file first; 22: files of control bytes; 26: two files under one name;
// 29 and 30: the DOS program's receiver, 128 and 129 bytes, and 700 and 0.
INSTANTIATE_TEST_SUITE_P(
    Cases, FaultSweepPart,
    ::testing::Values(Part{4, Where::replies}, Part{5, Where::replies}, Part{8, Where::replies},
                      Part{6, Where::replies}, Part{11, Where::replies}, Part{29, Where::replies},
                      Part{30, Where::replies}, Part{8, Where::frames}, Part{9, Where::frames},
                      Part{7, Where::frames}, Part{29, Where::frames}, Part{0, Where::messages},
                      Part{1, Where::messages}, Part{8, Where::messages}, Part{9, Where::messages},
                      Part{11, Where::messages}, Part{20, Where::messages},
                      Part{22, Where::messages}, Part{26, Where::messages},
                      Part{18, Where::message_pairs}, Part{19, Where::message_pairs}),
    part_name);

}  // namespace

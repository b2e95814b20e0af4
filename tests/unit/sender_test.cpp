// The sender against a scripted receiver on the virtual line: bytes on the line, console text,
// the reply rules one byte at a time, and the ways a transfer ends.
#include "protocol/sender.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <span>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "protocol/frames.h"
#include "protocol/header.h"
#include "protocol/settings.h"
#include "serial/serial.h"
#include "shell/batch.h"
#include "support/virtual_pc.h"

namespace {

using brivo::BlockBody;

// CRC-16 with polynomial 1021h, initial 0, as the receiver computes it, kept apart from the
// program's own.
uint16_t reference_crc(const uint8_t* data, size_t n) {
  uint16_t crc = 0;
  for (size_t i = 0; i < n; ++i) {
    crc = static_cast<uint16_t>(crc ^ (data[i] << 8));
    for (int bit = 0; bit < 8; ++bit) {
      crc = static_cast<uint16_t>((crc & 0x8000) ? (crc << 1) ^ 0x1021 : crc << 1);
    }
  }
  return crc;
}

// What the receiver saw: a frame (its number byte, body and whether its check was right) or EOT.
struct Event {
  bool eot = false;
  int number = 0;
  BlockBody body{};
  bool sound = false;
  int64_t at = 0;  // virtual hundredths when the receiver took it
};

// A receiver at the far end of the line. It parses frames, answers with numbered replies (or
// single ACK / NAK bytes, as a plain receiver does), and can lose, refuse or pass over blocks.
class Receiver {
 public:
  enum class Replies { numbered, single_byte };

  Receiver(testing_pc::VirtualPc& pc) : pc_(pc) {
    pc.line().set_peer([this](platform::MemoryLine& line) {
      take(line.take_sent());
      while (!delayed_.empty() && delayed_.front().first <= pc_.clock().elapsed()) {
        pc_.line().send(std::span<const uint8_t>(delayed_.front().second));
        delayed_.pop_front();
      }
      if (timeout != 0 && asked_ && pc_.clock().elapsed() - last_heard_ >= timeout) {
        // Nothing came for so long: it hunts afresh and asks again for what it expects.
        last_heard_ = pc_.clock().elapsed();
        eot_seen_ = false;
        partial_.clear();
        if (!silent) negative(expected);
      }
      if (turn) turn(*this);
    });
  }

  Replies replies = Replies::numbered;
  uint8_t request = brivo::CRC_REQUEST;  // also decides how many check bytes a frame has
  bool ack_blocks = true;  // false: acknowledge only the header, duplicates and the EOT
  bool ack_header = true;
  std::map<int, int> refuse;  // block: how many of its arrivals get a negative reply
  std::set<int> lose;         // blocks whose first arrival is passed over in silence
  int nak_after_passed = 1;   // frames passed over before the expected block is asked for
  bool silent = false;
  int64_t timeout = 0;  // hundredths without a frame or EOT before it asks again; 0: never
  int64_t reply_delay = 0;  // hundredths each reply takes to arrive, as over a relay
  int noise_every = 0;               // every so many replies, the burst goes out before the reply
  std::vector<uint8_t> noise_burst;  // bytes that are no reply
  // Called for each event before the receiver answers it; true: the script answered.
  std::function<bool(Receiver&, const Event&)> script;
  // Called on every turn the line gives the receiver, after what arrived was taken.
  std::function<void(Receiver&)> turn;
  // Called on every byte the receiver sends, counted from 0 over the whole exchange: a line
  // that spoils replies.
  std::function<uint8_t(int index, uint8_t byte)> spoil;

  int reply_bytes() const { return reply_bytes_; }
  int highest_positive = -1;   // the highest block number the receiver acknowledged
  bool end_confirmed = false;  // it acknowledged a second EOT with every block stored
  int end_block = -1;          // one past the file's last block, once its header has come

  std::vector<Event> events;
  int expected = 0;

  void start() {
    last_heard_ = pc_.clock().elapsed();
    negative(0);
  }
  void positive(int n) {
    highest_positive = std::max(highest_positive, n);
    reply(brivo::ACK, n);
  }
  void negative(int n) {
    const bool first = !asked_;
    asked_ = true;
    const uint8_t c = replies == Replies::single_byte && !first ? brivo::NAK : request;
    reply(c, n);
  }
  // Frame numbers as they arrived, EOT as -1.
  std::vector<int> numbers() const {
    std::vector<int> out;
    for (const Event& e : events) out.push_back(e.eot ? -1 : e.number);
    return out;
  }

 private:
  void reply(uint8_t c, int n) {
    if (noise_every != 0 && ++replies_sent_ % noise_every == 0) {
      pc_.line().send(std::span<const uint8_t>(noise_burst));
    }
    std::vector<uint8_t> bytes = {c};
    if (replies == Replies::numbered) {
      bytes.insert(bytes.end(), {static_cast<uint8_t>(n), static_cast<uint8_t>(~n)});
    }
    for (uint8_t& b : bytes) {
      if (spoil) b = spoil(reply_bytes_, b);
      ++reply_bytes_;
    }
    if (reply_delay == 0) {
      pc_.line().send(std::span<const uint8_t>(bytes));
    } else {
      delayed_.emplace_back(pc_.clock().elapsed() + reply_delay, std::move(bytes));
    }
  }

  size_t frame_length() const { return request == brivo::NAK ? 132 : 133; }

  void take(const std::vector<uint8_t>& bytes) {
    for (uint8_t b : bytes) {
      if (partial_.empty()) {
        if (b == brivo::EOT) {
          Event e;
          e.eot = true;
          handle(e);
        } else if (b == brivo::SOH) {
          partial_.push_back(b);
        }
        continue;
      }
      partial_.push_back(b);
      if (partial_.size() == frame_length()) {
        handle(parse_frame());
        partial_.clear();
      }
    }
  }

  Event parse_frame() const {
    Event e;
    e.number = partial_[1];
    std::copy(partial_.begin() + 3, partial_.begin() + 131, e.body.begin());
    const bool pair = (partial_[1] ^ 0xFF) == partial_[2];
    if (request == brivo::NAK) {
      uint8_t sum = 0;
      for (uint8_t b : e.body) sum = static_cast<uint8_t>(sum + b);
      e.sound = pair && partial_[131] == sum;
    } else {
      const uint16_t crc = reference_crc(e.body.data(), e.body.size());
      e.sound = pair && partial_[131] == (crc >> 8) && partial_[132] == (crc & 0xFF);
    }
    return e;
  }

  void handle(Event e) {
    e.at = pc_.clock().elapsed();
    last_heard_ = e.at;
    events.push_back(e);
    if (script && script(*this, e)) return;
    if (silent) return;
    if (e.eot) {
      if (eot_seen_) {
        end_confirmed = end_confirmed || expected == end_block;
        positive(expected);
      } else {
        negative(expected);
      }
      eot_seen_ = !eot_seen_;
      return;
    }
    if (!e.sound) return negative(expected);
    if (e.number == (expected & 0xFF)) {
      if (lose.erase(expected) != 0) return;
      if (expected == 0) end_block = brivo::data_blocks(brivo::parse_header(e.body).length) + 1;
      if (refuse[expected] > 0) {
        refuse[expected] -= 1;
        return negative(expected);
      }
      if (expected == 0 ? ack_header : ack_blocks) positive(expected);
      expected += 1;
      passed_ = 0;
    } else if (e.number == ((expected - 1) & 0xFF)) {
      positive(expected - 1);
    } else if (++passed_ >= nak_after_passed) {
      passed_ = 0;
      negative(expected);
    }
  }

  testing_pc::VirtualPc& pc_;
  std::vector<uint8_t> partial_;
  bool asked_ = false;
  bool eot_seen_ = false;
  int passed_ = 0;
  int replies_sent_ = 0;
  int reply_bytes_ = 0;
  int64_t last_heard_ = 0;
  std::deque<std::pair<int64_t, std::vector<uint8_t>>> delayed_;
};

// The file's data block n as it must travel: 128 bytes from (n - 1) x 128, filled with 1Ah.
BlockBody file_block(const std::string& data, int n) {
  BlockBody body;
  body.fill(0x1A);
  const size_t from = static_cast<size_t>(n - 1) * 128;
  for (size_t i = 0; i < 128 && from + i < data.size(); ++i) {
    body[i] = static_cast<uint8_t>(data[from + i]);
  }
  return body;
}

std::string pattern(size_t length) {
  std::string data(length, '\0');
  for (size_t i = 0; i < length; ++i) data[i] = static_cast<char>((i * 7 + i / 128) & 0xFF);
  return data;
}

class SenderTest : public testing::Test {
 protected:
  void SetUp() override {
    char name[] = "/tmp/sender_test.XXXXXX";
    ASSERT_NE(mkdtemp(name), nullptr);
    dir_ = name;
    brivo::overdrive_enabled = 0;
    brivo::sender_name = "BRIVO 1.20";
    pc_.open_port();
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  std::string write_file(const std::string& name, const std::string& data) {
    const std::string path = dir_ + "/" + name;
    std::ofstream(path, std::ios::binary) << data;
    return path;
  }

  // Runs one send_file and returns its result, with what it printed in `text`.
  int send(const std::string& path, std::string& text) {
    testing_pc::Stdout out;
    const int result = brivo::send_file(path);
    text = out.text();
    return result;
  }

  testing_pc::VirtualPc pc_;
  Receiver rx_{pc_};
  std::string dir_;
};

// The receiver's first request decides the check mode, switches numbered replies on and
// brings the header block at once.
struct FirstRequestCase {
  uint8_t request;
  brivo::CrcMode mode;
  size_t frame_length;
};

class SenderFirstRequest : public SenderTest,
                           public testing::WithParamInterface<FirstRequestCase> {};

TEST_P(SenderFirstRequest, DecidesTheCheckAndBringsTheHeader) {
  const FirstRequestCase& c = GetParam();
  const std::string path = write_file("first.txt", pattern(300));
  rx_.request = c.request;
  rx_.silent = true;  // after the request: nothing more
  rx_.start();
  std::string text;
  EXPECT_EQ(send(path, text), 0);

  EXPECT_EQ(brivo::crc_mode, c.mode);
  // Numbered replies open the window to six: the whole file and its EOT go out unanswered.
  EXPECT_EQ(rx_.numbers(), (std::vector<int>{0, 1, 2, 3, -1}));
  EXPECT_EQ(pc_.line().sent().size(), 4 * c.frame_length + 1);
  ASSERT_EQ(rx_.events.size(), 5u);
  // Whole frames with the check that the receiver asked for.
  for (int i = 0; i < 4; ++i) EXPECT_TRUE(rx_.events[i].sound) << "block " << i;
  const brivo::HeaderFields h = brivo::parse_header(rx_.events[0].body);
  EXPECT_EQ(h.length, 300);
  EXPECT_EQ(h.name, "first.txt");
  EXPECT_EQ(h.sender, "BRIVO 1.20");
  EXPECT_EQ(h.overdrive, 0);
  EXPECT_EQ(text,
            "  Ready to send 3 blocks of first.txt\n  Waiting...\r"
            "\r  NAK 0 --\r  NAK 0 == Sending block #0 \r\n  Fatal timeout\n");
}

// A name too long for the header travels shortened, and the console shows what travels.
TEST_F(SenderTest, AnnouncesTheNameThatTravels) {
  const std::string long_name = "a_rather_long_file_name.text";
  const std::string path = write_file(long_name, "hello");
  const std::string travels = brivo::header_name(long_name);
  ASSERT_NE(travels, long_name);
  rx_.start();
  std::string text;
  EXPECT_EQ(send(path, text), 1);
  EXPECT_EQ(text.substr(0, text.find('\n') + 1), "  Ready to send 1 blocks of " + travels + "\n");
  ASSERT_FALSE(rx_.events.empty());
  EXPECT_EQ(brivo::parse_header(rx_.events[0].body).name, travels);
}

// Two long names that shorten alike do not travel as one: within a batch the second gets a
// number, and a new batch starts afresh.
TEST_F(SenderTest, ShortenedNamesStayApartWithinABatch) {
  const std::vector<std::string> paths = {write_file("quarterly_report_2024.txt", "one"),
                                          write_file("quarterly_report_2025.txt", "two"),
                                          write_file("quarterly_report_2026.txt", "three")};
  const auto announced = [&](const std::string& path) {
    Receiver rx(pc_);
    rx.start();
    std::string text;
    EXPECT_EQ(send(path, text), 1) << text;
    EXPECT_FALSE(rx.events.empty());
    const std::string name = rx.events.empty() ? "" : brivo::parse_header(rx.events[0].body).name;
    EXPECT_EQ(text.substr(0, text.find('\n') + 1), "  Ready to send 1 blocks of " + name + "\n");
    return name;
  };
  EXPECT_EQ(announced(paths[0]), "quarterly_re.txt");
  EXPECT_EQ(announced(paths[1]), "quarterly_~1.txt");
  EXPECT_EQ(announced(paths[2]), "quarterly_~2.txt");
  Receiver end(pc_);
  end.start();
  std::string text;
  EXPECT_EQ(send("", text), 1);
  EXPECT_EQ(announced(paths[1]), "quarterly_re.txt");
}

INSTANTIATE_TEST_SUITE_P(Modes, SenderFirstRequest,
                         testing::Values(FirstRequestCase{0x43, brivo::CrcMode::crc, 133},
                                         FirstRequestCase{0x15, brivo::CrcMode::checksum, 132}));

// A whole file, its last block a single byte: each receiver's replies shown their way, and the
// EOT exchange. With single-byte replies Overdrive changes nothing.
struct WholeFileCase {
  const char* name;
  Receiver::Replies replies;
  int16_t overdrive;
  const char* text;
};

class SenderWholeFile : public SenderTest, public testing::WithParamInterface<WholeFileCase> {};

TEST_P(SenderWholeFile, TravelsWithTheEotExchange) {
  const WholeFileCase& c = GetParam();
  const std::string data = pattern(129);
  const std::string path = write_file("b.bin", data);
  brivo::overdrive_enabled = c.overdrive;
  rx_.replies = c.replies;
  rx_.start();
  std::string text;
  EXPECT_EQ(send(path, text), 1);
  EXPECT_EQ(text, c.text);

  EXPECT_EQ(rx_.numbers(), (std::vector<int>{0, 1, 2, -1, -1}));
  ASSERT_EQ(rx_.events.size(), 5u);
  EXPECT_EQ(brivo::parse_header(rx_.events[0].body).overdrive, c.overdrive);
  EXPECT_EQ(rx_.events[1].body, file_block(data, 1));
  BlockBody last;
  last.fill(0x1A);
  last[0] = static_cast<uint8_t>(data[128]);
  EXPECT_EQ(rx_.events[2].body, last);
  for (const Event& e : rx_.events) EXPECT_TRUE(e.eot || e.sound);
  EXPECT_EQ(brivo::overdrive_enabled, c.overdrive);  // four ACKs do not disengage it
}

INSTANTIATE_TEST_SUITE_P(
    Peers, SenderWholeFile,
    testing::Values(WholeFileCase{"Numbered", Receiver::Replies::numbered, 0,
                                  "  Ready to send 2 blocks of b.bin\n  Waiting...\r"
                                  "\r  NAK 0 --\r  NAK 0 == Sending block #0 \r"
                                  "\r  ACK 0 == Sending block #1 \r"
                                  "\r  ACK 1 == Sending block #2 \r"
                                  "\r  ACK 2 == Sending EOT         \r"
                                  "\r  NAK 3 == Sending EOT         \r"
                                  "\r  ACK 3 == End of file        \n"},
                    WholeFileCase{
                        "NumberedOverdrive", Receiver::Replies::numbered, 1,
                        "  Ready to send 2 blocks of b.bin\n  Waiting...\r"
                        "\r  NAK 0 --\r  NAK 0 == Sending block #0 \r\r  Passing block 0 \t\t\r"
                        "\r  ACK 0 == Sending block #1 \r"
                        "\r  ACK 1 == Sending block #2 \r"
                        "\r  ACK 2 == Sending EOT         \r"
                        "\r  NAK 3 == Sending EOT         \r"
                        "\r  ACK 3 == End of file        \n"},
                    WholeFileCase{"SingleByte", Receiver::Replies::single_byte, 0,
                                  "  Ready to send 2 blocks of b.bin\n  Waiting...\r"
                                  "\r  NAK 0 -- Sending block #0 \r"
                                  "\r  ACK 0 -- Sending block #1 \r"
                                  "\r  ACK 1 -- Sending block #2 \r"
                                  "\r  ACK 2 -- Sending EOT         \r"
                                  "\r  NAK 3 -- Sending EOT         \r"
                                  "\r  ACK 3 -- End of file        \n"},
                    WholeFileCase{"SingleByteOverdrive", Receiver::Replies::single_byte, 1,
                                  "  Ready to send 2 blocks of b.bin\n  Waiting...\r"
                                  "\r  NAK 0 -- Sending block #0 \r"
                                  "\r  ACK 0 -- Sending block #1 \r"
                                  "\r  ACK 1 -- Sending block #2 \r"
                                  "\r  ACK 2 -- Sending EOT         \r"
                                  "\r  NAK 3 -- Sending EOT         \r"
                                  "\r  ACK 3 -- End of file        \n"}),
    [](const testing::TestParamInfo<WholeFileCase>& info) { return info.param.name; });

// The window: six blocks beyond the last acknowledged one with numbered replies, one without,
// whatever Overdrive says when the replies are single bytes. The receiver acknowledges the
// header late, when the given block arrives, and then falls silent.
struct WindowCase {
  const char* name;
  Receiver::Replies replies;
  int16_t overdrive;
  int release_at;
  std::vector<int> frames;
};

class SenderWindow : public SenderTest, public testing::WithParamInterface<WindowCase> {};

TEST_P(SenderWindow, HoldsBlocksBackUntilAcknowledged) {
  const WindowCase& c = GetParam();
  const std::string path = write_file("w.bin", pattern(20 * 128));
  brivo::overdrive_enabled = c.overdrive;
  rx_.replies = c.replies;
  rx_.script = [&](Receiver& r, const Event& e) {
    if (!e.eot && e.number == c.release_at) r.positive(0);
    return true;
  };
  rx_.start();
  std::string text;
  EXPECT_EQ(send(path, text), 0);
  EXPECT_EQ(rx_.numbers(), c.frames);
  // Thirty seconds after the last send step the sender gives up.
  const std::string end = "\n  Fatal timeout\n";
  ASSERT_GE(text.size(), end.size());
  EXPECT_EQ(text.substr(text.size() - end.size()), end);
  const int64_t waited = pc_.clock().elapsed() - rx_.events.back().at;
  EXPECT_GE(waited, 3000);
  EXPECT_LE(waited, 3010);
}

INSTANTIATE_TEST_SUITE_P(
    Peers, SenderWindow,
    testing::Values(
        WindowCase{"Numbered", Receiver::Replies::numbered, 0, 5, {0, 1, 2, 3, 4, 5, 6}},
        WindowCase{"SingleByte", Receiver::Replies::single_byte, 0, 0, {0, 1}},
        WindowCase{"SingleByteOverdrive", Receiver::Replies::single_byte, 1, 0, {0, 1}}),
    [](const testing::TestParamInfo<WindowCase>& info) { return info.param.name; });

// A numbered negative reply for block 5 while block 9 is next: the sender goes back, reads block
// 5 from byte 512 and blocks 6 to 8 after it, and every body is the file's own.
TEST_F(SenderTest, GoesBackToTheBlockANegativeReplyNames) {
  const std::string data = pattern(12 * 128 - 20);
  const std::string path = write_file("g.bin", data);
  rx_.lose = {5};
  rx_.nak_after_passed = 3;  // passes over 6 and 7, asks for 5 when 8 arrives
  rx_.start();
  std::string text;
  EXPECT_EQ(send(path, text), 1);

  const std::vector<int> frames = {0, 1, 2, 3, 4, 5, 6, 7, 8, 5, 6, 7, 8, 9, 10, 11, 12, -1, -1};
  EXPECT_EQ(rx_.numbers(), frames);
  ASSERT_EQ(rx_.events.size(), frames.size());
  for (size_t i = 1; i < frames.size() && frames[i] > 0; ++i) {
    EXPECT_EQ(rx_.events[i].body, file_block(data, frames[i])) << "frame " << i;
  }
  EXPECT_NE(text.find("\r  NAK 5 == Sending block #5 \r"), std::string::npos) << text;
  // The sender paused before it went back.
  EXPECT_GE(rx_.events[9].at - rx_.events[8].at, 60);
  // Two errors, the go-back and the first EOT: no statistics line.
  EXPECT_EQ(brivo::fixed_error_count, 2);
  EXPECT_EQ(text.find("errors detected"), std::string::npos);
}

// A numbered negative reply names the block the receiver expects, so it has every block before
// it. A receiver that takes blocks in silence (one still streaming after the sender left
// Overdrive) asks after three quiet seconds for the block past the window: the sender must send
// it, not wait for acknowledgements that will never come.
TEST_F(SenderTest, ANegativeReplyConfirmsTheBlocksBeforeIt) {
  const std::string path = write_file("q.bin", pattern(14 * 128));
  rx_.ack_blocks = false;
  int64_t asked_at = -1;
  rx_.turn = [&](Receiver& r) {
    const int64_t now = pc_.clock().elapsed();
    if (r.events.empty() || r.events.back().eot || now - r.events.back().at < 300) return;
    if (asked_at >= 0 && now - asked_at < 300) return;
    asked_at = now;
    r.negative(r.expected);
  };
  rx_.start();
  std::string text;
  EXPECT_EQ(send(path, text), 1) << text;
  std::vector<int> frames;
  for (int n = 0; n <= 14; ++n) frames.push_back(n);
  frames.insert(frames.end(), {-1, -1});
  EXPECT_EQ(rx_.numbers(), frames) << text;
}

// A streaming receiver that asks for a block again after it has taken the blocks that followed
// (its repeated request came late) acknowledges each block sent again as a duplicate. Those are
// no sign of a receiver that does not stream: Overdrive stays on.
TEST_F(SenderTest, DuplicatesAcknowledgedAfterAGoBackKeepOverdrive) {
  const std::string path = write_file("d.bin", pattern(40 * 128));
  brivo::overdrive_enabled = 1;
  rx_.ack_header = false;
  rx_.ack_blocks = false;
  bool repeat_due = false;
  bool repeated = false;
  rx_.script = [&](Receiver& r, const Event& e) {
    if (e.eot || !e.sound) return false;
    if (e.number == 25 && !repeated) repeat_due = true;
    if (e.number >= r.expected) return false;
    r.positive(e.number);  // a duplicate
    return true;
  };
  rx_.turn = [&](Receiver& r) {
    if (!repeat_due || repeated) return;
    repeated = true;
    r.negative(5);
  };
  rx_.start();
  std::string text;
  EXPECT_EQ(send(path, text), 1) << text;
  EXPECT_EQ(text.find("Overdrive disengaged"), std::string::npos) << text;
  EXPECT_EQ(brivo::overdrive_enabled, 1);
  EXPECT_EQ(rx_.expected, 41);
}

// The 0.6 s pause after a negative reply lets bytes still on their way drain before a go-back.
// At the opening request nothing has gone out, and when the receiver refuses the EOT that went
// last nothing is on its way: there the sender answers at once. A go-back keeps its pause, and
// the bytes on the line are the same either way.
TEST_F(SenderTest, PausesOnlyWhereBytesMayBeInFlight) {
  for (const Receiver::Replies replies : {Receiver::Replies::numbered, Receiver::Replies::single_byte}) {
    SCOPED_TRACE(replies == Receiver::Replies::numbered ? "numbered" : "single bytes");
    const std::string data = pattern(6 * 128);
    const std::string path = write_file("p.bin", data);
    pc_.line().take_sent();
    Receiver rx(pc_);
    rx.replies = replies;
    rx.refuse = {{3, 1}};
    const int64_t start = pc_.clock().elapsed();
    rx.start();
    std::string text;
    ASSERT_EQ(send(path, text), 1) << text;
    const std::vector<int> frames = {0, 1, 2, 3, 3, 4, 5, 6, -1, -1};
    ASSERT_EQ(rx.numbers(), frames);
    // A lone request costs the tenth spent looking for a number behind it.
    EXPECT_LE(rx.events[0].at - start, 11) << "the header waited";
    EXPECT_GE(rx.events[4].at - rx.events[3].at, 60) << "the go-back did not pause";
    EXPECT_LT(rx.events[9].at - rx.events[8].at, 5) << "the second EOT waited";
    for (size_t i = 1; i < 8; ++i) EXPECT_EQ(rx.events[i].body, file_block(data, frames[i]));
    // The end of the batch: two EOTs, neither after a pause.
    Receiver end(pc_);
    end.replies = replies;
    const int64_t ending = pc_.clock().elapsed();
    end.start();
    EXPECT_EQ(send("", text), 1) << text;
    EXPECT_EQ(end.numbers(), (std::vector<int>{-1, -1}));
    EXPECT_LT(pc_.clock().elapsed() - ending, 15) << text;
  }
}

// Overdrive with numbered replies streams: a block counts as received once sent, so everything
// goes out though the receiver says nothing until the EOT.
TEST_F(SenderTest, OverdriveStreamsWithoutWaiting) {
  const std::string path = write_file("s.bin", pattern(25 * 128));
  brivo::overdrive_enabled = 1;
  rx_.ack_header = false;
  rx_.ack_blocks = false;
  rx_.start();
  std::string text;
  EXPECT_EQ(send(path, text), 1);

  std::vector<int> frames;
  for (int n = 0; n <= 25; ++n) frames.push_back(n);
  frames.insert(frames.end(), {-1, -1});
  EXPECT_EQ(rx_.numbers(), frames);
  EXPECT_EQ(brivo::parse_header(rx_.events[0].body).overdrive, 1);
  EXPECT_NE(text.find("\r  NAK 0 == Sending block #0 \r\r  Passing block 0 \t\t\r"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("\r  Passing block 10 \t\t\r"), std::string::npos);
  EXPECT_NE(text.find("\r  Passing block 20 \t\t\r"), std::string::npos);
  EXPECT_EQ(text.find("\r  Passing block 5 "), std::string::npos);
  EXPECT_EQ(brivo::overdrive_enabled, 1);
}

// A receiver that acknowledges every block is not streaming: the eleventh valid numbered ACK
// switches Overdrive off for good, and the next file's header says so.
TEST_F(SenderTest, OverdriveDisengagesAfterElevenAcks) {
  const std::string first = write_file("one.bin", pattern(15 * 128));
  const std::string second = write_file("two.bin", pattern(10));
  brivo::overdrive_enabled = 1;
  rx_.start();
  std::string text;
  EXPECT_EQ(send(first, text), 1);
  EXPECT_EQ(brivo::overdrive_enabled, 0);
  EXPECT_EQ(brivo::parse_header(rx_.events[0].body).overdrive, 1);
  const std::string message = "- Overdrive disengaged     \n";
  const size_t at = text.find(message);
  ASSERT_NE(at, std::string::npos) << text;
  EXPECT_EQ(text.find(message, at + 1), std::string::npos);
  const std::string around =
      "\r  ACK 9 == Sending block #10 \r\r  Passing block 10 \t\t\r" + message + "\r  ACK 10 ==";
  EXPECT_NE(text.find(around), std::string::npos) << text;

  Receiver next(pc_);
  next.start();
  EXPECT_EQ(send(second, text), 1);
  ASSERT_FALSE(next.events.empty());
  EXPECT_EQ(brivo::parse_header(next.events[0].body).overdrive, 0);
  EXPECT_EQ(text.find("Passing block"), std::string::npos);
}

// The reply rules one byte at a time, from a given state: what the receiver has shown of itself,
// the window, the blocks sent, the check mode.
using K = brivo::receiver_kind;
using M = brivo::CrcMode;
struct ReplyCase {
  const char* name;
  K kind;
  bool numbered;  // the window of six
  int32_t next, acked;
  int16_t naks = 0;
  int32_t last_read;
  M mode = M::crc;
  std::vector<uint8_t> bytes;
  // Afterwards:
  int32_t want_next, want_acked;
  bool want_numbered;
  int16_t want_naks = 0;
  int32_t want_fixed = 0;
  M want_mode = M::crc;
  int16_t want_state = 0;
  const char* text = "";
  int64_t paused = 0;  // virtual hundredths spent
  // Where the file stands: the highest block that went out (-2: the one before next), the end,
  // and whether the EOT went last.
  int32_t sent = -2;
  int32_t end = 30000;  // in the middle of a long file
  bool eot_last = false;
  K want_kind = K::numbered;
};

class SenderReplies : public SenderTest, public testing::WithParamInterface<ReplyCase> {};

TEST_P(SenderReplies, FollowTheRules) {
  const ReplyCase& c = GetParam();
  brivo::replies = {};
  brivo::replies.kind = c.kind;
  brivo::replies.highest_sent = c.sent == -2 ? c.next - 1 : c.sent;
  brivo::replies.eot_sent_last = c.eot_last;
  // In the middle of a file: the receiver has answered before.
  brivo::replies.check_mode_confirmed = c.mode != M::undecided;
  brivo::numbered_replies = c.numbered;
  brivo::next_block = c.next;
  brivo::acked_block = c.acked;
  brivo::consecutive_naks = c.naks;
  brivo::last_read_block = c.last_read;
  brivo::end_block = c.end;
  brivo::fixed_error_count = 0;
  brivo::crc_mode = c.mode;
  pc_.line().send(std::span<const uint8_t>(c.bytes));
  const int64_t before = pc_.clock().elapsed();
  testing_pc::Stdout out;
  brivo::process_replies();
  const std::string text = out.text();

  EXPECT_EQ(brivo::next_block, c.want_next);
  EXPECT_EQ(brivo::acked_block, c.want_acked);
  EXPECT_EQ(brivo::numbered_replies, c.want_numbered);
  EXPECT_EQ(brivo::consecutive_naks, c.want_naks);
  EXPECT_EQ(brivo::fixed_error_count, c.want_fixed);
  EXPECT_EQ(brivo::crc_mode, c.want_mode);
  EXPECT_EQ(brivo::replies.state, c.want_state);
  EXPECT_EQ(brivo::replies.kind, c.want_kind);
  EXPECT_EQ(text, c.text);
  EXPECT_EQ(brivo::reply_shown, !text.empty());
  const int64_t paused = pc_.clock().elapsed() - before;
  EXPECT_GE(paused, c.paused);
  EXPECT_LE(paused, c.paused + 1);
  EXPECT_EQ(pc_.line().available(), 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Rules, SenderReplies,
    testing::Values(
        ReplyCase{.name = "NumberedAck", .kind = K::numbered, .numbered = true, .next = 9,
                  .acked = 3, .naks = 2, .last_read = 8, .bytes = {0x06, 0x05, 0xFA},
                  .want_next = 9, .want_acked = 5, .want_numbered = true,
                  .text = "\r  ACK 5 =="},
        ReplyCase{.name = "WrongComplement", .kind = K::numbered, .numbered = true, .next = 9,
                  .acked = 5, .last_read = 8, .bytes = {0x06, 0x07, 0x07}, .want_next = 9,
                  .want_acked = 5, .want_numbered = false},
        // An ACK may name the next block when that went out before a go-back.
        ReplyCase{.name = "WidenedToNext", .kind = K::numbered, .numbered = true, .next = 261,
                  .acked = 255, .last_read = 260, .bytes = {0x06, 0x05, 0xFA}, .want_next = 261,
                  .want_acked = 261, .want_numbered = true, .text = "\r  ACK 261 ==",
                  .sent = 261},
        ReplyCase{.name = "WidenedBelowNext", .kind = K::numbered, .numbered = true, .next = 261,
                  .acked = 255, .last_read = 260, .bytes = {0x06, 0x04, 0xFB}, .want_next = 261,
                  .want_acked = 260, .want_numbered = true, .text = "\r  ACK 260 =="},
        // A valid reply that never went out cannot be the receiver's: a spoiled negative byte.
        ReplyCase{.name = "AckOfABlockNotSentIsInvalid", .kind = K::numbered, .numbered = true,
                  .next = 261, .acked = 255, .last_read = 260, .bytes = {0x06, 0x05, 0xFA},
                  .want_next = 261, .want_acked = 255, .want_numbered = false},
        ReplyCase{.name = "OldAckKeepsAcked", .kind = K::numbered, .numbered = true, .next = 300,
                  .acked = 298, .last_read = 299, .bytes = {0x06, 173, 0x52}, .want_next = 300,
                  .want_acked = 298, .want_numbered = true, .text = "\r  ACK 173 =="},
        ReplyCase{.name = "MoreThan127BelowIsInvalid", .kind = K::numbered, .numbered = true,
                  .next = 300, .acked = 298, .last_read = 299, .bytes = {0x06, 172, 0x53},
                  .want_next = 300, .want_acked = 298, .want_numbered = false},
        ReplyCase{.name = "BelowZeroIsInvalid", .kind = K::numbered, .numbered = true, .next = 5,
                  .acked = 3, .last_read = 4, .bytes = {0x06, 0xFE, 0x01}, .want_next = 5,
                  .want_acked = 3, .want_numbered = false},
        // A go-back in the middle of a file pauses: blocks may still be on their way.
        ReplyCase{.name = "NumberedNakGoesBack", .kind = K::numbered, .numbered = true, .next = 9,
                  .acked = 4, .last_read = 8, .bytes = {0x43, 0x05, 0xFA}, .want_next = 5,
                  .want_acked = 4, .want_numbered = true, .want_naks = 1, .want_fixed = 1,
                  .text = "\r  NAK 5 ==", .paused = 60},
        ReplyCase{.name = "FourthNakSwitchesNumberedOff", .kind = K::numbered, .numbered = true,
                  .next = 9, .acked = 4, .naks = 3, .last_read = 8, .bytes = {0x43, 0x05, 0xFA},
                  .want_next = 5, .want_acked = 4, .want_numbered = false, .want_naks = 4,
                  .want_fixed = 1, .text = "\r  NAK 5 ==", .paused = 60},
        // The EOT exchange: nothing is on its way when the receiver refuses the EOT that went
        // last, and its ACK of the end then counts.
        ReplyCase{.name = "EotExchangeWithoutPause", .kind = K::numbered, .numbered = true,
                  .next = 8, .acked = 6, .last_read = 6,
                  .bytes = {0x43, 0x07, 0xF8, 0x06, 0x07, 0xF8}, .want_next = 7,
                  .want_acked = 7, .want_numbered = true, .want_fixed = 1,
                  .text = "\r  NAK 7 ==\r  ACK 7 ==", .sent = 7, .end = 7, .eot_last = true},
        // After the EOT a reply that leads further back is a go-back like any other.
        ReplyCase{.name = "GoBackAfterTheEotPauses", .kind = K::numbered, .numbered = true,
                  .next = 8, .acked = 6, .last_read = 6, .bytes = {0x43, 0x05, 0xFA},
                  .want_next = 5, .want_acked = 6, .want_numbered = true, .want_naks = 1,
                  .want_fixed = 1, .text = "\r  NAK 5 ==", .paused = 60, .sent = 7, .end = 7,
                  .eot_last = true},
        // The receiver refuses the first EOT; an ACK of the end before that is a spoiled
        // negative byte, and confirms nothing.
        ReplyCase{.name = "AckOfTheEndBeforeItWasRefused", .kind = K::numbered,
                  .numbered = true, .next = 8, .acked = 6, .last_read = 6,
                  .bytes = {0x06, 0x07, 0xF8}, .want_next = 8, .want_acked = 6,
                  .want_numbered = false, .sent = 7, .end = 7, .eot_last = true},
        ReplyCase{.name = "SingleAck", .kind = K::single_byte, .numbered = false, .next = 5,
                  .acked = 3, .naks = 2, .last_read = 3, .bytes = {0x06}, .want_next = 5,
                  .want_acked = 4, .want_numbered = false, .want_state = 1,
                  .text = "\r  ACK 4 --", .want_kind = K::single_byte},
        ReplyCase{.name = "SingleAckOfABlockNotSentCountsNothing", .kind = K::single_byte,
                  .numbered = false, .next = 4, .acked = 3, .naks = 2, .last_read = 3,
                  .bytes = {0x06}, .want_next = 4, .want_acked = 3, .want_numbered = false,
                  .want_naks = 2, .want_state = 1, .want_kind = K::single_byte},
        // A plain receiver's lone request opens the file without a pause; the look for a
        // number behind it costs a tenth.
        ReplyCase{.name = "LoneNakOpensWithChecksum", .kind = K::unknown, .numbered = false,
                  .next = 1, .acked = -1, .last_read = 0, .mode = M::undecided, .bytes = {0x15},
                  .want_next = 0, .want_acked = -1, .want_numbered = false, .want_naks = 1,
                  .want_mode = M::checksum, .want_state = 2, .text = "\r  NAK 0 --",
                  .paused = 10, .sent = -1, .want_kind = K::single_byte},
        ReplyCase{.name = "NumberedRequestOpensWithoutPause", .kind = K::unknown,
                  .numbered = false, .next = 1, .acked = -1, .last_read = 0,
                  .mode = M::undecided, .bytes = {0x43, 0x00, 0xFF}, .want_next = 0,
                  .want_acked = -1, .want_numbered = true, .want_naks = 1,
                  .text = "\r  NAK 0 --\r  NAK 0 ==", .sent = -1},
        // A receiver still in another file asks for a later block: passed over.
        ReplyCase{.name = "RequestForAnotherBlockDoesNotOpen", .kind = K::unknown,
                  .numbered = false, .next = 1, .acked = -1, .last_read = 0,
                  .mode = M::undecided, .bytes = {0x43, 0x05, 0xFA}, .want_next = 1,
                  .want_acked = -1, .want_numbered = false, .want_mode = M::undecided,
                  .sent = -1, .want_kind = K::unknown},
        ReplyCase{.name = "LaterNakLeavesTheMode", .kind = K::single_byte, .numbered = false,
                  .next = 5, .acked = 4, .naks = 2, .last_read = 4, .bytes = {0x15},
                  .want_next = 5, .want_acked = 4, .want_numbered = false, .want_naks = 3,
                  .want_fixed = 1, .want_state = 2, .text = "\r  NAK 5 --", .paused = 60,
                  .want_kind = K::single_byte},
        // A plain receiver's NAK of the EOT that went last: nothing can be on its way.
        ReplyCase{.name = "SingleNakOfTheEotWithoutPause", .kind = K::single_byte,
                  .numbered = false, .next = 5, .acked = 3, .last_read = 3, .bytes = {0x15},
                  .want_next = 4, .want_acked = 3, .want_numbered = false, .want_naks = 1,
                  .want_fixed = 1, .want_state = 2, .text = "\r  NAK 4 --", .sent = 4,
                  .end = 4, .eot_last = true, .want_kind = K::single_byte},
        // With numbered replies on, a complement of 43h ends its reply and starts nothing.
        ReplyCase{.name = "ComplementStartsNothing", .kind = K::numbered, .numbered = true,
                  .next = 190, .acked = 187, .last_read = 189, .bytes = {0x06, 0xBC, 0x43},
                  .want_next = 190, .want_acked = 188, .want_numbered = true,
                  .text = "\r  ACK 188 =="},
        ReplyCase{.name = "AckTakenBothWays", .kind = K::single_byte, .numbered = false,
                  .next = 3, .acked = 1, .naks = 1, .last_read = 2, .bytes = {0x06, 0x02, 0xFD},
                  .want_next = 3, .want_acked = 2, .want_numbered = true,
                  .text = "\r  ACK 2 --\r  ACK 2 =="},
        // Before a numbered reply has come through, the number byte 06h also counts as an ACK;
        // the reply it interrupts is not completed.
        ReplyCase{.name = "NumberByteCountsAsAckUntilNumbered", .kind = K::single_byte,
                  .numbered = false, .next = 7, .acked = 6, .last_read = 6,
                  .bytes = {0x43, 0x06, 0xF9}, .want_next = 7, .want_acked = 7,
                  .want_numbered = false, .want_fixed = 1, .want_state = 3,
                  .text = "\r  NAK 7 --\r  ACK 7 --", .paused = 60, .sent = 7,
                  .want_kind = K::single_byte},
        // Once the receiver has shown numbered replies, a reply is read whole even while the
        // window is closed after a spoiled complement: its number 06h is no ACK.
        ReplyCase{.name = "NumberByteIsNoAckOnceNumbered", .kind = K::numbered,
                  .numbered = false, .next = 7, .acked = 6, .last_read = 6,
                  .bytes = {0x43, 0x06, 0xF9}, .want_next = 6, .want_acked = 6,
                  .want_numbered = true, .want_naks = 1, .want_fixed = 1,
                  .text = "\r  NAK 6 ==", .paused = 60},
        // A byte that is not its reply's complement may start the next reply: after a lost
        // number byte the replies are found again.
        ReplyCase{.name = "RepliesFoundAgainAfterALostByte", .kind = K::numbered,
                  .numbered = true, .next = 9, .acked = 4, .last_read = 8,
                  .bytes = {0x06, 0xFA, 0x06, 0x06, 0xF9}, .want_next = 9, .want_acked = 6,
                  .want_numbered = true, .text = "\r  ACK 6 =="}),
    [](const testing::TestParamInfo<ReplyCase>& info) { return info.param.name; });

// A line that carries only noise is no receiver, however many of its bytes happen to be 06h: with
// random bytes for replies no file counts as sent, windowed or in Overdrive, and the transfer
// ends by its own limits.
TEST_F(SenderTest, NoiseForRepliesIsNoReceiver) {
  const std::string path = write_file("n.bin", pattern(40 * 128));
  for (const int16_t overdrive : {0, 1}) {
    for (uint32_t seed = 1; seed <= 20; ++seed) {
      SCOPED_TRACE("overdrive " + std::to_string(overdrive) + ", seed " + std::to_string(seed));
      std::mt19937 noise(seed);
      int64_t last = pc_.clock().elapsed();
      // About 960 bytes a second, as a 9600 bps line full of noise carries.
      pc_.line().set_peer([&](platform::MemoryLine& line) {
        line.take_sent();
        const int64_t now = pc_.clock().elapsed();
        std::vector<uint8_t> bytes(static_cast<size_t>(std::min<int64_t>(10 * (now - last), 4096)));
        for (uint8_t& b : bytes) b = static_cast<uint8_t>(noise() & 0xFF);
        last = now;
        line.send(std::span<const uint8_t>(bytes));
      });
      brivo::overdrive_enabled = overdrive;
      std::string text;
      EXPECT_EQ(send(path, text), 0) << text;
      EXPECT_EQ(text.find("End of file"), std::string::npos);
      pc_.line().purge_input();
    }
  }
}

// The ACK of block 5 with bit 0 of its complement flipped counts for nothing: once the receiver
// has answered with numbered replies, no byte inside a reply starts another. Before, the number
// bytes of the receiver's requests counted as ACKs of their own, and the sender counted the
// blocks up to 12 as received and reported a file whose block 6 never arrived.
TEST_F(SenderTest, SpoiledComplementCountsNothing) {
  const std::string path = write_file("c.bin", pattern(700));
  // The request is bytes 0 to 2, the ACK of block n bytes 3n + 3 to 3n + 5.
  rx_.spoil = [](int index, uint8_t b) { return static_cast<uint8_t>(index == 20 ? b ^ 1 : b); };
  // Over a relay each reply comes 0.6 s late, and the receiver asks again after a second.
  rx_.reply_delay = 60;
  rx_.timeout = 100;
  rx_.start();
  std::string text;
  EXPECT_EQ(send(path, text), 1) << text;
  EXPECT_TRUE(rx_.end_confirmed) << text;
  EXPECT_EQ(rx_.expected, 7);
  EXPECT_LE(brivo::acked_block, rx_.highest_positive) << text;
}

// Every reply byte of whole transfers spoiled in turn, one way at a time: a bit flipped, or the
// byte replaced by one that starts a reply. Whatever the spoiled reply becomes, the sender counts
// no block that the receiver did not acknowledge, and reports a file sent only when the receiver
// confirmed its end with every block stored. The sizes give files without data, with one and two
// blocks, one with a block numbered 06h and one whose blocks go past 15h.
TEST_F(SenderTest, NoSpoiledReplyCountsABlockTheReceiverDidNotAcknowledge) {
  using Spoil = uint8_t (*)(uint8_t);
  const std::pair<const char*, Spoil> spoils[] = {
      {"bit 0", [](uint8_t b) { return static_cast<uint8_t>(b ^ 0x01); }},
      {"bit 7", [](uint8_t b) { return static_cast<uint8_t>(b ^ 0x80); }},
      {"06h", [](uint8_t) { return brivo::ACK; }},
      {"15h", [](uint8_t) { return brivo::NAK; }},
      {"43h", [](uint8_t) { return brivo::CRC_REQUEST; }}};
  int runs = 0;
  int sent = 0;
  for (const size_t size : {0, 128, 129, 700, 2689}) {
    const std::string path = write_file("s.bin", pattern(size));
    for (const int16_t overdrive : {0, 1}) {
      const auto run = [&](int at, Spoil spoil, const std::string& what) {
        SCOPED_TRACE(std::to_string(size) + " bytes, overdrive " + std::to_string(overdrive) +
                     ", reply byte " + std::to_string(at) + " " + what);
        pc_.line().purge_input();
        pc_.line().take_sent();
        Receiver rx(pc_);
        rx.ack_blocks = overdrive == 0;
        rx.timeout = 300;
        rx.spoil = [&](int index, uint8_t b) { return index == at ? spoil(b) : b; };
        brivo::overdrive_enabled = overdrive;
        rx.start();
        std::string text;
        const int result = send(path, text);
        if (overdrive == 0) {
          EXPECT_LE(brivo::acked_block, rx.highest_positive) << text;
        }
        if (result == 1) {
          EXPECT_TRUE(rx.end_confirmed) << text;
          ++sent;
        }
        ++runs;
        return rx.reply_bytes();
      };
      const int bytes = run(-1, spoils[0].second, "none");
      for (int at = 0; at < bytes; ++at) {
        for (const auto& [what, spoil] : spoils) run(at, spoil, what);
      }
    }
  }
  std::printf("%d runs, %d files confirmed\n", runs, sent);
}

// A little noise beside a receiver costs nothing: a stray byte before every fifth reply, or two
// before every eighth, and each receiver's replies still carry the file.
TEST_F(SenderTest, SparseNoiseBesideAReceiverIsTolerated) {
  const std::string data = pattern(30 * 128);
  const std::string path = write_file("q.bin", data);
  struct Case {
    Receiver::Replies replies;
    int every;
    std::vector<uint8_t> burst;
  };
  const Case cases[] = {{Receiver::Replies::single_byte, 5, {0x00}},
                        {Receiver::Replies::single_byte, 8, {0xFF, 0x7E}},
                        {Receiver::Replies::numbered, 5, {0x00}}};
  for (const Case& c : cases) {
    Receiver rx(pc_);
    rx.replies = c.replies;
    rx.noise_every = c.every;
    rx.noise_burst = c.burst;
    rx.start();
    std::string text;
    EXPECT_EQ(send(path, text), 1) << text;
    ASSERT_GE(rx.events.size(), 31u);
    for (int n = 1; n <= 30; ++n) EXPECT_EQ(rx.events[n].body, file_block(data, n));
  }
}

// The eleventh negative reply in a row ends the transfer.
TEST_F(SenderTest, TooManyErrors) {
  const std::string path = write_file("e.bin", pattern(3 * 128));
  rx_.refuse[1] = 1000;
  rx_.start();
  std::string text;
  EXPECT_EQ(send(path, text), 0);
  EXPECT_EQ(rx_.numbers(), (std::vector<int>{0, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1}));
  const std::string end = "\n  Too many errors\n  11 errors detected and fixed in 1 blocks.\n";
  ASSERT_GE(text.size(), end.size());
  EXPECT_EQ(text.substr(text.size() - end.size()), end) << text;
}

// In Overdrive nothing acknowledges the blocks between two negative replies; a reply naming a
// later block than the one before says they arrived, so only errors in a row end the transfer.
struct OverdriveErrorsCase {
  const char* name;
  std::map<int, int> refuse;
  int result;
};

class SenderOverdriveErrors : public SenderTest,
                              public testing::WithParamInterface<OverdriveErrorsCase> {};

TEST_P(SenderOverdriveErrors, CountOnlyInARow) {
  const OverdriveErrorsCase& c = GetParam();
  const std::string data = pattern(40 * 128);
  const std::string path = write_file("o.bin", data);
  brivo::overdrive_enabled = 1;
  rx_.ack_blocks = false;
  rx_.refuse = c.refuse;
  rx_.start();
  std::string text;
  EXPECT_EQ(send(path, text), c.result) << text;
  EXPECT_EQ(text.find("Too many errors") == std::string::npos, c.result == 1) << text;
  if (c.result == 1) {
    for (int n = 1; n <= 40; ++n) {
      EXPECT_NE(std::find_if(rx_.events.begin(), rx_.events.end(),
                             [&](const auto& e) { return e.body == file_block(data, n); }),
                rx_.events.end())
          << "block " << n << " never went out";
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Table, SenderOverdriveErrors,
    testing::Values(
        OverdriveErrorsCase{"TwelveSpreadOverTheFile",
                            {{2, 1}, {5, 1}, {8, 1}, {11, 1}, {14, 1}, {17, 1},
                             {20, 1}, {23, 1}, {26, 1}, {29, 1}, {32, 1}, {35, 1}},
                            1},
        OverdriveErrorsCase{"ThreeInARowFourTimes", {{3, 3}, {9, 3}, {12, 3}, {20, 3}}, 1},
        OverdriveErrorsCase{"ElevenOnOneBlock", {{3, 1}, {9, 11}}, 0}),
    [](const auto& info) { return std::string(info.param.name); });

// When the statistics line shows: from three errors on a success, from one on a failure.
struct StatisticsCase {
  const char* name;
  std::map<int, int> refuse;
  int drop_on_arrival;  // drop the carrier when block 1 arrives this often; 0: never
  int result;
  const char* tail;
};

class SenderStatistics : public SenderTest, public testing::WithParamInterface<StatisticsCase> {};

TEST_P(SenderStatistics, ShowOnlyRealTrouble) {
  const StatisticsCase& c = GetParam();
  const std::string path = write_file("t.bin", pattern(2 * 128));
  rx_.refuse = c.refuse;
  int arrivals = 0;
  rx_.script = [&](Receiver&, const Event& e) {
    if (e.eot || e.number != 1 || ++arrivals != c.drop_on_arrival) return false;
    pc_.line().set_carrier(false);
    return true;
  };
  rx_.start();
  std::string text;
  EXPECT_EQ(send(path, text), c.result);
  const std::string tail = c.tail;
  ASSERT_GE(text.size(), tail.size());
  EXPECT_EQ(text.substr(text.size() - tail.size()), tail) << text;
  EXPECT_EQ(text.find("errors detected"), text.rfind("errors detected"));
}

INSTANTIATE_TEST_SUITE_P(
    Rules, SenderStatistics,
    testing::Values(
        StatisticsCase{"OnlyTheEotNak", {}, 0, 1, "\r  ACK 3 == End of file        \n"},
        StatisticsCase{"TwoErrors", {{1, 1}}, 0, 1, "\r  ACK 3 == End of file        \n"},
        StatisticsCase{"ThreeErrors",
                       {{2, 2}},
                       0,
                       1,
                       " End of file        \n  3 errors detected and fixed in 2 blocks.\n"},
        StatisticsCase{"FailureWithOneError",
                       {{1, 1}},
                       2,
                       0,
                       "\n  Lost carrier\n  1 errors detected and fixed in 1 blocks.\n"},
        StatisticsCase{"FailureWithoutErrors", {}, 1, 0, "\n  Lost carrier\n"}),
    [](const testing::TestParamInfo<StatisticsCase>& info) { return info.param.name; });

// What happens mid-file: lost carrier and ESC end the transfer, any other key is dropped.
struct InterruptCase {
  const char* name;
  bool drop_carrier;
  int key;
  int result;
  const char* tail;
};

class SenderInterrupt : public SenderTest, public testing::WithParamInterface<InterruptCase> {};

TEST_P(SenderInterrupt, EndsOrGoesOn) {
  const InterruptCase& c = GetParam();
  const std::string path = write_file("i.bin", pattern(8 * 128));
  rx_.script = [&](Receiver&, const Event& e) {
    if (e.eot || e.number != 3) return false;
    if (c.drop_carrier) pc_.line().set_carrier(false);
    if (c.key != 0) pc_.keys().type_key(c.key);
    return false;
  };
  rx_.start();
  std::string text;
  EXPECT_EQ(send(path, text), c.result);
  const std::string tail = c.tail;
  ASSERT_GE(text.size(), tail.size());
  EXPECT_EQ(text.substr(text.size() - tail.size()), tail) << text;
  EXPECT_EQ(pc_.keys().key_ready(), -1);
  if (c.result == 0) {
    EXPECT_LT(rx_.numbers().size(), 10u);  // the file was not finished
  }
}

INSTANTIATE_TEST_SUITE_P(
    Events, SenderInterrupt,
    testing::Values(InterruptCase{"LostCarrier", true, 0, 0, "\n  Lost carrier\n"},
                    InterruptCase{"Escape", false, 0x011B, 0, "\n  Aborted by operator\n"},
                    InterruptCase{"OtherKey", false, 0x1E61, 1, " End of file        \n"}),
    [](const testing::TestParamInfo<InterruptCase>& info) { return info.param.name; });

// A receiver that hangs up right after its last reply: the reply and the loss of carrier arrive
// together, and the reply still confirms the file. Through the built-in driver the UART must take
// in what the other end sent before it shows the carrier gone, as a cable delivers it.
TEST(SenderCarrier, LastReplyThatComesWithTheLossOfCarrierConfirmsTheFile) {
  const std::string path = "/tmp/sender_test_last_reply.bin";
  std::ofstream(path, std::ios::binary) << pattern(300);
  for (const std::optional<uint8_t> fossil : {std::optional<uint8_t>(0x1B), std::optional<uint8_t>()}) {
    testing_pc::VirtualPc pc(fossil);
    brivo::overdrive_enabled = 0;
    brivo::sender_name = "BRIVO 1.20";
    pc.open_port();
    Receiver rx(pc);
    int eots = 0;
    bool hang_up = false;
    rx.script = [&](Receiver&, const Event& e) {
      if (!e.eot || ++eots == 1) return false;
      hang_up = true;  // answered on the receiver's next turn, while the sender waits
      return true;
    };
    rx.turn = [&](Receiver& r) {
      if (!hang_up) return;
      hang_up = false;
      r.positive(r.expected);
      pc.line().set_carrier(false);
    };
    rx.start();
    testing_pc::Stdout out;
    const int result = brivo::send_file(path);
    const std::string text = out.text();
    const char* driver = fossil ? "resident driver" : "built-in driver";
    EXPECT_EQ(result, 1) << driver << "\n" << text;
    EXPECT_EQ(text.find("Lost carrier"), std::string::npos) << driver << "\n" << text;
  }
  std::filesystem::remove(path);
}

// The end of a batch: EOT in place of the header, the exchange with the number 0.
TEST_F(SenderTest, EndOfBatchWithAReceiver) {
  rx_.start();
  std::string text;
  EXPECT_EQ(send("", text), 1);
  EXPECT_EQ(text,
            "  Waiting...\r\r  NAK 0 --\r  NAK 0 == Sending EOT         \r"
            "\r  NAK 0 == Sending EOT         \r\r  ACK 0 == End of file        \n");
  EXPECT_EQ(pc_.line().sent_bytes(), (std::vector<uint8_t>{brivo::EOT, brivo::EOT}));
}

// On a fast line the receiver's request for the next transfer follows its last reply in the same
// read; it belongs to the next call and must not be taken as a late reply of the file just ended.
TEST_F(SenderTest, RequestRightBehindTheLastReplyIsLeftForTheNextTransfer) {
  const std::string path = write_file("one", pattern(300));
  int eots = 0;
  rx_.script = [&](Receiver& r, const Event& e) {
    if (!e.eot || ++eots == 1) return false;  // the first EOT gets the usual negative reply
    if (eots == 2) {
      r.positive(r.expected);
      r.negative(0);  // the next reception's first request, sent at once
    } else {
      (eots == 3 ? r.negative(0) : r.positive(0));
    }
    return true;
  };
  rx_.start();
  std::string text;
  ASSERT_EQ(send(path, text), 1) << text;
  const int64_t file_done = pc_.clock().elapsed();
  EXPECT_EQ(send("", text), 1) << text;
  EXPECT_EQ(text,
            "  Waiting...\r\r  NAK 0 --\r  NAK 0 == Sending EOT         \r"
            "\r  NAK 0 == Sending EOT         \r\r  ACK 0 == End of file        \n");
  EXPECT_LT(pc_.clock().elapsed() - file_done, 200) << "the end of the batch waited for a request";
}

TEST_F(SenderTest, EndOfBatchWithNobodyThereTimesOut) {
  std::string text;
  EXPECT_EQ(send("", text), 0);
  EXPECT_EQ(text, "  Waiting...\r\n  Fatal timeout\n");
  EXPECT_TRUE(pc_.line().sent().empty());
  EXPECT_GE(pc_.clock().elapsed(), 3000);
  EXPECT_LE(pc_.clock().elapsed(), 3010);
}

// An empty file still has its header, then the EOT exchange for block 1.
TEST_F(SenderTest, EmptyFile) {
  const std::string path = write_file("empty", "");
  rx_.start();
  std::string text;
  EXPECT_EQ(send(path, text), 1);
  EXPECT_EQ(text.substr(0, 40), "  Ready to send 0 blocks of empty\n  Wait");
  EXPECT_EQ(rx_.numbers(), (std::vector<int>{0, -1, -1}));
  EXPECT_EQ(brivo::parse_header(rx_.events[0].body).length, 0);
  EXPECT_NE(text.find("\r  NAK 1 == Sending EOT         \r\r  ACK 1 == End of file        \n"),
            std::string::npos)
      << text;
}

// A file that cannot be opened: one line, nothing sent, nothing reset, the receiver's request
// left waiting for the next file.
TEST_F(SenderTest, CantRead) {
  rx_.start();
  brivo::next_block = 42;
  const std::string path = dir_ + "/missing";
  std::string text;
  EXPECT_EQ(send(path, text), 0);
  EXPECT_EQ(text, "  Can't read " + path + "\n");
  EXPECT_TRUE(pc_.line().sent().empty());
  EXPECT_EQ(brivo::next_block, 42);
  EXPECT_EQ(pc_.line().available(), 3u);
}

// A fifo, a socket or a device named directly is not read: no wait for a writer that never comes,
// nothing sent, the receiver's request left for the next file.
TEST_F(SenderTest, FifosAndDevicesAreNotRead) {
  const std::string fifo = dir_ + "/pipe";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0644), 0);
  // Before the fix the open waits for a writer: this one comes, so the test ends either way.
  std::thread writer([&] {
    const int fd = open(fifo.c_str(), O_WRONLY);
    if (fd >= 0) close(fd);
  });
  rx_.start();
  for (const std::string& path : {fifo, std::string("/dev/null")}) {
    std::string text;
    EXPECT_EQ(send(path, text), 0);
    EXPECT_EQ(text, "  Can't read " + path + "\n");
  }
  // Lets the writer go, whatever happened.
  const int release = open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
  writer.join();
  if (release >= 0) close(release);
  EXPECT_TRUE(pc_.line().sent().empty());
  EXPECT_EQ(pc_.line().available(), 3u);
}

// Lengths up to 2,147,483,647 bytes are announced; one byte more is refused before anything
// is sent.
struct LengthCase {
  int64_t length;
  const char* first_line;
};

class SenderLength : public SenderTest, public testing::WithParamInterface<LengthCase> {};

TEST_P(SenderLength, LimitIsTheSigned32BitLength) {
  const LengthCase& c = GetParam();
  const std::string path = write_file("big", "");
  ASSERT_EQ(truncate(path.c_str(), c.length), 0);
  pc_.line().set_carrier(false);  // an announced file ends at once
  std::string text;
  EXPECT_EQ(send(path, text), 0);
  const std::string first = std::string(c.first_line) == "refused"
                                ? "  Can't send " + path + ": longer than 2147483647 bytes\n"
                                : c.first_line;
  EXPECT_EQ(text.substr(0, text.find('\n') + 1), first);
  EXPECT_TRUE(pc_.line().sent().empty());
}

INSTANTIATE_TEST_SUITE_P(
    Limits, SenderLength,
    testing::Values(LengthCase{2147483647, "  Ready to send 16777216 blocks of big\n"},
                    LengthCase{2147483648, "refused"}, LengthCase{2147483649, "refused"}));

// A read error ends the transfer instead of sending fill as data. A directory opens for reading
// but cannot be read, and the directory search does not list it, so its header comes from the
// open file: its length and the last part of the path.
TEST_F(SenderTest, ReadErrorEndsTheTransfer) {
  const std::string path = dir_ + "/folder";
  ASSERT_EQ(mkdir(path.c_str(), 0755), 0);
  struct stat st {};
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  if (st.st_size == 0) GTEST_SKIP() << "directories have no length on this file system";
  const int blocks = static_cast<int>((st.st_size + 127) / 128);
  rx_.start();
  std::string text;
  EXPECT_EQ(send(path, text), 0);
  EXPECT_EQ(text, "  Ready to send " + std::to_string(blocks) +
                      " blocks of folder\n  Waiting...\r" +
                      "\r  NAK 0 --\r  NAK 0 == Sending block #0 \r\r  ACK 0 ==\n  Read error on " +
                      path + "\n");
  EXPECT_EQ(rx_.numbers(), std::vector<int>{0});
  const brivo::HeaderFields h = brivo::parse_header(rx_.events[0].body);
  EXPECT_EQ(h.name, "folder");
  EXPECT_EQ(h.length, st.st_size);
}

// A file that shrinks while it is sent ends in a read error, never with its missing part sent
// as 1Ah fill under the first length: cut inside a block, at a block's edge, or to nothing.
TEST_F(SenderTest, FileThatShrinksWhileSentIsAReadError) {
  struct Case {
    int64_t cut_to;
    int last_sound;  // the last data block that goes out
  };
  for (const Case& c : {Case{5 * 128 + 40, 5}, Case{3 * 128, 3}, Case{0, 0}}) {
    SCOPED_TRACE(c.cut_to);
    const std::string path = write_file("shrinks.bin", pattern(10 * 128));
    Receiver rx(pc_);
    rx.script = [&](Receiver&, const Event& e) {
      if (!e.eot && e.number == 0) {
        EXPECT_EQ(truncate(path.c_str(), c.cut_to), 0);
      }
      return false;
    };
    rx.start();
    std::string text;
    EXPECT_EQ(send(path, text), 0);
    const std::string tail = "\n  Read error on " + path + "\n";
    ASSERT_GE(text.size(), tail.size());
    EXPECT_EQ(text.substr(text.size() - tail.size()), tail) << text;
    std::vector<int> frames;
    for (int n = 0; n <= c.last_sound; ++n) frames.push_back(n);
    EXPECT_EQ(rx.numbers(), frames);
  }
}

// A batch of files through the front end, as mode T sends it: its items, then the end.
class SenderBatch : public SenderTest {
 protected:
  void SetUp() override {
    SenderTest::SetUp();
    brivo::batch = brivo::batch_state::open;
  }
  // Sends the named files of dir_ as one argument; what was printed goes to `text`.
  brivo::transmit_result transmit(const std::vector<std::string>& names, std::string& text) {
    std::string argument;
    for (const std::string& name : names) argument += (argument.empty() ? "" : ",") + dir_ + "/" + name;
    std::vector<char> buffer(argument.begin(), argument.end());
    buffer.push_back('\0');
    testing_pc::Stdout out;
    const brivo::transmit_result result = brivo::transmit_argument(buffer.data());
    text = out.text();
    return result;
  }
  int end(std::string& text) {
    testing_pc::Stdout out;
    const int result = brivo::end_batch();
    text = out.text();
    return result;
  }
  // How many headers reached the receiver.
  static int headers(const Receiver& rx) {
    int n = 0;
    for (const Event& e : rx.events) n += !e.eot && e.number == 0 && e.sound;
    return n;
  }
};

// ESC in the middle of the first of two files ends the batch: the sender goes on with no other
// file, the second is named as not sent, and no end of the batch goes out. Before, the second
// file went out on the replies left over from the first, into the reception of the first.
TEST_F(SenderBatch, EscapeEndsTheBatch) {
  for (const int16_t overdrive : {0, 1}) {
    SCOPED_TRACE(overdrive);
    brivo::overdrive_enabled = overdrive;
    write_file("first.bin", pattern(30 * 128));
    write_file("second.bin", pattern(30 * 128 + 5));
    Receiver rx(pc_);
    rx.ack_blocks = overdrive == 0;
    rx.timeout = 300;
    rx.script = [&](Receiver&, const Event& e) {
      if (!e.eot && e.number == 12) pc_.keys().type_key(0x011B);
      return false;
    };
    rx.start();
    std::string text;
    const brivo::transmit_result r = transmit({"first.bin", "second.bin"}, text);
    EXPECT_EQ(r.sent, 0);
    EXPECT_EQ(r.matched, 2);
    const std::string tail = "\n  Aborted by operator\n  Not sent: " + dir_ + "/second.bin\n";
    ASSERT_GE(text.size(), tail.size());
    EXPECT_EQ(text.substr(text.size() - tail.size()), tail) << text;
    const size_t sent_before_end = pc_.line().sent().size();
    const int64_t before_end = pc_.clock().elapsed();
    EXPECT_EQ(end(text), 0);
    EXPECT_EQ(text, "");
    EXPECT_EQ(pc_.line().sent().size(), sent_before_end);
    EXPECT_EQ(pc_.clock().elapsed(), before_end);
    EXPECT_EQ(headers(rx), 1);
    for (const Event& e : rx.events) EXPECT_TRUE(e.eot || e.number <= 30) << e.number;
    EXPECT_EQ(brivo::batch, brivo::batch_state::open);  // the next batch may begin
    pc_.line().purge_input();
  }
}

// A receiver that goes away costs one timeout, not one a file: it refuses the first EOT of the
// first file, as a receiver does that cannot rename the file, and says nothing more. The other
// four files are named as not sent and the end of the batch is not waited for.
TEST_F(SenderBatch, ReceiverThatHasGoneCostsOneTimeout) {
  const std::vector<std::string> names = {"1.bin", "2.bin", "3.bin", "4.bin", "5.bin"};
  for (const std::string& name : names) write_file(name, pattern(200));
  int eots = 0;
  rx_.script = [&](Receiver& r, const Event& e) {
    if (!e.eot) return false;
    if (++eots == 1) r.negative(r.expected);
    return true;  // the second EOT: gone
  };
  rx_.start();
  std::string text;
  const brivo::transmit_result r = transmit(names, text);
  EXPECT_EQ(r.sent, 0);
  EXPECT_EQ(r.matched, 5);
  std::string tail = "\n  Fatal timeout\n  1 errors detected and fixed in 2 blocks.\n";
  for (size_t i = 1; i < names.size(); ++i) tail += "  Not sent: " + dir_ + "/" + names[i] + "\n";
  ASSERT_GE(text.size(), tail.size());
  EXPECT_EQ(text.substr(text.size() - tail.size()), tail) << text;
  EXPECT_EQ(end(text), 0);
  EXPECT_EQ(text, "");
  // One timeout of 30 s after the last EOT, and nothing after it.
  EXPECT_LE(pc_.clock().elapsed() - rx_.events.back().at, 3010);
  EXPECT_EQ(headers(rx_), 1);
}

// A receiver that answers with single bytes takes one file and leaves: once it confirmed its
// file the batch has succeeded, with no end of the batch to wait for. A second file fails at
// once and says why.
TEST_F(SenderBatch, SingleByteReceiverTakesOneFile) {
  write_file("one.bin", pattern(300));
  write_file("two.bin", pattern(10));
  for (const bool second : {false, true}) {
    SCOPED_TRACE(second);
    Receiver rx(pc_);
    rx.replies = Receiver::Replies::single_byte;
    rx.start();
    std::string text;
    const brivo::transmit_result r =
        transmit(second ? std::vector<std::string>{"one.bin", "two.bin"}
                        : std::vector<std::string>{"one.bin"},
                 text);
    EXPECT_EQ(r.sent, 1);
    EXPECT_EQ(r.matched, second ? 2 : 1);
    const std::string tail =
        std::string(" End of file        \n") +
        (second ? "  Can't send " + dir_ + "/two.bin: the receiver takes one file only\n" : "");
    ASSERT_GE(text.size(), tail.size());
    EXPECT_EQ(text.substr(text.size() - tail.size()), tail) << text;
    const size_t sent_before_end = pc_.line().sent().size();
    const int64_t before_end = pc_.clock().elapsed();
    EXPECT_EQ(end(text), 1);
    EXPECT_EQ(text, "");
    EXPECT_EQ(pc_.line().sent().size(), sent_before_end);
    EXPECT_EQ(pc_.clock().elapsed(), before_end);
    EXPECT_EQ(headers(rx), 1);
  }
}

// A receiver of this program takes a batch: the batch stays open from file to file and its end
// is confirmed.
TEST_F(SenderBatch, NumberedReceiverTakesTheBatchAndItsEnd) {
  write_file("one.bin", pattern(300));
  write_file("two.bin", pattern(10));
  // A receiver for each transfer, each asking as the one before confirmed its end.
  std::vector<std::unique_ptr<Receiver>> receivers;
  std::function<void()> next = [&] {
    receivers.push_back(std::make_unique<Receiver>(pc_));
    Receiver& rx = *receivers.back();
    rx.turn = [&](Receiver& r) {
      if (r.end_confirmed) {
        r.turn = nullptr;
        if (receivers.size() < 3) next();
      }
    };
    rx.start();
  };
  next();
  std::string text;
  const brivo::transmit_result r = transmit({"one.bin", "two.bin"}, text);
  EXPECT_EQ(r.sent, 2) << text;
  EXPECT_EQ(brivo::batch, brivo::batch_state::open);
  EXPECT_EQ(end(text), 1) << text;
  EXPECT_EQ(receivers.size(), 3u);
}

// Reading a data block: from (n - 1) x 128 after a go-back or a jump, read on from where the
// last block ended otherwise; the file's last block filled with 1Ah.
struct BlockCase {
  const char* name;
  int64_t length;
  int32_t last_read;
  int64_t position;  // where the file stands before the call
  int32_t n;
  int32_t data_of;  // the block whose data must go out
};

class SenderReadBlock : public SenderTest, public testing::WithParamInterface<BlockCase> {};

TEST_P(SenderReadBlock, SendsTheRightData) {
  const BlockCase& c = GetParam();
  const std::string path = write_file("r.bin", "");
  BlockBody want;
  if (c.length < (1 << 20)) {
    const std::string data = pattern(static_cast<size_t>(c.length));
    std::ofstream(path, std::ios::binary) << data;
    want = file_block(data, c.data_of);
  } else {
    ASSERT_EQ(truncate(path.c_str(), c.length), 0);  // sparse: zeros, then the fill
    want = file_block(std::string(c.length - (c.data_of - int64_t{1}) * 128, '\0'), 1);
  }
  std::FILE* file = std::fopen(path.c_str(), "rb");
  ASSERT_NE(file, nullptr);
  ASSERT_EQ(fseeko(file, c.position, SEEK_SET), 0);
  brivo::last_read_block = c.last_read;
  brivo::crc_mode = brivo::CrcMode::crc;
  EXPECT_EQ(brivo::send_file_block(file, c.n), 1);
  std::fclose(file);
  EXPECT_EQ(brivo::last_read_block, c.n);

  brivo::serial_carrier();  // a status request lets the queued frame leave
  const std::vector<uint8_t> sent = pc_.line().sent_bytes();
  ASSERT_EQ(sent.size(), 133u);
  EXPECT_EQ(sent[0], brivo::SOH);
  EXPECT_EQ(sent[1], c.n & 0xFF);
  EXPECT_EQ(sent[2], (c.n & 0xFF) ^ 0xFF);
  EXPECT_TRUE(std::equal(want.begin(), want.end(), sent.begin() + 3));
  const uint16_t crc = reference_crc(want.data(), want.size());
  EXPECT_EQ(sent[131], crc >> 8);
  EXPECT_EQ(sent[132], crc & 0xFF);
}

INSTANTIATE_TEST_SUITE_P(
    Blocks, SenderReadBlock,
    testing::Values(BlockCase{"LastByteAndFill", 129, 0, 0, 2, 2},
                    BlockCase{"ReadOnAfterTheLast", 129, 1, 128, 2, 2},
                    // Reading on means the file's own position counts, not n.
                    BlockCase{"ReadOnDoesNotReposition", 1024, 5, 8 * 128, 6, 9},
                    BlockCase{"GoBackRepositions", 1024, 8, 8 * 128, 5, 5},
                    BlockCase{"LastBlockOfTheLargestFile", 2147483647, 0, 0, 16777216, 16777216}),
    [](const testing::TestParamInfo<BlockCase>& info) { return info.param.name; });

}  // namespace

// What a line carries before the receiver's first request: noise that looks like requests, and
// requests repeated while the sender paused after those. The file still goes out, with the check
// the receiver asks for.
struct NoiseFirstCase {
  const char* name;
  std::vector<uint8_t> before;
};

std::vector<uint8_t> random_garbage(unsigned seed, size_t length) {
  std::mt19937 rng(seed);
  std::vector<uint8_t> bytes(length);
  for (uint8_t& b : bytes) b = static_cast<uint8_t>(rng());
  return bytes;
}

std::vector<uint8_t> piled_up_requests() {
  std::vector<uint8_t> bytes = {brivo::CRC_REQUEST, 0x2A, brivo::CRC_REQUEST, 0x2A, brivo::NAK,
                                0x2A, brivo::CRC_REQUEST, 0x2A};
  for (int i = 0; i < 8; ++i) bytes.insert(bytes.end(), {brivo::CRC_REQUEST, 0x00, 0xFF});
  return bytes;
}

class SenderNoiseFirst : public SenderTest, public testing::WithParamInterface<NoiseFirstCase> {};

TEST_P(SenderNoiseFirst, TheFileStillGoesOut) {
  const std::string data = pattern(20 * 128);
  const std::string path = write_file("n.bin", data);
  pc_.line().send(std::span<const uint8_t>(GetParam().before));
  rx_.start();
  std::string text;
  EXPECT_EQ(send(path, text), 1) << text;
  EXPECT_EQ(brivo::crc_mode, brivo::CrcMode::crc);
  for (int n = 1; n <= 20; ++n) {
    EXPECT_NE(std::find_if(rx_.events.begin(), rx_.events.end(),
                           [&](const auto& e) { return e.sound && e.body == file_block(data, n); }),
              rx_.events.end())
        << "block " << n << " never arrived sound";
  }
}

INSTANTIATE_TEST_SUITE_P(
    Table, SenderNoiseFirst,
    testing::Values(NoiseFirstCase{"ANakByteAmongNoise", {0x7E, brivo::NAK, 0x33, 0x91}},
                    NoiseFirstCase{"RequestsPiledUpDuringThePauses", piled_up_requests()},
                    NoiseFirstCase{"RandomBytes", random_garbage(1, 500)},
                    NoiseFirstCase{"OtherRandomBytes", random_garbage(3, 500)}),
    [](const auto& info) { return std::string(info.param.name); });

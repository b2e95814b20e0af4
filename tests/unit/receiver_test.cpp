// The receiver against a scripted sender on the virtual line and the virtual clock: the exact
// replies it sends, the exact console text, and the file it leaves behind.
#include "protocol/receiver.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <ctime>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "platform/lines/memory_line.h"
#include "protocol/frames.h"
#include "protocol/settings.h"
#include "support/frame_bytes.h"
#include "support/virtual_pc.h"

namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;
using brivo::ACK;
using brivo::BlockBody;
using brivo::CRC_REQUEST;
using brivo::EOT;
using brivo::NAK;
using brivo::SOH;
using platform::MemoryLine;

constexpr int kEscapeKey = 0x011B;
constexpr int kLetterKey = 0x2D78;          // 'x'
constexpr uint32_t kStamp1991 = 694182600;  // 1991-12-31 12:30:00
constexpr uint32_t kStamp1988 = 573177598;  // 1988-02-29 23:59:58

// No SOH inside the data, so that a body the receiver hunts through never holds a false frame
// start that would blur the exact counts of these tests.
Bytes content(size_t size, uint32_t seed = 1) {
  Bytes bytes(size);
  uint32_t x = seed;
  for (uint8_t& b : bytes) {
    x = x * 1103515245u + 12345u;
    b = static_cast<uint8_t>(x >> 16);
    if (b == SOH) b = 0x81;
  }
  return bytes;
}

// What a sender puts in the last block: the data filled up to whole blocks with 1Ah.
Bytes whole_blocks(Bytes data) {
  data.resize((data.size() + 127) / 128 * 128, 0x1A);
  return data;
}

Bytes frame(int32_t number, const BlockBody& body, bool crc = true) {
  return test_support::frame_bytes(SOH, number, body, crc);
}

Bytes corrupted(Bytes f) {
  f[3 + 17] ^= 0x55;
  return f;
}

BlockBody data_body(const Bytes& file, int32_t block) {
  BlockBody body;
  body.fill(0x1A);
  const size_t start = static_cast<size_t>(block - 1) * 128;
  for (size_t i = 0; i < 128 && start + i < file.size(); ++i) body[i] = file[start + i];
  return body;
}

Bytes data_frame(const Bytes& file, int32_t block, bool crc = true) {
  return frame(block, data_body(file, block), crc);
}

struct Header {
  int32_t length = 0;
  std::string name = "TEST.TXT";  // raw bytes of the name field, at most 17
  uint32_t stamp = 0;
  std::string sender = "BRIVO 1.20";
  uint8_t overdrive = 0;
};

Bytes header_frame(const Header& h) {
  BlockBody body{};
  for (int i = 0; i < 4; ++i) {
    body[i] = static_cast<uint8_t>(static_cast<uint32_t>(h.length) >> (8 * i));
    body[4 + i] = static_cast<uint8_t>(h.stamp >> (8 * i));
  }
  std::copy_n(h.name.begin(), std::min<size_t>(h.name.size(), 17), body.begin() + 8);
  std::copy_n(h.sender.begin(), std::min<size_t>(h.sender.size(), 14), body.begin() + 25);
  body[40] = h.overdrive;
  return frame(0, body);
}

Bytes replies(std::initializer_list<std::pair<uint8_t, int32_t>> list) {
  Bytes bytes;
  for (const auto& [kind, number] : list) {
    const auto n = static_cast<uint8_t>(number);
    bytes.insert(bytes.end(), {kind, n, static_cast<uint8_t>(n ^ 0xFF)});
  }
  return bytes;
}

Bytes concat(std::initializer_list<Bytes> parts) {
  Bytes all;
  for (const Bytes& p : parts) all.insert(all.end(), p.begin(), p.end());
  return all;
}

Bytes read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), {});
}

void write_file(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

// The line that names what a failed reception left under the first temporary name.
std::string kept_line(size_t bytes) {
  return "  What arrived (" + std::to_string(bytes) +
         " bytes) stays in -TMPFILE.$$$; rm './-TMPFILE.$$$' removes it\n";
}

std::set<std::string> listing(const std::string& dir) {
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) names.insert(entry.path().filename());
  return names;
}

// The local date and time a file carries, as "YYYY-MM-DD hh:mm:ss".
std::string local_mtime(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return "missing";
  struct tm tm {};
  localtime_r(&st.st_mtime, &tm);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &tm);
  return text;
}

using Step = std::function<void(MemoryLine&)>;

Step sends(Bytes bytes) {
  return [bytes](MemoryLine& line) { line.send(bytes); };
}
Step nothing() {
  return [](MemoryLine&) {};
}

// A sender model for whole transfers: it streams in Overdrive (or keeps a window of six blocks),
// goes back to the block a negative reply names after a pause of 0.6 s, and gives up after more
// than ten negative replies without an ACK between them. The last `depth` frames it sent are
// still on their way when it hears a reply, as on a real line.
enum class Fault { none, lose_start, corrupt };

class SenderModel {
 public:
  Bytes file;
  bool overdrive = true;
  size_t depth = 3;
  int ticks_per_frame = 1;
  int ignore_requests = 0;  // requests for data blocks lost on their way back
  std::function<Fault(int32_t block, int attempt)> fault = [](int32_t, int) { return Fault::none; };

  std::vector<int32_t> requested;  // the blocks of the negative replies it obeyed
  int ignored = 0;
  int transmissions = 0;  // frames sent, the header included
  bool failed = false;

  void attach(testing_pc::VirtualPc& pc) {
    clock_ = &pc.clock();
    end_ = static_cast<int32_t>((file.size() + 127) / 128) + 1;
    pc.line().set_peer([this](MemoryLine& line) { on_line(line); });
  }

 private:
  void on_line(MemoryLine& line) {
    for (uint8_t b : line.take_sent()) {
      reply_.push_back(b);
      if (reply_.size() == 3) {
        take_reply(reply_[0], reply_[1]);
        reply_.clear();
      }
    }
    const int64_t now = clock_->elapsed();
    if (now < last_step_ + ticks_per_frame) return;
    last_step_ = now;
    const bool sending = !done_ && now >= pause_until_ && can_send();
    if (sending) put_next();
    if (!wire_.empty() && (wire_.size() > depth || !sending)) {
      line.send(wire_.front());
      wire_.pop_front();
    }
  }

  void take_reply(uint8_t kind, uint8_t number) {
    const int32_t block = next_ - ((next_ - number) & 0xFF);
    if (kind == ACK) {
      consecutive_ = 0;
      acked_ = std::max(acked_, block);
      numbered_ = true;
      if (acked_ >= end_) done_ = true;
      return;
    }
    if (block >= 1 && ignored < ignore_requests) {
      ++ignored;
      return;
    }
    requested.push_back(block);
    if (++consecutive_ > 10) {
      failed = done_ = true;
      return;
    }
    if (!decided_) crc_ = kind == CRC_REQUEST;
    decided_ = true;
    next_ = block;
    numbered_ = consecutive_ < 4;
    pause_until_ = clock_->elapsed() + 60;
  }

  bool streaming() const { return overdrive && numbered_; }
  bool can_send() const {
    return next_ <= end_ && (streaming() || next_ <= acked_ + (numbered_ ? 6 : 1));
  }

  void put_next() {
    if (next_ == end_) {
      wire_.push_back({EOT});
      ++next_;
      return;
    }
    Bytes f = next_ == 0 ? header_frame({static_cast<int32_t>(file.size()), "STREAM.BIN", 0,
                                         "BRIVO 1.20", static_cast<uint8_t>(overdrive)})
                         : data_frame(file, next_, crc_);
    switch (fault(next_, ++attempts_[next_])) {
      case Fault::lose_start:
        f.erase(f.begin());
        break;
      case Fault::corrupt:
        f = corrupted(f);
        break;
      case Fault::none:
        break;
    }
    wire_.push_back(f);
    ++transmissions;
    if (streaming()) acked_ = next_;
    ++next_;
  }

  platform::VirtualClock* clock_ = nullptr;
  int32_t end_ = 0;
  int32_t next_ = 1;
  int32_t acked_ = -1;
  bool numbered_ = false;
  bool decided_ = false;
  bool crc_ = true;
  bool done_ = false;
  int consecutive_ = 0;
  int64_t pause_until_ = 0;
  int64_t last_step_ = -1000;
  Bytes reply_;
  std::deque<Bytes> wire_;
  std::map<int32_t, int> attempts_;
};

// Each test runs two directories below a fresh temporary one, so that a name that climbs out
// of the current directory would land where the test can see it.
class Receiver : public ::testing::Test {
 protected:
  Receiver() {
    char pattern[] = "/tmp/receiver-test-XXXXXX";
    root_ = ::mkdtemp(pattern);
    fs::create_directories(root_ + "/a/b");
    fs::create_directories(root_ + "/etc");
    previous_dir_ = fs::current_path();
    fs::current_path(root_ + "/a/b");
    brivo::overdrive_enabled = 0;
    pc_.open_port();
  }
  ~Receiver() override {
    fs::current_path(previous_dir_);
    fs::remove_all(root_);
  }

  struct Outcome {
    const char* name;
    std::string console;
  };
  // A reception of its own batch; receive_in_batch goes on in the same one.
  Outcome receive() {
    brivo::new_receive_batch();
    return receive_in_batch();
  }
  Outcome receive_in_batch() {
    testing_pc::Stdout out;
    const char* name = brivo::receive_one_file();
    // The driver sends what it still holds on its own; let it leave before the line is read.
    pc_.line().pump();
    return {name, out.text()};
  }

  // After the receiver's k-th reply from now on, the k-th step runs.
  void script(std::vector<Step> steps) {
    const size_t base = pc_.line().sent().size();
    auto taken = std::make_shared<size_t>(0);
    pc_.line().set_peer([steps = std::move(steps), base, taken](MemoryLine& line) {
      while (*taken < steps.size() && base + 3 * (*taken + 1) <= line.sent().size()) {
        steps[(*taken)++](line);
      }
    });
  }

  Step types(int key) {
    return [this, key](MemoryLine&) { pc_.keys().type_key(key); };
  }

  // The virtual time of the receiver's k-th reply (from 0).
  int64_t reply_time(size_t k) { return pc_.line().sent().at(3 * k).at; }

  testing_pc::VirtualPc pc_;
  std::string root_;
  fs::path previous_dir_;
  int64_t start_ = 0;
};

TEST_F(Receiver, NoSenderGetsTwentyRequestsThreeSecondsApartThenTooManyErrors) {
  const Outcome out = receive();

  Bytes expected;
  for (int i = 0; i < 20; ++i) {
    const uint8_t kind = i < 9 ? CRC_REQUEST : NAK;
    expected.insert(expected.end(), {kind, 0x00, 0xFF});
  }
  EXPECT_EQ(pc_.line().sent_bytes(), expected);
  for (size_t k = 0; k < 20; ++k) EXPECT_EQ(reply_time(k), static_cast<int64_t>(300 * k)) << k;
  std::string console = "  NAK block 0 Init \r";
  for (int i = 0; i < 19; ++i) console += "  NAK block 0 Time \r";
  EXPECT_EQ(out.console, console + "\n  Too many errors\n");
  EXPECT_GE(pc_.clock().elapsed(), 6000);
  EXPECT_LT(pc_.clock().elapsed(), 6010);
  EXPECT_EQ(out.name, nullptr);
  EXPECT_FALSE(brivo::batch_ended);
  EXPECT_FALSE(fs::exists("-TMPFILE.$$$"));  // it holds nothing
}

TEST_F(Receiver, CleanTransferIsCutToItsLengthDatedAndReplacesAnOlderFile) {
  const Bytes file = content(300);
  write_file("TEST.TXT", "an older file of the same name");
  brivo::overdrive_enabled = 1;  // the operator's setting; the header asks for none
  script({sends(header_frame({300, "TEST.TXT", kStamp1991})), sends(data_frame(file, 1)),
          sends(data_frame(file, 2)), sends(data_frame(file, 3)), sends({EOT}), sends({EOT})});

  const Outcome out = receive();

  EXPECT_EQ(
      pc_.line().sent_bytes(),
      replies(
          {{CRC_REQUEST, 0}, {ACK, 0}, {ACK, 1}, {ACK, 2}, {ACK, 3}, {CRC_REQUEST, 4}, {ACK, 4}}));
  EXPECT_EQ(out.console,
            "  NAK block 0 Init \r"
            "  Receiving 3 blocks of TEST.TXT from BRIVO 1.20\n"
            "  ACK block 0      \r  ACK block 1      \r  ACK block 2      \r  ACK block 3      \r"
            "  NAK EOT         \r  ACK EOT\r");
  EXPECT_STREQ(out.name, "TEST.TXT");
  EXPECT_FALSE(brivo::batch_ended);
  EXPECT_EQ(read_file("TEST.TXT"), file);
  EXPECT_EQ(local_mtime("TEST.TXT"), "1991-12-31 12:30:00");
  EXPECT_EQ(listing("."), std::set<std::string>{"TEST.TXT"});
  EXPECT_EQ(brivo::overdrive_enabled, 0);
}

// Dates at the ends of what the header holds: 0 dates nothing, a stamp before 1980 gives the
// first date a directory holds, the largest stamp the last second it counts (a day before the
// calendar's, since both ends count 2100 as a leap year).
TEST_F(Receiver, StampsAtTheEndsOfTheirRange) {
  struct Case {
    uint32_t stamp;
    const char* date;  // local date of the received file; nullptr: the time it was written
  };
  const Case cases[] = {
      {0, nullptr}, {1, "1980-01-01 00:00:00"}, {0xFFFFFFFFu, "2106-02-06 06:28:14"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.stamp);
    const Bytes file = content(10, 4);
    script({sends(header_frame({10, "DATED.TXT", c.stamp})), sends(data_frame(file, 1)),
            sends({EOT}), sends({EOT})});
    const time_t before = std::time(nullptr);

    const Outcome out = receive();

    ASSERT_STREQ(out.name, "DATED.TXT");
    if (c.date != nullptr) {
      EXPECT_EQ(local_mtime("DATED.TXT"), c.date);
    } else {
      struct stat st {};
      ASSERT_EQ(::stat("DATED.TXT", &st), 0);
      EXPECT_GE(st.st_mtime, before);
    }
    fs::remove("DATED.TXT");
  }
}

TEST_F(Receiver, SohAlreadyWaitingIsTakenWithoutARequest) {
  const Bytes file = content(128);
  pc_.line().send(header_frame({128, "ONE.BIN"}));
  script({sends(data_frame(file, 1)), sends({EOT}), sends({EOT})});

  const Outcome out = receive();

  EXPECT_EQ(pc_.line().sent_bytes(), replies({{ACK, 0}, {ACK, 1}, {CRC_REQUEST, 2}, {ACK, 2}}));
  EXPECT_EQ(out.console.rfind("  Receiving 1 blocks of ONE.BIN from BRIVO 1.20\n", 0), 0u);
  EXPECT_STREQ(out.name, "ONE.BIN");
  EXPECT_EQ(read_file("ONE.BIN"), file);
}

TEST_F(Receiver, EmptyFileIsCreatedAndOnlyEotInPlaceOfTheHeaderEndsTheBatch) {
  script({sends(header_frame({0, "EMPTY.DAT", kStamp1988})), sends({EOT}), sends({EOT})});
  const Outcome empty = receive();

  EXPECT_EQ(pc_.line().take_sent(),
            replies({{CRC_REQUEST, 0}, {ACK, 0}, {CRC_REQUEST, 1}, {ACK, 1}}));
  EXPECT_EQ(empty.console,
            "  NAK block 0 Init \r  Receiving EMPTY.DAT from BRIVO 1.20\n  ACK block 0      \r"
            "  NAK EOT         \r  ACK EOT\r");
  EXPECT_STREQ(empty.name, "EMPTY.DAT");
  EXPECT_FALSE(brivo::batch_ended);
  EXPECT_EQ(fs::file_size("EMPTY.DAT"), 0u);
  EXPECT_EQ(local_mtime("EMPTY.DAT"), "1988-02-29 23:59:58");

  script({sends({EOT}), sends({EOT})});
  const Outcome end = receive();

  EXPECT_EQ(pc_.line().take_sent(), replies({{CRC_REQUEST, 0}, {CRC_REQUEST, 0}, {ACK, 0}}));
  EXPECT_EQ(end.console, "  NAK block 0 Init \r  NAK EOT         \r  ACK EOT\r");
  EXPECT_EQ(end.name, nullptr);
  EXPECT_TRUE(brivo::batch_ended);
  EXPECT_EQ(listing("."), std::set<std::string>{"EMPTY.DAT"});
}

// In Overdrive a sender streams an empty file's EOT right behind its header. With the header's
// frame start lost, the EOT stands in place of a header and is refused; the sender goes back to
// the header, whose frame start must not be taken for the byte after the refusal.
TEST_F(Receiver, FrameInPlaceOfTheSecondEotIsTakenByTheHunt) {
  const Bytes header = header_frame({0, "EMPTY.TXT", kStamp1988, "BRIVO 1.20", 1});
  script({sends(concat({Bytes(header.begin() + 1, header.end()), {EOT}})),
          sends(concat({header, {EOT}})), nothing(), sends({EOT})});

  const Outcome out = receive();

  EXPECT_EQ(pc_.line().take_sent(),
            replies({{CRC_REQUEST, 0}, {CRC_REQUEST, 0}, {ACK, 0}, {CRC_REQUEST, 1}, {ACK, 1}}));
  ASSERT_STREQ(out.name, "EMPTY.TXT") << out.console;
  EXPECT_EQ(fs::file_size("EMPTY.TXT"), 0u);
}

// Noise before the first header: an 04h in it has more noise right behind it and is no EOT, so
// it neither ends the batch nor counts an error.
TEST_F(Receiver, EotBytesInNoiseBeforeTheHeaderEndNothing) {
  struct Case {
    const char* what;
    size_t size;
  };
  const Case cases[] = {{"70 bytes holding 04h 04h", 70}, {"5,000 bytes", 5000}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Bytes noise = content(c.size, 33);
    for (uint8_t& b : noise) {
      if (b == brivo::STX) b = 0x82;  // no frame start of any kind
    }
    noise[30] = EOT;
    noise[31] = EOT;
    ASSERT_GE(std::count(noise.begin(), noise.end(), EOT), 2);
    const Bytes file = content(100, 34);
    script({sends(concat({noise, header_frame({100, "AFTER.BIN"})})), sends(data_frame(file, 1)),
            sends({EOT}), sends({EOT})});

    const Outcome out = receive();

    EXPECT_EQ(pc_.line().take_sent(),
              replies({{CRC_REQUEST, 0}, {ACK, 0}, {ACK, 1}, {CRC_REQUEST, 2}, {ACK, 2}}));
    ASSERT_STREQ(out.name, "AFTER.BIN") << out.console;
    EXPECT_EQ(read_file("AFTER.BIN"), file);
    fs::remove("AFTER.BIN");
  }
}

// A block 0 of text that is no YMODEM header ("-5" for a length) is no BRIVO header either: it is
// asked for again, and no file of a length read from its text begins.
TEST_F(Receiver, BlockZeroOfTextThatMissesTheYmodemLayoutIsAskedForAgain) {
  BlockBody body{};
  const std::string text = std::string("14000000000") + '\0' + "-5 14 100644";
  std::copy(text.begin(), text.end(), body.begin());
  script({sends(frame(0, body)), types(kEscapeKey)});

  const Outcome out = receive();

  Bytes asked = replies({{CRC_REQUEST, 0}, {CRC_REQUEST, 0}});
  asked.insert(asked.end(), 10, 0x18);  // ESC's cancel
  EXPECT_EQ(pc_.line().take_sent(), asked);
  EXPECT_EQ(out.console.find("Receiving"), std::string::npos) << out.console;
  EXPECT_EQ(out.name, nullptr);
  EXPECT_EQ(listing("."), std::set<std::string>{});
}

// Two files of one batch under one name: both are kept, the later one under a numbered name
// that nothing in the directory has, and the console says so. A file that was there before the
// batch is replaced as ever.
TEST_F(Receiver, NamesThatCollideInOneBatchKeepEveryFile) {
  struct Case {
    std::vector<std::string> sent;
    std::vector<std::string> stored;
  };
  const Case cases[] = {
      {{"A/X.TXT", "B\\X.TXT"}, {"X.TXT", "X~2.TXT"}},  // X~1.TXT stands there before
      {{".", "..", "C:"}, {"UNNAMED", "UNNAMED~1", "UNNAMED~2"}},
      {{"SAME", "SAME", "SAME"}, {"SAME", "SAME~1", "SAME~2"}},
  };
  const std::string planted = "not of this batch";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sent[0]);
    write_file("X.TXT", "older");
    write_file("X~1.TXT", planted);
    brivo::new_receive_batch();
    std::vector<Bytes> files;
    for (size_t i = 0; i < c.sent.size(); ++i) {
      files.push_back(content(50 + i, static_cast<uint32_t>(40 + i)));
      script({sends(header_frame({static_cast<int32_t>(50 + i), c.sent[i]})),
              sends(data_frame(files[i], 1)), sends({EOT}), sends({EOT})});
      const Outcome out = receive_in_batch();
      ASSERT_STREQ(out.name, c.stored[i].c_str()) << out.console;
      if (i > 0) {
        EXPECT_NE(out.console.find("  " + c.stored[0] +
                                   " came earlier in this batch: this one is stored as " +
                                   c.stored[i] + "\n  Receiving 1 blocks of " + c.stored[i]),
                  std::string::npos)
            << out.console;
      }
    }
    for (size_t i = 0; i < c.stored.size(); ++i) EXPECT_EQ(read_file(c.stored[i]), files[i]);
    EXPECT_EQ(read_file("X~1.TXT"), Bytes(planted.begin(), planted.end()));
    for (const auto& entry : fs::directory_iterator(".")) fs::remove(entry.path());
  }
}

TEST_F(Receiver, WithoutAnnouncedLengthBlocksAreWrittenWholeAndEotIsTakenAnyTime) {
  for (const int32_t length : {0, -1, INT32_MIN}) {
    SCOPED_TRACE(length);
    const Bytes file = content(200, 7);
    script({sends(header_frame({length, "NOLEN.BIN"})), sends(data_frame(file, 1)),
            sends(data_frame(file, 2)), sends({EOT}), sends({EOT})});

    const Outcome out = receive();

    EXPECT_EQ(
        pc_.line().take_sent(),
        replies({{CRC_REQUEST, 0}, {ACK, 0}, {ACK, 1}, {ACK, 2}, {CRC_REQUEST, 3}, {ACK, 3}}));
    EXPECT_NE(out.console.find("  Receiving NOLEN.BIN from BRIVO 1.20\n"), std::string::npos);
    EXPECT_STREQ(out.name, "NOLEN.BIN");
    EXPECT_EQ(read_file("NOLEN.BIN"), whole_blocks(file));
  }
}

TEST_F(Receiver, EarlyEotIsDroppedAndTheHuntTimesOutAskingForTheMissingBlock) {
  const Bytes file = content(300);
  script({sends(header_frame({300, "EARLY.TXT"})), sends(data_frame(file, 1)),
          sends(data_frame(file, 2)), sends({EOT}), sends(data_frame(file, 3)), sends({EOT}),
          sends({EOT})});

  const Outcome out = receive();

  EXPECT_EQ(pc_.line().sent_bytes(), replies({{CRC_REQUEST, 0},
                                              {ACK, 0},
                                              {ACK, 1},
                                              {ACK, 2},
                                              {CRC_REQUEST, 3},
                                              {ACK, 3},
                                              {CRC_REQUEST, 4},
                                              {ACK, 4}}));
  EXPECT_EQ(reply_time(4) - reply_time(3), 300);
  EXPECT_NE(out.console.find("  ACK block 2      \r  NAK block 3 Time \r  ACK block 3      \r"),
            std::string::npos);
  EXPECT_STREQ(out.name, "EARLY.TXT");
  EXPECT_EQ(read_file("EARLY.TXT"), file);
}

TEST_F(Receiver, LargestLengthCountsItsBlocksInThirtyTwoBits) {
  script({sends(header_frame({INT32_MAX, "BIG.BIN"})), types(kEscapeKey)});

  const Outcome out = receive();

  EXPECT_EQ(out.console,
            "  NAK block 0 Init \r  Receiving 16777216 blocks of BIG.BIN from BRIVO 1.20\n"
            "  ACK block 0      \r\n  Aborted by operator\n");
  EXPECT_EQ(out.name, nullptr);
}

// Two CANs where a frame starts, with the line quiet after them, are the sender's cancel. The
// same two bytes at the end of a frame cut short, with the line as quiet, are its data: the
// receiver asks for the block again and the file arrives.
TEST_F(Receiver, CansWhereAFrameStartsAreTheSendersCancel) {
  constexpr uint8_t kCan = 0x18;
  Bytes file = content(200, 5);
  file[126] = kCan;
  file[127] = kCan;
  const Header header{200, "CAN.BIN"};
  {
    SCOPED_TRACE("cancel after the header");
    script({sends(header_frame(header)), sends({kCan, kCan})});
    const Outcome out = receive();
    EXPECT_EQ(out.name, nullptr);
    EXPECT_FALSE(brivo::batch_ended);
    const std::string tail = "\n  Cancelled by the sender\n";
    ASSERT_GE(out.console.size(), tail.size());
    EXPECT_EQ(out.console.substr(out.console.size() - tail.size()), tail) << out.console;
  }
  pc_.line().purge_input();
  {
    SCOPED_TRACE("CANs ending a frame whose start was lost");
    Bytes cut = data_frame(file, 1);
    cut[0] = 0x00;
    cut.resize(3 + 128);  // the check bytes never came
    script({sends(header_frame(header)), sends(cut), sends(data_frame(file, 1)),
            sends(data_frame(file, 2)), sends({EOT}), sends({EOT})});
    const Outcome out = receive();
    ASSERT_NE(out.name, nullptr) << out.console;
    EXPECT_STREQ(out.name, "CAN.BIN");
    EXPECT_EQ(read_file("CAN.BIN"), file);
  }
}

// A sender that cancels drops what it had not yet handed to the line and sends CANs for the rest
// of the frame under way and ten more: the cancel is heard wherever that frame was cut, its frame
// start included (after the SOH alone, the CANs come as the frame's number).
TEST_F(Receiver, SendersCancelIsHeardWhereverItCutTheFrameUnderWay) {
  constexpr uint8_t kCan = 0x18;
  const Bytes file = content(40 * 128);
  for (const uint8_t overdrive : {0, 1}) {
    for (size_t cut = 0; cut <= 133; ++cut) {
      SCOPED_TRACE(testing::Message()
                   << (overdrive ? "Overdrive" : "windowed") << ", cut after " << cut << " bytes");
      pc_.line().purge_input();
      Bytes stream = header_frame({40 * 128, "CUT.BIN", 0, "BRIVO 1.20", overdrive});
      for (int32_t k = 1; k <= 5; ++k) stream = concat({stream, data_frame(file, k)});
      Bytes partial = data_frame(file, 6);
      partial.resize(cut);
      stream = concat({stream, partial, Bytes(cut == 0 ? 10 : 10 + 133, kCan)});
      script({sends(stream)});
      const Outcome out = receive();
      EXPECT_EQ(out.name, nullptr);
      EXPECT_NE(out.console.find("\n  Cancelled by the sender\n"), std::string::npos)
          << out.console;
    }
  }
}

// Expecting block `expected`, a frame numbered `probe` arrives; then the operator aborts.
struct ProbeCase {
  int32_t expected;
  int probe;
  Bytes reply;
  std::string tail;  // console text from the probe's trace line on
  int32_t stored;    // blocks in the temporary file afterwards
};

TEST_F(Receiver, FramesArePlacedByTheirDistanceAheadOfTheExpectedBlock) {
  const std::string abort = "\n  Aborted by operator\n";
  const ProbeCase cases[] = {
      {5, 4, replies({{ACK, 4}}), "  ACK block 4 Dup  \r" + abort, 4},
      {5, 2, replies({{ACK, 2}}), "  ACK block 4 Dup  \r" + abort, 4},
      {5, 0, replies({{ACK, 0}}), "  ACK block 4 Dup  \r" + abort, 4},
      {5, 106, replies({{ACK, 106}}), "  ACK block 4 Dup  \r" + abort, 4},
      {5, 6, replies({{CRC_REQUEST, 5}}),
       "  NAK block 5      \r" + abort + "  1 errors detected and fixed in 4 blocks.\n", 4},
      {5, 105, replies({{CRC_REQUEST, 5}}),
       "  NAK block 5      \r" + abort + "  1 errors detected and fixed in 4 blocks.\n", 4},
      {250, 5, replies({{CRC_REQUEST, 250}}),
       "  NAK block 250      \r" + abort + "  1 errors detected and fixed in 249 blocks.\n", 249},
      {250, 249, replies({{ACK, 249}}), "  ACK block 249 Dup  \r" + abort, 249},
      {256, 0, replies({{ACK, 0}}), "  ACK block 256      \r" + abort, 256},
      {0, 3, replies({{CRC_REQUEST, 0}}), "  NAK block 0      \r" + abort, 0},
  };
  for (const ProbeCase& c : cases) {
    SCOPED_TRACE(std::to_string(c.expected) + " <- " + std::to_string(c.probe));
    const Bytes file = content(300 * 128, 3);
    std::vector<Step> steps;
    if (c.expected > 0) steps.push_back(sends(header_frame({300 * 128, "PROBE.BIN"})));
    for (int32_t k = 1; k < c.expected; ++k) steps.push_back(sends(data_frame(file, k)));
    steps.push_back(sends(frame(c.probe, data_body(file, std::max(c.expected, 1)))));
    steps.push_back(types(kEscapeKey));
    script(steps);
    pc_.line().take_sent();
    pc_.line().purge_input();  // what an earlier case left unread

    const Outcome out = receive();

    // The abort ends with the cancel, after the probe's reply.
    const Bytes sent = pc_.line().take_sent();
    const Bytes cancel(10, 0x18);
    ASSERT_GE(sent.size(), 3 + cancel.size());
    EXPECT_EQ(Bytes(sent.end() - 13, sent.end() - 10), c.reply);
    EXPECT_EQ(Bytes(sent.end() - 10, sent.end()), cancel);
    const std::string tail =
        c.tail + (c.stored > 0 ? kept_line(static_cast<size_t>(c.stored) * 128) : "");
    ASSERT_GE(out.console.size(), tail.size());
    EXPECT_EQ(out.console.substr(out.console.size() - tail.size()), tail);
    EXPECT_EQ(read_file("-TMPFILE.$$$"),
              Bytes(file.begin(), file.begin() + static_cast<ptrdiff_t>(c.stored) * 128));
  }
}

TEST_F(Receiver, ExpectedNumberRightAfterAnUnstoredFrameBelowItIsAskedForAgain) {
  const Bytes file = content(640);
  script({sends(header_frame({640, "RUN.BIN"})), sends(data_frame(file, 1)),
          sends(data_frame(file, 2)), sends(data_frame(file, 3)), sends(data_frame(file, 4)),
          sends(data_frame(file, 4)), sends(data_frame(file, 5)), sends(data_frame(file, 5)),
          sends({EOT}), sends({EOT})});

  const Outcome out = receive();

  EXPECT_EQ(pc_.line().sent_bytes(), replies({{CRC_REQUEST, 0},
                                              {ACK, 0},
                                              {ACK, 1},
                                              {ACK, 2},
                                              {ACK, 3},
                                              {ACK, 4},
                                              {ACK, 4},
                                              {CRC_REQUEST, 5},
                                              {ACK, 5},
                                              {CRC_REQUEST, 6},
                                              {ACK, 6}}));
  EXPECT_NE(out.console.find("  ACK block 4 Dup  \r  NAK block 5      \r  ACK block 5      \r"),
            std::string::npos);
  EXPECT_STREQ(out.name, "RUN.BIN");
  EXPECT_EQ(read_file("RUN.BIN"), file);
}

TEST_F(Receiver, EotNotRepeatedWithinTwoSecondsCountsOneError) {
  const Bytes file = content(128);
  script({sends(header_frame({128, "SLOW.BIN"})), sends(data_frame(file, 1)), sends({EOT}),
          nothing(), sends({EOT}), sends({EOT})});

  const Outcome out = receive();

  EXPECT_EQ(pc_.line().sent_bytes(), replies({{CRC_REQUEST, 0},
                                              {ACK, 0},
                                              {ACK, 1},
                                              {CRC_REQUEST, 2},
                                              {CRC_REQUEST, 2},
                                              {CRC_REQUEST, 2},
                                              {ACK, 2}}));
  EXPECT_EQ(reply_time(4) - reply_time(3), 200);
  EXPECT_NE(out.console.find("  NAK EOT         \r  NAK block 2      \r  NAK EOT         \r"
                             "  ACK EOT\r"),
            std::string::npos);
  // One fixed error: no statistics line on success.
  EXPECT_EQ(out.console.find("errors detected"), std::string::npos);
  EXPECT_STREQ(out.name, "SLOW.BIN");
  EXPECT_EQ(read_file("SLOW.BIN"), file);
}

TEST_F(Receiver, OverdriveHeaderTurnsDataAcknowledgementsOff) {
  const Bytes file = content(25 * 128);
  Bytes stream = header_frame({25 * 128, "FAST.BIN", 0, "BRIVO 1.20", 1});
  for (int32_t k = 1; k <= 25; ++k) stream = concat({stream, data_frame(file, k)});
  script({sends(concat({stream, {EOT, EOT}}))});

  const Outcome out = receive();

  EXPECT_EQ(pc_.line().sent_bytes(),
            replies({{CRC_REQUEST, 0}, {ACK, 0}, {CRC_REQUEST, 26}, {ACK, 26}}));
  EXPECT_EQ(out.console,
            "  NAK block 0 Init \r+ Overdrive engaged\n"
            "  Receiving 25 blocks of FAST.BIN from BRIVO 1.20\n"
            "  Got block 10      \r  Got block 20      \r  NAK EOT         \r  ACK EOT\r");
  EXPECT_STREQ(out.name, "FAST.BIN");
  EXPECT_EQ(read_file("FAST.BIN"), file);
  EXPECT_EQ(brivo::overdrive_enabled, 1);  // what the reception left
}

TEST_F(Receiver, OverdriveFallsBackAtTheTwentyFirstFixedError) {
  const Bytes file = content(30 * 128);
  Bytes stream =
      concat({header_frame({30 * 128, "NOISY.BIN", 0, "BRIVO 1.20", 1}), data_frame(file, 1)});
  for (int32_t k = 2; k <= 22; ++k) {
    stream = concat({stream, corrupted(data_frame(file, k)), data_frame(file, k)});
  }
  for (int32_t k = 23; k <= 30; ++k) stream = concat({stream, data_frame(file, k)});
  script({sends(concat({stream, {EOT, EOT}}))});

  const Outcome out = receive();

  Bytes expected = replies({{CRC_REQUEST, 0}, {ACK, 0}});
  for (int32_t k = 2; k <= 22; ++k) expected = concat({expected, replies({{CRC_REQUEST, k}})});
  for (int32_t k = 22; k <= 30; ++k) expected = concat({expected, replies({{ACK, k}})});
  expected = concat({expected, replies({{CRC_REQUEST, 31}, {ACK, 31}})});
  EXPECT_EQ(pc_.line().sent_bytes(), expected);
  EXPECT_NE(out.console.find("  NAK block 19 CRC  \r  Got block 20      \r  NAK block 20 CRC  \r"),
            std::string::npos);
  EXPECT_NE(out.console.find("  NAK block 22 CRC  \r- Overdrive disengaged\n"
                             "  ACK block 22      \r  ACK block 23      \r"),
            std::string::npos);
  EXPECT_NE(out.console.find("  ACK EOT\r  21 errors detected and fixed in 30 blocks.\n"),
            std::string::npos);
  EXPECT_STREQ(out.name, "NOISY.BIN");
  EXPECT_EQ(read_file("NOISY.BIN"), file);
  EXPECT_EQ(brivo::overdrive_enabled, 0);
}

TEST_F(Receiver, TenthErrorSwitchesToChecksumEvenAfterAHeader) {
  const Bytes file = content(128);
  std::vector<Step> steps = {sends(header_frame({128, "SUM.BIN"}))};
  for (int i = 0; i < 9; ++i) steps.push_back(nothing());  // its ACK, then eight requests
  steps.push_back(sends(data_frame(file, 1, false)));
  steps.push_back(sends({EOT}));
  steps.push_back(sends({EOT}));
  script(steps);

  const Outcome out = receive();

  Bytes expected = replies({{CRC_REQUEST, 0}, {ACK, 0}});
  for (int i = 0; i < 8; ++i) expected = concat({expected, replies({{CRC_REQUEST, 1}})});
  expected = concat({expected, replies({{NAK, 1}, {ACK, 1}, {NAK, 2}, {ACK, 2}})});
  EXPECT_EQ(pc_.line().sent_bytes(), expected);
  EXPECT_STREQ(out.name, "SUM.BIN");
  EXPECT_EQ(read_file("SUM.BIN"), file);
}

// Resource limits on the size of files stand in for a full disk.
class FileSizeLimit {
 public:
  explicit FileSizeLimit(rlim_t bytes) {
    ::getrlimit(RLIMIT_FSIZE, &saved_);
    previous_handler_ = ::signal(SIGXFSZ, SIG_IGN);
    struct rlimit limit = saved_;
    limit.rlim_cur = bytes;
    ::setrlimit(RLIMIT_FSIZE, &limit);
  }
  ~FileSizeLimit() {
    ::setrlimit(RLIMIT_FSIZE, &saved_);
    ::signal(SIGXFSZ, previous_handler_);
  }

 private:
  struct rlimit saved_ {};
  sighandler_t previous_handler_;
};

TEST_F(Receiver, WriteErrorEndsTheReceptionWithoutConfirmingTheEnd) {
  struct Case {
    const char* what;
    int32_t blocks;
    rlim_t limit;
    bool at_end;
  };
  const Case cases[] = {
      {"the last data only reaches the disk at the end", 10, 1000, true},
      {"the disk fills while blocks are stored", 300, 20000, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Bytes file = content(static_cast<size_t>(c.blocks) * 128);
    std::vector<Step> steps = {sends(header_frame({c.blocks * 128, "FULL.BIN"}))};
    for (int32_t k = 1; k <= c.blocks; ++k) steps.push_back(sends(data_frame(file, k)));
    steps.push_back(sends({EOT}));
    steps.push_back(sends({EOT}));
    script(steps);
    pc_.line().take_sent();

    Outcome out{};
    {
      FileSizeLimit limit(c.limit);
      out = receive();
    }

    const Bytes sent = pc_.line().take_sent();
    ASSERT_GE(sent.size(), 3u);
    const Bytes last(sent.end() - 3, sent.end());
    if (c.at_end) {
      EXPECT_EQ(last, replies({{CRC_REQUEST, c.blocks + 1}}));  // the first EOT's answer only
    } else {
      EXPECT_EQ(last[0], ACK);  // the block that could not be stored
      EXPECT_EQ(out.console.find("NAK EOT"), std::string::npos);
    }
    const std::string message = "\n  Write error (disk full?)\n";
    ASSERT_GE(out.console.size(), message.size());
    EXPECT_EQ(out.console.substr(out.console.size() - message.size()), message);
    EXPECT_EQ(out.console.find("ACK EOT"), std::string::npos);
    EXPECT_EQ(out.name, nullptr);
    EXPECT_FALSE(brivo::batch_ended);
    EXPECT_FALSE(fs::exists("FULL.BIN"));
    EXPECT_FALSE(fs::exists("-TMPFILE.$$$"));  // it would keep the disk full
  }
}

TEST_F(Receiver, ReceivedNamesNeverLeaveTheCurrentDirectory) {
  struct Case {
    std::string field;
    std::string stored;
  };
  const Case cases[] = {
      {"../../etc/passwd", "passwd"},
      {"C:\\DOS\\X.COM", "X.COM"},
      {"C:AUTOEXEC.BAT", "AUTOEXEC.BAT"},
      {"", "UNNAMED"},
      {".", "UNNAMED"},
      {"..", "UNNAMED"},
      {"../..", "UNNAMED"},
      {"DIR/", "UNNAMED"},
      {"-TMPFILE.$$$", "UNNAMED"},
      {"-TMPFILE.$42", "UNNAMED"},  // a numbered temporary name
      {std::string("A\x01"
                   "B\x1F\x7F.TXT"),
       "A_B__.TXT"},
      {"ABCDEFGHIJKLMNOPQ", "ABCDEFGHIJKLMNOPQ"},  // fills the field: no NUL
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.field);
    const Bytes file = content(100, 5);
    script({sends(header_frame({100, c.field})), sends(data_frame(file, 1)), sends({EOT}),
            sends({EOT})});

    const Outcome out = receive();

    EXPECT_STREQ(out.name, c.stored.c_str());
    EXPECT_NE(out.console.find(" " + c.stored + " from BRIVO 1.20\n"), std::string::npos);
    EXPECT_EQ(read_file(c.stored), file);
    EXPECT_EQ(listing("."), std::set<std::string>{c.stored});
    EXPECT_EQ(listing(root_), (std::set<std::string>{"a", "etc"}));
    EXPECT_EQ(listing(root_ + "/a"), std::set<std::string>{"b"});
    EXPECT_TRUE(listing(root_ + "/etc").empty());
    fs::remove(c.stored);
  }
}

// Texts from the line reach the console only with their control characters replaced, C1 ones
// too (9Bh is a CSI on an 8-bit terminal, C2h 9Bh the same in UTF-8), so that a peer cannot drive
// the terminal; the name on disk is the name shown. Other UTF-8 characters stay.
TEST_F(Receiver, TextsFromTheLineCannotDriveTheTerminal) {
  struct Case {
    std::string name, sender;
    std::string shown_name, shown_sender;
  };
  const Case cases[] = {
      {"\x1B[2J.TXT", "\x1B]0;owned\x07", "_[2J.TXT", "_]0;owned_"},
      {"A\x9B" "1m.TXT", "\xC2\x9B" "31m", "A_1m.TXT", "_31m"},
      {"\xC3\xA9t\xC3\xA9.TXT", "caf\xC3\xA9 \xE2\x82\xAC", "\xC3\xA9t\xC3\xA9.TXT",
       "caf\xC3\xA9 \xE2\x82\xAC"},
      // Bytes of no UTF-8 character: C1 controls replaced, the printable Latin-1 range kept.
      {"\x85" "A\xC2.TXT", "\xE2\x82", "_A\xC2.TXT", "\xE2_"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.shown_name);
    const Bytes file = content(20, 3);
    Header h{20, c.name};
    h.sender = c.sender;
    script({sends(header_frame(h)), sends(data_frame(file, 1)), sends({EOT}), sends({EOT})});

    const Outcome out = receive();

    EXPECT_STREQ(out.name, c.shown_name.c_str());
    EXPECT_NE(out.console.find("  Receiving 1 blocks of " + c.shown_name + " from " +
                               c.shown_sender + "\n"),
              std::string::npos)
        << out.console;
    for (const unsigned char byte : out.console) {
      EXPECT_TRUE(byte >= 0x20 || byte == '\r' || byte == '\n') << int{byte};
      EXPECT_NE(byte, 0x9B);
    }
    EXPECT_EQ(read_file(c.shown_name), file);
    fs::remove(c.shown_name);
  }
}

// A link or a directory planted as the temporary file: nothing is followed or touched, nothing is
// sent, and the reception fails with its line.
TEST_F(Receiver, PlantedLinkOrDirectoryAtTheTemporaryNameIsNotFollowed) {
  write_file(root_ + "/victim", "precious");
  for (const bool directory : {false, true}) {
    SCOPED_TRACE(directory ? "directory" : "link");
    if (directory) {
      fs::remove("-TMPFILE.$$$");
      fs::create_directory("-TMPFILE.$$$");
    } else {
      fs::create_symlink("../../victim", "-TMPFILE.$$$");
    }
    pc_.line().send(header_frame({10, "X.BIN"}));

    const Outcome out = receive();

    EXPECT_EQ(out.console, std::string("  Cannot create -TMPFILE.$$$\n  ") +
                               (directory ? "A directory stands under that name\n"
                                          : "Something other than a file (a symbolic link?) "
                                            "stands under that name\n"));
    EXPECT_EQ(out.name, nullptr);
    EXPECT_FALSE(brivo::batch_ended);
    EXPECT_TRUE(pc_.line().sent().empty());
    EXPECT_EQ(fs::is_symlink("-TMPFILE.$$$"), !directory);
    EXPECT_EQ(fs::is_directory(fs::symlink_status("-TMPFILE.$$$")), directory);
    EXPECT_EQ(read_file(root_ + "/victim"), Bytes({'p', 'r', 'e', 'c', 'i', 'o', 'u', 's'}));
    pc_.line().purge_input();
  }
}

// A temporary file that cannot be created: the line after "Cannot create" says why, here that
// the process may open no more files (which holds for root too, unlike a read-only directory).
TEST_F(Receiver, CannotCreateSaysWhy) {
  pc_.line().send(header_frame({10, "X.BIN"}));
  testing_pc::Stdout out;  // its capture file is opened first
  const int lowest_free = ::dup(0);
  ::close(lowest_free);
  struct rlimit saved {};
  ::getrlimit(RLIMIT_NOFILE, &saved);
  struct rlimit tight = saved;
  tight.rlim_cur = static_cast<rlim_t>(lowest_free);
  ::setrlimit(RLIMIT_NOFILE, &tight);

  const char* name = brivo::receive_one_file();

  ::setrlimit(RLIMIT_NOFILE, &saved);
  EXPECT_EQ(out.text(), "  Cannot create -TMPFILE.$$$\n  Too many open files\n");
  EXPECT_EQ(name, nullptr);
  EXPECT_TRUE(pc_.line().sent().empty());
  EXPECT_FALSE(fs::exists("-TMPFILE.$$$"));
}

// The file has its name before the end is confirmed. Where it cannot get it (a directory under
// the final name, the receiving directory removed during the transfer), the second EOT gets no
// ACK, so that the sender does not count the file as sent; the data waits in the temporary file
// where there still is one.
TEST_F(Receiver, FinalNameThatCannotBeGivenSendsNoAckOfTheEnd) {
  struct Case {
    const char* what;
    const char* name;
    bool directory_removed;
  };
  const Case cases[] = {
      {"a directory under the final name", "DIR.DAT", false},
      {"the receiving directory removed before the EOT", "GONE.DAT", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (!c.directory_removed) fs::create_directory(c.name);
    const Bytes file = content(128);
    const std::string here = fs::current_path();
    const Step remove_directory = [&](MemoryLine& line) {
      if (c.directory_removed) fs::remove_all(here);
      line.send({EOT});
    };
    script({sends(header_frame({128, c.name})), sends(data_frame(file, 1)), remove_directory,
            sends({EOT})});

    const Outcome out = receive();

    // The whole file waits under the temporary name, which the last line names.
    const std::string tail = std::string("  NAK EOT         \r\n  Cannot rename -TMPFILE.$$$ to ") +
                             c.name + "\n" + (c.directory_removed ? "" : kept_line(128));
    ASSERT_GE(out.console.size(), tail.size());
    EXPECT_EQ(out.console.substr(out.console.size() - tail.size()), tail);
    const Bytes sent = pc_.line().take_sent();
    ASSERT_GE(sent.size(), 3u);
    EXPECT_EQ(Bytes(sent.end() - 3, sent.end()), replies({{CRC_REQUEST, 2}}));  // no final ACK
    EXPECT_EQ(out.name, nullptr);
    EXPECT_FALSE(brivo::batch_ended);
    if (c.directory_removed) {
      EXPECT_FALSE(fs::exists(here));
    } else {
      EXPECT_TRUE(fs::is_directory(c.name));
      EXPECT_TRUE(fs::is_empty(c.name));
      EXPECT_EQ(read_file("-TMPFILE.$$$"), file);
    }
  }
}

// A file elsewhere, hard-linked under the temporary name (as a hard-link backup of a directory
// with a leftover makes): the reception writes a new file of its own, and the other file keeps
// its bytes, its date and its inode, whether the reception succeeds or fails.
TEST_F(Receiver, PlantedHardLinkAtTheTemporaryNameIsNeverWrittenThrough) {
  const std::string victim = root_ + "/victim";
  const time_t old_date = 946684800;  // 2000-01-01
  for (const bool succeeds : {true, false}) {
    SCOPED_TRACE(succeeds ? "a reception that succeeds" : "one that fails");
    write_file(victim, "precious");
    const struct timespec times[2] = {{old_date, 0}, {old_date, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, victim.c_str(), times, 0), 0);
    fs::create_hard_link(victim, "-TMPFILE.$$$");
    struct stat before {};
    ASSERT_EQ(::stat(victim.c_str(), &before), 0);
    const Bytes file = content(200, 6);
    if (succeeds) {
      script({sends(header_frame({200, "X.BIN", kStamp1991})), sends(data_frame(file, 1)),
              sends(data_frame(file, 2)), sends({EOT}), sends({EOT})});
    } else {
      script({sends(header_frame({200, "X.BIN", kStamp1991})), sends(data_frame(file, 1)),
              types(kEscapeKey)});
    }

    const Outcome out = receive();

    struct stat after {};
    ASSERT_EQ(::stat(victim.c_str(), &after), 0);
    EXPECT_EQ(read_file(victim), Bytes({'p', 'r', 'e', 'c', 'i', 'o', 'u', 's'}));
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(after.st_mtime, old_date);
    if (succeeds) {
      EXPECT_STREQ(out.name, "X.BIN");
      EXPECT_EQ(read_file("X.BIN"), file);
      EXPECT_EQ(local_mtime("X.BIN"), "1991-12-31 12:30:00");
      EXPECT_EQ(listing("."), std::set<std::string>{"X.BIN"});
      fs::remove("X.BIN");
    } else {
      EXPECT_EQ(out.name, nullptr);
      EXPECT_EQ(read_file("-TMPFILE.$$$"), Bytes(file.begin(), file.begin() + 128));
      fs::remove("-TMPFILE.$$$");
    }
    EXPECT_EQ(after.st_nlink, 1u);
  }
}

// A temporary file held open and locked, as a receiver at work in the same directory holds its
// own. The file's bytes are kept to see that nothing writes through it.
class Neighbour {
 public:
  explicit Neighbour(const std::string& name) : name_(name) {
    fd_ = ::open(name.c_str(), O_RDWR | O_CREAT | O_EXCL, 0666);
    EXPECT_GE(fd_, 0) << name;
    EXPECT_EQ(::flock(fd_, LOCK_EX | LOCK_NB), 0);
    EXPECT_EQ(::write(fd_, name.data(), name.size()), static_cast<ssize_t>(name.size()));
    ::fstat(fd_, &st_);
  }
  ~Neighbour() { ::close(fd_); }
  Neighbour(const Neighbour&) = delete;
  Neighbour& operator=(const Neighbour&) = delete;

  // Still under its name, whole, and the same file.
  void expect_untouched() const {
    struct stat now {};
    ASSERT_EQ(::lstat(name_.c_str(), &now), 0) << name_;
    EXPECT_EQ(now.st_ino, st_.st_ino) << name_;
    EXPECT_EQ(read_file(name_), Bytes(name_.begin(), name_.end())) << name_;
  }

 private:
  std::string name_;
  int fd_ = -1;
  struct stat st_ {};
};

// Receivers at work in the same directory hold the first temporary names: a reception takes the
// first name nobody holds, leaves their files alone, and a failed one leaves its data there (the
// message names it), where the next reception starts afresh with a new file.
TEST_F(Receiver, ReceptionTakesATemporaryNameThatNoLiveReceiverHolds) {
  struct Case {
    std::vector<std::string> held;
    const char* leftover;  // a leftover of an earlier reception, or nullptr
    const char* taken;
  };
  const Case cases[] = {
      {{"-TMPFILE.$$$"}, nullptr, "-TMPFILE.$$1"},
      {{"-TMPFILE.$$$", "-TMPFILE.$$1"}, "-TMPFILE.$$2", "-TMPFILE.$$2"},
      {{"-TMPFILE.$$1"}, "-TMPFILE.$$$", "-TMPFILE.$$$"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.taken);
    std::vector<std::unique_ptr<Neighbour>> neighbours;
    for (const std::string& name : c.held) neighbours.push_back(std::make_unique<Neighbour>(name));
    if (c.leftover != nullptr) write_file(c.leftover, "an older reception's data");
    fs::create_directory("DIR.DAT");

    // A final name that cannot be given: the reception fails and shows its temporary file.
    const Bytes file = content(300, 7);
    const auto whole_file = [&](const char* name) {
      return std::vector<Step>{sends(header_frame({300, name})), sends(data_frame(file, 1)),
                               sends(data_frame(file, 2)), sends(data_frame(file, 3)),
                               sends({EOT}), sends({EOT})};
    };
    script(whole_file("DIR.DAT"));
    const Outcome failed = receive();
    EXPECT_NE(failed.console.find(std::string("\n  Cannot rename ") + c.taken + " to DIR.DAT\n"),
              std::string::npos)
        << failed.console;
    EXPECT_EQ(read_file(c.taken), file);

    script(whole_file("Y.BIN"));
    const Outcome received = receive();
    EXPECT_STREQ(received.name, "Y.BIN");
    EXPECT_EQ(read_file("Y.BIN"), file);
    EXPECT_FALSE(fs::exists(c.taken));  // the leftover went with the new file's rename

    for (const auto& neighbour : neighbours) neighbour->expect_untouched();
    std::set<std::string> expected(c.held.begin(), c.held.end());
    expected.insert({"DIR.DAT", "Y.BIN"});
    EXPECT_EQ(listing("."), expected);
    neighbours.clear();
    for (const auto& entry : fs::directory_iterator(".")) fs::remove_all(entry.path());
  }
}

// A symbolic link planted under the final name is replaced by the file; what it pointed to is
// left as it was.
TEST_F(Receiver, PlantedLinkUnderTheFinalNameIsReplacedNotFollowed) {
  write_file(root_ + "/victim", "precious");
  fs::create_symlink("../../victim", "X.BIN");
  const Bytes file = content(100, 9);
  script({sends(header_frame({100, "X.BIN"})), sends(data_frame(file, 1)), sends({EOT}),
          sends({EOT})});

  const Outcome out = receive();

  EXPECT_STREQ(out.name, "X.BIN");
  EXPECT_FALSE(fs::is_symlink("X.BIN"));
  EXPECT_EQ(read_file("X.BIN"), file);
  EXPECT_EQ(read_file(root_ + "/victim"), Bytes({'p', 'r', 'e', 'c', 'i', 'o', 'u', 's'}));
}

TEST_F(Receiver, LostCarrierIsNoticedAtTheNextHuntPass) {
  struct Case {
    const char* what;
    std::function<void()> arrange;
    Bytes sent;
    std::string console;
    int64_t took;  // virtual hundredths, at most
  };
  const Bytes block = data_frame(content(128), 1);
  const Case cases[] = {
      {"while hunting: the pass runs to its deadline",
       [this] {
         pc_.line().set_peer([this](MemoryLine& line) {
           if (pc_.clock().elapsed() >= start_ + 100) line.set_carrier(false);
         });
       },
       replies({{CRC_REQUEST, 0}}), "  NAK block 0 Init \r  NAK block 0 Time \r\n  Lost carrier\n",
       310},
      {"in the middle of a block: the block ends short at once",
       [this, &block] {
         // The carrier drops once the receiver has taken the first 60 bytes of block 1.
         const size_t base = pc_.line().sent().size();
         auto stage = std::make_shared<int>(0);
         pc_.line().set_peer([base, stage, &block](MemoryLine& line) {
           const size_t replies_seen = (line.sent().size() - base) / 3;
           if (*stage == 0 && replies_seen >= 1) {
             line.send(header_frame({128, "CUT.BIN"}));
             *stage = 1;
           } else if (*stage == 1 && replies_seen >= 2) {
             line.send(Bytes(block.begin(), block.begin() + 60));
             *stage = 2;
           } else if (*stage == 2 && line.available() == 0) {
             line.set_carrier(false);
           }
         });
       },
       replies({{CRC_REQUEST, 0}, {ACK, 0}}),
       "  NAK block 0 Init \r  Receiving 1 blocks of CUT.BIN from BRIVO 1.20\n"
       "  ACK block 0      \r  NAK block 1 Short\r\n  Lost carrier\n",
       10},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    pc_.line().set_carrier(true);
    pc_.line().take_sent();
    start_ = pc_.clock().elapsed();
    c.arrange();

    const Outcome out = receive();

    EXPECT_EQ(pc_.line().take_sent(), c.sent);  // requests without carrier go nowhere
    EXPECT_EQ(out.console, c.console);
    EXPECT_LE(pc_.clock().elapsed() - start_, c.took);
    EXPECT_EQ(out.name, nullptr);
    EXPECT_FALSE(brivo::batch_ended);
    EXPECT_FALSE(fs::exists("-TMPFILE.$$$"));  // no data block was stored
  }
}

TEST_F(Receiver, EscapeAbortsAtTheNextHuntPassAndOtherKeysAreDropped) {
  const Bytes file = content(3 * 128);
  pc_.keys().type_key(kLetterKey);
  script({sends(header_frame({3 * 128, "KEYS.BIN"})), sends(data_frame(file, 1)),
          sends(corrupted(data_frame(file, 2))), types(kEscapeKey)});

  const Outcome out = receive();

  EXPECT_EQ(out.console,
            "  NAK block 0 Init \r  Receiving 3 blocks of KEYS.BIN from BRIVO 1.20\n"
            "  ACK block 0      \r  ACK block 1      \r  NAK block 2 CRC  \r"
            "\n  Aborted by operator\n  1 errors detected and fixed in 1 blocks.\n" +
                kept_line(128));
  EXPECT_EQ(out.name, nullptr);
  EXPECT_FALSE(brivo::batch_ended);
  EXPECT_EQ(read_file("-TMPFILE.$$$"), Bytes(file.begin(), file.begin() + 128));
}

// Whole transfers against the sender model.

// A header spoiled on the line, with the data blocks of the sender's window right behind it: an
// 04h among their bytes is no end of the batch, since a sender ends a batch only in answer to a
// request. The header comes again and the file arrives.
TEST_F(Receiver, SpoiledHeaderIsAskedForAgainAndStrayEotBytesEndNothing) {
  for (const Fault fault : {Fault::corrupt, Fault::lose_start}) {
    SenderModel sender;
    sender.overdrive = false;
    sender.file = Bytes(20 * 128, EOT);  // the worst case: every byte an EOT
    sender.fault = [fault](int32_t block, int attempt) {
      return block == 0 && attempt == 1 ? fault : Fault::none;
    };
    sender.attach(pc_);

    const Outcome out = receive();

    EXPECT_FALSE(sender.failed);
    EXPECT_EQ(out.console.find("NAK EOT"), out.console.rfind("NAK EOT")) << out.console;
    ASSERT_STREQ(out.name, "STREAM.BIN");
    EXPECT_EQ(read_file("STREAM.BIN"), sender.file);
    fs::remove("STREAM.BIN");
  }
}

TEST_F(Receiver, LostFrameStartInOverdriveCostsAShortGoBack) {
  SenderModel sender;
  sender.file = content(100 * 128, 11);
  sender.fault = [](int32_t block, int attempt) {
    return block == 40 && attempt == 1 ? Fault::lose_start : Fault::none;
  };
  sender.attach(pc_);

  const Outcome out = receive();

  // One request, sent as soon as block 41 shows that block 40 went missing; the three frames
  // still on their way are passed over without another.
  EXPECT_EQ(sender.requested, (std::vector<int32_t>{0, 40, 101}));
  EXPECT_EQ(sender.transmissions, 1 + 100 + 5);
  EXPECT_FALSE(sender.failed);
  EXPECT_NE(out.console.find("  NAK block 40      \r"), std::string::npos);
  EXPECT_STREQ(out.name, "STREAM.BIN");
  EXPECT_EQ(read_file("STREAM.BIN"), sender.file);
}

// Among the bytes of a passed-over frame, noise can look like the start of a frame far ahead: it
// ends nothing unless a sound block follows it, and the go-back goes on.
TEST_F(Receiver, FalseFrameStartFarAheadEndsNothing) {
  const Bytes file = content(4 * 128, 21);
  Bytes false_start = {SOH, 2 + 150, static_cast<uint8_t>((2 + 150) ^ 0xFF)};
  for (int i = 0; i < 130; ++i) false_start.push_back(static_cast<uint8_t>(0x20 + i % 90));
  script({sends(header_frame({4 * 128, "RUN.BIN"})), sends(data_frame(file, 1)),
          sends(concat({data_frame(file, 3), false_start})),  // block 2 lost
          sends(concat({data_frame(file, 2), data_frame(file, 3), data_frame(file, 4)})), nothing(),
          nothing(), sends({EOT}), sends({EOT})});

  const Outcome out = receive();

  EXPECT_EQ(out.console.find("too far ahead"), std::string::npos) << out.console;
  ASSERT_STREQ(out.name, "RUN.BIN");
  EXPECT_EQ(read_file("RUN.BIN"), file);
}

TEST_F(Receiver, SenderThatMissesTheRequestIsAskedAgainAndNeverStoredOutOfPlace) {
  struct Case {
    const char* what;
    int ignore;
    int ticks_per_frame;
    bool received;
  };
  const Case cases[] = {
      {"first request lost on a slow line: asked again 2 s on", 1, 10, true},
      {"first request lost on a fast line: asked again 48 frames on, within reach", 1, 1, true},
      {"two requests lost on a fast line: the third 96 frames on is still within reach", 2, 1,
       true},
      {"three requests lost on a fast line: the sender is out of reach, the reception fails", 3, 1,
       false},
      {"two requests lost on a slow line: asked a third time 2 s later", 2, 10, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SenderModel sender;
    sender.file = content(400 * 128, 13);
    sender.ignore_requests = c.ignore;
    sender.ticks_per_frame = c.ticks_per_frame;
    sender.fault = [](int32_t block, int attempt) {
      return block == 40 && attempt == 1 ? Fault::lose_start : Fault::none;
    };
    sender.attach(pc_);
    pc_.line().take_sent();
    const size_t first_reply = pc_.line().sent().size();

    const Outcome out = receive();

    if (c.received) {
      EXPECT_EQ(sender.requested, (std::vector<int32_t>{0, 40, 401}));
      EXPECT_EQ(sender.ignored, c.ignore);
      EXPECT_STREQ(out.name, "STREAM.BIN");
      EXPECT_EQ(read_file("STREAM.BIN"), sender.file);
    } else {
      EXPECT_EQ(out.name, nullptr);
      EXPECT_NE(out.console.find("\n  Sender ran too far ahead\n"), std::string::npos);
      // Blocks 1 to 39 and nothing in the place of block 40.
      EXPECT_EQ(read_file("-TMPFILE.$$$"),
                Bytes(sender.file.begin(), sender.file.begin() + 39 * 128));
    }
    if (c.ticks_per_frame > 1) {
      // The requests for block 40 are about 2 s apart.
      std::vector<int64_t> times;
      const auto& sent = pc_.line().sent();
      for (size_t i = first_reply; i + 2 < sent.size(); i += 3) {
        if (sent[i].byte == CRC_REQUEST && sent[i + 1].byte == 40) times.push_back(sent[i].at);
      }
      ASSERT_EQ(times.size(), static_cast<size_t>(c.ignore + 1));
      for (size_t i = 1; i < times.size(); ++i) {
        EXPECT_GE(times[i] - times[i - 1], 200);
        EXPECT_LE(times[i] - times[i - 1], 210);
      }
    }
    fs::remove("STREAM.BIN");
  }
}

TEST_F(Receiver, NoisyLineCostsOneRequestPerFaultAndStaysWithinTheSenderLimits) {
  struct Case {
    const char* what;
    bool overdrive;
    std::map<int32_t, Fault> faults;  // on the first sending of these blocks
    std::vector<int32_t> requested;
  };
  const Case cases[] = {
      {"Overdrive, two bad blocks",
       true,
       {{50, Fault::corrupt}, {200, Fault::corrupt}},
       {0, 50, 200, 301}},
      {"Overdrive, two lost frame starts",
       true,
       {{77, Fault::lose_start}, {150, Fault::lose_start}},
       {0, 77, 150, 301}},
      {"window of six, past block 256",
       false,
       {{10, Fault::corrupt},
        {20, Fault::lose_start},
        {256, Fault::corrupt},
        {270, Fault::lose_start}},
       {0, 10, 20, 256, 270, 301}},
      {"window of six, clean", false, {}, {0, 301}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SenderModel sender;
    sender.file = content(300 * 128 - 27, 17);
    sender.overdrive = c.overdrive;
    const auto faults = c.faults;
    sender.fault = [faults](int32_t block, int attempt) {
      const auto it = faults.find(block);
      return it != faults.end() && attempt == 1 ? it->second : Fault::none;
    };
    sender.attach(pc_);

    const Outcome out = receive();

    EXPECT_EQ(sender.requested, c.requested);
    EXPECT_FALSE(sender.failed);
    EXPECT_STREQ(out.name, "STREAM.BIN");
    EXPECT_EQ(read_file("STREAM.BIN"), sender.file);
    fs::remove("STREAM.BIN");
  }
}

}  // namespace

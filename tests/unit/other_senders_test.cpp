// The receiver against scripted plain XMODEM and YMODEM batch senders on the virtual line and
// the virtual clock: the exact bytes it answers with, its console, and the files it leaves; and
// the YMODEM block 0 told from a BRIVO header by its layout, both ways, over many headers.
#include "protocol/other_senders.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "platform/lines/memory_line.h"
#include "protocol/frames.h"
#include "protocol/header.h"
#include "protocol/receiver.h"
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
using brivo::STX;
using platform::MemoryLine;

Bytes content(size_t size, uint32_t seed) {
  std::mt19937 generator(seed);
  Bytes bytes(size);
  for (uint8_t& b : bytes) b = static_cast<uint8_t>(generator());
  return bytes;
}

Bytes read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), {});
}

Bytes frame(uint8_t start, int32_t number, const Bytes& body, bool crc) {
  return test_support::frame_bytes(start, number, body, crc);
}

Bytes numbered(uint8_t kind, int number) {
  const auto n = static_cast<uint8_t>(number);
  return {kind, n, static_cast<uint8_t>(n ^ 0xFF)};
}

Bytes concat(std::initializer_list<Bytes> parts) {
  Bytes all;
  for (const Bytes& p : parts) all.insert(all.end(), p.begin(), p.end());
  return all;
}

struct SentFile {
  std::string name;  // as the sender announces it
  Bytes data;
  uint64_t mtime = 0;  // seconds since 1970 UTC; 0: no date sent
};

// A YMODEM block 0 as lrzsz's sb builds it: name, NUL, "length mtime mode serial files-left
// bytes-left" with the mtime and mode in octal, the count of 128-byte blocks in the last two
// bytes. An empty name gives the block that ends the batch.
Bytes batch_header(const SentFile& file, size_t size = 128) {
  Bytes body(size, 0);
  if (file.name.empty()) return body;
  char numbers[96];
  std::snprintf(numbers, sizeof numbers, "%zu %llo 100644 0 1 %zu", file.data.size(),
                static_cast<unsigned long long>(file.mtime), file.data.size());
  std::string text = file.name + '\0' + numbers;
  std::copy(text.begin(), text.end(), body.begin());
  const size_t blocks = (file.data.size() + 127) / 128;
  body[127] = static_cast<uint8_t>(blocks);
  body[126] = static_cast<uint8_t>(blocks >> 8);
  return body;
}

// A plain XMODEM or YMODEM batch sender, byte by byte as lrzsz's sx and sb behave: it starts on
// 43h (CRC) or NAK (checksum), sends a block and reads the first byte that follows. ACK moves
// on; NAK or 43h sends the block again; any other byte is a stray reply, after which it lets ACKs
// pass and waits up to 10 s for a NAK or 43h before it sends the block again. A batch sender
// waits for 43h again after each header's ACK, and after each file's EOT for the next header.
class OtherSender {
 public:
  bool batch = false;
  // 1024-byte blocks after STX: a plain sender's to the end, fill and all; a batch sender's
  // while 1024 bytes are left, then 128-byte ones.
  bool long_blocks = false;
  bool checksum_only = false;  // starts on NAK only, as a sender without CRC
  bool long_header = false;    // block 0 of 1024 bytes, as for a long name
  std::vector<SentFile> files;
  // A frame (counted from 0 in the order they go out) whose body is spoiled on its way.
  std::function<bool(int)> spoil = [](int) { return false; };
  std::function<bool(int)> drop_reply = [](int) { return false; };  // by count of replies heard
  // A frame (counted as for spoil) whose SOH or STX is lost on its way.
  std::function<bool(int)> lose_start = [](int) { return false; };
  // The ACK of a file's EOT (files counted from 0) lost on its way.
  std::function<bool(int)> drop_eot_ack = [](int) { return false; };

  Bytes heard;  // every byte the receiver sent
  bool done = false;
  int frames_sent = 0;

  void attach(testing_pc::VirtualPc& pc) {
    clock_ = &pc.clock();
    build_items();
    pc.line().set_peer([this](MemoryLine& line) { on_line(line); });
  }

 private:
  enum class State { wait_start, wait_reply, stray, wait_data_start, done };
  enum class What { header, block, eot };
  struct Item {
    What what;
    Bytes body;  // header or block body; empty for EOT
    int32_t number = 0;
    bool last_of_batch = false;
  };

  void build_items() {
    for (const SentFile& file : files) {
      if (batch) items_.push_back({What::header, batch_header(file, long_header ? 1024 : 128), 0});
      size_t at = 0;
      int32_t number = 1;
      while (at < file.data.size()) {
        const bool long_block = long_blocks && (!batch || file.data.size() - at >= 1024);
        const size_t size = long_block ? 1024 : 128;
        Bytes body(size, 0x1A);
        const size_t n = std::min(size, file.data.size() - at);
        std::copy_n(file.data.begin() + static_cast<ptrdiff_t>(at), n, body.begin());
        items_.push_back({What::block, body, number++});
        at += n;
      }
      items_.push_back({What::eot, {}, 0});
    }
    if (batch) items_.push_back({What::header, batch_header({}), 0, true});
  }

  void on_line(MemoryLine& line) {
    for (uint8_t b : line.take_sent()) {
      heard.push_back(b);
      if (drop_reply(static_cast<int>(heard.size()) - 1)) continue;
      const bool eot_answered = state_ == State::wait_reply && items_[current_].what == What::eot;
      if (eot_answered && b == ACK && drop_eot_ack(eots_acked_++)) continue;
      take(b, line);
    }
    const bool waiting = state_ == State::wait_reply || state_ == State::stray;
    if (waiting && clock_->elapsed() - sent_at_ >= 1000) send_current(line);
  }

  void take(uint8_t b, MemoryLine& line) {
    const bool request = b == NAK || b == CRC_REQUEST;
    switch (state_) {
      case State::wait_start:
      case State::wait_data_start:
        if (b == NAK || (b == CRC_REQUEST && !checksum_only)) {
          if (!decided_) crc_ = b == CRC_REQUEST;
          decided_ = true;
          send_current(line);
        }
        break;
      case State::wait_reply:
        if (b == ACK) {
          acknowledged(line);
        } else if (request) {
          send_current(line);
        } else {
          state_ = State::stray;
        }
        break;
      case State::stray:
        if (request) send_current(line);
        break;
      case State::done:
        break;
    }
  }

  void acknowledged(MemoryLine& line) {
    const Item& item = items_[current_];
    ++current_;
    if (item.last_of_batch || current_ == items_.size()) {
      state_ = State::done;
      done = true;
    } else if (item.what == What::header) {
      state_ = State::wait_data_start;
    } else if (item.what == What::eot) {
      state_ = State::wait_start;
    } else {
      send_current(line);
    }
  }

  void send_current(MemoryLine& line) {
    const Item& item = items_[current_];
    Bytes bytes = {EOT};
    if (item.what != What::eot) {
      bytes = frame(item.body.size() == 1024 ? STX : SOH, item.number, item.body, crc_);
      if (spoil(frames_sent)) bytes[20] ^= 0x55;
      if (lose_start(frames_sent)) bytes.erase(bytes.begin());
      ++frames_sent;
    }
    line.send(bytes);
    sent_at_ = clock_->elapsed();
    state_ = State::wait_reply;
  }

  platform::VirtualClock* clock_ = nullptr;
  std::vector<Item> items_;
  size_t current_ = 0;
  State state_ = State::wait_start;
  bool crc_ = true;
  bool decided_ = false;
  int64_t sent_at_ = 0;
  int eots_acked_ = 0;
};

Bytes with_fill(Bytes data, size_t block) {
  data.resize((data.size() + block - 1) / block * block, 0x1A);
  return data;
}

std::string local_mtime(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return "missing";
  struct tm tm {};
  localtime_r(&st.st_mtime, &tm);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &tm);
  return text;
}

std::set<std::string> listing() {
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(".")) names.insert(entry.path().filename());
  return names;
}

class OtherSenders : public ::testing::Test {
 protected:
  OtherSenders() {
    char pattern[] = "/tmp/other-senders-test-XXXXXX";
    root_ = ::mkdtemp(pattern);
    previous_dir_ = fs::current_path();
    fs::current_path(root_);
    brivo::overdrive_enabled = 0;
    brivo::plain_file_name.clear();
    brivo::other_senders::end_batch();
    pc_.open_port();
  }
  ~OtherSenders() override {
    brivo::plain_file_name.clear();
    brivo::other_senders::end_batch();
    fs::current_path(previous_dir_);
    fs::remove_all(root_);
  }

  struct Batch {
    std::vector<std::string> names;  // what each call returned until the first none
    std::string console;
    bool ended = false;
  };
  Batch receive_batch() {
    Batch batch;
    testing_pc::Stdout out;
    while (const char* name = brivo::receive_one_file()) batch.names.emplace_back(name);
    pc_.line().pump();
    batch.ended = brivo::batch_ended;
    batch.console = out.text();
    return batch;
  }

  testing_pc::VirtualPc pc_;
  std::string root_;
  fs::path previous_dir_;
};

TEST_F(OtherSenders, PlainSenderIsAskedAgainByOneByteAndItsFileKeepsItsFill) {
  struct Case {
    const char* what;
    bool long_blocks;
    bool checksum_only;
    size_t size;
    size_t block;
  };
  const Case cases[] = {
      {"CRC, 128-byte blocks", false, false, 300, 128},
      {"checksum, 128-byte blocks", false, true, 300, 128},
      {"CRC, 1024-byte blocks", true, false, 2100, 1024},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    OtherSender sender;
    sender.long_blocks = c.long_blocks;
    sender.checksum_only = c.checksum_only;
    sender.files = {{"", content(c.size, 5)}};
    sender.attach(pc_);
    pc_.line().take_sent();

    const Batch batch = receive_batch();

    // The numbered requests, the request again by one byte once the line is quiet, one ACK per
    // block, and the EOT asked for again before its ACK.
    const uint8_t request = c.checksum_only ? NAK : CRC_REQUEST;
    Bytes expected;
    std::string console;
    if (c.checksum_only) {
      for (int i = 0; i < 9; ++i) expected = concat({expected, numbered(CRC_REQUEST, 0)});
      console = "  NAK block 0 Init \r";
      for (int i = 0; i < 8; ++i) console += "  NAK block 0 Time \r";
      console += "  NAK block 0 Time \r";
    } else {
      console = "  NAK block 0 Init \r";
    }
    expected = concat({expected, numbered(request, 0), numbered(request, 0), {request}});
    console +=
        "  NAK block 0      \r  Receiving UNNAMED from an XMODEM sender\n"
        "  NAK block 1      \r";
    const size_t blocks = (c.size + c.block - 1) / c.block;
    for (size_t k = 1; k <= blocks; ++k) {
      expected.push_back(ACK);
      console += "  ACK block " + std::to_string(k) + "      \r";
    }
    expected = concat({expected, {NAK, ACK}});
    console += "  NAK EOT         \r  ACK EOT\r";
    EXPECT_EQ(sender.heard, expected);
    EXPECT_EQ(batch.console, console);
    EXPECT_TRUE(sender.done);
    ASSERT_EQ(batch.names, std::vector<std::string>{"UNNAMED"});
    EXPECT_TRUE(batch.ended);
    EXPECT_EQ(read_file("UNNAMED"), with_fill(sender.files[0].data, c.block));
    fs::remove("UNNAMED");
    EXPECT_EQ(listing(), std::set<std::string>{});
  }
}

TEST_F(OtherSenders, PlainSendersFileTakesTheGivenNameOrAFreeUnnamedOne) {
  struct Case {
    std::string given;
    std::vector<std::string> existing;
    std::string stored;
  };
  const Case cases[] = {
      {"", {}, "UNNAMED"},
      {"", {"UNNAMED"}, "UNNAMED~1"},
      {"", {"UNNAMED", "UNNAMED~1"}, "UNNAMED~2"},
      {"given.bin", {"given.bin"}, "given.bin"},  // a given name replaces, as a sent one does
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.stored);
    for (const std::string& name : c.existing) std::ofstream(name) << "older";
    brivo::plain_file_name = c.given;
    OtherSender sender;
    sender.files = {{"", content(200, 6)}};
    sender.attach(pc_);
    const time_t before = std::time(nullptr);

    const Batch batch = receive_batch();

    ASSERT_EQ(batch.names, std::vector<std::string>{c.stored});
    EXPECT_NE(batch.console.find("  Receiving " + c.stored + " from an XMODEM sender\n"),
              std::string::npos);
    EXPECT_EQ(read_file(c.stored), with_fill(sender.files[0].data, 128));
    struct stat st {};
    ASSERT_EQ(::stat(c.stored.c_str(), &st), 0);
    EXPECT_GE(st.st_mtime, before);  // dated at its arrival
    for (const std::string& name : c.existing) {
      if (name != c.stored) {
        EXPECT_EQ(read_file(name), Bytes({'o', 'l', 'd', 'e', 'r'}));
      }
    }
    for (const auto& entry : fs::directory_iterator(".")) fs::remove(entry.path());
  }
}

TEST_F(OtherSenders, PlainSenderRecoversFromASpoiledBlockAndALostAck) {
  OtherSender sender;
  sender.files = {{"", content(600, 7)}};
  sender.spoil = [](int frame) { return frame == 3; };  // block 2's first copy
  // The ACK of block 3: the sender waits, then sends block 3 again, a duplicate.
  sender.drop_reply = [](int k) { return k == 10; };
  sender.attach(pc_);

  const Batch batch = receive_batch();

  ASSERT_EQ(batch.names, std::vector<std::string>{"UNNAMED"});
  EXPECT_NE(batch.console.find("  NAK block 2 CRC  \r  ACK block 2      \r"), std::string::npos);
  EXPECT_NE(batch.console.find("  ACK block 3      \r  NAK block 4 Time \r  ACK block 3 Dup  \r"
                               "  ACK block 4      \r"),
            std::string::npos);
  EXPECT_EQ(read_file("UNNAMED"), with_fill(sender.files[0].data, 128));
}

// After a lost frame start the hunt runs through the block's body: the 04h 04h there have the
// rest of the body right behind them, and are no EOT of the sender's.
TEST_F(OtherSenders, EotBytesInTheBodyOfAFrameWhoseStartWasLostEndNothing) {
  Bytes data(128, 'A');
  data.insert(data.end(), {EOT, EOT});
  data.insert(data.end(), 126, 'B');
  data.insert(data.end(), 128, 'C');
  for (const int lost : {2, 3}) {  // block 2, first copy; block 3, first copy
    SCOPED_TRACE(lost);
    std::ofstream("got.bin") << "an older got.bin";
    brivo::plain_file_name = "got.bin";
    OtherSender sender;
    sender.files = {{"", data}};
    sender.lose_start = [lost](int frame) { return frame == lost; };
    sender.attach(pc_);

    const Batch batch = receive_batch();

    EXPECT_EQ(batch.names, std::vector<std::string>{"got.bin"}) << batch.console;
    EXPECT_EQ(read_file("got.bin"), data);
    EXPECT_TRUE(sender.done);
  }
}

// A batch ends only with its empty header: an EOT that the sender repeats because our ACK of it
// was lost belongs to the file before, whichever file it was.
TEST_F(OtherSenders, BatchSenderRepeatingAnEotWhoseAckWasLostEndsNoBatch) {
  for (const int lost : {0, 1, 2}) {
    SCOPED_TRACE(lost);
    OtherSender sender;
    sender.batch = true;
    sender.files = {
        {"y0.bin", content(300, 10)}, {"y1.bin", content(129, 11)}, {"y2.bin", content(1, 12)}};
    sender.drop_eot_ack = [lost](int eot) { return eot == lost; };
    sender.attach(pc_);

    const Batch batch = receive_batch();

    EXPECT_TRUE(sender.done);
    EXPECT_TRUE(batch.ended);
    EXPECT_EQ(batch.names, (std::vector<std::string>{"y0.bin", "y1.bin", "y2.bin"}))
        << batch.console;
    for (size_t i = 0; i < 3; ++i) EXPECT_EQ(read_file(sender.files[i].name), sender.files[i].data);
    for (const auto& entry : fs::directory_iterator(".")) fs::remove(entry.path());
  }
}

// A YMODEM date is seconds since 1970 UTC: it is kept to the second, and past 2100 and 2107.
TEST_F(OtherSenders, BatchSenderDatesKeepTheirSecondAndTheirYear) {
  const uint64_t dates[] = {1590736091, 4102444801, 4260211199, 5000000001};
  OtherSender sender;
  sender.batch = true;
  for (size_t i = 0; i < std::size(dates); ++i) {
    sender.files.push_back({"d" + std::to_string(i), content(10, 20 + i), dates[i]});
  }
  sender.attach(pc_);

  const Batch batch = receive_batch();

  ASSERT_EQ(batch.names.size(), std::size(dates)) << batch.console;
  for (size_t i = 0; i < std::size(dates); ++i) {
    struct stat st {};
    ASSERT_EQ(::stat(sender.files[i].name.c_str(), &st), 0);
    EXPECT_EQ(static_cast<uint64_t>(st.st_mtime), dates[i]) << sender.files[i].name;
  }
}

// Names that reduce alike in one batch: every file is kept, the later ones numbered.
TEST_F(OtherSenders, BatchSenderNamesThatReduceAlikeKeepEveryFile) {
  const std::string long_a = std::string(99, 'n') + "a";
  const std::string long_b = std::string(99, 'n') + "b";
  struct Case {
    std::vector<std::string> sent;
    std::vector<std::string> stored;
  };
  const Case cases[] = {
      {{"a/x", "b/x"}, {"x", "x~1"}},
      {{"q\x1b", "q\x07"}, {"q_", "q_~1"}},
      {{".", "..", "/"}, {"UNNAMED", "UNNAMED~1", "UNNAMED~2"}},
      {{"d/r.txt", "e/r.txt", "f/r.txt"}, {"r.txt", "r~1.txt", "r~2.txt"}},
      {{long_a, long_b}, {std::string(99, 'n'), std::string(97, 'n') + "~1"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sent[0]);
    OtherSender sender;
    sender.batch = true;
    for (size_t i = 0; i < c.sent.size(); ++i) {
      sender.files.push_back({c.sent[i], content(100 + i, static_cast<uint32_t>(i))});
    }
    sender.attach(pc_);

    const Batch batch = receive_batch();

    EXPECT_TRUE(batch.ended);
    EXPECT_EQ(batch.names, c.stored);
    EXPECT_EQ(listing(), std::set<std::string>(c.stored.begin(), c.stored.end()));
    for (size_t i = 0; i < c.stored.size(); ++i) {
      EXPECT_EQ(read_file(c.stored[i]), sender.files[i].data) << c.stored[i];
    }
    EXPECT_NE(
        batch.console.find(c.stored[0] + " came earlier in this batch: this one is stored as " +
                           c.stored[1] + "\n"),
        std::string::npos)
        << batch.console;
    for (const auto& entry : fs::directory_iterator(".")) fs::remove(entry.path());
  }
}

// The other senders as they behave, with every reply byte of a clean run lost in turn, and
// every frame's start lost and every frame spoiled in turn: what the receiver stores under a
// final name is a file that was sent, whole, it counts no file it did not store whole, and a
// batch it ends as complete holds every file.
TEST_F(OtherSenders, EveryLostReplyOrFrameOfAnOtherSenderKeepsTheInvariant) {
  struct Config {
    const char* what;
    bool batch;
    bool long_blocks;
  };
  const Config configs[] = {{"XMODEM", false, false},
                            {"XMODEM-1K", false, true},
                            {"YMODEM", true, false},
                            {"YMODEM-1K", true, true}};
  for (const Config& config : configs) {
    SCOPED_TRACE(config.what);
    const auto make_sender = [&config] {
      auto sender = std::make_unique<OtherSender>();
      sender->batch = config.batch;
      sender->long_blocks = config.long_blocks;
      sender->files = {{config.batch ? "one.bin" : "", content(1100, 5)}};
      if (config.batch) sender->files.push_back({"two.bin", content(129, 6)});
      return sender;
    };
    const auto clean = make_sender();
    clean->attach(pc_);
    ASSERT_EQ(receive_batch().names.size(), clean->files.size());
    const int replies = static_cast<int>(clean->heard.size());
    const int frames = clean->frames_sent;
    for (const auto& entry : fs::directory_iterator(".")) fs::remove(entry.path());

    struct Run {
      std::string what;
      std::function<void(OtherSender&)> fault;
    };
    std::vector<Run> runs;
    for (int k = 0; k < replies; ++k) {
      runs.push_back({"reply byte " + std::to_string(k) + " lost",
                      [k](OtherSender& s) { s.drop_reply = [k](int at) { return at == k; }; }});
    }
    for (int f = 0; f < frames; ++f) {
      runs.push_back({"frame " + std::to_string(f) + " without its start",
                      [f](OtherSender& s) { s.lose_start = [f](int at) { return at == f; }; }});
      runs.push_back({"frame " + std::to_string(f) + " spoiled",
                      [f](OtherSender& s) { s.spoil = [f](int at) { return at == f; }; }});
    }
    for (const Run& run : runs) {
      SCOPED_TRACE(run.what);
      pc_.line().purge_input();
      pc_.line().take_sent();
      const auto sender = make_sender();
      run.fault(*sender);
      sender->attach(pc_);
      brivo::plain_file_name = config.batch ? "" : "got.bin";

      const Batch batch = receive_batch();

      size_t whole = 0;
      for (const auto& entry : fs::directory_iterator(".")) {
        const std::string name = entry.path().filename();
        if (name.rfind("-TMPFILE.", 0) == 0) continue;
        bool sent = false;
        for (const SentFile& f : sender->files) {
          const Bytes expected =
              config.batch ? f.data : with_fill(f.data, config.long_blocks ? 1024 : 128);
          const std::string stored = config.batch ? f.name : "got.bin";
          sent = sent || (name == stored && read_file(name) == expected);
        }
        EXPECT_TRUE(sent) << name << " is no file that was sent\n" << batch.console;
        whole += sent ? 1 : 0;
      }
      EXPECT_LE(batch.names.size(), whole) << batch.console;
      if (batch.ended) {
        EXPECT_EQ(whole, sender->files.size()) << batch.console;
      }
      for (const auto& entry : fs::directory_iterator(".")) fs::remove(entry.path());
      pc_.line().set_peer(nullptr);
    }
  }
}

TEST_F(OtherSenders, BatchSenderGivesNamesExactLengthsAndDatesAndEndsWithAnEmptyName) {
  for (const int blocks : {128, 1024, 1024 + 1}) {
    SCOPED_TRACE(blocks == 128    ? "128-byte blocks"
                 : blocks == 1024 ? "1024-byte blocks"
                                  : "and header");
    OtherSender sender;
    sender.batch = true;
    sender.long_blocks = blocks != 128;
    sender.long_header = blocks > 1024;
    sender.files = {{"first.txt", content(300, 1), 1590736090},   // 2020-05-29 07:08:10 UTC
                    {"dir/sub/second.bin", content(2500, 2), 0},  // no date
                    {"empty", {}, 1000000000}};                   // 2001-09-09 01:46:40 UTC
    sender.attach(pc_);
    pc_.line().take_sent();
    const time_t before = std::time(nullptr);

    const Batch batch = receive_batch();

    EXPECT_TRUE(sender.done);
    EXPECT_EQ(batch.names, (std::vector<std::string>{"first.txt", "second.bin", "empty"}));
    EXPECT_TRUE(batch.ended);
    EXPECT_EQ(read_file("first.txt"), sender.files[0].data);
    EXPECT_EQ(read_file("second.bin"), sender.files[1].data);
    EXPECT_EQ(fs::file_size("empty"), 0u);
    char expected_date[32];
    for (const auto& [name, mtime] :
         {std::pair{"first.txt", time_t{1590736090}}, std::pair{"empty", time_t{1000000000}}}) {
      struct tm tm {};
      localtime_r(&mtime, &tm);
      std::strftime(expected_date, sizeof expected_date, "%Y-%m-%d %H:%M:%S", &tm);
      EXPECT_EQ(local_mtime(name), expected_date) << name;
    }
    struct stat st {};
    ASSERT_EQ(::stat("second.bin", &st), 0);
    EXPECT_GE(st.st_mtime, before);
    EXPECT_EQ(listing(), (std::set<std::string>{"first.txt", "second.bin", "empty"}));
    // The first header is asked for again by one byte; every later one by one byte at once.
    const Bytes opening = concat({numbered(CRC_REQUEST, 0), {CRC_REQUEST, ACK, CRC_REQUEST}});
    ASSERT_GE(sender.heard.size(), opening.size());
    EXPECT_EQ(Bytes(sender.heard.begin(), sender.heard.begin() + 6), opening);
    const Bytes end = {NAK, ACK, CRC_REQUEST, ACK};  // the last EOT, then the empty header
    EXPECT_EQ(Bytes(sender.heard.end() - 4, sender.heard.end()), end);
    EXPECT_EQ(std::count(sender.heard.begin(), sender.heard.end(), 0xFF), 1);
    EXPECT_NE(batch.console.find("  NAK block 0 Init \r  NAK block 0      \r"
                                 "  Receiving first.txt, 300 bytes, from a YMODEM sender\n"
                                 "  ACK block 0      \r  ACK block 1      \r"),
              std::string::npos);
    EXPECT_NE(batch.console.find("  Receiving second.bin, 2500 bytes, from a YMODEM sender\n"),
              std::string::npos);
    for (const auto& entry : fs::directory_iterator(".")) fs::remove(entry.path());
  }
}

TEST_F(OtherSenders, BatchSenderRecoversFromSpoiledHeaderAndBlock) {
  OtherSender sender;
  sender.batch = true;
  sender.long_blocks = true;
  sender.files = {{"noisy.bin", content(3000, 3), 1590736090}};
  // The header's copy asked for by one byte, and the first 1024-byte block.
  sender.spoil = [](int frame) { return frame == 1 || frame == 3; };
  sender.attach(pc_);

  const Batch batch = receive_batch();

  EXPECT_EQ(batch.names, std::vector<std::string>{"noisy.bin"});
  EXPECT_NE(batch.console.find("  NAK block 0 CRC  \r  Receiving noisy.bin"), std::string::npos);
  EXPECT_NE(batch.console.find("  NAK block 1 CRC  \r  ACK block 1      \r"), std::string::npos);
  EXPECT_EQ(read_file("noisy.bin"), sender.files[0].data);
}

// The bytes of a BRIVO reception do not change: a block 1 in place of a lost header, even
// twice (with an EOT after each, or with more frames right behind), and a 1024-byte frame once
// a header has been taken, are no plain sender's.
TEST_F(OtherSenders, BrivoReceptionNeverTakesStxOrALostHeadersBlockOneForAPlainSender) {
  BlockBody header{};
  brivo::file_info info;
  info.name = "ONE.BIN";
  info.length = 100;
  brivo::build_header(header, info, "BRIVO 1.20", 0);
  const Bytes data = content(100, 4);
  Bytes block(128, 0x1A);
  std::copy(data.begin(), data.end(), block.begin());
  const Bytes header_frame = frame(SOH, 0, Bytes(header.begin(), header.end()), true);
  const Bytes block_frame = frame(SOH, 1, block, true);
  Bytes header_lost = header_frame;
  header_lost.erase(header_lost.begin());
  Bytes long_block = frame(STX, 1, with_fill(data, 1024), true);

  // A windowed BRIVO sender of a one-block file sends header, block 1 and EOT for a request, and
  // the header's frame start is lost twice; the third time only the header comes, and after its
  // ACK a 1024-byte block 1.
  int requests = 0;
  pc_.line().set_peer([&](MemoryLine& line) {
    const Bytes sent = line.sent_bytes();
    while (static_cast<int>(sent.size()) >= 3 * (requests + 1)) {
      const uint8_t kind = sent[3 * static_cast<size_t>(requests)];
      const uint8_t number = sent[3 * static_cast<size_t>(requests) + 1];
      ++requests;
      if (kind == CRC_REQUEST && number == 0) {
        line.send(requests <= 2 ? concat({header_lost, block_frame, {EOT}}) : header_frame);
      } else if (kind == ACK && number == 0) {
        line.send(long_block);
      } else if (kind == CRC_REQUEST && number == 1) {
        line.send(block_frame);
      } else if ((kind == ACK && number == 1) || (kind == CRC_REQUEST && number == 2)) {
        line.send({EOT});
      }
    }
  });
  testing_pc::Stdout out;

  const char* name = brivo::receive_one_file();
  pc_.line().pump();
  const std::string console = out.text();

  ASSERT_STREQ(name, "ONE.BIN") << console;
  EXPECT_EQ(read_file("ONE.BIN"), data);
  EXPECT_EQ(pc_.line().sent_bytes(),
            concat({numbered(CRC_REQUEST, 0), numbered(CRC_REQUEST, 0), numbered(CRC_REQUEST, 0),
                    numbered(ACK, 0), numbered(CRC_REQUEST, 1), numbered(ACK, 1),
                    numbered(CRC_REQUEST, 2), numbered(ACK, 2)}));
  EXPECT_EQ(console.find("XMODEM"), std::string::npos);

  // Block 1 twice with nothing between, the header after them already on its way.
  fs::remove("ONE.BIN");
  pc_.line().set_peer(nullptr);
  pc_.line().take_sent();
  pc_.line().send(
      concat({header_lost, block_frame, block_frame, header_frame, block_frame, {EOT}, {EOT}}));
  testing_pc::Stdout again;
  brivo::new_receive_batch();  // a batch of its own
  name = brivo::receive_one_file();
  pc_.line().pump();
  const std::string second = again.text();
  ASSERT_STREQ(name, "ONE.BIN") << second;
  EXPECT_EQ(read_file("ONE.BIN"), data);
  EXPECT_EQ(
      pc_.line().take_sent(),
      concat({numbered(CRC_REQUEST, 0), numbered(CRC_REQUEST, 0), numbered(CRC_REQUEST, 0),
              numbered(ACK, 0), numbered(ACK, 1), numbered(CRC_REQUEST, 2), numbered(ACK, 2)}));
  EXPECT_EQ(second.find("XMODEM"), std::string::npos);
}

// Headers as the BRIVO sender builds them, with random names, lengths, dates and Overdrive,
// and YMODEM block 0s as a batch sender builds them, with random names, lengths and dates.
TEST(BatchHeaderLayout, NoBrivoHeaderIsEverReadAsYmodemAndEveryYmodemHeaderIs) {
  std::mt19937 generator(13);
  const std::string letters =
      "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789 ._-~$#!()+,;=@[]{}";
  auto random_name = [&](size_t longest) {
    std::string name(1 + generator() % longest, ' ');
    for (char& c : name) c = letters[generator() % letters.size()];
    return name;
  };
  brivo::other_senders::BatchHeader read;
  for (int i = 0; i < 200000; ++i) {
    brivo::file_info info;
    info.name = random_name(40);  // shortened to the field as the sender does
    const uint32_t bits = generator();
    info.length = i % 4 == 0 ? bits % 1000 : static_cast<int64_t>(bits & 0x7FFFFFFF);
    info.seconds = i % 8 == 0 ? 0 : static_cast<uint32_t>(generator());
    BlockBody body{};
    brivo::build_header(body, info, "BRIVO 1.20", static_cast<int16_t>(i % 2));
    ASSERT_FALSE(brivo::other_senders::read_batch_header(body.data(), body.size(), read))
        << info.name << " " << info.length << " " << info.seconds;
    ASSERT_FALSE(brivo::other_senders::spoiled_batch_header(body.data(), body.size()))
        << info.name << " " << info.length << " " << info.seconds;
  }
  for (int i = 0; i < 200000; ++i) {
    SentFile file;
    file.name = random_name(90);
    file.data.resize(i % 3 == 0 ? generator() % 300 : 0);
    const uint64_t mtime = i % 5 == 0 ? 0 : generator();
    file.mtime = mtime;
    const Bytes body = batch_header(file, i % 7 == 0 ? 1024 : 128);
    ASSERT_TRUE(brivo::other_senders::read_batch_header(body.data(), body.size(), read))
        << file.name;
    EXPECT_EQ(read.name, file.name);
    EXPECT_EQ(read.length, static_cast<int64_t>(file.data.size()));
    EXPECT_EQ(read.date, mtime);
  }
}

// A block 0 of text that misses the layout is neither a YMODEM header nor a BRIVO one, where its
// text reaches the BRIVO name field at offset 8 (a name of 8 bytes or more): a shorter name and
// its numbers can be a BRIVO header of a large file.
TEST(BatchHeaderLayout, TextThatMissesTheLayoutIsNoBrivoHeaderEither) {
  for (const std::string name : {"14000000000", "a_rather_long_name_of_a_file.txt"}) {
    for (const std::string length : {"-5", "0x10", "12abc", "+7"}) {
      SCOPED_TRACE(name + " " + length);
      Bytes body(128, 0);
      const std::string text = name + '\0' + length + " 14 100644";
      std::copy(text.begin(), text.end(), body.begin());
      brivo::other_senders::BatchHeader read;
      EXPECT_FALSE(brivo::other_senders::read_batch_header(body.data(), body.size(), read));
      EXPECT_TRUE(brivo::other_senders::spoiled_batch_header(body.data(), body.size()));
    }
  }
}

TEST(BatchHeaderLayout, OnlyTheTextLayoutIsAHeader) {
  struct Case {
    std::string text;  // the start of a 128-byte body, NUL after it
    bool header;
    int64_t length;
    uint64_t date;
  };
  auto text = [](std::string name, const std::string& numbers) { return name + '\0' + numbers; };
  const Case cases[] = {
      {text("a.txt", "300"), true, 300, 0},
      {text("a.txt", "300 "), true, 300, 0},
      {text("a.txt", "300 17 100644"), true, 300, 15},
      {text("a.txt", "300 19 100644"), true, 300, 0},  // a date that is not octal
      {text("a b", "0"), true, 0, 0},
      {text("a.txt", ""), false, 0, 0},                     // no length
      {text("a.txt", "30x"), false, 0, 0},                  // text after the numbers
      {text("a.txt", "30  1"), false, 0, 0},                // two spaces
      {text("a.txt", "1234567890123456789"), false, 0, 0},  // 19 digits
      {text("a.txt", text("300", "x")), false, 0, 0},       // more after the NUL
      {text("", "300"), false, 0, 0},                       // no name
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    Bytes body(128, 0);
    std::copy(c.text.begin(), c.text.end(), body.begin());
    brivo::other_senders::BatchHeader read;
    ASSERT_EQ(brivo::other_senders::read_batch_header(body.data(), body.size(), read), c.header);
    if (!c.header) continue;
    EXPECT_EQ(read.length, c.length);
    EXPECT_EQ(read.date, c.date);
  }
}

}  // namespace

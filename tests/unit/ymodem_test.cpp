// The sender against plain receivers on the virtual line: a YMODEM receiver takes a whole batch
// with names, lengths and dates, a receiver that takes no 1024-byte frames still gets its file,
// a BRIVO receiver whose request lost its number never gets block 0 in a frame it would read,
// a YMODEM receiver's cancel and its going at the end of the batch, and a ZMODEM receiver told
// from its opening.
#include "protocol/ymodem.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <span>
#include <string>
#include <vector>

#include "protocol/frames.h"
#include "protocol/header.h"
#include "protocol/sender.h"
#include "protocol/settings.h"
#include "shell/batch.h"
#include "support/virtual_pc.h"

namespace {

constexpr uint8_t kCan = 0x18;

// A frame or EOT as it reached the receiver.
struct Frame {
  bool eot = false;
  bool sound = false;
  int number = 0;
  std::vector<uint8_t> body;  // 128 or 1024 bytes
};

uint16_t crc_of(const uint8_t* data, size_t n) {
  uint16_t crc = 0;
  for (size_t i = 0; i < n; ++i) {
    crc = static_cast<uint16_t>(crc ^ (data[i] << 8));
    for (int bit = 0; bit < 8; ++bit) {
      crc = static_cast<uint16_t>((crc & 0x8000) ? (crc << 1) ^ 0x1021 : crc << 1);
    }
  }
  return crc;
}

// A YMODEM batch receiver in CRC mode, as rb is: 43h for each header, ACK for block 0 and then
// 43h for block 1, ACK or NAK for every block, ACK for the EOT, the batch ended by an empty block
// 0. It stores each file under its name, cut to its length. Or, with `numbered_opening`, a BRIVO
// receiver whose first request lost its number and complement: it takes no 1024-byte frame, asks
// again with 43 00 FF after three quiet seconds, and reads every 128-byte block 0 as its header.
class PlainPeer {
 public:
  explicit PlainPeer(testing_pc::VirtualPc& pc) : pc_(pc) {
    pc.line().set_peer([this](platform::MemoryLine& line) {
      for (uint8_t b : line.take_sent()) take(b);
      if (retry_at_ >= 0 && pc_.clock().elapsed() >= retry_at_) {
        retry_at_ = -1;
        send({0x00, brivo::CRC_REQUEST});  // a byte of noise first: the request waits on the line
      }
      if (asked_at_ >= 0 && numbered_opening && pc_.clock().elapsed() - asked_at_ >= 300) {
        asked_at_ = pc_.clock().elapsed();
        send({brivo::CRC_REQUEST, 0x00, 0xFF});
      }
    });
  }

  bool long_frames = true;         // false: a 1024-byte frame is passed over, then refused
  bool numbered_opening = false;   // a BRIVO receiver, as above
  int cancel_at = -1;              // the data block answered with CAN CAN
  bool ack_end = true;             // false: the end of the batch's ACK is lost as it leaves
  bool leaves = false;             // its carrier goes once it has the end of the batch
  int refuse_once = -1;            // the data block refused once as if spoiled
  // Hundredths after each refusal in which it clears its input, as rb does just after its NAK,
  // late when it is slow: a block sent back within them loses its head.
  int clears_after_refusal = 0;
  // Its first EOT is swallowed, as rb's clearing of its input as it asks for block 1 may do
  // with an EOT that follows the request at once; it asks again 10 s later.
  bool swallows_first_eot = false;

  std::vector<Frame> frames;
  struct File {
    std::string name;
    std::string fields;  // the text after the name's NUL
    std::string data;
  };
  std::vector<File> files;
  bool batch_ended = false;

  void start() {
    asked_at_ = pc_.clock().elapsed();
    send({numbered_opening ? brivo::CRC_REQUEST : brivo::CRC_REQUEST});
  }

 private:
  void send(std::initializer_list<uint8_t> bytes) { pc_.line().send(bytes); }

  void take(uint8_t b) {
    if (pc_.clock().elapsed() < clears_until_) return;
    if (partial_.empty()) {
      if (b == brivo::EOT) {
        Frame eot;
        eot.eot = true;
        return frame_done(eot);
      }
      if (b == brivo::SOH || b == brivo::STX) partial_.push_back(b);
      return;
    }
    partial_.push_back(b);
    const size_t size = partial_[0] == brivo::STX ? 1024 : 128;
    if (partial_.size() < size + 5) return;
    Frame f;
    f.number = partial_[1];
    f.body.assign(partial_.begin() + 3, partial_.begin() + 3 + static_cast<ptrdiff_t>(size));
    const uint16_t crc = crc_of(f.body.data(), size);
    f.sound = (partial_[1] ^ 0xFF) == partial_[2] && partial_[size + 3] == (crc >> 8) &&
              partial_[size + 4] == (crc & 0xFF);
    partial_.clear();
    frame_done(f);
  }

  void frame_done(const Frame& f) {
    frames.push_back(f);
    if (numbered_opening) return as_brivo(f);
    if (!f.eot && f.body.size() == 1024 && !long_frames) return send({brivo::CRC_REQUEST});
    if (f.eot) {
      if (!in_file_) return;
      if (swallows_first_eot) {
        swallows_first_eot = false;
        retry_at_ = pc_.clock().elapsed() + 1000;
        return;
      }
      in_file_ = false;
      send({brivo::ACK, brivo::CRC_REQUEST});  // and the request for the next header
      return;
    }
    if (!f.sound) return in_file_ ? refuse() : send({brivo::CRC_REQUEST});
    if (!in_file_ && f.number == 0) {
      if (f.body[0] == 0) {
        batch_ended = true;
        if (ack_end) send({brivo::ACK});
        if (leaves) pc_.line().set_carrier(false);
        return;
      }
      const auto nul = std::find(f.body.begin(), f.body.end(), 0);
      File file{std::string(f.body.begin(), nul), std::string(nul + 1, std::find(nul + 1, f.body.end(), 0)), ""};
      length_ = std::stoll(file.fields);
      files.push_back(file);
      in_file_ = true;
      expected_ = 1;
      send({brivo::ACK, brivo::CRC_REQUEST});
      return;
    }
    if (in_file_ && f.number == (expected_ & 0xFF)) {
      if (expected_ == cancel_at) return send({kCan, kCan});
      if (expected_ == refuse_once) {
        refuse_once = -1;
        return refuse();
      }
      std::string& data = files.back().data;
      const size_t keep = std::min<size_t>(f.body.size(), static_cast<size_t>(length_) - data.size());
      data.append(f.body.begin(), f.body.begin() + static_cast<ptrdiff_t>(keep));
      expected_ += 1;
      send({brivo::ACK});
    }
  }

  void refuse() {
    send({brivo::NAK});
    clears_until_ = pc_.clock().elapsed() + clears_after_refusal;
  }

  // What a BRIVO receiver of the DOS program makes of it: only SOH frames are frames to it.
  void as_brivo(const Frame& f) {
    if (f.eot || f.body.size() != 128 || f.number != 0 || !f.sound) return;
    files.push_back({"(header)", "", std::string(f.body.begin(), f.body.end())});
    asked_at_ = -1;
  }

  testing_pc::VirtualPc& pc_;
  std::vector<uint8_t> partial_;
  bool in_file_ = false;
  int64_t length_ = 0;
  int expected_ = 1;
  int64_t asked_at_ = -1;
  int64_t retry_at_ = -1;
  int64_t clears_until_ = -1;
};

class YmodemTest : public testing::Test {
 protected:
  void SetUp() override {
    char name[] = "/tmp/ymodem_test.XXXXXX";
    ASSERT_NE(mkdtemp(name), nullptr);
    dir_ = name;
    brivo::overdrive_enabled = 0;
    brivo::sender_name = "BRIVO 1.20";
    brivo::batch = brivo::batch_state::open;
    brivo::ymodem::batch_receiver = brivo::ymodem::plain_receiver::unknown;
    pc_.open_port();
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  std::string write_file(const std::string& name, size_t size) {
    std::string data(size, '\0');
    for (size_t i = 0; i < size; ++i) data[i] = static_cast<char>((i * 31 + i / 1024) & 0xFF);
    std::ofstream(dir_ + "/" + name, std::ios::binary) << data;
    return data;
  }
  // Sends the named files as one argument, then ends the batch; the count line and the end's
  // result, with all that was printed in `text`.
  int transmit(const std::vector<std::string>& names, std::string& text) {
    std::string argument;
    for (const std::string& n : names) argument += (argument.empty() ? "" : ",") + dir_ + "/" + n;
    std::vector<char> buffer(argument.begin(), argument.end());
    buffer.push_back('\0');
    testing_pc::Stdout out;
    const brivo::transmit_result r = brivo::transmit_argument(buffer.data());
    const int ended = brivo::end_batch();
    brivo::print_sent(r.sent);
    text = out.text();
    return r.sent == static_cast<int>(names.size()) && ended == 1 ? 0 : 1;
  }
  std::string fields_of(const std::string& name, size_t size) const {
    struct stat st {};
    EXPECT_EQ(stat((dir_ + "/" + name).c_str(), &st), 0);
    char text[64];
    std::snprintf(text, sizeof text, "%zu %llo %o", size,
                  static_cast<unsigned long long>(st.st_mtime), st.st_mode);
    return text;
  }

  testing_pc::VirtualPc pc_;
  std::string dir_;
};

// A batch into a YMODEM receiver: every file under its whole name with its length, date and
// mode; 1024-byte blocks while more than 896 bytes are left, then 128; block 0 in a 1024-byte
// frame only until the receiver has shown itself, and the batch ended with an empty block 0.
TEST_F(YmodemTest, ABatchGoesWholeWithNamesLengthsAndDates) {
  const std::vector<std::string> names = {"an empty file with a long name.dat", "b129.bin",
                                          "two thousand five hundred bytes.bin"};
  const std::vector<size_t> sizes = {0, 129, 2500};
  std::vector<std::string> data;
  for (size_t i = 0; i < names.size(); ++i) data.push_back(write_file(names[i], sizes[i]));
  PlainPeer rx(pc_);
  rx.start();
  std::string text;
  EXPECT_EQ(transmit(names, text), 0) << text;
  ASSERT_EQ(rx.files.size(), 3u) << text;
  for (size_t i = 0; i < names.size(); ++i) {
    EXPECT_EQ(rx.files[i].name, names[i]);
    EXPECT_EQ(rx.files[i].fields, fields_of(names[i], sizes[i]));
    EXPECT_TRUE(rx.files[i].data == data[i]) << names[i];
  }
  EXPECT_TRUE(rx.batch_ended);
  // Frame sizes as they went: block 0 long only for the first file.
  std::vector<std::string> went;
  for (const Frame& f : rx.frames) {
    went.push_back(f.eot ? "EOT" : std::to_string(f.number) + "/" + std::to_string(f.body.size()));
  }
  EXPECT_EQ(went, (std::vector<std::string>{"0/1024", "EOT",                   // empty file
                                            "0/128", "1/128", "2/128", "EOT",  // 129 bytes
                                            "0/128", "1/1024", "2/1024", "3/128", "4/128",
                                            "5/128", "6/128", "EOT",  // 2500 bytes
                                            "0/128"}));                // the end of the batch
  EXPECT_NE(text.find("3 files sent.\n"), std::string::npos) << text;
  // Once the receiver has shown itself, the line shows the whole name that travels.
  EXPECT_NE(text.find("  Ready to send 20 blocks of two thousand five hundred bytes.bin\n"),
            std::string::npos)
      << text;
  EXPECT_EQ(text.find("takes one file only"), std::string::npos) << text;
}

// An EOT the receiver never saw: its request that comes 10 s later is a retry, not the request
// for the next header, and the EOT goes again; the file is counted once it has it. For an empty
// file, the one whose EOT follows the request for block 1 at once, and for one with data.
TEST_F(YmodemTest, ARequestLongAfterTheEotBringsTheEotAgain) {
  for (const size_t size : {size_t{0}, size_t{300}}) {
    SCOPED_TRACE(size);
    pc_.line().purge_input();
    brivo::ymodem::batch_receiver = brivo::ymodem::plain_receiver::unknown;
    const std::string data = write_file("late.bin", size);
    PlainPeer rx(pc_);
    rx.swallows_first_eot = true;
    rx.start();
    std::string text;
    EXPECT_EQ(transmit({"late.bin"}, text), 0) << text;
    ASSERT_EQ(rx.files.size(), 1u) << text;
    EXPECT_TRUE(rx.files[0].data == data);
    EXPECT_TRUE(rx.batch_ended) << text;
    EXPECT_EQ(
        std::count_if(rx.frames.begin(), rx.frames.end(), [](const Frame& f) { return f.eot; }), 2);
    EXPECT_NE(text.find("One file sent.\n"), std::string::npos) << text;
  }
}

// A receiver that clears its input for a while after each refusal (rb, slow to): the block sent
// back waits for that, and the file arrives at the first try again.
TEST_F(YmodemTest, ARefusedBlockWaitsForTheReceiverToClearItsInput) {
  const std::string data = write_file("slow.bin", 5000);
  PlainPeer rx(pc_);
  rx.refuse_once = 2;
  rx.clears_after_refusal = 5;
  rx.start();
  std::string text;
  EXPECT_EQ(transmit({"slow.bin"}, text), 0) << text;
  ASSERT_EQ(rx.files.size(), 1u) << text;
  EXPECT_TRUE(rx.files[0].data == data);
  size_t refusals = 0;
  for (size_t at = text.find("NAK "); at != std::string::npos; at = text.find("NAK ", at + 1)) {
    ++refusals;
  }
  EXPECT_EQ(refusals, 2u) << text;  // the opening's "NAK 0", and one "NAK 2"
}

// A receiver that takes no 1024-byte frames refuses block 0's with a lone byte: it gets block 0
// in 128 bytes, and then its file.
TEST_F(YmodemTest, AReceiverOfShortFramesGetsBlockZeroShort) {
  const std::string data = write_file("short.bin", 300);
  PlainPeer rx(pc_);
  rx.long_frames = false;
  rx.start();
  std::string text;
  EXPECT_EQ(transmit({"short.bin"}, text), 0) << text;
  ASSERT_GE(rx.frames.size(), 2u);
  EXPECT_EQ(rx.frames[0].body.size(), 1024u);
  EXPECT_EQ(rx.frames[1].body.size(), 128u);
  ASSERT_EQ(rx.files.size(), 1u) << text;
  EXPECT_TRUE(rx.files[0].data == data);
}

// A BRIVO receiver whose first request reached the sender as a lone byte (its number and
// complement lost) never gets block 0 in a frame it reads as a header, except its own: the
// long frame passes it by, and its next request, numbered, brings the BRIVO header.
TEST_F(YmodemTest, ABrivoRequestThatLostItsNumberNeverGetsTheYmodemHeader) {
  write_file("report for the board.txt", 500);
  PlainPeer rx(pc_);
  rx.numbered_opening = true;
  rx.start();
  std::string text;
  {
    testing_pc::Stdout out;
    brivo::send_file(dir_ + "/report for the board.txt");
    text = out.text();
  }
  ASSERT_GE(rx.frames.size(), 2u) << text;
  EXPECT_EQ(rx.frames[0].body.size(), 1024u);
  ASSERT_FALSE(rx.files.empty()) << text;
  // The first block 0 it could read is the sender's own header, with the sender's name in it.
  brivo::BlockBody header{};
  std::copy_n(rx.files[0].data.begin(), 128, header.begin());
  const brivo::HeaderFields fields = brivo::parse_header(header);
  EXPECT_EQ(fields.sender, "BRIVO 1.20");
  EXPECT_EQ(fields.length, 500);
  EXPECT_EQ(fields.name, brivo::header_name("report for the board.txt"));
  EXPECT_EQ(brivo::replies.kind, brivo::receiver_kind::numbered);
}

// How a YMODEM batch ends when the receiver answers no more: a cancel (two CANs) ends it at once
// and fails it; an end of the batch whose ACK is lost, by the carrier going or by the receiver
// not asking again within its retry time, ended well.
struct EndCase {
  const char* name;
  int cancel_at;
  bool ack_end;
  bool leaves;
  int status;
  const char* says;
  int64_t within;  // hundredths from the last frame to the end of the batch
};

class YmodemEnd : public YmodemTest, public testing::WithParamInterface<EndCase> {};

TEST_P(YmodemEnd, EndsAsTheReceiverLeaves) {
  const EndCase& c = GetParam();
  write_file("first file of two.bin", 5000);
  write_file("second file of two.bin", 10);
  PlainPeer rx(pc_);
  rx.cancel_at = c.cancel_at;
  rx.ack_end = c.ack_end;
  rx.leaves = c.leaves;
  rx.start();
  std::string text;
  EXPECT_EQ(transmit({"first file of two.bin", "second file of two.bin"}, text), c.status) << text;
  EXPECT_NE(text.find(c.says), std::string::npos) << text;
  EXPECT_LE(pc_.clock().elapsed(), c.within) << text;
}

INSTANTIATE_TEST_SUITE_P(
    Ends, YmodemEnd,
    testing::Values(EndCase{"Acknowledged", -1, true, false, 0, " End of file        \n", 500},
                    EndCase{"CarrierGoes", -1, false, true, 0, " End of file        \n", 500},
                    EndCase{"AckLost", -1, false, false, 0, " End of file        \n", 1700},
                    EndCase{"Cancelled", 3, true, false, 1,
                            "\n  Cancelled by the receiver\n  Not sent: ", 500}),
    [](const testing::TestParamInfo<EndCase>& info) { return info.param.name; });

// A ZMODEM receiver opens with its ZRINIT header: the sender names it at once, tells it to give
// up with CANs, and the batch ends with the files not sent.
TEST_F(YmodemTest, AZmodemReceiverIsNamedAtOnce) {
  write_file("readme.txt", 42);
  write_file("other.txt", 42);
  pc_.line().send(std::string_view("rz\r**\x18" "B0100000023be50\r\x8a\x11", 21));
  std::string text;
  EXPECT_EQ(transmit({"readme.txt", "other.txt"}, text), 1);
  EXPECT_NE(text.find("\n  Can't send " + dir_ +
                      "/readme.txt: the receiver speaks ZMODEM: start it as rx or rb\n"
                      "  Not sent: " + dir_ + "/other.txt\n"),
            std::string::npos)
      << text;
  EXPECT_LT(pc_.clock().elapsed(), 100);
  const std::vector<uint8_t> sent = pc_.line().sent_bytes();
  EXPECT_GE(std::count(sent.begin(), sent.end(), kCan), 5);
  EXPECT_EQ(std::count(sent.begin(), sent.end(), brivo::SOH), 0);
}

}  // namespace

// brivo R against lrzsz's plain XMODEM sender sx (CRC, checksum, 1024-byte blocks) and its
// YMODEM batch sender sb (two files, 128- and 1024-byte blocks), through the virtual cable and
// over TCP. Each lrzsz program runs on a pty of its own, the cable's far end; brivo is on the
// cable's other end, a pty or a TCP connection. A plain sender's file arrives under the name given
// after R (or UNNAMED) with the fill of its last block, dated at its arrival; a batch sender's
// files under their own names, their exact lengths, with their dates.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "e2e/e2e_kit.h"

namespace {

using e2e::Cable;
using e2e::Child;
using e2e::milliseconds;

enum class Link { cable, tcp };

struct SenderCase {
  const char* name;
  std::vector<std::string> argv;  // the lrzsz sender and its options; the files follow
  bool batch;
  bool checksum;      // sx started once brivo asks for checksum; otherwise before brivo
  size_t block;       // a plain sender's largest block: its fill is shorter
  std::string given;  // the name after R; empty: none
  Link link;
  bool slow_line = false;  // 9600 bps, 50 ms delay each way
};

void PrintTo(const SenderCase& c, std::ostream* os) {
  *os << c.name;
}

// Two files whose dates are even seconds: the date travels at two-second resolution.
struct SentFile {
  std::string name;
  size_t size;
  const char* date;
};

class OtherSendersInterop : public ::testing::TestWithParam<SenderCase> {
 protected:
  e2e::TempDir dir;
};

TEST_P(OtherSendersInterop, FilesArriveWholeNamedAndDated) {
  const SenderCase c = GetParam();
  if (!e2e::on_path(c.argv[0])) GTEST_SKIP() << "lrzsz's " << c.argv[0] << " is not installed";
  ASSERT_TRUE(e2e::fs::exists(e2e::brivo_binary())) << e2e::brivo_binary();
  const e2e::fs::path send_dir = dir / "send";
  const e2e::fs::path receive_dir = dir / "receive";
  e2e::fs::create_directory(send_dir);
  e2e::fs::create_directory(receive_dir);
  std::vector<SentFile> files = {
      {"first.bin", c.slow_line ? 3000u : 40000u, "2020-05-29 07:08:10"}};
  if (c.batch) files.push_back({"second.txt", 300, "2019-01-02 03:04:06"});
  std::vector<std::string> data;
  for (const SentFile& f : files) {
    data.push_back(e2e::random_bytes(f.size, static_cast<uint32_t>(f.size)));
    e2e::write_file(send_dir / f.name, data.back());
    e2e::set_mtime(send_dir / f.name, e2e::local_time(f.date));
  }

  std::vector<std::string> line = {"--bps", "0"};
  if (c.slow_line) line = {"--bps", "9600", "--delay", "50"};
  line.insert(line.end(), {c.link == Link::tcp ? "tcp-listen:0" : "pty", "pty"});
  Cable cable(dir.path(), line);
  ASSERT_TRUE(cable.ready()) << cable.child().console();

  std::vector<std::string> sender_argv = c.argv;
  for (const SentFile& f : files) sender_argv.push_back(f.name);
  std::vector<std::string> receiver_argv = {e2e::brivo_binary(), "R"};
  if (!c.given.empty()) receiver_argv.push_back(c.given);
  std::unique_ptr<Child> sender;
  auto start_sender = [&] {
    sender = std::make_unique<Child>("sender", sender_argv, std::vector<std::string>{}, send_dir,
                                     dir.path(), cable.b());
  };
  // The sender first, so that the receiver's first request finds it; for checksum, only once
  // the receiver has made its nine requests for CRC, so that the next, a NAK, is its first
  // (sx has no switch for it). A CRC frame read in checksum mode would fail its check.
  if (!c.checksum) {
    start_sender();
    ASSERT_TRUE(e2e::wait_until([&] { return sender->holds_open(cable.b()) || sender->poll(); },
                                milliseconds(10000)));
  }
  const auto started = std::chrono::steady_clock::now();
  Child receiver("receiver", receiver_argv, {"BRIVO_COM3=" + cable.a()}, receive_dir, dir.path());
  if (c.checksum) {
    ASSERT_TRUE(e2e::wait_until(
        [&] {
          const std::string out = receiver.out();
          size_t requests = 0;
          for (size_t at = out.find("NAK block 0"); at != std::string::npos;
               at = out.find("NAK block 0", at + 1)) {
            ++requests;
          }
          return requests >= 9 || receiver.poll();
        },
        milliseconds(40000)))
        << receiver.console();
    start_sender();
  }

  const std::optional<int> receiver_status = receiver.wait(milliseconds(120000));
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  const std::optional<int> sender_status = sender->wait(milliseconds(20000));
  const std::string consoles =
      "[receiver]\n" + receiver.console() + "\n[sender]\n" + sender->console();
  ASSERT_TRUE(receiver_status.has_value()) << "brivo R did not finish\n" << consoles;
  EXPECT_EQ(*receiver_status, 0) << consoles;
  ASSERT_TRUE(sender_status.has_value()) << "the sender did not finish\n" << consoles;
  EXPECT_EQ(*sender_status, 0) << consoles;
  std::cout << c.name << ": " << seconds << " s\n";

  if (c.batch) {
    for (size_t i = 0; i < files.size(); ++i) {
      const e2e::fs::path got = receive_dir / files[i].name;
      EXPECT_TRUE(e2e::read_file(got) == data[i]) << files[i].name << " differs\n" << consoles;
      EXPECT_EQ(e2e::mtime_of(got), e2e::local_time(files[i].date)) << files[i].name;
    }
    EXPECT_EQ(std::distance(e2e::fs::directory_iterator(receive_dir), {}), 2) << consoles;
    EXPECT_NE(receiver.out().find("2 files received."), std::string::npos) << consoles;
    return;
  }
  const std::string stored = c.given.empty() ? "UNNAMED" : c.given;
  // The data, then the fill of its last block: sx -k ends with 128-byte blocks when less than
  // 1024 bytes would be more fill than data.
  const std::string got = e2e::read_file(receive_dir / stored);
  ASSERT_GE(got.size(), data[0].size()) << consoles;
  EXPECT_TRUE(got.compare(0, data[0].size(), data[0]) == 0) << stored << " differs\n" << consoles;
  const std::string fill = got.substr(data[0].size());
  EXPECT_EQ(fill, std::string(fill.size(), '\x1A'));
  EXPECT_LT(fill.size(), c.block);
  EXPECT_EQ(got.size() % 128, 0u);
  // Dated at its arrival, not with the sender's date.
  EXPECT_GT(e2e::mtime_of(receive_dir / stored), e2e::local_time(files[0].date) + 86400);
  EXPECT_EQ(std::distance(e2e::fs::directory_iterator(receive_dir), {}), 1) << consoles;
  EXPECT_NE(receiver.out().find("One file received."), std::string::npos) << consoles;
}

std::vector<SenderCase> cases() {
  std::vector<SenderCase> all;
  for (const Link link : {Link::cable, Link::tcp}) {
    all.push_back({"SxCrc", {"sx"}, false, false, 128, "got.bin", link});
    all.push_back({"SxChecksum", {"sx"}, false, true, 128, "got.bin", link});
    all.push_back({"SxOneK", {"sx", "-k"}, false, false, 1024, "", link});
    all.push_back({"SbTwoFiles", {"sb"}, true, false, 0, "", link});
    all.push_back({"SbOneKTwoFiles", {"sb", "-k"}, true, false, 0, "", link});
  }
  all.push_back({"SxCrc", {"sx"}, false, false, 128, "got.bin", Link::cable, true});
  all.push_back({"SbTwoFiles", {"sb"}, true, false, 0, "", Link::cable, true});
  return all;
}

INSTANTIATE_TEST_SUITE_P(Senders, OtherSendersInterop, ::testing::ValuesIn(cases()),
                         [](const auto& info) {
                           return std::string(info.param.name) +
                                  (info.param.link == Link::tcp ? "OverTcp" : "ThroughTheCable") +
                                  (info.param.slow_line ? "At9600BpsWithDelay" : "");
                         });

}  // namespace

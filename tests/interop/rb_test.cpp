// brivo T into lrzsz's YMODEM batch receiver rb, through the virtual cable and over TCP: a batch
// of files of 0, 1, 128, 129 and 300,000 bytes under names longer than a BRIVO header holds
// arrives whole, under its full names, with its lengths and dates, and both sides end with status
// 0, on a clean line and with noise. A name that exists, a directory that fills up and an rb that
// is interrupted end the batch on both sides, with nothing counted that did not arrive. rb runs on
// a pty of its own, the cable's far end; brivo is on the cable's other end, a pty or a TCP
// connection. The cable follows rb's going with a loss of carrier: rb's last ACK, to the end of
// the batch, is often lost as it closes its pty.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <string>
#include <vector>

#include "e2e/e2e_kit.h"

namespace {

using e2e::Cable;
using e2e::Child;
using e2e::milliseconds;

enum class Link { cable, tcp };

enum class Outcome {
  all_arrive,   // every file whole, both status 0
  name_exists,  // rb keeps the file it has and gives up: the batch fails, the old file stays
  disk_full,    // rb cannot write the big file and cancels: the files before it arrived
  interrupted,  // rb is interrupted in the big file: it cancels, or its going drops the carrier
};

struct RbCase {
  const char* name;
  Link link;
  std::vector<std::string> line;  // the cable's options for the line
  Outcome outcome = Outcome::all_arrive;
};

void PrintTo(const RbCase& c, std::ostream* os) { *os << c.name; }

struct SentFile {
  std::string name;
  size_t size;
  const char* date;
};

const std::vector<SentFile> kFiles = {
    {"an empty file named in full.dat", 0, "2020-05-29 07:08:10"},
    {"a single byte of data.bin", 1, "2019-01-02 03:04:06"},
    {"exactly one block long.bin", 128, "2018-03-04 05:06:08"},
    {"one block and one byte.bin", 129, "2017-06-07 08:09:10"},
    {"three hundred thousand bytes.bin", 300000, "2016-09-10 11:12:14"},
};

class RbInterop : public ::testing::TestWithParam<RbCase> {
 protected:
  e2e::TempDir dir;
};

TEST_P(RbInterop, Batch) {
  const RbCase c = GetParam();
  if (!e2e::on_path("rb")) GTEST_SKIP() << "lrzsz's rb is not installed";
  ASSERT_TRUE(e2e::fs::exists(e2e::brivo_binary())) << e2e::brivo_binary();
  const e2e::fs::path send_dir = dir / "send";
  const e2e::fs::path receive_dir = dir / "receive";
  e2e::fs::create_directory(send_dir);
  e2e::fs::create_directory(receive_dir);
  std::vector<std::string> data;
  std::vector<std::string> sender_argv = {e2e::brivo_binary(), "T"};
  for (const SentFile& f : kFiles) {
    data.push_back(e2e::random_bytes(f.size, static_cast<uint32_t>(f.size + 7)));
    e2e::write_file(send_dir / f.name, data.back());
    e2e::set_mtime(send_dir / f.name, e2e::local_time(f.date));
    sender_argv.push_back(f.name);
  }
  const std::string older = "an older file under that name\n";
  if (c.outcome == Outcome::name_exists) e2e::write_file(receive_dir / kFiles[1].name, older);

  std::vector<std::string> line = c.line;
  line.push_back("--follow-carrier");
  line.insert(line.end(), {c.link == Link::tcp ? "tcp-listen:0" : "pty", "pty"});
  Cable cable(dir.path(), line);
  ASSERT_TRUE(cable.ready()) << cable.child().console();

  // rb as a shell starts it; a full disk is a file size limit whose signal rb does not get, so
  // that its write fails as on a full disk.
  std::string rb = "exec rb";
  if (c.outcome == Outcome::disk_full) rb = "trap '' XFSZ; ulimit -f 200; exec rb";
  // The sender first, so that rb's first request finds it.
  Child sender("sender", sender_argv, {"BRIVO_COM3=" + cable.a()}, send_dir, dir.path());
  if (c.link == Link::cable) {
    ASSERT_TRUE(e2e::wait_until([&] { return sender.holds_open(cable.a()) || sender.poll(); },
                                milliseconds(10000)));
  }
  Child receiver("receiver", {"sh", "-c", rb}, {}, receive_dir, dir.path(), cable.b());
  if (c.outcome == Outcome::interrupted) {
    const e2e::fs::path big = receive_dir / kFiles[4].name;
    ASSERT_TRUE(e2e::wait_until(
        [&] {
          std::error_code ec;
          const uintmax_t size = e2e::fs::file_size(big, ec);
          return (!ec && size >= 50000) || receiver.poll().has_value();
        },
        milliseconds(60000)));
    ASSERT_FALSE(receiver.poll().has_value()) << "rb ended early, status " << *receiver.poll()
                                              << "\n" << sender.console() << receiver.err();
    ::kill(receiver.pid(), SIGINT);
  }
  const std::optional<int> sender_status = sender.wait(milliseconds(120000));
  const std::optional<int> receiver_status = receiver.wait(milliseconds(20000));
  const std::string consoles = "[sender]\n" + sender.console() + "\n[rb]\n" + receiver.err() +
                               "\n[sender trace]\n" + sender.trace_tail() + "\n[cable]\n" +
                               cable.child().console();
  ASSERT_TRUE(sender_status.has_value()) << "brivo T did not finish\n" << consoles;
  ASSERT_TRUE(receiver_status.has_value()) << "rb did not finish\n" << consoles;
  const std::string out = sender.out();

  // The files that must have arrived, whole, under their own names and with their dates.
  size_t arrived = kFiles.size();
  if (c.outcome == Outcome::name_exists) arrived = 1;
  if (c.outcome == Outcome::disk_full || c.outcome == Outcome::interrupted) arrived = 4;
  for (size_t i = 0; i < arrived; ++i) {
    const e2e::fs::path got = receive_dir / kFiles[i].name;
    ASSERT_TRUE(e2e::fs::exists(got)) << kFiles[i].name << "\n" << consoles;
    EXPECT_TRUE(e2e::read_file(got) == data[i]) << kFiles[i].name << " differs\n" << consoles;
    EXPECT_EQ(e2e::mtime_of(got), e2e::local_time(kFiles[i].date)) << kFiles[i].name;
  }
  if (c.outcome == Outcome::all_arrive) {
    EXPECT_EQ(*sender_status, 0) << consoles;
    EXPECT_EQ(*receiver_status, 0) << consoles;
    EXPECT_EQ(std::distance(e2e::fs::directory_iterator(receive_dir), {}), 5) << consoles;
    return;
  }
  // A batch that did not go through is never reported as sent.
  EXPECT_NE(*sender_status, 0) << consoles;
  EXPECT_NE(*receiver_status, 0) << consoles;
  if (c.outcome == Outcome::name_exists) {
    EXPECT_EQ(e2e::read_file(receive_dir / kFiles[1].name), older) << consoles;
    return;
  }
  // The big file is never counted: the batch's count line holds the four before it only.
  const size_t big = out.find("Ready to send 2344 blocks");
  ASSERT_NE(big, std::string::npos) << consoles;
  EXPECT_NE(out.find("4 files sent.", big), std::string::npos) << consoles;
  if (c.outcome == Outcome::disk_full) {
    // rb removes what it had of the file and cancels; the sender says so.
    EXPECT_FALSE(e2e::fs::exists(receive_dir / kFiles[4].name)) << consoles;
    EXPECT_NE(out.find("Cancelled by the receiver"), std::string::npos) << consoles;
  }
}

std::vector<RbCase> cases() {
  const std::vector<std::string> clean = {"--bps", "0"};
  const std::vector<std::string> noisy = {"--bps", "0", "--corrupt", "1/20000", "--seed", "5"};
  const std::vector<std::string> rate = {"--bps", "115200"};
  return {
      {"FiveFilesThroughTheCable", Link::cable, clean},
      {"FiveFilesOverTcp", Link::tcp, clean},
      {"FiveFilesThroughTheCableWithNoise", Link::cable, noisy},
      {"FiveFilesOverTcpWithNoise", Link::tcp, noisy},
      {"FiveFilesAt115200Bps", Link::cable, rate},
      {"ANameThatExists", Link::cable, clean, Outcome::name_exists},
      {"AFullDirectoryThroughTheCable", Link::cable, clean, Outcome::disk_full},
      {"AFullDirectoryOverTcp", Link::tcp, clean, Outcome::disk_full},
      {"InterruptedThroughTheCable", Link::cable, rate, Outcome::interrupted},
      {"InterruptedOverTcp", Link::tcp, rate, Outcome::interrupted},
  };
}

INSTANTIATE_TEST_SUITE_P(Receivers, RbInterop, ::testing::ValuesIn(cases()),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace

namespace {

// A ZMODEM receiver cannot take what brivo sends: its opening header is named at once, status 1,
// and it is told to give up too, instead of both waiting out their timeouts.
TEST(RzInterop, IsNamedAtOnce) {
  if (!e2e::on_path("rz")) GTEST_SKIP() << "lrzsz's rz is not installed";
  e2e::TempDir dir;
  const e2e::fs::path send_dir = dir / "send";
  const e2e::fs::path receive_dir = dir / "receive";
  e2e::fs::create_directory(send_dir);
  e2e::fs::create_directory(receive_dir);
  e2e::write_file(send_dir / "readme.txt", "read me\n");
  e2e::write_file(send_dir / "second.txt", "and me\n");
  Cable cable(dir.path(), {"--bps", "115200"});
  ASSERT_TRUE(cable.ready()) << cable.child().console();
  Child sender("sender", {e2e::brivo_binary(), "T", "readme.txt", "second.txt"},
               {"BRIVO_COM3=" + cable.a()}, send_dir, dir.path());
  ASSERT_TRUE(e2e::wait_until([&] { return sender.holds_open(cable.a()) || sender.poll(); },
                              milliseconds(10000)));
  const auto started = std::chrono::steady_clock::now();
  Child receiver("receiver", {"rz"}, {}, receive_dir, dir.path(), cable.b());
  const std::optional<int> sender_status = sender.wait(milliseconds(20000));
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  const std::optional<int> receiver_status = receiver.wait(milliseconds(20000));
  const std::string consoles = "[sender]\n" + sender.console() + "\n[rz]\n" + receiver.err();
  ASSERT_TRUE(sender_status.has_value()) << consoles;
  EXPECT_EQ(*sender_status, 1) << consoles;
  EXPECT_LT(seconds, 5.0) << consoles;
  const std::string out = sender.out();
  EXPECT_NE(out.find("\n  Can't send readme.txt: the receiver speaks ZMODEM: start it as rx or rb\n"),
            std::string::npos)
      << consoles;
  EXPECT_NE(out.find("  Not sent: second.txt\n"), std::string::npos) << consoles;
  // rz heard the cancel and gave up as well, with nothing written.
  ASSERT_TRUE(receiver_status.has_value()) << consoles;
  EXPECT_NE(*receiver_status, 0) << consoles;
  EXPECT_EQ(std::distance(e2e::fs::directory_iterator(receive_dir), {}), 0) << consoles;
}

}  // namespace

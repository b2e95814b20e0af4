// brivo T against a plain XMODEM receiver, lrzsz's rx, which answers with single ACK and NAK
// bytes: in CRC mode (rx -c) and in checksum mode. rx runs on a pty of its own, joined to
// brivo's by the virtual cable: unthrottled, and as a 9600 bps line with 50 ms of delay each way,
// where every reply comes a round trip late. rx flushes its terminal as it ends, which can swallow
// its last ACK, so a run is judged by the file rx wrote: the data, followed by the 0x1A fill of the
// last block, which rx keeps. rx takes the header block for a repeated block and drops it.
#include <gtest/gtest.h>

#include <cstdio>
#include <optional>
#include <string>

#include "e2e/e2e_kit.h"

namespace {

using e2e::Cable;
using e2e::Child;
using e2e::milliseconds;

struct RxCase {
  size_t size;
  bool crc;
  bool slow_line;  // 9600 bps, 50 ms delay
};

void PrintTo(const RxCase& c, std::ostream* os) {
  *os << c.size << " bytes, " << (c.crc ? "rx -c" : "rx") << (c.slow_line ? ", 9600 bps" : "");
}

class RxInterop : public ::testing::TestWithParam<RxCase> {
 protected:
  e2e::TempDir dir;
};

TEST_P(RxInterop, ReceivesTheFileWithItsFill) {
  if (!e2e::on_path("rx")) GTEST_SKIP() << "lrzsz's rx is not installed";
  ASSERT_TRUE(e2e::fs::exists(e2e::brivo_binary())) << e2e::brivo_binary();
  const RxCase c = GetParam();
  const e2e::fs::path send_dir = dir / "send";
  const e2e::fs::path rx_dir = dir / "rx";
  e2e::fs::create_directory(send_dir);
  e2e::fs::create_directory(rx_dir);
  const std::string data = e2e::random_bytes(c.size, static_cast<uint32_t>(c.size));
  e2e::write_file(send_dir / "data.bin", data);

  const std::vector<std::string> line =
      c.slow_line ? std::vector<std::string>{"--bps", "9600", "--delay", "50"}
                  : std::vector<std::string>{"--bps", "0"};
  Cable cable(dir.path(), line);
  ASSERT_TRUE(cable.ready()) << cable.child().console();
  // The sender first: rx's first request would be lost on a line nobody listens to yet.
  Child sender("send", {e2e::brivo_binary(), "T", "data.bin"}, {"BRIVO_COM3=" + cable.a()},
               send_dir, dir.path());
  ASSERT_TRUE(e2e::wait_until([&] { return sender.holds_open(cable.a()) || sender.poll(); },
                              milliseconds(10000)));
  std::vector<std::string> rx_argv = {"rx"};
  if (c.crc) rx_argv.push_back("-c");
  rx_argv.push_back("out.bin");
  Child rx("rx", rx_argv, {}, rx_dir, dir.path(), cable.b());

  const std::optional<int> rx_status = rx.wait(milliseconds(40000));
  const std::string consoles = "[send]\n" + sender.console() + "\n[rx]\n" + rx.console();
  ASSERT_TRUE(rx_status.has_value()) << "rx did not finish\n" << consoles;
  std::string expected = data;
  expected.append((128 - data.size() % 128) % 128, '\x1A');
  const std::string got = e2e::read_file(rx_dir / "out.bin");
  EXPECT_EQ(got.size(), expected.size()) << consoles;
  // A wrong check mode would have made rx refuse every block.
  EXPECT_TRUE(got == expected) << "rx wrote other bytes\n" << consoles;
  // rx takes one file: once it confirmed it the batch has succeeded, with no end of the batch
  // waited for (30 s and status 1 before). A final ACK that rx's flush swallowed leaves the
  // sender at its timeout, so the status is judged only when the sender saw the end confirmed.
  const std::optional<int> sender_status = sender.wait(milliseconds(40000));
  ASSERT_TRUE(sender_status.has_value()) << consoles;
  const std::string sent = sender.console();
  if (sent.find("End of file") != std::string::npos) {
    EXPECT_EQ(*sender_status, 0) << consoles;
    EXPECT_EQ(sent.find("Fatal timeout"), std::string::npos) << consoles;
  } else {
    std::printf("rx's last ACK did not reach the sender\n%s\n", consoles.c_str());
  }
}

// Two files to rx: the first arrives, the second is refused at once with the reason, and the
// batch fails.
TEST(RxInterop, SecondFileIsRefusedAtOnce) {
  if (!e2e::on_path("rx")) GTEST_SKIP() << "lrzsz's rx is not installed";
  ASSERT_TRUE(e2e::fs::exists(e2e::brivo_binary())) << e2e::brivo_binary();
  e2e::TempDir dir;
  const e2e::fs::path send_dir = dir / "send";
  const e2e::fs::path rx_dir = dir / "rx";
  e2e::fs::create_directory(send_dir);
  e2e::fs::create_directory(rx_dir);
  const std::string data = e2e::random_bytes(3000, 7);
  e2e::write_file(send_dir / "a.bin", data);
  e2e::write_file(send_dir / "b.bin", "second");
  Cable cable(dir.path(), {"--bps", "0"});
  ASSERT_TRUE(cable.ready()) << cable.child().console();
  Child sender("send", {e2e::brivo_binary(), "T", "a.bin", "b.bin"}, {"BRIVO_COM3=" + cable.a()},
               send_dir, dir.path());
  ASSERT_TRUE(e2e::wait_until([&] { return sender.holds_open(cable.a()) || sender.poll(); },
                              milliseconds(10000)));
  Child rx("rx", {"rx", "-c", "out.bin"}, {}, rx_dir, dir.path(), cable.b());
  ASSERT_TRUE(rx.wait(milliseconds(40000)).has_value());
  const std::optional<int> sender_status = sender.wait(milliseconds(40000));
  const std::string consoles = "[send]\n" + sender.console() + "\n[rx]\n" + rx.console();
  ASSERT_TRUE(sender_status.has_value()) << consoles;
  EXPECT_EQ(*sender_status, 1) << consoles;
  std::string expected = data;
  expected.append((128 - data.size() % 128) % 128, '\x1A');
  EXPECT_TRUE(e2e::read_file(rx_dir / "out.bin") == expected) << consoles;
  if (sender.console().find("End of file") != std::string::npos) {
    EXPECT_NE(sender.console().find("  Can't send b.bin: the receiver takes one file only\n"),
              std::string::npos)
        << consoles;
  }
}

INSTANTIATE_TEST_SUITE_P(SizesAndChecks, RxInterop,
                         ::testing::Values(RxCase{1, true, false}, RxCase{128, true, false},
                                           RxCase{129, true, false}, RxCase{5000, true, false},
                                           RxCase{1, false, false}, RxCase{128, false, false},
                                           RxCase{129, false, false}, RxCase{5000, false, false},
                                           RxCase{129, true, true}, RxCase{5000, true, true},
                                           RxCase{5000, false, true}),
                         [](const auto& info) {
                           return std::to_string(info.param.size) +
                                  (info.param.crc ? "BytesCrc" : "BytesChecksum") +
                                  (info.param.slow_line ? "At9600BpsWithDelay" : "");
                         });

}  // namespace

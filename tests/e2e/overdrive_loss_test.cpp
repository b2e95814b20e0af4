// A streaming transfer between two brivo processes over a TCP link that destroys one frame start
// on its way. The receiver must lead the sender back at once: the file arrives whole and the
// loss costs a short go-back, not the file or a long stall. The link (build/brivo_relay) buffers
// about as little as a serial line does.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "e2e/e2e_kit.h"

namespace {

using std::chrono::milliseconds;

std::string relay_binary() { return std::string(BRIVO_BINARY_DIR) + "/brivo_relay"; }

struct Outcome {
  std::optional<int> sender_status;
  std::optional<int> receiver_status;
  std::string sender_out;
  std::string receiver_out;
  double seconds = 0;
};

// Sends one file from `from` to `to` in Overdrive, through the relay; corrupt_frame 0: no fault.
Outcome overdrive_run(const e2e::TempDir& from, const e2e::TempDir& to, const e2e::TempDir& logs,
                  const std::string& name, int corrupt_frame) {
  Outcome run;
  const int port = e2e::free_tcp_port();
  e2e::Child receiver("receive", {e2e::brivo_binary(), "R"},
                      {"BRIVO_COM3=tcp-listen:127.0.0.1:" + std::to_string(port)}, to.path(),
                      logs.path());
  e2e::wait_until([&] { return e2e::tcp_listening(port) || receiver.poll(); }, milliseconds(5000));
  std::vector<std::string> relay_args = {relay_binary(), std::to_string(port)};
  if (corrupt_frame > 0) {
    relay_args.insert(relay_args.end(), {"--corrupt-frame", std::to_string(corrupt_frame)});
  }
  e2e::Child relay("relay", relay_args, {}, logs.path(), logs.path());
  int relay_port = 0;
  e2e::wait_until(
      [&] {
        const std::string out = relay.out();
        if (out.find('\n') == std::string::npos) return false;
        relay_port = std::stoi(out);
        return true;
      },
      milliseconds(5000));
  EXPECT_GT(relay_port, 0) << relay.err();
  const auto start = std::chrono::steady_clock::now();
  e2e::Child sender("send", {e2e::brivo_binary(), "/O", "T", name},
                    {"BRIVO_COM3=tcp:127.0.0.1:" + std::to_string(relay_port)}, from.path(),
                    logs.path());
  run.sender_status = sender.wait(milliseconds(60000));
  run.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  run.receiver_status = receiver.wait(milliseconds(10000));
  run.sender_out = sender.out();
  run.receiver_out = receiver.out();
  return run;
}

TEST(OverdriveLoss, LostFrameStartCostsAShortGoBack) {
  if (!e2e::fs::exists(relay_binary())) GTEST_SKIP() << "no " << relay_binary();
  e2e::TempDir from, to, logs;
  const std::string data = e2e::random_bytes(500 * 128 - 17, 7);
  e2e::write_file(from / "stream.bin", data);

  const Outcome clean = overdrive_run(from, to, logs, "stream.bin", 0);
  ASSERT_EQ(clean.sender_status, 0) << clean.sender_out << clean.receiver_out;
  ASSERT_EQ(clean.receiver_status, 0) << clean.receiver_out;
  ASSERT_EQ(e2e::read_file(to / "stream.bin"), data);
  e2e::fs::remove(to / "stream.bin");

  // Frame 1 is the header, so frame 100 is data block 99.
  const Outcome spoiled = overdrive_run(from, to, logs, "stream.bin", 100);
  EXPECT_EQ(spoiled.sender_status, 0) << spoiled.sender_out << spoiled.receiver_out;
  EXPECT_EQ(spoiled.receiver_status, 0) << spoiled.receiver_out;
  EXPECT_NE(spoiled.sender_out.find("NAK 99 =="), std::string::npos)
      << "the sender was never sent back to the lost block\n"
      << spoiled.sender_out;
  EXPECT_EQ(e2e::read_file(to / "stream.bin"), data) << "the file did not arrive whole";
  EXPECT_LT(spoiled.seconds, clean.seconds + 10.0)
      << "clean " << clean.seconds << " s, spoiled " << spoiled.seconds << " s\n"
      << spoiled.sender_out << spoiled.receiver_out;
  std::printf("clean %.2f s, with a lost frame start %.2f s\n", clean.seconds, spoiled.seconds);
}

}  // namespace

// A streaming transfer between two brivo processes over a TCP link that destroys one frame start
// on its way. The receiver must lead the sender back at once: the file arrives whole and the
// loss costs a short go-back, not the file or a long stall. The link is the cable with two
// listening TCP ends, whose small socket buffers hold about as little as a serial line does.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "e2e/e2e_kit.h"

namespace {

using std::chrono::milliseconds;

struct Outcome {
  std::optional<int> sender_status;
  std::optional<int> receiver_status;
  std::string sender_out;
  std::string receiver_out;
  std::string consoles;  // both consoles and the tails of both traces, for failure messages
  double seconds = 0;
};

// Sends one file in Overdrive through the cable's TCP ends; corrupt_frame 0: no fault.
Outcome overdrive_run(const e2e::TempDir& from, const e2e::TempDir& to, const e2e::TempDir& logs,
                      const std::string& name, int corrupt_frame) {
  Outcome run;
  std::vector<std::string> options = {"tcp-listen:0", "tcp-listen:0"};
  if (corrupt_frame > 0)
    options.insert(options.end(), {"--corrupt-soh", std::to_string(corrupt_frame)});
  e2e::Cable cable(logs.path(), options);
  EXPECT_TRUE(cable.ready()) << cable.child().console();
  // The sender first: the receiver's first request would be lost on a line nobody listens to.
  const auto start = std::chrono::steady_clock::now();
  e2e::Child sender("send", {e2e::brivo_binary(), "/O", "T", name}, {"BRIVO_COM3=" + cable.a()},
                    from.path(), logs.path());
  const int a_port = std::stoi(cable.a().substr(cable.a().rfind(':') + 1));
  e2e::wait_until([&] { return e2e::tcp_connected_to(a_port) || sender.poll(); }, milliseconds(10000));
  e2e::Child receiver("receive", {e2e::brivo_binary(), "R"}, {"BRIVO_COM3=" + cable.b()}, to.path(),
                      logs.path());
  // As long as either end shows progress: a busy machine makes the run longer, not a failure.
  e2e::wait_while_progressing(
      [&] { return sender.poll().has_value(); },
      [&] { return std::to_string(sender.out_size()) + " " + std::to_string(receiver.out_size()); },
      milliseconds(60000), milliseconds(140000));
  run.sender_status = sender.poll();
  run.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  run.receiver_status = receiver.wait(milliseconds(10000));
  run.sender_out = sender.out();
  run.receiver_out = receiver.out();
  run.consoles = sender.report("send") + "\n" + receiver.report("receive");
  return run;
}

TEST(OverdriveLoss, LostFrameStartCostsAShortGoBack) {
  ASSERT_TRUE(e2e::fs::exists(e2e::cable_binary())) << e2e::cable_binary();
  e2e::TempDir from, to, logs;
  const std::string data = e2e::random_bytes(500 * 128 - 17, 7);
  e2e::write_file(from / "stream.bin", data);

  const Outcome clean = overdrive_run(from, to, logs, "stream.bin", 0);
  ASSERT_EQ(clean.sender_status, 0) << clean.consoles;
  ASSERT_EQ(clean.receiver_status, 0) << clean.consoles;
  ASSERT_EQ(e2e::read_file(to / "stream.bin"), data);
  e2e::fs::remove(to / "stream.bin");

  // Frame 1 is the header, so frame 100 is data block 99.
  const Outcome spoiled = overdrive_run(from, to, logs, "stream.bin", 100);
  EXPECT_EQ(spoiled.sender_status, 0) << spoiled.consoles;
  EXPECT_EQ(spoiled.receiver_status, 0) << spoiled.consoles;
  EXPECT_NE(spoiled.sender_out.find("NAK 99 =="), std::string::npos)
      << "the sender was never sent back to the lost block\n"
      << spoiled.sender_out;
  EXPECT_EQ(e2e::read_file(to / "stream.bin"), data) << "the file did not arrive whole";
  // The go-back must cost no stall: the receiver sits out less than 10 s of waits in all.
  EXPECT_LT(e2e::seconds_sat_out(spoiled.receiver_out, true), 10)
      << "clean " << clean.seconds << " s, spoiled " << spoiled.seconds << " s\n"
      << spoiled.consoles;
  std::printf("clean %.2f s, with a lost frame start %.2f s\n", clean.seconds, spoiled.seconds);
}

}  // namespace

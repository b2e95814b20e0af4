// The receiver fed an arbitrary byte stream on the virtual line and clock. Whatever comes, it
// ends (by its own limits, in virtual time), creates nothing outside the current directory, and a
// name it returns is a plain file of the current directory, with the temporary file gone.
#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "fuzz/fuzz_dir.h"
#include "fuzz/fuzz_pc.h"
#include "protocol/other_senders.h"
#include "protocol/receiver.h"
#include "protocol/settings.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzzing::silence_console();
  fuzzing::WorkDir& dir = fuzzing::work_dir();
  dir.enter();
  {
    fuzzing::FuzzPc pc;
    brivo::overdrive_enabled = 0;
    brivo::other_senders::end_batch();  // each input a batch of its own
    brivo::new_receive_batch();
    pc.line().send(std::span<const uint8_t>(data, size));
    // Once the input is taken the line goes quiet for good: the carrier drops, so that a run ends
    // in a few virtual seconds rather than by the full 60 s of the receiver's limits.
    pc.line().set_peer([](platform::MemoryLine& line) {
      line.take_sent();
      if (line.available() == 0) line.set_carrier(false);
    });
    const char* name = brivo::receive_one_file();
    const std::set<std::string> names = dir.names();
    if (name != nullptr) {
      const std::string received = name;
      struct stat st {};
      if (received.empty() || received.find('/') != std::string::npos ||
          ::lstat(received.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
        fuzzing::fail("a received name that is no plain file of the current directory");
      }
      if (names.count(brivo::temporary_name) != 0) fuzzing::fail("temporary file left on success");
    }
    for (const std::string& n : names) {
      if (n != brivo::temporary_name && (name == nullptr || n != name)) {
        fuzzing::fail("a file that the reception does not account for");
      }
    }
  }
  dir.clear();
  dir.leave();
  return 0;
}

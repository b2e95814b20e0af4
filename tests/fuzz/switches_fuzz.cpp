// The switch reader and the item splitting fed arbitrary command lines: arguments are the input
// split at NUL bytes (bytes 80h to FFh, very long ones and empty ones included). The vector must
// stay a vector (its count right, its closing null in place), the port one of the two, and every
// item a piece of its own argument.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz/fuzz_dir.h"
#include "protocol/settings.h"
#include "shell/batch.h"
#include "shell/startup.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<std::string> args = {"brivo"};
  std::string current;
  for (size_t i = 0; i < size && args.size() < 64; ++i) {
    if (data[i] == 0) {
      args.push_back(current);
      current.clear();
    } else {
      current += static_cast<char>(data[i]);
    }
  }
  args.push_back(current);
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  int argc = static_cast<int>(args.size());
  const int before = argc;
  brivo::switch_settings settings;
  const int result = brivo::read_switches(argc, argv.data(), settings);
  if (argc < 1 || argc > before || argv[argc] != nullptr) fuzzing::fail("the vector is broken");
  if (settings.port != 0 && settings.port != 1) fuzzing::fail("a port that does not exist");
  if (result != 0 && result != -1) fuzzing::fail("a result that is neither 0 nor -1");
  for (int i = 1; i < argc; ++i) {
    char* text = argv[i];
    const char* end = text + std::strlen(text);
    brivo::item_reader reader{text};
    for (char* item = brivo::next_item(reader); item != nullptr; item = brivo::next_item(reader)) {
      if (item < text || item >= end || *item == '\0') fuzzing::fail("an item outside its text");
      const std::string prefix = brivo::directory_prefix(item);
      if (prefix.size() > std::strlen(item)) fuzzing::fail("a prefix longer than its item");
    }
  }
  brivo::overdrive_enabled = 0;
  return 0;
}

// Boots the stand-in PC that the environment describes and enters the program.
#include <cstdio>
#include <memory>
#include <string>

#include "platform/pc/pc.h"
#include "shell/startup.h"

int main(int argc, char** argv) {
  // Messages gather in a buffer while the program works and reach a pipe or a file before it
  // waits for anything (the stand-in flushes before every wait), a pass's lines in one write:
  // a line of progress a block was a write a block.
  std::setvbuf(stdout, nullptr, _IOFBF, 4096);

  platform::PcConfig config;
  std::string reason;
  if (!platform::config_from_environment(config, reason)) {
    std::printf("- %s\n", reason.c_str());
    return 1;
  }
  std::unique_ptr<platform::Pc> pc = platform::boot_pc(config);
  platform::set_pc(pc.get());

  // The program ends through its own exit paths, which put the console and the lines back.
  brivo::brivo_main(argc, argv);
}

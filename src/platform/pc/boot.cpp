#include <cstdlib>
#include <string>

#include "platform/pc/pc.h"
#include "platform/pc/signals.h"
#include "platform/pc/trace.h"

namespace platform {

namespace {
constexpr const char* kLineVariables[2] = {"BRIVO_COM3", "BRIVO_COM4"};
}  // namespace

// On false, reason holds the message, and line names from the environment are already in config.
bool config_from_environment(PcConfig& config, std::string& reason) {
  const char* const* names = kLineVariables;
  for (int port = 0; port < 2; ++port) {
    if (const char* value = std::getenv(names[port]); value != nullptr && *value != '\0') {
      config.lines[port] = value;
      config.lines_named[port] = true;
    }
  }
  const char* level = std::getenv("BRIVO_FOSSIL");
  if (level == nullptr || *level == '\0') return true;
  const std::string text = level;
  if (text == "none") {
    config.fossil_level.reset();
    return true;
  }
  char* end = nullptr;
  const long n = std::strtol(text.c_str(), &end, 0);
  // Rejects text without digits, trailing characters as in "5x", and values outside a byte; strtol
  // clamps an overflowing number to a long's limit, so that fails the range test too.
  if (end == text.c_str() || *end != '\0' || n < 0 || n > 255) {
    reason = "BRIVO_FOSSIL must be a number from 0 to 255 (decimal or 0x hex) or none, not \"" +
             text + "\"";
    return false;
  }
  config.fossil_level = static_cast<uint8_t>(n);
  return true;
}

std::unique_ptr<Pc> boot_pc(const PcConfig& config) {
  // A trace that cannot be made leaves the program as it is, untraced.
  trace::open_from_environment();
  std::array<std::unique_ptr<HostLine>, 2> lines;
  for (int port = 0; port < 2; ++port) {
    lines[port] = make_host_line(config.lines[port]);
    if (!config.lines_named[port]) {
      lines[port]->set_open_hint(std::string(" (set ") + kLineVariables[port] +
                                 " to the line to use)");
    }
  }
  auto machine = std::make_unique<Pc>(std::make_unique<WallClock>(), make_stdin_console(),
                                      std::move(lines), config.fossil_level,
                                      config.int0f_iret);
  // Ctrl-C is the operator's break: harmless while the program's handler is on INT 23h.
  machine->set_lines_named(config.lines_named);
  machine->set_break_hook(set_break_hooked);
  install_signal_handlers();
  return machine;
}

}  // namespace platform

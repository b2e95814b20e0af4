#include <cstdio>

#include "platform/dos.h"
#include "platform/pc.h"
#include "serial/serial.h"

namespace brivo {

int16_t own_driver = 0;
int16_t announce_resident = 1;

namespace {

constexpr uint8_t kFossilInterrupt = 0x14;
constexpr uint16_t kFossilSignature = 0x1954;
// A resident driver must offer every function up to this one.
constexpr int kLevelNeeded = 0x0F;

// The built-in driver is not part of this build: say so, and leave INT 14h as it is, so the port
// answers as one without carrier.
void hook_builtin_driver() {
  std::printf("- The built-in serial driver is not available in this build\n");
}

}  // namespace

int detect_fossil() {
  const uint32_t entry = platform::dos_get_vector(kFossilInterrupt).linear();
  platform::Machine& machine = platform::pc().machine();
  if (machine.peek16(entry + 6) != kFossilSignature) return 0;
  return machine.peek8(entry + 8);
}

void select_driver() {
  const int level = detect_fossil();
  if (level < kLevelNeeded) {
    if (level != 0) std::printf("- Previously installed driver is not good enough\n");
    hook_builtin_driver();
    // Nothing was hooked, so there is nothing for serial_close to take off INT 14h.
    own_driver = 0;
    return;
  }
  if (announce_resident) std::printf("+ Using previously installed serial driver\n");
  announce_resident = 0;
  own_driver = 0;
}

void unhook_builtin_driver() {
  // Only the built-in driver is ever hooked, and this build has none.
}

}  // namespace brivo

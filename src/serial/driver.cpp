#include <cstdio>

#include "platform/pc/dos.h"
#include "platform/pc/pc.h"
#include "serial/builtin_driver.h"
#include "serial/serial.h"

namespace brivo {

int16_t own_driver = 0;
int16_t announce_resident = 1;
int8_t int14_hooked = 0;

namespace {

constexpr uint8_t kFossilInterrupt = 0x14;
constexpr uint16_t kFossilSignature = 0x1954;
// A resident driver must offer every function up to this one.
constexpr int kLevelNeeded = 0x0F;

// Puts the built-in driver's entry on INT 14h, keeping the handler that was there for the
// requests the driver passes on.
void hook_builtin_driver() {
  if (int14_hooked) return;
  builtin.saved_int14 = platform::dos_get_vector(kFossilInterrupt);
  platform::dos_set_vector(kFossilInterrupt, place_builtin_driver());
  int14_hooked = 1;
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
    own_driver = 1;
    return;
  }
  if (announce_resident) std::printf("+ Using previously installed serial driver\n");
  announce_resident = 0;
  own_driver = 0;
}

void unhook_builtin_driver() {
  if (!int14_hooked) return;
  platform::dos_set_vector(kFossilInterrupt, builtin.saved_int14);
  int14_hooked = 0;
  // Off every vector now (the deinitialisation put the hardware vectors back): out of memory too.
  remove_builtin_driver();
}

}  // namespace brivo

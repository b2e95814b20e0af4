// Program-wide settings that start-up sets and the transfer code reads.
#pragma once

#include <cstdint>

namespace brivo {

// 0 = off. Set by /O, toggled by the operator, changed by the sender and the receiver.
extern int16_t overdrive_enabled;
// Sent in every header's sender-name field; set at start-up before anything is printed.
extern const char* sender_name;

}  // namespace brivo

// The sender: one file, or the end of a batch, with a six-block window, go-back on numbered
// negative replies, Overdrive streaming and the EOT exchange.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

namespace brivo {

// Transmits one file (an empty name ends the batch). 1 when the receiver confirmed its end.
int send_file(const std::string& name);
// Takes every reply byte that waits, without waiting for more.
void process_replies();
// Reads data block n of the file and sends it.
void send_file_block(std::FILE* file, int32_t n);

}  // namespace brivo

// Batch front ends: a file specification text into send_file calls, and receive_one_file until
// the batch ends.
#pragma once

namespace brivo {

struct transmit_result {
  int sent = 0;     // files whose end the receiver confirmed
  int matched = 0;  // files the items matched
};

// Splits the text in place (separators " ,;"), sends every file its items name or match, prints
// the count line and returns the counts.
transmit_result transmit_files(char* text);
// Receives files until the batch ends, prints the count line and returns the count.
int receive_files();

}  // namespace brivo

// Batch front ends: a file specification text into send_file calls, and receive_one_file until
// the batch ends.
#pragma once

#include <string>

namespace brivo {

// The position of the item splitting within one text.
struct item_reader {
  char* next;
  bool ended = false;
};
// The next item of the text, NUL-terminated in place, or nullptr when there is none. Items are
// separated by a space, comma or semicolon, with white space (space, tab, line feed) around them;
// an empty item (a comma or semicolon where an item should begin) ends the list.
char* next_item(item_reader& reader);
// The directory part of an item as the host's directory search reads it: up to and including its
// last '/'. On this system '\\' and ':' are ordinary characters of a name.
std::string directory_prefix(const char* item);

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

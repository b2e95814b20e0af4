// Batch front ends: a file specification text into send_file calls, and receive_one_file until
// the batch ends.
#pragma once

#include <string>

namespace brivo {

// Where a text is split into items.
enum class item_split {
  typed_line,  // a line typed at the terminal: at spaces, commas and semicolons
  argument,    // a command-line argument, which the host's shell has already split into words
               // and unquoted: at commas and semicolons only, so a name may hold a space
};

// The position of the item splitting within one text.
struct item_reader {
  char* next;
  item_split split = item_split::typed_line;
  bool ended = false;
};
// The next item of the text, NUL-terminated in place, or nullptr when there is none. Items are
// separated as the reader's split says, with white space (space, tab, line feed) around them
// dropped; an empty item (a comma or semicolon where an item should begin) ends the list.
char* next_item(item_reader& reader);
// The directory part of an item as the host's directory search reads it: up to and including its
// last '/'. On this system '\\' and ':' are ordinary characters of a name.
std::string directory_prefix(const char* item);

struct transmit_result {
  int sent = 0;     // files whose end the receiver confirmed
  int matched = 0;  // files the items matched
  int missing = 0;  // items that matched no file
};

// Throws away everything that waits in the serial receive buffer.
void discard_input();

// Throws away waiting input, splits the typed text in place (separators " ,;"), sends every file
// its items name or match, prints the count line and returns the counts.
transmit_result transmit_files(char* text);
// The same for one command-line argument, split at commas and semicolons only, without throwing
// input away: the caller does that once before the batch, since the receiver's request for the
// next file may already wait. An item that matches nothing is named on the console.
transmit_result transmit_argument(char* text);
// Receives files until the batch ends, prints the count line and returns the count.
int receive_files();

}  // namespace brivo

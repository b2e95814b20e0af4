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
  int matched = 0;  // files the items matched, sent or not
  int missing = 0;  // items that matched no file
};

// Throws away everything that waits in the serial receive buffer.
void discard_input();

// Where a batch stands between its files. A file that failed once the receiver could be in it
// ends the batch: a receiver of this program ends its own batch when a reception fails, and one
// still inside the abandoned file would take the next file's header for a repeated block and
// its blocks for the old file's (a request for block 256 reads as one for block 0). So does a
// receiver that answered with single bytes once it confirmed its file: a plain receiver takes
// one file and leaves.
enum class batch_state {
  open,            // the next file may go
  one_file_taken,  // a receiver of single-byte replies confirmed its one file
  ended,           // ESC, a receiver that stopped answering, or a file abandoned in the middle
};
extern batch_state batch;

// Throws away waiting input, splits the typed text in place (separators " ,;"), sends every file
// its items name or match and returns the counts. An item that matches nothing is named.
transmit_result transmit_files(char* text);
// The same for one command-line argument, split at commas and semicolons only, without throwing
// input away: the caller does that once before the batch, since the receiver's request for the
// next file may already wait. An item that matches nothing is named on the console.
transmit_result transmit_argument(char* text);
// The count line of a batch: "No files", "One file" or "%d files", then " sent.".
void print_sent(int count);
// Ends the batch on the line (send_file with no name) and makes the next batch open. 1 when the
// batch ended well: its end confirmed, or nothing to end after a receiver that takes one file
// took it. 0 at once, with nothing sent, when the batch has already ended.
int end_batch();
// Receives files until the batch ends, prints the count line and returns the count.
int receive_files();

}  // namespace brivo

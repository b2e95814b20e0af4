// The batch front ends. transmit_files splits its text into items in place, expands each item
// with the directory search and sends every match; receive_files takes files until the sender
// ends the batch. Neither ends a batch on the line: the caller of transmit_files does that, and
// then prints the batch's one count line, so that it comes last and once, whatever the number of
// arguments (each argument's own, before the end's lines, read as if the end had been a file).
#include "shell/batch.h"

#include <cstdio>
#include <cstring>
#include <string>

#include "platform/pc/dos.h"
#include "protocol/receiver.h"
#include "protocol/sender.h"
#include "serial/serial.h"

namespace brivo {

namespace {

bool is_white(char c) {
  return c == ' ' || c == '\t' || c == '\n';
}
bool is_separator(char c, item_split split) {
  return c == ',' || c == ';' || (c == ' ' && split == item_split::typed_line);
}

void print_count(int count) {
  if (count == 0) {
    std::printf("No files");
  } else if (count == 1) {
    std::printf("One file");
  } else {
    std::printf("%d files", count);
  }
}

}  // namespace

char* next_item(item_reader& reader) {
  if (reader.ended || *reader.next == '\0') return nullptr;
  char* p = reader.next;
  while (is_white(*p)) ++p;
  char* item = p;
  // A typed line may quote a name that holds a separator ("my notes.txt"): the quotes go, what
  // they hold stays. The item is copied down over them in place, so `kept` never passes `end`.
  char* kept = item;
  char* kept_quoted = item;  // just after the last character that stood inside quotes
  char* end = item;
  char quote = '\0';
  for (; *end != '\0'; ++end) {
    const char c = *end;
    if (reader.split == item_split::typed_line && (c == '"' || c == '\'')) {
      if (quote == '\0') {
        quote = c;
        continue;
      }
      if (quote == c) {
        quote = '\0';
        kept_quoted = kept;
        continue;
      }
    }
    if (quote == '\0' && is_separator(c, reader.split)) break;
    *kept++ = c;
    if (quote != '\0') kept_quoted = kept;
  }
  // Look past the item before its end is overwritten: white space, then at most one separator.
  char* after = end;
  while (is_white(*after)) ++after;
  if (*after != '\0' && is_separator(*after, reader.split)) ++after;
  reader.next = after;
  char* last = kept;
  while (last > kept_quoted && last > item && is_white(last[-1])) --last;
  *last = '\0';
  if (*end != '\0') *end = '\0';
  if (last == item) {
    reader.ended = true;
    return nullptr;
  }
  return item;
}

std::string directory_prefix(const char* item) {
  const char* slash = std::strrchr(item, '/');
  return slash == nullptr ? std::string() : std::string(item, slash + 1);
}

void discard_input() {
  while (serial_receive(0) != -1) {
  }
}

batch_state batch = batch_state::open;

namespace {

// Where the batch stands after a file's transfer ended so.
batch_state after_transfer(transfer_end end) {
  switch (end) {
    case transfer_end::confirmed:
      return replies.kind == receiver_kind::numbered ? batch_state::open
                                                     : batch_state::one_file_taken;
    case transfer_end::not_sent:      // nothing went out: the receiver's request still waits
    case transfer_end::lost_carrier:  // every later file fails at once with its own line
      return batch_state::open;
    case transfer_end::aborted:
    case transfer_end::timed_out:
    case transfer_end::too_many_errors:
    case transfer_end::read_error:
      break;
  }
  return batch_state::ended;
}

// Sends one file of the batch, or names it as not sent once the batch cannot take it.
int send_in_batch(const std::string& path) {
  if (batch == batch_state::one_file_taken) {
    std::printf("  Can't send %s: the receiver takes one file only\n", path.c_str());
    return 0;
  }
  if (batch == batch_state::ended) {
    std::printf("  Not sent: %s\n", path.c_str());
    return 0;
  }
  const int sent = send_file(path);
  batch = after_transfer(last_transfer_end);
  return sent;
}

transmit_result transmit_items(char* text, item_split split) {
  transmit_result result;
  item_reader reader{text, split};
  for (char* item = next_item(reader); serial_carrier() != 0 && item != nullptr;
       item = next_item(reader)) {
    const std::string prefix = directory_prefix(item);
    // The search keeps its state in a transfer area of its own, because send_file's own lookup
    // points the transfer area elsewhere between two calls.
    platform::Dta search;
    platform::dos_set_dta(&search);
    bool found = platform::dos_find_first(item, 0);
    // On the command line the host's shell passes a pattern that matched nothing on as it is;
    // at the terminal it is a typing error that the operator would not see otherwise.
    if (!found) {
      ++result.missing;
      std::printf("  Can't find %s\n", item);
    }
    while (found) {
      const std::string path = prefix + search.name;
      ++result.matched;
      result.sent += send_in_batch(path);
      platform::dos_set_dta(&search);
      found = platform::dos_find_next();
    }
  }
  return result;
}

}  // namespace

transmit_result transmit_files(char* text) {
  discard_input();
  return transmit_items(text, item_split::typed_line);
}

transmit_result transmit_argument(char* text) {
  return transmit_items(text, item_split::argument);
}

void print_sent(int count) {
  print_count(count);
  std::printf(" sent.\n");
}

int end_batch() {
  const batch_state was = batch;
  batch = batch_state::open;
  if (was == batch_state::ended) return 0;
  // A plain receiver left after its file: an end of the batch would wait for nobody.
  if (was == batch_state::one_file_taken) return 1;
  return send_file("");
}

int receive_files() {
  std::printf("Receive file(s)\n");
  int count = 0;
  while (receive_one_file() != nullptr) ++count;
  print_count(count);
  std::printf(" received.\a\n");
  return count;
}

}  // namespace brivo

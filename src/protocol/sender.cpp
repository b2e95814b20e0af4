// The sender's loop, its reply state machine and its reading of data blocks.
#include "protocol/sender.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <set>
#include <string>
#include <vector>

#include "platform/pc/dos.h"
#include "platform/pc/signals.h"
#include "protocol/frames.h"
#include "protocol/header.h"
#include "protocol/settings.h"
#include "protocol/ymodem.h"
#include "serial/serial.h"
#include "serial/timer.h"

namespace brivo {

int32_t next_block = 1;
int32_t acked_block = -1;
int32_t end_block = 0;
int32_t last_read_block = 0;
bool numbered_replies = false;
int16_t consecutive_naks = 0;
int32_t fixed_error_count = 0;
bool reply_shown = false;
int16_t overdrive_ack_count = 0;
reply_reader replies;
transfer_end last_transfer_end = transfer_end::confirmed;

namespace {

constexpr int16_t kNakPause = 6;  // tenths: lets the receiver drain what we purged
constexpr int32_t kNumberedWindow = 6;
constexpr int32_t kWidenRange = 128;  // a reply names one of the 127 blocks below reply_ceiling
constexpr int16_t kMaxNaks = 10;
constexpr uint8_t kFill = 0x1A;
// A single ACK byte is believed only when at most this many of the eight bytes before it were
// noise: a plain receiver sends nothing but reply bytes, while on a line of noise one byte in
// 256 is an 06h and would acknowledge a block that never arrived.
constexpr int kNoiseAllowed = 2;

// A file's directory entry taken from the open file itself, for a file that could be opened
// but that the directory search does not find. False when not even that can be had.
bool info_from_open_file(std::FILE* file, const std::string& path, file_info& info) {
  struct stat st {};
  if (fstat(fileno(file), &st) != 0) return false;
  uint16_t time = 0;
  uint16_t date = 0;
  platform::dos_pack_time(st.st_mtime, time, date);
  file_time_to_seconds(time, date, info);
  info.length = st.st_size;
  std::string name = path;
  while (name.size() > 1 && name.back() == '/') name.pop_back();
  info.name = name.substr(name.find_last_of('/') + 1);
  return true;
}

// The names announced since the batch began. A name shortened to fit the header that is one
// of them gets a number, or the receiver would store the second file over the first.
std::set<std::string> batch_names;
// The length the header announced, -1 while no file is being sent: a file that ends before it
// has shrunk while it was sent, and fill in place of its data would go out as data.
int64_t announced_length = -1;

// What block 0 says to a plain receiver: the host file's own name, length, date and mode.
struct plain_header_source {
  std::string name;
  int64_t length = 0;
  int64_t mtime = 0;
  uint32_t mode = 0;
};
plain_header_source plain_source;

// How far a plain receiver has come with block 0 in the file being sent; send_file starts every
// transfer with {}.
struct plain_start {
  bool long_sent = false;        // the last block 0 went in a 1024-byte frame
  bool lone_refusal = false;     // the latest refusal of block 0 was one byte alone
  bool block_one_asked = false;  // a request for block 1 came after block 0's ACK: YMODEM
  int32_t ask_deadline = 0;      // until then a request for block 1 is awaited
  bool ask_deadline_set = false;
};
plain_start plain;
ymodem::zmodem_watch zmodem;
bool zmodem_seen = false;

std::string batch_unique_name(const std::string& host_name) {
  std::string name = header_name(host_name);
  for (int number = 1; name != host_name && batch_names.count(name) != 0; ++number) {
    name = header_name(host_name, number);
  }
  batch_names.insert(name);
  return name;
}

// Opens the file and builds its header. Returns the open file, or nullptr after printing why
// the file cannot be sent.
// Opens a file to read without waiting: a fifo would hold a plain open until some writer came,
// and a fifo, a socket or a device has no length to announce, so none of them is read.
std::FILE* open_to_read(const std::string& name) {
  const int fd = ::open(name.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return nullptr;
  struct stat st {};
  const bool special = ::fstat(fd, &st) != 0 || S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode) ||
                       S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode);
  std::FILE* file = special ? nullptr : ::fdopen(fd, "rb");
  if (file == nullptr) {
    ::close(fd);
    return nullptr;
  }
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  return file;
}

std::FILE* open_for_sending(const std::string& name, BlockBody& header) {
  std::FILE* file = open_to_read(name);
  file_info info;
  if (file != nullptr && get_file_info(name, info) != 0 && !info_from_open_file(file, name, info)) {
    std::fclose(file);
    file = nullptr;
  }
  if (file == nullptr) {
    std::printf("  Can't read %s\n", name.c_str());
    return nullptr;
  }
  // Block numbers are 32-bit; the header's length field is too.
  if (info.length > std::numeric_limits<int32_t>::max()) {
    std::printf("  Can't send %s: longer than 2147483647 bytes\n", name.c_str());
    std::fclose(file);
    return nullptr;
  }
  struct stat st {};
  plain_source = {name, info.length, 0, 0};
  if (::fstat(fileno(file), &st) == 0) {
    plain_source.mtime = st.st_mtime;
    plain_source.mode = st.st_mode;
  }
  info.name = batch_unique_name(info.name);
  build_header(header, info, sender_name, overdrive_enabled);
  announced_length = info.length;
  const int32_t blocks = data_blocks(info.length);
  end_block = blocks + 1;
  // A YMODEM receiver gets the whole name, and the line shows the name that travels.
  const bool whole_name = ymodem::batch_receiver == ymodem::plain_receiver::ymodem;
  std::printf("  Ready to send %d blocks of %s\n", static_cast<int>(blocks),
              whole_name ? ymodem::travelling_name(name).c_str() : info.name.c_str());
  return file;
}

// What take_early_request was given, until a transfer takes it.
std::array<int16_t, 3> early_request{};
int early_request_count = 0;

// The receiver's request for the next header, when it ended the last transfer (see
// take_negative): the next transfer opens with it. 0: none.
int16_t next_header_request = 0;

void reset_state() {
  next_block = 1;
  acked_block = -1;
  last_read_block = 0;
  numbered_replies = false;
  consecutive_naks = 0;
  fixed_error_count = 0;
  reply_shown = false;
  overdrive_ack_count = 0;
  replies = {};
  crc_mode = CrcMode::undecided;
  plain = {};
  zmodem.reset();
  zmodem_seen = false;
  if (next_header_request != 0) {
    replies.held = {next_header_request, 0x00, 0xFF};
    replies.held_count = 3;
    next_header_request = 0;
  } else {
    replies.held = early_request;
    replies.held_count = static_cast<int16_t>(early_request_count);
  }
  early_request_count = 0;
}

// Each negative reply costs a pause in which more bytes arrive: on a line full of noise the
// bytes would never run out, so the taking stops once the transfer has failed.
bool too_many_errors() {
  return consecutive_naks > kMaxNaks;
}

bool heard_a_receiver() {
  return std::popcount(replies.recent_noise) <= kNoiseAllowed;
}

void note_byte(bool part_of_a_reply) {
  replies.recent_noise =
      static_cast<uint8_t>(replies.recent_noise << 1 | (part_of_a_reply ? 0 : 1));
}

// The next reply byte: one read ahead first, else the line's, waiting up to t tenths; -1 when
// none came.
int next_reply_byte(int16_t t) {
  if (replies.held_count > 0) {
    const int c = replies.held[0];
    std::copy(replies.held.begin() + 1, replies.held.end(), replies.held.begin());
    replies.held_count -= 1;
    return c;
  }
  return serial_receive(t);
}

// Reads ahead until two bytes are held or the line stays quiet for a moment. True when the two
// are the number and complement of a reply; its number is then in `number`.
bool look_for_number(int& number) {
  while (replies.held_count < 2) {
    const int c = serial_receive(kReplyByteWait);
    if (c == -1) break;
    replies.held[replies.held_count++] = static_cast<int16_t>(c);
  }
  number = replies.held[0];
  return replies.held_count == 2 && (replies.held[0] ^ 0xFF) == replies.held[1];
}

// The highest block a reply can name: the next one, or after a go-back the one after the highest
// that went out, as the receiver may still answer blocks sent before the go-back (ones that
// were late, not lost).
int32_t reply_ceiling() {
  return std::max(next_block, replies.highest_sent + 1);
}

// The block a reply's number byte names: the largest not above reply_ceiling with those low 8
// bits.
int32_t widen(int32_t number) {
  const int32_t top = reply_ceiling();
  return top - ((top - number) & 0xFF);
}

// Whether a negative reply may find bytes of ours still on their way: then it leads back while
// they arrive, and the sender pauses so that they drain first. Nothing is on its way before
// anything went out (the opening request), nor once the EOT went last and has left, and the
// reply names the end (the EOT exchange): a plain receiver's window of one has answered every
// block before the EOT, and a numbered receiver's reply is read whole to see what it names.
bool may_find_bytes_in_flight(bool purged_something) {
  if (purged_something) return true;
  if (replies.highest_sent < 0) return false;
  if (!replies.eot_sent_last) return true;
  if (replies.kind != receiver_kind::numbered) return false;
  int number = 0;
  return !look_for_number(number) || widen(number) != end_block;
}

// A negative byte: whatever waits to go out is discarded, and the sender pauses where bytes
// already sent may still arrive.
void take_refusal_byte(int c) {
  replies.refusal_byte = static_cast<int16_t>(c);
  if (crc_mode == CrcMode::undecided || !replies.check_mode_confirmed) {
    crc_mode = c == CRC_REQUEST ? CrcMode::crc : CrcMode::checksum;
  }
  const bool purged_something = serial_output_empty() == 0;
  serial_purge_output();
  if (may_find_bytes_in_flight(purged_something)) timer_wait(kNakPause);
  consecutive_naks += 1;
  if (last_read_block != 0) fixed_error_count += 1;
}

// A valid numbered positive reply for block n. False when it cannot be the receiver's: it names a
// block that never went out, or the end before the receiver refused it once, as a receiver of
// this program always does with the first EOT (a spoiled negative byte reads as an ACK).
bool take_positive(int32_t n) {
  if (n > replies.highest_sent) return false;
  if (n >= end_block && !replies.end_refused) {
    if (n == end_block) replies.end_acknowledged = true;
    return false;
  }
  if (n > acked_block) acked_block = n;
  replies.check_mode_confirmed = true;
  numbered_replies = true;
  consecutive_naks = 0;  // also when its ACK byte came out of noise and was not believed
  // A streaming receiver acknowledges blocks sent again after a go-back as duplicates: those
  // acknowledgements show no receiver that is not streaming with us.
  if (overdrive_enabled != 0 && n >= replies.resent_below) {
    overdrive_ack_count += 1;
    // A receiver that keeps acknowledging is not streaming with us.
    if (overdrive_ack_count > 10) {
      overdrive_enabled = 0;
      std::printf("- Overdrive disengaged     \n");
    }
  }
  std::printf("\r  ACK %d ==", static_cast<int>(n));
  return true;
}

// A valid numbered negative reply for block n. False when it names a block beyond the first one
// that never went out: no receiver can have stored what it would skip.
bool take_negative(int32_t n) {
  if (n > replies.highest_sent + 1) return false;
  // Once the receiver has refused or acknowledged the EOT it has every block: a request for a
  // header then is its request for the next one, after our file was stored and the reply that
  // confirmed its end lost. Going back to our header would have the file stored, and counted,
  // twice.
  const bool end_answered = replies.end_refused || replies.end_acknowledged;
  if (end_answered && (n & 0xFF) == 0 && n != end_block) {
    acked_block = end_block;
    next_header_request = replies.refusal_byte;
    return true;
  }
  // A later block than the one refused before means the receiver stored the blocks between: the
  // errors are no longer in a row. In Overdrive no ACK comes between them to say so, and a long
  // file on a line with a little noise would end with "Too many errors" after eleven errors
  // spread over the whole of it.
  if (n > replies.last_refused_block && replies.last_refused_block >= 0) consecutive_naks = 1;
  // While the sender pauses after a refusal the receiver may repeat it, and several can wait in
  // the input: a repeat naming the same block before anything went out is the same request.
  if (n == replies.last_refused_block && replies.refused_since_sending) {
    consecutive_naks -= 1;
    if (last_read_block != 0) fixed_error_count -= 1;
  }
  replies.last_refused_block = n;
  replies.refused_since_sending = true;
  if (n == end_block && replies.highest_sent >= end_block) replies.end_refused = true;
  // The block a receiver asks for is the one it expects: it has every block before it, though it
  // may not have said so (one that streams acknowledges nothing). Only the EOT's own reply
  // confirms the end.
  acked_block = std::max(acked_block, std::min(n - 1, end_block - 1));
  replies.resent_below = std::max(replies.resent_below, next_block);
  next_block = n;
  numbered_replies = consecutive_naks < 4;
  std::printf("\r  NAK %d ==", static_cast<int>(n));
  return true;
}

// The complement of a numbered reply: widens the number by our own position and, when the reply
// is valid, applies it. True for a valid reply, which shows the receiver's replies numbered.
bool take_complement(int c) {
  numbered_replies = false;
  if ((c ^ 0xFF) != replies.number) return false;
  const int32_t n = widen(replies.number);
  if (n < 0 || n <= reply_ceiling() - kWidenRange) return false;
  if (!(replies.state == 3 ? take_positive(n) : take_negative(n))) return false;
  replies.number = n;
  replies.kind = receiver_kind::numbered;
  reply_shown = true;
  return true;
}

// A refusal of block 0 in its 1024-byte frame by a lone byte shows a receiver that takes only
// 128-byte frames; one followed by a number and its complement is a BRIVO receiver's, which never
// reads the long frame and must never get the short one.
void note_refusal_of_plain_header() {
  if (!plain.long_sent || replies.highest_sent != 0) return;
  int number = 0;
  look_for_number(number);
  plain.lone_refusal = replies.held_count == 0;
}

// A byte that may open a reply, read the single-byte way: each ACK or negative byte also counts
// on its own, as a plain receiver means it. True when it is a reply byte.
bool take_single_byte_start(int c) {
  if (c == ACK) {
    // A single ACK counts only when the line carries replies rather than noise, and only for a
    // block that went out.
    const bool believed = heard_a_receiver();
    if (believed && acked_block < replies.highest_sent) {
      acked_block += 1;
      consecutive_naks = 0;
      replies.check_mode_confirmed = true;
      std::printf("\r  ACK %d --", static_cast<int>(acked_block));
      reply_shown = true;
    }
    replies.state = 1;
    return true;
  }
  if (c == CRC_REQUEST || c == NAK) {
    take_refusal_byte(c);
    next_block = acked_block + 1;
    if (next_block == 0) note_refusal_of_plain_header();
    std::printf("\r  NAK %d --", static_cast<int>(next_block));
    reply_shown = true;
    replies.state = 2;
    return true;
  }
  return false;
}

// The single-byte rules, in their order: a byte that completes a reply may also start the next
// one, until a valid numbered reply shows the receiver numbered.
void take_single_byte_reply(int c) {
  bool part_of_a_reply = false;
  if (replies.state == 3 || replies.state == 4) {
    part_of_a_reply = take_complement(c);
    replies.state = 5;
  }
  if (replies.state == 1 || replies.state == 2) {
    replies.number = c;
    replies.state += 2;
    part_of_a_reply = true;
  }
  if (replies.kind == receiver_kind::single_byte) part_of_a_reply |= take_single_byte_start(c);
  if (replies.state == 5) replies.state = 0;
  note_byte(part_of_a_reply);
}

// The first byte of a numbered reply. True when it is one.
bool take_numbered_start(int c) {
  if (c == ACK) {
    replies.state = 1;
    return true;
  }
  if (c == CRC_REQUEST || c == NAK) {
    take_refusal_byte(c);
    replies.state = 2;
    return true;
  }
  return false;
}

// The numbered rules: a reply counts only whole, and its number is never the start of another.
// A byte that is not the complement of its reply ends that reply and may begin the next, which
// is how the replies are found again after a lost byte.
void take_numbered_reply(int c) {
  bool part_of_a_reply = true;
  if (replies.state == 1 || replies.state == 2) {
    replies.number = c;
    replies.state += 2;
  } else if (replies.state == 3 || replies.state == 4) {
    const bool valid = take_complement(c);
    replies.state = 0;
    if (!valid) part_of_a_reply = take_numbered_start(c);
  } else {
    replies.state = 0;
    part_of_a_reply = take_numbered_start(c);
  }
  note_byte(part_of_a_reply);
}

// Nothing has gone out yet, so only a request opens the file, and it is read whole first. A lone
// request byte is a plain receiver's. A numbered request for block 0 is taken both ways, as the
// single-byte rules take every first reply. A numbered request naming another block comes from a
// receiver still in another file, and is passed over; so is a request byte followed by bytes
// that are not its number and complement, which are read again.
void take_opening_byte(int c) {
  if (zmodem.take(c)) zmodem_seen = true;
  if (c != CRC_REQUEST && c != NAK) return note_byte(false);
  int number = 0;
  const bool numbered = look_for_number(number);
  if (replies.held_count != 0 && !(numbered && number == 0)) {
    if (numbered) replies.held_count = 0;
    return note_byte(false);
  }
  replies.kind = receiver_kind::single_byte;
  take_single_byte_reply(c);
}

// One reply byte, by the rules of what the receiver has shown of itself.
void take_reply_byte(int c) {
  switch (replies.kind) {
    case receiver_kind::unknown:
      return take_opening_byte(c);
    case receiver_kind::single_byte:
      return take_single_byte_reply(c);
    case receiver_kind::numbered:
      return take_numbered_reply(c);
  }
}

// Block 0 to a plain receiver, in the YMODEM layout. Until the batch has shown a YMODEM receiver
// it goes in a 1024-byte frame, which no BRIVO receiver reads, and in a 128-byte one only after a
// lone byte refused that; a receiver known to take YMODEM gets 128 bytes when the fields fit.
void send_plain_header() {
  const plain_header_source& f = plain_source;
  std::vector<uint8_t> body;
  if (ymodem::batch_receiver == ymodem::plain_receiver::ymodem) {
    body = ymodem::header_body(f.name, f.length, f.mtime, f.mode, false);
  } else if (plain.long_sent && plain.lone_refusal) {
    body = ymodem::short_header_body(f.name, f.length, f.mtime, f.mode);
  } else {
    body = ymodem::header_body(f.name, f.length, f.mtime, f.mode, true);
  }
  plain.long_sent = body.size() == static_cast<size_t>(kLongBlockSize);
  plain.lone_refusal = false;
  ymodem::send_frame(body, 0);
}

// A plain receiver has acknowledged block 0 and nothing more went out: a YMODEM receiver now asks
// for block 1, an XMODEM receiver waits for it.
bool awaiting_block_one_request() {
  return replies.kind == receiver_kind::single_byte && acked_block == 0 && next_block == 1 &&
         replies.highest_sent == 0 && !plain.block_one_asked;
}

// Tenths a plain receiver of a batch not yet known is given to ask for block 1: a YMODEM receiver
// asks as soon as it has opened the file, with the ACK of block 0. Shorter than the second of
// quiet after which an XMODEM receiver refuses what it could not read, so that block 1 never
// crosses that refusal.
constexpr int16_t kBlockOneAskTime = 5;

// Whether the send step waits for a YMODEM receiver's request for block 1: always once the batch
// has shown one, else for a moment, after which the receiver is taken for XMODEM.
bool holding_for_block_one_request() {
  if (!awaiting_block_one_request()) return false;
  if (ymodem::batch_receiver == ymodem::plain_receiver::ymodem) return true;
  if (!plain.ask_deadline_set) {
    plain.ask_deadline = timer_deadline(kBlockOneAskTime);
    plain.ask_deadline_set = true;
  }
  return timer_expired(plain.ask_deadline) == 0;
}

// The rest of the file goes the YMODEM way, and so does the rest of the batch.
transfer_end send_to_ymodem_receiver(std::FILE* file, const std::string& name) {
  ymodem::batch_receiver = ymodem::plain_receiver::ymodem;
  const transfer_end end = ymodem::send_file_data(file, announced_length);
  if (end == transfer_end::read_error) std::printf("\n  Read error on %s\n", name.c_str());
  return end;
}

// Sends what next_block names: a block, the header, EOT, or nothing once past the end.
// Returns 0 when the file could not be read.
int send_step(std::FILE* file, const BlockBody& header) {
  if (next_block <= end_block) {
    replies.refused_since_sending = false;
    replies.highest_sent = std::max(replies.highest_sent, next_block);
    replies.eot_sent_last = next_block == end_block;
  }
  if (next_block < end_block) {
    if (next_block > 0) {
      if (send_file_block(file, next_block) == 0) return 0;
    } else if (replies.kind == receiver_kind::single_byte) {
      send_plain_header();
    } else {
      send_block(header, 0);
    }
    if (reply_shown) std::printf(" Sending block #%d \r", static_cast<int>(next_block));
    // Streaming: a block counts as received once sent; only a NAK brings us back.
    if (overdrive_enabled != 0 && numbered_replies) {
      if (next_block % 10 == 0) {
        std::printf("\r  Passing block %d \t\t\r", static_cast<int>(next_block));
      }
      acked_block = next_block;
    }
  } else if (next_block == end_block) {
    serial_send(EOT);
    replies.eots_sent += 1;
    if (reply_shown) std::printf(" Sending EOT         \r");
  }
  next_block += 1;
  return 1;
}

// A single ACK byte carries nothing to check it by: a receiver that refuses the first EOT, as
// many do so that one spoiled byte cannot end a file, may have had its refusal turned into an
// ACK on the way. One more EOT ends the file there; a receiver that took the first has left, and
// the byte goes to nobody. Nothing changes for a receiver of numbered replies.
void confirm_to_a_plain_receiver() {
  if (end_block > 0 && replies.kind != receiver_kind::numbered && replies.eots_sent == 1) {
    serial_send(EOT);
  }
}

void print_statistics() {
  std::printf("  %d errors detected and fixed in %d blocks.\n", static_cast<int>(fixed_error_count),
              static_cast<int>(last_read_block));
}

// The loop of one transfer: how it ended, after printing why when the end was not confirmed.
transfer_end run_transfer(std::FILE* file, const BlockBody& header, const std::string& name) {
  int32_t deadline = timer_deadline(kSendTimeout);
  std::printf("  Waiting...\r");
  for (;;) {
    if (acked_block >= end_block) {
      confirm_to_a_plain_receiver();
      return transfer_end::confirmed;
    }
    if (serial_carrier() == 0) {
      std::printf("\n  Lost carrier\n");
      return transfer_end::lost_carrier;
    }
    if (console_abort() != 0) {
      abort_transfer();
      return transfer_end::aborted;
    }
    if (timer_expired(deadline) != 0) {
      std::printf("\n  Fatal timeout\n");
      return transfer_end::timed_out;
    }
    const int32_t window = numbered_replies ? kNumberedWindow : 1;
    const bool holding = holding_for_block_one_request();
    if (next_block <= acked_block + window && !holding) {
      if (send_step(file, header) == 0) {
        std::printf("\n  Read error on %s\n", name.c_str());
        return transfer_end::read_error;
      }
      deadline = timer_deadline(kSendTimeout);
    }
    // While the sender waits for a request for block 1, the last reply line stays the one that
    // the next block's line follows.
    const bool shown = reply_shown;
    process_replies();
    if (holding && !reply_shown) reply_shown = shown;
    if (replies.cancelled) {
      std::printf("\n  Cancelled by the receiver\n");
      return transfer_end::cancelled;
    }
    if (zmodem_seen) {
      std::printf("\n  Can't send %s: the receiver speaks ZMODEM: start it as rx or rb\n",
                  name.c_str());
      ymodem::send_zmodem_abort();
      return transfer_end::zmodem_receiver;
    }
    if (plain.block_one_asked) return send_to_ymodem_receiver(file, name);
    if (too_many_errors()) {
      std::printf("\n  Too many errors\n");
      return transfer_end::too_many_errors;
    }
  }
}

}  // namespace

void take_early_request(const uint8_t* bytes, int count) {
  early_request_count = std::min(count, static_cast<int>(early_request.size()));
  std::copy(bytes, bytes + early_request_count, early_request.begin());
}

int send_file(const std::string& name) {
  std::FILE* file = nullptr;
  BlockBody header{};
  if (name.empty()) {
    end_block = 0;
    batch_names.clear();
  } else {
    file = open_for_sending(name, header);
    if (file == nullptr) {
      last_transfer_end = transfer_end::not_sent;
      return 0;
    }
  }
  reset_state();
  {
    const platform::TransferRunning running;
    // A YMODEM receiver's batch ends with an empty block 0, not with an EOT.
    const bool ymodem_end =
        file == nullptr && ymodem::batch_receiver == ymodem::plain_receiver::ymodem;
    last_transfer_end = ymodem_end ? ymodem::end_batch() : run_transfer(file, header, name);
  }
  const int result = last_transfer_end == transfer_end::confirmed ? 1 : 0;
  if (result == 1) std::printf(" End of file        \n");
  if (file != nullptr) std::fclose(file);
  announced_length = -1;
  // Every file costs one error, the receiver's NAK of the first EOT; show only real trouble.
  if (result == 1 ? fixed_error_count > 2 : fixed_error_count != 0) print_statistics();
  return result;
}

namespace {

// Once a whole reply has confirmed the end, the bytes after it belong to the next transfer: on a
// fast line the receiver's request for the next file often arrives in the same read, and taken
// here as a late reply it would be lost, costing the next file a timeout.
bool end_confirmed() {
  return acked_block >= end_block && (replies.state == 0 || replies.state == 5);
}

}  // namespace

void process_replies() {
  reply_shown = false;
  while (!end_confirmed() && !too_many_errors() && !zmodem_seen) {
    int c = next_reply_byte(0);
    if (c == -1) break;
    // Two CANs in a row are in no reply: with the line quiet after them, the receiver's cancel.
    if (c == CAN && replies.after_can) {
      if (cancel_received(c)) {
        replies.cancelled = true;
        return;
      }
      take_reply_byte(CAN);
    }
    replies.after_can = c == CAN;
    // A YMODEM receiver's 43h is the go-ahead, no refusal: it is not counted, and nothing is
    // resent. A NAK is an XMODEM receiver's refusal (of a spoiled block 0's tail, say), which
    // after a block has been taken never asks with 43h.
    if (awaiting_block_one_request() && c == CRC_REQUEST && crc_mode == CrcMode::crc) {
      plain.block_one_asked = true;
      break;
    }
    take_reply_byte(c);
  }
}

int send_file_block(std::FILE* file, int32_t n) {
  // Blocks that follow each other are read on; only a go-back moves the reading position.
  if (n != last_read_block + 1) {
    fseeko(file, static_cast<off_t>(n - 1) * kBlockSize, SEEK_SET);
  }
  last_read_block = n;
  BlockBody body;
  body.fill(kFill);
  const size_t got = std::fread(body.data(), 1, body.size(), file);
  // A short read is the end of the file; an error, or an end before the announced length, must
  // not go out as 1Ah fill.
  if (got < body.size() && std::ferror(file) != 0) return 0;
  if (announced_length >= 0) {
    const int64_t due = announced_length - int64_t{n - 1} * kBlockSize;
    if (static_cast<int64_t>(got) < std::clamp<int64_t>(due, 0, kBlockSize)) return 0;
  }
  send_block(body, n);
  return 1;
}

}  // namespace brivo

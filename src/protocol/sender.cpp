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

#include "platform/pc/dos.h"
#include "protocol/frames.h"
#include "protocol/header.h"
#include "protocol/settings.h"
#include "serial/serial.h"
#include "serial/timer.h"

namespace brivo {

int32_t next_block = 1;
int32_t acked_block = -1;
int32_t end_block = 0;
int32_t last_read_block = 0;
bool numbered_replies = false;
int16_t reply_state = 0;
int32_t reply_number = 0;
int16_t consecutive_naks = 0;
int32_t fixed_error_count = 0;
bool reply_shown = false;
int16_t overdrive_ack_count = 0;
uint8_t recent_noise = 0;

// The block the latest valid negative reply named. A later one naming a block beyond it means
// the receiver stored the blocks between: the errors are no longer in a row. In Overdrive no
// ACK comes between them to say so, and a long file on a line with a little noise would end
// with "Too many errors" after eleven errors spread over the whole of it.
int32_t last_refused_block = -1;

// Whether the receiver has answered with a positive reply yet. Until then each request decides
// the check mode again: a byte of line noise that looked like a request must not hold the file
// to a check the receiver never asked for, refused block after block.
bool check_mode_confirmed = false;

// Whether anything went out since the latest negative reply. While the sender pauses after one,
// the receiver may repeat its request, and several can wait in the input: a repeat naming the
// same block before we sent again is the same request, not a new error.
bool sent_since_refusal = true;

// The highest block sent before the latest go-back. A streaming receiver acknowledges the blocks
// sent again below it as duplicates: those acknowledgements show no receiver that is not
// streaming with us, and must not switch Overdrive off.
int32_t resent_below = 0;

namespace {

constexpr int16_t kSendTimeout = 300;  // tenths: 30 s without a send step ends the transfer
constexpr int16_t kNakPause = 6;       // tenths: lets the receiver drain what we purged
constexpr int32_t kNumberedWindow = 6;
constexpr int32_t kWidenRange = 128;  // a reply names one of the 127 blocks below next_block
constexpr int16_t kMaxNaks = 10;
constexpr uint8_t kFill = 0x1A;
constexpr int kEscape = 0x1B;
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
  info.name = batch_unique_name(info.name);
  build_header(header, info, sender_name, overdrive_enabled);
  announced_length = info.length;
  const int32_t blocks = data_blocks(info.length);
  end_block = blocks + 1;
  std::printf("  Ready to send %d blocks of %s\n", static_cast<int>(blocks), info.name.c_str());
  return file;
}

void reset_state() {
  next_block = 1;
  acked_block = -1;
  last_read_block = 0;
  numbered_replies = false;
  reply_state = 0;
  consecutive_naks = 0;
  fixed_error_count = 0;
  reply_shown = false;
  overdrive_ack_count = 0;
  resent_below = 0;
  recent_noise = 0;
  last_refused_block = -1;
  check_mode_confirmed = false;
  sent_since_refusal = true;
  crc_mode = CrcMode::undecided;
}

// Each negative reply costs a pause in which more bytes arrive: on a line full of noise the
// bytes would never run out, so the taking stops once the transfer has failed.
bool too_many_errors() {
  return consecutive_naks > kMaxNaks;
}

bool heard_a_receiver() {
  return std::popcount(recent_noise) <= kNoiseAllowed;
}

// The complement of a numbered reply: widens the number by our own position and, when the
// reply is valid, applies it. True for a valid reply.
bool take_complement(int c) {
  numbered_replies = false;
  if ((c ^ 0xFF) != reply_number) return false;
  reply_number = next_block - ((next_block - reply_number) & 0xFF);
  if (reply_number < 0 || reply_number <= next_block - kWidenRange) return false;
  if (reply_state == 3) {
    if (reply_number > acked_block) acked_block = reply_number;
    check_mode_confirmed = true;
    numbered_replies = true;
    consecutive_naks = 0;  // also when its ACK byte came out of noise and was not believed
    if (overdrive_enabled != 0 && reply_number >= resent_below) {
      overdrive_ack_count += 1;
      // A receiver that keeps acknowledging is not streaming with us.
      if (overdrive_ack_count > 10) {
        overdrive_enabled = 0;
        std::printf("- Overdrive disengaged     \n");
      }
    }
    std::printf("\r  ACK %d ==", static_cast<int>(reply_number));
  } else {
    if (reply_number > last_refused_block && last_refused_block >= 0) consecutive_naks = 1;
    if (reply_number == last_refused_block && !sent_since_refusal) {
      consecutive_naks -= 1;
      if (last_read_block != 0) fixed_error_count -= 1;
    }
    last_refused_block = reply_number;
    sent_since_refusal = false;
    // The block a receiver asks for is the one it expects: it has every block before it, though
    // it may not have said so (one that streams acknowledges nothing). Only the EOT's own reply
    // confirms the end.
    acked_block = std::max(acked_block, std::min(reply_number - 1, end_block - 1));
    resent_below = std::max(resent_below, next_block);
    next_block = reply_number;
    numbered_replies = consecutive_naks < 4;
    std::printf("\r  NAK %d ==", static_cast<int>(reply_number));
  }
  reply_shown = true;
  return true;
}

// A byte that may open a reply. With numbered replies off, each one also counts on its own,
// as a plain single-byte receiver means it. True when it is a reply byte.
bool take_reply_start(int c) {
  if (c == ACK) {
    // A single ACK counts only when the line carries replies rather than noise.
    const bool believed = numbered_replies || heard_a_receiver();
    if (!numbered_replies && believed) {
      acked_block += 1;
      check_mode_confirmed = true;
      std::printf("\r  ACK %d --", static_cast<int>(acked_block));
      reply_shown = true;
    }
    if (believed) consecutive_naks = 0;
    reply_state = 1;
    return true;
  }
  if (c == CRC_REQUEST || c == NAK) {
    if (crc_mode == CrcMode::undecided || !check_mode_confirmed) {
      crc_mode = c == CRC_REQUEST ? CrcMode::crc : CrcMode::checksum;
    }
    serial_purge_output();
    timer_wait(kNakPause);
    if (!numbered_replies) {
      next_block = acked_block + 1;
      std::printf("\r  NAK %d --", static_cast<int>(next_block));
      reply_shown = true;
    }
    reply_state = 2;
    consecutive_naks += 1;
    if (last_read_block != 0) fixed_error_count += 1;
    return true;
  }
  return false;
}

// One reply byte through the four rules, in their order: a byte that ends a reply may start
// the next one while numbered replies are off. A byte that plays no part in any reply is noise.
void take_reply_byte(int c) {
  bool part_of_a_reply = false;
  if (reply_state == 3 || reply_state == 4) {
    part_of_a_reply = take_complement(c);
    reply_state = 5;
  }
  if (reply_state == 1 || reply_state == 2) {
    reply_number = c;
    reply_state += 2;
    part_of_a_reply = true;
  }
  if (!numbered_replies || reply_state == 0) part_of_a_reply |= take_reply_start(c);
  if (reply_state == 5) reply_state = 0;
  recent_noise = static_cast<uint8_t>(recent_noise << 1 | (part_of_a_reply ? 0 : 1));
}

// Sends what next_block names: a block, the header, EOT, or nothing once past the end.
// Returns 0 when the file could not be read.
int send_step(std::FILE* file, const BlockBody& header) {
  if (next_block <= end_block) sent_since_refusal = true;
  if (next_block < end_block) {
    if (next_block > 0) {
      if (send_file_block(file, next_block) == 0) return 0;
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
    if (reply_shown) std::printf(" Sending EOT         \r");
  }
  next_block += 1;
  return 1;
}

void print_statistics() {
  std::printf("  %d errors detected and fixed in %d blocks.\n", static_cast<int>(fixed_error_count),
              static_cast<int>(last_read_block));
}

// The loop of one transfer. 1 when the receiver confirmed the end, 0 after printing why not.
int run_transfer(std::FILE* file, const BlockBody& header, const std::string& name) {
  int32_t deadline = timer_deadline(kSendTimeout);
  std::printf("  Waiting...\r");
  for (;;) {
    if (acked_block >= end_block) return 1;
    if (serial_carrier() == 0) {
      std::printf("\n  Lost carrier\n");
      return 0;
    }
    if (console_key_ready() != -1 && (console_read_key() & 0xFF) == kEscape) {
      std::printf("\n  Aborted by operator\n");
      return 0;
    }
    if (timer_expired(deadline) != 0) {
      std::printf("\n  Fatal timeout\n");
      return 0;
    }
    const int32_t window = numbered_replies ? kNumberedWindow : 1;
    if (next_block <= acked_block + window) {
      if (send_step(file, header) == 0) {
        std::printf("\n  Read error on %s\n", name.c_str());
        return 0;
      }
      deadline = timer_deadline(kSendTimeout);
    }
    process_replies();
    if (too_many_errors()) {
      std::printf("\n  Too many errors\n");
      return 0;
    }
  }
}

}  // namespace

int send_file(const std::string& name) {
  std::FILE* file = nullptr;
  BlockBody header{};
  if (name.empty()) {
    end_block = 0;
    batch_names.clear();
  } else {
    file = open_for_sending(name, header);
    if (file == nullptr) return 0;
  }
  reset_state();
  const int result = run_transfer(file, header, name);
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
  return acked_block >= end_block && (reply_state == 0 || reply_state == 5);
}

}  // namespace

void process_replies() {
  reply_shown = false;
  while (!end_confirmed() && !too_many_errors()) {
    const int c = serial_receive(0);
    if (c == -1) break;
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

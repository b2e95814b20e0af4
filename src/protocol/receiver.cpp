// The receiver's steps, one function each, and the bookkeeping that leads a sender back when it
// has run ahead of the block we expect.
#include "protocol/receiver.h"

#include <cerrno>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "platform/pc/dos.h"
#include "platform/pc/signals.h"
#include "protocol/frames.h"
#include "protocol/header.h"
#include "protocol/other_senders.h"
#include "protocol/settings.h"
#include "protocol/temporary_file.h"
#include "serial/serial.h"
#include "serial/timer.h"

namespace brivo {

bool batch_ended = false;
const char* const temporary_name = "-TMPFILE.$$$";
const char* const unnamed_name = "UNNAMED";

namespace reception {
int32_t expected_block = 0;
int16_t error_count = -10;
int32_t fixed_error_count = 0;
int32_t block_count = 0;
int64_t bytes_left = 0;
const char* reply_reason = "Init";
}  // namespace reception

namespace {

using reception::block_count;
using reception::bytes_left;
using reception::error_count;
using reception::expected_block;
using reception::fixed_error_count;
using reception::reply_reason;

constexpr int16_t kHuntTimeout = 30;       // tenths: one pass looking for SOH or EOT
constexpr int16_t kNumberTimeout = 5;      // tenths: each of a frame's number and complement
constexpr int16_t kSecondEotTimeout = 20;  // tenths
constexpr int16_t kFirstErrorCount = -10;  // so that 20 errors are allowed before the first block
constexpr int16_t kMaxErrors = 10;
constexpr int32_t kOverdriveFallback = 20;  // fixed errors beyond which every block is acknowledged
constexpr int kPassOverRange = 100;  // frames this far ahead are passed over, not acknowledged
// Tenths of quiet on the line after which a run of CANs counts as standing outside any frame.
constexpr int16_t kCancelQuiet = 5;
constexpr size_t kFileBuffer = 16384;  // whole blocks between two writes to the disk

// A request for the expected block is repeated while the sender plainly runs on past it, but not
// for the frames it had already sent: each request costs the sender a purge, a pause and a count
// towards its limits, and a second go-back sends blocks again that were stored after the first.
// How many frames a line holds is not known here (a fast virtual line may hold the better part of a
// hundred), so only time tells: 2 s covers the frames on their way at serial rates, and on a fast
// line a sender that missed the request is out of reach long before then anyway.
constexpr int16_t kRepeatAfter = 20;  // tenths
// At 115200 bps 2 s are some 170 frames, past the sender's reach: the request is repeated sooner
// once the run has gone this many frames beyond where it stood at the request, which leaves a
// fast line room for a second repeat within reach. A line holds fewer frames than this in
// flight at serial rates; one that holds more costs a second go-back, never a block.
constexpr int kRepeatAhead = 48;
// A sender that goes back lands on the expected block, or at most this far behind it when it
// counts from its own acknowledgements.
constexpr int kBehindRange = 32;
// A sender widens a reply's number to the nearest block at or below its next one and takes it
// only within 127 blocks of that: once its run is 128 blocks ahead it can no longer be led back.
constexpr int kSenderReach = 128;

enum class Step {
  start,
  request,  // an error, answered with a negative reply for expected_block
  hunt,
  classify,
  header,
  block_one,     // block 1 in answer to the request for block 0
  batch_header,  // a YMODEM block 0
  data,
  duplicate,
  trace,
  end_of_transmission,
  eot_again,  // a batch sender's EOT in place of the next header
  finish,
  give_up,
  done,
};

char received_name[100];
// The final names of the files this batch has stored: a file of the batch is never stored over
// another one of it, whatever names the sender gives.
std::set<std::string> batch_names;
const char* result = nullptr;
std::FILE* temporary = nullptr;  // the reception's own file, locked while open
std::string temporary_path;      // its name, or the name that could not be created
bool disk_failed = false;        // a write, or the write-out, failed: the disk may be full
BlockBody header_buffer{};       // the last header accepted
uint64_t batch_date = 0;         // a batch sender's date, seconds since 1970 UTC; 0: none
BlockBody block_buffer{};
LongBody long_buffer{};  // the body of a frame after STX
int frame_number = 0;    // the 8-bit number of the frame being placed
int frame_size = kBlockSize;
bool frame_seen = false;  // a frame start with its number pair has come in this reception

// The frame before this one, for the run check: a frame numbered like the expected block that
// directly follows an unstored frame of the number below it continues a run 256 blocks ahead.
int previous_frame = -1;
bool previous_stored = false;

// Whether a CAN, the first of a run, stands where a frame starts: the hunt's first byte after a
// whole frame or a silence, or a byte after the line was quiet. Anywhere else it may be data.
bool at_frame_boundary = false;

// Leading the sender back. A frame ahead of the expected block starts a run: the sender lost
// our block's frame start or has not yet seen our request, and its frames come in rising
// distance until it goes back. Within a run distances are counted on past 255, so the block 256
// ahead, which bears the expected number, is never taken for it.
int run_lead = 0;               // distance ahead of the run's latest frame; 0: no run
bool frames_in_flight = false;  // set by the step that moves to request
bool go_back_pending = false;   // a request went out while frames were arriving
int32_t go_back_deadline = 0;
int request_lead = 0;  // run_lead when that request went out

void print_statistics() {
  std::printf("  %d errors detected and fixed in %d blocks.\n", fixed_error_count,
              expected_block - 1);
}

using other_senders::kind;

std::span<uint8_t> frame_body() {
  if (frame_size == kBlockSize) return block_buffer;
  return long_buffer;
}

// Reads the body of the frame being placed. Returns nullptr for a sound one, else the reason.
const char* read_frame() {
  const std::span<uint8_t> body = frame_body();
  const char* reason = read_frame_body(body.data(), body.size());
  // A frame that stopped short may go on: its bytes are no frame start.
  at_frame_boundary = reason == nullptr || std::string_view(reason) != "Short";
  return reason;
}

// The request for the expected block. A sender of single bytes waits for the request character
// before the first block of a file (the header, and a batch sender's block 1) and takes NAK for
// any other.
void send_request() {
  if (single_byte_replies && expected_block <= 1) {
    serial_send(request_character());
  } else {
    send_reply(false, expected_block);
  }
}

// The length of the UTF-8 character that starts the text, or 0 when it starts with no valid one.
size_t utf8_length(std::string_view text) {
  const auto lead = static_cast<unsigned char>(text[0]);
  const size_t length = lead >= 0xF5   ? 0
                        : lead >= 0xF0 ? 4
                        : lead >= 0xE0 ? 3
                        : lead >= 0xC2 ? 2
                                       : 0;
  if (length == 0 || text.size() < length) return 0;
  for (size_t i = 1; i < length; ++i) {
    if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) return 0;
  }
  return length;
}

// Text from the line made safe to print: every control character, C0, DEL and C1 (as a byte
// of its own or written in UTF-8), becomes one '_', so that a peer cannot drive the terminal.
// Other UTF-8 characters and other bytes stay as they are.
std::string console_safe(std::string_view text) {
  std::string safe;
  while (!text.empty()) {
    const auto byte = static_cast<unsigned char>(text[0]);
    size_t length = byte < 0x80 ? 1 : utf8_length(text);
    bool control = byte < 0x20 || byte == 0x7F;
    if (length == 0) {
      length = 1;
      control = byte < 0xA0;
    } else if (length == 2 && byte == 0xC2) {
      control = static_cast<unsigned char>(text[1]) < 0xA0;  // U+0080 to U+009F
    }
    if (control) {
      safe += '_';
    } else {
      safe.append(text.substr(0, length));
    }
    text.remove_prefix(length);
  }
  return safe;
}

// The sent name reduced to a plain name of the current directory.
void set_received_name(const std::string& sent) {
  const size_t cut = sent.find_last_of(":\\/");
  std::string name = console_safe(cut == std::string::npos ? sent : sent.substr(cut + 1));
  if (name.empty() || name == "." || name == ".." || is_temporary_file_name(name)) {
    name = unnamed_name;
  }
  std::snprintf(received_name, sizeof received_name, "%s", name.c_str());
}

// Cuts a name to at most n bytes without splitting a UTF-8 character.
std::string cut_name(const std::string& name, size_t n) {
  if (name.size() <= n) return name;
  while (n > 0 && (static_cast<unsigned char>(name[n]) & 0xC0) == 0x80) --n;
  return name.substr(0, n);
}

// The name with "~N" before its extension (a leading dot begins none), cut to fit
// received_name.
std::string numbered_name(const std::string& name, int number) {
  const std::string suffix = "~" + std::to_string(number);
  const size_t dot = name.rfind('.');
  const bool has_extension = dot != std::string::npos && dot != 0;
  std::string stem = has_extension ? name.substr(0, dot) : name;
  std::string extension = has_extension ? name.substr(dot) : "";
  const size_t room = sizeof received_name - 1 - suffix.size();
  extension = cut_name(extension, room / 2);
  stem = cut_name(stem, room - extension.size());
  return stem + suffix + extension;
}

// A file of this batch already has the received name: this one takes the first numbered name
// that neither the batch nor the directory has, and the console says so.
void keep_apart_from_batch() {
  const std::string name = received_name;
  if (batch_names.count(name) == 0) return;
  std::string other;
  for (int number = 1;; ++number) {
    other = numbered_name(name, number);
    if (batch_names.count(other) == 0 &&
        platform::dos_entry_kind(other) == platform::EntryKind::none) {
      break;
    }
  }
  std::snprintf(received_name, sizeof received_name, "%s", other.c_str());
  std::printf("  %s came earlier in this batch: this one is stored as %s\n", name.c_str(),
              received_name);
}

// A frame was stored in its place (or a header accepted): the next loss is a new one.
void note_stored() {
  previous_stored = true;
  go_back_pending = false;
  run_lead = 0;
}

Step to_request(bool in_flight) {
  frames_in_flight = in_flight;
  return Step::request;
}

Step start() {
  received_name[0] = '\0';
  std::string why;
  const int handle = create_temporary_file(temporary_path, why);
  temporary = handle < 0 ? nullptr : ::fdopen(handle, "wb");
  if (temporary == nullptr) {
    if (handle >= 0) why = std::strerror(errno);
    platform::dos_close(handle);
    std::printf("  Cannot create %s\n", temporary_path.c_str());
    std::printf("  %s\n", why.c_str());
    return Step::done;
  }
  disk_failed = false;
  std::setvbuf(temporary, nullptr, _IOFBF, kFileBuffer);
  batch_date = 0;
  expected_block = 0;
  error_count = kFirstErrorCount;
  crc_mode = CrcMode::crc;
  fixed_error_count = 0;
  block_count = 0;
  bytes_left = 0;
  overdrive_enabled = 0;
  header_buffer.fill(0);
  reply_reason = "Init";
  previous_frame = -1;
  previous_stored = false;
  frame_seen = false;
  at_frame_boundary = true;
  frames_in_flight = false;
  go_back_pending = false;
  run_lead = 0;
  return serial_peek() == SOH ? Step::hunt : Step::request;
}

Step request() {
  if (expected_block > 1) ++fixed_error_count;
  ++error_count;
  if (error_count > kMaxErrors) {
    std::printf("\n  Too many errors\n");
    return Step::give_up;
  }
  if (error_count == 0) crc_mode = CrcMode::checksum;
  send_request();
  if (!frames_in_flight) at_frame_boundary = true;
  std::printf("  NAK block %d %-5s\r", expected_block, reply_reason);
  go_back_pending = frames_in_flight;
  go_back_deadline = timer_deadline(kRepeatAfter);
  request_lead = run_lead;
  if (overdrive_enabled != 0 && fixed_error_count > kOverdriveFallback) {
    overdrive_enabled = 0;
    std::printf("- Overdrive disengaged\n");
  }
  return Step::hunt;
}

// Whether an EOT may end the file here. In place of the header it ends the batch, which a sender
// does only in answer to a request and never once it has sent frames of a file: after a frame, an
// 04h is a byte of a spoiled or passed-over frame that the hunt drops.
bool eot_can_end() {
  if (expected_block == 0) return !frame_seen;
  if (kind == SenderKind::batch) return bytes_left == 0;
  return block_count == 0 || block_count == expected_block;
}

// Whether the EOT just taken is one a sender sent: nothing follows it for a moment. That is
// asked where frames or noise may hide an 04h: in place of the header, behind the frames of
// another sender, and behind data blocks of no announced length. A BRIVO sender's EOT after an
// announced length or an empty file's header ends a file that nothing more can come for.
bool eot_stands_alone() {
  const bool unknown_end = block_count == 0 && expected_block > 1;
  if (kind == SenderKind::brivo && expected_block != 0 && !unknown_end) return true;
  return other_senders::line_stays_quiet(kEotQuiet);
}

// Waits up to t tenths for a byte and leaves it waiting. False when none came, or the carrier
// went.
bool byte_arrives(int16_t t) {
  const int32_t deadline = timer_deadline(t);
  while (serial_data_ready() == 0) {
    if (timer_expired(deadline) != 0 || serial_carrier() == 0) return false;
  }
  return true;
}

// 1024-byte frames come only from other senders: from one known, or in place of the header
// before any sender is known, as a plain sender's first block or a batch sender's block 0.
bool long_frames_expected() {
  return kind != SenderKind::brivo || expected_block == 0;
}

Step hunt() {
  reply_reason = "";
  if (serial_carrier() == 0) {
    std::printf("\n  Lost carrier\n");
    return Step::give_up;
  }
  if (console_abort() != 0) {
    abort_transfer();
    return Step::give_up;
  }
  const int32_t deadline = timer_deadline(kHuntTimeout);
  bool cancel_may_start = at_frame_boundary;
  at_frame_boundary = false;
  int cans = 0;
  int32_t quiet_from = timer_deadline(kCancelQuiet);
  // A byte read as part of a frame start that failed its check, to be hunted through again.
  int again = -1;
  for (;;) {
    if (timer_expired(deadline)) {
      reply_reason = "Time";
      return to_request(false);  // nothing is in flight after a silence
    }
    int c = again != -1 ? std::exchange(again, -1) : serial_receive(0);
    if (c == -1) {
      // Once the quiet has made a frame start possible, only the hunt's own deadline is watched.
      if (!cancel_may_start && timer_expired(quiet_from)) cancel_may_start = true;
      if (platform::cancel_signal() != 0) {
        abort_transfer();
        return Step::give_up;
      }
      continue;
    }
    quiet_from = timer_deadline(kCancelQuiet);
    cans = c == CAN && (cans > 0 || cancel_may_start) ? cans + 1 : 0;
    const bool at_frame_start = cancel_may_start;
    cancel_may_start = false;
    if (cans == 2) {
      if (cancel_received(c)) {
        std::printf("\n  Cancelled by the sender\n");
        return Step::give_up;
      }
      cans = 0;
    }
    if (c == EOT) {
      if (eot_can_end() && eot_stands_alone()) {
        const bool batch_goes_on = expected_block == 0 && kind == SenderKind::batch;
        return batch_goes_on ? Step::eot_again : Step::end_of_transmission;
      }
      other_senders::other_frame();
    } else if (c == SOH || (c == STX && long_frames_expected())) {
      const int number = serial_receive(kNumberTimeout);
      const int complement = serial_receive(kNumberTimeout);
      if (number >= 0 && complement == (number ^ 0xFF)) {
        frame_seen = true;
        frame_number = number;
        frame_size = c == SOH ? kBlockSize : kLongBlockSize;
        return Step::classify;
      }
      // A sender that cancels cuts the frame under way short and sends CANs in its place: where
      // a frame may start, CANs that came as its number are the cancel's first.
      if (at_frame_start && complement == CAN) {
        cans = number == CAN ? 1 : 0;
        cancel_may_start = true;
        again = complement;
      }
    }
  }
}

// A frame of a run. The request goes out at the run's first frame, and again only when the run
// plainly goes on long after it, or far beyond it. Far ahead a request may come too late to be
// taken, so the frames still in flight are only awaited.
Step pass_over(int distance) {
  run_lead = distance;
  if (distance > kPassOverRange) return Step::hunt;  // its body is dropped by the hunt
  const bool repeat_due =
      timer_expired(go_back_deadline) != 0 || distance >= request_lead + kRepeatAhead;
  if (go_back_pending && !repeat_due) return Step::hunt;
  return to_request(true);
}

// A frame from a plain or batch sender, which sends one block at a time: the expected one, the
// one before it again (our ACK was lost), or a batch sender's header again. Anything else is no
// frame of theirs, and the hunt goes on past it.
Step classify_other() {
  const int n = frame_number;
  const int e = expected_block & 0xFF;
  if (n == 0 && expected_block <= 1 && kind == SenderKind::batch) return Step::header;
  if (n == e) return Step::data;
  if (expected_block > 1 && n == ((e - 1) & 0xFF)) return Step::duplicate;
  return Step::hunt;
}

Step classify() {
  if (kind != SenderKind::brivo) return classify_other();
  const int n = frame_number;
  const int e = expected_block & 0xFF;
  if (n != 1 || expected_block != 0) other_senders::other_frame();
  if (frame_size != kBlockSize) {  // before any header: nothing but a block 0 or 1 comes so
    if (n == 0) return Step::header;
    return n == 1 ? Step::block_one : Step::hunt;
  }
  const bool follows_unstored_predecessor = previous_frame == ((e - 1) & 0xFF) && !previous_stored;
  previous_frame = n;
  previous_stored = false;
  if (n == 0 && expected_block <= 1) return Step::header;
  const int distance = (n - e) & 0xFF;
  if (run_lead > 0) {
    // Beyond the run's latest frame and not just behind the expected block: the run goes on.
    if (distance > run_lead && distance < 256 - kBehindRange) {
      if (distance < kSenderReach) return pass_over(distance);
      // A frame start found among the bytes of a passed-over frame may be no frame at all: only
      // a sound block shows the sender out of reach.
      if (read_block_body(block_buffer) != nullptr) return Step::hunt;
      std::printf("\n  Sender ran too far ahead\n");
      return Step::give_up;
    }
    run_lead = 0;  // it went back to the expected block, or behind it
    go_back_pending = false;
  }
  if (distance == 0) {
    // Straight after an unstored frame of the number below, it is taken for the block 256 ahead
    // and asked for again; a genuine one costs a go-back.
    return follows_unstored_predecessor ? to_request(true) : Step::data;
  }
  if (distance <= kPassOverRange) return n == 1 && e == 0 ? Step::block_one : pass_over(distance);
  return Step::duplicate;
}

Step header() {
  if (const char* reason = read_frame()) {
    reply_reason = reason;
    return to_request(true);
  }
  other_senders::BatchHeader ignored;
  const std::span<uint8_t> body = frame_body();
  if (kind == SenderKind::batch ||
      (expected_block == 0 &&
       other_senders::read_batch_header(body.data(), body.size(), ignored))) {
    return Step::batch_header;
  }
  // No header of ours, nor one of a batch sender's that can be read.
  if (frame_size != kBlockSize || other_senders::spoiled_batch_header(body.data(), body.size())) {
    return to_request(true);
  }
  header_buffer = block_buffer;
  send_reply(true, frame_number);
  const HeaderFields fields = parse_header(header_buffer);
  set_received_name(fields.name);
  keep_apart_from_batch();
  // A negative length announces nothing, as 0 does.
  const int32_t length = fields.length < 0 ? 0 : fields.length;
  bytes_left = length;
  if (length != 0) block_count = data_blocks(length) + 1;
  const int16_t overdrive = fields.overdrive != 0 ? 1 : 0;
  if (overdrive != (overdrive_enabled != 0 ? 1 : 0)) {
    std::printf("+ Overdrive %sengaged\n", overdrive != 0 ? "" : "dis");
  }
  overdrive_enabled = overdrive;
  std::printf("  Receiving");
  if (block_count != 0) std::printf(" %d blocks of", block_count - 1);
  std::printf(" %s", received_name);
  if (!fields.sender.empty()) std::printf(" from %s", console_safe(fields.sender).c_str());
  std::printf("\n");
  expected_block = 1;
  note_stored();
  return Step::trace;
}

// The sender has ended the batch: no file is made of this reception.
Step end_of_batch() {
  // Removed while still locked, so that no neighbour has taken the name in between.
  platform::dos_delete(temporary_path);
  std::fclose(temporary);
  temporary = nullptr;
  batch_ended = true;
  return Step::done;
}

// A sender of single bytes has shown itself by a frame that was not taken: from now on it is
// answered its way, and asked again (the line being quiet).
Step ask_again_by_single_bytes(SenderKind sender) {
  kind = sender;
  single_byte_replies = true;
  reply_reason = "";
  return to_request(false);
}

// A plain XMODEM sender's file has no name, length or date: its bytes are kept whole, fill and
// all, under the name the operator gave, and it takes the time it arrives.
Step block_one() {
  const char* reason = read_frame();
  const std::span<uint8_t> body = frame_body();
  if (!other_senders::block_one_again(reason == nullptr, body.data(), body.size()) ||
      !other_senders::line_stays_quiet()) {
    return pass_over(1);
  }
  const std::string name =
      plain_file_name.empty() ? other_senders::unnamed_file_name() : plain_file_name;
  std::snprintf(received_name, sizeof received_name, "%s", name.c_str());
  std::printf("  Receiving %s from an XMODEM sender\n", console_safe(received_name).c_str());
  expected_block = 1;
  error_count = 0;  // its check mode is settled: no fallback to checksum now
  note_stored();
  return ask_again_by_single_bytes(SenderKind::plain);
}

// The name, the exact length and the date travel; so does the end of the batch, as an empty
// name. After the header's ACK the sender waits for the request character before block 1.
Step batch_header() {
  if (!single_byte_replies) {
    other_senders::let_line_fall_quiet();
    return ask_again_by_single_bytes(SenderKind::batch);
  }
  const std::span<uint8_t> body = frame_body();
  other_senders::BatchHeader fields;
  if (other_senders::ends_batch(body.data())) {
    send_reply(true, 0);
    return end_of_batch();
  }
  if (!other_senders::read_batch_header(body.data(), body.size(), fields)) {
    return to_request(true);
  }
  send_reply(true, 0);
  set_received_name(fields.name);
  keep_apart_from_batch();
  bytes_left = fields.length;
  block_count = 0;
  batch_date = fields.date;
  file_info info;
  info.length = fields.length;
  build_header(header_buffer, info, "", 0);
  std::printf("  Receiving %s, %lld bytes, from a YMODEM sender\n", received_name,
              static_cast<long long>(fields.length));
  expected_block = 1;
  error_count = 0;
  crc_mode = CrcMode::crc;
  note_stored();
  serial_send(request_character());
  return Step::trace;
}

// Writes the block, cut to what is left of the announced length. False when a write fails.
bool store_block() {
  const std::span<uint8_t> body = frame_body();
  size_t count = body.size();
  // A BRIVO header's length 0 announces none; a batch sender's is an empty file.
  if (block_count != 0 || kind == SenderKind::batch) {
    if (bytes_left < static_cast<int64_t>(count)) count = static_cast<size_t>(bytes_left);
    bytes_left -= static_cast<int64_t>(count);
  }
  return count == 0 || std::fwrite(body.data(), 1, count, temporary) == count;
}

Step data() {
  if (const char* reason = read_frame()) {
    reply_reason = reason;
    return to_request(true);
  }
  if (overdrive_enabled == 0) send_reply(true, frame_number);
  if (!store_block()) {
    disk_failed = true;
    std::printf("\n  Write error (disk full?)\n");
    return Step::give_up;
  }
  error_count = 0;
  ++expected_block;
  note_stored();
  return Step::trace;
}

Step duplicate() {
  read_frame();  // only to pass over its bytes
  send_reply(true, frame_number);
  reply_reason = "Dup";
  // The sender has gone back behind the expected block: whatever passes over from now on is a
  // new loss.
  go_back_pending = false;
  return Step::trace;
}

Step trace() {
  if (overdrive_enabled == 0) {
    std::printf("  ACK block %d %-5s\r", expected_block - 1, reply_reason);
  } else if (expected_block % 10 == 0) {
    std::printf("  Got block %d      \r", expected_block);
  }
  return Step::hunt;
}

Step end_of_transmission() {
  send_reply(false, expected_block);
  std::printf("  NAK EOT         \r");
  if (!byte_arrives(kSecondEotTimeout)) return to_request(false);
  // A frame in place of the second EOT: the sender went back to a frame that was lost here (a
  // header in front of its EOT), and the hunt takes it.
  if (serial_peek() == SOH) return Step::hunt;
  // The second EOT answers our refusal, which noise does not: it need not stand alone.
  if (serial_receive(0) != EOT) return to_request(false);
  if (expected_block == 0) {  // EOT in place of a header: the batch is over
    send_reply(true, expected_block);
    std::printf("  ACK EOT\r");
    return end_of_batch();
  }
  return Step::finish;
}

// A batch ends only with an empty header: an EOT in place of the next header is the last file's
// again, its ACK lost on the way. It gets the ACK, and the header is asked for again.
Step eot_again() {
  send_reply(true, 0);
  std::printf("  ACK EOT\r");
  return to_request(false);
}

// Written out, dated, checked and on the disk. The date goes on last, after the last write.
bool write_out() {
  if (std::fflush(temporary) != 0 || std::ferror(temporary) != 0) return false;
  const HeaderFields fields = parse_header(header_buffer);
  // A batch sender's date is kept to the second, whatever the year.
  if (batch_date != 0 && batch_date <= static_cast<uint64_t>(INT64_MAX)) {
    platform::dos_set_file_utc(::fileno(temporary), static_cast<int64_t>(batch_date));
  } else if (fields.stamp != 0) {
    uint16_t time = 0;
    uint16_t date = 0;
    seconds_to_file_time(fields.stamp, time, date);
    platform::dos_set_file_time(::fileno(temporary), time, date);
  }
  return platform::dos_commit(::fileno(temporary));
}

// The file gets its name before the sender is told that it arrived, so that a failure here (a
// directory under the name, the directory itself gone) is a failure on both sides. The name is
// renamed only while it still is our file. One rename replaces an older file of the name, so
// there is never a moment without either.
Step finish() {
  if (!write_out()) {
    disk_failed = true;
    std::printf("\n  Write error (disk full?)\n");
    return Step::give_up;
  }
  if (!platform::dos_entry_is(temporary_path, ::fileno(temporary)) ||
      !platform::dos_rename(temporary_path, received_name)) {
    std::printf("\n  Cannot rename %s to %s\n", temporary_path.c_str(), received_name);
    return Step::give_up;
  }
  send_reply(true, expected_block);
  std::printf("  ACK EOT\r");
  if (fixed_error_count > 2) print_statistics();
  std::fclose(temporary);
  temporary = nullptr;
  result = received_name;
  batch_names.insert(received_name);
  return Step::done;
}

// What arrived stays under the temporary name, unlocked, a leftover that the line names with
// the way to remove it (a plain rm takes a name that begins with "-" for options, and the shell
// expands "$$"). Nothing stays when nothing arrived, nor after a write failed: that leftover
// would keep the disk full. Removed while still locked, as at the end of a batch.
Step give_up() {
  if (fixed_error_count != 0) print_statistics();
  const long kept = std::ftell(temporary);
  const bool written = std::fflush(temporary) == 0 && std::ferror(temporary) == 0;
  const bool ours = platform::dos_entry_is(temporary_path, ::fileno(temporary));
  if (ours && (kept <= 0 || !written || disk_failed)) {
    platform::dos_delete(temporary_path);
  } else if (ours) {
    std::printf("  What arrived (%ld bytes) stays in %s; rm './%s' removes it\n", kept,
                temporary_path.c_str(), temporary_path.c_str());
  }
  std::fclose(temporary);
  temporary = nullptr;
  return Step::done;
}

Step run(Step step) {
  switch (step) {
    case Step::start:
      return start();
    case Step::request:
      return request();
    case Step::hunt:
      return hunt();
    case Step::classify:
      return classify();
    case Step::header:
      return header();
    case Step::block_one:
      return block_one();
    case Step::batch_header:
      return batch_header();
    case Step::data:
      return data();
    case Step::duplicate:
      return duplicate();
    case Step::trace:
      return trace();
    case Step::end_of_transmission:
      return end_of_transmission();
    case Step::eot_again:
      return eot_again();
    case Step::finish:
      return finish();
    case Step::give_up:
      return give_up();
    case Step::done:
      break;
  }
  return Step::done;
}

}  // namespace

void new_receive_batch() {
  batch_names.clear();
}

const char* receive_one_file() {
  result = nullptr;
  batch_ended = false;
  // A plain XMODEM sender sends one file: once that is stored, the batch is over.
  if (kind == SenderKind::plain) {
    other_senders::end_batch();
    new_receive_batch();
    batch_ended = true;
    return nullptr;
  }
  other_senders::new_reception();
  Step step = Step::start;
  {
    const platform::TransferRunning running;
    while (step != Step::done) step = run(step);
  }
  if (result == nullptr) {
    other_senders::end_batch();
    new_receive_batch();
  }
  return result;
}

}  // namespace brivo

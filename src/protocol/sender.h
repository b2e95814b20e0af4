// The sender: one file, or the end of a batch, with a six-block window, go-back on numbered
// negative replies, Overdrive streaming and the EOT exchange.
//
// send_file waits for the receiver's first request, which also decides CRC or checksum, then
// sends block 0 (the header) and the data blocks as far as the window allows and moves back
// whenever a negative reply names an earlier block. Reply bytes are taken one at a time by a
// small state machine whose rules depend on what the receiver has shown of itself (numbered
// replies, single ACK / NAK bytes, or nothing yet): see receiver_kind.
#pragma once

#include <array>
#include <cstdint>
#include <cstdio>
#include <string>

namespace brivo {

// Tenths: 30 s without a send step ends the transfer.
constexpr int16_t kSendTimeout = 300;
// Tenths to wait for each further byte of a reply that is read whole: a numbered reply's bytes
// follow each other at once, two of them within 67 ms even at 300 bps. The shortest wait of the
// program, which the stand-in's line time is checked against.
constexpr int16_t kReplyByteWait = 1;

// Transmits one file (an empty name ends the batch). 1 when the receiver confirmed its end, 0
// otherwise; every failure prints its own line.
int send_file(const std::string& name);
// A request that came before the transfer began (the terminal showed it just before its T
// command), up to three bytes: the next send_file that sends takes it as its receiver's first
// reply, rather than waiting for the next one, which a plain receiver sends only every 10 s.
void take_early_request(const uint8_t* bytes, int count);
// Takes every reply byte that waits, without waiting for more.
void process_replies();
// Reads data block n of the file (the last one filled up with 1Ah) and sends it. 1 when it was
// sent; 0 when the file could not be read, and then nothing is sent.
int send_file_block(std::FILE* file, int32_t n);

// What the sender has learned of its receiver in the file being sent. The rules for a reply
// byte follow from it:
// - unknown: nothing has gone out, so only a request opens the file. A request is read whole
//   before it is taken: a numbered one must ask for block 0 (one that names another block comes
//   from a receiver still in another file and is passed over), a lone request byte is a plain
//   receiver's, and one followed by anything else is no request.
// - single_byte: a plain receiver, or one whose numbered replies have not come through yet. Each
//   ACK or negative byte counts on its own and may also begin a numbered reply, so a number or
//   complement byte of 06h, 15h or 43h counts too; an ACK never counts a block that has not gone
//   out.
// - numbered: a numbered reply of this file was valid. Only whole replies count; no byte inside a
//   reply begins another, and a byte that is not the complement of its reply may begin the next.
enum class receiver_kind : uint8_t { unknown, single_byte, numbered };

// How replies are read, and what of the file has gone out as far as the reply rules need it.
// send_file starts every transfer with {}.
struct reply_reader {
  receiver_kind kind = receiver_kind::unknown;
  int16_t state = 0;   // position inside a three-byte reply: 0 waits for its first byte, 1 and 2
                       // for the number of an ACK or a negative reply, 3 and 4 for the complement;
                       // 5: a complement was just taken, 0 before the next byte
  int32_t number = 0;  // the reply's number byte, then its widened value
  uint8_t recent_noise = 0;            // one bit for each of the last 8 bytes: 1 when it was noise
  int32_t last_refused_block = -1;     // the block the latest valid negative reply named
  bool refused_since_sending = false;  // no block went out since the latest negative reply
  bool check_mode_confirmed = false;   // a positive reply came: the check mode is settled
  int32_t highest_sent = -1;      // the highest block that went out, the EOT counting as end_block
  bool eot_sent_last = false;     // the last thing that went out was the EOT
  bool end_refused = false;       // a numbered negative reply named the end after an EOT went out
  bool end_acknowledged = false;  // a numbered ACK named the end after an EOT went out (believed
                                  // only once the end was refused)
  int16_t eots_sent = 0;          // EOTs sent for this file
  int32_t resent_below = 0;       // the highest block sent before the latest go-back
  int16_t held_count = 0;         // bytes read ahead while a reply was read whole, a request
  std::array<int16_t, 3> held{};  // that came before the transfer or one that ended the last
                                  // file, handed back in order before the line is read again
  int16_t refusal_byte = 0;       // the first byte of the latest negative reply
  bool after_can = false;         // the last reply byte taken was a CAN
  bool cancelled = false;         // the receiver sent the XMODEM family's cancel
};
extern reply_reader replies;

// How the latest send_file ended.
enum class transfer_end : uint8_t {
  confirmed,  // the receiver confirmed the end
  not_sent,   // the file could not be opened or announced: nothing went out, nothing read
  lost_carrier,
  aborted,    // ESC, Ctrl-C or a signal; the receiver was sent the cancel
  cancelled,  // the receiver sent the cancel
  timed_out,  // nobody answered for 30 s
  too_many_errors,
  read_error,
  zmodem_receiver,  // the receiver opened with a ZMODEM header: nothing of ours can reach it
};
extern transfer_end last_transfer_end;

// The state of the transfer in progress, reset by send_file.
extern int32_t next_block;           // the block to send next; 0 is the header block
extern int32_t acked_block;          // the highest block that counts as received
extern int32_t end_block;            // one past the last data block; 0 when ending a batch
extern int32_t last_read_block;      // the data block read last from the file
extern bool numbered_replies;        // the receiver's replies carry valid block numbers: the
                                     // window is six blocks, and Overdrive counts blocks sent
extern int16_t consecutive_naks;     // negative replies since the last ACK
extern int32_t fixed_error_count;    // negative replies after the first data block was read
extern bool reply_shown;             // the latest process_replies printed a reply line
extern int16_t overdrive_ack_count;  // valid numbered ACKs taken while Overdrive was on

}  // namespace brivo

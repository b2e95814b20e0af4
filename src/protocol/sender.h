// The sender: one file, or the end of a batch, with a six-block window, go-back on numbered
// negative replies, Overdrive streaming and the EOT exchange.
//
// send_file waits for the receiver's first request, which also decides CRC or checksum, then
// sends block 0 (the header) and the data blocks as far as the window allows and moves back
// whenever a negative reply names an earlier block. Reply bytes are taken one at a time by a
// small state machine that reads numbered replies and single ACK / NAK bytes alike.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

namespace brivo {

// Transmits one file (an empty name ends the batch). 1 when the receiver confirmed its end, 0
// otherwise; every failure prints its own line.
int send_file(const std::string& name);
// Takes every reply byte that waits, without waiting for more.
void process_replies();
// Reads data block n of the file (the last one filled up with 1Ah) and sends it. 1 when it was
// sent; 0 when the file could not be read, and then nothing is sent.
int send_file_block(std::FILE* file, int32_t n);

// The state of the transfer in progress, reset by send_file.
extern int32_t next_block;           // the block to send next; 0 is the header block
extern int32_t acked_block;          // the highest block that counts as received
extern int32_t end_block;            // one past the last data block; 0 when ending a batch
extern int32_t last_read_block;      // the data block read last from the file
extern bool numbered_replies;        // the receiver's replies carry valid block numbers
extern int16_t reply_state;          // position inside a three-byte reply, 0 to 5
extern int32_t reply_number;         // the reply's number byte, then its widened value
extern int16_t consecutive_naks;     // negative replies since the last ACK byte
extern int32_t fixed_error_count;    // negative replies after the first data block was read
extern bool reply_shown;             // the latest process_replies printed a reply line
extern int16_t overdrive_ack_count;  // valid numbered ACKs taken while Overdrive was on
extern uint8_t recent_noise;         // one bit for each of the last 8 bytes: 1 when it was noise
extern int32_t last_refused_block;   // the block the latest valid negative reply named, or -1
extern bool check_mode_confirmed;    // a positive reply came: the check mode is settled
extern bool sent_since_refusal;      // something went out since the latest negative reply

}  // namespace brivo

// Block frames, numbered replies, EOT and the two check values.
//
// A frame is SOH, the block number's low 8 bits, their complement, 128 body bytes and either a
// CRC-16 (high byte first) or an 8-bit checksum. A reply is ACK, or 43h / NAK for a negative
// reply in CRC / checksum mode, then a block number and its complement.
//
// Senders of other kinds (plain XMODEM, YMODEM batch) may also send a 1024-byte body after STX,
// and take their replies as single bytes: ACK, or NAK (or the request character before a file's
// first block).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace brivo {

constexpr uint8_t SOH = 0x01;
constexpr uint8_t STX = 0x02;  // a 1024-byte frame, from other senders only
constexpr uint8_t EOT = 0x04;
constexpr uint8_t ACK = 0x06;
constexpr uint8_t NAK = 0x15;
constexpr uint8_t CRC_REQUEST = 0x43;
constexpr uint8_t CAN = 0x18;  // the XMODEM family's cancel, sent in a run outside any frame

constexpr int kBlockSize = 128;
using BlockBody = std::array<uint8_t, kBlockSize>;
constexpr int kLongBlockSize = 1024;
using LongBody = std::array<uint8_t, kLongBlockSize>;

enum class CrcMode { undecided, crc, checksum };
// Check mode of the transfer in progress; undecided counts as CRC when a block is sent.
extern CrcMode crc_mode;

uint16_t crc16_update(uint16_t crc, uint8_t byte);
uint16_t crc16_finish(uint16_t crc);

// Set while the receiver answers a sender that takes single bytes, not numbered replies.
extern bool single_byte_replies;

void send_block(const BlockBody& body, int32_t number);
// A numbered reply; with single_byte_replies, ACK or NAK alone.
void send_reply(bool positive, int32_t number);
// The first byte of a negative reply in the current check mode: 43h, or NAK in checksum mode.
uint8_t request_character();
// Reads the body and check value of a frame whose SOH, number and complement were matched.
// Returns nullptr for a sound block, else "Short", "CRC" or "Check".
const char* read_block_body(BlockBody& body);
// The same for a body of any size, such as the 1024 bytes after STX.
const char* read_frame_body(uint8_t* body, size_t size);

// Cancelling. A side that gives a transfer up sends a run of CANs, which the XMODEM family's
// tools take as the end of the transfer and a BRIVO peer of old as noise. A CAN can be noise or
// data too, so two in a row are heard as a cancel only where a frame start or a reply is
// expected, and only once the line falls quiet after them: data goes on, and so do a sender's
// frames and a receiver's replies.

// Sends the cancel, after what still waits to go out is purged. When that cut a frame, enough
// CANs follow to fill out whatever part of it has gone, so that the receiver reads a whole
// spoiled frame and then the cancel.
void send_cancel();
// Ends a transfer that the operator or a signal stopped (console_abort): says so, and sends the
// cancel.
void abort_transfer();
// Called after two CANs in a row where a frame start or a reply is expected: reads on while
// CANs and backspaces come (lrzsz's tools follow their CANs with backspaces). True when the line
// then falls quiet: the other side has cancelled. False when another byte came, handed back in
// `next`.
bool cancel_received(int& next);

}  // namespace brivo

// Block frames, numbered replies, EOT and the two check values.
//
// A frame is SOH, the block number's low 8 bits, their complement, 128 body bytes and either a
// CRC-16 (high byte first) or an 8-bit checksum. A reply is ACK, or 43h / NAK for a negative
// reply in CRC / checksum mode, then a block number and its complement.
#pragma once

#include <array>
#include <cstdint>

namespace brivo {

constexpr uint8_t SOH = 0x01;
constexpr uint8_t EOT = 0x04;
constexpr uint8_t ACK = 0x06;
constexpr uint8_t NAK = 0x15;
constexpr uint8_t CRC_REQUEST = 0x43;

constexpr int kBlockSize = 128;
using BlockBody = std::array<uint8_t, kBlockSize>;

enum class CrcMode { undecided, crc, checksum };
// Check mode of the transfer in progress; undecided counts as CRC when a block is sent.
extern CrcMode crc_mode;

uint16_t crc16_update(uint16_t crc, uint8_t byte);
uint16_t crc16_finish(uint16_t crc);

void send_block(const BlockBody& body, int32_t number);
void send_reply(bool positive, int32_t number);
// Reads the body and check value of a frame whose SOH, number and complement were matched.
// Returns nullptr for a sound block, else "Short", "CRC" or "Check".
const char* read_block_body(BlockBody& body);

}  // namespace brivo

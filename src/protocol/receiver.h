// The receiver: one file off the line into a temporary file of its own (temporary_file.h), cut to
// the announced length, dated, on the disk and renamed before the end is confirmed.
//
// receive_one_file is a state machine whose steps (start, request, hunt, classify, header,
// data, duplicate, trace, end of transmission, a batch sender's EOT again, finish, give up) each
// name the next one. It asks for block 0, learns the file from the header, stores data blocks in
// order and answers every refused or missing block with a negative reply naming the block it
// expects. An EOT counts only where it can end the file and, unless an announced length shows
// the file complete, only with the line quiet behind it. Two files of one batch never share a
// final name. Only the low 8
// bits of a block number travel, so a frame is placed by its distance ahead of the expected
// number. A sender that has run ahead is led back at once, and one that has run beyond being led
// back fails the reception, so no block is ever stored in the place of another.
//
// Plain XMODEM and YMODEM batch senders (other_senders.h) are told from a BRIVO sender by their
// first frames; from then on the receiver answers them with single bytes, takes their 1024-byte
// blocks, and places each block only as the one expected or the one before it again.
#pragma once

#include <cstdint>
#include <string>

namespace brivo {

// The received file's name (valid until the next call), or nullptr when none arrived: the
// temporary file could not be created, the sender ended the batch, or the reception failed.
const char* receive_one_file();
// Whether the last call that returned nullptr ended with the sender's end of batch (true) or
// with a failure (false). False after a call that returned a name.
extern bool batch_ended;
// Forgets the names that the batch stored: two files of one batch (the calls up to the first
// that returns nullptr, which forgets them too) never get the same name.
void new_receive_batch();

// A sender sends its EOT alone and waits for the answer, while an 04h inside a frame's body or
// in noise has more bytes right behind it: where no announced length shows the file complete,
// an EOT counts only when nothing follows it for this long (three character times even at
// 300 bps).
constexpr int16_t kEotQuiet = 1;  // tenths

// The temporary file's first name, in the current directory: the one a reception takes unless
// another receiver there holds it.
extern const char* const temporary_name;
// Stands for a received name that would not name an ordinary file of the current directory.
extern const char* const unnamed_name;
// The name of the file from a plain XMODEM sender, which sends none (brivo R NAME). Empty:
// unnamed_name, numbered "~N" while a file of that name exists.
extern std::string plain_file_name;

// The state of the reception in progress, reset by receive_one_file.
namespace reception {
extern int32_t expected_block;     // the next block wanted; 0 is the header
extern int16_t error_count;        // starts at -10, 0 again after each stored block
extern int32_t fixed_error_count;  // errors once a data block has been stored
extern int32_t block_count;        // data blocks + 1 of the announced length; 0: none announced
extern int64_t bytes_left;         // bytes of the announced length not yet stored
extern const char* reply_reason;   // the word shown in the trace lines
}  // namespace reception

}  // namespace brivo

// What the receiver needs to take files from senders of two other kinds, besides BRIVO's own.
//
// A plain XMODEM sender answers the request for block 0 with block 1, and with block 1 again
// when asked again; it sends no name, length or date. A YMODEM batch sender answers with a block
// 0 whose body is text: the name, a NUL, the length in decimal, optionally a space, the date in
// octal seconds since 1970 UTC and more numbers; NUL fill. Its batch ends with a block 0 whose
// name is empty. Neither takes numbered replies, and either may send 1024-byte blocks after STX.
//
// Both are asked first with a numbered request, whose number and complement they read as a stray
// reply after their first block; then they wait for a request that names no block and let a
// positive reply pass. So the block that shows who sends is not taken: the receiver lets the line
// fall quiet and asks again with one byte, and from then on replies with single bytes. A BRIVO
// sender never starts a file with block 1, and its header's sender name is text that the YMODEM
// layout cannot hold, so a BRIVO peer never sees any of this.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace brivo {

enum class SenderKind { brivo, plain, batch };

namespace other_senders {

// Who sends the batch in progress: BRIVO until a sender of another kind has shown itself. It
// holds from one file to the next, so that a batch sender's next header is asked for its way.
extern SenderKind kind;

// Back to a BRIVO sender and numbered replies, once a batch is over.
void end_batch();

// Watching the frames of one reception for a plain sender's block 1. Every frame of the
// reception so far was a block 1 (and no EOT came between): block_one_again is true when a sound
// one came before with the same body.
void new_reception();
void other_frame();
bool block_one_again(bool sound, const uint8_t* body, size_t size);

// "UNNAMED", or the first "UNNAMED~N" that names nothing yet.
std::string unnamed_file_name();

// A YMODEM block 0, read by its layout: a name of one byte or more, a NUL, the length (1 to 18
// decimal digits), then only numbers each after one space, and NUL up to offset 126 (the two
// bytes there may hold a block count). The date is the first number after the length when it
// is octal.
struct BatchHeader {
  std::string name;
  int64_t length = 0;
  uint64_t date = 0;  // seconds since 1970 UTC; 0: none
};
bool read_batch_header(const uint8_t* body, size_t size, BatchHeader& header);
// Whether a block 0 is a YMODEM one that misses the layout above (a length of "-5", "0x10",
// "12abc"): it begins with a name and a NUL, with text after it, and is not laid out as a BRIVO
// header is, whose body is zero beyond its fields, each text followed by zeros, and whose name
// is never empty. A short name with short numbers after it stays within the BRIVO length and
// date, and cannot be told from the header of a large file.
bool spoiled_batch_header(const uint8_t* body, size_t size);
// Whether a batch sender's block 0 ends the batch: its name is empty.
bool ends_batch(const uint8_t* body);

// Takes bytes until none comes for half a second, or for at most three seconds of steady noise:
// what a sender sent in answer to the numbered request's number and complement.
void let_line_fall_quiet();
constexpr int16_t kQuietTime = 5;  // tenths without a byte
// Whether no byte comes for t tenths; none is taken. A plain sender waits for a request after
// each block, while a BRIVO sender that sent block 1 twice has more on its way.
bool line_stays_quiet(int16_t t = kQuietTime);

}  // namespace other_senders
}  // namespace brivo

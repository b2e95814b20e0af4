// Sending to plain receivers: the YMODEM block 0 that XMODEM and YMODEM receivers both read
// rightly, the YMODEM receiver's data blocks and the end of its batch, and a ZMODEM receiver
// told from its opening.
//
// A plain receiver shows itself by a lone request byte. It gets block 0 in the YMODEM layout
// (the name, a NUL, the length in decimal, the date in octal, the mode in octal): an XMODEM
// receiver takes it for a repeated block and waits for block 1, a YMODEM receiver takes it for
// the file's header and asks for block 1 with another 43h. That request, soon after
// its ACK, shows a YMODEM receiver; from then on the file goes in 1024-byte blocks where they
// help, one at a time, and the batch goes on until an empty block 0 ends it.
//
// A BRIVO receiver whose numbered request lost its number and complement on the way also looks
// plain. So until the batch has shown a YMODEM receiver, block 0 travels in a 1024-byte frame
// (STX): a BRIVO receiver of the DOS program hunts only for SOH and EOT, passes all of it over
// and asks again with a numbered request, which the sender answers with its own header. Only a
// plain receiver that refused that frame with a lone byte gets block 0 in a 128-byte frame.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "protocol/sender.h"

namespace brivo::ymodem {

// What the batch in progress has shown of a plain receiver.
enum class plain_receiver : uint8_t {
  unknown,  // no plain receiver has taken a file of this batch yet
  ymodem,   // a YMODEM receiver asked for block 1 after block 0: every file goes its way
};
extern plain_receiver batch_receiver;

// The name a host file travels under to a plain receiver: its last component, control
// characters as "_" (a receiver might act on them).
std::string travelling_name(const std::string& name);

// The body of block 0 for a host file: its travelling name, a NUL, then "LENGTH DATE MODE"
// (decimal, octal seconds since 1970 UTC, octal), NUL fill to 128 bytes, or to 1024 when
// `long_frame` is asked for or the text needs it. Never empty.
std::vector<uint8_t> header_body(const std::string& name, int64_t length, int64_t mtime,
                                 uint32_t mode, bool long_frame);
// The same cut to 128 bytes for a receiver that takes no 1024-byte frames: the name is
// shortened until the fields fit.
std::vector<uint8_t> short_header_body(const std::string& name, int64_t length, int64_t mtime,
                                       uint32_t mode);

// Sends a frame of a 128-byte body (SOH) or a 1024-byte one (STX), in the current check mode.
void send_frame(const std::vector<uint8_t>& body, int32_t number);

// Watches a receiver's opening bytes for a ZMODEM receiver's first header (ZRINIT in hex: "*",
// ZDLE, "B", "01"). True once it has come; reset() before each transfer.
class zmodem_watch {
 public:
  bool take(int c);
  void reset() { matched_ = 0; }

 private:
  size_t matched_ = 0;
};

// Tells a ZMODEM receiver to give up (a run of CANs), so that it ends at once too.
void send_zmodem_abort();

// The data blocks and the EOT of one file to a YMODEM receiver, from the start of the file. The
// receiver has acknowledged block 0 and asked for block 1. How it ended, after printing why when
// the end was not confirmed.
transfer_end send_file_data(std::FILE* file, int64_t length);

// Ends a YMODEM batch: waits for the request for the next header and sends an empty block 0.
transfer_end end_batch();

}  // namespace brivo::ymodem

// The receiver: one file off the line into "-TMPFILE.$$$", cut to the announced length, dated
// and renamed.
#pragma once

namespace brivo {

// The received file's name (valid until the next call), or nullptr when none arrived.
const char* receive_one_file();
// Whether the last call that returned nullptr ended with the sender's end of batch (true) or
// with a failure (false).
extern bool batch_ended;

}  // namespace brivo

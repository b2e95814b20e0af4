// The fault sweep: a whole batch between a sender and a receiver of this program (or a plain
// single-byte receiver) on the virtual line and clock, with one or two faults put in at chosen
// byte positions or on whole messages (a frame, a reply, a lone control byte), and the verdict
// on what each side reported against what arrived.
//
// Each run forks its two ends, since the program keeps the state of its one transfer in
// program-wide variables. The ends talk over a socketpair in lockstep on their virtual clocks:
// at every hundredth of virtual time each end hands over what it sent in that hundredth and waits
// until the other has reached the same hundredth, so a run is repeatable to the byte and a
// minute-long timeout takes milliseconds.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace sweep {

enum class Peer {
  numbered,  // brivo R
  plain,     // a scripted XMODEM receiver that answers with single ACK and NAK bytes
  dos,       // a scripted receiver of the DOS program: numbered replies, 128-byte frames only,
             // and every sound block 0 it is asked for read as a BRIVO header
};

// What the files of a case hold.
enum class Fill {
  random,
  control_bytes,  // file k all of one byte: 01h, 04h, 06h, 15h, 18h, 43h in turn
  eot_runs,       // random, with a run of 04h in each 128-byte block, at offset k in block k
};

struct Case {
  std::vector<size_t> sizes;  // the files of the batch, in order
  bool overdrive = false;
  bool crc = true;  // the plain receiver's start: 43h (CRC) or NAK (checksum)
  Peer peer = Peer::numbered;
  Fill fill = Fill::random;
  bool same_names = false;  // every file "file.bin", each in a directory of its own
  bool byte_faults = true;  // false: only whole messages are spoiled (a long exchange)
};
std::string describe(const Case& c);

enum class Direction { to_receiver, to_sender };

enum class Kind {
  flip,          // value: the bit
  drop,          // the byte is lost
  twice,         // the byte arrives twice
  replace,       // value: the byte that arrives in its place
  esc_sender,    // ESC typed on the sender as the byte reaches it (to_sender only)
  esc_receiver,  // ESC typed on the receiver as it sends the byte (to_sender only)
  carrier,       // the carrier drops on both ends just before the byte
  // Whole messages, counted from 0 in that direction: a frame (SOH or STX to its check bytes),
  // a reply (06h, 15h or 43h and its number pair) or any other byte on its own.
  drop_message,   // the message is lost
  twice_message,  // the message arrives twice
  delay_message,  // value: tenths by which the message and all behind it arrive late
};
constexpr uint8_t kMessageDelay = 35;  // tenths: past the receiver's hunt and the second EOT
bool is_message_fault(Kind k);

struct Fault {
  Kind kind = Kind::drop;
  Direction direction = Direction::to_receiver;
  int64_t at = 0;  // byte position in that direction, from 0
  uint8_t value = 0;
};
std::string describe(const Fault& f);

// The faults of the table for one position: eight bit flips, drop, twice and six replacements.
std::vector<Fault> byte_faults(Direction d, int64_t at);

enum class Verdict {
  intact,       // every file whole under its name, both sides counted every file
  clean,        // what arrived is whole, and neither side counted a file that is not there
  lost,         // the sender counted a file sent that is not there whole
  mixed,        // a file under a final name differs from its source, or a change outside
  misreported,  // the receiver counted more files than arrived whole, or a status 0 for less
  hung,         // an end did not finish within its timeouts, or crashed
};
const char* name(Verdict v);

struct Outcome {
  Verdict verdict = Verdict::hung;
  std::string detail;                 // why, for every verdict but intact
  int64_t bytes[2] = {0, 0};          // bytes that left each end: to the receiver, to the sender
  int64_t messages[2] = {0, 0};       // the messages among them
  int sender_status = -1;             // exit status, or -1 when it did not exit
  int receiver_status = -1;
  int sent = 0;                       // files the sender counted sent
  int received = 0;                   // files the receiver counted received
  int64_t sender_end = 0;             // virtual hundredths at which each end finished
  int64_t receiver_end = 0;
  std::string sender_console;
  std::string receiver_console;
};

struct Options {
  std::string keep_dir;  // when set, the run's directory is kept there (empty: removed)
  int real_seconds = 60;  // a run still going after this much real time is hung
};

// The cases of the sweep: three batches that cover files of 0, 1, 128, 129 and 700 bytes, to
// brivo R windowed and in Overdrive, and to the plain receiver in CRC and in checksum mode;
// then an empty file alone and first, files of control bytes and of runs of 04h, and two files
// under one name, each windowed and in Overdrive; then (from case 28) the three batches to the
// DOS program's receiver, windowed.
std::vector<Case> standard_cases();

// Every single fault of the sweep for a case whose clean run sent these many bytes each way.
std::vector<Fault> single_faults(const Case& c, int64_t to_receiver, int64_t to_sender);
// Every whole message dropped, doubled and delayed, for a clean run of these many messages.
std::vector<Fault> message_faults(const int64_t messages[2]);

// A fault written as on the command line, "r:120:flip:3" (r: to the receiver, s: to the
// sender; kinds flip, drop, twice, replace, esc-sender, esc-receiver, carrier; the value is the
// bit or the byte, in hex for a byte). False when the text is no fault.
bool parse_fault(const std::string& text, Fault& f);
std::string spell(const Fault& f);

Outcome run(const Case& c, const std::vector<Fault>& faults, const Options& options = {});

}  // namespace sweep

// Line time: how long a character takes on a serial line, and the bounds within which the
// stand-in may hold a byte, on its way in or out, without the program seeing the line any
// differently than it would see a wire.
//
// A character is a start bit, its data bits, a parity bit when there is one, and its stop bits:
// ten bit times in the 8N1 the program sets, up to twelve in other formats. Everything that
// keeps a line's time (the UART's character clocks, a pty's paced output and gathered input, a
// device's drain before it closes) takes the character time from here, from the line's format.
//
// The bounds, each checked against the program's waits by a test (line_time_test.cpp):
// - Input is gathered (receive_gathering.h) only until the deadline the program waits for, less
//   kDeadlineMarginMicros: no timeout of the program fires while a byte it waits for is in the
//   host. Whatever the program waits for, no byte is held longer than kLongestGatherMicros, less
//   than the shortest wait of the program can last (a 0.1 s wait on a time of day that moves in
//   55 ms ticks), and a terminal at a slow rate shows what comes as it comes.
// - Output a program still sending adds to a batch waits kBusyBatchNanos at most before it goes;
//   the first byte after a silence leaves at its own slot, within a character time.
// - Output the host holds up (a peer that stops reading) is kept for kHoldLimitMicros, the
//   longest the program waits for its peer, and then goes as on a wire that nobody reads.
#pragma once

#include <cstdint>

namespace platform::line_time {

constexpr int kBitsOf8N1 = 10;

// The bit times of one character: start bit, data bits, parity, stop bits.
constexpr int bits_per_character(int data_bits, char parity, int stop_bits) {
  const bool has_parity = parity != 'N' && parity != 'n';
  return 1 + data_bits + (has_parity ? 1 : 0) + stop_bits;
}

// One character time at `bps`, in nanoseconds (0 for a rate of 0: an unpaced line).
constexpr int64_t character_nanos(long bps, int bits = kBitsOf8N1) {
  return bps > 0 ? bits * 1'000'000'000LL / bps : 0;
}

// How long before the program's deadline gathered input is handed over at the latest: a wake-up
// a little late still comes before the deadline's own.
constexpr int64_t kDeadlineMarginMicros = 1000;
// The frame a burst of input is counted in (a block with its CRC, the longest frame the program
// reads of its own kind), and the first look's distance in character times; a look finds the
// burst over once fewer bytes came than the rate would have brought, a peer faster than the rate
// being given no more credit than kFirstLookChars.
constexpr int64_t kFrameBytes = 133;
constexpr int64_t kFirstLookChars = 2;
constexpr int64_t kLongestGatherMicros = 40'000;
// Looks no closer together than the host wakes a sleeper with some certainty; a line whose frame
// takes less than kGatherFrameMicros is not gathered at all: the host's own batches are as large.
constexpr int64_t kMinLookMicros = 250;
constexpr int64_t kGatherFrameMicros = 2000;

// A paced line's batches of output: no shorter than kBusyBatchNanos of line time nor longer than
// kLongestLeadNanos; a program still sending adds to one for kBusyBatchNanos at most.
constexpr int64_t kBusyBatchNanos = 20'000'000;
constexpr int64_t kLongestLeadNanos = 300'000'000;
// Slots a paced line may still use late, two meanings kept apart: a pacer that hands its bytes
// straight to a wire loses a slot missed by more than kPacerCatchUpNanos; a line that hands the
// host batches a cable paces again loses none to a wake-up late by less than kLateWakeNanos.
constexpr int64_t kPacerCatchUpNanos = 1'000'000;
constexpr int64_t kLateWakeNanos = 40'000'000;
// How long a host may hold up output before the line counts it as lost on the wire: the longest
// the program waits for its peer (the sender's 30 s without a step).
constexpr int64_t kHoldLimitMicros = 30'000'000;

}  // namespace platform::line_time

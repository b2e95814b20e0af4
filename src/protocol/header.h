// The header block (block 0): a file's length, date and time, name, the sender's name and the
// sender's Overdrive request, in a 128-byte body, numbers least significant byte first.
#pragma once

#include <cstdint>
#include <string>

#include "protocol/frames.h"

namespace brivo {

constexpr int kHeaderLength = 0;  // 4 bytes, signed
constexpr int kHeaderStamp = 4;   // 4 bytes, seconds since 1970 of local time, unsigned
constexpr int kHeaderName = 8;    // 17 bytes, NUL-terminated
constexpr int kHeaderNameField = 17;
constexpr int kHeaderSender = 25;  // 15 bytes, NUL-terminated
constexpr int kHeaderSenderField = 15;
constexpr int kHeaderOverdrive = 40;  // 1 byte

// The directory lookup result for one file.
struct file_info {
  std::string name;  // bare name, at most 12 characters on DOS
  int64_t length = 0;
  int16_t second = 0, minute = 0, hour = 0, day = 0, month = 0, year = 0;  // year from 1900
  uint32_t seconds = 0;                                                    // the header's stamp
};

// Looks the file up in its directory; 0, or -1 when the search finds no match.
int get_file_info(const std::string& path, file_info& info);
// Decodes DOS's packed time and date words into the record's fields and stamp.
void file_time_to_seconds(uint16_t time, uint16_t date, file_info& info);

// Data blocks of a file of the given length: (length + 127) / 128.
int32_t data_blocks(int64_t length);

// The name that travels for a host name: as it is when it fits the name field, else shortened
// to fit, keeping its extension. A number above 0 puts "~N" before the extension of a shortened
// name, so that names that shorten alike stay apart.
std::string header_name(const std::string& name, int number = 0);

// Fills a header body: zeroes, then the fields.
void build_header(BlockBody& body, const file_info& info, const char* sender, int16_t overdrive);

// The fields of a received header body. Texts stop at their NUL and never run past their field.
struct HeaderFields {
  int32_t length = 0;
  uint32_t stamp = 0;
  std::string name;
  std::string sender;
  uint8_t overdrive = 0;
};
HeaderFields parse_header(const BlockBody& body);

// The stamp as DOS's packed time and date words; stamps before 1980 give 1980-01-01 00:00:00.
void seconds_to_file_time(uint32_t seconds, uint16_t& time, uint16_t& date);

}  // namespace brivo

// The header block. The stamp counts local time as if it were UTC, with a leap day in every year
// divisible by 4; the receiver turns it back into a date by that same day rule, so a stamp
// survives the trip whatever the two ends' time zones.
#include "protocol/header.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <string_view>

#include "platform/pc/dos.h"

namespace brivo {

namespace {

constexpr std::array<uint8_t, 12> kMonthDays = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};

constexpr int64_t kSecondsPerDay = 86400;
// 1980-01-01 00:00:00, the earliest date a directory entry can hold.
constexpr uint32_t kFirstDosStamp = 315532800;
constexpr uint16_t kFirstDosDate = (1 << 5) | 1;

// The search state of the lookup's own, so that the transfer area never points at a record
// that has gone.
platform::Dta lookup_area;

// Read-only, hidden and system files are sent as well.
constexpr uint16_t kLookupAttributes =
    platform::kAttrReadOnly | platform::kAttrHidden | platform::kAttrSystem;

// The longest text a field holds: its size less the NUL.
constexpr size_t kNameChars = kHeaderNameField - 1;
constexpr size_t kSenderChars = kHeaderSenderField - 1;
// A long extension is kept only as far as it leaves this much of the name before it.
constexpr size_t kKeptStem = 8;

bool leap(int year_from_1900) {
  return year_from_1900 % 4 == 0;
}

int month_days(int year_from_1900, int month) {
  return month == 2 && leap(year_from_1900) ? 29 : kMonthDays[month - 1];
}

void put32(BlockBody& body, int offset, uint32_t value) {
  for (int i = 0; i < 4; ++i) body[offset + i] = static_cast<uint8_t>(value >> (8 * i));
}

uint32_t get32(const BlockBody& body, int offset) {
  uint32_t value = 0;
  for (int i = 3; i >= 0; --i) value = (value << 8) | body[offset + i];
  return value;
}

void put_text(BlockBody& body, int offset, std::string_view text, size_t limit) {
  std::memcpy(&body[offset], text.data(), std::min(text.size(), limit));
}

std::string get_text(const BlockBody& body, int offset, size_t field) {
  const char* start = reinterpret_cast<const char*>(&body[offset]);
  return std::string(start, strnlen(start, field));
}

// Cuts a text to at most n bytes, backing off so that no UTF-8 character is split.
std::string cut(const std::string& text, size_t n) {
  if (text.size() <= n) return text;
  while (n > 0 && (static_cast<uint8_t>(text[n]) & 0xC0) == 0x80) --n;
  return text.substr(0, n);
}

}  // namespace

int get_file_info(const std::string& path, file_info& info) {
  platform::dos_set_dta(&lookup_area);
  if (!platform::dos_find_first(path, kLookupAttributes)) return -1;
  info.length = lookup_area.size;
  info.name = lookup_area.name;
  file_time_to_seconds(lookup_area.time, lookup_area.date, info);
  return 0;
}

void file_time_to_seconds(uint16_t time, uint16_t date, file_info& info) {
  info.year = static_cast<int16_t>((date >> 9) + 80);
  info.month = static_cast<int16_t>((date >> 5) & 15);
  info.day = static_cast<int16_t>(date & 31);
  info.hour = static_cast<int16_t>(time >> 11);
  info.minute = static_cast<int16_t>((time >> 5) & 63);
  info.second = static_cast<int16_t>((time & 31) * 2);

  int day_of_year = info.day - 1;
  // A month word beyond December counts no more months than a year has.
  for (int m = 1; m < info.month && m <= 12; ++m) day_of_year += month_days(info.year, m);
  const int64_t days = int64_t{info.year - 70} * 365 + (info.year - 69) / 4 + day_of_year;
  const int64_t seconds = days * kSecondsPerDay + info.hour * 3600 + info.minute * 60 + info.second;
  // A directory date runs to 2107, the stamp to early 2106: a later date travels as the last
  // stamp rather than wrapping round to 1970 (which a receiver would make 1980).
  info.seconds = static_cast<uint32_t>(std::min<int64_t>(seconds, UINT32_MAX));
}

int32_t data_blocks(int64_t length) {
  return static_cast<int32_t>((length + kBlockSize - 1) / kBlockSize);
}

std::string header_name(const std::string& name, int number) {
  if (name.size() <= kNameChars) return name;
  const std::string suffix = number > 0 ? "~" + std::to_string(number) : "";
  const size_t dot = name.rfind('.');
  // A leading dot marks a hidden name, not an extension.
  if (dot == std::string::npos || dot == 0) return cut(name, kNameChars - suffix.size()) + suffix;
  const std::string stem = name.substr(0, dot);
  const std::string extension = name.substr(dot);
  // The number counts as part of the stem that the extension must leave room for.
  const size_t extension_room = kNameChars - std::min(stem.size() + suffix.size(), kKeptStem);
  const std::string kept_extension = cut(extension, extension_room);
  return cut(stem, kNameChars - kept_extension.size() - suffix.size()) + suffix + kept_extension;
}

void build_header(BlockBody& body, const file_info& info, const char* sender, int16_t overdrive) {
  body.fill(0);
  put32(body, kHeaderLength, static_cast<uint32_t>(static_cast<int32_t>(info.length)));
  put32(body, kHeaderStamp, info.seconds);
  put_text(body, kHeaderName, header_name(info.name), kNameChars);
  put_text(body, kHeaderSender, sender != nullptr ? sender : "", kSenderChars);
  body[kHeaderOverdrive] = static_cast<uint8_t>(overdrive & 0xFF);
}

HeaderFields parse_header(const BlockBody& body) {
  HeaderFields fields;
  fields.length = static_cast<int32_t>(get32(body, kHeaderLength));
  fields.stamp = get32(body, kHeaderStamp);
  fields.name = get_text(body, kHeaderName, kHeaderNameField);
  fields.sender = get_text(body, kHeaderSender, kHeaderSenderField);
  fields.overdrive = body[kHeaderOverdrive];
  return fields;
}

void seconds_to_file_time(uint32_t seconds, uint16_t& time, uint16_t& date) {
  if (seconds < kFirstDosStamp) {
    time = 0;
    date = kFirstDosDate;
    return;
  }
  int64_t days = seconds / kSecondsPerDay;
  const int64_t rest = seconds % kSecondsPerDay;
  int year = 70;
  while (days >= (leap(year) ? 366 : 365)) days -= leap(year++) ? 366 : 365;
  int month = 1;
  while (days >= month_days(year, month)) days -= month_days(year, month++);
  const int hour = static_cast<int>(rest / 3600);
  const int minute = static_cast<int>(rest / 60 % 60);
  const int second = static_cast<int>(rest % 60);
  time = static_cast<uint16_t>(hour << 11 | minute << 5 | second / 2);
  date = static_cast<uint16_t>((year - 80) << 9 | month << 5 | (days + 1));
}

}  // namespace brivo

// The header parser fed arbitrary 128-byte bodies, and the name and date helpers fed what it
// reads. Texts never run past their field, a stamp from 1980 on survives the trip through the
// directory's words to two seconds, and a name that travels fits its field and reads back as
// itself.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "fuzz/fuzz_dir.h"
#include "protocol/header.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  brivo::BlockBody body{};
  std::memcpy(body.data(), data, std::min(size, body.size()));
  const brivo::HeaderFields f = brivo::parse_header(body);
  if (f.name.size() > 17 || f.sender.size() > 15) fuzzing::fail("a text ran past its field");

  uint16_t time = 0;
  uint16_t date = 0;
  brivo::seconds_to_file_time(f.stamp, time, date);
  brivo::file_info info;
  brivo::file_time_to_seconds(time, date, info);
  if (f.stamp >= 315532800u && info.seconds != (f.stamp & ~1u)) {
    fuzzing::fail("a stamp that does not survive the directory's words");
  }
  if (info.month < 1 || info.month > 12 || info.day < 1 || info.day > 31 || info.hour > 23 ||
      info.minute > 59 || info.second > 58) {
    fuzzing::fail("a date that no directory can hold");
  }

  const int number = size > 128 ? data[128] % 20 : 0;
  const std::string travels = brivo::header_name(f.name, number);
  if (travels.size() > 16) fuzzing::fail("a name that does not fit its field");
  if (f.name.size() <= 16 && travels != f.name) fuzzing::fail("a name that fits was changed");
  info.name = travels;
  info.length = static_cast<int32_t>(f.length);
  brivo::BlockBody rebuilt;
  brivo::build_header(rebuilt, info, f.sender.c_str(), f.overdrive);
  const brivo::HeaderFields back = brivo::parse_header(rebuilt);
  if (back.name != travels || back.length != f.length)
    fuzzing::fail("a header that reads back wrong");
  return 0;
}

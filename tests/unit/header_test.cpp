// The header body's layout, the stamp's date rule both ways, the name that travels, and the
// directory lookup on real files.
#include "protocol/header.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <random>
#include <string>

#include "protocol/settings.h"
#include "support/local_time.h"

namespace {

using brivo::BlockBody;
using brivo::file_info;

uint32_t le32(const BlockBody& body, int offset) {
  return uint32_t{body[offset]} | uint32_t{body[offset + 1]} << 8 |
         uint32_t{body[offset + 2]} << 16 | uint32_t{body[offset + 3]} << 24;
}

std::string text_at(const BlockBody& body, int from, int to) {
  return std::string(body.begin() + from, body.begin() + to);
}

bool all_zero(const BlockBody& body, int from, int to) {
  for (int i = from; i < to; ++i) {
    if (body[i] != 0) return false;
  }
  return true;
}

TEST(Header, FieldsStandAtTheirOffsets) {
  file_info info;
  info.name = "ABCDEFGH.TXT";
  info.length = 0x01020304;
  info.seconds = 0xF1E2D3C4;
  BlockBody body;
  body.fill(0xEE);  // whatever the buffer held before
  brivo::build_header(body, info, brivo::sender_name, 1);

  EXPECT_EQ(le32(body, 0), 0x01020304u);
  EXPECT_EQ(body[0], 0x04);
  EXPECT_EQ(le32(body, 4), 0xF1E2D3C4u);
  EXPECT_EQ(text_at(body, 8, 20), "ABCDEFGH.TXT");
  EXPECT_TRUE(all_zero(body, 20, 25));
  EXPECT_EQ(text_at(body, 25, 35), "BRIVO 1.20");
  EXPECT_TRUE(all_zero(body, 35, 40));
  EXPECT_EQ(body[40], 1);
  EXPECT_TRUE(all_zero(body, 41, 128));
}

TEST(Header, LongTextsNeverRunPastTheirField) {
  file_info info;
  info.name = "SIXTEEN_CHARS.AB";
  info.length = -1;
  BlockBody body;
  body.fill(0xEE);
  brivo::build_header(body, info, "a sender name of 24 char", 0);
  EXPECT_EQ(text_at(body, 8, 24), "SIXTEEN_CHARS.AB");
  EXPECT_EQ(body[24], 0);
  EXPECT_EQ(text_at(body, 25, 39), "a sender name ");
  EXPECT_EQ(body[39], 0);
  EXPECT_EQ(body[40], 0);
  EXPECT_EQ(le32(body, 0), 0xFFFFFFFFu);

  // A name that is too long is shortened by the same rule as the one announced.
  info.name = "a_very_long_file_name.txt";
  brivo::build_header(body, info, "", 0);
  EXPECT_EQ(text_at(body, 8, 24), "a_very_long_.txt");
  EXPECT_TRUE(all_zero(body, 24, 41));
}

TEST(Header, ParseReadsTheFieldsBack) {
  file_info info;
  info.name = "REPORT.DOC";
  info.length = 2'147'483'647;
  info.seconds = 4'000'000'000u;
  BlockBody body;
  brivo::build_header(body, info, "BRIVO 1.20", 1);
  const brivo::HeaderFields fields = brivo::parse_header(body);
  EXPECT_EQ(fields.length, 2'147'483'647);
  EXPECT_EQ(fields.stamp, 4'000'000'000u);
  EXPECT_EQ(fields.name, "REPORT.DOC");
  EXPECT_EQ(fields.sender, "BRIVO 1.20");
  EXPECT_EQ(fields.overdrive, 1);
}

TEST(Header, ParseStopsAtTheEndOfAFieldWithoutNul) {
  BlockBody body;
  body.fill(0);
  for (int i = 0; i < 4; ++i) body[i] = 0xFF;
  for (int i = 4; i < 8; ++i) body[i] = 0xFF;
  std::memset(&body[8], 'N', 17);
  std::memset(&body[25], 'S', 15);
  body[40] = 'O';
  const brivo::HeaderFields fields = brivo::parse_header(body);
  EXPECT_EQ(fields.length, -1);
  EXPECT_EQ(fields.stamp, 0xFFFFFFFFu);
  EXPECT_EQ(fields.name, std::string(17, 'N'));
  EXPECT_EQ(fields.sender, std::string(15, 'S'));
  EXPECT_EQ(fields.overdrive, 'O');

  // A NUL inside a field ends its text; what follows it in the field is not part of it.
  body[8 + 3] = 0;
  body[25] = 0;
  const brivo::HeaderFields cut = brivo::parse_header(body);
  EXPECT_EQ(cut.name, "NNN");
  EXPECT_EQ(cut.sender, "");
}

struct DateCase {
  const char* what;
  uint16_t time, date;
  uint32_t seconds;
};
const DateCase kDateCases[] = {
    {"1980-01-01 00:00:00", 0x0000, 0x0021, 315'532'800u},
    {"1988-02-29 23:59:58", 0xBF7D, 0x105D, 573'177'598u},
    {"1991-12-31 12:30:00", 0x63C0, 0x179F, 694'182'600u},
    {"2000-03-01 00:00:00", 0x0000, 0x2861, 951'868'800u},
    // Past the signed 32-bit limit: the stamp is unsigned.
    {"2038-01-19 03:14:08", 0x19C4, 0x7433, 2'147'483'648u},
    // Every fourth year is a leap year here, 2100 included.
    {"2100-03-01 00:00:00", 0x0000, 0xF061, 4'107'628'800u},
};

TEST(Header, DirectoryWordsToSeconds) {
  for (const DateCase& c : kDateCases) {
    file_info info;
    brivo::file_time_to_seconds(c.time, c.date, info);
    EXPECT_EQ(info.seconds, c.seconds) << c.what;
  }
  // Directory dates past the stamp's last second (2106-02-07, counted with a leap day in 2100)
  // travel as that second, not wrapped round to 1970.
  for (const uint16_t date : {uint16_t{(126 << 9) | (2 << 5) | 8}, uint16_t{0xFF9F}}) {
    file_info late;
    brivo::file_time_to_seconds(0xBF7D, date, late);
    EXPECT_EQ(late.seconds, 0xFFFFFFFFu) << date;
  }
  file_info info;
  brivo::file_time_to_seconds(0xBF7D, 0x105D, info);
  EXPECT_EQ(info.year, 88);
  EXPECT_EQ(info.month, 2);
  EXPECT_EQ(info.day, 29);
  EXPECT_EQ(info.hour, 23);
  EXPECT_EQ(info.minute, 59);
  EXPECT_EQ(info.second, 58);
}

TEST(Header, SecondsToDirectoryWords) {
  for (const DateCase& c : kDateCases) {
    uint16_t time = 0xFFFF, date = 0xFFFF;
    brivo::seconds_to_file_time(c.seconds, time, date);
    EXPECT_EQ(time, c.time) << c.what;
    EXPECT_EQ(date, c.date) << c.what;
  }
  // Before 1980 there is no directory date: the earliest one stands in. Odd seconds go down.
  struct Floor {
    uint32_t seconds;
    uint16_t time, date;
  };
  const Floor floors[] = {{0, 0x0000, 0x0021},
                          {315'532'799u, 0x0000, 0x0021},
                          {315'532'801u, 0x0000, 0x0021},
                          {573'177'599u, 0xBF7D, 0x105D}};
  for (const Floor& f : floors) {
    uint16_t time = 0xFFFF, date = 0xFFFF;
    brivo::seconds_to_file_time(f.seconds, time, date);
    EXPECT_EQ(time, f.time) << f.seconds;
    EXPECT_EQ(date, f.date) << f.seconds;
  }
}

TEST(Header, StampsSurviveTheRoundTripToTwoSeconds) {
  std::mt19937 random(1980);
  std::uniform_int_distribution<uint32_t> stamp(315'532'800u, 0xFFFFFFFFu);
  for (int i = 0; i < 20000; ++i) {
    const uint32_t s = i == 0 ? 0xFFFFFFFFu : stamp(random);
    uint16_t time, date;
    brivo::seconds_to_file_time(s, time, date);
    file_info info;
    brivo::file_time_to_seconds(time, date, info);
    ASSERT_EQ(info.seconds, s & ~1u) << s;
    ASSERT_LE(info.second, 58) << s;
  }
}

TEST(Header, DataBlocks) {
  struct Case {
    int64_t length;
    int32_t blocks;
  };
  const Case cases[] = {
      {0, 0}, {1, 1}, {128, 1}, {129, 2}, {4'194'048, 32'766}, {2'147'483'647, 16'777'216}};
  for (const Case& c : cases) EXPECT_EQ(brivo::data_blocks(c.length), c.blocks) << c.length;
}

TEST(Header, NameThatTravels) {
  struct Case {
    const char* host;
    const char* travels;
  };
  const Case cases[] = {
      {"README.TXT", "README.TXT"},
      {"exactly16chars.c", "exactly16chars.c"},
      {"a_very_long_file_name.txt", "a_very_long_.txt"},
      {"averyveryverylongname", "averyveryverylon"},
      // A long extension is kept only as far as it leaves eight characters before it.
      {"monthly_report.backup-2024", "monthly_.backup-"},
      {"log.2024-01-01-full-dump", "log.2024-01-01-f"},
      // A leading dot is part of the name, not an extension.
      {".a_long_hidden_config", ".a_long_hidden_c"},
      // No character is split: "é" is two bytes and would straddle the cut.
      {"x\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9.txt",
       "x\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9.txt"},
  };
  for (const Case& c : cases) {
    const std::string travels = brivo::header_name(c.host);
    EXPECT_EQ(travels, c.travels) << c.host;
    EXPECT_LE(travels.size(), 16u) << c.host;
  }
}

// A number goes before the extension of a shortened name, and the whole still fits.
TEST(Header, NumberedShortName) {
  struct Case {
    const char* host;
    int number;
    const char* travels;
  };
  const Case cases[] = {
      {"a_very_long_file_name.txt", 1, "a_very_lon~1.txt"},
      {"a_very_long_file_name.txt", 12, "a_very_lo~12.txt"},
      {"averyveryverylongname", 3, "averyveryveryl~3"},
      {"monthly_report.backup-2024", 2, "monthl~2.backup-"},
      // A short stem with a long extension: the number still fits.
      {"DD.extension-of-fifteen", 10, "DD~10.extension-"},
      {"README.TXT", 1, "README.TXT"},  // a name that fits is never numbered
  };
  for (const Case& c : cases) {
    const std::string travels = brivo::header_name(c.host, c.number);
    EXPECT_EQ(travels, c.travels) << c.host;
    EXPECT_LE(travels.size(), 16u) << c.host;
  }
}

class TempDir {
 public:
  TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "brivo-header-XXXXXX").string();
    path_ = mkdtemp(pattern.data());
  }
  ~TempDir() { std::filesystem::remove_all(path_); }
  std::string file(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

using testing_pc::local_time;

void write_file(const std::string& path, size_t size, time_t mtime) {
  const int fd = open(path.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0644);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(ftruncate(fd, static_cast<off_t>(size)), 0);
  const struct timespec times[2] = {{mtime, 0}, {mtime, 0}};
  ASSERT_EQ(futimens(fd, times), 0);
  close(fd);
}

TEST(Header, LookupOfARealFile) {
  TempDir dir;
  // An odd second: the directory keeps two-second steps.
  write_file(dir.file("data.bin"), 300, local_time(1991, 12, 31, 12, 30, 1));
  file_info info;
  ASSERT_EQ(brivo::get_file_info(dir.file("data.bin"), info), 0);
  EXPECT_EQ(info.name, "data.bin");
  EXPECT_EQ(info.length, 300);
  EXPECT_EQ(info.seconds, 694'182'600u);
  EXPECT_EQ(info.year, 91);
  EXPECT_EQ(info.month, 12);
  EXPECT_EQ(info.day, 31);
  EXPECT_EQ(info.second, 0);

  // Lengths are not cut to 32 bits on the host side; refusing them is the sender's business.
  write_file(dir.file("big.img"), 5'000'000'000, local_time(2000, 3, 1, 0, 0, 0));
  ASSERT_EQ(brivo::get_file_info(dir.file("big.img"), info), 0);
  EXPECT_EQ(info.length, 5'000'000'000);
  EXPECT_EQ(info.seconds, 951'868'800u);

  // Found though hidden and read-only.
  write_file(dir.file(".profile"), 7, local_time(2010, 6, 15, 8, 0, 0));
  chmod(dir.file(".profile").c_str(), 0444);
  ASSERT_EQ(brivo::get_file_info(dir.file(".profile"), info), 0);
  EXPECT_EQ(info.name, ".profile");
  EXPECT_EQ(info.length, 7);
}

TEST(Header, LookupOfAMissingFileChangesNothing) {
  TempDir dir;
  std::filesystem::create_directory(dir.file("sub"));
  for (const std::string& path : {dir.file("none.txt"), dir.file("sub"), dir.file("no/such")}) {
    file_info info;
    info.name = "kept";
    info.length = 42;
    info.seconds = 7;
    EXPECT_EQ(brivo::get_file_info(path, info), -1) << path;
    EXPECT_EQ(info.name, "kept");
    EXPECT_EQ(info.length, 42);
    EXPECT_EQ(info.seconds, 7u);
  }
}

}  // namespace

// The switch reader: which arguments are switches, what they set, and what is left of the vector.
#include <gtest/gtest.h>

#include <cctype>
#include <string>
#include <vector>

#include "protocol/settings.h"
#include "shell/startup.h"

namespace {

struct Case {
  std::vector<std::string> args;  // after the program's name
  int result;                     // 0, or -1 for a fault
  // What is left, with the settings chosen; only looked at when there was no fault.
  std::vector<std::string> left = {};
  int16_t port = 0;
  uint16_t rate = 0;
  int16_t overdrive = 0;
  uint32_t high_rate = 0;
};

void PrintTo(const Case& c, std::ostream* os) {
  for (const std::string& arg : c.args) *os << arg << ' ';
}

// The vector as the program gets it: writable texts and a closing null.
struct Vector {
  explicit Vector(const std::vector<std::string>& args) : texts({"brivo"}) {
    texts.insert(texts.end(), args.begin(), args.end());
    for (std::string& t : texts) pointers.push_back(t.data());
    pointers.push_back(nullptr);
  }
  std::vector<std::string> texts;
  std::vector<char*> pointers;
};

const Case kCases[] = {
    // Letters are upper-cased before they are read.
    {{"/o"}, 0, {}, 0, 0, 1},
    {{"/p4"}, 0, {}, 1, 0, 0},
    {{"/p3"}, 0, {}, 0, 0, 0},
    // Several switches in one argument, with or without separators.
    {{"-O/P4"}, 0, {}, 1, 0, 1},
    {{"/OP4"}, 0, {}, 1, 0, 1},
    {{"/P4P3"}, 0, {}, 0, 0, 0},
    // P needs 3 or 4 right after it; the usage text's 1 and 2 are faults.
    {{"/P"}, -1},
    {{"/P1"}, -1},
    {{"/P2"}, -1},
    {{"/PO"}, -1},
    {{"/X"}, -1},
    {{"/O", "/X"}, -1},
    // A byte above 7Fh is no switch letter, and upper-casing leaves it alone.
    {{"/o\xE4"}, -1},
    // The rate: a 32-bit number whose low 16 bits count, and nothing after it is read.
    {{"/B"}, 0, {}, 0, 0, 0},
    {{"/B38400"}, 0, {}, 0, 0x9600, 0},
    {{"/b9600"}, 0, {}, 0, 9600, 0},
    {{"/B+1200"}, 0, {}, 0, 1200, 0},
    {{"/B-300"}, 0, {}, 0, static_cast<uint16_t>(-300), 0},
    {{"/B65536"}, 0, {}, 0, 0, 0},
    {{"/B99999999999"}, 0, {}, 0, static_cast<uint16_t>(99999999999LL), 0},
    // Exactly 57600 or 115200 is a high rate too; a number with the same low 16 bits is not.
    {{"/B57600"}, 0, {}, 0, 57600, 0, 57600},
    {{"/B115200"}, 0, {}, 0, 0xC200, 0, 115200},
    {{"/B115200O"}, 0, {}, 0, 0xC200, 0, 115200},
    {{"/B123136"}, 0, {}, 0, 57600, 0, 0},
    {{"/B49664"}, 0, {}, 0, 0xC200, 0, 0},
    {{"/B-115200"}, 0, {}, 0, static_cast<uint16_t>(-115200), 0, 0},
    {{"/B115200", "/B9600"}, 0, {}, 0, 9600, 0, 0},
    {{"/OB2400"}, 0, {}, 0, 2400, 1},
    {{"/B2400O"}, 0, {}, 0, 2400, 0},
    {{"/B2400X"}, 0, {}, 0, 2400, 0},
    // A later switch overrides an earlier one; a B without digits gives 0, the port's own rate.
    {{"/B9600", "/B2400"}, 0, {}, 0, 2400, 0},
    {{"/B9600", "/B"}, 0, {}, 0, 0, 0},
    {{"/P4", "/P3"}, 0, {}, 0, 0, 0},
    // A lone separator is a switch argument with nothing in it.
    {{"-"}, 0, {}, 0, 0, 0},
    {{"/"}, 0, {}, 0, 0, 0},
    // Switches stand anywhere; consecutive ones are all taken out; the rest keep their case.
    {{"/O", "/P4", "r"}, 0, {"r"}, 1, 0, 1},
    {{"t", "a.txt", "/o"}, 0, {"t", "a.txt"}, 0, 0, 1},
    {{"T", "Mixed.Txt", "-p4", "b.BIN", "/B2400"}, 0, {"T", "Mixed.Txt", "b.BIN"}, 1, 2400, 0},
    {{"T", "\\DIR\\A.TXT"}, 0, {"T", "\\DIR\\A.TXT"}, 0, 0, 0},
    // After T an argument that is not switches from end to end is a name, in its place and case:
    // an absolute path, one that B would swallow, a switch with more after its number.
    {{"T", "/DIR/A.TXT"}, 0, {"T", "/DIR/A.TXT"}, 0, 0, 0},
    {{"t", "/etc/hostname", "b"}, 0, {"t", "/etc/hostname", "b"}, 0, 0, 0},
    {{"T", "/bin/ls"}, 0, {"T", "/bin/ls"}, 0, 0, 0},
    {{"T", "a", "-x"}, 0, {"T", "a", "-x"}, 0, 0, 0},
    {{"T", "/B2400O", "/Opt"}, 0, {"T", "/B2400O", "/Opt"}, 0, 0, 0},
    {{"T", "a", "/O/B2400", "-p4"}, 0, {"T", "a"}, 1, 2400, 1},
    {{"T", "a", "/B-300"}, 0, {"T", "a"}, 0, static_cast<uint16_t>(-300), 0},
    {{"T", "a", "/B"}, 0, {"T", "a"}, 0, 0, 0},
    // Before the mode the old reading holds, and so do R's.
    {{"/B2400O", "T", "a"}, 0, {"T", "a"}, 0, 2400, 0},
    {{"/DIR/A.TXT", "T"}, -1},
    {{"R", "/x"}, -1},
    {{"R", "EXTRA"}, 0, {"R", "EXTRA"}, 0, 0, 0},
    // "--" is taken out and ends the switches: what follows keeps its case and is no switch.
    {{"T", "--", "/etc/hostname"}, 0, {"T", "/etc/hostname"}, 0, 0, 0},
    {{"/o", "--", "T", "-p4", "/B"}, 0, {"T", "-p4", "/B"}, 0, 0, 1},
    {{"T", "a", "--", "--"}, 0, {"T", "a", "--"}, 0, 0, 0},
    {{"--X"}, -1},
    // Texts instead of a run are switch arguments of their own.
    {{"--help"}, 0},
    {{"T", "a", "-h"}, 0, {"T", "a"}},
    {{"/?", "R"}, 0, {"R"}},
    {{"--version", "/O"}, 0, {}, 0, 0, 1},
};

class Switches : public testing::TestWithParam<Case> {};

TEST_P(Switches, ReadAndRemoved) {
  const Case& c = GetParam();
  brivo::overdrive_enabled = 0;
  Vector v(c.args);
  int argc = static_cast<int>(v.texts.size());
  brivo::switch_settings settings;

  ASSERT_EQ(brivo::read_switches(argc, v.pointers.data(), settings), c.result);
  if (c.result != 0) return;

  std::vector<std::string> left;
  for (int i = 1; i < argc; ++i) left.emplace_back(v.pointers[i]);
  EXPECT_EQ(left, c.left);
  EXPECT_STREQ(v.pointers[0], "brivo");
  EXPECT_EQ(v.pointers[argc], nullptr);
  EXPECT_EQ(settings.port, c.port);
  EXPECT_EQ(settings.rate, c.rate);
  EXPECT_EQ(settings.high_rate, c.high_rate);
  EXPECT_EQ(brivo::overdrive_enabled, c.overdrive);
}

// A fault names the switch as it was typed; --help, -h, /? and --version ask for a text; a B's
// number that is no rate of the line is named with what the line gets instead.
TEST(Switches, FaultsRequestsAndRates) {
  struct Info {
    std::vector<std::string> args;
    int result;
    std::string fault;
    brivo::info_request info;
    std::string rate_line;
  };
  using brivo::info_request;
  const Info cases[] = {
      {{"-x"}, -1, "-x", info_request::none, ""},
      {{"/o", "/p1", "-x"}, -1, "/p1", info_request::none, ""},
      {{"--Help"}, -1, "--Help", info_request::none, ""},
      {{"--help"}, 0, "", info_request::help, ""},
      {{"-h"}, 0, "", info_request::help, ""},
      {{"/?", "--version"}, 0, "", info_request::help, ""},
      {{"--version"}, 0, "", info_request::version, ""},
      {{"/B11520"}, 0, "", info_request::none, "- No line rate of 11520 bps: the line runs at 1200 bps\n"},
      {{"/B-300"}, 0, "", info_request::none, "- No line rate of -300 bps: the line runs at 1200 bps\n"},
      {{"/B65536"}, 0, "", info_request::none, "- No line rate of 65536 bps: the line keeps its rate\n"},
      // The low 16 bits still count: 65836 sets 300.
      {{"/B65836"}, 0, "", info_request::none, "- No line rate of 65836 bps: the line runs at 300 bps\n"},
      {{"/B123136"}, 0, "", info_request::none, "- No line rate of 123136 bps: the line runs at 1200 bps\n"},
      {{"/B11520", "/B9600"}, 0, "", info_request::none, ""},
      {{"/B38400"}, 0, "", info_request::none, ""},
      {{"/B115200"}, 0, "", info_request::none, ""},
      {{"/B57600"}, 0, "", info_request::none, ""},
      {{"/B0"}, 0, "", info_request::none, ""},
      {{"/B"}, 0, "", info_request::none, ""},
  };
  for (const Info& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    Vector v(c.args);
    int argc = static_cast<int>(v.texts.size());
    brivo::switch_settings settings;
    EXPECT_EQ(brivo::read_switches(argc, v.pointers.data(), settings), c.result);
    EXPECT_EQ(settings.fault, c.fault);
    EXPECT_EQ(settings.info, c.info);
    EXPECT_EQ(brivo::rate_fallback_line(settings), c.rate_line);
  }
}

// "7_T_Mixed_Txt_p4": the index keeps names unique, the arguments make them readable.
std::string case_name(const testing::TestParamInfo<Case>& info) {
  std::string name = std::to_string(info.index);
  for (const std::string& arg : info.param.args) {
    name += '_';
    for (unsigned char ch : arg) {
      if (std::isalnum(ch)) name += static_cast<char>(ch);
    }
  }
  return name;
}

INSTANTIATE_TEST_SUITE_P(Table, Switches, testing::ValuesIn(kCases), case_name);

}  // namespace

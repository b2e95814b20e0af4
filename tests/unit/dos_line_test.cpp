// DOS's line input on standard input: what the transmit command's 100-byte buffer gets from the
// console's lines.
#include <gtest/gtest.h>

#include <string>

#include "platform/pc/dos.h"
#include "support/virtual_pc.h"

namespace {

TEST(DosReadLine, KeepsWhatFitsAndNeverLeavesTheRestForTheNextLine) {
  testing_pc::VirtualPc pc;
  const std::string long_line = std::string(99, 'a') + "TAIL";
  pc.keys().type_line("A.TXT,B.TXT");
  pc.keys().type_line(std::string(98, 'b'));
  pc.keys().type_line(long_line);
  pc.keys().type_line("");
  pc.keys().type_line("next");

  const struct {
    int result;
    std::string text;
  } expected[] = {
      {12, "A.TXT,B.TXT\n"},
      {99, std::string(98, 'b') + "\n"},  // the line feed just fits
      {99, std::string(99, 'a')},         // no room for the line feed; "TAIL" is gone
      {1, "\n"},
      {5, "next\n"},
      {-1, ""},  // the end of the input
  };
  for (const auto& e : expected) {
    char buffer[100];
    std::fill(std::begin(buffer), std::end(buffer), 'x');
    EXPECT_EQ(platform::dos_read_line(buffer, sizeof buffer), e.result);
    EXPECT_EQ(std::string(buffer), e.text);
  }
}

}  // namespace

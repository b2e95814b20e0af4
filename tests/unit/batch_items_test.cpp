/*
 * Checks how a text is cut into file items and which part of an item is its directory. The two
 * splitting tests run tables of texts through items_of, which drives the reader until it has no
 * more to give; the last test calls directory_prefix directly.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "shell/batch.h"

namespace {

std::vector<std::string> items_of(std::string text,
                                  brivo::item_split split = brivo::item_split::typed_line) {
  std::vector<char> buffer(text.begin(), text.end());
  // The reader is given only a pointer, no length, and the characters copied from the string come
  // without their terminator.
  buffer.push_back('\0');
  brivo::item_reader reader{buffer.data(), split};
  std::vector<std::string> items;
  for (char* item = brivo::next_item(reader); item != nullptr; item = brivo::next_item(reader)) {
    // Each item becomes a string of its own, because buffer is gone once this function returns.
    items.emplace_back(item);
  }
  return items;
}

TEST(FileItems, SplittingFollowsTheSeparatorRules) {
  struct Case {
    const char* text;
    std::vector<std::string> items;
  };
  // An empty item ends the list instead of being skipped: "A.TXT,,B.TXT" gives A.TXT alone, and
  // ",A.TXT" gives nothing. A tab beside a comma is dropped, but between two names it separates
  // nothing.
  const Case cases[] = {
      {"", {}},
      {"   \t \n", {}},
      {"A.TXT B.TXT", {"A.TXT", "B.TXT"}},
      {"A.TXT,B.TXT", {"A.TXT", "B.TXT"}},
      {"A.TXT;B.TXT", {"A.TXT", "B.TXT"}},
      {"A.TXT , B.TXT", {"A.TXT", "B.TXT"}},
      {"  A.TXT   B.TXT  ", {"A.TXT", "B.TXT"}},
      {"A.TXT,,B.TXT", {"A.TXT"}},
      {"A.TXT, ,B.TXT", {"A.TXT"}},
      {"A.TXT;;B.TXT", {"A.TXT"}},
      {",A.TXT", {}},
      {"A.TXT\t,B.TXT", {"A.TXT", "B.TXT"}},
      {"A.TXT\tB.TXT", {"A.TXT\tB.TXT"}},
      {"dir/*.c\n", {"dir/*.c"}},
      {"a b c d", {"a", "b", "c", "d"}},
      // Quotes keep a name with separators in it whole, and go.
      {"\"my notes.txt\" b.txt", {"my notes.txt", "b.txt"}},
      {"'a, b;c' d", {"a, b;c", "d"}},
      {"x\"y z\"w", {"xy zw"}},
      {"'it\"s here'", {"it\"s here"}},
      {"\" padded \"", {" padded "}},
      {"'no end", {"no end"}},
      {"\"\" a", {}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(items_of(c.text), c.items) << "text: \"" << c.text << "\"";
  }
}

// A command-line argument has been split into words by the host's shell already: a space in it
// belongs to a name.
TEST(FileItems, ArgumentsSplitAtCommasAndSemicolonsOnly) {
  struct Case {
    const char* text;
    std::vector<std::string> items;
  };
  // Blanks are still trimmed at the ends of an item: " a b , c " gives "a b" and "c".
  const Case cases[] = {
      {"a b.txt", {"a b.txt"}},
      {"A.TXT,B.TXT", {"A.TXT", "B.TXT"}},
      {"my file.txt; other file.txt", {"my file.txt", "other file.txt"}},
      {" a b , c ", {"a b", "c"}},
      {"a,,b", {"a"}},
      {"", {}},
      // The host's shell took its quotes off: one left is part of the name.
      {"it's.txt", {"it's.txt"}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(items_of(c.text, brivo::item_split::argument), c.items)
        << "argument: \"" << c.text << "\"";
  }
}

TEST(FileItems, DirectoryPrefixIsWhatTheSearchSearches) {
  struct Case {
    const char* item;
    const char* prefix;
  };
  // The prefix runs through the last slash; neither a backslash nor a drive's colon ends it, so
  // "B:*.COM" has none.
  const Case cases[] = {
      {"*.TXT", ""},
      {"/usr/share/doc/*.gz", "/usr/share/doc/"},
      {"sub/dir/x.*", "sub/dir/"},
      {"B:*.COM", ""},
      {"a\\b/c", "a\\b/"},
  };
  for (const Case& c : cases) EXPECT_EQ(brivo::directory_prefix(c.item), c.prefix) << c.item;
}

}  // namespace

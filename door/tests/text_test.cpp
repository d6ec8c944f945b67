#include "door/text.h"

#include <gtest/gtest.h>

namespace door {
namespace {

TEST(CommandTail, JoinsArgumentsUpperCasesLettersAndTrimsBlanks) {
  struct Case {
    std::vector<const char*> args;
    std::string tail;
  };
  const std::vector<Case> cases = {
      {{}, ""},
      {{"   "}, ""},
      {{"quorvel.cfg", "3"}, "QUORVEL.CFG 3"},
      {{"  quorvel.cfg", "3  "}, "QUORVEL.CFG 3"},
      {{"QUORVEL.CFG  3"}, "QUORVEL.CFG  3"},  // blanks inside one argument stay as typed
      {{"caf\x82.cfg"}, "CAF\x82.CFG"},        // accented letters are not upper-cased
      {{"a\tb"}, "A\tB"},                      // only blanks are trimmed
      {{"", "x"}, "X"},
  };
  for (const Case& c : cases) {
    std::vector<const char*> argv = {"tallyrix"};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    EXPECT_EQ(commandTail(static_cast<int>(argv.size()), argv.data()).text, c.tail);
  }
}

TEST(CompareBytes, UnsignedBytesAndProperPrefixFirst) {
  EXPECT_LT(compareBytes("ACME", "ACME CO"), 0);
  EXPECT_GT(compareBytes("ACME CO", "ACME"), 0);
  EXPECT_EQ(compareBytes("", ""), 0);
  EXPECT_LT(compareBytes("", "A"), 0);
  EXPECT_LT(compareBytes("Z", "\x80"), 0);  // an accented letter after every ASCII letter
  EXPECT_LT(compareBytes("(555)", "555"), 0);
  EXPECT_LT(compareBytes(std::string("A\0", 2), "A "), 0);
  EXPECT_LT(compareBytes(" B", "A"), 0);
}

// trimRight goes eight bytes at a step: every length, every run of trailing blanks, blanks
// inside the kept text, and last bytes that differ from a blank in one bit or are zero.
TEST(TextHelpers, TrimRightKeepsTheLastNonBlankAtEveryPlace) {
  for (const char last : {'x', '\0', '\xa0', '\x21', '\t'}) {
    for (std::size_t length = 0; length <= 27; ++length) {
      for (std::size_t kept = 0; kept <= length; ++kept) {
        std::string text(length, ' ');
        for (std::size_t i = 0; i < kept; i += 3) text[i] = 'a';
        if (kept > 0) text[kept - 1] = last;
        const std::string_view trimmed = trimRight(text);
        EXPECT_EQ(trimmed.data(), text.data());
        EXPECT_EQ(trimmed.size(), kept) << "length " << length << ", last byte " << int{last};
      }
    }
  }
}

TEST(TextHelpers, TrimOnlySpacesAndUpperOnlyAsciiLetters) {
  EXPECT_EQ(trimRight("  a b \t  "), "  a b \t");
  EXPECT_EQ(trimLeft("  a b  "), "a b  ");
  EXPECT_EQ(trimSpaces("    "), "");
  EXPECT_EQ(upperAscii("the \x81"
                       "ber caf\x82 z{"),
            "THE \x81"
            "BER CAF\x82 Z{");
  EXPECT_TRUE(equalIgnoringAsciiCase("cat7.dat", "CAT7.DAT"));
  EXPECT_FALSE(equalIgnoringAsciiCase("cat7.dat", "CAT7.DA"));
  EXPECT_FALSE(equalIgnoringAsciiCase("[", "{"));  // 0x5B and 0x7B differ by 32 but are no letters
}

}  // namespace
}  // namespace door

/*
 * Checks the banner drawn above the program's output: the frame strings, the fifteen rows built
 * from them, and the way they reach a console. Expected rows are spelled out as counted runs of
 * blanks, so a shift of one column shows as a failure. Row content is tested through bannerLines
 * alone, and drawing through a captured console whose output must equal those same rows.
 */
#include "door/console_frame.h"

#include <gtest/gtest.h>

#include "door/testing/door_fixture.h"

namespace door {
namespace {

using testing::capturingConsole;
using testing::ConsoleCapture;

const std::string B = "\xB3";  // the vertical border, code 179
std::string sp(std::size_t n) { return std::string(n, ' '); }

// Three blanks, a border, 72 inner columns and a border make 77. The two credit lengths matter to
// expectedBanner, whose margins fill the inner width only with them: 19 + 35 + 18 = 72 and 7 + 58
// + 7 = 72.
TEST(ConsoleFrame, StringsAreTheFrameOfSeventySevenColumns) {
  const ConsoleFrame& f = consoleFrame();
  EXPECT_EQ(f.frameTop, sp(3) + "\xDA" + std::string(72, '\xC4') + "\xBF");
  EXPECT_EQ(f.frameBlank, sp(3) + B + sp(72) + B);
  EXPECT_EQ(f.frameLeft, sp(3) + B);
  EXPECT_EQ(f.frameBottom, sp(3) + "\xC0" + std::string(72, '\xC4') + "\xD9");
  EXPECT_EQ(kAuthorCredit.size(), 35u);
  EXPECT_EQ(kMakerCredit.size(), 58u);
}

// Builds all fifteen rows; the caller passes the only parts that vary. blanksAfter must bring 9 +
// title + blanksAfter to 72, so a title one letter longer takes one blank fewer.
std::vector<std::string> expectedBanner(const std::string& title, std::size_t blanksAfter,
                                        const std::string& line13) {
  const ConsoleFrame& f = consoleFrame();
  return {
      " ",
      f.frameTop,
      f.frameBlank,
      sp(3) + B + "  PCBoard" + sp(25) + "GAP" + sp(21) + "Version 1.40" + sp(2) + B,
      f.frameBlank,
      f.frameBlank,
      sp(3) + B + sp(9) + title + sp(blanksAfter) + B,
      f.frameBlank,
      sp(3) + B + sp(19) + std::string(kAuthorCredit) + sp(18) + B,
      sp(3) + B + sp(7) + std::string(kMakerCredit) + sp(7) + B,
      f.frameBlank,
      f.frameBlank,
      line13,
      f.frameBlank,
      f.frameBottom,
  };
}

TEST(Banner, BothTitlesLineForLine) {
  DoorConfig config;
  config.providerName = "Hometown BBS";
  config.providerInfo = "(555) 010-2000";
  const std::string line13 =
      sp(3) + B + sp(2) + "Hometown BBS" + sp(42) + "(555) 010-2000" + sp(2) + B;
  struct Case {
    std::string_view title;
    std::size_t blanksAfter;
  };
  for (const Case& c : {Case{kSortTitle, 9}, Case{kPrintTitle, 8}}) {
    const std::vector<std::string> lines = bannerLines(c.title, config);
    EXPECT_EQ(lines, expectedBanner(std::string(c.title), c.blanksAfter, line13)) << c.title;
    ASSERT_EQ(lines.size(), 15u);
    // Starts at 1 because the first row is a single blank, not a framed row of 77.
    for (std::size_t i = 1; i < 15; ++i) EXPECT_EQ(lines[i].size(), 77u) << "line " << i + 1;
    EXPECT_EQ(lines[3].find("PCBoard"), 6u);  // column 7
    EXPECT_EQ(lines[3].find("GAP"), 38u);
    EXPECT_EQ(lines[3].find("Version "), 62u);
    EXPECT_EQ(lines[6].find(c.title), 13u);
    EXPECT_EQ(lines[12].find("(555)"), 60u);  // providerInfo from column 61
  }
}

// The name is padded to 54 columns but never cut, and the info is not padded. So "Name" gets 50
// blanks, a name of 56 letters pushes the info two columns right, and a short info draws the right
// border in after it.
TEST(Banner, ProviderRowForShortEmptyAndOverlongValues) {
  struct Case {
    std::string name, info, expected;
  };
  const std::string name54(54, 'N');
  const std::vector<Case> cases = {
      {"", "(555) 010-2000", sp(3) + B + sp(56) + "(555) 010-2000" + sp(2) + B},
      {name54, "(555) 010-2000", sp(3) + B + sp(2) + name54 + "(555) 010-2000" + sp(2) + B},
      {name54 + "XY", "INFO", sp(3) + B + sp(2) + name54 + "XY" + "INFO" + sp(2) + B},
      {"Name", "short", sp(3) + B + sp(2) + "Name" + sp(50) + "short" + sp(2) + B},
  };
  for (const Case& c : cases) {
    DoorConfig config;
    config.providerName = c.name;
    config.providerInfo = c.info;
    EXPECT_EQ(bannerLines(kSortTitle, config)[12], c.expected) << c.name.size();
  }
}

TEST(Banner, DrawClearsTheScreenThenWritesFifteenLines) {
  ConsoleCapture screen;
  Console console = capturingConsole(screen, {.terminal = true, .escapes = true});
  DoorConfig config;
  drawBanner(console, kPrintTitle, config);
  skipLines(console, 2);
  ASSERT_TRUE(screen.out.starts_with("\x1b[H\x1b[2J"));
  std::string expected = "\x1b[H\x1b[2J";
  for (const std::string& line : bannerLines(kPrintTitle, config)) expected += line + "\n";
  expected += "\n\n";
  EXPECT_EQ(screen.out, expected);
}

TEST(SkipLines, WritesOneEmptyLinePerStepAndNothingForZeroOrLess) {
  for (const int n : {-1, 0, 1, 2, 5}) {
    ConsoleCapture screen;
    Console console = capturingConsole(screen);
    skipLines(console, n);
    // The clamp must come before the cast: -1 as a size_t would ask for an enormous string.
    EXPECT_EQ(screen.out, std::string(static_cast<std::size_t>(std::max(n, 0)), '\n')) << n;
  }
}

TEST(Centering, CenterLineWritesBlanksTextAndLineEnd) {
  ConsoleCapture screen;
  Console console = capturingConsole(screen);
  centerLine(console, "There is no need to sort records");
  // The text has 32 characters, and (80 - 32) / 2 gives the 24 blanks.
  EXPECT_EQ(screen.out, sp(24) + "There is no need to sort records\n");
  screen.out.clear();
  centerLine(console, std::string(90, 'L'));  // no room: from column 1
  EXPECT_EQ(screen.out, std::string(90, 'L') + "\n");
}

}  // namespace
}  // namespace door

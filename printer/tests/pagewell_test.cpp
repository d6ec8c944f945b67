// Runs the built pagewell in scratch door directories, through a pipe or a pseudo-terminal.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <unistd.h>

#include <chrono>
#include <regex>
#include <thread>

#include "door/card_file.h"
#include "door/testing/door_fixture.h"
#include "printer/tests/sample_door.h"

namespace printer {
namespace {

using door::testing::cardFileBytes;
using door::testing::CardSpec;
using door::testing::configBytes;
using door::testing::fileExists;
using door::testing::kTrapLine;
using door::testing::makeCard;
using door::testing::makeHeader;
using door::testing::readFile;
using door::testing::RunOptions;
using door::testing::RunResult;
using door::testing::ScratchDir;
using door::testing::writeFile;
using testing::listingLines;

std::string blanks(std::size_t n) { return std::string(n, ' '); }
// Three blanks, a border byte, the inner text and a second border byte: an inner text of 72 bytes
// makes a line of 77. Inner byte 1 lands in column 5, so a name after two blanks starts in column
// 7.
std::string framed(const std::string& inner) { return "   \xb3" + inner + "\xb3"; }

// The scratch directory becomes the working directory, so relative names in the arguments resolve
// there. Through a pipe the tests expect bare "\n" line ends in the output, and "\r\n" with a
// pseudo-terminal.
RunResult pagewell(const ScratchDir& dir, const std::vector<std::string>& args,
                   bool pseudoTerminal = false, const std::string& keys = "") {
  RunOptions options;
  options.workingDirectory = dir.path();
  options.pseudoTerminal = pseudoTerminal;
  options.keys = keys;
  return door::testing::runProgram(door::testing::builtProgram("PAGEWELL"), args, options);
}

// A door of the given categories, every card active; the header counts are given apart.
void writeDoor(const ScratchDir& dir, const std::vector<std::vector<door::CardRecord>>& categories,
               const std::vector<std::int16_t>& counts, const std::string& title = "Title") {
  // The loop runs over counts, so categories needs at least as many entries; further ones are
  // ignored. A count is written to the header as given, which lets a test make it disagree with
  // the cards in the file.
  std::vector<std::string> names;
  for (std::size_t i = 0; i < counts.size(); ++i) {
    names.push_back("Category " + std::to_string(i + 1));
    writeFile(dir.file(door::cardFileName(i + 1)),
              cardFileBytes(makeHeader(counts[i]), categories[i]));
  }
  writeFile(dir.file("QUORVEL.CFG"), configBytes("Provider", title, "(555) 555-5555", names));
}

door::CardRecord card(const std::string& business) {
  return makeCard(CardSpec{.businessName = business});
}

// The sample door, listed once for the whole suite.
class SampleListing : public ::testing::Test {
 protected:
  // GoogleTest builds a new fixture object for each test, so the shared run is kept in static
  // members. The order matters: the door must exist before the run, and CARDS.TXT is read after
  // it. The exit status is asserted in the first test, not here.
  static void SetUpTestSuite() {
    dir_ = new ScratchDir;
    testing::writeSampleDoor(*dir_);
    result_ = new RunResult(pagewell(*dir_, {"quorvel.cfg"}));
    bytes_ = new std::string(readFile(dir_->file("CARDS.TXT")));
    lines_ = new std::vector<std::string>(listingLines(*bytes_));
  }
  static void TearDownTestSuite() {
    delete lines_;
    delete bytes_;
    delete result_;
    delete dir_;
  }
  // Line n of the listing, counted from 1.
  static const std::string& line(std::size_t n) { return lines_->at(n - 1); }
  // Line n of the k-th card box, both counted from 1.
  static const std::string& boxLine(std::size_t k, std::size_t n) {
    const std::size_t headsBefore = k <= 2 ? 1 : 2;
    return line(14 + 7 * headsBefore + 19 * (k - 1) + n);
  }

  static ScratchDir* dir_;
  static RunResult* result_;
  static std::string* bytes_;
  static std::vector<std::string>* lines_;
};
// Static storage starts these pointers at null; SetUpTestSuite fills them before the first test
// body runs.
ScratchDir* SampleListing::dir_;
RunResult* SampleListing::result_;
std::string* SampleListing::bytes_;
std::vector<std::string>* SampleListing::lines_;

TEST_F(SampleListing, MatchesTheExpectedFileByteForByteButTheClock) {
  ASSERT_EQ(result_->exitStatus, 0) << result_->err;
  // Both texts are compared line by line instead of whole, so that the one line holding the time
  // of the run can be left out.
  const auto expected = listingLines(testing::expectedSampleListing());
  // The loop below indexes both vectors with the same i, so a difference in length has to end the
  // test here.
  ASSERT_EQ(lines_->size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    if (i == 4) continue;  // the "As of" line
    EXPECT_EQ((*lines_)[i], expected[i]) << "line " << i + 1;
  }
  // The skipped line still has its form checked: 26 blanks, a 24-hour time, then month, day and a
  // four-digit year, each with its leading zero.
  EXPECT_TRUE(
      std::regex_match(line(5), std::regex(" {26}As of ([01][0-9]|2[0-3]):[0-5][0-9]:[0-5][0-9] on "
                                           "(0[1-9]|1[0-2])-(0[1-9]|[12][0-9]|3[01])-[0-9]{4}")))
      << line(5);
}

TEST_F(SampleListing, HasEightyFiveCrLfLinesNoneOfThemEmpty) {
  // 14 header lines, two heads of 7 and three boxes of 19 make 85.
  ASSERT_EQ(lines_->size(), 85u);
  EXPECT_TRUE(bytes_->ends_with("\r\n"));
  std::size_t lineEnds = 0;
  // This walks the raw bytes, not the split lines, to see that each line feed follows a carriage
  // return. The assertion on at keeps the index at - 1 from wrapping when the first byte is a line
  // feed.
  for (std::size_t at = bytes_->find('\n'); at != std::string::npos;
       at = bytes_->find('\n', at + 1)) {
    ASSERT_GT(at, 0u);
    EXPECT_EQ((*bytes_)[at - 1], '\r') << "byte " << at;
    ++lineEnds;
  }
  EXPECT_EQ(lineEnds, 85u);
  for (const std::string& l : *lines_) {
    EXPECT_FALSE(l.empty());
    if (l.find_first_not_of(' ') == std::string::npos && l.size() != 1) {
      // Only blank notes and centered empty texts are longer blank lines.
      EXPECT_EQ(l.size(), 76u);
    }
  }
  EXPECT_EQ(line(1), std::string(79, '*'));
  EXPECT_EQ(line(13), std::string(79, '*'));
}

TEST_F(SampleListing, EveryCardBoxLineIsSeventySevenColumns) {
  for (std::size_t k = 1; k <= 3; ++k) {
    EXPECT_EQ(boxLine(k, 1), " ");
    for (std::size_t n = 2; n <= 14; ++n) EXPECT_EQ(boxLine(k, n).size(), 77u) << k << ":" << n;
    EXPECT_EQ(boxLine(k, 15), " ");
  }
}

TEST_F(SampleListing, NameAndPhoneRowPutsTheNameAtColumnSevenAndThePhoneAt61) {
  // The name starts after two blanks and the phone always follows 54 bytes later: 11 + 43 here, 35
  // + 19 for the longest name. With 14 phone bytes and two closing blanks the row fills 2 + 54 +
  // 14 + 2 = 72.
  EXPECT_EQ(boxLine(1, 12), framed("  Marta Quill" + blanks(43) + "(555) 010-2233  "));
  // 35 characters, then 19 blanks, then a phone of 14 blanks.
  EXPECT_EQ(boxLine(2, 12), framed("  " + std::string(35, 'K') + blanks(19) + blanks(14) + "  "));
  // A phone is printed as stored, its trailing blanks too.
  EXPECT_EQ(boxLine(3, 12), framed("    Ole Brandt" + blanks(42) + "555-0199      " + "  "));
}

TEST_F(SampleListing, NoteLinesKeepAllSeventyTwoBytes) {
  // A note is four blanks and its 72 stored bytes: 32 of text and 40 of padding here, 76 in the
  // line. The padding is written out, unlike in the centered fields.
  EXPECT_EQ(boxLine(1, 16), "    Ask for the table by the window." + blanks(40));
  EXPECT_EQ(boxLine(1, 17), blanks(76));
  EXPECT_EQ(boxLine(1, 18), "       indented note" + blanks(56));
  EXPECT_EQ(boxLine(1, 19), "    " + std::string(72, 'N'));
  EXPECT_EQ(boxLine(3, 17), "    \xb3 a border byte in a note" + blanks(47));
}

TEST_F(SampleListing, LeadingBlanksAreKeptAndOnlyTrailingOnesTrimmed) {
  // Three cells of 24 sit side by side. Leading blanks count as text when a cell is centered: the
  // first text is two blanks and four bytes, 6 in length, so it gets 9 blanks on either side.
  EXPECT_EQ(boxLine(3, 4), framed(blanks(9) + "  Caf\x82" + blanks(9) + blanks(10) +
                                  "\x84\x94\x81" + blanks(11) + blanks(8) + "Mon-Fri" + blanks(9)));
  EXPECT_EQ(boxLine(3, 7), framed(blanks(24) + "   Leading Blanks Garage" + blanks(24)));
  EXPECT_EQ(line(14 + 7 + 2 * 19 + 5), blanks(34) + " Auto Repair");
}

TEST_F(SampleListing, ACategoryAtCountZeroGetsNoSectionHead) {
  std::size_t heads = 0;
  for (const std::string& l : *lines_) heads += l == blanks(25) + std::string(30, '-');
  EXPECT_EQ(heads, 4u);  // two categories, two rules each
  EXPECT_EQ(bytes_->find("Closed Shops"), std::string::npos);
  EXPECT_EQ(bytes_->find("In a category at count 0"), std::string::npos);
}

TEST_F(SampleListing, AHeaderCountOfTwoOverThreeActiveCardsListsTheFirstTwo) {
  EXPECT_EQ(boxLine(1, 7), framed(blanks(28) + "Blue Harbor Diner" + blanks(27)));
  EXPECT_EQ(boxLine(2, 7), framed(blanks(6) + std::string(60, 'B') + blanks(6)));
  EXPECT_EQ(bytes_->find("Past the header count"), std::string::npos);
  EXPECT_EQ(bytes_->find("Not active"), std::string::npos);
  EXPECT_EQ(bytes_->find("Removed card"), std::string::npos);
}

TEST_F(SampleListing, PlainOutputShowsTheFinalProgressLineAndDone) {
  // Progress is centered on 80 columns without padding on the right: 15 characters leave 65, which
  // gives 32 blanks, and the four of "DONE" give 38.
  const std::string last = blanks(32) + "Printing 3 of 3\n\n" + blanks(38) + "DONE\n";
  EXPECT_TRUE(result_->out.ends_with(last)) << result_->out;
  // Through a pipe the output must hold no escape sequence and no bell.
  EXPECT_EQ(result_->out.find('\x1b'), std::string::npos);
  EXPECT_EQ(result_->out.find('\a'), std::string::npos);
}

TEST(Pagewell, OneCardGivesFortyLines) {
  ScratchDir dir;
  writeDoor(dir, {{card("Only")}}, {1});
  ASSERT_EQ(pagewell(dir, {"QUORVEL.CFG"}).exitStatus, 0);
  EXPECT_EQ(listingLines(readFile(dir.file("CARDS.TXT"))).size(), 40u);
}

TEST(Pagewell, CellsFollowTheTwentyFourAndSeventyTwoColumnTables) {
  // Length, blanks before and after, in the cell of 24 (top fields) and of 72 (business).
  struct Row {
    std::size_t length, left, right;
  };
  // The left side is half the free room, with a half rounded to the even number, and the right
  // side takes the rest. In the cell of 24, length 1 leaves 23, so 11.5 becomes 12 and 11 remain;
  // length 3 leaves 21, so 10.5 becomes 10 and 11 remain. Plain rounding up or down would fail on
  // every second odd length.
  const Row top[] = {{1, 12, 11}, {3, 10, 11}, {5, 10, 9}, {7, 8, 9},  {9, 8, 7},   {11, 6, 7},
                     {13, 6, 5},  {15, 4, 5},  {17, 4, 3}, {19, 2, 3}, {0, 12, 12}, {20, 2, 2}};
  const Row wide[] = {{1, 36, 35}, {3, 34, 35}, {49, 12, 11}, {59, 6, 7}, {60, 6, 6}, {0, 36, 36}};
  std::vector<door::CardRecord> cards;
  // The cards go in table order, top rows before wide ones, and the checks below count k through
  // the boxes in that same order. Reordering one side alone would compare the wrong boxes.
  for (const Row& r : top)
    cards.push_back(makeCard(CardSpec{.topField2 = std::string(r.length, 't')}));
  for (const Row& r : wide)
    cards.push_back(makeCard(CardSpec{.businessName = std::string(r.length, 'b')}));
  ScratchDir dir;
  writeDoor(dir, {cards}, {static_cast<std::int16_t>(cards.size())});
  ASSERT_EQ(pagewell(dir, {"QUORVEL.CFG"}).exitStatus, 0);
  const auto lines = listingLines(readFile(dir.file("CARDS.TXT")));
  ASSERT_EQ(lines.size(), 14 + 7 + 19 * cards.size());
  // Here k counts from 0 and n from 1. Index 21 is the first line after the header and the single
  // section head, so box(0, 1) is lines[21].
  const auto box = [&](std::size_t k, std::size_t n) { return lines[21 + 19 * k + n - 1]; };
  std::size_t k = 0;
  for (const Row& r : top) {
    // The text is in the middle one of three cells; the outer two fields are left unset and come
    // out as 24 blanks each.
    EXPECT_EQ(box(k++, 4), framed(blanks(24) + blanks(r.left) + std::string(r.length, 't') +
                                  blanks(r.right) + blanks(24)))
        << "top length " << r.length;
  }
  for (const Row& r : wide) {
    EXPECT_EQ(box(k++, 7), framed(blanks(r.left) + std::string(r.length, 'b') + blanks(r.right)))
        << "business length " << r.length;
  }
}

TEST(Pagewell, EmptyConfigurationTextsGiveFortyBlanks) {
  ScratchDir dir;
  writeFile(dir.file("CAT1.DAT"), cardFileBytes(makeHeader(1), {card("x")}));
  // The files are written directly because writeDoor supplies texts of its own. An empty text
  // centered on 80 columns is 40 blanks, and the category name of three blanks gives the same, so
  // it is trimmed to nothing first.
  writeFile(dir.file("QUORVEL.CFG"), configBytes("", "", "", {"   "}));
  ASSERT_EQ(pagewell(dir, {"QUORVEL.CFG"}).exitStatus, 0);
  const auto lines = listingLines(readFile(dir.file("CARDS.TXT")));
  ASSERT_EQ(lines.size(), 40u);
  EXPECT_EQ(lines[2], blanks(40));   // title
  EXPECT_EQ(lines[9], blanks(40));   // provider name
  EXPECT_EQ(lines[10], blanks(40));  // provider info
  EXPECT_EQ(lines[18], blanks(40));  // a category name of blanks only
}

TEST(Pagewell, ACategoryCountingBelowZeroGetsNoSectionHead) {
  ScratchDir dir;
  // The counts sum to -1, and the second category is still listed. A sum of exactly 0 is what
  // makes a run report nothing to print, as the counts 1 and -1 show in
  // NothingActiveLeavesAnExistingListingUntouched.
  writeDoor(dir, {{card("Below zero one"), card("Below zero two")}, {card("Listed")}}, {-2, 1});
  const RunResult r = pagewell(dir, {"QUORVEL.CFG"});
  ASSERT_EQ(r.exitStatus, 0) << r.err;
  const std::string listing = readFile(dir.file("CARDS.TXT"));
  EXPECT_EQ(listingLines(listing).size(), 14u + 7 + 19);
  EXPECT_EQ(listing.find("Category 1"), std::string::npos);
  EXPECT_EQ(listing.find("Below zero"), std::string::npos);
  EXPECT_NE(listing.find("Category 2"), std::string::npos);
  EXPECT_NE(listing.find("Listed"), std::string::npos);
}

TEST(Pagewell, AnOverlongTitleStartsInColumnOne) {
  ScratchDir dir;
  const std::string title =
      "A title of more than eighty characters that has no room to be centered on the page";
  writeDoor(dir, {{card("x")}}, {1}, title);
  ASSERT_EQ(pagewell(dir, {"QUORVEL.CFG"}).exitStatus, 0);
  // A title wider than the page gets no left padding and is not cut.
  EXPECT_EQ(listingLines(readFile(dir.file("CARDS.TXT")))[2], title);
}

TEST(Pagewell, NothingActiveLeavesAnExistingListingUntouched) {
  const struct {
    const char* what;
    std::vector<std::int16_t> counts;
  } cases[] = {
      {"all at count 0", {0, 0, 0}}, {"no categories", {}}, {"counts summing to 0", {1, -1}}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ScratchDir dir;
    // One category with one card is made per count, so a card is on file even where the counts
    // come to nothing; the decision rests on the headers.
    writeDoor(dir, std::vector<std::vector<door::CardRecord>>(c.counts.size(), {card("x")}),
              c.counts);
    writeFile(dir.file("CARDS.TXT"), "the listing of an earlier run\r\n");
    const RunResult r = pagewell(dir, {"QUORVEL.CFG"});
    EXPECT_EQ(r.exitStatus, 0);
    EXPECT_TRUE(r.out.ends_with("\n\n" + blanks(23) + "There are no active cards to print\n"))
        << r.out;
    EXPECT_EQ(readFile(dir.file("CARDS.TXT")), "the listing of an earlier run\r\n");
  }
}

TEST(Pagewell, NothingActiveAtATerminalRingsTwiceAndAKeyEndsTheWait) {
  ScratchDir dir;
  writeDoor(dir, {{}}, {0});
  const auto started = std::chrono::steady_clock::now();
  const RunResult r = pagewell(dir, {"QUORVEL.CFG"}, true, "k");
  const auto seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  EXPECT_EQ(r.exitStatus, 0);
  EXPECT_NE(r.out.find("\a" + blanks(23) + "There are no active cards to print\r\n\a"),
            std::string::npos)
      << r.out;
  // Without a key the wait is five seconds, so a run under four shows that the key ended it. The
  // time includes starting the program.
  EXPECT_LT(seconds, 4.0);
  EXPECT_FALSE(fileExists(dir.file("CARDS.TXT")));
}

TEST(Pagewell, AnEmptyTailShowsTheUsageAndTouchesNoFile) {
  // No arguments at all, and arguments made of blanks or nothing, both count as an empty tail.
  for (const std::vector<std::string>& args : {std::vector<std::string>{}, {"  ", ""}}) {
    ScratchDir dir;
    writeDoor(dir, {{card("x")}}, {1});
    writeFile(dir.file("CARDS.TXT"), "earlier\r\n");
    const auto before = door::testing::listDir(dir.path());
    const RunResult plain = pagewell(dir, args);
    EXPECT_EQ(plain.exitStatus, 1);
    EXPECT_EQ(plain.out, "You must specify the name of the CFG file used with QUORVEL.EXE\n");
    const RunResult terminal = pagewell(dir, args, true);
    EXPECT_EQ(terminal.exitStatus, 1);
    // The escape sequence puts the cursor at row 12, column 1. The bell and the cursor move belong
    // to the terminal; the piped run above prints the bare text.
    EXPECT_NE(
        terminal.out.find(
            "\x1b[12;1HYou must specify the name of the CFG file used with QUORVEL.EXE\r\n\a"),
        std::string::npos);
    EXPECT_EQ(door::testing::listDir(dir.path()), before);
    EXPECT_EQ(readFile(dir.file("CARDS.TXT")), "earlier\r\n");
  }
}

TEST(Pagewell, TheWholeTailIsOneFileName) {
  ScratchDir dir;
  writeDoor(dir, {{card("x")}}, {1});
  // The two arguments are joined with a blank into the name "quorvel.cfg 1", which does not exist,
  // so the run ends with status 2 before a listing is made.
  const RunResult r = pagewell(dir, {"quorvel.cfg", "1"});
  EXPECT_EQ(r.exitStatus, 2);
  // The file is looked up, and named, as typed.
  EXPECT_NE(r.err.find("quorvel.cfg 1: No such file"), std::string::npos) << r.err;
  EXPECT_FALSE(fileExists(dir.file("CARDS.TXT")));
}

TEST(Pagewell, ConsoleRowsOfARunAtATerminal) {
  // Categories 1 and 4 with 3 and 2 cards, 2 and 3 at count 0.
  ScratchDir dir;
  writeDoor(dir, {{card("a"), card("b"), card("c")}, {}, {}, {card("d"), card("e")}}, {3, 0, 0, 2});
  const RunResult r = pagewell(dir, {"QUORVEL.CFG"}, true);
  ASSERT_EQ(r.exitStatus, 0) << r.err;
  const std::string& out = r.out;
  const std::size_t cleared = out.find("\x1b[H\x1b[2J");
  ASSERT_NE(cleared, std::string::npos);
  const std::string move = "\x1b[20;1H";
  const std::size_t firstMove = out.find(move);
  ASSERT_NE(firstMove, std::string::npos);
  // Banner rows 1-15 and two empty rows: the cursor stands at row 18 before the first move.
  EXPECT_EQ(std::count(out.begin() + static_cast<std::ptrdiff_t>(cleared),
                       out.begin() + static_cast<std::ptrdiff_t>(firstMove), '\n'),
            17);
  // 32 blanks and the 17 bytes of "Printing 1 of 5" with its line end.
  EXPECT_EQ(out.substr(firstMove + move.size(), 32 + 17), blanks(32) + "Printing 1 of 5\r\n");
  // Every redraw goes to row 20 and counts on across categories.
  std::vector<int> shown;
  // Redraws are thinned by time, so the numbers shown may skip some cards. The test therefore asks
  // for a rising sequence that ends at 5, not for five redraws.
  for (std::size_t at = firstMove; at != std::string::npos; at = out.find(move, at + 1)) {
    const std::size_t start = at + move.size();
    const std::string text = out.substr(start, out.find("\r\n", start) - start);
    ASSERT_TRUE(text.starts_with(blanks(32) + "Printing ")) << text;
    ASSERT_TRUE(text.ends_with(" of 5")) << text;
    // 32 blanks and the nine characters of "Printing " come to 41, where the card number starts;
    // stoi stops at the blank after it.
    shown.push_back(std::stoi(text.substr(41)));
  }
  // Sorted and without equal neighbors means strictly rising, so no card number is drawn twice.
  EXPECT_TRUE(std::is_sorted(shown.begin(), shown.end()));
  EXPECT_EQ(std::adjacent_find(shown.begin(), shown.end()), shown.end());
  EXPECT_EQ(shown.back(), 5);
  // Row 21 empty, "DONE" on row 22.
  EXPECT_TRUE(out.ends_with(blanks(32) + "Printing 5 of 5\r\n\r\n" + blanks(38) + "DONE\r\n"))
      << out;
}

TEST(Pagewell, ASymbolicLinkNamedCardsTxtIsNotFollowed) {
  ScratchDir dir;
  writeDoor(dir, {{card("x")}}, {1});
  writeFile(dir.file("elsewhere.txt"), "not the listing\n");
  // The target is relative and resolves beside the link. It exists and has content, so a run that
  // wrote through the link would be seen in that file.
  ASSERT_EQ(::symlink("elsewhere.txt", dir.file("CARDS.TXT").c_str()), 0);
  const RunResult r = pagewell(dir, {"QUORVEL.CFG"});
  EXPECT_EQ(r.exitStatus, 3);
  EXPECT_NE(r.out.find(kTrapLine + "\n"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("DONE"), std::string::npos);
  EXPECT_EQ(readFile(dir.file("elsewhere.txt")), "not the listing\n");
  // readlink adds no terminating zero. The zeroed array and the length one short of it leave one
  // for the string comparison. readlink also fails on a regular file, so the check shows that the
  // link itself was not replaced.
  char target[64] = {};
  EXPECT_GT(::readlink(dir.file("CARDS.TXT").c_str(), target, sizeof target - 1), 0);
  EXPECT_STREQ(target, "elsewhere.txt");
}

TEST(Pagewell, AnExistingListingIsEmptiedInPlaceUnderItsOwnSpelling) {
  ScratchDir dir;
  writeDoor(dir, {{card("x")}}, {1});
  // The old content is far longer than a listing of 40 lines, so bytes not emptied out would
  // remain behind the new text.
  writeFile(dir.file("cards.txt"), std::string(100000, 'o'));
  ASSERT_EQ(pagewell(dir, {"QUORVEL.CFG"}).exitStatus, 0);
  EXPECT_FALSE(fileExists(dir.file("CARDS.TXT")));
  EXPECT_EQ(listingLines(readFile(dir.file("cards.txt"))).size(), 40u);
}

TEST(Pagewell, TheScanStopsAtTheEndOfAFileShortOfItsCount) {
  ScratchDir dir;
  writeDoor(dir, {{card("one"), card("two")}, {card("three")}}, {5, 1});
  // The first header counts five cards over two, and the added bytes are a partial record that
  // must not become a card.
  writeFile(dir.file("CAT1.DAT"), readFile(dir.file("CAT1.DAT")) + std::string(301, 'p'));
  const RunResult r = pagewell(dir, {"QUORVEL.CFG"});
  ASSERT_EQ(r.exitStatus, 0) << r.err;
  const std::string listing = readFile(dir.file("CARDS.TXT"));
  EXPECT_EQ(listingLines(listing).size(), 14u + 2 * 7 + 3 * 19);
  EXPECT_NE(listing.find("three"), std::string::npos);
  // The total stays the sum of the header counts, 5 + 1 = 6, though three cards are found. The
  // last line drawn names the last card listed.
  EXPECT_TRUE(r.out.ends_with(blanks(32) + "Printing 3 of 6\n\n" + blanks(38) + "DONE\n")) << r.out;
}

TEST(Pagewell, SixtyThousandCardsCountWithoutWrapping) {
  ScratchDir dir;
  // 30 files of 2000 cards make 60000, more than a signed 16-bit number such as a header count can
  // hold (32767).
  const std::vector<door::CardRecord> cards(2000, card("Many"));
  writeDoor(dir, std::vector<std::vector<door::CardRecord>>(30, cards),
            std::vector<std::int16_t>(30, 2000));
  const RunResult r = pagewell(dir, {"QUORVEL.CFG"});
  ASSERT_EQ(r.exitStatus, 0) << r.err;
  EXPECT_TRUE(r.out.find(blanks(30) + "Printing 1 of 60000\n") != std::string::npos);
  EXPECT_TRUE(r.out.ends_with(blanks(28) + "Printing 60000 of 60000\n\n" + blanks(38) + "DONE\n"));
  // Header 14 lines (title and provider lines of known length), 30 heads, 60000 boxes.
  struct stat st {};
  ASSERT_EQ(::stat(dir.file("CARDS.TXT").c_str(), &st), 0);
  // Each term is one line with its two line-end bytes, in listing order: 81 is the 79 stars, 3 a
  // single blank, and 28 + 26 + 2 the clock line. The title shows the rounding to even again: 5
  // characters leave 75, and 37.5 becomes 38. The sum is 430.
  const std::uintmax_t header = 81 + 3 + (38 + 5 + 2) + 3 + 28 + 26 + 2 + 3 + 3 + 51 + 3 +
                                (36 + 8 + 2) + (33 + 14 + 2) + 3 + 81 + 3;
  // Three single blanks, a rule of 55, the name, a rule and a blank: 173 bytes. One formula serves
  // all 30 names, since "Category 1" has 35 blanks before its 10 characters and "Category 10" has
  // 34 before its 11, 45 either way.
  const std::uintmax_t head = 3 * 3 + 57 + (35 + 10 + 2) + 57 + 3;
  // 13 framed lines of 77, two single blanks and four notes of 76, each with its line end, come to
  // 1345 bytes. The whole file is then 430 + 30 * 173 + 60000 * 1345 = 80705620.
  const std::uintmax_t box = 13 * 79 + 2 * 3 + 4 * 78;
  EXPECT_EQ(static_cast<std::uintmax_t>(st.st_size), header + 30 * head + 60000 * box);
}

// A file another process holds is waited for within the bound: released within it, the
// listing is whole; held throughout, the run stops with the trap. The door's write lock on a
// card file (an OFD lock, as a DOS emulator maps its record locks) is never listed torn; the
// lock of another pagewell run on CARDS.TXT (two runs at once, by hand and from cron, would
// interleave their pieces of one listing) leaves that listing to it.
TEST(Pagewell, AFileAnotherProcessHoldsIsWaitedForWithinTheBound) {
  const struct {
    const char* what;
    const char* file;
    bool ofdLock;  // else flock
    const char* refusal;
  } holders[] = {
      {"the door's write lock on a card file", "CAT1.DAT", true,
       "CAT1.DAT: is locked by another process (the door may be running)"},
      {"another run's lock on the listing", "CARDS.TXT", false,
       "CARDS.TXT: is being written by another pagewell run; this run wrote no listing"},
  };
  const std::string earlier = "another run's listing\r\n";
  for (const auto& holder : holders) {
    for (const bool released : {false, true}) {
      SCOPED_TRACE(std::string(holder.what) +
                   (released ? ", released within the wait" : ", held throughout"));
      ScratchDir dir;
      writeDoor(dir, {{card("Anchor Supply"), card("Beacon Hall")}}, {2});
      writeFile(dir.file("CARDS.TXT"), earlier);
      // Both kinds of lock belong to the open file description. O_CLOEXEC keeps the program
      // started below from inheriting it, which would leave the lock in force after the close
      // here.
      const int fd = ::open(dir.file(holder.file).c_str(), O_RDWR | O_CLOEXEC);
      ASSERT_GE(fd, 0);
      if (holder.ofdLock) {
        // The zeroed start and length, with SEEK_SET, make the lock cover the whole file however
        // long it grows. The zeroed l_pid is required for an OFD lock.
        struct flock lock {};
        lock.l_type = F_WRLCK;
        lock.l_whence = SEEK_SET;
        ASSERT_EQ(::fcntl(fd, F_OFD_SETLK, &lock), 0);
      } else {
        ASSERT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0);
      }
      // The close has to come from a second thread, because pagewell blocks this one until the
      // program ends. When the lock is held throughout, the thread returns without touching fd.
      std::jthread release([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(released ? 400 : 0));
        if (released) ::close(fd);
      });
      const auto start = std::chrono::steady_clock::now();
      const RunResult r = pagewell(dir, {"QUORVEL.CFG"});
      // Taken before the join, so the time covers the run alone.
      const auto waited = std::chrono::steady_clock::now() - start;
      release.join();
      const std::string listing = readFile(dir.file("CARDS.TXT"));
      if (released) {
        EXPECT_EQ(r.exitStatus, 0) << r.err;
        EXPECT_NE(listing.find("Anchor Supply"), std::string::npos);
        EXPECT_NE(listing.find("Beacon Hall"), std::string::npos);
        // The thread has already closed fd in this case; going on to the close below would close
        // the number a second time.
        continue;
      }
      ::close(fd);
      EXPECT_EQ(r.exitStatus, 3) << r.err;
      EXPECT_NE(r.out.find(kTrapLine), std::string::npos) << r.out;
      EXPECT_NE(r.err.find(holder.refusal), std::string::npos) << r.err;
      // The refusal may come only after the full bound, not at the first failed try.
      EXPECT_GE(waited, std::chrono::milliseconds(door::kDoorWaitMilliseconds));
      EXPECT_EQ(listing.find("Anchor Supply"), std::string::npos);
      // For a held card file the test asks only that no card was listed; the earlier text must
      // survive byte for byte when the listing itself is locked.
      if (!holder.ofdLock) {
        EXPECT_EQ(listing, earlier) << "the other run's listing was touched";
      }
    }
  }
}

TEST(Pagewell, HelpAndVersion) {
  ScratchDir dir;
  const RunResult help = pagewell(dir, {"--help"});
  EXPECT_EQ(help.exitStatus, 0);
  EXPECT_TRUE(help.out.starts_with("Usage: pagewell CONFIG-FILE\n"));
  const RunResult version = pagewell(dir, {"--version"});
  EXPECT_EQ(version.exitStatus, 0);
  EXPECT_TRUE(version.out.starts_with("pagewell "));
  // The directory starts empty, so both options work without a configuration file and must leave
  // nothing behind.
  EXPECT_TRUE(door::testing::listDir(dir.path()).empty());
}

}  // namespace
}  // namespace printer

#include "printer/listing_writer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <functional>
#include <iterator>
#include <limits>

#include "door/console.h"
#include "door/console_frame.h"
#include "door/testing/door_fixture.h"
#include "door/testing/fault_env.h"
#include "printer/print_utility.h"
#include "printer/tests/sample_door.h"

namespace printer {
namespace {

std::string blanks(std::size_t n) { return std::string(n, ' '); }

// A framed line: three blanks, the border byte, the inner text, the border byte again. An inner
// text of 72 bytes gives the full 77.
std::string framed(const std::string& inner) { return "   \xb3" + inner + "\xb3"; }

struct PageCase {
  std::size_t length, blanks;
};

const PageCase kPageCases[] = {
    {33, 24}, {35, 22}, {34, 23}, {37, 22}, {39, 20}, {4, 38}, {15, 32}, {17, 32},
    {18, 31}, {0, 40},  {77, 2},  {79, 0},  {80, 0},  {81, 0}, {82, 0},  {120, 0},
};

TEST(PageCentered, RoundsHalvesToEvenAndStartsOverlongTextsInColumnOne) {
  for (const PageCase& c : kPageCases) {
    const std::string text(c.length, 't');
    EXPECT_EQ(pageCentered(text), blanks(c.blanks) + text) << "length " << c.length;
  }
}

// The values around 32767 would show a count narrowed to 16 bits. The smallest 64-bit value has no
// positive counterpart, so it would expose code that negates a number before printing it.
TEST(NumberText, BlankBeforeZeroAndPositiveMinusBeforeNegative) {
  const struct {
    std::int64_t value;
    const char* text;
  } cases[] = {{0, " 0"},
               {7, " 7"},
               {140, " 140"},
               {-3, "-3"},
               {32767, " 32767"},
               {32768, " 32768"},
               {60000, " 60000"},
               {-40000, "-40000"},
               {std::numeric_limits<std::int64_t>::min(), "-9223372036854775808"}};
  for (const auto& c : cases) EXPECT_EQ(numberText(c.value), c.text) << c.value;
}

TEST(ShowProgress, CenteredOnRowTwentyWithWideCounts) {
  door::testing::ConsoleCapture screen;
  door::Console console =
      door::testing::capturingConsole(screen, {.terminal = true, .escapes = true});
  showProgress(console, 1, 60000);
  showProgress(console, 12, 140);
  console.flush();
  // The first text has 19 characters, leaving 61 columns: 30.5 goes to the even 30. The second has
  // 18, leaving 62, so exactly 31. Each count brings its own leading blank from numberText, and
  // the cursor is moved again before each line.
  EXPECT_EQ(screen.out, "\x1b[20;1H" + blanks(30) + "Printing 1 of 60000\n" + "\x1b[20;1H" +
                            blanks(31) + "Printing 12 of 140\n");
}

// A writer whose file is the scratch directory's CARDS.TXT.
class ListingWriterTest : public ::testing::Test {
 protected:
  // Must stay declared ahead of inDoor_, whose initializer reads its path. Members are destroyed
  // in reverse order, so inDoor_ also goes first, while this object still exists.
  door::testing::ScratchDir dir_;
  door::testing::WorkingDirectory inDoor_{dir_.path()};
};

// In each row left + length + right equals width. The width also picks the field that carries the
// text: 24 means the middle top field, 72 the business name.
struct CellCase {
  std::size_t width, length, left, right;
};

// The two cell tables: every odd length of the 24-column cell of a top field, its even ends,
// and the 72-column examples of the business name.
const CellCase kCellCases[] = {
    {24, 1, 12, 11}, {24, 3, 10, 11}, {24, 5, 10, 9},   {24, 7, 8, 9},   {24, 9, 8, 7},
    {24, 11, 6, 7},  {24, 13, 6, 5},  {24, 15, 4, 5},   {24, 17, 4, 3},  {24, 19, 2, 3},
    {24, 0, 12, 12}, {24, 20, 2, 2},  {72, 1, 36, 35},  {72, 3, 34, 35}, {72, 49, 12, 11},
    {72, 59, 6, 7},  {72, 60, 6, 6},  {72, 50, 11, 11}, {72, 0, 36, 36},
};

TEST_F(ListingWriterTest, CellsCenterHalvesToTheEvenNeighbourAndFillTheirWidth) {
  // One box per case: the text as the middle top field or as the business name.
  ListingWriter listing = openListing(door::systemEnv());
  for (const CellCase& c : kCellCases) {
    const std::string text(c.length, 'w');
    const door::CardRecord card =
        door::testing::makeCard(c.width == 24 ? door::testing::CardSpec{.topField2 = text}
                                              : door::testing::CardSpec{.businessName = text});
    // The box's texts are copied into the pending bytes before writeCardBox returns, so the record
    // need not outlive this statement.
    writeCardBox(listing, door::testing::encodedRecord(card).data());
  }
  // The 19 boxes come to 25,555 bytes, far below kListingChunk, so nothing has reached the file
  // before this call.
  closeListing(listing);
  const auto lines = testing::listingLines(door::testing::readFile(dir_.file("CARDS.TXT")));
  ASSERT_EQ(lines.size(), 19 * std::size(kCellCases));
  for (std::size_t k = 0; k < std::size(kCellCases); ++k) {
    const CellCase& c = kCellCases[k];
    const std::string cell = blanks(c.left) + std::string(c.length, 'w') + blanks(c.right);
    // Line 4 holds the three top fields' cells, line 7 the business name's.
    if (c.width == 24) {
      // The text sits in the middle of three cells, so an empty cell of 24 blanks stands on either
      // side. With length 3 the spare 21 columns split into 10 before and 11 after, as 10.5 goes
      // to the even 10.
      EXPECT_EQ(lines[19 * k + 3], framed(blanks(24) + cell + blanks(24))) << "length " << c.length;
    } else {
      EXPECT_EQ(lines[19 * k + 6], framed(cell)) << "length " << c.length;
    }
  }
}

TEST_F(ListingWriterTest, ARecordBuiltByHandStillGivesBoxLinesOf77Columns) {
  // Texts longer or shorter than their fields, encoded as the card file would hold them: cut
  // to their field, which is narrower than its cell, or padded.
  door::CardRecord card;
  card.status = 1;
  card.topField1 = std::string(40, 'T');
  card.businessName = std::string(100, 'B');
  card.cardName = std::string(50, 'N');
  card.phone = "12";
  card.noteLines = {std::string(90, 'n'), "short", "", ""};
  ListingWriter listing = openListing(door::systemEnv());
  writeCardBox(listing, door::testing::encodedRecord(card).data());
  closeListing(listing);
  const auto lines = testing::listingLines(door::testing::readFile(dir_.file("CARDS.TXT")));
  ASSERT_EQ(lines.size(), 19u);
  for (std::size_t i = 1; i < 14; ++i) EXPECT_EQ(lines[i].size(), 77u) << "line " << i + 1;
  // The 40 characters are cut to the field's 20, which leaves 4 spare columns in the 24-column
  // cell, 2 on each side.
  EXPECT_EQ(lines[3], "   \xb3  " + std::string(20, 'T') + "  " + blanks(48) + "\xb3");
  EXPECT_EQ(lines[6], "   \xb3" + blanks(6) + std::string(60, 'B') + blanks(6) + "\xb3");
  // The name starts 2 columns inside the frame and fills 35, up to 37; 19 blanks then reach the
  // phone's fixed place at 56. The phone takes 14 columns with its padding, and 2 more reach the
  // border at 72.
  EXPECT_EQ(lines[11],
            "   \xb3  " + std::string(35, 'N') + blanks(19) + "12" + blanks(12) + "  \xb3");
  EXPECT_EQ(lines[15], blanks(4) + std::string(72, 'n'));
  EXPECT_EQ(lines[16], blanks(4) + "short" + blanks(67));
}

// The 2000 boxes make 2,690,000 bytes: two full pieces of 1,048,576 leave as the buffer fills, and
// closeListing writes the remaining 592,848. That is three writes, just what the bound below
// allows.
TEST_F(ListingWriterTest, LargeListingsAreWrittenInBigPiecesAndCompletely) {
  const door::RecordBytes card =
      door::testing::encodedRecord(door::testing::makeCard({.businessName = "Many"}));
  door::testing::FaultEnv env(door::systemEnv());
  ListingWriter listing = openListing(env);
  const int cards = 2000;
  for (int i = 0; i < cards; ++i) writeCardBox(listing, card.data());
  closeListing(listing);
  const std::string bytes = door::testing::readFile(dir_.file("CARDS.TXT"));
  // 19 lines a card: 13 box lines of 77, two separators, four notes of 76, each with CR LF.
  EXPECT_EQ(bytes.size(), static_cast<std::size_t>(cards) * (13 * 79 + 2 * 3 + 4 * 78));
  // Not one write per line or per card: a few big pieces.
  const auto writes = std::count_if(env.operations().begin(), env.operations().end(),
                                    [](const door::testing::OperationRecord& op) {
                                      return op.operation == door::testing::Operation::WriteAt;
                                    });
  EXPECT_LE(static_cast<std::size_t>(writes), bytes.size() / kListingChunk + 1);
}

// The layout's line places, which the PDF sets its lines from: each block gives its number of
// lines, back to back with a CR LF after each, and a card box keeps its line widths even when
// the record holds line-end bytes of its own.
TEST(ListingLayout, LinePlacesCoverEachBlockLineByLine) {
  door::DoorConfig config;
  // The title ends in a carriage return of its own, which belongs to the line's text. A place
  // worked out by searching for line ends, not from the appended sizes, could come out wrong here.
  config.listingTitle = "Title\r";
  config.providerName = "Provider";
  unsigned char record[door::kRecordSize];
  std::memset(record, '\n', sizeof record);
  for (const door::FieldLayout& note : door::field::noteLines)
    std::memcpy(record + note.offset, "\r\n", 2);
  // Each block is wrapped behind the same signature so that one loop can check all three. The
  // lambdas hold config and record by reference, so both must outlive the table.
  const struct {
    const char* block;
    std::size_t lineCount;
    std::function<void(std::string&, std::vector<LineSpan>*)> append;
  } blocks[] = {
      {"header", kHeaderLines,
       [&](std::string& out, std::vector<LineSpan>* lines) {
         appendListingHeader(out, config, testing::kSampleClock, lines);
       }},
      {"category head", kCategoryHeadLines,
       [](std::string& out, std::vector<LineSpan>* lines) {
         appendCategoryHead(out, "Cat", lines);
       }},
      {"card box", kCardBoxLines,
       [&](std::string& out, std::vector<LineSpan>* lines) { appendCardBox(out, record, lines); }},
  };
  for (const auto& b : blocks) {
    // The six bytes already in the string make sure that places count from the start of the whole
    // output, not from the start of the block.
    std::string plain = "before";
    b.append(plain, nullptr);
    std::string out = "before";
    std::vector<LineSpan> lines;
    b.append(out, &lines);
    // Asking for the places must not change a single byte of what is appended.
    EXPECT_EQ(out, plain) << b.block;
    ASSERT_EQ(lines.size(), b.lineCount) << b.block;
    std::size_t at = 6;
    for (const LineSpan& line : lines) {
      EXPECT_EQ(line.start, at) << b.block;
      EXPECT_EQ(out.compare(line.start + line.length, 2, "\r\n"), 0) << b.block;
      // The next line has to start right after this one's CR LF. With the check after the loop
      // that the last one ends at the end of the output, this proves that no byte lies outside a
      // line or its line end.
      at = line.start + line.length + 2;
    }
    EXPECT_EQ(at, out.size()) << b.block;
  }
  std::string box;
  std::vector<LineSpan> lines;
  appendCardBox(box, record, &lines);
  // The widths add up to 1307, and 19 line ends of 2 bytes bring the box to 1345. A note line is
  // 76 wide: 4 blanks and the 72 bytes of the note.
  const std::size_t widths[kCardBoxLines] = {1,  77, 77, 77, 77, 77, 77, 77, 77, 77,
                                             77, 77, 77, 77, 1,  76, 76, 76, 76};
  for (std::size_t i = 0; i < kCardBoxLines; ++i)
    EXPECT_EQ(lines[i].length, widths[i]) << "line " << i + 1;
}

TEST(ListingLayout, AsOfTextIsTheHeaderTimeLine) {
  EXPECT_EQ(asOfText(testing::kSampleClock), "As of 14:05:09 on 03-10-1990");
  // The fields are given as year, month, day, hour, minute, second, while the text puts the time
  // first and the date as month-day-year. Zeros must still fill two digits.
  EXPECT_EQ(asOfText({2026, 12, 24, 0, 0, 0}), "As of 00:00:00 on 12-24-2026");
}

// The two blank counts differ only where a half follows an odd number: length 33 gives 23.5, which
// centerLineBlanks takes down to 23 and centerOffsetBlanks to the even 24. Past 80 the plain
// offset turns negative while both counts stay 0.
TEST(Centering, BothRulesOverTheTable) {
  struct Row {
    std::size_t length;
    double offset;
    std::size_t lineBlanks, offsetBlanks;
  };
  const Row rows[] = {
      {0, 40, 40, 40},    {4, 38, 38, 38},  {22, 29, 29, 29},   {32, 24, 24, 24},
      {33, 23.5, 23, 24}, {34, 23, 23, 23}, {35, 22.5, 22, 22}, {37, 21.5, 21, 22},
      {39, 20.5, 20, 20}, {77, 1.5, 1, 2},  {79, 0.5, 0, 0},    {80, 0, 0, 0},
      {81, -0.5, 0, 0},   {82, -1, 0, 0},   {200, -60, 0, 0},
  };
  for (const Row& r : rows) {
    const std::string text(r.length, 'x');
    // An exact comparison of doubles holds here, as whole numbers and halves of this size are
    // represented without error.
    EXPECT_EQ(centerOffset(text), r.offset) << r.length;
    EXPECT_EQ(door::centerLineBlanks(r.length), r.lineBlanks) << r.length;
    EXPECT_EQ(centerOffsetBlanks(text), r.offsetBlanks) << r.length;
  }
}

TEST(Centering, EveryOddLengthRoundsHalfToEven) {
  for (std::size_t length = 1; length < 80; length += 2) {
    // For an odd length 79 - length is even, so k is the whole part of (80 - length) / 2 and the
    // rest is exactly one half. Length 77 gives k = 1 and 2 blanks, length 79 gives k = 0 and
    // none.
    const std::size_t k = (79 - length) / 2;
    EXPECT_EQ(centerOffsetBlanks(std::string(length, 'x')), k % 2 == 0 ? k : k + 1) << length;
    EXPECT_EQ(door::centerLineBlanks(length), k) << length;
  }
}

}  // namespace
}  // namespace printer

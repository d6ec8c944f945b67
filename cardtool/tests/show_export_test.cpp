// cardtool show and export: the lines, the CSV and JSON layouts, the header's count honoured
// as the utilities honour it, and text that never reaches a terminal raw.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <functional>
#include <limits>
#include <string>

#include "cardtool/output.h"
#include "cardtool/tests/tool_fixture.h"
#include "door/testing/door_fixture.h"
#include "door/testing/fault_env.h"

namespace cardtool {
namespace {

namespace t = door::testing;
using testing::card;
using testing::hasLine;
using testing::runTool;
using testing::withCount;

// The two modes differ only in their character set, so a test that runs both shows what the set
// alone changes.
constexpr door::ConsoleMode kUtf8Terminal{.terminal = true, .charset = door::ConsoleCharset::Utf8};
constexpr door::ConsoleMode kCp437Terminal{.terminal = true,
                                           .charset = door::ConsoleCharset::Cp437};

// No byte below 32 but a line end, and no 127: nothing a terminal would act on.
bool terminalSafe(const std::string& text) {
  // Bytes of 128 and up pass, since they are letters in code page 437 and parts of characters in
  // UTF-8. The cast is what lets them pass: where char is signed, 0x82 would be negative and so
  // fail as below 32.
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if ((c < 32 && c != '\n') || c == 127) return false;
  }
  return true;
}

// The header is record 1, so cards start at record 2. The count is spent on cards of status 1
// only: with a count of 2, Alpha takes the first place, Beta (status 0) takes none, Gamma takes
// the second, and Delta is left over as "1 unlisted". Eps shows that a status other than 0 or 1 is
// printed as a bare number.
TEST(Show, OneLinePerRecordTheHeaderMarkedAndTheListedCards) {
  t::ScratchDir dir;
  t::writeFile(dir.file("CAT1.DAT"),
               withCount(2, {card("Alpha", 1, 45123), card("Beta", 0, -1.5),
                             card("Gamma", 1, std::numeric_limits<double>::quiet_NaN()),
                             card("Delta", 1, 1e300), card("Eps", 7)}));
  // The lower-case name must find CAT1.DAT, and the output repeats the name as it was typed.
  const t::RunResult run = runTool(dir.path(), {"show", "cat1.dat"});
  EXPECT_EQ(run.exitStatus, 0) << run.err;
  EXPECT_EQ(run.out,
            "cat1.dat: 6 records, header count 2\n"
            "record  status                date  businessName\n"
            "     1  header 2            1234.5  HEADER BUSINESS\n"
            "     2  1 listed             45123  Alpha\n"
            "     3  0                     -1.5  Beta\n"
            "     4  1 listed               NaN  Gamma\n"
            "     5  1 unlisted          1e+300  Delta\n"
            "     6  7                        0  Eps\n");
  const t::RunResult fields = runTool(dir.path(), {"show", "--fields", "CAT1.DAT"});
  EXPECT_EQ(fields.exitStatus, 0);
  EXPECT_TRUE(hasLine(fields.out,
                      "record  status                date  topField1 | topField2 | topField3 | "
                      "businessName | detailLine1 | detailLine2 | cardName | spareText | phone | "
                      "noteLine1 | noteLine2 | noteLine3 | noteLine4"))
      << fields.out;
  // Empty fields keep their separators, so a column can be found by counting bars. The blank that
  // would follow the last bar is dropped from the expected line.
  EXPECT_TRUE(hasLine(fields.out,
                      "     2  1 listed             45123  top |  |  | Alpha |  |  | Name of "
                      "Alpha |  | 555-0100 |  |  |  |"))
      << fields.out;
}

// One name is shown under three character sets. UTF-8 has a glyph for each byte: 0x82 becomes é,
// CR, LF and ESC become U+266A, U+25D9 and U+2190, and 0x7f becomes U+2302. Code page 437 gets
// 0x82 as it is and a question mark for each control byte, because the byte of such a glyph is the
// control byte itself. ASCII also falls back from é to a plain e.
TEST(Show, ControlBytesAndCodePage437AreShownInTheTerminalsCharacterSet) {
  t::ScratchDir dir;
  // The name holds a line end and an escape sequence that clears a screen, so a raw copy would
  // break the table and act on the terminal.
  t::writeFile(dir.file("CAT1.DAT"), withCount(1, {card("Caf\x82\r\n\x1b[2J\x7f")}));
  const t::RunResult utf8 = runTool(dir.path(), {"show", "CAT1.DAT"}, kUtf8Terminal);
  EXPECT_TRUE(
      hasLine(utf8.out, "     2  1 listed                 0  Caf\u00e9\u266a\u25d9\u2190[2J\u2302"))
      << utf8.out;
  const t::RunResult plain = runTool(dir.path(), {"show", "CAT1.DAT"}, kCp437Terminal);
  EXPECT_TRUE(hasLine(plain.out, "     2  1 listed                 0  Caf\x82???[2J?"))
      << plain.out;
  const t::RunResult ascii = runTool(dir.path(), {"show", "CAT1.DAT"},
                                     {.terminal = true, .charset = door::ConsoleCharset::Ascii});
  EXPECT_TRUE(hasLine(ascii.out, "     2  1 listed                 0  Cafe???[2J?")) << ascii.out;
  EXPECT_TRUE(terminalSafe(utf8.out) && terminalSafe(plain.out) && terminalSafe(ascii.out));
}

// Status 3 goes with an empty standard output: a refusal comes before any heading is printed. The
// size cases are a config file, an empty file and a single byte, the last also checking the
// singular "1 byte". The FIFO has no writer, so a tool that simply opened it for reading could
// block here.
TEST(Show, FilesThatAreNoCardFilesAreRefusedWithStatusThree) {
  t::ScratchDir dir;
  t::writeFile(dir.file("QUORVEL.CFG"), t::configBytes("P", "T", "I", {"One"}));
  t::writeFile(dir.file("EMPTY.DAT"), "");
  t::writeFile(dir.file("ONE.DAT"), "\x01");
  ::mkdir(dir.file("DIR.DAT").c_str(), 0755);
  ::mkfifo(dir.file("FIFO.DAT").c_str(), 0644);
  const struct {
    const char* file;
    std::string err;
  } cases[] = {
      {"QUORVEL.CFG",
       "cardtool: QUORVEL.CFG: is not a card file: 88 bytes, shorter than one "
       "602-byte record\n"},
      {"EMPTY.DAT",
       "cardtool: EMPTY.DAT: is not a card file: 0 bytes, shorter than one 602-byte "
       "record\n"},
      {"ONE.DAT",
       "cardtool: ONE.DAT: is not a card file: 1 byte, shorter than one 602-byte "
       "record\n"},
      {"DIR.DAT", "cardtool: DIR.DAT: is a directory, not a card file\n"},
      {"FIFO.DAT", "cardtool: FIFO.DAT: is a FIFO, not a card file\n"},
      {"NONE.DAT", "cardtool: NONE.DAT: No such file or directory\n"},
  };
  // The message is compared whole, so a second complaint about the same file would fail the case
  // too.
  for (const auto& c : cases) {
    const t::RunResult run = runTool(dir.path(), {"show", c.file});
    EXPECT_EQ(run.exitStatus, 3) << c.file;
    EXPECT_EQ(run.out, "") << c.file;
    EXPECT_EQ(run.err, c.err);
  }
  // A card file with a stray byte: its records, and the byte reported with status 1.
  t::writeFile(dir.file("CAT1.DAT"), withCount(0, {}) + "\x01");
  // The file is a header alone, 602 bytes, plus one, so 603 bytes hold one whole record with one
  // byte over. The records are still printed, which is why the status is 1 and not the 3 of a
  // refused file.
  const t::RunResult run = runTool(dir.path(), {"show", "CAT1.DAT"});
  EXPECT_EQ(run.exitStatus, 1);
  EXPECT_TRUE(hasLine(run.out, "CAT1.DAT: 1 record, header count 0, and 1 byte after them"));
  EXPECT_EQ(run.err, "cardtool: CAT1.DAT: 1 byte trails record 1, the last whole one\n");
}

// A door for the exports: texts a CSV or JSON writer must take care of.
void exportDoor(const std::string& dir) {
  // The comma and the quotes force a quoted CSV cell with its inner quotes doubled, and the half
  // day checks that the fraction of a date is kept.
  door::CardRecord tricky = card("Smith, Jones & \"Sons\"", 1, 45000.5);
  // This text and the next begin with characters a spreadsheet takes for a formula. This one also
  // holds quotes, so it must be quoted as well as guarded, while the next needs the guard alone.
  tricky.detailLine1 = "=HYPERLINK(\"x\")";
  tricky.detailLine2 = "+1 -2 @3";
  // The line end inside the note puts one CSV record on two lines, which tests that count lines
  // have to allow for.
  tricky.noteLines[0] = "line\r\nbreak\tand \x7f";
  tricky.cardName = "Ren\x82 M\x81ller";
  // The blanks in front must survive the export, while those at the end are dropped.
  tricky.spareText = "  lead kept  ";
  door::CardRecord nan = card("Odd Dates", 1, std::numeric_limits<double>::quiet_NaN());
  door::CardRecord inf = card("Far", 1, std::numeric_limits<double>::infinity());
  door::CardRecord minusInf = card("Ago", 1, -std::numeric_limits<double>::infinity());
  // The counts 2, 0 and -1 add up to 1, which is above zero, so the listing is not emptied as a
  // whole. In category 1 the tricky card and the NaN card use up the count of 2, and the last card
  // falls after it. Category 2 has two cards of status 1 but a count of 0, so they appear only
  // with --all.
  testing::writeDoor(dir, {"Caf\x82s", "Hidden", "Empty"},
                     {withCount(2, {tricky, card("Gone", 0), nan, card("After the count")}),
                      withCount(0, {inf, minusInf}), withCount(-1, {})});
}

// The head of an export without --all. Rows written with --all carry an extra true or false after
// the status, so tests of that form do not compare with this text.
const std::string kCsvHead =
    "category,categoryName,record,status,cardDate,topField1,topField2,topField3,businessName,"
    "detailLine1,detailLine2,cardName,spareText,phone,noteLine1,noteLine2,noteLine3,noteLine4\r\n";

// Records 2 and 4 come out: record 3 has status 0 and record 5 lies after the count. Texts are
// turned from code page 437 into UTF-8, and a cell is quoted only when its content calls for it.
// With no terminal mode given, the tab and the 0x7f stay as they are inside the quotes, so the
// data is exported unchanged.
TEST(Export, CsvIsRfc4180WithTheListedCardsOnly) {
  t::ScratchDir dir;
  exportDoor(dir.path());
  const t::RunResult run = runTool(dir.path(), {"export"});
  EXPECT_EQ(run.exitStatus, 0) << run.err;
  EXPECT_EQ(run.out,
            kCsvHead +
                "1,Caf\u00e9s,2,1,45000.5,top,,,\"Smith, Jones & \"\"Sons\"\"\","
                "\"=HYPERLINK(\"\"x\"\")\",+1 -2 @3,Ren\u00e9 M\u00fcller,  lead kept,555-0100,"
                "\"line\r\nbreak\tand \x7f\",,,\r\n"
                "1,Caf\u00e9s,4,1,NaN,top,,,Odd Dates,,,Name of Odd Dates,,555-0100,,,,\r\n");
  // --safe-csv guards every text cell a spreadsheet takes for a formula, and nothing else.
  const t::RunResult safe = runTool(dir.path(), {"export", "--safe-csv", "--format", "csv"});
  // The apostrophe goes inside the quotes of a quoted cell, so that it is the first character of
  // the value once the CSV is read. An unquoted cell simply starts with it.
  EXPECT_NE(safe.out.find(",\"'=HYPERLINK(\"\"x\"\")\",'+1 -2 @3,"), std::string::npos) << safe.out;
  // The date column is no text cell, so NaN gets no apostrophe.
  EXPECT_NE(safe.out.find("4,1,NaN,top"), std::string::npos);
}

// JSON has no number for NaN or an infinity, so those dates become strings while finite ones stay
// numbers.
TEST(Export, JsonIsAnArrayOfObjectsWithDatesAsNumbersOrNamedStrings) {
  t::ScratchDir dir;
  exportDoor(dir.path());
  const t::RunResult run = runTool(dir.path(), {"export", "--format=json", "--all"});
  EXPECT_EQ(run.exitStatus, 0) << run.err;
  std::string why;
  ASSERT_TRUE(testing::isJson(run.out, why)) << why << "\n" << run.out;
  const std::vector<std::string> lines = testing::linesOf(run.out);
  // Category 1 gives four records, category 2 two and category 3 none. Counting lines works
  // because a line end within a text is escaped, which keeps each object on one line.
  ASSERT_EQ(lines.size(), 8u) << run.out;  // "[", six records and "]"
  EXPECT_EQ(lines[0], "[");
  EXPECT_EQ(lines[1],
            "{\"category\":1,\"categoryName\":\"Caf\u00e9s\",\"record\":2,\"status\":1,"
            "\"listed\":true,\"cardDate\":45000.5,\"topField1\":\"top\",\"topField2\":\"\","
            "\"topField3\":\"\",\"businessName\":\"Smith, Jones & \\\"Sons\\\"\","
            "\"detailLine1\":\"=HYPERLINK(\\\"x\\\")\",\"detailLine2\":\"+1 -2 @3\","
            "\"cardName\":\"Ren\u00e9 M\u00fcller\",\"spareText\":\"  lead kept\","
            "\"phone\":\"555-0100\",\"noteLines\":[\"line\\r\\nbreak\\tand \\u007f\",\"\",\"\","
            "\"\"]},");
  EXPECT_NE(lines[2].find("\"record\":3,\"status\":0,\"listed\":false,\"cardDate\":0,"),
            std::string::npos);
  EXPECT_NE(lines[3].find("\"record\":4,\"status\":1,\"listed\":true,\"cardDate\":\"NaN\","),
            std::string::npos);
  // After the count: the card the utilities do not list, which --all gives back.
  EXPECT_NE(lines[4].find("\"record\":5,\"status\":1,\"listed\":false,"), std::string::npos);
  // Status 1 alone does not make a card listed: the header count of category 2 is 0.
  EXPECT_NE(lines[5].find("{\"category\":2,\"categoryName\":\"Hidden\",\"record\":2,\"status\":1,"
                          "\"listed\":false,\"cardDate\":\"Infinity\","),
            std::string::npos);
  EXPECT_NE(lines[6].find("\"cardDate\":\"-Infinity\","), std::string::npos);
  EXPECT_EQ(lines[7], "]");

  // Without --all only records 2 and 4 of category 1 remain, hence four lines with the brackets.
  // The "listed" key goes too, as it would be true in each object.
  const t::RunResult listed = runTool(dir.path(), {"export", "--format", "json"});
  ASSERT_TRUE(testing::isJson(listed.out, why)) << why;
  EXPECT_EQ(testing::linesOf(listed.out).size(), 4u) << listed.out;
  EXPECT_EQ(listed.out.find("\"listed\""), std::string::npos);
  // A config without names leaves no category to export although the card files are still there,
  // and the result must still be a valid, empty array.
  t::writeFile(dir.file("QUORVEL.CFG"), t::configBytes("P", "T", "I", {}));
  EXPECT_EQ(runTool(dir.path(), {"export", "--format", "json"}).out, "[]\n");
}

TEST(Export, HeaderCountsAddingUpToZeroListNoCard) {
  t::ScratchDir dir;
  // Counts 2 and -2: pagewell's census total is 0, and it lists nothing, not even category 1.
  testing::writeDoor(dir.path(), {"Restaurants", "Lawyers"},
                     {withCount(2, {card("Alpha"), card("Beta")}), withCount(-2, {card("Gamma")})});
  const t::RunResult csv = runTool(dir.path(), {"export"});
  EXPECT_EQ(csv.exitStatus, 0) << csv.err;
  // An empty listing still has its head line, so a reader of the CSV finds the columns.
  EXPECT_EQ(csv.out, kCsvHead);
  EXPECT_EQ(runTool(dir.path(), {"export", "--format", "json"}).out, "[]\n");
  // --all still gives every record, none of them listed.
  const t::RunResult all = runTool(dir.path(), {"export", "--all"});
  EXPECT_EQ(all.exitStatus, 0) << all.err;
  const std::vector<std::string> lines = testing::linesOf(all.out);
  // The head and three cards, two from category 1 and one from category 2.
  ASSERT_EQ(lines.size(), 4u) << all.out;
  // Starts at 1 to pass over the head. The pattern is the status 1 followed by the listed value
  // false.
  for (std::size_t k = 1; k < lines.size(); ++k)
    EXPECT_NE(lines[k].find(",1,false,"), std::string::npos) << lines[k];
}

// A header the census total could not read: the total is unknown, and the other categories
// are exported as their counts say, with the failure told.
TEST(Export, AnUnreadHeaderLeavesTheListingToTheCounts) {
  // The counts that can be read, 2 and -2, add up to 0. Had the failed header been taken as 0, the
  // total would be 0 and no card would be listed, as in the test above. Alpha and Beta in the
  // output show that the total is held to be unknown instead.
  t::ScratchDir dir;
  testing::writeDoor(dir.path(), {"Restaurants", "Lawyers", "Florists"},
                     {withCount(2, {card("Alpha"), card("Beta")}), withCount(-2, {card("Gamma")}),
                      withCount(1, {card("Delta")})});
  // The fault is tied to reading CAT3.DAT, so the headers of the other two categories are read as
  // usual.
  t::FaultEnv env(door::systemEnv(), {.at = 1,
                                      .action = t::FaultAction::Fail,
                                      .error = EIO,
                                      .operation = t::Operation::ReadAt,
                                      .path = "CAT3.DAT"});
  const t::RunResult run = runTool(dir.path(), {"export"}, {}, &env);
  // Makes sure the fault was really met; without it, a tool that skipped the file would not be
  // told apart from one that handled the error.
  EXPECT_TRUE(env.failed());
  EXPECT_EQ(run.exitStatus, 3);
  EXPECT_EQ(run.err, "cardtool: CAT3.DAT: Input/output error; its category is not exported\n");
  const std::vector<std::string> lines = testing::linesOf(run.out);
  // The head, Alpha and Beta. Gamma stays out because the count of its own category is negative.
  ASSERT_EQ(lines.size(), 3u) << run.out;
  EXPECT_NE(lines[1].find("Alpha"), std::string::npos) << lines[1];
  EXPECT_NE(lines[2].find("Beta"), std::string::npos) << lines[2];
}

TEST(Export, AtATerminalControlCharactersAreShownAsGlyphs) {
  t::ScratchDir dir;
  exportDoor(dir.path());
  const t::RunResult run = runTool(dir.path(), {"export"}, kUtf8Terminal);
  // The CSV's own line ends are CR LF; inside the cells nothing is raw.
  std::string cells = run.out;
  // Each pass shortens the text by one byte, so the loop ends. The CR has to go because
  // terminalSafe accepts LF but not CR.
  for (std::size_t at; (at = cells.find("\r\n")) != std::string::npos;) cells.replace(at, 2, "\n");
  EXPECT_TRUE(terminalSafe(cells)) << run.out;
  // The loop above would also hide a raw CR LF inside a cell, so this looks for the glyphs
  // themselves: U+266A and U+25D9 for the line end, U+25CB for the tab and U+2302 for 0x7f.
  EXPECT_NE(run.out.find("\"line\u266a\u25d9break\u25cband \u2302\""), std::string::npos)
      << run.out;
}

// Usage errors end with status 2 and print nothing on standard output, although the door itself
// could be exported. One file argument is allowed, so in the last case it is B.CFG that is
// refused, and that A.CFG does not exist is not mentioned.
TEST(Export, BadFormatsAndOptionsAreUsageErrors) {
  t::ScratchDir dir;
  exportDoor(dir.path());
  const struct {
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {{"export", "--format", "xml"},
       "cardtool: export: unknown format xml; the formats are csv and json (cardtool --help "
       "tells more)\n"},
      {{"export", "--format"},
       "cardtool: export: --format needs csv or json (cardtool --help "
       "tells more)\n"},
      {{"export", "--format=json", "--safe-csv"},
       "cardtool: export: --safe-csv is for --format csv (cardtool --help tells more)\n"},
      {{"export", "--bogus"},
       "cardtool: export: unknown option --bogus (cardtool --help tells "
       "more)\n"},
      {{"export", "A.CFG", "B.CFG"},
       "cardtool: export: unexpected argument B.CFG (cardtool "
       "--help tells more)\n"},
  };
  for (const auto& c : cases) {
    const t::RunResult run = runTool(dir.path(), c.args);
    EXPECT_EQ(run.exitStatus, 2);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, c.err);
  }
}

// In each case CAT2.DAT is a name that cannot be read as a card file. Status 3 tells of the
// category left out, but the cards of category 1 must still be written.
TEST(Export, ACardFileTheCensusStopsAtIsReportedAndTheRestExported) {
  const struct {
    const char* what;
    // The function returns void because ASSERT_EQ needs that. A failed ASSERT_EQ leaves only the
    // lambda, and the test goes on.
    std::function<void(const std::string& path)> make;
    std::string err;
  } cases[] = {
      {"a FIFO", [](const std::string& path) { ASSERT_EQ(::mkfifo(path.c_str(), 0644), 0); },
       "cardtool: CAT2.DAT: is a FIFO, not a card file; its category is not exported\n"},
      {"a link to nothing",
       [](const std::string& path) { ASSERT_EQ(::symlink("gone.dat", path.c_str()), 0); },
       "cardtool: CAT2.DAT: is a symbolic link to gone.dat, which does not exist; its category "
       "is not exported\n"},
      {"a link to itself",
       [](const std::string& path) { ASSERT_EQ(::symlink("CAT2.DAT", path.c_str()), 0); },
       "cardtool: CAT2.DAT: is a symbolic link to CAT2.DAT, which leads into a loop of symbolic "
       "links; its category is not exported\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A new directory for each case, so that one case's FIFO or link cannot meet the next.
    t::ScratchDir dir;
    exportDoor(dir.path());
    ::unlink(dir.file("CAT2.DAT").c_str());
    c.make(dir.file("CAT2.DAT"));
    ::unlink(dir.file("CAT3.DAT").c_str());  // missing: the census would make it empty
    const t::RunResult run = runTool(dir.path(), {"export", "--all"});
    EXPECT_EQ(run.exitStatus, 3);
    // The whole of standard error is compared, so this also shows that the missing CAT3.DAT is not
    // reported.
    EXPECT_EQ(run.err, c.err);
    // The head and CAT1's four records, the first of them over two lines (a CR LF in a cell).
    EXPECT_EQ(testing::linesOf(run.out).size(), 6u) << run.out;
  }
}

// Dates use the shortest text that gives the same double back: 0.1 stays "0.1", a whole number has
// no fraction, and the sign of -0.0 is kept. The append functions add to the string they are given
// without a separator, so several results can be checked in one comparison.
TEST(Encoding, DatesAndTextsInTheirFormats) {
  EXPECT_EQ(dateText(0.0), "0");
  EXPECT_EQ(dateText(-0.0), "-0");
  EXPECT_EQ(dateText(0.1), "0.1");
  EXPECT_EQ(dateText(45123), "45123");
  EXPECT_EQ(dateText(5e-324), "5e-324");
  std::string json;
  appendJsonDate(json, std::numeric_limits<double>::quiet_NaN());
  appendJsonDate(json, 1.5);
  EXPECT_EQ(json, "\"NaN\"1.5");
  std::string all;
  // Every byte value goes in once, and the result must be valid JSON whatever the byte.
  for (int b = 0; b < 256; ++b) all += static_cast<char>(b);
  std::string escaped, why;
  appendJsonString(escaped, all);
  EXPECT_TRUE(testing::isJson(escaped, why)) << why;
  // The opening quote and two escapes of six characters make up the 13.
  EXPECT_EQ(escaped.substr(0, 13), "\"\\u0000\\u0001");
  std::string path;
  // This function takes UTF-8, not code page 437. The valid é is kept, the lone 0xff becomes one
  // U+FFFD, and the cut-off sequence 0xe2 0x82 becomes two, one for each byte.
  appendJsonUtf8(path, "ok-\xc3\xa9-\xff-\xe2\x82");
  EXPECT_EQ(path, "\"ok-\u00e9-\ufffd-\ufffd\ufffd\"");
  // A name's control characters, C1 (CSI, NEL) as C0, reach no terminal raw.
  path.clear();
  // The literal is split after \x9b because a hex escape takes in the hex digits that follow it,
  // and the 2 would become part of it. U+00A0 comes just after the C1 range and is kept as it is.
  appendJsonUtf8(path,
                 "tallyrix\xc2\x9b"
                 "2J\x1b\xc2\x85\xc2\xa0.tmp");
  EXPECT_EQ(path, "\"tallyrix\\u009b2J\\u001b\\u0085\u00a0.tmp\"");
  std::string cell;
  appendCsvText(cell, "-5", CsvStyle{true, false});
  appendCsvText(cell, "a,b", CsvStyle{true, false});
  appendCsvText(cell, "@x,y", CsvStyle{true, false});
  appendCsvText(cell, "\tx", CsvStyle{true, false});
  // The four cells stand back to back: '-5 with a guard only, "a,b" with quotes only, then "'@x,y"
  // with both. A leading tab is also guarded, and that cell is quoted although it holds no comma.
  EXPECT_EQ(cell, "'-5\"a,b\"\"'@x,y\"\"'\tx\"");
}

}  // namespace
}  // namespace cardtool

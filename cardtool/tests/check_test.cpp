// cardtool check: the category table and every problem it knows, in text and in JSON.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>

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

// Two categories: CAT1.DAT counting 3 among four cards (record 3 inactive), CAT2.DAT counting 2.
void standardDoor(const std::string& dir) {
  // Both header counts equal the number of active cards, so check finds nothing wrong here and a
  // case has to break something itself. Records are numbered from the header as 1: Alpha is 2, the
  // inactive Beta 3, Gamma 4 and Delta 5.
  testing::writeDoor(dir, {"Restaurants", "Lawyers"},
                     {t::cardFileBytes(t::makeHeader(3), {card("Alpha"), card("Beta", 0),
                                                          card("Gamma"), card("Delta")}),
                      t::cardFileBytes(t::makeHeader(2), {card("Epsilon"), card("Zeta")})});
}

// The setups also use this to replace a card file that standardDoor wrote. The bytes travel as a
// std::string, so they may contain NULs.
void put(const std::string& dir, const std::string& name, const std::string& bytes) {
  t::writeFile(dir + "/" + name, bytes);
}

// Every name tallyrix could keep CAT1.DAT's backup under, taken.
void takeEveryBackupName(const std::string& dir) {
  // Ten names in all, CAT1.BAK and then CAT1.BA1 to CAT1.BA9. Empty files are enough, because a
  // name counts as taken once something has it.
  for (const char* last : {"K", "1", "2", "3", "4", "5", "6", "7", "8", "9"})
    put(dir, std::string("CAT1.BA") + last, "");
}

// The whole output is compared, so this test also pins the column widths and the closing line. The
// records column includes the header: four cards make 5 records, while count and active are both
// 3.
TEST(Check, ACleanDoorGivesItsTableAndStatusZero) {
  t::ScratchDir dir;
  standardDoor(dir.path());
  const t::RunResult run = runTool(dir.path(), {"check"});
  EXPECT_EQ(run.exitStatus, 0) << run.err;
  EXPECT_EQ(run.out,
            "QUORVEL.CFG: 2 categories\n"
            "#  category     file      records  count  active\n"
            "1  Restaurants  CAT1.DAT        5      3       3\n"
            "2  Lawyers      CAT2.DAT        3      2       2\n"
            "no problems found\n");
  EXPECT_EQ(run.err, "");
}

// One way to spoil the standard door and what check must then say. The listed lines have to be
// present but need not be the only ones, since a setup may cause further problems; kind is looked
// up in the JSON output, and one is enough for a case.
struct ProblemCase {
  const char* what;
  std::function<void(const std::string& dir)> setup;  // applied to the standard door
  std::string kind;
  std::vector<std::string> lines;  // problem lines the text output must hold
  int status = 1;
};

// The table that EachProblemHasItsLineAndKindAndStatusOne walks. A row that gives no status
// expects 1; a new row needs a setup that works on a directory already holding the standard door.
std::vector<ProblemCase> problemCases() {
  // The ending shared by the cases in which the census cannot go past the card file: a directory,
  // a FIFO, a link to nothing and a link loop.
  const std::string census = "tallyrix and pagewell stop at their census (status 3)";
  return {
      {"a missing card file",
       [](const std::string& dir) { ::unlink((dir + "/CAT2.DAT").c_str()); },
       "missing",
       {"CAT2.DAT: missing; the next census (tallyrix or pagewell) would create it, with a "
        "header counting 0"}},
      {"a card file that is a directory",
       [](const std::string& dir) {
         ::unlink((dir + "/CAT1.DAT").c_str());
         ::mkdir((dir + "/CAT1.DAT").c_str(), 0755);
       },
       "not-plain-file",
       {"CAT1.DAT: is a directory, not a card file; " + census}},
      {"a card file that is a FIFO",
       [](const std::string& dir) {
         ::unlink((dir + "/CAT1.DAT").c_str());
         ::mkfifo((dir + "/CAT1.DAT").c_str(), 0644);
       },
       "not-plain-file",
       {"CAT1.DAT: is a FIFO, not a card file; " + census}},
      {"a card file that is a symbolic link to a device",
       [](const std::string& dir) {
         ::unlink((dir + "/CAT1.DAT").c_str());
         // The target exists but is a character device, so this is neither a link to a card file
         // nor a dangling one, and it has a wording of its own.
         std::filesystem::create_symlink("/dev/null", (dir + "/CAT1.DAT"));
       },
       "symbolic-link",
       {"CAT1.DAT: is a symbolic link to /dev/null, a special file; tallyrix and pagewell read "
        "it as a card file where it can be read (a device; tallyrix stops there, status 3, when "
        "the category counts 2 or more) and stop at their census (status 3) where it cannot (a "
        "socket)"}},
      {"a card file that is a symbolic link",
       [](const std::string& dir) {
         ::rename((dir + "/CAT1.DAT").c_str(), (dir + "/real1.dat").c_str());
         // A relative target is resolved from the link's own directory, so it finds the renamed
         // file beside it. The table row must therefore still show the real contents, 5 records
         // with 3 counted and 3 active.
         std::filesystem::create_symlink("real1.dat", (dir + "/CAT1.DAT"));
       },
       "symbolic-link",
       {"1  Restaurants  CAT1.DAT        5      3       3",
        "CAT1.DAT: is a symbolic link to real1.dat; pagewell lists through it, and tallyrix "
        "stops there (status 3) when the category counts 2 or more"}},
      {"a card file that is a symbolic link to nothing",
       [](const std::string& dir) {
         ::unlink((dir + "/CAT1.DAT").c_str());
         // No gone.dat is ever created, so the link can be read but not followed.
         std::filesystem::create_symlink("gone.dat", (dir + "/CAT1.DAT"));
       },
       "symbolic-link",
       {"CAT1.DAT: is a symbolic link to gone.dat, which does not exist; " + census}},
      {"a card file that is a symbolic link to itself",
       [](const std::string& dir) {
         ::unlink((dir + "/CAT1.DAT").c_str());
         // Following this link leads back to it until the system gives up, which must be told
         // apart from a target that does not exist.
         std::filesystem::create_symlink("CAT1.DAT", (dir + "/CAT1.DAT"));
       },
       "symbolic-link",
       {"CAT1.DAT: is a symbolic link to CAT1.DAT, which leads into a loop of symbolic links; " +
        census}},
      {"an empty card file",
       [](const std::string& dir) { put(dir, "CAT1.DAT", ""); },
       "short",
       {"1  Restaurants  CAT1.DAT        0      -       0",
        "CAT1.DAT: empty, shorter than one 602-byte record: it has no header, and the "
        "utilities count it 0"}},
      {"a card file of 1 byte",
       [](const std::string& dir) { put(dir, "CAT1.DAT", "\x01"); },
       "short",
       {"CAT1.DAT: 1 byte, shorter than one 602-byte record: it has no header, and the "
        "utilities count it 0"}},
      {"a card file of 603 bytes",
       [](const std::string& dir) { put(dir, "CAT1.DAT", withCount(0, {}) + "\x01"); },
       "trailing-bytes",
       {"CAT1.DAT: 603 bytes is not a multiple of 602: 1 byte trails record 1; the utilities "
        "read no further, and tallyrix does not sort a category counting below 2"}},
      {"bytes after the records of a category that a sort rewrites",
       [](const std::string& dir) {
         // A header and two cards are 3 * 602 = 1806 bytes, and three more make 1809. The category
         // counts 2 and the census total is 2 + 2 = 4, so a sort would rewrite the file and lose
         // the tail.
         put(dir, "CAT1.DAT", withCount(2, {card("A"), card("B")}) + "xyz");
       },
       "trailing-bytes",
       {"CAT1.DAT: 1809 bytes is not a multiple of 602: 3 bytes trail record 3; the utilities "
        "read no further, and a sort drops them"}},
      {"a card cut short at the end of a category that a sort rewrites",
       [](const std::string& dir) {
         // The length 2 is given because a plain C string would end at the NUL. The bytes 01 00
         // read as status 1, low byte first, so the tail looks like the start of an active card,
         // which the "xyz" of the case before does not.
         put(dir, "CAT1.DAT", withCount(2, {card("A"), card("B")}) + std::string("\x01\x00", 2));
       },
       "trailing-bytes",
       {"CAT1.DAT: 1808 bytes is not a multiple of 602: 2 bytes trail record 3; the utilities "
        "read no further, and they begin as an active card cut short, which a sort drops after "
        "it keeps the old card file in a backup"}},
      {"a card cut short while the census total is below 2",
       [](const std::string& dir) {
         // Four whole records are 2408 bytes; the 2 status bytes and 398 filler bytes add 400,
         // giving 2808. On its own count of 3 the category would be sorted.
         put(dir, "CAT1.DAT",
             withCount(3, {card("A"), card("B"), card("C")}) + std::string("\x01\x00", 2) +
                 std::string(398, 'x'));
         // The negative count brings the census total to 3 - 5 = -2, below the 2 a sort needs, so
         // the message for CAT1.DAT must not speak of a sort dropping the tail.
         put(dir, "CAT2.DAT", withCount(-5, {card("E"), card("F")}));
       },
       "trailing-bytes",
       {"CAT1.DAT: 2808 bytes is not a multiple of 602: 400 bytes trail record 4; the utilities "
        "read no further, and tallyrix sorts nothing while the census total is below 2"}},
      {"a negative header count",
       [](const std::string& dir) {
         // B is inactive, which leaves 3 active cards. The count of -5 enters the census total as
         // it stands, hence "5 lower" in the message.
         put(dir, "CAT1.DAT", withCount(-5, {card("A"), card("B", 0), card("C"), card("D")}));
       },
       "negative-count",
       {"CAT1.DAT: header count -5 is negative: none of its 3 active cards is listed or "
        "sorted, and the census total is 5 lower (cardtool export --all shows them)"}},
      {"a header counting 32767 over 3 records",
       [](const std::string& dir) {
         // 32767 is the largest count a signed 16-bit header can hold. The scan finds only two
         // active cards before the file ends, so the count is never reached.
         put(dir, "CAT1.DAT", withCount(32767, {card("A"), card("B")}));
       },
       "count-over",
       {"CAT1.DAT: header count 32767 but 2 active cards: the utilities' scan stops at the "
        "end of the file, and a sort sets the count to 2"}},
      {"a header counting one card too few",
       [](const std::string& dir) {
         // The inactive B at record 3 does not use up the count: A at record 2 and C at record 4
         // make 2, so the listing ends after record 4 and D at record 5 is left over.
         put(dir, "CAT1.DAT", withCount(2, {card("A"), card("B", 0), card("C"), card("D")}));
       },
       "count-under",
       {"CAT1.DAT: header count 2 but 3 active cards: the card after record 4 is not listed, "
        "and a sort drops it (cardtool export --all shows it)"}},
      {"a card after the count of a card file that is a symbolic link",
       [](const std::string& dir) {
         // A and B at records 2 and 3 use up the count, leaving C at record 4 unlisted.
         put(dir, "real1.dat", withCount(2, {card("A"), card("B"), card("C")}));
         ::unlink((dir + "/CAT1.DAT").c_str());
         // The contents alone would give the "a sort drops it" ending of the case before; reaching
         // them through a link changes what is said of the sort and nothing else.
         std::filesystem::create_symlink("real1.dat", (dir + "/CAT1.DAT"));
       },
       "count-under",
       {"CAT1.DAT: header count 2 but 3 active cards: the card after record 3 is not listed, "
        "and tallyrix does not sort it: a symbolic link stops it there (status 3) (cardtool "
        "export --all shows it)"}},
      {"a card after the count with every backup name taken",
       [](const std::string& dir) {
         // A sort would drop C at record 4, so it has to keep a backup first; that is what makes
         // the taken names matter here.
         put(dir, "CAT1.DAT", withCount(2, {card("A"), card("B"), card("C")}));
         // With no name left for the backup, the message must say that the sort stops and not that
         // it drops the card.
         takeEveryBackupName(dir);
       },
       "count-under",
       {"CAT1.DAT: header count 2 but 3 active cards: the card after record 3 is not listed, "
        "and tallyrix does not sort it: it keeps a backup first, and every name from CAT1.BAK "
        "to CAT1.BA9 is taken, so it stops there (status 3) (cardtool export --all shows it)"}},
      {"a card cut short with every backup name taken",
       [](const std::string& dir) {
         // Count and active cards agree at 2, so the cut-short card is the only thing that calls
         // for a backup. This reaches the same refusal through the trailing bytes instead of an
         // uncounted card.
         put(dir, "CAT1.DAT", withCount(2, {card("A"), card("B")}) + std::string("\x01\x00", 2));
         takeEveryBackupName(dir);
       },
       "trailing-bytes",
       {"CAT1.DAT: 1808 bytes is not a multiple of 602: 2 bytes trail record 3; the utilities "
        "read no further, and tallyrix does not sort it: it keeps a backup first, and every "
        "name from CAT1.BAK to CAT1.BA9 is taken, so it stops there (status 3)"}},
      {"a header counting 1 of 3 cards",
       [](const std::string& dir) {
         // The count is used up at record 2, which leaves two cards, so the plural wording is
         // covered as well. The census total is 1 + 2 = 3; it is the category's own count that
         // rules out a sort.
         put(dir, "CAT1.DAT", withCount(1, {card("A"), card("B"), card("C")}));
       },
       "count-under",
       {"CAT1.DAT: header count 1 but 3 active cards: the 2 cards after record 2 are not "
        "listed, and tallyrix does not sort a category counting below 2 (cardtool export --all "
        "shows them)"}},
      {"a header counting 0 of 2 cards",
       [](const std::string& dir) {
         // With a count of 0 there is no last listed record to name, so the message says "none of
         // them" where the cases above say "after record".
         put(dir, "CAT1.DAT", withCount(0, {card("A"), card("B")}));
       },
       "count-under",
       {"CAT1.DAT: header count 0 but 2 active cards: none of them is listed or sorted "
        "(cardtool export --all shows them)"}},
      {"leftover temporary files",
       [](const std::string& dir) {
         // The three names cover a bare name, a number after a hyphen and a number directly after
         // the name, in either letter case. One file has contents and the others are empty, which
         // makes no difference to the expected lines.
         put(dir, "tallyrix.tmp", withCount(1, {card("A")}));
         put(dir, "TALLYRIX-7.TMP", "");
         put(dir, "tallyrix12.tmp", "");
         put(dir, "tallyrix.tmpx", "");  // not one of tallyrix's names
       },
       "leftover-temporary",
       {"TALLYRIX-7.TMP: left over from an interrupted sort; the next tallyrix run that sorts "
        "removes it",
        "tallyrix.tmp: left over from an interrupted sort; the next tallyrix run that sorts "
        "removes it",
        "tallyrix12.tmp: left over from an interrupted sort; the next tallyrix run that sorts "
        "removes it"}},
      {"a directory with a temporary file's name",
       [](const std::string& dir) {
         ::mkdir((dir + "/tallyrix3.tmp").c_str(), 0755);
         // The link leads to the directory made just above. Its line must differ from the
         // directory's own, so check has to look at the link itself and not at what it leads to.
         std::filesystem::create_symlink("tallyrix3.tmp", dir + "/tallyrix4.tmp");
       },
       "leftover-temporary",
       {"tallyrix3.tmp: is a directory with a tallyrix temporary file's name; the next tallyrix "
        "run that sorts stops at it (status 3)",
        // A link is removed itself, whatever it leads to.
        "tallyrix4.tmp: left over from an interrupted sort; the next tallyrix run that sorts "
        "removes it"}},
      {"a listing that is a directory",
       [](const std::string& dir) { ::mkdir((dir + "/CARDS.TXT").c_str(), 0755); },
       "listing-refused",
       {"CARDS.TXT: is a directory, not a listing; pagewell stops there (status 3) and writes "
        "no listing"}},
      {"a listing that is a symbolic link",
       [](const std::string& dir) {
         // The lower-case name shows that the listing is matched without regard to case, and the
         // message repeats the name as it stands in the directory.
         std::filesystem::create_symlink("CAT1.DAT", dir + "/cards.txt");
       },
       "listing-refused",
       {"cards.txt: is a symbolic link to CAT1.DAT; pagewell stops there (status 3) and writes "
        "no listing"}},
      {"a listing that is another name of a card file",
       [](const std::string& dir) {
         // Both names now belong to one file whose link count is 2. Emptying the listing in order
         // to write it would empty CAT1.DAT too, which is why a plain file can be refused here.
         std::filesystem::create_hard_link(dir + "/CAT1.DAT", dir + "/CARDS.TXT");
       },
       "listing-refused",
       {"CARDS.TXT: has 2 names (hard links; a card file's, perhaps), and emptying it would "
        "empty them all; pagewell stops there (status 3) and writes no listing"}},
      {"a card file staged by an interrupted census",
       [](const std::string& dir) {
         // The lower-case name must still be tied to category 2 and to CAT2.DAT in the message.
         put(dir, "cat2.new", withCount(0, {}));
         // Near misses of the pattern: a letter too many, a leading zero, and a letter where the
         // number belongs.
         for (const char* other : {"CAT2.NEWX", "CAT02.NEW", "CATX.NEW"}) put(dir, other, "");
       },
       "leftover-staged",
       {"cat2.new: left over from an interrupted creation of CAT2.DAT; no utility reads it, so "
        "it may be removed"}},
      {"backups",
       [](const std::string& dir) {
         // A header and one card make 2 records.
         put(dir, "CAT1.BAK", withCount(1, {card("A")}));
         // A header alone is 1 record, which covers the singular wording; the name also shows that
         // backups are matched without regard to case.
         put(dir, "cat2.ba3", withCount(0, {}));
         // Names just outside the pattern: 0 is not among the digits a backup can end in, and the
         // others have an extra letter, a leading zero or no category number.
         for (const char* other : {"CAT1.BA0", "CAT1.BAKX", "CAT01.BAK", "CATX.BAK"})
           put(dir, other, "");
       },
       "backup",
       {"CAT1.BAK: a backup that tallyrix kept of CAT1.DAT, 2 records (cardtool show CAT1.BAK "
        "lists them)",
        "cat2.ba3: a backup that tallyrix kept of CAT2.DAT, 1 record (cardtool show cat2.ba3 "
        "lists them)"}},
      {"backup names that are no backups",
       [](const std::string& dir) {
         ::mkdir((dir + "/CAT1.BAK").c_str(), 0755);
         // The link's target is a name that does not exist in the directory. A link is no backup
         // whatever it points to, so its line says what it is instead of counting records.
         std::filesystem::create_symlink("nothing", dir + "/CAT2.BAK");
         ::mkfifo((dir + "/CAT2.BA1").c_str(), 0644);
       },
       "backup",
       {"CAT1.BAK: has a backup's name but is a directory, not a backup that tallyrix kept of "
        "CAT1.DAT; tallyrix passes over its name",
        "CAT2.BAK: has a backup's name but is a symbolic link to nothing, not a backup that "
        "tallyrix kept of CAT2.DAT; tallyrix passes over its name",
        "CAT2.BA1: has a backup's name but is a FIFO, not a backup that tallyrix kept of "
        "CAT2.DAT; tallyrix passes over its name"}},
      {"control bytes in the texts the listing prints",
       [](const std::string& dir) {
         // The cards land at records 2 (tabbed), 3 (inactive), 4, 5 and 6. The count of 3 is used
         // up by records 2, 4 and 5, so those alone are searched for control bytes.
         door::CardRecord tabbed = card("A");
         // Index 0 here is what the messages call noteLine1. A tab counts as a control byte
         // although it does not split a line.
         tabbed.noteLines[0] = "tab\there";
         tabbed.spareText = std::string(35, '\0');        // never printed: not reported
         door::CardRecord inactive = card("Esc\x1b", 0);  // never listed: not reported
         // Records 4 and 5 give one problem each for businessName and cardName, record 2 gives one
         // for noteLine1, and the card after the count adds a count-under: 4 problems. The
         // expected total would be higher if record 3 or 6 were searched as well.
         put(dir, "CAT1.DAT",
             withCount(3, {tabbed, inactive, card("Line\r\nbreak"), card("Del\x7f"),
                           card("After the count\a")}));  // unlisted: its count only
       },
       "control-bytes",
       {"CAT1.DAT: businessName holds control bytes (0-31, 127) in 2 listed cards, the first "
        "record 4; CARDS.TXT carries them as they are, and a CR or LF there splits its line",
        "CAT1.DAT: cardName holds control bytes (0-31, 127) in 2 listed cards, the first record "
        "4; CARDS.TXT carries them as they are, and a CR or LF there splits its line",
        "CAT1.DAT: noteLine1 holds control bytes (0-31, 127) in 1 listed card, the first record "
        "2; CARDS.TXT carries them as they are, and a CR or LF there splits its line",
        "CAT1.DAT: header count 3 but 4 active cards: the card after record 5 is not listed, and "
        "a sort drops it (cardtool export --all shows it)",
        "4 problems found"}},  // none for spareText, nor for the card after the count
      {"a configuration of 31 categories",
       [](const std::string& dir) {
         std::vector<std::string> names;
         // One name more than the 30 that are used, so only the 31st is ignored.
         for (int i = 1; i <= 31; ++i) names.push_back("Category " + std::to_string(i));
         // This replaces the standard configuration, while only CAT1.DAT and CAT2.DAT exist.
         // Category 30 must still have its table row, with dashes, and its missing-file line,
         // which shows that the limit does not cut off the last valid category.
         put(dir, "QUORVEL.CFG", t::configBytes("P", "T", "I", names));
       },
       "too-many-categories",
       {"QUORVEL.CFG: lists more than 30 categories; the names after the 30th are ignored",
        "30  Category 30  CAT30.DAT        -      -       -",
        "CAT30.DAT: missing; the next census (tallyrix or pagewell) would create it, with a "
        "header counting 0"}},
  };
}

// Each case gets a fresh directory and is run twice, as text and as JSON, on the same state. The
// setup is applied once, so the second run also relies on the first having changed nothing.
TEST(Check, EachProblemHasItsLineAndKindAndStatusOne) {
  for (const ProblemCase& c : problemCases()) {
    // Names the case in every failure below; without it a failed row of the table could not be
    // told from the others.
    SCOPED_TRACE(c.what);
    t::ScratchDir dir;
    standardDoor(dir.path());
    // The setup has to follow standardDoor, because many of them unlink, rename or overwrite the
    // files it wrote.
    c.setup(dir.path());
    const t::RunResult run = runTool(dir.path(), {"check"});
    EXPECT_EQ(run.exitStatus, c.status) << run.out << run.err;
    for (const std::string& line : c.lines)
      EXPECT_TRUE(hasLine(run.out, line)) << line << "\n" << run.out;
    EXPECT_FALSE(hasLine(run.out, "no problems found"));
    // Problems are check's result and belong on standard output; standard error stays empty even
    // though the status is not 0.
    EXPECT_EQ(run.err, "");

    const t::RunResult json = runTool(dir.path(), {"check", "--json"});
    EXPECT_EQ(json.exitStatus, c.status);
    std::string why;
    EXPECT_TRUE(testing::isJson(json.out, why)) << why << "\n" << json.out;
    // The closing quote is part of the search, so a kind such as "short" has to match as a whole
    // and not as the start of a longer one.
    EXPECT_NE(json.out.find("\"kind\":\"" + c.kind + "\""), std::string::npos) << json.out;
    // The brace ties the match to a status that ends its object, as the run's own does; inside a
    // problem, status is followed by more members.
    EXPECT_NE(json.out.find("\"status\":" + std::to_string(c.status) + "}"), std::string::npos);
  }
}

// Header counts adding up to 0: pagewell lists no card at all, so none carries control bytes
// into CARDS.TXT.
TEST(Check, NoCardIsListedWhileTheHeaderCountsAddUpToZero) {
  // The counts are 2 and -2. Taken by itself CAT1.DAT would list both cards, and the tab in its
  // first one would be reported; only the total of 0 keeps it out.
  t::ScratchDir dir;
  testing::writeDoor(dir.path(), {"Restaurants", "Lawyers"},
                     {withCount(2, {card("Tab\there"), card("B")}), withCount(-2, {card("E")})});
  // pagewell never opens CARDS.TXT then, whatever it is.
  ::mkdir(dir.file("CARDS.TXT").c_str(), 0755);
  const t::RunResult run = runTool(dir.path(), {"check"});
  // The status is still 1, because the negative count of CAT2.DAT remains a problem whatever the
  // total is.
  EXPECT_EQ(run.exitStatus, 1) << run.err;
  EXPECT_EQ(run.out.find("control bytes"), std::string::npos) << run.out;
  // A directory under this name is a listing-refused problem in the table above; here the name
  // must not be mentioned at all.
  EXPECT_EQ(run.out.find("CARDS.TXT"), std::string::npos) << run.out;
  EXPECT_TRUE(hasLine(run.out,
                      "CAT2.DAT: header count -2 is negative: none of its 1 active card "
                      "is listed or sorted, and the census total is 2 lower (cardtool "
                      "export --all shows them)"))
      << run.out;
  const t::RunResult json = runTool(dir.path(), {"check", "--json"});
  EXPECT_NE(json.out.find("\"listedCards\":0"), std::string::npos) << json.out;
  EXPECT_EQ(json.out.find("control-bytes"), std::string::npos) << json.out;
}

// Counts that cancel out: each line says what is there, and that none of it is listed.
TEST(Check, CountsThatAddUpToZeroAreWordedByWhatTheFileHolds) {
  // Each case supplies CAT1.DAT with a count of 3 and a different number of active cards: none,
  // one, and more than counted.
  const struct {
    const char* what;
    std::string cat1;
    std::string line;
  } cases[] = {
      {"no active card", withCount(3, {}),
       "CAT1.DAT: header count 3 but 0 active cards: nothing is listed or sorted while the "
       "census total is 0"},
      {"one active card", withCount(3, {card("A")}),
       "CAT1.DAT: header count 3 but 1 active card: it is not listed or sorted while the census "
       "total is 0"},
      {"more cards than counted", withCount(3, {card("A"), card("B"), card("C"), card("D")}),
       "CAT1.DAT: header count 3 but 4 active cards: none of them is listed or sorted while the "
       "census total is 0 (cardtool export --all shows them)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    t::ScratchDir dir;
    // CAT2.DAT counts -3 and so cancels the 3 of CAT1.DAT, which makes the census total 0 in every
    // case. Its own negative-count line appears too and is not looked at here.
    testing::writeDoor(dir.path(), {"Restaurants", "Lawyers"}, {c.cat1, withCount(-3, {})});
    const t::RunResult run = runTool(dir.path(), {"check"});
    EXPECT_EQ(run.exitStatus, 1) << run.err;
    EXPECT_TRUE(hasLine(run.out, c.line)) << run.out;
  }
}

// A header the census total could not read leaves the total unknown: what check says of a
// sort then goes by each category's own count, never by a total taken without it.
TEST(Check, AnUnreadHeaderLeavesTheSortToEachCategorysCount) {
  t::ScratchDir dir;
  // CAT1.DAT counts 2 and CAT2.DAT counts 1. If the failed read were taken as 0, the total would
  // be 1, and CAT1.DAT would be said not to be sorted at all.
  testing::writeDoor(
      dir.path(), {"Restaurants", "Lawyers"},
      {withCount(2, {card("A"), card("B")}) + "xyz", withCount(1, {card("C"), card("D")})});
  // The first read of CAT1.DAT, the census total's, fails; the rest read as usual.
  t::FaultEnv env(door::systemEnv(), {.at = 1,
                                      .action = t::FaultAction::Fail,
                                      .error = EIO,
                                      .operation = t::Operation::ReadAt,
                                      .path = "CAT1.DAT"});
  const t::RunResult run = runTool(dir.path(), {"check"}, {}, &env);
  // Proves that the planned fault was really reached; otherwise the test could pass on an ordinary
  // run.
  EXPECT_TRUE(env.failed());
  // The failed read is told, even though check's own reading of the file then succeeds.
  EXPECT_EQ(run.exitStatus, 3);
  // The first line reports the failed read. The other two show each category judged by its own
  // count: 2 is enough for a sort that drops the tail, 1 is not.
  for (const std::string line :
       {"CAT1.DAT: its header could not be read for the census total: Input/output error; what "
        "is said of listing and sorting goes by each category's own count",
        "CAT1.DAT: 1809 bytes is not a multiple of 602: 3 bytes trail record 3; the utilities "
        "read no further, and a sort drops them",
        "CAT2.DAT: header count 1 but 2 active cards: the card after record 2 is not listed, and "
        "tallyrix does not sort a category counting below 2 (cardtool export --all shows it)"})
    EXPECT_TRUE(hasLine(run.out, line)) << line << "\n" << run.out;
}

// A card file the census stops at adds to no total: the census never comes to one, so the
// other categories are worded by their own counts, not by a total of 0 taken without it.
TEST(Check, ACensusStopLeavesTheTotalUnknown) {
  // The two readable counts are 3 and -3. Adding them up regardless of CAT1.DAT would give 0 and
  // the "while the census total is 0" wording, which is what this test rules out.
  t::ScratchDir dir;
  testing::writeDoor(dir.path(), {"Restaurants", "Lawyers", "Empty"},
                     {"", withCount(3, {card("A"), card("B")}), withCount(-3, {})});
  ::unlink(dir.file("CAT1.DAT").c_str());
  // The setup is asserted, because without the directory in place the census would not stop and
  // the test would prove nothing.
  ASSERT_EQ(::mkdir(dir.file("CAT1.DAT").c_str(), 0755), 0);
  const t::RunResult run = runTool(dir.path(), {"check"});
  EXPECT_EQ(run.exitStatus, 1) << run.err;
  // This is the wording for a count above the active cards, 3 against 2, just as when no total is
  // taken into account.
  EXPECT_TRUE(hasLine(run.out,
                      "CAT2.DAT: header count 3 but 2 active cards: the utilities' scan stops at "
                      "the end of the file, and a sort sets the count to 2"))
      << run.out;
}

TEST(Check, JsonListsEveryRecordWithControlBytesAndTheCategoryFacts) {
  t::ScratchDir dir;
  standardDoor(dir.path());
  std::vector<door::CardRecord> cards;
  // The even indexes 0, 2 and 4 carry the CR. The header is record 1, so they become records 2, 4
  // and 6.
  for (int i = 0; i < 6; ++i) cards.push_back(card(i % 2 == 0 ? "Cr\rHere" : "Plain"));
  put(dir.path(), "CAT2.DAT", withCount(6, cards));
  const t::RunResult run = runTool(dir.path(), {"check", "--json"});
  EXPECT_EQ(run.exitStatus, 1);
  std::string why;
  ASSERT_TRUE(testing::isJson(run.out, why)) << why;
  // One unbroken stretch of JSON is compared, which pins the order of the members as well as their
  // values: 7 records of 602 bytes are 4214 bytes. It ends where the message text begins, since
  // the wording is covered by the text tests.
  EXPECT_NE(run.out.find("{\"category\":2,\"name\":\"Lawyers\",\"file\":\"CAT2.DAT\",\"entry\":"
                         "\"file\",\"symbolicLink\":false,\"bytes\":4214,\"records\":7,"
                         "\"trailingBytes\":0,\"headerCount\":6,\"activeCards\":6,"
                         "\"listedCards\":6,\"problems\":[{\"kind\":\"control-bytes\",\"file\":"
                         "\"CAT2.DAT\",\"status\":1,\"field\":\"businessName\",\"cards\":3,"
                         "\"records\":[2,4,6],\"message\":"),
            std::string::npos)
      << run.out;
  EXPECT_NE(run.out.find("\"status\":1}\n"), std::string::npos);
}

TEST(Check, ASortRunningNowIsFoundThroughTheKernelsLockListNotByLocking) {
  t::ScratchDir dir;
  standardDoor(dir.path());
  // Without a running sort this file would be reported as left over, as the table above expects.
  put(dir.path(), "tallyrix.tmp", withCount(1, {card("Being written")}));
  // The object must stay alive until check has run, since the lock is held for its lifetime. This
  // process takes it, so the pid expected in the message is the test's own.
  testing::HeldDirectoryLock lock(dir.path());
  const t::RunResult run = runTool(dir.path(), {"check"});
  EXPECT_EQ(run.exitStatus, 1);
  EXPECT_TRUE(hasLine(run.out, ".: a sort is running now: tallyrix (pid " +
                                   std::to_string(::getpid()) +
                                   ") holds the directory's lock; what check read may be "
                                   "changing"))
      << run.out;
  // The temporary file is the running sort's, not a leftover.
  EXPECT_EQ(run.out.find("left over"), std::string::npos) << run.out;
  // A lock of cardtool's own through the Env would have failed the run (runTool refuses and
  // reports it); the lock is found in the kernel's list only.
}

TEST(Check, ACardFileLockedByAnotherProcessIsFound) {
  t::ScratchDir dir;
  standardDoor(dir.path());
  const std::string path = dir.file("CAT1.DAT");
  {
    // An OFD lock, as a DOS emulator takes one, on a description of its own.
    const int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
    // The braces clear every field, and l_pid has to be 0 or F_OFD_SETLK is refused.
    struct flock lock {};
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
    // Only the second record, bytes 602 to 1203, is locked: a lock on part of the file has to be
    // noticed too.
    lock.l_start = 602;
    lock.l_len = 602;
    ASSERT_EQ(::fcntl(fd, F_OFD_SETLK, &lock), 0) << std::strerror(errno);
    const t::RunResult run = runTool(dir.path(), {"check"});
    EXPECT_EQ(run.exitStatus, 1);
    // An OFD lock belongs to an open file description and not to a process, so the message gives
    // the kind of lock without a pid.
    EXPECT_TRUE(hasLine(run.out,
                        "CAT1.DAT: locked by another process (an OFD write lock); the door may be "
                        "running"))
        << run.out;
    ::close(fd);
  }
  {
    // A POSIX read lock held by another process.
    int ready[2], release[2];
    // Two pipes keep the processes in step: the child reports on ready that it has the lock, then
    // waits on release until the parent is done with it.
    ASSERT_EQ(::pipe(ready), 0);
    ASSERT_EQ(::pipe(release), 0);
    // A separate process is needed here. POSIX locks belong to the process, do not conflict within
    // it, and are dropped as soon as it closes any descriptor of the file.
    const pid_t child = ::fork();
    // The child leaves through _exit, so it runs none of the test program's exit handlers and
    // never returns into the tests.
    if (child == 0) {
      const int fd = ::open(path.c_str(), O_RDONLY);
      struct flock lock {};
      lock.l_type = F_RDLCK;
      lock.l_whence = SEEK_SET;
      // l_len is left at 0, which extends the lock from the start to the end of the file, however
      // long it grows. A read lock needs no more than the read-only descriptor.
      const bool locked = ::fcntl(fd, F_SETLK, &lock) == 0;
      (void)!::write(ready[1], locked ? "y" : "n", 1);
      char c;
      (void)!::read(release[0], &c, 1);
      ::_exit(0);
    }
    char c = 0;
    // Blocks until the child has tried to take the lock; running check earlier would be a race.
    // The byte read then says whether it succeeded.
    ASSERT_EQ(::read(ready[0], &c, 1), 1);
    ASSERT_EQ(c, 'y');
    const t::RunResult run = runTool(dir.path(), {"check"});
    EXPECT_TRUE(hasLine(run.out, "CAT1.DAT: locked by another process (pid " +
                                     std::to_string(child) +
                                     ", a POSIX read lock); the door may be running"))
        << run.out;
    (void)!::write(release[1], "x", 1);
    // The child's lock goes when the child ends, so the parent waits for that exit before the last
    // check, which expects an unlocked file and status 0.
    int status = 0;
    ::waitpid(child, &status, 0);
    for (int fd : {ready[0], ready[1], release[0], release[1]}) ::close(fd);
  }
  // Unlocked again: nothing to report.
  EXPECT_EQ(runTool(dir.path(), {"check"}).exitStatus, 0);
}

TEST(Check, ACardFileThatCannotBeReadGivesStatusThree) {
  t::ScratchDir dir;
  standardDoor(dir.path());
  put(dir.path(), "CAT1.DAT", withCount(1, {card("A")}) + "x");  // a lesser problem besides
  // The scan's read of CAT2.DAT fails, in each run (the first read of its header is the
  // census total's).
  const t::FaultPlan plan{.at = 2,
                          .action = t::FaultAction::Fail,
                          .error = EIO,
                          .operation = t::Operation::ReadAt,
                          .path = "CAT2.DAT"};
  // The plan counts reads of CAT2.DAT: the first, for the census total, succeeds, and the second,
  // in the scan, fails with EIO.
  t::FaultEnv env(door::systemEnv(), plan);
  const t::RunResult run = runTool(dir.path(), {"check"}, {}, &env);
  EXPECT_TRUE(env.failed());
  // Two problems are present, the trailing byte with status 1 and the failed read with status 3,
  // and the higher one decides the exit status.
  EXPECT_EQ(run.exitStatus, 3);
  EXPECT_TRUE(hasLine(run.out, "CAT2.DAT: cannot be read: Input/output error")) << run.out;
  // The category keeps its row, with dashes in place of numbers that could not be learned.
  EXPECT_TRUE(hasLine(run.out, "2  Lawyers      CAT2.DAT        -      -       -")) << run.out;
  // A new environment from the same plan, because the first one has already counted its reads and
  // spent its fault.
  t::FaultEnv jsonEnv(door::systemEnv(), plan);
  const t::RunResult json = runTool(dir.path(), {"check", "--json"}, {}, &jsonEnv);
  EXPECT_EQ(json.exitStatus, 3);
  EXPECT_NE(json.out.find("\"kind\":\"unreadable\",\"file\":\"CAT2.DAT\",\"status\":3"),
            std::string::npos)
      << json.out;
}

TEST(Check, AnUnusableConfigurationGivesStatusTwo) {
  t::ScratchDir dir;
  standardDoor(dir.path());
  // A configuration that cannot be used ends the run before any table, so standard output is empty
  // and the reason goes to standard error.
  const t::RunResult missing = runTool(dir.path(), {"check", "NOSUCH.CFG"});
  EXPECT_EQ(missing.exitStatus, 2);
  EXPECT_EQ(missing.out, "");
  EXPECT_EQ(missing.err, "cardtool: NOSUCH.CFG: No such file or directory\n");
  put(dir.path(), "SHORT.CFG", "one\r\ntwo\r\n");
  // The lower-case argument must find SHORT.CFG. With --json the failure itself still has to be a
  // valid document on standard output, so a program reading it needs no second way to learn the
  // reason.
  const t::RunResult json = runTool(dir.path(), {"check", "--json", "short.cfg"});
  EXPECT_EQ(json.exitStatus, 2);
  std::string why;
  EXPECT_TRUE(testing::isJson(json.out, why)) << why;
  EXPECT_NE(json.out.find("\"error\":\"holds 2 lines; at least 9 are needed\""), std::string::npos)
      << json.out;
}

TEST(Check, CardFilesAreFoundWithoutRegardToCase) {
  t::ScratchDir dir;
  standardDoor(dir.path());
  ::rename(dir.file("CAT2.DAT").c_str(), dir.file("cat2.dat").c_str());
  const t::RunResult run = runTool(dir.path(), {"check"});
  EXPECT_EQ(run.exitStatus, 0) << run.out;
  // The table shows the name as it is in the directory, and the different case is no problem: the
  // status above stays 0.
  EXPECT_TRUE(hasLine(run.out, "2  Lawyers      cat2.dat        3      2       2")) << run.out;
}

}  // namespace
}  // namespace cardtool

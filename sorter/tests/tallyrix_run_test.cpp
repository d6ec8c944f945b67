// Runs of the built tallyrix on door directories made from field values.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <limits>
#include <optional>
#include <random>

#include "door/card_file.h"
#include "door/console_frame.h"
#include "door/testing/door_fixture.h"
#include "door/testing/forwarding_env.h"
#include "door/testing/reference_sort.h"
#include "door/text.h"
#include "door/utility.h"
#include "sorter/sort_utility.h"

namespace sorter {
namespace {

namespace t = door::testing;
using t::CardSpec;
using t::kTrapLine;
using t::makeCard;

// A scratch door directory and runs of tallyrix in it.
struct Door {
  t::ScratchDir dir;

  // Only the configuration is written here. A category has no card file until cards() plants one,
  // and a run that gets as far as the card files creates the absent ones, so a new CATn.DAT tells
  // a test how far a run went.
  explicit Door(const std::vector<std::string>& categories) {
    t::writeFile(dir.file("QUORVEL.CFG"), t::configBytes("Harbor Light BBS", "Cards of the Hall",
                                                         "(555) 010-0142", categories));
  }
  // The header is written as given and its count is not adjusted to the records, which lets tests
  // plant files whose count disagrees with what they hold.
  void cards(const std::string& name, const door::CardRecord& header,
             const std::vector<door::CardRecord>& records) const {
    t::writeFile(dir.file(name), t::cardFileBytes(header, records));
  }
  std::string bytes(const std::string& name) const { return t::readFile(dir.file(name)); }
  // Starts the built program as a process of its own. Whatever working directory the caller put in
  // the options is replaced by the scratch directory; the other options, such as the
  // pseudo-terminal or the timeout, pass through.
  t::RunResult run(const std::vector<std::string>& args, t::RunOptions options = {}) const {
    options.workingDirectory = dir.path();
    return t::runProgram(t::builtProgram("TALLYRIX"), args, options);
  }
};

// The plain-console output of a run up to the progress list, in the C locale the runs get:
// the frame in ASCII.
std::string bannerText() {
  // The provider name and number repeat what the Door constructor writes into QUORVEL.CFG. The two
  // places must change together, or the comparisons against the banner fail.
  door::DoorConfig config;
  config.providerName = "Harbor Light BBS";
  config.providerInfo = "(555) 010-0142";
  std::string text;
  for (const std::string& line : door::bannerLines(door::kSortTitle, config))
    text += door::renderForConsole(line, door::ConsoleCharset::Ascii) + "\n";
  // Two empty lines close the banner. Callers add what comes next: two more newlines and the
  // progress list, the centred no-need message, or the trap line of a run stopped by the directory
  // lock.
  return text + "\n\n";
}

// The note repeats the name, so a comparison of whole records also shows whether a card's other
// fields moved with it. Status 1 marks an active card; the sort drops records with 0, 2 or -1.
door::CardRecord named(const std::string& businessName, std::int16_t status = 1) {
  return makeCard(CardSpec{
      .status = status, .businessName = businessName, .noteLines = {"note of " + businessName}});
}

std::vector<std::string> businessNames(const std::string& fileBytes) {
  std::vector<std::string> names;
  const auto records = t::decodeCardFile(fileBytes);
  // Index 0 is the header record, so the cards start at 1. The padding of the fixed-width name is
  // trimmed to compare with plain strings.
  for (std::size_t i = 1; i < records.size(); ++i)
    names.emplace_back(door::trimRight(records[i].businessName));
  return names;
}

// --- the command tail and its screens --------------------------------------------------

const std::string kMissingTail =
    "You must specify the name of the CFG file used with QUORVEL.EXE, followed by a\n"
    "space, followed by a number from 1 to 5 that represents the sort order.\n";

// echoBlanks centres the echo in 80 columns, rounded down: the label takes 26 characters and
// QUORVEL.CFG 11, so (80 - 37) / 2 gives 21. Callers pass the number as a literal, which keeps the
// expectation independent of the program's arithmetic.
std::string layoutScreen(std::size_t echoBlanks, const std::string& tail) {
  return "You must specify the name of the CFG file, followed by a space, followed by a\n"
         "sort number.   Sort numbers are 1 for sorting by ascending date, 2 for sorting\n"
         "by descending date, 3 for sorting by business name, 4 for sorting by card name,\n"
         "or 5 for sorting by phone number.  A vaild example of how to run this program is\n"
         "shown below:\n"
         "\n" +
         std::string(29, ' ') + "TALLYRIX QUORVEL.CFG 1\n\n" + std::string(echoBlanks, ' ') +
         "Parameters you specified: " + tail + "\n";
}

std::string methodScreen(const std::string& tail) {
  return "TALLYRIX must be followed by a space, followed by the name of the .CFG file\n"
         "used by QUORVEL.EXE, followed by a space, followed by a number ranging from\n"
         "1 to 5 that specifies the sort method.\n"
         "\n"
         "Paramber you specified: " +
         tail + "\n";
}

TEST(TallyrixCommandTail, UsageScreensEndTheRunBeforeAnyFileIsTouched) {
  const std::string longName(60, 'Q');  // an echo too long to center
  struct Case {
    std::vector<std::string> args;
    std::string screen;
  };
  // Arguments are joined with single blanks before they are judged, so an empty one between two
  // others yields a double blank and the layout screen. A lone 3 is a valid method with its file
  // missing, while a lone 7 already fails as a method.
  const Case cases[] = {
      {{}, kMissingTail},
      {{"   "}, kMissingTail},
      {{"3"}, kMissingTail},  // a method but no configuration file
      {{" ", "4", " "}, kMissingTail},
      {{"QUORVEL.CFG"}, layoutScreen(21, "QUORVEL.CFG")},
      {{"QUORVEL.CFG", "12"}, layoutScreen(20, "QUORVEL.CFG 12")},
      {{"QUORVEL.CFG", "", "3"}, layoutScreen(20, "QUORVEL.CFG  3")},
      {{"quorvel.cfg 3 x"}, layoutScreen(19, "QUORVEL.CFG 3 X")},
      {{longName + ".CFG", "33"}, layoutScreen(0, longName + ".CFG 33")},
      {{"QUORVEL.CFG", "6"}, methodScreen("QUORVEL.CFG 6")},
      {{"QUORVEL.CFG", "0"}, methodScreen("QUORVEL.CFG 0")},
      {{"quorvel.cfg", "x"}, methodScreen("QUORVEL.CFG X")},
      {{"A", "B"}, methodScreen("A B")},
      {{"7"}, methodScreen("7")},
  };
  for (const Case& c : cases) {
    std::string shown;
    for (const std::string& a : c.args) shown += "[" + a + "]";
    SCOPED_TRACE(shown);
    Door door({"Shops"});
    const t::RunResult r = door.run(c.args);
    EXPECT_EQ(r.exitStatus, 1);
    EXPECT_EQ(r.out, c.screen);
    EXPECT_EQ(r.err, "");
    // A run that had gone on to the card files would have created CAT1.DAT for the category.
    EXPECT_EQ(t::listDir(door.dir.path()), std::vector<std::string>{"QUORVEL.CFG"});
  }
}

TEST(TallyrixCommandTail, TailIsUpperCasedTrimmedAndMayNameAPath) {
  struct Case {
    std::vector<std::string> args;
    std::string configDirectory;
  };
  // The tail is upper-cased before use, yet a file stored as quorvel.cfg and a directory stored as
  // Doors are found: each part of the path is matched without regard to case.
  const Case cases[] = {
      {{"QUORVEL.CFG", "3"}, ""},
      {{"quorvel.cfg", "3"}, ""},
      {{"  quorvel.cfg 3  "}, ""},
      {{"doors/Quorvel.Cfg", "3"}, "Doors"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[0]);
    // Door is not used here because it would write its own QUORVEL.CFG beside the card file; these
    // cases need the configuration under a lower-case name and, once, in a subdirectory only.
    t::ScratchDir dir;
    std::string configPath = dir.path();
    if (!c.configDirectory.empty()) {
      configPath += "/" + c.configDirectory;
      ::mkdir(configPath.c_str(), 0755);
    }
    t::writeFile(configPath + "/quorvel.cfg",
                 t::configBytes("Harbor Light BBS", "Cards", "(555) 010-0142", {"Shops"}));
    t::writeFile(dir.file("CAT1.DAT"),
                 t::cardFileBytes(t::makeHeader(2), {named("Zed"), named("Abe")}));
    t::RunOptions options;
    options.workingDirectory = dir.path();
    const t::RunResult r = t::runProgram(t::builtProgram("TALLYRIX"), c.args, options);
    EXPECT_EQ(r.exitStatus, 0) << r.out << r.err;
    EXPECT_TRUE(r.out.ends_with("Shops - SORTED\n")) << r.out;
    // The card files are those of the working directory, wherever the configuration is.
    EXPECT_EQ(businessNames(t::readFile(dir.file("CAT1.DAT"))),
              (std::vector<std::string>{"Abe", "Zed"}));
  }
}

TEST(TallyrixCommandTail, UnusableConfigurationGivesStatusTwoAndTouchesNoCardFile) {
  Door door({"Shops"});
  // Two lines are too few for a configuration, so this file exists but cannot be used, in contrast
  // to MISSING.CFG, which is never written.
  t::writeFile(door.dir.file("SHORT.CFG"), "QUORVEL\r\nonly two lines\r\n");
  for (const std::string name : {"MISSING.CFG", "SHORT.CFG"}) {
    SCOPED_TRACE(name);
    const t::RunResult r = door.run({name, "1"});
    EXPECT_EQ(r.exitStatus, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_TRUE(r.err.starts_with("tallyrix: " + name + ": ")) << r.err;
    EXPECT_FALSE(t::fileExists(door.dir.file("CAT1.DAT")));
  }
}

TEST(TallyrixCommandTail, HelpAndVersionAloneAreAnsweredWithoutARun) {
  Door door({"Shops"});
  const t::RunResult help = door.run({"--help"});
  EXPECT_EQ(help.exitStatus, 0);
  EXPECT_TRUE(help.out.starts_with("Usage: tallyrix CONFIG-FILE N\n")) << help.out;
  const t::RunResult version = door.run({"--version"});
  EXPECT_EQ(version.exitStatus, 0);
  EXPECT_TRUE(
      version.out.starts_with("tallyrix (quorvel-utilities) " + std::string(door::kVersion) + "\n"))
      << version.out;
  EXPECT_EQ(t::listDir(door.dir.path()), std::vector<std::string>{"QUORVEL.CFG"});
}

// --- the screen in a terminal ------------------------------------------------------------

TEST(TallyrixTerminal, UsageScreensClearTheScreenPlaceTheCursorAndRing) {
  struct Case {
    std::vector<std::string> args;
    std::string start;  // what the terminal receives first
    std::string end;
  };
  // ESC[H and ESC[2J home the cursor and clear the screen, and ESC[12;1H or ESC[8;1H picks the row
  // where the text starts. Lines end in CR LF on the terminal, and the bell (\a) sounds there but
  // is absent from the plain output. The layout screen rings before its text and after the example
  // line, ahead of the centred echo.
  const Case cases[] = {
      {{}, "\x1b[H\x1b[2J\x1b[12;1HYou must specify", "sort order.\r\n\a"},
      {{"QUORVEL.CFG"},
       "\x1b[H\x1b[2J\x1b[8;1H\aYou must specify",
       "TALLYRIX QUORVEL.CFG 1\r\n\a\r\n" + std::string(21, ' ') +
           "Parameters you specified: QUORVEL.CFG\r\n"},
      {{"QUORVEL.CFG", "9"},
       "\x1b[H\x1b[2J\x1b[8;1H\aTALLYRIX must",
       "Paramber you specified: QUORVEL.CFG 9\r\n\a"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.start);
    Door door({"Shops"});
    t::RunOptions options;
    options.pseudoTerminal = true;
    const t::RunResult r = door.run(c.args, options);
    EXPECT_EQ(r.exitStatus, 1);
    EXPECT_TRUE(r.out.starts_with(c.start)) << r.out;
    EXPECT_TRUE(r.out.ends_with(c.end)) << r.out;
  }
}

TEST(TallyrixTerminal, NoNeedToSortRingsAroundTheMessageAndWaitsFiveSecondsOrAKey) {
  struct Case {
    std::string keys;
    double atLeast, below;
  };
  // A waiting key ends the pause early, which the 3 second limit shows with room for starting the
  // program. Without one the pause must last its five seconds, less 0.2 for timing slack, and 9
  // leaves a slow machine four more.
  const Case cases[] = {{"x", 0.0, 3.0}, {"", 4.8, 9.0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.keys.empty() ? "no key" : "a key");
    Door door({"Shops", "Tools"});
    // One card in Shops and no file for Tools make a total of 1, and a run with a total below 2
    // has nothing to sort.
    door.cards("CAT1.DAT", t::makeHeader(1), {named("Alone")});
    t::RunOptions options;
    options.pseudoTerminal = true;
    options.keys = c.keys;
    const auto start = std::chrono::steady_clock::now();
    const t::RunResult r = door.run({"QUORVEL.CFG", "1"}, options);
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    EXPECT_EQ(r.exitStatus, 0);
    EXPECT_TRUE(r.out.starts_with("\x1b[H\x1b[2J \r\n")) << r.out;
    // The message is 32 characters long, so (80 - 32) / 2 = 24 blanks centre it.
    EXPECT_TRUE(r.out.ends_with("\r\n\r\n\a" + std::string(24, ' ') +
                                "There is no need to sort records\r\n\a"))
        << r.out;
    EXPECT_GE(seconds, c.atLeast);
    EXPECT_LT(seconds, c.below);
  }
}

// --- what a run does to the card files ---------------------------------------------------

TEST(TallyrixRun, WorkedExampleOfTheOrdering) {
  Door door({"Antiques", "Books"});
  // Category 1 has a single card but category 2 raises the total to 4, so the run goes on and
  // reports on each category instead of giving the no-need message.
  door.cards("CAT1.DAT", t::makeHeader(1), {named("Single")});
  const door::CardRecord header = t::makeHeader(3);
  const door::CardRecord zeta = named("Zeta"), alpha = named("Alpha"), mid = named("Mid");
  door.cards("CAT2.DAT", header, {zeta, named("Gone", 0), alpha, mid, named("Gone too", 0)});
  const std::string category1 = door.bytes("CAT1.DAT");

  const t::RunResult r = door.run({"QUORVEL.CFG", "3"});
  EXPECT_EQ(r.exitStatus, 0) << r.err;
  EXPECT_EQ(r.out, bannerText() + "\n\nAntiques - No need to sort.\nBooks - SORTED\n");
  EXPECT_EQ(r.err, "");
  const std::string sorted = door.bytes("CAT2.DAT");
  // The two records with status 0 are gone, so the file shrinks from six records to four, header
  // included, while the count of 3 still fits.
  EXPECT_EQ(sorted, t::cardFileBytes(header, {alpha, mid, zeta}));
  EXPECT_EQ(sorted.substr(0, door::kRecordSize), t::recordBytes(header));  // count 3 kept
  EXPECT_EQ(door.bytes("CAT1.DAT"), category1);
  EXPECT_EQ(t::listDir(door.dir.path()),
            (std::vector<std::string>{"CAT1.DAT", "CAT2.DAT", "QUORVEL.CFG"}));
}

TEST(TallyrixRun, WorkedKeysAsOrders) {
  struct Case {
    int method;
    std::vector<std::string> stored;    // in file order
    std::vector<std::string> expected;  // in sorted order
  };
  // Under method 3 the lone article has an empty key and comes first. The three Acme names without
  // leading blanks share their letters and differ in trailing blanks: keys of 54, 56 and 60 bytes,
  // the shorter being a prefix of the longer. Under method 4 Mary Ann Lee becomes ANN LEE MARY,
  // which falls between ANN BOB and CHER. Under method 5 upper case comes before lower, as the
  // bytes do.
  const Case cases[] = {
      {3,
       {"Acme", "The Acme", "Zebra Hall", "THE   Acme",
        "\x8E"
        "rger Haus",
        "The", "Apple Barn", "  The Acme"},
       {"The", "  The Acme", "THE   Acme", "The Acme", "Acme", "Apple Barn", "Zebra Hall",
        "\x8E"
        "rger Haus"}},
      {4,
       {"Mary Ann Lee", "Ann Lee",
        "\x8E"
        "da",
        "Bob Ann", "Amy Zed", "Cher"},
       {"Bob Ann", "Mary Ann Lee", "Cher", "Ann Lee", "Amy Zed",
        "\x8E"
        "da"}},
      {5,
       {"555-1234", "555-kite", "(555) 123-4567", "555-KITE", "555-0000"},
       {"(555) 123-4567", "555-0000", "555-1234", "555-KITE", "555-kite"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method);
    // Only the field the method sorts by is set; the others keep their defaults on each card, so
    // the order can come from nothing else.
    auto cardWith = [&](const std::string& value) {
      CardSpec s;
      if (c.method == 3) s.businessName = value;
      if (c.method == 4) s.cardName = value;
      if (c.method == 5) s.phone = value;
      return makeCard(s);
    };
    std::vector<door::CardRecord> cards, expected;
    for (const std::string& v : c.stored) cards.push_back(cardWith(v));
    for (const std::string& v : c.expected) expected.push_back(cardWith(v));
    Door door({"Shops"});
    const auto header = t::makeHeader(static_cast<std::int16_t>(cards.size()));
    door.cards("CAT1.DAT", header, cards);
    const t::RunResult r = door.run({"QUORVEL.CFG", std::to_string(c.method)});
    EXPECT_EQ(r.exitStatus, 0) << r.err;
    EXPECT_EQ(door.bytes("CAT1.DAT"), t::cardFileBytes(header, expected));
  }
}

TEST(TallyrixRun, EqualKeysKeepTheirFileOrderUnderEveryMethod) {
  // Each card is told apart by its note; the values at positions 0, 2 and 4 share one key,
  // as do 1 and 3, though some are stored differently (case, the sign of zero).
  struct Case {
    int method;
    std::vector<std::string> texts;
    std::vector<double> dates;
    std::vector<int> expected;
  };
  // Positions 1 and 3 hold the key that comes first in every row, so each row expects 1, 3 and
  // then 0, 2, 4. In the second row 0.0, -0.0 and 0.0 count as one date: an order that put
  // negative zero first would give 1, 3, 2, 0, 4.
  const Case cases[] = {
      {1, {}, {2.0, 1.0, 2.0, 1.0, 2.0}, {1, 3, 0, 2, 4}},
      {1, {}, {0.0, -1.0, -0.0, -1.0, 0.0}, {1, 3, 0, 2, 4}},
      {2, {}, {1.0, 2.0, 1.0, 2.0, 1.0}, {1, 3, 0, 2, 4}},
      {2, {}, {-0.0, 1.0, 0.0, 1.0, -0.0}, {1, 3, 0, 2, 4}},
      {3, {"The Mill", "Anvil", "the mill", "ANVIL", "THE MILL"}, {}, {1, 3, 0, 2, 4}},
      {4, {"Jane Doe", "Al Bee", "jane doe", "AL BEE", "JANE DOE"}, {}, {1, 3, 0, 2, 4}},
      {5, {"555-0199", "555-0100", "555-0199", "555-0100", "555-0199"}, {}, {1, 3, 0, 2, 4}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method);
    std::vector<door::CardRecord> cards;
    for (std::size_t i = 0; i < 5; ++i) {
      CardSpec s;
      if (c.method <= 2) s.cardDate = c.dates[i];
      if (c.method == 3) s.businessName = c.texts[i];
      if (c.method == 4) s.cardName = c.texts[i];
      if (c.method == 5) s.phone = c.texts[i];
      s.noteLines = {"card " + std::to_string(i)};
      cards.push_back(makeCard(s));
    }
    std::vector<door::CardRecord> expected;
    for (const int i : c.expected) expected.push_back(cards[static_cast<std::size_t>(i)]);
    Door door({"Shops"});
    door.cards("CAT1.DAT", t::makeHeader(5), cards);
    const t::RunResult r = door.run({"QUORVEL.CFG", std::to_string(c.method)});
    EXPECT_EQ(r.exitStatus, 0) << r.err;
    EXPECT_EQ(door.bytes("CAT1.DAT"), t::cardFileBytes(t::makeHeader(5), expected));
  }
}

TEST(TallyrixRun, DateMethodsGiveOppositeOrdersAndPutEveryNaNLast) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  // ~0ull has every bit set, so it is a NaN with its sign bit on. An order by sign would put it
  // below minus infinity; it must instead end up last under both methods.
  const std::vector<double> dates = {5.0, nan, 1.0, -inf, 3.0, std::bit_cast<double>(~0ull),
                                     inf, 1.0};
  std::vector<door::CardRecord> cards;
  for (std::size_t i = 0; i < dates.size(); ++i)
    cards.push_back(
        makeCard(CardSpec{.cardDate = dates[i], .noteLines = {"card " + std::to_string(i)}}));
  // The equal dates at 2 and 7 and the NaNs at 1 and 5 keep file order both ways, so the second
  // list is not simply the first reversed.
  const std::vector<std::size_t> ascending = {3, 2, 7, 4, 0, 6, 1, 5};
  const std::vector<std::size_t> descending = {6, 0, 4, 2, 7, 3, 1, 5};
  for (const auto& [method, order] : {std::pair{1, ascending}, std::pair{2, descending}}) {
    SCOPED_TRACE(method);
    Door door({"Shops"});
    const auto header = t::makeHeader(8);
    door.cards("CAT1.DAT", header, cards);
    const t::RunResult r = door.run({"QUORVEL.CFG", std::to_string(method)});
    EXPECT_EQ(r.exitStatus, 0) << r.err;
    std::vector<door::CardRecord> expected;
    for (const std::size_t i : order) expected.push_back(cards[i]);
    EXPECT_EQ(door.bytes("CAT1.DAT"), t::cardFileBytes(header, expected));
  }
}

// The count of 3 covers active cards, not records: Cobble, Anchor and Beacon fill it although
// records with status 0, 2 and -1 stand among them. The card named After count is active too but
// comes fourth, so it goes.
TEST(TallyrixRun, InactiveRecordsAndRecordsAfterTheCountedCardsAreDropped) {
  Door door({"Shops"});
  const auto header = t::makeHeader(3);
  door.cards("CAT1.DAT", header,
             {named("Was", 0), named("Cobble"), named("Stat2", 2), named("Anchor"),
              named("Minus", -1), named("Beacon"), named("After count"), named("Idle", 0)});
  const t::RunResult r = door.run({"QUORVEL.CFG", "3"});
  EXPECT_EQ(r.exitStatus, 0) << r.err;
  EXPECT_EQ(door.bytes("CAT1.DAT"),
            t::cardFileBytes(header, {named("Anchor"), named("Beacon"), named("Cobble")}));
}

TEST(TallyrixRun, AFileWithFewerCardsThanItsCountKeepsWhatItHoldsAndSaysSorted) {
  Door door({"Shops"});
  const auto header = t::makeHeader(5);
  std::string bytes =
      t::cardFileBytes(header, {named("Wharf"), named("Off", 0), named("Dock"), named("Pier")});
  bytes += std::string(300, 'x');  // a trailing partial record is the end of the file
  t::writeFile(door.dir.file("CAT1.DAT"), bytes);
  const t::RunResult r = door.run({"QUORVEL.CFG", "3"});
  EXPECT_EQ(r.exitStatus, 0) << r.err;
  EXPECT_TRUE(r.out.ends_with("Shops - SORTED\n")) << r.out;
  // The count sits in the first two bytes of the header, low byte first. It falls from 5 to the
  // three cards held, and the rest of the header must stay as it was.
  std::string expectedHeader = t::recordBytes(header);
  expectedHeader[0] = 3;  // only the count changes
  expectedHeader[1] = 0;
  EXPECT_EQ(door.bytes("CAT1.DAT"), expectedHeader + t::recordBytes(named("Dock")) +
                                        t::recordBytes(named("Pier")) +
                                        t::recordBytes(named("Wharf")));
}

// The count in the header, not the number of cards found, decides whether a file is rewritten.
// With a count of 5 over two inactive records the file shrinks to its header with a count of 0,
// and the screen still says SORTED.
TEST(TallyrixRun, ACountOfTwoOrMoreOverAtMostOneCardBecomesTheCountHeldAndSaysSorted) {
  struct Case {
    std::int16_t count;
    std::vector<door::CardRecord> records;
    std::vector<door::CardRecord> kept;
  };
  const Case cases[] = {
      {2, {}, {}},
      {5, {named("Off", 0), named("Stat2", 2)}, {}},
      {2, {named("Off", 0), named("Solo")}, {named("Solo")}},
      {3, {named("Solo"), named("Off", 0), named("Minus", -1)}, {named("Solo")}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.count) + " over " + std::to_string(c.records.size()));
    Door door({"Shops"});
    const auto header = t::makeHeader(c.count);
    door.cards("CAT1.DAT", header, c.records);
    const t::RunResult r = door.run({"QUORVEL.CFG", "3"});
    EXPECT_EQ(r.exitStatus, 0) << r.err;
    EXPECT_EQ(r.out, bannerText() + "\n\nShops - SORTED\n");
    std::string expected = t::recordBytes(header);
    expected[0] = static_cast<char>(c.kept.size());  // only the count changes
    expected[1] = 0;
    for (const door::CardRecord& card : c.kept) expected += t::recordBytes(card);
    EXPECT_EQ(door.bytes("CAT1.DAT"), expected);
  }
}

TEST(TallyrixRun, CategoriesNumberedTenAndAboveAreSortedInTheirOwnFiles) {
  // CAT1.DAT is a prefix of CAT10.DAT and CAT11.DAT: each category must get its own file.
  std::vector<std::string> names;
  for (int i = 1; i <= 11; ++i) names.push_back("Hall " + std::to_string(i));
  Door door(names);
  const auto two = t::makeHeader(2), three = t::makeHeader(3);
  door.cards("CAT1.DAT", two, {named("Pine"), named("Elm")});
  door.cards("CAT10.DAT", three, {named("Tin"), named("Gold", 0), named("Iron"), named("Lead")});
  door.cards("cat11.dat", two, {named("Wren"), named("Crow")});

  const t::RunResult r = door.run({"QUORVEL.CFG", "3"});
  EXPECT_EQ(r.exitStatus, 0) << r.err;
  std::string progress = "Hall 1 - SORTED\n";
  for (int i = 2; i <= 9; ++i) progress += "Hall " + std::to_string(i) + " - No need to sort.\n";
  progress += "Hall 10 - SORTED\nHall 11 - SORTED\n";
  EXPECT_EQ(r.out, bannerText() + "\n\n" + progress);
  EXPECT_EQ(door.bytes("CAT1.DAT"), t::cardFileBytes(two, {named("Elm"), named("Pine")}));
  EXPECT_EQ(door.bytes("CAT10.DAT"),
            t::cardFileBytes(three, {named("Iron"), named("Lead"), named("Tin")}));
  EXPECT_EQ(door.bytes("cat11.dat"), t::cardFileBytes(two, {named("Crow"), named("Wren")}));
  std::vector<std::string> files = {"CAT1.DAT", "CAT10.DAT", "QUORVEL.CFG", "cat11.dat"};
  // CAT2.DAT to CAT9.DAT were not planted: the run creates them.
  for (int i = 2; i <= 9; ++i) files.push_back("CAT" + std::to_string(i) + ".DAT");
  // Names are listed in byte order, which puts CAT10.DAT before CAT2.DAT and cat11.dat after
  // QUORVEL.CFG.
  std::sort(files.begin(), files.end());
  EXPECT_EQ(t::listDir(door.dir.path()), files);
}

TEST(TallyrixRun, CountsBelowTwoLeaveTheirFilesUntouched) {
  struct Case {
    std::vector<std::int16_t> counts;  // header count per category
    bool noNeed;
    std::string progress;
  };
  // The counts are added up first, and a total below 2 skips every category. So -3 + 1 + 3 = 1
  // leaves even the file with count 3 alone, 1 + 1 = 2 goes on to judge each file, and 0 + 3 - 1 =
  // 2 sorts only the middle one.
  const Case cases[] = {
      {{}, true, ""},
      {{0}, true, ""},
      {{1, 0}, true, ""},
      {{1, 1}, false, "A - No need to sort.\nB - No need to sort.\n"},
      {{-3, 1, 3}, true, ""},  // a negative count lowers the total
      {{0, 3, -1}, false, "A - No need to sort.\nB - SORTED\nC - No need to sort.\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.progress);
    std::vector<std::string> names;
    for (std::size_t i = 0; i < c.counts.size(); ++i)
      names.push_back(std::string(1, static_cast<char>('A' + i)));
    Door door(names);
    std::vector<std::string> before;
    for (std::size_t i = 0; i < c.counts.size(); ++i) {
      // Each file holds four active cards out of order whatever its count says, so a file wrongly
      // sorted or trimmed differs from its earlier bytes.
      door.cards(door::cardFileName(i + 1), t::makeHeader(c.counts[i]),
                 {named("Old", 0), named("Yew"), named("Elm"), named("Ash"), named("Oak"),
                  named("Fir", 2)});
      before.push_back(door.bytes(door::cardFileName(i + 1)));
    }
    const t::RunResult r = door.run({"QUORVEL.CFG", "3"});
    EXPECT_EQ(r.exitStatus, 0) << r.err;
    const std::string tail = c.noNeed ? std::string(24, ' ') + "There is no need to sort records\n"
                                      : "\n\n" + c.progress;
    EXPECT_EQ(r.out, bannerText() + tail);
    for (std::size_t i = 0; i < c.counts.size(); ++i) {
      const std::string after = door.bytes(door::cardFileName(i + 1));
      // Expected names by count: count 2 takes the first two active cards and count 3 the first
      // three, each sorted, with Oak left out. The index is the count minus 2, so a case with a
      // higher count needs another entry here.
      const std::vector<std::string> sortedFirst[] = {{"Elm", "Yew"}, {"Ash", "Elm", "Yew"}};
      if (c.counts[i] >= 2 && !c.noNeed)
        EXPECT_EQ(businessNames(after), sortedFirst[c.counts[i] - 2]);
      else
        EXPECT_EQ(after, before[i]) << "category " << i + 1;
    }
  }
}

TEST(TallyrixRun, ALeftoverTemporaryFileContributesNothing) {
  // Every temporary file of a run is named tallyrix*.tmp, in whatever case an earlier one left.
  for (const std::string leftover :
       {"tallyrix.tmp", "TALLYRIX.TMP", "Tallyrix.Tmp", "tallyrix1.tmp", "TALLYRIX12.TMP"}) {
    SCOPED_TRACE(leftover);
    Door door({"Shops"});
    const auto header = t::makeHeader(2);
    door.cards("CAT1.DAT", header, {named("Yard"), named("Bay")});
    // Larger than the new image, and a valid card file of its own.
    door.cards(leftover, t::makeHeader(4),
               {named("Stale"), named("Stale"), named("Stale"), named("Stale")});
    const t::RunResult r = door.run({"QUORVEL.CFG", "3"});
    EXPECT_EQ(r.exitStatus, 0) << r.err;
    EXPECT_EQ(door.bytes("CAT1.DAT"), t::cardFileBytes(header, {named("Bay"), named("Yard")}));
    // The leftover is removed as well as ignored, even TALLYRIX12.TMP, whose number matches no
    // category of this run.
    EXPECT_EQ(t::listDir(door.dir.path()), (std::vector<std::string>{"CAT1.DAT", "QUORVEL.CFG"}));
  }
}

TEST(TallyrixRun, ASymbolicLinkNamedTallyrixTmpDoesNotRedirectTheWrite) {
  struct Case {
    std::string target;
    bool targetExists;
  };
  // The link points at an existing file, at a missing one, and into a subdirectory. Opening it for
  // writing in the usual way would follow it and overwrite the target, or create absent.dat.
  for (const Case& c :
       {Case{"victim.dat", true}, Case{"absent.dat", false}, Case{"sub/victim.dat", true}}) {
    SCOPED_TRACE(c.target);
    Door door({"Shops"});
    ::mkdir(door.dir.file("sub").c_str(), 0755);
    const auto header = t::makeHeader(2);
    door.cards("CAT1.DAT", header, {named("Yard"), named("Bay")});
    const std::string victim = "precious bytes that must stay";
    if (c.targetExists) t::writeFile(door.dir.file(c.target), victim);
    // The name of the run's own temporary file for CAT1.DAT.
    ASSERT_EQ(::symlink(c.target.c_str(), door.dir.file("tallyrix1.tmp").c_str()), 0);
    const t::RunResult r = door.run({"QUORVEL.CFG", "3"});
    EXPECT_EQ(r.exitStatus, 0) << r.err;
    EXPECT_EQ(door.bytes("CAT1.DAT"), t::cardFileBytes(header, {named("Bay"), named("Yard")}));
    if (c.targetExists)
      EXPECT_EQ(door.bytes(c.target), victim);
    else
      EXPECT_FALSE(t::fileExists(door.dir.file(c.target)));
    EXPECT_FALSE(t::fileExists(door.dir.file("tallyrix1.tmp")));
    struct stat st {};
    // lstat looks at the entry itself; stat would follow a link that had been renamed onto
    // CAT1.DAT and report its target as a regular file.
    ASSERT_EQ(::lstat(door.dir.file("CAT1.DAT").c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
  }
}

// A sort renames its new image onto the card file's name. Done here, that would replace the link
// by a plain file and leave real/cards.dat in the old order, which the refusal avoids.
TEST(TallyrixRun, ACardFileThatIsASymbolicLinkIsRefusedAndLeftAsItIs) {
  Door door({"Shops", "Tools"});
  ::mkdir(door.dir.file("real").c_str(), 0755);
  const std::string cards = t::cardFileBytes(t::makeHeader(2), {named("Yard"), named("Bay")});
  t::writeFile(door.dir.file("real/cards.dat"), cards);
  ASSERT_EQ(::symlink("real/cards.dat", door.dir.file("CAT1.DAT").c_str()), 0);
  door.cards("CAT2.DAT", t::makeHeader(2), {named("Yard"), named("Bay")});
  const std::string category2 = door.bytes("CAT2.DAT");

  const t::RunResult r = door.run({"QUORVEL.CFG", "3"});
  EXPECT_EQ(r.exitStatus, 3);
  EXPECT_EQ(r.out, bannerText() + "\n\nShops - " + kTrapLine + "\n");
  EXPECT_NE(r.err.find("tallyrix: CAT1.DAT: is a symbolic link"), std::string::npos) << r.err;
  EXPECT_EQ(t::readFile(door.dir.file("real/cards.dat")), cards);
  struct stat st {};
  ASSERT_EQ(::lstat(door.dir.file("CAT1.DAT").c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  EXPECT_EQ(door.bytes("CAT2.DAT"), category2);  // the run ended before category 2
  EXPECT_FALSE(t::fileExists(door.dir.file("tallyrix1.tmp")));
}

// Two categories whose card files are two names of one file: each is sorted in turn, without
// the second breaking the run's own lease on the first (a wait of the kernel's lease-break
// time, then a refusal as if the door held it).
TEST(TallyrixRun, TwoNamesOfOneCardFileAreSortedOneAfterTheOther) {
  Door door({"Shops", "Tools"});
  door.cards("CAT1.DAT", t::makeHeader(2), {named("Yard"), named("Bay")});
  // The hard link gives the same file a second name. Sorting CAT1.DAT puts a new file under that
  // name only, so CAT2.DAT still names the unsorted original and needs its own sort.
  ASSERT_EQ(::link(door.dir.file("CAT1.DAT").c_str(), door.dir.file("CAT2.DAT").c_str()), 0);

  const t::RunResult r = door.run({"QUORVEL.CFG", "3"});
  EXPECT_EQ(r.exitStatus, 0) << r.err;
  EXPECT_EQ(r.out, bannerText() + "\n\nShops - SORTED\nTools - SORTED\n");
  EXPECT_EQ(r.err, "");
  // The kernel's lease-break time is 45 seconds by default on Linux, so a run that waited it out
  // could not stay under ten.
  EXPECT_LT(r.seconds, 10.0);
  const std::string sorted = t::cardFileBytes(t::makeHeader(2), {named("Bay"), named("Yard")});
  EXPECT_EQ(door.bytes("CAT1.DAT"), sorted);
  EXPECT_EQ(door.bytes("CAT2.DAT"), sorted);
}

// The link stands in the middle category, so one run shows both sides: the earlier sort is kept,
// not undone, and the later file is not reached.
TEST(TallyrixRun, ATrapInOneCategoryLeavesThoseBeforeItSortedAndThoseAfterItUntouched) {
  Door door({"Shops", "Tools", "Yards"});
  door.cards("CAT1.DAT", t::makeHeader(2), {named("Yard"), named("Bay")});
  ::mkdir(door.dir.file("real").c_str(), 0755);
  const std::string linked = t::cardFileBytes(t::makeHeader(2), {named("Vise"), named("Awl")});
  t::writeFile(door.dir.file("real/cards.dat"), linked);
  ASSERT_EQ(::symlink("real/cards.dat", door.dir.file("CAT2.DAT").c_str()), 0);
  door.cards("CAT3.DAT", t::makeHeader(2), {named("Zed"), named("Abe")});
  const std::string category3 = door.bytes("CAT3.DAT");

  const t::RunResult r = door.run({"QUORVEL.CFG", "3"});
  EXPECT_EQ(r.exitStatus, 3);
  EXPECT_EQ(r.out, bannerText() + "\n\nShops - SORTED\nTools - " + kTrapLine + "\n");
  EXPECT_NE(r.err.find("tallyrix: CAT2.DAT: is a symbolic link"), std::string::npos) << r.err;
  EXPECT_EQ(door.bytes("CAT1.DAT"),
            t::cardFileBytes(t::makeHeader(2), {named("Bay"), named("Yard")}));
  EXPECT_EQ(t::readFile(door.dir.file("real/cards.dat")), linked);
  struct stat st {};
  ASSERT_EQ(::lstat(door.dir.file("CAT2.DAT").c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  EXPECT_EQ(door.bytes("CAT3.DAT"), category3);
  EXPECT_EQ(t::listDir(door.dir.path()),
            (std::vector<std::string>{"CAT1.DAT", "CAT2.DAT", "CAT3.DAT", "QUORVEL.CFG", "real"}));
}

TEST(TallyrixRun, TheCardFileKeepsItsNameAndPermissionBits) {
  // 0444 gives no write permission, yet the card file is sorted: the new image replaces it by
  // rename, which needs write permission on the directory, not on the file.
  for (const mode_t mode : {mode_t{0640}, mode_t{0444}, mode_t{0604}}) {
    SCOPED_TRACE(mode);
    Door door({"Shops"});
    door.cards("cat1.dat", t::makeHeader(2), {named("Yard"), named("Bay")});
    ASSERT_EQ(::chmod(door.dir.file("cat1.dat").c_str(), mode), 0);
    const t::RunResult r = door.run({"QUORVEL.CFG", "3"});
    EXPECT_EQ(r.exitStatus, 0) << r.err;
    EXPECT_EQ(t::listDir(door.dir.path()), (std::vector<std::string>{"QUORVEL.CFG", "cat1.dat"}));
    EXPECT_EQ(businessNames(door.bytes("cat1.dat")), (std::vector<std::string>{"Bay", "Yard"}));
    struct stat st {};
    ASSERT_EQ(::stat(door.dir.file("cat1.dat").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, mode);
  }
}

TEST(TallyrixRun, TheCardFileKeepsItsOwnerWhenRootSortsIt) {
  if (::geteuid() != 0) GTEST_SKIP() << "only root can give a file to another owner";
  Door door({"Shops"});
  door.cards("CAT1.DAT", t::makeHeader(2), {named("Yard"), named("Bay")});
  // Any id other than root's would do. A file created by root belongs to root, so with mode 0600
  // the former owner could no longer read the cards unless the run passed the ownership on.
  ASSERT_EQ(::chown(door.dir.file("CAT1.DAT").c_str(), 65534, 65534), 0);
  ASSERT_EQ(::chmod(door.dir.file("CAT1.DAT").c_str(), 0600), 0);
  const t::RunResult r = door.run({"QUORVEL.CFG", "3"});
  EXPECT_EQ(r.exitStatus, 0) << r.err;
  EXPECT_EQ(businessNames(door.bytes("CAT1.DAT")), (std::vector<std::string>{"Bay", "Yard"}));
  struct stat st {};
  ASSERT_EQ(::stat(door.dir.file("CAT1.DAT").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 65534u);
  EXPECT_EQ(st.st_gid, 65534u);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
}

// The second run stops before its census too: opening a card file would break the lease the
// sort under way holds on it, make that sort read the file again, and wait the lease out.
TEST(TallyrixRun, ASecondRunInTheSameDirectoryStopsBeforeChangingAnything) {
  Door door({"Shops"});
  door.cards("CAT1.DAT", t::makeHeader(2), {named("Yard"), named("Bay")});
  const std::string before = door.bytes("CAT1.DAT");
  // Another run holds the directory's lock and a lease on the card file, as a sort already
  // under way does. A broken lease is told with SIGIO, whose default would end this test.
  const auto previous = ::signal(SIGIO, SIG_IGN);
  // A flock belongs to the open file description, so the run's own open of the directory conflicts
  // with this one although the test started it.
  const int held = ::open(door.dir.path().c_str(), O_RDONLY | O_DIRECTORY);
  ASSERT_GE(held, 0);
  ASSERT_EQ(::flock(held, LOCK_EX), 0);
  // A write lease is granted only while nobody else has the file open. O_CLOEXEC keeps the program
  // from inheriting this descriptor.
  const int leased = ::open(door.dir.file("CAT1.DAT").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(leased, 0);
  ASSERT_EQ(::fcntl(leased, F_SETLEASE, F_WRLCK), 0) << std::strerror(errno);
  const t::RunResult r = door.run({"QUORVEL.CFG", "3"});
  // Ask before the descriptor is closed, since closing it gives the lease up. A lease being broken
  // would be reported as the type it has to become, not as F_WRLCK.
  EXPECT_EQ(::fcntl(leased, F_GETLEASE), F_WRLCK) << "the sort's lease was broken";
  ::close(leased);
  ::close(held);
  ::signal(SIGIO, previous);
  EXPECT_LT(r.seconds, 1.0) << "waited on the sort's lease";
  EXPECT_EQ(r.exitStatus, 3);
  EXPECT_EQ(r.out, bannerText() + kTrapLine + "\n");
  EXPECT_NE(r.err.find("another tallyrix run is sorting this directory"), std::string::npos)
      << r.err;
  // Reading the file opens it, which would break the lease, so this waits until the descriptors
  // are closed.
  EXPECT_EQ(door.bytes("CAT1.DAT"), before);
  EXPECT_EQ(t::listDir(door.dir.path()), (std::vector<std::string>{"CAT1.DAT", "QUORVEL.CFG"}));
  // Once the other run is over, the sort goes ahead.
  EXPECT_EQ(door.run({"QUORVEL.CFG", "3"}).exitStatus, 0);
  EXPECT_EQ(businessNames(door.bytes("CAT1.DAT")), (std::vector<std::string>{"Bay", "Yard"}));
}

TEST(TallyrixRun, ACategoryOf32767CardsSorts) {
  // The count is a signed 16-bit field, so this is the largest a header can hold.
  constexpr std::int16_t kCount = 32767;  // records 2 to 32768
  std::mt19937 random(7);
  std::vector<door::CardRecord> cards;
  cards.reserve(kCount);
  for (int i = 0; i < kCount; ++i) {
    // With 5000 possible names and 1000 possible dates for 32,767 cards, about six or seven cards
    // share a name and 33 a date, so ties are common and the record number in the note shows
    // whether they kept their order.
    const std::string name = "Firm " + std::to_string(random() % 5000);
    cards.push_back(makeCard(CardSpec{.cardDate = static_cast<double>(random() % 1000),
                                      .businessName = name,
                                      .noteLines = {"record " + std::to_string(i + 2)}}));
  }
  const auto header = t::makeHeader(kCount);
  Door door({"Big"});
  door.cards("CAT1.DAT", header, cards);

  std::string image = door.bytes("CAT1.DAT");
  // The second method starts from the file the first left, so cards with equal dates must come out
  // in name order, not in the order they were planted.
  for (const int method : {3, 2}) {
    SCOPED_TRACE(method);
    // The order the reference works out from the field values.
    const std::optional<std::string> expected = t::referenceSort(image, method);
    ASSERT_TRUE(expected);
    const t::RunResult r =
        door.run({"QUORVEL.CFG", std::to_string(method)}, {.timeoutSeconds = 120});
    ASSERT_EQ(r.exitStatus, 0) << r.err;
    EXPECT_TRUE(r.out.ends_with("Big - SORTED\n"));
    const std::string bytes = door.bytes("CAT1.DAT");
    EXPECT_EQ(bytes.size(), (kCount + 1) * door::kRecordSize);
    // Compared inside EXPECT_TRUE because EXPECT_EQ would print both images on a mismatch.
    EXPECT_TRUE(bytes == *expected);
    image = *expected;  // the next method starts from this order
  }
}

}  // namespace
}  // namespace sorter

namespace sorter {
namespace {

// Writes a card file record by record, so that the test process stays small: a child's peak
// memory counts the pages of the process it was forked from.
void writeCardFileRecordByRecord(const std::string& path, std::int16_t count, int activeCards,
                                 int inactiveEvery, int inactiveCards) {
  std::FILE* out = std::fopen(path.c_str(), "wb");
  ASSERT_NE(out, nullptr);
  auto put = [&](const door::CardRecord& record) {
    const std::string bytes = t::recordBytes(record);
    ASSERT_EQ(std::fwrite(bytes.data(), 1, bytes.size(), out), bytes.size());
  };
  put(t::makeHeader(count));
  std::mt19937 random(11);
  int inactive = 0;
  for (int i = 0; i < activeCards; ++i) {
    put(makeCard(CardSpec{.cardDate = static_cast<double>(random() % 1000),
                          .businessName = "Firm " + std::to_string(random() % 5000),
                          .noteLines = {"record " + std::to_string(i)}}));
    // Up to inactiveEvery inactive records follow each card until inactiveCards have been written.
    // With 2 and 65534 over 32,767 cards the padding is used up here; with 0 this loop does
    // nothing and the padding goes to the end.
    for (int k = 0; k < inactiveEvery && inactive < inactiveCards; ++k, ++inactive)
      put(makeCard(CardSpec{.status = 0, .businessName = "Gone"}));
  }
  for (; inactive < inactiveCards; ++inactive)
    put(makeCard(CardSpec{.status = 0, .businessName = "Gone"}));
  // Buffered bytes may reach the file only when it is closed, so a full disk can show first here.
  ASSERT_EQ(std::fclose(out), 0);
}

TEST(TallyrixRun, A32767CardSortStaysWithin32MiBHoweverManyInactiveRecordsPadTheFile) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "AddressSanitizer's shadow memory and quarantine count in a sanitized "
                  "program's peak: the bound holds for the plain build";
#endif
  // ru_maxrss counts in KiB on Linux, and so does this limit: 32 * 1024 is 32 MiB.
  constexpr long kLimitKiB = 32 * 1024;
  // A child's peak counts the pages of this process it was forked from: measured after other
  // tests grew this process (the whole binary in one run), it would tell this process's size.
  // ctest runs each test in a process of its own, which stays far below the bound.
  struct rusage self {};
  ASSERT_EQ(::getrusage(RUSAGE_SELF, &self), 0);
  // 8 MiB, a quarter of the bound, is the most this process may have used for the child's figure
  // to be its own.
  if (self.ru_maxrss > 8 * 1024)
    GTEST_SKIP() << "this test process already peaked at " << self.ru_maxrss / 1024
                 << " MiB; run the test in a process of its own (as ctest does)";
  struct Case {
    const char* what;
    int inactiveEvery, inactiveCards;
  };
  // In the third case 65534 inactive records and 32,767 cards make 98,301 records, three times the
  // cards, with two inactive records after each card.
  const Case cases[] = {
      {"no padding", 0, 0},
      {"padded to just under the size that is mapped", 1, 7000},
      {"padded between the cards to three times the cards", 2, 65534},
      {"padded after the cards with 60,000 records", 0, 60000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Door door({"Big"});
    writeCardFileRecordByRecord(door.dir.file("CAT1.DAT"), 32767, 32767, c.inactiveEvery,
                                c.inactiveCards);
    // The padding is dropped by the first sort, so method 3 meets the padded file and method 1 the
    // trimmed one.
    for (const int method : {3, 1}) {
      SCOPED_TRACE(method);
      const t::RunResult r =
          door.run({"QUORVEL.CFG", std::to_string(method)}, {.timeoutSeconds = 120});
      ASSERT_EQ(r.exitStatus, 0) << r.err;
      EXPECT_TRUE(r.out.ends_with("Big - SORTED\n"));
      const double peakMiB = static_cast<double>(r.peakMemoryKiB) / 1024.0;
      // A peak of 0 would mean it was not measured, and would pass the limit below unnoticed.
      EXPECT_GT(r.peakMemoryKiB, 0);
      EXPECT_LE(r.peakMemoryKiB, kLimitKiB) << "peak " << peakMiB << " MiB";
      std::cout << "[peak memory] tallyrix " << method << ", 32,767 cards, " << c.what << ": "
                << peakMiB << " MiB\n";
      // Only the cards remain, whatever padded the file (its size only: reading it would grow
      // this process, and with it the next run's peak).
      struct stat st {};
      ASSERT_EQ(::stat(door.dir.file("CAT1.DAT").c_str(), &st), 0);
      EXPECT_EQ(static_cast<std::size_t>(st.st_size), std::size_t{32768} * door::kRecordSize);
    }
  }
}

// The system's files, with the bytes of card files mapped at once tallied.
class MappedBytes final : public t::ForwardingEnv {
 public:
  MappedBytes() : ForwardingEnv(door::systemEnv()) {}
  door::Errno mapFile(door::FileHandle handle, std::size_t size,
                      const unsigned char*& bytes) override {
    const door::Errno error = inner().mapFile(handle, size, bytes);
    // A mapping counts only once it has succeeded; a refused one holds no memory and must not
    // enter the tally.
    if (error == 0) {
      ++maps;
      held += size;
      most = std::max(most, held);
    }
    return error;
  }
  door::Errno unmapFile(const unsigned char* bytes, std::size_t size) override {
    // The size must be the one given to mapFile, or held, which is unsigned, would drift or wrap
    // below zero.
    held -= size;
    return inner().unmapFile(bytes, size);
  }
  int maps = 0;
  // held is what is mapped at the moment, and most is the highest value it has reached.
  std::uint64_t held = 0, most = 0;
};

TEST(TallyrixRun, ABatchMapsAtMost16MiBOfCardFilesWhateverTheirCountsSay) {
  // Eighteen card files of two cards each, padded with inactive records to just over 1 MiB:
  // each is mapped for its sort, though its count says a few cards.
  constexpr int kCategories = 18;
  // Rounded down, but the header and the two cards add three more records, which takes each file
  // past 1 MiB. Sixteen such files already exceed 16 MiB, so the eighteen cannot all be mapped
  // together.
  constexpr int kPadding = (1 << 20) / static_cast<int>(door::kRecordSize);
  std::vector<std::string> names;
  for (int c = 1; c <= kCategories; ++c) names.push_back("Padded " + std::to_string(c));
  Door door(names);
  for (int c = 1; c <= kCategories; ++c)
    writeCardFileRecordByRecord(door.dir.file("CAT" + std::to_string(c) + ".DAT"), 2, 2, 0,
                                kPadding);
  MappedBytes env;
  t::ConsoleCapture console;
  EXPECT_EQ(t::runInDoor(runSortUtility, "QUORVEL.CFG 3", door.dir.path(), env, console), 0)
      << console.err;
  // One mapping per category shows that each file took the mapped path and was mapped just once.
  EXPECT_EQ(env.maps, kCategories);
  EXPECT_LE(env.most, std::uint64_t{16} << 20);
  EXPECT_EQ(env.held, 0u);
  for (int c = 1; c <= kCategories; ++c) {
    const std::string line = "Padded " + std::to_string(c) + " - SORTED\n";
    EXPECT_NE(console.out.find(line), std::string::npos) << console.out;
    EXPECT_EQ(businessNames(door.bytes("CAT" + std::to_string(c) + ".DAT")).size(), 2u);
  }
}

// The system's files, with every write of a new image logged as its offset and size, and the
// mapping of card files refused where asked (the cards are then copied).
class ImageWrites final : public t::ForwardingEnv {
 public:
  explicit ImageWrites(bool refuseMapping)
      : ForwardingEnv(door::systemEnv()), refuseMapping_(refuseMapping) {}
  door::Errno mapFile(door::FileHandle handle, std::size_t size,
                      const unsigned char*& bytes) override {
    if (refuseMapping_) return ENODEV;
    return inner().mapFile(handle, size, bytes);
  }
  door::Errno writePiecesAt(door::FileHandle handle, std::uint64_t offset,
                            const door::WritePiece* pieces, std::size_t count) override {
    // A call may gather several pieces; their sizes are added up so that the log holds one entry
    // per call, whatever the number of pieces.
    std::uint64_t size = 0;
    for (std::size_t k = 0; k < count; ++k) size += pieces[k].size;
    writes.emplace_back(offset, size);
    return inner().writePiecesAt(handle, offset, pieces, count);
  }
  std::vector<std::pair<std::uint64_t, std::uint64_t>> writes;

 private:
  bool refuseMapping_;
};

TEST(TallyrixRun, TheNewImageIsWrittenInWritesThatEndOnWholeMebibytesOfTheFile) {
  // Writes that end between two mebibytes leave the image in small pages of the cache, and
  // write-back sends it to the disk in about twice as many requests. Each path of the cards:
  // read whole (one write), mapped, and copied where the mapping is refused.
  struct Case {
    const char* what;
    int cards;
    bool refuseMapping;
  };
  for (const Case c :
       {Case{"read whole", 1000, false}, Case{"mapped", 3500, false}, Case{"copied", 3500, true}}) {
    SCOPED_TRACE(c.what);
    Door door({"Firms"});
    writeCardFileRecordByRecord(door.dir.file("CAT1.DAT"), static_cast<std::int16_t>(c.cards),
                                c.cards, 0, 0);
    // Worked out before the run, while CAT1.DAT still holds the unsorted cards.
    const std::optional<std::string> expected = t::referenceSort(door.bytes("CAT1.DAT"), 3);
    ASSERT_TRUE(expected);
    ImageWrites env(c.refuseMapping);
    t::ConsoleCapture console;
    ASSERT_EQ(t::runInDoor(runSortUtility, "QUORVEL.CFG 3", door.dir.path(), env, console), 0)
        << console.err;
    EXPECT_TRUE(door.bytes("CAT1.DAT") == *expected);
    constexpr std::uint64_t kMebibyte = std::uint64_t{1} << 20;
    const std::uint64_t imageSize = expected->size();
    // Rounds up: an image of two and a half mebibytes takes three writes, ending at 1, 2 and 2.5
    // MiB. More entries would mean a write was split.
    ASSERT_EQ(env.writes.size(), (imageSize + kMebibyte - 1) / kMebibyte);
    std::uint64_t next = 0;
    for (const auto& [offset, size] : env.writes) {
      EXPECT_EQ(offset, next);
      next = offset + size;
      // The last write may stop at any size, because the image ends there.
      if (next != imageSize) {
        EXPECT_EQ(next % kMebibyte, 0u) << "a write ending at " << next;
      }
    }
    EXPECT_EQ(next, imageSize);
  }
}

}  // namespace
}  // namespace sorter

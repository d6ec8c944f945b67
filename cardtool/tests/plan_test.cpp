// cardtool plan: what tallyrix would do, checked against what the sorter then does.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "bench/door_generator.h"
#include "cardtool/tests/tool_fixture.h"
#include "door/console.h"
#include "door/testing/door_fixture.h"
#include "door/text.h"
#include "sorter/sort_file.h"

namespace cardtool {
namespace {

namespace t = door::testing;
using testing::card;
using testing::hasLine;
using testing::runTool;
using testing::withCount;

// The first door gives each category a different fate. Shops has a count of 3, met by Zeta, The
// Anvil and Moss, as the inactive Old is not counted. Late and Gone then lie after the count, and
// of these only Late is active, hence "2 records after the count (1 active card". Short has a name
// in the configuration but no card file, so the plan speaks of creating it.
TEST(Plan, SaysWhatEachCategoryWouldGet) {
  t::ScratchDir dir;
  testing::writeDoor(dir.path(), {"Shops", "Trades", "Lone", "Short"},
                     {withCount(3, {card("Zeta"), card("Old", 0), card("The Anvil"), card("Moss"),
                                    card("Late"), card("Gone", 2)}),
                      withCount(2, {card("Apple"), card("Birch")}), withCount(1, {card("Only")})});
  // Takes the name CAT1.BAK, so the plan must move on to the next backup name, CAT1.BA1.
  t::writeFile(dir.file("CAT1.BAK"), "");
  const t::RunResult run = runTool(dir.path(), {"plan", "3"});
  EXPECT_EQ(run.exitStatus, 0) << run.err;
  EXPECT_EQ(run.out,
            "tallyrix QUORVEL.CFG 3 (business name) would now:\n"
            " 1  Shops   CAT1.DAT  sort: 3 cards kept, 1 inactive record and 2 records after the "
            "count (1 active card; tallyrix keeps a backup, CAT1.BA1) dropped, order changes\n"
            "     first: The Anvil; Moss; Zeta\n"
            " 2  Trades  CAT2.DAT  sort: 2 cards kept, order unchanged\n"
            "     first: Apple; Birch\n"
            " 3  Lone    CAT3.DAT  skip: header count 1, below 2\n"
            " 4  Short   CAT4.DAT  create it with count 0 (it is missing), then skip: header count "
            "0, below 2\n");
  // All three cards have the same phone number, so with method 5 they tie and must stay in file
  // order: Zeta, The Anvil, Moss. The first run, by business name, put The Anvil first. This call
  // also gives the configuration file by name instead of leaving it out.
  const t::RunResult phone = runTool(dir.path(), {"plan", "QUORVEL.CFG", "5"});
  EXPECT_TRUE(hasLine(phone.out,
                      "     first: 555-0100 (Zeta); 555-0100 (The Anvil); 555-0100 "
                      "(Moss)"))
      << phone.out;
}

// Two ways for the census to end a run before any sort. In the first, the counts 1 and 0 add up to
// 1, below the 2 that sorting needs. In the second, category 1 is merely missing, which the census
// would mend, but the directory in place of CAT2.DAT stops it.
TEST(Plan, RunsThatWouldSortNothing) {
  const struct {
    const char* what;
    std::vector<std::string> files;  // card files of categories 1 and 2; "dir" for a directory
    std::vector<std::string> lines;
  } cases[] = {
      {"a census total below 2",
       {withCount(1, {card("A")}), withCount(0, {})},
       {" 1  One  CAT1.DAT  no sort",
        "There is no need to sort records: the census total is 1, below 2. Nothing would be "
        "sorted."}},
      {"a census that stops at a directory",
       {"", "dir"},
       {" 1  One  CAT1.DAT  create it with count 0 (it is missing)",
        " 2  Two  CAT2.DAT  the census stops here: it is a directory, not a card file (status 3)",
        "Nothing would be sorted."}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    t::ScratchDir dir;
    // Gets no card images, so the loop below alone decides what stands at each card file's name.
    testing::writeDoor(dir.path(), {"One", "Two"}, {});
    for (std::size_t i = 0; i < c.files.size(); ++i) {
      // Categories are numbered from 1 and the table from 0, so files[0] becomes CAT1.DAT.
      const std::string path = dir.file(door::cardFileName(i + 1));
      // An entry that is neither "dir" nor a card image creates nothing, which leaves that
      // category's file missing.
      if (c.files[i] == "dir")
        ::mkdir(path.c_str(), 0755);
      else if (!c.files[i].empty())
        t::writeFile(path, c.files[i]);
    }
    const t::RunResult run = runTool(dir.path(), {"plan", "1"});
    // Status 0 even where tallyrix itself would end with status 3: the plan reports that status in
    // its text and has itself succeeded.
    EXPECT_EQ(run.exitStatus, 0);
    for (const std::string& line : c.lines) EXPECT_TRUE(hasLine(run.out, line)) << run.out;
  }
}

// Three obstacles in turn on one directory: a held lock, a symbolic link, and no free backup name.
// Both categories hold two cards out of order, so without the obstacle each would be sorted, and
// "no sort" or "not reached" can only come from it.
TEST(Plan, ALinkStopsTheRunAndALockStopsIt) {
  t::ScratchDir dir;
  testing::writeDoor(dir.path(), {"One", "Two"},
                     {withCount(2, {card("B"), card("A")}), withCount(2, {card("D"), card("C")})});
  {
    // The lock is met before the census: a missing card file would not be created.
    const std::string second = t::readFile(dir.file("CAT2.DAT"));
    ::unlink(dir.file("CAT2.DAT").c_str());
    // The test process itself holds the lock, which is why the message must name getpid(). The
    // lock lasts to the end of this block, so the later runs do not meet it.
    const testing::HeldDirectoryLock lock(dir.path());
    const t::RunResult run = runTool(dir.path(), {"plan", "3"});
    EXPECT_TRUE(hasLine(run.out, " 1  One  CAT1.DAT  no sort")) << run.out;
    EXPECT_TRUE(hasLine(run.out, " 2  Two  CAT2.DAT  no sort")) << run.out;
    EXPECT_TRUE(hasLine(run.out, "Another tallyrix run (pid " + std::to_string(::getpid()) +
                                     ") is sorting this directory: this run would stop with "
                                     "status 3. Nothing would be sorted."))
        << run.out;
    // Puts category 2 back for the runs below, which expect it to be present but not reached.
    t::writeFile(dir.file("CAT2.DAT"), second);
  }
  ::rename(dir.file("CAT1.DAT").c_str(), dir.file("real.dat").c_str());
  // The target is relative, so it resolves inside the scratch directory to the card file just
  // renamed. The link leads to good cards, and it is the link alone that stops the run.
  std::filesystem::create_symlink("real.dat", dir.file("CAT1.DAT"));
  const t::RunResult run = runTool(dir.path(), {"plan", "3"});
  EXPECT_TRUE(hasLine(run.out,
                      " 1  One  CAT1.DAT  stop: it is a symbolic link; tallyrix refuses it with "
                      "status 3 and sorts no category after it"))
      << run.out;
  EXPECT_TRUE(hasLine(run.out, " 2  Two  CAT2.DAT  not reached")) << run.out;
  // Cards after the count with every backup name taken: tallyrix drops none, it stops there.
  ::unlink(dir.file("CAT1.DAT").c_str());
  // A plain file again, now with a count of 2 over three active cards. C lies after the count, so
  // dropping it would call for a backup.
  t::writeFile(dir.file("CAT1.DAT"), withCount(2, {card("B"), card("A"), card("C")}));
  // Ten names in all: CAT1.BAK, then CAT1.BA1 to CAT1.BA9. With one of them left free the plan
  // would name it and go on.
  for (const char* last : {"K", "1", "2", "3", "4", "5", "6", "7", "8", "9"})
    t::writeFile(dir.file(std::string("CAT1.BA") + last), "");
  const t::RunResult full = runTool(dir.path(), {"plan", "3"});
  EXPECT_TRUE(hasLine(full.out,
                      " 1  One  CAT1.DAT  stop: it holds active cards after its count, and every "
                      "backup name from CAT1.BAK to CAT1.BA9 is taken; tallyrix stops here with "
                      "status 3 and sorts no category after it"))
      << full.out;
  EXPECT_TRUE(hasLine(full.out, " 2  Two  CAT2.DAT  not reached")) << full.out;
}

TEST(Plan, TheSortMethodMustBeOneToFive) {
  t::ScratchDir dir;
  testing::writeDoor(dir.path(), {"One"}, {withCount(0, {})});
  // The first list spells out its type because a braced list of braced lists gives the loop
  // nothing to deduce from. The values lie just outside 1 to 5 on both sides, start with a valid
  // digit (12), are no number, are absent, or are followed by one argument too many.
  for (const std::vector<std::string>& args : {std::vector<std::string>{"plan", "QUORVEL.CFG", "6"},
                                               {"plan", "0"},
                                               {"plan", "12"},
                                               {"plan", "x"},
                                               {"plan"},
                                               {"plan", "QUORVEL.CFG", "3", "4"}}) {
    const t::RunResult run = runTool(dir.path(), args);
    EXPECT_EQ(run.exitStatus, 2) << args.back();
    EXPECT_EQ(run.out, "");
    EXPECT_NE(run.err.find("cardtool: plan: "), std::string::npos) << run.err;
  }
}

// The cards of a card file image after the header, by business name.
std::vector<std::string> businessNames(const std::string& bytes) {
  // Records are not filtered by status, so the size of the result equals the number of cards kept
  // only for a file that has just been sorted.
  std::vector<std::string> names;
  for (const door::CardRecord& r : t::decodeCardFile(bytes))
    names.emplace_back(door::trimRight(r.businessName));
  // The header decodes as the first record and is no card. The image must therefore hold at least
  // that one record, as erasing from an empty vector is undefined.
  names.erase(names.begin());
  return names;
}

// A card cut short at the end of the file (an append torn off) is kept in a backup.
TEST(Plan, NamesTheBackupTheSorterKeepsForACardCutShort) {
  // Both tails are 100 bytes, less than a record. They differ in the first two bytes, which hold
  // the active field: 1 in the first tail, 0 in the second. Only the active one is worth a backup.
  // The length 2 is passed to std::string because the literal contains a zero byte, where it would
  // otherwise end.
  const struct {
    const char* what;
    std::string tail;  // the bytes after the last whole record
    std::string said;
    std::string backup;  // the one the sorter keeps
  } cases[] = {
      {"an active card cut short", std::string("\x01\x00", 2) + std::string(98, 'x'),
       "sort: 2 cards kept, 100 trailing bytes (a card cut short; tallyrix keeps a backup, "
       "CAT1.BAK) dropped, order changes",
       "CAT1.BAK"},
      {"an inactive record cut short", std::string(100, '\0'),
       "sort: 2 cards kept, 100 trailing bytes dropped, order changes", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    t::ScratchDir dir;
    testing::writeDoor(dir.path(), {"Shops"},
                       {withCount(2, {card("Zeta"), card("Alpha")}) + c.tail});
    const t::RunResult run = runTool(dir.path(), {"plan", "3"});
    EXPECT_EQ(run.exitStatus, 0) << run.err;
    // The line end is part of the search, so the plan may not add a word about a backup after the
    // expected text.
    EXPECT_NE(run.out.find("CAT1.DAT  " + c.said + "\n"), std::string::npos) << run.out;
    // The sorter is given the bare name CAT1.DAT and so needs this working directory. The plan has
    // to run before it, since the sort rewrites the file the plan describes.
    t::WorkingDirectory here(dir.path());
    const sorter::SortOutcome outcome =
        sorter::sortCardFile(door::systemEnv(), "CAT1.DAT", sorter::SortMethod::BusinessName);
    EXPECT_EQ(outcome.backupName, c.backup);
  }
}

// On a generated door, for every method: the cards kept and the first names in the order the
// sorter then really gives.
TEST(Plan, AgreesWithTheSorterOnAGeneratedDoor) {
  t::ScratchDir master;
  door::bench::generateDoor(master.path(), {3, 300, 7, 42});
  // One category with a count too low, so that cards after it are dropped.
  {
    std::string bytes = t::readFile(master.file("CAT2.DAT"));
    // The count is stored low byte first, so these two bytes give 100 + 0 * 256 = 100.
    bytes[0] = 100;
    bytes[1] = 0;
    t::writeFile(master.file("CAT2.DAT"), bytes);
  }
  for (int method = 1; method <= 5; ++method) {
    SCOPED_TRACE(method);
    const t::RunResult plan = runTool(master.path(), {"plan", std::to_string(method)});
    ASSERT_EQ(plan.exitStatus, 0) << plan.err;
    // Each method sorts a fresh copy. The master stays unsorted, so every plan starts from the
    // same files.
    t::ScratchDir copy;
    for (const std::string& name : t::listDir(master.path()))
      std::filesystem::copy_file(master.file(name), copy.file(name));
    t::WorkingDirectory here(copy.path());
    for (std::size_t c = 1; c <= 3; ++c) {
      const std::string name = door::cardFileName(c);
      // The sort reads the header's count itself.
      sorter::sortCardFile(door::systemEnv(), name, static_cast<sorter::SortMethod>(method));
      const std::vector<std::string> sorted = businessNames(t::readFile(name));
      // The number comes from the file the sorter wrote, not from the plan. For CAT2.DAT it is the
      // 100 set above.
      const std::string kept = "sort: " + std::to_string(sorted.size()) + " cards kept";
      EXPECT_NE(plan.out.find(name + "  " + kept), std::string::npos) << plan.out;
      // With method 3 the plan lists bare business names, which can be built from the sorted file.
      // Other methods may add the sort key, as the phone numbers in the first test show.
      if (method == 3) {
        std::string first = "     first: ";
        for (std::size_t k = 0; k < 5; ++k) first += (k > 0 ? "; " : "") + sorted[k];
        // The plan prints names as rendered for the console, while the file holds raw bytes. The
        // expected line goes through the same rendering, or a name with a byte above 127 would not
        // match.
        EXPECT_NE(plan.out.find(door::renderForConsole(first, door::ConsoleCharset::Cp437)),
                  std::string::npos)
            << first << "\n"
            << plan.out;
      }
    }
  }
}

}  // namespace
}  // namespace cardtool

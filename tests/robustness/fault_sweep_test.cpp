// Every file operation of a tallyrix and a pagewell run, failed in turn with ENOSPC, EIO and
// EACCES, and the process crashed at each one (whole, torn mid-write, and as a power loss that
// drops what was never synced). After each: no card file is lost or partial, each comes out
// wholly old or wholly new, and a later run completes the sort. Then what a rewrite does at
// its steps: the rename made durable, the new image the owner's alone, a card file that is no
// longer a plain file refused.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <functional>
#include <iostream>
#include <limits>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "door/card_file.h"
#include "door/console.h"
#include "door/testing/door_fixture.h"
#include "door/testing/fault_env.h"
#include "door/testing/forwarding_env.h"
#include "door/testing/reference_sort.h"
#include "door/text.h"
#include "door/utility.h"
#include "printer/print_utility.h"
#include "sorter/sort_file.h"
#include "sorter/sort_utility.h"

// Under AddressSanitizer, a small quarantine: every crash point forks this process, and a
// fork copies the page tables of all the memory a large quarantine holds.
extern "C" const char* __asan_default_options() { return "quarantine_size_mb=16"; }

namespace {

namespace fs = std::filesystem;
using door::CardRecord;
using door::testing::CardSpec;
using door::testing::FaultAction;
using door::testing::FaultEnv;
using door::testing::FaultPlan;
using door::testing::kTrapLine;
using door::testing::Operation;
using door::testing::OperationRecord;
using door::testing::ScratchDir;

constexpr const char* kConfigName = "QUORVEL.CFG";
// The card file of the fifth category, which counts a single card.
constexpr const char* kLoneCardFile = "CAT5.DAT";

// One category's card file: its name on disk, its bytes now and after a sort by method 2 (the
// same bytes for a category too small to sort).
struct CategoryImage {
  std::string fileName;
  unsigned permissions = 0644;
  std::string original;
  std::string sorted;
};

// A door of three categories to sort, two with a hundred cards or so, whose cards the sort
// copies, and one with some 1,800, large enough for the sort to map it; every fifth record or
// so inactive, many equal dates, a NaN, both zeros and both infinities among them; and a fifth
// category too small to sort, which every run must leave byte for byte.
std::vector<CategoryImage> sweepDoor() {
  const std::vector<std::string> names = {"CAT1.DAT", "cat2.dat", "CAT3.DAT"};
  const std::vector<int> sizes = {130, 100, 1800};
  const std::vector<unsigned> modes = {0644, 0640, 0600};
  std::vector<CategoryImage> door;
  for (std::size_t c = 0; c < names.size(); ++c) {
    std::vector<CardRecord> records;
    std::int16_t active = 0;
    for (int i = 0; i < sizes[c]; ++i) {
      const std::int16_t status =
          i % 5 == 3 ? static_cast<std::int16_t>(i % 3 - 1) : std::int16_t{1};
      double date = 40000.0 + (i * 37) % 23;
      if (i == 11) date = std::numeric_limits<double>::quiet_NaN();
      if (i == 12) date = -0.0;
      if (i == 13) date = 0.0;
      if (i == 14) date = std::numeric_limits<double>::infinity();
      if (i == 15) date = -std::numeric_limits<double>::infinity();
      const std::string tag = std::to_string(c + 1) + "-" + std::to_string(i);
      CardSpec card;
      card.status = status;
      card.cardDate = date;
      card.businessName = "Firm " + tag;
      card.cardName = "Owner " + tag;
      card.phone = "555-" + std::to_string(1000 + i);
      card.topField1 = "top " + tag;
      card.detailLine1 = "detail " + tag;
      card.spareText = "spare " + tag;
      card.noteLines = {"note " + tag, "", "", "end"};
      records.push_back(door::testing::makeCard(card));
      if (status == 1) ++active;
    }
    const std::string original =
        door::testing::cardFileBytes(door::testing::makeHeader(active), records);
    door.push_back(
        {names[c], modes[c], original, door::testing::referenceSort(original, 2).value()});
  }
  const std::string lone = door::testing::cardFileBytes(
      door::testing::makeHeader(1),
      {door::testing::makeCard({.cardDate = 40001.0, .businessName = "Lone Firm"}),
       door::testing::makeCard({.status = 0, .cardDate = 40009.0, .businessName = "Gone"})});
  door.push_back({kLoneCardFile, 0644, lone, lone});
  return door;
}

const std::vector<CategoryImage>& theDoor() {
  static const std::vector<CategoryImage> door = sweepDoor();
  return door;
}

std::string configFile() {
  return door::testing::configBytes(
      "Quorvel Cards BBS", "Cards of the Month", "Node 1",
      {"Restaurants", "Auto Repair", "Lawyers", "Florists", "Locksmiths"});
}

// The card file of the fourth category, which the door lacks: every census creates it.
constexpr const char* kNewCardFile = "CAT4.DAT";

// A tallyrix.tmp an interrupted earlier run left, in another case of letters.
constexpr const char* kLeftoverName = "TALLYRIX.TMP";
const std::string kLeftoverBytes(1000, 'x');

constexpr const char* kAttributeName = "user.DOSATTRIB";
constexpr char kAttribute[] = "0x20";

// Whether a card file carries its attribute, as it did before the run: true too where the
// file system takes none.
bool keepsAttribute(const std::string& path) {
  char value[64];
  const ssize_t n = ::lgetxattr(path.c_str(), kAttributeName, value, sizeof value);
  if (n < 0 && (errno == ENOTSUP || errno == ENOENT)) return true;
  return n >= 0 && std::string(value, static_cast<std::size_t>(n)) == kAttribute;
}

// Writes the door afresh into `dir`, removing whatever an earlier run left there.
void buildDoor(const std::string& dir, bool leftover = false) {
  std::error_code ignored;
  fs::remove_all(dir, ignored);
  fs::create_directory(dir);
  door::testing::writeFile(dir + "/" + kConfigName, configFile());
  for (const CategoryImage& category : theDoor()) {
    const std::string path = dir + "/" + category.fileName;
    door::testing::writeFile(path, category.original);
    ::chmod(path.c_str(), static_cast<mode_t>(category.permissions));
    // Samba's DOS attributes, which every replacement must carry over.
    ::lsetxattr(path.c_str(), kAttributeName, kAttribute, sizeof kAttribute - 1, 0);
  }
  if (leftover) door::testing::writeFile(dir + "/" + kLeftoverName, kLeftoverBytes);
}

// The clock of every run of the sweep, so that every listing has the same "As of" line.
constexpr door::LocalTime kSweepClock{2026, 12, 22, 4, 30, 0};

struct RunOutcome {
  int status = -1;
  std::string out, err;
  std::vector<OperationRecord> operations;  // none when the run was crashed
};

// Runs a utility in `dir`, its file operations through a FaultEnv with the plan and its
// console captured. A run that is to crash runs in a forked child, so the crash ends only the
// child (and takes the child's console with it); any other runs here, which is much faster
// (under the sanitizers above all).
RunOutcome runUtility(door::UtilityEntry entry, const std::string& tail, const std::string& dir,
                      const FaultPlan& plan) {
  RunOutcome outcome;
  const auto run = [&] {
    FaultEnv env(door::systemEnv(), plan);
    env.fixClock(kSweepClock);
    door::testing::ConsoleCapture console;
    const int status = door::testing::runInDoor(entry, tail, dir, env, console);
    outcome.out = console.out;
    outcome.err = console.err;
    outcome.operations = env.operations();
    return status;
  };
  const bool crashes = plan.action == FaultAction::Crash || plan.action == FaultAction::TornCrash;
  outcome.status = crashes ? door::testing::runInChild(run) : run();
  return outcome;
}

bool isCardFile(const std::string& path) {
  for (const CategoryImage& category : theDoor())
    if (door::equalIgnoringAsciiCase(path, category.fileName)) return true;
  return false;
}

// The first operation of the census, or of the directory lock a sort takes before it: before
// it only the configuration file is touched.
std::size_t censusStart(const std::vector<OperationRecord>& operations) {
  for (std::size_t k = 0; k < operations.size(); ++k)
    if (isCardFile(operations[k].path) || operations[k].operation == Operation::LockDirectory)
      return k + 1;
  return operations.size() + 1;
}

enum class CardState { Original, Sorted, Damaged, Missing };

CardState stateOf(const std::string& dir, const CategoryImage& category) {
  const std::string path = dir + "/" + category.fileName;
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return CardState::Missing;
  const std::string bytes = door::testing::readFile(path);
  if (bytes == category.original) return CardState::Original;
  if (bytes == category.sorted) return CardState::Sorted;
  return CardState::Damaged;
}

// What a completed sort leaves: the sorted image, which for a category too small to sort is
// the original.
bool holdsSorted(const std::string& dir, const CategoryImage& category) {
  const CardState state = stateOf(dir, category);
  return state == CardState::Sorted ||
         (state == CardState::Original && category.sorted == category.original);
}

// Every entry of the directory and its bytes.
std::map<std::string, std::string> contents(const std::string& dir) {
  std::map<std::string, std::string> files;
  for (const std::string& name : door::testing::listDir(dir))
    files[name] = door::testing::readFile(dir + "/" + name);
  return files;
}

// The errors every operation is failed with in turn: the errno varies with the operation, so
// each kind fails with several.
struct SweepError {
  door::Errno error;
  const char* name;
};
constexpr SweepError kSweepErrors[] = {{ENOSPC, "ENOSPC"}, {EIO, "EIO"}, {EACCES, "EACCES"}};

// The names in the directory that are neither the configuration nor a card file.
std::vector<std::string> strayNames(const std::string& dir, bool listingAllowed,
                                    bool leftoverAllowed = false) {
  std::vector<std::string> stray;
  for (const std::string& name : door::testing::listDir(dir)) {
    if (name == kConfigName || name == kNewCardFile || (listingAllowed && name == "CARDS.TXT") ||
        (leftoverAllowed && name == kLeftoverName))
      continue;
    if (std::none_of(theDoor().begin(), theDoor().end(),
                     [&](const CategoryImage& c) { return c.fileName == name; }))
      stray.push_back(name);
  }
  return stray;
}

// "open 12, read 9, ...": what one clean run does, by kind of operation.
std::string operationCounts(const std::vector<OperationRecord>& ops) {
  std::string text;
  for (int kind = 0; kind <= static_cast<int>(door::testing::kLastOperation); ++kind) {
    const auto n = std::count_if(ops.begin(), ops.end(), [&](const OperationRecord& op) {
      return static_cast<int>(op.operation) == kind;
    });
    if (n == 0) continue;
    if (!text.empty()) text += ", ";
    text += std::string(door::testing::operationName(static_cast<Operation>(kind))) + " " +
            std::to_string(n);
  }
  return text;
}

// The failures a sort passes over by design, each for a way round it: EACCES on its open of a
// card file for reading and writing (the file is read-locked through a read-only open
// instead), on the write lease (not the file's owner: the lock and the check before the
// rename stand alone) and on the mapping (the cards are read instead). The sort's open of a
// card file is the one its lease follows; the census opens them too, without one.
bool sortPassesOver(const std::vector<OperationRecord>& ops, std::size_t k, door::Errno error) {
  const OperationRecord& op = ops[k - 1];
  if (error != EACCES || !isCardFile(op.path)) return false;
  if (op.operation == Operation::TakeLease || op.operation == Operation::MapFile) return true;
  return op.operation == Operation::Open && k < ops.size() &&
         ops[k].operation == Operation::TakeLease && ops[k].path == op.path;
}

// Whether operation k lets go of a card file its rename has replaced already: the old file was
// only read through its descriptor and mapping, so a failure there changes nothing.
bool releasesReplacedCardFile(const std::vector<OperationRecord>& ops, std::size_t k) {
  const OperationRecord& op = ops[k - 1];
  if (op.operation != Operation::Close && op.operation != Operation::UnmapFile) return false;
  if (!isCardFile(op.path)) return false;
  return std::any_of(ops.begin(), ops.begin() + static_cast<std::ptrdiff_t>(k - 1),
                     [&](const OperationRecord& earlier) {
                       return earlier.operation == Operation::Rename && earlier.target == op.path;
                     });
}

std::string label(const char* utility, std::size_t k, const std::vector<OperationRecord>& ops,
                  const std::string& fault) {
  return std::string(utility) + " " + fault + " at operation " + std::to_string(k) + " (" +
         door::testing::describe(ops[k - 1]) + ")";
}

struct Tally {
  int faulted = 0;        // runs with one failed operation
  int crashes = 0;        // runs ended at a crash point
  int torn = 0;           // of which a torn write
  int powerLosses = 0;    // of which with the unsynced writes dropped
  int damagedOrLost = 0;  // card files neither original nor sorted, or missing
};

class FaultSweep : public ::testing::Test {
 protected:
  std::string dir() const { return scratch.file("door"); }

  // The card files after a run: each must be whole, old or new; counts the ones that are not.
  void checkCards(Tally& tally, bool sortAllowed, const std::string& what) {
    for (const CategoryImage& category : theDoor()) {
      const CardState state = stateOf(dir(), category);
      const bool sound =
          (state == CardState::Original || (sortAllowed && state == CardState::Sorted)) &&
          keepsAttribute(dir() + "/" + category.fileName);
      if (!sound) {
        ++tally.damagedOrLost;
        ADD_FAILURE() << what << ": " << category.fileName << " is "
                      << (state == CardState::Missing   ? "missing"
                          : state == CardState::Damaged ? "damaged"
                                                        : "changed");
      }
    }
    // No run ever changes the configuration.
    EXPECT_EQ(door::testing::readFile(dir() + "/" + kConfigName), configFile()) << what;
    // The card file the census creates is made whole or not at all, a crash or a failure at
    // any point included: missing, or its header record and nothing else.
    const std::string path = dir() + "/" + kNewCardFile;
    if (!door::testing::fileExists(path)) return;
    const std::string bytes = door::testing::readFile(path);
    if (bytes == door::testing::recordBytes(door::newHeaderRecord())) return;
    ++tally.damagedOrLost;
    ADD_FAILURE() << what << ": " << kNewCardFile << " holds " << bytes.size() << " bytes";
  }

  // A clean run of tallyrix after whatever happened: the fully sorted door, nothing left over,
  // the directory as a clean run in a fresh door leaves it (`sortedDoor`), whatever temporary
  // file a crash left, on the same file system (`limits`).
  void checkRerunSorts(const std::string& what,
                       const std::map<std::string, std::string>& sortedDoor,
                       const FaultPlan& limits = {}) {
    const RunOutcome rerun = runUtility(sorter::runSortUtility, "QUORVEL.CFG 2", dir(), limits);
    EXPECT_EQ(rerun.status, 0) << what << ": rerun\n" << rerun.out << rerun.err;
    for (const CategoryImage& category : theDoor()) {
      EXPECT_TRUE(holdsSorted(dir(), category)) << what << ": rerun, " << category.fileName;
      struct stat st {};
      ::lstat((dir() + "/" + category.fileName).c_str(), &st);
      EXPECT_EQ(st.st_mode & 07777, category.permissions) << what << ": " << category.fileName;
    }
    EXPECT_EQ(strayNames(dir(), false), std::vector<std::string>{}) << what << ": rerun";
    EXPECT_TRUE(contents(dir()) == sortedDoor) << what << ": rerun";
  }

  // Fails every operation of a tallyrix run in turn, then crashes at each; `leftover` puts an
  // interrupted run's temporary file in the door first; `limits` makes the file system seem
  // to lack what FAT lacks, so that the census stages the card file it creates.
  void sweepTallyrix(const std::string& variant, bool leftover, const FaultPlan& limits,
                     Tally& tally) {
    // Every plan of this variant on its file system.
    const auto on = [&limits](FaultPlan plan) {
      plan.noUnnamedFiles = limits.noUnnamedFiles;
      plan.noRenameNoReplace = limits.noRenameNoReplace;
      plan.noLinks = limits.noLinks;
      return plan;
    };
    buildDoor(dir(), leftover);
    const RunOutcome clean = runUtility(sorter::runSortUtility, "QUORVEL.CFG 2", dir(), limits);
    ASSERT_EQ(clean.status, 0) << clean.out << clean.err;
    for (const CategoryImage& category : theDoor())
      ASSERT_TRUE(holdsSorted(dir(), category)) << category.fileName;
    ASSERT_EQ(strayNames(dir(), false), std::vector<std::string>{});
    const std::map<std::string, std::string> sortedDoor = contents(dir());
    const std::vector<OperationRecord>& ops = clean.operations;
    const std::size_t firstCensusOp = censusStart(ops);
    ASSERT_LE(firstCensusOp, ops.size());
    // The banner as the clean run drew it, to its frame's last corner, and the two lines
    // skipped after it.
    const std::size_t frameEnd = clean.out.find("\xD9\n");
    ASSERT_NE(frameEnd, std::string::npos) << clean.out;
    const std::string cleanBanner = clean.out.substr(0, frameEnd + 2) + "\n\n";
    // One rewrite per category to sort, each rename made durable: a power loss after the run
    // must not bring an old card file back. The census's own rename (on FAT) is synced right
    // after it; the rewrites of a batch are synced together once the last is renamed, before
    // the run reads anything more or releases the directory (and before "SORTED" is shown).
    std::size_t renames = 0;
    for (std::size_t k = 0; k < ops.size(); ++k) {
      if (ops[k].operation != Operation::Rename) continue;
      const bool rewrite = sorter::isTemporaryName(ops[k].path);
      renames += rewrite;
      // The next flush of the directory comes before any file is opened and before the
      // directory's lock is released.
      std::size_t next = k + 1;
      while (next < ops.size() && ops[next].operation != Operation::SyncDirectory &&
             ops[next].operation != Operation::Open &&
             door::testing::describe(ops[next]) != "close .")
        ++next;
      ASSERT_LT(next, ops.size()) << door::testing::describe(ops[k]);
      EXPECT_EQ(door::testing::describe(ops[next]), "fsync-dir .")
          << door::testing::describe(ops[k]);
    }
    const auto toSort =
        std::count_if(theDoor().begin(), theDoor().end(),
                      [](const CategoryImage& c) { return c.sorted != c.original; });
    ASSERT_EQ(renames, static_cast<std::size_t>(toSort))
        << "a sort that renames nothing was not a rewrite";
    std::cout << "[fault sweep] " << variant << ": " << ops.size() << " file operations per run ("
              << operationCounts(ops) << ")\n";

    for (const SweepError& error : kSweepErrors) {
      for (std::size_t k = 1; k <= ops.size(); ++k) {
        const std::string what = label(variant.c_str(), k, ops, error.name);
        buildDoor(dir(), leftover);
        const RunOutcome run = runUtility(sorter::runSortUtility, "QUORVEL.CFG 2", dir(),
                                          on(FaultPlan{k, FaultAction::Fail, error.error}));
        ++tally.faulted;
        ASSERT_GE(run.operations.size(), k) << what << ": the run took another path";
        ASSERT_EQ(door::testing::describe(run.operations[k - 1]),
                  door::testing::describe(ops[k - 1]))
            << what;
        if (k < firstCensusOp) {
          // Only the configuration file is touched yet: the run stops as a configuration
          // failure or passes over a probe that failed, and never changes a card file half-way.
          EXPECT_TRUE(run.status == 2 || run.status == 0) << what << ": status " << run.status;
          checkCards(tally, run.status == 0, what);
        } else if (sortPassesOver(ops, k, error.error) || releasesReplacedCardFile(ops, k)) {
          EXPECT_EQ(run.status, 0) << what << "\n" << run.out << run.err;
          checkCards(tally, true, what);
        } else if (door::testing::describe(ops[k - 1]) == "close .") {
          // Releasing the directory lock after the last category: the work is done and durable.
          EXPECT_EQ(run.status, 0) << what << "\n" << run.out << run.err;
          checkCards(tally, true, what);
        } else {
          EXPECT_EQ(run.status, 3) << what << "\n" << run.out << run.err;
          EXPECT_TRUE(run.out.ends_with(kTrapLine + "\n")) << what << "\n" << run.out;
          // The lock taken before the census: the banner, then the trap's line.
          if (ops[k - 1].operation == Operation::LockDirectory && k == firstCensusOp) {
            EXPECT_EQ(run.out, cleanBanner + kTrapLine + "\n") << what;
          }
          checkCards(tally, true, what);
        }
        // Only a failure the run may rightly pass over ends in success, and then all is sorted.
        if (run.status == 0) {
          for (const CategoryImage& category : theDoor())
            EXPECT_TRUE(holdsSorted(dir(), category)) << what << ": " << category.fileName;
        }
        // A failed rewrite takes its temporary file away again; an old leftover may remain,
        // as it was.
        EXPECT_EQ(strayNames(dir(), false, leftover), std::vector<std::string>{}) << what;
        if (leftover && door::testing::fileExists(dir() + "/" + kLeftoverName)) {
          EXPECT_EQ(door::testing::readFile(dir() + "/" + kLeftoverName), kLeftoverBytes) << what;
        }
        checkRerunSorts(what, sortedDoor, limits);
      }
    }

    for (const bool powerLoss : {false, true}) {
      for (std::size_t k = 1; k <= ops.size(); ++k) {
        // A whole crash before the operation; at a write also torn ones: 1 byte, one record,
        // half of the write.
        std::vector<FaultPlan> plans = {on({k, FaultAction::Crash, EIO, 0, powerLoss})};
        if (ops[k - 1].operation == Operation::WriteAt ||
            ops[k - 1].operation == Operation::WritePieces)
          for (const std::size_t torn : {std::size_t{1}, door::kRecordSize, std::size_t{0}})
            plans.push_back(on({k, FaultAction::TornCrash, EIO, torn, powerLoss}));
        for (const FaultPlan& plan : plans) {
          const std::string what =
              label(variant.c_str(), k, ops,
                    std::string(powerLoss ? "power loss" : "crash") +
                        (plan.action == FaultAction::TornCrash
                             ? " mid-write (" + std::to_string(plan.tornBytes) + " bytes, 0 = half)"
                             : ""));
          buildDoor(dir(), leftover);
          const RunOutcome run = runUtility(sorter::runSortUtility, "QUORVEL.CFG 2", dir(), plan);
          ++tally.crashes;
          tally.torn += plan.action == FaultAction::TornCrash;
          tally.powerLosses += powerLoss;
          ASSERT_EQ(run.status, door::testing::kCrashExitStatus) << what << ": not reached";
          checkCards(tally, true, what);
          if (k >= 2 && ops[k - 2].operation == Operation::Link &&
              door::testing::describe(ops[k - 1]) == "remove CAT4.NEW") {
            // Placed by a link, and crashed before the staged name went: that name is left as
            // a second name of the whole new card file, and nothing else (the one trace a
            // crash leaves on such a file system; the man page says so).
            struct stat made {
            }, staged{};
            ASSERT_EQ(::lstat((dir() + "/" + kNewCardFile).c_str(), &made), 0) << what;
            ASSERT_EQ(::lstat((dir() + "/CAT4.NEW").c_str(), &staged), 0) << what;
            EXPECT_TRUE(made.st_ino == staged.st_ino && made.st_nlink == 2) << what;
            ::unlink((dir() + "/CAT4.NEW").c_str());
          }
          checkRerunSorts(what, sortedDoor, limits);
        }
      }
    }
  }

  ScratchDir scratch;
};

TEST_F(FaultSweep, TallyrixLosesNoCardWhateverOperationFailsOrCrashes) {
  Tally tally;
  struct Variant {
    const char* name;
    bool leftover;
    FaultPlan limits;
  };
  const Variant variants[] = {
      {"tallyrix", false, {}},
      {"tallyrix (leftover TALLYRIX.TMP)", true, {}},
      {"tallyrix (no unnamed files)", false, {.noUnnamedFiles = true}},
      {"tallyrix (no unnamed files, no rename that refuses to replace)",
       false,
       {.noUnnamedFiles = true, .noRenameNoReplace = true}},
      {"tallyrix (no unnamed files, no links, no rename that refuses to replace: FAT)",
       false,
       {.noUnnamedFiles = true, .noRenameNoReplace = true, .noLinks = true}},
  };
  for (const Variant& variant : variants) {
    SCOPED_TRACE(variant.name);
    sweepTallyrix(variant.name, variant.leftover, variant.limits, tally);
    if (HasFatalFailure()) return;
  }
  std::cout << "[fault sweep] tallyrix: " << tally.faulted
            << " runs with one operation failed (ENOSPC, EIO, EACCES); " << tally.crashes
            << " crash points (" << tally.torn << " torn writes, " << tally.powerLosses
            << " power losses); card files damaged or lost: " << tally.damagedOrLost << "\n";
  EXPECT_EQ(tally.damagedOrLost, 0);
}

TEST_F(FaultSweep, TheNewImageIsTheOwnersAloneUntilItTakesTheCardFilesPermissions) {
  // Stop the run (a sort by business name) at the first write of cards into tallyrix1.tmp:
  // whoever could open the file then could read every card written after.
  buildDoor(dir());
  const RunOutcome clean = runUtility(sorter::runSortUtility, "QUORVEL.CFG 3", dir(), {});
  ASSERT_EQ(clean.status, 0) << clean.out << clean.err;
  const auto& ops = clean.operations;
  const auto firstWrite = std::find_if(ops.begin(), ops.end(), [](const OperationRecord& op) {
    return (op.operation == Operation::WriteAt || op.operation == Operation::WritePieces) &&
           op.path == sorter::temporaryNameFor("CAT1.DAT");
  });
  ASSERT_NE(firstWrite, ops.end());
  buildDoor(dir());
  ASSERT_EQ(theDoor().front().permissions, 0644u);  // the first card file sorted
  ::umask(022);
  const FaultPlan plan{static_cast<std::uint64_t>(firstWrite - ops.begin() + 1),
                       FaultAction::Crash};
  ASSERT_EQ(runUtility(sorter::runSortUtility, "QUORVEL.CFG 3", dir(), plan).status,
            door::testing::kCrashExitStatus);
  struct stat st {};
  ASSERT_EQ(::stat((dir() + "/" + sorter::temporaryNameFor("CAT1.DAT")).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(FaultSweep, EveryImageOfABatchTakesItsCardFilesModeBeforeTheFirstIsFlushed) {
  // The images are created for their owner alone and take their card file's mode once written.
  // A mode given between two flushes dirties the inode block the images share again, and the
  // next flush writes it once more, a write of the disk for each image.
  buildDoor(dir());
  const RunOutcome clean = runUtility(sorter::runSortUtility, "QUORVEL.CFG 2", dir(), {});
  ASSERT_EQ(clean.status, 0) << clean.out << clean.err;
  std::size_t modesGiven = 0, lastMode = 0, firstFlush = clean.operations.size();
  for (std::size_t k = 0; k < clean.operations.size(); ++k) {
    const OperationRecord& op = clean.operations[k];
    if (!sorter::isTemporaryName(op.path)) continue;
    if (op.operation == Operation::SetPermissions) {
      ++modesGiven;
      lastMode = k;
    }
    if (op.operation == Operation::Sync) firstFlush = std::min(firstFlush, k);
  }
  // Every image sorted whose card file is not its owner's alone takes a mode.
  const auto toGive = std::count_if(theDoor().begin(), theDoor().end(), [](const CategoryImage& c) {
    return c.sorted != c.original && c.permissions != 0600;
  });
  ASSERT_GE(toGive, 2);
  EXPECT_EQ(modesGiven, static_cast<std::size_t>(toGive));
  EXPECT_LT(lastMode, firstFlush) << door::testing::describe(clean.operations[firstFlush]);
}

TEST_F(FaultSweep, AFailureInALaterCategoryOfABatchStillCommitsEveryImageBeforeIt) {
  // The three card files to sort are one batch: cat2.dat and CAT3.DAT are read and their
  // images written before CAT1.DAT is replaced. A failure of any operation on cat2.dat or
  // its temporary file, up to its rename, still leaves CAT1.DAT sorted, with "SORTED" only
  // for a card file durable under its name, and everything after it as it was.
  buildDoor(dir());
  const RunOutcome clean = runUtility(sorter::runSortUtility, "QUORVEL.CFG 2", dir(), {});
  ASSERT_EQ(clean.status, 0) << clean.out << clean.err;
  const auto& ops = clean.operations;
  const std::string secondTemporary = sorter::temporaryNameFor("cat2.dat");
  const std::string firstRename = "rename " + sorter::temporaryNameFor("CAT1.DAT") + " -> CAT1.DAT";
  const std::string secondRename = "rename " + secondTemporary + " -> cat2.dat";
  std::size_t renamed = 0, failed = 0;
  bool sorting = false;  // from the lock on CAT1.DAT: the census is over
  for (std::size_t k = 0; k < ops.size(); ++k) {
    const std::string what = door::testing::describe(ops[k]);
    sorting = sorting || ops[k].operation == Operation::LockFile;
    if (what == secondRename) break;
    if (what == firstRename) renamed = k + 1;
    if (!sorting || (ops[k].path != "cat2.dat" && ops[k].path != secondTemporary)) continue;
    SCOPED_TRACE("failing operation " + std::to_string(k + 1) + " (" + what + ")");
    ++failed;
    buildDoor(dir());
    const RunOutcome run = runUtility(sorter::runSortUtility, "QUORVEL.CFG 2", dir(),
                                      FaultPlan{k + 1, FaultAction::Fail, EIO});
    EXPECT_EQ(run.status, 3);
    EXPECT_TRUE(run.out.ends_with("Restaurants - SORTED\nAuto Repair - " + kTrapLine + "\n"))
        << run.out;
    EXPECT_EQ(stateOf(dir(), theDoor()[0]), CardState::Sorted);
    for (std::size_t i = 1; i < theDoor().size(); ++i)
      EXPECT_EQ(stateOf(dir(), theDoor()[i]), CardState::Original) << theDoor()[i].fileName;
    EXPECT_EQ(strayNames(dir(), false), std::vector<std::string>{});
  }
  EXPECT_GT(failed, 10u);
  // The one flush of the directory after the batch's renames failing: no "SORTED" for any.
  ASSERT_GT(renamed, 0u);
  std::size_t flush = renamed;
  while (flush < ops.size() && ops[flush].operation != Operation::SyncDirectory) ++flush;
  ASSERT_LT(flush, ops.size());
  std::size_t renamesBefore = 0;
  for (std::size_t k = 0; k < flush; ++k) renamesBefore += ops[k].operation == Operation::Rename;
  EXPECT_EQ(renamesBefore, 3u) << "the batch's three renames share one flush";
  buildDoor(dir());
  const RunOutcome run = runUtility(sorter::runSortUtility, "QUORVEL.CFG 2", dir(),
                                    FaultPlan{flush + 1, FaultAction::Fail, EIO});
  EXPECT_EQ(run.status, 3);
  EXPECT_TRUE(run.out.ends_with("\nRestaurants - " + kTrapLine + "\n")) << run.out;
  // Replaced for now all the same, and said so: a power cut may still bring the old ones back.
  for (const CategoryImage& category : theDoor()) {
    if (category.sorted == category.original) continue;
    EXPECT_NE(run.err.find(category.fileName +
                           ": replaced by its sorted card file, but the directory could not be "
                           "flushed, so a power cut may still bring back the old one"),
              std::string::npos)
        << run.err;
  }
}

// The system's files, with cat2.dat carrying an ACL that no new file can be given.
class AclNotCopied final : public door::testing::ForwardingEnv {
 public:
  // `flushFails`: the directory cannot be flushed either.
  explicit AclNotCopied(bool flushFails = false)
      : ForwardingEnv(door::systemEnv()), flushFails_(flushFails) {}
  door::Errno syncDirectory(const std::string& path) override {
    return flushFails_ ? EIO : inner().syncDirectory(path);
  }
  door::Errno listAttributes(const std::string& path, std::vector<std::string>& names) override {
    const door::Errno error = inner().listAttributes(path, names);
    if (!error && path == "cat2.dat") names.push_back(kAcl);
    return error;
  }
  door::Errno getAttribute(const std::string& path, const std::string& name,
                           std::string& value) override {
    if (path == "cat2.dat" && name == kAcl) {
      value = "an ACL";
      return 0;
    }
    return inner().getAttribute(path, name, value);
  }
  door::Errno setAttribute(door::FileHandle handle, const std::string& name,
                           const std::string& value) override {
    if (name == kAcl && value == "an ACL") return EINVAL;
    return inner().setAttribute(handle, name, value);
  }

 private:
  static constexpr const char* kAcl = "system.posix_acl_access";
  bool flushFails_;
};

TEST_F(FaultSweep, ACardFileWhoseAccessCannotBeKeptIsLeftUnsortedAndTheRestOfItsBatchSorted) {
  // Every image of the batch is flushed before the first rename; cat2.dat's cannot be given
  // its ACL, so it is dropped then, and the card files before and after it are replaced.
  buildDoor(dir());
  AclNotCopied env;
  door::testing::ConsoleCapture console;
  const int status =
      door::testing::runInDoor(sorter::runSortUtility, "QUORVEL.CFG 2", dir(), env, console);
  EXPECT_EQ(status, door::kExitKept);
  EXPECT_NE(console.out.find("\nRestaurants - SORTED\nAuto Repair - NOT SORTED\nLawyers - "
                             "SORTED\n"),
            std::string::npos)
      << console.out;
  EXPECT_TRUE(console.err.ends_with(
      "\ntallyrix: cat2.dat: left unsorted: its access control list could not be copied "
      "(Invalid argument)\n"))
      << console.err;
  EXPECT_EQ(stateOf(dir(), theDoor()[0]), CardState::Sorted);
  EXPECT_EQ(stateOf(dir(), theDoor()[1]), CardState::Original);
  EXPECT_EQ(stateOf(dir(), theDoor()[2]), CardState::Sorted);
  EXPECT_EQ(strayNames(dir(), false), std::vector<std::string>{});

  // The directory's flush failing as well: no line is shown after the trap's, but standard
  // error still tells what became of each card file of the batch.
  buildDoor(dir());
  AclNotCopied failing(true);
  door::testing::ConsoleCapture unflushed;
  EXPECT_EQ(
      door::testing::runInDoor(sorter::runSortUtility, "QUORVEL.CFG 2", dir(), failing, unflushed),
      3);
  EXPECT_TRUE(unflushed.out.ends_with("\nRestaurants - " + kTrapLine + "\n")) << unflushed.out;
  for (const std::string line :
       {"tallyrix: CAT1.DAT: replaced by its sorted card file, but the directory could not be "
        "flushed",
        "tallyrix: cat2.dat: left unsorted: its access control list could not be copied",
        "tallyrix: CAT3.DAT: replaced by its sorted card file, but the directory could not be "
        "flushed"})
    EXPECT_NE(unflushed.err.find(line), std::string::npos) << line << "\n" << unflushed.err;
}

// The system's files, with one card file put out of the way once the census has read it, for
// another kind of entry as the sort opens its first card file (the run's second open of one).
class ReplaceAfterCensus final : public door::testing::ForwardingEnv {
 public:
  ReplaceAfterCensus(std::string path, std::function<int(const char*)> make)
      : path_(std::move(path)), make_(std::move(make)) {}
  door::Errno open(const std::string& path, door::OpenMode mode,
                   door::FileHandle& handle) override {
    if (!replaced_ && isCardFile(path) && !opened_.insert(path).second) {
      replaced_ = true;
      if (::unlink(path_.c_str()) != 0 || make_(path_.c_str()) != 0) return errno;
    }
    return inner().open(path, mode, handle);
  }

 private:
  std::string path_;
  std::function<int(const char*)> make_;
  std::set<std::string> opened_;
  bool replaced_ = false;
};

TEST_F(FaultSweep, ACardFileThatIsNoLongerAPlainFileIsRefusedAndLeftAsItIs) {
  struct Case {
    std::string kind;
    std::function<int(const char*)> make;
    mode_t type;
  };
  const Case cases[] = {
      {"FIFO", [](const char* p) { return ::mkfifo(p, 0644); }, S_IFIFO},
      {"directory", [](const char* p) { return ::mkdir(p, 0755); }, S_IFDIR},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.kind);
    buildDoor(dir(), true);
    ReplaceAfterCensus env("cat2.dat", c.make);  // a sort by business name
    door::testing::ConsoleCapture console;
    const int status =
        door::testing::runInDoor(sorter::runSortUtility, "QUORVEL.CFG 3", dir(), env, console);
    EXPECT_EQ(status, 3) << console.out;
    EXPECT_TRUE(console.out.ends_with("Restaurants - SORTED\nAuto Repair - " + kTrapLine + "\n"))
        << console.out;
    EXPECT_NE(console.err.find("cat2.dat: is not a plain file"), std::string::npos) << console.err;
    struct stat st {};
    ASSERT_EQ(::lstat((dir() + "/cat2.dat").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & S_IFMT, c.type);
    // Category 1 was sorted before the refusal, the later ones are untouched, and no
    // temporary file remains, the leftover included.
    EXPECT_EQ(door::testing::readFile(dir() + "/CAT1.DAT"),
              door::testing::referenceSort(theDoor()[0].original, 3).value());
    for (std::size_t i = 2; i < theDoor().size(); ++i)
      EXPECT_EQ(stateOf(dir(), theDoor()[i]), CardState::Original) << theDoor()[i].fileName;
    EXPECT_EQ(door::testing::listDir(dir()),
              (std::vector<std::string>{"CAT1.DAT", "CAT3.DAT", "CAT4.DAT", kLoneCardFile,
                                        kConfigName, "cat2.dat"}));
  }
}

TEST_F(FaultSweep, PagewellNeverChangesACardFileWhateverOperationFailsOrCrashes) {
  buildDoor(dir());
  const RunOutcome clean = runUtility(printer::runPrintUtility, "QUORVEL.CFG", dir(), {});
  ASSERT_EQ(clean.status, 0) << clean.out << clean.err;
  const std::string listing = dir() + "/CARDS.TXT";
  ASSERT_TRUE(door::testing::fileExists(listing));
  const std::string cleanListing = door::testing::readFile(listing);
  const std::vector<OperationRecord>& ops = clean.operations;
  // A run that failed or crashed leaves no listing, or the start of the clean one (the clock
  // is the same for every run); after a failed write of the listing, a start that lacks at
  // least that write.
  int listingsLeft = 0;
  const auto checkListing = [&](const std::string& what, bool listingWriteFailed) {
    if (!door::testing::fileExists(listing)) return;
    ++listingsLeft;
    const std::string bytes = door::testing::readFile(listing);
    EXPECT_TRUE(cleanListing.starts_with(bytes))
        << what << ": CARDS.TXT holds " << bytes.size() << " bytes that do not begin the listing";
    if (listingWriteFailed) {
      EXPECT_LT(bytes.size(), cleanListing.size()) << what;
    }
  };
  const std::size_t firstCensusOp = censusStart(ops);
  ASSERT_LE(firstCensusOp, ops.size());

  Tally tally;
  for (const SweepError& error : kSweepErrors) {
    for (std::size_t k = 1; k <= ops.size(); ++k) {
      const std::string what = label("pagewell", k, ops, error.name);
      buildDoor(dir());
      const RunOutcome run = runUtility(printer::runPrintUtility, "QUORVEL.CFG", dir(),
                                        FaultPlan{k, FaultAction::Fail, error.error});
      ++tally.faulted;
      ASSERT_GE(run.operations.size(), k) << what << ": the run took another path";
      ASSERT_EQ(door::testing::describe(run.operations[k - 1]), door::testing::describe(ops[k - 1]))
          << what;
      if (k < firstCensusOp) {
        EXPECT_TRUE(run.status == 2 || run.status == 0) << what << ": status " << run.status;
      } else if (door::testing::describe(ops[k - 1]) == "close .") {
        // Releasing the directory lock the census took to create CAT4.DAT: nothing is lost.
        EXPECT_EQ(run.status, 0) << what << "\n" << run.out << run.err;
      } else {
        EXPECT_EQ(run.status, 3) << what << "\n" << run.out << run.err;
        EXPECT_TRUE(run.out.ends_with(kTrapLine + "\n")) << what << "\n" << run.out;
      }
      checkCards(tally, false, what);
      checkListing(what, door::testing::describe(ops[k - 1]) == "write CARDS.TXT");
      EXPECT_EQ(strayNames(dir(), true), std::vector<std::string>{}) << what;
    }
  }
  for (std::size_t k = 1; k <= ops.size(); ++k) {
    const bool isWrite = ops[k - 1].operation == Operation::WriteAt;
    const FaultAction action = isWrite ? FaultAction::TornCrash : FaultAction::Crash;
    const std::string what = label("pagewell", k, ops, "crash");
    buildDoor(dir());
    const RunOutcome run = runUtility(printer::runPrintUtility, "QUORVEL.CFG", dir(),
                                      FaultPlan{k, action, EIO, 0, true});
    ++tally.crashes;
    tally.torn += isWrite;
    ++tally.powerLosses;
    ASSERT_EQ(run.status, door::testing::kCrashExitStatus) << what << ": not reached";
    checkCards(tally, false, what);
    checkListing(what, false);
  }

  std::cout << "[fault sweep] pagewell: " << ops.size() << " file operations per run ("
            << operationCounts(ops) << ")\n";
  std::cout << "[fault sweep] pagewell: " << tally.faulted
            << " runs with one operation failed (ENOSPC, EIO, EACCES); " << tally.crashes
            << " crash points (" << tally.torn << " torn writes, " << tally.powerLosses
            << " power losses); card files changed, damaged or lost: " << tally.damagedOrLost
            << "; listings left, each the start of the clean one: " << listingsLeft << "\n";
  EXPECT_EQ(tally.damagedOrLost, 0);
}

}  // namespace

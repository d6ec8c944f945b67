// Every file operation of a tallyrix and a pagewell run, failed in turn with ENOSPC and EIO,
// and the process crashed at each one (whole, torn mid-write, and as a power loss that drops
// what was never synced). After each: no card file is lost or partial.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <filesystem>
#include <iostream>
#include <limits>
#include <string>
#include <vector>

#include "door/card_file.h"
#include "door/console.h"
#include "door/testing/door_fixture.h"
#include "door/testing/fault_env.h"
#include "door/testing/forwarding_env.h"
#include "door/text.h"
#include "door/utility.h"
#include "printer/print_utility.h"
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
using door::testing::Operation;
using door::testing::OperationRecord;
using door::testing::ScratchDir;

constexpr const char* kTrapLine = "An undetermined error has occured at Line 128.";
constexpr const char* kConfigName = "QUORVEL.CFG";

// One category's card file: its name on disk, its bytes now and after a sort by method 2.
struct CategoryImage {
  std::string fileName;
  unsigned permissions = 0644;
  std::string original;
  std::string sorted;
};

// The order a sort by descending date gives, worked out here from the dates alone: numbers
// largest first (-0 equal to +0), equal dates in file order, every NaN after every number.
std::vector<CardRecord> descendingByDate(const std::vector<CardRecord>& active) {
  std::vector<CardRecord> numbers, nans;
  for (const CardRecord& card : active)
    (std::isnan(card.cardDate) ? nans : numbers).push_back(card);
  std::stable_sort(numbers.begin(), numbers.end(), [](const CardRecord& a, const CardRecord& b) {
    return a.cardDate > b.cardDate;
  });
  numbers.insert(numbers.end(), nans.begin(), nans.end());
  return numbers;
}

// A door of three categories and a few hundred cards, every fifth record or so inactive, many
// equal dates, a NaN, both zeros and both infinities among them.
std::vector<CategoryImage> sweepDoor() {
  const std::vector<std::string> names = {"CAT1.DAT", "cat2.dat", "CAT3.DAT"};
  const std::vector<int> sizes = {130, 100, 70};
  const std::vector<unsigned> modes = {0644, 0640, 0600};
  std::vector<CategoryImage> door;
  for (std::size_t c = 0; c < names.size(); ++c) {
    std::vector<CardRecord> records, active;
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
      if (status == 1) active.push_back(records.back());
    }
    const CardRecord header = door::testing::makeHeader(static_cast<std::int16_t>(active.size()));
    door.push_back({names[c], modes[c], door::testing::cardFileBytes(header, records),
                    door::testing::cardFileBytes(header, descendingByDate(active))});
  }
  return door;
}

const std::vector<CategoryImage>& theDoor() {
  static const std::vector<CategoryImage> door = sweepDoor();
  return door;
}

std::string configFile() {
  return door::testing::configBytes("Quorvel Cards BBS", "Cards of the Month", "Node 1",
                                    {"Restaurants", "Auto Repair", "Lawyers", "Florists"});
}

// The card file of the fourth category, which the door lacks: every census creates it.
constexpr const char* kNewCardFile = "CAT4.DAT";

// A tallyrix.tmp an interrupted earlier run left, in another case of letters.
constexpr const char* kLeftoverName = "TALLYRIX.TMP";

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
  if (leftover) door::testing::writeFile(dir + "/" + kLeftoverName, std::string(1000, 'x'));
}

using Entry = door::UtilityEntry;

// The system's files under one fixed clock, so that every listing of the sweep has the same
// "As of" line.
class FixedClockEnv final : public door::testing::ForwardingEnv {
 public:
  door::LocalTime localTime() override { return {2026, 12, 22, 4, 30, 0}; }
};

struct RunOutcome {
  int status = -1;
  std::string out, err;
  std::vector<OperationRecord> operations;  // none when the run was crashed
};

// Runs a utility with `dir` as its working directory, its file operations through a FaultEnv
// with the plan and its console captured. A run that is to crash runs in a forked child, so
// the crash ends only the child; any other runs here, which is much faster (under the
// sanitizers above all).
RunOutcome runUtility(Entry entry, const std::string& tail, const std::string& dir,
                      const std::string& meta, const FaultPlan& plan) {
  RunOutcome outcome;
  const bool crashes = plan.action == FaultAction::Crash || plan.action == FaultAction::TornCrash;
  if (!crashes) {
    const std::string home = fs::current_path();
    if (::chdir(dir.c_str()) != 0) return outcome;
    {
      door::Console console(
          door::ConsoleMode{}, [&](std::string_view bytes) { outcome.out += bytes; },
          [&](std::string_view bytes) { outcome.err += bytes; }, [](int) {});
      FixedClockEnv clock;
      FaultEnv env(clock, plan);
      outcome.status = entry(tail, env, console);
      outcome.operations = env.operations();
    }
    if (::chdir(home.c_str()) != 0) outcome.status = -1;
    return outcome;
  }
  const std::string outPath = meta + "/out", errPath = meta + "/err";
  for (const std::string& path : {outPath, errPath}) ::unlink(path.c_str());
  outcome.status = door::testing::runInChild([&] {
    const int outFd = ::open(outPath.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    const int errFd = ::open(errPath.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    if (outFd < 0 || errFd < 0 || ::chdir(dir.c_str()) != 0) return 120;
    const auto sink = [](int fd) {
      return [fd](std::string_view bytes) { (void)!::write(fd, bytes.data(), bytes.size()); };
    };
    door::Console console(door::ConsoleMode{}, sink(outFd), sink(errFd), [](int) {});
    FixedClockEnv clock;
    FaultEnv env(clock, plan);
    return entry(tail, env, console);
  });
  if (door::testing::fileExists(outPath)) outcome.out = door::testing::readFile(outPath);
  if (door::testing::fileExists(errPath)) outcome.err = door::testing::readFile(errPath);
  return outcome;
}

bool isCardFile(const std::string& path) {
  for (const CategoryImage& category : theDoor())
    if (door::equalIgnoringAsciiCase(path, category.fileName)) return true;
  return false;
}

// The first operation of the census: before it only the configuration file is touched.
std::size_t censusStart(const std::vector<OperationRecord>& operations) {
  for (std::size_t k = 0; k < operations.size(); ++k)
    if (isCardFile(operations[k].path)) return k + 1;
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
  std::string meta() const { return scratch.path(); }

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
    // The card file the census creates is made whole or not at all, a crash or a failure at
    // any point included: missing, or its header record and nothing else.
    const std::string path = dir() + "/" + kNewCardFile;
    if (!door::testing::fileExists(path)) return;
    const std::string bytes = door::testing::readFile(path);
    if (bytes == door::testing::recordBytes(door::newHeaderRecord())) return;
    ++tally.damagedOrLost;
    ADD_FAILURE() << what << ": " << kNewCardFile << " holds " << bytes.size() << " bytes";
  }

  // A clean run of tallyrix after whatever happened: the fully sorted door, nothing left over.
  void checkRerunSorts(const std::string& what) {
    const RunOutcome rerun = runUtility(sorter::runSortUtility, "QUORVEL.CFG 2", dir(), meta(), {});
    EXPECT_EQ(rerun.status, 0) << what << ": rerun\n" << rerun.out << rerun.err;
    for (const CategoryImage& category : theDoor()) {
      EXPECT_EQ(stateOf(dir(), category), CardState::Sorted)
          << what << ": rerun, " << category.fileName;
      struct stat st {};
      ::lstat((dir() + "/" + category.fileName).c_str(), &st);
      EXPECT_EQ(st.st_mode & 07777, category.permissions) << what << ": " << category.fileName;
    }
    EXPECT_EQ(strayNames(dir(), false), std::vector<std::string>{}) << what << ": rerun";
  }

  // Fails every operation of a tallyrix run in turn, then crashes at each; `leftover` puts an
  // interrupted run's temporary file in the door first.
  void sweepTallyrix(bool leftover, Tally& tally) {
    const std::string variant = leftover ? "tallyrix (leftover TALLYRIX.TMP)" : "tallyrix";
    buildDoor(dir(), leftover);
    const RunOutcome clean = runUtility(sorter::runSortUtility, "QUORVEL.CFG 2", dir(), meta(), {});
    ASSERT_EQ(clean.status, 0) << clean.out << clean.err;
    for (const CategoryImage& category : theDoor())
      ASSERT_EQ(stateOf(dir(), category), CardState::Sorted) << category.fileName;
    ASSERT_EQ(strayNames(dir(), false), std::vector<std::string>{});
    const std::vector<OperationRecord>& ops = clean.operations;
    const std::size_t firstCensusOp = censusStart(ops);
    ASSERT_LE(firstCensusOp, ops.size());
    ASSERT_TRUE(std::any_of(ops.begin(), ops.end(), [](const OperationRecord& op) {
      return op.operation == Operation::Rename;
    })) << "a sort that renames nothing was not a rewrite";
    std::cout << "[fault sweep] " << variant << ": " << ops.size() << " file operations per run ("
              << operationCounts(ops) << ")\n";

    for (const door::Errno error : {ENOSPC, EIO}) {
      for (std::size_t k = 1; k <= ops.size(); ++k) {
        const std::string what = label(variant.c_str(), k, ops, error == ENOSPC ? "ENOSPC" : "EIO");
        buildDoor(dir(), leftover);
        const RunOutcome run = runUtility(sorter::runSortUtility, "QUORVEL.CFG 2", dir(), meta(),
                                          FaultPlan{k, FaultAction::Fail, error});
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
        } else if (door::testing::describe(ops[k - 1]) == "close .") {
          // Releasing the directory lock after the last category: the work is done and durable.
          EXPECT_EQ(run.status, 0) << what << "\n" << run.out << run.err;
          checkCards(tally, true, what);
        } else {
          EXPECT_EQ(run.status, 3) << what << "\n" << run.out << run.err;
          EXPECT_NE(run.out.find(kTrapLine), std::string::npos) << what << "\n" << run.out;
          checkCards(tally, true, what);
        }
        // A failed rewrite takes its temporary file away again; an old leftover may remain.
        EXPECT_EQ(strayNames(dir(), false, leftover), std::vector<std::string>{}) << what;
        checkRerunSorts(what);
      }
    }

    for (const bool powerLoss : {false, true}) {
      for (std::size_t k = 1; k <= ops.size(); ++k) {
        // A whole crash before the operation; at a write also torn ones: 1 byte, one record,
        // half of the write.
        std::vector<FaultPlan> plans = {{k, FaultAction::Crash, EIO, 0, powerLoss}};
        if (ops[k - 1].operation == Operation::WriteAt)
          for (const std::size_t torn : {std::size_t{1}, door::kRecordSize, std::size_t{0}})
            plans.push_back({k, FaultAction::TornCrash, EIO, torn, powerLoss});
        for (const FaultPlan& plan : plans) {
          const std::string what =
              label(variant.c_str(), k, ops,
                    std::string(powerLoss ? "power loss" : "crash") +
                        (plan.action == FaultAction::TornCrash
                             ? " mid-write (" + std::to_string(plan.tornBytes) + " bytes, 0 = half)"
                             : ""));
          buildDoor(dir(), leftover);
          const RunOutcome run =
              runUtility(sorter::runSortUtility, "QUORVEL.CFG 2", dir(), meta(), plan);
          ++tally.crashes;
          tally.torn += plan.action == FaultAction::TornCrash;
          tally.powerLosses += powerLoss;
          ASSERT_EQ(run.status, door::testing::kCrashExitStatus) << what << ": not reached";
          checkCards(tally, true, what);
          checkRerunSorts(what);
        }
      }
    }
  }

  ScratchDir scratch;
};

TEST_F(FaultSweep, TallyrixLosesNoCardWhateverOperationFailsOrCrashes) {
  Tally tally;
  for (const bool leftover : {false, true}) {
    SCOPED_TRACE(leftover ? "with a leftover temporary file" : "in a clean door");
    sweepTallyrix(leftover, tally);
    if (HasFatalFailure()) return;
  }
  std::cout << "[fault sweep] tallyrix: " << tally.faulted
            << " runs with one operation failed (ENOSPC, EIO); " << tally.crashes
            << " crash points (" << tally.torn << " torn writes, " << tally.powerLosses
            << " power losses); card files damaged or lost: " << tally.damagedOrLost << "\n";
  EXPECT_EQ(tally.damagedOrLost, 0);
}

TEST_F(FaultSweep, PagewellNeverChangesACardFileWhateverOperationFailsOrCrashes) {
  buildDoor(dir());
  const RunOutcome clean = runUtility(printer::runPrintUtility, "QUORVEL.CFG", dir(), meta(), {});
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
  for (const door::Errno error : {ENOSPC, EIO}) {
    for (std::size_t k = 1; k <= ops.size(); ++k) {
      const std::string what = label("pagewell", k, ops, error == ENOSPC ? "ENOSPC" : "EIO");
      buildDoor(dir());
      const RunOutcome run = runUtility(printer::runPrintUtility, "QUORVEL.CFG", dir(), meta(),
                                        FaultPlan{k, FaultAction::Fail, error});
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
        EXPECT_NE(run.out.find(kTrapLine), std::string::npos) << what << "\n" << run.out;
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
    const RunOutcome run = runUtility(printer::runPrintUtility, "QUORVEL.CFG", dir(), meta(),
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
            << " runs with one operation failed (ENOSPC, EIO); " << tally.crashes
            << " crash points (" << tally.torn << " torn writes, " << tally.powerLosses
            << " power losses); card files changed, damaged or lost: " << tally.damagedOrLost
            << "; listings left, each the start of the clean one: " << listingsLeft << "\n";
  EXPECT_EQ(tally.damagedOrLost, 0);
}

}  // namespace

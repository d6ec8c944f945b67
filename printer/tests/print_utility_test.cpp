#include "printer/print_utility.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <optional>

#include <sys/stat.h>

#include "door/testing/door_fixture.h"
#include "door/testing/fault_env.h"
#include "door/testing/forwarding_env.h"
#include "door/utility.h"
#include "printer/listing_writer.h"
#include "printer/tests/sample_door.h"

namespace printer {
namespace {

using door::testing::cardFileBytes;
using door::testing::CardSpec;
using door::testing::configBytes;
using door::testing::FaultAction;
using door::testing::FaultPlan;
using door::testing::kTrapLine;
using door::testing::makeCard;
using door::testing::makeHeader;
using door::testing::Operation;
using door::testing::readFile;
using door::testing::ScratchDir;
using door::testing::writeFile;
using testing::listingLines;

// Runs pagewell in-process in a scratch door directory, on a captured console, its files
// through a FaultEnv with the given plan.
class PrintRunTest : public ::testing::Test {
 protected:
  int run(const std::string& tail, const FaultPlan& plan = {}, bool terminal = true,
          door::Env& inner = door::systemEnv()) {
    door::testing::FaultEnv env(inner, plan);
    if (clock_) env.fixClock(*clock_);
    const int status = door::testing::runInDoor(runPrintUtility, tail, dir_.path(), env, screen_,
                                                {.terminal = terminal, .escapes = terminal});
    openFiles_ = env.openFiles();
    return status;
  }

  // The plan that fails the `after`+1-th operation of the kind on the file with `error`.
  static FaultPlan failing(Operation operation, const std::string& path, std::uint64_t after,
                           door::Errno error) {
    return {.at = after + 1,
            .action = FaultAction::Fail,
            .error = error,
            .operation = operation,
            .path = path};
  }

  void writeCategories(const std::vector<std::vector<door::CardRecord>>& categories,
                       const std::vector<std::int16_t>& counts) {
    std::vector<std::string> names;
    for (std::size_t i = 0; i < counts.size(); ++i) {
      names.push_back("Category " + std::to_string(i + 1));
      writeFile(dir_.file(door::cardFileName(i + 1)),
                cardFileBytes(makeHeader(counts[i]), categories[i]));
    }
    writeFile(dir_.file("QUORVEL.CFG"), configBytes("Provider", "Title", "(555) 555-5555", names));
  }

  ScratchDir dir_;
  std::optional<door::LocalTime> clock_;
  door::testing::ConsoleCapture screen_;
  std::size_t openFiles_ = 0;  // files the last run left open
};

TEST_F(PrintRunTest, WholeListingMatchesTheExpectedFileByteForByte) {
  testing::writeSampleDoor(dir_);
  clock_ = testing::kSampleClock;
  ASSERT_EQ(run("QUORVEL.CFG"), door::kExitDone) << screen_.err;
  EXPECT_EQ(readFile(dir_.file("CARDS.TXT")), testing::expectedSampleListing());
  EXPECT_EQ(openFiles_, 0u);
}

TEST_F(PrintRunTest, NothingActiveRingsTwiceWaitsFiveSecondsAndLeavesTheListingAlone) {
  const struct {
    const char* what;
    std::vector<std::int16_t> counts;
  } cases[] = {{"all at count 0", {0, 0}}, {"no categories", {}}, {"counts summing to 0", {3, -3}}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<std::vector<door::CardRecord>> cards(c.counts.size(),
                                                     {makeCard(CardSpec{.businessName = "x"})});
    writeCategories(cards, c.counts);
    writeFile(dir_.file("CARDS.TXT"), "an earlier listing\r\n");
    screen_ = {};
    EXPECT_EQ(run("QUORVEL.CFG"), door::kExitDone);
    const std::string tail = "\a" + std::string(23, ' ') + std::string(kNoCardsText) + "\n\a";
    ASSERT_GE(screen_.out.size(), tail.size());
    EXPECT_EQ(screen_.out.substr(screen_.out.size() - tail.size()), tail);
    EXPECT_EQ(screen_.waits, std::vector<int>{5});
    EXPECT_EQ(readFile(dir_.file("CARDS.TXT")), "an earlier listing\r\n");
  }
}

TEST_F(PrintRunTest, AnEmptyTailShowsTheUsageAtRowTwelveAndTouchesNoFile) {
  for (const std::string tail : {"", "   "}) {
    screen_ = {};
    EXPECT_EQ(run(tail), door::kExitUsage);
    EXPECT_EQ(screen_.out, "\x1b[H\x1b[2J\x1b[12;1H" + std::string(kUsageText) + "\n\a");
  }
  EXPECT_TRUE(door::testing::listDir(dir_.path()).empty());
}

TEST_F(PrintRunTest, ACardFileReadFailureKeepsEveryLineGivenToTheListing) {
  testing::writeSampleDoor(dir_);
  clock_ = testing::kSampleClock;
  // The census reads each header once; the scan's first read of CAT3.DAT fails.
  EXPECT_EQ(run("QUORVEL.CFG", failing(Operation::ReadAt, "CAT3.DAT", 1, EIO)), door::kExitTrap);
  EXPECT_NE(screen_.out.find(kTrapLine + "\n"), std::string::npos);
  EXPECT_NE(screen_.err.find("CAT3.DAT"), std::string::npos);
  // Header, the first category's head and two boxes, and the head of category 3.
  const auto expected = listingLines(testing::expectedSampleListing());
  const auto written = listingLines(readFile(dir_.file("CARDS.TXT")));
  ASSERT_EQ(written.size(), 14u + 7 + 2 * 19 + 7);
  EXPECT_TRUE(std::equal(written.begin(), written.end(), expected.begin()));
  EXPECT_EQ(openFiles_, 0u);
}

TEST_F(PrintRunTest, ListingFailuresGoToTheTrap) {
  const struct {
    const char* what;
    Operation operation;
    door::Errno error;
  } cases[] = {{"creating CARDS.TXT", Operation::Open, EACCES},
               {"reserving room for CARDS.TXT", Operation::ReserveSpace, ENOSPC},
               {"writing CARDS.TXT", Operation::WriteAt, ENOSPC},
               {"closing CARDS.TXT", Operation::Close, EIO}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    testing::writeSampleDoor(dir_);
    screen_ = {};
    EXPECT_EQ(run("QUORVEL.CFG", failing(c.operation, "CARDS.TXT", 0, c.error)), door::kExitTrap);
    EXPECT_NE(screen_.out.find(kTrapLine + "\n"), std::string::npos);
    EXPECT_EQ(screen_.out.find("DONE"), std::string::npos);
    EXPECT_NE(screen_.err.find("CARDS.TXT"), std::string::npos);
    EXPECT_EQ(openFiles_, 0u);
  }
}

TEST_F(PrintRunTest, AFailedWriteOfTheListingIsNotRetriedOnTheWayOut) {
  // 2000 boxes of 1345 bytes: the listing goes out in pieces of 1 MiB while the cards are read.
  const std::vector<door::CardRecord> cards(2000, makeCard(CardSpec{.businessName = "Boxed"}));
  writeCategories({cards}, {2000});
  clock_ = testing::kSampleClock;
  ASSERT_EQ(run("QUORVEL.CFG"), door::kExitDone);
  const std::string clean = readFile(dir_.file("CARDS.TXT"));
  ASSERT_GT(clean.size(), 2 * kListingChunk);

  for (const int piecesWritten : {0, 1}) {
    SCOPED_TRACE("the write of piece " + std::to_string(piecesWritten + 1) + " fails");
    screen_ = {};
    EXPECT_EQ(run("QUORVEL.CFG", failing(Operation::WriteAt, "CARDS.TXT",
                                         static_cast<std::uint64_t>(piecesWritten), ENOSPC)),
              door::kExitTrap);
    EXPECT_NE(screen_.out.find(kTrapLine + "\n"), std::string::npos);
    // The file ends where the failure struck: the pieces written before it, nothing after,
    // and the room reserved for the rest is given back.
    const std::string written = readFile(dir_.file("CARDS.TXT"));
    EXPECT_EQ(written.size(), static_cast<std::size_t>(piecesWritten) * kListingChunk);
    EXPECT_EQ(written, clean.substr(0, written.size()));
    EXPECT_EQ(openFiles_, 0u);
    struct stat st {};
    ASSERT_EQ(::stat(dir_.file("CARDS.TXT").c_str(), &st), 0);
    EXPECT_LE(static_cast<std::uint64_t>(st.st_blocks) * 512, written.size() + 256 * 1024);
  }

  // A write that stores part of its piece before it fails (a file size limit, a disk filling
  // up): none of that piece is left.
  class PartOfTheSecondPiece final : public door::testing::ForwardingEnv {
   public:
    door::Errno writeAt(door::FileHandle handle, std::uint64_t offset, const void* bytes,
                        std::size_t size) override {
      if (offset == 0) return ForwardingEnv::writeAt(handle, offset, bytes, size);
      ForwardingEnv::writeAt(handle, offset, bytes, size / 2);
      return EFBIG;
    }
  } torn;
  screen_ = {};
  EXPECT_EQ(run("QUORVEL.CFG", {}, false, torn), door::kExitTrap);
  EXPECT_EQ(readFile(dir_.file("CARDS.TXT")), clean.substr(0, kListingChunk));
}

// The listing's blocks are reserved for every counted card the card file can hold; what a
// shorter listing leaves of them is released, when the scan ends early and when a failure
// abandons the listing, and a failed release is a failure of the run like any other.
TEST_F(PrintRunTest, RoomReservedPastAShorterListingIsReleased) {
  // 300 active cards, then 700 deleted ones the listing passes over.
  std::vector<door::CardRecord> cards(300, makeCard(CardSpec{.businessName = "Few"}));
  cards.resize(1000, makeCard(CardSpec{.status = 0, .businessName = "Gone"}));
  const struct {
    const char* what;
    FaultPlan plan;
    int status;
    std::size_t boxes;  // in the listing left
    bool released;
  } cases[] = {
      {"deleted cards leave the listing short", {}, door::kExitDone, 300, true},
      // The census reads the header; the scan's second read of 256 records fails.
      {"a failed read abandons the listing", failing(Operation::ReadAt, "CAT1.DAT", 2, EIO),
       door::kExitTrap, 256, true},
      {"the release fails", failing(Operation::Resize, "CARDS.TXT", 0, EIO), door::kExitTrap, 300,
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    writeCategories({cards}, {5000});  // 700 boxes, some 940 KB, reserved and never come
    screen_ = {};
    EXPECT_EQ(run("QUORVEL.CFG", c.plan, false), c.status);
    EXPECT_EQ(openFiles_, 0u);
    const std::string listing = readFile(dir_.file("CARDS.TXT"));
    EXPECT_EQ(listingLines(listing).size(), 14u + 7 + c.boxes * 19);
    if (!c.released) continue;
    struct stat st {};
    ASSERT_EQ(::stat(dir_.file("CARDS.TXT").c_str(), &st), 0);
    // Whole blocks, and a little the file system may keep ahead of the end.
    EXPECT_LE(static_cast<std::uint64_t>(st.st_blocks) * 512, listing.size() + 256 * 1024);
  }
}

// A reservation that takes part of the room and then fails for lack of space, as ext4's does:
// what it took is given back, and the listing is left as far as it was written.
TEST_F(PrintRunTest, RoomTakenByAFailedReservationIsGivenBack) {
  const std::vector<door::CardRecord> cards(2000, makeCard(CardSpec{.businessName = "Boxed"}));
  writeCategories({cards}, {2000});
  class PartOfTheRoom final : public door::testing::ForwardingEnv {
   public:
    door::Errno reserveSpace(door::FileHandle handle, std::uint64_t size) override {
      ForwardingEnv::reserveSpace(handle, size / 2);
      return ENOSPC;
    }
  } env;
  EXPECT_EQ(run("QUORVEL.CFG", {}, false, env), door::kExitTrap);
  const std::string listing = readFile(dir_.file("CARDS.TXT"));
  struct stat st {};
  ASSERT_EQ(::stat(dir_.file("CARDS.TXT").c_str(), &st), 0);
  EXPECT_LE(static_cast<std::uint64_t>(st.st_blocks) * 512, listing.size() + 256 * 1024);
  EXPECT_NE(screen_.err.find("CARDS.TXT: No space left on device"), std::string::npos)
      << screen_.err;
}

// Passes every operation on, noting the most room a reservation asked for.
class ReservationLog final : public door::testing::ForwardingEnv {
 public:
  door::Errno reserveSpace(door::FileHandle handle, std::uint64_t size) override {
    largest = std::max(largest, size);
    return ForwardingEnv::reserveSpace(handle, size);
  }
  std::uint64_t largest = 0;
};

// A header may count far more cards than its file holds: the room reserved is for the cards the
// file can hold, which here is exactly the listing written.
TEST_F(PrintRunTest, RoomIsReservedForNoMoreCardsThanTheCardFileHolds) {
  const door::CardRecord card = makeCard(CardSpec{.businessName = "Held"});
  const struct {
    const char* what;
    std::int16_t count;
    std::size_t cards;
    std::size_t partialBytes;  // of a last record cut short
    std::size_t boxes;
  } cases[] = {
      {"a count of 32767 over three cards", 32767, 3, 0, 3},
      {"a count of 32767 over the header alone", 32767, 0, 0, 0},
      {"a last record cut short is no card", 5, 2, door::kRecordSize - 2, 2},
      {"a count below the cards held", 2, 3, 0, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::vector<door::CardRecord> cards(c.cards, card);
    writeCategories({cards}, {c.count});
    writeFile(dir_.file("CAT1.DAT"),
              cardFileBytes(makeHeader(c.count), cards) + std::string(c.partialBytes, '\x01'));
    ReservationLog log;
    EXPECT_EQ(run("QUORVEL.CFG", {}, false, log), door::kExitDone);
    const std::string listing = readFile(dir_.file("CARDS.TXT"));
    EXPECT_EQ(listingLines(listing).size(), 14u + 7 + c.boxes * 19);
    EXPECT_EQ(log.largest, listing.size());
  }
}

TEST_F(PrintRunTest, ACardFileGoneSinceTheCensusIsPassedOver) {
  testing::writeSampleDoor(dir_);
  clock_ = testing::kSampleClock;
  // The census opens it first.
  EXPECT_EQ(run("QUORVEL.CFG", failing(Operation::Open, "CAT1.DAT", 1, ENOENT)), door::kExitDone);
  const auto expected = listingLines(testing::expectedSampleListing());
  const auto written = listingLines(readFile(dir_.file("CARDS.TXT")));
  // The first category keeps its head and lists nothing; the rest is as usual.
  ASSERT_EQ(written.size(), expected.size() - 2 * 19);
  EXPECT_TRUE(std::equal(written.begin(), written.begin() + 21, expected.begin()));
  EXPECT_TRUE(std::equal(written.begin() + 21, written.end(), expected.begin() + 21 + 2 * 19));
}

// The progress lines drawn, in order.
std::vector<std::string> progressLines(const std::string& out) {
  std::vector<std::string> lines;
  const std::string move = "\x1b[20;1H";
  for (std::size_t at = out.find(move); at != std::string::npos; at = out.find(move, at + 1)) {
    const std::size_t start = at + move.size();
    lines.push_back(out.substr(start, out.find('\n', start) - start));
  }
  return lines;
}

TEST_F(PrintRunTest, ProgressIsThinnedButTheLastCardsLineIsAlwaysDrawn) {
  const int perCategory = 2500;
  std::vector<door::CardRecord> cards(perCategory, makeCard(CardSpec{.businessName = "Card"}));
  writeCategories({cards, cards}, {perCategory, perCategory});
  const auto started = std::chrono::steady_clock::now();
  ASSERT_EQ(run("QUORVEL.CFG"), door::kExitDone);
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();

  const auto lines = progressLines(screen_.out);
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.front(), std::string(31, ' ') + "Printing 1 of 5000");
  EXPECT_EQ(lines.back(), std::string(30, ' ') + "Printing 5000 of 5000");
  // At most 25 redraws a second of the run, and the forced last one.
  EXPECT_LE(static_cast<double>(lines.size()), seconds * 25 + 2);
  const std::string done = "\n\n" + std::string(38, ' ') + "DONE\n";
  EXPECT_EQ(screen_.out.substr(screen_.out.size() - done.size()), done);
}

TEST_F(PrintRunTest, AScanShortOfItsCountDrawsTheLastCardFoundAndFinishes) {
  std::vector<door::CardRecord> cards = {makeCard(CardSpec{.businessName = "One"}),
                                         makeCard(CardSpec{.businessName = "Two"})};
  writeCategories({cards}, {5});
  {
    // A trailing partial record is the end of the file.
    std::string bytes = readFile(dir_.file("CAT1.DAT"));
    writeFile(dir_.file("CAT1.DAT"), bytes + std::string(300, 'p'));
  }
  ASSERT_EQ(run("QUORVEL.CFG", {}, false), door::kExitDone);
  EXPECT_EQ(listingLines(readFile(dir_.file("CARDS.TXT"))).size(), 14u + 7 + 2 * 19);
  const std::string last =
      std::string(32, ' ') + "Printing 2 of 5\n\n" + std::string(38, ' ') + "DONE\n";
  EXPECT_EQ(screen_.out.substr(screen_.out.size() - last.size()), last);
}

}  // namespace
}  // namespace printer

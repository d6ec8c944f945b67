/*
 * Generates small doors in scratch directories and reads them back, the configuration through
 * readDoorConfig and the card files through factsOf. The braces after each path fill DoorShape in
 * order: categories, cards, inactiveEvery, seed.
 */
#include "bench/door_generator.h"

#include <gtest/gtest.h>

#include <set>

#include "door/card_file.h"
#include "door/door_config.h"
#include "door/testing/door_fixture.h"

namespace door::bench {
namespace {

using door::testing::readFile;
using door::testing::ScratchDir;

struct CardFileFacts {
  std::int16_t headerCount = 0;
  std::size_t active = 0;
  std::size_t inactiveBeforeLastActive = 0;
  std::size_t recordsAfterLastActive = 0;
  std::set<double> dates;
  std::size_t theNames = 0;
};

// Walks the records after the header once. An active card stores the inactive count so far and
// resets the count of records after it, so what remains at the end describes the last active card.
// For active, inactive, active and three inactive, that gives 1 before and 3 after.
CardFileFacts factsOf(const std::string& bytes) {
  CardFileFacts f;
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  f.headerCount = decodeStatus(p);
  std::size_t inactiveSeen = 0;
  for (std::size_t at = kRecordSize; at < bytes.size(); at += kRecordSize) {
    const CardRecord card = decodeRecord(p + at);
    if (card.status != 1) {
      ++inactiveSeen;
      ++f.recordsAfterLastActive;
      continue;
    }
    ++f.active;
    f.inactiveBeforeLastActive = inactiveSeen;
    f.recordsAfterLastActive = 0;
    f.dates.insert(card.cardDate);
    // The blank is part of the comparison, so "Theatre" names and the lower-case "the " do not
    // count.
    if (card.businessName.compare(0, 4, "The ") == 0) ++f.theNames;
  }
  return f;
}

TEST(DoorGenerator, WritesAConfigurationAndOneCardFilePerCategory) {
  ScratchDir dir;
  generateDoor(dir.path(), {3, 200, 10, 7});
  const ConfigResult config = readDoorConfig(systemEnv(), dir.file("QUORVEL.CFG"));
  ASSERT_TRUE(config.ok) << config.reason;
  EXPECT_EQ(config.config.categoryNames.size(), 3u);
  EXPECT_FALSE(config.config.listingTitle.empty());

  for (std::size_t c = 1; c <= 3; ++c) {
    const std::string bytes = readFile(dir.file(cardFileName(c)));
    // factsOf steps by whole records, so a partial one at the end would be decoded past the
    // buffer.
    ASSERT_EQ(bytes.size() % kRecordSize, 0u);
    const CardFileFacts f = factsOf(bytes);
    EXPECT_EQ(f.headerCount, 200) << c;
    EXPECT_EQ(f.active, 200u) << c;
    EXPECT_GT(f.inactiveBeforeLastActive, 5u) << c;  // about one in ten
    EXPECT_LT(f.inactiveBeforeLastActive, 50u) << c;
    EXPECT_EQ(f.recordsAfterLastActive, 3u) << c;
    // The generator has only 200 / 3 + 2 = 68 dates to choose from here, well under the limit.
    EXPECT_LT(f.dates.size(), 150u) << c;  // equal dates occur
    EXPECT_GT(f.theNames, 0u) << c;
  }
}

TEST(DoorGenerator, TheSameSeedGivesTheSameBytes) {
  ScratchDir a, b, c;
  generateDoor(a.path(), {1, 50, 10, 11});
  generateDoor(b.path(), {1, 50, 10, 11});
  // Differs from the other two in the seed alone.
  generateDoor(c.path(), {1, 50, 10, 12});
  EXPECT_EQ(readFile(a.file("CAT1.DAT")), readFile(b.file("CAT1.DAT")));
  EXPECT_NE(readFile(a.file("CAT1.DAT")), readFile(c.file("CAT1.DAT")));
}

TEST(DoorGenerator, RefusesMoreCardsThanAHeaderCanCount) {
  ScratchDir dir;
  // One more than a signed 16-bit count can hold; the next line asks for one category over the
  // limit of 30.
  EXPECT_THROW(generateDoor(dir.path(), {1, 32768, 10, 1}), std::runtime_error);
  EXPECT_THROW(generateDoor(dir.path(), {31, 1, 10, 1}), std::runtime_error);
}

}  // namespace
}  // namespace door::bench

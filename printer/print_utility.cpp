#include "printer/print_utility.h"

#include <cerrno>
#include <chrono>

#include "door/card_file.h"
#include "door/console_frame.h"
#include "door/door_config.h"
#include "door/text.h"
#include "door/utility.h"
#include "printer/listing_writer.h"

namespace printer {

namespace {

using Clock = std::chrono::steady_clock;

// The progress line is redrawn at most this often, at a terminal and in plain output alike, so
// that tens of thousands of cards are not held up by the console; the last card's line is
// always drawn.
constexpr auto kRedrawInterval = std::chrono::milliseconds(40);

// The clock is looked at once every this many cards; a card takes about a microsecond.
constexpr int kCardsPerClockLook = 16;

struct ProgressPace {
  Clock::time_point nextDraw{};
  std::int64_t drawnCount = 0;
  int untilClockLook = 1;  // the first card looks, and is drawn
};

void paceProgress(door::Console& console, ProgressPace& pace, std::int64_t printedCount,
                  std::int64_t totalActive) {
  const bool last = printedCount == totalActive;
  if (--pace.untilClockLook > 0 && !last) return;
  pace.untilClockLook = kCardsPerClockLook;
  const Clock::time_point now = Clock::now();
  if (now < pace.nextDraw && !last) return;
  showProgress(console, printedCount, totalActive);
  pace.drawnCount = printedCount;
  pace.nextDraw = now + kRedrawInterval;
}

// Lists the active cards of one category in file order, as many as its header counts. The
// scan also ends at the end of the file, a trailing partial record included.
void listCategory(door::Env& env, const std::string& fileName, std::int64_t activeCount,
                  ListingWriter& listing, door::Console& console, ProgressPace& pace,
                  std::int64_t& printedCount, std::int64_t totalActive) {
  door::CardFile file;
  try {
    file = door::openCardFile(env, fileName, door::CardAccess::Read);
  } catch (const door::DoorFailure& failure) {
    // A card file gone since the census is passed over, as the trap passes over every
    // missing file; its category lists nothing.
    if (failure.error == ENOENT) return;
    throw;
  }
  try {
    door::RecordScanner scanner(file, 2);
    std::int64_t found = 0;
    std::int64_t recordNumber = 0;
    while (found < activeCount) {
      const unsigned char* record = scanner.next(recordNumber);
      if (record == nullptr) break;
      if (door::decodeStatus(record) != 1) continue;
      ++printedCount;
      paceProgress(console, pace, printedCount, totalActive);
      writeCardBox(listing, record);
      ++found;
    }
  } catch (const door::DoorFailure&) {
    env.close(file.handle);
    throw;
  }
  door::closeCardFile(file);
}

int listCards(const door::DoorConfig& config, door::FailureTrap& trap, door::Env& env,
              door::Console& console, ListingWriter& listing) {
  const door::CategoryCensus census = door::takeCensus(env, config, trap);
  door::drawBanner(console, door::kPrintTitle, config);
  door::skipLines(console, 2);

  if (census.totalActive == 0) {
    console.bell();
    console.write(pageCentered(kNoCardsText));
    console.endLine();
    console.bell();
    console.waitForKey(5);
    return door::kExitDone;
  }

  listing = openListing(env);
  writeListingHeader(listing, config);
  std::int64_t printedCount = 0;
  ProgressPace pace;
  for (std::size_t i = 1; i <= census.categoryCount; ++i) {
    if (census.activeCount[i] <= 0) continue;
    writeCategoryHead(listing, config.categoryNames[i - 1]);
    listCategory(env, census.fileName[i], census.activeCount[i], listing, console, pace,
                 printedCount, census.totalActive);
  }
  // The final screen shows the last card listed, however the redraws were thinned.
  if (pace.drawnCount != printedCount) showProgress(console, printedCount, census.totalActive);
  closeListing(listing);

  console.endLine();
  console.write(pageCentered("DONE"));
  console.endLine();
  return door::kExitDone;
}

}  // namespace

std::string numberText(std::int64_t value) {
  return value >= 0 ? " " + std::to_string(value) : std::to_string(value);
}

void showProgress(door::Console& console, std::int64_t printedCount, std::int64_t totalActive) {
  console.moveCursor(20);
  console.write(
      pageCentered("Printing" + numberText(printedCount) + " of" + numberText(totalActive)));
  console.endLine();
}

int runPrintUtility(const std::string& commandTail, door::Env& env, door::Console& console) {
  const std::string_view tail = door::trimSpaces(commandTail);
  if (tail.empty()) {
    console.clearScreen();
    console.moveCursor(12);
    console.write(kUsageText);
    console.endLine();
    console.bell();
    console.flush();
    return door::kExitUsage;
  }

  const std::string configName(tail);
  const door::ConfigResult read = door::readDoorConfig(env, configName);
  if (!read.ok) return door::reportConfigFailure(console, kProgramName, configName, read.reason);

  door::FailureTrap trap;
  ListingWriter listing;
  try {
    return listCards(read.config, trap, env, console, listing);
  } catch (const door::DoorFailure& failure) {
    // What was given to the listing before the failure stays in it.
    abandonListing(listing);
    return door::reportTrap(console, trap, failure, kProgramName);
  }
}

}  // namespace printer

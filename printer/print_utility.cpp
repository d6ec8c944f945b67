#include "printer/print_utility.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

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
  std::optional<door::CardFile> file = door::openCountedCardFile(env, fileName);
  if (!file) return;  // gone since the census: its category lists nothing
  // A door writing the file holds a write lock on it: the read lock waits for it, so no card
  // is listed torn half-way through a write.
  door::lockCardFile(*file, door::LockKind::Read, "the listing stops here");
  door::RecordScanner scanner(*file, 2);
  door::ListingRule rule{.count = activeCount};
  std::int64_t recordNumber = 0;
  while (!rule.complete()) {
    const unsigned char* record = scanner.next(recordNumber);
    if (record == nullptr) break;
    if (!rule.lists(record)) continue;
    ++printedCount;
    paceProgress(console, pace, printedCount, totalActive);
    writeCardBox(listing, record);
  }
  file->close();
}

// Whether category i has a section in the listing: only one with active cards does.
bool listsCategory(const door::CategoryCensus& census, std::size_t i) {
  return census.activeCount[i] > 0;
}

// The most cards category i can list: its count, but no more than the records its card file
// held past the header when the census read it, whatever the header claims.
std::uint64_t listableCards(const door::CategoryCensus& census, std::size_t i) {
  const std::uint64_t records = census.fileSize[i] / door::kRecordSize;
  return std::min(static_cast<std::uint64_t>(census.activeCount[i]), records > 0 ? records - 1 : 0);
}

// The listing after the banner: its header, then each counted category's head and cards.
void listCards(door::Env& env, door::Console& console, const door::DoorConfig& config,
               const door::CategoryCensus& census) {
  ListingWriter listing = openListing(env);
  writeListingHeader(listing, config);
  // The file's blocks for the whole listing, as if every card the card files can hold is found.
  std::uint64_t rest = 0;
  std::string head;
  for (std::size_t i = 1; i <= census.categoryCount; ++i) {
    if (!listsCategory(census, i)) continue;
    head.clear();
    appendCategoryHead(head, config.categoryNames[i - 1]);
    rest += head.size() + listableCards(census, i) * cardBoxSize();
  }
  reserveListing(listing, rest);
  std::int64_t printedCount = 0;
  ProgressPace pace;
  for (std::size_t i = 1; i <= census.categoryCount; ++i) {
    if (!listsCategory(census, i)) continue;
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
}

void centerOnPage(door::Console& console, std::string_view text) {
  console.write(pageCentered(text));
  console.endLine();
}

const door::RunRules kPrintRules{
    .program = kProgramName,
    .title = door::kPrintTitle,
    .nothingToDo = [](const door::CategoryCensus& census) { return census.totalActive == 0; },
    .idleText = kNoCardsText,
    .centerLine = centerOnPage,
};

}  // namespace

std::string pageCentered(std::string_view text) {
  std::string line(centerOffsetBlanks(text), ' ');
  line += text;
  return line;
}

std::string numberText(std::int64_t value) {
  return value >= 0 ? " " + std::to_string(value) : std::to_string(value);
}

void showProgress(door::Console& console, std::int64_t printedCount, std::int64_t totalActive) {
  console.moveCursor(20);
  console.write(
      pageCentered("Printing" + numberText(printedCount) + " of" + numberText(totalActive)));
  console.endLine();
}

int runPrintUtility(const door::CommandTail& tail, door::Env& env, door::Console& console) {
  if (tail.text.empty()) {
    console.clearScreen();
    console.moveCursor(12);
    console.write(kUsageText);
    console.endLine();
    console.bell();
    console.flush();
    return door::kExitUsage;
  }
  // Looked up as typed first: quorvel.cfg is read even where QUORVEL.CFG stands beside it.
  return door::runDoorUtility(
      env, console, tail.typed, kPrintRules,
      [&](const door::DoorConfig& config, const door::CategoryCensus& census) {
        listCards(env, console, config, census);
        return door::kExitDone;
      });
}

}  // namespace printer

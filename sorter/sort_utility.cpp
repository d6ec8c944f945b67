#include "sorter/sort_utility.h"

#include <cerrno>
#include <cstdint>
#include <memory>
#include <vector>

#include "door/card_file.h"
#include "door/console_frame.h"
#include "door/door_config.h"
#include "door/replacement_file.h"
#include "door/text.h"
#include "door/utility.h"
#include "sorter/sort_file.h"

namespace sorter {

namespace {

void writeLine(door::Console& console, std::string_view text) {
  console.write(text);
  console.endLine();
}

int missingTailScreen(door::Console& console) {
  console.clearScreen();
  console.moveCursor(12);
  writeLine(console,
            "You must specify the name of the CFG file used with QUORVEL.EXE, followed by a");
  writeLine(console, "space, followed by a number from 1 to 5 that represents the sort order.");
  console.bell();
  return door::kExitUsage;
}

int layoutScreen(door::Console& console, const std::string& tail) {
  console.clearScreen();
  console.moveCursor(8);
  console.bell();
  writeLine(console,
            "You must specify the name of the CFG file, followed by a space, followed by a");
  writeLine(console,
            "sort number.   Sort numbers are 1 for sorting by ascending date, 2 for sorting");
  writeLine(console,
            "by descending date, 3 for sorting by business name, 4 for sorting by card name,");
  // "vaild" and "Paramber" below are kept as the door's users have always seen them.
  writeLine(console,
            "or 5 for sorting by phone number.  A vaild example of how to run this program is");
  writeLine(console, "shown below:");
  console.endLine();
  door::centerLine(console, "TALLYRIX QUORVEL.CFG 1");
  console.bell();
  console.endLine();
  door::centerLine(console, "Parameters you specified: " + tail);
  return door::kExitUsage;
}

int methodScreen(door::Console& console, const std::string& tail) {
  console.clearScreen();
  console.moveCursor(8);
  console.bell();
  writeLine(console, "TALLYRIX must be followed by a space, followed by the name of the .CFG file");
  writeLine(console, "used by QUORVEL.EXE, followed by a space, followed by a number ranging from");
  writeLine(console, "1 to 5 that specifies the sort method.");
  console.endLine();
  writeLine(console, "Paramber you specified: " + tail);
  console.bell();
  return door::kExitUsage;
}

// How many bytes of cards one batch holds at most: their mappings count as the run's memory.
// A larger card file makes a batch of its own.
constexpr std::uint64_t kBatchBytes = std::uint64_t{16} << 20;

// A category of a batch: its number, and its sort under way (none for one with no need to
// sort, or one whose card file changed before its image was complete: sorted afresh).
struct BatchEntry {
  std::size_t category = 0;
  bool needsSort = false;
  std::unique_ptr<PreparedSort> sort;
};

void reportDropped(door::Console& console, const std::string& fileName,
                   const SortOutcome& outcome) {
  if (outcome.droppedCards == 0) return;
  console.error(std::string(kProgramName) + ": " + fileName + ": " +
                std::to_string(outcome.droppedCards) +
                " active cards lay after the header's count and were dropped from the sorted "
                "card file; the old card file, with them, is kept as " +
                outcome.backupName);
}

// Commits the batch's entries in order (every image of the batch written already, its
// write-back begun), each one's line complete once its card file is durable under its name.
// A card file whose replacement could not grant what it grants is left as it is, with
// "NOT SORTED" and the reason on standard error, and the status becomes kExitKept; the run
// goes on. A failure leaves the console after the failing category's name.
void commitBatch(door::Env& env, door::Console& console, const door::DoorConfig& config,
                 const door::CategoryCensus& census, SortMethod method,
                 std::vector<BatchEntry>& batch, int& status) {
  for (BatchEntry& entry : batch) {
    console.write(config.categoryNames[entry.category - 1]);
    console.write(" - ");
    if (!entry.needsSort) {
      writeLine(console, "No need to sort.");
      continue;
    }
    console.flush();  // the sysop sees which category is being sorted
    const std::string& fileName = census.fileName[entry.category];
    SortOutcome outcome;
    try {
      if (!entry.sort || !commitSort(env, *entry.sort, outcome)) {
        // Changed by the door since its scan: read and sorted again on its own, the batch's
        // try counted as the first.
        entry.sort.reset();
        outcome = sortCardFile(env, fileName, method, kSortTries - 1);
      }
    } catch (const door::AccessNotKept& kept) {
      entry.sort.reset();
      writeLine(console, "NOT SORTED");
      console.error(std::string(kProgramName) + ": " + kept.path +
                    ": left unsorted: " + kept.reason);
      status = door::kExitKept;
      continue;
    }
    entry.sort.reset();
    reportDropped(console, fileName, outcome);
    writeLine(console, "SORTED");
  }
}

// One line per category: its name, then "No need to sort." or, once its card file is
// replaced and durable under its name, "SORTED" (or "NOT SORTED", see commitBatch).
// Categories are taken in batches: every image of a batch is written before the first is
// flushed, so the disk writes them together; each card file stays wholly old or wholly new.
// A failure in a category still commits every complete image before it.
int sortCategories(door::Env& env, door::Console& console, const door::DoorConfig& config,
                   const door::CategoryCensus& census, SortMethod method) {
  int status = door::kExitDone;
  door::skipLines(console, 2);
  removeLeftoverTemporaries(env);
  std::size_t next = 1;
  while (next <= census.categoryCount) {
    std::vector<BatchEntry> batch;
    std::uint64_t bytes = 0;
    try {
      for (; next <= census.categoryCount; ++next) {
        // The census's count tells near enough how much of the card file the sort maps.
        const bool needsSort = census.activeCount[next] >= 2;
        const std::uint64_t estimate =
            needsSort ? static_cast<std::uint64_t>(census.activeCount[next]) * door::kRecordSize
                      : 0;
        if (!batch.empty() && bytes + estimate > kBatchBytes) break;
        BatchEntry entry{next, needsSort, nullptr};
        if (needsSort) {
          entry.sort = prepareSort(env, census.fileName[next], method);
          bytes += estimate;
        }
        batch.push_back(std::move(entry));
      }
    } catch (...) {
      // The categories before the failing one are committed first, as they would have been.
      commitBatch(env, console, config, census, method, batch, status);
      console.write(config.categoryNames[next - 1]);
      console.write(" - ");
      throw;
    }
    commitBatch(env, console, config, census, method, batch, status);
  }
  return status;
}

const door::RunRules kSortRules{
    .program = kProgramName,
    .title = door::kSortTitle,
    .nothingToDo = [](const door::CategoryCensus& census) { return census.totalActive < 2; },
    .idleText = "There is no need to sort records",
    .centerLine = door::centerLine,
    // Two runs sorting one directory at once would each take the other's temporary files for
    // leftovers: the second stops before it changes anything.
    .workLocksDirectory = true,
    .lockRefusal = "another tallyrix run is sorting this directory; this run sorted nothing",
};

}  // namespace

int runSortUtility(const door::CommandTail& commandTail, door::Env& env, door::Console& console) {
  const std::string& tail = commandTail.text;
  if (tail.empty()) return missingTailScreen(console);

  const std::size_t blank = tail.find(' ');
  const std::size_t p = blank == std::string::npos ? 0 : blank + 1;  // from 1, 0 for none
  if (tail.size() != p + 1) return layoutScreen(console, tail);

  const char last = tail.back();
  if (last < '1' || last > '5') return methodScreen(console, tail);

  // A lone digit names no configuration file: the same screen as no tail at all.
  if (p == 0) return missingTailScreen(console);

  const auto method = static_cast<SortMethod>(last - '0');
  // The checks and screens use the upper-cased tail; the file is looked up as typed first, so
  // quorvel.cfg is read even where QUORVEL.CFG stands beside it. Both have the same length.
  return door::runDoorUtility(
      env, console, commandTail.typed.substr(0, p - 1), kSortRules,
      [&](const door::DoorConfig& config, const door::CategoryCensus& census) {
        return sortCategories(env, console, config, census, method);
      });
}

}  // namespace sorter

#include "sorter/sort_utility.h"

#include <cerrno>
#include <cstdint>
#include <exception>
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

// How many bytes of mapped card files one batch holds at most: mappings count as the run's
// memory (a copy of cards is let go once its image is written). A larger card file makes a
// batch of its own. A batch of all 30 categories holds 60 open files.
constexpr std::uint64_t kBatchBytes = std::uint64_t{16} << 20;

// A category of a batch: its number, and its sort under way (none for one with no need to
// sort, or one whose card file changed before its image was complete: sorted afresh).
struct BatchEntry {
  std::size_t category = 0;
  bool needsSort = false;
  std::unique_ptr<PreparedSort> sort;
};

// Whether the card file of this status is another name of one the batch is sorting already.
// Opening it again would break the batch's own lease on that file and wait out the kernel's
// lease-break time.
bool sortedInBatch(const std::vector<BatchEntry>& batch, const door::FileStatus& status) {
  for (const BatchEntry& entry : batch)
    if (entry.sort && entry.sort->cardStatus.device == status.device &&
        entry.sort->cardStatus.inode == status.inode)
      return true;
  return false;
}

void reportDropped(door::Console& console, const std::string& fileName,
                   const SortOutcome& outcome) {
  if (outcome.backupName.empty()) return;
  const bool one = outcome.droppedCards == 1;
  const std::string cards =
      std::to_string(outcome.droppedCards) + (one ? " active card" : " active cards");
  const std::string cutShort = "card cut short at the end of the file (" +
                               std::to_string(outcome.cutShortBytes) + " of its " +
                               std::to_string(door::kRecordSize) + " bytes)";
  std::string dropped;
  if (outcome.cutShortBytes == 0)
    dropped = cards + " lay after the header's count and " + (one ? "was" : "were");
  else if (outcome.droppedCards == 0)
    dropped = "a " + cutShort + " was";
  else
    dropped = cards + " after the header's count and a " + cutShort + " were";
  const bool several = outcome.droppedCards + (outcome.cutShortBytes > 0 ? 1 : 0) > 1;
  console.error(std::string(kProgramName) + ": " + fileName + ": " + dropped +
                " dropped from the sorted card file; the old card file, with " +
                (several ? "them" : "it") + ", is kept as " + outcome.backupName);
}

// What became of one category of a batch, shown once its card file is durable under its name.
struct BatchLine {
  enum class Result { NoNeed, Sorted, NotSorted } result = Result::NoNeed;
  SortOutcome outcome;
  std::string notKept;  // for NotSorted: the file and why, for standard error
};

// Commits the batch's entries (every image of the batch written already, its write-back
// begun): first every image is flushed, then each is checked and renamed over its card file
// in order, and the directory is made durable once for all of them before their lines are
// shown, so no "SORTED" comes before its card file is durable under its name. A card file
// whose replacement could not grant what it grants is left as it is, with "NOT SORTED" and
// the reason on standard error, and the status becomes kExitKept; the run goes on. A failure,
// in the flushing or after it, still commits the categories before the one it strikes (and
// no later one), and leaves the console after the name of the first category it leaves
// unshown.
void commitBatch(door::Env& env, door::Console& console, const door::DoorConfig& config,
                 const door::CategoryCensus& census, SortMethod method,
                 std::vector<BatchEntry>& batch, int& status) {
  std::vector<BatchLine> lines;
  std::size_t shown = 0;
  std::size_t durable = 0;  // the lines before it need no further flush of the directory
  const auto nameOf = [&](std::size_t k) {
    console.write(config.categoryNames[batch[k].category - 1]);
    console.write(" - ");
  };
  const auto showLine = [&](std::size_t k) {
    nameOf(k);
    const BatchLine& line = lines[k];
    if (line.result == BatchLine::Result::NoNeed) {
      writeLine(console, "No need to sort.");
    } else if (line.result == BatchLine::Result::NotSorted) {
      writeLine(console, "NOT SORTED");
      console.error(std::string(kProgramName) + ": " + line.notKept);
    } else {
      reportDropped(console, census.fileName[batch[k].category], line.outcome);
      writeLine(console, "SORTED");
    }
  };
  const auto show = [&] {
    if (durable < lines.size()) {
      if (const door::Errno error = env.syncDirectory(".")) {
        // The renames from `durable` on may not survive a power cut: no "SORTED" for them, but
        // their card files are replaced for now, and what a replacement left in a backup is
        // told all the same.
        for (; shown < durable; ++shown) showLine(shown);
        for (std::size_t k = durable; k < lines.size(); ++k) {
          if (lines[k].result == BatchLine::Result::NotSorted)
            console.error(std::string(kProgramName) + ": " + lines[k].notKept);
          if (lines[k].result != BatchLine::Result::Sorted) continue;
          const std::string& fileName = census.fileName[batch[k].category];
          reportDropped(console, fileName, lines[k].outcome);
          console.error(std::string(kProgramName) + ": " + fileName +
                        ": replaced by its sorted card file, but the directory could not be "
                        "flushed, so a power cut may still bring back the old one");
        }
        nameOf(durable);
        door::failOn(".", error);
      }
      durable = lines.size();
    }
    for (; shown < lines.size(); ++shown) showLine(shown);
  };
  const auto notKept = [&](const door::AccessNotKept& kept) {
    status = door::kExitKept;
    return kept.path + ": left unsorted: " + kept.reason;
  };

  // Every image flushed before the first rename, so the disk writes them together, and given
  // its card file's owner, mode and attributes before the first flush: each flush would
  // otherwise write again the inode blocks the images share, dirtied by the next one's mode.
  // One that cannot grant what its card file grants is dropped here; a failure ends the
  // flushing, and the images before it are committed still.
  std::vector<std::string> leftUnsorted(batch.size());
  std::size_t sealed = batch.size();
  std::exception_ptr sealFailure;
  const auto eachImage = [&](const auto& step) {
    for (std::size_t k = 0; k < sealed; ++k) {
      PreparedSort* const sort = batch[k].sort.get();
      if (sort == nullptr) continue;
      try {
        step(*sort);
      } catch (const door::AccessNotKept& kept) {
        leftUnsorted[k] = notKept(kept);
        batch[k].sort.reset();
      } catch (...) {
        sealFailure = std::current_exception();
        sealed = k;
        return;
      }
    }
  };
  eachImage([](PreparedSort& sort) { sort.image.giveAccess(sort.fileName, sort.cardStatus); });
  eachImage([](PreparedSort& sort) { sort.image.seal(sort.fileName, sort.cardStatus); });

  for (std::size_t k = 0; k < sealed; ++k) {
    BatchEntry& entry = batch[k];
    BatchLine line;
    if (!entry.needsSort) {
      lines.push_back(line);
      if (durable + 1 == lines.size()) durable = lines.size();
      continue;
    }
    const std::string& fileName = census.fileName[entry.category];
    try {
      if (!leftUnsorted[k].empty()) {
        line.result = BatchLine::Result::NotSorted;
        line.notKept = leftUnsorted[k];
      } else if (entry.sort && commitSort(env, *entry.sort, line.outcome, false)) {
        line.result = BatchLine::Result::Sorted;
      } else {
        // Changed by the door since its scan: read and sorted again on its own, the batch's
        // try counted as the first; its rename is made durable with the batch's, so that a
        // failed flush tells it (and its backup) as it tells theirs.
        entry.sort.reset();
        line.outcome = sortCardFile(env, fileName, method, kSortTries - 1, true, false);
        line.result = BatchLine::Result::Sorted;
      }
    } catch (const door::AccessNotKept& kept) {
      line.result = BatchLine::Result::NotSorted;
      line.notKept = notKept(kept);
    } catch (...) {
      entry.sort.reset();
      show();
      nameOf(k);
      throw;
    }
    entry.sort.reset();
    // A card file left as it was needs no flush of the directory.
    const bool renamed = line.result == BatchLine::Result::Sorted;
    lines.push_back(line);
    if (!renamed && durable + 1 == lines.size()) durable = lines.size();
  }
  if (sealFailure) {
    show();
    nameOf(sealed);
    std::rethrow_exception(sealFailure);
  }
  show();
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
        const bool needsSort = census.activeCount[next] >= 2;
        const std::string& fileName = census.fileName[next];
        if (needsSort && !batch.empty()) {
          // The file's size, not its count (inactive records pad a file), tells how much of it
          // the sort maps; the same file under a second name starts a batch of its own too.
          door::FileStatus card;
          if (const door::Errno error = env.status(fileName, card)) door::failOn(fileName, error);
          if (bytes + mappedEstimate(card.size) > kBatchBytes) break;
          if (sortedInBatch(batch, card)) break;
        }
        BatchEntry entry{next, needsSort, nullptr};
        if (needsSort) {
          entry.sort = prepareSort(env, fileName, method);
          if (entry.sort) bytes += entry.sort->mapping.size;  // what it maps in fact
        }
        batch.push_back(std::move(entry));
        // A card file that changed under its scan is read again by its name as the batch
        // commits: no later category joins the batch, lest its lease on the same file under a
        // second name be broken by that open.
        if (needsSort && !batch.back().sort) {
          ++next;
          break;
        }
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

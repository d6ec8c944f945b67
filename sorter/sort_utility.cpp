#include "sorter/sort_utility.h"

#include <cerrno>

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

// One line per category: its name, then "No need to sort." or, once its card file is
// replaced, "SORTED". A card file whose replacement could not grant what it grants is left
// as it is, with "NOT SORTED" and the reason on standard error; the run goes on.
int sortCategories(door::Env& env, door::Console& console, const door::DoorConfig& config,
                   const door::CategoryCensus& census, SortMethod method) {
  int status = door::kExitDone;
  door::skipLines(console, 2);
  for (std::size_t i = 1; i <= census.categoryCount; ++i) {
    console.write(config.categoryNames[i - 1]);
    console.write(" - ");
    if (census.activeCount[i] < 2) {
      writeLine(console, "No need to sort.");
      continue;
    }
    console.flush();  // the sysop sees which category is being sorted
    try {
      sortCardFile(env, census.fileName[i], census.activeCount[i], method);
    } catch (const door::AccessNotKept& kept) {
      writeLine(console, "NOT SORTED");
      console.error(std::string(kProgramName) + ": " + kept.path +
                    ": left unsorted: " + kept.reason);
      status = door::kExitKept;
      continue;
    }
    writeLine(console, "SORTED");
  }
  return status;
}

const door::RunRules kSortRules{
    .program = kProgramName,
    .title = door::kSortTitle,
    .nothingToDo = [](const door::CategoryCensus& census) { return census.totalActive < 2; },
    .idleText = "There is no need to sort records",
    .centerLine = door::centerLine,
    // Two runs sorting one directory at once would each take the other's tallyrix.tmp for a
    // leftover: the second stops before it changes anything.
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

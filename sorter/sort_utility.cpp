#include "sorter/sort_utility.h"

#include <cerrno>
#include <exception>

#include "door/card_file.h"
#include "door/console_frame.h"
#include "door/door_config.h"
#include "door/text.h"
#include "door/utility.h"
#include "sorter/sort_file.h"
#include "sorter/sort_keys.h"

namespace sorter {

namespace {

constexpr const char* kProgram = "tallyrix";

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

// The working directory locked against other runs for as long as it lives.
class DirectoryLock {
 public:
  explicit DirectoryLock(door::Env& env) : env_(env) {
    const door::Errno error = env.lockDirectory(".", handle_);
    if (error == EWOULDBLOCK)
      throw SortRefused(".", error,
                        "another tallyrix run is sorting this directory; this run "
                        "sorted nothing");
    if (error) door::failOn(".", error);
  }
  ~DirectoryLock() { env_.close(handle_); }
  DirectoryLock(const DirectoryLock&) = delete;
  DirectoryLock& operator=(const DirectoryLock&) = delete;

 private:
  door::Env& env_;
  door::FileHandle handle_ = -1;
};

// The run after the tail has passed its checks: configuration, census, banner, categories.
int sortCategories(const std::string& configName, SortMethod method, door::Env& env,
                   door::Console& console) {
  const door::ConfigResult config = door::readDoorConfig(env, configName);
  if (!config.ok) return door::reportConfigFailure(console, kProgram, configName, config.reason);

  door::FailureTrap trap;
  try {
    const door::CategoryCensus census = door::takeCensus(env, config.config, trap);
    door::drawBanner(console, door::kSortTitle, config.config);
    door::skipLines(console, 2);

    if (census.totalActive < 2) {
      console.bell();
      door::centerLine(console, "There is no need to sort records");
      console.bell();
      console.waitForKey(5);
      return door::kExitDone;
    }

    // Two runs sorting one directory at once would each take the other's tallyrix.tmp for a
    // leftover: the second stops here, before it changes anything.
    DirectoryLock lock(env);
    door::skipLines(console, 2);
    for (std::size_t i = 1; i <= census.categoryCount; ++i) {
      console.write(config.config.categoryNames[i - 1]);
      console.write(" - ");
      if (census.activeCount[i] < 2) {
        writeLine(console, "No need to sort.");
        continue;
      }
      console.flush();  // the sysop sees which category is being sorted
      sortCardFile(env, census.fileName[i], census.activeCount[i], method);
      writeLine(console, "SORTED");
    }
    return door::kExitDone;
  } catch (const door::DoorFailure& failure) {
    return door::reportTrap(console, trap, failure, kProgram);
  } catch (const std::exception& failure) {
    // Out of memory and the like: the card file being sorted is untouched all the same.
    console.write(door::trapLine(trap));
    console.endLine();
    console.error(std::string(kProgram) + ": " + failure.what());
    return door::kExitTrap;
  }
}

}  // namespace

int runSortUtility(const std::string& commandTail, door::Env& env, door::Console& console) {
  // The tail as the system delivers it: a-z upper-cased, outer blanks gone.
  const std::string tail(door::trimSpaces(door::upperAscii(commandTail)));
  if (tail.empty()) return missingTailScreen(console);

  const std::size_t blank = tail.find(' ');
  const std::size_t p = blank == std::string::npos ? 0 : blank + 1;  // from 1, 0 for none
  if (tail.size() != p + 1) return layoutScreen(console, tail);

  const char last = tail.back();
  if (last < '1' || last > '5') return methodScreen(console, tail);

  // A lone digit names no configuration file: the same screen as no tail at all.
  if (p == 0) return missingTailScreen(console);

  return sortCategories(tail.substr(0, p - 1), static_cast<SortMethod>(last - '0'), env, console);
}

}  // namespace sorter

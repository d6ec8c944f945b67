// What both utilities share around their runs: the exit statuses, the run skeleton from the
// configuration to the trap, and the process set-up of main.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "door/card_file.h"
#include "door/console.h"
#include "door/door_config.h"
#include "door/env.h"
#include "door/text.h"

namespace door {

inline constexpr int kExitDone = 0;    // the run completed, the nothing-to-do paths included
inline constexpr int kExitUsage = 1;   // a usage screen was shown
inline constexpr int kExitConfig = 2;  // the configuration file could not be used
inline constexpr int kExitTrap = 3;    // the failure trap ended the run
inline constexpr int kExitKept = 4;    // the run completed but left a card file as it was

// What a utility brings to the run skeleton besides its work.
struct RunRules {
  std::string_view program;  // "tallyrix", for standard error
  std::string_view title;    // the banner's title
  // Whether the census leaves nothing to do; the nothing-to-do screen then shows `idleText`
  // centred by the utility's own rule.
  bool (*nothingToDo)(const CategoryCensus& census);
  std::string_view idleText;
  void (*centerLine)(Console& console, std::string_view text);
  // Whether the work runs under the directory lock (tallyrix: two runs sorting one directory
  // would each take the other's temporary file for a leftover), and the reason given when
  // another run holds it; such a run takes it before its census. Otherwise the census takes
  // the lock only for as long as it creates card files.
  bool workLocksDirectory = false;
  std::string_view lockRefusal = {};
};

// The utility's own work after the banner, given the configuration and the census; gives the
// exit status. Failures raise DoorFailure (or any std::exception) and end the run through
// the trap.
using RunWork = std::function<int(const DoorConfig& config, const CategoryCensus& census)>;

// The run once the command tail has passed its checks: reads the configuration (unusable: one
// line on standard error, kExitConfig), takes the directory lock if the work runs under it,
// takes the census, draws the banner and skips two lines, then either shows the nothing-to-do
// screen (bell, centred text, bell, a 5-second wait, the lock let go) or does the work. Each
// card file the census creates is named on standard error. From the lock or the census on, a
// failure shows the trap's line on the console (after the banner, when it is the lock) and the
// file and reason on standard error, and gives kExitTrap.
int runDoorUtility(Env& env, Console& console, const std::string& configName, const RunRules& rules,
                   const RunWork& work);

// The version of all the utilities, from the project's build, and the package they come in.
inline constexpr std::string_view kVersion = DOOR_VERSION;
inline constexpr std::string_view kPackageName = "quorvel-utilities";

using UtilityEntry = int (*)(const CommandTail& tail, Env& env, Console& console);

struct UtilityInfo {
  std::string_view program;  // "tallyrix"
  std::string_view help;     // the text of --help, ending in a line end
  UtilityEntry entry;
};

// A standard stream that the caller closed (`>&-`) would be the descriptor of the next file
// opened, and the console would write into CARDS.TXT or a card file: /dev/null takes its place.
// False when /dev/null cannot be opened, and nothing is safe to open.
bool openClosedStandardStreams();

// What --version prints: the program, the package and the version, then the copyright.
std::string versionText(std::string_view program);

// Sets up the process: a closed standard stream is opened on /dev/null, a closed console or a
// file-size limit never kills a run. `--help` or `--version` as the only argument prints to
// standard output and gives 0 (a write error: one line on standard error, kExitTrap); anything
// else forms the command tail and runs the utility on the system's files and console.
int runUtilityMain(int argc, const char* const* argv, const UtilityInfo& utility);

}  // namespace door

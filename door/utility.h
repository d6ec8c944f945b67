// What both utilities share around their runs: exit statuses, how the run's two kinds of
// failure are reported, and the process set-up of main.
#pragma once

#include <string>
#include <string_view>

#include "door/card_file.h"
#include "door/console.h"
#include "door/env.h"

namespace door {

enum ExitStatus : int {
  kExitDone = 0,    // the run completed, the nothing-to-do paths included
  kExitUsage = 1,   // a usage screen was shown
  kExitConfig = 2,  // the configuration file could not be used
  kExitTrap = 3,    // the failure trap ended the run
};

// One line on standard error naming the file and the reason; no screen is touched.
int reportConfigFailure(Console& console, std::string_view program, std::string_view name,
                        std::string_view reason);

// The trap's line on the console, then the file and the system's reason on standard error.
int reportTrap(Console& console, const FailureTrap& trap, const DoorFailure& failure,
               std::string_view program);

// The version of both utilities, from the project's build.
inline constexpr std::string_view kVersion = DOOR_VERSION;

using UtilityEntry = int (*)(const std::string& commandTail, Env& env, Console& console);

struct UtilityInfo {
  std::string_view program;  // "tallyrix"
  std::string_view help;     // the text of --help, ending in a line end
  UtilityEntry entry;
};

// Sets up the process (a closed console never kills a run). `--help` or `--version` as the
// only argument prints to standard output and gives 0; anything else forms the command tail
// and runs the utility on the system's files and console.
int runUtilityMain(int argc, const char* const* argv, const UtilityInfo& utility);

}  // namespace door

// cardtool: the read-only companion of tallyrix and pagewell. It looks at a door directory, lists
// a card file, exports the cards and tells what a sort would do, and never changes the door.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "door/console.h"
#include "door/env.h"

namespace cardtool {

enum ExitStatus : int {
  kExitClean = 0,       // nothing wrong was found
  kExitProblems = 1,    // check found problems; show found bytes after the last record
  kExitUsage = 2,       // a malformed command line, an unusable configuration, a refused output
  kExitUnreadable = 3,  // a file could not be read, or standard output could not be written
};

// Runs one command line (the arguments after the program name) in the working directory. What
// the command writes goes to the console's standard output as it is, its messages to the
// console's standard error.
int runCardTool(const std::vector<std::string>& args, door::Env& env, door::Console& console);

std::string helpText();

}  // namespace cardtool

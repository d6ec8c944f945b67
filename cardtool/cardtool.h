// cardtool: the read-only companion of tallyrix and pagewell. It looks at a door directory, lists
// a card file, exports the cards and tells what a sort would do, and never changes the door.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "door/console.h"
#include "door/env.h"

namespace cardtool {

// The exit statuses; of several outcomes, the highest decides. Nothing wrong was found; check
// found problems (show: bytes after the last record); a malformed command line, an unusable
// configuration or a refused output file; a file could not be read, or standard output could
// not be written.
inline constexpr int kExitClean = 0;
inline constexpr int kExitProblems = 1;
inline constexpr int kExitUsage = 2;
inline constexpr int kExitUnreadable = 3;

// Runs one command line (the arguments after the program name) in the working directory. What
// the command writes goes to the console's standard output as it is, its messages to the
// console's standard error. `outputClosed`: the program found its standard output closed (and
// put /dev/null in its place), so nothing written there would arrive.
int runCardTool(const std::vector<std::string>& args, door::Env& env, door::Console& console,
                bool outputClosed = false);

std::string helpText();

}  // namespace cardtool

// cardtool: the read-only companion of tallyrix and pagewell. It looks at a door directory, lists
// a card file, exports the cards and tells what a sort would do, and never changes the door.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "door/env.h"

namespace cardtool {

enum ExitStatus : int {
  kExitClean = 0,       // nothing wrong was found
  kExitProblems = 1,    // check found problems; show found bytes after the last record
  kExitUsage = 2,       // a malformed command line, an unusable configuration, a refused output
  kExitUnreadable = 3,  // a file could not be read, or standard output could not be written
};

// Where a run's output goes, and what standard output is.
struct ToolIo {
  bool terminal = false;   // standard output is a terminal: no control character may reach it
  bool utf8 = false;       // the locale's character set is UTF-8
  bool outClosed = false;  // standard output is not open at all
  std::function<bool(std::string_view)> out;  // standard output; false when a write failed
  std::function<void(std::string_view)> err;  // standard error
};

// Runs one command line (the arguments after the program name) in the working directory.
int runCardTool(const std::vector<std::string>& args, door::Env& env, const ToolIo& io);

std::string_view helpText();

}  // namespace cardtool

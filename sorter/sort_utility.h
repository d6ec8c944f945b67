// tallyrix's run: the command tail, its usage screens, and the walk over the categories.
#pragma once

#include <string>
#include <string_view>

#include "door/console.h"
#include "door/env.h"
#include "door/text.h"

namespace sorter {

inline constexpr std::string_view kProgramName = "tallyrix";

// Runs tallyrix on a command tail ("QUORVEL.CFG 3") and returns its exit status: 0 done,
// 1 usage screen, 2 configuration failure, 3 the failure trap.
int runSortUtility(const door::CommandTail& tail, door::Env& env, door::Console& console);

}  // namespace sorter

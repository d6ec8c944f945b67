// pagewell's run: the command tail, the shared opening, the walk over every active card with
// progress on the console, and the listing.
#pragma once

#include <cstdint>
#include <string>

#include "door/console.h"
#include "door/env.h"
#include "door/text.h"

namespace printer {

inline constexpr std::string_view kProgramName = "pagewell";
inline constexpr std::string_view kUsageText =
    "You must specify the name of the CFG file used with QUORVEL.EXE";
inline constexpr std::string_view kNoCardsText = "There are no active cards to print";

// A number as the progress line shows it: a blank before a value of 0 or more, a minus sign
// before a negative one.
std::string numberText(std::int64_t value);

// "Printing N of T", centered on row 20, written over the previous one.
void showProgress(door::Console& console, std::int64_t printedCount, std::int64_t totalActive);

// The text behind the print utility's blanks on the 80-column screen: (80 - length) / 2
// rounded half to even. A text of 80 or more characters starts in column 1.
std::string pageCentered(std::string_view text);

// The whole run for a command tail; returns its exit status (door::kExitDone and the rest).
int runPrintUtility(const door::CommandTail& tail, door::Env& env, door::Console& console);

}  // namespace printer

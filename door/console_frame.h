// The framed banner both utilities open with, its frame strings (which also box every card of
// the printed listing), and the sort utility's 80-column centering rule.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "door/console.h"
#include "door/door_config.h"

namespace door {

struct ConsoleFrame {
  std::string frameTop;     // 3 blanks, 218, 72 x 196, 191
  std::string frameBlank;   // 3 blanks, 179, 72 blanks, 179
  std::string frameLeft;    // 3 blanks, 179
  std::string frameBottom;  // 3 blanks, 192, 72 x 196, 217
};

const ConsoleFrame& consoleFrame();

inline constexpr char kBorder = '\xB3';  // code 179, the vertical border

inline constexpr std::string_view kSortTitle =
    "Tally Rix Utility for the Quorvel Notes Hall Ver. 1.4+";
inline constexpr std::string_view kPrintTitle =
    "Page Wells Utility for the Quorvel Notes Hall Ver. 1.4+";
inline constexpr std::string_view kAuthorCredit = "By the Tallyrix and Pagewell makers";
inline constexpr std::string_view kMakerCredit =
    "Made by the Tallyrix and Pagewell project for door sysops.";

// The 15 lines of the banner, without line ends.
std::vector<std::string> bannerLines(std::string_view title, const DoorConfig& config);

// Clears the console and writes the banner.
void drawBanner(Console& console, std::string_view title, const DoorConfig& config);

void skipLines(Console& console, int count);

// Blanks before a text centered by the sort utility: (80 - length) / 2 rounded down, and
// none when the text has no room.
std::size_t centerLineBlanks(std::size_t length);
void centerLine(Console& console, std::string_view text);

}  // namespace door

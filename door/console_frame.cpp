/*
 * Builds the banner as text rows first, then sends them to a Console line by line. The frame
 * strings are shared by every row, so the inner width of 72 columns ties them together. Separate
 * helpers write empty lines and centered text.
 */
#include "door/console_frame.h"

namespace door {

namespace {
constexpr int kRowWidth = 80;

std::string blanks(std::size_t n) { return std::string(n, ' '); }

// Neither pads nor cuts: content must be exactly 72 characters, or the right border leaves its
// column.
std::string framedRow(std::string_view content) {
  return consoleFrame().frameLeft + std::string(content) + kBorder;
}
}  // namespace

// Built on the first call and kept until the program ends, so callers may hold the reference.
const ConsoleFrame& consoleFrame() {
  static const ConsoleFrame frame{
      blanks(3) + '\xDA' + std::string(72, '\xC4') + '\xBF',
      blanks(3) + kBorder + blanks(72) + kBorder,
      blanks(3) + kBorder,
      blanks(3) + '\xC0' + std::string(72, '\xC4') + '\xD9',
  };
  return frame;
}

std::vector<std::string> bannerLines(std::string_view title, const DoorConfig& config) {
  const ConsoleFrame& f = consoleFrame();
  // The row fits when providerInfo has 14 characters: 2 + 54 + 14 + 2 = 72.
  const std::size_t nameRoom = 54;
  // The sizes are unsigned, so a longer name must skip the subtraction, which would wrap to a huge
  // pad.
  const std::size_t namePad =
      config.providerName.size() < nameRoom ? nameRoom - config.providerName.size() : 0;
  // A 54-character title gets 9 blanks: 9 + 54 + 9 = 72. One over 63 pushes the border right.
  const std::size_t titlePad = title.size() < 63 ? 63 - title.size() : 0;
  return {
      " ",
      f.frameTop,
      f.frameBlank,
      framedRow("  PCBoard" + blanks(25) + "GAP" + blanks(21) + "Version " + "1.40" + blanks(2)),
      f.frameBlank,
      f.frameBlank,
      framedRow(blanks(9) + std::string(title) + blanks(titlePad)),
      f.frameBlank,
      framedRow(blanks(19) + std::string(kAuthorCredit) + blanks(18)),
      framedRow(blanks(7) + std::string(kMakerCredit) + blanks(7)),
      f.frameBlank,
      f.frameBlank,
      framedRow(blanks(2) + config.providerName + blanks(namePad) + config.providerInfo +
                blanks(2)),
      f.frameBlank,
      f.frameBottom,
  };
}

void drawBanner(Console& console, std::string_view title, const DoorConfig& config) {
  console.clearScreen();
  for (const std::string& line : bannerLines(title, config)) {
    console.write(line);
    console.endLine();
  }
}

// A zero or negative count writes nothing.
void skipLines(Console& console, int count) {
  for (int i = 1; i <= count; ++i) console.endLine();
}

std::size_t centerLineBlanks(std::size_t length) {
  // Length 75 gives 5 / 2 = 2, leaving the odd blank on the right.
  return length < kRowWidth ? (kRowWidth - length) / 2 : 0;
}

void centerLine(Console& console, std::string_view text) {
  console.write(blanks(centerLineBlanks(text.size())));
  console.write(text);
  console.endLine();
}

}  // namespace door

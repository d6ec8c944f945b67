#include "printer/listing_layout.h"

#include <array>

#include "door/card_file.h"
#include "door/console_frame.h"
#include "door/text.h"

namespace printer {

namespace {

constexpr std::string_view kSeparator = " ";
constexpr std::size_t kTopCell = 24;
constexpr std::size_t kWideCell = 72;
static_assert(door::field::topField1.size < kTopCell &&
              door::field::businessName.size < kWideCell &&
              door::field::detailLine1.size < kWideCell && door::field::cardName.size + 2 < 56);

// Appends one line and its line end, noting its place when asked.
void appendLine(std::string& out, std::string_view text, std::vector<LineSpan>* lines) {
  if (lines != nullptr) lines->push_back({out.size(), text.size()});
  out += text;
  out += kLineEnd;
}

void appendCentered(std::string& out, std::string_view text, std::vector<LineSpan>* lines) {
  std::string line(centerOffsetBlanks(text), ' ');
  line += text;
  appendLine(out, line, lines);
}

// The field without its trailing spaces.
std::string_view trimmedField(const unsigned char* record, door::FieldLayout layout) {
  return door::trimRight(door::fieldTextView(record, layout));
}

// Two digits for the clock's fields, four for the year; a value outside that width is
// written whole.
std::string digits(int value, std::size_t width) {
  std::string text = std::to_string(value);
  if (value >= 0 && text.size() < width) text.insert(0, width - text.size(), '0');
  return text;
}

// A card box with every text blank, line ends included. A card's box is this image with its
// texts copied in.
struct BoxImage {
  std::string bytes;
  std::array<LineSpan, kCardBoxLines> lines{};  // from the image's first byte
  std::size_t topRow = 0;                       // the first inner column of line 4
  std::size_t businessRow = 0;                  // the first inner column of line 7
  std::size_t nameRow = 0;                      // the first inner column of line 12
  std::size_t noteRow = 0;                      // the first note byte of line 16
  std::size_t rowStep = 0;                      // from one framed line to the next
  std::size_t noteStep = 0;                     // from one note line to the next
};

const BoxImage& boxImage() {
  static const BoxImage image = [] {
    const door::ConsoleFrame& frame = door::consoleFrame();
    BoxImage b;
    std::vector<LineSpan> spans;
    const auto line = [&](std::string_view text) { appendLine(b.bytes, text, &spans); };
    const auto innerColumn = [&] { return b.bytes.size() + frame.frameLeft.size(); };
    line(kSeparator);
    line(frame.frameTop);
    line(frame.frameBlank);
    b.topRow = innerColumn();
    line(frame.frameBlank);
    line(frame.frameBlank);
    line(frame.frameBlank);
    b.businessRow = innerColumn();
    line(frame.frameBlank);
    b.rowStep = innerColumn() - b.businessRow;
    line(frame.frameBlank);
    line(frame.frameBlank);
    line(frame.frameBlank);
    line(frame.frameBlank);
    b.nameRow = innerColumn();
    line(frame.frameBlank);
    line(frame.frameBlank);
    line(frame.frameBottom);
    line(kSeparator);
    const std::string blankNote(4 + kWideCell, ' ');
    b.noteRow = b.bytes.size() + 4;
    line(blankNote);
    b.noteStep = b.bytes.size() + 4 - b.noteRow;
    line(blankNote);
    line(blankNote);
    line(blankNote);
    for (std::size_t i = 0; i < kCardBoxLines; ++i) b.lines[i] = spans.at(i);
    return b;
  }();
  return image;
}

}  // namespace

double centerOffset(std::string_view text) {
  return (static_cast<double>(kPageWidth) - static_cast<double>(text.size())) / 2.0;
}

std::size_t centerOffsetBlanks(std::string_view text) {
  const std::size_t length = text.size();
  if (length >= kPageWidth) return 0;  // 80 gives 0, 81 rounds to 0, longer texts have no room
  return halfToEven(kPageWidth - length);
}

std::string asOfText(const door::LocalTime& time) {
  return "As of " + digits(time.hour, 2) + ":" + digits(time.minute, 2) + ":" +
         digits(time.second, 2) + " on " + digits(time.month, 2) + "-" + digits(time.day, 2) + "-" +
         digits(time.year, 4);
}

void appendListingHeader(std::string& out, const door::DoorConfig& config,
                         const door::LocalTime& asOf, std::vector<LineSpan>* lines) {
  const std::string stars(79, '*');
  appendLine(out, stars, lines);
  appendLine(out, kSeparator, lines);
  appendCentered(out, config.listingTitle, lines);
  appendLine(out, kSeparator, lines);
  appendCentered(out, asOfText(asOf), lines);
  appendLine(out, kSeparator, lines);
  appendLine(out, kSeparator, lines);
  appendLine(out, std::string(31, ' ') + "brought to you by:", lines);
  appendLine(out, kSeparator, lines);
  appendCentered(out, config.providerName, lines);
  appendCentered(out, config.providerInfo, lines);
  appendLine(out, kSeparator, lines);
  appendLine(out, stars, lines);
  appendLine(out, kSeparator, lines);
}

void appendCategoryHead(std::string& out, std::string_view categoryName,
                        std::vector<LineSpan>* lines) {
  const std::string rule = std::string(25, ' ') + std::string(30, '-');
  appendLine(out, kSeparator, lines);
  appendLine(out, kSeparator, lines);
  appendLine(out, kSeparator, lines);
  appendLine(out, rule, lines);
  appendCentered(out, categoryName, lines);
  appendLine(out, rule, lines);
  appendLine(out, kSeparator, lines);
}

std::size_t cardBoxSize() { return boxImage().bytes.size(); }

void appendCardBox(std::string& out, const unsigned char* record, std::vector<LineSpan>* lines) {
  namespace field = door::field;
  const BoxImage& image = boxImage();
  const std::size_t at = out.size();
  out += image.bytes;
  char* box = out.data() + at;
  const auto place = [&](std::size_t offset, std::string_view text) {
    text.copy(box + offset, text.size());
  };
  const auto centerIn = [&](std::size_t offset, door::FieldLayout layout, std::size_t width) {
    // Every field is narrower than its cell, so the text never reaches the border.
    const std::string_view text = trimmedField(record, layout);
    place(offset + halfToEven(width - text.size()), text);
  };
  centerIn(image.topRow, field::topField1, kTopCell);
  centerIn(image.topRow + kTopCell, field::topField2, kTopCell);
  centerIn(image.topRow + 2 * kTopCell, field::topField3, kTopCell);
  centerIn(image.businessRow, field::businessName, kWideCell);
  centerIn(image.businessRow + image.rowStep, field::detailLine1, kWideCell);
  centerIn(image.businessRow + 2 * image.rowStep, field::detailLine2, kWideCell);
  // The name from column 7, the phone as stored in columns 61-74. The name is copied whole:
  // its trailing blanks fall on the box's own, short of the phone.
  place(image.nameRow + 2, door::fieldTextView(record, field::cardName));
  place(image.nameRow + 56, door::fieldTextView(record, field::phone));
  // Notes keep all 72 bytes, trailing blanks included.
  for (std::size_t i = 0; i < field::noteLines.size(); ++i)
    place(image.noteRow + i * image.noteStep, door::fieldTextView(record, field::noteLines[i]));
  if (lines != nullptr)
    for (const LineSpan& span : image.lines) lines->push_back({at + span.start, span.length});
}

}  // namespace printer

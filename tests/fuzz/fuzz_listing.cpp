// The listing writer on any configuration texts and card bytes: CARDS.TXT is exactly the lines
// of its layout, rebuilt here, each ending in CR LF and none empty: 14 + 7 + 19 per card, every
// box line 77 columns with its borders in place, every value where the layout puts it and
// centered by the half-to-even rule worked out here.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "door/card_file.h"
#include "door/door_config.h"
#include "door/env.h"
#include "printer/listing_writer.h"
#include "tests/fuzz/fuzz_scratch.h"

namespace {

using fuzzing::readAll;
using fuzzing::require;

constexpr std::size_t kRecord = door::kRecordSize;

std::string_view rightTrimmed(std::string_view text) {
  while (!text.empty() && text.back() == ' ') text.remove_suffix(1);
  return text;
}

// Blanks before a text of `length` in `width` columns: (width - length) / 2, an exact half
// going to the even neighbour; none when the text does not fit.
std::size_t blanksBefore(std::size_t length, std::size_t width) {
  if (length >= width) return 0;
  const std::size_t room = width - length;
  if (room % 2 == 0) return room / 2;
  const std::size_t down = room / 2;  // the half lies between down and down + 1
  return down % 2 == 0 ? down : down + 1;
}

std::string cell(std::string_view text, std::size_t width) {
  const std::size_t before = blanksBefore(text.size(), width);
  return std::string(before, ' ') + std::string(text) +
         std::string(width - before - text.size(), ' ');
}

std::string centered(std::string_view text) {
  return std::string(blanksBefore(text.size(), 80), ' ') + std::string(text);
}

// A configuration text from the input: a length byte, then the bytes; it can hold no line
// end and has no trailing blanks, as the reader gives it.
std::string takeText(const std::uint8_t* data, std::size_t size, std::size_t& at) {
  if (at >= size) return {};
  const std::size_t length = std::min<std::size_t>(data[at], size - at - 1);
  std::string text;
  for (std::size_t i = 0; i < length; ++i)
    if (data[at + 1 + i] != '\n') text += static_cast<char>(data[at + 1 + i]);
  at += 1 + length;
  return std::string(rightTrimmed(text));
}

std::string_view field(std::string_view record, door::FieldLayout layout) {
  return record.substr(layout.offset, layout.size);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::size_t at = 0;
  door::DoorConfig config;
  config.listingTitle = takeText(data, size, at);
  config.providerName = takeText(data, size, at);
  config.providerInfo = takeText(data, size, at);
  const std::string categoryName = takeText(data, size, at);
  std::vector<std::string> records;
  while (at < size && records.size() < 20) {
    std::string record(reinterpret_cast<const char*>(data + at), std::min(kRecord, size - at));
    record.resize(kRecord, ' ');
    records.push_back(record);
    at += kRecord;
  }
  if (records.empty()) return 0;

  static fuzzing::ScratchEnv env;
  printer::ListingWriter listing = printer::openListing(env);
  printer::writeListingHeader(listing, config);
  printer::writeCategoryHead(listing, categoryName);
  for (const std::string& record : records)
    printer::writeCardBox(listing, reinterpret_cast<const unsigned char*>(record.data()));
  printer::closeListing(listing);
  const std::string text = readAll(std::string(printer::kListingName));

  // The file as the layout gives it, line by line: every line ends in CR LF and none is empty,
  // whatever bytes the values hold (they are written as they are, line ends included).
  std::size_t pos = 0;
  const auto expectLine = [&](std::string_view line) {
    require(!line.empty());
    require(text.compare(pos, line.size(), line) == 0);
    pos += line.size();
    require(text.compare(pos, 2, "\r\n") == 0);
    pos += 2;
  };
  const std::string stars(79, '*');
  expectLine(stars);
  expectLine(" ");
  expectLine(centered(config.listingTitle));
  expectLine(" ");
  // 26 blanks, then "As of HH:MM:SS on MM-DD-YYYY".
  const std::string_view asOf = std::string_view(text).substr(pos, 54);
  const std::string shape = std::string(26, ' ') + "As of 00:00:00 on 00-00-0000";
  require(asOf.size() == shape.size());
  for (std::size_t i = 0; i < shape.size(); ++i)
    require(shape[i] == '0' ? asOf[i] >= '0' && asOf[i] <= '9' : asOf[i] == shape[i]);
  expectLine(asOf);
  for (const std::string_view line :
       {std::string_view(" "), std::string_view(" "),
        std::string_view("                               brought to you by:"),
        std::string_view(" ")})
    expectLine(line);
  expectLine(centered(config.providerName));
  expectLine(centered(config.providerInfo));
  expectLine(" ");
  expectLine(stars);
  expectLine(" ");
  const std::string rule = std::string(25, ' ') + std::string(30, '-');
  for (const std::string_view line : {" ", " ", " "}) expectLine(line);
  expectLine(rule);
  expectLine(centered(categoryName));
  expectLine(rule);
  expectLine(" ");

  const std::string across(72, '\xC4');
  const std::string top = "   \xDA" + across + "\xBF", bottom = "   \xC0" + across + "\xD9";
  const std::string blank = "   \xB3" + std::string(72, ' ') + "\xB3";
  const auto framed = [](const std::string& inner) { return "   \xB3" + inner + "\xB3"; };
  for (const std::string& record : records) {
    const auto trimmed = [&](door::FieldLayout layout) {
      return rightTrimmed(field(record, layout));
    };
    const std::string_view name = trimmed(door::field::cardName);
    for (const std::string& line : std::vector<std::string>{
             " ", top, blank,
             framed(cell(trimmed(door::field::topField1), 24) +
                    cell(trimmed(door::field::topField2), 24) +
                    cell(trimmed(door::field::topField3), 24)),
             blank, blank, framed(cell(trimmed(door::field::businessName), 72)),
             framed(cell(trimmed(door::field::detailLine1), 72)),
             framed(cell(trimmed(door::field::detailLine2), 72)), blank, blank,
             framed("  " + std::string(name) + std::string(54 - name.size(), ' ') +
                    std::string(field(record, door::field::phone)) + "  "),
             blank, bottom, " "})
      expectLine(line);
    for (const door::FieldLayout& note : door::field::noteLines)
      expectLine("    " + std::string(field(record, note)));
  }
  require(pos == text.size());
  return 0;
}

// The listing writer on any configuration texts and card bytes: CARDS.TXT is CR LF lines, none
// empty, 14 + 7 + 19 per card of them, every box line 77 columns with its borders in place, and
// every value where the layout puts it, centered by the half-to-even rule worked out here.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "door/card_file.h"
#include "door/door_config.h"
#include "door/env.h"
#include "printer/listing_writer.h"

namespace {

constexpr std::size_t kRecord = door::kRecordSize;

void require(bool condition) {
  if (!condition) std::abort();
}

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

std::string readAll(const std::string& path) {
  door::Env& env = door::systemEnv();
  door::FileHandle handle;
  require(env.open(path, door::OpenMode::Read, handle) == 0);
  std::string bytes;
  char buffer[65536];
  std::size_t got = 0;
  while (env.readAt(handle, bytes.size(), buffer, sizeof buffer, got) == 0 && got > 0)
    bytes.append(buffer, got);
  require(env.close(handle) == 0);
  return bytes;
}

std::string_view field(std::string_view record, door::FieldLayout layout) {
  return record.substr(layout.offset, layout.size);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  char pattern[] = "/tmp/fuzz-listing-XXXXXX";
  if (::mkdtemp(pattern) == nullptr || ::chdir(pattern) != 0) std::abort();
  static const struct Removal {
    std::string dir;
    ~Removal() {
      std::error_code ignored;
      std::filesystem::remove_all(dir, ignored);
    }
  } removal{pattern};
  return 0;
}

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

  door::Env& env = door::systemEnv();
  printer::ListingWriter listing = printer::openListing(env);
  printer::writeListingHeader(listing, config);
  printer::writeCategoryHead(listing, categoryName);
  for (const std::string& record : records)
    printer::writeCardBox(listing, reinterpret_cast<const unsigned char*>(record.data()));
  printer::closeListing(listing);
  const std::string text = readAll(std::string(printer::kListingName));

  // CR LF lines, none empty.
  require(text.size() >= 2 && text.compare(text.size() - 2, 2, "\r\n") == 0);
  std::vector<std::string_view> lines;
  for (std::size_t start = 0; start < text.size();) {
    const std::size_t end = text.find("\r\n", start);
    lines.push_back(std::string_view(text).substr(start, end - start));
    start = end + 2;
  }
  for (const std::string_view line : lines) require(!line.empty());
  require(lines.size() == 14 + 7 + 19 * records.size());

  require(lines[0] == std::string(79, '*') && lines[12] == lines[0]);
  require(lines[2] == centered(config.listingTitle));
  require(lines[4].size() == 54 && lines[4].substr(0, 32) == std::string(26, ' ') + "As of ");
  require(lines[9] == centered(config.providerName));
  require(lines[10] == centered(config.providerInfo));
  require(lines[18] == centered(categoryName));

  const std::string rule(72, '\xC4');
  for (std::size_t card = 0; card < records.size(); ++card) {
    const std::string_view record = records[card];
    const std::string_view* box = &lines[21 + 19 * card];
    require(box[0] == " " && box[14] == " ");
    for (std::size_t i = 1; i <= 13; ++i) {
      require(box[i].size() == 77);
      require(box[i].substr(0, 3) == "   ");
    }
    require(box[1] == "   \xDA" + rule + "\xBF");
    require(box[13] == "   \xC0" + rule + "\xD9");
    for (const std::size_t i : {2u, 4u, 5u, 9u, 10u, 12u})
      require(box[i] == "   \xB3" + std::string(72, ' ') + "\xB3");
    const auto framed = [](const std::string& inner) { return "   \xB3" + inner + "\xB3"; };
    require(box[3] == framed(cell(rightTrimmed(field(record, door::field::topField1)), 24) +
                             cell(rightTrimmed(field(record, door::field::topField2)), 24) +
                             cell(rightTrimmed(field(record, door::field::topField3)), 24)));
    require(box[6] == framed(cell(rightTrimmed(field(record, door::field::businessName)), 72)));
    require(box[7] == framed(cell(rightTrimmed(field(record, door::field::detailLine1)), 72)));
    require(box[8] == framed(cell(rightTrimmed(field(record, door::field::detailLine2)), 72)));
    const std::string_view name = rightTrimmed(field(record, door::field::cardName));
    require(box[11] == framed("  " + std::string(name) + std::string(54 - name.size(), ' ') +
                              std::string(field(record, door::field::phone)) + "  "));
    for (std::size_t note = 0; note < 4; ++note)
      require(box[15 + note] == "    " + std::string(field(record, door::field::noteLines[note])));
  }
  return 0;
}

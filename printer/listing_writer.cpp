#include "printer/listing_writer.h"

#include "door/console_frame.h"
#include "door/text.h"

namespace printer {

namespace {

constexpr std::string_view kLineEnd = "\r\n";
constexpr std::string_view kSeparator = " ";
constexpr std::size_t kTopCell = 24;
constexpr std::size_t kWideCell = 72;

// Blanks before a text in `room` spare columns: room / 2, an exact half going to the even
// neighbour.
std::size_t halfToEven(std::size_t room) {
  const std::size_t k = room / 2;
  return room % 2 == 0 || k % 2 == 0 ? k : k + 1;
}

void appendLine(std::string& out, std::string_view text) {
  out += text;
  out += kLineEnd;
}

void appendCentered(std::string& out, std::string_view text) {
  out.append(door::centerOffsetBlanks(text), ' ');
  appendLine(out, text);
}

void appendCell(std::string& out, std::string_view text, std::size_t width) {
  if (text.size() >= width) {
    out += text.substr(0, width);
    return;
  }
  const std::size_t room = width - text.size();
  const std::size_t before = halfToEven(room);
  out.append(before, ' ');
  out += text;
  out.append(room - before, ' ');
}

std::string_view fieldView(const unsigned char* record, door::FieldLayout layout) {
  return {reinterpret_cast<const char*>(record + layout.offset), layout.size};
}

std::string_view trimmedField(const unsigned char* record, door::FieldLayout layout) {
  return door::trimRight(fieldView(record, layout));
}

// Two digits for the clock's fields, four for the year; a value outside that width is
// written whole.
std::string digits(int value, std::size_t width) {
  std::string text = std::to_string(value);
  if (value >= 0 && text.size() < width) text.insert(0, width - text.size(), '0');
  return text;
}

void writePending(ListingWriter& listing) {
  if (listing.pending.empty()) return;
  if (const door::Errno error = listing.env->writeAt(listing.handle, listing.written,
                                                     listing.pending.data(),
                                                     listing.pending.size()))
    door::failOn(listing.name, error);
  listing.written += listing.pending.size();
  listing.pending.clear();
}

void writeIfFull(ListingWriter& listing) {
  if (listing.pending.size() >= kListingChunk) writePending(listing);
}

}  // namespace

std::string pageCentered(std::string_view text) {
  std::string line(door::centerOffsetBlanks(text), ' ');
  line += text;
  return line;
}

std::string cellText(std::string_view text, std::size_t width) {
  std::string cell;
  cell.reserve(width);
  appendCell(cell, text, width);
  return cell;
}

ListingWriter openListing(door::Env& env) {
  ListingWriter listing;
  listing.env = &env;
  listing.name = door::workingFileName(env, std::string(kListingName));
  if (const door::Errno error = env.open(listing.name, door::OpenMode::CreateOrEmpty, listing.handle))
    door::failOn(listing.name, error);
  listing.pending.reserve(kListingChunk + 4096);
  return listing;
}

void writeListingHeader(ListingWriter& listing, const door::DoorConfig& config) {
  const door::LocalTime now = listing.env->localTime();
  const std::string time =
      digits(now.hour, 2) + ":" + digits(now.minute, 2) + ":" + digits(now.second, 2);
  const std::string date =
      digits(now.month, 2) + "-" + digits(now.day, 2) + "-" + digits(now.year, 4);
  const std::string stars(79, '*');
  std::string& out = listing.pending;
  appendLine(out, stars);
  appendLine(out, kSeparator);
  appendCentered(out, config.listingTitle);
  appendLine(out, kSeparator);
  appendCentered(out, "As of " + time + " on " + date);
  appendLine(out, kSeparator);
  appendLine(out, kSeparator);
  appendLine(out, std::string(31, ' ') + "brought to you by:");
  appendLine(out, kSeparator);
  appendCentered(out, config.providerName);
  appendCentered(out, config.providerInfo);
  appendLine(out, kSeparator);
  appendLine(out, stars);
  appendLine(out, kSeparator);
  writeIfFull(listing);
}

void writeCategoryHead(ListingWriter& listing, std::string_view categoryName) {
  const std::string rule = std::string(25, ' ') + std::string(30, '-');
  std::string& out = listing.pending;
  appendLine(out, kSeparator);
  appendLine(out, kSeparator);
  appendLine(out, kSeparator);
  appendLine(out, rule);
  appendCentered(out, categoryName);
  appendLine(out, rule);
  appendLine(out, kSeparator);
  writeIfFull(listing);
}

void writeCardBox(ListingWriter& listing, const door::CardRecord& card) {
  door::RecordBytes bytes;
  door::encodeRecord(card, bytes.data());
  writeCardBox(listing, bytes.data());
}

void writeCardBox(ListingWriter& listing, const unsigned char* record) {
  namespace field = door::field;
  const door::ConsoleFrame& frame = door::consoleFrame();
  std::string& out = listing.pending;
  const auto framedCell = [&](door::FieldLayout layout) {
    out += frame.frameLeft;
    appendCell(out, trimmedField(record, layout), kWideCell);
    out += door::kBorder;
    out += kLineEnd;
  };

  appendLine(out, kSeparator);
  appendLine(out, frame.frameTop);
  appendLine(out, frame.frameBlank);
  out += frame.frameLeft;
  appendCell(out, trimmedField(record, field::topField1), kTopCell);
  appendCell(out, trimmedField(record, field::topField2), kTopCell);
  appendCell(out, trimmedField(record, field::topField3), kTopCell);
  out += door::kBorder;
  out += kLineEnd;
  appendLine(out, frame.frameBlank);
  appendLine(out, frame.frameBlank);
  framedCell(field::businessName);
  framedCell(field::detailLine1);
  framedCell(field::detailLine2);
  appendLine(out, frame.frameBlank);
  appendLine(out, frame.frameBlank);
  // The name from column 7, the phone as stored in columns 61-74.
  const std::string_view name = trimmedField(record, field::cardName);
  out += frame.frameLeft;
  out += "  ";
  out += name;
  out.append(54 - name.size(), ' ');
  out += fieldView(record, field::phone);
  out += "  ";
  out += door::kBorder;
  out += kLineEnd;
  appendLine(out, frame.frameBlank);
  appendLine(out, frame.frameBottom);
  appendLine(out, kSeparator);
  // Notes keep all 72 bytes, trailing blanks included.
  for (const door::FieldLayout& note : field::noteLines) {
    out += "    ";
    appendLine(out, fieldView(record, note));
  }
  writeIfFull(listing);
}

void closeListing(ListingWriter& listing) {
  if (listing.handle < 0) return;
  writePending(listing);
  const door::FileHandle handle = listing.handle;
  listing.handle = -1;
  if (const door::Errno error = listing.env->close(handle)) door::failOn(listing.name, error);
}

void abandonListing(ListingWriter& listing) {
  if (listing.handle < 0) return;
  if (!listing.pending.empty()) {
    if (listing.env->writeAt(listing.handle, listing.written, listing.pending.data(),
                             listing.pending.size()) == 0)
      listing.written += listing.pending.size();
    listing.pending.clear();
  }
  const door::FileHandle handle = listing.handle;
  listing.handle = -1;
  listing.env->close(handle);
}

}  // namespace printer

#include "printer/listing_writer.h"

#include <cerrno>
#include <cstring>
#include <utility>

#include "door/console_frame.h"
#include "door/file_names.h"
#include "door/text.h"

namespace printer {

namespace {

constexpr std::string_view kLineEnd = "\r\n";
constexpr std::string_view kSeparator = " ";
constexpr std::size_t kTopCell = 24;
constexpr std::size_t kWideCell = 72;
static_assert(door::field::topField1.size < kTopCell &&
              door::field::businessName.size < kWideCell &&
              door::field::detailLine1.size < kWideCell && door::field::cardName.size + 2 < 56);

void appendLine(std::string& out, std::string_view text) {
  out += text;
  out += kLineEnd;
}

void appendCentered(std::string& out, std::string_view text) {
  out.append(centerOffsetBlanks(text), ' ');
  appendLine(out, text);
}

// The field without its trailing spaces; mostly blank fields are passed eight bytes at a step.
std::string_view trimmedField(const unsigned char* record, door::FieldLayout layout) {
  const std::string_view text = door::fieldTextView(record, layout);
  std::size_t end = text.size();
  while (end >= 8 && std::memcmp(text.data() + end - 8, "        ", 8) == 0) end -= 8;
  return door::trimRight(text.substr(0, end));
}

// Two digits for the clock's fields, four for the year; a value outside that width is
// written whole.
std::string digits(int value, std::size_t width) {
  std::string text = std::to_string(value);
  if (value >= 0 && text.size() < width) text.insert(0, width - text.size(), '0');
  return text;
}

// Writes the first `size` pending bytes and keeps the rest for the next piece.
void writePiece(ListingWriter& listing, std::size_t size) {
  if (size == 0) return;
  if (const door::Errno error =
          listing.env->writeAt(listing.handle, listing.written, listing.pending.data(), size)) {
    listing.failed = true;
    door::failOn(listing.name, error);
  }
  listing.written += size;
  listing.pending.erase(0, size);
}

void writePending(ListingWriter& listing) { writePiece(listing, listing.pending.size()); }

void writeIfFull(ListingWriter& listing) {
  if (listing.pending.size() >= kListingChunk) writePiece(listing, kListingChunk);
}

// A card box with every text blank: 19 lines, CR LF included. A card's box is this image
// with its texts copied in, so every line has its width whatever the record holds.
struct BoxImage {
  std::string bytes;
  std::size_t topRow = 0;       // the first inner column of line 4
  std::size_t businessRow = 0;  // the first inner column of line 7
  std::size_t nameRow = 0;      // the first inner column of line 12
  std::size_t noteRow = 0;      // the first note byte of line 16
  std::size_t rowStep = 0;      // from one framed line to the next
  std::size_t noteStep = 0;     // from one note line to the next
};

const BoxImage& boxImage() {
  static const BoxImage image = [] {
    const door::ConsoleFrame& frame = door::consoleFrame();
    BoxImage b;
    const auto line = [&](std::string_view text) { appendLine(b.bytes, text); };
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
    return b;
  }();
  return image;
}

}  // namespace

constexpr std::size_t kPageWidth = 80;

std::size_t halfToEven(std::size_t room) {
  const std::size_t k = room / 2;
  // An odd room leaves k + 0.5, which goes to the even one of k and k + 1.
  return room % 2 == 0 || k % 2 == 0 ? k : k + 1;
}

double centerOffset(std::string_view text) {
  return (static_cast<double>(kPageWidth) - static_cast<double>(text.size())) / 2.0;
}

std::size_t centerOffsetBlanks(std::string_view text) {
  const std::size_t length = text.size();
  if (length >= kPageWidth) return 0;  // 80 gives 0, 81 rounds to 0, longer texts have no room
  return halfToEven(kPageWidth - length);
}

ListingWriter::ListingWriter(ListingWriter&& other) noexcept
    : env(other.env),
      name(std::move(other.name)),
      handle(std::exchange(other.handle, -1)),
      written(other.written),
      pending(std::move(other.pending)),
      failed(other.failed) {}

ListingWriter::~ListingWriter() {
  if (handle < 0) return;
  if (!failed && !pending.empty()) env->writeAt(handle, written, pending.data(), pending.size());
  env->close(handle);
}

ListingWriter openListing(door::Env& env) {
  ListingWriter listing;
  listing.env = &env;
  listing.name = door::workingFileName(env, std::string(kListingName));
  if (const door::Errno error =
          env.open(listing.name, door::OpenMode::CreateOrEmpty, listing.handle)) {
    // The listing is never written through a link (the open refuses to follow one); say so
    // rather than "Too many levels of symbolic links".
    door::FileStatus status;
    if (error == ELOOP && env.status(listing.name, status) == 0 &&
        status.type == door::FileType::SymbolicLink)
      door::refuse(listing.name,
                   "is a symbolic link; no listing written, the link and its target are left as "
                   "they are");
    door::failOn(listing.name, error);
  }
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

void writeCardBox(ListingWriter& listing, const unsigned char* record) {
  namespace field = door::field;
  const BoxImage& image = boxImage();
  std::string& out = listing.pending;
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
  // The name from column 7, the phone as stored in columns 61-74.
  place(image.nameRow + 2, trimmedField(record, field::cardName));
  place(image.nameRow + 56, door::fieldTextView(record, field::phone));
  // Notes keep all 72 bytes, trailing blanks included.
  for (std::size_t i = 0; i < field::noteLines.size(); ++i)
    place(image.noteRow + i * image.noteStep, door::fieldTextView(record, field::noteLines[i]));
  writeIfFull(listing);
}

void closeListing(ListingWriter& listing) {
  if (listing.handle < 0) return;
  writePending(listing);
  if (const door::Errno error = listing.env->close(std::exchange(listing.handle, -1)))
    door::failOn(listing.name, error);
}

}  // namespace printer

/*
 * Decodes the fields straight from the record bytes, gives each kept card one key and builds a new
 * file image in memory, without touching a file. referenceSort gathers the cards, has
 * referenceSortKey make the keys for the text methods, sorts, and appends the original bytes of
 * each card to the header, so no record is encoded anew. The gathered cards are views into the
 * caller's buffer, which must stay unchanged until the image is built.
 */
#include "door/testing/reference_sort.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <vector>

#include "door/card_file.h"

namespace door::testing {

namespace {

constexpr std::size_t kRecord = kRecordSize;

std::int16_t statusOf(std::string_view record) {
  // Going through unsigned char keeps a byte of 0x80 or more from being sign-extended over the
  // other one; FF FF gives -1.
  return static_cast<std::int16_t>(static_cast<std::uint16_t>(
      static_cast<unsigned char>(record[0]) | static_cast<unsigned char>(record[1]) << 8));
}

double dateOf(std::string_view record) {
  std::uint64_t bits = 0;
  for (std::size_t i = 8; i-- > 0;) bits = bits << 8 | static_cast<unsigned char>(record[2 + i]);
  return std::bit_cast<double>(bits);
}

std::string upper(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return out;
}

std::string_view fieldOf(std::string_view record, FieldLayout layout) {
  return record.substr(layout.offset, layout.size);
}

bool textBefore(const std::string& p, const std::string& q) {
  const std::size_t n = std::min(p.size(), q.size());
  // Plain char may be signed, which would put 0xC4 before 'A'; the casts put it after 'Z'.
  for (std::size_t i = 0; i < n; ++i)
    if (p[i] != q[i]) return static_cast<unsigned char>(p[i]) < static_cast<unsigned char>(q[i]);
  return p.size() < q.size();
}

// A collected card with its key, worked out once.
struct Keyed {
  std::string_view record;
  double date;
  std::string text;
};

}  // namespace

std::string referenceSortKey(int method, std::string_view record) {
  if (method == 3) {
    std::string key = upper(fieldOf(record, field::businessName));
    // One article goes, not two: "THE  THE CLUB" gives "THE CLUB". A name of "THE" and blanks
    // gives an empty key.
    if (key.compare(0, 4, "THE ") == 0) {
      key.erase(0, 4);
      const std::size_t first = key.find_first_not_of(' ');
      key.erase(0, first == std::string::npos ? key.size() : first);
    }
    return key;
  }
  if (method == 4) {
    std::string key = upper(fieldOf(record, field::cardName));
    while (!key.empty() && key.back() == ' ') key.pop_back();
    // "ANNA MARIA SMITH" becomes "MARIA SMITH ANNA"; a single word stays as it is.
    const std::size_t space = key.find(' ');
    if (space != std::string::npos) key = key.substr(space + 1) + " " + key.substr(0, space);
    return key;
  }
  return std::string(fieldOf(record, field::phone));
}

std::optional<std::string> referenceSort(std::string_view cardFile, int method) {
  if (cardFile.size() < kRecord) return std::nullopt;
  const std::int16_t count = statusOf(cardFile);
  if (count < 2) return std::nullopt;
  const bool byDate = method == 1 || method == 2;

  std::vector<Keyed> cards;
  // The limit is on cards kept, not records passed: a skipped record uses up none of the count.
  for (std::size_t at = kRecord;
       at + kRecord <= cardFile.size() && cards.size() < static_cast<std::size_t>(count);
       at += kRecord) {
    const std::string_view record = cardFile.substr(at, kRecord);
    if (statusOf(record) != 1) continue;
    cards.push_back(
        {record, dateOf(record), byDate ? std::string() : referenceSortKey(method, record)});
  }
  std::stable_sort(cards.begin(), cards.end(), [&](const Keyed& a, const Keyed& b) {
    if (!byDate) return textBefore(a.text, b.text);
    // A plain < would make a NaN equivalent to every number, which is not the strict weak ordering
    // std::stable_sort requires.
    if (std::isnan(a.date) || std::isnan(b.date)) return !std::isnan(a.date) && std::isnan(b.date);
    return method == 1 ? a.date < b.date : a.date > b.date;
  });

  std::string image(cardFile.substr(0, kRecord));
  if (cards.size() != static_cast<std::size_t>(count)) {
    // Low byte first: 300 cards are stored as 2C 01. The number is below the header's count here,
    // so it fits.
    image[0] = static_cast<char>(cards.size() & 0xFF);
    image[1] = static_cast<char>((cards.size() >> 8) & 0xFF);
  }
  for (const Keyed& card : cards) image += card.record;
  return image;
}

}  // namespace door::testing

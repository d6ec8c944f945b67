// The record codec, the sort keys and the ordering on any bytes, through a whole rewrite of a
// card file: the result must be the header and exactly the collected cards, in the stable
// order that a plain insertion sort with the key rules written here gives, NaN dates included.
#include <unistd.h>

#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "door/card_file.h"
#include "door/env.h"
#include "sorter/sort_file.h"
#include "sorter/sort_keys.h"
#include "tests/fuzz/fuzz_scratch.h"

namespace {

using fuzzing::readAll;
using fuzzing::require;

using sorter::SortMethod;
constexpr std::size_t kRecord = door::kRecordSize;

std::int16_t statusOf(std::string_view record) {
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

// The text key of a method, from the rules: business name upper-cased with one leading "THE "
// and the spaces after it dropped; card name upper-cased, right-trimmed, first word moved to
// the end; phone as stored.
std::string referenceKey(SortMethod method, std::string_view record) {
  if (method == SortMethod::BusinessName) {
    std::string key = upper(record.substr(70, 60));
    if (key.compare(0, 4, "THE ") == 0) {
      key.erase(0, 4);
      const std::size_t first = key.find_first_not_of(' ');
      key.erase(0, first == std::string::npos ? key.size() : first);
    }
    return key;
  }
  if (method == SortMethod::CardName) {
    std::string key = upper(record.substr(230, 35));
    while (!key.empty() && key.back() == ' ') key.pop_back();
    const std::size_t space = key.find(' ');
    if (space != std::string::npos) key = key.substr(space + 1) + " " + key.substr(0, space);
    return key;
  }
  return std::string(record.substr(300, 14));
}

// A collected card with the key the rules give it, worked out once.
struct Keyed {
  std::string_view record;
  double date;
  std::string text;
};

// Whether card a must stand before card b when they are not equal.
bool before(SortMethod method, const Keyed& a, const Keyed& b) {
  if (method == SortMethod::DateAscending || method == SortMethod::DateDescending) {
    const double x = a.date, y = b.date;
    if (std::isnan(x) || std::isnan(y)) return !std::isnan(x) && std::isnan(y);
    return method == SortMethod::DateAscending ? x < y : x > y;
  }
  const std::string& p = a.text;
  const std::string& q = b.text;
  const std::size_t n = std::min(p.size(), q.size());
  for (std::size_t i = 0; i < n; ++i)
    if (p[i] != q[i]) return static_cast<unsigned char>(p[i]) < static_cast<unsigned char>(q[i]);
  return p.size() < q.size();
}

// Builds the card file from the input. Byte 0 picks the method; with bit 3 of byte 0 clear,
// the rest is the card file as it stands; with it set, the rest describes cards compactly
// (status choice, the eight date bytes, a text used for all three text keys) and the header
// counts them, or carries the input's own count when bit 4 is set.
std::string cardFileFrom(const std::uint8_t* data, std::size_t size) {
  if ((data[0] & 8) == 0) return std::string(reinterpret_cast<const char*>(data + 1), size - 1);
  std::string file(kRecord, 'h');
  std::size_t at = 1, active = 0;
  std::int16_t ownCount = 0;
  if ((data[0] & 16) && size >= 3) {
    ownCount = static_cast<std::int16_t>(data[1] | data[2] << 8);
    at = 3;
  }
  for (int card = 0; at + 10 <= size && card < 200; ++card) {
    std::string record(kRecord, ' ');
    const std::int16_t statuses[4] = {1, 1, 0, -1};
    const std::int16_t status = statuses[data[at] & 3];
    active += status == 1;
    record[0] = static_cast<char>(status & 0xFF);
    record[1] = static_cast<char>((status >> 8) & 0xFF);
    std::memcpy(record.data() + 2, data + at + 1, 8);
    at += 9;
    const std::size_t length = std::min<std::size_t>(data[at], size - at - 1);
    ++at;
    const std::string_view text(reinterpret_cast<const char*>(data + at), length);
    at += length;
    record.replace(70, std::min<std::size_t>(length, 60), text.substr(0, 60));
    record.replace(230, std::min<std::size_t>(length, 35), text.substr(0, 35));
    record.replace(300, std::min<std::size_t>(length, 14), text.substr(0, 14));
    const std::string tag = std::to_string(card);  // tells equal-keyed cards apart
    record.replace(265, tag.size(), tag);
    file += record;
  }
  const std::int16_t count = (data[0] & 16) ? ownCount : static_cast<std::int16_t>(active);
  file[0] = static_cast<char>(count & 0xFF);
  file[1] = static_cast<char>((count >> 8) & 0xFF);
  return file;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const auto method = static_cast<SortMethod>(data[0] % 5 + 1);
  const std::string file = cardFileFrom(data, size);

  // Every record's key, from its bytes and from its decoded form, against the rules.
  for (std::size_t at = 0; at + kRecord <= file.size(); at += kRecord) {
    const auto* bytes = reinterpret_cast<const unsigned char*>(file.data() + at);
    const std::string_view record(file.data() + at, kRecord);
    const door::CardRecord decoded = door::decodeRecord(bytes);
    door::RecordBytes encoded;
    door::encodeRecord(decoded, encoded.data());
    require(std::memcmp(encoded.data(), bytes, kRecord) == 0);
    const sorter::SortKey fromBytes = sorter::makeSortKey(method, bytes);
    const sorter::SortKey fromRecord = sorter::makeSortKey(method, decoded);
    if (sorter::isDateMethod(method)) {
      const auto stored = std::bit_cast<std::uint64_t>(dateOf(record));
      require(std::bit_cast<std::uint64_t>(fromBytes.date) == stored);
      require(std::bit_cast<std::uint64_t>(fromRecord.date) == stored);
    } else {
      require(fromBytes.text == referenceKey(method, record));
      require(fromRecord.text == fromBytes.text);
    }
  }

  // The census takes the header's count; only a count of 2 or more is sorted.
  if (file.size() < kRecord) return 0;
  const std::int16_t count = statusOf(file);
  if (count < 2) return 0;

  // The cards the scan must collect: status exactly 1, until count or the last whole record.
  std::vector<Keyed> cards;
  for (std::size_t at = kRecord;
       at + kRecord <= file.size() && cards.size() < static_cast<std::size_t>(count);
       at += kRecord) {
    const std::string_view record(file.data() + at, kRecord);
    if (statusOf(record) != 1) continue;
    cards.push_back({record, dateOf(record),
                     sorter::isDateMethod(method) ? std::string() : referenceKey(method, record)});
  }
  // A plain insertion sort: a card moves up only past cards it must stand before.
  for (std::size_t i = 1; i < cards.size(); ++i)
    for (std::size_t j = i; j > 0 && before(method, cards[j], cards[j - 1]); --j)
      std::swap(cards[j], cards[j - 1]);
  std::string expected = file.substr(0, kRecord);
  if (cards.size() != static_cast<std::size_t>(count)) {
    expected[0] = static_cast<char>(cards.size() & 0xFF);
    expected[1] = static_cast<char>((cards.size() >> 8) & 0xFF);
  }
  for (const Keyed& card : cards) expected += card.record;

  static fuzzing::ScratchEnv env;
  door::FileHandle handle;
  require(env.open("CAT1.DAT", door::OpenMode::CreateOrEmpty, handle) == 0);
  require(env.writeAt(handle, 0, file.data(), file.size()) == 0);
  require(env.close(handle) == 0);
  const sorter::SortOutcome outcome = sorter::sortCardFile(env, "CAT1.DAT", method);
  require(readAll("CAT1.DAT") == expected);
  // Active cards after the count are kept in a backup; the next input starts without it.
  if (!outcome.backupName.empty()) require(env.remove(outcome.backupName) == 0);
  door::FileStatus leftover;
  require(env.status(sorter::temporaryNameFor("CAT1.DAT"), leftover) == ENOENT);
  return 0;
}

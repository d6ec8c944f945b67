// The record codec, the sort keys and the ordering on any bytes, through a whole rewrite of a
// card file: every key must be the one the key rules of the reference sort give, and the
// result the reference's image: the header and exactly the collected cards, in stable key
// order, NaN dates included.
#include <unistd.h>

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "door/card_file.h"
#include "door/env.h"
#include "door/testing/reference_sort.h"
#include "sorter/sort_file.h"
#include "sorter/sort_keys.h"
#include "tests/fuzz/fuzz_scratch.h"

namespace {

using fuzzing::readAll;
using fuzzing::require;

using sorter::SortMethod;
constexpr std::size_t kRecord = door::kRecordSize;

// The eight date bytes as stored, whatever they hold.
std::uint64_t storedDateBits(std::string_view record) {
  std::uint64_t bits = 0;
  for (std::size_t i = 8; i-- > 0;) bits = bits << 8 | static_cast<unsigned char>(record[2 + i]);
  return bits;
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
      const std::uint64_t stored = storedDateBits(record);
      require(std::bit_cast<std::uint64_t>(fromBytes.date) == stored);
      require(std::bit_cast<std::uint64_t>(fromRecord.date) == stored);
    } else {
      require(fromBytes.text == door::testing::referenceSortKey(static_cast<int>(method), record));
      require(fromRecord.text == fromBytes.text);
    }
  }

  // The census takes the header's count; only a count of 2 or more is sorted, and the
  // reference says what the sort must make of the file.
  const std::optional<std::string> expected =
      door::testing::referenceSort(file, static_cast<int>(method));
  if (!expected) return 0;

  static fuzzing::ScratchEnv env;
  door::FileHandle handle;
  require(env.open("CAT1.DAT", door::OpenMode::CreateOrEmpty, handle) == 0);
  require(env.writeAt(handle, 0, file.data(), file.size()) == 0);
  require(env.close(handle) == 0);
  const sorter::SortOutcome outcome = sorter::sortCardFile(env, "CAT1.DAT", method);
  require(readAll("CAT1.DAT") == *expected);
  // Active cards after the count are kept in a backup; the next input starts without it.
  if (!outcome.backupName.empty()) require(env.remove(outcome.backupName) == 0);
  door::FileStatus leftover;
  require(env.status(sorter::temporaryNameFor("CAT1.DAT"), leftover) == ENOENT);
  return 0;
}

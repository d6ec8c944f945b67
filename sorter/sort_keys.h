// The five sort methods, the key each takes from a card, and the scan that collects the
// active cards of one card file with their keys.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "door/card_file.h"
#include "door/env.h"

namespace sorter {

enum class SortMethod : int {
  DateAscending = 1,
  DateDescending = 2,
  BusinessName = 3,
  CardName = 4,
  PhoneNumber = 5,
};

bool isDateMethod(SortMethod method);

// A card file the sort will not read or replace, or a directory another run is sorting, with
// the reason for the sysop's log. It ends the run through the trap like a failed operation.
struct SortRefused : door::DoorFailure {
  SortRefused(const std::string& refusedPath, door::Errno failedError, const std::string& reason);
  const char* what() const noexcept override { return message.c_str(); }
  std::string message;
};

// One card's key: the stored date for the date methods, a text for the others.
struct SortKey {
  double date = 0.0;
  std::string text;
};

SortKey makeSortKey(SortMethod method, const door::CardRecord& card);
// The same key, taken straight from a record's 602 bytes.
SortKey makeSortKey(SortMethod method, const unsigned char* record);

// Appends the text key of a record (methods 3 to 5) to `out`.
void appendTextKey(SortMethod method, const unsigned char* record, std::string& out);

// A position of a date in the run's order, for either date method: numbers ascending (or
// descending for DateDescending) with -0 equal to +0 and the infinities at the ends, and every
// NaN after every number, all NaNs equal. Any eight bytes give a key, so the order is total.
std::uint64_t dateOrderKey(SortMethod method, double date);

// The keys of one category's cards, entry k for the k-th card collected, stored compactly:
// one order key per card for the date methods, one byte arena for the text methods.
struct SortKeyTable {
  SortMethod method = SortMethod::DateAscending;
  std::vector<std::uint64_t> dateKeys;
  std::string textBytes;
  std::vector<std::size_t> textEnd;  // key k is textBytes[textEnd[k-1] .. textEnd[k])
};

// Eight bytes of a text from `from` on, big-endian, zero-padded: when two prefixes differ they
// order their texts as a byte-by-byte comparison would; when equal, the texts must be compared.
std::uint64_t textOrderPrefix(std::string_view text, std::size_t from = 0);

std::size_t keyCount(const SortKeyTable& keys);
void addSortKey(SortKeyTable& keys, const unsigned char* record);
std::string_view textKey(const SortKeyTable& keys, std::size_t k);  // k from 0

// The bytes of the collected cards, 602 per card, in one block whose room is set once; only
// the bytes written are ever touched.
class CardBytes {
 public:
  CardBytes() = default;
  explicit CardBytes(std::size_t capacity);
  CardBytes(CardBytes&& other) noexcept;
  CardBytes& operator=(CardBytes&& other) noexcept;
  ~CardBytes();

  unsigned char* data() { return data_; }
  const unsigned char* data() const { return data_; }
  std::size_t size() const { return size_; }
  std::size_t capacity() const { return capacity_; }
  // Sets how many bytes of the block hold cards, at most its capacity.
  void resize(std::size_t size);

 private:
  unsigned char* data_ = nullptr;
  std::size_t size_ = 0;
  std::size_t capacity_ = 0;
};

// The active cards of one card file in file order: their bytes and their keys, and the header
// record as read.
struct CollectedCards {
  door::RecordBytes header{};
  CardBytes records;
  SortKeyTable keys;
};

std::size_t cardCount(const CollectedCards& cards);

// Reads the card file once, in order, from record 2, taking each card whose status is exactly
// 1 until activeCount are taken or the file ends (a trailing partial record is the end).
// `fileStatus` is the file's status as taken before; its size bounds the room set aside.
// Failures raise door::DoorFailure.
CollectedCards collectSortKeys(door::Env& env, const std::string& fileName,
                               const door::FileStatus& fileStatus, std::int16_t activeCount,
                               SortMethod method);

}  // namespace sorter

// The scan of one card file for the sort: its active cards, in file order, with their keys.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "door/card_file.h"
#include "door/env.h"
#include "sorter/sort_keys.h"

namespace sorter {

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

// Reads the card file once, in order, from record 2, taking each card whose status is exactly
// 1 until activeCount are taken or the file ends (a trailing partial record is the end).
// `fileStatus` is the file's status as taken before; its size bounds the room set aside.
// A file shorter than its header record is refused. Failures raise door::DoorFailure.
CollectedCards collectSortKeys(door::Env& env, const std::string& fileName,
                               const door::FileStatus& fileStatus, std::int16_t activeCount,
                               SortMethod method);

}  // namespace sorter

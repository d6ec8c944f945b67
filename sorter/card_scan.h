// The scan of one card file for the sort: its active cards, in file order, with their keys,
// and a digest of every byte read, so the file can be checked unchanged before it is replaced.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "door/card_file.h"
#include "door/env.h"
#include "sorter/sort_keys.h"

namespace sorter {

// The bytes of the collected cards, 602 per card, in one block whose room is set once (at
// least what was asked: a small block may be the last category's again); only the bytes
// written are ever touched.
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

// A 128-bit digest of a file's bytes (XXH3): the door is no adversary, only a writer.
struct FileDigest {
  std::uint64_t low = 0, high = 0;
  bool operator==(const FileDigest&) const = default;
};

// How the scan keeps the cards it collects.
enum class CardKeeping {
  Offsets,      // where each lies in the file (mapped): small reads
  WholeRead,    // where each lies in the file, read whole in one read that `scanned` keeps
  CopiedCards,  // their bytes copied into `records`, long reads
};

// The active cards of one card file in file order, as the scan found them.
struct CollectedCards {
  door::RecordBytes header{};          // the header record as read
  std::vector<std::uint64_t> offsets;  // where each collected card lies, unless copied
  CardBytes records;  // the collected cards' bytes, when the scan was asked to copy them
  // The file's bytes in the scan's buffer, after a scan that read it whole in one read; they
  // last until the next scan or digest of a card file.
  const unsigned char* scanned = nullptr;
  SortKeyTable keys;
  // Active cards after the header's count: not collected, and dropped by a rewrite.
  std::size_t droppedCards = 0;
  std::uint64_t scannedSize = 0;  // the bytes read, a trailing partial record included
  bool cutShortCard = false;      // that partial record holds an active card's status
  bool grew = false;  // more cards than the size given could hold: the file grew meanwhile
  FileDigest digest;  // of those bytes
};

// Whether the `size` bytes of a last record cut short (fewer than a record) hold an active
// card's status: an append of a card torn off, which a rewrite leaves out.
bool isCutShortCard(const unsigned char* bytes, std::size_t size);

// Reads the open card file once, in order, through one reused buffer (a small card file in
// one read): takes the header's count from its first record and each card from record 2 on
// whose status is exactly 1 until that many are taken; counts the active cards after them;
// digests every byte. A trailing partial record ends the cards (and is told, as a card cut
// short, when it holds an active card's status). `keeping` says how the cards
// are kept. `fileSize`, the file's size taken before, bounds the room set aside and the one
// read of WholeRead. A file shorter than its header record is refused. Failures raise
// door::DoorFailure.
CollectedCards collectSortKeys(door::CardFile& file, std::uint64_t fileSize, SortMethod method,
                               CardKeeping keeping);

// The digest and size of the open file's bytes as they are now, read as the scan reads them;
// `size` comes in as the size the file is expected to have.
FileDigest digestCardFile(door::CardFile& file, std::uint64_t& size);

// The same digest of `size` bytes of the card file mapped, with no copy of them; false when a
// page of them has gone (the file was cut short under the mapping), which the check before
// the rename takes as a changed file.
bool digestMapped(const unsigned char* bytes, std::size_t size, FileDigest& digest);

// Copies one card's 602 bytes through the C library's memcpy, which picks the processor's
// widest moves at run time. Left to itself, GCC expands a copy of a size it knows inline as
// `rep movsq`, which takes about twice as long for a card.
void copyCard(unsigned char* to, const unsigned char* from);

// Copies `count` cards one after another into `to`, the k-th from `from + offsets[order[k]]`.
void gatherCards(unsigned char* to, const unsigned char* from, const std::uint64_t* offsets,
                 const std::size_t* order, std::size_t count);
// The same from the card file mapped; false when a page of those cards has gone (the file was
// cut short under the mapping): the card file changed.
bool gatherMapped(unsigned char* to, const unsigned char* mapped, const std::uint64_t* offsets,
                  const std::size_t* order, std::size_t count);

}  // namespace sorter

// One category's sort: its card file locked against the door and scanned, its cards ordered,
// and the file replaced by the new image only while it is still what was scanned.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "door/card_file.h"
#include "door/env.h"
#include "door/replacement_file.h"
#include "sorter/card_scan.h"
#include "sorter/sort_keys.h"

namespace sorter {

// The name of the temporary file a rewrite builds the new image in.
inline constexpr const char* kTemporaryName = "tallyrix.tmp";

// How many times a card file that changed under the sort is read and sorted again.
inline constexpr int kSortTries = 3;

// What one category's sort did besides sorting.
struct SortOutcome {
  std::size_t droppedCards = 0;  // active cards after the header's count, left out
  std::string backupName;        // where the old card file holding them is kept
};

// Where the cards of a scan are read from for the new image.
struct CardSource {
  const CollectedCards* cards = nullptr;
  const unsigned char* mapped = nullptr;  // the card file mapped, or null: the cards' copies
  const unsigned char* card(std::size_t k) const {
    return mapped != nullptr ? mapped + cards->offsets[k]
                             : cards->records.data() + k * door::kRecordSize;
  }
};

// Writes the card file's new image to `image` with its header record and the cards in the
// given order; the header's count becomes the number of cards. False when the source's memory
// went away under the write (a mapped card file cut short): the card file changed.
bool writeCardImage(door::ReplacementFile& image, const CardSource& source,
                    const std::vector<std::size_t>& order);

// Collects, orders and rewrites one category's card file, named as the census found it on
// disk, holding an OFD write lock on it throughout and, where it can be had, a write lease.
// The header's count is read under the lock. The rewrite goes through tallyrix.tmp (a
// door::ReplacementFile), renamed over the card file only if just before it the card file is
// the same file, of the same size and digest, with the lease unbroken; otherwise it is read
// and sorted again, kSortTries times in all. Active cards after the header's count are kept in
// a backup beside it (CAT<n>.BAK, or the first free of .BA1 to .BA9) before the rename. A
// symbolic link or any other entry that is not a plain file is refused and left as it is.
// Failures raise door::DoorFailure, the card file then untouched.
SortOutcome sortCardFile(door::Env& env, const std::string& fileName, SortMethod method);

}  // namespace sorter

// One category's sort: its card file locked against the door and scanned, its cards ordered,
// and the file replaced by the new image only while it is still what was scanned.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "door/card_file.h"
#include "door/env.h"
#include "door/replacement_file.h"
#include "sorter/card_scan.h"
#include "sorter/sort_keys.h"

namespace sorter {

// The temporary file a rewrite builds the new image of a card file in: tallyrix<n>.tmp for
// CAT<n>.DAT (tallyrix.tmp for a name without a number). Every temporary file of tallyrix
// matches tallyrix*.tmp, in any case of letters.
std::string temporaryNameFor(const std::string& cardFileName);
bool isTemporaryName(std::string_view name);
// Removes every tallyrix*.tmp an earlier run left in the working directory (a symbolic link
// itself, never what it points to). Failures raise door::DoorFailure.
void removeLeftoverTemporaries(door::Env& env);

// What a card file holds that its rewrite leaves out and keeps in a backup first, for the
// messages: "holds active cards after its count", "ends in a card cut short", or both.
std::string leftOutText(bool cardsAfterCount, bool cutShortCard);

// The name a rewrite that drops active cards after the header's count, or a card cut short
// at the end of the file, keeps the old card file under: CAT<n>.BAK (the card file's own
// stem), else the first of CAT<n>.BA1 to CAT<n>.BA9, none of them present in any case of
// letters; empty when all ten are taken. Failures raise door::DoorFailure.
std::string freeBackupName(door::Env& env, const std::string& cardFileName);
// Those ten names as the messages give them: "CAT1.BAK to CAT1.BA9".
std::string backupNameRange(std::string_view cardFileName);
// Whether `name` is one of those ten backup names of `cardFileName`, in any case of letters.
bool isBackupNameOf(std::string_view name, std::string_view cardFileName);

// How many bytes of a card file of `size` bytes its sort maps: the file's size, or 0 for one
// whose cards it copies instead.
std::uint64_t mappedEstimate(std::uint64_t size);

// How many times a card file that changed under the sort is read and sorted again.
inline constexpr int kSortTries = 3;
// The pause before each such try: longer than the readers' polls of a card file under a
// lease (door::waitWhileBusy), so that one waiting to open it gets in before the next lease.
inline constexpr std::chrono::milliseconds kPauseBeforeAnotherTry{100};

// What one category's sort did besides sorting.
struct SortOutcome {
  std::size_t droppedCards = 0;     // active cards after the header's count, left out
  std::uint64_t cutShortBytes = 0;  // the bytes of a card cut short at the end, left out
  std::string backupName;           // where the old card file holding them is kept
};

// A card file mapped read-only, unmapped when it goes out of scope.
struct MappedCardFile {
  door::Env& env;
  const unsigned char* bytes = nullptr;
  std::size_t size = 0;
  ~MappedCardFile() {
    if (bytes != nullptr) env.unmapFile(bytes, size);
  }
};

// One category's sort under way: the card file locked (and leased where a lease can be had),
// scanned (and kept mapped, where it is mapped rather than copied), its new image written to
// its temporary file with its write-back begun.
// Dropped uncommitted, it removes its temporary file; the card file is untouched.
struct PreparedSort {
  PreparedSort(door::Env& env, std::string name)
      : fileName(std::move(name)), mapping{env}, image(env, temporaryNameFor(fileName)) {}
  std::string fileName;
  door::FileStatus cardStatus;
  door::CardFile file;
  bool leased = false;
  MappedCardFile mapping;
  CollectedCards cards;
  door::ReplacementFile image;
};

// The steps of one try at a category's sort, so that a run can write several categories'
// images, their write-back begun, before it flushes and commits the first. prepareSort gives
// null when the card file changed under the scan or the write (it expects no leftover
// temporary file: removeLeftoverTemporaries comes first); commitSort flushes (where the
// image is not sealed already), checks and renames, and gives false when the card file changed
// before the rename (nothing is then replaced); without `syncDirectory` the rename is durable only
// once the caller has synced the directory. Failures raise door::DoorFailure.
std::unique_ptr<PreparedSort> prepareSort(door::Env& env, const std::string& fileName,
                                          SortMethod method);
bool commitSort(door::Env& env, PreparedSort& sort, SortOutcome& outcome,
                bool syncDirectory = true);

// Writes the card file's new image to `image` with its header record and the cards in the
// given order, from `mapped` (the card file mapped), else from the file as the scan read it
// whole, else from the cards' copy, which it puts in that order, using `order` up; the
// header's count becomes the number of cards. False when a page of the mapping went away under
// the gather (a card file cut short): the card file changed.
bool writeCardImage(door::ReplacementFile& image, CollectedCards& cards,
                    const unsigned char* mapped, std::vector<std::size_t>& order);

// Collects, orders and rewrites one category's card file, named as the census found it on
// disk, holding an OFD write lock on it throughout and, where it can be had, a write lease.
// The header's count is read under the lock. The rewrite goes through tallyrix<n>.tmp (a
// door::ReplacementFile), renamed over the card file only if just before it the card file is
// the same file, of the same size, with the lease unbroken, and of the same digest (taken
// then, or under a lease once the image is written); otherwise it is read and sorted again,
// `tries` times in all. Active cards after the header's count and a card cut short at the
// end of the file are kept in a backup beside it (CAT<n>.BAK, or the first free of .BA1 to .BA9)
// before the rename. A symbolic link or any other entry that is not a plain file is refused and
// left as it is. Failures raise door::DoorFailure, the card file then untouched.
// `afterAChange`: a try of this card file has just found it changed, so the first try here
// waits kPauseBeforeAnotherTry as the later ones do. Without `syncDirectory` the rename is
// durable only once the caller has synced the directory, as with commitSort.
SortOutcome sortCardFile(door::Env& env, const std::string& fileName, SortMethod method,
                         int tries = kSortTries, bool afterAChange = false,
                         bool syncDirectory = true);

}  // namespace sorter

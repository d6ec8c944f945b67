#include "sorter/sort_file.h"

#include <algorithm>
#include <cerrno>
#include <memory>
#include <thread>
#include <utility>

#include "door/failure.h"
#include "door/file_names.h"
#include "door/text.h"

namespace sorter {

namespace {

// The new image is written 1 MiB of the file at a time, each write ending on a multiple of it:
// the page cache then holds the image in large pages, which write-back sends to the disk in
// large requests (at 32,767 cards, 26 writes of the disk against 34 for writes of whole cards).
constexpr std::uint64_t kWriteSize = std::uint64_t{1} << 20;
// The most cards one write's bytes touch: a card cut by the start of the write and one by its
// end.
constexpr std::size_t kRecordsPerWrite = kWriteSize / door::kRecordSize + 2;
// A card file up to kCopyLimit is read whole in one read, and its cards gathered from there in
// their new order into one block reused from category to category: faulting in a small file's
// mapped pages costs more than the copy. One larger than kMapLimit is read into a copy of its
// active cards: mapped pages count as the run's memory, and padding must not push that past
// 32 MiB. Those between are mapped.
constexpr std::uint64_t kCopyLimit = std::uint64_t{1} << 20;
constexpr std::uint64_t kMapLimit = std::uint64_t{24} << 20;

bool mapsCardFile(std::uint64_t size) { return size > kCopyLimit && size <= kMapLimit; }

const std::string kNothingChanged = "nothing changed";

// The card file's name without its extension: CAT1 for CAT1.DAT.
std::string stemOf(std::string_view cardFileName) {
  return std::string(cardFileName.substr(0, cardFileName.rfind('.')));
}

// The card file's entry, refused unless it is a plain file: replacing a symbolic link would
// turn the link into a file and leave the file it points to unsorted.
door::FileStatus replaceableCardFile(door::Env& env, const std::string& fileName) {
  door::FileStatus status;
  if (const door::Errno error = env.status(fileName, status)) door::failOn(fileName, error);
  if (status.type == door::FileType::SymbolicLink)
    door::refuse(fileName,
                 "is a symbolic link; not sorted, the link and its target are left as they are");
  if (status.type != door::FileType::Regular)
    door::refuse(fileName, "is not a plain file; not sorted, left as it is");
  return status;
}

// Removes the temporary file `name` left by an earlier run, whatever its case; a symbolic link
// of that name is removed itself, never followed. One that has gone meanwhile is passed over.
void removeLeftoverTemporary(door::Env& env, const std::string& name) {
  std::string previous;
  for (;;) {
    std::string found;
    if (const door::Errno error = door::findCaseless(env, ".", name, found))
      door::failOn(name, error);
    if (found.empty() || found == previous) return;
    const door::Errno error = env.remove(found);
    if (error == ENOENT) return;
    if (error) door::failOn(found, error);
    previous = found;
  }
}

// Opens the card file for the sort: read and write where allowed, for the write lock (a
// file the run may only read gets a read lock, which keeps a door's write lock out as well).
door::CardFile openForSort(door::Env& env, const std::string& fileName, door::LockKind& kind) {
  door::FileHandle handle = -1;
  kind = door::LockKind::Write;
  door::Errno error = env.open(fileName, door::OpenMode::ReadWrite, handle);
  if (error == EACCES) {
    kind = door::LockKind::Read;
    error = env.open(fileName, door::OpenMode::Read, handle);
  }
  if (error) door::failOn(fileName, error);
  return door::CardFile(env, fileName, handle);
}

// The errors that say no lease is to be had here, as against a failure of the system.
bool leaseUnavailable(door::Errno error) {
  return error == EACCES || error == EPERM || error == EINVAL || error == ENOLCK ||
         error == ENOSYS || error == EOPNOTSUPP || error == ENOTTY || error == EBADF;
}

// Takes the write lease that holds while no other process opens the card file, waiting a
// bounded time for one that has it open. False where no lease is to be had: the lock and the
// check before the rename then stand alone. Taken before the lock, so that a door that has
// the file open and is about to lock it is never kept waiting on the sort's lock meanwhile.
bool takeLease(door::CardFile& file) {
  const door::Errno error = door::waitWhileBusy([&] { return file.env->takeLease(file.handle); });
  if (error == 0) return true;
  if (error == EAGAIN) {
    door::HeldLock lock;
    const bool locked = file.env->queryLock(file.handle, lock) == 0 && lock.held;
    door::refuse(file.name, std::string(locked ? "is locked by another process"
                                               : "is open in another process") +
                                " (the door may be running); " + kNothingChanged);
  }
  if (leaseUnavailable(error)) return false;
  door::failOn(file.name, error);
}

// The errors that say the card file cannot be mapped, so its cards are copied instead.
bool mappingRefused(door::Errno error) {
  return error == ENODEV || error == EACCES || error == EINVAL || error == ENOMEM ||
         error == EPERM || error == EOPNOTSUPP || error == ENXIO || error == EOVERFLOW;
}

// The backup's name, refused when every one is taken.
std::string backupNameFor(door::Env& env, const std::string& fileName,
                          const CollectedCards& cards) {
  std::string name = freeBackupName(env, fileName);
  if (!name.empty()) return name;
  door::refuse(fileName, leftOutText(cards.droppedCards > 0, cards.cutShortCard) +
                             ", and every backup name from " + backupNameRange(fileName) +
                             " is taken; " + kNothingChanged);
}

// Keeps the old card file under `backup`: a second name of it, or where the file system has
// none, a durable copy of its bytes as scanned.
void keepBackup(door::Env& env, door::CardFile& file, const std::string& backup,
                std::uint64_t size) {
  const door::Errno error = env.link(file.name, backup);
  if (error == 0) return;
  if (error != EPERM && error != EOPNOTSUPP && error != EMLINK && error != ENOSYS)
    door::failOn(backup, error);
  std::string bytes(static_cast<std::size_t>(size), '\0');
  std::size_t got = 0;
  if (const door::Errno readError = env.readAt(file.handle, 0, bytes.data(), bytes.size(), got))
    door::failOn(file.name, readError);
  bytes.resize(got);
  // Staged under another name where the file system has no unnamed files (FAT).
  if (const door::Errno copyError = door::createWholeFile(env, backup, bytes.data(), bytes.size()))
    door::failOn(backup, copyError);
}

// Whether the card file's bytes are still the ones the scan read, the size scanned included
// (the mapping covers that size).
bool sameBytesAsScanned(door::CardFile& file, const CollectedCards& cards,
                        const unsigned char* mapped) {
  FileDigest now;
  std::uint64_t size = cards.scannedSize;
  if (mapped != nullptr) {
    if (!digestMapped(mapped, static_cast<std::size_t>(cards.scannedSize), now)) return false;
  } else {
    now = digestCardFile(file, size);
  }
  return now == cards.digest && size == cards.scannedSize;
}

// Whether the card file is still what the scan read: the same file under its name, of the
// same size and digest, and no other process has opened it since (the lease, where held).
// Under a lease the bytes were compared once the image was written (see prepareOnce); the
// lease is asked last, so that an open by the door that begins during the checks is seen.
bool stillAsScanned(door::Env& env, door::CardFile& file, const CollectedCards& cards,
                    const unsigned char* mapped, bool leased) {
  door::FileStatus open, named;
  if (const door::Errno error = env.statusOf(file.handle, open)) door::failOn(file.name, error);
  const door::Errno error = env.status(file.name, named);
  if (error == ENOENT) return false;
  if (error) door::failOn(file.name, error);
  if (open.device != named.device || open.inode != named.inode) return false;
  if (open.size != cards.scannedSize) return false;
  if (!leased) return sameBytesAsScanned(file, cards, mapped);
  bool held = false;
  if (const door::Errno leaseError = env.leaseHeld(file.handle, held))
    door::failOn(file.name, leaseError);
  return held;
}

// Locks, scans and orders the card file and writes its new image; null when the card file
// changed under the scan or the write (nothing is then left behind).
std::unique_ptr<PreparedSort> prepareOnce(door::Env& env, const std::string& fileName,
                                          SortMethod method, bool removeLeftover) {
  const door::FileStatus cardStatus = replaceableCardFile(env, fileName);
  door::LockKind lockKind;
  door::CardFile file = openForSort(env, fileName, lockKind);
  const bool leased = takeLease(file);
  door::lockCardFile(file, lockKind, kNothingChanged);
  door::FileStatus openStatus;
  if (const door::Errno error = env.statusOf(file.handle, openStatus))
    door::failOn(fileName, error);

  MappedCardFile mapping{env};
  if (mapsCardFile(openStatus.size)) {
    const auto size = static_cast<std::size_t>(openStatus.size);
    const door::Errno error = env.mapFile(file.handle, size, mapping.bytes);
    if (error == 0) {
      mapping.size = size;
    } else {
      mapping.bytes = nullptr;
      if (!mappingRefused(error)) door::failOn(fileName, error);
    }
  }
  const CardKeeping keeping = openStatus.size <= kCopyLimit ? CardKeeping::WholeRead
                              : mapping.bytes != nullptr    ? CardKeeping::Offsets
                                                            : CardKeeping::CopiedCards;
  CollectedCards cards = collectSortKeys(file, openStatus.size, method, keeping);
  if (cards.grew || cards.scannedSize != openStatus.size) return nullptr;
  // A small file that did not come whole in one read changed under the scan.
  if (keeping == CardKeeping::WholeRead && cards.scanned == nullptr) return nullptr;
  std::vector<std::size_t> order = orderCards(cards.keys);

  if (removeLeftover) removeLeftoverTemporary(env, temporaryNameFor(fileName));
  auto prepared = std::make_unique<PreparedSort>(env, fileName);
  prepared->image.reserve((order.size() + 1) * door::kRecordSize);
  if (!writeCardImage(prepared->image, cards, mapping.bytes, order)) return nullptr;
  // Under a lease the bytes are compared now, while they are still in the processor's cache
  // from the scan and the gather: any process that opens the card file from here on breaks
  // the lease, which the check before the rename asks. Without one they are compared there.
  if (leased && !sameBytesAsScanned(file, cards, mapping.bytes)) return nullptr;
  // What the check before the rename needs is kept: the cards' copy and keys go now, so a
  // batch holds no more than its mappings.
  cards.records = CardBytes();
  recycleKeyTable(std::move(cards.keys));
  cards.offsets = std::vector<std::uint64_t>();
  cards.scanned = nullptr;  // the buffer is read into again by the next scan or check
  prepared->cardStatus = cardStatus;
  prepared->file = std::move(file);
  prepared->leased = leased;
  prepared->mapping.bytes = std::exchange(mapping.bytes, nullptr);
  prepared->mapping.size = mapping.size;
  prepared->cards = std::move(cards);
  return prepared;
}

}  // namespace

std::unique_ptr<PreparedSort> prepareSort(door::Env& env, const std::string& fileName,
                                          SortMethod method) {
  // The run removed every leftover temporary file before its first batch.
  return prepareOnce(env, fileName, method, false);
}

bool commitSort(door::Env& env, PreparedSort& sort, SortOutcome& outcome, bool syncDirectory) {
  std::string backup;
  if (sort.cards.droppedCards > 0 || sort.cards.cutShortCard) {
    backup = backupNameFor(env, sort.fileName, sort.cards);
    keepBackup(env, sort.file, backup, sort.cards.scannedSize);
  }
  bool replaced = false;
  try {
    replaced = sort.image.commit(
        sort.fileName, sort.cardStatus,
        [&] { return stillAsScanned(env, sort.file, sort.cards, sort.mapping.bytes, sort.leased); },
        syncDirectory);
  } catch (...) {
    // The card file stays as it was (a failure, or its access could not be kept): the backup
    // is ours, a second name of that same file, and goes again.
    if (!backup.empty() && !sort.image.replaced()) env.remove(backup);
    throw;
  }
  if (!replaced) {
    // Ours, and of a file the door has changed since: taken away again.
    if (!backup.empty()) env.remove(backup);
    return false;
  }
  outcome.droppedCards = sort.cards.droppedCards;
  outcome.cutShortBytes = sort.cards.cutShortCard ? sort.cards.scannedSize % door::kRecordSize : 0;
  outcome.backupName = backup;
  // The card file is replaced. The old one was only read through its mapping and descriptor,
  // so letting go of them loses nothing, and a failure there is no failure of the sort.
  if (sort.mapping.bytes != nullptr)
    env.unmapFile(std::exchange(sort.mapping.bytes, nullptr), sort.mapping.size);
  sort.file = door::CardFile();
  return true;
}

namespace {

// Puts the copied cards in the given order where they lie, following each cycle of the order
// with one card held aside; `order` is used up on the way.
void arrangeInPlace(CardBytes& records, std::vector<std::size_t>& order) {
  door::RecordBytes held;
  const auto at = [&](std::size_t k) { return records.data() + k * door::kRecordSize; };
  for (std::size_t start = 0; start < order.size(); ++start) {
    if (order[start] == start) continue;  // in place already, or placed by an earlier cycle
    copyCard(held.data(), at(start));
    std::size_t to = start;
    for (;;) {
      const std::size_t from = std::exchange(order[to], to);
      if (from == start) {
        copyCard(at(to), held.data());
        break;
      }
      copyCard(at(to), at(from));
      to = from;
    }
  }
}

}  // namespace

bool writeCardImage(door::ReplacementFile& image, CollectedCards& cards,
                    const unsigned char* mapped, std::vector<std::size_t>& order) {
  door::RecordBytes header = cards.header;
  // A file that held fewer active cards than its header said gets the count it now holds;
  // every other byte of the header is carried over.
  const std::size_t count = order.size();
  const auto status = static_cast<std::int16_t>(count);
  if (door::decodeStatus(header.data()) != status) door::encodeStatus(status, header.data());

  // A file read whole has its cards gathered into a block in order, a copy is put in order
  // where it lies; a mapping is gathered from one write's worth of cards at a time into a
  // block reused for each (a card cut by the end of a write is gathered again for the next).
  if (mapped != nullptr) {
    cards.records = CardBytes(std::min(count, kRecordsPerWrite) * door::kRecordSize);
  } else if (cards.scanned != nullptr) {
    cards.records = CardBytes(count * door::kRecordSize);
    cards.records.resize(count * door::kRecordSize);
    gatherCards(cards.records.data(), cards.scanned, cards.offsets.data(), order.data(), count);
  } else {
    arrangeInPlace(cards.records, order);
  }
  // Offsets in the image: the header, then card k at (k + 1) records.
  const std::uint64_t imageSize = (std::uint64_t{count} + 1) * door::kRecordSize;
  for (std::uint64_t start = 0; start < imageSize;) {
    const std::uint64_t end = std::min(imageSize, (start / kWriteSize + 1) * kWriteSize);
    door::WritePiece pieces[2];
    std::size_t pieceCount = 0;
    std::uint64_t at = start;
    if (at == 0) {
      pieces[pieceCount++] = {header.data(), header.size()};
      at = door::kRecordSize;
    }
    if (at < end) {
      const auto first = static_cast<std::size_t>(at / door::kRecordSize - 1);
      const auto last = static_cast<std::size_t>((end - 1) / door::kRecordSize - 1);  // inclusive
      const unsigned char* cardsFrom = cards.records.data() + first * door::kRecordSize;
      if (mapped != nullptr) {
        if (!gatherMapped(cards.records.data(), mapped, cards.offsets.data(), order.data() + first,
                          last - first + 1))
          return false;
        cardsFrom = cards.records.data();
      }
      pieces[pieceCount++] = {cardsFrom + at % door::kRecordSize,
                              static_cast<std::size_t>(end - at)};
    }
    image.writePieces(start, pieces, pieceCount);
    // Writeback starts now, behind the writing, so the sync finds most of it done.
    image.startWriteback(start, end - start);
    start = end;
  }
  return true;
}

std::uint64_t mappedEstimate(std::uint64_t size) { return mapsCardFile(size) ? size : 0; }

std::string temporaryNameFor(const std::string& cardFileName) {
  std::string digits;
  for (const char c : stemOf(cardFileName))
    if (c >= '0' && c <= '9') digits += c;
  return "tallyrix" + digits + ".tmp";
}

namespace {

// The last letters of the backup names, in the order they are taken: .BAK, then .BA1 to .BA9.
constexpr std::string_view kBackupLastLetters = "K123456789";

}  // namespace

std::string leftOutText(bool cardsAfterCount, bool cutShortCard) {
  const std::string cards = cardsAfterCount ? "holds active cards after its count" : "";
  const std::string cutShort = cutShortCard ? "ends in a card cut short" : "";
  return cards.empty() || cutShort.empty() ? cards + cutShort : cards + " and " + cutShort;
}

bool isBackupNameOf(std::string_view name, std::string_view cardFileName) {
  const std::string stem = stemOf(cardFileName);
  for (const char last : kBackupLastLetters)
    if (door::equalIgnoringAsciiCase(name, stem + ".BA" + last)) return true;
  return false;
}

std::string backupNameRange(std::string_view cardFileName) {
  const std::string stem = stemOf(cardFileName);
  return stem + ".BAK to " + stem + ".BA9";
}

std::string freeBackupName(door::Env& env, const std::string& cardFileName) {
  const std::string stem = stemOf(cardFileName);
  for (const char last : kBackupLastLetters) {
    const std::string name = stem + ".BA" + last;
    std::string found;
    if (const door::Errno error = door::findCaseless(env, ".", name, found))
      door::failOn(name, error);
    if (found.empty()) return name;
  }
  return "";
}

bool isTemporaryName(std::string_view name) {
  return name.size() >= 12 && door::equalIgnoringAsciiCase(name.substr(0, 8), "tallyrix") &&
         door::equalIgnoringAsciiCase(name.substr(name.size() - 4), ".tmp");
}

void removeLeftoverTemporaries(door::Env& env) {
  std::vector<std::string> names;
  if (const door::Errno error = env.listDirectory(".", names)) door::failOn(".", error);
  for (const std::string& name : names) {
    if (!isTemporaryName(name)) continue;
    const door::Errno error = env.remove(name);
    if (error && error != ENOENT) door::failOn(name, error);
  }
}

SortOutcome sortCardFile(door::Env& env, const std::string& fileName, SortMethod method, int tries,
                         bool afterAChange, bool syncDirectory) {
  SortOutcome outcome;
  for (int attempt = 0; attempt < tries; ++attempt) {
    // The process whose open ended the last try (the door, or pagewell or cardtool waiting
    // out the lease) gets the file first: taken again at once, the lease would be broken by
    // that process's next try to open it, and so would every later one.
    if (attempt > 0 || afterAChange) std::this_thread::sleep_for(kPauseBeforeAnotherTry);
    const std::unique_ptr<PreparedSort> sort = prepareOnce(env, fileName, method, true);
    if (sort && commitSort(env, *sort, outcome, syncDirectory)) return outcome;
  }
  door::refuse(fileName,
               "kept changing while it was sorted (the door may be running); " + kNothingChanged);
}

}  // namespace sorter

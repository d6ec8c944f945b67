#include "sorter/card_scan.h"

#include <sys/mman.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>
#include <utility>

namespace sorter {

namespace {

constexpr std::size_t kReadRecords = 1024;  // records per read of the card file

}  // namespace

CardBytes::CardBytes(std::size_t capacity) : capacity_(capacity) {
  if (capacity == 0) return;
  // A block of 2 MiB pages where the system gives them on request: filling some 20 MB of
  // fresh memory 4 KiB page by page costs more than reading and sorting the cards.
  constexpr std::size_t kHugePage = std::size_t{2} << 20;
  const std::size_t rounded = (capacity + kHugePage - 1) / kHugePage * kHugePage;
  data_ = static_cast<unsigned char*>(std::aligned_alloc(kHugePage, rounded));
  if (data_ == nullptr) throw std::bad_alloc();
#ifdef MADV_HUGEPAGE
  ::madvise(data_, rounded, MADV_HUGEPAGE);  // a hint only: without it the block still works
#endif
}

CardBytes::CardBytes(CardBytes&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)),
      size_(std::exchange(other.size_, 0)),
      capacity_(std::exchange(other.capacity_, 0)) {}

CardBytes& CardBytes::operator=(CardBytes&& other) noexcept {
  if (this != &other) {
    std::free(data_);
    data_ = std::exchange(other.data_, nullptr);
    size_ = std::exchange(other.size_, 0);
    capacity_ = std::exchange(other.capacity_, 0);
  }
  return *this;
}

CardBytes::~CardBytes() { std::free(data_); }

void CardBytes::resize(std::size_t size) { size_ = std::min(size, capacity_); }

CollectedCards collectSortKeys(door::Env& env, const std::string& fileName,
                               const door::FileStatus& fileStatus, std::int16_t activeCount,
                               SortMethod method) {
  CollectedCards cards;
  cards.keys.method = method;
  door::CardFile file = door::openCardFile(env, fileName, door::CardAccess::Read);
  std::size_t got = 0;
  if (const door::Errno error =
          env.readAt(file.handle, 0, cards.header.data(), cards.header.size(), got))
    door::failOn(fileName, error);
  if (got < door::kRecordSize)
    door::refuse(fileName, "is shorter than its header record; left as it is");
  const auto wanted = static_cast<std::size_t>(activeCount > 0 ? activeCount : 0);
  // Room for every card the file can hold, at most the count, and one read batch: the records
  // are the one big allocation of a run, so it is made once and never regrown.
  const std::size_t room =
      std::min<std::size_t>(wanted, static_cast<std::size_t>(fileStatus.size / door::kRecordSize));
  cards.records = CardBytes((room + kReadRecords) * door::kRecordSize);
  if (isDateMethod(method))
    cards.keys.dateKeys.reserve(room);
  else {
    cards.keys.textEnd.reserve(room);
    cards.keys.textBytes.reserve(room * textKeyWidth(method));
  }
  // Each batch is read straight in behind the cards taken so far, and its active cards are
  // moved down over the others: one copy of each card from the file into the block.
  unsigned char* const block = cards.records.data();
  door::RecordScanner scanner(file, 2);
  SortKey key;
  // The listing's rule, up to the count as far as the room set aside holds.
  door::ListingRule rule{.count = static_cast<std::int64_t>(room)};
  const auto taken = [&] { return static_cast<std::size_t>(rule.found); };
  while (!rule.complete()) {
    unsigned char* const batch = block + taken() * door::kRecordSize;
    const std::size_t records = scanner.nextBatch(batch, kReadRecords);
    if (records == 0) break;
    for (std::size_t i = 0; i < records && !rule.complete(); ++i) {
      const unsigned char* const record = batch + i * door::kRecordSize;
      unsigned char* const card = block + taken() * door::kRecordSize;
      if (!rule.lists(record)) continue;
      if (card != record) std::memcpy(card, record, door::kRecordSize);
      makeSortKey(method, card, key);
      addSortKey(cards.keys, key);
    }
  }
  cards.records.resize(taken() * door::kRecordSize);
  file.close();
  return cards;
}

}  // namespace sorter

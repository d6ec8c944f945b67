#include "sorter/sort_keys.h"

#include <sys/mman.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <new>
#include <utility>

#include "door/text.h"

namespace sorter {

namespace {

constexpr std::uint64_t kSignBit = 0x8000000000000000u;
constexpr std::size_t kReadRecords = 1024;  // records per read of the card file

// Appends the text, at most one field wide, with a-z upper-cased. The loop runs over a whole
// fixed-size buffer so that the compiler does it many bytes at a time.
constexpr std::size_t kUpperRoom = 64;
static_assert(door::field::businessName.size <= kUpperRoom &&
              door::field::cardName.size <= kUpperRoom);

void appendUpper(std::string_view text, std::string& out) {
  char upper[kUpperRoom] = {};
  const std::size_t n = text.copy(upper, sizeof upper);
  for (char& c : upper) c = door::upperByte(c);
  out.append(upper, n);
}

// Business name: the 60 columns upper-cased; one leading "THE " and the spaces after it go.
void appendBusinessKey(const unsigned char* record, std::string& out) {
  std::string_view name = door::fieldTextView(record, door::field::businessName);
  const bool leadingThe = name.size() >= 4 && door::upperByte(name[0]) == 'T' &&
                          door::upperByte(name[1]) == 'H' && door::upperByte(name[2]) == 'E' &&
                          name[3] == ' ';
  if (leadingThe) name = door::trimLeft(name.substr(4));
  appendUpper(name, out);
}

// Card name: upper-cased, trailing spaces gone, the first word moved behind the rest.
void appendCardNameKey(const unsigned char* record, std::string& out) {
  const std::string_view name = door::trimRight(door::fieldTextView(record, door::field::cardName));
  const std::size_t space = name.find(' ');
  if (space == std::string_view::npos) {
    appendUpper(name, out);
    return;
  }
  char turned[door::field::cardName.size];
  const std::size_t rest = name.substr(space + 1).copy(turned, sizeof turned);
  turned[rest] = ' ';
  name.substr(0, space).copy(turned + rest + 1, space);
  appendUpper(std::string_view(turned, name.size()), out);
}

// The longest text key of a method: the width of its field.
std::size_t textKeyWidth(SortMethod method) {
  switch (method) {
    case SortMethod::BusinessName: return door::field::businessName.size;
    case SortMethod::CardName: return door::field::cardName.size;
    case SortMethod::PhoneNumber: return door::field::phone.size;
    case SortMethod::DateAscending:
    case SortMethod::DateDescending: break;
  }
  return 0;
}

}  // namespace

SortRefused::SortRefused(const std::string& refusedPath, door::Errno failedError,
                         const std::string& reason)
    : DoorFailure(refusedPath, failedError), message(refusedPath + ": " + reason) {}

bool isDateMethod(SortMethod method) {
  return method == SortMethod::DateAscending || method == SortMethod::DateDescending;
}

void appendTextKey(SortMethod method, const unsigned char* record, std::string& out) {
  switch (method) {
    case SortMethod::BusinessName: appendBusinessKey(record, out); break;
    case SortMethod::CardName: appendCardNameKey(record, out); break;
    case SortMethod::PhoneNumber: out += door::fieldTextView(record, door::field::phone); break;
    case SortMethod::DateAscending:
    case SortMethod::DateDescending: break;
  }
}

SortKey makeSortKey(SortMethod method, const unsigned char* record) {
  SortKey key;
  if (isDateMethod(method))
    key.date = door::decodeDate(record);
  else
    appendTextKey(method, record, key.text);
  return key;
}

SortKey makeSortKey(SortMethod method, const door::CardRecord& card) {
  door::RecordBytes bytes;
  door::encodeRecord(card, bytes.data());
  return makeSortKey(method, bytes.data());
}

std::uint64_t dateOrderKey(SortMethod method, double date) {
  if (std::isnan(date)) return UINT64_MAX;
  if (date == 0.0) date = 0.0;  // -0 and +0 are one value
  const std::uint64_t bits = std::bit_cast<std::uint64_t>(date);
  // Flipping the sign bit of positives and every bit of negatives orders the bit patterns as
  // the numbers; -infinity becomes the smallest and +infinity the largest, below UINT64_MAX.
  const std::uint64_t ascending = (bits & kSignBit) ? ~bits : bits | kSignBit;
  if (method == SortMethod::DateDescending) return ~ascending;  // still below UINT64_MAX
  return ascending;
}

std::size_t keyCount(const SortKeyTable& keys) {
  return isDateMethod(keys.method) ? keys.dateKeys.size() : keys.textEnd.size();
}

std::uint64_t textOrderPrefix(std::string_view text, std::size_t from) {
  std::uint64_t prefix = 0;
  if (text.size() >= from + 8) {  // the common case, which the compiler makes one load
    for (std::size_t i = from; i < from + 8; ++i)
      prefix = (prefix << 8) | static_cast<unsigned char>(text[i]);
    return prefix;
  }
  for (std::size_t i = from; i < from + 8; ++i)
    prefix = (prefix << 8) | (i < text.size() ? static_cast<unsigned char>(text[i]) : 0u);
  return prefix;
}

void addSortKey(SortKeyTable& keys, const unsigned char* record) {
  if (isDateMethod(keys.method)) {
    keys.dateKeys.push_back(dateOrderKey(keys.method, door::decodeDate(record)));
  } else {
    appendTextKey(keys.method, record, keys.textBytes);
    keys.textEnd.push_back(keys.textBytes.size());
  }
}

std::string_view textKey(const SortKeyTable& keys, std::size_t k) {
  const std::size_t begin = k == 0 ? 0 : keys.textEnd[k - 1];
  return std::string_view(keys.textBytes).substr(begin, keys.textEnd[k] - begin);
}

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

std::size_t cardCount(const CollectedCards& cards) {
  return cards.records.size() / door::kRecordSize;
}

CollectedCards collectSortKeys(door::Env& env, const std::string& fileName,
                               const door::FileStatus& fileStatus, std::int16_t activeCount,
                               SortMethod method) {
  CollectedCards cards;
  cards.keys.method = method;
  door::CardFile file = door::openCardFile(env, fileName, door::CardAccess::Read);
  try {
    std::size_t got = 0;
    if (const door::Errno error =
            env.readAt(file.handle, 0, cards.header.data(), cards.header.size(), got))
      door::failOn(fileName, error);
    if (got < door::kRecordSize)
      throw SortRefused(fileName, EIO, "is shorter than its header record; left as it is");
    const auto wanted = static_cast<std::size_t>(activeCount > 0 ? activeCount : 0);
    // Room for every card the file can hold, at most the count, and one read batch: the records
    // are the one big allocation of a run, so it is made once and never regrown.
    const std::size_t room = std::min<std::size_t>(
        wanted, static_cast<std::size_t>(fileStatus.size / door::kRecordSize));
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
    std::size_t taken = 0;
    std::uint64_t offset = door::kRecordSize;
    bool atEnd = false;
    while (taken < room && !atEnd) {
      unsigned char* const batch = block + taken * door::kRecordSize;
      std::size_t filled = 0;
      if (const door::Errno error =
              env.readAt(file.handle, offset, batch, kReadRecords * door::kRecordSize, filled))
        door::failOn(fileName, error);
      atEnd = filled < kReadRecords * door::kRecordSize;  // a trailing partial record is the end
      offset += filled;
      for (std::size_t at = 0; at + door::kRecordSize <= filled && taken < room;
           at += door::kRecordSize) {
        if (door::decodeStatus(batch + at) != 1) continue;
        unsigned char* const card = block + taken * door::kRecordSize;
        if (card != batch + at) std::memcpy(card, batch + at, door::kRecordSize);
        addSortKey(cards.keys, card);
        ++taken;
      }
    }
    cards.records.resize(taken * door::kRecordSize);
  } catch (...) {
    env.close(file.handle);
    throw;
  }
  door::closeCardFile(file);
  return cards;
}

}  // namespace sorter

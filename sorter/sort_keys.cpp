#include "sorter/sort_keys.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <utility>

#include "door/text.h"

namespace sorter {

namespace {

constexpr std::uint64_t kSignBit = 0x8000000000000000u;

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

}  // namespace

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

bool isDateMethod(SortMethod method) {
  return method == SortMethod::DateAscending || method == SortMethod::DateDescending;
}

namespace {

// Appends a record's text key under a text method to `out`.
void appendTextKey(SortMethod method, const unsigned char* record, std::string& out) {
  switch (method) {
    case SortMethod::BusinessName: appendBusinessKey(record, out); break;
    case SortMethod::CardName: appendCardNameKey(record, out); break;
    case SortMethod::PhoneNumber: out += door::fieldTextView(record, door::field::phone); break;
    case SortMethod::DateAscending:
    case SortMethod::DateDescending: break;
  }
}

}  // namespace

void makeSortKey(SortMethod method, const unsigned char* record, SortKey& key) {
  key.text.clear();
  if (isDateMethod(method))
    key.date = door::decodeDate(record);
  else
    appendTextKey(method, record, key.text);
}

SortKey makeSortKey(SortMethod method, const unsigned char* record) {
  SortKey key;
  makeSortKey(method, record, key);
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

void addSortKey(SortKeyTable& keys, const SortKey& key) {
  if (isDateMethod(keys.method)) {
    keys.dateKeys.push_back(dateOrderKey(keys.method, key.date));
  } else {
    keys.textBytes += key.text;
    keys.textEnd.push_back(keys.textBytes.size());
  }
}

void addSortKeyOf(SortKeyTable& keys, const unsigned char* record) {
  if (isDateMethod(keys.method)) {
    keys.dateKeys.push_back(dateOrderKey(keys.method, door::decodeDate(record)));
  } else {
    appendTextKey(keys.method, record, keys.textBytes);
    keys.textEnd.push_back(keys.textBytes.size());
  }
}

namespace {

thread_local SortKeyTable spareTable;  // the room of the last category's keys

// Room kept for the next category only up to this many bytes: a large category's keys and
// entries go once used, so that they do not add to the memory its write takes.
constexpr std::size_t kKeptRoom = std::size_t{256} << 10;

}  // namespace

SortKeyTable recycledKeyTable(SortMethod method) {
  SortKeyTable keys = std::move(spareTable);
  spareTable = SortKeyTable{};
  keys.method = method;
  keys.dateKeys.clear();
  keys.textBytes.clear();
  keys.textEnd.clear();
  return keys;
}

void recycleKeyTable(SortKeyTable&& keys) {
  const std::size_t room = keys.textBytes.capacity() +
                           sizeof(std::size_t) * keys.textEnd.capacity() +
                           sizeof(std::uint64_t) * keys.dateKeys.capacity();
  spareTable = room <= kKeptRoom ? std::move(keys) : SortKeyTable{};
}

std::string_view textKey(const SortKeyTable& keys, std::size_t k) {
  const std::size_t begin = k == 0 ? 0 : keys.textEnd[k - 1];
  return std::string_view(keys.textBytes).substr(begin, keys.textEnd[k] - begin);
}

namespace {

// A stable LSD radix sort of the entries by `bytes` key bytes, byteOf(entry, b) giving byte b
// (0 the least significant). One pass counts every byte position; a position where all
// entries share the byte is skipped.
template <typename Entry, typename ByteOf>
void radixSort(std::vector<Entry>& entries, std::vector<Entry>& other, std::size_t bytes,
               ByteOf byteOf) {
  const std::size_t n = entries.size();
  if (n < 2) return;
  std::vector<std::array<std::uint32_t, 256>> counts(bytes);
  for (auto& count : counts) count.fill(0);
  for (const Entry& entry : entries)
    for (std::size_t b = 0; b < bytes; ++b) ++counts[b][byteOf(entry, b)];
  other.resize(n);
  for (std::size_t b = 0; b < bytes; ++b) {
    std::array<std::uint32_t, 256>& count = counts[b];
    if (std::find(count.begin(), count.end(), static_cast<std::uint32_t>(n)) != count.end())
      continue;
    std::uint32_t start = 0;
    for (std::uint32_t& c : count) start += std::exchange(c, start);
    for (const Entry& entry : entries) other[count[byteOf(entry, b)]++] = entry;
    entries.swap(other);
  }
}

// A text's first sixteen bytes as two big-endian words, and its place in the table.
struct TextEntry {
  std::uint64_t high, low;  // bytes 0-7 and 8-15
  std::uint32_t position;
};

// A date's order key and its place in the table.
struct DateEntry {
  std::uint64_t order;
  std::uint32_t position;
};

// The order's working room, kept from one category to the next: a run over many categories then
// orders each in memory it has touched already, not in fresh pages.
thread_local std::vector<TextEntry> textEntries, textSpare;
thread_local std::vector<DateEntry> dateEntries, dateSpare;

// The order of the entries as positions; their room is let go when it is larger than is kept.
template <typename Entry>
std::vector<std::size_t> positionsOf(std::vector<Entry>& entries, std::vector<Entry>& spare) {
  std::vector<std::size_t> order(entries.size());
  for (std::size_t k = 0; k < entries.size(); ++k) order[k] = entries[k].position;
  if (sizeof(Entry) * entries.capacity() > kKeptRoom) {
    entries = std::vector<Entry>();
    spare = std::vector<Entry>();
  }
  return order;
}

bool prefixLess(const TextEntry& a, const TextEntry& b) {
  return a.high != b.high ? a.high < b.high : a.low < b.low;
}

// Sorts a few entries in place, stably: strictly less moves an entry back, so equal ones keep
// the order they had.
template <typename Less>
void insertionSort(TextEntry* entries, std::size_t n, Less less) {
  for (std::size_t i = 1; i < n; ++i) {
    const TextEntry entry = entries[i];
    std::size_t j = i;
    for (; j > 0 && less(entry, entries[j - 1]); --j) entries[j] = entries[j - 1];
    entries[j] = entry;
  }
}

// Byte `b` of the prefix, 0 the most significant.
unsigned prefixByte(const TextEntry& e, std::size_t b) {
  const std::uint64_t word = b < 8 ? e.high : e.low;
  return static_cast<unsigned>(word >> (8 * (7 - b % 8))) & 0xFFu;
}

// A stable MSD radix sort of the entries by their prefixes, from byte `b` on (the bytes
// before it are the same in all of them): each range is split by one byte into buckets, in
// order, and each bucket sorted from the next byte; a small range is sorted by insertion.
// It touches each entry about as often as the prefixes' shared depth, not sixteen times.
void sortPrefixes(TextEntry* entries, TextEntry* spare, std::size_t n, std::size_t b) {
  constexpr std::size_t kInsertionBelow = 64;
  constexpr std::size_t kPrefixBytes = 16;
  std::array<std::uint32_t, 256> count;
  for (;;) {
    if (n < kInsertionBelow) {
      insertionSort(entries, n, prefixLess);
      return;
    }
    if (b == kPrefixBytes) return;  // equal prefixes, in the order they came
    count.fill(0);
    for (std::size_t i = 0; i < n; ++i) ++count[prefixByte(entries[i], b)];
    if (count[prefixByte(entries[0], b)] != n) break;
    ++b;  // one byte for all of them: nothing to split on here
  }
  std::array<std::uint32_t, 256> start{};
  std::uint32_t at = 0;
  for (std::size_t v = 0; v < 256; ++v) start[v] = std::exchange(at, at + count[v]);
  std::array<std::uint32_t, 256> next = start;
  for (std::size_t i = 0; i < n; ++i) spare[next[prefixByte(entries[i], b)]++] = entries[i];
  std::copy(spare, spare + n, entries);
  for (std::size_t v = 0; v < 256; ++v)
    if (count[v] > 1) sortPrefixes(entries + start[v], spare + start[v], count[v], b + 1);
}

// Orders `n` entries whose texts agree in their first `from` bytes (zero-padded), as a
// byte-by-byte comparison of the whole texts does, keeping equal texts in the order given.
void orderTies(const SortKeyTable& keys, TextEntry* entries, TextEntry* spare, std::size_t n,
               std::size_t from) {
  constexpr std::size_t kCompareBelow = 32;
  if (n < kCompareBelow) {
    // A few: compared from `from` on, a shorter text that agrees so far coming first.
    const auto tailLess = [&](const TextEntry& a, const TextEntry& b) {
      const std::string_view x = textKey(keys, a.position), y = textKey(keys, b.position);
      const std::size_t same = std::min({from, x.size(), y.size()});
      return door::compareBytes(x.substr(same), y.substr(same)) < 0;
    };
    insertionSort(entries, n, tailLess);
    return;
  }
  std::size_t longest = 0, shortest = SIZE_MAX;
  for (std::size_t i = 0; i < n; ++i) {
    const std::size_t size = textKey(keys, entries[i].position).size();
    longest = std::max(longest, size);
    shortest = std::min(shortest, size);
  }
  if (longest <= from) {
    if (shortest == longest) return;  // equal texts, in the order given
    // The same bytes, zero-padded: a text that ends sooner is a prefix of the other, and first.
    std::stable_sort(entries, entries + n, [&](const TextEntry& a, const TextEntry& b) {
      return textKey(keys, a.position).size() < textKey(keys, b.position).size();
    });
    return;
  }
  for (std::size_t i = 0; i < n; ++i) {
    const std::string_view text = textKey(keys, entries[i].position);
    entries[i].high = textOrderPrefix(text, from);
    entries[i].low = textOrderPrefix(text, from + 8);
  }
  sortPrefixes(entries, spare, n, 0);
  for (std::size_t run = 0; run < n;) {
    std::size_t end = run + 1;
    while (end < n && !prefixLess(entries[run], entries[end])) ++end;
    if (end - run > 1) orderTies(keys, entries + run, spare + run, end - run, from + 16);
    run = end;
  }
}

}  // namespace

std::vector<std::size_t> orderCards(const SortKeyTable& keys) {
  // Each entry carries order keys that decide the order without touching the texts: the whole
  // date key, or a text's first sixteen bytes (names often share a first word); a radix sort
  // orders by them, stably, and only entries whose sixteen bytes are equal compare their texts.
  if (isDateMethod(keys.method)) {
    std::vector<DateEntry>& entries = dateEntries;
    entries.resize(keys.dateKeys.size());
    for (std::size_t k = 0; k < entries.size(); ++k)
      entries[k] = {keys.dateKeys[k], static_cast<std::uint32_t>(k)};
    radixSort(entries, dateSpare, 8, [](const DateEntry& e, std::size_t b) {
      return static_cast<unsigned>(e.order >> (8 * b)) & 0xFFu;
    });
    return positionsOf(entries, dateSpare);
  }
  constexpr std::size_t kPrefixBytes = 16;
  std::vector<TextEntry>& entries = textEntries;
  entries.resize(keyCount(keys));
  for (std::size_t k = 0; k < entries.size(); ++k) {
    const std::string_view text = textKey(keys, k);
    entries[k] = {textOrderPrefix(text), textOrderPrefix(text, 8), static_cast<std::uint32_t>(k)};
  }
  std::vector<TextEntry>& spare = textSpare;
  spare.resize(entries.size());
  sortPrefixes(entries.data(), spare.data(), entries.size(), 0);
  // Equal prefixes: each run of them is ordered by the texts' next sixteen bytes the same way,
  // and so on until the texts end; texts equal to the end of the shorter come shorter first.
  // Each run is in file order already, and every step keeps equal ones so.
  for (std::size_t run = 0; run < entries.size();) {
    std::size_t end = run + 1;
    while (end < entries.size() && !prefixLess(entries[run], entries[end])) ++end;
    if (end - run > 1)
      orderTies(keys, entries.data() + run, spare.data() + run, end - run, kPrefixBytes);
    run = end;
  }
  return positionsOf(entries, spare);
}

}  // namespace sorter

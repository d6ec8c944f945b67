#include "sorter/sort_keys.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstring>
#include <utility>

#include "door/text.h"

namespace sorter {

namespace {

constexpr std::uint64_t kSignBit = 0x8000000000000000u;

// The room of a text key's buffer: the widest field taken upper-cased.
constexpr std::size_t kUpperRoom = 64;
static_assert(door::field::businessName.size <= kUpperRoom &&
              door::field::cardName.size <= kUpperRoom);

// A text field copied whole into a buffer padded with spaces, a-z upper-cased: a fixed-size
// copy and a loop over the whole buffer, which the compiler does many bytes at a time.
template <door::FieldLayout Field>
std::string_view upperFieldCopy(const unsigned char* record, char (&buffer)[kUpperRoom]) {
  std::memcpy(buffer, record + Field.offset, Field.size);
  std::memset(buffer + Field.size, ' ', kUpperRoom - Field.size);
  for (char& c : buffer) c = door::upperByte(c);
  return std::string_view(buffer, Field.size);
}

// Upper-cases a-z in the buffer and appends its first `size` bytes.
void appendUpperOf(char (&buffer)[kUpperRoom], std::size_t size, std::string& out) {
  for (char& c : buffer) c = door::upperByte(c);
  out.append(buffer, size);
}

// Appends the text up to its trailing spaces and gives how many those are. Every text key is
// appended so: the key is what is appended and then that many spaces.
std::size_t appendKept(std::string_view text, std::string& out) {
  const std::string_view kept = door::trimRight(text);
  out += kept;
  return text.size() - kept.size();
}

// Business name: the 60 columns upper-cased; one leading "THE " and the spaces after it go.
std::size_t appendBusinessKey(const unsigned char* record, std::string& out) {
  char buffer[kUpperRoom];
  std::string_view name = upperFieldCopy<door::field::businessName>(record, buffer);
  if (name.starts_with("THE ")) name = door::trimLeft(name.substr(4));
  return appendKept(name, out);
}

// Card name: upper-cased, trailing spaces gone, the first word moved behind the rest.
std::size_t appendCardNameKey(const unsigned char* record, std::string& out) {
  const std::string_view name = door::trimRight(door::fieldTextView(record, door::field::cardName));
  const std::size_t space = name.find(' ');
  char turned[kUpperRoom] = {};
  if (space == std::string_view::npos) {
    name.copy(turned, sizeof turned);
    appendUpperOf(turned, name.size(), out);
    return 0;
  }
  const std::size_t rest = name.substr(space + 1).copy(turned, sizeof turned);
  turned[rest] = ' ';
  name.substr(0, space).copy(turned + rest + 1, space);
  // A name that begins with a space ends with one once turned.
  const std::size_t kept = door::trimRight(std::string_view(turned, name.size())).size();
  appendUpperOf(turned, kept, out);
  return name.size() - kept;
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

// Appends a record's text key under a text method to `out` up to its trailing spaces, and
// gives how many those are.
std::size_t appendTextKey(SortMethod method, const unsigned char* record, std::string& out) {
  switch (method) {
    case SortMethod::BusinessName: return appendBusinessKey(record, out);
    case SortMethod::CardName: return appendCardNameKey(record, out);
    case SortMethod::PhoneNumber:
      return appendKept(door::fieldTextView(record, door::field::phone), out);
    case SortMethod::DateAscending:
    case SortMethod::DateDescending: break;
  }
  return 0;
}

}  // namespace

void makeSortKey(SortMethod method, const unsigned char* record, SortKey& key) {
  key.text.clear();
  if (isDateMethod(method)) {
    key.date = door::decodeDate(record);
    return;
  }
  const std::size_t blanks = appendTextKey(method, record, key.text);
  key.text.append(blanks, ' ');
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

namespace {

// Ends the text key appended to the table's bytes up to its `blanks` trailing spaces: they are
// counted, not stored (up to 255 of them; any more are stored).
void endTextKey(SortKeyTable& keys, std::size_t blanks) {
  const std::size_t counted = std::min<std::size_t>(blanks, UINT8_MAX);
  if (blanks > counted) keys.textBytes.append(blanks - counted, ' ');
  keys.textEnd.push_back(keys.textBytes.size());
  keys.textBlanks.push_back(static_cast<std::uint8_t>(counted));
}

}  // namespace

void addSortKey(SortKeyTable& keys, const SortKey& key) {
  if (isDateMethod(keys.method)) {
    keys.dateKeys.push_back(dateOrderKey(keys.method, key.date));
  } else {
    endTextKey(keys, appendKept(key.text, keys.textBytes));
  }
}

void addSortKeyOf(SortKeyTable& keys, const unsigned char* record) {
  if (isDateMethod(keys.method)) {
    keys.dateKeys.push_back(dateOrderKey(keys.method, door::decodeDate(record)));
  } else {
    endTextKey(keys, appendTextKey(keys.method, record, keys.textBytes));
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
  keys.textBlanks.clear();
  return keys;
}

void recycleKeyTable(SortKeyTable&& keys) {
  const std::size_t room =
      keys.textBytes.capacity() + sizeof(std::size_t) * keys.textEnd.capacity() +
      keys.textBlanks.capacity() + sizeof(std::uint64_t) * keys.dateKeys.capacity();
  spareTable = room <= kKeptRoom ? std::move(keys) : SortKeyTable{};
}

namespace {

// A stable LSD radix sort of n entries by their eight-byte `key`, going back and forth between
// `entries` and `other`; returns the one that holds the result. One pass counts every byte
// position; a position where all entries share the byte is skipped.
template <typename Entry>
Entry* radixSort(Entry* entries, Entry* other, std::size_t n) {
  if (n < 2) return entries;
  const auto byteOf = [](const Entry& e, std::size_t b) {
    return static_cast<unsigned>(e.key >> (8 * b)) & 0xFFu;
  };
  std::array<std::array<std::uint32_t, 256>, 8> counts{};
  for (std::size_t i = 0; i < n; ++i)
    for (std::size_t b = 0; b < 8; ++b) ++counts[b][byteOf(entries[i], b)];
  for (std::size_t b = 0; b < 8; ++b) {
    std::array<std::uint32_t, 256>& count = counts[b];
    if (count[byteOf(entries[0], b)] == n) continue;
    std::uint32_t start = 0;
    for (std::uint32_t& c : count) start += std::exchange(c, start);
    for (std::size_t i = 0; i < n; ++i) other[count[byteOf(entries[i], b)]++] = entries[i];
    std::swap(entries, other);
  }
  return entries;
}

// A date's order key and its place in the table.
struct DateEntry {
  std::uint64_t key;
  std::uint32_t position;
};

// Eight bytes of a text from some offset on (big-endian and zero-padded, so that they order as
// the bytes do), the text's place in the table and where its bytes begin there.
struct TextEntry {
  std::uint64_t key;
  std::uint32_t position;
  std::uint32_t begin;
};

// The order's working room, kept from one category to the next: a run over many categories then
// orders each in memory it has touched already, not in fresh pages.
thread_local std::vector<TextEntry> textEntries, textSpare;
thread_local std::vector<DateEntry> dateEntries, dateSpare;

// The order of the sorted entries as positions; the working room is let go when it is larger
// than is kept.
template <typename Entry>
std::vector<std::size_t> positionsOf(const Entry* sorted, std::vector<Entry>& entries,
                                     std::vector<Entry>& spare) {
  std::vector<std::size_t> order(entries.size());
  for (std::size_t k = 0; k < order.size(); ++k) order[k] = sorted[k].position;
  if (sizeof(Entry) * entries.capacity() > kKeptRoom) {
    entries = std::vector<Entry>();
    spare = std::vector<Entry>();
  }
  return order;
}

// A text key as the order reads it: its stored bytes, then spaces up to its size.
struct KeyText {
  const char* bytes;
  std::size_t stored, size;
  unsigned char at(std::size_t i) const {  // for an i below size
    return i < stored ? static_cast<unsigned char>(bytes[i]) : ' ';
  }
};

KeyText keyText(const SortKeyTable& keys, const TextEntry& entry) {
  const std::size_t stored = keys.textEnd[entry.position] - entry.begin;
  return {keys.textBytes.data() + entry.begin, stored, stored + keys.textBlanks[entry.position]};
}

// Eight bytes of the text from `from` on, big-endian, zero-padded past its end: when two differ
// they order their texts as a byte-by-byte comparison would; when equal, the texts must be
// compared further.
std::uint64_t wordAt(const KeyText& text, std::size_t from) {
  const auto bigEndianAt = [](const char* at) {
    std::uint64_t word;
    std::memcpy(&word, at, 8);
    if constexpr (std::endian::native == std::endian::little) word = __builtin_bswap64(word);
    return word;
  };
  if (text.stored >= from + 8) return bigEndianAt(text.bytes + from);  // the common case
  if (text.size <= from) return 0;
  // The stored bytes left (fewer than eight) at the top, then spaces to the text's end, then
  // zeros.
  const std::size_t kept = text.stored > from ? text.stored - from : 0;
  std::uint64_t word = 0;
  if (kept > 0 && text.stored >= 8) {
    word = bigEndianAt(text.bytes + text.stored - 8) << (8 * (8 - kept));
  } else {
    for (std::size_t i = 0; i < kept; ++i)
      word |= std::uint64_t{static_cast<unsigned char>(text.bytes[from + i])} << (8 * (7 - i));
  }
  const std::size_t end = std::min(text.size, from + 8) - from;  // the text's bytes in the word
  if (end > kept) {
    constexpr std::uint64_t kSpaces = 0x2020202020202020;
    const std::uint64_t afterEnd = end == 8 ? 0 : ~std::uint64_t{0} >> (8 * end);
    word |= (kSpaces >> (8 * kept)) & ~afterEnd;
  }
  return word;
}

// The order of two texts that agree before `from`, as a byte-by-byte comparison gives it, a
// text that ends where the other goes on first: below, at or above zero.
int compareFrom(const KeyText& a, const KeyText& b, std::size_t from) {
  std::size_t i = from;
  const std::size_t bothStored = std::min(a.stored, b.stored);
  if (i < bothStored) {
    if (const int order = std::memcmp(a.bytes + i, b.bytes + i, bothStored - i)) return order;
    i = bothStored;
  }
  // Past the shorter stored part only one text has stored bytes left; the other has spaces.
  for (const std::size_t last = std::max(a.stored, b.stored); i < last; ++i) {
    if (i >= a.size || i >= b.size) break;
    if (const int order = int{a.at(i)} - int{b.at(i)}) return order;
  }
  // Spaces in both from here, or one has ended: the shorter is first.
  return a.size < b.size ? -1 : a.size > b.size ? 1 : 0;
}

// Sorts a few entries by key in place, stably: strictly less moves an entry back.
void insertionSort(TextEntry* entries, std::size_t n) {
  for (std::size_t i = 1; i < n; ++i) {
    const TextEntry entry = entries[i];
    std::size_t j = i;
    for (; j > 0 && entry.key < entries[j - 1].key; --j) entries[j] = entries[j - 1];
    entries[j] = entry;
  }
}

// Orders `n` entries whose texts agree in their first `from` bytes (zero-padded), as a
// byte-by-byte comparison of the whole texts does, keeping equal texts in the order given:
// by their next eight bytes, and each run of equal ones by the eight after, until the texts
// end. A text that ends where another goes on, the rest agreeing, comes first.
void orderTexts(const SortKeyTable& keys, TextEntry* entries, TextEntry* spare, std::size_t n,
                std::size_t from) {
  constexpr std::size_t kCompareBelow = 32;
  constexpr std::size_t kInsertionBelow = 48;
  if (n < kCompareBelow) {
    // A few: compared from `from` on, by insertion.
    for (std::size_t i = 1; i < n; ++i) {
      const TextEntry entry = entries[i];
      const KeyText text = keyText(keys, entry);
      std::size_t j = i;
      for (; j > 0 && compareFrom(text, keyText(keys, entries[j - 1]), from) < 0; --j)
        entries[j] = entries[j - 1];
      entries[j] = entry;
    }
    return;
  }
  for (;;) {
    std::size_t longestStored = 0;
    bool allSame = true;
    for (std::size_t i = 0; i < n; ++i) {
      const KeyText text = keyText(keys, entries[i]);
      longestStored = std::max(longestStored, text.stored);
      entries[i].key = wordAt(text, from);
      allSame = allSame && entries[i].key == entries[0].key;
    }
    if (!allSame) break;
    // The same eight bytes in all, and nothing after them but each text's counted spaces: the
    // order is the texts' lengths'.
    if (longestStored <= from + 8) {
      // A text that ends sooner is a prefix of the others, and first; texts of one length are
      // equal, in the order given.
      std::stable_sort(entries, entries + n, [&](const TextEntry& a, const TextEntry& b) {
        return keyText(keys, a).size < keyText(keys, b).size;
      });
      return;
    }
    from += 8;  // nothing to tell them apart by in these eight bytes
  }
  if (n < kInsertionBelow) {
    insertionSort(entries, n);
  } else if (const TextEntry* sorted = radixSort(entries, spare, n); sorted != entries) {
    std::copy(sorted, sorted + n, entries);
  }
  for (std::size_t run = 0; run < n;) {
    std::size_t end = run + 1;
    while (end < n && entries[end].key == entries[run].key) ++end;
    if (end - run > 1) orderTexts(keys, entries + run, spare + run, end - run, from + 8);
    run = end;
  }
}

}  // namespace

std::vector<std::size_t> orderCards(const SortKeyTable& keys) {
  // Each entry carries an order key that decides most of the order without touching the
  // texts: the whole date key, or eight bytes of a text at a time; a radix sort orders by it,
  // stably, and only runs of equal text keys read their texts further.
  if (isDateMethod(keys.method)) {
    std::vector<DateEntry>& entries = dateEntries;
    entries.resize(keys.dateKeys.size());
    for (std::size_t k = 0; k < entries.size(); ++k)
      entries[k] = {keys.dateKeys[k], static_cast<std::uint32_t>(k)};
    dateSpare.resize(entries.size());
    const DateEntry* sorted = radixSort(entries.data(), dateSpare.data(), entries.size());
    return positionsOf(sorted, entries, dateSpare);
  }
  std::vector<TextEntry>& entries = textEntries;
  entries.resize(keyCount(keys));
  for (std::size_t k = 0; k < entries.size(); ++k)
    entries[k] = {0, static_cast<std::uint32_t>(k),
                  static_cast<std::uint32_t>(k == 0 ? 0 : keys.textEnd[k - 1])};
  textSpare.resize(entries.size());
  orderTexts(keys, entries.data(), textSpare.data(), entries.size(), 0);
  return positionsOf(entries.data(), entries, textSpare);
}

}  // namespace sorter

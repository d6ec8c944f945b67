// The five sort methods, the key each takes from a card, the compact table of one category's
// keys, and the order they give.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "door/card_file.h"

namespace sorter {

enum class SortMethod : int {
  DateAscending = 1,
  DateDescending = 2,
  BusinessName = 3,
  CardName = 4,
  PhoneNumber = 5,
};

bool isDateMethod(SortMethod method);
// The longest text key of a method, the width of its field; 0 for the date methods.
std::size_t textKeyWidth(SortMethod method);

// One card's key: the stored date for the date methods, a text for the others.
struct SortKey {
  double date = 0.0;
  std::string text;
};

// The key of a record's 602 bytes: the one key code of the sort. The second form reuses `key`'s
// room, so a scan of many cards makes no allocation per card.
SortKey makeSortKey(SortMethod method, const unsigned char* record);
void makeSortKey(SortMethod method, const unsigned char* record, SortKey& key);
// The same key of a decoded card.
SortKey makeSortKey(SortMethod method, const door::CardRecord& card);

// A position of a date in the run's order, for either date method: numbers ascending (or
// descending for DateDescending) with -0 equal to +0 and the infinities at the ends, and every
// NaN after every number, all NaNs equal. Any eight bytes give a key, so the order is total.
std::uint64_t dateOrderKey(SortMethod method, double date);

// The keys of one category's cards, entry k for the k-th card collected, stored compactly:
// one order key per card for the date methods, one byte arena for the text methods. Text key
// k is textBytes[textEnd[k-1] .. textEnd[k]) and then textBlanks[k] spaces: trailing spaces
// are counted, not stored, which leaves a business name's key about a third of its 60 bytes.
struct SortKeyTable {
  SortMethod method = SortMethod::DateAscending;
  std::vector<std::uint64_t> dateKeys;
  std::string textBytes;
  std::vector<std::size_t> textEnd;
  std::vector<std::uint8_t> textBlanks;
};

std::size_t keyCount(const SortKeyTable& keys);
// Stores one card's key, made by makeSortKey under the table's method, as entry keyCount.
void addSortKey(SortKeyTable& keys, const SortKey& key);
// The same as makeSortKey then addSortKey, the key built straight into the table.
void addSortKeyOf(SortKeyTable& keys, const unsigned char* record);
// An empty table for `method`, with the room of the last one given back by recycleKeyTable:
// a run over many categories builds each one's keys in memory it has touched already.
SortKeyTable recycledKeyTable(SortMethod method);
void recycleKeyTable(SortKeyTable&& keys);

// The cards in sort order, as positions (from 0) into the table: a stable order, ascending by
// key (dates descending under DateDescending, NaNs last under both date methods).
std::vector<std::size_t> orderCards(const SortKeyTable& keys);

}  // namespace sorter

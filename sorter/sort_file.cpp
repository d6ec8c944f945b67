#include "sorter/sort_file.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <string_view>

#include "door/text.h"

namespace sorter {

namespace {

constexpr std::size_t kWriteBatch = 1u << 20;  // bytes per write of the new image

// The card file's entry, refused unless it is a plain file: replacing a symbolic link would
// turn the link into a file and leave the file it points to unsorted.
door::FileStatus replaceableCardFile(door::Env& env, const std::string& fileName) {
  door::FileStatus status;
  if (const door::Errno error = env.status(fileName, status)) door::failOn(fileName, error);
  if (status.type == door::FileType::SymbolicLink)
    throw SortRefused(fileName, ELOOP,
                      "is a symbolic link; not sorted, the link and its target are left as "
                      "they are");
  if (status.type != door::FileType::Regular)
    throw SortRefused(fileName, EINVAL, "is not a plain file; not sorted, left as it is");
  return status;
}

// Removes every tallyrix.tmp left by an earlier run, whatever its case; a symbolic link of
// that name is removed itself, never followed. One that has gone meanwhile is passed over.
void removeLeftoverTemporary(door::Env& env) {
  std::string previous;
  for (;;) {
    std::string found;
    if (const door::Errno error = door::findCaseless(env, ".", kTemporaryName, found))
      door::failOn(kTemporaryName, error);
    if (found.empty() || found == previous) return;
    const door::Errno error = env.remove(found);
    if (error == ENOENT) return;
    if (error) door::failOn(found, error);
    previous = found;
  }
}

void writeImage(door::Env& env, door::FileHandle handle, const CollectedCards& cards,
                const std::vector<std::size_t>& order) {
  door::RecordBytes header = cards.header;
  // A file that held fewer active cards than its header said gets the count it now holds;
  // every other byte of the header is carried over.
  const auto count = static_cast<std::int16_t>(order.size());
  if (door::decodeStatus(header.data()) != count) door::encodeStatus(count, header.data());

  std::vector<unsigned char> batch;
  batch.reserve(std::min(kWriteBatch, (order.size() + 1) * door::kRecordSize));
  batch.insert(batch.end(), header.begin(), header.end());
  std::uint64_t offset = 0;
  const auto flush = [&] {
    if (const door::Errno error = env.writeAt(handle, offset, batch.data(), batch.size()))
      door::failOn(kTemporaryName, error);
    offset += batch.size();
    batch.clear();
  };
  for (const std::size_t position : order) {
    if (batch.size() + door::kRecordSize > kWriteBatch) flush();
    const unsigned char* record = cards.records.data() + position * door::kRecordSize;
    batch.insert(batch.end(), record, record + door::kRecordSize);
  }
  flush();
}

}  // namespace

namespace {

// Sorts the entries stably and returns their positions in the new order.
template <typename Entry, typename Less>
std::vector<std::size_t> stableOrder(std::vector<Entry>& entries, Less less) {
  std::stable_sort(entries.begin(), entries.end(), less);
  std::vector<std::size_t> order(entries.size());
  for (std::size_t k = 0; k < entries.size(); ++k) order[k] = entries[k].position;
  return order;
}

}  // namespace

std::vector<std::size_t> orderCards(const SortKeyTable& keys) {
  // Each entry carries order keys that decide most comparisons without touching the texts:
  // the whole date key, or a text's first sixteen bytes (names often share a first word).
  if (isDateMethod(keys.method)) {
    struct DateEntry {
      std::uint64_t order;
      std::uint32_t position;
    };
    std::vector<DateEntry> entries(keys.dateKeys.size());
    for (std::size_t k = 0; k < entries.size(); ++k)
      entries[k] = {keys.dateKeys[k], static_cast<std::uint32_t>(k)};
    return stableOrder(entries,
                       [](const DateEntry& a, const DateEntry& b) { return a.order < b.order; });
  }
  constexpr std::size_t kPrefixBytes = 16;
  struct TextEntry {
    std::uint64_t high, low;  // bytes 0-7 and 8-15
    std::uint32_t position;
  };
  std::vector<TextEntry> entries(keyCount(keys));
  for (std::size_t k = 0; k < entries.size(); ++k) {
    const std::string_view text = textKey(keys, k);
    entries[k] = {textOrderPrefix(text), textOrderPrefix(text, 8), static_cast<std::uint32_t>(k)};
  }
  return stableOrder(entries, [&](const TextEntry& a, const TextEntry& b) {
    if (a.high != b.high) return a.high < b.high;
    if (a.low != b.low) return a.low < b.low;
    // Equal prefixes: the bytes both texts hold within them are equal; compare from there.
    const std::string_view x = textKey(keys, a.position), y = textKey(keys, b.position);
    const std::size_t same = std::min({kPrefixBytes, x.size(), y.size()});
    return door::compareBytes(x.substr(same), y.substr(same)) < 0;
  });
}

void rewriteCardFile(door::Env& env, const std::string& fileName,
                     const door::FileStatus& cardStatus, const CollectedCards& cards,
                     const std::vector<std::size_t>& order) {
  removeLeftoverTemporary(env);

  // Created readable by its owner alone, so no other user can open the new image before it has
  // the card file's own permissions.
  door::FileHandle handle = -1;
  if (const door::Errno error = env.open(kTemporaryName, door::OpenMode::CreatePrivate, handle))
    door::failOn(kTemporaryName, error);  // not ours to remove: nothing was created
  bool open = true;
  try {
    writeImage(env, handle, cards, order);
    // The card file's owner and group too, so a run as root from cron leaves the cards the
    // door's own. A user who is not root cannot give a file away: the new file is then theirs.
    const door::Errno ownerError = env.setOwner(handle, cardStatus.owner, cardStatus.group);
    if (ownerError && ownerError != EPERM) door::failOn(kTemporaryName, ownerError);
    // After the owner: changing it can clear the set-user-ID and set-group-ID bits.
    if (const door::Errno error = env.setPermissions(handle, cardStatus.permissions))
      door::failOn(kTemporaryName, error);
    if (const door::Errno error = env.sync(handle)) door::failOn(kTemporaryName, error);
    open = false;  // the descriptor is released even when close reports an error
    if (const door::Errno error = env.close(handle)) door::failOn(kTemporaryName, error);
    // The one step that replaces the card file: before it the old image stands, after it the
    // new one. A vanished temporary file is a failure here, not something to pass over.
    if (const door::Errno error = env.rename(kTemporaryName, fileName))
      door::failOn(fileName, error);
  } catch (...) {
    if (open) env.close(handle);
    env.remove(kTemporaryName);
    throw;
  }
  if (const door::Errno error = env.syncDirectory(".")) door::failOn(".", error);
}

void sortCardFile(door::Env& env, const std::string& fileName, std::int16_t activeCount,
                  SortMethod method) {
  const door::FileStatus cardStatus = replaceableCardFile(env, fileName);
  const CollectedCards cards = collectSortKeys(env, fileName, cardStatus, activeCount, method);
  rewriteCardFile(env, fileName, cardStatus, cards, orderCards(cards.keys));
}

}  // namespace sorter

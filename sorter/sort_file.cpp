#include "sorter/sort_file.h"

#include <algorithm>
#include <cerrno>

#include "door/file_names.h"
#include "door/replacement_file.h"

namespace sorter {

namespace {

constexpr std::size_t kWriteBatch = 1u << 20;  // bytes per write of the new image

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

void writeImage(door::ReplacementFile& image, const CollectedCards& cards,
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
    image.write(offset, batch.data(), batch.size());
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

void rewriteCardFile(door::Env& env, const std::string& fileName,
                     const door::FileStatus& cardStatus, const CollectedCards& cards,
                     const std::vector<std::size_t>& order) {
  removeLeftoverTemporary(env);
  door::ReplacementFile image(env, kTemporaryName);
  writeImage(image, cards, order);
  image.commit(fileName, cardStatus);
}

void sortCardFile(door::Env& env, const std::string& fileName, std::int16_t activeCount,
                  SortMethod method) {
  const door::FileStatus cardStatus = replaceableCardFile(env, fileName);
  const CollectedCards cards = collectSortKeys(env, fileName, cardStatus, activeCount, method);
  rewriteCardFile(env, fileName, cardStatus, cards, orderCards(cards.keys));
}

}  // namespace sorter

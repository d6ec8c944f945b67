// Ordering one category's collected cards and replacing its card file with the new image.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "door/env.h"
#include "sorter/sort_keys.h"

namespace sorter {

// The name of the temporary file a rewrite builds the new image in.
inline constexpr const char* kTemporaryName = "tallyrix.tmp";

// The cards in sort order, as positions (from 0) into the collected tables: a stable order,
// ascending by key (dates descending under DateDescending, NaNs last under both date methods).
std::vector<std::size_t> orderCards(const SortKeyTable& keys);

// Replaces the card file with its header record and the cards in the given order, through
// tallyrix.tmp: written, given the card file's owner and permission bits (from `cardStatus`,
// the plain file's status), synced, closed, renamed over the card file, and the directory
// synced. Before the rename nothing touches the card file, and a failure removes tallyrix.tmp
// again. Failures raise door::DoorFailure.
void rewriteCardFile(door::Env& env, const std::string& fileName,
                     const door::FileStatus& cardStatus, const CollectedCards& cards,
                     const std::vector<std::size_t>& order);

// Collects, orders and rewrites one category's card file, named as the census found it on
// disk. A symbolic link or any other entry that is not a plain file is refused (SortRefused)
// and left as it is. Failures raise door::DoorFailure.
void sortCardFile(door::Env& env, const std::string& fileName, std::int16_t activeCount,
                  SortMethod method);

}  // namespace sorter

// One category's sort: its card file scanned, its cards ordered, and the file replaced by the
// new image.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "door/env.h"
#include "sorter/card_scan.h"
#include "sorter/sort_keys.h"

namespace sorter {

// The name of the temporary file a rewrite builds the new image in.
inline constexpr const char* kTemporaryName = "tallyrix.tmp";

// Replaces the card file with its header record and the cards in the given order, through
// tallyrix.tmp (a door::ReplacementFile), which takes the card file's owner and permission
// bits from `cardStatus`, the plain file's status. Before the rename nothing touches the card
// file, and a failure removes tallyrix.tmp again. Failures raise door::DoorFailure.
void rewriteCardFile(door::Env& env, const std::string& fileName,
                     const door::FileStatus& cardStatus, const CollectedCards& cards,
                     const std::vector<std::size_t>& order);

// Collects, orders and rewrites one category's card file, named as the census found it on
// disk. A symbolic link or any other entry that is not a plain file is refused and left as it
// is. Failures raise door::DoorFailure.
void sortCardFile(door::Env& env, const std::string& fileName, std::int16_t activeCount,
                  SortMethod method);

}  // namespace sorter

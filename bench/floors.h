// The floors the utilities are measured against: the least work that gives the same bytes on
// disk with the same durability, each run by the benchmark as a child process of its own.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace door::bench {

// The suffix of each floor's new file, beside the card file it copies.
inline constexpr const char* kFloorSuffix = ".floor";

// Copy: each file is read once and written once to a new file beside it, which is fsynced.
// The old file stays; nothing is renamed.
void floorCopy(const std::vector<std::string>& files);

// Safe rewrite, one file after the other: copy to a new file, fsync it, rename it over the
// old file, fsync the directory - the steps a crash-safe rewrite of one card file needs.
void floorRewrite(const std::vector<std::string>& files);

// Batched safe rewrite: every file's new image is written first, each to a new file of its
// own (with `earlyWriteback`, its write-back started at once by sync_file_range), then each
// new file is fsynced, then each is renamed over its old file, then the directory (the files
// share one) is fsynced once.
void floorBatch(const std::vector<std::string>& files, bool earlyWriteback);

// Write: a new file of `size` blanks, fsynced when `durable`.
void floorWrite(const std::string& path, std::size_t size, bool durable);

}  // namespace door::bench

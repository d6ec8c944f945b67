/*
 * Runs each floor on real files in a scratch directory and checks bytes, names and inodes
 * afterwards. Inode numbers tell a replaced file from one rewritten in place, which the bytes
 * alone cannot show. Fixture records the content and inode of each file before the floor runs, so
 * a test compares against those.
 */
#include "bench/floors.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>

#include "door/testing/door_fixture.h"

namespace door::bench {
namespace {

using door::testing::listDir;
using door::testing::readFile;
using door::testing::ScratchDir;
using door::testing::writeFile;

ino_t inodeOf(const std::string& path) {
  // The word struct is needed because stat is also the name of the function.
  struct stat s {};
  if (::stat(path.c_str(), &s) != 0) throw std::runtime_error("cannot stat " + path);
  return s.st_ino;
}

// Three card files: one of several write chunks with a ragged end, one small, one empty.
struct Fixture {
  ScratchDir dir;
  std::vector<std::string> names{"CAT1.DAT", "CAT2.DAT", "CAT3.DAT"};
  std::vector<std::string> bytes;
  std::vector<std::string> paths;
  std::vector<ino_t> inodes;
  Fixture() {
    std::string big;
    // 3146505 bytes, so the copy needs at least four reads of its 1 MiB buffer. The pattern
    // repeats every 251 bytes, which does not divide the buffer size, so a chunk written twice or
    // out of place changes the content.
    for (std::size_t i = 0; i < (3u << 20) + 777; ++i)
      big.push_back(static_cast<char>(i * 31 % 251));
    bytes = {big, std::string(602, 'x'), ""};
    for (std::size_t i = 0; i < names.size(); ++i) {
      paths.push_back(dir.file(names[i]));
      writeFile(paths.back(), bytes[i]);
      inodes.push_back(inodeOf(paths.back()));
    }
  }
};

// std::function lets the plain floors stand beside lambdas that fix floorBatch's second argument.
struct RewriteCase {
  const char* name;
  std::function<void(const std::vector<std::string>&)> floor;
};

TEST(Floors, EveryRewriteLeavesTheSameBytesInANewFileUnderEachName) {
  const RewriteCase cases[] = {
      {"safe rewrite", floorRewrite},
      {"batched, early write-back", [](const auto& f) { floorBatch(f, true); }},
      {"batched, fsync alone", [](const auto& f) { floorBatch(f, false); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    c.floor(f.paths);
    EXPECT_EQ(listDir(f.dir.path()), f.names);  // no new file left beside them
    for (std::size_t i = 0; i < f.paths.size(); ++i) {
      EXPECT_EQ(readFile(f.paths[i]), f.bytes[i]) << f.names[i];
      // The new file is created while the old one still exists, so the two cannot share an inode
      // number. Each path is compared only with its own old inode, since a number freed by one
      // rename may be used again for a later file.
      EXPECT_NE(inodeOf(f.paths[i]), f.inodes[i]) << f.names[i] << " was not replaced";
    }
  }
}

TEST(Floors, TheCopyWritesANewFileBesideEachAndLeavesTheOldOnes) {
  Fixture f;
  floorCopy(f.paths);
  for (std::size_t i = 0; i < f.paths.size(); ++i) {
    EXPECT_EQ(readFile(f.paths[i] + kFloorSuffix), f.bytes[i]) << f.names[i];
    EXPECT_EQ(readFile(f.paths[i]), f.bytes[i]) << f.names[i];
    EXPECT_EQ(inodeOf(f.paths[i]), f.inodes[i]) << f.names[i];
  }
  // Exactly one new file for each old one.
  EXPECT_EQ(listDir(f.dir.path()).size(), 2 * f.names.size());
}

TEST(Floors, TheWriteGivesAFileOfTheSizeAsked) {
  ScratchDir dir;
  // Nothing, less than one chunk, and one full chunk with 5 bytes more.
  for (const std::size_t size : {std::size_t{0}, std::size_t{10}, (std::size_t{1} << 20) + 5}) {
    for (const bool durable : {false, true}) {
      // The same name is written each time, so all but the first call must also replace an
      // existing file.
      floorWrite(dir.file("floor.txt"), size, durable);
      EXPECT_EQ(readFile(dir.file("floor.txt")), std::string(size, ' ')) << size << durable;
    }
  }
}

TEST(Floors, AFileThatCannotBeReadIsAnErrorNotASkip) {
  const RewriteCase cases[] = {
      {"copy", floorCopy},
      {"safe rewrite", floorRewrite},
      {"batched", [](const auto& f) { floorBatch(f, true); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    // It comes last, so three good files are handled before the failure, and an error late in the
    // list must still get out.
    f.paths.push_back(f.dir.file("CAT4.DAT"));  // never written
    EXPECT_THROW(c.floor(f.paths), std::runtime_error);
  }
  ScratchDir dir;
  // Opening with O_CREAT makes the file but not the directory above it.
  EXPECT_THROW(floorWrite(dir.file("missing/floor.txt"), 1, false), std::runtime_error);
}

}  // namespace
}  // namespace door::bench

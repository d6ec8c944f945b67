#include "sorter/card_scan.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <string>
#include <vector>

#include "door/testing/door_fixture.h"

namespace sorter {
namespace {

namespace t = door::testing;

// A file of three pages of distinct bytes, mapped read-only, and cut to its first page where a
// case asks: the pages cut away are gone from the mapping, and reading them raises SIGBUS.
TEST(MappedRead, APageCutAwayUnderTheMappingIsAFalseAnswerNotACrash) {
  const auto page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  const std::size_t size = 3 * page;
  std::string bytes(size, '\0');
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>(i * 7 + i / 251);
  struct Case {
    const char* what;
    bool cut;
    std::vector<std::uint64_t> offsets;  // of the cards gathered, in this order
    bool whole;                          // what the reads answer
  };
  const Case cases[] = {
      {"uncut, cards from the last page and the first", false, {2 * page + 100, 0}, true},
      {"cut, a card on a page cut away", true, {0, 2 * page + 100}, false},
      {"cut, a card across the cut", true, {page - 300}, false},
      {"cut, cards on the page left", true, {page - door::kRecordSize, 17}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    t::ScratchDir dir;
    const std::string path = dir.file("CAT1.DAT");
    t::writeFile(path, bytes);
    const int fd = ::open(path.c_str(), O_RDWR);
    ASSERT_GE(fd, 0);
    void* const mapping = ::mmap(nullptr, size, PROT_READ, MAP_SHARED, fd, 0);
    ASSERT_NE(mapping, MAP_FAILED);
    const auto* mapped = static_cast<const unsigned char*>(mapping);
    if (c.cut) {
      ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(page)), 0);
    }

    std::vector<std::size_t> order(c.offsets.size());
    for (std::size_t k = 0; k < order.size(); ++k) order[k] = k;
    std::string gathered(c.offsets.size() * door::kRecordSize, '\0');
    EXPECT_EQ(gatherMapped(reinterpret_cast<unsigned char*>(gathered.data()), mapped,
                           c.offsets.data(), order.data(), order.size()),
              c.whole);
    if (c.whole) {
      std::string expected;
      for (const std::uint64_t offset : c.offsets)
        expected += bytes.substr(offset, door::kRecordSize);
      EXPECT_TRUE(gathered == expected);
    }

    // The digest of the whole mapping, against the same digest of the bytes in ordinary memory.
    FileDigest digest, ofBytes;
    ASSERT_TRUE(digestMapped(reinterpret_cast<const unsigned char*>(bytes.data()), size, ofBytes));
    EXPECT_EQ(digestMapped(mapped, size, digest), !c.cut);
    if (!c.cut) {
      EXPECT_EQ(digest, ofBytes);
    }

    ::munmap(mapping, size);
    ::close(fd);
  }
}

}  // namespace
}  // namespace sorter

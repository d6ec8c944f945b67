#include "sorter/card_scan.h"

#include <sys/mman.h>

#include <csetjmp>
#include <csignal>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <utility>
#include <vector>

#include <xxhash.h>
#if defined(__x86_64__)
// The digest at the widest vector unit the processor has (SSE2, AVX2, AVX-512).
#include <xxh_x86dispatch.h>
#endif

namespace sorter {

namespace {

// Records per read of the card file: a small buffer where the cards are mapped, and up to
// 1 MiB and two records where they are copied, so that a card file copied for its sort (up
// to 1 MiB) is one read.
constexpr std::size_t kReadRecords = 128;
constexpr std::size_t kLongReadRecords = (std::size_t{1} << 20) / door::kRecordSize + 2;

constexpr std::size_t kHugePage = std::size_t{2} << 20;

// A block of memory this thread keeps for its next use, freed when the thread ends.
struct KeptBlock {
  unsigned char* data = nullptr;
  std::size_t capacity = 0;
  ~KeptBlock() { std::free(data); }
};

// The block of the last category's cards, kept for the next one: a run over many small card
// files then fills the same memory again instead of fresh pages for every file. Only blocks
// below one huge page are kept.
thread_local KeptBlock spareBlock;

void releaseBlock(unsigned char* data, std::size_t capacity) {
  if (data == nullptr) return;
  if (capacity < kHugePage && capacity > spareBlock.capacity) {
    std::free(spareBlock.data);
    spareBlock.data = data;
    spareBlock.capacity = capacity;
    return;
  }
  std::free(data);
}

}  // namespace

CardBytes::CardBytes(std::size_t capacity) : capacity_(capacity) {
  if (capacity == 0) return;
  if (spareBlock.data != nullptr && spareBlock.capacity >= capacity) {
    data_ = std::exchange(spareBlock.data, nullptr);
    capacity_ = std::exchange(spareBlock.capacity, 0);
    return;
  }
  if (capacity < kHugePage) {
    // With room to spare, so that the next category's cards, a few more, fit it again.
    capacity_ = std::max(capacity, kHugePage / 2);
    data_ = static_cast<unsigned char*>(std::malloc(capacity_));
    if (data_ == nullptr) throw std::bad_alloc();
    return;
  }
  // A block of 2 MiB pages where the system gives them on request: filling some 20 MB of
  // fresh memory 4 KiB page by page costs more than reading and sorting the cards.
  const std::size_t rounded = (capacity + kHugePage - 1) / kHugePage * kHugePage;
  data_ = static_cast<unsigned char*>(std::aligned_alloc(kHugePage, rounded));
  if (data_ == nullptr) throw std::bad_alloc();
#ifdef MADV_HUGEPAGE
  ::madvise(data_, rounded, MADV_HUGEPAGE);  // a hint only: without it the block still works
#endif
}

CardBytes::CardBytes(CardBytes&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)),
      size_(std::exchange(other.size_, 0)),
      capacity_(std::exchange(other.capacity_, 0)) {}

CardBytes& CardBytes::operator=(CardBytes&& other) noexcept {
  if (this != &other) {
    releaseBlock(data_, capacity_);
    data_ = std::exchange(other.data_, nullptr);
    size_ = std::exchange(other.size_, 0);
    capacity_ = std::exchange(other.capacity_, 0);
  }
  return *this;
}

CardBytes::~CardBytes() { releaseBlock(data_, capacity_); }

void CardBytes::resize(std::size_t size) { size_ = std::min(size, capacity_); }

namespace {

// The buffer the card file is read through, one for the scan and the check before the rename
// alike (they never read at once), grown to the longest read asked for and reused; only the
// bytes read into are ever touched.
thread_local KeptBlock readBuffer;

unsigned char* readRoom(std::size_t size) {
  if (size > readBuffer.capacity) {
    // Room for the longest read at once, so that card files of slightly growing sizes do not
    // each take fresh memory.
    const std::size_t grown = std::max(size, kLongReadRecords * door::kRecordSize);
    auto* block = static_cast<unsigned char*>(std::malloc(grown));
    if (block == nullptr) throw std::bad_alloc();
    std::free(std::exchange(readBuffer.data, block));
    readBuffer.capacity = grown;
  }
  return readBuffer.data;
}

// How much one read takes: kReadRecords records, or for a long read enough for a file of
// `expected` bytes and a record more (so that its end is seen in the same read), within
// kLongReadRecords.
std::size_t readSize(bool longReads, std::uint64_t expected) {
  std::size_t records = kReadRecords;
  if (longReads)
    records = static_cast<std::size_t>(std::clamp<std::uint64_t>(expected / door::kRecordSize + 2,
                                                                 kReadRecords, kLongReadRecords));
  return records * door::kRecordSize;
}

// Reads the whole file from the start, `chunk` bytes a read into the reused buffer, digesting
// every byte and giving each read's bytes and offset to `take`.
template <typename Take>
FileDigest readWhole(door::CardFile& file, std::uint64_t& size, std::size_t chunk, Take take) {
  unsigned char* const bytes = readRoom(chunk);
  // The digest's state frees itself on every way out.
  const std::unique_ptr<XXH3_state_t, XXH_errorcode (*)(XXH3_state_t*)> state(XXH3_createState(),
                                                                              XXH3_freeState);
  if (!state) throw std::bad_alloc();
  XXH3_128bits_reset(state.get());
  std::uint64_t offset = 0;
  for (;;) {
    std::size_t got = 0;
    if (const door::Errno error = file.env->readAt(file.handle, offset, bytes, chunk, got))
      door::failOn(file.name, error);
    XXH3_128bits_update(state.get(), bytes, got);
    take(bytes, got, offset);
    offset += got;
    if (got < chunk) break;
  }
  const XXH128_hash_t hash = XXH3_128bits_digest(state.get());
  size = offset;
  return FileDigest{hash.low64, hash.high64};
}

}  // namespace

CollectedCards collectSortKeys(door::CardFile& file, std::uint64_t fileSize, SortMethod method,
                               CardKeeping keeping) {
  const bool copyCards = keeping == CardKeeping::CopiedCards;
  const std::size_t chunk = readSize(keeping != CardKeeping::Offsets, fileSize);
  CollectedCards cards;
  cards.keys = recycledKeyTable(method);
  std::size_t wanted = 0;  // the header's count, once read
  std::size_t room = 0;
  std::size_t taken = 0;
  door::ListingRule rule;  // the cards the sort keeps are the ones the listing shows
  cards.digest = readWhole(
      file, cards.scannedSize, chunk,
      [&](const unsigned char* bytes, std::size_t got, std::uint64_t offset) {
        // Only a file that came whole in its first read is kept in the buffer.
        cards.scanned =
            keeping == CardKeeping::WholeRead && offset == 0 && got < chunk ? bytes : nullptr;
        std::size_t first = 0;  // the first whole record of this read that holds a card
        if (offset == 0) {
          if (got < door::kRecordSize)
            door::refuse(file.name, "is shorter than its header record; left as it is");
          std::memcpy(cards.header.data(), bytes, door::kRecordSize);
          const std::int16_t count = door::decodeStatus(bytes);
          wanted = static_cast<std::size_t>(count > 0 ? count : 0);
          rule.count = count;
          // Room for every card the file can hold, at most the count: made once, never
          // regrown.
          room =
              std::min<std::size_t>(wanted, static_cast<std::size_t>(fileSize / door::kRecordSize));
          if (copyCards) cards.records = CardBytes(room * door::kRecordSize);
          if (isDateMethod(method)) {
            cards.keys.dateKeys.reserve(room);
          } else {
            cards.keys.textEnd.reserve(room);
            cards.keys.textBlanks.reserve(room);
            cards.keys.textBytes.reserve(room * textKeyWidth(method));
          }
          if (!copyCards) cards.offsets.reserve(room);
          first = 1;
        }
        const std::size_t records = got / door::kRecordSize;
        for (std::size_t i = first; i < records; ++i) {
          const unsigned char* const record = bytes + i * door::kRecordSize;
          if (!rule.lists(record)) {
            // An active card after the count: a rewrite drops it.
            if (rule.complete() && door::decodeStatus(record) == 1) ++cards.droppedCards;
            continue;
          }
          if (taken == room) {  // the file has grown since its size was taken
            cards.grew = true;
            continue;
          }
          if (copyCards)
            copyCard(cards.records.data() + taken * door::kRecordSize, record);
          else
            cards.offsets.push_back(offset + i * door::kRecordSize);
          addSortKeyOf(cards.keys, record);
          ++taken;
        }
        // Only the last read can end in part of a record: each asks for whole records.
        if (const std::size_t rest = got % door::kRecordSize; rest > 0)
          cards.cutShortCard = isCutShortCard(bytes + got - rest, rest);
      });
  if (copyCards) cards.records.resize(taken * door::kRecordSize);
  return cards;
}

bool isCutShortCard(const unsigned char* bytes, std::size_t size) {
  return size >= 2 && size < door::kRecordSize && door::decodeStatus(bytes) == 1;
}

FileDigest digestCardFile(door::CardFile& file, std::uint64_t& size) {
  return readWhole(file, size, readSize(true, size),
                   [](const unsigned char*, std::size_t, std::uint64_t) {});
}

void copyCard(unsigned char* to, const unsigned char* from) {
  std::size_t size = door::kRecordSize;
  asm("" : "+r"(size));  // the size no longer known to the compiler, the copy stays a call
  std::memcpy(to, from, size);
}

void gatherCards(unsigned char* to, const unsigned char* from, const std::uint64_t* offsets,
                 const std::size_t* order, std::size_t count) {
  // The order visits the cards at random: the one a few ahead is asked into the cache while
  // this one is copied, so that their misses overlap instead of following one another.
  constexpr std::size_t kAhead = 8;
  constexpr std::size_t kLine = 64;
  for (std::size_t k = 0; k < count; ++k) {
    if (k + kAhead < count) {
      const unsigned char* const ahead = from + offsets[order[k + kAhead]];
      for (std::size_t at = 0; at < door::kRecordSize; at += kLine) __builtin_prefetch(ahead + at);
      __builtin_prefetch(ahead + door::kRecordSize - 1);
    }
    copyCard(to + k * door::kRecordSize, from + offsets[order[k]]);
  }
}

namespace {

// Where the SIGBUS of a vanished mapped page jumps to, while a read of a mapping runs.
thread_local sigjmp_buf* volatile mappedReadJump = nullptr;

extern "C" void onMappedReadFault(int signal) {
  if (mappedReadJump != nullptr) siglongjmp(*mappedReadJump, 1);
  // Not ours: as if no handler had been installed.
  ::signal(signal, SIG_DFL);
  ::raise(signal);
}

// Runs `read`, a read of mapped memory with nothing to destroy on its way, so that the jump
// out of the signal handler skips no destructor; false when a page it read had gone. The
// signal stays unblocked in its handler, so the jump needs no mask restored.
template <typename Read>
bool readMapped(const Read& read) {
  struct sigaction handler {
  }, previous{};
  handler.sa_handler = onMappedReadFault;
  handler.sa_flags = SA_NODEFER;
  sigemptyset(&handler.sa_mask);
  if (::sigaction(SIGBUS, &handler, &previous) != 0) return false;
  sigjmp_buf jump;
  volatile bool whole = false;
  if (sigsetjmp(jump, 0) == 0) {
    mappedReadJump = &jump;
    // The read stays between the two fences: none of it moves outside the guard.
    std::atomic_signal_fence(std::memory_order_seq_cst);
    read();
    std::atomic_signal_fence(std::memory_order_seq_cst);
    whole = true;
  }
  mappedReadJump = nullptr;
  ::sigaction(SIGBUS, &previous, nullptr);
  return whole;
}

}  // namespace

bool digestMapped(const unsigned char* bytes, std::size_t size, FileDigest& digest) {
  return readMapped([&] {
    const XXH128_hash_t hash = XXH3_128bits(bytes, size);
    digest = FileDigest{hash.low64, hash.high64};
  });
}

bool gatherMapped(unsigned char* to, const unsigned char* mapped, const std::uint64_t* offsets,
                  const std::size_t* order, std::size_t count) {
  return readMapped([&] { gatherCards(to, mapped, offsets, order, count); });
}

}  // namespace sorter

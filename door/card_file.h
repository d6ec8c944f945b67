// Card files: fixed 602-byte records, the first a header holding the number of active cards.
// The record codec (field by field at their offsets, little-endian), record access and the
// batched scan, and the census of every category's card file.
#pragma once

#include <array>
#include <bit>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "door/door_config.h"
#include "door/env.h"
#include "door/failure.h"

namespace door {

inline constexpr std::size_t kRecordSize = 602;

struct FieldLayout {
  std::size_t offset;
  std::size_t size;
};

namespace field {
inline constexpr FieldLayout status{0, 2};
inline constexpr FieldLayout cardDate{2, 8};
inline constexpr FieldLayout topField1{10, 20};
inline constexpr FieldLayout topField2{30, 20};
inline constexpr FieldLayout topField3{50, 20};
inline constexpr FieldLayout businessName{70, 60};
inline constexpr FieldLayout detailLine1{130, 50};
inline constexpr FieldLayout detailLine2{180, 50};
inline constexpr FieldLayout cardName{230, 35};
inline constexpr FieldLayout spareText{265, 35};
inline constexpr FieldLayout phone{300, 14};
inline constexpr std::array<FieldLayout, 4> noteLines{{{314, 72}, {386, 72}, {458, 72}, {530, 72}}};
}  // namespace field

// One record. Text fields hold exactly their width in bytes, padding spaces included.
struct CardRecord {
  std::int16_t status = 0;
  double cardDate = 0.0;
  std::string topField1, topField2, topField3;
  std::string businessName;
  std::string detailLine1, detailLine2;
  std::string cardName;
  std::string spareText;
  std::string phone;
  std::array<std::string, 4> noteLines;
};

using RecordBytes = std::array<unsigned char, kRecordSize>;

CardRecord decodeRecord(const unsigned char* bytes);
// Texts shorter than their field are padded with spaces, longer ones cut to the field.
void encodeRecord(const CardRecord& record, unsigned char* bytes);
std::int16_t decodeStatus(const unsigned char* bytes);
void encodeStatus(std::int16_t status, unsigned char* bytes);
std::string fieldText(const unsigned char* bytes, FieldLayout layout);
// The same field's bytes, without a copy.
inline std::string_view fieldTextView(const unsigned char* bytes, FieldLayout layout) {
  return std::string_view(reinterpret_cast<const char*>(bytes + layout.offset), layout.size);
}
// A record's `cardDate`: eight little-endian bytes of an IEEE 754 double, whatever they hold.
inline double decodeDate(const unsigned char* bytes) {
  std::uint64_t bits = 0;
  for (std::size_t i = field::cardDate.size; i-- > 0;)
    bits = (bits << 8) | bytes[field::cardDate.offset + i];
  return std::bit_cast<double>(bits);
}

// The header record of a card file the census creates: count 0, date zero, texts all spaces.
CardRecord newHeaderRecord();

enum class CardAccess { Read, ReadWrite };

// An open card file, closed when it goes out of scope; close() reports a failed close.
struct CardFile {
  CardFile() = default;
  CardFile(Env& env, std::string name, FileHandle handle);
  CardFile(CardFile&& other) noexcept;
  CardFile& operator=(CardFile&& other) noexcept;
  ~CardFile();

  void close();

  Env* env = nullptr;
  std::string name;
  FileHandle handle = -1;
};

std::string cardFileName(std::size_t category);

// Opens an existing card file. Failures raise DoorFailure.
CardFile openCardFile(Env& env, const std::string& name, CardAccess access);
// The same, for a card file the census counted: one gone since then is passed over, as the
// trap passes over every missing file, and gives no file.
std::optional<CardFile> openCountedCardFile(Env& env, const std::string& name);
// How long a run waits for a door that holds a card file locked or open before it gives up.
inline constexpr int kDoorWaitMilliseconds = 3000;

// Tries `attempt` again every few milliseconds while it answers EAGAIN, for at most
// kDoorWaitMilliseconds; gives its last answer.
Errno waitWhileBusy(const std::function<Errno()>& attempt);

// Locks the whole open card file against the door (an OFD lock, released when the file is
// closed), waiting a bounded time for a lock another process holds in conflict, then refuses
// the file: it "is locked by another process (the door may be running)" and `consequence`.
void lockCardFile(CardFile& file, LockKind kind, const std::string& consequence);

// Reads record k (from 1). False when the file ends before the record is complete.
bool readRecord(CardFile& file, std::int64_t k, CardRecord& record);
void writeRecord(CardFile& file, std::int64_t k, const CardRecord& record);

// Reads the whole records of a card file in order, many records a read: one at a time through
// the scanner's own buffer, or a batch at a time straight into the caller's memory, which lets
// the sort take its cards with no second copy. A trailing partial record counts as the end.
class RecordScanner {
 public:
  explicit RecordScanner(CardFile& file, std::int64_t firstRecord = 2);
  // The next record and its number, or nullptr at the end of the file.
  const unsigned char* next(std::int64_t& recordNumber);
  // Reads up to `room` records into `into` and gives how many were whole; 0 at the end.
  std::size_t nextBatch(unsigned char* into, std::size_t room);

 private:
  CardFile& file_;
  std::vector<unsigned char> buffer_;
  std::size_t position_ = 0;
  std::size_t filled_ = 0;
  std::int64_t nextRecord_;  // the number of the record the next read starts at
  bool atEnd_ = false;
};

// The utilities' one rule for the cards of a card file they list and sort: status exactly 1,
// in file order from record 2, until as many as the header counts are found.
struct ListingRule {
  std::int64_t count = 0;  // the header count; 0 or below takes none
  std::int64_t found = 0;
  // Whether `record`, the next one in file order, is one of the listed cards; counts it if so.
  bool lists(const unsigned char* record);
  bool complete() const { return found >= count; }
};

// Creates a file holding exactly these bytes, whole or not at all across a crash, and never
// replaces an entry (EEXIST). Where the file system has no unnamed files the bytes are
// written and synced under `<stem>.NEW` beside it (CAT3.NEW for CAT3.DAT; one left by an
// interrupted creation is removed first), then given the name by a rename that replaces
// nothing or a second name; on FAT through FUSE, which has neither, by a rename once the name
// is seen to be absent, so the caller must hold the directory lock. Nothing is ever written
// under the final name.
Errno createWholeFile(Env& env, const std::string& path, const void* bytes, std::size_t size);

// The name beside `path` a file is staged under before it takes its own: CAT3.DAT -> CAT3.NEW.
std::string stagingName(const std::string& path);

struct CategoryCensus {
  std::size_t categoryCount = 0;
  // Entry n for category n, 1 to 30; entry 0 is unused.
  std::array<std::int16_t, kMaxCategories + 1> activeCount{};
  // The size in bytes each category's card file had when its header was read.
  std::array<std::uint64_t, kMaxCategories + 1> fileSize{};
  // The name each category's card file has on disk (cat7.dat keeps its spelling).
  std::array<std::string, kMaxCategories + 1> fileName;
  std::int64_t totalActive = 0;
};

// What the run does around each card file the census creates: `beforeCreate` (the run takes
// the directory lock there, so that no other run of the utilities creates or replaces a card
// file meanwhile) and `created`, once the file stands whole under its name.
struct CensusCreation {
  std::function<void()> beforeCreate;
  std::function<void(const std::string& fileName, std::size_t category)> created;
};

// Reads the header count of every category's card file, creating the missing ones, and arms
// the trap. Failures raise DoorFailure.
CategoryCensus takeCensus(Env& env, const DoorConfig& config, FailureTrap& trap,
                          const CensusCreation& creation = {});

}  // namespace door

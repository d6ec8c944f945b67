#include "door/card_file.h"

#include <algorithm>
#include <bit>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>
#include <utility>

#include "door/file_names.h"

namespace door {

namespace {

constexpr std::size_t kScanBatch = 256;  // records per read of a scan

void encodeU64(std::uint64_t v, unsigned char* p) {
  for (int i = 0; i < 8; ++i) p[i] = static_cast<unsigned char>(v >> (8 * i));
}

void encodeText(const std::string& text, FieldLayout layout, unsigned char* bytes) {
  const std::size_t n = std::min(text.size(), layout.size);
  std::memcpy(bytes + layout.offset, text.data(), n);
  std::memset(bytes + layout.offset + n, ' ', layout.size - n);
}

std::uint64_t recordOffset(std::int64_t k) {
  return static_cast<std::uint64_t>(k - 1) * kRecordSize;
}

}  // namespace

std::int16_t decodeStatus(const unsigned char* bytes) {
  return static_cast<std::int16_t>(static_cast<std::uint16_t>(bytes[0] | (bytes[1] << 8)));
}

void encodeStatus(std::int16_t status, unsigned char* bytes) {
  const auto v = static_cast<std::uint16_t>(status);
  bytes[0] = static_cast<unsigned char>(v & 0xFF);
  bytes[1] = static_cast<unsigned char>(v >> 8);
}

std::string fieldText(const unsigned char* bytes, FieldLayout layout) {
  return std::string(fieldTextView(bytes, layout));
}

CardRecord decodeRecord(const unsigned char* bytes) {
  CardRecord r;
  r.status = decodeStatus(bytes);
  r.cardDate = decodeDate(bytes);
  r.topField1 = fieldText(bytes, field::topField1);
  r.topField2 = fieldText(bytes, field::topField2);
  r.topField3 = fieldText(bytes, field::topField3);
  r.businessName = fieldText(bytes, field::businessName);
  r.detailLine1 = fieldText(bytes, field::detailLine1);
  r.detailLine2 = fieldText(bytes, field::detailLine2);
  r.cardName = fieldText(bytes, field::cardName);
  r.spareText = fieldText(bytes, field::spareText);
  r.phone = fieldText(bytes, field::phone);
  for (std::size_t i = 0; i < 4; ++i) r.noteLines[i] = fieldText(bytes, field::noteLines[i]);
  return r;
}

void encodeRecord(const CardRecord& r, unsigned char* bytes) {
  encodeStatus(r.status, bytes);
  encodeU64(std::bit_cast<std::uint64_t>(r.cardDate), bytes + field::cardDate.offset);
  encodeText(r.topField1, field::topField1, bytes);
  encodeText(r.topField2, field::topField2, bytes);
  encodeText(r.topField3, field::topField3, bytes);
  encodeText(r.businessName, field::businessName, bytes);
  encodeText(r.detailLine1, field::detailLine1, bytes);
  encodeText(r.detailLine2, field::detailLine2, bytes);
  encodeText(r.cardName, field::cardName, bytes);
  encodeText(r.spareText, field::spareText, bytes);
  encodeText(r.phone, field::phone, bytes);
  for (std::size_t i = 0; i < 4; ++i) encodeText(r.noteLines[i], field::noteLines[i], bytes);
}

CardRecord newHeaderRecord() {
  RecordBytes bytes;
  bytes.fill(' ');
  encodeStatus(0, bytes.data());
  encodeU64(0, bytes.data() + field::cardDate.offset);
  return decodeRecord(bytes.data());
}

std::string cardFileName(std::size_t category) { return "CAT" + std::to_string(category) + ".DAT"; }

CardFile::CardFile(Env& fileEnv, std::string fileName, FileHandle fileHandle)
    : env(&fileEnv), name(std::move(fileName)), handle(fileHandle) {}

CardFile::CardFile(CardFile&& other) noexcept
    : env(other.env), name(std::move(other.name)), handle(std::exchange(other.handle, -1)) {}

CardFile& CardFile::operator=(CardFile&& other) noexcept {
  if (this != &other) {
    if (handle >= 0) env->close(handle);
    env = other.env;
    name = std::move(other.name);
    handle = std::exchange(other.handle, -1);
  }
  return *this;
}

// Only read, or left on a failure: a close that fails then loses nothing.
CardFile::~CardFile() {
  if (handle >= 0) env->close(handle);
}

void CardFile::close() {
  if (handle < 0) return;
  if (const Errno error = env->close(std::exchange(handle, -1))) failOn(name, error);
}

namespace {

// Opens a card file to read it, waiting a bounded time while a sort holds its lease on it:
// the open, which does not block, is refused until the sort lets go of the file.
Errno openToRead(Env& env, const std::string& name, FileHandle& handle) {
  return waitWhileBusy([&] { return env.open(name, OpenMode::Read, handle); });
}

}  // namespace

CardFile openCardFile(Env& env, const std::string& name, CardAccess access) {
  FileHandle handle = -1;
  const Errno error = access == CardAccess::Read ? openToRead(env, name, handle)
                                                 : env.open(name, OpenMode::ReadWrite, handle);
  if (error) failOn(name, error);
  return CardFile(env, name, handle);
}

std::optional<CardFile> openCountedCardFile(Env& env, const std::string& name) {
  FileHandle handle = -1;
  const Errno error = openToRead(env, name, handle);
  if (error == ENOENT) return std::nullopt;
  if (error) failOn(name, error);
  return CardFile(env, name, handle);
}

Errno waitWhileBusy(const std::function<Errno()>& attempt) {
  constexpr auto kPoll = std::chrono::milliseconds(20);
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::milliseconds(kDoorWaitMilliseconds);
  for (;;) {
    const Errno error = attempt();
    if (error != EAGAIN || std::chrono::steady_clock::now() >= deadline) return error;
    std::this_thread::sleep_for(kPoll);
  }
}

void lockCardFile(CardFile& file, LockKind kind, const std::string& consequence) {
  const Errno error = waitWhileBusy([&] { return file.env->lockFile(file.handle, kind); });
  if (error == EAGAIN)
    refuse(file.name, "is locked by another process (the door may be running); " + consequence);
  if (error) failOn(file.name, error);
}

bool readRecord(CardFile& file, std::int64_t k, CardRecord& record) {
  RecordBytes bytes;
  std::size_t got = 0;
  if (const Errno error =
          file.env->readAt(file.handle, recordOffset(k), bytes.data(), bytes.size(), got))
    failOn(file.name, error);
  if (got < kRecordSize) return false;
  record = decodeRecord(bytes.data());
  return true;
}

void writeRecord(CardFile& file, std::int64_t k, const CardRecord& record) {
  RecordBytes bytes;
  encodeRecord(record, bytes.data());
  if (const Errno error =
          file.env->writeAt(file.handle, recordOffset(k), bytes.data(), bytes.size()))
    failOn(file.name, error);
}

RecordScanner::RecordScanner(CardFile& file, std::int64_t firstRecord)
    : file_(file), buffer_(kScanBatch * kRecordSize), nextRecord_(firstRecord) {}

bool ListingRule::lists(const unsigned char* record) {
  if (complete() || decodeStatus(record) != 1) return false;
  ++found;
  return true;
}

std::size_t RecordScanner::nextBatch(unsigned char* into, std::size_t room) {
  if (atEnd_ || room == 0) return 0;
  std::size_t got = 0;
  if (const Errno error =
          file_.env->readAt(file_.handle, recordOffset(nextRecord_), into, room * kRecordSize, got))
    failOn(file_.name, error);
  atEnd_ = got < room * kRecordSize;
  const std::size_t records = got / kRecordSize;
  nextRecord_ += static_cast<std::int64_t>(records);
  return records;
}

const unsigned char* RecordScanner::next(std::int64_t& recordNumber) {
  if (position_ == filled_) {
    filled_ = nextBatch(buffer_.data(), kScanBatch) * kRecordSize;
    position_ = 0;
    if (filled_ == 0) return nullptr;
  }
  const unsigned char* record = buffer_.data() + position_;
  recordNumber = nextRecord_ - static_cast<std::int64_t>((filled_ - position_) / kRecordSize);
  position_ += kRecordSize;
  return record;
}

std::string stagingName(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  const std::size_t baseStart = slash == std::string::npos ? 0 : slash + 1;
  const std::size_t dot = path.rfind('.');
  const std::size_t stemEnd = dot == std::string::npos || dot < baseStart ? path.size() : dot;
  return path.substr(0, stemEnd) + ".NEW";
}

namespace {

std::string directoryOf(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

bool unsupported(Errno error) { return error == ENOSYS || error == EOPNOTSUPP; }

// Gives the complete file at `staged` the name `path` unless an entry of that name exists.
Errno placeWithoutReplacing(Env& env, const std::string& staged, const std::string& path) {
  Errno error = env.renameNoReplace(staged, path);
  if (error != EINVAL && !unsupported(error)) return error;
  error = env.link(staged, path);
  if (!error) {
    // A crash before this leaves the staged name as a second name of the new file, which the
    // next creation of this file removes.
    return env.remove(staged);
  }
  if (error != EPERM && !unsupported(error)) return error;
  // FAT through FUSE: no link and no rename that refuses to replace. The directory lock keeps
  // the other runs of the utilities out between this look and the rename.
  FileStatus st;
  error = env.status(path, st);
  if (error == ENOENT) return env.rename(staged, path);
  return error ? error : EEXIST;
}

}  // namespace

Errno createWholeFile(Env& env, const std::string& path, const void* bytes, std::size_t size) {
  Errno error = env.createFile(path, bytes, size);
  if (error != EOPNOTSUPP) return error;
  const std::string staged = stagingName(path);
  if ((error = env.remove(staged)) && error != ENOENT) return error;
  FileHandle handle;
  if ((error = env.open(staged, OpenMode::CreateExclusive, handle))) return error;
  error = env.writeAt(handle, 0, bytes, size);
  if (!error) error = env.sync(handle);
  // The descriptor is released even when close reports an error.
  if (const Errno closeError = env.close(handle); !error) error = closeError;
  if (!error) error = placeWithoutReplacing(env, staged, path);
  if (error) {
    env.remove(staged);
    return error;
  }
  return env.syncDirectory(directoryOf(path));
}

CategoryCensus takeCensus(Env& env, const DoorConfig& config, FailureTrap& trap,
                          const CensusCreation& creation) {
  CategoryCensus census;
  census.categoryCount = config.categoryNames.size();
  for (std::size_t i = 1; i <= census.categoryCount; ++i) {
    trap.arm();
    const std::string name = workingFileName(env, cardFileName(i));
    census.fileName[i] = name;
    FileHandle handle;
    Errno error = openToRead(env, name, handle);
    if (error == ENOENT) {
      // No card file yet: one holding the header record alone, created whole or not at all,
      // so no crash can leave a card file without its header for every later census to keep.
      RecordBytes header;
      encodeRecord(newHeaderRecord(), header.data());
      if (creation.beforeCreate) creation.beforeCreate();
      if ((error = createWholeFile(env, name, header.data(), header.size()))) {
        // Nothing behind the name for the open, yet the name is taken for the creation: a
        // symbolic link to a file that does not exist, neither followed nor replaced.
        FileStatus entry;
        if (error == EEXIST && env.status(name, entry) == 0 &&
            entry.type == FileType::SymbolicLink) {
          std::string target;
          if (env.readLink(name, target) != 0) target = "a file";
          refuse(name, "is a symbolic link to " + target +
                           ", which does not exist; no card file created, the link left as it is");
        }
        failOn(name, error);
      }
      if (creation.created) creation.created(name, i);
      census.activeCount[i] = 0;
      census.fileSize[i] = header.size();
      continue;
    }
    if (error) failOn(name, error);
    FileStatus status;
    RecordBytes header;
    std::size_t got = 0;
    error = env.statusOf(handle, status);
    if (!error) error = env.readAt(handle, 0, header.data(), header.size(), got);
    const Errno closeError = env.close(handle);
    if (error || (error = closeError)) failOn(name, error);
    census.fileSize[i] = status.size;
    // A file shorter than one record holds no header: it counts 0 and is left as it is.
    census.activeCount[i] = got == kRecordSize ? decodeStatus(header.data()) : 0;
    census.totalActive += census.activeCount[i];
  }
  return census;
}

}  // namespace door

#include "door/card_file.h"

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstring>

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

DoorFailure::DoorFailure(std::string failedPath, Errno failedError)
    : std::runtime_error(failedPath + ": " + std::strerror(failedError)),
      path(std::move(failedPath)),
      error(failedError) {}

void failOn(const std::string& path, Errno error) { throw DoorFailure(path, error); }

std::string trapLine(const FailureTrap& trap) {
  return "An undetermined error has occured at " + trap.locationText + ".";
}

std::string cardFileName(std::size_t category) { return "CAT" + std::to_string(category) + ".DAT"; }

CardFile openCardFile(Env& env, const std::string& name, CardAccess access) {
  CardFile file{&env, name, -1};
  if (access == CardAccess::Read) {
    if (const Errno error = env.open(name, OpenMode::Read, file.handle)) failOn(name, error);
    return file;
  }
  Errno error = env.open(name, OpenMode::ReadWrite, file.handle);
  if (error == ENOENT) {
    error = env.open(name, OpenMode::CreateExclusive, file.handle);
    if (!error) {
      // The new file was opened write-only; reopen it for reading and writing.
      env.close(file.handle);
      error = env.open(name, OpenMode::ReadWrite, file.handle);
    }
  }
  if (error) failOn(name, error);
  return file;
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

void closeCardFile(CardFile& file) {
  if (file.handle < 0) return;
  const FileHandle handle = file.handle;
  file.handle = -1;
  if (const Errno error = file.env->close(handle)) failOn(file.name, error);
}

RecordScanner::RecordScanner(CardFile& file, std::int64_t firstRecord)
    : file_(file), buffer_(kScanBatch * kRecordSize), nextRecord_(firstRecord) {}

const unsigned char* RecordScanner::next(std::int64_t& recordNumber) {
  if (position_ + kRecordSize > filled_) {
    if (atEnd_) return nullptr;
    std::size_t got = 0;
    if (const Errno error = file_.env->readAt(file_.handle, recordOffset(nextRecord_),
                                              buffer_.data(), buffer_.size(), got))
      failOn(file_.name, error);
    atEnd_ = got < buffer_.size();
    position_ = 0;
    filled_ = got - got % kRecordSize;
    if (filled_ == 0) return nullptr;
  }
  const unsigned char* record = buffer_.data() + position_;
  position_ += kRecordSize;
  recordNumber = nextRecord_++;
  return record;
}

std::string workingFileName(Env& env, const std::string& name) {
  std::string found;
  if (const Errno error = findCaseless(env, ".", name, found)) failOn(name, error);
  return found.empty() ? name : found;
}

CategoryCensus takeCensus(Env& env, const DoorConfig& config, FailureTrap& trap) {
  CategoryCensus census;
  census.categoryCount = config.categoryNames.size();
  for (std::size_t i = 1; i <= census.categoryCount; ++i) {
    trap.locationText = "Line 128";
    trap.armed = true;
    const std::string name = workingFileName(env, cardFileName(i));
    census.fileName[i] = name;
    FileHandle handle;
    Errno error = env.open(name, OpenMode::Read, handle);
    if (error == ENOENT) {
      // No card file yet: one holding the header record alone, created whole or not at all,
      // so no crash can leave a card file without its header for every later census to keep.
      RecordBytes header;
      encodeRecord(newHeaderRecord(), header.data());
      if ((error = env.createFile(name, header.data(), header.size()))) failOn(name, error);
      census.activeCount[i] = 0;
      continue;
    }
    if (error) failOn(name, error);
    RecordBytes header;
    std::size_t got = 0;
    error = env.readAt(handle, 0, header.data(), header.size(), got);
    const Errno closeError = env.close(handle);
    if (error || (error = closeError)) failOn(name, error);
    // A file shorter than one record holds no header: it counts 0 and is left as it is.
    census.activeCount[i] = got == kRecordSize ? decodeStatus(header.data()) : 0;
    census.totalActive += census.activeCount[i];
  }
  return census;
}

}  // namespace door

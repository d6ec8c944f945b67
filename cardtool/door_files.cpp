/*
 * Works out what stands in a card directory: the kind of each entry, who holds a lock, and how
 * many cards the headers claim. readDoor turns the configuration into a list of card file names;
 * readCensus walks that list, classifies each name with probeEntry and opens a CardReader on plain
 * files alone, so that a FIFO or a directory is reported and not read. Lock holders are found by
 * matching device and inode against lines parsed from /proc/locks, and for a file first by asking
 * the kernel. File system failures travel as door::DoorFailure until readDoorFor or readCensus
 * catches them, the first giving an exit status, the second telling its callback and going on.
 */
#include "cardtool/door_files.h"

#include <sys/sysmacros.h>

#include <cerrno>
#include <charconv>
#include <cstring>

#include "cardtool/commands.h"
#include "door/file_names.h"
#include "door/text.h"
#include "sorter/sort_file.h"

namespace cardtool {

namespace {

// probeEntry asks this after following links, so SymbolicLink needs no kind of its own and falls
// in with Other.
EntryKind kindOf(door::FileType type) {
  switch (type) {
    case door::FileType::Missing: return EntryKind::Missing;
    case door::FileType::Regular: return EntryKind::File;
    case door::FileType::Directory: return EntryKind::Directory;
    case door::FileType::Fifo: return EntryKind::Fifo;
    case door::FileType::SymbolicLink:
    case door::FileType::Other: break;
  }
  return EntryKind::Other;
}

// No entry by that name, as opposed to one that could not be looked at.
bool absent(door::Errno error) { return error == ENOENT || error == ENOTDIR; }

// The next blank-separated word of a line.
std::string_view nextWord(std::string_view& line) {
  // Leading blanks are skipped and `line` is moved past the word: "  POSIX  ADVISORY" gives
  // "POSIX" and leaves "  ADVISORY". A line that has run out gives an empty word however often it
  // is asked, which parseNumber then refuses.
  std::size_t start = 0;
  while (start < line.size() && (line[start] == ' ' || line[start] == '\t')) ++start;
  std::size_t end = start;
  while (end < line.size() && line[end] != ' ' && line[end] != '\t') ++end;
  const std::string_view word = line.substr(start, end - start);
  line.remove_prefix(end);
  return word;
}

// True only when the whole text is one number in range: from_chars stops at the first foreign
// character, so "12x" fails on the end test although `value` already holds 12. Empty text fails
// too.
template <typename Number>
bool parseNumber(std::string_view text, Number& value, int base = 10) {
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value, base);
  return error == std::errc() && end == text.data() + text.size();
}

// "08:01:123456": major and minor in hexadecimal, the inode in decimal.
bool parseDeviceInode(std::string_view text, KernelLock& lock) {
  const std::size_t first = text.find(':');
  // A missing first colon is carried over into `second`, so the one test below covers text with no
  // colon and text with just one. A failure further on may leave `lock` partly filled; the caller
  // drops it then.
  const std::size_t second = first == std::string_view::npos ? first : text.find(':', first + 1);
  if (second == std::string_view::npos) return false;
  return parseNumber(text.substr(0, first), lock.major, 16) &&
         parseNumber(text.substr(first + 1, second - first - 1), lock.minor, 16) &&
         parseNumber(text.substr(second + 1), lock.inode);
}

// Inode numbers are unique only within one device, so all three must agree. The status gives the
// device as one number, which is split here because the kernel's list prints its two halves apart.
bool sameFile(const KernelLock& lock, std::uint64_t device, std::uint64_t inode) {
  return lock.major == ::major(device) && lock.minor == ::minor(device) && lock.inode == inode;
}

// Leading "CAT" and a number without leading zeros, in any case; what follows in `rest`.
bool cardNumberPrefix(std::string_view name, std::size_t& number, std::string_view& rest) {
  if (name.size() < 4 || !door::equalIgnoringAsciiCase(name.substr(0, 3), "CAT")) return false;
  std::size_t end = 3;
  while (end < name.size() && name[end] >= '0' && name[end] <= '9') ++end;
  // With at most nine digits the number fits even a 32-bit size, so the result of parseNumber
  // needs no test. "cat12.BAK" gives 12 and ".BAK"; "CAT012.BAK" and "CAT.BAK" are refused.
  if (end == 3 || name[3] == '0' || end - 3 > 9) return false;
  parseNumber(name.substr(3, end - 3), number);
  rest = name.substr(end);
  return true;
}

}  // namespace

// Looks at the name itself first and follows a link in a second step, which lets callers tell a
// link to nothing from no entry at all: both have kind Missing, but only the first has
// symbolicLink set.
Entry probeEntry(door::Env& env, const std::string& path) {
  Entry entry;
  door::FileStatus st;
  if (const door::Errno error = env.status(path, st)) {
    if (absent(error)) return entry;
    door::failOn(path, error);
  }
  if (st.type == door::FileType::SymbolicLink) {
    entry.symbolicLink = true;
    if (const door::Errno error = env.readLink(path, entry.linkTarget)) door::failOn(path, error);
    // A link to nothing, to a loop of links or past a directory that cannot be searched leads
    // to no entry.
    if (const door::Errno error = env.followedStatus(path, st)) {
      if (absent(error) || error == ELOOP || error == EACCES) {
        entry.unfollowed = error;
        return entry;
      }
      door::failOn(path, error);
    }
  }
  // After a link `st` describes the target, so device and inode are those of the file that locks
  // are held on, not those of the link.
  entry.kind = kindOf(st.type);
  entry.size = st.size;
  entry.device = st.device;
  entry.inode = st.inode;
  entry.links = st.links;
  return entry;
}

std::string unfollowedText(const Entry& entry) {
  if (entry.unfollowed == ELOOP) return "which leads into a loop of symbolic links";
  if (entry.unfollowed == EACCES)
    return "which cannot be reached (" + std::string(std::strerror(EACCES)) + ")";
  return "which does not exist";
}

std::string_view kindText(EntryKind kind) {
  switch (kind) {
    case EntryKind::Missing: return "missing";
    case EntryKind::File: return "a plain file";
    case EntryKind::Directory: return "a directory";
    case EntryKind::Fifo: return "a FIFO";
    case EntryKind::Other: break;
  }
  return "a special file";
}

std::string_view kindWord(EntryKind kind) {
  switch (kind) {
    case EntryKind::Missing: return "missing";
    case EntryKind::File: return "file";
    case EntryKind::Directory: return "directory";
    case EntryKind::Fifo: return "fifo";
    case EntryKind::Other: break;
  }
  return "other";
}

// From "1: POSIX ADVISORY WRITE 1234 08:01:99 0 EOF" comes type POSIX, write true, pid 1234,
// device 8:1 and inode 99; the byte range at the end is not read. The words are taken strictly in
// order, so each call of nextWord counts, even where its result is dropped.
std::vector<KernelLock> parseKernelLocks(std::string_view text) {
  std::vector<KernelLock> locks;
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    // A last line without a newline takes all that is left, which ends the loop.
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    nextWord(line);  // "1:"
    KernelLock lock;
    lock.type = std::string(nextWord(line));
    if (lock.type == "->") continue;  // a process waiting for the lock, not holding it
    nextWord(line);                   // ADVISORY, MANDATORY, ACTIVE ...
    lock.write = nextWord(line) == "WRITE";
    // One line that does not parse is skipped without losing the others. The pid is signed, so the
    // -1 the kernel prints for an OFD lock is accepted.
    if (!parseNumber(nextWord(line), lock.pid) || !parseDeviceInode(nextWord(line), lock)) continue;
    locks.push_back(lock);
  }
  return locks;
}

std::vector<KernelLock> kernelLocks(door::Env& env) {
  const std::string path = "/proc/locks";
  door::FileHandle handle;
  if (env.open(path, door::OpenMode::Read, handle) != 0) return {};
  std::string text;
  char buffer[65536];
  // Starts at the full size so that the loop is entered. A list of 70000 bytes takes a read of
  // 65536 and one of 4464; one of exactly 65536 needs a second read, which brings nothing and ends
  // the loop.
  std::size_t got = sizeof buffer;
  door::Errno error = 0;
  // A read short of the buffer is the end, so that a list of any size below it takes one read
  // however many locks it holds.
  while (got == sizeof buffer &&
         (error = env.readAt(handle, text.size(), buffer, sizeof buffer, got)) == 0)
    text.append(buffer, got);
  env.close(handle);
  // A list read only in part could end in a line cut short: none is better than a wrong one.
  if (error) return {};
  return parseKernelLocks(text);
}

LockHolder directoryLockHolder(door::Env& env, const std::vector<KernelLock>& locks) {
  LockHolder holder;
  door::FileStatus st;
  if (const door::Errno error = env.followedStatus(".", st)) door::failOn(".", error);
  for (const KernelLock& lock : locks) {
    // Only flock locks count here; a POSIX or OFD lock is passed over. The first match is enough,
    // since a single holder is reported.
    if (lock.type != "FLOCK" || !sameFile(lock, st.device, st.inode)) continue;
    holder = {true, lock.pid, "a flock lock"};
    break;
  }
  return holder;
}

LockHolder fileLockHolder(door::Env& env, const std::string& path, const Entry& entry,
                          const std::vector<KernelLock>& locks) {
  LockHolder holder;
  // Opening a FIFO for reading could wait for a writer, so anything but a plain file is answered
  // before the open.
  if (entry.kind != EntryKind::File) return holder;
  // A file that cannot be opened or asked is not reported as locked: reading it, next, says
  // what is wrong with it.
  door::FileHandle handle;
  if (env.open(path, door::OpenMode::Read, handle) == 0) {
    door::HeldLock lock;
    if (env.queryLock(handle, lock) == 0 && lock.held) {
      const std::string access = lock.kind == door::LockKind::Write ? "write" : "read";
      holder.held = true;
      holder.pid = lock.pid;
      // An OFD lock belongs to an open file and not to a process, so it comes without a positive
      // pid; that is what tells the two apart.
      holder.what = holder.pid > 0 ? "a POSIX " + access + " lock" : "an OFD " + access + " lock";
    }
    env.close(handle);
  }
  if (holder.held) return holder;
  // The query above covers record locks, and flock locks are a separate kind it does not report,
  // hence the search of the list.
  for (const KernelLock& lock : locks) {
    if (lock.type != "FLOCK" || !sameFile(lock, entry.device, entry.inode)) continue;
    holder = {true, lock.pid, "a flock lock"};
    break;
  }
  return holder;
}

// `unusable` is set only when the configuration is refused; after a failed lookup it keeps its old
// value and `door` may hold only some of its card files.
int readDoorFor(door::Env& env, Output& out, const std::string& configName, Door& door,
                std::string* unusable) {
  std::string reason;
  try {
    if (readDoor(env, configName, door, reason)) return 0;
    out.error(configName + ": " + reason);
    if (unusable != nullptr) *unusable = reason;
    return kExitUsage;
  } catch (const door::DoorFailure& failure) {
    out.error(failure.what());
    return kExitUnreadable;
  }
}

bool readDoor(door::Env& env, const std::string& configName, Door& result, std::string& reason) {
  const door::ConfigResult read = door::readDoorConfig(env, configName);
  if (!read.ok) {
    reason = read.reason;
    return false;
  }
  result.configName = configName;
  result.config = read.config;
  result.namesIgnored = read.namesIgnored;
  // Cleared so that a Door used twice keeps no old names. Categories count from 1 and the vector
  // from 0, so the order of pushing is what puts category 3 at index 2.
  result.cardFiles.clear();
  for (std::size_t i = 1; i <= result.config.categoryNames.size(); ++i)
    result.cardFiles.push_back(door::workingFileName(env, door::cardFileName(i)));
  return true;
}

// Members are built in the order the class declares them, so file_ is open before the scanner is
// made from it; declaring them the other way round would break this. The scanner starts at record
// 1, the header.
CardReader::CardReader(door::Env& env, const std::string& name)
    : file_(door::openCardFile(env, name, door::CardAccess::Read)),
      scanner_(std::make_unique<door::RecordScanner>(file_, 1)) {}

// A file only read: nothing is lost when closing it fails, so the file closes itself.
CardReader::~CardReader() = default;

door::CardRecord CardReader::record(std::int64_t k) {
  door::CardRecord record;
  if (!door::readRecord(file_, k, record)) door::failOn(file_.name, EIO);
  return record;
}

// The header keeps its count where other records keep their status, hence decodeStatus. This takes
// one record from the reader, so a later next() goes on with the second; the count is signed and
// can be negative.
std::int16_t headerCount(CardReader& reader) {
  std::int64_t recordNumber = 0;
  const unsigned char* header = reader.next(recordNumber);
  return header != nullptr ? door::decodeStatus(header) : 0;
}

std::optional<std::string> censusStop(const Entry& entry) {
  if (entry.kind == EntryKind::File || (entry.kind == EntryKind::Missing && !entry.symbolicLink))
    return std::nullopt;
  // A missing entry that gets this far is a link, as the test above let the others go. The text
  // has no file name, which the caller puts in front.
  if (entry.kind == EntryKind::Missing)
    return "is a symbolic link to " + entry.linkTarget + ", " + unfollowedText(entry);
  return "is " + std::string(kindText(entry.kind)) + ", not a card file";
}

DoorCensus readCensus(
    door::Env& env, const Door& door,
    const std::function<void(const std::string& file, const door::DoorFailure& failure)>& failed) {
  DoorCensus census;
  std::int64_t total = 0;
  bool known = true;
  for (const std::string& file : door.cardFiles) {
    try {
      const Entry entry = probeEntry(env, file);
      if (entry.kind == EntryKind::File) {
        CardReader reader(env, file);
        total += headerCount(reader);
      } else if (censusStop(entry)) {
        known = false;
      }
      // Added after the header is read, so that a failure there leaves the one empty entry of the
      // handler and not two. Each card file adds exactly one entry, which keeps entry n-1 with
      // category n.
      census.entries.emplace_back(entry);
    } catch (const door::DoorFailure& failure) {
      failed(file, failure);
      census.entries.emplace_back();
      known = false;
    }
  }
  // One file left out makes the sum meaningless, so the total stays empty rather than too low.
  // Signed counts can cancel: headers of 5 and -5 give 0.
  if (known) census.total = total;
  return census;
}

bool endsInCutShortCard(door::Env& env, const std::string& file, std::uint64_t size) {
  const std::size_t rest = size % door::kRecordSize;
  // A file shorter than one record has only a partial header, no card. Otherwise the odd bytes at
  // the end are read alone: three records and 10 bytes more give a rest of 10, read from size -
  // 10.
  if (rest == 0 || size < door::kRecordSize) return false;
  const door::CardFile card = door::openCardFile(env, file, door::CardAccess::Read);
  door::RecordBytes bytes{};
  std::size_t got = 0;
  if (const door::Errno error = env.readAt(card.handle, size - rest, bytes.data(), rest, got))
    door::failOn(file, error);
  // `got` and not `rest`, as the file may have shrunk since its size was taken.
  return sorter::isCutShortCard(bytes.data(), got);
}

std::string failureReason(const door::DoorFailure& failure) {
  return failure.error != 0 ? std::strerror(failure.error) : failure.reason;
}

bool holdsControlByte(std::string_view text) {
  for (const char c : text)
    if (door::isControlByte(static_cast<unsigned char>(c))) return true;
  return false;
}

std::optional<std::size_t> backupCategory(std::string_view name) {
  std::size_t number = 0;
  std::string_view rest;
  // The number has to be known before the card file name can be built from it, so the order of the
  // two tests matters. "cat7.ba3" gives 7 whether or not the configuration has a seventh category.
  if (!cardNumberPrefix(name, number, rest) ||
      !sorter::isBackupNameOf(name, door::cardFileName(number)))
    return std::nullopt;
  return number;
}

std::optional<std::size_t> stagedCategory(std::string_view name) {
  std::size_t number = 0;
  std::string_view rest;
  if (!cardNumberPrefix(name, number, rest) ||
      !door::equalIgnoringAsciiCase(name, door::stagingName(door::cardFileName(number))))
    return std::nullopt;
  return number;
}

bool isCardFileName(std::string_view name) {
  std::size_t number = 0;
  std::string_view rest;
  // `rest` must be the extension and nothing more, so "CAT1.DAT.old" is no card file name.
  return cardNumberPrefix(name, number, rest) && door::equalIgnoringAsciiCase(rest, ".DAT");
}

}  // namespace cardtool

// What cardtool reads of a door directory, and how: the entries as they stand (never opening a
// FIFO), the card files through the door's own reader, and the locks others hold on them.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "door/card_file.h"
#include "door/door_config.h"
#include "door/env.h"
#include "door/failure.h"

namespace cardtool {

enum class EntryKind { Missing, File, Directory, Fifo, Other };

// A directory entry, and what it is once a symbolic link is followed.
struct Entry {
  EntryKind kind = EntryKind::Missing;  // of the entry, or of what a link points to
  bool symbolicLink = false;
  std::string linkTarget;
  std::uint64_t size = 0;
  std::uint64_t device = 0, inode = 0;
  std::uint64_t links = 0;  // the file's names (hard links)
  // Why a symbolic link leads to no entry (kind Missing): ENOENT or ENOTDIR, ELOOP, EACCES.
  door::Errno unfollowed = 0;
};

// Missing when there is no such entry; any other failure to look raises door::DoorFailure.
Entry probeEntry(door::Env& env, const std::string& path);
// "which does not exist", "which leads into a loop of symbolic links" or "which cannot be
// reached (Permission denied)": what a symbolic link that leads to no entry leads to.
std::string unfollowedText(const Entry& entry);
// "a directory", "a FIFO", "a special file" (a device or a socket); for messages.
std::string_view kindText(EntryKind kind);
// "file", "missing", "directory", "fifo", "other"; for JSON.
std::string_view kindWord(EntryKind kind);

// A lock another process holds.
struct LockHolder {
  bool held = false;
  long pid = 0;      // 0 when the kernel does not tell (an OFD lock)
  std::string what;  // "a POSIX write lock", "an OFD read lock", "a flock lock"
};

// One line of /proc/locks.
struct KernelLock {
  std::string type;  // FLOCK, POSIX, OFDLCK, LEASE ...
  bool write = false;
  long pid = 0;
  unsigned major = 0, minor = 0;
  std::uint64_t inode = 0;
};

std::vector<KernelLock> parseKernelLocks(std::string_view text);
// The locks the kernel lists now (/proc/locks); empty where that list cannot be read whole.
std::vector<KernelLock> kernelLocks(door::Env& env);
// tallyrix's lock on the working directory (flock on "."), as /proc/locks shows it. Found
// without taking any lock, which would make a tallyrix started at that moment refuse to run.
// A failure to look at the directory raises door::DoorFailure.
LockHolder directoryLockHolder(door::Env& env, const std::vector<KernelLock>& locks);
// A POSIX or OFD lock on any part of a plain file (Env::queryLock), or a flock lock on it.
LockHolder fileLockHolder(door::Env& env, const std::string& path, const Entry& entry,
                          const std::vector<KernelLock>& locks);

// The door as the utilities find it: its configuration, and each category's card file by the
// name it has on disk.
struct Door {
  std::string configName;  // as the user typed it
  door::DoorConfig config;
  bool namesIgnored = false;           // names after the 30th were left out
  std::vector<std::string> cardFiles;  // entry n-1 for category n
};

// Reads the configuration and looks the card files up. False, with the reason, when the
// configuration cannot be used. Failures of the lookup raise door::DoorFailure.
bool readDoor(door::Env& env, const std::string& configName, Door& result, std::string& reason);

// A card file read through the door's codec: its records in order, from the header on, in large
// reads, and single records by number.
class CardReader {
 public:
  CardReader(door::Env& env, const std::string& name);  // failures raise door::DoorFailure
  ~CardReader();
  CardReader(const CardReader&) = delete;
  CardReader& operator=(const CardReader&) = delete;

  // The next whole record and its number, or nullptr at the end (a partial record is the end).
  const unsigned char* next(std::int64_t& recordNumber) { return scanner_->next(recordNumber); }
  door::CardRecord record(std::int64_t k);

 private:
  door::CardFile file_;
  std::unique_ptr<door::RecordScanner> scanner_;
};

// The count of a card file's header record, read first from a new reader: 0 for a file shorter
// than one record, as the census counts it.
std::int16_t headerCount(CardReader& reader);

// Why the census of tallyrix and pagewell stops (status 3) at a card file with this entry: a
// symbolic link to nothing, or anything but a plain file. None for a plain file, or for a
// missing one, which the census creates.
std::optional<std::string> censusStop(const Entry& entry);

// The census total: unknown when a card file could not be read, or is one the census stops at.
using CensusTotal = std::optional<std::int64_t>;
// The census as the utilities take it, read without changing anything: each card file's
// entry, and the census total, the sum of the header counts. A missing card file (the census
// would create it empty) adds nothing.
struct DoorCensus {
  std::vector<std::optional<Entry>> entries;  // entry n-1 for category n; none where it failed
  CensusTotal total;
};
// Whether the listing holds any card at all: not while the census total is 0. An unknown total
// lists as each category's count says.
inline bool listsAtAll(const CensusTotal& total) { return !total || *total != 0; }
// `failed` is told of each card file that could not be looked at or read.
DoorCensus readCensus(
    door::Env& env, const Door& door,
    const std::function<void(const std::string& file, const door::DoorFailure& failure)>& failed);

// Whether the card file of `size` bytes ends in a card cut short (part of a record that holds
// an active card's status), which tallyrix keeps in a backup before its rewrite drops it.
// Failures raise door::DoorFailure.
bool endsInCutShortCard(door::Env& env, const std::string& file, std::uint64_t size);

// The text fields of a card in record order, with their names in JSON and CSV, and whether
// the listing (CARDS.TXT, the PDF) prints them: every one but spareText.
struct TextField {
  std::string_view name;
  door::FieldLayout layout;
  bool printed = true;
};
inline constexpr std::array<TextField, 13> kTextFields{{
    {"topField1", door::field::topField1},
    {"topField2", door::field::topField2},
    {"topField3", door::field::topField3},
    {"businessName", door::field::businessName},
    {"detailLine1", door::field::detailLine1},
    {"detailLine2", door::field::detailLine2},
    {"cardName", door::field::cardName},
    {"spareText", door::field::spareText, false},
    {"phone", door::field::phone},
    {"noteLine1", door::field::noteLines[0]},
    {"noteLine2", door::field::noteLines[1]},
    {"noteLine3", door::field::noteLines[2]},
    {"noteLine4", door::field::noteLines[3]},
}};

// Why a file operation failed, for a message: the system's reason or the refusal's.
std::string failureReason(const door::DoorFailure& failure);

bool holdsControlByte(std::string_view text);

// Names of the door's own files besides the configuration and the card files, matched without
// regard to case: tallyrix's backups (CAT<n>.BAK, CAT<n>.BA1 to CAT<n>.BA9, giving n); its
// temporary files are sorter::isTemporaryName's.
std::optional<std::size_t> backupCategory(std::string_view name);
// CAT<n>.DAT for any number n.
bool isCardFileName(std::string_view name);
// The census's staging name of CAT<n>.DAT (door::stagingName, CAT<n>.NEW) in any case, giving n.
std::optional<std::size_t> stagedCategory(std::string_view name);

}  // namespace cardtool

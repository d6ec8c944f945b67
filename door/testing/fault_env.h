// An Env for tests that counts every file operation a run makes and, at a chosen one, fails
// it with an errno or ends the process there as a crash or a power loss would. It can also
// fix the clock, so that every listing of a test carries the same time.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "door/env.h"

namespace door::testing {

enum class Operation {
  Open,
  ReadAt,
  WriteAt,
  Sync,
  SetPermissions,
  SetOwner,
  Close,
  Status,
  ListDirectory,
  Remove,
  Rename,
  SyncDirectory,
  LockDirectory,
  CreateFile,
  WritePieces,
  StartWriteback,
  StatusOf,
  LockFile,
  TakeLease,
  LeaseHeld,
  MapFile,
  UnmapFile,
  HoldsOwners,
  UserInGroup,
  ListAttributes,
  GetAttribute,
  SetAttribute,
  RenameNoReplace,
  Link,
  FollowedStatus,
  ReadLink,
  QueryLock,
  ReserveSpace,
  Resize,
};

inline constexpr Operation kLastOperation = Operation::Resize;

std::string_view operationName(Operation operation);

struct OperationRecord {
  Operation operation;
  std::string path;    // for the operations on a handle, the path it was opened by
  std::string target;  // rename and link only: the new name
};

// "write CAT1.DAT", "rename tallyrix1.tmp -> CAT1.DAT"
std::string describe(const OperationRecord& record);

enum class FaultAction {
  None,
  Fail,       // the operation does nothing and returns the plan's error
  Crash,      // the process ends at once, before the operation takes effect
  TornCrash,  // a write stores only its first bytes, then the process ends; else as Crash
};

// The exit status of a process that a planned crash ended.
inline constexpr int kCrashExitStatus = 86;

struct FaultPlan {
  std::uint64_t at = 0;  // the operation, counted from 1, that the fault strikes; 0 for none
  FaultAction action = FaultAction::None;
  Errno error = EIO;
  std::size_t tornBytes = 0;  // bytes of a torn write that reach the file; 0 for half
  // A crash is a power loss: every file's writes since its last fsync are undone (a file
  // never synced is left empty), as a kernel that had not yet written them back would.
  bool loseUnsynced = false;
  // When set, `at` counts only the operations of this kind...
  std::optional<Operation> operation;
  // ...and, when not empty, only those on this path, as the run names it ("CARDS.TXT").
  std::string path;
  // What the file system seems to lack, so that a run takes the ways it takes there: no
  // unnamed files (createFile says EOPNOTSUPP), and, as on FAT through FUSE, no rename that
  // refuses to replace (EINVAL) and no links (EPERM). The operations are counted all the same.
  bool noUnnamedFiles = false;
  bool noRenameNoReplace = false;
  bool noLinks = false;
};

class FaultEnv final : public Env {
 public:
  explicit FaultEnv(Env& inner, FaultPlan plan = {});

  std::uint64_t count() const { return static_cast<std::uint64_t>(operations_.size()); }
  const std::vector<OperationRecord>& operations() const { return operations_; }
  bool failed() const { return failed_; }  // the planned failure has been returned
  // Files (and directory locks) opened through this Env and not yet closed.
  std::size_t openFiles() const { return paths_.size(); }
  // From now on localTime() gives this time instead of the inner Env's.
  void fixClock(const LocalTime& time) { clock_ = time; }

  Errno open(const std::string& path, OpenMode mode, FileHandle& handle) override;
  Errno readAt(FileHandle handle, std::uint64_t offset, void* buffer, std::size_t size,
               std::size_t& got) override;
  Errno writeAt(FileHandle handle, std::uint64_t offset, const void* buffer,
                std::size_t size) override;
  Errno writePiecesAt(FileHandle handle, std::uint64_t offset, const WritePiece* pieces,
                      std::size_t count) override;
  Errno startWriteback(FileHandle handle, std::uint64_t offset, std::uint64_t size) override;
  Errno reserveSpace(FileHandle handle, std::uint64_t size) override;
  Errno resize(FileHandle handle, std::uint64_t size) override;
  Errno sync(FileHandle handle) override;
  Errno setPermissions(FileHandle handle, unsigned permissions) override;
  Errno setOwner(FileHandle handle, unsigned owner, unsigned group) override;
  Errno holdsOwners(FileHandle handle, bool& holds) override;
  Errno userInGroup(unsigned user, unsigned group, bool& member) override;
  Errno listAttributes(const std::string& path, std::vector<std::string>& names) override;
  Errno getAttribute(const std::string& path, const std::string& name, std::string& value) override;
  Errno setAttribute(FileHandle handle, const std::string& name, const std::string& value) override;
  Errno close(FileHandle handle) override;
  Errno statusOf(FileHandle handle, FileStatus& status) override;
  Errno lockFile(FileHandle handle, LockKind kind) override;
  Errno takeLease(FileHandle handle) override;
  Errno leaseHeld(FileHandle handle, bool& held) override;
  Errno mapFile(FileHandle handle, std::size_t size, const unsigned char*& bytes) override;
  Errno unmapFile(const unsigned char* bytes, std::size_t size) override;
  Errno createFile(const std::string& path, const void* bytes, std::size_t size) override;
  Errno status(const std::string& path, FileStatus& status) override;
  Errno listDirectory(const std::string& path, std::vector<std::string>& names) override;
  Errno remove(const std::string& path) override;
  Errno rename(const std::string& from, const std::string& to) override;
  Errno renameNoReplace(const std::string& from, const std::string& to) override;
  Errno link(const std::string& from, const std::string& to) override;
  Errno syncDirectory(const std::string& path) override;
  Errno lockDirectory(const std::string& path, FileHandle& handle) override;
  Errno followedStatus(const std::string& path, FileStatus& status) override;
  Errno readLink(const std::string& path, std::string& target) override;
  Errno queryLock(FileHandle handle, HeldLock& lock) override;
  LocalTime localTime() override { return clock_ ? *clock_ : inner_.localTime(); }

 private:
  // Counts the operation and says what to do: 0 to go on, else the errno to return.
  // A planned crash never returns.
  Errno enter(Operation operation, const std::string& path, const std::string& target = {});
  [[noreturn]] void crash();
  std::string pathOf(FileHandle handle) const;
  std::string contentOf(const std::string& path);
  void noteUnsynced(const std::string& path, bool existedEmpty);
  void moveDurable(const std::string& from, const std::string& to);

  Env& inner_;
  FaultPlan plan_;
  std::vector<OperationRecord> operations_;
  std::uint64_t counted_ = 0;  // the operations the plan's `at` counts
  bool struck_ = false;        // the operation under way is the planned one
  bool failed_ = false;
  std::optional<LocalTime> clock_;
  std::map<FileHandle, std::string> paths_;
  std::map<const unsigned char*, std::string> mappings_;  // a mapping's start -> its file
  // Path -> its content at the last point it was durable, for files written since.
  std::map<std::string, std::string> durable_;
};

// Runs body in a forked child and gives its exit status (128 + signal when a signal ended
// it); the child ends with body's result, without running any destructor of this process.
int runInChild(const std::function<int()>& body);

}  // namespace door::testing

/*
 * Passes file operations on to an inner Env, recording each one and striking the one the plan
 * picks. The operations call enter first, which logs the call and then lets it through, returns
 * the planned error, or ends the process. For a simulated power loss, durable_ keeps the last
 * synced content of changed files: noteUnsynced saves it before a change, sync forgets it, renames
 * and links carry it along, and crash writes it back. Since a crash ends the process, runInChild
 * lets a test run the code in a fork and look at the exit status.
 */
#include "door/testing/fault_env.h"

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <exception>

namespace door::testing {

std::string_view operationName(Operation operation) {
  switch (operation) {
    case Operation::Open: return "open";
    case Operation::ReadAt: return "read";
    case Operation::WriteAt: return "write";
    case Operation::Sync: return "fsync";
    case Operation::SetPermissions: return "chmod";
    case Operation::SetOwner: return "chown";
    case Operation::Close: return "close";
    case Operation::Status: return "status";
    case Operation::ListDirectory: return "list";
    case Operation::Remove: return "remove";
    case Operation::Rename: return "rename";
    case Operation::SyncDirectory: return "fsync-dir";
    case Operation::LockDirectory: return "lock-dir";
    case Operation::CreateFile: return "create";
    case Operation::WritePieces: return "writev";
    case Operation::StartWriteback: return "writeback";
    case Operation::StatusOf: return "fstatus";
    case Operation::LockFile: return "lock";
    case Operation::TakeLease: return "lease";
    case Operation::LeaseHeld: return "lease-held";
    case Operation::MapFile: return "map";
    case Operation::UnmapFile: return "unmap";
    case Operation::HoldsOwners: return "statfs";
    case Operation::UserInGroup: return "group";
    case Operation::ListAttributes: return "listxattr";
    case Operation::GetAttribute: return "getxattr";
    case Operation::SetAttribute: return "setxattr";
    case Operation::RenameNoReplace: return "rename-noreplace";
    case Operation::Link: return "link";
    case Operation::FollowedStatus: return "status-followed";
    case Operation::ReadLink: return "readlink";
    case Operation::QueryLock: return "lock-query";
    case Operation::ReserveSpace: return "reserve";
    case Operation::Resize: return "resize";
  }
  // Reached only by a value outside the enumeration. The switch has no default, so compilers can
  // warn when a new operation lacks a name.
  return "?";
}

std::string describe(const OperationRecord& record) {
  std::string text = std::string(operationName(record.operation)) + " " + record.path;
  // Two-path operations read like "rename a -> b"; the others leave the target empty and show one
  // path.
  if (!record.target.empty()) text += " -> " + record.target;
  return text;
}

FaultEnv::FaultEnv(Env& inner, FaultPlan plan) : inner_(inner), plan_(plan) {}

// The gate in front of an operation: 0 means go on, anything else is the error to return in its
// place. The call is logged before the plan is looked at, so the log also holds operations that
// fail. Only calls that pass both the operation and path filters are counted.
Errno FaultEnv::enter(Operation operation, const std::string& path, const std::string& target) {
  operations_.push_back({operation, path, target});
  struck_ = false;
  if (plan_.action == FaultAction::None) return 0;
  if (plan_.operation && *plan_.operation != operation) return 0;
  if (!plan_.path.empty() && plan_.path != path) return 0;
  // Equality makes the plan strike once. With operation WriteAt and at = 2, the first write counts
  // 1 and passes, the second is struck, and the third counts 3 and passes.
  if (++counted_ != plan_.at) return 0;
  struck_ = true;
  if (plan_.action == FaultAction::Fail) {
    failed_ = true;
    return plan_.error;
  }
  // A plain crash happens before the inner Env sees the operation. A torn crash does the same for
  // anything but the two writes, as there is nothing to store in part.
  if (plan_.action == FaultAction::Crash ||
      (operation != Operation::WriteAt && operation != Operation::WritePieces))
    crash();
  return 0;  // a torn write: the write itself stores part of its bytes and crashes
}

// Ends the process with _exit, so no destructor or exit handler can tidy up, as after a real
// crash. The restoring goes straight to inner_ and so is neither logged nor struck.
void FaultEnv::crash() {
  if (plan_.loseUnsynced) {
    // What the disk holds after the power comes back: the last durable content of each file.
    for (const auto& [path, content] : durable_) {
      FileStatus st;
      // A path that is gone or is not a regular file is passed over, so the restoring does not
      // create files.
      if (inner_.status(path, st) != 0 || st.type != FileType::Regular) continue;
      // Opened to write, not to be emptied: the run may still hold the file open and locked.
      FileHandle handle;
      if (inner_.open(path, OpenMode::ReadWrite, handle) != 0) continue;
      // Writes the old bytes and then sets the length, which cuts off what was appended: a file
      // synced at 602 bytes and grown to 1204 goes back to 602. Empty content needs the resize
      // alone.
      if (!content.empty()) inner_.writeAt(handle, 0, content.data(), content.size());
      inner_.resize(handle, content.size());
      inner_.close(handle);
    }
  }
  ::_exit(kCrashExitStatus);
}

std::string FaultEnv::pathOf(FileHandle handle) const {
  const auto it = paths_.find(handle);
  // A handle with no recorded path still gets a label, such as "#7" for handle 7.
  return it == paths_.end() ? "#" + std::to_string(handle) : it->second;
}

// Reads through inner_, so these reads do not disturb the log or the plan's count. A file that
// cannot be opened gives an empty string, the same as an empty file.
std::string FaultEnv::contentOf(const std::string& path) {
  std::string content;
  FileHandle handle;
  if (inner_.open(path, OpenMode::Read, handle) != 0) return content;
  char buffer[65536];
  std::size_t got = 0;
  // The size gathered so far is the next offset; a read that gets nothing marks the end of the
  // file.
  while (inner_.readAt(handle, content.size(), buffer, sizeof buffer, got) == 0 && got > 0)
    content.append(buffer, got);
  inner_.close(handle);
  return content;
}

// Must run before the change reaches the inner Env, or the new content would be saved as the
// durable one. The first call after a sync wins: with A synced and then B and C written, the entry
// stays A. existedEmpty skips the read for a file that is about to be created.
void FaultEnv::noteUnsynced(const std::string& path, bool existedEmpty) {
  if (!plan_.loseUnsynced || durable_.count(path)) return;
  durable_[path] = existedEmpty ? std::string() : contentOf(path);
}

Errno FaultEnv::open(const std::string& path, OpenMode mode, FileHandle& handle) {
  if (const Errno error = enter(Operation::Open, path)) return error;
  // Creating or emptying a file is itself a change that only an fsync makes durable.
  if (mode == OpenMode::CreateExclusive || mode == OpenMode::CreatePrivate)
    noteUnsynced(path, true);
  // An existing file may be emptied here, so its present content is saved first; for a missing
  // file contentOf gives an empty string.
  if (mode == OpenMode::CreateOrEmpty) noteUnsynced(path, false);
  const Errno error = inner_.open(path, mode, handle);
  // Later calls bring only the handle, and this entry lets the log and the plan's path filter name
  // the file.
  if (!error) paths_[handle] = path;
  return error;
}

Errno FaultEnv::readAt(FileHandle handle, std::uint64_t offset, void* buffer, std::size_t size,
                       std::size_t& got) {
  if (const Errno error = enter(Operation::ReadAt, pathOf(handle))) {
    // An injected failure also sets the output, so the caller does not see a count left over from
    // an earlier read.
    got = 0;
    return error;
  }
  return inner_.readAt(handle, offset, buffer, size, got);
}

Errno FaultEnv::writeAt(FileHandle handle, std::uint64_t offset, const void* buffer,
                        std::size_t size) {
  const std::string path = pathOf(handle);
  if (const Errno error = enter(Operation::WriteAt, path)) return error;
  // Before the torn write below, so a power loss undoes the stored part as well.
  noteUnsynced(path, false);
  if (struck_ && plan_.action == FaultAction::TornCrash) {
    // With tornBytes 0 half the data is stored, 301 bytes of 602; otherwise tornBytes, but no more
    // than the write holds. Half of a one-byte write is 0, and nothing is stored.
    const std::size_t part = plan_.tornBytes == 0 ? size / 2 : std::min(plan_.tornBytes, size);
    if (part > 0) inner_.writeAt(handle, offset, buffer, part);
    crash();
  }
  return inner_.writeAt(handle, offset, buffer, size);
}

Errno FaultEnv::writePiecesAt(FileHandle handle, std::uint64_t offset, const WritePiece* pieces,
                              std::size_t pieceCount) {
  const std::string path = pathOf(handle);
  if (const Errno error = enter(Operation::WritePieces, path)) return error;
  noteUnsynced(path, false);
  if (plan_.at == count() && plan_.action == FaultAction::TornCrash) {
    std::size_t total = 0;
    for (std::size_t i = 0; i < pieceCount; ++i) total += pieces[i].size;
    std::size_t part = plan_.tornBytes == 0 ? total / 2 : std::min(plan_.tornBytes, total);
    // Takes the pieces in order until `part` is used up. For pieces of 100 and 200 bytes and a
    // part of 150, the first goes in whole and 50 bytes of the second follow at offset + 100.
    for (std::size_t i = 0; i < pieceCount && part > 0; ++i) {
      const std::size_t n = std::min(part, pieces[i].size);
      inner_.writeAt(handle, offset, pieces[i].bytes, n);
      offset += n;
      part -= n;
    }
    crash();
  }
  return inner_.writePiecesAt(handle, offset, pieces, pieceCount);
}

Errno FaultEnv::startWriteback(FileHandle handle, std::uint64_t offset, std::uint64_t size) {
  if (const Errno error = enter(Operation::StartWriteback, pathOf(handle))) return error;
  return inner_.startWriteback(handle, offset, size);
}

Errno FaultEnv::reserveSpace(FileHandle handle, std::uint64_t size) {
  if (const Errno error = enter(Operation::ReserveSpace, pathOf(handle))) return error;
  return inner_.reserveSpace(handle, size);
}

Errno FaultEnv::resize(FileHandle handle, std::uint64_t size) {
  const std::string path = pathOf(handle);
  if (const Errno error = enter(Operation::Resize, path)) return error;
  // Changing the length can lose or add bytes, so it counts as an unsynced change just as a write
  // does.
  noteUnsynced(path, false);
  return inner_.resize(handle, size);
}

Errno FaultEnv::statusOf(FileHandle handle, FileStatus& status) {
  if (const Errno error = enter(Operation::StatusOf, pathOf(handle))) {
    status = FileStatus{};
    return error;
  }
  return inner_.statusOf(handle, status);
}

Errno FaultEnv::lockFile(FileHandle handle, LockKind kind) {
  if (const Errno error = enter(Operation::LockFile, pathOf(handle))) return error;
  return inner_.lockFile(handle, kind);
}

Errno FaultEnv::takeLease(FileHandle handle) {
  if (const Errno error = enter(Operation::TakeLease, pathOf(handle))) return error;
  return inner_.takeLease(handle);
}

Errno FaultEnv::leaseHeld(FileHandle handle, bool& held) {
  if (const Errno error = enter(Operation::LeaseHeld, pathOf(handle))) return error;
  return inner_.leaseHeld(handle, held);
}

Errno FaultEnv::mapFile(FileHandle handle, std::size_t size, const unsigned char*& bytes) {
  const std::string path = pathOf(handle);
  if (const Errno error = enter(Operation::MapFile, path)) return error;
  const Errno error = inner_.mapFile(handle, size, bytes);
  // unmapFile is given an address and no handle, so the path is kept under the address for its log
  // entry.
  if (!error) mappings_[bytes] = path;
  return error;
}

Errno FaultEnv::unmapFile(const unsigned char* bytes, std::size_t size) {
  const auto it = mappings_.find(bytes);
  const std::string path = it == mappings_.end() ? "?" : it->second;
  // Forgotten before the plan is asked, because the mapping goes away on the failing path too, and
  // a later mapping may get the same address.
  if (it != mappings_.end()) mappings_.erase(it);
  if (const Errno error = enter(Operation::UnmapFile, path)) {
    inner_.unmapFile(bytes, size);  // like munmap, nothing is left mapped either way
    return error;
  }
  return inner_.unmapFile(bytes, size);
}

Errno FaultEnv::sync(FileHandle handle) {
  const std::string path = pathOf(handle);
  if (const Errno error = enter(Operation::Sync, path)) return error;
  const Errno error = inner_.sync(handle);
  // Only a successful sync makes the present content the durable one. After a failure the old copy
  // stays, and a power loss still goes back to it. The next write after a success saves a new
  // copy.
  if (!error) durable_.erase(path);
  return error;
}

Errno FaultEnv::setPermissions(FileHandle handle, unsigned permissions) {
  if (const Errno error = enter(Operation::SetPermissions, pathOf(handle))) return error;
  return inner_.setPermissions(handle, permissions);
}

Errno FaultEnv::setOwner(FileHandle handle, unsigned owner, unsigned group) {
  if (const Errno error = enter(Operation::SetOwner, pathOf(handle))) return error;
  return inner_.setOwner(handle, owner, group);
}

Errno FaultEnv::holdsOwners(FileHandle handle, bool& holds) {
  if (const Errno error = enter(Operation::HoldsOwners, pathOf(handle))) return error;
  return inner_.holdsOwners(handle, holds);
}

Errno FaultEnv::userInGroup(unsigned user, unsigned group, bool& member) {
  // No file is involved, so the log's path holds the two ids, such as "1:100", and a plan can pick
  // the call by that text.
  if (const Errno error =
          enter(Operation::UserInGroup, std::to_string(user) + ":" + std::to_string(group))) {
    member = false;
    return error;
  }
  return inner_.userInGroup(user, group, member);
}

Errno FaultEnv::listAttributes(const std::string& path, std::vector<std::string>& names) {
  if (const Errno error = enter(Operation::ListAttributes, path)) {
    names.clear();
    return error;
  }
  return inner_.listAttributes(path, names);
}

Errno FaultEnv::getAttribute(const std::string& path, const std::string& name, std::string& value) {
  // The log and the plan's path filter see only the file's path, not the attribute's name.
  if (const Errno error = enter(Operation::GetAttribute, path)) {
    value.clear();
    return error;
  }
  return inner_.getAttribute(path, name, value);
}

Errno FaultEnv::setAttribute(FileHandle handle, const std::string& name, const std::string& value) {
  if (const Errno error = enter(Operation::SetAttribute, pathOf(handle))) return error;
  return inner_.setAttribute(handle, name, value);
}

Errno FaultEnv::close(FileHandle handle) {
  // Taken before the entry is erased, so the close is still logged under the file's name.
  const std::string path = pathOf(handle);
  if (const Errno error = enter(Operation::Close, path)) {
    // Like Linux, a failed close still releases the descriptor.
    inner_.close(handle);
    // The number may be handed out again by a later open, so the old path must not stay attached
    // to it.
    paths_.erase(handle);
    return error;
  }
  paths_.erase(handle);
  return inner_.close(handle);
}

Errno FaultEnv::status(const std::string& path, FileStatus& result) {
  if (const Errno error = enter(Operation::Status, path)) {
    result = FileStatus{};
    return error;
  }
  return inner_.status(path, result);
}

Errno FaultEnv::listDirectory(const std::string& path, std::vector<std::string>& names) {
  if (const Errno error = enter(Operation::ListDirectory, path)) {
    names.clear();
    return error;
  }
  return inner_.listDirectory(path, names);
}

Errno FaultEnv::remove(const std::string& path) {
  if (const Errno error = enter(Operation::Remove, path)) return error;
  const Errno error = inner_.remove(path);
  // With the entry gone, crash has no content to put back for the removed file. A failed remove
  // keeps it.
  if (!error) durable_.erase(path);
  return error;
}

Errno FaultEnv::rename(const std::string& from, const std::string& to) {
  if (const Errno error = enter(Operation::Rename, from, to)) return error;
  const Errno error = inner_.rename(from, to);
  if (!error) moveDurable(from, to);
  return error;
}

void FaultEnv::moveDurable(const std::string& from, const std::string& to) {
  // Without this, the entry would be moved onto itself and then erased, and the file's unsynced
  // state would be lost.
  if (from == to) return;
  // The unsynced state travels with the file; the file replaced at `to` is gone.
  const auto it = durable_.find(from);
  if (it != durable_.end()) {
    durable_[to] = std::move(it->second);
    durable_.erase(from);
  } else {
    // The file that moved here has no unsynced changes, so an entry left at `to` belongs to the
    // replaced file; kept, it would make crash overwrite the new file with the old one's content.
    durable_.erase(to);
  }
}

Errno FaultEnv::renameNoReplace(const std::string& from, const std::string& to) {
  if (const Errno error = enter(Operation::RenameNoReplace, from, to)) return error;
  // Stands in for a file system without this kind of rename. It comes after enter, so the refused
  // attempt is still logged and counted.
  if (plan_.noRenameNoReplace) return EINVAL;
  const Errno error = inner_.renameNoReplace(from, to);
  if (!error) moveDurable(from, to);
  return error;
}

Errno FaultEnv::link(const std::string& from, const std::string& to) {
  if (const Errno error = enter(Operation::Link, from, to)) return error;
  // EPERM is what Linux's link gives on a file system without hard links.
  if (plan_.noLinks) return EPERM;
  const Errno error = inner_.link(from, to);
  // Either name shows the same unsynced writes; a power loss undoes them under both.
  if (!error && durable_.count(from)) durable_[to] = durable_[from];
  return error;
}

Errno FaultEnv::syncDirectory(const std::string& path) {
  if (const Errno error = enter(Operation::SyncDirectory, path)) return error;
  return inner_.syncDirectory(path);
}

Errno FaultEnv::createFile(const std::string& path, const void* bytes, std::size_t size) {
  // The file appears whole or not at all, and durably: a crash here leaves no trace of it,
  // and none of the writes a power loss undoes.
  if (const Errno error = enter(Operation::CreateFile, path)) return error;
  // Stands in for a file system that cannot make unnamed files, so the caller's other way of
  // creating a file can be tested.
  if (plan_.noUnnamedFiles) return EOPNOTSUPP;
  return inner_.createFile(path, bytes, size);
}

Errno FaultEnv::lockDirectory(const std::string& path, FileHandle& handle) {
  if (const Errno error = enter(Operation::LockDirectory, path)) return error;
  const Errno error = inner_.lockDirectory(path, handle);
  // The directory's handle is recorded like a file's, so closing it is logged under the
  // directory's path.
  if (!error) paths_[handle] = path;
  return error;
}

Errno FaultEnv::followedStatus(const std::string& path, FileStatus& result) {
  if (const Errno error = enter(Operation::FollowedStatus, path)) {
    result = FileStatus{};
    return error;
  }
  return inner_.followedStatus(path, result);
}

Errno FaultEnv::readLink(const std::string& path, std::string& target) {
  if (const Errno error = enter(Operation::ReadLink, path)) {
    target.clear();
    return error;
  }
  return inner_.readLink(path, target);
}

Errno FaultEnv::queryLock(FileHandle handle, HeldLock& lock) {
  if (const Errno error = enter(Operation::QueryLock, pathOf(handle))) {
    lock = HeldLock{};
    return error;
  }
  return inner_.queryLock(handle, lock);
}

// Runs body in a forked copy, so a crash inside it ends the child and not the test. Gives the
// child's exit status, 128 + the signal that ended it (137 for SIGKILL), or -1 when the fork
// fails. Memory changed by body stays in the child; what it does to files remains.
int runInChild(const std::function<int()>& body) {
  std::fflush(nullptr);  // nothing buffered here may be written twice
  const pid_t pid = ::fork();
  if (pid < 0) return -1;
  if (pid == 0) {
    // Stays 125 when body throws a std::exception, which sets that case apart from the value a
    // normal return gives.
    int result = 125;
    try {
      result = body();
    } catch (const std::exception& e) {
      std::fprintf(stderr, "child: uncaught exception: %s\n", e.what());
    }
    // _exit does not flush stdio buffers, so what body printed would be lost without this.
    std::fflush(nullptr);
    ::_exit(result);
  }
  int status = 0;
  // A signal can interrupt the wait before the child has ended; the call is then repeated, so
  // `status` is filled in before it is read.
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

}  // namespace door::testing

// The one seam between the utilities and the operating system's files and clock. Every file
// operation of a run goes through an Env, so a test can count, fail or crash any one of them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace door {

// Every call returns 0 on success or an errno value.
using Errno = int;

using FileHandle = int;

// An owner or group that setOwner leaves as it is.
inline constexpr unsigned kKeepId = static_cast<unsigned>(-1);

enum class OpenMode {
  Read,             // existing file, read only; never waits on a FIFO
  ReadWrite,        // existing file, read and write
  CreateExclusive,  // new file, write; fails if any entry of that name exists, a link included
  CreatePrivate,    // as CreateExclusive, readable by the owner only until its permissions are set
  CreateOrEmpty,    // write; an existing file is cut to nothing; refuses a symbolic link, a
                    // second name of another file (EMLINK) and anything but a plain file;
                    // EWOULDBLOCK while another open of it this way is still open
};

enum class FileType { Missing, Regular, Directory, SymbolicLink, Fifo, Other };

struct FileStatus {
  FileType type = FileType::Missing;
  unsigned permissions = 0;  // the mode's permission bits, 07777
  std::uint64_t size = 0;
  unsigned owner = 0, group = 0;
  std::uint64_t device = 0, inode = 0;  // which file it is: one pair names one file
  std::uint64_t links = 0;              // its names (hard links) in the file system
};

enum class LockKind { Read, Write };

// One piece of the bytes a gathered write stores, in order.
struct WritePiece {
  const void* bytes;
  std::size_t size;
};

// A lock that another open file holds on a file, as queryLock finds it.
struct HeldLock {
  bool held = false;
  LockKind kind = LockKind::Read;
  long pid = 0;  // the holding process; 0 for a lock of an open file description (OFD)
};

struct LocalTime {
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
};

class Env {
 public:
  virtual ~Env() = default;

  virtual Errno open(const std::string& path, OpenMode mode, FileHandle& handle) = 0;
  // Reads up to size bytes at offset; fewer (0 included) only at the end of the file.
  virtual Errno readAt(FileHandle handle, std::uint64_t offset, void* buffer, std::size_t size,
                       std::size_t& got) = 0;
  // Writes all size bytes at offset or fails.
  virtual Errno writeAt(FileHandle handle, std::uint64_t offset, const void* buffer,
                        std::size_t size) = 0;
  // Writes the pieces one after another from offset, all of them or fails.
  virtual Errno writePiecesAt(FileHandle handle, std::uint64_t offset, const WritePiece* pieces,
                              std::size_t count) = 0;
  // Starts writing these bytes back to the disk without waiting; durable only after sync.
  virtual Errno startWriteback(FileHandle handle, std::uint64_t offset, std::uint64_t size) = 0;
  // Allocates the open file's blocks for its first `size` bytes at once, its size left as it
  // is, so that writing them allocates nothing a page at a time; where the file system cannot,
  // it does nothing and succeeds. ENOSPC when the disk has no room for them. Blocks reserved
  // past the file's end stay until resize().
  virtual Errno reserveSpace(FileHandle handle, std::uint64_t size) = 0;
  // Cuts the open file to `size` bytes (or extends it with zeros), releasing blocks reserved
  // past that.
  virtual Errno resize(FileHandle handle, std::uint64_t size) = 0;
  virtual Errno sync(FileHandle handle) = 0;
  virtual Errno setPermissions(FileHandle handle, unsigned permissions) = 0;
  // Gives an open file an owner and a group, kKeepId leaving either as it is; EPERM where the
  // process may not (a user who is not root cannot give a file away, and may give it only a
  // group it is a member of); ENOSYS or EOPNOTSUPP where the file system holds none.
  virtual Errno setOwner(FileHandle handle, unsigned owner, unsigned group) = 0;
  // Whether the file system of an open file keeps Unix owners and groups at all (FAT does
  // not: it refuses to change them, or reports one owner for every file).
  virtual Errno holdsOwners(FileHandle handle, bool& holds) = 0;
  // Whether a user is a member of a group, as its own group or as one of its others; false
  // for a user the system does not know.
  virtual Errno userInGroup(unsigned user, unsigned group, bool& member) = 0;

  // The names of an entry's extended attributes (its ACL, system.posix_acl_access, is one),
  // the entry itself and never a link's target; EOPNOTSUPP where the file system has none.
  virtual Errno listAttributes(const std::string& path, std::vector<std::string>& names) = 0;
  virtual Errno getAttribute(const std::string& path, const std::string& name,
                             std::string& value) = 0;
  // Sets an extended attribute of an open file, creating or replacing it.
  virtual Errno setAttribute(FileHandle handle, const std::string& name,
                             const std::string& value) = 0;
  virtual Errno close(FileHandle handle) = 0;
  // The status of the open file itself, whatever its name now names.
  virtual Errno statusOf(FileHandle handle, FileStatus& status) = 0;

  // Takes a lock on the whole open file, held by this open file until it is closed, without
  // waiting: EAGAIN while another open file (another process's, a DOS emulator's for the
  // door's SHARE and record locks) holds one in conflict.
  virtual Errno lockFile(FileHandle handle, LockKind kind) = 0;
  // Takes a write lease on the open file, held until it is closed: granted only while no other
  // open file refers to the file (EAGAIN otherwise), and broken by any other open of it.
  // EACCES, EINVAL, ENOLCK and the like where no lease is to be had (not the file's owner, a
  // file system without leases).
  virtual Errno takeLease(FileHandle handle) = 0;
  // Whether the lease taken on the open file is still unbroken.
  virtual Errno leaseHeld(FileHandle handle, bool& held) = 0;
  // Maps `size` bytes of the open file read-only; a mapping shows the file as it is now, later
  // writes included. ENODEV and the like where the file cannot be mapped.
  virtual Errno mapFile(FileHandle handle, std::size_t size, const unsigned char*& bytes) = 0;
  virtual Errno unmapFile(const unsigned char* bytes, std::size_t size) = 0;

  // Creates a new file holding exactly these bytes, durably, unnamed until it is complete and
  // synced, so that it appears whole or not at all, even across a crash; EEXIST when an entry
  // of that name exists; EOPNOTSUPP where the file system (FAT, say) or the system has no
  // unnamed files, which createWholeFile (card_file.h) then stages under another name.
  virtual Errno createFile(const std::string& path, const void* bytes, std::size_t size) = 0;

  // Describes the entry itself: a symbolic link is reported as one, not followed.
  virtual Errno status(const std::string& path, FileStatus& status) = 0;
  virtual Errno listDirectory(const std::string& path, std::vector<std::string>& names) = 0;
  virtual Errno remove(const std::string& path) = 0;
  virtual Errno rename(const std::string& from, const std::string& to) = 0;
  // Renames unless an entry named `to` exists (EEXIST); EINVAL, ENOSYS or EOPNOTSUPP where
  // the file system cannot refuse to replace (FAT through FUSE).
  virtual Errno renameNoReplace(const std::string& from, const std::string& to) = 0;
  // Gives the file `from` the second name `to`; EEXIST when an entry of that name exists;
  // EPERM, ENOSYS or EOPNOTSUPP where the file system has no links (FAT).
  virtual Errno link(const std::string& from, const std::string& to) = 0;
  virtual Errno syncDirectory(const std::string& path) = 0;
  // Takes an exclusive lock on a directory, held until the handle is closed, without
  // waiting: EWOULDBLOCK while another holder has it.
  virtual Errno lockDirectory(const std::string& path, FileHandle& handle) = 0;

  // Looking without touching, for a reader that must neither open a FIFO nor take a lock.
  // As status, but of the entry that symbolic links lead to; ENOENT for a link to nothing.
  virtual Errno followedStatus(const std::string& path, FileStatus& status) = 0;
  // The text of a symbolic link; EINVAL for an entry that is not one.
  virtual Errno readLink(const std::string& path, std::string& target) = 0;
  // Whether another open file holds a lock on any part of this one that a write lock on the
  // whole file would meet (a POSIX or OFD lock, not flock); nothing is taken.
  virtual Errno queryLock(FileHandle handle, HeldLock& lock) = 0;

  virtual LocalTime localTime() = 0;
};

// The operating system's own files and clock.
Env& systemEnv();

}  // namespace door

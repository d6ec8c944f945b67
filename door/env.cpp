#include "door/env.h"

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <limits.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/uio.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <ctime>

namespace door {

namespace {

FileType typeOf(mode_t mode) {
  if (S_ISREG(mode)) return FileType::Regular;
  if (S_ISDIR(mode)) return FileType::Directory;
  if (S_ISLNK(mode)) return FileType::SymbolicLink;
  if (S_ISFIFO(mode)) return FileType::Fifo;
  return FileType::Other;
}

// Empties a file opened to be rewritten, unless emptying it would destroy something else: a
// second name of another file (a hard link to a card file, say) or anything but a plain file.
Errno emptyOwnFile(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return errno;
  if (!S_ISREG(st.st_mode)) return EINVAL;
  if (st.st_nlink > 1) return EMLINK;
  // Two runs writing one file would interleave their pieces and cut it to each one's length:
  // the first holds this lock until it closes the file. A file system without such locks
  // leaves the file unlocked, as before.
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK) return EWOULDBLOCK;
  // Only a file that holds something is cut: truncating one just created would make the
  // file system start writing back everything written after it, inside close().
  if (st.st_size > 0 && ::ftruncate(fd, 0) != 0) return errno;
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) return errno;
  return 0;
}

Errno writeAllAt(int fd, std::uint64_t offset, const void* bytes, std::size_t size) {
  const auto* in = static_cast<const char*>(bytes);
  std::size_t done = 0;
  while (done < size) {
    const ssize_t n = ::pwrite(fd, in + done, size - done, static_cast<off_t>(offset + done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return n < 0 ? errno : EIO;
    done += static_cast<std::size_t>(n);
  }
  return 0;
}

// Writes every piece in order from offset, IOV_MAX pieces a call, taking up short writes.
Errno writePiecesAllAt(int fd, std::uint64_t offset, const WritePiece* pieces, std::size_t count) {
  iovec vector[IOV_MAX];
  std::size_t next = 0;      // the first piece not wholly written
  std::size_t nextDone = 0;  // bytes of it already written
  while (next < count) {
    std::size_t n = 0;
    std::size_t bytes = 0;
    for (std::size_t i = next; i < count && n < IOV_MAX; ++i, ++n) {
      const std::size_t skip = i == next ? nextDone : 0;
      vector[n].iov_base = const_cast<char*>(static_cast<const char*>(pieces[i].bytes) + skip);
      vector[n].iov_len = pieces[i].size - skip;
      bytes += vector[n].iov_len;
    }
    if (bytes == 0) break;
    const ssize_t written = ::pwritev(fd, vector, static_cast<int>(n), static_cast<off_t>(offset));
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) return written < 0 ? errno : EIO;
    offset += static_cast<std::uint64_t>(written);
    auto left = static_cast<std::size_t>(written);
    while (next < count && left >= pieces[next].size - nextDone) {
      left -= pieces[next].size - nextDone;
      ++next;
      nextDone = 0;
    }
    nextDone += left;
  }
  return 0;
}

void describeStat(const struct stat& st, FileStatus& result) {
  result.type = typeOf(st.st_mode);
  result.permissions = static_cast<unsigned>(st.st_mode & 07777);
  result.size = static_cast<std::uint64_t>(st.st_size);
  result.owner = static_cast<unsigned>(st.st_uid);
  result.group = static_cast<unsigned>(st.st_gid);
  result.device = static_cast<std::uint64_t>(st.st_dev);
  result.inode = static_cast<std::uint64_t>(st.st_ino);
  result.links = static_cast<std::uint64_t>(st.st_nlink);
}

// The status of the entry a path names, or of what its symbolic links lead to.
Errno statusOfPath(const std::string& path, bool followLinks, FileStatus& result) {
  struct stat st {};
  result = FileStatus{};
  if ((followLinks ? ::stat(path.c_str(), &st) : ::lstat(path.c_str(), &st)) != 0) return errno;
  describeStat(st, result);
  return 0;
}

std::string directoryOf(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

// Writes the file unnamed in its directory and gives it its name only once it is complete and
// synced; false where the file system or the system cannot (no O_TMPFILE, no /proc).
bool createWhole(const std::string& path, const void* bytes, std::size_t size, Errno& error) {
  const int fd = ::open(directoryOf(path).c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0666);
  if (fd < 0) return false;
  error = writeAllAt(fd, 0, bytes, size);
  if (!error && ::fsync(fd) != 0) error = errno;
  bool named = false;
  if (!error) {
    const std::string self = "/proc/self/fd/" + std::to_string(fd);
    if (::linkat(AT_FDCWD, self.c_str(), AT_FDCWD, path.c_str(), AT_SYMLINK_FOLLOW) == 0) {
      named = true;
    } else if (errno == EEXIST) {
      error = EEXIST;
    }
  }
  ::close(fd);
  return named || error != 0;
}

// File systems whose files have no Unix owners of their own (fstatfs's f_type).
constexpr long kMsdosMagic = 0x4d44;      // FAT12, FAT16, FAT32 (vfat, msdos)
constexpr long kExfatMagic = 0x2011BAB0;  // exFAT

// Calls `get` with a buffer that grows until the value fits; ERANGE means it grew meanwhile.
// An empty one (a file with no extended attributes, the usual case) takes the one call.
template <typename Get>
Errno readSized(std::string& value, Get get) {
  for (;;) {
    const ssize_t size = get(nullptr, 0);
    if (size < 0) return errno;
    if (size == 0) {
      value.clear();
      return 0;
    }
    value.resize(static_cast<std::size_t>(size));
    const ssize_t got = get(value.data(), value.size());
    if (got >= 0) {
      value.resize(static_cast<std::size_t>(got));
      return 0;
    }
    if (errno != ERANGE) return errno;
  }
}

class PosixEnv final : public Env {
 public:
  Errno open(const std::string& path, OpenMode mode, FileHandle& handle) override {
    int flags = O_CLOEXEC;
    switch (mode) {
      // A FIFO in a card file's place must not hang the run; regular files ignore O_NONBLOCK.
      case OpenMode::Read: flags |= O_RDONLY | O_NONBLOCK; break;
      case OpenMode::ReadWrite: flags |= O_RDWR; break;
      case OpenMode::CreateExclusive:
      case OpenMode::CreatePrivate: flags |= O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW; break;
      // Emptied only once it is known to be a file of its own (below), never on opening.
      case OpenMode::CreateOrEmpty: flags |= O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK; break;
    }
    int fd;
    const mode_t permissions = mode == OpenMode::CreatePrivate ? 0600 : 0666;
    do fd = ::open(path.c_str(), flags, permissions);
    while (fd < 0 && errno == EINTR);
    if (fd < 0) return errno;
    if (mode == OpenMode::CreateOrEmpty) {
      if (const Errno error = emptyOwnFile(fd)) {
        ::close(fd);
        return error;
      }
    }
    handle = fd;
    return 0;
  }

  Errno readAt(FileHandle handle, std::uint64_t offset, void* buffer, std::size_t size,
               std::size_t& got) override {
    got = 0;
    auto* out = static_cast<char*>(buffer);
    while (got < size) {
      const ssize_t n = ::pread(handle, out + got, size - got, static_cast<off_t>(offset + got));
      if (n < 0) {
        if (errno == EINTR) continue;
        return errno;
      }
      if (n == 0) break;
      got += static_cast<std::size_t>(n);
    }
    return 0;
  }

  Errno writeAt(FileHandle handle, std::uint64_t offset, const void* buffer,
                std::size_t size) override {
    return writeAllAt(handle, offset, buffer, size);
  }

  Errno writePiecesAt(FileHandle handle, std::uint64_t offset, const WritePiece* pieces,
                      std::size_t count) override {
    return writePiecesAllAt(handle, offset, pieces, count);
  }

  Errno startWriteback(FileHandle handle, std::uint64_t offset, std::uint64_t size) override {
    const int done = ::sync_file_range(handle, static_cast<off_t>(offset), static_cast<off_t>(size),
                                       SYNC_FILE_RANGE_WRITE);
    // Only a head start for the fsync to come: a file system without it loses nothing.
    return done == 0 || errno == EINVAL || errno == ENOSYS || errno == ESPIPE ? 0 : errno;
  }

  Errno reserveSpace(FileHandle handle, std::uint64_t size) override {
    if (size == 0) return 0;
    int done;
    do done = ::fallocate(handle, FALLOC_FL_KEEP_SIZE, 0, static_cast<off_t>(size));
    while (done != 0 && errno == EINTR);
    // Only saves work: a file system without it (FAT through FUSE, say) loses nothing.
    return done == 0 || errno == EOPNOTSUPP || errno == ENOSYS || errno == EINVAL ||
                   errno == ENODEV || errno == ESPIPE
               ? 0
               : errno;
  }

  Errno resize(FileHandle handle, std::uint64_t size) override {
    int done;
    do done = ::ftruncate(handle, static_cast<off_t>(size));
    while (done != 0 && errno == EINTR);
    return done == 0 ? 0 : errno;
  }

  Errno sync(FileHandle handle) override { return ::fsync(handle) == 0 ? 0 : errno; }

  Errno setPermissions(FileHandle handle, unsigned permissions) override {
    return ::fchmod(handle, static_cast<mode_t>(permissions & 07777)) == 0 ? 0 : errno;
  }

  Errno setOwner(FileHandle handle, unsigned owner, unsigned group) override {
    return ::fchown(handle, static_cast<uid_t>(owner), static_cast<gid_t>(group)) == 0 ? 0 : errno;
  }

  Errno holdsOwners(FileHandle handle, bool& holds) override {
    struct statfs fs {};
    if (::fstatfs(handle, &fs) != 0) return errno;
    const long type = static_cast<long>(fs.f_type);
    holds = type != kMsdosMagic && type != kExfatMagic;
    return 0;
  }

  Errno userInGroup(unsigned user, unsigned group, bool& member) override {
    member = false;
    std::vector<char> buffer(16384);
    passwd entry{};
    passwd* found = nullptr;
    int error;
    while ((error = ::getpwuid_r(static_cast<uid_t>(user), &entry, buffer.data(), buffer.size(),
                                 &found)) == ERANGE)
      buffer.resize(buffer.size() * 2);
    if (error != 0 || found == nullptr) return 0;  // unknown: a member of nothing
    if (entry.pw_gid == static_cast<gid_t>(group)) {
      member = true;
      return 0;
    }
    std::vector<gid_t> groups(64);
    for (;;) {
      int count = static_cast<int>(groups.size());
      if (::getgrouplist(entry.pw_name, entry.pw_gid, groups.data(), &count) >= 0) {
        groups.resize(static_cast<std::size_t>(count));
        break;
      }
      groups.resize(static_cast<std::size_t>(count) > groups.size()
                        ? static_cast<std::size_t>(count)
                        : groups.size() * 2);
    }
    member = std::find(groups.begin(), groups.end(), static_cast<gid_t>(group)) != groups.end();
    return 0;
  }

  Errno listAttributes(const std::string& path, std::vector<std::string>& names) override {
    names.clear();
    std::string list;
    if (const Errno error = readSized(list, [&](char* into, std::size_t size) {
          return ::llistxattr(path.c_str(), into, size);
        }))
      return error;
    for (std::size_t start = 0; start < list.size();) {
      const std::size_t end = std::min(list.find('\0', start), list.size());
      if (end > start) names.push_back(list.substr(start, end - start));
      start = end + 1;
    }
    return 0;
  }

  Errno getAttribute(const std::string& path, const std::string& name,
                     std::string& value) override {
    return readSized(value, [&](char* into, std::size_t size) {
      return ::lgetxattr(path.c_str(), name.c_str(), into, size);
    });
  }

  Errno setAttribute(FileHandle handle, const std::string& name,
                     const std::string& value) override {
    return ::fsetxattr(handle, name.c_str(), value.data(), value.size(), 0) == 0 ? 0 : errno;
  }

  Errno close(FileHandle handle) override {
    // Linux releases the descriptor even when close reports an error; never retry it.
    return ::close(handle) == 0 || errno == EINTR ? 0 : errno;
  }

  Errno createFile(const std::string& path, const void* bytes, std::size_t size) override {
    Errno error = 0;
    if (!createWhole(path, bytes, size, error)) return EOPNOTSUPP;
    if (error) return error;
    return syncDirectory(directoryOf(path));
  }

  Errno statusOf(FileHandle handle, FileStatus& result) override {
    struct stat st {};
    result = FileStatus{};
    if (::fstat(handle, &st) != 0) return errno;
    describeStat(st, result);
    return 0;
  }

  Errno lockFile(FileHandle handle, LockKind kind) override {
    struct flock lock {};
    lock.l_type = kind == LockKind::Read ? F_RDLCK : F_WRLCK;
    lock.l_whence = SEEK_SET;  // start 0, length 0: the whole file, however it grows
    if (::fcntl(handle, F_OFD_SETLK, &lock) == 0) return 0;
    return errno == EACCES ? EAGAIN : errno;
  }

  Errno takeLease(FileHandle handle) override {
    // A broken lease is told with SIGIO, whose default ends the process; its holder asks
    // leaseHeld instead.
    struct sigaction current {};
    if (::sigaction(SIGIO, nullptr, &current) == 0 && current.sa_handler == SIG_DFL)
      std::signal(SIGIO, SIG_IGN);
    return ::fcntl(handle, F_SETLEASE, F_WRLCK) == 0 ? 0 : errno;
  }

  Errno leaseHeld(FileHandle handle, bool& held) override {
    // While a break is pending the lease reads as what it is to become.
    const int type = ::fcntl(handle, F_GETLEASE);
    if (type < 0) return errno;
    held = type == F_WRLCK;
    return 0;
  }

  Errno mapFile(FileHandle handle, std::size_t size, const unsigned char*& bytes) override {
    if (size == 0) return EINVAL;
    void* mapped = ::mmap(nullptr, size, PROT_READ, MAP_SHARED, handle, 0);
    if (mapped == MAP_FAILED) return errno;
    bytes = static_cast<const unsigned char*>(mapped);
    return 0;
  }

  Errno unmapFile(const unsigned char* bytes, std::size_t size) override {
    return ::munmap(const_cast<unsigned char*>(bytes), size) == 0 ? 0 : errno;
  }

  Errno status(const std::string& path, FileStatus& result) override {
    return statusOfPath(path, false, result);
  }

  Errno listDirectory(const std::string& path, std::vector<std::string>& names) override {
    names.clear();
    DIR* dir = ::opendir(path.c_str());
    if (dir == nullptr) return errno;
    errno = 0;
    while (const dirent* entry = ::readdir(dir)) {
      const std::string name = entry->d_name;
      if (name != "." && name != "..") names.push_back(name);
      errno = 0;
    }
    const Errno error = errno;
    ::closedir(dir);
    return error;
  }

  Errno remove(const std::string& path) override { return ::unlink(path.c_str()) == 0 ? 0 : errno; }

  Errno rename(const std::string& from, const std::string& to) override {
    return ::rename(from.c_str(), to.c_str()) == 0 ? 0 : errno;
  }

  Errno renameNoReplace(const std::string& from, const std::string& to) override {
    return ::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0 ? 0
                                                                                            : errno;
  }

  Errno link(const std::string& from, const std::string& to) override {
    return ::link(from.c_str(), to.c_str()) == 0 ? 0 : errno;
  }

  Errno syncDirectory(const std::string& path) override {
    const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return errno;
    const Errno error = ::fsync(fd) == 0 ? 0 : errno;
    ::close(fd);
    return error;
  }

  Errno lockDirectory(const std::string& path, FileHandle& handle) override {
    const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return errno;
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
      const Errno error = errno;
      ::close(fd);
      return error;
    }
    handle = fd;
    return 0;
  }

  Errno followedStatus(const std::string& path, FileStatus& result) override {
    return statusOfPath(path, true, result);
  }

  Errno readLink(const std::string& path, std::string& target) override {
    target.clear();
    // readlink cuts a text longer than its buffer without saying so: grow until it fits.
    for (std::size_t size = 256;; size *= 2) {
      target.resize(size);
      const ssize_t n = ::readlink(path.c_str(), target.data(), size);
      if (n < 0) {
        target.clear();
        return errno;
      }
      if (static_cast<std::size_t>(n) < size) {
        target.resize(static_cast<std::size_t>(n));
        return 0;
      }
    }
  }

  Errno queryLock(FileHandle handle, HeldLock& lock) override {
    lock = HeldLock{};
    struct flock probe {};
    probe.l_type = F_WRLCK;
    probe.l_whence = SEEK_SET;  // l_start and l_len 0: the whole file
    if (::fcntl(handle, F_OFD_GETLK, &probe) != 0) return errno;
    if (probe.l_type == F_UNLCK) return 0;
    lock.held = true;
    lock.kind = probe.l_type == F_WRLCK ? LockKind::Write : LockKind::Read;
    lock.pid = probe.l_pid > 0 ? static_cast<long>(probe.l_pid) : 0;
    return 0;
  }

  LocalTime localTime() override {
    const std::time_t now = std::time(nullptr);
    std::tm parts{};
    ::localtime_r(&now, &parts);
    return LocalTime{parts.tm_year + 1900, parts.tm_mon + 1, parts.tm_mday,
                     parts.tm_hour,        parts.tm_min,     parts.tm_sec};
  }
};

}  // namespace

Env& systemEnv() {
  static PosixEnv env;
  return env;
}

}  // namespace door

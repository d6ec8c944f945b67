/*
 * Does the bare file work of a copy, a safe rewrite, a batched rewrite and a plain write with
 * direct system calls. The three that take card files share copyToNew, which returns the new file
 * still open so that the caller decides when to sync and close it. The rewrites then go through
 * syncAndClose, renameOver and syncDirectoryOf in that order. A failed step throws through fail
 * and ends the run at that file.
 */
#include "bench/floors.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <stdexcept>

namespace door::bench {

namespace {

constexpr std::size_t kChunk = 1 << 20;

// Reads errno, so it must be called before another system call can change it.
[[noreturn]] void fail(const std::string& what, const std::string& path) {
  throw std::runtime_error("floor: " + what + " " + path + ": " + std::strerror(errno));
}

// write may take fewer bytes than offered, so the rest is offered again until none is left.
void writeAll(int fd, const char* bytes, std::size_t size, const std::string& path) {
  while (size > 0) {
    const ssize_t put = ::write(fd, bytes, size);
    if (put < 0 && errno == EINTR) continue;
    if (put <= 0) fail("cannot write", path);
    bytes += put;
    size -= static_cast<std::size_t>(put);
  }
}

// Reads `from` once and writes its bytes to a new file `to`; returns the new file, still open.
int copyToNew(const std::string& from, const std::string& to, std::vector<char>& buffer) {
  const int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) fail("cannot open", from);
  const int out = ::open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (out < 0) fail("cannot create", to);
  for (;;) {
    const ssize_t got = ::read(in, buffer.data(), buffer.size());
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) fail("cannot read", from);
    if (got == 0) break;
    writeAll(out, buffer.data(), static_cast<std::size_t>(got), to);
  }
  ::close(in);
  return out;
}

// Must come before the rename: otherwise a crash could leave the card file's name on data that
// never reached the disk.
void syncAndClose(int fd, const std::string& path) {
  if (::fsync(fd) != 0) fail("cannot fsync", path);
  if (::close(fd) != 0) fail("cannot close", path);
}

void renameOver(const std::string& from, const std::string& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) fail("cannot rename over", to);
}

void syncDirectoryOf(const std::string& file) {
  const std::filesystem::path parent = std::filesystem::path(file).parent_path();
  // "CAT1.DAT" has no parent part, so "." is opened; "door/CAT1.DAT" gives "door".
  const std::string dir = parent.empty() ? std::string(".") : parent.string();
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) fail("cannot open", dir);
  syncAndClose(fd, dir);
}

}  // namespace

void floorCopy(const std::vector<std::string>& files) {
  std::vector<char> buffer(kChunk);
  for (const std::string& file : files) {
    const std::string temporary = file + kFloorSuffix;
    syncAndClose(copyToNew(file, temporary, buffer), temporary);
  }
}

void floorRewrite(const std::vector<std::string>& files) {
  std::vector<char> buffer(kChunk);
  for (const std::string& file : files) {
    const std::string temporary = file + kFloorSuffix;
    syncAndClose(copyToNew(file, temporary, buffer), temporary);
    renameOver(temporary, file);
    // The rename itself is an entry in the directory, and it survives a crash for certain only
    // once that is synced.
    syncDirectoryOf(file);
  }
}

void floorBatch(const std::vector<std::string>& files, bool earlyWriteback) {
  std::vector<char> buffer(kChunk);
  // written[i] belongs to files[i]. All new files stay open until the copying is done, so the list
  // must fit the process's limit on open files.
  std::vector<int> written;
  for (const std::string& file : files) {
    const std::string temporary = file + kFloorSuffix;
    const int fd = copyToNew(file, temporary, buffer);
    written.push_back(fd);
    // Offset 0 and length 0 mean the whole file. The call starts the writing without making it
    // durable, so the fsync below is still needed.
    if (earlyWriteback && ::sync_file_range(fd, 0, 0, SYNC_FILE_RANGE_WRITE) != 0)
      fail("cannot start the write-back of", temporary);
  }
  for (std::size_t i = 0; i < files.size(); ++i) syncAndClose(written[i], files[i] + kFloorSuffix);
  for (const std::string& file : files) renameOver(file + kFloorSuffix, file);
  // Only the first file's directory is synced, which covers the others because they share it.
  // front() needs a non-empty list.
  if (!files.empty()) syncDirectoryOf(files.front());
}

void floorWrite(const std::string& path, std::size_t size, bool durable) {
  // For size 0 this is empty, but then the loop below does not run. A size of 1048581 is written
  // as 1048576 blanks and then 5.
  const std::vector<char> blanks(std::min(size, kChunk), ' ');
  const int out = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (out < 0) fail("cannot create", path);
  while (size > 0) {
    const std::size_t n = std::min(size, blanks.size());
    writeAll(out, blanks.data(), n, path);
    size -= n;
  }
  if (durable && ::fsync(out) != 0) fail("cannot fsync", path);
  if (::close(out) != 0) fail("cannot close", path);
}

}  // namespace door::bench

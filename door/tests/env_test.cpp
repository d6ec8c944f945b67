/*
 * Holds the Env that systemEnv returns to its contract against a real file system. The tests work
 * in scratch directories and compare each returned error number, 0 meaning success, with what is
 * then found on disk. Raw system calls set up what Env is only meant to detect, such as FIFOs,
 * hard links and locks held through another descriptor. The last test kills a child process in the
 * middle of a creation to see what it leaves behind.
 */
#include "door/env.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <iostream>

#include "door/testing/door_fixture.h"

namespace door {
namespace {

using testing::readFile;
using testing::ScratchDir;
using testing::writeFile;
namespace fs = std::filesystem;

// The two creating modes refuse a link with different errors: an exclusive create finds that the
// name exists, while the emptying one gets ELOOP, as an open that does not follow links does. The
// status call afterwards shows that the link itself was not replaced either.
TEST(PosixEnv, CreatingNeverWritesThroughASymbolicLink) {
  ScratchDir dir;
  writeFile(dir.file("target"), "precious");
  fs::create_symlink(dir.file("target"), dir.file("link"));
  Env& env = systemEnv();
  FileHandle h;
  EXPECT_EQ(env.open(dir.file("link"), OpenMode::CreateExclusive, h), EEXIST);
  EXPECT_EQ(env.open(dir.file("link"), OpenMode::CreateOrEmpty, h), ELOOP);
  EXPECT_EQ(readFile(dir.file("target")), "precious");
  FileStatus st;
  ASSERT_EQ(env.status(dir.file("link"), st), 0);
  EXPECT_EQ(st.type, FileType::SymbolicLink);
}

TEST(PosixEnv, WritesReadsAndReportsTheEndOfAFile) {
  ScratchDir dir;
  Env& env = systemEnv();
  FileHandle h;
  ASSERT_EQ(env.open(dir.file("f"), OpenMode::CreateExclusive, h), 0);
  ASSERT_EQ(env.writeAt(h, 0, "hello world", 11), 0);
  // Set through the handle after creation, so the exact 0640 checked below does not depend on the
  // umask of the process.
  ASSERT_EQ(env.setPermissions(h, 0640), 0);
  ASSERT_EQ(env.sync(h), 0);
  ASSERT_EQ(env.close(h), 0);
  FileStatus st;
  ASSERT_EQ(env.status(dir.file("f"), st), 0);
  EXPECT_EQ(st.type, FileType::Regular);
  EXPECT_EQ(st.size, 11u);
  EXPECT_EQ(st.permissions, 0640u);

  ASSERT_EQ(env.open(dir.file("f"), OpenMode::Read, h), 0);
  char buffer[32];
  std::size_t got = 0;
  // Offset 6 of 11 bytes leaves 5, fewer than the 32 asked for. A short read is a success, and so
  // is the read at offset 100 below: callers recognise the end of the file by got being 0, not by
  // an error.
  ASSERT_EQ(env.readAt(h, 6, buffer, sizeof buffer, got), 0);
  EXPECT_EQ(std::string(buffer, got), "world");
  ASSERT_EQ(env.readAt(h, 100, buffer, sizeof buffer, got), 0);
  EXPECT_EQ(got, 0u);
  EXPECT_EQ(env.close(h), 0);

  ASSERT_EQ(env.open(dir.file("f"), OpenMode::CreateOrEmpty, h), 0);
  EXPECT_EQ(env.close(h), 0);
  EXPECT_EQ(readFile(dir.file("f")), "");
  EXPECT_EQ(env.rename(dir.file("f"), dir.file("g")), 0);
  EXPECT_EQ(env.remove(dir.file("g")), 0);
  EXPECT_EQ(env.remove(dir.file("g")), ENOENT);
  EXPECT_EQ(env.syncDirectory(dir.path()), 0);
}

// A directory can be opened for reading on Linux, so a caller that skips the status check learns
// only at the first read that it has no file.
TEST(PosixEnv, ReadingADirectoryFails) {
  ScratchDir dir;
  Env& env = systemEnv();
  FileHandle h;
  ASSERT_EQ(env.open(dir.path(), OpenMode::Read, h), 0);
  char buffer[8];
  std::size_t got = 0;
  EXPECT_EQ(env.readAt(h, 0, buffer, sizeof buffer, got), EISDIR);
  env.close(h);
}

TEST(PosixEnv, TellsEntriesApartWithoutOpeningThemAndFollowsLinksOnlyWhenAsked) {
  ScratchDir dir;
  writeFile(dir.file("file"), "12345");
  ASSERT_EQ(::mkfifo(dir.file("fifo").c_str(), 0600), 0);
  // Longer than readlink's first buffer, so that a cut text would show.
  std::string longTarget;
  // 150 times "./" and "file" make 304 characters. The text is relative and resolves from the
  // directory of the link, so it still leads to the file there.
  for (int i = 0; i < 150; ++i) longTarget += "./";
  longTarget += "file";
  fs::create_symlink(longTarget, dir.file("link"));
  fs::create_symlink("nothing", dir.file("dangling"));
  Env& env = systemEnv();

  FileStatus file, fifo, link, followed;
  ASSERT_EQ(env.status(dir.file("file"), file), 0);
  EXPECT_EQ(file.type, FileType::Regular);
  EXPECT_NE(file.inode, 0u);
  ASSERT_EQ(env.status(dir.file("fifo"), fifo), 0);
  EXPECT_EQ(fifo.type, FileType::Fifo);
  ASSERT_EQ(env.status(dir.file("link"), link), 0);
  EXPECT_EQ(link.type, FileType::SymbolicLink);
  EXPECT_NE(link.inode, file.inode);
  ASSERT_EQ(env.followedStatus(dir.file("link"), followed), 0);
  EXPECT_EQ(followed.type, FileType::Regular);
  EXPECT_EQ(followed.size, 5u);
  // Inode numbers are unique only within one device, so both must agree to show that two names
  // lead to the same file.
  EXPECT_EQ(followed.device, file.device);
  EXPECT_EQ(followed.inode, file.inode);
  EXPECT_EQ(env.followedStatus(dir.file("dangling"), followed), ENOENT);
  EXPECT_EQ(env.status(dir.file("dangling"), followed), 0);

  std::string target;
  ASSERT_EQ(env.readLink(dir.file("link"), target), 0);
  EXPECT_EQ(target, longTarget);
  ASSERT_EQ(env.readLink(dir.file("dangling"), target), 0);
  EXPECT_EQ(target, "nothing");
  EXPECT_EQ(env.readLink(dir.file("file"), target), EINVAL);
  EXPECT_EQ(env.readLink(dir.file("missing"), target), ENOENT);
}

TEST(PosixEnv, FindsTheLocksOfOtherOpenFilesWithoutTakingOne) {
  ScratchDir dir;
  writeFile(dir.file("f"), "bytes");
  Env& env = systemEnv();
  FileHandle asker;
  ASSERT_EQ(env.open(dir.file("f"), OpenMode::Read, asker), 0);
  HeldLock lock;
  // Set beforehand so that the check fails if queryLock leaves the field alone when there is no
  // lock.
  lock.held = true;
  ASSERT_EQ(env.queryLock(asker, lock), 0);
  EXPECT_FALSE(lock.held);

  // An open file description lock belongs to no process, hence pid 0, while a classic lock names
  // its process. Here that is this very process, whose own classic locks a classic query would not
  // report. The read locks are found only if the query asks as a writer, because read locks do not
  // conflict with one another.
  const struct {
    int command;  // F_OFD_SETLK or F_SETLK
    short type;
    LockKind kind;
    long pid;
  } cases[] = {
      {F_OFD_SETLK, F_WRLCK, LockKind::Write, 0},
      {F_OFD_SETLK, F_RDLCK, LockKind::Read, 0},
      {F_SETLK, F_RDLCK, LockKind::Read, static_cast<long>(::getpid())},
  };
  for (const auto& c : cases) {
    const int holder = ::open(dir.file("f").c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(holder, 0);
    // The braces zero the whole struct, which matters for l_pid: the F_OFD_ commands fail with
    // EINVAL unless it is 0.
    struct flock part {};
    part.l_type = c.type;
    part.l_whence = SEEK_SET;
    part.l_start = 2;  // a part of the file is enough
    part.l_len = 1;
    ASSERT_EQ(::fcntl(holder, c.command, &part), 0) << std::strerror(errno);
    ASSERT_EQ(env.queryLock(asker, lock), 0);
    EXPECT_TRUE(lock.held);
    EXPECT_EQ(lock.kind, c.kind);
    EXPECT_EQ(lock.pid, c.pid);
    ::close(holder);  // releases either kind
  }
  ASSERT_EQ(env.queryLock(asker, lock), 0);
  EXPECT_FALSE(lock.held) << "the query took a lock of its own, or one outlived its holder";
  EXPECT_EQ(env.close(asker), 0);
}

TEST(PosixEnv, LocalTimeIsAPlausibleCalendarTime) {
  const LocalTime t = systemEnv().localTime();
  // The year is the full one and months count from 1, unlike the fields of struct tm. Second 60
  // leaves room for a leap second.
  EXPECT_GE(t.year, 2000);
  EXPECT_TRUE(t.month >= 1 && t.month <= 12);
  EXPECT_TRUE(t.day >= 1 && t.day <= 31);
  EXPECT_TRUE(t.hour >= 0 && t.hour <= 23);
  EXPECT_TRUE(t.minute >= 0 && t.minute <= 59);
  EXPECT_TRUE(t.second >= 0 && t.second <= 60);
}

}  // namespace
}  // namespace door

namespace door {
namespace {

// Both hard links share one inode, so emptying CARDS.TXT would empty CAT1.DAT too; EMLINK must
// come before the truncation. OLD.TXT has a single link and may be emptied: without truncation the
// 3 new bytes would be followed by the rest of the earlier 18.
TEST(PosixEnv, EmptyingRefusesWhatWouldDestroySomethingElse) {
  ScratchDir dir;
  writeFile(dir.file("CAT1.DAT"), "the only copy of the cards");
  ASSERT_EQ(::link(dir.file("CAT1.DAT").c_str(), dir.file("CARDS.TXT").c_str()), 0);
  ASSERT_EQ(::mkfifo(dir.file("PIPE.TXT").c_str(), 0644), 0);
  Env& env = systemEnv();
  FileHandle h;
  EXPECT_EQ(env.open(dir.file("CARDS.TXT"), OpenMode::CreateOrEmpty, h), EMLINK);
  EXPECT_EQ(readFile(dir.file("CAT1.DAT")), "the only copy of the cards");
  EXPECT_EQ(env.open(dir.file("PIPE.TXT"), OpenMode::CreateOrEmpty, h), ENXIO);  // no reader
  EXPECT_EQ(env.open(dir.path(), OpenMode::CreateOrEmpty, h), EISDIR);
  writeFile(dir.file("OLD.TXT"), "an earlier listing");
  ASSERT_EQ(env.open(dir.file("OLD.TXT"), OpenMode::CreateOrEmpty, h), 0);
  ASSERT_EQ(env.writeAt(h, 0, "new", 3), 0);
  EXPECT_EQ(env.close(h), 0);
  EXPECT_EQ(readFile(dir.file("OLD.TXT")), "new");
}

}  // namespace
}  // namespace door

namespace door {
namespace {

TEST(PosixEnv, CreateFileGivesExactlyTheBytesAndNeverReplaces) {
  ScratchDir dir;
  Env& env = systemEnv();
  const std::string bytes(1000, '\xC4');
  ASSERT_EQ(env.createFile(dir.file("CAT1.DAT"), bytes.data(), bytes.size()), 0);
  EXPECT_EQ(readFile(dir.file("CAT1.DAT")), bytes);
  EXPECT_EQ(env.createFile(dir.file("CAT1.DAT"), "x", 1), EEXIST);
  EXPECT_EQ(readFile(dir.file("CAT1.DAT")), bytes);
  // The link leads nowhere, so a creation that followed it would succeed and make the file
  // "nowhere". The final listing also shows that no temporary name is left over.
  fs::create_symlink(dir.file("nowhere"), dir.file("CAT2.DAT"));
  EXPECT_EQ(env.createFile(dir.file("CAT2.DAT"), "x", 1), EEXIST);
  EXPECT_FALSE(testing::fileExists(dir.file("nowhere")));
  EXPECT_EQ(testing::listDir(dir.path()), (std::vector<std::string>{"CAT1.DAT", "CAT2.DAT"}));
}

TEST(PosixEnv, ACreatedFileAppearsWholeOrNotAtAllWhenTheProcessIsKilled) {
  // A large file gives the kill time to land while it is being written or synced.
  const std::string bytes(16u << 20, 'c');
  int absent = 0, whole = 0;
  // The delay before the kill grows from 1,000 to 28,500 microseconds, to hit the creation at
  // different stages.
  for (int attempt = 0; attempt < 12; ++attempt) {
    ScratchDir dir;
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    // The child leaves through _exit, so it neither runs the destructor of its copy of dir nor
    // goes on with the remaining tests.
    if (child == 0) {
      systemEnv().createFile(dir.file("NEW.DAT"), bytes.data(), bytes.size());
      ::_exit(0);
    }
    ::usleep(static_cast<useconds_t>(1000 + attempt * 2500));
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
    // Looked at only after waitpid, when the child can no longer change the directory.
    if (!testing::fileExists(dir.file("NEW.DAT"))) {
      ++absent;
      continue;
    }
    EXPECT_EQ(fs::file_size(dir.file("NEW.DAT")), bytes.size()) << "attempt " << attempt;
    ++whole;
  }
  // How the attempts split depends on timing, so only the sum is fixed and either count may be 0.
  EXPECT_EQ(absent + whole, 12);
}

}  // namespace
}  // namespace door

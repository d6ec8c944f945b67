/*
 * Tests the FaultEnv wrapper that other tests use to make file operations fail or to end the
 * process at a chosen one. A fixed sequence of thirteen operations, smallRewrite, runs under
 * different plans, and its result, the records of the wrapper and the files left on disk are
 * compared. Plans that only fail an operation run in the test process, while crash plans run in a
 * child whose exit status is checked. The positions in the plans and the expected results depend
 * on the order of the steps in smallRewrite.
 */
#include "door/testing/fault_env.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <vector>

#include "door/testing/door_fixture.h"

namespace door::testing {
namespace {

// One small run of every kind of operation: a rewrite through a temporary file.
// Returns 0, or 10 + the step whose operation failed.
int smallRewrite(Env& env, const std::string& dir) {
  const std::string tmp = dir + "/new.tmp", target = dir + "/DATA.DAT";
  FileStatus st;
  std::vector<std::string> names;
  FileHandle in, out;
  char buffer[8];
  std::size_t got = 0;
  const std::string bytes = "new content";
  int step = 0;
  // Counts the step before judging it, and the || chain below stops at the first failure, so step
  // ends as the position of the failed operation: a failed write, the seventh, gives 17. A failure
  // between an open and its close returns with that handle still open, which the openFiles checks
  // rely on.
  const auto check = [&](Errno error) {
    ++step;
    return error != 0;
  };
  if (check(env.status(target, st)) || check(env.listDirectory(dir, names)) ||
      check(env.open(target, OpenMode::Read, in)) ||
      check(env.readAt(in, 0, buffer, sizeof buffer, got)) || check(env.close(in)) ||
      check(env.open(tmp, OpenMode::CreateExclusive, out)) ||
      check(env.writeAt(out, 0, bytes.data(), bytes.size())) ||
      check(env.setPermissions(out, 0640)) || check(env.sync(out)) || check(env.close(out)) ||
      check(env.rename(tmp, target)) || check(env.syncDirectory(dir)) ||
      check(env.remove(dir + "/OTHER")))
    return 10 + step;
  return 0;
}

// Each test gets a new fixture object and so a directory of its own. Tests that run smallRewrite
// more than once have to put the files back themselves.
class FaultEnvTest : public ::testing::Test {
 protected:
  void SetUp() override {
    writeFile(dir.file("DATA.DAT"), "old content");
    writeFile(dir.file("OTHER"), "x");
  }
  ScratchDir dir;
};

TEST_F(FaultEnvTest, CountsAndNamesEveryOperation) {
  FaultEnv env(systemEnv());
  ASSERT_EQ(smallRewrite(env, dir.path()), 0);
  const std::string d = dir.path() + "/";
  const std::vector<std::string> expected = {
      "status " + d + "DATA.DAT",
      "list " + dir.path(),
      "open " + d + "DATA.DAT",
      "read " + d + "DATA.DAT",
      "close " + d + "DATA.DAT",
      "open " + d + "new.tmp",
      "write " + d + "new.tmp",
      "chmod " + d + "new.tmp",
      "fsync " + d + "new.tmp",
      "close " + d + "new.tmp",
      "rename " + d + "new.tmp -> " + d + "DATA.DAT",
      "fsync-dir " + dir.path(),
      "remove " + d + "OTHER",
  };
  std::vector<std::string> seen;
  for (const OperationRecord& op : env.operations()) seen.push_back(describe(op));
  EXPECT_EQ(seen, expected);
  EXPECT_EQ(env.count(), expected.size());
  EXPECT_FALSE(env.failed());
  EXPECT_EQ(env.openFiles(), 0u);
  EXPECT_EQ(readFile(dir.file("DATA.DAT")), "new content");
}

TEST_F(FaultEnvTest, AKindOrAPathNarrowsWhatThePlanCounts) {
  const std::string tmp = dir.file("new.tmp");
  struct Case {
    const char* what;
    FaultPlan plan;
    int result;             // of smallRewrite: 10 + the failed step, 0 when none failed
    std::size_t openFiles;  // left open by the run
  };
  // With a kind or path in the plan, at counts matching operations only, while the result still
  // gives the position in the whole run. The closes are steps 5 and 10, so the second gives 20. On
  // new.tmp the open, write and chmod are steps 6, 7 and 8, so the third gives 18 and leaves the
  // file open. A plan that never matches lets the run finish with 0.
  const Case cases[] = {
      {"the first write of new.tmp",
       {.at = 1, .action = FaultAction::Fail, .operation = Operation::WriteAt, .path = tmp},
       17,
       1},
      // A failed close still releases the descriptor.
      {"the second close",
       {.at = 2, .action = FaultAction::Fail, .operation = Operation::Close},
       20,
       0},
      {"the third operation on new.tmp",
       {.at = 3, .action = FaultAction::Fail, .path = tmp},
       18,
       1},
      {"the rename, named by its old path",
       {.at = 1, .action = FaultAction::Fail, .operation = Operation::Rename, .path = tmp},
       21,
       0},
      {"the first read of new.tmp, which never comes (DATA.DAT is read)",
       {.at = 1, .action = FaultAction::Fail, .operation = Operation::ReadAt, .path = tmp},
       0,
       0},
      {"a second write of new.tmp, which never comes",
       {.at = 2, .action = FaultAction::Fail, .operation = Operation::WriteAt, .path = tmp},
       0,
       0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    writeFile(dir.file("DATA.DAT"), "old content");
    writeFile(dir.file("OTHER"), "x");
    ::unlink(tmp.c_str());
    FaultEnv env(systemEnv(), c.plan);
    EXPECT_EQ(smallRewrite(env, dir.path()), c.result);
    EXPECT_EQ(env.failed(), c.result != 0);
    EXPECT_EQ(env.openFiles(), c.openFiles);
  }
}

TEST_F(FaultEnvTest, AFixedClockReplacesTheInnerOne) {
  FaultEnv env(systemEnv());
  env.fixClock({1990, 3, 10, 14, 5, 9});
  const LocalTime now = env.localTime();
  EXPECT_EQ(now.year, 1990);
  EXPECT_EQ(now.month, 3);
  EXPECT_EQ(now.day, 10);
  EXPECT_EQ(now.hour, 14);
  EXPECT_EQ(now.minute, 5);
  EXPECT_EQ(now.second, 9);
}

TEST_F(FaultEnvTest, FailsTheChosenOperationOnlyAndItHasNoEffect) {
  for (const Errno error : {ENOSPC, EIO}) {
    // 13 is the number of operations in smallRewrite and has to follow any change there.
    for (std::uint64_t at = 1; at <= 13; ++at) {
      SCOPED_TRACE("operation " + std::to_string(at) + ", errno " + std::to_string(error));
      writeFile(dir.file("DATA.DAT"), "old content");
      writeFile(dir.file("OTHER"), "x");
      ::unlink(dir.file("new.tmp").c_str());
      FaultEnv env(systemEnv(), FaultPlan{at, FaultAction::Fail, error});
      EXPECT_EQ(smallRewrite(env, dir.path()), 10 + static_cast<int>(at));
      EXPECT_TRUE(env.failed());
      // The count stops at the failed operation because smallRewrite makes no further call after
      // it.
      EXPECT_EQ(env.count(), at);
      // Up to the rename the target is the old file; a failed write leaves the new one empty.
      EXPECT_EQ(readFile(dir.file("DATA.DAT")), at <= 11 ? "old content" : "new content");
      // Step 6 has already created the file, so it exists but holds none of the 11 bytes.
      if (at == 7) {
        EXPECT_EQ(readFile(dir.file("new.tmp")), "");
      }
      // Holds even for operation 13, the removal itself: a failed operation must not have been
      // carried out.
      EXPECT_TRUE(fileExists(dir.file("OTHER")));
    }
  }
}

struct CrashCase {
  const char* what;
  FaultPlan plan;
  std::string target;     // DATA.DAT after the crash
  bool temporaryRemains;  // new.tmp still there
  std::string temporary;  // and what it holds
};

TEST_F(FaultEnvTest, CrashEndsTheProcessAtTheOperationAndLeavesWhatADiskWould) {
  // The values of a plan are position, action, error, bytes of a torn write, and whether the power
  // fails. Without a byte count half is written: 5 of the 11 bytes, "new c". A plain crash keeps
  // what was written, while a power loss also empties a file not yet synced. Hence new.tmp is
  // empty at operation 9, the fsync itself, and whole at operation 10.
  const std::vector<CrashCase> cases = {
      {"crash before the write", {7, FaultAction::Crash}, "old content", true, ""},
      {"torn write, half", {7, FaultAction::TornCrash}, "old content", true, "new c"},
      {"torn write, 3 bytes", {7, FaultAction::TornCrash, EIO, 3}, "old content", true, "new"},
      {"crash before the fsync", {9, FaultAction::Crash}, "old content", true, "new content"},
      {"power loss before the fsync",
       {9, FaultAction::Crash, EIO, 0, true},
       "old content",
       true,
       ""},
      {"power loss after the fsync",
       {10, FaultAction::Crash, EIO, 0, true},
       "old content",
       true,
       "new content"},
      {"crash before the rename", {11, FaultAction::Crash}, "old content", true, "new content"},
      {"power loss after the rename",
       {12, FaultAction::Crash, EIO, 0, true},
       "new content",
       false,
       ""},
      {"torn crash at a non-write is a crash",
       {11, FaultAction::TornCrash},
       "old content",
       true,
       "new content"},
  };
  for (const CrashCase& c : cases) {
    SCOPED_TRACE(c.what);
    // OTHER needs no reset: the last crash comes at operation 12, before the removal.
    writeFile(dir.file("DATA.DAT"), "old content");
    ::unlink(dir.file("new.tmp").c_str());
    // The crash ends the process, so it must not be the one running the tests. The parent learns
    // the outcome only from the exit status and the files, since the child's env is gone.
    const int status = runInChild([&] {
      FaultEnv env(systemEnv(), c.plan);
      return smallRewrite(env, dir.path());
    });
    EXPECT_EQ(status, kCrashExitStatus);
    EXPECT_EQ(readFile(dir.file("DATA.DAT")), c.target);
    ASSERT_EQ(fileExists(dir.file("new.tmp")), c.temporaryRemains);
    if (c.temporaryRemains) {
      EXPECT_EQ(readFile(dir.file("new.tmp")), c.temporary);
    }
  }
}

TEST_F(FaultEnvTest, PowerLossEmptiesAFileRenamedBeforeItsFsync) {
  // The classic fault: a new image renamed over the old one without an fsync is empty after a
  // power loss, so the old content is gone as well.
  const int status = runInChild([&] {
    // Open, write, close and rename are operations 1 to 4. The close does not count as a sync, and
    // the unsynced state follows the file to its new name, so DATA.DAT is the one emptied.
    FaultEnv env(systemEnv(), FaultPlan{5, FaultAction::Crash, EIO, 0, true});
    FileHandle out;
    const std::string bytes = "new content";
    env.open(dir.file("new.tmp"), OpenMode::CreateExclusive, out);
    env.writeAt(out, 0, bytes.data(), bytes.size());
    env.close(out);
    env.rename(dir.file("new.tmp"), dir.file("DATA.DAT"));
    FileStatus st;
    env.status(dir.file("DATA.DAT"), st);  // operation 5: the power fails
    return 0;
  });
  // Without the crash the child would return 0, so this also shows that the plan took effect at
  // the status call.
  EXPECT_EQ(status, kCrashExitStatus);
  EXPECT_EQ(readFile(dir.file("DATA.DAT")), "");
}

}  // namespace
}  // namespace door::testing

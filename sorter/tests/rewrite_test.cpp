// Failures and crashes at every file operation of a run: each card file comes out wholly old
// or wholly new, and a later run completes the sort.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <functional>
#include <map>

#include "door/console.h"
#include "door/testing/door_fixture.h"
#include "door/testing/fault_env.h"
#include "door/testing/forwarding_env.h"
#include "door/text.h"
#include "sorter/sort_utility.h"

namespace sorter {
namespace {

namespace t = door::testing;

struct RunOutput {
  int status = -1;
  std::string out;
  std::string err;
};

RunOutput runIn(const std::string& directory, door::Env& env, const std::string& tail) {
  t::ConsoleCapture console;
  RunOutput result;
  result.status = t::runInDoor(runSortUtility, tail, directory, env, console);
  result.out = console.out;
  result.err = console.err;
  return result;
}

// A door directory with two categories to sort (one of them spelt in lower case), one too
// small to sort, and a leftover tallyrix.tmp.
std::map<std::string, std::string> doorFiles() {
  auto card = [](std::int16_t status, const std::string& name) {
    return t::makeCard({.status = status, .businessName = name, .noteLines = {name + " note"}});
  };
  return {
      {"QUORVEL.CFG",
       t::configBytes("Provider", "Listing", "(555) 010-0199", {"Shops", "Trades", "Lone"})},
      {"CAT1.DAT", t::cardFileBytes(t::makeHeader(4),
                                    {card(1, "Zinc Works"), card(0, "Gone"), card(1, "Apple Barn"),
                                     card(1, "Moss"), card(2, "Old"), card(1, "Birch")})},
      {"cat2.dat", t::cardFileBytes(t::makeHeader(3),
                                    {card(1, "Quay"), card(1, "The Anvil"), card(1, "Kiln")})},
      {"CAT3.DAT", t::cardFileBytes(t::makeHeader(1), {card(1, "Only"), card(0, "Gone")})},
      {"TALLYRIX.TMP", t::cardFileBytes(t::makeHeader(1), {card(1, "Leftover")})},
  };
}

void plant(const std::string& directory, const std::map<std::string, std::string>& files) {
  for (const auto& [name, bytes] : files) t::writeFile(directory + "/" + name, bytes);
}

std::map<std::string, std::string> contents(const std::string& directory) {
  std::map<std::string, std::string> files;
  for (const std::string& name : t::listDir(directory))
    files[name] = t::readFile(directory + "/" + name);
  return files;
}

// Every card file old or new, no stray file, and a temporary file only as it was planted.
void expectOldOrNew(const std::map<std::string, std::string>& seen,
                    const std::map<std::string, std::string>& before,
                    const std::map<std::string, std::string>& after) {
  for (const auto& [name, bytes] : seen) {
    SCOPED_TRACE(name);
    if (door::equalIgnoringAsciiCase(name, "tallyrix.tmp")) {
      ASSERT_TRUE(before.count(name)) << "a temporary file of the run remains";
      EXPECT_EQ(bytes, before.at(name));
      continue;
    }
    ASSERT_TRUE(before.count(name)) << "unexpected file";
    EXPECT_TRUE(bytes == before.at(name) || bytes == after.at(name)) << "card file damaged";
  }
  for (const auto& [name, bytes] : before) {
    if (!door::equalIgnoringAsciiCase(name, "tallyrix.tmp")) {
      EXPECT_TRUE(seen.count(name)) << name;
    }
  }
}

class RewriteFaults : public ::testing::Test {
 protected:
  void SetUp() override {
    before_ = doorFiles();
    t::ScratchDir dir;
    plant(dir.path(), before_);
    t::FaultEnv counting(door::systemEnv());
    const RunOutput run = runIn(dir.path(), counting, "QUORVEL.CFG 3");
    ASSERT_EQ(run.status, 0) << run.out;
    operations_ = counting.count();
    log_ = counting.operations();
    after_ = contents(dir.path());
    ASSERT_FALSE(after_.count("TALLYRIX.TMP"));
    ASSERT_NE(after_.at("CAT1.DAT"), before_.at("CAT1.DAT"));
    ASSERT_NE(after_.at("cat2.dat"), before_.at("cat2.dat"));
    ASSERT_EQ(after_.at("CAT3.DAT"), before_.at("CAT3.DAT"));
  }
  std::map<std::string, std::string> before_, after_;
  std::uint64_t operations_ = 0;
  std::vector<t::OperationRecord> log_;
};

TEST_F(RewriteFaults, EachRenameIsMadeDurableBeforeTheRunGoesOn) {
  // A power loss after the rename must not bring the old card file back: the directory is
  // synced right after each rename, before anything else happens.
  std::size_t renames = 0;
  for (std::size_t k = 0; k < log_.size(); ++k) {
    if (log_[k].operation != t::Operation::Rename) continue;
    ++renames;
    ASSERT_LT(k + 1, log_.size());
    EXPECT_EQ(t::describe(log_[k + 1]), "fsync-dir .") << t::describe(log_[k]);
  }
  EXPECT_EQ(renames, 2u);
}

TEST_F(RewriteFaults, TheNewImageIsTheOwnersAloneUntilItTakesTheCardFilesPermissions) {
  // Stop the run at the first write of cards into tallyrix.tmp: whoever could open the file
  // then could read every card written after.
  std::uint64_t firstWrite = 0;
  for (std::size_t k = 0; k < log_.size() && firstWrite == 0; ++k)
    if (log_[k].operation == t::Operation::WriteAt && log_[k].path == "tallyrix.tmp")
      firstWrite = k + 1;
  ASSERT_NE(firstWrite, 0u);
  t::ScratchDir dir;
  plant(dir.path(), before_);
  ::chmod((dir.path() + "/CAT1.DAT").c_str(), 0644);
  ::umask(022);
  ASSERT_EQ(t::runInChild([&] {
              t::FaultEnv env(door::systemEnv(),
                              {.at = firstWrite, .action = t::FaultAction::Crash});
              return runIn(dir.path(), env, "QUORVEL.CFG 3").status;
            }),
            t::kCrashExitStatus);
  struct stat st {};
  ASSERT_EQ(::stat((dir.path() + "/tallyrix.tmp").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(RewriteFaults, FailureAtEveryOperationLeavesEachCardFileOldOrNew) {
  ASSERT_GT(operations_, 20u);
  for (std::uint64_t k = 1; k <= operations_; ++k) {
    SCOPED_TRACE("failing operation " + std::to_string(k));
    t::ScratchDir dir;
    plant(dir.path(), before_);
    // The errno varies with the operation, so each kind fails with several.
    const door::Errno errors[] = {ENOSPC, EIO, EACCES};
    t::FaultEnv env(door::systemEnv(),
                    {.at = k, .action = t::FaultAction::Fail, .error = errors[k % 3]});
    const RunOutput run = runIn(dir.path(), env, "QUORVEL.CFG 3");
    const auto seen = contents(dir.path());
    expectOldOrNew(seen, before_, after_);
    if (run.status == 0) {
      // Only a failure the run may rightly pass over ends in success, and then all is sorted.
      EXPECT_EQ(seen.at("CAT1.DAT"), after_.at("CAT1.DAT"));
      EXPECT_EQ(seen.at("cat2.dat"), after_.at("cat2.dat"));
    } else if (run.status == 3) {
      EXPECT_TRUE(run.out.ends_with(t::kTrapLine + "\n")) << run.out;
    } else {
      EXPECT_EQ(run.status, 2);  // the configuration could not be read
    }
  }
}

TEST_F(RewriteFaults, CrashAtEveryOperationLeavesEachCardFileOldOrNewAndARerunFinishes) {
  for (std::uint64_t k = 1; k <= operations_; ++k) {
    SCOPED_TRACE("crash at operation " + std::to_string(k));
    t::ScratchDir dir;
    plant(dir.path(), before_);
    const int status = t::runInChild([&] {
      t::FaultEnv env(door::systemEnv(), {.at = k, .action = t::FaultAction::Crash});
      return runIn(dir.path(), env, "QUORVEL.CFG 3").status;
    });
    ASSERT_EQ(status, t::kCrashExitStatus);

    auto seen = contents(dir.path());
    for (const auto& [name, bytes] : before_) {
      if (door::equalIgnoringAsciiCase(name, "tallyrix.tmp")) continue;
      SCOPED_TRACE(name);
      ASSERT_TRUE(seen.count(name));
      EXPECT_TRUE(seen.at(name) == bytes || seen.at(name) == after_.at(name));
    }
    // Whatever temporary file the crash left, the next run ignores it and finishes the work.
    ASSERT_EQ(runIn(dir.path(), door::systemEnv(), "QUORVEL.CFG 3").status, 0);
    EXPECT_EQ(contents(dir.path()), after_);
  }
}

// Runs the sort with one card file put out of the way, once the census has read it, for
// another kind of entry: the directory lock is taken between the census and the first sort.
class ReplaceAfterCensus final : public t::ForwardingEnv {
 public:
  ReplaceAfterCensus(std::string path, std::function<int(const char*)> make)
      : path_(std::move(path)), make_(std::move(make)) {}
  door::Errno lockDirectory(const std::string& path, door::FileHandle& handle) override {
    if (::unlink(path_.c_str()) != 0 || make_(path_.c_str()) != 0) return errno;
    return inner().lockDirectory(path, handle);
  }

 private:
  std::string path_;
  std::function<int(const char*)> make_;
};

TEST_F(RewriteFaults, ACardFileThatIsNoLongerAPlainFileIsRefusedAndLeftAsItIs) {
  struct Case {
    std::string kind;
    std::function<int(const char*)> make;
    mode_t type;
  };
  const Case cases[] = {
      {"FIFO", [](const char* p) { return ::mkfifo(p, 0644); }, S_IFIFO},
      {"directory", [](const char* p) { return ::mkdir(p, 0755); }, S_IFDIR},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.kind);
    t::ScratchDir dir;
    plant(dir.path(), before_);
    ReplaceAfterCensus env("cat2.dat", c.make);
    const RunOutput run = runIn(dir.path(), env, "QUORVEL.CFG 3");
    EXPECT_EQ(run.status, 3) << run.out;
    EXPECT_TRUE(run.out.ends_with("Shops - SORTED\nTrades - " + t::kTrapLine + "\n")) << run.out;
    EXPECT_NE(run.err.find("cat2.dat: is not a plain file"), std::string::npos) << run.err;
    struct stat st {};
    ASSERT_EQ(::lstat((dir.path() + "/cat2.dat").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & S_IFMT, c.type);
    // Category 1 was sorted before the refusal, and no temporary file remains.
    EXPECT_EQ(t::readFile(dir.path() + "/CAT1.DAT"), after_.at("CAT1.DAT"));
    EXPECT_EQ(t::readFile(dir.path() + "/CAT3.DAT"), before_.at("CAT3.DAT"));
    EXPECT_EQ(t::listDir(dir.path()),
              (std::vector<std::string>{"CAT1.DAT", "CAT3.DAT", "QUORVEL.CFG", "cat2.dat"}));
  }
}

}  // namespace
}  // namespace sorter

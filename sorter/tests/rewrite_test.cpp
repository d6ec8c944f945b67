// Failures and crashes at every file operation of a run: each card file comes out wholly old
// or wholly new, and a later run completes the sort.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <functional>
#include <map>

#include "door/console.h"
#include "door/testing/door_fixture.h"
#include "door/text.h"
#include "sorter/sort_utility.h"

namespace sorter {
namespace {

namespace t = door::testing;

// Passes every operation to the system, except the chosen one, which fails or ends the process.
class FaultingEnv final : public door::Env {
 public:
  enum class Action { Fail, Crash };
  FaultingEnv(std::uint64_t at, Action action) : at_(at), action_(action) {}
  std::uint64_t count() const { return count_; }

  door::Errno open(const std::string& p, door::OpenMode m, door::FileHandle& h) override {
    return strike(ENOSPC) ? error_ : real().open(p, m, h);
  }
  door::Errno readAt(door::FileHandle h, std::uint64_t o, void* b, std::size_t s,
                     std::size_t& got) override {
    return strike(EIO) ? error_ : real().readAt(h, o, b, s, got);
  }
  door::Errno writeAt(door::FileHandle h, std::uint64_t o, const void* b, std::size_t s) override {
    return strike(ENOSPC) ? error_ : real().writeAt(h, o, b, s);
  }
  door::Errno sync(door::FileHandle h) override { return strike(EIO) ? error_ : real().sync(h); }
  door::Errno setPermissions(door::FileHandle h, unsigned p) override {
    return strike(EPERM) ? error_ : real().setPermissions(h, p);
  }
  door::Errno close(door::FileHandle h) override {
    // A failed close still releases the descriptor, as on Linux.
    if (strike(EIO)) {
      real().close(h);
      return error_;
    }
    return real().close(h);
  }
  door::Errno status(const std::string& p, door::FileStatus& s) override {
    return strike(EACCES) ? error_ : real().status(p, s);
  }
  door::Errno listDirectory(const std::string& p, std::vector<std::string>& n) override {
    return strike(EACCES) ? error_ : real().listDirectory(p, n);
  }
  door::Errno remove(const std::string& p) override {
    return strike(EACCES) ? error_ : real().remove(p);
  }
  door::Errno rename(const std::string& f, const std::string& to) override {
    return strike(EXDEV) ? error_ : real().rename(f, to);
  }
  door::Errno syncDirectory(const std::string& p) override {
    return strike(EIO) ? error_ : real().syncDirectory(p);
  }
  door::LocalTime localTime() override { return real().localTime(); }

 private:
  static door::Env& real() { return door::systemEnv(); }
  bool strike(door::Errno error) {
    if (++count_ != at_) return false;
    if (action_ == Action::Crash) ::_exit(86);
    error_ = error;
    return true;
  }
  std::uint64_t at_;
  Action action_;
  std::uint64_t count_ = 0;
  door::Errno error_ = 0;
};

struct RunOutput {
  int status = -1;
  std::string out;
};

RunOutput runIn(const std::string& directory, door::Env& env, const std::string& tail) {
  const std::string previous = std::filesystem::current_path();
  std::filesystem::current_path(directory);
  RunOutput result;
  {
    door::Console console(
        door::ConsoleMode{}, [&](std::string_view s) { result.out += s; },
        [](std::string_view) {}, nullptr);
    result.status = runSortUtility(tail, env, console);
  }
  std::filesystem::current_path(previous);
  return result;
}

// A door directory with two categories to sort (one of them spelt in lower case), one too
// small to sort, and a leftover tallyrix.tmp.
std::map<std::string, std::string> doorFiles() {
  auto card = [](std::int16_t status, const std::string& name) {
    return t::makeCard({.status = status, .businessName = name, .noteLines = {name + " note"}});
  };
  return {
      {"QUORVEL.CFG", t::configBytes("Provider", "Listing", "(555) 010-0199",
                                     {"Shops", "Trades", "Lone"})},
      {"CAT1.DAT", t::cardFileBytes(t::makeHeader(4), {card(1, "Zinc Works"), card(0, "Gone"),
                                                       card(1, "Apple Barn"), card(1, "Moss"),
                                                       card(2, "Old"), card(1, "Birch")})},
      {"cat2.dat", t::cardFileBytes(t::makeHeader(3), {card(1, "Quay"), card(1, "The Anvil"),
                                                       card(1, "Kiln")})},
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
    FaultingEnv counting(0, FaultingEnv::Action::Fail);
    const RunOutput run = runIn(dir.path(), counting, "QUORVEL.CFG 3");
    ASSERT_EQ(run.status, 0) << run.out;
    operations_ = counting.count();
    after_ = contents(dir.path());
    ASSERT_FALSE(after_.count("TALLYRIX.TMP"));
    ASSERT_NE(after_.at("CAT1.DAT"), before_.at("CAT1.DAT"));
    ASSERT_NE(after_.at("cat2.dat"), before_.at("cat2.dat"));
    ASSERT_EQ(after_.at("CAT3.DAT"), before_.at("CAT3.DAT"));
  }
  std::map<std::string, std::string> before_, after_;
  std::uint64_t operations_ = 0;
};

TEST_F(RewriteFaults, FailureAtEveryOperationLeavesEachCardFileOldOrNew) {
  ASSERT_GT(operations_, 20u);
  for (std::uint64_t k = 1; k <= operations_; ++k) {
    SCOPED_TRACE("failing operation " + std::to_string(k));
    t::ScratchDir dir;
    plant(dir.path(), before_);
    FaultingEnv env(k, FaultingEnv::Action::Fail);
    const RunOutput run = runIn(dir.path(), env, "QUORVEL.CFG 3");
    const auto seen = contents(dir.path());
    expectOldOrNew(seen, before_, after_);
    if (run.status == 0) {
      // Only a failure the run may rightly pass over ends in success, and then all is sorted.
      EXPECT_EQ(seen.at("CAT1.DAT"), after_.at("CAT1.DAT"));
      EXPECT_EQ(seen.at("cat2.dat"), after_.at("cat2.dat"));
    } else if (run.status == 3) {
      EXPECT_TRUE(run.out.ends_with("An undetermined error has occured at Line 128.\n"))
          << run.out;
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
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      FaultingEnv env(k, FaultingEnv::Action::Crash);
      ::_exit(runIn(dir.path(), env, "QUORVEL.CFG 3").status);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    ASSERT_EQ(WEXITSTATUS(status), 86);

    auto seen = contents(dir.path());
    for (const auto& [name, bytes] : before_) {
      if (door::equalIgnoringAsciiCase(name, "tallyrix.tmp")) continue;
      SCOPED_TRACE(name);
      ASSERT_TRUE(seen.count(name));
      EXPECT_TRUE(seen.at(name) == bytes || seen.at(name) == after_.at(name));
    }
    // Whatever temporary file the crash left, the next run ignores it and finishes the work.
    FaultingEnv none(0, FaultingEnv::Action::Fail);
    ASSERT_EQ(runIn(dir.path(), none, "QUORVEL.CFG 3").status, 0);
    EXPECT_EQ(contents(dir.path()), after_);
  }
}

}  // namespace
}  // namespace sorter

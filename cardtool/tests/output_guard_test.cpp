// The guard every written file passes: never one of the door's own files, by any name.
#include "cardtool/output_guard.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>
#include <filesystem>

#include "cardtool/tests/tool_fixture.h"
#include "door/testing/door_fixture.h"
#include "door/testing/fault_env.h"

namespace cardtool {
namespace {

namespace t = door::testing;

// One table of output names is run twice: first against the plain system Env, where the exact
// answer must match, then with each operation of the guard failed in turn.
TEST(OutputGuard, RefusesTheDoorsFilesByNameInAnyCaseAndByAnyOtherName) {
  t::ScratchDir scratch;
  const std::string door = scratch.file("door");
  const std::string elsewhere = scratch.file("elsewhere");
  ::mkdir(door.c_str(), 0755);
  ::mkdir(elsewhere.c_str(), 0755);
  ::mkdir((elsewhere + "/etc").c_str(), 0755);
  // Only category 1 gets a card file here, so names such as cat7.dat and Cat12.Dat have to be
  // refused by their pattern, with no file to compare.
  testing::writeDoor(door, {"One"}, {t::cardFileBytes(t::makeHeader(0), {})});
  // This configuration lies outside the door and is DOOR.CFG on disk; the table asks for door.cfg,
  // so the match must ignore case.
  t::writeFile(elsewhere + "/etc/DOOR.CFG", t::configBytes("P", "T", "I", {"One"}));
  t::writeFile(door + "/CARDS.TXT", "listing");
  // Neither linked name looks like a door file, so only the identity of the file behind it can
  // give it away.
  std::filesystem::create_hard_link(door + "/CAT1.DAT", elsewhere + "/hardlink.pdf");
  std::filesystem::create_hard_link(elsewhere + "/etc/DOOR.CFG", door + "/config-link.pdf");
  // The target cards.pdf is never created: the link is refused for being a link, while cards.pdf
  // itself may be written.
  std::filesystem::create_symlink("cards.pdf", (door + "/alias.pdf"));
  // Here the link is in the directory part, so door-alias/CAT1.DAT has to be recognised as lying
  // in the door.
  std::filesystem::create_symlink(door, (elsewhere + "/door-alias"));
  t::writeFile(door + "/old.pdf", "an earlier listing");
  ::mkfifo((elsewhere + "/fifo.pdf").c_str(), 0644);
  ::mkdir((elsewhere + "/listings").c_str(), 0755);
  const std::string config = elsewhere + "/etc/DOOR.CFG";

  const struct {
    std::string output;
    std::string config;
    std::optional<std::string> refusal;  // nothing when the file may be written
  } cases[] = {
      {"CAT1.DAT", "QUORVEL.CFG", "is the name of a card file"},
      {"cat7.dat", "QUORVEL.CFG", "is the name of a card file"},  // not there (yet)
      {"./Cat12.Dat", "QUORVEL.CFG", "is the name of a card file"},
      {door + "/CAT1.DAT", "QUORVEL.CFG", "is the name of a card file"},
      {elsewhere + "/door-alias/CAT1.DAT", "QUORVEL.CFG", "is the name of a card file"},
      {"cards.txt", "QUORVEL.CFG", "is the name of the listing CARDS.TXT"},
      {"quorvel.cfg", config, "is the name of the door's configuration file"},
      {"TALLYRIX.TMP", "QUORVEL.CFG", "is the name of a tallyrix temporary file"},
      {"tallyrix-3.tmp", "QUORVEL.CFG", "is the name of a tallyrix temporary file"},
      {"CAT2.BAK", "QUORVEL.CFG", "is the name of a card file backup"},
      {"cat2.ba9", "QUORVEL.CFG", "is the name of a card file backup"},
      {"Cat3.New", "QUORVEL.CFG", "is the name of a card file the census stages"},
      {"CAT03.NEW", "QUORVEL.CFG", std::nullopt},
      {elsewhere + "/etc/door.cfg", config, "is the door's configuration file"},
      {elsewhere + "/hardlink.pdf", "QUORVEL.CFG", "is another name of CAT1.DAT (the same file)"},
      {"config-link.pdf", config, "is another name of the configuration file"},
      {"alias.pdf", "QUORVEL.CFG", "is a symbolic link; name the file itself"},
      {"cards.pdf", "QUORVEL.CFG", std::nullopt},
      {"old.pdf", "QUORVEL.CFG", std::nullopt},
      {"CAT1.PDF", "QUORVEL.CFG", std::nullopt},
      {"CAT1.BA0", "QUORVEL.CFG", std::nullopt},
      {"CAT01.DAT", "QUORVEL.CFG", std::nullopt},
      {elsewhere + "/CAT1.DAT", "QUORVEL.CFG", std::nullopt},  // another directory's
      {elsewhere + "/no/such/dir/x.pdf", "QUORVEL.CFG", std::nullopt},
      {"/dev/null", "QUORVEL.CFG", "is a special file, not a plain file"},
      {elsewhere + "/fifo.pdf", "QUORVEL.CFG", "is a FIFO, not a plain file"},
      {elsewhere + "/listings", "QUORVEL.CFG", "is a directory, not a plain file"},
  };
  const auto before = testing::snapshot(scratch.path());
  // Bare names in the table, QUORVEL.CFG included, are relative to the door, so this must come
  // before both loops.
  t::WorkingDirectory here(door);
  for (const auto& c : cases) {
    // Comparing optionals checks both ways: an allowed name must give nothing, a refused one its
    // exact wording.
    EXPECT_EQ(refusedOutput(door::systemEnv(), c.output, c.config), c.refusal) << c.output;
  }
  // Every operation the guard makes failed in turn: it answers as before, or refuses and says
  // what failed; a failure never lets a door file through.
  std::uint64_t failed = 0;
  for (const auto& c : cases) {
    // With no fault set, this run only counts the operations, which gives the range of positions
    // to fail.
    t::FaultEnv counting(door::systemEnv());
    refusedOutput(counting, c.output, c.config);
    for (std::uint64_t at = 1; at <= counting.count(); ++at) {
      t::FaultEnv env(door::systemEnv(), {.at = at, .action = t::FaultAction::Fail, .error = EIO});
      const std::optional<std::string> refusal = refusedOutput(env, c.output, c.config);
      // Proves the run got as far as operation `at`; otherwise an unchanged answer would say
      // nothing about failures.
      ASSERT_TRUE(env.failed());
      ++failed;
      if (refusal == c.refusal) continue;
      // For an allowed name a different answer must hold a refusal, so this can only stop on a
      // name that should have been refused. It also protects the dereference below.
      ASSERT_TRUE(refusal.has_value())
          << c.output << " let through with " << t::describe(counting.operations()[at - 1]);
      // rfind from position 0 finding 0 means "starts with"; the detail after the prefix is left
      // open.
      EXPECT_EQ(refusal->rfind("cannot be told apart from the door's files: ", 0), 0u) << *refusal;
    }
  }
  // With 27 cases, at least 28 failures are needed, so a sweep that counted no operations cannot
  // pass unnoticed.
  EXPECT_GT(failed, std::size(cases));
  EXPECT_EQ(testing::snapshot(scratch.path()), before) << "the guard changed something";
}

}  // namespace
}  // namespace cardtool

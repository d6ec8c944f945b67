/*
 * Checks caseless file lookup against real files in scratch directories. The findCaseless tests
 * look up one name in one directory and expect the spelling found there; the resolveCaselessPath
 * tests expect a whole path back with its components corrected, both for absolute paths and for
 * one relative to the working directory.
 */
#include "door/file_names.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <string>
#include <vector>

#include "door/testing/door_fixture.h"

namespace door {
namespace {

using testing::ScratchDir;
using testing::writeFile;
namespace fs = std::filesystem;

TEST(FindCaseless, ExactSpellingFirstElseFirstMatchInByteOrder) {
  struct Case {
    std::vector<std::string> present;
    std::string asked, found;
  };
  // With three inexact spellings present, "Cat1.dat" is expected: 'C' is 0x43 and 'c' 0x63, so it
  // sorts before "cAT1.DAT" and "cat1.dat".
  const std::vector<Case> cases = {
      {{}, "CAT1.DAT", ""},
      {{"CAT1.DAT"}, "CAT1.DAT", "CAT1.DAT"},
      {{"cat1.dat"}, "CAT1.DAT", "cat1.dat"},
      {{"cat1.dat", "CAT1.DAT"}, "CAT1.DAT", "CAT1.DAT"},
      {{"cat1.dat", "Cat1.dat", "cAT1.DAT"}, "CAT1.DAT", "Cat1.dat"},
      {{"CAT10.DAT", "CAT1.DAX"}, "CAT1.DAT", ""},
      {{"tallyrix.TMP"}, "tallyrix.tmp", "tallyrix.TMP"},
      {{"cat1.d\x82t"}, "CAT1.D\x90T", ""},  // only a-z and A-Z fold, not accented letters
  };
  for (const Case& c : cases) {
    ScratchDir dir;
    for (const std::string& name : c.present) writeFile(dir.file(name), "x");
    // No match is not an error: the call must still return 0 and overwrite this marker with an
    // empty name.
    std::string found = "unset";
    EXPECT_EQ(findCaseless(systemEnv(), dir.path(), c.asked, found), 0);
    EXPECT_EQ(found, c.found) << c.asked;
  }
}

TEST(FindCaseless, ReportsADirectoryThatCannotBeListed) {
  std::string found;
  EXPECT_EQ(findCaseless(systemEnv(), "/nonexistent-door-dir", "CAT1.DAT", found), ENOENT);
}

TEST(ResolveCaselessPath, MatchesEachComponentOnlyWhenThePathIsMissing) {
  ScratchDir dir;
  fs::create_directories(dir.file("Bbs/Door"));
  writeFile(dir.file("Bbs/Door/quorvel.cfg"), "cfg");
  writeFile(dir.file("EXACT.CFG"), "exact");
  Env& env = systemEnv();
  EXPECT_EQ(resolveCaselessPath(env, dir.path() + "/BBS/DOOR/QUORVEL.CFG"),
            dir.path() + "/Bbs/Door/quorvel.cfg");
  EXPECT_EQ(resolveCaselessPath(env, dir.file("EXACT.CFG")), dir.file("EXACT.CFG"));
  // A last component that matches nothing stays as asked, while the directory before it is still
  // corrected.
  EXPECT_EQ(resolveCaselessPath(env, dir.path() + "/BBS/NONE.CFG"), dir.path() + "/Bbs/NONE.CFG");
  // The doubled slash comes back as one, and the "." component is kept.
  EXPECT_EQ(resolveCaselessPath(env, dir.path() + "//bbs/./door/QUORVEL.CFG"),
            dir.path() + "/Bbs/./Door/quorvel.cfg");
}

TEST(ResolveCaselessPath, RelativePathsStartInTheWorkingDirectory) {
  ScratchDir dir;
  writeFile(dir.file("quorvel.cfg"), "cfg");
  const testing::WorkingDirectory inDir(dir.path());
  EXPECT_EQ(resolveCaselessPath(systemEnv(), "QUORVEL.CFG"), "quorvel.cfg");
}

}  // namespace
}  // namespace door

// cardtool under the fault seam: every file operation a command makes through the Env is failed
// in turn, and each run ends with a message and a status that says so, never as if it had read
// everything, and the door directory stays as it was.
#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "cardtool/cardtool.h"
#include "cardtool/tests/tool_fixture.h"
#include "door/testing/door_fixture.h"
#include "door/testing/fault_env.h"

namespace cardtool {
namespace {

namespace t = door::testing;
using testing::card;
using testing::runTool;
using testing::withCount;

TEST(FaultSweep, EveryFailedOperationOfEveryCommandIsReportedAndChangesNothing) {
  t::ScratchDir dir;
  testing::writeDoor(dir.path(), {"Restaurants", "Lawyers"},
                     {withCount(2, {card("Beta"), card("Alpha", 0), card("Gamma")}),
                      withCount(1, {card("Delta")})});
  // The second card file behind a symbolic link, so that the sweep reaches the link's probes.
  std::filesystem::rename(dir.file("CAT2.DAT"), dir.file("lawyers.dat"));
  std::filesystem::create_symlink("lawyers.dat", dir.file("CAT2.DAT"));
  const std::map<std::string, std::string> before = testing::snapshot(dir.path());
  const std::vector<std::vector<std::string>> commands = {{"check"},
                                                          {"check", "--json"},
                                                          {"show", "CAT1.DAT"},
                                                          {"export"},
                                                          {"export", "--format", "json", "--all"},
                                                          {"plan", "3"}};
  std::uint64_t failures = 0, absorbed = 0;
  for (const std::vector<std::string>& args : commands) {
    SCOPED_TRACE(args.front() + (args.size() > 1 ? " " + args[1] : ""));
    t::FaultEnv counting(door::systemEnv());
    const t::RunResult clean = runTool(dir.path(), args, {}, &counting);
    // check reports the link as a problem (status 1); the others run clean.
    ASSERT_LE(clean.exitStatus, kExitProblems) << clean.err;
    ASSERT_GT(counting.count(), 0u);
    for (std::uint64_t at = 1; at <= counting.count(); ++at) {
      const t::OperationRecord& operation = counting.operations()[at - 1];
      SCOPED_TRACE(t::describe(operation));
      t::FaultEnv env(door::systemEnv(), {.at = at, .action = t::FaultAction::Fail, .error = EIO});
      const t::RunResult run = runTool(dir.path(), args, {}, &env);
      ASSERT_TRUE(env.failed());
      ++failures;
      EXPECT_EQ(env.openFiles(), 0u) << "a file left open";
      // A run that ends as the clean one gave all of its output: the failure was one that loses
      // nothing (closing a file only read) or that the door's lookup went round (a status
      // failed, the name found by listing the directory). Any other run says what failed.
      if (run.exitStatus == clean.exitStatus && run.out == clean.out) {
        ++absorbed;
        continue;
      }
      EXPECT_GE(run.exitStatus, kExitUsage) << run.out;
      EXPECT_NE((run.out + run.err).find("Input/output error"), std::string::npos)
          << run.out << run.err;
    }
  }
  EXPECT_EQ(testing::snapshot(dir.path()), before);
  std::printf(
      "[fault sweep] cardtool: %llu operations failed in turn, %llu of them without effect on "
      "the output, the door unchanged\n",
      static_cast<unsigned long long>(failures), static_cast<unsigned long long>(absorbed));
}

}  // namespace
}  // namespace cardtool

#include "door/door_config.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>

#include "door/testing/door_fixture.h"
#include "door/testing/fault_env.h"

namespace door {
namespace {

using testing::ScratchDir;
using testing::writeFile;

// Puts the end after each value, the last included, so {"A", "B"} gives "A\r\nB\r\n". A case that
// needs an unterminated last line appends its text to the result.
std::string lines(const std::vector<std::string>& values, const std::string& end = "\r\n") {
  std::string bytes;
  for (const std::string& v : values) bytes += v + end;
  return bytes;
}

std::vector<std::string> leading9() {
  return {"l1", "Provider  ", "l3", "l4", "Title   ", "  Info ", "l7", "l8", "l9"};
}

std::vector<std::string> withNames(std::vector<std::string> names) {
  std::vector<std::string> all = leading9();
  all.insert(all.end(), names.begin(), names.end());
  return all;
}

std::vector<std::string> numberedNames(int count) {
  std::vector<std::string> names;
  for (int i = 1; i <= count; ++i) names.push_back("Cat " + std::to_string(i));
  return names;
}

struct CategoryCase {
  const char* what;
  std::string bytes;
  std::vector<std::string> expected;
};

TEST(ParseDoorConfig, CategoryListEndsWhereItShould) {
  // A name made of spaces is trimmed to "" yet stays in the list, while a line with nothing on it
  // ends the list. The test for the end therefore has to look at the line before it is trimmed.
  const std::vector<CategoryCase> cases = {
      {"nine lines, no categories", lines(leading9()), {}},
      {"empty line 10", lines(withNames({"", "Ignored"})), {}},
      {"empty line after two names", lines(withNames({"A", "B", "", "C"})), {"A", "B"}},
      {"thirty names then more", lines(withNames([] {
         auto n = numberedNames(30);
         n.push_back("31st");
         n.push_back("");
         return n;
       }())),
       numberedNames(30)},
      {"thirty-one names, no empty line", lines(withNames(numberedNames(31))), numberedNames(30)},
      {"spaces-only name is an empty name", lines(withNames({"A", "   ", "B"})), {"A", "", "B"}},
      {"trailing spaces trimmed, leading and tabs kept",
       lines(withNames({"  Lead", "Tab\t ", "Both  "})),
       {"  Lead", "Tab\t", "Both"}},
      {"last line without a line end", lines(withNames({"A"})) + "Last", {"A", "Last"}},
      {"LF line ends", lines(withNames({"A", "B"}), "\n"), {"A", "B"}},
      {"only one CR before LF dropped", lines(leading9()) + "A\r\r\n", {"A\r"}},
      {"CR alone is no line end", lines(leading9()) + "A\rB\r\n", {"A\rB"}},
      {"Ctrl-Z ending the file is no part of a line", lines(withNames({"A"})) + "\x1a", {"A"}},
      {"Ctrl-Z ending an unterminated line", lines(leading9()) + "A\x1a", {"A"}},
      {"Ctrl-Z inside the file is text", lines(withNames({"A\x1a", "B"})), {"A\x1a", "B"}},
      {"commas and quotes are part of a name",
       lines(withNames({"\"Cars, Trucks\""})),
       {"\"Cars, Trucks\""}},
  };
  for (const CategoryCase& c : cases) {
    const ConfigResult r = parseDoorConfig(c.bytes);
    ASSERT_TRUE(r.ok) << c.what << ": " << r.reason;
    EXPECT_EQ(r.config.categoryNames, c.expected) << c.what;
  }
}

TEST(ParseDoorConfig, TellsWhetherNamesAfterTheThirtiethWereLeftOut) {
  const auto thirtyThen = [](std::vector<std::string> after) {
    std::vector<std::string> names = numberedNames(30);
    names.insert(names.end(), after.begin(), after.end());
    return lines(withNames(names));
  };
  const struct {
    const char* what;
    std::string bytes;
    bool ignored;
  } cases[] = {
      {"thirty names and the end of the file", thirtyThen({}), false},
      {"thirty names and an empty line", thirtyThen({"", "After"}), false},
      {"a 31st name", thirtyThen({"31st"}), true},
      {"a 31st name without a line end", thirtyThen({}) + "31st", true},
      {"a 31st name of spaces", thirtyThen({"   "}), true},
      {"an empty line ends the list before 30", lines(withNames({"A", "", "B"})), false},
  };
  for (const auto& c : cases) {
    const ConfigResult r = parseDoorConfig(c.bytes);
    ASSERT_TRUE(r.ok) << c.what;
    EXPECT_EQ(r.namesIgnored, c.ignored) << c.what;
  }
  // The reader, which stops early, reads far enough to tell.
  ScratchDir dir;
  writeFile(dir.file("QUORVEL.CFG"), thirtyThen({"31st", "32nd"}));
  const ConfigResult read = readDoorConfig(systemEnv(), dir.file("QUORVEL.CFG"));
  ASSERT_TRUE(read.ok);
  EXPECT_EQ(read.config.categoryNames, numberedNames(30));
  EXPECT_TRUE(read.namesIgnored);
}

TEST(ParseDoorConfig, TakesLinesTwoFiveAndSixRightTrimmed) {
  const ConfigResult r = parseDoorConfig(lines(leading9()));
  ASSERT_TRUE(r.ok);
  EXPECT_EQ(r.config.providerName, "Provider");
  EXPECT_EQ(r.config.listingTitle, "Title");
  EXPECT_EQ(r.config.providerInfo, "  Info");
}

TEST(ParseDoorConfig, EmptyLeadingLineIsAnEmptyValue) {
  std::vector<std::string> values = leading9();
  values[1] = "";
  values[2] = "";
  const ConfigResult r = parseDoorConfig(lines(values) + "Cars\r\n");
  ASSERT_TRUE(r.ok);
  EXPECT_EQ(r.config.providerName, "");
  EXPECT_EQ(r.config.listingTitle, "Title");
  EXPECT_EQ(r.config.categoryNames, std::vector<std::string>{"Cars"});
}

TEST(ParseDoorConfig, FewerThanNineLinesFails) {
  // A Ctrl-Z at the end of the file is not a line: it does not turn eight lines into nine. The
  // megabyte without a line end is a single line, however long.
  const std::vector<std::string> shortFiles = {
      "",
      "\x1a",
      lines({"1", "2", "3", "4", "5", "6", "7", "8"}),
      lines({"1", "2", "3", "4", "5", "6", "7", "8"}) + "\x1a",
      std::string(1 << 20, 'x'),  // one line of a megabyte
  };
  for (const std::string& bytes : shortFiles) {
    const ConfigResult r = parseDoorConfig(bytes);
    EXPECT_FALSE(r.ok) << bytes.size() << " bytes";
    EXPECT_FALSE(r.reason.empty());
  }
  // Nine lines, the last without its line end, are enough.
  EXPECT_TRUE(parseDoorConfig("1\r\n2\r\n3\r\n4\r\n5\r\n6\r\n7\r\n8\r\n9").ok);
}

TEST(ReadDoorConfig, ReportsFilesThatCannotBeUsed) {
  ScratchDir dir;
  std::filesystem::create_directory(dir.file("ADIR.CFG"));
  writeFile(dir.file("SHORT.CFG"), "only\r\nthree\r\nlines\r\n");
  for (const std::string name : {"MISSING.CFG", "ADIR.CFG", "SHORT.CFG"}) {
    const ConfigResult r = readDoorConfig(systemEnv(), dir.file(name));
    EXPECT_FALSE(r.ok) << name;
    EXPECT_FALSE(r.reason.empty()) << name;
  }
  EXPECT_EQ(readDoorConfig(systemEnv(), dir.file("MISSING.CFG")).reason,
            "No such file or directory");
  EXPECT_EQ(readDoorConfig(systemEnv(), dir.file("ADIR.CFG")).reason, "Is a directory");
}

// A blocking open of a FIFO for reading waits until some process opens it for writing, so a
// regression here would show as a hang, not as a failed check. "Illegal seek" is the text for
// ESPIPE, which a read at an offset gets on a pipe.
TEST(ReadDoorConfig, AFifoFailsAtOnceInsteadOfWaitingForAWriter) {
  ScratchDir dir;
  ASSERT_EQ(::mkfifo(dir.file("PIPE.CFG").c_str(), 0644), 0);
  const ConfigResult r = readDoorConfig(systemEnv(), dir.file("PIPE.CFG"));
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.reason, "Illegal seek");
}

TEST(ReadDoorConfig, MatchesEveryPathComponentWithoutRegardToCase) {
  ScratchDir dir;
  std::filesystem::create_directory(dir.file("bbs"));
  writeFile(dir.file("bbs/quorvel.cfg"), lines(withNames({"Cars"})));
  // The command tail arrives upper-cased: both the directory and the file must be found.
  const ConfigResult r = readDoorConfig(systemEnv(), dir.path() + "/BBS/QUORVEL.CFG");
  ASSERT_TRUE(r.ok) << r.reason;
  EXPECT_EQ(r.config.categoryNames, std::vector<std::string>{"Cars"});
}

TEST(ReadDoorConfig, NameAsTypedWinsOverOtherSpellings) {
  ScratchDir dir;
  // Needs a case-sensitive file system: elsewhere the second write would replace the first file
  // and the test would read Lower.
  writeFile(dir.file("QUORVEL.CFG"), lines(withNames({"Upper"})));
  writeFile(dir.file("quorvel.cfg"), lines(withNames({"Lower"})));
  const ConfigResult r = readDoorConfig(systemEnv(), dir.file("QUORVEL.CFG"));
  ASSERT_TRUE(r.ok);
  EXPECT_EQ(r.config.categoryNames, std::vector<std::string>{"Upper"});
}

TEST(ReadDoorConfig, StopsReadingOnceTheCategoryListEnds) {
  ScratchDir dir;
  // The empty line ends the list; megabytes of lines after it must not be read.
  std::string bytes = lines(withNames({"A", ""}));
  // 8,388,608 bytes without a line end: reading on in blocks of 64 KiB would take more than 128
  // reads instead of one.
  bytes += std::string(8 << 20, 'z');
  writeFile(dir.file("BIG.CFG"), bytes);
  testing::FaultEnv env(systemEnv());
  const ConfigResult r = readDoorConfig(env, dir.file("BIG.CFG"));
  ASSERT_TRUE(r.ok) << r.reason;
  EXPECT_EQ(r.config.categoryNames, std::vector<std::string>{"A"});
  const auto reads = std::count_if(env.operations().begin(), env.operations().end(),
                                   [](const testing::OperationRecord& op) {
                                     return op.operation == testing::Operation::ReadAt;
                                   });
  EXPECT_EQ(reads, 1);  // the first 64 KiB hold every value
}

}  // namespace
}  // namespace door

namespace door {
namespace {

// Runs once without a fault to learn how many operations the reader makes, then once per operation
// with a fresh FaultEnv that fails just that one. The positions match only if the runs make the
// same operations in the same order, so the file must not change in between.
TEST(ReadDoorConfig, EveryFailedOperationIsReportedWithItsReason) {
  ScratchDir dir;
  writeFile(dir.file("QUORVEL.CFG"), lines(withNames({"A"})));
  testing::FaultEnv dryRun(systemEnv());
  ASSERT_TRUE(readDoorConfig(dryRun, dir.file("QUORVEL.CFG")).ok);
  for (std::uint64_t at = 1; at <= dryRun.count(); ++at) {
    // Positions in a plan count from 1, while the vector of records starts at 0. Close and Status
    // are skipped, so the test makes no claim about how the reader takes a failure of those two.
    const testing::Operation op = dryRun.operations()[at - 1].operation;
    if (op == testing::Operation::Close || op == testing::Operation::Status) continue;
    testing::FaultEnv env(systemEnv(),
                          {.at = at, .action = testing::FaultAction::Fail, .error = EIO});
    const ConfigResult r = readDoorConfig(env, dir.file("QUORVEL.CFG"));
    EXPECT_FALSE(r.ok) << testing::describe(dryRun.operations()[at - 1]);
    EXPECT_EQ(r.reason, "Input/output error");
  }
}

}  // namespace
}  // namespace door

// Bad inputs run end to end through the built tallyrix and pagewell: each case ends with its
// own message and exit status, and no card is lost: every card file is left byte for byte as
// it was or, after a completed sort, holds its header and its cards in order.
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "door/card_file.h"
#include "door/testing/door_fixture.h"
#include "door/testing/fat_mount.h"
#include "door/testing/reference_sort.h"
#include "door/text.h"

namespace {

using door::testing::CardSpec;
using door::testing::kTrapLine;
using door::testing::readFile;
using door::testing::ScratchDir;
using door::testing::writeFile;

constexpr std::size_t kRecord = door::kRecordSize;

std::string cardFile(std::int16_t headerCount, int cards, int inactiveEvery = 0) {
  std::vector<door::CardRecord> records;
  for (int i = 0; i < cards; ++i) {
    CardSpec card;
    card.status = inactiveEvery > 0 && i % inactiveEvery == inactiveEvery - 1 ? 0 : 1;
    // Names in an order of their own, none starting with "The ".
    card.businessName = "Firm " + std::to_string((i * 7919) % 10007);
    card.cardName = "Owner " + std::to_string(i);
    records.push_back(door::testing::makeCard(card));
  }
  return door::testing::cardFileBytes(door::testing::makeHeader(headerCount), records);
}

std::string upper(std::string_view text) { return door::upperAscii(text); }

std::string configWith(const std::vector<std::string>& names) {
  return door::testing::configBytes("Quorvel Cards BBS", "Cards of the Month", "Node 1", names);
}

// The door a case starts from: two categories, CAT1.DAT with an inactive card among five, and
// CAT2.DAT with three.
void standardDoor(const std::string& dir) {
  writeFile(dir + "/QUORVEL.CFG", configWith({"Restaurants", "Lawyers"}));
  writeFile(dir + "/CAT1.DAT", cardFile(4, 5, 3));
  writeFile(dir + "/CAT2.DAT", cardFile(3, 3));
}

// Every entry of the directory: a file's bytes, a link's target, a directory's or a FIFO's
// mark (a FIFO is never opened here, which would wait for a writer).
std::map<std::string, std::string> snapshot(const std::string& dir) {
  std::map<std::string, std::string> entries;
  for (const std::string& name : door::testing::listDir(dir)) {
    const std::string path = dir + "/" + name;
    struct stat st {};
    ::lstat(path.c_str(), &st);
    if (S_ISLNK(st.st_mode)) {
      char target[4096];
      const ssize_t n = ::readlink(path.c_str(), target, sizeof target);
      entries[name] = "link to " + std::string(target, n > 0 ? static_cast<std::size_t>(n) : 0);
    } else if (S_ISDIR(st.st_mode)) {
      entries[name] = "directory";
    } else if (S_ISFIFO(st.st_mode)) {
      entries[name] = "FIFO";
    } else {
      entries[name] = readFile(path);
    }
  }
  return entries;
}

bool isCardFileName(const std::string& name) {
  const std::string up = upper(name);
  return up.size() > 7 && up.starts_with("CAT") && up.ends_with(".DAT");
}

struct Expect {
  int status;
  std::string out;  // a text the console shows; empty when it is to show nothing at all
  std::string err;  // a text of the line on standard error; empty when none is expected
};

// Runs one utility and checks its outcome and that nothing was lost: every entry of the
// directory is as before, except card files a completed sort replaced by their sorted image,
// the card files a census creates, and the listing of a print run.
void runAndCheck(const std::string& what, const std::string& dir, bool sort, const Expect& expect,
                 const std::vector<std::string>& runAs = {}, int timeoutSeconds = 60) {
  SCOPED_TRACE(what + (sort ? ", tallyrix" : ", pagewell"));
  const std::map<std::string, std::string> before = snapshot(dir);
  std::vector<std::string> args = runAs;
  args.push_back(door::testing::builtProgram(sort ? "TALLYRIX" : "PAGEWELL"));
  args.push_back("QUORVEL.CFG");
  if (sort) args.push_back("3");
  const std::string program = args.front();
  args.erase(args.begin());
  door::testing::RunOptions options;
  options.workingDirectory = dir;
  options.timeoutSeconds = timeoutSeconds;
  const door::testing::RunResult run = door::testing::runProgram(program, args, options);
  EXPECT_EQ(run.exitStatus, expect.status) << run.out << run.err;
  if (expect.out.empty()) {
    EXPECT_EQ(run.out, "");
  } else {
    EXPECT_NE(run.out.find(expect.out), std::string::npos) << run.out;
  }
  if (expect.err.empty()) {
    EXPECT_EQ(run.err, "");
  } else {
    EXPECT_NE(run.err.find(expect.err), std::string::npos) << run.err;
  }
  if (expect.status == 3) {
    EXPECT_NE(run.out.find(kTrapLine), std::string::npos) << run.out;
  }

  const std::map<std::string, std::string> after = snapshot(dir);
  for (const auto& [name, content] : before) {
    const auto now = after.find(name);
    ASSERT_NE(now, after.end()) << name << " is gone";
    if (now->second == content) continue;
    // A sort by business name (method 3), worked out by the reference.
    const std::optional<std::string> sorted = door::testing::referenceSort(content, 3);
    EXPECT_TRUE(sort && run.exitStatus == 0 && isCardFileName(name) && sorted &&
                now->second == *sorted)
        << name << " changed into something that is neither it nor its sorted image";
  }
  for (const auto& [name, content] : after) {
    if (before.count(name)) continue;
    const bool createdByCensus =
        isCardFileName(name) && content.size() == kRecord &&
        door::decodeStatus(reinterpret_cast<const unsigned char*>(content.data())) == 0;
    // A print run that failed keeps what it wrote of its listing.
    const bool listing =
        !sort && name == "CARDS.TXT" && (run.exitStatus == 0 || run.exitStatus == 3);
    EXPECT_TRUE(createdByCensus || listing) << name << " was left behind";
  }
}

struct BadInput {
  const char* what;
  std::function<void(const std::string& dir)> setup;  // applied to the standard door
  std::optional<Expect> tallyrix, pagewell;
  // A run that waits on a FIFO is killed by then and fails its row.
  int timeoutSeconds = 60;
};

// Puts a FIFO in place of a file of the door.
std::function<void(const std::string&)> fifoAs(const char* name) {
  return [name](const std::string& dir) {
    const std::string path = dir + "/" + name;
    ::unlink(path.c_str());
    ::mkfifo(path.c_str(), 0644);
  };
}

const std::string kConfigShort = "; at least 9 are needed";

std::vector<BadInput> badInputs() {
  const auto replace = [](const char* name, std::string bytes) {
    return [name, bytes](const std::string& dir) { writeFile(dir + "/" + name, bytes); };
  };
  std::string garbage;
  for (std::uint32_t x = 12345, i = 0; i < 4096; ++i) {
    x = x * 1103515245u + 12345u;
    const char c = static_cast<char>(x >> 24);
    if (c != '\n') garbage += c;
  }
  std::string nineLines = configWith({});
  nineLines.resize(nineLines.size() - 2);  // the ninth line without its line end
  std::string unbroken;
  for (int i = 1; i <= 9; ++i) unbroken += "line " + std::to_string(i);
  const Expect noNeed{0, "There is no need to sort records", ""};
  const Expect noCards{0, "There are no active cards to print", ""};
  const Expect sorted{0, "Restaurants - SORTED", ""};
  const Expect listed{0, "DONE", ""};
  const auto trap = [](const std::string& err) { return Expect{3, kTrapLine, err}; };
  constexpr int kPrompt = 10;  // seconds; the run is over in a fraction of one

  return {
      {"configuration file is a directory",
       [](const std::string& dir) {
         ::unlink((dir + "/QUORVEL.CFG").c_str());
         ::mkdir((dir + "/QUORVEL.CFG").c_str(), 0755);
       },
       Expect{2, "", "QUORVEL.CFG: Is a directory"}, Expect{2, "", "QUORVEL.CFG: Is a directory"}},
      {"configuration file is empty", replace("QUORVEL.CFG", ""),
       Expect{2, "", "holds 0 lines" + kConfigShort},
       Expect{2, "", "holds 0 lines" + kConfigShort}},
      {"configuration file is binary garbage", replace("QUORVEL.CFG", garbage),
       Expect{2, "", kConfigShort}, Expect{2, "", kConfigShort}},
      {"configuration file is one line of a megabyte",
       replace("QUORVEL.CFG", std::string(1 << 20, 'x') + "\r\n"),
       Expect{2, "", "holds 1 line" + kConfigShort}, Expect{2, "", "holds 1 line" + kConfigShort}},
      {"configuration file is nine lines without line ends", replace("QUORVEL.CFG", unbroken),
       Expect{2, "", "holds 1 line" + kConfigShort}, Expect{2, "", "holds 1 line" + kConfigShort}},
      {"configuration file is a FIFO", fifoAs("QUORVEL.CFG"),
       Expect{2, "", "QUORVEL.CFG: Illegal seek"}, Expect{2, "", "QUORVEL.CFG: Illegal seek"},
       kPrompt},
      {"configuration file's ninth line has no line end", replace("QUORVEL.CFG", nineLines), noNeed,
       noCards},
      {"card file is a directory",
       [](const std::string& dir) {
         ::unlink((dir + "/CAT1.DAT").c_str());
         ::mkdir((dir + "/CAT1.DAT").c_str(), 0755);
       },
       trap("CAT1.DAT: Is a directory"), trap("CAT1.DAT: Is a directory")},
      {"card file is a FIFO", fifoAs("CAT1.DAT"), trap("CAT1.DAT: Illegal seek"),
       trap("CAT1.DAT: Illegal seek"), kPrompt},
      {"card file is empty", replace("CAT1.DAT", ""),
       Expect{0, "Restaurants - No need to sort.", ""}, listed},
      {"card file is 1 byte", replace("CAT1.DAT", "\x05"),
       Expect{0, "Restaurants - No need to sort.", ""}, listed},
      {"card file is 603 bytes", replace("CAT1.DAT", cardFile(2, 0) + "\x01"), sorted, listed},
      {"header count far larger than the records", replace("CAT1.DAT", cardFile(30000, 5, 3)),
       sorted, listed},
      // -5 and 3 make a total below 2: nothing is sorted, yet the 3 cards are listed.
      {"header count negative", replace("CAT1.DAT", cardFile(-5, 5, 3)), noNeed, listed},
      {"header count 32767 over 32767 cards", replace("CAT1.DAT", cardFile(32767, 32767)), sorted,
       Expect{0, "Printing 32770 of 32770", ""}},
      {"card file is a symbolic link",
       [](const std::string& dir) {
         ::rename((dir + "/CAT1.DAT").c_str(), (dir + "/real1.dat").c_str());
         EXPECT_EQ(::symlink("real1.dat", (dir + "/CAT1.DAT").c_str()), 0) << std::strerror(errno);
       },
       trap("CAT1.DAT: is a symbolic link"), listed},
      // The census neither creates the file it points to nor replaces the link.
      {"card file is a symbolic link to nothing",
       [](const std::string& dir) {
         ::unlink((dir + "/CAT1.DAT").c_str());
         EXPECT_EQ(::symlink("gone.dat", (dir + "/CAT1.DAT").c_str()), 0) << std::strerror(errno);
       },
       trap("CAT1.DAT: is a symbolic link to gone.dat, which does not exist; no card file "
            "created, the link left as it is"),
       trap("CAT1.DAT: is a symbolic link to gone.dat, which does not exist; no card file "
            "created, the link left as it is")},
      {"CARDS.TXT is a directory",
       [](const std::string& dir) { ::mkdir((dir + "/CARDS.TXT").c_str(), 0755); }, sorted,
       trap(
           "CARDS.TXT: is a directory, not a plain file; no listing written, it is left as it is")},
      {"CARDS.TXT is a FIFO", fifoAs("CARDS.TXT"), sorted,
       trap("CARDS.TXT: is a FIFO, not a plain file; no listing written, it is left as it is"),
       kPrompt},
      // The listing is never written through a link: the link and its target stay as they are.
      {"CARDS.TXT is a symbolic link",
       [](const std::string& dir) {
         writeFile(dir + "/notes.txt", "the sysop's notes\r\n");
         EXPECT_EQ(::symlink("notes.txt", (dir + "/CARDS.TXT").c_str()), 0) << std::strerror(errno);
       },
       sorted, trap("CARDS.TXT: is a symbolic link; no listing written")},
      // Emptying it would empty the cards; the sort replaces CAT1.DAT and leaves the old name.
      {"CARDS.TXT is a second name of CAT1.DAT",
       [](const std::string& dir) {
         EXPECT_EQ(::link((dir + "/CAT1.DAT").c_str(), (dir + "/CARDS.TXT").c_str()), 0)
             << std::strerror(errno);
       },
       sorted,
       trap("CARDS.TXT: has 2 names (hard links), and emptying it would empty them all; no "
            "listing written, it is left as it is")},
  };
}

TEST(BadInput, EachEndsWithItsMessageAndStatusAndLosesNothing) {
  for (const BadInput& c : badInputs()) {
    for (const bool sort : {true, false}) {
      const std::optional<Expect>& expect = sort ? c.tallyrix : c.pagewell;
      if (!expect) continue;
      ScratchDir scratch;
      standardDoor(scratch.path());
      c.setup(scratch.path());
      runAndCheck(c.what, scratch.path(), sort, *expect, {}, c.timeoutSeconds);
    }
  }
}

door::testing::RunResult runIn(const std::string& dir, bool sort,
                               const std::vector<std::string>& tail) {
  door::testing::RunOptions options;
  options.workingDirectory = dir;
  return door::testing::runProgram(door::testing::builtProgram(sort ? "TALLYRIX" : "PAGEWELL"),
                                   tail, options);
}

std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  for (std::size_t start = 0; start < text.size();) {
    const std::size_t end = std::min(text.find('\n', start), text.size());
    out.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

// Run from the wrong directory, each utility's census creates the card files there, as the
// door's own first run relies on, and names each one on standard error.
TEST(BadInput, CensusNamesEveryCardFileItCreates) {
  ScratchDir scratch;
  const std::string door = scratch.file("door"), home = scratch.file("home");
  ::mkdir(door.c_str(), 0755);
  ::mkdir(home.c_str(), 0755);
  standardDoor(door);
  writeFile(home + "/CAT2.DAT", cardFile(0, 0));  // present: not created, not named
  for (const bool sort : {true, false}) {
    SCOPED_TRACE(sort ? "tallyrix" : "pagewell");
    ::unlink((home + "/CAT1.DAT").c_str());
    std::vector<std::string> tail = {door + "/QUORVEL.CFG"};
    if (sort) tail.push_back("3");
    const door::testing::RunResult run = runIn(home, sort, tail);
    EXPECT_EQ(run.exitStatus, 0) << run.out << run.err;
    EXPECT_NE(run.out.find(sort ? "There is no need to sort records"
                                : "There are no active cards to print"),
              std::string::npos)
        << run.out;
    const std::string program = sort ? "tallyrix" : "pagewell";
    EXPECT_EQ(lines(run.err),
              std::vector<std::string>{program + ": CAT1.DAT: created with no cards, as category 1 "
                                                 "had no card file in this directory"});
    EXPECT_EQ(readFile(home + "/CAT1.DAT"), door::testing::recordBytes(door::newHeaderRecord()));
    // A second run creates nothing and says nothing.
    const door::testing::RunResult again = runIn(home, sort, tail);
    EXPECT_EQ(again.exitStatus, 0);
    EXPECT_EQ(again.err, "");
  }
}

// With quorvel.cfg and QUORVEL.CFG side by side, each utility reads the one spelled as typed;
// a spelling that matches neither exactly still finds one without regard to case.
TEST(BadInput, ConfigurationIsLookedUpAsTypedFirst) {
  ScratchDir scratch;
  const std::string dir = scratch.path();
  writeFile(dir + "/QUORVEL.CFG",
            door::testing::configBytes("Upper BBS", "Upper Title", "Node 1", {"Upper category"}));
  writeFile(dir + "/quorvel.cfg",
            door::testing::configBytes("Lower BBS", "Lower Title", "Node 1", {"Lower category"}));
  writeFile(dir + "/CAT1.DAT", cardFile(3, 3));
  struct Case {
    const char* typed;
    const char* reads;  // "Upper" or "Lower"
  };
  for (const Case& c :
       {Case{"quorvel.cfg", "Lower"}, Case{"QUORVEL.CFG", "Upper"}, Case{"Quorvel.Cfg", "Upper"}}) {
    SCOPED_TRACE(c.typed);
    const std::string other = std::string(c.reads) == "Upper" ? "Lower" : "Upper";
    const door::testing::RunResult sort = runIn(dir, true, {c.typed, "3"});
    EXPECT_EQ(sort.exitStatus, 0) << sort.out << sort.err;
    EXPECT_NE(sort.out.find(std::string(c.reads) + " category - SORTED"), std::string::npos)
        << sort.out;
    const door::testing::RunResult print = runIn(dir, false, {c.typed});
    EXPECT_EQ(print.exitStatus, 0) << print.out << print.err;
    const std::string listing = readFile(dir + "/CARDS.TXT");
    EXPECT_NE(listing.find(std::string(c.reads) + " Title"), std::string::npos);
    EXPECT_EQ(listing.find(other + " Title"), std::string::npos);
  }
  // The usage screens still echo the tail upper-cased.
  const door::testing::RunResult usage = runIn(dir, true, {"quorvel.cfg", "33"});
  EXPECT_EQ(usage.exitStatus, 1);
  EXPECT_NE(usage.out.find("Parameters you specified: QUORVEL.CFG 33"), std::string::npos)
      << usage.out;
}

// Root passes permission bits, so as root the read-only cases run as the unprivileged user
// nobody; any other user runs them directly.
std::vector<std::string> asNobody() {
  return {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"};
}

bool nobodyCanRun(const std::string& dir) {
  if (::access("/usr/bin/setpriv", X_OK) != 0) return false;
  const door::testing::RunResult probe = door::testing::runProgram(
      "/usr/bin/setpriv",
      {"--reuid=65534", "--regid=65534", "--clear-groups", "/bin/sh", "-c",
       "test \"$(id -u)\" = 65534 && test -x \"$0\" && cd \"$1\" && ! touch x 2>/dev/null",
       door::testing::builtProgram("TALLYRIX"), dir},
      {});
  return probe.exitStatus == 0;
}

TEST(BadInput, ReadOnlyWorkingDirectoryEndsInTheTrapAndCreatesNothing) {
  struct Case {
    const char* what;
    bool missingCardFile;  // the census would have to create CAT2.DAT
  };
  for (const Case& c : {Case{"read-only directory, a card file missing", true},
                        Case{"read-only directory, every card file present", false}}) {
    ScratchDir scratch;
    const std::string dir = scratch.file("door");
    ::mkdir(dir.c_str(), 0755);
    standardDoor(dir);
    if (c.missingCardFile) ::unlink((dir + "/CAT2.DAT").c_str());
    ::chmod(scratch.path().c_str(), 0755);
    ::chmod(dir.c_str(), 0555);
    const bool root = ::geteuid() == 0;
    if (root && !nobodyCanRun(dir)) {
      ::chmod(dir.c_str(), 0755);
      GTEST_SKIP() << "cannot run the utilities as user 65534 through setpriv here, so a "
                      "read-only directory cannot be shown to stop them";
    }
    if (!root && ::access(dir.c_str(), W_OK) == 0) {
      ::chmod(dir.c_str(), 0755);
      GTEST_SKIP() << "a directory of mode 0555 is still writable here, so a read-only "
                      "directory cannot be shown to stop them";
    }
    const std::vector<std::string> runAs = root ? asNobody() : std::vector<std::string>{};
    const Expect tallyrix{
        3, kTrapLine,
        c.missingCardFile ? "CAT2.DAT: Permission denied" : "tallyrix1.tmp: Permission denied"};
    const Expect pagewell{
        3, kTrapLine,
        c.missingCardFile ? "CAT2.DAT: Permission denied" : "CARDS.TXT: Permission denied"};
    runAndCheck(c.what, dir, true, tallyrix, runAs);
    runAndCheck(c.what, dir, false, pagewell, runAs);
    EXPECT_EQ(door::testing::fileExists(dir + "/CAT2.DAT"), !c.missingCardFile);
    // Writable again, so that the scratch directory can be removed by a user who is not root.
    ::chmod(dir.c_str(), 0755);
  }
}

struct Ownership {
  unsigned owner, group, mode;
  bool operator==(const Ownership&) const = default;
};

Ownership ownershipOf(const std::string& path) {
  struct stat st {};
  ::lstat(path.c_str(), &st);
  return {st.st_uid, st.st_gid, st.st_mode & 07777u};
}

std::ostream& operator<<(std::ostream& out, const Ownership& o) {
  return out << o.owner << ":" << o.group << " mode " << std::oct << o.mode << std::dec;
}

// A door directory shared through a group (0775 door:door), sorted by a sysop who is not root
// but a member of the door's group: user nobody with group daemon, the door being daemon
// (uid 1, its own group 1). The group is kept; where the door reaches a card file through its
// owner's permissions, or the group cannot be kept, the card file is left unsorted.
TEST(BadInput, ASysopWhoIsNotRootKeepsTheGroupOrLeavesTheCardFileUnsorted) {
  if (::geteuid() != 0)
    GTEST_SKIP() << "needs root, to give the door's files to one user and run as another";
  if (::access("/usr/bin/setpriv", X_OK) != 0)
    GTEST_SKIP() << "setpriv is missing, so the sort cannot be run as another user";
  const passwd* door = ::getpwuid(1);
  if (door == nullptr || door->pw_gid != 1)
    GTEST_SKIP() << "no user 1 whose own group is group 1 (daemon) to stand for the door";
  const std::vector<std::string> sysop = {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534",
                                          "--groups=1"};
  constexpr unsigned kSysop = 65534, kDoor = 1, kOtherGroup = 2;
  struct Case {
    const char* what;
    Ownership files;
    Expect expect;
    std::optional<Ownership> sortedAs;  // none: every card file left as it was
  };
  const Case cases[] = {
      {"files 0664 of the door, which writes through its group",
       {kDoor, kDoor, 0664},
       {0, "Restaurants - SORTED", ""},
       Ownership{kSysop, kDoor, 0664}},
      {"files 0660 of the door, which others cannot read",
       {kDoor, kDoor, 0660},
       {0, "Lawyers - SORTED", ""},
       Ownership{kSysop, kDoor, 0660}},
      {"files 0644 of the door, which writes through its owner's permissions",
       {kDoor, kDoor, 0644},
       {4, "Restaurants - NOT SORTED",
        "tallyrix: CAT1.DAT: left unsorted: its owner, user 1, reaches it through the owner's "
        "permissions, and only root can give a file to another user"},
       std::nullopt},
      {"files 0664 of the sysop in a group the sysop is not a member of",
       {kSysop, kOtherGroup, 0664},
       {4, "Lawyers - NOT SORTED",
        "tallyrix: CAT2.DAT: left unsorted: its group, group 2, reaches it through the group's "
        "permissions, and this user is not a member of that group"},
       std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ScratchDir scratch;
    ::chmod(scratch.path().c_str(), 0755);
    const std::string dir = scratch.file("door");
    ::mkdir(dir.c_str(), 0775);
    standardDoor(dir);
    ASSERT_EQ(::chown(dir.c_str(), kDoor, kDoor), 0);
    ::chmod(dir.c_str(), 0775);
    for (const std::string& name : door::testing::listDir(dir)) {
      const std::string path = dir + "/" + name;
      const bool card = isCardFileName(name);
      ASSERT_EQ(::chown(path.c_str(), card ? c.files.owner : kDoor, card ? c.files.group : kDoor),
                0);
      ::chmod(path.c_str(), card ? c.files.mode : 0644);
    }
    const std::map<std::string, std::string> before = snapshot(dir);
    runAndCheck(c.what, dir, true, c.expect, sysop);
    for (const char* name : {"CAT1.DAT", "CAT2.DAT"}) {
      const std::string path = dir + "/" + name;
      if (c.sortedAs) {
        EXPECT_EQ(ownershipOf(path), *c.sortedAs) << name;
        EXPECT_EQ(readFile(path), door::testing::referenceSort(before.at(name), 3).value()) << name;
      } else {
        EXPECT_EQ(ownershipOf(path), c.files) << name;
        EXPECT_EQ(readFile(path), before.at(name)) << name;
      }
    }
    EXPECT_FALSE(door::testing::fileExists(dir + "/tallyrix.tmp"));
  }
}

std::optional<std::string> attribute(const std::string& path, const char* name) {
  std::string value(4096, '\0');
  const ssize_t n = ::lgetxattr(path.c_str(), name, value.data(), value.size());
  if (n < 0) return std::nullopt;
  value.resize(static_cast<std::size_t>(n));
  return value;
}

// A sort gives the new card file exactly the ACL and the attributes of the old one: a card
// file with an ACL entry for the door user, mode 0640 (the ACL's mask of read and write shows
// as the group's bits, 0660), and Samba's DOS attributes keeps them all; a card file without
// an ACL in a directory whose default ACL gives user 1 read and write (added after the file
// was made) gets none, though the new file takes that ACL from the directory.
TEST(BadInput, SortKeepsTheAclAndTheExtendedAttributesOfACardFileAndAddsNone) {
  const struct {
    const char* what;
    const char* aclOn;  // "file": the card file's own ACL; "directory": the default ACL
    bool dosAttributes;
    unsigned mode;  // the card file's mode before and after
  } cases[] = {
      {"card file with an ACL and user.DOSATTRIB", "file", true, 0660},
      {"card file without an ACL, the directory with a default ACL", "directory", false, 0640},
  };
  const std::string acl = door::testing::userOneAcl();
  const std::string dosAttributes("\x00\x00\x04\x00\x04\x00\x00\x00\x11\x00\x00\x00", 12);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ScratchDir scratch;
    const std::string dir = scratch.path();
    standardDoor(dir);
    const std::string card = dir + "/CAT1.DAT";
    ::chmod(card.c_str(), 0640);
    const bool onFile = std::string_view(c.aclOn) == "file";
    const std::string aclPath = onFile ? card : dir;
    const char* aclName = onFile ? "system.posix_acl_access" : "system.posix_acl_default";
    if (::lsetxattr(aclPath.c_str(), aclName, acl.data(), acl.size(), 0) != 0)
      GTEST_SKIP() << "this file system takes no ACL (" << std::strerror(errno) << ")";
    if (c.dosAttributes && ::lsetxattr(card.c_str(), "user.DOSATTRIB", dosAttributes.data(),
                                       dosAttributes.size(), 0) != 0)
      GTEST_SKIP() << "this file system takes no user attributes (" << std::strerror(errno) << ")";
    const Ownership was = ownershipOf(card);
    ASSERT_EQ(was.mode, c.mode) << "with an ACL, its mask shows as the group's bits";
    const std::optional<std::string> storedAcl = attribute(card, "system.posix_acl_access");
    ASSERT_EQ(storedAcl.has_value(), onFile);
    const std::string original = readFile(card);

    runAndCheck(c.what, dir, true, {0, "Restaurants - SORTED", ""});
    EXPECT_EQ(readFile(card), door::testing::referenceSort(original, 3).value());
    EXPECT_EQ(ownershipOf(card), was);
    EXPECT_EQ(attribute(card, "system.posix_acl_access"), storedAcl);
    EXPECT_EQ(attribute(card, "user.DOSATTRIB"),
              c.dosAttributes ? std::optional<std::string>(dosAttributes) : std::nullopt);
  }
}

// Every file of a directory, the listing's "As of" line left out (it shows the clock).
std::map<std::string, std::string> doorFiles(const std::string& dir) {
  std::map<std::string, std::string> files;
  for (const std::string& name : door::testing::listDir(dir)) {
    std::string bytes = readFile(dir + "/" + name);
    if (name == "CARDS.TXT") {
      const std::size_t at = bytes.find("As of ");
      if (at != std::string::npos) bytes.erase(at, bytes.find('\n', at) - at);
    }
    files[name] = bytes;
  }
  return files;
}

// On FAT through FUSE (no owners, no modes, no unnamed files, no links, no rename that
// replaces nothing) a door sorts and lists byte for byte as on ext4, and the census creates
// its missing card file whole.
TEST(BadInput, AFatDoorSortsAndListsAsOnExt4) {
  ScratchDir scratch;
  door::testing::FatMount fat(scratch.file("fat"));
  if (!fat.mounted()) GTEST_SKIP() << "no FAT file system to run on: " << fat.whyNot();
  const std::string ext4 = scratch.file("ext4");
  ::mkdir(ext4.c_str(), 0755);
  for (const std::string& dir : {ext4, scratch.file("fat")}) {
    standardDoor(dir);
    writeFile(dir + "/QUORVEL.CFG", configWith({"Restaurants", "Lawyers", "Florists"}));
  }
  for (const bool sort : {true, false}) {
    const std::vector<std::string> tail = sort ? std::vector<std::string>{"QUORVEL.CFG", "3"}
                                               : std::vector<std::string>{"QUORVEL.CFG"};
    const door::testing::RunResult onExt4 = runIn(ext4, sort, tail);
    const door::testing::RunResult onFat = runIn(scratch.file("fat"), sort, tail);
    SCOPED_TRACE(sort ? "tallyrix" : "pagewell");
    EXPECT_EQ(onExt4.exitStatus, 0) << onExt4.out << onExt4.err;
    EXPECT_EQ(onFat.exitStatus, onExt4.exitStatus) << onFat.out << onFat.err;
    EXPECT_EQ(onFat.err, onExt4.err);
    EXPECT_EQ(onFat.out, onExt4.out);
  }
  const std::map<std::string, std::string> onExt4 = doorFiles(ext4);
  EXPECT_EQ(doorFiles(scratch.file("fat")), onExt4);
  EXPECT_EQ(onExt4.at("CAT3.DAT"), door::testing::recordBytes(door::newHeaderRecord()));
  EXPECT_NE(onExt4.at("CAT1.DAT"), cardFile(4, 5, 3)) << "the door was sorted";
}

// A small tmpfs of its own, unmounted again at the end.
class SmallDisk {
 public:
  SmallDisk(const std::string& path, std::size_t bytes) : path_(path) {
    ::mkdir(path.c_str(), 0755);
    const std::string options = "size=" + std::to_string(bytes);
    mounted_ = ::mount("tmpfs", path.c_str(), "tmpfs", 0, options.c_str()) == 0;
    error_ = errno;
  }
  ~SmallDisk() {
    if (mounted_) ::umount2(path_.c_str(), MNT_DETACH);
  }
  bool mounted() const { return mounted_; }
  int error() const { return error_; }

 private:
  std::string path_;
  bool mounted_ = false;
  int error_ = 0;
};

// Fills the disk that holds `dir` until not one more byte fits.
void fillDisk(const std::string& dir) {
  const std::string path = dir + "/filler";
  FILE* f = std::fopen(path.c_str(), "wb");
  ASSERT_NE(f, nullptr);
  std::setvbuf(f, nullptr, _IONBF, 0);
  const std::string block(4096, 'f');
  while (std::fwrite(block.data(), 1, block.size(), f) == block.size()) {
  }
  while (std::fwrite("f", 1, 1, f) == 1) {
  }
  std::fclose(f);
}

TEST(BadInput, FullDiskEndsInTheTrapAndLosesNothing) {
  ScratchDir scratch;
  const std::string dir = scratch.file("disk");
  SmallDisk disk(dir, 1 << 20);
  if (!disk.mounted())
    GTEST_SKIP() << "cannot mount a small tmpfs here (" << std::strerror(disk.error())
                 << "), so a real full disk cannot be shown";
  standardDoor(dir);
  writeFile(dir + "/CAT1.DAT", cardFile(300, 320, 7));
  fillDisk(dir);
  runAndCheck("full disk", dir, true, Expect{3, kTrapLine, "No space left on device"});
  runAndCheck("full disk", dir, false, Expect{3, kTrapLine, "No space left on device"});
  // With room again the sort completes.
  ::unlink((dir + "/filler").c_str());
  runAndCheck("full disk, then room", dir, true, Expect{0, "Restaurants - SORTED", ""});
}

}  // namespace

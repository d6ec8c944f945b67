// Bad inputs run end to end through the built tallyrix and pagewell: each case ends with its
// own message and exit status, and no card is lost: every card file is left byte for byte as
// it was or, after a completed sort, holds its header and its cards in order.
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "door/card_file.h"
#include "door/testing/door_fixture.h"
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

const std::string kConfigShort = "lines; at least 9 are needed";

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
       Expect{2, "", "holds 0 " + kConfigShort}, Expect{2, "", "holds 0 " + kConfigShort}},
      {"configuration file is binary garbage", replace("QUORVEL.CFG", garbage),
       Expect{2, "", kConfigShort}, Expect{2, "", kConfigShort}},
      {"configuration file is one line of a megabyte",
       replace("QUORVEL.CFG", std::string(1 << 20, 'x') + "\r\n"),
       Expect{2, "", "holds 1 " + kConfigShort}, Expect{2, "", "holds 1 " + kConfigShort}},
      {"configuration file is nine lines without line ends", replace("QUORVEL.CFG", unbroken),
       Expect{2, "", "holds 1 " + kConfigShort}, Expect{2, "", "holds 1 " + kConfigShort}},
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
      {"CARDS.TXT is a directory",
       [](const std::string& dir) { ::mkdir((dir + "/CARDS.TXT").c_str(), 0755); }, sorted,
       trap("CARDS.TXT: Is a directory")},
      {"CARDS.TXT is a FIFO", fifoAs("CARDS.TXT"), sorted,
       trap("CARDS.TXT: No such device or address"), kPrompt},
      // Emptying it would empty the cards; the sort replaces CAT1.DAT and leaves the old name.
      {"CARDS.TXT is a second name of CAT1.DAT",
       [](const std::string& dir) {
         EXPECT_EQ(::link((dir + "/CAT1.DAT").c_str(), (dir + "/CARDS.TXT").c_str()), 0)
             << std::strerror(errno);
       },
       sorted, trap("CARDS.TXT: Too many links")},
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
        c.missingCardFile ? "CAT2.DAT: Permission denied" : "tallyrix.tmp: Permission denied"};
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

// The built cardtool on bad inputs: each command ends with its status and message, never hangs,
// and leaves the door directory as it was to the byte and the nanosecond; at a terminal no
// control byte from a file reaches the screen; a 4 GiB card file is streamed.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <sstream>
#include <string>

#include "cardtool/tests/tool_fixture.h"
#include "door/testing/door_fixture.h"
#include "door/utility.h"

namespace cardtool {
namespace {

namespace t = door::testing;
using testing::card;
using testing::withCount;

// Runs the built program as a process of its own, so that its exit status, its two output streams
// and a hang can be judged from outside. The locale is fixed because otherwise the text could vary
// with the environment of whoever runs the tests.
t::RunResult cardtool(const std::string& dir, const std::vector<std::string>& args,
                      bool pseudoTerminal = false) {
  t::RunOptions options;
  options.workingDirectory = dir;
  options.timeoutSeconds = 20;  // a run waiting on a FIFO is killed and fails its row
  options.pseudoTerminal = pseudoTerminal;
  options.environment = {{"LANG", "C.UTF-8"}, {"LC_ALL", "C.UTF-8"}};
  return t::runProgram(t::builtProgram("CARDTOOL"), args, options);
}

// The common starting point: a healthy door but for one active card whose name holds a bell and a
// colour sequence, which is enough for check to end with status 1. CARDS.TXT stands for an earlier
// listing that no command may overwrite.
void standardDoor(const std::string& dir) {
  door::CardRecord noisy = card("Bell\a and \x1b[31mred");
  testing::writeDoor(
      dir, {"Restaurants", "Lawyers"},
      {withCount(2, {card("Alpha"), card("Beta", 0), noisy}), withCount(1, {card("Gamma")})});
  t::writeFile(dir + "/CARDS.TXT", "an earlier listing\r\n");
}

// mkdir, mkfifo and symlink fail when the name exists, so the old file goes first. unlink does not
// remove a directory, so path must not be one.
void replaceWith(const std::string& path, const std::function<void()>& make) {
  ::unlink(path.c_str());
  make();
}

// Exit statuses for four commands. exportCsv applies to the plain export only; the other export
// forms are held to a range.
struct Expected {
  int check, show, exportCsv, plan;
};

// setup receives a fresh standard door and damages it; status says how the commands must then end.
struct BadInput {
  const char* what;
  std::function<void(const std::string& dir)> setup;
  Expected status;
};

// Statuses stand in the order check, show, exportCsv, plan. A broken configuration gives 2, 0, 2,
// 2: show still works because it names CAT1.DAT itself. A directory as card file gives 1, 3, 3, 0:
// show and export fail on it, while plan succeeds in reporting it. The 603 bytes are a header
// record of 602 and one byte more.
std::vector<BadInput> badInputs() {
  // The rows capture these two helpers by value, since the stored functions are called after this
  // function has returned.
  const auto config = [](const std::string& dir) { return dir + "/QUORVEL.CFG"; };
  const auto cat1 = [](const std::string& dir) { return dir + "/CAT1.DAT"; };
  return {
      {"the standard door, one card with control bytes", [](const std::string&) {}, {1, 0, 0, 0}},
      {"no configuration file",
       [=](const std::string& d) { ::unlink(config(d).c_str()); },
       {2, 0, 2, 2}},
      {"a configuration file that is a directory",
       [=](const std::string& d) {
         // Capturing by reference is enough here, as replaceWith calls the function before it
         // returns.
         replaceWith(config(d), [&] { ::mkdir(config(d).c_str(), 0755); });
       },
       {2, 0, 2, 2}},
      {"a configuration file that is a FIFO",
       [=](const std::string& d) {
         replaceWith(config(d), [&] { ::mkfifo(config(d).c_str(), 0644); });
       },
       {2, 0, 2, 2}},
      {"a configuration file that cannot be read",
       [=](const std::string& d) { t::writeFile(config(d), "only\r\nfour\r\nlines\r\nhere\r\n"); },
       {2, 0, 2, 2}},
      {"a card file that is a directory",
       [=](const std::string& d) { replaceWith(cat1(d), [&] { ::mkdir(cat1(d).c_str(), 0755); }); },
       {1, 3, 3, 0}},
      {"a card file that is a FIFO",
       [=](const std::string& d) {
         // Opening a FIFO for reading normally blocks until a writer comes, and none ever does
         // here. A command that opens it that way hangs until the time limit.
         replaceWith(cat1(d), [&] { ::mkfifo(cat1(d).c_str(), 0644); });
       },
       {1, 3, 3, 0}},
      {"a card file that is a symbolic link",
       [=](const std::string& d) {
         ::rename(cat1(d).c_str(), (d + "/real.dat").c_str());
         std::filesystem::create_symlink("real.dat", cat1(d));
       },
       {1, 0, 0, 0}},
      {"an empty card file",
       [=](const std::string& d) { t::writeFile(cat1(d), ""); },
       {1, 3, 0, 0}},
      {"a card file of 1 byte",
       [=](const std::string& d) { t::writeFile(cat1(d), "\x01"); },
       {1, 3, 0, 0}},
      {"a card file of 603 bytes",
       [=](const std::string& d) { t::writeFile(cat1(d), withCount(0, {}) + "\x01"); },
       {1, 1, 0, 0}},
      {"a header counting 32767 over 3 records",
       [=](const std::string& d) {
         // The 3 records are the header and two cards, so the count promises far more than the
         // file holds.
         t::writeFile(cat1(d), withCount(32767, {card("A"), card("B")}));
       },
       {1, 0, 0, 0}},
      {"a leftover tallyrix.tmp and a backup",
       [](const std::string& d) {
         t::writeFile(d + "/tallyrix.tmp", "");
         t::writeFile(d + "/CAT1.BAK", withCount(0, {}));
       },
       {1, 0, 0, 0}},
  };
}

TEST(ReadOnly, EveryCommandOnEveryBadInputLeavesTheDoorAsItWas) {
  // The checks below pick commands by their index, so a new one belongs at the end, or the indices
  // must be changed with it.
  const std::vector<std::vector<std::string>> commands = {
      {"check"},
      {"check", "--json"},
      {"show", "CAT1.DAT"},
      {"show", "--fields", "CAT1.DAT"},
      {"export"},
      {"export", "--format", "json", "--all"},
      {"export", "--safe-csv", "--all"},
      {"plan", "3"},
      {"plan", "QUORVEL.CFG", "9"},
      {"export", "--format", "xml"},
      {"show", "QUORVEL.CFG"},
      {"frobnicate"},
  };
  for (const BadInput& c : badInputs()) {
    SCOPED_TRACE(c.what);
    t::ScratchDir dir;
    standardDoor(dir.path());
    c.setup(dir.path());
    // A time stamp in the past, so that a write in this second would still show.
    for (const std::string& name : t::listDir(dir.path())) {
      // Access and modification times get different nanoseconds, 123 and 456. AT_SYMLINK_NOFOLLOW
      // stamps a link itself and not its target. The loop runs after setup, so files made there
      // are stamped too.
      const struct timespec old[2] = {{1000000000, 123}, {1000000000, 456}};
      ::utimensat(AT_FDCWD, dir.file(name).c_str(), old, AT_SYMLINK_NOFOLLOW);
    }
    // Taken after the stamping, which would otherwise count as a change. All commands of a row
    // share the directory and are compared with this one snapshot.
    const auto before = testing::snapshot(dir.path());
    for (const std::vector<std::string>& args : commands) {
      SCOPED_TRACE(args.front() + (args.size() > 1 ? " " + args[1] : ""));
      const auto start = std::chrono::steady_clock::now();
      const t::RunResult run = cardtool(dir.path(), args);
      EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
      // Stays -1 for the commands with no exact expectation: export with --all, as JSON or as safe
      // CSV, and show on the configuration file. Those need only end with a status from 0 to 3.
      int expected = -1;
      if (args == commands[0] || args == commands[1]) expected = c.status.check;
      if (args == commands[2] || args == commands[3]) expected = c.status.show;
      if (args == commands[4]) expected = c.status.exportCsv;
      if (args == commands[7]) expected = c.status.plan;
      // Sort method 9, the format xml and an unknown command are usage errors, so the state of the
      // door must not alter their status.
      if (args == commands[8] || args == commands[9] || args == commands[11]) expected = 2;
      if (expected >= 0) {
        EXPECT_EQ(run.exitStatus, expected) << run.out << run.err;
      } else {
        EXPECT_TRUE(run.exitStatus >= 0 && run.exitStatus <= 3) << run.exitStatus;
      }
      // A failure always says why; a usage error or a configuration failure writes nothing
      // else.
      if (run.exitStatus >= 2) {
        EXPECT_NE(run.err.find("cardtool: "), std::string::npos) << run.err;
      }
      // check is exempt: when it ends with status 2, its standard output is not required to be
      // empty.
      if (run.exitStatus == 2 && args.front() != "check") {
        EXPECT_EQ(run.out, "");
      }
      EXPECT_EQ(testing::snapshot(dir.path()), before) << "the directory changed";
    }
  }
}

// The bytes come from card fields, from a category name in the configuration and, in the last
// command, from an argument. Each command runs on a pseudo-terminal, so that it behaves as it
// would before a user.
TEST(ReadOnly, AtATerminalNoControlByteFromAFileReachesTheScreen) {
  t::ScratchDir dir;
  standardDoor(dir.path());
  door::CardRecord every = card("");
  std::string controls;
  // Bytes 0 to 31 and then 127, 33 in all. They go into the business name and into a note line, so
  // both listings and full field views meet them.
  for (int b = 0; b < 32; ++b) controls += static_cast<char>(b);
  controls += '\x7f';
  every.businessName = controls;
  every.noteLines[3] = controls;
  t::writeFile(dir.file("CAT2.DAT"), withCount(1, {every}));
  // The second name carries the sequence that sets a terminal window's title, ended by a bell.
  t::writeFile(dir.file("QUORVEL.CFG"),
               t::configBytes("P", "T", "I", {"Restaurants", "Esc\x1b]0;title\x07 name"}));
  for (const std::vector<std::string>& args : {std::vector<std::string>{"check"},
                                               {"show", "--fields", "CAT2.DAT"},
                                               {"export"},
                                               {"export", "--all", "--format", "json"},
                                               {"plan", "3"},
                                               {"show", "\x1b[2Jname"}}) {
    const t::RunResult run = cardtool(dir.path(), args, true);
    // The terminal turns each line end into CR LF (a CSV's CR LF into CR CR LF); nothing else
    // below 32 may appear.
    std::string shown = run.out;
    // Each search starts again from the front until nothing is found, so carriage returns directly
    // before a line end all vanish. One that stands anywhere else remains and fails the check
    // below.
    for (const std::string end : {"\r\r\n", "\r\n"})
      for (std::size_t at; (at = shown.find(end)) != std::string::npos;)
        shown.replace(at, end.size(), "\n");
    for (std::size_t i = 0; i < shown.size(); ++i) {
      // Where char is signed, the bytes of a UTF-8 character would be negative and fail c >= 32,
      // hence the cast.
      const auto c = static_cast<unsigned char>(shown[i]);
      ASSERT_TRUE((c >= 32 && c != 127) || c == '\n')
          << args.front() << ": byte " << int(c) << " at " << i << " of\n"
          << run.out;
    }
    // No line ends are folded here, so even a carriage return in a message is an error.
    for (const char ch : run.err) {
      const auto c = static_cast<unsigned char>(ch);
      ASSERT_TRUE((c >= 32 && c != 127) || c == '\n') << args.front() << ": " << run.err;
    }
  }
}

// A card file of 4 GiB, almost all of it a hole: every command reads it through in bounded
// memory, in seconds.
TEST(ReadOnly, AFourGibibyteCardFileIsStreamed) {
  // On tmpfs a hole reads as zeros without filling the page cache.
  const char* base = ::access("/dev/shm", W_OK) == 0 ? "/dev/shm" : nullptr;
  // mkdtemp writes the final name over the six X in place, so it needs the string's own buffer.
  std::string pattern = std::string(base ? base : "/tmp") + "/cardtool-big-XXXXXX";
  ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
  const std::string dir = pattern;
  testing::writeDoor(dir, {"Huge"}, {withCount(32767, {card("First")})});
  // Extends the small file to 4 * 2^30 = 4294967296 bytes, the added part reading as zeros.
  // off_t{4} makes the shift 64 bits wide, as the result does not fit an int. It is also one more
  // than 32 bits can hold, so a size cut to 32 bits would come out as 0.
  ASSERT_EQ(::truncate((dir + "/CAT1.DAT").c_str(), off_t{4} << 30), 0);
  struct Case {
    std::vector<std::string> args;
    int status;
  };
  // The zeros make some 7.1 million records of 602 bytes. export and plan still succeed, while
  // check ends with 1 because it has something to report.
  std::vector<Case> cases = {{{"check"}, 1}, {{"export"}, 0}, {{"plan", "4"}, 0}};
#if !defined(__SANITIZE_ADDRESS__)
  // Seven million lines: too slow for a sanitizer build to be worth its minutes.
  cases.push_back({{"show", "CAT1.DAT"}, 1});
#endif
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.front());
    // Started by hand because wait4 gives the memory use of exactly this child.
    const pid_t child = ::fork();
    if (child == 0) {
      const int null = ::open("/dev/null", O_RDWR);
      ::dup2(null, 0);
      ::dup2(null, 1);
      ::dup2(null, 2);
      // 126 and 127 lie outside cardtool's own 0 to 3, so a failed start cannot pass for a result.
      // _exit leaves without running the exit handlers or flushing the buffers copied from the
      // test process.
      if (::chdir(dir.c_str()) != 0) ::_exit(126);
      const std::string program = t::builtProgram("CARDTOOL");
      // execv wants pointers to non-const char but does not write through them. The strings behind
      // them must live until the call, as program and c.args do.
      std::vector<char*> argv{const_cast<char*>(program.c_str())};
      for (const std::string& a : c.args) argv.push_back(const_cast<char*>(a.c_str()));
      argv.push_back(nullptr);
      ::execv(program.c_str(), argv.data());
      ::_exit(127);
    }
    int status = 0;
    struct rusage usage {};
    ASSERT_EQ(::wait4(child, &status, 0, &usage), child);
    // A child killed by a signal, for instance for want of memory, has no exit status to compare.
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), c.status);
#if !defined(__SANITIZE_ADDRESS__)
    // ru_maxrss is in KiB on Linux, so the limit is 65536 KiB or 64 MiB, a 64th of the file. A
    // sanitizer's own memory would spoil the figure, so those builds skip it.
    EXPECT_LT(usage.ru_maxrss, 64 * 1024) << "KiB at peak";
#endif
  }
  ::unlink((dir + "/CAT1.DAT").c_str());
  ::unlink((dir + "/QUORVEL.CFG").c_str());
  ::rmdir(dir.c_str());
}

TEST(CommandLine, HelpVersionAndUsageErrors) {
  t::ScratchDir dir;
  standardDoor(dir.path());
  const t::RunResult help = cardtool(dir.path(), {"--help"});
  EXPECT_EQ(help.exitStatus, 0);
  // rfind with position 0 can match at the start only, which makes this a test for a prefix.
  EXPECT_EQ(help.out.rfind("Usage: cardtool COMMAND [OPTIONS] [ARGS]\n", 0), 0u) << help.out;
  EXPECT_EQ(cardtool(dir.path(), {"export", "--help"}).out, help.out);
  // Within 79 columns, as the utilities' help, with the heading help2man reads its options by.
  std::istringstream lines(help.out);
  for (std::string line; std::getline(lines, line);) EXPECT_LE(line.size(), 79u) << line;
  EXPECT_NE(help.out.find("\nOptions:\n  --help "), std::string::npos) << help.out;
  const t::RunResult version = cardtool(dir.path(), {"--version"});
  EXPECT_EQ(version.exitStatus, 0);
  EXPECT_EQ(version.out, door::versionText("cardtool"));
  EXPECT_EQ(version.out.rfind("cardtool (quorvel-utilities) " DOOR_VERSION "\n", 0), 0u);
  // Covers no arguments at all, arguments too many or too few, an unknown option, and an empty
  // output name. Each must end with status 2, write nothing to standard output and point to
  // --help.
  for (const std::vector<std::string>& args : {std::vector<std::string>{},
                                               {"--help", "extra"},
                                               {"check", "--bogus"},
                                               {"show"},
                                               {"check", "A.CFG", "B.CFG"},
                                               {"pdf", "-o", ""},
                                               {"--version", "check"}}) {
    const t::RunResult run = cardtool(dir.path(), args);
    // front() on an empty vector is undefined, and the first list is empty.
    EXPECT_EQ(run.exitStatus, 2) << (args.empty() ? "" : args.front());
    EXPECT_EQ(run.out, "");
    EXPECT_NE(run.err.find("(cardtool --help tells more)"), std::string::npos) << run.err;
  }
  // Standard output on a full disk, or closed from the start (/dev/null then stands in for it,
  // as for the utilities, so that no file the run opens takes its descriptor): nothing of the
  // output can arrive, so the run ends with status 3 and says why, and the door is untouched.
  t::RunOptions options;
  options.workingDirectory = dir.path();
  const std::map<std::string, std::string> before = testing::snapshot(dir.path());
  const std::vector<std::vector<std::string>> commands = {
      {"export", "QUORVEL.CFG"}, {"check", "QUORVEL.CFG"}, {"show", "CAT2.DAT"}, {"--help"}};
  for (const char* redirection : {">/dev/full", ">&-"}) {
    for (const std::vector<std::string>& args : commands) {
      // After -c and the script, sh takes the next argument as $0 and the rest as "$@", so the
      // program's path comes first. exec puts cardtool in the shell's place, and the status seen
      // is its own. Writing to /dev/full fails as on a full disk.
      std::vector<std::string> shell = {"-c", std::string("exec \"$0\" \"$@\" ") + redirection,
                                        t::builtProgram("CARDTOOL")};
      shell.insert(shell.end(), args.begin(), args.end());
      const t::RunResult run = t::runProgram("/bin/sh", shell, options);
      EXPECT_EQ(run.exitStatus, 3) << redirection << " " << args[0];
      EXPECT_EQ(run.err, "cardtool: standard output could not be written\n")
          << redirection << " " << args[0];
    }
  }
  EXPECT_EQ(testing::snapshot(dir.path()), before);
}

// `cardtool export >> CAT1.DAT`: the shell opens the door's file as standard output, and what
// cardtool wrote there would change it. Refused before anything is written, and another file
// still takes the output.
TEST(CommandLine, StandardOutputThatIsADoorFileIsRefused) {
  t::ScratchDir dir;
  standardDoor(dir.path());
  // A copy under a name the door does not use. It is refused only because it is the very file show
  // is asked to read.
  t::writeFile(dir.path() + "/elsewhere.dat", t::readFile(dir.path() + "/CAT1.DAT"));
  // A second name for the same file. The refusal must still say CAT2.DAT, so comparing names would
  // not be enough.
  ASSERT_EQ(::link((dir.path() + "/CAT2.DAT").c_str(), (dir.path() + "/second-name").c_str()), 0);
  t::RunOptions options;
  options.workingDirectory = dir.path();
  // Appending matters: with a single > the shell would empty the door's file before cardtool even
  // started. The file name goes into the script unquoted and so must hold no characters special to
  // the shell.
  const auto appendingTo = [&](const std::string& file, const std::vector<std::string>& args) {
    std::vector<std::string> shell = {"-c", "exec \"$0\" \"$@\" >>" + file,
                                      t::builtProgram("CARDTOOL")};
    shell.insert(shell.end(), args.begin(), args.end());
    return t::runProgram("/bin/sh", shell, options);
  };
  // Even --help, which needs no card file, is refused when its text would land in one.
  const struct {
    std::vector<std::string> args;
    std::string output, refusal;
  } cases[] = {
      {{"export"}, "CAT1.DAT", "standard output is CAT1.DAT, one of the door's files"},
      {{"check"}, "second-name", "standard output is CAT2.DAT, one of the door's files"},
      {{"plan", "3"}, "CARDS.TXT", "standard output is CARDS.TXT, one of the door's files"},
      {{"pdf"}, "QUORVEL.CFG", "standard output is the door's configuration file"},
      {{"show", "elsewhere.dat"},
       "elsewhere.dat",
       "standard output is elsewhere.dat, the file shown"},
      // show finds ELSEWHERE.DAT as elsewhere.dat.
      {{"show", "ELSEWHERE.DAT"},
       "elsewhere.dat",
       "standard output is ELSEWHERE.DAT, the file shown"},
      {{"--help"}, "CAT2.DAT", "standard output is CAT2.DAT, one of the door's files"},
  };
  // Taken once, after the copy and the link are made. As every run must leave the directory
  // unchanged, it serves all rows.
  const std::map<std::string, std::string> before = testing::snapshot(dir.path());
  for (const auto& c : cases) {
    const t::RunResult run = appendingTo(c.output, c.args);
    EXPECT_EQ(run.exitStatus, 2) << c.args[0];
    EXPECT_EQ(run.err, "cardtool: " + c.refusal + "; nothing was written\n") << c.args[0];
    EXPECT_EQ(testing::snapshot(dir.path()), before) << c.args[0];
  }
  // The counterpart: a file outside the door directory takes the output, and a category name in it
  // shows that the export arrived. It lies beside the scratch directory, not in it, so the test
  // removes it by hand.
  const t::RunResult other = appendingTo("../export.csv", {"export"});
  EXPECT_EQ(other.exitStatus, 0) << other.err;
  EXPECT_NE(t::readFile(dir.path() + "/../export.csv").find("Restaurants"), std::string::npos);
  std::filesystem::remove(dir.path() + "/../export.csv");
}

}  // namespace
}  // namespace cardtool

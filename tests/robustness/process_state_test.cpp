// Both built utilities under the process states a shell, cron or su can hand them: the
// locale's character set, TERM, closed standard streams, a background job on a terminal, a
// console that cannot be written, a file-size limit, and --help and --version on a full disk.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "door/card_file.h"
#include "door/console_frame.h"
#include "door/testing/door_fixture.h"

namespace {

namespace t = door::testing;
using Clock = std::chrono::steady_clock;
using t::kTrapLine;

double secondsSince(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

struct Utility {
  const char* name;      // "tallyrix"
  const char* variable;  // the environment variable with the built program's path
  const char* lastArg;   // after QUORVEL.CFG: the sort method, or nothing
};

const Utility kTallyrix{"tallyrix", "TALLYRIX", "3"};
const Utility kPagewell{"pagewell", "PAGEWELL", nullptr};

void PrintTo(const Utility& u, std::ostream* os) { *os << u.name; }

std::vector<std::string> runArgs(const Utility& u) {
  std::vector<std::string> args = {"QUORVEL.CFG"};
  if (u.lastArg != nullptr) args.emplace_back(u.lastArg);
  return args;
}

// A door of one category with `cards` active cards; with 0 both utilities have nothing to do
// and wait 5 seconds for a key.
void makeDoor(const t::ScratchDir& dir, int cards) {
  t::writeFile(dir.file("QUORVEL.CFG"), t::configBytes("Harbor Light BBS", "Cards of the Hall",
                                                       "(555) 010-0142", {"Shops"}));
  std::vector<door::CardRecord> records;
  for (int i = 0; i < cards; ++i) {
    records.push_back(
        t::makeCard(t::CardSpec{.businessName = "Firm " + std::to_string(i * 7919 % 10007),
                                .cardName = "Owner " + std::to_string(i),
                                .noteLines = {"A note", "", "", "The last note"}}));
  }
  t::writeFile(dir.file("CAT1.DAT"),
               t::cardFileBytes(t::makeHeader(static_cast<std::int16_t>(cards)), records));
}

// Runs the utility in `dir` with the usual command line, or with `args` when given.
t::RunResult run(const Utility& u, const std::string& dir, t::RunOptions options,
                 std::optional<std::vector<std::string>> args = std::nullopt) {
  options.workingDirectory = dir;
  options.timeoutSeconds = 30;
  return t::runProgram(t::builtProgram(u.variable), args ? *args : runArgs(u), options);
}

void readSome(int fd, std::string& into) {
  char buffer[65536];
  const ssize_t n = ::read(fd, buffer, sizeof buffer);
  if (n > 0) into.append(buffer, static_cast<std::size_t>(n));
}

int decodeStatus(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

class BothUtilities : public ::testing::TestWithParam<Utility> {};

INSTANTIATE_TEST_SUITE_P(, BothUtilities, ::testing::Values(kTallyrix, kPagewell),
                         [](const auto& param) { return std::string(param.param.name); });

// --- the locale's character set ---------------------------------------------------------

enum class Shown { Ascii, Utf8, Cp437 };

// The banner's top line as a console of each character set shows it.
std::string topLine(Shown shown) {
  switch (shown) {
    case Shown::Ascii: return "   +" + std::string(72, '-') + "+";
    case Shown::Cp437: return "   \xDA" + std::string(72, '\xC4') + "\xBF";
    case Shown::Utf8: {
      std::string line = "   ┌";
      for (int i = 0; i < 72; ++i) line += "─";
      return line + "┐";
    }
  }
  return {};
}

bool allAscii(const std::string& bytes) {
  for (const char ch : bytes)
    if (static_cast<unsigned char>(ch) >= 128) return false;
  return true;
}

struct LocaleCase {
  std::map<std::string, std::string> variables;  // LANG, LC_ALL, LC_CTYPE as set; others unset
  Shown shown;
};

void expectBannerIn(const Utility& u, const LocaleCase& c, const std::string& locpath,
                    bool pseudoTerminal) {
  t::ScratchDir dir;
  makeDoor(dir, 3);
  t::RunOptions options{
      .environment = c.variables, .unset = {"LANG", "LC_ALL"}, .pseudoTerminal = pseudoTerminal};
  options.environment["TERM"] = "xterm";
  if (!locpath.empty()) options.environment["LOCPATH"] = locpath;
  std::string what = c.variables.empty() ? "no locale variable " : "";
  for (const auto& [name, value] : c.variables) what += name + "=" + value + " ";
  what += pseudoTerminal ? "(terminal)" : "(pipe)";
  const t::RunResult r = run(u, dir.path(), options);
  EXPECT_EQ(r.exitStatus, 0) << what << r.err;
  EXPECT_NE(r.out.find(topLine(c.shown)), std::string::npos) << what << "\n" << r.out;
  if (c.shown == Shown::Ascii) {
    EXPECT_TRUE(allAscii(r.out)) << what << "\n" << r.out;
  }
  if (std::string(u.name) == "pagewell") {
    // The listing is the door's code page 437 whatever the console shows.
    EXPECT_NE(t::readFile(dir.file("CARDS.TXT")).find(topLine(Shown::Cp437)), std::string::npos)
        << what;
  }
}

TEST_P(BothUtilities, TheBannerIsShownInTheCharacterSetOfTheLocale) {
  const std::vector<LocaleCase> cases = {
      {{{"LANG", "C"}, {"LC_ALL", "C"}}, Shown::Ascii},  // cron
      {{}, Shown::Ascii},                                // nothing set: the C locale
      {{{"LANG", "POSIX"}}, Shown::Ascii},
      {{{"LANG", "C.UTF-8"}}, Shown::Utf8},
      {{{"LC_ALL", "C"}, {"LANG", "C.UTF-8"}}, Shown::Ascii},    // LC_ALL decides
      {{{"LC_ALL", ""}, {"LANG", "C.UTF-8"}}, Shown::Utf8},      // empty counts as unset
      {{{"LC_CTYPE", "C"}, {"LANG", "C.UTF-8"}}, Shown::Ascii},  // LC_CTYPE before LANG
      {{{"LC_ALL", "C"}, {"LANG", "en_US.UTF-8"}}, Shown::Ascii},
      // Named but not installed: the name still says UTF-8.
      {{{"LANG", "de_DE.UTF-8"}}, Shown::Utf8},
      {{{"LC_CTYPE", "xx_XX.utf8"}, {"LANG", "C"}}, Shown::Utf8},
      {{{"LANG", "xx_XX.ISO-8859-1"}}, Shown::Ascii},
  };
  for (const LocaleCase& c : cases) expectBannerIn(GetParam(), c, "", false);
  // Terminal and plain output alike.
  expectBannerIn(GetParam(), {{{"LANG", "C"}}, Shown::Ascii}, "", true);
  expectBannerIn(GetParam(), {{{"LANG", "de_DE.UTF-8"}}, Shown::Utf8}, "", true);
}

// Locales of the two 8-bit character sets that matter, made with localedef in a directory of
// their own (LOCPATH); empty when localedef or its sources are missing.
const std::string& generatedLocales() {
  static t::ScratchDir dir;
  static const std::string path = [] {
    for (const char* charmap : {"IBM437", "ISO-8859-1"}) {
      const std::string command = std::string("localedef -i en_US -f ") + charmap + " " +
                                  dir.file(std::string("en_US.") + charmap) + " >/dev/null 2>&1";
      (void)!std::system(command.c_str());
      if (!t::fileExists(dir.file(std::string("en_US.") + charmap + "/LC_CTYPE")))
        return std::string();
    }
    return dir.path();
  }();
  return path;
}

TEST_P(BothUtilities, OnlyACodePage437LocaleGetsTheRawBytes) {
  const std::string& locpath = generatedLocales();
  if (locpath.empty()) GTEST_SKIP() << "localedef cannot make en_US.IBM437 (package locales)";
  expectBannerIn(GetParam(), {{{"LANG", "en_US.IBM437"}}, Shown::Cp437}, locpath, false);
  expectBannerIn(GetParam(), {{{"LC_ALL", "en_US.IBM437"}}, Shown::Cp437}, locpath, true);
  expectBannerIn(GetParam(), {{{"LANG", "en_US.ISO-8859-1"}}, Shown::Ascii}, locpath, false);
  expectBannerIn(GetParam(), {{{"LC_ALL", "C"}, {"LANG", "en_US.IBM437"}}, Shown::Ascii}, locpath,
                 false);
}

// --- TERM -----------------------------------------------------------------------------

TEST_P(BothUtilities, ADumbOrUnknownTerminalGetsNoEscapeSequencesButStillTheWait) {
  const struct {
    std::optional<std::string> term;  // absent: TERM unset
    bool escapes;
    std::string keys;
  } cases[] = {
      {"xterm", true, "x"},
      {"dumb", false, ""},  // no key: the full 5 seconds
      {std::nullopt, false, "x"},
      {"", false, "x"},
  };
  for (const auto& c : cases) {
    const std::string what = c.term ? "TERM=" + *c.term : "TERM unset";
    t::ScratchDir dir;
    makeDoor(dir, 0);
    t::RunOptions options{.pseudoTerminal = true, .keys = c.keys};
    if (c.term)
      options.environment["TERM"] = *c.term;
    else
      options.unset = {"TERM"};
    const t::RunResult r = run(GetParam(), dir.path(), options);
    EXPECT_EQ(r.exitStatus, 0) << what;
    EXPECT_EQ(r.out.find('\x1b') != std::string::npos, c.escapes) << what << "\n" << r.out;
    EXPECT_NE(r.out.find('\a'), std::string::npos) << what << ": the bell still rings";
    EXPECT_NE(r.out.find(topLine(Shown::Ascii)), std::string::npos) << what;
    if (c.keys.empty()) {
      EXPECT_GE(r.seconds, 4.9) << what << ": the wait for a key happens";
    } else {
      EXPECT_LT(r.seconds, 3.0) << what << ": a key ends the wait";
    }
  }
}

// --- --help and --version ----------------------------------------------------------------

std::vector<std::string> linesOf(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

TEST_P(BothUtilities, HelpFitsSeventyNineColumnsWithAnOptionsSection) {
  const Utility& u = GetParam();
  t::ScratchDir dir;
  const t::RunResult r = run(u, dir.path(), {}, std::vector<std::string>{"--help"});
  EXPECT_EQ(r.exitStatus, 0);
  EXPECT_EQ(r.err, "");
  ASSERT_TRUE(r.out.ends_with("\n"));
  const std::vector<std::string> lines = linesOf(r.out);
  ASSERT_FALSE(lines.empty());
  EXPECT_TRUE(lines[0].starts_with(std::string("Usage: ") + u.name + " CONFIG-FILE")) << lines[0];
  for (const std::string& line : lines) {
    EXPECT_LE(line.size(), 79u) << line;
    EXPECT_TRUE(allAscii(line)) << line;
  }
  // help2man makes its OPTIONS section from the heading and the indented option lines.
  std::size_t options = 0;
  while (options < lines.size() && lines[options] != "Options:") ++options;
  ASSERT_LT(options + 2, lines.size()) << r.out;
  EXPECT_TRUE(lines[options + 1].starts_with("  --help ")) << lines[options + 1];
  EXPECT_TRUE(lines[options + 2].starts_with("  --version ")) << lines[options + 2];
  // What the text tells is kept: the exit statuses and the door's files.
  for (const char* status : {"  0  ", "  1  ", "  2  ", "  3  "})
    EXPECT_NE(r.out.find(std::string("\n") + status), std::string::npos) << status;
  // tallyrix's status 4, a card file left unsorted, is told as its man page tells it.
  const std::size_t statuses = r.out.find("\nExit status:\n");
  ASSERT_NE(statuses, std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("\n  4  ", statuses) != std::string::npos,
            u.name == std::string_view("tallyrix"))
      << r.out;
  EXPECT_NE(r.out.find("CAT1.DAT"), std::string::npos);
  EXPECT_NE(r.out.find("QUORVEL.CFG"), std::string::npos);
}

TEST_P(BothUtilities, VersionInTheGnuForm) {
  const Utility& u = GetParam();
  t::ScratchDir dir;
  const t::RunResult r = run(u, dir.path(), {}, std::vector<std::string>{"--version"});
  EXPECT_EQ(r.exitStatus, 0);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out, std::string(u.name) + " (quorvel-utilities) " + DOOR_VERSION +
                       "\n"
                       "Copyright (C) 2026 The Tallyrix and Pagewell project\n"
                       "License MIT: <https://opensource.org/licenses/MIT>\n"
                       "This is free software: you are free to change and redistribute it.\n"
                       "There is NO WARRANTY, to the extent permitted by law.\n");
}

TEST_P(BothUtilities, HelpAndVersionThatCannotBeWrittenReportTheWriteErrorWithStatusThree) {
  const Utility& u = GetParam();
  t::ScratchDir dir;
  struct Case {
    const char* what;
    t::RunOptions options;
    int error;
  };
  const Case cases[] = {
      {"a full disk", {.stdoutPath = "/dev/full"}, ENOSPC},
      {"standard output closed", {.closedStreams = {1}}, EBADF},
  };
  for (const Case& c : cases) {
    for (const char* option : {"--help", "--version"}) {
      const t::RunResult r = run(u, dir.path(), c.options, std::vector<std::string>{option});
      EXPECT_EQ(r.exitStatus, 3) << c.what << ", " << option;
      EXPECT_EQ(r.err, std::string(u.name) + ": write error: " + std::strerror(c.error) + "\n")
          << c.what << ", " << option;
    }
  }
}

// --- closed standard streams ---------------------------------------------------------------

// The listing without its "As of" line, which holds the clock.
std::string withoutClock(const std::string& listing) {
  std::string out;
  std::istringstream in(listing);
  for (std::string line; std::getline(in, line);)
    if (line.find("As of ") == std::string::npos) out += line + "\n";
  return out;
}

TEST(ClosedStreams, PagewellWithStandardOutputClosedWritesAnUntouchedListing) {
  t::ScratchDir dir;
  makeDoor(dir, 900);  // a listing of more than 1 MiB, written in several pieces
  const t::RunResult plain = run(kPagewell, dir.path(), {});
  ASSERT_EQ(plain.exitStatus, 0) << plain.err;
  const std::string expected = t::readFile(dir.file("CARDS.TXT"));
  ASSERT_GT(expected.size(), std::size_t{1} << 20);
  for (const std::vector<int>& closed : {std::vector<int>{1}, {0, 1, 2}, {2}, {0}}) {
    std::string what = "closed:";
    for (const int fd : closed) what += " " + std::to_string(fd);
    t::writeFile(dir.file("CARDS.TXT"), "");
    const t::RunResult r = run(kPagewell, dir.path(), {.closedStreams = closed});
    EXPECT_EQ(r.exitStatus, 0) << what;
    const std::string listing = t::readFile(dir.file("CARDS.TXT"));
    EXPECT_EQ(listing.find("Printing"), std::string::npos) << what << ": progress in the listing";
    EXPECT_EQ(listing.size(), expected.size()) << what;
    EXPECT_TRUE(withoutClock(listing) == withoutClock(expected)) << what;
  }
}

TEST(ClosedStreams, TallyrixWithEveryStandardStreamClosedSortsCleanly) {
  t::ScratchDir dir;
  makeDoor(dir, 40);
  const std::string before = t::readFile(dir.file("CAT1.DAT"));
  const t::RunResult r = run(kTallyrix, dir.path(), {.closedStreams = {0, 1, 2}});
  EXPECT_EQ(r.exitStatus, 0);
  const std::string after = t::readFile(dir.file("CAT1.DAT"));
  ASSERT_EQ(after.size(), before.size()) << "bytes of the console in the card file";
  const auto records = t::decodeCardFile(after);
  EXPECT_EQ(records[0].status, 40);
  for (std::size_t i = 2; i < records.size(); ++i) {
    EXPECT_EQ(records[i].status, 1);
    EXPECT_LE(records[i - 1].businessName, records[i].businessName) << i;
  }
  EXPECT_EQ(t::listDir(dir.path()), (std::vector<std::string>{"CAT1.DAT", "QUORVEL.CFG"}));
}

// --- a console that cannot be written -------------------------------------------------------

// Standard output on a full disk, or a pipe whose reader has gone (a cron job's mailer that
// died): the console's lines are lost, but the run does its whole work and ends with status 0.
TEST_P(BothUtilities, AConsoleThatCannotBeWrittenDoesNotStopTheWork) {
  const Utility& u = GetParam();
  t::ScratchDir plainDir;
  makeDoor(plainDir, 900);  // a listing of more than 1 MiB, written in several pieces
  const t::RunResult plain = run(u, plainDir.path(), {});
  ASSERT_EQ(plain.exitStatus, 0) << plain.err;
  const std::vector<std::string> names = t::listDir(plainDir.path());
  const auto contents = [](const t::ScratchDir& dir, const std::string& name) {
    const std::string bytes = t::readFile(dir.file(name));
    return name == "CARDS.TXT" ? withoutClock(bytes) : bytes;
  };
  struct Case {
    const char* what;
    t::RunOptions options;
  };
  const Case cases[] = {
      {"a full disk", {.stdoutPath = "/dev/full"}},
      {"a pipe whose reader has gone", {.stdoutReaderGone = true}},
  };
  for (const Case& c : cases) {
    t::ScratchDir dir;
    makeDoor(dir, 900);
    const t::RunResult r = run(u, dir.path(), c.options);
    EXPECT_EQ(r.exitStatus, 0) << c.what << ": " << r.err;
    ASSERT_EQ(t::listDir(dir.path()), names) << c.what;
    for (const std::string& name : names)
      EXPECT_TRUE(contents(dir, name) == contents(plainDir, name)) << c.what << ": " << name;
  }
}

// --- a file-size limit ----------------------------------------------------------------------

TEST_P(BothUtilities, AFileSizeLimitIsReportedByTheTrap) {
  const Utility& u = GetParam();
  t::ScratchDir dir;
  makeDoor(dir, 200);  // a card file of 120 kB, a listing of 270 kB
  const std::string cards = t::readFile(dir.file("CAT1.DAT"));
  const t::RunResult r = run(u, dir.path(), {.fileSizeLimit = 64 * 1024});
  EXPECT_EQ(r.exitStatus, 3) << r.out;
  EXPECT_NE(r.out.find(kTrapLine), std::string::npos) << r.out;
  EXPECT_NE(r.err.find(std::strerror(EFBIG)), std::string::npos) << r.err;
  EXPECT_EQ(t::readFile(dir.file("CAT1.DAT")), cards) << "the card file is kept whole";
  EXPECT_FALSE(t::fileExists(dir.file("tallyrix.tmp")));
}

// --- a card file under a sort's lease ------------------------------------------------------

// A card file another run of tallyrix holds a write lease on, as it does while it sorts it:
// the census and the listing, whose opens do not wait, wait out the lease within the bound
// instead of failing at once.
TEST_P(BothUtilities, ACardFileUnderASortsLeaseIsWaitedFor) {
  const Utility& u = GetParam();
  t::ScratchDir dir;
  makeDoor(dir, 20);
  // The lease's holder is told of a break with SIGIO, whose default would end this test.
  const auto previous = ::signal(SIGIO, SIG_IGN);
  const int fd = ::open(dir.file("CAT1.DAT").c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::fcntl(fd, F_SETLEASE, F_WRLCK), 0) << std::strerror(errno);
  const auto start = Clock::now();
  // Joined however the run ends, should the fixture throw.
  std::jthread sort([fd] {
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
    ::close(fd);
  });
  const t::RunResult r = run(u, dir.path(), {});
  const auto waited = Clock::now() - start;
  sort.join();
  ::signal(SIGIO, previous);
  EXPECT_EQ(r.exitStatus, 0) << r.out << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_GE(waited, std::chrono::milliseconds(400));
}

// --- a background job on a terminal ----------------------------------------------------------

bool canonical(int master) {
  termios settings{};
  ::tcgetattr(master, &settings);
  return (settings.c_lflag & ICANON) && (settings.c_lflag & ECHO);
}

struct JobCase {
  const char* what;
  bool startInForeground;           // the shell hands it the terminal, then takes it back
  double toBackgroundAfter;         // seconds, when started in the foreground
  std::optional<double> termAfter;  // SIGTERM after this many seconds
};

struct JobOutcome {
  int status = -1;
  bool stopped = false;
  double seconds = 0;
  bool canonicalAtOneSecond = false;  // during the wait
  bool canonicalAfter = false;
};

// Runs the utility as a job of a shell on a pseudo-terminal: the shell (a forked leader) stays
// in the terminal's foreground process group and the utility gets a process group of its own.
JobOutcome runAsJob(const Utility& u, const std::string& dir, const JobCase& c) {
  const std::string program = t::builtProgram(u.variable);
  int reports[2], commands[2];
  if (::pipe(reports) != 0 || ::pipe(commands) != 0) ADD_FAILURE();
  int master = -1;
  const auto start = Clock::now();
  const pid_t leader = ::forkpty(&master, nullptr, nullptr, nullptr);
  if (leader == 0) {
    ::close(reports[0]);
    ::close(commands[1]);
    ::signal(SIGTTOU, SIG_IGN);  // a shell hands the terminal back and forth from anywhere
    int go[2];
    if (::pipe(go) != 0) ::_exit(120);
    const pid_t job = ::fork();
    if (job == 0) {
      ::setpgid(0, 0);
      char byte;
      (void)!::read(go[0], &byte, 1);
      ::signal(SIGTTOU, SIG_DFL);
      if (::chdir(dir.c_str()) != 0) ::_exit(126);
      std::vector<std::string> argStrings = runArgs(u);
      argStrings.insert(argStrings.begin(), program);
      std::vector<char*> argv;
      for (std::string& arg : argStrings) argv.push_back(arg.data());
      argv.push_back(nullptr);
      char* envp[] = {const_cast<char*>("LANG=C"), const_cast<char*>("LC_ALL=C"),
                      const_cast<char*>("TERM=xterm"), nullptr};
      ::execve(program.c_str(), argv.data(), envp);
      ::_exit(127);
    }
    ::setpgid(job, job);
    if (c.startInForeground) ::tcsetpgrp(STDIN_FILENO, job);
    (void)!::write(go[1], "g", 1);
    (void)!::write(reports[1], &job, sizeof job);
    for (;;) {
      pollfd p{commands[0], POLLIN, 0};
      if (::poll(&p, 1, 10) > 0) {
        char byte;
        if (::read(commands[0], &byte, 1) == 1) ::tcsetpgrp(STDIN_FILENO, ::getpgrp());
      }
      int status = 0;
      if (::waitpid(job, &status, WNOHANG | WUNTRACED) == job) {
        (void)!::write(reports[1], &status, sizeof status);
        if (!WIFSTOPPED(status)) ::_exit(0);
      }
    }
  }
  ::close(reports[1]);
  ::close(commands[0]);
  pid_t job = -1;
  EXPECT_EQ(::read(reports[0], &job, sizeof job), static_cast<ssize_t>(sizeof job));
  ::fcntl(reports[0], F_SETFL, O_NONBLOCK);
  ::fcntl(master, F_SETFL, O_NONBLOCK);
  JobOutcome outcome;
  bool movedBack = !c.startInForeground, termed = !c.termAfter, sampled = false;
  std::string screen;
  for (bool ended = false; !ended;) {
    pollfd p{master, POLLIN, 0};
    ::poll(&p, 1, 10);
    readSome(master, screen);
    const double now = secondsSince(start);
    if (!sampled && now >= 1.0) {
      outcome.canonicalAtOneSecond = canonical(master);
      sampled = true;
    }
    if (!movedBack && now >= c.toBackgroundAfter) {
      (void)!::write(commands[1], "b", 1);
      movedBack = true;
    }
    if (!termed && now >= *c.termAfter) {
      ::kill(job, SIGTERM);
      termed = true;
    }
    int status = 0;
    while (::read(reports[0], &status, sizeof status) == static_cast<ssize_t>(sizeof status)) {
      if (WIFSTOPPED(status)) {
        outcome.stopped = true;
        ::kill(job, SIGKILL);  // a stopped job would stay so: end it here
      } else {
        outcome.status = decodeStatus(status);
        ended = true;
      }
    }
    if (!ended && now > 12) {
      ::kill(job, SIGKILL);
      ADD_FAILURE() << c.what << ": still running after 12 s";
    }
  }
  outcome.seconds = secondsSince(start);
  outcome.canonicalAfter = canonical(master);
  ::waitpid(leader, nullptr, 0);
  ::close(master);
  ::close(reports[0]);
  ::close(commands[1]);
  return outcome;
}

TEST_P(BothUtilities, ABackgroundJobWaitsWithoutTouchingTheTerminalAndNeverStops) {
  const JobCase cases[] = {
      {"in the background", false, 0, std::nullopt},
      {"in the background, SIGTERM", false, 0, 1.5},
      {"put in the background while waiting", true, 1.5, std::nullopt},
      {"put in the background while waiting, SIGTERM", true, 1.5, 2.5},
  };
  for (const JobCase& c : cases) {
    t::ScratchDir dir;
    makeDoor(dir, 0);
    const JobOutcome r = runAsJob(GetParam(), dir.path(), c);
    EXPECT_FALSE(r.stopped) << c.what;
    // In the foreground the wait reads single keys; in the background it leaves them be.
    EXPECT_EQ(r.canonicalAtOneSecond, !c.startInForeground) << c.what;
    if (c.termAfter) {
      EXPECT_EQ(r.status, 128 + SIGTERM) << c.what;
      EXPECT_LT(r.seconds, *c.termAfter + 1.5) << c.what;
    } else {
      EXPECT_EQ(r.status, 0) << c.what;
      EXPECT_GE(r.seconds, 4.9) << c.what << ": the wait lasts its 5 seconds";
      EXPECT_LT(r.seconds, 6.5) << c.what;
    }
    EXPECT_TRUE(r.canonicalAfter) << c.what << ": the terminal's settings are restored";
  }
}

}  // namespace

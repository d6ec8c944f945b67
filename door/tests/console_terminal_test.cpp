// The console on a real pseudo-terminal and on a pipe: the wait for a key, the terminal's
// settings on every way out, and the character set taken from the locale.
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "door/testing/door_fixture.h"

namespace door {
namespace {

using Clock = std::chrono::steady_clock;
using testing::RunOptions;
using testing::runProgram;

std::string probe() { return testing::builtProgram("CONSOLE_PROBE"); }

double secondsSince(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

TEST(TerminalConsole, AKeyEndsTheWaitAndIsConsumed) {
  const auto start = Clock::now();
  const auto r = runProgram(probe(), {}, RunOptions{.pseudoTerminal = true, .keys = "x"});
  EXPECT_EQ(r.exitStatus, 0);
  EXPECT_LT(secondsSince(start), 3.0);
  EXPECT_NE(r.out.find("left 0"), std::string::npos) << r.out;
}

TEST(TerminalConsole, WithoutAKeyTheWaitLastsFiveSeconds) {
  const auto start = Clock::now();
  const auto r = runProgram(probe(), {}, RunOptions{.pseudoTerminal = true});
  EXPECT_EQ(r.exitStatus, 0);
  EXPECT_GE(secondsSince(start), 4.9);
}

TEST(TerminalConsole, NoWaitWhenStandardInputIsNotATerminal) {
  const auto start = Clock::now();
  const auto r = runProgram(probe(), {}, RunOptions{});
  EXPECT_EQ(r.exitStatus, 0);
  EXPECT_LT(secondsSince(start), 2.0);
}

TEST(TerminalConsole, EscapeSequencesOnATerminalOnly) {
  const auto tty = runProgram(probe(), {}, RunOptions{.pseudoTerminal = true, .keys = "x"});
  EXPECT_NE(tty.out.find("\x1b[H\x1b[2J\x1b[3;1H"), std::string::npos);
  EXPECT_NE(tty.out.find('\a'), std::string::npos);
  const auto pipe = runProgram(probe(), {}, RunOptions{});
  EXPECT_EQ(pipe.out, "frame | escape ?[31m\nwaiting\nleft 0\n");
}

TEST(TerminalConsole, LocaleDecidesTheCharacterSet) {
  const auto utf8 = runProgram(
      probe(), {}, RunOptions{.environment = {{"LANG", "C.UTF-8"}, {"LC_ALL", "C.UTF-8"}}});
  EXPECT_EQ(utf8.out, "frame │ escape ←[31m\nwaiting\nleft 0\n");
  const auto ascii = runProgram(probe(), {}, RunOptions{.environment = {{"LC_ALL", "C"}}});
  EXPECT_EQ(ascii.out.substr(0, 8), "frame | ");
}

bool canonical(int master) {
  termios t{};
  tcgetattr(master, &t);
  return (t.c_lflag & ICANON) && (t.c_lflag & ECHO);
}

// Reads the terminal until `text` shows or the time is up.
bool awaitText(int master, const std::string& text, std::string& seen) {
  const auto deadline = Clock::now() + std::chrono::seconds(5);
  while (Clock::now() < deadline) {
    pollfd p{master, POLLIN, 0};
    if (poll(&p, 1, 50) > 0) {
      char buffer[4096];
      const ssize_t n = read(master, buffer, sizeof buffer);
      if (n > 0) seen.append(buffer, static_cast<std::size_t>(n));
      if (seen.find(text) != std::string::npos) return true;
    }
  }
  return false;
}

TEST(TerminalConsole, SettingsAreRestoredWhenASignalEndsTheWait) {
  for (const int sig : {SIGINT, SIGTERM, SIGHUP}) {
    int master = -1;
    const pid_t pid = forkpty(&master, nullptr, nullptr, nullptr);
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      const std::string program = probe();
      execl(program.c_str(), program.c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
    std::string seen;
    ASSERT_TRUE(awaitText(master, "waiting", seen)) << seen;
    // "waiting" is written just before the wait changes the settings.
    const auto deadline = Clock::now() + std::chrono::seconds(5);
    while (canonical(master) && Clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_FALSE(canonical(master)) << "the wait reads single keys without echo";
    kill(pid, sig);
    int status = 0;
    waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == sig) << sig;
    EXPECT_TRUE(canonical(master)) << "settings left changed after signal " << sig;
    close(master);
  }
}

}  // namespace
}  // namespace door

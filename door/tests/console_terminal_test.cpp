// The console on a real pseudo-terminal and on a pipe: the wait for a key, the terminal's
// settings on every way out, and the character set taken from the locale.
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/resource.h>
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

// Starts the probe on a pseudo-terminal of its own, `prepare` run in the child before it.
pid_t startProbe(int& master, void (*prepare)()) {
  const pid_t pid = forkpty(&master, nullptr, nullptr, nullptr);
  if (pid == 0) {
    prepare();
    const std::string program = probe();
    execl(program.c_str(), program.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  return pid;
}

// Waits up to 5 s for the terminal's settings to be canonical (or not): "waiting" is written
// just before the wait changes them.
bool awaitCanonical(int master, bool wanted) {
  const auto deadline = Clock::now() + std::chrono::seconds(5);
  while (canonical(master) != wanted && Clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  return canonical(master) == wanted;
}

TEST(TerminalConsole, SettingsAreRestoredWhenASignalEndsTheWait) {
  for (const int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) {
    int master = -1;
    const pid_t pid = startProbe(master, [] {
      const rlimit noCore{0, 0};  // SIGQUIT would leave a core file behind
      setrlimit(RLIMIT_CORE, &noCore);
    });
    ASSERT_GE(pid, 0);
    std::string seen;
    ASSERT_TRUE(awaitText(master, "waiting", seen)) << seen;
    EXPECT_TRUE(awaitCanonical(master, false)) << "the wait reads single keys without echo";
    kill(pid, sig);
    int status = 0;
    waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == sig) << sig;
    EXPECT_TRUE(canonical(master)) << "settings left changed after signal " << sig;
    close(master);
  }
}

// Started under nohup: a hang-up during the wait must not end the run.
TEST(TerminalConsole, ASignalIgnoredFromTheStartStaysIgnoredDuringTheWait) {
  int master = -1;
  const pid_t pid = startProbe(master, [] { signal(SIGHUP, SIG_IGN); });
  ASSERT_GE(pid, 0);
  std::string seen;
  ASSERT_TRUE(awaitText(master, "waiting", seen)) << seen;
  EXPECT_TRUE(awaitCanonical(master, false)) << "the wait reads single keys without echo";
  kill(pid, SIGHUP);
  ASSERT_EQ(write(master, "x", 1), 1);
  EXPECT_TRUE(awaitText(master, "left 0", seen)) << seen;
  int status = 0;
  waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  close(master);
}

// ^Z during the wait: the shell has its terminal back as it was while the run is stopped, and
// once continued in the foreground the wait reads single keys again, so a key still ends it.
// The child on the terminal plays the shell: the probe runs as its foreground job (a stop
// signal to a process group with no shell above it would be discarded).
TEST(TerminalConsole, AWaitStoppedAndContinuedGivesTheTerminalBackMeanwhile) {
  int stopped[2], resume[2];
  ASSERT_EQ(pipe(stopped), 0);
  ASSERT_EQ(pipe(resume), 0);
  int master = -1;
  const pid_t shell = forkpty(&master, nullptr, nullptr, nullptr);
  ASSERT_GE(shell, 0);
  if (shell == 0) {
    signal(SIGTTOU, SIG_IGN);  // the shell takes the terminal back while in the background
    const std::string program = probe();
    const pid_t job = fork();
    if (job == 0) {
      setpgid(0, 0);
      tcsetpgrp(STDIN_FILENO, getpid());
      signal(SIGTTOU, SIG_DFL);
      execl(program.c_str(), program.c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
    setpgid(job, job);
    tcsetpgrp(STDIN_FILENO, job);
    for (;;) {
      int status = 0;
      if (waitpid(job, &status, WUNTRACED) != job) _exit(126);
      if (!WIFSTOPPED(status)) _exit(WIFEXITED(status) ? WEXITSTATUS(status) : 125);
      tcsetpgrp(STDIN_FILENO, getpgrp());
      (void)!write(stopped[1], "s", 1);
      char go;
      if (read(resume[0], &go, 1) != 1) _exit(124);
      tcsetpgrp(STDIN_FILENO, job);
      kill(job, SIGCONT);
    }
  }
  close(stopped[1]);
  close(resume[0]);
  std::string seen;
  ASSERT_TRUE(awaitText(master, "waiting", seen)) << seen;
  EXPECT_TRUE(awaitCanonical(master, false)) << "the wait reads single keys without echo";
  ASSERT_EQ(write(master, "\x1a", 1), 1);  // ^Z
  char got = 0;
  ASSERT_EQ(read(stopped[0], &got, 1), 1) << "the job did not stop";
  EXPECT_TRUE(canonical(master)) << "settings left changed while stopped";
  ASSERT_EQ(write(resume[1], "c", 1), 1);
  EXPECT_TRUE(awaitCanonical(master, false)) << "the wait did not take its settings again";
  const auto start = Clock::now();
  ASSERT_EQ(write(master, "x", 1), 1);
  EXPECT_TRUE(awaitText(master, "left 0", seen)) << seen;
  EXPECT_LT(secondsSince(start), 3.0);
  int status = 0;
  waitpid(shell, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_TRUE(canonical(master));
  close(stopped[0]);
  close(resume[1]);
  close(master);
}

}  // namespace
}  // namespace door

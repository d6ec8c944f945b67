#include "door/terminal.h"

#include <langinfo.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <clocale>
#include <csignal>
#include <cstdlib>
#include <ctime>
#include <iterator>

namespace door {

namespace {

int writeAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno;
    if (n == 0) return EIO;
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return 0;
}

// The keyboard's settings while a wait has changed them, restored on every way out, and the
// wait's own, taken again when a stopped wait goes on in the foreground.
struct termios savedTerminal;
struct termios waitTerminal;
volatile std::sig_atomic_t terminalChanged = 0;

// ^Z during the wait: the shell gets its terminal back as it was while the run is stopped, and
// the wait reads single keys again once it is continued in the foreground.
extern "C" void stopWithTerminalRestored(int) {
  const int savedErrno = errno;
  if (terminalChanged) ::tcsetattr(STDIN_FILENO, TCSANOW, &savedTerminal);
  struct sigaction stop {
  }, ours{};
  stop.sa_handler = SIG_DFL;
  sigemptyset(&stop.sa_mask);
  ::sigaction(SIGTSTP, &stop, &ours);
  sigset_t tstp;
  sigemptyset(&tstp);
  sigaddset(&tstp, SIGTSTP);
  ::raise(SIGTSTP);
  ::sigprocmask(SIG_UNBLOCK, &tstp, nullptr);  // the process stops here until continued
  ::sigprocmask(SIG_BLOCK, &tstp, nullptr);
  ::sigaction(SIGTSTP, &ours, nullptr);
  if (terminalChanged && ::tcgetpgrp(STDIN_FILENO) == ::getpgrp())
    ::tcsetattr(STDIN_FILENO, TCSANOW, &waitTerminal);
  errno = savedErrno;
}

extern "C" void restoreTerminalAndDie(int sig) {
  // Put in the background meanwhile, tcsetattr would stop the process for good with SIGTTOU;
  // blocked, the call goes through and restores what this process changed.
  sigset_t ttou;
  sigemptyset(&ttou);
  sigaddset(&ttou, SIGTTOU);
  ::sigprocmask(SIG_BLOCK, &ttou, nullptr);
  if (terminalChanged) ::tcsetattr(STDIN_FILENO, TCSANOW, &savedTerminal);
  std::signal(sig, SIG_DFL);
  std::raise(sig);
}

// ASCII letters lower-cased and '-' and '_' dropped: "UTF-8", "utf8" and "UTF_8" are alike.
std::string normalCodeset(std::string_view name) {
  std::string out;
  for (const char ch : name) {
    if (ch == '-' || ch == '_') continue;
    out += ch >= 'A' && ch <= 'Z' ? static_cast<char>(ch - 'A' + 'a') : ch;
  }
  return out;
}

// The character set part of a locale name: "de_DE.UTF-8@euro" gives "UTF-8".
std::string_view codesetOfName(std::string_view name) {
  const auto dot = name.find('.');
  if (dot == std::string_view::npos) return {};
  name.remove_prefix(dot + 1);
  return name.substr(0, name.find('@'));
}

std::string variable(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr ? value : "";
}

void sleepSeconds(int seconds) {
  struct timespec left {
    seconds, 0
  };
  while (::nanosleep(&left, &left) != 0 && errno == EINTR) {
  }
}

bool inTerminalForeground() {
  const pid_t foreground = ::tcgetpgrp(STDIN_FILENO);
  return foreground != -1 && foreground == ::getpgrp();
}

}  // namespace

ConsoleCharset charsetFor(const LocaleVariables& variables, std::string_view installedCodeset) {
  if (!installedCodeset.empty()) {
    const std::string codeset = normalCodeset(installedCodeset);
    if (codeset == "utf8") return ConsoleCharset::Utf8;
    if (codeset == "ibm437" || codeset == "cp437") return ConsoleCharset::Cp437;
    return ConsoleCharset::Ascii;
  }
  // Not installed: a UTF-8 name still says what the terminal shows, anything else is unknown.
  const std::string& name = !variables.lcAll.empty()     ? variables.lcAll
                            : !variables.lcCtype.empty() ? variables.lcCtype
                                                         : variables.lang;
  return normalCodeset(codesetOfName(name)) == "utf8" ? ConsoleCharset::Utf8
                                                      : ConsoleCharset::Ascii;
}

ConsoleCharset localeCharset() {
  std::string codeset;
  // LC_CTYPE alone decides the character set, from LC_ALL, LC_CTYPE and LANG in that order.
  if (std::setlocale(LC_CTYPE, "") != nullptr) {
    const char* name = ::nl_langinfo(CODESET);
    if (name != nullptr) codeset = name;
  }
  // Nothing else may depend on the locale: data is bytes.
  std::setlocale(LC_ALL, "C");
  return charsetFor(LocaleVariables{variable("LC_ALL"), variable("LC_CTYPE"), variable("LANG")},
                    codeset);
}

bool outputIsTerminal() { return ::isatty(STDOUT_FILENO) == 1; }

bool terminalTakesEscapes() {
  const std::string term = variable("TERM");
  return outputIsTerminal() && !term.empty() && term != "dumb";
}

// A console that has gone away (a closed pipe, a hung-up terminal) must not stop a run that
// is rewriting card files, so write errors are dropped here.
void writeToOutput(std::string_view bytes) { (void)writeAll(STDOUT_FILENO, bytes); }

void writeToErrors(std::string_view bytes) { (void)writeAll(STDERR_FILENO, bytes); }

int writeToOutputChecked(std::string_view bytes) { return writeAll(STDOUT_FILENO, bytes); }

void waitAtKeyboard(int seconds) {
  if (seconds <= 0 || !::isatty(STDIN_FILENO)) return;
  // A background job must not touch the terminal: the keys are the foreground's.
  if (!inTerminalForeground() || ::tcgetattr(STDIN_FILENO, &savedTerminal) != 0) {
    sleepSeconds(seconds);
    return;
  }
  struct termios& raw = waitTerminal;
  raw = savedTerminal;
  raw.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO);
  raw.c_cc[VMIN] = 1;
  raw.c_cc[VTIME] = 0;

  // Moved to the background during the wait (^Z, bg), the terminal calls and the read must
  // not stop the process: with these blocked they fail or go through instead.
  sigset_t jobControl, previousMask;
  sigemptyset(&jobControl);
  sigaddset(&jobControl, SIGTTOU);
  sigaddset(&jobControl, SIGTTIN);
  ::sigprocmask(SIG_BLOCK, &jobControl, &previousMask);

  // Every signal the terminal itself sends (^C, ^\, ^Z) or that ends a run from outside; one
  // the run was started to ignore (nohup) stays ignored.
  const int signals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGTSTP};
  constexpr std::size_t kSignals = std::size(signals);
  struct sigaction handler {
  }, previous[kSignals];
  sigemptyset(&handler.sa_mask);
  for (std::size_t i = 0; i < kSignals; ++i) {
    handler.sa_handler = signals[i] == SIGTSTP ? stopWithTerminalRestored : restoreTerminalAndDie;
    ::sigaction(signals[i], nullptr, &previous[i]);
    if (previous[i].sa_handler != SIG_IGN) ::sigaction(signals[i], &handler, nullptr);
  }

  terminalChanged = 1;
  if (::tcsetattr(STDIN_FILENO, TCSANOW, &raw) == 0) {
    struct pollfd key {
      STDIN_FILENO, POLLIN, 0
    };
    int r;
    do r = ::poll(&key, 1, seconds * 1000);
    while (r < 0 && errno == EINTR);
    if (r > 0 && (key.revents & POLLIN)) {
      // One read takes the whole key, the bytes of an arrow key's sequence included.
      char buffer[32];
      (void)!::read(STDIN_FILENO, buffer, sizeof buffer);
    }
  }
  ::tcsetattr(STDIN_FILENO, TCSANOW, &savedTerminal);
  terminalChanged = 0;
  for (std::size_t i = 0; i < kSignals; ++i) ::sigaction(signals[i], &previous[i], nullptr);
  ::sigprocmask(SIG_SETMASK, &previousMask, nullptr);
}

}  // namespace door

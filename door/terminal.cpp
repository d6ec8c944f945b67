#include "door/terminal.h"

#include <langinfo.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <clocale>
#include <csignal>
#include <cstring>

namespace door {

namespace {

// False when the stream failed; the utilities drop that, as a console that has gone away (a
// closed pipe, a hung-up terminal) must not stop a run that is rewriting card files.
bool writeAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// The keyboard's settings while a wait has changed them, restored on every way out.
struct termios savedTerminal;
volatile std::sig_atomic_t terminalChanged = 0;

extern "C" void restoreTerminalAndDie(int sig) {
  if (terminalChanged) ::tcsetattr(STDIN_FILENO, TCSANOW, &savedTerminal);
  std::signal(sig, SIG_DFL);
  std::raise(sig);
}

}  // namespace

bool outputIsTerminal() { return ::isatty(STDOUT_FILENO) == 1; }

bool writeToOutput(std::string_view bytes) { return writeAll(STDOUT_FILENO, bytes); }

bool writeToErrors(std::string_view bytes) { return writeAll(STDERR_FILENO, bytes); }

void waitAtKeyboard(int seconds) {
  if (seconds <= 0 || !::isatty(STDIN_FILENO)) return;
  if (::tcgetattr(STDIN_FILENO, &savedTerminal) != 0) return;
  struct termios raw = savedTerminal;
  raw.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO);
  raw.c_cc[VMIN] = 1;
  raw.c_cc[VTIME] = 0;

  const int signals[] = {SIGINT, SIGTERM, SIGHUP};
  struct sigaction handler {
  }, previous[3];
  handler.sa_handler = restoreTerminalAndDie;
  sigemptyset(&handler.sa_mask);
  for (int i = 0; i < 3; ++i) ::sigaction(signals[i], &handler, &previous[i]);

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
  for (int i = 0; i < 3; ++i) ::sigaction(signals[i], &previous[i], nullptr);
}

bool localeIsUtf8() {
  const char* previous = std::setlocale(LC_ALL, "");
  bool utf8 = false;
  if (previous != nullptr) {
    const char* codeset = ::nl_langinfo(CODESET);
    utf8 = codeset != nullptr && std::strcmp(codeset, "UTF-8") == 0;
  }
  // Nothing else may depend on the locale: data is bytes.
  std::setlocale(LC_ALL, "C");
  return utf8;
}

}  // namespace door

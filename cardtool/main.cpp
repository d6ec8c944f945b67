#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include "cardtool/cardtool.h"
#include "cardtool/listing_pdf.h"
#include "door/console.h"

namespace {

bool writeAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  // The console's own detection of the terminal and the locale's character set. A closed
  // pipe on standard output ends the run as it ends any reader's: nothing is being written.
  const door::ConsoleMode mode = door::systemConsole().mode();
  cardtool::ToolIo io;
  io.terminal = mode.terminal;
  io.utf8 = mode.utf8;
  io.outClosed = ::fcntl(STDOUT_FILENO, F_GETFD) == -1;
  io.out = [](std::string_view bytes) { return writeAll(STDOUT_FILENO, bytes); };
  io.err = [](std::string_view bytes) { writeAll(STDERR_FILENO, bytes); };
  const std::vector<std::string> args(argv + 1, argv + argc);
  const int status = cardtool::runCardTool(args, door::systemEnv(), io);
  // fontconfig keeps its configuration until told to let it go; the sanitizer builds would
  // report it as lost.
  cardtool::releaseFontCaches();
  return status;
}

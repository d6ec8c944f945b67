#include <fcntl.h>
#include <unistd.h>

#include <csignal>
#include <string>
#include <vector>

#include "cardtool/cardtool.h"
#include "cardtool/listing_pdf.h"
#include "door/console.h"
#include "door/terminal.h"
#include "door/utility.h"

namespace {

// Whether standard output was closed when the program started (/dev/null stands in for it).
bool outputClosed = false;

// Standard output that cannot take what is written (a full disk, or closed from the start)
// ends the run there with status 3: nothing more of the output could arrive, and cardtool has
// nothing of the door's to finish. A closed pipe ends it as it ends any writer, by its signal.
void writeOutput(std::string_view bytes) {
  if (!outputClosed && door::writeToOutputChecked(bytes) == 0) return;
  door::writeToErrors("cardtool: standard output could not be written\n");
  ::_exit(cardtool::kExitUnreadable);
}

}  // namespace

int main(int argc, char** argv) {
  // Seen before /dev/null takes its place: a PDF is not sent to a closed standard output.
  outputClosed = ::fcntl(STDOUT_FILENO, F_GETFD) == -1;
  // Before anything opens a file: output must never land in a card file on a closed stream.
  if (!door::openClosedStandardStreams()) return cardtool::kExitUnreadable;
  // Past a file-size limit a write fails with EFBIG and is reported, and the PDF's temporary
  // file is taken away, rather than the signal ending the run without a word.
  std::signal(SIGXFSZ, SIG_IGN);
  // The terminal and the locale's character set, detected as the utilities' console does.
  door::Console console(
      door::ConsoleMode{door::outputIsTerminal(), door::terminalTakesEscapes(),
                        door::localeCharset()},
      writeOutput, [](std::string_view bytes) { door::writeToErrors(bytes); }, nullptr);
  const std::vector<std::string> args(argv + 1, argv + argc);
  const int status = cardtool::runCardTool(args, door::systemEnv(), console, outputClosed);
  // fontconfig keeps its configuration until told to let it go; the sanitizer builds would
  // report it as lost.
  cardtool::releaseFontCaches();
  return status;
}

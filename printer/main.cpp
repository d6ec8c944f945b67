/*
 * Passes the command line to door::runUtilityMain together with the program's name, its help text
 * and runPrintUtility, and gives back what that returns as the exit status.
 */
#include "door/utility.h"
#include "printer/print_utility.h"

namespace {

// The exit statuses below are typed by hand, so a change to the door::kExit values or to how
// runPrintUtility picks one must be repeated here.
constexpr std::string_view kHelp =
    "Usage: pagewell CONFIG-FILE\n"
    "  or:  pagewell --help | --version\n"
    "\n"
    "Writes CARDS.TXT in the current directory: a printable listing of every active\n"
    "card of the QUORVEL door, category by category in file order, each card in a\n"
    "framed box. Run it in the directory that holds the door's card files CAT1.DAT\n"
    "to CAT30.DAT; the whole command line is the name of the door's configuration\n"
    "file (QUORVEL.CFG). An existing CARDS.TXT is emptied and rewritten in place; a\n"
    "symbolic link of that name is refused. With no active card at all, CARDS.TXT\n"
    "is left as it is.\n"
    "\n"
    "Options:\n"
    "  --help     show this text and exit\n"
    "  --version  show the version and exit\n"
    "\n"
    "Exit status:\n"
    "  0  done (nothing to print included)\n"
    "  1  no configuration file named\n"
    "  2  the configuration file could not be used\n"
    "  3  a file operation failed\n";

}  // namespace

int main(int argc, char** argv) {
  return door::runUtilityMain(
      argc, argv, door::UtilityInfo{printer::kProgramName, kHelp, printer::runPrintUtility});
}

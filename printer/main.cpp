#include "door/utility.h"
#include "printer/print_utility.h"

namespace {

constexpr std::string_view kHelp =
    "Usage: pagewell CONFIG-FILE\n"
    "\n"
    "Writes CARDS.TXT in the current directory: a printable listing of every active card of\n"
    "the QUORVEL door, category by category in file order, each card in a framed box.\n"
    "Run it in the directory that holds the door's card files CAT1.DAT to CAT30.DAT; the\n"
    "whole command line is the name of the door's configuration file (QUORVEL.CFG).\n"
    "An existing CARDS.TXT is emptied and rewritten in place; a symbolic link of that\n"
    "name is refused. With no active card at all, CARDS.TXT is left as it is.\n"
    "\n"
    "Exit status: 0 done (nothing to print included), 1 no configuration file named,\n"
    "2 the configuration file could not be used, 3 a file operation failed.\n"
    "\n"
    "  --help     show this text\n"
    "  --version  show the version\n";

}  // namespace

int main(int argc, char** argv) {
  return door::runUtilityMain(
      argc, argv, door::UtilityInfo{printer::kProgramName, kHelp, printer::runPrintUtility});
}

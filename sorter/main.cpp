/*
 * Starts the card sorter by handing the command line, the program name, the help text and the sort
 * routine to the door's shared utility runner; no argument is examined here.
 */
#include "door/utility.h"
#include "sorter/sort_utility.h"

namespace {

// The program name and temporary file names are spelled out by hand, so they must be kept in step
// with the code: temporaryNameFor turns CAT7.DAT into tallyrix7.tmp.
constexpr std::string_view kHelp =
    "Usage: tallyrix CONFIG-FILE N\n"
    "  or:  tallyrix --help | --version\n"
    "\n"
    "Sorts the card file of every category named in the QUORVEL door's configuration\n"
    "file CONFIG-FILE (conventionally QUORVEL.CFG) and drops the cards that are no\n"
    "longer active. N chooses the order:\n"
    "  1  ascending date\n"
    "  2  descending date\n"
    "  3  business name (a leading \"THE \" does not count)\n"
    "  4  card name (the first word last)\n"
    "  5  phone number\n"
    "\n"
    "Run it in the directory that holds CAT1.DAT to CAT30.DAT. Each card file\n"
    "CATn.DAT is written anew as tallyrixn.tmp and then put in its place in one\n"
    "step, so a card file is always either wholly old or wholly new.\n"
    "\n"
    "Options:\n"
    "  --help     show this text and exit\n"
    "  --version  show the version and exit\n"
    "\n"
    "Exit status:\n"
    "  0  done\n"
    "  1  malformed command line\n"
    "  2  unusable configuration file\n"
    "  3  a file operation failed\n"
    "  4  a card file was left unsorted, as it was (\"NOT SORTED\"); standard error\n"
    "     says why\n";

}  // namespace

// The runner's result becomes the process exit status unchanged.
int main(int argc, char** argv) {
  return door::runUtilityMain(
      argc, argv, door::UtilityInfo{sorter::kProgramName, kHelp, sorter::runSortUtility});
}

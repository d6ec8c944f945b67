// The checks every command runs before it writes a file or standard output: neither may ever be
// one of the door's own files.
#pragma once

#include <optional>
#include <string>

#include "door/env.h"

namespace cardtool {

// Why `outputPath` may not be written, or nothing when it may. Refused: a symbolic link (it
// could point at anything, now or later); anything but a plain file (a device, a FIFO, a
// directory), which the new file would replace; in the working directory, the door's, a name that
// is in any case a card file's (CAT<n>.DAT), CARDS.TXT, QUORVEL.CFG, a tallyrix temporary file
// (tallyrix*.tmp), a backup (CAT<n>.BAK, CAT<n>.BA1 to .BA9) or a card file the census stages
// (CAT<n>.NEW); the configuration's name in its
// own directory; and another name (the same device and inode) of any of those files. It only
// looks: nothing is opened for writing or created.
std::optional<std::string> refusedOutput(door::Env& env, const std::string& outputPath,
                                         const std::string& configName);

// Why standard output may not be written, or nothing when it may: it is a plain file that is
// one of the door's files as refusedOutput tells them (`cardtool export >> CAT1.DAT`), or
// `shownFile`, the file the command reads, when one is given.
std::optional<std::string> refusedStandardOutput(door::Env& env, const std::string& configName,
                                                 const std::string& shownFile = "");

}  // namespace cardtool

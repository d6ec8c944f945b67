// Test support shared by every suite: scratch door directories built from field values, and
// running a utility in one, in this process on a captured console or as the built program
// through a pipe or a pseudo-terminal.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "door/card_file.h"
#include "door/console.h"
#include "door/env.h"
#include "door/text.h"
#include "door/utility.h"

namespace door::testing {

// A fresh directory under the system's temporary directory, removed with everything in it.
class ScratchDir {
 public:
  ScratchDir();
  ~ScratchDir();
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;

  const std::string& path() const { return path_; }
  std::string file(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// Makes a directory the working one for its lifetime, as the utilities run in the door's
// directory; the previous one comes back after. The one way a test changes directory.
class WorkingDirectory {
 public:
  explicit WorkingDirectory(const std::string& path);
  ~WorkingDirectory();
  WorkingDirectory(const WorkingDirectory&) = delete;
  WorkingDirectory& operator=(const WorkingDirectory&) = delete;

 private:
  std::string previous_;
};

std::string readFile(const std::string& path);
void writeFile(const std::string& path, const std::string& bytes);
bool fileExists(const std::string& path);  // the entry itself, a dangling link included
// Names in the directory, sorted by byte.
std::vector<std::string> listDir(const std::string& path);

// A card with the given texts (padded to their fields) and the rest blank.
struct CardSpec {
  std::int16_t status = 1;
  double cardDate = 0.0;
  std::string businessName, cardName, phone;
  std::string topField1, topField2, topField3, detailLine1, detailLine2, spareText;
  std::vector<std::string> noteLines;  // up to 4
};

CardRecord makeCard(const CardSpec& fields);
std::string recordBytes(const CardRecord& record);
// The 602 bytes of a record as the card file holds it.
RecordBytes encodedRecord(const CardRecord& record);
// A header record with the given count, its other bytes distinctive so a copy can be checked.
CardRecord makeHeader(std::int16_t count);
// The bytes of a card file: the header and the cards, in order.
std::string cardFileBytes(const CardRecord& header, const std::vector<CardRecord>& cards);
std::vector<CardRecord> decodeCardFile(const std::string& bytes);

// A configuration file: nine leading lines (provider name on 2, title on 5, provider info on
// 6) and the category names, CR LF line ends.
std::string configBytes(const std::string& providerName, const std::string& listingTitle,
                        const std::string& providerInfo, const std::vector<std::string>& names);

// A POSIX ACL as the kernel stores it in system.posix_acl_access (version 2, then 16-bit tag,
// 16-bit permissions and 32-bit id, little-endian): owner rw, user 1 rw, owning group r, mask
// rw, others nothing. Its mask shows as the group's bits of the mode: 0660.
std::string userOneAcl();

// The failure trap's line on the console. "occured" is kept as the door's users have always
// seen it.
inline const std::string kTrapLine = "An undetermined error has occured at Line 128.";

// What a console given to a run in this process showed.
struct ConsoleCapture {
  std::string out;         // the screen
  std::string err;         // standard error
  std::vector<int> waits;  // the seconds of each wait for a key, in order
};

// A console whose screen, standard error and waits for a key are added to `capture`.
Console capturingConsole(ConsoleCapture& capture, ConsoleMode mode = {});

// Runs `body` in this process with `directory` as the working directory and a console captured
// into `capture`; gives body's result. Any program's entry runs in a door this way.
int runInDoor(const std::function<int(Console& console)>& body, const std::string& directory,
              ConsoleCapture& capture, ConsoleMode mode = {});

// Runs a utility's entry in this process with `directory` as the working directory, its files
// through `env` and its console captured into `capture`; gives the entry's exit status.
int runInDoor(UtilityEntry entry, const CommandTail& tail, const std::string& directory, Env& env,
              ConsoleCapture& capture, ConsoleMode mode = {});

struct RunResult {
  int exitStatus = -1;  // the exit status, or 128 + signal
  std::string out;
  std::string err;
  double seconds = 0;  // from the start to the end of the program
  // A plain run's peak resident memory (ru_maxrss): at least that of the test process it was
  // forked from, so a small test process is needed for a bound to mean the program's own.
  long peakMemoryKiB = 0;
};

struct RunOptions {
  std::string workingDirectory;
  // Added to a minimal LANG=C environment (with TERM=xterm on a pseudo-terminal), after the
  // variables named in `unset` are taken out of it.
  std::map<std::string, std::string> environment;
  std::vector<std::string> unset;
  bool pseudoTerminal = false;  // standard input and output a pseudo-terminal
  std::string keys;             // bytes typed at the pseudo-terminal once it starts
  int timeoutSeconds = 60;
  // The process state it inherits: standard descriptors closed before the program starts,
  // standard output on this file instead of a pipe, or on a pipe whose reader has already
  // gone (every write EPIPE), a file-size limit (RLIMIT_FSIZE) in bytes.
  std::vector<int> closedStreams;
  std::string stdoutPath;
  bool stdoutReaderGone = false;
  std::optional<std::uint64_t> fileSizeLimit;
};

// Runs a program with the given arguments. Standard input is /dev/null unless a
// pseudo-terminal is asked for; then out holds everything the terminal showed.
RunResult runProgram(const std::string& program, const std::vector<std::string>& args,
                     const RunOptions& options);

// The path of a built utility, from the environment variable CMake's tests set.
std::string builtProgram(const char* variable);

}  // namespace door::testing

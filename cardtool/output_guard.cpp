#include "cardtool/output_guard.h"

#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <vector>

#include "cardtool/door_files.h"
#include "door/file_names.h"
#include "door/text.h"
#include "sorter/sort_file.h"

namespace cardtool {

namespace {

struct Identity {
  bool exists = false;
  std::uint64_t device = 0, inode = 0;
};

// Returns when a failure to look at a path only means that nothing is there to overwrite (or
// nothing this process could reach); any other failure raises door::DoorFailure.
void nothingThere(const std::string& path, door::Errno error) {
  if (error != ENOENT && error != ENOTDIR && error != ELOOP && error != EACCES)
    door::failOn(path, error);
}

Identity identify(door::Env& env, const std::string& path) {
  door::FileStatus st;
  if (const door::Errno error = env.followedStatus(path, st)) {
    nothingThere(path, error);
    return {};
  }
  return {true, st.device, st.inode};
}

bool same(const Identity& a, const Identity& b) {
  return a.exists && b.exists && a.device == b.device && a.inode == b.inode;
}

std::string directoryOf(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

std::string baseOf(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// What a name of the door directory is to the door, or nothing.
std::optional<std::string> doorName(std::string_view name) {
  if (isCardFileName(name)) return "the name of a card file";
  if (door::equalIgnoringAsciiCase(name, "CARDS.TXT")) return "the name of the listing CARDS.TXT";
  if (door::equalIgnoringAsciiCase(name, "QUORVEL.CFG"))
    return "the name of the door's configuration file";
  if (sorter::isTemporaryName(name)) return "the name of a tallyrix temporary file";
  if (backupCategory(name)) return "the name of a card file backup";
  if (stagedCategory(name)) return "the name of a card file the census stages";
  return std::nullopt;
}

const std::string kCannotTell = "cannot be told apart from the door's files: ";
const std::string kUnlisted = kCannotTell + "the door directory cannot be listed";

// Which of the door directory's files (by their door names) `file` is, by device and inode.
struct DoorFile {
  std::string name;  // empty when none
  bool unlisted = false;
};

DoorFile doorFileOf(door::Env& env, const Identity& file) {
  std::vector<std::string> names;
  if (env.listDirectory(".", names) != 0) return {"", true};
  for (const std::string& name : names)
    if (doorName(name) && same(file, identify(env, name))) return {name, false};
  return {};
}

}  // namespace

std::optional<std::string> refusedOutput(door::Env& env, const std::string& outputPath,
                                         const std::string& configName) {
  try {
    door::FileStatus st;
    if (const door::Errno error = env.status(outputPath, st)) nothingThere(outputPath, error);
    if (st.type == door::FileType::SymbolicLink) return "is a symbolic link; name the file itself";
    // The new file is renamed over the name: a device (/dev/null), a FIFO or a directory there
    // would be replaced by a plain file, or the rename would fail once everything is written.
    if (const Entry entry = probeEntry(env, outputPath);
        entry.kind != EntryKind::Missing && entry.kind != EntryKind::File)
      return "is " + std::string(kindText(entry.kind)) + ", not a plain file";
    const std::string configPath = door::resolveCaselessPath(env, configName);
    const std::string base = baseOf(outputPath);
    const Identity directory = identify(env, directoryOf(outputPath));
    const Identity doorDirectory = identify(env, ".");
    if (same(directory, doorDirectory))
      if (const std::optional<std::string> what = doorName(base)) return "is " + *what;
    if (same(directory, identify(env, directoryOf(configPath))) &&
        door::equalIgnoringAsciiCase(base, baseOf(configPath)))
      return "is the door's configuration file";

    const Identity output = identify(env, outputPath);
    if (!output.exists) return std::nullopt;
    if (same(output, identify(env, configPath))) return "is another name of the configuration file";
    const DoorFile found = doorFileOf(env, output);
    if (found.unlisted) return kUnlisted;
    if (!found.name.empty()) return "is another name of " + found.name + " (the same file)";
    return std::nullopt;
  } catch (const door::DoorFailure& failure) {
    return kCannotTell + failure.what();
  }
}

std::optional<std::string> refusedStandardOutput(door::Env& env, const std::string& configName,
                                                 const std::string& shownFile) {
  try {
    door::FileStatus st;
    // A terminal, a pipe, /dev/null or a closed stream: no file of the door's.
    if (env.statusOf(STDOUT_FILENO, st) != 0 || st.type != door::FileType::Regular)
      return std::nullopt;
    const Identity output{true, st.device, st.inode};
    // show finds its file as the utilities find theirs, without regard to case.
    if (!shownFile.empty() &&
        same(output, identify(env, door::resolveCaselessPath(env, shownFile))))
      return "is " + shownFile + ", the file shown";
    if (same(output, identify(env, door::resolveCaselessPath(env, configName))))
      return "is the door's configuration file";
    const DoorFile found = doorFileOf(env, output);
    if (found.unlisted) return kUnlisted;
    if (!found.name.empty()) return "is " + found.name + ", one of the door's files";
    return std::nullopt;
  } catch (const door::DoorFailure& failure) {
    return kCannotTell + failure.what();
  }
}

}  // namespace cardtool

// Test support for cardtool: runs in process with captured output, an Env that refuses and
// refuses every writing operation, snapshots of a directory, and a JSON syntax check.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "door/card_file.h"
#include "door/testing/door_fixture.h"
#include "door/testing/forwarding_env.h"

namespace cardtool::testing {

// Fails every operation that would change a file, and remembers it.
class ReadOnlyEnv : public door::testing::ForwardingEnv {
 public:
  using ForwardingEnv::ForwardingEnv;
  std::vector<std::string> attempts;  // "write CAT1.DAT", ...

  door::Errno open(const std::string& path, door::OpenMode mode, door::FileHandle& handle) override;
  door::Errno writeAt(door::FileHandle, std::uint64_t, const void*, std::size_t) override;
  door::Errno sync(door::FileHandle) override;
  door::Errno setPermissions(door::FileHandle, unsigned) override;
  door::Errno setOwner(door::FileHandle, unsigned, unsigned) override;
  door::Errno createFile(const std::string& path, const void*, std::size_t) override;
  door::Errno remove(const std::string& path) override;
  door::Errno rename(const std::string& from, const std::string&) override;
  door::Errno renameNoReplace(const std::string& from, const std::string&) override;
  door::Errno link(const std::string& from, const std::string&) override;
  door::Errno setAttribute(door::FileHandle, const std::string& name, const std::string&) override;
  door::Errno syncDirectory(const std::string& path) override;
  door::Errno lockDirectory(const std::string& path, door::FileHandle&) override;
};

// Runs cardtool in process in `directory` on a captured console, through a ReadOnlyEnv over
// `env` (the system's when null); a test fails when the run asked for any writing operation.
door::testing::RunResult runTool(const std::string& directory, const std::vector<std::string>& args,
                                 door::ConsoleMode mode = {}, door::Env* env = nullptr);

// The directory locked by the door's own lock, as tallyrix takes it, for as long as it lives.
struct HeldDirectoryLock {
  explicit HeldDirectoryLock(const std::string& dir);
  ~HeldDirectoryLock();
  HeldDirectoryLock(const HeldDirectoryLock&) = delete;
  HeldDirectoryLock& operator=(const HeldDirectoryLock&) = delete;
  door::FileHandle handle = -1;
};

// Every entry of a directory: its type, size, modification time, link target and bytes (a
// FIFO is never opened). Subdirectories are followed.
std::map<std::string, std::string> snapshot(const std::string& directory);

// True when the text is one JSON value and nothing else; `why` says where it is not.
bool isJson(std::string_view text, std::string& why);

// A card with the given business name and status, its other texts set so that they can be told
// apart.
door::CardRecord card(const std::string& businessName, std::int16_t status = 1,
                      double cardDate = 0.0);

// The bytes of a card file whose header counts `count`, then the cards.
std::string withCount(std::int16_t count, const std::vector<door::CardRecord>& cards);

// Writes QUORVEL.CFG naming the categories and a card file for each entry of `files`.
void writeDoor(const std::string& directory, const std::vector<std::string>& names,
               const std::vector<std::string>& files);

// The lines of a text, without their line ends.
std::vector<std::string> linesOf(const std::string& text);
bool hasLine(const std::string& text, const std::string& line);

}  // namespace cardtool::testing

// A file's new image built under a temporary name and put in the file's place in one step:
// either it commits, and the file is wholly new and durable under its name, or it removes
// itself, and the file is as it was.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <stdexcept>
#include <string>

#include "door/env.h"

namespace door {

// A file left as it is because its replacement could not grant exactly what it grants.
struct AccessNotKept : std::runtime_error {
  AccessNotKept(std::string path, std::string reason);
  std::string path;
  std::string reason;
};

class ReplacementFile {
 public:
  // Creates `temporaryName`, readable by its owner alone until commit gives it the target's
  // permissions. Failures raise DoorFailure, and nothing is left behind.
  ReplacementFile(Env& env, std::string temporaryName);
  // Not committed: closes the temporary file and takes it away again.
  ~ReplacementFile();
  ReplacementFile(const ReplacementFile&) = delete;
  ReplacementFile& operator=(const ReplacementFile&) = delete;

  void write(std::uint64_t offset, const void* bytes, std::size_t size);
  // Writes the pieces one after another from offset.
  void writePieces(std::uint64_t offset, const WritePiece* pieces, std::size_t count);
  // Reserves the disk blocks of an image of `size` bytes at once, so that writing it allocates
  // nothing a page at a time (nothing, where the file system cannot).
  void reserve(std::uint64_t size);
  // Starts writing these bytes of the image back to the disk, so the sync has less to wait for.
  void startWriteback(std::uint64_t offset, std::uint64_t size);

  // Gives the new image the owner, group, permission bits and extended attributes (its ACL
  // included) of `like`, the target's status, syncs and closes it, renames it over `target`
  // and syncs the directory; the steps before the rename are seal's, skipped when it has
  // sealed the image already. Where the owner cannot be given (a user who is not root), the
  // group is kept where this user may; where the old owner or group could then do less with
  // the file than before, its ACL cannot be copied, or it has an ACL and the owner or group
  // cannot be kept, it raises AccessNotKept and removes itself, and the target stays as it was.
  // When `stillCurrent` is given it is asked last, just before the rename: false leaves the
  // target as it is, renames nothing and gives false (the image is then removed with this
  // object). Without `syncDirectory` the caller syncs the directory, for several renames at
  // once; until then the rename may not survive a power cut.
  bool commit(const std::string& target, const FileStatus& like,
              const std::function<bool()>& stillCurrent = {}, bool syncDirectory = true);
  // The steps of commit before the rename, and its failures: a run replacing several files
  // seals every image first, so the disk flushes them together, then commits each.
  void seal(const std::string& target, const FileStatus& like);
  // The first of seal's steps, the owner, group, mode and attributes, skipped by seal once
  // given: a run replacing several files gives them to every image before it syncs any, so
  // that the inode blocks the images share are written once, not again at every sync.
  void giveAccess(const std::string& target, const FileStatus& like);
  bool sealed() const { return sealed_; }
  // Whether the rename over the target was made (a failure after it still leaves it made).
  bool replaced() const { return !named_; }

 private:
  bool fileSystemHoldsOwners();
  // Whether the new file has the old one's owner and group (or the file system holds none).
  bool keepOwnerAndGroup(const std::string& target, const FileStatus& like, const FileStatus& now);
  void copyAttributes(const std::string& target, const FileStatus& like, bool ownerAndGroupKept);
  // Replaces an ACL the new file took from its directory's default ACL with the one `like`'s
  // permission bits mean, which leaves it none; whether there was one.
  bool dropInheritedAcl(const FileStatus& like);

  Env& env_;
  std::string name_;
  FileHandle handle_ = -1;
  bool named_ = true;         // the temporary name still exists and is ours to remove
  bool accessGiven_ = false;  // the target's owner, mode and attributes given
  bool sealed_ = false;       // synced and closed, with the target's owner, mode and attributes
};

}  // namespace door

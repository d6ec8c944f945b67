#include "door/replacement_file.h"

#include <cerrno>
#include <utility>

#include "door/failure.h"

namespace door {

ReplacementFile::ReplacementFile(Env& env, std::string temporaryName)
    : env_(env), name_(std::move(temporaryName)) {
  // Not ours to remove when the create fails: nothing was created.
  if (const Errno error = env_.open(name_, OpenMode::CreatePrivate, handle_)) failOn(name_, error);
}

ReplacementFile::~ReplacementFile() {
  if (handle_ >= 0) env_.close(handle_);
  if (named_) env_.remove(name_);
}

void ReplacementFile::write(std::uint64_t offset, const void* bytes, std::size_t size) {
  if (const Errno error = env_.writeAt(handle_, offset, bytes, size)) failOn(name_, error);
}

void ReplacementFile::commit(const std::string& target, const FileStatus& like) {
  // The owner and group too, so a run as root from cron leaves the file the door's own. A user
  // who is not root cannot give a file away: the new file is then theirs.
  const Errno ownerError = env_.setOwner(handle_, like.owner, like.group);
  if (ownerError && ownerError != EPERM) failOn(name_, ownerError);
  // After the owner: changing it can clear the set-user-ID and set-group-ID bits.
  if (const Errno error = env_.setPermissions(handle_, like.permissions)) failOn(name_, error);
  if (const Errno error = env_.sync(handle_)) failOn(name_, error);
  // The descriptor is released even when close reports an error.
  if (const Errno error = env_.close(std::exchange(handle_, -1))) failOn(name_, error);
  // The one step that replaces the file: before it the old image stands, after it the new
  // one. A vanished temporary file is a failure here, not something to pass over.
  if (const Errno error = env_.rename(name_, target)) failOn(target, error);
  named_ = false;
  if (const Errno error = env_.syncDirectory(".")) failOn(".", error);
}

}  // namespace door

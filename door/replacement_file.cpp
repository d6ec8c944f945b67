#include "door/replacement_file.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>
#include <vector>

#include "door/failure.h"

namespace door {

namespace {

constexpr const char* kAclAttribute = "system.posix_acl_access";

// What a class of users may do with a file of these permission bits: read, write, execute.
constexpr unsigned ownerBits(unsigned permissions) { return (permissions >> 6) & 7; }
constexpr unsigned groupBits(unsigned permissions) { return (permissions >> 3) & 7; }
constexpr unsigned otherBits(unsigned permissions) { return permissions & 7; }

// A file system that cannot hold an owner, a group or a mode at all says so with these.
bool cannotHold(Errno error) { return error == ENOSYS || error == EOPNOTSUPP; }

// Whether a refusal to read or set an attribute means this process lacks the privilege for
// it, so that no run of it could keep the attribute: only in the security and trusted
// namespaces. A user attribute (Samba's user.DOSATTRIB) and the ACL are open to whoever may
// read the file and owns the new one, so a refusal of one of them is a fault to stop on.
bool privileged(const std::string& name, Errno error) {
  const bool restricted = name.starts_with("security.") || name.starts_with("trusted.");
  return restricted && (error == EPERM || error == EACCES || error == EOPNOTSUPP);
}

// The access ACL that its permission bits alone mean: the owner's, the group's and others'
// entries (version 2, each entry a 16-bit tag, 16-bit permissions and a 32-bit id, little
// endian). Set on a file, the system stores it as no ACL at all, the bits as the mode.
std::string modeOnlyAcl(unsigned permissions) {
  constexpr unsigned kUndefinedId = 0xFFFFFFFF;
  const unsigned entries[][2] = {{0x01, ownerBits(permissions)},
                                 {0x04, groupBits(permissions)},
                                 {0x20, otherBits(permissions)}};
  std::string bytes;
  const auto put = [&bytes](unsigned value, int size) {
    for (int i = 0; i < size; ++i) bytes += static_cast<char>((value >> (8 * i)) & 0xFF);
  };
  put(2, 4);
  for (const auto& [tag, bits] : entries) {
    put(tag, 2);
    put(bits, 2);
    put(kUndefinedId, 4);
  }
  return bytes;
}

}  // namespace

AccessNotKept::AccessNotKept(std::string file, std::string why)
    : std::runtime_error(file + ": " + why), path(std::move(file)), reason(std::move(why)) {}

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

void ReplacementFile::writePieces(std::uint64_t offset, const WritePiece* pieces,
                                  std::size_t count) {
  if (const Errno error = env_.writePiecesAt(handle_, offset, pieces, count)) failOn(name_, error);
}

void ReplacementFile::reserve(std::uint64_t size) {
  if (const Errno error = env_.reserveSpace(handle_, size)) failOn(name_, error);
}

void ReplacementFile::startWriteback(std::uint64_t offset, std::uint64_t size) {
  if (const Errno error = env_.startWriteback(handle_, offset, size)) failOn(name_, error);
}

bool ReplacementFile::fileSystemHoldsOwners() {
  bool holds = true;
  if (const Errno error = env_.holdsOwners(handle_, holds)) failOn(name_, error);
  return holds;
}

bool ReplacementFile::keepOwnerAndGroup(const std::string& target, const FileStatus& like,
                                        const FileStatus& now) {
  if (now.owner == like.owner && now.group == like.group) return true;
  const Errno error = env_.setOwner(handle_, like.owner, like.group);
  // Given, or a file system that holds no owners (FAT through FUSE says ENOSYS).
  if (!error || cannotHold(error)) return true;
  if (error != EPERM) failOn(name_, error);
  // FAT in the kernel refuses with EPERM what it cannot hold.
  if (!fileSystemHoldsOwners()) return true;

  // Only root gives a file away; a member of the file's group may still give it the group.
  unsigned group = now.group;
  if (now.group != like.group) {
    const Errno groupError = env_.setOwner(handle_, kKeepId, like.group);
    if (!groupError)
      group = like.group;
    else if (groupError != EPERM)
      failOn(name_, groupError);
  }

  // The new file is this user's. Its old owner then reaches it as a member of its group or as
  // any other user, and its old group's members as other users: neither may lose anything.
  const unsigned permissions = like.permissions;
  if (now.owner != like.owner) {
    bool member = false;
    if (const Errno memberError = env_.userInGroup(like.owner, group, member))
      failOn(target, memberError);
    const unsigned kept = member ? groupBits(permissions) : otherBits(permissions);
    if ((ownerBits(permissions) & ~kept) != 0)
      throw AccessNotKept(target, "its owner, user " + std::to_string(like.owner) +
                                      ", reaches it through the owner's permissions, and only "
                                      "root can give a file to another user");
  }
  if (group != like.group && (groupBits(permissions) & ~otherBits(permissions)) != 0)
    throw AccessNotKept(target, "its group, group " + std::to_string(like.group) +
                                    ", reaches it through the group's permissions, and this "
                                    "user is not a member of that group");
  return false;
}

void ReplacementFile::copyAttributes(const std::string& target, const FileStatus& like,
                                     bool ownerAndGroupKept) {
  std::vector<std::string> names;
  const Errno listError = env_.listAttributes(target, names);
  if (listError == EOPNOTSUPP) return;  // a file system without extended attributes
  if (listError) failOn(target, listError);
  const bool oldAcl = std::find(names.begin(), names.end(), kAclAttribute) != names.end();
  // An ACL's owner and owning-group entries apply to whoever owns the new file: copied onto a
  // file of another owner or group they would give the old ones other rights, and in the mode
  // the group's bits are the ACL's mask, not the group's own, so no check of the bits holds.
  if (!ownerAndGroupKept && oldAcl)
    throw AccessNotKept(target,
                        "it has an access control list, whose entries for its owner and group "
                        "only root can keep");
  // Without an ACL of its own the old file grants what its mode says, and so must the new one,
  // which the directory's default ACL may have given entries for other users.
  bool aclSet = !oldAcl && dropInheritedAcl(like);
  for (const std::string& name : names) {
    std::string value;
    const Errno getError = env_.getAttribute(target, name, value);
    // Gone meanwhile, or one this process may not read: there is nothing it could copy.
    if (getError == ENODATA || privileged(name, getError)) continue;
    if (getError) failOn(target, getError);
    const Errno setError = env_.setAttribute(handle_, name, value);
    if (!setError) {
      aclSet = aclSet || name == kAclAttribute;
      continue;
    }
    // Without its ACL the new file would grant other users less, or more, than the old one.
    if (name == kAclAttribute)
      throw AccessNotKept(target, std::string("its access control list could not be copied (") +
                                      std::strerror(setError) + ")");
    // One this process may not set (a security attribute, say) cannot be kept by any means.
    if (privileged(name, setError)) continue;
    failOn(name_, setError);
  }
  if (!aclSet) return;
  // Setting the ACL sets the mode's bits from it; they must come out as the old file's.
  FileStatus now;
  if (const Errno error = env_.status(name_, now)) failOn(name_, error);
  if (now.permissions != like.permissions)
    throw AccessNotKept(target,
                        "its permissions could not be kept together with its access "
                        "control list");
}

bool ReplacementFile::dropInheritedAcl(const FileStatus& like) {
  std::string inherited;
  const Errno error = env_.getAttribute(name_, kAclAttribute, inherited);
  if (error == ENODATA || error == EOPNOTSUPP) return false;  // none, or no ACLs at all here
  if (error) failOn(name_, error);
  if (const Errno setError =
          env_.setAttribute(handle_, kAclAttribute, modeOnlyAcl(like.permissions)))
    failOn(name_, setError);
  return true;
}

void ReplacementFile::giveAccess(const std::string& target, const FileStatus& like) {
  // Owner, group and mode are given only where they differ from the new file's own: a run as
  // root from cron leaves the file the door's own, and a file system that holds none of them
  // (FAT) is never asked.
  FileStatus now;
  if (const Errno error = env_.status(name_, now)) failOn(name_, error);
  const bool ownerAndGroupKept = keepOwnerAndGroup(target, like, now);
  // After the owner: changing it can clear the set-user-ID and set-group-ID bits.
  if (now.permissions != like.permissions) {
    const Errno error = env_.setPermissions(handle_, like.permissions);
    if (error && !cannotHold(error) && !(error == EPERM && !fileSystemHoldsOwners()))
      failOn(name_, error);
  }
  // After the mode: setting the mode rewrites an ACL's mask, setting the ACL sets the mode.
  copyAttributes(target, like, ownerAndGroupKept);
  accessGiven_ = true;
}

void ReplacementFile::seal(const std::string& target, const FileStatus& like) {
  if (!accessGiven_) giveAccess(target, like);
  if (const Errno error = env_.sync(handle_)) failOn(name_, error);
  // The descriptor is released even when close reports an error.
  if (const Errno error = env_.close(std::exchange(handle_, -1))) failOn(name_, error);
  sealed_ = true;
}

bool ReplacementFile::commit(const std::string& target, const FileStatus& like,
                             const std::function<bool()>& stillCurrent, bool syncDirectory) {
  if (!sealed()) seal(target, like);
  if (stillCurrent && !stillCurrent()) return false;
  // The one step that replaces the file: before it the old image stands, after it the new
  // one. A vanished temporary file is a failure here, not something to pass over.
  if (const Errno error = env_.rename(name_, target)) failOn(target, error);
  named_ = false;
  if (!syncDirectory) return true;
  if (const Errno error = env_.syncDirectory(".")) failOn(".", error);
  return true;
}

}  // namespace door

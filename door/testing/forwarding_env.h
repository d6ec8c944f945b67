// An Env that passes every operation to another one, so that a test's own Env overrides only
// the operations it changes.
#pragma once

#include <string>
#include <vector>

#include "door/env.h"

namespace door::testing {

// Holds a reference to one other Env and hands each call on to it with the same arguments, giving
// back its result unchanged. Out-parameters travel by reference, so the inner Env fills the
// caller's variables directly. There is no state besides the reference: handles and mappings are
// the inner Env's own, and may be mixed with calls made on it directly. A subclass overrides the
// operations it alters and reaches the plain behaviour through inner() or the base method. An
// override changes that one entry point alone, because no method here calls another.
class ForwardingEnv : public Env {
 public:
  // Stores the reference without taking ownership, so the inner Env has to outlive this object.
  // With no argument the calls go to systemEnv().
  explicit ForwardingEnv(Env& inner = systemEnv()) : inner_(inner) {}

  Errno open(const std::string& path, OpenMode mode, FileHandle& handle) override {
    return inner_.open(path, mode, handle);
  }
  Errno readAt(FileHandle handle, std::uint64_t offset, void* buffer, std::size_t size,
               std::size_t& got) override {
    return inner_.readAt(handle, offset, buffer, size, got);
  }
  Errno writeAt(FileHandle handle, std::uint64_t offset, const void* buffer,
                std::size_t size) override {
    return inner_.writeAt(handle, offset, buffer, size);
  }
  // Goes down as one call and is not split into writeAt calls on this object. A subclass that
  // counts or alters writes has to override both methods.
  Errno writePiecesAt(FileHandle handle, std::uint64_t offset, const WritePiece* pieces,
                      std::size_t count) override {
    return inner_.writePiecesAt(handle, offset, pieces, count);
  }
  Errno startWriteback(FileHandle handle, std::uint64_t offset, std::uint64_t size) override {
    return inner_.startWriteback(handle, offset, size);
  }
  Errno reserveSpace(FileHandle handle, std::uint64_t size) override {
    return inner_.reserveSpace(handle, size);
  }
  Errno resize(FileHandle handle, std::uint64_t size) override {
    return inner_.resize(handle, size);
  }
  Errno sync(FileHandle handle) override { return inner_.sync(handle); }
  Errno setPermissions(FileHandle handle, unsigned permissions) override {
    return inner_.setPermissions(handle, permissions);
  }
  Errno setOwner(FileHandle handle, unsigned owner, unsigned group) override {
    return inner_.setOwner(handle, owner, group);
  }
  Errno holdsOwners(FileHandle handle, bool& holds) override {
    return inner_.holdsOwners(handle, holds);
  }
  Errno userInGroup(unsigned user, unsigned group, bool& member) override {
    return inner_.userInGroup(user, group, member);
  }
  Errno listAttributes(const std::string& path, std::vector<std::string>& names) override {
    return inner_.listAttributes(path, names);
  }
  Errno getAttribute(const std::string& path, const std::string& name,
                     std::string& value) override {
    return inner_.getAttribute(path, name, value);
  }
  Errno setAttribute(FileHandle handle, const std::string& name,
                     const std::string& value) override {
    return inner_.setAttribute(handle, name, value);
  }
  Errno close(FileHandle handle) override { return inner_.close(handle); }
  Errno statusOf(FileHandle handle, FileStatus& status) override {
    return inner_.statusOf(handle, status);
  }
  Errno lockFile(FileHandle handle, LockKind kind) override {
    return inner_.lockFile(handle, kind);
  }
  Errno takeLease(FileHandle handle) override { return inner_.takeLease(handle); }
  Errno leaseHeld(FileHandle handle, bool& held) override { return inner_.leaseHeld(handle, held); }
  Errno mapFile(FileHandle handle, std::size_t size, const unsigned char*& bytes) override {
    return inner_.mapFile(handle, size, bytes);
  }
  // Expects a start address that the inner mapFile gave. A subclass whose mapFile hands out memory
  // of its own must override this too, or the inner Env is asked to unmap something it did not
  // map.
  Errno unmapFile(const unsigned char* bytes, std::size_t size) override {
    return inner_.unmapFile(bytes, size);
  }
  // The inner Env gets the whole creation in this one call, so an overridden writeAt, sync or
  // close of this object does not see the bytes.
  Errno createFile(const std::string& path, const void* bytes, std::size_t size) override {
    return inner_.createFile(path, bytes, size);
  }
  Errno status(const std::string& path, FileStatus& status) override {
    return inner_.status(path, status);
  }
  Errno listDirectory(const std::string& path, std::vector<std::string>& names) override {
    return inner_.listDirectory(path, names);
  }
  Errno remove(const std::string& path) override { return inner_.remove(path); }
  Errno rename(const std::string& from, const std::string& to) override {
    return inner_.rename(from, to);
  }
  Errno renameNoReplace(const std::string& from, const std::string& to) override {
    return inner_.renameNoReplace(from, to);
  }
  Errno link(const std::string& from, const std::string& to) override {
    return inner_.link(from, to);
  }
  Errno syncDirectory(const std::string& path) override { return inner_.syncDirectory(path); }
  Errno lockDirectory(const std::string& path, FileHandle& handle) override {
    return inner_.lockDirectory(path, handle);
  }
  Errno followedStatus(const std::string& path, FileStatus& status) override {
    return inner_.followedStatus(path, status);
  }
  Errno readLink(const std::string& path, std::string& target) override {
    return inner_.readLink(path, target);
  }
  Errno queryLock(FileHandle handle, HeldLock& lock) override {
    return inner_.queryLock(handle, lock);
  }
  // The clock follows the inner Env as well: around a FaultEnv whose clock is fixed, this gives
  // the fixed time.
  LocalTime localTime() override { return inner_.localTime(); }

 protected:
  // For subclasses only, so that a test holding the wrapper goes through the overrides.
  Env& inner() { return inner_; }

 private:
  Env& inner_;
};

}  // namespace door::testing

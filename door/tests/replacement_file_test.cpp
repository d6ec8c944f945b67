/*
 * Checks how a replacement file takes over a target's owner, group, mode and attributes before it
 * takes the target's place. Each case writes a real target, builds a ReplacementFile over a
 * ScriptedEnv and commits it with a wanted FileStatus. The scripted environment decides which
 * ownership and attribute calls succeed and records them in order. The test then compares that
 * record, the way the commit ended, and what is left on disk. A refused commit must leave the old
 * image in place and no temporary file.
 */
#include "door/replacement_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/xattr.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "door/failure.h"
#include "door/testing/door_fixture.h"
#include "door/testing/forwarding_env.h"

namespace door {
namespace {

using testing::readFile;
using testing::ScratchDir;
using testing::writeFile;

// Both names are relative, so each test must enter its scratch directory before it touches them.
constexpr const char* kTemporary = "tallyrix.tmp";
constexpr const char* kTarget = "CAT1.DAT";
constexpr unsigned kProcessUser = 1000, kProcessGroup = 1000;

// The system's files, with the owner, mode and attribute calls scripted and recorded: the new
// file seems to belong to kProcessUser:kProcessGroup, and each setOwner call gives the next
// scripted result (0 past the end) without touching the file.
class ScriptedEnv final : public testing::ForwardingEnv {
 public:
  std::vector<Errno> ownerResults;
  Errno permissionsResult = 0;
  bool holds = true;
  bool member = false;
  Errno aclResult = 0;    // setting system.posix_acl_access
  Errno otherResult = 0;  // setting any other attribute
  std::vector<std::string> calls;
  unsigned owner = kProcessUser, group = kProcessGroup;

  Errno status(const std::string& path, FileStatus& status) override {
    const Errno error = inner().status(path, status);
    // Only the temporary's status is altered, and only when asked for by exactly this name; the
    // target's real owner shows through. The ids reported are thus the same whichever user runs
    // the tests.
    if (!error && path == kTemporary) {
      status.owner = owner;
      status.group = group;
    }
    return error;
  }
  Errno setOwner(FileHandle, unsigned newOwner, unsigned newGroup) override {
    calls.push_back("chown " + id(newOwner) + ":" + id(newGroup));
    // Results are used up in call order: with {EPERM, 0} the full change of owner and group is
    // refused and the second, group-only call succeeds.
    const Errno result = next < ownerResults.size() ? ownerResults[next] : 0;
    ++next;
    // A refused call changes neither id, so a later status() still reports the ids from before it.
    // kKeepId leaves its half alone, as chown does with -1.
    if (!result) {
      if (newOwner != kKeepId) owner = newOwner;
      if (newGroup != kKeepId) group = newGroup;
    }
    return result;
  }
  Errno setPermissions(FileHandle handle, unsigned permissions) override {
    char octal[8];
    std::snprintf(octal, sizeof octal, "%o", permissions);
    calls.push_back(std::string("chmod ") + octal);
    // A scripted error stands in for the real call, so the file's mode stays as it was; otherwise
    // the mode is really set and can be read back from disk.
    return permissionsResult ? permissionsResult : inner().setPermissions(handle, permissions);
  }
  // The question itself always succeeds here; only the answer is scripted. The same holds for
  // userInGroup, which ignores the ids it is given.
  Errno holdsOwners(FileHandle, bool& result) override {
    result = holds;
    return 0;
  }
  Errno userInGroup(unsigned, unsigned, bool& result) override {
    result = member;
    return 0;
  }
  Errno setAttribute(FileHandle handle, const std::string& name,
                     const std::string& value) override {
    calls.push_back("setxattr " + name);
    // The ACL has its own result, so that a case can refuse it and let the user attribute through,
    // or the reverse.
    const Errno result = name == "system.posix_acl_access" ? aclResult : otherResult;
    return result ? result : inner().setAttribute(handle, name, value);
  }

 private:
  static std::string id(unsigned value) {
    return value == kKeepId ? "keep" : std::to_string(value);
  }
  std::size_t next = 0;
};

// An extended attribute's value, empty when it has none.
std::string attribute(const char* path, const char* name) {
  char value[256];
  // An error also reads as empty, and so does a value longer than the buffer, for which getxattr
  // fails with ERANGE.
  const ssize_t n = ::getxattr(path, name, value, sizeof value);
  return n > 0 ? std::string(value, static_cast<std::size_t>(n)) : std::string();
}

// The fields up to otherResult set the scene, and the last three are what the case expects. With
// notKept null and fails false, the commit must succeed.
struct CommitCase {
  const char* what;
  FileStatus like;  // the target's owner, group and permissions
  std::vector<Errno> ownerResults;
  Errno permissionsResult = 0;
  bool holds = true;    // the file system keeps Unix owners
  bool member = false;  // the old owner is a member of the new file's group
  bool acl = false;     // the target carries an ACL and a user attribute
  Errno aclResult = 0, otherResult = 0;
  std::vector<std::string> calls;
  const char* notKept = nullptr;  // the reason the target is left as it is, if it is
  bool fails = false;             // the commit stops as a failure, the target as it was
};

// The remaining fields keep the defaults of FileStatus.
FileStatus like(unsigned owner, unsigned group, unsigned permissions) {
  FileStatus status;
  status.type = FileType::Regular;
  status.owner = owner;
  status.group = group;
  status.permissions = permissions;
  return status;
}

TEST(ReplacementFile, CommitGivesOnlyWhatDiffersAndNeverLessAccess) {
  // The access rule shows in neighbouring cases. With mode 0664 and the old owner, user 1, a
  // member of the kept group, the group's 6 gives him all that the owner's 6 did, so the commit
  // goes through. With 0644 the group's 4 lacks his write bit, and the target is left alone before
  // any chmod. With 0444 neither id can be kept, yet others hold the same 4, so nobody loses
  // access. EPERM leads to a second, group-only chown where the file system holds owners and the
  // group differs too; where it holds none, the refusals are accepted.
  const std::vector<CommitCase> cases = {
      {"owner, group and mode already the new file's: nothing is asked",
       like(kProcessUser, kProcessGroup, 0600),
       {},
       0,
       true,
       false,
       false,
       0,
       0,
       {}},
      {"root gives owner, group and mode",
       like(1, 1, 0644),
       {0},
       0,
       true,
       false,
       false,
       0,
       0,
       {"chown 1:1", "chmod 644"}},
      {"FAT through FUSE holds neither owners nor modes (ENOSYS)",
       like(1, 1, 0644),
       {ENOSYS},
       ENOSYS,
       true,
       false,
       false,
       0,
       0,
       {"chown 1:1", "chmod 644"}},
      {"a file system without Unix owners refuses with EPERM",
       like(1, 1, 0644),
       {EPERM},
       EPERM,
       false,
       false,
       false,
       0,
       0,
       {"chown 1:1", "chmod 644"}},
      {"not root: the group is kept, and the door writes through it",
       like(1, 1, 0664),
       {EPERM, 0},
       0,
       true,
       true,
       false,
       0,
       0,
       {"chown 1:1", "chown keep:1", "chmod 664"}},
      {"not root: the door writes through its owner's bits",
       like(1, 1, 0644),
       {EPERM, 0},
       0,
       true,
       true,
       false,
       0,
       0,
       {"chown 1:1", "chown keep:1"},
       "its owner, user 1, reaches it through the owner's permissions"},
      {"not root: the old owner is not in the kept group",
       like(1, 1, 0664),
       {EPERM, 0},
       0,
       true,
       false,
       false,
       0,
       0,
       {"chown 1:1", "chown keep:1"},
       "its owner, user 1"},
      {"not root and not in the group: the group's bits would be lost",
       like(kProcessUser, 2, 0664),
       {EPERM, EPERM},
       0,
       true,
       false,
       false,
       0,
       0,
       {"chown 1000:2", "chown keep:2"},
       "its group, group 2, reaches it through the group's permissions"},
      {"not root, but others may do all the owner and group may",
       like(1, 2, 0444),
       {EPERM, EPERM},
       0,
       true,
       false,
       false,
       0,
       0,
       {"chown 1:2", "chown keep:2", "chmod 444"}},
      {"an ACL is set after the mode",
       like(kProcessUser, kProcessGroup, 0660),
       {},
       0,
       true,
       false,
       true,
       0,
       0,
       {"chmod 660", "setxattr system.posix_acl_access", "setxattr user.DOSATTRIB"}},
      {"a user attribute refused is a failure: whoever may read the file may set one",
       like(kProcessUser, kProcessGroup, 0660),
       {},
       0,
       true,
       false,
       true,
       0,
       EPERM,
       {"chmod 660", "setxattr system.posix_acl_access", "setxattr user.DOSATTRIB"},
       nullptr,
       true},
      {"an ACL on a file whose owner cannot be kept leaves the file as it is",
       like(1, kProcessGroup, 0660),
       {EPERM},
       0,
       true,
       true,
       true,
       0,
       0,
       {"chown 1:1000", "chmod 660"},
       "it has an access control list"},
      {"an ACL that cannot be set leaves the file as it is",
       like(kProcessUser, kProcessGroup, 0660),
       {},
       0,
       true,
       false,
       true,
       EPERM,
       0,
       {"chmod 660", "setxattr system.posix_acl_access"},
       "its access control list could not be copied"},
  };
  for (const CommitCase& c : cases) {
    SCOPED_TRACE(c.what);
    // A fresh directory for each case, so no target, attribute or temporary carries over from the
    // one before.
    ScratchDir dir;
    testing::WorkingDirectory inDoor(dir.path());
    writeFile(kTarget, "old image");
    if (c.acl) {
      const std::string acl = testing::userOneAcl();
      // These calls go straight to the system, so they don't appear in env.calls. A skip ends the
      // whole test, not just this case; the nine cases without an ACL come first and have run by
      // then.
      if (::setxattr(kTarget, "system.posix_acl_access", acl.data(), acl.size(), 0) != 0 ||
          ::setxattr(kTarget, "user.DOSATTRIB", "\x11", 1, 0) != 0)
        GTEST_SKIP() << "this file system takes no ACL or user attribute: " << std::strerror(errno);
    }
    // Read back rather than taken from the bytes set above, so that the later comparison is
    // between two values as the file system reports them.
    const std::string oldAcl = c.acl ? attribute(kTarget, "system.posix_acl_access") : "";
    ScriptedEnv env;
    env.ownerResults = c.ownerResults;
    env.permissionsResult = c.permissionsResult;
    env.holds = c.holds;
    env.member = c.member;
    env.aclResult = c.aclResult;
    env.otherResult = c.otherResult;
    std::optional<std::string> notKept;
    bool failed = false;
    {
      // The inner block ends the life of the image before the checks below, so the test for a
      // leftover temporary also covers what its destructor does.
      ReplacementFile image(env, kTemporary);
      image.write(0, "new image", 9);
      try {
        image.commit(kTarget, c.like);
      } catch (const AccessNotKept& kept) {
        EXPECT_EQ(kept.path, kTarget);
        notKept = kept.reason;
      } catch (const DoorFailure&) {
        failed = true;
      }
    }
    // The whole list is compared, so order counts, and so does a call that must not happen: after
    // a refused ACL, for instance, user.DOSATTRIB must not be tried.
    EXPECT_EQ(env.calls, c.calls);
    EXPECT_FALSE(testing::fileExists(kTemporary));
    EXPECT_EQ(failed, c.fails);
    if (c.fails) {
      EXPECT_EQ(readFile(kTarget), "old image");
    } else if (c.notKept) {
      ASSERT_TRUE(notKept);
      // The expected text need only be part of the reason, so the cases don't fix its full
      // wording.
      EXPECT_NE(notKept->find(c.notKept), std::string::npos) << *notKept;
      EXPECT_EQ(readFile(kTarget), "old image");
    } else {
      EXPECT_FALSE(notKept) << *notKept;
      EXPECT_EQ(readFile(kTarget), "new image");
    }
    if (c.acl && !c.notKept && !c.fails) {
      struct stat st {};
      ::stat(kTarget, &st);
      // Where an ACL has a mask, the mode's group bits show that mask, so this also checks that
      // setting the ACL after chmod left the mode at 0660.
      EXPECT_EQ(st.st_mode & 07777, 0660u);
      EXPECT_EQ(attribute(kTarget, "system.posix_acl_access"), oldAcl);
      EXPECT_EQ(attribute(kTarget, "user.DOSATTRIB"), "\x11");
    }
  }
}

TEST(ReplacementFile, AnotherOwnerErrorIsAFailureAndLeavesTheFileAsItWas) {
  ScratchDir dir;
  testing::WorkingDirectory inDoor(dir.path());
  writeFile(kTarget, "old image");
  ScriptedEnv env;
  // Unlike EPERM or ENOSYS in the cases above, EIO says nothing about what the file system or user
  // may do, so no fallback is expected, only DoorFailure.
  env.ownerResults = {EIO};
  {
    ReplacementFile image(env, kTemporary);
    image.write(0, "new image", 9);
    EXPECT_THROW(image.commit(kTarget, like(1, 1, 0644)), DoorFailure);
  }
  EXPECT_EQ(readFile(kTarget), "old image");
  EXPECT_FALSE(testing::fileExists(kTemporary));
}

}  // namespace
}  // namespace door

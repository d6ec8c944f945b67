/*
 * Makes an image file, formats it with mkfs.fat and mounts it with fusefat, all in the
 * constructor. A step that fails leaves mounted_ false and its reason in whyNot_ instead of
 * throwing, so a test can check mounted() first. The destructor unmounts only what was mounted.
 */
#include "door/testing/fat_mount.h"

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <chrono>
#include <thread>
#include <vector>

#include "door/testing/door_fixture.h"

namespace door::testing {

namespace {

constexpr long kFuseMagic = 0x65735546;

// Looks in fixed directories, not in PATH, which may lack the sbin ones; an empty string means not
// found.
std::string findProgram(const std::string& name) {
  for (const char* dir : {"/usr/sbin", "/usr/bin", "/sbin", "/bin"}) {
    const std::string path = std::string(dir) + "/" + name;
    if (::access(path.c_str(), X_OK) == 0) return path;
  }
  return "";
}

bool isFuseMount(const std::string& path) {
  struct statfs fs {};
  return ::statfs(path.c_str(), &fs) == 0 && static_cast<long>(fs.f_type) == kFuseMagic;
}

}  // namespace

FatMount::FatMount(const std::string& mountPoint, int megabytes) : mountPoint_(mountPoint) {
  const std::string mkfs = findProgram("mkfs.fat"), fusefat = findProgram("fusefat");
  if (mkfs.empty() || fusefat.empty()) {
    whyNot_ = "mkfs.fat or fusefat is not installed (Debian packages dosfstools, fusefat)";
    return;
  }
  if (::access("/dev/fuse", R_OK | W_OK) != 0) {
    whyNot_ = "/dev/fuse cannot be opened here";
    return;
  }
  const std::string image = mountPoint + ".img";
  const int fd = ::open(image.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  // The shift turns megabytes into bytes: 8 << 20 is 8388608.
  if (fd < 0 || ::ftruncate(fd, static_cast<off_t>(megabytes) << 20) != 0) {
    if (fd >= 0) ::close(fd);
    whyNot_ = "cannot make the image " + image;
    return;
  }
  ::close(fd);
  ::mkdir(mountPoint.c_str(), 0755);
  const RunResult format = runProgram(mkfs, {image}, {});
  if (format.exitStatus != 0) {
    whyNot_ = "mkfs.fat failed: " + format.err;
    return;
  }
  const RunResult mount = runProgram(fusefat, {"-o", "rw+", image, mountPoint}, {});
  // The driver goes to the background once the mount stands; give it a moment to show.
  for (int i = 0; i < 50 && !isFuseMount(mountPoint); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  // The wait before this lasts about a second at most, 50 rounds of 20 ms; the mount itself
  // decides, not the driver's exit status.
  mounted_ = isFuseMount(mountPoint);
  if (!mounted_) whyNot_ = "fusefat could not mount the image: " + mount.err;
}

FatMount::~FatMount() {
  if (!mounted_) return;
  const std::string fusermount = findProgram("fusermount");
  // A lazy unmount is the fallback when fusermount is absent or refuses.
  if (fusermount.empty() || runProgram(fusermount, {"-u", mountPoint_}, {}).exitStatus != 0)
    ::umount2(mountPoint_.c_str(), MNT_DETACH);
}

}  // namespace door::testing

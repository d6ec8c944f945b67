// A small FAT file system of its own, mounted through the FUSE driver fusefat, for the tests
// that show the utilities on a file system without Unix owners, unnamed files or links.
#pragma once

#include <string>

namespace door::testing {

class FatMount {
 public:
  // Makes a FAT image of `megabytes` beside `mountPoint` and mounts it there, read and write.
  explicit FatMount(const std::string& mountPoint, int megabytes = 8);
  ~FatMount();
  FatMount(const FatMount&) = delete;
  FatMount& operator=(const FatMount&) = delete;

  bool mounted() const { return mounted_; }
  const std::string& whyNot() const { return whyNot_; }  // when not mounted

 private:
  std::string mountPoint_;
  bool mounted_ = false;
  std::string whyNot_;
};

}  // namespace door::testing

// Where a fuzz target's files go: a scratch directory on tmpfs where there is one (an fsync
// there costs nothing), removed when the process ends, and an Env that puts the bare names a
// utility uses there, so the process never changes its working directory (libFuzzer's own
// relative paths stay good).
#pragma once

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "door/env.h"
#include "door/testing/forwarding_env.h"

namespace fuzzing {

inline const std::string& scratchDir() {
  static const struct Scratch {
    std::string path;
    Scratch() {
      std::string pattern =
          std::string(::access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp") + "/door-fuzz-XXXXXX";
      if (::mkdtemp(pattern.data()) == nullptr) std::abort();
      path = pattern;
    }
    ~Scratch() {
      std::error_code ignored;
      std::filesystem::remove_all(path, ignored);
    }
  } scratch;
  return scratch.path;
}

// The system's files, with every relative path taken inside the scratch directory.
class ScratchEnv final : public door::testing::ForwardingEnv {
 public:
  using Errno = door::Errno;
  Errno open(const std::string& p, door::OpenMode m, door::FileHandle& h) override {
    return inner().open(in(p), m, h);
  }
  Errno createFile(const std::string& p, const void* b, std::size_t s) override {
    return inner().createFile(in(p), b, s);
  }
  Errno status(const std::string& p, door::FileStatus& s) override {
    return inner().status(in(p), s);
  }
  Errno listDirectory(const std::string& p, std::vector<std::string>& n) override {
    return inner().listDirectory(in(p), n);
  }
  Errno remove(const std::string& p) override { return inner().remove(in(p)); }
  Errno rename(const std::string& f, const std::string& t) override {
    return inner().rename(in(f), in(t));
  }
  Errno renameNoReplace(const std::string& f, const std::string& t) override {
    return inner().renameNoReplace(in(f), in(t));
  }
  Errno link(const std::string& f, const std::string& t) override {
    return inner().link(in(f), in(t));
  }
  Errno syncDirectory(const std::string& p) override { return inner().syncDirectory(in(p)); }
  Errno lockDirectory(const std::string& p, door::FileHandle& h) override {
    return inner().lockDirectory(in(p), h);
  }
  Errno listAttributes(const std::string& p, std::vector<std::string>& n) override {
    return inner().listAttributes(in(p), n);
  }
  Errno getAttribute(const std::string& p, const std::string& n, std::string& v) override {
    return inner().getAttribute(in(p), n, v);
  }

  static std::string in(const std::string& path) {
    if (!path.empty() && path[0] == '/') return path;
    return path == "." || path.empty() ? scratchDir() : scratchDir() + "/" + path;
  }
};

// A fuzz target's check: a failed one ends the process, which libFuzzer reports as a crash.
inline void require(bool condition) {
  if (!condition) std::abort();
}

// The whole of a file the run under test wrote in the scratch directory.
inline std::string readAll(const std::string& path) {
  static ScratchEnv env;
  door::FileHandle handle;
  require(env.open(path, door::OpenMode::Read, handle) == 0);
  std::string bytes;
  char buffer[65536];
  std::size_t got = 0;
  while (env.readAt(handle, bytes.size(), buffer, sizeof buffer, got) == 0 && got > 0)
    bytes.append(buffer, got);
  require(env.close(handle) == 0);
  return bytes;
}

}  // namespace fuzzing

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

namespace fuzzing {

inline const std::string& scratchDir() {
  static const struct Scratch {
    std::string path;
    Scratch() {
      std::string pattern = std::string(::access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp") +
                            "/door-fuzz-XXXXXX";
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
class ScratchEnv final : public door::Env {
 public:
  using Errno = door::Errno;
  Errno open(const std::string& p, door::OpenMode m, door::FileHandle& h) override {
    return base().open(in(p), m, h);
  }
  Errno readAt(door::FileHandle h, std::uint64_t o, void* b, std::size_t s,
               std::size_t& g) override {
    return base().readAt(h, o, b, s, g);
  }
  Errno writeAt(door::FileHandle h, std::uint64_t o, const void* b, std::size_t s) override {
    return base().writeAt(h, o, b, s);
  }
  Errno sync(door::FileHandle h) override { return base().sync(h); }
  Errno setPermissions(door::FileHandle h, unsigned p) override {
    return base().setPermissions(h, p);
  }
  Errno close(door::FileHandle h) override { return base().close(h); }
  Errno status(const std::string& p, door::FileStatus& s) override {
    return base().status(in(p), s);
  }
  Errno listDirectory(const std::string& p, std::vector<std::string>& n) override {
    return base().listDirectory(in(p), n);
  }
  Errno remove(const std::string& p) override { return base().remove(in(p)); }
  Errno rename(const std::string& f, const std::string& t) override {
    return base().rename(in(f), in(t));
  }
  Errno syncDirectory(const std::string& p) override { return base().syncDirectory(in(p)); }
  door::LocalTime localTime() override { return base().localTime(); }

  static std::string in(const std::string& path) {
    if (!path.empty() && path[0] == '/') return path;
    return path == "." || path.empty() ? scratchDir() : scratchDir() + "/" + path;
  }

 private:
  static door::Env& base() { return door::systemEnv(); }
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

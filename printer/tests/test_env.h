// An Env over the system's files that can fix the clock and fail one chosen operation on one
// chosen file, for running pagewell in-process.
#pragma once

#include <map>
#include <optional>
#include <string>

#include "door/env.h"

namespace printer::testing {

enum class FileOp { None, Open, Read, Write, Close };

class TestEnv final : public door::Env {
 public:
  std::optional<door::LocalTime> clock;
  // The fault: the `failAfter`+1-th `failOp` on the file named `failPath` returns `failError`.
  FileOp failOp = FileOp::None;
  std::string failPath;
  int failAfter = 0;
  door::Errno failError = 0;
  int writeCalls = 0;  // writes to any file

  door::Errno open(const std::string& p, door::OpenMode m, door::FileHandle& h) override {
    if (const door::Errno e = fault(FileOp::Open, p)) return e;
    const door::Errno e = base_.open(p, m, h);
    if (e == 0) names_[h] = p;
    return e;
  }
  door::Errno readAt(door::FileHandle h, std::uint64_t o, void* b, std::size_t s,
                     std::size_t& g) override {
    if (const door::Errno e = fault(FileOp::Read, names_[h])) return e;
    return base_.readAt(h, o, b, s, g);
  }
  door::Errno writeAt(door::FileHandle h, std::uint64_t o, const void* b, std::size_t s) override {
    ++writeCalls;
    if (const door::Errno e = fault(FileOp::Write, names_[h])) return e;
    return base_.writeAt(h, o, b, s);
  }
  door::Errno sync(door::FileHandle h) override { return base_.sync(h); }
  door::Errno setPermissions(door::FileHandle h, unsigned p) override {
    return base_.setPermissions(h, p);
  }
  door::Errno close(door::FileHandle h) override {
    const std::string name = names_[h];
    names_.erase(h);
    const door::Errno closed = base_.close(h);
    if (const door::Errno e = fault(FileOp::Close, name)) return e;
    return closed;
  }
  door::Errno status(const std::string& p, door::FileStatus& s) override { return base_.status(p, s); }
  door::Errno listDirectory(const std::string& p, std::vector<std::string>& n) override {
    return base_.listDirectory(p, n);
  }
  door::Errno remove(const std::string& p) override { return base_.remove(p); }
  door::Errno rename(const std::string& f, const std::string& t) override {
    return base_.rename(f, t);
  }
  door::Errno syncDirectory(const std::string& p) override { return base_.syncDirectory(p); }
  door::LocalTime localTime() override { return clock ? *clock : base_.localTime(); }

  std::size_t openFiles() const { return names_.size(); }

 private:
  door::Errno fault(FileOp op, const std::string& path) {
    if (op != failOp || path != failPath) return 0;
    if (failAfter-- > 0) return 0;
    failOp = FileOp::None;
    return failError;
  }

  door::Env& base_ = door::systemEnv();
  std::map<door::FileHandle, std::string> names_;
};

}  // namespace printer::testing

// An Env over the system's files that can fix the clock and fail one chosen operation on one
// chosen file, for running pagewell in-process.
#pragma once

#include <map>
#include <optional>
#include <string>

#include "door/env.h"
#include "door/testing/forwarding_env.h"

namespace printer::testing {

enum class FileOp { None, Open, Read, Write, Close };

class TestEnv final : public door::testing::ForwardingEnv {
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
  door::Errno close(door::FileHandle h) override {
    const std::string name = names_[h];
    names_.erase(h);
    const door::Errno closed = base_.close(h);
    if (const door::Errno e = fault(FileOp::Close, name)) return e;
    return closed;
  }
  door::LocalTime localTime() override { return clock ? *clock : base_.localTime(); }

  std::size_t openFiles() const { return names_.size(); }

 private:
  door::Errno fault(FileOp op, const std::string& path) {
    if (op != failOp || path != failPath) return 0;
    if (failAfter-- > 0) return 0;
    failOp = FileOp::None;
    return failError;
  }

  door::Env& base_ = inner();
  std::map<door::FileHandle, std::string> names_;
};

}  // namespace printer::testing

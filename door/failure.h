// The one way a run reports that it cannot go on once the trap is armed: what failed, on which
// file, and why (the system's errno, or a refusal with a reason of its own), and the trap that
// turns it into the door's one failure line.
#pragma once

#include <stdexcept>
#include <string>

#include "door/env.h"

namespace door {

struct DoorFailure : std::runtime_error {
  // An operation the system refused with `error`.
  DoorFailure(std::string path, Errno error);
  // A file the utility itself will not use, for `reason` (error is then 0).
  DoorFailure(std::string path, std::string reason);
  std::string path;
  Errno error = 0;
  std::string reason;
};

[[noreturn]] void failOn(const std::string& path, Errno error);
[[noreturn]] void refuse(const std::string& path, const std::string& reason);

// The program-wide failure handling, armed by the census (or just before it, by the directory
// lock of a run whose work takes it): where a failure is reported from.
struct FailureTrap {
  std::string locationText;  // set as the trap is armed
  void arm() { locationText = "Line 128"; }
  bool armed() const { return !locationText.empty(); }
};

// "An undetermined error has occured at Line 128."
std::string trapLine(const FailureTrap& trap);

}  // namespace door

/*
 * Throws the door's failures as exceptions that carry the path and the cause, while the user's
 * failure line is built from the trap's location alone.
 */
#include "door/failure.h"

#include <cstring>

namespace door {

// The base is initialised before the members, so the message reads failedPath before the move can
// empty it.
DoorFailure::DoorFailure(std::string failedPath, Errno failedError)
    : std::runtime_error(failedPath + ": " + std::strerror(failedError)),
      path(std::move(failedPath)),
      error(failedError) {}

DoorFailure::DoorFailure(std::string refusedPath, std::string why)
    : std::runtime_error(refusedPath + ": " + why),
      path(std::move(refusedPath)),
      reason(std::move(why)) {}

void failOn(const std::string& path, Errno error) { throw DoorFailure(path, error); }

void refuse(const std::string& path, const std::string& reason) { throw DoorFailure(path, reason); }

std::string trapLine(const FailureTrap& trap) {
  // "occured" is kept as the door's users have always seen it.
  return "An undetermined error has occured at " + trap.locationText + ".";
}

}  // namespace door

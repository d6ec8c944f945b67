// The door's rules for file names: a name matches without regard to a-z/A-Z case, and an
// existing spelling is kept.
#pragma once

#include <string>

#include "door/env.h"

namespace door {

// The name under which `name` exists in `directory`, matched without regard to a-z/A-Z case:
// the exact spelling when present, else the first match in byte order. Empty when none exists.
Errno findCaseless(Env& env, const std::string& directory, const std::string& name,
                   std::string& found);

// Resolves a path typed by the user: the path as given when it exists, else each component
// matched without regard to case. Returns the path unchanged when nothing matches.
std::string resolveCaselessPath(Env& env, const std::string& path);

// The on-disk name of a bare file of the working directory: the existing spelling when one
// matches without regard to case, else `name` itself. Failures raise DoorFailure.
std::string workingFileName(Env& env, const std::string& name);

}  // namespace door

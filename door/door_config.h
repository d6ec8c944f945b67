// The door's configuration file: nine positional lines, then up to 30 category names.
#pragma once

#include <string>
#include <vector>

#include "door/env.h"

namespace door {

inline constexpr std::size_t kMaxCategories = 30;

struct DoorConfig {
  std::string providerName;                // line 2
  std::string listingTitle;                // line 5
  std::string providerInfo;                // line 6
  std::vector<std::string> categoryNames;  // from line 10; category n is entry n-1
};

struct ConfigResult {
  bool ok = false;
  DoorConfig config;
  std::string reason;  // why the file could not be used, for the sysop
  // A name line follows the 30th name: it and the lines after it are no categories.
  bool namesIgnored = false;
};

// Splits configuration bytes into its values. Lines end at LF, one CR before it is dropped,
// and a Ctrl-Z that ends the file belongs to no line. Fails on fewer than nine lines.
ConfigResult parseDoorConfig(std::string_view bytes);

// Opens the file by the name as typed, or else by each path component matched without regard
// to case, and reads no further than the values need.
ConfigResult readDoorConfig(Env& env, const std::string& name);

}  // namespace door

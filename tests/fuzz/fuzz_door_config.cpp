// The configuration reader on any bytes: parseDoorConfig against a plain reading of the rules
// written here, and readDoorConfig on a file of those bytes, which stops reading early, against
// parseDoorConfig on all of them.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "door/door_config.h"
#include "door/env.h"
#include "tests/fuzz/fuzz_scratch.h"

namespace {

using fuzzing::require;

std::string rightTrimmed(std::string_view text) {
  while (!text.empty() && text.back() == ' ') text.remove_suffix(1);
  return std::string(text);
}

// Lines end at LF with one CR before it dropped; a Ctrl-Z ending the file is no part of a line.
std::vector<std::string_view> splitLines(std::string_view bytes) {
  if (!bytes.empty() && bytes.back() == '\x1a') bytes.remove_suffix(1);
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  while (start < bytes.size()) {
    std::size_t end = start;
    while (end < bytes.size() && bytes[end] != '\n') ++end;
    std::string_view line = bytes.substr(start, end - start);
    if (end < bytes.size() && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    start = end + 1;
  }
  return lines;
}

bool sameConfig(const door::ConfigResult& a, const door::ConfigResult& b) {
  if (a.ok != b.ok) return false;
  if (!a.ok) return true;
  return a.config.providerName == b.config.providerName &&
         a.config.listingTitle == b.config.listingTitle &&
         a.config.providerInfo == b.config.providerInfo &&
         a.config.categoryNames == b.config.categoryNames && a.namesIgnored == b.namesIgnored;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string bytes(reinterpret_cast<const char*>(data), size);
  // A first byte 0xFF puts a long first line in front, so the file's end of a 64 KiB read
  // falls somewhere in the rest.
  if (size >= 2 && data[0] == 0xFF)
    bytes = std::string(static_cast<std::size_t>(65535 - data[1]), 'x') + "\n" + bytes.substr(2);

  const door::ConfigResult result = door::parseDoorConfig(bytes);
  const std::vector<std::string_view> lines = splitLines(bytes);
  require(result.ok == (lines.size() >= 9));
  if (result.ok) {
    require(result.config.providerName == rightTrimmed(lines[1]));
    require(result.config.listingTitle == rightTrimmed(lines[4]));
    require(result.config.providerInfo == rightTrimmed(lines[5]));
    std::vector<std::string> names;
    for (std::size_t i = 9; i < lines.size() && names.size() < 30 && !lines[i].empty(); ++i)
      names.push_back(rightTrimmed(lines[i]));
    require(result.config.categoryNames == names);
    require(result.namesIgnored == (names.size() == 30 && lines.size() > 39 && !lines[39].empty()));
  } else {
    require(!result.reason.empty());
  }

  static const std::string path = fuzzing::scratchDir() + "/QUORVEL.CFG";
  door::Env& env = door::systemEnv();
  door::FileHandle handle;
  require(env.open(path, door::OpenMode::CreateOrEmpty, handle) == 0);
  require(env.writeAt(handle, 0, bytes.data(), bytes.size()) == 0);
  require(env.close(handle) == 0);
  require(sameConfig(door::readDoorConfig(env, path), result));
  return 0;
}

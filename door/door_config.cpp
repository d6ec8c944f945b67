#include "door/door_config.h"

#include "door/file_names.h"

#include <algorithm>
#include <cstring>

#include "door/text.h"

namespace door {

namespace {

constexpr std::size_t kLeadingLines = 9;
constexpr char kDosEndOfFile = 26;
// Far beyond any real configuration; a file this size is something else.
constexpr std::size_t kLargestConfig = 64u * 1024 * 1024;

// Hands out the lines of the file one at a time.
struct LineReader {
  std::string_view rest;

  bool next(std::string_view& line) {
    if (rest.empty()) return false;
    const size_t lf = rest.find('\n');
    if (lf == std::string_view::npos) {
      line = rest;
      rest = {};
    } else {
      line = rest.substr(0, lf);
      rest.remove_prefix(lf + 1);
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    }
    return true;
  }
};

// The bytes a configuration can use: nine lines and at most 30 more, and the one line after the
// 30th name that tells whether names were left out.
bool holdsEnoughLines(std::string_view bytes) {
  std::size_t lines = 0;
  for (size_t pos = bytes.find('\n'); pos != std::string_view::npos;
       pos = bytes.find('\n', pos + 1)) {
    ++lines;
    if (lines > kLeadingLines) {
      const size_t start = bytes.rfind('\n', pos - 1);
      const size_t lineStart = start == std::string_view::npos ? 0 : start + 1;
      std::string_view line = bytes.substr(lineStart, pos - lineStart);
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      if (line.empty()) return true;
    }
    if (lines > kLeadingLines + kMaxCategories) return true;
  }
  return false;
}

}  // namespace

ConfigResult parseDoorConfig(std::string_view bytes) {
  ConfigResult result;
  if (!bytes.empty() && bytes.back() == kDosEndOfFile) bytes.remove_suffix(1);
  LineReader reader{bytes};
  std::string_view lines[kLeadingLines];
  for (std::size_t i = 0; i < kLeadingLines; ++i) {
    if (!reader.next(lines[i])) {
      result.reason =
          "holds " + std::to_string(i) + (i == 1 ? " line" : " lines") + "; at least 9 are needed";
      return result;
    }
  }
  result.config.providerName = trimRight(lines[1]);
  result.config.listingTitle = trimRight(lines[4]);
  result.config.providerInfo = trimRight(lines[5]);
  std::string_view line;
  while (result.config.categoryNames.size() < kMaxCategories && reader.next(line) && !line.empty())
    result.config.categoryNames.emplace_back(trimRight(line));
  result.namesIgnored =
      result.config.categoryNames.size() == kMaxCategories && reader.next(line) && !line.empty();
  result.ok = true;
  return result;
}

ConfigResult readDoorConfig(Env& env, const std::string& name) {
  ConfigResult result;
  const std::string path = resolveCaselessPath(env, name);
  FileHandle handle;
  if (const Errno error = env.open(path, OpenMode::Read, handle)) {
    result.reason = std::strerror(error);
    return result;
  }
  std::string bytes;
  std::uint64_t offset = 0;
  for (;;) {
    // The read doubles each time, so finding the line ends costs time in proportion to the file.
    const std::size_t want = std::max<std::size_t>(64 * 1024, bytes.size());
    if (bytes.size() + want > kLargestConfig) {
      env.close(handle);
      result.reason = "is too large to be a configuration file";
      return result;
    }
    const std::size_t have = bytes.size();
    bytes.resize(have + want);
    std::size_t got = 0;
    const Errno error = env.readAt(handle, offset, bytes.data() + have, want, got);
    bytes.resize(have + got);
    if (error) {
      env.close(handle);
      result.reason = std::strerror(error);
      return result;
    }
    offset += got;
    // Stop once the values are complete: the rest of the file is never read.
    if (got < want || holdsEnoughLines(bytes)) break;
  }
  env.close(handle);
  // When the read stopped early, the bytes after the last complete line belong to no value,
  // so the Ctrl-Z rule cannot change the outcome.
  return parseDoorConfig(bytes);
}

}  // namespace door

/*
 * Finds files whose names match except for ASCII case, trying the exact spelling first and listing
 * the directory only when that is absent. findCaseless returns 0 with an empty found when nothing
 * matches, so its callers check both. resolveCaselessPath applies it to one component after
 * another and passes over its errors, while workingFileName raises them as a DoorFailure.
 */
#include "door/file_names.h"

#include <algorithm>
#include <vector>

#include "door/failure.h"
#include "door/text.h"

namespace door {

Errno findCaseless(Env& env, const std::string& directory, const std::string& name,
                   std::string& found) {
  found.clear();
  const std::string prefix = directory.empty() || directory == "." ? "" : directory + "/";
  FileStatus st;
  const Errno exact = env.status(prefix + name, st);
  if (exact == 0) {
    found = name;
    return 0;
  }
  if (exact != ENOENT) return exact;
  std::vector<std::string> names;
  if (const Errno error = env.listDirectory(directory.empty() ? "." : directory, names))
    return error;
  // A listing comes in no fixed order, so sorting keeps the choice repeatable: for foo, FOO wins
  // over Foo.
  std::sort(names.begin(), names.end(),
            [](const std::string& a, const std::string& b) { return compareBytes(a, b) < 0; });
  for (const std::string& candidate : names) {
    if (equalIgnoringAsciiCase(candidate, name)) {
      found = candidate;
      break;
    }
  }
  return 0;
}

std::string resolveCaselessPath(Env& env, const std::string& path) {
  FileStatus st;
  if (path.empty() || env.status(path, st) != ENOENT) return path;
  std::string resolved = path[0] == '/' ? "/" : "";
  size_t pos = 0;
  while (pos <= path.size()) {
    const size_t slash = path.find('/', pos);
    const size_t end = slash == std::string::npos ? path.size() : slash;
    const std::string component = path.substr(pos, end - pos);
    pos = end + 1;
    if (component.empty()) continue;
    const std::string directory = resolved.empty() ? "." : resolved;
    std::string found;
    // A component that fails or matches nothing stays as typed: /Data/new, with only /data on
    // disk, gives /data/new.
    if (component == "." || component == ".." || findCaseless(env, directory, component, found) ||
        found.empty())
      found = component;
    if (!resolved.empty() && resolved.back() != '/') resolved += '/';
    resolved += found;
    if (slash == std::string::npos) break;
  }
  return resolved;
}

std::string workingFileName(Env& env, const std::string& name) {
  std::string found;
  if (const Errno error = findCaseless(env, ".", name, found)) failOn(name, error);
  return found.empty() ? name : found;
}

}  // namespace door

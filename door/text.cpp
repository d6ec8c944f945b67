#include "door/text.h"

#include <algorithm>
#include <cstring>

namespace door {

std::string upperAscii(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(), upperByte);
  return out;
}

std::string_view trimLeft(std::string_view text) {
  size_t start = 0;
  while (start < text.size() && text[start] == ' ') ++start;
  return text.substr(start);
}

std::string_view trimSpaces(std::string_view text) { return trimLeft(trimRight(text)); }

CommandTail::CommandTail(std::string_view joined)
    : text(trimSpaces(upperAscii(joined))), typed(trimSpaces(joined)) {}

CommandTail commandTail(int argc, const char* const* argv) {
  std::string joined;
  for (int i = 1; i < argc; ++i) {
    if (i > 1) joined += ' ';
    joined += argv[i];
  }
  return CommandTail(joined);
}

int compareBytes(std::string_view a, std::string_view b) {
  const size_t common = std::min(a.size(), b.size());
  if (common > 0) {
    const int c = std::memcmp(a.data(), b.data(), common);  // memcmp compares as unsigned char
    if (c != 0) return c < 0 ? -1 : 1;
  }
  if (a.size() == b.size()) return 0;
  return a.size() < b.size() ? -1 : 1;
}

bool equalIgnoringAsciiCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (upperByte(a[i]) != upperByte(b[i])) return false;
  return true;
}

}  // namespace door

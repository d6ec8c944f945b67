/*
 * Implements the byte-wise text helpers: case folding, trimming, comparison, the joined command
 * tail and a UTF-8 check. The trimming functions return views into the caller's text, while
 * upperAscii and CommandTail own their bytes.
 */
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

// The trimmed view points into the temporary from upperAscii, which lives until `text` has copied
// it.
CommandTail::CommandTail(std::string_view joined)
    : text(trimSpaces(upperAscii(joined))), typed(trimSpaces(joined)) {}

CommandTail commandTail(int argc, const char* const* argv) {
  std::string joined;
  // Starts past the program name. An empty argument still adds its blank, which the trim drops at
  // either end.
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

std::size_t utf8Length(std::string_view text) {
  const auto lead = static_cast<unsigned char>(text[0]);
  std::size_t length = 0;
  std::uint32_t least = 0;
  if (lead < 0x80) return 1;
  // C0, C1 and F5 upwards can't start a well-formed sequence.
  if (lead >= 0xC2 && lead <= 0xDF)
    length = 2, least = 0x80;
  else if (lead >= 0xE0 && lead <= 0xEF)
    length = 3, least = 0x800;
  else if (lead >= 0xF0 && lead <= 0xF4)
    length = 4, least = 0x10000;
  else
    return 0;
  if (text.size() < length) return 0;
  // Keeps the lead's payload bits: E2 82 AC gives 2, then 0x82, then 0x20AC.
  std::uint32_t point = lead & (0x7Fu >> length);
  for (std::size_t i = 1; i < length; ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if ((c & 0xC0) != 0x80) return 0;
    point = (point << 6) | (c & 0x3F);
  }
  // Rejects overlong forms (E0 80 80 gives 0, below 0x800), surrogates and points past the Unicode
  // range.
  if (point < least || point > 0x10FFFF || (point >= 0xD800 && point <= 0xDFFF)) return 0;
  return length;
}

}  // namespace door

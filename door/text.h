// Byte-level text helpers. Texts are code page 437 bytes; nothing here consults the locale.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

namespace door {

// One byte upper-cased: a-z only; every other byte stays. Inline so that loops over many
// bytes can be done many at a time.
constexpr char upperByte(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 32) : c; }

// A control byte: 0-31 or 127, which a terminal acts on and a line of text must not carry.
constexpr bool isControlByte(unsigned char c) { return c < 32 || c == 127; }

// Upper-cases the letters a-z only; every other byte, accented letters included, stays.
std::string upperAscii(std::string_view text);

// Removes trailing (or leading) spaces, byte 32 only.
std::string_view trimLeft(std::string_view text);
std::string_view trimSpaces(std::string_view text);
// Inline and eight bytes at a step, since the listing trims several fields of every card: the
// last word that holds another byte gives that byte's place at once.
inline std::string_view trimRight(std::string_view text) {
  constexpr std::uint64_t kBlanks = 0x2020202020202020;
  // The eight bytes from `at` as a little-endian word (one load on a little-endian machine)
  // with the blanks cleared: its highest nonzero byte is the last byte that is not a blank.
  const auto unblanked = [&](std::size_t at) {
    std::uint64_t word = 0;
    if constexpr (std::endian::native == std::endian::little) {
      std::memcpy(&word, text.data() + at, sizeof word);
    } else {
      for (std::size_t i = 8; i-- > 0;)
        word = (word << 8) | static_cast<unsigned char>(text[at + i]);
    }
    return word ^ kBlanks;
  };
  const auto keptBytes = [](std::uint64_t word) {
    return static_cast<std::size_t>(std::bit_width(word) + 7) / 8;
  };
  std::size_t end = text.size();
  if (end < 8) {
    while (end > 0 && text[end - 1] == ' ') --end;
    return text.substr(0, end);
  }
  for (; end >= 8; end -= 8)
    if (const std::uint64_t word = unblanked(end - 8); word != 0)
      return text.substr(0, end - 8 + keptBytes(word));
  // Fewer than eight bytes left: the first word, without its bytes from `end` on (blanks,
  // already seen).
  if (end == 0) return text.substr(0, 0);
  return text.substr(0, keptBytes(unblanked(0) & (~std::uint64_t{0} >> (64 - 8 * end))));
}

// The command tail as the system delivers it: the arguments joined by one blank, a-z
// upper-cased and leading and trailing blanks dropped (`text`); `typed` keeps the case as typed.
struct CommandTail {
  // Implicit, so that a run can be given the text as typed ("QUORVEL.CFG 3").
  CommandTail(std::string_view joined);  // NOLINT(google-explicit-constructor)
  CommandTail(const std::string& joined) : CommandTail(std::string_view(joined)) {}  // NOLINT
  CommandTail(const char* joined) : CommandTail(std::string_view(joined)) {}         // NOLINT
  std::string text;
  std::string typed;
};

// argv[1..] joined with one blank, as the command tail.
CommandTail commandTail(int argc, const char* const* argv);

// The bytes as unsigned codes, a proper prefix first.
int compareBytes(std::string_view a, std::string_view b);

// a-z and A-Z compared alike; every other byte must match exactly.
bool equalIgnoringAsciiCase(std::string_view a, std::string_view b);

// The length of the well-formed UTF-8 sequence at the start of `text` (not empty), or 0 when
// it does not begin one: text of the locale, such as a file name, as against the door's bytes.
std::size_t utf8Length(std::string_view text);

}  // namespace door

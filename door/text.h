// Byte-level text helpers. Texts are code page 437 bytes; nothing here consults the locale.
#pragma once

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
std::string_view trimRight(std::string_view text);
std::string_view trimLeft(std::string_view text);
std::string_view trimSpaces(std::string_view text);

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

}  // namespace door

// Byte-level text helpers. Texts are code page 437 bytes; nothing here consults the locale.
#pragma once

#include <string>
#include <string_view>

namespace door {

// One byte upper-cased: a-z only; every other byte stays. Inline so that loops over many
// bytes can be done many at a time.
constexpr char upperByte(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 32) : c; }

// Upper-cases the letters a-z only; every other byte, accented letters included, stays.
std::string upperAscii(std::string_view text);

// Removes trailing (or leading) spaces, byte 32 only.
std::string_view trimRight(std::string_view text);
std::string_view trimLeft(std::string_view text);
std::string_view trimSpaces(std::string_view text);

// Joins argv[1..] with one blank, upper-cases a-z and drops leading and trailing blanks,
// giving the command tail the utilities check.
std::string commandTail(int argc, const char* const* argv);

// The bytes as unsigned codes, a proper prefix first.
int compareBytes(std::string_view a, std::string_view b);

// a-z and A-Z compared alike; every other byte must match exactly.
bool equalIgnoringAsciiCase(std::string_view a, std::string_view b);

}  // namespace door

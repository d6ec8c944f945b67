// Standard output gathered into large pieces, the run's messages on standard error, and the
// encodings of its texts: code page 437 for the terminal, in JSON and in CSV.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "door/console.h"

namespace cardtool {

class Output {
 public:
  explicit Output(door::Console& console, bool closed = false)
      : console_(console), closed_(closed) {}

  // Standard output is a terminal: no control character may reach it.
  bool terminal() const { return console_.mode().terminal; }
  // Standard output was closed when the program started: what is written there goes nowhere.
  bool closed() const { return closed_; }
  // Where the output is gathered; spill() hands it on once it is large.
  std::string& text() { return text_; }
  void spill() {
    if (text_.size() >= kPiece) flush();
  }
  void flush();

  // Code page 437 text in the terminal's character set, as the utilities' console shows it: no
  // control byte passes.
  void console(std::string_view cp437);
  // One line on standard error: "cardtool: " and the message, rendered as the console renders
  // an error line, after what was gathered for standard output.
  void error(std::string_view message);

 private:
  static constexpr std::size_t kPiece = 1 << 20;
  door::Console& console_;
  bool closed_ = false;
  std::string text_;
};

// Code page 437 text as a JSON string, quotes included: UTF-8, bytes 0-31 and 127 as the
// control characters they are, escaped.
void appendJsonString(std::string& out, std::string_view cp437);
// Text that should be UTF-8 (a path) as a JSON string; a byte that is not is U+FFFD, and the
// C0 and C1 control characters are escaped.
void appendJsonUtf8(std::string& out, std::string_view text);

struct CsvStyle {
  bool safe = false;           // a text cell that a spreadsheet would take for a formula gets '
  bool controlGlyphs = false;  // control bytes as their screen glyphs (output to a terminal)
};

// Code page 437 text as one RFC 4180 cell in UTF-8, quoted when it holds a comma, a quote or a
// control character.
void appendCsvText(std::string& out, std::string_view cp437, const CsvStyle& style);

// A date value as text: the shortest decimal that reads back as the same double, or "NaN",
// "Infinity", "-Infinity".
std::string dateText(double date);
// The same in JSON: a number, or one of those three as a string.
void appendJsonDate(std::string& out, double date);

}  // namespace cardtool

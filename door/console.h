// The 80-column text console: a terminal gets the bell and, unless TERM is dumb or unset,
// screen control; anything else (a pipe, a cron log) gets the same texts one per line and
// nothing more. Every text is shown in the character set of the locale.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "door/terminal.h"

namespace door {

struct ConsoleMode {
  bool terminal = false;  // standard output is a terminal: the bell
  bool escapes = false;   // ... and one that takes escape sequences: clear, cursor moves
  ConsoleCharset charset = ConsoleCharset::Cp437;
};

// Turns code page 437 bytes into what a console of the given character set is given: in
// UTF-8 each byte 128-255 and each control byte becomes its glyph (byte 0 a blank); in code
// page 437 bytes 128-255 pass as they are; in ASCII the frame becomes '+', '-' and '|' and the
// other bytes 128-255 a close ASCII letter, '#' (shades, blocks), a blank (byte 255) or '?'.
// Outside UTF-8 a control byte becomes '?': no control byte ever passes.
std::string renderForConsole(std::string_view text, ConsoleCharset charset);

// A line for standard error, made of file names and the system's reasons: the locale's text,
// not the door's. In a UTF-8 locale each well-formed character from U+00A0 up passes as it is,
// so that a file is named as the sysop typed it; every other byte, a control character
// included, is shown as renderForConsole shows it. In any other character set, renderForConsole.
std::string renderErrorLine(std::string_view text, ConsoleCharset charset);

// The Unicode code point of a code page 437 byte. Bytes 0-31 and 127 are the control characters
// they are, or with `controlGlyphs` the glyphs a DOS screen shows for them (byte 0 a blank).
std::uint16_t cp437CodePoint(unsigned char byte, bool controlGlyphs);
// Appends a code point below U+10000 in UTF-8.
void appendUtf8(std::string& out, std::uint16_t codePoint);

class Console {
 public:
  using Sink = std::function<void(std::string_view)>;
  using Waiter = std::function<void(int seconds)>;

  Console(ConsoleMode mode, Sink out, Sink err, Waiter wait);
  ~Console() { flush(); }
  Console(const Console&) = delete;
  Console& operator=(const Console&) = delete;

  void clearScreen();
  void moveCursor(int row);  // to column 1 of the row, counted from 1
  void write(std::string_view text);
  // Bytes already in the console's character set, passed on as they are: a program's data
  // (CSV, JSON) that has itself kept every control byte away from a terminal.
  void writeBytes(std::string_view bytes);
  void endLine();
  void bell();
  // Waits the given seconds or until a key is pressed at a terminal, whichever comes first.
  void waitForKey(int seconds);
  // One line on standard error, for the sysop's log (rendered by renderErrorLine): never
  // part of the screen.
  void error(std::string_view line);
  void flush();

  const ConsoleMode& mode() const { return mode_; }

 private:
  ConsoleMode mode_;
  Sink out_;
  Sink err_;
  Waiter wait_;
  std::string pending_;
};

// The console of this process: standard output, standard error and the keyboard on
// standard input. Detects the terminal, TERM and the locale's character set once.
Console& systemConsole();

}  // namespace door

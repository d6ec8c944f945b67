// The 80-column text console: a terminal gets screen control and the bell, anything else
// (a pipe, a cron log) gets the same texts one per line and nothing more.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace door {

struct ConsoleMode {
  bool terminal = false;  // standard output is a terminal: escape sequences and the bell
  bool utf8 = false;      // the locale's character set is UTF-8: bytes 128-255 as their glyphs
};

// Turns code page 437 bytes into what the console is given: on a UTF-8 console each byte
// 128-255 and each control byte becomes its glyph in UTF-8 (byte 0 a blank); otherwise a
// control byte becomes '?' and other bytes pass as they are. No control byte ever passes.
std::string renderForConsole(std::string_view text, bool utf8);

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
  void endLine();
  void bell();
  // Waits the given seconds or until a key is pressed at a terminal, whichever comes first.
  void waitForKey(int seconds);
  // One line on standard error, for the sysop's log: never part of the screen.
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
// standard input. Detects the terminal and the locale's character set once.
Console& systemConsole();

}  // namespace door

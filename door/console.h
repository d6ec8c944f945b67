// The 80-column text console: a terminal gets the bell and, unless TERM is dumb or unset,
// screen control; anything else (a pipe, a cron log) gets the same texts one per line and
// nothing more. Every text is shown in the character set of the locale.
#pragma once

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
// standard input. Detects the terminal, TERM and the locale's character set once.
Console& systemConsole();

}  // namespace door

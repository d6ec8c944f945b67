// The process's terminal and standard streams, as the console needs them: the platform half of
// the console, which knows nothing of the door.
#pragma once

#include <string>
#include <string_view>

namespace door {

// What the console's character set lets it show of code page 437 text.
enum class ConsoleCharset {
  Ascii,  // any other character set (the C locale, Latin-1): ASCII only
  Cp437,  // IBM437 / CP437: the door's own bytes
  Utf8,
};

// The variables that name the locale's character set, as the environment holds them (an
// unset variable is empty).
struct LocaleVariables {
  std::string lcAll, lcCtype, lang;
};

// The console's character set: `installedCodeset` is the character set the C library reports
// for the locale the variables name, empty when that locale is not installed; then the name of
// the first non-empty of LC_ALL, LC_CTYPE and LANG still counts when it names UTF-8.
ConsoleCharset charsetFor(const LocaleVariables& variables, std::string_view installedCodeset);

// The character set of the locale the environment names. The process is left in the C locale:
// nothing else may depend on it, data is bytes.
ConsoleCharset localeCharset();

// Whether standard output is a terminal, and whether it is one that takes escape sequences
// (TERM is set and is not "dumb").
bool outputIsTerminal();
bool terminalTakesEscapes();

// All the bytes to standard output or standard error; a stream that has gone away (a closed
// pipe, a hung-up terminal) drops them, so a run that is rewriting card files goes on.
void writeToOutput(std::string_view bytes);
void writeToErrors(std::string_view bytes);
// All the bytes to standard output; 0, or the errno of the write that failed.
int writeToOutputChecked(std::string_view bytes);

// Waits the given seconds or until a key is pressed on standard input, when it is the
// terminal and this process is in its foreground; in the background the wait takes its full
// time without touching the terminal. The keyboard's settings are restored on every way out,
// a signal included.
void waitAtKeyboard(int seconds);

}  // namespace door

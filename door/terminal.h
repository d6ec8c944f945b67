// The process's terminal and standard streams, as the console needs them: the platform half of
// the console, which knows nothing of the door.
#pragma once

#include <string_view>

namespace door {

// Whether standard output is a terminal.
bool outputIsTerminal();
// Whether the locale the environment names has UTF-8 as its character set. The process is
// left in the C locale: nothing else may depend on it, data is bytes.
bool localeIsUtf8();

// All the bytes to standard output or standard error; false when the stream failed (a full
// disk, a hung-up terminal). The utilities' console drops that, so a run that is rewriting
// card files goes on.
bool writeToOutput(std::string_view bytes);
bool writeToErrors(std::string_view bytes);

// Waits the given seconds or until a key is pressed on standard input, when it is a terminal;
// the keyboard's settings are restored on every way out, a signal included.
void waitAtKeyboard(int seconds);

}  // namespace door

// A small program on the system console, for tests of what a real terminal sees: it draws a
// little, waits for a key, then says how many typed bytes were left unread.
#include <fcntl.h>
#include <unistd.h>

#include <string>

#include "door/console.h"

int main() {
  door::Console& console = door::systemConsole();
  console.clearScreen();
  console.moveCursor(3);
  console.write("frame \xB3 escape \x1b[31m");
  console.bell();
  console.endLine();
  console.write("waiting");
  console.endLine();
  console.waitForKey(5);
  ::fcntl(STDIN_FILENO, F_SETFL, O_NONBLOCK);
  char buffer[64];
  const ssize_t left = ::read(STDIN_FILENO, buffer, sizeof buffer);
  console.write("left " + std::to_string(left < 0 ? 0 : left));
  console.endLine();
  return 0;
}

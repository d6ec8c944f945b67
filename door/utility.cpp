#include "door/utility.h"

#include <csignal>

#include "door/text.h"

namespace door {

int reportConfigFailure(Console& console, std::string_view program, std::string_view name,
                        std::string_view reason) {
  console.error(std::string(program) + ": " + std::string(name) + ": " + std::string(reason));
  return kExitConfig;
}

int reportTrap(Console& console, const FailureTrap& trap, const DoorFailure& failure,
               std::string_view program) {
  console.write(trapLine(trap));
  console.endLine();
  console.error(std::string(program) + ": " + failure.what());
  return kExitTrap;
}

int runUtilityMain(int argc, const char* const* argv, UtilityEntry entry) {
  // A console write to a closed pipe must fail quietly, not end a run mid-rewrite.
  std::signal(SIGPIPE, SIG_IGN);
  Console& console = systemConsole();
  const int status = entry(commandTail(argc, argv), systemEnv(), console);
  console.flush();
  return status;
}

}  // namespace door

#include "door/utility.h"

#include <csignal>
#include <cstdio>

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

int runUtilityMain(int argc, const char* const* argv, const UtilityInfo& utility) {
  if (argc == 2 &&
      (std::string_view(argv[1]) == "--help" || std::string_view(argv[1]) == "--version")) {
    const std::string text =
        std::string_view(argv[1]) == "--help"
            ? std::string(utility.help)
            : std::string(utility.program) + " " + std::string(kVersion) + "\n";
    std::fwrite(text.data(), 1, text.size(), stdout);
    return std::fflush(stdout) == 0 ? kExitDone : kExitUsage;
  }
  // A console write to a closed pipe must fail quietly, not end a run mid-rewrite.
  std::signal(SIGPIPE, SIG_IGN);
  Console& console = systemConsole();
  const int status = utility.entry(commandTail(argc, argv), systemEnv(), console);
  console.flush();
  return status;
}

}  // namespace door

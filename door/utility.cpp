#include "door/utility.h"

#include <csignal>
#include <cstdio>
#include <exception>

#include "door/console_frame.h"
#include "door/failure.h"

namespace door {

namespace {

void reportTrap(Console& console, const FailureTrap& trap, std::string_view program,
                const std::exception& failure) {
  console.write(trapLine(trap));
  console.endLine();
  console.error(std::string(program) + ": " + failure.what());
}

}  // namespace

int runDoorUtility(Env& env, Console& console, const std::string& configName, const RunRules& rules,
                   const RunWork& work) {
  const ConfigResult read = readDoorConfig(env, configName);
  if (!read.ok) {
    console.error(std::string(rules.program) + ": " + configName + ": " + read.reason);
    return kExitConfig;
  }

  FailureTrap trap;
  try {
    const CategoryCensus census = takeCensus(env, read.config, trap);
    drawBanner(console, rules.title, read.config);
    skipLines(console, 2);
    if (rules.nothingToDo(census)) {
      console.bell();
      rules.centerLine(console, rules.idleText);
      console.bell();
      console.waitForKey(5);
      return kExitDone;
    }
    work(read.config, census);
    return kExitDone;
  } catch (const std::exception& failure) {
    // A failed file operation, a refused file, or out of memory and the like: whatever the
    // work had under way has been undone or kept whole by the time this is reached.
    reportTrap(console, trap, rules.program, failure);
    return kExitTrap;
  }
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

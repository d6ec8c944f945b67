#include "door/utility.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <exception>
#include <utility>

#include "door/console_frame.h"
#include "door/failure.h"
#include "door/terminal.h"

namespace door {

namespace {

void reportTrap(Console& console, const FailureTrap& trap, std::string_view program,
                const std::exception& failure) {
  console.write(trapLine(trap));
  console.endLine();
  console.error(std::string(program) + ": " + failure.what());
}

// The working directory locked against the other runs of the utilities while it is held; the
// lock is released when the handle closes, at the latest as the process ends.
class DirectoryLock {
 public:
  explicit DirectoryLock(Env& env) : env_(env) {}
  ~DirectoryLock() { release(); }
  DirectoryLock(const DirectoryLock&) = delete;
  DirectoryLock& operator=(const DirectoryLock&) = delete;

  // Takes the lock unless it is held already: 0, EWOULDBLOCK when another run holds it, or why
  // it could not be taken.
  Errno tryTake() { return handle_ >= 0 ? 0 : env_.lockDirectory(".", handle_); }
  // The same, another holder a refusal for `reason`.
  void take(std::string_view reason) {
    if (const Errno error = tryTake()) fail(error, reason);
  }
  // What a lock not taken raises: a refusal for `reason`, or the failure itself.
  [[noreturn]] static void fail(Errno error, std::string_view reason) {
    if (error == EWOULDBLOCK) refuse(".", std::string(reason));
    failOn(".", error);
  }
  void release() {
    if (handle_ >= 0) env_.close(std::exchange(handle_, -1));
  }

 private:
  Env& env_;
  FileHandle handle_ = -1;
};

}  // namespace

bool openClosedStandardStreams() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    const int opened = ::open("/dev/null", O_RDWR);
    if (opened == fd) continue;
    if (opened >= 0) ::close(opened);
    return false;
  }
  return true;
}

std::string versionText(std::string_view program) {
  return std::string(program) + " (" + std::string(kPackageName) + ") " + std::string(kVersion) +
         "\n"
         "Copyright (C) 2026 The Tallyrix and Pagewell project\n"
         "License MIT: <https://opensource.org/licenses/MIT>\n"
         "This is free software: you are free to change and redistribute it.\n"
         "There is NO WARRANTY, to the extent permitted by law.\n";
}

int runDoorUtility(Env& env, Console& console, const std::string& configName, const RunRules& rules,
                   const RunWork& work) {
  const ConfigResult read = readDoorConfig(env, configName);
  if (!read.ok) {
    console.error(std::string(rules.program) + ": " + configName + ": " + read.reason);
    return kExitConfig;
  }

  FailureTrap trap;
  DirectoryLock lock(env);
  // A card file the census creates is put in place under the lock: on a file system that can
  // neither link nor rename without replacing, only the lock keeps another run from creating
  // the same name between the look and the rename.
  CensusCreation creation;
  creation.beforeCreate = [&] {
    lock.take("another run of the door's utilities is using this directory; no card file created");
  };
  creation.created = [&](const std::string& fileName, std::size_t category) {
    console.error(std::string(rules.program) + ": " + fileName + ": created with no cards, as " +
                  "category " + std::to_string(category) + " had no card file in this directory");
  };
  const auto banner = [&] {
    drawBanner(console, rules.title, read.config);
    skipLines(console, 2);
  };
  try {
    // A run whose work locks the directory takes the lock before its census: a second run's
    // census would otherwise break the lease of the sort under way on each card file in turn
    // (so that the sort reads it again) and wait each one out, only to be refused after it.
    if (rules.workLocksDirectory) {
      trap.arm();  // a lock refused or failed is reported as the census reports a failure
      if (const Errno error = lock.tryTake()) {
        banner();
        DirectoryLock::fail(error, rules.lockRefusal);
      }
    }
    const CategoryCensus census = takeCensus(env, read.config, trap, creation);
    const bool idle = rules.nothingToDo(census);
    // Not held while the banner is drawn or through the wait for a key.
    if (!rules.workLocksDirectory || idle) lock.release();
    banner();
    if (idle) {
      console.bell();
      rules.centerLine(console, rules.idleText);
      console.bell();
      console.waitForKey(5);
      return kExitDone;
    }
    return work(read.config, census);
  } catch (const std::exception& failure) {
    // A failed file operation, a refused file, or out of memory and the like: whatever the
    // work had under way has been undone or kept whole by the time this is reached.
    reportTrap(console, trap, rules.program, failure);
    return kExitTrap;
  }
}

int runUtilityMain(int argc, const char* const* argv, const UtilityInfo& utility) {
  // Seen before /dev/null takes its place: --help and --version to a closed standard output
  // are a write error, not text sent nowhere.
  const bool outputClosed = ::fcntl(STDOUT_FILENO, F_GETFD) == -1 && errno == EBADF;
  // Before anything else opens a file. Without /dev/null nothing is safe to open.
  if (!openClosedStandardStreams()) return kExitTrap;
  // A console write to a closed pipe must fail quietly, not end a run mid-rewrite.
  std::signal(SIGPIPE, SIG_IGN);
  // Past a file-size limit a write fails with EFBIG and the trap reports it, rather than the
  // signal ending the run without a word.
  std::signal(SIGXFSZ, SIG_IGN);
  if (argc == 2 &&
      (std::string_view(argv[1]) == "--help" || std::string_view(argv[1]) == "--version")) {
    const std::string text = std::string_view(argv[1]) == "--help" ? std::string(utility.help)
                                                                   : versionText(utility.program);
    const int error = outputClosed ? EBADF : writeToOutputChecked(text);
    if (error == 0) return kExitDone;
    writeToErrors(std::string(utility.program) + ": write error: " + std::strerror(error) + "\n");
    return kExitTrap;
  }
  Console& console = systemConsole();
  const int status = utility.entry(commandTail(argc, argv), systemEnv(), console);
  console.flush();
  return status;
}

}  // namespace door

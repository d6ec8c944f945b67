/*
 * Builds scratch directories, card files and configuration files for tests, and runs code against
 * them in two ways. In this process, runInDoor changes directory, gives the body a console whose
 * output lands in a ConsoleCapture, and flushes it before returning. As a separate program,
 * runProgram times runProgramUntimed, which forks, lets execChild set up the child's limits,
 * descriptors and environment, and gathers its output and exit status. A pseudo-terminal run reads
 * the terminal while polling for the child's end; a plain run reads both pipes first and then
 * reaps the child.
 */
#include "door/testing/door_fixture.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <utility>

namespace door::testing {

namespace fs = std::filesystem;

ScratchDir::ScratchDir() {
  std::string pattern = (fs::temp_directory_path() / "door-test-XXXXXX").string();
  // mkdtemp replaces the X characters in place, so it needs the string's own writable buffer;
  // path_ takes the finished name afterwards.
  if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

ScratchDir::~ScratchDir() {
  std::error_code ignored;
  // Tests may leave read-only directories behind; open them up so they can be removed.
  for (auto it = fs::recursive_directory_iterator(path_, ignored);
       it != fs::recursive_directory_iterator(); it.increment(ignored)) {
    // The permissions are added while the iterator still stands on the directory, since the next
    // increment has to open it. Links are left out because fs::permissions would follow them and
    // change a target that may lie outside the scratch directory.
    if (it->is_directory(ignored) && !it->is_symlink(ignored))
      fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ignored);
  }
  fs::permissions(path_, fs::perms::owner_all, fs::perm_options::add, ignored);
  fs::remove_all(path_, ignored);
}

// The previous directory is read in the initializer, before the change. If the change throws, the
// destructor does not run, and none is needed because the process has not moved.
WorkingDirectory::WorkingDirectory(const std::string& path)
    : previous_(fs::current_path().string()) {
  fs::current_path(path);
}

WorkingDirectory::~WorkingDirectory() {
  std::error_code ignored;
  // The error_code overload keeps the destructor from throwing, for instance when the previous
  // directory has since been removed.
  fs::current_path(previous_, ignored);
}

// Reads in binary and throws when the file cannot be opened. An empty file gives an empty string:
// inserting an empty buffer sets the failure bit of `bytes`, but str() still works.
std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path);
  std::ostringstream bytes;
  bytes << in.rdbuf();
  return bytes.str();
}

void writeFile(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  // One check covers both steps, because writing to a stream that failed to open leaves it failed.
  if (!out) throw std::runtime_error("cannot write " + path);
}

bool fileExists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

// Directory iteration has no defined order, so the names are sorted to let tests compare whole
// lists. A directory that cannot be opened throws.
std::vector<std::string> listDir(const std::string& path) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(path)) names.push_back(entry.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

CardRecord makeCard(const CardSpec& fields) {
  CardRecord r;
  r.status = fields.status;
  r.cardDate = fields.cardDate;
  r.topField1 = fields.topField1;
  r.topField2 = fields.topField2;
  r.topField3 = fields.topField3;
  r.businessName = fields.businessName;
  r.detailLine1 = fields.detailLine1;
  r.detailLine2 = fields.detailLine2;
  r.cardName = fields.cardName;
  r.spareText = fields.spareText;
  r.phone = fields.phone;
  // Note lines past the fourth are dropped; with fewer than four, the remaining ones stay as the
  // record was constructed.
  for (std::size_t i = 0; i < 4 && i < fields.noteLines.size(); ++i)
    r.noteLines[i] = fields.noteLines[i];
  // Encoding pads every text to its field; decode again so the record holds full fields.
  RecordBytes bytes;
  encodeRecord(r, bytes.data());
  return decodeRecord(bytes.data());
}

std::string recordBytes(const CardRecord& record) {
  const RecordBytes bytes = encodedRecord(record);
  // The explicit length matters: a record may hold zero bytes, and a string built from the pointer
  // alone would end at the first.
  return std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

RecordBytes encodedRecord(const CardRecord& record) {
  RecordBytes bytes;
  encodeRecord(record, bytes.data());
  return bytes;
}

// The count travels in the status field. The values are positional, so they follow the order in
// which CardSpec declares its members: the three texts after the date are business name, card name
// and phone, then come the top fields. Reordering CardSpec would silently shift them.
CardRecord makeHeader(std::int16_t count) {
  CardRecord header = makeCard(CardSpec{count,
                                        1234.5,
                                        "HEADER BUSINESS",
                                        "HEADER NAME",
                                        "HDR-PHONE",
                                        "h1",
                                        "h2",
                                        "h3",
                                        "hd1",
                                        "hd2",
                                        "spare",
                                        {"note1", "", "", "last"}});
  return header;
}

std::string cardFileBytes(const CardRecord& header, const std::vector<CardRecord>& cards) {
  std::string bytes = recordBytes(header);
  for (const CardRecord& card : cards) bytes += recordBytes(card);
  return bytes;
}

// The header comes back as element 0 and the cards follow. A tail shorter than a record is
// ignored: with 602-byte records, 1300 bytes give two records, and the last 96 bytes are left out.
std::vector<CardRecord> decodeCardFile(const std::string& bytes) {
  std::vector<CardRecord> records;
  for (std::size_t at = 0; at + kRecordSize <= bytes.size(); at += kRecordSize)
    records.push_back(decodeRecord(reinterpret_cast<const unsigned char*>(bytes.data() + at)));
  return records;
}

std::string userOneAcl() {
  constexpr unsigned kUndefined = 0xFFFFFFFF;
  constexpr unsigned kEntries[][3] = {{0x01, 6, kUndefined},
                                      {0x02, 6, 1},
                                      {0x04, 4, kUndefined},
                                      {0x10, 6, kUndefined},
                                      {0x20, 0, kUndefined}};
  std::string bytes;
  // Appends the low `size` bytes of the value, lowest first, whatever the host's byte order:
  // put(2, 4) gives 02 00 00 00. The whole attribute is 4 + 5 * 8 = 44 bytes.
  const auto put = [&](unsigned value, int size) {
    for (int i = 0; i < size; ++i) bytes += static_cast<char>((value >> (8 * i)) & 0xFF);
  };
  put(2, 4);
  for (const auto& [tag, permissions, id] : kEntries) {
    put(tag, 2);
    put(permissions, 2);
    put(id, 4);
  }
  return bytes;
}

std::string configBytes(const std::string& providerName, const std::string& listingTitle,
                        const std::string& providerInfo, const std::vector<std::string>& names) {
  const std::string lines[9] = {"QUORVEL",     providerName,  "door line 3",
                                "door line 4", listingTitle,  providerInfo,
                                "door line 7", "door line 8", "door line 9"};
  std::string bytes;
  for (const std::string& line : lines) bytes += line + "\r\n";
  for (const std::string& name : names) bytes += name + "\r\n";
  return bytes;
}

// The three callbacks hold a reference to `capture`, so it must outlive the console. A wait is
// recorded and returns at once, which keeps tests from sleeping.
Console capturingConsole(ConsoleCapture& capture, ConsoleMode mode) {
  return Console(
      mode, [&capture](std::string_view bytes) { capture.out += bytes; },
      [&capture](std::string_view bytes) { capture.err += bytes; },
      [&capture](int seconds) { capture.waits.push_back(seconds); });
}

int runInDoor(const std::function<int(Console& console)>& body, const std::string& directory,
              ConsoleCapture& capture, ConsoleMode mode) {
  const WorkingDirectory inDoor(directory);
  Console console = capturingConsole(capture, mode);
  const int status = body(console);
  // Whatever the console still holds must reach `capture` before the caller looks at it. If body
  // throws, this is skipped, but the working directory is still restored.
  console.flush();
  return status;
}

int runInDoor(UtilityEntry entry, const CommandTail& tail, const std::string& directory, Env& env,
              ConsoleCapture& capture, ConsoleMode mode) {
  return runInDoor([&](Console& console) { return entry(tail, env, console); }, directory, capture,
                   mode);
}

namespace {

// Whether the terminal behind a pseudo-terminal's master still reads whole lines, echoed.
bool readsLines(int master) {
  termios settings{};
  // A failed tcgetattr counts as not reading lines, so the loop that waits to type the keys ends
  // instead of running on.
  return ::tcgetattr(master, &settings) == 0 && (settings.c_lflag & ICANON) != 0;
}

// Appends all that can be read now. The descriptor must be non-blocking, or the last read would
// wait for more data instead of returning.
void drain(int fd, std::string& into) {
  char buffer[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n > 0) {
      into.append(buffer, static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    return;  // EOF, EAGAIN or EIO (a pseudo-terminal whose other side has closed)
  }
}

// Runs in the forked child and ends in the program or in _exit: 126 when the directory cannot be
// entered, 127 when the program cannot be started. The directory changes first, so a relative
// program path is resolved from there.
[[noreturn]] void execChild(const std::string& program, const std::vector<std::string>& args,
                            const RunOptions& options) {
  if (!options.workingDirectory.empty() && ::chdir(options.workingDirectory.c_str()) != 0)
    ::_exit(126);
  if (options.fileSizeLimit) {
    const rlimit limit{*options.fileSizeLimit, *options.fileSizeLimit};
    ::setrlimit(RLIMIT_FSIZE, &limit);
  }
  // Closed after the caller has put the standard streams in place; done earlier, dup2 would open
  // them again.
  for (const int fd : options.closedStreams) ::close(fd);
  std::vector<std::string> envStrings = {"LANG=C", "LC_ALL=C", "PATH=/usr/bin:/bin"};
  if (options.pseudoTerminal) envStrings.push_back("TERM=xterm");
  const auto drop = [&envStrings](const std::string& name) {
    // The equals sign makes the match cover the whole name: dropping LC does not take out
    // LC_ALL=C.
    const std::string prefix = name + "=";
    std::erase_if(envStrings, [&](const std::string& s) { return s.starts_with(prefix); });
  };
  for (const std::string& name : options.unset) drop(name);
  for (const auto& entry : options.environment) {
    // The default goes before the new value is added, so the child does not get the same variable
    // twice. A variable that is both in `unset` and in `environment` ends up set.
    drop(entry.first);
    envStrings.push_back(entry.first + "=" + entry.second);
  }
  // These arrays point into the strings, so envStrings and argStrings must not change once their
  // pointers are taken. execve needs a null pointer at the end of each.
  std::vector<char*> envp, argv;
  for (std::string& s : envStrings) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::vector<std::string> argStrings = {program};
  argStrings.insert(argStrings.end(), args.begin(), args.end());
  for (std::string& s : argStrings) argv.push_back(s.data());
  argv.push_back(nullptr);
  ::execve(program.c_str(), argv.data(), envp.data());
  ::_exit(127);
}

// Polls every 2 ms, and past the deadline kills the child and reaps it, so no zombie is left. The
// killed child then reports 128 + 9 = 137. wait4 is used because it also hands over the child's
// resource usage.
int waitFor(pid_t pid, int timeoutSeconds, long& peakMemoryKiB) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeoutSeconds);
  int status = 0;
  struct rusage usage {};
  for (;;) {
    const pid_t r = ::wait4(pid, &status, WNOHANG, &usage);
    if (r == pid) break;
    if (std::chrono::steady_clock::now() > deadline) {
      ::kill(pid, SIGKILL);
      ::wait4(pid, &status, 0, &usage);
      break;
    }
    ::usleep(2000);
  }
  peakMemoryKiB = usage.ru_maxrss;
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

// Reads both pipes until they close, so a child that writes much never blocks.
void collect(int outFd, int errFd, std::string& out, std::string& err, int timeoutSeconds) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeoutSeconds);
  std::vector<pollfd> fds = {{outFd, POLLIN, 0}, {errFd, POLLIN, 0}};
  while (!fds.empty() && std::chrono::steady_clock::now() < deadline) {
    // The 100 ms limit brings the loop back to its deadline check even when the child writes
    // nothing.
    if (::poll(fds.data(), fds.size(), 100) <= 0) continue;
    // Runs from the last entry to the first, so erasing entry i does not shift one that is still
    // to be visited.
    for (std::size_t i = fds.size(); i-- > 0;) {
      // Any event counts, not just POLLIN: a pipe whose writers have gone may report only POLLHUP,
      // and the read must then find the end of file.
      if (fds[i].revents == 0) continue;
      char buffer[65536];
      const ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
      if (n > 0) {
        (fds[i].fd == outFd ? out : err).append(buffer, static_cast<std::size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        fds.erase(fds.begin() + static_cast<std::ptrdiff_t>(i));
      }
    }
  }
}

// Both ends of a pipe, each closed once let go of, and any still open when the run is left,
// by a throw too.
struct PipeEnds {
  int fd[2] = {-1, -1};
  PipeEnds() {
    // With O_CLOEXEC the child's original ends vanish at execve, while the copies dup2 makes on
    // the standard descriptors stay open. Without it the program would hold extra write ends.
    if (::pipe2(fd, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  }
  ~PipeEnds() {
    close(0);
    close(1);
  }
  PipeEnds(const PipeEnds&) = delete;
  PipeEnds& operator=(const PipeEnds&) = delete;
  void close(int end) {
    // The stored number becomes -1 as the end is closed, so a second call or the destructor cannot
    // close an unrelated descriptor that has been given the same number.
    if (fd[end] >= 0) ::close(std::exchange(fd[end], -1));
  }
};

RunResult runProgramUntimed(const std::string& program, const std::vector<std::string>& args,
                            const RunOptions& options) {
  RunResult result;
  PipeEnds errPipe;

  // forkpty makes the terminal the child's standard input, output and error; standard error is
  // then moved to the pipe, so `err` stays apart from the screen. peakMemoryKiB keeps its 0 on
  // this path.
  if (options.pseudoTerminal) {
    int master = -1;
    struct winsize size {
      24, 80, 0, 0
    };
    const pid_t pid = ::forkpty(&master, nullptr, nullptr, &size);
    if (pid < 0) throw std::runtime_error("forkpty failed");
    if (pid == 0) {
      ::dup2(errPipe.fd[1], STDERR_FILENO);
      execChild(program, args, options);
    }
    errPipe.close(1);
    ::fcntl(master, F_SETFL, O_NONBLOCK);
    if (!options.keys.empty()) {
      // The keys go in once the program reads single keys, its wait begun: typed sooner, the
      // terminal would echo them. Typed anyway after 5 s, or once the program has ended.
      const auto typeBy = std::chrono::steady_clock::now() + std::chrono::seconds(5);
      // WNOWAIT looks at the child's end without reaping it, so the waitpid further down still
      // gets the status. si_pid stays 0 while the child runs.
      siginfo_t ended{};
      while (readsLines(master) && std::chrono::steady_clock::now() < typeBy &&
             ::waitid(P_PID, static_cast<id_t>(pid), &ended, WEXITED | WNOHANG | WNOWAIT) == 0 &&
             ended.si_pid == 0) {
        pollfd p{master, POLLIN, 0};
        ::poll(&p, 1, 5);
        // The screen is read during the wait too, or a program that fills the terminal's buffer
        // before its wait would block and never get there.
        drain(master, result.out);
      }
      (void)!::write(master, options.keys.data(), options.keys.size());
    }
    // Read the terminal until the child is gone and the terminal drained.
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::seconds(options.timeoutSeconds);
    int status = 0;
    bool exited = false;
    while (!exited) {
      pollfd p{master, POLLIN, 0};
      ::poll(&p, 1, 20);
      drain(master, result.out);
      if (::waitpid(pid, &status, WNOHANG) == pid) exited = true;
      if (!exited && std::chrono::steady_clock::now() > deadline) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, &status, 0);
        exited = true;
      }
    }
    // The child may have written between the last drain and its exit, so the terminal is read once
    // more before it is closed.
    drain(master, result.out);
    ::close(master);
    ::fcntl(errPipe.fd[0], F_SETFL, O_NONBLOCK);
    // Non-blocking, so the read returns even if a process the child started still holds the write
    // end.
    drain(errPipe.fd[0], result.err);
    result.exitStatus = WIFEXITED(status)     ? WEXITSTATUS(status)
                        : WIFSIGNALED(status) ? 128 + WTERMSIG(status)
                                              : -1;
    return result;
  }

  PipeEnds outPipe;
  // A pipe whose read end is closed before the child exists: no process can ever read it.
  std::optional<PipeEnds> readerGone;
  // Closing the read end before the fork means the child does not inherit it, so a write finds no
  // reader in either process.
  if (options.stdoutReaderGone) readerGone.emplace().close(0);
  const pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    const int devNull = ::open("/dev/null", O_RDONLY);
    ::dup2(devNull, STDIN_FILENO);
    if (options.stdoutReaderGone) {
      // SIGPIPE as a shell or cron hands it over, whatever the test runner does with it.
      ::signal(SIGPIPE, SIG_DFL);
      ::dup2(readerGone->fd[1], STDOUT_FILENO);
    } else if (options.stdoutPath.empty()) {
      ::dup2(outPipe.fd[1], STDOUT_FILENO);
    } else {
      ::dup2(::open(options.stdoutPath.c_str(), O_WRONLY), STDOUT_FILENO);
    }
    ::dup2(errPipe.fd[1], STDERR_FILENO);
    execChild(program, args, options);
  }
  // The parent lets go of its write ends; while it held one, collect would not see the end of that
  // pipe and would run to its deadline.
  readerGone.reset();
  outPipe.close(1);
  errPipe.close(1);
  // Output is read before the wait, because a child blocked on a full pipe would not exit. With
  // stdoutPath or stdoutReaderGone set, outPipe closes at the child's execve and `out` stays
  // empty.
  collect(outPipe.fd[0], errPipe.fd[0], result.out, result.err, options.timeoutSeconds);
  outPipe.close(0);
  errPipe.close(0);
  result.exitStatus = waitFor(pid, options.timeoutSeconds, result.peakMemoryKiB);
  return result;
}

}  // namespace

RunResult runProgram(const std::string& program, const std::vector<std::string>& args,
                     const RunOptions& options) {
  const auto start = std::chrono::steady_clock::now();
  RunResult result = runProgramUntimed(program, args, options);
  result.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  return result;
}

std::string builtProgram(const char* variable) {
  const char* path = std::getenv(variable);
  // A variable set to nothing is treated like an unset one, so the failure names the variable
  // rather than showing up later as a program that cannot be run.
  if (path == nullptr || *path == '\0')
    throw std::runtime_error(std::string("environment variable ") + variable + " is not set");
  return path;
}

}  // namespace door::testing

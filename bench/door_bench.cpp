// The benchmark of tallyrix and pagewell: generates door directories, times the real
// executables end to end against the floor of the same bytes (a safe rewrite of the card files,
// one by one or batched; a plain write of the listing), in tight runs and, with --idle-gap,
// after a pause as a nightly run meets them, and prints the table and the targets.
#include <fcntl.h>
#include <pty.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include "bench/door_generator.h"
#include "bench/floors.h"
#include "bench/ratio_stats.h"
#include "door/card_file.h"
#include "door/testing/reference_sort.h"

namespace fs = std::filesystem;
using door::bench::Interval;
using door::bench::medianOf;
using door::bench::medianRatioInterval;

namespace {

// Builds the message from `what` and, when errno is set, the text of errno. Call it straight after
// the failing call, before another library call can change errno. It throws, so main prints the
// message and ends with status 2.
[[noreturn]] void fail(const std::string& what) {
  throw std::runtime_error(what + (errno ? std::string(": ") + std::strerror(errno) : ""));
}

// ---- files ---------------------------------------------------------------------------------

std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) fail("cannot read " + path);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// One helper serves files and directories: the caller adds O_DIRECTORY for a directory. A
// descriptor opened for reading is enough for fsync on Linux. A failed open and a failed fsync
// both throw, so a timed run never starts on a copy that was not written out.
void syncPath(const std::string& path, int flags) {
  const int fd = ::open(path.c_str(), flags | O_CLOEXEC);
  if (fd < 0 || ::fsync(fd) != 0) fail("cannot sync " + path);
  ::close(fd);
}

// Copies every file of `from` into a new, empty `to`, then makes all of it durable, so that a
// timed run starts with nothing of the copy left to write back.
void freshCopy(const fs::path& from, const fs::path& to) {
  // The old directory goes first: copy_file refuses a target that exists, and files left by the
  // previous run would otherwise be found by the next one.
  fs::remove_all(to);
  fs::create_directories(to);
  // The walk does not descend: a door is a flat directory, and a subdirectory in it would make
  // copy_file throw.
  for (const auto& entry : fs::directory_iterator(from)) {
    const fs::path target = to / entry.path().filename();
    fs::copy_file(entry.path(), target);
    syncPath(target.string(), O_RDONLY);
  }
  // Syncing a file does not make its name durable, so the directory holding the names is synced
  // too, and then its parent, which holds the name of the new directory itself.
  syncPath(to.string(), O_RDONLY | O_DIRECTORY);
  syncPath(to.parent_path().string(), O_RDONLY | O_DIRECTORY);
}

// ---- running a child -----------------------------------------------------------------------

struct Sample {
  double seconds = 0;
  // ru_maxrss converted from KiB, so 8192 KiB is held as 8.0.
  double maxRssMiB = 0;
  // -1 means no run was recorded: finish yields 0 to 255 for an exit or 128 and up for a signal.
  // requireDone takes anything but 0 as a failure.
  int exitStatus = -1;
};

// The pointers lead into the strings of `args` themselves, so `args` must stay alive and unchanged
// until execve has run. The closing null is how execve finds the end of the list.
std::vector<char*> argvOf(std::vector<std::string>& args) {
  std::vector<char*> v;
  for (auto& a : args) v.push_back(a.data());
  v.push_back(nullptr);
  return v;
}

// A fixed environment for each child, so that the caller's locale, terminal type or other
// variables cannot change what is timed. The casts satisfy execve's type; it does not write
// through these pointers.
char* const kChildEnv[] = {const_cast<char*>("LANG=C.UTF-8"), const_cast<char*>("TERM=xterm"),
                           const_cast<char*>("PATH=/usr/bin:/bin"), nullptr};

// Runs in the forked child and never returns. It leaves through _exit so that stdio buffers copied
// by the fork are not flushed a second time. 126 stands for a failed setup and 127 for a failed
// execve, as shells have it. execve does not search PATH, and the directory has already changed,
// so args[0] has to be an absolute path.
[[noreturn]] void execChild(const std::string& cwd, std::vector<std::string> args) {
  // The directory changes first, because the programs are given relative names such as
  // QUORVEL.CFG.
  if (::chdir(cwd.c_str()) != 0) ::_exit(126);
  auto v = argvOf(args);
  ::execve(v[0], v.data(), kChildEnv);
  ::_exit(127);
}

// Waits for the child and turns its end into a Sample. `start` must be taken before the fork, so
// the time covers fork, exec, the run itself and the exit.
Sample finish(pid_t pid, std::chrono::steady_clock::time_point start) {
  int status = 0;
  rusage usage{};
  // wait4 rather than waitpid, because it also hands back the resource usage of this one child,
  // where getrusage would give figures for all children together.
  if (::wait4(pid, &status, 0, &usage) != pid) fail("wait4");
  Sample s;
  s.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  s.maxRssMiB = static_cast<double>(usage.ru_maxrss) / 1024.0;  // KiB on Linux
  // A child killed by a signal gets 128 plus the signal's number, so signal 11 gives 139 and
  // cannot be taken for success.
  s.exitStatus = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return s;
}

// Standard input from /dev/null, standard output to /dev/null, standard error to a file.
Sample spawnPlain(const std::string& cwd, const std::vector<std::string>& args,
                  const std::string& errPath) {
  // The clock starts before the fork. The floors run as child processes as well, so both sides of
  // a ratio carry the same start-up cost.
  const auto start = std::chrono::steady_clock::now();
  const pid_t pid = ::fork();
  if (pid < 0) fail("fork");
  if (pid == 0) {
    const int null = ::open("/dev/null", O_RDWR);
    // O_TRUNC keeps the messages of an earlier run out of the file, which requireDone quotes when
    // a run fails.
    const int err = ::open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (null < 0 || err < 0) ::_exit(126);
    ::dup2(null, 0);
    ::dup2(null, 1);
    ::dup2(err, 2);
    execChild(cwd, args);
  }
  return finish(pid, start);
}

// Standard input and output a pseudo-terminal of 80 x 25, drained as fast as it fills.
Sample spawnOnTerminal(const std::string& cwd, const std::vector<std::string>& args) {
  // The pixel sizes stay zero; the rows and columns are what a program reads to lay out its
  // screen.
  winsize size{};
  size.ws_row = 25;
  size.ws_col = 80;
  int master = -1;
  const auto start = std::chrono::steady_clock::now();
  // forkpty makes the terminal the child's standard input, output and error at once, so error
  // messages are drained with the rest and no error file is involved.
  const pid_t pid = ::forkpty(&master, nullptr, nullptr, &size);
  if (pid < 0) fail("forkpty");
  if (pid == 0) execChild(cwd, args);
  // Allocated after the fork, so the buffer is no part of the memory the child starts with.
  std::vector<char> buffer(1 << 16);
  // What is read is thrown away, but it has to be read: a terminal holds a limited amount, and a
  // child that fills it blocks until someone drains it.
  for (;;) {
    const ssize_t got = ::read(master, buffer.data(), buffer.size());
    if (got > 0) continue;
    if (got < 0 && errno == EINTR) continue;
    break;  // EIO once the terminal's last user has gone
  }
  // The wait comes after the drain. Waiting first could hang for good, with the child blocked on a
  // full terminal and nobody reading.
  const Sample s = finish(pid, start);
  ::close(master);
  return s;
}

// Children are started by a launcher forked while the benchmark is still small: a child's
// peak resident memory (ru_maxrss) counts the pages of the process it was forked from, so
// forking from the benchmark itself would charge its buffers to the utility.
struct Launcher {
  // The benchmark's end of the request pipe. Closing it is what tells the launcher to stop.
  int request = -1;
  std::FILE* reply = nullptr;
  // -1 while no launcher runs; stopLauncher relies on it to do nothing then.
  pid_t pid = -1;
};

// The single launcher that launch talks to. startLauncher must have filled it before the first
// launch.
Launcher gLauncher;

// Sends one string with its terminating NUL. Spaces and newlines pass unharmed, so no quoting is
// needed, and an empty string travels as a lone NUL. A blocking pipe takes the whole write, so a
// shorter count is treated as a failure.
void writeString(int fd, const std::string& s) {
  const std::string bytes = s + '\0';
  if (::write(fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size()))
    fail("launcher: request");
}

// Serves requests (mode, directory, error file, program and arguments, an empty string)
// until the benchmark closes its end; answers each with "seconds maxrss-KiB status".
[[noreturn]] void serveLaunches(int requests, int replies) {
  std::FILE* in = ::fdopen(requests, "r");
  std::FILE* out = ::fdopen(replies, "w");
  char* field = nullptr;
  std::size_t capacity = 0;
  // Reads up to the next NUL; assigning from `field` drops the terminator. An empty string still
  // counts as read, since getdelim returns 1 for its NUL, and that sets it apart from the end of
  // the pipe.
  auto next = [&](std::string& s) {
    if (::getdelim(&field, &capacity, '\0', in) <= 0) return false;
    s = field;
    return true;
  };
  for (;;) {
    std::string mode, cwd, errPath, arg;
    // The end of the pipe here is the normal way to stop: the benchmark has closed its end.
    if (!next(mode) || !next(cwd) || !next(errPath)) ::_exit(0);
    std::vector<std::string> args;
    while (next(arg) && !arg.empty()) args.push_back(arg);
    // Any mode other than "pty" is a plain run. On a terminal errPath is read but not used, so
    // that all requests have the same shape.
    const Sample s = mode == "pty" ? spawnOnTerminal(cwd, args) : spawnPlain(cwd, args, errPath);
    // Memory goes back to whole KiB for the wire: 5120 KiB became 5.0 MiB in finish and is sent as
    // 5120. Nine decimals keep the time to the nanosecond.
    std::fprintf(out, "%.9f %.0f %d\n", s.seconds, s.maxRssMiB * 1024.0, s.exitStatus);
    // A pipe is fully buffered by stdio. Without the flush the reply would stay here while the
    // benchmark waits for it in launch, and neither side would move.
    std::fflush(out);
  }
}

void startLauncher() {
  // O_CLOEXEC closes the pipes in the programs being timed, so none of them can hold an end open
  // or write into the replies.
  int toLauncher[2], fromLauncher[2];
  if (::pipe2(toLauncher, O_CLOEXEC) != 0 || ::pipe2(fromLauncher, O_CLOEXEC) != 0) fail("pipe");
  // Text still waiting in stdio buffers is written now, or the launcher would inherit a copy of it
  // and could print it again.
  std::fflush(nullptr);
  gLauncher.pid = ::fork();
  if (gLauncher.pid < 0) fail("fork");
  // The launcher closes the ends that belong to the benchmark. If it kept its own copy of the
  // request pipe's write end, it would never see the end of that pipe and stopLauncher would wait
  // for ever.
  if (gLauncher.pid == 0) {
    ::close(toLauncher[1]);
    ::close(fromLauncher[0]);
    serveLaunches(toLauncher[0], fromLauncher[1]);
  }
  ::close(toLauncher[0]);
  ::close(fromLauncher[1]);
  gLauncher.request = toLauncher[1];
  gLauncher.reply = ::fdopen(fromLauncher[0], "r");
}

// The order matters: closing the request pipe ends the launcher's loop, and only then can waitpid
// return. Resetting gLauncher makes a second call do nothing.
void stopLauncher() {
  if (gLauncher.pid < 0) return;
  ::close(gLauncher.request);
  int status = 0;
  ::waitpid(gLauncher.pid, &status, 0);
  std::fclose(gLauncher.reply);
  gLauncher = {};
}

// Sends one request and waits for its answer, so there is never more than one child running. The
// order of the fields must match what serveLaunches reads. No argument may be empty, because an
// empty string ends the list.
Sample launch(const std::string& mode, const std::string& cwd, const std::vector<std::string>& args,
              const std::string& errPath) {
  writeString(gLauncher.request, mode);
  writeString(gLauncher.request, cwd);
  writeString(gLauncher.request, errPath);
  for (const auto& a : args) writeString(gLauncher.request, a);
  writeString(gLauncher.request, "");
  double seconds = 0, rssKiB = 0;
  int status = -1;
  // Fewer than three fields means the launcher has gone or its answer is broken.
  if (std::fscanf(gLauncher.reply, "%lf %lf %d", &seconds, &rssKiB, &status) != 3)
    fail("launcher: no reply");
  // Back from KiB to MiB, the unit the table and the memory targets use.
  return {seconds, rssKiB / 1024.0, status};
}

Sample runPlain(const std::string& cwd, const std::vector<std::string>& args,
                const std::string& errPath) {
  return launch("plain", cwd, args, errPath);
}

Sample runOnTerminal(const std::string& cwd, const std::vector<std::string>& args) {
  return launch("pty", cwd, args, "");
}

// ---- checking what a run produced ----------------------------------------------------------

std::size_t countLines(const std::string& text) {
  // Counts CR LF pairs and skips both bytes after each hit. A lone LF does not count, nor does
  // text after the last pair: "a\r\nb\r\nc" gives 2.
  std::size_t n = 0;
  for (std::size_t at = text.find("\r\n"); at != std::string::npos; at = text.find("\r\n", at + 2))
    ++n;
  return n;
}

// ---- the run -------------------------------------------------------------------------------

struct Door {
  // The name used by --only, in the table and to look rows up, so it must be unique among the
  // doors.
  std::string label;
  std::size_t categories;
  std::size_t cardsPerCategory;
  // The generated original. The rows are timed on copies of it made by freshCopy, and the checks
  // compare against it.
  fs::path master;
  // 30 categories of 1,000 cards make 30,000.
  std::size_t cards() const { return categories * cardsPerCategory; }
};

// What a row times: a floor, or one of the utilities.
enum class Kind {
  // Leaves a copy beside each card file, named with kFloorSuffix, and that copy is what the check
  // reads.
  FloorCopy,
  // This and the batched form replace the card files themselves; the check wants the same bytes
  // back and no file with kFloorSuffix left over.
  FloorRewrite,
  FloorBatch,
  Tallyrix,
  // Writes as many bytes as pagewell's listing has into floor.txt, synced if pagewell syncs.
  FloorWrite,
  Pagewell,
  PagewellPty,
  // The same two over last night's listing: CARDS.TXT is there, as a nightly run finds it,
  // and its blocks are freed (and, on a file system mounted with discard, discarded) first.
  FloorWriteOver,
  PagewellOver,
  CardtoolExport,  // cardtool export (CSV), held to pagewell on the same door
};

struct Task {
  Kind kind;
  // Stays 0 for all other kinds. Rows are looked up by kind and method together, so a Task made
  // from the kind alone finds the row of a floor, pagewell or cardtool, but never one of tallyrix.
  int method = 0;  // tallyrix's sort method, 1 to 5
};

// One line of the table: a task on a door, tight or idle. Each run through the tasks adds one
// sample to it, so the k-th samples of two rows of a door come from the same run; pairedRatioOf
// depends on that.
struct Row {
  std::string door;
  std::size_t cards = 0;
  Task task;
  // The text from taskName. For floors it starts with "floor: ", which the target lines cut off.
  std::string what;
  bool idle = false;
  std::vector<Sample> samples;
  std::vector<double> seconds() const {
    std::vector<double> t;
    for (const auto& s : samples) t.push_back(s.seconds);
    return t;
  }
  double medianSeconds() const { return medianOf(seconds()); }
  double minSeconds() const {
    // A start above any real run time. Rows that reach the table have at least one sample, because
    // main refuses fewer than one run.
    double m = 1e9;
    for (const auto& s : samples) m = std::min(m, s.seconds);
    return m;
  }
  double maxSeconds() const {
    double m = 0;
    for (const auto& s : samples) m = std::max(m, s.seconds);
    return m;
  }
  // The largest sample rather than the median, since the memory limits are meant to hold for each
  // run.
  double peakMiB() const {
    double m = 0;
    for (const auto& s : samples) m = std::max(m, s.maxRssMiB);
    return m;
  }
  // A median of 50 ms over 1,000 cards is 50 us a card. A row of no cards gives 0 instead of a
  // division by zero.
  double usPerCard() const { return cards ? medianSeconds() * 1e6 / double(cards) : 0; }
};

struct Options {
  // Made absolute by main, because the children change directory before they start the program. An
  // empty path means not given, and its rows are left out.
  std::string tallyrix, pagewell, cardtool;
  fs::path work;
  int runs = 5;
  bool small = false;
  double idleGap = 0;             // seconds of pause before each idle sample; 0: tight only
  std::vector<std::string> only;  // door labels and program names; empty: everything
};

// Which doors, programs and sort methods a run times (--only).
struct Selection {
  std::vector<std::string> doors;              // empty: every door
  // All true until --only names a program; then just the named ones stay on.
  bool sort = true, list = true, look = true;  // look: cardtool
  std::vector<int> methods{1, 2, 3, 4, 5};
};

// Sorts the --only terms into doors and programs. "1000,tallyrix3" gives the door 1000 and method
// 3 alone, with pagewell and cardtool off. "1000" by itself keeps every program and all five
// methods on that door. A term that is neither throws.
Selection selectionOf(const std::vector<std::string>& terms, const std::vector<Door>& doors) {
  Selection s;
  // Kept apart from the flags in `s`, whose defaults are true, so that naming one program can
  // switch the others off once all terms are read.
  bool sortNamed = false, listNamed = false, lookNamed = false;
  std::vector<int> methods;
  for (const std::string& term : terms) {
    const bool isDoor =
        std::any_of(doors.begin(), doors.end(), [&](const Door& d) { return d.label == term; });
    if (isDoor) {
      s.doors.push_back(term);
    } else if (term == "tallyrix") {
      sortNamed = true;
      // Replaces whatever single methods came before, so "tallyrix3,tallyrix" runs all five, once
      // each.
      methods = {1, 2, 3, 4, 5};
    } else if (term.size() == 9 && term.compare(0, 8, "tallyrix") == 0 && term[8] >= '1' &&
               term[8] <= '5') {
      sortNamed = true;
      // The ninth character is the method: "tallyrix3" gives 3. A method named twice is kept once,
      // or it would get two rows with the same key.
      if (std::find(methods.begin(), methods.end(), term[8] - '0') == methods.end())
        methods.push_back(term[8] - '0');
    } else if (term == "pagewell") {
      listNamed = true;
    } else if (term == "cardtool") {
      lookNamed = true;
    } else {
      std::string known;
      for (const Door& d : doors) known += d.label + ", ";
      throw std::runtime_error("--only: unknown row " + term + " (doors " + known +
                               "tallyrix, tallyrix1 to tallyrix5, pagewell, cardtool)");
    }
  }
  // Terms that name doors alone leave all three flags as they were.
  if (sortNamed || listNamed || lookNamed) {
    s.sort = sortNamed;
    s.list = listNamed;
    s.look = lookNamed;
  }
  if (sortNamed) {
    // Ascending order whatever the order on the command line, so the table and the targets list
    // the methods alike.
    std::sort(methods.begin(), methods.end());
    s.methods = methods;
  }
  return s;
}

// An option that was not given is an empty path and counts as not there.
bool executable(const std::string& p) { return !p.empty() && ::access(p.c_str(), X_OK) == 0; }

// The absolute path of this program. The floors are run through it as children, and a relative
// argv[0] would no longer lead here after their change of directory.
std::string selfPath() { return fs::read_symlink("/proc/self/exe").string(); }

// Categories count from 1. The files are listed in that order and handed to the floors as
// arguments.
std::vector<std::string> cardFiles(const fs::path& dir, std::size_t categories) {
  std::vector<std::string> v;
  for (std::size_t c = 1; c <= categories; ++c) v.push_back((dir / door::cardFileName(c)).string());
  return v;
}

// Throws unless the run ended with 0, quoting what the child wrote to its error file. One bad run
// ends the whole benchmark, so no failed run is counted as a time.
void requireDone(const Sample& s, const std::string& what, const fs::path& errFile) {
  if (s.exitStatus == 0) return;
  std::string err;
  if (fs::exists(errFile)) err = slurp(errFile.string());
  throw std::runtime_error(what + " ended with status " + std::to_string(s.exitStatus) +
                           (err.empty() ? "" : ": " + err));
}

// One strace -c of a run: the calls per system call, for the report.
std::string syscallSummary(const std::string& cwd, const std::vector<std::string>& args,
                           const fs::path& out) {
  // -f follows child processes, -c counts instead of listing calls, and -o keeps the summary out
  // of the program's own standard error.
  std::vector<std::string> traced{"/usr/bin/strace", "-f", "-c", "-o", out.string()};
  traced.insert(traced.end(), args.begin(), args.end());
  // The exit status is not looked at. If strace leaves no output file, the loop below reads
  // nothing and the summary is empty.
  runPlain(cwd, traced, (out.string() + ".err"));
  std::ifstream in(out);
  std::string line, summary;
  while (std::getline(in, line)) {
    std::istringstream f(line);
    std::vector<std::string> cols;
    for (std::string c; f >> c;) cols.push_back(c);
    // The columns are share, seconds, microseconds a call, calls, errors if any, and name. The
    // name is therefore taken from the end and the count from index 3: "50.00 0.000100 10 10 2
    // openat" gives " openat=10". The dashed lines pass this test but match no name in kShown.
    if (cols.size() < 5 || cols[0] == "%" || cols.back() == "total") continue;
    const std::string& name = cols.back();
    static const char* kShown[] = {"read",      "pread64",  "write",  "pwrite64",  "fsync",
                                   "fdatasync", "openat",   "rename", "renameat",  "renameat2",
                                   "unlink",    "unlinkat", "lseek",  "getdents64"};
    for (const char* s : kShown)
      if (name == s) summary += " " + name + "=" + cols[3];
  }
  return summary;
}

// Finds out whether pagewell flushes its listing to disk. Only the sync calls are traced and -qq
// silences exit messages, so a run without them leaves no "sync" in the log. All five names traced
// contain that word.
bool pagewellSyncs(const std::string& cwd, const std::vector<std::string>& args,
                   const fs::path& out) {
  std::vector<std::string> traced{"/usr/bin/strace",
                                  "-f",
                                  "-qq",
                                  "-e",
                                  "trace=fsync,fdatasync,sync_file_range,syncfs,msync",
                                  "-o",
                                  out.string()};
  traced.insert(traced.end(), args.begin(), args.end());
  runPlain(cwd, traced, out.string() + ".err");
  const std::string log = slurp(out.string());
  return log.find("sync") != std::string::npos;
}

// The format must hold exactly one conversion for a double. Text beyond 63 characters is cut.
std::string fmt(const char* f, double v) {
  char b[64];
  std::snprintf(b, sizeof b, f, v);
  return b;
}

std::string loadAverage() {
  // The first three fields are the averages over 1, 5 and 15 minutes; the rest of the line is
  // dropped.
  std::string text = slurp("/proc/loadavg");
  std::istringstream f(text);
  std::string one, five, fifteen;
  f >> one >> five >> fifteen;
  return one + " " + five + " " + fifteen;
}

// The names of the rows. Floors must keep the seven characters "floor: " in front, because the
// target lines remove them with substr(7).
std::string taskName(const Task& t, bool listingSynced) {
  switch (t.kind) {
    case Kind::FloorCopy: return "floor: copy+fsync";
    case Kind::FloorRewrite: return "floor: safe rewrite";
    case Kind::FloorBatch: return "floor: batched safe rewrite";
    case Kind::Tallyrix: return "tallyrix " + std::to_string(t.method);
    case Kind::FloorWrite: return listingSynced ? "floor: write+fsync" : "floor: write";
    case Kind::Pagewell: return "pagewell";
    case Kind::PagewellPty: return "pagewell on a pty";
    case Kind::FloorWriteOver:
      return listingSynced ? "floor: write+fsync over" : "floor: write over";
    case Kind::PagewellOver: return "pagewell over CARDS.TXT";
    case Kind::CardtoolExport: return "cardtool export csv";
  }
  return "";
}

// The rows a row's median is set against in the table, as "x copy+fsync" and so on: the sort
// against the three floors of a rewrite (the batched one only where there are several card
// files), each floor against the plainer ones, pagewell against the write of its bytes and, on
// a pseudo-terminal, against its own plain run; over last night's listing, against the write
// over it.
const std::vector<Kind> kRatioColumns{Kind::FloorCopy,  Kind::FloorRewrite,   Kind::FloorBatch,
                                      Kind::FloorWrite, Kind::FloorWriteOver, Kind::Pagewell};

// Decides which cells of the ratio columns are filled. The plain copy and the plain write have
// nothing plainer to be held to, so they fall to the default and show "-" throughout.
bool comparedWith(Kind row, Kind column) {
  switch (row) {
    case Kind::FloorRewrite: return column == Kind::FloorCopy;
    case Kind::FloorBatch: return column == Kind::FloorCopy || column == Kind::FloorRewrite;
    case Kind::Tallyrix:
      return column == Kind::FloorCopy || column == Kind::FloorRewrite ||
             column == Kind::FloorBatch;
    case Kind::Pagewell: return column == Kind::FloorWrite;
    case Kind::PagewellPty: return column == Kind::FloorWrite || column == Kind::Pagewell;
    case Kind::FloorWriteOver: return column == Kind::FloorWrite;
    case Kind::PagewellOver: return column == Kind::FloorWriteOver || column == Kind::Pagewell;
    case Kind::CardtoolExport: return column == Kind::Pagewell;
    default: return false;
  }
}

// Names a column in the table's header and a floor in the target lines. It covers the kinds in
// kRatioColumns; another kind gives an empty name.
std::string columnName(Kind k) {
  switch (k) {
    case Kind::FloorCopy: return "copy+fsync";
    case Kind::FloorRewrite: return "safe rewrite";
    case Kind::FloorBatch: return "batched";
    case Kind::FloorWrite: return "write";
    case Kind::FloorWriteOver: return "write over";
    case Kind::Pagewell: return "plain";
    default: return "";
  }
}

// Above 1 means `r` is slower: 46 ms against 40 ms is 1.15. The targets are judged by this figure.
double ratioOf(const Row& r, const Row& against) {
  return r.medianSeconds() / against.medianSeconds();
}

// The median of the ratios of the two rows' samples taken in the same run through the tasks
// (the k-th of each): a slow or fast spell of the machine then moves both sides alike.
double pairedRatioOf(const Row& r, const Row& against) {
  std::vector<double> x;
  // Up to the shorter of the two, so that each sample has a partner. With 10, 22, 12 against 10,
  // 20, 10 the pairs give 1.0, 1.1, 1.2 and the median 1.1, while the ratio of the medians is 12 /
  // 10 = 1.2: the slow second run weighs on one figure and not on the other.
  for (std::size_t k = 0; k < std::min(r.samples.size(), against.samples.size()); ++k)
    x.push_back(r.samples[k].seconds / against.samples[k].seconds);
  return medianOf(std::move(x));
}

// How far this run's ratio of the two rows' medians can be trusted: "; LOW-HIGH in 90 % of
// resamples", the bootstrap interval of that ratio.
std::string intervalText(const Row& r, const Row& against) {
  // The text opens with "; " because it is always appended inside a target's brackets.
  const Interval i = medianRatioInterval(r.seconds(), against.seconds());
  return "; " + fmt("%.2f", i.low) + "-" + fmt("%.2f", i.high) + " in 90 % of resamples";
}

std::string modeName(bool idle, double gap) {
  return idle ? "idle " + fmt("%g", gap) + " s" : "tight";
}

// Runs the whole benchmark in order: launcher, doors, samples, cardtool's extra runs, table,
// targets. Returns 0 when all targets judged are met and 4 when one is missed; a failed run or
// check throws instead.
int runBench(const Options& o) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);  // each line as it comes, beside the progress
  const std::string self = selfPath();
  const bool haveStrace = executable("/usr/bin/strace");
  // Has to stay ahead of the work below: the launcher's size at this moment is what each child's
  // peak memory starts from.
  startLauncher();
  fs::create_directories(o.work);
  // Absolute, because the children get these paths after changing directory.
  const fs::path scratch = fs::absolute(o.work);
  const fs::path runDir = scratch / "run";
  const fs::path errFile = scratch / "stderr.txt";
  // Kept outside runDir, which freshCopy deletes before each sample.
  const fs::path lastListing = scratch / "last-CARDS.TXT";

  std::vector<Door> doors;
  if (o.small) {
    doors = {{"1000", 1, 1000, {}}, {"4000", 1, 4000, {}}, {"30x100", 30, 100, {}}};
  } else {
    doors = {{"1000", 1, 1000, {}},
             {"8000", 1, 8000, {}},
             {"32767", 1, 32767, {}},
             {"30x1000", 30, 1000, {}}};
  }
  // The doors the targets speak of: the largest single category and the many categories.
  const std::string bigLabel = doors[doors.size() - 2].label;
  // Both labels are taken by position, so the last two doors of each list must stay the largest
  // single category and the many categories. They are also taken before --only removes doors; a
  // target whose door was removed then finds no row and is passed over.
  const std::string manyLabel = doors.back().label;
  const Selection selection = selectionOf(o.only, doors);
  if (!selection.doors.empty())
    std::erase_if(doors, [&](const Door& d) {
      // At least one door is left, since selectionOf has rejected labels that are not in the list.
      // doors.front() below relies on that.
      return std::find(selection.doors.begin(), selection.doors.end(), d.label) ==
             selection.doors.end();
    });
  const bool haveSort = selection.sort && executable(o.tallyrix);
  const bool havePrint = selection.list && executable(o.pagewell);
  const bool haveLook = selection.look && executable(o.cardtool);

  for (auto& d : doors) {
    d.master = scratch / ("door-" + d.label);
    // A master left by an earlier benchmark in the same work directory is replaced, not added to.
    fs::remove_all(d.master);
    fs::create_directories(d.master);
    // The same last two values as the generate command uses by default, so "generate DIR 1 8000"
    // asks for the same door.
    door::bench::generateDoor(d.master.string(), {d.categories, d.cardsPerCategory, 10, 1990});
  }
  std::printf("generated:");
  for (const auto& d : doors) std::printf(" %s (%zu cards)", d.label.c_str(), d.cards());
  std::printf("\n");
  if (selection.sort && !haveSort)
    std::printf("tallyrix not built (%s): its rows are left out\n", o.tallyrix.c_str());
  if (selection.list && !havePrint)
    std::printf("pagewell not built (%s): its rows are left out\n", o.pagewell.c_str());
  if (selection.look && !haveLook)
    std::printf("cardtool not built (%s): its rows are left out\n", o.cardtool.c_str());

  // Stays true when strace or pagewell is missing, and the listing floor then syncs.
  bool listingSynced = true;
  if (havePrint && haveStrace) {
    // The first door is enough for a yes or no, and the traced run is not timed.
    freshCopy(doors.front().master, runDir);
    listingSynced =
        pagewellSyncs(runDir.string(), {o.pagewell, "QUORVEL.CFG"}, scratch / "sync.log");
    std::printf("pagewell %s CARDS.TXT, so the listing floor %s\n",
                listingSynced ? "syncs" : "does not sync",
                listingSynced ? "syncs too" : "does not sync");
  }
  // false is the tight run and true the idle one, which exists only when a gap was given.
  std::vector<bool> modes{false};
  if (o.idleGap > 0) modes.push_back(true);
  std::printf("load average at the start: %s\n", loadAverage().c_str());
  std::fflush(stdout);
  const auto benchStart = std::chrono::steady_clock::now();

  // The finished rows of all doors. Nothing is added after the loop, so the pointers `find`
  // returns stay good for the table and the targets.
  std::vector<Row> rows;
  for (const auto& d : doors) {
    std::vector<Task> tasks;
    if (haveSort) {
      tasks.push_back({Kind::FloorCopy});
      tasks.push_back({Kind::FloorRewrite});
      // With one card file the batched rewrite is the safe rewrite itself.
      if (d.categories > 1) tasks.push_back({Kind::FloorBatch});
      // One task a method, each with its own row, all held to the same floors of this door.
      for (int m : selection.methods) tasks.push_back({Kind::Tallyrix, m});
    }
    // Set below when pagewell runs. The tasks that use it are added in that same branch.
    std::size_t listingSize = 0;
    if (havePrint) {
      tasks.push_back({Kind::FloorWrite});
      tasks.push_back({Kind::Pagewell});
      tasks.push_back({Kind::PagewellPty});
      tasks.push_back({Kind::FloorWriteOver});
      tasks.push_back({Kind::PagewellOver});
      // One untimed run first: the listing's size, for its floor, and its line count.
      freshCopy(d.master, runDir);
      const Sample s = runPlain(runDir.string(), {o.pagewell, "QUORVEL.CFG"}, errFile.string());
      requireDone(s, "pagewell on " + d.label, errFile);
      const std::string listing = slurp((runDir / "CARDS.TXT").string());
      listingSize = listing.size();
      // Last night's listing, for the rows that find one in place.
      fs::copy_file(runDir / "CARDS.TXT", lastListing, fs::copy_options::overwrite_existing);
      // 14 lines, 7 more a category and 19 a card: one category of 1,000 cards must give 14 + 7 +
      // 19,000 = 19,021. A listing of another length ends the benchmark, since its size would be a
      // wrong measure for the floor.
      if (countLines(listing) != 14 + 7 * d.categories + 19 * d.cards())
        throw std::runtime_error("pagewell on " + d.label + ": CARDS.TXT has " +
                                 std::to_string(countLines(listing)) + " lines");
      std::printf("listing of %s: %zu bytes\n", d.label.c_str(), listingSize);
    }
    if (haveLook) tasks.push_back({Kind::CardtoolExport});
    // No program that was asked for can be run, so there is nothing to time on this door.
    if (tasks.empty()) continue;

    // One row per task and kind of run, the tight one first.
    std::vector<Row> doorRows;
    for (const Task& t : tasks)
      for (bool idle : modes)
        doorRows.push_back({d.label, d.cards(), t, taskName(t, listingSynced), idle, {}});
    // Returns a reference into doorRows, which must not grow from here on or the reference would
    // dangle. Not finding the row means that tasks and rows were built differently.
    auto rowOf = [&](const Task& t, bool idle) -> Row& {
      for (auto& r : doorRows)
        if (r.task.kind == t.kind && r.task.method == t.method && r.idle == idle) return r;
      throw std::logic_error("no row");
    };
    // The paths stay valid from sample to sample, because freshCopy makes runDir again under the
    // same name with the same files.
    const std::vector<std::string> files = cardFiles(runDir, d.categories);

    // One timed sample on a fresh, durable copy of the door; the first of each row is checked.
    auto sample = [&](const Task& t, bool idle) {
      Row& row = rowOf(t, idle);
      const std::string what = row.what + " on " + d.label;
      // Needed before each sample, since the sorts and rewrites change the files: a second sort
      // would otherwise start from sorted cards.
      freshCopy(d.master, runDir);
      const bool over = t.kind == Kind::FloorWriteOver || t.kind == Kind::PagewellOver;
      if (over) {
        fs::copy_file(lastListing, runDir / "CARDS.TXT");
        // The listing was added after freshCopy's syncs, so it and its name are synced here;
        // otherwise the timed run might pay for writing it back.
        syncPath((runDir / "CARDS.TXT").string(), O_RDONLY);
        syncPath(runDir.string(), O_RDONLY | O_DIRECTORY);
      }
      // The pause falls after the copy and before the launch. The launcher starts the clock, so
      // the pause itself is not timed.
      if (idle) std::this_thread::sleep_for(std::chrono::duration<double>(o.idleGap));
      // The floors are modes of this program, run as children like the utilities.
      std::vector<std::string> args{self};
      Sample s;
      switch (t.kind) {
        case Kind::FloorCopy:
        case Kind::FloorRewrite:
        case Kind::FloorBatch:
          args.push_back(t.kind == Kind::FloorCopy      ? "floor-copy"
                         : t.kind == Kind::FloorRewrite ? "floor-rewrite"
                                                        : "floor-batch");
          args.insert(args.end(), files.begin(), files.end());
          s = runPlain(runDir.string(), args, errFile.string());
          break;
        case Kind::Tallyrix:
          s = runPlain(runDir.string(), {o.tallyrix, "QUORVEL.CFG", std::to_string(t.method)},
                       errFile.string());
          break;
        case Kind::FloorWrite:
        case Kind::FloorWriteOver:
          // The write over last night's listing goes to CARDS.TXT itself, the other to a new name,
          // floor.txt. The last argument turns the sync on with "1".
          s = runPlain(runDir.string(),
                       {self, "floor-write", (runDir / (over ? "CARDS.TXT" : "floor.txt")).string(),
                        std::to_string(listingSize), listingSynced ? "1" : "0"},
                       errFile.string());
          break;
        case Kind::Pagewell:
        case Kind::PagewellOver:
          s = runPlain(runDir.string(), {o.pagewell, "QUORVEL.CFG"}, errFile.string());
          break;
        case Kind::PagewellPty:
          s = runOnTerminal(runDir.string(), {o.pagewell, "QUORVEL.CFG"});
          break;
        case Kind::CardtoolExport:
          s = runPlain(runDir.string(), {o.cardtool, "export", "QUORVEL.CFG"}, errFile.string());
          break;
      }
      requireDone(s, what, errFile);
      // Checked once a row and after the clock has stopped; later samples are held to their exit
      // status alone.
      if (row.samples.empty()) {
        for (std::size_t c = 1; c <= d.categories; ++c) {
          const std::string name = door::cardFileName(c);
          const std::string original = slurp((d.master / name).string());
          bool right = true;
          // Kinds without a branch here, the listings, leave `right` true; their size is checked
          // below instead.
          if (t.kind == Kind::FloorCopy)
            right = slurp((runDir / name).string() + door::bench::kFloorSuffix) == original;
          else if (t.kind == Kind::FloorRewrite || t.kind == Kind::FloorBatch)
            right = slurp((runDir / name).string()) == original &&
                    !fs::exists((runDir / name).string() + door::bench::kFloorSuffix);
          else if (t.kind == Kind::Tallyrix)
            // A file the sort leaves alone (a count below 2) must come out as it went in.
            right = slurp((runDir / name).string()) ==
                    door::testing::referenceSort(original, t.method).value_or(original);
          else if (t.kind == Kind::CardtoolExport)
            right = slurp((runDir / name).string()) == original;  // it only reads
          if (!right)
            throw std::runtime_error(what + ": " + name + " is not what the run must leave");
        }
        // The conditions come before file_size, which throws for a missing file, so rows that
        // write no listing are never asked for one.
        const fs::path listing = runDir / (t.kind == Kind::FloorWrite ? "floor.txt" : "CARDS.TXT");
        if ((t.kind == Kind::FloorWrite || t.kind == Kind::Pagewell ||
             t.kind == Kind::PagewellPty || over) &&
            fs::file_size(listing) != listingSize)
          throw std::runtime_error(what + ": " + listing.filename().string() + " has " +
                                   std::to_string(fs::file_size(listing)) + " bytes, not " +
                                   std::to_string(listingSize));
      }
      // Reached only after the checks, so a run that left wrong files gives no time.
      row.samples.push_back(s);
    };

    // The samples of every row interleaved, so that drift over the run hits all alike: each
    // run goes through every task, starting one further along than the run before, and takes
    // each task's tight and idle samples one after the other, in turns.
    for (int run = 0; run < o.runs; ++run) {
      for (std::size_t k = 0; k < tasks.size(); ++k) {
        // With three tasks run 0 goes 0, 1, 2 and run 1 goes 1, 2, 0. Each task still comes
        // exactly once a run, which keeps the k-th samples paired.
        const Task& t = tasks[(k + static_cast<std::size_t>(run)) % tasks.size()];
        for (std::size_t m = 0; m < modes.size(); ++m)
          sample(t, modes[(m + static_cast<std::size_t>(run)) % modes.size()]);
      }
      // Progress goes to standard error, so that standard output can be saved as the report.
      std::fprintf(
          stderr, "door_bench: %s, run %d of %d done, %.0f s in, load average %s\n",
          d.label.c_str(), run + 1, o.runs,
          std::chrono::duration<double>(std::chrono::steady_clock::now() - benchStart).count(),
          loadAverage().c_str());
    }
    rows.insert(rows.end(), doorRows.begin(), doorRows.end());
  }

  // cardtool's peak memory on the door of the most cards there can be: 30 categories of 32,767
  // (of 2,000 with --small), each command run once; it only reads, so on the door itself.
  struct PeakRow {
    std::string what;
    Sample sample;
  };
  std::vector<PeakRow> peaks;
  const std::size_t perCategory = o.small ? 2000 : 32767;
  // The full size is 30 x 32,767 = 983,010 cards. The files are generated only if cardtool is
  // there; the label is used further down as well.
  const Door most{"30x" + std::to_string(perCategory), 30, perCategory,
                  scratch / ("door-30x" + std::to_string(perCategory))};
  if (haveLook) {
    fs::remove_all(most.master);
    fs::create_directories(most.master);
    door::bench::generateDoor(most.master.string(), {30, perCategory, 10, 1990});
    const std::vector<std::pair<std::string, std::vector<std::string>>> commands = {
        {"cardtool check", {"check"}},
        {"cardtool export csv", {"export"}},
        {"cardtool export json --all", {"export", "--format", "json", "--all"}},
        {"cardtool plan 3", {"plan", "3"}}};
    for (const auto& [what, args] : commands) {
      std::vector<std::string> argv{o.cardtool};
      argv.insert(argv.end(), args.begin(), args.end());
      const Sample s = runPlain(most.master.string(), argv, errFile.string());
      // A status of 1 (check found problems) is a finished run too.
      if (s.exitStatus > 1) requireDone(s, what + " on " + most.label, errFile);
      peaks.push_back({what, s});
    }
    // Nothing below reads this door again, so its files do not stay on the disk while the rest
    // runs.
    fs::remove_all(most.master);
  }

  // cardtool pdf on the door of many categories (30 x 1,000): a run a sample, its PDF written
  // beside the door, never in it, and checked whole (%PDF- to %%EOF).
  std::vector<Sample> pdfSamples;
  std::size_t pdfBytes = 0;
  // The end iterator when --only left this door out; the PDF runs are then skipped.
  const auto manyDoor =
      std::find_if(doors.begin(), doors.end(), [&](const Door& d) { return d.label == manyLabel; });
  if (haveLook && manyDoor != doors.end()) {
    const fs::path pdf = scratch / "listing.pdf";
    for (int run = 0; run < o.runs; ++run) {
      // A PDF from the run before must not pass the check for this one.
      fs::remove(pdf);
      const Sample s = runPlain(manyDoor->master.string(), {o.cardtool, "pdf", "-o", pdf.string()},
                                errFile.string());
      requireDone(s, "cardtool pdf on " + manyLabel, errFile);
      const std::string bytes = slurp(pdf.string());
      // The size is tested before the search, because size() - 16 would wrap round for a shorter
      // file. The window of 16 bytes leaves room for a line end after %%EOF.
      if (!bytes.starts_with("%PDF-") || bytes.size() < 16 ||
          bytes.find("%%EOF", bytes.size() - 16) == std::string::npos)
        throw std::runtime_error("cardtool pdf on " + manyLabel + " wrote no whole PDF");
      pdfBytes = bytes.size();
      pdfSamples.push_back(s);
    }
    fs::remove(pdf);
  }
  // Sorted copies of the times, so that front is the fastest, back the slowest and t[size / 2] the
  // middle: t[2] of five. With an even count that is the upper of the two middle ones.
  const auto pdfSeconds = [&] {
    std::vector<double> t;
    for (const Sample& x : pdfSamples) t.push_back(x.seconds);
    std::sort(t.begin(), t.end());
    return t;
  };
  double pdfPeak = 0;
  for (const Sample& x : pdfSamples) pdfPeak = std::max(pdfPeak, x.maxRssMiB);

  // ---- the table ---------------------------------------------------------------------------
  auto find = [&](const std::string& doorLabel, Task t, bool idle) -> const Row* {
    // Null means that the row was not run, through --only or a missing program. The table then
    // shows "-" and a target is passed over, not counted as missed.
    for (const auto& r : rows)
      if (r.door == doorLabel && r.task.kind == t.kind && r.task.method == t.method &&
          r.idle == idle)
        return &r;
    return nullptr;
  };
  std::printf(
      "\n%d samples a row, medians; every sample on a fresh, synced copy of the door, the"
      " samples of all rows of a door interleaved",
      o.runs);
  if (o.idleGap > 0)
    std::printf("; idle rows: a pause of %g s before each sample, tight rows: none", o.idleGap);
  std::printf("\nload average at the end: %s\n\n", loadAverage().c_str());
  // Ratios are of medians within this run, of the same kind of run (tight or idle).
  std::printf("| cards | method | run | median ms | min-max ms |");
  // Header, rule and rows all loop over kRatioColumns, so a column added there appears in all
  // three.
  for (Kind k : kRatioColumns) std::printf(" x %s |", columnName(k).c_str());
  std::printf(" us/card | peak RSS MiB |\n|---|---|---|---:|---:|");
  for (std::size_t k = 0; k < kRatioColumns.size(); ++k) std::printf("---:|");
  std::printf("---:|---:|\n");
  for (const auto& r : rows) {
    std::printf("| %s | %s | %s | %s | %s-%s |", r.door.c_str(), r.what.c_str(),
                modeName(r.idle, o.idleGap).c_str(), fmt("%.1f", r.medianSeconds() * 1e3).c_str(),
                fmt("%.1f", r.minSeconds() * 1e3).c_str(),
                fmt("%.1f", r.maxSeconds() * 1e3).c_str());
    for (Kind k : kRatioColumns) {
      // {k} is a Task with method 0, which is right for the kinds in the columns. Passing r.idle
      // sets tight against tight and idle against idle.
      const Row* against = comparedWith(r.task.kind, k) ? find(r.door, {k}, r.idle) : nullptr;
      std::printf(" %s |", against ? fmt("%.2f", ratioOf(r, *against)).c_str() : "-");
    }
    std::printf(" %s | %s |\n", fmt("%.2f", r.usPerCard()).c_str(),
                fmt("%.1f", r.peakMiB()).c_str());
  }

  if (!peaks.empty()) {
    std::printf("\ncardtool on %s cards, one run each:\n\n", most.label.c_str());
    std::printf("| command | ms | peak RSS MiB |\n|---|---:|---:|\n");
    for (const PeakRow& p : peaks)
      std::printf("| %s | %s | %s |\n", p.what.c_str(), fmt("%.1f", p.sample.seconds * 1e3).c_str(),
                  fmt("%.1f", p.sample.maxRssMiB).c_str());
  }

  if (!pdfSamples.empty()) {
    const std::vector<double> t = pdfSeconds();
    std::printf(
        "\ncardtool pdf on %s cards, %zu runs: median %s ms, %s-%s ms, peak RSS %s MiB, "
        "%zu bytes of PDF\n",
        manyLabel.c_str(), t.size(), fmt("%.1f", t[t.size() / 2] * 1e3).c_str(),
        fmt("%.1f", t.front() * 1e3).c_str(), fmt("%.1f", t.back() * 1e3).c_str(),
        fmt("%.1f", pdfPeak).c_str(), pdfBytes);
  }

  if (haveStrace && (haveSort || havePrint)) {
    // The largest single-category door run, or else the first door.
    const Door* traced = &doors.front();
    // Keeps the single-category door with the most cards: of 1000, 8000, 32767 and 30x1000 that is
    // 32767. A door of many categories is traced only when it comes first and no single-category
    // one was run.
    for (const auto& d : doors)
      if (d.categories == 1 && (traced->categories > 1 || d.cards() > traced->cards())) traced = &d;
    std::printf("\nsystem calls of one run (strace -f -c) on %s:\n", traced->label.c_str());
    if (haveSort) {
      // Each program gets its own fresh copy, so pagewell is not traced on a door the sort has
      // already changed.
      freshCopy(traced->master, runDir);
      std::printf(
          "  tallyrix 3:%s\n",
          syscallSummary(runDir.string(), {o.tallyrix, "QUORVEL.CFG", "3"}, scratch / "strace.txt")
              .c_str());
    }
    if (havePrint) {
      freshCopy(traced->master, runDir);
      std::printf("  pagewell:%s\n", syscallSummary(runDir.string(), {o.pagewell, "QUORVEL.CFG"},
                                                    scratch / "strace.txt")
                                         .c_str());
    }
  }

  // ---- the targets -------------------------------------------------------------------------
  int misses = 0;
  // The one place that counts misses. The number decides the exit status, so each target must pass
  // through here.
  auto verdict = [&](bool ok, const std::string& text) {
    std::printf("%s  %s\n", ok ? "PASS" : "MISS", text.c_str());
    if (!ok) ++misses;
  };
  std::printf("\ntargets%s%s\n", o.small ? " (small doors: indicative only)" : "",
              o.only.empty() ? "" : " (of the rows run)");
  for (bool idle : modes) {
    const std::string mode = ", " + modeName(idle, o.idleGap);
    // The sort of one category is held to the safe rewrite, within 1.15x for the checks that
    // keep a live door's writes (lock, lease, digests); that of many to the batched one,
    // within 1.10x. The plainer floors are given beside it.
    for (const std::string& label : {bigLabel, manyLabel}) {
      const Kind held = label == manyLabel ? Kind::FloorBatch : Kind::FloorRewrite;
      const double bound = label == manyLabel ? 1.10 : 1.15;
      for (int m : selection.methods) {
        const Row* r = find(label, {Kind::Tallyrix, m}, idle);
        const Row* f = find(label, {held}, idle);
        // Without both rows there is nothing to judge, and no line is printed.
        if (!r || !f) continue;
        // The ratio of the medians alone decides. The interval and the paired ratio in the text
        // are there to show how steady that figure is.
        const double x = ratioOf(*r, *f);
        std::string text = r->what + " on " + label + mode + ": " + fmt("%.2f", x) + "x the " +
                           columnName(held) + " floor (at most " + fmt("%.2f", bound) + "x" +
                           intervalText(*r, *f) + "; " + fmt("%.2f", pairedRatioOf(*r, *f)) +
                           "x paired by run)";
        // The other floors are for information. The held one is skipped, so the single category
        // adds the copy, and the many categories add both the safe rewrite and the copy.
        for (Kind other : {Kind::FloorRewrite, Kind::FloorCopy})
          if (const Row* g = find(label, {other}, idle); g && other != held)
            text += "; " + fmt("%.2f", ratioOf(*r, *g)) + "x " + columnName(other);
        verdict(x <= bound, text);
      }
    }
    for (const std::string& label : {manyLabel, bigLabel}) {
      const Row* plain = find(label, {Kind::Pagewell}, idle);
      const Row* terminal = find(label, {Kind::PagewellPty}, idle);
      const Row* f = find(label, {Kind::FloorWrite}, idle);
      if (!plain || !terminal || !f) continue;
      const double x = ratioOf(*plain, *f);
      // substr(7) takes "floor: " off the row's name, so "floor: write+fsync" reads "write+fsync
      // floor".
      verdict(x <= 1.5, "pagewell on " + label + mode + ": " + fmt("%.2f", x) + "x the " +
                            f->what.substr(7) + " floor (at most 1.5x" + intervalText(*plain, *f) +
                            ")");
      // Held to pagewell's own plain run and not to the floor, so it shows the cost of the
      // terminal alone.
      const double pty = ratioOf(*terminal, *plain);
      verdict(pty <= 1.10, "pagewell on " + label + " on a pty" + mode + ": " + fmt("%.2f", pty) +
                               "x its plain time (at most 1.10x" + intervalText(*terminal, *plain) +
                               ")" + (o.runs < 9 ? "; fewer than 9 runs, indicative only" : ""));
      const Row* overIt = find(label, {Kind::PagewellOver}, idle);
      const Row* g = find(label, {Kind::FloorWriteOver}, idle);
      if (!overIt || !g) continue;
      const double y = ratioOf(*overIt, *g);
      verdict(y <= 1.5, "pagewell over CARDS.TXT on " + label + mode + ": " + fmt("%.2f", y) +
                            "x the " + g->what.substr(7) + " floor (at most 1.5x" +
                            intervalText(*overIt, *g) + ")");
    }
  }
  double sortPeak = 0, listPeak = 0;
  // These tell a program that was not run from one with a peak of 0, which would pass its limit.
  bool sortSeen = false, listSeen = false;
  for (const auto& r : rows) {
    // The memory limits are judged on the largest single category; tight and idle rows both count.
    if (r.door != bigLabel) continue;
    if (r.task.kind == Kind::Tallyrix) {
      sortSeen = true;
      sortPeak = std::max(sortPeak, r.peakMiB());
    } else if (r.task.kind == Kind::Pagewell || r.task.kind == Kind::PagewellPty ||
               r.task.kind == Kind::PagewellOver) {
      listSeen = true;
      listPeak = std::max(listPeak, r.peakMiB());
    }
  }
  if (sortSeen)
    verdict(sortPeak <= 32, "tallyrix peak RSS on " + bigLabel +
                                " cards: " + fmt("%.1f", sortPeak) + " MiB (at most 32)");
  if (listSeen)
    verdict(listPeak <= 8, "pagewell peak RSS on " + bigLabel + " cards: " + fmt("%.1f", listPeak) +
                               " MiB (at most 8)");
  for (bool idle : modes) {
    const Row* look = find(bigLabel, {Kind::CardtoolExport}, idle);
    const Row* list = find(bigLabel, {Kind::Pagewell}, idle);
    if (!look || !list) continue;
    const double x = ratioOf(*look, *list);
    verdict(x <= 2.0, "cardtool export csv on " + bigLabel + ", " + modeName(idle, o.idleGap) +
                          ": " + fmt("%.2f", x) + "x pagewell (at most 2x" +
                          intervalText(*look, *list) + ")");
  }
  if (!peaks.empty()) {
    double peak = 0;
    // The four commands share one limit, so the hungriest decides.
    for (const PeakRow& p : peaks) peak = std::max(peak, p.sample.maxRssMiB);
    verdict(peak <= 64, "cardtool peak RSS on " + most.label + " cards: " + fmt("%.1f", peak) +
                            " MiB (at most 64)");
  }
  if (!pdfSamples.empty()) {
    const std::vector<double> t = pdfSeconds();
    // The slowest run has to meet the limit, not the median, and the memory limit must hold in the
    // same verdict.
    verdict(t.back() <= 10 && pdfPeak <= 256,
            "cardtool pdf on " + manyLabel + " cards: " + fmt("%.2f", t[t.size() / 2]) +
                " s median, " + fmt("%.2f", t.back()) + " s slowest (at most 10 s), " +
                fmt("%.1f", pdfPeak) + " MiB peak (at most 256)");
  }
  // The door masters and the saved listing stay in the work directory.
  fs::remove_all(runDir);
  // If an exception skips this, the launcher still ends, because the request pipe closes when the
  // benchmark exits.
  stopLauncher();
  return misses == 0 ? 0 : 4;
}

// Returns 1, so that a caller can write "return usage()" and end with the status for a wrong
// command line.
int usage() {
  std::fprintf(
      stderr,
      "usage: door_bench run --tallyrix PATH --pagewell PATH [--cardtool PATH] --work DIR\n"
      "                      [--runs N]\n"
      "                      [--idle-gap SECONDS] [--only ROW,...] [--small]\n"
      "         --only takes door labels (1000, 8000, 32767, 30x1000; with --small\n"
      "         1000, 4000, 30x100) and programs (tallyrix, tallyrix1 to tallyrix5,\n"
      "         pagewell, cardtool); the floors those rows are held to run with them\n"
      "       door_bench generate DIR CATEGORIES CARDS [SEED]\n"
      "       door_bench floor-copy FILE...\n"
      "       door_bench floor-rewrite FILE...\n"
      "       door_bench floor-batch [--no-early-writeback] FILE...\n"
      "       door_bench floor-write FILE BYTES SYNC\n");
  return 1;
}

// Empty items are dropped: "1000,,tallyrix3" gives two items and an empty text gives none.
std::vector<std::string> splitList(const std::string& text) {
  std::vector<std::string> items;
  std::size_t from = 0;
  for (;;) {
    const std::size_t comma = text.find(',', from);
    // Without a further comma the length is huge and substr stops at the end of the text. After a
    // trailing comma `from` equals the size, which substr allows, giving an empty item.
    const std::string item = text.substr(from, comma - from);
    if (!item.empty()) items.push_back(item);
    if (comma == std::string::npos) return items;
    from = comma + 1;
  }
}

}  // namespace

// The floor commands are both for use by hand and what runBench starts as children, so their
// arguments must stay in step with the lists built there. Exit statuses: 0 done, 1 wrong usage, 2
// an error, 4 a target missed.
int main(int argc, char** argv) {
  try {
    if (argc < 2) return usage();
    const std::string command = argv[1];
    const std::vector<std::string> rest(argv + 2, argv + argc);
    if (command == "floor-copy") return door::bench::floorCopy(rest), 0;
    if (command == "floor-rewrite") return door::bench::floorRewrite(rest), 0;
    if (command == "floor-batch") {
      // The floor starts each file's write-back as soon as it is written; without that, for
      // comparison, each fsync alone writes its file.
      const bool late = !rest.empty() && rest[0] == "--no-early-writeback";
      // The flag counts only as the first word; it is skipped and the rest are taken as files.
      door::bench::floorBatch({rest.begin() + (late ? 1 : 0), rest.end()}, !late);
      return 0;
    }
    if (command == "floor-write") {
      if (rest.size() != 3) return usage();
      // A byte count that is no number makes stoull throw, which ends in status 2. Only "1" turns
      // the sync on.
      door::bench::floorWrite(rest[0], std::stoull(rest[1]), rest[2] == "1");
      return 0;
    }
    if (command == "generate") {
      if (argc < 5 || argc > 6) return usage();
      fs::create_directories(argv[2]);
      door::bench::generateDoor(argv[2], {std::stoul(argv[3]), std::stoul(argv[4]), 10,
                                          argc == 6 ? std::stoull(argv[5]) : 1990});
      return 0;
    }
    if (command != "run") return usage();
    Options o;
    for (int i = 2; i < argc; ++i) {
      const std::string a = argv[i];
      // Takes the next word and moves `i` on with it, so the loop does not read the value as an
      // option.
      auto value = [&]() -> std::string {
        if (i + 1 >= argc) throw std::runtime_error(a + " needs a value");
        return argv[++i];
      };
      if (a == "--tallyrix")
        o.tallyrix = fs::absolute(value()).string();
      else if (a == "--pagewell")
        o.pagewell = fs::absolute(value()).string();
      else if (a == "--cardtool")
        o.cardtool = fs::absolute(value()).string();
      else if (a == "--work")
        o.work = value();
      else if (a == "--runs")
        o.runs = std::stoi(value());
      else if (a == "--idle-gap")
        o.idleGap = std::stod(value());
      else if (a == "--only")
        o.only = splitList(value());
      else if (a == "--small")
        o.small = true;
      else
        return usage();
    }
    // A median needs at least one sample, hence runs of 1 or more. A program path that is missing
    // is no error here: runBench leaves its rows out.
    if (o.work.empty() || o.runs < 1 || o.idleGap < 0) return usage();
    return runBench(o);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "door_bench: %s\n", e.what());
    return 2;
  }
}

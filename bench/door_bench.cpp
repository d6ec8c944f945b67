// The benchmark of tallyrix and pagewell: generates door directories, times the real
// executables end to end against the floor of the same bytes (a durable copy, a plain write),
// and prints the table and the targets.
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
#include <vector>

#include "bench/door_generator.h"
#include "door/card_file.h"
#include "door/testing/reference_sort.h"

namespace fs = std::filesystem;

namespace {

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

void syncPath(const std::string& path, int flags) {
  const int fd = ::open(path.c_str(), flags | O_CLOEXEC);
  if (fd < 0 || ::fsync(fd) != 0) fail("cannot sync " + path);
  ::close(fd);
}

// Copies every file of `from` into a new, empty `to`, then makes all of it durable, so that a
// timed run starts with nothing of the copy left to write back.
void freshCopy(const fs::path& from, const fs::path& to) {
  fs::remove_all(to);
  fs::create_directories(to);
  for (const auto& entry : fs::directory_iterator(from)) {
    const fs::path target = to / entry.path().filename();
    fs::copy_file(entry.path(), target);
    syncPath(target.string(), O_RDONLY);
  }
  syncPath(to.string(), O_RDONLY | O_DIRECTORY);
  syncPath(to.parent_path().string(), O_RDONLY | O_DIRECTORY);
}

// ---- the floor, run as a child process like the utilities ----------------------------------

constexpr std::size_t kChunk = 1 << 20;

// Reads each card file once and writes it once to a new file of the same directory, durably.
// With "replace" first, the new file then takes the old one's name, as a rewrite must.
int floorCopy(int argc, char** argv) {
  std::vector<char> buffer(kChunk);
  const bool replace = argc > 2 && std::string(argv[2]) == "replace";
  for (int i = replace ? 3 : 2; i < argc; ++i) {
    const std::string from = argv[i];
    const std::string to = from + ".floor";
    const int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
    const int out = ::open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (in < 0 || out < 0) fail("floor: cannot open " + from);
    for (;;) {
      const ssize_t got = ::read(in, buffer.data(), buffer.size());
      if (got < 0) fail("floor: read " + from);
      if (got == 0) break;
      if (::write(out, buffer.data(), static_cast<std::size_t>(got)) != got) fail("floor: write");
    }
    if (::fsync(out) != 0) fail("floor: fsync");
    ::close(in);
    ::close(out);
    if (replace) {
      if (::rename(to.c_str(), from.c_str()) != 0) fail("floor: rename");
      syncPath(fs::path(from).parent_path().string(), O_RDONLY | O_DIRECTORY);
    }
  }
  return 0;
}

// Writes a file of the given size, and makes it durable when asked.
int floorWrite(int argc, char** argv) {
  if (argc != 5) return 1;
  const std::string path = argv[2];
  std::size_t left = std::stoull(argv[3]);
  const bool durable = std::string(argv[4]) == "1";
  std::vector<char> buffer(kChunk, ' ');
  const int out = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (out < 0) fail("floor: cannot create " + path);
  while (left > 0) {
    const std::size_t n = std::min(left, buffer.size());
    if (::write(out, buffer.data(), n) != static_cast<ssize_t>(n)) fail("floor: write");
    left -= n;
  }
  if (durable && ::fsync(out) != 0) fail("floor: fsync");
  ::close(out);
  return 0;
}

// ---- running a child -----------------------------------------------------------------------

struct Sample {
  double seconds = 0;
  double maxRssMiB = 0;
  int exitStatus = -1;
};

std::vector<char*> argvOf(std::vector<std::string>& args) {
  std::vector<char*> v;
  for (auto& a : args) v.push_back(a.data());
  v.push_back(nullptr);
  return v;
}

char* const kChildEnv[] = {const_cast<char*>("LANG=C.UTF-8"), const_cast<char*>("TERM=xterm"),
                           const_cast<char*>("PATH=/usr/bin:/bin"), nullptr};

[[noreturn]] void execChild(const std::string& cwd, std::vector<std::string> args) {
  if (::chdir(cwd.c_str()) != 0) ::_exit(126);
  auto v = argvOf(args);
  ::execve(v[0], v.data(), kChildEnv);
  ::_exit(127);
}

Sample finish(pid_t pid, std::chrono::steady_clock::time_point start) {
  int status = 0;
  rusage usage{};
  if (::wait4(pid, &status, 0, &usage) != pid) fail("wait4");
  Sample s;
  s.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  s.maxRssMiB = static_cast<double>(usage.ru_maxrss) / 1024.0;  // KiB on Linux
  s.exitStatus = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return s;
}

// Standard input from /dev/null, standard output to /dev/null, standard error to a file.
Sample spawnPlain(const std::string& cwd, const std::vector<std::string>& args,
                  const std::string& errPath) {
  const auto start = std::chrono::steady_clock::now();
  const pid_t pid = ::fork();
  if (pid < 0) fail("fork");
  if (pid == 0) {
    const int null = ::open("/dev/null", O_RDWR);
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
  winsize size{};
  size.ws_row = 25;
  size.ws_col = 80;
  int master = -1;
  const auto start = std::chrono::steady_clock::now();
  const pid_t pid = ::forkpty(&master, nullptr, nullptr, &size);
  if (pid < 0) fail("forkpty");
  if (pid == 0) execChild(cwd, args);
  std::vector<char> buffer(1 << 16);
  for (;;) {
    const ssize_t got = ::read(master, buffer.data(), buffer.size());
    if (got > 0) continue;
    if (got < 0 && errno == EINTR) continue;
    break;  // EIO once the terminal's last user has gone
  }
  const Sample s = finish(pid, start);
  ::close(master);
  return s;
}

// Children are started by a launcher forked while the benchmark is still small: a child's
// peak resident memory (ru_maxrss) counts the pages of the process it was forked from, so
// forking from the benchmark itself would charge its buffers to the utility.
struct Launcher {
  int request = -1;
  std::FILE* reply = nullptr;
  pid_t pid = -1;
};

Launcher gLauncher;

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
  auto next = [&](std::string& s) {
    if (::getdelim(&field, &capacity, '\0', in) <= 0) return false;
    s = field;
    return true;
  };
  for (;;) {
    std::string mode, cwd, errPath, arg;
    if (!next(mode) || !next(cwd) || !next(errPath)) ::_exit(0);
    std::vector<std::string> args;
    while (next(arg) && !arg.empty()) args.push_back(arg);
    const Sample s = mode == "pty" ? spawnOnTerminal(cwd, args) : spawnPlain(cwd, args, errPath);
    std::fprintf(out, "%.9f %.0f %d\n", s.seconds, s.maxRssMiB * 1024.0, s.exitStatus);
    std::fflush(out);
  }
}

void startLauncher() {
  int toLauncher[2], fromLauncher[2];
  if (::pipe2(toLauncher, O_CLOEXEC) != 0 || ::pipe2(fromLauncher, O_CLOEXEC) != 0) fail("pipe");
  std::fflush(nullptr);
  gLauncher.pid = ::fork();
  if (gLauncher.pid < 0) fail("fork");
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

void stopLauncher() {
  if (gLauncher.pid < 0) return;
  ::close(gLauncher.request);
  int status = 0;
  ::waitpid(gLauncher.pid, &status, 0);
  std::fclose(gLauncher.reply);
  gLauncher = {};
}

Sample launch(const std::string& mode, const std::string& cwd, const std::vector<std::string>& args,
              const std::string& errPath) {
  writeString(gLauncher.request, mode);
  writeString(gLauncher.request, cwd);
  writeString(gLauncher.request, errPath);
  for (const auto& a : args) writeString(gLauncher.request, a);
  writeString(gLauncher.request, "");
  double seconds = 0, rssKiB = 0;
  int status = -1;
  if (std::fscanf(gLauncher.reply, "%lf %lf %d", &seconds, &rssKiB, &status) != 3)
    fail("launcher: no reply");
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
  std::size_t n = 0;
  for (std::size_t at = text.find("\r\n"); at != std::string::npos; at = text.find("\r\n", at + 2))
    ++n;
  return n;
}

// ---- the run -------------------------------------------------------------------------------

struct Door {
  std::string label;
  std::size_t categories;
  std::size_t cardsPerCategory;
  fs::path master;
  std::size_t cards() const { return categories * cardsPerCategory; }
};

struct Row {
  std::string door;
  std::size_t cards = 0;
  std::string what;
  std::vector<Sample> samples;
  double floorSeconds = 0;  // 0 for a floor row
  double medianSeconds() const {
    std::vector<double> t;
    for (const auto& s : samples) t.push_back(s.seconds);
    std::sort(t.begin(), t.end());
    return t.empty() ? 0 : t[t.size() / 2];
  }
  double minSeconds() const {
    double m = 1e9;
    for (const auto& s : samples) m = std::min(m, s.seconds);
    return m;
  }
  double maxSeconds() const {
    double m = 0;
    for (const auto& s : samples) m = std::max(m, s.seconds);
    return m;
  }
  double peakMiB() const {
    double m = 0;
    for (const auto& s : samples) m = std::max(m, s.maxRssMiB);
    return m;
  }
  double ratio() const { return floorSeconds > 0 ? medianSeconds() / floorSeconds : 0; }
  double usPerCard() const { return cards ? medianSeconds() * 1e6 / double(cards) : 0; }
};

struct Options {
  std::string tallyrix, pagewell;
  std::string cardtool;
  fs::path work;
  int runs = 5;
  bool small = false;
};

bool executable(const std::string& p) { return !p.empty() && ::access(p.c_str(), X_OK) == 0; }

std::string selfPath() { return fs::read_symlink("/proc/self/exe").string(); }

std::vector<std::string> cardFiles(const fs::path& dir, std::size_t categories) {
  std::vector<std::string> v;
  for (std::size_t c = 1; c <= categories; ++c) v.push_back((dir / door::cardFileName(c)).string());
  return v;
}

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
  std::vector<std::string> traced{"/usr/bin/strace", "-f", "-c", "-o", out.string()};
  traced.insert(traced.end(), args.begin(), args.end());
  runPlain(cwd, traced, (out.string() + ".err"));
  std::ifstream in(out);
  std::string line, summary;
  while (std::getline(in, line)) {
    std::istringstream f(line);
    std::vector<std::string> cols;
    for (std::string c; f >> c;) cols.push_back(c);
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

std::string fmt(const char* f, double v) {
  char b[64];
  std::snprintf(b, sizeof b, f, v);
  return b;
}

// cardtool reads and never writes, so it runs on the generated doors themselves: `export
// --format csv` on every door beside pagewell on the same door, and check, both exports and
// plan on a door of 30 categories of 32,767 cards for their peak memory, and pdf on the door of
// 30 categories. Gives the targets' lines, each starting with PASS or MISS.
std::vector<std::string> benchCardtool(const Options& o, const std::vector<Door>& doors,
                                       const fs::path& scratch, const fs::path& errFile,
                                       std::vector<Row>& rows) {
  std::vector<std::string> verdicts;
  const auto verdict = [&](bool ok, const std::string& text) {
    verdicts.push_back((ok ? "PASS  " : "MISS  ") + text);
  };
  for (const auto& d : doors) {
    Row row{d.label, d.cards(), "cardtool export csv", {}, 0};
    for (int run = 0; run < o.runs; ++run) {
      const Sample s = runPlain(d.master.string(), {o.cardtool, "export"}, errFile.string());
      requireDone(s, "cardtool export on " + d.label, errFile);
      row.samples.push_back(s);
    }
    for (const auto& r : rows)
      if (r.door == d.label && r.what == "pagewell") row.floorSeconds = r.medianSeconds();
    rows.push_back(row);
  }
  const Door& big = doors[o.small ? 1 : 2];
  for (const auto& r : rows)
    if (r.door == big.label && r.what == "cardtool export csv" && r.floorSeconds > 0)
      verdict(r.ratio() <= 2.0, "cardtool export csv on " + big.label + " cards: " +
                                    fmt("%.2f", r.ratio()) + "x pagewell (at most 2x)");

  // cardtool pdf on the door of 30 categories, its PDF written beside the door, never in it:
  // at most 10 s and 256 MiB.
  const Door& thirty = doors.back();
  const fs::path pdf = scratch / "listing.pdf";
  Row pdfRow{thirty.label, thirty.cards(), "cardtool pdf", {}, 0};
  for (int run = 0; run < o.runs; ++run) {
    fs::remove(pdf);
    const Sample s =
        runPlain(thirty.master.string(), {o.cardtool, "pdf", "-o", pdf.string()}, errFile.string());
    requireDone(s, "cardtool pdf on " + thirty.label, errFile);
    const std::string bytes = slurp(pdf.string());
    if (!bytes.starts_with("%PDF-") || bytes.find("%%EOF", bytes.size() - 16) == std::string::npos)
      throw std::runtime_error("cardtool pdf on " + thirty.label + " wrote no whole PDF");
    pdfRow.samples.push_back(s);
  }
  std::printf("PDF of %s: %zu bytes\n", thirty.label.c_str(),
              static_cast<std::size_t>(fs::file_size(pdf)));
  fs::remove(pdf);
  rows.push_back(pdfRow);
  verdict(pdfRow.maxSeconds() <= 10 && pdfRow.peakMiB() <= 256,
          "cardtool pdf on " + thirty.label + " cards: " + fmt("%.2f", pdfRow.medianSeconds()) +
              " s median, " + fmt("%.2f", pdfRow.maxSeconds()) + " s slowest (at most 10 s), " +
              fmt("%.1f", pdfRow.peakMiB()) + " MiB peak (at most 256)");

  const std::size_t perCategory = o.small ? 2000 : 32767;
  const Door many{"30x" + std::to_string(perCategory), 30, perCategory,
                  scratch / ("door-30x" + std::to_string(perCategory))};
  fs::remove_all(many.master);
  fs::create_directories(many.master);
  door::bench::generateDoor(many.master.string(), {30, perCategory, 10, 1990});
  double peak = 0;
  const std::vector<std::pair<std::string, std::vector<std::string>>> commands = {
      {"cardtool check", {"check"}},
      {"cardtool export csv", {"export"}},
      {"cardtool export json --all", {"export", "--format", "json", "--all"}},
      {"cardtool plan 3", {"plan", "3"}}};
  for (const auto& [what, args] : commands) {
    Row row{many.label, many.cards(), what, {}, 0};
    std::vector<std::string> argv{o.cardtool};
    argv.insert(argv.end(), args.begin(), args.end());
    const Sample s = runPlain(many.master.string(), argv, errFile.string());
    if (s.exitStatus > 1) requireDone(s, what + " on " + many.label, errFile);
    row.samples.push_back(s);
    peak = std::max(peak, s.maxRssMiB);
    rows.push_back(row);
  }
  verdict(peak <= 64, "cardtool peak RSS on " + many.label + " cards: " + fmt("%.1f", peak) +
                          " MiB (at most 64)");
  fs::remove_all(many.master);
  return verdicts;
}

int runBench(const Options& o) {
  const std::string self = selfPath();
  const bool haveSort = executable(o.tallyrix);
  const bool havePrint = executable(o.pagewell);
  const bool haveStrace = executable("/usr/bin/strace");
  startLauncher();
  fs::create_directories(o.work);
  const fs::path scratch = fs::absolute(o.work);
  const fs::path runDir = scratch / "run";
  const fs::path errFile = scratch / "stderr.txt";

  std::vector<Door> doors;
  if (o.small) {
    doors = {{"1000", 1, 1000, {}}, {"4000", 1, 4000, {}}, {"30x100", 30, 100, {}}};
  } else {
    doors = {{"1000", 1, 1000, {}},
             {"8000", 1, 8000, {}},
             {"32767", 1, 32767, {}},
             {"30x1000", 30, 1000, {}}};
  }
  for (auto& d : doors) {
    d.master = scratch / ("door-" + d.label);
    fs::remove_all(d.master);
    fs::create_directories(d.master);
    door::bench::generateDoor(d.master.string(), {d.categories, d.cardsPerCategory, 10, 1990});
  }
  std::printf("generated:");
  for (const auto& d : doors) std::printf(" %s (%zu cards)", d.label.c_str(), d.cards());
  std::printf("\n");
  if (!haveSort)
    std::printf("tallyrix not built (%s): its rows are left out\n", o.tallyrix.c_str());
  if (!havePrint)
    std::printf("pagewell not built (%s): its rows are left out\n", o.pagewell.c_str());

  bool listingSynced = true;
  if (havePrint && haveStrace) {
    freshCopy(doors.front().master, runDir);
    listingSynced =
        pagewellSyncs(runDir.string(), {o.pagewell, "QUORVEL.CFG"}, scratch / "sync.log");
    std::printf("pagewell %s CARDS.TXT, so the listing floor %s\n",
                listingSynced ? "syncs" : "does not sync",
                listingSynced ? "syncs too" : "does not sync");
  }

  std::vector<Row> rows;
  for (const auto& d : doors) {
    // The sort: its floor, then the five methods, each sample on a fresh copy.
    Row floorRow{d.label, d.cards(), "floor: copy+fsync", {}, 0};
    Row replaceRow{d.label, d.cards(), "copy+fsync+rename over", {}, 0};
    std::vector<Row> methodRows;
    for (int m = 1; m <= 5; ++m)
      methodRows.push_back({d.label, d.cards(), "tallyrix " + std::to_string(m), {}, 0});
    for (int run = 0; run < o.runs; ++run) {
      freshCopy(d.master, runDir);
      std::vector<std::string> args{self, "floor-copy"};
      for (const auto& f : cardFiles(runDir, d.categories)) args.push_back(f);
      const Sample f = runPlain(runDir.string(), args, errFile.string());
      requireDone(f, "floor copy", errFile);
      floorRow.samples.push_back(f);
      freshCopy(d.master, runDir);
      args.insert(args.begin() + 2, "replace");
      const Sample r = runPlain(runDir.string(), args, errFile.string());
      requireDone(r, "floor copy and replace", errFile);
      replaceRow.samples.push_back(r);
      if (!haveSort) continue;
      for (int m = 1; m <= 5; ++m) {
        freshCopy(d.master, runDir);
        const Sample s = runPlain(runDir.string(), {o.tallyrix, "QUORVEL.CFG", std::to_string(m)},
                                  errFile.string());
        requireDone(s, "tallyrix " + std::to_string(m) + " on " + d.label, errFile);
        methodRows[static_cast<std::size_t>(m - 1)].samples.push_back(s);
        if (run == 0) {
          for (std::size_t c = 1; c <= d.categories; ++c) {
            const std::string name = door::cardFileName(c);
            // A file the sort leaves alone (a count below 2) must come out as it went in.
            const std::string original = slurp((d.master / name).string());
            if (slurp((runDir / name).string()) !=
                door::testing::referenceSort(original, m).value_or(original))
              throw std::runtime_error("tallyrix " + std::to_string(m) + " on " + d.label + ": " +
                                       name + " is not the stable sort of its active cards");
          }
        }
      }
    }
    const double sortFloor = floorRow.medianSeconds();
    rows.push_back(floorRow);
    replaceRow.floorSeconds = sortFloor;
    rows.push_back(replaceRow);
    if (haveSort)
      for (auto& r : methodRows) {
        r.floorSeconds = sortFloor;
        rows.push_back(r);
      }

    if (!havePrint) continue;
    // The listing: pagewell through /dev/null and on a terminal, and a write of its size.
    Row plain{d.label, d.cards(), "pagewell", {}, 0};
    Row terminal{d.label, d.cards(), "pagewell on a pty", {}, 0};
    Row writeRow{d.label, d.cards(), listingSynced ? "floor: write+fsync" : "floor: write", {}, 0};
    std::size_t listingSize = 0;
    for (int run = 0; run < o.runs; ++run) {
      freshCopy(d.master, runDir);
      const Sample s = runPlain(runDir.string(), {o.pagewell, "QUORVEL.CFG"}, errFile.string());
      requireDone(s, "pagewell on " + d.label, errFile);
      plain.samples.push_back(s);
      const std::string listing = slurp((runDir / "CARDS.TXT").string());
      listingSize = listing.size();
      if (countLines(listing) != 14 + 7 * d.categories + 19 * d.cards())
        throw std::runtime_error("pagewell on " + d.label + ": CARDS.TXT has " +
                                 std::to_string(countLines(listing)) + " lines");

      freshCopy(d.master, runDir);
      const Sample t = runOnTerminal(runDir.string(), {o.pagewell, "QUORVEL.CFG"});
      requireDone(t, "pagewell on a terminal on " + d.label, errFile);
      terminal.samples.push_back(t);
      if (fs::file_size(runDir / "CARDS.TXT") != listingSize)
        throw std::runtime_error("pagewell on a terminal wrote a different listing");

      freshCopy(d.master, runDir);
      const Sample w = runPlain(runDir.string(),
                                {self, "floor-write", (runDir / "floor.txt").string(),
                                 std::to_string(listingSize), listingSynced ? "1" : "0"},
                                errFile.string());
      requireDone(w, "floor write", errFile);
      writeRow.samples.push_back(w);
    }
    plain.floorSeconds = terminal.floorSeconds = writeRow.medianSeconds();
    rows.push_back(writeRow);
    rows.push_back(plain);
    rows.push_back(terminal);
    std::printf("listing of %s: %zu bytes\n", d.label.c_str(), listingSize);
  }

  std::vector<std::string> cardtoolVerdicts;
  if (executable(o.cardtool)) cardtoolVerdicts = benchCardtool(o, doors, scratch, errFile, rows);

  // ---- the table ---------------------------------------------------------------------------
  std::printf("\n%d runs each, medians; every run on a fresh, synced copy of the door\n\n", o.runs);
  std::printf(
      "| cards | method | median ms | min-max ms | ratio to floor | us/card | peak RSS MiB |\n");
  std::printf("|---|---|---:|---:|---:|---:|---:|\n");
  for (const auto& r : rows) {
    std::printf("| %s | %s | %s | %s-%s | %s | %s | %s |\n", r.door.c_str(), r.what.c_str(),
                fmt("%.1f", r.medianSeconds() * 1e3).c_str(),
                fmt("%.1f", r.minSeconds() * 1e3).c_str(),
                fmt("%.1f", r.maxSeconds() * 1e3).c_str(),
                r.floorSeconds > 0 ? fmt("%.2f", r.ratio()).c_str() : "1",
                fmt("%.2f", r.usPerCard()).c_str(), fmt("%.1f", r.peakMiB()).c_str());
  }

  if (haveStrace) {
    std::printf("\nsystem calls of one run (strace -f -c) on the largest single-category door:\n");
    const Door& big = o.small ? doors[1] : doors[2];
    if (haveSort) {
      freshCopy(big.master, runDir);
      std::printf(
          "  tallyrix 3:%s\n",
          syscallSummary(runDir.string(), {o.tallyrix, "QUORVEL.CFG", "3"}, scratch / "strace.txt")
              .c_str());
    }
    if (havePrint) {
      freshCopy(big.master, runDir);
      std::printf("  pagewell:%s\n", syscallSummary(runDir.string(), {o.pagewell, "QUORVEL.CFG"},
                                                    scratch / "strace.txt")
                                         .c_str());
    }
  }

  // ---- the targets -------------------------------------------------------------------------
  auto find = [&](const std::string& doorLabel, const std::string& what) -> const Row* {
    for (const auto& r : rows)
      if (r.door == doorLabel && r.what == what) return &r;
    return nullptr;
  };
  const std::string bigLabel = doors[o.small ? 1 : 2].label;
  const std::string smallLabel = doors[0].label;
  const std::string manyLabel = doors.back().label;
  int misses = 0;
  auto verdict = [&](bool ok, const std::string& text) {
    std::printf("%s  %s\n", ok ? "PASS" : "MISS", text.c_str());
    if (!ok) ++misses;
  };
  std::printf("\ntargets%s\n", o.small ? " (small doors: indicative only)" : "");
  if (haveSort) {
    for (int m = 1; m <= 5; ++m) {
      const std::string what = "tallyrix " + std::to_string(m);
      const Row* big = find(bigLabel, what);
      const Row* small = find(smallLabel, what);
      const double replaced =
          big->medianSeconds() / find(bigLabel, "copy+fsync+rename over")->medianSeconds();
      verdict(big->ratio() <= 1.3, what + " on " + bigLabel +
                                       " cards: " + fmt("%.2f", big->ratio()) +
                                       "x the floor (at most 1.3x); " + fmt("%.2f", replaced) +
                                       "x a copy that also replaces the file");
      const double growth = big->usPerCard() / small->usPerCard();
      verdict(growth <= 1.5, what + ": time per card at " + bigLabel + " is " +
                                 fmt("%.2f", growth) + "x that at " + smallLabel +
                                 " (at most 1.5x)");
    }
    double peak = 0;
    for (int m = 1; m <= 5; ++m)
      peak = std::max(peak, find(bigLabel, "tallyrix " + std::to_string(m))->peakMiB());
    verdict(peak <= 32, "tallyrix peak RSS on " + bigLabel + " cards: " + fmt("%.1f", peak) +
                            " MiB (at most 32)");
  }
  if (havePrint) {
    const Row* plain = find(manyLabel, "pagewell");
    const Row* terminal = find(manyLabel, "pagewell on a pty");
    verdict(plain->ratio() <= 2.0, "pagewell on " + manyLabel + ", not a terminal: " +
                                       fmt("%.2f", plain->ratio()) + "x the floor (at most 2x)");
    const double pty = terminal->medianSeconds() / plain->medianSeconds();
    verdict(pty <= 1.5, "pagewell on " + manyLabel + " on a pty: " + fmt("%.2f", pty) +
                            "x its plain time (at most 1.5x)");
    const double growth =
        find(bigLabel, "pagewell")->usPerCard() / find(smallLabel, "pagewell")->usPerCard();
    verdict(growth <= 1.5, "pagewell: time per card at " + bigLabel + " is " + fmt("%.2f", growth) +
                               "x that at " + smallLabel + " (at most 1.5x)");
    const double peak = std::max(find(bigLabel, "pagewell")->peakMiB(),
                                 find(bigLabel, "pagewell on a pty")->peakMiB());
    verdict(peak <= 32, "pagewell peak RSS on " + bigLabel + " cards: " + fmt("%.1f", peak) +
                            " MiB (at most 32)");
  }
  for (const std::string& line : cardtoolVerdicts) {
    std::printf("%s\n", line.c_str());
    if (line.starts_with("MISS")) ++misses;
  }
  fs::remove_all(runDir);
  stopLauncher();
  return misses == 0 ? 0 : 4;
}

int usage() {
  std::fprintf(stderr,
               "usage: door_bench run --tallyrix PATH --pagewell PATH [--cardtool PATH] --work DIR "
               "[--runs N]\n"
               "                      [--small]\n"
               "       door_bench generate DIR CATEGORIES CARDS [SEED]\n"
               "       door_bench floor-copy FILE...\n"
               "       door_bench floor-write FILE BYTES SYNC\n");
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    if (argc < 2) return usage();
    const std::string command = argv[1];
    if (command == "floor-copy") return floorCopy(argc, argv);
    if (command == "floor-write") return floorWrite(argc, argv);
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
      else if (a == "--small")
        o.small = true;
      else
        return usage();
    }
    if (o.work.empty() || o.runs < 1) return usage();
    return runBench(o);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "door_bench: %s\n", e.what());
    return 2;
  }
}

/*
 * Runs the card tool inside a test directory while refusing and recording each attempt to change
 * the disk, and supplies the doors, snapshots and output checks the tests share. A run goes
 * through ReadOnlyEnv, which sits between the tool and the real or fault-making environment: reads
 * pass down, while changes end there with EROFS and leave a note that runTool turns into a test
 * failure. Test data is built from card records through withCount to the files of writeDoor.
 * Output is checked by lines or by a small JSON parser that is independent of the tool's writer.
 */
#include "cardtool/tests/tool_fixture.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "cardtool/cardtool.h"

namespace cardtool::testing {

namespace t = door::testing;

// Opening for reading goes to the environment below; any other mode is noted and refused. The note
// is made before the error is returned, so an attempt counts even if the tool handles EROFS
// quietly.
door::Errno ReadOnlyEnv::open(const std::string& path, door::OpenMode mode,
                              door::FileHandle& handle) {
  if (mode != door::OpenMode::Read) {
    attempts.push_back("open for writing " + path);
    return EROFS;
  }
  return ForwardingEnv::open(path, mode, handle);
}
// Nothing is passed down, so a fault set on writes in the environment below would not be reached
// through runTool.
door::Errno ReadOnlyEnv::writeAt(door::FileHandle, std::uint64_t, const void*, std::size_t) {
  attempts.push_back("write");
  return EROFS;
}
door::Errno ReadOnlyEnv::sync(door::FileHandle) {
  attempts.push_back("sync");
  return EROFS;
}
door::Errno ReadOnlyEnv::setPermissions(door::FileHandle, unsigned) {
  attempts.push_back("set permissions");
  return EROFS;
}
door::Errno ReadOnlyEnv::setOwner(door::FileHandle, unsigned, unsigned) {
  attempts.push_back("set owner");
  return EROFS;
}
door::Errno ReadOnlyEnv::createFile(const std::string& path, const void*, std::size_t) {
  attempts.push_back("create " + path);
  return EROFS;
}
door::Errno ReadOnlyEnv::remove(const std::string& path) {
  attempts.push_back("remove " + path);
  return EROFS;
}
door::Errno ReadOnlyEnv::rename(const std::string& from, const std::string&) {
  attempts.push_back("rename " + from);
  return EROFS;
}
door::Errno ReadOnlyEnv::renameNoReplace(const std::string& from, const std::string&) {
  attempts.push_back("rename without replacing " + from);
  return EROFS;
}
door::Errno ReadOnlyEnv::link(const std::string& from, const std::string&) {
  attempts.push_back("link " + from);
  return EROFS;
}
door::Errno ReadOnlyEnv::setAttribute(door::FileHandle, const std::string& name,
                                      const std::string&) {
  attempts.push_back("set attribute " + name);
  return EROFS;
}
door::Errno ReadOnlyEnv::syncDirectory(const std::string& path) {
  attempts.push_back("sync directory " + path);
  return EROFS;
}
// Taking a lock counts as a change too, so the tool has to do its work without one. The handle is
// left as the caller set it.
door::Errno ReadOnlyEnv::lockDirectory(const std::string& path, door::FileHandle&) {
  attempts.push_back("lock " + path);
  return EROFS;
}

// A null env means the system's own. A given one, such as a FaultEnv, is wrapped too, so its
// faults act on the reads while changes are still refused above it.
t::RunResult runTool(const std::string& directory, const std::vector<std::string>& args,
                     door::ConsoleMode mode, door::Env* env) {
  ReadOnlyEnv readOnly(env != nullptr ? *env : door::systemEnv());
  t::ConsoleCapture capture;
  t::RunResult run;
  run.exitStatus =
      t::runInDoor([&](door::Console& console) { return runCardTool(args, readOnly, console); },
                   directory, capture, mode);
  run.out = capture.out;
  run.err = capture.err;
  // The front of the list is read only when the check fails, which is when the list has an entry.
  // A failure is recorded but does not stop the test, so the caller still gets the run.
  EXPECT_TRUE(readOnly.attempts.empty()) << "cardtool asked to " << readOnly.attempts.front();
  return run;
}

// Takes the lock through the system environment, as ReadOnlyEnv would refuse it. The lock is meant
// to be held as long as this object lives.
HeldDirectoryLock::HeldDirectoryLock(const std::string& dir) {
  EXPECT_EQ(door::systemEnv().lockDirectory(dir, handle), 0);
}

HeldDirectoryLock::~HeldDirectoryLock() {
  // A negative handle stands for no open file, so it is not closed.
  if (handle >= 0) door::systemEnv().close(handle);
}

// Maps each entry's name to its mode, size, modification time and content, so two snapshots can be
// compared to find a change. The access time is left out, since merely reading a file may alter
// it.
std::map<std::string, std::string> snapshot(const std::string& directory) {
  std::map<std::string, std::string> entries;
  for (const std::string& name : t::listDir(directory)) {
    const std::string path = directory + "/" + name;
    struct stat st {};
    ::lstat(path.c_str(), &st);
    // The time is text for comparison only: the nanoseconds are not padded, so it is no decimal
    // fraction.
    std::string what = std::to_string(st.st_mode) + " " + std::to_string(st.st_size) + " " +
                       std::to_string(st.st_mtim.tv_sec) + "." +
                       std::to_string(st.st_mtim.tv_nsec) + " ";
    if (S_ISLNK(st.st_mode)) {
      char target[4096];
      // readlink adds no ending zero, so the length comes from its result; a failure, -1, gives an
      // empty target.
      const ssize_t n = ::readlink(path.c_str(), target, sizeof target);
      what += "-> " + std::string(target, n > 0 ? static_cast<std::size_t>(n) : 0);
    } else if (S_ISDIR(st.st_mode)) {
      // Entries of a subdirectory are added under "name/inner", to any depth. Links are not
      // followed, as lstat describes the link itself, so a loop of links cannot trap the
      // recursion.
      for (const auto& [inner, content] : snapshot(path)) entries[name + "/" + inner] = content;
    } else if (S_ISREG(st.st_mode) && st.st_size < (64 << 20)) {
      what += t::readFile(path);
    }
    entries[name] = what;
  }
  return entries;
}

namespace {

// A recursive-descent parser that checks the grammar and builds no values. The methods share the
// position at, and each leaves it just after what it accepted.
struct JsonReader {
  std::string_view text;
  std::size_t at = 0;
  std::string why;

  void blanks() {
    while (at < text.size() && std::string_view(" \t\r\n").find(text[at]) != std::string_view::npos)
      ++at;
  }
  bool fail(const std::string& what) {
    // Keeps the first reason, the one nearest the fault, and returns false so that callers can
    // fail in one statement.
    if (why.empty()) why = what + " at byte " + std::to_string(at);
    return false;
  }
  bool literal(std::string_view word) {
    if (text.substr(at, word.size()) != word) return fail("bad literal");
    at += word.size();
    return true;
  }
  // Expects at to be on the opening quote, which the callers have checked. Bytes of 128 and up are
  // accepted without a check of their UTF-8.
  bool string() {
    ++at;  // the opening quote
    while (at < text.size()) {
      const auto c = static_cast<unsigned char>(text[at]);
      if (c == '"') {
        ++at;
        return true;
      }
      if (c < 32) return fail("raw control character in a string");
      if (c == '\\') {
        ++at;
        if (at >= text.size()) return fail("escape at the end");
        const char e = text[at];
        if (e == 'u') {
          if (at + 4 >= text.size()) return fail("short \\u escape");
          for (int i = 1; i <= 4; ++i)
            if (!std::isxdigit(static_cast<unsigned char>(text[at + static_cast<std::size_t>(i)])))
              return fail("bad \\u escape");
          // Stops on the last hex digit; the step shared by all characters then moves past it.
          at += 4;
        } else if (std::string_view("\"\\/bfnrt").find(e) == std::string_view::npos) {
          return fail("bad escape");
        }
      }
      ++at;
    }
    return fail("unterminated string");
  }
  // Needs at to be inside the text, as value() makes sure before the call.
  bool number() {
    const std::size_t start = at;
    if (text[at] == '-') ++at;
    const auto digits = [&] {
      const std::size_t from = at;
      while (at < text.size() && text[at] >= '0' && text[at] <= '9') ++at;
      return at > from;
    };
    // A leading zero stands alone: "01" is read as 0, and the 1 left over is refused by the
    // caller.
    if (at < text.size() && text[at] == '0')
      ++at;
    else if (!digits())
      return fail("bad number");
    if (at < text.size() && text[at] == '.') {
      ++at;
      if (!digits()) return fail("bad fraction");
    }
    if (at < text.size() && (text[at] == 'e' || text[at] == 'E')) {
      ++at;
      if (at < text.size() && (text[at] == '+' || text[at] == '-')) ++at;
      if (!digits()) return fail("bad exponent");
    }
    return at > start;
  }
  bool value() {
    blanks();
    if (at >= text.size()) return fail("value expected");
    const char c = text[at];
    if (c == '{' || c == '[') {
      const char close = c == '{' ? '}' : ']';
      ++at;
      blanks();
      // The empty form is accepted only here, before the loop. After a comma another item is
      // required, so "[1,]" fails with "bad number" and an object ending in ",}" with "member name
      // expected".
      if (at < text.size() && text[at] == close) {
        ++at;
        return true;
      }
      for (;;) {
        if (c == '{') {
          blanks();
          if (at >= text.size() || text[at] != '"') return fail("member name expected");
          if (!string()) return false;
          blanks();
          if (at >= text.size() || text[at] != ':') return fail("colon expected");
          ++at;
        }
        if (!value()) return false;
        blanks();
        if (at < text.size() && text[at] == ',') {
          ++at;
          continue;
        }
        if (at < text.size() && text[at] == close) {
          ++at;
          return true;
        }
        return fail("comma or close expected");
      }
    }
    if (c == '"') return string();
    if (c == 't') return literal("true");
    if (c == 'f') return literal("false");
    if (c == 'n') return literal("null");
    // Whatever starts no other kind of value lands here, so a bare NaN or Infinity is refused as a
    // bad number.
    return number();
  }
};

}  // namespace

// The text must be one value with nothing but blanks around it, so "[]\n" passes and two values in
// a row do not. On success why is left as it was.
bool isJson(std::string_view text, std::string& why) {
  JsonReader reader{text};
  if (!reader.value()) {
    why = reader.why;
    return false;
  }
  reader.blanks();
  if (reader.at != text.size()) {
    why = "text after the value at byte " + std::to_string(reader.at);
    return false;
  }
  return true;
}

// Fills the fields the expected outputs repeat: cardName is made from businessName, and the phone
// and topField1 are fixed. Changing them breaks the lines the tests spell out.
door::CardRecord card(const std::string& businessName, std::int16_t status, double cardDate) {
  return t::makeCard(t::CardSpec{.status = status,
                                 .cardDate = cardDate,
                                 .businessName = businessName,
                                 .cardName = "Name of " + businessName,
                                 .phone = "555-0100",
                                 .topField1 = "top"});
}

// The count is written as given and not checked against the number of cards, so that tests can
// make headers that are too low, zero or negative.
std::string withCount(std::int16_t count, const std::vector<door::CardRecord>& cards) {
  return t::cardFileBytes(t::makeHeader(count), cards);
}

// The file at index i belongs to category i + 1. With fewer files than names, the later categories
// have no file written for them.
void writeDoor(const std::string& directory, const std::vector<std::string>& names,
               const std::vector<std::string>& files) {
  t::writeFile(directory + "/QUORVEL.CFG", t::configBytes("Provider", "Title", "Info", names));
  for (std::size_t i = 0; i < files.size(); ++i)
    t::writeFile(directory + "/" + door::cardFileName(i + 1), files[i]);
}

// Takes off LF or CR LF. A line end at the close of the text starts no further line, but an empty
// line in the middle counts: "a\r\n\nb" gives "a", "" and "b".
std::vector<std::string> linesOf(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(line);
    start = end + 1;
  }
  return lines;
}

// Compares whole lines, so extra blanks or text at either end make it false.
bool hasLine(const std::string& text, const std::string& line) {
  const std::vector<std::string> lines = linesOf(text);
  return std::find(lines.begin(), lines.end(), line) != lines.end();
}

}  // namespace cardtool::testing

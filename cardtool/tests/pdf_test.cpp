// cardtool pdf: the pages it plans, and the PDF the program writes read back with poppler's
// tools: the same lines as pagewell's CARDS.TXT, page by page, whole boxes, the font embedded,
// the paper and page count, and every refusal before anything is written.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pty.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <numeric>

#include "bench/door_generator.h"
#include "cardtool/cardtool.h"
#include "cardtool/listing_pdf.h"
#include "cardtool/tests/tool_fixture.h"
#include "door/console.h"
#include "door/testing/door_fixture.h"
#include "door/testing/fault_env.h"

namespace cardtool {
namespace {

namespace fs = std::filesystem;
namespace t = door::testing;
using testing::card;

// ---- the page plan -------------------------------------------------------------------------

struct PlanCase {
  std::vector<std::size_t> boxes;
  std::size_t linesPerPage;
  std::vector<std::size_t> pages;
};

// Header 14 lines, head 7, box 19.
const PlanCase kPlanCases[] = {
    {{1}, 64, {3}},         // 40 lines on one page
    {{2}, 64, {4}},         // 59
    {{3}, 64, {4, 1}},      // a third box would make 78
    {{0, 1}, 64, {4}},      // a head with no box needs no room for one
    {{2, 3}, 64, {4, 4}},   // the second head would stand at the foot of page 1: it moves
    {{2, 3}, 66, {4, 4}},   // 59 + 7 fits, but not its first box
    {{2, 0}, 66, {5}},      // 59 + 7: a head without boxes stays
    {{4}, 40, {3, 2, 1}},   // two boxes a page after the first
    {{}, 64, {1}},          // the header alone
    {{1, 1, 1}, 200, {7}},  // everything on one page
};

TEST(Paginate, WholeBlocksAndNoHeadAtAPagesFoot) {
  for (const PlanCase& c : kPlanCases) {
    EXPECT_EQ(paginate(c.boxes, c.linesPerPage), c.pages)
        << "lines per page " << c.linesPerPage << ", first category " << c.boxes.size();
  }
}

// The rules over many shapes: no page over its lines, every block placed once, and a head on the
// last line of a page only when its category has no box.
TEST(Paginate, RulesHoldOverManyShapes) {
  for (std::size_t lines = 26; lines <= 90; lines += 7) {
    for (std::size_t shape = 0; shape < 40; ++shape) {
      std::vector<std::size_t> boxes;
      for (std::size_t k = 0; k <= shape % 5; ++k) boxes.push_back((shape * 7 + k * 3) % 6);
      // The blocks in order: 'H' header, 'C' head (with its box count), 'B' box.
      std::vector<std::pair<char, std::size_t>> blocks{{'H', 0}};
      for (const std::size_t n : boxes) {
        blocks.push_back({'C', n});
        for (std::size_t i = 0; i < n; ++i) blocks.push_back({'B', 0});
      }
      const std::vector<std::size_t> pages = paginate(boxes, lines);
      ASSERT_EQ(std::accumulate(pages.begin(), pages.end(), std::size_t{0}), blocks.size());
      std::size_t at = 0;
      for (const std::size_t count : pages) {
        ASSERT_GT(count, 0u);
        std::size_t used = 0;
        for (std::size_t i = 0; i < count; ++i, ++at)
          used += blocks[at].first == 'H' ? 14u : blocks[at].first == 'C' ? 7u : 19u;
        EXPECT_LE(used, lines);
        const auto& last = blocks[at - 1];
        EXPECT_FALSE(last.first == 'C' && last.second > 0) << "a head alone at a page's foot";
      }
    }
  }
}

TEST(PageGeometry, EightyColumnsFitAndTheStrokesJoin) {
  std::string reason;
  const ListingFontPtr font = findListingFont(reason);
  ASSERT_TRUE(font) << reason;
  const FontMetrics metrics = fontMetrics(*font);
  for (const auto& [paper, width, height] :
       {std::tuple{Paper::A4, 595.2756, 841.8898}, std::tuple{Paper::Letter, 612.0, 792.0}}) {
    const PageGeometry g = pageGeometry(paper, metrics);
    EXPECT_NEAR(g.width, width, 0.01);
    EXPECT_NEAR(g.height, height, 0.01);
    // 80 columns inside half-inch margins.
    EXPECT_GE(g.left, 36);
    EXPECT_LE(g.left + 80 * g.column, g.width - 36);
    // A vertical stroke reaches into the next line's by more than a pixel at 100 dpi.
    const double stroke = (metrics.strokeTop + metrics.strokeBottom) * g.fontSize;
    EXPECT_GE(stroke - g.pitch, 72.0 / 100);
    // The last line and the footer stay above the bottom margin.
    EXPECT_LE(g.firstBaseline + static_cast<double>(g.linesPerPage + 1) * g.pitch,
              g.footerBaseline + 0.001);
    EXPECT_LE(g.footerBaseline + metrics.descent * g.fontSize, g.height - 36 + 0.001);
    // Room for the header, a head and a box on the first page, and three boxes on the others.
    EXPECT_GE(g.linesPerPage, 14u + 7 + 19 * 2);
  }
  EXPECT_EQ(pageGeometry(Paper::A4, metrics).linesPerPage, 67u);
  EXPECT_EQ(pageGeometry(Paper::Letter, metrics).linesPerPage, 62u);
}

// ---- the program ---------------------------------------------------------------------------

std::string tool() {
  const char* path = std::getenv("CARDTOOL");
  return path != nullptr ? path : "cardtool";
}

enum class Stdout { ToFile, Closed, Terminal };

struct ChildRun {
  int status = -1;
  std::string err;
};

// Runs the cardtool program in `dir`; standard output goes to `outPath` (ToFile), is closed, or
// is a pseudo-terminal. `environment` entries are added to the program's environment.
ChildRun runProgram(const std::string& dir, const std::vector<std::string>& args,
                    Stdout out = Stdout::ToFile, const std::string& outPath = "/dev/null",
                    const std::vector<std::string>& environment = {}) {
  const std::string errPath = dir + "/../stderr-of-run.txt";
  int master = -1, slave = -1;
  if (out == Stdout::Terminal && ::openpty(&master, &slave, nullptr, nullptr, nullptr) != 0)
    return {};
  const pid_t pid = ::fork();
  if (pid == 0) {
    if (::chdir(dir.c_str()) != 0) ::_exit(126);
    const int err = ::open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ::dup2(err, 2);
    if (out == Stdout::ToFile)
      ::dup2(::open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644), 1);
    if (out == Stdout::Closed) ::close(1);
    if (out == Stdout::Terminal) ::dup2(slave, 1);
    for (const std::string& e : environment) ::putenv(const_cast<char*>(e.c_str()));
    const std::string program = tool();
    std::vector<char*> argv{const_cast<char*>(program.c_str())};
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  if (slave >= 0) ::close(slave);
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (master >= 0) ::close(master);
  ChildRun run;
  run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  run.err = fs::exists(errPath) ? t::readFile(errPath) : "";
  fs::remove(errPath);
  return run;
}

// The standard output of a shell command, which must succeed.
std::string commandOutput(const std::string& command) {
  std::FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return {};
  std::string out;
  char buffer[65536];
  for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) out.append(buffer, n);
  const int status = ::pclose(pipe);
  EXPECT_EQ(status, 0) << command << " (poppler-utils, from scripts/install-deps.sh)";
  return out;
}

std::string quoted(const std::string& path) { return "'" + path + "'"; }

std::string pdfField(const std::string& pdf, const std::string& field) {
  for (const std::string& line : testing::linesOf(commandOutput("pdfinfo " + quoted(pdf))))
    if (line.starts_with(field + ":")) {
      const std::size_t value = line.find_first_not_of(' ', field.size() + 1);
      return value == std::string::npos ? "" : line.substr(value);
    }
  return "";
}

std::string utf8Of(std::string_view cp437) {
  std::string text;
  for (const char c : cp437)
    door::appendUtf8(text, door::cp437CodePoint(static_cast<unsigned char>(c), true));
  return text;
}

std::string trimmedRight(std::string line) {
  while (!line.empty() && line.back() == ' ') line.pop_back();
  return line;
}

// CARDS.TXT as UTF-8 lines without their trailing blanks.
std::vector<std::string> listingLines(const std::string& cardsTxt) {
  std::vector<std::string> lines;
  for (std::size_t at = 0; at < cardsTxt.size();) {
    const std::size_t end = cardsTxt.find("\r\n", at);
    lines.push_back(trimmedRight(utf8Of(cardsTxt.substr(at, end - at))));
    at = end + 2;
  }
  return lines;
}

struct PdfPage {
  std::vector<std::string> lines;  // its lines with text, the footer left out
  std::string footer;
};

// The pages as pdftotext sets them out on the listing's fixed column width, the left margin's
// columns taken off (the footer stands at column 5) and trailing blanks dropped. Plain -layout
// guesses the column width and closes up a gap of two blanks; -fixed gives it. Empty lines are
// left out: pdftotext sets vertical gaps in lines of its own reckoning.
std::vector<PdfPage> pdfPages(const std::string& pdf, double column) {
  char fixed[32];
  std::snprintf(fixed, sizeof fixed, "%.4f", column);
  const std::string text =
      commandOutput("pdftotext -layout -fixed " + std::string(fixed) + " " + quoted(pdf) + " -");
  std::vector<PdfPage> pages;
  std::size_t at = 0;
  while (at < text.size()) {
    std::size_t end = text.find('\f', at);
    if (end == std::string::npos) end = text.size();
    std::vector<std::string> lines = testing::linesOf(text.substr(at, end - at));
    at = end + 1;
    for (std::string& line : lines) line = trimmedRight(line);
    while (!lines.empty() && lines.back().empty()) lines.pop_back();
    if (lines.empty()) continue;
    PdfPage page;
    page.footer = lines.back();
    lines.pop_back();
    const std::size_t margin = page.footer.find_first_not_of(' ') - 4;
    for (const std::string& line : lines)
      if (!line.empty()) page.lines.push_back(line.size() > margin ? line.substr(margin) : "");
    page.footer = page.footer.substr(margin);
    pages.push_back(page);
  }
  return pages;
}

double listingColumn() {
  std::string reason;
  const ListingFontPtr font = findListingFont(reason);
  EXPECT_TRUE(font) << reason;
  return font ? pageGeometry(Paper::A4, fontMetrics(*font)).column : 6;
}

const std::string kTop = "\u250c", kBottom = "\u2514", kRule(30, '-');

// The pages against CARDS.TXT: every page's lines are the listing's next lines with text (the
// separator lines, one blank each, have none), each page's boxes are whole, no head ends a page,
// and every footer has the page's number, the count and the listing's As of time.
void expectPagesHoldTheListing(const std::vector<PdfPage>& pages,
                               const std::vector<std::string>& listing) {
  ASSERT_FALSE(pages.empty());
  ASSERT_GE(listing.size(), 5u);
  const std::string asOf = listing[4].substr(listing[4].find_first_not_of(' '));
  std::size_t at = 0;
  for (std::size_t p = 0; p < pages.size(); ++p) {
    const PdfPage& page = pages[p];
    for (std::size_t i = 0; i < page.lines.size(); ++i, ++at) {
      while (at < listing.size() && listing[at].empty()) ++at;
      ASSERT_LT(at, listing.size()) << "page " << p + 1;
      ASSERT_EQ(page.lines[i], listing[at]) << "page " << p + 1 << " line " << i + 1;
    }
    std::size_t tops = 0, bottoms = 0;
    for (const std::string& line : page.lines) {
      if (line.find(kTop) != std::string::npos) ++tops;
      if (line.find(kBottom) != std::string::npos) {
        ++bottoms;
        EXPECT_EQ(bottoms, tops) << "page " << p + 1 << ": a bottom corner before its top";
      }
    }
    EXPECT_EQ(tops, bottoms) << "page " << p + 1 << " holds a box's top without its bottom";
    // A head is its rule, name and rule; a box must follow it on the same page.
    const auto lastRule = std::find_if(
        page.lines.rbegin(), page.lines.rend(),
        [](const std::string& line) { return trimmedRight(line) == std::string(25, ' ') + kRule; });
    if (lastRule != page.lines.rend()) {
      EXPECT_TRUE(
          std::any_of(page.lines.rbegin(), lastRule,
                      [](const std::string& l) { return l.find(kTop) != std::string::npos; }))
          << "page " << p + 1 << " ends with a category head";
    }
    const std::string count =
        "Page " + std::to_string(p + 1) + " of " + std::to_string(pages.size());
    EXPECT_EQ(page.footer,
              "    " + asOf + std::string(77 - 4 - asOf.size() - count.size(), ' ') + count);
  }
  while (at < listing.size() && listing[at].empty()) ++at;
  EXPECT_EQ(at, listing.size()) << "lines of the listing missing from the PDF";
}

// A copy of a door directory in a scratch directory of its own.
std::string copyDoor(const t::ScratchDir& scratch, const std::string& from,
                     const std::string& name) {
  const std::string to = scratch.file(name);
  fs::create_directories(to);
  for (const auto& entry : fs::directory_iterator(from))
    if (entry.is_regular_file() && entry.path().extension() != ".py")
      fs::copy_file(entry.path(), to + "/" + entry.path().filename().string());
  return to;
}

// pagewell's CARDS.TXT for the door, made in a copy of it.
std::string pagewellListing(const t::ScratchDir& scratch, const std::string& door) {
  const std::string copy = copyDoor(scratch, door, "for-pagewell");
  const std::string command = "cd " + quoted(copy) + " && " + quoted(PAGEWELL_PROGRAM) +
                              " QUORVEL.CFG </dev/null >/dev/null 2>&1";
  EXPECT_EQ(std::system(command.c_str()), 0);
  std::string listing = t::readFile(copy + "/CARDS.TXT");
  fs::remove_all(copy);
  return listing;
}

struct PaperCase {
  std::string option;
  std::string size;  // as pdfinfo names it
  std::size_t pages;
};

// The sample door lists 6, 4, 3 and 1 cards in its four categories (sample/make_sample.py).
// A4 holds 67 lines: header, head, 2 boxes | 3 boxes | box, head, 2 boxes | 2 boxes, head, box |
// 2 boxes, head, box: 5 pages. Letter holds 62, where a head and 3 boxes (64) do not fit:
// header, head, 2 | 3 | 1, head, 1 | 3 | head, 2 | 1, head, 1: 6 pages.
const PaperCase kPaperCases[] = {
    {"", "595.276 x 841.89 pts (A4)", 5},
    {"--paper=a4", "595.276 x 841.89 pts (A4)", 5},
    {"--paper=letter", "612 x 792 pts (letter)", 6},
};

TEST(PdfProgram, TheSampleDoorPrintsAsItsListingOnEachPaper) {
  t::ScratchDir scratch;
  const std::string door = copyDoor(scratch, CARDTOOL_SOURCE_DIR "/sample", "door");
  const std::vector<std::string> listing = listingLines(pagewellListing(scratch, door));
  const auto before = testing::snapshot(door);
  for (const PaperCase& c : kPaperCases) {
    const std::string pdf = scratch.file("listing.pdf");
    std::vector<std::string> args{"pdf", "-o", pdf};
    if (!c.option.empty()) args.push_back(c.option);
    const ChildRun run = runProgram(door, args);
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(pdfField(pdf, "Page size"), c.size) << c.option;
    EXPECT_EQ(pdfField(pdf, "Pages"), std::to_string(c.pages)) << c.option;
    const std::vector<PdfPage> pages = pdfPages(pdf, listingColumn());
    EXPECT_EQ(pages.size(), c.pages);
    // The As of times of two runs may differ: the PDF's own header gives the footer's.
    std::vector<std::string> expected = listing;
    expected[4] = pages.at(0).lines.at(2);  // stars, title, As of
    EXPECT_TRUE(expected[4].find("As of ") != std::string::npos);
    expectPagesHoldTheListing(pages, expected);
  }
  EXPECT_EQ(testing::snapshot(door), before) << "the door directory changed";
}

TEST(PdfProgram, TheFontIsEmbeddedAsASubsetAndTheTextComesBack) {
  t::ScratchDir scratch;
  const std::string door = copyDoor(scratch, CARDTOOL_SOURCE_DIR "/sample", "door");
  const std::string pdf = scratch.file("listing.pdf");
  ASSERT_EQ(runProgram(door, {"pdf"}, Stdout::ToFile, pdf).status, 0);
  const std::vector<std::string> fonts = testing::linesOf(commandOutput("pdffonts " + quoted(pdf)));
  ASSERT_GT(fonts.size(), 2u);
  for (std::size_t i = 2; i < fonts.size(); ++i) {
    // "ABCDEF+DejaVuSansMono   TrueType   WinAnsi   yes yes yes ..."
    EXPECT_NE(fonts[i].find("+DejaVuSansMono "), std::string::npos) << fonts[i];
    EXPECT_NE(fonts[i].find(" yes yes yes "), std::string::npos)
        << "embedded, subset, unicode: " << fonts[i];
  }
  // Plain extraction, as a viewer's search and copy see the text.
  const std::string text = commandOutput("pdftotext " + quoted(pdf) + " -");
  for (const char* wanted :
       {"Harbor Falls Business Cards", "The Lantern Grill", "Rosa Delgado", "(555) 010-0143",
        "Ask for the sysop discount.", "Caf\u00e9 Marguerite"})
    EXPECT_NE(text.find(wanted), std::string::npos) << wanted;
}

// A grey image as pdftoppm -gray writes it (binary PGM): rows of bytes, 0 black, 255 white.
struct GreyImage {
  std::size_t width = 0, height = 0;
  std::string pixels;
  unsigned ink(std::size_t x, std::size_t y) const {
    return 255u - static_cast<unsigned char>(pixels[y * width + x]);
  }
};

GreyImage readPgm(const std::string& path) {
  const std::string bytes = t::readFile(path);
  GreyImage image;
  unsigned long width = 0, height = 0, depth = 0;
  int header = 0;
  if (std::sscanf(bytes.c_str(), "P5 %lu %lu %lu%n", &width, &height, &depth, &header) != 3 ||
      depth != 255)
    return image;
  image.width = width;
  image.height = height;
  image.pixels = bytes.substr(static_cast<std::size_t>(header) + 1);
  if (image.pixels.size() != image.width * image.height) return {};
  return image;
}

// The box borders as a printer or a screen shows them: page 1 of the sample door rendered at
// low resolutions, where a seam between two lines' strokes would show first. The longest inked
// run down one pixel column of the left third is the first box's left border; it must reach
// from the top corner's line to the bottom corner's, 12 line pitches, without a break.
TEST(PdfProgram, TheBoxBordersJoinInTheRenderedPage) {
  t::ScratchDir scratch;
  const std::string door = copyDoor(scratch, CARDTOOL_SOURCE_DIR "/sample", "door");
  const std::string pdf = scratch.file("listing.pdf");
  ASSERT_EQ(runProgram(door, {"pdf", "-o", pdf}).status, 0);
  std::string reason;
  const ListingFontPtr font = findListingFont(reason);
  ASSERT_TRUE(font) << reason;
  const double pitch = pageGeometry(Paper::A4, fontMetrics(*font)).pitch;
  for (const int dpi : {72, 100, 150}) {
    const std::string stem = scratch.file("page-" + std::to_string(dpi));
    commandOutput("pdftoppm -gray -singlefile -f 1 -l 1 -r " + std::to_string(dpi) + " " +
                  quoted(pdf) + " " + quoted(stem));
    const GreyImage image = readPgm(stem + ".pgm");
    ASSERT_GT(image.width, 0u) << dpi << " dpi";
    std::size_t longest = 0;
    for (std::size_t x = 0; x < image.width / 3; ++x)
      for (std::size_t y = 0, run = 0; y < image.height; ++y) {
        run = image.ink(x, y) > 40 ? run + 1 : 0;
        longest = std::max(longest, run);
      }
    EXPECT_GE(static_cast<double>(longest), 12 * pitch * dpi / 72) << dpi << " dpi";
  }
}

TEST(PdfProgram, StandardOutputTakesThePdfUnlessItIsATerminalOrClosed) {
  t::ScratchDir scratch;
  const std::string door = copyDoor(scratch, CARDTOOL_SOURCE_DIR "/sample", "door");
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"pdf"}, std::vector<std::string>{"pdf", "-o", "-"}}) {
    const std::string out = scratch.file("out.pdf");
    ASSERT_EQ(runProgram(door, args, Stdout::ToFile, out).status, 0);
    EXPECT_TRUE(t::readFile(out).starts_with("%PDF-"));
    EXPECT_EQ(pdfField(out, "Pages"), "5");
  }
  const ChildRun terminal = runProgram(door, {"pdf"}, Stdout::Terminal);
  EXPECT_EQ(terminal.status, 2);
  EXPECT_NE(terminal.err.find("standard output is a terminal"), std::string::npos) << terminal.err;
  const ChildRun closed = runProgram(door, {"pdf", "-o", "-"}, Stdout::Closed);
  EXPECT_EQ(closed.status, 2);
  EXPECT_NE(closed.err.find("standard output is closed"), std::string::npos) << closed.err;
}

TEST(PdfProgram, AFileIsReplacedWholeAndNothingElseAppears) {
  t::ScratchDir scratch;
  const std::string door = copyDoor(scratch, CARDTOOL_SOURCE_DIR "/sample", "door");
  t::writeFile(door + "/listing.pdf", "an older listing");
  // A listing kept from others stays so (0640: neither what the umask gives nor the temporary
  // file's own 0600).
  fs::permissions(door + "/listing.pdf",
                  fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
  auto before = testing::snapshot(door);
  ASSERT_EQ(runProgram(door, {"pdf", "-o", "listing.pdf"}).status, 0);
  auto after = testing::snapshot(door);
  ASSERT_EQ(after.size(), before.size()) << "a temporary file was left behind";
  after.erase("listing.pdf");
  before.erase("listing.pdf");
  EXPECT_EQ(after, before);
  EXPECT_EQ(pdfField(door + "/listing.pdf", "Pages"), "5");
  const auto modeOf = [](const std::string& path) {
    return fs::status(path).permissions() & fs::perms::mask;
  };
  EXPECT_EQ(modeOf(door + "/listing.pdf"),
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
  // A new file has what the umask leaves.
  const mode_t umask = ::umask(022);
  ::umask(umask);
  ASSERT_EQ(runProgram(door, {"pdf", "-o", "new.pdf"}).status, 0);
  EXPECT_EQ(modeOf(door + "/new.pdf"), static_cast<fs::perms>(0666 & ~umask));
}

TEST(PdfProgram, TheDoorsOwnFilesAreRefusedBeforeAnythingIsWritten) {
  t::ScratchDir scratch;
  const std::string door = copyDoor(scratch, CARDTOOL_SOURCE_DIR "/sample", "door");
  t::writeFile(door + "/CARDS.TXT", "listing\r\n");
  t::writeFile(door + "/tallyrix.tmp", "");
  t::writeFile(door + "/CAT2.BAK", "");
  ASSERT_EQ(::link((door + "/CAT1.DAT").c_str(), scratch.file("other-name.dat").c_str()), 0);
  const auto before = testing::snapshot(door);
  for (const std::string& target :
       {std::string("QUORVEL.CFG"), std::string("quorvel.cfg"), std::string("CAT1.DAT"),
        std::string("cat3.dat"), std::string("CAT9.DAT"), std::string("cards.txt"),
        std::string("tallyrix.tmp"), std::string("CAT2.BAK"), std::string("cat7.bak"),
        scratch.file("other-name.dat"), door + "/CAT4.DAT"}) {
    const ChildRun run = runProgram(door, {"pdf", "-o", target});
    EXPECT_EQ(run.status, 2) << target;
    EXPECT_NE(run.err.find(target), std::string::npos) << run.err;
    EXPECT_EQ(testing::snapshot(door), before) << target;
  }
  EXPECT_EQ(t::readFile(scratch.file("other-name.dat")), t::readFile(door + "/CAT1.DAT"));
}

TEST(PdfProgram, BadInputEndsAsPagewellsDoes) {
  t::ScratchDir scratch;
  const std::string door = scratch.file("door");
  fs::create_directories(door);
  const std::string pdf = scratch.file("listing.pdf");
  // No configuration.
  ChildRun run = runProgram(door, {"pdf", "-o", pdf});
  EXPECT_EQ(run.status, 2) << run.err;
  EXPECT_NE(run.err.find("QUORVEL.CFG"), std::string::npos) << run.err;
  EXPECT_FALSE(fs::exists(pdf));
  // A card file that is a directory.
  testing::writeDoor(door, {"Restaurants", "Lawyers"},
                     {t::cardFileBytes(t::makeHeader(1), {card("Alpha")})});
  fs::create_directories(door + "/CAT2.DAT");
  run = runProgram(door, {"pdf", "-o", pdf});
  EXPECT_EQ(run.status, 3);
  EXPECT_NE(run.err.find("CAT2.DAT: is a directory"), std::string::npos) << run.err;
  EXPECT_FALSE(fs::exists(pdf));
  // A card file that is a symbolic link to nothing: pagewell's census stops there too.
  fs::remove(door + "/CAT2.DAT");
  fs::create_symlink("gone.dat", door + "/CAT2.DAT");
  run = runProgram(door, {"pdf", "-o", pdf});
  EXPECT_EQ(run.status, 3);
  EXPECT_NE(run.err.find("CAT2.DAT: is a symbolic link to gone.dat, which does not exist"),
            std::string::npos)
      << run.err;
  EXPECT_FALSE(fs::exists(pdf));
  // Options.
  EXPECT_EQ(runProgram(door, {"pdf", "--paper", "a5", "-o", pdf}).status, 2);
  EXPECT_EQ(runProgram(door, {"pdf", "-o"}).status, 2);
  EXPECT_EQ(runProgram(door, {"pdf", "A.CFG", "B.CFG", "-o", pdf}).status, 2);
  EXPECT_FALSE(fs::exists(pdf));
}

TEST(PdfProgram, ADoorWithNoActiveCardGivesOnePageWithPagewellsText) {
  t::ScratchDir scratch;
  const std::string door = scratch.file("door");
  fs::create_directories(door);
  // Counts 2 and -2 add up to nothing to do, as pagewell's census adds them.
  testing::writeDoor(door, {"Restaurants", "Lawyers", "Empty"},
                     {t::cardFileBytes(t::makeHeader(2), {card("Alpha"), card("Beta")}),
                      t::cardFileBytes(t::makeHeader(-2), {card("Gamma")})});
  const auto before = testing::snapshot(door);
  const std::string pdf = scratch.file("listing.pdf");
  const ChildRun run = runProgram(door, {"pdf", "-o", pdf});
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(pdfField(pdf, "Pages"), "1");
  const std::vector<PdfPage> pages = pdfPages(pdf, listingColumn());
  ASSERT_EQ(pages.size(), 1u);
  ASSERT_EQ(pages[0].lines.size(), 1u);
  EXPECT_EQ(pages[0].lines[0], std::string(23, ' ') + "There are no active cards to print");
  EXPECT_NE(pages[0].footer.find("Page 1 of 1"), std::string::npos);
  EXPECT_EQ(testing::snapshot(door), before) << "CAT3.DAT must not be created";
}

TEST(PdfProgram, AMissingFontIsAClearErrorWithItsPackage) {
  t::ScratchDir scratch;
  const std::string door = copyDoor(scratch, CARDTOOL_SOURCE_DIR "/sample", "door");
  // fontconfig with no font directory at all.
  const std::string config = scratch.file("fonts.conf");
  t::writeFile(config, "<?xml version=\"1.0\"?>\n<fontconfig><cachedir>" + scratch.file("cache") +
                           "</cachedir></fontconfig>\n");
  const std::string pdf = scratch.file("listing.pdf");
  const ChildRun run = runProgram(door, {"pdf", "-o", pdf}, Stdout::ToFile, "/dev/null",
                                  {"FONTCONFIG_FILE=" + config});
  EXPECT_EQ(run.status, 3);
  EXPECT_NE(run.err.find("DejaVu Sans Mono"), std::string::npos) << run.err;
  EXPECT_NE(run.err.find("fonts-dejavu-core"), std::string::npos) << run.err;
  EXPECT_FALSE(fs::exists(pdf));
}

// In process, with a write that fails: the named file is left as it was and the temporary file
// is taken away again.
TEST(PdfProgram, AFailedWriteLeavesTheFileAsItWas) {
  t::ScratchDir scratch;
  const std::string door = copyDoor(scratch, CARDTOOL_SOURCE_DIR "/sample", "door");
  const std::string pdf = scratch.file("listing.pdf");
  t::writeFile(pdf, "an older listing");
  const auto run = [&](door::Env& env, t::ConsoleCapture& capture) {
    return t::runInDoor(
        [&](door::Console& console) {
          return runCardTool({"pdf", "-o", pdf}, env, console);
        },
        door, capture);
  };
  // A run without faults, to find the first write of the temporary file.
  t::FaultEnv counting(door::systemEnv());
  t::ConsoleCapture first;
  ASSERT_EQ(run(counting, first), 0) << first.err;
  std::uint64_t firstWrite = 0;
  for (std::size_t i = 0; i < counting.operations().size() && firstWrite == 0; ++i)
    if (counting.operations()[i].operation == t::Operation::WriteAt) firstWrite = i + 1;
  ASSERT_GT(firstWrite, 0u);
  t::writeFile(pdf, "an older listing");
  const auto before = testing::snapshot(scratch.path());
  t::FaultEnv failing(door::systemEnv(),
                      {.at = firstWrite, .action = t::FaultAction::Fail, .error = ENOSPC});
  t::ConsoleCapture second;
  EXPECT_EQ(run(failing, second), 3);
  EXPECT_TRUE(failing.failed());
  EXPECT_NE(second.err.find("No space left on device"), std::string::npos) << second.err;
  EXPECT_EQ(t::readFile(pdf), "an older listing");
  EXPECT_EQ(testing::snapshot(scratch.path()), before);
}

// A failed sync of the directory after the rename: the PDF is whole under its name, but the
// run says it may not outlive a crash instead of ending as if all were well.
TEST(PdfProgram, AFailedSyncOfTheDirectoryIsReported) {
  t::ScratchDir scratch;
  const std::string door = copyDoor(scratch, CARDTOOL_SOURCE_DIR "/sample", "door");
  const std::string pdf = scratch.file("listing.pdf");
  t::FaultEnv failing(door::systemEnv(), {.at = 1,
                                          .action = t::FaultAction::Fail,
                                          .error = EIO,
                                          .operation = t::Operation::SyncDirectory});
  t::ConsoleCapture capture;
  const int status = t::runInDoor(
      [&](door::Console& console) {
        return runCardTool({"pdf", "-o", pdf}, failing, console);
      },
      door, capture);
  EXPECT_EQ(status, 3);
  EXPECT_TRUE(failing.failed());
  EXPECT_NE(capture.err.find(std::strerror(EIO)), std::string::npos) << capture.err;
  EXPECT_EQ(t::readFile(pdf).rfind("%PDF-", 0), 0u);
}

// Under a file-size limit (ulimit -f) a write past it is an error, not the signal that ends the
// run without a word: the PDF named with -o is left as it was, its temporary file is taken
// away, and standard output redirected to a file says it could not be written.
TEST(PdfProgram, AFileSizeLimitIsAnErrorThatLeavesTheFileAsItWas) {
  t::ScratchDir scratch;
  const std::string door = copyDoor(scratch, CARDTOOL_SOURCE_DIR "/sample", "door");
  const std::string pdf = scratch.file("listing.pdf");
  const std::string exported = scratch.file("cards.csv");
  const struct {
    std::vector<std::string> args;
    std::string stdoutPath;
    std::string message;
  } cases[] = {
      {{"pdf", "-o", pdf}, "", std::strerror(EFBIG)},
      {{"export"}, exported, "cardtool: standard output could not be written\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args[0]);
    t::writeFile(pdf, "an older listing");
    t::writeFile(exported, "");
    const auto before = testing::snapshot(scratch.path());
    t::RunOptions options;
    options.workingDirectory = door;
    options.stdoutPath = c.stdoutPath;
    options.fileSizeLimit = 1024;
    const t::RunResult r = t::runProgram(t::builtProgram("CARDTOOL"), c.args, options);
    EXPECT_EQ(r.exitStatus, 3) << r.err;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    EXPECT_EQ(t::readFile(pdf), "an older listing");
    const auto after = testing::snapshot(scratch.path());
    EXPECT_EQ(after.size(), before.size()) << "a temporary file was left behind";
    if (c.stdoutPath.empty()) {
      EXPECT_EQ(after, before);
    }
  }
}

// The benchmark's door of 30 categories of 1,000 cards: the paper, the page count worked out
// here from the block heights, the font, and every page against pagewell's CARDS.TXT.
TEST(PdfProgram, ThirtyThousandCardsGiveTheirPageCount) {
  t::ScratchDir scratch;
  const std::string door = scratch.file("door");
  fs::create_directories(door);
  door::bench::generateDoor(door, {30, 1000, 10, 1990});
  const std::string pdf = scratch.file("listing.pdf");
  const ChildRun run = runProgram(door, {"pdf", "-o", pdf});
  ASSERT_EQ(run.status, 0) << run.err;
  // 67 lines a page. Page 1: the header, a head and 2 boxes (59 lines). Each category's head
  // goes with the boxes that fill the page, 3 boxes a page.
  std::size_t pages = 1, used = 14;
  for (int category = 0; category < 30; ++category) {
    if (used + 7 + 19 > 67) ++pages, used = 0;
    used += 7;
    for (int box = 0; box < 1000; ++box) {
      if (used + 19 > 67) ++pages, used = 0;
      used += 19;
    }
  }
  EXPECT_EQ(pdfField(pdf, "Pages"), std::to_string(pages));
  EXPECT_EQ(pdfField(pdf, "Page size"), "595.276 x 841.89 pts (A4)");
  EXPECT_NE(commandOutput("pdffonts " + quoted(pdf)).find("+DejaVuSansMono"), std::string::npos);
  const std::vector<PdfPage> pdfPagesRead = pdfPages(pdf, listingColumn());
  ASSERT_EQ(pdfPagesRead.size(), pages);
  std::vector<std::string> listing = listingLines(pagewellListing(scratch, door));
  listing.at(4) = pdfPagesRead.at(0).lines.at(2);
  expectPagesHoldTheListing(pdfPagesRead, listing);
}

// A configuration text wider than the paper, which CARDS.TXT keeps whole, is set narrower: all
// of it comes back, and none of it past the right margin.
TEST(PdfProgram, TextsWiderThanThePaperStayInsideTheMargin) {
  t::ScratchDir scratch;
  const std::string door = scratch.file("door");
  fs::create_directories(door);
  const std::string title = std::string(100, 'T') + "END";
  const std::string category = std::string(95, 'C') + "END";
  testing::writeDoor(door, {category, "Short"},
                     {t::cardFileBytes(t::makeHeader(1), {card("Alpha")}),
                      t::cardFileBytes(t::makeHeader(1), {card("Beta")})});
  t::writeFile(door + "/QUORVEL.CFG", t::configBytes("Provider", title, "I", {category, "Short"}));
  const std::string pdf = scratch.file("listing.pdf");
  ASSERT_EQ(runProgram(door, {"pdf", "-o", pdf}).status, 0);
  const std::string words = commandOutput("pdftotext -bbox " + quoted(pdf) + " -");
  std::map<std::string, double> widths;
  double rightmost = 0;
  for (std::size_t at = 0; (at = words.find("<word xMin=", at)) != std::string::npos; ++at) {
    const double xMin = std::stod(words.substr(at + 12));
    const double xMax = std::stod(words.substr(words.find("xMax=\"", at) + 6));
    rightmost = std::max(rightmost, xMax);
    const std::size_t start = words.find('>', at) + 1;
    widths[words.substr(start, words.find('<', start) - start)] = xMax - xMin;
  }
  EXPECT_TRUE(widths.count(title)) << words;
  EXPECT_TRUE(widths.count(category)) << words;
  EXPECT_LE(rightmost, 595.276 - 36 + 0.01) << words;
  // The lines after a narrowed one are set at the full width again.
  ASSERT_TRUE(widths.count("Short")) << words;
  EXPECT_NEAR(widths["Short"], 5 * listingColumn(), 0.05) << words;
}

// ^C or kill while the PDF is written: the temporary file goes with the run, which ends by the
// signal, and the file named keeps what it held.
TEST(PdfProgram, AnInterruptedRunTakesItsTemporaryFileAway) {
  t::ScratchDir scratch;
  const std::string door = scratch.file("door");
  fs::create_directories(door);
  door::bench::generateDoor(door, {4, 1000, 10, 1990});
  const std::string out = scratch.file("out");
  fs::create_directories(out);
  t::writeFile(out + "/listing.pdf", "an older listing");
  const auto partials = [&] {
    std::size_t n = 0;
    for (const auto& entry : fs::directory_iterator(out))
      n += entry.path().string().ends_with(".partial");
    return n;
  };
  for (const int signal : {SIGINT, SIGTERM, SIGHUP}) {
    const pid_t pid = ::fork();
    if (pid == 0) {
      if (::chdir(door.c_str()) != 0) ::_exit(126);
      const int null = ::open("/dev/null", O_WRONLY);
      ::dup2(null, 1);
      ::dup2(null, 2);
      const std::string program = tool(), target = out + "/listing.pdf";
      ::execl(program.c_str(), program.c_str(), "pdf", "-o", target.c_str(), nullptr);
      ::_exit(127);
    }
    // Signalled once its temporary file is there; a run that ends first fails the test.
    int status = 0;
    bool ended = false;
    while (partials() == 0 && !ended) ended = ::waitpid(pid, &status, WNOHANG) == pid;
    ASSERT_FALSE(ended) << "the run ended before its temporary file was seen";
    ::kill(pid, signal);
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == signal) << signal << " " << status;
    EXPECT_EQ(partials(), 0u) << signal;
    EXPECT_EQ(t::readFile(out + "/listing.pdf"), "an older listing");
  }
}

// The tests above that find the font in process leave fontconfig's configuration behind, as
// the program does until it ends.
class FontCaches : public ::testing::Environment {
 public:
  void TearDown() override { releaseFontCaches(); }
};
const auto* const kFontCaches = ::testing::AddGlobalTestEnvironment(new FontCaches);

}  // namespace
}  // namespace cardtool

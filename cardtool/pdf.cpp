// pdf: the listing pagewell writes to CARDS.TXT, drawn into a PDF from the same layout, on
// standard output or into a file that appears whole or not at all.
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstring>
#include <optional>
#include <string>
#include <utility>

#include "cardtool/commands.h"
#include "cardtool/door_files.h"
#include "cardtool/listing_pdf.h"
#include "cardtool/output_guard.h"
#include "printer/listing_layout.h"
#include "printer/print_utility.h"

namespace cardtool {

namespace {

// What pagewell would list: every category whose header count is above 0, with the boxes its
// scan finds, and whether the census total leaves it anything to do at all.
struct ListingPlan {
  std::int64_t totalActive = 0;  // the sum of the header counts, as pagewell's census adds them
  std::vector<std::size_t> categories;  // the listed ones, by number
  std::vector<std::size_t> boxes;       // the boxes of each listed category
};

// A card file the census stops at (a directory, a FIFO, a link to nothing) cannot be listed.
// A missing one lists nothing, as the census would create it empty.
bool cardFileExists(door::Env& env, const std::string& file) {
  const Entry entry = probeEntry(env, file);
  if (const std::optional<std::string> stop = censusStop(entry)) door::refuse(file, *stop);
  return entry.kind != EntryKind::Missing;
}

// The first pass: the header counts and the boxes each listed category gets. Failures raise
// door::DoorFailure.
ListingPlan planListing(door::Env& env, const Door& door) {
  ListingPlan plan;
  for (std::size_t i = 1; i <= door.cardFiles.size(); ++i) {
    const std::string& file = door.cardFiles[i - 1];
    if (!cardFileExists(env, file)) continue;
    CardReader reader(env, file);
    door::ListingRule listing;
    listing.count = headerCount(reader);
    plan.totalActive += listing.count;
    if (listing.count <= 0) continue;
    std::int64_t recordNumber = 0;
    while (!listing.complete()) {
      const unsigned char* record = reader.next(recordNumber);
      if (record == nullptr) break;
      listing.lists(record);
    }
    plan.categories.push_back(i);
    plan.boxes.push_back(static_cast<std::size_t>(listing.found));
  }
  return plan;
}

// The second pass: each listed category's head and boxes, as the layout gives them.
void drawListing(door::Env& env, const Door& door, const ListingPlan& plan,
                 const door::LocalTime& asOf, PdfListing& pdf) {
  std::string bytes;
  std::vector<printer::LineSpan> lines;
  const auto block = [&](const auto& append) {
    bytes.clear();
    lines.clear();
    append();
    addPdfBlock(pdf, bytes, lines);
  };
  block([&] { printer::appendListingHeader(bytes, door.config, asOf, &lines); });
  for (std::size_t k = 0; k < plan.categories.size(); ++k) {
    const std::size_t category = plan.categories[k];
    block([&] {
      printer::appendCategoryHead(bytes, door.config.categoryNames[category - 1], &lines);
    });
    CardReader reader(env, door.cardFiles[category - 1]);
    door::ListingRule listing;
    listing.count = headerCount(reader);
    std::int64_t recordNumber = 0;
    std::size_t drawn = 0;
    while (drawn < plan.boxes[k] && !listing.complete()) {
      const unsigned char* record = reader.next(recordNumber);
      if (record == nullptr) break;
      if (!listing.lists(record)) continue;
      block([&] { printer::appendCardBox(bytes, record, &lines); });
      ++drawn;
    }
  }
}

void drawNothingToPrint(PdfListing& pdf) {
  std::string bytes;
  std::vector<printer::LineSpan> lines;
  const std::string text = printer::pageCentered(printer::kNoCardsText);
  lines.push_back({0, text.size()});
  bytes = text;
  addPdfBlock(pdf, bytes, lines);
}

// The temporary file being written, for the signals that end a run at the user's word (^C,
// kill, a closed terminal): their handler removes it and then ends the run as the signal would
// have. A handler cannot reach the Env, so it unlinks the name itself.
constexpr int kEndingSignals[] = {SIGINT, SIGTERM, SIGHUP};
char signalledTemporary[PATH_MAX];
volatile std::sig_atomic_t temporaryArmed = 0;
struct sigaction previousHandlers[std::size(kEndingSignals)];

extern "C" void removeTemporaryAndEnd(int signal) {
  if (temporaryArmed) ::unlink(signalledTemporary);
  ::signal(signal, SIG_DFL);
  ::raise(signal);
}

void armSignalRemoval(const std::string& temporary) {
  if (temporary.size() >= sizeof signalledTemporary) return;
  std::memcpy(signalledTemporary, temporary.c_str(), temporary.size() + 1);
  temporaryArmed = 1;
  struct sigaction handler {};
  handler.sa_handler = removeTemporaryAndEnd;
  sigemptyset(&handler.sa_mask);
  for (std::size_t i = 0; i < std::size(kEndingSignals); ++i) {
    ::sigaction(kEndingSignals[i], nullptr, &previousHandlers[i]);
    // A signal the run was started to ignore (nohup, a background job) stays ignored.
    if (previousHandlers[i].sa_handler != SIG_IGN)
      ::sigaction(kEndingSignals[i], &handler, nullptr);
  }
}

void disarmSignalRemoval() {
  if (!temporaryArmed) return;
  for (std::size_t i = 0; i < std::size(kEndingSignals); ++i)
    ::sigaction(kEndingSignals[i], &previousHandlers[i], nullptr);
  temporaryArmed = 0;
}

// Where the PDF goes: standard output, or a temporary file beside the named one that takes its
// name once it is whole.
struct Destination {
  door::Env& env;
  std::string path;  // empty for standard output
  std::string temporary;
  door::FileHandle handle = -1;
  std::uint64_t written = 0;
  door::Errno error = 0;
  // The permissions of the file the PDF replaces, which the new one is given: a listing kept
  // private stays so. Unset when there is none to replace.
  std::optional<unsigned> keptPermissions;

  ~Destination() {
    if (handle >= 0) env.close(handle);
    if (!temporary.empty()) env.remove(temporary);
    disarmSignalRemoval();
  }
};

std::string directoryOf(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

// Creates the temporary file, under a name no other file has; readable by its owner alone
// while it is written when it is to replace a file. Failures raise DoorFailure.
void openTemporary(Destination& d) {
  door::FileStatus replaced;
  if (d.env.status(d.path, replaced) == 0 && replaced.type == door::FileType::Regular)
    d.keptPermissions = replaced.permissions & 0777u;
  const door::OpenMode mode =
      d.keptPermissions ? door::OpenMode::CreatePrivate : door::OpenMode::CreateExclusive;
  // The ending signals wait while the file is created and its removal armed, so that none
  // can end the run between the two and leave the file behind.
  sigset_t ending, previous;
  sigemptyset(&ending);
  for (const int signal : kEndingSignals) sigaddset(&ending, signal);
  for (int attempt = 0;; ++attempt) {
    d.temporary =
        d.path + "." + std::to_string(::getpid()) + "-" + std::to_string(attempt) + ".partial";
    ::sigprocmask(SIG_BLOCK, &ending, &previous);
    const door::Errno error = d.env.open(d.temporary, mode, d.handle);
    if (error == 0) armSignalRemoval(d.temporary);
    ::sigprocmask(SIG_SETMASK, &previous, nullptr);
    if (error == 0) return;
    if (error != EEXIST || attempt == 99) {
      const std::string name = std::exchange(d.temporary, std::string());
      door::failOn(name, error);
    }
  }
}

// Syncs the whole file and gives it its name. Failures raise DoorFailure.
void commitFile(Destination& d) {
  // Where the file system holds no permissions (FAT) the call fails and the file stays
  // readable by its owner alone: more private than the file it replaces, never less.
  if (d.keptPermissions) d.env.setPermissions(d.handle, *d.keptPermissions);
  if (const door::Errno error = d.env.sync(d.handle)) door::failOn(d.temporary, error);
  const door::FileHandle handle = std::exchange(d.handle, -1);
  if (const door::Errno error = d.env.close(handle)) door::failOn(d.temporary, error);
  if (const door::Errno error = d.env.rename(d.temporary, d.path)) door::failOn(d.path, error);
  d.temporary.clear();
  disarmSignalRemoval();
  // The PDF is whole under its name now, but it may not outlive a crash: say so.
  const std::string directory = directoryOf(d.path);
  if (const door::Errno error = d.env.syncDirectory(directory)) door::failOn(directory, error);
}

}  // namespace

int runPdf(door::Env& env, Output& out, const PdfOptions& options) {
  const bool toStandardOutput = options.outputPath.empty() || options.outputPath == "-";
  if (toStandardOutput && out.terminal()) {
    out.error("pdf: standard output is a terminal; name a file with -o FILE or send it to a pipe");
    return kExitUsage;
  }
  if (toStandardOutput && out.closed()) {
    out.error("pdf: standard output is closed; name a file with -o FILE");
    return kExitUsage;
  }
  if (!toStandardOutput)
    if (const std::optional<std::string> why =
            refusedOutput(env, options.outputPath, options.configName)) {
      out.error("pdf: " + options.outputPath + " " + *why + "; nothing was written");
      return kExitUsage;
    }

  Door door;
  if (const int status = readDoorFor(env, out, options.configName, door)) return status;
  std::string reason;
  const ListingFontPtr font = findListingFont(reason);
  if (!font) {
    out.error("pdf: " + reason);
    return kExitUnreadable;
  }
  // The time is taken once, as pagewell takes it for its header; the footer repeats it.
  const door::LocalTime asOf = env.localTime();
  const PageGeometry geometry = pageGeometry(options.paper, fontMetrics(*font));

  Destination destination{env, toStandardOutput ? std::string() : options.outputPath};
  int status = kExitClean;
  try {
    const ListingPlan plan = planListing(env, door);
    const bool nothingToPrint = plan.totalActive == 0;
    std::vector<std::size_t> pages =
        nothingToPrint ? std::vector<std::size_t>{1} : paginate(plan.boxes, geometry.linesPerPage);
    if (!toStandardOutput) openTemporary(destination);
    const PdfSink sink = [&](std::string_view bytes) {
      if (toStandardOutput) {
        // A failed write of standard output ends the program (see main.cpp).
        out.text().append(bytes);
        out.spill();
        return true;
      }
      destination.error =
          env.writeAt(destination.handle, destination.written, bytes.data(), bytes.size());
      destination.written += bytes.size();
      return destination.error == 0;
    };
    PdfListingPtr pdf = startPdfListing(*font, geometry, std::move(pages), printer::asOfText(asOf),
                                        door.config.listingTitle, sink);
    if (nothingToPrint)
      drawNothingToPrint(*pdf);
    else
      drawListing(env, door, plan, asOf, *pdf);
    if (!finishPdfListing(*pdf, reason)) {
      if (destination.error != 0) door::failOn(options.outputPath, destination.error);
      out.error("pdf: " + reason +
                (toStandardOutput ? "" : "; " + options.outputPath + " is left as it was"));
      status = kExitUnreadable;
    } else if (!toStandardOutput) {
      commitFile(destination);
    }
  } catch (const door::DoorFailure& failure) {
    out.error("pdf: " + std::string(failure.what()) +
              (toStandardOutput ? "" : "; " + options.outputPath + " is left as it was"));
    status = kExitUnreadable;
  }
  return status;
}

}  // namespace cardtool

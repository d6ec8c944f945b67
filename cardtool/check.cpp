// check: one line per category, then one line per problem of the door directory.
#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <optional>
#include <vector>

#include "cardtool/commands.h"
#include "cardtool/door_files.h"
#include "door/file_names.h"
#include "door/text.h"
#include "printer/listing_writer.h"
#include "sorter/sort_file.h"

namespace cardtool {

namespace {

// Record numbers reach 32767 in the door and in both utilities.
constexpr std::uint64_t kMaxRecords = 32767;

// One finding. As text it becomes the line "FILE: message", in JSON an object that
// appendProblemJson builds.
struct Problem {
  std::string kind;
  std::string file;
  std::string message;  // what follows "FILE: "
  // The exit status this finding asks for by itself; the unreadable ones raise it to 3, and
  // statusOf takes the highest.
  int status = kExitProblems;
  // Goes in just before "message", which is always there, so the closing comma is needed and an
  // empty string adds nothing.
  std::string json;  // further members of its JSON object, each ending in a comma
  const std::vector<std::int64_t>* records = nullptr;
};

// The tally of one text field over a category's listed cards. It counts cards, not bytes: a field
// with three control bytes adds one. `first` means something only once `cards` is above 0.
struct FieldControls {
  std::uint64_t cards = 0;
  std::int64_t first = 0;
  std::vector<std::int64_t> records;  // every one, kept for --json only
};

// Filled by examine step by step. It returns early for an entry that is missing, not a plain file,
// unreadable or too short, which leaves the later members at their defaults; `scanned` and
// `hasHeader` tell whether the numbers below them mean anything.
struct CategoryFacts {
  std::size_t number = 0;
  std::string name;
  std::string file;
  Entry entry;
  bool scanned = false;  // its records were read
  // Taken from the file's size, not counted in the scan; the header is one of the records.
  std::uint64_t records = 0, trailing = 0;
  bool hasHeader = false;
  bool cutShortCard = false;      // the bytes after the last whole record begin as an active card
  bool backupNamesTaken = false;  // a sort must keep a backup, and every name for one is taken
  // The header's count, a signed number, so a negative one is possible and has its own case in
  // countProblems.
  std::int16_t count = 0;
  // All active cards after the header, whether the count reaches them or not.
  std::uint64_t active = 0;
  // How many cards the listing prints, and the record number of the last card within the count,
  // which countProblems names as the place where the listing ends.
  std::int64_t listed = 0, lastListed = 0;
  // Goes by the same index as kTextFields.
  std::array<FieldControls, kTextFields.size()> controls;
  std::vector<Problem> problems;
};

std::string number(std::int64_t n) { return std::to_string(n); }

// Gives a problem of status 1 without further JSON members; callers that need others set them
// afterwards on the result or on problems.back().
Problem problem(std::string kind, const std::string& file, std::string message) {
  return Problem{std::move(kind), file, std::move(message)};
}

// Reads every record once: the header, the active cards, which of them the utilities list and
// the control bytes in what the listing prints of those.
// `listsAtAll`: the census total is not 0, so that the listing holds any card at all.
void scanCardFile(door::Env& env, CategoryFacts& facts, bool keepRecords, bool listsAtAll) {
  // A failure to open or read leaves this function as a DoorFailure, which examine catches.
  CardReader reader(env, facts.file);
  door::ListingRule listing;
  std::int64_t recordNumber = 0;
  while (const unsigned char* record = reader.next(recordNumber)) {
    // Record 1 is the header, with the count in the place where a card has its status. The rule
    // must have that count before it judges the first card.
    if (recordNumber == 1) {
      facts.hasHeader = true;
      facts.count = door::decodeStatus(record);
      listing.count = facts.count;
      continue;
    }
    // The rule keeps a running number of the cards it found, so it is asked about every record
    // after the header, in file order and before the status is looked at.
    const bool inCount = listing.lists(record);
    if (inCount) {
      // With a census total of 0 nothing is listed, so `listed` stays 0 while lastListed still
      // follows the count.
      facts.listed = listsAtAll ? listing.found : 0;
      facts.lastListed = recordNumber;
    }
    // Only status 1 is an active card; any other value is passed over.
    if (door::decodeStatus(record) != 1) continue;
    ++facts.active;
    if (!inCount || !listsAtAll) continue;
    // Looks only at listed cards and printed fields, since nothing else can bring a control byte
    // into CARDS.TXT.
    for (std::size_t f = 0; f < kTextFields.size(); ++f) {
      if (!kTextFields[f].printed ||
          !holdsControlByte(door::fieldTextView(record, kTextFields[f].layout)))
        continue;
      FieldControls& controls = facts.controls[f];
      // The old value is 0 only for the first such card, so `first` is set once and the count goes
      // up in the same step.
      if (controls.cards++ == 0) controls.first = recordNumber;
      if (keepRecords) controls.records.push_back(recordNumber);
    }
  }
  // Reached only when every record was read. A file without a whole record gets here too, with
  // hasHeader still false.
  facts.scanned = true;
}

// Why tallyrix leaves the category's card file as it is; empty when it sorts it.
std::string whyNotSorted(const CategoryFacts& facts, const CensusTotal& censusTotal) {
  // The tests run from the widest reason to the narrowest and the first that fits is told: a total
  // below 2 stops the sort for all categories. An unknown total skips this test, and the
  // category's own count decides.
  if (censusTotal && *censusTotal < 2)
    return "tallyrix sorts nothing while the census total is below 2";
  // Comes before the link and the backup names, which stop tallyrix only in a category it would
  // sort.
  if (facts.count < 2) return "tallyrix does not sort a category counting below 2";
  if (facts.entry.symbolicLink)
    return "tallyrix does not sort it: a symbolic link stops it there (status 3)";
  if (facts.backupNamesTaken)
    return "tallyrix does not sort it: it keeps a backup first, and every name from " +
           sorter::backupNameRange(facts.file) + " is taken, so it stops there (status 3)";
  return "";
}

// Compares the header's count with the active cards found and adds at most one problem. With count
// 3 and 5 active cards, 2 are hidden: they are told as the cards after lastListed, with what a
// sort would do to them. With count 5 and 3 active cards no card is lost, and a sort only sets the
// count to 3. Needs a finished scan and the backup names looked up.
void countProblems(CategoryFacts& facts, const CensusTotal& censusTotal) {
  const std::string& file = facts.file;
  // Both numbers are signed and 64 bits wide, so the differences and the negation below neither
  // wrap nor overflow: a count of -32768 gives 32768.
  const std::int64_t count = facts.count;
  const auto active = static_cast<std::int64_t>(facts.active);
  const std::string json =
      "\"headerCount\":" + number(count) + ",\"activeCards\":" + number(active) + ",";
  const std::string showThem = " (cardtool export --all shows them)";
  if (count < 0) {
    std::string message = "header count " + number(count) + " is negative: ";
    if (active > 0)
      message += "none of its " + counted(facts.active, "active card", "active cards") +
                 " is listed or sorted, and ";
    // The header's count goes into the total with its sign: -3 makes the total 3 lower.
    message += "the census total is " + number(-count) + " lower";
    if (active > 0) message += showThem;
    facts.problems.push_back(problem("negative-count", file, message));
    facts.problems.back().json = json;
    // Ends here, as the hidden cards worked out below make sense only for a count of 0 or more.
    return;
  }
  // Past this line the two numbers differ, so what is not over is under.
  if (count == active) return;
  std::string message = "header count " + number(count) + " but " +
                        counted(facts.active, "active card", "active cards") + ": ";
  // Empty when a sort would take the category; then the message tells what the sort does, and
  // otherwise why there is none.
  const std::string unsorted = whyNotSorted(facts, censusTotal);
  std::string kind;
  // A total of 0 comes before the other cases, because then no card is listed, not even those
  // within the count.
  if (!listsAtAll(censusTotal)) {
    kind = count > active ? "count-over" : "count-under";
    message += std::string(active == 0   ? "nothing"
                           : active == 1 ? "it"
                                         : "none of them") +
               (active == 1 ? " is not" : " is") + " listed or sorted while the census total is 0";
    // Only cards beyond the count are pointed to export --all here; a count that is too high hides
    // none.
    if (count < active) message += active == 1 ? " (cardtool export --all shows it)" : showThem;
  } else if (count > active) {
    kind = "count-over";
    message += "the utilities' scan stops at the end of the file";
    if (unsorted.empty()) message += ", and a sort sets the count to " + number(active);
  } else {
    kind = "count-under";
    // Above 0 in this branch. A hidden count of 1 turns the wording to the singular.
    const std::int64_t hidden = active - count;
    const bool one = hidden == 1;
    // With a count of 0 there is no last listed card, so the message cannot say "after record N".
    if (count == 0)
      message += "none of them is listed or sorted";
    else
      message += (one ? std::string("the card") : "the " + number(hidden) + " cards") +
                 " after record " + number(facts.lastListed) + (one ? " is" : " are") +
                 " not listed, and " +
                 (unsorted.empty() ? std::string(one ? "a sort drops it" : "a sort drops them")
                                   : unsorted);
    // The singular hint fits only the wording "the card after record N"; a count of 0 said "none
    // of them" and takes the plural even for one card.
    message += one && count > 0 ? " (cardtool export --all shows it)" : showThem;
  }
  facts.problems.push_back(problem(kind, file, message));
  facts.problems.back().json = json;
}

// What a sort does with the bytes after the last whole record: a card cut short among them (an
// append torn off) is kept in a backup of the old card file first.
std::string trailingFate(const CategoryFacts& facts, const CensusTotal& censusTotal) {
  if (std::string unsorted = whyNotSorted(facts, censusTotal); !unsorted.empty()) return unsorted;
  // Bytes that do not begin an active card are dropped without a backup on their account.
  if (!facts.cutShortCard) return "a sort drops them";
  return "they begin as an active card cut short, which a sort drops after it keeps the old "
         "card file in a backup";
}

// Everything check knows about one category's card file.
CategoryFacts examine(door::Env& env, const Door& door, std::size_t category,
                      const std::vector<KernelLock>& locks, bool keepRecords,
                      const CensusTotal& censusTotal) {
  CategoryFacts facts;
  // Categories are numbered from 1 and the lists start at 0, so `category` must lie between 1 and
  // the number of card files.
  facts.number = category;
  facts.name = door.config.categoryNames[category - 1];
  facts.file = door.cardFiles[category - 1];
  facts.entry = probeEntry(env, facts.file);
  const std::string& file = facts.file;
  const Entry& entry = facts.entry;
  const std::string stops = "tallyrix and pagewell stop at their census (status 3)";
  // A device opens and reads as a card file would (an empty one as a card file counting 0);
  // a socket cannot be opened. Which it is, check does not open it to find out.
  const std::string census =
      entry.kind == EntryKind::Other
          ? "tallyrix and pagewell read it as a card file where it can be read (a device; "
            "tallyrix stops there, status 3, when the category counts 2 or more) and stop at "
            "their census (status 3) where it cannot (a socket)"
          : stops;
  // A link that leads nowhere has the kind Missing as well. It is kept out of this branch because
  // the census creates a file that is missing but stops at such a link.
  if (!entry.symbolicLink && entry.kind == EntryKind::Missing) {
    facts.problems.push_back(
        problem("missing", file,
                "missing; the next census (tallyrix or pagewell) would create it, with a header "
                "counting 0"));
    return facts;
  }
  // A link to a plain file is told as a problem, yet the file behind it is still scanned below.
  if (entry.symbolicLink) {
    std::string message = "is a symbolic link to " + entry.linkTarget;
    if (entry.kind == EntryKind::Missing)
      message += ", " + unfollowedText(entry) + "; " + census;
    else if (entry.kind != EntryKind::File)
      message += ", " + std::string(kindText(entry.kind)) + "; " + census;
    else
      message +=
          "; pagewell lists through it, and tallyrix stops there (status 3) when the category "
          "counts 2 or more";
    facts.problems.push_back(problem("symbolic-link", file, message));
  } else if (entry.kind != EntryKind::File) {
    facts.problems.push_back(
        problem("not-plain-file", file,
                "is " + std::string(kindText(entry.kind)) + ", not a card file; " + census));
  }
  // From here on the entry is a plain file, by itself or through a link; nothing else is opened.
  if (entry.kind != EntryKind::File) return facts;

  // A lock is told but does not stop the reading, so the numbers below may come from a file in
  // use. A holder whose pid is not known is left out of the text and is null in the JSON.
  const LockHolder lock = fileLockHolder(env, file, entry, locks);
  if (lock.held) {
    facts.problems.push_back(problem("locked", file,
                                     "locked by another process (" +
                                         (lock.pid > 0 ? "pid " + number(lock.pid) + ", " : "") +
                                         lock.what + "); the door may be running"));
    facts.problems.back().json = "\"pid\":" + (lock.pid > 0 ? number(lock.pid) : "null") + ",";
  }
  // Covers the scan, the look at the last bytes and the search for a backup name: a failure in any
  // of them makes the category unreadable.
  try {
    scanCardFile(env, facts, keepRecords, listsAtAll(censusTotal));
    facts.cutShortCard = endsInCutShortCard(env, file, entry.size);
    // Active cards after the count, or a card cut short, in a category the sort takes (a count
    // of 2 or more): it keeps the old file first. Only then are the backup names looked up.
    facts.backupNamesTaken =
        facts.count >= 2 &&
        (facts.active > static_cast<std::uint64_t>(facts.count) || facts.cutShortCard) &&
        sorter::freeBackupName(env, file).empty();
  } catch (const door::DoorFailure& failure) {
    Problem unreadable = problem("unreadable", file, "cannot be read: " + failureReason(failure));
    // Raises the exit status to 3, above the 1 of the other findings.
    unreadable.status = kExitUnreadable;
    facts.problems.push_back(unreadable);
    // The scan may have finished before a later step failed. Its numbers are withdrawn, so that
    // the table shows "-" and the JSON null; a header that was read still shows its count.
    facts.scanned = false;
    return facts;
  }
  // The file's size as read, which is the one that counts should it be growing.
  facts.records = entry.size / door::kRecordSize;
  // A file of 1300 bytes gives 2 records (1204 bytes) and 96 bytes trailing.
  facts.trailing = entry.size % door::kRecordSize;
  // Without a header there is no count to compare, and the bytes present are already told here, so
  // the file gets no second problem for trailing bytes.
  if (!facts.hasHeader) {
    facts.problems.push_back(problem(
        "short", file,
        (entry.size == 0 ? std::string("empty") : counted(entry.size, "byte", "bytes")) +
            ", shorter than one 602-byte record: it has no header, and the utilities count it 0"));
    return facts;
  }
  // The fate of the bytes depends on whether tallyrix sorts this category at all, which
  // trailingFate asks first.
  if (facts.trailing != 0) {
    facts.problems.push_back(problem(
        "trailing-bytes", file,
        number(static_cast<std::int64_t>(entry.size)) + " bytes is not a multiple of 602: " +
            counted(facts.trailing, "byte trails", "bytes trail") + " record " +
            number(static_cast<std::int64_t>(facts.records)) +
            "; the utilities read no further, and " + trailingFate(facts, censusTotal)));
    facts.problems.back().json =
        "\"trailingBytes\":" + number(static_cast<std::int64_t>(facts.trailing)) + ",";
  }
  if (facts.records > kMaxRecords)
    facts.problems.push_back(
        problem("too-many-records", file,
                number(static_cast<std::int64_t>(facts.records)) +
                    " records, more than the 32767 that the door's record numbers reach"));
  // Comes after the scan and the lookup of backup names, since its message uses the results of
  // both.
  countProblems(facts, censusTotal);
  // One problem for each field concerned, however many cards it has, in the order of kTextFields.
  for (std::size_t f = 0; f < kTextFields.size(); ++f) {
    const FieldControls& controls = facts.controls[f];
    if (controls.cards == 0) continue;
    Problem p = problem("control-bytes", file,
                        std::string(kTextFields[f].name) + " holds control bytes (0-31, 127) in " +
                            counted(controls.cards, "listed card", "listed cards") +
                            ", the first record " + number(controls.first) +
                            "; CARDS.TXT carries them as they are, and a CR or LF there splits "
                            "its line");
    p.json = "\"field\":\"" + std::string(kTextFields[f].name) +
             "\",\"cards\":" + number(static_cast<std::int64_t>(controls.cards)) + ",";
    if (keepRecords) p.records = &controls.records;
    facts.problems.push_back(p);
  }
  return facts;
}

// The problems of the directory itself: a sort running now or its leftovers, and backups.
std::vector<Problem> directoryProblems(door::Env& env, const std::vector<KernelLock>& locks,
                                       const CensusTotal& censusTotal) {
  // Looks at the directory as a whole, apart from the categories: the lock of a running sort, then
  // CARDS.TXT, then each name that has the form of a temporary, backup or staged file.
  std::vector<Problem> problems;
  std::vector<std::string> names;
  // A directory that cannot be listed ends the check: the failure goes up to runCheck, which
  // returns status 3.
  if (const door::Errno error = env.listDirectory(".", names)) door::failOn(".", error);
  // Sorted by bytes, so that the problems come in the same order whatever order the file system
  // gives the names in.
  std::sort(names.begin(), names.end(), [](const std::string& a, const std::string& b) {
    return door::compareBytes(a, b) < 0;
  });
  // Asked before the names are gone through, because a temporary file counts as a leftover only
  // when no sort is running.
  const LockHolder sorting = directoryLockHolder(env, locks);
  if (sorting.held) {
    problems.push_back(problem("sort-running", ".",
                               "a sort is running now: tallyrix" +
                                   (sorting.pid > 0 ? " (pid " + number(sorting.pid) + ")" : "") +
                                   " holds the directory's lock; what check read may be changing"));
    problems.back().json = "\"pid\":" + (sorting.pid > 0 ? number(sorting.pid) : "null") + ",";
  }
  // CARDS.TXT as pagewell finds it: one it refuses to empty stops every run of it that has a
  // card to list (with a census total of 0 it never opens the file).
  const std::string listing = door::workingFileName(env, std::string(printer::kListingName));
  const Entry listed = listsAtAll(censusTotal) ? probeEntry(env, listing) : Entry{};
  const std::string stops = "; pagewell stops there (status 3) and writes no listing";
  // The tests go from the link to the kind to the number of names, and at most one problem
  // results. A link is refused whatever it leads to; a missing listing or a plain file with one
  // name passes.
  if (listed.symbolicLink)
    problems.push_back(
        problem("listing-refused", listing, "is a symbolic link to " + listed.linkTarget + stops));
  else if (listed.kind != EntryKind::Missing && listed.kind != EntryKind::File)
    problems.push_back(
        problem("listing-refused", listing,
                "is " + std::string(kindText(listed.kind)) + ", not a listing" + stops));
  else if (listed.kind == EntryKind::File && listed.links > 1)
    problems.push_back(problem("listing-refused", listing,
                               "has " + number(static_cast<std::int64_t>(listed.links)) +
                                   " names (hard links; a card file's, perhaps), and emptying it "
                                   "would empty them all" +
                                   stops));
  // Each name goes through all three tests below; none of them ends the turn for the others.
  for (const std::string& name : names) {
    // tallyrix removes whatever has a temporary file's name, a directory apart, which stops it.
    if (sorter::isTemporaryName(name) && !sorting.held) {
      // A link to a directory is told as a leftover to be removed, since removing it takes only
      // the link; a real directory stops tallyrix.
      const Entry entry = probeEntry(env, name);
      problems.push_back(
          entry.kind == EntryKind::Directory && !entry.symbolicLink
              ? problem("leftover-temporary", name,
                        "is a directory with a tallyrix temporary file's name; the next tallyrix "
                        "run that sorts stops at it (status 3)")
              : problem("leftover-temporary", name,
                        "left over from an interrupted sort; the next tallyrix run that sorts "
                        "removes it"));
    }
    // Every backup is told as a problem of status 1, so a door with a backup in it does not give
    // status 0 even when its card files are in order.
    if (const std::optional<std::size_t> category = backupCategory(name)) {
      const Entry entry = probeEntry(env, name);
      const std::string cardFile = door::cardFileName(*category);
      // tallyrix passes over a taken backup name, whatever has it.
      if (entry.symbolicLink || entry.kind != EntryKind::File)
        problems.push_back(
            problem("backup", name,
                    "has a backup's name but is " +
                        (entry.symbolicLink ? "a symbolic link to " + entry.linkTarget
                                            : std::string(kindText(entry.kind))) +
                        ", not a backup that tallyrix kept of " + cardFile +
                        "; tallyrix passes over its name"));
      else
        problems.push_back(
            problem("backup", name,
                    "a backup that tallyrix kept of " + cardFile + ", " +
                        counted(entry.size / door::kRecordSize, "record", "records") +
                        " (cardtool show " + name + " lists them)"));
      // Both branches above add exactly one problem, so back() is the one for this name.
      problems.back().json = "\"category\":" + number(static_cast<std::int64_t>(*category)) + ",";
    }
    if (const std::optional<std::size_t> category = stagedCategory(name)) {
      const std::string cardFile = door::cardFileName(*category);
      // The census stages a card file only where the file system has no unnamed files (FAT),
      // and removes a leftover only when it creates that card file again; nothing reads one.
      problems.push_back(problem("leftover-staged", name,
                                 "left over from an interrupted creation of " + cardFile +
                                     "; no utility reads it, so it may be removed"));
      problems.back().json = "\"category\":" + number(static_cast<std::int64_t>(*category)) + ",";
    }
  }
  return problems;
}

// Never lowers the status it is given, so runCheck can pass its running status through one list
// after another: 3 from one category stays 3 after a list of problems of status 1.
int statusOf(const std::vector<Problem>& problems, int status) {
  for (const Problem& p : problems) status = std::max(status, p.status);
  return status;
}

// Each optional part brings its own closing comma and "message" comes last without one, which
// keeps the object well formed with any of them absent. The kind goes in unescaped because it is a
// plain word set in this file; the file name and the message are escaped.
void appendProblemJson(std::string& out, const Problem& p) {
  out += "{\"kind\":\"" + p.kind + "\",\"file\":";
  appendJsonUtf8(out, p.file);
  out += ",\"status\":" + number(p.status) + ",";
  out += p.json;
  if (p.records != nullptr) {
    out += "\"records\":[";
    for (std::size_t i = 0; i < p.records->size(); ++i) {
      if (i > 0) out += ',';
      out += number((*p.records)[i]);
    }
    out += "],";
  }
  out += "\"message\":";
  appendJsonUtf8(out, p.message);
  out += '}';
}

void appendProblemsJson(std::string& out, const std::vector<Problem>& problems) {
  out += '[';
  for (std::size_t i = 0; i < problems.size(); ++i) {
    if (i > 0) out += ',';
    appendProblemJson(out, problems[i]);
  }
  out += ']';
}

// Keeps "not known" apart from a real 0 in the JSON.
std::string nullable(bool known, std::int64_t value) { return known ? number(value) : "null"; }

// Which numbers are null follows how far examine got: the size needs a plain file, the header's
// count needs a header, the others a finished scan.
void appendCategoryJson(std::string& out, const CategoryFacts& f) {
  const bool file = f.entry.kind == EntryKind::File;
  out += "{\"category\":" + number(static_cast<std::int64_t>(f.number)) + ",\"name\":";
  appendJsonString(out, f.name);
  out += ",\"file\":";
  appendJsonUtf8(out, f.file);
  out += ",\"entry\":\"" + std::string(kindWord(f.entry.kind)) + "\",\"symbolicLink\":";
  out += f.entry.symbolicLink ? "true" : "false";
  if (f.entry.symbolicLink) {
    out += ",\"linkTarget\":";
    appendJsonUtf8(out, f.entry.linkTarget);
  }
  out += ",\"bytes\":" + nullable(file, static_cast<std::int64_t>(f.entry.size));
  out += ",\"records\":" + nullable(f.scanned, static_cast<std::int64_t>(f.records));
  out += ",\"trailingBytes\":" + nullable(f.scanned, static_cast<std::int64_t>(f.trailing));
  // Goes by hasHeader and not by scanned: an empty file that was read has 0 records but no count,
  // which gives null here.
  out += ",\"headerCount\":" + nullable(f.hasHeader, f.count);
  out += ",\"activeCards\":" + nullable(f.scanned, static_cast<std::int64_t>(f.active));
  out += ",\"listedCards\":" + nullable(f.scanned, f.listed);
  out += ",\"problems\":";
  appendProblemsJson(out, f.problems);
  out += '}';
}

// The text table: a row of cells per category, the name left-aligned, the numbers right.
struct Row {
  // The cells are finished text, so writeTable only measures and pads them.
  std::string number, name, file, records, count, active;
};

// Goes over the rows twice, first for the widths and then to write, so it needs all of them at
// once. With categories up to 12 the first column is 2 wide, and the "1" of the first row is
// written as " 1".
void writeTable(Output& out, const std::vector<Row>& rows) {
  const Row head{"#", "category", "file", "records", "count", "active"};
  std::size_t widths[6] = {};
  const auto measure = [&](const Row& row) {
    // The order of the cells here must be the one in `write` below, as the widths are matched by
    // position.
    const std::string* cells[6] = {&row.number,  &row.name,  &row.file,
                                   &row.records, &row.count, &row.active};
    for (int c = 0; c < 6; ++c) widths[c] = std::max(widths[c], cells[c]->size());
  };
  measure(head);
  for (const Row& row : rows) measure(row);
  const auto write = [&](const Row& row) {
    const std::string* cells[6] = {&row.number,  &row.name,  &row.file,
                                   &row.records, &row.count, &row.active};
    std::string line;
    for (int c = 0; c < 6; ++c) {
      const std::string pad(widths[c] - cells[c]->size(), ' ');
      // Columns 1 and 2 are the category's name and its file; the other four hold numbers and are
      // padded on the left.
      const bool left = c == 1 || c == 2;
      if (c > 0) line += "  ";
      line += left ? *cells[c] + pad : pad + *cells[c];
    }
    out.console(door::trimRight(line));
    out.text() += '\n';
  };
  write(head);
  for (const Row& row : rows) write(row);
}

// Shows "-" for a number that is not known, under the same conditions as the null in
// appendCategoryJson.
Row rowOf(const CategoryFacts& f) {
  const auto cell = [](bool known, std::int64_t value) {
    return known ? std::to_string(value) : std::string("-");
  };
  return Row{std::to_string(f.number),
             f.name,
             f.file,
             cell(f.scanned, static_cast<std::int64_t>(f.records)),
             cell(f.hasHeader, f.count),
             cell(f.scanned, static_cast<std::int64_t>(f.active))};
}

}  // namespace

// Only 1 takes the singular, so 0 gives "0 active cards".
std::string counted(std::uint64_t n, std::string_view one, std::string_view many) {
  return std::to_string(n) + " " + std::string(n == 1 ? one : many);
}

// Reads the configuration, takes the locks and the census total, examines the categories in order
// and then the directory. JSON is appended category by category, while the text waits for the end,
// as the table's widths depend on all rows. The status returned is the highest of any problem
// found.
int runCheck(door::Env& env, Output& out, const std::string& configName, bool json) {
  Door door;
  std::string reason;
  std::string& text = out.text();
  if (const int status = readDoorFor(env, out, configName, door, &reason)) {
    // A program that reads the JSON gets a whole object for an unusable configuration too, with
    // the reason in "error" and no categories. Other failures give it only the exit status.
    if (status == kExitUsage && json) {
      text += "{\"config\":";
      appendJsonUtf8(text, configName);
      text += ",\"error\":";
      appendJsonUtf8(text, reason);
      text += ",\"categories\":[],\"problems\":[],\"status\":2}\n";
    }
    return status;
  }
  try {
    // Taken once, so that all categories and the directory are held against the same list of
    // locks.
    const std::vector<KernelLock> locks = kernelLocks(env);
    std::vector<Problem> doorProblems;
    if (door.namesIgnored)
      doorProblems.push_back(problem("too-many-categories", configName,
                                     "lists more than 30 categories; the names after the 30th "
                                     "are ignored"));
    // The running status; from here on it can only rise.
    int status = statusOf(doorProblems, kExitClean);
    std::vector<Row> rows;
    // The text tells all problems in one list. The JSON puts a category's problems inside that
    // category, so its own list at the end holds only doorProblems.
    std::vector<Problem> problems = doorProblems;  // for the text: every problem in order
    if (json) {
      text += "{\"config\":";
      appendJsonUtf8(text, configName);
      text += ",\n\"categories\":[";
    }
    // The total first: what is listed and sorted depends on it. A card file it cannot read is
    // told by its category below, whether or not check's own reading of it fails again.
    std::vector<std::string> unreadForTotal(door.cardFiles.size());
    // The callback is told the file's name, not its category, so the reason is stored at each
    // place where that name stands. An empty string means the file gave no trouble.
    const CensusTotal total =
        readCensus(env, door, [&](const std::string& file, const door::DoorFailure& failure) {
          for (std::size_t k = 0; k < door.cardFiles.size(); ++k)
            if (door.cardFiles[k] == file) unreadForTotal[k] = failureReason(failure);
        }).total;
    for (std::size_t i = 1; i <= door.cardFiles.size(); ++i) {
      CategoryFacts facts = examine(env, door, i, locks, json, total);
      // Keeps one file from being told as unreadable twice when examine failed on it as well.
      const bool told = std::any_of(facts.problems.begin(), facts.problems.end(),
                                    [](const Problem& p) { return p.kind == "unreadable"; });
      // The file failed for the total but not in examine. It still has to raise the status to 3,
      // because the total then lacks that category's count.
      if (!unreadForTotal[i - 1].empty() && !told) {
        Problem unreadable =
            problem("unreadable", facts.file,
                    "its header could not be read for the census total: " + unreadForTotal[i - 1] +
                        "; what is said of listing and sorting goes by each category's own count");
        unreadable.status = kExitUnreadable;
        facts.problems.push_back(unreadable);
      }
      status = statusOf(facts.problems, status);
      if (json) {
        // Puts each category on a line of its own, with a comma before all but the first.
        text += i == 1 ? "\n" : ",\n";
        appendCategoryJson(text, facts);
        out.spill();
      } else {
        // Kept until every category is examined; writeTable and the list of problems come after
        // the loop.
        rows.push_back(rowOf(facts));
        problems.insert(problems.end(), facts.problems.begin(), facts.problems.end());
      }
    }
    // Comes after the categories, so the problems of the directory stand behind theirs in the
    // text.
    const std::vector<Problem> directory = directoryProblems(env, locks, total);
    status = statusOf(directory, status);
    doorProblems.insert(doorProblems.end(), directory.begin(), directory.end());
    problems.insert(problems.end(), directory.begin(), directory.end());
    if (json) {
      text += "],\n\"problems\":";
      appendProblemsJson(text, doorProblems);
      // The status stands last because it is settled only after the directory has been looked at.
      text += ",\n\"status\":" + number(status) + "}\n";
      return status;
    }
    out.console(configName + ": " + counted(door.cardFiles.size(), "category", "categories"));
    text += '\n';
    // Without categories the table is left out whole, its head included.
    if (!rows.empty()) writeTable(out, rows);
    for (const Problem& p : problems) {
      out.console(p.file + ": " + p.message);
      text += '\n';
    }
    // Counts every line written above: those of the configuration, the categories and the
    // directory.
    text += problems.empty() ? "no problems found\n"
                             : counted(problems.size(), "problem", "problems") + " found\n";
    return status;
  } catch (const door::DoorFailure& failure) {
    // The directory itself, or an entry of it, could not be looked at.
    out.flush();
    // The flush before it puts what was gathered so far ahead of the message. The status is 3
    // whatever had been found until then, as the check did not get to its end.
    out.error(failure.what());
    return kExitUnreadable;
  }
}

}  // namespace cardtool

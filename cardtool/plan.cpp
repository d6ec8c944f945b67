// plan: what `tallyrix CONFIG N` would do now, worked out with the sorter's own keys and order.
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>

#include "cardtool/commands.h"
#include "cardtool/door_files.h"
#include "door/file_names.h"
#include "door/text.h"
#include "sorter/sort_file.h"
#include "sorter/sort_keys.h"

namespace cardtool {

namespace {

// The most sorted keys a category's "first:" line shows; a category with fewer kept cards shows
// them all.
constexpr std::size_t kFirstShown = 5;

std::string_view methodName(sorter::SortMethod method) {
  switch (method) {
    case sorter::SortMethod::DateAscending: return "ascending date";
    case sorter::SortMethod::DateDescending: return "descending date";
    case sorter::SortMethod::BusinessName: return "business name";
    case sorter::SortMethod::CardName: return "card name";
    case sorter::SortMethod::PhoneNumber: return "phone number";
  }
  // Reached for a value that none of the cases names, so the heading then shows empty parentheses.
  return "";
}

// What the census finds for one category: the count it takes, or why it stops the run.
struct CensusEntry {
  // Kept after the census because the sort stage needs it again: whether the file is a symbolic
  // link, and its size for the trailing bytes.
  Entry entry;
  bool created = false;              // missing: the census creates it with count 0
  std::optional<std::string> stops;  // the census fails on it, and tallyrix ends there
  std::int16_t count = 0;
};

// The file is probed before it is opened, so a CardReader is made just for an entry the census
// accepts. A missing file and one that stops the census both leave the count at 0.
CensusEntry takeCensusEntry(door::Env& env, const std::string& file) {
  CensusEntry census;
  census.entry = probeEntry(env, file);
  census.stops = censusStop(census.entry);
  if (census.stops) return census;
  if (census.entry.kind == EntryKind::Missing) {
    census.created = true;
  } else {
    CardReader reader(env, file);
    census.count = headerCount(reader);
  }
  return census;
}

// The card's key as a person reads it, and its business name beside other keys.
std::string shownKey(sorter::SortMethod method, const door::CardRecord& card) {
  // Names are stored padded, so the right side is trimmed. When the business name is itself the
  // key it is returned alone, since adding it in parentheses would show it twice.
  const std::string business(door::trimRight(card.businessName));
  std::string key;
  switch (method) {
    case sorter::SortMethod::BusinessName: return business;
    case sorter::SortMethod::CardName: key = door::trimRight(card.cardName); break;
    case sorter::SortMethod::PhoneNumber: key = door::trimRight(card.phone); break;
    case sorter::SortMethod::DateAscending:
    case sorter::SortMethod::DateDescending: key = dateText(card.cardDate); break;
  }
  return key + " (" + business + ")";
}

struct SortPlan {
  std::size_t kept = 0;
  std::uint64_t inactive = 0;     // records before the last kept card that are not active
  std::uint64_t afterCount = 0;   // records after the card that completes the count
  std::uint64_t afterActive = 0;  // of them, active cards
  std::uint64_t trailing = 0;     // bytes after the last whole record
  bool cutShortCard = false;      // they hold an active card's status
  bool orderChanges = false;
  std::vector<std::string> first;
};

// Reads the file once, sorting each record after the header into kept, inactive or past the count,
// then orders the kept keys and reads the first few cards again to show them. With a count of 2
// and the statuses active, inactive, active, active it gives 2 kept, 1 inactive, 1 after the count
// and 1 of those active.
SortPlan planSort(door::Env& env, const std::string& file, const Entry& entry, std::int16_t count,
                  sorter::SortMethod method) {
  SortPlan plan;
  sorter::SortKeyTable keys;
  keys.method = method;
  // Grows in step with the keys, so position k in both means the same card; an index from
  // orderCards leads through it back to a record of the file.
  std::vector<std::int64_t> recordOf;  // the record number of each key
  CardReader reader(env, file);
  door::ListingRule listing;
  listing.count = count;
  std::int64_t recordNumber = 0;
  while (const unsigned char* record = reader.next(recordNumber)) {
    // Record 1 is the header that holds the count, not a card, so it enters none of the tallies.
    if (recordNumber == 1) continue;
    // Completeness is tested before the record is offered to the rule, so the card that fills the
    // count is kept and the next record is the first one past it.
    if (listing.complete()) {
      ++plan.afterCount;
      if (door::decodeStatus(record) == 1) ++plan.afterActive;
    } else if (listing.lists(record)) {
      sorter::addSortKeyOf(keys, record);
      recordOf.push_back(recordNumber);
    } else {
      // If the file ends before the count is reached, inactive records are counted here right up
      // to its end.
      ++plan.inactive;
    }
  }
  plan.kept = recordOf.size();
  plan.trailing = entry.size % door::kRecordSize;
  plan.cutShortCard = endsInCutShortCard(env, file, entry.size);
  const std::vector<std::size_t> order = sorter::orderCards(keys);
  // The order is unchanged exactly when each position holds its own index: 0, 1, 2 is unchanged,
  // 0, 2, 1 is a change.
  for (std::size_t k = 0; k < order.size(); ++k)
    if (order[k] != k) plan.orderChanges = true;
  for (std::size_t k = 0; k < order.size() && k < kFirstShown; ++k)
    plan.first.push_back(shownKey(method, reader.record(recordOf[order[k]])));
  return plan;
}

// Builds one sentence, such as "sort: 9 cards kept, the header count 12 set to 9, 3 inactive
// records dropped, order changes". The backup name is used just when active cards or a cut short
// card would be dropped, and may be empty otherwise.
std::string describeSort(const SortPlan& plan, std::int16_t count, const std::string& backup) {
  std::string text = "sort: " + counted(plan.kept, "card kept", "cards kept");
  // The cast needs a count that is not negative; runPlan calls this with counts of 2 or more.
  if (plan.kept != static_cast<std::size_t>(count))
    text += ", the header count " + std::to_string(count) + " set to " + std::to_string(plan.kept);
  std::vector<std::string> dropped;
  if (plan.inactive > 0)
    dropped.push_back(counted(plan.inactive, "inactive record", "inactive records"));
  if (plan.afterCount > 0) {
    std::string after =
        counted(plan.afterCount, "record after the count", "records after the count");
    if (plan.afterActive > 0)
      after += " (" + counted(plan.afterActive, "active card", "active cards") +
               "; tallyrix keeps a backup, " + backup + ")";
    dropped.push_back(after);
  }
  if (plan.trailing > 0) {
    std::string trailing = counted(plan.trailing, "trailing byte", "trailing bytes");
    // A card cut short is kept in the backup too, named once.
    if (plan.cutShortCard)
      trailing += plan.afterActive > 0
                      ? " (a card cut short)"
                      : " (a card cut short; tallyrix keeps a backup, " + backup + ")";
    dropped.push_back(trailing);
  }
  // One item reads ", a", two read ", a and b", three read ", a, b and c"; the first test comes
  // first so that a lone item gets the comma.
  for (std::size_t i = 0; i < dropped.size(); ++i)
    text += (i == 0 ? ", " : i + 1 == dropped.size() ? " and " : ", ") + dropped[i];
  if (!dropped.empty()) text += " dropped";
  text += plan.orderChanges ? ", order changes" : ", order unchanged";
  return text;
}

}  // namespace

int runPlan(door::Env& env, Output& out, const std::string& configName, sorter::SortMethod method) {
  Door door;
  if (const int status = readDoorFor(env, out, configName, door)) return status;
  std::string& text = out.text();
  try {
    const std::size_t n = door.cardFiles.size();
    std::size_t nameWidth = 0, fileWidth = 0;
    for (std::size_t i = 0; i < n; ++i) {
      nameWidth = std::max(nameWidth, door.config.categoryNames[i].size());
      fileWidth = std::max(fileWidth, door.cardFiles[i].size());
    }
    // Takes the category number from 1, while the vectors count from 0. The padding cannot go
    // below zero, because both widths are the largest over the same n entries.
    const auto line = [&](std::size_t i, const std::string& what) {
      std::string head = std::to_string(i);
      if (head.size() < 2) head.insert(0, 1, ' ');
      head += "  " + door.config.categoryNames[i - 1];
      head.append(nameWidth - door.config.categoryNames[i - 1].size(), ' ');
      head += "  " + door.cardFiles[i - 1];
      head.append(fileWidth - door.cardFiles[i - 1].size(), ' ');
      out.console(head + "  " + what);
      // The line end goes straight into the gathered text, since console() lets no control byte
      // through.
      text += '\n';
    };
    out.console("tallyrix " + configName + " " + std::to_string(static_cast<int>(method)) + " (" +
                std::string(methodName(method)) + ") would now:");
    text += '\n';

    // tallyrix takes the directory lock before its census: another run holding it stops this
    // one before any card file is opened or created.
    if (const LockHolder sorting = directoryLockHolder(env, kernelLocks(env)); sorting.held) {
      for (std::size_t i = 1; i <= n; ++i) line(i, "no sort");
      text += "Another tallyrix run" +
              (sorting.pid > 0 ? " (pid " + std::to_string(sorting.pid) + ")" : "") +
              " is sorting this directory: this run would stop with status 3. Nothing would be "
              "sorted.\n";
      return kExitClean;
    }

    // The census, as tallyrix takes it: a missing card file is created, one it cannot read
    // ends the run.
    std::vector<CensusEntry> census;
    std::int64_t total = 0;
    for (std::size_t i = 1; i <= n; ++i) {
      census.push_back(takeCensusEntry(env, door.cardFiles[i - 1]));
      const CensusEntry& c = census.back();
      if (c.stops) {
        // The census would already have created the missing files ahead of the one that stops it,
        // so those are still reported.
        for (std::size_t j = 1; j < i; ++j)
          if (census[j - 1].created) line(j, "create it with count 0 (it is missing)");
        line(i, "the census stops here: it " + *c.stops + " (status 3)");
        text += "Nothing would be sorted.\n";
        return kExitClean;
      }
      total += c.count;
    }
    std::string blocked;
    // The total can reach 2 with nothing to sort: two files with a count of 1 each pass this test,
    // and each is then skipped on its own count.
    if (total < 2)
      blocked = "There is no need to sort records: the census total is " + std::to_string(total) +
                ", below 2.";
    bool stopped = false;
    for (std::size_t i = 1; i <= n; ++i) {
      const CensusEntry& c = census[i - 1];
      const std::string created = c.created ? "create it with count 0 (it is missing), then " : "";
      if (!blocked.empty()) {
        line(i, created + "no sort");
      } else if (stopped) {
        line(i, created + "not reached");
      } else if (c.count < 2) {
        // Tested before the link, so a symbolic link with a count below 2 is skipped and does not
        // stop the run. Missing files, with their count of 0, end here too.
        line(i, created + "skip: header count " + std::to_string(c.count) + ", below 2");
      } else if (c.entry.symbolicLink) {
        line(i,
             "stop: it is a symbolic link; tallyrix refuses it with status 3 and sorts no "
             "category after it");
        stopped = true;
      } else {
        const SortPlan plan = planSort(env, door.cardFiles[i - 1], c.entry, c.count, method);
        // The same two conditions under which describeSort names a backup. An empty name means
        // that none is free just when a backup is needed, so both are tested together below.
        const bool keepsBackup = plan.afterActive > 0 || plan.cutShortCard;
        const std::string backup =
            keepsBackup ? sorter::freeBackupName(env, door.cardFiles[i - 1]) : "";
        if (keepsBackup && backup.empty()) {
          // tallyrix drops no card without a backup of the old file: it stops here.
          line(i, "stop: it " + sorter::leftOutText(plan.afterActive > 0, plan.cutShortCard) +
                      ", and every backup name from " +
                      sorter::backupNameRange(door.cardFiles[i - 1]) +
                      " is taken; tallyrix stops here with status 3 and sorts no category after "
                      "it");
          stopped = true;
          out.spill();
          continue;
        }
        line(i, describeSort(plan, c.count, backup));
        if (!plan.first.empty()) {
          std::string first = std::string(std::to_string(n).size() + 4, ' ') + "first: ";
          for (std::size_t k = 0; k < plan.first.size(); ++k)
            first += (k > 0 ? "; " : "") + plan.first[k];
          out.console(first);
          text += '\n';
        }
      }
      out.spill();
    }
    if (!blocked.empty()) {
      text += blocked;
      text += " Nothing would be sorted.\n";
    }
    // A plan that foretells a stop is still a complete answer, so it ends clean like the others.
    return kExitClean;
  } catch (const door::DoorFailure& failure) {
    out.error(failure.what());
    return kExitUnreadable;
  }
}

}  // namespace cardtool

// export: the cards as a spreadsheet or a program takes them, CSV (RFC 4180) or JSON.
#include <cerrno>
#include <cstring>
#include <optional>
#include <vector>

#include "cardtool/commands.h"
#include "cardtool/door_files.h"
#include "door/text.h"

namespace cardtool {

namespace {

// The four note lines, which JSON gives as one array.
constexpr std::size_t kFirstNote = 9;

// The columns must stay in the order csvRow writes them; both go through kTextFields and both add
// "listed" only when all records are asked for.
void csvHeader(std::string& out, bool allRecords) {
  out += "category,categoryName,record,status,";
  if (allRecords) out += "listed,";
  out += "cardDate";
  for (const TextField& field : kTextFields) {
    out += ',';
    out += field.name;
  }
  out += "\r\n";
}

// Writes one record as a row of either format. startCategory must run before the first row of each
// category, since the prefix it builds once is repeated on every row. `options` is a reference, so
// the caller's options must outlive the writer.
struct RowWriter {
  const ExportOptions& options;
  CsvStyle style;
  std::string categoryPrefix;  // the row's opening up to and including the category's name

  void startCategory(std::size_t number, const std::string& name) {
    categoryPrefix.clear();
    if (options.format == ExportFormat::Csv) {
      categoryPrefix = std::to_string(number) + ",";
      appendCsvText(categoryPrefix, name, style);
    } else {
      // The object is left open: category 3 begins {"category":3,"categoryName": and its name, and
      // jsonRow adds the rest and the closing brace.
      categoryPrefix = "{\"category\":" + std::to_string(number) + ",\"categoryName\":";
      appendJsonString(categoryPrefix, name);
    }
  }

  void csvRow(std::string& out, std::int64_t recordNumber, const unsigned char* record,
              bool listed) const {
    out += categoryPrefix;
    out += ',';
    out += std::to_string(recordNumber);
    out += ',';
    out += std::to_string(door::decodeStatus(record));
    // Without allRecords only listed records reach this point, so the column would say nothing.
    if (options.allRecords) out += listed ? ",true" : ",false";
    out += ',';
    out += dateText(door::decodeDate(record));
    for (const TextField& field : kTextFields) {
      out += ',';
      appendCsvText(out, door::trimRight(door::fieldTextView(record, field.layout)), style);
    }
    out += "\r\n";
  }

  void jsonRow(std::string& out, std::int64_t recordNumber, const unsigned char* record,
               bool listed) const {
    out += categoryPrefix;
    out += ",\"record\":";
    out += std::to_string(recordNumber);
    out += ",\"status\":";
    out += std::to_string(door::decodeStatus(record));
    if (options.allRecords) out += listed ? ",\"listed\":true" : ",\"listed\":false";
    out += ",\"cardDate\":";
    appendJsonDate(out, door::decodeDate(record));
    for (std::size_t f = 0; f < kTextFields.size(); ++f) {
      // Fields 0 to 8 get a comma and their own name, field 9 opens the array, and 10 to 12 get
      // just a comma. This relies on the note lines being the last four entries of kTextFields.
      out += f < kFirstNote ? ",\"" : f == kFirstNote ? ",\"noteLines\":[" : ",";
      if (f < kFirstNote) {
        out += kTextFields[f].name;
        out += "\":";
      }
      appendJsonString(out, door::trimRight(door::fieldTextView(record, kTextFields[f].layout)));
    }
    out += "]}";
  }
};

}  // namespace

// Goes on after a category that cannot be read and remembers it in the status, so the other
// categories still come out. An unusable configuration returns before anything is written, not
// even a CSV header.
int runExport(door::Env& env, Output& out, const ExportOptions& options) {
  Door door;
  if (const int status = readDoorFor(env, out, options.configName, door)) return status;
  int status = kExitClean;
  // The census first, as pagewell takes it: when the header counts add up to exactly 0 it lists
  // no card at all. A card file that cannot be looked at or read is named here and its category
  // left out.
  const DoorCensus census =
      readCensus(env, door, [&](const std::string& file, const door::DoorFailure& failure) {
        out.error(file + ": " + failureReason(failure) + "; its category is not exported");
        status = kExitUnreadable;
      });
  const std::vector<std::optional<Entry>>& entries = census.entries;
  const bool listsCards = listsAtAll(census.total);
  const bool json = options.format == ExportFormat::Json;
  RowWriter writer{options, CsvStyle{options.safeCsv, out.terminal()}, {}};
  std::string& text = out.text();
  if (json)
    text += '[';
  else
    csvHeader(text, options.allRecords);
  // Kept across categories, not reset for each, so that the JSON comma is right even when the
  // first categories give no rows.
  bool firstRow = true;
  for (std::size_t i = 1; i <= door.cardFiles.size(); ++i) {
    const std::string& file = door.cardFiles[i - 1];
    // Already reported by the callback during the census.
    if (!entries[i - 1]) continue;
    const Entry& entry = *entries[i - 1];
    if (const std::optional<std::string> stop = censusStop(entry)) {
      out.error(file + ": " + *stop + "; its category is not exported");
      status = kExitUnreadable;
      continue;
    }
    if (entry.kind == EntryKind::Missing) continue;  // the census would make it empty
    writer.startCategory(i, door.config.categoryNames[i - 1]);
    try {
      CardReader reader(env, file);
      door::ListingRule listing;
      std::int64_t recordNumber = 0;
      while (const unsigned char* record = reader.next(recordNumber)) {
        if (recordNumber == 1) {
          // The header sets how many cards are listed and is never a row itself. With a census
          // total of 0 the count is forced to 0, so headers of 2 and -2 list nothing in either
          // category.
          listing.count = listsCards ? door::decodeStatus(record) : 0;
          // Reading can stop once the count is met, here even before the first card; with
          // allRecords the whole file is read, and records past that point are marked as not
          // listed.
          if (!options.allRecords && listing.complete()) break;
          continue;
        }
        const bool listed = listing.lists(record);
        if (!listed && !options.allRecords) continue;
        if (json) {
          text += firstRow ? "\n" : ",\n";
          writer.jsonRow(text, recordNumber, record, listed);
        } else {
          writer.csvRow(text, recordNumber, record, listed);
        }
        firstRow = false;
        out.spill();
        if (!options.allRecords && listing.complete()) break;
      }
    } catch (const door::DoorFailure& failure) {
      // Rows already written for this category stay in the output.
      out.error(file + ": " + failureReason(failure) +
                "; the rest of its category is not exported");
      status = kExitUnreadable;
    }
  }
  // Reached after failures too, so the array is closed in any case. No rows give "[]", otherwise
  // the bracket stands on a line of its own.
  if (json) text += firstRow ? "]\n" : "\n]\n";
  return status;
}

}  // namespace cardtool

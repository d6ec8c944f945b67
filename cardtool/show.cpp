// show: one line per record of one card file, for a person at a terminal.
#include <cerrno>
#include <cstring>

#include "cardtool/commands.h"
#include "cardtool/door_files.h"
#include "door/file_names.h"
#include "door/text.h"

namespace cardtool {

namespace {

// A cell wider than the column is appended whole, so a long value pushes the rest of its row to
// the right and is not cut.
void padRight(std::string& line, std::string_view cell, std::size_t width) {
  line += cell;
  if (cell.size() < width) line.append(width - cell.size(), ' ');
}

// The padding goes in first, which right-aligns the cell; as in padRight, an overlong cell stays
// whole.
void padLeft(std::string& line, std::string_view cell, std::size_t width) {
  if (cell.size() < width) line.append(width - cell.size(), ' ');
  line += cell;
}

constexpr std::size_t kStatusWidth = 12;  // "header -32768"
constexpr std::size_t kDateWidth = 12;

void appendTexts(std::string& line, const unsigned char* record, bool allFields) {
  if (!allFields) {
    line += door::trimRight(door::fieldTextView(record, door::field::businessName));
    return;
  }
  // The heading in runShow walks kTextFields with the same " | " between fields, so the two loops
  // must keep the same order and separator or names and values stop matching.
  for (std::size_t f = 0; f < kTextFields.size(); ++f) {
    if (f > 0) line += " | ";
    line += door::trimRight(door::fieldTextView(record, kTextFields[f].layout));
  }
}

}  // namespace

int runShow(door::Env& env, Output& out, const std::string& fileName, bool allFields) {
  // Only the resolved path is opened; messages keep the name as it was typed.
  const std::string path = door::resolveCaselessPath(env, fileName);
  Entry entry;
  try {
    entry = probeEntry(env, path);
  } catch (const door::DoorFailure& failure) {
    out.error(fileName + ": " + failureReason(failure));
    return kExitUnreadable;
  }
  // A missing file comes back as a kind, not as a DoorFailure, so the system's wording for ENOENT
  // is fetched here.
  if (entry.kind == EntryKind::Missing) {
    out.error(fileName + ": " + std::strerror(ENOENT));
    return kExitUnreadable;
  }
  if (entry.kind != EntryKind::File) {
    out.error(fileName + ": is " + std::string(kindText(entry.kind)) + ", not a card file");
    return kExitUnreadable;
  }
  // Past this test the file holds at least one whole record, so there is a header to read and
  // records is 1 or more.
  if (entry.size < door::kRecordSize) {
    out.error(fileName + ": is not a card file: " + counted(entry.size, "byte", "bytes") +
              ", shorter than one 602-byte record");
    return kExitUnreadable;
  }
  // A file of 1809 bytes gives 3 records and 3 trailing bytes; the header counts as a record.
  const std::uint64_t records = entry.size / door::kRecordSize;
  const std::uint64_t trailing = entry.size % door::kRecordSize;
  // Six is the width of the heading "record"; the column grows only from 1000000 records on.
  const std::size_t numberWidth = std::max<std::size_t>(6, std::to_string(records).size());
  std::string& text = out.text();
  try {
    CardReader reader(env, path);
    // One rule serves the whole loop: it takes its count from record 1 and is then asked about
    // each later record whose status is 1, in file order.
    door::ListingRule listing;
    std::int64_t recordNumber = 0;
    std::string line;
    while (const unsigned char* record = reader.next(recordNumber)) {
      const std::int16_t status = door::decodeStatus(record);
      // The heading waits for the first record because it quotes the header's count, so a file
      // whose first read fails prints none.
      if (recordNumber == 1) {
        listing.count = status;
        out.console(fileName + ": " + counted(records, "record", "records") + ", header count " +
                    std::to_string(status));
        if (trailing != 0)
          out.console(", and " + counted(trailing, "byte", "bytes") + " after them");
        text += '\n';
        line.clear();
        padLeft(line, "record", numberWidth);
        line += "  ";
        padRight(line, "status", kStatusWidth);
        line += "  ";
        padLeft(line, "date", kDateWidth);
        line += "  ";
        if (allFields) {
          for (std::size_t f = 0; f < kTextFields.size(); ++f) {
            if (f > 0) line += " | ";
            line += kTextFields[f].name;
          }
        } else {
          line += "businessName";
        }
        text += line;
        text += '\n';
      }
      line.clear();
      padLeft(line, std::to_string(recordNumber), numberWidth);
      line += "  ";
      // Marks come out as "header 3" for record 1, "1 listed" or "1 unlisted" for status 1, and
      // the bare number for any other status.
      std::string mark = std::to_string(status);
      if (recordNumber == 1)
        mark = "header " + mark;
      else if (status == 1)
        mark += listing.lists(record) ? " listed" : " unlisted";
      padRight(line, mark, kStatusWidth);
      line += "  ";
      padLeft(line, dateText(door::decodeDate(record)), kDateWidth);
      line += "  ";
      appendTexts(line, record, allFields);
      out.console(door::trimRight(line));
      text += '\n';
      out.spill();
    }
  } catch (const door::DoorFailure& failure) {
    // Rows already built go out before the error, so the message follows the last record that
    // could be read.
    out.flush();
    out.error(fileName + ": " + failureReason(failure));
    return kExitUnreadable;
  }
  // Trailing bytes do not stop the listing; they are reported once every whole record is shown,
  // and with an exit status of their own.
  if (trailing != 0) {
    out.error(fileName + ": " + counted(trailing, "byte trails", "bytes trail") + " record " +
              std::to_string(records) + ", the last whole one");
    return kExitProblems;
  }
  return kExitClean;
}

}  // namespace cardtool

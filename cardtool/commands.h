// The commands of cardtool, each run on the working directory and reading only.
#pragma once

#include <string>

#include "cardtool/cardtool.h"
#include "cardtool/door_files.h"
#include "cardtool/listing_pdf.h"
#include "cardtool/output.h"
#include "door/env.h"
#include "sorter/sort_keys.h"

namespace cardtool {

// check [--json] [CONFIG]: the categories, their card files and every problem found.
int runCheck(door::Env& env, Output& out, const std::string& configName, bool json);

// show [--fields] FILE: one line per record of one card file.
int runShow(door::Env& env, Output& out, const std::string& fileName, bool allFields);

enum class ExportFormat { Csv, Json };

struct ExportOptions {
  std::string configName;
  ExportFormat format = ExportFormat::Csv;
  bool safeCsv = false;
  bool allRecords = false;
};

// export: the cards the utilities list (or every record) as CSV or JSON.
int runExport(door::Env& env, Output& out, const ExportOptions& options);

// plan CONFIG N: what tallyrix CONFIG N would do now.
int runPlan(door::Env& env, Output& out, const std::string& configName, sorter::SortMethod method);

struct PdfOptions {
  std::string configName;
  std::string outputPath;  // empty or "-" for standard output
  Paper paper = Paper::A4;
};

// pdf [-o FILE] [--paper a4|letter] [CONFIG]: the listing pagewell writes, as a PDF.
int runPdf(door::Env& env, Output& out, const PdfOptions& options);

// Shared by the commands that go through the cards: reads the door into `door`. 0 when it is
// read, else the exit status with the reason on standard error: kExitUsage for a configuration
// that cannot be used (its reason also in `unusable` when given), kExitUnreadable for a failed
// lookup of the card files.
int readDoorFor(door::Env& env, Output& out, const std::string& configName, Door& door,
                std::string* unusable = nullptr);

// Shared by the commands: a plural ("1 card", "2 cards").
std::string counted(std::uint64_t n, std::string_view one, std::string_view many);

}  // namespace cardtool

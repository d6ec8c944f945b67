#include "cardtool/cardtool.h"

#include <optional>

#include "cardtool/commands.h"
#include "cardtool/output.h"
#include "door/utility.h"

namespace cardtool {

namespace {

constexpr const char* kDefaultConfig = "QUORVEL.CFG";

constexpr std::string_view kHelp =
    "Usage: cardtool COMMAND [OPTIONS] [ARGS]\n"
    "\n"
    "Looks at the card files of a QUORVEL door without changing anything: run it in the\n"
    "directory that holds CAT1.DAT to CAT30.DAT. CONFIG is the door's configuration file,\n"
    "QUORVEL.CFG when not given.\n"
    "\n"
    "Commands:\n"
    "  check [--json] [CONFIG]\n"
    "      one line per category and its card file, then one line per problem found\n"
    "  show [--fields] FILE\n"
    "      one line per record of a card file: status, date and business name, or every\n"
    "      field with --fields\n"
    "  export [--format csv|json] [--safe-csv] [--all] [CONFIG]\n"
    "      the cards the utilities list, as CSV (the default) or JSON on standard output;\n"
    "      --all gives every record; --safe-csv puts ' before a cell a spreadsheet would\n"
    "      take for a formula\n"
    "  plan [CONFIG] N\n"
    "      what `tallyrix CONFIG N` would do now, N the sort method 1 to 5\n"
    "  pdf [-o FILE] [--paper a4|letter] [CONFIG]\n"
    "      the listing pagewell writes to CARDS.TXT, as a PDF to print: on standard output\n"
    "      (not a terminal), or into FILE, written whole or not at all; A4 unless --paper\n"
    "      letter\n"
    "\n"
    "Exit status: 0 nothing wrong, 1 check found problems, 2 a malformed command line or an\n"
    "unusable configuration file or a refused output file, 3 a file could not be read or\n"
    "written (or the PDF's font is missing).\n"
    "\n"
    "  --help     show this text\n"
    "  --version  show the version\n";

struct Usage {
  std::string message;
};

// The command's words after the command name: its options and its arguments.
struct Words {
  std::vector<std::string> options;  // "--json", "--format=csv"
  std::vector<std::string> arguments;
};

Words split(const std::vector<std::string>& args) {
  Words words;
  bool optionsEnd = false;
  for (std::size_t i = 1; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (!optionsEnd && a == "--") {
      optionsEnd = true;
    } else if (!optionsEnd && a.size() > 1 && a[0] == '-') {
      // "--format csv" is taken as "--format=csv", "-o FILE" as "-o=FILE".
      if ((a == "--format" || a == "-o" || a == "--output" || a == "--paper") &&
          i + 1 < args.size())
        words.options.push_back(a + "=" + args[++i]);
      else
        words.options.push_back(a);
    } else {
      words.arguments.push_back(a);
    }
  }
  return words;
}

void noMoreArguments(const Words& words, std::size_t most, const std::string& command) {
  if (words.arguments.size() > most)
    throw Usage{command + ": unexpected argument " + words.arguments[most]};
}

std::string configOf(const Words& words) {
  return words.arguments.empty() ? kDefaultConfig : words.arguments[0];
}

int dispatch(const std::vector<std::string>& args, door::Env& env, Output& out) {
  const std::string& command = args[0];
  const Words words = split(args);
  const auto unknown = [&](const std::string& option) -> Usage {
    return Usage{command + ": unknown option " + option};
  };
  if (command == "check") {
    bool json = false;
    for (const std::string& o : words.options) {
      if (o != "--json") throw unknown(o);
      json = true;
    }
    noMoreArguments(words, 1, command);
    return runCheck(env, out, configOf(words), json);
  }
  if (command == "show") {
    bool fields = false;
    for (const std::string& o : words.options) {
      if (o != "--fields") throw unknown(o);
      fields = true;
    }
    if (words.arguments.empty()) throw Usage{"show: name the card file to show"};
    noMoreArguments(words, 1, command);
    return runShow(env, out, words.arguments[0], fields);
  }
  if (command == "export") {
    ExportOptions options;
    for (const std::string& o : words.options) {
      if (o == "--format=csv")
        options.format = ExportFormat::Csv;
      else if (o == "--format=json")
        options.format = ExportFormat::Json;
      else if (o.starts_with("--format="))
        throw Usage{"export: unknown format " + o.substr(9) + "; the formats are csv and json"};
      else if (o == "--format")
        throw Usage{"export: --format needs csv or json"};
      else if (o == "--safe-csv")
        options.safeCsv = true;
      else if (o == "--all")
        options.allRecords = true;
      else
        throw unknown(o);
    }
    if (options.safeCsv && options.format != ExportFormat::Csv)
      throw Usage{"export: --safe-csv is for --format csv"};
    noMoreArguments(words, 1, command);
    options.configName = configOf(words);
    return runExport(env, out, options);
  }
  if (command == "plan") {
    if (!words.options.empty()) throw unknown(words.options[0]);
    if (words.arguments.empty()) throw Usage{"plan: name the sort method, 1 to 5"};
    noMoreArguments(words, 2, command);
    const std::string& method = words.arguments.back();
    if (method.size() != 1 || method[0] < '1' || method[0] > '5')
      throw Usage{"plan: the sort method is 1 to 5, not " + method};
    const std::string config = words.arguments.size() == 2 ? words.arguments[0] : kDefaultConfig;
    return runPlan(env, out, config, static_cast<sorter::SortMethod>(method[0] - '0'));
  }
  if (command == "pdf") {
    PdfOptions options;
    for (const std::string& o : words.options) {
      if (o.starts_with("-o=") || o.starts_with("--output="))
        options.outputPath = o.substr(o.find('=') + 1);
      else if (o == "--paper=a4")
        options.paper = Paper::A4;
      else if (o == "--paper=letter")
        options.paper = Paper::Letter;
      else if (o.starts_with("--paper="))
        throw Usage{"pdf: unknown paper " + o.substr(8) + "; the papers are a4 and letter"};
      else if (o == "-o" || o == "--output" || o == "--paper")
        throw Usage{"pdf: " + o + " needs a value"};
      else
        throw unknown(o);
    }
    noMoreArguments(words, 1, command);
    options.configName = configOf(words);
    return runPdf(env, out, options);
  }
  throw Usage{"unknown command " + command};
}

}  // namespace

std::string_view helpText() { return kHelp; }

int runCardTool(const std::vector<std::string>& args, door::Env& env, const ToolIo& io) {
  Output out(io);
  // --help and --version alone, or --help as a command's only word: anything else with them is
  // a malformed command line.
  const bool help = (args.size() == 1 && (args[0] == "--help" || args[0] == "-h")) ||
                    (args.size() == 2 && (args[1] == "--help" || args[1] == "-h"));
  if (help || (args.size() == 1 && args[0] == "--version")) {
    out.text() += help ? std::string(kHelp) : "cardtool " + std::string(door::kVersion) + "\n";
    return out.flush() ? kExitClean : kExitUnreadable;
  }
  int status = kExitUsage;
  try {
    if (args.empty()) throw Usage{"name a command: check, show, export, plan or pdf"};
    status = dispatch(args, env, out);
  } catch (const Usage& usage) {
    out.error(usage.message + " (cardtool --help tells more)");
    return kExitUsage;
  }
  if (!out.flush()) {
    out.error("standard output could not be written");
    return kExitUnreadable;
  }
  return status;
}

}  // namespace cardtool

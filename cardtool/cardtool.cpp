/*
 * Turns the words of a command line into one command's run and an exit status. runCardTool answers
 * --help and --version itself and passes the rest to dispatch, which looks up the first word in
 * kCommands, splits the remaining words and calls the row's function. That function judges its
 * options, then its arguments, and passes guardStandardOutput where it writes to standard output
 * before the actual run starts. A malformed line or a refused output travels up as a thrown Usage
 * or RefusedOutput, which runCardTool turns into a message and status 2.
 */
#include "cardtool/cardtool.h"

#include <optional>

#include "cardtool/commands.h"
#include "cardtool/output.h"
#include "cardtool/output_guard.h"
#include "door/utility.h"

namespace cardtool {

namespace {

// Also the configuration the guard goes by where the command line has no place for one: show,
// --help and --version.
constexpr const char* kDefaultConfig = "QUORVEL.CFG";

// Ends right after "Commands:" and its line end, so that helpText can append the rows' help as it
// is.
constexpr std::string_view kHelpHead =
    "Usage: cardtool COMMAND [OPTIONS] [ARGS]\n"
    "\n"
    "Looks at the card files of a QUORVEL door without changing anything: run it in\n"
    "the directory that holds CAT1.DAT to CAT30.DAT. CONFIG is the door's\n"
    "configuration file, QUORVEL.CFG when not given.\n"
    "\n"
    "Commands:\n";

constexpr std::string_view kHelpTail =
    "\n"
    "Exit status: 0 nothing wrong, 1 check found problems, 2 a malformed command\n"
    "line, an unusable configuration file or a refused output, 3 a file could not be\n"
    "read or written (or the PDF's font is missing).\n"
    "\n"
    "Options:\n"
    "  --help     show this text\n"
    "  --version  show the version\n";

// Thrown for a malformed command line. The message leaves out the pointer to --help, which
// runCardTool adds to each of them.
struct Usage {
  std::string message;
};

// Standard output that is one of the door's files: the run ends before it writes.
struct RefusedOutput {
  std::string message;
};

// Refuses a standard output that is one of the door's files (`cardtool export >> CAT1.DAT`, or
// `show FILE >> FILE`): what the command writes there would change it.
void guardStandardOutput(door::Env& env, const std::string& configName,
                         const std::string& shownFile = "") {
  // The reason follows the words "standard output", so it has to read on from them; no reason
  // means the command may go on.
  if (const std::optional<std::string> why = refusedStandardOutput(env, configName, shownFile))
    throw RefusedOutput{"standard output " + *why + "; nothing was written"};
}

// The command's words after the command name: its options and its arguments.
struct Words {
  std::vector<std::string> options;  // "--json", "--format=csv"
  std::vector<std::string> arguments;
};

// Sorts the words into options and arguments, each list in the order given, so a later option wins
// over an earlier one. For example {"export", "--format", "csv", "A.CFG"} gives the option
// "--format=csv" and the argument "A.CFG". An option that lacks its value at the end of the line
// stays bare, which exportCards and pdf report.
Words split(const std::vector<std::string>& args) {
  Words words;
  bool optionsEnd = false;
  // Starts at 1, as args[0] is the command's name.
  for (std::size_t i = 1; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (!optionsEnd && a == "--") {
      // From here on a word is an argument even with a dash in front: `show -- -x` shows the file
      // "-x". The first "--" itself is dropped.
      optionsEnd = true;
    } else if (!optionsEnd && a.size() > 1 && a[0] == '-') {
      // "--format csv" is taken as "--format=csv", "-o FILE" as "-o=FILE".
      if ((a == "--format" || a == "-o" || a == "--output" || a == "--paper") &&
          i + 1 < args.size())
        words.options.push_back(a + "=" + args[++i]);
      else
        words.options.push_back(a);
    } else {
      // A lone "-" ends up here too, as an option needs at least two characters.
      words.arguments.push_back(a);
    }
  }
  return words;
}

// `most` is also the index of the first word too many: with most 1 and two arguments, the message
// names arguments[1].
void noMoreArguments(const Words& words, std::size_t most, const std::string& command) {
  if (words.arguments.size() > most)
    throw Usage{command + ": unexpected argument " + words.arguments[most]};
}

std::string configOf(const Words& words) {
  return words.arguments.empty() ? kDefaultConfig : words.arguments[0];
}

// Returns the exception for the caller to throw, so that the throw stands visibly in the caller's
// own branch.
Usage unknownOption(const std::string& command, const std::string& option) {
  return Usage{command + ": unknown option " + option};
}

int check(const Words& words, door::Env& env, Output& out) {
  bool json = false;
  for (const std::string& o : words.options) {
    if (o != "--json") throw unknownOption("check", o);
    json = true;
  }
  noMoreArguments(words, 1, "check");
  guardStandardOutput(env, configOf(words));
  return runCheck(env, out, configOf(words), json);
}

// The one command whose argument is a card file and not a configuration, so the guard gets the
// default configuration and the shown file beside it.
int show(const Words& words, door::Env& env, Output& out) {
  bool fields = false;
  for (const std::string& o : words.options) {
    if (o != "--fields") throw unknownOption("show", o);
    fields = true;
  }
  if (words.arguments.empty()) throw Usage{"show: name the card file to show"};
  noMoreArguments(words, 1, "show");
  guardStandardOutput(env, kDefaultConfig, words.arguments[0]);
  return runShow(env, out, words.arguments[0], fields);
}

// split has joined each format to its option, so a bare "--format" here means that no word
// followed it.
int exportCards(const Words& words, door::Env& env, Output& out) {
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
      throw unknownOption("export", o);
  }
  // Asked only after the loop, when the format is settled, so the order of --safe-csv and --format
  // makes no difference.
  if (options.safeCsv && options.format != ExportFormat::Csv)
    throw Usage{"export: --safe-csv is for --format csv"};
  noMoreArguments(words, 1, "export");
  options.configName = configOf(words);
  guardStandardOutput(env, options.configName);
  return runExport(env, out, options);
}

// The method is the last argument and the configuration an optional one before it: `plan 3` uses
// the default configuration, `plan A.CFG 3` uses A.CFG.
int plan(const Words& words, door::Env& env, Output& out) {
  if (!words.options.empty()) throw unknownOption("plan", words.options[0]);
  if (words.arguments.empty()) throw Usage{"plan: name the sort method, 1 to 5"};
  noMoreArguments(words, 2, "plan");
  // back() needs the check for an empty list above.
  const std::string& method = words.arguments.back();
  if (method.size() != 1 || method[0] < '1' || method[0] > '5')
    throw Usage{"plan: the sort method is 1 to 5, not " + method};
  const std::string config = words.arguments.size() == 2 ? words.arguments[0] : kDefaultConfig;
  guardStandardOutput(env, config);
  // The test above left a single digit from '1' to '5', so '3' - '0' gives 3 and the cast stays
  // within the five methods.
  return runPlan(env, out, config, static_cast<sorter::SortMethod>(method[0] - '0'));
}

int pdf(const Words& words, door::Env& env, Output& out) {
  PdfOptions options;
  for (const std::string& o : words.options) {
    if (o.starts_with("-o=") || o.starts_with("--output=")) {
      // Cuts at the first '=', which is the one after the option, so a file name may hold more of
      // them: "-o=a=b.pdf" gives "a=b.pdf".
      options.outputPath = o.substr(o.find('=') + 1);
      // An empty name (`-o "$UNSET"`) is no request for standard output.
      if (options.outputPath.empty())
        throw Usage{"pdf: " + o.substr(0, o.find('=')) + " needs a file name"};
    } else if (o == "--paper=a4")
      options.paper = Paper::A4;
    else if (o == "--paper=letter")
      options.paper = Paper::Letter;
    else if (o.starts_with("--paper="))
      throw Usage{"pdf: unknown paper " + o.substr(8) + "; the papers are a4 and letter"};
    else if (o == "-o" || o == "--output" || o == "--paper")
      throw Usage{"pdf: " + o + " needs a value"};
    else
      throw unknownOption("pdf", o);
  }
  noMoreArguments(words, 1, "pdf");
  options.configName = configOf(words);
  // No output path and "-" both mean standard output, and only then does this guard apply.
  if (options.outputPath.empty() || options.outputPath == "-")
    guardStandardOutput(env, options.configName);
  return runPdf(env, out, options);
}

// A command: its name, its lines in --help, and its run, which reads its options and arguments
// (throwing Usage for a malformed one) and gives the exit status. A new command is a new row.
struct Command {
  std::string_view name;
  std::string_view help;  // the synopsis, then what it does, each line indented and ended
  int (*run)(const Words& words, door::Env& env, Output& out);
};

// The order of the rows is the order in --help and in the message that asks for a command.
constexpr Command kCommands[] = {
    {"check",
     "  check [--json] [CONFIG]\n"
     "      one line per category and its card file, then one line per problem found\n",
     check},
    {"show",
     "  show [--fields] FILE\n"
     "      one line per record of a card file: status, date and business name, or\n"
     "      every field with --fields\n",
     show},
    {"export",
     "  export [--format csv|json] [--safe-csv] [--all] [CONFIG]\n"
     "      the cards the utilities list, as CSV (the default) or JSON on standard\n"
     "      output; --all gives every record; --safe-csv puts ' before a cell a\n"
     "      spreadsheet would take for a formula\n",
     exportCards},
    {"plan",
     "  plan [CONFIG] N\n"
     "      what `tallyrix CONFIG N` would do now, N the sort method 1 to 5\n",
     plan},
    {"pdf",
     "  pdf [-o FILE] [--paper a4|letter] [CONFIG]\n"
     "      the listing pagewell writes to CARDS.TXT, as a PDF to print: on standard\n"
     "      output (not a terminal), or into FILE, written whole or not at all; A4\n"
     "      unless --paper letter\n",
     pdf},
};

// "check, show, export, plan or pdf"
std::string commandNames() {
  // Every name but the first gets a separator in front: with five rows, " or " at index 4 and ", "
  // at 1 to 3.
  std::string names;
  const std::size_t n = std::size(kCommands);
  for (std::size_t i = 0; i < n; ++i)
    names += (i == 0 ? "" : i + 1 == n ? " or " : ", ") + std::string(kCommands[i].name);
  return names;
}

// Needs at least one word, which runCardTool makes sure of before the call.
int dispatch(const std::vector<std::string>& args, door::Env& env, Output& out) {
  for (const Command& command : kCommands)
    if (args[0] == command.name) return command.run(split(args), env, out);
  // An option placed before the command ends here too, as `--json check` looks for a command named
  // "--json".
  throw Usage{"unknown command " + args[0]};
}

}  // namespace

std::string helpText() {
  std::string text(kHelpHead);
  for (const Command& command : kCommands) text += command.help;
  return text + std::string(kHelpTail);
}

// Both handlers return before the flush below, with the message as the run's result; the commands
// throw Usage and RefusedOutput before they start their run, so no half-written result is
// involved.
int runCardTool(const std::vector<std::string>& args, door::Env& env, door::Console& console,
                bool outputClosed) {
  Output out(console, outputClosed);
  // --help and --version alone, or --help as a command's only word: anything else with them is
  // a malformed command line.
  const bool help = (args.size() == 1 && (args[0] == "--help" || args[0] == "-h")) ||
                    (args.size() == 2 && (args[1] == "--help" || args[1] == "-h"));
  const bool version = args.size() == 1 && args[0] == "--version";
  int status = kExitUsage;
  try {
    if (help || version) {
      // Even the help text would change a card file that standard output is appended to, so it
      // passes the guard as well.
      guardStandardOutput(env, kDefaultConfig);
      out.text() += help ? helpText() : door::versionText("cardtool");
      status = kExitClean;
    } else {
      if (args.empty()) throw Usage{"name a command: " + commandNames()};
      status = dispatch(args, env, out);
    }
  } catch (const Usage& usage) {
    out.error(usage.message + " (cardtool --help tells more)");
    return kExitUsage;
  } catch (const RefusedOutput& refused) {
    out.error(refused.message);
    return kExitUsage;
  }
  out.flush();
  return status;
}

}  // namespace cardtool

// krnctl: the command-line tool for Karnhold's stored formats. Commands and
// their JSON form are described in the README; the work is in commands.h.
//
// Exit codes: 0 success, 1 a file is missing, damaged or wrong, or a setting
// is refused (one line on stderr naming it), 2 the command line itself is wrong.
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tools/krnctl/commands.h"
#include "tools/krnctl/config_commands.h"

namespace {

constexpr char kUsage[] =
    "usage: krnctl dump [--index] FILE | krnctl encode JSON_FILE OUT_FILE | krnctl --help\n"
    "       krnctl show | server | dir | client | log ... (krnctl COMMAND --help)\n";

constexpr char kHelp[] =
    "\n"
    "  dump FILE                  print the variant tree in a stream file (such as Config.bin) as JSON\n"
    "  dump --index FILE          print a local index file as JSON\n"
    "  encode JSON_FILE OUT_FILE  write the tree a JSON document describes as a stream file\n"
    "\n"
    "Settings in Config.bin of the data folder (KRN_DATA_DIR when set), as the configurator KRN makes them:\n"
    "  show                                      print the settings\n"
    "  server --port N [--storage DIR]           port and storage root of this computer's backup server\n"
    "  dir add PATH [--ignore-files LIST] [--ignore-exts LIST]\n"
    "                                            watch a folder (LIST: names separated by ';')\n"
    "  dir remove PATH                           stop watching a folder\n"
    "  client add HOST PORT [--speed max|1mb|100kb]\n"
    "                                            send this computer's files to a backup server\n"
    "  client remove HOST                        stop sending to a backup server\n"
    "  log [-n N]                                the newest N messages of the service log (20)\n"
    "\n"
    "Exit codes: 0 done, 1 a file is missing, damaged or not what it should be, or a folder, port or host\n"
    "is refused (then nothing is written), 2 wrong command line.\n";

// The configuration commands' own help, shown by COMMAND --help.
constexpr char kShowHelp[] =
    "usage: krnctl show\n"
    "Prints the settings stored in Config.bin: the backup server on this computer, the watched folders with\n"
    "their exclusion lists, and the backup servers that receive this computer's files.\n";
constexpr char kServerHelp[] =
    "usage: krnctl server --port N [--storage DIR]\n"
    "Sets the port of this computer's backup server (clamped to 1..65535) and, when given, the folder under\n"
    "which it stores the files of its clients (an existing folder, absolute path).\n";
constexpr char kDirHelp[] =
    "usage: krnctl dir add PATH [--ignore-files LIST] [--ignore-exts LIST]\n"
    "       krnctl dir remove PATH\n"
    "add watches an existing folder (absolute path) and backs up what it holds. LIST is ';'-separated;\n"
    "letters A-Z are lower-cased and blanks at both ends dropped. A new folder gets the lists\n"
    "  --ignore-files \"release;debug;.svn;__history;__recovery\" --ignore-exts \"tmp;obj;tds;ild;ils;ilf;ilc\"\n"
    "unless given; a folder already watched keeps the lists not given. remove stops watching a folder.\n";
constexpr char kClientHelp[] =
    "usage: krnctl client add HOST PORT [--speed max|1mb|100kb]\n"
    "       krnctl client remove HOST\n"
    "add sends this computer's files to the backup server HOST (name or IPv4 address) on PORT (clamped to\n"
    "1..65535), at most at the speed given (default 1mb: one megabyte a second); a host already there is\n"
    "changed. remove stops sending to HOST.\n";
constexpr char kLogHelp[] =
    "usage: krnctl log [-n N]\n"
    "Prints the newest N messages of the service log ServiceLog.txt, newest first (default 20).\n";

// Control characters in a name or message would break the one-line report.
std::string OneLine(std::string_view text) {
  // Bytes 0x80 and above pass unchanged because the test works on the unsigned value, so UTF-8
  // names survive; for example "a\nb" becomes "a?b" and "é" stays as it is.
  std::string out(text);
  for (char& c : out) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) c = '?';
  }
  return out;
}

// Writes the problem, then kUsage, to stderr and returns exit code 2, so every parser can end with
// return UsageError(...).
int UsageError(const std::string& problem) {
  std::fprintf(stderr, "krnctl: %s\n%s", OneLine(problem).c_str(), kUsage);
  return 2;
}

// On failure, output is discarded and only the file and the reason reach stderr, with exit 1; on
// success, output goes to stdout unchanged.
int Report(bool ok, const krnctl::Failure& failure, const std::string& output) {
  if (!ok) {
    std::fprintf(stderr, "krnctl: %s: %s\n", OneLine(failure.file).c_str(), OneLine(failure.what).c_str());
    return 1;
  }
  if (!output.empty() && std::fwrite(output.data(), 1, output.size(), stdout) != output.size()) {
    std::fprintf(stderr, "krnctl: standard output: cannot be written\n");
    return 1;
  }
  // The flush is checked separately because a buffered write can succeed in fwrite and fail only
  // here, for example on a closed pipe, which must still give exit 1.
  if (std::fflush(stdout) != 0) {
    std::fprintf(stderr, "krnctl: standard output: cannot be written\n");
    return 1;
  }
  return 0;
}

bool IsHelp(const std::string& arg) { return arg == "--help" || arg == "-h"; }

int Help(const char* text) {
  std::fputs(text, stdout);
  return 0;
}

// A changed Config.bin: where it was written, and any warning on stderr.
int ReportChange(bool ok, const krnctl::Failure& failure, const krnctl::ConfigReport& report) {
  // The warning is printed only when the change succeeded, and it comes before the "saved" line; a
  // failed change gets no warning.
  if (ok && !report.warning.empty()) std::fprintf(stderr, "krnctl: warning: %s\n", OneLine(report.warning).c_str());
  // report.written names the file saved; on failure an empty string is passed, so Report prints
  // nothing on stdout.
  return Report(ok, failure, ok ? "saved " + report.written + "\n" : std::string());
}

// The value after an option at args[i]; false when there is none.
bool OptionValue(const std::vector<std::string>& args, size_t& i, std::optional<std::string>& value) {
  // A repeated option fails because value is already set, and an option as the last argument fails
  // because nothing follows it; either case becomes a usage error.
  if (i + 1 >= args.size() || value) return false;
  // Advances i onto the value so the caller's ++i skips it: with {"server","--port","80"} and i=1,
  // port becomes "80", i becomes 2, and the loop ends at 3.
  value = args[++i];
  return true;
}

int ServerCommand(const std::vector<std::string>& args) {
  std::optional<std::string> port;
  std::optional<std::string> storage;
  // Index 0 is the command name; a --help that is consumed as an option's value (as in --port
  // --help) becomes the value, not a help request.
  for (size_t i = 1; i < args.size(); ++i) {
    if (IsHelp(args[i])) return Help(kServerHelp);
    const bool known = args[i] == "--port" ? OptionValue(args, i, port)
                       : args[i] == "--storage" ? OptionValue(args, i, storage)
                                                : false;
    if (!known) return UsageError("server takes --port N and optionally --storage DIR, once each");
  }
  // Only the port is required; an absent --storage reaches SetServer as an empty optional.
  if (!port) return UsageError("server needs --port N");
  krnctl::Failure failure;
  krnctl::ConfigReport report;
  // The port stays a string here; any parsing or clamping is left to SetServer.
  return ReportChange(krnctl::SetServer(*port, storage, report, failure), failure, report);
}

int DirCommand(const std::vector<std::string>& args) {
  // A --help anywhere, even where PATH or a LIST would go, shows the dir help instead of changing
  // anything.
  for (const std::string& arg : args) {
    if (IsHelp(arg)) return Help(kDirHelp);
  }
  krnctl::Failure failure;
  krnctl::ConfigReport report;
  // remove accepts exactly one PATH; "dir remove A B" falls through to the add check below and is
  // a usage error.
  if (args.size() == 3 && args[1] == "remove") {
    return ReportChange(krnctl::RemoveDir(args[2], report, failure), failure, report);
  }
  if (args.size() < 3 || args[1] != "add") return UsageError("dir takes add PATH [options] or remove PATH");
  std::optional<std::string> files;
  std::optional<std::string> exts;
  // Options start after PATH at index 3, so PATH itself is never read as an option.
  for (size_t i = 3; i < args.size(); ++i) {
    const bool known = args[i] == "--ignore-files"  ? OptionValue(args, i, files)
                       : args[i] == "--ignore-exts" ? OptionValue(args, i, exts)
                                                    : false;
    if (!known) return UsageError("dir add takes PATH, then --ignore-files LIST and --ignore-exts LIST, once each");
  }
  return ReportChange(krnctl::AddDir(args[2], files, exts, report, failure), failure, report);
}

int ClientCommand(const std::vector<std::string>& args) {
  for (const std::string& arg : args) {
    if (IsHelp(arg)) return Help(kClientHelp);
  }
  krnctl::Failure failure;
  krnctl::ConfigReport report;
  if (args.size() == 3 && args[1] == "remove") {
    return ReportChange(krnctl::RemoveClient(args[2], report, failure), failure, report);
  }
  if (args.size() < 4 || args[1] != "add") return UsageError("client takes add HOST PORT [--speed S] or remove HOST");
  // Used when --speed is absent, which matches the default named in kClientHelp.
  krnctl::SpeedChoice speed = krnctl::SpeedChoice::kOneMegabyte;
  if (args.size() != 4) {
    // Only the exact shape HOST PORT --speed S is accepted, so the option cannot come before HOST
    // or PORT.
    if (args.size() != 6 || args[4] != "--speed") return UsageError("client add takes HOST PORT [--speed S]");
    if (args[5] == "max") {
      speed = krnctl::SpeedChoice::kMaximum;
    } else if (args[5] == "1mb") {
      speed = krnctl::SpeedChoice::kOneMegabyte;
    } else if (args[5] == "100kb") {
      speed = krnctl::SpeedChoice::kHundredKilobytes;
    } else {
      return UsageError("--speed is one of max, 1mb, 100kb");
    }
  }
  return ReportChange(krnctl::AddClient(args[2], args[3], speed, report, failure), failure, report);
}

int LogCommand(const std::vector<std::string>& args) {
  int count = 20;
  // Help is recognised here only as the sole argument; "log -n --help" is rejected by the digit
  // check.
  if (args.size() == 2 && IsHelp(args[1])) return Help(kLogHelp);
  if (args.size() == 3 && args[1] == "-n") {
    const std::string& n = args[2];
    // Digits only and at most nine of them, so the largest value, 999999999, fits in an int and
    // stoi cannot throw; "0" and leading zeros are accepted.
    if (n.empty() || n.size() > 9 || n.find_first_not_of("0123456789") != std::string::npos) {
      return UsageError("-n takes a whole number of messages");
    }
    count = std::stoi(n);
  } else if (args.size() != 1) {
    return UsageError("log takes at most -n N");
  }
  krnctl::Failure failure;
  std::string output;
  return Report(krnctl::ShowLog(count, output, failure), failure, output);
}

}  // namespace

int main(int argc, char** argv) {
  // argv[0], the program name, is left out, so args[0] is the command.
  const std::vector<std::string> args(argv + 1, argv + argc);
  krnctl::Failure failure;
  std::string output;

  // The full help is shown only when --help or -h is the sole argument; "krnctl --help x" reaches
  // the unknown-command error.
  if (args.size() == 1 && (args[0] == "--help" || args[0] == "-h")) {
    std::fputs(kUsage, stdout);
    std::fputs(kHelp, stdout);
    return 0;
  }
  if (args.empty()) return UsageError("no command given");
  const std::string& command = args[0];
  if (command == "dump") {
    // A lone "dump --index" is refused instead of being read as a file named --index.
    if (args.size() == 2 && args[1] != "--index") {
      return Report(krnctl::DumpTreeFile(args[1], output, failure), failure, output);
    }
    if (args.size() == 3 && args[1] == "--index") {
      return Report(krnctl::DumpIndexFile(args[2], output, failure), failure, output);
    }
    return UsageError("dump takes one FILE, optionally after --index");
  }
  if (command == "encode") {
    if (args.size() != 3) return UsageError("encode takes JSON_FILE and OUT_FILE");
    // encode writes only its output file, so output stays empty and success prints nothing.
    return Report(krnctl::EncodeFile(args[1], args[2], failure), failure, output);
  }
  if (command == "show") {
    if (args.size() == 2 && IsHelp(args[1])) return Help(kShowHelp);
    if (args.size() != 1) return UsageError("show takes no arguments");
    return Report(krnctl::ShowConfig(output, failure), failure, output);
  }
  // These commands get the whole argument list and parse it from index 1 themselves.
  if (command == "server") return ServerCommand(args);
  if (command == "dir") return DirCommand(args);
  if (command == "client") return ClientCommand(args);
  if (command == "log") return LogCommand(args);
  // The unknown name goes through OneLine in UsageError, so control characters in it print as '?'.
  return UsageError("unknown command \"" + command + "\"");
}

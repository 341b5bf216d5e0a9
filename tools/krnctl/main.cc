// krnctl: the command-line tool for Karnhold's stored formats. Commands and
// their JSON form are described in the README; the work is in commands.h.
//
// Exit codes: 0 success, 1 a file is missing, damaged or wrong (one line on
// stderr naming it), 2 the command line itself is wrong.
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "tools/krnctl/commands.h"

namespace {

constexpr char kUsage[] =
    "usage: krnctl dump [--index] FILE | krnctl encode JSON_FILE OUT_FILE | krnctl --help\n";

constexpr char kHelp[] =
    "\n"
    "  dump FILE                  print the variant tree in a stream file (such as Config.bin) as JSON\n"
    "  dump --index FILE          print a local index file as JSON\n"
    "  encode JSON_FILE OUT_FILE  write the tree a JSON document describes as a stream file\n"
    "\n"
    "Exit codes: 0 done, 1 a file is missing, damaged or not what it should be, 2 wrong command line.\n";

// Control characters in a name or message would break the one-line report.
std::string OneLine(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) c = '?';
  }
  return out;
}

int UsageError(const std::string& problem) {
  std::fprintf(stderr, "krnctl: %s\n%s", OneLine(problem).c_str(), kUsage);
  return 2;
}

int Report(bool ok, const krnctl::Failure& failure, const std::string& output) {
  if (!ok) {
    std::fprintf(stderr, "krnctl: %s: %s\n", OneLine(failure.file).c_str(), OneLine(failure.what).c_str());
    return 1;
  }
  if (!output.empty() && std::fwrite(output.data(), 1, output.size(), stdout) != output.size()) {
    std::fprintf(stderr, "krnctl: standard output: cannot be written\n");
    return 1;
  }
  if (std::fflush(stdout) != 0) {
    std::fprintf(stderr, "krnctl: standard output: cannot be written\n");
    return 1;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  krnctl::Failure failure;
  std::string output;

  if (args.size() == 1 && (args[0] == "--help" || args[0] == "-h")) {
    std::fputs(kUsage, stdout);
    std::fputs(kHelp, stdout);
    return 0;
  }
  if (args.empty()) return UsageError("no command given");
  const std::string& command = args[0];
  if (command == "dump") {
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
    return Report(krnctl::EncodeFile(args[1], args[2], failure), failure, output);
  }
  return UsageError("unknown command \"" + command + "\"");
}

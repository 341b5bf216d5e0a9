// KRN_Serv: the Karnhold backup service. Without arguments it runs in the
// foreground, as systemd starts it; --install and --uninstall manage its
// systemd unit.
#include <cstdio>
#include <exception>
#include <string>

#include "platform/platform.h"
#include "runtime/threads.h"
#include "service/MainSrvUnit.h"
#include "service/ServiceInstall.h"

#ifndef KRN_VERSION
// Used only when the build does not define KRN_VERSION; --version prints it.
#define KRN_VERSION "unknown"
#endif

namespace {

enum class Mode { kRun, kInstall, kUninstall, kHelp, kVersion };

// unitDir always has a default, so unitDirGiven is what tells ParseArguments that --unit-dir was
// given.
struct Options {
  Mode mode = Mode::kRun;
  std::string unitDir = service_install::kDefaultUnitDir;
  bool unitDirGiven = false;
};

constexpr char kUsage[] =
    "Usage: KRN_Serv [--install | --uninstall] [--unit-dir DIR]\n"
    "Runs the Karnhold backup service in the foreground, as systemd starts it.\n"
    "SIGTERM or SIGINT stops it; SIGPWR counts as a system shutdown.\n"
    "\n"
    "  --install         write the systemd unit KRN_Service.service and exit\n"
    "  --uninstall       remove the systemd unit and exit\n"
    "  --unit-dir DIR    folder of the unit (default /etc/systemd/system)\n"
    "  -h, --help        show this help and exit\n"
    "  -V, --version     show the version and exit\n"
    "\n"
    "The data folder (Config.bin, ServiceLog.txt, the local index) is\n"
    "$KRN_DATA_DIR when set, else /var/lib/KRN/, else ~/.local/share/KRN/.\n";

// An argument as it may be shown on a terminal: control bytes made visible.
std::string Printable(const std::string& text) {
  // Each byte below 0x20, and 0x7F, becomes '?': "a\x1b[b" is shown as "a?[b".
  std::string shown;
  for (char c : text) shown.push_back(static_cast<unsigned char>(c) < 0x20 || c == 0x7F ? '?' : c);
  return shown;
}

// Parses the command line; on a mistake prints one line and returns false.
bool ParseArguments(int argc, char** argv, Options& options) {
  bool modeGiven = false;
  // Repeating the same mode (--install --install) is accepted; a different mode after the first
  // fails on the later argument.
  auto setMode = [&](Mode mode, const std::string& argument) {
    if (modeGiven && options.mode != mode) {
      std::fprintf(stderr, "KRN_Serv: %s cannot be combined with the other options given\n",
                   Printable(argument).c_str());
      return false;
    }
    options.mode = mode;
    modeGiven = true;
    return true;
  };
  for (int i = 1; i < argc; ++i) {
    const std::string argument = argv[i];
    if (argument == "-h" || argument == "--help") {
      options.mode = Mode::kHelp;
      return true;  // help wins over anything else on the line
    }
    // Also returns at once, so arguments after it are not parsed: "-V --bogus" prints the version,
    // while "--bogus -V" fails at --bogus.
    if (argument == "-V" || argument == "--version") {
      options.mode = Mode::kVersion;
      return true;
    }
    if (argument == "--install") {
      if (!setMode(Mode::kInstall, argument)) return false;
    } else if (argument == "--uninstall") {
      if (!setMode(Mode::kUninstall, argument)) return false;
    } else if (argument == "--unit-dir" || argument.rfind("--unit-dir=", 0) == 0) {
      if (argument == "--unit-dir") {
        if (i + 1 >= argc) {
          std::fprintf(stderr, "KRN_Serv: --unit-dir needs a folder\n");
          return false;
        }
        // The next argument is taken as the folder even when it starts with "--".
        options.unitDir = argv[++i];
      } else {
        options.unitDir = argument.substr(std::string("--unit-dir=").size());
      }
      // Both "--unit-dir=" and an empty next argument end here.
      if (options.unitDir.empty()) {
        std::fprintf(stderr, "KRN_Serv: --unit-dir needs a folder\n");
        return false;
      }
      options.unitDirGiven = true;
    } else {
      std::fprintf(stderr, "KRN_Serv: unknown argument '%s' (see KRN_Serv --help)\n", Printable(argument).c_str());
      return false;
    }
  }
  // Checked after the loop because --unit-dir may come before the mode that allows it.
  if (options.unitDirGiven && options.mode == Mode::kRun) {
    std::fprintf(stderr, "KRN_Serv: --unit-dir goes with --install or --uninstall\n");
    return false;
  }
  return true;
}

int32_t ServiceThreadMain(void* param) {
  try {
    // Any exception is caught here so it cannot leave the thread; the routine always returns 0,
    // and main does not read that code.
    static_cast<TKRN_Service*>(param)->ServiceExecute();
  } catch (...) {
    // The loop drops its own exceptions; this is only the log line before it.
  }
  return 0;
}

// Writes the unit file, then lets the service fill in its description and display name; a write
// failure prints the system's error text and returns 1.
int Install(TKRN_Service& service, const std::string& unitDir) {
  const std::string unitFile = service_install::UnitFilePath(unitDir);
  const std::string executable = platform::ExecutablePath();
  if (!service_install::WriteUnit(unitDir, executable)) {
    std::fprintf(stderr, "KRN_Serv: cannot write %s: %s\n", unitFile.c_str(), platform::LastErrorText().c_str());
    return 1;
  }
  // As the service manager's after-install event would: the record exists,
  // now it gets its description and display name.
  service.ServiceAfterInstall(unitFile);
  std::printf("Installed %s: wrote %s (runs %s)\n", TKRN_Service::kServiceName, unitFile.c_str(), executable.c_str());
  std::printf("Start it at boot and now with: systemctl daemon-reload && systemctl enable --now %s\n",
              TKRN_Service::kServiceName);
  return 0;
}

int Uninstall(const std::string& unitDir) {
  const std::string unitFile = service_install::UnitFilePath(unitDir);
  {
    // In its own block so the probe is closed before RemoveUnit; a missing unit file counts as
    // success, so uninstalling twice returns 0 both times.
    platform::ScopedFile existing(platform::OpenFileR(unitFile));
    if (!existing.IsOpen()) {
      std::printf("%s is not installed: there is no %s\n", TKRN_Service::kServiceName, unitFile.c_str());
      return 0;
    }
  }
  if (!service_install::RemoveUnit(unitDir)) {
    std::fprintf(stderr, "KRN_Serv: cannot remove %s: %s\n", unitFile.c_str(), platform::LastErrorText().c_str());
    return 1;
  }
  std::printf("Removed %s: deleted %s\n", TKRN_Service::kServiceName, unitFile.c_str());
  std::printf("Let systemd forget it with: systemctl daemon-reload\n");
  return 0;
}

}  // namespace

// Exit codes: 2 for a bad command line, 1 for a failure, 0 otherwise.
int main(int argc, char** argv) {
  Options options;
  if (!ParseArguments(argc, argv, options)) return 2;
  if (options.mode == Mode::kHelp) {
    std::fputs(kUsage, stdout);
    return 0;
  }
  if (options.mode == Mode::kVersion) {
    std::printf("KRN_Serv (Karnhold) %s\n", KRN_VERSION);
    return 0;
  }

  // Before anything can take long: a stop request from now on is a clean stop.
  if (options.mode == Mode::kRun) platform::InstallStopSignals();
  platform::InitUserLocale();

  int code = 0;
  try {
    // Built for every mode, uninstall included, so a constructor that throws ends in the catch
    // below with code 1.
    MainSrvUnit unit;
    TKRN_Service service(unit);
    switch (options.mode) {
      case Mode::kInstall:
        code = Install(service, options.unitDir);
        break;
      case Mode::kUninstall:
        code = Uninstall(options.unitDir);
        break;
      default: {
        // The service runs on its own MThread while main blocks in Wait(-1) until ServiceExecute
        // returns; the run then ends with code 0.
        MThread serviceThread;
        if (!serviceThread.Start(&service, ServiceThreadMain, false)) {
          LogMessage(MString("Service thread could not be started"), true);
          code = 1;
        } else {
          serviceThread.Wait(-1);
        }
        break;
      }
    }
  } catch (const std::exception& failure) {
    // A start-up failure is not a clean run: systemd must see it.
    std::fprintf(stderr, "KRN_Serv: %s\n", failure.what());
    code = 1;
  } catch (...) {
    std::fprintf(stderr, "KRN_Serv: unexpected failure\n");
    code = 1;
  }
  return code;
}

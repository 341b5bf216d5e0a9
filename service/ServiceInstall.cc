#include "service/ServiceInstall.h"

#include <cstdint>
#include <sstream>

#include "platform/platform.h"

namespace service_install {

namespace {

// Replaces the file whole through a neighbour, so that systemd never reads
// half a unit.
bool WriteWhole(const std::string& path, const std::string& text) {
  const std::string temporary = path + ".new";
  bool written = false;
  {
    platform::ScopedFile file(platform::CreateFileRW(temporary));
    if (!file.IsOpen()) return false;
    written = platform::WriteFile(file.Get(), text.data(), static_cast<int64_t>(text.size())) ==
                  static_cast<int64_t>(text.size()) &&
              platform::SyncFile(file.Get());
  }
  if (written && platform::ReplaceFile(temporary, path)) return true;
  platform::RemoveFile(temporary);
  return false;
}

bool ReadWhole(const std::string& path, std::string& text) {
  platform::ScopedFile file(platform::OpenFileR(path));
  int64_t size = 0;
  if (!file.IsOpen() || !platform::FileSize(file.Get(), size) || size < 0 || size > (1 << 20)) return false;
  text.assign(static_cast<size_t>(size), '\0');
  return platform::ReadFile(file.Get(), text.data(), size) == size;
}

// The ExecStart form of a path: quoted, with the characters systemd treats
// specially inside quotes escaped.
std::string QuoteForExecStart(const std::string& path) {
  std::string quoted = "\"";
  for (char c : path) {
    if (c == '\\' || c == '"') quoted.push_back('\\');
    if (c == '%') quoted.push_back('%');  // a specifier otherwise
    quoted.push_back(c);
  }
  quoted.push_back('"');
  return quoted;
}

}  // namespace

std::string UnitFilePath(const std::string& unitDir) {
  std::string path = unitDir;
  if (path.empty() || path.back() != '/') path.push_back('/');
  return path + kUnitFileName;
}

std::string UnitText(const std::string& executable) {
  if (executable.empty() || executable.front() != '/') return std::string();
  for (unsigned char c : executable)
    if (c < 0x20 || c == 0x7F) return std::string();
  std::ostringstream text;
  text << "[Unit]\n"
       << "Description=KRN_Service\n"
       << "Wants=network-online.target\n"
       << "After=network-online.target\n"
       << "\n"
       << "[Service]\n"
       << "Type=simple\n"
       << "ExecStart=" << QuoteForExecStart(executable) << "\n"
       << "KillSignal=SIGTERM\n"
       << "TimeoutStopSec=30\n"
       << "\n"
       << "[Install]\n"
       << "WantedBy=multi-user.target\n";
  return text.str();
}

bool WriteUnit(const std::string& unitDir, const std::string& executable) {
  const std::string text = UnitText(executable);
  return !text.empty() && WriteWhole(UnitFilePath(unitDir), text);
}

bool ApplyDescription(const std::string& unitFile) {
  std::string text;
  if (!ReadWhole(unitFile, text)) return false;
  std::istringstream in(text);
  std::string out;
  std::string line;
  bool inUnitSection = false;
  bool described = false;
  while (std::getline(in, line)) {
    if (!line.empty() && line.front() == '[') {
      inUnitSection = line == "[Unit]";
      out += line + "\n";
      // Right below the header, in place of any earlier values.
      if (inUnitSection && !described) {
        out += std::string("Description=") + kDescription + "\n" + "X-DisplayName=" + kDisplayName + "\n";
        described = true;
      }
      continue;
    }
    if (inUnitSection && (line.rfind("Description=", 0) == 0 || line.rfind("X-DisplayName=", 0) == 0)) continue;
    out += line + "\n";
  }
  if (!described) return false;  // no [Unit] section: not a unit we wrote
  return WriteWhole(unitFile, out);
}

bool RemoveUnit(const std::string& unitDir) { return platform::RemoveFile(UnitFilePath(unitDir)); }

}  // namespace service_install

// krnctl's configuration commands: the settings of the configurator's
// windows, for machines without a desktop. They work on Config.bin and
// ServiceLog.txt in the data folder (KRN_DATA_DIR when set), through the
// same rules as the windows (configurator/config_document.h): hosts and
// lists trimmed, lists lower-cased in A-Z, ports clamped to 1..65535, only
// existing folders kept, a folder or host given twice stored once.
//
// Each command reads the whole document, changes what it names, and writes
// the whole document back in one step. On failure it fills a Failure (the
// subject and one line of what is wrong) and writes nothing. A missing
// Config.bin starts from the window's design values (port 4321, nothing
// else); one that cannot be decoded is refused rather than overwritten.
#pragma once

#include <optional>
#include <string>

#include "tools/krnctl/commands.h"

namespace krnctl {

// Speed choices of a server, as the servers window offers them.
enum class SpeedChoice { kMaximum = 0, kOneMegabyte = 1, kHundredKilobytes = 2 };

// What a changing command has to tell besides success: the file written and
// a warning (empty when none) such as the one about folders without servers.
struct ConfigReport {
  std::string written;  // the path of Config.bin
  std::string warning;
};

// The document as readable text (settings, folders, servers).
[[nodiscard]] bool ShowConfig(std::string& text, Failure& failure);

// The local backup server: port (a whole number, clamped to 1..65535) and,
// when given, the storage root (an existing folder, absolute path).
[[nodiscard]] bool SetServer(const std::string& port, const std::optional<std::string>& storage,
                             ConfigReport& report, Failure& failure);

// Watches folder (an existing folder, absolute path; a trailing '/' is
// dropped). A new folder gets the lists given, else the defaults of a new
// grid row; a folder already watched keeps the lists not given.
[[nodiscard]] bool AddDir(const std::string& folder, const std::optional<std::string>& ignoreFiles,
                          const std::optional<std::string>& ignoreExts, ConfigReport& report, Failure& failure);
// Stops watching folder; fails for a folder that is not watched.
[[nodiscard]] bool RemoveDir(const std::string& folder, ConfigReport& report, Failure& failure);

// Adds the backup server host (trimmed) on port (clamped to 1..65535), or
// changes it when it is already there.
[[nodiscard]] bool AddClient(const std::string& host, const std::string& port, SpeedChoice speed,
                             ConfigReport& report, Failure& failure);
// Removes the backup server host (trimmed); fails for an unknown host.
[[nodiscard]] bool RemoveClient(const std::string& host, ConfigReport& report, Failure& failure);

// The newest count messages of ServiceLog.txt, newest first (the service
// writes the newest line first), one a line.
[[nodiscard]] bool ShowLog(int count, std::string& text, Failure& failure);

}  // namespace krnctl

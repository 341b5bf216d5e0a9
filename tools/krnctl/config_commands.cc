/*
 * Carries out krnctl's configuration commands against the configurator's data folder. A command
 * that edits first checks its arguments, then opens a session on the data folder and loads the
 * controls as the main window would (the design defaults when Config.bin does not exist yet). It
 * then changes the controls and saves them through Store, which maps SaveControls' status to a
 * Failure or a ConfigReport. ShowConfig and ShowLog only read. Failures found before any save end
 * with kNothingWritten, and each command reports std::bad_alloc as "out of memory".
 */
#include "tools/krnctl/config_commands.h"

#include <new>
#include <vector>

#include "configurator/config_document.h"
#include "foundation/basics.h"
#include "platform/filesystem.h"
#include "platform/platform.h"

namespace krnctl {

namespace {

// The suffix added to the failures that occur before anything is saved.
constexpr char kNothingWritten[] = "; nothing was written";

bool Fail(Failure& failure, const std::string& subject, const std::string& what) {
  failure = {subject, what};
  return false;
}

std::string Utf8(const MString& text) { return text.ToUtf8(); }
MString Text(const std::string& utf8) { return MString::FromUtf8(utf8); }

// Names on a terminal line: a control character would break the listing.
std::string Printable(const MString& text) {
  std::string out = Utf8(text);
  for (char& c : out) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) c = '?';
  }
  return out;
}

bool OpenSession(MConfigSession& session, Failure& failure) {
  const MString folder = DataFolderPath();
  // An empty path from DataFolderPath is taken to mean that the folder could neither be found nor
  // created. InitConfigSession sets up the session whose ConfigPath and LogPath the commands use.
  if (folder.IsEmpty()) return Fail(failure, "data folder", "cannot be found or created");
  InitConfigSession(session, folder);
  return true;
}

// The controls as the main window shows them after opening.
bool LoadControls(MConfigSession& session, ConfigControls& controls, Failure& failure) {
  if (!OpenSession(session, failure)) return false;
  // A missing Config.bin is not an error: the design defaults are edited and saved as a new
  // document. An existing file that will not load fails instead, so that it is never overwritten
  // with defaults.
  if (!platform::EntryExists(Utf8(session.ConfigPath))) {
    controls = DesignControls();
    return true;
  }
  if (!LoadConfig(session)) {
    return Fail(failure, Utf8(session.ConfigPath),
                std::string("cannot be read as a configuration document") + kNothingWritten);
  }
  controls = DocumentToControls(session.ConfigTree);
  return true;
}

bool Store(MConfigSession& session, const ConfigControls& controls, ConfigReport& report, Failure& failure) {
  const SaveResult saved = SaveControls(session, controls);
  switch (saved.status) {
    case SaveStatus::kSaved:
      break;
    // kBadPort means the port text in the controls is not a whole number, so the message points to
    // the server command for setting one.
    case SaveStatus::kBadPort:
      return Fail(failure, Utf8(session.ConfigPath),
                  "holds a port that is not a whole number (" + Utf8(saved.error) +
                      "); set one with krnctl server --port N" + kNothingWritten);
    case SaveStatus::kWriteFailed:
      return Fail(failure, Utf8(session.ConfigPath),
                  "cannot be written (no permission, or the disk is full); it was left as it was");
  }
  // report.written is set only after a successful save; the warning is added when SaveControls
  // flags watched folders with no server to receive them.
  report.written = Utf8(session.ConfigPath);
  if (saved.warnNoServers) {
    report.warning = "folders are watched but no backup server receives them (add one with krnctl client add)";
  }
  return true;
}

bool ParsePort(const std::string& text, int32_t& port, Failure& failure) {
  // Text that StrToInt rejects fails under the text itself. The parsed number goes through
  // ClampPort before it is used.
  if (!StrToInt(Text(text), port)) return Fail(failure, text, std::string("not a port number") + kNothingWritten);
  port = ClampPort(port);
  return true;
}

// The folder as it will be stored: an absolute path without a trailing '/'.
std::string FolderKey(const std::string& path) {
  std::string key = path;
  while (key.size() > 1 && key.back() == '/') key.pop_back();
  return key;
}

bool CheckFolder(const std::string& path, Failure& failure) {
  if (path.empty() || path[0] != '/') {
    return Fail(failure, path, std::string("not an absolute path") + kNothingWritten);
  }
  platform::EntryInfo info;
  // Any failure of GetEntryInfo is reported as "no such folder".
  if (!platform::GetEntryInfo(path, info)) return Fail(failure, path, std::string("no such folder") + kNothingWritten);
  if (info.kind != platform::EntryKind::kFolder) {
    return Fail(failure, path, std::string("not a folder") + kNothingWritten);
  }
  return true;
}

void AppendLine(std::string& text, const std::string& line) {
  text += line;
  text += '\n';
}

}  // namespace

bool ShowConfig(std::string& text, Failure& failure) {
  try {
    MConfigSession session;
    if (!OpenSession(session, failure)) return false;
    const std::string path = Utf8(session.ConfigPath);
    // A missing Config.bin is shown as an empty configuration, not as a failure.
    if (!platform::EntryExists(path)) {
      AppendLine(text, "Config.bin: " + path + " (missing: nothing is configured)");
      return true;
    }
    if (!LoadConfig(session)) return Fail(failure, path, "cannot be read as a configuration document");
    MVarArray& tree = session.ConfigTree;
    AppendLine(text, "Config.bin: " + path);

    MVarArray& server = tree.Child(MVariant(kKeyServer));
    // FindChild is passed false to tell an absent key from one that is present, so that an absent
    // key prints as "(not set)".
    const bool hasPort = server.FindChild(MVariant(kKeyPort), false) >= 0;
    const bool hasRoot = server.FindChild(MVariant(kKeyStorageRoot), false) >= 0;
    AppendLine(text, "Backup server on this computer");
    AppendLine(text, "  port: " + (hasPort ? Printable(server.Child(MVariant(kKeyPort)).Value.ToString())
                                           : std::string("(not set)")));
    AppendLine(text, "  storage root: " + (hasRoot ? Printable(server.Child(MVariant(kKeyStorageRoot)).Value.ToString())
                                                   : std::string("(not set)")));

    // Each watched folder's key is its path, and its children hold the two ignore lists.
    MVarArray& dirs = tree.Child(MVariant(kKeyDirs));
    AppendLine(text, "Watched folders: " + std::to_string(dirs.Count()));
    for (int32_t i = 0; i < dirs.Count(); ++i) {
      MVarArray& dir = dirs.ChildAt(i);
      AppendLine(text, "  " + Printable(dir.Key.ToString()));
      AppendLine(text, "    ignore files: " + Printable(dir.Child(MVariant(kKeyIgnoreFiles)).Value.ToString()));
      AppendLine(text, "    ignore extensions: " + Printable(dir.Child(MVariant(kKeyIgnoreExts)).Value.ToString()));
    }

    // Each client's key is the host and its value the port; the speed code is printed together
    // with its SpeedChoiceText.
    MVarArray& clients = tree.Child(MVariant(kKeyClients));
    AppendLine(text, "Backup servers: " + std::to_string(clients.Count()));
    for (int32_t i = 0; i < clients.Count(); ++i) {
      MVarArray& client = clients.ChildAt(i);
      const int32_t speed = client.Child(MVariant(kKeySpeed)).Value.ToInt();
      AppendLine(text, "  " + Printable(client.Key.ToString()) + " port " + std::to_string(client.Value.ToInt()) +
                           ", speed " + std::to_string(speed) + " (" + Utf8(SpeedChoiceText(speed)) + ")");
    }
    return true;
  } catch (const std::bad_alloc&) {
    return Fail(failure, "Config.bin", "out of memory");
  }
}

// The port and the folder are checked before the configuration is loaded, so that a bad argument
// leaves everything as it was. Without storage, the stored root is kept.
bool SetServer(const std::string& port, const std::optional<std::string>& storage, ConfigReport& report,
               Failure& failure) {
  try {
    int32_t value = 0;
    if (!ParsePort(port, value, failure)) return false;
    std::string root;
    if (storage) {
      root = FolderKey(*storage);
      if (!CheckFolder(root, failure)) return false;
    }
    MConfigSession session;
    ConfigControls controls;
    if (!LoadControls(session, controls, failure)) return false;
    controls.portText = MString::FromInt64(value);
    if (storage) controls.storageRoot = Text(root);
    return Store(session, controls, report, failure);
  } catch (const std::bad_alloc&) {
    return Fail(failure, "Config.bin", "out of memory");
  }
}

// The key is normalized first, so "/data/" and "/data" match the same row. When several rows
// match, the loop leaves row on the last of them. A new row starts with the default ignore lists,
// and only the options given overwrite a list.
bool AddDir(const std::string& folder, const std::optional<std::string>& ignoreFiles,
            const std::optional<std::string>& ignoreExts, ConfigReport& report, Failure& failure) {
  try {
    const std::string key = FolderKey(folder);
    if (!CheckFolder(key, failure)) return false;
    MConfigSession session;
    ConfigControls controls;
    if (!LoadControls(session, controls, failure)) return false;
    const MString path = Text(key);
    DirRow* row = nullptr;
    for (DirRow& existing : controls.dirs) {
      if (existing.folder.Equals(path)) row = &existing;
    }
    if (row == nullptr) {
      controls.dirs.push_back({path, MString(kDefaultIgnoreFiles), MString(kDefaultIgnoreExts)});
      row = &controls.dirs.back();
    }
    if (ignoreFiles) row->ignoreFiles = Text(*ignoreFiles);
    if (ignoreExts) row->ignoreExts = Text(*ignoreExts);
    return Store(session, controls, report, failure);
  } catch (const std::bad_alloc&) {
    return Fail(failure, "Config.bin", "out of memory");
  }
}

// There is no CheckFolder here, so a folder that no longer exists can still be removed. Every row
// equal to the normalized key is erased, and a failure is reported only when none is.
bool RemoveDir(const std::string& folder, ConfigReport& report, Failure& failure) {
  try {
    MConfigSession session;
    ConfigControls controls;
    if (!LoadControls(session, controls, failure)) return false;
    const MString path = Text(FolderKey(folder));
    const size_t before = controls.dirs.size();
    std::erase_if(controls.dirs, [&](const DirRow& row) { return row.folder.Equals(path); });
    if (controls.dirs.size() == before) {
      return Fail(failure, folder, std::string("not a watched folder") + kNothingWritten);
    }
    return Store(session, controls, report, failure);
  } catch (const std::bad_alloc&) {
    return Fail(failure, "Config.bin", "out of memory");
  }
}

// Hosts are compared after TrimControls on both sides. Every matching row is replaced by the new
// one, and the row is appended only when none matched. The speed is used as an index into
// SpeedChoiceAt.
bool AddClient(const std::string& host, const std::string& port, SpeedChoice speed, ConfigReport& report,
               Failure& failure) {
  try {
    const MString name = TrimControls(Text(host));
    if (name.IsEmpty()) return Fail(failure, "host", std::string("empty") + kNothingWritten);
    int32_t value = 0;
    if (!ParsePort(port, value, failure)) return false;
    MConfigSession session;
    ConfigControls controls;
    if (!LoadControls(session, controls, failure)) return false;
    const ServerRow row{name, MString::FromInt64(value), SpeedChoiceAt(static_cast<int32_t>(speed))};
    bool replaced = false;
    for (ServerRow& existing : controls.servers) {
      if (TrimControls(existing.host).Equals(name)) {
        existing = row;
        replaced = true;
      }
    }
    if (!replaced) controls.servers.push_back(row);
    return Store(session, controls, report, failure);
  } catch (const std::bad_alloc&) {
    return Fail(failure, "Config.bin", "out of memory");
  }
}

bool RemoveClient(const std::string& host, ConfigReport& report, Failure& failure) {
  try {
    MConfigSession session;
    ConfigControls controls;
    if (!LoadControls(session, controls, failure)) return false;
    const MString name = TrimControls(Text(host));
    const size_t before = controls.servers.size();
    // Every row whose trimmed host equals the name is removed.
    std::erase_if(controls.servers, [&](const ServerRow& row) { return TrimControls(row.host).Equals(name); });
    if (controls.servers.size() == before) {
      return Fail(failure, host, std::string("unknown host") + kNothingWritten);
    }
    return Store(session, controls, report, failure);
  } catch (const std::bad_alloc&) {
    return Fail(failure, "Config.bin", "out of memory");
  }
}

bool ShowLog(int count, std::string& text, Failure& failure) {
  try {
    MConfigSession session;
    if (!OpenSession(session, failure)) return false;
    std::vector<MString> lines;
    // When the log cannot be loaded, its existence decides the message: "cannot be read" when it
    // exists, "no service log yet" when it does not.
    if (!LoadLogLines(session.LogPath, lines)) {
      return Fail(failure, Utf8(session.LogPath),
                  platform::EntryExists(Utf8(session.LogPath)) ? "cannot be read" : "no service log yet");
    }
    // Lists at most count lines, in the order LoadLogLines gives them; a count of zero lists
    // nothing.
    for (size_t i = 0; i < lines.size() && i < static_cast<size_t>(count); ++i) AppendLine(text, Utf8(lines[i]));
    return true;
  } catch (const std::bad_alloc&) {
    return Fail(failure, "ServiceLog.txt", "out of memory");
  }
}

}  // namespace krnctl

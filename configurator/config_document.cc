/*
 * Converts between the window's control values (port text, storage root, folder rows, server rows)
 * and an MVarArray document with Server, Dirs and Clients sections, and reads the service log.
 * Saving runs SaveControls, then RebuildConfigTree, which calls ControlsToDocument on a scratch
 * tree and copies it into the session only when the build succeeds; WriteConfigFile then writes it
 * and clears ConfigChanged. Loading runs LoadConfig, then DocumentToControls to refill the window.
 * InitConfigSession must run first, because it sets the ConfigPath and LogPath that both
 * directions use. Log polling calls TakeLogLoadDue, which keeps lastLogLoad in the session, before
 * each LoadLogLines.
 */
#include "configurator/config_document.h"

#include <cmath>
#include <limits>
#include <new>
#include <string>
#include <string_view>

#include "fs/file_helpers.h"
#include "platform/platform.h"

// These are the values shown when no document has been loaded: the port text and the placeholder
// in the storage root field.
ConfigControls DesignControls() {
  ConfigControls controls;
  controls.portText = MString(kDesignPortText);
  controls.storageRoot = MString(kStorageRootPlaceholder);
  return controls;
}

// Must run before LoadConfig and any save, because both use the paths set here.
void InitConfigSession(MConfigSession& session, const MString& dataFolder) {
  // Without a data folder the paths stay empty: nothing loads and a save
  // fails visibly instead of landing in the working folder.
  if (dataFolder.IsEmpty()) return;
  session.ConfigPath = dataFolder + kConfigFileName;
  session.LogPath = dataFolder + kLogFileName;
  // A folder that cannot be made shows up as a failed save, which is
  // reported there; nothing useful can be said about it here.
  (void)MakePath(dataFolder);
}

// ---------------------------------------------------------------- conversions

bool StrToInt(const MString& text, int32_t& value) {
  // Only leading U+0020 spaces are skipped; any later non-digit, trailing space included, makes
  // the text invalid.
  const std::u16string_view units = text.View();
  size_t i = 0;
  while (i < units.size() && units[i] == u' ') ++i;
  bool negative = false;
  if (i < units.size() && (units[i] == u'+' || units[i] == u'-')) {
    negative = units[i] == u'-';
    ++i;
  }
  // Empty text, or text that is only spaces and a sign, is not a number.
  if (i == units.size()) return false;
  // Accumulated as a magnitude up to 2^31, which only the negative side may
  // reach; anything longer has overflowed already.
  int64_t magnitude = 0;
  for (; i < units.size(); ++i) {
    const char16_t c = units[i];
    if (c < u'0' || c > u'9') return false;
    magnitude = magnitude * 10 + (c - u'0');
    // "2147483648" reaches max+1 and leaves the loop; only the negative sign keeps it, as
    // -2147483648. "21474836480" fails inside the loop.
    if (magnitude > static_cast<int64_t>(std::numeric_limits<int32_t>::max()) + 1) return false;
  }
  if (!negative && magnitude > std::numeric_limits<int32_t>::max()) return false;
  // The magnitude is negated in 64 bits, so -2^31 fits before the narrowing cast.
  value = static_cast<int32_t>(negative ? -magnitude : magnitude);
  return true;
}

MString NotAnIntegerMessage(const MString& text) {
  // For empty text the message begins with two quotes, as the window shows for an empty port.
  return MString(u"'") + text + u"' не является допустимым целым числом";
}

int32_t ClampPort(int32_t port) {
  // 0 and negatives become 1, and values above 65535 become 65535. For example, 70000 is stored as
  // 65535.
  if (port < 1) return 1;
  if (port > 65535) return 65535;
  return port;
}

MString LowerAsciiLetters(const MString& text) {
  std::u16string units(text.View());
  for (char16_t& c : units) {
    // Only ASCII capitals are mapped, so "ТЕМП" keeps its case.
    if (c >= u'A' && c <= u'Z') c = static_cast<char16_t>(c - u'A' + u'a');
  }
  return MString::FromUnits(units.data(), static_cast<uint32_t>(units.size()));
}

MString TrimControls(const MString& text) {
  const std::u16string_view units = text.View();
  size_t first = 0;
  size_t end = units.size();
  while (first < end && units[first] <= u' ') ++first;
  while (end > first && units[end - 1] <= u' ') --end;
  return MString::FromUnits(units.data() + first, static_cast<uint32_t>(end - first));
}

namespace {

// The leading number of a choice text, read leniently (MString::ToDouble
// skips whatever precedes the first digit, sign or decimal point) and
// truncated. Compared as a double: a huge number must not be cast.
double LeadingWholeNumber(const MString& text) { return std::trunc(text.ToDouble()); }

}  // namespace

// The stored speed follows the leading number of the choice text: 1 gives the megabyte value and
// 100 the 100 KB value. Any other number, including that of the maximum choice, gives the maximum
// value.
int32_t SpeedFromChoiceText(const MString& text) {
  const double number = LeadingWholeNumber(text);
  if (number == 1) return kSpeedOneMegabyteValue;
  if (number == 100) return kSpeedHundredKilobytesValue;
  return kSpeedMaximumValue;
}

// Uses the same rule as SpeedFromChoiceText, but returns the index that SpeedChoiceAt maps back to
// the same choice.
int32_t SpeedChoiceIndex(const MString& text) {
  const double number = LeadingWholeNumber(text);
  if (number == 1) return 1;
  if (number == 100) return 2;
  return 0;
}

MString SpeedChoiceText(int32_t stored) {
  // Stored values map by range: 0 means maximum, above 500000 means 1 MB, and everything else,
  // negatives included, means 100 KB. For example, 250000 shows as 100 KB.
  if (stored == 0) return MString(kSpeedMaximum);
  if (stored > 500000) return MString(kSpeedOneMegabyte);
  return MString(kSpeedHundredKilobytes);
}

MString SpeedChoiceAt(int32_t index) {
  switch (index) {
    case 0:
      return MString(kSpeedMaximum);
    case 1:
      return MString(kSpeedOneMegabyte);
    case 2:
      return MString(kSpeedHundredKilobytes);
    default:
      // Indexes outside 0 to 2 give empty text, which SpeedFromChoiceText then reads as the
      // maximum.
      return MString();
  }
}

MString ServersLabelText(const std::vector<ServerRow>& servers) {
  MString text;
  for (const ServerRow& row : servers) {
    // Joins the rows in their order, so "nas1" on 4321 followed by "b" on 5000 gives "nas1:4321;
    // b:5000".
    if (!text.IsEmpty()) text.Append(u"; ");
    text.Append(row.host);
    text.Append(u":");
    text.Append(row.port);
  }
  // With no rows the label shows the not-configured text instead of staying empty.
  if (text.IsEmpty()) text = MString(kNoServersYet);
  return text;
}

// ---------------------------------------------------------------- the document

ConfigControls DocumentToControls(MVarArray& tree) {
  ConfigControls controls;
  MVarArray& server = tree.Child(MVariant(kKeyServer));
  // The stored integer port becomes text for the edit field.
  controls.portText = server.Child(MVariant(kKeyPort)).Value.ToString();
  // When the document has no StorageRoot, the field shows empty text.
  controls.storageRoot = server.Child(MVariant(kKeyStorageRoot)).Value.ToString();

  MVarArray& dirs = tree.Child(MVariant(kKeyDirs));
  for (int32_t i = 0; i < dirs.Count(); ++i) {
    MVarArray& dir = dirs.ChildAt(i);
    controls.dirs.push_back({dir.Key.ToString(), dir.Child(MVariant(kKeyIgnoreFiles)).Value.ToString(),
                             dir.Child(MVariant(kKeyIgnoreExts)).Value.ToString()});
  }

  MVarArray& clients = tree.Child(MVariant(kKeyClients));
  for (int32_t i = 0; i < clients.Count(); ++i) {
    MVarArray& client = clients.ChildAt(i);
    // The port is rebuilt from the stored integer, and the speed is shown by the range rule of
    // SpeedChoiceText.
    controls.servers.push_back({client.Key.ToString(), MString::FromInt64(client.Value.ToInt()),
                                SpeedChoiceText(client.Child(MVariant(kKeySpeed)).Value.ToInt())});
  }
  return controls;
}

namespace {

void SetValue(MVarArray& node, const MVariant& value) { node.Value = value; }

}  // namespace

BuildResult ControlsToDocument(const ConfigControls& controls, MVarArray& tree) {
  BuildResult result;
  // Both the root value and its children are cleared, so a reused tree starts empty.
  tree.Value.Clear();
  tree.Clear();

  int32_t port = 0;
  // A bad server port stops the build before anything else is added.
  if (!StrToInt(controls.portText, port)) {
    result.error = NotAnIntegerMessage(controls.portText);
    return result;
  }
  MVarArray& server = tree.Child(MVariant(kKeyServer));
  SetValue(server.Child(MVariant(kKeyPort)), MVariant(ClampPort(port)));
  // The placeholder text and roots that no longer exist are not stored.
  if (PathExists(controls.storageRoot)) {
    SetValue(server.Child(MVariant(kKeyStorageRoot)), MVariant(controls.storageRoot));
  }

  MVarArray& dirs = tree.Child(MVariant(kKeyDirs));
  for (const DirRow& row : controls.dirs) {
    // Unpicked rows and vanished folders are skipped. A repeated folder reuses its node, so the
    // later row's lists win.
    if (!PathExists(row.folder)) continue;
    MVarArray& dir = dirs.Child(MVariant(row.folder));
    // Lowered first, then trimmed: " Debug;OBJ " becomes "debug;obj".
    SetValue(dir.Child(MVariant(kKeyIgnoreFiles)), MVariant(TrimControls(LowerAsciiLetters(row.ignoreFiles))));
    SetValue(dir.Child(MVariant(kKeyIgnoreExts)), MVariant(TrimControls(LowerAsciiLetters(row.ignoreExts))));
  }

  MVarArray& clients = tree.Child(MVariant(kKeyClients));
  for (const ServerRow& row : controls.servers) {
    const MString host = TrimControls(row.host);
    // Blank hosts are skipped before their port is parsed, so a blank row with a bad port raises
    // no error.
    if (host.IsEmpty()) continue;
    int32_t serverPort = 0;
    // A client port that does not parse aborts the whole build and returns its message.
    if (!StrToInt(row.port, serverPort)) {
      result.error = NotAnIntegerMessage(row.port);
      return result;
    }
    // A client with port 0 is left out of the document.
    if (serverPort == 0) continue;
    MVarArray& client = clients.Child(MVariant(host));
    // The client node's own value is its port, and Speed is a child of it.
    SetValue(client, MVariant(serverPort));
    SetValue(client.Child(MVariant(kKeySpeed)), MVariant(SpeedFromChoiceText(row.speed)));
  }

  result.ok = true;
  // The warning applies only when at least one folder was stored and no client was.
  result.warnNoServers = dirs.Count() > 0 && clients.Count() == 0;
  return result;
}

BuildResult RebuildConfigTree(MConfigSession& session, const ConfigControls& controls) {
  // Built aside so that a refused port leaves the loaded document whole.
  MVarArray tree;
  BuildResult built = ControlsToDocument(controls, tree);
  if (built.ok) session.ConfigTree.CopyFrom(tree, true);
  return built;
}

bool WriteConfigFile(MConfigSession& session) {
  // The flag is cleared only after a successful write, so a failed write still makes closing ask
  // the question.
  if (!session.ConfigTree.SaveToFile(session.ConfigPath)) return false;
  session.ConfigChanged = false;
  return true;
}

MString WriteFailedMessage(const MString& path) { return MString(u"Не удалось записать файл настроек ") + path; }

// kBadPort leaves both the session tree and the file as they were. kWriteFailed comes after the
// session tree was already replaced.
SaveResult SaveControls(MConfigSession& session, const ConfigControls& controls) {
  SaveResult result;
  const BuildResult built = RebuildConfigTree(session, controls);
  if (!built.ok) {
    result.status = SaveStatus::kBadPort;
    result.error = built.error;
    return result;
  }
  result.warnNoServers = built.warnNoServers;
  if (!WriteConfigFile(session)) {
    result.status = SaveStatus::kWriteFailed;
    result.error = WriteFailedMessage(session.ConfigPath);
    return result;
  }
  result.status = SaveStatus::kSaved;
  return result;
}

bool LoadConfig(MConfigSession& session) { return session.ConfigTree.LoadFromFile(session.ConfigPath); }

// ---------------------------------------------------------------- the service log

bool TakeLogLoadDue(MConfigSession& session, int64_t now) {
  const auto now32 = static_cast<uint32_t>(now);
  // The difference is taken in unsigned 32 bits. A last load at 100 makes 131 due and 130 not due,
  // and a clock that went backwards wraps to a large gap and counts as due.
  if (static_cast<uint32_t>(now32 - session.lastLogLoad) <= 30) return false;
  session.lastLogLoad = now32;
  return true;
}

bool LoadLogLines(const MString& path, std::vector<MString>& lines) {
  // Cleared first, so any failure below leaves no lines.
  lines.clear();
  platform::ScopedFile file(platform::OpenFileR(path.ToUtf8()));
  if (!file.IsOpen()) return false;
  int64_t size = 0;
  if (!platform::FileSize(file.Get(), size) || size < 0) return false;
  try {
    // The whole file is read at once; a size too large to allocate ends in the bad_alloc handler.
    std::string bytes(static_cast<size_t>(size), '\0');
    const int64_t got = platform::ReadFile(file.Get(), bytes.data(), size);
    if (got < 0) return false;
    // The service may have shortened the file since its size was taken.
    bytes.resize(static_cast<size_t>(got));
    size_t start = 0;
    while (start < bytes.size()) {
      // Lines end at CR, LF or CRLF, so "a\r\nb\n" gives "a" and "b". A final newline adds no
      // empty line, while blank lines in the middle are kept as empty strings.
      size_t end = bytes.find_first_of("\r\n", start);
      if (end == std::string::npos) end = bytes.size();
      lines.push_back(MString::FromUtf8(std::string_view(bytes).substr(start, end - start)));
      // For CRLF both units are skipped, so no empty line appears between them.
      if (end < bytes.size() && bytes[end] == '\r' && end + 1 < bytes.size() && bytes[end + 1] == '\n') ++end;
      start = end + 1;
    }
    return true;
  } catch (const std::bad_alloc&) {
    // Lines already added are discarded, so the result is all or nothing.
    lines.clear();
    return false;
  }
}

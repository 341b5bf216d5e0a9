// The configuration document Config.bin and the rules that turn what the
// configurator's windows show into that document and back. Nothing here
// knows a widget: the windows (MainUnit, BackupServerOptionsUnit) and krnctl
// hand their cell texts over as a ConfigControls and show what comes back,
// so every rule is the same for the desktop and the command line.
//
// Tree shape (the service reads it, see service/files_serv_shell):
//   "Server"/"Port"          int, 1..65535
//   "Server"/"StorageRoot"   text, only when the folder exists
//   "Dirs"/<folder>/"IgnoreFiles", "IgnoreExts"   texts, ';'-separated
//   "Clients"/<host> = port, "Clients"/<host>/"Speed" = send limit (0: none)
// Keys and values go through the normalising assignment, so a numeric text
// (a host 12345, a list 123) is stored as a number.
//
// Single-threaded: everything here runs on the caller's thread.
#pragma once

#include <cstdint>
#include <vector>

#include "foundation/mstring.h"
#include "foundation/variant.h"

// ---------------------------------------------------------------- texts shown to the user

// Design values of the main window's controls.
inline constexpr char16_t kDesignPortText[] = u"4321";
inline constexpr char16_t kStorageRootPlaceholder[] = u"...Выберите расположение для резервных копий...";
// A new folder row, until the user picks a folder for it.
inline constexpr char16_t kDirRowPlaceholder[] = u"Даблклик для выбора папки";
inline constexpr char16_t kDefaultIgnoreFiles[] = u"release;debug;.svn;__history;__recovery";
inline constexpr char16_t kDefaultIgnoreExts[] = u"tmp;obj;tds;ild;ils;ilf;ilc";

// The three speed choices, in the order of the servers window's box, and the
// numbers stored for them.
inline constexpr char16_t kSpeedMaximum[] = u"Максимальная";
inline constexpr char16_t kSpeedOneMegabyte[] = u"1 мегабайт в секунду";
inline constexpr char16_t kSpeedHundredKilobytes[] = u"100 килобайт в секунду";
inline constexpr int32_t kSpeedMaximumValue = 0;
inline constexpr int32_t kSpeedOneMegabyteValue = 1000000;
inline constexpr int32_t kSpeedHundredKilobytesValue = 100000;

inline constexpr char16_t kNoServersYet[] = u"Пока еще не настроены";
// Line breaks are the platform's ('\n').
inline constexpr char16_t kNoServersWarning[] =
    u"Внимание! Вы не указали серверы резервного хранения для ваших файлов!\n"
    u"Пожалуйста, настройте хотя бы один сервер.";

// Keys of the document (stored; never rename).
inline constexpr char16_t kKeyServer[] = u"Server";
inline constexpr char16_t kKeyPort[] = u"Port";
inline constexpr char16_t kKeyStorageRoot[] = u"StorageRoot";
inline constexpr char16_t kKeyDirs[] = u"Dirs";
inline constexpr char16_t kKeyIgnoreFiles[] = u"IgnoreFiles";
inline constexpr char16_t kKeyIgnoreExts[] = u"IgnoreExts";
inline constexpr char16_t kKeyClients[] = u"Clients";
inline constexpr char16_t kKeySpeed[] = u"Speed";

inline constexpr char16_t kConfigFileName[] = u"Config.bin";
inline constexpr char16_t kLogFileName[] = u"ServiceLog.txt";

// ---------------------------------------------------------------- the windows' content

// One data row of the folders grid, cell texts as shown.
struct DirRow {
  MString folder;
  MString ignoreFiles;
  MString ignoreExts;
};

// One data row of the servers grid, cell texts as shown.
struct ServerRow {
  MString host;
  MString port;   // decimal, as the servers window writes it
  MString speed;  // the text of one speed choice
};

// Everything ControlsToConfig reads and ConfigToControls writes.
struct ConfigControls {
  MString portText;     // the port field
  MString storageRoot;  // the storage root field
  std::vector<DirRow> dirs;
  std::vector<ServerRow> servers;
};

// The controls as designed, before any document is loaded: port "4321", the
// storage placeholder, no rows.
ConfigControls DesignControls();

// The configurator's state around the document (one per process). The
// windows share it; a save clears ConfigChanged.
struct MConfigSession {
  MVarArray ConfigTree;
  MString ConfigPath;  // data folder + "Config.bin"
  MString LogPath;     // data folder + "ServiceLog.txt"
  bool ConfigChanged = false;
  // Calendar seconds (low 32 bits) of the last log load; 0 at start.
  uint32_t lastLogLoad = 0;
};

// Fills ConfigPath and LogPath from the data folder and creates the folder
// (its result is not looked at: a later save reports what fails). An empty
// data folder (none could be had) leaves both paths empty.
void InitConfigSession(MConfigSession& session, const MString& dataFolder);

// ---------------------------------------------------------------- conversions

// The strict text-to-integer conversion of the port fields: optional blanks,
// an optional sign, decimal digits and nothing else, within the signed 32-bit
// range. False (value untouched) for anything else, the empty text included.
[[nodiscard]] bool StrToInt(const MString& text, int32_t& value);
// The message shown when StrToInt refuses text.
MString NotAnIntegerMessage(const MString& text);

// 1..65535: below 1 becomes 1, above 65535 becomes 65535.
int32_t ClampPort(int32_t port);

// ASCII letters A-Z lower-cased, every other unit (Cyrillic included) kept.
MString LowerAsciiLetters(const MString& text);
// Units U+0000..U+0020 removed from both ends.
MString TrimControls(const MString& text);

// The stored speed for a choice text: its leading number, read leniently and
// truncated: 1 gives 1000000, 100 gives 100000, anything else 0.
int32_t SpeedFromChoiceText(const MString& text);
// The index of the speed box for a choice text by the same reading: 1 gives
// 1, 100 gives 2, anything else 0.
int32_t SpeedChoiceIndex(const MString& text);
// The choice text for a stored speed: 0 the maximum, above 500000 one
// megabyte, every other value (negative ones included) 100 kilobytes.
MString SpeedChoiceText(int32_t stored);
// The choice text for a box index 0..2; empty for any other index.
MString SpeedChoiceAt(int32_t index);

// "host:port; host:port" over the rows as shown, or "Пока еще не настроены".
MString ServersLabelText(const std::vector<ServerRow>& servers);

// ---------------------------------------------------------------- the document

// What the windows show for a document (ConfigToControls): the port as text,
// the storage root, one folder row per "Dirs" child and one server row per
// "Clients" child, in key order. Missing entries read as empty text or 0
// (looking them up creates them empty in tree, which the next build
// discards).
ConfigControls DocumentToControls(MVarArray& tree);

struct BuildResult {
  // False when a port (the field, or a server row's cell) is no integer;
  // error then holds the message and the tree must not be saved.
  bool ok = false;
  MString error;
  // Folders are watched but no backup server receives them: the user is
  // warned, and the document is saved all the same.
  bool warnNoServers = false;
};

// Rebuilds tree from the controls (ControlsToConfig): tree is cleared first.
// Rows whose folder does not exist (the new-row placeholder included), and
// server rows with an empty host or a port of 0, are left out; a folder or
// host given twice keeps the later row. The server rows' ports were clamped
// when the rows were filled and are taken as they are; a port cell that is
// no integer fails the build like the port field.
BuildResult ControlsToDocument(const ConfigControls& controls, MVarArray& tree);

// ControlsToConfig on the session: rebuilds ConfigTree from the controls.
// A failed build leaves ConfigTree as it was.
BuildResult RebuildConfigTree(MConfigSession& session, const ConfigControls& controls);

// Writes ConfigTree to ConfigPath, replacing the file in one step, and
// clears ConfigChanged. False when it cannot be written: the old file is
// then left as it was and ConfigChanged stays set.
[[nodiscard]] bool WriteConfigFile(MConfigSession& session);
// What to tell the user when WriteConfigFile failed.
MString WriteFailedMessage(const MString& path);

enum class SaveStatus {
  kSaved,
  kBadPort,      // nothing written
  kWriteFailed,  // the old file is left as it was
};

struct SaveResult {
  SaveStatus status = SaveStatus::kWriteFailed;
  MString error;  // what to tell the user when not saved
  bool warnNoServers = false;
};

// SaveConfig without a window: RebuildConfigTree, then WriteConfigFile.
SaveResult SaveControls(MConfigSession& session, const ConfigControls& controls);

// Loads ConfigPath into ConfigTree (FormShow). False, tree untouched, when
// the file is missing or cannot be decoded.
[[nodiscard]] bool LoadConfig(MConfigSession& session);

// ---------------------------------------------------------------- the service log

// True when the log is due again: more than 30 seconds (unsigned difference
// of the low 32 bits of the calendar clock) since lastLogLoad, which then
// becomes now. The first call after start is always due.
bool TakeLogLoadDue(MConfigSession& session, int64_t now);

// The lines of the service log (UTF-8, no byte-order mark; LF, CR LF or CR
// line ends), in file order: the newest message first. False when the file
// cannot be opened or read, or is too large to hold (lines then empty).
[[nodiscard]] bool LoadLogLines(const MString& path, std::vector<MString>& lines);

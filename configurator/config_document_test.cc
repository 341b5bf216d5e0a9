// The configuration document's rules without a window: conversions, the
// build from the controls, the reading back, saving and the service log.
#include "configurator/config_document.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/filesystem.h"
#include "platform/platform.h"
#include "tests/test_support.h"

namespace {

// Both helpers go through MString's UTF-8 conversion, so the cases below can be written and
// compared as ordinary UTF-8 literals, Cyrillic included.
MString U8(const std::string& text) { return MString::FromUtf8(text); }
std::string Utf8(const MString& text) { return text.ToUtf8(); }

// The bytes of the text exactly as written, so a file made from them has no byte-order mark and
// keeps its line ends as given.
std::vector<uint8_t> Bytes(const std::string& text) { return {text.begin(), text.end()}; }

// A folder that exists, for rows and the storage root.
std::string MakeFolder(const krn_test::TempDir& dir, const std::string& name) {
  // EXPECT rather than ASSERT reports the path and lets the test go on; a row naming a folder that
  // failed to appear would then be dropped by the build's existence check and show up as a count
  // mismatch.
  const std::string path = dir.File(name);
  EXPECT_TRUE(platform::CreateFolder(path)) << path;
  return path;
}

// Starts from DesignControls, so the storage root is the placeholder and there are no rows; only
// the port field is replaced.
ConfigControls Controls(const std::string& port) {
  ConfigControls controls = DesignControls();
  controls.portText = U8(port);
  return controls;
}

// ---------------------------------------------------------------- conversions

TEST(StrToInt, AcceptsOnlyWholeDecimalNumbers) {
  // For a refused text the expected value is never compared: the loop checks instead that the
  // variable still holds its sentinel.
  struct Case {
    const char* text;
    bool ok;
    int32_t value;
  } const cases[] = {
      {"0", true, 0},
      {"4321", true, 4321},
      {"70000", true, 70000},
      {"  12", true, 12},
      {"+7", true, 7},
      {"-5", true, -5},
      {"2147483647", true, 2147483647},
      {"-2147483648", true, INT32_MIN},
      {"", false, 0},
      {" ", false, 0},
      {"-", false, 0},
      {"12 ", false, 0},
      {"1.5", false, 0},
      {"12abc", false, 0},
      {"0x10", false, 0},
      {"2147483648", false, 0},
      {"-2147483649", false, 0},
      {"99999999999999999999", false, 0},
  };
  for (const Case& c : cases) {
    // The sentinel is none of the accepted values, so an unchanged -77 after a refusal shows that
    // StrToInt left value untouched.
    int32_t value = -77;
    EXPECT_EQ(StrToInt(U8(c.text), value), c.ok) << c.text;
    EXPECT_EQ(value, c.ok ? c.value : -77) << c.text;
  }
}

TEST(ClampPort, KeepsPortsInOneTo65535) {
  // Each bound is tested with a value on it and a value just past it, plus values far outside: 0
  // and -5 become 1, while 65536 and 70000 become 65535.
  const std::pair<int32_t, int32_t> cases[] = {
      {0, 1}, {-5, 1}, {1, 1}, {4321, 4321}, {65535, 65535}, {65536, 65535}, {70000, 65535}};
  for (const auto& [in, out] : cases) EXPECT_EQ(ClampPort(in), out) << in;
}

// Ignore lists are lower-cased and trimmed in this order by the build as well (see
// FolderRowsFollowTheRules, where " Debug;OBJ " is stored as "debug;obj").
TEST(ListTexts, LowerCaseOnlyAsciiLettersAndTrimControlUnits) {
  const std::pair<std::string, std::string> cases[] = {
      {" Debug;OBJ ", "debug;obj"},
      {"\t\r\nRelease;ТЕМП;Ёж\x01", "release;ТЕМП;Ёж"},  // Cyrillic upper case kept
      {"A Z;az", "a z;az"},
      {"   ", ""},
      {"", ""},
  };
  // In the second case the leading tab, CR and LF and the trailing U+0001 are all at or below
  // U+0020, so they are trimmed, while the Cyrillic capitals stay as they are.
  for (const auto& [in, out] : cases) EXPECT_EQ(Utf8(TrimControls(LowerAsciiLetters(U8(in)))), out) << in;
}

TEST(SpeedChoices, StoredNumbersAndTextsFollowTheTable) {
  // Choice text -> stored number and box index.
  struct Choice {
    const char16_t* text;
    int32_t stored;
    int32_t index;
  } const choices[] = {
      {kSpeedMaximum, 0, 0},
      {kSpeedOneMegabyte, 1000000, 1},
      {kSpeedHundredKilobytes, 100000, 2},
      {u"", 0, 0},
      {u"whatever", 0, 0},
      {u"1.9 fast", 1000000, 1},  // the leading number is truncated
      {u"speed 100", 100000, 2},  // text before the number is skipped
      {u"10", 0, 0},
  };
  // "1.9 fast" reads 1.9, truncated to 1, giving 1000000 and index 1; "10" is neither 1 nor 100,
  // so it falls to 0 like an empty or wordless text.
  for (const Choice& c : choices) {
    EXPECT_EQ(SpeedFromChoiceText(MString(c.text)), c.stored) << Utf8(MString(c.text));
    EXPECT_EQ(SpeedChoiceIndex(MString(c.text)), c.index) << Utf8(MString(c.text));
  }
  // Stored number -> choice text, by ranges.
  const std::pair<int32_t, const char16_t*> shown[] = {
      {0, kSpeedMaximum},          {1, kSpeedHundredKilobytes},      {250000, kSpeedHundredKilobytes},
      {500000, kSpeedHundredKilobytes}, {500001, kSpeedOneMegabyte}, {600000, kSpeedOneMegabyte},
      {-1, kSpeedHundredKilobytes},
  };
  // 500000 is not above 500000 and so shows as 100 kilobytes, while 500001 is the first value
  // shown as one megabyte; -1 lands in the 100 kilobytes range too.
  for (const auto& [stored, text] : shown) EXPECT_TRUE(SpeedChoiceText(stored).Equals(text)) << stored;
  EXPECT_TRUE(SpeedChoiceAt(2).Equals(kSpeedHundredKilobytes));
  // Index 3 is outside 0..2 and gives the empty text rather than a choice.
  EXPECT_TRUE(SpeedChoiceAt(3).IsEmpty());
}

TEST(ServersLabel, JoinsHostsAndPortsInGridOrder) {
  // The speed cells never appear in the label: only host and port, joined by "; " in row order.
  EXPECT_EQ(Utf8(ServersLabelText({})), "Пока еще не настроены");
  EXPECT_EQ(Utf8(ServersLabelText({{U8("nas1"), U8("4321"), MString(kSpeedMaximum)},
                                   {U8("10.0.0.5"), U8("5000"), MString(kSpeedOneMegabyte)}})),
            "nas1:4321; 10.0.0.5:5000");
}

// ---------------------------------------------------------------- building the document

TEST(ControlsToDocument, PortTextsAreClampedOrRefused) {
  struct Case {
    const char* text;
    bool ok;
    int32_t stored;
  } const cases[] = {{"0", true, 1}, {"70000", true, 65535}, {"4321", true, 4321}, {"", false, 0}};
  for (const Case& c : cases) {
    MVarArray tree;
    const BuildResult built = ControlsToDocument(Controls(c.text), tree);
    EXPECT_EQ(built.ok, c.ok) << c.text;
    if (!c.ok) {
      EXPECT_EQ(Utf8(built.error), "'' не является допустимым целым числом");
      continue;
    }
    // Child looks entries up creating them if missing, so the type check matters: a missing port
    // would read as a fresh empty value, not as an int.
    const MVariant& port = tree.Child(MVariant(u"Server")).Child(MVariant(u"Port")).Value;
    EXPECT_EQ(port.Type(), mvtInt) << c.text;
    EXPECT_EQ(port.ToInt(), c.stored) << c.text;
  }
}

TEST(ControlsToDocument, EmptyControlsGiveTheThreeSectionsAndNoWarning) {
  MVarArray tree;
  const BuildResult built = ControlsToDocument(Controls("4321"), tree);
  ASSERT_TRUE(built.ok);
  EXPECT_FALSE(built.warnNoServers);
  // All three sections are written even when empty, and ChildAt follows key order, so Clients,
  // Dirs and Server come out alphabetically.
  ASSERT_EQ(tree.Count(), 3);
  EXPECT_EQ(Utf8(tree.ChildAt(0).Key.ToString()), "Clients");
  EXPECT_EQ(Utf8(tree.ChildAt(1).Key.ToString()), "Dirs");
  EXPECT_EQ(Utf8(tree.ChildAt(2).Key.ToString()), "Server");
  EXPECT_EQ(tree.ChildAt(0).Count(), 0);
  EXPECT_EQ(tree.ChildAt(1).Count(), 0);
  // The placeholder names no folder: no storage root.
  EXPECT_EQ(tree.ChildAt(2).Count(), 1);
}

TEST(ControlsToDocument, StorageRootOnlyWhenItExists) {
  krn_test::TempDir dir;
  const std::string root = MakeFolder(dir, "store");
  // Only an existing folder is stored; a missing path, the placeholder text and the empty text
  // each leave StorageRoot out.
  const std::pair<std::string, bool> cases[] = {
      {root, true}, {dir.File("missing"), false}, {Utf8(MString(kStorageRootPlaceholder)), false}, {"", false}};
  for (const auto& [text, stored] : cases) {
    ConfigControls controls = Controls("1");
    controls.storageRoot = U8(text);
    MVarArray tree;
    ASSERT_TRUE(ControlsToDocument(controls, tree).ok);
    MVarArray& server = tree.Child(MVariant(u"Server"));
    // FindChild with false reports presence as an index, negative when absent, so the check itself
    // does not add the entry it is testing for.
    EXPECT_EQ(server.FindChild(MVariant(u"StorageRoot"), false) >= 0, stored) << text;
    if (stored) {
      EXPECT_EQ(server.Child(MVariant(u"StorageRoot")).Value.Type(), mvtString);
      EXPECT_EQ(Utf8(server.Child(MVariant(u"StorageRoot")).Value.ToString()), text);
    }
  }
}

TEST(ControlsToDocument, FolderRowsFollowTheRules) {
  krn_test::TempDir dir;
  // b is made before a, so a result of a then b shows that Dirs follows key order and not the
  // order of creation or of rows.
  const std::string b = MakeFolder(dir, "b");
  const std::string a = MakeFolder(dir, "a");
  ConfigControls controls = Controls("4321");
  // Of five rows only b and a are kept: the placeholder and the missing "gone" path are no
  // folders, and the second a row replaces the first.
  controls.dirs = {
      {U8(b), U8(" Debug;OBJ "), U8("TMP;Ёлка ")},
      {MString(kDirRowPlaceholder), MString(kDefaultIgnoreFiles), MString(kDefaultIgnoreExts)},
      {U8(dir.File("gone")), U8("x"), U8("y")},
      {U8(a), U8("first"), U8("first")},
      {U8(a), U8("Second"), U8("123")},  // the later row wins; a numeric list becomes a number
  };
  // One valid server row, so folders are not left without a backup server and no warning is
  // expected.
  controls.servers = {{U8("nas1"), U8("4321"), MString(kSpeedMaximum)}};
  MVarArray tree;
  const BuildResult built = ControlsToDocument(controls, tree);
  ASSERT_TRUE(built.ok);
  EXPECT_FALSE(built.warnNoServers);
  MVarArray& dirs = tree.Child(MVariant(u"Dirs"));
  ASSERT_EQ(dirs.Count(), 2);
  // Key order, whatever the order of the rows.
  EXPECT_EQ(Utf8(dirs.ChildAt(0).Key.ToString()), a);
  EXPECT_EQ(Utf8(dirs.ChildAt(0).Child(MVariant(u"IgnoreFiles")).Value.ToString()), "second");
  // The later a row's "123" passes through the normalising assignment and is stored as an int, not
  // as text.
  EXPECT_EQ(dirs.ChildAt(0).Child(MVariant(u"IgnoreExts")).Value.Type(), mvtInt);
  EXPECT_EQ(Utf8(dirs.ChildAt(1).Key.ToString()), b);
  EXPECT_EQ(Utf8(dirs.ChildAt(1).Child(MVariant(u"IgnoreFiles")).Value.ToString()), "debug;obj");
  // Only ASCII letters are lowered and the trailing blank is trimmed, so "TMP;Ёлка " is stored as
  // "tmp;Ёлка".
  EXPECT_EQ(Utf8(dirs.ChildAt(1).Child(MVariant(u"IgnoreExts")).Value.ToString()), "tmp;Ёлка");
}

TEST(ControlsToDocument, ServerRowsFollowTheRules) {
  ConfigControls controls = Controls("4321");
  // " nas1 " is trimmed, because the later "nas1" row replaces it instead of adding a third entry;
  // the blank host trims to empty and is skipped, as is the port 0 row.
  controls.servers = {
      {U8(" nas1 "), U8("4321"), MString(kSpeedHundredKilobytes)},
      {U8("   "), U8("5000"), MString(kSpeedMaximum)},  // blank host: skipped
      {U8("zero"), U8("0"), MString(kSpeedMaximum)},    // port 0: skipped
      {U8("10.0.0.5"), U8("5000"), U8("garbage")},
      {U8("nas1"), U8("7000"), MString(kSpeedOneMegabyte)},  // the later nas1 wins
  };
  MVarArray tree;
  ASSERT_TRUE(ControlsToDocument(controls, tree).ok);
  MVarArray& clients = tree.Child(MVariant(u"Clients"));
  ASSERT_EQ(clients.Count(), 2);
  EXPECT_EQ(Utf8(clients.ChildAt(0).Key.ToString()), "10.0.0.5");
  EXPECT_EQ(clients.ChildAt(0).Value.ToInt(), 5000);
  EXPECT_EQ(clients.ChildAt(0).Child(MVariant(u"Speed")).Value.ToInt(), 0);
  EXPECT_EQ(Utf8(clients.ChildAt(1).Key.ToString()), "nas1");
  EXPECT_EQ(clients.ChildAt(1).Value.Type(), mvtInt);
  EXPECT_EQ(clients.ChildAt(1).Value.ToInt(), 7000);
  EXPECT_EQ(clients.ChildAt(1).Child(MVariant(u"Speed")).Value.ToInt(), 1000000);
}

TEST(ControlsToDocument, AServerPortThatIsNoNumberRefusesTheBuild) {
  ConfigControls controls = Controls("4321");
  // The empty port cell alone refuses the build: the empty speed cell would only have meant 0.
  controls.servers = {{U8("nas1"), U8(""), U8("")}};
  MVarArray tree;
  const BuildResult built = ControlsToDocument(controls, tree);
  EXPECT_FALSE(built.ok);
  EXPECT_FALSE(built.error.IsEmpty());
}

TEST(ControlsToDocument, WarnsWhenFoldersHaveNoServer) {
  krn_test::TempDir dir;
  const std::string folder = MakeFolder(dir, "docs");
  struct Case {
    bool folder;
    bool server;
    bool warn;
  } const cases[] = {{false, false, false}, {true, false, true}, {true, true, false}, {false, true, false}};
  for (const Case& c : cases) {
    ConfigControls controls = Controls("4321");
    if (c.folder) controls.dirs = {{U8(folder), U8(""), U8("")}};
    if (c.server) controls.servers = {{U8("nas1"), U8("4321"), MString(kSpeedMaximum)}};
    MVarArray tree;
    const BuildResult built = ControlsToDocument(controls, tree);
    ASSERT_TRUE(built.ok);
    EXPECT_EQ(built.warnNoServers, c.warn) << c.folder << c.server;
  }
}

// ---------------------------------------------------------------- reading back

TEST(DocumentToControls, ShowsStoredValuesAndSpeedsByRange) {
  MVarArray tree;
  // Child creates each path on first use, so the tree is built by hand without any build rules
  // applied.
  tree.Child(MVariant(u"Server")).Child(MVariant(u"Port")).Value = MVariant(5000);
  tree.Child(MVariant(u"Server")).Child(MVariant(u"StorageRoot")).Value = MVariant(u"/srv/krn");
  MVarArray& dir = tree.Child(MVariant(u"Dirs")).Child(MVariant(u"/home/ann"));
  dir.Child(MVariant(u"IgnoreFiles")).Value = MVariant(u"debug");
  // Assigning the text "123" stores a number, yet the folder row still shows "123": the reading
  // converts values back to text.
  dir.Child(MVariant(u"IgnoreExts")).Value = MVariant(u"123");  // stored as a number
  // Hosts are inserted as c, b, a but read back as a, b, c in key order; their speeds, 600000,
  // 250000 and 0, show as one megabyte, 100 kilobytes and maximum.
  const std::pair<const char16_t*, int32_t> clients[] = {{u"c", 0}, {u"b", 250000}, {u"a", 600000}};
  for (const auto& [host, speed] : clients) {
    MVarArray& client = tree.Child(MVariant(u"Clients")).Child(MVariant(host));
    client.Value = MVariant(4321);
    client.Child(MVariant(u"Speed")).Value = MVariant(speed);
  }
  const ConfigControls controls = DocumentToControls(tree);
  EXPECT_EQ(Utf8(controls.portText), "5000");
  EXPECT_EQ(Utf8(controls.storageRoot), "/srv/krn");
  ASSERT_EQ(controls.dirs.size(), 1u);
  EXPECT_EQ(Utf8(controls.dirs[0].ignoreExts), "123");
  ASSERT_EQ(controls.servers.size(), 3u);
  EXPECT_EQ(Utf8(controls.servers[0].host), "a");
  EXPECT_EQ(Utf8(controls.servers[0].speed), "1 мегабайт в секунду");
  EXPECT_EQ(Utf8(controls.servers[1].speed), "100 килобайт в секунду");
  EXPECT_EQ(Utf8(controls.servers[2].speed), "Максимальная");
  EXPECT_EQ(Utf8(controls.servers[2].port), "4321");
}

TEST(DocumentToControls, MissingEntriesReadAsEmpty) {
  MVarArray tree;
  // On an empty tree the port reads as empty text rather than "0", and both row lists stay empty.
  const ConfigControls controls = DocumentToControls(tree);
  EXPECT_TRUE(controls.portText.IsEmpty());
  EXPECT_TRUE(controls.storageRoot.IsEmpty());
  EXPECT_TRUE(controls.dirs.empty());
  EXPECT_TRUE(controls.servers.empty());
}

// ---------------------------------------------------------------- saving

TEST(SaveControls, WritesTheDocumentThatTheLoaderReadsBack) {
  krn_test::TempDir dir;
  const std::string folder = MakeFolder(dir, "docs");
  MConfigSession session;
  // The "data" subfolder does not exist yet; InitConfigSession has to create it, or the save that
  // follows cannot write.
  InitConfigSession(session, U8(dir.Path() + "/data/"));
  session.ConfigChanged = true;
  ConfigControls controls = Controls("0");
  controls.storageRoot = U8(folder);
  controls.dirs = {{U8(folder), MString(kDefaultIgnoreFiles), MString(kDefaultIgnoreExts)}};
  controls.servers = {{U8("12345"), U8("4321"), MString(kSpeedOneMegabyte)}};
  // Port "0" is clamped to 1, and the numeric host "12345" becomes an int key, both checked after
  // reading the file back.
  const SaveResult saved = SaveControls(session, controls);
  ASSERT_EQ(saved.status, SaveStatus::kSaved);
  EXPECT_FALSE(session.ConfigChanged);

  MVarArray loaded;
  ASSERT_TRUE(loaded.LoadFromFile(session.ConfigPath));
  // Equal checksums show that the file holds exactly the tree in ConfigTree, not a copy that
  // differs from it.
  EXPECT_EQ(loaded.Checksum(), session.ConfigTree.Checksum());
  MVarArray& server = loaded.Child(MVariant(u"Server"));
  EXPECT_EQ(server.Child(MVariant(u"Port")).Value.Type(), mvtInt);
  EXPECT_EQ(server.Child(MVariant(u"Port")).Value.ToInt(), 1);
  EXPECT_EQ(server.Child(MVariant(u"StorageRoot")).Value.Type(), mvtString);
  MVarArray& client = loaded.Child(MVariant(u"Clients")).ChildAt(0);
  EXPECT_EQ(client.Key.Type(), mvtInt);  // a numeric host is stored as a number
  EXPECT_EQ(Utf8(client.Key.ToString()), "12345");
  EXPECT_EQ(client.Child(MVariant(u"Speed")).Value.Type(), mvtInt);
}

TEST(SaveControls, ABadPortWritesNothingAndKeepsTheTree) {
  krn_test::TempDir dir;
  MConfigSession session;
  InitConfigSession(session, U8(dir.Path() + "/"));
  session.ConfigTree.Child(MVariant(u"Marker"));
  session.ConfigChanged = true;
  // The empty port text fails the build, so no file appears, the Marker entry shows ConfigTree was
  // not cleared, and ConfigChanged stays set.
  const SaveResult saved = SaveControls(session, Controls(""));
  EXPECT_EQ(saved.status, SaveStatus::kBadPort);
  EXPECT_TRUE(session.ConfigChanged);
  EXPECT_FALSE(platform::EntryExists(session.ConfigPath.ToUtf8()));
  EXPECT_GE(session.ConfigTree.FindChild(MVariant(u"Marker"), false), 0);
}

TEST(SaveControls, AFailedWriteIsReportedAndLeavesTheOldFile) {
  krn_test::TempDir dir;
  MConfigSession session;
  InitConfigSession(session, U8(dir.Path() + "/"));
  // The first save creates a real Config.bin, whose bytes are kept to be compared after the failed
  // save.
  ASSERT_EQ(SaveControls(session, Controls("4321")).status, SaveStatus::kSaved);
  const std::vector<uint8_t> before = krn_test::ReadWholeFile(session.ConfigPath.ToUtf8());
  // A path below a regular file cannot be written.
  MConfigSession blocked;
  // This data folder is the existing file's path followed by "/", so the second session tries to
  // write below a regular file and must fail.
  InitConfigSession(blocked, U8(session.ConfigPath.ToUtf8() + "/"));
  blocked.ConfigChanged = true;
  const SaveResult saved = SaveControls(blocked, Controls("5000"));
  EXPECT_EQ(saved.status, SaveStatus::kWriteFailed);
  EXPECT_TRUE(blocked.ConfigChanged);
  // The failure message names the file it could not write.
  EXPECT_NE(Utf8(saved.error).find("Config.bin"), std::string::npos);
  EXPECT_EQ(krn_test::ReadWholeFile(session.ConfigPath.ToUtf8()), before);
}

TEST(SaveControls, WithoutADataFolderNothingIsWritten) {
  krn_test::TempDir dir;
  MConfigSession session;
  // With an empty data folder both paths stay empty, and saving and loading each fail rather than
  // touching any file.
  InitConfigSession(session, MString());
  EXPECT_TRUE(session.ConfigPath.IsEmpty());
  EXPECT_TRUE(session.LogPath.IsEmpty());
  EXPECT_EQ(SaveControls(session, Controls("4321")).status, SaveStatus::kWriteFailed);
  EXPECT_FALSE(LoadConfig(session));
}

TEST(LoadConfig, MissingOrDamagedFilesLeaveTheTree) {
  krn_test::TempDir dir;
  MConfigSession session;
  InitConfigSession(session, U8(dir.Path() + "/"));
  session.ConfigTree.Child(MVariant(u"Marker"));
  EXPECT_FALSE(LoadConfig(session));
  // A short run of bytes that cannot be decoded; it must fail like a missing file and leave the
  // Marker entry in place.
  krn_test::WriteWholeFile(session.ConfigPath.ToUtf8(), {0x40, 0, 0, 0, 1, 2});
  EXPECT_FALSE(LoadConfig(session));
  EXPECT_GE(session.ConfigTree.FindChild(MVariant(u"Marker"), false), 0);
}

// ---------------------------------------------------------------- the service log

TEST(LogLoad, IsDueAtOnceThenAfterMoreThanThirtySeconds) {
  MConfigSession session;
  const int64_t start = 1'700'000'000;
  // lastLogLoad starts at 0, so the first call is always due and stores start.
  EXPECT_TRUE(TakeLogLoadDue(session, start));
  const std::pair<int64_t, bool> steps[] = {{start, false}, {start + 30, false}, {start + 31, true},
                                            {start + 40, false}, {start + 62, true}};
  for (const auto& [now, due] : steps) EXPECT_EQ(TakeLogLoadDue(session, now), due) << now - start;
}

TEST(LogLoad, ReadsUtf8LinesInFileOrder) {
  krn_test::TempDir dir;
  const std::string path = dir.File("ServiceLog.txt");
  // CR LF, LF, a lone CR and a missing final line end all occur, and each must give one line, in
  // file order.
  krn_test::WriteWholeFile(path, Bytes("01.02.2026 10:00:02 > Новое\r\n01.02.2026 10:00:01 ERROR > old\nthird\rlast"));
  std::vector<MString> lines;
  ASSERT_TRUE(LoadLogLines(U8(path), lines));
  const std::vector<std::string> expected = {"01.02.2026 10:00:02 > Новое", "01.02.2026 10:00:01 ERROR > old",
                                             "third", "last"};
  ASSERT_EQ(lines.size(), expected.size());
  for (size_t i = 0; i < lines.size(); ++i) EXPECT_EQ(Utf8(lines[i]), expected[i]);
  // lines still holds four entries here, so the test shows that a failed load also empties the
  // list.
  EXPECT_FALSE(LoadLogLines(U8(dir.File("missing.txt")), lines));
  EXPECT_TRUE(lines.empty());
}

}  // namespace

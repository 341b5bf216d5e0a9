// The files service shell in a temporary data folder: its paths, the
// configuration reload and its failures, and the settling rule of pending
// changes, fed by real directory watchers. The calendar clock is frozen and
// moved through the platform seam; Run is called directly, or the task
// table is stepped with a frozen monotonic clock.
#include "service/files_serv_shell.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "platform/platform.h"
#include "tests/test_support.h"

namespace {

namespace fs = std::filesystem;

constexpr int64_t kStart = 1'700'000'000;

MString Text(const std::string& utf8) { return MString::FromUtf8(utf8); }

using Forwarded = std::vector<std::pair<std::string, std::string>>;

// A shell that keeps what it forwards, and counts its runs.
class RecordingShell : public FilesServShell {
 public:
  void Run() override {
    ++runs;
    FilesServShell::Run();
  }
  Forwarded forwarded;
  int runs = 0;

 protected:
  void ForwardChange(const MString& path, const MString& action) override {
    forwarded.emplace_back(path.ToUtf8(), action.ToUtf8());
  }
};

class ShellTest : public ::testing::Test {
 protected:
  void SetUp() override {
    platform::FreezeCalendar(kStart);
    data_ = dir_.File("data");
    tree_ = dir_.File("tree");
    fs::create_directories(tree_);
  }
  void TearDown() override { platform::UnfreezeClocks(); }

  // Writes Config.bin watching the given folders (no exclusions).
  void WriteConfig(const std::vector<std::string>& folders) {
    fs::create_directories(data_);
    MVarArray root;
    root.Child(MVariant(u"Server")).Child(MVariant(u"Port")).Value = MVariant(int32_t{4321});
    MVarArray& dirs = root.Child(MVariant(u"Dirs"));
    for (const std::string& folder : folders) {
      MVarArray& dir = dirs.Child(MVariant(Text(folder)));
      dir.Child(MVariant(u"IgnoreFiles")).Value = MVariant(u"");
      dir.Child(MVariant(u"IgnoreExts")).Value = MVariant(u"");
    }
    root.Child(MVariant(u"Clients"));
    ASSERT_TRUE(root.SaveToFile(Text(data_ + "/Config.bin")));
  }

  static std::vector<std::string> Watched(FilesServShell& shell) {
    std::vector<std::string> out;
    const MVarArray& dirs = shell.enumerator.DirsConfig();
    for (int32_t i = 0; i < dirs.Count(); ++i)
      out.push_back(const_cast<MVarArray&>(dirs).ChildAt(i).Key.ToString().ToUtf8());
    return out;
  }

  static void AddPending(FilesServShell& shell, const std::string& path, int64_t time, const char16_t* action) {
    MVarArray& entry = shell.enumerator.pendingChanges.Child(MVariant(Text(path)));
    entry.Value = MVariant(static_cast<int32_t>(time));
    entry.Child(MVariant(u"action")).Value = MVariant(action);
  }

  krn_test::TempDir dir_;
  krn_test::ScopedEnv env_{"KRN_DATA_DIR", dir_.File("data").c_str()};
  std::string data_;
  std::string tree_;
};

TEST_F(ShellTest, PathsAndTheLocalIndexFolder) {
  FilesServShell shell;
  EXPECT_EQ(shell.dataDir.ToUtf8(), data_ + "/");
  EXPECT_EQ(shell.localIndexDir.ToUtf8(), data_ + "/LocalIndex/");
  EXPECT_EQ(shell.configPath.ToUtf8(), data_ + "/Config.bin");
  EXPECT_TRUE(fs::is_directory(data_ + "/LocalIndex"));
  EXPECT_TRUE(shell.enumerator.localIndexDir.Equals(shell.localIndexDir));
  EXPECT_EQ(shell.nextReloadTime, 0u);
}

TEST_F(ShellTest, WithoutADataFolderNothingIsReadOrWritten) {
  krn_test::WriteWholeFile(dir_.File("plain"), {'x'});
  krn_test::ScopedEnv below_a_file("KRN_DATA_DIR", (dir_.File("plain") + "/sub").c_str());
  FilesServShell shell;
  EXPECT_TRUE(shell.dataDir.IsEmpty());
  EXPECT_TRUE(shell.localIndexDir.IsEmpty());
  EXPECT_TRUE(shell.configPath.IsEmpty());
  shell.Run();
  for (int i = 0; i < 5; ++i) shell.enumerator.Run();
  EXPECT_EQ(shell.enumerator.DirsConfig().Count(), 0);
}

TEST_F(ShellTest, TheFirstRunReadsTheConfigurationAtOnce) {
  WriteConfig({tree_});
  FilesServShell shell;
  EXPECT_TRUE(Watched(shell).empty());
  shell.Run();
  EXPECT_EQ(Watched(shell), std::vector<std::string>{tree_});
  EXPECT_EQ(shell.enumerator.WatcherCount(), 1);
  EXPECT_EQ(shell.nextReloadTime, static_cast<uint32_t>(kStart + 30));
}

TEST_F(ShellTest, ReloadsAfterMoreThanThirtySeconds) {
  WriteConfig({tree_});
  FilesServShell shell;
  shell.Run();
  fs::create_directories(tree_ + "/other");
  WriteConfig({tree_ + "/other"});
  platform::AdvanceCalendar(30);
  shell.Run();
  EXPECT_EQ(Watched(shell), std::vector<std::string>{tree_});
  platform::AdvanceCalendar(1);
  shell.Run();
  EXPECT_EQ(Watched(shell), std::vector<std::string>{tree_ + "/other"});
  EXPECT_EQ(shell.nextReloadTime, static_cast<uint32_t>(kStart + 61));
}

TEST_F(ShellTest, AMissingOrDamagedConfigurationChangesNothing) {
  WriteConfig({tree_});
  FilesServShell shell;
  shell.Run();
  ASSERT_EQ(Watched(shell), std::vector<std::string>{tree_});
  const std::vector<uint8_t> good = krn_test::ReadWholeFile(data_ + "/Config.bin");

  struct Case {
    const char* name;
    std::function<void()> damage;
  } cases[] = {
      {"missing", [&] { fs::remove(data_ + "/Config.bin"); }},
      {"garbage", [&] { krn_test::WriteWholeFile(data_ + "/Config.bin", {1, 2, 3, 4, 5, 6, 7, 8}); }},
      {"cut short",
       [&] {
         krn_test::WriteWholeFile(data_ + "/Config.bin",
                                  std::vector<uint8_t>(good.begin(), good.begin() + static_cast<long>(good.size() / 2)));
       }},
      {"empty", [&] { krn_test::WriteWholeFile(data_ + "/Config.bin", {}); }},
      {"a folder", [&] {
         fs::remove(data_ + "/Config.bin");
         fs::create_directories(data_ + "/Config.bin");
       }},
  };
  for (const Case& c : cases) {
    c.damage();
    platform::AdvanceCalendar(31);
    shell.Run();
    EXPECT_EQ(Watched(shell), std::vector<std::string>{tree_}) << c.name;
    EXPECT_EQ(shell.enumerator.WatcherCount(), 1) << c.name;
    fs::remove_all(data_ + "/Config.bin");
  }
}

TEST_F(ShellTest, WithoutAConfigurationAtStartNothingIsWatched) {
  FilesServShell shell;
  shell.Run();
  EXPECT_TRUE(Watched(shell).empty());
  EXPECT_EQ(shell.enumerator.WatcherCount(), 0);
}

// Runs the enumerator until pred holds or about five seconds have passed.
bool RunUntil(SrcFilesEnumerator& e, const std::function<bool()>& pred) {
  for (int i = 0; i < 500; ++i) {
    e.Run();
    if (pred()) return true;
    platform::SleepMillis(10);
  }
  return false;
}

// From the file system through the watcher into the map, then out of it by
// the settling rule.
TEST_F(ShellTest, ChangesSettleForTenMinutesDeletionsGoAtOnce) {
  krn_test::WriteWholeFile(tree_ + "/gone.txt", {'g'});
  WriteConfig({tree_});
  RecordingShell shell;
  shell.Run();
  SrcFilesEnumerator& e = shell.enumerator;
  ASSERT_TRUE(RunUntil(e, [&] { return e.WatchersReady(); }));

  for (const char* name : {"c.txt", "a.txt", "b.txt"}) krn_test::WriteWholeFile(tree_ + "/" + name, {'x'});
  fs::remove(tree_ + "/gone.txt");
  ASSERT_TRUE(RunUntil(e, [&] { return e.pendingChanges.Count() == 4; }));

  shell.Run();  // the deletion is due at once
  EXPECT_EQ(shell.forwarded, (Forwarded{{tree_ + "/gone.txt", "del"}}));
  EXPECT_EQ(e.pendingChanges.Count(), 3);

  platform::AdvanceCalendar(600);  // exactly ten minutes: not yet
  shell.Run();
  EXPECT_EQ(shell.forwarded.size(), 1u);
  EXPECT_EQ(e.pendingChanges.Count(), 3);

  platform::AdvanceCalendar(1);  // one second more: due, one per run, in key order
  for (int i = 0; i < 4; ++i) shell.Run();
  EXPECT_EQ(shell.forwarded, (Forwarded{{tree_ + "/gone.txt", "del"},
                                        {tree_ + "/a.txt", "upd"},
                                        {tree_ + "/b.txt", "upd"},
                                        {tree_ + "/c.txt", "upd"}}));
  EXPECT_EQ(e.pendingChanges.Count(), 0);
}

TEST_F(ShellTest, ANewerChangeRestartsTheWait) {
  krn_test::WriteWholeFile(tree_ + "/a.txt", {'x'});
  RecordingShell shell;
  AddPending(shell, tree_ + "/a.txt", kStart, u"upd");
  platform::AdvanceCalendar(500);
  AddPending(shell, tree_ + "/a.txt", kStart + 500, u"upd");  // as the enumerator overwrites it
  platform::AdvanceCalendar(200);
  shell.Run();
  EXPECT_TRUE(shell.forwarded.empty());
  platform::AdvanceCalendar(401);
  shell.Run();
  EXPECT_EQ(shell.forwarded, (Forwarded{{tree_ + "/a.txt", "upd"}}));
}

TEST_F(ShellTest, DueEntriesAreForwardedOrDroppedOnePerRun) {
  krn_test::WriteWholeFile(tree_ + "/here.txt", {'x'});
  RecordingShell shell;
  // Key order: back.txt, gone.txt, here.txt, later.txt, wrapped.txt.
  AddPending(shell, tree_ + "/gone.txt", kStart - 601, u"upd");    // file gone: dropped
  AddPending(shell, tree_ + "/here.txt", kStart - 601, u"upd");    // forwarded
  AddPending(shell, tree_ + "/back.txt", kStart, u"del");          // del: at once, even if back
  krn_test::WriteWholeFile(tree_ + "/back.txt", {'x'});
  AddPending(shell, tree_ + "/later.txt", kStart - 10, u"upd");    // not due
  AddPending(shell, tree_ + "/wrapped.txt", kStart + 100, u"upd");  // clock set back: due at once
  krn_test::WriteWholeFile(tree_ + "/wrapped.txt", {'x'});
  AddPending(shell, tree_ + "/odd.txt", kStart, u"DEL");           // case matters: an "upd"-like wait

  std::vector<int32_t> counts;
  for (int i = 0; i < 5; ++i) {
    shell.Run();
    counts.push_back(shell.enumerator.pendingChanges.Count());
  }
  EXPECT_EQ(counts, (std::vector<int32_t>{5, 4, 3, 2, 2}));
  EXPECT_EQ(shell.forwarded, (Forwarded{{tree_ + "/back.txt", "del"},
                                        {tree_ + "/here.txt", "upd"},
                                        {tree_ + "/wrapped.txt", "upd"}}));
  EXPECT_GE(shell.enumerator.pendingChanges.FindChild(MVariant(Text(tree_ + "/later.txt")), false), 0);
  EXPECT_GE(shell.enumerator.pendingChanges.FindChild(MVariant(Text(tree_ + "/odd.txt")), false), 0);
}

// The shell as built, with no backup client connection: due entries still
// leave the map, one per run.
TEST_F(ShellTest, WithoutConnectionsDueEntriesAreStillTakenOut) {
  FilesServShell shell;
  for (int i = 0; i < 3; ++i) AddPending(shell, tree_ + "/d" + std::to_string(i), kStart, u"del");
  shell.Run();
  EXPECT_EQ(shell.enumerator.pendingChanges.Count(), 2);
  shell.Run();
  shell.Run();
  EXPECT_EQ(shell.enumerator.pendingChanges.Count(), 0);
}

// In the task table: the enumerator registers first, then the backup
// server's waiting connection and the backup server, the shell last; the
// shell runs every 500 ms, first about 10 ms after it registered.
TEST_F(ShellTest, TheTableRunsTheShellEveryHalfSecond) {
  platform::FreezeMonotonic(1'000'000.0);
  WriteConfig({tree_});
  {
    MTaskManager table;
    const int32_t before = table.EntryCount();
    RecordingShell shell;
    EXPECT_EQ(table.EntryCount(), before + 4);
    for (int ms = 0; ms < 2000; ms += 5) {
      platform::AdvanceMonotonic(5'000.0);
      while (table.Step()) {
      }
      if (ms == 10) {
        EXPECT_EQ(shell.runs, 1);
        EXPECT_EQ(Watched(shell), std::vector<std::string>{tree_});
      }
    }
    // Due at 10, 510, 1010, 1510 ms after registration.
    EXPECT_EQ(shell.runs, 4);
  }
  platform::UnfreezeClocks();
}

}  // namespace

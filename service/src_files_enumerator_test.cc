// The enumerator on real trees in a temporary folder: the full scan with
// its index files, the exclusions, the rescan rules, and the pending-change
// map filled by real directory watchers. The calendar clock is frozen and
// moved through the platform seam; the task's Run is called directly.
#include "service/src_files_enumerator.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "platform/filesystem.h"
#include "platform/platform.h"
#include "tests/test_support.h"

namespace {

namespace fs = std::filesystem;

constexpr int64_t kStart = 1'700'000'000;

// One index record, as the tests compare them.
struct Seen {
  int64_t attributes = 0;
  int64_t creation = 0;
  int64_t lastWrite = 0;
  int64_t size = 0;
};

MString Text(const std::string& utf8) { return MString::FromUtf8(utf8); }

// A "Dirs" node as the configuration document holds it.
struct DirEntry {
  std::string folder;
  std::string ignoreFiles;
  std::string ignoreExts;
};

void BuildDirs(MVarArray& dirs, const std::vector<DirEntry>& entries) {
  dirs.Clear();
  dirs.Key = MVariant(u"Dirs");
  for (const DirEntry& entry : entries) {
    MVarArray& dir = dirs.Child(MVariant(Text(entry.folder)));
    dir.Child(MVariant(u"IgnoreFiles")).Value = MVariant(Text(entry.ignoreFiles));
    dir.Child(MVariant(u"IgnoreExts")).Value = MVariant(Text(entry.ignoreExts));
  }
}

void Touch(const std::string& path, size_t bytes = 0) {
  krn_test::WriteWholeFile(path, std::vector<uint8_t>(bytes, 'x'));
}

class EnumeratorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    platform::FreezeCalendar(kStart);
    index_ = dir_.File("index") + "/";
    tree_ = dir_.File("tree");
    fs::create_directories(index_);
    fs::create_directories(tree_);
  }
  void TearDown() override { platform::UnfreezeClocks(); }

  std::unique_ptr<SrcFilesEnumerator> MakeEnumerator() {
    auto enumerator = std::make_unique<SrcFilesEnumerator>();
    enumerator->localIndexDir = Text(index_);
    return enumerator;
  }

  // Runs until a started scan is over (back in ScanIdle); the number of runs.
  int RunScan(SrcFilesEnumerator& e, int limit = 100000) {
    int runs = 0;
    e.Run();
    ++runs;
    while (e.State() != SrcFilesEnumerator::ScanIdle && runs < limit) {
      e.Run();
      ++runs;
    }
    EXPECT_EQ(e.State(), SrcFilesEnumerator::ScanIdle) << "the scan did not end within " << limit << " runs";
    return runs;
  }

  std::string IndexFile(int n) const { return index_ + "i" + std::to_string(n) + ".bin"; }

  // Every record of the index files i0.bin upward, keyed by path; checks
  // that numbers run without gaps, carry their own number and the stamp of
  // the frozen clock plus that number, and that no path appears twice.
  std::map<std::string, Seen> ReadIndex(int* files = nullptr, int64_t clock = kStart) {
    std::map<std::string, Seen> records;
    int n = 0;
    for (;; ++n) {
      FileDataPack pack;
      if (!pack.LoadFromFile(Text(IndexFile(n)))) break;
      EXPECT_EQ(pack.number, n);
      EXPECT_EQ(pack.stamp, clock + n);
      for (int32_t i = 0; i < pack.Count(); ++i) {
        const sFileData& r = *pack.records[i];
        const std::string path = r.path.ToUtf8();
        EXPECT_EQ(records.count(path), 0u) << path << " recorded twice";
        records[path] = {r.attributes.ToInt64(), r.creationTime.ToInt64(), r.lastWriteTime.ToInt64(),
                         r.size.ToInt64()};
      }
    }
    EXPECT_FALSE(fs::exists(IndexFile(n + 1))) << "a gap in the index files";
    if (files != nullptr) *files = n;
    return records;
  }

  krn_test::TempDir dir_;
  std::string index_;
  std::string tree_;
};

// ---------------------------------------------------------------- exclusions

TEST(Exclusions, Table) {
  struct Case {
    const char* path;
    const char* ignoreFiles;
    const char* ignoreExts;
    bool excluded;
  } cases[] = {
      // Extensions: the path is lower-cased, the items are trimmed.
      {"d:\\docs\\x.TMP", "", "tmp; bak", true},
      {"d:\\docs\\x.bak", "", "tmp; bak", true},
      {"d:\\docs\\x.tmp.old", "", "tmp; bak", false},
      {"/home/ann/x.TMP", "", " tmp ;bak", true},
      {"/home/ann/x.tmp", "", ".tmp", false},  // an item has no dot
      {".profile", "", "profile", false},  // a name's leading dot is no extension (the walk's case)...
      {"/home/ann/.profile", "", "profile", true},  // ...but in a full path it is just the last dot
      {"/home/ann/v1.2/readme", "", "2/readme", true},  // the last dot may lie in a folder name
      {"/home/ann/README", "", "readme", false},
      {"archive.tar.gz", "", "gz", true},
      {"archive.tar.gz", "", "tar.gz", false},
      // Names: every component of the path is compared, exactly.
      {"d:\\docs\\temp\\a.txt", "temp", "", true},
      {"d:\\docs\\temp", "temp", "", true},
      {"d:\\docs\\temp\\a.txt", "Temp", "", false},  // the lists are used as they are
      {"D:\\Docs\\TEMP\\a.txt", "temp", "", true},
      {"d:\\docs\\temporary\\a.txt", "temp", "", false},  // no wildcards, no prefixes
      {"/home/ann/src/.svn/entries", "release;debug;.svn;__history;__recovery", "", true},
      {"/home/ann/src/Debug/app.o", "release;debug;.svn;__history;__recovery", "", true},
      {"/home/ann/src/main.cc", "release;debug;.svn;__history;__recovery", "tmp;obj;tds;ild;ils;ilf;ilc", false},
      {"/home/ann/src/main.obj", "release;debug;.svn;__history;__recovery", "tmp;obj;tds;ild;ils;ilf;ilc", true},
      {"thumbs.db", " thumbs.db ; desktop.ini", "", true},
      {"/srv/Thumbs.db", "thumbs.db", "", true},
      {"/srv/a/thumbs.db.txt", "thumbs.db", "", false},
      {"c:/data/b.txt", "c:", "", true},  // the first component, drive part and all
      {"/srv/a.txt", "srv", "", false},   // the first unit is never a mark: "/srv" is one name
      {"/srv/a.txt", "/srv", "", true},
      {"/srv/a.txt", "", "", false},
      {"/srv/a.txt", ";;", ";", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(SrcFilesEnumerator::IsExcluded(Text(c.path), Text(c.ignoreFiles), Text(c.ignoreExts)), c.excluded)
        << c.path << " files=\"" << c.ignoreFiles << "\" exts=\"" << c.ignoreExts << "\"";
  }
}

// ---------------------------------------------------------------- the scan

TEST_F(EnumeratorTest, StartsIdleAndScansTheFirstRunAfterFoldersArrive) {
  auto e = MakeEnumerator();
  EXPECT_EQ(e->State(), SrcFilesEnumerator::ScanIdle);
  EXPECT_EQ(e->NextScanTime(), 0u);
  e->Run();  // nothing configured: it waits in ScanFolders
  EXPECT_EQ(e->State(), SrcFilesEnumerator::ScanFolders);
  e->Run();
  EXPECT_EQ(e->State(), SrcFilesEnumerator::ScanFolders);

  Touch(tree_ + "/a.txt", 3);
  MVarArray dirs;
  BuildDirs(dirs, {{tree_, "", ""}});
  e->SetDirs(dirs);
  EXPECT_EQ(e->State(), SrcFilesEnumerator::ScanIdle);
  EXPECT_EQ(e->WatcherCount(), 1);
  RunScan(*e);
  const auto records = ReadIndex();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records.begin()->first, tree_ + "/a.txt");
  EXPECT_EQ(e->NextScanTime(), static_cast<uint32_t>(kStart + 86400));
}

// The worked example: a.txt and Sub in the folder, b.txt in Sub.
TEST_F(EnumeratorTest, FolderFirstThenItsSubfoldersBreadthFirst) {
  Touch(tree_ + "/a.txt", 5);
  fs::create_directories(tree_ + "/Sub");
  Touch(tree_ + "/Sub/b.txt", 7);
  auto e = MakeEnumerator();
  MVarArray dirs;
  BuildDirs(dirs, {{tree_, "", ""}});
  e->SetDirs(dirs);
  RunScan(*e);

  int files = 0;
  const auto records = ReadIndex(&files);
  // The configured folder's entries form i0.bin; b.txt, found when i0.bin
  // is read back, comes in the next file.
  ASSERT_EQ(files, 2);
  FileDataPack first;
  ASSERT_TRUE(first.LoadFromFile(Text(IndexFile(0))));
  std::set<std::string> firstPaths;
  for (int32_t i = 0; i < first.Count(); ++i) firstPaths.insert(first.records[i]->path.ToUtf8());
  EXPECT_EQ(firstPaths, (std::set<std::string>{tree_ + "/a.txt", tree_ + "/Sub"}));
  FileDataPack second;
  ASSERT_TRUE(second.LoadFromFile(Text(IndexFile(1))));
  ASSERT_EQ(second.Count(), 1);
  EXPECT_EQ(second.records[0]->path.ToUtf8(), tree_ + "/Sub/b.txt");

  EXPECT_EQ(records.at(tree_ + "/Sub").attributes, 0x10);
  EXPECT_EQ(records.at(tree_ + "/Sub").size, 0);
  EXPECT_EQ(records.at(tree_ + "/a.txt").attributes, 0x20);
  EXPECT_EQ(records.at(tree_ + "/a.txt").size, 5);
  EXPECT_EQ(records.at(tree_ + "/Sub/b.txt").size, 7);
}

// The union of the index records is the tree less what the lists exclude,
// less the history folders, less everything that is not a regular file or
// a real folder; records carry the times and sizes of the entries.
TEST_F(EnumeratorTest, UnionOfRecordsIsTheTreeLessExclusions) {
  const std::vector<std::string> folders = {
      "docs", "docs/deep", "docs/deep/deeper", "docs/deep/deeper/deepest", "temp", "docs/temp", "Build",
      "~KRN_History~", "docs/~KRN_History~", "~krn_history~", "a.tmp.d", "empty"};
  for (const std::string& f : folders) fs::create_directories(tree_ + "/" + f);
  const std::vector<std::pair<std::string, size_t>> files = {
      {"top.txt", 10},
      {"docs/report.DOC", 2000},
      {"docs/scratch.TMP", 1},
      {"docs/keep.tmp.old", 4},
      {"docs/deep/x.bak", 3},
      {"docs/deep/y.c", 30},
      {"docs/deep/deeper/deepest/bottom.txt", 99},
      {"temp/hidden.txt", 5},
      {"docs/temp/also.txt", 5},
      {"Build/out.o", 5},
      {"~KRN_History~/old.txt", 5},
      {"docs/~KRN_History~/old.txt", 5},
      {"~krn_history~/kept.txt", 6},
      {"a.tmp.d/inner.txt", 8},
      {".hidden", 1},
      {"Thumbs.db", 1},
  };
  for (const auto& [name, size] : files) Touch(tree_ + "/" + name, size);
  ::chmod((tree_ + "/top.txt").c_str(), 0444);
  // A link loop, links to a file and to nowhere, and a FIFO: none of them
  // is recorded, walked or opened (opening the FIFO would block).
  fs::create_directory_symlink(tree_, tree_ + "/docs/loop");
  fs::create_symlink(tree_ + "/top.txt", tree_ + "/link.txt");
  fs::create_symlink(tree_ + "/nowhere", tree_ + "/dangling");
  ASSERT_EQ(::mkfifo((tree_ + "/docs/pipe").c_str(), 0644), 0);

  auto e = MakeEnumerator();
  MVarArray dirs;
  BuildDirs(dirs, {{tree_, "temp;build;thumbs.db", "tmp; bak"}});
  e->SetDirs(dirs);
  const int runs = RunScan(*e);
  const auto records = ReadIndex();

  // What the lists leave of the tree, worked out here by name.
  const std::set<std::string> expected = {
      "top.txt", "docs", "docs/deep", "docs/deep/deeper", "docs/deep/deeper/deepest", "docs/report.DOC",
      "docs/keep.tmp.old", "docs/deep/y.c", "docs/deep/deeper/deepest/bottom.txt", "~krn_history~",
      "~krn_history~/kept.txt", "a.tmp.d", "a.tmp.d/inner.txt", ".hidden", "empty"};
  std::set<std::string> got;
  for (const auto& [path, seen] : records) {
    ASSERT_EQ(path.rfind(tree_ + "/", 0), 0u) << path;
    got.insert(path.substr(tree_.size() + 1));
  }
  EXPECT_EQ(got, expected);
  // One entry per run: the scan cannot have been faster than that.
  EXPECT_GE(runs, static_cast<int>(expected.size()));

  for (const auto& [path, seen] : records) {
    struct stat st {};
    ASSERT_EQ(::lstat(path.c_str(), &st), 0) << path;
    const int64_t mtime = platform::UnixToFileTime(st.st_mtim.tv_sec, st.st_mtim.tv_nsec);
    EXPECT_EQ(seen.lastWrite, mtime) << path;
    EXPECT_GT(seen.creation, platform::kFileTimeOfUnixEpoch) << path;
    if (S_ISDIR(st.st_mode)) {
      EXPECT_EQ(seen.attributes, 0x10) << path;
      EXPECT_EQ(seen.size, 0) << path;
    } else {
      EXPECT_EQ(seen.attributes & 0x20, 0x20) << path;
      EXPECT_EQ(seen.size, st.st_size) << path;
    }
  }
  EXPECT_EQ(records.at(tree_ + "/top.txt").attributes, 0x21);  // no write permission
  EXPECT_EQ(records.at(tree_ + "/docs/report.DOC").size, 2000);
}

TEST_F(EnumeratorTest, CreationTimeComesFromTheStoredAttribute) {
  Touch(tree_ + "/kept.txt", 1);
  const int64_t creation = 130000000000000000;
  const int64_t lastWrite = 131000000000000000;
  if (!platform::SetEntryTimes(tree_ + "/kept.txt", creation, lastWrite)) {
    GTEST_SKIP() << "this file system keeps no user extended attributes";
  }
  auto e = MakeEnumerator();
  MVarArray dirs;
  BuildDirs(dirs, {{tree_, "", ""}});
  e->SetDirs(dirs);
  RunScan(*e);
  const auto records = ReadIndex();
  EXPECT_EQ(records.at(tree_ + "/kept.txt").creation, creation);
  EXPECT_EQ(records.at(tree_ + "/kept.txt").lastWrite, lastWrite);
}

// A large folder goes whole into one index file; the threshold is only
// tested between two folder walks.
TEST_F(EnumeratorTest, ALargeFolderFillsOneIndexFile) {
  fs::create_directories(tree_ + "/big");
  for (int i = 0; i < 1100; ++i) Touch(tree_ + "/big/f" + std::to_string(i));
  Touch(tree_ + "/small.txt");
  auto e = MakeEnumerator();
  MVarArray dirs;
  BuildDirs(dirs, {{tree_, "", ""}});
  e->SetDirs(dirs);
  RunScan(*e);
  int files = 0;
  const auto records = ReadIndex(&files);
  EXPECT_EQ(records.size(), 1102u);
  ASSERT_EQ(files, 2);
  FileDataPack second;
  ASSERT_TRUE(second.LoadFromFile(Text(IndexFile(1))));
  EXPECT_EQ(second.Count(), 1100);
}

// Configured folders with a common text prefix: the first one in key order
// whose key begins the path gives its lists, also to the other folder.
TEST_F(EnumeratorTest, FolderListsGoByPlainTextPrefix) {
  fs::create_directories(tree_ + "/Data");
  fs::create_directories(tree_ + "/Data2");
  Touch(tree_ + "/Data/a.txt");
  Touch(tree_ + "/Data/b.log");
  Touch(tree_ + "/Data2/a.txt");
  Touch(tree_ + "/Data2/b.log");
  auto e = MakeEnumerator();
  MVarArray dirs;
  BuildDirs(dirs, {{tree_ + "/Data", "", "txt"}, {tree_ + "/Data2", "", "log"}});
  e->SetDirs(dirs);
  RunScan(*e);
  std::set<std::string> got;
  for (const auto& [path, seen] : ReadIndex()) got.insert(path.substr(tree_.size() + 1));
  EXPECT_EQ(got, (std::set<std::string>{"Data/b.log", "Data2/b.log"}));
}

TEST_F(EnumeratorTest, MissingOrTooLongFoldersAreSkipped) {
  Touch(tree_ + "/a.txt");
  auto e = MakeEnumerator();
  MVarArray dirs;
  BuildDirs(dirs, {{tree_ + "/missing", "", ""},
                   {"/" + std::string(platform::kMaxPathBytes, 'x'), "", ""},
                   {tree_, "", ""}});
  e->SetDirs(dirs);
  RunScan(*e);
  const auto records = ReadIndex();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records.begin()->first, tree_ + "/a.txt");
}

// The walk takes one entry per run: while a folder is walked, a run adds
// exactly one record.
TEST_F(EnumeratorTest, OneEntryPerRun) {
  for (int i = 0; i < 50; ++i) Touch(tree_ + "/f" + std::to_string(i));
  auto e = MakeEnumerator();
  MVarArray dirs;
  BuildDirs(dirs, {{tree_, "", ""}});
  e->SetDirs(dirs);
  const int runs = RunScan(*e);
  // 50 entries; a run can take two only where a walk ends and one starts.
  EXPECT_GE(runs, 50);
  EXPECT_LE(runs, 50 + 8);
  EXPECT_EQ(ReadIndex().size(), 50u);
}

// ---------------------------------------------------------------- rescans

TEST_F(EnumeratorTest, RescansTwentyFourHoursAfterTheScanEnded) {
  Touch(tree_ + "/a.txt");
  auto e = MakeEnumerator();
  MVarArray dirs;
  BuildDirs(dirs, {{tree_, "", ""}});
  e->SetDirs(dirs);
  RunScan(*e);
  ASSERT_TRUE(fs::exists(IndexFile(0)));

  Touch(tree_ + "/b.txt");
  platform::AdvanceCalendar(86399);
  for (int i = 0; i < 5; ++i) e->Run();
  EXPECT_EQ(e->State(), SrcFilesEnumerator::ScanIdle);
  EXPECT_EQ(ReadIndex().size(), 1u);  // the old scan's files stay until the next scan

  platform::AdvanceCalendar(1);
  RunScan(*e);
  EXPECT_EQ(ReadIndex(nullptr, kStart + 86400).size(), 2u);
  EXPECT_EQ(e->NextScanTime(), static_cast<uint32_t>(kStart + 2 * 86400));
}

TEST_F(EnumeratorTest, ChangedDirsDeleteTheOldIndexAndRescan) {
  fs::create_directories(tree_ + "/one");
  fs::create_directories(tree_ + "/two");
  Touch(tree_ + "/one/a.txt");
  Touch(tree_ + "/two/b.txt");
  // Leftovers of an older, longer scan, up to a gap.
  for (int n = 0; n < 6; ++n) Touch(IndexFile(n), 1);
  Touch(IndexFile(7), 1);

  auto e = MakeEnumerator();
  MVarArray dirs;
  BuildDirs(dirs, {{tree_ + "/one", "", ""}});
  e->SetDirs(dirs);
  e->Run();  // the first run deletes i0.bin upward, up to the gap
  for (int n = 0; n < 6; ++n) EXPECT_FALSE(fs::exists(IndexFile(n))) << n;
  EXPECT_TRUE(fs::exists(IndexFile(7)));
  fs::remove(IndexFile(7));
  while (e->State() != SrcFilesEnumerator::ScanIdle) e->Run();
  EXPECT_EQ(ReadIndex().count(tree_ + "/one/a.txt"), 1u);

  // The same node again changes nothing.
  MVarArray same;
  BuildDirs(same, {{tree_ + "/one", "", ""}});
  e->SetDirs(same);
  EXPECT_EQ(e->State(), SrcFilesEnumerator::ScanIdle);
  EXPECT_NE(e->NextScanTime(), 0u);

  // Another folder: the next run starts over.
  BuildDirs(dirs, {{tree_ + "/two", "", ""}});
  e->SetDirs(dirs);
  EXPECT_EQ(e->NextScanTime(), 0u);
  RunScan(*e);
  const auto records = ReadIndex();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records.begin()->first, tree_ + "/two/b.txt");
}

// DeleteIndexFiles stops at the first missing number, so a file of an older
// scan can outlive it beyond a gap; the reader must not take it for one of
// this scan's files.
TEST_F(EnumeratorTest, AStaleIndexFileBeyondAGapIsNotWalked) {
  fs::create_directories(tree_ + "/watched");
  fs::create_directories(tree_ + "/old");
  Touch(tree_ + "/watched/a.txt");
  Touch(tree_ + "/old/stale.txt");
  FileDataPack stale;
  stale.number = 1;
  ASSERT_TRUE(stale.Resize(1));
  stale.records[0]->attributes = 0x10;
  stale.records[0]->path = Text(tree_ + "/old");
  ASSERT_TRUE(stale.SaveToFile(Text(IndexFile(1))));  // i0.bin missing: a gap

  auto e = MakeEnumerator();
  MVarArray dirs;
  BuildDirs(dirs, {{tree_ + "/watched", "", ""}});
  e->SetDirs(dirs);
  RunScan(*e);
  EXPECT_EQ(e->WriteNumber(), 1);
  FileDataPack first;
  ASSERT_TRUE(first.LoadFromFile(Text(IndexFile(0))));
  ASSERT_EQ(first.Count(), 1);
  EXPECT_EQ(first.records[0]->path.ToUtf8(), tree_ + "/watched/a.txt");
  FileDataPack second;
  ASSERT_TRUE(second.LoadFromFile(Text(IndexFile(1))));
  EXPECT_EQ(second.stamp, 0);  // still the old file, never rewritten: nothing below /old was walked
}

// Two folder names with the same letters in another order have the same
// tree checksum; the change must still be applied.
TEST_F(EnumeratorTest, ChecksumTwinsAreStillTold) {
  fs::create_directories(tree_ + "/ab");
  fs::create_directories(tree_ + "/ba");
  Touch(tree_ + "/ab/in-ab.txt");
  Touch(tree_ + "/ba/in-ba.txt");
  MVarArray first;
  MVarArray second;
  BuildDirs(first, {{tree_ + "/ab", "", ""}});
  BuildDirs(second, {{tree_ + "/ba", "", ""}});
  ASSERT_EQ(first.Checksum(), second.Checksum());

  auto e = MakeEnumerator();
  e->SetDirs(first);
  RunScan(*e);
  e->SetDirs(second);
  EXPECT_EQ(e->NextScanTime(), 0u);
  RunScan(*e);
  const auto records = ReadIndex();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records.begin()->first, tree_ + "/ba/in-ba.txt");
}

TEST_F(EnumeratorTest, NoFoldersLeftDeletesTheIndexAndWaits) {
  Touch(tree_ + "/a.txt");
  auto e = MakeEnumerator();
  MVarArray dirs;
  BuildDirs(dirs, {{tree_, "", ""}});
  e->SetDirs(dirs);
  RunScan(*e);
  ASSERT_TRUE(fs::exists(IndexFile(0)));

  MVarArray none;
  BuildDirs(none, {});
  e->SetDirs(none);
  EXPECT_EQ(e->WatcherCount(), 0);
  e->Run();
  EXPECT_FALSE(fs::exists(IndexFile(0)));
  EXPECT_EQ(e->State(), SrcFilesEnumerator::ScanFolders);
  for (int i = 0; i < 3; ++i) e->Run();
  EXPECT_EQ(e->State(), SrcFilesEnumerator::ScanFolders);
  EXPECT_FALSE(fs::exists(IndexFile(0)));
}

// A failed save uses up its number; the scan stops at the gap and ends.
TEST_F(EnumeratorTest, AnUnwritableIndexEndsTheScanEarly) {
  fs::create_directories(tree_ + "/sub");
  Touch(tree_ + "/sub/b.txt");
  auto e = MakeEnumerator();
  e->localIndexDir = Text(dir_.File("no-such-folder") + "/");
  MVarArray dirs;
  BuildDirs(dirs, {{tree_, "", ""}});
  e->SetDirs(dirs);
  RunScan(*e, 100);
  EXPECT_EQ(e->WriteNumber(), 1);
  EXPECT_FALSE(fs::exists(dir_.File("no-such-folder")));
}

// ---------------------------------------------------------------- pending changes

// Runs the enumerator until pred holds or about five seconds have passed;
// the watchers' threads deliver the changes meanwhile.
bool RunUntil(SrcFilesEnumerator& e, const std::function<bool()>& pred) {
  for (int i = 0; i < 500; ++i) {
    e.Run();
    if (pred()) return true;
    platform::SleepMillis(10);
  }
  return false;
}

struct Pending {
  int32_t time;
  std::string action;
};

std::map<std::string, Pending> PendingOf(SrcFilesEnumerator& e) {
  std::map<std::string, Pending> out;
  for (int32_t i = 0; i < e.pendingChanges.Count(); ++i) {
    MVarArray& entry = e.pendingChanges.ChildAt(i);
    const int32_t a = entry.FindChild(MVariant(u"action"), false);
    out[entry.Key.ToString().ToUtf8()] = {entry.Value.ToInt(),
                                          a < 0 ? std::string() : entry.ChildAt(a).Value.ToString().ToUtf8()};
  }
  return out;
}

TEST_F(EnumeratorTest, WatchedChangesFillThePendingMap) {
  fs::create_directories(tree_ + "/sub");
  Touch(tree_ + "/changed.txt", 1);
  Touch(tree_ + "/gone.txt", 1);
  Touch(tree_ + "/old-name.txt", 1);
  auto e = MakeEnumerator();
  MVarArray dirs;
  BuildDirs(dirs, {{tree_, "skip", "tmp"}});
  e->SetDirs(dirs);
  RunScan(*e);  // a scan first, so that the runs below only take changes
  ASSERT_TRUE(RunUntil(*e, [&] { return e->WatchersReady(); }));

  Touch(tree_ + "/created.txt", 4);
  Touch(tree_ + "/changed.txt", 9);
  fs::remove(tree_ + "/gone.txt");
  fs::rename(tree_ + "/old-name.txt", tree_ + "/new-name.txt");
  fs::create_directories(tree_ + "/newfolder");
  Touch(tree_ + "/newfolder/inside.txt", 2);
  Touch(tree_ + "/sub/deep.txt", 2);
  Touch(tree_ + "/excluded.TMP", 2);
  fs::create_directories(tree_ + "/skip");
  Touch(tree_ + "/skip/hidden.txt", 2);
  fs::create_directories(tree_ + "/emptyfolder");
  fs::remove(tree_ + "/emptyfolder");
  ASSERT_EQ(::mkfifo((tree_ + "/fifo").c_str(), 0644), 0);

  const std::set<std::string> want = {"created.txt", "changed.txt", "gone.txt", "newfolder/inside.txt",
                                      "sub/deep.txt"};
  auto paths = [&] {
    std::set<std::string> got;
    for (const auto& [path, p] : PendingOf(*e)) got.insert(path.substr(tree_.size() + 1));
    return got;
  };
  EXPECT_TRUE(RunUntil(*e, [&] { return paths() == want; }));
  // Run a little longer: nothing else may arrive (renames, folders,
  // exclusions, the FIFO).
  for (int i = 0; i < 20; ++i) {
    e->Run();
    platform::SleepMillis(5);
  }
  EXPECT_EQ(paths(), want);

  const auto pending = PendingOf(*e);
  EXPECT_EQ(pending.at(tree_ + "/created.txt").action, "upd");
  EXPECT_EQ(pending.at(tree_ + "/changed.txt").action, "upd");
  EXPECT_EQ(pending.at(tree_ + "/gone.txt").action, "del");
  EXPECT_EQ(pending.at(tree_ + "/sub/deep.txt").action, "upd");
  for (const auto& [path, p] : pending) EXPECT_EQ(p.time, static_cast<int32_t>(kStart)) << path;

  // The same file changed a minute later keeps one entry, with the newer time.
  platform::AdvanceCalendar(60);
  Touch(tree_ + "/changed.txt", 12);
  EXPECT_TRUE(RunUntil(*e, [&] { return PendingOf(*e).at(tree_ + "/changed.txt").time == kStart + 60; }));
  EXPECT_EQ(PendingOf(*e).size(), want.size());

  // A deleted file that is back before its change is taken counts as changed.
  platform::AdvanceCalendar(5);
  fs::remove(tree_ + "/created.txt");
  Touch(tree_ + "/created.txt", 1);
  EXPECT_TRUE(RunUntil(*e, [&] { return PendingOf(*e).at(tree_ + "/created.txt").time == kStart + 65; }));
  EXPECT_EQ(PendingOf(*e).at(tree_ + "/created.txt").action, "upd");
}

TEST_F(EnumeratorTest, DeletingAFolderMakesADelForEachFile) {
  fs::create_directories(tree_ + "/doomed/inner");
  Touch(tree_ + "/doomed/one.txt");
  Touch(tree_ + "/doomed/inner/two.txt");
  auto e = MakeEnumerator();
  MVarArray dirs;
  BuildDirs(dirs, {{tree_, "", ""}});
  e->SetDirs(dirs);
  RunScan(*e);
  ASSERT_TRUE(RunUntil(*e, [&] { return e->WatchersReady(); }));
  fs::remove_all(tree_ + "/doomed");
  auto pending = [&] { return PendingOf(*e); };
  EXPECT_TRUE(RunUntil(*e, [&] { return pending().size() == 2; }));
  for (const auto& [path, p] : pending()) EXPECT_EQ(p.action, "del") << path;
  EXPECT_EQ(pending().count(tree_ + "/doomed/one.txt"), 1u);
  EXPECT_EQ(pending().count(tree_ + "/doomed/inner/two.txt"), 1u);
}

}  // namespace

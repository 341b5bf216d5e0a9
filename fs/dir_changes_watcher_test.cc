/*
 * Runs DirChangesWatcher against real temporary folders. Each test starts a watcher, changes the
 * tree through filesystem calls, and drains the queue through TakeChange as the enumerator would,
 * using Drain. The watcher reports from its own thread, so every check polls with WaitUntil
 * instead of reading once. Settle writes a marker file last, so seeing the marker's kAdded shows
 * that the earlier changes were handled. FrozenCalendar, SimulatedWatchLimit and LogCapture set a
 * platform or log hook in their constructor and undo it in their destructor, so each must be
 * declared before the watcher calls it is meant to affect.
 */
#include "fs/dir_changes_watcher.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "fs/file_helpers.h"
#include "platform/filesystem.h"
#include "platform/platform.h"
#include "runtime/log_sink.h"
#include "tests/test_support.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// The values are taken from the watcher rather than written out, so the tests follow the watcher's
// own codes.
constexpr int32_t kAdded = DirChangesWatcher::kActionAdded;
constexpr int32_t kRemoved = DirChangesWatcher::kActionRemoved;
constexpr int32_t kModified = DirChangesWatcher::kActionModified;
constexpr int32_t kRenamedOld = DirChangesWatcher::kActionRenamedOld;
constexpr int32_t kRenamedNew = DirChangesWatcher::kActionRenamedNew;

MString M(const std::string& utf8) { return MString::FromUtf8(utf8); }

// Writing a new file this way yields a kAdded and then at least one kModified (closed after
// writing), which the burst tests count on.
void Write(const std::string& path, const std::string& text) {
  krn_test::WriteWholeFile(path, std::vector<uint8_t>(text.begin(), text.end()));
}

// Polls `done` every 2 ms for at most `ms`; true as soon as it holds.
bool WaitUntil(const std::function<bool()>& done, int ms = 5000) {
  // The deadline uses a steady clock, so wall-clock changes do not stretch or cut it. done is
  // checked before the deadline, so a condition that holds at the last poll still counts.
  const auto deadline = Clock::now() + std::chrono::milliseconds(ms);
  for (;;) {
    if (done()) return true;
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

// One drained change, with its path converted to UTF-8 so it can be compared directly with TempDir
// paths.
struct Seen {
  int32_t time;
  int32_t action;
  std::string path;
};

// Takes the watcher's changes as the enumerator would, and keeps them.
class Drain {
 public:
  explicit Drain(DirChangesWatcher& watcher) : watcher_(watcher) {}

  void TakeAll() {
    // Reusing one sChangeInfo is fine because a successful TakeChange overwrites time, action and
    // path.
    sChangeInfo change;
    while (watcher_.TakeChange(change)) seen.push_back({change.time, change.action, change.path.ToUtf8()});
  }
  // Takes changes until one with this action and path has been seen.
  bool Until(int32_t action, const std::string& path, int ms = 5000) {
    // The queue is drained on every poll, so it does not fill up while the test waits. Changes
    // taken before the wanted one stay in seen for later checks.
    return WaitUntil(
        [&] {
          TakeAll();
          return Count(action, path) > 0;
        },
        ms);
  }
  int Count(int32_t action, const std::string& path) const {
    return static_cast<int>(std::count_if(seen.begin(), seen.end(),
                                          [&](const Seen& s) { return s.action == action && s.path == path; }));
  }
  int CountPath(const std::string& path) const {
    return static_cast<int>(
        std::count_if(seen.begin(), seen.end(), [&](const Seen& s) { return s.path == path; }));
  }
  // Index of the first change with this action and path, or -1.
  int IndexOf(int32_t action, const std::string& path) const {
    // seen keeps the order in which TakeChange gave the changes, so comparing indices checks the
    // order the watcher reported them in.
    for (size_t i = 0; i < seen.size(); ++i) {
      if (seen[i].action == action && seen[i].path == path) return static_cast<int>(i);
    }
    return -1;
  }

  std::vector<Seen> seen;

 private:
  // The watcher must outlive the Drain. Each test declares the Drain after its watcher, so the
  // Drain is destroyed first.
  DirChangesWatcher& watcher_;
};

// A file made last, after the changes under test, so that once its
// creation is seen everything before it has been handled.
void Settle(Drain& drain, const std::string& folder) {
  // The counter is static, so each marker name is unique within the test process and never matches
  // a marker from an earlier call.
  static int counter = 0;
  const std::string marker = folder + "/zz_marker_" + std::to_string(++counter);
  Write(marker, "m");
  // A fatal assertion inside a helper only returns from Settle. The calling test keeps running,
  // but gtest still records the failure.
  ASSERT_TRUE(drain.Until(kAdded, marker));
}

// Start returns once the folder itself is watched. Waiting for Ready also covers the initial scan
// of subfolders, so a WatchCount read afterwards counts the whole existing tree.
bool StartAndWait(DirChangesWatcher& watcher, const std::string& folder) {
  if (!watcher.Start(M(folder))) return false;
  return WaitUntil([&] { return watcher.Ready(); });
}

class FrozenCalendar {
 public:
  // Every time stamp the watcher takes is then the frozen value, which lets the test compare times
  // exactly. The destructor undoes the freeze.
  explicit FrozenCalendar(int64_t seconds) { platform::FreezeCalendar(seconds); }
  ~FrozenCalendar() { platform::UnfreezeClocks(); }
};

class SimulatedWatchLimit {
 public:
  // Makes AddWatch refuse watches beyond count, reporting the limit. With a count of 2, WatchCount
  // stays at 2; with 0, Start fails. The destructor passes -1 to end the simulation.
  explicit SimulatedWatchLimit(int32_t count) { platform::notify_testing::LimitWatches(count); }
  ~SimulatedWatchLimit() { platform::notify_testing::LimitWatches(-1); }
};

// The log sink's lines while an object of this class lives.
class LogCapture {
 public:
  // The log lines are kept in static storage because Keep is a static function handed to
  // SetLogCallback. Only one capture should be alive at a time, and its destructor clears the
  // lines for the next capture.
  LogCapture() { SetLogCallback(&LogCapture::Keep); }
  ~LogCapture() {
    SetLogCallback(nullptr);
    std::lock_guard<std::mutex> hold(mutex_);
    lines_.clear();
  }
  static std::vector<std::pair<std::string, bool>> Lines() {
    std::lock_guard<std::mutex> hold(mutex_);
    return lines_;
  }

 private:
  static void Keep(const MString& message, bool error) {
    std::lock_guard<std::mutex> hold(mutex_);
    lines_.emplace_back(message.ToUtf8(), error);
  }
  // The mutex is needed because Keep can run on the watcher's thread (the limit is logged from
  // AddTree there) while Lines reads from the test thread.
  static inline std::mutex mutex_;
  static inline std::vector<std::pair<std::string, bool>> lines_;
};

// ---------------------------------------------------------------- idle

TEST(DirChangesWatcher, StaysIdleWhereItCannotWatch) {
  // Each of these paths must be refused: missing, a regular file, a link to a folder, and the
  // empty path. After each refusal the watcher holds no watch and no queued change.
  krn_test::TempDir dir;
  Write(dir.File("file"), "f");
  fs::create_directory(dir.File("folder"));
  fs::create_symlink(dir.File("folder"), dir.File("link"));

  DirChangesWatcher watcher;
  sChangeInfo out;
  // The fields are set to unusual values so the test can show that a failed TakeChange leaves out
  // untouched.
  out.time = 7;
  out.action = 9;
  out.path = M("untouched");
  EXPECT_FALSE(watcher.TakeChange(out));
  EXPECT_EQ(out.time, 7);
  EXPECT_EQ(out.action, 9);
  EXPECT_EQ(out.path.ToUtf8(), "untouched");

  for (const std::string& path : {dir.File("missing"), dir.File("file"), dir.File("link"), std::string()}) {
    EXPECT_FALSE(watcher.Start(M(path))) << path;
    EXPECT_EQ(watcher.WatchCount(), 0);
    EXPECT_FALSE(watcher.TakeChange(out));
  }
  // Idle means idle: what happens in the folder is not reported.
  Write(dir.File("folder/new"), "n");
  // After a failed Start no watching thread runs, so nothing can be queued, even right after the
  // write.
  EXPECT_EQ(watcher.QueuedCount(), 0);
}

// ---------------------------------------------------------------- the basic changes

TEST(DirChangesWatcher, CreateWriteDeleteWithTheCalendarTime) {
  krn_test::TempDir dir;
  FrozenCalendar frozen(1234567890);
  DirChangesWatcher watcher;
  ASSERT_TRUE(StartAndWait(watcher, dir.Path()));
  EXPECT_EQ(watcher.WatchCount(), 1);
  Drain drain(watcher);
  const std::string path = dir.File("a.txt");

  Write(path, "first");
  // The test waits for kModified because creating the file queues kAdded first. Once kModified is
  // seen, the kAdded must already sit at a lower index.
  ASSERT_TRUE(drain.Until(kModified, path));
  const int created = drain.IndexOf(kAdded, path);
  ASSERT_GE(created, 0);
  EXPECT_LT(created, drain.IndexOf(kModified, path));

  // The test counts kModified before reopening the file, since the first write may have produced
  // one or several. Any rise in the count shows that the append was reported.
  const int modified_before = drain.Count(kModified, path);
  {
    platform::ScopedFile file(OpenFileRW(M(path)));
    ASSERT_TRUE(file.IsOpen());
    ASSERT_EQ(platform::WriteFile(file.Get(), "more", 4), 4);
  }
  ASSERT_TRUE(WaitUntil([&] {
    drain.TakeAll();
    return drain.Count(kModified, path) > modified_before;
  }));

  ASSERT_TRUE(platform::RemoveFile(path));
  ASSERT_TRUE(drain.Until(kRemoved, path));

  // Every change concerns the one file, and all carry the frozen time, not the real clock.
  for (const Seen& s : drain.seen) {
    EXPECT_EQ(s.path, path);
    EXPECT_EQ(s.time, 1234567890);
  }
}

TEST(DirChangesWatcher, RenameGivesTheOldNameThenTheNew) {
  krn_test::TempDir dir;
  Write(dir.File("a.txt"), "a");
  DirChangesWatcher watcher;
  ASSERT_TRUE(StartAndWait(watcher, dir.Path()));
  Drain drain(watcher);

  // Both rename halves arrive in one system report, for which Watch reads the time once. The two
  // changes are therefore adjacent in the queue and share a time.
  fs::rename(dir.File("a.txt"), dir.File("b.txt"));
  ASSERT_TRUE(drain.Until(kRenamedNew, dir.File("b.txt")));
  const int old_name = drain.IndexOf(kRenamedOld, dir.File("a.txt"));
  ASSERT_GE(old_name, 0);
  EXPECT_EQ(old_name + 1, drain.IndexOf(kRenamedNew, dir.File("b.txt")));
  EXPECT_EQ(drain.seen[old_name].time, drain.seen[old_name + 1].time);
}

TEST(DirChangesWatcher, AFileThreeFoldersDeepHasItsFullPath) {
  krn_test::TempDir dir;
  fs::create_directories(dir.File("a/b/c"));
  DirChangesWatcher watcher;
  ASSERT_TRUE(StartAndWait(watcher, dir.Path()));
  // The 4 watches are the folder itself, a, a/b and a/b/c.
  EXPECT_EQ(watcher.WatchCount(), 4);
  Drain drain(watcher);

  Write(dir.File("a/b/c/d.txt"), "deep");
  ASSERT_TRUE(drain.Until(kAdded, dir.File("a/b/c/d.txt")));
  ASSERT_TRUE(platform::RemoveFile(dir.File("a/b/c/d.txt")));
  ASSERT_TRUE(drain.Until(kRemoved, dir.File("a/b/c/d.txt")));
}

TEST(DirChangesWatcher, ATrailingSeparatorIsKeptInThePaths) {
  krn_test::TempDir dir;
  DirChangesWatcher watcher;
  ASSERT_TRUE(StartAndWait(watcher, dir.Path() + "/"));
  Drain drain(watcher);
  Write(dir.File("x.txt"), "x");
  // Queue joins the folder exactly as given to Start with "/", while BarePath trims the slash only
  // for system calls. The result is the doubled separator.
  EXPECT_TRUE(drain.Until(kAdded, dir.Path() + "//x.txt"));
}

// ---------------------------------------------------------------- folders

TEST(DirChangesWatcher, AFolderCreatedAfterTheStartIsWatchedAtOnce) {
  krn_test::TempDir dir;
  DirChangesWatcher watcher;
  ASSERT_TRUE(StartAndWait(watcher, dir.Path()));
  Drain drain(watcher);

  // The file comes before the watcher can have seen its folder: found when
  // the new folder (and the two below it) are first looked at.
  ASSERT_TRUE(MakePath(M(dir.File("x/y/z"))));
  // The file may be written before z has a watch. Either the scan that AddTree runs when z is
  // first watched reports it, or z's new watch does; in both cases it arrives as kAdded.
  Write(dir.File("x/y/z/f.txt"), "f");
  EXPECT_TRUE(drain.Until(kAdded, dir.File("x/y/z/f.txt")));

  // The file comes after the folder is certainly watched.
  const int32_t watches = watcher.WatchCount();
  // Waiting for WatchCount to grow by one ensures late is watched before g.txt is written, so both
  // the kAdded and the kModified must come from its watch.
  ASSERT_TRUE(platform::CreateFolder(dir.File("late")));
  ASSERT_TRUE(WaitUntil([&] { return watcher.WatchCount() == watches + 1; }));
  Write(dir.File("late/g.txt"), "g");
  EXPECT_TRUE(drain.Until(kAdded, dir.File("late/g.txt")));
  Write(dir.File("late/g.txt"), "changed");
  EXPECT_TRUE(drain.Until(kModified, dir.File("late/g.txt")));
}

TEST(DirChangesWatcher, FoldersThemselvesMakeNoChange) {
  krn_test::TempDir dir;
  fs::create_directory(dir.File("existing"));
  DirChangesWatcher watcher;
  ASSERT_TRUE(StartAndWait(watcher, dir.Path()));
  Drain drain(watcher);

  ASSERT_TRUE(platform::CreateFolder(dir.File("made")));
  ASSERT_TRUE(platform::CreateFolder(dir.File("renamed")));
  ASSERT_TRUE(platform::ReplaceFile(dir.File("renamed"), dir.File("renamed2")));
  ASSERT_TRUE(platform::RemoveFolder(dir.File("made")));
  ASSERT_TRUE(platform::RemoveFolder(dir.File("existing")));
  ASSERT_TRUE(platform::RemoveFolder(dir.File("renamed2")));
  // Renaming a folder goes through RemoveTree (old name) and AddTree (new name), and deletions end
  // watches. None of these queue anything for the folder paths themselves.
  Settle(drain, dir.Path());

  for (const char* name : {"made", "renamed", "renamed2", "existing"}) {
    EXPECT_EQ(drain.CountPath(dir.File(name)), 0) << name;
  }
  // Every watch of a folder that went is gone again.
  EXPECT_TRUE(WaitUntil([&] { return watcher.WatchCount() == 1; }));
}

TEST(DirChangesWatcher, DeletingAFolderReportsEachOfItsFiles) {
  krn_test::TempDir dir;
  fs::create_directories(dir.File("sub/inner"));
  Write(dir.File("sub/1.txt"), "1");
  Write(dir.File("sub/inner/2.txt"), "2");
  DirChangesWatcher watcher;
  ASSERT_TRUE(StartAndWait(watcher, dir.Path()));
  // The 3 watches are the folder itself, sub and sub/inner. The per-file removals come from the
  // watches of sub and inner, which are still in place while their files are deleted.
  EXPECT_EQ(watcher.WatchCount(), 3);
  Drain drain(watcher);

  ASSERT_TRUE(DeletePath(M(dir.File("sub"))));
  EXPECT_TRUE(drain.Until(kRemoved, dir.File("sub/1.txt")));
  EXPECT_TRUE(drain.Until(kRemoved, dir.File("sub/inner/2.txt")));
  Settle(drain, dir.Path());
  EXPECT_EQ(drain.CountPath(dir.File("sub")), 0);
  EXPECT_EQ(drain.CountPath(dir.File("sub/inner")), 0);
  EXPECT_TRUE(WaitUntil([&] { return watcher.WatchCount() == 1; }));
}

TEST(DirChangesWatcher, AFolderMovedInIsWatchedAndOneMovedOutIsNot) {
  krn_test::TempDir dir;
  krn_test::TempDir outside;
  fs::create_directories(outside.File("in/deep"));
  Write(outside.File("in/a.txt"), "a");
  Write(outside.File("in/deep/b.txt"), "b");
  DirChangesWatcher watcher;
  ASSERT_TRUE(StartAndWait(watcher, dir.Path()));
  Drain drain(watcher);

  // Moved in: what it brings is new here.
  ASSERT_TRUE(platform::ReplaceFile(outside.File("in"), dir.File("in")));
  // A folder moved in goes through AddTree with report set, so every file it brings, at any depth,
  // is queued as kAdded.
  EXPECT_TRUE(drain.Until(kAdded, dir.File("in/a.txt")));
  EXPECT_TRUE(drain.Until(kAdded, dir.File("in/deep/b.txt")));
  Write(dir.File("in/deep/c.txt"), "c");
  EXPECT_TRUE(drain.Until(kAdded, dir.File("in/deep/c.txt")));
  EXPECT_EQ(drain.CountPath(dir.File("in")), 0);

  // Moved out: no longer watched, and nothing reported under old paths.
  ASSERT_TRUE(platform::ReplaceFile(dir.File("in"), outside.File("back")));
  // Moving the folder out is seen at the parent as a folder moved away, and RemoveTree drops the
  // watches of in and in/deep. That brings the count back to the root alone, so d.txt is never
  // reported.
  ASSERT_TRUE(WaitUntil([&] { return watcher.WatchCount() == 1; }));
  Write(outside.File("back/deep/d.txt"), "d");
  Settle(drain, dir.Path());
  for (const Seen& s : drain.seen) EXPECT_EQ(s.path.find("d.txt"), std::string::npos) << s.path;
}

TEST(DirChangesWatcher, AFolderRenamedInsideIsWatchedUnderItsNewName) {
  krn_test::TempDir dir;
  fs::create_directories(dir.File("old/sub"));
  Write(dir.File("old/sub/f.txt"), "f");
  DirChangesWatcher watcher;
  ASSERT_TRUE(StartAndWait(watcher, dir.Path()));
  Drain drain(watcher);

  // The rename drops the watches under old and adds new ones under new with report set. That is
  // why f.txt is reported as kAdded under its new path.
  ASSERT_TRUE(platform::ReplaceFile(dir.File("old"), dir.File("new")));
  // Its files are reported under the new name (they are new to anyone who
  // keeps paths).
  EXPECT_TRUE(drain.Until(kAdded, dir.File("new/sub/f.txt")));
  Write(dir.File("new/sub/f.txt"), "changed");
  EXPECT_TRUE(drain.Until(kModified, dir.File("new/sub/f.txt")));
  Settle(drain, dir.Path());
  // rfind with position 0 tests for a prefix, so this checks that no reported path lies under the
  // old name.
  for (const Seen& s : drain.seen) EXPECT_NE(s.path.rfind(dir.File("old"), 0), 0u) << s.path;
  // The 3 watches are the folder itself, new and new/sub. No stale watch from old remains.
  EXPECT_EQ(watcher.WatchCount(), 3);
}

TEST(DirChangesWatcher, LinksAreReportedButNeverFollowed) {
  krn_test::TempDir dir;
  krn_test::TempDir outside;
  fs::create_symlink(outside.Path(), dir.File("early_link"));
  DirChangesWatcher watcher;
  ASSERT_TRUE(StartAndWait(watcher, dir.Path()));
  // The link existing at start gets no watch: the scan does not treat it as a folder, so the count
  // stays at the root alone.
  EXPECT_EQ(watcher.WatchCount(), 1);
  Drain drain(watcher);

  fs::create_symlink(outside.Path(), dir.File("late_link"));
  EXPECT_TRUE(drain.Until(kAdded, dir.File("late_link")));  // the link is an entry like any other
  Write(outside.File("secret.txt"), "s");
  Settle(drain, dir.Path());
  for (const Seen& s : drain.seen) EXPECT_EQ(s.path.find("secret"), std::string::npos) << s.path;
  EXPECT_EQ(watcher.WatchCount(), 1);
}

// ---------------------------------------------------------------- restart and stop

TEST(DirChangesWatcher, StartingAgainDropsTheQueueAndWatchesTheNewFolder) {
  krn_test::TempDir first;
  krn_test::TempDir second;
  DirChangesWatcher watcher;
  ASSERT_TRUE(StartAndWait(watcher, first.Path()));
  Write(first.File("queued.txt"), "q");
  // Waiting until something is queued makes sure the second Start really has a pending change to
  // drop.
  ASSERT_TRUE(WaitUntil([&] { return watcher.QueuedCount() > 0; }));

  ASSERT_TRUE(StartAndWait(watcher, second.Path()));
  EXPECT_EQ(watcher.Folder().ToUtf8(), second.Path());
  Drain drain(watcher);
  Write(first.File("ignored.txt"), "i");
  Write(second.File("seen.txt"), "s");
  ASSERT_TRUE(drain.Until(kAdded, second.File("seen.txt")));
  Settle(drain, second.Path());
  // No path may begin with the first folder: neither the change queued before the restart nor the
  // later write there.
  for (const Seen& s : drain.seen) EXPECT_EQ(s.path.rfind(first.Path(), 0), std::string::npos) << s.path;
}

// Creates files one after another in its own thread.
class FileBurst {
 public:
  // Files are written on a separate thread so the test thread can drain and sample while they are
  // made. The destructor cancels and joins, so an assertion that leaves the test early still stops
  // the thread.
  FileBurst(std::string folder, int count) : folder_(std::move(folder)), count_(count) {
    thread_ = std::thread([this] {
      for (int i = 0; i < count_ && !cancel_.load(); ++i) {
        Write(Name(i), "x");
        made_.fetch_add(1);
      }
    });
  }
  ~FileBurst() {
    cancel_.store(true);
    Join();
  }
  void Join() {
    if (thread_.joinable()) thread_.join();
  }
  std::string Name(int i) const { return folder_ + "/f" + std::to_string(i); }
  int Made() const { return made_.load(); }

 private:
  std::string folder_;
  int count_;
  std::atomic<int> made_{0};
  std::atomic<bool> cancel_{false};
  std::thread thread_;
};

// 5000 files give at least 10000 changes, far more than the queue's cap of 1001.
constexpr int kBurst = 5000;

TEST(DirChangesWatcher, ABurstTakenAsItComesIsReportedWhole) {
  krn_test::TempDir dir;
  DirChangesWatcher watcher;
  ASSERT_TRUE(StartAndWait(watcher, dir.Path()));
  Drain drain(watcher);
  const std::string end_marker = dir.File("zz_end");

  int32_t most_queued = 0;
  FileBurst burst(dir.Path(), kBurst);
  // Generous: sanitizers and a busy machine slow the burst down a lot.
  const bool ended = WaitUntil(
      [&] {
        most_queued = std::max(most_queued, watcher.QueuedCount());
        drain.TakeAll();
        // The end marker is written once, only after all burst files exist, so its kAdded is
        // queued after every burst change.
        if (burst.Made() == kBurst && !fs::exists(end_marker)) Write(end_marker, "e");
        // A system overflow may lose the marker's own report, so any lost report also ends the
        // wait.
        return drain.Count(kAdded, end_marker) > 0 || watcher.LostReports() > 0;
      },
      60000);
  burst.Join();
  ASSERT_TRUE(ended);
  EXPECT_LE(most_queued, DirChangesWatcher::kMaxQueued);

  // Only when nothing was dropped or lost can every file be required. A clearing happens when a
  // push finds 1001 queued (more than 1000), since the count grows one push at a time under the
  // lock. Each clearing therefore adds exactly 1001 to DroppedCount.
  if (watcher.DroppedCount() == 0 && watcher.LostReports() == 0) {
    std::set<std::string> added;
    for (const Seen& s : drain.seen) {
      if (s.action == kAdded) added.insert(s.path);
    }
    for (int i = 0; i < kBurst; ++i) EXPECT_EQ(added.count(burst.Name(i)), 1u) << burst.Name(i);
  } else {
    // Losses are allowed only as the rules say: whole queues of 1001.
    EXPECT_EQ(watcher.DroppedCount() % DirChangesWatcher::kMaxQueued, 0);
  }
}

TEST(DirChangesWatcher, ABurstNobodyTakesEmptiesTheQueueByTheRule) {
  krn_test::TempDir dir;
  DirChangesWatcher watcher;
  ASSERT_TRUE(StartAndWait(watcher, dir.Path()));

  int32_t most_queued = 0;
  auto sample = [&] { most_queued = std::max(most_queued, watcher.QueuedCount()); };
  {
    // The burst is scoped so its thread is joined before the marker is written, which makes the
    // marker the last file created.
    FileBurst burst(dir.Path(), kBurst);
    ASSERT_TRUE(WaitUntil(
        [&] {
          sample();
          return burst.Made() == kBurst;
        },
        60000));
  }
  const std::string end_marker = dir.File("zz_end");
  Write(end_marker, "e");
  // Each of the 5000 files makes at least two changes (created, closed
  // after writing), so at least 9000 must have been dropped in whole
  // queues once all are handled; the marker comes after the last clearing.
  Drain drain(watcher);
  ASSERT_TRUE(WaitUntil(
      [&] {
        sample();
        // The burst files and the marker give at least 10001 pushes. At most 1001 of them can
        // remain queued, so once all are handled at least 10001 - 1001 = 9000 have been dropped.
        return watcher.DroppedCount() >= 2 * kBurst + 1 - DirChangesWatcher::kMaxQueued ||
               watcher.LostReports() > 0;
      },
      60000));
  ASSERT_TRUE(WaitUntil(
      [&] {
        sample();
        drain.TakeAll();
        // The marker can only be taken if no clearing followed it, which is the case once the last
        // burst changes have been handled.
        return drain.Count(kAdded, end_marker) > 0 || watcher.LostReports() > 0;
      },
      60000));
  EXPECT_LE(most_queued, DirChangesWatcher::kMaxQueued);
  EXPECT_GT(watcher.DroppedCount() + watcher.LostReports(), 0);
  EXPECT_EQ(watcher.DroppedCount() % DirChangesWatcher::kMaxQueued, 0);
}

// Links make exactly one change each (created), so the count is exact.
TEST(DirChangesWatcher, With1001QueuedTheNextChangeEmptiesTheQueueFirst) {
  // Each link here makes exactly one change. Its target need not exist, because links are never
  // followed.
  krn_test::TempDir dir;
  DirChangesWatcher watcher;
  ASSERT_TRUE(StartAndWait(watcher, dir.Path()));
  for (int i = 0; i < DirChangesWatcher::kMaxQueued; ++i) {
    fs::create_symlink("target", dir.File("l" + std::to_string(i)));
  }
  // Exactly 1001 can be queued with nothing dropped: the push that made 1001 found only 1000
  // queued, which does not exceed kClearAbove.
  ASSERT_TRUE(WaitUntil([&] { return watcher.QueuedCount() == DirChangesWatcher::kMaxQueued; }));
  EXPECT_EQ(watcher.DroppedCount(), 0);

  // This push finds 1001 queued, which is more than 1000. Queue adds 1001 to DroppedCount, clears
  // the queue and leaves only last.
  fs::create_symlink("target", dir.File("last"));
  ASSERT_TRUE(WaitUntil([&] { return watcher.DroppedCount() == DirChangesWatcher::kMaxQueued; }));
  ASSERT_TRUE(WaitUntil([&] { return watcher.QueuedCount() == 1; }));
  sChangeInfo change;
  ASSERT_TRUE(watcher.TakeChange(change));
  EXPECT_EQ(change.action, kAdded);
  EXPECT_EQ(change.path.ToUtf8(), dir.File("last"));
  EXPECT_FALSE(watcher.TakeChange(change));
  // No lost reports means the exact counts come from the queue rule alone, not from a system
  // overflow.
  EXPECT_EQ(watcher.LostReports(), 0);
}

TEST(DirChangesWatcher, StoppingDuringABurstIsPrompt) {
  krn_test::TempDir dir;
  fs::create_directories(dir.File("a/b"));
  for (int round = 0; round < 3; ++round) {
    // The watcher is held in a unique_ptr so reset can destroy it while the burst is still
    // writing. The folders a and b give it subfolders to scan.
    auto watcher = std::make_unique<DirChangesWatcher>();
    // Ready is not awaited, so the stop may land during the initial scan, which AddTree and
    // ScanTree cut short when the watcher is stopping.
    ASSERT_TRUE(watcher->Start(M(dir.Path())));
    FileBurst burst(dir.File("a/b"), kBurst);
    // The threshold grows with each round (300, 600, 900 writes), so each round stops at a later
    // point in the burst.
    ASSERT_TRUE(WaitUntil([&] { return burst.Made() > 300 * (round + 1); }, 60000));
    if (round == 1) {
      // Started again while the burst runs: the old thread ends, a new one
      // watches.
      ASSERT_TRUE(watcher->Start(M(dir.Path())));
      // The second Start stops and joins the old thread first. A change queued afterwards shows
      // that a new thread is watching.
      Write(dir.File("restarted.txt"), "r");
      ASSERT_TRUE(WaitUntil([&] { return watcher->QueuedCount() > 0; }));
    }
    // The destructor wakes the wait and joins the thread while the burst is still running, since
    // burst is destroyed only at the end of the loop body.
    watcher.reset();  // must neither hang nor crash
  }
}

// ---------------------------------------------------------------- the watch limit

TEST(DirChangesWatcher, TheWatchLimitIsLoggedOnceAndWatchingGoesOn) {
  krn_test::TempDir dir;
  fs::create_directories(dir.File("a"));
  fs::create_directories(dir.File("b"));
  fs::create_directories(dir.File("c"));
  LogCapture log;
  SimulatedWatchLimit limit(2);  // the folder itself and one subfolder
  DirChangesWatcher watcher;
  ASSERT_TRUE(StartAndWait(watcher, dir.Path()));
  // With a limit of 2, only the root and one of a, b and c are watched. Which one depends on
  // listing order, so the log line may name any of them.
  EXPECT_EQ(watcher.WatchCount(), 2);

  auto lines = LogCapture::Lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(lines[0].second);  // an error line
  // The limit in the message comes from the simulated value, not from the system setting.
  EXPECT_NE(lines[0].first.find("= 2)"), std::string::npos) << lines[0].first;
  const bool names_a_folder = lines[0].first.find(dir.File("a")) != std::string::npos ||
                              lines[0].first.find(dir.File("b")) != std::string::npos ||
                              lines[0].first.find(dir.File("c")) != std::string::npos;
  EXPECT_TRUE(names_a_folder) << lines[0].first;

  Drain drain(watcher);
  Write(dir.File("top.txt"), "t");
  // The folders that are watched keep working after the refusal.
  EXPECT_TRUE(drain.Until(kAdded, dir.File("top.txt")));
  // A new folder meets the limit again: nothing more is logged.
  ASSERT_TRUE(platform::CreateFolder(dir.File("d")));
  // Settle ensures the creation of d has been handled before the lines are counted. limitLogged_
  // keeps that second refusal out of the log.
  Settle(drain, dir.Path());
  EXPECT_EQ(LogCapture::Lines().size(), 1u);
}

TEST(DirChangesWatcher, AFolderBeyondTheLimitIsNotStartedAndSaysSo) {
  krn_test::TempDir dir;
  LogCapture log;
  SimulatedWatchLimit limit(0);
  DirChangesWatcher watcher;
  EXPECT_FALSE(watcher.Start(M(dir.Path())));
  const auto lines = LogCapture::Lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(lines[0].second);
  // Even the root is refused, so Start fails through its own limit branch. The logged path is the
  // trimmed folder, which is why dir.Path() matches exactly.
  EXPECT_EQ(lines[0].first,
            "Directory watch limit reached (fs.inotify.max_user_watches = 0), changes are not watched in " +
                dir.Path());
}

}  // namespace

// The file-system part of the platform seam, as the helpers, the watcher,
// the enumerator and the server storage rely on it.

#include "platform/filesystem.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/platform.h"
#include "tests/test_support.h"

namespace {

namespace fs = std::filesystem;
using platform::EntryInfo;
using platform::EntryKind;

std::vector<uint8_t> Bytes(const std::string& text) { return std::vector<uint8_t>(text.begin(), text.end()); }

// ---------------------------------------------------------------- times

TEST(FileTime, ConversionTable) {
  // Each row pairs a Unix time with the file time it must map to, and the loop checks both
  // directions, so every row must survive a round trip; file time counts 100 ns steps, so one
  // second adds 10000000 and 100 ns adds 1, as the first three rows show.
  struct Case {
    int64_t seconds, nanoseconds, file_time;
  } cases[] = {
      {0, 0, 116444736000000000},
      {1, 0, 116444736010000000},
      {0, 100, 116444736000000001},
      {1700000000, 123456700, 116444736000000000 + 1700000000LL * 10000000 + 1234567},
      {-1, 999999900, 116444735999999999},  // just before 1970
      {-11644473600, 0, 0},                 // 1601-01-01
  };
  // For the row of -1 s and 999999900 ns the instant is 100 ns before the Unix epoch, so the file
  // time is one below the epoch value, and converting back must give -1 seconds with a positive
  // nanosecond part rather than zero seconds and a negative fraction.
  for (const Case& c : cases) {
    // The seconds value is streamed so that a failing row can be told apart from the others.
    EXPECT_EQ(platform::UnixToFileTime(c.seconds, c.nanoseconds), c.file_time) << c.seconds;
    int64_t seconds = 0;
    int64_t nanoseconds = 0;
    platform::FileTimeToUnix(c.file_time, seconds, nanoseconds);
    EXPECT_EQ(seconds, c.seconds);
    EXPECT_EQ(nanoseconds, c.nanoseconds);
  }
  // Below 100 ns is cut off.
  EXPECT_EQ(platform::UnixToFileTime(0, 99), 116444736000000000);
}

// ---------------------------------------------------------------- entries

TEST(EntryInfo, KindsAttributesAndSizes) {
  // Each entry kind gets one sample in a fresh folder, and the expected kind, attributes and size
  // of each are checked below.
  krn_test::TempDir dir;
  krn_test::WriteWholeFile(dir.File("file"), Bytes("12345"));
  krn_test::WriteWholeFile(dir.File("readonly"), Bytes("1"));
  ::chmod(dir.File("readonly").c_str(), 0444);
  krn_test::WriteWholeFile(dir.File("groupro"), Bytes("1"));
  ::chmod(dir.File("groupro").c_str(), 0644);  // only the owner's bit counts
  fs::create_directory(dir.File("folder"));
  // Links to a file, to a folder and to a missing target must all come back as kSymlink with size
  // 0, so GetEntryInfo describes the link itself rather than what it points to, and a dangling
  // link still counts as an entry.
  fs::create_symlink(dir.File("file"), dir.File("filelink"));
  fs::create_symlink(dir.File("folder"), dir.File("folderlink"));
  fs::create_symlink(dir.File("nowhere"), dir.File("dangling"));
  // The fifo stands for every entry that is neither file, folder nor link, which must be reported
  // as kOther.
  ASSERT_EQ(::mkfifo(dir.File("fifo").c_str(), 0600), 0);

  // Attributes are bit flags: 0x20 for a plain file, 0x10 for a folder, with 0x01 added when the
  // owner's write bit is clear, so 0444 gives 0x21 and 0644 gives 0x20; links and other entries
  // carry none.
  struct Case {
    std::string name;
    EntryKind kind;
    uint32_t attributes;
    int64_t size;
  } cases[] = {
      {"file", EntryKind::kFile, 0x20, 5},
      {"readonly", EntryKind::kFile, 0x21, 1},
      {"groupro", EntryKind::kFile, 0x20, 1},
      {"folder", EntryKind::kFolder, 0x10, 0},
      {"filelink", EntryKind::kSymlink, 0, 0},
      {"folderlink", EntryKind::kSymlink, 0, 0},
      {"dangling", EntryKind::kSymlink, 0, 0},
      {"fifo", EntryKind::kOther, 0, 0},
  };
  for (const Case& c : cases) {
    EntryInfo info;
    ASSERT_TRUE(platform::GetEntryInfo(dir.File(c.name), info)) << c.name;
    EXPECT_EQ(info.kind, c.kind) << c.name;
    EXPECT_EQ(info.attributes, c.attributes) << c.name;
    EXPECT_EQ(info.size, c.size) << c.name;
    // EntryExists must agree with GetEntryInfo for every kind, the dangling link included.
    EXPECT_TRUE(platform::EntryExists(dir.File(c.name))) << c.name;
  }
  EntryInfo info;
  EXPECT_FALSE(platform::GetEntryInfo(dir.File("missing"), info));
  // An empty path must fail just as a missing entry does.
  EXPECT_FALSE(platform::GetEntryInfo("", info));
  EXPECT_FALSE(platform::EntryExists(dir.File("missing")));
}

TEST(EntryInfo, LastWriteIsTheModificationTime) {
  krn_test::TempDir dir;
  const std::string path = dir.File("f");
  krn_test::WriteWholeFile(path, Bytes("x"));
  // The first timespec leaves the access time alone; the second sets the modification time to the
  // nanosecond.
  struct timespec times[2] = {{0, UTIME_OMIT}, {1600000000, 987654321}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
  EntryInfo info;
  ASSERT_TRUE(platform::GetEntryInfo(path, info));
  // The expected value drops the last digits: 987654321 ns becomes 987654300 because file time
  // keeps only whole 100 ns steps, the same truncation checked in the conversion table.
  EXPECT_EQ(info.lastWriteTime, platform::UnixToFileTime(1600000000, 987654300));
  // Without the attribute, creation is the birth time (or the modification
  // time where there is none): never later than now, never zero.
  EXPECT_GT(info.creationTime, 0);
  // One second of slack covers the clock moving on between the write and this check.
  EXPECT_LE(info.creationTime, platform::UnixToFileTime(platform::CalendarSeconds() + 1, 0));
}

// A stored copy whose times were set must compare equal, record for
// record, at every later look: otherwise every pass would fetch it again.
TEST(EntryInfo, SetTimesComeBackExactlyAndStay) {
  krn_test::TempDir dir;
  fs::create_directory(dir.File("folder"));
  krn_test::WriteWholeFile(dir.File("file"), Bytes("data"));
  const int64_t creation = 130000000000000001;    // 2012, odd 100 ns
  const int64_t last_write = 132000000000012345;  // 2019
  // Folders as well as files must keep the times they were given.
  for (const char* name : {"file", "folder"}) {
    const std::string path = dir.File(name);
    ASSERT_TRUE(platform::SetEntryTimes(path, creation, last_write)) << name;
    EntryInfo first;
    ASSERT_TRUE(platform::GetEntryInfo(path, first));
    EXPECT_EQ(first.creationTime, creation) << name;
    EXPECT_EQ(first.lastWriteTime, last_write) << name;
    // A second read must return the same record, so reading never shifts the stored times.
    EntryInfo again;
    ASSERT_TRUE(platform::GetEntryInfo(path, again));
    EXPECT_EQ(again.creationTime, first.creationTime);
    EXPECT_EQ(again.lastWriteTime, first.lastWriteTime);
  }
  // Without the attribute the creation time falls back.
  ASSERT_TRUE(platform::RemoveXattr(dir.File("file"), platform::kCreationTimeXattr));
  EntryInfo info;
  ASSERT_TRUE(platform::GetEntryInfo(dir.File("file"), info));
  EXPECT_NE(info.creationTime, creation);
  // A link carries no attribute and is not followed.
  fs::create_symlink(dir.File("file"), dir.File("link"));
  // SetEntryTimes refuses a link, and the check after it shows the link's target got no creation
  // time either.
  EXPECT_FALSE(platform::SetEntryTimes(dir.File("link"), creation, last_write));
  ASSERT_TRUE(platform::GetEntryInfo(dir.File("file"), info));
  EXPECT_NE(info.creationTime, creation);
  // A missing entry is refused as well.
  EXPECT_FALSE(platform::SetEntryTimes(dir.File("missing"), creation, last_write));
}

TEST(Xattr, RoundTrip) {
  krn_test::TempDir dir;
  const std::string path = dir.File("f");
  krn_test::WriteWholeFile(path, Bytes("x"));
  std::string value;
  EXPECT_FALSE(platform::GetXattr(path, "user.krn.test", value));
  // The value holds a zero byte and a 0xff byte, so its length is passed explicitly; the round
  // trip shows the attribute keeps raw bytes, not a C string.
  const std::string bytes("\x00\x01\xff value", 9);
  ASSERT_TRUE(platform::SetXattr(path, "user.krn.test", bytes.data(), bytes.size()));
  ASSERT_TRUE(platform::GetXattr(path, "user.krn.test", value));
  EXPECT_EQ(value, bytes);
  EXPECT_TRUE(platform::RemoveXattr(path, "user.krn.test"));
  EXPECT_FALSE(platform::GetXattr(path, "user.krn.test", value));
  // Removing an attribute that is already gone reports failure.
  EXPECT_FALSE(platform::RemoveXattr(path, "user.krn.test"));
}

// ---------------------------------------------------------------- folders

TEST(FolderListing, NamesOnlyWithoutDotsOrFollowingLinks) {
  krn_test::TempDir dir;
  fs::create_directory(dir.File("sub"));
  krn_test::WriteWholeFile(dir.File("a.txt"), Bytes("a"));
  // A name starting with a dot is listed like any other; the expected set has no "." or ".."
  // entries.
  krn_test::WriteWholeFile(dir.File(".hidden"), Bytes("h"));
  ASSERT_EQ(::mkfifo(dir.File("fifo").c_str(), 0600), 0);
  fs::create_symlink(dir.File("sub"), dir.File("link"));

  // The same folder is opened with none, one and two trailing separators, and each must yield the
  // same names.
  for (const std::string& folder : {dir.Path(), dir.Path() + "/", dir.Path() + "//"}) {
    platform::FolderListing listing;
    ASSERT_TRUE(listing.Open(folder)) << folder;
    std::set<std::string> names;
    std::string name;
    while (listing.Next(name)) names.insert(name);
    EXPECT_FALSE(listing.Failed());
    EXPECT_EQ(names, (std::set<std::string>{"sub", "a.txt", ".hidden", "fifo", "link"}));
    // Once at the end, Next keeps returning false instead of starting over.
    EXPECT_FALSE(listing.Next(name));  // stays at the end
  }

  platform::FolderListing listing;
  EXPECT_FALSE(listing.Open(dir.File("link")));   // a link to a folder is not followed
  EXPECT_FALSE(listing.Open(dir.File("link/")));  // not even with a trailing separator
  EXPECT_FALSE(listing.Open(dir.File("a.txt")));
  EXPECT_FALSE(listing.Open(dir.File("missing")));
  EXPECT_FALSE(listing.Open(""));
  // After a failed Open the listing stays closed, and Next on a closed listing returns false.
  EXPECT_FALSE(listing.IsOpen());
  std::string name;
  EXPECT_FALSE(listing.Next(name));
}

// CreateFolder and RemoveFolder act on one level only: no missing parent is made, and only an
// empty folder can be removed.
TEST(Folders, CreateAndRemoveOneLevel) {
  krn_test::TempDir dir;
  EXPECT_TRUE(platform::CreateFolder(dir.File("x")));
  EXPECT_FALSE(platform::CreateFolder(dir.File("x")));      // exists
  EXPECT_FALSE(platform::CreateFolder(dir.File("y/z")));    // parent missing
  krn_test::WriteWholeFile(dir.File("x/f"), Bytes("f"));
  EXPECT_FALSE(platform::RemoveFolder(dir.File("x")));      // not empty
  EXPECT_TRUE(platform::RemoveFile(dir.File("x/f")));
  EXPECT_TRUE(platform::RemoveFolder(dir.File("x")));
  EXPECT_FALSE(fs::exists(dir.File("x")));
}

// ---------------------------------------------------------------- copying

TEST(CopyFileData, ContentModeAndTime) {
  krn_test::TempDir dir;
  // The pattern adds i / 1000 to i * 7, so the bytes change every thousand positions and a block
  // copied to the wrong offset would show up in the content comparison.
  std::string big(700 * 1024, '\0');
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7 + i / 1000);
  krn_test::WriteWholeFile(dir.File("src"), std::vector<uint8_t>(big.begin(), big.end()));
  ::chmod(dir.File("src").c_str(), 0640);
  struct timespec times[2] = {{0, UTIME_OMIT}, {1500000000, 5000}};
  ASSERT_EQ(::utimensat(AT_FDCWD, dir.File("src").c_str(), times, 0), 0);
  // The destination starts larger than the source, so the copy must also shrink it; leftover 'x'
  // bytes would fail the content check.
  krn_test::WriteWholeFile(dir.File("dst"), std::vector<uint8_t>(800 * 1024, 'x'));

  ASSERT_TRUE(platform::CopyFileData(dir.File("src"), dir.File("dst")));
  const std::vector<uint8_t> copied = krn_test::ReadWholeFile(dir.File("dst"));
  EXPECT_EQ(std::string(copied.begin(), copied.end()), big);
  struct stat st{};
  ASSERT_EQ(::stat(dir.File("dst").c_str(), &st), 0);
  // Mode bits and modification time must be carried over along with the data.
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  EXPECT_EQ(st.st_mtim.tv_sec, 1500000000);
  EXPECT_EQ(st.st_mtim.tv_nsec, 5000);
}

TEST(CopyFileData, NeverReadsOrWritesThroughSpecialEntries) {
  krn_test::TempDir dir;
  krn_test::WriteWholeFile(dir.File("src"), Bytes("new"));
  krn_test::WriteWholeFile(dir.File("victim"), Bytes("untouched"));
  fs::create_symlink(dir.File("victim"), dir.File("link"));
  ASSERT_EQ(::mkfifo(dir.File("fifo").c_str(), 0600), 0);
  fs::create_directory(dir.File("folder"));

  // A link, a fifo and a folder are each refused as destinations, and the link's target must still
  // read "untouched" at the end.
  EXPECT_FALSE(platform::CopyFileData(dir.File("src"), dir.File("link")));
  EXPECT_FALSE(platform::CopyFileData(dir.File("src"), dir.File("fifo")));
  EXPECT_FALSE(platform::CopyFileData(dir.File("src"), dir.File("folder")));
  EXPECT_FALSE(platform::CopyFileData(dir.File("fifo"), dir.File("out1")));  // would block if opened for reading
  // A link as source is refused too, rather than its target being copied.
  EXPECT_FALSE(platform::CopyFileData(dir.File("link"), dir.File("out2")));
  EXPECT_FALSE(platform::CopyFileData(dir.File("missing"), dir.File("out3")));
  const std::vector<uint8_t> victim = krn_test::ReadWholeFile(dir.File("victim"));
  EXPECT_EQ(std::string(victim.begin(), victim.end()), "untouched");
}

TEST(CopySymlink, SameTargetTextReplacingAFileButNeverAFolder) {
  krn_test::TempDir dir;
  // The target is relative and does not exist, so the copy must reproduce the link text exactly as
  // written, not a resolved path.
  fs::create_symlink("relative/target", dir.File("link"));
  ASSERT_TRUE(platform::CopySymlink(dir.File("link"), dir.File("copy")));
  EXPECT_EQ(fs::read_symlink(dir.File("copy")), fs::path("relative/target"));
  krn_test::WriteWholeFile(dir.File("file"), Bytes("f"));
  // An existing file at the destination is replaced by the new link.
  ASSERT_TRUE(platform::CopySymlink(dir.File("link"), dir.File("file")));
  EXPECT_TRUE(fs::is_symlink(fs::symlink_status(dir.File("file"))));
  fs::create_directory(dir.File("folder"));
  // A folder at the destination is left in place and still a folder.
  EXPECT_FALSE(platform::CopySymlink(dir.File("link"), dir.File("folder")));
  EXPECT_TRUE(fs::is_directory(fs::symlink_status(dir.File("folder"))));
  EXPECT_FALSE(platform::CopySymlink(dir.File("folder"), dir.File("other")));  // not a link
}

TEST(HostName, IsNotEmpty) { EXPECT_FALSE(platform::HostName().empty()); }

// ---------------------------------------------------------------- change notification

// Waits (bounded) until the notifier reports a change that matches.
bool WaitForChange(platform::FolderNotifier& notifier, uint32_t what, const std::string& name,
                   std::vector<platform::FolderChange>& seen) {
  // Five seconds bound the wait, so a missed event fails the test instead of hanging it.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  for (;;) {
    for (const platform::FolderChange& change : seen) {
      // All bits of what must be set and the name must be equal, so a combined mask such as
      // kChangeDeleted | kChangeIsFolder only matches the deletion of a folder.
      if ((change.what & what) == what && change.name == name) return true;
    }
    if (std::chrono::steady_clock::now() >= deadline) return false;
    // Each Wait of up to 10 ms adds new changes to seen, which is kept across calls, so an event
    // that arrived earlier is found again without further waiting.
    if (notifier.Wait(seen, 10) == platform::FolderNotifier::WaitResult::kBroken) return false;
  }
}

TEST(FolderNotifier, ReportsChangesOfAWatchedFolder) {
  krn_test::TempDir dir;
  fs::create_directory(dir.File("sub"));
  platform::FolderNotifier notifier;
  ASSERT_TRUE(notifier.Open());
  int32_t watch = -1;
  ASSERT_EQ(notifier.AddWatch(dir.Path(), watch), platform::FolderNotifier::AddResult::kAdded);
  int32_t again = -1;
  // Adding the same folder with a trailing separator yields kAdded and the existing watch id, not
  // a second watch.
  ASSERT_EQ(notifier.AddWatch(dir.Path() + "/", again), platform::FolderNotifier::AddResult::kAdded);
  EXPECT_EQ(again, watch);

  std::vector<platform::FolderChange> seen;
  krn_test::WriteWholeFile(dir.File("a"), Bytes("1"));
  EXPECT_TRUE(WaitForChange(notifier, platform::kChangeCreated, "a", seen));
  // Writing a new file is expected to report both its creation and a modification.
  EXPECT_TRUE(WaitForChange(notifier, platform::kChangeModified, "a", seen));
  fs::rename(dir.File("a"), dir.File("b"));
  EXPECT_TRUE(WaitForChange(notifier, platform::kChangeMovedTo, "b", seen));
  // A rename is reported as a moved-from under the old name followed by a moved-to under the new
  // one, both with the same cookie and the watch id, which lets a consumer pair them into one
  // rename.
  const auto from = std::find_if(seen.begin(), seen.end(), [](const platform::FolderChange& c) {
    return (c.what & platform::kChangeMovedFrom) != 0 && c.name == "a";
  });
  const auto to = std::find_if(seen.begin(), seen.end(), [](const platform::FolderChange& c) {
    return (c.what & platform::kChangeMovedTo) != 0 && c.name == "b";
  });
  ASSERT_NE(from, seen.end());
  ASSERT_NE(to, seen.end());
  EXPECT_LT(from, to);
  EXPECT_EQ(from->cookie, to->cookie);
  EXPECT_EQ(from->watch, watch);
  fs::remove(dir.File("b"));
  EXPECT_TRUE(WaitForChange(notifier, platform::kChangeDeleted, "b", seen));
  fs::remove(dir.File("sub"));
  EXPECT_TRUE(WaitForChange(notifier, platform::kChangeDeleted | platform::kChangeIsFolder, "sub", seen));

  // Removing the watch ends with a change marked kChangeWatchEnded and an empty name.
  notifier.RemoveWatch(watch);
  EXPECT_TRUE(WaitForChange(notifier, platform::kChangeWatchEnded, "", seen));
}

TEST(FolderNotifier, RefusesWhatIsNotARealFolder) {
  krn_test::TempDir dir;
  fs::create_directory(dir.File("folder"));
  krn_test::WriteWholeFile(dir.File("file"), Bytes("1"));
  fs::create_symlink(dir.File("folder"), dir.File("link"));
  platform::FolderNotifier notifier;
  int32_t watch = -1;
  EXPECT_EQ(notifier.AddWatch(dir.File("folder"), watch), platform::FolderNotifier::AddResult::kFailed);  // not open
  ASSERT_TRUE(notifier.Open());
  // Only a real folder can be watched: a file, a link to a folder and a missing path all give
  // kFailed.
  EXPECT_EQ(notifier.AddWatch(dir.File("file"), watch), platform::FolderNotifier::AddResult::kFailed);
  EXPECT_EQ(notifier.AddWatch(dir.File("link"), watch), platform::FolderNotifier::AddResult::kFailed);
  EXPECT_EQ(notifier.AddWatch(dir.File("missing"), watch), platform::FolderNotifier::AddResult::kFailed);
}

TEST(FolderNotifier, WakeEndsAWaitFromAnotherThread) {
  platform::FolderNotifier notifier;
  ASSERT_TRUE(notifier.Open());
  std::vector<platform::FolderChange> seen;
  // With nothing pending, a zero timeout returns kTimedOut at once.
  EXPECT_EQ(notifier.Wait(seen, 0), platform::FolderNotifier::WaitResult::kTimedOut);
  // The wake may come before or after the wait below starts; either way that wait must report
  // kWoken, so a wake is held until a Wait takes it.
  std::thread waker([&notifier] { notifier.Wake(); });
  // Without the wake this wait would last a minute.
  EXPECT_EQ(notifier.Wait(seen, 60000), platform::FolderNotifier::WaitResult::kWoken);
  waker.join();
  // The wake is used up.
  EXPECT_EQ(notifier.Wait(seen, 0), platform::FolderNotifier::WaitResult::kTimedOut);
  // A wake adds no change to seen.
  EXPECT_TRUE(seen.empty());
}

TEST(FolderNotifier, SimulatedWatchLimit) {
  krn_test::TempDir dir;
  fs::create_directories(dir.File("a"));
  fs::create_directories(dir.File("b"));
  // The real limit is positive before any simulated one is set.
  EXPECT_GT(platform::FolderNotifier::WatchLimit(), 0);
  platform::FolderNotifier notifier;
  ASSERT_TRUE(notifier.Open());
  // Lowering the limit to 1 makes the second AddWatch return kLimitReached; passing -1 afterwards
  // brings back the real limit, seen as a value above 1 and a successful add.
  platform::notify_testing::LimitWatches(1);
  EXPECT_EQ(platform::FolderNotifier::WatchLimit(), 1);
  int32_t watch = -1;
  EXPECT_EQ(notifier.AddWatch(dir.File("a"), watch), platform::FolderNotifier::AddResult::kAdded);
  EXPECT_EQ(notifier.AddWatch(dir.File("b"), watch), platform::FolderNotifier::AddResult::kLimitReached);
  platform::notify_testing::LimitWatches(-1);
  EXPECT_EQ(notifier.AddWatch(dir.File("b"), watch), platform::FolderNotifier::AddResult::kAdded);
  EXPECT_GT(platform::FolderNotifier::WatchLimit(), 1);
}

}  // namespace

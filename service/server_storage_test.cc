/*
 * Exercises the server storage functions against real folders in a temporary directory, checking
 * both what they return and what they leave on disk. Small helpers build folder chains and files
 * with plain platform calls, so each test sets up its tree without going through the code under
 * test. The tests follow the storage's own flow: MapPath yields a stored path, OpenForParts,
 * WritePart, CutToSize and ApplyTimes write it, ReadListing reads it back and MoveToHistory moves
 * it aside. Symbolic links and a FIFO are planted with POSIX calls to check that they are neither
 * passed through nor listed.
 */
#include "service/server_storage.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "platform/filesystem.h"
#include "tests/test_support.h"

namespace ss = server_storage;

namespace {

// Lets every table case and path stay a UTF-8 literal, including the Cyrillic names.
MString M(const std::string& utf8) { return MString::FromUtf8(utf8); }

std::vector<uint8_t> Bytes(const std::string& text) { return std::vector<uint8_t>(text.begin(), text.end()); }

std::string ReadText(const std::string& path) {
  const std::vector<uint8_t> bytes = krn_test::ReadWholeFile(path);
  return std::string(bytes.begin(), bytes.end());
}

// A failed GetEntryInfo maps to kOther, so a missing entry and a special one look alike here and
// IsFolder is false for both.
platform::EntryKind KindAt(const std::string& path) {
  platform::EntryInfo info;
  if (!platform::GetEntryInfo(path, info)) return platform::EntryKind::kOther;
  return info.kind;
}

bool IsFolder(const std::string& path) { return KindAt(path) == platform::EntryKind::kFolder; }

// Creates each missing prefix ending at a '/' or at the end: "/t/R/PC1" tries "/t", "/t/R", then
// "/t/R/PC1". Starting at 1 skips the empty prefix before the leading '/'. A failed ASSERT_TRUE
// here leaves only this helper, not the calling test.
void MakeFolders(const std::string& path) {
  std::string prefix;
  for (size_t i = 1; i <= path.size(); ++i) {
    if (i < path.size() && path[i] != '/') continue;
    prefix = path.substr(0, i);
    if (!platform::EntryExists(prefix)) {
      ASSERT_TRUE(platform::CreateFolder(prefix)) << prefix;
    }
  }
}

// Callers pass absolute paths, so the last '/' separates the folder, which is made first, from the
// file name.
void WriteFile(const std::string& path, const std::string& text) {
  const size_t slash = path.rfind('/');
  MakeFolders(path.substr(0, slash));
  krn_test::WriteWholeFile(path, Bytes(text));
}

}  // namespace

// ---------------------------------------------------------------- mapping

TEST(ServerStorage, MapPathTable) {
  // A null stored marks a case MapPath must refuse.
  struct Case {
    std::string root, host, path;
    const char* stored;  // null: no stored path
  };
  // Accepted forms come first, then refused hosts, then refused paths. Empty components are
  // dropped: "C:\\Data\\x\" maps to C[disk]/Data/x, and the root "/srv/R/" gives the same prefix
  // as "/srv/R". A bare "C:" is accepted as the drive folder C[disk].
  const Case cases[] = {
      {"/srv/R", "PC1", "C:\\Users\\Ann\\report.doc", "/srv/R/PC1/C[disk]/Users/Ann/report.doc"},
      {"/srv/R/", "PC1", "C:\\Data\\a.txt", "/srv/R/PC1/C[disk]/Data/a.txt"},
      {"/srv/R", "PC1", "d:/Data/a.txt", "/srv/R/PC1/d[disk]/Data/a.txt"},
      {"/srv/R", "PC1", "C:\\a:b", "/srv/R/PC1/C[disk]/a:b"},  // only the first ':'
      {"/srv/R", "PC1", "C:", "/srv/R/PC1/C[disk]"},
      {"/srv/R", "PC1", "C:\\\\Data\\\\x\\", "/srv/R/PC1/C[disk]/Data/x"},
      {"/srv/R", "PC1", "/home/ann/a.doc", "/srv/R/PC1/home/ann/a.doc"},
      {"/srv/R", "PC1", "/home/ann/a\\b", "/srv/R/PC1/home/ann/a\\b"},  // '\' is a POSIX name's own
      {"/srv/R", "ПК 1", "C:\\Мои документы\\отчёт 1.txt", "/srv/R/ПК 1/C[disk]/Мои документы/отчёт 1.txt"},
      {"/srv/R", " PC1 ", "/x", "/srv/R/ PC1 /x"},
      {"/srv/R", "PC1", "/..x/x..", "/srv/R/PC1/..x/x.."},
      // Hosts that would leave R/H/.
      {"/srv/R", "", "/x", nullptr},
      {"/srv/R", "   ", "/x", nullptr},
      {"/srv/R", ".", "/x", nullptr},
      {"/srv/R", "..", "/x", nullptr},
      {"/srv/R", "a/b", "/x", nullptr},
      {"/srv/R", "a\\b", "/x", nullptr},
      {"/srv/R", "c:", "/x", nullptr},
      {"/srv/R", "~KRN_History~", "/x", nullptr},
      {"/srv/R", std::string("a\0b", 3), "/x", nullptr},
      // Paths that would leave R/H/ or reach into a history folder.
      {"/srv/R", "PC1", "C:\\Data\\..\\..\\etc\\passwd", nullptr},
      {"/srv/R", "PC1", "C:/Data/../x", nullptr},
      {"/srv/R", "PC1", "C:\\.\\x", nullptr},
      {"/srv/R", "PC1", "C:\\..", nullptr},
      {"/srv/R", "PC1", "/home/../etc/passwd", nullptr},
      {"/srv/R", "PC1", "/home/./x", nullptr},
      {"/srv/R", "PC1", "/home/a\\..\\b", nullptr},
      {"/srv/R", "PC1", "/..", nullptr},
      {"/srv/R", "PC1", "/", nullptr},
      {"/srv/R", "PC1", "relative/x", nullptr},
      {"/srv/R", "PC1", "", nullptr},
      {"/srv/R", "PC1", "\\\\server\\share\\x", nullptr},
      {"/srv/R", "PC1", "C:relative", nullptr},
      {"/srv/R", "PC1", "C:\\Data\\~KRN_History~\\a.txt", nullptr},
      {"/srv/R", "PC1", std::string("/x\0/../y", 8), nullptr},
      {"", "PC1", "/x", nullptr},
  };
  for (const Case& c : cases) {
    // Starting from a non-empty value shows that a refused case empties the output rather than
    // leaving old text in it.
    MString stored(u"stale");
    const bool mapped = ss::MapPath(M(c.root), M(c.host), M(c.path), stored);
    SCOPED_TRACE("host '" + c.host + "' path '" + c.path + "'");
    if (c.stored == nullptr) {
      EXPECT_FALSE(mapped);
      EXPECT_TRUE(stored.IsEmpty());
    } else {
      EXPECT_TRUE(mapped);
      EXPECT_EQ(stored.ToUtf8(), c.stored);
    }
  }
}

TEST(ServerStorage, FolderNameAndHistoryPaths) {
  // The name holds '\' to show that FolderOf and NameOf split at '/' only.
  const MString stored = M("/srv/R/PC1/C[disk]/Data/a\\b.txt");
  EXPECT_EQ(ss::FolderOf(stored).ToUtf8(), "/srv/R/PC1/C[disk]/Data");
  EXPECT_EQ(ss::NameOf(stored).ToUtf8(), "a\\b.txt");
  EXPECT_EQ(ss::HistoryPathOf(stored).ToUtf8(), "/srv/R/PC1/C[disk]/Data/~KRN_History~/");
  // HistoryPathOf ends with '/', so appending the entry's name gives its full history path.
  EXPECT_EQ(ss::HistoryPathOf(M("/srv/R/PC1/C[disk]/Data/a.txt")).ToUtf8() + "a.txt",
            "/srv/R/PC1/C[disk]/Data/~KRN_History~/a.txt");
}

TEST(ServerStorage, IsInsideStorageTable) {
  krn_test::TempDir dir;
  const std::string root = dir.File("R");
  MakeFolders(root + "/PC1/real");
  const std::string outside = dir.File("outside");
  MakeFolders(outside);
  ASSERT_EQ(::symlink(outside.c_str(), (root + "/PC1/link").c_str()), 0);
  ASSERT_EQ(::symlink(outside.c_str(), (root + "/LH").c_str()), 0);
  WriteFile(root + "/PC1/file", "x");

  // Only components before the last must be real folders: PC1/link is inside because the final
  // entry is never followed, PC1/link/x is not because it passes through it. missing/deeper/x is
  // inside because the walk stops at the first missing folder. The bare root has no host
  // component, and root+"x" lacks the '/' after the root.
  const std::pair<std::string, bool> cases[] = {
      {root + "/PC1/real/x", true},  {root + "/PC1/missing/deeper/x", true},
      {root + "/PC1/link", true},  // the entry itself may be a link: it is never followed
      {root + "/PC1", true},         {root + "/PC1/link/x", false},  // through a link
      {root + "/LH/x", false},                                       // a host folder that is a link
      {root + "/PC1/file/x", false},                                 // through a file
      {root + "/PC1/../x", false},   {root + "/PC1/./x", false},
      {root + "/PC1//x", false},     {root + "/PC1/~KRN_History~/x", false},
      {root + "/a:b/x", false},      {root, false},
      {root + "x/PC1/y", false},     {dir.File("elsewhere/PC1/x"), false},
  };
  for (const auto& [path, inside] : cases) EXPECT_EQ(ss::IsInsideStorage(M(root), M(path)), inside) << path;
}

// ---------------------------------------------------------------- writing

TEST(ServerStorage, PartsWrittenInPlaceCutToSizeWithTheClientsTimes) {
  krn_test::TempDir dir;
  // OpenForParts makes R itself and every folder below it on the first open.
  const MString root = M(dir.File("R"));  // missing: made on the first file
  MString stored;
  ASSERT_TRUE(ss::MapPath(root, M("PC1"), M("C:\\Data\\Отчёт за год.txt"), stored));

  platform::ScopedFile file(ss::OpenForParts(root, stored));
  ASSERT_TRUE(file.IsOpen());
  const std::string body = "0123456789";
  // Parts arrive out of order, 5..9 before 0..4, and still give "0123456789"; the offset -1 is
  // refused before any seek.
  EXPECT_TRUE(ss::WritePart(file.Get(), 5, reinterpret_cast<const unsigned char*>(body.data()) + 5, 5));
  EXPECT_TRUE(ss::WritePart(file.Get(), 0, reinterpret_cast<const unsigned char*>(body.data()), 5));
  EXPECT_FALSE(ss::WritePart(file.Get(), -1, reinterpret_cast<const unsigned char*>(body.data()), 1));
  file.Reset();
  EXPECT_EQ(ReadText(stored.ToUtf8()), body);

  // A shorter new version written in place keeps no old tail.
  file.Reset(ss::OpenForParts(root, stored));
  ASSERT_TRUE(file.IsOpen());
  // Writing "abc" over the 10-byte file leaves "abc3456789" until CutToSize(3) drops the old tail.
  EXPECT_TRUE(ss::WritePart(file.Get(), 0, reinterpret_cast<const unsigned char*>("abc"), 3));
  EXPECT_TRUE(ss::CutToSize(file.Get(), 3));
  file.Reset();
  EXPECT_EQ(ReadText(stored.ToUtf8()), "abc");

  // Whatever creation time the client sent, the listing gives it back.
  const int64_t creations[] = {116444736000000000 + 1, 133'500'000'000'000'001, 0};
  for (int64_t creation : creations) {
    const MCompactInt lastWrite(int64_t{133'600'000'000'000'007});
    ASSERT_TRUE(ss::ApplyTimes(root, stored, MCompactInt(creation), lastWrite));
    FileDataPack listing;
    ASSERT_TRUE(ss::ReadListing(root, ss::FolderOf(stored), listing));
    ASSERT_EQ(listing.Count(), 1);
    EXPECT_TRUE(listing.records[0]->path.Equals(stored));
    EXPECT_EQ(listing.records[0]->creationTime.ToInt64(), creation);
    EXPECT_TRUE(listing.records[0]->lastWriteTime.Equals(lastWrite));
    EXPECT_EQ(listing.records[0]->size.ToInt64(), 3);
    // The folder bit, as read at the listing test below, must be clear for a file.
    EXPECT_EQ(listing.records[0]->attributes.ToInt() & 0x10, 0);
  }
}

// A link planted inside the storage never redirects a write.
TEST(ServerStorage, LinksInsideTheStorageRedirectNothing) {
  krn_test::TempDir dir;
  const std::string root = dir.File("R");
  const std::string outside = dir.File("outside");
  MakeFolders(root + "/PC1");
  MakeFolders(outside);
  WriteFile(outside + "/victim.txt", "precious");

  // A link in a middle component, the host folder itself, the last component.
  ASSERT_EQ(::symlink(outside.c_str(), (root + "/PC1/C[disk]").c_str()), 0);
  ASSERT_EQ(::symlink(outside.c_str(), (root + "/PC2").c_str()), 0);
  MakeFolders(root + "/PC3/C[disk]");
  ASSERT_EQ(::symlink((outside + "/victim.txt").c_str(), (root + "/PC3/C[disk]/victim.txt").c_str()), 0);

  // PC1 appears twice: an existing name behind the link and a new name that would be created
  // beyond it.
  const std::pair<const char*, const char*> targets[] = {
      {"PC1", "C:\\victim.txt"}, {"PC1", "C:\\new.txt"}, {"PC2", "/victim.txt"}, {"PC3", "C:\\victim.txt"}};
  for (const auto& [host, path] : targets) {
    MString stored;
    ASSERT_TRUE(ss::MapPath(M(root), M(host), M(path), stored));
    SCOPED_TRACE(std::string(host) + " " + path);
    EXPECT_EQ(ss::OpenForParts(M(root), stored), platform::kNoFile);
    EXPECT_FALSE(ss::ApplyTimes(M(root), stored, MCompactInt(int32_t{1}), MCompactInt(int32_t{2})));
    FileDataPack listing;
    (void)ss::ReadListing(M(root), ss::FolderOf(stored), listing);
    EXPECT_EQ(listing.Count(), 0);
    // PC3 is left out here because its link is a last component, which MoveToHistory moves as a
    // link below.
    if (std::string(host) != "PC3") {
      EXPECT_FALSE(ss::MoveToHistory(M(root), stored));
    }
  }
  // The link itself may go to the history; what it points to stays.
  EXPECT_TRUE(ss::MoveToHistory(M(root), M(root + "/PC3/C[disk]/victim.txt")));
  EXPECT_EQ(KindAt(root + "/PC3/C[disk]/~KRN_History~/victim.txt"), platform::EntryKind::kSymlink);
  EXPECT_EQ(ReadText(outside + "/victim.txt"), "precious");
  // Neither the new file nor a history folder was created beyond the links.
  EXPECT_FALSE(platform::EntryExists(outside + "/new.txt"));
  EXPECT_FALSE(platform::EntryExists(outside + "/~KRN_History~"));
}

// ---------------------------------------------------------------- listing

TEST(ServerStorage, ListingShowsFilesAndFoldersOnly) {
  krn_test::TempDir dir;
  const std::string root = dir.File("R");
  const std::string folder = root + "/PC1/C[disk]/Data";
  // One file, one real subfolder, a history folder, a link and a FIFO; only the first two may be
  // listed.
  WriteFile(folder + "/a b.txt", "12345");
  WriteFile(folder + "/Папка/inner.txt", "x");
  WriteFile(folder + "/~KRN_History~/old.txt", "old");
  ASSERT_EQ(::symlink("/etc", (folder + "/link").c_str()), 0);
  ASSERT_EQ(::mkfifo((folder + "/fifo").c_str(), 0600), 0);

  FileDataPack listing;
  ASSERT_TRUE(ss::ReadListing(M(root), M(folder), listing));
  ASSERT_EQ(listing.Count(), 2);
  std::vector<std::string> seen;
  for (int32_t i = 0; i < listing.Count(); ++i) {
    const sFileData& record = *listing.records[i];
    seen.push_back(record.path.ToUtf8());
    const bool isFolder = (record.attributes.ToInt() & 0x10) != 0;
    // Sizes tell the two apart: 5 for "a b.txt", 0 for the folder.
    EXPECT_EQ(record.size.ToInt64(), isFolder ? 0 : 5) << seen.back();
    EXPECT_FALSE(record.lastWriteTime.IsZero());
  }
  // Sorted because records come in the order the folder is read, which the test cannot rely on.
  std::sort(seen.begin(), seen.end());
  EXPECT_EQ(seen, (std::vector<std::string>{folder + "/a b.txt", folder + "/Папка"}));

  // A missing folder is no failure: true with an empty listing.
  EXPECT_TRUE(ss::ReadListing(M(root), M(root + "/PC1/missing"), listing));
  EXPECT_EQ(listing.Count(), 0);
}

// ---------------------------------------------------------------- history

TEST(ServerStorage, FileMovesIntoHistoryReplacingTheEarlierCopy) {
  krn_test::TempDir dir;
  const std::string root = dir.File("R");
  const std::string data = root + "/PC1/C[disk]/Data";
  WriteFile(data + "/a.txt", "first");
  ASSERT_TRUE(ss::MoveToHistory(M(root), M(data + "/a.txt")));
  EXPECT_FALSE(platform::EntryExists(data + "/a.txt"));
  EXPECT_EQ(ReadText(data + "/~KRN_History~/a.txt"), "first");

  // The second move replaces the first history copy of the same name.
  WriteFile(data + "/a.txt", "second");
  ASSERT_TRUE(ss::MoveToHistory(M(root), M(data + "/a.txt")));
  EXPECT_EQ(ReadText(data + "/~KRN_History~/a.txt"), "second");

  // Nothing there: nothing moved, nothing lost.
  EXPECT_FALSE(ss::MoveToHistory(M(root), M(data + "/a.txt")));
  EXPECT_EQ(ReadText(data + "/~KRN_History~/a.txt"), "second");
  // The host folder itself is never moved.
  EXPECT_FALSE(ss::MoveToHistory(M(root), M(root + "/PC1")));
  EXPECT_TRUE(IsFolder(root + "/PC1"));
}

TEST(ServerStorage, FolderMergesIntoAnEarlierHistoryCopy) {
  krn_test::TempDir dir;
  const std::string root = dir.File("R");
  const std::string data = root + "/PC1/C[disk]/Data";
  // The earlier history copy has a file only it holds, a file the new Sub also holds, and a file
  // "deep" where the new Sub has a folder; the nested history folder inside Пусто must travel
  // along.
  WriteFile(data + "/~KRN_History~/Sub/old-only.txt", "kept");
  WriteFile(data + "/~KRN_History~/Sub/same.txt", "old");
  WriteFile(data + "/~KRN_History~/Sub/deep", "was a file");
  WriteFile(data + "/Sub/same.txt", "new");
  WriteFile(data + "/Sub/deep/x.txt", "x");
  WriteFile(data + "/Sub/Пусто/~KRN_History~/h.txt", "nested history");

  // The merge keeps old-only.txt, replaces same.txt with the new text, replaces the file "deep"
  // with the folder, and moves the nested history folder unchanged.
  ASSERT_TRUE(ss::MoveToHistory(M(root), M(data + "/Sub")));
  EXPECT_FALSE(platform::EntryExists(data + "/Sub"));
  const std::string history = data + "/~KRN_History~/Sub";
  EXPECT_EQ(ReadText(history + "/old-only.txt"), "kept");
  EXPECT_EQ(ReadText(history + "/same.txt"), "new");
  EXPECT_EQ(ReadText(history + "/deep/x.txt"), "x");
  EXPECT_EQ(ReadText(history + "/Пусто/~KRN_History~/h.txt"), "nested history");

  // A file takes the place of an earlier folder of its name, and back.
  WriteFile(data + "/Sub", "now a file");
  ASSERT_TRUE(ss::MoveToHistory(M(root), M(data + "/Sub")));
  EXPECT_EQ(ReadText(history), "now a file");
  WriteFile(data + "/Sub/f.txt", "folder again");
  ASSERT_TRUE(ss::MoveToHistory(M(root), M(data + "/Sub")));
  EXPECT_EQ(ReadText(history + "/f.txt"), "folder again");
}

TEST(ServerStorage, LinksMoveAsLinks) {
  krn_test::TempDir dir;
  const std::string root = dir.File("R");
  const std::string data = root + "/PC1/C[disk]/Data";
  const std::string outside = dir.File("outside");
  MakeFolders(data);
  WriteFile(outside + "/keep.txt", "untouched");
  ASSERT_EQ(::symlink(outside.c_str(), (data + "/link").c_str()), 0);
  ASSERT_TRUE(ss::MoveToHistory(M(root), M(data + "/link")));
  EXPECT_EQ(KindAt(data + "/~KRN_History~/link"), platform::EntryKind::kSymlink);
  EXPECT_EQ(ReadText(outside + "/keep.txt"), "untouched");

  // A history folder that is a link stops every move in its folder.
  const std::string other = root + "/PC1/C[disk]/Other";
  WriteFile(other + "/a.txt", "stays");
  // A history folder that is a link makes MoveToHistory refuse, so a.txt stays and nothing reaches
  // the outside folder.
  ASSERT_EQ(::symlink(outside.c_str(), (other + "/~KRN_History~").c_str()), 0);
  EXPECT_FALSE(ss::MoveToHistory(M(root), M(other + "/a.txt")));
  EXPECT_EQ(ReadText(other + "/a.txt"), "stays");
  EXPECT_FALSE(platform::EntryExists(outside + "/a.txt"));
}

/*
 * Tests the file helpers against real files in temporary folders, many of them as tables of inputs
 * and expected results. Each test builds its tree with std::filesystem and the test-support
 * writers, calls one helper, then checks what is on disk with queries that look at links
 * themselves. ImmutableFile makes one file undeletable, so a partial delete can be observed, and
 * FolderAtThePathLimit builds a folder whose path with its '/' is exactly kMaxPathBytes long, so
 * the length refusal in both recursive helpers can be reached.
 */
#include "fs/file_helpers.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/filesystem.h"
#include "tests/test_support.h"

namespace {

namespace fs = std::filesystem;

MString M(const std::string& utf8) { return MString::FromUtf8(utf8); }

std::vector<uint8_t> Bytes(const std::string& text) { return std::vector<uint8_t>(text.begin(), text.end()); }
std::string Text(const std::vector<uint8_t>& bytes) { return std::string(bytes.begin(), bytes.end()); }

// symlink_status describes the link and not its target, so a dangling link still counts as
// existing and a link to a folder is not taken for one.
bool IsLink(const std::string& path) { return fs::is_symlink(fs::symlink_status(path)); }
bool Exists(const std::string& path) { return fs::exists(fs::symlink_status(path)); }

// Makes a file undeletable for everyone, root included (the immutable flag),
// and takes the flag off again when it goes, so that the temporary folder
// can be removed.
class ImmutableFile {
 public:
  explicit ImmutableFile(const std::string& path) : path_(path) { applied_ = SetFlag(true); }
  ~ImmutableFile() {
    // The flag is cleared only when this object set it; otherwise the temporary folder could not
    // be removed afterwards.
    if (applied_) SetFlag(false);
  }
  bool Applied() const { return applied_; }

 private:
  bool SetFlag(bool on) {
    // O_NONBLOCK makes sure the open cannot hang if the path names a FIFO.
    const int fd = ::open(path_.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return false;
    int flags = 0;
    bool ok = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
    if (ok) {
      // The flags are read, changed in the immutable bit alone, and written back, so any other
      // attribute flag on the file is kept.
      flags = on ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
      ok = ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
    }
    ::close(fd);
    return ok;
  }

  std::string path_;
  bool applied_ = false;
};

// ---------------------------------------------------------------- PathExists

TEST(PathExists, Table) {
  krn_test::TempDir dir;
  const std::string data = dir.File("Data");
  fs::create_directory(data);
  krn_test::WriteWholeFile(dir.File("file.txt"), Bytes("x"));
  // The link points at a name that is never created, so it is dangling from the start.
  fs::create_symlink(dir.File("nowhere"), dir.File("dangling"));

  struct Case {
    std::string path;
    bool exists;
  } cases[] = {
      {"", false},
      {"   ", false},
      {"\t\r\n ", false},
      {data, true},
      {data + "/", true},                    // one trailing separator dropped
      {data + "//", true},                   // two: tested with one
      {"  " + data + " /  ", true},          // blanks around, and before the separator
      {dir.File("file.txt"), true},
      {dir.File("file.txt") + "/", true},    // tested without its separator
      {dir.File("file.txt") + "//", false},  // tested with one: a file is no folder
      {dir.File("missing"), false},
      {dir.File("dangling"), true},          // the link itself exists
      {"/", true},                           // the root keeps its separator
      {" / ", true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(PathExists(M(c.path)), c.exists) << "'" << c.path << "'";
  }
  // The tab is a trailing blank and is trimmed before the test, so the folder is still found.
  MString with_nul = M(data);
  with_nul.AppendChar(u'\t');
  EXPECT_TRUE(PathExists(with_nul));
}

// ---------------------------------------------------------------- MakePath

TEST(MakePath, CreatesTheMissingChainOfAnAbsolutePath) {
  krn_test::TempDir dir;
  fs::create_directory(dir.File("Work"));
  const std::string leaf = dir.File("Work/Sub/Leaf");
  // The path must be absolute so that MakePath's first, empty component, the root, is exercised.
  ASSERT_EQ(leaf.front(), '/');
  EXPECT_TRUE(MakePath(M(leaf)));
  EXPECT_TRUE(fs::is_directory(dir.File("Work/Sub")));
  EXPECT_TRUE(fs::is_directory(leaf));
  // Everything present: nothing to do, still true.
  EXPECT_TRUE(MakePath(M(leaf)));
  // A trailing separator and surrounding blanks change nothing.
  EXPECT_TRUE(MakePath(M("  " + dir.File("Work/Other/") + "  ")));
  EXPECT_TRUE(fs::is_directory(dir.File("Work/Other")));
}

TEST(MakePath, EdgeCases) {
  krn_test::TempDir dir;
  krn_test::WriteWholeFile(dir.File("plain"), Bytes("x"));
  struct Case {
    std::string path;
    bool result;
    std::string must_not_exist;  // empty: nothing to check
  } cases[] = {
      {"", true, ""},
      {"   ", true, ""},
      {"/", true, ""},
      // A component that is a file: the next creation fails, and nothing
      // after it is created.
      {dir.File("plain/a/b"), false, dir.File("plain/a")},
      {dir.File("x//y"), true, ""},  // an empty component is harmless
  };
  for (const Case& c : cases) {
    EXPECT_EQ(MakePath(M(c.path)), c.result) << "'" << c.path << "'";
    if (!c.must_not_exist.empty()) {
      EXPECT_FALSE(Exists(c.must_not_exist)) << c.must_not_exist;
    }
  }
  // This is what the "x//y" case left behind: both levels, with the empty component ignored.
  EXPECT_TRUE(fs::is_directory(dir.File("x/y")));
}

// ---------------------------------------------------------------- openers

TEST(Openers, CreateTruncatesReadAndReadWriteOpenExistingOnly) {
  krn_test::TempDir dir;
  // A non-ASCII name with a space checks that the path survives the conversion to UTF-8.
  const MString path = M(dir.File("Пример файл.bin"));

  EXPECT_EQ(OpenFileR(path), platform::kNoFile);
  EXPECT_EQ(OpenFileRW(path), platform::kNoFile);

  {
    platform::ScopedFile file(CreateFileRW(path));
    ASSERT_TRUE(file.IsOpen());
    ASSERT_EQ(platform::WriteFile(file.Get(), "hello", 5), 5);
  }
  {
    platform::ScopedFile file(OpenFileRW(path));  // opened in place, not truncated
    ASSERT_TRUE(file.IsOpen());
    int64_t size = 0;
    ASSERT_TRUE(platform::FileSize(file.Get(), size));
    EXPECT_EQ(size, 5);
    // Seeking to the end and writing one byte checks that OpenFileRW kept the earlier five bytes.
    ASSERT_EQ(platform::SeekFile(file.Get(), 5), 5);
    ASSERT_EQ(platform::WriteFile(file.Get(), "!", 1), 1);
  }
  {
    platform::ScopedFile file(OpenFileR(path));
    ASSERT_TRUE(file.IsOpen());
    char buffer[16] = {};
    // Six bytes are read because the "!" was appended after the original "hello".
    EXPECT_EQ(platform::ReadFile(file.Get(), buffer, sizeof(buffer)), 6);
    EXPECT_EQ(std::string(buffer, 6), "hello!");
    // Read only: writing through it fails.
    EXPECT_LT(platform::WriteFile(file.Get(), "x", 1), 1);
  }
  {
    platform::ScopedFile file(CreateFileRW(path));  // truncates
    ASSERT_TRUE(file.IsOpen());
  }
  // The second CreateFileRW on an existing file leaves it empty.
  EXPECT_EQ(fs::file_size(path.ToUtf8()), 0u);

  // Folders and FIFOs are not files: never opened.
  EXPECT_EQ(OpenFileR(M(dir.Path())), platform::kNoFile);
  ASSERT_EQ(::mkfifo(dir.File("fifo").c_str(), 0600), 0);
  EXPECT_EQ(OpenFileR(M(dir.File("fifo"))), platform::kNoFile);
  EXPECT_EQ(OpenFileRW(M(dir.File("fifo"))), platform::kNoFile);
}

// ---------------------------------------------------------------- splitters

TEST(Splitters, Table) {
  struct Case {
    std::string path, name, ext, folder;
  } cases[] = {
      {"report.txt", "report.txt", "txt", ""},
      {"archive.tar.gz", "archive.tar.gz", "gz", ""},
      {"README", "README", "", ""},
      {".profile", ".profile", "", ""},  // the first unit is never a mark
      {"/data/file.txt", "file.txt", "txt", "/data"},
      {"/data/", "", "", "/data"},
      {"/data//x", "x", "", "/data/"},
      {"/etc", "/etc", "", ""},          // the only separator is the first unit
      {"/", "/", "", ""},
      {"", "", "", ""},
      {"C:\\Data\\file.txt", "file.txt", "txt", "C:\\Data"},
      {"C:\\Data\\", "", "", "C:\\Data"},
      {"C:/Data/file.txt", "file.txt", "txt", "C:/Data"},
      {"a\\b/c", "c", "", "a\\b"},        // the last separator of either kind
      {"a/b\\c.d", "c.d", "d", "a/b"},
      {"dir.d/file", "file", "d/file", "dir.d"},  // the last dot may lie in a folder name
      {"x.", "x.", "", ""},
  };
  // Every path goes through all three splitters. For "dir.d/file" the extension is "d/file"
  // because GetFileExtPart looks only for the last dot, not for separators.
  for (const Case& c : cases) {
    const MString path = M(c.path);
    EXPECT_EQ(GetFileNamePart(path).ToUtf8(), c.name) << c.path;
    EXPECT_EQ(GetFileExtPart(path).ToUtf8(), c.ext) << c.path;
    EXPECT_EQ(GetFolderPart(path).ToUtf8(), c.folder) << c.path;
  }
}

// ---------------------------------------------------------------- DeletePath

TEST(DeletePath, MissingPathIsSuccess) {
  krn_test::TempDir dir;
  EXPECT_TRUE(DeletePath(M(dir.File("missing"))));
  // A path whose parent is also missing is success as well, because nothing exists there.
  EXPECT_TRUE(DeletePath(M(dir.File("missing/deeper"))));
}

TEST(DeletePath, FilesOfEveryKindGoWithoutBeingOpened) {
  krn_test::TempDir dir;
  krn_test::WriteWholeFile(dir.File("plain"), Bytes("x"));
  krn_test::WriteWholeFile(dir.File("readonly"), Bytes("x"));
  fs::permissions(dir.File("readonly"), fs::perms::owner_read | fs::perms::group_read);
  ASSERT_EQ(::mkfifo(dir.File("fifo").c_str(), 0600), 0);  // opening it would block
  fs::create_symlink(dir.File("nowhere"), dir.File("dangling"));
  // Each kind is removed as the entry itself; the FIFO is never opened, so the call does not
  // block.
  for (const char* name : {"plain", "readonly", "fifo", "dangling"}) {
    EXPECT_TRUE(DeletePath(M(dir.File(name)))) << name;
    EXPECT_FALSE(Exists(dir.File(name))) << name;
  }
}

TEST(DeletePath, ALinkToAFolderOutsideLosesTheLinkOnly) {
  krn_test::TempDir outside;
  krn_test::TempDir dir;
  krn_test::WriteWholeFile(outside.File("precious.txt"), Bytes("keep me"));
  fs::create_directory(dir.File("tree"));
  fs::create_symlink(outside.Path(), dir.File("tree/link"));
  fs::create_symlink(outside.Path(), dir.File("toplink"));

  // The link as the path itself, with or without a trailing separator...
  EXPECT_TRUE(DeletePath(M(dir.File("toplink") + "/")));
  EXPECT_FALSE(Exists(dir.File("toplink")));
  // ...and as an entry of a folder being deleted.
  EXPECT_TRUE(DeletePath(M(dir.File("tree"))));
  EXPECT_FALSE(Exists(dir.File("tree")));

  // The file behind both links must still be there with its content.
  EXPECT_EQ(Text(krn_test::ReadWholeFile(outside.File("precious.txt"))), "keep me");
}

TEST(DeletePath, WholeTree) {
  krn_test::TempDir dir;
  fs::create_directories(dir.File("root/a/b/c"));
  krn_test::WriteWholeFile(dir.File("root/a/1.txt"), Bytes("1"));
  krn_test::WriteWholeFile(dir.File("root/a/b/c/2.txt"), Bytes("2"));
  krn_test::WriteWholeFile(dir.File("root/a/b/ro.txt"), Bytes("3"));
  // The read-only file is removed all the same, since unlinking depends on the folder's
  // permissions, not the file's.
  fs::permissions(dir.File("root/a/b/ro.txt"), fs::perms::owner_read);
  EXPECT_TRUE(DeletePath(M(dir.File("root"))));
  EXPECT_FALSE(Exists(dir.File("root")));
}

TEST(DeletePath, AFileThatCannotGoKeepsItsFolderAndTheRestGoes) {
  krn_test::TempDir dir;
  fs::create_directories(dir.File("root/sub"));
  krn_test::WriteWholeFile(dir.File("root/a.txt"), Bytes("a"));
  krn_test::WriteWholeFile(dir.File("root/sub/stuck.txt"), Bytes("s"));
  krn_test::WriteWholeFile(dir.File("root/sub/z.txt"), Bytes("z"));
  ImmutableFile stuck(dir.File("root/sub/stuck.txt"));
  if (!stuck.Applied()) GTEST_SKIP() << "the file system or the user cannot set the immutable flag";

  // stuck.txt cannot go, so "sub" stays non-empty and cannot be removed, which makes "root" fail
  // too; the other files are still deleted because every entry is tried.
  EXPECT_FALSE(DeletePath(M(dir.File("root"))));
  EXPECT_TRUE(Exists(dir.File("root/sub/stuck.txt")));
  EXPECT_TRUE(fs::is_directory(dir.File("root/sub")));
  EXPECT_FALSE(Exists(dir.File("root/a.txt")));
  EXPECT_FALSE(Exists(dir.File("root/sub/z.txt")));
}

// A folder at the path limit: its path with the separator has 4096 bytes.
std::string FolderAtThePathLimit(const krn_test::TempDir& dir) {
  std::string path = dir.Path();
  while (path.size() + 201 + 50 < platform::kMaxPathBytes - 1) path += "/" + std::string(200, 'd');
  path += "/" + std::string(platform::kMaxPathBytes - 1 - path.size() - 1, 'e');
  return path;
}

TEST(DeletePath, AFolderAtThePathLimitIsNotEntered) {
  krn_test::TempDir dir;
  const std::string deep = FolderAtThePathLimit(dir);
  // With the separator that the helpers append, the path reaches exactly kMaxPathBytes.
  ASSERT_EQ(deep.size() + 1, platform::kMaxPathBytes);
  ASSERT_TRUE(MakePath(M(deep)));
  ASSERT_TRUE(fs::is_directory(deep));
  // The folder is empty, yet the call refuses to enter it, so it stays.
  EXPECT_FALSE(DeletePath(M(deep)));
  EXPECT_TRUE(fs::is_directory(deep));
  // One byte shorter is entered.
  const std::string parent = deep.substr(0, deep.size() - 1);
  ASSERT_TRUE(MakePath(M(parent)));
  EXPECT_TRUE(DeletePath(M(parent)));
  EXPECT_FALSE(Exists(parent));
}

// ---------------------------------------------------------------- CopyPath

TEST(CopyPath, AFileIntoAMissingFolderMakesTheFolder) {
  krn_test::TempDir dir;
  krn_test::WriteWholeFile(dir.File("src.txt"), Bytes("content"));
  const std::string target = dir.File("new/deeper/copy.txt");
  EXPECT_TRUE(CopyPath(M(dir.File("src.txt")), M(target)));
  EXPECT_EQ(Text(krn_test::ReadWholeFile(target)), "content");
  // The copy carries the source's modification time.
  EXPECT_EQ(fs::last_write_time(target), fs::last_write_time(dir.File("src.txt")));
}

TEST(CopyPath, OverAnExistingFileReplacesIt) {
  krn_test::TempDir dir;
  krn_test::WriteWholeFile(dir.File("src.txt"), Bytes("short"));
  krn_test::WriteWholeFile(dir.File("dst.txt"), Bytes("a much longer old content"));
  // The longer old content must not survive past the new, shorter one.
  EXPECT_TRUE(CopyPath(M(dir.File("src.txt")), M(dir.File("dst.txt"))));
  EXPECT_EQ(Text(krn_test::ReadWholeFile(dir.File("dst.txt"))), "short");
}

TEST(CopyPath, MissingSourceFails) {
  krn_test::TempDir dir;
  EXPECT_FALSE(CopyPath(M(dir.File("missing")), M(dir.File("dst"))));
  EXPECT_FALSE(Exists(dir.File("dst")));
}

TEST(CopyPath, ATreeIsCopiedWholeAndLinksStayLinks) {
  krn_test::TempDir outside;
  krn_test::WriteWholeFile(outside.File("secret.txt"), Bytes("outside"));
  krn_test::TempDir dir;
  fs::create_directories(dir.File("src/a/b"));
  fs::create_directories(dir.File("src/empty"));
  krn_test::WriteWholeFile(dir.File("src/top.txt"), Bytes("top"));
  krn_test::WriteWholeFile(dir.File("src/a/b/deep.txt"), Bytes("deep"));
  fs::create_symlink(outside.Path(), dir.File("src/a/outlink"));

  // A trailing '/' on the destination is accepted, and children are joined to it with that single
  // separator.
  EXPECT_TRUE(CopyPath(M(dir.File("src")), M(dir.File("dst/"))));
  EXPECT_EQ(Text(krn_test::ReadWholeFile(dir.File("dst/top.txt"))), "top");
  EXPECT_EQ(Text(krn_test::ReadWholeFile(dir.File("dst/a/b/deep.txt"))), "deep");
  EXPECT_TRUE(fs::is_directory(dir.File("dst/empty")));
  // The link is copied as a link with the same target; nothing behind it
  // is read or copied.
  ASSERT_TRUE(IsLink(dir.File("dst/a/outlink")));
  // The copied link holds the same target text; nothing behind it is read.
  EXPECT_EQ(fs::read_symlink(dir.File("dst/a/outlink")), fs::path(outside.Path()));
  EXPECT_FALSE(Exists(dir.File("dst/a/secret.txt")));
}

TEST(CopyPath, SpecialFilesAreNeverOpenedAndMakeTheCopyIncomplete) {
  krn_test::TempDir dir;
  fs::create_directories(dir.File("src"));
  ASSERT_EQ(::mkfifo(dir.File("src/fifo").c_str(), 0600), 0);
  krn_test::WriteWholeFile(dir.File("src/file.txt"), Bytes("f"));
  // The FIFO makes the whole copy report failure, but the regular file next to it is still copied.
  EXPECT_FALSE(CopyPath(M(dir.File("src")), M(dir.File("dst"))));
  EXPECT_EQ(Text(krn_test::ReadWholeFile(dir.File("dst/file.txt"))), "f");  // the rest is copied
  EXPECT_FALSE(Exists(dir.File("dst/fifo")));
}

TEST(CopyPath, AFolderAtThePathLimitIsNotEntered) {
  krn_test::TempDir dir;
  const std::string deep = FolderAtThePathLimit(dir);
  ASSERT_TRUE(MakePath(M(deep)));
  // The source folder's path with its '/' is exactly kMaxPathBytes, so it is refused before it is
  // listed.
  EXPECT_FALSE(CopyPath(M(deep), M(dir.File("copy"))));
}

// ---------------------------------------------------------------- the computer's name

TEST(GetComputerNameStr, IsTheHostName) {
  const MString name = GetComputerNameStr();
  EXPECT_FALSE(name.IsEmpty());
  EXPECT_FALSE(name.Equals(u"Error"));
  char expected[256] = {};
  // Passing size - 1 leaves the last byte of the zero-filled array as a terminator, even for a
  // name that fills the buffer.
  ASSERT_EQ(::gethostname(expected, sizeof(expected) - 1), 0);
  EXPECT_EQ(name.ToUtf8(), std::string(expected));
}

}  // namespace

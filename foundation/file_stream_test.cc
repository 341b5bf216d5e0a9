/*
 * Tests MFileStream against real temporary files, judging every step by positions, sizes, the
 * window's capacity, the count of file operations and the bytes read back from disk without the
 * stream. Pattern makes reproducible pseudo-random content from a seed, so each test can rebuild
 * what it expects. FileFixture creates a file in a temporary folder with given content and keeps a
 * read-write handle open for the stream to attach to. Most tests check one rule of the window; the
 * last one runs seeks, reads, writes and re-attaches at random and compares the stream and the
 * file with an in-memory model after every step.
 */
#include "foundation/file_stream.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "tests/test_support.h"

namespace {

using Bytes = std::vector<uint8_t>;
constexpr int32_t kWindow = MFileStream::kWindowBytes;

// Four bytes per generated word, with the last word cut to what remains: n = 10 takes three words
// and copies 4, 4 and 2 bytes. One seed always gives the same bytes.
Bytes Pattern(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  Bytes bytes(n);
  for (size_t i = 0; i < n; i += 4) {
    const uint32_t word = rng();
    std::memcpy(bytes.data() + i, &word, std::min<size_t>(4, n - i));
  }
  return bytes;
}

// The file's bytes through the platform (fast enough for files of megabytes
// read again and again).
Bytes ReadBack(const std::string& path) {
  platform::ScopedFile file(platform::OpenFileR(path));
  int64_t size = 0;
  // A file that cannot be opened or sized reads back as empty, which fails any comparison with
  // expected content.
  if (!file.IsOpen() || !platform::FileSize(file.Get(), size)) return Bytes();
  Bytes bytes(static_cast<size_t>(size));
  const int64_t got = platform::ReadFile(file.Get(), bytes.data(), size);
  // A short or failing read (negative got) shrinks the vector, so a mismatch shows up as a wrong
  // size rather than as trailing zeros.
  bytes.resize(static_cast<size_t>(std::max<int64_t>(got, 0)));
  return bytes;
}

// A file of `content` in a fresh temporary folder, opened read-write.
class FileFixture {
 public:
  // Members start in declaration order: dir_ exists before path_ is taken from it, and at
  // destruction file_ closes its handle before dir_ goes away.
  explicit FileFixture(const Bytes& content) : path_(dir_.File("data.bin")) {
    krn_test::WriteWholeFile(path_, content);
    file_.Reset(platform::OpenFileRW(path_));
  }
  platform::FileHandle Handle() const { return file_.Get(); }
  const std::string& Path() const { return path_; }
  Bytes Content() const { return ReadBack(path_); }

 private:
  krn_test::TempDir dir_;
  std::string path_;
  platform::ScopedFile file_;
};

// With no file bound, writes return false and reads return -1, and Detach and Flush must simply do
// nothing.
TEST(MFileStream, StartsDetached) {
  MFileStream stream;
  EXPECT_EQ(stream.WindowCapacity(), 0);
  EXPECT_EQ(stream.Position(), 0);
  char byte = 0;
  EXPECT_FALSE(stream.Write(&byte, 1));
  EXPECT_EQ(stream.Read(&byte, 1), -1);
  EXPECT_FALSE(stream.Attach(platform::kNoFile, true));
  stream.Detach();  // harmless
  stream.Flush();
}

TEST(MFileStream, SmallFileIsReadWholeOnce) {
  const Bytes content = Pattern(100, 1);
  FileFixture fixture(content);
  MFileStream stream;
  ASSERT_TRUE(stream.Attach(fixture.Handle(), true));
  // A read-only file smaller than the window gets a window of exactly its size, 100 here, not
  // kWindow.
  EXPECT_EQ(stream.WindowCapacity(), 100);
  EXPECT_EQ(stream.Size(), 100);

  Bytes out(10);
  const int64_t before_first = stream.FileOperations();
  ASSERT_EQ(stream.Read(out.data(), 10), 10);
  EXPECT_GT(stream.FileOperations(), before_first);
  EXPECT_EQ(out, Bytes(content.begin(), content.begin() + 10));

  // The first read filled the whole window, so every later read within the 100 bytes, backward
  // seeks included, must run no file operation.
  const int64_t before_second = stream.FileOperations();
  ASSERT_EQ(stream.Read(out.data(), 10), 10);
  EXPECT_EQ(out, Bytes(content.begin() + 10, content.begin() + 20));
  ASSERT_EQ(stream.Seek(90), 90);
  ASSERT_EQ(stream.Read(out.data(), 10), 10);
  EXPECT_EQ(out, Bytes(content.begin() + 90, content.end()));
  ASSERT_EQ(stream.Seek(3), 3);
  ASSERT_EQ(stream.Read(out.data(), 10), 10);
  EXPECT_EQ(out, Bytes(content.begin() + 3, content.begin() + 13));
  EXPECT_EQ(stream.FileOperations(), before_second);
  // Asking for more than the file holds past the position delivers the rest.
  ASSERT_EQ(stream.Seek(95), 95);
  // From 95 only 5 of the 100 bytes remain, so the count returned is 5, not 10.
  EXPECT_EQ(stream.Read(out.data(), 10), 5);
  EXPECT_EQ(Bytes(out.begin(), out.begin() + 5), Bytes(content.begin() + 95, content.end()));
}

TEST(MFileStream, ReadOnlySeekStopsAtTheSize) {
  FileFixture fixture(Pattern(100, 2));
  MFileStream stream;
  ASSERT_TRUE(stream.Attach(fixture.Handle(), true));
  // A read-only stream clamps seeks to 0..Size: 500 lands at 100 and -5 at 0, and a read at the
  // end returns 0, not -1.
  EXPECT_EQ(stream.Seek(500), 100);
  EXPECT_EQ(stream.Position(), 100);
  char out[10];
  EXPECT_EQ(stream.Read(out, 10), 0);
  EXPECT_EQ(stream.Seek(-5), 0);
}

TEST(MFileStream, ArgumentChecks) {
  FileFixture fixture(Pattern(100, 3));
  MFileStream stream;
  ASSERT_TRUE(stream.Attach(fixture.Handle(), true));
  char out[10];
  // A null buffer or a negative count is an error (-1), while a zero count reads nothing and
  // returns 0.
  EXPECT_EQ(stream.Read(nullptr, 10), -1);
  EXPECT_EQ(stream.Read(out, -1), -1);
  EXPECT_EQ(stream.Read(out, 0), 0);
  EXPECT_FALSE(stream.Write(out, 10));  // read-only

  // Attaching the same handle again while attached is accepted and here makes the stream writable;
  // writes still need a buffer and a positive count.
  ASSERT_TRUE(stream.Attach(fixture.Handle(), false));
  EXPECT_FALSE(stream.Write(nullptr, 10));
  EXPECT_FALSE(stream.Write(out, 0));
  EXPECT_FALSE(stream.Write(out, -3));
}

TEST(MFileStream, SmallWriteStaysInTheWindowUntilDetach) {
  krn_test::TempDir dir;
  const std::string path = dir.File("new.bin");
  platform::ScopedFile file(platform::CreateFileRW(path));
  ASSERT_TRUE(file.IsOpen());
  MFileStream stream;
  ASSERT_TRUE(stream.Attach(file.Get(), false));
  // An empty writable file starts with no window; the first small write allocates the full kWindow
  // window.
  EXPECT_EQ(stream.WindowCapacity(), 0);
  const Bytes bytes = Pattern(10, 4);
  ASSERT_TRUE(stream.Write(bytes.data(), 10));
  EXPECT_EQ(stream.WindowCapacity(), kWindow);
  EXPECT_EQ(stream.Size(), 10);
  EXPECT_EQ(stream.Position(), 10);
  // The ten bytes sit only in the window until Detach writes them out.
  EXPECT_TRUE(ReadBack(path).empty());
  stream.Detach();
  EXPECT_EQ(stream.WindowCapacity(), 0);
  EXPECT_EQ(ReadBack(path), bytes);
}

TEST(MFileStream, AWriteOfTheWindowSizeGoesStraightToTheFile) {
  krn_test::TempDir dir;
  const std::string path = dir.File("big.bin");
  platform::ScopedFile file(platform::CreateFileRW(path));
  MFileStream stream;
  ASSERT_TRUE(stream.Attach(file.Get(), false));
  const Bytes bytes = Pattern(kWindow, 5);
  // Exactly kWindow bytes skip the window and reach the file at once; kWindow - 1 bytes stay
  // buffered, so the file is kWindow long until Detach makes it 2 * kWindow - 1.
  ASSERT_TRUE(stream.Write(bytes.data(), kWindow));
  EXPECT_EQ(ReadBack(path), bytes);  // before any Detach
  EXPECT_EQ(stream.Position(), kWindow);
  EXPECT_EQ(stream.Size(), kWindow);
  // One byte less stays in the window.
  ASSERT_TRUE(stream.Write(bytes.data(), kWindow - 1));
  EXPECT_EQ(ReadBack(path).size(), static_cast<size_t>(kWindow));
  stream.Detach();
  EXPECT_EQ(ReadBack(path).size(), static_cast<size_t>(2 * kWindow - 1));
}

TEST(MFileStream, AttachStartsAtTheHandlesPosition) {
  const Bytes content = Pattern(1000, 6);
  for (bool read_only : {true, false}) {
    SCOPED_TRACE(read_only);
    FileFixture fixture(content);
    // The stream must pick up the handle's current position in both modes, not rewind to 0.
    ASSERT_EQ(platform::SeekFile(fixture.Handle(), 500), 500);
    MFileStream stream;
    ASSERT_TRUE(stream.Attach(fixture.Handle(), read_only));
    EXPECT_EQ(stream.Position(), 500);
    Bytes out(10);
    ASSERT_EQ(stream.Read(out.data(), 10), 10);
    EXPECT_EQ(out, Bytes(content.begin() + 500, content.begin() + 510));
  }
}

TEST(MFileStream, WritingPastTheEndExtendsTheFile) {
  const Bytes content = Pattern(1000, 7);
  FileFixture fixture(content);
  MFileStream stream;
  ASSERT_TRUE(stream.Attach(fixture.Handle(), false));
  // A writable stream may seek past the end without growing; Size grows only with the write, to
  // 2000 + 10 = 2010.
  EXPECT_EQ(stream.Seek(2000), 2000);
  const Bytes bytes = Pattern(10, 8);
  ASSERT_TRUE(stream.Write(bytes.data(), 10));
  EXPECT_EQ(stream.Size(), 2010);
  stream.Detach();
  const Bytes after = fixture.Content();
  ASSERT_EQ(after.size(), 2010u);
  EXPECT_EQ(Bytes(after.begin(), after.begin() + 1000), content);
  EXPECT_EQ(Bytes(after.begin() + 2000, after.end()), bytes);
}

TEST(MFileStream, AReadPastTheEndOfAWritableStreamLeavesNoStaleBytes) {
  const Bytes content = Pattern(1000, 9);
  FileFixture fixture(content);
  MFileStream stream;
  ASSERT_TRUE(stream.Attach(fixture.Handle(), false));
  // The read at 2000 returns 0 and leaves the position alone; the range 1000..2000 must come out
  // as zeros on disk, not bytes left in the window.
  ASSERT_EQ(stream.Seek(2000), 2000);
  char out[10];
  EXPECT_EQ(stream.Read(out, 10), 0);
  EXPECT_EQ(stream.Position(), 2000);
  const Bytes bytes = Pattern(10, 10);
  ASSERT_TRUE(stream.Write(bytes.data(), 10));
  stream.Detach();
  const Bytes after = fixture.Content();
  ASSERT_EQ(after.size(), 2010u);
  EXPECT_EQ(Bytes(after.begin(), after.begin() + 1000), content);
  EXPECT_EQ(Bytes(after.begin() + 1000, after.begin() + 2000), Bytes(1000, 0));  // the hole
  EXPECT_EQ(Bytes(after.begin() + 2000, after.end()), bytes);
}

TEST(MFileStream, AWriteAfterADirectReadLandsAtThePosition) {
  const Bytes content = Pattern(100, 11);
  FileFixture fixture(content);
  MFileStream stream;
  ASSERT_TRUE(stream.Attach(fixture.Handle(), false));
  Bytes out(200);
  // Asking for 200 bytes exceeds this file's 100-byte window, so the read goes to the file and
  // returns 100; the following write must append at 100.
  ASSERT_EQ(stream.Read(out.data(), 200), 100);  // more than the window: read directly
  EXPECT_EQ(Bytes(out.begin(), out.begin() + 100), content);
  const Bytes bytes = Pattern(10, 12);
  ASSERT_TRUE(stream.Write(bytes.data(), 10));
  stream.Detach();
  Bytes expected = content;
  expected.insert(expected.end(), bytes.begin(), bytes.end());
  EXPECT_EQ(fixture.Content(), expected);
}

TEST(MFileStream, DetachLeavesTheHandleUsable) {
  const Bytes content = Pattern(300, 13);
  FileFixture fixture(content);
  MFileStream stream;
  ASSERT_TRUE(stream.Attach(fixture.Handle(), false));
  ASSERT_TRUE(stream.Write("abc", 3));
  stream.Detach();
  // Position reads 0 once detached, while the caller's handle stays open for its own use and a
  // later Attach.
  EXPECT_EQ(stream.Position(), 0);
  // The caller's handle still works ...
  ASSERT_EQ(platform::SeekFile(fixture.Handle(), 0), 0);
  char head[3];
  ASSERT_EQ(platform::ReadFile(fixture.Handle(), head, 3), 3);
  EXPECT_EQ(std::string(head, 3), "abc");
  // ... and can be attached again.
  ASSERT_EQ(platform::SeekFile(fixture.Handle(), 100), 100);
  ASSERT_TRUE(stream.Attach(fixture.Handle(), true));
  EXPECT_EQ(stream.Position(), 100);
  char byte = 0;
  ASSERT_EQ(stream.Read(&byte, 1), 1);
  EXPECT_EQ(static_cast<uint8_t>(byte), content[100]);
}

TEST(MFileStream, AttachingAnotherFileFlushesTheFirst) {
  FileFixture first{Bytes()};
  FileFixture second(Pattern(50, 14));
  MFileStream stream;
  ASSERT_TRUE(stream.Attach(first.Handle(), false));
  ASSERT_TRUE(stream.Write("pending", 7));
  // Re-attaching while writable and dirty writes the pending bytes to the first file, and the
  // window is sized for the second file's 50 bytes.
  ASSERT_TRUE(stream.Attach(second.Handle(), true));
  EXPECT_EQ(stream.WindowCapacity(), 50);
  const Bytes expected = {'p', 'e', 'n', 'd', 'i', 'n', 'g'};
  EXPECT_EQ(first.Content(), expected);
}

TEST(MFileStream, DestructionFlushes) {
  FileFixture fixture{Bytes()};
  {
    // Leaving the scope without Detach must still put the buffered bytes on disk.
    MFileStream stream;
    ASSERT_TRUE(stream.Attach(fixture.Handle(), false));
    ASSERT_TRUE(stream.Write("kept", 4));
  }
  const Bytes expected = {'k', 'e', 'p', 't'};
  EXPECT_EQ(fixture.Content(), expected);
}

TEST(MFileStream, LargeFileReadsThroughAMovingWindow) {
  const Bytes content = Pattern(3 * kWindow, 15);
  FileFixture fixture(content);
  MFileStream stream;
  ASSERT_TRUE(stream.Attach(fixture.Handle(), true));
  EXPECT_EQ(stream.WindowCapacity(), kWindow);
  // Forward in small steps: one refill serves about half a window.
  Bytes out(1000);
  const int64_t before = stream.FileOperations();
  // About 2097 reads of 1000 bytes cover two windows; the bound of 12 file operations allows a few
  // refills per window but catches per-read file access.
  for (int64_t at = 0; at < 2 * kWindow; at += 1000) {
    ASSERT_EQ(stream.Read(out.data(), 1000), 1000);
    ASSERT_EQ(std::memcmp(out.data(), content.data() + at, 1000), 0) << at;
  }
  EXPECT_LE(stream.FileOperations() - before, 2 * 6);
  // A small step back is served from the window.
  const int64_t here = stream.Position();
  // 5000 bytes back from the current position still falls inside the loaded window, so the read
  // costs no file operation.
  ASSERT_EQ(stream.Seek(here - 5000), here - 5000);
  const int64_t at_seek = stream.FileOperations();
  ASSERT_EQ(stream.Read(out.data(), 1000), 1000);
  EXPECT_EQ(std::memcmp(out.data(), content.data() + here - 5000, 1000), 0);
  EXPECT_EQ(stream.FileOperations(), at_seek);
  // A request above the window goes straight to the file.
  Bytes big(kWindow + 1);
  ASSERT_EQ(stream.Seek(7), 7);
  // kWindow + 1 bytes exceed the window and are read directly from position 7.
  ASSERT_EQ(stream.Read(big.data(), kWindow + 1), kWindow + 1);
  EXPECT_EQ(std::memcmp(big.data(), content.data() + 7, big.size()), 0);
}

// Mixed seeks, reads, writes and re-attaches against a model of the file.
TEST(MFileStream, RandomizedAgainstAModel) {
  struct Case {
    uint32_t seed;
    size_t initial_size;
  };
  // Sizes cover an empty file, a tiny one, one below the window, one above it and one spanning
  // three windows.
  const Case cases[] = {{1, 0}, {2, 100}, {3, 300'000}, {4, 1'500'000}, {5, 2 * kWindow + 17}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.seed);
    std::mt19937 rng(c.seed);
    // below(n) yields 0..n-1, and 0 for n of zero or less, so an empty model never takes a modulo
    // by zero.
    auto below = [&rng](int64_t n) { return n <= 0 ? 0 : static_cast<int64_t>(rng() % static_cast<uint64_t>(n)); };
    auto length = [&]() -> int32_t {
      switch (below(10)) {
        case 0:
          // One length in ten falls in kWindow - 100000 .. kWindow + 199999, either side of the
          // direct-transfer threshold; one in ten goes up to half a window; the rest up to 3000.
          return static_cast<int32_t>(kWindow + below(300'000) - 100'000);  // around the window
        case 1:
          return static_cast<int32_t>(below(kWindow / 2) + 1);
        default:
          return static_cast<int32_t>(below(3000) + 1);
      }
    };

    Bytes model = Pattern(c.initial_size, c.seed + 100);
    // At 3 * kWindow bytes the source holds the longest length, so the random offset below(size -
    // n) always leaves n bytes to copy.
    const Bytes source = Pattern(3 * kWindow, c.seed + 200);  // written bytes are slices of this
    FileFixture fixture(model);
    MFileStream stream;
    bool read_only = false;
    int64_t position = 0;
    ASSERT_TRUE(stream.Attach(fixture.Handle(), read_only));

    for (int step = 0; step < 400; ++step) {
      SCOPED_TRACE(step);
      const int64_t size = static_cast<int64_t>(model.size());
      switch (below(8)) {
        case 0:
        case 1: {
          // Targets run from -10 to size + 2989; the model clamps them the way the stream should,
          // to 0 and, read-only, to the size.
          int64_t to = below(size + 3000) - 10;
          const int64_t landed = stream.Seek(to);
          to = std::max<int64_t>(to, 0);
          if (read_only) to = std::min(to, size);
          ASSERT_EQ(landed, to);
          position = to;
          break;
        }
        case 2:
        case 3:
        case 4: {
          const int32_t n = length();
          Bytes out(static_cast<size_t>(n));
          // Reads deliver what lies between the position and the end, and 0 at or past the end.
          const int64_t expected = position < size ? std::min<int64_t>(n, size - position) : 0;
          ASSERT_EQ(stream.Read(out.data(), n), expected);
          if (expected > 0) {
            ASSERT_EQ(std::memcmp(out.data(), model.data() + position, static_cast<size_t>(expected)), 0);
          }
          position += expected;
          break;
        }
        case 5:
        case 6: {
          const int32_t n = length();
          const uint8_t* bytes = source.data() + below(static_cast<int64_t>(source.size()) - n);
          ASSERT_EQ(stream.Write(bytes, n), !read_only);
          if (read_only) break;
          // A write past the end fills the gap with zeros in the model, as the hole in the file
          // must read.
          if (model.size() < static_cast<size_t>(position + n)) model.resize(static_cast<size_t>(position + n), 0);
          std::memcpy(model.data() + position, bytes, static_cast<size_t>(n));
          position += n;
          break;
        }
        default: {
          stream.Detach();
          ASSERT_EQ(fixture.Content(), model);
          // After checking the flushed file against the model, the stream is re-attached read-only
          // one time in three, at a random position no later than the end.
          read_only = below(3) == 0;
          position = below(size + 1);
          ASSERT_EQ(platform::SeekFile(fixture.Handle(), position), position);
          ASSERT_TRUE(stream.Attach(fixture.Handle(), read_only));
          ASSERT_EQ(stream.WindowCapacity(), std::min<int64_t>(size, kWindow));
          break;
        }
      }
      // Each step must leave the stream's position and size equal to the model's.
      ASSERT_EQ(stream.Position(), position);
      ASSERT_EQ(stream.Size(), static_cast<int64_t>(model.size()));
    }
    stream.Detach();
    EXPECT_EQ(fixture.Content(), model);
  }
}

}  // namespace

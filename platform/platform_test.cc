/*
 * Tests the operating-system seam declared in platform.h through its public functions only. The
 * text tests check a golden table in both directions, then show that every one- and two-byte
 * string, every three- and four-byte string built from the edge values, and 20,000 random strings
 * survive UTF-8 to UTF-16 and back. The clock tests freeze, advance and unfreeze both clocks, and
 * the fixture unfreezes them after each test. The remaining tests drive the data-folder lookup
 * through environment variables and use files and folders in a temporary folder to check the
 * openers, read, write, seek, replace and remove.
 */
#include "platform/platform.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <functional>
#include <future>
#include <random>
#include <string>
#include <vector>

#include "tests/test_support.h"

namespace {

// ---------------------------------------------------------------- text

struct TextCase {
  std::string bytes;
  std::u16string units;
};

// Both directions hold for each of these: the bytes decode to the units and
// the units encode to the bytes.
const TextCase kTextCases[] = {
    {"", u""},
    {"A", u"A"},
    {std::string("\0", 1), std::u16string(1, 0)},
    {"\x7f", u"\x7f"},
    {"\xc2\x80", u"\x80"},
    {"\xc3\xa9", u"\u00e9"},
    {"\xdf\xbf", u"\u07ff"},
    {"\xe0\xa0\x80", u"\u0800"},
    {"\xe2\x82\xac", u"\u20ac"},
    {"\xed\x9f\xbf", u"\ud7ff"},
    {"\xee\x80\x80", u"\ue000"},
    {"\xef\xbf\xbf", u"\uffff"},
    {"\xf0\x90\x80\x80", u"\xd800\xdc00"},  // astral characters become pairs
    {"\xf0\x9f\x98\x80", u"\xd83d\xde00"},
    {"\xf4\x8f\xbf\xbf", u"\xdbff\xdfff"},
    // Bytes that are not UTF-8 become U+DC80..U+DCFF, one unit per byte.
    {"\xff", u"\xdcff"},
    {"\x80", u"\xdc80"},
    {"\xfe\xff", u"\xdcfe\xdcff"},
    {"a\xff" "b", u"a\xdcff" "b"},
    {"\xc0\xaf", u"\xdcc0\xdcaf"},                            // overlong "/"
    {"\xc1\xbf", u"\xdcc1\xdcbf"},                            // overlong
    {"\xe0\x80\xaf", u"\xdce0\xdc80\xdcaf"},                  // overlong, three bytes
    {"\xe0\x9f\xbf", u"\xdce0\xdc9f\xdcbf"},                  // overlong U+07FF
    {"\xf0\x80\x80\xaf", u"\xdcf0\xdc80\xdc80\xdcaf"},        // overlong, four bytes
    {"\xf0\x8f\xbf\xbf", u"\xdcf0\xdc8f\xdcbf\xdcbf"},        // overlong U+FFFF
    {"\xed\xa0\x80", u"\xdced\xdca0\xdc80"},                  // encoded surrogate U+D800
    {"\xed\xb2\x80", u"\xdced\xdcb2\xdc80"},                  // encoded U+DC80, not the escape
    {"\xed\xa0\xbd\xed\xb8\x80", u"\xdced\xdca0\xdcbd\xdced\xdcb8\xdc80"},  // CESU-8 pair
    {"\xf4\x90\x80\x80", u"\xdcf4\xdc90\xdc80\xdc80"},        // above U+10FFFF
    {"\xf5\x80\x80\x80", u"\xdcf5\xdc80\xdc80\xdc80"},
    {"\xe2\x82", u"\xdce2\xdc82"},                            // truncated at the end
    {"\xe2\x82" "A", u"\xdce2\xdc82" "A"},                    // truncated before ASCII
    {"\xf0\x9f\x98", u"\xdcf0\xdc9f\xdc98"},
    {"\xc3", u"\xdcc3"},
    {"\xc3\xc3\xa9", u"\xdcc3\u00e9"},                        // a lead byte restarts
    {"\xf0\x9f\x98\x80\xff", u"\xd83d\xde00\xdcff"},
};

// Each case is checked in both directions. The failure message is a hex dump of the bytes, because
// invalid UTF-8 would not print readably.
TEST(PlatformTextTest, GoldenBothWays) {
  for (const TextCase& c : kTextCases) {
    EXPECT_EQ(platform::Utf8ToUtf16(c.bytes), c.units) << krn_test::ToHex(
        reinterpret_cast<const uint8_t*>(c.bytes.data()), c.bytes.size());
    EXPECT_EQ(platform::Utf16ToUtf8(c.units), c.bytes) << krn_test::ToHex(
        reinterpret_cast<const uint8_t*>(c.bytes.data()), c.bytes.size());
  }
}

// Only the bytes-to-units-to-bytes direction is checked here, because that is the direction the
// lossless promise for file names covers.
bool RoundTrips(const std::string& bytes) { return platform::Utf16ToUtf8(platform::Utf8ToUtf16(bytes)) == bytes; }

// Exhaustive over short inputs: 256 one-byte strings plus 65,536 two-byte strings.
TEST(PlatformTextTest, EveryShortByteStringRoundTrips) {
  std::string s;
  for (int a = 0; a < 256; ++a) {
    s.assign(1, static_cast<char>(a));
    ASSERT_TRUE(RoundTrips(s)) << a;
    for (int b = 0; b < 256; ++b) {
      s.assign({static_cast<char>(a), static_cast<char>(b)});
      ASSERT_TRUE(RoundTrips(s)) << a << " " << b;
    }
  }
  // Three and four bytes over the values at the edges of every UTF-8 range.
  const unsigned char edges[] = {0x00, 0x41, 0x7f, 0x80, 0x8f, 0x90, 0x9f, 0xa0, 0xbf, 0xc0,
                                 0xc1, 0xc2, 0xdf, 0xe0, 0xed, 0xef, 0xf0, 0xf4, 0xf5, 0xff};
  // Twenty edge values give 8,000 three-byte strings and 160,000 four-byte strings.
  for (unsigned char a : edges)
    for (unsigned char b : edges)
      for (unsigned char c : edges) {
        s.assign({static_cast<char>(a), static_cast<char>(b), static_cast<char>(c)});
        ASSERT_TRUE(RoundTrips(s));
        for (unsigned char d : edges) {
          // The fourth byte is pushed onto the three-byte prefix and popped again, so the prefix
          // is not rebuilt for each d.
          s.push_back(static_cast<char>(d));
          ASSERT_TRUE(RoundTrips(s)) << krn_test::ToHex(reinterpret_cast<const uint8_t*>(s.data()), s.size());
          s.pop_back();
        }
      }
}

TEST(PlatformTextTest, RandomByteStringsRoundTrip) {
  // A fixed seed makes any failing string reproducible from run to run.
  std::mt19937 random(20240601);
  std::uniform_int_distribution<int> length(0, 16);
  std::uniform_int_distribution<int> byte(0, 255);
  std::uniform_int_distribution<int> high(0x80, 0xff);
  for (int i = 0; i < 20000; ++i) {
    std::string s(static_cast<size_t>(length(random)), '\0');
    // Mostly high bytes: that is where the sequences and their faults are.
    for (char& ch : s) ch = static_cast<char>(i % 4 == 0 ? byte(random) : high(random));
    ASSERT_TRUE(RoundTrips(s)) << krn_test::ToHex(reinterpret_cast<const uint8_t*>(s.data()), s.size());
  }
}

TEST(PlatformTextTest, SingleUnitsBackAndForth) {
  // Every unit but a lone surrogate outside the escape range survives
  // UTF-16 -> UTF-8 -> UTF-16. A lone surrogate is written in the generalised
  // three-byte form, which reads back as three escaped bytes.
  for (uint32_t u = 0; u <= 0xffff; ++u) {
    std::u16string unit(1, static_cast<char16_t>(u));
    std::u16string back = platform::Utf8ToUtf16(platform::Utf16ToUtf8(unit));
    // Units in U+DC80..U+DCFF are escapes, so they go back to the one raw byte they stand for and
    // read back to the same unit. For example, U+DCFF becomes byte 0xFF and then U+DCFF again.
    const bool lone = u >= 0xd800 && u <= 0xdfff && !(u >= 0xdc80 && u <= 0xdcff);
    if (lone) {
      // For example, U+D800 is written as ED A0 80. The decoder rejects an encoded surrogate, so
      // it reads these back as the three units DCED DCA0 DC80, as in the golden table.
      EXPECT_EQ(back.size(), 3u) << u;
    } else {
      EXPECT_EQ(back, unit) << u;
    }
  }
  EXPECT_EQ(platform::Utf16ToUtf8(u"\xd800"), "\xed\xa0\x80");
  EXPECT_EQ(platform::Utf16ToUtf8(u"\xdc00" "A"), "\xed\xb0\x80" "A");
  // A high surrogate followed by DC80 must be paired before DC80 is taken as an escape: 0x10000 +
  // (0x3FF << 10) + 0x80 = U+10FC80, which encodes as F4 8F B2 80.
  EXPECT_EQ(platform::Utf16ToUtf8(u"\xdbff\xdc80"), "\xf4\x8f\xb2\x80");  // a pair, not an escape
}

// ---------------------------------------------------------------- clocks

class PlatformClockTest : public testing::Test {
 protected:
  // Runs even when an assertion ends the body early, so a frozen clock never leaks into later
  // tests.
  void TearDown() override { platform::UnfreezeClocks(); }
};

TEST_F(PlatformClockTest, CalendarFreezeAndAdvance) {
  platform::FreezeCalendar(1'000'000);
  EXPECT_EQ(platform::CalendarSeconds(), 1'000'000);
  platform::AdvanceCalendar(600);
  EXPECT_EQ(platform::CalendarSeconds(), 1'000'600);
  // A negative step moves a frozen clock backwards.
  platform::AdvanceCalendar(-1);
  EXPECT_EQ(platform::CalendarSeconds(), 1'000'599);
  platform::UnfreezeClocks();
  // Reading time() before and after brackets the unfrozen reading, which shows that it is the real
  // calendar time again.
  int64_t before = static_cast<int64_t>(std::time(nullptr));
  int64_t now = platform::CalendarSeconds();
  int64_t after = static_cast<int64_t>(std::time(nullptr));
  EXPECT_LE(before, now);
  EXPECT_LE(now, after);

  // Advancing a running clock freezes it at the real time plus the step.
  before = static_cast<int64_t>(std::time(nullptr));
  platform::AdvanceCalendar(86400);
  after = static_cast<int64_t>(std::time(nullptr));
  now = platform::CalendarSeconds();
  // The frozen value lies between the two real readings plus the step of 86,400 seconds.
  EXPECT_LE(before + 86400, now);
  EXPECT_LE(now, after + 86400);
  // A second read gives the same value, so the clock stands still after the advance.
  EXPECT_EQ(platform::CalendarSeconds(), now);
}

TEST_F(PlatformClockTest, MonotonicFreezeAndAdvance) {
  platform::FreezeMonotonic(42.0);
  // Exact equality is sound here because 42 and 1e6 + 42 are both exactly representable as
  // doubles.
  EXPECT_EQ(platform::MonotonicMicros(), 42.0);
  platform::AdvanceMonotonic(1e6);
  EXPECT_EQ(platform::MonotonicMicros(), 1e6 + 42.0);
  platform::UnfreezeClocks();
  double a = platform::MonotonicMicros();
  double b = platform::MonotonicMicros();
  EXPECT_LE(a, b);
  platform::AdvanceMonotonic(5e6);
  double c = platform::MonotonicMicros();
  // As with the calendar, advancing the running monotonic clock freezes it at least 5e6
  // microseconds past the last real reading.
  EXPECT_GE(c, b + 5e6);
  EXPECT_EQ(platform::MonotonicMicros(), c);
}

// ---------------------------------------------------------------- data folder

using krn_test::ScopedEnv;

// stat follows links, so this is true for an existing folder or for a link that leads to one.
bool IsFolder(const std::string& path) {
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

TEST(PlatformDataFolderTest, HonoursKrnDataDir) {
  krn_test::TempDir temp;
  struct Case {
    std::string setting;
    std::string expected;
  } cases[] = {
      {temp.File("a/b/KRN"), temp.File("a/b/KRN/")},  // created, separator added
      {temp.File("c/"), temp.File("c/")},              // separator kept
      {temp.Path(), temp.Path() + "/"},                // an existing folder
  };
  for (const Case& c : cases) {
    // Cases: a missing nested path is created and gets a '/'; a path that ends in '/' is not given
    // a second one; an existing folder gets exactly one '/'.
    ScopedEnv env("KRN_DATA_DIR", c.setting.c_str());
    EXPECT_EQ(platform::DataFolder(), c.expected);
    EXPECT_TRUE(IsFolder(c.expected)) << c.expected;
  }
  krn_test::WriteWholeFile(temp.File("plain"), {1, 2, 3});
  ScopedEnv env("KRN_DATA_DIR", temp.File("plain").c_str());
  // A regular file named by KRN_DATA_DIR yields the empty string, with no fallback to the other
  // locations.
  EXPECT_EQ(platform::DataFolder(), "");  // a file is no folder
}

TEST(PlatformDataFolderTest, UserParentFollowsXdg) {
  krn_test::TempDir temp;
  {
    // Trailing separators are stripped from XDG_DATA_HOME, and the missing folder is created.
    ScopedEnv xdg("XDG_DATA_HOME", temp.File("x//").c_str());
    EXPECT_EQ(platform::UserDataParent(), temp.File("x"));
    EXPECT_TRUE(IsFolder(temp.File("x")));
  }
  {
    // An empty XDG_DATA_HOME falls back to $HOME/.local/share.
    ScopedEnv xdg("XDG_DATA_HOME", "");
    ScopedEnv home("HOME", temp.Path().c_str());
    EXPECT_EQ(platform::UserDataParent(), temp.Path() + "/.local/share");
  }
}

// ---------------------------------------------------------------- files

using Opener = std::function<platform::FileHandle(const std::string&)>;

struct NamedOpener {
  const char* name;
  Opener open;
};

// Each opener runs through the same refusal checks by name.
const NamedOpener kOpeners[] = {
    {"OpenFileR", [](const std::string& p) { return platform::OpenFileR(p); }},
    {"OpenFileRW", [](const std::string& p) { return platform::OpenFileRW(p); }},
    {"CreateFileRW", [](const std::string& p) { return platform::CreateFileRW(p); }},
};

TEST(PlatformFileTest, OpenersRefuseFifosAndFolders) {
  krn_test::TempDir temp;
  const std::string fifo = temp.File("fifo");
  // With no writer attached, opening a FIFO for reading blocks in the system call. A folder, by
  // contrast, can be opened read-only at system level.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::string folder = temp.File("folder");
  ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);

  for (const NamedOpener& opener : kOpeners) {
    for (const std::string& path : {fifo, folder}) {
      // The open runs aside so that a blocking open shows as a failure
      // instead of a hung test: a writer is then attached to release it.
      auto result = std::async(std::launch::async, [&] { return opener.open(path); });
      // The future returned by std::async waits in its destructor. A hung open would therefore
      // hang the test unless it is released first.
      if (result.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
        // Opening the FIFO read-write without blocking attaches both ends, which lets a blocked
        // open return.
        int releaser = ::open(fifo.c_str(), O_RDWR | O_NONBLOCK);
        // Closes whatever handle the released opener finally got.
        platform::CloseFile(result.get());
        if (releaser >= 0) ::close(releaser);
        FAIL() << opener.name << " blocked on " << path;
      }
      platform::FileHandle file = result.get();
      EXPECT_EQ(file, platform::kNoFile) << opener.name << " opened " << path;
      platform::CloseFile(file);
    }
  }
  struct stat st{};
  ASSERT_EQ(::stat(fifo.c_str(), &st), 0);
  // CreateFileRW must not have truncated or replaced the FIFO.
  EXPECT_TRUE(S_ISFIFO(st.st_mode));  // nothing replaced the FIFO
  EXPECT_TRUE(IsFolder(folder));
}

TEST(PlatformFileTest, MissingFiles) {
  krn_test::TempDir temp;
  const std::string path = temp.File("missing");
  EXPECT_EQ(platform::OpenFileR(path), platform::kNoFile);
  EXPECT_EQ(platform::OpenFileRW(path), platform::kNoFile);
  // None of the openers creates missing parent folders.
  EXPECT_EQ(platform::OpenFileR(temp.File("no/such/folder/file")), platform::kNoFile);
  EXPECT_EQ(platform::CreateFileRW(temp.File("no/such/folder/file")), platform::kNoFile);
  // On a missing path, CreateFileRW makes an empty file.
  platform::ScopedFile created(platform::CreateFileRW(path));
  EXPECT_TRUE(created.IsOpen());
  int64_t size = -1;
  ASSERT_TRUE(platform::FileSize(created.Get(), size));
  EXPECT_EQ(size, 0);
}

TEST(PlatformFileTest, ReadWriteSeekSize) {
  krn_test::TempDir temp;
  const std::string path = temp.File("data.bin");
  const std::vector<uint8_t> bytes = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9};
  {
    platform::ScopedFile file(platform::CreateFileRW(path));
    ASSERT_TRUE(file.IsOpen());
    EXPECT_EQ(platform::WriteFile(file.Get(), bytes.data(), 10), 10);
    EXPECT_EQ(platform::FilePosition(file.Get()), 10);
    int64_t size = 0;
    ASSERT_TRUE(platform::FileSize(file.Get(), size));
    EXPECT_EQ(size, 10);

    EXPECT_EQ(platform::SeekFile(file.Get(), 2), 2);
    uint8_t buffer[100] = {};
    EXPECT_EQ(platform::ReadFile(file.Get(), buffer, 4), 4);
    EXPECT_EQ(std::vector<uint8_t>(buffer, buffer + 4), (std::vector<uint8_t>{2, 3, 4, 5}));
    // Position 6 plus the 4 remaining bytes: the read returns 4, and buffer[3] holds the last
    // byte, 9.
    EXPECT_EQ(platform::ReadFile(file.Get(), buffer, 100), 4);  // short at the end
    EXPECT_EQ(buffer[3], 9);
    EXPECT_EQ(platform::ReadFile(file.Get(), buffer, 100), 0);
    // A negative count is rejected with -1 instead of reading anything.
    EXPECT_EQ(platform::ReadFile(file.Get(), buffer, -1), -1);
    EXPECT_EQ(platform::SeekFile(file.Get(), -1), -1);

    // Writing past the end leaves a gap of zero bytes.
    EXPECT_EQ(platform::SeekFile(file.Get(), 20), 20);
    const uint8_t tail = 0xAB;
    EXPECT_EQ(platform::WriteFile(file.Get(), &tail, 1), 1);
    ASSERT_TRUE(platform::FileSize(file.Get(), size));
    EXPECT_EQ(size, 21);
    EXPECT_TRUE(platform::SyncFile(file.Get()));
  }
  // Expected content: bytes 0..9, then ten zeros at offsets 10..19, then 0xAB at offset 20, for 21
  // bytes in all.
  std::vector<uint8_t> expected = bytes;
  expected.resize(20, 0);
  expected.push_back(0xAB);
  EXPECT_EQ(krn_test::ReadWholeFile(path), expected);

  {
    platform::ScopedFile reader(platform::OpenFileR(path));
    ASSERT_TRUE(reader.IsOpen());
    const uint8_t one = 1;
    // The handle opened by OpenFileR refuses writes.
    EXPECT_EQ(platform::WriteFile(reader.Get(), &one, 1), -1);  // opened read-only
    uint8_t first = 0xFF;
    EXPECT_EQ(platform::ReadFile(reader.Get(), &first, 1), 1);
    EXPECT_EQ(first, 0);
  }
  {
    platform::ScopedFile writer(platform::OpenFileRW(path));
    ASSERT_TRUE(writer.IsOpen());
    const uint8_t seven = 7;
    // OpenFileRW starts at offset 0 and does not truncate, so only the first byte changes and the
    // size stays 21.
    EXPECT_EQ(platform::WriteFile(writer.Get(), &seven, 1), 1);  // overwrites, keeps the rest
  }
  EXPECT_EQ(krn_test::ReadWholeFile(path).size(), 21u);
  EXPECT_EQ(krn_test::ReadWholeFile(path)[0], 7);
  {
    platform::ScopedFile again(platform::CreateFileRW(path));  // truncates
    ASSERT_TRUE(again.IsOpen());
  }
  EXPECT_TRUE(krn_test::ReadWholeFile(path).empty());

  uint8_t buffer[4];
  int64_t size = 0;
  // Every call given kNoFile fails with -1 or false instead of acting on some descriptor.
  EXPECT_EQ(platform::ReadFile(platform::kNoFile, buffer, 4), -1);
  EXPECT_EQ(platform::WriteFile(platform::kNoFile, buffer, 4), -1);
  EXPECT_EQ(platform::SeekFile(platform::kNoFile, 0), -1);
  EXPECT_EQ(platform::FilePosition(platform::kNoFile), -1);
  EXPECT_FALSE(platform::FileSize(platform::kNoFile, size));
  EXPECT_FALSE(platform::SyncFile(platform::kNoFile));
}

TEST(PlatformFileTest, ScopedFileClosesOnce) {
  krn_test::TempDir temp;
  platform::ScopedFile a(platform::CreateFileRW(temp.File("f")));
  ASSERT_TRUE(a.IsOpen());
  const platform::FileHandle handle = a.Get();
  platform::ScopedFile b(std::move(a));
  // Moving leaves the source holding kNoFile, so only b will close the descriptor.
  EXPECT_FALSE(a.IsOpen());  // NOLINT: the moved-from state is specified
  EXPECT_EQ(b.Get(), handle);
  b.Reset();
  EXPECT_FALSE(b.IsOpen());
  // F_GETFD fails on a descriptor that is no longer open.
  EXPECT_EQ(::fcntl(handle, F_GETFD), -1);  // the descriptor is closed
}

TEST(PlatformFileTest, ReplaceAndRemove) {
  krn_test::TempDir temp;
  const std::string from = temp.File("new.tmp");
  const std::string to = temp.File("Config.bin");
  krn_test::WriteWholeFile(to, {1, 1, 1});
  krn_test::WriteWholeFile(from, {2, 2});
  EXPECT_TRUE(platform::ReplaceFile(from, to));
  EXPECT_EQ(krn_test::ReadWholeFile(to), (std::vector<uint8_t>{2, 2}));
  EXPECT_EQ(::access(from.c_str(), F_OK), -1);
  // The source is gone after a successful replace, so a second replace fails and leaves the target
  // as it was.
  EXPECT_FALSE(platform::ReplaceFile(from, to));  // nothing to move any more
  EXPECT_EQ(krn_test::ReadWholeFile(to), (std::vector<uint8_t>{2, 2}));
  krn_test::WriteWholeFile(from, {3});
  // The target does not have to exist beforehand.
  EXPECT_TRUE(platform::ReplaceFile(from, temp.File("fresh")));  // no target yet
  EXPECT_EQ(krn_test::ReadWholeFile(temp.File("fresh")), (std::vector<uint8_t>{3}));

  EXPECT_TRUE(platform::RemoveFile(to));
  // Removing an already removed path reports failure.
  EXPECT_FALSE(platform::RemoveFile(to));
  EXPECT_EQ(::access(to.c_str(), F_OK), -1);
}

}  // namespace

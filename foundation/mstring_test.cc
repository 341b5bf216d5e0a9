/*
 * Unit tests for MString and its byte-stream serialisation, run against TestStream, an in-memory
 * MBaseStream whose write refusals, size reporting and read requests the tests control. Groups
 * cover construction and the UTF-8 boundary, editing, search and ordering, number parsing and
 * formatting, locale behaviour, and the string body format with golden bytes, malformed input and
 * the length limit. Locale tests change the process locale only inside WithLocale, which puts the
 * previous setting back. The one test that must watch the first string set the locale runs in a
 * freshly started child process.
 */
#include "foundation/mstring.h"

#include <gtest/gtest.h>

#include <clocale>
#include <locale.h>
#include <unistd.h>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "foundation/bytes.h"
#include "tests/test_support.h"

namespace {

using krn_test::Hex;
using krn_test::ToHex;

// A stream over a byte vector whose failures the tests choose: writes are
// refused once `write_budget` bytes have gone in, Size() may pretend not to
// know, and every Read request is recorded.
class TestStream : public MBaseStream {
 public:
  TestStream() = default;
  explicit TestStream(std::vector<uint8_t> bytes) : bytes_(std::move(bytes)) {}

  // All-or-nothing: a count larger than the remaining budget refuses the whole write and leaves
  // the bytes untouched. Writing past the end grows the vector, so a write after Seek can
  // overwrite and extend.
  bool Write(const void* bytes, int32_t count) override {
    if (count < 0) return false;
    if (write_budget_ >= 0 && count > write_budget_) return false;
    if (write_budget_ >= 0) write_budget_ -= count;
    const auto* in = static_cast<const uint8_t*>(bytes);
    if (bytes_.size() < position_ + count) bytes_.resize(position_ + count);
    std::memcpy(bytes_.data() + position_, in, static_cast<size_t>(count));
    position_ += count;
    return true;
  }
  int64_t Seek(int64_t position) override {
    // The end position itself is allowed, as for an append, but nothing beyond it, so position_
    // never exceeds the vector size.
    if (position < 0 || position > static_cast<int64_t>(bytes_.size())) return -1;
    position_ = static_cast<size_t>(position);
    return position;
  }
  int64_t Position() override { return static_cast<int64_t>(position_); }
  int64_t Size() override { return size_known_ ? static_cast<int64_t>(bytes_.size()) : -1; }
  int32_t Read(void* destination, int32_t count) override {
    // Recorded before the count is checked, so even a refused negative request shows in
    // LargestRequest.
    largest_request_ = std::max(largest_request_, count);
    if (count < 0) return -1;
    // Near the end this is a short read: with 3 bytes left, a request for 10 delivers 3, and at
    // the end it delivers 0 rather than failing.
    size_t n = std::min(bytes_.size() - position_, static_cast<size_t>(count));
    if (n != 0) std::memcpy(destination, bytes_.data() + position_, n);
    position_ += n;
    return static_cast<int32_t>(n);
  }

  const std::vector<uint8_t>& Bytes() const { return bytes_; }
  void SetWriteBudget(int32_t bytes) { write_budget_ = bytes; }
  void HideSize() { size_known_ = false; }
  int32_t LargestRequest() const { return largest_request_; }

 private:
  std::vector<uint8_t> bytes_;
  size_t position_ = 0;
  // -1 means no budget: every write is accepted.
  int32_t write_budget_ = -1;
  bool size_known_ = true;
  int32_t largest_request_ = 0;
};

// Shorthand that builds an MString from wide text, so method calls can be chained on a literal.
MString U(const char16_t* text) { return MString(text); }

// Runs body with one locale category set to `name`, restoring the previous
// setting afterwards. False when the locale is not installed.
template <class Body>
bool WithLocale(int category, const char* name, Body body) {
  // Copied because the text setlocale returns may be overwritten by the next setlocale call.
  std::string saved = std::setlocale(category, nullptr);
  // When the locale is missing, setlocale changes nothing, so the body is skipped and there is
  // nothing to put back.
  if (std::setlocale(category, name) == nullptr) return false;
  body();
  std::setlocale(category, saved.c_str());
  return true;
}

// ---------------------------------------------------------------- construction

TEST(MStringTest, EmptyStringHoldsNoBuffer) {
  // Seven routes to an empty string: default, null and empty wide text, null and empty narrow
  // text, and FromUnits with a zero count or a null pointer.
  const MString empties[] = {MString(), MString(static_cast<const char16_t*>(nullptr)), MString(u""),
                             MString(static_cast<const char*>(nullptr)), MString(""),
                             MString::FromUnits(u"abc", 0), MString::FromUnits(nullptr, 5)};
  const char16_t* shared = MString().CStr();
  for (const MString& s : empties) {
    EXPECT_EQ(s.Length(), 0u);
    EXPECT_TRUE(s.IsEmpty());
    ASSERT_NE(s.CStr(), nullptr);
    EXPECT_EQ(s.CStr()[0], 0);
    // Every empty string answers with the one static text: none has a buffer.
    EXPECT_EQ(s.CStr(), shared);
  }
}

TEST(MStringTest, ConstructsFromWideAndNarrowText) {
  MString wide(u"hello");
  EXPECT_EQ(wide.Length(), 5u);
  EXPECT_EQ(std::u16string(wide.CStr()), u"hello");
  EXPECT_EQ(wide.CStr()[5], 0);

  struct Case {
    const char* narrow;
    std::u16string units;
  } cases[] = {
      {"192.168.0.1", u"192.168.0.1"},  // ASCII: one unit per byte
      {"caf\xc3\xa9", u"caf\u00e9"},    // UTF-8 is the system code page
      {"\xf0\x9f\x98\x80", u"\xd83d\xde00"},
      {"a\xff" "b", u"a\xdcff" "b"},  // a byte that is not UTF-8 is kept as its escape unit
  };
  // Each narrow text must also replace existing content through AssignAnsi and come back byte for
  // byte from ToUtf8, so the escape unit for a stray byte maps back to that same byte.
  for (const Case& c : cases) {
    MString s(c.narrow);
    EXPECT_EQ(std::u16string(s.View()), c.units) << c.narrow;
    MString assigned(u"old");
    assigned.AssignAnsi(c.narrow);
    EXPECT_TRUE(assigned.Equals(s)) << c.narrow;
    EXPECT_EQ(s.ToUtf8(), c.narrow);
  }
  MString cleared(u"x");
  cleared.AssignAnsi(nullptr);
  EXPECT_TRUE(cleared.IsEmpty());
}

TEST(MStringTest, Utf8BoundaryIsExact) {
  const std::string names[] = {"", "plain", "d\xc3\xa9j\xc3\xa0", "\xe2\x82\xac", "\xf0\x90\x80\x80",
                               "bad\xc0\xaf", "\xed\xa0\x80", "\x80\x80", std::string("nul\0in", 6)};
  // The names include an overlong encoding, an encoded surrogate, bare continuation bytes and an
  // embedded NUL; each must survive FromUtf8 followed by ToUtf8 unchanged.
  for (const std::string& name : names) {
    MString s = MString::FromUtf8(name);
    EXPECT_EQ(s.ToUtf8(), name);
  }
  // A NUL byte in UTF-8 becomes a real unit, not an end: "a\0b" has length 3.
  EXPECT_EQ(MString::FromUtf8(std::string("a\0b", 3)).Length(), 3u);
}

TEST(MStringTest, FromUnitsKeepsZeroUnits) {
  const char16_t units[] = {u'a', 0, u'b'};
  MString s = MString::FromUnits(units, 3);
  EXPECT_EQ(s.Length(), 3u);
  EXPECT_EQ(s.View(), std::u16string_view(units, 3));
  // The terminator still follows the held units, even when the content already holds a zero unit.
  EXPECT_EQ(s.CStr()[3], 0);
}

TEST(MStringTest, CopiesAreDeepAndMovesEmptyTheSource) {
  MString a(u"ABC");
  MString b(a);
  b.ToLower();
  EXPECT_TRUE(a.Equals(u"ABC"));
  EXPECT_TRUE(b.Equals(u"abc"));
  // Separate buffers prove the copy is deep: lowering b left a unchanged.
  EXPECT_NE(a.CStr(), b.CStr());

  MString c;
  c = a;
  EXPECT_TRUE(c.Equals(a));
  c = c;  // self-assignment changes nothing
  EXPECT_TRUE(c.Equals(u"ABC"));
  c.Assign(c);
  EXPECT_TRUE(c.Equals(u"ABC"));

  const char16_t* buffer = a.CStr();
  // The move hands over the same buffer, with no copy, which the equal pointers show.
  MString moved(std::move(a));
  EXPECT_EQ(moved.CStr(), buffer);
  EXPECT_TRUE(a.IsEmpty());  // NOLINT: the moved-from state is specified
  MString target(u"zz");
  target = std::move(moved);
  EXPECT_TRUE(target.Equals(u"ABC"));
  EXPECT_TRUE(moved.IsEmpty());  // NOLINT
}

TEST(MStringTest, AssignFromOwnBuffer) {
  MString s(u"hello");
  // Assign from a pointer into the string's own buffer, whole or a tail, must read the source
  // before the old buffer goes.
  s.Assign(s.CStr());
  EXPECT_TRUE(s.Equals(u"hello"));
  s.Assign(s.CStr() + 2);  // a tail of its own text
  EXPECT_TRUE(s.Equals(u"llo"));
  s.Assign(static_cast<const char16_t*>(nullptr));
  EXPECT_TRUE(s.IsEmpty());
  EXPECT_EQ(WideLength(nullptr), 0u);
  EXPECT_EQ(WideLength(u""), 0u);
  EXPECT_EQ(WideLength(u"abc"), 3u);
}

// ---------------------------------------------------------------- editing

TEST(MStringTest, AppendAndConcatenate) {
  MString s(u"ab");
  // Appending an empty string, null or empty text leaves the content as it was.
  s.Append(MString());
  s.Append(static_cast<const char16_t*>(nullptr));
  s.Append(u"");
  EXPECT_TRUE(s.Equals(u"ab"));
  s.Append(u"cd");
  s.Append(MString(u"ef"));
  s.AppendChar(u'g');
  s.AppendChar(0);
  EXPECT_TRUE(s.Equals(u"abcdefg"));
  EXPECT_EQ(s.CStr()[7], 0);
  // Appending the string to itself doubles it: 7 units become 14.
  s.Append(s);  // itself
  EXPECT_TRUE(s.Equals(u"abcdefgabcdefg"));

  MString empty;
  empty.AppendChar(0);
  EXPECT_TRUE(empty.IsEmpty());
  empty.AppendChar(u'x');
  EXPECT_TRUE(empty.Equals(u"x"));

  EXPECT_TRUE((U(u"x") + U(u"y")).Equals(u"xy"));
  EXPECT_TRUE((U(u"x") + u"yz").Equals(u"xyz"));
  EXPECT_TRUE((U(u"x") + static_cast<const char16_t*>(nullptr)).Equals(u"x"));
  EXPECT_TRUE((u"wx" + U(u"y")).Equals(u"wxy"));
  EXPECT_TRUE((MString() + MString()).IsEmpty());

  // Zero units held by FromUnits travel with an appended string.
  const char16_t units[] = {u'1', 0, u'2'};
  MString with_zero(u"<");
  with_zero.Append(MString::FromUnits(units, 3));
  // The zero unit is kept by Append: "<" plus three units is 4 units, not 2.
  EXPECT_EQ(with_zero.Length(), 4u);
}

TEST(MStringTest, SubStr) {
  struct Case {
    const char16_t* text;
    uint32_t start, count;
    const char16_t* expected;
  } cases[] = {
      {u"hello", 2, 100, u"llo"},   {u"hello", 5, 1, u""},    {u"hello", 0, 0, u""},
      {u"hello", 0, 5, u"hello"},   {u"hello", 1, 3, u"ell"}, {u"hello", 4, 0xFFFFFFFFu, u"o"},
      {u"hello", 0xFFFFFFFFu, 1, u""}, {u"", 0, 1, u""},
  };
  // SubStr clamps both ends: start 2 with count 100 yields "llo", start 4 with the largest count
  // yields "o" without the sum wrapping round, and a start at or past the end yields an empty
  // string.
  for (const Case& c : cases) {
    MString sub = U(c.text).SubStr(c.start, c.count);
    EXPECT_TRUE(sub.Equals(c.expected)) << c.start << "," << c.count;
  }
}

TEST(MStringTest, Trim) {
  struct Case {
    std::u16string text;
    std::u16string expected;
  } cases[] = {
      {u" \t\r\n ", u""},
      {u"  a b  ", u"a b"},
      {u"x", u"x"},
      {u"\n\tx y\r\n", u"x y"},
      {u"", u""},
      {std::u16string(u"\0\0a\0", 4), u"a"},
      {std::u16string(u" a\0b ", 5), u"a"},  // built as terminated text
      {u"\u3000a\u3000", u"\u3000a\u3000"},  // only the five listed units are blank
  };
  for (const Case& c : cases) {
    // Built with FromUnits so the zero units in the cases really reach Trim; blank here means
    // space, tab, CR, LF or the zero unit.
    MString trimmed = MString::FromUnits(c.text.data(), static_cast<uint32_t>(c.text.size())).Trim();
    EXPECT_EQ(std::u16string(trimmed.View()), c.expected);
  }
}

TEST(MStringTest, Replace) {
  struct Case {
    const char16_t* text;
    const char16_t* pattern;
    const char16_t* replacement;
    bool all;
    const char16_t* expected;
  } cases[] = {
      {u"x[disk]y[disk]", u"[disk]", u"D", false, u"xDy[disk]"},
      {u"x[disk]y[disk]", u"[disk]", u"D", true, u"xDyD"},
      {u"C:\\Users", u":", u"[disk]", false, u"C[disk]\\Users"},
      {u"aaa", u"aa", u"X", true, u"Xa"},  // matches do not overlap
      {u"abc", u"b", u"", true, u"ac"},
      {u"abc", u"abc", u"", false, u""},
      {u"abc", u"abcd", u"X", true, u"abc"},
      {u"abc", u"", u"X", true, u"abc"},  // an empty pattern leaves the text alone
      {u"abc", u"", u"X", false, u"abc"},
      {u"", u"a", u"X", true, u""},
      {u"abab", u"ab", u"abab", true, u"abababab"},
  };
  for (const Case& c : cases) {
    // Matches are taken left to right and the replacement text is not searched again: "abab" with
    // ab replaced by abab gives exactly two replacements.
    MString result = U(c.text).Replace(U(c.pattern), U(c.replacement), c.all);
    EXPECT_TRUE(result.Equals(c.expected))
        << MString(c.text).ToUtf8() << " -> " << result.ToUtf8();
  }
}

TEST(MStringTest, ToLowerAscii) {
  // Only letters change; digits, spaces and brackets stay as they are.
  MString s(u"MiXeD 123 [DISK]");
  s.ToLower();
  EXPECT_TRUE(s.Equals(u"mixed 123 [disk]"));
  MString empty;
  empty.ToLower();
  EXPECT_TRUE(empty.IsEmpty());
}

// ---------------------------------------------------------------- search

TEST(MStringTest, Find) {
  struct Case {
    const char16_t* text;
    const char16_t* pattern;
    uint32_t from;
    int32_t expected;
  } cases[] = {
      {u"hello", u"lo", 0, 3},  {u"hello", u"lo", 4, -1}, {u"hello", u"", 0, -1},
      {u"", u"a", 0, -1},       {u"hello", u"l", 3, 3},   {u"hello", u"hello", 0, 0},
      {u"hello", u"hello!", 0, -1}, {u"abab", u"ab", 1, 2}, {u"hello", u"o", 0xFFFFFFFFu, -1},
  };
  // Find returns the first match at or after from; an empty pattern and a start past the end both
  // give -1.
  for (const Case& c : cases) {
    EXPECT_EQ(U(c.text).Find(U(c.pattern), c.from), c.expected)
        << MString(c.text).ToUtf8() << " / " << MString(c.pattern).ToUtf8() << " from " << c.from;
  }
}

TEST(MStringTest, CompareReturnsTheUnitDifference) {
  struct Case {
    const char16_t* left;
    const char16_t* right;
    int32_t expected;
  } cases[] = {
      {u"a", u"c", -2},   {u"abc", u"ab", 1},  {u"", u"x", -1},       {u"", u"", 0},
      {u"x", u"", 1},     {u"ab", u"abcd", -2}, {u"abc", u"abc", 0},  {u"b", u"a", 1},
      {u"\xffff", u"a", 0xffff - 0x61},  // units compare unsigned
      {u"a", u"\xd800", 0x61 - 0xd800},
  };
  // Where two units differ the result is their difference; when one text is a prefix of the other
  // it is the length difference, as "ab" against "abcd" gives 2 - 4 = -2.
  for (const Case& c : cases) {
    MString left(c.left), right(c.right);
    EXPECT_EQ(left.Compare(right), c.expected) << left.ToUtf8() << " vs " << right.ToUtf8();
    EXPECT_EQ(left.Less(right), c.expected < 0);
    EXPECT_EQ(left.Greater(right), c.expected > 0);
    EXPECT_EQ(left < right, c.expected < 0);
    EXPECT_EQ(left.Equals(right), c.expected == 0);
    EXPECT_EQ(left == right, c.expected == 0);
    EXPECT_EQ(left.Equals(c.right), c.expected == 0);
  }
  // A null text compares equal to the empty string and to nothing else.
  EXPECT_TRUE(MString().Equals(static_cast<const char16_t*>(nullptr)));
  EXPECT_FALSE(MString(u"a").Equals(static_cast<const char16_t*>(nullptr)));
}

// ---------------------------------------------------------------- numbers

TEST(MStringTest, ToInt64) {
  struct Case {
    std::u16string text;
    int64_t expected;
  } cases[] = {
      {u"  -  42abc", -42},
      {u"0x1F", 31},
      {u"0X1f", 31},
      {u"-0x10", -16},
      {u"1e5", 1},
      {u"x", 0},
      {u"abc12", 12},
      {u"- 7", -7},
      {u"\t-\t5", -5},
      {u"0x", 0},
      {u"0xg", 0},
      {u"", 0},
      {u"+", 0},
      {u"-x5", 0},  // the sign must be followed by a digit
      {u"+12", 12},
      {u"007", 7},
      {u"12 34", 12},
      {u"1.9", 1},
      {u"x-1", -1},
      {u"99999999999999999999", static_cast<int64_t>(7766279631452241919ULL)},  // modulo 2^64
      {u"9223372036854775807", std::numeric_limits<int64_t>::max()},
      {u"9223372036854775808", std::numeric_limits<int64_t>::min()},
      {u"-9223372036854775808", std::numeric_limits<int64_t>::min()},
      {u"0xFFFFFFFFFFFFFFFF", -1},
      {u"0x10000000000000001", 1},
      {std::u16string(u"1\0" u"2", 3), 1},  // the text ends at a zero unit
  };
  // The cases show the lenient reading: text before the first digit is skipped, a sign may be
  // separated from its digits by blanks, "0x" switches to hex, reading stops at the first
  // non-digit, and overflow wraps modulo 2^64.
  for (const Case& c : cases) {
    // FromUnits puts the zero unit inside the string, so the last case shows that parsing stops
    // there.
    MString s = MString::FromUnits(c.text.data(), static_cast<uint32_t>(c.text.size()));
    EXPECT_EQ(s.ToInt64(), c.expected) << s.ToUtf8();
  }
}

TEST(MStringTest, ToDouble) {
  struct Case {
    const char16_t* text;
    double expected;
  } cases[] = {
      {u"-2.5e3", -2500.0}, {u"1,5", 1.5},     {u".5", 0.5},        {u"-.5", -0.5},
      {u"1,25", 1.25},      {u"2e-2", 0.02},   {u"abc", 0.0},       {u"", 0.0},
      {u"0x10", 16.0},      {u"-0x10", -16.0}, {u"+ 3.5", 3.5},     {u"- x", 0.0},
      {u"12abc", 12.0},     {u"1e", 1.0},      {u"1.5e+2", 150.0},  {u"7", 7.0},
      {u"1.2.3", 1.2},      {u"3e2e5", 300.0}, {u"5-3", 5.0},       {u"x-4.25", -4.25},
      {u".", 0.0},          {u"-", 0.0},       {u"1e-400", 0.0},    {u"0.001", 0.001},
      {u"123456.789", 123456.789},
      // After an exponent the sign need not follow the "e" at once; the
      // digits between them are left out.
      {u"1e5-2", 0.01},
  };
  // Comma and full stop both serve as decimal separator, whatever the locale, and a hex prefix
  // works here too, as "0x10" reading as 16 shows.
  for (const Case& c : cases) {
    MString s(c.text);
    EXPECT_DOUBLE_EQ(s.ToDouble(), c.expected) << s.ToUtf8();
  }
  // A separator after the exponent runs into the exponent's digits: the
  // exponent of "1e5.5" is 505 (the "." counting as a zero digit), so the
  // value is out of range.
  EXPECT_TRUE(std::isinf(MString(u"1e5.5").ToDouble()));
}

TEST(MStringTest, IsInteger) {
  struct Case {
    const char16_t* text;
    bool hex;
    bool expected;
  } cases[] = {
      {u" 42 ", true, true},  {u"0xFF", true, false}, {u"4 2", true, false},  {u"-", true, false},
      {u"0x1F", false, false}, {u"0x1F", true, true},  {u"0X1f", true, true},  {u"", true, false},
      {u"  ", false, false},  {u"\t-7\t", false, true}, {u"+7", false, true}, {u"7-", false, false},
      {u"--7", false, false}, {u"1F", true, false},   {u"0x", true, false},   {u"1.0", false, false},
      {u"0x-1", true, true},  {u"-0x1", true, false}, {u"12a", false, false},
  };
  // Blanks around the number are allowed, blanks inside are not; hex selects whether the "0x" form
  // is taken.
  for (const Case& c : cases) {
    EXPECT_EQ(MString(c.text).IsInteger(c.hex), c.expected)
        << "'" << MString(c.text).ToUtf8() << "' hex=" << c.hex;
  }
}

TEST(MStringTest, IsReal) {
  struct Case {
    const char16_t* text;
    bool expected;
  } cases[] = {
      {u"1e5.5", true}, {u"1.2.3", false}, {u"1.5", true},   {u"1,5", true},   {u"-1.5e+3", true},
      {u"1.", true},    {u"7", true},      {u"e5", false},   {u"+-1", false},  {u".", false},
      {u"", false},     {u" 2.5\t", true}, {u"1e5e5", false}, {u"1.5,5", false}, {u".5", true},
      {u"1e-5", true},  {u"1-5", false},   {u"1e+-5", false}, {u"abc", false}, {u"1 5", false},
  };
  // The cases accept at most one separator, full stop or comma, before an exponent and at most one
  // exponent mark; a sign may stand only at the start or right after the "e".
  for (const Case& c : cases) {
    EXPECT_EQ(MString(c.text).IsReal(), c.expected) << "'" << MString(c.text).ToUtf8() << "'";
  }
}

TEST(MStringTest, FromInt64) {
  struct Case {
    int64_t value;
    const char16_t* expected;
  } cases[] = {
      {0, u"0"},
      {7, u"7"},
      {-42, u"-42"},
      {1000000, u"1000000"},
      {std::numeric_limits<int64_t>::max(), u"9223372036854775807"},
      {std::numeric_limits<int64_t>::min(), u"-9223372036854775808"},
  };
  // The minimum value is included because its magnitude has no positive int64 form.
  for (const Case& c : cases) EXPECT_TRUE(MString::FromInt64(c.value).Equals(c.expected)) << c.value;
}

TEST(MStringTest, FromDoubleWithFullStop) {
  struct Case {
    double value;
    const char* expected;
  } cases[] = {
      {0.5, "0.5"},
      {3.0, "3"},
      {0.1 + 0.2, "0.3"},
      {-2.5, "-2.5"},
      {0.0, "0"},
      {1e10, "1e+10"},
      {1e-5, "1e-05"},
      {0.0001, "0.0001"},
      {1234567890.0, "1234567890"},
      {12345678901.0, "1.23456789e+10"},
      {123456789012.0, "1.23456789e+11"},
      {1.0 / 3.0, "0.3333333333"},
      {1e300, "1e+300"},
      {5e-324, "4.940656458e-324"},
  };
  // The C numeric locale fixes the separator as a full stop, whatever locale the first string took
  // from the user's environment.
  ASSERT_TRUE(WithLocale(LC_NUMERIC, "C", [&] {
    for (const Case& c : cases) EXPECT_EQ(MString::FromDouble(c.value).ToUtf8(), c.expected) << c.value;
  }));
}

// ---------------------------------------------------------------- locale

TEST(MStringTest, FromDoubleFollowsACommaLocale) {
  // Several common comma-separator locales are tried, since which ones are installed differs from
  // machine to machine.
  const char* candidates[] = {"de_DE.UTF-8", "de_DE.utf8", "fr_FR.UTF-8", "fr_FR.utf8", "nl_NL.UTF-8",
                              "es_ES.UTF-8", "it_IT.UTF-8", "ru_RU.UTF-8", "pt_BR.UTF-8", "de_DE"};
  for (const char* name : candidates) {
    bool comma = false;
    bool installed = WithLocale(LC_NUMERIC, name, [&] {
      // An installed locale with another separator counts as no match, and the next candidate is
      // tried.
      if (std::strcmp(std::localeconv()->decimal_point, ",") != 0) return;
      comma = true;
      MString text = MString::FromDouble(1.5);
      EXPECT_EQ(text.ToUtf8(), "1,5");
      EXPECT_EQ(MString::FromDouble(0.1 + 0.2).ToUtf8(), "0,3");
      // The lenient parsers read the text back whatever the separator.
      EXPECT_DOUBLE_EQ(text.ToDouble(), 1.5);
      EXPECT_TRUE(text.IsReal());
    });
    // The first locale that is installed and uses a comma is enough; only when none is found is
    // the test skipped.
    if (installed && comma) return;
  }
  GTEST_SKIP() << "no locale with a comma decimal separator is installed (see `locale -a`)";
}

TEST(MStringTest, ToLowerFollowsTheLocale) {
  const char16_t* upper = u"\u00c4\u00d6B\u0130";
  bool utf8 = WithLocale(LC_CTYPE, "C.UTF-8", [&] {
    MString s(upper);
    s.ToLower();
    EXPECT_EQ(std::u16string(s.View()), u"\u00e4\u00f6bi");
  });
  if (!utf8) GTEST_SKIP() << "the C.UTF-8 locale is not installed";
  ASSERT_TRUE(WithLocale(LC_CTYPE, "C", [&] {
    // The plain C locale maps ASCII letters only.
    MString s(upper);
    s.ToLower();
    EXPECT_EQ(std::u16string(s.View()), u"\u00c4\u00d6b\u0130");
  }));
}

// The first string sets the process locale from the environment.
TEST(MStringDeathTest, FirstStringSetsTheUserLocale) {
  // The probe only checks that C.UTF-8 exists, so a machine without it skips instead of failing.
  locale_t probe = newlocale(LC_ALL_MASK, "C.UTF-8", static_cast<locale_t>(0));
  if (probe == static_cast<locale_t>(0)) GTEST_SKIP() << "the C.UTF-8 locale is not installed";
  freelocale(probe);
  // A fresh process, not a fork of this one whose locale is long chosen.
  const std::string saved_style = GTEST_FLAG_GET(death_test_style);
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The child is to see LC_ALL as C.UTF-8, so the locale the first string chooses can be told
  // apart from the C starting locale.
  krn_test::ScopedEnv env("LC_ALL", "C.UTF-8");
  EXPECT_EXIT(
      {
        const bool before = std::strcmp(std::setlocale(LC_CTYPE, nullptr), "C") == 0;
        MString first;
        const bool after = std::strcmp(std::setlocale(LC_CTYPE, nullptr), "C.UTF-8") == 0 &&
                           std::strcmp(std::setlocale(LC_NUMERIC, nullptr), "C.UTF-8") == 0;
        _exit(before && after ? 0 : 1);  // no exit handlers: only the verdict counts
      },
      testing::ExitedWithCode(0), "");
  GTEST_FLAG_SET(death_test_style, saved_style);
}

// ---------------------------------------------------------------- serialisation

TEST(MStringTest, Checksum) {
  struct Case {
    const char16_t* text;
    uint32_t expected;
  } cases[] = {
      {u"", 0},
      {u"a", 1 + 97},
      {u"ab", 2 + (0 + 97) + (1 + 98)},
      {u"abc", 3 + 97 + 99 + 101},
      {u"\xffff\xffff", 2 + 0xffff + 1 + 0xffff},
  };
  // The checksum adds the length to the sum of each unit plus its index: "abc" gives 3 + (0 + 97)
  // + (1 + 98) + (2 + 99) = 300.
  for (const Case& c : cases) EXPECT_EQ(MString(c.text).Checksum(), c.expected);
}

struct BodyCase {
  const char16_t* text;
  const char* bytes;
};
// The length field counts bytes including the terminating unit: "ab" gives 2 × 2 + 2 = 6, "Dirs"
// gives 4 × 2 + 2 = 10, and the empty string writes the field 0 with nothing after it.
const BodyCase kBodies[] = {
    {u"", "00 00 00 00"},
    {u"ab", "06 00 00 00 | 61 00 62 00 | 00 00"},
    {u"\u00e9\u20ac", "06 00 00 00 | E9 00 AC 20 | 00 00"},
    {u"\xd83d\xde00", "06 00 00 00 | 3D D8 00 DE | 00 00"},
    {u"Dirs", "0A 00 00 00 | 44 00 69 00 72 00 73 00 | 00 00"},
};

TEST(MStringTest, WriteToGoldenBytes) {
  for (const BodyCase& c : kBodies) {
    TestStream stream;
    ASSERT_TRUE(MString(c.text).WriteTo(stream));
    EXPECT_EQ(ToHex(stream.Bytes()), ToHex(Hex(c.bytes)));
  }
}

TEST(MStringTest, ReadFromGoldenBytes) {
  for (const BodyCase& c : kBodies) {
    TestStream stream(Hex(c.bytes));
    // Starting from other content checks that ReadFrom replaces it rather than appending.
    MString s(u"previous");
    ASSERT_TRUE(s.ReadFrom(stream)) << c.bytes;
    EXPECT_TRUE(s.Equals(c.text)) << c.bytes;
    // The position ends right after the body, so a following field would be read from the right
    // place.
    EXPECT_EQ(stream.Position(), static_cast<int64_t>(Hex(c.bytes).size()));
  }
}

TEST(MStringTest, MemoryStreamRoundTrip) {
  MStream stream;
  std::vector<MString> texts = {MString(u"one"), MString(), MString(u"C:\\Users\\Ann"),
                                MString::FromUtf8("\xf0\x9f\x98\x80 smile")};
  // Bodies are written back to back and read back in the same order from the start of one memory
  // stream.
  for (const MString& t : texts) ASSERT_TRUE(t.WriteTo(stream));
  ASSERT_EQ(stream.Seek(0), 0);
  for (const MString& t : texts) {
    MString back;
    ASSERT_TRUE(back.ReadFrom(stream));
    EXPECT_TRUE(back.Equals(t));
  }
  MString past;
  // Every body has been read, so one more read finds no length field and fails.
  EXPECT_FALSE(past.ReadFrom(stream));
}

TEST(MStringTest, ReadFromBodies) {
  struct Case {
    const char* bytes;
    bool ok;
    std::u16string text;
  } cases[] = {
      {"00 00 00 00", true, u""},
      {"02 00 00 00 | 00 00", true, u""},
      {"04 00 00 00 | 61 00 62 00", true, u"ab"},              // no terminator
      {"08 00 00 00 | 61 00 00 00 62 00 00 00", true, u"a"},   // text ends at the first zero unit
      {"03 00 00 00 | 61 00 62", true, u"a"},                  // an odd byte is no unit
      {"01 00 00 00 | 61", true, u""},
      {"06 00 00 00 | 61 00 62 00", false, u""},               // body cut short
      {"06 00 00 00", false, u""},
      {"06 00 00", false, u""},                                // length field cut short
      {"", false, u""},
      {"FF FF FF FF | 61 00", false, u""},                     // negative
      {"00 00 00 80", false, u""},
  };
  // Failing cases expect an empty string, not "previous": a refused body clears the content, and
  // an accepted one is cut at its first zero unit.
  for (const Case& c : cases) {
    TestStream stream(Hex(c.bytes));
    MString s(u"previous");
    EXPECT_EQ(s.ReadFrom(stream), c.ok) << c.bytes;
    EXPECT_EQ(std::u16string(s.View()), c.text) << c.bytes;
    if (!s.IsEmpty()) {
      // Any kept text still ends in a terminator, even when the body held none.
      EXPECT_EQ(s.CStr()[s.Length()], 0);
    }
  }
}

// A little-endian length field claiming n bytes, followed by `present` bytes that alternate 0x41
// and 0x00, so each pair is one "A" unit.
std::vector<uint8_t> BodyOf(int32_t n, size_t present) {
  std::vector<uint8_t> bytes = {static_cast<uint8_t>(n), static_cast<uint8_t>(n >> 8),
                                static_cast<uint8_t>(n >> 16), static_cast<uint8_t>(n >> 24)};
  for (size_t i = 0; i < present; ++i) bytes.push_back(i % 2 == 0 ? 0x41 : 0x00);
  return bytes;
}

TEST(MStringTest, ReadFromLengthLimit) {
  {
    // A body of exactly kMaxBodyBytes is refused although the stream holds every byte, and the
    // string is left empty.
    TestStream stream(BodyOf(MString::kMaxBodyBytes, MString::kMaxBodyBytes));
    MString s(u"previous");
    EXPECT_FALSE(s.ReadFrom(stream));
    EXPECT_TRUE(s.IsEmpty());
  }
  {
    // One byte under the limit is accepted: 9,999,999 bytes make 4,999,999 units, the last lone
    // 0x41 byte is dropped, and a terminator is added although the body had none.
    TestStream stream(BodyOf(MString::kMaxBodyBytes - 1, MString::kMaxBodyBytes - 1));
    MString s;
    ASSERT_TRUE(s.ReadFrom(stream));
    EXPECT_EQ(s.Length(), static_cast<uint32_t>((MString::kMaxBodyBytes - 1) / 2));
    EXPECT_EQ(s.CStr()[0], u'A');
    EXPECT_EQ(s.CStr()[s.Length()], 0);
  }
}

TEST(MStringTest, ReadFromAsksNoMoreThanTheStreamHolds) {
  // The field claims 9,999,998 bytes but only 10 follow; no read request above 10 shows the
  // request is bounded by the bytes present, not by the length field.
  TestStream stream(BodyOf(MString::kMaxBodyBytes - 2, 10));
  MString s;
  EXPECT_FALSE(s.ReadFrom(stream));
  EXPECT_TRUE(s.IsEmpty());
  EXPECT_LE(stream.LargestRequest(), 10);

  // A stream that cannot tell its size still gives a failure, not a string.
  TestStream blind(BodyOf(100, 10));
  // Size() now answers -1, so the reader cannot learn how much the stream holds.
  blind.HideSize();
  EXPECT_FALSE(s.ReadFrom(blind));
  EXPECT_TRUE(s.IsEmpty());
}

TEST(MStringTest, WriteToReportsRefusedWrites) {
  const MString text(u"abc");
  // "abc" needs 4 + 3 × 2 + 2 = 12 bytes, so every budget below 12 must give a failure.
  for (int32_t budget : {0, 3, 4, 9}) {
    TestStream stream;
    stream.SetWriteBudget(budget);
    // Budget 4 takes the length field but not the text: still a failure.
    EXPECT_FALSE(text.WriteTo(stream)) << budget;
  }
  TestStream exact;
  exact.SetWriteBudget(12);
  EXPECT_TRUE(text.WriteTo(exact));
  TestStream field_only;
  field_only.SetWriteBudget(4);
  // The empty string writes only the 4-byte field, so a budget of 4 is enough.
  EXPECT_TRUE(MString().WriteTo(field_only));
}

TEST(MStringTest, SerialisedRoundTrips) {
  std::vector<MString> texts = {MString(u"x"), MString(u"[disk]"), MString::FromUtf8("\xff\xfe name"),
                                MString(std::u16string(300, u'\u4e2d').c_str())};
  for (const MString& t : texts) {
    TestStream stream;
    ASSERT_TRUE(t.WriteTo(stream));
    std::vector<uint8_t> first = stream.Bytes();
    ASSERT_EQ(stream.Seek(0), 0);
    MString back;
    ASSERT_TRUE(back.ReadFrom(stream));
    EXPECT_TRUE(back.Equals(t));
    EXPECT_EQ(back.Checksum(), t.Checksum());
    TestStream again;
    ASSERT_TRUE(back.WriteTo(again));
    // Writing the read-back string again gives the very same bytes, so reading then writing never
    // changes a stored body.
    EXPECT_EQ(again.Bytes(), first);
  }
}

}  // namespace

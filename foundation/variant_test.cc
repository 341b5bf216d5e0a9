/*
 * Checks MVariant's typing, normalising assignment, conversions, cross-type ordering and
 * checksums, then the variant and tree encodings against golden bytes, and finally saving and
 * loading a tree as a file. Values are built with makers that avoid normalisation, so each case
 * controls its exact type code. Encode and Decode run a value or tree through an in-memory
 * MStream, and Decode can report how many bytes the reader consumed. LimitedStream refuses writes
 * past a byte budget to force write failures. ScopedLimit lowers a process resource limit for its
 * own lifetime so that a save fails at a chosen step. Each file test works in its own
 * krn_test::TempDir.
 */
#include "foundation/variant.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "foundation/bytes.h"
#include "foundation/compact_int.h"
#include "foundation/mstring.h"
#include "tests/test_support.h"

namespace {

using krn_test::Hex;
using krn_test::ToHex;

// NaN and the infinities drive the unordered and clamping cases below; the int64 bounds are the
// values ToCompact is expected to clamp to.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr int64_t kInt64Max = std::numeric_limits<int64_t>::max();
constexpr int64_t kInt64Min = std::numeric_limits<int64_t>::min();

// ------------------------------------------------------------ value makers
// Built with the constructors or SetRaw/SetDouble, so none is normalised.

MVariant Int(int32_t value) { return MVariant(value); }
// The text stays mvtString here; only Assign and the assignment operators turn a numeric text into
// a number.
MVariant Text(const char16_t* text) { return MVariant(text); }
// SetDouble is used because it does not normalise: an integral double such as 3.0 stays mvtDouble
// here, whereas Assign would make it an integer.
MVariant Double(double value) {
  MVariant v;
  v.SetDouble(value);
  return v;
}
// The constructor keeps mvtCompact even for small values that Assign would turn into an integer or
// a double.
MVariant Compact(int64_t value) { return MVariant(MCompactInt(value)); }
// Gives variants with codes outside 0..5 (6, -1), which hold no value yet keep their code through
// copies and comparisons.
MVariant Raw(int32_t code) {
  MVariant v;
  v.SetRaw(code);
  return v;
}
// Reserve is checked, the bytes are copied through Buffer, and then the length is set on its own.
// For an empty vector the memcpy is skipped, since data() of an empty vector may be null; the
// length then becomes 0.
MBlob BlobOf(const std::vector<uint8_t>& bytes) {
  MBlob blob;
  EXPECT_TRUE(blob.Reserve(static_cast<int32_t>(bytes.size())));
  if (!bytes.empty()) std::memcpy(blob.Buffer(static_cast<int32_t>(bytes.size())), bytes.data(), bytes.size());
  blob.SetLength(static_cast<int32_t>(bytes.size()));
  return blob;
}
MVariant Blob(const std::vector<uint8_t>& bytes) { return MVariant(BlobOf(bytes)); }

// Runs the normalising Assign into a fresh empty variant, so the resulting type depends only on
// the source.
MVariant Assigned(const MVariant& source) {
  MVariant v;
  v.Assign(source);
  return v;
}

// Sets a node's value without normalising it.
void SetValue(MVarArray& node, MVariant value) { node.Value.Swap(value); }

// Copies the text's view into a std::u16string so that gtest can compare and print it.
std::u16string Str(const MString& text) { return std::u16string(text.View()); }

// ------------------------------------------------------------ coding helpers

std::vector<uint8_t> StreamBytes(MStream& stream) {
  // Copies the stream's whole content, Size() bytes from Data(), whatever the current position is.
  return std::vector<uint8_t>(stream.Data(), stream.Data() + stream.Size());
}

// A write failure is reported as a test failure, but the bytes written up to that point are still
// returned.
std::vector<uint8_t> Encode(const MVarArray& tree) {
  MStream stream;
  EXPECT_TRUE(tree.WriteTo(stream));
  return StreamBytes(stream);
}

// Same as the tree version, for a single variant's encoding.
std::vector<uint8_t> Encode(const MVariant& value) {
  MStream stream;
  EXPECT_TRUE(value.WriteTo(stream));
  return StreamBytes(stream);
}

// A stream over exactly these bytes, positioned at 0.
void Load(MStream& stream, const std::vector<uint8_t>& bytes) {
  // Writing zero bytes is skipped. Seek(0) rewinds so the reader starts at the first byte. An
  // ASSERT inside this void helper ends only the helper, not the calling test.
  if (!bytes.empty()) {
    ASSERT_TRUE(stream.Write(bytes.data(), static_cast<int32_t>(bytes.size())));
  }
  stream.Seek(0);
}

// consumed is the stream position after the read, so callers can check that exactly the encoded
// bytes were used or, on failure, see how far the reader got.
bool Decode(const std::vector<uint8_t>& bytes, MVarArray& tree, int64_t* consumed = nullptr) {
  MStream stream;
  Load(stream, bytes);
  const bool ok = tree.ReadFrom(stream);
  if (consumed != nullptr) *consumed = stream.Position();
  return ok;
}

bool Decode(const std::vector<uint8_t>& bytes, MVariant& value, int64_t* consumed = nullptr) {
  MStream stream;
  Load(stream, bytes);
  const bool ok = value.ReadFrom(stream);
  if (consumed != nullptr) *consumed = stream.Position();
  return ok;
}

// Joins the parts in order into one byte vector, used to splice hand-written heads with encoded
// children.
std::vector<uint8_t> Concat(std::initializer_list<std::vector<uint8_t>> parts) {
  std::vector<uint8_t> all;
  for (const auto& part : parts) all.insert(all.end(), part.begin(), part.end());
  return all;
}

// Gives the little-endian bytes the encoding uses. The cast to uint32_t keeps the two's-complement
// bits, so -1 gives FF FF FF FF.
std::vector<uint8_t> LE32(int32_t value) {
  const auto u = static_cast<uint32_t>(value);
  return {static_cast<uint8_t>(u), static_cast<uint8_t>(u >> 8), static_cast<uint8_t>(u >> 16),
          static_cast<uint8_t>(u >> 24)};
}

// Accepts the first `budget` bytes, then refuses every write.
class LimitedStream : public MBaseStream {
 public:
  // budget is the total number of bytes this stream will ever accept.
  explicit LimitedStream(size_t budget) : budget_(budget) {}
  // A write that would cross the budget is refused as a whole, with nothing counted. With budget
  // 5, a write of 4 succeeds and the next write of 4 fails.
  bool Write(const void* bytes, int32_t count) override {
    if (count < 0 || written_ + static_cast<size_t>(count) > budget_) return false;
    written_ += static_cast<size_t>(count);
    return true;
  }
  // Seeking always reports failure; the roomy-budget cases still expect WriteTo to succeed on this
  // stream.
  int64_t Seek(int64_t) override { return -1; }
  int64_t Position() override { return static_cast<int64_t>(written_); }
  int64_t Size() override { return static_cast<int64_t>(written_); }
  // Reads deliver nothing; this stream only serves as a write target.
  int32_t Read(void*, int32_t) override { return 0; }

 private:
  // Fixed at construction; compared against written_ plus each requested count.
  size_t budget_;
  // Sum of all accepted writes; it doubles as Position and Size.
  size_t written_ = 0;
};

// A sample tree touching every value type and three levels. Every value is
// already in its natural type, so a normalising copy reproduces it.
void BuildSample(MVarArray& root) {
  // Child creates each missing node along the path, so the first line makes the Server node and
  // the second line reuses it.
  SetValue(root.Child(Text(u"Server")).Child(Text(u"Port")), Int(4321));
  SetValue(root.Child(Text(u"Server")).Child(Text(u"Root")), Text(u"/srv/backup"));
  SetValue(root.Child(Text(u"Ratio")), Double(0.25));
  SetValue(root.Child(Text(u"Data")), Blob({1, 2, 3, 250}));
  SetValue(root.Child(Text(u"Size")), Compact(int64_t{1} << 60));
  SetValue(root.Child(Text(u"Empty")), Text(u""));
  MVarArray& list = root.Child(Text(u"Dirs"));
  // Three children keyed by the integers 0..2, all holding the same text, give the list a level
  // below the root.
  for (int32_t i = 0; i < 3; ++i) SetValue(list.Child(Int(i)), Text(u"/home/user"));
}

// ------------------------------------------------------------ MVariant

TEST(VariantTest, DefaultVariantIsEmpty) {
  const MVariant v;
  EXPECT_EQ(v.Type(), mvtEmpty);
  EXPECT_EQ(v.ToInt(), 0);
  EXPECT_EQ(v.ToDouble(), 0.0);
  EXPECT_TRUE(v.ToString().IsEmpty());
  // An empty variant converts to zero in every form and has no blob.
  EXPECT_TRUE(v.ToCompact().IsZero());
  EXPECT_EQ(v.AsBlob(), nullptr);
  EXPECT_TRUE(v.Equals(MVariant()));
  EXPECT_FALSE(v.Less(MVariant()));
  EXPECT_FALSE(v.Greater(MVariant()));
}

// Copies keep the code even for values that Assign would change (numeric text, integral double,
// short compact) and for codes that hold no value. Equal encodings show that the copy carries the
// same body.
TEST(VariantTest, ConstructorsKeepTheirTypeAndCopiesAreNotNormalised) {
  const struct {
    const char* name;
    MVariant value;
    int32_t type;
  } cases[] = {
      {"int", Int(-3), mvtInt},
      {"numeric text", Text(u"42"), mvtString},
      {"MString", MVariant(MString(u"0x1F")), mvtString},
      {"integral double", Double(3.0), mvtDouble},
      {"blob", Blob({1}), mvtBlob},
      {"short compact", Compact(7), mvtCompact},
      {"unknown code", Raw(6), 6},
      {"negative code", Raw(-1), -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.value.Type(), c.type);
    // The copy constructor, unlike copy assignment, does not normalise.
    const MVariant copy(c.value);
    EXPECT_EQ(copy.Type(), c.type);
    EXPECT_TRUE(copy.Equals(c.value));
    EXPECT_EQ(Encode(copy), Encode(c.value));
  }
}

TEST(VariantTest, CopyIsDeep) {
  MVariant original = Blob({1, 2, 3});
  const MVariant copy(original);
  // Writing through the original's buffer must not show in the copy, and the two buffers must have
  // different addresses.
  original.AsBlob()->Data()[0] = 9;
  EXPECT_EQ(copy.AsBlob()->Data()[0], 1);
  EXPECT_NE(copy.AsBlob()->Data(), original.AsBlob()->Data());
}

TEST(VariantTest, NaturalTypeAndNormalisingAssign) {
  // Boundaries in the table: 2147483648.0 is outside the int32 range and stays a double, while
  // -2147483648.0 fits and becomes an integer. A 3-byte compact becomes an integer, a 4-byte one
  // or 2^40 becomes a double, and 2^62 stays compact. The text 4294967297 keeps its low 32 bits
  // and becomes 1.
  const struct {
    const char* name;
    MVariant source;
    int32_t natural;
    int32_t type;  // after Assign
    std::function<void(const MVariant&)> check;
  } cases[] = {
      {"text 42", Text(u"42"), mvtInt, mvtInt, [](const MVariant& v) { EXPECT_EQ(v.ToInt(), 42); }},
      {"text 0x1F", Text(u"0x1F"), mvtInt, mvtInt, [](const MVariant& v) { EXPECT_EQ(v.ToInt(), 31); }},
      {"text 1,5", Text(u"1,5"), mvtDouble, mvtDouble, [](const MVariant& v) { EXPECT_EQ(v.ToDouble(), 1.5); }},
      {"text 1e5", Text(u"1e5"), mvtDouble, mvtDouble,
       [](const MVariant& v) { EXPECT_EQ(v.ToDouble(), 100000.0); }},
      {"text 00123", Text(u"00123"), mvtInt, mvtInt, [](const MVariant& v) { EXPECT_EQ(v.ToInt(), 123); }},
      {"text with blanks", Text(u" 42 "), mvtInt, mvtInt, [](const MVariant& v) { EXPECT_EQ(v.ToInt(), 42); }},
      {"text 12abc", Text(u"12abc"), mvtString, mvtString,
       [](const MVariant& v) { EXPECT_EQ(Str(*v.AsString()), u"12abc"); }},
      {"text 0xFF", Text(u"0xFF"), mvtString, mvtString,
       [](const MVariant& v) { EXPECT_EQ(Str(*v.AsString()), u"0xFF"); }},
      {"text 2^32 + 1", Text(u"4294967297"), mvtInt, mvtInt, [](const MVariant& v) { EXPECT_EQ(v.ToInt(), 1); }},
      {"empty text", Text(u""), mvtString, mvtString, [](const MVariant& v) { EXPECT_TRUE(v.AsString()->IsEmpty()); }},
      {"double 3.0", Double(3.0), mvtInt, mvtInt, [](const MVariant& v) { EXPECT_EQ(v.ToInt(), 3); }},
      {"double 2147483648.0", Double(2147483648.0), mvtDouble, mvtDouble,
       [](const MVariant& v) { EXPECT_EQ(v.ToDouble(), 2147483648.0); }},
      {"double -2147483648.0", Double(-2147483648.0), mvtInt, mvtInt,
       [](const MVariant& v) { EXPECT_EQ(v.ToInt(), std::numeric_limits<int32_t>::min()); }},
      {"double 2.5", Double(2.5), mvtDouble, mvtDouble, [](const MVariant& v) { EXPECT_EQ(v.ToDouble(), 2.5); }},
      {"double NaN", Double(kNaN), mvtDouble, mvtDouble,
       [](const MVariant& v) { EXPECT_TRUE(std::isnan(v.ToDouble())); }},
      {"double -0.0", Double(-0.0), mvtInt, mvtInt, [](const MVariant& v) { EXPECT_EQ(v.ToInt(), 0); }},
      {"compact 3 bytes", Compact(0x123456), mvtInt, mvtInt,
       [](const MVariant& v) { EXPECT_EQ(v.ToInt(), 0x123456); }},
      {"compact 4 bytes", Compact(0x12345678), mvtDouble, mvtDouble,
       [](const MVariant& v) { EXPECT_EQ(v.ToDouble(), 305419896.0); }},
      {"compact 2^40", Compact(int64_t{1} << 40), mvtDouble, mvtDouble,
       [](const MVariant& v) { EXPECT_EQ(v.ToDouble(), 1099511627776.0); }},
      {"compact 2^62", Compact(int64_t{1} << 62), mvtCompact, mvtCompact,
       [](const MVariant& v) { EXPECT_TRUE(v.ToCompact().Equals(MCompactInt(int64_t{1} << 62))); }},
      {"compact -5", Compact(-5), mvtInt, mvtInt, [](const MVariant& v) { EXPECT_EQ(v.ToInt(), -5); }},
      {"int", Int(-9), mvtInt, mvtInt, [](const MVariant& v) { EXPECT_EQ(v.ToInt(), -9); }},
      {"blob", Blob({7, 8}), mvtBlob, mvtBlob, [](const MVariant& v) { EXPECT_EQ(v.AsBlob()->Length(), 2); }},
      {"empty", MVariant(), mvtEmpty, mvtEmpty, [](const MVariant&) {}},
      {"code 6", Raw(6), mvtEmpty, 6, [](const MVariant& v) { EXPECT_EQ(v.ToInt(), 0); }},
  };
  // NaturalType is the type Assign gives for every case except code 6, whose natural type is empty
  // while Assign keeps the code 6.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.source.NaturalType(), c.natural);
    const MVariant assigned = Assigned(c.source);
    EXPECT_EQ(assigned.Type(), c.type);
    c.check(assigned);
    // The operators are the same assignment.
    MVariant copied;
    copied = c.source;
    EXPECT_EQ(copied.Type(), c.type);
    MVariant moved;
    // Move assignment from a temporary normalises as well, unlike the move constructor.
    moved = MVariant(c.source);
    EXPECT_EQ(moved.Type(), c.type);
  }
}

TEST(VariantTest, AssignToItselfAndSwap) {
  MVariant text = Text(u"42");
  // Assigning a variant to itself leaves it as it is: the numeric text "42" is not turned into an
  // integer.
  text.Assign(text);
  EXPECT_EQ(text.Type(), mvtString);
  MVariant number = Int(5);
  text.Swap(number);  // exchanges without normalising
  EXPECT_EQ(text.Type(), mvtInt);
  EXPECT_EQ(number.Type(), mvtString);
  EXPECT_EQ(Str(*number.AsString()), u"42");
}

TEST(VariantTest, Conversions) {
  const int32_t kInt32Max = std::numeric_limits<int32_t>::max();
  // Worked numbers for ToInt: 1e19 is 4413 * 2^19 modulo 2^32, which is 2313682944 and reads as
  // int32 -1981284352; -1e19 gives its negation. 2^31 wraps to the int32 minimum, -2^63 leaves low
  // bits 0, and 2^62 + 7 * 2^10 leaves 7168. A compact 2^40 instead gives the int32 maximum. Texts
  // convert per target: "-2.5e3" gives ToInt -2 but ToCompact -2500.
  const struct {
    const char* name;
    MVariant value;
    int32_t to_int;
    double to_double;        // NaN: expect NaN
    const char16_t* text;    // null: not checked (locale-dependent)
    int64_t to_compact;
  } cases[] = {
      {"empty", MVariant(), 0, 0.0, u"", 0},
      {"code 6", Raw(6), 0, 0.0, u"", 0},
      {"int", Int(-7), -7, -7.0, u"-7", -7},
      {"double 3.0", Double(3.0), 3, 3.0, u"3", 3},
      {"double -2.9", Double(-2.9), -2, -2.9, nullptr, -2},
      {"double 2^32 + 5", Double(4294967301.0), 5, 4294967301.0, u"4294967301", 4294967301},
      {"double 2^31", Double(2147483648.0), std::numeric_limits<int32_t>::min(), 2147483648.0, u"2147483648",
       2147483648},
      {"double 1e19, beyond 64 bits", Double(1e19), -1981284352, 1e19, u"1e+19", kInt64Max},
      {"double -1e19", Double(-1e19), 1981284352, -1e19, u"-1e+19", kInt64Min},
      {"double -2^63", Double(-9223372036854775808.0), 0, -9223372036854775808.0, nullptr, kInt64Min},
      {"double 2^62 + 7 * 2^10", Double(4611686018427395072.0), 7168, 4611686018427395072.0, nullptr,
       4611686018427395072},
      {"double NaN", Double(kNaN), 0, kNaN, nullptr, 0},
      {"double inf", Double(kInf), 0, kInf, nullptr, kInt64Max},
      {"double -inf", Double(-kInf), 0, -kInf, nullptr, kInt64Min},
      {"text 2^32 + 1", Text(u"4294967297"), 1, 4294967297.0, u"4294967297", 4294967297},
      {"text abc12", Text(u"abc12"), 12, 12.0, u"abc12", 12},
      {"text 1,5", Text(u"1,5"), 1, 1.5, u"1,5", 1},
      {"text -2.5e3", Text(u"-2.5e3"), -2, -2500.0, u"-2.5e3", -2500},
      {"text 0x10", Text(u"0x10"), 16, 16.0, u"0x10", 16},
      {"blob", Blob({1, 2}), 0, 0.0, u"BLOB", 0},
      {"compact 1000", Compact(1000), 1000, 1000.0, u"0xE803", 1000},
      {"compact -5", Compact(-5), -5, -5.0, u"-0x05", -5},
      {"compact 2^40", Compact(int64_t{1} << 40), kInt32Max, 1099511627776.0, u"0x000000000001",
       int64_t{1} << 40},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.value.ToInt(), c.to_int);
    // NaN never equals itself, so a NaN expectation is checked with isnan instead of EXPECT_EQ.
    if (std::isnan(c.to_double)) {
      EXPECT_TRUE(std::isnan(c.value.ToDouble()));
    } else {
      EXPECT_EQ(c.value.ToDouble(), c.to_double);
    }
    if (c.text != nullptr) {
      EXPECT_EQ(Str(c.value.ToString()), c.text);
    }
    // On a mismatch, the actual compact value is printed in hex to help diagnosis.
    EXPECT_TRUE(c.value.ToCompact().Equals(MCompactInt(c.to_compact))) << c.value.ToCompact().ToHexString().ToUtf8();
  }
}

TEST(VariantTest, AsBlobAndAsStringOnlyForTheirTypes) {
  MVariant blob = Blob({5});
  MVariant text = Text(u"x");
  EXPECT_NE(blob.AsBlob(), nullptr);
  EXPECT_EQ(text.AsBlob(), nullptr);
  EXPECT_NE(text.AsString(), nullptr);
  EXPECT_EQ(blob.AsString(), nullptr);
  // The temporary variant lives to the end of the full expression, and its pointer is only
  // compared with null.
  EXPECT_EQ(Int(5).AsBlob(), nullptr);
}

TEST(VariantTest, CrossTypeComparison) {
  // Mixed codes compare by value once a number is involved; two texts compare as texts even when
  // both are numeric. Against an integer, a code outside 0..5 compares as 0, yet it is not equal
  // to an empty variant. NaN is neither equal, less nor greater.
  const struct {
    const char* name;
    MVariant a;
    MVariant b;
    bool equals;
    bool less;  // a < b
  } cases[] = {
      {"5 == 5.0", Int(5), Double(5.0), true, false},
      {"5 == text 5", Int(5), Text(u"5"), true, false},
      {"5 == text 0x5", Int(5), Text(u"0x5"), true, false},
      {"5.0 == text 0x5", Double(5.0), Text(u"0x5"), true, false},
      {"5.0 == text 5", Double(5.0), Text(u"5"), true, false},
      // Two texts have the same code and compare as texts.
      {"text 5 vs text 0x5", Text(u"5"), Text(u"0x5"), false, false},
      {"5 < text 6", Int(5), Text(u"6"), false, true},
      {"5 < text abc (as text 5)", Int(5), Text(u"abc"), false, true},
      {"10 < text 10a (as texts)", Int(10), Text(u"10a"), false, true},
      {"0 == empty", Int(0), MVariant(), true, false},
      {"empty vs empty", MVariant(), MVariant(), true, false},
      {"-1 < 0", Int(-1), Int(0), false, true},
      {"1.5 == text 1,5", Double(1.5), Text(u"1,5"), true, false},
      {"1.25 < 2", Double(1.25), Int(2), false, true},
      {"text a < text b", Text(u"a"), Text(u"b"), false, true},
      {"NaN vs NaN", Double(kNaN), Double(kNaN), false, false},
      {"NaN vs 5", Double(kNaN), Int(5), false, false},
      {"compact 1000 == 1000", Compact(1000), Int(1000), true, false},
      {"compact 2^62 == double 2^62", Compact(int64_t{1} << 62), Double(4611686018427387904.0), true, false},
      {"compact 2^62 < compact 2^63-1", Compact(int64_t{1} << 62), Compact(kInt64Max), false, true},
      {"compact -2^62 < 5", Compact(-(int64_t{1} << 62)), Int(5), false, true},
      {"code 6 vs code 6", Raw(6), Raw(6), true, false},
      {"code 6 vs empty", Raw(6), MVariant(), false, false},
      {"code 6 vs 0 (as integers)", Raw(6), Int(0), true, false},
  };
  // Each pair is checked both ways: Equals must be symmetric, and a.Less(b) must match
  // b.Greater(a).
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.a.Equals(c.b), c.equals);
    EXPECT_EQ(c.b.Equals(c.a), c.equals);
    EXPECT_EQ(c.a.Less(c.b), c.less);
    EXPECT_EQ(c.b.Greater(c.a), c.less);
    // Never both less and greater.
    EXPECT_FALSE(c.a.Less(c.b) && c.a.Greater(c.b));
    if (c.equals) {
      EXPECT_FALSE(c.a.Less(c.b));
      EXPECT_FALSE(c.a.Greater(c.b));
    }
  }
  // Non-numeric text ranks above the integer 5, which matches the table's 5 < abc case.
  EXPECT_TRUE(Text(u"abc").Greater(Int(5)));
}

TEST(VariantTest, BlobsAgainstOtherTypesHaveAFixedStrictOrder) {
  const MVariant blob = Blob({1, 2});
  const MVariant other_blob = Blob({3});
  const MVariant number = Int(5);
  const MVariant text = Text(u"x");
  // A blob is never equal to a different blob, a number or a text, but exactly one direction of
  // Less holds against each of them.
  for (const MVariant* other : {&other_blob, &number, &text}) {
    EXPECT_FALSE(blob.Equals(*other));
    // Exactly one direction holds, and asking again gives the same answer.
    EXPECT_NE(blob.Less(*other), other->Less(blob));
    // Asking twice gives the same answer, so the order of a given pair of objects stays stable
    // while both live.
    EXPECT_EQ(blob.Less(*other), blob.Less(*other));
    EXPECT_EQ(blob.Greater(*other), other->Less(blob));
  }
  EXPECT_FALSE(blob.Less(blob));
  // Equal contents are equal, yet the order stays that of the identities.
  const MVariant twin = Blob({1, 2});
  EXPECT_TRUE(blob.Equals(twin));
  // Although the twins are equal, Less still holds in exactly one direction.
  EXPECT_NE(blob.Less(twin), twin.Less(blob));
}

TEST(VariantTest, Checksum) {
  // Traced sums: int 5 gives 1 + 5. Int -1 gives 1 + 0xFFFFFFFF, which wraps to 0. A double adds
  // the low 32 bits of its truncated integer to code 2 (3.7 gives 2 + 3, 2^32 + 5 gives 2 + 5, NaN
  // gives 2 + 0). The blob adds 4, its 3 bytes and their sum 1 + 2 + 250 = 253. Code 6 contributes
  // only its code.
  const struct {
    const char* name;
    MVariant value;
    uint32_t sum;
  } cases[] = {
      {"empty", MVariant(), 0},
      {"int 5", Int(5), 6},
      {"int -1 wraps", Int(-1), 0},
      {"double 3.7", Double(3.7), 5},
      {"double -1.0", Double(-1.0), 1},
      {"double NaN", Double(kNaN), 2},
      {"double 2^32 + 5", Double(4294967301.0), 7},
      {"text ab", Text(u"ab"), 3 + 2 + 97 + 1 + 98},
      {"empty text", Text(u""), 3},
      {"blob", Blob({1, 2, 250}), 4 + 3 + 253},
      {"compact 1000", Compact(1000), 5 + 2 + 0xE8 + 0x03},
      {"compact -1", Compact(-1), 5 + 1 + 1 + 1},
      {"code 6", Raw(6), 6},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.value.Checksum(), c.sum);
  }
}

// ------------------------------------------------------------ variant encoding

TEST(VariantEncodingTest, GoldenBytesBothWays) {
  // Each case is encoded and compared with the golden bytes. It is then decoded into a variant
  // preset to Int(99), which shows that ReadFrom replaces the old value, checked for full
  // consumption, and re-encoded. Numeric text stays text, because the decoder does not normalise.
  const struct {
    const char* name;
    MVariant value;
    const char* hex;
  } cases[] = {
      {"empty", MVariant(), "00 00 00 00"},
      {"int 5", Int(5), "01 00 00 00 05 00 00 00"},
      {"int -2", Int(-2), "01 00 00 00 FE FF FF FF"},
      {"double 1.5", Double(1.5), "02 00 00 00 00 00 00 00 00 00 F8 3F"},
      {"empty text", Text(u""), "03 00 00 00 00 00 00 00"},
      {"text A", Text(u"A"), "03 00 00 00 04 00 00 00 41 00 00 00"},
      {"text 42 stays text", Text(u"42"), "03 00 00 00 06 00 00 00 34 00 32 00 00 00"},
      {"blob", Blob({0x0A, 0x0B}), "04 00 00 00 02 00 00 00 0A 0B"},
      {"empty blob", Blob({}), "04 00 00 00 00 00 00 00"},
      {"compact 1000", Compact(1000), "05 00 00 00 08 FA"},
      {"compact -1", Compact(-1), "05 00 00 00 05"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ToHex(Encode(c.value)), ToHex(Hex(c.hex)));
    MVariant decoded = Int(99);
    int64_t consumed = 0;
    ASSERT_TRUE(Decode(Hex(c.hex), decoded, &consumed));
    EXPECT_EQ(consumed, static_cast<int64_t>(Hex(c.hex).size()));
    EXPECT_EQ(decoded.Type(), c.value.Type());
    EXPECT_TRUE(decoded.Equals(c.value));
    EXPECT_EQ(ToHex(Encode(decoded)), ToHex(Hex(c.hex)));
  }
}

TEST(VariantEncodingTest, EmptyTextReadsBackAsEmptyString) {
  MVariant decoded;
  // An empty text body must still give mvtString with a held empty text, not an empty variant and
  // not a null AsString.
  ASSERT_TRUE(Decode(Hex("03 00 00 00 00 00 00 00"), decoded));
  ASSERT_EQ(decoded.Type(), mvtString);
  ASSERT_NE(decoded.AsString(), nullptr);
  EXPECT_TRUE(decoded.AsString()->IsEmpty());
}

TEST(VariantEncodingTest, UnknownCodeHasNoBodyAndIsWrittenAsEmpty) {
  MVariant decoded = Text(u"old");
  int64_t consumed = 0;
  // Only the four code bytes are consumed; the bytes after an unknown code are not taken as a
  // body, which is why consumed is 4.
  ASSERT_TRUE(Decode(Hex("06 00 00 00 01 00 00 00 07 00 00 00"), decoded, &consumed));
  EXPECT_EQ(decoded.Type(), 6);
  EXPECT_EQ(consumed, 4);
  EXPECT_EQ(decoded.AsString(), nullptr);
  // No value is held, so the writer falls back to code 0.
  EXPECT_EQ(ToHex(Encode(decoded)), "00 00 00 00");
  // A negative code too.
  ASSERT_TRUE(Decode(Hex("FF FF FF FF"), decoded));
  EXPECT_EQ(decoded.Type(), -1);
  EXPECT_EQ(ToHex(Encode(decoded)), "00 00 00 00");
}

TEST(VariantEncodingTest, MalformedBodiesFail) {
  const struct {
    const char* name;
    const char* hex;
  } cases[] = {
      {"nothing", ""},
      {"short code", "01 00 00"},
      {"short int", "01 00 00 00 05 00"},
      {"short double", "02 00 00 00 00 00 00 00"},
      {"string body of 10,000,000", "03 00 00 00 80 96 98 00"},
      {"negative string body", "03 00 00 00 FF FF FF FF"},
      {"short string", "03 00 00 00 04 00 00 00 41"},
      {"short blob", "04 00 00 00 05 00 00 00 01"},
      {"blob of 1,000,000,001", "04 00 00 00 01 CA 9A 3B"},
      {"compact without header", "05 00 00 00"},
      {"compact without tail", "05 00 00 00 08"},
  };
  // Each decode starts from Int(1) so that leftovers from a failed read show. Type and held value
  // must agree, and the variant must still encode to something.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MVariant decoded = Int(1);
    EXPECT_FALSE(Decode(Hex(c.hex), decoded));
    // Whatever is left behind is a consistent variant.
    EXPECT_EQ(decoded.Type() == mvtString, decoded.AsString() != nullptr);
    EXPECT_EQ(decoded.Type() == mvtBlob, decoded.AsBlob() != nullptr);
    EXPECT_FALSE(Encode(decoded).empty());
  }
}

TEST(VariantEncodingTest, StringBodyLimit) {
  // The declared length counts bytes and two bytes make one char16_t, so 9,999,999 bytes of 0x41
  // give 9,999,999 / 2 = 4,999,999 characters. The 10,000,000 case has all its bytes present and
  // still fails, so the limit is on the declared length.
  for (const int32_t n : {9'999'999, 10'000'000}) {
    SCOPED_TRACE(n);
    std::vector<uint8_t> bytes = Concat({LE32(mvtString), LE32(n)});
    bytes.resize(bytes.size() + static_cast<size_t>(n), 0x41);  // the bytes are there
    MVariant decoded;
    const bool ok = Decode(bytes, decoded);
    EXPECT_EQ(ok, n < 10'000'000);
    if (ok) {
      ASSERT_NE(decoded.AsString(), nullptr);
      EXPECT_EQ(decoded.AsString()->Length(), static_cast<uint32_t>(n / 2));
    }
  }
}

TEST(VariantEncodingTest, WriteFailsWhenTheStreamRefuses) {
  for (const MVariant& value : {Int(5), Double(1.5), Text(u"abc"), Blob({1, 2, 3}), Compact(1000), MVariant()}) {
    const size_t full = Encode(value).size();
    // Every budget short of the full encoding must fail, from 0 up to one byte short, and the
    // empty variant's four bytes are included. Exactly the full size must succeed, so the writer
    // asks for no byte beyond its encoding.
    for (size_t budget = 0; budget < full; ++budget) {
      LimitedStream stream(budget);
      EXPECT_FALSE(value.WriteTo(stream)) << "type " << value.Type() << " budget " << budget;
    }
    LimitedStream roomy(full);
    EXPECT_TRUE(value.WriteTo(roomy));
  }
}

// ------------------------------------------------------------ tree

TEST(VarArrayTest, NewNodeIsEmpty) {
  MVarArray node;
  EXPECT_EQ(node.Count(), 0);
  EXPECT_EQ(node.Key.Type(), mvtEmpty);
  EXPECT_EQ(node.Value.Type(), mvtEmpty);
  // A search without create on a node with no children finds nothing and inserts nothing.
  EXPECT_EQ(node.FindChild(Int(1), false), -1);
}

TEST(VarArrayTest, FindChildInsertsInKeyOrder) {
  MVarArray node;
  EXPECT_EQ(node.FindChild(Text(u"c"), true), 0);
  // a sorts before c, so it is inserted at 0 and c moves up to 1; b then lands between them at 1.
  EXPECT_EQ(node.FindChild(Text(u"a"), true), 0);
  EXPECT_EQ(node.FindChild(Text(u"b"), true), 1);
  ASSERT_EQ(node.Count(), 3);
  EXPECT_EQ(Str(node.ChildAt(0).Key.ToString()), u"a");
  EXPECT_EQ(Str(node.ChildAt(1).Key.ToString()), u"b");
  EXPECT_EQ(Str(node.ChildAt(2).Key.ToString()), u"c");
  EXPECT_EQ(node.FindChild(Text(u"b"), false), 1);
  EXPECT_EQ(node.FindChild(Text(u"d"), false), -1);
}

TEST(VarArrayTest, FindChildOverManyKeys) {
  // Shuffled inserts of 0..199 must end sorted and findable, exercising the
  // first/last checks and the bisection.
  std::vector<int32_t> keys(200);
  for (int32_t i = 0; i < 200; ++i) keys[static_cast<size_t>(i)] = i;
  // A fixed seed makes the shuffled order, and so any failure, repeat from run to run.
  std::mt19937 random(7);
  std::shuffle(keys.begin(), keys.end(), random);
  MVarArray node;
  for (int32_t key : keys) ASSERT_GE(node.FindChild(Int(key), true), 0);
  ASSERT_EQ(node.Count(), 200);
  for (int32_t i = 0; i < 200; ++i) {
    EXPECT_EQ(node.ChildAt(i).Key.ToInt(), i);
    EXPECT_EQ(node.FindChild(Int(i), false), i);
    // The decimal text of i finds the integer key i, because a text probe compares with an integer
    // key by value.
    EXPECT_EQ(node.FindChild(Text(MString::FromInt64(i).CStr()), false), i);
  }
  EXPECT_EQ(node.FindChild(Int(-1), false), -1);
  EXPECT_EQ(node.FindChild(Int(200), false), -1);
  // 10.5 lies between keys 10 and 11: without create it is not found, and with create it is
  // inserted at 11, moving the later keys up.
  EXPECT_EQ(node.FindChild(Double(10.5), false), -1);
  EXPECT_EQ(node.FindChild(Double(10.5), true), 11);
}

TEST(VarArrayTest, TextKeyFindsIntegerKeyAndKeysAreNormalised) {
  MVarArray node;
  node.Child(Int(5));
  // A text probe finds the integer key 5 by value comparison, without any child being created.
  EXPECT_EQ(node.FindChild(Text(u"5"), false), 0);
  node.Child(Text(u"7"));  // becomes the integer 7
  ASSERT_EQ(node.Count(), 2);
  EXPECT_EQ(node.ChildAt(1).Key.Type(), mvtInt);
  EXPECT_EQ(node.ChildAt(1).Key.ToInt(), 7);
  EXPECT_EQ(node.FindChild(Int(7), false), 1);
}

TEST(VarArrayTest, ChildTwiceGivesTheSameChild) {
  MVarArray node;
  MVarArray& first = node.Child(Text(u"Server"));
  // A created child is a new node, distinct from the parent that Child would return if the
  // insertion failed.
  EXPECT_NE(&first, &node);
  EXPECT_EQ(first.Value.Type(), mvtEmpty);
  EXPECT_EQ(first.Count(), 0);
  MVarArray& second = node.Child(Text(u"Server"));
  EXPECT_EQ(&first, &second);
  EXPECT_EQ(node.Count(), 1);
  // A missing path reads as empty values.
  EXPECT_EQ(node.Child(Text(u"Server")).Child(Text(u"Port")).Value.ToInt(), 0);
}

TEST(VarArrayTest, ChildAtOutOfRangeIsTheNodeItself) {
  MVarArray node;
  node.Child(Int(1));
  node.Child(Int(2));
  // Negative, one past the end, far past the end and the int32 minimum all give back the node
  // itself instead of a child.
  for (int32_t index : {-1, 2, 100, std::numeric_limits<int32_t>::min()}) {
    SCOPED_TRACE(index);
    EXPECT_EQ(&node.ChildAt(index), &node);
  }
  EXPECT_NE(&node.ChildAt(1), &node);
}

TEST(VarArrayTest, RemoveChild) {
  MVarArray node;
  for (const char16_t* key : {u"a", u"b", u"c"}) node.Child(Text(key));
  // Removing a missing key must change nothing, which the unchanged checksum confirms.
  const uint32_t before = node.Checksum();
  node.RemoveChild(Text(u"zz"));
  EXPECT_EQ(node.Count(), 3);
  EXPECT_EQ(node.Checksum(), before);
  node.RemoveChild(Text(u"b"));
  ASSERT_EQ(node.Count(), 2);
  EXPECT_EQ(Str(node.ChildAt(0).Key.ToString()), u"a");
  EXPECT_EQ(Str(node.ChildAt(1).Key.ToString()), u"c");
  // c moved down from index 2 to 1 and is still found at its new index.
  EXPECT_EQ(node.FindChild(Text(u"c"), false), 1);
}

TEST(VarArrayTest, UnorderedKeysStillTerminate) {
  MVarArray node;
  for (int32_t i = 0; i < 10; ++i) node.Child(Int(i * 2));
  // A NaN key is neither equal, less nor greater than anything.
  for (int round = 0; round < 5; ++round) {
    EXPECT_EQ(node.FindChild(Double(kNaN), false), -1);
    // With create, each NaN probe inserts a new child because it never matches, so five rounds add
    // five children: 10 + 5 = 15.
    EXPECT_GE(node.FindChild(Double(kNaN), true), 0);
  }
  EXPECT_EQ(node.Count(), 15);
  // A node made only of NaN keys (as decoding can give).
  MVarArray nans;
  // Resize makes nine children with empty keys, and each key is then set to NaN directly. No
  // comparison can order these keys, yet the search must still end, and insertion must add exactly
  // one child: 9 + 1 = 10.
  ASSERT_TRUE(nans.Resize(9));
  for (int32_t i = 0; i < 9; ++i) nans.ChildAt(i).Key.SetDouble(kNaN);
  EXPECT_EQ(nans.FindChild(Int(3), false), -1);
  EXPECT_GE(nans.FindChild(Int(3), true), 0);
  EXPECT_EQ(nans.Count(), 10);
}

TEST(VarArrayTest, ResizeGrowsAndShrinks) {
  MVarArray node;
  ASSERT_TRUE(node.Resize(3));
  EXPECT_EQ(node.Count(), 3);
  // Grown children are created empty, key included.
  EXPECT_EQ(node.ChildAt(2).Key.Type(), mvtEmpty);
  ASSERT_TRUE(node.Resize(1));
  EXPECT_EQ(node.Count(), 1);
  ASSERT_TRUE(node.Resize(0));
  EXPECT_EQ(node.Count(), 0);
}

TEST(VarArrayTest, CopyFromDestroysSurplusAndNormalises) {
  MVarArray source;
  // The decoder keeps codes as written, so the source holds a numeric text value, a text key 7 and
  // a double 3.0 that only the copy is expected to normalise.
  ASSERT_TRUE(Decode(Hex("02 00 00 00 | 00 00 00 00 | 03 00 00 00 06 00 00 00 34 00 32 00 00 00"
                         "| 00 00 00 00 | 03 00 00 00 04 00 00 00 37 00 00 00 | 02 00 00 00 00 00 00 00 00 00 08 40"
                         "| 00 00 00 00 | 03 00 00 00 04 00 00 00 78 00 00 00 | 00 00 00 00"),
                     source));
  ASSERT_EQ(source.Count(), 2);
  ASSERT_EQ(source.Value.Type(), mvtString);  // decoded as written

  MVarArray target;
  target.Key = Text(u"mine");
  // The target starts with five children, each with its own grandchild, so the copy must remove
  // the surplus children together with their subtrees.
  for (int32_t i = 0; i < 5; ++i) target.Child(Int(100 + i)).Child(Int(1));
  EXPECT_TRUE(target.CopyFrom(source, false));
  EXPECT_EQ(target.Count(), 2);
  EXPECT_EQ(Str(target.Key.ToString()), u"mine");  // kept without withKey
  EXPECT_EQ(target.Value.Type(), mvtInt);
  EXPECT_EQ(target.Value.ToInt(), 42);
  EXPECT_EQ(target.ChildAt(0).Key.Type(), mvtInt);  // text 7 normalised
  EXPECT_EQ(target.ChildAt(0).Value.Type(), mvtInt);  // double 3.0 normalised
  EXPECT_EQ(target.ChildAt(0).Value.ToInt(), 3);
  EXPECT_EQ(target.ChildAt(1).Key.Type(), mvtString);
  EXPECT_EQ(target.ChildAt(1).Count(), 0);

  MVarArray keyed;
  // With withKey the child's key "x" is copied as well.
  EXPECT_TRUE(keyed.CopyFrom(source.ChildAt(1), true));
  EXPECT_EQ(Str(keyed.Key.ToString()), u"x");
}

TEST(VarArrayTest, CopyFromResultAndDeepness) {
  MVarArray empty_source;
  MVarArray target;
  target.Child(Int(1));
  // For a source without children the result is that of the resize to 0, so the copy succeeds and
  // the old child is gone.
  EXPECT_TRUE(target.CopyFrom(empty_source, true));
  EXPECT_EQ(target.Count(), 0);

  MVarArray sample;
  BuildSample(sample);
  MVarArray copy;
  ASSERT_TRUE(copy.CopyFrom(sample, true));
  EXPECT_EQ(Encode(copy), Encode(sample));
  EXPECT_EQ(copy.Checksum(), sample.Checksum());
  // Changing the source afterwards leaves the copy as it was, so the two trees share nothing.
  sample.Child(Text(u"Server")).Child(Text(u"Port")).Value = Int(1);
  EXPECT_EQ(copy.Child(Text(u"Server")).Child(Text(u"Port")).Value.ToInt(), 4321);
}

TEST(VarArrayTest, CopyFromItsOwnRelatives) {
  MVarArray sample;
  BuildSample(sample);
  // Encoded before any copy, this is the expected result of copying Server into its own root at
  // the end.
  const std::vector<uint8_t> server = Encode(sample.Child(Text(u"Server")));

  // Into itself: unchanged.
  const std::vector<uint8_t> whole = Encode(sample);
  EXPECT_TRUE(sample.CopyFrom(sample, true));
  EXPECT_EQ(Encode(sample), whole);

  // An ancestor into a descendant: a copy of the tree as it was.
  MVarArray root;
  BuildSample(root);
  // root is built like sample, so whole also serves as the expected encoding of root copied into
  // its own Dirs child.
  MVarArray& dirs = root.Child(Text(u"Dirs"));
  EXPECT_TRUE(dirs.CopyFrom(root, true));
  EXPECT_EQ(Encode(dirs), whole);

  // A descendant into its ancestor: the old children (the source among
  // them) go only after the copy.
  MVarArray& server_node = sample.Child(Text(u"Server"));
  EXPECT_TRUE(sample.CopyFrom(server_node, true));
  EXPECT_EQ(Encode(sample), server);
}

TEST(VarArrayTest, Checksum) {
  MVarArray root;
  EXPECT_EQ(root.Checksum(), 0u);
  SetValue(root.Child(Text(u"A")), Int(5));
  // child: value 1 + 5, key 3 + (1 + 65), no children; root: 1 child.
  EXPECT_EQ(root.Checksum(), 1u + 6u + 69u);
  SetValue(root.Child(Text(u"A")).Child(Int(0)), Int(-2));  // 1 + 0xFFFFFFFE wraps to -1
  EXPECT_EQ(root.Checksum(), 1u + 6u + 69u + 1u + (1u + 0u) + 0xFFFFFFFFu);
  // Raising a value by one raises the root checksum by exactly one, because the sums add up
  // through each level.
  const uint32_t before = root.Checksum();
  SetValue(root.Child(Text(u"A")), Int(6));
  EXPECT_EQ(root.Checksum(), before + 1u);
}

// ------------------------------------------------------------ tree encoding

const char* const kEmptyRoot = "00 00 00 00 00 00 00 00 00 00 00 00";
// Expected bytes for the one-child tree built in GoldenExamplesBothWays: the root's count, key and
// value come first, followed by the child node.
const char* const kOneChild =
    "01 00 00 00 | 00 00 00 00 | 00 00 00 00 | 00 00 00 00 | 03 00 00 00 04 00 00 00 41 00 00 00 | "
    "01 00 00 00 05 00 00 00";
// The children appear in key order A then B, although B was inserted first.
const char* const kTwoChildren =
    "02 00 00 00 | 00 00 00 00 | 00 00 00 00 | 00 00 00 00 | 03 00 00 00 04 00 00 00 41 00 00 00 | "
    "02 00 00 00 00 00 00 00 00 00 F8 3F | 00 00 00 00 | 03 00 00 00 04 00 00 00 42 00 00 00 | 05 00 00 00 08 FA";

TEST(TreeEncodingTest, GoldenExamplesBothWays) {
  MVarArray empty_root;
  MVarArray one;
  SetValue(one.Child(Text(u"A")), Int(5));
  MVarArray two;
  SetValue(two.Child(Text(u"B")), Compact(1000));
  SetValue(two.Child(Text(u"A")), Double(1.5));
  const struct {
    const char* name;
    const MVarArray* tree;
    const char* hex;
    size_t size;
  } cases[] = {
      {"empty root", &empty_root, kEmptyRoot, 12},
      {"one child", &one, kOneChild, 36},
      {"two children", &two, kTwoChildren, 62},
  };
  // The golden sizes are asserted first, so a wrong golden string is caught on its own before any
  // comparison of content.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<uint8_t> golden = Hex(c.hex);
    ASSERT_EQ(golden.size(), c.size);
    EXPECT_EQ(ToHex(Encode(*c.tree)), ToHex(golden));
    MVarArray decoded;
    int64_t consumed = 0;
    ASSERT_TRUE(Decode(golden, decoded, &consumed));
    EXPECT_EQ(consumed, static_cast<int64_t>(c.size));
    EXPECT_EQ(decoded.Checksum(), c.tree->Checksum());
    EXPECT_EQ(ToHex(Encode(decoded)), ToHex(golden));
  }
  MVarArray decoded;
  ASSERT_TRUE(Decode(Hex(kTwoChildren), decoded));
  ASSERT_EQ(decoded.Count(), 2);
  EXPECT_EQ(decoded.ChildAt(0).Value.Type(), mvtDouble);
  EXPECT_EQ(decoded.ChildAt(0).Value.ToDouble(), 1.5);
  EXPECT_EQ(decoded.ChildAt(1).Value.Type(), mvtCompact);  // kept as written, not normalised
  EXPECT_TRUE(decoded.ChildAt(1).Value.ToCompact().Equals(MCompactInt(1000)));
}

TEST(TreeEncodingTest, SampleRoundTrip) {
  MVarArray sample;
  BuildSample(sample);
  const std::vector<uint8_t> bytes = Encode(sample);
  MVarArray decoded;
  BuildSample(decoded);  // reused children are overwritten
  decoded.Child(Text(u"Zzz")).Child(Int(3));
  ASSERT_TRUE(Decode(bytes, decoded));
  EXPECT_EQ(Encode(decoded), bytes);
  EXPECT_EQ(decoded.Checksum(), sample.Checksum());
  // The stale extra child is gone: ReadFrom replaces the children instead of merging them with the
  // old ones.
  EXPECT_EQ(decoded.FindChild(Text(u"Zzz"), false), -1);
}

TEST(TreeEncodingTest, ChildrenAreSortedAfterDecoding) {
  // Encodes a childless node with this key and integer value, to be spliced after a hand-written
  // head.
  auto child = [](const char16_t* key, int32_t value) {
    MVarArray node;
    SetValue(node, Int(value));
    node.Key = Text(key);
    return Encode(node);
  };
  // Heads announcing three or two children, each with an empty key and an empty value.
  const std::vector<uint8_t> head3 = Hex("03 00 00 00 00 00 00 00 00 00 00 00");
  const std::vector<uint8_t> head2 = Hex("02 00 00 00 00 00 00 00 00 00 00 00");
  const struct {
    const char* name;
    std::vector<uint8_t> bytes;
    bool ok;
    std::vector<std::pair<std::u16string, int32_t>> children;
  } cases[] = {
      {"B, A", Concat({head2, child(u"B", 1), child(u"A", 2)}), true, {{u"A", 2}, {u"B", 1}}},
      {"duplicates kept in their order", Concat({head3, child(u"B", 1), child(u"A", 2), child(u"B", 3)}), true,
       {{u"A", 2}, {u"B", 1}, {u"B", 3}}},
      // The failed child's key reads as empty, which sorts first.
      {"sorted even when a child fails", Concat({head3, child(u"B", 1), child(u"A", 2), Hex("00 00 00 00 03")}), false,
       {{u"", 0}, {u"A", 2}, {u"B", 1}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MVarArray decoded;
    // The sort is stable, so the two B children keep the order they were read in: value 1 before
    // value 3.
    EXPECT_EQ(Decode(c.bytes, decoded), c.ok);
    ASSERT_EQ(decoded.Count(), static_cast<int32_t>(c.children.size()));
    for (size_t i = 0; i < c.children.size(); ++i) {
      if (c.children[i].first.empty()) continue;  // the failed child: contents not specified
      EXPECT_EQ(Str(decoded.ChildAt(static_cast<int32_t>(i)).Key.ToString()), c.children[i].first);
      EXPECT_EQ(decoded.ChildAt(static_cast<int32_t>(i)).Value.ToInt(), c.children[i].second);
    }
  }
}

TEST(TreeEncodingTest, DecodedKeysKeepTheirCodesAndStillMatch) {
  MVarArray decoded;
  ASSERT_TRUE(Decode(Hex("01 00 00 00 00 00 00 00 00 00 00 00 | 00 00 00 00 | 03 00 00 00 04 00 00 00 35 00 00 00 "
                         "| 00 00 00 00"),
                     decoded));
  ASSERT_EQ(decoded.Count(), 1);
  EXPECT_EQ(decoded.ChildAt(0).Key.Type(), mvtString);
  // The decoded key stays text "5", yet an integer probe finds it, and Child returns that same
  // node instead of inserting a second one.
  EXPECT_EQ(decoded.FindChild(Int(5), false), 0);
  EXPECT_EQ(&decoded.Child(Int(5)), &decoded.ChildAt(0));
}

TEST(TreeEncodingTest, ChildCountOutsideTheLimitMeansNoChildren) {
  const std::vector<uint8_t> key_and_value = Hex("00 00 00 00 | 01 00 00 00 07 00 00 00");
  const std::vector<uint8_t> trailing = Hex(kEmptyRoot);
  // Negative and too-large counts, both int32 extremes included, read as no children. The trailing
  // empty root is then left unread in the stream.
  for (const int32_t count : {-1, 100'001, std::numeric_limits<int32_t>::min(), std::numeric_limits<int32_t>::max()}) {
    SCOPED_TRACE(count);
    MVarArray decoded;
    decoded.Child(Int(1));  // replaced
    int64_t consumed = 0;
    ASSERT_TRUE(Decode(Concat({LE32(count), key_and_value, trailing}), decoded, &consumed));
    EXPECT_EQ(decoded.Count(), 0);
    EXPECT_EQ(decoded.Value.ToInt(), 7);
    // 16 bytes are 4 for the count, 4 for the empty key and 8 for the integer value.
    EXPECT_EQ(consumed, 16);  // the reader goes on with what follows the value
  }
}

TEST(TreeEncodingTest, LargestChildCountIsAccepted) {
  std::vector<uint8_t> bytes = Concat({LE32(100'000), Hex("00 00 00 00 00 00 00 00")});
  // Each child is twelve zero bytes: a count of 0 and two empty variants.
  bytes.resize(bytes.size() + 100'000 * 12, 0);
  MVarArray decoded;
  ASSERT_TRUE(Decode(bytes, decoded));
  EXPECT_EQ(decoded.Count(), 100'000);
}

TEST(TreeEncodingTest, LargeChildCountOnShortInputCreatesOnlyWhatArrived) {
  // 100,000 children announced, 20 bytes left: one child decodes, the
  // second runs out. No node is made for bytes that are not there.
  std::vector<uint8_t> bytes = Concat({LE32(100'000), Hex("00 00 00 00 00 00 00 00")});
  bytes.resize(bytes.size() + 20, 0);
  MVarArray decoded;
  EXPECT_FALSE(Decode(bytes, decoded));
  // At most the decoded child and the one that ran out exist.
  EXPECT_LE(decoded.Count(), 2);
}

// Builds levels nested nodes, each holding one child except the last. Each node's key is its level
// as an integer and its value is empty, so the deepest key equals levels.
std::vector<uint8_t> Chain(int levels) {
  std::vector<uint8_t> bytes;
  for (int level = 1; level <= levels; ++level) {
    const std::vector<uint8_t> node =
        Concat({LE32(level < levels ? 1 : 0), LE32(mvtInt), LE32(level), Hex("00 00 00 00")});
    bytes.insert(bytes.end(), node.begin(), node.end());
  }
  return bytes;
}

TEST(TreeEncodingTest, NestingDepthIsBounded) {
  const struct {
    int levels;
    bool ok;
  } cases[] = {{1, true}, {MVarArray::kMaxDepth, true}, {MVarArray::kMaxDepth + 1, false}, {100'000, false}};
  // kMaxDepth levels decode and one more fails; a far deeper chain is refused as well.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.levels);
    MVarArray decoded;
    EXPECT_EQ(Decode(Chain(c.levels), decoded), c.ok);
    if (c.ok) {
      MVarArray* node = &decoded;
      int depth = 1;
      // Walks single-child links down to the leaf, counting the levels on the way.
      while (node->Count() == 1) {
        node = &node->ChildAt(0);
        ++depth;
      }
      EXPECT_EQ(depth, c.levels);
      EXPECT_EQ(node->Key.ToInt(), c.levels);
      EXPECT_EQ(Encode(decoded), Chain(c.levels));
    }
  }
}

TEST(TreeEncodingTest, EveryTruncationFailsCleanly) {
  MVarArray sample;
  BuildSample(sample);
  const std::vector<uint8_t> bytes = Encode(sample);
  ASSERT_GT(bytes.size(), 100u);
  // Every proper prefix, from empty up to one byte short, must fail; only the full byte sequence
  // decodes.
  for (size_t length = 0; length < bytes.size(); ++length) {
    MVarArray decoded;
    EXPECT_FALSE(Decode(std::vector<uint8_t>(bytes.begin(), bytes.begin() + static_cast<ptrdiff_t>(length)), decoded))
        << "prefix of " << length << " bytes";
  }
  MVarArray decoded;
  EXPECT_TRUE(Decode(bytes, decoded));
}

TEST(TreeEncodingTest, MutatedInputNeverBreaksTheReader) {
  MVarArray sample;
  BuildSample(sample);
  const std::vector<uint8_t> bytes = Encode(sample);
  // A fixed seed makes the mutations, and so any failing round, repeat.
  std::mt19937 random(20240601);
  int decoded_count = 0;
  for (int round = 0; round < 3000; ++round) {
    std::vector<uint8_t> mutated = bytes;
    // One to four random bytes are overwritten, and about a quarter of the rounds also cut the
    // input short.
    const int changes = 1 + static_cast<int>(random() % 4);
    for (int i = 0; i < changes; ++i) mutated[random() % mutated.size()] = static_cast<uint8_t>(random());
    if (random() % 4 == 0) mutated.resize(random() % mutated.size());
    MVarArray decoded;
    // A rejected input is acceptable; only accepted ones are checked further.
    if (!Decode(mutated, decoded)) continue;
    ++decoded_count;
    // Whatever decodes encodes again and decodes to the same shape.
    MVarArray again;
    // A decoded tree must encode into bytes that the reader accepts again, giving the same child
    // count.
    ASSERT_TRUE(Decode(Encode(decoded), again));
    EXPECT_EQ(again.Count(), decoded.Count());
  }
  // At least one mutated input must decode, so the round-trip check above actually ran.
  EXPECT_GT(decoded_count, 0);
}

TEST(TreeEncodingTest, WriteStopsAtTheFirstFailure) {
  MVarArray sample;
  BuildSample(sample);
  const size_t full = Encode(sample).size();
  // Budgets step by 7 to keep the loop short while still cutting inside many different fields.
  for (size_t budget = 0; budget < full; budget += 7) {
    LimitedStream stream(budget);
    EXPECT_FALSE(sample.WriteTo(stream)) << budget;
  }
  LimitedStream roomy(full);
  EXPECT_TRUE(sample.WriteTo(roomy));
}

TEST(TreeEncodingTest, DeepTreeBuiltInMemoryRoundTrips) {
  MVarArray root;
  MVarArray* node = &root;
  // The root is level 1, so the loop leaves node at level kMaxDepth, the deepest level the reader
  // accepts.
  for (int level = 2; level <= MVarArray::kMaxDepth; ++level) node = &node->Child(Int(level));
  SetValue(*node, Text(u"leaf"));
  MVarArray decoded;
  ASSERT_TRUE(Decode(Encode(root), decoded));
  EXPECT_EQ(decoded.Checksum(), root.Checksum());
  node->Child(Int(0));  // one level too many for the reader
  EXPECT_FALSE(Decode(Encode(root), decoded));
}

// ------------------------------------------------------------ files

MString PathOf(const std::string& utf8) { return MString::FromUtf8(utf8); }

// The names are sorted, so comparisons do not depend on the order in which the directory lists its
// entries.
std::vector<std::string> FolderEntries(const std::string& folder) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    names.push_back(entry.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

// Reads the file's first four bytes as a little-endian int32; callers check that the file holds at
// least four bytes first.
int32_t LengthPrefix(const std::vector<uint8_t>& file) {
  return static_cast<int32_t>(static_cast<uint32_t>(file[0]) | static_cast<uint32_t>(file[1]) << 8 |
                              static_cast<uint32_t>(file[2]) << 16 | static_cast<uint32_t>(file[3]) << 24);
}

TEST(TreeFileTest, LoadOfAMissingFileLeavesTheTreeUnchanged) {
  krn_test::TempDir dir;
  MVarArray tree;
  BuildSample(tree);
  const std::vector<uint8_t> before = Encode(tree);
  // A failed load must leave the tree byte for byte as it was.
  EXPECT_FALSE(tree.LoadFromFile(PathOf(dir.File("missing.bin"))));
  EXPECT_EQ(Encode(tree), before);
}

TEST(TreeFileTest, DamagedFilesFailAndLeaveTheTreeUnchanged) {
  krn_test::TempDir dir;
  const struct {
    const char* name;
    const char* hex;
  } cases[] = {
      {"empty file", ""},
      {"short length", "0C 00"},
      {"content shorter than its length", "0C 00 00 00 00 00 00 00"},
      {"undecodable content", "08 00 00 00 00 00 00 00 00 00 00 00"},
      {"empty content", "00 00 00 00"},
      {"damaged compressed payload", "F4 FF FF FF 10 00 00 00 05 00 00 00 01 02 03 04"},
  };
  // Each case overwrites the same file and then loads it into a fresh sample tree; a failed load
  // must leave that tree's encoding unchanged.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir.File("Config.bin");
    krn_test::WriteWholeFile(path, Hex(c.hex));
    MVarArray tree;
    BuildSample(tree);
    const std::vector<uint8_t> before = Encode(tree);
    EXPECT_FALSE(tree.LoadFromFile(PathOf(path)));
    EXPECT_EQ(Encode(tree), before);
  }
}

TEST(TreeFileTest, SmallDocumentsStayPlainLargeOnesAreCompressed) {
  krn_test::TempDir dir;
  MVarArray small;
  SetValue(small.Child(Text(u"Server")).Child(Text(u"Port")), Int(4321));
  MVarArray large;
  for (int32_t i = 0; i < 40; ++i) SetValue(large.Child(Int(i)), Text(u"/home/user/Documents/projects"));

  const struct {
    const char* name;
    const MVarArray* tree;
    bool compressed;
  } cases[] = {{"small", &small, false}, {"large", &large, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir.File(std::string(c.name) + ".bin");
    const std::vector<uint8_t> encoded = Encode(*c.tree);
    // The test expects compression exactly when the encoding is 200 bytes or more.
    ASSERT_EQ(encoded.size() >= 200, c.compressed);
    ASSERT_TRUE(c.tree->SaveToFile(PathOf(path)));
    const std::vector<uint8_t> file = krn_test::ReadWholeFile(path);
    ASSERT_GE(file.size(), 4u);
    const int32_t prefix = LengthPrefix(file);
    // A compressed file stores the negated payload length: for a payload of N bytes the prefix is
    // -N, and the whole file is shorter than the plain encoding.
    if (c.compressed) {
      EXPECT_LT(prefix, 0);
      EXPECT_EQ(static_cast<size_t>(-static_cast<int64_t>(prefix)), file.size() - 4);
      EXPECT_LT(file.size(), encoded.size());
    } else {
      EXPECT_EQ(prefix, static_cast<int32_t>(encoded.size()));
      EXPECT_EQ(std::vector<uint8_t>(file.begin() + 4, file.end()), encoded);
    }
    MVarArray loaded;
    // The stale child shows that a successful load replaces the tree instead of merging into it.
    loaded.Child(Text(u"stale"));
    ASSERT_TRUE(loaded.LoadFromFile(PathOf(path)));
    EXPECT_EQ(Encode(loaded), encoded);
  }
  // Nothing but the documents is left in the folder.
  EXPECT_EQ(FolderEntries(dir.Path()), (std::vector<std::string>{"large.bin", "small.bin"}));
}

TEST(TreeFileTest, SaveReplacesAnExistingDocument) {
  krn_test::TempDir dir;
  const MString path = PathOf(dir.File("Config.bin"));
  MVarArray first;
  BuildSample(first);
  ASSERT_TRUE(first.SaveToFile(path));
  MVarArray second;
  SetValue(second.Child(Text(u"Only")), Int(1));
  ASSERT_TRUE(second.SaveToFile(path));
  MVarArray loaded;
  ASSERT_TRUE(loaded.LoadFromFile(path));
  EXPECT_EQ(Encode(loaded), Encode(second));
  // No temporary file is left beside the document after it has been replaced.
  EXPECT_EQ(FolderEntries(dir.Path()), std::vector<std::string>{"Config.bin"});
}

TEST(TreeFileTest, PathsAreUtf8AtTheSeam) {
  krn_test::TempDir dir;
  // The file name holds a two-byte UTF-8 sequence, so the path must pass through MString and still
  // name this exact file.
  const std::string path = dir.File("Konfiguration \xC3\xA4.bin");
  MVarArray tree;
  BuildSample(tree);
  ASSERT_TRUE(tree.SaveToFile(PathOf(path)));
  EXPECT_FALSE(krn_test::ReadWholeFile(path).empty());
  MVarArray loaded;
  ASSERT_TRUE(loaded.LoadFromFile(PathOf(path)));
  EXPECT_EQ(loaded.Checksum(), tree.Checksum());
}

// Process limits that make the save fail at a chosen step, also for root
// (which ignores folder permissions).
class ScopedLimit {
 public:
  // Only the soft limit is lowered, and the hard limit stays. Active is false when setrlimit
  // refuses; the destructor then puts back the unchanged values.
  ScopedLimit(int resource, rlim_t soft) : resource_(resource) {
    getrlimit(resource_, &saved_);
    rlimit limit = saved_;
    limit.rlim_cur = soft;
    active_ = setrlimit(resource_, &limit) == 0;
  }
  // Puts back the saved limits when the object leaves scope, whether or not the save succeeded.
  ~ScopedLimit() { setrlimit(resource_, &saved_); }
  bool Active() const { return active_; }

 private:
  int resource_;
  rlimit saved_{};
  bool active_ = false;
};

TEST(TreeFileTest, FailedSaveLeavesTheOldDocumentIntact) {
  // An incompressible document bigger than the file size limit below.
  MVarArray big;
  // Random bytes are not expected to compress below the 1000-byte file size limit used further
  // down.
  std::vector<uint8_t> noise(4000);
  std::mt19937 random(5);
  for (auto& byte : noise) byte = static_cast<uint8_t>(random());
  SetValue(big.Child(Text(u"Data")), Blob(noise));

  enum class Failure { kReadOnlyFolder, kNoFileHandles, kFileTooLarge };
  for (const Failure failure : {Failure::kReadOnlyFolder, Failure::kNoFileHandles, Failure::kFileTooLarge}) {
    SCOPED_TRACE(static_cast<int>(failure));
    krn_test::TempDir dir;
    const std::string path = dir.File("Config.bin");
    MVarArray old_tree;
    BuildSample(old_tree);
    // The old document is saved under normal limits first; it is the reference that the failed
    // save must leave untouched.
    ASSERT_TRUE(old_tree.SaveToFile(PathOf(path)));
    const std::vector<uint8_t> old_file = krn_test::ReadWholeFile(path);

    bool saved = true;
    switch (failure) {
      case Failure::kReadOnlyFolder: {
        // Mode 0555 removes write permission on the folder, so no temporary file can be created
        // beside the target.
        ASSERT_EQ(chmod(dir.Path().c_str(), 0555), 0);
        const bool effective = access(dir.Path().c_str(), W_OK) != 0;  // root may write anyway
        saved = big.SaveToFile(PathOf(path));
        // Write permission is given back right after the save, before any check, so the folder is
        // writable again.
        chmod(dir.Path().c_str(), 0755);
        if (!effective) {
          std::printf("read-only folder not enforced for this user; case checked by the others\n");
          // continue skips the checks below for this case only.
          continue;
        }
        break;
      }
      case Failure::kNoFileHandles: {
        // dup returns the lowest free descriptor, so every lower number is in use. A soft limit
        // equal to it leaves no number free, so any open inside the save fails.
        const int lowest_free = dup(0);
        ASSERT_GE(lowest_free, 0);
        close(lowest_free);
        ScopedLimit limit(RLIMIT_NOFILE, static_cast<rlim_t>(lowest_free));
        ASSERT_TRUE(limit.Active());
        saved = big.SaveToFile(PathOf(path));
        break;
      }
      case Failure::kFileTooLarge: {
        // Going past RLIMIT_FSIZE raises SIGXFSZ, which by default ends the process; ignoring the
        // signal makes the write fail with an error instead.
        sighandler_t previous = signal(SIGXFSZ, SIG_IGN);
        {
          // The 1000-byte limit is below the 4000 random bytes, so writing the temporary file must
          // fail.
          ScopedLimit limit(RLIMIT_FSIZE, 1000);
          ASSERT_TRUE(limit.Active());
          saved = big.SaveToFile(PathOf(path));
        }
        // The limit is restored at the closing brace above before SIGXFSZ gets its old handler
        // back, so no later write can raise the signal while it is ignored.
        signal(SIGXFSZ, previous);
        break;
      }
    }
    // All three failures must keep the old file's bytes, leave no temporary file beside it, and
    // leave a document that loads as the old tree.
    EXPECT_FALSE(saved);
    EXPECT_EQ(krn_test::ReadWholeFile(path), old_file);
    EXPECT_EQ(FolderEntries(dir.Path()), std::vector<std::string>{"Config.bin"});
    MVarArray loaded;
    ASSERT_TRUE(loaded.LoadFromFile(PathOf(path)));
    EXPECT_EQ(Encode(loaded), Encode(old_tree));
  }
}

}  // namespace

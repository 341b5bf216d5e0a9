/*
 * Tests MCompactInt, a signed integer kept as a sign flag and little-endian magnitude bytes, whose
 * compact form is one header byte (tail length times 8, plus 4 when negative, plus the magnitude's
 * low two bits) followed by the rest of the magnitude shifted right by two. A local reference
 * encoder and converters to and from __int128 let the tests check encoding against fixed examples
 * and random values. Decoding is exercised from buffers, streams and queues, including input that
 * stops short. Arithmetic, comparisons, saturating conversions, the hex dump, the checksum, copy
 * semantics and failed writes are also covered.
 */
#include "foundation/compact_int.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "foundation/bytes.h"
#include "foundation/queues.h"
#include "tests/test_support.h"

namespace {

using krn_test::Hex;
using krn_test::ToHex;
using Int128 = __int128;

// A memory stream that can be told to refuse writes, so that these tests
// stand on their own.
class VectorStream : public MBaseStream {
 public:
  // Reading starts at the front of the given bytes, but Write always appends at the end whatever
  // the position, so a stream can be filled and then rewound with Seek(0).
  explicit VectorStream(std::vector<uint8_t> bytes = {}) : bytes_(std::move(bytes)) {}
  bool Write(const void* bytes, int32_t count) override {
    // A refused or negative write leaves the bytes untouched and reports failure, which WriteTo
    // must pass on as -1.
    if (refuse_writes || count < 0) return false;
    const auto* p = static_cast<const uint8_t*>(bytes);
    bytes_.insert(bytes_.end(), p, p + count);
    return true;
  }
  int64_t Seek(int64_t position) override {
    // Any position from 0 to the size inclusive is accepted; outside that range -1 is returned and
    // the position stays where it was.
    if (position < 0 || position > static_cast<int64_t>(bytes_.size())) return -1;
    position_ = static_cast<size_t>(position);
    return position;
  }
  int64_t Position() override { return static_cast<int64_t>(position_); }
  int64_t Size() override { return static_cast<int64_t>(bytes_.size()); }
  int32_t Read(void* destination, int32_t count) override {
    if (count < 0) return -1;
    // The subtraction cannot wrap, because Seek keeps the position within the size and Read only
    // moves it by n. At the end n is 0, which the decoders treat as short input.
    const size_t n = std::min(static_cast<size_t>(count), bytes_.size() - position_);
    if (n > 0) std::memcpy(destination, bytes_.data() + position_, n);
    position_ += n;
    return static_cast<int32_t>(n);
  }
  const std::vector<uint8_t>& Bytes() const { return bytes_; }
  // Public so that a test can make the next write fail.
  bool refuse_writes = false;

 private:
  std::vector<uint8_t> bytes_;
  size_t position_ = 0;
};

// Only used up to 2^101, well below the sign bit of a signed 128-bit value.
Int128 Pow2(int n) { return static_cast<Int128>(1) << n; }

// Builds the compact form independently of the class under test.
std::vector<uint8_t> ReferenceForm(Int128 value) {
  // Worked case: -1000 has magnitude 1000, low bits 0 and rest 250 (0xFA), so the tail is one byte
  // and the header is 1*8 + 4 + 0 = 0x0C, giving "0C FA".
  const bool negative = value < 0;
  // The negation is done unsigned so that the most negative value still yields its magnitude
  // without signed overflow.
  unsigned __int128 magnitude = negative ? -static_cast<unsigned __int128>(value) : value;
  std::vector<uint8_t> tail;
  // The loop stops once the rest is zero, so the tail never ends in a zero byte. Magnitudes 0 to 3
  // get an empty tail and a one-byte form.
  for (unsigned __int128 rest = magnitude >> 2; rest != 0; rest >>= 8) tail.push_back(static_cast<uint8_t>(rest));
  // With at most 16 tail bytes for a 128-bit value the header stays below 256, so the cast cannot
  // lose bits.
  std::vector<uint8_t> form{static_cast<uint8_t>(tail.size() * 8 + (negative ? 4 : 0) + (magnitude & 3))};
  form.insert(form.end(), tail.begin(), tail.end());
  return form;
}

// Building through the decoder rather than a constructor allows values wider than 64 bits. The
// expectation checks that the whole form was consumed.
MCompactInt FromInt128(Int128 value) {
  const std::vector<uint8_t> form = ReferenceForm(value);
  MCompactInt result;
  EXPECT_EQ(result.ReadFromBuffer(form.data(), static_cast<int32_t>(form.size())),
            static_cast<int32_t>(form.size()));
  return result;
}

// The value as an __int128, checking the no-leading-zero invariant on the way.
Int128 ToInt128(const MCompactInt& value) {
  // The magnitude is rebuilt from the most significant byte down, MagnitudeByte(0) being the
  // lowest.
  const int len = value.MagnitudeLength();
  EXPECT_LE(len, 16);
  if (len > 0) {
    EXPECT_NE(value.MagnitudeByte(len - 1), 0) << "magnitude has a zero high byte";
  }
  unsigned __int128 magnitude = 0;
  for (int i = len - 1; i >= 0; --i) magnitude = (magnitude << 8) | value.MagnitudeByte(i);
  return value.IsNegative() ? -static_cast<Int128>(magnitude) : static_cast<Int128>(magnitude);
}

// Decimal text, so that 128-bit values can be compared and shown in trace messages as strings.
std::string Text(Int128 v) {
  if (v == 0) return "0";
  std::string s;
  const bool negative = v < 0;
  unsigned __int128 m = negative ? -static_cast<unsigned __int128>(v) : v;
  while (m != 0) {
    s.insert(s.begin(), static_cast<char>('0' + static_cast<int>(m % 10)));
    m /= 10;
  }
  return negative ? "-" + s : s;
}

// Magnitude 2^bits, built by doubling so that it may exceed any compact form.
MCompactInt PowerOfTwo(int bits) {
  // Each Add doubles the value, so PowerOfTwo(250) reaches a magnitude that no header can
  // describe. The tests below rely on this.
  MCompactInt value(1);
  for (int i = 0; i < bits; ++i) value = MCompactInt::Add(value, value);
  return value;
}

// The WriteTo result is ignored, so a value with no compact form comes back as an empty vector.
std::vector<uint8_t> Encoded(MCompactInt value) {
  VectorStream stream;
  value.WriteTo(stream);
  return stream.Bytes();
}

struct Example {
  int64_t value;
  const char* hex;
};

// Worked cases: 255 has low bits 3 and rest 63 (0x3F), header 8 + 3 = 0x0B. 256 has low bits 0 and
// rest 64 (0x40). 65536 has rest 16384, which takes two tail bytes "00 40" under header 2*8 =
// 0x10.
const Example kExamples[] = {
    {0, "00"},
    {1, "01"},
    {3, "03"},
    {4, "08 01"},
    {-1, "05"},
    {255, "0B 3F"},
    {256, "08 40"},
    {1000, "08 FA"},
    {-1000, "0C FA"},
    {65536, "10 00 40"},
    {2147483648LL, "20 00 00 00 20"},
    {-2147483648LL, "24 00 00 00 20"},
    {9223372036854775807LL, "43 FF FF FF FF FF FF FF 1F"},
    {132223104000000000LL, "38 00 40 41 9A 0D 70 75"},  // 2020-01-01 00:00 UTC as a FILETIME
};

// Each example is checked four ways: the length Encode reports, the stream bytes, the bytes
// appended to a queue, and the reference encoder.
TEST(CompactIntTest, ExamplesEncodeToTheirBytes) {
  for (const Example& e : kExamples) {
    SCOPED_TRACE(e.hex);
    const std::vector<uint8_t> expected = Hex(e.hex);
    MCompactInt value(e.value);
    // Encode only reports the byte count here; the bytes themselves are compared through WriteTo.
    EXPECT_EQ(value.Encode(), static_cast<int32_t>(expected.size()));

    VectorStream stream;
    EXPECT_EQ(value.WriteTo(stream), static_cast<int32_t>(expected.size()));
    EXPECT_EQ(ToHex(stream.Bytes()), ToHex(expected));

    MQueue queue;
    ASSERT_EQ(queue.Put("Z", 1, true), 1);  // what is already queued stays in front
    EXPECT_EQ(value.WriteToQueue(queue), static_cast<int32_t>(expected.size()));
    ASSERT_EQ(queue.Size(), static_cast<int32_t>(expected.size()) + 1);
    EXPECT_EQ(ToHex(queue.Data() + 1, expected.size()), ToHex(expected));
    EXPECT_EQ(queue.Data()[0], 'Z');

    // This keeps the reference encoder tied to the table, since the arithmetic tests build their
    // operands with it.
    EXPECT_EQ(ToHex(ReferenceForm(e.value)), ToHex(expected)) << "the test's own encoder disagrees";
  }
}

TEST(CompactIntTest, ExamplesDecodeFromBufferStreamAndQueue) {
  for (const Example& e : kExamples) {
    SCOPED_TRACE(e.hex);
    const std::vector<uint8_t> form = Hex(e.hex);
    const auto n = static_cast<int32_t>(form.size());
    std::vector<uint8_t> followed = form;
    followed.push_back(0xEE);  // the next item's byte must not be consumed

    // The start value 77 acts as a sentinel: a decode that fails must leave it in place.
    MCompactInt from_buffer(77);
    EXPECT_EQ(from_buffer.ReadFromBuffer(followed.data(), n + 1), n);
    EXPECT_EQ(from_buffer.ToInt64(), e.value);
    EXPECT_TRUE(from_buffer.Equals(MCompactInt(e.value)));

    MCompactInt short_read(77);
    // For one-byte forms this is a zero-length read, which must also return 0.
    EXPECT_EQ(short_read.ReadFromBuffer(form.data(), n - 1), 0);
    EXPECT_EQ(short_read.ToInt64(), 77) << "a read that needs more input leaves the value alone";

    VectorStream stream(followed);
    MCompactInt from_stream;
    EXPECT_EQ(from_stream.ReadFrom(stream), n);
    EXPECT_EQ(from_stream.ToInt64(), e.value);
    // The stream stops right after the form, so the trailing byte is still unread.
    EXPECT_EQ(stream.Position(), n);

    MQueue queue;
    ASSERT_EQ(queue.Put(followed.data(), n + 1, true), n + 1);
    MCompactInt from_queue;
    EXPECT_EQ(from_queue.ReadFromQueue(queue), n);
    EXPECT_EQ(from_queue.ToInt64(), e.value);
    ASSERT_EQ(queue.Size(), 1);
    // Only the form's bytes were taken from the front of the queue; the next item's byte is still
    // there.
    EXPECT_EQ(queue.Data()[0], 0xEE);
  }
}

// The forms are written back to back into one memory stream and read back in the same order. One
// more read at the end must yield 0 and keep the value.
TEST(CompactIntTest, ExamplesThroughAMemoryStream) {
  MStream stream;
  std::vector<uint8_t> expected;
  for (const Example& e : kExamples) {
    const std::vector<uint8_t> form = Hex(e.hex);
    expected.insert(expected.end(), form.begin(), form.end());
    EXPECT_EQ(MCompactInt(e.value).WriteTo(stream), static_cast<int32_t>(form.size()));
  }
  ASSERT_EQ(stream.Size(), static_cast<int64_t>(expected.size()));
  EXPECT_EQ(ToHex(stream.Data(), expected.size()), ToHex(expected));

  ASSERT_EQ(stream.Seek(0), 0);
  for (const Example& e : kExamples) {
    MCompactInt value;
    EXPECT_EQ(value.ReadFrom(stream), static_cast<int32_t>(Hex(e.hex).size()));
    EXPECT_EQ(value.ToInt64(), e.value);
  }
  MCompactInt past_the_end(6);
  EXPECT_EQ(past_the_end.ReadFrom(stream), 0);
  EXPECT_EQ(past_the_end.ToInt64(), 6);

  MStream cut;  // ends inside the tail of 2^63 - 1
  // Header 0x43 announces 0x43 >> 3 = 8 tail bytes, but only three follow.
  const std::vector<uint8_t> partial = Hex("43 FF FF FF");
  ASSERT_TRUE(cut.Write(partial.data(), static_cast<int32_t>(partial.size())));
  ASSERT_EQ(cut.Seek(0), 0);
  EXPECT_EQ(past_the_end.ReadFrom(cut), 0);
  EXPECT_EQ(past_the_end.ToInt64(), 6);
}

// The test expects the low and high 32-bit halves to be joined into one signed 64-bit value. All
// ones gives -1, and a high half of 0x80000000 with a low half of 0 gives the int64 minimum.
TEST(CompactIntTest, FileTimeIsTheSigned64BitValue) {
  MCompactInt time;
  time.AssignFileTime(0x69050000u, 0x01D5C036u);  // 2020-01-01 00:00 UTC
  EXPECT_EQ(time.ToInt64(), 132223104000000000LL);
  EXPECT_EQ(ToHex(Encoded(time)), ToHex(Hex("38 00 40 41 9A 0D 70 75")));

  time.AssignFileTime(0xFFFFFFFFu, 0xFFFFFFFFu);
  EXPECT_EQ(time.ToInt64(), -1);
  time.AssignFileTime(0, 0x80000000u);
  EXPECT_EQ(time.ToInt64(), std::numeric_limits<int64_t>::min());
}

TEST(CompactIntTest, FixedWidthExtremesRoundTrip) {
  // 2^56 - 1 fills seven magnitude bytes and 2^56 needs eight, so these values sit on both sides
  // of that boundary. The int64 minimum has magnitude 2^63, which has no positive int64
  // counterpart.
  const int64_t values[] = {std::numeric_limits<int64_t>::min(), std::numeric_limits<int64_t>::max(),
                            std::numeric_limits<int32_t>::min(), std::numeric_limits<int32_t>::max(),
                            (1LL << 56) - 1, 1LL << 56, -(1LL << 56)};
  for (int64_t v : values) {
    SCOPED_TRACE(v);
    const std::vector<uint8_t> bytes = Encoded(MCompactInt(v));
    EXPECT_EQ(ToHex(bytes), ToHex(ReferenceForm(v)));
    MCompactInt back;
    EXPECT_EQ(back.ReadFromBuffer(bytes.data(), static_cast<int32_t>(bytes.size())),
              static_cast<int32_t>(bytes.size()));
    EXPECT_EQ(back.ToInt64(), v);
  }
  EXPECT_EQ(MCompactInt(std::numeric_limits<int32_t>::min()).MagnitudeLength(), 4);
  EXPECT_EQ(MCompactInt(std::numeric_limits<int64_t>::min()).MagnitudeLength(), 8);
}

TEST(CompactIntTest, BufferDecoderWaitsForTheWholeForm) {
  const std::vector<uint8_t> bytes = Hex("08 01");
  MCompactInt value(9);
  // With only the header byte, the announced tail byte is missing, so nothing is decoded.
  EXPECT_EQ(value.ReadFromBuffer(bytes.data(), 1), 0);
  EXPECT_EQ(value.ToInt64(), 9);
  EXPECT_EQ(value.ReadFromBuffer(bytes.data(), 2), 2);
  EXPECT_EQ(value.ToInt64(), 4);
  // A null buffer, a zero count and a negative count all return 0 and keep the last value, 4.
  EXPECT_EQ(value.ReadFromBuffer(nullptr, 5), 0);
  EXPECT_EQ(value.ReadFromBuffer(bytes.data(), 0), 0);
  EXPECT_EQ(value.ReadFromBuffer(bytes.data(), -3), 0);
  EXPECT_EQ(value.ToInt64(), 4);
}

TEST(CompactIntTest, StreamDecoderGivesZeroOnShortInput) {
  // Each case pairs input bytes with the result ReadFrom should give. A value of 65536 is expected
  // only when the result is positive.
  const struct {
    const char* hex;
    int32_t result;
  } cases[] = {
      {"", 0},                  // no header
      {"10 00", 0},             // ends inside the tail
      {"F8", 0},                // 31 tail bytes announced, none there
      {"10 00 40", 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.hex);
    VectorStream stream(Hex(c.hex));
    MCompactInt value(5);
    EXPECT_EQ(value.ReadFrom(stream), c.result);
    EXPECT_EQ(value.ToInt64(), c.result > 0 ? 65536 : 5);
  }
}

TEST(CompactIntTest, QueueDecoderWaitsForBytesArrivingPiecemeal) {
  // Header 0x38 announces 7 tail bytes, so the form is 8 bytes. The queue is fed one byte at a
  // time and the form is taken only once all eight are there.
  const std::vector<uint8_t> form = Hex("38 00 40 41 9A 0D 70 75");
  MQueue queue;
  MCompactInt value;
  for (size_t i = 0; i + 1 < form.size(); ++i) {
    ASSERT_EQ(queue.Put(&form[i], 1, true), 1);
    EXPECT_EQ(value.ReadFromQueue(queue), 0);
    EXPECT_EQ(queue.Size(), static_cast<int32_t>(i + 1)) << "nothing is taken before the form is whole";
  }
  ASSERT_EQ(queue.Put(&form.back(), 1, true), 1);
  EXPECT_EQ(value.ReadFromQueue(queue), 8);
  EXPECT_EQ(queue.Size(), 0);
  EXPECT_EQ(value.ToInt64(), 132223104000000000LL);
  // The queue is empty after the whole form was taken, so another read has nothing to decode.
  EXPECT_EQ(value.ReadFromQueue(queue), 0);
}

TEST(CompactIntTest, NonCanonicalTailsAreNormalised) {
  // These tails end in zero bytes. The decoder must trim them so that Equals and re-encoding match
  // the canonical value. Worked case: "15 3F 00" has header 0x15 = 21, so two tail bytes, the sign
  // bit and low bits 1. The magnitude is 0x3F*4 + 1 = 253, read as -253.
  const struct {
    const char* hex;
    int64_t value;
  } cases[] = {
      {"08 00", 0},
      {"0C 00", 0},
      {"10 01 00", 4},
      {"15 3F 00", -253},
      {"20 FF 00 00 00", 1020},
      {"F8 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00", 0},
      {"FB 01 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00", 7},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.hex);
    const std::vector<uint8_t> form = Hex(c.hex);
    const auto n = static_cast<int32_t>(form.size());
    MCompactInt value;
    EXPECT_EQ(value.ReadFromBuffer(form.data(), n), n);
    EXPECT_EQ(value.ToInt64(), c.value);
    EXPECT_TRUE(value.Equals(MCompactInt(c.value)));
    // Re-encoding the decoded value must drop the zero tail bytes and give the canonical bytes.
    EXPECT_EQ(ToHex(Encoded(value)), ToHex(Encoded(MCompactInt(c.value))));
  }
}

TEST(CompactIntTest, LargestEncodableMagnitudeAndBeyond) {
  // 2^250 - 1: header FB (31 tail bytes, low bits 3) and 31 bytes FF.
  const std::vector<uint8_t> largest = Hex("FB" + std::string(31 * 2, 'F'));
  MCompactInt value;
  // 31 tail bytes of 0xFF give 248 bits above the two low bits, so the magnitude is 250 one-bits.
  // That takes 32 bytes, the top one holding only bits 248 and 249, hence 3.
  ASSERT_EQ(value.ReadFromBuffer(largest.data(), 32), 32);
  EXPECT_EQ(value.MagnitudeLength(), 32);
  EXPECT_EQ(value.MagnitudeByte(31), 3);
  EXPECT_TRUE(value.Equals(MCompactInt::Sub(PowerOfTwo(250), MCompactInt(1))));
  EXPECT_EQ(ToHex(Encoded(value)), ToHex(largest));

  // 2^250 has no compact form: nothing may be written for it.
  MCompactInt too_large = MCompactInt::Add(value, MCompactInt(1));
  EXPECT_TRUE(too_large.Equals(PowerOfTwo(250)));
  EXPECT_EQ(too_large.Encode(), -1);
  VectorStream stream;
  EXPECT_EQ(too_large.WriteTo(stream), -1);
  EXPECT_TRUE(stream.Bytes().empty());
  MQueue queue;
  EXPECT_EQ(too_large.WriteToQueue(queue), -1);
  EXPECT_EQ(queue.Size(), 0);
  EXPECT_TRUE(too_large.Equals(PowerOfTwo(250))) << "a failed Encode keeps the value";

  // The check is on magnitude, so the negative counterpart fails the same way.
  MCompactInt negative_too_large = MCompactInt::Sub(MCompactInt(0), too_large);
  EXPECT_EQ(negative_too_large.Encode(), -1);
}

TEST(CompactIntTest, SumsBeyond255BytesComeOutAsZero) {
  // 2039 = 8*254 + 7, so the top bit lands in byte 254: 255 bytes with 0x80 on top. The test
  // expects any carry out of a 255-byte magnitude to give zero.
  const MCompactInt top = PowerOfTwo(2039);  // 255 bytes, highest 0x80
  ASSERT_EQ(top.MagnitudeLength(), 255);
  const MCompactInt all_ones = MCompactInt::Add(top, MCompactInt::Sub(top, MCompactInt(1)));
  ASSERT_EQ(all_ones.MagnitudeLength(), 255);
  for (int i = 0; i < 255; ++i) ASSERT_EQ(all_ones.MagnitudeByte(i), 0xFF);

  EXPECT_TRUE(MCompactInt::Add(top, top).IsZero());
  EXPECT_TRUE(MCompactInt::Add(all_ones, MCompactInt(1)).IsZero());
  EXPECT_TRUE(MCompactInt::Sub(all_ones, MCompactInt(-1)).IsZero());
  MCompactInt negative = MCompactInt::Sub(MCompactInt(0), all_ones);
  EXPECT_TRUE(MCompactInt::Add(negative, MCompactInt(-1)).IsZero());
  // Without a carry out of the top byte the largest value is reached and left.
  EXPECT_TRUE(MCompactInt::Add(all_ones, MCompactInt(0)).Equals(all_ones));
  // Subtracting -1 undoes adding -1 and lands exactly on the largest value, with nothing carried
  // out of the top byte.
  EXPECT_TRUE(MCompactInt::Sub(MCompactInt::Add(all_ones, MCompactInt(-1)), MCompactInt(-1)).Equals(all_ones));
}

// magnitude_length is the byte count the result must have. It catches leading zero bytes left
// behind after a borrow, and carries that fail to grow the magnitude.
struct ArithmeticCase {
  Int128 a;
  char op;
  Int128 b;
  Int128 result;
  int magnitude_length;
};

TEST(CompactIntTest, AdditionAndSubtractionTable) {
  // Example row: -2^100 - 2^100 = -2^101, whose top bit is in byte 101/8 = 12, hence 13 bytes.
  const ArithmeticCase cases[] = {
      {Pow2(56) - 1, '+', 1, Pow2(56), 8},        // leaves the 64-bit path's range
      {0, '-', Pow2(60), -Pow2(60), 8},
      {Pow2(60), '-', Pow2(60), 0, 0},
      {Pow2(64) - 1, '+', 1, Pow2(64), 9},        // carry grows the magnitude
      {Pow2(64), '-', 1, Pow2(64) - 1, 8},        // borrow runs through every byte
      {Pow2(64), '+', -1, Pow2(64) - 1, 8},
      {-Pow2(64), '+', 5, -(Pow2(64) - 5), 8},
      {5, '+', -Pow2(64), -(Pow2(64) - 5), 8},    // b is larger: its sign wins
      {5, '-', Pow2(64), -(Pow2(64) - 5), 8},     // ... flipped for a subtraction
      {-5, '-', -Pow2(64), Pow2(64) - 5, 8},
      {-Pow2(100), '-', Pow2(100), -Pow2(101), 13},
      {Pow2(72) + 255, '-', Pow2(72), 255, 1},    // many high bytes drop away
      {-3, '+', -4, -7, 1},
      {(Pow2(56) - 1), '-', -(Pow2(56) - 1), Pow2(57) - 2, 8},
      {-(Pow2(56) - 1), '+', -(Pow2(56) - 1), -(Pow2(57) - 2), 8},
  };
  for (const ArithmeticCase& c : cases) {
    SCOPED_TRACE(Text(c.a) + " " + c.op + " " + Text(c.b));
    const MCompactInt a = FromInt128(c.a);
    const MCompactInt b = FromInt128(c.b);
    const MCompactInt r = c.op == '+' ? MCompactInt::Add(a, b) : MCompactInt::Sub(a, b);
    EXPECT_EQ(Text(ToInt128(r)), Text(c.result));
    EXPECT_EQ(r.MagnitudeLength(), c.magnitude_length);
    EXPECT_TRUE(r.Equals(FromInt128(c.result)));
    // Add and Sub must not modify their operands.
    EXPECT_EQ(Text(ToInt128(a)), Text(c.a)) << "operands are left alone";
  }
}

TEST(CompactIntTest, ZeroFromEqualMagnitudesEqualsZeroAndEncodesAs00) {
  // Zero reached from equal magnitudes may keep a negative sign flag. It must still compare,
  // convert and encode as plain zero.
  const MCompactInt big = FromInt128(Pow2(60));
  const MCompactInt negative_big = FromInt128(-Pow2(60));
  for (MCompactInt zero : {MCompactInt::Sub(big, big), MCompactInt::Sub(negative_big, negative_big),
                           MCompactInt::Add(negative_big, big)}) {
    EXPECT_TRUE(zero.IsZero());
    EXPECT_TRUE(zero.Equals(MCompactInt(0)));
    EXPECT_TRUE(MCompactInt(0).Equals(zero));
    EXPECT_FALSE(zero.Less(MCompactInt(0)));
    EXPECT_FALSE(MCompactInt(0).Less(zero));
    EXPECT_TRUE(zero.Less(MCompactInt(1)));
    EXPECT_TRUE(MCompactInt(-1).Less(zero));
    EXPECT_EQ(zero.ToInt64(), 0);
    EXPECT_EQ(ToHex(Encoded(zero)), "00");
  }
  // The sign of the larger operand (a's, when equal) stays on the zero.
  EXPECT_TRUE(MCompactInt::Sub(negative_big, negative_big).IsNegative());
  EXPECT_FALSE(MCompactInt::Sub(big, big).IsNegative());
}

TEST(CompactIntTest, AddInt64) {
  MCompactInt value(std::numeric_limits<int64_t>::max());
  // int64 max plus 1 is 2^63, which needs a full 8-byte magnitude beyond the int64 range. Adding
  // max again gives 2^64 - 1, and two additions of the minimum take 2^64 away, leaving -1.
  value.AddInt64(1);
  EXPECT_EQ(value.MagnitudeLength(), 8);
  EXPECT_EQ(Text(ToInt128(value)), Text(Pow2(63)));
  value.AddInt64(std::numeric_limits<int64_t>::max());
  EXPECT_EQ(Text(ToInt128(value)), Text(Pow2(64) - 1));
  value.AddInt64(std::numeric_limits<int64_t>::min());
  value.AddInt64(std::numeric_limits<int64_t>::min());
  EXPECT_EQ(value.ToInt64(), -1);
  value.AddInt64(1);
  EXPECT_TRUE(value.IsZero());
}

TEST(CompactIntTest, ComparisonTable) {
  // Each row gives the expected Less, Greater, GreaterOrEqual and Equals results for a against b.
  // Negative values compare by reversed magnitude.
  const struct {
    Int128 a, b;
    bool less, greater, greater_or_equal, equals;
  } cases[] = {
      {-5, 3, true, false, false, false},
      {-5, -3, true, false, false, false},
      {3, -5, false, true, true, false},
      {0, 0, false, false, true, true},
      {0, -1, false, true, true, false},
      {-1, 0, true, false, false, false},
      {7, 7, false, false, true, true},
      {-7, -7, false, false, true, true},
      {255, 256, true, false, false, false},
      {-256, -255, true, false, false, false},
      {Pow2(70), Pow2(70) + 1, true, false, false, false},
      {-Pow2(70), -(Pow2(70) + 1), false, true, true, false},
      {Pow2(70), -Pow2(70), false, true, true, false},
      {Pow2(56), Pow2(56) - 1, false, true, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(Text(c.a) + " vs " + Text(c.b));
    const MCompactInt a = FromInt128(c.a);
    const MCompactInt b = FromInt128(c.b);
    EXPECT_EQ(a.Less(b), c.less);
    EXPECT_EQ(a.Greater(b), c.greater);
    EXPECT_EQ(a.GreaterOrEqual(b), c.greater_or_equal);
    EXPECT_EQ(a.Equals(b), c.equals);
  }
}

TEST(CompactIntTest, FixedWidthConversionsSaturate) {
  // The table expects ToInt to clamp magnitudes longer than four bytes to plus or minus
  // 2147483647, while a four-byte magnitude is reassembled and may wrap, as 2^31 does. ToInt64
  // behaves the same way at eight bytes.
  const struct {
    Int128 value;
    int32_t to_int;
    int64_t to_int64;
  } cases[] = {
      {0, 0, 0},
      {-1000, -1000, -1000},
      {Pow2(31) - 1, 2147483647, 2147483647},
      {Pow2(31), std::numeric_limits<int32_t>::min(), 2147483648LL},  // four bytes wrap
      {-Pow2(31), std::numeric_limits<int32_t>::min(), -2147483648LL},
      {Pow2(32) + 5, 2147483647, 4294967301LL},
      {Pow2(40), 2147483647, 1LL << 40},
      {-Pow2(40), -2147483647, -(1LL << 40)},
      {Pow2(63), 2147483647, std::numeric_limits<int64_t>::min()},  // eight bytes wrap
      {-Pow2(63), -2147483647, std::numeric_limits<int64_t>::min()},
      {Pow2(64), 2147483647, std::numeric_limits<int64_t>::max()},
      {-Pow2(64), -2147483647, -std::numeric_limits<int64_t>::max()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(Text(c.value));
    const MCompactInt v = FromInt128(c.value);
    EXPECT_EQ(v.ToInt(), c.to_int);
    EXPECT_EQ(v.ToInt64(), c.to_int64);
  }
}

TEST(CompactIntTest, HexStringIsAByteDump) {
  // The expected text lists the magnitude bytes in stored order, lowest first, with no trimming.
  // So 4660 (0x1234) reads "0x3412", 2^31 shows its zero low bytes, and zero prints as "0x0".
  const struct {
    Int128 value;
    const char* text;
  } cases[] = {
      {4660, "0x3412"},   {-4660, "-0x3412"},        {255, "0xFF"},
      {0, "0x0"},         {Pow2(31), "0x00000080"},  {-1, "-0x01"},
      {Pow2(64), "0x000000000000000001"},
  };
  for (const auto& c : cases) EXPECT_EQ(FromInt128(c.value).ToHexString().ToUtf8(), c.text);
}

TEST(CompactIntTest, Checksum) {
  // The expected sums equal the magnitude length, plus one when negative, plus the magnitude
  // bytes. For example, -256 gives 2 + 1 + 0 + 1 = 4.
  const struct {
    Int128 value;
    uint32_t sum;
  } cases[] = {
      {-1, 3}, {0, 0}, {1, 2}, {256, 3}, {-256, 4}, {-(Pow2(64) - 1), 8u + 1u + 8u * 255u},
  };
  for (const auto& c : cases) EXPECT_EQ(FromInt128(c.value).Checksum(), c.sum) << Text(c.value);
}

TEST(CompactIntTest, CopiesAreDeep) {
  // 2^200 takes 26 magnitude bytes. Changing the source afterwards must not show through in the
  // copy or the assigned value, and self-assignment must keep the value.
  MCompactInt big = PowerOfTwo(200);  // beyond the inline storage
  MCompactInt copy(big);
  MCompactInt assigned;
  assigned = big;
  big.AddInt64(1);
  EXPECT_TRUE(copy.Equals(PowerOfTwo(200)));
  EXPECT_TRUE(assigned.Equals(copy));
  EXPECT_FALSE(big.Equals(copy));

  MCompactInt& self = assigned;
  assigned = self;
  EXPECT_TRUE(assigned.Equals(copy));

  MCompactInt moved(std::move(copy));
  EXPECT_TRUE(moved.Equals(PowerOfTwo(200)));
  // Assigning fixed-width integers replaces the earlier wide value entirely.
  moved = int64_t{-12};
  EXPECT_EQ(moved.ToInt64(), -12);
  moved = int32_t{7};
  EXPECT_EQ(moved.ToInt(), 7);
  moved.Clear();
  EXPECT_TRUE(moved.IsZero());
  EXPECT_FALSE(moved.IsNegative());
}

TEST(CompactIntTest, WriteToARefusingStreamFails) {
  VectorStream stream;
  stream.refuse_writes = true;
  MCompactInt value(1000);
  EXPECT_EQ(value.WriteTo(stream), -1);
}

TEST(CompactIntTest, WriteToAFullQueueFails) {
  MQueue queue;
  // The filler leaves room for exactly one byte. A two-byte form must then fail whole, while a
  // one-byte form still fits.
  std::vector<uint8_t> filler(MQueue::kMaxSize - 1);
  ASSERT_EQ(queue.Put(filler.data(), static_cast<int32_t>(filler.size()), true), MQueue::kMaxSize - 1);
  MCompactInt value(1000);  // two bytes, one too many
  EXPECT_EQ(value.WriteToQueue(queue), -1);
  EXPECT_EQ(queue.Size(), MQueue::kMaxSize - 1) << "no header without its tail";
  EXPECT_EQ(MCompactInt(3).WriteToQueue(queue), 1);
}

// Random values on both sides of the 7-byte fast path, against __int128.
TEST(CompactIntTest, ArithmeticMatchesInt128) {
  // A fixed seed makes any failure repeatable. The drawn lengths cluster around seven and eight
  // bytes, where results change representation.
  std::mt19937_64 random(20240611);
  auto draw = [&random]() -> Int128 {
    static const int kLengths[] = {0, 1, 2, 4, 6, 7, 7, 8, 8, 9, 12, 15};
    const int bytes = kLengths[random() % std::size(kLengths)];
    unsigned __int128 m = 0;
    for (int i = 0; i < bytes; ++i) m = (m << 8) | (random() & 0xFF);
    // Sometimes the top byte is forced to 0xFF, which makes carries out of the magnitude more
    // likely. At 15 bytes at most, sums and differences stay within __int128.
    if (bytes > 0 && random() % 4 == 0) m |= static_cast<unsigned __int128>(0xFF) << (8 * (bytes - 1));
    const Int128 v = static_cast<Int128>(m);
    return random() % 2 ? -v : v;
  };
  for (int i = 0; i < 20000; ++i) {
    Int128 x = draw();
    // Equal magnitudes are drawn one time in eight, so that zero results and sign ties are tested
    // often.
    Int128 y = random() % 8 == 0 ? (random() % 2 ? x : -x) : draw();  // equal magnitudes too
    SCOPED_TRACE(Text(x) + " and " + Text(y));
    const MCompactInt a = FromInt128(x);
    const MCompactInt b = FromInt128(y);
    ASSERT_EQ(Text(ToInt128(MCompactInt::Add(a, b))), Text(x + y));
    ASSERT_EQ(Text(ToInt128(MCompactInt::Sub(a, b))), Text(x - y));
    ASSERT_EQ(a.Less(b), x < y);
    ASSERT_EQ(a.Greater(b), x > y);
    ASSERT_EQ(a.Equals(b), x == y);
    ASSERT_EQ(a.GreaterOrEqual(b), x >= y);
  }
}

TEST(CompactIntTest, EncodeDecodeRoundTripsRandomValues) {
  std::mt19937_64 random(77);
  MQueue queue;
  VectorStream stream;
  std::vector<MCompactInt> written;
  for (int i = 0; i < 2000; ++i) {
    // Up to 2^249 with a random magnitude length, built by shifts and adds.
    MCompactInt value(static_cast<int64_t>(random() >> (random() % 64)));
    const int extra = static_cast<int>(random() % 5);
    for (int k = 0; k < extra; ++k) {
      for (int s = 0; s < 46; ++s) value = MCompactInt::Add(value, value);
      value.AddInt64(static_cast<int64_t>(random() >> 1));
    }
    if (random() % 2) value = MCompactInt::Sub(MCompactInt(0), value);
    const int32_t n = value.WriteTo(stream);
    ASSERT_GT(n, 0);
    ASSERT_EQ(value.WriteToQueue(queue), n);
    written.push_back(value);
  }
  // The vector stream holds the same forms back to back as the queue. Rewinding lets ReadFrom walk
  // it alongside the buffer offset.
  stream.Seek(0);
  const std::vector<uint8_t> all = stream.Bytes();
  int32_t offset = 0;
  for (const MCompactInt& expected : written) {
    MCompactInt from_buffer, from_stream, from_queue;
    const int32_t n = from_buffer.ReadFromBuffer(all.data() + offset, static_cast<int32_t>(all.size()) - offset);
    ASSERT_GT(n, 0);
    offset += n;
    ASSERT_EQ(from_stream.ReadFrom(stream), n);
    ASSERT_EQ(from_queue.ReadFromQueue(queue), n);
    ASSERT_TRUE(from_buffer.Equals(expected));
    ASSERT_TRUE(from_stream.Equals(expected));
    ASSERT_TRUE(from_queue.Equals(expected));
  }
  // The buffer offset must end exactly at the end of the bytes, and the queue must be empty, so no
  // form was read with too few or too many bytes.
  EXPECT_EQ(offset, static_cast<int32_t>(all.size()));
  EXPECT_EQ(queue.Size(), 0);
}

}  // namespace

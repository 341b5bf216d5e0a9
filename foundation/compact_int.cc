/*
 * Holds a sign-and-magnitude integer: the little-endian magnitude bytes live in a 16-byte inline
 * buffer or, when longer, in a heap block, and the sign is bit 2 of header_. LoadUnsigned and
 * SetMagnitude drop high zero bytes, so stored lengths are normally minimal, and comparisons and
 * arithmetic rely on that. Add and Sub share Combine, which uses 64-bit arithmetic for short
 * operands and byte-wise carry or borrow for longer ones. Encode packs the magnitude into header_
 * and tail_, and CopyForm copies them out for the stream and queue writers. The readers fill
 * header_ and tail_, then call Decode to rebuild the magnitude.
 */
#include "foundation/compact_int.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "foundation/queues.h"

namespace {

// Values of up to this many magnitude bytes stay below 2^56, so the sum or
// difference of two of them cannot overflow 64-bit arithmetic.
constexpr int kFastPathBytes = 7;

}  // namespace

MCompactInt::MCompactInt(int32_t value) { LoadSigned(value); }
MCompactInt::MCompactInt(int64_t value) { LoadSigned(value); }
MCompactInt::MCompactInt(const MCompactInt& other) { Assign(other); }

MCompactInt& MCompactInt::operator=(const MCompactInt& other) {
  Assign(other);
  return *this;
}

// Members are default-initialised first, so the move assignment starts from an empty,
// inline-stored value.
MCompactInt::MCompactInt(MCompactInt&& other) noexcept { *this = std::move(other); }

MCompactInt& MCompactInt::operator=(MCompactInt&& other) noexcept {
  if (this == &other) return *this;
  // The heap block changes owner, and all of inline_ is copied because the magnitude may sit
  // there. Only the valid prefix of tail_ is copied.
  heap_ = std::move(other.heap_);
  heap_size_ = other.heap_size_;
  std::memcpy(inline_, other.inline_, sizeof(inline_));
  std::memcpy(tail_, other.tail_, other.tail_length_);
  header_ = other.header_;
  magnitude_length_ = other.magnitude_length_;
  tail_length_ = other.tail_length_;
  // Leaves the source as zero; its stale inline_ bytes are never read because its length is 0.
  other.Clear();
  return *this;
}

MCompactInt& MCompactInt::operator=(int32_t value) {
  LoadSigned(value);
  return *this;
}

MCompactInt& MCompactInt::operator=(int64_t value) {
  LoadSigned(value);
  return *this;
}

MCompactInt::~MCompactInt() = default;

void MCompactInt::AssignFileTime(uint32_t low, uint32_t high) {
  // The bits are taken as signed, e.g. high 1, low 2 gives 2^32 + 2, while a high part with its
  // top bit set gives a negative value.
  LoadSigned(static_cast<int64_t>((static_cast<uint64_t>(high) << 32) | low));
}

void MCompactInt::Assign(const MCompactInt& other) {
  if (this == &other) return;
  // May drop a heap block when other fits inline. On allocation failure the value becomes 0 rather
  // than a partial copy.
  if (!ReserveMagnitude(other.magnitude_length_)) {
    Clear();
    return;
  }
  if (other.magnitude_length_ > 0) std::memcpy(Magnitude(), other.Magnitude(), other.magnitude_length_);
  std::memcpy(tail_, other.tail_, other.tail_length_);
  header_ = other.header_;
  magnitude_length_ = other.magnitude_length_;
  tail_length_ = other.tail_length_;
}

void MCompactInt::Clear() {
  heap_.reset();
  heap_size_ = 0;
  header_ = 0;
  magnitude_length_ = 0;
  tail_length_ = 0;
}

// A non-null heap_ means heap storage; ReserveMagnitude drops the heap block whenever the length
// fits inline.
uint8_t* MCompactInt::Magnitude() { return heap_ ? heap_.get() : inline_; }
const uint8_t* MCompactInt::Magnitude() const { return heap_ ? heap_.get() : inline_; }

uint8_t MCompactInt::MagnitudeByte(int i) const {
  return i >= 0 && i < magnitude_length_ ? Magnitude()[i] : 0;
}

// Old bytes are not preserved when storage changes, so every caller writes the whole magnitude
// afterwards. A heap block at least as large is reused.
bool MCompactInt::ReserveMagnitude(int bytes) {
  if (bytes <= kInlineBytes) {
    heap_.reset();
    heap_size_ = 0;
    return true;
  }
  if (heap_size_ >= bytes) return true;
  uint8_t* block = new (std::nothrow) uint8_t[static_cast<size_t>(bytes)];
  if (block == nullptr) return false;
  heap_.reset(block);
  heap_size_ = bytes;
  return true;
}

void MCompactInt::LoadUnsigned(uint64_t magnitude, bool negative) {
  // Clear drops the heap block, and an int64 magnitude needs at most 8 bytes, so inline_ always
  // suffices; the stale tail is discarded too.
  Clear();
  int len = 0;
  // Least significant byte first, stopping at the top non-zero byte: 0x0102 gives {0x02, 0x01} and
  // length 2, and 0 gives length 0.
  while (magnitude != 0) {
    inline_[len++] = static_cast<uint8_t>(magnitude);
    magnitude >>= 8;
  }
  magnitude_length_ = static_cast<uint8_t>(len);
  header_ = negative ? 4 : 0;
}

void MCompactInt::LoadSigned(int64_t value) {
  // Unsigned negation gives the most negative value its magnitude 2^63.
  const bool negative = value < 0;
  // For INT64_MIN, 0 - 2^63 wraps to 2^63 modulo 2^64, which needs 8 bytes.
  const uint64_t magnitude = negative ? 0 - static_cast<uint64_t>(value) : static_cast<uint64_t>(value);
  LoadUnsigned(magnitude, negative);
}

void MCompactInt::SetMagnitude(const uint8_t* bytes, int len, bool negative) {
  while (len > 0 && bytes[len - 1] == 0) --len;
  // Trimming first keeps storage and length minimal.
  if (!ReserveMagnitude(len)) {
    Clear();
    return;
  }
  if (len > 0) std::memcpy(Magnitude(), bytes, static_cast<size_t>(len));
  magnitude_length_ = static_cast<uint8_t>(len);
  header_ = negative ? 4 : 0;
  // Any earlier encoded tail no longer matches the new magnitude.
  tail_length_ = 0;
}

void MCompactInt::Trim() {
  const uint8_t* m = Magnitude();
  while (magnitude_length_ > 0 && m[magnitude_length_ - 1] == 0) --magnitude_length_;
}

int64_t MCompactInt::SmallValue() const {
  const uint8_t* m = Magnitude();
  int64_t value = 0;
  // At most 7 bytes are expected here, so the value stays below 2^56 and neither the shift nor the
  // negation overflows.
  for (int i = magnitude_length_ - 1; i >= 0; --i) value = (value << 8) | m[i];
  return IsNegative() ? -value : value;
}

int MCompactInt::CompareMagnitude(const MCompactInt& a, const MCompactInt& b) {
  // Correct only for trimmed magnitudes, where a longer length means a larger magnitude.
  if (a.magnitude_length_ != b.magnitude_length_) return a.magnitude_length_ < b.magnitude_length_ ? -1 : 1;
  const uint8_t* x = a.Magnitude();
  const uint8_t* y = b.Magnitude();
  for (int i = a.magnitude_length_ - 1; i >= 0; --i) {
    if (x[i] != y[i]) return x[i] < y[i] ? -1 : 1;
  }
  return 0;
}

MCompactInt MCompactInt::Combine(const MCompactInt& a, const MCompactInt& b, bool subtract) {
  MCompactInt result;
  // Both operands are below 2^56, so the sum or difference is below 2^57 in magnitude and
  // LoadSigned re-splits it.
  if (a.magnitude_length_ <= kFastPathBytes && b.magnitude_length_ <= kFastPathBytes) {
    const int64_t x = a.SmallValue();
    const int64_t y = b.SmallValue();
    result.LoadSigned(subtract ? x - y : x + y);
    return result;
  }

  // Signed-magnitude addition: the result takes the larger operand's sign
  // (a's when the magnitudes are equal, which may leave a zero with the
  // sign bit set).
  const bool a_negative = a.IsNegative();
  // Subtracting b is adding b with its sign flipped, so b_negative is b's effective sign.
  const bool b_negative = b.IsNegative() != subtract;
  const bool a_larger = CompareMagnitude(a, b) >= 0;
  const MCompactInt& larger = a_larger ? a : b;
  const MCompactInt& smaller = a_larger ? b : a;
  const uint8_t* small = smaller.Magnitude();
  const int small_len = smaller.magnitude_length_;

  // One spare byte for a final carry out of the top byte.
  uint8_t sum[kMaxMagnitudeBytes + 1];
  int len = larger.magnitude_length_;
  std::memcpy(sum, larger.Magnitude(), static_cast<size_t>(len));
  if (a_negative == b_negative) {
    unsigned carry = 0;
    // The loop stops once the smaller operand is used up and no carry remains, because the copied
    // higher bytes of the larger operand are already right.
    for (int i = 0; i < len && (i < small_len || carry != 0); ++i) {
      const unsigned v = sum[i] + (i < small_len ? small[i] : 0u) + carry;
      sum[i] = static_cast<uint8_t>(v);
      carry = v >> 8;
    }
    if (carry != 0) {
      // 256 magnitude bytes do not fit the length byte: the sum cannot be held.
      if (len == kMaxMagnitudeBytes) return result;
      sum[len++] = static_cast<uint8_t>(carry);
    }
  } else {
    int borrow = 0;
    for (int i = 0; i < len && (i < small_len || borrow != 0); ++i) {
      // No borrow can leave the top byte, because larger has at least the magnitude of smaller.
      // For example, byte 0x00 minus 0x01 gives v = -1, borrow 1, stored 0xFF.
      int v = sum[i] - (i < small_len ? small[i] : 0) - borrow;
      borrow = v < 0 ? 1 : 0;
      sum[i] = static_cast<uint8_t>(v + (borrow << 8));
    }
  }
  // High zero bytes left by the subtraction are trimmed by SetMagnitude.
  result.SetMagnitude(sum, len, a_larger ? a_negative : b_negative);
  return result;
}

MCompactInt MCompactInt::Add(const MCompactInt& a, const MCompactInt& b) { return Combine(a, b, false); }
MCompactInt MCompactInt::Sub(const MCompactInt& a, const MCompactInt& b) { return Combine(a, b, true); }

void MCompactInt::AddInt64(int64_t value) { *this = Add(*this, MCompactInt(value)); }

bool MCompactInt::Less(const MCompactInt& other) const {
  // Handles zeros whose sign bit is set, so any two zeros compare as not less.
  if (IsZero() && other.IsZero()) return false;
  const bool negative = IsNegative();
  if (negative != other.IsNegative()) return negative;
  const int order = CompareMagnitude(*this, other);
  if (order == 0) return false;
  // Among negative values the larger magnitude is the smaller value.
  return negative ? order > 0 : order < 0;
}

// Built from Equals and Less, so the two stay consistent, including for signed zeros.
bool MCompactInt::Greater(const MCompactInt& other) const { return !Equals(other) && !Less(other); }
bool MCompactInt::GreaterOrEqual(const MCompactInt& other) const { return Equals(other) || !Less(other); }

bool MCompactInt::Equals(const MCompactInt& other) const {
  if (magnitude_length_ != other.magnitude_length_) return false;
  // Zeros are equal whatever their sign bits.
  if (magnitude_length_ == 0) return true;
  return IsNegative() == other.IsNegative() && CompareMagnitude(*this, other) == 0;
}

int32_t MCompactInt::ToInt() const {
  if (IsZero()) return 0;
  uint32_t value = 2147483647u;
  if (magnitude_length_ <= 4) {
    const uint8_t* m = Magnitude();
    value = 0;
    // Up to 4 bytes fit uint32_t exactly; longer magnitudes keep the saturated default.
    for (int i = magnitude_length_ - 1; i >= 0; --i) value = (value << 8) | m[i];
  }
  // In unsigned arithmetic: a magnitude of 2^31 or more wraps, as the form
  // it replaces did, instead of overflowing.
  return static_cast<int32_t>(IsNegative() ? 0u - value : value);
}

int64_t MCompactInt::ToInt64() const {
  if (IsZero()) return 0;
  uint64_t value = 9223372036854775807u;
  if (magnitude_length_ <= 8) {
    const uint8_t* m = Magnitude();
    value = 0;
    for (int i = magnitude_length_ - 1; i >= 0; --i) value = (value << 8) | m[i];
  }
  // Eight-byte magnitudes of 2^63 or more wrap in the unsigned negation, as ToInt does.
  return static_cast<int64_t>(IsNegative() ? 0 - value : value);
}

MString MCompactInt::ToHexString() const {
  static constexpr char16_t kDigits[] = u"0123456789ABCDEF";
  // Room for the sign, "0x" and two digits per byte: 3 + 510 units. Zero uses four units and no
  // magnitude bytes.
  char16_t text[3 + 2 * kMaxMagnitudeBytes];
  uint32_t n = 0;
  if (IsNegative()) text[n++] = u'-';
  text[n++] = u'0';
  text[n++] = u'x';
  if (IsZero()) text[n++] = u'0';
  const uint8_t* m = Magnitude();
  // Bytes in storage order, so 0x0102 prints as "0x0201".
  for (int i = 0; i < magnitude_length_; ++i) {
    text[n++] = kDigits[m[i] >> 4];
    text[n++] = kDigits[m[i] & 15];
  }
  return MString::FromUnits(text, n);
}

uint32_t MCompactInt::Checksum() const {
  // For example, -0x0102 gives 2 + 1 + 0x02 + 0x01 = 6.
  uint32_t sum = magnitude_length_ + (IsNegative() ? 1u : 0u);
  const uint8_t* m = Magnitude();
  for (int i = 0; i < magnitude_length_; ++i) sum += m[i];
  return sum;
}

int32_t MCompactInt::Encode() {
  const uint8_t* m = Magnitude();
  const int len = magnitude_length_;
  if (len == 0) {
    // The sign bit is cleared, so a zero with the sign bit set encodes as 00.
    header_ = 0;
    tail_length_ = 0;
    return 1;
  }
  // The header counts at most 31 tail bytes, which hold magnitudes below
  // 2^250: up to 31 bytes, or 32 whose highest byte is below 4.
  if (len > kMaxTailBytes + 1 || (len == kMaxTailBytes + 1 && m[len - 1] >= 4)) {
    tail_length_ = 0;
    return -1;
  }
  int tail_length = 0;
  for (int i = 0; i < len && i < kMaxTailBytes; ++i) {
    // Each tail byte takes bits 2-7 of m[i] and bits 0-1 of m[i+1]. For magnitude 0x0105 ({0x05,
    // 0x01}), tail_[0] is 0x01 | 0x40 = 0x41 and tail_[1] is 0.
    const uint8_t next = i + 1 < len ? static_cast<uint8_t>(m[i + 1] << 6) : 0;
    tail_[i] = static_cast<uint8_t>((m[i] >> 2) | next);
    // Only up to the last non-zero byte counts, so high zero bytes produced by the shift are not
    // written.
    if (tail_[i] != 0) tail_length = i + 1;
  }
  tail_length_ = static_cast<uint8_t>(tail_length);
  // Keeps the current sign bit. For 0x0105, positive, this gives 8 + 0 + 1 = 9, so the form is 09
  // 41.
  header_ = static_cast<uint8_t>(tail_length * 8 + (header_ & 4) + (m[0] & 3));
  return tail_length + 1;
}

bool MCompactInt::Decode() {
  const int t = header_ >> 3;
  // Guards against a header_ changed after the tail was cached.
  if (t != tail_length_) return false;
  // t tail bytes plus the two header bits need at most t + 1 bytes.
  if (!ReserveMagnitude(t + 1)) {
    Clear();
    return false;
  }
  uint8_t* m = Magnitude();
  m[0] = header_ & 3;
  for (int i = 0; i < t; ++i) {
    // m[i] already holds its low bits from m[0] or the previous step. Reversing 09 41 gives m[0] =
    // 1 | 0x04 = 0x05 and m[1] = 0x41 >> 6 = 1.
    m[i] = static_cast<uint8_t>(m[i] | (tail_[i] << 2));
    m[i + 1] = static_cast<uint8_t>(tail_[i] >> 6);
  }
  // Trimming every zero byte, not just one, also normalises a tail that
  // came with zero bytes at its high end.
  magnitude_length_ = static_cast<uint8_t>(t + 1);
  Trim();
  return true;
}

int32_t MCompactInt::ReadFromBuffer(const unsigned char* data, int32_t length) {
  if (data == nullptr || length < 1) return 0;
  const uint8_t header = data[0];
  const int t = header >> 3;
  // Returns before any field is written, so a short buffer leaves the value untouched.
  if (length < t + 1) return 0;
  header_ = header;
  tail_length_ = static_cast<uint8_t>(t);
  if (t > 0) std::memcpy(tail_, data + 1, static_cast<size_t>(t));
  // t matches tail_length_ here, so Decode fails only when storage cannot be had.
  return Decode() ? t + 1 : -1;
}

int32_t MCompactInt::ReadFrom(MBaseStream& stream) {
  // t comes from 5 header bits, so at most 31 tail bytes follow.
  uint8_t form[1 + kMaxTailBytes];
  if (stream.Read(form, 1) != 1) return 0;
  const int t = form[0] >> 3;
  if (t > 0 && stream.Read(form + 1, t) != t) return 0;
  return ReadFromBuffer(form, t + 1);
}

void MCompactInt::CopyForm(uint8_t* form) const {
  form[0] = header_;
  if (tail_length_ > 0) std::memcpy(form + 1, tail_, tail_length_);
}

int32_t MCompactInt::WriteTo(MBaseStream& stream) {
  // Encode must run before CopyForm, because it refreshes header_ and tail_ from the current
  // magnitude.
  const int32_t size = Encode();
  if (size < 0) return -1;
  uint8_t form[1 + kMaxTailBytes];
  CopyForm(form);
  return stream.Write(form, size) ? size : -1;
}

int32_t MCompactInt::ReadFromQueue(MQueue& queue) {
  // Held across look and take: no other thread may consume or prepend in
  // between, or the bytes removed would not be the bytes decoded.
  MAutoLock guard(queue.Lock());
  const int32_t result = ReadFromBuffer(queue.Data(), queue.Size());
  // A result of 0 or -1 leaves the queue as it was.
  if (result > 0) queue.Get(nullptr, result, true);
  return result;
}

int32_t MCompactInt::WriteToQueue(MQueue& queue) {
  const int32_t size = Encode();
  if (size < 0) return -1;
  uint8_t form[1 + kMaxTailBytes];
  CopyForm(form);
  // A Put that takes fewer bytes than the form counts as failure.
  return queue.Put(form, size, true) == size ? size : -1;
}

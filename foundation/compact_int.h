// MCompactInt: a signed integer of up to 255 magnitude bytes in
// sign-and-magnitude form, with the compact serialised form used for file
// sizes, offsets, file times and the split-buffer counters.
//
// Compact form (frozen; embedded in variants, file records and frames):
//   byte 0   header: bits 7-3 = t, the tail length (0..31); bit 2 = sign
//            (1 negative); bits 1-0 = the two lowest bits of the magnitude
//   1..t     tail: the magnitude shifted right by 2, little-endian, with no
//            zero bytes at its high end
// Zero is the single byte 00; magnitudes of 2^250 and more have no form.
// The decoders also accept a tail with zero bytes at its high end (never
// written by Encode) and normalise it: the value is the same as that of the
// canonical form, and the whole form is consumed.
//
// A plain value, not synchronised. Values below 2^56 (everything the
// programs count) are added and subtracted in 64-bit arithmetic.
#pragma once

#include <cstdint>
#include <memory>

#include "foundation/mstring.h"

class MQueue;

class MCompactInt {
 public:
  static constexpr int kMaxMagnitudeBytes = 255;
  static constexpr int kMaxTailBytes = 31;

  MCompactInt() = default;
  MCompactInt(int32_t value);  // NOLINT: implicit like the integers it holds
  MCompactInt(int64_t value);  // NOLINT
  MCompactInt(const MCompactInt& other);
  MCompactInt& operator=(const MCompactInt& other);
  MCompactInt(MCompactInt&& other) noexcept;
  MCompactInt& operator=(MCompactInt&& other) noexcept;
  MCompactInt& operator=(int32_t value);
  MCompactInt& operator=(int64_t value);
  ~MCompactInt();

  // A FILETIME: high part x 2^32 + low part, taken as signed.
  void AssignFileTime(uint32_t low, uint32_t high);
  void Assign(const MCompactInt& other);
  void Clear();

  // a + b and a - b. A result that would need more than 255 magnitude bytes
  // cannot be held and comes out as 0 (as does one whose storage cannot be
  // had). Equal magnitudes of opposite signs beyond 7 bytes may give a zero
  // with the sign bit set; it equals 0 everywhere and encodes as 00.
  static MCompactInt Add(const MCompactInt& a, const MCompactInt& b);
  static MCompactInt Sub(const MCompactInt& a, const MCompactInt& b);
  void AddInt64(int64_t value);

  bool Less(const MCompactInt& other) const;
  bool Greater(const MCompactInt& other) const;
  bool GreaterOrEqual(const MCompactInt& other) const;
  bool Equals(const MCompactInt& other) const;

  // Saturating: more than 4 (8) magnitude bytes give the largest value,
  // negated for negative values.
  int32_t ToInt() const;
  int64_t ToInt64() const;
  // "0x" / "-0x" and two uppercase digits per magnitude byte, least
  // significant byte first (a byte dump); "0x0" for zero.
  MString ToHexString() const;
  // Magnitude length + sign bit + the sum of the magnitude bytes.
  uint32_t Checksum() const;

  bool IsZero() const { return magnitude_length_ == 0; }
  bool IsNegative() const { return (header_ & 4) != 0; }
  uint8_t MagnitudeLength() const { return magnitude_length_; }
  // Magnitude byte i (little-endian), 0 <= i < MagnitudeLength().
  uint8_t MagnitudeByte(int i) const;

  // Builds the compact form; its size (1 + t), or -1 when the magnitude is
  // 2^250 or more (no compact form; the value is kept).
  int32_t Encode();
  // Rebuilds the magnitude from the header and tail last read or encoded;
  // false when the header's tail length disagrees with the tail.
  bool Decode();
  // Bytes consumed (1 + t); 0 when data is null or fewer than 1 + t bytes are
  // there (more input is needed: nothing consumed, the value unchanged); -1
  // when the bytes cannot be decoded.
  [[nodiscard]] int32_t ReadFromBuffer(const unsigned char* data, int32_t length);
  // 1 + t; 0 when the header or tail could not be read completely (the value
  // unchanged; the stream has moved past what it delivered); -1 when
  // decoding fails.
  [[nodiscard]] int32_t ReadFrom(MBaseStream& stream);
  // Writes the form in one stream write: 1 + t, or -1 (nothing written) when
  // Encode fails, -1 when the stream refuses the bytes.
  int32_t WriteTo(MBaseStream& stream);
  // Under the queue's lock: decodes from the front and removes exactly the
  // bytes consumed; 0 leaves the queue unchanged.
  [[nodiscard]] int32_t ReadFromQueue(MQueue& queue);
  // Appends the whole form in one Put, so that producers on other threads
  // cannot slip bytes between header and tail: 1 + t, or -1 (nothing
  // appended) when Encode fails or the queue refuses the bytes.
  int32_t WriteToQueue(MQueue& queue);

 private:
  // Magnitude storage: inline for up to kInlineBytes, on the heap beyond.
  static constexpr int kInlineBytes = 16;
  uint8_t* Magnitude();
  const uint8_t* Magnitude() const;
  bool ReserveMagnitude(int bytes);  // keeps nothing; false on failure
  void LoadUnsigned(uint64_t magnitude, bool negative);
  void LoadSigned(int64_t value);
  // Takes len bytes (zero bytes at the high end are dropped); the value
  // becomes 0 when memory runs out.
  void SetMagnitude(const uint8_t* bytes, int len, bool negative);
  void Trim();  // drops zero bytes from the high end
  // Values of up to 7 magnitude bytes as a signed 64-bit integer.
  int64_t SmallValue() const;
  // -1, 0 or 1 as |a| is below, equal to or above |b|.
  static int CompareMagnitude(const MCompactInt& a, const MCompactInt& b);
  static MCompactInt Combine(const MCompactInt& a, const MCompactInt& b, bool subtract);
  // The compact form (header, then tail) after a successful Encode.
  void CopyForm(uint8_t* form) const;

  uint8_t inline_[kInlineBytes] = {};
  std::unique_ptr<uint8_t[]> heap_;  // used when the magnitude is longer
  int heap_size_ = 0;
  uint8_t tail_[kMaxTailBytes] = {};  // the compact tail, a cache of Encode and the decoders
  uint8_t header_ = 0;
  uint8_t magnitude_length_ = 0;
  uint8_t tail_length_ = 0;
};

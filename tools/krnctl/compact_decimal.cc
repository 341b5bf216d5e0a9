#include "tools/krnctl/compact_decimal.h"

#include <algorithm>
#include <cstdint>
#include <vector>

namespace krnctl {

namespace {

// 2^250 has 76 decimal digits; anything longer is too large before any
// arithmetic, which also keeps the quadratic conversion below short.
constexpr size_t kMaxDigits = 76;
// The compact form's tail is at most 31 bytes of the magnitude shifted right
// by 2, so the magnitude fits in 32 bytes with the top one below 4.
constexpr size_t kMaxMagnitudeBytes = 32;

void TrimHighZeros(std::vector<uint8_t>& bytes) {
  while (!bytes.empty() && bytes.back() == 0) bytes.pop_back();
}

}  // namespace

std::string CompactToDecimal(const MCompactInt& value) {
  std::vector<uint8_t> magnitude(value.MagnitudeLength());
  for (int i = 0; i < value.MagnitudeLength(); ++i) magnitude[static_cast<size_t>(i)] = value.MagnitudeByte(i);
  TrimHighZeros(magnitude);

  std::string digits;  // least significant first
  while (!magnitude.empty()) {
    unsigned remainder = 0;
    for (size_t i = magnitude.size(); i-- > 0;) {
      const unsigned current = remainder * 256 + magnitude[i];
      magnitude[i] = static_cast<uint8_t>(current / 10);
      remainder = current % 10;
    }
    digits.push_back(static_cast<char>('0' + remainder));
    TrimHighZeros(magnitude);
  }
  if (digits.empty()) digits = "0";
  if (value.IsNegative()) digits.push_back('-');
  std::reverse(digits.begin(), digits.end());
  return digits;
}

bool DecimalToCompact(std::string_view text, MCompactInt& value, std::string& error) {
  const bool negative = !text.empty() && text.front() == '-';
  std::string_view digits = negative ? text.substr(1) : text;
  if (digits.empty() || !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    error = "is not a decimal number (an optional \"-\" and digits)";
    return false;
  }
  digits.remove_prefix(std::min(digits.find_first_not_of('0'), digits.size()));
  const std::string too_large = "is too large: compact integers hold magnitudes below 2^250";
  if (digits.size() > kMaxDigits) {
    error = too_large;
    return false;
  }

  std::vector<uint8_t> magnitude;  // little-endian
  for (char c : digits) {
    unsigned carry = static_cast<unsigned>(c - '0');
    for (uint8_t& byte : magnitude) {
      const unsigned current = byte * 10u + carry;
      byte = static_cast<uint8_t>(current & 0xFF);
      carry = current >> 8;
    }
    if (carry != 0) magnitude.push_back(static_cast<uint8_t>(carry));
  }
  if (magnitude.size() > kMaxMagnitudeBytes || (magnitude.size() == kMaxMagnitudeBytes && magnitude.back() >= 4)) {
    error = too_large;
    return false;
  }

  // The compact form, built here and decoded by the class itself: the
  // header's low two bits and the tail (magnitude >> 2) without zero bytes at
  // its high end.
  std::vector<uint8_t> tail;
  for (size_t i = 0; i < magnitude.size(); ++i) {
    const unsigned next = i + 1 < magnitude.size() ? magnitude[i + 1] : 0;
    tail.push_back(static_cast<uint8_t>((magnitude[i] >> 2) | ((next & 3) << 6)));
  }
  TrimHighZeros(tail);
  const bool signed_value = negative && !magnitude.empty();
  std::vector<uint8_t> form;
  form.push_back(static_cast<uint8_t>((tail.size() << 3) | (signed_value ? 4u : 0u) |
                                      (magnitude.empty() ? 0u : magnitude[0] & 3u)));
  form.insert(form.end(), tail.begin(), tail.end());

  MCompactInt decoded;
  if (decoded.ReadFromBuffer(form.data(), static_cast<int32_t>(form.size())) != static_cast<int32_t>(form.size())) {
    error = "cannot be held as a compact integer";
    return false;
  }
  value = decoded;
  return true;
}

}  // namespace krnctl

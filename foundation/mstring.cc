#include "foundation/mstring.h"

#include <algorithm>
#include <atomic>
#include <bit>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <cwctype>
#include <limits>
#include <mutex>
#include <new>

#include "platform/platform.h"

namespace {

constexpr char16_t kEmptyText[1] = {0};

// Lengths stay below this so that Length() + 1 units always fit the
// unsigned 32-bit count and the size arithmetic cannot wrap.
constexpr uint64_t kMaxUnits = std::numeric_limits<uint32_t>::max() - 1;

std::atomic<bool> locale_ready{false};

// The process locale is chosen once, by the first string: ToLower and
// FromDouble must follow one locale for the whole life of the process. The
// flag keeps the common path to one load; call_once makes a racing first use
// from two threads safe, which the original single-threaded start-up did not
// need to worry about.
void EnsureLocale() {
  if (locale_ready.load(std::memory_order_acquire)) return;
  static std::once_flag once;
  std::call_once(once, [] {
    platform::InitUserLocale();
    locale_ready.store(true, std::memory_order_release);
  });
}

// Allocation failure is a result here, never an exception: the caller
// turns a null buffer into an empty string.
std::unique_ptr<char16_t[]> NewUnits(uint64_t count) {
  if (count == 0 || count > kMaxUnits + 1) return nullptr;
  try {
    return std::unique_ptr<char16_t[]>(new char16_t[count]);
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}

bool IsDigit(char16_t c) { return c >= u'0' && c <= u'9'; }
bool IsHexLetter(char16_t c) { return (c >= u'a' && c <= u'f') || (c >= u'A' && c <= u'F'); }
bool IsBlank(char16_t c) { return c == u' ' || c == u'\t'; }
bool IsTrimmed(char16_t c) { return c == 0 || c == u'\t' || c == u'\n' || c == u'\r' || c == u' '; }

// The parsers read "up to the terminator": an embedded zero unit ends the
// text just as the end of the buffer does.
size_t TextEnd(const char16_t* s, uint32_t length) {
  size_t n = 0;
  while (n < length && s[n] != 0) ++n;
  return n;
}

// Serialised text is UTF-16LE whatever the host's byte order.
void SwapToLittleEndian(char16_t* units, size_t count) {
  if constexpr (std::endian::native == std::endian::big) {
    for (size_t i = 0; i < count; ++i)
      units[i] = static_cast<char16_t>((units[i] >> 8) | (units[i] << 8));
  }
}

int64_t ParseInt64(const char16_t* s, size_t n) {
  size_t i = 0;
  while (i < n && !IsDigit(s[i]) && s[i] != u'+' && s[i] != u'-') ++i;
  if (i >= n) return 0;
  bool negative = false;
  if (s[i] == u'+' || s[i] == u'-') {
    negative = s[i] == u'-';
    ++i;
    while (i < n && IsBlank(s[i])) ++i;
    if (i >= n || !IsDigit(s[i])) return 0;
  }
  uint64_t base = 10;
  if (i + 1 < n && s[i] == u'0' && (s[i + 1] == u'x' || s[i + 1] == u'X')) {
    base = 16;
    i += 2;
  }
  size_t first = i;
  while (i < n && (IsDigit(s[i]) || (base == 16 && IsHexLetter(s[i])))) ++i;
  // Wrapping unsigned arithmetic: twenty nines come out modulo 2^64, as the
  // peer's 64-bit accumulation gives them.
  uint64_t value = 0;
  uint64_t multiplier = 1;
  for (size_t k = i; k > first; --k) {
    char16_t c = s[k - 1];
    uint64_t digit = IsDigit(c) ? c - u'0' : (c >= u'a' ? c - u'a' + 10 : c - u'A' + 10);
    value += digit * multiplier;
    multiplier *= base;
  }
  if (negative) value = 0 - value;
  return static_cast<int64_t>(value);
}

double DigitValue(char16_t c) { return IsDigit(c) ? static_cast<double>(c - u'0') : 0.0; }

double ParseDouble(const char16_t* s, size_t n) {
  auto starts_number = [](char16_t c) { return IsDigit(c) || c == u'.' || c == u','; };
  size_t i = 0;
  while (i < n && !starts_number(s[i]) && s[i] != u'+' && s[i] != u'-') ++i;
  if (i >= n) return 0.0;
  bool negative = false;
  if (s[i] == u'+' || s[i] == u'-') {
    negative = s[i] == u'-';
    ++i;
    while (i < n && IsBlank(s[i])) ++i;
    if (i >= n || !starts_number(s[i])) return 0.0;
  }
  if (i + 1 < n && s[i] == u'0' && (s[i + 1] == u'x' || s[i + 1] == u'X'))
    return static_cast<double>(ParseInt64(s, n));

  // Signed indices: the end may move in front of the number's start.
  const int64_t start = static_cast<int64_t>(i);
  int64_t separator = -1;
  int64_t exponent_mark = -1;
  int64_t exponent_sign = -1;
  int64_t pos = start;
  for (; pos < static_cast<int64_t>(n); ++pos) {
    char16_t c = s[pos];
    if (IsDigit(c)) continue;
    if ((c == u'.' || c == u',') && separator < 0) {
      separator = pos;
    } else if ((c == u'e' || c == u'E') && exponent_mark < 0) {
      exponent_mark = pos;
    } else if ((c == u'+' || c == u'-') && exponent_mark >= 0 && exponent_sign < 0) {
      exponent_sign = pos;
    } else {
      break;
    }
  }
  int64_t end = pos - 1;

  // The exponent is accumulated as a double so that an absurdly long digit
  // run saturates to infinity (and the result to inf or 0) instead of
  // overflowing an integer.
  double exponent = 0.0;
  if (exponent_mark >= 0) {
    int64_t stop = exponent_sign >= 0 ? exponent_sign : exponent_mark;
    double multiplier = 1.0;
    for (int64_t k = end; k > stop; --k) {
      double digit = DigitValue(s[k]);
      if (digit != 0.0) exponent += digit * multiplier;
      multiplier *= 10.0;
    }
    if (exponent_sign >= 0 && s[exponent_sign] == u'-') exponent = -exponent;
    end = exponent_mark - 1;
  }

  double fraction = 0.0;
  if (separator >= 0) {
    double factor = 0.1;
    for (int64_t k = separator + 1; k <= end; ++k) {
      fraction += DigitValue(s[k]) * factor;
      factor *= 0.1;
    }
    end = separator - 1;
  }

  double value = 0.0;
  double multiplier = 1.0;
  for (int64_t k = end; k >= start; --k) {
    value += DigitValue(s[k]) * multiplier;
    multiplier *= 10.0;
  }
  value += fraction;
  if (negative) value = -value;
  if (exponent != 0.0) value *= std::pow(10.0, exponent);
  return value;
}

}  // namespace

uint32_t WideLength(const char16_t* text) {
  if (text == nullptr) return 0;
  uint32_t n = 0;
  while (text[n] != 0) ++n;
  return n;
}

// ---------------------------------------------------------------- lifetime

MString::MString() { EnsureLocale(); }

MString::MString(const char16_t* text) {
  EnsureLocale();
  SetUnits(text, WideLength(text));
}

MString::MString(const char* ansi) { AssignAnsi(ansi); }

MString::MString(const MString& other) { SetUnits(other.text_.get(), other.length_); }

MString::MString(MString&& other) noexcept
    : text_(std::move(other.text_)), length_(other.length_) {
  other.length_ = 0;
}

MString& MString::operator=(const MString& other) {
  Assign(other);
  return *this;
}

MString& MString::operator=(MString&& other) noexcept {
  if (this != &other) {
    text_ = std::move(other.text_);
    length_ = other.length_;
    other.length_ = 0;
  }
  return *this;
}

MString::~MString() = default;

void MString::SetUnits(const char16_t* units, uint32_t count) {
  if (units == nullptr || count == 0) {
    text_.reset();
    length_ = 0;
    return;
  }
  // Copy before letting go of the old buffer: units may point into it.
  std::unique_ptr<char16_t[]> fresh = NewUnits(static_cast<uint64_t>(count) + 1);
  if (!fresh) {
    text_.reset();
    length_ = 0;
    return;
  }
  std::memcpy(fresh.get(), units, static_cast<size_t>(count) * sizeof(char16_t));
  fresh[count] = 0;
  text_ = std::move(fresh);
  length_ = count;
}

// ---------------------------------------------------------------- conversions

MString MString::FromUtf8(std::string_view utf8) {
  MString result;
  try {
    std::u16string units = platform::Utf8ToUtf16(utf8);
    if (units.size() <= kMaxUnits)
      result.SetUnits(units.data(), static_cast<uint32_t>(units.size()));
  } catch (const std::bad_alloc&) {
  }
  return result;
}

MString MString::FromUnits(const char16_t* units, uint32_t count) {
  MString result;
  result.SetUnits(units, count);
  return result;
}

std::string MString::ToUtf8() const {
  try {
    return platform::Utf16ToUtf8(View());
  } catch (const std::bad_alloc&) {
    return std::string();
  }
}

void MString::Assign(const MString& other) {
  if (this == &other) return;
  SetUnits(other.text_.get(), other.length_);
}

void MString::Assign(const char16_t* text) {
  if (text != nullptr && text == text_.get()) return;
  SetUnits(text, WideLength(text));
}

// Narrow ("ANSI") text. On Linux the system code page is UTF-8, so narrow
// text is decoded as UTF-8, exactly: ASCII (all the programs pass this way:
// dotted addresses, fixed words, formatted numbers) gives one unit per byte,
// and anything else is decoded rather than mangled byte by byte, with bytes
// that are not valid UTF-8 kept as the escape units the file-name boundary
// uses.
void MString::AssignAnsi(const char* ansi) {
  if (ansi == nullptr) {
    SetUnits(nullptr, 0);
    return;
  }
  MString converted = FromUtf8(ansi);
  *this = std::move(converted);
}

const char16_t* MString::CStr() const { return text_ ? text_.get() : kEmptyText; }

// ---------------------------------------------------------------- editing

void MString::Append(const MString& other) { AppendUnits(other.text_.get(), other.length_); }

void MString::Append(const char16_t* text) { AppendUnits(text, WideLength(text)); }

void MString::AppendUnits(const char16_t* units, uint32_t count) {
  if (units == nullptr || count == 0) return;
  // Copy both parts before letting go of the old buffer: units may point
  // into it (a string appended to itself).
  uint64_t total = static_cast<uint64_t>(length_) + count;
  std::unique_ptr<char16_t[]> fresh = total <= kMaxUnits ? NewUnits(total + 1) : nullptr;
  if (!fresh) {
    SetUnits(nullptr, 0);
    return;
  }
  if (length_ != 0) std::memcpy(fresh.get(), text_.get(), static_cast<size_t>(length_) * sizeof(char16_t));
  std::memcpy(fresh.get() + length_, units, static_cast<size_t>(count) * sizeof(char16_t));
  fresh[total] = 0;
  text_ = std::move(fresh);
  length_ = static_cast<uint32_t>(total);
}

void MString::AppendChar(char16_t unit) {
  if (unit == 0) return;
  AppendUnits(&unit, 1);
}

MString MString::SubStr(uint32_t start, uint32_t count) const {
  if (count == 0 || start >= length_) return MString();
  uint64_t end = std::min<uint64_t>(length_, static_cast<uint64_t>(start) + count);
  return FromUnits(text_.get() + start, static_cast<uint32_t>(end - start));
}

MString MString::Trim() const {
  uint32_t first = 0;
  while (first < length_ && IsTrimmed(text_[first])) ++first;
  if (first == length_) return MString();
  uint32_t last = length_ - 1;
  while (IsTrimmed(text_[last])) --last;
  // Built as terminated text: an embedded zero unit ends the result.
  uint32_t end = first;
  while (end <= last && text_[end] != 0) ++end;
  return FromUnits(text_.get() + first, end - first);
}

void MString::ToLower() {
  EnsureLocale();
  for (uint32_t i = 0; i < length_; ++i) {
    wint_t lower = std::towlower(static_cast<wint_t>(text_[i]));
    // A mapping outside the 16-bit range cannot be stored in one unit.
    if (lower <= 0xFFFF) text_[i] = static_cast<char16_t>(lower);
  }
}

MString MString::Replace(const MString& pattern, const MString& replacement, bool all) const {
  // An empty pattern would match everywhere without advancing: the text is
  // returned unchanged.
  if (pattern.length_ == 0 || pattern.length_ > length_) return *this;
  try {
    std::u16string result;
    const char16_t* s = text_.get();
    const size_t plen = pattern.length_;
    const size_t limit = length_ - plen;
    size_t last = 0;
    for (size_t p = 0; p <= limit;) {
      if (std::memcmp(s + p, pattern.text_.get(), plen * sizeof(char16_t)) == 0) {
        result.append(s + last, p - last);
        result.append(replacement.View());
        last = p + plen;
        if (!all) break;
        p += plen;
      } else {
        ++p;
      }
    }
    result.append(s + last, length_ - last);
    if (result.size() > kMaxUnits) return MString();
    return FromUnits(result.data(), static_cast<uint32_t>(result.size()));
  } catch (const std::bad_alloc&) {
    return MString();
  }
}

// ---------------------------------------------------------------- search

int32_t MString::Find(const MString& pattern, uint32_t from) const {
  if (length_ == 0 || pattern.length_ == 0) return -1;
  if (static_cast<uint64_t>(length_) < static_cast<uint64_t>(from) + pattern.length_) return -1;
  const size_t bytes = static_cast<size_t>(pattern.length_) * sizeof(char16_t);
  for (uint32_t p = from; p <= length_ - pattern.length_; ++p) {
    if (std::memcmp(text_.get() + p, pattern.text_.get(), bytes) == 0) return static_cast<int32_t>(p);
  }
  return -1;
}

bool MString::Equals(const MString& other) const {
  return length_ == other.length_ &&
         (length_ == 0 || std::memcmp(text_.get(), other.text_.get(), length_ * sizeof(char16_t)) == 0);
}

bool MString::Equals(const char16_t* text) const {
  return length_ == WideLength(text) &&
         (length_ == 0 || std::memcmp(text_.get(), text, length_ * sizeof(char16_t)) == 0);
}

int32_t MString::Compare(const MString& other) const {
  if (length_ == 0 && other.length_ == 0) return 0;
  if (length_ == 0) return -1;
  if (other.length_ == 0) return 1;
  const uint32_t common = std::min(length_, other.length_);
  for (uint32_t i = 0; i < common; ++i) {
    if (text_[i] != other.text_[i])
      return static_cast<int32_t>(text_[i]) - static_cast<int32_t>(other.text_[i]);
  }
  // Clamped rather than wrapped, so the sign stays right for any length.
  int64_t diff = static_cast<int64_t>(length_) - static_cast<int64_t>(other.length_);
  if (diff > std::numeric_limits<int32_t>::max()) return std::numeric_limits<int32_t>::max();
  if (diff < std::numeric_limits<int32_t>::min()) return std::numeric_limits<int32_t>::min();
  return static_cast<int32_t>(diff);
}

// ---------------------------------------------------------------- numbers

MString MString::FromInt64(int64_t value) {
  char16_t digits[24];
  size_t pos = sizeof(digits) / sizeof(digits[0]);
  // The magnitude in unsigned arithmetic: -INT64_MIN does not fit int64_t.
  uint64_t magnitude = value < 0 ? 0 - static_cast<uint64_t>(value) : static_cast<uint64_t>(value);
  do {
    digits[--pos] = static_cast<char16_t>(u'0' + magnitude % 10);
    magnitude /= 10;
  } while (magnitude != 0);
  if (value < 0) digits[--pos] = u'-';
  return FromUnits(digits + pos, static_cast<uint32_t>(sizeof(digits) / sizeof(digits[0]) - pos));
}

// printf's %.10g is gcvt's rule with ten significant digits, and like gcvt
// it writes the decimal separator of the process locale.
MString MString::FromDouble(double value) {
  EnsureLocale();
  char text[64];
  std::snprintf(text, sizeof(text), "%.10g", value);
  return MString(text);
}

int64_t MString::ToInt64() const {
  if (length_ == 0) return 0;
  return ParseInt64(text_.get(), TextEnd(text_.get(), length_));
}

double MString::ToDouble() const {
  if (length_ == 0) return 0.0;
  return ParseDouble(text_.get(), TextEnd(text_.get(), length_));
}

bool MString::IsInteger(bool hex) const {
  uint32_t first = 0;
  uint32_t end = length_;
  while (first < end && IsBlank(text_[first])) ++first;
  while (end > first && IsBlank(text_[end - 1])) --end;
  bool hex_mode = false;
  if (hex && end - first >= 2 && text_[first] == u'0' && (text_[first + 1] == u'x' || text_[first + 1] == u'X')) {
    hex_mode = true;
    first += 2;
  }
  bool digit_seen = false;
  for (uint32_t i = first; i < end; ++i) {
    char16_t c = text_[i];
    if (IsDigit(c)) {
      digit_seen = true;
    } else if ((c == u'+' || c == u'-') && i == first) {
    } else if (hex_mode && IsHexLetter(c)) {
    } else {
      return false;
    }
  }
  // Hex letters are accepted but do not count as digits.
  return digit_seen;
}

bool MString::IsReal() const {
  uint32_t first = 0;
  uint32_t end = length_;
  while (first < end && IsBlank(text_[first])) ++first;
  while (end > first && IsBlank(text_[end - 1])) --end;
  bool digit_seen = false;
  bool separator_seen = false;
  int64_t exponent_at = -1;
  for (uint32_t i = first; i < end; ++i) {
    const char16_t c = text_[i];
    const int64_t pos = i - first;
    if (IsDigit(c)) {
      digit_seen = true;
    } else if ((c == u'+' || c == u'-') && (pos == 0 || (exponent_at >= 0 && pos == exponent_at + 1))) {
    } else if ((c == u'.' || c == u',') && !separator_seen) {
      separator_seen = true;
    } else if ((c == u'e' || c == u'E') && exponent_at < 0 && pos != 0) {
      exponent_at = pos;
    } else {
      return false;
    }
  }
  return digit_seen;
}

// ---------------------------------------------------------------- serialisation

bool MString::WriteTo(MBaseStream& stream) const {
  // n = (Length + 1) * 2 must fit the signed 32-bit field.
  if (length_ > static_cast<uint32_t>(std::numeric_limits<int32_t>::max() / 2 - 1)) return false;
  const int32_t n = length_ == 0 ? 0 : static_cast<int32_t>((length_ + 1) * 2);
  const uint32_t un = static_cast<uint32_t>(n);
  const unsigned char field[4] = {static_cast<unsigned char>(un), static_cast<unsigned char>(un >> 8),
                                  static_cast<unsigned char>(un >> 16), static_cast<unsigned char>(un >> 24)};
  if (!stream.Write(field, 4)) return false;
  if (n == 0) return true;
  // The body's result counts too: a length field without its text is not a
  // written string.
  if constexpr (std::endian::native == std::endian::little) {
    return stream.Write(text_.get(), n);
  } else {
    std::unique_ptr<char16_t[]> copy = NewUnits(static_cast<uint64_t>(length_) + 1);
    if (!copy) return false;
    std::memcpy(copy.get(), text_.get(), static_cast<size_t>(n));
    SwapToLittleEndian(copy.get(), length_ + 1);
    return stream.Write(copy.get(), n);
  }
}

bool MString::ReadFrom(MBaseStream& stream) {
  SetUnits(nullptr, 0);
  unsigned char field[4];
  if (stream.Read(field, 4) != 4) return false;
  const int32_t n = static_cast<int32_t>(static_cast<uint32_t>(field[0]) | static_cast<uint32_t>(field[1]) << 8 |
                                         static_cast<uint32_t>(field[2]) << 16 |
                                         static_cast<uint32_t>(field[3]) << 24);
  if (n < 0 || n >= kMaxBodyBytes) return false;
  if (n == 0) return true;
  // Never allocate for bytes the stream cannot deliver: when it knows how
  // much is left and that is short of n, the read would be short anyway.
  const int64_t position = stream.Position();
  const int64_t size = stream.Size();
  if (position >= 0 && size >= 0 && size - position < n) return false;

  // ceil(n / 2) units hold all n bytes; in the usual body (even n, the last
  // unit zero) that is already the exact Length() + 1.
  const uint32_t units = (static_cast<uint32_t>(n) + 1) / 2;
  std::unique_ptr<char16_t[]> buffer = NewUnits(units);
  if (!buffer) return false;
  buffer[units - 1] = 0;
  if (stream.Read(buffer.get(), n) != n) return false;
  const uint32_t whole = static_cast<uint32_t>(n) / 2;
  SwapToLittleEndian(buffer.get(), whole);
  uint32_t length = 0;
  while (length < whole && buffer[length] != 0) ++length;
  if (length == 0) return true;
  if (length + 1 == units) {
    buffer[length] = 0;
    text_ = std::move(buffer);
    length_ = length;
    return true;
  }
  SetUnits(buffer.get(), length);
  return length_ == length;
}

uint32_t MString::Checksum() const {
  uint32_t sum = length_;
  for (uint32_t i = 0; i < length_; ++i) sum += i + text_[i];
  return sum;
}

// ---------------------------------------------------------------- concatenation

MString operator+(const MString& left, const MString& right) {
  MString result(left);
  result.Append(right);
  return result;
}

MString operator+(const MString& left, const char16_t* right) {
  MString result(left);
  result.Append(right);
  return result;
}

MString operator+(const char16_t* left, const MString& right) {
  MString result(left);
  result.Append(right);
  return result;
}

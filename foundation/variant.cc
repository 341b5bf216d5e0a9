#include "foundation/variant.h"

#include <algorithm>
#include <atomic>
#include <bit>
#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <memory>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include "platform/platform.h"

namespace {

// ---------------------------------------------------------------- numbers

// Converting an out-of-range double to an integer type is undefined in C++,
// and Windows compilers produce the "integer indefinite" value there. Both
// helpers below are defined for every double instead.

// The low 32 bits of the value truncated toward zero. fmod is exact, so this
// is the true remainder even far beyond the 64-bit range, and the remainder
// (below 2^32 in magnitude) converts to int64_t safely. NaN and the
// infinities have no integer part.
int32_t LowBitsOfTruncated(double value) {
  if (!std::isfinite(value)) return 0;
  const double remainder = std::fmod(std::trunc(value), 4294967296.0);
  return static_cast<int32_t>(static_cast<uint32_t>(static_cast<int64_t>(remainder)));
}

// The value truncated toward zero, clamped to the signed 64-bit range.
int64_t TruncateToInt64(double value) {
  if (std::isnan(value)) return 0;
  if (value >= 9223372036854775808.0) return std::numeric_limits<int64_t>::max();
  if (value < -9223372036854775808.0) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(value);
}

bool IsValueCode(int32_t type) { return type >= mvtInt && type <= mvtCompact; }

// ---------------------------------------------------------------- bytes

bool WriteUInt32(MBaseStream& stream, uint32_t value) {
  unsigned char bytes[4];
  for (int i = 0; i < 4; ++i) bytes[i] = static_cast<unsigned char>(value >> (8 * i));
  return stream.Write(bytes, 4);
}

bool WriteUInt64(MBaseStream& stream, uint64_t value) {
  unsigned char bytes[8];
  for (int i = 0; i < 8; ++i) bytes[i] = static_cast<unsigned char>(value >> (8 * i));
  return stream.Write(bytes, 8);
}

// A read that delivers fewer bytes than the field's width is a failure: the
// field would otherwise be made of whatever the destination held before.
bool ReadUInt32(MBaseStream& stream, uint32_t& value) {
  unsigned char bytes[4];
  if (stream.Read(bytes, 4) != 4) return false;
  value = 0;
  for (int i = 0; i < 4; ++i) value |= static_cast<uint32_t>(bytes[i]) << (8 * i);
  return true;
}

bool ReadUInt64(MBaseStream& stream, uint64_t& value) {
  unsigned char bytes[8];
  if (stream.Read(bytes, 8) != 8) return false;
  value = 0;
  for (int i = 0; i < 8; ++i) value |= static_cast<uint64_t>(bytes[i]) << (8 * i);
  return true;
}

// ---------------------------------------------------------------- files

// A name no other save (in this or another process) picks at the same time:
// the temporary file is created by truncating, so a shared name could mix
// two documents.
std::string UniqueSuffix() {
  static std::atomic<uint64_t> counter{0};
  uint64_t mix = (counter.fetch_add(1) + 1) * 0x9E3779B97F4A7C15ull;
  mix ^= std::bit_cast<uint64_t>(platform::MonotonicMicros());
  mix ^= static_cast<uint64_t>(reinterpret_cast<uintptr_t>(&counter)) << 7;  // differs per process (ASLR)
  static const char kDigits[] = "0123456789abcdef";
  std::string suffix = "-";
  for (int shift = 60; shift >= 0; shift -= 4) suffix.push_back(kDigits[(mix >> shift) & 15]);
  return suffix;
}

}  // namespace

// ================================================================ MVariant

MVariant::MVariant(int32_t value) : type_(mvtInt), value_(value) {}
MVariant::MVariant(const MString& text) : type_(mvtString), value_(text) {}
MVariant::MVariant(const char16_t* text) : type_(mvtString), value_(MString(text)) {}
MVariant::MVariant(const MBlob& blob) : type_(mvtBlob), value_(blob) {}
MVariant::MVariant(const MCompactInt& value) : type_(mvtCompact), value_(value) {}
MVariant::MVariant(const MVariant& other) : type_(other.type_), value_(other.value_) {}

MVariant& MVariant::operator=(const MVariant& other) {
  Assign(other);
  return *this;
}

MVariant& MVariant::operator=(MVariant&& other) noexcept {
  if (this == &other) return *this;
  const bool normalises = other.type_ == mvtDouble || other.type_ == mvtString || other.type_ == mvtCompact;
  if (normalises && other.NaturalType() != other.type_) {
    Assign(other);
  } else {
    // Already in its natural form: the assignment would copy it as it is.
    type_ = other.type_;
    value_ = std::move(other.value_);
  }
  return *this;
}

void MVariant::Swap(MVariant& other) noexcept {
  std::swap(type_, other.type_);
  value_.swap(other.value_);
}

void MVariant::Assign(const MVariant& source) {
  if (this == &source) return;
  const bool normalises = source.type_ == mvtDouble || source.type_ == mvtString || source.type_ == mvtCompact;
  const int32_t type = normalises ? source.NaturalType() : source.type_;
  Value value;
  switch (type) {
    case mvtInt:
      value = source.ToInt();
      break;
    case mvtDouble:
      value = source.ToDouble();
      break;
    case mvtString:
      value = std::get<MString>(source.value_);
      break;
    case mvtBlob:
      value = std::get<MBlob>(source.value_);
      break;
    case mvtCompact:
      value = source.ToCompact();
      break;
    default:
      break;  // empty and unknown codes hold nothing
  }
  type_ = type;
  value_ = std::move(value);
}

void MVariant::SetRaw(int32_t type) {
  type_ = type;
  switch (type) {
    case mvtInt:
      value_ = int32_t{0};
      break;
    case mvtDouble:
      value_ = 0.0;
      break;
    case mvtString:
      value_ = MString();
      break;
    case mvtBlob:
      value_ = MBlob();
      break;
    case mvtCompact:
      value_ = MCompactInt();
      break;
    default:
      value_ = std::monostate{};
      break;
  }
}

void MVariant::SetDouble(double value) {
  type_ = mvtDouble;
  value_ = value;
}

int32_t MVariant::NaturalType() const {
  switch (type_) {
    case mvtEmpty:
    case mvtInt:
    case mvtBlob:
      return type_;
    case mvtString: {
      const MString& text = std::get<MString>(value_);
      if (text.IsInteger(true)) return mvtInt;
      if (text.IsReal()) return mvtDouble;
      return mvtString;
    }
    case mvtDouble: {
      const double value = std::get<double>(value_);
      const bool fits = value >= -2147483648.0 && value <= 2147483647.0;  // false for NaN
      return fits && value == std::trunc(value) ? mvtInt : mvtDouble;
    }
    case mvtCompact: {
      const int bytes = std::get<MCompactInt>(value_).MagnitudeLength();
      if (bytes < 4) return mvtInt;
      return bytes < 8 ? mvtDouble : mvtCompact;
    }
    default:
      return mvtEmpty;
  }
}

int32_t MVariant::ToInt() const {
  switch (type_) {
    case mvtInt:
      return std::get<int32_t>(value_);
    case mvtDouble:
      return LowBitsOfTruncated(std::get<double>(value_));
    case mvtString:
      return static_cast<int32_t>(static_cast<uint32_t>(std::get<MString>(value_).ToInt64()));
    case mvtCompact:
      return std::get<MCompactInt>(value_).ToInt();
    default:
      return 0;
  }
}

double MVariant::ToDouble() const {
  switch (type_) {
    case mvtInt:
      return std::get<int32_t>(value_);
    case mvtDouble:
      return std::get<double>(value_);
    case mvtString:
      return std::get<MString>(value_).ToDouble();
    case mvtCompact:
      return static_cast<double>(std::get<MCompactInt>(value_).ToInt64());
    default:
      return 0.0;
  }
}

MString MVariant::ToString() const {
  switch (type_) {
    case mvtInt:
      return MString::FromInt64(std::get<int32_t>(value_));
    case mvtDouble:
      return MString::FromDouble(std::get<double>(value_));
    case mvtString:
      return std::get<MString>(value_);
    case mvtBlob:
      return MString(u"BLOB");
    case mvtCompact:
      return std::get<MCompactInt>(value_).ToHexString();
    default:
      return MString();
  }
}

MCompactInt MVariant::ToCompact() const {
  switch (type_) {
    case mvtInt:
      return MCompactInt(std::get<int32_t>(value_));
    case mvtDouble:
      return MCompactInt(TruncateToInt64(std::get<double>(value_)));
    case mvtString:
      return MCompactInt(TruncateToInt64(std::get<MString>(value_).ToDouble()));
    case mvtCompact:
      return std::get<MCompactInt>(value_);
    default:
      return MCompactInt();
  }
}

const MBlob* MVariant::AsBlob() const { return std::get_if<MBlob>(&value_); }
MBlob* MVariant::AsBlob() { return std::get_if<MBlob>(&value_); }
const MString* MVariant::AsString() const { return std::get_if<MString>(&value_); }

bool MVariant::Equals(const MVariant& other) const {
  if (type_ == other.type_) {
    switch (type_) {
      case mvtInt:
        return std::get<int32_t>(value_) == std::get<int32_t>(other.value_);
      case mvtDouble:
        return std::get<double>(value_) == std::get<double>(other.value_);
      case mvtString:
        return std::get<MString>(value_).Equals(std::get<MString>(other.value_));
      case mvtBlob:
        return std::get<MBlob>(value_).Equals(std::get<MBlob>(other.value_));
      case mvtCompact:
        return std::get<MCompactInt>(value_).Equals(std::get<MCompactInt>(other.value_));
      default:
        return true;
    }
  }
  switch (std::max(NaturalType(), other.NaturalType())) {
    case mvtInt:
      return ToInt() == other.ToInt();
    case mvtDouble:
      return ToDouble() == other.ToDouble();
    case mvtString:
      return ToString().Equals(other.ToString());
    case mvtCompact:
      return ToCompact().Equals(other.ToCompact());
    case mvtBlob:
      return this == &other;  // the very same blob; codes differ, so never in practice
    default:
      return false;
  }
}

bool MVariant::Less(const MVariant& other) const {
  // Blobs have no value order; their identities (the variants' addresses)
  // give one that is fixed while they live, which is all a sorted array needs.
  const auto identity_less = [&] { return std::less<const void*>{}(&value_, &other.value_); };
  if (type_ == other.type_) {
    switch (type_) {
      case mvtInt:
        return std::get<int32_t>(value_) < std::get<int32_t>(other.value_);
      case mvtDouble:
        return std::get<double>(value_) < std::get<double>(other.value_);
      case mvtString:
        return std::get<MString>(value_).Less(std::get<MString>(other.value_));
      case mvtBlob:
        return identity_less();
      case mvtCompact:
        return std::get<MCompactInt>(value_).Less(std::get<MCompactInt>(other.value_));
      default:
        return false;
    }
  }
  switch (std::max(NaturalType(), other.NaturalType())) {
    case mvtInt:
      return ToInt() < other.ToInt();
    case mvtDouble:
      return ToDouble() < other.ToDouble();
    case mvtString:
      return ToString().Less(other.ToString());
    case mvtCompact:
      return ToCompact().Less(other.ToCompact());
    case mvtBlob:
      return identity_less();
    default:
      return false;
  }
}

bool MVariant::Greater(const MVariant& other) const { return other.Less(*this); }

uint32_t MVariant::Checksum() const {
  uint32_t sum = static_cast<uint32_t>(type_);
  switch (type_) {
    case mvtInt:
      sum += static_cast<uint32_t>(std::get<int32_t>(value_));
      break;
    case mvtDouble:
      sum += static_cast<uint32_t>(LowBitsOfTruncated(std::get<double>(value_)));
      break;
    case mvtString:
      sum += std::get<MString>(value_).Checksum();
      break;
    case mvtBlob:
      sum += std::get<MBlob>(value_).Checksum();
      break;
    case mvtCompact:
      sum += std::get<MCompactInt>(value_).Checksum();
      break;
    default:
      break;
  }
  return sum;
}

bool MVariant::WriteTo(MBaseStream& stream) const {
  const int32_t code = IsValueCode(type_) ? type_ : mvtEmpty;
  if (!WriteUInt32(stream, static_cast<uint32_t>(code))) return false;
  switch (code) {
    case mvtInt:
      return WriteUInt32(stream, static_cast<uint32_t>(std::get<int32_t>(value_)));
    case mvtDouble:
      return WriteUInt64(stream, std::bit_cast<uint64_t>(std::get<double>(value_)));
    case mvtString:
      return std::get<MString>(value_).WriteTo(stream);
    case mvtBlob:
      return std::get<MBlob>(value_).WriteTo(stream);
    case mvtCompact: {
      // Encoding caches the compact form in the object; work on a copy so
      // that writing stays a const operation.
      MCompactInt value(std::get<MCompactInt>(value_));
      return value.WriteTo(stream) > 0;
    }
    default:
      return true;
  }
}

bool MVariant::ReadFrom(MBaseStream& stream) {
  SetRaw(mvtEmpty);
  uint32_t code = 0;
  if (!ReadUInt32(stream, code)) return false;
  // The value object exists before its body is read, so that a failed body
  // still leaves a variant whose code matches what it holds.
  SetRaw(static_cast<int32_t>(code));
  switch (type_) {
    case mvtInt: {
      uint32_t value = 0;
      if (!ReadUInt32(stream, value)) return false;
      value_ = static_cast<int32_t>(value);
      return true;
    }
    case mvtDouble: {
      uint64_t bits = 0;
      if (!ReadUInt64(stream, bits)) return false;
      value_ = std::bit_cast<double>(bits);
      return true;
    }
    case mvtString:
      return std::get<MString>(value_).ReadFrom(stream);
    case mvtBlob:
      return std::get<MBlob>(value_).ReadFrom(stream);
    case mvtCompact:
      return std::get<MCompactInt>(value_).ReadFrom(stream) > 0;
    default:
      return true;  // unknown codes carry no body
  }
}

// ================================================================ MVarArray

namespace {

using ChildList = std::vector<std::unique_ptr<MVarArray>>;

// Stable merge sort by key. Mixed-type keys need not be transitive ("9" <
// 10 < "10a" < "9") and NaN keys are unordered, so std::stable_sort, which
// requires a strict weak order, could misbehave on decoded input; a merge
// only ever asks "does the right one go first" and stays in bounds whatever
// the answers.
void SortByKey(ChildList& items) {
  const size_t n = items.size();
  bool sorted = true;
  for (size_t i = 1; i < n && sorted; ++i) sorted = !items[i]->Key.Less(items[i - 1]->Key);
  if (sorted) return;  // the usual case: writers keep their children in order
  ChildList buffer;
  try {
    buffer.resize(n);
  } catch (const std::bad_alloc&) {
    return;  // left unsorted: lookups may miss, but nothing breaks
  }
  for (size_t width = 1; width < n; width *= 2) {
    for (size_t lo = 0; lo < n; lo += 2 * width) {
      const size_t mid = std::min(lo + width, n);
      const size_t hi = std::min(lo + 2 * width, n);
      size_t i = lo, j = mid, k = lo;
      while (i < mid && j < hi) {
        if (items[j]->Key.Less(items[i]->Key)) {
          buffer[k++] = std::move(items[j++]);
        } else {
          buffer[k++] = std::move(items[i++]);
        }
      }
      while (i < mid) buffer[k++] = std::move(items[i++]);
      while (j < hi) buffer[k++] = std::move(items[j++]);
    }
    items.swap(buffer);
  }
}

// The smallest encoded node: child count, key code, value code.
constexpr int64_t kMinNodeBytes = 12;

}  // namespace

int32_t MVarArray::FindChild(const MVariant& key, bool create) {
  const int32_t count = Count();
  int32_t place = 0;  // the insertion place when the key is missing
  if (count > 0) {
    int32_t lo = 0;
    int32_t hi = count - 1;
    if (key.Less(children_[0]->Key)) {
      place = 0;
    } else if (key.Greater(children_[hi]->Key)) {
      place = count;
    } else if (key.Equals(children_[0]->Key)) {
      return 0;
    } else if (key.Equals(children_[hi]->Key)) {
      return hi;
    } else {
      while (lo + 1 < hi) {
        const int32_t mid = lo + (hi - lo) / 2;
        const MVariant& probe = children_[mid]->Key;
        if (key.Equals(probe)) return mid;
        // A key that is neither less nor greater (NaN) moves lo, so the
        // range shrinks on every pass whatever the comparisons say.
        if (key.Less(probe)) {
          hi = mid;
        } else {
          lo = mid;
        }
      }
      place = lo + 1;
    }
  }
  if (!create) return -1;

  std::unique_ptr<MVarArray> child;
  try {
    child = std::make_unique<MVarArray>();
  } catch (const std::bad_alloc&) {
    children_.Clear();
    return -1;
  }
  child->Key.Assign(key);
  if (children_.Insert(place, std::move(child)) == nullptr) {
    children_.Clear();
    return -1;
  }
  return place;
}

MVarArray& MVarArray::Child(const MVariant& key) {
  const int32_t index = FindChild(key, true);
  return index < 0 ? *this : *children_[index];
}

MVarArray& MVarArray::ChildAt(int32_t index) {
  MVarArray* child = children_.At(index);
  return child != nullptr ? *child : *this;
}

void MVarArray::RemoveChild(const MVariant& key) {
  const int32_t index = FindChild(key, false);
  if (index >= 0) children_.RemoveAt(index);
}

bool MVarArray::Resize(int32_t count) { return children_.Resize(count); }

bool MVarArray::CopyFrom(const MVarArray& source, bool withKey) {
  if (&source == this) return true;  // already a copy of itself
  // The copy is built aside and moved in at the end: the source may be a
  // descendant of this node (which replacing the children would destroy
  // while it is read) or an ancestor (which copying in place would make
  // grow without end).
  const int32_t count = source.Count();
  ObjectFactoryT<MVarArray> copies;
  const bool resized = copies.Resize(count);
  bool result = resized;
  if (resized) {
    for (int32_t i = 0; i < count; ++i) result = copies[i]->CopyFrom(*source.children_[i], true);
  }
  MVariant key;
  if (withKey) key.Assign(source.Key);
  MVariant value;
  value.Assign(source.Value);

  if (withKey) Key.Swap(key);
  Value.Swap(value);
  ObjectFactoryT<MVarArray> old = std::move(children_);
  children_ = std::move(copies);
  return result;  // `old`, possibly holding the source, goes last
}

uint32_t MVarArray::Checksum() const {
  uint32_t sum = Value.Checksum() + Key.Checksum() + static_cast<uint32_t>(Count());
  for (const auto& child : children_.Items()) sum += child->Checksum();
  return sum;
}

bool MVarArray::WriteTo(MBaseStream& stream) const {
  if (!WriteUInt32(stream, static_cast<uint32_t>(Count()))) return false;
  if (!Key.WriteTo(stream)) return false;
  if (!Value.WriteTo(stream)) return false;
  for (const auto& child : children_.Items()) {
    if (!child->WriteTo(stream)) return false;
  }
  return true;
}

bool MVarArray::ReadFrom(MBaseStream& stream) { return ReadFrom(stream, 1); }

bool MVarArray::ReadFrom(MBaseStream& stream, int depth) {
  // Nesting is bounded so that hostile input cannot exhaust the stack.
  if (depth > kMaxDepth) return false;
  uint32_t raw_count = 0;
  if (!ReadUInt32(stream, raw_count)) return false;
  if (!Key.ReadFrom(stream)) return false;
  if (!Value.ReadFrom(stream)) return false;

  int32_t count = static_cast<int32_t>(raw_count);
  if (count < 0 || count > kMaxChildren) count = 0;  // read on: the bytes are taken as what follows
  if (count < Count() && !children_.Resize(count)) return false;

  // Children are created as their bytes are decoded, never ahead of them,
  // so a large count on short input costs nothing. The reservation is only
  // an optimisation, bounded by what the remaining bytes can hold.
  const int64_t remaining = stream.Size() - stream.Position();
  if (remaining > 0 && count > Count()) {
    try {
      children_.Items().reserve(static_cast<size_t>(std::min<int64_t>(count, remaining / kMinNodeBytes)));
    } catch (const std::bad_alloc&) {
      // grows as needed below
    }
  }
  bool result = true;
  for (int32_t i = 0; i < count && result; ++i) {
    MVarArray* child = i < Count() ? children_[i] : children_.Append();
    result = child != nullptr && child->ReadFrom(stream, depth + 1);
  }
  if (Count() > 1) SortByKey(children_.Items());
  return result;
}

bool MVarArray::LoadFromFile(const MString& path) {
  MStream stream;
  {
    platform::ScopedFile file(platform::OpenFileR(path.ToUtf8()));
    if (!file.IsOpen()) return false;
    if (!stream.ReadFromFile(file.Get(), true)) return false;
  }
  stream.Seek(0);  // refused only for an empty document, which then fails to decode
  // Decoded aside: a damaged document must leave the tree the caller had.
  MVarArray tree;
  if (!tree.ReadFrom(stream)) return false;
  Key.Swap(tree.Key);
  Value.Swap(tree.Value);
  children_.Items().swap(tree.children_.Items());
  return true;
}

bool MVarArray::SaveToFile(const MString& path) const {
  MStream stream;
  if (!WriteTo(stream)) return false;

  const std::string target = path.ToUtf8();
  const std::string temporary = target + ".tmp" + UniqueSuffix();
  platform::ScopedFile file(platform::CreateFileRW(temporary));
  if (!file.IsOpen()) return false;
  // Synced before the rename, so that the name never points at a document
  // whose bytes are not on the disk yet.
  const bool written = stream.WriteToFile(file.Get(), true) && platform::SyncFile(file.Get());
  file.Reset();
  if (!written || !platform::ReplaceFile(temporary, target)) {
    platform::RemoveFile(temporary);
    return false;
  }
  return true;
}

// MVariant: a tagged value (empty, 32-bit integer, double, text, blob,
// compact integer), and MVarArray: the tree node (value, key, children kept
// in ascending key order). The configuration document and every protocol
// message are such trees.
//
// Encoding (frozen; all integers little-endian, depth-first, each node
// before its children, children in their stored order):
//   node     int32 child count | key variant | value variant | children
//   variant  int32 type code | body:
//              0 nothing  1 int32  2 IEEE binary64  3 string body
//              4 blob body  5 compact form
// The reader refuses string bodies of 10,000,000 bytes or more and blobs
// above 1,000,000,000 bytes, reads a child count outside 0..100,000 as 0,
// and refuses trees nested deeper than kMaxDepth.
//
// Not synchronised: a tree is used by one thread at a time.
#pragma once

#include <cstdint>
#include <variant>

#include "foundation/basics.h"
#include "foundation/bytes.h"
#include "foundation/compact_int.h"
#include "foundation/mstring.h"

// Type codes; these numbers are stored and sent, never renumber.
enum MVariantType : int32_t {
  mvtEmpty = 0,
  mvtInt = 1,
  mvtDouble = 2,
  mvtString = 3,
  mvtBlob = 4,
  mvtCompact = 5,
};

class MVariant {
 public:
  MVariant() = default;
  MVariant(int32_t value);             // NOLINT: mvtInt
  MVariant(const MString& text);       // NOLINT: mvtString, not examined
  MVariant(const char16_t* text);      // NOLINT: mvtString
  MVariant(const MBlob& blob);         // NOLINT: mvtBlob, deep copy
  MVariant(const MCompactInt& value);  // NOLINT: mvtCompact
  // Same code, deep copy, no normalisation.
  MVariant(const MVariant& other);
  MVariant(MVariant&& other) noexcept = default;
  // The normalising assignment (Assign).
  MVariant& operator=(const MVariant& other);
  MVariant& operator=(MVariant&& other) noexcept;
  ~MVariant() = default;

  // Normalising: a numeric text becomes a number, an integral double an
  // integer, a short compact integer an integer or a double.
  void Assign(const MVariant& source);
  // Sets the code and a default value for it, without normalisation (for
  // decoders and tests). Codes outside 0..5 hold no value.
  void SetRaw(int32_t type);
  void SetDouble(double value);  // mvtDouble, not normalised
  void Clear() { SetRaw(mvtEmpty); }

  int32_t Type() const { return type_; }
  int32_t NaturalType() const;

  int32_t ToInt() const;
  double ToDouble() const;
  MString ToString() const;
  MCompactInt ToCompact() const;
  // The held blob for mvtBlob, otherwise null.
  const MBlob* AsBlob() const;
  MBlob* AsBlob();
  // The held text for mvtString, otherwise null.
  const MString* AsString() const;

  bool Equals(const MVariant& other) const;
  bool Less(const MVariant& other) const;
  bool Greater(const MVariant& other) const;
  uint32_t Checksum() const;

  bool WriteTo(MBaseStream& stream) const;
  bool ReadFrom(MBaseStream& stream);

 private:
  using Value = std::variant<std::monostate, int32_t, double, MString, MBlob, MCompactInt>;
  int32_t type_ = mvtEmpty;
  Value value_;
};

class MVarArray {
 public:
  static constexpr int32_t kMaxChildren = 100'000;
  static constexpr int kMaxDepth = 64;

  MVarArray() = default;
  MVarArray(const MVarArray&) = delete;
  MVarArray& operator=(const MVarArray&) = delete;
  ~MVarArray() = default;

  MVariant Value;
  MVariant Key;

  int32_t Count() const { return children_.Count(); }
  // Index of the child with this key; when missing and create is true, a new
  // child is inserted at its sorted place (key normalised) and its index
  // returned; otherwise -1.
  int32_t FindChild(const MVariant& key, bool create);
  // The child with this key, created when missing; the node itself when that
  // fails. Readers walk paths without checking each step.
  MVarArray& Child(const MVariant& key);
  // The child at index; the node itself for an index outside 0..Count()-1.
  MVarArray& ChildAt(int32_t index);
  void RemoveChild(const MVariant& key);
  void Clear() { children_.Clear(); }
  bool Resize(int32_t count);
  // Makes this node a deep copy of source (normalising keys and values).
  bool CopyFrom(const MVarArray& source, bool withKey);
  uint32_t Checksum() const;

  bool WriteTo(MBaseStream& stream) const;
  bool ReadFrom(MBaseStream& stream);
  // A stream file holding the encoded tree. SaveToFile writes a temporary
  // file beside the target and renames it over, so a failed save never
  // leaves a truncated document.
  bool LoadFromFile(const MString& path);
  bool SaveToFile(const MString& path) const;

 private:
  bool ReadFrom(MBaseStream& stream, int depth);

  ObjectFactoryT<MVarArray> children_;
};

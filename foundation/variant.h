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
  // Takes the value as it is (same code, no normalisation); the source is
  // left with its code and an empty value of that kind.
  MVariant(MVariant&& other) noexcept = default;
  // Both assignments are the normalising assignment (Assign): `v = w` and
  // `v = MVariant(u"42")` give the same result. Use Swap to move a value
  // without normalising it.
  MVariant& operator=(const MVariant& other);
  MVariant& operator=(MVariant&& other) noexcept;
  ~MVariant() = default;

  // Exchanges codes and values, no normalisation.
  void Swap(MVariant& other) noexcept;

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

  // Conversions never fail; unsuitable values give 0, 0.0 or an empty text
  // ("BLOB" for a blob). A double converts to an integer truncated toward
  // zero: ToInt keeps the low 32 bits of that integer (taken exactly, also
  // beyond the 64-bit range), ToCompact clamps it to the signed 64-bit range;
  // NaN gives 0 in both.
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

  // The variant encoding; a variant that holds no value is written as code
  // 0. ReadFrom replaces the value; codes outside 0..5 are kept with no value
  // and no body. A read that delivers fewer bytes than a field's width fails
  // (the variant is then empty, or keeps its code with a default value).
  bool WriteTo(MBaseStream& stream) const;
  [[nodiscard]] bool ReadFrom(MBaseStream& stream);

 private:
  using Value = std::variant<std::monostate, int32_t, double, MString, MBlob, MCompactInt>;
  int32_t type_ = mvtEmpty;
  Value value_;
};

class MVarArray {
 public:
  static constexpr int32_t kMaxChildren = 100'000;
  // Deepest tree the reader accepts, in levels; the root is level 1.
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
  // returned; otherwise -1 (also when the insertion fails, which empties the
  // children). A key that is unordered against the probed keys (NaN) ends
  // the search like a greater one, so every search terminates.
  int32_t FindChild(const MVariant& key, bool create);
  // The child with this key, created when missing; the node itself when that
  // fails. Readers walk paths without checking each step.
  MVarArray& Child(const MVariant& key);
  // The child at index; the node itself for an index outside 0..Count()-1.
  MVarArray& ChildAt(int32_t index);
  // Destroys the child with this key, if any; later children move down.
  void RemoveChild(const MVariant& key);
  void Clear() { children_.Clear(); }
  // Children beyond count are destroyed, missing ones created empty; false
  // (children cleared) when memory runs out.
  bool Resize(int32_t count);
  // Makes this node a deep copy of source (normalising keys and values);
  // with withKey the key is copied too, otherwise this node keeps its own.
  // The result is that of the last child's copy (of the resize for a source
  // without children). source may be this node, an ancestor or a
  // descendant of it.
  bool CopyFrom(const MVarArray& source, bool withKey);
  // Value + key + child count + the children's checksums, wrapping.
  uint32_t Checksum() const;

  // The tree encoding. ReadFrom replaces key, value and children; children
  // are sorted by key afterwards (duplicates kept, order among equal keys
  // kept). A failed decode leaves the node partly filled: callers discard it.
  bool WriteTo(MBaseStream& stream) const;
  [[nodiscard]] bool ReadFrom(MBaseStream& stream);
  // A stream file holding the encoded tree. LoadFromFile changes this node
  // only when the whole tree was decoded. SaveToFile writes a temporary file
  // beside the target, syncs it and renames it over, so a failed save leaves
  // the old document as it was.
  [[nodiscard]] bool LoadFromFile(const MString& path);
  [[nodiscard]] bool SaveToFile(const MString& path) const;

 private:
  // depth is the level of this node, 1 for the root.
  bool ReadFrom(MBaseStream& stream, int depth);

  ObjectFactoryT<MVarArray> children_;
};

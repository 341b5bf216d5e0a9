// Robustness of every decoder that reads bytes from a file or the network:
// the string body, the variant, the tree, the compact integer (buffer, stream
// and queue), the blob body and the stream file.
//
// Each decoder gets valid encodings made by the encoders, their truncations
// (at every length for the short ones), mutations of them (bit flips, inserted and deleted bytes, length and
// count fields set to extremes, spliced encodings) and random bytes. All
// randomness comes from fixed seeds; a failure prints the seed, the case
// number, the mutation and the input, so that a case can be replayed.
//
// What can fail, besides a crash or a sanitizer report:
//  - the decoder's answer disagrees with a small reference reader written
//    here from the byte formats (success or failure, bytes consumed);
//  - a successful decode does not re-encode to bytes that decode again to the
//    same checksum and re-encode to the very same bytes;
//  - a valid encoding does not decode, or a strict prefix of one does;
//  - a decode allocates more than its input can justify (see the bounds
//    below), or nesting beyond MVarArray::kMaxDepth is accepted.
#include <gtest/gtest.h>
#include <lzo/lzo1x.h>
#include <malloc.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "foundation/bytes.h"
#include "foundation/compact_int.h"
#include "foundation/mstring.h"
#include "foundation/queues.h"
#include "foundation/variant.h"
#include "platform/platform.h"
#include "tests/test_support.h"

// ---------------------------------------------------------------------------
// Allocation watch. Every heap block taken on the watching thread while a
// watch is open is seen here: its size, and the bytes live at the peak.
// Under AddressSanitizer the sanitizer's own allocator reports through its
// hooks; otherwise this binary replaces malloc and friends with thin
// forwarders to glibc (operator new ends in malloc either way).

namespace alloc_watch {

struct State {
  bool active = false;
  size_t largest = 0;
  int64_t live = 0;
  int64_t peak = 0;
  int64_t blocks = 0;
};

__attribute__((tls_model("initial-exec"))) thread_local State tls_state;

inline void OnAlloc(size_t requested, size_t usable) {
  State& s = tls_state;
  if (!s.active) return;
  if (requested > s.largest) s.largest = requested;
  s.live += static_cast<int64_t>(usable);
  if (s.live > s.peak) s.peak = s.live;
  ++s.blocks;
}

inline void OnFree(size_t usable) {
  State& s = tls_state;
  if (!s.active) return;
  s.live -= static_cast<int64_t>(usable);
}

}  // namespace alloc_watch

#if defined(__SANITIZE_ADDRESS__)

extern "C" int __sanitizer_install_malloc_and_free_hooks(void (*malloc_hook)(const volatile void*, size_t),
                                                         void (*free_hook)(const volatile void*));
extern "C" size_t __sanitizer_get_allocated_size(const volatile void* p);

namespace {
void SanitizerMallocHook(const volatile void* p, size_t size) {
  if (p != nullptr) alloc_watch::OnAlloc(size, size);
}
void SanitizerFreeHook(const volatile void* p) {
  // The hook runs before the block is released, so its size is still known.
  if (p != nullptr && alloc_watch::tls_state.active) alloc_watch::OnFree(__sanitizer_get_allocated_size(p));
}
bool InstallHooks() {
  static const bool installed = __sanitizer_install_malloc_and_free_hooks(SanitizerMallocHook, SanitizerFreeHook) != 0;
  return installed;
}
}  // namespace

#else

extern "C" {
void* __libc_malloc(size_t size);
void* __libc_calloc(size_t count, size_t size);
void* __libc_realloc(void* block, size_t size);
void* __libc_memalign(size_t alignment, size_t size);
void __libc_free(void* block);

void* malloc(size_t size) {
  void* p = __libc_malloc(size);
  if (p != nullptr) alloc_watch::OnAlloc(size, malloc_usable_size(p));
  return p;
}
void* calloc(size_t count, size_t size) {
  void* p = __libc_calloc(count, size);
  if (p != nullptr) alloc_watch::OnAlloc(count * size, malloc_usable_size(p));
  return p;
}
void* realloc(void* block, size_t size) {
  const size_t old_usable = block != nullptr ? malloc_usable_size(block) : 0;
  void* p = __libc_realloc(block, size);
  if (p != nullptr || size == 0) alloc_watch::OnFree(old_usable);
  if (p != nullptr) alloc_watch::OnAlloc(size, malloc_usable_size(p));
  return p;
}
void* memalign(size_t alignment, size_t size) {
  void* p = __libc_memalign(alignment, size);
  if (p != nullptr) alloc_watch::OnAlloc(size, malloc_usable_size(p));
  return p;
}
void* aligned_alloc(size_t alignment, size_t size) { return memalign(alignment, size); }
int posix_memalign(void** out, size_t alignment, size_t size) {
  void* p = memalign(alignment, size);
  if (p == nullptr) return ENOMEM;
  *out = p;
  return 0;
}
void free(void* block) {
  if (block == nullptr) return;
  alloc_watch::OnFree(malloc_usable_size(block));
  __libc_free(block);
}
}  // extern "C"

namespace {
bool InstallHooks() { return true; }
}  // namespace

#endif

namespace {

using Bytes = std::vector<uint8_t>;

// Opens a watch on the calling thread for its lifetime. Watches do not nest.
class AllocationWatch {
 public:
  AllocationWatch() {
    InstallHooks();
    alloc_watch::tls_state = alloc_watch::State{};
    alloc_watch::tls_state.active = true;
  }
  ~AllocationWatch() { alloc_watch::tls_state.active = false; }
  AllocationWatch(const AllocationWatch&) = delete;
  AllocationWatch& operator=(const AllocationWatch&) = delete;

  size_t Largest() const { return alloc_watch::tls_state.largest; }
  int64_t Peak() const { return alloc_watch::tls_state.peak; }
};

// The bounds. The widest block a sound decoder needs is about its input's
// size (a string or blob body; a children array of 8-byte pointers for
// 12-byte nodes), plus fixed costs: MStream's 4096-byte step, a children
// array for the full 100,000-child limit (800 KB). One block may therefore
// take 64 bytes per input byte plus 1 MiB, which leaves room for any sane
// layout and still catches a length field trusted before its bytes are there
// (a 10 MB text for a 10-byte input). All live blocks together may reach 128
// bytes per input byte plus 2 MiB: a decoded node costs about 200 bytes of
// heap (two variants, a pointer slot, the allocator's header) for its 12 or
// more encoded bytes, and pointer arrays reserved per nesting level add to
// that. A reader that builds the children an input declares before reading
// them breaks this bound at once (100,000 nodes for 16 bytes).
constexpr size_t kBlockPerByte = 64;
constexpr size_t kBlockSlack = 1 << 20;
constexpr int64_t kPeakPerByte = 128;
constexpr int64_t kPeakSlack = 2 << 20;
// LZO1X expands one compressed byte into at most 255 bytes (a run length is
// extended by 255 for every zero byte), so a stream file's content may be up
// to 256 times its payload.
constexpr size_t kLzoRatio = 256;

size_t BlockBound(size_t input) { return kBlockPerByte * input + kBlockSlack; }
int64_t PeakBound(size_t input) { return kPeakPerByte * static_cast<int64_t>(input) + kPeakSlack; }

// ---------------------------------------------------------------------------
// Deterministic randomness. mt19937_64's output is fixed by the standard;
// the reductions below are our own so that every library gives the same
// cases.

class Rng {
 public:
  explicit Rng(uint64_t seed) : engine_(seed) {}
  uint64_t Next() { return engine_(); }
  // Uniform enough in 0 .. n - 1 for n well below 2^32.
  uint32_t Below(uint32_t n) { return n == 0 ? 0 : static_cast<uint32_t>(engine_() % n); }
  bool OneIn(uint32_t n) { return Below(n) == 0; }
  uint8_t Byte() { return static_cast<uint8_t>(engine_()); }
  Bytes RandomBytes(size_t n) {
    Bytes out(n);
    for (auto& b : out) b = Byte();
    return out;
  }

 private:
  std::mt19937_64 engine_;
};

// ---------------------------------------------------------------------------
// Little-endian building blocks, and a writer for hand-made encodings (the
// encoders cannot produce unsorted children, foreign type codes, odd string
// bodies or non-canonical compact forms).

void PutI32(Bytes& out, int32_t v) {
  const uint32_t u = static_cast<uint32_t>(v);
  const uint8_t b[4] = {static_cast<uint8_t>(u), static_cast<uint8_t>(u >> 8), static_cast<uint8_t>(u >> 16),
                        static_cast<uint8_t>(u >> 24)};
  out.insert(out.end(), b, b + 4);
}
void SetI32(Bytes& out, size_t at, int32_t v) {
  const uint32_t u = static_cast<uint32_t>(v);
  for (int i = 0; i < 4 && at + i < out.size(); ++i) out[at + i] = static_cast<uint8_t>(u >> (8 * i));
}
int32_t GetI32(const uint8_t* p) {
  return static_cast<int32_t>(uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24);
}
uint32_t GetU32(const uint8_t* p) { return static_cast<uint32_t>(GetI32(p)); }

void PutDouble(Bytes& out, double d) {
  uint8_t b[8];
  std::memcpy(b, &d, 8);  // x86-64 and every target we build for are little-endian
  out.insert(out.end(), b, b + 8);
}

void PutStringBody(Bytes& out, std::u16string_view text) {
  if (text.empty()) {
    PutI32(out, 0);
    return;
  }
  PutI32(out, static_cast<int32_t>((text.size() + 1) * 2));
  for (char16_t unit : text) {
    out.push_back(static_cast<uint8_t>(unit));
    out.push_back(static_cast<uint8_t>(unit >> 8));
  }
  out.push_back(0);
  out.push_back(0);
}

// The compact form of a magnitude (little-endian bytes) and a sign.
void PutCompact(Bytes& out, const Bytes& magnitude, bool negative) {
  Bytes tail;
  for (size_t i = 0; i < magnitude.size(); ++i) {
    const uint8_t next = i + 1 < magnitude.size() ? magnitude[i + 1] : 0;
    tail.push_back(static_cast<uint8_t>((magnitude[i] >> 2) | (next << 6)));
  }
  while (!tail.empty() && tail.back() == 0) tail.pop_back();
  const bool zero = std::all_of(magnitude.begin(), magnitude.end(), [](uint8_t b) { return b == 0; });
  const uint8_t low = magnitude.empty() ? 0 : magnitude[0] & 3;
  out.push_back(static_cast<uint8_t>(tail.size() << 3 | (negative && !zero ? 4 : 0) | low));
  out.insert(out.end(), tail.begin(), tail.end());
}

Bytes MagnitudeOf(uint64_t v) {
  Bytes m;
  while (v != 0) {
    m.push_back(static_cast<uint8_t>(v));
    v >>= 8;
  }
  return m;
}

// Byte order for sorting encodings (spelled out: GCC 12 at -O3 warns about
// the library's own comparison of byte vectors).
bool ByteLess(const Bytes& a, const Bytes& b) {
  const size_t n = std::min(a.size(), b.size());
  const int c = n == 0 ? 0 : std::memcmp(a.data(), b.data(), n);
  return c != 0 ? c < 0 : a.size() < b.size();
}

std::string Describe(const Bytes& input) {
  constexpr size_t kShown = 160;
  std::string text = std::to_string(input.size()) + " bytes: ";
  text += krn_test::ToHex(input.data(), std::min(input.size(), kShown));
  if (input.size() > kShown) text += " ...";
  return text;
}

// Collects failures with the case that caused them, and stops a test after a
// handful so that one fault does not print thousands of lines.
class Cases {
 public:
  Cases(const char* decoder, uint64_t seed) : decoder_(decoder), seed_(seed) {}
  // The current case; what says how it was made.
  void Start(int index, const char* what) {
    index_ = index;
    what_ = what;
  }
  bool Check(bool ok, const Bytes& input, const std::string& complaint) {
    if (ok) return true;
    ++failures_;
    ADD_FAILURE() << decoder_ << ": " << complaint << "\n  seed " << seed_ << ", case " << index_ << " (" << what_
                  << ")\n  input " << Describe(input);
    return false;
  }
  bool TooMany() const { return failures_ >= 8; }
  bool Failed() const { return failures_ > 0; }

 private:
  const char* decoder_;
  uint64_t seed_;
  int index_ = 0;
  const char* what_ = "";
  int failures_ = 0;
};

// An MStream holding exactly the input, positioned at 0. A slack of 0xA5
// bytes is written first beyond the input's end (and then cut off by writing
// the input again), so that a reader that strays past the size would find
// bytes rather than nothing.
void Load(MStream& stream, const Bytes& input) {
  Bytes poison(input.size() + 64, 0xA5);
  ASSERT_TRUE(stream.Write(poison.data(), static_cast<int32_t>(poison.size())));
  ASSERT_EQ(stream.Seek(0), 0);
  // A write of nothing still moves the size to the position.
  const uint8_t nothing = 0;
  ASSERT_TRUE(stream.Write(input.empty() ? &nothing : input.data(), static_cast<int32_t>(input.size())));
  ASSERT_EQ(stream.Size(), static_cast<int64_t>(input.size()));
  ASSERT_EQ(stream.Seek(0), 0);
}

Bytes Contents(MStream& stream) {
  const auto* data = stream.Data();
  return data == nullptr ? Bytes{} : Bytes(data, data + stream.Size());
}

// ---------------------------------------------------------------------------
// The reference reader: what each decoder must answer, derived from the byte
// formats alone. It also records where the fields are, so that mutations can
// aim at real length and count fields.

enum class FieldKind { kChildCount, kTypeCode, kLength, kCompactHeader };
struct Field {
  size_t offset;
  FieldKind kind;
};

class Reference {
 public:
  Reference(const uint8_t* data, size_t size) : data_(data), size_(size) {}

  size_t Position() const { return pos_; }
  const std::vector<Field>& Fields() const { return fields_; }
  // Codes outside 0..5 or a compact zero with the sign bit: decoded values
  // whose checksum legitimately changes when re-encoded.
  bool Lossy() const { return lossy_; }
  // Root child count after clamping (valid after a successful Node).
  int32_t RootChildren() const { return root_children_; }

  bool Int(int32_t& v, FieldKind kind) {
    if (size_ - pos_ < 4) return false;
    fields_.push_back({pos_, kind});
    v = GetI32(data_ + pos_);
    pos_ += 4;
    return true;
  }
  bool Skip(size_t n) {
    if (size_ - pos_ < n) return false;
    pos_ += n;
    return true;
  }

  bool StringBody() {
    int32_t n;
    if (!Int(n, FieldKind::kLength)) return false;
    if (n < 0 || n >= MString::kMaxBodyBytes) return false;
    return Skip(static_cast<size_t>(n));
  }
  bool BlobBody() {
    int32_t n;
    if (!Int(n, FieldKind::kLength)) return false;
    if (n < 0 || n > MBlob::kMaxBytes) return false;
    return Skip(static_cast<size_t>(n));
  }
  bool Compact() {
    if (size_ - pos_ < 1) return false;
    fields_.push_back({pos_, FieldKind::kCompactHeader});
    const uint8_t header = data_[pos_];
    const size_t t = header >> 3;
    if (size_ - pos_ < 1 + t) return false;
    bool zero = (header & 3) == 0;
    for (size_t i = 1; i <= t; ++i) zero = zero && data_[pos_ + i] == 0;
    if (zero && (header & 4) != 0) lossy_ = true;
    pos_ += 1 + t;
    return true;
  }
  bool Variant() {
    int32_t code;
    if (!Int(code, FieldKind::kTypeCode)) return false;
    switch (code) {
      case 0: return true;
      case 1: return Skip(4);
      case 2: return Skip(8);
      case 3: return StringBody();
      case 4: return BlobBody();
      case 5: return Compact();
      default: lossy_ = true; return true;
    }
  }
  // level: 1 for the root.
  bool Node(int level = 1) {
    if (level > MVarArray::kMaxDepth) return false;
    int32_t count;
    if (!Int(count, FieldKind::kChildCount)) return false;
    if (!Variant() || !Variant()) return false;
    if (count < 0 || count > MVarArray::kMaxChildren) count = 0;
    if (level == 1) root_children_ = count;
    for (int32_t i = 0; i < count; ++i) {
      if (!Node(level + 1)) return false;
    }
    return true;
  }

 private:
  const uint8_t* data_;
  size_t size_;
  size_t pos_ = 0;
  std::vector<Field> fields_;
  bool lossy_ = false;
  int32_t root_children_ = 0;
};

struct Expect {
  bool ok;
  size_t consumed;
  bool lossy;
};

template <class Step>
Expect Predict(const Bytes& input, Step step) {
  Reference r(input.data(), input.size());
  const bool ok = step(r);
  return {ok, r.Position(), r.Lossy()};
}

// ---------------------------------------------------------------------------
// Mutations.

constexpr int32_t kExtremes[] = {
    0,          1,          -1,         2,          3,           4,           7,          8,
    100'000,    100'001,    -100'000,   9'999'999,  10'000'000,  1'000'000'000, 1'000'000'001,
    2'000'000'000, 2'000'000'001, 0x7fffffff, INT32_MIN,  INT32_MIN + 1, 65'536,   0x00ffffff,
};

int32_t Extreme(Rng& rng) { return kExtremes[rng.Below(std::size(kExtremes))]; }
// -v without overflow for INT32_MIN.
int32_t Negated(int32_t v) { return static_cast<int32_t>(0u - static_cast<uint32_t>(v)); }

// One damaged copy of input; `how` names the damage. fields (may be empty)
// are the reference reader's field offsets in input; other is a second valid
// input to splice with.
Bytes Mutate(const Bytes& input, const std::vector<Field>& fields, const Bytes& other, Rng& rng, const char** how) {
  Bytes out = input;
  const uint32_t kinds = fields.empty() ? 8 : 11;
  switch (rng.Below(kinds)) {
    case 0: {
      *how = "bit flips";
      if (out.empty()) break;
      for (uint32_t i = 0, n = 1 + rng.Below(3); i < n; ++i) out[rng.Below(out.size())] ^= 1u << rng.Below(8);
      break;
    }
    case 1: {
      *how = "random byte";
      if (!out.empty()) out[rng.Below(out.size())] = rng.Byte();
      break;
    }
    case 2: {
      *how = "bytes inserted";
      const size_t at = rng.Below(static_cast<uint32_t>(out.size() + 1));
      const Bytes extra = rng.RandomBytes(1 + rng.Below(8));
      out.insert(out.begin() + static_cast<ptrdiff_t>(at), extra.begin(), extra.end());
      break;
    }
    case 3: {
      *how = "bytes deleted";
      if (out.empty()) break;
      const size_t at = rng.Below(out.size());
      const size_t n = std::min<size_t>(1 + rng.Below(16), out.size() - at);
      out.erase(out.begin() + static_cast<ptrdiff_t>(at), out.begin() + static_cast<ptrdiff_t>(at + n));
      break;
    }
    case 4: {
      *how = "truncated";
      out.resize(rng.Below(static_cast<uint32_t>(out.size() + 1)));
      break;
    }
    case 5: {
      *how = "extreme int32 anywhere";
      if (out.size() >= 4) SetI32(out, rng.Below(static_cast<uint32_t>(out.size() - 3)), Extreme(rng));
      break;
    }
    case 6: {
      *how = "slice duplicated";
      if (out.empty()) break;
      const size_t from = rng.Below(out.size());
      const size_t n = std::min<size_t>(1 + rng.Below(64), out.size() - from);
      const Bytes slice(out.begin() + static_cast<ptrdiff_t>(from), out.begin() + static_cast<ptrdiff_t>(from + n));
      const size_t at = rng.Below(static_cast<uint32_t>(out.size() + 1));
      out.insert(out.begin() + static_cast<ptrdiff_t>(at), slice.begin(), slice.end());
      break;
    }
    case 7: {
      *how = "spliced with another encoding";
      out.resize(rng.Below(static_cast<uint32_t>(out.size() + 1)));
      const size_t from = rng.Below(static_cast<uint32_t>(other.size() + 1));
      out.insert(out.end(), other.begin() + static_cast<ptrdiff_t>(from), other.end());
      break;
    }
    default: {
      // Aimed at a field the reference reader found.
      const Field& f = fields[rng.Below(static_cast<uint32_t>(fields.size()))];
      switch (f.kind) {
        case FieldKind::kChildCount:
          *how = "child count set to an extreme";
          SetI32(out, f.offset, rng.OneIn(2) ? 100'000 : Extreme(rng));
          break;
        case FieldKind::kTypeCode:
          *how = "type code changed";
          SetI32(out, f.offset, rng.OneIn(4) ? Extreme(rng) : static_cast<int32_t>(rng.Below(10)));
          break;
        case FieldKind::kLength:
          *how = "length set to an extreme";
          SetI32(out, f.offset, rng.OneIn(4) ? GetI32(&input[f.offset]) + static_cast<int32_t>(rng.Below(9)) - 4
                                             : Extreme(rng));
          break;
        case FieldKind::kCompactHeader:
          *how = "compact header changed";
          out[f.offset] = rng.OneIn(2) ? static_cast<uint8_t>(0xF8 | rng.Below(8)) : rng.Byte();
          break;
      }
      break;
    }
  }
  return out;
}

// Random input that looks a little like encodings: mostly small integers
// (type codes, short lengths, small counts) and extremes, with random bytes
// between them, so that the decoders get past their first field.
Bytes RandomInput(Rng& rng, size_t max_tokens) {
  Bytes out;
  if (rng.OneIn(3)) return rng.RandomBytes(rng.Below(static_cast<uint32_t>(max_tokens * 3)));
  for (size_t i = 0, n = rng.Below(static_cast<uint32_t>(max_tokens)); i < n; ++i) {
    switch (rng.Below(5)) {
      case 0: PutI32(out, static_cast<int32_t>(rng.Below(7))); break;
      case 1: PutI32(out, static_cast<int32_t>(rng.Below(40))); break;
      case 2: PutI32(out, Extreme(rng)); break;
      case 3: out.push_back(rng.Byte()); break;
      default: {
        const Bytes more = rng.RandomBytes(rng.Below(12));
        out.insert(out.end(), more.begin(), more.end());
      }
    }
  }
  return out;
}

// ---------------------------------------------------------------------------
// Corpora made by the encoders.

Bytes Encode(const MVarArray& tree) {
  MStream stream;
  EXPECT_TRUE(tree.WriteTo(stream));
  return Contents(stream);
}
Bytes Encode(const MVariant& v) {
  MStream stream;
  EXPECT_TRUE(v.WriteTo(stream));
  return Contents(stream);
}

MCompactInt PowerOfTwo(int k) {
  MCompactInt v(1);
  for (int i = 0; i < k; ++i) v = MCompactInt::Add(v, v);
  return v;
}

// Compact values: small, the examples' range, FILETIMEs, negatives, and
// magnitudes up to 2^249 (the largest the compact form holds).
std::vector<MCompactInt> CompactValues() {
  std::vector<MCompactInt> values;
  const int64_t fixed[] = {0,       1,         3,         4,         -1,        255,
                           256,     1000,      -1000,     65536,     int64_t{1} << 31, -(int64_t{1} << 31),
                           (int64_t{1} << 56) - 1, int64_t{1} << 56, INT64_MAX, INT64_MIN, 132223104000000000};
  for (int64_t v : fixed) {
    values.emplace_back(v);
  }
  MCompactInt filetime;
  filetime.AssignFileTime(0xFFFFFFFFu, 0x7FFFFFFFu);
  values.push_back(filetime);
  for (int k : {63, 64, 100, 200, 240, 249}) {
    MCompactInt big = PowerOfTwo(k);
    values.push_back(big);
    values.push_back(MCompactInt::Sub(big, MCompactInt(1)));
    values.push_back(MCompactInt::Sub(MCompactInt(0), big));
  }
  return values;
}

std::u16string Units(Rng& rng, size_t n, bool any_unit, std::u16string_view prefix = {}) {
  std::u16string text(prefix);
  for (size_t i = 0; i < n; ++i) {
    char16_t unit = any_unit ? static_cast<char16_t>(1 + rng.Below(0xFFFF)) : static_cast<char16_t>('a' + rng.Below(26));
    text.push_back(unit);
  }
  return text;
}

MString Text(std::u16string_view units) { return MString::FromUnits(units.data(), static_cast<uint32_t>(units.size())); }

MBlob BlobOf(const Bytes& bytes) {
  MBlob blob;
  EXPECT_TRUE(blob.Reserve(static_cast<int32_t>(bytes.size())));
  if (!bytes.empty()) std::memcpy(blob.Buffer(static_cast<int32_t>(bytes.size())), bytes.data(), bytes.size());
  blob.SetLength(static_cast<int32_t>(bytes.size()));
  return blob;
}

// A value of any kind, including the ones only decoders and SetRaw make.
// Values are swapped in, not assigned, so that they keep their own code
// (assignment would turn a short compact integer into an integer).
void SetRandomValue(MVariant& v, Rng& rng, const std::vector<MCompactInt>& compacts) {
  MVariant made;
  switch (rng.Below(9)) {
    case 0: break;
    case 1: made = MVariant(static_cast<int32_t>(rng.Next())); break;
    case 2: {
      const double specials[] = {0.5, -0.0, 1e300, -2.25, std::numeric_limits<double>::infinity(),
                                 std::numeric_limits<double>::quiet_NaN(), 3.0, 2147483648.0};
      made.SetDouble(specials[rng.Below(std::size(specials))]);
      break;
    }
    case 3: {
      MVariant text(Text(Units(rng, rng.Below(40), false, u"v")));
      made.Swap(text);
      break;
    }
    case 4: {
      MVariant text(Text(Units(rng, rng.Below(20), true, u"u")));
      made.Swap(text);
      break;
    }
    case 5: {
      MVariant blob(BlobOf(rng.RandomBytes(rng.Below(64))));
      made.Swap(blob);
      break;
    }
    case 6: {
      MVariant compact(compacts[rng.Below(static_cast<uint32_t>(compacts.size()))]);
      made.Swap(compact);
      break;
    }
    case 7: {
      // Numeric-looking text kept as text (decoders never normalise).
      const char16_t* numeric[] = {u"42", u"0x1F", u"1,5", u"-7", u"1e5"};
      MVariant text(numeric[rng.Below(std::size(numeric))]);
      made.Swap(text);
      break;
    }
    default: made.SetRaw(static_cast<int32_t>(6 + rng.Below(3))); break;
  }
  v.Swap(made);
}

// Keys of one kind per node, so that the children have one strict order and
// a re-encoding reproduces the bytes: non-numeric texts, integers, doubles
// that are not integral, or compact integers too long to be narrowed.
MVariant RandomKey(int kind, int index, Rng& rng) {
  switch (kind) {
    case 0: return MVariant(Text(Units(rng, 1 + rng.Below(12), false, u"k")));
    case 1: return MVariant(static_cast<int32_t>(index * 7 - 50));
    case 2: {
      MVariant key;
      key.SetDouble(index + 0.5);
      return key;
    }
    default: return MVariant(MCompactInt::Add(PowerOfTwo(70), MCompactInt(static_cast<int32_t>(index))));
  }
}

void FillTree(MVarArray& node, Rng& rng, int levels, int max_children, const std::vector<MCompactInt>& compacts) {
  SetRandomValue(node.Value, rng, compacts);
  if (levels <= 1) return;
  const int kind = static_cast<int>(rng.Below(4));
  const int children = static_cast<int>(rng.Below(static_cast<uint32_t>(max_children + 1)));
  for (int i = 0; i < children; ++i) {
    MVarArray& child = node.Child(RandomKey(kind, i, rng));
    FillTree(child, rng, levels - 1 - static_cast<int>(rng.Below(2)), max_children, compacts);
  }
}

// Trees of every variant kind, nested, wide and deep, with long strings,
// large blobs and big compact values; all made by the encoder.
const std::vector<Bytes>& ValidTrees() {
  static const std::vector<Bytes> corpus = [] {
    std::vector<Bytes> out;
    const auto compacts = CompactValues();
    {
      MVarArray empty;
      out.push_back(Encode(empty));
    }
    Rng rng(0x7265656573ULL);
    for (int i = 0; i < 28; ++i) {
      MVarArray tree;
      FillTree(tree, rng, 2 + i % 5, 2 + i % 7, compacts);
      out.push_back(Encode(tree));
    }
    {
      // A protocol-like message: named fields of every kind.
      MVarArray msg;
      msg.Child(MVariant(u"cmd")).Value = MVariant(u"file_part");
      msg.Child(MVariant(u"path")).Value = MVariant(Text(u"C:\\Users\\x\\" + Units(rng, 200, true)));
      msg.Child(MVariant(u"offset")).Value = MVariant(PowerOfTwo(40));
      msg.Child(MVariant(u"size")).Value = MVariant(compacts.back());
      msg.Child(MVariant(u"data")).Value = MVariant(BlobOf(rng.RandomBytes(3000)));
      msg.Child(MVariant(u"count")).Value = MVariant(int32_t{-7});
      MVarArray& list = msg.Child(MVariant(u"list"));
      for (int i = 0; i < 40; ++i) list.Child(MVariant(int32_t{i})).Value = MVariant(Text(Units(rng, 8, false)));
      out.push_back(Encode(msg));
    }
    {
      // Deepest accepted chain: kMaxDepth levels.
      MVarArray root;
      MVarArray* node = &root;
      for (int level = 1; level < MVarArray::kMaxDepth; ++level) {
        node->Value = MVariant(int32_t{level});
        node = &node->Child(MVariant(u"d"));
      }
      out.push_back(Encode(root));
    }
    {
      // Long string, large blob, wide node.
      MVarArray big;
      big.Child(MVariant(u"text")).Value = MVariant(Text(Units(rng, 100'000, true)));
      big.Child(MVariant(u"blob")).Value = MVariant(BlobOf(rng.RandomBytes(65'536)));
      MVarArray& wide = big.Child(MVariant(u"wide"));
      for (int i = 0; i < 3000; ++i) wide.Child(MVariant(int32_t{i})).Value = MVariant(compacts[i % compacts.size()]);
      out.push_back(Encode(big));
    }
    return out;
  }();
  return corpus;
}

// The tree's keys can be put in one strict order (so a decoded and sorted
// node re-encodes to the same bytes): per node, all keys of one code among
// int, string and compact, or non-NaN doubles.
bool StrictlyOrdered(MVarArray& node) {
  int code = -1;
  for (int32_t i = 0; i < node.Count(); ++i) {
    const MVariant& key = node.ChildAt(i).Key;
    const int32_t c = key.Type();
    if (c != mvtInt && c != mvtString && c != mvtCompact && c != mvtDouble) return false;
    if (c == mvtDouble && std::isnan(key.ToDouble())) return false;
    if (code != -1 && c != code) return false;
    code = c;
    if (!StrictlyOrdered(node.ChildAt(i))) return false;
  }
  return true;
}

// An order-free form of a tree: each node's count, key and value as the
// encoder writes them, followed by its children's forms in byte order. Two
// trees with the same form hold the same nodes, whatever order their
// children were sorted into.
Bytes Canonical(MVarArray& node) {
  Bytes out;
  PutI32(out, node.Count());
  const Bytes key = Encode(node.Key);
  const Bytes value = Encode(node.Value);
  out.insert(out.end(), key.begin(), key.end());
  out.insert(out.end(), value.begin(), value.end());
  std::vector<Bytes> children;
  for (int32_t i = 0; i < node.Count(); ++i) children.push_back(Canonical(node.ChildAt(i)));
  std::sort(children.begin(), children.end(), ByteLess);
  for (const Bytes& child : children) out.insert(out.end(), child.begin(), child.end());
  return out;
}

// ---------------------------------------------------------------------------
// Checks shared by the decoder tests.

// A successful tree decode re-encodes into bytes that decode again, to the
// same checksum and the same nodes, and re-encode to the very same bytes.
// Where keys have no strict order (mixed kinds, NaN, blobs, which order by
// identity) the sorted order may differ between two decodes, so such trees
// are compared by their order-free form.
void CheckTreeReencodes(MVarArray& tree, const Expect& expect, const Bytes& input, Cases& cases) {
  const Bytes again = Encode(tree);
  MStream stream;
  Load(stream, again);
  MVarArray second;
  if (!cases.Check(second.ReadFrom(stream), input, "the re-encoding of a decoded tree does not decode")) return;
  cases.Check(stream.Position() == static_cast<int64_t>(again.size()), input,
              "the re-encoding is not consumed exactly");
  if (!expect.lossy) {
    cases.Check(second.Checksum() == tree.Checksum(), input, "checksum changed by re-encoding");
  }
  if (StrictlyOrdered(tree)) {
    cases.Check(Encode(second) == again, input, "re-encoding is not stable");
  } else {
    cases.Check(Canonical(second) == Canonical(tree), input, "re-encoding changed the nodes");
  }
}

void CheckAllocation(const AllocationWatch& watch, size_t input_size, Cases& cases, const Bytes& input,
                     bool check_peak = true) {
  cases.Check(watch.Largest() <= BlockBound(input_size), input,
              "allocated a block of " + std::to_string(watch.Largest()) + " bytes for " +
                  std::to_string(input_size) + " input bytes");
  if (check_peak) {
    cases.Check(watch.Peak() <= PeakBound(input_size), input,
                "held " + std::to_string(watch.Peak()) + " bytes at once for " + std::to_string(input_size) +
                    " input bytes");
  }
}

// Decodes one tree input through an MStream and checks everything.
void RunTreeCase(const Bytes& input, Cases& cases, MVarArray* reused = nullptr) {
  const Expect expect = Predict(input, [](Reference& r) { return r.Node(); });
  MStream stream;
  Load(stream, input);
  MVarArray fresh;
  bool ok;
  {
    AllocationWatch watch;
    ok = fresh.ReadFrom(stream);
    CheckAllocation(watch, input.size(), cases, input);
  }
  if (!cases.Check(ok == expect.ok, input,
                   std::string("decoder says ") + (ok ? "success" : "failure") + ", the format says otherwise")) {
    return;
  }
  cases.Check(stream.Position() <= stream.Size(), input, "read past the stream's size");
  if (!ok) return;
  cases.Check(stream.Position() == static_cast<int64_t>(expect.consumed), input,
              "consumed " + std::to_string(stream.Position()) + " bytes, the encoding has " +
                  std::to_string(expect.consumed));
  Reference r(input.data(), input.size());
  r.Node();
  cases.Check(fresh.Count() == r.RootChildren(), input, "wrong number of root children");
  CheckTreeReencodes(fresh, expect, input, cases);
  if (reused != nullptr) {
    // Decoding into a node that already holds another tree gives the same.
    ASSERT_EQ(stream.Seek(0), 0);
    cases.Check(reused->ReadFrom(stream), input, "decoding into a used node failed");
    const bool same = StrictlyOrdered(fresh) ? Encode(*reused) == Encode(fresh) : Canonical(*reused) == Canonical(fresh);
    cases.Check(same, input, "decoding into a used node differs from a fresh one");
  }
}

// ---------------------------------------------------------------------------
// String body.

void RunStringCase(const Bytes& input, Cases& cases) {
  const Expect expect = Predict(input, [](Reference& r) { return r.StringBody(); });
  MStream stream;
  Load(stream, input);
  MString text(u"previous");
  bool ok;
  {
    AllocationWatch watch;
    ok = text.ReadFrom(stream);
    CheckAllocation(watch, input.size(), cases, input);
  }
  if (!cases.Check(ok == expect.ok, input, ok ? "accepted a bad string body" : "refused a good string body")) return;
  cases.Check(stream.Position() <= stream.Size(), input, "read past the stream's size");
  if (!ok) {
    cases.Check(text.IsEmpty(), input, "a failed read left text behind");
    return;
  }
  cases.Check(stream.Position() == static_cast<int64_t>(expect.consumed), input, "wrong number of bytes consumed");
  // The text is the units before the first zero unit of the body.
  const size_t units = (expect.consumed - 4) / 2;
  std::u16string want;
  for (size_t i = 0; i < units; ++i) {
    const char16_t u = static_cast<char16_t>(input[4 + 2 * i] | input[5 + 2 * i] << 8);
    if (u == 0) break;
    want.push_back(u);
  }
  cases.Check(text.View() == want, input, "decoded text differs from the body's units");
  MStream out;
  cases.Check(text.WriteTo(out), input, "decoded text does not re-encode");
  Bytes canonical;
  PutStringBody(canonical, want);
  cases.Check(Contents(out) == canonical, input, "re-encoding is not the canonical body");
}

std::vector<Bytes> ValidStrings() {
  std::vector<Bytes> out;
  Rng rng(0x737472ULL);
  for (size_t n : {0, 1, 2, 7, 100, 1000}) {
    Bytes b;
    PutStringBody(b, Units(rng, n, n % 2 == 0));
    out.push_back(b);
  }
  {
    MStream stream;
    EXPECT_TRUE(Text(Units(rng, 50'000, true)).WriteTo(stream));
    out.push_back(Contents(stream));
  }
  return out;
}

TEST(RobustnessStringBody, ValidTruncatedMutatedAndRandom) {
  constexpr uint64_t kSeed = 1001;
  Rng rng(kSeed);
  Cases cases("MString::ReadFrom", kSeed);
  const auto valid = ValidStrings();
  int index = 0;
  for (const Bytes& body : valid) {
    cases.Start(index++, "valid");
    RunStringCase(body, cases);
    // Every strict prefix of a short body, a sample of a long one.
    const size_t step = body.size() > 2100 ? body.size() / 97 : 1;
    for (size_t n = 0; n < body.size(); n += step) {
      cases.Start(index++, "truncated");
      RunStringCase(Bytes(body.begin(), body.begin() + static_cast<ptrdiff_t>(n)), cases);
    }
  }
  // Hand-made bodies: odd counts, embedded zero units, the limits.
  for (int32_t n : {1, 3, 9'999'999, 10'000'000, -2, INT32_MIN, 0x7fffffff}) {
    Bytes b;
    PutI32(b, n);
    for (int i = 0; i < 6; ++i) b.push_back(static_cast<uint8_t>(i & 1 ? 0 : 'x'));
    cases.Start(index++, "hand-made count");
    RunStringCase(b, cases);
  }
  for (int i = 0; i < 3000 && !cases.TooMany(); ++i) {
    const Bytes& base = valid[rng.Below(static_cast<uint32_t>(valid.size() - 1))];  // not the 100 KB one
    const char* how = "random";
    Bytes input;
    if (rng.OneIn(4)) {
      input = RandomInput(rng, 16);
    } else {
      Reference r(base.data(), base.size());
      r.StringBody();
      input = Mutate(base, r.Fields(), valid[rng.Below(static_cast<uint32_t>(valid.size() - 1))], rng, &how);
    }
    cases.Start(index++, how);
    RunStringCase(input, cases);
  }
}

TEST(RobustnessStringBody, AcceptsTheLargestBodyWhenItsBytesAreThere) {
  // 9,999,998 bytes: the largest even count below the limit; no zero unit,
  // so the text is every unit of the body.
  Bytes input;
  PutI32(input, 9'999'998);
  input.resize(4 + 9'999'998, 0x41);
  MStream stream;
  ASSERT_TRUE(stream.Write(input.data(), static_cast<int32_t>(input.size())));
  ASSERT_EQ(stream.Seek(0), 0);
  MString text;
  AllocationWatch watch;
  ASSERT_TRUE(text.ReadFrom(stream));
  EXPECT_LE(watch.Largest(), BlockBound(input.size()));
  EXPECT_EQ(text.Length(), 4'999'999u);
  EXPECT_EQ(text.CStr()[4'999'998], u'\x4141');
  EXPECT_EQ(stream.Position(), static_cast<int64_t>(input.size()));
}

// ---------------------------------------------------------------------------
// Blob body.

void RunBlobCase(const Bytes& input, Cases& cases) {
  const Expect expect = Predict(input, [](Reference& r) { return r.BlobBody(); });
  MStream stream;
  Load(stream, input);
  MBlob blob = BlobOf({1, 2, 3});
  bool ok;
  {
    AllocationWatch watch;
    ok = blob.ReadFrom(stream);
    CheckAllocation(watch, input.size(), cases, input);
  }
  if (!cases.Check(ok == expect.ok, input, ok ? "accepted a bad blob body" : "refused a good blob body")) return;
  cases.Check(stream.Position() <= stream.Size(), input, "read past the stream's size");
  if (!ok) return;
  cases.Check(stream.Position() == static_cast<int64_t>(expect.consumed), input, "wrong number of bytes consumed");
  const Bytes want(input.begin() + 4, input.begin() + static_cast<ptrdiff_t>(expect.consumed));
  const Bytes got = blob.Length() > 0 ? Bytes(blob.Data(), blob.Data() + blob.Length()) : Bytes{};
  cases.Check(got == want, input, "decoded blob differs from the body");
  MStream out;
  cases.Check(blob.WriteTo(out), input, "decoded blob does not re-encode");
  cases.Check(Contents(out) == Bytes(input.begin(), input.begin() + static_cast<ptrdiff_t>(expect.consumed)), input,
              "re-encoding differs from the body");
}

TEST(RobustnessBlobBody, ValidTruncatedMutatedAndRandom) {
  constexpr uint64_t kSeed = 2002;
  Rng rng(kSeed);
  Cases cases("MBlob::ReadFrom", kSeed);
  std::vector<Bytes> valid;
  for (size_t n : {0, 1, 5, 64, 1000, 70'000}) {
    MStream stream;
    EXPECT_TRUE(BlobOf(rng.RandomBytes(n)).WriteTo(stream));
    valid.push_back(Contents(stream));
  }
  int index = 0;
  for (const Bytes& body : valid) {
    cases.Start(index++, "valid");
    RunBlobCase(body, cases);
    const size_t step = body.size() > 2100 ? body.size() / 97 : 1;
    for (size_t n = 0; n < body.size(); n += step) {
      cases.Start(index++, "truncated");
      RunBlobCase(Bytes(body.begin(), body.begin() + static_cast<ptrdiff_t>(n)), cases);
    }
  }
  for (int32_t n : kExtremes) {
    Bytes b(64, 0x5A);
    SetI32(b, 0, n);
    cases.Start(index++, "extreme count");
    RunBlobCase(b, cases);
  }
  for (int i = 0; i < 3000 && !cases.TooMany(); ++i) {
    const Bytes& base = valid[rng.Below(static_cast<uint32_t>(valid.size() - 1))];
    const char* how = "random";
    Bytes input;
    if (rng.OneIn(4)) {
      input = RandomInput(rng, 16);
    } else {
      Reference r(base.data(), base.size());
      r.BlobBody();
      input = Mutate(base, r.Fields(), valid[rng.Below(static_cast<uint32_t>(valid.size() - 1))], rng, &how);
    }
    cases.Start(index++, how);
    RunBlobCase(input, cases);
  }
}

// ---------------------------------------------------------------------------
// Compact integers: buffer, stream and queue readers on the same inputs.

// The value a compact form describes, as trimmed magnitude bytes.
Bytes FormMagnitude(const Bytes& form) {
  const size_t t = form[0] >> 3;
  Bytes m(t + 1, 0);
  m[0] = form[0] & 3;
  for (size_t i = 0; i < t; ++i) {
    m[i] = static_cast<uint8_t>(m[i] | form[1 + i] << 2);
    m[i + 1] = static_cast<uint8_t>(form[1 + i] >> 6);
  }
  while (!m.empty() && m.back() == 0) m.pop_back();
  return m;
}

Bytes MagnitudeBytes(const MCompactInt& v) {
  Bytes m;
  for (int i = 0; i < v.MagnitudeLength(); ++i) m.push_back(v.MagnitudeByte(i));
  return m;
}

void CheckCompactValue(const MCompactInt& got, const Bytes& input, size_t consumed, Cases& cases, const char* via) {
  const Bytes form(input.begin(), input.begin() + static_cast<ptrdiff_t>(consumed));
  const Bytes want = FormMagnitude(form);
  if (!cases.Check(MagnitudeBytes(got) == want, input, std::string(via) + ": decoded magnitude is wrong")) return;
  if (!want.empty()) cases.Check(got.IsNegative() == ((form[0] & 4) != 0), input, std::string(via) + ": wrong sign");
  // Re-encoding gives the canonical form of the same value.
  MCompactInt copy(got);
  MStream out;
  if (!cases.Check(copy.WriteTo(out) > 0, input, std::string(via) + ": decoded value does not re-encode")) return;
  Bytes canonical;
  PutCompact(canonical, want, (form[0] & 4) != 0);
  cases.Check(Contents(out) == canonical, input, std::string(via) + ": re-encoding is not canonical");
}

void RunCompactCase(const Bytes& input, Cases& cases) {
  const size_t need = input.empty() ? 1 : 1 + (input[0] >> 3);
  const bool complete = !input.empty() && input.size() >= need;
  const int32_t want = complete ? static_cast<int32_t>(need) : 0;
  const MCompactInt before(int32_t{12345});

  {
    // Exactly sized heap copy, so that AddressSanitizer sees any over-read.
    std::unique_ptr<unsigned char[]> buffer(new unsigned char[std::max<size_t>(input.size(), 1)]);
    if (!input.empty()) std::memcpy(buffer.get(), input.data(), input.size());
    MCompactInt v(before);
    int32_t got;
    {
      AllocationWatch watch;
      got = v.ReadFromBuffer(input.empty() ? nullptr : buffer.get(), static_cast<int32_t>(input.size()));
      CheckAllocation(watch, input.size(), cases, input);
    }
    if (cases.Check(got == want, input,
                    "ReadFromBuffer returned " + std::to_string(got) + ", expected " + std::to_string(want))) {
      if (got > 0) CheckCompactValue(v, input, need, cases, "ReadFromBuffer");
      if (got == 0) cases.Check(v.Equals(before), input, "ReadFromBuffer changed the value on incomplete input");
    }
  }
  {
    MStream stream;
    Load(stream, input);
    MCompactInt v(before);
    int32_t got;
    {
      AllocationWatch watch;
      got = v.ReadFrom(stream);
      CheckAllocation(watch, input.size(), cases, input);
    }
    cases.Check(stream.Position() <= stream.Size(), input, "ReadFrom read past the stream's size");
    if (cases.Check(got == want, input,
                    "ReadFrom returned " + std::to_string(got) + ", expected " + std::to_string(want))) {
      if (got > 0) {
        cases.Check(stream.Position() == got, input, "ReadFrom consumed a different count than it returned");
        CheckCompactValue(v, input, need, cases, "ReadFrom");
      }
      if (got == 0) cases.Check(v.Equals(before), input, "ReadFrom changed the value on incomplete input");
    }
  }
  {
    MQueue queue;
    if (!input.empty()) {
      ASSERT_EQ(queue.Put(input.data(), static_cast<int32_t>(input.size()), true), static_cast<int32_t>(input.size()));
    }
    MCompactInt v(before);
    int32_t got;
    {
      AllocationWatch watch;
      got = v.ReadFromQueue(queue);
      CheckAllocation(watch, input.size(), cases, input);
    }
    if (cases.Check(got == want, input,
                    "ReadFromQueue returned " + std::to_string(got) + ", expected " + std::to_string(want))) {
      const size_t taken = got > 0 ? static_cast<size_t>(got) : 0;
      Bytes rest(input.begin() + static_cast<ptrdiff_t>(taken), input.end());
      Bytes left(rest.size());
      MAutoLock guard(queue.Lock());
      cases.Check(queue.Size() == static_cast<int32_t>(rest.size()), input,
                  "ReadFromQueue left " + std::to_string(queue.Size()) + " bytes, expected " +
                      std::to_string(rest.size()));
      if (queue.Size() == static_cast<int32_t>(rest.size()) && !rest.empty()) {
        cases.Check(std::memcmp(queue.Data(), rest.data(), rest.size()) == 0, input,
                    "ReadFromQueue left the wrong bytes");
      }
      if (got > 0) CheckCompactValue(v, input, need, cases, "ReadFromQueue");
    }
  }
}

TEST(RobustnessCompactInt, ValidTruncatedMutatedAndRandom) {
  constexpr uint64_t kSeed = 3003;
  Rng rng(kSeed);
  Cases cases("MCompactInt readers", kSeed);
  std::vector<Bytes> valid;
  for (MCompactInt v : CompactValues()) {
    MStream stream;
    ASSERT_GT(v.WriteTo(stream), 0);
    valid.push_back(Contents(stream));
  }
  int index = 0;
  for (const Bytes& form : valid) {
    for (size_t n = 0; n <= form.size(); ++n) {
      cases.Start(index++, n == form.size() ? "valid" : "truncated");
      RunCompactCase(Bytes(form.begin(), form.begin() + static_cast<ptrdiff_t>(n)), cases);
    }
    Bytes longer = form;
    longer.push_back(0x77);
    cases.Start(index++, "valid with a byte behind");
    RunCompactCase(longer, cases);
  }
  // Every header byte with a full tail of 0x00 (non-canonical: zero high
  // bytes) and of 0xFF.
  for (int header = 0; header < 256; ++header) {
    for (uint8_t fill : {0x00, 0xFF}) {
      Bytes b(1 + (header >> 3), fill);
      b[0] = static_cast<uint8_t>(header);
      cases.Start(index++, "every header");
      RunCompactCase(b, cases);
    }
  }
  for (int i = 0; i < 4000 && !cases.TooMany(); ++i) {
    const char* how = "random";
    Bytes input;
    if (rng.OneIn(3)) {
      input = rng.RandomBytes(rng.Below(40));
    } else {
      const Bytes& base = valid[rng.Below(static_cast<uint32_t>(valid.size()))];
      input = Mutate(base, {{0, FieldKind::kCompactHeader}}, valid[rng.Below(static_cast<uint32_t>(valid.size()))],
                     rng, &how);
    }
    cases.Start(index++, how);
    RunCompactCase(input, cases);
  }
}

// ---------------------------------------------------------------------------
// Variants.

void RunVariantCase(const Bytes& input, Cases& cases) {
  const Expect expect = Predict(input, [](Reference& r) { return r.Variant(); });
  MStream stream;
  Load(stream, input);
  MVariant v(u"previous");
  bool ok;
  {
    AllocationWatch watch;
    ok = v.ReadFrom(stream);
    CheckAllocation(watch, input.size(), cases, input);
  }
  if (!cases.Check(ok == expect.ok, input, ok ? "accepted a bad variant" : "refused a good variant")) return;
  cases.Check(stream.Position() <= stream.Size(), input, "read past the stream's size");
  if (!ok) return;
  cases.Check(stream.Position() == static_cast<int64_t>(expect.consumed), input, "wrong number of bytes consumed");
  cases.Check(v.Type() == GetI32(input.data()), input, "decoded type code differs from the input's");
  // Re-encode, decode, re-encode: the same bytes and checksum.
  const Bytes again = Encode(v);
  MStream second_stream;
  Load(second_stream, again);
  MVariant second;
  if (!cases.Check(second.ReadFrom(second_stream), input, "re-encoded variant does not decode")) return;
  cases.Check(Encode(second) == again, input, "re-encoding is not stable");
  if (!expect.lossy) cases.Check(second.Checksum() == v.Checksum(), input, "checksum changed by re-encoding");
  // Fixed-width bodies come back byte for byte.
  const int32_t code = v.Type();
  if (code == mvtEmpty || code == mvtInt || code == mvtDouble) {
    cases.Check(again == Bytes(input.begin(), input.begin() + static_cast<ptrdiff_t>(expect.consumed)), input,
                "fixed-width variant re-encodes differently");
  }
}

TEST(RobustnessVariant, ValidTruncatedMutatedAndRandom) {
  constexpr uint64_t kSeed = 4004;
  Rng rng(kSeed);
  Cases cases("MVariant::ReadFrom", kSeed);
  const auto compacts = CompactValues();
  std::vector<Bytes> valid;
  for (int i = 0; i < 60; ++i) {
    MVariant v;
    SetRandomValue(v, rng, compacts);
    valid.push_back(Encode(v));
  }
  for (const MCompactInt& c : compacts) valid.push_back(Encode(MVariant(c)));
  int index = 0;
  for (const Bytes& form : valid) {
    for (size_t n = 0; n <= form.size(); ++n) {
      cases.Start(index++, n == form.size() ? "valid" : "truncated");
      RunVariantCase(Bytes(form.begin(), form.begin() + static_cast<ptrdiff_t>(n)), cases);
    }
  }
  for (int i = 0; i < 5000 && !cases.TooMany(); ++i) {
    const char* how = "random";
    Bytes input;
    if (rng.OneIn(4)) {
      input = RandomInput(rng, 8);
    } else {
      const Bytes& base = valid[rng.Below(static_cast<uint32_t>(valid.size()))];
      Reference r(base.data(), base.size());
      r.Variant();
      input = Mutate(base, r.Fields(), valid[rng.Below(static_cast<uint32_t>(valid.size()))], rng, &how);
    }
    cases.Start(index++, how);
    RunVariantCase(input, cases);
  }
}

// ---------------------------------------------------------------------------
// Trees.

TEST(RobustnessTree, ValidEncodingsDecodeAndReencodeExactly) {
  Cases cases("MVarArray::ReadFrom", 0);
  int index = 0;
  for (const Bytes& encoding : ValidTrees()) {
    cases.Start(index++, "valid");
    const Expect expect = Predict(encoding, [](Reference& r) { return r.Node(); });
    ASSERT_TRUE(expect.ok) << "the reference reader refuses a valid tree: " << Describe(encoding);
    ASSERT_EQ(expect.consumed, encoding.size());
    MStream stream;
    Load(stream, encoding);
    MVarArray tree;
    ASSERT_TRUE(tree.ReadFrom(stream)) << Describe(encoding);
    EXPECT_EQ(stream.Position(), static_cast<int64_t>(encoding.size()));
    EXPECT_EQ(Encode(tree), encoding) << "case " << index - 1;
    RunTreeCase(encoding, cases);
  }
}

TEST(RobustnessTree, EveryStrictPrefixFails) {
  Cases cases("MVarArray::ReadFrom", 0);
  int index = 0;
  for (const Bytes& encoding : ValidTrees()) {
    // Every length for the small ones, about 100 lengths for the large ones.
    const size_t step = encoding.size() > 1500 ? encoding.size() / 97 : 1;
    for (size_t n = 0; n < encoding.size() && !cases.TooMany(); n += step) {
      const Bytes prefix(encoding.begin(), encoding.begin() + static_cast<ptrdiff_t>(n));
      cases.Start(index++, "truncated");
      MStream stream;
      Load(stream, prefix);
      MVarArray tree;
      bool ok;
      {
        AllocationWatch watch;
        ok = tree.ReadFrom(stream);
        CheckAllocation(watch, prefix.size(), cases, prefix);
      }
      cases.Check(!ok, prefix, "a truncated tree decoded");
      cases.Check(stream.Position() <= stream.Size(), prefix, "read past the stream's size");
    }
  }
}

TEST(RobustnessTree, MutatedEncodings) {
  constexpr uint64_t kSeed = 5005;
  Rng rng(kSeed);
  Cases cases("MVarArray::ReadFrom", kSeed);
  const auto& valid = ValidTrees();
  std::vector<std::vector<Field>> fields;
  for (const Bytes& encoding : valid) {
    Reference r(encoding.data(), encoding.size());
    r.Node();
    fields.push_back(r.Fields());
  }
  MVarArray reused;
  for (int i = 0; i < 4000 && !cases.TooMany(); ++i) {
    // The big entries are slower to decode; visit them less often.
    uint32_t pick = rng.Below(static_cast<uint32_t>(valid.size()));
    if (valid[pick].size() > 20'000 && !rng.OneIn(8)) pick = rng.Below(static_cast<uint32_t>(valid.size() - 3));
    const char* how = "";
    const Bytes input =
        Mutate(valid[pick], fields[pick], valid[rng.Below(static_cast<uint32_t>(valid.size()))], rng, &how);
    cases.Start(i, how);
    RunTreeCase(input, cases, i % 4 == 0 ? &reused : nullptr);
  }
}

TEST(RobustnessTree, RandomBytes) {
  constexpr uint64_t kSeed = 6006;
  Rng rng(kSeed);
  Cases cases("MVarArray::ReadFrom", kSeed);
  MVarArray reused;
  for (int i = 0; i < 4000 && !cases.TooMany(); ++i) {
    const Bytes input = RandomInput(rng, 48);
    cases.Start(i, "random");
    RunTreeCase(input, cases, i % 4 == 0 ? &reused : nullptr);
  }
}

// A chain of `levels` nodes, each with one child (the last with none).
Bytes Chain(int levels) {
  Bytes out;
  out.reserve(static_cast<size_t>(levels) * 12);
  for (int i = 0; i < levels; ++i) {
    PutI32(out, i + 1 < levels ? 1 : 0);
    PutI32(out, 0);  // key: empty
    PutI32(out, 0);  // value: empty
  }
  return out;
}

TEST(RobustnessTree, NestingIsBoundedWithoutExhaustingTheStack) {
  struct Row {
    int levels;
    bool ok;
  };
  const Row rows[] = {
      {1, true},    {2, true},     {MVarArray::kMaxDepth - 1, true}, {MVarArray::kMaxDepth, true},
      {MVarArray::kMaxDepth + 1, false}, {MVarArray::kMaxDepth + 2, false}, {1000, false}, {200'000, false},
  };
  Cases cases("MVarArray::ReadFrom", 0);
  for (const Row& row : rows) {
    const Bytes input = Chain(row.levels);
    cases.Start(row.levels, "chain");
    MStream stream;
    Load(stream, input);
    MVarArray tree;
    bool ok;
    {
      AllocationWatch watch;
      ok = tree.ReadFrom(stream);
      CheckAllocation(watch, input.size(), cases, input);
    }
    EXPECT_EQ(ok, row.ok) << row.levels << " levels";
    if (row.ok) RunTreeCase(input, cases);
  }
  // The same deep input inside a compressed stream file.
  krn_test::TempDir dir;
  const std::string path = dir.File("deep.bin");
  MStream stream;
  const Bytes deep = Chain(200'000);
  ASSERT_TRUE(stream.Write(deep.data(), static_cast<int32_t>(deep.size())));
  {
    platform::ScopedFile file(platform::CreateFileRW(path));
    ASSERT_TRUE(file.IsOpen());
    ASSERT_TRUE(stream.WriteToFile(file.Get(), true));
  }
  MVarArray tree;
  tree.Value = MVariant(int32_t{77});
  EXPECT_FALSE(tree.LoadFromFile(MString::FromUtf8(path)));
  EXPECT_EQ(tree.Value.ToInt(), 77) << "a failed load changed the tree";
}

// Nodes that declare many children while the input holds few: decoding must
// fail without building what was declared. The cases grow from one level to
// the deepest; a reader that builds ahead would need gigabytes for the last
// ones, so the test stops at its first failing case.
TEST(RobustnessTree, DeclaredChildrenAreNotBuiltAhead) {
  Cases cases("MVarArray::ReadFrom", 0);
  int index = 0;
  for (int32_t count : {100'000, 99'999, 50'000}) {
    for (int levels : {1, 2, 10, MVarArray::kMaxDepth}) {
      if (cases.Failed()) break;
      Bytes input;
      for (int i = 0; i < levels; ++i) {
        PutI32(input, count);
        PutI32(input, 3);  // key: a text
        PutStringBody(input, u"k");
        PutI32(input, 0);  // value: empty
      }
      for (int pad : {0, 16 * 1000}) {
        Bytes padded = input;
        for (int i = 0; i < pad / 16; ++i) {
          PutI32(padded, 0);  // a child without children,
          PutI32(padded, 1);  // an integer key,
          PutI32(padded, i);
          PutI32(padded, 0);  // no value
        }
        cases.Start(index++, "declared children");
        RunTreeCase(padded, cases);
      }
    }
  }
  // 100,000 real children decode (1.6 MB); 100,001 declared read as none,
  // and the decode goes on with the bytes behind the value.
  {
    Bytes input;
    PutI32(input, 100'000);
    PutI32(input, 0);
    PutI32(input, 0);
    for (int32_t i = 0; i < 100'000; ++i) {
      PutI32(input, 0);
      PutI32(input, 1);
      PutI32(input, i);
      PutI32(input, 0);
    }
    MStream stream;
    Load(stream, input);
    MVarArray tree;
    AllocationWatch watch;
    ASSERT_TRUE(tree.ReadFrom(stream));
    EXPECT_EQ(tree.Count(), 100'000);
    EXPECT_EQ(tree.ChildAt(99'999).Key.ToInt(), 99'999);
    EXPECT_EQ(stream.Position(), static_cast<int64_t>(input.size()));
    EXPECT_LE(watch.Largest(), BlockBound(input.size()));
    EXPECT_LE(watch.Peak(), PeakBound(input.size()));
  }
  for (int32_t count : {100'001, -1, INT32_MIN}) {
    Bytes input;
    PutI32(input, count);
    PutI32(input, 0);
    PutI32(input, 0);
    for (int i = 0; i < 4; ++i) PutI32(input, 0);  // would be a child
    cases.Start(count, "count out of range");
    RunTreeCase(input, cases);
  }
}

// Keys of mixed kinds have no consistent order (the integer 2 is below 10,
// 10 is below the text "1a" because it compares as the text "10", and "1a"
// is below 2 as the text "2"). Sorting such children must neither fail nor
// lose, duplicate or corrupt any of them.
TEST(RobustnessTree, ChildrenWithUnorderableKeysSurviveSorting) {
  constexpr uint64_t kSeed = 7007;
  Rng rng(kSeed);
  Cases cases("MVarArray::ReadFrom", kSeed);
  for (int round = 0; round < 150 && !cases.TooMany(); ++round) {
    const int children = 2 + static_cast<int>(rng.Below(round < 100 ? 40 : 400));
    Bytes input;
    PutI32(input, children);
    PutI32(input, 0);
    PutI32(input, 0);
    std::vector<Bytes> child_forms;
    for (int i = 0; i < children; ++i) {
      Bytes child;
      PutI32(child, 0);
      switch (rng.Below(10)) {
        case 0: PutI32(child, 1); PutI32(child, static_cast<int32_t>(rng.Below(30)) - 5); break;
        case 1: PutI32(child, 3); PutStringBody(child, std::u16string(1, static_cast<char16_t>('0' + rng.Below(10))) + u"a"); break;
        case 2: PutI32(child, 3); PutStringBody(child, std::u16string(1, static_cast<char16_t>('0' + rng.Below(10)))); break;
        case 3: PutI32(child, 3); PutStringBody(child, u"0x" + std::u16string(1, static_cast<char16_t>('1' + rng.Below(9)))); break;
        case 4: {
          PutI32(child, 2);
          const double ds[] = {std::numeric_limits<double>::quiet_NaN(), 1.5, -3.25,
                               std::numeric_limits<double>::infinity(), 1e20, 7.0};
          PutDouble(child, ds[rng.Below(std::size(ds))]);
          break;
        }
        case 5: PutI32(child, 5); PutCompact(child, MagnitudeOf(rng.Below(40)), rng.OneIn(2)); break;
        case 6: PutI32(child, 5); PutCompact(child, MagnitudeOf(rng.Next()), rng.OneIn(2)); break;
        case 7: PutI32(child, 4); PutI32(child, 2); child.push_back(rng.Byte()); child.push_back(rng.Byte()); break;
        case 8: PutI32(child, 0); break;
        default: PutI32(child, 3); PutStringBody(child, Units(rng, 1 + rng.Below(3), false)); break;
      }
      PutI32(child, 1);  // value: the child's index, to tell children apart
      PutI32(child, i);
      input.insert(input.end(), child.begin(), child.end());
      child_forms.push_back(child);
    }
    cases.Start(round, "mixed keys");
    MStream stream;
    Load(stream, input);
    MVarArray tree;
    bool ok;
    {
      AllocationWatch watch;
      ok = tree.ReadFrom(stream);
      CheckAllocation(watch, input.size(), cases, input);
    }
    if (!cases.Check(ok, input, "mixed keys failed to decode")) continue;
    if (!cases.Check(tree.Count() == children, input, "children lost or added")) continue;
    // The same children, whatever their order: compare the sorted encodings.
    std::vector<Bytes> got;
    for (int32_t i = 0; i < tree.Count(); ++i) got.push_back(Encode(tree.ChildAt(i)));
    std::sort(got.begin(), got.end(), ByteLess);
    std::sort(child_forms.begin(), child_forms.end(), ByteLess);
    cases.Check(got == child_forms, input, "a child was lost, duplicated or changed by sorting");
  }
}

// ---------------------------------------------------------------------------
// Stream files.

// What ReadFromFile must answer for a file of these bytes.
struct FileExpect {
  bool ok = false;
  Bytes content;
  uint16_t state = MStream::kStatePlain;
};

FileExpect ExpectStreamFile(const Bytes& file, bool decompress) {
  FileExpect e;
  if (file.size() < 4) return e;
  const int32_t length = GetI32(file.data());
  const uint64_t n = length < 0 ? -static_cast<int64_t>(length) : length;
  if (file.size() - 4 < n) return e;
  const uint8_t* payload = file.data() + 4;
  if (length >= 0 || !decompress) {
    e.ok = true;
    e.content.assign(payload, payload + n);
    e.state = length >= 0 ? MStream::kStatePlain : MStream::kStateCompressed;
    return e;
  }
  if (n < 8) return e;
  const uint32_t uncompressed = GetU32(payload);
  const uint32_t stored_sum = GetU32(payload + 4);
  uint32_t sum = 0;
  for (uint64_t i = 8; i < n; ++i) sum += payload[i];
  if (sum != stored_sum || uncompressed == 0 || uncompressed > MStream::kMaxUncompressed) return e;
  // No LZO1X input of c bytes can produce more than kLzoRatio * c bytes, so
  // a cap there decides exactly as an uncapped buffer would.
  const uint64_t c = n - 8;
  const lzo_uint cap = static_cast<lzo_uint>(std::min<uint64_t>(uncompressed, kLzoRatio * c + 1024));
  Bytes out(cap);
  lzo_uint out_length = cap;
  const int r = lzo1x_decompress_safe(payload + 8, static_cast<lzo_uint>(c), out.data(), &out_length, nullptr);
  if (r != LZO_E_OK || out_length != uncompressed) return e;
  e.ok = true;
  e.content = std::move(out);
  e.content.resize(out_length);
  return e;
}

// A stream file with a compressed payload made here, so that its fields can
// be set to anything.
Bytes CompressedFile(const Bytes& content) {
  Bytes compressed(content.size() + content.size() / 16 + 67);
  std::vector<unsigned char> work(LZO1X_1_MEM_COMPRESS);
  lzo_uint c = compressed.size();
  EXPECT_EQ(lzo1x_1_compress(content.data(), content.size(), compressed.data(), &c, work.data()), LZO_E_OK);
  compressed.resize(c);
  Bytes file;
  PutI32(file, -static_cast<int32_t>(c + 8));
  PutI32(file, static_cast<int32_t>(content.size()));
  uint32_t sum = 0;
  for (uint8_t b : compressed) sum += b;
  PutI32(file, static_cast<int32_t>(sum));
  file.insert(file.end(), compressed.begin(), compressed.end());
  return file;
}

// Recomputes the checksum of a compressed file in place, so that damage
// reaches the decompressor instead of stopping at the sum.
void FixSum(Bytes& file) {
  if (file.size() < 12 || GetI32(file.data()) >= 0) return;
  uint32_t sum = 0;
  for (size_t i = 12; i < file.size(); ++i) sum += file[i];
  SetI32(file, 8, static_cast<int32_t>(sum));
}

class StreamFileRunner {
 public:
  explicit StreamFileRunner(Cases& cases) : cases_(cases), path_(dir_.File("case.bin")) {}

  void Run(const Bytes& file) {
    krn_test::WriteWholeFile(path_, file);
    for (bool decompress : {true, false}) {
      const FileExpect expect = ExpectStreamFile(file, decompress);
      platform::ScopedFile handle(platform::OpenFileR(path_));
      ASSERT_TRUE(handle.IsOpen());
      MStream stream;
      bool ok;
      {
        AllocationWatch watch;
        ok = stream.ReadFromFile(handle.Get(), decompress);
        cases_.Check(watch.Largest() <= kLzoRatio * file.size() + kBlockSlack, file,
                     "allocated a block of " + std::to_string(watch.Largest()) + " bytes for a file of " +
                         std::to_string(file.size()));
        cases_.Check(watch.Peak() <= 3 * static_cast<int64_t>(kLzoRatio * file.size()) + kPeakSlack, file,
                     "held " + std::to_string(watch.Peak()) + " bytes at once for a file of " +
                         std::to_string(file.size()));
      }
      const char* mode = decompress ? " (decompressing)" : " (raw)";
      if (!cases_.Check(ok == expect.ok, file,
                        std::string(ok ? "accepted a damaged stream file" : "refused a sound stream file") + mode)) {
        continue;
      }
      if (!ok) continue;
      cases_.Check(stream.Position() == 0, file, std::string("position is not 0 after a load") + mode);
      cases_.Check(stream.State() == expect.state, file, std::string("wrong state after a load") + mode);
      cases_.Check(Contents(stream) == expect.content, file, std::string("loaded content differs") + mode);
    }
  }

  // The tree inside the file, through LoadFromFile.
  void RunTree(const Bytes& file) {
    krn_test::WriteWholeFile(path_, file);
    const FileExpect expect = ExpectStreamFile(file, true);
    const bool tree_ok =
        expect.ok && Predict(expect.content, [](Reference& r) { return r.Node(); }).ok;
    MVarArray tree;
    tree.Value = MVariant(int32_t{4242});
    bool ok;
    {
      AllocationWatch watch;
      ok = tree.LoadFromFile(MString::FromUtf8(path_));
      cases_.Check(watch.Largest() <= kLzoRatio * file.size() + kBlockSlack, file,
                   "LoadFromFile allocated a block of " + std::to_string(watch.Largest()) + " bytes");
    }
    if (!cases_.Check(ok == tree_ok, file, ok ? "LoadFromFile accepted a bad file" : "LoadFromFile refused a good file"))
      return;
    if (!ok) cases_.Check(tree.Value.ToInt() == 4242, file, "a failed LoadFromFile changed the tree");
  }

 private:
  Cases& cases_;
  krn_test::TempDir dir_;
  std::string path_;
};

// Valid stream files, written by the encoder: trees (small ones stay plain,
// larger ones are compressed), text, zeros and incompressible bytes.
std::vector<Bytes> ValidStreamFiles(const krn_test::TempDir& dir) {
  std::vector<Bytes> contents;
  const auto& trees = ValidTrees();
  for (size_t i = 0; i < trees.size(); i += 2) contents.push_back(trees[i]);
  Rng rng(0x66696c65ULL);
  contents.push_back(Bytes(4096, 0));
  contents.push_back(Bytes(199, 'a'));
  contents.push_back(Bytes(200, 'a'));
  contents.push_back(rng.RandomBytes(5000));
  std::string text;
  while (text.size() < 30'000) text += "int Foo(const MString& name) { return name.Length() + " + std::to_string(text.size()) + "; }\n";
  contents.push_back(Bytes(text.begin(), text.end()));
  contents.push_back({});
  std::vector<Bytes> files;
  const std::string path = dir.File("valid.bin");
  for (const Bytes& content : contents) {
    MStream stream;
    if (!content.empty()) {
      EXPECT_TRUE(stream.Write(content.data(), static_cast<int32_t>(content.size())));
    }
    {
      platform::ScopedFile file(platform::CreateFileRW(path));
      EXPECT_TRUE(file.IsOpen());
      EXPECT_TRUE(stream.WriteToFile(file.Get(), true));
    }
    files.push_back(krn_test::ReadWholeFile(path));
    EXPECT_EQ(ExpectStreamFile(files.back(), true).content, content) << "the encoder wrote a file that does not read back";
  }
  return files;
}

TEST(RobustnessStreamFile, ValidFilesLoad) {
  krn_test::TempDir dir;
  Cases cases("MStream::ReadFromFile", 0);
  StreamFileRunner runner(cases);
  int index = 0;
  for (const Bytes& file : ValidStreamFiles(dir)) {
    cases.Start(index++, "valid");
    ASSERT_TRUE(ExpectStreamFile(file, true).ok);
    runner.Run(file);
  }
}

TEST(RobustnessStreamFile, TruncatedFilesFail) {
  krn_test::TempDir dir;
  Cases cases("MStream::ReadFromFile", 0);
  StreamFileRunner runner(cases);
  int index = 0;
  for (const Bytes& file : ValidStreamFiles(dir)) {
    // Every length inside the headers, then about 20 lengths spread over
    // the rest.
    const size_t step = std::max<size_t>(1, file.size() / 19);
    for (size_t n = 0; n < file.size() && !cases.TooMany(); n += n < 16 ? 1 : step) {
      const Bytes prefix(file.begin(), file.begin() + static_cast<ptrdiff_t>(n));
      cases.Start(index++, "truncated");
      EXPECT_FALSE(ExpectStreamFile(prefix, true).ok);
      runner.Run(prefix);
    }
  }
}

TEST(RobustnessStreamFile, DamagedFieldsAndPayloads) {
  constexpr uint64_t kSeed = 8008;
  Rng rng(kSeed);
  krn_test::TempDir dir;
  Cases cases("MStream::ReadFromFile", kSeed);
  StreamFileRunner runner(cases);
  std::vector<Bytes> valid = ValidStreamFiles(dir);
  // Compressed files made here as well, from content of every compressibility.
  valid.push_back(CompressedFile(Bytes(100'000, 0)));
  valid.push_back(CompressedFile(rng.RandomBytes(300)));
  valid.push_back(CompressedFile(ValidTrees()[3]));
  int index = 0;
  for (int i = 0; i < 1500 && !cases.TooMany(); ++i) {
    const Bytes& base = valid[rng.Below(static_cast<uint32_t>(valid.size()))];
    Bytes file = base;
    const char* how = "";
    const bool compressed = file.size() >= 12 && GetI32(file.data()) < 0;
    switch (rng.Below(compressed ? 6 : 3)) {
      case 0:
        how = "length field set to an extreme";
        SetI32(file, 0, rng.OneIn(3) ? GetI32(base.data()) + static_cast<int32_t>(rng.Below(17)) - 8
                                     : (rng.OneIn(2) ? Negated(Extreme(rng)) : Extreme(rng)));
        break;
      case 1:
      case 2:
        file = Mutate(base, {}, valid[rng.Below(static_cast<uint32_t>(valid.size()))], rng, &how);
        break;
      case 3: {
        how = "uncompressed length set to an extreme";
        const int32_t real = GetI32(base.data() + 4);
        const int32_t choices[] = {0, 1, real - 1, real + 1, 2'000'000'000, 2'000'000'001, -1, INT32_MIN,
                                   static_cast<int32_t>(kLzoRatio * file.size())};
        SetI32(file, 4, choices[rng.Below(std::size(choices))]);
        break;
      }
      case 4:
        how = "payload damaged, checksum fixed";
        file = Mutate(base, {}, valid[rng.Below(static_cast<uint32_t>(valid.size()))], rng, &how);
        if (file.size() >= 12) {
          SetI32(file, 0, -static_cast<int32_t>(file.size() - 4));
          FixSum(file);
        }
        how = "payload damaged, checksum fixed";
        break;
      default:
        how = "checksum damaged";
        file[8 + rng.Below(4)] ^= static_cast<uint8_t>(1 + rng.Below(255));
        break;
    }
    cases.Start(index++, how);
    runner.Run(file);
    if (i % 5 == 0) runner.RunTree(file);
  }
}

TEST(RobustnessStreamFile, RandomFiles) {
  constexpr uint64_t kSeed = 9009;
  Rng rng(kSeed);
  krn_test::TempDir dir;
  Cases cases("MStream::ReadFromFile", kSeed);
  StreamFileRunner runner(cases);
  for (int i = 0; i < 1000 && !cases.TooMany(); ++i) {
    Bytes file = rng.RandomBytes(rng.Below(600));
    const char* how = "random bytes";
    if (file.size() >= 12 && rng.OneIn(2)) {
      // A compressed payload of garbage with a matching length and sum, so
      // that the decompressor itself gets the garbage.
      how = "random compressed payload";
      SetI32(file, 0, -static_cast<int32_t>(file.size() - 4));
      SetI32(file, 4, static_cast<int32_t>(rng.OneIn(2) ? 1 + rng.Below(4 * static_cast<uint32_t>(file.size()))
                                                       : rng.Below(2'000'000'001)));
      FixSum(file);
    } else if (file.size() >= 4 && rng.OneIn(2)) {
      how = "random plain content";
      SetI32(file, 0, static_cast<int32_t>(rng.Below(static_cast<uint32_t>(file.size()))));
    }
    cases.Start(i, how);
    runner.Run(file);
    if (i % 4 == 0) runner.RunTree(file);
  }
}

// ---------------------------------------------------------------------------
// The watch itself: if it saw nothing, every bound above would pass vacuously.

TEST(RobustnessAllocationWatch, SeesLargeBlocksAndLiveBytes) {
  AllocationWatch watch;
  std::vector<uint8_t>* big = new std::vector<uint8_t>(3 << 20, 1);
  void* raw = std::malloc(5 << 20);
  ASSERT_NE(raw, nullptr);
  std::memset(raw, 2, 5 << 20);
  EXPECT_GE(watch.Largest(), size_t{5} << 20);
  EXPECT_GE(watch.Peak(), int64_t{8} << 20);
  std::free(raw);
  delete big;
  MBlob blob;
  ASSERT_TRUE(blob.Reserve(7 << 20));
  EXPECT_GE(watch.Largest(), size_t{7} << 20) << "the blob's storage escaped the watch";
}

}  // namespace

#include "foundation/bytes.h"

#include <lzo/lzo1x.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <memory>
#include <mutex>
#include <new>

namespace {

uint8_t ClampAlignment(uint8_t alignment) { return alignment > 128 ? 128 : alignment; }

// Bytes a block carries in front of the data: the alignment, and at least
// the one byte that records the offset.
size_t ExtraBytes(uint8_t alignment) {
  const uint8_t a = ClampAlignment(alignment);
  return a == 0 ? 1 : a;
}

// Distance from the raw start to the first multiple of the alignment that
// lies at least one byte past it: 1 .. alignment.
uint8_t OffsetFor(const unsigned char* raw, uint8_t alignment) {
  const uint8_t a = ClampAlignment(alignment);
  if (a <= 1) return 1;
  const uintptr_t address = reinterpret_cast<uintptr_t>(raw);
  return static_cast<uint8_t>(a - address % a);
}

void StoreUint32(unsigned char* out, uint32_t value) {
  out[0] = static_cast<unsigned char>(value);
  out[1] = static_cast<unsigned char>(value >> 8);
  out[2] = static_cast<unsigned char>(value >> 16);
  out[3] = static_cast<unsigned char>(value >> 24);
}

uint32_t LoadUint32(const unsigned char* in) {
  return static_cast<uint32_t>(in[0]) | static_cast<uint32_t>(in[1]) << 8 | static_cast<uint32_t>(in[2]) << 16 |
         static_cast<uint32_t>(in[3]) << 24;
}

int32_t LoadInt32(const unsigned char* in) { return static_cast<int32_t>(LoadUint32(in)); }

// The sum of the bytes as unsigned values, modulo 2^32. Compressed payloads
// run to megabytes, so eight bytes are added per step: four 16-bit lanes
// collect the byte pairs, and are folded before they can overflow.
uint32_t ByteSum(const unsigned char* bytes, size_t n) {
  constexpr uint64_t kLowBytes = 0x00FF00FF00FF00FFull;
  // Each word adds at most 2 * 255 to a lane; 128 words stay below 65536.
  constexpr size_t kWordsPerFold = 128;
  uint64_t total = 0;
  size_t i = 0;
  while (n - i >= 8) {
    uint64_t lanes = 0;
    const size_t words = std::min(kWordsPerFold, (n - i) / 8);
    for (size_t w = 0; w < words; ++w, i += 8) {
      uint64_t word;
      std::memcpy(&word, bytes + i, 8);
      lanes += (word & kLowBytes) + ((word >> 8) & kLowBytes);
    }
    total += (lanes & 0xFFFF) + ((lanes >> 16) & 0xFFFF) + ((lanes >> 32) & 0xFFFF) + (lanes >> 48);
  }
  for (; i < n; ++i) total += bytes[i];
  return static_cast<uint32_t>(total);
}


// The most an LZO1X payload of c bytes can expand to. The format's longest
// match adds 255 output bytes per zero byte of its length run, so no stream
// can reach 255 bytes per input byte (the compressor gets about 225 on
// zeros); 256 per byte and a little slack stay safely above every valid
// payload while refusing length fields that only ask for memory.
int64_t MaxDecompressed(int64_t compressed) { return compressed * 256 + 4096; }

// Capacity after a write that ends at `end`: the next multiple of the growth
// step strictly above it.
int64_t GrownCapacity(int64_t end) { return (end / MStream::kGrowthStep + 1) * MStream::kGrowthStep; }

}  // namespace

bool LzoReady() {
  static std::once_flag once;
  static bool ready = false;
  std::call_once(once, [] { ready = lzo_init() == LZO_E_OK; });
  return ready;
}

// ---------------------------------------------------------------- aligned storage

namespace aligned_storage {

void* Allocate(size_t bytes, uint8_t alignment) {
  const size_t extra = ExtraBytes(alignment);
  if (bytes > SIZE_MAX - extra) return nullptr;
  auto* raw = static_cast<unsigned char*>(std::malloc(bytes + extra));
  if (raw == nullptr) return nullptr;
  const uint8_t offset = OffsetFor(raw, alignment);
  raw[offset - 1] = offset;
  return raw + offset;
}

void* Reallocate(void* block, size_t old_bytes, size_t new_bytes, uint8_t alignment) {
  if (block == nullptr) return Allocate(new_bytes, alignment);
  auto* data = static_cast<unsigned char*>(block);
  const uint8_t old_offset = data[-1];
  const size_t extra = ExtraBytes(alignment);
  const size_t keep = std::min(old_bytes, new_bytes);
  if (old_offset > extra) {
    // The alignment shrank since the block was made: realloc would cut the
    // data's tail off, so move it into a fresh block instead.
    void* fresh = Allocate(new_bytes, alignment);
    if (fresh == nullptr) return nullptr;
    if (keep > 0) std::memcpy(fresh, data, keep);
    Free(block);
    return fresh;
  }
  if (new_bytes > SIZE_MAX - extra) return nullptr;
  auto* raw = static_cast<unsigned char*>(std::realloc(data - old_offset, new_bytes + extra));
  if (raw == nullptr) return nullptr;
  const uint8_t offset = OffsetFor(raw, alignment);
  // realloc keeps the bytes where they were relative to the raw start; the
  // new raw start may call for another offset.
  if (offset != old_offset && keep > 0) std::memmove(raw + offset, raw + old_offset, keep);
  raw[offset - 1] = offset;
  return raw + offset;
}

void Free(void* block) {
  if (block == nullptr) return;
  auto* data = static_cast<unsigned char*>(block);
  std::free(data - data[-1]);
}

}  // namespace aligned_storage

// ---------------------------------------------------------------- MBlob

MBlob::MBlob(const MBlob& other) { Assign(other); }

MBlob& MBlob::operator=(const MBlob& other) {
  Assign(other);
  return *this;
}

MBlob::~MBlob() = default;

void MBlob::Assign(const MBlob& other) {
  if (this == &other) return;
  Release();
  if (!other.descriptor_) return;
  const int32_t n = other.descriptor_->length;
  if (!Reserve(n)) return;
  if (n > 0) std::memcpy(descriptor_->data, other.descriptor_->data, static_cast<size_t>(n));
  descriptor_->length = n;
}

void MBlob::Release() { descriptor_.reset(); }

bool MBlob::Reserve(int32_t n) {
  if (n < 0 || n > kMaxBytes) return false;
  if (!descriptor_) {
    descriptor_.reset(new (std::nothrow) Descriptor);
    if (!descriptor_) return false;
  }
  Descriptor& d = *descriptor_;
  if (n > 0) {
    if (n != d.capacity || d.data == nullptr) {
      void* grown = std::realloc(d.data, static_cast<size_t>(n));
      if (grown == nullptr) {
        std::free(d.data);
        d.data = nullptr;
        d.capacity = 0;
        d.length = 0;
        return false;
      }
      d.data = static_cast<unsigned char*>(grown);
    }
  } else {
    std::free(d.data);
    d.data = nullptr;
  }
  d.capacity = n;
  if (d.length > n) d.length = n;
  return true;
}

unsigned char* MBlob::Buffer(int32_t n) {
  if (!descriptor_ || descriptor_->capacity < n) {
    if (!Reserve(n)) return nullptr;
  }
  return descriptor_->data;
}

unsigned char* MBlob::Data() const { return descriptor_ ? descriptor_->data : nullptr; }

int32_t MBlob::Length() const { return descriptor_ ? descriptor_->length : 0; }

int32_t MBlob::Capacity() const { return descriptor_ ? descriptor_->capacity : 0; }

void MBlob::SetLength(int32_t n) {
  if (!descriptor_) return;
  descriptor_->length = std::clamp(n, 0, descriptor_->capacity);
}

bool MBlob::Equals(const MBlob& other) const {
  if (descriptor_ == other.descriptor_) return true;
  if (!descriptor_ || !other.descriptor_) return false;
  const int32_t n = descriptor_->length;
  if (n != other.descriptor_->length) return false;
  return n == 0 || std::memcmp(descriptor_->data, other.descriptor_->data, static_cast<size_t>(n)) == 0;
}

uint32_t MBlob::Checksum() const {
  if (!descriptor_) return 0;
  const int32_t n = descriptor_->length;
  const uint32_t sum = n > 0 ? ByteSum(descriptor_->data, static_cast<size_t>(n)) : 0;
  return static_cast<uint32_t>(n) + sum;
}

bool MBlob::WriteTo(MBaseStream& stream) const {
  const int32_t n = descriptor_ && descriptor_->data != nullptr ? descriptor_->length : 0;
  unsigned char head[4];
  StoreUint32(head, static_cast<uint32_t>(n));
  bool ok = stream.Write(head, 4);
  if (ok && n > 0) ok = stream.Write(descriptor_->data, n);
  return ok;
}

bool MBlob::ReadFrom(MBaseStream& stream) {
  unsigned char head[4];
  if (stream.Read(head, 4) != 4) return false;
  const int32_t n = LoadInt32(head);
  // The length field comes from outside: a claim the stream cannot back is
  // damage, refused before any memory is taken for it.
  if (n > 0 && n > stream.Size() - stream.Position()) return false;
  const bool reserved = Reserve(n);
  if (!reserved || n <= 0) return reserved;
  const int32_t got = stream.Read(descriptor_->data, n);
  // A short read keeps only what arrived, so no uninitialised byte is ever
  // part of the blob.
  descriptor_->length = std::max(got, 0);
  return got == n;
}

bool MBlob::LoadFromStream(MBaseStream& stream) {
  const int64_t size = stream.Size();
  const int64_t position = stream.Position();
  if (size < 0 || size > kMaxBytes) return false;
  const int32_t n = static_cast<int32_t>(size);
  bool ok = Reserve(n);
  if (ok && n > 0) {
    stream.Seek(0);
    ok = stream.Read(descriptor_->data, n) == n;
    descriptor_->length = ok ? n : 0;
  }
  stream.Seek(position);
  return ok;
}

bool MBlob::SaveToStream(MBaseStream& stream) const {
  if (!descriptor_) return false;
  stream.Seek(0);
  const bool ok = stream.Write(descriptor_->data, descriptor_->length);
  stream.Seek(0);
  return ok;
}

// ---------------------------------------------------------------- MStream

MStream::MStream() : lzo_available_(LzoReady()) { buffer_.SetAlignment(8); }

MStream::~MStream() = default;

bool MStream::SetCapacity(int32_t capacity) {
  if (!buffer_.Resize(capacity)) {
    buffer_.Free();
    capacity_ = 0;
    position_ = 0;
    size_ = 0;
    return false;
  }
  capacity_ = std::max(capacity, 0);
  return true;
}

bool MStream::Write(const void* bytes, int32_t count) {
  if (count < 0 || (count > 0 && bytes == nullptr)) return false;
  MAutoLock guard(lock_);
  const int64_t end = static_cast<int64_t>(position_) + count;
  if (end > capacity_) {
    const int64_t grown = GrownCapacity(end);
    if (grown > INT32_MAX) {
      SetCapacity(0);
      position_ = 0;
      size_ = 0;
      return false;
    }
    if (!SetCapacity(static_cast<int32_t>(grown))) return false;
  }
  if (count > 0) std::memcpy(data_ + position_, bytes, static_cast<size_t>(count));
  position_ = static_cast<int32_t>(end);
  size_ = position_;
  state_ = kStatePlain;
  return true;
}

int64_t MStream::Seek(int64_t position) {
  if (position < 0 || position >= capacity_) return -1;
  position_ = static_cast<int32_t>(position);
  return position_;
}

int32_t MStream::Read(void* destination, int32_t count) {
  if (count < 0 || (count > 0 && destination == nullptr)) return -1;
  MAutoLock guard(lock_);
  // Bytes past the size were never written (or belong to an older, longer
  // content); a reader stops where the content ends.
  const int64_t available = static_cast<int64_t>(size_) - position_;
  if (count == 0 || available <= 0) return 0;
  const int32_t k = static_cast<int32_t>(std::min<int64_t>(count, available));
  std::memcpy(destination, data_ + position_, static_cast<size_t>(k));
  position_ += k;
  return k;
}

int32_t MStream::Compress() {
  if (!lzo_available_) return -1;
  if (position_ < kCompressThreshold) return 0;
  const lzo_uint plain = static_cast<lzo_uint>(position_);
  const size_t worst = plain + plain / 16 + 67;
  // Plain new[]: the buffers are written before they are read, and clearing
  // megabytes first would cost as much as a good part of the compression.
  std::unique_ptr<unsigned char[]> packed(new (std::nothrow) unsigned char[worst]);
  std::unique_ptr<unsigned char[]> work(new (std::nothrow) unsigned char[LZO1X_1_MEM_COMPRESS]);
  if (!packed || !work) return 0;
  lzo_uint packed_length = 0;
  if (lzo1x_1_compress(data_, plain, packed.get(), &packed_length, work.get()) != LZO_E_OK) return 0;
  if (packed_length >= plain) return 0;
  work.reset();

  unsigned char head[8];
  StoreUint32(head, static_cast<uint32_t>(plain));
  StoreUint32(head + 4, ByteSum(packed.get(), packed_length));
  Seek(0);
  if (!Write(head, 8)) return -1;
  if (!Write(packed.get(), static_cast<int32_t>(packed_length))) return -1;
  state_ = kStateCompressed;
  return position_;
}

int32_t MStream::Decompress() {
  if (state_ != kStateCompressed) return position_;
  const int64_t compressed = static_cast<int64_t>(position_) - 8;
  if (compressed < 0) return -1;
  Seek(0);
  unsigned char head[8];
  if (Read(head, 8) != 8) return -1;
  const uint32_t plain = LoadUint32(head);
  const uint32_t stored_sum = LoadUint32(head + 4);
  if (ByteSum(data_ + 8, static_cast<size_t>(compressed)) != stored_sum) return -1;
  if (plain == 0 || plain > kMaxUncompressed) return -1;
  if (plain > MaxDecompressed(compressed)) return -1;

  // Decompress straight into the block that becomes the buffer, sized as a
  // Write of the content at position 0 would leave it, instead of
  // decompressing aside and copying the whole content over.
  const int64_t capacity = plain > static_cast<uint32_t>(capacity_) ? GrownCapacity(plain) : capacity_;
  auto* block = static_cast<unsigned char*>(aligned_storage::Allocate(static_cast<size_t>(capacity), 8));
  if (block == nullptr) return -1;
  lzo_uint produced = plain;
  const int result =
      lzo1x_decompress_safe(data_ + 8, static_cast<lzo_uint>(compressed), block, &produced, nullptr);
  if (result != LZO_E_OK || produced != plain) {
    aligned_storage::Free(block);
    return -1;
  }
  MAutoLock guard(lock_);
  buffer_.Adopt(block, static_cast<int32_t>(capacity));
  capacity_ = static_cast<int32_t>(capacity);
  position_ = static_cast<int32_t>(plain);
  size_ = position_;
  state_ = kStatePlain;
  return position_;
}

bool MStream::WriteToFile(platform::FileHandle file, bool compress) {
  if (file == platform::kNoFile) return false;
  if (compress && state_ == kStatePlain && Compress() < 0) return false;
  const int32_t n = position_;
  unsigned char head[4];
  StoreUint32(head, static_cast<uint32_t>(state_ == kStateCompressed ? -n : n));
  if (platform::WriteFile(file, head, 4) != 4) return false;
  return n == 0 || platform::WriteFile(file, data_, n) == n;
}

bool MStream::ReadFromFile(platform::FileHandle file, bool decompress) {
  if (file == platform::kNoFile) return false;
  unsigned char head[4];
  if (platform::ReadFile(file, head, 4) != 4) return false;
  const int32_t length = LoadInt32(head);
  state_ = length < 0 ? kStateCompressed : kStatePlain;
  const int64_t n = length < 0 ? -static_cast<int64_t>(length) : length;

  // Drop the old content first: it is about to be overwritten, and a
  // reallocation would only copy it.
  SetCapacity(0);
  position_ = 0;
  size_ = 0;
  if (n > INT32_MAX) return false;
  // A length field the file cannot back is damage; refuse it before
  // allocating what it asks for.
  int64_t file_size = 0;
  const int64_t at = platform::FilePosition(file);
  if (at >= 0 && platform::FileSize(file, file_size) && n > file_size - at) return false;
  if (!SetCapacity(static_cast<int32_t>(n))) return false;
  if (n > 0 && platform::ReadFile(file, data_, n) != n) return false;
  position_ = static_cast<int32_t>(n);
  size_ = position_;
  if (decompress && state_ == kStateCompressed && Decompress() < 0) return false;
  Seek(0);
  return true;
}

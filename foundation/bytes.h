// Byte containers: the aligned resizable array (ArrayT, AutoArrayT), the
// byte blob that variants carry (MBlob) and the in-memory stream (MStream),
// which is also the unit of persistence: it writes its content to a file
// behind a 32-bit length, LZO1X-1 compressed when that pays, and reads such a
// stream file back.
//
// Stream file (frozen; Config.bin and the local index files):
//   int32 L   L >= 0: L bytes of plain content follow;
//             L <  0: -L bytes of compressed payload follow:
//   uint32    uncompressed length, 1 .. 2,000,000,000
//   uint32    sum of the compressed bytes as unsigned 8-bit values, mod 2^32
//   ...       the content compressed with LZO1X-1
// All integers little-endian.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <type_traits>

#include "foundation/basics.h"
#include "foundation/mstring.h"
#include "platform/platform.h"

// True once the LZO library has initialised. lzo_init checks that the
// library matches the headers it was built with; it runs once per process.
bool LzoReady();

// Aligned storage: the block carries `alignment` extra bytes; the returned
// address is the first multiple of the alignment at least one byte past the
// raw start, and the byte just before it holds the distance back.
namespace aligned_storage {
void* Allocate(size_t bytes, uint8_t alignment);
// Keeps min(old, new) bytes; null (old block still valid) on failure.
void* Reallocate(void* block, size_t old_bytes, size_t new_bytes, uint8_t alignment);
void Free(void* block);
}  // namespace aligned_storage

// A resizable array of trivially copyable elements whose storage pointer
// lives in its owner: the array reads and writes the owner's pointer through
// the storage slot. Not synchronised.
template <class T>
class ArrayT {
  static_assert(std::is_trivially_copyable_v<T>, "ArrayT moves its elements as bytes");
  static_assert(alignof(T) <= 128, "aligned storage places blocks at most 128-aligned");

 public:
  explicit ArrayT(T** slot) : slot_(slot) { *slot_ = nullptr; }
  ArrayT(const ArrayT&) = delete;
  ArrayT& operator=(const ArrayT&) = delete;
  ~ArrayT() { Free(); }

  // Values above 128 are taken as 128. Applies to the next allocation.
  void SetAlignment(uint8_t alignment) { alignment_ = alignment > 128 ? 128 : alignment; }
  uint8_t Alignment() const { return alignment_; }
  int32_t Count() const { return count_; }

  // n <= 0 frees. Otherwise keeps the first min(old, n) elements (new ones
  // are not initialised); false when memory runs out (nothing changes).
  bool Resize(int32_t n) {
    if (n <= 0) {
      Free();
      return true;
    }
    const size_t bytes = static_cast<size_t>(n) * sizeof(T);
    // Elements wider than a byte are never placed below their own alignment.
    const uint8_t alignment = alignment_ < alignof(T) ? static_cast<uint8_t>(alignof(T)) : alignment_;
    void* block = *slot_ == nullptr
                      ? aligned_storage::Allocate(bytes, alignment)
                      : aligned_storage::Reallocate(*slot_, static_cast<size_t>(count_) * sizeof(T), bytes,
                                                    alignment);
    if (block == nullptr) return false;
    *slot_ = static_cast<T*>(block);
    count_ = n;
    return true;
  }

  void Free() {
    if (*slot_ != nullptr) aligned_storage::Free(*slot_);
    *slot_ = nullptr;
    count_ = 0;
  }

  // Copies Count() elements from other storage into this one.
  void CopyFrom(const T* other) {
    if (count_ > 0 && other != nullptr) std::memcpy(*slot_, other, static_cast<size_t>(count_) * sizeof(T));
  }

  // Takes over a block of n elements that aligned_storage::Allocate made
  // (null with n 0 frees); the previous storage is freed. Lets a producer
  // fill a fresh block in place instead of copying it in afterwards.
  void Adopt(T* block, int32_t n) {
    Free();
    if (block == nullptr || n <= 0) {
      if (block != nullptr) aligned_storage::Free(block);
      return;
    }
    *slot_ = block;
    count_ = n;
  }

 private:
  T** slot_;
  int32_t count_ = 0;
  uint8_t alignment_ = 1;
};

// An ArrayT that owns its storage pointer itself.
template <class T>
class AutoArrayT : public ArrayT<T> {
 public:
  AutoArrayT() : ArrayT<T>(&data_) {}
  T* Data() const { return data_; }
  T& operator[](int32_t index) const { return data_[index]; }

 private:
  T* data_ = nullptr;
};

// An owned block of bytes, carried by blob variants. Copies are deep. A blob
// that never had storage ("no descriptor") differs from an empty one.
class MBlob {
 public:
  static constexpr int32_t kMaxBytes = 1'000'000'000;

  MBlob() = default;
  MBlob(const MBlob& other);
  MBlob& operator=(const MBlob& other);
  MBlob(MBlob&& other) noexcept = default;
  MBlob& operator=(MBlob&& other) noexcept = default;
  ~MBlob();

  void Assign(const MBlob& other);
  void Release();
  // False for n < 0 or n > kMaxBytes, or when memory runs out (the blob is
  // then left with capacity 0 and length 0).
  bool Reserve(int32_t n);
  // Capacity at least n; the data pointer, or null when that failed.
  unsigned char* Buffer(int32_t n);
  unsigned char* Data() const;
  int32_t Length() const;
  int32_t Capacity() const;
  bool HasDescriptor() const { return descriptor_ != nullptr; }
  void SetLength(int32_t n);
  bool Equals(const MBlob& other) const;
  uint32_t Checksum() const;

  // The blob body: int32 n, then n bytes.
  bool WriteTo(MBaseStream& stream) const;
  bool ReadFrom(MBaseStream& stream);
  // Takes the stream's whole content; the stream's position is kept.
  bool LoadFromStream(MBaseStream& stream);
  bool SaveToStream(MBaseStream& stream) const;

 private:
  struct Descriptor {
    Descriptor() = default;
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    ~Descriptor() { std::free(data); }
    int32_t capacity = 0;
    int32_t length = 0;
    unsigned char* data = nullptr;  // malloc'ed; null when capacity is 0
  };
  std::unique_ptr<Descriptor> descriptor_;
};

// The memory stream. Write and Read hold the stream's lock; in practice a
// stream belongs to one thread. Seek is bounded by the capacity (a writer
// may go back and overwrite); Read stops at the size, the end of the latest
// write, so that no reader sees bytes that were never written.
class MStream : public MBaseStream {
 public:
  static constexpr int32_t kGrowthStep = 4096;
  static constexpr int32_t kCompressThreshold = 200;
  static constexpr uint32_t kMaxUncompressed = 2'000'000'000u;
  static constexpr uint16_t kStatePlain = 4321;
  static constexpr uint16_t kStateCompressed = 1234;

  MStream();
  ~MStream() override;
  MStream(const MStream&) = delete;
  MStream& operator=(const MStream&) = delete;

  bool Write(const void* bytes, int32_t count) override;
  int64_t Seek(int64_t position) override;
  int64_t Position() override { return position_; }
  int64_t Size() override { return size_; }
  int32_t Read(void* destination, int32_t count) override;

  unsigned char* Data() const { return data_; }
  int32_t Capacity() const { return capacity_; }
  uint16_t State() const { return state_; }

  // -1 (no LZO or a failed write), 0 (left plain) or the new position.
  int32_t Compress();
  // -1 (damaged) or the new position (the uncompressed length).
  int32_t Decompress();
  // Writes a stream file of the first Position() bytes.
  bool WriteToFile(platform::FileHandle file, bool compress);
  // Reads a stream file; on success the position is 0 and the size the
  // content's length. A file shorter than its length field is damaged.
  bool ReadFromFile(platform::FileHandle file, bool decompress);

 private:
  // Sets the buffer to exactly `capacity` bytes; false (stream emptied) on failure.
  bool SetCapacity(int32_t capacity);

  MCriticalSection lock_;
  unsigned char* data_ = nullptr;
  ArrayT<unsigned char> buffer_{&data_};
  int32_t capacity_ = 0;
  int32_t position_ = 0;
  int32_t size_ = 0;
  bool lzo_available_ = false;
  uint16_t state_ = kStatePlain;
};

/*
 * Exercises the byte containers through their public calls and checks the results against
 * independent helpers. NaiveSum recomputes checksums byte by byte, PutUint32 and GetUint32 write
 * and read the little-endian fields, and CompressedFile builds a stream file by hand so the loader
 * can be given payloads the writer never produces. The tests go from the bottom layer up: aligned
 * storage, then ArrayT and AutoArrayT on top of it, then MBlob, whose bodies travel through an
 * MStream, then MStream itself, and last stream files in a temporary directory. Most tests are
 * tables of cases under SCOPED_TRACE, so a failure names the case that broke.
 */
#include "foundation/bytes.h"

#include <gtest/gtest.h>
#include <lzo/lzo1x.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "tests/test_support.h"

namespace {

using Bytes = std::vector<uint8_t>;

// The bytes depend only on the seed, so a failing case repeats exactly; the compression tests
// expect such content not to shrink.
Bytes Pattern(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  Bytes bytes(n);
  for (auto& b : bytes) b = static_cast<uint8_t>(rng());
  return bytes;
}

// Compressible text: words drawn from a small vocabulary.
Bytes Text(size_t n, uint32_t seed) {
  // A small, repetitive vocabulary gives LZO many matches, so Text content is what the tests
  // expect Compress to keep compressed.
  static const char* const kWords[] = {"backup ", "server ", "file ", "index ", "the ", "of ", "folder\n",
                                       "change ", "part ", "{ return 0; }\n"};
  std::mt19937 rng(seed);
  Bytes bytes;
  while (bytes.size() < n) {
    const std::string word = kWords[rng() % 10];
    bytes.insert(bytes.end(), word.begin(), word.end());
  }
  // The last word is cut so the result is exactly n bytes: with n 5 and "backup " drawn first, the
  // result is "backu".
  bytes.resize(n);
  return bytes;
}

// Wraps modulo 2^32 through uint32_t overflow, the same sum the stream file's sum field holds; {1,
// 2, 255} gives 258.
uint32_t NaiveSum(const uint8_t* bytes, size_t n) {
  uint32_t sum = 0;
  for (size_t i = 0; i < n; ++i) sum += bytes[i];
  return sum;
}

void PutUint32(Bytes& out, uint32_t value) {
  // Least significant byte first, like the file's integers: 4096 is pushed as 00 10 00 00.
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(value >> (8 * i)));
}

// Reads four bytes starting at `at` as a little-endian uint32; `in` must hold at least at + 4
// bytes.
uint32_t GetUint32(const Bytes& in, size_t at) {
  return static_cast<uint32_t>(in[at]) | static_cast<uint32_t>(in[at + 1]) << 8 |
         static_cast<uint32_t>(in[at + 2]) << 16 | static_cast<uint32_t>(in[at + 3]) << 24;
}

// A stream file with a compressed payload built by hand: L, the uncompressed
// length field, the sum of `lzo` and `lzo` itself.
Bytes CompressedFile(uint32_t uncompressed, const Bytes& lzo) {
  Bytes file;
  // L is negative and counts the 8 header bytes (uncompressed length and sum) plus the LZO bytes,
  // so an 8-byte lzo gives L = -16, stored as F0 FF FF FF.
  PutUint32(file, static_cast<uint32_t>(-static_cast<int32_t>(8 + lzo.size())));
  PutUint32(file, uncompressed);
  PutUint32(file, NaiveSum(lzo.data(), lzo.size()));
  file.insert(file.end(), lzo.begin(), lzo.end());
  return file;
}

// Copies the first `size` bytes of the buffer whatever the position; size must not exceed the
// capacity.
Bytes Content(const MStream& stream, int64_t size) {
  return Bytes(stream.Data(), stream.Data() + size);
}

// Only bytes up to Size(), the end of the latest write, count as content.
Bytes StreamBytes(MStream& stream) { return Content(stream, stream.Size()); }

// Writes `content` into a fresh stream and saves it; the file's bytes.
Bytes SaveToFile(const std::string& path, const Bytes& content, bool compress) {
  MStream stream;
  // The write leaves the position at the content's end, and WriteToFile saves the first Position()
  // bytes.
  EXPECT_TRUE(stream.Write(content.data(), static_cast<int32_t>(content.size())));
  platform::ScopedFile file(platform::CreateFileRW(path));
  EXPECT_TRUE(file.IsOpen());
  EXPECT_TRUE(stream.WriteToFile(file.Get(), compress));
  // The handle is released before the file is reopened and read back whole.
  file.Reset();
  return krn_test::ReadWholeFile(path);
}

bool LoadFile(const std::string& path, MStream& stream, bool decompress = true) {
  platform::ScopedFile file(platform::OpenFileR(path));
  EXPECT_TRUE(file.IsOpen());
  return stream.ReadFromFile(file.Get(), decompress);
}

bool LoadBytes(const krn_test::TempDir& dir, const Bytes& file_bytes, MStream& stream) {
  // Each call overwrites the same file name, so every case loads only its own bytes.
  const std::string path = dir.File("given.bin");
  krn_test::WriteWholeFile(path, file_bytes);
  return LoadFile(path, stream);
}

// ---------------------------------------------------------------- aligned storage

TEST(AlignedStorage, AddressOffsetAndContentAcrossReallocation) {
  // modulus is the alignment the address must meet and max_offset the largest distance the byte
  // before the block may hold; alignment 0 behaves as 1, and 200 as 128.
  struct Case {
    uint8_t alignment;
    size_t modulus;  // the returned address is a multiple of this
    size_t max_offset;
  };
  const Case cases[] = {{0, 1, 1}, {1, 1, 1}, {8, 8, 8}, {128, 128, 128}, {200, 128, 128}};
  // The sizes grow and shrink across 4096 and up to 3 MiB, so reallocation both keeps and cuts
  // content; the pattern is 3 MiB long, so every copy below stays inside it.
  const size_t sizes[] = {1, 7, 100, 4096, 4097, 100000, 3 * 1024 * 1024, 5000, 10, 1, 65536};
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.alignment));
    const Bytes pattern = Pattern(3 * 1024 * 1024, c.alignment);
    auto* block = static_cast<uint8_t*>(aligned_storage::Allocate(sizes[0], c.alignment));
    ASSERT_NE(block, nullptr);
    size_t current = sizes[0];
    std::memcpy(block, pattern.data(), current);
    for (size_t next : sizes) {
      SCOPED_TRACE(next);
      EXPECT_EQ(reinterpret_cast<uintptr_t>(block) % c.modulus, 0u);
      // The byte before the block holds the distance back to the raw start, at least 1 because the
      // block begins at least one byte past it; for alignment 1 it is exactly 1.
      EXPECT_GE(block[-1], 1);
      EXPECT_LE(block[-1], c.max_offset);
      // Reallocate must keep min(current, next) bytes: going from 3 MiB to 5000 keeps 5000, and
      // from 5000 to 10 keeps 10.
      block = static_cast<uint8_t*>(aligned_storage::Reallocate(block, current, next, c.alignment));
      ASSERT_NE(block, nullptr);
      const size_t kept = std::min(current, next);
      ASSERT_EQ(std::memcmp(block, pattern.data(), kept), 0);
      std::memcpy(block, pattern.data(), next);  // fill the new tail for the next round
      current = next;
    }
    aligned_storage::Free(block);
  }
}

TEST(AlignedStorage, ContentSurvivesAChangeOfAlignment) {
  const Bytes pattern = Pattern(1000, 5);
  // The size stays at 1000 and only the alignment changes, so at every step the content must
  // survive the new placement.
  const uint8_t steps[] = {128, 1, 64, 0, 8, 128};
  auto* block = static_cast<uint8_t*>(aligned_storage::Allocate(1000, steps[0]));
  ASSERT_NE(block, nullptr);
  std::memcpy(block, pattern.data(), 1000);
  for (uint8_t alignment : steps) {
    block = static_cast<uint8_t*>(aligned_storage::Reallocate(block, 1000, 1000, alignment));
    ASSERT_NE(block, nullptr);
    // Alignments 0 and 1 put no demand on the address, so only the larger ones are checked.
    if (alignment > 1) {
      EXPECT_EQ(reinterpret_cast<uintptr_t>(block) % alignment, 0u);
    }
    EXPECT_EQ(std::memcmp(block, pattern.data(), 1000), 0) << static_cast<int>(alignment);
  }
  aligned_storage::Free(block);
  // Freeing null must be accepted without effect.
  aligned_storage::Free(nullptr);
}

// ---------------------------------------------------------------- ArrayT

TEST(ArrayT, ResizeKeepsContentAndFreeClearsTheOwnersPointer) {
  unsigned char* data = reinterpret_cast<unsigned char*>(1);  // the constructor must clear it
  ArrayT<unsigned char> array(&data);
  EXPECT_EQ(data, nullptr);
  EXPECT_EQ(array.Count(), 0);
  // A fresh array has no storage, no elements and alignment 1.
  EXPECT_EQ(array.Alignment(), 1);

  ASSERT_TRUE(array.Resize(10));
  for (int i = 0; i < 10; ++i) data[i] = static_cast<unsigned char>(i + 1);
  // The new alignment takes effect at the next Resize, which here also grows from 10 to 100000
  // elements; the first 10 must come through the move.
  array.SetAlignment(8);
  ASSERT_TRUE(array.Resize(100000));
  EXPECT_EQ(array.Count(), 100000);
  for (int i = 0; i < 10; ++i) EXPECT_EQ(data[i], i + 1);
  // Shrinking keeps the leading elements, so element 2 still holds 3.
  ASSERT_TRUE(array.Resize(3));
  EXPECT_EQ(data[2], 3);

  const unsigned char other[3] = {7, 8, 9};
  // CopyFrom copies Count() elements, three here, from `other`.
  array.CopyFrom(other);
  EXPECT_EQ(data[0], 7);
  EXPECT_EQ(data[2], 9);

  // Zero and negative counts both free and write null back into the owner's pointer through the
  // slot.
  EXPECT_TRUE(array.Resize(0));
  EXPECT_EQ(data, nullptr);
  EXPECT_EQ(array.Count(), 0);
  ASSERT_TRUE(array.Resize(5));
  EXPECT_TRUE(array.Resize(-1));
  EXPECT_EQ(data, nullptr);
}

TEST(ArrayT, AlignmentAbove128IsTakenAs128) {
  unsigned char* data = nullptr;
  ArrayT<unsigned char> array(&data);
  array.SetAlignment(200);
  EXPECT_EQ(array.Alignment(), 128);
}

TEST(ArrayT, AdoptTakesOverABlock) {
  AutoArrayT<unsigned char> array;
  ASSERT_TRUE(array.Resize(16));
  // Adopt takes a block from aligned_storage::Allocate because the array later releases it with
  // aligned_storage::Free; the 16 elements from Resize are freed on adoption.
  auto* block = static_cast<unsigned char*>(aligned_storage::Allocate(32, 8));
  ASSERT_NE(block, nullptr);
  block[31] = 42;
  array.Adopt(block, 32);
  EXPECT_EQ(array.Data(), block);
  EXPECT_EQ(array.Count(), 32);
  EXPECT_EQ(array[31], 42);
}

TEST(AutoArrayT, OwnsItsStorage) {
  AutoArrayT<uint32_t> array;
  EXPECT_EQ(array.Data(), nullptr);
  ASSERT_TRUE(array.Resize(1000));
  // Resize raises the placement to alignof(uint32_t) even though the array's own alignment is
  // still 1.
  EXPECT_EQ(reinterpret_cast<uintptr_t>(array.Data()) % alignof(uint32_t), 0u);
  for (int32_t i = 0; i < 1000; ++i) array[i] = static_cast<uint32_t>(i * 3);
  ASSERT_TRUE(array.Resize(2000));
  EXPECT_EQ(array[999], 2997u);
}

TEST(AutoArrayT, RecordsAreNeverPlacedBelowTheirAlignment) {
  struct Record {
    double value;
    int32_t tag;
  };
  AutoArrayT<Record> array;  // alignment 1, as after construction
  for (int32_t n : {1, 3, 100, 5000}) {
    ASSERT_TRUE(array.Resize(n));
    EXPECT_EQ(reinterpret_cast<uintptr_t>(array.Data()) % alignof(Record), 0u) << n;
    // Each round writes the last element; element 99, written when n was 100, must survive the
    // growth to 5000.
    array[n - 1] = Record{1.5, n};
  }
  EXPECT_EQ(array[99].tag, 100);
}

// ---------------------------------------------------------------- MBlob

MBlob BlobOf(const std::string& text) {
  // Reserve gives exactly the text's size; for empty text the capacity is 0 and the data pointer
  // null, so the copy is skipped rather than handed a null pointer.
  MBlob blob;
  EXPECT_TRUE(blob.Reserve(static_cast<int32_t>(text.size())));
  if (!text.empty()) std::memcpy(blob.Data(), text.data(), text.size());
  blob.SetLength(static_cast<int32_t>(text.size()));
  return blob;
}

TEST(MBlob, ReserveLimits) {
  struct Case {
    int32_t n;
    bool ok;
    int32_t capacity;
  };
  // Only 0 .. kMaxBytes is accepted; a refused size leaves a fresh blob without a descriptor,
  // while Reserve(0) gives a descriptor with capacity 0 and null data.
  const Case cases[] = {{-1, false, 0},          {0, true, 0},         {1, true, 1},
                        {100, true, 100},        {1'000'000'001, false, 0}, {INT32_MIN, false, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.n);
    MBlob blob;
    EXPECT_EQ(blob.Reserve(c.n), c.ok);
    EXPECT_EQ(blob.HasDescriptor(), c.ok);
    EXPECT_EQ(blob.Capacity(), c.capacity);
    EXPECT_EQ(blob.Length(), 0);
    EXPECT_EQ(blob.Data() != nullptr, c.capacity > 0);
  }
}

TEST(MBlob, ReserveCutsTheLengthAndKeepsTheBytes) {
  MBlob blob = BlobOf("abcdef");
  // Reserving below the length cuts the length to the new capacity, leaving "abc" of "abcdef";
  // reserving more keeps both length and bytes.
  ASSERT_TRUE(blob.Reserve(3));
  EXPECT_EQ(blob.Length(), 3);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(blob.Data()), 3), "abc");
  ASSERT_TRUE(blob.Reserve(1000));
  EXPECT_EQ(blob.Length(), 3);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(blob.Data()), 3), "abc");
  // Capacity 0 frees the bytes but keeps the descriptor, so the blob is empty rather than without
  // storage.
  ASSERT_TRUE(blob.Reserve(0));
  EXPECT_EQ(blob.Data(), nullptr);
  EXPECT_EQ(blob.Length(), 0);
  EXPECT_TRUE(blob.HasDescriptor());
  // A refused size leaves the blob alone.
  EXPECT_FALSE(blob.Reserve(-5));
  EXPECT_TRUE(blob.HasDescriptor());
}

TEST(MBlob, BufferAndSetLength) {
  MBlob blob;
  blob.SetLength(10);  // no descriptor: nothing happens
  EXPECT_FALSE(blob.HasDescriptor());
  unsigned char* buffer = blob.Buffer(50);
  ASSERT_NE(buffer, nullptr);
  EXPECT_EQ(blob.Capacity(), 50);
  EXPECT_EQ(blob.Length(), 0);
  EXPECT_EQ(blob.Buffer(20), buffer);  // enough capacity: unchanged
  EXPECT_EQ(blob.Capacity(), 50);
  // SetLength is capped at the capacity: 80 on a 50-byte buffer gives 50.
  blob.SetLength(80);
  EXPECT_EQ(blob.Length(), 50);
  blob.SetLength(7);
  EXPECT_EQ(blob.Length(), 7);
  // Growing through Buffer keeps the length 7 while the capacity rises to 100.
  EXPECT_NE(blob.Buffer(100), nullptr);
  EXPECT_EQ(blob.Capacity(), 100);
  EXPECT_EQ(blob.Length(), 7);
  // Above kMaxBytes Buffer returns null, as it does for a negative size on a blob without a
  // descriptor.
  EXPECT_EQ(blob.Buffer(1'000'000'001), nullptr);
  MBlob none;
  EXPECT_EQ(none.Buffer(-1), nullptr);
  EXPECT_EQ(none.Data(), nullptr);
  EXPECT_EQ(none.Length(), 0);
}

TEST(MBlob, Equals) {
  MBlob none;
  MBlob other_none;
  MBlob empty;
  ASSERT_TRUE(empty.Reserve(0));
  MBlob empty_with_capacity;
  ASSERT_TRUE(empty_with_capacity.Reserve(10));
  const MBlob abc = BlobOf("abc");
  const MBlob abc2 = BlobOf("abc");
  const MBlob abd = BlobOf("abd");
  const MBlob ab = BlobOf("ab");
  struct Case {
    const MBlob* a;
    const MBlob* b;
    bool equal;
  };
  // A blob without a descriptor equals only another such blob and never an empty one; between
  // blobs with descriptors only length and bytes count, not capacity.
  const Case cases[] = {
      {&none, &none, true},          {&none, &other_none, true},  {&none, &empty, false},
      {&empty, &none, false},        {&empty, &empty_with_capacity, true}, {&abc, &abc2, true},
      {&abc, &abd, false},           {&abc, &ab, false},          {&abc, &abc, true},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(cases[i].a->Equals(*cases[i].b), cases[i].equal) << "case " << i;
  }
}

TEST(MBlob, Checksum) {
  MBlob none;
  EXPECT_EQ(none.Checksum(), 0u);
  MBlob empty;
  ASSERT_TRUE(empty.Reserve(0));
  EXPECT_EQ(empty.Checksum(), 0u);
  MBlob small;
  ASSERT_TRUE(small.Reserve(3));
  small.Data()[0] = 1;
  small.Data()[1] = 2;
  small.Data()[2] = 255;
  small.SetLength(3);
  // The checksum is the length plus the byte sum: 3 + (1 + 2 + 255) = 261.
  EXPECT_EQ(small.Checksum(), 3u + 258u);
  // Lengths just below, at and above 8 and 1024, up to 100001, compare the checksum with NaiveSum
  // around those sizes.
  for (size_t n : {1u, 7u, 8u, 9u, 1023u, 1024u, 1025u, 100001u}) {
    const Bytes bytes = Pattern(n, static_cast<uint32_t>(n));
    MBlob blob;
    ASSERT_TRUE(blob.Reserve(static_cast<int32_t>(n)));
    std::memcpy(blob.Data(), bytes.data(), n);
    blob.SetLength(static_cast<int32_t>(n));
    EXPECT_EQ(blob.Checksum(), static_cast<uint32_t>(n) + NaiveSum(bytes.data(), n)) << n;
  }
}

TEST(MBlob, CopiesAreDeep) {
  MBlob original = BlobOf("hello");
  MBlob copy(original);
  ASSERT_TRUE(copy.Equals(original));
  // Writing through the copy must leave the original alone, which holds only when the copy has
  // bytes of its own.
  copy.Data()[0] = 'j';
  EXPECT_EQ(original.Data()[0], 'h');
  EXPECT_FALSE(copy.Equals(original));

  MBlob none;
  MBlob assigned = BlobOf("x");
  // Assigning a blob without a descriptor drops the target's descriptor too.
  assigned = none;
  EXPECT_FALSE(assigned.HasDescriptor());

  MBlob empty;
  ASSERT_TRUE(empty.Reserve(0));
  MBlob empty_copy;
  // Assign of an empty blob keeps the difference from a blob without a descriptor.
  empty_copy.Assign(empty);
  EXPECT_TRUE(empty_copy.HasDescriptor());
  EXPECT_TRUE(empty_copy.Equals(empty));

  original = original;  // self-assignment keeps the content
  EXPECT_EQ(original.Length(), 5);
  original.Release();
  EXPECT_FALSE(original.HasDescriptor());

  MBlob moved(std::move(copy));
  EXPECT_EQ(moved.Length(), 5);
  moved = BlobOf("replaced");  // the old block goes with the move
  EXPECT_EQ(moved.Length(), 8);
}

TEST(MBlob, BodyGoldenBytes) {
  struct Case {
    std::string content;
    bool none;
    std::string hex;
  };
  // A blob without a descriptor writes the same body as an empty one, a zero length, so reading
  // either back gives an empty blob that has a descriptor.
  const Case cases[] = {
      {"", true, "00 00 00 00"},
      {"", false, "00 00 00 00"},
      {"ab", false, "02 00 00 00 61 62"},
  };
  for (const Case& c : cases) {
    MBlob blob;
    if (!c.none) blob = BlobOf(c.content);
    MStream stream;
    EXPECT_TRUE(blob.WriteTo(stream));
    EXPECT_EQ(krn_test::ToHex(StreamBytes(stream)), c.hex);

    // And back.
    ASSERT_EQ(stream.Seek(0), 0);
    MBlob read;
    EXPECT_TRUE(read.ReadFrom(stream));
    EXPECT_TRUE(read.HasDescriptor());
    EXPECT_EQ(read.Length(), static_cast<int32_t>(c.content.size()));
    if (!c.none) {
      EXPECT_TRUE(read.Equals(blob));
    }
  }
}

TEST(MBlob, ReadFromRoundTripOfALargeBlob) {
  const Bytes bytes = Pattern(300000, 9);
  MBlob blob;
  ASSERT_TRUE(blob.Reserve(300000));
  std::memcpy(blob.Data(), bytes.data(), bytes.size());
  blob.SetLength(300000);
  MStream stream;
  ASSERT_TRUE(blob.WriteTo(stream));
  // ReadFrom must stop after each body's length so the second read starts at the next length
  // field; both reads together end at 2 * (4 + 300000).
  ASSERT_TRUE(blob.WriteTo(stream));  // two bodies back to back
  ASSERT_EQ(stream.Seek(0), 0);
  MBlob first;
  MBlob second;
  EXPECT_TRUE(first.ReadFrom(stream));
  EXPECT_TRUE(second.ReadFrom(stream));
  EXPECT_TRUE(first.Equals(blob));
  EXPECT_TRUE(second.Equals(blob));
  EXPECT_EQ(stream.Position(), 2 * (4 + 300000));
}

TEST(MBlob, ReadFromRefusesDamagedBodies) {
  struct Case {
    const char* name;
    std::string hex;
    bool ok;
    int32_t length;
  };
  // Every failure leaves length 0; a body needs a full four-byte length, a value within 0 ..
  // kMaxBytes, and at least that many bytes after it.
  const Case cases[] = {
      {"length 0", "00 00 00 00", true, 0},
      {"three header bytes", "05 00 00", false, 0},
      {"no bytes", "", false, 0},
      {"negative length", "FF FF FF FF 00", false, 0},
      {"above the blob limit", "01 CA 9A 3B", false, 0},  // 1,000,000,001
      {"short", "0A 00 00 00 01 02 03 04 05", false, 0},
      {"exact", "03 00 00 00 01 02 03", true, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Bytes bytes = krn_test::Hex(c.hex);
    MStream stream;
    ASSERT_TRUE(stream.Write(bytes.data(), static_cast<int32_t>(bytes.size())));
    stream.Seek(0);
    MBlob blob;
    EXPECT_EQ(blob.ReadFrom(stream), c.ok);
    EXPECT_EQ(blob.Length(), c.length);
  }
}

TEST(MBlob, AHugeLengthClaimFailsWithoutTakingTheMemory) {
  Bytes bytes;
  // 900,000,000 is below kMaxBytes, so only the shortness of the stream, 10 bytes after the
  // length, can refuse it; the blob must end with no descriptor and capacity 0.
  PutUint32(bytes, 900'000'000);
  const Bytes tail = Pattern(10, 1);
  bytes.insert(bytes.end(), tail.begin(), tail.end());
  MStream stream;
  ASSERT_TRUE(stream.Write(bytes.data(), static_cast<int32_t>(bytes.size())));
  stream.Seek(0);
  MBlob blob;
  EXPECT_FALSE(blob.ReadFrom(stream));
  EXPECT_EQ(blob.Capacity(), 0);
  EXPECT_FALSE(blob.HasDescriptor());
}

TEST(MBlob, LoadFromStreamTakesTheWholeContentAndKeepsThePosition) {
  const Bytes bytes = Text(5000, 3);
  MStream stream;
  ASSERT_TRUE(stream.Write(bytes.data(), 5000));
  // LoadFromStream takes the content from the start whatever the position, then puts the position
  // back, here 1234.
  ASSERT_EQ(stream.Seek(1234), 1234);
  MBlob blob = BlobOf("previous content that is longer than nothing");
  EXPECT_TRUE(blob.LoadFromStream(stream));
  EXPECT_EQ(stream.Position(), 1234);
  ASSERT_EQ(blob.Length(), 5000);
  EXPECT_EQ(Bytes(blob.Data(), blob.Data() + 5000), bytes);

  MStream empty;
  MBlob from_empty = BlobOf("abc");
  // An empty stream replaces the old content with an empty blob that keeps its descriptor.
  EXPECT_TRUE(from_empty.LoadFromStream(empty));
  EXPECT_TRUE(from_empty.HasDescriptor());
  EXPECT_EQ(from_empty.Length(), 0);
}

TEST(MBlob, SaveToStream) {
  MBlob none;
  MStream stream;
  // A blob without a descriptor has nothing to save, so the call fails.
  EXPECT_FALSE(none.SaveToStream(stream));

  const MBlob blob = BlobOf("saved bytes");
  ASSERT_TRUE(stream.Write("0123456789abcdefghij", 20));
  // The 20 bytes already there are overwritten from the start; afterwards the position is 0 and
  // the size, the end of the latest write, is 11, so the old tail cannot be read.
  EXPECT_TRUE(blob.SaveToStream(stream));
  EXPECT_EQ(stream.Position(), 0);
  EXPECT_EQ(stream.Size(), 11);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(stream.Data()), 11), "saved bytes");

  MBlob empty;
  ASSERT_TRUE(empty.Reserve(0));
  MStream fresh;
  EXPECT_TRUE(empty.SaveToStream(fresh));
  EXPECT_EQ(fresh.Size(), 0);
}

// ---------------------------------------------------------------- MStream

TEST(MStream, StartsEmptyAndPlain) {
  MStream stream;
  EXPECT_EQ(stream.Capacity(), 0);
  EXPECT_EQ(stream.Position(), 0);
  EXPECT_EQ(stream.Size(), 0);
  EXPECT_EQ(stream.State(), MStream::kStatePlain);
  // Seek is bounded by the capacity, which is 0 before the first write, so even position 0 is
  // refused.
  EXPECT_EQ(stream.Seek(0), -1);  // no buffer yet
  char byte;
  EXPECT_EQ(stream.Read(&byte, 1), 0);
}

TEST(MStream, CapacityGrowsToTheNextStepAboveTheEnd) {
  struct Case {
    int32_t n;
    int32_t capacity;
  };
  // The capacity grows to the next multiple of kGrowthStep strictly above the end: 4096 gives
  // 8192, and 100000 gives (100000 / 4096 + 1) * 4096 = 25 * 4096 = 102400. Writing 0 bytes
  // allocates nothing.
  const Case cases[] = {{0, 0},       {1, 4096},     {4095, 4096},   {4096, 8192},
                        {5000, 8192}, {8191, 8192},  {8192, 12288},  {100000, 102400}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.n);
    const Bytes bytes = Pattern(static_cast<size_t>(c.n), 1);
    MStream stream;
    EXPECT_TRUE(stream.Write(bytes.data(), c.n));
    EXPECT_EQ(stream.Capacity(), c.capacity);
    EXPECT_EQ(stream.Position(), c.n);
    EXPECT_EQ(stream.Size(), c.n);
  }
}

TEST(MStream, GrowthFromAPositionAndManySmallWrites) {
  MStream stream;
  const Bytes bytes = Pattern(10000, 2);
  // Growth happens only when a write's end passes the capacity: the write ending at 4100 raises it
  // to 8192, the one ending at 8200 to 12288, and the end at 10000 fits.
  for (size_t i = 0; i < bytes.size(); i += 100) ASSERT_TRUE(stream.Write(bytes.data() + i, 100));
  EXPECT_EQ(stream.Capacity(), 12288);
  EXPECT_EQ(StreamBytes(stream), bytes);
  ASSERT_EQ(stream.Seek(12000), 12000);
  ASSERT_TRUE(stream.Write(bytes.data(), 288));  // ends exactly at the capacity: still fits
  EXPECT_EQ(stream.Capacity(), 12288);
  // The end 12289 passes 12288, so the capacity steps up to 16384.
  ASSERT_TRUE(stream.Write(bytes.data(), 1));
  EXPECT_EQ(stream.Capacity(), 16384);
}

TEST(MStream, SizeIsTheEndOfTheLatestWriteAndCapacityNeverShrinks) {
  MStream stream;
  const Bytes bytes = Pattern(100, 3);
  ASSERT_TRUE(stream.Write(bytes.data(), 100));
  ASSERT_EQ(stream.Seek(0), 0);
  // Rewriting from 0 shrinks the size to this write's end, 10, though 100 bytes were there before.
  ASSERT_TRUE(stream.Write(bytes.data(), 10));
  EXPECT_EQ(stream.Size(), 10);
  EXPECT_EQ(stream.Position(), 10);
  EXPECT_EQ(stream.Capacity(), 4096);

  const Bytes big = Pattern(20000, 4);
  ASSERT_TRUE(stream.Write(big.data(), 20000));
  // This write starts at 10 and ends at 20010, so the capacity becomes 5 * 4096 = 20480; rewinding
  // and writing one byte leaves it there.
  EXPECT_EQ(stream.Capacity(), 20480);
  ASSERT_EQ(stream.Seek(0), 0);
  ASSERT_TRUE(stream.Write(bytes.data(), 1));
  EXPECT_EQ(stream.Capacity(), 20480);
  EXPECT_EQ(stream.Size(), 1);
  ASSERT_TRUE(stream.Write(bytes.data(), 0));  // an empty write still marks the end
  EXPECT_EQ(stream.Size(), 1);
  // A negative count or a null source fails and leaves the size unchanged.
  EXPECT_FALSE(stream.Write(bytes.data(), -1));
  EXPECT_FALSE(stream.Write(nullptr, 5));
  EXPECT_EQ(stream.Size(), 1);
}

TEST(MStream, SeekIsBoundedByTheCapacity) {
  MStream stream;
  const Bytes bytes = Pattern(5000, 5);
  ASSERT_TRUE(stream.Write(bytes.data(), 5000));
  ASSERT_EQ(stream.Capacity(), 8192);
  struct Case {
    int64_t to;
    int64_t result;
    int64_t position;
  };
  // With capacity 8192, targets 0 .. 8191 are accepted and the others refused with the position
  // left as it was; 6000 lies past the size but inside the capacity.
  const Case cases[] = {{8192, -1, 5000}, {-1, -1, 5000}, {8191, 8191, 8191},
                        {0, 0, 0},        {1LL << 40, -1, 0}, {6000, 6000, 6000}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.to);
    EXPECT_EQ(stream.Seek(c.to), c.result);
    EXPECT_EQ(stream.Position(), c.position);
  }
}

TEST(MStream, ReadStopsAtTheSize) {
  MStream stream;
  const Bytes bytes = Pattern(100, 6);
  ASSERT_TRUE(stream.Write(bytes.data(), 100));
  ASSERT_EQ(stream.Seek(40), 40);
  Bytes out(4096);
  // Read returns only the 60 bytes between position 40 and the size 100, though 4096 were asked
  // for, and moves the position to 100.
  EXPECT_EQ(stream.Read(out.data(), 4096), 60);
  EXPECT_EQ(Bytes(out.begin(), out.begin() + 60), Bytes(bytes.begin() + 40, bytes.end()));
  EXPECT_EQ(stream.Position(), 100);
  EXPECT_EQ(stream.Read(out.data(), 10), 0);
  ASSERT_EQ(stream.Seek(3000), 3000);  // inside the capacity, past the content
  EXPECT_EQ(stream.Read(out.data(), 10), 0);
  EXPECT_EQ(stream.Position(), 3000);
  // A negative count or a null destination returns -1; a count of 0 returns 0.
  EXPECT_EQ(stream.Read(out.data(), -1), -1);
  EXPECT_EQ(stream.Read(nullptr, 1), -1);
  EXPECT_EQ(stream.Read(out.data(), 0), 0);
}

TEST(MStream, WriteReturnsToPlainState) {
  MStream stream;
  const Bytes zeros(4096, 0);
  ASSERT_TRUE(stream.Write(zeros.data(), 4096));
  // 4096 zeros reach the threshold and shrink, so Compress returns the compressed length.
  ASSERT_GT(stream.Compress(), 0);
  EXPECT_EQ(stream.State(), MStream::kStateCompressed);
  // A single one-byte write after Compress sets the state back to plain.
  ASSERT_TRUE(stream.Write("x", 1));
  EXPECT_EQ(stream.State(), MStream::kStatePlain);
}

TEST(MStream, CompressKeepsOnlyWhatPays) {
  struct Case {
    const char* name;
    Bytes content;
    bool compressed;
  };
  // 199 zeros stay plain because they are below kCompressThreshold, 200; random bytes reach it but
  // do not shrink, so Compress returns 0 and leaves them untouched.
  const Case cases[] = {
      {"199 zeros", Bytes(199, 0), false},
      {"200 zeros", Bytes(200, 0), true},
      {"4096 zeros", Bytes(4096, 0), true},
      {"text", Text(50000, 7), true},
      {"random", Pattern(5000, 8), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MStream stream;
    const int32_t n = static_cast<int32_t>(c.content.size());
    ASSERT_TRUE(stream.Write(c.content.data(), n));
    const int32_t result = stream.Compress();
    if (!c.compressed) {
      EXPECT_EQ(result, 0);
      EXPECT_EQ(stream.State(), MStream::kStatePlain);
      EXPECT_EQ(stream.Position(), n);
      EXPECT_EQ(StreamBytes(stream), c.content);
      continue;
    }
    // The compressed content is an 8-byte header plus LZO data, so it is longer than 8 bytes; a
    // kept result is shorter than the content plus that header.
    ASSERT_GT(result, 8);
    EXPECT_LT(result, n + 8);
    EXPECT_EQ(stream.Position(), result);
    EXPECT_EQ(stream.State(), MStream::kStateCompressed);
    const Bytes payload = StreamBytes(stream);
    // In memory the header holds the uncompressed length, then the sum of the bytes after the
    // header, the same fields a compressed stream file carries after L.
    EXPECT_EQ(GetUint32(payload, 0), static_cast<uint32_t>(n));
    EXPECT_EQ(GetUint32(payload, 4), NaiveSum(payload.data() + 8, payload.size() - 8));

    // Decompress restores the plain content and sets both position and size to its length.
    EXPECT_EQ(stream.Decompress(), n);
    EXPECT_EQ(stream.State(), MStream::kStatePlain);
    EXPECT_EQ(stream.Position(), n);
    EXPECT_EQ(stream.Size(), n);
    EXPECT_EQ(StreamBytes(stream), c.content);
  }
}

TEST(MStream, DecompressOfPlainContentDoesNothing) {
  MStream stream;
  ASSERT_TRUE(stream.Write("abc", 3));
  // Plain content stays as it is, and the position, 3, is returned as the length.
  EXPECT_EQ(stream.Decompress(), 3);
  EXPECT_EQ(StreamBytes(stream), (Bytes{'a', 'b', 'c'}));
}

TEST(MStream, DecompressLeavesTheCapacityAWriteWouldLeave) {
  MStream stream;
  const Bytes text = Text(100000, 9);
  ASSERT_TRUE(stream.Write(text.data(), 100000));
  ASSERT_GT(stream.Compress(), 0);
  ASSERT_EQ(stream.Decompress(), 100000);
  // The capacity matches a fresh 100000-byte write, 102400, and the buffer is 8-aligned.
  EXPECT_EQ(stream.Capacity(), 102400);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(stream.Data()) % 8, 0u);
}

// ---------------------------------------------------------------- stream files

TEST(StreamFile, GoldenPlainFile) {
  krn_test::TempDir dir;
  const Bytes content = Text(199, 10);
  // 199 bytes are below the threshold, so even with compression on the file is L followed by the
  // plain bytes; C7 00 00 00 is 199.
  const Bytes file = SaveToFile(dir.File("plain.bin"), content, true);
  ASSERT_EQ(file.size(), 4u + 199u);
  EXPECT_EQ(krn_test::ToHex(file.data(), 4), "C7 00 00 00");
  EXPECT_EQ(Bytes(file.begin() + 4, file.end()), content);
}

TEST(StreamFile, GoldenCompressedHeader) {
  krn_test::TempDir dir;
  const Bytes zeros(4096, 0);
  const Bytes file = SaveToFile(dir.File("zeros.bin"), zeros, true);
  ASSERT_GT(file.size(), 12u);
  ASSERT_LT(file.size(), 4096u);
  const int32_t length = static_cast<int32_t>(GetUint32(file, 0));
  // L is minus the payload size, the file less its 4-byte length field.
  EXPECT_EQ(length, -static_cast<int32_t>(file.size() - 4));
  // 4096 little-endian; the sum field at offset 8 covers the LZO bytes from offset 12 to the end.
  EXPECT_EQ(krn_test::ToHex(file.data() + 4, 4), "00 10 00 00");
  EXPECT_EQ(GetUint32(file, 8), NaiveSum(file.data() + 12, file.size() - 12));

  MStream stream;
  ASSERT_TRUE(LoadFile(dir.File("zeros.bin"), stream));
  EXPECT_EQ(stream.Position(), 0);
  EXPECT_EQ(stream.Size(), 4096);
  EXPECT_EQ(StreamBytes(stream), zeros);
}

TEST(StreamFile, HandBuiltPayloadDecodes) {
  // LZO1X: a first literal run of 4 bytes (17 + 4), then the end marker.
  const Bytes lzo = krn_test::Hex("15 77 78 79 7A 11 00 00");
  const Bytes file = CompressedFile(4, lzo);
  // L is -(8 + 8) = -16, the uncompressed length is 4, and the sum is 0x15 + 0x77 + 0x78 + 0x79 +
  // 0x7A + 0x11 = 520 = 0x208.
  EXPECT_EQ(krn_test::ToHex(file), "F0 FF FF FF 04 00 00 00 08 02 00 00 15 77 78 79 7A 11 00 00");
  krn_test::TempDir dir;
  MStream stream;
  ASSERT_TRUE(LoadBytes(dir, file, stream));
  EXPECT_EQ(StreamBytes(stream), (Bytes{'w', 'x', 'y', 'z'}));
}

TEST(StreamFile, RoundTrips) {
  struct Case {
    const char* name;
    Bytes content;
    bool compress;
    bool stored_compressed;
  };
  // "200 random bytes" reach the threshold but stay plain because they do not shrink; "empty"
  // becomes a 4-byte file with L = 0.
  const Case cases[] = {
      {"empty", Bytes(), true, false},
      {"one byte", Bytes{42}, true, false},
      {"199 bytes", Bytes(199, 'a'), true, false},
      {"200 random bytes", Pattern(200, 11), true, false},
      {"200 zeros", Bytes(200, 0), true, true},
      {"4096 zeros", Bytes(4096, 0), true, true},
      {"text", Text(300000, 12), true, true},
      {"text, compression off", Text(3000, 13), false, false},
  };
  krn_test::TempDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir.File("round.bin");
    const Bytes file = SaveToFile(path, c.content, c.compress);
    ASSERT_GE(file.size(), 4u);
    const int32_t length = static_cast<int32_t>(GetUint32(file, 0));
    EXPECT_EQ(length < 0, c.stored_compressed);
    // Either way the file is exactly the length field plus |L| bytes.
    EXPECT_EQ(file.size(), 4u + static_cast<uint32_t>(length < 0 ? -length : length));
    MStream stream;
    ASSERT_TRUE(LoadFile(path, stream));
    EXPECT_EQ(stream.Position(), 0);
    // Loading with decompression gives plain content with the position at 0.
    EXPECT_EQ(stream.State(), MStream::kStatePlain);
    EXPECT_EQ(StreamBytes(stream), c.content);
  }
}

TEST(StreamFile, LengthZeroLoadsAsAnEmptyStream) {
  krn_test::TempDir dir;
  MStream stream;
  ASSERT_TRUE(stream.Write("old content", 11));
  // The stream's old 11 bytes are dropped; L = 0 loads as an empty stream.
  ASSERT_TRUE(LoadBytes(dir, krn_test::Hex("00 00 00 00"), stream));
  EXPECT_EQ(stream.Size(), 0);
  EXPECT_EQ(stream.Position(), 0);
  char byte;
  EXPECT_EQ(stream.Read(&byte, 1), 0);
}

TEST(StreamFile, ReadingWithoutDecompressKeepsThePayload) {
  krn_test::TempDir dir;
  const std::string path = dir.File("zeros.bin");
  const Bytes file = SaveToFile(path, Bytes(4096, 0), true);
  MStream stream;
  // Without decompression the stream holds the payload, the file after its 4-byte L, and reports
  // the compressed state.
  ASSERT_TRUE(LoadFile(path, stream, false));
  EXPECT_EQ(stream.State(), MStream::kStateCompressed);
  EXPECT_EQ(StreamBytes(stream), Bytes(file.begin() + 4, file.end()));
  // Decompress expects the position at the payload's end.
  Bytes sink(file.size());
  // Read stops at the size, so it returns file.size() - 4 rather than the buffer's length and
  // leaves the position at the payload's end.
  ASSERT_EQ(stream.Read(sink.data(), static_cast<int32_t>(sink.size())), static_cast<int32_t>(file.size() - 4));
  EXPECT_EQ(stream.Decompress(), 4096);
  EXPECT_EQ(StreamBytes(stream), Bytes(4096, 0));
}

TEST(StreamFile, DamagedFilesFail) {
  krn_test::TempDir dir;
  const Bytes text = Text(20000, 14);
  const Bytes good = SaveToFile(dir.File("good.bin"), text, true);
  ASSERT_LT(static_cast<int32_t>(GetUint32(good, 0)), 0);
  // In the good file the LZO bytes start at offset 12, after L, the uncompressed length and the
  // sum.
  const Bytes lzo(good.begin() + 12, good.end());
  const Bytes plain = SaveToFile(dir.File("plain.bin"), Text(500, 15), false);

  // Flips one bit, so corrupt(good, 9) damages the sum field, bytes 8 to 11, while the LZO bytes
  // stay intact.
  auto corrupt = [](Bytes bytes, size_t at) {
    bytes[at] ^= 0x40;
    return bytes;
  };
  auto cut = [](const Bytes& bytes, size_t n) { return Bytes(bytes.begin(), bytes.begin() + n); };
  // Rewrites only L and leaves everything after it as it was.
  auto with_length = [](Bytes bytes, int32_t length) {
    for (int i = 0; i < 4; ++i) bytes[i] = static_cast<uint8_t>(static_cast<uint32_t>(length) >> (8 * i));
    return bytes;
  };
  struct Case {
    const char* name;
    Bytes file;
  };
  // Even at 255 output bytes per payload byte, fewer than 20000 LZO bytes give under 5,100,000, so
  // 1,500,000,000 lies beyond any expansion though it is within range. The payload with L = -3 has
  // three bytes, fewer than its 8-byte header. The garbage payload carries a correct sum, so only
  // decoding can refuse it.
  const Case cases[] = {
      {"empty file", Bytes()},
      {"three bytes", krn_test::Hex("05 00 00")},
      {"plain shorter than L", cut(plain, plain.size() - 1)},
      {"plain L far beyond the file", with_length(plain, 2'000'000'000)},
      {"compressed shorter than L", cut(good, good.size() - 1)},
      {"compressed, header only", cut(good, 10)},
      {"L is INT32_MIN", with_length(good, INT32_MIN)},
      {"one compressed byte flipped", corrupt(good, good.size() / 2)},
      {"sum field flipped", corrupt(good, 9)},
      {"uncompressed length 0", CompressedFile(0, lzo)},
      {"uncompressed length 2,000,000,001", CompressedFile(2'000'000'001u, lzo)},
      {"uncompressed length one too small", CompressedFile(20000 - 1, lzo)},
      {"uncompressed length one too large", CompressedFile(20000 + 1, lzo)},
      {"uncompressed length beyond any expansion", CompressedFile(1'500'000'000u, lzo)},
      {"payload shorter than its header", with_length(krn_test::Hex("00 00 00 00 01 02 03"), -3)},
      {"garbage payload", CompressedFile(1000, Pattern(300, 16))},
  };
  // Every case must fail: a short or cut file, an L the file cannot back, a sum that does not
  // match, a payload that does not decode, or an uncompressed length of 0, above kMaxUncompressed,
  // or one off from what the payload decodes to.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MStream stream;
    EXPECT_FALSE(LoadBytes(dir, c.file, stream));
  }
  // The untouched files do load.
  MStream stream;
  ASSERT_TRUE(LoadBytes(dir, good, stream));
  EXPECT_EQ(StreamBytes(stream), text);
  // The hand-built file with the writer's LZO bytes and the true length loads, so each failure
  // above comes from the one field its case changes.
  ASSERT_TRUE(LoadBytes(dir, CompressedFile(20000, lzo), stream));
  EXPECT_EQ(StreamBytes(stream), text);
}

// The expansion bound must stay above anything LZO1X can legally produce:
// the format's densest form is a match whose length runs on in zero bytes,
// each worth 255 output bytes.
TEST(StreamFile, DensestLegalPayloadIsAccepted) {
  const size_t zero_bytes = 100000;
  Bytes lzo = {18, 'a', 0x20};  // one literal, then a long match ...
  lzo.insert(lzo.end(), zero_bytes, 0);
  const Bytes tail = {0xFF, 0x00, 0x00, 0x11, 0x00, 0x00};  // ... at distance 1, end marker
  lzo.insert(lzo.end(), tail.begin(), tail.end());
  // The total the payload decodes to; the ratio check keeps the payload denser than 254.9 output
  // bytes per input byte, so the loader's bound must allow at least that.
  const uint32_t plain = static_cast<uint32_t>(1 + 255 * zero_bytes + 31 + 255 + 2);
  ASSERT_GT(static_cast<double>(plain) / static_cast<double>(lzo.size()), 254.9);

  krn_test::TempDir dir;
  MStream stream;
  ASSERT_TRUE(LoadBytes(dir, CompressedFile(plain, lzo), stream));
  EXPECT_EQ(stream.Size(), plain);
  const Bytes content = StreamBytes(stream);
  // Every output byte is 'a', so the long match repeats the single literal all the way.
  EXPECT_EQ(std::count(content.begin(), content.end(), 'a'), static_cast<std::ptrdiff_t>(plain));
}

TEST(StreamFile, NoHandleFails) {
  MStream stream;
  ASSERT_TRUE(stream.Write("abc", 3));
  // kNoFile is refused for writing and for reading alike.
  EXPECT_FALSE(stream.WriteToFile(platform::kNoFile, true));
  EXPECT_FALSE(stream.ReadFromFile(platform::kNoFile, true));
}

TEST(StreamFile, ReadingFromTheHandlesPosition) {
  // Two stream files back to back in one file: each read starts where the
  // handle stands.
  krn_test::TempDir dir;
  const std::string path = dir.File("two.bin");
  const Bytes first = Text(1000, 17);
  const Bytes second = Pattern(300, 18);
  {
    platform::ScopedFile file(platform::CreateFileRW(path));
    MStream a;
    ASSERT_TRUE(a.Write(first.data(), 1000));
    ASSERT_TRUE(a.WriteToFile(file.Get(), true));
    MStream b;
    ASSERT_TRUE(b.Write(second.data(), 300));
    ASSERT_TRUE(b.WriteToFile(file.Get(), true));
  }
  platform::ScopedFile file(platform::OpenFileR(path));
  MStream stream;
  // Each ReadFromFile takes one length field and its payload and leaves the handle at the next
  // stream file.
  ASSERT_TRUE(stream.ReadFromFile(file.Get(), true));
  EXPECT_EQ(StreamBytes(stream), first);
  ASSERT_TRUE(stream.ReadFromFile(file.Get(), true));
  EXPECT_EQ(StreamBytes(stream), second);
  // At the end of the file no length field is left, so the third read fails.
  EXPECT_FALSE(stream.ReadFromFile(file.Get(), true));
}

}  // namespace

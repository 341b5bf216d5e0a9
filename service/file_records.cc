/*
 * Encodes and decodes file records and packs in three forms: a stream, a blob and a local index
 * file. Every form goes through WriteTo and ReadFrom. The blob helpers go through a temporary
 * MStream, and the file save and load move the whole stream at once. Pack reading checks the
 * declared count against the bytes left before it makes any record, and each failure after the
 * opening Clear leaves the pack without records.
 */
#include "service/file_records.h"

#include <new>

#include "fs/file_helpers.h"
#include "platform/platform.h"

namespace {

// The smallest encoded record: four one-byte compact integers and the byte
// count of an empty path.
constexpr int64_t kMinRecordBytes = 4 + 4;

// Writes the value byte by byte, lowest first, whatever the host byte order. The unsigned cast
// keeps the shifts defined for negative values: -2 gives FE FF FF FF.
bool WriteInt32(MBaseStream& stream, int32_t value) {
  const auto v = static_cast<uint32_t>(value);
  const unsigned char bytes[4] = {static_cast<unsigned char>(v), static_cast<unsigned char>(v >> 8),
                                  static_cast<unsigned char>(v >> 16), static_cast<unsigned char>(v >> 24)};
  return stream.Write(bytes, 4);
}

bool ReadInt32(MBaseStream& stream, int32_t& value) {
  unsigned char bytes[4];
  // A short read returns before value is assigned, so the caller's variable keeps its old content.
  if (stream.Read(bytes, 4) != 4) return false;
  value = static_cast<int32_t>(static_cast<uint32_t>(bytes[0]) | static_cast<uint32_t>(bytes[1]) << 8 |
                               static_cast<uint32_t>(bytes[2]) << 16 | static_cast<uint32_t>(bytes[3]) << 24);
  return true;
}

// The encoded form of anything with WriteTo, as a blob. A failed encoding
// gives a blob without descriptor, which no reader mistakes for a record.
template <class T>
MBlob EncodeToBlob(T& object) {
  MBlob blob;
  try {
    MStream stream;
    if (object.WriteTo(stream)) {
      // LoadFromStream takes the stream's size; the write left it there.
      if (!blob.LoadFromStream(stream)) blob.Release();
    }
  } catch (const std::bad_alloc&) {
    blob.Release();
  }
  return blob;
}

template <class T>
bool DecodeFromBlob(T& object, const MBlob& blob) {
  try {
    MStream stream;
    // SaveToStream leaves the position at the end, so the stream is rewound before ReadFrom starts
    // at the first byte.
    if (!blob.SaveToStream(stream) || stream.Seek(0) != 0) return false;
    return object.ReadFrom(stream);
  } catch (const std::bad_alloc&) {
    return false;
  }
}

}  // namespace

// ---------------------------------------------------------------- sFileData

bool sFileData::WriteTo(MBaseStream& stream) {
  return attributes.WriteTo(stream) > 0 && creationTime.WriteTo(stream) > 0 && lastWriteTime.WriteTo(stream) > 0 &&
         size.WriteTo(stream) > 0 && path.WriteTo(stream);
}

bool sFileData::ReadFrom(MBaseStream& stream) {
  return attributes.ReadFrom(stream) > 0 && creationTime.ReadFrom(stream) > 0 && lastWriteTime.ReadFrom(stream) > 0 &&
         size.ReadFrom(stream) > 0 && path.ReadFrom(stream);
}

MBlob sFileData::ToBlob() { return EncodeToBlob(*this); }

bool sFileData::FromBlob(const MBlob& blob) { return DecodeFromBlob(*this, blob); }

// ---------------------------------------------------------------- FileDataPack

bool FileDataPack::WriteTo(MBaseStream& stream) {
  // The count written is always records.Count(), so the header and the records that follow agree.
  if (!WriteInt32(stream, stamp) || !WriteInt32(stream, number) || !WriteInt32(stream, records.Count())) return false;
  for (int32_t i = 0; i < records.Count(); ++i) {
    if (!records[i]->WriteTo(stream)) return false;
  }
  return true;
}

bool FileDataPack::ReadFrom(MBaseStream& stream) {
  Clear();
  int32_t count = 0;
  if (!ReadInt32(stream, stamp) || !ReadInt32(stream, number) || !ReadInt32(stream, count)) return false;
  // Stamp and number have already been read, and Clear emptied the records, so a count of 0 or
  // less gives an empty pack with the header kept.
  if (count <= 0) return true;
  const int64_t remaining = stream.Size() - stream.Position();
  // The product is taken in 64 bits. A count of 0x7FFFFFFF needs about 17 GB, far more than any
  // real stream holds, and multiplying by 8 in 32 bits would overflow.
  if (remaining < static_cast<int64_t>(count) * kMinRecordBytes) return false;
  if (!Resize(count)) return false;
  for (int32_t i = 0; i < count; ++i) {
    // Without this Clear, the records read so far and the blank ones after them would stay in the
    // pack.
    if (!records[i]->ReadFrom(stream)) {
      Clear();
      return false;
    }
  }
  return true;
}

MBlob FileDataPack::ToBlob() { return EncodeToBlob(*this); }

bool FileDataPack::FromBlob(const MBlob& blob) {
  // DecodeFromBlob can fail before ReadFrom runs, or by bad_alloc thrown partway through it, so
  // the pack is cleared here as well.
  if (DecodeFromBlob(*this, blob)) return true;
  Clear();
  return false;
}

bool FileDataPack::SaveToFile(const MString& path) {
  try {
    MStream stream;
    // The pack is encoded in full before the file is opened, so a failed encoding leaves an
    // existing index file untouched.
    if (!WriteTo(stream)) return false;
    platform::ScopedFile file(CreateFileRW(path));
    if (!file.IsOpen()) return false;
    return stream.WriteToFile(file.Get(), true);
  } catch (const std::bad_alloc&) {
    return false;
  }
}

bool FileDataPack::LoadFromFile(const MString& path) {
  Clear();
  try {
    MStream stream;
    {
      platform::ScopedFile file(OpenFileR(path));
      if (!file.IsOpen()) return false;
      if (!stream.ReadFromFile(file.Get(), true)) return false;
    }
    // Rewinds so that ReadFrom starts at the first byte read from the file.
    if (stream.Seek(0) != 0) return false;
    return ReadFrom(stream);
  } catch (const std::bad_alloc&) {
    Clear();
    return false;
  }
}

MString LocalIndexFileName(const MString& indexDir, int32_t number) {
  // For example, indexDir "/x/" and number 10 give "/x/i10.bin"; the folder's separator is not
  // added here.
  return indexDir + u"i" + MString::FromInt64(number) + u".bin";
}

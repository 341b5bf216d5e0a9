// File records and the local index: sFileData describes one file or folder
// of a watched tree, FileDataPack a stamped, numbered list of them. One
// encoded form serves the local index files and the "info" and "data" values
// of the backup protocol.
//
// Encoded form (frozen; stored in index files and sent on the wire; all
// integers little-endian):
//   record  attributes, creation time, last write time, size: each a compact
//           integer (foundation/compact_int.h), with nothing between them;
//           path: int32 byte count n, then n bytes of UTF-16LE with one
//           terminating zero unit (n = 2 x (length + 1)); an empty path is
//           n = 0 and no bytes.
//   pack    int32 stamp | int32 number | int32 count | count records
// The blob form of a record or pack is exactly its encoded form, with no
// length prefix and no compression.
//
// Local index file: the pack's encoded form as a stream file with
// compression allowed (foundation/bytes.h), named "i<number>.bin" in the
// local index folder.
//
// Not synchronised: a record or pack belongs to one thread at a time.
#pragma once

#include <cstdint>

#include "foundation/basics.h"
#include "foundation/bytes.h"
#include "foundation/compact_int.h"
#include "foundation/mstring.h"

// The attribute bit that marks a folder record.
inline constexpr int32_t kFileAttributeDirectory = 0x10;

struct sFileData {
  // The attribute flags as a non-negative integer (0x10 for a folder, 0x20
  // for a regular file, 0x01 added when it cannot be written).
  MCompactInt attributes;
  // FILETIME values: 100-ns intervals since 1601-01-01 UTC, taken as signed.
  MCompactInt creationTime;
  MCompactInt lastWriteTime;
  // Bytes; 0 for a folder.
  MCompactInt size;
  // The full path on the computer that made the record.
  MString path;

  // Appends the encoded form; true when every field was written. Not const:
  // writing a compact integer refreshes its cached form.
  [[nodiscard]] bool WriteTo(MBaseStream& stream);
  // Reads an encoded record; true when every field was read whole. After
  // false the record's content must not be used.
  [[nodiscard]] bool ReadFrom(MBaseStream& stream);
  // The encoded form as a blob (empty, without descriptor, when memory runs
  // out), and back from a blob's bytes.
  MBlob ToBlob();
  [[nodiscard]] bool FromBlob(const MBlob& blob);
};

class FileDataPack {
 public:
  FileDataPack() = default;
  FileDataPack(const FileDataPack&) = delete;
  FileDataPack& operator=(const FileDataPack&) = delete;

  // Owned, in the order they were appended.
  ObjectFactoryT<sFileData> records;
  // For a local index file: the time of writing (seconds) plus number.
  int32_t stamp = 0;
  // For a local index file: its number.
  int32_t number = 0;

  int32_t Count() const { return records.Count(); }
  // Destroys every record; stamp and number stay.
  void Clear() { records.Clear(); }
  // Grows with new records (all 0, empty path) or destroys records at the
  // end; false (records cleared) when memory runs out.
  [[nodiscard]] bool Resize(int32_t count) { return records.Resize(count); }

  // Appends stamp, number, count and every record; stops at the first
  // record that fails.
  [[nodiscard]] bool WriteTo(MBaseStream& stream);
  // Replaces the content with a pack read from the stream. A pack is read
  // whole or left empty: on false it holds no records. A count of 0 or less
  // gives an empty pack and success. A count that the rest of the stream
  // cannot hold (a record takes at least 8 bytes) fails before any record
  // is made, so damaged input never asks for huge memory.
  [[nodiscard]] bool ReadFrom(MBaseStream& stream);
  MBlob ToBlob();
  [[nodiscard]] bool FromBlob(const MBlob& blob);

  // Writes a local index file (created or truncated); false when the pack
  // cannot be encoded, the file cannot be made or the write fails.
  [[nodiscard]] bool SaveToFile(const MString& path);
  // Reads a local index file; false (pack left empty) when it cannot be
  // opened, is not a stream file, does not decompress or does not decode.
  [[nodiscard]] bool LoadFromFile(const MString& path);
};

// The name of local index file n inside indexDir (which ends with a
// separator): indexDir + "i" + n in decimal + ".bin".
MString LocalIndexFileName(const MString& indexDir, int32_t number);

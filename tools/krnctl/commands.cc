/*
 * Turns stream files into JSON and JSON back into a stream file for krnctl. A stream file is a
 * 4-byte little-endian signed length followed by exactly that many bytes, and a negative length
 * marks an LZO-compressed payload of the absolute size. ReadStreamFile checks this framing itself,
 * so each fault gets its own message, and only then hands the file to MStream; when MStream
 * refuses a compressed payload, DiagnoseCompressed reads it again to say why. The decoded content
 * is then parsed as a variant tree or a pack of file records. Every failure goes through Fail, and
 * each command turns std::bad_alloc into an "out of memory" failure.
 */
#include "tools/krnctl/commands.h"

#include <cstdint>
#include <new>
#include <vector>

#include "foundation/bytes.h"
#include "foundation/variant.h"
#include "platform/platform.h"
#include "service/file_records.h"
#include "tools/krnctl/compact_decimal.h"
#include "tools/krnctl/json_form.h"
#include "tools/krnctl/json_text.h"
#include "tools/krnctl/stored_tree.h"

namespace krnctl {

namespace {

// Fills failure and returns false, so a command can end with a single return Fail(...).
bool Fail(Failure& failure, const std::string& file, const std::string& what) {
  failure = {file, what};
  return false;
}

// Least significant byte first: f8 ff ff ff gives 0xfffffff8, which ReadStreamFile reads as the
// int32 -8, meaning a compressed payload of 8 bytes.
uint32_t LittleEndian32(const unsigned char* bytes) {
  return static_cast<uint32_t>(bytes[0]) | static_cast<uint32_t>(bytes[1]) << 8 |
         static_cast<uint32_t>(bytes[2]) << 16 | static_cast<uint32_t>(bytes[3]) << 24;
}

// Reads bytes [offset, offset + n) of an open file.
bool ReadAt(platform::FileHandle file, int64_t offset, int64_t n, std::vector<unsigned char>& bytes) {
  // The vector is sized before the read so that it has n bytes to fill; a seek that lands
  // elsewhere or a short read both count as failure.
  bytes.resize(static_cast<size_t>(n));
  return platform::SeekFile(file, offset) == offset && platform::ReadFile(file, bytes.data(), n) == n;
}

// Why a compressed payload that the stream refused is damaged, told from its
// 8-byte header and its checksum; the rest is the LZO data itself.
std::string DiagnoseCompressed(platform::FileHandle file, int64_t payload) {
  // The caller guarantees that payload is at least 8, so both header words read below lie inside
  // the buffer. The checksum is a plain byte sum over the bytes after the header, wrapping modulo
  // 2^32.
  std::vector<unsigned char> bytes;
  if (!ReadAt(file, 4, payload, bytes)) return "damaged compressed payload (cannot be read again)";
  const uint32_t uncompressed = LittleEndian32(bytes.data());
  const uint32_t stored_sum = LittleEndian32(bytes.data() + 4);
  uint32_t sum = 0;
  for (size_t i = 8; i < bytes.size(); ++i) sum += bytes[i];
  // The length check comes before the checksum check, and only when both pass is the LZO data
  // itself blamed.
  if (uncompressed == 0 || uncompressed > MStream::kMaxUncompressed) {
    return "damaged compressed payload: uncompressed length " + std::to_string(uncompressed) +
           " is outside 1.." + std::to_string(MStream::kMaxUncompressed);
  }
  if (sum != stored_sum) {
    return "damaged compressed payload: checksum " + std::to_string(sum) + " does not match the stored " +
           std::to_string(stored_sum);
  }
  return "damaged compressed payload: the LZO data does not decompress to " + std::to_string(uncompressed) +
         " bytes";
}

// Reads the stream file at path into content (decompressed), checking its
// framing first so that each fault gets its own words.
bool ReadStreamFile(const std::string& path, MStream& content, Failure& failure) {
  platform::ScopedFile file(platform::OpenFileR(path));
  if (!file.IsOpen()) return Fail(failure, path, "cannot be opened as a regular file: " + platform::LastErrorText());
  int64_t size = 0;
  if (!platform::FileSize(file.Get(), size)) return Fail(failure, path, "its size cannot be read");
  if (size < 4) {
    return Fail(failure, path,
                "too short: " + std::to_string(size) + " bytes, but a stream file begins with a 4-byte length");
  }
  std::vector<unsigned char> head;
  if (!ReadAt(file.Get(), 0, 4, head)) return Fail(failure, path, "cannot be read: " + platform::LastErrorText());
  // The field is signed. Negating it after widening to 64 bits keeps INT32_MIN from overflowing,
  // giving a payload of 2^31 bytes. For example, a 20-byte file with a field of 17 is reported as
  // announcing 17 bytes of content when only 16 follow.
  const auto length = static_cast<int32_t>(LittleEndian32(head.data()));
  const bool compressed = length < 0;
  const int64_t payload = compressed ? -static_cast<int64_t>(length) : length;
  const std::string kind = compressed ? "compressed payload" : "content";
  if (4 + payload > size) {
    return Fail(failure, path,
                "too short: the length field announces " + std::to_string(payload) + " bytes of " + kind +
                    ", but only " + std::to_string(size - 4) + " follow");
  }
  // Trailing bytes are a fault too: the file must be exactly the length field plus the payload.
  if (4 + payload < size) {
    return Fail(failure, path,
                std::to_string(size - 4 - payload) + " unexpected bytes after the " + std::to_string(payload) +
                    " bytes of " + kind + " its length field announces");
  }
  if (compressed && payload < 8) {
    return Fail(failure, path,
                "damaged compressed payload: " + std::to_string(payload) + " bytes, shorter than its 8-byte header");
  }
  // ReadAt left the position after the length field; the stream reader is given the file from its
  // start.
  if (platform::SeekFile(file.Get(), 0) != 0) return Fail(failure, path, "cannot be read: " + platform::LastErrorText());
  if (!content.ReadFromFile(file.Get(), true)) {
    return Fail(failure, path,
                compressed ? DiagnoseCompressed(file.Get(), payload) : "cannot be read: " + platform::LastErrorText());
  }
  return true;
}

bool ReadWholeFile(const std::string& path, std::string& text, Failure& failure) {
  platform::ScopedFile file(platform::OpenFileR(path));
  if (!file.IsOpen()) return Fail(failure, path, "cannot be opened as a regular file: " + platform::LastErrorText());
  int64_t size = 0;
  if (!platform::FileSize(file.Get(), size)) return Fail(failure, path, "its size cannot be read");
  // A size too large to allocate is caught here, so it gets its own message instead of the
  // caller's "out of memory".
  try {
    text.resize(static_cast<size_t>(size));
  } catch (const std::bad_alloc&) {
    return Fail(failure, path, "too large to be read into memory");
  }
  // Anything short of exactly size bytes is a failure.
  if (platform::ReadFile(file.Get(), text.data(), size) != size) {
    return Fail(failure, path, "cannot be read: " + platform::LastErrorText());
  }
  return true;
}

}  // namespace

bool DumpTreeFile(const std::string& path, std::string& json, Failure& failure) {
  try {
    MStream content;
    if (!ReadStreamFile(path, content, failure)) return false;
    const int64_t size = content.Size();
    // The library's reader gives the verdict, so that dump accepts exactly
    // what the programs load; the second pass keeps the stored order.
    MVarArray tree;
    // When decoding fails, Position() is where the reader stopped, which is what the message
    // reports.
    if (!tree.ReadFrom(content)) {
      return Fail(failure, path,
                  "the content is not a variant tree: decoding failed near byte " +
                      std::to_string(content.Position()) + " of " + std::to_string(size));
    }
    const int64_t end = content.Position();
    if (end != size) {
      return Fail(failure, path,
                  "the content holds " + std::to_string(size - end) + " unexpected bytes after its variant tree (of " +
                      std::to_string(size) + " bytes)");
    }
    StoredNode stored;
    // The stored reader must both succeed from byte 0 and stop at the same byte as the library's
    // reader; otherwise the file is refused rather than shown in a form the programs would read
    // differently.
    if (content.Seek(0) != 0 || !ReadStoredTree(content, stored) || content.Position() != end) {
      return Fail(failure, path, "the content is not a variant tree as stored (the two readers disagree)");
    }
    json = TreeToJson(stored);
    return true;
  } catch (const std::bad_alloc&) {
    return Fail(failure, path, "out of memory");
  }
}

// One record a line, so that a listing can be searched line by line. The
// integers are printed from their compact form, exact at any size.
std::string IndexToJson(FileDataPack& pack) {
  // With no records the array stays on one line, as "records": []. Otherwise each record gets its
  // own line, and the closing bracket gets its own line through the check after the loop.
  std::string out = "{\n  \"stamp\": " + std::to_string(pack.stamp) + ",\n  \"number\": " +
                    std::to_string(pack.number) + ",\n  \"records\": [";
  for (int32_t i = 0; i < pack.Count(); ++i) {
    const sFileData& record = *pack.records[i];
    out += i == 0 ? "\n    " : ",\n    ";
    out += "{\"attributes\": " + CompactToDecimal(record.attributes);
    out += ", \"creation\": " + CompactToDecimal(record.creationTime);
    out += ", \"last_write\": " + CompactToDecimal(record.lastWriteTime);
    out += ", \"size\": " + CompactToDecimal(record.size);
    out += ", \"path\": ";
    // The path goes through AppendJsonString so that it is written as a JSON string.
    AppendJsonString(record.path.View(), out);
    out += "}";
  }
  if (pack.Count() > 0) out += "\n  ";
  out += "]\n}\n";
  return out;
}

bool DumpIndexFile(const std::string& path, std::string& json, Failure& failure) {
  try {
    MStream content;
    if (!ReadStreamFile(path, content, failure)) return false;
    const int64_t size = content.Size();
    FileDataPack pack;
    // Decoding is checked the same way as for a tree: the pack must decode and end exactly at the
    // end of the content.
    if (!pack.ReadFrom(content)) {
      return Fail(failure, path,
                  "the content is not a pack of file records: decoding failed near byte " +
                      std::to_string(content.Position()) + " of " + std::to_string(size));
    }
    const int64_t end = content.Position();
    if (end != size) {
      return Fail(failure, path,
                  "the content holds " + std::to_string(size - end) + " unexpected bytes after its pack of " +
                      std::to_string(pack.Count()) + " records (of " + std::to_string(size) + " bytes)");
    }
    json = IndexToJson(pack);
    return true;
  } catch (const std::bad_alloc&) {
    return Fail(failure, path, "out of memory");
  }
}

// A failure to read or parse names json_path, with JsonToTree's own error text, while a failure to
// write names out_path. Out of memory is charged to json_path.
bool EncodeFile(const std::string& json_path, const std::string& out_path, Failure& failure) {
  try {
    std::string text;
    if (!ReadWholeFile(json_path, text, failure)) return false;
    MVarArray tree;
    std::string error;
    if (!JsonToTree(text, tree, error)) return Fail(failure, json_path, error);
    if (!tree.SaveToFile(MString::FromUtf8(out_path))) {
      return Fail(failure, out_path, "cannot be written (no such folder, no permission, or the disk is full)");
    }
    return true;
  } catch (const std::bad_alloc&) {
    return Fail(failure, json_path, "out of memory");
  }
}

}  // namespace krnctl

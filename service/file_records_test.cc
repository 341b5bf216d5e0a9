/*
 * Tests the record and pack encoding: exact bytes for hand-made examples, round trips through
 * streams, blobs and files, and the rejection of cut, damaged or oversized input. Helpers build
 * records with distinct values and compare them field by field. Most failure cases first fill the
 * target pack with two records, so each test also proves that a failed read leaves it empty.
 */
#include "service/file_records.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/test_support.h"

namespace {

using krn_test::Hex;
using krn_test::ToHex;

std::vector<uint8_t> Encoded(FileDataPack& pack) {
  MStream stream;
  EXPECT_TRUE(pack.WriteTo(stream));
  // WriteTo leaves the position at the end of what it wrote, so the bytes up to Position are the
  // whole encoded form.
  return std::vector<uint8_t>(stream.Data(), stream.Data() + stream.Position());
}

std::vector<uint8_t> Encoded(sFileData& record) {
  MStream stream;
  EXPECT_TRUE(record.WriteTo(stream));
  return std::vector<uint8_t>(stream.Data(), stream.Data() + stream.Position());
}

void Fill(sFileData& record, int32_t attributes, int64_t creation, int64_t lastWrite, int64_t size, const char* path) {
  record.attributes = attributes;
  record.creationTime = creation;
  record.lastWriteTime = lastWrite;
  record.size = size;
  record.path = MString::FromUtf8(path);
}

// A pack of n file records with distinct contents.
void FillPack(FileDataPack& pack, int32_t n, int32_t stamp, int32_t number) {
  pack.stamp = stamp;
  pack.number = number;
  // An ASSERT in a void helper returns only from FillPack; the calling test carries on with fewer
  // records.
  ASSERT_TRUE(pack.Resize(n));
  for (int32_t i = 0; i < n; ++i) {
    // Record i gets creation 133000000000000000 + i, last write plus 7 × i, size 1000 + i and path
    // file<i>.txt. Because every field differs, records read back in the wrong order show up.
    Fill(*pack.records[i], 0x20, 133000000000000000 + i, 133000000012345678 + 7 * i, 1000 + i,
         ("/home/ann/docs/file" + std::to_string(i) + ".txt").c_str());
  }
}

// Compares the records only; stamp and number are checked by the callers.
void ExpectSameRecords(FileDataPack& a, FileDataPack& b) {
  ASSERT_EQ(a.Count(), b.Count());
  for (int32_t i = 0; i < a.Count(); ++i) {
    EXPECT_TRUE(a.records[i]->attributes.Equals(b.records[i]->attributes)) << i;
    EXPECT_TRUE(a.records[i]->creationTime.Equals(b.records[i]->creationTime)) << i;
    EXPECT_TRUE(a.records[i]->lastWriteTime.Equals(b.records[i]->lastWriteTime)) << i;
    EXPECT_TRUE(a.records[i]->size.Equals(b.records[i]->size)) << i;
    EXPECT_TRUE(a.records[i]->path.Equals(b.records[i]->path)) << i;
  }
}

MStream& StreamOf(MStream& stream, const std::vector<uint8_t>& bytes) {
  // With no bytes written, the stream is returned as it is, so that a zero-length cut can still be
  // tested.
  if (bytes.empty()) return stream;  // an empty stream has no position to seek to
  EXPECT_TRUE(stream.Write(bytes.data(), static_cast<int32_t>(bytes.size())));
  EXPECT_EQ(stream.Seek(0), 0);
  return stream;
}

TEST(FileRecords, NewRecordAndPackAreZero) {
  sFileData record;
  EXPECT_TRUE(record.attributes.IsZero());
  EXPECT_TRUE(record.creationTime.IsZero());
  EXPECT_TRUE(record.lastWriteTime.IsZero());
  EXPECT_TRUE(record.size.IsZero());
  EXPECT_TRUE(record.path.IsEmpty());
  FileDataPack pack;
  EXPECT_EQ(pack.stamp, 0);
  EXPECT_EQ(pack.number, 0);
  EXPECT_EQ(pack.Count(), 0);
}

// The worked example of the format: one empty folder C:\a in pack 3.
TEST(FileRecords, GoldenPackWithOneFolder) {
  FileDataPack pack;
  pack.stamp = 0x12345678;
  pack.number = 3;
  ASSERT_TRUE(pack.Resize(1));
  Fill(*pack.records[0], 0x10, 133000000000000000, 133000000012345678, 0, "C:\\a");
  // The stamp 0x12345678 is written as 78 56 34 12. The path C:\a has 4 units, so its byte count
  // is 2 × (4 + 1) = 10, followed by the four units and a zero unit.
  EXPECT_EQ(ToHex(Encoded(pack)), ToHex(Hex("78 56 34 12 | 03 00 00 00 | 01 00 00 00 |"
                                            "08 04 | 38 00 20 C8 E6 B2 20 76 | 3A 53 38 F7 E6 B2 20 76 | 00 |"
                                            "0A 00 00 00 | 43 00 3A 00 5C 00 61 00 00 00")));
}

TEST(FileRecords, EmptyPackIsTwelveBytes) {
  FileDataPack pack;
  pack.stamp = -2;
  pack.number = 7;
  // Three int32 values and no records: stamp -2 as FE FF FF FF, number 7, and a count of 0.
  EXPECT_EQ(ToHex(Encoded(pack)), ToHex(Hex("FE FF FF FF 07 00 00 00 00 00 00 00")));
}

TEST(FileRecords, EmptyPathEndsWithZeroByteCount) {
  sFileData record;
  Fill(record, 0x20, 5, 1234567, 32, "");
  // An empty path is a zero byte count with no units after it, not one lone terminating zero.
  EXPECT_EQ(ToHex(Encoded(record)), ToHex(Hex("08 08 | 09 01 | 1B A1 B5 04 | 08 08 | 00 00 00 00")));
}

TEST(FileRecords, RecordRoundTripKeepsEveryField) {
  sFileData record;
  // A path beyond the basic plane and with a lone surrogate from a name that
  // is not valid UTF-8.
  Fill(record, 0x21, -5, 133000000012345678, int64_t{1} << 40, "/srv/\xF0\x9F\x93\x81/b\xFF.txt");
  const std::vector<uint8_t> bytes = Encoded(record);
  MStream stream;
  sFileData back;
  ASSERT_TRUE(back.ReadFrom(StreamOf(stream, bytes)));
  EXPECT_EQ(back.attributes.ToInt64(), 0x21);
  EXPECT_EQ(back.creationTime.ToInt64(), -5);
  EXPECT_EQ(back.lastWriteTime.ToInt64(), 133000000012345678);
  EXPECT_EQ(back.size.ToInt64(), int64_t{1} << 40);
  EXPECT_TRUE(back.path.Equals(record.path));
  // Encoding the record read back must give the same bytes, so the lone surrogate survives both
  // directions.
  EXPECT_EQ(ToHex(Encoded(back)), ToHex(bytes));
}

TEST(FileRecords, BlobFormIsTheEncodedForm) {
  FileDataPack pack;
  FillPack(pack, 3, 100, 2);
  MBlob blob = pack.ToBlob();
  const std::vector<uint8_t> bytes = Encoded(pack);
  // The blob carries no length prefix, so its length equals the encoded form's length exactly.
  ASSERT_EQ(blob.Length(), static_cast<int32_t>(bytes.size()));
  EXPECT_EQ(ToHex(blob.Data(), blob.Length()), ToHex(bytes));

  FileDataPack back;
  ASSERT_TRUE(back.FromBlob(blob));
  EXPECT_EQ(back.stamp, 100);
  EXPECT_EQ(back.number, 2);
  ExpectSameRecords(pack, back);

  MBlob one = pack.records[1]->ToBlob();
  const std::vector<uint8_t> recordBytes = Encoded(*pack.records[1]);
  EXPECT_EQ(ToHex(one.Data(), one.Length()), ToHex(recordBytes));
  sFileData record;
  ASSERT_TRUE(record.FromBlob(one));
  EXPECT_TRUE(record.path.Equals(pack.records[1]->path));

  // A default MBlob has no descriptor, so there is nothing to decode and both reads fail.
  EXPECT_FALSE(record.FromBlob(MBlob()));  // no descriptor: nothing to read
  EXPECT_FALSE(back.FromBlob(MBlob()));
  // back held three records before the failed FromBlob.
  EXPECT_EQ(back.Count(), 0);
}

TEST(FileRecords, EveryCutShortPackFailsAndIsLeftEmpty) {
  FileDataPack pack;
  FillPack(pack, 3, 9, 1);
  const std::vector<uint8_t> bytes = Encoded(pack);
  // Cuts run from 0 bytes up to one byte short of the full encoding. Cuts inside the 12 header
  // bytes fail in ReadInt32; later ones fail at the count check or inside a record.
  for (size_t cut = 0; cut < bytes.size(); ++cut) {
    FileDataPack back;
    FillPack(back, 2, 0, 0);  // old content that a failed read must not leave
    MStream stream;
    StreamOf(stream, std::vector<uint8_t>(bytes.begin(), bytes.begin() + static_cast<long>(cut)));
    EXPECT_FALSE(back.ReadFrom(stream)) << cut;
    EXPECT_EQ(back.Count(), 0) << cut;
  }
}

TEST(FileRecords, CountOfFiveWithThreeRecordsFails) {
  FileDataPack pack;
  FillPack(pack, 3, 9, 1);
  std::vector<uint8_t> bytes = Encoded(pack);
  // Byte 8 is the low byte of the count, after stamp and number. The three records take far more
  // than 5 × 8 bytes, so the early size check passes and the failure comes from reading the fourth
  // record.
  bytes[8] = 5;
  MStream stream;
  FileDataPack back;
  EXPECT_FALSE(back.ReadFrom(StreamOf(stream, bytes)));
  EXPECT_EQ(back.Count(), 0);
}

TEST(FileRecords, CountsOfZeroOrLessGiveAnEmptyPack) {
  struct Case {
    const char* count;
  } cases[] = {{"00 00 00 00"}, {"FF FF FF FF"}, {"00 00 00 80"}};
  for (const Case& c : cases) {
    MStream stream;
    FileDataPack back;
    FillPack(back, 2, 0, 0);
    // The header bytes give stamp 5 and number 6, which must be kept even though no records are
    // read.
    ASSERT_TRUE(back.ReadFrom(StreamOf(stream, Hex(std::string("05 00 00 00 06 00 00 00 ") + c.count))))
        << c.count;
    EXPECT_EQ(back.Count(), 0);
    EXPECT_EQ(back.stamp, 5);
    EXPECT_EQ(back.number, 6);
  }
}

// A damaged count must not make the reader build two billion records.
TEST(FileRecords, HugeCountFailsWithoutAllocating) {
  MStream stream;
  FileDataPack back;
  // The count is 0x7FFFFFFF with 8 bytes left. 8 is less than 0x7FFFFFFF × 8, so the read fails
  // before Resize is ever called.
  EXPECT_FALSE(back.ReadFrom(StreamOf(stream, Hex("00 00 00 00 00 00 00 00 FF FF FF 7F 00 00 00 00 00 00 00 00"))));
  EXPECT_EQ(back.Count(), 0);
}

TEST(FileRecords, DamagedPathByteCountsFail) {
  // In each case the four leading zero bytes fill the four compact integer fields, so only the
  // path's byte count is damaged.
  const char* cases[] = {
      "00 00 00 00 FE FF FF FF",      // negative byte count
      "00 00 00 00 80 96 98 00",      // 10,000,000 bytes
      "00 00 00 00 04 00 00 00 41",   // ends early
  };
  for (const char* c : cases) {
    MStream stream;
    sFileData record;
    EXPECT_FALSE(record.ReadFrom(StreamOf(stream, Hex(c)))) << c;
  }
}

TEST(FileRecords, SaveAndLoadRoundTripPlainAndCompressed) {
  krn_test::TempDir dir;
  struct Case {
    int32_t records;
    bool compressed;
  } cases[] = {{0, false}, {1, false}, {2000, true}};
  for (const Case& c : cases) {
    FileDataPack pack;
    FillPack(pack, c.records, 1700000000 + c.records, c.records);
    const MString path = MString::FromUtf8(dir.File("i" + std::to_string(c.records) + ".bin"));
    ASSERT_TRUE(pack.SaveToFile(path));

    const std::vector<uint8_t> file = krn_test::ReadWholeFile(path.ToUtf8());
    ASSERT_GE(file.size(), 4u);
    // The first four bytes are read as a little-endian int32. A negative value marks a compressed
    // file; otherwise the plain encoded pack follows directly.
    const auto length = static_cast<int32_t>(file[0] | file[1] << 8 | file[2] << 16 | file[3] << 24);
    EXPECT_EQ(length < 0, c.compressed) << c.records;
    if (!c.compressed) {
      EXPECT_EQ(ToHex(std::vector<uint8_t>(file.begin() + 4, file.end())), ToHex(Encoded(pack)));
    }

    FileDataPack back;
    ASSERT_TRUE(back.LoadFromFile(path)) << c.records;
    EXPECT_EQ(back.stamp, pack.stamp);
    EXPECT_EQ(back.number, pack.number);
    ExpectSameRecords(pack, back);
  }
}

TEST(FileRecords, SaveTruncatesAnOlderLongerFile) {
  krn_test::TempDir dir;
  const MString path = MString::FromUtf8(dir.File("i0.bin"));
  FileDataPack big;
  FillPack(big, 50, 1, 0);
  ASSERT_TRUE(big.SaveToFile(path));
  FileDataPack small;
  FillPack(small, 1, 2, 0);
  // Without truncation, the tail of the 50-record file would stay behind the smaller one.
  ASSERT_TRUE(small.SaveToFile(path));
  FileDataPack back;
  ASSERT_TRUE(back.LoadFromFile(path));
  EXPECT_EQ(back.stamp, 2);
  ExpectSameRecords(small, back);
}

TEST(FileRecords, FilesThatDoNotLoadLeaveThePackEmpty) {
  krn_test::TempDir dir;
  FileDataPack good;
  FillPack(good, 2000, 1, 0);
  const MString goodPath = MString::FromUtf8(dir.File("good.bin"));
  ASSERT_TRUE(good.SaveToFile(goodPath));
  std::vector<uint8_t> compressed = krn_test::ReadWholeFile(goodPath.ToUtf8());
  ASSERT_GT(compressed.size(), 100u);
  std::vector<uint8_t> flipped = compressed;
  // One byte in the middle of the compressed data is flipped.
  flipped[flipped.size() / 2] ^= 0x5A;  // the checksum no longer matches
  // The last 10 bytes of the compressed file are dropped.
  std::vector<uint8_t> cut(compressed.begin(), compressed.end() - 10);

  FileDataPack small;
  FillPack(small, 3, 1, 0);
  const std::vector<uint8_t> plain = Encoded(small);
  std::vector<uint8_t> plainFile = Hex("00 00 00 00");
  // Only the first byte of the length is set, so this relies on the shortened encoding being under
  // 256 bytes. The resulting file is a well-formed plain stream, which leaves the pack decoder to
  // reject it.
  plainFile[0] = static_cast<uint8_t>(plain.size() - 5);  // drops the tail of the last record
  plainFile.insert(plainFile.end(), plain.begin(), plain.end() - 5);

  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
  } cases[] = {
      {"empty", {}},
      {"short length", Hex("05 00")},
      {"length beyond file", Hex("10 00 00 00 01 02")},
      {"checksum", flipped},
      {"cut compressed", cut},
      {"last record cut", plainFile},
  };
  for (const Case& c : cases) {
    const std::string path = dir.File(std::string("bad-") + c.name);
    krn_test::WriteWholeFile(path, c.bytes);
    FileDataPack back;
    FillPack(back, 2, 0, 0);
    EXPECT_FALSE(back.LoadFromFile(MString::FromUtf8(path))) << c.name;
    EXPECT_EQ(back.Count(), 0) << c.name;
  }

  FileDataPack back;
  FillPack(back, 2, 0, 0);
  EXPECT_FALSE(back.LoadFromFile(MString::FromUtf8(dir.File("missing.bin"))));
  EXPECT_EQ(back.Count(), 0);
  // Opening a folder as an index file fails.
  EXPECT_FALSE(back.LoadFromFile(MString::FromUtf8(dir.Path())));  // a folder is no index file
  // SaveToFile fails because the file cannot be created inside a folder that does not exist.
  EXPECT_FALSE(good.SaveToFile(MString::FromUtf8(dir.File("no/such/folder/i0.bin"))));
}

TEST(FileRecords, IndexFileNames) {
  const MString dir = MString::FromUtf8("/var/lib/KRN/LocalIndex/");
  // The number is written in decimal with no padding, so 0 and 10 give i0.bin and i10.bin.
  EXPECT_EQ(LocalIndexFileName(dir, 0).ToUtf8(), "/var/lib/KRN/LocalIndex/i0.bin");
  EXPECT_EQ(LocalIndexFileName(dir, 10).ToUtf8(), "/var/lib/KRN/LocalIndex/i10.bin");
}

}  // namespace

/*
 * Checks the protocol functions. The tests cover the encoding of the smallest message byte for
 * byte, the keys and kinds each builder sets, how the normalising assignment treats numeric texts
 * and offsets, and round trips of file parts and packs. They also cover status reading, exact
 * side-specific dispatch, priorities, empty reads of missing or wrong-kind fields, refusal of cut
 * or junk encodings, and a send/receive through two channel engines. The helpers encode a tree to
 * bytes, report a field's kind, list a tree's keys and build a fixed file record.
 */
#include "service/backup_protocol.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "net/net_test_util.h"
#include "net/split_buffer.h"
#include "tests/test_support.h"

namespace bp = backup_protocol;

namespace {

std::vector<uint8_t> Encode(const MVarArray& message) {
  MStream stream;
  // EXPECT rather than ASSERT inside a value-returning helper; a failed encode is reported and the
  // test carries on with whatever bytes the stream holds.
  EXPECT_TRUE(bp::EncodeMessage(message, stream));
  // Only the bytes up to Position are taken, the encoded length, not the stream's whole buffer.
  return std::vector<uint8_t>(stream.Data(), stream.Data() + stream.Position());
}

// The kind a field travels as; -1 when the field is missing.
int32_t KindOf(MVarArray& message, const char16_t* key) {
  // Searching with false never adds the key, so asking about a missing field does not change what
  // Keys lists afterwards.
  const int32_t index = message.FindChild(MVariant(key), false);
  return index < 0 ? -1 : message.ChildAt(index).Value.Type();
}

std::u16string Keys(MVarArray& message) {
  std::u16string keys;
  for (int32_t i = 0; i < message.Count(); ++i) {
    // The expected key lists are alphabetical although builders add "cmd" first, so the tree lists
    // its children in key order, not insertion order.
    if (!keys.empty()) keys += u",";
    keys += message.ChildAt(i).Key.ToString().View();
  }
  return keys;
}

sFileData Record(const char16_t* path, int64_t size) {
  sFileData record;
  record.attributes = MCompactInt(int32_t{0});
  // The two times differ by 123, so a round trip that swapped creation and last write time would
  // fail the comparisons.
  record.creationTime = MCompactInt(int64_t{133'000'000'000'000'000});
  record.lastWriteTime = MCompactInt(int64_t{133'000'000'000'000'123});
  record.size = MCompactInt(size);
  record.path = MString(path);
  return record;
}

}  // namespace

// The encoding of the smallest message, byte for byte: root node with one
// child "cmd" = "get_status".
TEST(BackupProtocol, GetStatusGoldenBytes) {
  MVarArray message;
  bp::BuildGetStatus(message);
  // The expected bytes pin the wire format shared with deployed peers; any change to the encoder
  // or to SetCommand shows up here.
  EXPECT_EQ(krn_test::ToHex(Encode(message)),
            krn_test::ToHex(krn_test::Hex("01000000 00000000 00000000"  // root: 1 child, no key, no value
                                          "00000000 03000000 08000000 63006d0064000000"         // child: key "cmd"
                                          "03000000 16000000"                                   // value: text, 22 bytes
                                          "670065007400 5f00 7300740061007400750073000000")));  // "get_status"
}

// Every message carries exactly its keys, each in the kind the normalising
// assignment gives it.
TEST(BackupProtocol, BuildersSetTheirKeysAndKinds) {
  sFileData record = Record(u"C:\\Data\\a.txt", 3);
  FileDataPack pack;
  pack.number = 4;
  const unsigned char bytes[3] = {1, 2, 3};

  struct Case {
    const char* name;
    std::function<void(MVarArray&)> build;
    std::u16string keys;
    std::vector<std::pair<const char16_t*, int32_t>> kinds;
  };
  const std::vector<Case> cases = {
      {"file_pack",
       [&](MVarArray& m) { bp::BuildFilePack(m, MString(u"PC1"), pack); },
       u"cmd,data,host",
       {{u"data", mvtBlob}, {u"host", mvtString}}},
      {"file_part",
       [&](MVarArray& m) { bp::BuildFilePart(m, MString(u"PC1"), record, MCompactInt(int32_t{0}), bytes, 3); },
       u"cmd,data,host,info,offs",
       {{u"data", mvtBlob}, {u"info", mvtBlob}, {u"offs", mvtInt}, {u"host", mvtString}}},
      {"skip_file",
       [&](MVarArray& m) { bp::BuildSkipFile(m, MString(u"PC1"), MString(u"C:\\a")); },
       u"cmd,file,host",
       {{u"file", mvtString}}},
      {"change",
       [&](MVarArray& m) { bp::BuildChange(m, MString(u"upd"), MString(u"C:\\a")); },
       u"act,cmd,file",
       {{u"act", mvtString}, {u"file", mvtString}}},
      {"get_status", [&](MVarArray& m) { bp::BuildGetStatus(m); }, u"cmd", {}},
      {"get_file", [&](MVarArray& m) { bp::BuildGetFile(m, MString(u"C:\\a")); }, u"cmd,file", {{u"file", mvtString}}},
      {"get_next_part",
       [&](MVarArray& m) { bp::BuildGetNextPart(m, MCompactInt(int32_t{500000})); },
       u"cmd,offs",
       {{u"offs", mvtInt}}},
      {"get_next_pack",
       [&](MVarArray& m) { bp::BuildGetNextPack(m, 5); },
       u"cmd,next_pack_index",
       {{u"next_pack_index", mvtInt}}},
      {"status idle", [&](MVarArray& m) { bp::BuildStatusIdle(m); }, u"cmd,status", {{u"status", mvtString}}},
      {"status busy",
       [&](MVarArray& m) { bp::BuildStatusBusy(m, 3, 120); },
       u"cmd,pak_files_cnt,status,tasks_cnt",
       {{u"tasks_cnt", mvtInt}, {u"pak_files_cnt", mvtInt}}},
      {"status err",
       [&](MVarArray& m) { bp::BuildStatusError(m, MString(u"Can't x")); },
       u"cmd,err,status",
       {{u"err", mvtString}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MVarArray message;
    // Any builder that did not empty the tree first would keep "stale" and fail the key
    // comparison.
    message.Child(MVariant(u"stale")).Value = MVariant(1);  // builders start from an empty tree
    c.build(message);
    EXPECT_EQ(Keys(message), c.keys);
    EXPECT_EQ(KindOf(message, u"cmd"), mvtString);
    for (const auto& [key, kind] : c.kinds) EXPECT_EQ(KindOf(message, key), kind) << std::string(MString(key).ToUtf8());
    // The root must keep an empty key and an empty value after every builder.
    EXPECT_TRUE(message.Key.Type() == mvtEmpty && message.Value.Type() == mvtEmpty);
  }
}

// Texts that read as numbers travel as numbers; offsets take their natural
// kind; receivers read them back whatever the kind.
TEST(BackupProtocol, NormalisingAssignmentOnTheWire) {
  MVarArray message;
  bp::BuildSkipFile(message, MString(u"12345"), MString(u"C:\\a"));
  // The host "12345" travels as an integer, and ReadText turns it back into the same decimal text.
  EXPECT_EQ(KindOf(message, u"host"), mvtInt);
  EXPECT_EQ(bp::ReadText(message, bp::kKeyHost).ToUtf8(), "12345");

  // Below 3 magnitude bytes an integer, 4 to 7 bytes a double (exact for
  // every file offset), from 8 bytes on a compact integer.
  bp::BuildGetNextPart(message, MCompactInt(int64_t{1} << 40));
  // 2^40 needs six magnitude bytes, which falls in the double range; a double holds it exactly, so
  // it reads back unchanged.
  EXPECT_EQ(KindOf(message, u"offs"), mvtDouble);
  EXPECT_EQ(bp::ReadCompact(message, bp::kKeyOffs).ToInt64(), int64_t{1} << 40);
  bp::BuildGetNextPart(message, MCompactInt(int64_t{1} << 60));
  // 2^60 needs eight bytes and so travels as a compact integer.
  EXPECT_EQ(KindOf(message, u"offs"), mvtCompact);
  EXPECT_EQ(bp::ReadCompact(message, bp::kKeyOffs).ToInt64(), int64_t{1} << 60);

  bp::BuildGetNextPart(message, MCompactInt(int32_t{1000000}));
  // 1000000 travels as a plain integer and reads back exact.
  EXPECT_EQ(KindOf(message, u"offs"), mvtInt);
  EXPECT_EQ(bp::ReadCompact(message, bp::kKeyOffs).ToInt64(), 1000000);
}

TEST(BackupProtocol, FilePartRoundTrip) {
  // Size 1,200,000 and an offset of 1,000,000 with 200,000 bytes make this the file's final part.
  // The Cyrillic path and the blank exercise text encoding.
  sFileData record = Record(u"C:\\Данные\\my file.txt", 1'200'000);
  std::vector<unsigned char> data(200000);
  // The pattern i*7 truncated to a byte changes from byte to byte, so a shifted or reordered copy
  // fails the memcmp.
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<unsigned char>(i * 7);
  MVarArray message;
  bp::BuildFilePart(message, MString(u"PC1"), record, MCompactInt(int64_t{1000000}), data.data(),
                    static_cast<int32_t>(data.size()));
  const std::vector<uint8_t> bytes = Encode(message);

  MVarArray decoded;
  ASSERT_TRUE(bp::DecodeMessage(bytes.data(), static_cast<int64_t>(bytes.size()), decoded));
  EXPECT_EQ(bp::ServerCommandOf(decoded), bp::ServerCommand::kFilePart);
  bp::FilePart part;
  bp::ReadFilePart(decoded, part);
  EXPECT_EQ(part.host.ToUtf8(), "PC1");
  EXPECT_TRUE(part.recordComplete);
  EXPECT_TRUE(part.record.path.Equals(record.path));
  EXPECT_EQ(part.record.size.ToInt64(), 1'200'000);
  EXPECT_TRUE(part.record.creationTime.Equals(record.creationTime));
  EXPECT_TRUE(part.record.lastWriteTime.Equals(record.lastWriteTime));
  EXPECT_EQ(part.offset.ToInt64(), 1000000);
  ASSERT_EQ(part.data.Length(), 200000);
  EXPECT_EQ(std::memcmp(part.data.Data(), data.data(), data.size()), 0);
  // Encoding the decoded tree again gives the same bytes.
  MVarArray again;
  // A second tree decoded from the same bytes is re-encoded so that its output can be compared
  // with the original bytes.
  ASSERT_TRUE(bp::DecodeMessage(bytes.data(), static_cast<int64_t>(bytes.size()), again));
  EXPECT_EQ(Encode(again), bytes);
}

TEST(BackupProtocol, FilePackCarriesTheWholePack) {
  FileDataPack pack;
  pack.stamp = 1000;
  pack.number = 7;
  ASSERT_TRUE(pack.Resize(2));
  *pack.records[0] = Record(u"/home/ann/a b.txt", 1);
  *pack.records[1] = Record(u"/home/ann/sub", 0);
  // The second record is a directory of size 0; its attribute must survive the pack's blob
  // encoding.
  pack.records[1]->attributes = MCompactInt(kFileAttributeDirectory);
  MVarArray message;
  bp::BuildFilePack(message, MString(u"PC1"), pack);
  MBlob* blob = bp::ReadBlob(message, bp::kKeyData);
  ASSERT_NE(blob, nullptr);
  FileDataPack back;
  ASSERT_TRUE(back.FromBlob(*blob));
  EXPECT_EQ(back.stamp, 1000);
  EXPECT_EQ(back.number, 7);
  ASSERT_EQ(back.Count(), 2);
  EXPECT_EQ(back.records[0]->path.ToUtf8(), "/home/ann/a b.txt");
  EXPECT_EQ(back.records[1]->attributes.ToInt(), kFileAttributeDirectory);
}

TEST(BackupProtocol, StatusReadsWhatEachWordCarries) {
  MVarArray message;
  bp::Status status;
  bp::BuildStatusBusy(message, 3, 120);
  bp::ReadStatus(message, status);
  EXPECT_EQ(status.status.ToUtf8(), "busy");
  EXPECT_EQ(status.tasksCount, 3);
  EXPECT_EQ(status.packFilesCount, 120);

  // The error text is the fixed prefix followed directly by the host, as the header requires.
  bp::BuildStatusError(message, bp::kErrLoadPack + MString(u"PC1"));
  bp::ReadStatus(message, status);
  EXPECT_EQ(status.status.ToUtf8(), "err");
  EXPECT_EQ(status.error.ToUtf8(), "Can't load client file data pack from PC1");
  // The counts were 3 and 120 from the "busy" read; ReadStatus zeroes them for "err".
  EXPECT_EQ(status.tasksCount, 0);

  bp::BuildStatusIdle(message);
  bp::ReadStatus(message, status);
  EXPECT_EQ(status.status.ToUtf8(), "idle");
  EXPECT_TRUE(status.error.IsEmpty());
  // Only "cmd" and "status": the idle builder adds no counts or error text.
  EXPECT_EQ(message.Count(), 2);  // exactly "cmd" and "status"
}

TEST(BackupProtocol, DispatchIsExactAndSideSpecific) {
  struct Case {
    const char16_t* cmd;
    bp::ServerCommand server;
    bp::ClientCommand client;
  };
  // Each command is known to exactly one side. Changed case, a trailing blank and the empty name
  // are unknown to both sides.
  const Case cases[] = {
      {u"file_part", bp::ServerCommand::kFilePart, bp::ClientCommand::kUnknown},
      {u"skip_file", bp::ServerCommand::kSkipFile, bp::ClientCommand::kUnknown},
      {u"change", bp::ServerCommand::kChange, bp::ClientCommand::kUnknown},
      {u"get_status", bp::ServerCommand::kGetStatus, bp::ClientCommand::kUnknown},
      {u"file_pack", bp::ServerCommand::kFilePack, bp::ClientCommand::kUnknown},
      {u"get_file", bp::ServerCommand::kUnknown, bp::ClientCommand::kGetFile},
      {u"get_next_part", bp::ServerCommand::kUnknown, bp::ClientCommand::kGetNextPart},
      {u"get_next_pack", bp::ServerCommand::kUnknown, bp::ClientCommand::kGetNextPack},
      {u"status", bp::ServerCommand::kUnknown, bp::ClientCommand::kStatus},
      {u"File_Part", bp::ServerCommand::kUnknown, bp::ClientCommand::kUnknown},
      {u"GET_FILE", bp::ServerCommand::kUnknown, bp::ClientCommand::kUnknown},
      {u"status ", bp::ServerCommand::kUnknown, bp::ClientCommand::kUnknown},
      {u"", bp::ServerCommand::kUnknown, bp::ClientCommand::kUnknown},
  };
  for (const Case& c : cases) {
    MVarArray message;
    message.Child(MVariant(u"cmd")).Value = MVariant(c.cmd);
    EXPECT_EQ(bp::ServerCommandOf(message), c.server) << MString(c.cmd).ToUtf8();
    EXPECT_EQ(bp::ClientCommandOf(message), c.client) << MString(c.cmd).ToUtf8();
  }
  MVarArray noCommand;
  // A tree without "cmd" reads the command as empty text, which matches nothing.
  EXPECT_EQ(bp::ServerCommandOf(noCommand), bp::ServerCommand::kUnknown);
}

TEST(BackupProtocol, Priorities) {
  const std::pair<const char16_t*, int32_t> cases[] = {
      {u"file_part", 2}, {u"file_pack", 2},     {u"get_status", 2},    {u"skip_file", 1}, {u"change", 1},
      {u"get_file", 1},  {u"get_next_part", 1}, {u"get_next_pack", 1}, {u"status", 1},
  };
  for (const auto& [cmd, priority] : cases) EXPECT_EQ(bp::PriorityOf(MString(cmd)), priority);
}

// Fields of the wrong kind read as empty; missing fields read as empty.
TEST(BackupProtocol, WrongKindsReadAsEmpty) {
  MVarArray message;
  message.Child(MVariant(u"cmd")).Value = MVariant(u"file_part");
  message.Child(MVariant(u"data")).Value = MVariant(u"not a blob");
  // An integer in "info" gives no blob, so the record stays default and recordComplete false.
  message.Child(MVariant(u"info")).Value = MVariant(17);
  // The text "xyz" does not convert to a number and reads as offset zero.
  message.Child(MVariant(u"offs")).Value = MVariant(u"xyz");
  bp::FilePart part;
  bp::ReadFilePart(message, part);
  EXPECT_FALSE(part.data.HasDescriptor());
  EXPECT_EQ(part.data.Length(), 0);
  EXPECT_FALSE(part.recordComplete);
  EXPECT_TRUE(part.record.path.IsEmpty());
  EXPECT_TRUE(part.offset.IsZero());
  EXPECT_TRUE(part.host.IsEmpty());
  EXPECT_EQ(bp::ReadInt(message, u"missing"), 0);
  EXPECT_EQ(bp::ReadBlob(message, u"missing"), nullptr);
}

TEST(BackupProtocol, UndecodableMessagesAreRefused) {
  MVarArray message;
  bp::BuildChange(message, MString(u"upd"), MString(u"C:\\a.txt"));
  const std::vector<uint8_t> good = Encode(message);

  MVarArray decoded;
  // Zero length and null data are refused before any decoding.
  EXPECT_FALSE(bp::DecodeMessage(good.data(), 0, decoded));
  EXPECT_FALSE(bp::DecodeMessage(nullptr, 10, decoded));
  // Every cut of the encoding is refused and leaves an empty tree.
  for (size_t n = 1; n < good.size(); ++n) {
    // A child is added before each attempt so the test can check that a failed decode empties the
    // tree.
    decoded.Child(MVariant(u"left")).Value = MVariant(1);
    EXPECT_FALSE(bp::DecodeMessage(good.data(), static_cast<int64_t>(n), decoded)) << n;
    EXPECT_EQ(decoded.Count(), 0) << n;
  }
  const std::vector<uint8_t> garbage = krn_test::Hex("ff ff ff 7f 09 00 00 00");
  EXPECT_FALSE(bp::DecodeMessage(garbage.data(), static_cast<int64_t>(garbage.size()), decoded));
  // The same tree, after all the failures, still decodes the whole encoding.
  ASSERT_TRUE(bp::DecodeMessage(good.data(), static_cast<int64_t>(good.size()), decoded));
  EXPECT_EQ(bp::ReadText(decoded, bp::kKeyFile).ToUtf8(), "C:\\a.txt");
}

// Through two real engines: one message per ReceiveMessage, released after
// decoding; an undecodable body is dropped; nothing waiting gives kNothing.
TEST(BackupProtocol, SendAndReceiveThroughTheChannelEngine) {
  MSplitBuffer sender;
  MSplitBuffer receiver;
  MVarArray message;
  bp::BuildGetFile(message, MString(u"/home/ann/отчёт.txt"));
  EXPECT_GT(bp::SendMessage(sender, message, bp::kPriorityControl), 0);
  const unsigned char junk[5] = {1, 2, 3, 4, 5};
  // These five bytes are queued raw, bypassing the encoder, so they sit between the two real
  // messages as an undecodable body.
  ASSERT_GT(sender.Send(5, 1, 0, junk), 0);
  bp::BuildGetNextPack(message, 3);
  EXPECT_GT(bp::SendMessage(sender, message, bp::kPriorityControl), 0);
  net_test::Pump(sender, receiver);

  MVarArray got;
  ASSERT_EQ(bp::ReceiveMessage(receiver, got), bp::ReceiveResult::kMessage);
  EXPECT_EQ(bp::ClientCommandOf(got), bp::ClientCommand::kGetFile);
  EXPECT_EQ(bp::ReadText(got, bp::kKeyFile).ToUtf8(), "/home/ann/отчёт.txt");
  // The junk body arrives second and is taken and released as kDropped, without stopping the
  // message after it.
  EXPECT_EQ(bp::ReceiveMessage(receiver, got), bp::ReceiveResult::kDropped);
  ASSERT_EQ(bp::ReceiveMessage(receiver, got), bp::ReceiveResult::kMessage);
  EXPECT_EQ(bp::ReadInt(got, bp::kKeyNextPackIndex), 3);
  EXPECT_EQ(bp::ReceiveMessage(receiver, got), bp::ReceiveResult::kNothing);
  EXPECT_EQ(receiver.PendingCount(2), 0);
}

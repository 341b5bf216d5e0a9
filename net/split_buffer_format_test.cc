/*
 * Tests the split-buffer wire format from both ends: the checksum, the exact bytes of written
 * frames, compression and cutting of message bodies, and reading frames back out of a byte queue.
 * Frames are made with MsbWriteFragment and MsbWriteReport and fed to MsbTakeFrame through an
 * MQueue, so each read test also depends on the writers. The reading tests cover the hard cases: a
 * frame split at every byte, stray bytes before a marker, frames that can never be read, and
 * oversized fragments. The decompression test changes the announced length of a real compressed
 * body to check each rejection.
 */
#include "net/split_buffer_format.h"

#include <gtest/gtest.h>

#include <cstring>

#include "net/net_test_util.h"
#include "tests/test_support.h"

namespace {

using net_test::Bytes;
using net_test::PutBytes;
using net_test::QueueBytes;

// The checksum as its definition reads, byte by byte.
uint16_t ReferenceChecksum(const Bytes& data) {
  // A 32-bit sum is wide enough here: the longest input used, 21666 bytes of at most 255 + 5,
  // stays far below 2^32, so truncation happens only at the final mask.
  uint32_t sum = 0;
  for (size_t i = 0; i < data.size(); ++i) sum += data[i] + static_cast<uint32_t>(i % 6);
  return static_cast<uint16_t>(sum & 0xFFFF);
}

// Size is set independently of the data so tests can build frames whose size is negated, as in the
// last fragment of a compressed message. The checksum is always computed over the real data, so a
// written frame carries a matching checksum. sentTime is left at 0.
std::unique_ptr<MsbFragment> MakeFragment(uint8_t type, int64_t index, int64_t id, int64_t size, const Bytes& data) {
  auto fragment = std::make_unique<MsbFragment>();
  fragment->type = type;
  fragment->index = index;
  fragment->packetId = id;
  fragment->size = size;
  // Resize is allowed to fail only when the data is empty, because a zero-length array may report
  // failure.
  EXPECT_TRUE(fragment->data.Resize(static_cast<int32_t>(data.size())) || data.empty());
  if (!data.empty()) std::memcpy(fragment->data.Data(), data.data(), data.size());
  fragment->checksum = MsbChecksum(data.data(), static_cast<int32_t>(data.size()));
  return fragment;
}

// The `now` value 1234 only stamps sentTime on the fragment; it never reaches the bytes returned.
Bytes FrameBytes(MsbFragment& fragment) {
  MQueue queue;
  EXPECT_TRUE(MsbWriteFragment(fragment, queue, 1234));
  return QueueBytes(queue);
}

Bytes ReportBytes(uint8_t type, int64_t index, int64_t id) {
  MsbReport report;
  report.type = type;
  report.index = index;
  report.packetId = id;
  MQueue queue;
  EXPECT_TRUE(MsbWriteReport(report, queue));
  return QueueBytes(queue);
}

Bytes Concat(const Bytes& a, const Bytes& b) {
  Bytes all = a;
  all.insert(all.end(), b.begin(), b.end());
  return all;
}

TEST(MsbChecksumTest, Examples) {
  struct Case {
    Bytes data;
    uint16_t expected;
  };
  // Worked case for "abc": 0x61 + 0x62 + 0x63 = 294, plus offsets 0 + 1 + 2 = 3, gives 297 =
  // 0x0129.
  const Case cases[] = {
      {{}, 0},
      {{0x61, 0x62, 0x63}, 0x0129},
      {Bytes(6, 0), 15},
      {Bytes(7, 0xFF), 7 * 255 + 15},
      // 1000 x 255 + 166 x 15 + (0 + 1 + 2 + 3) = 257496, kept to 16 bits.
      {Bytes(1000, 0xFF), static_cast<uint16_t>(257496 & 0xFFFF)},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(static_cast<uint16_t>(MsbChecksum(c.data.data(), static_cast<int32_t>(c.data.size()))), c.expected)
        << c.data.size() << " bytes";
  }
}

// The chosen lengths sit around multiples of six (5, 6, 7, 11, 12, 13), so every remainder of the
// closed-form (i mod 6) term is compared with the byte-by-byte sum. For example, n = 11 gives one
// group of 15 plus 5 x 4 / 2 = 10, the same as 0+1+2+3+4+5 + 0+1+2+3+4.
TEST(MsbChecksumTest, AgreesWithTheDefinitionForEveryLengthUpToOneFragment) {
  const Bytes data = net_test::RandomBytes(21666, 7);
  for (int32_t n : {1, 2, 3, 4, 5, 6, 7, 11, 12, 13, 100, 4097, 21665, 21666}) {
    const Bytes head(data.begin(), data.begin() + n);
    EXPECT_EQ(static_cast<uint16_t>(MsbChecksum(head.data(), n)), ReferenceChecksum(head)) << n;
  }
}

// Frames go through the real writer, so any change to header byte order, checksum byte order or
// the compact encoding breaks these strings. The format is frozen, so these strings must not be
// edited to make a change pass.
TEST(MsbFrameTest, GoldenFrames) {
  struct Case {
    const char* name;
    Bytes bytes;
    const char* expected;
  };
  auto plain = MakeFragment(ftLastFragment, 0, 5, 3, {0x61, 0x62, 0x63});
  auto compressed_last = MakeFragment(ftLastFragment, 2, 65535, -3, {0x61, 0x62, 0x63});
  auto middle = MakeFragment(ftFragment, 4, 1000, 1, {0x00});
  const Case cases[] = {
      // marker, type 2, checksum 0x0129, index 0, id 5, size 3, data.
      {"fragment", FrameBytes(*plain), "9C AD 02 29 01 00 09 01 03 61 62 63"},
      // id 65535 = 13 FF 3F; size -3 has the sign bit set.
      {"compressed last", FrameBytes(*compressed_last), "9C AD 02 29 01 02 13 FF 3F 07 61 62 63"},
      // checksum of one zero byte is 0; index 4 = 08 01; id 1000 = 08 FA.
      {"not last", FrameBytes(*middle), "9C AD 01 00 00 08 01 08 FA 01 00"},
      {"report ok", ReportBytes(ftReportOk, 1, 5), "9C AD 03 01 09 01"},
      {"report bad", ReportBytes(ftReportBad, 3, 0), "9C AD 04 03 00"},
  };
  for (const Case& c : cases) EXPECT_EQ(krn_test::ToHex(c.bytes), c.expected) << c.name;
}

TEST(MsbFrameTest, WritingAFragmentStampsItsSentTime) {
  auto fragment = MakeFragment(ftLastFragment, 0, 1, 1, {0x41});
  MQueue queue;
  EXPECT_TRUE(MsbWriteFragment(*fragment, queue, 777));
  EXPECT_EQ(fragment->sentTime, 777u);
}

// Only 5 bytes remain, but even the smallest frame here needs 5 header bytes, three compact fields
// of at least one byte each, and 3 data bytes. The size check therefore refuses before anything is
// put, and the queue length stays unchanged.
TEST(MsbFrameTest, AFrameThatDoesNotFitTheQueueIsNotWrittenAtAll) {
  MQueue queue;
  const Bytes filler(MQueue::kMaxSize - 5, 0);
  PutBytes(queue, filler);
  auto fragment = MakeFragment(ftLastFragment, 0, 1, 3, {1, 2, 3});
  EXPECT_FALSE(MsbWriteFragment(*fragment, queue, 99));
  EXPECT_EQ(queue.Size(), MQueue::kMaxSize - 5);
  EXPECT_EQ(fragment->sentTime, 99u);  // stamped all the same; the resend repairs it
}

// The two frames sit back to back. The first call must remove exactly the fragment frame, so that
// the second finds the report marker at the front. After that the queue is empty, and the third
// call returns kNone at the size check.
TEST(MsbFrameTest, RoundTripOfBothFrameKinds) {
  const Bytes data = net_test::RandomBytes(3000, 3);
  auto fragment = MakeFragment(ftFragment, 300, 65535, 3000, data);
  MQueue queue;
  PutBytes(queue, Concat(FrameBytes(*fragment), ReportBytes(ftReportBad, 7, 42)));

  MsbFragment got;
  MsbReport report;
  ASSERT_EQ(MsbTakeFrame(queue, 65000, got, report), MsbFrameKind::kFragment);
  EXPECT_EQ(got.type, ftFragment);
  EXPECT_EQ(got.checksum, fragment->checksum);
  EXPECT_EQ(got.index.ToInt64(), 300);
  EXPECT_EQ(got.packetId.ToInt64(), 65535);
  EXPECT_EQ(got.size.ToInt64(), 3000);
  ASSERT_EQ(got.DataSize(), 3000);
  EXPECT_EQ(0, std::memcmp(got.data.Data(), data.data(), data.size()));

  ASSERT_EQ(MsbTakeFrame(queue, 65000, got, report), MsbFrameKind::kReport);
  EXPECT_EQ(report.type, ftReportBad);
  EXPECT_EQ(report.index.ToInt64(), 7);
  EXPECT_EQ(report.packetId.ToInt64(), 42);
  EXPECT_EQ(queue.Size(), 0);
  EXPECT_EQ(MsbTakeFrame(queue, 65000, got, report), MsbFrameKind::kNone);
}

// "100 zeros" returns 0 because the length must exceed kCompressAbove. "random" returns 0 because
// LZO output that is not smaller than the message is refused.
TEST(MsbBodyTest, CompressionOnlyAboveOneHundredBytesAndOnlyWhenItPays) {
  struct Case {
    const char* name;
    Bytes message;
    int expected;
  };
  const Case cases[] = {
      {"100 zeros", Bytes(100, 0), 0},
      {"101 zeros", Bytes(101, 0), 1},
      {"text", net_test::TextBytes(5000, 1), 1},
      {"random", net_test::RandomBytes(5000, 2), 0},
  };
  for (const Case& c : cases) {
    std::unique_ptr<unsigned char[]> work;
    AutoArrayT<unsigned char> body;
    int32_t body_length = 0;
    EXPECT_EQ(MsbCompressBody(c.message.data(), static_cast<int32_t>(c.message.size()), work, body, body_length),
              c.expected)
        << c.name;
    if (c.expected == 1) {
      ASSERT_GT(body_length, 4) << c.name;
      EXPECT_LT(body_length - 4, static_cast<int32_t>(c.message.size())) << c.name;
      uint32_t announced = 0;
      std::memcpy(&announced, body.Data(), 4);
      EXPECT_EQ(announced, c.message.size()) << c.name;
      AutoArrayT<unsigned char> plain;
      // The 1 MiB bound is well above the 5000 bytes announced, so only corrupt data could make
      // this call fail.
      ASSERT_TRUE(MsbDecompressBody(body.Data(), body_length, 1u << 20, plain)) << c.name;
      ASSERT_EQ(plain.Count(), static_cast<int32_t>(c.message.size()));
      EXPECT_EQ(0, std::memcmp(plain.Data(), c.message.data(), c.message.size())) << c.name;
    }
  }
}

// The upper bound is strict: exactly kCompressBelow bytes travel uncompressed, while one byte
// fewer is still compressed. Each call works on 25 million bytes.
TEST(MsbBodyTest, MessagesOfTwentyFiveMillionBytesOrMoreAreNotCompressed) {
  const Bytes zeros(msb::kCompressBelow, 0);
  std::unique_ptr<unsigned char[]> work;
  AutoArrayT<unsigned char> body;
  int32_t body_length = 0;
  EXPECT_EQ(MsbCompressBody(zeros.data(), msb::kCompressBelow, work, body, body_length), 0);
  EXPECT_EQ(MsbCompressBody(zeros.data(), msb::kCompressBelow - 1, work, body, body_length), 1);
}

TEST(MsbBodyTest, OneHundredAndOneZerosTravelAsOneCompressedFragment) {
  const Bytes zeros(101, 0);
  std::unique_ptr<unsigned char[]> work;
  AutoArrayT<unsigned char> body;
  int32_t body_length = 0;
  // The announced length 101 is 0x65, stored little-endian.
  ASSERT_EQ(MsbCompressBody(zeros.data(), 101, work, body, body_length), 1);
  EXPECT_EQ(krn_test::ToHex(body.Data(), 4), "65 00 00 00");
  ObjectQueueT<MsbFragment> fragments;
  // The maximum of 21666 is far above the compressed body length, so a single piece is produced.
  // Because the body is compressed and this piece is last, its size is stored negated.
  ASSERT_TRUE(MsbCutBody(body.Data(), body_length, true, 9, 21666, fragments));
  ASSERT_EQ(fragments.Count(), 1);
  MsbFragment* only = fragments.Front();
  EXPECT_EQ(only->type, ftLastFragment);
  EXPECT_EQ(only->index.ToInt64(), 0);
  EXPECT_EQ(only->packetId.ToInt64(), 9);
  EXPECT_EQ(only->size.ToInt64(), -body_length);
}

// Worked case: 50000 bytes with a maximum of 21666 gives 21666 + 21666 = 43332, then 50000 - 43332
// = 6668 in the last piece.
TEST(MsbBodyTest, CuttingGivesPiecesOfAtMostTheMaximum) {
  struct Case {
    int32_t length;
    uint32_t max_fragment;
    std::vector<int32_t> sizes;
  };
  const Case cases[] = {
      {1, 65000, {1}},
      {65000, 65000, {65000}},
      {65001, 65000, {65000, 1}},
      {43332, 21666, {21666, 21666}},
      {50000, 21666, {21666, 21666, 6668}},
      {250, 100, {100, 100, 50}},
  };
  for (const Case& c : cases) {
    // Random bytes: the compressor would not take them.
    const Bytes body = net_test::RandomBytes(static_cast<size_t>(c.length), 11);
    std::unique_ptr<unsigned char[]> work;
    AutoArrayT<unsigned char> ignored;
    int32_t ignored_length = 0;
    // This assertion only confirms the premise that these bodies travel uncompressed; a length of
    // 1 returns 0 because it is too short to compress.
    ASSERT_EQ(MsbCompressBody(body.data(), c.length, work, ignored, ignored_length), 0);
    ObjectQueueT<MsbFragment> fragments;
    ASSERT_TRUE(MsbCutBody(body.data(), c.length, false, 3, c.max_fragment, fragments));
    ASSERT_EQ(fragments.Count(), static_cast<int32_t>(c.sizes.size())) << c.length;
    int32_t offset = 0;
    for (int32_t i = 0; i < fragments.Count(); ++i) {
      MsbFragment* fragment = fragments.At(i);
      const bool last = i + 1 == fragments.Count();
      EXPECT_EQ(fragment->index.ToInt64(), i);
      EXPECT_EQ(fragment->packetId.ToInt64(), 3);
      EXPECT_EQ(fragment->type, last ? ftLastFragment : ftFragment) << c.length << " #" << i;
      EXPECT_EQ(fragment->size.ToInt64(), c.sizes[static_cast<size_t>(i)]) << c.length << " #" << i;
      EXPECT_EQ(fragment->sentTime, 0u);
      EXPECT_EQ(fragment->checksum, MsbChecksum(body.data() + offset, c.sizes[static_cast<size_t>(i)]));
      EXPECT_EQ(0, std::memcmp(fragment->data.Data(), body.data() + offset, fragment->data.Count()));
      offset += fragment->DataSize();
    }
  }
}

// For every cut, the first call must leave the queue exactly as it was. It takes the wait path
// with nothing dropped, and removes no bytes because the marker sits at offset 0. The give-up
// threshold, 2 x 21666 = 43332, is far above the frame length, so the partial frame is never given
// up.
TEST(MsbReadTest, AFrameSplitAtEveryByteIsReadWholeOnceItsLastByteArrives) {
  // Multi-byte compact fields, so that splits fall inside each of them.
  const Bytes data = net_test::RandomBytes(700, 5);
  auto fragment = MakeFragment(ftFragment, 300, 65535, 700, data);
  const Bytes frame = FrameBytes(*fragment);
  for (size_t cut = 1; cut < frame.size(); ++cut) {
    MQueue queue;
    PutBytes(queue, Bytes(frame.begin(), frame.begin() + static_cast<long>(cut)));
    MsbFragment got;
    MsbReport report;
    ASSERT_EQ(MsbTakeFrame(queue, 21666, got, report), MsbFrameKind::kNone) << cut;
    // Nothing of the frame is lost while it waits for the rest.
    EXPECT_EQ(QueueBytes(queue), Bytes(frame.begin(), frame.begin() + static_cast<long>(cut))) << cut;
    PutBytes(queue, Bytes(frame.begin() + static_cast<long>(cut), frame.end()));
    ASSERT_EQ(MsbTakeFrame(queue, 21666, got, report), MsbFrameKind::kFragment) << cut;
    EXPECT_EQ(got.index.ToInt64(), 300);
    EXPECT_EQ(got.packetId.ToInt64(), 65535);
    ASSERT_EQ(got.DataSize(), 700);
    EXPECT_EQ(0, std::memcmp(got.data.Data(), data.data(), data.size())) << cut;
    EXPECT_EQ(queue.Size(), 0) << cut;
  }
}

// Index 70000 needs a multi-byte compact form, so some cuts land inside it. ReadCompact then
// reports an incomplete value, and the reader waits.
TEST(MsbReadTest, AReportSplitAtEveryByteIsReadWhole) {
  const Bytes frame = ReportBytes(ftReportOk, 70000, 65535);
  for (size_t cut = 1; cut < frame.size(); ++cut) {
    MQueue queue;
    PutBytes(queue, Bytes(frame.begin(), frame.begin() + static_cast<long>(cut)));
    MsbFragment got;
    MsbReport report;
    ASSERT_EQ(MsbTakeFrame(queue, 21666, got, report), MsbFrameKind::kNone) << cut;
    PutBytes(queue, Bytes(frame.begin() + static_cast<long>(cut), frame.end()));
    ASSERT_EQ(MsbTakeFrame(queue, 21666, got, report), MsbFrameKind::kReport) << cut;
    EXPECT_EQ(report.index.ToInt64(), 70000);
    EXPECT_EQ(report.packetId.ToInt64(), 65535);
  }
}

TEST(MsbReadTest, StrayBytesBeforeAFrameAreSkipped) {
  auto fragment = MakeFragment(ftLastFragment, 0, 12, 4, {1, 2, 3, 4});
  const Bytes frame = FrameBytes(*fragment);
  // Each prefix holds bytes that look like half a marker (9C not followed by AD, or AD on its
  // own). The scanner tests each pair and moves on one byte at a time, so "9C 9C" just before the
  // frame still finds the real 9C AD.
  const char* const prefixes[] = {"00", "9C", "9C 9C", "AD", "AD 9C", "01 02 03 9C 00 9C", "9C 01 AD 9C 9C"};
  for (const char* prefix : prefixes) {
    MQueue queue;
    PutBytes(queue, Concat(krn_test::Hex(prefix), frame));
    MsbFragment got;
    MsbReport report;
    ASSERT_EQ(MsbTakeFrame(queue, 21666, got, report), MsbFrameKind::kFragment) << prefix;
    EXPECT_EQ(got.packetId.ToInt64(), 12) << prefix;
    EXPECT_EQ(queue.Size(), 0) << prefix;
  }
}

// The skip loop stops once two bytes or fewer are left, so skip = 3 here, which removes 01 02 03
// and leaves 04 9C. After the report is appended, the pairs 04 9C and 9C 9C fail, and the marker
// is found at offset 2.
TEST(MsbReadTest, StrayBytesAloneAreDroppedDownToTheLastTwo) {
  MQueue queue;
  PutBytes(queue, krn_test::Hex("01 02 03 04 9C"));
  MsbFragment got;
  MsbReport report;
  EXPECT_EQ(MsbTakeFrame(queue, 21666, got, report), MsbFrameKind::kNone);
  EXPECT_EQ(krn_test::ToHex(QueueBytes(queue)), "04 9C");
  // The lone 9C stays: it may be the first half of a marker. Here it is not.
  PutBytes(queue, ReportBytes(ftReportOk, 1, 2));
  ASSERT_EQ(MsbTakeFrame(queue, 21666, got, report), MsbFrameKind::kReport);
  EXPECT_EQ(report.packetId.ToInt64(), 2);
  EXPECT_EQ(queue.Size(), 0);
}

// In both cases the parser returns kNone with nothing dropped. Type 07 is unknown, and the
// 1000-byte claim (08 FA) fails the "not all data queued" check before the 130000 limit is
// reached. The reader waits while fewer than 200 bytes follow the marker. Once the 200 zero bytes
// arrive, only the two marker bytes are removed, and the search finds the good frame's marker.
TEST(MsbReadTest, AFrameThatCannotBeReadIsGivenUpOnceTwiceTheFragmentSizeHasPiledUp) {
  const uint32_t max_fragment = 100;  // gives up at 200 bytes
  auto good = MakeFragment(ftLastFragment, 0, 77, 3, {7, 8, 9});
  struct Case {
    const char* name;
    Bytes blocker;  // a frame start that never becomes a readable frame
  };
  const Case cases[] = {
      {"unknown type", krn_test::Hex("9C AD 07")},
      {"fragment claiming 1000 bytes", krn_test::Hex("9C AD 01 00 00 00 00 08 FA")},
  };
  for (const Case& c : cases) {
    MQueue queue;
    PutBytes(queue, Concat(c.blocker, FrameBytes(*good)));
    MsbFragment got;
    MsbReport report;
    // Fewer than 200 bytes behind the marker: the reader waits at the blocker.
    ASSERT_EQ(MsbTakeFrame(queue, max_fragment, got, report), MsbFrameKind::kNone) << c.name;
    EXPECT_EQ(QueueBytes(queue), Concat(c.blocker, FrameBytes(*good))) << c.name;
    // More bytes arrive; with 200 behind the marker the blocker is dropped
    // and the good frame behind it is read.
    PutBytes(queue, Bytes(200, 0));
    ASSERT_EQ(MsbTakeFrame(queue, max_fragment, got, report), MsbFrameKind::kFragment) << c.name;
    EXPECT_EQ(got.packetId.ToInt64(), 77) << c.name;
  }
}

// For rejected sizes the parser reports the header length after the marker as dropped.
// MsbTakeFrame removes the marker plus that header, then puts a marker back in front, so the queue
// holds 2 + n bytes. This is the wait path, because n is below 2 x 100000.
TEST(MsbReadTest, FragmentFramesOf130000BytesOrMoreAreDroppedUnread) {
  // A receiver maximum large enough that the give-up rule does not hide the
  // rejection (2 x F above the frame).
  const uint32_t max_fragment = 100000;
  for (int64_t size : {129999, 130000, -130000, 150000}) {
    const int64_t n = size < 0 ? -size : size;
    // The size field is set directly, so -130000 tests that the rejection applies to the magnitude
    // of the size.
    auto fragment = MakeFragment(ftLastFragment, 0, 1, size, Bytes(static_cast<size_t>(n), 0x11));
    const Bytes frame = FrameBytes(*fragment);
    MQueue queue;
    PutBytes(queue, frame);
    MsbFragment got;
    MsbReport report;
    const MsbFrameKind kind = MsbTakeFrame(queue, max_fragment, got, report);
    if (n < 130000) {
      EXPECT_EQ(kind, MsbFrameKind::kFragment) << size;
      EXPECT_EQ(got.DataSize(), n);
      EXPECT_EQ(queue.Size(), 0);
    } else {
      EXPECT_EQ(kind, MsbFrameKind::kNone) << size;
      // The header is gone; the marker waits in front of the unread data.
      const size_t header = frame.size() - static_cast<size_t>(n);
      EXPECT_EQ(static_cast<size_t>(queue.Size()), frame.size() - header + 2) << size;
      const Bytes left = QueueBytes(queue);
      EXPECT_EQ(krn_test::ToHex(left.data(), 3), "9C AD 11") << size;
    }
  }
}

// The case table checks each rejection in turn. "above the bound" fails because 10000 > 9999.
// 0xFFFFFFFF fails because it exceeds maxLength. 0 fails because zero is rejected outright. 10001
// and 9999 fail because the data does not decompress to exactly the announced length. The
// truncated body fails inside the LZO decoder. The 3-byte body fails because it is shorter than
// the 4-byte length field. Every failure must leave `plain` empty.
TEST(MsbDecompressTest, TheAnnouncedLengthIsCheckedBeforeMemoryIsTaken) {
  const Bytes message = net_test::TextBytes(10000, 4);
  std::unique_ptr<unsigned char[]> work;
  AutoArrayT<unsigned char> body;
  int32_t body_length = 0;
  ASSERT_EQ(MsbCompressBody(message.data(), 10000, work, body, body_length), 1);
  const Bytes good(body.Data(), body.Data() + body_length);
  auto with_length = [&good](uint32_t announced) {
    Bytes changed = good;
    std::memcpy(changed.data(), &announced, 4);
    return changed;
  };
  const Bytes truncated(good.begin(), good.end() - 3);
  struct Case {
    const char* name;
    Bytes body;
    uint32_t max_length;
    bool expected;
  };
  const Case cases[] = {
      {"intact", good, 10000, true},
      {"above the bound", good, 9999, false},
      {"announces 4 GB", with_length(0xFFFFFFFFu), 1u << 30, false},
      {"announces 0", with_length(0), 1u << 30, false},
      {"announces one byte more", with_length(10001), 1u << 30, false},
      {"announces one byte less", with_length(9999), 1u << 30, false},
      {"truncated data", truncated, 1u << 30, false},
      {"shorter than its length field", Bytes{1, 2, 3}, 1u << 30, false},
  };
  for (const Case& c : cases) {
    AutoArrayT<unsigned char> plain;
    EXPECT_EQ(MsbDecompressBody(c.body.data(), static_cast<int32_t>(c.body.size()), c.max_length, plain), c.expected)
        << c.name;
    if (c.expected) {
      EXPECT_EQ(0, std::memcmp(plain.Data(), message.data(), message.size()));
    } else {
      EXPECT_EQ(plain.Count(), 0) << c.name;
    }
  }
}

}  // namespace

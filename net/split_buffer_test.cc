#include "net/split_buffer.h"

#include <gtest/gtest.h>

#include <cstring>

#include "net/net_test_util.h"
#include "platform/platform.h"
#include "tests/test_support.h"

namespace {

using net_test::Bytes;
using net_test::DrainSendData;
using net_test::Feed;
using net_test::FragmentOrder;
using net_test::Frame;
using net_test::ParseFrames;
using net_test::Pump;
using net_test::RandomBytes;
using net_test::TextBytes;

constexpr int64_t kStart = 1'700'000'000;  // a calendar second to freeze the clock at

int32_t SendBytes(MSplitBuffer& engine, const Bytes& message, int32_t priority = 1, int32_t channel = 0) {
  return engine.Send(static_cast<int32_t>(message.size()), priority, channel, message.data());
}

// Takes the oldest complete message, if any, and releases it.
bool TakeMessage(MSplitBuffer& engine, Bytes& message) {
  MsbBody* body = engine.Receive(nullptr);
  if (body == nullptr) return false;
  message.assign(body->Data(), body->Data() + body->Count());
  engine.Release(body);
  return true;
}

// The stream cut into its frames' bytes.
std::vector<Bytes> SplitFrames(const Bytes& stream) {
  std::vector<Frame> frames = ParseFrames(stream);
  std::vector<Bytes> pieces;
  for (size_t i = 0; i < frames.size(); ++i) {
    const size_t end = i + 1 < frames.size() ? frames[i + 1].offset : stream.size();
    pieces.emplace_back(stream.begin() + static_cast<long>(frames[i].offset), stream.begin() + static_cast<long>(end));
  }
  return pieces;
}

class SplitBufferTest : public ::testing::Test {
 protected:
  void TearDown() override { platform::UnfreezeClocks(); }
};

TEST_F(SplitBufferTest, EmptyMessagesAreRefused) {
  MSplitBuffer engine;
  const unsigned char byte = 1;
  EXPECT_EQ(engine.Send(0, 1, 0, &byte), 0);
  EXPECT_EQ(engine.Send(-5, 1, 0, &byte), 0);
  EXPECT_EQ(engine.Send(5, 1, 0, nullptr), 0);
  EXPECT_EQ(engine.PendingCount(0), 0);
  EXPECT_TRUE(DrainSendData(engine).empty());
}

TEST_F(SplitBufferTest, AOneByteMessageIsOneLastFragment) {
  MSplitBuffer engine;
  EXPECT_EQ(SendBytes(engine, {0x42}), 1);
  const std::vector<Frame> frames = ParseFrames(DrainSendData(engine));
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0].type, ftLastFragment);
  EXPECT_EQ(frames[0].index, 0);
  EXPECT_EQ(frames[0].id, 0);
  EXPECT_EQ(frames[0].size, 1);
  EXPECT_EQ(frames[0].data, Bytes{0x42});
}

TEST_F(SplitBufferTest, MaxFragmentIsClamped) {
  struct Case {
    uint32_t set;
    uint32_t expected;
  };
  const Case cases[] = {{0, 65000}, {1, 100}, {99, 100}, {100, 100}, {21666, 21666}, {65000, 65000}, {65001, 65000}};
  for (const Case& c : cases) {
    MSplitBuffer engine;
    engine.SetMaxFragment(c.set);
    EXPECT_EQ(engine.MaxFragment(), c.expected) << c.set;
  }
}

TEST_F(SplitBufferTest, FiftyThousandIncompressibleBytesGoAsThreeFragments) {
  MSplitBuffer engine;
  engine.SetMaxFragment(21666);
  SendBytes(engine, RandomBytes(50000, 1));
  std::vector<int64_t> sizes;
  for (const Frame& frame : ParseFrames(DrainSendData(engine))) sizes.push_back(frame.size);
  EXPECT_EQ(sizes, (std::vector<int64_t>{21666, 21666, 6668}));
}

TEST_F(SplitBufferTest, PrioritiesOneAndTwoShareThePassesTwoToOne) {
  MSplitBuffer engine;
  engine.SetMaxFragment(100);
  SendBytes(engine, RandomBytes(2000, 1), 1);  // id 0
  SendBytes(engine, RandomBytes(2000, 2), 2);  // id 1
  // Pass p serves priority 1 when p is even and priority 2 when p is a
  // multiple of 3. The window of a fresh engine (2 x 100 + 10 x 100 bytes)
  // holds twelve fragments. The first six passes give 0:0 1:0 0:1 0:2 1:1.
  const std::vector<std::string> expected = {"0:0", "1:0", "0:1", "0:2", "1:1", "0:3",
                                             "1:2", "0:4", "0:5", "1:3", "0:6", "1:4"};
  EXPECT_EQ(FragmentOrder(DrainSendData(engine)), expected);
}

TEST_F(SplitBufferTest, OnlyTheHeadOfAnOrderedChannelIsServed) {
  MSplitBuffer sender;
  MSplitBuffer receiver;
  sender.SetMaxFragment(100);
  receiver.SetMaxFragment(100);
  SendBytes(sender, RandomBytes(300, 1), 1, 7);  // id 0, head of channel 7
  SendBytes(sender, RandomBytes(300, 2), 1, 7);  // id 1, waits for id 0
  SendBytes(sender, RandomBytes(200, 3), 1, 0);  // id 2, no channel
  const Bytes first = DrainSendData(sender);
  EXPECT_EQ(FragmentOrder(first), (std::vector<std::string>{"0:0", "2:0", "0:1", "2:1", "0:2"}));
  // Once id 0 is acknowledged in full, id 1 becomes the head.
  Feed(receiver, first);
  Feed(sender, DrainSendData(receiver));
  EXPECT_EQ(FragmentOrder(DrainSendData(sender)), (std::vector<std::string>{"1:0", "1:1", "1:2"}));
}

TEST_F(SplitBufferTest, ADamagedFragmentIsReportedAndFramedAgainBeforeTheUnsentOnes) {
  MSplitBuffer sender;
  MSplitBuffer receiver;
  sender.SetMaxFragment(100);
  receiver.SetMaxFragment(100);
  const Bytes message = RandomBytes(3000, 9);
  SendBytes(sender, message);
  Bytes stream = DrainSendData(sender);
  std::vector<Frame> frames = ParseFrames(stream);
  ASSERT_EQ(frames.size(), 12u);  // the window of a fresh engine
  // Corrupt the last data byte of fragment 3.
  const size_t end_of_3 = frames[4].offset;
  stream[end_of_3 - 1] ^= 0x01;

  Feed(receiver, stream);
  const std::vector<Frame> reports = ParseFrames(DrainSendData(receiver));
  ASSERT_EQ(reports.size(), 12u);
  for (const Frame& report : reports) {
    EXPECT_EQ(report.kind, MsbFrameKind::kReport);
    EXPECT_EQ(report.id, 0);
    EXPECT_EQ(report.type, report.index == 3 ? ftReportBad : ftReportOk) << report.index;
  }
  Bytes report_bytes;
  for (const Frame& report : reports) {
    const Bytes one = {0x9C, 0xAD, report.type, static_cast<uint8_t>(report.index << 2 == 0 ? 0 : 0)};
    (void)one;
  }
  // Hand the receiver's reports to the sender; fragment 3 comes first now.
  Feed(receiver, {});
  MSplitBuffer::Reset;  // (no-op expression keeps the flow readable)
  std::vector<std::string> order;
  {
    MSplitBuffer replay;
    (void)replay;
  }
  // The reports were drained above; build them again from a fresh receiver
  // fed with the same damaged stream.
  MSplitBuffer again;
  again.SetMaxFragment(100);
  Feed(again, stream);
  Feed(sender, DrainSendData(again));
  order = FragmentOrder(DrainSendData(sender));
  ASSERT_GE(order.size(), 2u);
  EXPECT_EQ(order[0], "0:3");
  EXPECT_EQ(order[1], "0:12");

  // Everything else gets through, and the message arrives intact.
  Pump(sender, again);
  Bytes got;
  ASSERT_TRUE(TakeMessage(again, got));
  EXPECT_EQ(got, message);
}

}  // namespace

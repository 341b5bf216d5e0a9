/*
 * Tests MSplitBuffer by driving engines through Send, the bytes they produce for sending, Feed of
 * those bytes into another engine, and Receive/Release of complete messages. In two-engine tests
 * the receiver's output is its reports, and feeding them back to the sender acknowledges
 * fragments. ParseFrames turns a byte stream into frames with a type, fragment index, message id,
 * size and data, so the tests can check fragment order and sizes. The timed tests freeze the
 * calendar clock and step it by hand. TearDown unfreezes the clock after every test.
 */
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

// The timed tests freeze the calendar here and move it with AdvanceCalendar, so resend and expiry
// deadlines count whole seconds from this start.
constexpr int64_t kStart = 1'700'000'000;  // a calendar second to freeze the clock at

// Priority defaults to 1 and channel to 0, which the tests use for a message with no ordered
// channel. The result is Send's, which the tests expect to equal the byte count or to be 0 when
// refused.
int32_t SendBytes(MSplitBuffer& engine, const Bytes& message, int32_t priority = 1, int32_t channel = 0) {
  return engine.Send(static_cast<int32_t>(message.size()), priority, channel, message.data());
}

// Takes the oldest complete message, if any, and releases it.
bool TakeMessage(MSplitBuffer& engine, Bytes& message) {
  MsbBody* body = engine.Receive(nullptr);
  if (body == nullptr) return false;
  message.assign(body->Data(), body->Data() + body->Count());
  // The bytes are copied out first, because after Release a later Receive(nullptr) no longer
  // returns this body.
  engine.Release(body);
  return true;
}

// The stream cut into its frames' bytes.
std::vector<Bytes> SplitFrames(const Bytes& stream) {
  std::vector<Frame> frames = ParseFrames(stream);
  std::vector<Bytes> pieces;
  for (size_t i = 0; i < frames.size(); ++i) {
    // Each piece runs from its frame's offset to the next frame's offset, and the last one to the
    // end of the stream, so headers are kept. Frames at 0, 120 and 240 in a 300-byte stream give
    // pieces of 120, 120 and 60 bytes.
    const size_t end = i + 1 < frames.size() ? frames[i + 1].offset : stream.size();
    pieces.emplace_back(stream.begin() + static_cast<long>(frames[i].offset), stream.begin() + static_cast<long>(end));
  }
  return pieces;
}

class SplitBufferTest : public ::testing::Test {
 protected:
  // Without this, a calendar frozen by one timed test would still be frozen in the tests that run
  // after it.
  void TearDown() override { platform::UnfreezeClocks(); }
};

TEST_F(SplitBufferTest, EmptyMessagesAreRefused) {
  MSplitBuffer engine;
  const unsigned char byte = 1;
  // A zero length, a negative length and a null data pointer are each refused with 0, and nothing
  // is queued or framed.
  EXPECT_EQ(engine.Send(0, 1, 0, &byte), 0);
  EXPECT_EQ(engine.Send(-5, 1, 0, &byte), 0);
  EXPECT_EQ(engine.Send(5, 1, 0, nullptr), 0);
  EXPECT_EQ(engine.PendingCount(0), 0);
  EXPECT_TRUE(DrainSendData(engine).empty());
}

TEST_F(SplitBufferTest, AOneByteMessageIsOneLastFragment) {
  MSplitBuffer engine;
  // The first message of a fresh engine gets id 0, and a message that fits one fragment is sent as
  // a single last fragment with index 0.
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
  // Values below 100 are raised to 100 and values above 65000 are cut to 65000. A value of 0 also
  // yields 65000.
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
  // 50000 bytes at 21666 per fragment: two full fragments take 43332 bytes, and the last one holds
  // the remaining 6668.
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
  // The twelve entries are one round of output, which the window of a fresh engine limits to
  // twelve fragments.
  EXPECT_EQ(FragmentOrder(net_test::SendDataOnce(engine)), expected);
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
  // Ids 0 and 2 alternate. Id 0 has three 100-byte fragments and id 2 has two. Id 1 is absent
  // because only the head of channel 7 is served.
  EXPECT_EQ(FragmentOrder(first), (std::vector<std::string>{"0:0", "2:0", "0:1", "2:1", "0:2"}));
  // Once id 0 is acknowledged in full, id 1 becomes the head.
  Feed(receiver, first);
  // The receiver's output is its reports. Feeding them to the sender acknowledges every fragment
  // of id 0.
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
  Bytes stream = net_test::SendDataOnce(sender);
  const std::vector<Frame> frames = ParseFrames(stream);
  // 3000 bytes at 100 per fragment is 30 fragments, and only fragments 0 to 11 fit in the first
  // window.
  ASSERT_EQ(frames.size(), 12u);  // the window of a fresh engine
  stream[frames[4].offset - 1] ^= 0x01;  // the last data byte of fragment 3

  Feed(receiver, stream);
  const Bytes reports = DrainSendData(receiver);
  const std::vector<Frame> listed = ParseFrames(reports);
  ASSERT_EQ(listed.size(), 12u);
  for (size_t i = 0; i < listed.size(); ++i) {
    EXPECT_EQ(listed[i].kind, MsbFrameKind::kReport);
    EXPECT_EQ(listed[i].index, static_cast<int64_t>(i));
    EXPECT_EQ(listed[i].id, 0);
    // Each arriving fragment gets a report with its own index. Only fragment 3, whose byte was
    // flipped, is reported bad.
    EXPECT_EQ(listed[i].type, i == 3 ? ftReportBad : ftReportOk) << i;
  }

  Feed(sender, reports);
  const std::vector<std::string> order = FragmentOrder(net_test::SendDataOnce(sender));
  ASSERT_GE(order.size(), 2u);
  // The damaged fragment is framed again ahead of fragment 12, the first one that had not been
  // sent yet.
  EXPECT_EQ(order[0], "0:3");
  EXPECT_EQ(order[1], "0:12");
}

TEST_F(SplitBufferTest, MessagesTravelIntactBetweenTwoEngines) {
  struct Case {
    const char* name;
    Bytes message;
  };
  // The cases sit on both sides of fragment boundaries: 100 and 101 bytes, and exactly 21666 and
  // 21667 bytes for one full fragment and one byte more.
  const Case cases[] = {
      {"1 byte", {7}},
      {"100 zeros", Bytes(100, 0)},
      {"101 zeros", Bytes(101, 0)},
      {"one full fragment", RandomBytes(21666, 1)},
      {"one byte more", RandomBytes(21667, 2)},
      {"43332 random", RandomBytes(43332, 3)},
      {"200000 text", TextBytes(200000, 4)},
      {"200000 random", RandomBytes(200000, 5)},
  };
  // Both engines are reused for every case. Zero pending counts after each exchange show that
  // every case leaves nothing behind.
  MSplitBuffer a;
  MSplitBuffer b;
  a.SetMaxFragment(21666);
  b.SetMaxFragment(21666);
  for (const Case& c : cases) {
    ASSERT_EQ(SendBytes(a, c.message), static_cast<int32_t>(c.message.size())) << c.name;
    Pump(a, b);
    Bytes got;
    ASSERT_TRUE(TakeMessage(b, got)) << c.name;
    EXPECT_EQ(got, c.message) << c.name;
    EXPECT_EQ(a.PendingCount(0), 0) << c.name;
    EXPECT_EQ(b.PendingCount(0), 0) << c.name;
  }
}

TEST_F(SplitBufferTest, ReceiveWalksTheCompleteMessagesInArrivalOrder) {
  MSplitBuffer a;
  MSplitBuffer b;
  for (uint8_t i = 1; i <= 3; ++i) SendBytes(a, {i});
  Pump(a, b);
  MsbBody* first = b.Receive(nullptr);
  ASSERT_NE(first, nullptr);
  // Receive given a body returns the next complete message after it, in arrival order, and null
  // after the last one.
  MsbBody* second = b.Receive(first);
  ASSERT_NE(second, nullptr);
  MsbBody* third = b.Receive(second);
  ASSERT_NE(third, nullptr);
  EXPECT_EQ(b.Receive(third), nullptr);
  EXPECT_EQ((*first)[0], 1);
  EXPECT_EQ((*second)[0], 2);
  EXPECT_EQ((*third)[0], 3);
  b.Release(second);
  // After second is released, the walk skips straight from first to third.
  EXPECT_EQ(b.Receive(first), third);
  MsbBody stranger;
  b.Release(&stranger);  // not one of its messages: nothing happens
  EXPECT_EQ(b.Receive(nullptr), first);
}

// The frames of one message of three fragments (100, 100 and 50 bytes).
struct ThreeFragments {
  // With a 100-byte maximum, 250 bytes split into fragments of 100, 100 and 50.
  Bytes message = RandomBytes(250, 21);
  std::vector<Bytes> frames;
  ThreeFragments() {
    MSplitBuffer sender;
    sender.SetMaxFragment(100);
    sender.Send(250, 1, 0, message.data());
    frames = SplitFrames(DrainSendData(sender));
  }
};

TEST_F(SplitBufferTest, OutOfOrderAndRepeatedFragmentsCompleteOnTheLastMissingOne) {
  const ThreeFragments three;
  ASSERT_EQ(three.frames.size(), 3u);
  struct Case {
    std::vector<int> arrivals;
    int64_t pending_before_last;  // incoming bytes held just before the last arrival
  };
  // The expected count is the bytes of the distinct fragments held before the final arrival. For
  // {2, 0, 1}, fragments 2 and 0 give 50 + 100 = 150. For {0, 1, 1, 2}, fragments 0 and 1 give
  // 200, and the repeated 1 is not counted twice.
  const Case cases[] = {
      {{2, 0, 1}, 150},
      {{0, 1, 1, 2}, 200},
      {{1, 1, 0, 2}, 200},
      {{2, 2, 1, 0}, 150},
      {{0, 2, 0, 1}, 150},
  };
  for (const Case& c : cases) {
    MSplitBuffer receiver;
    receiver.SetMaxFragment(100);
    for (size_t k = 0; k < c.arrivals.size(); ++k) {
      const bool last = k + 1 == c.arrivals.size();
      if (last) {
        EXPECT_EQ(receiver.PendingCount(2), c.pending_before_last);
      }
      // Before the last missing fragment arrives, no message is complete.
      EXPECT_EQ(receiver.Receive(nullptr), nullptr) << "arrival " << k;
      Feed(receiver, three.frames[static_cast<size_t>(c.arrivals[k])]);
    }
    Bytes got;
    ASSERT_TRUE(TakeMessage(receiver, got));
    EXPECT_EQ(got, three.message);
    EXPECT_EQ(receiver.Receive(nullptr), nullptr);  // delivered once
    // Every arrival was answered.
    EXPECT_EQ(ParseFrames(DrainSendData(receiver)).size(), c.arrivals.size());
  }
}

TEST_F(SplitBufferTest, ACopyOfACompleteMessageDoesNotDisturbTheBodyBeingRead) {
  MSplitBuffer sender;
  MSplitBuffer receiver;
  SendBytes(sender, {1, 2, 3});
  const Bytes frame = DrainSendData(sender);
  Feed(receiver, frame);
  MsbBody* body = receiver.Receive(nullptr);
  ASSERT_NE(body, nullptr);
  const unsigned char* data = body->Data();
  Feed(receiver, frame);  // its report went astray and it came again
  // The repeated frame creates no second message and does not replace the body, so the data
  // pointer taken earlier stays valid.
  EXPECT_EQ(receiver.Receive(nullptr), body);
  EXPECT_EQ(body->Data(), data);
  EXPECT_EQ(receiver.Receive(body), nullptr);
  receiver.Release(body);
  // Once released, a further copy counts as a new message.
  Feed(receiver, frame);
  Bytes got;
  ASSERT_TRUE(TakeMessage(receiver, got));
  EXPECT_EQ(got, (Bytes{1, 2, 3}));
}

TEST_F(SplitBufferTest, ReportsForUnknownMessagesOrFragmentsAreIgnored) {
  MSplitBuffer sender;
  sender.SetMaxFragment(100);
  SendBytes(sender, RandomBytes(250, 4));
  DrainSendData(sender);
  const int64_t pending = sender.PendingCount(1);
  MQueue reports;
  // Index 9 lies beyond message 0's three fragments, id 5 names no queued message, and the bad
  // report names index 7, which does not exist. None of them may change the outgoing count or
  // cause a resend.
  for (auto [type, index, id] : {std::tuple{ftReportOk, 9, 0}, std::tuple{ftReportOk, 0, 5}, std::tuple{ftReportBad, 7, 0}}) {
    MsbReport report;
    report.type = type;
    report.index = index;
    report.packetId = id;
    MsbWriteReport(report, reports);
  }
  Feed(sender, net_test::QueueBytes(reports));
  EXPECT_EQ(sender.PendingCount(1), pending);
  EXPECT_TRUE(DrainSendData(sender).empty());  // nothing was marked for resending
}

TEST_F(SplitBufferTest, OutgoingBytesArePendingUntilTheReportsArrive) {
  MSplitBuffer sender;
  MSplitBuffer receiver;
  const Bytes message = RandomBytes(5000, 6);
  SendBytes(sender, message);
  EXPECT_EQ(sender.PendingCount(1), 5000);
  const Bytes stream = DrainSendData(sender);  // all handed to the "socket"
  // Handing the bytes out does not reduce the count. Only reports do, as the next lines show.
  EXPECT_EQ(sender.PendingCount(1), 5000);
  Feed(receiver, stream);
  EXPECT_EQ(sender.PendingCount(1), 5000);
  Feed(sender, DrainSendData(receiver));
  EXPECT_EQ(sender.PendingCount(1), 0);
  // The receiver keeps counting the complete message until TakeMessage releases it.
  EXPECT_EQ(receiver.PendingCount(2), 5000);  // held until released
  Bytes got;
  ASSERT_TRUE(TakeMessage(receiver, got));
  EXPECT_EQ(receiver.PendingCount(2), 0);
}

TEST_F(SplitBufferTest, AcknowledgementsRaiseTheRate) {
  MSplitBuffer sender;
  MSplitBuffer receiver;
  // A fresh engine starts at a rate of 100. Acknowledgements from a 100000-byte exchange must
  // raise it.
  EXPECT_DOUBLE_EQ(sender.SendRate(), 100.0);
  SendBytes(sender, RandomBytes(100000, 8));
  Pump(sender, receiver);
  EXPECT_GT(sender.SendRate(), 100.0);
}

TEST_F(SplitBufferTest, ResetDuringATransferDropsEverythingButKeepsNumbering) {
  MSplitBuffer sender;
  MSplitBuffer receiver;
  sender.SetMaxFragment(100);
  receiver.SetMaxFragment(100);
  SendBytes(sender, RandomBytes(5000, 1));  // id 0
  const Bytes stream = DrainSendData(sender);
  // Only the first half of the stream reaches the receiver, so both engines are left mid-transfer.
  Feed(receiver, Bytes(stream.begin(), stream.begin() + static_cast<long>(stream.size() / 2)));
  ASSERT_GT(sender.PendingCount(0), 0);
  ASSERT_GT(receiver.PendingCount(0), 0);

  sender.Reset();
  receiver.Reset();
  EXPECT_EQ(sender.PendingCount(0), 0);
  EXPECT_EQ(receiver.PendingCount(0), 0);
  EXPECT_EQ(receiver.Receive(nullptr), nullptr);
  EXPECT_TRUE(DrainSendData(sender).empty());

  SendBytes(sender, {1, 2, 3});
  const std::vector<Frame> frames = ParseFrames(DrainSendData(sender));
  ASSERT_EQ(frames.size(), 1u);
  // The first message had id 0. The next gets id 1, so Reset keeps the id counter.
  EXPECT_EQ(frames[0].id, 1);
}

TEST_F(SplitBufferTest, MessageIdsWrapAfter65535) {
  MSplitBuffer sender;
  const Bytes one = {1};
  // These sends take ids 0 to 65534. Every thousandth send a Reset drops the queued messages, so
  // the output stays small.
  for (int i = 0; i < 65535; ++i) {
    SendBytes(sender, one);
    if (i % 1000 == 999) sender.Reset();  // keep the queue short
  }
  sender.Reset();
  SendBytes(sender, one);
  SendBytes(sender, one);
  std::vector<int64_t> ids;
  for (const Frame& frame : ParseFrames(DrainSendData(sender))) ids.push_back(frame.id);
  // The next two ids are 65535 and then 0, so ids wrap to 0 after 65535.
  EXPECT_EQ(ids, (std::vector<int64_t>{65535, 0}));
}

TEST_F(SplitBufferTest, SilentMessagesAreFramedAgainAfterFifteenSeconds) {
  platform::FreezeCalendar(kStart);
  MSplitBuffer sender;
  sender.SetMaxFragment(100);
  SendBytes(sender, RandomBytes(250, 3));
  ASSERT_EQ(FragmentOrder(DrainSendData(sender)), (std::vector<std::string>{"0:0", "0:1", "0:2"}));
  // The connection keeps asking for data, once a second; nobody answers.
  std::vector<int> resent_at;
  for (int second = 1; second <= 24; ++second) {
    platform::AdvanceCalendar(1);
    const std::vector<std::string> order = FragmentOrder(DrainSendData(sender));
    if (!order.empty()) {
      EXPECT_EQ(order, (std::vector<std::string>{"0:0", "0:1", "0:2"})) << second;
      resent_at.push_back(second);
    }
  }
  ASSERT_FALSE(resent_at.empty());
  // The bounds accept a first resend anywhere from 15 to 17 seconds, and later ones at most 3
  // seconds apart.
  EXPECT_GE(resent_at.front(), 15);
  EXPECT_LE(resent_at.front(), 17);
  // And again at every housekeeping run after that.
  for (size_t i = 1; i < resent_at.size(); ++i) EXPECT_LE(resent_at[i] - resent_at[i - 1], 3);
  EXPECT_GE(resent_at.size(), 3u);
}

TEST_F(SplitBufferTest, AnAcknowledgementPostponesTheResend) {
  platform::FreezeCalendar(kStart);
  MSplitBuffer sender;
  MSplitBuffer receiver;
  sender.SetMaxFragment(100);
  receiver.SetMaxFragment(100);
  SendBytes(sender, RandomBytes(250, 3));
  const std::vector<Bytes> frames = SplitFrames(DrainSendData(sender));
  ASSERT_EQ(frames.size(), 3u);
  platform::AdvanceCalendar(10);
  // The acknowledgement at second 10 restarts the 15-second wait, so a resend near second 15 would
  // fail the checks below.
  Feed(receiver, frames[0]);  // only fragment 0 gets through
  Feed(sender, DrainSendData(receiver));
  std::vector<int> resent_at;
  for (int second = 11; second <= 30; ++second) {
    platform::AdvanceCalendar(1);
    if (!DrainSendData(sender).empty()) resent_at.push_back(second);
  }
  ASSERT_FALSE(resent_at.empty());
  // 15 s after the acknowledgement at second 10.
  EXPECT_GE(resent_at.front(), 25);
  EXPECT_LE(resent_at.front(), 27);
}

TEST_F(SplitBufferTest, ReceivedMessagesAreRemovedAfterOneHundredFiftySeconds) {
  platform::FreezeCalendar(kStart);
  MSplitBuffer sender;
  MSplitBuffer receiver;
  sender.SetMaxFragment(100);
  receiver.SetMaxFragment(100);
  // A complete message nobody takes, and the start of one that never ends.
  SendBytes(sender, {1, 2, 3});
  SendBytes(sender, RandomBytes(250, 5));
  const std::vector<Bytes> frames = SplitFrames(DrainSendData(sender));
  // The 3-byte message is one frame and the 250-byte message is three, so four in all. Frames 0
  // and 1 deliver the small message and the first 100 bytes of the large one, 103 bytes held.
  ASSERT_EQ(frames.size(), 4u);
  Feed(receiver, frames[0]);
  Feed(receiver, frames[1]);
  ASSERT_NE(receiver.Receive(nullptr), nullptr);
  ASSERT_EQ(receiver.PendingCount(2), 3 + 100);
  // Housekeeping runs from GetSendData, which has work while the receiver
  // has a message of its own in flight.
  SendBytes(receiver, {9});
  DrainSendData(receiver);

  platform::AdvanceCalendar(150);
  DrainSendData(receiver);
  // At exactly 150 seconds the complete message is still held.
  EXPECT_NE(receiver.Receive(nullptr), nullptr) << "150 s is not yet more than 150 s";
  platform::AdvanceCalendar(2);
  DrainSendData(receiver);
  EXPECT_EQ(receiver.Receive(nullptr), nullptr);
  // After 152 seconds the unfinished message's 100 bytes are gone as well as the complete one.
  EXPECT_EQ(receiver.PendingCount(2), 0);
}

TEST_F(SplitBufferTest, DecodeAndEncodeHooksTransformEveryBody) {
  auto flip = [](MsbBody& body, int32_t value) {
    // XOR with the same value undoes itself, so one hook serves as both encode and decode.
    // Returning 1 lets the body go on.
    for (int32_t i = 0; i < body.Count(); ++i) body[i] ^= static_cast<unsigned char>(value);
    return 1;
  };
  MSplitBuffer a;
  MSplitBuffer b;
  a.SetTransformHooks(flip, flip, 0x5A);
  b.SetTransformHooks(flip, flip, 0x5A);
  const Bytes message = RandomBytes(50, 2);
  SendBytes(a, message);
  const Bytes stream = DrainSendData(a);
  const std::vector<Frame> frames = ParseFrames(stream);
  ASSERT_EQ(frames.size(), 1u);
  // The first data byte on the wire is already XORed, so the encode hook runs before framing. The
  // receiver's decode hook restores the original.
  EXPECT_EQ(frames[0].data[0], message[0] ^ 0x5A);
  Feed(b, stream);
  Bytes got;
  ASSERT_TRUE(TakeMessage(b, got));
  EXPECT_EQ(got, message);
}

TEST_F(SplitBufferTest, TheCompleteCallbackFiresOncePerMessage) {
  MSplitBuffer a;
  MSplitBuffer b;
  int calls = 0;
  // The callback gets the engine that completed the message.
  b.SetCompleteCallback([&calls, &b](MSplitBuffer* engine) {
    EXPECT_EQ(engine, &b);
    ++calls;
  });
  a.SetMaxFragment(100);
  b.SetMaxFragment(100);
  SendBytes(a, RandomBytes(450, 1));
  SendBytes(a, {5});
  Pump(a, b);
  // 450 bytes make five fragments, plus one single-fragment message. Two calls mean the callback
  // fires once per complete message, not once per fragment.
  EXPECT_EQ(calls, 2);
}

// ------------------------------------------------------- what a peer can do

// Frames one fragment as a peer would, data and all.
Bytes PeerFragment(uint8_t type, int64_t index, int64_t id, int64_t size, const Bytes& data) {
  MsbFragment fragment;
  fragment.type = type;
  fragment.index = index;
  fragment.packetId = id;
  fragment.size = size;
  if (!data.empty()) {
    EXPECT_TRUE(fragment.data.Resize(static_cast<int32_t>(data.size())));
    std::memcpy(fragment.data.Data(), data.data(), data.size());
  }
  // The checksum covers the data given, while the size field is set separately, so a test can
  // frame a size that differs from the data.
  fragment.checksum = MsbChecksum(data.data(), static_cast<int32_t>(data.size()));
  MQueue queue;
  MsbWriteFragment(fragment, queue, 1);
  return net_test::QueueBytes(queue);
}

TEST_F(SplitBufferTest, EndlessFragmentsOfMessagesThatNeverCompleteStayBounded) {
  MSplitBuffer receiver;
  const int64_t held_limit = 200000;
  // In these tests the three limits are the largest message, the total bytes held, and the number
  // of messages held.
  receiver.SetReceiveLimits(50000, held_limit, 64);
  const Bytes data(1000, 0x33);
  int64_t most = 0;
  // Many messages, each missing its fragment 0, with ever new indexes.
  for (int64_t round = 0; round < 3000; ++round) {
    // Ids cycle through 0 to 99 and indexes rise from 1 to 30. The 3000 fragments of 1000 bytes
    // would hold 3 MB if all were kept, and none completes because each lacks fragment 0.
    Feed(receiver, PeerFragment(ftFragment, 1 + round / 100, round % 100, 1000, data));
    DrainSendData(receiver);
    const int64_t held = receiver.PendingCount(2);
    most = held > most ? held : most;
  }
  EXPECT_LE(most, held_limit);
  EXPECT_EQ(receiver.Receive(nullptr), nullptr);
}

TEST_F(SplitBufferTest, AMessageLargerThanTheBoundIsDroppedAndLaterMessagesStillArrive) {
  MSplitBuffer sender;
  MSplitBuffer receiver;
  sender.SetMaxFragment(1000);
  receiver.SetMaxFragment(1000);
  receiver.SetReceiveLimits(10000, 1'000'000, 64);
  // 10001 bytes travel as eleven fragments of up to 1000 bytes.
  SendBytes(sender, RandomBytes(10001, 1));  // one byte too many
  Pump(sender, receiver);
  EXPECT_EQ(receiver.Receive(nullptr), nullptr);
  EXPECT_LE(receiver.PendingCount(2), 0);
  const Bytes fits = RandomBytes(10000, 2);
  SendBytes(sender, fits);
  Pump(sender, receiver);
  Bytes got;
  ASSERT_TRUE(TakeMessage(receiver, got));
  EXPECT_EQ(got, fits);
}

TEST_F(SplitBufferTest, ACompressedMessageAnnouncingTooMuchIsLostWithoutTakingTheMemory) {
  struct Case {
    const char* name;
    uint32_t announced;
    bool delivered;
  };
  const Bytes text = TextBytes(20000, 3);
  std::unique_ptr<unsigned char[]> work;
  AutoArrayT<unsigned char> body;
  int32_t body_length = 0;
  // Compression is expected to succeed with a return of 1, leaving body_length bytes in body.
  ASSERT_EQ(MsbCompressBody(text.data(), 20000, work, body, body_length), 1);
  // Announcing exactly the 20000-byte bound is delivered. One byte more, or the largest 32-bit
  // value, loses the message, and the held bytes never exceed the bound.
  const Case cases[] = {
      {"as compressed", 20000, true},
      {"above the bound", 20001, false},
      {"4 GB", 0xFFFFFFFFu, false},
  };
  for (const Case& c : cases) {
    Bytes changed(body.Data(), body.Data() + body_length);
    // The first four bytes of the compressed body hold the announced length, overwritten here in
    // host byte order.
    std::memcpy(changed.data(), &c.announced, 4);
    MSplitBuffer receiver;
    receiver.SetReceiveLimits(20000, 1'000'000, 64);
    Feed(receiver, PeerFragment(ftLastFragment, 0, 0, -static_cast<int64_t>(changed.size()), changed));
    Bytes got;
    EXPECT_EQ(TakeMessage(receiver, got), c.delivered) << c.name;
    if (c.delivered) {
      EXPECT_EQ(got, text);
    }
    EXPECT_LE(receiver.PendingCount(2), 20000) << c.name;
  }
}

TEST_F(SplitBufferTest, TheNumberOfHeldMessagesIsBounded) {
  MSplitBuffer receiver;
  receiver.SetReceiveLimits(1000, 1'000'000, 8);
  // Twenty complete one-byte messages arrive, but only eight are kept under the count limit.
  for (int64_t id = 0; id < 20; ++id) Feed(receiver, PeerFragment(ftLastFragment, 0, id, 1, {static_cast<uint8_t>(id)}));
  int delivered = 0;
  Bytes got;
  while (TakeMessage(receiver, got)) ++delivered;
  EXPECT_EQ(delivered, 8);
  // Taking them makes room again.
  Feed(receiver, PeerFragment(ftLastFragment, 0, 100, 1, {1}));
  EXPECT_TRUE(TakeMessage(receiver, got));
}

}  // namespace

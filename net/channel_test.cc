#include "net/channel.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <set>
#include <cstdio>
#include <thread>
#include <vector>

#include "net/net_test_util.h"

namespace {

using net_test::Bytes;
using net_test::RawSocket;
using net_test::WaitFor;

const MString kLoopback(u"127.0.0.1");

uint64_t Fnv1a(const unsigned char* data, size_t n) {
  uint64_t hash = 1469598103934665603ull;
  for (size_t i = 0; i < n; ++i) hash = (hash ^ data[i]) * 1099511628211ull;
  return hash;
}

// A channel that also lists, in order, the message ids of the fragment
// frames it hands to the socket: the order in which the peer sees each
// message's first fragment is the order in which the peer delivers them.
class RecordingChannel : public WinSockSplitBuffer {
 public:
  ~RecordingChannel() override { CloseForGood(); }

  std::vector<int64_t> FirstSeenIds() {
    std::lock_guard<std::mutex> guard(mutex_);
    return firstSeen_;
  }

  int32_t GetSendData(int32_t maxLength, unsigned char* buffer) override {
    const int32_t n = WinSockSplitBuffer::GetSendData(maxLength, buffer);
    if (n > 0) {
      observed_.Put(buffer, n, true);
      MsbFragment fragment;
      MsbReport report;
      for (;;) {
        const MsbFrameKind kind = MsbTakeFrame(observed_, 65000, fragment, report);
        if (kind == MsbFrameKind::kNone) break;
        if (kind != MsbFrameKind::kFragment) continue;
        const int64_t id = fragment.packetId.ToInt64();
        std::lock_guard<std::mutex> guard(mutex_);
        if (seen_.insert(id).second) firstSeen_.push_back(id);
      }
    }
    return n;
  }

 private:
  MQueue observed_;
  std::mutex mutex_;
  std::set<int64_t> seen_;
  std::vector<int64_t> firstSeen_;
};

// A listener and a channel on each end of one loopback connection. The
// listener is declared last so that it goes first: it must not hand a
// connection to a channel being destroyed.
template <class Channel>
struct Connected {
  Channel server;
  Channel client;
  TCPWinSock listener;

  Connected() {
    listener.listenHost = "127.0.0.1";
    listener.acceptTarget = &server;
    EXPECT_TRUE(listener.Listen(0));
    EXPECT_EQ(client.Connect(kLoopback, listener.ListeningPort()), 0);
    EXPECT_TRUE(WaitFor([this] { return server.IsConnected(); }));
    listener.acceptTarget = nullptr;
  }
};

Bytes TakeOne(MSplitBuffer& channel) {
  for (int i = 0; i < 10000; ++i) {
    if (MsbBody* body = channel.Receive(nullptr)) {
      Bytes message(body->Data(), body->Data() + body->Count());
      channel.Release(body);
      return message;
    }
    platform::SleepMillis(1);
  }
  ADD_FAILURE() << "no message within 10 s";
  return Bytes();
}

TEST(ChannelTest, FragmentsCarryAtMost21666Bytes) {
  WinSockSplitBuffer channel;
  EXPECT_EQ(channel.MaxFragment(), 21666u);
  const Bytes message = net_test::RandomBytes(50000, 1);
  ASSERT_EQ(channel.Send(50000, 2, 0, message.data()), 50000);
  std::vector<int64_t> sizes;
  for (const net_test::Frame& frame : net_test::ParseFrames(net_test::DrainSendData(channel))) sizes.push_back(frame.size);
  EXPECT_EQ(sizes, (std::vector<int64_t>{21666, 21666, 6668}));
}

TEST(ChannelTest, MessagesGoBothWays) {
  Connected<WinSockSplitBuffer> pair;
  const Bytes ping = {'p', 'i', 'n', 'g'};
  const Bytes big = net_test::TextBytes(3'000'000, 2);
  ASSERT_EQ(pair.client.Send(4, 1, 0, ping.data()), 4);
  ASSERT_EQ(pair.server.Send(static_cast<int32_t>(big.size()), 2, 0, big.data()), static_cast<int32_t>(big.size()));
  EXPECT_EQ(TakeOne(pair.server), ping);
  EXPECT_EQ(TakeOne(pair.client), big);
  EXPECT_TRUE(WaitFor([&] { return pair.server.PendingCount(1) == 0 && pair.client.PendingCount(1) == 0; }));
}

// Sizes between 1 byte and 2 MB, spread evenly over the orders of magnitude,
// the first two at the ends of the range.
int32_t MessageSize(int seq, std::mt19937& random) {
  if (seq == 0) return 1;
  if (seq == 1) return 2'000'000;
  std::uniform_real_distribution<double> exponent(0.0, std::log(2'000'000.0));
  return static_cast<int32_t>(std::exp(exponent(random)));
}

// Even messages are text, odd ones random bytes.
void FillMessage(int seq, Bytes& message, std::mt19937_64& random) {
  if (seq % 2 == 0) {
    message = net_test::TextBytes(message.size(), static_cast<uint32_t>(random()));
  } else {
    for (size_t i = 0; i < message.size(); i += 8) {
      const uint64_t word = random();
      for (size_t k = 0; k < 8 && i + k < message.size(); ++k) message[i + k] = static_cast<uint8_t>(word >> (8 * k));
    }
  }
}

struct Sent {
  int32_t size = 0;
  uint64_t hash = 0;
};

constexpr int kCount = 1000;
constexpr int kRound = 50;

// What one end of the exchange shares with the other.
struct End {
  WinSockSplitBuffer& channel;
  std::vector<Sent> sent = std::vector<Sent>(kCount);
  std::vector<Sent> received;
  std::atomic<int> roundsAcknowledged{0};
};

// One end's service thread. It sends its messages in rounds of 50, keeping
// at most 8 MB unacknowledged, and takes what arrives; once a round of its
// own is acknowledged in full and the peer's round is too, every message of
// the peer's round is complete here, and it takes them all. Within a round
// the transfers of both directions interleave freely.
void RunEnd(End& self, End& peer, uint32_t seed) {
  std::mt19937 sizes(seed);
  std::mt19937_64 contents(seed + 1);
  Bytes message;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(5);
  for (int round = 0; round < kCount / kRound; ++round) {
    for (int seq = round * kRound; seq < (round + 1) * kRound;) {
      if (self.channel.PendingCount(1) >= 8'000'000) {
        if (std::chrono::steady_clock::now() > deadline) return;
        platform::SleepMillis(1);
        continue;
      }
      message.resize(static_cast<size_t>(MessageSize(seq, sizes)));
      FillMessage(seq, message, contents);
      const int32_t priority = message.size() < 1000 ? 1 : 2;
      ASSERT_EQ(self.channel.Send(static_cast<int32_t>(message.size()), priority, 0, message.data()),
                static_cast<int32_t>(message.size()));
      self.sent[static_cast<size_t>(seq)] = Sent{static_cast<int32_t>(message.size()), Fnv1a(message.data(), message.size())};
      ++seq;
    }
    while (self.channel.PendingCount(1) != 0) {
      if (std::chrono::steady_clock::now() > deadline) return;
      platform::SleepMillis(1);
    }
    self.roundsAcknowledged = round + 1;
    while (peer.roundsAcknowledged <= round) {
      if (std::chrono::steady_clock::now() > deadline) return;
      platform::SleepMillis(1);
    }
    for (int k = 0; k < kRound; ++k) {
      MsbBody* body = self.channel.Receive(nullptr);
      ASSERT_NE(body, nullptr) << "round " << round << ", message " << k;
      self.received.push_back(Sent{body->Count(), Fnv1a(body->Data(), static_cast<size_t>(body->Count()))});
      self.channel.Release(body);
    }
  }
}

TEST(ChannelTest, AThousandMessagesEachWayArriveIntactAndInDeliveryOrder) {
  Connected<RecordingChannel> pair;
  End client{pair.client, std::vector<Sent>(kCount), {}, {0}};
  End server{pair.server, std::vector<Sent>(kCount), {}, {0}};
  std::thread client_end([&] { RunEnd(client, server, 11); });
  std::thread server_end([&] { RunEnd(server, client, 22); });
  client_end.join();
  server_end.join();

  struct Direction {
    const char* name;
    RecordingChannel& sender;
    End& from;
    End& to;
  };
  const Direction directions[] = {{"client to server", pair.client, client, server},
                                  {"server to client", pair.server, server, client}};
  for (const Direction& d : directions) {
    ASSERT_EQ(d.to.received.size(), static_cast<size_t>(kCount)) << d.name;
    // Ids follow the order of Send from 0 on a fresh channel. Among complete
    // messages the engine delivers first the one whose first fragment came
    // first, and the peer sees fragments in the order they were framed.
    const std::vector<int64_t> order = d.sender.FirstSeenIds();
    ASSERT_EQ(order.size(), static_cast<size_t>(kCount)) << d.name;
    int out_of_send_order = 0;
    for (size_t k = 0; k < order.size(); ++k) {
      const Sent& expected = d.from.sent[static_cast<size_t>(order[k])];
      EXPECT_EQ(d.to.received[k].size, expected.size) << d.name << " #" << k << " (message " << order[k] << ")";
      EXPECT_EQ(d.to.received[k].hash, expected.hash) << d.name << " #" << k << " (message " << order[k] << ")";
      if (order[k] != static_cast<int64_t>(k)) ++out_of_send_order;
    }
    std::printf("%s: %d of %d messages delivered out of send order\n", d.name, out_of_send_order, kCount);
  }
}

TEST(ChannelTest, AnIdleConnectionSleepsUntilThereIsSomethingToDo) {
  Connected<WinSockSplitBuffer> pair;
  const Bytes hello = {'h', 'i'};
  ASSERT_EQ(pair.client.Send(2, 1, 0, hello.data()), 2);
  EXPECT_EQ(TakeOne(pair.server), hello);
  ASSERT_TRUE(WaitFor([&] { return pair.client.PendingCount(0) == 0 && pair.server.PendingCount(0) == 0; }));
  platform::SleepMillis(50);  // let the last passes finish

  const uint64_t client_before = pair.client.IoPasses();
  const uint64_t server_before = pair.server.IoPasses();
  platform::SleepMillis(500);
  // A thread that polled every 10 ms would make about 50 passes here.
  EXPECT_LE(pair.client.IoPasses() - client_before, 3u);
  EXPECT_LE(pair.server.IoPasses() - server_before, 3u);

  // Send wakes the sleeping thread.
  ASSERT_EQ(pair.server.Send(2, 1, 0, hello.data()), 2);
  EXPECT_EQ(TakeOne(pair.client), hello);
}

TEST(ChannelTest, AMessageQueuedWhenThePeerClosesStaysUntilTheNextConnect) {
  RawSocket server = RawSocket::ListenOn(0);
  WinSockSplitBuffer channel;
  ASSERT_EQ(channel.Connect(kLoopback, server.Port()), 0);
  RawSocket peer = server.Accept();
  const Bytes message = net_test::RandomBytes(1000, 5);
  ASSERT_EQ(channel.Send(1000, 1, 0, message.data()), 1000);  // id 0, never acknowledged
  ASSERT_EQ(peer.Read(1009).size(), 1009u);  // its one frame
  peer.Close();
  ASSERT_TRUE(WaitFor([&] { return !channel.IsConnected(); }));
  EXPECT_EQ(channel.PendingCount(1), 1000);

  ASSERT_EQ(channel.Connect(kLoopback, server.Port()), 0);
  EXPECT_EQ(channel.PendingCount(1), 0);
  RawSocket second = server.Accept();
  const Bytes one = {1};
  ASSERT_EQ(channel.Send(1, 1, 0, one.data()), 1);
  const std::vector<net_test::Frame> frames = net_test::ParseFrames(second.Read(9));
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0].id, 1) << "the old message is not sent again; numbering goes on";
  EXPECT_EQ(frames[0].data, one);
}

TEST(ChannelTest, DestroyingAChannelInMidTransferEndsItsThreadFirst) {
  for (int round = 0; round < 3; ++round) {
    auto pair = std::make_unique<Connected<WinSockSplitBuffer>>();
    const Bytes big = net_test::RandomBytes(5'000'000, static_cast<uint32_t>(round));
    ASSERT_GT(pair->client.Send(static_cast<int32_t>(big.size()), 2, 0, big.data()), 0);
    ASSERT_GT(pair->server.Send(static_cast<int32_t>(big.size()), 2, 0, big.data()), 0);
    platform::SleepMillis(20 * round);
    pair.reset();  // the sanitizers watch for any thread left behind
  }
}

}  // namespace

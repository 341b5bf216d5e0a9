/*
 * Tests SendRateEstimate with a simulated millisecond clock, and TCPWinSock over the loopback
 * interface with net_test raw sockets as the far side. TestEndpoint stands in for an owner: it
 * queues bytes for GetSendData under its own mutex, records what OnReceived delivers and counts
 * OnReset calls. Because the I/O and listening threads run on their own, tests poll with WaitFor
 * rather than assume timing. Each listener is closed, or destroyed, before the accept targets it
 * may still touch.
 */
#include "net/tcp_endpoint.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <memory>
#include <mutex>
#include <string>

#include "net/net_test_util.h"

namespace {

using net_test::Bytes;
using net_test::RawSocket;
using net_test::WaitFor;

const MString kLoopback(u"127.0.0.1");

// Builds the byte form of a text so it can be compared with Received() or sent through a
// RawSocket.
Bytes Text(const std::string& text) { return Bytes(text.begin(), text.end()); }

// An endpoint whose owner records what arrives and sends what the test
// queues. Once `endAfterQueue` is set, an empty queue ends the connection.
class TestEndpoint : public TCPWinSock {
 public:
  // CloseForGood must run here, before mutex_, outgoing_ and received_ are destroyed, because the
  // I/O thread calls GetSendData and OnReceived, which use them.
  ~TestEndpoint() override { CloseForGood(); }

  // Appends under mutex_ because GetSendData drains the queue on the I/O thread; the I/O thread is
  // not woken, so the bytes go out on its next idle poll (IdleWaitMs, 10 ms by default).
  void Queue(const Bytes& bytes) {
    std::lock_guard<std::mutex> guard(mutex_);
    outgoing_.insert(outgoing_.end(), bytes.begin(), bytes.end());
  }
  // Returns a copy taken under the lock, so the caller never reads received_ while OnReceived
  // appends to it.
  Bytes Received() {
    std::lock_guard<std::mutex> guard(mutex_);
    return received_;
  }
  size_t ReceivedSize() {
    std::lock_guard<std::mutex> guard(mutex_);
    return received_.size();
  }

  // Looked at only when the queue is empty, so everything queued is handed out before the -1 that
  // ends the connection.
  std::atomic<bool> endAfterQueue{false};
  std::atomic<bool> alwaysFull{false};  // every call hands out a full chunk
  std::atomic<int> resets{0};
  // Counts every byte handed to the I/O thread; a count that stops growing shows the thread is
  // stuck in a send.
  std::atomic<int64_t> handedOut{0};

 protected:
  void OnReset() override { ++resets; }
  int32_t GetSendData(int32_t maxLength, unsigned char* buffer) override {
    // Skips mutex_ and the queue entirely and fills the whole chunk, so the I/O thread always has
    // data to send.
    if (alwaysFull) {
      std::memset(buffer, 0x55, static_cast<size_t>(maxLength));
      handedOut += maxLength;
      return maxLength;
    }
    std::lock_guard<std::mutex> guard(mutex_);
    if (outgoing_.empty()) return endAfterQueue ? -1 : 0;
    // n is the smaller of the queued count and maxLength; 300000 queued bytes with maxLength 65000
    // go out as four chunks of 65000 and one of 40000.
    const size_t n = outgoing_.size() < static_cast<size_t>(maxLength) ? outgoing_.size() : static_cast<size_t>(maxLength);
    std::copy(outgoing_.begin(), outgoing_.begin() + static_cast<long>(n), buffer);
    outgoing_.erase(outgoing_.begin(), outgoing_.begin() + static_cast<long>(n));
    handedOut += static_cast<int64_t>(n);
    return static_cast<int32_t>(n);
  }
  // Appends every delivered byte in order; the endpoint ignores the returned count.
  int32_t OnReceived(int32_t length, const unsigned char* data) override {
    std::lock_guard<std::mutex> guard(mutex_);
    received_.insert(received_.end(), data, data + length);
    return length;
  }

 private:
  std::mutex mutex_;
  std::deque<unsigned char> outgoing_;
  Bytes received_;
};

int64_t MillisSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
}

// ----------------------------------------------------------- rate estimate

TEST(SendRateEstimateTest, TheSpeedLimitIsInBytesPerSecond) {
  // An owner that always has a full chunk; a pass that sends takes 1 ms, a
  // pass held back by the limit pauses 10 ms. Over the second and third 20
  // seconds the bytes handed out settle within 10% of the limit.
  for (int32_t limit : {100000, 1000000, 5000000}) {
    SendRateEstimate estimate;
    int64_t sent_late = 0;
    // Each allowed pass hands out one full 65000-byte chunk and costs 1 ms; a refused pass waits
    // 10 ms, as the I/O thread's pause does.
    for (uint32_t now = 1; now < 60000;) {
      estimate.Update(now);
      if (estimate.Allows(limit)) {
        estimate.Add(TCPWinSock::kIoBufferSize);
        if (now >= 20000) sent_late += TCPWinSock::kIoBufferSize;
        now += 1;
      } else {
        now += 10;
      }
    }
    // Only bytes from 20000 ms to 60000 ms are counted, 40 seconds, so the first window's warm-up
    // is left out of the average.
    const double per_second = static_cast<double>(sent_late) / 40.0;
    EXPECT_GT(per_second, limit * 0.9) << limit;
    EXPECT_LT(per_second, limit * 1.1) << limit;
  }
}

TEST(SendRateEstimateTest, NoLimitAllowsEverything) {
  SendRateEstimate estimate;
  // The bytes are added before the first Update, so they land in the first window.
  estimate.Add(1'000'000'000);
  estimate.Update(1);
  // A limit of 0 or less allows sending whatever the estimate is, while 1000 bytes per second is
  // refused after a billion bytes.
  EXPECT_TRUE(estimate.Allows(0));
  EXPECT_FALSE(estimate.Allows(1000));
}

TEST(SendRateEstimateTest, ANewWindowStartsAfterTenSecondsAndTheTickMayWrap) {
  SendRateEstimate estimate;
  // start + 10000 wraps to 4999, so Update must measure elapsed time by unsigned difference: 4999
  // - start is 10000 modulo 2^32.
  const uint32_t start = 0xFFFFFFFFu - 5000;  // the millisecond tick wraps inside the window
  estimate.Update(start);
  estimate.Add(500000);
  estimate.Update(start + 10000);
  // After exactly 10000 ms a new window starts and the estimate becomes the finished window's
  // average: 500000 bytes / 10 s = 50000.
  EXPECT_FLOAT_EQ(estimate.Estimate(), 50000.0f);  // 500000 bytes in 10 s
  estimate.Update(start + 20000);
  // The next window saw no bytes, so the estimate falls back to 0.
  EXPECT_FLOAT_EQ(estimate.Estimate(), 0.0f);
}

// ----------------------------------------------------------------- connect

TEST(TcpEndpointTest, ConnectToAClosedPortFailsWithinTheTimeOut) {
  // Nothing listens on this port, so the connection attempt is refused; the time check allows 1000
  // ms beyond the time-out.
  const int port = RawSocket::FreePort();
  TestEndpoint endpoint;
  endpoint.connectTimeoutMs = 2000;
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(endpoint.Connect(kLoopback, port), 1);
  EXPECT_LT(MillisSince(start), 2000 + 1000);
  EXPECT_FALSE(endpoint.IsConnected());
}

TEST(TcpEndpointTest, ANameThatDoesNotResolveFailsAtOnce) {
  TestEndpoint endpoint;
  endpoint.connectTimeoutMs = 10000;
  // A label longer than DNS allows: the resolver refuses it without asking
  // any server.
  const std::string label(70, 'a');
  // The length passed is the label's 70 units plus the 8 of ".invalid", 78 in all.
  const MString host = MString::FromUnits(platform::Utf8ToUtf16(label + ".invalid").c_str(),
                                          static_cast<uint32_t>(label.size() + 8));
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(endpoint.Connect(host, 80), 1);
  EXPECT_LT(MillisSince(start), 10000);
  // An empty host cannot resolve either and also gives 1.
  EXPECT_EQ(endpoint.Connect(MString(u""), 80), 1);
  EXPECT_FALSE(endpoint.IsConnected());
}

TEST(TcpEndpointTest, AConnectionCarriesBytesBothWays) {
  RawSocket server = RawSocket::ListenOn(0);
  ASSERT_TRUE(server.Valid());
  TestEndpoint endpoint;
  ASSERT_EQ(endpoint.Connect(kLoopback, server.Port()), 0);
  EXPECT_TRUE(endpoint.IsConnected());
  RawSocket peer = server.Accept();
  ASSERT_TRUE(peer.Valid());

  // Bytes from the peer reach OnReceived through the I/O thread's receive side.
  ASSERT_TRUE(peer.SendAll(Text("hello")));
  ASSERT_TRUE(WaitFor([&] { return endpoint.ReceivedSize() >= 5; }));
  EXPECT_EQ(endpoint.Received(), Text("hello"));

  // 300000 bytes need several 65000-byte chunks, so this also checks that chunks reach the peer in
  // order and complete.
  const Bytes big = net_test::RandomBytes(300000, 1);
  endpoint.Queue(big);
  EXPECT_EQ(peer.Read(big.size()), big);
}

TEST(TcpEndpointTest, ConnectAgainAfterCloseStartsAFreshConnection) {
  RawSocket server = RawSocket::ListenOn(0);
  TestEndpoint endpoint;
  ASSERT_EQ(endpoint.Connect(kLoopback, server.Port()), 0);
  RawSocket first = server.Accept();
  // Close may end the peer's stream with an orderly end or a reset; either one counts.
  endpoint.Close();
  EXPECT_FALSE(endpoint.IsConnected());
  bool ended = false;
  bool reset = false;
  first.Read(1, &ended, &reset);
  EXPECT_TRUE(ended || reset);
  // Close calls OnReset, so the count is taken after it and compared once Connect has run.
  const int resets = endpoint.resets;

  ASSERT_EQ(endpoint.Connect(kLoopback, server.Port()), 0);
  EXPECT_EQ(endpoint.resets, resets + 1);  // Connect closes first
  RawSocket second = server.Accept();
  endpoint.Queue(Text("again"));
  EXPECT_EQ(second.Read(5), Text("again"));
}

TEST(TcpEndpointTest, PeerCloseEndsTheConnection) {
  RawSocket server = RawSocket::ListenOn(0);
  TestEndpoint endpoint;
  ASSERT_EQ(endpoint.Connect(kLoopback, server.Port()), 0);
  RawSocket peer = server.Accept();
  ASSERT_TRUE(peer.Valid());
  peer.Close();
  // The I/O thread notices the peer's end by itself; no call from the owner is needed.
  EXPECT_TRUE(WaitFor([&] { return !endpoint.IsConnected(); }));
  // Close finds nothing left to close but still drops the owner's state.
  const int resets = endpoint.resets;
  endpoint.Close();
  EXPECT_EQ(endpoint.resets, resets + 1);
}

TEST(TcpEndpointTest, ANegativeSendCountShutsTheConnectionDown) {
  RawSocket server = RawSocket::ListenOn(0);
  TestEndpoint endpoint;
  // Queued before Connect, so the I/O thread's first GetSendData gives "bye" and the next one
  // gives -1.
  endpoint.Queue(Text("bye"));
  endpoint.endAfterQueue = true;
  ASSERT_EQ(endpoint.Connect(kLoopback, server.Port()), 0);
  RawSocket peer = server.Accept();
  bool ended = false;
  bool reset = false;
  EXPECT_EQ(peer.Read(100, &ended, &reset), Text("bye"));
  EXPECT_TRUE(ended) << "the end of the stream, from the shutdown, comes before anything else";
  EXPECT_TRUE(WaitFor([&] { return !endpoint.IsConnected(); }));
}

TEST(TcpEndpointTest, CloseWhileTheIoThreadIsBusySendingEndsIt) {
  RawSocket server = RawSocket::ListenOn(0);
  auto endpoint = std::make_unique<TestEndpoint>();
  endpoint->alwaysFull = true;
  ASSERT_EQ(endpoint->Connect(kLoopback, server.Port()), 0);
  RawSocket peer = server.Accept();  // never reads: the socket fills up
  // handedOut staying the same for 50 ms means the I/O thread is held in a send because the peer's
  // receive buffer is full.
  ASSERT_TRUE(WaitFor([&] {
    const int64_t before = endpoint->handedOut;
    platform::SleepMillis(50);
    return before > 0 && endpoint->handedOut == before;
  }));
  const auto start = std::chrono::steady_clock::now();
  endpoint->Close();
  // Close has to end the blocked send within a second, not wait for the peer to read.
  EXPECT_LT(MillisSince(start), 1000);
  EXPECT_FALSE(endpoint->IsConnected());
  // And the same through the destructor.
  ASSERT_EQ(endpoint->Connect(kLoopback, server.Port()), 0);
  RawSocket peer2 = server.Accept();
  ASSERT_TRUE(WaitFor([&] { return endpoint->handedOut > 0; }));
  endpoint.reset();
}

// ------------------------------------------------------------------ listen

TEST(TcpEndpointTest, ListeningTwiceOnOnePortKeepsEverything) {
  const int port = RawSocket::FreePort();
  TestEndpoint listener;
  listener.listenHost = "127.0.0.1";
  ASSERT_TRUE(listener.Listen(port));
  EXPECT_TRUE(listener.IsListening());
  EXPECT_EQ(listener.ListeningPort(), port);
  // A client accepted into the listener itself (its default target).
  RawSocket client = RawSocket::ConnectTo(port);
  ASSERT_TRUE(client.Valid());
  ASSERT_TRUE(WaitFor([&] { return listener.IsConnected(); }));
  const int resets = listener.resets;

  // Listen on the port already in use returns true without closing anything: no OnReset, and the
  // accepted connection still carries data.
  EXPECT_TRUE(listener.Listen(port));
  EXPECT_TRUE(listener.IsListening());
  EXPECT_TRUE(listener.IsConnected());
  EXPECT_EQ(listener.resets, resets);
  listener.Queue(Text("still"));
  EXPECT_EQ(client.Read(5), Text("still"));
}

TEST(TcpEndpointTest, ListeningOnAPortAnotherSocketHoldsFails) {
  RawSocket holder = RawSocket::ListenOn(0);
  ASSERT_TRUE(holder.Valid());
  TestEndpoint listener;
  listener.listenHost = "127.0.0.1";
  const auto start = std::chrono::steady_clock::now();
  // The bind fails, and Listen must report that quickly rather than keep retrying.
  EXPECT_FALSE(listener.Listen(holder.Port()));
  EXPECT_LT(MillisSince(start), 1500);
  EXPECT_FALSE(listener.IsListening());
}

TEST(TcpEndpointTest, ListeningOnAnotherPortClosesTheFirst) {
  TestEndpoint listener;
  listener.listenHost = "127.0.0.1";
  ASSERT_TRUE(listener.Listen(0));
  const int first = listener.ListeningPort();
  const int second = RawSocket::FreePort();
  ASSERT_TRUE(listener.Listen(second));
  EXPECT_EQ(listener.ListeningPort(), second);
  // Listening on another port closes the first listening socket, so nothing answers there any
  // more.
  EXPECT_FALSE(RawSocket::ConnectTo(first).Valid());
  listener.Close();
  EXPECT_FALSE(listener.IsListening());
  EXPECT_FALSE(RawSocket::ConnectTo(second).Valid());
}

TEST(TcpEndpointTest, ASecondClientWaitsInTheBacklogUntilTheTargetIsReplaced) {
  TestEndpoint listener;
  listener.listenHost = "127.0.0.1";
  TestEndpoint first_target;
  TestEndpoint second_target;
  std::atomic<int> accepted{0};
  // Set before Listen, so the first client goes to first_target, not to the listener itself.
  listener.acceptTarget = &first_target;
  listener.onClientAccepted = [&accepted, &listener](TCPWinSock* from) {
    EXPECT_EQ(from, &listener);
    ++accepted;
  };
  ASSERT_TRUE(listener.Listen(0));
  const int port = listener.ListeningPort();

  RawSocket a = RawSocket::ConnectTo(port);
  ASSERT_TRUE(a.Valid());
  ASSERT_TRUE(WaitFor([&] { return accepted == 1; }));  // called once the target's thread runs
  EXPECT_TRUE(first_target.IsConnected());

  RawSocket b = RawSocket::ConnectTo(port);  // completes in the backlog
  ASSERT_TRUE(b.Valid());
  ASSERT_TRUE(a.SendAll(Text("A")));
  ASSERT_TRUE(b.SendAll(Text("B")));
  ASSERT_TRUE(WaitFor([&] { return first_target.ReceivedSize() == 1; }));
  platform::SleepMillis(200);  // a few of the listener's polls
  // While first_target holds a live connection the listener accepts nothing more, so b stays in
  // the backlog and the handler does not run again.
  EXPECT_EQ(accepted, 1);
  EXPECT_FALSE(second_target.IsConnected());
  // The listener never received a connection itself, because acceptTarget no longer points to it.
  EXPECT_FALSE(listener.IsConnected());

  // Pointing the listener at a free target is enough; the waiting client b is accepted on a later
  // poll.
  listener.acceptTarget = &second_target;
  ASSERT_TRUE(WaitFor([&] { return second_target.ReceivedSize() == 1; }));
  EXPECT_TRUE(WaitFor([&] { return accepted == 2; }));
  EXPECT_EQ(first_target.Received(), Text("A"));
  EXPECT_EQ(second_target.Received(), Text("B"));
  listener.Close();
  EXPECT_TRUE(second_target.IsConnected()) << "accepted connections outlive the listener";
}

TEST(TcpEndpointTest, TheAcceptHandlerHandsOutTheNextTarget) {
  TestEndpoint listener;
  listener.listenHost = "127.0.0.1";
  std::vector<std::unique_ptr<TestEndpoint>> targets;
  for (int i = 0; i < 4; ++i) targets.push_back(std::make_unique<TestEndpoint>());
  std::atomic<int> next{0};
  listener.acceptTarget = targets[0].get();
  listener.onClientAccepted = [&](TCPWinSock* from) {
    const int n = ++next;
    // Runs on the listening thread after each accept: after the third client, next is 3 and
    // targets[3] becomes the target, but no fourth client comes; nullptr would be set only after a
    // fourth.
    from->acceptTarget = n < 4 ? targets[static_cast<size_t>(n)].get() : nullptr;
  };
  ASSERT_TRUE(listener.Listen(0));
  std::vector<RawSocket> clients;
  for (int i = 0; i < 3; ++i) {
    clients.push_back(RawSocket::ConnectTo(listener.ListeningPort()));
    // Client i sends the digit '0' + i, so target i receiving that digit shows clients were
    // accepted in connection order.
    ASSERT_TRUE(clients.back().SendAll(Bytes{static_cast<uint8_t>('0' + i)}));
  }
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(WaitFor([&] { return targets[static_cast<size_t>(i)]->ReceivedSize() == 1; })) << i;
    EXPECT_EQ(targets[static_cast<size_t>(i)]->Received(), Bytes{static_cast<uint8_t>('0' + i)});
  }
  EXPECT_FALSE(targets[3]->IsConnected());
  // targets is declared after listener, so it is destroyed first; closing here stops the listening
  // thread before any target goes away.
  listener.Close();  // before the targets go
}

TEST(TcpEndpointTest, AnAcceptTargetWhoseConnectionEndedTakesNoFurtherClient) {
  TestEndpoint listener;
  listener.listenHost = "127.0.0.1";
  TestEndpoint target;
  listener.acceptTarget = &target;
  ASSERT_TRUE(listener.Listen(0));
  {
    RawSocket a = RawSocket::ConnectTo(listener.ListeningPort());
    ASSERT_TRUE(WaitFor([&] { return target.IsConnected(); }));
  }
  ASSERT_TRUE(WaitFor([&] { return !target.IsConnected(); }));
  RawSocket b = RawSocket::ConnectTo(listener.ListeningPort());
  ASSERT_TRUE(b.SendAll(Text("x")));
  platform::SleepMillis(200);
  // A target whose connection has ended is not given b: after 200 ms it is still unconnected and
  // has received nothing.
  EXPECT_FALSE(target.IsConnected());
  EXPECT_EQ(target.ReceivedSize(), 0u);
  listener.Close();
}

TEST(TcpEndpointTest, DestroyingAListenerEndsItsThreads) {
  auto listener = std::make_unique<TestEndpoint>();
  listener->listenHost = "127.0.0.1";
  ASSERT_TRUE(listener->Listen(0));
  const int port = listener->ListeningPort();
  RawSocket client = RawSocket::ConnectTo(port);
  ASSERT_TRUE(WaitFor([&] { return listener->IsConnected(); }));
  // The destructor ends the I/O thread, which closes the client's connection, and the listening
  // thread, which frees the port.
  listener.reset();
  bool ended = false;
  bool reset = false;
  client.Read(1, &ended, &reset);
  EXPECT_TRUE(ended || reset);
  EXPECT_FALSE(RawSocket::ConnectTo(port).Valid());
}

}  // namespace

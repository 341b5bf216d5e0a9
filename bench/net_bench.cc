// Network transport benchmarks, each next to the reference it is judged by,
// measured in the same run:
//   Engine/*      Send -> GetSendData -> OnReceived -> Receive in memory, for
//                 500,000-byte messages of source text and of random bytes;
//                 references: bare LZO1X-1 compress + decompress of the same
//                 text, and memcpy of the random bytes.
//   Loopback/*    a channel pair over 127.0.0.1 without a limit against a raw
//                 TCP stream between two threads; MB/s and CPU ms per MB.
//   SpeedLimit    bytes handed to send per second over 20 s with speedLimit
//                 100000 (bytes per second).
//   IdleCpu       the CPU one connected, idle channel pair takes over 30 s.
// Build with CMAKE_BUILD_TYPE=Release for figures worth comparing.
#include <benchmark/benchmark.h>
#include <lzo/lzo1x.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <thread>
#include <vector>

#include "net/channel.h"
#include "net/net_test_util.h"
#include "net/split_buffer.h"

namespace {

using net_test::Bytes;
using net_test::RawSocket;

constexpr size_t kMessageSize = 500000;

// 500,000 bytes of this project's own sources.
const Bytes& SourceText() {
  static const Bytes text = [] {
    Bytes all;
    const std::filesystem::path root = std::filesystem::path(__FILE__).parent_path().parent_path();
    while (all.size() < kMessageSize) {
      const size_t before = all.size();
      for (const char* folder : {"net", "foundation", "runtime", "platform"}) {
        std::error_code error;
        for (const auto& entry : std::filesystem::directory_iterator(root / folder, error)) {
          const auto ext = entry.path().extension();
          if (ext != ".cc" && ext != ".h") continue;
          std::ifstream in(entry.path(), std::ios::binary);
          all.insert(all.end(), std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        }
      }
      if (all.size() == before) all = net_test::TextBytes(kMessageSize, 1);  // sources not found
    }
    all.resize(kMessageSize);
    return all;
  }();
  return text;
}

const Bytes& RandomMessage() {
  static const Bytes bytes = net_test::RandomBytes(kMessageSize, 3);
  return bytes;
}

double CpuSeconds() { return static_cast<double>(std::clock()) / CLOCKS_PER_SEC; }

// ------------------------------------------------------------ in memory

void EngineRoundTrip(benchmark::State& state, const Bytes& message) {
  MSplitBuffer a;
  MSplitBuffer b;
  a.SetMaxFragment(21666);
  b.SetMaxFragment(21666);
  std::vector<unsigned char> chunk(65000);
  for (auto _ : state) {
    a.Send(static_cast<int32_t>(message.size()), 2, 0, message.data());
    MsbBody* body = nullptr;
    while (body == nullptr) {
      const int32_t n = a.GetSendData(65000, chunk.data());
      if (n > 0) b.OnReceived(n, chunk.data());
      const int32_t r = b.GetSendData(65000, chunk.data());
      if (r > 0) a.OnReceived(r, chunk.data());
      body = b.Receive(nullptr);
    }
    if (body->Count() != static_cast<int32_t>(message.size())) state.SkipWithError("wrong size");
    b.Release(body);
  }
  // Reports still in flight for the last message.
  net_test::Pump(a, b);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(message.size()));
}

void BM_Engine_SourceText(benchmark::State& state) { EngineRoundTrip(state, SourceText()); }
void BM_Engine_Random(benchmark::State& state) { EngineRoundTrip(state, RandomMessage()); }

void BM_Reference_LzoCompressDecompress(benchmark::State& state) {
  const Bytes& text = SourceText();
  lzo_init();
  std::vector<unsigned char> work(LZO1X_1_MEM_COMPRESS);
  std::vector<unsigned char> packed(text.size() + text.size() / 16 + 100);
  std::vector<unsigned char> plain(text.size());
  for (auto _ : state) {
    lzo_uint packed_length = 0;
    lzo1x_1_compress(text.data(), text.size(), packed.data(), &packed_length, work.data());
    lzo_uint plain_length = plain.size();
    lzo1x_decompress_safe(packed.data(), packed_length, plain.data(), &plain_length, nullptr);
    benchmark::DoNotOptimize(plain.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(text.size()));
}

void BM_Reference_Memcpy(benchmark::State& state) {
  const Bytes& bytes = RandomMessage();
  std::vector<unsigned char> copy(bytes.size());
  for (auto _ : state) {
    std::memcpy(copy.data(), bytes.data(), bytes.size());
    benchmark::DoNotOptimize(copy.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(bytes.size()));
}

// ------------------------------------------------------------- loopback

// A listener and two channels joined over 127.0.0.1.
struct ChannelPair {
  WinSockSplitBuffer server;
  WinSockSplitBuffer client;
  TCPWinSock listener;
  bool ok = false;

  ChannelPair() {
    listener.listenHost = "127.0.0.1";
    listener.acceptTarget = &server;
    ok = listener.Listen(0) && client.Connect(MString(u"127.0.0.1"), listener.ListeningPort()) == 0 &&
         net_test::WaitFor([this] { return server.IsConnected(); });
    listener.acceptTarget = nullptr;
  }
};

void BM_Loopback_Channel(benchmark::State& state) {
  // The consumer sleeps until a message is complete, as the raw reader
  // sleeps in poll(). Declared before the pair, which must go first.
  std::mutex mutex;
  std::condition_variable complete;
  ChannelPair pair;
  if (!pair.ok) {
    state.SkipWithError("no connection");
    return;
  }
  const Bytes& message = RandomMessage();
  pair.server.SetCompleteCallback([&](MSplitBuffer*) {
    std::lock_guard<std::mutex> guard(mutex);
    complete.notify_one();
  });
  int64_t delivered = 0;
  const double cpu_before = CpuSeconds();
  for (auto _ : state) {
    // Keep a few messages unacknowledged, as a busy client would, and take
    // one as it completes.
    MsbBody* body;
    while ((body = pair.server.Receive(nullptr)) == nullptr) {
      while (pair.client.PendingCount(1) < 4 * static_cast<int64_t>(kMessageSize)) {
        pair.client.Send(static_cast<int32_t>(message.size()), 2, 0, message.data());
      }
      std::unique_lock<std::mutex> lock(mutex);
      complete.wait_for(lock, std::chrono::milliseconds(1));
    }
    delivered += body->Count();
    pair.server.Release(body);
  }
  const double cpu = CpuSeconds() - cpu_before;
  state.SetBytesProcessed(delivered);
  state.counters["cpu_ms_per_MB"] = cpu * 1000.0 / (static_cast<double>(delivered) / 1e6);
}

void BM_Loopback_RawTcp(benchmark::State& state) {
  RawSocket server = RawSocket::ListenOn(0);
  RawSocket writer = RawSocket::ConnectTo(server.Port());
  RawSocket reader = server.Accept();
  if (!writer.Valid() || !reader.Valid()) {
    state.SkipWithError("no connection");
    return;
  }
  const Bytes& message = RandomMessage();
  std::atomic<bool> stop{false};
  std::thread sender([&] {
    while (!stop && writer.SendAll(message)) {
    }
  });
  int64_t delivered = 0;
  const double cpu_before = CpuSeconds();
  for (auto _ : state) {
    const Bytes got = reader.Read(message.size());
    delivered += static_cast<int64_t>(got.size());
  }
  const double cpu = CpuSeconds() - cpu_before;
  stop = true;
  reader.Close();
  sender.join();
  state.SetBytesProcessed(delivered);
  state.counters["cpu_ms_per_MB"] = cpu * 1000.0 / (static_cast<double>(delivered) / 1e6);
}

// -------------------------------------------------------------- limits

// Counts the bytes its I/O thread hands to the socket.
class CountingChannel : public WinSockSplitBuffer {
 public:
  ~CountingChannel() override { CloseForGood(); }
  int32_t GetSendData(int32_t maxLength, unsigned char* buffer) override {
    const int32_t n = WinSockSplitBuffer::GetSendData(maxLength, buffer);
    if (n > 0) handedOut += n;
    return n;
  }
  std::atomic<int64_t> handedOut{0};
};

void BM_SpeedLimit(benchmark::State& state) {
  WinSockSplitBuffer server;
  CountingChannel client;
  TCPWinSock listener;
  listener.listenHost = "127.0.0.1";
  listener.acceptTarget = &server;
  client.speedLimit = 100000;
  if (!listener.Listen(0) || client.Connect(MString(u"127.0.0.1"), listener.ListeningPort()) != 0) {
    state.SkipWithError("no connection");
    return;
  }
  const Bytes& message = RandomMessage();
  for (auto _ : state) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < end) {
      if (client.PendingCount(1) < 2 * static_cast<int64_t>(kMessageSize)) {
        client.Send(static_cast<int32_t>(message.size()), 2, 0, message.data());
      }
      while (MsbBody* body = server.Receive(nullptr)) server.Release(body);
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
  state.counters["bytes_per_second"] = static_cast<double>(client.handedOut) / 20.0;
  state.counters["limit"] = 100000;
  listener.Close();
}

void BM_IdleCpu(benchmark::State& state) {
  ChannelPair pair;
  if (!pair.ok) {
    state.SkipWithError("no connection");
    return;
  }
  double cpu = 0;
  for (auto _ : state) {
    const double before = CpuSeconds();
    std::this_thread::sleep_for(std::chrono::seconds(30));
    cpu = CpuSeconds() - before;
  }
  state.counters["cpu_percent_of_a_core"] = cpu / 30.0 * 100.0;
  state.counters["io_passes"] = static_cast<double>(pair.client.IoPasses() + pair.server.IoPasses());
}

}  // namespace

BENCHMARK(BM_Engine_SourceText)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Reference_LzoCompressDecompress)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Engine_Random)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Reference_Memcpy)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Loopback_Channel)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3.0);
BENCHMARK(BM_Loopback_RawTcp)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3.0);
BENCHMARK(BM_SpeedLimit)->Unit(benchmark::kSecond)->UseRealTime()->Iterations(1);
BENCHMARK(BM_IdleCpu)->Unit(benchmark::kSecond)->UseRealTime()->Iterations(1);

BENCHMARK_MAIN();

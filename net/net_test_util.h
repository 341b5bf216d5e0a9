// Helpers shared by the network tests: byte vectors in and out of queues and
// engines, and a frame listing of a captured byte stream.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "foundation/queues.h"
#include "net/split_buffer.h"
#include "net/split_buffer_format.h"
#include "platform/platform.h"
#include "platform/sockets.h"

namespace net_test {

using Bytes = std::vector<uint8_t>;

inline Bytes QueueBytes(MQueue& queue) {
  MAutoLock guard(queue.Lock());
  const unsigned char* data = queue.Data();
  return data == nullptr ? Bytes() : Bytes(data, data + queue.Size());
}

inline void PutBytes(MQueue& queue, const Bytes& bytes) {
  if (!bytes.empty()) queue.Put(bytes.data(), static_cast<int32_t>(bytes.size()), true);
}

inline Bytes RandomBytes(size_t n, uint32_t seed) {
  std::mt19937 random(seed);
  Bytes bytes(n);
  for (auto& b : bytes) b = static_cast<uint8_t>(random());
  return bytes;
}

// Text-like bytes that LZO compresses well.
inline Bytes TextBytes(size_t n, uint32_t seed) {
  static const char* const kWords[] = {"backup ", "server ", "file ", "part ", "index ", "pack ",
                                       "folder ", "change ", "offset ", "size\n"};
  std::mt19937 random(seed);
  Bytes bytes;
  bytes.reserve(n);
  while (bytes.size() < n) {
    const char* word = kWords[random() % 10];
    for (const char* c = word; *c != '\0' && bytes.size() < n; ++c) bytes.push_back(static_cast<uint8_t>(*c));
  }
  return bytes;
}

// What one GetSendData call hands out (the engine frames within its window
// once per call).
inline Bytes SendDataOnce(MSplitBuffer& engine) {
  Bytes chunk(65000);
  const int32_t n = engine.GetSendData(65000, chunk.data());
  chunk.resize(n > 0 ? static_cast<size_t>(n) : 0);
  return chunk;
}

// Everything the engine has to send, calling GetSendData until it has
// nothing more (each call frames at least one fragment when one is unsent).
inline Bytes DrainSendData(MSplitBuffer& engine) {
  Bytes all;
  unsigned char chunk[65000];
  for (;;) {
    const int32_t n = engine.GetSendData(sizeof(chunk), chunk);
    if (n <= 0) break;
    all.insert(all.end(), chunk, chunk + n);
  }
  return all;
}

inline void Feed(MSplitBuffer& engine, const Bytes& bytes) {
  if (!bytes.empty()) engine.OnReceived(static_cast<int32_t>(bytes.size()), bytes.data());
}

// Moves bytes both ways until neither side has anything left to say.
inline void Pump(MSplitBuffer& a, MSplitBuffer& b) {
  for (int round = 0; round < 10000; ++round) {
    const Bytes ab = DrainSendData(a);
    Feed(b, ab);
    const Bytes ba = DrainSendData(b);
    Feed(a, ba);
    if (ab.empty() && ba.empty()) return;
  }
}

// One frame of a captured stream.
struct Frame {
  MsbFrameKind kind = MsbFrameKind::kNone;
  uint8_t type = 0;
  int64_t index = 0;
  int64_t id = 0;
  int64_t size = 0;  // fragments only, with its sign
  Bytes data;
  int16_t checksum = 0;
  size_t offset = 0;  // where the frame's marker starts in the stream
};

// Lists the frames of a stream that holds nothing but whole frames.
inline std::vector<Frame> ParseFrames(const Bytes& stream) {
  std::vector<Frame> frames;
  MQueue queue;
  PutBytes(queue, stream);
  for (;;) {
    const size_t offset = stream.size() - static_cast<size_t>(queue.Size());
    MsbFragment fragment;
    MsbReport report;
    const MsbFrameKind kind = MsbTakeFrame(queue, 65000, fragment, report);
    if (kind == MsbFrameKind::kNone) break;
    Frame frame;
    frame.kind = kind;
    frame.offset = offset;
    if (kind == MsbFrameKind::kFragment) {
      frame.type = fragment.type;
      frame.index = fragment.index.ToInt64();
      frame.id = fragment.packetId.ToInt64();
      frame.size = fragment.size.ToInt64();
      frame.checksum = fragment.checksum;
      frame.data.assign(fragment.data.Data(), fragment.data.Data() + fragment.DataSize());
    } else {
      frame.type = report.type;
      frame.index = report.index.ToInt64();
      frame.id = report.packetId.ToInt64();
    }
    frames.push_back(std::move(frame));
  }
  return frames;
}

// The fragment frames of a stream as "id:index" texts, in order.
inline std::vector<std::string> FragmentOrder(const Bytes& stream) {
  std::vector<std::string> order;
  for (const Frame& frame : ParseFrames(stream)) {
    if (frame.kind == MsbFrameKind::kFragment) order.push_back(std::to_string(frame.id) + ":" + std::to_string(frame.index));
  }
  return order;
}

// ------------------------------------------------------------ raw sockets

// A plain socket on 127.0.0.1 for playing the other end of a connection.
class RawSocket {
 public:
  RawSocket() = default;
  explicit RawSocket(platform::SocketHandle socket) : socket_(socket) {}
  RawSocket(RawSocket&& other) noexcept : socket_(other.socket_) { other.socket_ = platform::kNoSocket; }
  RawSocket& operator=(RawSocket&& other) noexcept {
    std::swap(socket_, other.socket_);
    return *this;
  }
  ~RawSocket() { Close(); }

  // Listens on 127.0.0.1 at the port (0: a free one).
  static RawSocket ListenOn(int port) {
    std::vector<platform::SocketAddress> addresses;
    if (!platform::ResolveTcp4("127.0.0.1", port, true, addresses)) return RawSocket();
    RawSocket raw(platform::CreateTcpSocket());
    if (!platform::Bind(raw.socket_, addresses.front()) || !platform::Listen(raw.socket_)) raw.Close();
    return raw;
  }
  // Connects to 127.0.0.1:port, waiting up to 5 s.
  static RawSocket ConnectTo(int port) {
    std::vector<platform::SocketAddress> addresses;
    if (!platform::ResolveTcp4("127.0.0.1", port, false, addresses)) return RawSocket();
    RawSocket raw(platform::CreateTcpSocket());
    const platform::ConnectStart start = platform::StartConnect(raw.socket_, addresses.front());
    if (start == platform::ConnectStart::kInProgress) {
      const int ready = platform::WaitReady(raw.socket_, platform::kWritable, nullptr, 5000);
      if (ready <= 0 || !platform::ConnectSucceeded(raw.socket_)) raw.Close();
    } else if (start == platform::ConnectStart::kFailed) {
      raw.Close();
    }
    return raw;
  }
  // A free port of 127.0.0.1 at the moment of asking.
  static int FreePort() {
    RawSocket probe = ListenOn(0);
    return probe.Port();
  }

  bool Valid() const { return socket_ != platform::kNoSocket; }
  int Port() const { return platform::LocalPort(socket_); }
  platform::SocketHandle Handle() const { return socket_; }
  void Close() {
    platform::CloseSocket(socket_);
    socket_ = platform::kNoSocket;
  }

  // Accepts a waiting connection, waiting up to 5 s.
  RawSocket Accept() {
    if (platform::WaitReady(socket_, platform::kReadable, nullptr, 5000) <= 0) return RawSocket();
    return RawSocket(platform::Accept(socket_));
  }
  bool SendAll(const Bytes& bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
      const int64_t n = platform::SocketSend(socket_, bytes.data() + done, static_cast<int64_t>(bytes.size() - done));
      if (n > 0) {
        done += static_cast<size_t>(n);
      } else if (n == platform::kSocketWouldBlock) {
        if (platform::WaitReady(socket_, platform::kWritable, nullptr, 5000) <= 0) return false;
      } else {
        return false;
      }
    }
    return true;
  }
  // Reads until `count` bytes came, the stream ended, or 5 s passed
  // without a byte. `ended` tells whether the peer's end was seen (0 bytes
  // read), `reset` whether the connection was broken.
  Bytes Read(size_t count, bool* ended = nullptr, bool* reset = nullptr) {
    Bytes got;
    unsigned char chunk[65536];
    while (got.size() < count) {
      const int64_t n = platform::SocketReceive(socket_, chunk, sizeof(chunk) < count - got.size() ? sizeof(chunk) : count - got.size());
      if (n > 0) {
        got.insert(got.end(), chunk, chunk + n);
      } else if (n == 0) {
        if (ended != nullptr) *ended = true;
        break;
      } else if (n == platform::kSocketWouldBlock) {
        if (platform::WaitReady(socket_, platform::kReadable, nullptr, 5000) <= 0) break;
      } else {
        if (reset != nullptr) *reset = true;
        break;
      }
    }
    return got;
  }

 private:
  platform::SocketHandle socket_ = platform::kNoSocket;
};

// Waits up to timeoutMs for the condition, polling every millisecond.
inline bool WaitFor(const std::function<bool()>& condition, int timeoutMs = 10000) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (!condition()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    platform::SleepMillis(1);
  }
  return true;
}

}  // namespace net_test

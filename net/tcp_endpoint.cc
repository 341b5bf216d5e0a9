#include "net/tcp_endpoint.h"

#include <utility>
#include <vector>

#include "platform/platform.h"

namespace {

using platform::kNoSocket;
using platform::SocketHandle;

// How long a connection attempt waits at a time before it looks at the
// stop flag again.
constexpr int kConnectSliceMs = 100;
// How long a send that cannot go on waits for the socket before it looks
// at the stop flag again (Close also wakes it at once).
constexpr int kSendWaitMs = 100;
// The pause of a pass held back by the speed limit.
constexpr int kLimitedPauseMs = 10;
// The pause of the listener when a connection waits but no target takes it.
constexpr int kNoTargetPauseMs = 50;
// How long Close waits for the I/O thread before it asks it to stop.
constexpr int kIoThreadWaitMs = 1000;
// How long Listen waits for the listening thread's set-up.
constexpr int kListenSetUpWaitMs = 1000;

}  // namespace

// ------------------------------------------------------------- rate estimate

void SendRateEstimate::Update(uint32_t nowMs) {
  const uint32_t elapsed = nowMs - windowStartMs_;
  if (elapsed >= kWindowMs) {
    estimate_ = static_cast<float>(static_cast<double>(windowBytes_) / (elapsed * 0.001));
    windowStartMs_ = nowMs;
    windowBytes_ = 0;
  } else if (elapsed > 0) {
    // The weight of the previous estimate falls from 1 to 0 as the window
    // fills, so a new window does not start from nothing.
    const float weight = static_cast<float>((kWindowMs - elapsed) * 0.0001);
    const float average = static_cast<float>(static_cast<double>(windowBytes_) / (elapsed * 0.001));
    estimate_ = (1.0f - weight) * average + weight * estimate_;
  }
}

// ------------------------------------------------------------------ endpoint

TCPWinSock::TCPWinSock() : acceptTarget(this) {}

TCPWinSock::~TCPWinSock() { CloseForGood(); }

void TCPWinSock::CloseForGood() {
  closing_ = true;
  stopFlag_ = true;
  Close();
}

uint32_t TCPWinSock::NowMs() { return static_cast<uint32_t>(platform::MonotonicMicros() / 1000.0); }

bool TCPWinSock::IsConnected() const { return sock_ != kNoSocket && !closing_; }

bool TCPWinSock::IsListening() const { return listenSock_ != kNoSocket && !closing_; }

int TCPWinSock::ListeningPort() const { return platform::LocalPort(listenSock_); }

std::string TCPWinSock::PeerAddress() const { return platform::PeerAddressText(sock_); }

void TCPWinSock::Close() {
  std::unique_ptr<MThread> io;
  std::unique_ptr<MThread> listener;
  {
    // Setting the flag under the mutex that guards thread starts means no
    // thread can start between here and the end of Close.
    std::lock_guard<std::mutex> guard(threadsMutex_);
    stopFlag_ = true;
    io = std::move(ioThread_);
    listener = std::move(listenThread_);
  }
  ioWake_.Signal();
  listenWake_.Signal();

  const uint32_t me = platform::CurrentThreadId();
  const bool io_is_me = io && io->ThreadId() == me;
  const bool listener_is_me = listener && listener->ThreadId() == me;
  if (io && !io_is_me) {
    if (!io->Wait(kIoThreadWaitMs)) {
      io->RequestStop();
      io->Wait(-1);
    }
    io.reset();
    ioRunning_ = false;
  }
  if (listener && !listener_is_me) {
    const int wait_ms = connectTimeoutMs + 1000;
    if (!listener->Wait(wait_ms)) {
      listener->RequestStop();
      listener->Wait(-1);
    }
    listener.reset();
  }
  if (io_is_me || listener_is_me) {
    // Called from a callback on one of the endpoint's own threads: it cannot
    // wait for itself. It ends when the callback returns (its socket is
    // closed below); the record waits for the next Close or the destructor.
    std::lock_guard<std::mutex> guard(threadsMutex_);
    if (io_is_me) ioThread_ = std::move(io);
    if (listener_is_me) listenThread_ = std::move(listener);
  }

  MAutoLockW guard(lock_);
  const SocketHandle listening = listenSock_.exchange(kNoSocket);
  if (listening != kNoSocket) platform::CloseSocket(listening);
  const SocketHandle connected = sock_.exchange(kNoSocket);
  if (connected != kNoSocket) platform::CloseSocket(connected);
  OnReset();
  stopFlag_ = closing_.load();
}

int TCPWinSock::Connect(const MString& host, int port) {
  if (closing_) return 1;
  Close();
  MAutoLockW guard(lock_);
  stopFlag_ = closing_.load();

  std::vector<platform::SocketAddress> addresses;
  if (!platform::ResolveTcp4(platform::Utf16ToUtf8(host.View()), port, false, addresses)) return 1;

  SocketHandle taken = kNoSocket;
  for (const platform::SocketAddress& address : addresses) {
    if (stopFlag_) break;
    const SocketHandle socket = platform::CreateTcpSocket();
    if (socket == kNoSocket) return 1;  // the remaining addresses are not tried
    platform::SetAbortOnClose(socket);
    const platform::ConnectStart start = platform::StartConnect(socket, address);
    if (start == platform::ConnectStart::kConnected) {
      taken = socket;
      break;
    }
    bool connected = false;
    if (start == platform::ConnectStart::kInProgress) {
      const uint32_t began = NowMs();
      while (!stopFlag_) {
        const uint32_t elapsed = NowMs() - began;
        const int32_t limit = connectTimeoutMs;
        if (elapsed >= static_cast<uint32_t>(limit < 0 ? 0 : limit)) break;
        const uint32_t left = static_cast<uint32_t>(limit) - elapsed;
        const int slice = left < static_cast<uint32_t>(kConnectSliceMs) ? static_cast<int>(left) : kConnectSliceMs;
        const int ready = platform::WaitReady(socket, platform::kWritable, nullptr, slice);
        if (ready < 0) break;
        if ((ready & (platform::kWritable | platform::kBroken)) != 0) {
          connected = platform::ConnectSucceeded(socket);
          break;
        }
      }
    }
    if (connected) {
      taken = socket;
      break;
    }
    platform::CloseSocket(socket);
  }
  if (taken == kNoSocket) return 1;
  platform::SetNoDelay(taken);
  sock_ = taken;
  if (StartIoThread()) return 0;
  // A Close from another thread got in first.
  sock_ = kNoSocket;
  platform::CloseSocket(taken);
  return 1;
}

bool TCPWinSock::StartIoThread() {
  std::unique_ptr<MThread> finished;
  {
    std::lock_guard<std::mutex> guard(threadsMutex_);
    if (stopFlag_ || sock_ == kNoSocket) return false;
    // A thread of an earlier connection that ended by itself.
    finished = std::move(ioThread_);
  }
  if (finished) {
    finished->Wait(-1);
    finished.reset();
  }
  MThread* started = nullptr;
  {
    std::lock_guard<std::mutex> guard(threadsMutex_);
    if (stopFlag_ || sock_ == kNoSocket) return false;
    auto thread = std::make_unique<MThread>();
    if (!thread->Start(this, &TCPWinSock::IoThreadRoutine, false)) return false;
    started = thread.get();
    ioThread_ = std::move(thread);
  }
  // Until the thread runs, the socket went, or the endpoint is stopping.
  while (!ioRunning_ && sock_ != kNoSocket && !stopFlag_ && !started->Finished()) platform::SleepMillis(1);
  return true;
}

int32_t TCPWinSock::IoThreadRoutine(void* endpoint) { return static_cast<TCPWinSock*>(endpoint)->IoThreadProc(); }

int32_t TCPWinSock::ListenThreadRoutine(void* endpoint) {
  return static_cast<TCPWinSock*>(endpoint)->ListenThreadProc();
}

bool TCPWinSock::ReceiveAll(SocketHandle socket, bool& moved) {
  for (;;) {
    if (stopFlag_ || MThread::StopRequested()) return true;
    const int64_t got = platform::SocketReceive(socket, recvBuffer_.Data(), kIoBufferSize);
    if (got > 0) {
      OnReceived(static_cast<int32_t>(got), recvBuffer_.Data());
      moved = true;
      continue;
    }
    return got == platform::kSocketWouldBlock;  // 0: the peer closed; or an error
  }
}

bool TCPWinSock::SendChunk(SocketHandle socket, int32_t n, bool& peerGone) {
  const unsigned char* next = ioBuffer_.Data();
  int64_t left = n;
  while (left > 0) {
    if (stopFlag_ || MThread::StopRequested()) return false;
    const int64_t sent = platform::SocketSend(socket, next, left);
    if (sent > 0) {
      next += sent;
      left -= sent;
      continue;
    }
    if (sent != platform::kSocketWouldBlock) return false;
    // While the peer cannot take more, take what it sends: two ends that
    // both wait to send would otherwise wait for each other.
    const int ready = platform::WaitReady(socket, platform::kReadable | platform::kWritable, &ioWake_, kSendWaitMs);
    if (ready < 0) return false;
    if ((ready & platform::kWoken) != 0) ioWake_.Drain();
    if ((ready & platform::kReadable) != 0) {
      bool ignored = false;
      if (!ReceiveAll(socket, ignored)) {
        peerGone = true;
        return false;
      }
    }
  }
  return true;
}

int32_t TCPWinSock::IoThreadProc() {
  if (!ioBuffer_.Resize(kIoBufferSize) || !recvBuffer_.Resize(kIoBufferSize)) return kNoBufferExitCode;
  ioRunning_ = true;
  bool peer_gone = false;
  for (;;) {
    if (stopFlag_ || MThread::StopRequested()) break;
    bool moved = false;
    bool limited = false;
    bool leave = false;
    {
      MAutoLockR guard(lock_);
      const SocketHandle socket = sock_;
      if (closing_ || socket == kNoSocket) break;
      // Everything this pass could be woken for is looked at below.
      ioWake_.Drain();
      if (!ReceiveAll(socket, moved)) {
        peer_gone = true;
        break;
      }
      rate_.Update(NowMs());
      if (rate_.Allows(speedLimit)) {
        const int32_t n = GetSendData(kIoBufferSize, ioBuffer_.Data());
        if (n < 0) {
          leave = true;
        } else if (n > 0) {
          rate_.Add(n);
          moved = true;
          leave = !SendChunk(socket, n > kIoBufferSize ? kIoBufferSize : n, peer_gone);
        }
      } else {
        limited = true;
      }
      if (leave || stopFlag_ || sock_ == kNoSocket) break;
    }
    ioPasses_.fetch_add(1, std::memory_order_relaxed);
    if (!moved && !stopFlag_) {
      const int wait_ms = limited ? kLimitedPauseMs : IdleWaitMs();
      platform::WaitReady(sock_, platform::kReadable, &ioWake_, wait_ms);
    }
  }

  int32_t code = 0;
  {
    MAutoLockR guard(lock_);
    const SocketHandle socket = sock_.exchange(kNoSocket);
    if (socket != kNoSocket) {
      if (!peer_gone && !platform::ShutdownBoth(socket)) code = 1;
      platform::CloseSocket(socket);
      // A connection endpoint that ended by itself stays stopped until the
      // next Connect (an accept target is never used again); a listener
      // that is also its own accept target goes on accepting.
      if (!listenRunning_) stopFlag_ = true;
    }
  }
  ioRunning_ = false;
  return code;
}

bool TCPWinSock::Listen(int port) {
  if (IsListening() && port == port_) return true;
  Close();
  MThread* started = nullptr;
  {
    MAutoLockW guard(lock_);
    port_ = port;
    if (closing_) return false;
    stopFlag_ = closing_.load();
    listenSetUp_ = false;
    std::lock_guard<std::mutex> threads(threadsMutex_);
    auto thread = std::make_unique<MThread>();
    if (!thread->Start(this, &TCPWinSock::ListenThreadRoutine, false)) return false;
    started = thread.get();
    listenThread_ = std::move(thread);
  }
  // The thread either fails its set-up and ends, or reports it listens.
  for (int waited = 0; waited < kListenSetUpWaitMs && !listenSetUp_ && !started->Finished(); ++waited) {
    platform::SleepMillis(1);
  }
  if (started->Finished()) return false;
  return listenRunning_;
}

int32_t TCPWinSock::ListenThreadProc() {
  listenRunning_ = true;
  {
    MAutoLockR guard(lock_);
    std::vector<platform::SocketAddress> addresses;
    if (!platform::ResolveTcp4(listenHost, port_, true, addresses)) {
      listenRunning_ = false;
      return 3;
    }
    const SocketHandle socket = platform::CreateTcpSocket();
    if (socket == kNoSocket) {
      listenRunning_ = false;
      return 4;
    }
    platform::SetReuseAddress(socket);
    platform::SetAbortOnClose(socket);
    if (!platform::Bind(socket, addresses.front())) {
      platform::CloseSocket(socket);
      listenRunning_ = false;
      return 5;
    }
    if (!platform::Listen(socket)) {
      platform::CloseSocket(socket);
      listenRunning_ = false;
      return 6;
    }
    listenSock_ = socket;
  }
  listenSetUp_ = true;

  while (!stopFlag_ && !MThread::StopRequested()) {
    const SocketHandle listening = listenSock_;
    if (listening == kNoSocket) break;
    // Waits without the lock: a connection, or Close.
    const int ready = platform::WaitReady(listening, platform::kReadable, &listenWake_,
                                          listenWake_.Valid() ? -1 : kNoTargetPauseMs);
    if (stopFlag_ || MThread::StopRequested()) break;
    if (ready < 0) {
      platform::SleepMillis(kNoTargetPauseMs);  // a failed wait counts as nothing waiting
      continue;
    }
    if ((ready & platform::kWoken) != 0) listenWake_.Drain();
    if ((ready & platform::kReadable) == 0) continue;
    bool accepted = false;
    {
      MAutoLockR guard(lock_);
      TCPWinSock* target = acceptTarget;
      if (target != nullptr) accepted = target->AcceptInto(listening);
      if (accepted && onClientAccepted) onClientAccepted(this);
    }
    // The connection stays in the backlog until a usable target is set.
    if (!accepted) platform::WaitReady(kNoSocket, 0, &listenWake_, kNoTargetPauseMs);
  }

  const SocketHandle listening = listenSock_.exchange(kNoSocket);
  if (listening != kNoSocket) platform::CloseSocket(listening);
  listenRunning_ = false;
  return 0;
}

bool TCPWinSock::AcceptInto(SocketHandle listening) {
  {
    MAutoLockW guard(lock_);
    if (stopFlag_ || closing_ || sock_ != kNoSocket) return false;
    OnReset();
    const SocketHandle socket = platform::Accept(listening);
    if (socket == kNoSocket) return false;
    platform::SetAbortOnClose(socket);
    platform::SetNoDelay(socket);
    sock_ = socket;
  }
  if (StartIoThread()) return true;
  MAutoLockW guard(lock_);
  const SocketHandle socket = sock_.exchange(kNoSocket);
  if (socket != kNoSocket) {
    platform::ShutdownBoth(socket);
    platform::CloseSocket(socket);
  }
  stopFlag_ = true;
  return false;
}

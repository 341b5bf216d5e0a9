// TCPWinSock: one TCP endpoint over IPv4. The name is the design's own and
// stays, whatever the platform.
//
// One object acts as a client (Connect), as a listener (Listen), or as the
// accepted side of a connection (the listener's accept target). A connected
// endpoint owns one I/O thread that moves bytes between the socket and the
// owner: it hands every received chunk to OnReceived and asks GetSendData
// for the next chunk to send, so the endpoint knows nothing of what the
// bytes mean. A listening endpoint owns one listening thread that accepts
// each waiting connection into `acceptTarget` (by default the endpoint
// itself), starts the target's I/O thread and calls onClientAccepted; the
// owner then sets the next target.
//
// Sending may be held to `speedLimit` bytes per second, measured at the
// socket over a window of about ten seconds and enforced between chunks of
// at most 65000 bytes.
//
// Threads: Connect, Listen, Close and the queries are for the owner's
// thread. GetSendData, OnReceived and IdleWaitMs run on the I/O thread while
// it holds `lock` for reading; OnReset runs on the thread that calls Close
// (lock held for writing) or on the listening thread just before a socket is
// accepted into the target; onClientAccepted runs on the listening thread.
// Overrides must guard their own state. Both threads end within a bounded
// time once Close runs, and neither touches the endpoint after Close or the
// destructor has returned.
//
// A class that overrides the virtual operations must call CloseForGood()
// first thing in its destructor, so that the I/O thread is gone before the
// override's state is.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "foundation/bytes.h"
#include "foundation/mstring.h"
#include "platform/sockets.h"
#include "runtime/threads.h"

// The rate at which bytes are handed to the socket, in bytes per second,
// estimated over windows of 10 seconds: a fresh window starts when 10 s have
// passed; within a window the estimate moves from the previous window's
// towards this window's average as the window fills.
class SendRateEstimate {
 public:
  static constexpr uint32_t kWindowMs = 10000;

  // Brings the estimate up to nowMs (a millisecond tick that may wrap).
  void Update(uint32_t nowMs);
  // Counts bytes handed out since the window started.
  void Add(int64_t bytes) { windowBytes_ += bytes; }
  // Sending may go on: no limit (0 or less), or the estimate below it.
  bool Allows(int32_t bytesPerSecond) const { return bytesPerSecond <= 0 || estimate_ < bytesPerSecond; }
  float Estimate() const { return estimate_; }

 private:
  uint32_t windowStartMs_ = 0;
  int64_t windowBytes_ = 0;
  float estimate_ = 0.0f;
};

class TCPWinSock {
 public:
  // The I/O thread's chunk size, for both directions.
  static constexpr int32_t kIoBufferSize = 65000;
  // What the I/O thread returns when its buffers cannot be had.
  static constexpr int32_t kNoBufferExitCode = 404;

  TCPWinSock();
  virtual ~TCPWinSock();
  TCPWinSock(const TCPWinSock&) = delete;
  TCPWinSock& operator=(const TCPWinSock&) = delete;

  // Closes whatever is open, then connects to host:port, trying each
  // resolved IPv4 address for up to connectTimeoutMs. 0 when connected (the
  // I/O thread runs), 1 on any failure.
  int Connect(const MString& host, int port);

  // Listens on the port (0: a free one, see ListeningPort) on every local
  // interface, or on `listenHost` when set. True when listening; true at
  // once when already listening on the same port.
  bool Listen(int port);

  // Ends both threads, closes both sockets, then calls OnReset. The
  // endpoint can connect or listen again afterwards.
  void Close();

  bool IsConnected() const;
  bool IsListening() const;

  // The port the listening socket is bound to, or -1.
  int ListeningPort() const;
  // The connected peer's IPv4 address in dotted decimal; empty when not
  // connected.
  std::string PeerAddress() const;
  // Passes the I/O threads of this endpoint have made (diagnostics).
  uint64_t IoPasses() const { return ioPasses_.load(std::memory_order_relaxed); }

  // --- Set by the owner -------------------------------------------------
  // Time-out of each connection attempt; also sizes Close's wait for the
  // listening thread.
  std::atomic<int32_t> connectTimeoutMs{10000};
  // 0: no limit; otherwise the most bytes per second handed to the socket.
  std::atomic<int32_t> speedLimit{0};
  // Free for the owner's use.
  void* owner = nullptr;
  // Where the listener puts the next accepted connection; change it from
  // onClientAccepted, or while the old target is still alive.
  std::atomic<TCPWinSock*> acceptTarget;
  // Called on the listening thread after a connection was accepted into
  // acceptTarget and its I/O thread started. Set before Listen.
  std::function<void(TCPWinSock* listener)> onClientAccepted;
  // The local address to listen on (UTF-8 text); empty: all interfaces.
  // Set before Listen.
  std::string listenHost;

 protected:
  // Drops the owner's per-connection state; does nothing here.
  virtual void OnReset() {}
  // Fills at most maxLength bytes of buffer with the next bytes to send:
  // their count, 0 for nothing now, negative to end the connection.
  virtual int32_t GetSendData(int32_t maxLength, unsigned char* buffer) { return 0; }
  // Takes length received bytes; the result is not looked at.
  virtual int32_t OnReceived(int32_t length, const unsigned char* data) { return 0; }
  // How long an idle I/O thread (a pass that moved nothing) may wait for
  // the socket or WakeIoThread before it asks GetSendData again: in
  // milliseconds, negative for no limit. 10 here, for owners that get data
  // to send without calling WakeIoThread.
  virtual int IdleWaitMs() { return 10; }

  // Makes an idle I/O thread look at GetSendData at once. Any thread.
  void WakeIoThread() { ioWake_.Signal(); }

  // Marks the endpoint as going away and closes it; nothing can start
  // afterwards. Idempotent; for destructors.
  void CloseForGood();

 private:
  static int32_t IoThreadRoutine(void* endpoint);
  static int32_t ListenThreadRoutine(void* endpoint);
  static uint32_t NowMs();

  int32_t IoThreadProc();
  int32_t ListenThreadProc();
  // On the listening thread: accepts a waiting connection into this
  // endpoint. True when one was accepted and its I/O thread started.
  bool AcceptInto(platform::SocketHandle listening);
  bool StartIoThread();

  // I/O thread helpers. ReceiveAll: false when the peer is gone.
  bool ReceiveAll(platform::SocketHandle socket, bool& moved);
  // Sends n bytes of ioBuffer_, receiving meanwhile; false when the
  // connection ends (peerGone tells whether the peer went first).
  bool SendChunk(platform::SocketHandle socket, int32_t n, bool& peerGone);

  MCriticalSectionRW lock_;
  std::atomic<platform::SocketHandle> sock_{platform::kNoSocket};
  std::atomic<platform::SocketHandle> listenSock_{platform::kNoSocket};
  AutoArrayT<unsigned char> ioBuffer_;    // chunks to send
  AutoArrayT<unsigned char> recvBuffer_;  // chunks received, also while a send waits
  int32_t port_ = 0;

  std::mutex threadsMutex_;  // guards the two thread slots and thread starts
  std::unique_ptr<MThread> ioThread_;
  std::unique_ptr<MThread> listenThread_;

  std::atomic<bool> stopFlag_{false};
  std::atomic<bool> ioRunning_{false};
  std::atomic<bool> listenRunning_{false};
  std::atomic<bool> listenSetUp_{false};
  std::atomic<bool> closing_{false};

  SendRateEstimate rate_;  // I/O thread only
  std::atomic<uint64_t> ioPasses_{0};

  platform::WakeEvent ioWake_;      // Send and Close wake the I/O thread
  platform::WakeEvent listenWake_;  // Close wakes the listening thread
};

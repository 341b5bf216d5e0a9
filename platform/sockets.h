// The socket part of the platform seam: IPv4 TCP sockets, readiness waits
// and a wake-up event that lets one thread interrupt another's wait.
//
// Every socket made here is non-blocking and close-on-exec; callers wait for
// readiness with WaitReady. Sends never raise SIGPIPE. Socket buffer sizes
// are left to the system (on Linux a size of 0 means "minimum" and would
// cripple throughput).
//
// All functions may be called from any thread; a handle is used by one
// thread at a time unless stated otherwise.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace platform {

using SocketHandle = int;
inline constexpr SocketHandle kNoSocket = -1;

// One resolved IPv4 address with its port (a sockaddr_in, kept opaque).
struct SocketAddress {
  uint32_t ipv4 = 0;  // network byte order
  uint16_t port = 0;  // host byte order
};

// Resolves host and port (0 .. 65535) for a TCP stream over IPv4, in the
// order the resolver gives. For listening (passive) an empty host gives the
// wildcard address, all local interfaces. False when the name does not
// resolve or the port is out of range.
[[nodiscard]] bool ResolveTcp4(const std::string& host, int port, bool passive,
                               std::vector<SocketAddress>& addresses);

// A new IPv4 TCP socket, non-blocking; kNoSocket on failure.
SocketHandle CreateTcpSocket();
// Closes the socket; kNoSocket is ignored.
void CloseSocket(SocketHandle socket);

// Closing the socket aborts the connection at once (SO_LINGER on, time 0).
bool SetAbortOnClose(SocketHandle socket);
// Lets a listening socket bind a port that has connections in TIME_WAIT.
bool SetReuseAddress(SocketHandle socket);
// Sends small writes at once (TCP_NODELAY).
bool SetNoDelay(SocketHandle socket);

enum class ConnectStart { kConnected, kInProgress, kFailed };
// Starts connecting the non-blocking socket.
ConnectStart StartConnect(SocketHandle socket, const SocketAddress& address);
// After the socket turned writable: true when the connection is made.
bool ConnectSucceeded(SocketHandle socket);

bool Bind(SocketHandle socket, const SocketAddress& address);
// Listens with the system's largest backlog.
bool Listen(SocketHandle socket);
// The next waiting connection as a new non-blocking socket; kNoSocket when
// none is waiting or accept failed.
SocketHandle Accept(SocketHandle listening);
// The local port the socket is bound to, or -1.
int LocalPort(SocketHandle socket);

// Results of SocketReceive and SocketSend besides a byte count.
inline constexpr int64_t kSocketWouldBlock = -1;  // nothing can move now
inline constexpr int64_t kSocketError = -2;       // the connection is broken
// Up to n bytes into destination: the count (> 0), 0 when the peer closed
// its side, kSocketWouldBlock or kSocketError. Retries on EINTR.
int64_t SocketReceive(SocketHandle socket, void* destination, int64_t n);
// Up to n bytes from source: the count sent (> 0), kSocketWouldBlock or
// kSocketError. Never raises SIGPIPE; retries on EINTR.
int64_t SocketSend(SocketHandle socket, const void* source, int64_t n);
// Shuts both directions down (the peer sees the end of the stream).
bool ShutdownBoth(SocketHandle socket);

// A counter that one thread signals and another waits on together with a
// socket (an eventfd). Signal may be called from any thread.
class WakeEvent {
 public:
  WakeEvent();
  ~WakeEvent();
  WakeEvent(const WakeEvent&) = delete;
  WakeEvent& operator=(const WakeEvent&) = delete;

  // False when the system gave no descriptor; waits then rely on their
  // time-outs alone.
  bool Valid() const { return fd_ >= 0; }
  void Signal();
  // Clears pending signals.
  void Drain();
  int Descriptor() const { return fd_; }

 private:
  int fd_ = -1;
};

// What WaitReady reports, as bits.
inline constexpr int kReadable = 1;  // data, a waiting connection, or the peer's end
inline constexpr int kWritable = 2;
inline constexpr int kBroken = 4;    // an error or hang-up on the socket
inline constexpr int kWoken = 8;     // the wake event was signalled (it is not drained)

// Waits until the socket is ready for one of `events` (kReadable,
// kWritable), the wake event (may be null) is signalled, or timeout_ms has
// passed (negative: no limit). Returns the bits that hold, 0 on a time-out,
// or -1 when the wait itself failed. A socket of kNoSocket waits on the
// wake event alone.
int WaitReady(SocketHandle socket, int events, const WakeEvent* wake, int timeout_ms);

}  // namespace platform

// ---------------------------------------------------------------- peer address
// (the backup server's log of its clients)

namespace platform {

// The IPv4 address of the connected socket's peer in dotted decimal
// ("127.0.0.1"); empty when the socket has no IPv4 peer.
std::string PeerAddressText(SocketHandle socket);

}  // namespace platform

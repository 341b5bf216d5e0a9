// Linux implementation of the socket part of the platform seam.
#include "platform/sockets.h"

#include "platform/platform.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace platform {

namespace {

// ipv4 is already in network byte order, as stored from s_addr by ResolveTcp4. The port is in host
// order and is converted.
sockaddr_in ToSockaddr(const SocketAddress& address) {
  sockaddr_in in{};
  in.sin_family = AF_INET;
  in.sin_addr.s_addr = address.ipv4;
  in.sin_port = htons(address.port);
  return in;
}

bool SetIntOption(SocketHandle socket, int level, int name, int value) {
  return socket != kNoSocket && ::setsockopt(socket, level, name, &value, sizeof(value)) == 0;
}

// ENOBUFS is treated as a passing shortage, like a full buffer.
bool WouldBlock(int error) { return error == EAGAIN || error == EWOULDBLOCK || error == ENOBUFS; }

}  // namespace

bool ResolveTcp4(const std::string& host, int port, bool passive, std::vector<SocketAddress>& addresses) {
  addresses.clear();
  if (port < 0 || port > 65535) return false;
  // A passive lookup with an empty host passes a null name with AI_PASSIVE, which yields the
  // wildcard address. A connecting lookup needs a host. Port 0 is accepted.
  if (host.empty() && !passive) return false;
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_protocol = IPPROTO_TCP;
  if (passive) hints.ai_flags = AI_PASSIVE;
  const std::string service = std::to_string(port);
  addrinfo* list = nullptr;
  if (::getaddrinfo(host.empty() ? nullptr : host.c_str(), service.c_str(), &hints, &list) != 0) return false;
  for (addrinfo* entry = list; entry != nullptr; entry = entry->ai_next) {
    // Only IPv4 entries that are long enough to be read as sockaddr_in are kept. The result is
    // false when none is kept.
    if (entry->ai_family != AF_INET || entry->ai_addrlen < sizeof(sockaddr_in)) continue;
    const auto* in = reinterpret_cast<const sockaddr_in*>(entry->ai_addr);
    addresses.push_back(SocketAddress{in->sin_addr.s_addr, ntohs(in->sin_port)});
  }
  ::freeaddrinfo(list);
  return !addresses.empty();
}

SocketHandle CreateTcpSocket() {
  // Every socket is non-blocking from the start. Connect, accept, recv and send therefore return
  // at once, and waiting is left to WaitReady.
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_TCP);
  return fd < 0 ? kNoSocket : fd;
}

void CloseSocket(SocketHandle socket) {
  // No retry on EINTR: on Linux the descriptor is gone either way.
  if (socket != kNoSocket) ::close(socket);
}

// With a linger time of zero, close sends a reset and drops any unsent data instead of closing
// gracefully.
bool SetAbortOnClose(SocketHandle socket) {
  linger value{};
  value.l_onoff = 1;
  value.l_linger = 0;
  return socket != kNoSocket && ::setsockopt(socket, SOL_SOCKET, SO_LINGER, &value, sizeof(value)) == 0;
}

bool SetReuseAddress(SocketHandle socket) { return SetIntOption(socket, SOL_SOCKET, SO_REUSEADDR, 1); }

bool SetNoDelay(SocketHandle socket) { return SetIntOption(socket, IPPROTO_TCP, TCP_NODELAY, 1); }

// On a non-blocking socket the usual result is kInProgress. The caller then waits until the socket
// is writable or broken and checks ConnectSucceeded.
ConnectStart StartConnect(SocketHandle socket, const SocketAddress& address) {
  if (socket == kNoSocket) return ConnectStart::kFailed;
  const sockaddr_in in = ToSockaddr(address);
  int result;
  do {
    result = ::connect(socket, reinterpret_cast<const sockaddr*>(&in), sizeof(in));
  } while (result != 0 && errno == EINTR);
  if (result == 0) return ConnectStart::kConnected;
  // An interrupted connect goes on in the background, like one in progress.
  return errno == EINPROGRESS || errno == EALREADY ? ConnectStart::kInProgress : ConnectStart::kFailed;
}

bool ConnectSucceeded(SocketHandle socket) {
  int error = 0;
  socklen_t length = sizeof(error);
  // Reading SO_ERROR also clears the pending error, so a second call reports success.
  return socket != kNoSocket && ::getsockopt(socket, SOL_SOCKET, SO_ERROR, &error, &length) == 0 && error == 0;
}

bool Bind(SocketHandle socket, const SocketAddress& address) {
  const sockaddr_in in = ToSockaddr(address);
  return socket != kNoSocket && ::bind(socket, reinterpret_cast<const sockaddr*>(&in), sizeof(in)) == 0;
}

bool Listen(SocketHandle socket) { return socket != kNoSocket && ::listen(socket, SOMAXCONN) == 0; }

SocketHandle Accept(SocketHandle listening) {
  if (listening == kNoSocket) return kNoSocket;
  int fd;
  do {
    // Accepted sockets are non-blocking as well. The peer address is not collected here, because
    // PeerAddressText reads it later.
    fd = ::accept4(listening, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  return fd < 0 ? kNoSocket : fd;
}

int LocalPort(SocketHandle socket) {
  sockaddr_in in{};
  socklen_t length = sizeof(in);
  if (socket == kNoSocket || ::getsockname(socket, reinterpret_cast<sockaddr*>(&in), &length) != 0) return -1;
  return ntohs(in.sin_port);
}

int64_t SocketReceive(SocketHandle socket, void* destination, int64_t n) {
  if (socket == kNoSocket || n < 0) return kSocketError;
  for (;;) {
    const ssize_t got = ::recv(socket, destination, static_cast<size_t>(n), MSG_DONTWAIT);
    // 0 means an orderly close by the peer, and also results from a request of 0 bytes.
    if (got >= 0) return got;
    if (errno == EINTR) continue;
    return WouldBlock(errno) ? kSocketWouldBlock : kSocketError;
  }
}

int64_t SocketSend(SocketHandle socket, const void* source, int64_t n) {
  if (socket == kNoSocket || n < 0) return kSocketError;
  // A request of 0 bytes returns early, so that a 0 from send is never mistaken for a full buffer.
  if (n == 0) return 0;
  for (;;) {
    // MSG_NOSIGNAL turns a write to a closed peer into an EPIPE error, reported as kSocketError,
    // instead of raising SIGPIPE.
    const ssize_t put = ::send(socket, source, static_cast<size_t>(n), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (put > 0) return put;
    if (put == 0) return kSocketWouldBlock;
    if (errno == EINTR) continue;
    return WouldBlock(errno) ? kSocketWouldBlock : kSocketError;
  }
}

bool ShutdownBoth(SocketHandle socket) { return socket != kNoSocket && ::shutdown(socket, SHUT_RDWR) == 0; }

// The eventfd counter starts at 0. fd_ is negative when creation fails, and Signal and Drain then
// do nothing.
WakeEvent::WakeEvent() : fd_(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {}

WakeEvent::~WakeEvent() {
  if (fd_ >= 0) ::close(fd_);
}

void WakeEvent::Signal() {
  if (fd_ < 0) return;
  const uint64_t one = 1;
  // A full counter (EAGAIN) is still signalled; nothing else can fail here.
  while (::write(fd_, &one, sizeof(one)) < 0 && errno == EINTR) {
  }
}

// One read returns the whole counter and resets it to 0, so one Drain clears any number of
// Signals. When the counter is already 0, the read fails with EAGAIN and the loop ends.
void WakeEvent::Drain() {
  if (fd_ < 0) return;
  uint64_t count = 0;
  while (::read(fd_, &count, sizeof(count)) < 0 && errno == EINTR) {
  }
}

int WaitReady(SocketHandle socket, int events, const WakeEvent* wake, int timeout_ms) {
  pollfd fds[2];
  nfds_t count = 0;
  int socket_slot = -1;
  int wake_slot = -1;
  if (socket != kNoSocket) {
    short wanted = 0;
    if ((events & kReadable) != 0) wanted |= POLLIN;
    if ((events & kWritable) != 0) wanted |= POLLOUT;
    fds[count] = pollfd{socket, wanted, 0};
    socket_slot = static_cast<int>(count++);
  }
  if (wake != nullptr && wake->Valid()) {
    fds[count] = pollfd{wake->Descriptor(), POLLIN, 0};
    wake_slot = static_cast<int>(count++);
  }
  // With nothing to watch, the call only sleeps. A negative time-out then returns at once, because
  // SleepMillis ignores values of 0 and below.
  if (count == 0) {
    SleepMillis(timeout_ms);
    return 0;
  }
  int ready;
  do {
    // A retried wait starts its time-out afresh; the callers loop on their
    // own deadlines, so a signal only lengthens one wait.
    ready = ::poll(fds, count, timeout_ms < 0 ? -1 : timeout_ms);
  } while (ready < 0 && errno == EINTR);
  if (ready < 0) return -1;
  int result = 0;
  if (socket_slot >= 0) {
    const short got = fds[socket_slot].revents;
    // A hang-up counts as readable only when reading was asked for, so that the next read sees the
    // end of the stream. kBroken is set whatever was asked for.
    if ((got & (POLLIN | POLLHUP | POLLRDHUP)) != 0 && (events & kReadable) != 0) result |= kReadable;
    if ((got & POLLOUT) != 0) result |= kWritable;
    if ((got & (POLLERR | POLLHUP | POLLNVAL)) != 0) result |= kBroken;
  }
  // kWoken does not drain the event. The caller must call Drain, or every later wait returns at
  // once.
  if (wake_slot >= 0 && (fds[wake_slot].revents & POLLIN) != 0) result |= kWoken;
  return result;
}

}  // namespace platform

// ---------------------------------------------------------------- peer address

namespace platform {

std::string PeerAddressText(SocketHandle socket) {
  if (socket == kNoSocket) return std::string();
  sockaddr_in peer{};
  socklen_t length = sizeof peer;
  // The result is empty for a socket that is not connected or whose peer is not IPv4. Otherwise it
  // is the peer's address in dotted decimal, without the port.
  if (::getpeername(socket, reinterpret_cast<sockaddr*>(&peer), &length) != 0 || peer.sin_family != AF_INET) {
    return std::string();
  }
  char text[INET_ADDRSTRLEN] = {};
  if (::inet_ntop(AF_INET, &peer.sin_addr, text, sizeof text) == nullptr) return std::string();
  return std::string(text);
}

}  // namespace platform

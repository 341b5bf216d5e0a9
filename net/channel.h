// WinSockSplitBuffer: the message channel of a backup connection, one TCP
// endpoint and one split-buffer engine in a single object. The endpoint's
// I/O thread feeds the engine what arrives and sends what the engine frames;
// the owner (a backup client's connection, or one accepted connection of
// the backup server) connects or is accepted through the endpoint and
// exchanges whole messages through the engine: Send, Receive, Release,
// PendingCount. Fragments carry at most 21666 data bytes, so that several
// frames fit one 65000-byte chunk of the endpoint.
//
// Threads: as its two bases. Send wakes the I/O thread, which otherwise
// waits for the socket while the connection is idle. Messages queued on a
// connection that ends stay in the engine until the next Connect or Close
// drops them; nothing is resent on a new connection.
#pragma once

#include <cstdint>

#include "net/split_buffer.h"
#include "net/tcp_endpoint.h"

class WinSockSplitBuffer : public TCPWinSock, public MSplitBuffer {
 public:
  static constexpr uint32_t kFragmentSize = 21666;
  // How often an idle connection with outgoing messages still in the engine
  // lets the engine look at its clocks (resends, expiry).
  static constexpr int kHousekeepingWakeMs = 100;

  WinSockSplitBuffer();
  // Ends the I/O thread before the engine goes.
  ~WinSockSplitBuffer() override;

  // As MSplitBuffer::Send, then wakes the I/O thread.
  int32_t Send(int32_t length, int32_t priority, int32_t channel, const unsigned char* data) override;

  // Both bases' operations meet here: a call through either reaches the
  // engine.
  int32_t GetSendData(int32_t maxLength, unsigned char* buffer) override;
  int32_t OnReceived(int32_t length, const unsigned char* data) override;
  void Reset() override;

 protected:
  void OnReset() override;
  int IdleWaitMs() override;
};

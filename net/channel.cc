#include "net/channel.h"

WinSockSplitBuffer::WinSockSplitBuffer() { SetMaxFragment(kFragmentSize); }

WinSockSplitBuffer::~WinSockSplitBuffer() { CloseForGood(); }

int32_t WinSockSplitBuffer::Send(int32_t length, int32_t priority, int32_t channel, const unsigned char* data) {
  const int32_t queued = MSplitBuffer::Send(length, priority, channel, data);
  if (queued > 0) WakeIoThread();
  return queued;
}

int32_t WinSockSplitBuffer::GetSendData(int32_t maxLength, unsigned char* buffer) {
  return MSplitBuffer::GetSendData(maxLength, buffer);
}

int32_t WinSockSplitBuffer::OnReceived(int32_t length, const unsigned char* data) {
  return MSplitBuffer::OnReceived(length, data);
}

void WinSockSplitBuffer::Reset() { MSplitBuffer::Reset(); }

void WinSockSplitBuffer::OnReset() { MSplitBuffer::Reset(); }

int WinSockSplitBuffer::IdleWaitMs() {
  // Without outgoing work nothing in the engine depends on the clock, so
  // the thread may sleep until the socket or Send wakes it.
  return HasOutgoingWork() ? kHousekeepingWakeMs : -1;
}

// MSplitBuffer: the split-buffer engine that turns one byte stream per
// direction into a message service with priorities, flow control and
// repair (frames in net/split_buffer_format.h).
//
// Sending: Send compresses a whole message and cuts it into fragments; each
// call of GetSendData frames the next fragments, giving every queued message
// turns by its priority, within a window of about two seconds of the rate at
// which the other side acknowledges plus ten fragments. A fragment stays
// until the other side reports it intact; a damaged one is framed again
// before any never-sent one of its message, and a message that hears
// nothing for 15 s has all its outstanding fragments framed again.
//
// Receiving: OnReceived parses frames, answers every fragment with a report,
// reassembles and decompresses messages and keeps them until the user takes
// them (Receive, Release). A message not taken, or never completed, goes 150
// s after its last fragment arrived. What a peer can make the engine hold is
// bounded: a message's total size and every decompressed length by
// kMaxMessageBytes, all received messages together by kMaxHeldBytes and
// kMaxHeldMessages; fragments beyond a bound are dropped with their message.
//
// Threads: GetSendData and OnReceived belong to the connection's I/O thread;
// Send, Receive, Release and PendingCount to the service thread; Reset to
// whoever closes or accepts the connection. The engine's own locks make
// these safe together; the lock order is outPackets before inPackets, never
// the reverse, and inBytes before outBytes and the packet queues.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>

#include "foundation/bytes.h"
#include "foundation/queues.h"
#include "net/split_buffer_format.h"

class MSplitBuffer;

// A message body, as Receive hands it out.
using MsbBody = AutoArrayT<unsigned char>;

// One message, sending or receiving. Guarded by the lock of the packet
// queue that holds it.
struct MsbPacket {
  bool compressed = false;
  // Sending: the fragments not yet acknowledged, in index order. Receiving:
  // the fragments received so far, sorted by index.
  ObjectQueueT<MsbFragment> fragments;
  bool ready = false;     // sending: cut; receiving: complete, body available
  bool lastSeen = false;  // receiving: the fragment of type 2 arrived
  int64_t id = -1;
  int32_t priority = 10;  // sending: a turn in every (priority + 1)-th pass
  int32_t channel = 0;    // sending: above 0, one message of the channel at a time
  uint32_t activityTime = 0;  // calendar seconds: cut / acknowledged / fragment arrived
  MsbBody body;
  MSplitBuffer* owner = nullptr;

  // Bookkeeping that keeps each scheduling step short.
  int32_t unsentHint = 0;     // sending: fragments before this position are all sent
  int64_t inFlightBytes = 0;  // sending: data bytes framed and not acknowledged
  int64_t dataBytes = 0;      // data bytes of the fragments held
  int64_t heldCost = 0;       // receiving: what this message counts against the bounds
  bool discarded = false;     // receiving: dropped for passing a bound
};

class MSplitBuffer {
 public:
  // Bounds on what a peer can make the receiver hold. The largest legitimate
  // message is the index pack of a very large folder.
  static constexpr int64_t kMaxMessageBytes = 512LL * 1024 * 1024;
  static constexpr int64_t kMaxHeldBytes = 768LL * 1024 * 1024;
  static constexpr int32_t kMaxHeldMessages = 65536;
  // What a fragment or a message record counts beyond its data bytes.
  static constexpr int64_t kFragmentCost = 256;
  static constexpr int64_t kPacketCost = 512;

  static constexpr uint32_t kResendAfterSeconds = 15;
  static constexpr int32_t kMaxPriority = 65534;

  using CompleteCallback = std::function<void(MSplitBuffer*)>;
  // Transforms a whole body in place; a result above 0 means success.
  using TransformHook = std::function<int32_t(MsbBody& body, int32_t userValue)>;

  MSplitBuffer();
  virtual ~MSplitBuffer();
  MSplitBuffer(const MSplitBuffer&) = delete;
  MSplitBuffer& operator=(const MSplitBuffer&) = delete;

  // Queues a copy of `length` bytes as one message; priority 0 .. 65534
  // (clamped), channel 0 for none. The length when queued; 0 for no data, a
  // length of 0 or less, or a lack of memory (nothing queued then).
  virtual int32_t Send(int32_t length, int32_t priority, int32_t channel, const unsigned char* data);

  // The body of the next complete message after `previous` (null: the first)
  // in the order their first fragments arrived, or null. The body stays
  // valid until Release(body), Reset or the 150 s expiry.
  virtual MsbBody* Receive(const MsbBody* previous);
  // Drops the message whose body this is; nothing when none matches.
  virtual void Release(const MsbBody* body);

  // Fills at most maxLength bytes of buffer with framed bytes to send;
  // returns how many (0: nothing to send now).
  virtual int32_t GetSendData(int32_t maxLength, unsigned char* buffer);
  // Takes `length` received bytes; returns length, or 0 when they were not
  // taken (no data, or the incoming queue is full).
  virtual int32_t OnReceived(int32_t length, const unsigned char* data);

  // Bytes not yet done with: direction 1 outgoing (until acknowledged), 2
  // incoming (until released), 0 both.
  virtual int64_t PendingCount(int32_t direction);

  virtual void SetCompleteCallback(CompleteCallback callback);
  virtual void SetTransformHooks(TransformHook encode, TransformHook decode, int32_t userValue);

  // Drops every message and byte in both directions. Message numbering,
  // the acknowledged rate and the scheduler position carry on.
  virtual void Reset();

  // 0 leaves the maximum fragment size; otherwise it becomes n clamped to
  // 100 .. 65000.
  void SetMaxFragment(uint32_t n);
  uint32_t MaxFragment() const { return maxFragment_; }

  // Replaces the bounds on what received messages may hold (defaults
  // kMaxMessageBytes, kMaxHeldBytes, kMaxHeldMessages); for tests and tuning.
  void SetReceiveLimits(int64_t maxMessageBytes, int64_t maxHeldBytes, int32_t maxHeldMessages);

  // True while outgoing work remains (a message or framed bytes), i.e. while
  // GetSendData may have something to do later without new input.
  bool HasOutgoingWork();

  // The acknowledged rate in bytes per second (for tests and diagnostics).
  double SendRate();

 private:
  static uint32_t Now();

  // Under outPackets' lock.
  int32_t FirstUnsent(MsbPacket& packet);
  void FrameFragment(MsbPacket& packet, int32_t position);
  void Housekeeping();
  void HandleReport(MsbReport& report);

  // Under inPackets' lock. True when the message became complete.
  bool AddFragment(std::unique_ptr<MsbFragment> fragment);
  bool Reassemble(MsbPacket& packet);
  void Discard(MsbPacket& packet);
  void RemoveIncoming(MsbPacket* packet);

  ObjectQueueT<MsbPacket> inPackets_;
  ObjectQueueT<MsbPacket> outPackets_;
  MQueue inBytes_;
  MQueue outBytes_;

  // Scheduler and rate state, under outPackets' lock.
  uint16_t passCount_ = 0;
  uint16_t cursor_ = 0;
  double sendRate_ = 100.0;
  double lastAckUs_ = 0.0;
  uint32_t resendAfter_ = kResendAfterSeconds;
  uint32_t lastHousekeeping_ = 0;
  uint16_t nextPacketId_ = 0;
  std::unique_ptr<unsigned char[]> lzoWork_;

  std::atomic<uint32_t> maxFragment_{msb::kDefaultMaxFragment};
  const bool lzoAvailable_;

  // What the received messages hold, and its bounds, under inPackets' lock.
  int64_t heldBytes_ = 0;
  int64_t maxMessageBytes_ = kMaxMessageBytes;
  int64_t maxHeldBytes_ = kMaxHeldBytes;
  int32_t maxHeldMessages_ = kMaxHeldMessages;

  CompleteCallback onPacketComplete_;
  TransformHook encodeHook_;
  TransformHook decodeHook_;
  int32_t hookUserValue_ = 0;
  std::atomic<bool> hooksOn_{false};
};

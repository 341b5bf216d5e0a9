/*
 * Implements the engine declared in net/split_buffer.h. Send compresses a message when LZO is
 * available, runs the encode hook and cuts the result into fragments held in outPackets_.
 * GetSendData picks fragments by priority and channel within a budget derived from the
 * acknowledged rate and frames them into outBytes_. OnReceived parses inBytes_: it passes reports
 * to HandleReport, answers each fragment and hands intact ones to AddFragment, which sorts them
 * into inPackets_ and calls Reassemble once the last fragment is present and no index is missing.
 * heldBytes_ tracks what received messages count against the bounds, and Housekeeping, run from
 * GetSendData, resends stalled messages and expires old received ones.
 */
#include "net/split_buffer.h"

#include <cstring>
#include <new>
#include <utility>
#include <vector>

#include "foundation/basics.h"
#include "platform/platform.h"

namespace {

// kMaxSendRate clamps the rate estimate, and kMinBudget and kMaxBudget clamp the per-call framing
// budget in GetSendData.
constexpr double kMaxSendRate = 10'000'000.0;
constexpr int64_t kMinBudget = 10;
constexpr int64_t kMaxBudget = 10'000'000;
constexpr uint32_t kHousekeepingSeconds = 2;
constexpr uint32_t kLifeFactor = 10;  // received messages live 10 x the resend silence

// Position of the first fragment whose index is not below `index`, in a
// fragment queue kept sorted by index.
int32_t LowerBound(ObjectQueueT<MsbFragment>& fragments, int64_t index) {
  // Binary search over the index-sorted fragments. Example with indices {0,1,3} and index 2:
  // middle 1 gives 1 < 2, so low becomes 2; middle 2 gives 3, not below 2, so high becomes 2; the
  // result is 2. An empty queue gives 0.
  int32_t low = 0;
  int32_t high = fragments.Count();
  while (low < high) {
    const int32_t middle = low + (high - low) / 2;
    if (fragments.At(middle)->index.ToInt64() < index) {
      low = middle + 1;
    } else {
      high = middle;
    }
  }
  return low;
}

}  // namespace

// Fixed for the object's life; Send only tries compression when it is true.
MSplitBuffer::MSplitBuffer() : lzoAvailable_(LzoReady()) {}

MSplitBuffer::~MSplitBuffer() = default;

uint32_t MSplitBuffer::Now() {
  // 0 marks a fragment as unsent, so no real time may look like it.
  const uint32_t now = static_cast<uint32_t>(platform::CalendarSeconds());
  return now == 0 ? 1 : now;
}

void MSplitBuffer::SetMaxFragment(uint32_t n) {
  if (n == 0) return;
  if (n < msb::kMinMaxFragment) n = msb::kMinMaxFragment;
  if (n > msb::kMaxMaxFragment) n = msb::kMaxMaxFragment;
  maxFragment_ = n;
}

void MSplitBuffer::SetCompleteCallback(CompleteCallback callback) {
  MAutoLock guard(inPackets_.Lock());
  onPacketComplete_ = std::move(callback);
}

// Locks are taken in the order outPackets_ then inPackets_, the same order GetSendData and
// Housekeeping nest them. hooksOn_ becomes true even with empty hooks; Send and Reassemble switch
// it off when they find the hook they need missing.
void MSplitBuffer::SetTransformHooks(TransformHook encode, TransformHook decode, int32_t userValue) {
  MAutoLock out_guard(outPackets_.Lock());
  MAutoLock in_guard(inPackets_.Lock());
  encodeHook_ = std::move(encode);
  decodeHook_ = std::move(decode);
  hookUserValue_ = userValue;
  hooksOn_ = true;
}

void MSplitBuffer::SetReceiveLimits(int64_t maxMessageBytes, int64_t maxHeldBytes, int32_t maxHeldMessages) {
  MAutoLock guard(inPackets_.Lock());
  maxMessageBytes_ = maxMessageBytes;
  maxHeldBytes_ = maxHeldBytes;
  maxHeldMessages_ = maxHeldMessages;
}

double MSplitBuffer::SendRate() {
  MAutoLock guard(outPackets_.Lock());
  return sendRate_;
}

bool MSplitBuffer::HasOutgoingWork() { return outBytes_.Size() > 0 || outPackets_.Count() > 0; }

// ------------------------------------------------------------------ sending

int32_t MSplitBuffer::Send(int32_t length, int32_t priority, int32_t channel, const unsigned char* data) {
  if (data == nullptr || length <= 0) return 0;
  if (priority < 0) priority = 0;
  if (priority > kMaxPriority) priority = kMaxPriority;  // the turn divisor is priority + 1 in 16 bits

  // The I/O thread's GetSendData waits while the message is compressed and
  // cut, so it never frames half a message.
  MAutoLock guard(outPackets_.Lock());
  // The counter is 16 bits, so ids wrap after 65536 messages, while the packet stores them as
  // int64_t.
  const uint16_t id = nextPacketId_++;
  std::unique_ptr<MsbPacket> packet(new (std::nothrow) MsbPacket);
  if (!packet) return 0;
  packet->owner = this;
  packet->priority = priority;
  packet->channel = channel;
  packet->id = id;
  // A missing encode hook switches hooks off for both directions until SetTransformHooks is called
  // again.
  if (hooksOn_ && !encodeHook_) hooksOn_ = false;

  const unsigned char* source = data;
  int32_t source_length = length;
  bool compressed = false;
  if (lzoAvailable_) {
    int32_t body_length = 0;
    // A negative result abandons the message. A positive one means packet->body holds body_length
    // compressed bytes. Zero leaves the caller's data as the source.
    const int result = MsbCompressBody(data, length, lzoWork_, packet->body, body_length);
    if (result < 0) return 0;
    if (result > 0) {
      compressed = true;
      source = packet->body.Data();
      source_length = body_length;
    }
  }
  if (hooksOn_) {
    // The hook sees exactly the body, so it gets a copy of its own.
    if (!packet->body.Resize(source_length)) return 0;
    if (!compressed) std::memcpy(packet->body.Data(), data, static_cast<size_t>(length));
    if (encodeHook_(packet->body, hookUserValue_) <= 0) hooksOn_ = false;
    source = packet->body.Data();
    source_length = packet->body.Count();
  }
  packet->compressed = compressed;
  // The receiver learns of compression only from a negative size on the last fragment (see
  // AddFragment).
  if (!MsbCutBody(source, source_length, compressed, id, maxFragment_, packet->fragments)) return 0;
  packet->body.Free();
  // dataBytes counts the bytes actually cut, after compression and encoding; HandleReport
  // subtracts each acknowledged fragment from it.
  packet->dataBytes = source_length;
  packet->ready = true;
  packet->activityTime = Now();
  if (outPackets_.PushBack(std::move(packet)) == nullptr) return 0;
  // The caller's length is returned, not the compressed size.
  return length;
}

// Skips fragments already stamped with a send time, starting at the hint. Example: send times
// {t,t,0,0} and hint 1 give position 2, which also becomes the new hint; when every fragment is
// stamped the result is -1.
int32_t MSplitBuffer::FirstUnsent(MsbPacket& packet) {
  const int32_t count = packet.fragments.Count();
  int32_t position = packet.unsentHint < 0 ? 0 : packet.unsentHint;
  while (position < count && packet.fragments.At(position)->sentTime != 0) ++position;
  packet.unsentHint = position;
  return position < count ? position : -1;
}

// MsbWriteFragment gets Now(), which is never 0, so the fragment counts as sent from here on.
void MSplitBuffer::FrameFragment(MsbPacket& packet, int32_t position) {
  MsbFragment* fragment = packet.fragments.At(position);
  MsbWriteFragment(*fragment, outBytes_, Now());
  packet.inFlightBytes += fragment->DataSize();
  packet.unsentHint = position + 1;
}

int32_t MSplitBuffer::GetSendData(int32_t maxLength, unsigned char* buffer) {
  // Checked before taking the lock, so an idle engine costs nothing.
  if (outBytes_.Size() == 0 && outPackets_.Count() == 0) return 0;
  MAutoLock guard(outPackets_.Lock());
  const uint32_t max_fragment = maxFragment_;

  // Bytes framed or in flight, and the head of every ordered channel.
  int64_t backlog = outBytes_.Size();
  std::vector<std::pair<int32_t, MsbPacket*>> heads;
  const int32_t listed = outPackets_.Count();
  for (int32_t i = 0; i < listed; ++i) {
    MsbPacket* packet = outPackets_.At(i);
    if (!packet->ready) continue;
    backlog += packet->inFlightBytes;
    // The first ready message of each channel, in queue order, is its head. Only heads are
    // eligible, so a channel's messages go out one after another in Send order.
    if (packet->channel > 0) {
      bool known = false;
      for (const auto& head : heads) known = known || head.first == packet->channel;
      if (!known) heads.emplace_back(packet->channel, packet);
    }
  }

  if (sendRate_ < 0.0) sendRate_ = 0.0;
  if (sendRate_ > kMaxSendRate) sendRate_ = kMaxSendRate;
  // Example: the initial rate 100 with a maximum fragment of 1000 and no backlog gives 200 + 10000
  // = 10200 bytes. The clamp to at least 10 guarantees at least one pass even when the backlog
  // exceeds the window.
  int64_t budget = static_cast<int64_t>(sendRate_ * 2) + static_cast<int64_t>(max_fragment) * 10 - backlog;
  if (budget < kMinBudget) budget = kMinBudget;
  if (budget > kMaxBudget) budget = kMaxBudget;

  while (budget > 0) {
    // passCount_ is 16 bits and carries across calls. Priority p gets a turn when passCount_ % (p
    // + 1) == 0: priority 0 every pass, priority 3 every fourth pass.
    ++passCount_;
    const int32_t count = outPackets_.Count();
    // cursor_ persists across calls, so each call resumes the scan where the last one stopped
    // instead of always favouring the queue's front.
    if (cursor_ >= count) cursor_ = 0;
    bool progress = false;
    while (cursor_ < count && budget > 0) {
      MsbPacket* packet = outPackets_.At(cursor_);
      bool eligible = packet->ready;
      if (eligible && packet->channel > 0) {
        eligible = false;
        for (const auto& head : heads) eligible = eligible || head.second == packet;
      }
      if (eligible) {
        const uint16_t divisor = static_cast<uint16_t>(packet->priority + 1);
        if (passCount_ % divisor == 0) {
          const int32_t position = FirstUnsent(*packet);
          if (position >= 0) {
            FrameFragment(*packet, position);
            // Only data bytes are charged, and budget may go negative, which ends both loops.
            budget -= packet->fragments.At(position)->DataSize();
            progress = true;
          }
        } else if (!progress && FirstUnsent(*packet) >= 0) {
          progress = true;  // its turn comes in a later pass of this call
        }
      }
      ++cursor_;
    }
    if (!progress) break;
  }

  // Housekeeping runs only when less than one fragment's worth of bytes is waiting.
  if (outBytes_.Size() < static_cast<int32_t>(max_fragment)) Housekeeping();

  // A null buffer still lets the call frame fragments and run housekeeping.
  if (buffer == nullptr || maxLength <= 0) return 0;
  const int32_t queued = outBytes_.Size();
  const int32_t n = maxLength < queued ? maxLength : queued;
  if (n <= 0) return 0;
  return outBytes_.Get(buffer, n, true);
}

void MSplitBuffer::Housekeeping() {
  const uint32_t now = Now();
  // Unsigned subtraction keeps this right across wraparound. lastHousekeeping_ starts at 0, so the
  // first call runs.
  if (static_cast<uint32_t>(now - lastHousekeeping_) < kHousekeepingSeconds) return;
  lastHousekeeping_ = now;

  for (int32_t i = 0; i < outPackets_.Count();) {
    MsbPacket* packet = outPackets_.At(i);
    if (packet->ready) {
      // Catches any ready message left with no fragments.
      if (packet->fragments.Count() == 0) {
        outPackets_.Remove(packet);
        continue;
      }
      // Written as the comparison it has always been, in unsigned seconds.
      if (static_cast<uint32_t>(now - resendAfter_) >= packet->activityTime) {
        // Example: activityTime 1000 and now 1015 give 1015 - 15 >= 1000, so every remaining
        // fragment becomes unsent. activityTime is not refreshed here, so this repeats at each
        // housekeeping run until an acknowledgement arrives.
        const int32_t fragments = packet->fragments.Count();
        for (int32_t k = 0; k < fragments; ++k) packet->fragments.At(k)->sentTime = 0;
        packet->inFlightBytes = 0;
        packet->unsentHint = 0;
      }
    }
    ++i;
  }

  // Taken while outPackets_'s lock is held, which keeps the outPackets-before-inPackets order.
  MAutoLock in_guard(inPackets_.Lock());
  for (int32_t i = 0; i < inPackets_.Count();) {
    MsbPacket* packet = inPackets_.At(i);
    // Messages expire after more than kLifeFactor × resendAfter_ (150 s) without activity. This
    // includes complete messages not yet released, whose bodies from Receive then stop being
    // valid.
    if (static_cast<uint32_t>(now - packet->activityTime) > kLifeFactor * resendAfter_) {
      RemoveIncoming(packet);
      continue;
    }
    ++i;
  }
}

void MSplitBuffer::HandleReport(MsbReport& report) {
  // Called from OnReceived while inBytes_'s lock is held, matching the
  // inBytes-before-packet-queues order.
  MAutoLock guard(outPackets_.Lock());
  const int64_t id = report.packetId.ToInt64();
  MsbPacket* packet = nullptr;
  const int32_t count = outPackets_.Count();
  for (int32_t i = 0; i < count && packet == nullptr; ++i) {
    if (outPackets_.At(i)->id == id) packet = outPackets_.At(i);
  }
  // Reports for messages no longer queued, such as finished ones or after Reset, are ignored.
  if (packet == nullptr) return;
  const int64_t index = report.index.ToInt64();
  // An index that is not found was already acknowledged, so duplicate reports change nothing.
  const int32_t position = LowerBound(packet->fragments, index);
  if (position >= packet->fragments.Count()) return;
  MsbFragment* fragment = packet->fragments.At(position);
  if (fragment->index.ToInt64() != index) return;

  if (report.type == ftReportOk) {
    const double now_us = GetTimeMcs();
    // Exponential average with a 0.1 weight on the latest sample; the +1 µs keeps the divisor
    // above zero. Example: a 1000-byte fragment 10 ms after the last ack, starting from rate 100:
    // 100 / 0.010001 ≈ 9999, plus 90, gives about 10089 bytes per second.
    const double seconds = (now_us - lastAckUs_ + 1.0) * 1e-6;
    lastAckUs_ = now_us;
    sendRate_ = fragment->DataSize() * 0.1 / seconds + 0.9 * sendRate_;
    // Only a fragment stamped as sent was counted in inFlightBytes. Housekeeping clears both the
    // stamp and the count together, which keeps this subtraction consistent.
    if (fragment->sentTime != 0) packet->inFlightBytes -= fragment->DataSize();
    packet->dataBytes -= fragment->DataSize();
    // Removing a fragment before the hint shifts the later positions down by one.
    if (position < packet->unsentHint) --packet->unsentHint;
    packet->fragments.Remove(fragment);
    if (packet->fragments.Count() > 0) {
      // Each acknowledgement pushes back the 15 s resend deadline.
      packet->activityTime = Now();
    } else {
      outPackets_.Remove(packet);  // fully delivered
    }
  } else if (report.type == ftReportBad) {
    if (fragment->sentTime != 0) packet->inFlightBytes -= fragment->DataSize();
    // Moving the hint back lets FirstUnsent reach this fragment before any never-sent fragment
    // after it.
    fragment->sentTime = 0;
    if (position < packet->unsentHint) packet->unsentHint = position;
  }
}

// ---------------------------------------------------------------- receiving

int32_t MSplitBuffer::OnReceived(int32_t length, const unsigned char* data) {
  if (length <= 0 || data == nullptr) return 0;
  // A failed Put returns 0, and none of the bytes are taken.
  if (inBytes_.Put(data, length, true) < 0) return 0;

  MAutoLock guard(inBytes_.Lock());
  // One fragment object is reused across reports and damaged fragments; a new one is allocated
  // only after AddFragment has taken the previous one.
  std::unique_ptr<MsbFragment> fragment;
  for (;;) {
    if (!fragment) {
      fragment.reset(new (std::nothrow) MsbFragment);
      if (!fragment) break;
    }
    MsbReport report;
    // The current maxFragment_ is the size limit the parser is given.
    const MsbFrameKind kind = MsbTakeFrame(inBytes_, maxFragment_, *fragment, report);
    if (kind == MsbFrameKind::kNone) break;
    if (kind == MsbFrameKind::kReport) {
      HandleReport(report);
      continue;
    }
    // Every fragment is answered before anything else is done with it.
    const bool intact = MsbChecksum(fragment->data.Data(), fragment->DataSize()) == fragment->checksum;
    MsbReport answer;
    answer.type = intact ? ftReportOk : ftReportBad;
    answer.index = fragment->index;
    answer.packetId = fragment->packetId;
    MsbWriteReport(answer, outBytes_);
    if (!intact) continue;
    bool complete;
    CompleteCallback callback;
    {
      MAutoLock in_guard(inPackets_.Lock());
      complete = AddFragment(std::move(fragment));
      // The callback is copied under the lock and called after the lock is released, so it can
      // itself use calls that take inPackets_'s lock, such as Receive.
      if (complete) callback = onPacketComplete_;
    }
    if (complete && callback) callback(this);
  }
  return length;
}

bool MSplitBuffer::AddFragment(std::unique_ptr<MsbFragment> fragment) {
  const int64_t id = fragment->packetId.ToInt64();
  MsbPacket* packet = nullptr;
  // An incomplete message with this id takes the fragment. A ready one with the same id only sets
  // complete_twin.
  bool complete_twin = false;
  const int32_t count = inPackets_.Count();
  for (int32_t i = 0; i < count; ++i) {
    MsbPacket* candidate = inPackets_.At(i);
    if (candidate->id != id) continue;
    if (!candidate->ready) {
      packet = candidate;
      break;
    }
    complete_twin = true;
  }
  if (packet == nullptr) {
    // A copy of a message that is complete and not yet released (its report
    // went astray): the user may be reading that body, so it stays as it is.
    if (complete_twin) return false;
    // A new message needs room for one more record under both the count bound and the byte bound.
    if (count >= maxHeldMessages_ || heldBytes_ + kPacketCost > maxHeldBytes_) return false;
    std::unique_ptr<MsbPacket> fresh(new (std::nothrow) MsbPacket);
    if (!fresh) return false;
    fresh->id = id;
    fresh->owner = this;
    fresh->heldCost = kPacketCost;
    packet = inPackets_.PushBack(std::move(fresh));
    if (packet == nullptr) return false;
    heldBytes_ += kPacketCost;
  }

  packet->activityTime = Now();
  // activityTime is refreshed before this check, so a discarded message that keeps receiving
  // fragments stays listed, and its fragments keep being refused, until it goes quiet long enough
  // to expire.
  if (packet->discarded) return false;

  const int64_t index = fragment->index.ToInt64();
  const int32_t position = LowerBound(packet->fragments, index);
  MsbFragment* existing = nullptr;
  if (position < packet->fragments.Count() && packet->fragments.At(position)->index.ToInt64() == index) {
    existing = packet->fragments.At(position);
  }
  // A repeated index replaces the stored fragment. Example: 100 stored bytes replaced by 120 gives
  // old_cost 356 and delta 120 + 256 - 356 = 20, so dataBytes grows by 20.
  const int64_t old_bytes = existing != nullptr ? existing->DataSize() : 0;
  const int64_t old_cost = existing != nullptr ? old_bytes + kFragmentCost : 0;
  const int64_t new_bytes = packet->dataBytes - old_bytes + fragment->DataSize();
  const int64_t delta = fragment->DataSize() + kFragmentCost - old_cost;
  // Passing either bound drops the whole message, not just this fragment.
  if (new_bytes > maxMessageBytes_ || heldBytes_ + delta > maxHeldBytes_) {
    Discard(*packet);
    return false;
  }

  const bool last = fragment->type == ftLastFragment;
  // Only a strictly negative size on the last fragment marks the message as compressed.
  const bool negative = fragment->size.IsNegative() && !fragment->size.IsZero();
  if (existing != nullptr) packet->fragments.Remove(existing);
  if (packet->fragments.Insert(position, std::move(fragment)) == nullptr) {
    // Out of memory: what the message held so far is of no use any more.
    packet->dataBytes -= old_bytes;
    // The replaced fragment is already gone, so its cost is taken off here. That way Discard
    // subtracts only what is still held.
    packet->heldCost -= old_cost;
    heldBytes_ -= old_cost;
    Discard(*packet);
    return false;
  }
  packet->dataBytes = new_bytes;
  packet->heldCost += delta;
  heldBytes_ += delta;

  if (last) {
    packet->lastSeen = true;
    if (negative) packet->compressed = true;
  }
  if (!packet->lastSeen) return false;
  const int32_t held = packet->fragments.Count();
  // Example: indices 0,1,2 with held 3 are complete; indices 0,1,3 end at 3, not 2, so the message
  // waits for the missing fragment.
  if (packet->fragments.At(0)->index.ToInt64() != 0 || packet->fragments.At(held - 1)->index.ToInt64() != held - 1) {
    return false;  // sorted and unique, so this means a gap
  }
  return Reassemble(*packet);
}

bool MSplitBuffer::Reassemble(MsbPacket& packet) {
  const int32_t count = packet.fragments.Count();
  const int64_t total = packet.dataBytes;
  MsbBody joined;
  // Compressed data is joined into a temporary buffer and then decompressed into body;
  // uncompressed data is joined straight into body.
  MsbBody& target = packet.compressed ? joined : packet.body;
  bool ok = target.Resize(static_cast<int32_t>(total));
  if (ok) {
    int64_t offset = 0;
    for (int32_t i = 0; i < count; ++i) {
      MsbFragment* fragment = packet.fragments.At(i);
      if (fragment->DataSize() > 0) {
        std::memcpy(target.Data() + offset, fragment->data.Data(), static_cast<size_t>(fragment->DataSize()));
      }
      offset += fragment->DataSize();
    }
  }
  packet.fragments.Clear();
  packet.dataBytes = 0;
  // Everything but the record cost leaves heldBytes_ before decoding, so the room computed for
  // decompression excludes the freed fragments. The body's size is added back at 689.
  heldBytes_ -= packet.heldCost - kPacketCost;
  packet.heldCost = kPacketCost;
  if (!ok) {
    target.Free();
    return false;
  }

  if (hooksOn_) {
    if (decodeHook_) {
      // Decoding runs on the joined bytes before decompression, the reverse of Send, where
      // encoding follows compression.
      decodeHook_(target, hookUserValue_);
    } else {
      hooksOn_ = false;
    }
  }

  if (packet.compressed) {
    // The announced length comes from the peer: it must fit both the
    // message bound and what is left of the bound on everything held.
    int64_t room = maxHeldBytes_ - heldBytes_;
    // Example with the default bounds and 1 MiB held: the room is 767 MiB, cut down to 512 MiB.
    if (room > maxMessageBytes_) room = maxMessageBytes_;
    if (room <= 0 || !MsbDecompressBody(joined.Data(), joined.Count(), static_cast<uint32_t>(room), packet.body)) {
      return false;  // lost; housekeeping removes the empty message later
    }
  }
  // From here on the message counts its record plus its final body, and ready makes Receive return
  // it.
  packet.heldCost = kPacketCost + packet.body.Count();
  heldBytes_ += packet.body.Count();
  packet.ready = true;
  return true;
}

void MSplitBuffer::Discard(MsbPacket& packet) {
  // The record stays, marked discarded, so AddFragment refuses the message's later fragments.
  heldBytes_ -= packet.heldCost - kPacketCost;
  packet.heldCost = kPacketCost;
  packet.fragments.Clear();
  packet.dataBytes = 0;
  packet.body.Free();
  packet.lastSeen = false;
  packet.discarded = true;
}

void MSplitBuffer::RemoveIncoming(MsbPacket* packet) {
  // Unlike Discard, this subtracts the record cost as well.
  heldBytes_ -= packet->heldCost;
  inPackets_.Remove(packet);
}

MsbBody* MSplitBuffer::Receive(const MsbBody* previous) {
  MAutoLock guard(inPackets_.Lock());
  const int32_t count = inPackets_.Count();
  int32_t start = 0;
  // A previous body that is no longer listed (released or expired) makes the search start from the
  // first message again.
  if (previous != nullptr) {
    for (int32_t i = 0; i < count; ++i) {
      if (&inPackets_.At(i)->body == previous) {
        start = i + 1;
        break;
      }
    }
  }
  for (int32_t i = start; i < count; ++i) {
    MsbPacket* packet = inPackets_.At(i);
    if (packet->ready) return &packet->body;
  }
  return nullptr;
}

void MSplitBuffer::Release(const MsbBody* body) {
  // A body that no message matches is ignored.
  if (body == nullptr) return;
  MAutoLock guard(inPackets_.Lock());
  const int32_t count = inPackets_.Count();
  for (int32_t i = 0; i < count; ++i) {
    MsbPacket* packet = inPackets_.At(i);
    if (&packet->body == body) {
      RemoveIncoming(packet);
      return;
    }
  }
}

int64_t MSplitBuffer::PendingCount(int32_t direction) {
  int64_t total = 0;
  auto sum_over = [&total](ObjectQueueT<MsbPacket>& packets) {
    MAutoLock guard(packets.Lock());
    const int32_t count = packets.Count();
    for (int32_t i = 0; i < count; ++i) {
      MsbPacket* packet = packets.At(i);
      // Outgoing bodies are freed after cutting, so outgoing messages count their dataBytes. A
      // direction other than 0, 1 or 2 yields 0.
      total += packet->body.Count() > 0 ? packet->body.Count() : packet->dataBytes;
    }
  };
  if (direction == 0 || direction == 1) {
    total += outBytes_.Size();
    sum_over(outPackets_);
  }
  if (direction == 0 || direction == 2) {
    total += inBytes_.Size();
    sum_over(inPackets_);
  }
  return total;
}

void MSplitBuffer::Reset() {
  {
    // Each lock is taken alone, never nested, and heldBytes_ is zeroed under the same lock that
    // clears the received messages.
    MAutoLock guard(inPackets_.Lock());
    inPackets_.Clear();
    heldBytes_ = 0;
  }
  inBytes_.Clear();
  {
    MAutoLock guard(outPackets_.Lock());
    outPackets_.Clear();
  }
  outBytes_.Clear();
}

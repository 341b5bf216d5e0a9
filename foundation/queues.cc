#include "foundation/queues.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

namespace {

std::atomic<int> g_failing_allocations{0};

unsigned char* AllocateBlock(size_t bytes) {
  int pending = g_failing_allocations.load();
  while (pending > 0) {
    if (g_failing_allocations.compare_exchange_weak(pending, pending - 1)) return nullptr;
  }
  // malloc, not new: running out of memory is a result here, not an exception.
  return static_cast<unsigned char*>(std::malloc(bytes));
}

// Slack the physical buffer may keep beyond twice the logical capacity. A
// queue that swings between empty and a few tens of kilobytes (the socket
// threads move up to 65000 bytes at a time) then never reallocates, while a
// queue that drained after a burst still gives its memory back.
constexpr int64_t kSlackBytes = 64 * 1024;

}  // namespace

namespace queue_testing {
void FailNextAllocations(int count) { g_failing_allocations.store(count); }
}  // namespace queue_testing

MQueue::MQueue() = default;

MQueue::~MQueue() {
  MAutoLock guard(lock_);
  std::free(buffer_);
  buffer_ = nullptr;
}

int32_t MQueue::GrownPhysical(int64_t needed) const {
  int64_t physical = std::max<int64_t>({2 * static_cast<int64_t>(physical_), capacity_, needed});
  return static_cast<int32_t>(physical);
}

bool MQueue::Reallocate(int32_t physical, int32_t live_at) {
  unsigned char* block = AllocateBlock(static_cast<size_t>(physical));
  if (block == nullptr) return false;
  const int32_t size = size_.load(std::memory_order_relaxed);
  if (size > 0) std::memcpy(block + live_at, buffer_ + head_, static_cast<size_t>(size));
  std::free(buffer_);
  buffer_ = block;
  physical_ = physical;
  head_ = live_at;
  return true;
}

void MQueue::Drop() {
  std::free(buffer_);
  buffer_ = nullptr;
  physical_ = 0;
  head_ = 0;
  capacity_ = 0;
  size_.store(0, std::memory_order_relaxed);
}

int32_t MQueue::Put(const void* bytes, int32_t n, bool atBack) {
  MAutoLock guard(lock_);
  if (bytes == nullptr || n < 0) return -1;
  const int32_t size = size_.load(std::memory_order_relaxed);
  const int64_t needed = static_cast<int64_t>(size) + n;
  if (needed > kMaxSize) return -1;
  if (n == 0) return 0;
  if (needed > capacity_) capacity_ = static_cast<int32_t>(kGrowthStep * (needed / kGrowthStep + 1));

  if (atBack) {
    if (head_ + needed > physical_) {
      if (head_ >= size && needed <= physical_) {
        // The bytes already taken from the front pay for this move.
        std::memmove(buffer_, buffer_ + head_, static_cast<size_t>(size));
        head_ = 0;
      } else if (!Reallocate(GrownPhysical(needed), 0)) {
        Drop();
        return -1;
      }
    }
    std::memcpy(buffer_ + head_ + size, bytes, static_cast<size_t>(n));
  } else {
    if (head_ < n) {
      if (needed <= physical_) {
        std::memmove(buffer_ + n, buffer_ + head_, static_cast<size_t>(size));
        head_ = n;
      } else if (!Reallocate(GrownPhysical(needed), n)) {
        Drop();
        return -1;
      }
    }
    head_ -= n;
    std::memcpy(buffer_ + head_, bytes, static_cast<size_t>(n));
  }
  size_.store(static_cast<int32_t>(needed), std::memory_order_relaxed);
  return n;
}

int32_t MQueue::Get(void* destination, int32_t n, bool fromFront) {
  MAutoLock guard(lock_);
  if (n < 0) return -1;
  const int32_t size = size_.load(std::memory_order_relaxed);
  const int32_t k = std::min(n, size);
  if (k > 0) {
    const unsigned char* source = fromFront ? buffer_ + head_ : buffer_ + head_ + (size - k);
    if (destination != nullptr) std::memcpy(destination, source, static_cast<size_t>(k));
    if (fromFront) head_ += k;
  }
  const int32_t remaining = size - k;
  size_.store(remaining, std::memory_order_relaxed);
  if (remaining == 0) head_ = 0;

  if (capacity_ - remaining > kShrinkStep) {
    capacity_ -= kShrinkStep;
    // The memory goes back only when it is far above what the queue holds.
    // If the smaller block cannot be had, the larger one still serves.
    if (physical_ > 2 * static_cast<int64_t>(capacity_) + kSlackBytes) Reallocate(capacity_, 0);
  }
  return k;
}

unsigned char* MQueue::Data() {
  MAutoLock guard(lock_);
  return buffer_ == nullptr ? nullptr : buffer_ + head_;
}

int32_t MQueue::Capacity() const {
  MAutoLock guard(lock_);
  return capacity_;
}

void MQueue::Clear() {
  MAutoLock guard(lock_);
  size_.store(0, std::memory_order_relaxed);
  head_ = 0;
  capacity_ = kGrowthStep;
  if (physical_ > 2 * static_cast<int64_t>(kGrowthStep) + kSlackBytes) Reallocate(kGrowthStep, 0);
}

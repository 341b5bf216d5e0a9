// Thread-safe queues: the byte queue with a size limit (MQueue) between the
// socket threads and the protocol engine, and the owning object queue
// (ObjectQueueT) that hands packets, fragments and directory changes from one
// thread to another. Both are guarded by a recursive MCriticalSection that
// their users may enter themselves around look-decide-take sequences.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include "foundation/basics.h"

class MQueue {
 public:
  static constexpr int32_t kGrowthStep = 4096;
  static constexpr int32_t kShrinkStep = 4096;
  static constexpr int32_t kMaxSize = 20'000'000;

  MQueue();
  ~MQueue();
  MQueue(const MQueue&) = delete;
  MQueue& operator=(const MQueue&) = delete;

  // n when queued at the back (atBack) or in front of the queued bytes; -1
  // for null bytes, a negative n, a size that would pass kMaxSize (nothing
  // changes), or a failed growth (the queue is then left empty, capacity 0).
  int32_t Put(const void* bytes, int32_t n, bool atBack);
  // Takes min(n, Size()) bytes from the front or the back into destination
  // (null discards them); -1 for a negative n. Taking from the front costs
  // O(bytes taken), not O(bytes queued).
  int32_t Get(void* destination, int32_t n, bool fromFront);
  // The queued bytes, front first, in one contiguous block (no particular
  // alignment). Valid only while the caller holds Lock(): every put, get and
  // reallocation may move it. May be null while the queue is empty.
  unsigned char* Data();
  // Bytes queued: read without the lock, exact while the caller holds it.
  int32_t Size() const { return size_.load(std::memory_order_relaxed); }
  // The capacity by the growth and shrink rules: a Put that takes the size
  // above it raises it to the next multiple of 4096 above the size; each Get
  // that leaves it more than 4096 above the size lowers it by 4096. 4096
  // after Clear, 0 when new or after a failed growth. (The memory actually
  // held follows it loosely, so that a steady flow never reallocates.)
  int32_t Capacity() const;
  // Size 0, capacity 4096.
  void Clear();

  MCriticalSection& Lock() { return lock_; }

 private:
  // Moves the queued bytes into a fresh physical buffer of `physical` bytes,
  // starting at offset `live_at`; false (nothing changed) when memory runs out.
  bool Reallocate(int32_t physical, int32_t live_at);
  // Physical size for a growth to `needed` bytes: doubling, so that growth
  // costs amortised O(1) per byte, and at least the logical capacity.
  int32_t GrownPhysical(int64_t needed) const;
  // Empties the queue after a failed growth.
  void Drop();

  mutable MCriticalSection lock_;
  // Physical storage, apart from the logical capacity above: the queued
  // bytes are [head_, head_ + size_). Taking from the front advances head_
  // and compacts lazily, so taking bytes costs O(bytes taken) while Data()
  // stays one contiguous block.
  unsigned char* buffer_ = nullptr;
  int32_t physical_ = 0;
  int32_t head_ = 0;
  int32_t capacity_ = 0;
  std::atomic<int32_t> size_{0};
};

namespace queue_testing {
// Makes the next `count` buffer allocations of MQueue fail, as when memory
// runs out. Tests only.
void FailNextAllocations(int count);
}  // namespace queue_testing

// An owning queue of objects; index 0 is the front. Producers insert at the
// back, consumers hold Lock(), read Front(), copy what they need and Remove
// it. Destroying an element may take locks the element owns; those are
// always taken after this queue's lock.
template <class T>
class ObjectQueueT {
 public:
  ObjectQueueT() = default;
  ObjectQueueT(const ObjectQueueT&) = delete;
  ObjectQueueT& operator=(const ObjectQueueT&) = delete;
  ~ObjectQueueT() {
    MAutoLock guard(lock_);
    closed_ = true;
    elements_.Clear();
  }

  // Places object (ownership passes to the queue; a new default T for null)
  // at index, clamped to 0 .. Count(). The stored pointer, or null when the
  // queue is closed or memory runs out.
  T* Insert(int32_t index, std::unique_ptr<T> object = nullptr) {
    MAutoLock guard(lock_);
    if (closed_) return nullptr;
    return elements_.Insert(index, std::move(object));
  }
  T* PushBack(std::unique_ptr<T> object = nullptr) {
    MAutoLock guard(lock_);
    return Insert(elements_.Count(), std::move(object));
  }

  // Destroys the object with this identity; nothing when absent or closed.
  void Remove(T* object) {
    MAutoLock guard(lock_);
    if (closed_) return;
    elements_.Remove(object);
  }

  // Takes the front object out of the queue; null when empty or closed.
  std::unique_ptr<T> PopFront() {
    MAutoLock guard(lock_);
    if (closed_ || elements_.Count() == 0) return nullptr;
    return elements_.Take(0);
  }

  T* Front() {
    MAutoLock guard(lock_);
    return elements_.Count() > 0 ? elements_[0] : nullptr;
  }
  T* At(int32_t index) {
    MAutoLock guard(lock_);
    return elements_.At(index);
  }
  int32_t Count() {
    MAutoLock guard(lock_);
    return elements_.Count();
  }
  void Clear() {
    MAutoLock guard(lock_);
    elements_.Clear();
  }

  MCriticalSection& Lock() { return lock_; }

 private:
  MCriticalSection lock_;
  ObjectFactoryT<T> elements_;
  bool closed_ = false;
};

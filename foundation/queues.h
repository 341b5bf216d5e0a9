// Thread-safe queues: the byte queue with a size limit (MQueue) between the
// socket threads and the protocol engine, and the owning object queue
// (ObjectQueueT) that hands packets, fragments and directory changes from one
// thread to another. Both are guarded by a recursive MCriticalSection that
// their users may enter themselves around look-decide-take sequences.
#pragma once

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
  // for null bytes, a negative n, a size that would pass kMaxSize, or a
  // failed growth (the queue is then left empty).
  int32_t Put(const void* bytes, int32_t n, bool atBack);
  // Takes min(n, Size()) bytes from the front or the back into destination
  // (null discards them); -1 for a negative n.
  int32_t Get(void* destination, int32_t n, bool fromFront);
  // The queued bytes, front first, in one contiguous block. Valid only while
  // the caller holds Lock(): every put, get and reallocation moves it.
  unsigned char* Data();
  // Bytes queued: read without the lock, exact while the caller holds it.
  int32_t Size() const { return size_; }
  // The capacity by the growth and shrink rules (4096-byte steps).
  int32_t Capacity() const { return capacity_; }
  void Clear();

  MCriticalSection& Lock() { return lock_; }

 private:
  MCriticalSection lock_;
  // Physical storage; the queued bytes are [head_, head_ + size_). Taking
  // from the front advances head_ and compacts lazily, so taking bytes costs
  // O(bytes taken) while Data() stays one contiguous block.
  unsigned char* buffer_ = nullptr;
  int32_t physical_ = 0;
  int32_t head_ = 0;
  int32_t capacity_ = 0;
  int32_t size_ = 0;
};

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

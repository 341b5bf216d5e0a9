// Process-wide basics: the recursive lock and its scope guard, the owning
// pointer array behind every list of objects, the microsecond clock and the
// data folder.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <new>
#include <utility>
#include <vector>

#include "foundation/mstring.h"

// A recursive lock: the holder may enter again and must leave as often.
class MCriticalSection {
 public:
  MCriticalSection() = default;
  MCriticalSection(const MCriticalSection&) = delete;
  MCriticalSection& operator=(const MCriticalSection&) = delete;

  void Enter() { mutex_.lock(); }
  void Leave() { mutex_.unlock(); }
  bool TryEnter() { return mutex_.try_lock(); }

 private:
  std::recursive_mutex mutex_;
};

// Holds a critical section for the lifetime of the guard.
class MAutoLock {
 public:
  explicit MAutoLock(MCriticalSection& section) : section_(&section) { section_->Enter(); }
  explicit MAutoLock(MCriticalSection* section) : section_(section) { section_->Enter(); }
  ~MAutoLock() { section_->Leave(); }
  MAutoLock(const MAutoLock&) = delete;
  MAutoLock& operator=(const MAutoLock&) = delete;

 private:
  MCriticalSection* section_;
};

// The owning pointer array: every element is created with T's default
// constructor (or handed over) and destroyed with the array. Not
// synchronised; its owner locks it where several threads reach it.
// Allocation failures are reported as results, never thrown.
template <class T>
class ObjectFactoryT {
 public:
  ObjectFactoryT() = default;
  ObjectFactoryT(const ObjectFactoryT&) = delete;
  ObjectFactoryT& operator=(const ObjectFactoryT&) = delete;
  ObjectFactoryT(ObjectFactoryT&&) noexcept = default;
  ObjectFactoryT& operator=(ObjectFactoryT&&) noexcept = default;

  int32_t Count() const { return static_cast<int32_t>(items_.size()); }
  T* operator[](int32_t index) const { return items_[static_cast<size_t>(index)].get(); }
  // Null for an index outside 0 .. Count() - 1.
  T* At(int32_t index) const {
    return index >= 0 && index < Count() ? items_[static_cast<size_t>(index)].get() : nullptr;
  }

  void Clear() {
    // Destroy outside the vector first: an element's destructor may look at
    // the array (a task removing itself), which must then be consistent.
    std::vector<std::unique_ptr<T>> doomed;
    doomed.swap(items_);
  }

  // n <= 0: Clear. Otherwise destroys the elements from index n, creates
  // default elements up to n. False (after Clear) when memory runs out.
  bool Resize(int32_t n) {
    if (n == Count()) return true;
    if (n <= 0) {
      Clear();
      return true;
    }
    try {
      if (n < Count()) {
        items_.resize(static_cast<size_t>(n));
      } else {
        items_.reserve(static_cast<size_t>(n));
        while (Count() < n) items_.push_back(std::make_unique<T>());
      }
      return true;
    } catch (const std::bad_alloc&) {
      Clear();
      return false;
    }
  }

  // Appends a new default element; null when memory runs out.
  T* Append() { return Insert(Count(), nullptr); }

  // Places object (owned from now on; a new default T when null) at index,
  // clamped to 0 .. Count(); the later elements move one place back. The
  // stored pointer, or null when memory runs out (the object is then freed).
  T* Insert(int32_t index, std::unique_ptr<T> object) {
    try {
      if (!object) object = std::make_unique<T>();
      if (index < 0) index = 0;
      if (index > Count()) index = Count();
      T* stored = object.get();
      items_.insert(items_.begin() + index, std::move(object));
      return stored;
    } catch (const std::bad_alloc&) {
      return nullptr;
    }
  }

  // Index of the element by identity, or -1.
  int32_t IndexOf(const T* object) const {
    for (size_t i = 0; i < items_.size(); ++i)
      if (items_[i].get() == object) return static_cast<int32_t>(i);
    return -1;
  }

  // Destroys the element with this identity and closes the gap; the
  // caller's pointer is cleared. False when it is not in the array.
  bool Remove(T*& object) {
    int32_t index = IndexOf(object);
    if (index < 0) return false;
    object = nullptr;
    RemoveAt(index);
    return true;
  }

  void RemoveAt(int32_t index) {
    std::unique_ptr<T> doomed = std::move(items_[static_cast<size_t>(index)]);
    items_.erase(items_.begin() + index);
  }

  // Hands the element at index to the caller and closes the gap.
  std::unique_ptr<T> Take(int32_t index) {
    std::unique_ptr<T> taken = std::move(items_[static_cast<size_t>(index)]);
    items_.erase(items_.begin() + index);
    return taken;
  }

  // Direct access for sorting and iteration by owners.
  std::vector<std::unique_ptr<T>>& Items() { return items_; }
  const std::vector<std::unique_ptr<T>>& Items() const { return items_; }

 private:
  std::vector<std::unique_ptr<T>> items_;
};

// Microseconds on the monotonic clock, arbitrary origin.
double GetTimeMcs();

// CSIDL numbers the programs ask for.
inline constexpr int kCsidlAppData = 0x1A;
inline constexpr int kCsidlCommonAppData = 0x23;

// The folder the platform gives for a CSIDL number, without a trailing
// separator. On Linux both numbers name the parent of the data folder.
MString GetSpecialFolderPath(int csidl);

// The data folder with its trailing separator: configuration document,
// service log and local index live here. Empty when it cannot be had.
MString DataFolderPath();

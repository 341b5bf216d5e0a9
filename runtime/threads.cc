#include "runtime/threads.h"

#include <chrono>
#include <new>
#include <system_error>

#include "platform/platform.h"

// ---------------------------------------------------------------- MThread

namespace {

// The record of the thread we are on, for StopRequested.
thread_local MThread* current_thread = nullptr;
// Set when a routine destroyed its own record: the thread's end must not
// touch it any more.
thread_local bool record_destroyed = false;

}  // namespace

MThread::~MThread() {
  if (!started_) return;
  if (current_thread == this) {
    // Destroyed by its own routine: it cannot wait for itself, so it is let
    // go, and its end leaves the record alone.
    record_destroyed = true;
    current_thread = nullptr;
    std::lock_guard<std::mutex> hold(joinMutex_);
    if (thread_.joinable()) thread_.detach();
    return;
  }
  if (!Wait(ThreadManager::kStopWaitMs)) {
    RequestStop();
    Wait(-1);
  }
}

bool MThread::Start(void* param, ThreadRoutine routine, bool suspended) {
  if (started_ || routine == nullptr) return false;
  param_ = param;
  routine_ = routine;
  suspended_ = suspended;
  {
    std::lock_guard<std::mutex> hold(gateMutex_);
    released_ = !suspended;
  }
  try {
    thread_ = std::thread(&MThread::Body, this);
  } catch (const std::system_error&) {
    return false;
  } catch (const std::bad_alloc&) {
    return false;
  }
  started_ = true;
  // The caller gets the id together with the handle, as a thread id out
  // parameter would give it.
  std::unique_lock<std::mutex> hold(gateMutex_);
  gate_.wait(hold, [this] { return idKnown_; });
  return true;
}

void MThread::Resume() {
  std::lock_guard<std::mutex> hold(gateMutex_);
  if (!resumed_) {
    resumed_ = true;
    released_ = true;
    gate_.notify_all();
  }
}

bool MThread::HeldBack() {
  std::lock_guard<std::mutex> hold(gateMutex_);
  return suspended_ && !resumed_;
}

void MThread::RequestStop() {
  stop_.store(true, std::memory_order_release);
  std::lock_guard<std::mutex> hold(gateMutex_);
  // A thread still held back is let go only to end at once.
  released_ = true;
  gate_.notify_all();
}

bool MThread::StopRequested() {
  return current_thread != nullptr && current_thread->stop_.load(std::memory_order_acquire);
}

bool MThread::Wait(int timeout_ms) {
  if (!started_) return true;
  {
    std::unique_lock<std::mutex> hold(gateMutex_);
    if (timeout_ms < 0) {
      gate_.wait(hold, [this] { return done_; });
    } else if (!gate_.wait_for(hold, std::chrono::milliseconds(timeout_ms), [this] { return done_; })) {
      return false;
    }
  }
  // The routine has returned; what is left of the thread is its exit, so the
  // join cannot block for long.
  std::lock_guard<std::mutex> hold(joinMutex_);
  if (thread_.joinable()) thread_.join();
  return true;
}

void MThread::Body() {
  bool run;
  {
    std::unique_lock<std::mutex> hold(gateMutex_);
    threadId_ = platform::CurrentThreadId();
    idKnown_ = true;
    gate_.notify_all();
    gate_.wait(hold, [this] { return released_; });
    run = !suspended_ || resumed_;
  }
  current_thread = this;
  int32_t code = kStoppedExitCode;
  if (run) code = routine_(param_);
  if (record_destroyed) return;
  current_thread = nullptr;
  exitCode_.store(code, std::memory_order_release);
  finished_.store(true, std::memory_order_release);
  std::lock_guard<std::mutex> hold(gateMutex_);
  done_ = true;
  gate_.notify_all();
}

// ---------------------------------------------------------------- ThreadManager

ThreadManager::~ThreadManager() { StopAll(); }

void ThreadManager::ReapFinished() {
  int32_t i = 0;
  while (i < threads_.Count()) {
    MThread* record = threads_[i];
    if (record->Finished()) {
      record->Wait(-1);
      threads_.RemoveAt(i);
    } else {
      ++i;
    }
  }
}

ThreadHandle ThreadManager::StartThread(void* param, ThreadRoutine routine, bool suspended) {
  MAutoLock hold(listLock_);
  ReapFinished();
  MThread* record = threads_.Append();
  if (record == nullptr) return nullptr;
  return record->Start(param, routine, suspended) ? record : nullptr;
}

bool ThreadManager::ResumeThread(ThreadHandle handle) {
  MAutoLock hold(listLock_);
  if (handle == nullptr || threads_.IndexOf(handle) < 0) return false;
  handle->Resume();
  return true;
}

void ThreadManager::StopAll() {
  MAutoLock hold(listLock_);
  while (threads_.Count() > 0) {
    MThread* record = threads_[0];
    if (record->Started()) {
      // A thread that was never let go has nothing to finish: no need to wait.
      if (record->HeldBack() || !record->Wait(kStopWaitMs)) {
        record->RequestStop();
        record->Wait(-1);
      }
    }
    threads_.RemoveAt(0);
  }
}

int32_t ThreadManager::Count() {
  MAutoLock hold(listLock_);
  return threads_.Count();
}

// ---------------------------------------------------------------- MCriticalSectionRW

MCriticalSectionRW::MCriticalSectionRW() {
  // Room for the usual few holders, so that taking the lock seldom allocates.
  try {
    holders_.reserve(4);
  } catch (const std::bad_alloc&) {
  }
}

void MCriticalSectionRW::AcquireGuard(uint32_t me) {
  uint32_t seen = guard_.load(std::memory_order_acquire);
  if (seen == me) return;
  seen = 0;
  if (guard_.compare_exchange_strong(seen, me, std::memory_order_acquire)) return;

  // The guard is held only for a few comparisons, so a short spin usually
  // wins; the 1 ms polls are for an owner that was descheduled or has ended.
  for (int spin = 0; spin < 64; ++spin) {
    std::this_thread::yield();
    seen = 0;
    if (guard_.compare_exchange_strong(seen, me, std::memory_order_acquire)) return;
  }

  uint32_t polls = 0;
  for (;;) {
    seen = guard_.load(std::memory_order_acquire);
    while (seen != 0 && polls < kGuardPolls && platform::ThreadExists(seen)) {
      platform::SleepMillis(1);
      ++polls;
      seen = guard_.load(std::memory_order_acquire);
    }
    // Free, owned by an ended thread, or waited for long enough: take it over
    // from the value seen, unless someone else was quicker.
    if (guard_.compare_exchange_strong(seen, me, std::memory_order_acquire)) return;
  }
}

void MCriticalSectionRW::ReleaseGuard() { guard_.store(0, std::memory_order_release); }

void MCriticalSectionRW::RemoveAt(int32_t index) {
  holders_[static_cast<size_t>(index)] = holders_.back();
  holders_.pop_back();
}

int32_t MCriticalSectionRW::FindEntry(uint32_t me) {
  int32_t i = 0;
  while (i < static_cast<int32_t>(holders_.size())) {
    const uint32_t id = holders_[static_cast<size_t>(i)].threadId;
    if (id == me) return i;
    if (!platform::ThreadExists(id)) {
      // Its thread ended without unlocking; the entry moved in is looked at next.
      RemoveAt(i);
      continue;
    }
    ++i;
  }
  return -1;
}

bool MCriticalSectionRW::Register(uint32_t me) {
  const int32_t index = FindEntry(me);
  if (index >= 0) {
    ++holders_[static_cast<size_t>(index)].count;
    return true;
  }
  try {
    holders_.push_back(ThrInfo{me, 1});
    return true;
  } catch (const std::bad_alloc&) {
    return false;
  }
}

void MCriticalSectionRW::Unregister(uint32_t me) {
  const int32_t index = FindEntry(me);
  if (index < 0) return;
  if (--holders_[static_cast<size_t>(index)].count <= 0) RemoveAt(index);
}

bool MCriticalSectionRW::LockRead(uint32_t budget) {
  const uint32_t me = platform::CurrentThreadId();
  AcquireGuard(me);
  if (writers_ > 0) {
    for (;;) {
      // A budget of 0 wraps here and so waits almost for ever.
      if (--budget == 0) break;
      if (writers_ == 0) break;
      // A thread that holds the lock already must not wait for a writer that
      // in turn waits for it.
      if (!holders_.empty() && FindEntry(me) >= 0) break;
      ReleaseGuard();
      platform::SleepMillis(1);
      AcquireGuard(me);
    }
  }
  const bool stored = Register(me);
  ReleaseGuard();
  return stored && budget != 0;
}

bool MCriticalSectionRW::LockWrite(uint32_t budget) {
  const uint32_t me = platform::CurrentThreadId();
  AcquireGuard(me);
  // Announced before waiting, so that readers arriving from now on wait.
  ++writers_;
  if (!holders_.empty()) {
    for (;;) {
      if (holders_.empty()) break;
      if (--budget == 0) break;
      // Only a single remaining entry is searched: it is either ours (an
      // upgrade or a re-entry) or, when its thread has ended, pruned here.
      if (holders_.size() == 1 && FindEntry(me) == 0) break;
      ReleaseGuard();
      platform::SleepMillis(1);
      AcquireGuard(me);
    }
  }
  const bool stored = Register(me);
  ReleaseGuard();
  return stored && budget != 0;
}

void MCriticalSectionRW::UnlockRead() {
  const uint32_t me = platform::CurrentThreadId();
  AcquireGuard(me);
  Unregister(me);
  ReleaseGuard();
}

void MCriticalSectionRW::UnlockWrite() {
  const uint32_t me = platform::CurrentThreadId();
  AcquireGuard(me);
  if (--writers_ < 0) writers_ = 0;
  Unregister(me);
  ReleaseGuard();
}

int32_t MCriticalSectionRW::HolderCount() {
  const uint32_t me = platform::CurrentThreadId();
  AcquireGuard(me);
  const auto count = static_cast<int32_t>(holders_.size());
  ReleaseGuard();
  return count;
}

int32_t MCriticalSectionRW::Writers() {
  const uint32_t me = platform::CurrentThreadId();
  AcquireGuard(me);
  const int32_t count = writers_;
  ReleaseGuard();
  return count;
}

int32_t MCriticalSectionRW::HoldsOf(uint32_t threadId) {
  const uint32_t me = platform::CurrentThreadId();
  AcquireGuard(me);
  int32_t count = 0;
  for (const ThrInfo& info : holders_)
    if (info.threadId == threadId) count = info.count;
  ReleaseGuard();
  return count;
}

// Threads and the reader-writer lock of the few real threads of the service
// (directory watchers, the TCP endpoint's listening and I/O threads).
//
// MThread runs one routine on one object in a thread of its own.
// ThreadManager starts such threads, reaps the records of finished ones and
// stops them all with a short bounded wait. No thread is ever killed: where a
// stop has to be forced, the thread is asked to stop (StopRequested) and
// waited for; every routine must therefore notice the request, or its
// owner's own stop flag, within a bounded time.
//
// MCriticalSectionRW is a reader-writer lock keyed by the kernel thread id.
// It is re-entrant per thread in both modes, lets a writer in before readers
// that arrive after it, lets a sole reader upgrade, bounds every wait by a
// poll budget (one poll is about 1 ms), and survives threads that end while
// holding it. MAutoLockR / MAutoLockW hold it for a scope.
//
// All classes here may be used from any thread.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "foundation/basics.h"

// The work of a thread: called once with the param given at the start; the
// result becomes the thread's exit code.
using ThreadRoutine = int32_t (*)(void* param);

// One started thread. Created by ThreadManager::StartThread (or by an owner
// that keeps a single thread of its own, through Start). Destroying a record
// whose thread still runs waits ThreadManager::kStopWaitMs for it, then asks
// it to stop and waits until it has ended; a routine that destroys its own
// record lets its thread go instead.
class MThread {
 public:
  // The exit code of a thread that was stopped before its routine ran.
  static constexpr int32_t kStoppedExitCode = 222;

  MThread() = default;
  ~MThread();
  MThread(const MThread&) = delete;
  MThread& operator=(const MThread&) = delete;

  // Creates the thread, which calls routine(param), held back until Resume
  // when suspended is set. Returns once the thread exists and its id is
  // known. False when no thread could be created, or this record already
  // started one.
  [[nodiscard]] bool Start(void* param, ThreadRoutine routine, bool suspended);
  // Lets a thread started suspended run its routine. Harmless otherwise.
  void Resume();

  // Waits up to timeout_ms (negative: without limit) for the routine to
  // return; true when it has. A finished thread is joined here.
  bool Wait(int timeout_ms);
  // Asks the thread to stop: StopRequested() turns true inside it. A thread
  // held back by `suspended` ends without running its routine.
  void RequestStop();

  // True inside a thread started by MThread once its stop was requested;
  // false in any other thread. Routines poll it next to their own flags.
  static bool StopRequested();

  bool Started() const { return started_; }
  // Set on the thread itself when routine has returned (or was skipped).
  bool Finished() const { return finished_.load(std::memory_order_acquire); }
  uint32_t ThreadId() const { return threadId_; }
  void* Param() const { return param_; }
  bool Suspended() const { return suspended_; }
  // Started suspended and neither resumed nor stopped yet.
  bool HeldBack();
  // The routine's result once Finished(); kStoppedExitCode when it never ran.
  int32_t ExitCode() const { return exitCode_.load(std::memory_order_acquire); }

 private:
  void Body();

  void* param_ = nullptr;
  ThreadRoutine routine_ = nullptr;
  bool suspended_ = false;
  bool started_ = false;
  uint32_t threadId_ = 0;
  std::atomic<bool> finished_{false};
  std::atomic<bool> stop_{false};
  std::atomic<int32_t> exitCode_{0};

  // Start-up handshake (id known) and the suspended gate.
  std::mutex gateMutex_;
  std::condition_variable gate_;
  bool idKnown_ = false;
  bool released_ = false;
  bool resumed_ = false;
  // Signals the end of the routine to Wait with a time-out.
  bool done_ = false;

  std::mutex joinMutex_;
  std::thread thread_;
};

// The handle StartThread returns: the record, owned by the manager. Valid
// until the manager reaps the record (the next StartThread after the thread
// finished) or StopAll.
using ThreadHandle = MThread*;

class ThreadManager {
 public:
  // How long StopAll waits for a thread before it asks it to stop.
  static constexpr int kStopWaitMs = 100;

  ThreadManager() = default;
  // As StopAll.
  ~ThreadManager();
  ThreadManager(const ThreadManager&) = delete;
  ThreadManager& operator=(const ThreadManager&) = delete;

  // Reaps the records of finished threads, then starts routine(param) in a
  // new thread (held back until Resume when suspended). The record, or null
  // when no thread was created (the record then stays until StopAll).
  ThreadHandle StartThread(void* param, ThreadRoutine routine, bool suspended);
  // Resumes a thread of this manager started suspended; false for a handle
  // that is not (or no longer) in the list.
  bool ResumeThread(ThreadHandle handle);

  // Ends every thread and empties the list, first record first: waits up to
  // kStopWaitMs for the thread to end by itself, then asks it to stop
  // (MThread::StopRequested) and waits until it has. A thread that was never
  // resumed ends without running its routine. Does not otherwise tell the
  // threads to stop: their owner makes each routine return.
  void StopAll();

  // Records in the list (finished ones not yet reaped included).
  int32_t Count();

 private:
  void ReapFinished();

  MCriticalSection listLock_;
  ObjectFactoryT<MThread> threads_;
};

// The reader-writer lock. Every lock call must be matched by the unlock of
// the same mode on the same thread; read and write holds of a thread share
// one count.
class MCriticalSectionRW {
 public:
  // The budget every user of the lock passes (about a minute).
  static constexpr uint32_t kDefaultBudget = 60000;
  // How many 1 ms polls a thread waits for the internal guard before it
  // takes it over from an owner that still runs.
  static constexpr uint32_t kGuardPolls = 30000;

  struct ThrInfo {
    uint32_t threadId = 0;
    int32_t count = 0;
  };

  MCriticalSectionRW();
  ~MCriticalSectionRW() = default;
  MCriticalSectionRW(const MCriticalSectionRW&) = delete;
  MCriticalSectionRW& operator=(const MCriticalSectionRW&) = delete;

  // Take the lock, waiting at most `budget` polls of about 1 ms. The lock is
  // taken in any case; the result is false when the budget ran out (or was 0
  // to begin with). A reader waits while any writer holds or waits, unless
  // it already holds the lock; a writer waits until it is the only holder.
  bool LockRead(uint32_t budget);
  bool LockWrite(uint32_t budget);
  // Release one hold. Harmless from a thread that holds nothing, except that
  // UnlockWrite still lowers the writer count by one (never below 0).
  void UnlockRead();
  void UnlockWrite();

  // Observers for tests and diagnostics; each takes the guard and prunes no
  // entries.
  int32_t HolderCount();
  int32_t Writers();
  // How many holds the thread has; 0 when it has no entry.
  int32_t HoldsOf(uint32_t threadId);

 private:
  // Claims the internal guard for the calling thread (see threads.cc).
  void AcquireGuard(uint32_t me);
  void ReleaseGuard();
  // Index of me's entry, pruning entries of ended threads on the way; -1.
  int32_t FindEntry(uint32_t me);
  void RemoveAt(int32_t index);
  // Adds one hold for me; false when the entry could not be stored.
  bool Register(uint32_t me);
  void Unregister(uint32_t me);

  std::atomic<uint32_t> guard_{0};
  // Touched only by the guard's owner.
  std::vector<ThrInfo> holders_;
  int32_t writers_ = 0;
};

class MAutoLockR {
 public:
  MAutoLockR(MCriticalSectionRW& lock, uint32_t budget) : lock_(&lock) { lock_->LockRead(budget); }
  explicit MAutoLockR(MCriticalSectionRW& lock) : MAutoLockR(lock, MCriticalSectionRW::kDefaultBudget) {}
  ~MAutoLockR() { lock_->UnlockRead(); }
  MAutoLockR(const MAutoLockR&) = delete;
  MAutoLockR& operator=(const MAutoLockR&) = delete;

 private:
  MCriticalSectionRW* lock_;
};

class MAutoLockW {
 public:
  MAutoLockW(MCriticalSectionRW& lock, uint32_t budget) : lock_(&lock) { lock_->LockWrite(budget); }
  explicit MAutoLockW(MCriticalSectionRW& lock) : MAutoLockW(lock, MCriticalSectionRW::kDefaultBudget) {}
  ~MAutoLockW() { lock_->UnlockWrite(); }
  MAutoLockW(const MAutoLockW&) = delete;
  MAutoLockW& operator=(const MAutoLockW&) = delete;

 private:
  MCriticalSectionRW* lock_;
};

/*
 * Tests that drive ThreadManager, MThread and MCriticalSectionRW from real threads and check both
 * what the records and counters report and what the routines actually did. Each routine gets a
 * Work (or SelfOwned) record and reports back through its atomics. Event releases a blocked
 * routine or orders the steps between threads, and WaitUntil polls for a state that must arrive
 * sooner or later. The lock tests take holds in a known order across threads, then read HoldsOf,
 * HolderCount and Writers to check the bookkeeping. A last test checks that platform::ThreadExists
 * reports only threads that still run.
 */
#include "runtime/threads.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/platform.h"

namespace {

// A one-shot signal between test threads.
class Event {
 public:
  // Once set the event stays set, so a Wait that comes later returns at once; notify_all wakes
  // every thread already waiting.
  void Set() {
    std::lock_guard<std::mutex> hold(mutex_);
    set_ = true;
    cv_.notify_all();
  }
  void Wait() {
    std::unique_lock<std::mutex> hold(mutex_);
    // The predicate covers both a Set that came before this Wait and spurious wake-ups.
    cv_.wait(hold, [this] { return set_; });
  }
  bool IsSet() {
    std::lock_guard<std::mutex> hold(mutex_);
    return set_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  bool set_ = false;
};

// Waits (in 1 ms steps) until the condition holds; the tests only wait for
// things that must happen, so there is no limit but the test's own.
template <class F>
void WaitUntil(F condition) {
  while (!condition()) platform::SleepMillis(1);
}

// ---------------------------------------------------------------- ThreadManager

struct Work {
  std::atomic<int> runs{0};
  std::atomic<uint32_t> seenId{0};
  Event release;
};

// The id seen from inside the thread lets the test compare it with the record's ThreadId; the test
// reads 7 back through ExitCode.
int32_t CountOnce(void* param) {
  auto* work = static_cast<Work*>(param);
  work->seenId = platform::CurrentThreadId();
  work->runs.fetch_add(1);
  return 7;
}

// Blocks until the test sets release, so the test decides when the thread finishes. The 1 is read
// back through ExitCode in SingleThreadOwnedDirectly.
int32_t WaitForRelease(void* param) {
  auto* work = static_cast<Work*>(param);
  work->release.Wait();
  work->runs.fetch_add(1);
  return 1;
}

// Ignores everything but the cooperative stop request.
int32_t SpinUntilStopped(void* param) {
  auto* work = static_cast<Work*>(param);
  // Counted before the loop, so a test can wait for runs == 1 and know the routine is already
  // polling when StopAll comes.
  work->runs.fetch_add(1);
  while (!MThread::StopRequested()) platform::SleepMillis(1);
  return 3;
}

TEST(ThreadManagerTest, RunsRoutineWithParamAndKnowsTheKernelId) {
  ThreadManager manager;
  Work work;
  // StartThread returns only once the id is known, so ThreadId can be checked before any wait.
  ThreadHandle handle = manager.StartThread(&work, CountOnce, false);
  ASSERT_NE(handle, nullptr);
  EXPECT_NE(handle->ThreadId(), 0u);
  EXPECT_NE(handle->ThreadId(), platform::CurrentThreadId());
  // A limit of -1 waits without end; the thread is joined there, after which Finished and ExitCode
  // are settled.
  ASSERT_TRUE(handle->Wait(-1));
  EXPECT_TRUE(handle->Finished());
  EXPECT_EQ(handle->ExitCode(), 7);
  EXPECT_EQ(work.runs.load(), 1);
  EXPECT_EQ(work.seenId.load(), handle->ThreadId());
  EXPECT_EQ(handle->Param(), &work);
}

TEST(ThreadManagerTest, StartReapsFinishedRecordsAndKeepsRunningOnes) {
  ThreadManager manager;
  Work quick;
  Work slow;
  // The running one first: a handle is valid only until its record is reaped.
  ThreadHandle running = manager.StartThread(&slow, WaitForRelease, false);
  ThreadHandle done = manager.StartThread(&quick, CountOnce, false);
  ASSERT_NE(running, nullptr);
  ASSERT_NE(done, nullptr);
  WaitUntil([&] { return done->Finished(); });
  // Count includes finished records that were not reaped yet: 1 running + 1 finished = 2.
  EXPECT_EQ(manager.Count(), 2);

  Work third;
  // This start reaps the record behind `done`, so `done` must not be used from here on.
  ASSERT_NE(manager.StartThread(&third, CountOnce, false), nullptr);
  // The finished record went; the running one stayed, now first.
  EXPECT_EQ(manager.Count(), 2);
  // WaitForRelease never polls StopRequested, so without this release StopAll would wait for it
  // without end.
  slow.release.Set();
  manager.StopAll();
  EXPECT_EQ(manager.Count(), 0);
  EXPECT_EQ(slow.runs.load(), 1);
  EXPECT_EQ(third.runs.load(), 1);
}

TEST(ThreadManagerTest, SuspendedThreadRunsOnlyAfterResume) {
  ThreadManager manager;
  Work work;
  ThreadHandle handle = manager.StartThread(&work, CountOnce, true);
  ASSERT_NE(handle, nullptr);
  EXPECT_TRUE(handle->HeldBack());
  // The routine is held back, so this wait runs out after about 20 ms with runs still 0.
  EXPECT_FALSE(handle->Wait(20));
  EXPECT_EQ(work.runs.load(), 0);
  EXPECT_TRUE(manager.ResumeThread(handle));
  ASSERT_TRUE(handle->Wait(-1));
  EXPECT_EQ(work.runs.load(), 1);
  // A null handle is never in the list, so the manager refuses it.
  EXPECT_FALSE(manager.ResumeThread(nullptr));
}

TEST(ThreadManagerTest, StopAllEndsANeverResumedThreadWithoutRunningIt) {
  Work work;
  {
    ThreadManager manager;
    // Started suspended and never resumed: StopAll asks it to stop, and it ends without calling
    // CountOnce.
    ASSERT_NE(manager.StartThread(&work, CountOnce, true), nullptr);
    manager.StopAll();
    EXPECT_EQ(manager.Count(), 0);
  }
  // Read after the manager is gone, so its destructor did not run the routine either.
  EXPECT_EQ(work.runs.load(), 0);
}

TEST(ThreadManagerTest, StopAllOnFinishedThreadsEmptiesTheList) {
  ThreadManager manager;
  std::vector<Work> works(4);
  std::vector<ThreadHandle> handles;
  // All held until every one is started: a start reaps finished records,
  // which would end the handles' validity.
  for (Work& work : works) handles.push_back(manager.StartThread(&work, WaitForRelease, false));
  // Released only after all four starts have returned, so no start could reap a record whose
  // handle is still in `handles`.
  for (Work& work : works) work.release.Set();
  for (ThreadHandle handle : handles) {
    ASSERT_NE(handle, nullptr);
    WaitUntil([&] { return handle->Finished(); });
  }
  // No StartThread came after the threads finished, so all four records are still listed.
  EXPECT_EQ(manager.Count(), 4);
  manager.StopAll();
  EXPECT_EQ(manager.Count(), 0);
  for (Work& work : works) EXPECT_EQ(work.runs.load(), 1);
}

TEST(ThreadManagerTest, StopAllAsksAThreadThatWontEndToStop) {
  Work work;
  ThreadManager manager;
  // SpinUntilStopped returns only on the stop request: StopAll waits kStopWaitMs (100 ms) in vain,
  // then asks the thread to stop.
  ThreadHandle handle = manager.StartThread(&work, SpinUntilStopped, false);
  ASSERT_NE(handle, nullptr);
  WaitUntil([&] { return work.runs.load() == 1; });
  // The thread ignores everything but the stop request; StopAll returns only
  // once it has ended.
  manager.StopAll();
  EXPECT_EQ(manager.Count(), 0);
  // The test thread was not started by MThread, so it never sees a stop request.
  EXPECT_FALSE(MThread::StopRequested());  // not inside a managed thread
}

// The destructor acts as StopAll; if it did not ask the spinning thread to stop, leaving the scope
// would never return.
TEST(ThreadManagerTest, DestructorStopsThreads) {
  Work work;
  {
    ThreadManager manager;
    ASSERT_NE(manager.StartThread(&work, SpinUntilStopped, false), nullptr);
    WaitUntil([&] { return work.runs.load() == 1; });
  }
  EXPECT_EQ(work.runs.load(), 1);
}

TEST(MThreadTest, SingleThreadOwnedDirectly) {
  Work work;
  MThread thread;
  EXPECT_FALSE(thread.Started());
  // A record that never started anything counts as done, even with a zero wait.
  EXPECT_TRUE(thread.Wait(0));  // nothing to wait for
  ASSERT_TRUE(thread.Start(&work, WaitForRelease, false));
  // The second Start is refused and the first thread keeps running.
  EXPECT_FALSE(thread.Start(&work, WaitForRelease, false));  // one thread per record
  // The routine is still blocked on release, so this wait runs out after about 5 ms.
  EXPECT_FALSE(thread.Wait(5));
  work.release.Set();
  EXPECT_TRUE(thread.Wait(-1));
  EXPECT_EQ(thread.ExitCode(), 1);
}

// A routine that owns and destroys its own record (an owner ending itself).
struct SelfOwned {
  // Held by unique_ptr so the routine itself can destroy the record.
  std::unique_ptr<MThread> thread;
  Event started;
  std::atomic<bool> done{false};
};

int32_t DestroyOwnRecord(void* param) {
  auto* self = static_cast<SelfOwned*>(param);
  // The gate holds the routine until the test thread has returned from Start, so the record is not
  // destroyed while Start still uses it.
  self->started.Wait();
  // Destroying the record from its own thread lets that thread go instead of waiting for it.
  self->thread.reset();
  self->done = true;
  return 0;
}

TEST(MThreadTest, RoutineMayDestroyItsOwnRecord) {
  SelfOwned self;
  self.thread = std::make_unique<MThread>();
  ASSERT_TRUE(self.thread->Start(&self, DestroyOwnRecord, false));
  self.started.Set();
  WaitUntil([&] { return self.done.load(); });
  EXPECT_EQ(self.thread, nullptr);
}

TEST(MThreadTest, RefusesNullRoutine) {
  MThread thread;
  // A null routine is refused before any thread is created.
  EXPECT_FALSE(thread.Start(nullptr, nullptr, false));
}

// ---------------------------------------------------------------- MCriticalSectionRW

TEST(RwLockTest, ReadTwiceUnlockTwiceLeavesNoEntry) {
  MCriticalSectionRW lock;
  const uint32_t me = platform::CurrentThreadId();
  // Re-entrant per thread: the second read hold raises this thread's count to 2 instead of
  // waiting.
  EXPECT_TRUE(lock.LockRead(60000));
  EXPECT_TRUE(lock.LockRead(60000));
  EXPECT_EQ(lock.HoldsOf(me), 2);
  lock.UnlockRead();
  EXPECT_EQ(lock.HoldsOf(me), 1);
  lock.UnlockRead();
  // Dropping the last hold removes the thread's entry altogether.
  EXPECT_EQ(lock.HolderCount(), 0);
  lock.UnlockRead();  // holds nothing: no change
  EXPECT_EQ(lock.HolderCount(), 0);
  EXPECT_EQ(lock.Writers(), 0);
}

TEST(RwLockTest, BudgetZeroWithoutWaitingReportsFalseButLocks) {
  MCriticalSectionRW lock;
  // A budget of 0 reports false without waiting, yet the hold is registered and must be released.
  EXPECT_FALSE(lock.LockRead(0));
  EXPECT_EQ(lock.HolderCount(), 1);
  lock.UnlockRead();
  EXPECT_EQ(lock.HolderCount(), 0);
}

TEST(RwLockTest, SoleReaderUpgradesAtOnceAndWriterReenters) {
  MCriticalSectionRW lock;
  const uint32_t me = platform::CurrentThreadId();
  ASSERT_TRUE(lock.LockRead(60000));
  // A sole holder passes the first poll; a budget of 2 proves no waiting.
  EXPECT_TRUE(lock.LockWrite(2));
  EXPECT_TRUE(lock.LockWrite(2));
  // Read and write holds share one count: 1 read + 2 writes = 3, while Writers counts only the 2
  // write holds.
  EXPECT_EQ(lock.HoldsOf(me), 3);
  EXPECT_EQ(lock.Writers(), 2);
  lock.UnlockWrite();
  lock.UnlockWrite();
  EXPECT_EQ(lock.Writers(), 0);
  EXPECT_EQ(lock.HoldsOf(me), 1);
  lock.UnlockRead();
  EXPECT_EQ(lock.HolderCount(), 0);
}

TEST(RwLockTest, WriterWithoutHoldersDoesNotWait) {
  MCriticalSectionRW lock;
  // With no other holder the first poll already passes, so a budget of 1 is enough.
  EXPECT_TRUE(lock.LockWrite(1));
  EXPECT_EQ(lock.HolderCount(), 1);
  lock.UnlockWrite();
  EXPECT_EQ(lock.HolderCount(), 0);
  EXPECT_EQ(lock.Writers(), 0);
}

TEST(RwLockTest, UnlockWriteByNonHolderLowersWritersNotBelowZero) {
  MCriticalSectionRW lock;
  Event locked;
  Event release;
  std::thread writer([&] {
    lock.LockWrite(60000);
    locked.Set();
    release.Wait();
    lock.UnlockWrite();
  });
  locked.Wait();
  EXPECT_EQ(lock.Writers(), 1);
  lock.UnlockWrite();  // this thread holds nothing
  // Writers drops to 0 although the writer thread keeps its entry, so HolderCount stays 1.
  EXPECT_EQ(lock.Writers(), 0);
  EXPECT_EQ(lock.HolderCount(), 1);
  // Writers is already 0 and stays there rather than going negative.
  lock.UnlockWrite();
  EXPECT_EQ(lock.Writers(), 0);
  EXPECT_EQ(lock.HolderCount(), 1);
  release.Set();
  writer.join();
  // The writer's own UnlockWrite removes its entry, and writers stays at 0.
  EXPECT_EQ(lock.HolderCount(), 0);
  EXPECT_EQ(lock.Writers(), 0);
}

TEST(RwLockTest, BudgetOneWithWriterPresentFailsAtOnceAndRegisters) {
  MCriticalSectionRW lock;
  Event locked;
  Event release;
  std::thread writer([&] {
    lock.LockWrite(60000);
    locked.Set();
    release.Wait();
    lock.UnlockWrite();
  });
  locked.Wait();
  const uint32_t me = platform::CurrentThreadId();
  // A writer holds the lock, so the single poll runs out and false comes back, yet this thread is
  // still registered: HoldsOf 1 and HolderCount 2.
  EXPECT_FALSE(lock.LockRead(1));
  EXPECT_EQ(lock.HoldsOf(me), 1);
  EXPECT_EQ(lock.HolderCount(), 2);
  // Required although the lock call returned false: the hold was taken anyway.
  lock.UnlockRead();
  release.Set();
  writer.join();
  EXPECT_EQ(lock.HolderCount(), 0);
}

TEST(RwLockTest, WriterWaitsForSecondReader) {
  MCriticalSectionRW lock;
  Event readerIn;
  Event readerGo;
  std::thread reader([&] {
    lock.LockRead(60000);
    readerIn.Set();
    readerGo.Wait();
    lock.UnlockRead();
  });
  readerIn.Wait();

  std::atomic<bool> writerIn{false};
  std::atomic<bool> writerResult{false};
  // Takes a read hold first, so its write request is an upgrade that must wait until it is the
  // sole holder.
  std::thread upgrader([&] {
    lock.LockRead(60000);
    writerResult = lock.LockWrite(60000);
    writerIn = true;
    lock.UnlockWrite();
    lock.UnlockRead();
  });
  // Announced, then it must stay out while the other reader holds on.
  WaitUntil([&] { return lock.Writers() == 1; });
  // Gives the upgrader 20 ms in which it would wrongly get in if it did not wait for the other
  // reader.
  platform::SleepMillis(20);
  EXPECT_FALSE(writerIn.load());
  readerGo.Set();
  reader.join();
  // Once the first reader leaves, the upgrader is the sole holder and gets in well within its
  // budget, so the result is true.
  upgrader.join();
  EXPECT_TRUE(writerIn.load());
  EXPECT_TRUE(writerResult.load());
  EXPECT_EQ(lock.HolderCount(), 0);
  EXPECT_EQ(lock.Writers(), 0);
}

TEST(RwLockTest, WaitingWriterStopsNewReadersButNotReentrantOnes) {
  MCriticalSectionRW lock;
  std::mutex orderMutex;
  std::vector<std::string> order;
  auto note = [&](const char* what) {
    std::lock_guard<std::mutex> hold(orderMutex);
    order.emplace_back(what);
  };

  Event readerIn;
  Event reenter;
  Event reentered;
  Event readerGo;
  std::thread reader([&] {
    lock.LockRead(60000);
    readerIn.Set();
    reenter.Wait();
    // Already a holder: not stopped by the waiting writer.
    EXPECT_TRUE(lock.LockRead(60000));
    reentered.Set();
    readerGo.Wait();
    lock.UnlockRead();
    lock.UnlockRead();
  });
  readerIn.Wait();

  std::thread writer([&] {
    lock.LockWrite(60000);
    note("writer");
    lock.UnlockWrite();
  });
  WaitUntil([&] { return lock.Writers() == 1; });

  std::atomic<bool> newReaderIn{false};
  // Not yet a holder, so the writer announced before it keeps it out even though a reader holds
  // the lock.
  std::thread newReader([&] {
    lock.LockRead(60000);
    newReaderIn = true;
    note("new reader");
    lock.UnlockRead();
  });

  reenter.Set();
  reentered.Wait();
  platform::SleepMillis(20);
  EXPECT_FALSE(newReaderIn.load());
  readerGo.Set();
  reader.join();
  writer.join();
  newReader.join();
  // The writer came first although the new reader was waiting during the same span: a writer goes
  // ahead of readers that arrive after it.
  ASSERT_EQ(order.size(), 2u);
  EXPECT_EQ(order[0], "writer");
  EXPECT_EQ(order[1], "new reader");
  EXPECT_EQ(lock.HolderCount(), 0);
  EXPECT_EQ(lock.Writers(), 0);
}

TEST(RwLockTest, TwoUpgradingReadersBothGoOnWhenBudgetsRunOut) {
  MCriticalSectionRW lock;
  std::atomic<int> readers{0};
  std::atomic<int> falseResults{0};
  auto upgrade = [&] {
    lock.LockRead(60000);
    readers.fetch_add(1);
    while (readers.load() < 2) std::this_thread::yield();
    // About 30 polls of 1 ms each; when the budget runs out the write hold is taken anyway and
    // false comes back.
    if (!lock.LockWrite(30)) falseResults.fetch_add(1);
    lock.UnlockWrite();
    lock.UnlockRead();
  };
  std::thread a(upgrade);
  std::thread b(upgrade);
  a.join();
  b.join();
  // At least the first to ask waits for the other until its budget is gone.
  EXPECT_GE(falseResults.load(), 1);
  EXPECT_EQ(lock.HolderCount(), 0);
  EXPECT_EQ(lock.Writers(), 0);
}

TEST(RwLockTest, HolderThatEndsWithReadLockIsForgotten) {
  MCriticalSectionRW lock;
  // The thread ends still holding a read hold that is never released.
  std::thread holder([&] { lock.LockRead(60000); });  // never unlocks
  holder.join();
  // The ended holder's entry is pruned within a poll or two.
  EXPECT_TRUE(lock.LockWrite(10));
  // Only this thread's entry is left; the ended holder's entry was dropped.
  EXPECT_EQ(lock.HolderCount(), 1);
  lock.UnlockWrite();
  EXPECT_EQ(lock.HolderCount(), 0);
}

TEST(RwLockTest, WaitingWriterGoesOnWhenSoleHolderEnds) {
  MCriticalSectionRW lock;
  Event holderIn;
  Event holderEnd;
  std::thread holder([&] {
    lock.LockRead(60000);
    holderIn.Set();
    holderEnd.Wait();
  });
  holderIn.Wait();

  std::atomic<bool> writerResult{false};
  std::atomic<bool> writerIn{false};
  std::thread writer([&] {
    // Waits for the reader, which is the only other holder; when that thread ends without
    // unlocking, its entry is pruned and the writer gets in with true.
    writerResult = lock.LockWrite(60000);
    writerIn = true;
    lock.UnlockWrite();
  });
  WaitUntil([&] { return lock.Writers() == 1; });
  EXPECT_FALSE(writerIn.load());
  holderEnd.Set();
  holder.join();
  writer.join();
  EXPECT_TRUE(writerResult.load());

  // A later reader on another thread finds no stale entry.
  std::thread later([&] {
    lock.LockRead(60000);
    EXPECT_EQ(lock.HolderCount(), 1);
    lock.UnlockRead();
  });
  later.join();
  EXPECT_EQ(lock.HolderCount(), 0);
}

TEST(RwLockTest, ReadersAndWritersNeverSeeATornValue) {
  MCriticalSectionRW lock;
  // Written only under the write lock; a reader checks they agree.
  int64_t first = 0;
  int64_t second = 0;
  std::atomic<int> torn{0};
  std::atomic<bool> stop{false};
  constexpr int kWrites = 60;

  // Once without threads: the scaffolding itself is sound.
  {
    MAutoLockW w(lock);
    ++first;
    ++second;
  }
  {
    MAutoLockR r(lock);
    EXPECT_EQ(first, second);
  }

  std::vector<std::thread> threads;
  for (int t = 0; t < 3; ++t) {
    threads.emplace_back([&] {
      while (!stop.load()) {
        MAutoLockR r(lock);
        if (first != second) torn.fetch_add(1);
      }
    });
  }
  std::thread writer([&] {
    for (int i = 0; i < kWrites; ++i) {
      MAutoLockW w(lock);
      ++first;
      // Yielding between the two increments widens the window in which a reader would see a torn
      // value if exclusion failed.
      std::this_thread::yield();
      ++second;
    }
    // Set after the last write, so every reader loop ends only once all writes are done.
    stop = true;
  });
  writer.join();
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(torn.load(), 0);
  // kWrites writes from the threads plus the one made before the threads started.
  EXPECT_EQ(first, kWrites + 1);
  EXPECT_EQ(second, kWrites + 1);
  EXPECT_EQ(lock.HolderCount(), 0);
  EXPECT_EQ(lock.Writers(), 0);
}

TEST(PlatformThreadsTest, ThreadExistsOnlyWhileItRuns) {
  EXPECT_TRUE(platform::ThreadExists(platform::CurrentThreadId()));
  // Id 0 belongs to no thread.
  EXPECT_FALSE(platform::ThreadExists(0));
  std::atomic<uint32_t> id{0};
  std::atomic<bool> existedInside{false};
  std::thread t([&] {
    id = platform::CurrentThreadId();
    existedInside = platform::ThreadExists(id.load());
  });
  t.join();
  ASSERT_NE(id.load(), 0u);
  EXPECT_TRUE(existedInside.load());
  // The kernel releases an ended thread's id at most moments after join.
  bool gone = false;
  // Up to 1000 polls of 1 ms, so an id that is slow to be released does not fail the test at once.
  for (int poll = 0; poll < 1000 && !gone; ++poll) {
    gone = !platform::ThreadExists(id.load());
    if (!gone) platform::SleepMillis(1);
  }
  EXPECT_TRUE(gone);
}

}  // namespace

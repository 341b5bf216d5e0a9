// The cooperative task manager: every periodic job of the service is an
// MTaskBase registered with a period in one process-wide task table, and the
// service thread's run loop calls MTaskManager::Step again and again.
//
// The table (MTmCore) is shared by every MTaskManager object of the process
// through a count: it is created with the first object and destroyed with
// the last, and whichever object a call goes through, it acts on the one
// table.
//
// Threads: Step, and therefore every Run, only on the service thread.
// AddTask and RemoveTask from any thread (the listening thread registers the
// connections it accepts). MTaskManager objects may be built and destroyed on
// any thread, as long as one of them (the service's MainTaskManager) outlives
// every other use of the table.
#pragma once

#include <cstdint>

#include "foundation/basics.h"

class MTaskBase;

// One registration, owned by the table.
struct MTaskInfo {
  MTaskBase* task = nullptr;  // not owned; null once removed
  int32_t everyNthPass = 0;   // untimed tasks: run only when pass % it == 0 (0: always)
  float periodMs = 0.0f;      // 0.01 or less: no period
  double nextDueMs = 0.0;     // clock time (ms) when next due; timed tasks only
  bool removed = false;       // waits for Step to compact it away
};

// The shared table.
struct MTmCore {
  ObjectFactoryT<MTaskInfo> tasks;  // registration order
  int32_t pass = 0;                 // wraps of the visiting position
  int32_t position = 0;             // entry visited last
  MCriticalSection lock;            // guards all of the above; recursive
};

class MTaskManager {
 public:
  // Periods at or below this many milliseconds mean "no period".
  static constexpr double kNoPeriodMs = 0.01;
  // A timed task is first due this long after it registers.
  static constexpr double kFirstDueMs = 10.0;
  // Lateness beyond this is dropped instead of caught up.
  static constexpr double kMaxLateMs = 1000.0;

  MTaskManager();
  ~MTaskManager();
  MTaskManager(const MTaskManager&) = delete;
  MTaskManager& operator=(const MTaskManager&) = delete;

  // Appends a registration. A timed task (periodMs not 0) is first due
  // 10 ms after now (now rounded down to a whole millisecond). Registering a
  // task twice gives two entries. Should the table be unable to grow, the
  // task stays unregistered.
  void AddTask(MTaskBase* task, int32_t everyNthPass, float periodMs);
  // Marks the first registration of task removed; Step deletes the entry
  // when it next reaches it. Unknown tasks change nothing but the visiting
  // position.
  void RemoveTask(MTaskBase* task);
  // Visits the entries round robin from the one after the last visited and
  // runs at most one due task, outside the table's lock. True when a task
  // ran or a removed entry was deleted. An exception from Run leaves Step
  // (with the task's next due time already advanced).
  bool Step();

  // Observers of the shared table (tests, diagnostics).
  int32_t EntryCount();
  int32_t Pass();
  int32_t Position();
  // Live MTaskManager objects in the process.
  static int32_t ManagerCount();

  // The clock of the table: GetTimeMcs in milliseconds.
  static double NowMs();

 private:
  MTmCore* core_;
};

// The base of every periodic job. A derived class registers itself
// (manager.AddTask(this, 0, period)) as the last step of its constructor and
// removes itself (manager.RemoveTask(this)) first thing in its destructor, so
// that Step never sees it half built or half destroyed. The base removes the
// task once more on destruction, which then only resets the position.
class MTaskBase {
 public:
  MTaskBase() = default;
  virtual ~MTaskBase();
  MTaskBase(const MTaskBase&) = delete;
  MTaskBase& operator=(const MTaskBase&) = delete;

  // One small unit of work; called by Step on the service thread when due.
  virtual void Run() = 0;

 protected:
  // Keeps the shared table alive while the task exists.
  MTaskManager manager;
};

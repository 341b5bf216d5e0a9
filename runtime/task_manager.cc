#include "runtime/task_manager.h"

#include <atomic>
#include <cmath>
#include <mutex>

namespace {

MTmCore* SharedTaskCore = nullptr;
std::atomic<int32_t> TaskManagerCount{0};
// Serialises creating and destroying the table with the count: managers are
// built and destroyed on more than one thread (the listening thread builds
// connections, the service thread destroys them).
std::mutex core_life_mutex;

}  // namespace

MTaskManager::MTaskManager() {
  std::lock_guard<std::mutex> hold(core_life_mutex);
  if (TaskManagerCount.load() == 0) SharedTaskCore = new MTmCore();
  core_ = SharedTaskCore;
  TaskManagerCount.fetch_add(1);
}

MTaskManager::~MTaskManager() {
  std::lock_guard<std::mutex> hold(core_life_mutex);
  if (TaskManagerCount.fetch_sub(1) == 1) {
    // The tasks themselves are not touched: any still registered are gone
    // or going with the process.
    delete SharedTaskCore;
    SharedTaskCore = nullptr;
  }
}

// Divided rather than multiplied by 0.001, so that whole milliseconds stay exact.
double MTaskManager::NowMs() { return GetTimeMcs() / 1000.0; }

int32_t MTaskManager::ManagerCount() { return TaskManagerCount.load(); }

void MTaskManager::AddTask(MTaskBase* task, int32_t everyNthPass, float periodMs) {
  MAutoLock hold(core_->lock);
  MTaskInfo* info = core_->tasks.Append();
  if (info != nullptr) {
    info->task = task;
    info->everyNthPass = everyNthPass;
    info->periodMs = periodMs;
    if (periodMs != 0.0f) info->nextDueMs = std::floor(NowMs()) + kFirstDueMs;
  }
  core_->position = 0;
}

void MTaskManager::RemoveTask(MTaskBase* task) {
  MAutoLock hold(core_->lock);
  for (int32_t i = 0; i < core_->tasks.Count(); ++i) {
    MTaskInfo* info = core_->tasks[i];
    if (info->task == task) {
      info->task = nullptr;
      info->removed = true;
      break;
    }
  }
  core_->position = 0;
}

bool MTaskManager::Step() {
  MTaskBase* chosen = nullptr;
  {
    MAutoLock hold(core_->lock);
    ObjectFactoryT<MTaskInfo>& tasks = core_->tasks;
    if (tasks.Count() == 0) return false;
    const double now = NowMs();
    for (int32_t visit = 0; visit < tasks.Count() && chosen == nullptr; ++visit) {
      if (++core_->position >= tasks.Count()) {
        core_->position = 0;
        // Wraps round instead of overflowing in a service that runs for weeks.
        core_->pass = static_cast<int32_t>(static_cast<uint32_t>(core_->pass) + 1u);
      }
      MTaskInfo* entry = tasks[core_->position];
      if (entry->removed) {
        // The entry that moves into this place is visited when the position
        // comes round to it again.
        tasks.RemoveAt(core_->position);
        return true;
      }
      if (entry->task == nullptr) continue;
      if (entry->periodMs > kNoPeriodMs) {
        double late = now - entry->nextDueMs;
        if (late <= 0.0) continue;
        if (late > kMaxLateMs) late = kMaxLateMs;
        // Within a second of lateness this is the old due time plus the
        // period: the grid stays fixed and a delay is made up by running
        // sooner. Beyond it the backlog is dropped.
        entry->nextDueMs = now - late + entry->periodMs;
        chosen = entry->task;
      } else {
        if (entry->everyNthPass != 0 && static_cast<int64_t>(core_->pass) % entry->everyNthPass != 0) continue;
        chosen = entry->task;
      }
    }
  }
  if (chosen == nullptr) return false;
  // Outside the lock: a task may add or remove tasks, and other threads may
  // register while it runs.
  chosen->Run();
  return true;
}

int32_t MTaskManager::EntryCount() {
  MAutoLock hold(core_->lock);
  return core_->tasks.Count();
}

int32_t MTaskManager::Pass() {
  MAutoLock hold(core_->lock);
  return core_->pass;
}

int32_t MTaskManager::Position() {
  MAutoLock hold(core_->lock);
  return core_->position;
}

MTaskBase::~MTaskBase() { manager.RemoveTask(this); }

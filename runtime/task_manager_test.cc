#include "runtime/task_manager.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "platform/platform.h"

namespace {

// Every test drives the monotonic clock by hand, in milliseconds.
class TaskManagerTest : public ::testing::Test {
 protected:
  void SetUp() override { SetNow(100000.0); }
  void TearDown() override { platform::UnfreezeClocks(); }

  static void SetNow(double ms) { platform::FreezeMonotonic(ms * 1000.0); }
  static void Advance(double ms) { platform::AdvanceMonotonic(ms * 1000.0); }

  // The runs so far as one string ("A B A"), then cleared.
  std::string TakeRuns() {
    std::string text;
    for (const std::string& name : runs_) text += (text.empty() ? "" : " ") + name;
    runs_.clear();
    return text;
  }

  std::vector<std::string> runs_;
};

// A task that notes its runs and may do more inside Run.
class Recorder : public MTaskBase {
 public:
  Recorder(std::vector<std::string>& runs, std::string name, int32_t everyNthPass, float periodMs)
      : runs_(runs), name_(std::move(name)) {
    manager.AddTask(this, everyNthPass, periodMs);
  }
  ~Recorder() override { manager.RemoveTask(this); }

  void Run() override {
    runs_.push_back(name_);
    if (onRun) onRun(*this);
  }

  // Lets a test reach the shared table through this task's own manager.
  MTaskManager& Manager() { return manager; }
  std::function<void(Recorder&)> onRun;

 private:
  std::vector<std::string>& runs_;
  std::string name_;
};

// A task that only counts; registered by hand.
class Counter : public MTaskBase {
 public:
  void Run() override { runs.fetch_add(1); }
  std::atomic<int> runs{0};
};

TEST_F(TaskManagerTest, EmptyTableIsIdle) {
  MTaskManager manager;
  EXPECT_EQ(manager.EntryCount(), 0);
  EXPECT_FALSE(manager.Step());
  EXPECT_EQ(manager.Pass(), 0);
}

TEST_F(TaskManagerTest, DueGridIsFixedFromRegistration) {
  MTaskManager manager;
  SetNow(1000.7);  // rounded down to 1000: first due at 1010
  Recorder task(runs_, "T", 0, 500.0f);
  struct Case {
    double now;
    bool runs;
  };
  const Case cases[] = {
      {1009.9, false},  // before the first due time
      {1010.0, false},  // exactly due is not yet late
      {1010.5, true},   // next due 1510
      {1200.0, false},
      {1600.0, true},  // ran 90 ms late; the grid stays: next due 2010
      {2009.0, false},
      {2010.0, false},
      {2010.001, true},  // next due 2510
      {2300.0, false},
      {2600.0, true},  // next due 3010
      {3010.5, true},
  };
  for (const Case& c : cases) {
    SetNow(c.now);
    EXPECT_EQ(manager.Step(), c.runs) << "at " << c.now;
    EXPECT_EQ(TakeRuns(), c.runs ? "T" : "") << "at " << c.now;
  }
}

TEST_F(TaskManagerTest, FiveSecondsLateTaskCatchesUpOneSecondInterleaved) {
  MTaskManager manager;
  Recorder late(runs_, "L", 0, 50.0f);
  Recorder always(runs_, "O", 0, 0.0f);
  // Kept from running for 5 seconds past its first due time.
  Advance(10.0 + 5000.0);
  // A capped run leaves it exactly one second late; it then runs at every
  // visit until its due time passes the clock (the clock stands still), the
  // other task taking its turn between any two of its runs.
  int lateRuns = 0;
  int otherRuns = 0;
  std::string previous;
  for (int step = 0; step < 100; ++step) {
    ASSERT_TRUE(manager.Step());
    const std::string ran = TakeRuns();
    if (ran == "L") {
      ++lateRuns;
      EXPECT_NE(previous, "L") << "step " << step;
    } else {
      ++otherRuns;
    }
    previous = ran;
  }
  // The first run plus 19 catch-up runs (due at now-950, now-900, ... now-50).
  EXPECT_EQ(lateRuns, 20);
  EXPECT_EQ(otherRuns, 80);
  // Back on a grid: due once more exactly 50 ms later.
  Advance(50.0);
  std::string seen;
  for (int step = 0; step < 2; ++step) {
    manager.Step();
    seen += TakeRuns();
  }
  EXPECT_NE(seen.find('L'), std::string::npos);
}

TEST_F(TaskManagerTest, RoundRobinRunsOneTaskPerStepFromTheNextEntry) {
  MTaskManager manager;
  Recorder x(runs_, "X", 0, 0.0f);  // due at every visit
  Recorder a(runs_, "A", 0, 100.0f);
  Recorder b(runs_, "B", 0, 100.0f);
  Advance(11.0);
  // After a registration the next step starts at index 1; index 0 comes last.
  const char* const expected[] = {"A", "B", "X", "X", "X"};
  for (const char* name : expected) {
    EXPECT_TRUE(manager.Step());
    EXPECT_EQ(TakeRuns(), name);
  }
  // With both timed tasks due again, the always-due task waits its turn.
  Advance(100.0);
  std::string sequence;
  for (int step = 0; step < 6; ++step) {
    manager.Step();
    sequence += TakeRuns();
  }
  EXPECT_EQ(sequence, "ABXXXX");
}

TEST_F(TaskManagerTest, AlwaysDueTaskDoesNotStarveOthers) {
  MTaskManager manager;
  Recorder a(runs_, "A", 0, 0.0f);
  Recorder b(runs_, "B", 0, 0.0f);
  Recorder c(runs_, "C", 0, 0.0f);
  std::string sequence;
  for (int step = 0; step < 7; ++step) {
    EXPECT_TRUE(manager.Step());
    sequence += TakeRuns();
  }
  EXPECT_EQ(sequence, "BCABCAB");
}

TEST_F(TaskManagerTest, EveryNthPassThree) {
  MTaskManager manager;
  Recorder task(runs_, "N", 3, 0.0f);
  // One entry: every step wraps the position, so pass counts the steps.
  for (int step = 1; step <= 9; ++step) {
    const bool ran = manager.Step();
    EXPECT_EQ(manager.Pass(), step);
    EXPECT_EQ(ran, step % 3 == 0) << "pass " << step;
  }
}

TEST_F(TaskManagerTest, EveryNthPassIgnoredForTimedTasks) {
  MTaskManager manager;
  Recorder task(runs_, "T", 3, 50.0f);
  Advance(11.0);
  EXPECT_TRUE(manager.Step());  // pass 1, but timed
  EXPECT_EQ(TakeRuns(), "T");
}

TEST_F(TaskManagerTest, PeriodThreshold) {
  struct Case {
    float period;
    bool timed;
  };
  const Case cases[] = {{0.0f, false}, {0.005f, false}, {0.01f, false}, {0.011f, true}, {1.0f, true}};
  for (const Case& c : cases) {
    MTaskManager manager;
    Recorder task(runs_, "P", 0, c.period);
    // An untimed task is due at once; a timed one only 10 ms after it registered.
    EXPECT_EQ(manager.Step(), !c.timed) << "period " << c.period;
    Advance(10.5);
    EXPECT_TRUE(manager.Step()) << "period " << c.period;
    TakeRuns();
  }
}

TEST_F(TaskManagerTest, TaskRemovingItselfInRun) {
  MTaskManager manager;
  Recorder stay(runs_, "S", 0, 0.0f);
  Recorder leave(runs_, "L", 0, 0.0f);
  leave.onRun = [](Recorder& self) { self.Manager().RemoveTask(&self); };
  EXPECT_TRUE(manager.Step());  // index 1: L runs and removes itself
  EXPECT_EQ(TakeRuns(), "L");
  EXPECT_EQ(manager.EntryCount(), 2);
  EXPECT_EQ(manager.Position(), 0);
  EXPECT_TRUE(manager.Step());  // index 1 again: the dead entry goes, nothing runs
  EXPECT_EQ(TakeRuns(), "");
  EXPECT_EQ(manager.EntryCount(), 1);
  for (int step = 0; step < 3; ++step) {
    EXPECT_TRUE(manager.Step());
    EXPECT_EQ(TakeRuns(), "S");
  }
}

TEST_F(TaskManagerTest, TaskRegisteringAnotherInRun) {
  MTaskManager manager;
  std::unique_ptr<Recorder> child;
  Recorder parent(runs_, "P", 0, 100.0f);
  parent.onRun = [&](Recorder&) {
    if (!child) child = std::make_unique<Recorder>(runs_, "C", 0, 50.0f);
  };
  Advance(11.0);
  EXPECT_TRUE(manager.Step());
  EXPECT_EQ(TakeRuns(), "P");
  ASSERT_NE(child, nullptr);
  EXPECT_EQ(manager.EntryCount(), 2);
  EXPECT_FALSE(manager.Step());  // the child is first due 10 ms after it registered
  Advance(10.5);
  EXPECT_TRUE(manager.Step());
  EXPECT_EQ(TakeRuns(), "C");
  child.reset();
  EXPECT_TRUE(manager.Step());  // its dead entry is compacted
  EXPECT_EQ(manager.EntryCount(), 1);
}

TEST_F(TaskManagerTest, RemoveThenAddBetweenStepsLeavesDeadAndLiveEntries) {
  MTaskManager manager;
  Recorder a(runs_, "A", 0, 0.0f);
  Recorder b(runs_, "B", 0, 0.0f);
  manager.RemoveTask(&a);
  manager.AddTask(&a, 0, 0.0f);
  EXPECT_EQ(manager.EntryCount(), 3);  // [dead A, B, A]; compacted to [B, A] at the third step
  struct Expect {
    const char* ran;
    int32_t entriesAfter;
  };
  const Expect steps[] = {{"B", 3}, {"A", 3}, {"", 2}, {"A", 2}, {"B", 2}};
  for (const Expect& e : steps) {
    EXPECT_TRUE(manager.Step());
    EXPECT_EQ(TakeRuns(), e.ran);
    EXPECT_EQ(manager.EntryCount(), e.entriesAfter);
  }
}

TEST_F(TaskManagerTest, RegisteredTwiceRunsTwiceAndRemoveTakesTheFirst) {
  MTaskManager manager;
  Recorder a(runs_, "A", 0, 0.0f);
  manager.AddTask(&a, 0, 0.0f);
  EXPECT_EQ(manager.EntryCount(), 2);
  manager.Step();
  manager.Step();
  EXPECT_EQ(TakeRuns(), "A A");
  manager.RemoveTask(&a);
  EXPECT_TRUE(manager.Step());  // index 1: the live second entry
  EXPECT_EQ(TakeRuns(), "A");
  EXPECT_TRUE(manager.Step());  // index 0: the removed first entry goes
  EXPECT_EQ(TakeRuns(), "");
  EXPECT_EQ(manager.EntryCount(), 1);
}

TEST_F(TaskManagerTest, RemovingAnUnknownTaskOnlyResetsThePosition) {
  MTaskManager manager;
  Recorder a(runs_, "A", 0, 0.0f);
  Recorder b(runs_, "B", 0, 0.0f);
  manager.Step();
  EXPECT_EQ(manager.Position(), 1);
  Counter stranger;  // never registered
  manager.RemoveTask(&stranger);
  EXPECT_EQ(manager.Position(), 0);
  EXPECT_EQ(manager.EntryCount(), 2);
  EXPECT_TRUE(manager.Step());
  EXPECT_EQ(TakeRuns(), "B B");
}

TEST_F(TaskManagerTest, ExceptionFromRunLeavesStepWithDueTimeAdvanced) {
  MTaskManager manager;
  Recorder thrower(runs_, "T", 0, 50.0f);
  thrower.onRun = [](Recorder&) { throw std::runtime_error("task failure"); };
  Advance(11.0);
  EXPECT_THROW(manager.Step(), std::runtime_error);
  EXPECT_FALSE(manager.Step());  // not retried at once
  Advance(50.0);
  EXPECT_THROW(manager.Step(), std::runtime_error);
  EXPECT_EQ(TakeRuns(), "T T");
}

TEST_F(TaskManagerTest, OneTableSharedByAllManagersLivesWithTheLast) {
  EXPECT_EQ(MTaskManager::ManagerCount(), 0);
  {
    auto first = std::make_unique<MTaskManager>();
    MTaskManager second;
    EXPECT_EQ(MTaskManager::ManagerCount(), 2);
    Recorder a(runs_, "A", 0, 0.0f);  // registers through its own manager
    EXPECT_EQ(MTaskManager::ManagerCount(), 3);
    EXPECT_EQ(first->EntryCount(), 1);
    EXPECT_EQ(second.EntryCount(), 1);
    first.reset();
    EXPECT_TRUE(second.Step());
    EXPECT_EQ(TakeRuns(), "A");
  }
  EXPECT_EQ(MTaskManager::ManagerCount(), 0);
  MTaskManager fresh;
  EXPECT_EQ(fresh.EntryCount(), 0);
  EXPECT_EQ(fresh.Pass(), 0);
}

TEST_F(TaskManagerTest, EntriesOfTasksDestroyedWithoutStepsGoWithTheTable) {
  {
    MTaskManager manager;
    { Recorder a(runs_, "A", 0, 0.0f); }
    EXPECT_EQ(manager.EntryCount(), 1);  // marked, not yet compacted
  }
  EXPECT_EQ(MTaskManager::ManagerCount(), 0);
}

// Registration from another thread while the service thread steps: the
// table stays consistent and every task runs. The tasks outlive the stepping,
// as the contract asks.

TEST_F(TaskManagerTest, RegistrationFromAnotherThreadWhileStepping) {
  MTaskManager manager;
  Counter resident;
  manager.AddTask(&resident, 0, 0.0f);
  std::vector<Counter> visitors(200);
  std::atomic<bool> done{false};
  std::thread registrar([&] {
    MTaskManager own;  // any manager reaches the one table
    for (Counter& visitor : visitors) {
      own.AddTask(&visitor, 0, 0.0f);
      std::this_thread::yield();
      own.RemoveTask(&visitor);
    }
    done = true;
  });
  while (!done.load()) manager.Step();
  registrar.join();
  // Let Step compact the visitors' dead entries.
  for (int i = 0; i < 1000 && manager.EntryCount() > 1; ++i) manager.Step();
  EXPECT_EQ(manager.EntryCount(), 1);
  EXPECT_GT(resident.runs.load(), 0);
  manager.RemoveTask(&resident);
}

}  // namespace

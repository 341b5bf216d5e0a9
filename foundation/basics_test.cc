/*
 * Tests the process basics. Lock recursion is checked by asking a second thread whether it can
 * enter. ObjectFactoryT ownership is made visible by counting constructions and destructions.
 * GetTimeMcs is checked against the platform's frozen monotonic clock. The folder functions are
 * checked by setting environment variables with ScopedEnv over temporary folders. Counters and the
 * frozen clock are process-wide, so fixtures reset them around each test.
 */
#include "foundation/basics.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "platform/platform.h"
#include "tests/test_support.h"

namespace {

// ---------------------------------------------------------------- locks

// Asks from a second, real thread whether the section is free right now.
bool OtherThreadCanEnter(MCriticalSection& section) {
  // A fresh thread is needed for each probe. The lock is recursive, so TryEnter from the holder's
  // own thread would always succeed.
  bool entered = false;
  std::thread other([&] {
    entered = section.TryEnter();
    if (entered) section.Leave();
  });
  // Joining before reading entered means the thread's write is complete and visible.
  other.join();
  return entered;
}

TEST(MCriticalSectionTest, RecursiveEntryNeedsAsManyLeaves) {
  MCriticalSection section;
  ASSERT_TRUE(OtherThreadCanEnter(section));  // the scaffolding works unlocked
  section.Enter();
  section.Enter();
  EXPECT_FALSE(OtherThreadCanEnter(section));
  section.Leave();
  // One Leave of two entries still leaves the section held.
  EXPECT_FALSE(OtherThreadCanEnter(section));
  section.Leave();
  EXPECT_TRUE(OtherThreadCanEnter(section));
}

TEST(MCriticalSectionTest, SecondThreadWaitsForTheLastLeave) {
  MCriticalSection section;
  std::atomic<int> stage{0};
  section.Enter();
  section.Enter();
  std::thread waiter([&] {
    stage = 1;
    // The waiter holds nothing yet, so this blocks until both of the main thread's entries are
    // left.
    section.Enter();  // blocks until the main thread has left twice
    stage = 2;
    section.Enter();  // now it is the holder, and may enter again
    section.Leave();
    section.Leave();
  });
  while (stage.load() == 0) std::this_thread::yield();
  section.Leave();
  // stage is at least 1 here, and 2 would mean the waiter got in while this thread still held the
  // section.
  EXPECT_NE(stage.load(), 2);  // still held once by this thread
  section.Leave();
  waiter.join();
  EXPECT_EQ(stage.load(), 2);
  // The waiter left as often as it entered, so the section is free again.
  EXPECT_TRUE(OtherThreadCanEnter(section));
}

TEST(MCriticalSectionTest, AutoLockHoldsForItsScope) {
  MCriticalSection section;
  {
    MAutoLock outer(section);
    {
      // The pointer constructor on the same section nests through recursion; each guard leaves
      // once.
      MAutoLock inner(&section);
      EXPECT_FALSE(OtherThreadCanEnter(section));
    }
    EXPECT_FALSE(OtherThreadCanEnter(section));
  }
  EXPECT_TRUE(OtherThreadCanEnter(section));
}

// ---------------------------------------------------------------- owning array

// Counts constructions and destructions so that ownership is visible.
struct Counted {
  // The counters are static and shared by every Counted, so SetUp zeroes them before each test.
  static int created;
  static int destroyed;
  static void Reset() { created = destroyed = 0; }
  Counted() { ++created; }
  ~Counted() { ++destroyed; }
  int tag = 0;
};
int Counted::created = 0;
int Counted::destroyed = 0;

class ObjectFactoryTest : public testing::Test {
 protected:
  void SetUp() override { Counted::Reset(); }
  // Fills the array with n elements tagged 0 .. n-1.
  static void Fill(ObjectFactoryT<Counted>& array, int n) {
    ASSERT_TRUE(array.Resize(n));
    for (int i = 0; i < n; ++i) array[i]->tag = i;
  }
  static std::vector<int> Tags(const ObjectFactoryT<Counted>& array) {
    std::vector<int> tags;
    for (int i = 0; i < array.Count(); ++i) tags.push_back(array[i]->tag);
    return tags;
  }
};

TEST_F(ObjectFactoryTest, Resize) {
  // For example, {3, 1, 1, 0, 2} shrinks three to one and destroys the elements at 1 and 2. {3,
  // -5, ...} acts as Clear, and {2, 5, 5, 3, 0} creates three.
  struct Case {
    int initial;
    int n;
    int count;
    int created;    // by the Resize itself
    int destroyed;  // by the Resize itself
  } cases[] = {
      {0, 3, 3, 3, 0}, {3, 3, 3, 0, 0}, {3, 1, 1, 0, 2}, {3, 0, 0, 0, 3},
      {3, -5, 0, 0, 3}, {0, 0, 0, 0, 0}, {2, 5, 5, 3, 0},
  };
  for (const Case& c : cases) {
    ObjectFactoryT<Counted> array;
    Fill(array, c.initial);
    std::vector<Counted*> before;
    for (int i = 0; i < array.Count(); ++i) before.push_back(array[i]);
    // Reset after Fill, so the counters see only this Resize's work.
    Counted::Reset();
    EXPECT_TRUE(array.Resize(c.n));
    EXPECT_EQ(array.Count(), c.count);
    EXPECT_EQ(Counted::created, c.created);
    EXPECT_EQ(Counted::destroyed, c.destroyed);
    // The elements below the new count are the same objects as before.
    for (int i = 0; i < std::min<int>(c.count, static_cast<int>(before.size())); ++i)
      EXPECT_EQ(array[i], before[static_cast<size_t>(i)]);
    for (int i = 0; i < array.Count(); ++i) EXPECT_NE(array[i], nullptr);
  }
}

TEST_F(ObjectFactoryTest, AppendAsResizeByOne) {
  ObjectFactoryT<Counted> array;
  for (int i = 0; i < 4; ++i) {
    // Growing by one keeps the earlier elements, so their tags survive.
    ASSERT_TRUE(array.Resize(array.Count() + 1));
    array[array.Count() - 1]->tag = 10 + i;
  }
  Counted* appended = array.Append();
  ASSERT_NE(appended, nullptr);
  appended->tag = 14;
  EXPECT_EQ(Tags(array), (std::vector<int>{10, 11, 12, 13, 14}));
  // Four elements come from the Resize calls and one from Append.
  EXPECT_EQ(Counted::created, 5);
}

TEST_F(ObjectFactoryTest, RemoveByPointer) {
  ObjectFactoryT<Counted> array;
  Fill(array, 4);
  Counted* victim = array[1];
  Counted::Reset();
  EXPECT_TRUE(array.Remove(victim));
  EXPECT_EQ(victim, nullptr);  // the caller's pointer is cleared
  EXPECT_EQ(Counted::destroyed, 1);
  EXPECT_EQ(Tags(array), (std::vector<int>{0, 2, 3}));

  // An object on the stack is never in the array, so Remove must destroy nothing and leave the
  // pointer as it was.
  Counted stranger;
  Counted* outside = &stranger;
  EXPECT_FALSE(array.Remove(outside));
  EXPECT_EQ(outside, &stranger);
  Counted* null_pointer = nullptr;
  // Every stored element is non-null, so IndexOf finds no match for null.
  EXPECT_FALSE(array.Remove(null_pointer));
  EXPECT_EQ(Tags(array), (std::vector<int>{0, 2, 3}));
  EXPECT_EQ(Counted::destroyed, 1);
  EXPECT_EQ(array.IndexOf(&stranger), -1);
  EXPECT_EQ(array.IndexOf(array[2]), 2);
}

TEST_F(ObjectFactoryTest, Insert) {
  struct Case {
    int index;
    std::vector<int> expected;  // tags after inserting tag 9
  } cases[] = {
      {0, {9, 0, 1, 2}}, {1, {0, 9, 1, 2}}, {3, {0, 1, 2, 9}}, {-3, {9, 0, 1, 2}}, {100, {0, 1, 2, 9}},
  };
  for (const Case& c : cases) {
    ObjectFactoryT<Counted> array;
    Fill(array, 3);
    auto object = std::make_unique<Counted>();
    object->tag = 9;
    Counted* raw = object.get();
    EXPECT_EQ(array.Insert(c.index, std::move(object)), raw);
    EXPECT_EQ(Tags(array), c.expected) << c.index;
  }
  ObjectFactoryT<Counted> array;
  Counted::Reset();
  // A null object makes Insert build a default T itself.
  Counted* made = array.Insert(0, nullptr);  // a default element is made
  ASSERT_NE(made, nullptr);
  EXPECT_EQ(Counted::created, 1);
  EXPECT_EQ(array.Count(), 1);
}

TEST_F(ObjectFactoryTest, AccessTakeAndDestruction) {
  {
    ObjectFactoryT<Counted> array;
    Fill(array, 3);
    EXPECT_EQ(array.At(-1), nullptr);
    EXPECT_EQ(array.At(3), nullptr);
    EXPECT_EQ(array.At(2), array[2]);
    // Take moves ownership out without destroying anything.
    std::unique_ptr<Counted> taken = array.Take(0);
    EXPECT_EQ(taken->tag, 0);
    EXPECT_EQ(Tags(array), (std::vector<int>{1, 2}));
    // After the Take the tags are {1, 2}, so index 1 is tag 2, and that is the only destruction.
    array.RemoveAt(1);
    EXPECT_EQ(Tags(array), (std::vector<int>{1}));
    EXPECT_EQ(Counted::destroyed, 1);
  }
  // The array destroyed its last element, the taken one went with its owner.
  EXPECT_EQ(Counted::created, Counted::destroyed);
}

// An element whose destructor looks at the array it lives in, as a task
// removing itself from the task table does.
struct Observer {
  static ObjectFactoryT<Observer>* array;
  static std::vector<int> counts_seen;
  // The destructor reads the array it is being removed from.
  ~Observer() { counts_seen.push_back(array->Count()); }
};
ObjectFactoryT<Observer>* Observer::array = nullptr;
std::vector<int> Observer::counts_seen;

TEST(ObjectFactoryClearTest, ElementsSeeAConsistentArray) {
  ObjectFactoryT<Observer> array;
  Observer::array = &array;
  Observer::counts_seen.clear();
  ASSERT_TRUE(array.Resize(3));
  array.Clear();
  EXPECT_EQ(array.Count(), 0);
  // Clear swaps the elements out first, so each destructor finds the array already empty.
  EXPECT_EQ(Observer::counts_seen, (std::vector<int>{0, 0, 0}));
  Observer::array = nullptr;
}

// ---------------------------------------------------------------- clock

class ClockTest : public testing::Test {
 protected:
  // Unfreezing here also covers a test that stopped early, so later tests see the real clock.
  void TearDown() override { platform::UnfreezeClocks(); }
};

TEST_F(ClockTest, GetTimeMcsFollowsTheMonotonicClock) {
  // 5e6 microseconds is 5 seconds.
  platform::FreezeMonotonic(5e6);
  EXPECT_EQ(GetTimeMcs(), 5e6);
  EXPECT_EQ(GetTimeMcs(), 5e6);  // a frozen clock stands still
  platform::AdvanceMonotonic(1500.0);
  // 5e6 plus 1500 gives 5001500 microseconds.
  EXPECT_EQ(GetTimeMcs(), 5001500.0);
  // Callers that work in milliseconds scale by 0.001.
  EXPECT_EQ(GetTimeMcs() * 0.001, 5001.5);
  platform::UnfreezeClocks();
  // Back on the real clock, readings are positive and never go backwards.
  double first = GetTimeMcs();
  double second = GetTimeMcs();
  EXPECT_GT(first, 0.0);
  EXPECT_LE(first, second);
}

// ---------------------------------------------------------------- folders

using krn_test::ScopedEnv;

bool IsFolder(const std::string& path) {
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

TEST(SpecialFolderTest, UserFolderFromXdgDataHome) {
  krn_test::TempDir temp;
  const std::string xdg = temp.File("xdg/share");
  // The value ends in a slash; the result is expected without it.
  ScopedEnv env("XDG_DATA_HOME", (xdg + "/").c_str());
  MString user = GetSpecialFolderPath(kCsidlAppData);
  EXPECT_EQ(user.ToUtf8(), xdg);  // no trailing separator
  EXPECT_TRUE(IsFolder(xdg));     // created when missing

  // The common folder is /var/lib where the service may keep its data there,
  // else the user's folder.
  MString common = GetSpecialFolderPath(kCsidlCommonAppData);
  // Whether /var/lib is usable depends on the machine, so the expectation follows
  // SystemDataParent. The next check ties that answer to the access rights on /var/lib or
  // /var/lib/KRN.
  const bool system_usable = !platform::SystemDataParent().empty();
  EXPECT_EQ(common.ToUtf8(), system_usable ? std::string("/var/lib") : xdg);
  EXPECT_EQ(system_usable, ::access("/var/lib", W_OK | X_OK) == 0 ||
                               (IsFolder("/var/lib/KRN") && ::access("/var/lib/KRN", W_OK | X_OK) == 0));
  // Any other number falls back to the user's folder.
  EXPECT_EQ(GetSpecialFolderPath(0x05).ToUtf8(), xdg);
}

TEST(SpecialFolderTest, UserFolderFromHome) {
  krn_test::TempDir temp;
  // XDG_DATA_HOME holds a relative path here, and the expected result falls back to
  // HOME/.local/share.
  ScopedEnv xdg("XDG_DATA_HOME", "relative/ignored");
  ScopedEnv home("HOME", temp.Path().c_str());
  EXPECT_EQ(GetSpecialFolderPath(kCsidlAppData).ToUtf8(), temp.Path() + "/.local/share");
  EXPECT_TRUE(IsFolder(temp.Path() + "/.local/share"));
}

TEST(SpecialFolderTest, NoUserFolderGivesEmptyText) {
  ScopedEnv xdg("XDG_DATA_HOME", nullptr);
  ScopedEnv home("HOME", nullptr);
  EXPECT_TRUE(GetSpecialFolderPath(kCsidlAppData).IsEmpty());
  // The common folder still depends on whether this machine lets the service use /var/lib.
  if (platform::SystemDataParent().empty()) {
    EXPECT_TRUE(GetSpecialFolderPath(kCsidlCommonAppData).IsEmpty());
  } else {
    EXPECT_EQ(GetSpecialFolderPath(kCsidlCommonAppData).ToUtf8(), "/var/lib");
  }
}

TEST(DataFolderTest, FollowsKrnDataDir) {
  krn_test::TempDir temp;
  // The path is given without a trailing separator; DataFolderPath is expected to add one and to
  // create the folder.
  const std::string dir = temp.File("data/KRN");
  ScopedEnv env("KRN_DATA_DIR", dir.c_str());
  MString folder = DataFolderPath();
  EXPECT_EQ(folder.ToUtf8(), dir + "/");
  EXPECT_TRUE(IsFolder(dir));
  EXPECT_TRUE(folder.Equals(MString::FromUtf8(platform::DataFolder())));
}

}  // namespace

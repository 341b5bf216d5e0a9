/*
 * Tests MQueue and ObjectQueueT through their public calls only. For MQueue they check puts and
 * gets at both ends, refusal of bad arguments, the exact size limit and the capacity growth and
 * shrink rules, and what happens when allocations fail, using queue_testing::FailNextAllocations,
 * whose pending count is global and outlives a test. They also check that Data() keeps its address
 * across front gets and a steady flow, compare the queue with a std::deque on random operations
 * and run a producer against a consumer. For ObjectQueueT they check index clamping, default
 * elements, removal by identity, destruction counts and a hand-over between threads.
 */
#include "foundation/queues.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <deque>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace {

// Holds the queue's lock so that Data() and Size() agree and the pointer cannot move while it is
// copied; an empty queue may have a null Data(), hence the size test first.
std::string Contents(MQueue& queue) {
  MAutoLock guard(queue.Lock());
  return queue.Size() == 0 ? std::string() : std::string(reinterpret_cast<const char*>(queue.Data()), queue.Size());
}

TEST(QueueTest, NewQueueIsEmpty) {
  MQueue queue;
  EXPECT_EQ(queue.Size(), 0);
  EXPECT_EQ(queue.Capacity(), 0);
  char c;
  // A new queue has no buffer: k is 0, nothing is copied, and capacity 0 minus size 0 is not above
  // 4096, so no shrink runs.
  EXPECT_EQ(queue.Get(&c, 5, true), 0);
}

// Worked cases: a put of 4096 into capacity 0 gives 4096 * (4096 / 4096 + 1) = 8192, and a put of
// 0 returns before the capacity is touched, so it stays 0.
TEST(QueueTest, CapacityGrowsToTheNextStepAboveTheSize) {
  const struct {
    std::vector<int32_t> puts;
    int32_t capacity;
  } cases[] = {
      {{10}, 4096},
      {{4095}, 4096},
      {{4096}, 8192},
      {{8191}, 8192},
      {{8192}, 12288},
      {{0}, 0},
      {{1, 1, 1}, 4096},
      {{65000}, 65536},
      // Growth happens only when the size passes the capacity; reaching it
      // exactly keeps the capacity.
      {{4000, 96}, 4096},
      {{4000, 97}, 8192},
      {{4096, 4096}, 8192},
      {{4096, 4097}, 12288},
  };
  for (const auto& c : cases) {
    MQueue queue;
    int32_t total = 0;
    for (int32_t n : c.puts) {
      // One byte more than n keeps data() non-null even for n = 0; an empty vector may give null,
      // which Put refuses.
      std::vector<unsigned char> bytes(static_cast<size_t>(n) + 1, 'q');
      ASSERT_EQ(queue.Put(bytes.data(), n, true), n);
      total += n;
    }
    EXPECT_EQ(queue.Capacity(), c.capacity) << "after putting " << total;
    EXPECT_EQ(queue.Size(), total);
  }
}

TEST(QueueTest, PutInFrontAndGetFromBack) {
  MQueue queue;
  ASSERT_EQ(queue.Put("ABC", 3, true), 3);
  // Head is 0 and n is 2, so the three queued bytes move up by two inside the 4096-byte block, and
  // head returns to 0.
  ASSERT_EQ(queue.Put("XY", 2, false), 2);
  EXPECT_EQ(Contents(queue), "XYABC");
  char out[8] = {};
  EXPECT_EQ(queue.Get(out, 2, false), 2);
  EXPECT_EQ(std::string(out, 2), "BC");
  EXPECT_EQ(Contents(queue), "XYA");
  EXPECT_EQ(queue.Get(out, 1, true), 1);
  EXPECT_EQ(out[0], 'X');
  EXPECT_EQ(queue.Put("12", 2, false), 2);  // into the room the front get left
  EXPECT_EQ(Contents(queue), "12YA");
}

TEST(QueueTest, GetTakesAtMostWhatIsQueued) {
  MQueue queue;
  ASSERT_EQ(queue.Put("abc", 3, true), 3);
  char out[10] = {};
  EXPECT_EQ(queue.Get(out, 10, true), 3);
  EXPECT_EQ(std::string(out, 3), "abc");
  EXPECT_EQ(queue.Size(), 0);

  ASSERT_EQ(queue.Put("defgh", 5, true), 5);
  EXPECT_EQ(queue.Get(nullptr, 2, true), 2);  // discarded
  EXPECT_EQ(Contents(queue), "fgh");
  EXPECT_EQ(queue.Get(nullptr, 1, false), 1);
  EXPECT_EQ(Contents(queue), "fg");
  EXPECT_EQ(queue.Get(out, 0, true), 0);
  EXPECT_EQ(Contents(queue), "fg");
}

TEST(QueueTest, BadArgumentsAreRefused) {
  MQueue queue;
  ASSERT_EQ(queue.Put("abc", 3, true), 3);
  char out[4];
  EXPECT_EQ(queue.Put(nullptr, 3, true), -1);
  // The null check comes before the n == 0 shortcut, so null bytes are refused even for an empty
  // put.
  EXPECT_EQ(queue.Put(nullptr, 0, false), -1);
  EXPECT_EQ(queue.Put("x", -1, true), -1);
  EXPECT_EQ(queue.Get(out, -1, true), -1);
  EXPECT_EQ(queue.Get(nullptr, -5, false), -1);
  EXPECT_EQ(queue.Put("x", 0, true), 0);
  EXPECT_EQ(Contents(queue), "abc");
}

TEST(QueueTest, SizeLimitIsExactlyTwentyMillion) {
  MQueue queue;
  std::vector<unsigned char> bytes(MQueue::kMaxSize, 'm');
  bytes[0] = 'F';
  // kMaxSize - 1 bytes: the limit test is needed > kMaxSize, so a later put reaching exactly
  // kMaxSize still fits.
  ASSERT_EQ(queue.Put(bytes.data(), MQueue::kMaxSize - 1, true), MQueue::kMaxSize - 1);
  const int32_t capacity = queue.Capacity();
  // Needed would be 20,000,001. The refusal comes before the capacity update, so the capacity is
  // unchanged, as the next lines check.
  EXPECT_EQ(queue.Put("ab", 2, true), -1);
  EXPECT_EQ(queue.Put("ab", 2, false), -1);
  EXPECT_EQ(queue.Size(), MQueue::kMaxSize - 1);
  EXPECT_EQ(queue.Capacity(), capacity);
  EXPECT_EQ(queue.Put("Z", 1, true), 1);
  EXPECT_EQ(queue.Size(), MQueue::kMaxSize);
  EXPECT_EQ(queue.Put("a", 1, false), -1);
  {
    MAutoLock guard(queue.Lock());
    EXPECT_EQ(queue.Data()[0], 'F');
    EXPECT_EQ(queue.Data()[MQueue::kMaxSize - 1], 'Z');
  }

  MQueue other;
  EXPECT_EQ(other.Put(bytes.data(), MQueue::kMaxSize, true), MQueue::kMaxSize);
  MQueue refusing;
  ASSERT_EQ(refusing.Put("abc", 3, true), 3);
  // 3 + (kMaxSize - 2) is one past the limit; the queue keeps "abc" and its capacity of 4096.
  EXPECT_EQ(refusing.Put(bytes.data(), MQueue::kMaxSize - 2, true), -1);
  EXPECT_EQ(Contents(refusing), "abc");
  EXPECT_EQ(refusing.Capacity(), 4096);
  // Needed is summed in 64 bits, so 3 + 2147483647 is a large positive number and is refused, not
  // wrapped.
  EXPECT_EQ(refusing.Put(bytes.data(), 0x7FFFFFFF, true), -1);  // no overflow on the way
}

TEST(QueueTest, ShrinksOneStepPerGet) {
  // Each step: bytes taken from the front, then the size and capacity.
  const struct {
    int32_t take;
    int32_t size;
    int32_t capacity;
  } steps[] = {
      {0, 20000, 20480},      // the capacity is within one step of the size: kept
      {5000, 15000, 16384},   // 5480 above the size: one step down
      {10000, 5000, 12288},   // far above, still one step per call
      {0, 5000, 8192},        // a get of nothing shrinks too
      {0, 5000, 8192},        // 3192 above: no more
      {904, 4096, 8192},      // exactly one step above is not above
      {1, 4095, 4096},
      {4095, 0, 4096},        // never below one step
  };
  // Put of 20000 sets the capacity to 4096 * (20000 / 4096 + 1) = 20480. The first step then sees
  // 20480 - 20000 = 480, and the second 20480 - 15000 = 5480, above 4096, so it drops one step to
  // 16384.
  MQueue queue;
  std::vector<unsigned char> bytes(20000, 's');
  ASSERT_EQ(queue.Put(bytes.data(), 20000, true), 20000);
  for (const auto& s : steps) {
    EXPECT_EQ(queue.Get(nullptr, s.take, true), s.take);
    EXPECT_EQ(queue.Size(), s.size);
    EXPECT_EQ(queue.Capacity(), s.capacity) << "after taking " << s.take;
  }
}

TEST(QueueTest, ClearLeavesOneStep) {
  MQueue queue;
  std::vector<unsigned char> bytes(300000, 'c');
  ASSERT_EQ(queue.Put(bytes.data(), 300000, true), 300000);
  // The 300000-byte block is above 2 * 4096 + 65536, so Clear also reallocates down to 4096 bytes.
  queue.Clear();
  EXPECT_EQ(queue.Size(), 0);
  EXPECT_EQ(queue.Capacity(), 4096);
  ASSERT_EQ(queue.Put("ok", 2, true), 2);
  EXPECT_EQ(Contents(queue), "ok");
  MQueue fresh;
  // A fresh queue has no block and Clear allocates none; the front put below grows from physical 0
  // by placing the byte range at offset 2 of a new 4096-byte block.
  fresh.Clear();
  EXPECT_EQ(fresh.Capacity(), 4096);
  ASSERT_EQ(fresh.Put("hi", 2, false), 2);
  EXPECT_EQ(Contents(fresh), "hi");
}

TEST(QueueTest, FailedGrowthEmptiesTheQueue) {
  for (bool at_back : {true, false}) {
    MQueue queue;
    ASSERT_EQ(queue.Put("abc", 3, true), 3);
    std::vector<unsigned char> bytes(10000, 'g');
    // One pending failure: the 10000-byte put needs a bigger block, that allocation fails and the
    // queue drops everything. The next put's allocation finds the count used up.
    queue_testing::FailNextAllocations(1);
    EXPECT_EQ(queue.Put(bytes.data(), 10000, at_back), -1);
    EXPECT_EQ(queue.Size(), 0);
    EXPECT_EQ(queue.Capacity(), 0);
    EXPECT_EQ(queue.Put("de", 2, at_back), 2);  // usable again
    EXPECT_EQ(Contents(queue), "de");
    EXPECT_EQ(queue.Capacity(), 4096);
  }
}

TEST(QueueTest, FailedReleaseOfMemoryLosesNothing) {
  MQueue queue;
  std::vector<unsigned char> bytes(400000);
  // Bytes vary with position, so data read from a wrong offset fails the memcmp.
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<unsigned char>(i * 7);
  ASSERT_EQ(queue.Put(bytes.data(), 400000, true), 400000);
  // At most 399 gets, so each shrink reallocation they try fails, and the queue must keep serving
  // from its old, larger block.
  queue_testing::FailNextAllocations(1000);
  int32_t taken = 0;
  while (taken < 399000) {
    ASSERT_EQ(queue.Get(nullptr, 1000, true), 1000);
    taken += 1000;
  }
  // Resets the global count so later allocations, here and in other tests, succeed.
  queue_testing::FailNextAllocations(0);
  MAutoLock guard(queue.Lock());
  ASSERT_EQ(queue.Size(), 1000);
  EXPECT_EQ(std::memcmp(queue.Data(), bytes.data() + 399000, 1000), 0);
}

// The queue is built so that consumers taking from the front do not pay for
// what stays queued, and a steady flow does not reallocate at all.
TEST(QueueTest, FrontGetsDoNotMoveTheRest) {
  // Capacity becomes 102400. Taking 10 bytes leaves 99990, only 2410 below, so no shrink or
  // reallocation can move the block.
  MQueue queue;
  std::vector<unsigned char> bytes(100000, 'f');
  ASSERT_EQ(queue.Put(bytes.data(), 100000, true), 100000);
  MAutoLock guard(queue.Lock());
  unsigned char* before = queue.Data();
  ASSERT_EQ(queue.Get(nullptr, 10, true), 10);
  EXPECT_EQ(queue.Data(), before + 10);
}

TEST(QueueTest, SteadyFlowDoesNotReallocate) {
  MQueue queue;
  std::vector<unsigned char> in(65000), out(65000);
  unsigned char* first = nullptr;
  for (int round = 0; round < 50; ++round) {
    for (size_t i = 0; i < in.size(); ++i) in[i] = static_cast<unsigned char>(i + round);
    // Round 0 allocates 65536 bytes. Each full get lowers the capacity to 61440, and the
    // 65536-byte block is not above 2 * 61440 + 65536, so it is kept; the next put raises the
    // capacity to 65536 again and fits at head 0 without moving.
    ASSERT_EQ(queue.Put(in.data(), 65000, true), 65000);
    {
      MAutoLock guard(queue.Lock());
      if (first == nullptr) first = queue.Data();
      EXPECT_EQ(queue.Data(), first) << "round " << round;
    }
    ASSERT_EQ(queue.Get(out.data(), 65000, true), 65000);
    ASSERT_EQ(in, out);
  }
}

// The queue against a std::deque and the capacity rules, on random puts and
// gets at both ends.
TEST(QueueTest, MatchesADequeModel) {
  // Fixed seed, so a failing op number reproduces.
  std::mt19937 random(4242);
  MQueue queue;
  std::deque<unsigned char> model;
  int32_t capacity = 0;
  std::vector<unsigned char> bytes, out;
  unsigned char next = 0;
  for (int op = 0; op < 3000; ++op) {
    const int kind = static_cast<int>(random() % 100);
    // One op in ten uses up to 69999 bytes, enough to cross several 4096 steps and force
    // reallocation; the rest stay under 3000.
    const int32_t n = random() % 10 == 0 ? static_cast<int32_t>(random() % 70000)
                                         : static_cast<int32_t>(random() % 3000);
    if (kind < 48) {
      const bool at_back = random() % 3 != 0;
      bytes.resize(static_cast<size_t>(n));
      for (auto& b : bytes) b = next++;
      ASSERT_EQ(queue.Put(bytes.data(), n, at_back), n);
      if (at_back) model.insert(model.end(), bytes.begin(), bytes.end());
      else model.insert(model.begin(), bytes.begin(), bytes.end());
      const int32_t size = static_cast<int32_t>(model.size());
      // The model applies the growth rule: only a size above the capacity raises it to the next
      // multiple of 4096 above the size.
      if (size > capacity) capacity = 4096 * (size / 4096 + 1);
    } else if (kind < 99) {
      const bool from_front = random() % 3 != 0;
      const bool discard = random() % 4 == 0;
      out.assign(static_cast<size_t>(n), 0);
      const int32_t k = std::min<int32_t>(n, static_cast<int32_t>(model.size()));
      ASSERT_EQ(queue.Get(discard ? nullptr : out.data(), n, from_front), k);
      std::vector<unsigned char> expected;
      if (from_front) {
        expected.assign(model.begin(), model.begin() + k);
        model.erase(model.begin(), model.begin() + k);
      } else {
        expected.assign(model.end() - k, model.end());
        model.erase(model.end() - k, model.end());
      }
      if (!discard) {
        ASSERT_TRUE(std::equal(expected.begin(), expected.end(), out.begin())) << "op " << op;
      }
      // The shrink rule applies after every get, even one that takes nothing.
      if (capacity - static_cast<int32_t>(model.size()) > 4096) capacity -= 4096;
    } else {
      queue.Clear();
      model.clear();
      capacity = 4096;
    }
    ASSERT_EQ(queue.Size(), static_cast<int32_t>(model.size())) << "op " << op;
    ASSERT_EQ(queue.Capacity(), capacity) << "op " << op;
    MAutoLock guard(queue.Lock());
    // Data() is read under the lock and only when the model is non-empty, since an empty queue may
    // have no block.
    ASSERT_TRUE(model.empty() || std::equal(model.begin(), model.end(), queue.Data())) << "op " << op;
  }
}

// A producer puts a self-describing byte sequence in random chunks; the
// consumer looks under the lock, takes random amounts and checks every byte.
TEST(QueueTest, ProducerAndConsumerThreads) {
  constexpr int64_t kTotal = 4'000'000;
  // Each byte is a function of its position alone, so any lost, repeated or reordered byte shows
  // up in the consumer's check.
  auto byte_at = [](int64_t position) {
    return static_cast<unsigned char>((position * 2654435761u) >> 11);
  };
  MQueue queue;
  std::thread producer([&] {
    std::mt19937 random(1);
    std::vector<unsigned char> chunk;
    int64_t position = 0;
    while (position < kTotal) {
      // Size() is read without the lock; it only throttles the producer, keeping roughly a million
      // bytes queued at most.
      if (queue.Size() > 1'000'000) {
        std::this_thread::yield();
        continue;
      }
      // Chunks of 1 to 20000 bytes, the last one cut so the total is exactly kTotal.
      const int64_t n = std::min<int64_t>(1 + random() % 20000, kTotal - position);
      chunk.resize(static_cast<size_t>(n));
      for (int64_t i = 0; i < n; ++i) chunk[static_cast<size_t>(i)] = byte_at(position + i);
      if (queue.Put(chunk.data(), static_cast<int32_t>(n), true) != n) return;
      position += n;
    }
  });
  std::mt19937 random(2);
  int64_t position = 0;
  bool intact = true;
  while (position < kTotal && intact) {
    int32_t want = 0;
    {
      // Looking, checking and taking happen under one held lock, so a concurrent Put cannot move
      // Data() in between; with a single consumer the bytes checked are exactly those removed.
      MAutoLock guard(queue.Lock());
      want = std::min<int32_t>(queue.Size(), 1 + static_cast<int32_t>(random() % 30000));
      const unsigned char* data = queue.Data();
      for (int32_t i = 0; i < want && intact; ++i) intact = data[i] == byte_at(position + i);
      if (queue.Get(nullptr, want, true) != want) intact = false;
    }
    position += want;
    if (want == 0) std::this_thread::yield();
  }
  producer.join();
  EXPECT_TRUE(intact) << "near byte " << position;
  EXPECT_EQ(position, kTotal);
  EXPECT_EQ(queue.Size(), 0);
}

// ---------------------------------------------------------------- ObjectQueueT

struct Item {
  Item() = default;
  // destroyed_count, when set, is incremented on destruction so tests can see when the queue
  // destroys an element.
  explicit Item(int v, int* destroyed = nullptr) : value(v), destroyed_count(destroyed) {}
  ~Item() {
    if (destroyed_count != nullptr) ++*destroyed_count;
  }
  int value = -1;
  int* destroyed_count = nullptr;
};

std::vector<int> Values(ObjectQueueT<Item>& queue) {
  // Count() and At() take the same lock again, which the recursive lock allows; holding it keeps
  // the list stable through the loop.
  MAutoLock guard(queue.Lock());
  std::vector<int> values;
  for (int32_t i = 0; i < queue.Count(); ++i) values.push_back(queue.At(i)->value);
  return values;
}

TEST(ObjectQueueTest, InsertClampsTheIndex) {
  const struct {
    int32_t index;
    std::vector<int> expected;
  } cases[] = {
      {-5, {9, 1, 2, 3}},  {0, {9, 1, 2, 3}}, {1, {1, 9, 2, 3}},
      {3, {1, 2, 3, 9}},   {1000, {1, 2, 3, 9}},
  };
  for (const auto& c : cases) {
    ObjectQueueT<Item> queue;
    // Inserting at Count() appends, giving 1, 2, 3 before the case's insert. -5 is clamped to 0
    // and 1000 to 3.
    for (int v : {1, 2, 3}) ASSERT_NE(queue.Insert(queue.Count(), std::make_unique<Item>(v)), nullptr);
    auto item = std::make_unique<Item>(9);
    Item* raw = item.get();
    EXPECT_EQ(queue.Insert(c.index, std::move(item)), raw);
    EXPECT_EQ(Values(queue), c.expected) << "index " << c.index;
  }
}

TEST(ObjectQueueTest, NullInsertCreatesADefaultElement) {
  ObjectQueueT<Item> queue;
  // With no object given, the queue creates a default Item, whose value is -1.
  Item* created = queue.Insert(0);
  ASSERT_NE(created, nullptr);
  EXPECT_EQ(created->value, -1);
  EXPECT_EQ(queue.Front(), created);
  EXPECT_EQ(queue.Count(), 1);
}

TEST(ObjectQueueTest, RemoveFindsByIdentityAndDestroys) {
  int destroyed = 0;
  ObjectQueueT<Item> queue;
  EXPECT_EQ(queue.Front(), nullptr);
  Item* first = queue.PushBack(std::make_unique<Item>(1, &destroyed));
  queue.PushBack(std::make_unique<Item>(2, &destroyed));
  queue.PushBack(std::make_unique<Item>(3, &destroyed));
  EXPECT_EQ(queue.Front(), first);

  // Removal goes by pointer identity: an equal item elsewhere and null are both ignored, and
  // nothing is destroyed.
  Item foreign(1, &destroyed);  // equal in value, not in identity
  queue.Remove(&foreign);
  queue.Remove(nullptr);
  EXPECT_EQ(Values(queue), (std::vector<int>{1, 2, 3}));
  EXPECT_EQ(destroyed, 0);

  queue.Remove(first);
  EXPECT_EQ(destroyed, 1);
  EXPECT_EQ(Values(queue), (std::vector<int>{2, 3}));
  EXPECT_EQ(queue.Front()->value, 2);

  // PopFront hands ownership to the caller, so the destroyed count stays 1 until taken goes out of
  // scope.
  std::unique_ptr<Item> taken = queue.PopFront();
  ASSERT_NE(taken, nullptr);
  EXPECT_EQ(taken->value, 2);
  EXPECT_EQ(destroyed, 1);

  // Clear destroys the one remaining item, item 3, bringing the count to 2.
  queue.Clear();
  EXPECT_EQ(destroyed, 2);
  EXPECT_EQ(queue.Count(), 0);
  EXPECT_EQ(queue.PopFront(), nullptr);
}

TEST(ObjectQueueTest, DestructorDestroysTheRest) {
  int destroyed = 0;
  {
    ObjectQueueT<Item> queue;
    for (int v = 0; v < 5; ++v) queue.PushBack(std::make_unique<Item>(v, &destroyed));
  }
  EXPECT_EQ(destroyed, 5);
}

// Producers insert at the back, the consumer takes the front under the
// queue's lock: every object arrives once, in order per producer.
TEST(ObjectQueueTest, ThreadsHandObjectsOver) {
  constexpr int kPerProducer = 2000;
  ObjectQueueT<Item> queue;
  auto produce = [&queue](int base) {
    for (int i = 0; i < kPerProducer; ++i) queue.PushBack(std::make_unique<Item>(base + i));
  };
  // Disjoint value ranges let the consumer tell which producer an item came from.
  std::thread a(produce, 0), b(produce, 1'000'000);
  int next_a = 0, next_b = 1'000'000, received = 0;
  bool ordered = true;
  while (received < 2 * kPerProducer) {
    int value = -1;
    {
      MAutoLock guard(queue.Lock());
      // Front and Remove run under one held lock, and the value is copied first because Remove
      // destroys the item.
      if (Item* front = queue.Front()) {
        value = front->value;
        queue.Remove(front);
      }
    }
    // Item values are never negative, so -1 means the queue was empty this pass.
    if (value < 0) {
      std::this_thread::yield();
      continue;
    }
    int& expected = value < 1'000'000 ? next_a : next_b;
    ordered = ordered && value == expected;
    ++expected;
    ++received;
  }
  a.join();
  b.join();
  EXPECT_TRUE(ordered);
  EXPECT_EQ(next_a, kPerProducer);
  EXPECT_EQ(next_b, 1'000'000 + kPerProducer);
}

}  // namespace

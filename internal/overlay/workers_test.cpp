#include "internal/overlay/workers.h"

#include <gtest/gtest.h>

#include <atomic>
#include <latch>
#include <mutex>
#include <set>

namespace orvane::overlay {
namespace {

TEST(WorkerPoolTest, WaitReturnsOnceEveryJobRan) {
  WorkerPool pool(3, 2);
  std::atomic<int> ran{0};
  std::mutex mu;
  std::set<size_t> indices;
  for (int i = 0; i < 200; ++i) {
    pool.Submit([&](size_t worker) {
      {
        std::lock_guard lock(mu);
        indices.insert(worker);
      }
      ++ran;
    });
  }
  pool.Wait();
  EXPECT_EQ(ran.load(), 200);
  for (size_t i : indices) EXPECT_LT(i, pool.threads());
}

TEST(WorkerPoolTest, CancelDropsQueuedJobsAndLaterOnes) {
  WorkerPool pool(1, 8);
  std::latch started(1);
  std::latch release(1);
  std::atomic<int> ran{0};
  // The one thread is held inside the first job while more are queued.
  pool.Submit([&](size_t) {
    started.count_down();
    release.wait();
    ++ran;
  });
  started.wait();
  for (int i = 0; i < 5; ++i) pool.Submit([&](size_t) { ++ran; });
  pool.Cancel();
  pool.Submit([&](size_t) { ++ran; });
  release.count_down();
  pool.Wait();
  EXPECT_EQ(ran.load(), 1);
}

TEST(WorkerPoolTest, JobsHoldingMoveOnlyStateAreReleased) {
  auto held = std::make_shared<int>(7);
  std::weak_ptr<int> watch = held;
  {
    WorkerPool pool(2, 4);
    auto owned = std::make_unique<std::shared_ptr<int>>(std::move(held));
    pool.Submit([p = std::move(owned)](size_t) { EXPECT_EQ(**p, 7); });
    pool.Wait();
  }
  EXPECT_TRUE(watch.expired());
}

}  // namespace
}  // namespace orvane::overlay

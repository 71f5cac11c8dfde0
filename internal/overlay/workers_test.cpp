/*
 * Runs the worker pool with real threads, and the deferred removals built on it against a
 * temporary directory. The pool tests cover waiting for jobs, cancelling with one job held in
 * progress, and the release of what a job owns. Latches fix the order of events where timing would
 * otherwise decide the result. The removal test goes through the same names twice, so the second
 * round meets files that are already gone.
 */
#include "internal/overlay/workers.h"

#include <fcntl.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <latch>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "tests/testutil/layertree.h"
#include "tests/testutil/testutil.h"

namespace orvane::overlay {
namespace {

TEST(WorkerPoolTest, WaitReturnsOnceEveryJobRan) {
  WorkerPool pool(3, 2);
  std::atomic<int> ran{0};
  std::mutex mu;
  std::set<size_t> indices;
  // With room for 2 waiting jobs and 3 threads, 200 submissions outrun the queue, so Submit may
  // have to block here.
  for (int i = 0; i < 200; ++i) {
    pool.Submit([&](size_t worker) {
      {
        std::lock_guard lock(mu);
        indices.insert(worker);
      }
      ++ran;
    });
  }
  // The jobs hold references to these locals, and `indices` is read below without its mutex, so no
  // job may still be running after this.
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
  // Without this wait, Cancel could drop the first job while it is still queued, and the count
  // would end at 0 instead of 1.
  started.wait();
  // Five jobs fit the capacity of 8. More than 8 would block Submit for good, as the only thread
  // is held.
  for (int i = 0; i < 5; ++i) pool.Submit([&](size_t) { ++ran; });
  pool.Cancel();
  pool.Submit([&](size_t) { ++ran; });
  // Must come before Wait, which cannot return while the held job counts as running.
  release.count_down();
  pool.Wait();
  EXPECT_EQ(ran.load(), 1);
}

TEST(WorkerPoolTest, JobsHoldingMoveOnlyStateAreReleased) {
  auto held = std::make_shared<int>(7);
  std::weak_ptr<int> watch = held;
  {
    WorkerPool pool(2, 4);
    // After the move the job is the only owner of the int, so `watch` expires only if the job
    // itself is destroyed.
    auto owned = std::make_unique<std::shared_ptr<int>>(std::move(held));
    pool.Submit([p = std::move(owned)](size_t) { EXPECT_EQ(**p, 7); });
    pool.Wait();
  }
  EXPECT_TRUE(watch.expired());
}

std::vector<std::string> ListDir(const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(dir)) out.push_back(e.path().filename());
  std::sort(out.begin(), out.end());
  return out;
}

// Every removal added is done once Finish returns: files, names already gone
// and whole trees; the failure reported is the earliest added, wherever the
// batches ran.
TEST(LaterRemovalsTest, RemovesEverythingAndReportsTheEarliestFailure) {
  testutil::TempDir tmp;
  for (int i = 0; i < 150; ++i) testutil::WriteFile(tmp / ("f" + std::to_string(i)), "x");
  testutil::BuildTree(tmp / "tree", "d a\nf a/b data\nd a/c\nf top t\n");
  ASSERT_EQ(::mkdir((tmp / "d10").c_str(), 0755), 0);
  ASSERT_EQ(::mkdir((tmp / "d140").c_str(), 0755), 0);
  auto dir =
      std::make_shared<const sys::UniqueFd>(::open(tmp.path().c_str(), O_RDONLY | O_DIRECTORY));
  ASSERT_TRUE(*dir);
  const file::TreeGuard any;
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round == 0 ? "with failures" : "without");
    LaterRemovals removals;
    // Round 0 adds 154 removals: d10 takes place 10 and d140 place 141, counted from 0. Batches of
    // 64 put them in the first and third batch, which may run on different threads, yet the lower
    // place must win.
    for (int i = 0; i < 150; ++i) {
      if (round == 0 && (i == 10 || i == 140)) {
        // A directory where a file was expected fails.
        removals.Add(dir, "d" + std::to_string(i), tmp / ("d" + std::to_string(i)));
      }
      removals.Add(dir, "f" + std::to_string(i), tmp / ("f" + std::to_string(i)));
    }
    removals.Add(dir, "gone", tmp / "gone");
    removals.Add(dir, "tree", tmp / "tree", &any);
    Status s = removals.Finish();
    if (round == 0) {
      ASSERT_FALSE(s);
      EXPECT_EQ(s.error().Text(), "failed to remove file " + (tmp / "d10") + ": unlinkat " +
                                      (tmp / "d10") + ": is a directory");
    } else {
      EXPECT_TRUE(s) << s.error().Text();
    }
    // The failed unlinks leave both directories in place, and the second round does not add them.
    EXPECT_EQ(ListDir(tmp.path()), (std::vector<std::string>{"d10", "d140"}));
  }
}

}  // namespace
}  // namespace orvane::overlay

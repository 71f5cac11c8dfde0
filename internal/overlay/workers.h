// A small fixed set of threads that carry out jobs from a bounded queue, so
// that a walk can go on while the blocking calls of earlier entries run.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "pkg/errors/errors.h"
#include "pkg/file/entry_ops.h"
#include "pkg/sys/fd.h"

namespace orvane::overlay {

class WorkerPool {
 public:
  /// A job; its argument is the index of the thread that runs it (0 to
  /// threads - 1), for per-thread scratch state.
  using Job = std::move_only_function<void(size_t)>;

  /// Starts `threads` threads. At most `capacity` jobs wait in the queue;
  /// Submit blocks while it is full, which bounds what queued jobs hold.
  WorkerPool(size_t threads, size_t capacity);
  /// Drops the jobs that have not started and joins the threads.
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  /// Queues `job`; waits while the queue is full. A job submitted after
  /// Cancel is dropped.
  void Submit(Job job);
  /// Returns once the queue is empty and no job runs.
  void Wait();
  /// Drops the queued jobs and refuses new ones; running jobs finish. Safe
  /// from a job.
  void Cancel();

  size_t threads() const { return threads_.size(); }

 private:
  void Loop(size_t index);

  std::mutex mu_;
  std::condition_variable work_;   // a job was queued, or the pool stops
  std::condition_variable space_;  // the queue has room, or jobs were dropped
  std::condition_variable idle_;   // the queue is empty and nothing runs
  std::deque<Job> queue_;
  size_t capacity_;
  size_t running_ = 0;
  bool cancelled_ = false;
  bool stopping_ = false;
  std::vector<std::thread> threads_;
};

/// Unlinks of names only the disk still cares about: the old entries that
/// replacements left under temporary names. They run on a thread of their
/// own, because freeing a replaced file's blocks can wait for the device
/// (online discard), and the walk need not wait with it.
class LaterRemovals {
 public:
  using Dir = std::shared_ptr<const sys::UniqueFd>;

  LaterRemovals();
  /// Waits for the removals still queued.
  ~LaterRemovals();
  LaterRemovals(const LaterRemovals&) = delete;
  LaterRemovals& operator=(const LaterRemovals&) = delete;

  /// Removes entry `name` of `dir` later (one already gone is no failure):
  /// a non-directory, or with `tree_guard` a directory with everything below
  /// it, which the guard bounds (file::RemoveTreeAt). `path` is the replaced
  /// entry's path, for the error.
  void Add(Dir dir, std::string name, std::string path,
           const file::TreeGuard* tree_guard = nullptr);
  /// Waits for every removal added so far: the failure of the earliest one
  /// added that failed: "failed to remove file %s: %w".
  Status Finish();

 private:
  struct Removal {
    Dir dir;
    std::string name;
    std::string path;
    const file::TreeGuard* tree_guard;
  };
  // Hands the pending removals to the thread (mu_ held).
  void SubmitLocked();

  std::mutex mu_;  // pending_ and next_seq_
  std::vector<Removal> pending_;
  uint64_t next_seq_ = 0;  // the place of the next removal added
  std::mutex err_mu_;      // first_ and first_seq_
  std::optional<Error> first_;
  uint64_t first_seq_ = 0;
  WorkerPool pool_;
};

}  // namespace orvane::overlay

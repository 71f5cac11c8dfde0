// A small fixed set of threads that carry out jobs from a bounded queue, so
// that a walk can go on while the blocking calls of earlier entries run.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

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

}  // namespace orvane::overlay

#include "internal/overlay/workers.h"

#include <utility>

namespace orvane::overlay {

WorkerPool::WorkerPool(size_t threads, size_t capacity) : capacity_(capacity == 0 ? 1 : capacity) {
  threads_.reserve(threads);
  for (size_t i = 0; i < threads; ++i) threads_.emplace_back([this, i] { Loop(i); });
}

WorkerPool::~WorkerPool() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
    queue_.clear();
  }
  work_.notify_all();
  space_.notify_all();
  for (auto& t : threads_) t.join();
}

void WorkerPool::Submit(Job job) {
  std::unique_lock lock(mu_);
  space_.wait(lock, [&] { return cancelled_ || queue_.size() < capacity_; });
  if (cancelled_) return;
  queue_.push_back(std::move(job));
  lock.unlock();
  work_.notify_one();
}

void WorkerPool::Wait() {
  std::unique_lock lock(mu_);
  idle_.wait(lock, [&] { return queue_.empty() && running_ == 0; });
}

void WorkerPool::Cancel() {
  std::deque<Job> dropped;
  {
    std::lock_guard lock(mu_);
    cancelled_ = true;
    dropped.swap(queue_);
    if (running_ == 0) idle_.notify_all();
  }
  space_.notify_all();
  // The dropped jobs (and what they hold) are destroyed outside the lock.
}

void WorkerPool::Loop(size_t index) {
  std::unique_lock lock(mu_);
  for (;;) {
    work_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
    if (stopping_) return;
    Job job = std::move(queue_.front());
    queue_.pop_front();
    ++running_;
    lock.unlock();
    space_.notify_one();
    job(index);
    job = nullptr;  // released before the pool can count itself idle
    lock.lock();
    --running_;
    if (running_ == 0 && queue_.empty()) idle_.notify_all();
  }
}

}  // namespace orvane::overlay

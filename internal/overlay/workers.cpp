#include "internal/overlay/workers.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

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

namespace {

// Removals handed to the threads at once: one wake-up for several. Each
// queued removal holds its directory open, so few batches wait.
constexpr size_t kRemovalBatch = 64;

}  // namespace

LaterRemovals::LaterRemovals() : pool_(2, 4) {}

LaterRemovals::~LaterRemovals() { (void)Finish(); }

void LaterRemovals::Add(Dir dir, std::string name, std::string path,
                        const file::TreeGuard* tree_guard) {
  std::lock_guard lock(mu_);
  pending_.push_back({std::move(dir), std::move(name), std::move(path), tree_guard});
  if (pending_.size() >= kRemovalBatch) SubmitLocked();
}

void LaterRemovals::SubmitLocked() {
  if (pending_.empty()) return;
  // Two threads overlap the waits for the device. Each removal carries its
  // place in the order they came, and the earliest failure is kept; the
  // threads themselves only ever take err_mu_.
  uint64_t seq = next_seq_;
  next_seq_ += pending_.size();
  pool_.Submit([this, seq, batch = std::move(pending_)](size_t) mutable {
    for (const Removal& r : batch) {
      const uint64_t at = seq++;
      std::optional<Error> cause;
      if (r.tree_guard != nullptr) {
        std::string p = r.path;
        auto gone = file::RemoveTreeAt(r.dir->get(), r.name.c_str(), DT_DIR, p, r.tree_guard);
        if (gone) continue;
        cause = gone.error();
      } else {
        if (::unlinkat(r.dir->get(), r.name.c_str(), 0) == 0 || errno == ENOENT) continue;
        cause = Error::Sys("unlinkat", r.path, errno);
      }
      Error err = Errorf("failed to remove file %s: %w", r.path, *cause);
      std::lock_guard lock(err_mu_);
      if (!first_ || at < first_seq_) {
        first_ = std::move(err);
        first_seq_ = at;
      }
    }
  });
  pending_.clear();
}

Status LaterRemovals::Finish() {
  {
    std::lock_guard lock(mu_);
    SubmitLocked();
  }
  pool_.Wait();
  std::lock_guard lock(err_mu_);
  if (first_) return Fail(*first_);
  return {};
}

}  // namespace orvane::overlay

// The copy mode's jobs: single entries whose rules run on worker threads
// while the walk goes on, in the order of Order (order.h).
#include "internal/overlay/logger.h"
#include "internal/overlay/merge_run.h"
#include "internal/overlay/workers.h"

namespace orvane::overlay {
namespace {

// Entries handed to a worker at once.
constexpr size_t kBatch = 8;

}  // namespace

void MergeRun::StartWorkers() {
  if (worker_count_ == 0) return;
  for (size_t i = 0; i < worker_count_; ++i) {
    auto t = std::make_unique<Tools>(Tools{file::Context::ForProcess(), {}});
    t->ctx.links_root = b_root_;
    t->ctx.refuse_metacopy = true;
    worker_tools_.push_back(std::move(t));
  }
  // A few batches wait at most: what queued jobs hold stays bounded by the
  // walk's depth and width, not by the tree's size.
  pool_ = std::make_unique<WorkerPool>(worker_count_, 4 * worker_count_);
}

void MergeRun::StopWorkers() {
  Barrier();
  pool_.reset();  // joins the threads
}

bool MergeRun::ForWorker(const Item& e) const {
  if (!pool_ || e.seen.metacopy) return false;
  switch (e.typeC) {
    case FileType::Regular:
      // A file with several links may meet its copy's map.
      return e.seen.st_c && e.seen.st_c->st_nlink == 1;
    case FileType::Symlink:
    case FileType::CharDevice:
    case FileType::BlockDevice:
    case FileType::NamedPipe:
    case FileType::Whiteout:
      return true;
    default:
      // Directories shape what the walk enters; sockets (rare) stay on the
      // walk thread.
      return false;
  }
}

void MergeRun::Dispatch(std::unique_ptr<Item> e) {
  // What the rule would ask of the walk's frame is settled here.
  if (e->typeC != FileType::Whiteout) e->seen.created = apply_.CreatedIn(*e);
  e->b_dir = nullptr;
  e->seen.dir_b.Reset();
  e->seen.dir_c.Reset();
  batch_.push_back(std::move(e));
  if (batch_.size() >= kBatch) Flush();
}

void MergeRun::Flush() {
  if (batch_.empty()) return;
  // Consecutive entries go to one worker together: one hand-over instead of
  // several.
  pool_->Submit([this, batch = std::move(batch_)](size_t worker) mutable {
    for (auto& e : batch) {
      e->tools = worker_tools_[worker].get();
      RunJob(*e);
      e.reset();
    }
  });
  batch_.clear();
}

void MergeRun::RunJob(Item& e) {
  {
    HoldLines hold(&e.turn.log);
    Result<Descend> merged = Fail(ErrStopped());
    if (!order_.StoppedBefore(e.turn.seq)) merged = Merge(e);
    if (!merged && !merged.error().Is(ErrStopped())) {
      if (IsLayerWide(merged.error())) {
        if (order_.Stop(e.turn.seq)) {
          // The first such failure in the walk's order is the merge's.
          std::lock_guard lock(stop_mu_);
          if (e.turn.seq < stop_seq_) {
            stop_seq_ = e.turn.seq;
            stop_error_ = Errorf("failed to merge file %s: %w", e.rel, merged.error());
          }
        }
        stopped_.store(true);
        pool_->Cancel();
      } else {
        Skip(e, merged.error());
      }
    }
  }
  order_.Done(e.turn.seq, std::move(e.turn.log), logger().base());
}

void MergeRun::Barrier() {
  if (!pool_) return;
  Flush();
  pool_->Wait();
}

}  // namespace orvane::overlay

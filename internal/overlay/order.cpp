#include "internal/overlay/order.h"

#include <utility>

namespace orvane::overlay {

bool Order::MarkPrepared(uint64_t seq) {
  if (seq <= prepared_upto_) return false;
  if (seq != prepared_upto_ + 1) {
    prepared_ahead_.insert(seq);
    return false;
  }
  ++prepared_upto_;
  while (!prepared_ahead_.empty() && *prepared_ahead_.begin() == prepared_upto_ + 1) {
    prepared_ahead_.erase(prepared_ahead_.begin());
    ++prepared_upto_;
  }
  return true;
}

void Order::WakeReady() {
  // Each waiter has a condition of its own: only the one whose turn came
  // wakes, instead of every waiting thread at every step.
  for (auto& [seq, w] : waiters_) {
    if (!ready(seq)) {
      if (stop_ != UINT64_MAX) continue;  // a later one may be stopped
      break;
    }
    if (!w->woken) {
      w->woken = true;
      w->cv.notify_one();
    }
  }
}

void Order::Prepared(uint64_t seq) {
  std::lock_guard lock(mu_);
  if (MarkPrepared(seq)) WakeReady();
}

bool Order::AwaitTurn(uint64_t seq) {
  std::unique_lock lock(mu_);
  if (MarkPrepared(seq)) WakeReady();
  if (!ready(seq)) {
    Waiter w;
    waiters_.emplace(seq, &w);
    w.cv.wait(lock, [&] { return ready(seq); });
    waiters_.erase(seq);
  }
  return stop_ >= seq;
}

bool Order::Stop(uint64_t seq) {
  std::lock_guard lock(mu_);
  bool first = seq < stop_;
  if (first) stop_ = seq;
  MarkPrepared(seq);
  WakeReady();
  return first;
}

bool Order::StoppedBefore(uint64_t seq) const {
  std::lock_guard lock(mu_);
  return stop_ < seq;
}

void Order::Done(uint64_t seq, EntryLog lines, log::Logger& to) {
  std::lock_guard lock(mu_);
  if (MarkPrepared(seq)) WakeReady();
  if (seq != written_upto_ + 1) {
    waiting_.emplace(seq, std::move(lines));
    return;
  }
  // Written under the lock: the next entry's lines cannot overtake these.
  for (;;) {
    ++written_upto_;
    if (written_upto_ <= stop_) {
      lines.Release(to);
    } else {
      lines.Drop();
    }
    auto next = waiting_.find(written_upto_ + 1);
    if (next == waiting_.end()) break;
    lines = std::move(next->second);
    waiting_.erase(next);
  }
}

}  // namespace orvane::overlay

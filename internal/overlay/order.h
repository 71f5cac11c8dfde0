// When the changes of a merge's entries may reach layer B, and when their
// log lines may be written, while several threads carry entries out.
//
// Every entry gets a place in the walk's order. An entry first prepares what
// it can without touching B's names (a copy under a temporary name); it then
// changes B only once every entry before it has prepared, so that a failure
// that stops the merge leaves every entry after it without effect, as if it
// never ran. The changes themselves, and the preparations, overlap.
//
// The lines an entry logs are held and written once every entry before it
// has written its own: the log reads as if one thread had merged entry after
// entry, and the lines of the entries after the one that stopped the merge
// are dropped with their effects.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <set>

#include "internal/overlay/logger.h"

namespace orvane::overlay {

class Order {
 public:
  /// The next entry's place (1, 2, ...); called in the walk's order.
  uint64_t Next() { return ++last_; }

  /// The entry at `seq` has prepared: it can no longer stop the entries
  /// after it. Implied by Done.
  void Prepared(uint64_t seq);

  /// Waits until every entry before `seq` has prepared, marking `seq`
  /// prepared first. False when an entry before it stopped the merge: it
  /// must then leave B as it is.
  bool AwaitTurn(uint64_t seq);

  /// The entry at `seq` stops the merge. True when no entry before it did
  /// (its failure is then the merge's).
  bool Stop(uint64_t seq);

  /// Whether an entry before `seq` stopped the merge.
  bool StoppedBefore(uint64_t seq) const;

  /// The entry at `seq` is finished and `lines` are all it logs: they are
  /// written to `to` once every entry before it was finished, or dropped
  /// when an entry before it stopped the merge.
  void Done(uint64_t seq, EntryLog lines, log::Logger& to);

 private:
  // Under mu_: true when prepared_upto_ moved.
  bool MarkPrepared(uint64_t seq);
  // Under mu_: wakes the entries whose turn has come, and no other.
  void WakeReady();
  bool ready(uint64_t seq) const { return prepared_upto_ + 1 >= seq || stop_ < seq; }

  struct Waiter {
    std::condition_variable cv;
    bool woken = false;
  };

  uint64_t last_ = 0;  // the walk thread's
  mutable std::mutex mu_;
  uint64_t prepared_upto_ = 0;            // every entry up to this one has prepared
  std::set<uint64_t> prepared_ahead_;     // prepared entries after a gap
  std::map<uint64_t, Waiter*> waiters_;   // entries waiting for their turn
  uint64_t stop_ = UINT64_MAX;            // the first entry that stopped the merge
  uint64_t written_upto_ = 0;             // every entry up to this one has written its lines
  std::map<uint64_t, EntryLog> waiting_;  // finished entries after a gap
};

}  // namespace orvane::overlay

#include "internal/overlay/order.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "tests/testutil/log_capture.h"

namespace orvane::overlay {
namespace {

// A logger of its own at debug level, whose console lines are captured.
class Lines {
 public:
  Lines() : logger_("order-test", log::Priority::kDebug) { logger_.AddBackendConsole(); }
  log::Logger& logger() { return logger_; }
  /// The messages so far, without their "<level> file:line: " prefix.
  std::vector<std::string> lines() const {
    std::vector<std::string> out;
    for (const std::string& line : capture_.Lines())
      out.push_back(line.substr(line.find(": ") + 2));
    return out;
  }

 private:
  // First: the logger's console back end writes to the capture.
  testutil::StderrCapture capture_;
  log::Logger logger_;
};

EntryLog LinesOf(const std::string& name, int count) {
  EntryLog l;
  for (int i = 0; i < count; ++i) {
    l.Add(log::Priority::kDebug, std::source_location::current(), name + " " + std::to_string(i));
  }
  return l;
}

// Whether AwaitTurn(seq) on another thread is still waiting after a while;
// joins it afterwards through `release`.
class Waiter {
 public:
  Waiter(Order& order, uint64_t seq)
      : thread_([this, &order, seq] {
          allowed_ = order.AwaitTurn(seq);
          returned_ = true;
        }) {}
  // Joining blocks until AwaitTurn returns, so a test must grant or forbid the turn before the
  // Waiter leaves scope, or it hangs.
  ~Waiter() { thread_.join(); }
  // A thread that has not started yet also counts as waiting, so a slow machine cannot make an
  // expected true fail.
  bool StillWaiting() {
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    return !returned_;
  }
  bool Finish() {
    while (!returned_) std::this_thread::yield();
    return allowed_;
  }

 private:
  std::atomic<bool> returned_{false};
  std::atomic<bool> allowed_{false};
  // Stays the last member: the thread starts in the constructor and writes both flags, which must
  // be initialised by then.
  std::thread thread_;
};

TEST(OrderTest, AChangeWaitsForEveryEntryBeforeItToPrepare) {
  Order order;
  for (int i = 0; i < 4; ++i) order.Next();
  {
    Waiter third(order, 3);
    EXPECT_TRUE(third.StillWaiting());
    order.Prepared(2);
    EXPECT_TRUE(third.StillWaiting()) << "entry 1 has not prepared";
    order.Prepared(1);
    EXPECT_TRUE(third.Finish());
  }
  // The first entry and those whose predecessors prepared go at once, and
  // an entry waiting for its turn counts as prepared for those after it.
  EXPECT_TRUE(order.AwaitTurn(4));
  EXPECT_TRUE(order.AwaitTurn(1));
}

TEST(OrderTest, AStopForbidsTheChangesAfterItOnly) {
  Order order;
  for (int i = 0; i < 6; ++i) order.Next();
  // Entries 2 to 5 never report as prepared, so only the stop can end this wait.
  Waiter sixth(order, 6);
  order.Prepared(1);
  EXPECT_TRUE(order.Stop(4));
  EXPECT_FALSE(sixth.Finish());
  EXPECT_FALSE(order.Stop(5)) << "a later failure is not the merge's";
  EXPECT_TRUE(order.Stop(3)) << "an earlier failure is the merge's";
  // The stop now stands at 3 and the comparison is strict: 4 lies behind it, 3 itself does not.
  EXPECT_TRUE(order.StoppedBefore(4));
  EXPECT_FALSE(order.StoppedBefore(3));
  EXPECT_TRUE(order.AwaitTurn(2));
  EXPECT_FALSE(order.AwaitTurn(5));
}

TEST(OrderTest, LinesComeOutInTheWalksOrderAndStopAtTheStop) {
  struct Row {
    std::string name;
    std::vector<uint64_t> done;  // the order in which entries finish
    uint64_t stop;               // 0: none
    std::vector<std::string> want;
  } rows[] = {
      {"in order", {1, 2, 3}, 0, {"e1 0", "e2 0", "e2 1", "e3 0", "e3 1", "e3 2"}},
      {"reversed", {3, 2, 1}, 0, {"e1 0", "e2 0", "e2 1", "e3 0", "e3 1", "e3 2"}},
      {"middle last", {1, 3, 2}, 0, {"e1 0", "e2 0", "e2 1", "e3 0", "e3 1", "e3 2"}},
      {"stop keeps its own lines", {3, 1, 2}, 2, {"e1 0", "e2 0", "e2 1"}},
      {"stop at the first", {2, 3, 1}, 1, {"e1 0"}},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    Order order;
    Lines out;
    for (int i = 0; i < 3; ++i) order.Next();
    // Set before any entry is done. With stop 2 and finishing order 3, 1, 2, the lines of e3
    // arrive first and are still dropped.
    if (r.stop != 0) order.Stop(r.stop);
    for (uint64_t seq : r.done) {
      order.Done(seq, LinesOf("e" + std::to_string(seq), static_cast<int>(seq)), out.logger());
    }
    EXPECT_EQ(out.lines(), r.want);
  }
}

TEST(OrderTest, HeldLinesWaitWhileUnheldOnesGoStraightOut) {
  Lines out;
  MergeLogger l(out.logger());
  EntryLog held;
  {
    HoldLines hold(&held);
    l.Debugf("held %d", 1);
    {
      // A null target lifts the outer hold for this scope only; "held 3" is held again afterwards.
      HoldLines inner(nullptr);
      l.Debugf("straight %d", 2);
    }
    l.Warningf("held %d", 3);
  }
  l.Debugf("straight %d", 4);
  EXPECT_EQ(out.lines(), (std::vector<std::string>{"straight 2", "straight 4"}));
  held.Release(out.logger());
  EXPECT_EQ(out.lines(),
            (std::vector<std::string>{"straight 2", "straight 4", "held 1", "held 3"}));
}

}  // namespace
}  // namespace orvane::overlay

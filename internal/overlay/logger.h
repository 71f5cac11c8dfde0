// The merger's package logger, and the lines of one entry held back until
// every entry before it in the walk's order has written its own.
#pragma once

#include <source_location>
#include <string>
#include <utility>
#include <vector>

#include "pkg/format/format.h"
#include "pkg/log/logger.h"

namespace orvane::overlay {

/// The lines one entry logs while it is held: written together, later.
class EntryLog {
 public:
  void Add(log::Priority p, const std::source_location& loc, std::string msg) {
    lines_.push_back({p, loc, std::move(msg)});
  }
  /// Writes the lines to `to`, in the order they came, and forgets them.
  void Release(log::Logger& to);
  /// Forgets the lines unwritten.
  void Drop() { lines_.clear(); }
  bool empty() const { return lines_.empty(); }

 private:
  struct Line {
    log::Priority p;
    std::source_location loc;
    std::string msg;
  };
  std::vector<Line> lines_;
};

/// While it lives, what the merger logs on this thread goes into `held`
/// (null: straight out). Scopes nest; the outer one comes back at the end.
class HoldLines {
 public:
  explicit HoldLines(EntryLog* held);
  ~HoldLines();
  HoldLines(const HoldLines&) = delete;
  HoldLines& operator=(const HoldLines&) = delete;

 private:
  EntryLog* outer_;
};

/// The logger "internal/overlay" with the same calls, which holds its lines
/// back on a thread inside a HoldLines scope.
class MergeLogger {
 public:
  explicit MergeLogger(log::Logger& base) : base_(base) {}

  template <class... A>
  void Errorf(log::FormatSite f, const A&... a) {
    logf(log::Priority::kError, f, a...);
  }
  template <class... A>
  void Warningf(log::FormatSite f, const A&... a) {
    logf(log::Priority::kWarning, f, a...);
  }
  template <class... A>
  void Infof(log::FormatSite f, const A&... a) {
    logf(log::Priority::kInfo, f, a...);
  }
  template <class... A>
  void Debugf(log::FormatSite f, const A&... a) {
    logf(log::Priority::kDebug, f, a...);
  }
  template <class... A>
  void logf(log::Priority p, const log::FormatSite& f, const A&... a) {
    if (!base_.isNeedLog(p)) return;
    if (EntryLog* held = Held()) {
      held->Add(p, f.loc, format::Sprintf(f.fmt, a...));
      return;
    }
    base_.logf(p, f, a...);
  }

  log::Logger& base() { return base_; }

 private:
  static EntryLog* Held();

  log::Logger& base_;
};

/// The merger's logger, looked up once.
MergeLogger& logger();

}  // namespace orvane::overlay

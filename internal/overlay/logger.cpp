/*
 * A per-thread pointer decides whether log lines are held or written.
 */
#include "internal/overlay/logger.h"

namespace orvane::overlay {
namespace {

thread_local EntryLog* t_held = nullptr;

}  // namespace

void EntryLog::Release(log::Logger& to) {
  // Already formatted text goes through %s, so its percent signs stay literal.
  for (const Line& l : lines_) to.logf(l.p, log::FormatSite(std::string_view("%s"), l.loc), l.msg);
  lines_.clear();
}

HoldLines::HoldLines(EntryLog* held) : outer_(t_held) { t_held = held; }
// Scopes must end innermost first.
HoldLines::~HoldLines() { t_held = outer_; }

EntryLog* MergeLogger::Held() { return t_held; }

MergeLogger& logger() {
  static MergeLogger l(log::GetLogger("internal/overlay"));
  return l;
}

}  // namespace orvane::overlay

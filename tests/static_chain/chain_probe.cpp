// Logs one error line three calls deep through a console logger, then prints
// on standard output the source lines the chain must name: first the line of
// the error call, then the call sites from the innermost outwards.
#include <cstdio>
#include <vector>

#include "pkg/errors/errors.h"
#include "pkg/log/logger.h"

namespace {

using orvane::Error;
using orvane::log::Logger;

int g_errorf_line;

// Each level passes down the line it calls from, so that the call and the
// recorded line share one source line.
[[gnu::noinline]] void Level3(Logger& l, std::vector<int>& lines, int from) {
  lines.push_back(from);
  g_errorf_line = __LINE__ + 1;
  l.Errorf("cannot %s: %w", "merge", Error::New("boom"));
  asm volatile("" ::: "memory");  // no tail call: this frame stays on the stack
}
[[gnu::noinline]] void Level2(Logger& l, std::vector<int>& lines, int from) {
  lines.push_back(from);
  Level3(l, lines, __LINE__);
  asm volatile("" ::: "memory");
}
[[gnu::noinline]] void Level1(Logger& l, std::vector<int>& lines, int from) {
  lines.push_back(from);
  Level2(l, lines, __LINE__);
  asm volatile("" ::: "memory");
}

}  // namespace

int main() {
  Logger l("probe", orvane::log::Priority::kInfo);
  if (!l.AddBackendConsole()) return 2;
  std::vector<int> lines;
  Level1(l, lines, __LINE__);
  std::printf("%d", g_errorf_line);
  for (auto it = lines.rbegin(); it != lines.rend(); ++it) std::printf(" %d", *it);
  std::printf("\n");
  return 0;
}

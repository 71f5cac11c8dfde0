/*
 * Prints figures on the layers GenerateLayers makes for seeds 1 to 200, for a person to read; it
 * asserts nothing.
 */
#include <gtest/gtest.h>

#include <map>
#include <set>

#include "tests/merge_oracle/generator.h"
namespace orvane::oracle {
TEST(ZZ, Stats) {
  size_t n[3] = {0, 0, 0};
  std::map<char, size_t> kinds;
  size_t overlapCB = 0, overlapBA = 0, maxdepth = 0, typechg = 0;
  for (uint64_t s = 1; s <= 200; ++s) {
    Layers l = GenerateLayers(s, true);
    n[0] += l.a.size();
    n[1] += l.b.size();
    n[2] += l.c.size();
    std::map<std::string, char> ma, mb;
    for (auto& e : l.a) ma[e.path] = (char)e.kind;
    for (auto& e : l.b) {
      mb[e.path] = (char)e.kind;
      if (ma.count(e.path)) {
        overlapBA++;
        if (ma[e.path] != (char)e.kind) typechg++;
      }
    }
    for (auto& e : l.c) {
      kinds[(char)e.kind]++;
      if (mb.count(e.path)) overlapCB++;
      // Depth counts slashes, so a top-level entry has depth 0 and "a/b/c" has 2.
      size_t d = std::count(e.path.begin(), e.path.end(), '/');
      maxdepth = std::max(maxdepth, d);
    }
  }
  // The averages are integer divisions: 199 overlaps over 200 seeds print as 0. The depth is a
  // maximum and is not divided.
  printf("avg A %zu B %zu C %zu overlapCB %zu overlapBA %zu typechg %zu maxdepth %zu\n", n[0] / 200,
         n[1] / 200, n[2] / 200, overlapCB / 200, overlapBA / 200, typechg / 200, maxdepth);
  for (auto& [k, v] : kinds) printf("%c %zu\n", k, v / 200);
}
}  // namespace orvane::oracle

// The kernel oracle run against the layer merger: random layer trees in every
// mode, with two and with three layers, fixed regression seeds, and a table
// of small named cases.
//
// The normal run spreads ORVANE_ORACLE_SEEDS seeds (default 1200, a quarter
// of that under AddressSanitizer) over the twelve combinations of mode, layer
// count and worker threads (none, as a merge runs by default, and four),
// starting at ORVANE_ORACLE_FIRST_SEED (default 1). A long run by hand:
//   ORVANE_ORACLE_SEEDS=20000 orvane_merge_oracle_test --gtest_filter='MergeOracle*'
// A failing seed is reported with the differences and the smallest failing
// case the shrinker finds; add it to kRegressionSeeds.
#include <gtest/gtest.h>

#include <cstdlib>
#include <ostream>
#include <string>
#include <vector>

#include "internal/overlay/merger.h"
#include "tests/merge_oracle/generator.h"
#include "tests/merge_oracle/oracle.h"
#include "tests/testutil/layertree.h"
#include "tests/testutil/testutil.h"

namespace orvane::oracle {
namespace {

#if defined(__SANITIZE_ADDRESS__)
constexpr uint64_t kDefaultSeeds = 300;
#else
constexpr uint64_t kDefaultSeeds = 1200;
#endif
constexpr int kCombinations = 12;
// A long run lists this many failing seeds, then stops.
constexpr size_t kMaxListedFailures = 10;

std::string LayerCount(bool three) { return three ? "three layers" : "two layers"; }

// Runs one seed; on failure adds a report with the shrunk case to `out`.
bool CheckSeed(Workspace& ws, uint64_t seed, Mode mode, bool three, bool shrink, std::string* out) {
  Layers layers = GenerateLayers(seed, three);
  std::string report = RunCase(ws, layers, mode, Confined(ws, RunMerger));
  if (report.empty()) return true;
  *out += "seed " + std::to_string(seed) + " fails (mode " + ModeName(mode) + ", " +
          LayerCount(three) + ")\n" + report;
  if (shrink) {
    Layers smallest = Shrink(ws, layers, mode, Confined(ws, RunMerger));
    *out += "smallest failing case found:\n" + FormatLayers(smallest) +
            RunCase(ws, smallest, mode, Confined(ws, RunMerger));
  }
  return false;
}

class MergeOracle : public ::testing::TestWithParam<Combination> {};

TEST_P(MergeOracle, RandomLayers) {
  ORVANE_REQUIRE_ROOT();
  const auto [mode, three, workers] = GetParam();
  const ScopedWorkers scoped(workers);
  const uint64_t total = EnvNumber("ORVANE_ORACLE_SEEDS", kDefaultSeeds);
  const uint64_t first = EnvNumber("ORVANE_ORACLE_FIRST_SEED", 1);
  const uint64_t count = std::max<uint64_t>(1, total / kCombinations);
  PrepareMergerLogger();
  testutil::TempDir tmp;
  Workspace ws(tmp / "ws");
  std::string report;
  std::vector<uint64_t> failed;
  for (uint64_t seed = first; seed < first + count; ++seed) {
    std::string this_report;
    if (!CheckSeed(ws, seed, mode, three, failed.empty(), &this_report)) {
      if (failed.empty()) report = this_report;
      failed.push_back(seed);
      if (failed.size() >= kMaxListedFailures) break;
    }
  }
  if (!failed.empty()) {
    std::string seeds;
    for (uint64_t s : failed) seeds += " " + std::to_string(s);
    ADD_FAILURE() << report << "failing seeds:" << seeds
                  << "\nrerun one with ORVANE_ORACLE_SEEDS=" << kCombinations
                  << " ORVANE_ORACLE_FIRST_SEED=" << failed.front();
  }
}

INSTANTIATE_TEST_SUITE_P(, MergeOracle, ::testing::ValuesIn(AllCombinations()), CombinationName);

// Seeds that once failed, each run in every mode. Empty so far: with the
// generator as it stands no seed has failed (runs of 20000 seeds included);
// the failures that default ACLs cause are the disabled case at the end.
struct RegressionSeed {
  uint64_t seed;
  bool three;
};
const std::vector<RegressionSeed> kRegressionSeeds = {};

TEST(MergeOracleRegression, Seeds) {
  ORVANE_REQUIRE_ROOT();
  PrepareMergerLogger();
  testutil::TempDir tmp;
  Workspace ws(tmp / "ws");
  for (const RegressionSeed& r : kRegressionSeeds) {
    for (Mode mode : {Mode::kHardLink, Mode::kCopy, Mode::kMove}) {
      std::string report;
      EXPECT_TRUE(CheckSeed(ws, r.seed, mode, r.three, false, &report)) << report;
    }
  }
}

// Small cases, each checked against the kernel in every mode.
struct NamedCase {
  const char* name;
  bool three;
  const char* a;
  const char* b;
  const char* c;
};

const NamedCase kNamedCases[] = {
    {"whiteouts hide files and trees of both lower layers", true,
     "f f \"a\"\nf d/x \"a\"\nf onlya \"a\"\n", "d d\nf d/y \"b\"\nf onlyb \"b\"\n",
     "w f\nw d\nw onlya\nw onlyb\nw nothing\n"},
    {"directory over a file over a directory hides the bottom directory", true,
     "f d/x \"a\"\nf d/y \"a\"\n", "f d \"b\"\n",
     "d d mode=0700 owner=7:7 user.k=v\nf d/y \"c\"\n"},
    {"directory over a whiteout over a directory", true, "f d/x \"a\"\n", "w d\n",
     "d d\nf d/y \"c\"\n"},
    {"directory over nothing lets the bottom directory show through", true, "f d/x \"a\"\n", "",
     "d d mode=0711\nf d/y \"c\"\n"},
    {"directory over an opaque directory keeps it opaque", true, "f d/x \"a\"\n",
     "o d user.old=1\nf d/b \"b\"\n", "d d user.new=2\nf d/c \"c\"\n"},
    {"opaque directory replaces the whole tree, special files included", true, "f o/x \"a\"\n",
     "d o\nf o/y \"b\"\nd o/sub\nf o/sub/z \"b\"\n",
     "o o mode=0750\nd o/sub\nf o/sub/n \"c\"\np o/fifo\nc o/null 1:3\nb o/sda 8:0\n"
     "s o/sock\nw o/x\n"},
    {"set-user-ID file of another owner", false, "", "f s \"b\"\n",
     "f s \"c\" mode=4755 owner=1000:1000\nf g \"c\" mode=2711 owner=5:6\n"},
    {"special files at every level", false, "", "d d\nf d/p \"b\"\n",
     "p p mode=0600 owner=3:4 trusted.t=1\nc d/p 4:64 mode=0620\nb blk 259:300\ns sock mode=0700\n"
     "l link -> \"../dangling target\" owner=9:9 trusted.t=2\n"},
    {"type changes in both directions", true, "d x\nf x/a \"a\"\nf y \"a\"\n",
     "l x -> y\nd y\nf y/b \"b\"\n", "d x\nf x/c \"c\"\nf y \"c\"\n"},
    {"two layers never create whiteouts", false, "", "f f \"b\"\nw g\nd d\nf d/x \"b\"\n",
     "w f\nw g\nw h\nw d\n"},
    {"deep nesting", true, "f 1/2/3/4/5/6/7/8/9/10/11/12/a \"a\"\n",
     "f 1/2/3/4/5/6/7/8/9/10/11/12/b \"b\"\n",
     "w 1/2/3/4/5/6/7/8/9/10/11/12/a\ns 1/2/3/4/5/6/7/8/9/10/11/12/s\n"
     "o 1/2/3/4/5/6/7/8/9/10/11/o\n"},
};

TEST(MergeOracleCases, Table) {
  ORVANE_REQUIRE_ROOT();
  PrepareMergerLogger();
  testutil::TempDir tmp;
  Workspace ws(tmp / "ws");
  for (const NamedCase& c : kNamedCases) {
    Layers layers;
    layers.three = c.three;
    layers.a = testutil::ParseTree(c.a);
    layers.b = testutil::ParseTree(c.b);
    layers.c = testutil::ParseTree(c.c);
    for (Mode mode : {Mode::kHardLink, Mode::kCopy, Mode::kMove}) {
      EXPECT_EQ(RunCase(ws, layers, mode, Confined(ws, RunMerger)), "")
          << c.name << ", mode " << ModeName(mode);
    }
  }
}

}  // namespace
}  // namespace orvane::oracle

namespace orvane::oracle {
namespace {

// An entry that the merge creates in a directory with a default ACL gets
// the inherited access ACL (and, for a directory, the default ACL) on top of
// C's attributes, so the merged tree grants access that the overlay did not
// show. Disabled until the merger gives new entries exactly C's ACLs.
TEST(MergeOracleCases, CreatedEntriesDoNotInheritDefaultAcls) {
  ORVANE_REQUIRE_ROOT();
  PrepareMergerLogger();
  testutil::TempDir tmp;
  Workspace ws(tmp / "ws");
  // Default ACL: owner rwx, user 1000 rw-, group r-x, mask r-x, others r--.
  const char* acl =
      "\"\\x02\\x00\\x00\\x00\\x01\\x00\\x07\\x00\\xff\\xff\\xff\\xff\\x02\\x00\\x06\\x00"
      "\\xe8\\x03\\x00\\x00\\x04\\x00\\x05\\x00\\xff\\xff\\xff\\xff\\x10\\x00\\x05\\x00"
      "\\xff\\xff\\xff\\xff \\x00\\x04\\x00\\xff\\xff\\xff\\xff\"";
  for (bool three : {false, true}) {
    Layers layers;
    layers.three = three;
    layers.c = testutil::ParseTree(std::string("d d system.posix_acl_default=") + acl +
                                   "\nf d/f \"x\"\nd d/sub\n");
    for (Mode mode : {Mode::kHardLink, Mode::kCopy, Mode::kMove}) {
      EXPECT_EQ(RunCase(ws, layers, mode, Confined(ws, RunMerger)), "")
          << ModeName(mode) << ", " << LayerCount(three);
    }
  }
}

}  // namespace
}  // namespace orvane::oracle

// The dry run of the merger against the real merge, on the oracle's random
// layers in every mode, with two and three layers: a dry run changes no
// layer at all (names, data, metadata, attributes, inode times) and mounts
// nothing, and the merge that follows changes in B exactly what the dry run
// listed.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/xattr.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "internal/overlay/merger.h"
#include "tests/merge_oracle/generator.h"
#include "tests/merge_oracle/oracle.h"
#include "tests/testutil/layertree.h"
#include "tests/testutil/testutil.h"

namespace orvane::oracle {
namespace {

using testutil::EntryKind;
using testutil::TreeEntry;

#if defined(__SANITIZE_ADDRESS__)
constexpr uint64_t kSeeds = 30;
#else
constexpr uint64_t kSeeds = 120;
#endif

// One entry of a layer as found on disk, with what a change of it in place
// leaves behind: its inode and its times.
struct Rec {
  TreeEntry entry;
  ino_t ino = 0;
  struct timespec mtime {};
  struct timespec ctime {};
};

using Snapshot = std::map<std::string, Rec>;

bool operator==(const struct timespec& x, const struct timespec& y) {
  return x.tv_sec == y.tv_sec && x.tv_nsec == y.tv_nsec;
}

std::map<std::string, std::string> RootAttrs(const std::string& root) {
  std::map<std::string, std::string> out;
  char names[65536];
  ssize_t n = llistxattr(root.c_str(), names, sizeof names);
  for (const char* p = names; n > 0 && p < names + n; p += std::strlen(p) + 1) {
    char value[65536];
    ssize_t len = lgetxattr(root.c_str(), p, value, sizeof value);
    if (len >= 0) out.emplace(p, std::string(value, static_cast<size_t>(len)));
  }
  return out;
}

Snapshot Take(const std::string& root) {
  Snapshot snap;
  testutil::ReadOptions options;
  options.whiteout_metadata = true;
  std::vector<TreeEntry> entries = testutil::ReadTree(root, options);
  TreeEntry top;
  top.kind = EntryKind::kDir;
  top.path = ".";
  top.xattrs = RootAttrs(root);
  entries.push_back(top);
  for (TreeEntry& e : entries) {
    struct stat st;
    const std::string p = e.path == "." ? root : root + "/" + e.path;
    if (lstat(p.c_str(), &st) != 0) {
      ADD_FAILURE() << "lstat " << p << ": " << std::strerror(errno);
      continue;
    }
    if (e.path == ".") {
      e.mode = st.st_mode & 07777;
      e.uid = st.st_uid;
      e.gid = st.st_gid;
    }
    snap[e.path] = {e, st.st_ino, st.st_mtim, st.st_ctim};
  }
  return snap;
}

std::string Describe(const Rec* r) {
  if (r == nullptr) return "(none)";
  return testutil::FormatEntry(r->entry) + " ino " + std::to_string(r->ino);
}

// Every difference between two snapshots, inode times included.
std::string Differences(const Snapshot& x, const Snapshot& y) {
  std::string out;
  auto find = [](const Snapshot& s, const std::string& p) -> const Rec* {
    auto it = s.find(p);
    return it == s.end() ? nullptr : &it->second;
  };
  std::map<std::string, bool> paths;
  for (const auto& [p, r] : x) paths[p] = true;
  for (const auto& [p, r] : y) paths[p] = true;
  for (const auto& [p, unused] : paths) {
    const Rec* a = find(x, p);
    const Rec* b = find(y, p);
    if (a != nullptr && b != nullptr && a->entry == b->entry && a->ino == b->ino &&
        a->mtime == b->mtime && a->ctime == b->ctime) {
      continue;
    }
    out += "  " + p + ": " + Describe(a) + " -> " + Describe(b) + "\n";
  }
  return out;
}

std::string MountTable() {
  std::ifstream in("/proc/self/mountinfo");
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

const char* Word(EntryKind k) {
  switch (k) {
    case EntryKind::kFile:
      return "file";
    case EntryKind::kDir:
    case EntryKind::kOpaqueDir:
      return "dir";
    case EntryKind::kSymlink:
      return "link";
    case EntryKind::kFifo:
      return "fifo";
    case EntryKind::kCharDev:
      return "char";
    case EntryKind::kBlockDev:
      return "block";
    case EntryKind::kSocket:
      return "socket";
    case EntryKind::kWhiteout:
      return "whiteout";
  }
  return "?";
}

bool Under(const std::string& path, const std::string& dir) {
  return dir == "." ||
         (path.size() > dir.size() && path.starts_with(dir) && path[dir.size()] == '/');
}

// Checks the merge's changes to B (`before` to `after`) against the dry
// run's `plan`; `a` is layer A. Returns the mismatches.
std::string CheckPlan(const std::vector<overlay::PlannedChange>& plan, const Snapshot& a,
                      const Snapshot& before, const Snapshot& after) {
  std::string out;
  std::map<std::string, const overlay::PlannedChange*> listed;
  for (const auto& c : plan) {
    if (!listed.emplace(c.path, &c).second) out += "  listed twice: " + c.path + "\n";
  }
  auto find = [](const Snapshot& s, const std::string& p) -> const Rec* {
    auto it = s.find(p);
    return it == s.end() ? nullptr : &it->second;
  };
  // The listed paths with a listed entry below them: an opaque directory of
  // C taken whole lists nothing below it, a new one whose entries the merge
  // makes one by one lists each of them.
  std::set<std::string> listed_below;
  for (const auto& [p, unused] : listed) {
    for (const auto& [q, c] : listed) {
      if (q != p && Under(p, q)) listed_below.insert(q);
    }
  }
  std::map<std::string, bool> paths;
  for (const auto& [p, r] : before) paths[p] = true;
  for (const auto& [p, r] : after) paths[p] = true;
  for (const auto& [p, unused] : listed) paths[p] = true;
  for (const auto& [p, unused] : paths) {
    const Rec* x = find(before, p);
    const Rec* y = find(after, p);
    const bool changed =
        x == nullptr || y == nullptr || x->ino != y->ino || !(x->entry == y->entry);
    auto it = listed.find(p);
    // An entry below one that the merge takes away or replaces whole goes
    // (or comes) with it: a directory of B that gives way, or an opaque
    // directory of C taken whole (one with nothing listed below it).
    bool covered = false;
    for (const auto& [q, c] : listed) {
      if (q == p || !Under(p, q)) continue;
      const Rec* old = find(before, q);
      if (c->action == "remove" || c->action == "whiteout" ||
          (c->action == "opaque" && !listed_below.contains(q)) ||
          (c->action == "replace" && old != nullptr && old->entry.IsDir())) {
        covered = true;
      }
    }
    if (it == listed.end()) {
      if (changed && !covered) {
        out += "  changed but not listed: " + p + ": " + Describe(x) + " -> " + Describe(y) + "\n";
      }
      continue;
    }
    const overlay::PlannedChange& c = *it->second;
    const std::string line = c.action + " " + c.type + " " + p;
    auto bad = [&](const char* why) {
      out += "  " + line + ": " + why + ": " + Describe(x) + " -> " + Describe(y) + "\n";
    };
    if (!changed) {
      bad("listed but unchanged");
    } else if (c.action == "remove") {
      if (y != nullptr) bad("still there");
      if (x != nullptr && c.type != Word(x->entry.kind)) bad("type");
    } else if (c.action == "whiteout") {
      if (y == nullptr || y->entry.kind != EntryKind::kWhiteout) bad("no whiteout");
      const Rec* hidden = x != nullptr ? x : find(a, p);
      if (hidden == nullptr || c.type != Word(hidden->entry.kind)) bad("type");
    } else if (c.action == "add" || c.action == "replace" || c.action == "opaque") {
      if (y == nullptr || c.type != Word(y->entry.kind)) bad("type");
      if (c.action != "opaque" && (c.action == "add") != (x == nullptr)) bad("B's entry before");
      if (c.action == "opaque" && (y == nullptr || y->entry.kind != EntryKind::kOpaqueDir)) {
        bad("not opaque");
      }
    } else if (c.action == "metadata") {
      if (x == nullptr || y == nullptr || x->ino != y->ino) bad("not the same directory");
    } else {
      bad("unknown action");
    }
  }
  return out;
}

class MergeDryRun : public ::testing::TestWithParam<Combination> {};

TEST_P(MergeDryRun, ListsExactlyWhatTheMergeChanges) {
  ORVANE_REQUIRE_ROOT();
  const auto [mode, three, workers] = GetParam();
  const ScopedWorkers scoped(workers);
  PrepareMergerLogger();
  testutil::TempDir tmp;
  Workspace ws(tmp / "ws");
  // ORVANE_ORACLE_SEEDS, as for the oracle itself, spread over the
  // combinations; a long run by hand sets it.
  const uint64_t combinations = AllCombinations().size();
  const uint64_t seeds =
      std::max<uint64_t>(1, EnvNumber("ORVANE_ORACLE_SEEDS", kSeeds * combinations) / combinations);
  for (uint64_t seed = 1; seed <= seeds; ++seed) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    Layers layers = GenerateLayers(seed, three);
    ws.Reset();
    if (three) testutil::BuildTree(ws.a, layers.a);
    testutil::BuildTree(ws.b, layers.b);
    testutil::BuildTree(ws.c, layers.c);
    const Snapshot a0 = Take(ws.a), b0 = Take(ws.b), c0 = Take(ws.c);
    const std::string mounts = MountTable();

    auto merger = overlay::NewMerger(three ? ws.a : "", ws.b, ws.c, ToMergeMode(mode));
    ASSERT_TRUE(merger) << merger.error().Text();
    std::vector<overlay::PlannedChange> plan;
    merger->SetDryRun(&plan);
    Status dry = merger->Merge();
    ASSERT_TRUE(dry) << dry.error().Text();
    ASSERT_EQ(merger->Skipped(), 0u);
    EXPECT_EQ(MountTable(), mounts) << "the dry run left a mount";
    std::string changed =
        Differences(a0, Take(ws.a)) + Differences(b0, Take(ws.b)) + Differences(c0, Take(ws.c));
    ASSERT_EQ(changed, "") << "the dry run changed a layer:\n" << FormatLayers(layers);

    merger->SetDryRun(nullptr);
    Status real = merger->Merge();
    ASSERT_TRUE(real) << real.error().Text();
    ASSERT_EQ(merger->Skipped(), 0u);
    std::string listed;
    for (const auto& c : plan) listed += "  " + c.action + " " + c.type + " " + c.path + "\n";
    std::string mismatches = CheckPlan(plan, a0, b0, Take(ws.b));
    ASSERT_EQ(mismatches, "") << "the plan:\n" << listed << FormatLayers(layers);
  }
}

INSTANTIATE_TEST_SUITE_P(, MergeDryRun, ::testing::ValuesIn(AllCombinations()), CombinationName);

}  // namespace
}  // namespace orvane::oracle

// Checks of the oracle itself, with the kernel alone: a stand-in merge that
// writes the recorded view into B must pass, and a merge that does nothing
// must be caught.
#include <gtest/gtest.h>

#include <filesystem>
#include <set>

#include "tests/merge_oracle/oracle.h"
#include "tests/testutil/layertree.h"
#include "tests/testutil/testutil.h"

namespace orvane::oracle {
namespace {

using testutil::EntryKind;
using testutil::TreeEntry;

// Writes what the overlay of C, B and A shows into a fresh B. Over A, every
// directory is made opaque, so that nothing of A shows through that the
// view did not show.
MergeOutcome Flatten(Workspace& ws, const std::string& a, const std::string& b,
                     const std::string& c) {
  std::vector<std::string> stack = {c, b};
  if (!a.empty()) stack.push_back(a);
  std::vector<TreeEntry> view = RecordView(ws, stack);
  for (TreeEntry& e : view) {
    if (!a.empty() && e.kind == EntryKind::kDir) e.kind = EntryKind::kOpaqueDir;
    // Contents too large to be held in the record come from the topmost
    // layer that has the file.
    for (const std::string& layer : stack) {
      if (e.kind != EntryKind::kFile || e.data.size() == e.size) break;
      e.data = testutil::ReadFile(layer + "/" + e.path);
    }
  }
  // Whiteouts for what the view hides of A's top level (below it, the
  // opaque directories keep A out).
  if (!a.empty()) {
    std::set<std::string> shown;
    for (const TreeEntry& e : view) shown.insert(e.path);
    for (const TreeEntry& e : testutil::ReadTree(a)) {
      if (e.path.find('/') == std::string::npos && !shown.count(e.path)) {
        TreeEntry w;
        w.kind = EntryKind::kWhiteout;
        w.path = e.path;
        view.push_back(w);
      }
    }
  }
  testutil::ClearTree(b);
  testutil::BuildTree(b, view);
  return {};
}

TEST(OracleHarness, ViewWrittenIntoLowerLayerPasses) {
  ORVANE_REQUIRE_ROOT();
  testutil::TempDir tmp;
  Workspace ws(tmp / "ws");
  MergeFn flatten = [&](const std::string& a, const std::string& b, const std::string& c, Mode) {
    return Flatten(ws, a, b, c);
  };
  for (bool three : {false, true}) {
    for (uint64_t seed = 1; seed <= 15; ++seed) {
      std::string report = RunCase(ws, GenerateLayers(seed, three), Mode::kCopy, flatten);
      ASSERT_EQ(report, "") << "seed " << seed << (three ? " three" : " two") << " layers\n"
                            << FormatLayers(GenerateLayers(seed, three));
    }
  }
}

TEST(OracleHarness, MergeThatDoesNothingIsCaught) {
  ORVANE_REQUIRE_ROOT();
  testutil::TempDir tmp;
  Workspace ws(tmp / "ws");
  MergeFn nothing = [](const std::string&, const std::string&, const std::string&, Mode) {
    return MergeOutcome{};
  };
  Layers layers;
  layers.three = true;
  layers.a = testutil::ParseTree("f keep \"a\"\nf gone \"a\"\n");
  layers.b = testutil::ParseTree("f changed \"old\"\n");
  layers.c = testutil::ParseTree("f changed \"new\"\nw gone\n");
  std::string report = RunCase(ws, layers, Mode::kCopy, nothing);
  EXPECT_EQ(report,
            "view differs (- before the merge, + after):\n"
            "  - f changed \"new\" mode=0644 owner=0:0\n"
            "  + f changed \"old\" mode=0644 owner=0:0\n"
            "  + f gone \"a\" mode=0644 owner=0:0\n");
  Layers smallest = Shrink(ws, layers, Mode::kCopy, nothing);
  EXPECT_EQ(FormatLayers(smallest),
            "# layer A\n"
            "# layer B\n"
            "# layer C\n"
            "f changed \"x\" mode=0644 owner=0:0\n");
}

TEST(OracleHarness, SpecialFilesInOpaqueCopyAreExpectedToVanish) {
  ORVANE_REQUIRE_ROOT();
  testutil::TempDir tmp;
  Workspace ws(tmp / "ws");
  // Stands in for a copy that leaves out special files below an opaque
  // directory of C, and for one that loses a special file elsewhere.
  auto drop = [&](const char* path) -> MergeFn {
    return [&ws, path](const std::string& a, const std::string& b, const std::string& c, Mode) {
      MergeOutcome out = Flatten(ws, a, b, c);
      std::filesystem::remove(b + "/" + path);
      return out;
    };
  };
  Layers layers;
  layers.three = false;
  layers.b = testutil::ParseTree("f o/old \"\"\n");
  layers.c = testutil::ParseTree("o o\np o/fifo\nc o/null 1:3\np top\n");
  EXPECT_EQ(RunCase(ws, layers, Mode::kCopy, drop("o/fifo")), "");
  EXPECT_NE(RunCase(ws, layers, Mode::kHardLink, drop("o/fifo")), "");
  EXPECT_NE(RunCase(ws, layers, Mode::kCopy, drop("top")), "");
}

}  // namespace
}  // namespace orvane::oracle

// The merge decision table: every class of C's entry against the classes of
// B's and A's, in the three modes, with two and three layers.
#include <gtest/gtest.h>

#include "internal/overlay/merger.h"
#include "internal/overlay/testlog.h"
#include "internal/overlay/testtree.h"
#include "tests/testutil/testutil.h"

namespace orvane::overlay {
namespace {

constexpr unsigned kLink = 1u << 1;
constexpr unsigned kCopy = 1u << 2;
constexpr unsigned kMove = 1u << 3;
constexpr unsigned kAll = kLink | kCopy | kMove;

struct Row {
  const char* name;
  unsigned modes;
  const char* a;  // null: a two-layer merge
  const char* b;
  const char* c;
  const char* want_b;
  const char* want_c;  // C after a move; null: C is empty afterwards
};

// C's entry is always "x"; its class, and B's and A's, name the row.
const Row kRows[] = {
    // Whiteouts.
    {"whiteout/B-none/two-layers", kAll, nullptr, "", "w x", "", nullptr},
    {"whiteout/B-none/A-none", kAll, "", "", "w x", "", nullptr},
    {"whiteout/B-none/A-file", kAll, "f x", "", "w x", "w x", nullptr},
    {"whiteout/B-none/A-dir", kAll, "d x", "", "w x", "w x", nullptr},
    {"whiteout/B-whiteout/A-file", kAll, "f x", "w x", "w x", "w x", nullptr},
    {"whiteout/B-file/two-layers", kAll, nullptr, "f x = old", "w x", "", nullptr},
    {"whiteout/B-dir-with-content/two-layers", kAll, nullptr, "f x/y/z = old\nl x/l -> y", "w x",
     "", nullptr},
    {"whiteout/B-file/A-none", kAll, "", "f x = old", "w x", "", nullptr},
    {"whiteout/B-file/A-file", kAll, "f x", "f x = old", "w x", "w x", nullptr},
    {"whiteout/B-opaque-dir/A-dir", kAll, "d x", "o x\nf x/y", "w x", "w x", nullptr},

    // Plain directories.
    {"dir/B-dir/two-layers", kAll, nullptr,
     "d x\nm x 0700\nx x user.old=1\nx x trusted.overlay.origin=o\nf x/keep = k",
     "d x\nu x 1000:1001\nm x 0750\nx x user.new=2\nx x user.old=1\nx x trusted.overlay.impure=y",
     "d x m0750 u1000:1001 x{trusted.overlay.origin=o,user.new=2,user.old=1}\nf x/keep =k\n",
     "d x m0750 u1000:1001 x{trusted.overlay.impure=y,user.new=2,user.old=1}\n"},
    {"dir/B-dir/extra-attribute-removed", kAll, nullptr, "d x\nx x user.extra=1",
     "d x\nx x user.c=1", "d x x{user.c=1}\n", "d x x{user.c=1}\n"},
    {"dir/B-none/A-dir", kAll, "d x\nf x/froma", "", "d x\nm x 0711", "d x m0711\n", "d x m0711\n"},
    {"dir/B-none/A-file", kAll, "f x", "", "d x", "d x\n", "d x\n"},
    {"dir/B-none/A-none", kAll, "", "", "d x\nu x 7:8", "d x u7:8\n", "d x u7:8\n"},
    {"dir/B-none/two-layers", kAll, nullptr, "", "d x", "d x\n", "d x\n"},
    {"dir/B-whiteout/A-dir", kAll, "d x", "w x", "d x", "o x\n", "d x\n"},
    {"dir/B-whiteout/A-file", kAll, "f x", "w x", "d x", "d x\n", "d x\n"},
    {"dir/B-whiteout/two-layers", kAll, nullptr, "w x", "d x", "d x\n", "d x\n"},
    {"dir/B-file/A-dir", kAll, "d x", "f x", "d x\nx x user.c=1", "o x x{user.c=1}\n",
     "d x x{user.c=1}\n"},
    {"dir/B-symlink/A-dir", kAll, "d x", "l x -> /", "d x", "o x\n", "d x\n"},
    {"dir/B-file/A-none", kAll, "", "f x", "d x", "d x\n", "d x\n"},
    {"dir/B-file/two-layers", kAll, nullptr, "f x", "d x", "d x\n", "d x\n"},
    {"dir/B-opaque/A-dir", kAll, "d x", "o x\nx x user.extra=1", "d x\nx x user.c=1",
     "o x x{user.c=1}\n", "d x x{user.c=1}\n"},
    {"dir/B-opaque/two-layers", kAll, nullptr, "o x", "d x", "o x\n", "d x\n"},
    {"dir/content-merged", kAll, nullptr, "f x/old = 1\nf x/y = old",
     "f x/y = new\nd x/sub\nf x/sub/z", "d x\nf x/old =1\nd x/sub\nf x/sub/z\nf x/y =new\n",
     "d x\nd x/sub\n"},

    // Opaque directories.
    {"opaque/B-none/two-layers", kAll, nullptr, "", "o x\nf x/y = 1\nx x user.c=1",
     "o x x{user.c=1}\nf x/y =1\n", nullptr},
    {"opaque/B-dir/A-dir", kAll, "d x\nf x/a", "d x\nf x/old", "o x\nd x/sub\nf x/sub/new = n",
     "o x\nd x/sub\nf x/sub/new =n\n", nullptr},
    {"opaque/B-file/two-layers", kAll, nullptr, "f x", "o x", "o x\n", nullptr},
    {"opaque/inner-opaque-kept", kAll, nullptr, "", "o x\no x/in\nd x/plain",
     "o x\no x/in\nd x/plain\n", nullptr},
    {"opaque/special-files/copy", kCopy, nullptr, "",
     "o x\nf x/f = 1\nl x/l -> f\np x/p\nw x/w\nc x/c 1:3\nm x/f 0600\nu x/f 5:6",
     "o x\nf x/f m0600 u5:6 =1\nl x/l -> f\n", nullptr},
    {"opaque/special-files/link-and-move", kLink | kMove, nullptr, "",
     "o x\nf x/f = 1\nl x/l -> f\np x/p\nw x/w\nc x/c 1:3",
     "o x\nc x/c 1:3\nf x/f =1\nl x/l -> f\np x/p\nw x/w\n", nullptr},

    // Every other class.
    {"file/B-none", kAll, nullptr, "", "f x = new", "f x =new\n", nullptr},
    {"file/B-file", kAll, "f x", "f x = old", "f x = new", "f x =new\n", nullptr},
    {"file/B-dir", kAll, nullptr, "d x\nf x/y/z", "f x = new", "f x =new\n", nullptr},
    {"file/B-whiteout", kAll, "f x", "w x", "f x = new", "f x =new\n", nullptr},
    // A copy leaves the overlay's own attributes behind; a link or a move
    // keeps the very same file.
    {"file/metadata/copy", kCopy, nullptr, "",
     "f x = 1\nu x 1000:1000\nm x 4755\nx x user.a=b\nx x trusted.overlay.origin=q",
     "f x m4755 u1000:1000 x{user.a=b} =1\n", nullptr},
    {"file/metadata/link-and-move", kLink | kMove, nullptr, "",
     "f x = 1\nu x 1000:1000\nm x 4755\nx x user.a=b\nx x trusted.overlay.origin=q",
     "f x m4755 u1000:1000 x{trusted.overlay.origin=q,user.a=b} =1\n", nullptr},
    {"symlink/dangling", kAll, nullptr, "f x", "l x -> /nonexistent/target",
     "l x -> /nonexistent/target\n", nullptr},
    {"symlink/owner", kAll, nullptr, "", "l x -> y\nu x 3:4", "l x u3:4 -> y\n", nullptr},
    {"chardev", kAll, nullptr, "", "c x 4:64\nm x 0620", "c x m0620 4:64\n", nullptr},
    {"chardev/minor-300", kAll, nullptr, "", "c x 4:300", "c x 4:300\n", nullptr},
    {"blockdev", kAll, nullptr, "d x", "b x 8:0\nm x 0660\nu x 0:6", "b x m0660 u0:6 8:0\n",
     nullptr},
    {"fifo", kAll, nullptr, "", "p x\nm x 0600", "p x m0600\n", nullptr},
    {"socket", kAll, nullptr, "", "s x\nu x 9:9\nx x trusted.s=1", "s x u9:9 x{trusted.s=1}\n",
     nullptr},
    {"socket/at-sign", kAll, nullptr, "", "s @x", "s @x\n", nullptr},
};

std::string ModeName(MergeMode m) { return ToString(m); }

TEST(MergeTableTest, Rows) {
  ORVANE_REQUIRE_ROOT();
  for (MergeMode mode : {MergeMode::HardLink, MergeMode::Copy, MergeMode::Move}) {
    for (const Row& r : kRows) {
      if ((r.modes & (1u << static_cast<unsigned>(mode))) == 0) continue;
      SCOPED_TRACE(std::string(r.name) + " [" + ModeName(mode) + "]");
      testutil::TempDir t;
      if (r.a != nullptr) testtree::Build(t / "a", r.a);
      testtree::Build(t / "b", r.b);
      testtree::Build(t / "c", r.c);
      std::string c_before = testtree::Dump(t / "c");
      testlog::Capture log("internal/overlay");
      auto m = NewMerger(r.a != nullptr ? t / "a" : "", t / "b", t / "c", mode);
      ASSERT_TRUE(m.has_value());
      auto s = m->Merge();
      ASSERT_TRUE(s.has_value()) << s.error().Text();
      EXPECT_EQ(m->Skipped(), 0u) << log.All();
      EXPECT_EQ(log.Count("warning"), 0u) << log.All();
      EXPECT_EQ(testtree::Dump(t / "b"), testtree::Lines(r.want_b));
      if (mode == MergeMode::Move) {
        EXPECT_EQ(testtree::Dump(t / "c"), r.want_c != nullptr ? r.want_c : "");
      } else {
        EXPECT_EQ(testtree::Dump(t / "c"), c_before);
      }
    }
  }
}

}  // namespace
}  // namespace orvane::overlay

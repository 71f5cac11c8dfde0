// The merger's model: text forms, mode parsing, construction, classification.
#include "internal/overlay/merger.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/xattr.h>
#include <unistd.h>

#include "pkg/pathutil/pathutil.h"
#include "tests/testutil/layertree.h"
#include "tests/testutil/testutil.h"

namespace orvane::overlay {
namespace {

// Covers every named mode and one value outside the enumeration, which must still yield readable
// text because it ends up in error messages.
TEST(MergeModeTest, TextForms) {
  struct Row {
    MergeMode mode;
    const char* want;
  } rows[] = {
      {MergeMode::None, "None"},
      {MergeMode::HardLink, "HardLink"},
      {MergeMode::Copy, "Copy"},
      {MergeMode::Move, "Move"},
      {static_cast<MergeMode>(7), "UnknownMergeMode(7)"},
  };
  for (const auto& r : rows) EXPECT_EQ(ToString(r.mode), r.want);
}

TEST(FileTypeTest, TextForms) {
  const char* names[] = {"Unknown",    "NotExist",    "Regular",   "Whiteout",
                         "CharDevice", "BlockDevice", "NamedPipe", "Symlink",
                         "Socket",     "Dir",         "OpaqueDir"};
  // The names array is indexed by the enumerator's number, so it has to stay in declaration order:
  // 0 is Unknown and 10 is OpaqueDir. A type inserted in the middle shifts every later name and
  // fails here.
  for (int i = 0; i <= 10; ++i) EXPECT_EQ(ToString(static_cast<FileType>(i)), names[i]) << i;
  // Probes one step past each end of the enumeration. Both values fall out of the switch and share
  // the text of FileType::Unknown.
  EXPECT_EQ(ToString(static_cast<FileType>(11)), "Unknown");
  EXPECT_EQ(ToString(static_cast<FileType>(-1)), "Unknown");
}

// Letter case is ignored but the word must match in full: "MoVe" is accepted, while "cp" and
// "hardlink" are refused.
TEST(ParseMergeModeTest, Table) {
  struct Row {
    const char* name;
    const char* text;
    bool ok;
    MergeMode want;
  } rows[] = {
      {"link", "link", true, MergeMode::HardLink},
      {"upper", "LINK", true, MergeMode::HardLink},
      {"mixed", "Link", true, MergeMode::HardLink},
      {"copy", "copy", true, MergeMode::Copy},
      {"move", "MoVe", true, MergeMode::Move},
      {"hardlink", "hardlink", false, MergeMode::None},
      {"cp", "cp", false, MergeMode::None},
      {"empty", "", false, MergeMode::None},
      {"kept-case", "HardLink", false, MergeMode::None},
  };
  for (const auto& r : rows) {
    auto got = ParseMergeMode(r.text);
    EXPECT_EQ(got.has_value(), r.ok) << r.name;
    if (got) {
      EXPECT_EQ(*got, r.want) << r.name;
    } else {
      // Expects the text exactly as passed in. The kept-case row would fail if the message were
      // built from the lowered copy, since "HardLink" would come out as "hardlink".
      EXPECT_EQ(got.error().Text(), std::string("invalid merge mode: ") + r.text +
                                        ", available modes: link, copy, move")
          << r.name;
    }
  }
}

// Several rows break more than one rule at once, and the expected text shows which check wins.
// With mode None and all paths empty, the mode error comes first; with a valid mode and both B and
// C empty, B is reported.
TEST(NewMergerTest, OrderOfChecks) {
  struct Row {
    const char* name;
    const char* a;
    const char* b;
    const char* c;
    MergeMode mode;
    const char* want;
  } rows[] = {
      {"mode-none", "", "/b", "/c", MergeMode::None, "invalid merge mode: None"},
      {"mode-unknown", "", "/b", "/c", static_cast<MergeMode>(7),
       "invalid merge mode: UnknownMergeMode(7)"},
      {"mode-before-paths", "", "", "", MergeMode::None, "invalid merge mode: None"},
      {"b-empty", "/a", "", "/c", MergeMode::Copy, "layerB is empty"},
      {"b-before-c", "", "", "", MergeMode::Copy, "layerB is empty"},
      {"c-empty", "", "/b", "", MergeMode::Move, "layerC is empty"},
  };
  for (const auto& r : rows) {
    auto m = NewMerger(r.a, r.b, r.c, r.mode);
    ASSERT_FALSE(m.has_value()) << r.name;
    EXPECT_EQ(m.error().Text(), r.want) << r.name;
  }
}

// The check of C before anything changes lists each directory's attributes;
// a listing that fails must stop the merge, not read as "no attributes".
// Real failure: a list longer than the kernel hands out at once (64 KiB)
// fails with E2BIG, after the size query said how long it is.
TEST(MergeFeatureScanTest, AFailingAttributeListingStopsTheMerge) {
  ORVANE_REQUIRE_ROOT();
  testutil::TempDir t;
  testutil::BuildTree(t / "b", "f keep k");
  ASSERT_EQ(::mkdir((t / "c").c_str(), 0755), 0);
  // The tmpfs is mounted over c before the tree is built, since a mount hides whatever the
  // directory held. It keeps attributes in memory, so it can take far more of them on one inode
  // than file systems that limit them to about a block.
  testutil::MountTmpfs(t / "c");
  testutil::BuildTree(t / "c", "d big\nf big/new n\nf top t");
  const std::string big = t / "c/big";
  const std::string pad(200, 'p');
  // Each name takes 18 characters of prefix, one to three digits, 200 of padding and a terminating
  // zero. Over 400 names that adds up to 88690 bytes, well past the 65536 limit.
  for (int i = 0; i < 400; ++i) {
    const std::string name = "trusted.orvane.pad" + std::to_string(i) + pad;
    ASSERT_EQ(::lsetxattr(big.c_str(), name.c_str(), "v", 1, 0), 0) << name;
  }
  // The buffer must be larger than 64 KiB: the kernel answers E2BIG only when the caller offered
  // at least the maximum, and ERANGE for a smaller buffer that does not fit.
  std::vector<char> list(70000);
  // Confirms the setup before the merge runs: the size query succeeds and reports the long list,
  // yet reading the list fails. Without this, the test could pass or fail for an unrelated reason.
  ASSERT_GT(::llistxattr(big.c_str(), nullptr, 0), 65536);
  ASSERT_EQ(::llistxattr(big.c_str(), list.data(), list.size()), -1);
  ASSERT_EQ(errno, E2BIG);

  auto m = NewMerger("", t / "b", t / "c", MergeMode::Copy);
  ASSERT_TRUE(m.has_value()) << m.error().Text();
  auto s = m->Merge();
  ASSERT_FALSE(s.has_value());
  // The errno has to survive the wrapping, so callers can test for the cause without parsing the
  // message.
  EXPECT_TRUE(s.error().HasErrno(E2BIG)) << s.error().Text();
  // Only the beginning is compared, because the system's own description of the error follows the
  // last colon.
  EXPECT_TRUE(s.error().Text().starts_with("cannot merge " + big + ": failed to list xattrs for " +
                                           big + ": flistxattr " + big + ": "))
      << s.error().Text();
  // Layer B still holds just its original file. Neither "top" nor "big/new" from C arrived, so the
  // scan failed before any entry was applied.
  EXPECT_EQ(testutil::BriefDump(t / "b"), testutil::BriefTree("f keep k"));
}

// Relative paths are resolved against the working directory at the time of the call, so the test
// moves into a temporary directory first.
TEST(NewMergerTest, PathsMadeAbsoluteAndClean) {
  testutil::TempDir t;
  char old[4096];
  ASSERT_NE(::getcwd(old, sizeof(old)), nullptr);
  ASSERT_EQ(::chdir(t.path().c_str()), 0);
  auto m = NewMerger("a/./x/../", "b//", "../c/.", MergeMode::HardLink);
  // Goes back before any assertion on the result, so a failing check cannot leave later tests in a
  // directory that is about to be removed. The merger's paths are already absolute by now.
  ASSERT_EQ(::chdir(old), 0);
  ASSERT_TRUE(m.has_value()) << m.error().Text();
  EXPECT_EQ(m->LayerA(), t.path() + "/a");
  EXPECT_EQ(m->LayerB(), t.path() + "/b");
  // "../c/." climbs out of the temporary directory, so the expected path starts from its parent.
  EXPECT_EQ(m->LayerC(), pathutil::Dir(t.path()) + "/c");
  EXPECT_EQ(m->Mode(), MergeMode::HardLink);

  auto two = NewMerger("", "/x/b/", "/x/c", MergeMode::Copy);
  ASSERT_TRUE(two.has_value());
  // An absent A stays an empty string and does not turn into the working directory.
  EXPECT_EQ(two->LayerA(), "");
  EXPECT_EQ(two->LayerB(), "/x/b");
}

// Builds the same tree in all three layers, so a different answer for the same name can come only
// from the layer argument or from whether A is set. Root is needed for the device nodes and the
// trusted attributes.
TEST(GetFileSizeTypeTest, Classes) {
  ORVANE_REQUIRE_ROOT();
  testutil::TempDir t;
  for (const char* layer : {"a", "b", "c"}) {
    testutil::BuildTree(t / layer, R"(
      f file hello
      d dir
      w wh
      c tty 1:3
      c wide 0:256
      b blk 8:0
      p fifo
      s sock
      l link -> dir
      l dangling -> /nonexistent
      o opq
      d opq-upper trusted.overlay.opaque=Y
      d opq-yes trusted.overlay.opaque=yes
      f plain
      l lib -> /usr
    )");
  }
  auto three = NewMerger(t / "a", t / "b", t / "c", MergeMode::Copy);
  auto two = NewMerger("", t / "b", t / "c", MergeMode::Copy);
  ASSERT_TRUE(three && two);

  // A size of -1 means the size is not compared, since a directory's size depends on the file
  // system. A symbolic link's size is the length of its target: 3 for "dir" and 12 for
  // "/nonexistent". Device 0:256 guards the whiteout test, as its minor number has a zero low byte
  // and would look like 0:0 if cut to eight bits. "lib/bin" would be found under /usr if the link
  // were followed.
  struct Row {
    const char* name;
    const Merger* m;
    const char* layer_dir;
    int layer;
    const char* rel;
    FileType want;
    int64_t size;
  } rows[] = {
      {"regular", &*three, "c", kLayerC, "file", FileType::Regular, 5},
      {"dir", &*three, "c", kLayerC, "dir", FileType::Dir, -1},
      {"whiteout-0-0", &*three, "c", kLayerC, "wh", FileType::Whiteout, 0},
      {"chardev-1-3", &*three, "c", kLayerC, "tty", FileType::CharDevice, 0},
      {"chardev-0-256", &*three, "c", kLayerC, "wide", FileType::CharDevice, 0},
      {"block", &*three, "c", kLayerC, "blk", FileType::BlockDevice, 0},
      {"fifo", &*three, "c", kLayerC, "fifo", FileType::NamedPipe, 0},
      {"socket", &*three, "c", kLayerC, "sock", FileType::Socket, 0},
      {"symlink-to-dir", &*three, "c", kLayerC, "link", FileType::Symlink, 3},
      {"dangling-symlink", &*three, "c", kLayerC, "dangling", FileType::Symlink, 12},
      {"missing", &*three, "c", kLayerC, "nothing", FileType::NotExist, 0},
      {"parent-is-file", &*three, "c", kLayerC, "plain/x", FileType::NotExist, 0},
      {"parent-is-symlink", &*three, "c", kLayerC, "lib/bin", FileType::NotExist, 0},
      {"parent-is-symlink-to-dir", &*three, "c", kLayerC, "link/x", FileType::NotExist, 0},
      {"opaque-in-c", &*three, "c", kLayerC, "opq", FileType::OpaqueDir, -1},
      {"opaque-Y-in-c", &*three, "c", kLayerC, "opq-upper", FileType::OpaqueDir, -1},
      {"opaque-yes-in-c", &*three, "c", kLayerC, "opq-yes", FileType::Dir, -1},
      {"opaque-in-b-three-layers", &*three, "b", kLayerB, "opq", FileType::OpaqueDir, -1},
      {"opaque-in-b-two-layers", &*two, "b", kLayerB, "opq", FileType::Dir, -1},
      {"opaque-in-a", &*three, "a", kLayerA, "opq", FileType::Dir, -1},
  };
  for (const auto& r : rows) {
    auto got = r.m->getFileSizeType(t / r.layer_dir + "/" + r.rel, r.layer);
    ASSERT_TRUE(got.has_value()) << r.name << ": " << got.error().Text();
    EXPECT_EQ(got->type, r.want) << r.name << ": " << ToString(got->type);
    if (r.size >= 0) {
      EXPECT_EQ(got->size, r.size) << r.name;
    }
  }
}

TEST(GetFileSizeTypeTest, ParentSymlinkIsNotFollowed) {
  ORVANE_REQUIRE_ROOT();
  // A plain lstat of "A/lib/libc.so" would follow A's "lib" into the other
  // tree and find a file there.
  testutil::TempDir t;
  testutil::BuildTree(t / "elsewhere", "f libc.so x\n");
  testutil::BuildTree(t / "a", "l lib -> " + t / "elsewhere" + "\n");
  // Layers b and c are never created here; construction does not look at the disk, and only A is
  // queried.
  auto m = NewMerger(t / "a", t / "b", t / "c", MergeMode::Copy);
  ASSERT_TRUE(m);
  auto got = m->getFileSizeType(t / "a/lib/libc.so", kLayerA);
  ASSERT_TRUE(got) << got.error().Text();
  // The open of "lib" as a parent directory fails on the link, which counts as nothing there and
  // not as an error.
  EXPECT_EQ(got->type, FileType::NotExist);
}

}  // namespace
}  // namespace orvane::overlay

// The diff of small named layer trees, the text and JSON forms, and the
// vacuum's refusals. The kernel's own judgement of random trees is in
// tests/layer_diff.
#include "internal/layerdiff/layerdiff.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "tests/testutil/layertree.h"
#include "tests/testutil/testutil.h"

namespace orvane::layerdiff {
namespace {

using testutil::BuildTree;
using testutil::TempDir;

// Gives the upper's copy of `rel` the modification time of the lower's, as a
// copy-up does.
void SameTime(const std::string& lower, const std::string& upper, const std::string& rel) {
  struct stat st;
  ASSERT_EQ(::lstat((lower + "/" + rel).c_str(), &st), 0) << rel;
  // The access time comes along because utimensat sets both times at once. Reading with lstat and
  // writing with AT_SYMLINK_NOFOLLOW keeps both on a link itself, not on its target.
  struct timespec times[2] = {st.st_atim, st.st_mtim};
  ASSERT_EQ(::utimensat(AT_FDCWD, (upper + "/" + rel).c_str(), times, AT_SYMLINK_NOFOLLOW), 0)
      << rel;
}

// Uses lstat, so a dangling link still counts as present. Every failure of the call, not just a
// missing entry, reads as absent.
bool Exists(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

// Gives the upper's `rel` a modification time no build can give it.
void OldTime(const std::string& upper, const std::string& rel) {
  // One second after the epoch, for the access and the modification time alike.
  struct timespec times[2] = {{1, 0}, {1, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, (upper + "/" + rel).c_str(), times, AT_SYMLINK_NOFOLLOW), 0)
      << rel;
}

// Keeps the change lines of the text and cuts the summary. The text ends in a newline, so the
// search starts one byte before it and finds the newline that ends the last change line; adding 1
// keeps that newline. With no changes there is no such newline: rfind gives npos, npos + 1 wraps
// to 0, and the result is empty, which is what the "empty upper" row wants.
std::string Lines(const Report& r) {
  std::string text = FormatText(r);
  return text.substr(0, text.rfind('\n', text.size() - 2) + 1);  // without the summary
}

// One row of the table: the trees as text for BuildTree, one entry per line, and the exact change
// lines expected from them. The paths in `copies` and `older` are relative to the layer roots.
struct Case {
  const char* name;
  const char* base;  // three layers when not null
  const char* lower;
  const char* upper;
  std::vector<const char*> copies;  // upper paths that get the lower's time
  const char* want;
  std::vector<const char*> older = {};  // upper paths that get another time
};

// In the tree texts the first letter gives the entry: f a file, d a directory, l a link, c a
// character device, w a whiteout, o an opaque directory. Copies made by BuildTree do not count on
// equal times, so a row that wants "unchanged" for a file names it in `copies`. In "opaque over
// dir" a/y equals the lower's file and is still expected in no line: the opaque directory hides
// the lower's a/y, so dropping the upper's copy would take it out of the view.
const Case kCases[] = {
    {"empty upper", nullptr, "f a x", "", {}, ""},
    {"added file", nullptr, "d a", "f a/n new", {}, "added file a/n\n"},
    {"modified file", nullptr, "f a old", "f a new", {}, "modified file a\n"},
    {"same content other time", nullptr, "f a x", "f a x", {}, "metadata file a\n", {"a"}},
    {"same as below", nullptr, "f a x", "f a x", {"a"}, "unchanged file a (same-as-below)\n"},
    {"other mode", nullptr, "f a x", "f a x mode=0600", {"a"}, "metadata file a\n"},
    {"other owner", nullptr, "f a x", "f a x owner=7:7", {"a"}, "metadata file a\n"},
    {"other attribute", nullptr, "f a x", "f a x user.k=v", {"a"}, "metadata file a\n"},
    {"overlay attribute is not metadata",
     nullptr,
     "f a x",
     "f a x trusted.overlay.origin=z",
     {"a"},
     "unchanged file a (same-as-below)\n"},
    {"file to dir",
     nullptr,
     "f a x\nf b y",
     "d a\nf a/c z",
     {},
     "type dir a (was file)\nadded file a/c\n"},
    {"dir to link", nullptr, "d a\nf a/x 1", "l a -> b", {}, "type symlink a (was dir)\n"},
    {"link target", nullptr, "l a -> b", "l a -> c", {}, "modified symlink a\n"},
    {"device number", nullptr, "c a 1:3", "c a 1:5", {}, "modified chardev a\n"},
    {"whiteout", nullptr, "d a\nf a/x 1", "w a", {}, "deleted dir a\n"},
    {"whiteout hiding nothing",
     nullptr,
     "f b 1",
     "w a",
     {},
     "unchanged whiteout a (hides nothing)\n"},
    {"opaque over dir",
     nullptr,
     "d a\nf a/x 1\nf a/y 2",
     "o a\nf a/y 2\nf a/z 3",
     {"a/y"},
     "replaced dir a\ndeleted file a/x\nadded file a/z\n"},
    {"opaque over nothing", nullptr, "", "o a\nf a/z 3", {}, "added dir a\nadded file a/z\n"},
    {"dir same as below with copies",
     nullptr,
     "d a\nf a/x 1\nf a/y 2",
     "d a\nf a/x 1",
     {"a/x"},
     "unchanged dir a (same-as-below)\nunchanged file a/x (same-as-below)\n"},
    {"dir holding a change", nullptr, "d a\nf a/x 1", "d a\nf a/x 2", {}, "modified file a/x\n"},
    {"dir mode", nullptr, "d a", "d a mode=0700", {}, "metadata dir a\n"},
    {"quoted path", nullptr, "", "f \"a b\" 1", {}, "added file \"a b\"\n"},
    {"lower whiteout hides its own", nullptr, "w a", "f a 1", {}, "added file a\n"},
    {"three: shadows base",
     "f a 1\nf b 1",
     "",
     "f a 2\nf b 1",
     {},
     "modified file a (shadows base)\nunchanged file b (same-as-below, shadows base)\n"},
    {"three: shadows lower", "f a 1", "f a 2", "f a 3", {}, "modified file a (shadows lower)\n"},
    {"three: lower whiteout hides base", "f a 1", "w a", "f a 3", {}, "added file a\n"},
    {"three: lower opaque dir hides base",
     "d a\nf a/x 1",
     "o a",
     "d a\nf a/x 2",
     {},
     "added file a/x\n"},
    {"three: merged dir",
     "d a\nf a/x 1",
     "d a",
     "d a\nw a/x",
     {},
     "deleted file a/x (shadows base)\n"},
};

class DiffCaseTest : public ::testing::TestWithParam<Case> {};

TEST_P(DiffCaseTest, Lists) {
  // The trees hold device nodes, foreign owners and trusted.* attributes, which an ordinary user
  // cannot create.
  ORVANE_REQUIRE_ROOT();
  const Case& c = GetParam();
  TempDir t;
  const std::string base = t / "base", lower = t / "lower", upper = t / "upper";
  BuildTree(lower, c.lower);
  BuildTree(upper, c.upper);
  // The layers go topmost first, so the lower tree is entered here and the base is appended behind
  // it.
  Stack stack{"", upper, {{lower, "lower"}}};
  if (c.base != nullptr) {
    BuildTree(base, c.base);
    stack.lowers.push_back({base, "base"});
    // Equal times where both have a plain file of the same name.
    for (const auto& e : testutil::ParseTree(c.upper)) {
      // Filled only to learn whether the base has an entry of that name; SameTime reads the times
      // again. In "three: shadows base" this makes b equal to the base's copy, while a stays
      // modified because its content differs.
      struct stat st;
      if (e.kind == testutil::EntryKind::kFile &&
          ::lstat((base + "/" + e.path).c_str(), &st) == 0) {
        SameTime(base, upper, e.path);
      }
    }
  }
  // Times are set once all trees are built, since writing a file would move them again. The
  // lower's time comes after the base's and so wins where a path gets both; `older` comes last and
  // overrides either.
  for (const char* p : c.copies) SameTime(lower, upper, p);
  for (const char* p : c.older) OldTime(upper, p);
  Report report;
  auto s = Diff(stack, report);
  ASSERT_TRUE(s.has_value()) << s.error().Text();
  // The whole text is compared, so a row also fixes the order of the lines and fails on an entry
  // that should not be listed.
  EXPECT_EQ(Lines(report), c.want);
}

// A gtest parameter name may hold only letters, digits and underscores and must be unique in the
// suite, so the free text of a row goes through TestName. Two rows must not end up with the same
// name.
INSTANTIATE_TEST_SUITE_P(Cases, DiffCaseTest, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return testutil::TestName(info.param.name); });

// The upper's path is expected twice in the error: once from Diff's own "failed to read" and once
// from the failed open that it wraps. No special entries are built, so this runs without root.
TEST(DiffTest, MissingUpper) {
  TempDir t;
  BuildTree(t / "lower", "f a 1");
  Report r;
  auto s = Diff({"", t / "nope", {{t / "lower", "lower"}}}, r);
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error().Text(), "failed to read " + t / "nope" + ": open " + t / "nope" +
                                  ": no such file or directory");
}

// Fills the report by hand, so only the two formatters and Summarize are at work. The paths
// already carry the "usr/" prefix, and the formatters must print them as they are.
TEST(DiffTest, SummaryAndPrefix) {
  Report r;
  Change a;
  a.path = "usr/a";
  a.type = EntryType::kFile;
  a.bytes = 5;
  Change b;
  b.path = "usr/b";
  b.kind = Kind::kUnchanged;
  b.type = b.lower_type = EntryType::kFile;
  // `three` stays false, so the text leaves this role out, while the JSON gives it regardless.
  b.shadows = "lower";
  b.same_as_below = true;
  b.bytes = 3;
  r.changes = {a, b};
  EXPECT_EQ(FormatText(r),
            "added file usr/a\n"
            "unchanged file usr/b (same-as-below)\n"
            "2 changed entries: 1 added, 0 modified, 0 metadata, 0 type, 0 deleted, 0 replaced, "
            "1 unchanged, 0 unsupported; 1 same-as-below (3 bytes)\n");
  auto json = FormatJson(r);
  ASSERT_TRUE(json.has_value());
  // Compared as one string, so the order of the keys is part of the check. The total of 8 bytes is
  // 5 for usr/a plus 3 for usr/b; only the 3 count as same-as-below.
  EXPECT_EQ(*json,
            "{\"entries\":[{\"path\":\"usr/a\",\"kind\":\"added\",\"type\":\"file\","
            "\"lowerType\":null,\"shadows\":null,\"sameAsBelow\":false,\"bytes\":5,"
            "\"feature\":null},{\"path\":\"usr/b\",\"kind\":\"unchanged\",\"type\":\"file\","
            "\"lowerType\":\"file\",\"shadows\":\"lower\",\"sameAsBelow\":true,\"bytes\":3,"
            "\"feature\":null}],\"summary\":{\"entries\":2,\"added\":1,\"modified\":0,"
            "\"metadata\":0,\"type\":0,\"deleted\":0,\"replaced\":0,\"unchanged\":1,"
            "\"unsupported\":0,\"sameAsBelow\":1,\"sameAsBelowBytes\":3,\"bytes\":8},"
            "\"layers\":2}");
}

// Overlay features whose effect is not worked out: diff lists the entry and
// does not look below it; vacuum refuses the upper.
TEST(DiffTest, UnsupportedFeatures) {
  // Setting trusted.* attributes needs root.
  ORVANE_REQUIRE_ROOT();
  struct Row {
    const char* name;
    const char* upper;
    const char* line;
    // The end of the vacuum's message, after "refusing to vacuum UPPER: ".
    const char* refusal;
  } rows[] = {
      {"redirect", "d r trusted.overlay.redirect=/x\nf r/f 1\nf same 1",
       "unsupported dir r (redirect_dir: trusted.overlay.redirect, not compared)\n",
       "r carries trusted.overlay.redirect, written by an overlay with redirect_dir"},
      {"metacopy", "f m \"\" trusted.overlay.metacopy=\"\"\nf same 1",
       "unsupported file m (metacopy: trusted.overlay.metacopy, not compared)\n",
       "m carries trusted.overlay.metacopy, written by an overlay with metacopy"},
      {"userxattr", "d k user.overlay.opaque=y\nf same 1",
       "unsupported dir k (userxattr: user.overlay.opaque, not compared)\n",
       "k carries user.overlay.opaque, written by an overlay with userxattr"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    TempDir t;
    // One lower tree serves all rows: r, m and k each lie under the entry of one row, so every
    // unsupported entry has something below it that it could have been compared with.
    BuildTree(t / "lower", "d r\nf r/f 1\nf m 1\nd k\nf same 1");
    BuildTree(t / "upper", row.upper);
    // Makes "same" an entry the vacuum would remove. Each row has it, so that its survival shows
    // the refusal came before any removal.
    SameTime(t / "lower", t / "upper", "same");
    Stack stack{"", t / "upper", {{t / "lower", "lower"}}};
    Report r;
    ASSERT_TRUE(Diff(stack, r).has_value());
    // For the redirect row this also shows that Diff does not descend: r/f is in the upper and
    // gets no line.
    EXPECT_EQ(Lines(r), std::string(row.line) + "unchanged file same (same-as-below)\n");
    auto v = Vacuum(stack, false);
    ASSERT_FALSE(v.has_value());
    EXPECT_EQ(v.error().Text(), "refusing to vacuum " + t / "upper" + ": " + row.refusal);
    EXPECT_TRUE(Exists(t / "upper/same"));
  }
}

TEST(DiffTest, MountInsideTheUpper) {
  ORVANE_REQUIRE_ROOT();
  TempDir t;
  testutil::MountTmpfs(t.path(), "mode=0755");
  BuildTree(t / "lower", "d m\nf m/a 1");
  BuildTree(t / "upper", "d m\nf m/a 1");
  // Mounted after the upper is built, so the tmpfs covers the upper's own m/a. That file can no
  // longer be read through the path, and m alone is expected in the report.
  testutil::MountTmpfs(t / "upper/m", "mode=0755");
  Stack stack{"", t / "upper", {{t / "lower", "lower"}}};
  Report r;
  ASSERT_TRUE(Diff(stack, r).has_value());
  EXPECT_EQ(Lines(r), "unsupported dir m (mount point, not compared)\n");
  // The result is kept and looked at only after the unmount, so a failure in the checks below does
  // not leave this mount behind.
  auto v = Vacuum(stack, false);
  ::umount2((t / "upper/m").c_str(), MNT_DETACH);
  ASSERT_FALSE(v.has_value());
  // A mount point has no attribute to name, which gives the shorter of the two messages for
  // unsupported entries.
  EXPECT_EQ(v.error().Text(), "refusing to vacuum " + t / "upper" + ": m is a mount point");
}

TEST(VacuumTest, RefusesAMountedUpper) {
  ORVANE_REQUIRE_ROOT();
  TempDir t;
  // An overlay needs its upper and work directories on one file system; a tmpfs over the temporary
  // directory holds both, whatever lies beneath it.
  testutil::MountTmpfs(t.path(), "mode=0755");
  BuildTree(t / "lower", "f a 1");
  BuildTree(t / "upper", "f a 1");
  ::mkdir((t / "work").c_str(), 0755);
  ::mkdir((t / "mnt").c_str(), 0755);
  // `/` binds tighter than `+`, so each path is joined before it goes into the option string.
  const std::string opts =
      "lowerdir=" + t / "lower" + ",upperdir=" + t / "upper" + ",workdir=" + t / "work";
  ASSERT_EQ(::mount("overlay", (t / "mnt").c_str(), "overlay", 0, opts.c_str()), 0);
  // With equal times a is a true copy of the lower's file, so the mounted overlay is the one thing
  // that keeps the vacuum from removing it.
  SameTime(t / "lower", t / "upper", "a");
  auto v = Vacuum({"", t / "upper", {{t / "lower", "lower"}}}, false);
  ::umount2((t / "mnt").c_str(), MNT_DETACH);
  ASSERT_FALSE(v.has_value());
  EXPECT_EQ(v.error().Text(), "refusing to vacuum " + t / "upper" +
                                  ": it is in use by the overlay mounted on " + t / "mnt");
  EXPECT_TRUE(Exists(t / "upper/a"));
  // Unmounted, the same upper is vacuumed.
  auto again = Vacuum({"", t / "upper", {{t / "lower", "lower"}}}, false);
  ASSERT_TRUE(again.has_value()) << again.error().Text();
  // Just the file a: the layer roots are not compared, so the upper itself is never a candidate.
  EXPECT_EQ(again->removed.size(), 1u);
}

TEST(VacuumTest, RefusesLayersThatHoldOneAnother) {
  ORVANE_REQUIRE_ROOT();
  TempDir t;
  // All three rows take their upper and lower from this one tree: the same directory twice, the
  // upper inside the lower, and the lower inside the upper.
  BuildTree(t / "lower", "d in\nf in/a 1\nf a 1");
  struct Row {
    std::string upper, lower, want;
  } rows[] = {
      {t / "lower", t / "lower",
       "refusing to vacuum " + t / "lower" + ": it is the layer " + t / "lower" + " below it"},
      {t / "lower/in", t / "lower",
       "refusing to vacuum " + t / "lower/in" + ": it and the layer " + t / "lower" +
           " below it hold one another"},
      {t / "lower", t / "lower/in",
       "refusing to vacuum " + t / "lower" + ": it and the layer " + t / "lower/in" +
           " below it hold one another"},
  };
  // The runs below are not dry, so an equal dump afterwards proves that no refusal came too late.
  const std::string before = testutil::DumpTree(t / "lower");
  for (const auto& r : rows) {
    SCOPED_TRACE(r.upper + " over " + r.lower);
    auto v = Vacuum({"", r.upper, {{r.lower, "lower"}}}, false);
    ASSERT_FALSE(v.has_value());
    EXPECT_EQ(v.error().Text(), r.want);
  }
  EXPECT_EQ(testutil::DumpTree(t / "lower"), before);
}

TEST(VacuumTest, DryRunChangesNothing) {
  ORVANE_REQUIRE_ROOT();
  TempDir t;
  BuildTree(t / "lower", "d d\nf d/a 1\nf b 2");
  BuildTree(t / "upper", "d d\nf d/a 1\nf b 3");
  // Only d/a becomes a copy. The two b files differ in content, so b must be left out of the
  // result.
  SameTime(t / "lower", t / "upper", "d/a");
  const std::string before = testutil::DumpTree(t / "upper");
  auto v = Vacuum({"", t / "upper", {{t / "lower", "lower"}}}, true);
  ASSERT_TRUE(v.has_value()) << v.error().Text();
  // The directory d counts as well: it equals the lower's d and holds nothing but a copy. It
  // follows d/a, since a real run could not remove it before its content.
  ASSERT_EQ(v->removed.size(), 2u);
  EXPECT_EQ(v->removed[0].path, "d/a");
  EXPECT_EQ(v->removed[1].path, "d");
  // The one byte of d/a; a directory adds nothing.
  EXPECT_EQ(v->bytes, 1u);
  EXPECT_EQ(testutil::DumpTree(t / "upper"), before);
}

}  // namespace
}  // namespace orvane::layerdiff

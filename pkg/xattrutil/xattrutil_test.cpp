/*
 * Runs the attribute-map calls against real file systems and compares names, values and exact
 * error texts. In the parameterized tests SetUp makes a root on the file system under test, File
 * creates files in it, Set plants attributes with a raw lsetxattr so that the setup does not lean
 * on the calls being tested, and Dump reads the result back through ListXAttrs and GetXAttr. The
 * plain tests at the end cover failures: a file system without attributes, a missing path and a
 * value the kernel refuses. Working with trusted.* names needs root.
 */
#include "pkg/xattrutil/xattrutil.h"

#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <map>
#include <string>

#include "tests/testutil/file_systems.h"
#include "tests/testutil/testutil.h"

namespace orvane::xattrutil {
namespace {

using testfs::Fs;
using testutil::TempDir;

// A failed assertion leaves only this helper: the failure is recorded, but the calling test goes
// on with the attribute missing.
void Set(const std::string& path, const std::string& name, const std::string& value) {
  // Flags 0 create or replace, so a second Set of the same name overwrites the value.
  ASSERT_EQ(::lsetxattr(path.c_str(), name.c_str(), value.data(), value.size(), 0), 0)
      << name << " on " << path;
}

// The sorted map makes the result comparable with a literal, whatever order the kernel lists names
// in. A failed listing records a failure and gives an empty map.
std::map<std::string, std::string> Dump(const std::string& path) {
  std::map<std::string, std::string> out;
  auto names = ListXAttrs(path);
  // The streamed text is evaluated only when the expectation fails, so error() is not asked of a
  // successful result.
  EXPECT_TRUE(names) << names.error().Text();
  if (!names) return out;
  for (const auto& n : *names) {
    // Without this skip the exact comparisons against Dump would fail on a host that labels new
    // files.
    if (n.starts_with("security.")) continue;  // labels some systems add
    auto v = GetXAttr(path, n);
    EXPECT_TRUE(v) << v.error().Text();
    // A value that cannot be read has already recorded a failure; its name is left out instead of
    // being stored with a made-up value.
    if (v) out[n] = *v;
  }
  return out;
}

// gtest builds a new fixture object for each test and each Fs value, so attributes left by one
// test are not seen by the next.
class XAttrFsTest : public ::testing::TestWithParam<Fs> {
 protected:
  void SetUp() override {
    ORVANE_REQUIRE_ROOT();
    root_ = testfs::Make(tmp_, GetParam());
    // A fatal failure in SetUp keeps the test body from running, so File is not called with an
    // empty root_, which would create files directly under "/".
    ASSERT_FALSE(root_.empty());
  }
  std::string File(const std::string& name) {
    std::string p = root_ + "/" + name;
    testutil::WriteFile(p, "x");
    return p;
  }
  TempDir tmp_;
  std::string root_;
};

TEST_P(XAttrFsTest, FiltersAndWholeValues) {
  std::string f = File("f");
  // Longer than any first guess of a buffer, for names and for a value.
  std::string big(1500, 'v');
  Set(f, "user.big", big);
  // Each name takes 38 bytes and its terminating NUL, so these ten alone make the name list 390
  // bytes long.
  for (int i = 0; i < 10; ++i)
    Set(f, "user.name_long_enough_to_fill_a_list_" + std::to_string(i), "1");
  Set(f, "trusted.overlay.redirect", "/x");
  Set(f, "trusted.overlay.opaque", "y");
  Set(f, "trusted.other", "t");

  struct Case {
    const char* name;
    SkipFilter filter;
    bool has_opaque, has_redirect;
  } cases[] = {
      {"no filter", nullptr, true, true},
      {"overlay filter", SkipOverlayXAttrs, false, false},
      {"overlay filter keeping opaque", SkipOverlayXAttrsKeepOpaque, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto m = GetFileXAttrs(f, c.filter);
    ASSERT_TRUE(m) << m.error().Text();
    // at() throws when the name is absent, which gtest reports as a failure, so a lost attribute
    // cannot pass unnoticed.
    EXPECT_EQ(m->at("user.big"), big);
    EXPECT_EQ(m->at("trusted.other"), "t");
    EXPECT_EQ(m->count("user.name_long_enough_to_fill_a_list_9"), 1u);
    // The opaque marker passes with no filter or the keeping filter, while the redirect below
    // passes only with no filter. That tells an exception for one name from a filter that is off.
    EXPECT_EQ(m->count("trusted.overlay.opaque"), c.has_opaque ? 1u : 0u);
    EXPECT_EQ(m->count("trusted.overlay.redirect"), c.has_redirect ? 1u : 0u);
  }
}

TEST_P(XAttrFsTest, NoAttributesGiveAnEmptyMapAndSyncWritesNothing) {
  std::string a = File("a"), b = File("b");
  auto m = GetFileXAttrs(a, SkipOverlayXAttrs);
  ASSERT_TRUE(m) << m.error().Text();
  EXPECT_TRUE(m->empty());
  // Removal is switched on here too: with nothing on either side, both the removing and the
  // writing step have no entry to work on.
  ASSERT_TRUE(SyncXAttrs(a, b, false, true, false));
  EXPECT_TRUE(Dump(b).empty());
}

// In the "remove extra" row the filtered source is {user.src} and the filtered destination
// {user.dst}, so user.dst goes and user.src is written. The source's redirect appears in no
// expected map, since both overlay filters drop it.
TEST_P(XAttrFsTest, SyncXAttrs) {
  struct Case {
    const char* name;
    bool remove_extra, keep_opaque;
    std::map<std::string, std::string> want;
  } cases[] = {
      {"plain",
       false,
       false,
       {{"user.src", "s"}, {"user.dst", "d"}, {"trusted.overlay.origin", "o"}}},
      {"keep opaque",
       false,
       true,
       {{"user.src", "s"},
        {"user.dst", "d"},
        {"trusted.overlay.origin", "o"},
        {"trusted.overlay.opaque", "y"}}},
      // The destination's overlay attribute is read through the same filter
      // and so is never removed.
      {"remove extra", true, false, {{"user.src", "s"}, {"trusted.overlay.origin", "o"}}},
      {"remove extra keep opaque",
       true,
       true,
       {{"user.src", "s"}, {"trusted.overlay.origin", "o"}, {"trusted.overlay.opaque", "y"}}},
  };
  int i = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new pair of files for each row (src0/dst0, src1/dst1, ...) keeps one row's attributes out
    // of the next row's result.
    std::string src = File("src" + std::to_string(i)), dst = File("dst" + std::to_string(i));
    ++i;
    Set(src, "user.src", "s");
    Set(src, "trusted.overlay.redirect", "/r");
    Set(src, "trusted.overlay.opaque", "y");
    Set(dst, "user.dst", "d");
    Set(dst, "trusted.overlay.origin", "o");
    auto st = SyncXAttrs(src, dst, false, c.remove_extra, c.keep_opaque);
    ASSERT_TRUE(st) << st.error().Text();
    EXPECT_EQ(Dump(dst), c.want);
  }
}

TEST_P(XAttrFsTest, SyncXAttrsMissingSource) {
  std::string dst = File("dst");
  Set(dst, "user.keep", "k");
  std::string src = root_ + "/gone";
  // removeExtra is on as well: if the missing source were taken for one without attributes,
  // user.keep would be removed as an extra.
  EXPECT_TRUE(SyncXAttrs(src, dst, true, true, false));
  EXPECT_EQ(Dump(dst), (std::map<std::string, std::string>{{"user.keep", "k"}}));

  auto st = SyncXAttrs(src, dst, false, false, false);
  ASSERT_FALSE(st);
  // Three layers add to this text: SyncXAttrs, then GetFileXAttrs, then the system call. The path
  // appears once for each.
  EXPECT_EQ(st.error().Text(), "failed to get xattrs for " + src + ": failed to list xattrs for " +
                                   src + ": llistxattr " + src + ": no such file or directory");
  // The errno has to survive both wrappings, because callers test it instead of the text.
  EXPECT_TRUE(st.error().HasErrno(ENOENT));
}

// The "yes" row shows that the whole value is compared, not just its first letter.
TEST_P(XAttrFsTest, IsOpaqueDir) {
  struct Case {
    const char* name;
    const char* value;  // null: no attribute
    bool want;
  } cases[] = {
      {"y", "y", true},  {"Y", "Y", true},     {"yes", "yes", false},
      {"n", "n", false}, {"empty", "", false}, {"none", nullptr, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The row name becomes part of the directory name, so row names must differ; "y" and "Y" give
    // d_y and d_Y.
    std::string d = root_ + "/d_" + c.name;
    ASSERT_EQ(::mkdir(d.c_str(), 0755), 0);
    // A null value leaves the directory without the attribute, which must answer false without an
    // error.
    if (c.value != nullptr) Set(d, "trusted.overlay.opaque", c.value);
    auto r = IsOpaqueDir(d);
    ASSERT_TRUE(r) << r.error().Text();
    EXPECT_EQ(*r, c.want);
  }
  // Unlike an absent attribute, an absent path is an error, so a caller cannot mistake it for a
  // directory that is not opaque.
  std::string missing = root_ + "/missing";
  auto r = IsOpaqueDir(missing);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "failed to get xattr trusted.overlay.opaque for " + missing +
                                  ": lgetxattr " + missing + ": no such file or directory");
}

TEST_P(XAttrFsTest, SetOpaqueAttr) {
  std::string d = root_ + "/d";
  ASSERT_EQ(::mkdir(d.c_str(), 0755), 0);
  ASSERT_TRUE(SetOpaqueAttr(d, true));
  EXPECT_EQ(*GetXAttr(d, "trusted.overlay.opaque"), "y");
  EXPECT_TRUE(*IsOpaqueDir(d));
  ASSERT_TRUE(SetOpaqueAttr(d, false));
  // The attribute is gone rather than set to another value, which is why the second removal below
  // fails.
  EXPECT_FALSE(*IsOpaqueDir(d));
  auto st = SetOpaqueAttr(d, false);  // already gone: still an error
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "failed to remove opaque directory attribute for " + d +
                                   ": lremovexattr " + d + ": no data available");
}

TEST_P(XAttrFsTest, RemoveExtraIgnoresAlreadyGone) {
  std::string f = File("f");
  Set(f, "user.extra", "e");
  // user.vanished is listed but was not set on the file, so its removal meets ENODATA. The map is
  // unordered, so stopping there could leave user.extra behind.
  XAttrMap dst{{"user.extra", "e"}, {"user.vanished", "v"}};
  ASSERT_TRUE(removeExtraXAttrs(f, {}, dst));
  EXPECT_TRUE(Dump(f).empty());
}

TEST_P(XAttrFsTest, NeverFollowsSymlinks) {
  std::string target = File("target");
  Set(target, "user.t", "t");
  std::string link = root_ + "/link";
  ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0);
  auto m = GetFileXAttrs(link);
  ASSERT_TRUE(m) << m.error().Text();
  EXPECT_EQ(m->count("user.t"), 0u);
  // The kernel refuses user.* attributes on symbolic links, so the link itself can only be tested
  // with a trusted.* name.
  ASSERT_TRUE(SetFileXAttrs(link, {{"trusted.on_link", "1"}}));
  ASSERT_TRUE(SetOpaqueAttr(link, true));
  // Had either write followed the link, trusted.on_link or the opaque marker would show up on the
  // target.
  EXPECT_EQ(Dump(target), (std::map<std::string, std::string>{{"user.t", "t"}}));
  EXPECT_EQ(*GetXAttr(link, "trusted.on_link"), "1");
}

// gtest expands parameterized tests when the run starts, so the TEST_P below this line is
// instantiated as well.
INSTANTIATE_TEST_SUITE_P(Fs, XAttrFsTest, ::testing::Values(Fs::kDisk, Fs::kTmpfs, Fs::kExt4),
                         [](const auto& info) { return std::string(testfs::Name(info.param)); });

// A metadata-only copy is refused by the check and by both attribute copies
// that read the listing, with one text; without the flag the copies go on.
TEST_P(XAttrFsTest, MetacopyRefusal) {
  const std::string meta = File("meta"), plain = File("plain");
  Set(meta, kMetacopyXattr, "");
  Set(meta, "user.a", "1");
  const std::string want = meta +
                           " is a metadata-only copy (trusted.overlay.metacopy): its data lies "
                           "in a lower layer";
  Scratch s;
  // The direct check refuses although refuse_metacopy was left at its default; the flag matters
  // for the copies further down.
  auto refused = RefuseMetacopy(s, sys::Entry::AtPath(meta), {meta, ""});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Text(), want);
  EXPECT_TRUE(RefuseMetacopy(s, sys::Entry::AtPath(plain), {plain, ""}));

  using Copy = Status (*)(Scratch&, const std::string&, const std::string&);
  // The lambdas capture nothing and so convert to the plain function pointer Copy. They differ
  // only in the options given to SyncXattrsAt, and they drop its value to share one return type.
  const std::pair<const char*, Copy> copies[] = {
      {"all at once",
       [](Scratch& sc, const std::string& a, const std::string& b) {
         auto r = SyncXattrsAt(sc, sys::Entry::AtPath(a), a, sys::Entry::AtPath(b), b, {});
         return r ? Status{} : Fail(r.error());
       }},
      {"one by one",
       [](Scratch& sc, const std::string& a, const std::string& b) {
         auto r = SyncXattrsAt(sc, sys::Entry::AtPath(a), a, sys::Entry::AtPath(b), b,
                               {.policy = AttrPolicy::kLenient});
         return r ? Status{} : Fail(r.error());
       }},
  };
  for (const auto& [name, copy] : copies) {
    SCOPED_TRACE(name);
    Scratch strict;
    strict.refuse_metacopy = true;
    auto r = copy(strict, meta, plain);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Text(), want);
    Scratch lenient;
    // Same files and same options, with only the flag left at its default: the refusal comes from
    // the flag, not from the copy itself.
    EXPECT_TRUE(copy(lenient, meta, plain));
    EXPECT_EQ(Dump(plain).count("user.a"), 1u);
  }
}

TEST(XAttrErrorsTest, FileSystemWithoutAttributes) {
  ORVANE_REQUIRE_ROOT();
  TempDir tmp;
  std::string root = testfs::Make(tmp, Fs::kRamfs);
  ASSERT_FALSE(root.empty());
  std::string f = root + "/f";
  testutil::WriteFile(f, "x");
  // On ramfs the kernel answers the write with EOPNOTSUPP, while the listing of the same file
  // further down still ends in an empty map.
  auto st = SetFileXAttrs(f, {{"user.a", "1"}});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "failed to set xattr user.a for " + f + ": lsetxattr " + f +
                                   ": operation not supported");
  auto op = SetOpaqueAttr(f, true);
  ASSERT_FALSE(op);
  EXPECT_TRUE(op.error().HasErrno(EOPNOTSUPP));
  // Nothing to read is not an error.
  auto m = GetFileXAttrs(f);
  ASSERT_TRUE(m) << m.error().Text();
  EXPECT_TRUE(m->empty());
}

// The call fails at the listing, before any attribute is read, so this test needs no root.
TEST(XAttrErrorsTest, GetFileXAttrsMissingPath) {
  TempDir tmp;
  std::string p = tmp / "none";
  auto m = GetFileXAttrs(p);
  ASSERT_FALSE(m);
  EXPECT_EQ(m.error().Text(),
            "failed to list xattrs for " + p + ": llistxattr " + p + ": no such file or directory");
}

TEST(XAttrErrorsTest, SetStopsAtFirstFailure) {
  ORVANE_REQUIRE_ROOT();
  TempDir tmp;
  std::string f = tmp / "f";
  testutil::WriteFile(f, "x");
  // An invalid capability value is refused by the kernel.
  auto st = SetFileXAttrs(f, {{"security.capability", "bad"}});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "failed to set xattr security.capability for " + f + ": lsetxattr " +
                                   f + ": invalid argument");
}

}  // namespace
}  // namespace orvane::xattrutil

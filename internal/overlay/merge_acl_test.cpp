// Entries a merge creates in a directory of B that has a default ACL end with
// exactly the ACL attributes of C's entries: the inherited ones are removed.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/xattr.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "internal/overlay/merger.h"
#include "internal/overlay/primitives.h"
#include "tests/testutil/layertree.h"
#include "tests/testutil/testutil.h"

namespace orvane::overlay {
namespace {

// A POSIX ACL value: owner rwx, user `uid` with `perm`, group r-x, mask r-x,
// others r--.
std::string Acl(uint32_t uid, uint16_t perm) {
  std::string v;
  auto put = [&](uint32_t x, int bytes) {
    for (int i = 0; i < bytes; ++i) v.push_back(static_cast<char>((x >> (8 * i)) & 0xff));
  };
  put(2, 4);  // version
  struct {
    uint16_t tag, perm;
    uint32_t id;
  } entries[] = {{0x01, 7, ~0u}, {0x02, perm, uid}, {0x04, 5, ~0u}, {0x10, 5, ~0u}, {0x20, 4, ~0u}};
  for (const auto& e : entries) {
    put(e.tag, 2);
    put(e.perm, 2);
    put(e.id, 4);
  }
  return v;
}

// The default ACL of the directories that hold the merged entries, and the
// ACLs C's entries carry themselves.
const std::string kInherited = Acl(1000, 6);
const std::string kOwn = Acl(2000, 4);

int SetAcl(const std::string& path, const char* name, const std::string& value) {
  return ::lsetxattr(path.c_str(), name, value.data(), value.size(), 0);
}

// The ACL attributes of `path`: "access=own default=inherited", "" for none.
std::string Acls(const std::string& path) {
  std::string out;
  for (const char* name : {kAclAccessXattr, kAclDefaultXattr}) {
    char buf[256];
    ssize_t n = ::lgetxattr(path.c_str(), name, buf, sizeof(buf));
    if (n < 0) continue;
    std::string v(buf, static_cast<size_t>(n));
    if (!out.empty()) out += " ";
    out += name == kAclAccessXattr ? "access=" : "default=";
    out += v == kInherited ? "inherited" : v == kOwn ? "own" : "other";
  }
  return out;
}

std::string Replace(std::string text, const std::string& what, const std::string& with) {
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at)) {
    text.replace(at, what.size(), with);
    at += with.size();
  }
  return text;
}

struct Kind {
  const char* name;
  const char* c;  // C's entry "X" in the tree description syntax
  // ACLs C's entries carry: path below X ("" for X itself), attribute, value.
  struct Own {
    const char* below;
    const char* attr;
  };
  std::vector<Own> own;
  // Every entry to look at afterwards (path below X) and its ACLs then.
  struct Want {
    const char* below;
    const char* acls;
  };
  std::vector<Want> want;
};

const Kind kKinds[] = {
    {"file", "f X 1", {}, {{"", ""}}},
    {"file-with-own-acl", "f X 1", {{"", kAclAccessXattr}}, {{"", "access=own"}}},
    {"dir", "d X\nf X/f 1\nd X/sub", {}, {{"", ""}, {"/f", ""}, {"/sub", ""}}},
    {"dir-with-own-default-acl",
     "d X\nf X/f 1\nd X/sub",
     {{"", kAclDefaultXattr}},
     {{"", "default=own"}, {"/f", ""}, {"/sub", ""}}},
    {"fifo", "p X", {}, {{"", ""}}},
    {"device", "c X 1:3", {}, {{"", ""}}},
    {"socket", "s X", {}, {{"", ""}}},
    {"symlink", "l X -> target", {}, {{"", ""}}},
    {"opaque-dir-tree",
     "o X\nf X/f 1\nl X/l -> f\nd X/sub\nf X/sub/g 2",
     {},
     {{"", ""}, {"/f", ""}, {"/sub", ""}, {"/sub/g", ""}}},
    {"opaque-dir-tree-with-own-acls",
     "o X\nf X/f 1\nf X/own 2\nd X/sub\nf X/sub/g 3",
     {{"", kAclDefaultXattr}, {"/own", kAclAccessXattr}},
     {{"", "default=own"}, {"/f", ""}, {"/own", "access=own"}, {"/sub", ""}, {"/sub/g", ""}}},
};

// Each kind is merged in three places: the root of B (whose default ACL, the
// same as C's root's, is looked up), "d" (a directory of B with a default
// ACL, synced from C's), and "n" (a directory the merge creates from C's,
// which has a default ACL).
const char* const kPlaces[] = {"x", "d/x", "n/x"};

TEST(MergeAclTest, CreatedEntriesEndWithExactlyTheAclsOfC) {
  ORVANE_REQUIRE_ROOT();
  for (MergeMode mode : {MergeMode::HardLink, MergeMode::Copy, MergeMode::Move}) {
    for (const Kind& k : kKinds) {
      SCOPED_TRACE(std::string(k.name) + "/" + ToString(mode));
      testutil::TempDir t;
      std::string b = t / "b", c = t / "c";
      testutil::BuildTree(b, "d d");
      std::string layout = "d d\nd n\n";
      for (const char* place : kPlaces) layout += Replace(k.c, "X", place) + "\n";
      testutil::BuildTree(c, layout);
      // C's root has B's default ACL too: the merged root takes C's.
      for (const std::string& dir : {b, c, b + "/d", c + "/d", c + "/n"}) {
        if (SetAcl(dir, kAclDefaultXattr, kInherited) != 0 && errno == EOPNOTSUPP) {
          FAIL() << "no POSIX ACLs (a kernel feature this test needs) on the file system of "
                 << dir;
        }
        ASSERT_EQ(Acls(dir), "default=inherited") << dir << ": " << std::strerror(errno);
      }
      std::vector<mode_t> modes;
      for (const char* place : kPlaces) {
        for (const auto& own : k.own) {
          std::string p = c + "/" + place + own.below;
          ASSERT_EQ(SetAcl(p, own.attr, kOwn), 0) << p << ": " << std::strerror(errno);
        }
        for (const auto& w : k.want) {
          struct stat st;
          ASSERT_EQ(::lstat((c + "/" + place + w.below).c_str(), &st), 0);
          modes.push_back(st.st_mode);
        }
      }

      auto m = NewMerger("", b, c, mode);
      ASSERT_TRUE(m.has_value()) << m.error().Text();
      auto s = m->Merge();
      ASSERT_TRUE(s.has_value()) << s.error().Text();
      EXPECT_EQ(m->Skipped(), 0u);

      size_t i = 0;
      for (const char* place : kPlaces) {
        for (const auto& w : k.want) {
          std::string p = b + "/" + place + w.below;
          EXPECT_EQ(Acls(p), w.acls) << p;
          struct stat st;
          ASSERT_EQ(::lstat(p.c_str(), &st), 0) << p;
          EXPECT_EQ(st.st_mode, modes[i++]) << p;
        }
      }
      for (const std::string& dir : {b, b + "/d", b + "/n"}) {
        EXPECT_EQ(Acls(dir), "default=inherited") << dir;
      }
    }
  }
}

// A directory of B whose default ACL C's directory lacks loses it before
// anything is created in it, so nothing inherits it.
TEST(MergeAclTest, DefaultAclOfAnExistingDirectoryThatCLacksIsNotInherited) {
  ORVANE_REQUIRE_ROOT();
  for (MergeMode mode : {MergeMode::HardLink, MergeMode::Copy, MergeMode::Move}) {
    SCOPED_TRACE(ToString(mode));
    testutil::TempDir t;
    testutil::BuildTree(t / "b", "d d");
    testutil::BuildTree(t / "c", "d d\nf d/f 1\nd d/sub\no d/o\nf d/o/g 2");
    if (SetAcl(t / "b/d", kAclDefaultXattr, kInherited) != 0) {
      FAIL() << "no POSIX ACLs (a kernel feature this test needs): " << std::strerror(errno);
    }
    auto m = NewMerger("", t / "b", t / "c", mode);
    ASSERT_TRUE(m.has_value()) << m.error().Text();
    ASSERT_TRUE(m->Merge().has_value());
    for (const char* p : {"d", "d/f", "d/sub", "d/o", "d/o/g"}) {
      EXPECT_EQ(Acls(t / "b/" + p), "") << p;
    }
  }
}

}  // namespace
}  // namespace orvane::overlay

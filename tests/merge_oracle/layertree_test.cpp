// The tree fixture: what a description builds is what a dump gives back.
#include "tests/testutil/layertree.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/xattr.h>

#include <string>

#include "tests/testutil/testutil.h"

namespace orvane::testutil {
namespace {

// The canonical form is ordered by path, not by input line: "w gone" comes out before "l lib"
// although it was given after the device. Missing parents such as etc and etc/conf.d appear as
// 0755 directories owned by 0:0, while the link target usr/lib adds no entries.
TEST(LayerTree, ParseFillsDefaultsAndParents) {
  EXPECT_EQ(CanonicalTree("# comment\n"
                          "f etc/conf.d/x \"a b\\n\" user.k=v\n"
                          "l lib -> usr/lib\n"
                          "c dev/null 1:3 mode=0666\n"
                          "w gone\n"),
            "d dev mode=0755 owner=0:0\n"
            "c dev/null 1:3 mode=0666 owner=0:0\n"
            "d etc mode=0755 owner=0:0\n"
            "d etc/conf.d mode=0755 owner=0:0\n"
            "f etc/conf.d/x \"a b\\n\" mode=0644 owner=0:0 user.k=\"v\"\n"
            "w gone\n"
            "l lib -> usr/lib owner=0:0\n");
}

// The dump is compared with the canonical form of the text, not the text itself, since the cases
// leave out defaults and are not all in path order. Root is needed for the device nodes, foreign
// owners and trusted attributes.
TEST(LayerTree, BuildThenDumpGivesTheDescriptionBack) {
  ORVANE_REQUIRE_ROOT();
  const std::string big(100, 'z');
  const struct {
    const char* name;
    std::string text;
  } cases[] = {
      {"every kind",
       "f f \"x\" mode=4755 owner=1000:100\n"
       "d d mode=1777 owner=5:6 trusted.t=\"\\x00\\xff\"\n"
       "o d/o mode=0700 user.a=\"\"\n"
       "l d/o/l -> \"../x y\" owner=7:8 trusted.t=1\n"
       "p p mode=0600\n"
       "c c 259:300\n"
       "b b 8:0 mode=0660\n"
       "s s mode=0777 trusted.s=1\n"
       "w w\n"},
      {"quoted names and contents",
       "f \"with space\" \"say \\\"hi\\\"\\t\\\\\"\n"
       "f \"x=y\" \"=\"\n"},
      {"large content as size and hash", "f big \"" + big + "\"\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh directory for each case keeps entries of an earlier one out of the dump.
    TempDir tmp;
    BuildTree(tmp.path(), c.text);
    EXPECT_EQ(DumpTree(tmp.path()), CanonicalTree(c.text));
  }
}

TEST(LayerTree, DumpOptions) {
  ORVANE_REQUIRE_ROOT();
  TempDir tmp;
  BuildTree(tmp.path(), "o o\nw o/w\nf o/f \"\"\n");
  // Set by hand, so that the raw dump has an overlay attribute besides the opaque mark to show and
  // the view has one to drop.
  ASSERT_EQ(lsetxattr((tmp / "o/f").c_str(), "trusted.overlay.origin", "q", 1, 0), 0);
  // With the kind switched off, the opaque directory reads as a plain "d" and its mark shows up as
  // an ordinary attribute with the value "y".
  ReadOptions raw_opaque;
  raw_opaque.opaque_as_kind = false;
  EXPECT_EQ(DumpTree(tmp.path(), raw_opaque),
            "d o mode=0755 owner=0:0 trusted.overlay.opaque=\"y\"\n"
            "f o/f \"\" mode=0644 owner=0:0 trusted.overlay.origin=\"q\"\n"
            "w o/w\n");
  // opaque_as_kind keeps its default here, so o is still listed as opaque even though its overlay
  // attributes are dropped. The whiteout o/w disappears.
  ReadOptions view;
  view.drop_overlay_xattrs = true;
  view.drop_whiteouts = true;
  EXPECT_EQ(DumpTree(tmp.path(), view),
            "o o mode=0755 owner=0:0\n"
            "f o/f \"\" mode=0644 owner=0:0\n");
}

// Defaults depend on the kind: 0644 is left out for a file but kept for a directory, and 0755 the
// other way round. An owner is left out only when both halves are zero, so 0:5 and 5:0 both stay.
TEST(LayerTree, BriefFormLeavesOutOnlyDefaults) {
  const struct {
    const char* name;
    const char* text;
    const char* brief;
  } cases[] = {
      {"defaults left out", "d d mode=0755 owner=0:0\nf d/f \"\" mode=0644\nl d/l -> f\nw d/w\n",
       "d d\nf d/f\nl d/l -> f\nw d/w\n"},
      {"parents added", "f a/b/c x", "d a\nd a/b\nf a/b/c \"x\"\n"},
      {"mode of the other kind", "d d mode=0644\nf f mode=0755\np p mode=0755\n",
       "d d mode=0644\nf f mode=0755\np p mode=0755\n"},
      {"owner with a zero half", "f f owner=0:5\nf g owner=5:0\nl l -> f owner=0:5\n",
       "f f owner=0:5\nf g owner=5:0\nl l -> f owner=0:5\n"},
      {"devices, opaque and attributes", "c c 1:3\nb b 8:0 mode=0600\no o user.a=b\n",
       "b b 8:0 mode=0600\nc c 1:3\no o user.a=\"b\"\n"},
      {"whiteout metadata", "w a mode=0644 owner=0:0\nw b mode=0600 owner=1:2\n",
       "w a\nw b mode=0600 owner=1:2\n"},
      {"empty description", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(BriefTree(c.text), c.brief);
  }
}

TEST(LayerTree, BriefDumpTellsEveryFieldApart) {
  ORVANE_REQUIRE_ROOT();
  // A tree that differs from the description in one field never dumps as
  // the description does.
  const char* const kWant = "f f x mode=0600 owner=1:2 user.a=b\nd d\nl d/l -> f\nw d/w\n";
  const struct {
    const char* name;
    const char* text;
  } cases[] = {
      {"content", "f f y mode=0600 owner=1:2 user.a=b\nd d\nl d/l -> f\nw d/w"},
      {"empty content", "f f mode=0600 owner=1:2 user.a=b\nd d\nl d/l -> f\nw d/w"},
      {"mode", "f f x mode=0644 owner=1:2 user.a=b\nd d\nl d/l -> f\nw d/w"},
      {"owner", "f f x mode=0600 owner=1:0 user.a=b\nd d\nl d/l -> f\nw d/w"},
      {"default owner", "f f x mode=0600 user.a=b\nd d\nl d/l -> f\nw d/w"},
      {"attribute", "f f x mode=0600 owner=1:2 user.a=c\nd d\nl d/l -> f\nw d/w"},
      {"no attribute", "f f x mode=0600 owner=1:2\nd d\nl d/l -> f\nw d/w"},
      {"kind", "f f x mode=0600 owner=1:2 user.a=b\no d\nl d/l -> f\nw d/w"},
      {"link target", "f f x mode=0600 owner=1:2 user.a=b\nd d\nl d/l -> g\nw d/w"},
      {"whiteout mode", "f f x mode=0600 owner=1:2 user.a=b\nd d\nl d/l -> f\nw d/w mode=0600"},
      {"whiteout owner", "f f x mode=0600 owner=1:2 user.a=b\nd d\nl d/l -> f\nw d/w owner=0:1"},
      {"extra entry", "f f x mode=0600 owner=1:2 user.a=b\nd d\nl d/l -> f\nw d/w\np d/p"},
  };
  {
    // The matching tree is checked first: without it, the inequalities below would also hold if
    // the dump never equalled the brief form of any description.
    TempDir tmp;
    BuildTree(tmp.path(), kWant);
    EXPECT_EQ(BriefDump(tmp.path()), BriefTree(kWant));
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    BuildTree(tmp.path(), c.text);
    // For "default owner" the dump lacks owner=1:2 on f, which is enough to differ. A field
    // dropped from the brief form by mistake would make its case compare equal and fail here.
    EXPECT_NE(BriefDump(tmp.path()), BriefTree(kWant));
  }
}

TEST(LayerTree, BuildMakesTheRootAndKeepsExistingParents) {
  ORVANE_REQUIRE_ROOT();
  TempDir tmp;
  // The root is made when missing; a parent that exists (here one with its
  // own mode, as a mount point would be) is kept as it is.
  BuildTree(tmp / "root", "d keep mode=0700");
  // The second build names keep only as the parent of keep/x, so its 0700 must survive instead of
  // falling back to the 0755 given to implied parents. The missing parent new does get that
  // default, which is why the brief form shows it as a bare "d new".
  BuildTree(tmp / "root", "f keep/x 1\nf new/y 2");
  EXPECT_EQ(BriefDump(tmp / "root"), BriefTree("d keep mode=0700\nf keep/x 1\nd new\nf new/y 2"));
  struct stat st {};
  // The root has no line of its own in the dump, so its mode is checked separately. The mask
  // strips the file type but keeps the set-ID and sticky bits.
  ASSERT_EQ(::lstat((tmp / "root").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755u);
}

}  // namespace
}  // namespace orvane::testutil

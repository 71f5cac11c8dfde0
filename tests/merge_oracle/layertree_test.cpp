// The tree fixture: what a description builds is what a dump gives back.
#include "tests/testutil/layertree.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/xattr.h>

#include <string>

#include "tests/testutil/testutil.h"

namespace orvane::testutil {
namespace {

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
    TempDir tmp;
    BuildTree(tmp.path(), c.text);
    EXPECT_EQ(DumpTree(tmp.path()), CanonicalTree(c.text));
  }
}

TEST(LayerTree, DumpOptions) {
  ORVANE_REQUIRE_ROOT();
  TempDir tmp;
  BuildTree(tmp.path(), "o o\nw o/w\nf o/f \"\"\n");
  ASSERT_EQ(lsetxattr((tmp / "o/f").c_str(), "trusted.overlay.origin", "q", 1, 0), 0);
  ReadOptions raw_opaque;
  raw_opaque.opaque_as_kind = false;
  EXPECT_EQ(DumpTree(tmp.path(), raw_opaque),
            "d o mode=0755 owner=0:0 trusted.overlay.opaque=\"y\"\n"
            "f o/f \"\" mode=0644 owner=0:0 trusted.overlay.origin=\"q\"\n"
            "w o/w\n");
  ReadOptions view;
  view.drop_overlay_xattrs = true;
  view.drop_whiteouts = true;
  EXPECT_EQ(DumpTree(tmp.path(), view),
            "o o mode=0755 owner=0:0\n"
            "f o/f \"\" mode=0644 owner=0:0\n");
}

}  // namespace
}  // namespace orvane::testutil

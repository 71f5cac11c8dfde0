/*
 * Table-driven tests of how a manager is set up from a root directory and of the checks on overlay
 * targets and whitelist entries. The first tables compare plain strings and lists. The validity
 * table builds a temporary tree of directories, links and one plain file, runs either the
 * whitelist or the overlay check on each row, and compares error code, message parts and joined
 * text where a failure is expected.
 */
#include "internal/subcmd/writable/manager.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "tests/testutil/testutil.h"

namespace orvane::subcmd::writable {
namespace {

using testutil::TempDir;

// Among these rows only the exact string "/" turns MountFstab off: "//" and "" lead to the same
// config path and still turn it on. RootDir keeps the spelling it was given, while the config path
// comes out cleaned.
TEST(NewManagerTest, Fields) {
  struct Case {
    const char* root;
    const char* config;
    bool mountFstab;
  } cases[] = {
      {"/", "/etc/orvane-ctl/writable.json", false},
      {"/mnt/root", "/mnt/root/etc/orvane-ctl/writable.json", true},
      {"/mnt/root/", "/mnt/root/etc/orvane-ctl/writable.json", true},
      {"/sysroot", "/sysroot/etc/orvane-ctl/writable.json", true},
      {"//", "/etc/orvane-ctl/writable.json", true},
      {"", "/etc/orvane-ctl/writable.json", true},
  };
  for (const auto& c : cases) {
    auto m = NewManager(c.root);
    auto* impl = dynamic_cast<OverlayManager*>(m->writableIfc.get());
    // A null cast ends the test here, before the fields are read through the pointer.
    ASSERT_NE(impl, nullptr) << c.root;
    EXPECT_EQ(impl->RootDir, c.root);
    EXPECT_EQ(impl->ConfigFile, c.config) << c.root;
    EXPECT_EQ(impl->MountFstab, c.mountFstab) << c.root;
    EXPECT_TRUE(impl->WhiteList.empty());
  }
}

// The result holds the refused inputs as written and in input order. "/." passes here, so paths
// with dot elements need the separate check whose message the validity table expects.
TEST(CheckDirNotToplevelTest, Table) {
  const std::vector<std::string> in = {"/usr", "/", "usr", "/usr/lib", "/usr/", "//usr", "", "/."};
  EXPECT_EQ(CheckDirNotToplevel(in),
            (std::vector<std::string>{"/", "usr", "/usr/lib", "/usr/", ""}));
}

TEST(ConvertToAbsPathTest, Table) {
  // Results are cleaned after joining: "/a/../b" loses "a" and its "..", and "//x/" loses its
  // extra slashes.
  EXPECT_EQ(convertToAbsPath("/mnt/root/", {"/usr", "/a/../b", "//x/"}),
            (std::vector<std::string>{"/mnt/root/usr", "/mnt/root/b", "/mnt/root/x"}));
  EXPECT_EQ(convertToAbsPath("/", {"/usr"}), std::vector<std::string>{"/usr"});
  // An empty root gives the same absolute result as "/".
  EXPECT_EQ(convertToAbsPath("", {"/usr"}), std::vector<std::string>{"/usr"});
}

// One row of the validity table. An empty `code` means the check must succeed, and `message` is
// then not looked at.
struct CheckCase {
  const char* name;
  bool whitelist;  // else overlay directories
  std::vector<std::string> paths;
  std::string code;  // empty: valid
  std::vector<std::string> message;
};

// Code 030002 stands for a bad form of the paths, 030001 for a bad directory. Form is judged
// first: reserved overlay paths together with the duplicate "//proc" yield only the duplicate
// message, and the same list without it yields the reserved one. Reserved names come before
// existence, as "/run/x" is reported as reserved though it is never created.
TEST(CheckValidTest, Table) {
  TempDir root, outside;
  std::filesystem::create_directories(root / "usr/lib");
  std::filesystem::create_directories(root / "etc/real");
  std::filesystem::create_directories(root / "only-here/x");
  std::filesystem::create_directories(outside / "sub");
  // A path whose last element is a link is refused even if it points to a directory inside the
  // root: "/etc/foo" in the whitelist, "/link" as an overlay. A link further up, as in
  // "/etc/abs/x", is accepted.
  std::filesystem::create_symlink("real", root / "etc/foo");
  std::filesystem::create_symlink("usr", root / "link");
  // Absolute links: taken relative to the root, never to the running system.
  std::filesystem::create_symlink("/only-here", root / "etc/abs");
  std::filesystem::create_symlink(outside.path(), root / "etc/out");
  // A lookup that let ".." climb above the root would follow this link towards the other tree, so
  // "/etc/up/sub" must be refused.
  std::filesystem::create_symlink("../../../../../../../../" + outside.path(), root / "etc/up");
  // These exist so that refusing them as reserved cannot be mistaken for a missing directory.
  for (const char* d : {"proc", "run", "tmp", "dev", "sys", ".orvane-writable"}) {
    std::filesystem::create_directories(root / d);
  }
  testutil::WriteFile(root / "file", "");
  // Messages about invalid directories show the path below the root, while the form and reserved
  // messages repeat the input as written.
  const std::string r = root.path();
  // Each part ends in its own full stop: "not absolute paths: ." is an empty list, and "/..." is
  // "/.." and the stop. Repeats are compared after cleaning and the first occurrence is not
  // listed. Paths with dot elements take no part in that, so "/usr/./lib" and "/usr/lib" are not
  // reported as duplicates.
  const CheckCase cases[] = {
      {"whitelist through an absolute link inside the root", true, {"/etc/abs/x"}, "", {}},
      {"whitelist through links that lead out of the root",
       true,
       {"/etc/out/sub", "/etc/up/sub"},
       "030001",
       {"set whitelist failed.", "directory is invalid.",
        "invalid dir path: " + r + "/etc/out/sub, " + r + "/etc/up/sub."}},
      {"whitelist with . and .. elements",
       true,
       {"/usr/../usr", "/..", "/.", "/usr/./lib", "/usr/lib"},
       "030002",
       {"set whitelist failed.", "invalid directory format.", "not absolute paths: .",
        "paths with . or .. elements: /usr/../usr, /.., /., /usr/./lib."}},
      {"whitelist duplicates",
       true,
       {"/usr", "/usr/", "//usr", "/etc/real", "/etc/real"},
       "030002",
       {"set whitelist failed.", "invalid directory format.", "not absolute paths: .",
        "duplicate paths: /usr/, //usr, /etc/real."}},
      {"whitelist relative, dots and duplicates together",
       true,
       {"a", "/..", "/usr", "/usr"},
       "030002",
       {"set whitelist failed.", "invalid directory format.", "not absolute paths: a.",
        "paths with . or .. elements: /...", "duplicate paths: /usr."}},
      {"whitelist reserved, and inside reserved",
       true,
       {"/usr", "/proc", "/run/x", "//tmp", "/.orvane-writable", "/home/.orvane-writable/u", "/dev",
        "/sys"},
       "030001",
       {"set whitelist failed.", "directory is invalid.",
        "reserved paths: /proc, /run/x, //tmp, /.orvane-writable, /home/.orvane-writable/u, "
        "/dev, /sys."}},
      {"whitelist like a reserved name",
       true,
       {"/procs", "/usr/proc", "/.orvane-writablex"},
       "030001",
       {"set whitelist failed.", "directory is invalid.",
        "invalid dir path: " + r + "/procs, " + r + "/usr/proc, " + r + "/.orvane-writablex."}},
      {"overlay with . and .. elements",
       false,
       {"/..", "/.", "/./usr", "/usr"},
       "030002",
       {"set overlay target failed.", "invalid directory format.", "not absolute paths: .",
        "not top level paths: .", "paths with . or .. elements: /.., /., /./usr."}},
      {"overlay duplicates",
       false,
       {"/usr", "//usr", "/usr"},
       "030002",
       {"set overlay target failed.", "invalid directory format.", "not absolute paths: .",
        "not top level paths: .", "duplicate paths: //usr, /usr."}},
      {"overlay reserved",
       false,
       {"/usr", "/proc", "/run", "/tmp", "/dev", "/sys", "/.orvane-writable", "//proc"},
       "030002",
       {"set overlay target failed.", "invalid directory format.", "not absolute paths: .",
        "not top level paths: .", "duplicate paths: //proc."}},
      {"overlay reserved, no duplicates",
       false,
       {"/usr", "/proc", "/run", "/tmp", "/dev", "/sys", "/.orvane-writable"},
       "030001",
       {"set overlay target failed.", "directory is invalid.",
        "reserved paths: /proc, /run, /tmp, /dev, /sys, /.orvane-writable."}},
      {"overlay through an absolute link", false, {"/etc"}, "", {}},
      {"whitelist empty", true, {}, "", {}},
      {"whitelist fine", true, {"/usr/lib", "/etc/real"}, "", {}},
      {"whitelist relative",
       true,
       {"tmp", "/usr", "var", ""},
       "030002",
       {"set whitelist failed.", "invalid directory format.", "not absolute paths: tmp, var, ."}},
      {"whitelist missing and link",
       true,
       {"/nonexistent", "/etc/foo", "/usr", "/file"},
       "030001",
       {"set whitelist failed.", "directory is invalid.",
        "invalid dir path: " + r + "/nonexistent, " + r + "/etc/foo, " + r + "/file."}},
      {"overlay empty", false, {}, "", {}},
      {"overlay fine", false, {"/usr", "//etc"}, "", {}},
      {"overlay not top level",
       false,
       {"/usr/lib"},
       "030002",
       {"set overlay target failed.", "invalid directory format.", "not absolute paths: .",
        "not top level paths: /usr/lib."}},
      {"overlay relative",
       false,
       {"usr"},
       "030002",
       {"set overlay target failed.", "invalid directory format.", "not absolute paths: usr.",
        "not top level paths: usr."}},
      {"overlay root and trailing slash",
       false,
       {"/", "/usr/"},
       "030002",
       {"set overlay target failed.", "invalid directory format.", "not absolute paths: .",
        "not top level paths: /, /usr/."}},
      {"overlay missing",
       false,
       {"/nonexistent", "/usr", "/link"},
       "030001",
       {"set overlay target failed.", "directory is invalid.",
        "invalid dir path: " + r + "/nonexistent, " + r + "/link."}},
  };
  for (const auto& c : cases) {
    auto st = c.whitelist ? CheckWhitelistValid(r, c.paths) : CheckOverlayDirValid(r, c.paths);
    if (c.code.empty()) {
      // The streamed text is evaluated only on failure, so error() is not called on a success.
      EXPECT_TRUE(st) << c.name << ": " << st.error().Text();
      continue;
    }
    ASSERT_FALSE(st) << c.name;
    const auto* op = st.error().Find<interfaces::OperationError>();
    ASSERT_NE(op, nullptr) << c.name;
    EXPECT_EQ(op->Err->Code, c.code) << c.name;
    ASSERT_TRUE(op->Err->Message.has_value()) << c.name;
    EXPECT_EQ(*op->Err->Message, c.message) << c.name;
    EXPECT_EQ(op->Data, nullptr) << c.name;
    // The error text is the parts with one space between them, for example "set whitelist failed.
    // directory is invalid." followed by the path list.
    std::string joined;
    for (const auto& m : c.message) joined += (joined.empty() ? "" : " ") + m;
    EXPECT_EQ(st.error().Text(), joined) << c.name;
  }
}

}  // namespace
}  // namespace orvane::subcmd::writable

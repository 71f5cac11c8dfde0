/*
 * Runs CopyLeafAt on real files as root and checks both what it returns and what the destination
 * directory then holds. Each test builds a source tree in a temporary directory, opens the source
 * and destination directories, and passes entries named relative to those descriptors. The tests
 * cover the options and failure steps, a source that is already open, the final mode under several
 * creation masks, and hard links between copies. CopyLeafAt only reads the map of earlier copies,
 * so the hard link test records the first copy itself before it copies the next name.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <optional>
#include <set>
#include <string>

#include "pkg/file/entry_ops.h"
#include "tests/testutil/file_systems.h"
#include "tests/testutil/layertree.h"
#include "tests/testutil/testutil.h"

namespace orvane::file {
namespace {

using testfs::Fs;
using testfs::Names;
using testutil::TempDir;

constexpr auto kStrict = xattrutil::AttrPolicy::kStrict;
constexpr auto kLenient = xattrutil::AttrPolicy::kLenient;

// What each option changes, on real files: the outcome or the failing step
// and the call's own error, and what the destination directory holds after.
TEST(CopyLeafAtTest, Options) {
  ORVANE_REQUIRE_ROOT();
  TempDir tmp;
  const std::string src = tmp / "src";
  // The file, the pipe and the link have owners other than root, so the ownership checks below can
  // tell an owner that was carried over from the one a new entry starts with.
  testutil::BuildTree(src, R"(
f file data mode=0640 owner=12:34 user.a=1
f other o
p fifo mode=0620 owner=5:6
l link -> file owner=7:8
)");
  const std::string disk = tmp / "disk";
  ASSERT_EQ(::mkdir(disk.c_str(), 0755), 0);
  const std::string ramfs = testfs::Make(tmp, Fs::kRamfs);
  // `step` and `cause` are compared only when `outcome` is empty. `cause` also steers the setup: a
  // text with "file exists" makes the loop put an old "to" in place first.
  struct Case {
    const char* name;
    const char* from;
    bool on_ramfs;  // ramfs keeps no attributes
    LeafOptions opts;
    std::optional<CopyOutcome> outcome;  // none: a failure
    CopyStep step = CopyStep::kStatSource;
    std::string cause{};  // "$S": the source, "$D": the destination
    // Names expected in the destination directory afterwards; the default means that nothing may
    // be left there.
    std::set<std::string> left{};
  } cases[] = {
      {"regular file", "file", false, {.type = S_IFREG}, CopyOutcome::kCopied, {}, {}, {"to"}},
      {"regular file unnamed until whole",
       "file",
       false,
       {.type = S_IFREG, .unnamed = true},
       CopyOutcome::kCopied,
       {},
       {},
       {"to"}},
      {"strict attributes refused",
       "file",
       true,
       {.type = S_IFREG, .policy = kStrict, .unnamed = true},
       std::nullopt,
       CopyStep::kAttrs,
       "failed to set xattrs for $D: failed to set xattr user.a for $D: fsetxattr $D: operation "
       "not supported",
       {}},
      {"lenient attributes refused",
       "file",
       true,
       {.type = S_IFREG, .policy = kLenient},
       CopyOutcome::kCopied,
       {},
       {},
       {"to"}},
      {"a source gone may vanish",
       "none",
       false,
       {.type = S_IFREG, .source_may_vanish = true},
       CopyOutcome::kSourceMissing},
      {"a source gone",
       "none",
       false,
       {.type = S_IFREG},
       std::nullopt,
       CopyStep::kOpenSource,
       "open $S: no such file or directory"},
      {"a link gone",
       "none",
       false,
       {.type = S_IFLNK},
       std::nullopt,
       CopyStep::kStatSource,
       "lstat $S: no such file or directory"},
      {"a link gone may vanish",
       "none",
       false,
       {.type = S_IFLNK, .source_may_vanish = true},
       CopyOutcome::kSourceMissing},
      {"a pipe where a file was listed",
       "fifo",
       false,
       {.type = S_IFREG},
       CopyOutcome::kSourceOtherType},
      {"a file where a link was listed",
       "file",
       false,
       {.type = S_IFLNK},
       CopyOutcome::kSourceOtherType},
      {"a pipe is neither file nor link", "fifo", false, {}, CopyOutcome::kSourceOtherType},
      {"a link, whichever it is", "link", false, {}, CopyOutcome::kCopied, {}, {}, {"to"}},
      {"a pipe", "fifo", false, {.type = S_IFIFO}, CopyOutcome::kCopied, {}, {}, {"to"}},
      {"a destination taken",
       "other",
       false,
       {.type = S_IFREG, .unnamed = true},
       std::nullopt,
       CopyStep::kCreate,
       "open $D: file exists",
       {"to"}},
      {"a link onto a destination taken",
       "link",
       false,
       {.type = S_IFLNK},
       std::nullopt,
       CopyStep::kCreate,
       "symlink file $D: file exists",
       {"to"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Cases share the two directories, so the "to" of an earlier case has to go before the next
    // one runs.
    const std::string into = c.on_ramfs ? ramfs : disk;
    ::unlink((into + "/to").c_str());
    // The old file is why the "destination taken" cases still expect "to" in `left`: a copy that
    // fails to get its name must not remove the entry that holds it.
    if (c.cause.find("file exists") != std::string::npos) testutil::WriteFile(into + "/to", "old");
    sys::UniqueFd from(::open(src.c_str(), kDirOpenFlags));
    sys::UniqueFd to(::open(into.c_str(), kDirOpenFlags));
    const std::string s = src + "/" + c.from, d = into + "/to";
    Context ctx = Context::ForProcess();
    // The last -1 in the source entry says that no descriptor is open for it, so a regular file is
    // opened by its name in `from`. The full paths `s` and `d` are what the error texts quote.
    auto r = CopyLeafAt(ctx, {from.get(), ENOENT, c.from, s, {}, -1}, s,
                        {to.get(), ENOENT, "to", d, {}, -1}, d, c.opts);
    if (c.outcome) {
      ASSERT_TRUE(r) << r.error().cause.Text();
      EXPECT_EQ(r->outcome, *c.outcome);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().step, c.step);
      std::string want = c.cause;
      for (auto [k, v] : {std::pair{"$S", s}, std::pair{"$D", d}}) {
        // A text can hold a mark several times, as the refused strict case does with "$D", so the
        // search repeats until none is left.
        for (size_t at; (at = want.find(k)) != std::string::npos;) want.replace(at, 2, v);
      }
      EXPECT_EQ(r.error().cause.Text(), want);
    }
    // Checked after failures as well: the refused strict copy must leave the directory empty.
    EXPECT_EQ(Names(into), c.left);
    if (c.outcome == CopyOutcome::kCopied) {
      struct stat a, b;
      ASSERT_EQ(::lstat(s.c_str(), &a), 0);
      // lstat looks at a copied link itself and not at its target. The whole st_mode is compared,
      // so the file type has to match along with the permission bits.
      ASSERT_EQ(::lstat(d.c_str(), &b), 0);
      EXPECT_EQ(b.st_mode, a.st_mode);
      EXPECT_EQ(b.st_uid, a.st_uid);
      EXPECT_EQ(b.st_gid, a.st_gid);
    }
  }
}

// A regular file the caller opened is read from its descriptor, with the
// status the caller took: its name may be gone meanwhile.
TEST(CopyLeafAtTest, AnOpenSourceIsNotOpenedAgain) {
  ORVANE_REQUIRE_ROOT();
  TempDir tmp;
  testutil::BuildTree(tmp / "src", "f file data mode=0640 owner=12:34 user.a=1\n");
  ASSERT_EQ(::mkdir((tmp / "dst").c_str(), 0755), 0);
  // Without a status CopyRegular calls fstat on the descriptor; with one it takes the caller's and
  // skips that call.
  for (bool with_status : {false, true}) {
    SCOPED_TRACE(with_status ? "status given" : "status read");
    ::unlink((tmp / "dst/to").c_str());
    sys::UniqueFd in(::open((tmp / "src/file").c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_TRUE(in);
    struct stat st;
    ASSERT_EQ(::fstat(in.get(), &st), 0);
    // From here a lookup of "file" fails with ENOENT, so the copy can succeed only through the
    // open descriptor.
    ASSERT_EQ(::rename((tmp / "src/file").c_str(), (tmp / "src/moved").c_str()), 0);
    sys::UniqueFd from(::open((tmp / "src").c_str(), kDirOpenFlags));
    sys::UniqueFd to(::open((tmp / "dst").c_str(), kDirOpenFlags));
    const std::string s = tmp / "src/file", d = tmp / "dst/to";
    Context ctx = Context::ForProcess();
    // The entry still carries the old name "file"; `in` as its last field is what makes
    // CopyRegular skip the open.
    auto r = CopyLeafAt(ctx, {from.get(), ENOENT, "file", s, {}, in.get()}, s,
                        {to.get(), ENOENT, "to", d, {}, -1}, d,
                        {.type = S_IFREG, .st = with_status ? &st : nullptr, .unnamed = true});
    ASSERT_TRUE(r) << r.error().cause.Text();
    EXPECT_EQ(r->outcome, CopyOutcome::kCopied);
    EXPECT_EQ(testutil::ReadFile(d), "data");
    struct stat out;
    ASSERT_EQ(::lstat(d.c_str(), &out), 0);
    EXPECT_EQ(out.st_mode, st.st_mode);
    EXPECT_EQ(out.st_uid, 12u);
    EXPECT_EQ(out.st_gid, 34u);
    // The next pass opens the source by its first name again.
    ASSERT_EQ(::rename((tmp / "src/moved").c_str(), (tmp / "src/file").c_str()), 0);
  }
}

// An unnamed copy is made with its final permission bits where the creation
// mask is known, and must end with the source's mode whatever the mask took
// away at its creation, set-ID and sticky bits included.
TEST(CopyLeafAtTest, AnUnnamedCopyEndsWithTheSourcesModeWhateverTheMask) {
  ORVANE_REQUIRE_ROOT();
  TempDir tmp;
  // The set covers bits a mask takes away, a mode with no bits at all, and set-ID and sticky bits,
  // which the creation never asks for and the metadata step has to add.
  const mode_t modes[] = {0644, 0664, 0600, 0000, 0777, 04755, 02711, 01777};
  std::string tree;
  for (mode_t m : modes) {
    char line[64];
    // The mode serves as the name too: 0644 gives the file "m0644", which the copy loop rebuilds
    // from the same number.
    std::snprintf(line, sizeof(line), "f m%04o x mode=%04o\n", m, m);
    tree += line;
  }
  testutil::BuildTree(tmp / "src", tree);
  ASSERT_EQ(::mkdir((tmp / "dst").c_str(), 0755), 0);
  sys::UniqueFd from(::open((tmp / "src").c_str(), kDirOpenFlags));
  sys::UniqueFd to(::open((tmp / "dst").c_str(), kDirOpenFlags));
  // umask can be read only by setting it, so this call fetches the old value for the restore at
  // the end. The source tree is built before any mask changes.
  const mode_t saved = ::umask(0);
  for (mode_t mask : {0000, 0022, 0077, 0777}) {
    ::umask(mask);
    for (bool known : {true, false}) {
      // Made after the mask is set, because the context holds the mask the process had at this
      // moment.
      Context ctx = Context::ForProcess();
      ASSERT_EQ(ctx.umask, std::optional<mode_t>(mask));
      // Without a known mask the unnamed file is created with 0600 instead of the source's bits,
      // and its mode is not recorded as known.
      if (!known) ctx.umask.reset();
      // Owned by the creator already: no owner change resets the mode.
      const DstState created{.owner_known = true, .uid = ctx.euid, .gid = ctx.egid};
      for (mode_t m : modes) {
        char name[16];
        std::snprintf(name, sizeof(name), "m%04o", m);
        SCOPED_TRACE(std::string(name) + (known ? "" : ", mask unknown") + ", mask " +
                     std::to_string(mask));
        const std::string s = tmp / "src/" + name, d = tmp / "dst/" + name;
        ::unlink(d.c_str());
        // With mask 0022 and mode 0664 the file starts as 0644 and is recorded so; the metadata
        // step must see the difference and restore 0664. Mode 0644 loses nothing to that mask.
        auto r = CopyLeafAt(ctx, {from.get(), ENOENT, name, s, {}, -1}, s,
                            {to.get(), ENOENT, name, d, {}, -1}, d,
                            {.type = S_IFREG, .created = created, .unnamed = true});
        ASSERT_TRUE(r) << r.error().cause.Text();
        struct stat out;
        ASSERT_EQ(::lstat(d.c_str(), &out), 0);
        EXPECT_EQ(out.st_mode & 07777, m);
      }
    }
  }
  ::umask(saved);
}

// A further name of a file with several links becomes a link to the copy
// found first; a copy that is no longer that file is passed over.
TEST(CopyLeafAtTest, FurtherNamesLinkToTheFirstCopy) {
  ORVANE_REQUIRE_ROOT();
  TempDir tmp;
  // "one" gets two more names below, so its link count is three; "single" keeps a count of one and
  // never takes part in linking.
  testutil::BuildTree(tmp / "src", "f one shared\nf single s");
  ASSERT_EQ(::link((tmp / "src/one").c_str(), (tmp / "src/two").c_str()), 0);
  ASSERT_EQ(::link((tmp / "src/one").c_str(), (tmp / "src/three").c_str()), 0);
  ASSERT_EQ(::mkdir((tmp / "dst").c_str(), 0755), 0);
  sys::UniqueFd from(::open((tmp / "src").c_str(), kDirOpenFlags));
  sys::UniqueFd to(::open((tmp / "dst").c_str(), kDirOpenFlags));
  Context ctx = Context::ForProcess();
  Context::LinkMap copies;
  // The paths stored in `copies` are resolved beneath this descriptor, so they must be relative to
  // the destination directory.
  const LinkedCopies links[] = {{&copies, to.get()}};
  auto copy = [&](const char* name) {
    return CopyLeafAt(ctx, {from.get(), ENOENT, name, tmp / "src", name, -1}, name,
                      {to.get(), ENOENT, name, tmp / "dst", name, -1}, name,
                      {.type = S_IFREG, .links = links});
  };
  auto ino = [&](const char* name) {
    struct stat st;
    EXPECT_EQ(::fstatat(to.get(), name, &st, AT_SYMLINK_NOFOLLOW), 0) << name;
    return st.st_ino;
  };

  auto single = copy("single");
  ASSERT_TRUE(single);
  EXPECT_FALSE(single->multi) << "one name only";
  // The map is still empty, so this is a full copy; `multi`, `key` and `ino` come back for the
  // caller to record.
  auto one = copy("one");
  ASSERT_TRUE(one);
  ASSERT_TRUE(one->multi);
  EXPECT_EQ(one->ino, ino("one"));
  // Maps the source's device and inode to the copy's path and inode. Without this entry "two"
  // would become a separate copy.
  copies[one->key] = {"one", one->ino};
  auto two = copy("two");
  ASSERT_TRUE(two);
  EXPECT_FALSE(two->multi) << "linked, not copied";
  EXPECT_EQ(ino("two"), ino("one"));
  // The first copy replaced by another file: a copy of its own.
  ASSERT_EQ(::unlinkat(to.get(), "one", 0), 0);
  // "two" still holds the first copy's inode, so the new file cannot get the same number.
  // LinkToCopy compares the numbers, refuses this "one", and the content is copied afresh.
  testutil::WriteFile(tmp / "dst/one", "other");
  auto three = copy("three");
  ASSERT_TRUE(three);
  // A full copy of a file with several links reports `multi` again, so a caller could record it in
  // place of the stale entry.
  EXPECT_TRUE(three->multi);
  EXPECT_NE(ino("three"), ino("one"));
  // The content comes from the source and not from the file now named "one", which holds "other".
  EXPECT_EQ(testutil::ReadFile(tmp / "dst/three"), "shared");
}

}  // namespace
}  // namespace orvane::file

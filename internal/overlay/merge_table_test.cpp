// The merge decision table: every class of C's entry against the classes of
// B's and A's, in the three modes, with two and three layers, and once more
// where the file system cannot exchange two names (B's old entry is then set
// aside before the new one takes its name). The same rows check the decision
// alone, without a file system.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <stdio.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstddef>
#include <ostream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "internal/overlay/decide.h"
#include "internal/overlay/merger.h"
#include "tests/testutil/layertree.h"
#include "tests/testutil/log_capture.h"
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
  // The layers, as tree descriptions (see tests/testutil/layertree.h).
  const char* a;  // null: a two-layer merge
  const char* b;
  const char* c;
  // What B holds afterwards, and C after a move (null: C is empty).
  const char* want_b;
  const char* want_c;
  // How the plan puts the new entry at B's name: "-" (nothing new takes
  // it), "name" (made at the free name, or moved onto it in one rename),
  // "staged" (made under a temporary name first) or "aside" (moved in once
  // B's entry is set aside); "<link and copy>|<move>" where the move differs.
  const char* placement;
};

// C's entry is always "x"; its class, and B's and A's, name the row.
const Row kRows[] = {
    // Whiteouts.
    {"whiteout/B-none/two-layers", kAll, nullptr, "", "w x", "", nullptr, "-"},
    {"whiteout/B-none/A-none", kAll, "", "", "w x", "", nullptr, "-"},
    {"whiteout/B-none/A-file", kAll, "f x", "", "w x", "w x", nullptr, "name"},
    {"whiteout/B-none/A-dir", kAll, "d x", "", "w x", "w x", nullptr, "name"},
    {"whiteout/B-whiteout/A-file", kAll, "f x", "w x", "w x", "w x", nullptr, "-"},
    {"whiteout/B-file/two-layers", kAll, nullptr, "f x old", "w x", "", nullptr, "-"},
    {"whiteout/B-dir-with-content/two-layers", kAll, nullptr, "f x/y/z old\nl x/l -> y", "w x", "",
     nullptr, "-"},
    {"whiteout/B-file/A-none", kAll, "", "f x old", "w x", "", nullptr, "-"},
    {"whiteout/B-file/A-file", kAll, "f x", "f x old", "w x", "w x", nullptr, "staged"},
    {"whiteout/B-opaque-dir/A-dir", kAll, "d x", "o x\nf x/y", "w x", "w x", nullptr, "staged"},
    // Plain directories.
    {"dir/B-dir/two-layers", kAll, nullptr,
     "d x mode=0700 user.old=1 trusted.overlay.origin=o\nf x/keep k",
     "d x owner=1000:1001 mode=0750 user.new=2 user.old=1 trusted.overlay.impure=y",
     "d x mode=0750 owner=1000:1001 trusted.overlay.origin=o user.new=2 user.old=1\nf x/keep k",
     "d x mode=0750 owner=1000:1001 user.new=2 user.old=1", "-"},
    {"dir/B-dir/extra-attribute-removed", kAll, nullptr, "d x user.extra=1", "d x user.c=1",
     "d x user.c=1", "d x user.c=1", "-"},
    // Three layers: B's attribute names are read with its opaque marker.
    {"dir/B-dir/A-dir/extra-attribute-removed", kAll, "d x", "d x user.extra=1", "d x user.c=1",
     "d x user.c=1", "d x user.c=1", "-"},
    {"dir/B-none/A-dir", kAll, "d x\nf x/froma", "", "d x mode=0711", "d x mode=0711",
     "d x mode=0711", "name"},
    {"dir/B-none/A-file", kAll, "f x", "", "d x", "d x", "d x", "name"},
    {"dir/B-none/A-none", kAll, "", "", "d x owner=7:8", "d x owner=7:8", "d x owner=7:8", "name"},
    {"dir/B-none/two-layers", kAll, nullptr, "", "d x", "d x", "d x", "name"},
    {"dir/B-whiteout/A-dir", kAll, "d x", "w x", "d x", "o x", "d x", "staged"},
    {"dir/B-whiteout/A-file", kAll, "f x", "w x", "d x", "d x", "d x", "staged"},
    {"dir/B-whiteout/two-layers", kAll, nullptr, "w x", "d x", "d x", "d x", "staged"},
    {"dir/B-file/A-dir", kAll, "d x", "f x", "d x user.c=1", "o x user.c=1", "d x user.c=1",
     "staged"},
    {"dir/B-symlink/A-dir", kAll, "d x", "l x -> /", "d x", "o x", "d x", "staged"},
    {"dir/B-file/A-none", kAll, "", "f x", "d x", "d x", "d x", "staged"},
    {"dir/B-file/two-layers", kAll, nullptr, "f x", "d x", "d x", "d x", "staged"},
    {"dir/B-opaque/A-dir", kAll, "d x", "o x user.extra=1", "d x user.c=1", "o x user.c=1",
     "d x user.c=1", "-"},
    {"dir/B-opaque/two-layers", kAll, nullptr, "o x", "d x", "o x", "d x", "-"},
    {"dir/content-merged", kAll, nullptr, "f x/old 1\nf x/y old", "f x/y new\nd x/sub\nf x/sub/z",
     "d x\nf x/old 1\nd x/sub\nf x/sub/z\nf x/y new", "d x\nd x/sub", "-"},
    // Opaque directories.
    {"opaque/B-none/two-layers", kAll, nullptr, "", "o x user.c=1\nf x/y 1",
     "o x user.c=1\nf x/y 1", nullptr, "staged|name"},
    {"opaque/B-dir/A-dir", kAll, "d x\nf x/a", "d x\nf x/old", "o x\nd x/sub\nf x/sub/new n",
     "o x\nd x/sub\nf x/sub/new n", nullptr, "staged|aside"},
    {"opaque/B-file/two-layers", kAll, nullptr, "f x", "o x", "o x", nullptr, "staged|aside"},
    {"opaque/inner-opaque-kept", kAll, nullptr, "", "o x\no x/in\nd x/plain",
     "o x\no x/in\nd x/plain", nullptr, "staged|name"},
    {"opaque/special-files/copy", kCopy, nullptr, "",
     "o x\nf x/f 1 mode=0600 owner=5:6\nl x/l -> f\np x/p\nw x/w\nc x/c 1:3",
     "o x\nf x/f 1 mode=0600 owner=5:6\nl x/l -> f", nullptr, "staged"},
    {"opaque/special-files/link-and-move", kLink | kMove, nullptr, "",
     "o x\nf x/f 1\nl x/l -> f\np x/p\nw x/w\nc x/c 1:3",
     "o x\nc x/c 1:3\nf x/f 1\nl x/l -> f\np x/p\nw x/w", nullptr, "staged|name"},
    // Every other class.
    {"file/B-none", kAll, nullptr, "", "f x new", "f x new", nullptr, "name"},
    {"file/B-file", kAll, "f x", "f x old", "f x new", "f x new", nullptr, "staged|name"},
    {"file/B-dir", kAll, nullptr, "d x\nf x/y/z", "f x new", "f x new", nullptr, "staged|aside"},
    {"file/B-whiteout", kAll, "f x", "w x", "f x new", "f x new", nullptr, "staged|name"},
    // A copy leaves the overlay's own attributes behind; a link or a move
    // keeps the very same file, from which its bookkeeping was taken first.
    {"file/metadata/copy", kCopy, nullptr, "",
     "f x 1 owner=1000:1000 mode=4755 user.a=b trusted.overlay.origin=q",
     "f x 1 mode=4755 owner=1000:1000 user.a=b", nullptr, "name"},
    {"file/metadata/link-and-move", kLink | kMove, nullptr, "",
     "f x 1 owner=1000:1000 mode=4755 user.a=b trusted.overlay.origin=q",
     "f x 1 mode=4755 owner=1000:1000 user.a=b", nullptr, "name"},
    {"symlink/dangling", kAll, nullptr, "f x", "l x -> /nonexistent/target",
     "l x -> /nonexistent/target", nullptr, "staged|name"},
    {"symlink/owner", kAll, nullptr, "", "l x -> y owner=3:4", "l x -> y owner=3:4", nullptr,
     "name"},
    {"chardev", kAll, nullptr, "", "c x 4:64 mode=0620", "c x 4:64 mode=0620", nullptr, "name"},
    {"chardev/minor-300", kAll, nullptr, "", "c x 4:300", "c x 4:300", nullptr, "name"},
    {"blockdev", kAll, nullptr, "d x", "b x 8:0 mode=0660 owner=0:6", "b x 8:0 mode=0660 owner=0:6",
     nullptr, "staged|aside"},
    {"fifo", kAll, nullptr, "", "p x mode=0600", "p x mode=0600", nullptr, "name"},
    {"socket", kAll, nullptr, "", "s x owner=9:9 trusted.s=1", "s x owner=9:9 trusted.s=1", nullptr,
     "name"},
    {"socket/at-sign", kAll, nullptr, "", "s @x", "s @x", nullptr, "name"},

};

// A tree dump whose non-directories lack the overlay's origin record.
std::string WithoutFileOrigins(const std::string& dump) {
  static const std::regex kOrigin(R"( trusted\.overlay\.origin=("[^"]*"|\S+))");
  std::istringstream in(dump);
  std::string out;
  for (std::string line; std::getline(in, line);) {
    if (!line.starts_with("d ") && !line.starts_with("o ")) {
      line = std::regex_replace(line, kOrigin, "");
    }
    out += line + "\n";
  }
  return out;
}

struct Case {
  const Row* row;
  MergeMode mode;
  bool no_exchange = false;  // renameat2 refuses RENAME_EXCHANGE (EINVAL)
};

void PrintTo(const Case& c, std::ostream* os) {
  *os << c.row->name << " [" << ToString(c.mode) << "]";
}

std::vector<Case> Cases() {
  std::vector<Case> cases;
  for (const Row& r : kRows) {
    for (MergeMode mode : {MergeMode::HardLink, MergeMode::Copy, MergeMode::Move}) {
      if ((r.modes & (1u << static_cast<unsigned>(mode))) == 0) continue;
      cases.push_back({&r, mode, false});
      cases.push_back({&r, mode, true});
    }
  }
  return cases;
}

// "dir/B-none/A-file" in copy mode is the test "dir_B_none_A_file_Copy".
std::string CaseName(const ::testing::TestParamInfo<Case>& info) {
  return testutil::TestName(std::string(info.param.row->name) + "_" + ToString(info.param.mode) +
                            (info.param.no_exchange ? "_NoExchange" : ""));
}

// From now on, in this process and the threads it starts, renameat2 with
// RENAME_EXCHANGE fails with EINVAL, as on a file system that cannot
// exchange two names. False when the filter cannot be installed.
bool RefuseExchange() {
#if defined(__x86_64__)
  constexpr unsigned kArch = AUDIT_ARCH_X86_64;
#elif defined(__aarch64__)
  constexpr unsigned kArch = AUDIT_ARCH_AARCH64;
#else
  return false;
#endif
  // The flags are the fifth argument; RENAME_EXCHANGE lies in its low word.
  struct sock_filter code[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, arch)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, kArch, 1, 0),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_renameat2, 0, 3),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, args[4])),
      BPF_JUMP(BPF_JMP | BPF_JSET | BPF_K, RENAME_EXCHANGE, 0, 1),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | EINVAL),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  };
  struct sock_fprog prog = {static_cast<unsigned short>(sizeof(code) / sizeof(code[0])), code};
  return ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
         ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &prog) == 0;
}

class MergeTableTest : public ::testing::TestWithParam<Case> {};

TEST_P(MergeTableTest, Row) {
  ORVANE_REQUIRE_ROOT();
  const Row& r = *GetParam().row;
  const MergeMode mode = GetParam().mode;
  testutil::TempDir t;
  if (r.a != nullptr) testutil::BuildTree(t / "a", r.a);
  testutil::BuildTree(t / "b", r.b);
  testutil::BuildTree(t / "c", r.c);
  std::string c_before = testutil::BriefDump(t / "c");
  auto merge = [&](std::string* out) {
    testutil::StderrCapture log(/*verbose=*/true);
    auto m = NewMerger(r.a != nullptr ? t / "a" : "", t / "b", t / "c", mode);
    if (!m) return *out = m.error().Text(), false;
    auto s = m->Merge();
    if (!s) return *out = s.error().Text(), false;
    *out = log.Text();
    return m->Skipped() == 0 && log.Count("warning") == 0;
  };
  std::string out;
  if (!GetParam().no_exchange) {
    EXPECT_TRUE(merge(&out)) << out;
  } else {
    // The merge runs in a child process that carries the filter.
    int pipe_fds[2];
    ASSERT_EQ(::pipe(pipe_fds), 0);
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::close(pipe_fds[0]);
      int code = 3;
      // Two names that the filter must keep from being exchanged.
      std::string p1 = t / "exchange-1", p2 = t / "exchange-2";
      if (::mkdir(p1.c_str(), 0700) == 0 && ::mkdir(p2.c_str(), 0700) == 0 && RefuseExchange() &&
          ::syscall(SYS_renameat2, AT_FDCWD, p1.c_str(), AT_FDCWD, p2.c_str(), RENAME_EXCHANGE) !=
              0 &&
          errno == EINVAL) {
        ::rmdir(p1.c_str());
        ::rmdir(p2.c_str());
        code = merge(&out) ? 0 : 1;
      } else {
        out = "renameat2 with RENAME_EXCHANGE could not be refused";
      }
      (void)!::write(pipe_fds[1], out.data(), out.size());
      ::_exit(code);
    }
    ::close(pipe_fds[1]);
    char buf[4096];
    for (ssize_t n; (n = ::read(pipe_fds[0], buf, sizeof(buf))) > 0;) out.append(buf, n);
    ::close(pipe_fds[0]);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), 0) << out;
  }
  EXPECT_EQ(testutil::BriefDump(t / "b"), testutil::BriefTree(r.want_b));
  if (mode == MergeMode::Move) {
    EXPECT_EQ(testutil::BriefDump(t / "c"),
              testutil::BriefTree(r.want_c != nullptr ? r.want_c : ""));
  } else if (mode == MergeMode::HardLink) {
    // The files B shares with C lose the overlay's origin record in both.
    EXPECT_EQ(testutil::BriefDump(t / "c"), WithoutFileOrigins(c_before));
  } else {
    EXPECT_EQ(testutil::BriefDump(t / "c"), c_before);
  }
}

INSTANTIATE_TEST_SUITE_P(Rows, MergeTableTest, ::testing::ValuesIn(Cases()), CaseName);

// The name of the row's entry: the first name of C's description.
std::string EntryName(const char* c) {
  std::istringstream in(c);
  std::string kind, path;
  in >> kind >> path;
  return path.substr(0, path.find('/'));
}

// The class of entry `name` in a tree description: its own line's kind, a
// directory when only entries below it are listed, NotExist when neither.
FileType ClassIn(const char* tree, const std::string& name) {
  if (tree == nullptr) return FileType::NotExist;
  FileType found = FileType::NotExist;
  std::istringstream in(tree);
  for (std::string line; std::getline(in, line);) {
    std::istringstream words(line);
    std::string kind, path, arg;
    if (!(words >> kind >> path)) continue;
    words >> arg;
    if (path.starts_with(name + "/")) {
      if (found == FileType::NotExist) found = FileType::Dir;
      continue;
    }
    if (path != name) continue;
    switch (kind[0]) {
      case 'f':
        return FileType::Regular;
      case 'd':
        return FileType::Dir;
      case 'o':
        return FileType::OpaqueDir;
      case 'l':
        return FileType::Symlink;
      case 'p':
        return FileType::NamedPipe;
      case 's':
        return FileType::Socket;
      case 'b':
        return FileType::BlockDevice;
      case 'c':
        return arg == "0:0" ? FileType::Whiteout : FileType::CharDevice;
      case 'w':
        return FileType::Whiteout;
      default:
        ADD_FAILURE() << "unknown kind in " << line;
    }
  }
  return found;
}

// What B's name holds once `p` is carried out.
FileType InBAfter(const Plan& p, const Facts& f) {
  switch (p.step) {
    case Step::kKeep:
      return f.b;
    case Step::kRemove:
      return FileType::NotExist;
    case Step::kWhiteout:
      return FileType::Whiteout;
    case Step::kSyncDir:
      return f.b == FileType::OpaqueDir ? FileType::OpaqueDir : FileType::Dir;
    case Step::kNewDir:
      return p.opaque ? FileType::OpaqueDir : FileType::Dir;
    case Step::kTree:
      return FileType::OpaqueDir;
    case Step::kEntry:
      return f.c;
  }
  return FileType::Unknown;
}

// What C's name holds after a move once `p` is carried out: its
// directories stay (emptied), everything else has gone.
FileType InCAfterMove(const Plan& p, const Facts& f) {
  if (p.step == Step::kSyncDir || p.step == Step::kNewDir) return FileType::Dir;
  if (p.step == Step::kTree || p.step == Step::kEntry || p.remove_c) return FileType::NotExist;
  return f.c;
}

// The row's placement column for `mode`, in the words of ToString(Placement).
std::string WantPlacement(const char* column, MergeMode mode) {
  std::string want = column;
  if (size_t bar = want.find('|'); bar != std::string::npos) {
    want = mode == MergeMode::Move ? want.substr(bar + 1) : want.substr(0, bar);
  }
  if (want == "-") return "None";
  if (want == "name") return "AtName";
  if (want == "staged") return "Staged";
  if (want == "aside") return "Aside";
  ADD_FAILURE() << "unknown placement " << column;
  return "";
}

// The way the mode brings C's own entry to B, in the words of ToString(How).
std::string ModeHow(MergeMode mode) {
  switch (mode) {
    case MergeMode::HardLink:
      return "Link";
    case MergeMode::Copy:
      return "Copy";
    case MergeMode::Move:
      return "Move";
    default:
      return "None";
  }
}

// The same table against the decision alone: no file system, no root.
TEST(MergeDecisionTable, PlansLeaveWhatTheTableWants) {
  for (const Row& r : kRows) {
    for (MergeMode mode : {MergeMode::HardLink, MergeMode::Copy, MergeMode::Move}) {
      if ((r.modes & (1u << static_cast<unsigned>(mode))) == 0) continue;
      SCOPED_TRACE(std::string(r.name) + " [" + ToString(mode) + "]");
      const std::string x = EntryName(r.c);
      const Facts f{.a = ClassIn(r.a, x), .b = ClassIn(r.b, x), .c = ClassIn(r.c, x), .mode = mode};
      const Plan p = Decide(f);
      EXPECT_EQ(ToString(InBAfter(p, f)), ToString(ClassIn(r.want_b, x))) << ToString(p.step);
      if (mode == MergeMode::Move) {
        EXPECT_EQ(ToString(InCAfterMove(p, f)), ToString(ClassIn(r.want_c, x))) << ToString(p.step);
      }
      // A new entry where B has one takes its place in one step; B's
      // directory that stays keeps its content and is walked.
      bool puts_new = p.step == Step::kWhiteout || p.step == Step::kNewDir ||
                      p.step == Step::kTree || p.step == Step::kEntry;
      EXPECT_EQ(p.replaces, puts_new && f.b != FileType::NotExist);
      EXPECT_EQ(p.descend, p.step != Step::kTree);
      EXPECT_EQ(ToString(p.placement), WantPlacement(r.placement, mode)) << ToString(p.step);
      // C's own entry reaches B as the mode says; the other steps make
      // their entry anew, or none.
      const bool carries = p.step == Step::kTree || p.step == Step::kEntry;
      EXPECT_EQ(ToString(p.how), carries ? ModeHow(mode) : "None") << ToString(p.step);
    }
  }
}

// The walk looks at A only where the plan needs it: elsewhere every class
// of A gives the same plan, and where it says so, some two classes differ.
TEST(MergeDecisionTable, APlanNeedsAOnlyWhereTheWalkLooksAtIt) {
  const FileType kClasses[] = {FileType::NotExist,   FileType::Regular,     FileType::Whiteout,
                               FileType::CharDevice, FileType::BlockDevice, FileType::NamedPipe,
                               FileType::Symlink,    FileType::Socket,      FileType::Dir,
                               FileType::OpaqueDir};
  for (MergeMode mode : {MergeMode::HardLink, MergeMode::Copy, MergeMode::Move}) {
    for (FileType b : kClasses) {
      for (FileType c : kClasses) {
        if (c == FileType::NotExist) continue;
        SCOPED_TRACE("B " + ToString(b) + ", C " + ToString(c) + " [" + ToString(mode) + "]");
        const Plan first = Decide({.a = FileType::NotExist, .b = b, .c = c, .mode = mode});
        bool differs = false;
        for (FileType a : kClasses) {
          differs |= !(Decide({.a = a, .b = b, .c = c, .mode = mode}) == first);
        }
        EXPECT_EQ(differs, NeedsA(b, c));
      }
    }
  }
}

}  // namespace
}  // namespace orvane::overlay

/*
 * Checks a layer merge against the kernel's own overlay. RunCase builds the layers in a Workspace,
 * records the mounted view, runs the merge, records the view again without C, and turns what
 * differs into a report that is empty on a pass. Confined wraps the merge so that it runs in a
 * forked child whose root is the workspace, and Shrink repeats RunCase on ever smaller layers
 * while they still fail. Cases share the workspace's directories and its one mount point, so they
 * must run one after another, each beginning with Reset.
 */
#include "tests/merge_oracle/oracle.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>

#include "pkg/log/logger.h"
#include "tests/testutil/testutil.h"

namespace orvane::oracle {
namespace {

using testutil::EntryKind;
using testutil::TreeEntry;

// Whiteouts have a kind of their own and do not count here, although overlayfs keeps them on disk
// as character devices 0:0.
bool IsSpecialFile(EntryKind kind) {
  return kind == EntryKind::kFifo || kind == EntryKind::kCharDev || kind == EntryKind::kBlockDev ||
         kind == EntryKind::kSocket;
}

// Only a directory strictly above `path` counts. The '/' test keeps siblings apart: with an opaque
// "d", "d/p" matches, but "dx/p" and "d" itself do not.
bool HasOpaqueAncestor(const std::vector<TreeEntry>& layer, const std::string& path) {
  for (const TreeEntry& e : layer) {
    if (e.kind == EntryKind::kOpaqueDir && path.size() > e.path.size() &&
        path.starts_with(e.path) && path[e.path.size()] == '/') {
      return true;
    }
  }
  return false;
}

// The differences between the view before and the view after a merge that
// the merge is meant to make; every other difference is a fault. The one
// rule:
//   - Copy mode copies an opaque directory of C without the device files,
//     named pipes and sockets inside it (they vanish from the view).
// Not compared at all, because the merge does not carry them over or
// because they are not the tree's content: access, modification and change
// times; link counts and inode numbers; directory sizes; the layer roots
// themselves (the walk leaves the root alone, and every root is made alike).
bool ExpectedDifference(const Layers& layers, Mode mode, const std::string& path,
                        const TreeEntry* before, const TreeEntry* after) {
  // With "o o" and "p o/fifo" in C, a copy may lose o/fifo: it is in `before`, absent from
  // `after`, and lies below an opaque directory. Had the pipe survived with another mode, `after`
  // would not be null and the difference would count as a fault.
  return mode == Mode::kCopy && before != nullptr && after == nullptr &&
         IsSpecialFile(before->kind) && HasOpaqueAncestor(layers.c, path);
}

// The map points into `entries`, which must outlive it and stay unmodified. If a path occurs
// twice, the later entry wins.
std::map<std::string, const TreeEntry*> ByPath(const std::vector<TreeEntry>& entries) {
  std::map<std::string, const TreeEntry*> out;
  for (const TreeEntry& e : entries) out[e.path] = &e;
  return out;
}

// "-"/"+" lines for every path whose entries differ, unless `excused` says
// the difference is expected.
std::string Diff(
    const std::vector<TreeEntry>& before, const std::vector<TreeEntry>& after,
    const std::function<bool(const std::string&, const TreeEntry*, const TreeEntry*)>& excused) {
  auto b = ByPath(before);
  auto a = ByPath(after);
  std::map<std::string, std::pair<const TreeEntry*, const TreeEntry*>> all;
  // A path found on one side only keeps a null pointer for the other, which is how an added or
  // vanished entry is told from a changed one.
  for (auto& [p, e] : b) all[p].first = e;
  for (auto& [p, e] : a) all[p].second = e;
  std::string out;
  for (auto& [path, pair] : all) {
    auto [x, y] = pair;
    if (x && y && *x == *y) continue;
    if (excused && excused(path, x, y)) continue;
    if (x) out += "  - " + testutil::FormatEntry(*x) + "\n";
    if (y) out += "  + " + testutil::FormatEntry(*y) + "\n";
  }
  return out;
}

// The first directory is the top layer, as overlayfs reads the list: {C, B, A} gives
// "lowerdir=C:B:A".
std::string MountOptions(const std::vector<std::string>& lowers) {
  std::string opts = "lowerdir=";
  for (size_t i = 0; i < lowers.size(); ++i) opts += (i ? ":" : "") + lowers[i];
  return opts;
}

// With no upper directory the mount is read-only, so looking at the view cannot write to a layer.
// On success the overlay stays mounted and the caller must unmount it.
bool TryMount(const std::string& target, const std::vector<std::string>& lowers) {
  std::string opts = MountOptions(lowers);
  return mount("overlay", target.c_str(), "overlay", MS_RDONLY, opts.c_str()) == 0;
}

// How a single layer is shown, found out once: 0 untried, 1 one-layer
// overlay, 2 over an empty layer, 3 directly.
int g_single_layer_method = 0;

std::vector<TreeEntry> RawLayer(const std::string& root) { return testutil::ReadTree(root); }

}  // namespace

overlay::MergeMode ToMergeMode(Mode mode) {
  switch (mode) {
    case Mode::kHardLink:
      return overlay::MergeMode::HardLink;
    case Mode::kCopy:
      return overlay::MergeMode::Copy;
    case Mode::kMove:
      return overlay::MergeMode::Move;
  }
  // Reached only by a value outside the enumerators. The switch has no default label, so a
  // compiler can warn when a mode is added without a case.
  return overlay::MergeMode::None;
}

const char* ModeName(Mode mode) {
  switch (mode) {
    case Mode::kHardLink:
      return "HardLink";
    case Mode::kCopy:
      return "Copy";
    case Mode::kMove:
      return "Move";
  }
  return "?";
}

// The layer roots are only named here; Reset creates them and must run before a tree is built. The
// mount point and the empty layer are made once and survive each Reset.
Workspace::Workspace(const std::string& base_dir) : base(base_dir) {
  testutil::MountTmpfs(base, "mode=0755");
  a = base + "/A";
  b = base + "/B";
  c = base + "/C";
  view = base + "/view";
  empty = base + "/empty";
  mkdir(view.c_str(), 0755);
  mkdir(empty.c_str(), 0755);
}

void Workspace::Reset() {
  for (const std::string* root : {&a, &b, &c}) {
    std::error_code ec;
    std::filesystem::remove_all(*root, ec);
    if (ec) ADD_FAILURE() << "removing " << *root << ": " << ec.message();
    // mkdir's mode is cut down by the umask (077 would leave 0700), so chmod sets it again and the
    // roots come out alike.
    if (mkdir(root->c_str(), 0755) != 0 || chmod(root->c_str(), 0755) != 0) {
      ADD_FAILURE() << "creating " << *root << ": " << std::strerror(errno);
    }
  }
}

// The returned function holds `ws` by reference, so the workspace must outlive it; `merge` is
// copied. The fork keeps the chroot, and whatever else the merge does to its process, away from
// the test. The outcome comes back through a pipe as the skipped count, a newline and the error
// text, so a clean merge sends "0\n".
MergeFn Confined(const Workspace& ws, MergeFn merge) {
  return [&ws, merge](const std::string& a, const std::string& b, const std::string& c,
                      Mode mode) -> MergeOutcome {
    // Paths must begin with the base, which is cut off to fit the new root: with base "/t/ws",
    // "/t/ws/B" becomes "/B". An empty path stands for no layer A and stays empty.
    auto inside = [&](const std::string& p) { return p.empty() ? p : p.substr(ws.base.size()); };
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return {std::string("pipe: ") + std::strerror(errno), 0};
    pid_t pid = fork();
    if (pid < 0) return {std::string("fork: ") + std::strerror(errno), 0};
    if (pid == 0) {
      close(fds[0]);
      MergeOutcome out;
      if (chroot(ws.base.c_str()) != 0 || chdir("/") != 0) {
        out.error = std::string("chroot: ") + std::strerror(errno);
      } else {
        out = merge(inside(a), inside(b), inside(c), mode);
      }
      std::string msg = std::to_string(out.skipped) + "\n" + out.error;
      ssize_t ignored = write(fds[1], msg.data(), msg.size());
      (void)ignored;
      // Leaves without running exit handlers or flushing stdio buffers inherited from the test
      // process, which would otherwise take effect twice.
      _exit(0);
    }
    // While the parent held its own copy of the write end, the read loop below would never see end
    // of file.
    close(fds[1]);
    std::string msg;
    char buf[4096];
    ssize_t n;
    while ((n = read(fds[0], buf, sizeof buf)) > 0) msg.append(buf, static_cast<size_t>(n));
    close(fds[0]);
    int status = 0;
    // Waiting comes after reading to the end: a child with a message larger than the pipe's buffer
    // blocks in write until someone reads, so waiting first could hang both.
    waitpid(pid, &status, 0);
    // A missing newline means that the child ended before it sent a whole count.
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 || msg.find('\n') == std::string::npos) {
      return {"merge process ended abnormally (status " + std::to_string(status) + ")", 0};
    }
    MergeOutcome out;
    out.skipped = std::stoull(msg.substr(0, msg.find('\n')));
    // Only the first newline separates the fields, so an error text of several lines arrives
    // whole.
    out.error = msg.substr(msg.find('\n') + 1);
    return out;
  };
}

// Shows `lowers`, topmost first, as the kernel merges them. Overlay attributes and the opaque kind
// are left out because they tell how a layer is stored, which may differ between the stacks before
// and after a merge that show the same tree. A failed mount adds a test failure and returns an
// empty view.
std::vector<TreeEntry> RecordView(const Workspace& ws, const std::vector<std::string>& lowers) {
  testutil::ReadOptions options;
  options.opaque_as_kind = false;
  options.drop_overlay_xattrs = true;
  std::vector<std::string> stack = lowers;
  if (lowers.size() == 1) {
    if (g_single_layer_method == 0) {
      // Assumes direct reading until a trial mount succeeds. The trial is unmounted again, since
      // the common path below does its own mount; with method 3 nothing was mounted.
      g_single_layer_method = 3;
      if (TryMount(ws.view, lowers)) {
        g_single_layer_method = 1;
      } else if (TryMount(ws.view, {lowers[0], ws.empty})) {
        g_single_layer_method = 2;
      }
      if (g_single_layer_method != 3) umount2(ws.view.c_str(), 0);
    }
    // An empty bottom layer adds nothing to the view but gives overlayfs the second lower
    // directory it may demand when there is no upper one.
    if (g_single_layer_method == 2) stack.push_back(ws.empty);
    if (g_single_layer_method == 3) {
      // No overlay hides the whiteouts here, so the reader has to leave them out.
      options.drop_whiteouts = true;
      return testutil::ReadTree(lowers[0], options);
    }
  }
  if (!TryMount(ws.view, stack)) {
    ADD_FAILURE() << "mounting overlay " << MountOptions(stack) << ": " << std::strerror(errno);
    return {};
  }
  std::vector<TreeEntry> view = testutil::ReadTree(ws.view, options);
  if (umount2(ws.view.c_str(), 0) != 0) {
    ADD_FAILURE() << "unmounting " << ws.view << ": " << std::strerror(errno);
  }
  return view;
}

// The raw layers and the first view must be recorded before the merge, which changes B and, in a
// move, empties C. B has no raw copy because it is meant to change; it is judged by the view
// alone.
std::string RunCase(Workspace& ws, const Layers& layers, Mode mode, const MergeFn& merge) {
  ws.Reset();
  if (layers.three) testutil::BuildTree(ws.a, layers.a);
  testutil::BuildTree(ws.b, layers.b);
  testutil::BuildTree(ws.c, layers.c);

  std::vector<TreeEntry> raw_a = RawLayer(ws.a);
  std::vector<TreeEntry> raw_c = RawLayer(ws.c);
  std::vector<TreeEntry> before =
      RecordView(ws, layers.three ? std::vector{ws.c, ws.b, ws.a} : std::vector{ws.c, ws.b});

  // Reset makes A's directory in a two-layer case too, but the merge is given an empty path for
  // it.
  MergeOutcome outcome = merge(layers.three ? ws.a : "", ws.b, ws.c, mode);

  // C is absent from this stack: the merged B has to show the same tree without it.
  std::vector<TreeEntry> after =
      RecordView(ws, layers.three ? std::vector{ws.b, ws.a} : std::vector{ws.b});

  std::string report;
  // A failed merge does not end the case; the comparisons below still run and show the state it
  // left.
  if (!outcome.error.empty()) report += "merge failed: " + outcome.error + "\n";
  if (outcome.skipped != 0) {
    report += "merge skipped " + std::to_string(outcome.skipped) + " entries\n";
  }
  std::string view_diff =
      Diff(before, after, [&](const std::string& path, const TreeEntry* x, const TreeEntry* y) {
        return ExpectedDifference(layers, mode, path, x, y);
      });
  if (!view_diff.empty()) {
    report += "view differs (- before the merge, + after):\n" + view_diff;
  }
  // Layer A is never changed; layer C only by a move.
  std::string a_diff = Diff(raw_a, RawLayer(ws.a), nullptr);
  if (!a_diff.empty()) report += "layer A changed (- before, + after):\n" + a_diff;
  std::vector<TreeEntry> c_after = RawLayer(ws.c);
  if (mode != Mode::kMove) {
    std::string c_diff = Diff(raw_c, c_after, nullptr);
    if (!c_diff.empty()) report += "layer C changed (- before, + after):\n" + c_diff;
  } else {
    // A move takes every entry out of C but the plain directories that the
    // walk went through.
    std::string left;
    for (const TreeEntry& e : c_after) {
      // An opaque directory has another kind than kDir, so one that stays behind in C is reported.
      if (e.kind != EntryKind::kDir) left += "  " + testutil::FormatEntry(e) + "\n";
    }
    if (!left.empty()) report += "left in layer C after the move:\n" + left;
  }
  return report;
}

namespace {

// Removes entry `i` of `layer` and everything below it.
std::vector<TreeEntry> Without(const std::vector<TreeEntry>& layer, size_t i) {
  std::vector<TreeEntry> out;
  const std::string& gone = layer[i].path;
  for (const TreeEntry& e : layer) {
    // Removing "d" takes "d/x" along but keeps "dx". Entries below a removed directory must go
    // too, or building the tree could bring the directory back as their parent.
    if (e.path == gone || (e.path.starts_with(gone) && e.path[gone.size()] == '/')) continue;
    out.push_back(e);
  }
  return out;
}

// Simpler versions of one entry, tried in turn.
std::vector<TreeEntry> Simplifications(const TreeEntry& e) {
  // Each candidate changes one property and leaves the others, so a failure that survives shows
  // that the property did not matter. A simplified property no longer meets the condition that
  // offered it, which lets the loop in Shrink come to an end.
  std::vector<TreeEntry> out;
  if (!e.xattrs.empty()) {
    TreeEntry s = e;
    s.xattrs.clear();
    out.push_back(s);
  }
  if (e.uid != 0 || e.gid != 0) {
    TreeEntry s = e;
    s.uid = s.gid = 0;
    out.push_back(s);
  }
  unsigned plain = e.IsDir() ? 0755 : 0644;
  if (e.kind != EntryKind::kSymlink && e.kind != EntryKind::kWhiteout && e.mode != plain) {
    TreeEntry s = e;
    s.mode = plain;
    out.push_back(s);
  }
  if (e.kind == EntryKind::kFile && e.size > 1) {
    // File takes only path, content and mode, so owner and attributes are copied over by hand.
    out.push_back(TreeEntry::File(e.path, "x", e.mode));
    out.back().uid = e.uid;
    out.back().gid = e.gid;
    out.back().xattrs = e.xattrs;
  }
  if (e.kind == EntryKind::kOpaqueDir) {
    TreeEntry s = e;
    s.kind = EntryKind::kDir;
    out.push_back(s);
  }
  return out;
}

}  // namespace

// Greedy search: a change is kept only if RunCase still reports something, so a failing input
// gives a failing result, though perhaps with another report than at the start. It ends after a
// full pass in which nothing was accepted. `three` is kept even if A becomes empty. Each trial
// rebuilds the workspace, which is left holding the last trial rather than the result.
Layers Shrink(Workspace& ws, const Layers& layers, Mode mode, const MergeFn& merge) {
  Layers cur = layers;
  auto fails = [&](const Layers& l) { return !RunCase(ws, l, mode, merge).empty(); };
  bool progress = true;
  while (progress) {
    progress = false;
    for (std::vector<TreeEntry>* layer : {&cur.c, &cur.b, &cur.a}) {
      for (size_t i = layer->size(); i-- > 0;) {
        // One removal can drop several entries. If entries below a directory are listed ahead of
        // it, the list can shrink past the next index: of five entries, removing number 4 with
        // three below it leaves one, and index 3 is skipped.
        if (i >= layer->size()) continue;
        std::vector<TreeEntry> saved = *layer;
        *layer = Without(saved, i);
        if (fails(cur)) {
          progress = true;
        } else {
          *layer = std::move(saved);
        }
      }
    }
    for (std::vector<TreeEntry>* layer : {&cur.c, &cur.b, &cur.a}) {
      for (size_t i = 0; i < layer->size(); ++i) {
        // Each accepted simplification starts the list over from the
        // simplified entry.
        bool simplified = true;
        while (simplified) {
          simplified = false;
          // The candidates are copies, so replacing the entry does not disturb the loop; the break
          // makes the next round derive new ones from the accepted entry.
          for (const TreeEntry& simpler : Simplifications((*layer)[i])) {
            TreeEntry saved = (*layer)[i];
            (*layer)[i] = simpler;
            if (fails(cur)) {
              progress = simplified = true;
              break;
            }
            (*layer)[i] = saved;
          }
        }
      }
    }
  }
  return cur;
}

// Unset and empty both give the fallback. The whole text must be a decimal number: "20x" stops at
// the x, adds a test failure and gives the fallback.
uint64_t EnvNumber(const char* name, uint64_t fallback) {
  const char* v = std::getenv(name);
  if (v == nullptr || *v == '\0') return fallback;
  char* end = nullptr;
  unsigned long long n = std::strtoull(v, &end, 10);
  if (end == nullptr || *end != '\0') {
    ADD_FAILURE() << name << " is not a number: " << v;
    return fallback;
  }
  return n;
}

void PrepareMergerLogger() {
  // The static's initializer runs once per process, so repeated calls do not add a second console
  // backend. Children forked later by Confined inherit the setup.
  static bool done = [] {
    log::Logger& l = log::GetLogger("internal/overlay");
    l.RemoveBackend("syslog");
    l.AddBackendConsole();
    return true;
  }();
  (void)done;
}

// Has the signature of MergeFn, so Confined can wrap it. An empty error means success, and the
// skipped count is filled in even when Merge fails.
MergeOutcome RunMerger(const std::string& a, const std::string& b, const std::string& c,
                       Mode mode) {
  auto merger = overlay::NewMerger(a, b, c, ToMergeMode(mode));
  if (!merger) return {"NewMerger: " + merger.error().Text(), 0};
  Status st = merger->Merge();
  MergeOutcome out;
  out.skipped = merger->Skipped();
  if (!st) out.error = st.error().Text();
  return out;
}

void PrintTo(const Combination& c, std::ostream* os) {
  *os << ModeName(c.mode) << (c.three ? ", three layers" : ", two layers") << ", " << c.workers
      << " workers";
}

// Three modes, two layer counts and two worker settings make twelve; kCombinations in the merge
// oracle test divides its seeds by the same number and must change with these lists.
std::vector<Combination> AllCombinations() {
  std::vector<Combination> out;
  for (Mode m : {Mode::kHardLink, Mode::kCopy, Mode::kMove}) {
    for (bool three : {false, true}) {
      for (size_t workers : {0, 4}) out.push_back({m, three, workers});
    }
  }
  return out;
}

// GoogleTest allows only letters, digits and underscores in such names and needs them unique, as
// in "HardLinkTwoLayersNoWorkers". Every count but 0 is named FourWorkers, so a third setting
// would need its own name.
std::string CombinationName(const ::testing::TestParamInfo<Combination>& info) {
  return std::string(ModeName(info.param.mode)) + (info.param.three ? "Three" : "Two") + "Layers" +
         (info.param.workers == 0 ? "NoWorkers" : "FourWorkers");
}

// The environment belongs to the whole process, and a merge forked while this object lives
// inherits the value.
ScopedWorkers::ScopedWorkers(size_t n) {
  if (const char* v = std::getenv("ORVANE_MERGE_WORKERS")) saved_ = v;
  ::setenv("ORVANE_MERGE_WORKERS", std::to_string(n).c_str(), 1);
}

ScopedWorkers::~ScopedWorkers() {
  // An unset variable is removed again rather than left empty. Nested objects restore correctly
  // because they are destroyed in reverse order.
  if (saved_) {
    ::setenv("ORVANE_MERGE_WORKERS", saved_->c_str(), 1);
  } else {
    ::unsetenv("ORVANE_MERGE_WORKERS");
  }
}

}  // namespace orvane::oracle

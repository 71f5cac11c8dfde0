/*
 * Turns the command lines of diff and vacuum into stacks, each an upper directory over an ordered
 * list of lower layers, and hands them to the layerdiff library. Both commands first insist on
 * root of the initial user namespace, because opaque markers are already read while the stacks are
 * built. Diff gathers all stacks in one report and prints it at the end. Vacuum first checks every
 * upper for a mounted overlay, then takes the locks the merges use, and only then works through
 * the stacks one by one, printing as it goes.
 */
#include "internal/subcmd/layerdiff/commands.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <ostream>
#include <sstream>

#include "internal/subcmd/init/init.h"
#include "internal/subcmd/init/merge_modification.h"
#include "internal/subcmd/init/resolve_opt_dirs.h"
#include "pkg/cli/cli.h"
#include "pkg/file/open_at.h"
#include "pkg/format/format.h"
#include "pkg/mount/mountinfo.h"
#include "pkg/pathutil/pathutil.h"
#include "pkg/sys/fd.h"
#include "pkg/sys/lock.h"
#include "pkg/xattrutil/xattrutil.h"

namespace orvane::subcmd::layerdiff {
namespace {

namespace ld = orvane::layerdiff;
using init::resolveOptDirs;

// Shared by both commands, although json is registered only by diff and dry_run only by vacuum.
// The flag parser writes through pointers to these fields, so the object has to live as long as
// its command.
struct Flags {
  bool deploy = false;
  std::string deploy_dir;
  bool json = false;
  bool dry_run = false;
};

// The deployment's base layers for the sub-tree `name`, as the read-only
// overlay of the data deploy directory over the system deploy directory
// shows it: the first that has `name` decides, a directory there is merged
// with the one below unless it is opaque.
std::vector<ld::Layer> BaseLayers(const std::string& data, const std::string& sys,
                                  const std::string& name) {
  std::vector<ld::Layer> out;
  // The order is that of the overlay, upper layer first. If data has an opaque etc and sys has an
  // etc as well, only the one in data is returned.
  for (const std::string& d : {data, sys}) {
    const std::string path = pathutil::Join(d, name);
    struct stat st;
    // A layer without the name hides nothing, so the search goes on below it.
    if (::lstat(path.c_str(), &st) != 0) continue;
    // Anything but a directory, a symbolic link included since lstat does not follow it, covers
    // what lies below and has no entries to merge, so no further layer counts.
    if (!S_ISDIR(st.st_mode)) break;
    // Added before the opaque test, because an opaque directory still contributes its own entries
    // and only cuts off the layers under it.
    out.push_back({path, "base"});
    auto opaque = xattrutil::IsOpaqueDir(path);
    if (opaque && *opaque) break;
  }
  return out;
}

Status NeedRoot(const char* what) {
  // Without the capability the listings leave out every trusted.* attribute,
  // opaque markers included, and the result would be wrong without a word.
  if (::geteuid() != 0) {
    return Failf("%s needs root: the overlay's trusted.* attributes cannot be read otherwise",
                 what);
  }
  // Root of a user namespace of its own has not the capability either: the
  // identity map of every user is the mark of the initial namespace.
  auto map = file::ReadRegularFileAt(AT_FDCWD, "/proc/self/uid_map", "/proc/self/uid_map", 4096);
  if (map) {
    std::istringstream in(*map);
    std::string inside, outside, count, more;
    in >> inside >> outside >> count;
    // The initial namespace has the single line "0 0 4294967295". A container root mapped to user
    // 1000 has "0 1000 1" and fails on the second number. A map with further ranges fails because
    // a fourth word can be read.
    if (inside != "0" || outside != "0" || count != "4294967295" || (in >> more)) {
      return Failf(
          "%s needs root of the initial user namespace: the overlay's trusted.* "
          "attributes cannot be read otherwise",
          what);
    }
  }
  return {};
}

// Stores pointers into flags, so the caller must keep that object alive until the command has run.
// Both commands do so by capturing a shared_ptr to it in Run.
void DeployFlags(cli::Command& cmd, Flags& flags) {
  cmd.Flags().BoolVar(&flags.deploy, "deploy", "", false,
                      "Take the arguments of merge-modification: usr, etc and opt of a "
                      "deployment, over its base layers");
  cmd.Flags().StringVar(&flags.deploy_dir, "deploy-dir", "", "",
                        "With --deploy: deploy directory to resolve opt refs from config");
}

// Besides being help text this describes the output that scripts may parse, so the kinds, notes
// and JSON fields named here have to stay in step with what the layerdiff library prints.
constexpr const char* kDiffLong =
    "Show what an upper layer changes.\n"
    "\n"
    "Lists every path where the view of the overlay (UPPER over LOWER) differs from\n"
    "LOWER alone, as the kernel's overlay shows the two, one line per path:\n"
    "  KIND TYPE PATH (NOTES)\n"
    "KIND is one of:\n"
    "  added        nothing below; the upper's entry is new\n"
    "  modified     same type, other content (data, link target, device number)\n"
    "  metadata     same content; mode, owner, extended attributes or (not for\n"
    "               directories) the modification time differ\n"
    "  type         another type (NOTES say which it was)\n"
    "  deleted      hidden by a whiteout, or by an opaque directory above it; the\n"
    "               content of a hidden directory is not listed\n"
    "  replaced     an opaque directory over a directory: nothing of the one below\n"
    "               shows through; its entries are listed as they differ\n"
    "  unchanged    the upper's entry equals what it shadows (same-as-below): a\n"
    "               copy that changed nothing and hides the next update of the\n"
    "               layer below; also a directory holding only such entries; and,\n"
    "               with the note \"hides nothing\", a whiteout that hides nothing\n"
    "               now but would hide a later entry of its name\n"
    "  unsupported  the entry carries an overlay attribute (redirect_dir, metacopy,\n"
    "               userxattr) whose effect is not worked out, or is a directory\n"
    "               with a mount on it; it and its content are not compared\n"
    "TYPE is file, dir, symlink, fifo, socket, chardev, blockdev or whiteout (the\n"
    "view's entry, for deleted the hidden one). A PATH with blanks, quotes or\n"
    "control bytes is quoted. A last line sums the kinds up. The overlay's own\n"
    "trusted.overlay.* attributes are not metadata of the view; times other than\n"
    "the modification time of non-directories, link counts and inode numbers are\n"
    "not compared, nor are the layer roots.\n"
    "\n"
    "With --deploy the arguments are those of merge-modification and the paths\n"
    "start with usr/, etc/ and opt/; each lower tree (the directory itself, not its\n"
    "prepared copy) lies on the deployment's base layers (the data deploy directory\n"
    "over the system deploy directory), and NOTES say which one an entry shadows:\n"
    "\"shadows lower\" (the lower tree) or \"shadows base\".\n"
    "\n"
    "With --json the output is one JSON document:\n"
    "  {\"entries\":[{\"path\":P,\"kind\":K,\"type\":T,\"lowerType\":T|null,\n"
    "    \"shadows\":\"lower\"|\"base\"|null,\"sameAsBelow\":B,\"bytes\":N,\n"
    "    \"feature\":F|null}...],\n"
    "   \"summary\":{\"entries\":N,\"added\":N,\"modified\":N,\"metadata\":N,\"type\":N,\n"
    "    \"deleted\":N,\"replaced\":N,\"unchanged\":N,\"unsupported\":N,\"sameAsBelow\":N,\n"
    "    \"sameAsBelowBytes\":N,\"bytes\":N},\"layers\":2|3}\n"
    "where bytes is the size of the view's regular file (0 for other types) and\n"
    "names that are not UTF-8 carry U+FFFD. Nothing is changed. Needs root (of the\n"
    "initial user namespace: trusted.* attributes are read).";

constexpr const char* kVacuumLong =
    "Remove the upper's copies that change nothing.\n"
    "\n"
    "Removes from UPPER every entry that diff lists as unchanged (same-as-below):\n"
    "files, links and devices equal to what they shadow, and\n"
    "directories that hold only such entries, so that the next update of the layer\n"
    "below shows through. The view of the overlay stays the same. Whiteouts stay.\n"
    "Refuses an upper that a mounted overlay uses, an upper that is a lower layer\n"
    "or lies inside one (or holds one), and one with entries that diff lists as\n"
    "unsupported. An entry changed since it was compared is\n"
    "kept. Prints one line per entry, \"removed TYPE PATH\" (with --dry-run \"would\n"
    "remove TYPE PATH\", and nothing is removed), then a summary. With --deploy\n"
    "the arguments are those of merge-modification, as for diff. Needs root, as diff\n"
    "does.";

// Locks what the merges lock for these trees: the lower tree itself (as
// merge-var-upper does) and the directories holding the lower and the upper
// (as merge-modification does), so that no merge runs while the upper
// changes. A directory is locked once; one that cannot be opened is passed
// over (the vacuum reports it).
Result<std::vector<sys::TreeLock>> LockStacks(const std::vector<ld::Stack>& stacks) {
  // Directories are told apart by device and inode, not by path, so two spellings of one directory
  // count as the same.
  std::vector<std::pair<dev_t, ino_t>> seen;
  std::vector<sys::TreeLock> locks;
  for (const auto& stack : stacks) {
    // The front entry is the lower tree given by the arguments. Base layers come after it and are
    // not locked.
    const std::string lower = pathutil::Clean(stack.lowers.front().path);
    // For "/var.lower" and "/var.upper" the list is "/var.lower", "/" and "/" again, and the
    // second "/" is dropped as already seen. With --deploy the usr and etc trees usually share
    // their parents in the same way.
    for (const std::string& dir :
         {lower, pathutil::Dir(lower), pathutil::Dir(pathutil::Clean(stack.upper))}) {
      sys::UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
      struct stat st;
      if (!fd || ::fstat(fd.get(), &st) != 0) continue;
      if (std::find(seen.begin(), seen.end(), std::pair{st.st_dev, st.st_ino}) != seen.end()) {
        continue;
      }
      seen.emplace_back(st.st_dev, st.st_ino);
      // The descriptor moves into the lock, which keeps the directory open for as long as the lock
      // exists.
      auto lock = sys::LockFd(std::move(fd), dir, 0);
      // Returning here destroys the vector and with it the locks already taken, so a refused run
      // keeps none of them.
      if (!lock) return Failf("a merge is working on %s: %w", dir, lock.error());
      locks.push_back(std::move(*lock));
    }
  }
  return locks;
}

// Indexing both arguments needs no check, since ExactArgs(2) on the two commands rejects other
// counts before Run is called.
Result<std::vector<ld::Stack>> Stacks(const std::vector<std::string>& args, const Flags& flags) {
  return StacksOf(args[0], args[1], flags.deploy, flags.deploy_dir);
}

}  // namespace

Result<std::vector<ld::Stack>> StacksOf(const std::string& lower_dir, const std::string& upper_dir,
                                        bool deploy, const std::string& deploy_dir) {
  if (!deploy) {
    if (!deploy_dir.empty()) return Failf("--deploy-dir needs --deploy");
    // The empty name means that paths in the output get no prefix such as usr/. The directories
    // are not looked at here, so one that is missing shows up only when the stack is used.
    return std::vector<ld::Stack>{{"", upper_dir, {{lower_dir, "lower"}}}};
  }
  // The trees merge-modification would merge, found as it finds them.
  auto dirs = init::ParseModificationDirs(lower_dir, upper_dir);
  if (!dirs) return Fail(dirs.error());
  std::vector<ld::Stack> out;
  // Puts the lower tree first and the base layers after it, from top to bottom. LockStacks relies
  // on the front being the lower tree, and the roles let the output say which layer an entry
  // shadows.
  auto add = [&](const std::string& name, const std::string& lower, const std::string& upper) {
    ld::Stack s{name, upper, {{lower, "lower"}}};
    for (auto& l : BaseLayers(dirs->data_deploy_dir, dirs->sys_deploy_dir, name)) {
      s.lowers.push_back(std::move(l));
    }
    out.push_back(std::move(s));
  };
  // Added without looking whether the directories exist, unlike opt below.
  add("usr", dirs->usr_lower, dirs->usr_upper);
  add("etc", dirs->etc_lower, dirs->etc_upper);
  if (!deploy_dir.empty()) {
    auto [opt_lower, opt_upper] = resolveOptDirs(deploy_dir);
    struct stat st;
    // resolveOptDirs returns empty paths when it decided to skip opt and has logged why, so this
    // is no error here. An upper that cannot be examined is left out as well, which leaves the usr
    // and etc stacks to be handled alone.
    if (!opt_lower.empty() && !opt_upper.empty() && ::stat(opt_upper.c_str(), &st) == 0) {
      add("opt", opt_lower, opt_upper);
    }
  }
  return out;
}

std::unique_ptr<cli::Command> NewDiffCmd() {
  auto cmd = std::make_unique<cli::Command>();
  cmd->Use = "diff lowerDir upperDir";
  cmd->Short = "Show what an upper layer changes.";
  cmd->Long = kDiffLong;
  cmd->Example =
      "orvane-init diff /var.lower /var.upper\n"
      "orvane-init diff --json /var.lower /var.upper\n"
      "orvane-init diff --deploy --deploy-dir /sysroot/persistent/ostree/data/$ID \\\n"
      "  /sysroot/deploy/usr:/sysroot/data/$ID/x:/sysroot/system/$ID/x "
      "/sysroot/overlay/usr-upper";
  cmd->Args = cli::ExactArgs(2);
  // Held by a shared_ptr that the Run lambda copies, so the fields the flag parser writes to
  // outlive this function.
  auto flags = std::make_shared<Flags>();
  DeployFlags(*cmd, *flags);
  cmd->Flags().BoolVar(&flags->json, "json", "", false, "Print one JSON document");
  cmd->Run = [flags](cli::Command& c, const std::vector<std::string>& args) -> Status {
    // Comes before the stacks are built, because BaseLayers already reads the opaque markers.
    if (auto s = NeedRoot("diff"); !s) return Failf("failed to diff layers: %w", s.error());
    auto stacks = Stacks(args, *flags);
    if (!stacks) return Failf("failed to diff layers: %w", stacks.error());
    ld::Report report;
    // Every stack adds to the same report and nothing is printed until all have succeeded. An
    // error in opt therefore leaves standard output empty instead of showing half a listing.
    for (const auto& stack : *stacks) {
      if (auto s = ld::Diff(stack, report); !s) {
        return Failf("failed to diff layers: %w", s.error());
      }
    }
    if (flags->json) {
      auto text = ld::FormatJson(report);
      if (!text) return Failf("failed to diff layers: %w", text.error());
      c.OutOrStdout() << *text << "\n";
    } else {
      c.OutOrStdout() << ld::FormatText(report);
    }
    c.OutOrStdout().flush();
    return {};
  };
  return cmd;
}

std::unique_ptr<cli::Command> NewVacuumCmd() {
  auto cmd = std::make_unique<cli::Command>();
  cmd->Use = "vacuum lowerDir upperDir";
  cmd->Short = "Remove the upper's copies that change nothing.";
  cmd->Long = kVacuumLong;
  cmd->Example =
      "orvane-init vacuum --dry-run /var.lower /var.upper\n"
      "orvane-init vacuum /var.lower /var.upper";
  cmd->Args = cli::ExactArgs(2);
  auto flags = std::make_shared<Flags>();
  DeployFlags(*cmd, *flags);
  cmd->Flags().BoolVar(&flags->dry_run, "dry-run", "n", false, "Only print what would be removed");
  cmd->Run = [flags](cli::Command& c, const std::vector<std::string>& args) -> Status {
    if (auto s = NeedRoot("vacuum"); !s) return Failf("failed to vacuum: %w", s.error());
    auto stacks = Stacks(args, *flags);
    if (!stacks) return Failf("failed to vacuum: %w", stacks.error());
    // No upper may be in use, checked for all before the first is changed
    // (the other refusals come from each stack's own vacuum, in order).
    for (const auto& stack : *stacks) {
      auto used = mount::MountedOverlayUsing(stack.upper);
      if (!used) return Failf("failed to vacuum: %w", used.error());
      // The result is the mount point of an overlay that uses the upper, or empty if there is
      // none.
      if (!used->empty()) {
        return Failf(
            "failed to vacuum: refusing to vacuum %s: it is in use by the overlay "
            "mounted on %s",
            stack.upper, *used);
      }
    }
    // Must stay in scope until the end of Run, since the locks are what keeps a merge from
    // changing the trees between comparison and removal. A dry run takes them too.
    auto locks = LockStacks(*stacks);
    if (!locks) return Failf("failed to vacuum: %w", locks.error());
    uint64_t entries = 0;
    uint64_t bytes = 0;
    std::ostream& out = c.OutOrStdout();
    for (const auto& stack : *stacks) {
      // Stacks are finished one after the other. If a later one fails, the removals of the earlier
      // ones stand and their lines are already written, but no summary follows.
      auto r = ld::Vacuum(stack, flags->dry_run);
      if (!r) return Failf("failed to vacuum: %w", r.error());
      // In a dry run the list holds what would go, so the same loop serves both cases and only the
      // wording changes.
      for (const auto& ch : r->removed) {
        out << (flags->dry_run ? "would remove " : "removed ") << ld::TypeName(ch.type) << " "
            << ld::PathText(ch.path) << "\n";
      }
      // Kept entries are reported but are not part of the totals.
      for (const auto& k : r->kept)
        out << "kept " << ld::PathText(k) << " (changed since it was compared)\n";
      entries += r->removed.size();
      bytes += r->bytes;
    }
    // One summary covers all stacks: 2 entries of 10 bytes in usr and 1 of 5 in etc give "3
    // entries (15 bytes) removed".
    out << format::Sprintf("%d entries (%d bytes) %s\n", entries, bytes,
                           flags->dry_run ? "would be removed" : "removed");
    out.flush();
    return {};
  };
  return cmd;
}

void AddLayerDiffCmds(cli::Command& root) {
  root.AddCommand(NewDiffCmd());
  root.AddCommand(NewVacuumCmd());
}

}  // namespace orvane::subcmd::layerdiff

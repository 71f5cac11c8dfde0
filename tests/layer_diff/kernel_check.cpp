/*
 * Mounts a stack of layers as a read-only overlay, records what the kernel shows, and judges a
 * diff report against two such records. RecordView turns a mounted tree into maps keyed by
 * relative path, so the views outlive the mount. CheckReport first holds each listed change
 * against both views, then walks the union of their paths for differences the report left out; the
 * second pass depends on the sets the first one fills. CompareViews is the plain variant, which
 * needs no report.
 */
#include "tests/layer_diff/kernel_check.h"

#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <set>

namespace orvane::layerdiff {
namespace {

using testutil::EntryKind;
using testutil::TreeEntry;

// An opaque directory counts as a plain one here, so replacing a directory by an opaque one is no
// change of type.
EntryType TypeOf(const TreeEntry& e) {
  switch (e.kind) {
    case EntryKind::kFile:
      return EntryType::kFile;
    case EntryKind::kDir:
    case EntryKind::kOpaqueDir:
      return EntryType::kDir;
    case EntryKind::kSymlink:
      return EntryType::kSymlink;
    case EntryKind::kFifo:
      return EntryType::kFifo;
    case EntryKind::kCharDev:
      return EntryType::kCharDev;
    case EntryKind::kBlockDev:
      return EntryType::kBlockDev;
    case EntryKind::kSocket:
      return EntryType::kSocket;
    case EntryKind::kWhiteout:
      return EntryType::kWhiteout;
  }
  return EntryType::kOther;
}

// Only the kind of `a` picks the fields, so callers compare the types first.
bool SameContent(const TreeEntry& a, const TreeEntry& b) {
  if (a.kind == EntryKind::kFile) return a.size == b.size && a.hash == b.hash;
  return a.data == b.data && a.major == b.major && a.minor == b.minor;
}

// Directories have no recorded time: absent from both maps counts as equal, absent from one as
// different.
bool SameTime(const View& v, const View& w, const std::string& path) {
  auto a = v.mtimes.find(path);
  auto b = w.mtimes.find(path);
  if (a == v.mtimes.end() || b == w.mtimes.end()) return a == v.mtimes.end() && b == w.mtimes.end();
  return a->second.tv_sec == b->second.tv_sec && a->second.tv_nsec == b->second.tv_nsec;
}

// The times are looked up by the path of `a` in both views, so both entries must belong to the
// same path.
bool SameMetadata(const View& v, const View& w, const TreeEntry& a, const TreeEntry& b) {
  return a.mode == b.mode && a.uid == b.uid && a.gid == b.gid && a.xattrs == b.xattrs &&
         SameTime(v, w, a.path);
}

// Layers {C, B} with "metacopy=on" give "lowerdir=C:B,metacopy=on". Nothing is escaped, so a layer
// path must hold no colon or comma.
bool Mount(const std::string& mnt, const std::vector<std::string>& lowers,
           const std::string& options) {
  std::string opts = "lowerdir=";
  for (size_t i = 0; i < lowers.size(); ++i) opts += (i ? ":" : "") + lowers[i];
  if (!options.empty()) opts += "," + options;
  return ::mount("overlay", mnt.c_str(), "overlay", MS_RDONLY, opts.c_str()) == 0;
}

// Strictly below: a directory is not below itself. The slash test keeps siblings apart:
// "usr/lib64" starts with "usr/lib", but its character 7 is '6'. The size test comes first and
// keeps that index in range.
bool Below(const std::string& path, const std::string& dir) {
  return path.size() > dir.size() && path.starts_with(dir) && path[dir.size()] == '/';
}

}  // namespace

View RecordView(const std::string& mnt, const std::string& empty,
                const std::vector<std::string>& lowers, const std::string& mount_options) {
  View out;
  bool mounted = Mount(mnt, lowers, mount_options);
  // An empty second layer adds no entries, so the view stays that of the single layer.
  if (!mounted && lowers.size() == 1) mounted = Mount(mnt, {lowers[0], empty}, mount_options);
  if (!mounted) {
    ADD_FAILURE() << "mounting an overlay on " << mnt << ": " << std::strerror(errno);
    return out;
  }
  testutil::ReadOptions options;
  options.opaque_as_kind = false;
  options.drop_overlay_xattrs = true;
  for (TreeEntry& e : testutil::ReadTree(mnt, options)) {
    struct stat st;
    // lstat reads the time of a symlink itself, not of its target.
    if (!e.IsDir() && ::lstat((mnt + "/" + e.path).c_str(), &st) == 0) {
      out.mtimes[e.path] = st.st_mtim;
    }
    // The key is a copy because the entry must keep its own path, which SameMetadata uses to find
    // the times.
    std::string path = e.path;
    out.entries.emplace(std::move(path), std::move(e));
  }
  // The mount point is used again for the next view, so it must be free on return. A failure here
  // is recorded, but the view is still returned.
  if (::umount2(mnt.c_str(), 0) != 0) ADD_FAILURE() << "unmounting " << mnt;
  return out;
}

std::string CheckReport(const Report& report, const View& view, const View& below,
                        bool allow_unsupported) {
  std::string faults;
  auto fault = [&](const Change& c, const std::string& what) {
    faults += std::string(KindName(c.kind)) + " " + std::string(TypeName(c.type)) + " " + c.path +
              ": " + what + "\n";
  };
  std::set<std::string> listed;
  std::vector<std::string> hidden;     // directories below whose content the view does not show
  std::vector<std::string> unchecked;  // unsupported entries
  for (const Change& c : report.changes) {
    // A repeated path is reported and then still checked like the first.
    if (!listed.insert(c.path).second) fault(c, "listed twice");
    if (c.kind == Kind::kUnsupported && allow_unsupported) {
      unchecked.push_back(c.path);
      continue;
    }
    bool skip = false;
    // This sees only unsupported entries met so far, so it relies on the report listing a
    // directory before what lies below it.
    for (const std::string& u : unchecked) skip = skip || Below(c.path, u);
    if (skip) continue;
    auto vi = view.entries.find(c.path);
    auto bi = below.entries.find(c.path);
    const TreeEntry* v = vi == view.entries.end() ? nullptr : &vi->second;
    const TreeEntry* b = bi == below.entries.end() ? nullptr : &bi->second;
    // A deleted entry has no type in the view; its type is held against the entry below further
    // down.
    if (v != nullptr && TypeOf(*v) != c.type && c.kind != Kind::kDeleted) fault(c, "wrong type");
    if (b != nullptr && TypeOf(*b) != c.lower_type) fault(c, "wrong type below");
    if ((b == nullptr) != c.shadows.empty()) fault(c, "shadows what is not there, or not what is");
    switch (c.kind) {
      case Kind::kAdded:
        if (v == nullptr || b != nullptr) fault(c, "not only in the view");
        break;
      case Kind::kDeleted:
        if (v != nullptr || b == nullptr) fault(c, "not only below");
        if (b != nullptr && TypeOf(*b) != c.type) fault(c, "wrong type of the hidden entry");
        if (b != nullptr && b->IsDir()) hidden.push_back(c.path);
        break;
      case Kind::kType:
        if (v == nullptr || b == nullptr || TypeOf(*v) == TypeOf(*b)) fault(c, "same type");
        // With a file over a directory, the old content vanishes without being listed, as it does
        // under a deleted directory.
        if (b != nullptr && b->IsDir()) hidden.push_back(c.path);
        break;
      case Kind::kModified:
        // Different content decides this kind, whatever the metadata: a file with new data and a
        // new mode belongs here, not under kMetadata. The null tests must stay first, since they
        // guard the dereferences.
        if (v == nullptr || b == nullptr || TypeOf(*v) != TypeOf(*b) || SameContent(*v, *b)) {
          fault(c, "not another content of the same type");
        }
        break;
      case Kind::kMetadata:
        if (v == nullptr || b == nullptr || TypeOf(*v) != TypeOf(*b) || !SameContent(*v, *b) ||
            SameMetadata(view, below, *v, *b)) {
          fault(c, "not other metadata of the same content");
        }
        break;
      case Kind::kReplaced:
        // The path is not added to `hidden`, unlike a deleted directory. An old entry missing from
        // the new directory must therefore be listed itself or lie under a listed one that hides
        // it.
        if (v == nullptr || b == nullptr || !v->IsDir() || !b->IsDir()) {
          fault(c, "not a directory over a directory");
        }
        break;
      case Kind::kUnchanged:
        // Equality is the fault: a file with the flag gives true == false and passes, while a
        // whiteout with it gives true == true and fails.
        if (c.same_as_below == (c.type == EntryType::kWhiteout)) {
          fault(c, "same-as-below must be set on all but whiteouts");
        }
        if (c.type == EntryType::kWhiteout) {
          if (v != nullptr || b != nullptr) fault(c, "a whiteout that hides something");
        } else if (v == nullptr || b == nullptr || !(*v == *b) ||
                   !SameMetadata(view, below, *v, *b)) {
          fault(c, "not equal");
        }
        break;
      // Reached only without `allow_unsupported`; otherwise the loop has already moved on.
      case Kind::kUnsupported:
        fault(c, "unexpected");
        break;
    }
    if (c.same_as_below && c.kind != Kind::kUnchanged) fault(c, "same-as-below but changed");
  }
  std::set<std::string> paths;
  for (const auto& [p, e] : view.entries) paths.insert(p);
  for (const auto& [p, e] : below.entries) paths.insert(p);
  for (const std::string& p : paths) {
    if (listed.count(p) != 0) continue;
    auto vi = view.entries.find(p);
    auto bi = below.entries.find(p);
    const bool in_view = vi != view.entries.end();
    const bool in_below = bi != below.entries.end();
    bool under_hidden = false;
    for (const std::string& h : hidden) under_hidden = under_hidden || Below(p, h);
    bool skip = false;
    for (const std::string& u : unchecked) skip = skip || Below(p, u);
    if (skip) continue;
    // A hidden directory excuses only entries missing from the view. One that the view does show
    // there goes on to the checks below.
    if (under_hidden && !in_view && in_below) continue;
    if (!in_view || !in_below) {
      // Each path comes from at least one view, so here it is in exactly one of them.
      faults += p + ": not listed, " + (in_view ? "only in the view" : "only below") + "\n";
    } else if (!(vi->second == bi->second) || !SameMetadata(view, below, vi->second, bi->second)) {
      faults += p + ": not listed, differs: view " + testutil::FormatEntry(vi->second) + " below " +
                testutil::FormatEntry(bi->second) + "\n";
    }
  }
  return faults;
}

std::string CompareViews(const View& before, const View& after) {
  std::string out;
  std::set<std::string> paths;
  for (const auto& [p, e] : before.entries) paths.insert(p);
  for (const auto& [p, e] : after.entries) paths.insert(p);
  for (const std::string& p : paths) {
    auto a = before.entries.find(p);
    auto b = after.entries.find(p);
    // The first test also guards the dereferences in the branch after it.
    if (a == before.entries.end() || b == after.entries.end()) {
      out += p + (a == before.entries.end() ? ": appeared\n" : ": vanished\n");
    } else if (!(a->second == b->second) || !SameTime(before, after, p)) {
      out += p + ": " + testutil::FormatEntry(a->second) + " became " +
             testutil::FormatEntry(b->second) + "\n";
    }
  }
  return out;
}

}  // namespace orvane::layerdiff

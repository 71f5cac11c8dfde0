// The dry run of a merge: the walk and the decisions of a merge, with each
// step that would change a layer replaced by a note of what it would change.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cstring>
#include <map>

#include "internal/overlay/classify.h"
#include "internal/overlay/merge_run.h"
#include "internal/overlay/redirect.h"

namespace orvane::overlay {
namespace {

// Dir and OpaqueDir share one word, since opacity is told by a note's action instead; NotExist
// falls to "unknown" with the rest.
const char* TypeWord(FileType t) {
  switch (t) {
    case FileType::Regular:
      return "file";
    case FileType::Dir:
    case FileType::OpaqueDir:
      return "dir";
    case FileType::Symlink:
      return "link";
    case FileType::CharDevice:
      return "char";
    case FileType::BlockDevice:
      return "block";
    case FileType::NamedPipe:
      return "fifo";
    case FileType::Socket:
      return "socket";
    case FileType::Whiteout:
      return "whiteout";
    default:
      return "unknown";
  }
}

// ClassifyDtype gives Unknown for directories and character devices, which need a closer look to
// class. A note only needs a word, so both are settled here without a system call, and a whiteout
// listed as DT_CHR reads "char".
FileType TypeOfDtype(unsigned char dtype) {
  if (dtype == DT_DIR) return FileType::Dir;
  if (dtype == DT_CHR) return FileType::CharDevice;
  return ClassifyDtype(dtype);
}

// The attributes of the directory open at `fd` that a metadata sync copies
// (every name but the overlay's own); nullopt when they cannot be read.
std::optional<std::map<std::string, std::string>> SyncedAttrs(int fd) {
  std::vector<char> names(4096);
  ssize_t n;
  // ERANGE means the list outgrew the buffer: it doubles, 4096 to 8192 and on, until the call fits
  // or fails otherwise.
  while ((n = ::flistxattr(fd, names.data(), names.size())) < 0 && errno == ERANGE) {
    names.resize(names.size() * 2);
  }
  if (n < 0) {
    // A file system without attributes compares equal to a directory that has none.
    if (errno == ENOTSUP) return std::map<std::string, std::string>{};
    return std::nullopt;
  }
  std::map<std::string, std::string> out;
  std::vector<char> value(256);
  for (const char *p = names.data(), *end = p + n; p < end; p += std::strlen(p) + 1) {
    if (std::strncmp(p, "trusted.overlay.", 16) == 0) continue;
    ssize_t len;
    while ((len = ::fgetxattr(fd, p, value.data(), value.size())) < 0 && errno == ERANGE) {
      value.resize(value.size() * 2);
    }
    if (len < 0) {
      // The attribute went away between the listing and this read, so it counts as absent.
      if (errno == ENODATA) continue;
      return std::nullopt;
    }
    // The length is passed on because values may hold NUL bytes; the map's order by name makes the
    // comparison independent of listing order.
    out.emplace(p, std::string(value.data(), static_cast<size_t>(len)));
  }
  return out;
}

// Whether a metadata sync from directory `c` onto directory `b` changes
// nothing: the same owner, mode and attributes. Times are not synced.
bool SameDirMetadata(int c, int b) {
  struct stat sc, sb;
  // Whatever cannot be read counts as a difference, here and below, so the dry run notes a change
  // rather than hiding one.
  if (::fstat(c, &sc) != 0 || ::fstat(b, &sb) != 0) return false;
  // The mask keeps set-id and sticky bits with the permissions: 0755 and 01755 differ.
  if (sc.st_uid != sb.st_uid || sc.st_gid != sb.st_gid ||
      (sc.st_mode & 07777) != (sb.st_mode & 07777)) {
    return false;
  }
  auto ac = SyncedAttrs(c);
  auto ab = SyncedAttrs(b);
  return ac && ab && *ac == *ab;
}

// The bytes of the regular files in the tree of the directory open at `fd`.
uint64_t TreeBytes(int fd) {
  uint64_t total = 0;
  NameList names;
  // Unreadable directories and vanished entries add nothing, so the total can fall short. A file
  // with several names in the tree is counted once for each.
  if (!names.Read(fd, {"", ""})) return 0;
  for (size_t i = 0; i < names.size(); ++i) {
    struct stat st;
    if (::fstatat(fd, names.name(i), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (S_ISREG(st.st_mode)) {
      total += static_cast<uint64_t>(st.st_size);
    } else if (S_ISDIR(st.st_mode)) {
      sys::UniqueFd child(::openat(fd, names.name(i), kDirOpenFlags));
      if (child) total += TreeBytes(child.get());
    }
  }
  return total;
}

}  // namespace

void MergeRun::Note(const char* action, FileType type, std::string path, uint64_t bytes) {
  plan->push_back({action, TypeWord(type), path.empty() ? "." : std::move(path), "", bytes});
}

Result<Descend> MergeRun::PlanEntry(Item& e, const Plan& p) {
  const std::string rel(e.rel);
  switch (p.step) {
    case Step::kKeep:
      break;
    case Step::kRemove:
      Note("remove", e.typeB, rel);
      break;
    case Step::kWhiteout:
      // The type noted is that of the entry being hidden: B's own, or A's where B has none.
      Note("whiteout", e.typeB != FileType::NotExist ? e.typeB : e.ClassA(), rel);
      break;
    case Step::kSyncDir:
      if (e.typeB == FileType::NotExist) {
        Note("add", FileType::Dir, rel);
      } else if (auto s = apply_.OpenDirB(e);
                 !s || !SameDirMetadata(e.seen.dir_c.get(), e.seen.dir_b.get())) {
        Note("metadata", FileType::Dir, rel);
      }
      break;
    case Step::kNewDir:
      // Opaque wins when both flags are set, as when B has a file and A a directory at the name.
      Note(p.opaque ? "opaque" : p.replaces ? "replace" : "add", FileType::Dir, rel);
      break;
    case Step::kTree:
      // The walk does not descend into this tree, so its bytes are summed here, in its single
      // note.
      Note("opaque", FileType::Dir, rel, e.seen.dir_c ? TreeBytes(e.seen.dir_c.get()) : 0);
      break;
    case Step::kEntry: {
      uint64_t bytes = 0;
      if (e.typeC == FileType::Regular) {
        struct stat st;
        // The listing's type may have classed the file without a status, so one is read now; if
        // that fails, the size stays 0.
        if (e.seen.st_c) {
          bytes = static_cast<uint64_t>(e.seen.st_c->st_size);
        } else if (::fstatat(e.DirC(), e.name, &st, AT_SYMLINK_NOFOLLOW) == 0) {
          bytes = static_cast<uint64_t>(st.st_size);
        }
      }
      Note(p.replaces ? "replace" : "add", e.typeC, rel, bytes);
      break;
    }
  }
  return p.descend ? Descend::kYes : Descend::kNo;
}

Status MergeRun::PlanRoot(Frame& root) {
  if (!SameDirMetadata(root.c->get(), root.b->get())) Note("metadata", FileType::Dir, "");
  return {};
}

void MergeRun::PlanStale(const Frame& f) {
  for (size_t i = 0; i < f.b_names.size(); ++i) {
    // Only the listing is consulted, so an entry it gives no type for is noted as "unknown".
    if (!IsTempName(f.b_names.name(i))) continue;
    Note("remove", TypeOfDtype(f.b_names.type(i)), pathutil::Join(rel_, f.b_names.name(i)));
  }
}

void MergeRun::NoteRedirects() {
  for (const RedirectMove& m : moves_) {
    // A move already done needs no rename note, but its opaque marker may still be due, at the new
    // path.
    if (!m.done) plan->push_back({"rename", "dir", m.from, m.to, 0});
    if (m.opaque) plan->push_back({"opaque", "dir", m.to, "", 0});
  }
}

}  // namespace orvane::overlay

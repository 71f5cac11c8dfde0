/*
 * Loads, creates, saves and locks the writable configuration and normalises its whitelist. File
 * access starts in Place, which splits a full path into an opened root and a path inside it; later
 * opens are made relative to that descriptor. ReadBounded fetches the text, while ParseConfig and
 * MarshalConfig convert between text and record. Loading can also write: a missing file in
 * InitConfig or a blank one in LoadConfig is replaced by a fresh configuration. Loading and saving
 * take no lock themselves, so a read-modify-write needs LockConfig first, with its result kept
 * alive until the save returns.
 */
#include "internal/subcmd/writable/config.h"

#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <unordered_set>

#include "internal/subcmd/writable/logger.h"
#include "pkg/file/file.h"
#include "pkg/format/format.h"
#include "pkg/pathutil/pathutil.h"
#include "pkg/sys/fd.h"
#include "pkg/sys/inroot.h"
#include "pkg/sys/io.h"
#include "pkg/utils/space.h"
#include "pkg/utils/utils.h"

namespace orvane::subcmd::writable {
namespace {

// Drops the difference between an absent and an empty list, which the file text keeps as null and
// [].
std::vector<std::string> ListOrEmpty(const std::optional<std::vector<std::string>>& list) {
  return list ? *list : std::vector<std::string>{};
}

// A configuration path taken inside its root: the opened root, the root's
// name for messages and the path inside it.
struct InRoot {
  sys::UniqueFd root;
  std::string display;
  std::string rel;
  std::string Shown() const { return pathutil::Join(display, rel); }
};

// Works on the path text alone until the root is opened. With root "/srv/a", "/srv/a/etc/x" gives
// rel "/etc/x", while "/srv/ab/x" is refused because the character after the prefix is "b" and not
// a slash.
Result<InRoot> Place(const std::string& path, std::string_view root) {
  InRoot at;
  at.display = pathutil::Clean(root.empty() ? std::string_view("/") : root);
  std::string full = path;
  // Only the root "/" accepts a path relative to the working directory. Under another root the
  // path must already begin with the root's own text.
  if (at.display == "/" && !pathutil::IsAbs(full)) {
    auto abs = pathutil::Abs(full);
    if (!abs) return Fail(abs.error());
    full = *abs;
  }
  full = pathutil::Clean(full);
  if (at.display == "/") {
    at.rel = full;
  } else if (full == at.display) {
    at.rel = "/";
  } else if (full.size() > at.display.size() && full.starts_with(at.display) &&
             full[at.display.size()] == '/') {
    // The slash stays at the front, so rel has the same form as under the root "/".
    at.rel = full.substr(at.display.size());
  } else {
    return Fail(Error::New(format::Sprintf("%s is not inside the root directory %s", path, root)));
  }
  auto fd = sys::OpenRoot(at.display);
  if (!fd) return Fail(fd.error());
  at.root = std::move(*fd);
  return at;
}

// What a file that is not a regular one is, for messages.
std::string_view KindOf(mode_t mode) {
  switch (mode & S_IFMT) {
    case S_IFIFO:
      return "a FIFO";
    case S_IFCHR:
      return "a character device";
    case S_IFBLK:
      return "a block device";
    case S_IFSOCK:
      return "a socket";
    case S_IFLNK:
      return "a symbolic link";
    default:
      return "not a regular file";
  }
}

// The content of the regular file `at`, at most `cap` bytes. Opened without
// blocking (a FIFO must not wait for a writer) and without a controlling
// terminal; anything but a regular file, and a file above the cap, is refused
// before it is read.
Result<std::string> ReadBounded(const InRoot& at, bool follow_link, size_t cap) {
  const std::string shown = at.Shown();
  const int flags = O_RDONLY | O_NONBLOCK | O_NOCTTY | (follow_link ? 0 : O_NOFOLLOW);
  auto fd = sys::OpenInRoot(at.root.get(), at.rel, flags);
  const auto not_regular = [&](mode_t mode) {
    return Error::New(format::Sprintf("read %s: is %s, not a regular file", shown, KindOf(mode)));
  };
  struct stat st;
  if (!fd) {
    // Some objects cannot be opened for reading at all (a socket, a final
    // link refused by O_NOFOLLOW): say what is there instead.
    const int err = fd.error().Errnum();
    // O_PATH needs no read permission on the object and does not start a device or FIFO, so its
    // type can be learned even after the open failed. A regular file or directory falls through to
    // the first error, saved in err before this second open.
    auto probe = sys::OpenInRoot(at.root.get(), at.rel, O_PATH | (follow_link ? 0 : O_NOFOLLOW));
    if (probe && ::fstat(probe->get(), &st) == 0 && !S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) {
      return Fail(not_regular(st.st_mode));
    }
    return Fail(Error::Sys("open", shown, err));
  }
  if (::fstat(fd->get(), &st) != 0) {
    int err = errno;
    return Fail(Error::Sys("fstat", shown, err));
  }
  // A directory opens with O_RDONLY without complaint, so it has to be turned away here.
  if (S_ISDIR(st.st_mode)) return Fail(Error::Sys("read", shown, EISDIR));
  if (!S_ISREG(st.st_mode)) return Fail(not_regular(st.st_mode));
  const auto too_big = [&] {
    return Error::New(
        format::Sprintf("read %s: the file is larger than the limit of %d bytes", shown, cap));
  };
  // A file of exactly cap bytes passes and one byte more fails. ReadAll gets the cap as well,
  // because this size is only a snapshot.
  if (static_cast<uint64_t>(st.st_size) > cap) return Fail(too_big());
  auto read = sys::ReadAll(fd->get(), cap, static_cast<size_t>(st.st_size));
  if (!read) {
    // kTooLarge: the file grew while it was read.
    if (read.error() == sys::kTooLarge) return Fail(too_big());
    return Fail(Error::Sys("read", shown, read.error()));
  }
  return std::move(*read);
}

// The booted marker's content, when it is a small regular file.
Result<std::string> ReadMarker() {
  auto at = Place(std::string(kBootedMarker), "/");
  if (!at) return Fail(at.error());
  return ReadBounded(*at, true, 64);
}

}  // namespace

Config DefaultConfig() {
  Config c;
  c.Version = kConfigVersion;
  // The lists are made present but empty, so they are written as [] and not as null.
  c.Conf.Whitelist.emplace();
  c.Conf.OverlayDirs.emplace();
  c.Conf.OverlayAllDirs = true;
  c.Conf.ClearAfterReboot = true;
  return c;
}

Config RebuiltConfig() {
  Config c;
  c.Version = kConfigVersion;
  c.Conf.Enable = true;
  c.Conf.Booted = true;
  c.Conf.Whitelist.emplace();
  // OverlayAllDirs and ClearAfterReboot stay false here, unlike in DefaultConfig: only "/usr" is
  // listed.
  c.Conf.OverlayDirs = std::vector<std::string>{"/usr"};
  return c;
}

std::string Config::String() const {
  // Values meet their %v by position, so a new field needs its line and its argument at the same
  // place in both lists.
  return format::Sprintf(
      "Enable: %v,\nBooted: %v,\nWhitelist: %v,\nClearAfterReboot: %v,\nCleanData: %v,\n"
      "OverlayDirs: %v,\nOverlayAllDirs: %v,\n",
      Conf.Enable, Conf.Booted, ListOrEmpty(Conf.Whitelist), Conf.ClearAfterReboot, Conf.CleanData,
      ListOrEmpty(Conf.OverlayDirs), Conf.OverlayAllDirs);
}

std::string ToString(const Config& c) { return c.String(); }

std::string Config::toJSON() const {
  auto text = MarshalConfig(*this);
  return text ? *text : "{}";
}

Status Config::save(const std::string& path, std::string_view root) const {
  // Marshalled before the path is touched, and not through toJSON, whose "{}" fallback would
  // otherwise replace the stored settings.
  auto text = MarshalConfig(*this);
  if (!text) return Fail(text.error());
  auto at = Place(path, root);
  if (!at) return Fail(at.error());
  // The file's owner, mode and the links leading to it stay.
  return file::ReplaceFile(
      at->root.get(), at->display, at->rel, *text,
      {.mode = 0644, .keep_owner = true, .keep_mode = true, .keep_link = true});
}

void Config::filterWhitelist() {
  // Links are resolved before children are dropped, so a link leading into a directory kept
  // earlier is recognised as its child. An absent whitelist becomes an empty one.
  Conf.Whitelist = filterChildPaths(uniquePaths(ListOrEmpty(Conf.Whitelist)));
}

LoadedConfig LoadConfig(const std::string& path, std::string_view root, bool follow_link) {
  auto at = Place(path, root);
  // A placeholder that both branches below overwrite.
  Result<std::string> content = Fail(Error::New(""));
  if (at) {
    content = ReadBounded(*at, follow_link, kMaxConfigSize);
  } else {
    content = Fail(at.error());
  }
  if (!content) {
    logger().Warningf("Failed to read file: %v", content.error());
    return {Config{}, Fail(content.error())};
  }
  // A view into content, which must stay alive until parsing is done.
  const std::string_view text = utils::TrimSpace(*content);
  if (!text.empty()) {
    auto parsed = ParseConfig(text);
    if (!parsed) return {Config{}, Failf("failed to unmarshal json: %w", parsed.error())};
    return {std::move(*parsed), {}};
  }
  // An emptied file: a system booted with "/usr" remounted read-write says so
  // in the marker; anything else starts from the defaults.
  auto marker = ReadMarker();
  // An unreadable or missing marker counts as no remount. The comparison is exact, so "remount"
  // followed by a line feed also gives the defaults.
  Config chosen = marker && *marker == "remount" ? RebuiltConfig() : DefaultConfig();
  Status saved = chosen.save(path, root);
  // The chosen configuration is returned even when saving it failed; the status alone tells the
  // caller.
  return {std::move(chosen), std::move(saved)};
}

LoadedConfig InitConfig(const std::string& path, std::string_view root, bool follow_link) {
  auto exists = ConfigExists(path, root, follow_link);
  if (!exists) return {Config{}, Failf("failed to check file: %w", exists.error())};
  if (*exists) return LoadConfig(path, root, follow_link);
  Config def = DefaultConfig();
  Status saved = def.save(path, root);
  return {std::move(def), std::move(saved)};
}

Result<bool> ConfigExists(const std::string& path, std::string_view root, bool follow_link) {
  auto at = Place(path, root);
  if (!at) return Fail(at.error());
  // Without following, a dangling link counts as existing, since O_PATH opens the link itself;
  // when followed, it gives ENOENT and counts as missing.
  auto fd = sys::OpenInRoot(at->root.get(), at->rel, O_PATH | (follow_link ? 0 : O_NOFOLLOW));
  if (fd) return true;
  // Only ENOENT means missing. A permission error must not, or InitConfig would go on to save
  // defaults over a file it could not examine.
  if (fd.error().HasErrno(ENOENT)) return false;
  return Fail(Error::Sys("stat", at->Shown(), fd.error().Errnum()));
}

Result<sys::TreeLock> LockConfig(const std::string& path, std::string_view root, int timeout_ms) {
  auto at = Place(path, root);
  if (!at) return Fail(at.error());
  // The directory is locked because a save renames a new file into place: a lock on the old file
  // would not exclude a command that opens the new one. For "/etc/orvane-ctl/writable.json" this
  // is "/etc/orvane-ctl", which must already exist.
  const std::string dir = pathutil::Dir(at->rel);
  const std::string shown = pathutil::Join(at->display, dir);
  auto fd = sys::OpenInRoot(at->root.get(), dir, O_RDONLY | O_DIRECTORY);
  if (!fd) return Fail(Error::Sys("open", shown, fd.error().Errnum()));
  auto lock = sys::LockFd(std::move(*fd), shown, timeout_ms);
  // Only the timeout gets the friendlier text; other lock errors are returned unchanged.
  if (!lock && lock.error().HasErrno(EWOULDBLOCK)) {
    return Failf("another command is changing the configuration in %s (waited %d ms): %w", shown,
                 timeout_ms, lock.error());
  }
  return lock;
}

std::vector<std::string> uniquePaths(const std::vector<std::string>& paths) {
  std::vector<std::string> out;
  std::unordered_set<std::string> seen;
  for (const std::string& p : paths) {
    // realpath would resolve a relative entry against the working directory, so such entries are
    // skipped first.
    if (p.empty() || p[0] != '/') continue;
    char buf[PATH_MAX];
    // Resolution runs against the process's own file system view, not a configuration root, and
    // fails for a path that does not exist.
    if (::realpath(p.c_str(), buf) == nullptr) continue;
    std::string resolved = pathutil::Clean(buf);
    // insert copies the string, so moving it afterwards leaves the set intact.
    if (seen.insert(resolved).second) out.push_back(std::move(resolved));
  }
  return out;
}

// Each entry is compared only with those kept before it, so order matters: "/usr", "/usr/lib"
// gives "/usr", but "/usr/lib", "/usr" keeps both.
std::vector<std::string> filterChildPaths(const std::vector<std::string>& paths) {
  std::vector<std::string> kept;
  for (const std::string& p : utils::UniqueSliceString(paths)) {
    bool inside = false;
    for (const std::string& k : kept) {
      if (utils::IsChild(k, p)) {
        inside = true;
        break;
      }
    }
    if (!inside) kept.push_back(p);
  }
  return kept;
}

}  // namespace orvane::subcmd::writable

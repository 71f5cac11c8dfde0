// The ordered tree walk.
//
// Each directory is opened once (O_NOFOLLOW), its names read in one pass with
// getdents64 and sorted once; entries below it are reached relative to its
// descriptor. Only the directories on the current path stay open, each with
// its sorted names, so memory grows with depth times width and paths longer
// than PATH_MAX are no obstacle.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include "pkg/file/file.h"
#include "pkg/pathutil/pathutil.h"
#include "pkg/sys/fd.h"

namespace orvane::file {

Result<const struct stat*> WalkEntry::Stat() const {
  if (st != nullptr) return st;
  if (::fstatat(dir_fd, name.data(), &stat_cache, AT_SYMLINK_NOFOLLOW) != 0) {
    int err = errno;
    return Fail(Error::Sys("lstat", path, err));
  }
  return &stat_cache;
}

mode_t DirentType(unsigned char t) {
  switch (t) {
    case DT_REG:
      return S_IFREG;
    case DT_DIR:
      return S_IFDIR;
    case DT_LNK:
      return S_IFLNK;
    case DT_CHR:
      return S_IFCHR;
    case DT_BLK:
      return S_IFBLK;
    case DT_FIFO:
      return S_IFIFO;
    case DT_SOCK:
      return S_IFSOCK;
    default:
      return 0;
  }
}

namespace {

constexpr size_t kDirentBuffer = size_t{64} * 1024;

struct Child {
  std::string name;
  mode_t type;  // from the directory entry, 0 when it does not say
};

struct Level {
  sys::UniqueFd fd;
  std::vector<Child> children;
  size_t next = 0;
  size_t prefix_len = 0;  // length of "<dir path>/" in the path buffer
  int depth = 0;
};

Status ReadNames(int fd, const std::string& path, std::vector<char>& buf, std::vector<Child>& out) {
  for (;;) {
    ssize_t n = ::getdents64(fd, buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(Error::Sys("readdirent", path, errno));
    }
    if (n == 0) break;
    for (ssize_t off = 0; off < n;) {
      auto* d = reinterpret_cast<struct dirent64*>(buf.data() + off);
      off += d->d_reclen;
      const char* name = d->d_name;
      if (name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'))) continue;
      out.push_back(Child{std::string(name), DirentType(d->d_type)});
    }
  }
  std::sort(out.begin(), out.end(), [](const Child& a, const Child& b) { return a.name < b.name; });
  return {};
}

class Walker {
 public:
  Walker(int start_dir, const char* start_name, const std::string& root, const WalkFunc& fn,
         WalkOptions opts)
      : start_dir_(start_dir),
        start_name_(start_name),
        root_(root),
        fn_(fn),
        opts_(opts),
        buf_(kDirentBuffer) {}

  Status Run() {
    struct stat st;
    path_ = root_;
    if (::fstatat(start_dir_, start_name_, &st, AT_SYMLINK_NOFOLLOW) != 0) {
      Error err = Error::Sys("lstat", root_, errno);
      auto r = Report(start_dir_, start_name_, 0, 0, -1, nullptr, &err);
      if (!r) return Fail(r.error());
      return {};
    }
    std::string base = pathutil::Clean(root_);
    if (base == ".") {
      base.clear();  // children of "." are reported as bare names
    } else if (base != "/") {
      base += '/';
    }
    auto r = Visit(start_dir_, start_name_, 0, st.st_mode & S_IFMT, &st, base.size(), &base);
    if (!r) return Fail(r.error());
    if (*r == WalkAction::kStop) return {};

    while (!stack_.empty()) {
      size_t top = stack_.size() - 1;
      Level& level = stack_[top];
      if (level.next == level.children.size()) {
        stack_.pop_back();
        continue;
      }
      const Child& c = level.children[level.next++];
      path_.resize(level.prefix_len);
      path_ += c.name;
      auto res = Visit(level.fd.get(), c.name.c_str(), level.depth + 1, c.type, nullptr,
                       path_.size() + 1, nullptr);
      if (!res) return Fail(res.error());
      if (*res == WalkAction::kStop) return {};
      if (*res == WalkAction::kSkipDir && top < stack_.size() && stack_.size() == top + 1) {
        // A non-directory asked to skip: the rest of its directory goes.
        stack_[top].next = stack_[top].children.size();
      }
    }
    return {};
  }

 private:
  std::string_view Rel(int depth) const {
    if (depth == 0) return ".";
    return std::string_view(path_).substr(root_prefix_len_);
  }

  Result<WalkAction> Report(int dir_fd, const char* name, int depth, mode_t type, int fd,
                            const struct stat* st, const Error* err) {
    WalkEntry e{.path = path_,
                .rel = Rel(depth),
                .depth = depth,
                .dir_fd = dir_fd,
                .fd = fd,
                .name = name,
                .type = type,
                .st = st,
                .err = err};
    return fn_(e);
  }

  // Reports one entry and, for a directory whose names were read and that
  // is to be entered, pushes it. `prefix_len` is what the path buffer must
  // be cut to before a child's name is appended (the root passes its base
  // through `base`). Returns the callback's action; for a directory that was
  // pushed, kContinue.
  Result<WalkAction> Visit(int parent, const char* name, int depth, mode_t type,
                           const struct stat* known, size_t prefix_len, const std::string* base) {
    struct stat st;
    const struct stat* stp = known;
    bool need_stat = stp == nullptr && (opts_.stat_all || type == 0);
    if (stp == nullptr && type == S_IFDIR) need_stat = false;  // fstat of the opened fd
    if (need_stat) {
      if (::fstatat(parent, name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
        Error err = Error::Sys("lstat", path_, errno);
        return Report(parent, name, depth, 0, -1, nullptr, &err);
      }
      stp = &st;
      type = st.st_mode & S_IFMT;
    }
    if (type != S_IFDIR) return Report(parent, name, depth, type, -1, stp, nullptr);

    sys::UniqueFd fd(::openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    std::vector<Child> children;
    Status read;
    if (!fd) {
      int open_errno = errno;
      // Replaced by something else since it was listed or stat'ed: report
      // what is there now.
      if (::fstatat(parent, name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
        Error err = Error::Sys("lstat", path_, errno);
        return Report(parent, name, depth, 0, -1, nullptr, &err);
      }
      stp = &st;
      if (!S_ISDIR(st.st_mode)) {
        return Report(parent, name, depth, st.st_mode & S_IFMT, -1, stp, nullptr);
      }
      read = Fail(Error::Sys("open", path_, open_errno));
    } else {
      if (stp == nullptr) {
        if (::fstat(fd.get(), &st) != 0) {
          Error err = Error::Sys("lstat", path_, errno);
          return Report(parent, name, depth, 0, -1, nullptr, &err);
        }
        stp = &st;
      }
      read = ReadNames(fd.get(), path_, buf_, children);
    }
    auto action =
        Report(parent, name, depth, S_IFDIR, fd.get(), stp, read ? nullptr : &read.error());
    if (!action || *action != WalkAction::kContinue || !read) {
      if (action && *action == WalkAction::kSkipDir) return WalkAction::kContinue;
      return action;
    }
    if (base != nullptr) {
      path_ = *base;
      root_prefix_len_ = base->size();
      prefix_len = base->size();
    } else {
      path_ += '/';
    }
    stack_.push_back(Level{std::move(fd), std::move(children), 0, prefix_len, depth});
    return WalkAction::kContinue;
  }

  int start_dir_;
  const char* start_name_;
  const std::string& root_;
  const WalkFunc& fn_;
  WalkOptions opts_;
  std::vector<char> buf_;
  std::string path_;
  size_t root_prefix_len_ = 0;
  std::vector<Level> stack_;
};

}  // namespace

Status Walk(const std::string& root, const WalkFunc& fn, WalkOptions opts) {
  return Walker(AT_FDCWD, root.c_str(), root, fn, opts).Run();
}

Status WalkAt(int dir, const char* name, const std::string& path, const WalkFunc& fn,
              WalkOptions opts) {
  return Walker(dir, name, path, fn, opts).Run();
}

}  // namespace orvane::file

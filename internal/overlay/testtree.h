// Test helper: builds layer trees from a compact description and dumps them
// back for comparison. Used by the merger's tests only.
//
// Description, one entry per line ("#" starts a comment line); parents are
// created as plain directories on demand:
//   d PATH                 directory
//   o PATH                 opaque directory (trusted.overlay.opaque = "y")
//   f PATH [= CONTENT]     regular file
//   l PATH -> TARGET       symbolic link
//   w PATH                 whiteout (character device 0/0)
//   c PATH MAJ:MIN         character device      b PATH MAJ:MIN  block device
//   p PATH                 named pipe            s PATH          socket
//   x PATH NAME=VALUE      extended attribute on an existing entry
//   u PATH UID:GID         owner of an existing entry
//   m PATH OCTAL           permission bits of an existing entry
//
// Dump lists every entry below the root in byte order of paths, one line
// each: the type letter and the path, then only what differs from the
// defaults (mode 0644 for files, 0755 for directories, 0644 for nodes,
// owner 0:0, no attributes): " mOCTAL", " uUID:GID", " x{a=b,c=d}" (sorted,
// the opaque marker shown by the type letter "o" instead), then the content
// " =TEXT", link target " -> TARGET" or device " MAJ:MIN".
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

namespace orvane::testtree {

inline void MkdirAll(const std::string& path) {
  std::string cur;
  std::stringstream ss(path);
  std::string part;
  if (!path.empty() && path[0] == '/') cur = "";
  while (std::getline(ss, part, '/')) {
    if (part.empty()) continue;
    cur += "/" + part;
    if (::mkdir(cur.c_str(), 0755) == 0) ::chmod(cur.c_str(), 0755);
  }
}

inline std::string Parent(const std::string& p) {
  auto slash = p.rfind('/');
  return slash == std::string::npos ? "." : p.substr(0, slash);
}

inline void MakeSocket(const std::string& path) {
  // Bound from inside the parent directory so long paths work too.
  int cwd = ::open(".", O_PATH | O_DIRECTORY | O_CLOEXEC);
  ASSERT_EQ(::chdir(Parent(path).c_str()), 0) << path;
  std::string name = path.substr(path.rfind('/') + 1);
  int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  struct sockaddr_un addr {};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, name.data(), name.size());
  int r = ::bind(fd, reinterpret_cast<sockaddr*>(&addr),
                 static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name.size() + 1));
  int err = errno;
  ::close(fd);
  (void)::fchdir(cwd);
  ::close(cwd);
  ASSERT_EQ(r, 0) << path << ": " << std::strerror(err);
  ::chmod(path.c_str(), 0644);
}

/// Builds the described entries below `root` (created if missing).
inline void Build(const std::string& root, const std::string& description) {
  MkdirAll(root);
  std::stringstream lines(description);
  std::string line;
  while (std::getline(lines, line)) {
    std::stringstream ls(line);
    std::string kind, rel;
    if (!(ls >> kind) || kind[0] == '#') continue;
    ASSERT_TRUE(static_cast<bool>(ls >> rel)) << line;
    std::string rest;
    std::getline(ls, rest);
    if (!rest.empty() && rest[0] == ' ') rest.erase(0, 1);
    std::string path = root + "/" + rel;
    if (kind != "x" && kind != "u" && kind != "m") MkdirAll(Parent(path));
    int r = 0;
    if (kind == "d" || kind == "o") {
      MkdirAll(path);
      if (kind == "o") r = ::lsetxattr(path.c_str(), "trusted.overlay.opaque", "y", 1, 0);
    } else if (kind == "f") {
      std::string content = rest.rfind("= ", 0) == 0 ? rest.substr(2) : rest == "=" ? "" : rest;
      int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
      ASSERT_GE(fd, 0) << path;
      ASSERT_EQ(::write(fd, content.data(), content.size()), static_cast<ssize_t>(content.size()));
      ::close(fd);
      r = ::chmod(path.c_str(), 0644);
    } else if (kind == "l") {
      ASSERT_EQ(rest.rfind("-> ", 0), 0u) << line;
      r = ::symlink(rest.substr(3).c_str(), path.c_str());
    } else if (kind == "w" || kind == "c" || kind == "b") {
      unsigned maj = 0, min = 0;
      if (kind != "w") {
        ASSERT_EQ(std::sscanf(rest.c_str(), "%u:%u", &maj, &min), 2) << line;
      }
      r = ::mknod(path.c_str(), (kind == "b" ? S_IFBLK : S_IFCHR) | 0644, makedev(maj, min));
      if (r == 0) r = ::chmod(path.c_str(), 0644);
    } else if (kind == "p") {
      r = ::mkfifo(path.c_str(), 0644);
      if (r == 0) r = ::chmod(path.c_str(), 0644);
    } else if (kind == "s") {
      MakeSocket(path);
    } else if (kind == "x") {
      auto eq = rest.find('=');
      ASSERT_NE(eq, std::string::npos) << line;
      std::string name = rest.substr(0, eq), value = rest.substr(eq + 1);
      r = ::lsetxattr(path.c_str(), name.c_str(), value.data(), value.size(), 0);
    } else if (kind == "u") {
      unsigned uid = 0, gid = 0;
      ASSERT_EQ(std::sscanf(rest.c_str(), "%u:%u", &uid, &gid), 2) << line;
      r = ::lchown(path.c_str(), uid, gid);
    } else if (kind == "m") {
      r = ::chmod(path.c_str(), static_cast<mode_t>(std::stoul(rest, nullptr, 8)));
    } else {
      FAIL() << "unknown entry kind in: " << line;
    }
    ASSERT_EQ(r, 0) << line << ": " << std::strerror(errno);
  }
}

inline std::string Xattrs(const std::string& path) {
  char names[4096];
  ssize_t n = ::llistxattr(path.c_str(), names, sizeof(names));
  std::vector<std::string> out;
  for (ssize_t i = 0; i < n; i += static_cast<ssize_t>(std::strlen(names + i)) + 1) {
    std::string name = names + i;
    if (name == "trusted.overlay.opaque" || name.rfind("security.", 0) == 0) continue;
    char value[4096];
    ssize_t v = ::lgetxattr(path.c_str(), name.c_str(), value, sizeof(value));
    out.push_back(name + "=" + std::string(value, v < 0 ? 0 : static_cast<size_t>(v)));
  }
  std::sort(out.begin(), out.end());
  std::string s;
  for (const auto& x : out) s += (s.empty() ? "" : ",") + x;
  return s;
}

inline void DumpInto(const std::string& root, const std::string& rel,
                     std::vector<std::string>& out) {
  std::string dir = rel.empty() ? root : root + "/" + rel;
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return;
  std::vector<std::string> names;
  while (dirent* e = ::readdir(d)) {
    std::string n = e->d_name;
    if (n != "." && n != "..") names.push_back(n);
  }
  ::closedir(d);
  std::sort(names.begin(), names.end());
  for (const auto& n : names) {
    std::string r = rel.empty() ? n : rel + "/" + n;
    std::string p = root + "/" + r;
    struct stat st;
    if (::lstat(p.c_str(), &st) != 0) continue;
    std::string line;
    mode_t def = 0644;
    std::string tail;
    char buf[4096];
    switch (st.st_mode & S_IFMT) {
      case S_IFDIR: {
        char v[8];
        ssize_t len = ::lgetxattr(p.c_str(), "trusted.overlay.opaque", v, sizeof(v));
        line = (len == 1 && (v[0] == 'y' || v[0] == 'Y')) ? "o " : "d ";
        def = 0755;
        break;
      }
      case S_IFREG: {
        line = "f ";
        int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
        ssize_t len = fd >= 0 ? ::read(fd, buf, sizeof(buf)) : -1;
        if (fd >= 0) ::close(fd);
        if (len > 0) tail = " =" + std::string(buf, static_cast<size_t>(len));
        break;
      }
      case S_IFLNK: {
        line = "l ";
        ssize_t len = ::readlink(p.c_str(), buf, sizeof(buf));
        tail = " -> " + std::string(buf, len < 0 ? 0 : static_cast<size_t>(len));
        def = 0777;
        break;
      }
      case S_IFCHR:
        if (major(st.st_rdev) == 0 && minor(st.st_rdev) == 0) {
          line = "w ";
        } else {
          line = "c ";
          tail = " " + std::to_string(major(st.st_rdev)) + ":" + std::to_string(minor(st.st_rdev));
        }
        break;
      case S_IFBLK:
        line = "b ";
        tail = " " + std::to_string(major(st.st_rdev)) + ":" + std::to_string(minor(st.st_rdev));
        break;
      case S_IFIFO:
        line = "p ";
        break;
      case S_IFSOCK:
        line = "s ";
        break;
      default:
        line = "? ";
        break;
    }
    line += r;
    if ((st.st_mode & 07777) != def) {
      char m[16];
      std::snprintf(m, sizeof(m), " m%04o", st.st_mode & 07777);
      line += m;
    }
    if (st.st_uid != 0 || st.st_gid != 0) {
      line += " u" + std::to_string(st.st_uid) + ":" + std::to_string(st.st_gid);
    }
    std::string x = Xattrs(p);
    if (!x.empty()) line += " x{" + x + "}";
    out.push_back(line + tail);
    if (S_ISDIR(st.st_mode)) DumpInto(root, r, out);
  }
}

/// The tree below `root` in the format described above, one line per entry,
/// each ending in "\n"; "" for an empty or missing tree.
inline std::string Dump(const std::string& root) {
  std::vector<std::string> lines;
  DumpInto(root, "", lines);
  std::string s;
  for (const auto& l : lines) s += l + "\n";
  return s;
}

/// The description syntax normalised for comparison with Dump: leading blanks
/// removed from each line, blank lines dropped.
inline std::string Lines(const std::string& text) {
  std::stringstream ss(text);
  std::string line, out;
  while (std::getline(ss, line)) {
    size_t start = line.find_first_not_of(" \t");
    if (start == std::string::npos) continue;
    out += line.substr(start) + "\n";
  }
  return out;
}

}  // namespace orvane::testtree

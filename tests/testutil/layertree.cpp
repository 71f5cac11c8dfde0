/*
 * Turns a textual or in-memory description of a directory tree into files on disk, and turns a
 * tree on disk back into the same text. Text goes through Tokenize, ParseLine and ParseListed to
 * become TreeEntry values; BuildTree creates nodes from them with BuildOne, while ReadTree
 * collects such values by walking the disk with ReadDir. Both sides meet in FormatTree, so parsing
 * and reading must normalise entries alike: same hash, same zeroed modes, same path order.
 * Failures are reported through ADD_FAILURE and work mostly goes on, so one run can report
 * several. Parents must exist before children, and default ACLs are applied after every node is
 * made.
 */
#include "tests/testutil/layertree.h"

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
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <set>
#include <tuple>

#include "pkg/sys/fd.h"

namespace orvane::testutil {
namespace {

constexpr const char kOpaqueName[] = "trusted.overlay.opaque";
constexpr const char kOverlayPrefix[] = "trusted.overlay.";
constexpr const char kDefaultAclName[] = "system.posix_acl_default";

// Reads errno at the time of the call, so it has to run right after the failing call, before
// anything else can change errno.
std::string Errno(const std::string& what, const std::string& path) {
  return what + " " + path + ": " + std::strerror(errno);
}

// ---------------------------------------------------------------------------
// Quoting

bool NeedsQuotes(std::string_view s) {
  // An empty string printed bare would leave no token at all, so an empty link target would be
  // lost when the line is read back.
  if (s.empty()) return true;
  // A bare '=' would make Tokenize treat a path or argument as a NAME=VALUE pair, and a bare space
  // would split it in two.
  for (unsigned char c : s) {
    if (c <= ' ' || c >= 0x7f || c == '"' || c == '\\' || c == '=' || c == '#') return true;
  }
  return s == "->";
}

// Writes a form that Tokenize decodes to the same bytes. Iterating as unsigned char matters: a
// byte such as 0xc3 must print as \xc3, whereas a negative char would be widened to a long run of
// f digits.
std::string Quote(std::string_view s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (c < ' ' || c >= 0x7f) {
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\x%02x", c);
          out += buf;
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  return out + "\"";
}

std::string MaybeQuote(std::string_view s) { return NeedsQuotes(s) ? Quote(s) : std::string(s); }

// One blank-separated piece of a line. For user.x="a b" the text becomes user.x=a b, eq is 6 and
// quoted is false, because the quote starts after the name.
struct Token {
  std::string text;               // with quotes removed and escapes decoded
  size_t eq = std::string::npos;  // first '=' outside quotes, in `text`
  bool quoted = false;            // began with a quote: never a NAME=VALUE pair
};

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Splits one line into tokens; false on an unterminated quote or a bad escape.
bool Tokenize(std::string_view line, std::vector<Token>* out) {
  size_t i = 0;
  while (true) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
    if (i >= line.size()) return true;
    Token t;
    t.quoted = line[i] == '"';
    // Quoted and bare stretches that touch form one token, so only a blank outside quotes ends it.
    while (i < line.size() && line[i] != ' ' && line[i] != '\t') {
      if (line[i] != '"') {
        // The position is taken in the decoded text, not in the line, since escapes make the two
        // differ. Later '=' characters belong to the value, and those inside quotes do not reach
        // this branch.
        if (line[i] == '=' && t.eq == std::string::npos) t.eq = t.text.size();
        t.text += line[i++];
        continue;
      }
      ++i;
      while (true) {
        if (i >= line.size()) return false;
        char c = line[i++];
        if (c == '"') break;
        if (c != '\\') {
          t.text += c;
          continue;
        }
        if (i >= line.size()) return false;
        char e = line[i++];
        switch (e) {
          case 'n':
            t.text += '\n';
            break;
          case 't':
            t.text += '\t';
            break;
          case '0':
            t.text += '\0';
            break;
          case '\\':
            t.text += '\\';
            break;
          case '"':
            t.text += '"';
            break;
          case 'x': {
            // i already points past the 'x', so two more characters must remain. Exactly two are
            // consumed: \x41b gives the byte 0x41 followed by a plain b.
            if (i + 2 > line.size()) return false;
            int hi = HexDigit(line[i]), lo = HexDigit(line[i + 1]);
            if (hi < 0 || lo < 0) return false;
            t.text += static_cast<char>(hi * 16 + lo);
            i += 2;
            break;
          }
          default:
            return false;
        }
      }
    }
    out->push_back(std::move(t));
  }
}

// Accepts the string only if strtoul consumes it to the end. With base 8, "0755" gives 493, while
// "12a" and "8" are refused.
bool ParseUnsigned(const std::string& s, int base, unsigned long* out) {
  if (s.empty()) return false;
  char* end = nullptr;
  // strtoul reports overflow through errno and leaves it untouched on success, so a stale value
  // would look like a failure.
  errno = 0;
  *out = std::strtoul(s.c_str(), &end, base);
  return errno == 0 && end && *end == '\0';
}

// Splits at the first colon: "8:0" gives 8 and 0. "1:2:3" fails because "2:3" is not a number, and
// a missing half fails as an empty string. On failure *a may already have been written.
bool ParsePair(const std::string& s, unsigned long* a, unsigned long* b) {
  size_t colon = s.find(':');
  if (colon == std::string::npos) return false;
  return ParseUnsigned(s.substr(0, colon), 10, a) && ParseUnsigned(s.substr(colon + 1), 10, b);
}

// "/etc/conf.d/" becomes "etc/conf.d", and "/" becomes empty, which ParseLine rejects. Slashes
// inside the path are left as they are.
std::string CleanRelative(std::string p) {
  while (!p.empty() && p.front() == '/') p.erase(p.begin());
  while (!p.empty() && p.back() == '/') p.pop_back();
  return p;
}

// With `whiteout_metadata`, whiteouts get a mode and an owner as other nodes
// do; otherwise both are 0.
bool ParseLine(std::string_view line, bool whiteout_metadata, TreeEntry* e, std::string* why) {
  std::vector<Token> tokens;
  if (!Tokenize(line, &tokens)) {
    *why = "unterminated quote or bad escape";
    return false;
  }
  if (tokens.size() < 2 || tokens[0].text.size() != 1) {
    *why = "expected <kind> <path>";
    return false;
  }
  const std::string kinds = "fdolpcbsw";
  if (kinds.find(tokens[0].text[0]) == std::string::npos) {
    *why = "unknown kind " + tokens[0].text;
    return false;
  }
  // The enumerators are the kind letters themselves, so the cast is valid once the letter has been
  // found in the list above. A new kind has to be added in both places.
  e->kind = static_cast<EntryKind>(tokens[0].text[0]);
  e->path = CleanRelative(tokens[1].text);
  if (e->path.empty()) {
    *why = "empty path";
    return false;
  }
  bool have_mode = false;
  // Arguments are gathered first and interpreted after the loop, so they may stand before, between
  // or after the NAME=VALUE pairs.
  std::vector<std::string> positional;
  for (size_t i = 2; i < tokens.size(); ++i) {
    const Token& t = tokens[i];
    // A token that begins with a quote is an argument even when it holds '=': f a "x=1" gives the
    // file the content x=1.
    if (t.quoted || t.eq == std::string::npos) {
      positional.push_back(t.text);
      continue;
    }
    std::string key = t.text.substr(0, t.eq);
    std::string value = t.text.substr(t.eq + 1);
    unsigned long a = 0, b = 0;
    if (key == "mode") {
      // Modes are octal and limited to the twelve permission and special bits, so mode=4755 passes
      // and mode=10000 is refused.
      if (!ParseUnsigned(value, 8, &a) || a > 07777) {
        *why = "bad mode " + value;
        return false;
      }
      e->mode = static_cast<unsigned>(a);
      have_mode = true;
    } else if (key == "owner") {
      if (!ParsePair(value, &a, &b)) {
        *why = "bad owner " + value;
        return false;
      }
      e->uid = static_cast<uid_t>(a);
      e->gid = static_cast<gid_t>(b);
    } else if (key.find('.') != std::string::npos) {
      // The dot tells an attribute name from a misspelled option. If a name is given twice, the
      // last value stays.
      e->xattrs[key] = value;
    } else {
      *why = "unknown key " + key;
      return false;
    }
  }
  // The arrow is decoration for links only. With any other kind it counts as an ordinary argument.
  if (!positional.empty() && positional[0] == "->" && e->kind == EntryKind::kSymlink) {
    positional.erase(positional.begin());
  }
  // The number of arguments the kind accepts; it is compared with what was found after the switch.
  size_t want = 0;
  switch (e->kind) {
    case EntryKind::kFile:
      want = positional.empty() ? 0 : 1;
      if (want) e->data = positional[0];
      // Size and hash are set even without content, so an empty file matches what ReadAll computes
      // for one on disk.
      e->size = e->data.size();
      e->hash = ContentHash(e->data);
      break;
    case EntryKind::kSymlink:
      want = 1;
      if (positional.empty()) {
        *why = "symbolic link without target";
        return false;
      }
      e->data = positional[0];
      break;
    case EntryKind::kCharDev:
    case EntryKind::kBlockDev: {
      want = 1;
      unsigned long ma = 0, mi = 0;
      if (positional.empty() || !ParsePair(positional[0], &ma, &mi)) {
        *why = "device without MAJOR:MINOR";
        return false;
      }
      e->major = static_cast<unsigned>(ma);
      e->minor = static_cast<unsigned>(mi);
      break;
    }
    default:
      break;
  }
  // The list cannot be empty here: kinds that need an argument have already returned without one,
  // and a file with none wants 0. For f a "x" "y" the message names y.
  if (positional.size() != want) {
    *why = "unexpected argument " + positional.back();
    return false;
  }
  if (!have_mode) e->mode = e->IsDir() ? 0755 : 0644;
  // Drops even an explicit mode, because ReadDir reports 0 for links as well and the two sides
  // have to compare equal.
  if (e->kind == EntryKind::kSymlink) e->mode = 0;
  if (e->kind == EntryKind::kWhiteout && !whiteout_metadata) {
    e->mode = 0;
    e->uid = 0;
    e->gid = 0;
  }
  return true;
}

// Byte order puts a directory before its contents, since a prefix sorts before longer strings. The
// contents need not follow directly: "a-b" falls between "a" and "a/b", because '-' is below '/'.
void SortByPath(std::vector<TreeEntry>* entries) {
  std::stable_sort(entries->begin(), entries->end(),
                   [](const TreeEntry& a, const TreeEntry& b) { return a.path < b.path; });
}

// ---------------------------------------------------------------------------
// Building

bool ReadAll(int fd, uint64_t* size, uint64_t* hash, std::string* head) {
  // Continues the hash across reads, starting from the hash of nothing. The steps in the loop must
  // stay the same as in ContentHash, or described and read files would no longer match.
  uint64_t h = ContentHash("");
  char buf[65536];
  *size = 0;
  head->clear();
  while (true) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (n == 0) break;
    for (ssize_t i = 0; i < n; ++i) {
      h ^= static_cast<unsigned char>(buf[i]);
      h *= 0x100000001b3ULL;
    }
    if (*size < kInlineContent + 1) {
      // Keeps at most 65 bytes, one more than is shown whole. With reads of 40 and then 60 bytes,
      // the second adds min(60, 65 - 40) = 25. *size must still be the count before this read, so
      // it is raised afterwards.
      head->append(buf, std::min<size_t>(static_cast<size_t>(n), kInlineContent + 1 - *size));
    }
    *size += static_cast<uint64_t>(n);
  }
  *hash = h;
  return true;
}

// A write may take fewer bytes than asked, so the written part is cut off and the loop continues
// with the rest.
bool WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

bool MakeSocket(const std::string& path) {
  // Bind through the parent's descriptor so that deep trees stay within the
  // 108 bytes of a socket address.
  std::string parent = path.substr(0, path.rfind('/'));
  std::string name = path.substr(path.rfind('/') + 1);
  sys::UniqueFd dir(open(parent.c_str(), O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!dir) return false;
  sys::UniqueFd sock(socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!sock) return false;
  // The kernel resolves this path through the open directory, so its length depends on the last
  // name and not on the depth. It needs /proc to be mounted.
  std::string via = "/proc/self/fd/" + std::to_string(dir.get()) + "/" + name;
  struct sockaddr_un addr {};
  addr.sun_family = AF_UNIX;
  // Equality is refused too, because the terminating zero needs a byte. errno is set by hand since
  // BuildOne prints it as the reason.
  if (via.size() >= sizeof addr.sun_path) {
    errno = ENAMETOOLONG;
    return false;
  }
  std::memcpy(addr.sun_path, via.c_str(), via.size() + 1);
  // bind creates the node in the file system, and the node remains after the descriptor is closed.
  return bind(sock.get(), reinterpret_cast<struct sockaddr*>(&addr), sizeof addr) == 0;
}

// Creates one node, then gives it its owner, mode and attributes in that order. The parent must
// exist and the path must not. If creation fails the rest is skipped, whereas a later failure is
// reported and the next step still runs.
void BuildOne(const std::string& root, const TreeEntry& e) {
  std::string path = root + "/" + e.path;
  bool ok = true;
  switch (e.kind) {
    case EntryKind::kFile: {
      sys::UniqueFd fd(
          open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
      ok = fd && WriteAll(fd.get(), e.data);
      break;
    }
    case EntryKind::kDir:
    case EntryKind::kOpaqueDir:
      ok = mkdir(path.c_str(), 0700) == 0;
      break;
    case EntryKind::kSymlink:
      ok = symlink(e.data.c_str(), path.c_str()) == 0;
      break;
    case EntryKind::kFifo:
      ok = mknod(path.c_str(), S_IFIFO | 0600, 0) == 0;
      break;
    case EntryKind::kCharDev:
      ok = mknod(path.c_str(), S_IFCHR | 0600, makedev(e.major, e.minor)) == 0;
      break;
    case EntryKind::kBlockDev:
      ok = mknod(path.c_str(), S_IFBLK | 0600, makedev(e.major, e.minor)) == 0;
      break;
    case EntryKind::kSocket:
      ok = MakeSocket(path);
      break;
    case EntryKind::kWhiteout:
      ok = mknod(path.c_str(), S_IFCHR | 0644, makedev(0, 0)) == 0;
      break;
  }
  if (!ok) {
    ADD_FAILURE() << Errno("creating", path);
    return;
  }
  // Whiteouts parsed without their metadata keep what mknod gave them.
  if (e.kind == EntryKind::kWhiteout && e.mode == 0) return;
  // Owner before mode: a change of owner clears the set-user-ID bit. A user
  // other than root cannot give entries away: for one, the default owner
  // means the user.
  bool default_owner = e.uid == 0 && e.gid == 0;
  // Root also applies the default 0:0, which matters below a set-group-ID directory, where new
  // entries inherit the group. An explicit owner is attempted for other users too and fails the
  // test if it is refused.
  if (!(default_owner && geteuid() != 0) && lchown(path.c_str(), e.uid, e.gid) != 0) {
    ADD_FAILURE() << Errno("lchown", path);
  }
  // chmod follows symbolic links, so calling it on one would change the target instead.
  if (e.kind != EntryKind::kSymlink && chmod(path.c_str(), e.mode) != 0) {
    ADD_FAILURE() << Errno("chmod", path);
  }
  for (const auto& [name, value] : e.xattrs) {
    // Default ACLs come last (SetDefaultAcls), so that nothing created
    // below inherits from them.
    if (name == kDefaultAclName) continue;
    if (lsetxattr(path.c_str(), name.c_str(), value.data(), value.size(), 0) != 0) {
      ADD_FAILURE() << Errno("lsetxattr " + name, path);
    }
  }
  // The marker is not in xattrs for this kind, so it is written separately, with the one-byte
  // value that ReadDir looks for.
  if (e.kind == EntryKind::kOpaqueDir && lsetxattr(path.c_str(), kOpaqueName, "y", 1, 0) != 0) {
    ADD_FAILURE() << Errno("setting the opaque marker on", path);
  }
}

// ---------------------------------------------------------------------------
// Reading

std::map<std::string, std::string> ReadXattrs(const std::string& path) {
  std::map<std::string, std::string> out;
  std::string names;
  // Asks for the size, then fetches the list. If it grew in between, the second call fails with
  // ERANGE and both are repeated.
  while (true) {
    ssize_t n = llistxattr(path.c_str(), nullptr, 0);
    if (n < 0) {
      // File systems without extended attributes yield an empty map and no test failure.
      if (errno != ENOTSUP && errno != ENODATA) ADD_FAILURE() << Errno("llistxattr", path);
      return out;
    }
    names.resize(static_cast<size_t>(n));
    n = llistxattr(path.c_str(), names.data(), names.size());
    if (n >= 0) {
      names.resize(static_cast<size_t>(n));
      break;
    }
    if (errno != ERANGE) {
      ADD_FAILURE() << Errno("llistxattr", path);
      return out;
    }
  }
  // The list is a run of zero-terminated names. For "user.a" and "user.b" it is 14 bytes long, and
  // pos goes 0, 7, 14.
  for (size_t pos = 0; pos < names.size();) {
    std::string name(names.c_str() + pos);
    pos += name.size() + 1;
    std::string value;
    while (true) {
      ssize_t n = lgetxattr(path.c_str(), name.c_str(), nullptr, 0);
      // An attribute whose value cannot be read, for instance because it was just removed, is left
      // out without failing the test.
      if (n < 0) break;
      value.resize(static_cast<size_t>(n));
      n = lgetxattr(path.c_str(), name.c_str(), value.data(), value.size());
      if (n >= 0) {
        value.resize(static_cast<size_t>(n));
        out[name] = value;
        break;
      }
      if (errno != ERANGE) break;
    }
  }
  return out;
}

// Appends the entries of one directory, each subdirectory directly followed by its own contents.
// rel is empty for the root, which gets no entry itself.
void ReadDir(const std::string& root, const std::string& rel, const ReadOptions& options,
             std::vector<TreeEntry>* out) {
  std::string dir_path = rel.empty() ? root : root + "/" + rel;
  sys::UniqueFd fd(open(dir_path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) {
    ADD_FAILURE() << Errno("opening directory", dir_path);
    return;
  }
  // The stream takes over the descriptor, so it is released from fd first; otherwise it would be
  // closed twice.
  sys::UniqueDir dir(fdopendir(fd.release()));
  std::vector<std::string> names;
  while (struct dirent* d = readdir(dir.get())) {
    if (std::strcmp(d->d_name, ".") == 0 || std::strcmp(d->d_name, "..") == 0) continue;
    names.emplace_back(d->d_name);
  }
  std::sort(names.begin(), names.end());
  for (const std::string& name : names) {
    TreeEntry e;
    e.path = rel.empty() ? name : rel + "/" + name;
    std::string path = root + "/" + e.path;
    struct stat st {};
    if (lstat(path.c_str(), &st) != 0) {
      if (errno != ENOENT) ADD_FAILURE() << Errno("lstat", path);
      continue;
    }
    e.mode = st.st_mode & 07777;
    e.uid = st.st_uid;
    e.gid = st.st_gid;
    switch (st.st_mode & S_IFMT) {
      case S_IFREG: {
        e.kind = EntryKind::kFile;
        sys::UniqueFd f(open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
        std::string head;
        if (!f || !ReadAll(f.get(), &e.size, &e.hash, &head)) {
          ADD_FAILURE() << Errno("reading", path);
        }
        // A longer file leaves data empty instead of holding a fragment; FormatEntry then prints
        // size and hash.
        if (e.size <= kInlineContent) e.data = head;
        break;
      }
      case S_IFDIR:
        e.kind = EntryKind::kDir;
        break;
      case S_IFLNK: {
        e.kind = EntryKind::kSymlink;
        e.mode = 0;
        // readlink adds no terminating zero and returns the length, so the buffer is cut to that
        // length afterwards.
        std::string target(static_cast<size_t>(st.st_size) + 1, '\0');
        ssize_t n = readlink(path.c_str(), target.data(), target.size());
        if (n < 0) {
          ADD_FAILURE() << Errno("readlink", path);
          n = 0;
        }
        target.resize(static_cast<size_t>(n));
        e.data = target;
        break;
      }
      case S_IFIFO:
        e.kind = EntryKind::kFifo;
        break;
      case S_IFSOCK:
        e.kind = EntryKind::kSocket;
        break;
      case S_IFCHR:
      case S_IFBLK:
        e.kind = S_ISCHR(st.st_mode) ? EntryKind::kCharDev : EntryKind::kBlockDev;
        // major and minor are function-like macros here, so they expand only before a parenthesis
        // and leave the fields of the same names alone.
        e.major = major(st.st_rdev);
        e.minor = minor(st.st_rdev);
        // Device number 0:0 marks a whiteout only on a character device; a block device 0:0 stays
        // a block device.
        if (S_ISCHR(st.st_mode) && st.st_rdev == 0) {
          e.kind = EntryKind::kWhiteout;
          if (!options.whiteout_metadata) {
            e.mode = 0;
            e.uid = 0;
            e.gid = 0;
          }
          e.major = 0;
          e.minor = 0;
        }
        break;
      default:
        ADD_FAILURE() << "unknown file type at " << path;
        continue;
    }
    if (e.kind == EntryKind::kWhiteout && options.drop_whiteouts) continue;
    if (e.kind != EntryKind::kWhiteout) e.xattrs = ReadXattrs(path);
    if (e.kind == EntryKind::kDir && options.opaque_as_kind) {
      auto it = e.xattrs.find(kOpaqueName);
      // Only the exact value "y" changes the kind. The marker is then erased, so that the entry
      // equals one parsed from an o line, which has no such attribute.
      if (it != e.xattrs.end() && it->second == "y") {
        e.kind = EntryKind::kOpaqueDir;
        e.xattrs.erase(it);
      }
    }
    // This must come after the opaque check: the marker has the same prefix, and removing it
    // earlier would turn every opaque directory into a plain one.
    if (options.drop_overlay_xattrs) {
      std::erase_if(e.xattrs, [](const auto& kv) { return kv.first.starts_with(kOverlayPrefix); });
    }
    // Both values are saved before e is moved from. They are copies, not references into *out,
    // because the recursion can reallocate that vector.
    bool is_dir = e.IsDir();
    std::string child = e.path;
    out->push_back(std::move(e));
    if (is_dir) ReadDir(root, child, options, out);
  }
}

}  // namespace

TreeEntry TreeEntry::File(std::string path, std::string content, unsigned mode) {
  TreeEntry e;
  e.kind = EntryKind::kFile;
  e.path = std::move(path);
  // Size and hash are computed before content is moved into data, which leaves it unspecified.
  e.size = content.size();
  e.hash = ContentHash(content);
  e.data = std::move(content);
  e.mode = mode;
  return e;
}

bool operator==(const TreeEntry& a, const TreeEntry& b) {
  // Contents are compared by size and hash: `data` may hold the whole content
  // on one side and nothing on the other.
  bool same_data = a.kind == EntryKind::kFile || a.data == b.data;
  return a.kind == b.kind && a.path == b.path && same_data && a.size == b.size &&
         a.hash == b.hash && a.mode == b.mode && a.uid == b.uid && a.gid == b.gid &&
         a.major == b.major && a.minor == b.minor && a.xattrs == b.xattrs;
}

uint64_t ContentHash(std::string_view bytes) {
  uint64_t h = 0xcbf29ce484222325ULL;
  for (unsigned char c : bytes) {
    h ^= c;
    h *= 0x100000001b3ULL;
  }
  return h;
}

std::string FormatEntry(const TreeEntry& e, const FormatOptions& format) {
  std::string line(1, static_cast<char>(e.kind));
  line += " " + MaybeQuote(e.path);
  char buf[64];
  switch (e.kind) {
    case EntryKind::kFile:
      if (format.brief && e.size == 0) break;
      // The second condition catches entries whose data is not the whole content, such as one with
      // only size and hash filled in.
      if (e.size <= kInlineContent && e.data.size() == e.size) {
        // Content is quoted without exception, so text such as a=b reads back as content and not
        // as an option.
        line += " " + Quote(e.data);
      } else {
        std::snprintf(buf, sizeof buf, " size=%llu hash=%016llx",
                      static_cast<unsigned long long>(e.size),
                      static_cast<unsigned long long>(e.hash));
        line += buf;
      }
      break;
    case EntryKind::kSymlink:
      line += " -> " + MaybeQuote(e.data);
      break;
    case EntryKind::kCharDev:
    case EntryKind::kBlockDev:
      line += " " + std::to_string(e.major) + ":" + std::to_string(e.minor);
      break;
    case EntryKind::kWhiteout:
      // The full form ends here, so the mode, owner and attributes of a whiteout are not printed
      // even if the entry holds them.
      if (!format.brief) return line;
      break;
    default:
      break;
  }
  bool default_mode = e.mode == (e.IsDir() ? 0755u : 0644u);
  if (e.kind != EntryKind::kSymlink && !(format.brief && default_mode)) {
    std::snprintf(buf, sizeof buf, " mode=%04o", e.mode);
    line += buf;
  }
  if (!(format.brief && e.uid == 0 && e.gid == 0)) {
    line += " owner=" + std::to_string(e.uid) + ":" + std::to_string(e.gid);
  }
  // The map iterates in name order, so the output does not depend on the order in which the file
  // system lists attributes.
  for (const auto& [name, value] : e.xattrs) line += " " + MaybeQuote(name) + "=" + Quote(value);
  return line;
}

std::string FormatTree(const std::vector<TreeEntry>& entries, const FormatOptions& format) {
  std::string out;
  for (const TreeEntry& e : entries) out += FormatEntry(e, format) + "\n";
  return out;
}

namespace {

// The entries a description lists, in its order; `seen` gets their paths.
std::vector<TreeEntry> ParseListed(std::string_view text, bool whiteout_metadata,
                                   std::set<std::string>* seen) {
  std::vector<TreeEntry> entries;
  size_t line_no = 0;
  while (!text.empty()) {
    size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    // A last line without a newline is still handled: the view becomes empty and the loop ends
    // after it.
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    // Counted before blank and comment lines are skipped, so the number in a message matches the
    // description as written.
    ++line_no;
    size_t first = line.find_first_not_of(" \t");
    if (first == std::string_view::npos || line[first] == '#') continue;
    TreeEntry e;
    std::string why;
    if (!ParseLine(line, whiteout_metadata, &e, &why)) {
      ADD_FAILURE() << "tree description line " << line_no << " (" << line << "): " << why;
      continue;
    }
    // The first entry for a path wins, and the repeated one is dropped after failing the test.
    if (!seen->insert(e.path).second) {
      ADD_FAILURE() << "tree description line " << line_no << ": " << e.path << " given twice";
      continue;
    }
    entries.push_back(std::move(e));
  }
  return entries;
}

// ParseTree, with whiteouts' metadata or without.
std::vector<TreeEntry> ParseWithParents(std::string_view text, bool whiteout_metadata) {
  std::set<std::string> seen;
  std::vector<TreeEntry> entries = ParseListed(text, whiteout_metadata, &seen);
  // Parents the description leaves out.
  std::vector<TreeEntry> parents;
  // For a/b/c this visits "a", then "a/b". As seen already holds every listed path, a parent
  // listed further down is not added twice. New ones go into a separate vector, because growing
  // entries would invalidate this loop.
  for (const TreeEntry& e : entries) {
    for (size_t slash = e.path.find('/'); slash != std::string::npos;
         slash = e.path.find('/', slash + 1)) {
      std::string parent = e.path.substr(0, slash);
      if (seen.insert(parent).second) {
        TreeEntry d;
        d.kind = EntryKind::kDir;
        d.path = parent;
        d.mode = 0755;
        parents.push_back(d);
      }
    }
  }
  entries.insert(entries.end(), parents.begin(), parents.end());
  SortByPath(&entries);
  return entries;
}

}  // namespace

std::vector<TreeEntry> ParseTree(std::string_view text) { return ParseWithParents(text, false); }

std::string CanonicalTree(std::string_view text) { return FormatTree(ParseTree(text)); }

std::string BriefTree(std::string_view text) {
  return FormatTree(ParseWithParents(text, true), FormatOptions{.brief = true});
}

void BuildTree(const std::string& root, const std::vector<TreeEntry>& entries) {
  // mkdir is subject to the umask, hence the chmod. A root that exists already keeps its mode.
  if (mkdir(root.c_str(), 0755) == 0) {
    if (chmod(root.c_str(), 0755) != 0) ADD_FAILURE() << Errno("chmod", root);
  } else if (errno != EEXIST) {
    ADD_FAILURE() << Errno("mkdir", root);
    return;
  }
  std::vector<TreeEntry> sorted = entries;
  SortByPath(&sorted);
  // Paths already handled, which saves an lstat per parent. A parent is recorded even when
  // creating it failed, so that failure is reported once and not for each child.
  std::set<std::string> made;
  for (const TreeEntry& e : sorted) {
    // Parents the list leaves out, as plain 0755 directories.
    for (size_t slash = e.path.find('/'); slash != std::string::npos;
         slash = e.path.find('/', slash + 1)) {
      std::string parent = e.path.substr(0, slash);
      if (made.count(parent)) continue;
      struct stat st {};
      // lstat counts whatever has that name as present, a symbolic link included, so nothing is
      // created over it.
      if (lstat((root + "/" + parent).c_str(), &st) != 0) {
        TreeEntry d;
        d.kind = EntryKind::kDir;
        d.path = parent;
        d.mode = 0755;
        BuildOne(root, d);
      }
      made.insert(parent);
    }
    BuildOne(root, e);
    made.insert(e.path);
  }
  // A second pass over the whole list, since a default ACL set during the first would be inherited
  // by entries created later below that directory.
  for (const TreeEntry& e : sorted) {
    auto it = e.xattrs.find(kDefaultAclName);
    if (it == e.xattrs.end()) continue;
    std::string path = root + "/" + e.path;
    if (lsetxattr(path.c_str(), it->first.c_str(), it->second.data(), it->second.size(), 0) != 0) {
      ADD_FAILURE() << Errno("lsetxattr " + it->first, path);
    }
  }
}

void BuildTree(const std::string& root, std::string_view text) {
  // Parents left out are made as they are needed, and may exist already (a
  // mount point, a tree built before).
  std::set<std::string> seen;
  // Passing true gives whiteouts without a stated mode 0644, so BuildOne sets mode and owner on
  // them. Entries from ParseTree carry 0 there and keep what mknod made.
  BuildTree(root, ParseListed(text, true, &seen));
}

std::vector<TreeEntry> ReadTree(const std::string& root, const ReadOptions& options) {
  std::vector<TreeEntry> out;
  ReadDir(root, "", options, &out);
  // Needed although ReadDir sorts names: the walk yields "a", "a/b", "a-b", while the order of
  // whole paths is "a", "a-b", "a/b".
  SortByPath(&out);
  return out;
}

std::string DumpTree(const std::string& root, const ReadOptions& options) {
  return FormatTree(ReadTree(root, options));
}

std::string BriefDump(const std::string& root, const ReadOptions& options) {
  ReadOptions with_whiteouts = options;
  // Overrides the caller's choice, because BriefTree parses with whiteout metadata and the two
  // texts are meant to be compared.
  with_whiteouts.whiteout_metadata = true;
  return FormatTree(ReadTree(root, with_whiteouts), FormatOptions{.brief = true});
}

void ClearTree(const std::string& root) {
  std::error_code ec;
  for (const auto& child : std::filesystem::directory_iterator(root, ec)) {
    std::error_code rm_ec;
    // remove_all deletes a symbolic link itself and not its target. A separate error code per
    // child lets the loop go on after a failure.
    std::filesystem::remove_all(child.path(), rm_ec);
    if (rm_ec) ADD_FAILURE() << "removing " << child.path() << ": " << rm_ec.message();
  }
  if (ec) ADD_FAILURE() << "listing " << root << ": " << ec.message();
}

}  // namespace orvane::testutil

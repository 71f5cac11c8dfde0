#include "tests/merge_oracle/generator.h"

#include <algorithm>
#include <map>
#include <set>
#include <utility>

namespace orvane::oracle {
namespace {

using testutil::EntryKind;
using testutil::TreeEntry;

// splitmix64: small, fast, and the same sequence on every platform.
class Rng {
 public:
  explicit Rng(uint64_t seed) : state_(seed) {}
  uint64_t Next() {
    uint64_t z = (state_ += 0x9e3779b97f4a7c15ULL);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    return z ^ (z >> 31);
  }
  /// Uniform in [0, n).
  size_t Below(size_t n) { return n == 0 ? 0 : static_cast<size_t>(Next() % n); }
  /// Uniform in [lo, hi].
  size_t Between(size_t lo, size_t hi) { return lo + Below(hi - lo + 1); }
  /// True with probability percent/100.
  bool Chance(unsigned percent) { return Below(100) < percent; }
  template <class T, size_t N>
  const T& Pick(const T (&items)[N]) {
    return items[Below(N)];
  }

 private:
  uint64_t state_;
};

constexpr const char* kNames[] = {"a", "b", "c", "d", "e", "f", "g", "h", "etc", "x.conf", ".hid"};
// Rarer names: a space, non-ASCII bytes, a leading dash; and (below) names of
// 200 and 255 bytes.
constexpr const char* kOddNames[] = {"with space", "\xc3\xbc-utf8", "-dash", "\x01\x7f"};

constexpr std::pair<uid_t, gid_t> kOwners[] = {{0, 0},      {0, 0},         {0, 0},    {1000, 1000},
                                               {1000, 100}, {65534, 65534}, {4242, 0}, {0, 4242}};
constexpr unsigned kFileModes[] = {0644, 0644,  0644,  0600,  0755,  0444,
                                   0000, 04755, 02755, 06711, 01644, 04700};
constexpr unsigned kDirModes[] = {0755, 0755, 0755, 0700, 0775, 01777, 02775, 0555, 0000};
constexpr unsigned kNodeModes[] = {0644, 0600, 0666, 0620, 0000};
constexpr unsigned kSocketModes[] = {0755, 0777, 0700, 0640};
constexpr std::pair<unsigned, unsigned> kCharDevs[] = {
    {1, 3}, {4, 64}, {10, 200}, {0, 256}, {259, 300}, {4095, 1048575}, {0, 1}};
constexpr std::pair<unsigned, unsigned> kBlockDevs[] = {{8, 0}, {7, 1}, {259, 3}, {0, 0}, {8, 300}};
constexpr const char* kLinkTargets[] = {"a", "../b", "/etc/passwd", "c/d/e", "dangling",
                                        ".", "..",   "x y",         "/"};
constexpr const char* kUserAttrs[] = {"user.a", "user.b", "user.mime_type"};
constexpr const char* kTrustedAttrs[] = {"trusted.t", "trusted.ima"};

// A POSIX access or default ACL in its attribute form: version 2, then
// (tag, permissions, id) entries sorted by tag: owner rwx, user 1000 r--,
// group r-x, mask r-x, others r--.
std::string Acl(unsigned named_perm) {
  std::string v;
  auto put16 = [&](unsigned x) {
    v += static_cast<char>(x & 0xff);
    v += static_cast<char>((x >> 8) & 0xff);
  };
  auto put32 = [&](uint32_t x) {
    put16(x & 0xffff);
    put16(x >> 16);
  };
  put32(2);
  const uint32_t kNoId = 0xffffffff;
  const struct {
    unsigned tag, perm;
    uint32_t id;
  } entries[] = {{0x01, 7, kNoId},
                 {0x02, named_perm, 1000},
                 {0x04, 5, kNoId},
                 {0x10, 5, kNoId},
                 {0x20, 4, kNoId}};
  for (const auto& e : entries) {
    put16(e.tag);
    put16(e.perm);
    put32(e.id);
  }
  return v;
}

// Default ACLs on directories of the random trees: entries the merger
// creates in such a directory of B must end with exactly C's ACLs (see
// MergeOracleCases.CreatedEntriesDoNotInheritDefaultAcls).
constexpr bool kDefaultAcls = true;

struct LayerState {
  std::vector<TreeEntry> entries;
  std::map<std::string, EntryKind> kinds;                    // path -> kind
  std::map<std::string, std::vector<std::string>> children;  // dir -> names
};

class Generator {
 public:
  Generator(uint64_t seed, bool three) : rng_(seed * 2 + (three ? 1 : 0)), three_(three) {
    deep_ = rng_.Chance(15);
    max_depth_ = deep_ ? 12 : 4;
  }

  Layers Run() {
    Layers out;
    out.three = three_;
    for (int layer = three_ ? 0 : 1; layer < 3; ++layer) {
      // Now and then a layer stays empty.
      if (!rng_.Chance(4)) GenDir(layer, "", 0);
    }
    out.a = std::move(layers_[0].entries);
    out.b = std::move(layers_[1].entries);
    out.c = std::move(layers_[2].entries);
    return out;
  }

 private:
  std::string Value() {
    switch (rng_.Below(5)) {
      case 0:
        return "";
      case 1:
        return std::string("\x00\x01\xff", 3);
      default:
        return "v" + std::to_string(rng_.Below(4));
    }
  }

  std::string Content() {
    size_t roll = rng_.Below(100);
    size_t len = roll < 10   ? 0
                 : roll < 60 ? rng_.Between(1, 40)
                 : roll < 95 ? rng_.Between(41, 300)
                 : roll < 99 ? rng_.Between(1000, 90000)
                             : rng_.Between(1 << 20, 3 << 20);
    std::string s(len, '\0');
    bool text = rng_.Chance(50);
    for (char& c : s) {
      c = static_cast<char>(text ? 'a' + rng_.Below(26) : rng_.Below(256));
    }
    return s;
  }

  std::string Name(EntryKind kind) {
    if (rng_.Chance(4)) {
      // A long name only where the kernel allows it (a socket name must fit
      // an address).
      if (kind != EntryKind::kSocket && rng_.Chance(30)) {
        return std::string(rng_.Chance(50) ? 255 : 200, 'n');
      }
      return rng_.Pick(kOddNames);
    }
    return rng_.Pick(kNames);
  }

  EntryKind RandomKind(int layer, int depth) {
    bool can_dir = depth < max_depth_;
    // Weights: dir, file, symlink, fifo, chr, blk, socket, whiteout, opaque.
    unsigned w[9] = {can_dir ? (deep_ && depth >= 2 ? 60u : 28u) : 0u,
                     30,
                     8,
                     3,
                     3,
                     2,
                     3,
                     layer == 0 ? 1u : 12u,
                     can_dir ? (layer == 0 ? 1u : 7u) : 0u};
    const EntryKind kinds[9] = {EntryKind::kDir,    EntryKind::kFile,     EntryKind::kSymlink,
                                EntryKind::kFifo,   EntryKind::kCharDev,  EntryKind::kBlockDev,
                                EntryKind::kSocket, EntryKind::kWhiteout, EntryKind::kOpaqueDir};
    unsigned total = 0;
    for (unsigned x : w) total += x;
    size_t roll = rng_.Below(total);
    for (int i = 0; i < 9; ++i) {
      if (roll < w[i]) return kinds[i];
      roll -= w[i];
    }
    return EntryKind::kFile;
  }

  void Decorate(TreeEntry* e) {
    auto [uid, gid] = rng_.Pick(kOwners);
    e->uid = uid;
    e->gid = gid;
    switch (e->kind) {
      case EntryKind::kFile: {
        e->mode = rng_.Pick(kFileModes);
        std::string content = Content();
        e->size = content.size();
        e->hash = testutil::ContentHash(content);
        e->data = std::move(content);
        break;
      }
      case EntryKind::kDir:
      case EntryKind::kOpaqueDir:
        e->mode = rng_.Pick(kDirModes);
        break;
      case EntryKind::kSymlink:
        e->mode = 0;
        e->data = rng_.Chance(5) ? std::string(300, 't') : rng_.Pick(kLinkTargets);
        break;
      case EntryKind::kCharDev:
        e->mode = rng_.Pick(kNodeModes);
        std::tie(e->major, e->minor) = rng_.Pick(kCharDevs);
        break;
      case EntryKind::kBlockDev:
        e->mode = rng_.Pick(kNodeModes);
        std::tie(e->major, e->minor) = rng_.Pick(kBlockDevs);
        break;
      case EntryKind::kFifo:
        e->mode = rng_.Pick(kNodeModes);
        break;
      case EntryKind::kSocket:
        e->mode = rng_.Pick(kSocketModes);
        break;
      case EntryKind::kWhiteout:
        e->uid = 0;
        e->gid = 0;
        return;
    }
    // User attributes only where Linux allows them: regular files and
    // directories. Trusted ones on anything.
    bool user_ok = e->kind == EntryKind::kFile || e->IsDir();
    if (user_ok && rng_.Chance(30)) {
      for (size_t n = rng_.Between(1, 2); n > 0; --n) e->xattrs[rng_.Pick(kUserAttrs)] = Value();
    }
    if (rng_.Chance(15)) e->xattrs[rng_.Pick(kTrustedAttrs)] = Value();
    // Access ACLs on files and directories, default ACLs on directories
    // (which the kernel hands down to entries created inside them).
    if (user_ok && rng_.Chance(6)) e->xattrs["system.posix_acl_access"] = Acl(4);
    if (kDefaultAcls && e->IsDir() && rng_.Chance(8)) {
      e->xattrs["system.posix_acl_default"] = Acl(6);
    }
  }

  // Fills directory `dir` (relative, "" for the root) of `layer`.
  void GenDir(int layer, const std::string& dir, int depth) {
    // Names the layers below hold in this directory, with their kinds.
    std::map<std::string, EntryKind> below;
    for (int l = 0; l < layer; ++l) {
      auto it = layers_[l].children.find(dir);
      if (it == layers_[l].children.end()) continue;
      for (const std::string& name : it->second) {
        below[name] = layers_[l].kinds[dir.empty() ? name : dir + "/" + name];
      }
    }
    size_t count = depth == 0            ? rng_.Between(5, 14)
                   : deep_ && depth >= 2 ? rng_.Between(1, 2)
                   : depth == 1          ? rng_.Between(1, 7)
                   : depth == 2          ? rng_.Between(0, 4)
                                         : rng_.Between(0, 2);
    std::set<std::string> used;
    for (size_t i = 0; i < count; ++i) {
      EntryKind kind = RandomKind(layer, depth);
      std::string name;
      if (!below.empty() && rng_.Chance(75)) {
        auto it = below.begin();
        std::advance(it, static_cast<long>(rng_.Below(below.size())));
        name = it->first;
        // Often the same type as below, so directories merge over several
        // layers; otherwise a type change.
        bool below_dir = it->second == EntryKind::kDir || it->second == EntryKind::kOpaqueDir;
        if (rng_.Chance(50) && !(below_dir && depth >= max_depth_) &&
            it->second != EntryKind::kWhiteout) {
          kind = below_dir && layer > 0 && rng_.Chance(15) ? EntryKind::kOpaqueDir
                 : below_dir                               ? EntryKind::kDir
                                                           : it->second;
        }
      } else {
        name = Name(kind);
      }
      if (kind == EntryKind::kSocket && name.size() > 100) kind = EntryKind::kFile;
      if (!used.insert(name).second) continue;
      TreeEntry e;
      e.kind = kind;
      e.path = dir.empty() ? name : dir + "/" + name;
      Decorate(&e);
      LayerState& st = layers_[layer];
      st.kinds[e.path] = kind;
      st.children[dir].push_back(name);
      std::string path = e.path;
      st.entries.push_back(std::move(e));
      if (kind == EntryKind::kDir || kind == EntryKind::kOpaqueDir) {
        GenDir(layer, path, depth + 1);
      }
    }
  }

  Rng rng_;
  bool three_;
  bool deep_ = false;
  int max_depth_ = 4;
  LayerState layers_[3];
};

}  // namespace

Layers GenerateLayers(uint64_t seed, bool three) { return Generator(seed, three).Run(); }

std::string FormatLayers(const Layers& layers) {
  auto sorted = [](std::vector<TreeEntry> entries) {
    std::stable_sort(entries.begin(), entries.end(),
                     [](const TreeEntry& x, const TreeEntry& y) { return x.path < y.path; });
    return testutil::FormatTree(entries);
  };
  std::string out;
  if (layers.three) out += "# layer A\n" + sorted(layers.a);
  out += "# layer B\n" + sorted(layers.b);
  out += "# layer C\n" + sorted(layers.c);
  return out;
}

}  // namespace orvane::oracle

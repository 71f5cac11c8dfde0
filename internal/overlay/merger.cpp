/*
 * Parses the merge mode, builds a Merger from layer paths, and classifies one path within a layer.
 * NewMerger stores absolute paths and the mode without opening a layer. getFileSizeType later
 * picks one of those stored roots, walks down from it by directory descriptors, and hands the last
 * name to ClassifyEntry. Failures come back as Result errors, while a path with nothing there is
 * an ordinary SizeType of NotExist and size 0.
 */
#include "internal/overlay/merger.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cctype>
#include <string_view>
#include <vector>

#include "internal/overlay/classify.h"
#include "internal/overlay/look.h"
#include "internal/overlay/primitives.h"
#include "pkg/format/split.h"
#include "pkg/pathutil/pathutil.h"
#include "pkg/sys/fd.h"

namespace orvane::overlay {

Result<MergeMode> ParseMergeMode(std::string_view text) {
  std::string lower(text);
  // std::tolower is undefined for negative values other than EOF, so a byte above 127 must pass
  // through unsigned char first.
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (lower == "link") return MergeMode::HardLink;
  if (lower == "copy") return MergeMode::Copy;
  if (lower == "move") return MergeMode::Move;
  return Failf("invalid merge mode: %s, available modes: link, copy, move", text);
}

Result<Merger> NewMerger(std::string_view layerA, std::string_view layerB, std::string_view layerC,
                         MergeMode mode) {
  // MergeMode::None, the default in MergeOptions, is refused here too, so a Merger returned from
  // this function has one of the three working modes.
  if (mode != MergeMode::HardLink && mode != MergeMode::Copy && mode != MergeMode::Move) {
    return Failf("invalid merge mode: %s", mode);
  }
  Merger m;
  // An empty layerA_ marks a two-layer merge; getFileSizeType relies on that when it decides
  // whether B needs the opaque check.
  if (!layerA.empty()) {
    auto abs = pathutil::Abs(layerA);
    if (!abs) return Failf("failed to get absolute path for %s: %w", layerA, abs.error());
    m.layerA_ = std::move(*abs);
  }
  if (layerB.empty()) return Fail(Error::New("layerB is empty"));
  auto b = pathutil::Abs(layerB);
  if (!b) return Failf("failed to get absolute path for %s: %w", layerB, b.error());
  m.layerB_ = std::move(*b);
  if (layerC.empty()) return Fail(Error::New("layerC is empty"));
  auto c = pathutil::Abs(layerC);
  if (!c) return Failf("failed to get absolute path for %s: %w", layerC, c.error());
  m.layerC_ = std::move(*c);
  m.options_.Mode = mode;
  return m;
}

Result<SizeType> Merger::getFileSizeType(std::string_view path, int layer) const {
  const std::string& root = layer == kLayerA ? layerA_ : layer == kLayerB ? layerB_ : layerC_;
  // An opaque directory hides what lies in the layers beneath it, so in B the marker matters only
  // when there is an A.
  bool check_opaque = layer == kLayerC || (layer == kLayerB && !layerA_.empty());
  std::string clean = pathutil::Clean(path);
  auto fail = [&](int err) -> Result<SizeType> {
    return Failf("failed to get file type for %s: %w", clean, Error::Sys("lstat", clean, err));
  };

  // The parent chain is resolved one directory at a time without following
  // a symbolic link, from the layer's root when the path lies below it (the
  // root itself is taken as named), else from the file-system root.
  std::string rel;
  sys::UniqueFd dir;
  std::string_view below;
  bool under = false;
  if (!root.empty() && pathutil::IsWithin(root, clean)) {
    // With root "/a/b", the path "/a/b/c/d" gives "c/d". Root "/" already ends in the separator,
    // so only one character is dropped there.
    below = clean == root ? std::string_view(".")
                          : std::string_view(clean).substr(root == "/" ? 1 : root.size() + 1);
    under = true;
  }
  if (under) {
    rel = std::string(below);
    dir.Reset(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!dir) {
      if (errno == ENOENT || errno == ENOTDIR) return SizeType{};
      return fail(errno);
    }
  } else {
    rel = clean;
    dir.Reset(::open(pathutil::IsAbs(clean) ? "/" : ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!dir) return fail(errno);
    while (!rel.empty() && rel.front() == '/') rel.erase(0, 1);
  }
  std::string base = rel;
  // There is no last name to look up below dir when the path is the layer's root (".") or the
  // file-system root (empty after the slashes are stripped).
  bool is_root = rel == "." || rel.empty();
  if (!is_root) {
    const size_t slash = rel.rfind('/');
    if (slash != std::string::npos) {
      // For "x/y/z" this opens x, then y relative to x, and leaves dir at y with base "z".
      for (std::string_view part : format::Split(std::string_view(rel).substr(0, slash), '/')) {
        const std::string comp(part);
        sys::UniqueFd next(::openat(dir.get(), comp.c_str(), kDirOpenFlags));
        if (!next) {
          // A missing parent, or a symbolic link or other non-directory where a
          // parent should be: nothing is there.
          if (errno == ENOENT || errno == ENOTDIR || errno == ELOOP) return SizeType{};
          return fail(errno);
        }
        dir = std::move(next);
      }
      base = rel.substr(slash + 1);
    }
  }
  // The walk's own classifier; the layer's root is looked at as named.
  std::optional<struct stat> st;
  sys::UniqueFd opened;
  auto type = is_root ? ClassifyEntry(AT_FDCWD, clean.c_str(), {.opaque = check_opaque}, st, opened,
                                      {clean, ""})
                      : ClassifyEntry(dir.get(), base.c_str(), {.opaque = check_opaque}, st, opened,
                                      {clean, ""});
  if (!type) return Fail(type.error());
  SizeType out;
  out.type = *type;
  if (st) out.size = SizeOf(*st);
  return out;
}

}  // namespace orvane::overlay

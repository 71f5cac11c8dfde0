// Absolute paths built only when a message needs them.
#pragma once

#include <string>
#include <string_view>

#include "pkg/pathutil/pathutil.h"

namespace orvane::overlay {

/// A layer root and a path below it; formats (%s) as the two joined. Debug
/// lines skipped by the level test and calls that succeed never build it.
struct LazyPath {
  std::string_view root;
  std::string_view rel;

  std::string str() const { return pathutil::Join(root, rel); }
};
inline std::string ToString(const LazyPath& p) { return p.str(); }

}  // namespace orvane::overlay

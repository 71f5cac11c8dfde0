// Seeded generator of random overlay layer trees for the merge oracle.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "tests/testutil/layertree.h"

namespace orvane::oracle {

/// Three layer trees: A (bottom, empty in a two-layer case), B and C (top).
struct Layers {
  bool three = true;
  std::vector<testutil::TreeEntry> a, b, c;
};

/// The layers for `seed`; the same seed always gives the same trees. Layers
/// share names, so entries of C land on entries of B and A of the same or of
/// another type; directories nest (deeply for some seeds); entries carry
/// random modes (set-user-ID included), owners, user and trusted attributes.
/// B and C hold whiteouts and opaque directories. Two-layer cases leave A
/// empty.
Layers GenerateLayers(uint64_t seed, bool three);

/// The layers in the tree description language, each after a "# layer X"
/// header line.
std::string FormatLayers(const Layers& layers);

}  // namespace orvane::oracle

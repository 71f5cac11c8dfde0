/*
 * Compares paths as text and removes repeated strings from a list.
 */
#include <string>
#include <unordered_set>

#include "pkg/pathutil/pathutil.h"
#include "pkg/utils/utils.h"

namespace orvane::utils {

bool IsChild(std::string_view parent, std::string_view child) {
  return pathutil::IsWithin(parent, child) && pathutil::Clean(parent) != pathutil::Clean(child);
}

std::vector<std::string> UniqueSliceString(const std::vector<std::string>& list) {
  std::vector<std::string> out;
  // The views refer to the strings in `list`, which stays unchanged during the call, so no string
  // is copied just for the lookup.
  std::unordered_set<std::string_view> seen;
  out.reserve(list.size());
  for (const std::string& s : list) {
    if (seen.insert(s).second) out.push_back(s);
  }
  return out;
}

}  // namespace orvane::utils

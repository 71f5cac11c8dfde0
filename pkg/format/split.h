// Cutting a text into the fields between separators.
#pragma once

#include <string_view>
#include <vector>

namespace orvane::format {

/// The fields of `s` between occurrences of `sep`, in order, empty ones
/// included: "a,,b" gives "a", "", "b"; "" gives one empty field. The views
/// point into `s`.
std::vector<std::string_view> Split(std::string_view s, char sep);

}  // namespace orvane::format

// White space as the program's text rules define it: the ASCII white-space
// characters and, in UTF-8 text, the other Unicode white-space code points.
// Invalid UTF-8 bytes are never white space.
#pragma once

#include <string_view>
#include <vector>

namespace orvane::utils {

/// True for the white-space code points (tab, line feed, vertical tab, form
/// feed, carriage return, space, U+0085, U+00A0, U+1680, U+2000..U+200A,
/// U+2028, U+2029, U+202F, U+205F, U+3000).
bool IsSpaceRune(char32_t r);

/// `s` without white space at either end.
std::string_view TrimSpace(std::string_view s);

/// The fields of `s` between runs of white space; none when `s` is blank.
std::vector<std::string_view> Fields(std::string_view s);

}  // namespace orvane::utils

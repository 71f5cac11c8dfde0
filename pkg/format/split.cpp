/*
 * Cuts text into views and trims it without copying, so results are valid only as long as the
 * caller's text; Join alone builds a new string. Lines and the one-character Split both end in the
 * general Split.
 */
#include "pkg/format/split.h"

namespace orvane::format {

std::vector<std::string_view> Split(std::string_view s, char sep) {
  // The view of the local `sep` is needed only during the call; the fields point into `s`.
  return Split(s, std::string_view(&sep, 1));
}

// `sep` must not be empty, or find would match at `start` each time and `start` would not move.
std::vector<std::string_view> Split(std::string_view s, std::string_view sep) {
  std::vector<std::string_view> out;
  for (size_t start = 0;;) {
    const size_t end = s.find(sep, start);
    if (end == std::string_view::npos) {
      // After a trailing separator `start` equals s.size(), where substr still yields an empty
      // field.
      out.push_back(s.substr(start));
      return out;
    }
    out.push_back(s.substr(start, end - start));
    start = end + sep.size();
  }
}

std::vector<std::string_view> SplitEscaped(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  size_t start = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\\') {
      ++i;  // the escaped character (a lone backslash at the end stays)
    } else if (s[i] == sep) {
      out.push_back(s.substr(start, i - start));
      start = i + 1;
    }
  }
  out.push_back(s.substr(start));
  return out;
}

std::vector<std::string_view> Lines(std::string_view text, char end) {
  // Split would give one empty field here, but an empty text has no lines.
  if (text.empty()) return {};
  // Drops one `end` only: "a\n\n" becomes "a\n" and gives "a" and "".
  if (text.ends_with(end)) text.remove_suffix(1);
  return Split(text, end);
}

std::string Join(const std::vector<std::string>& fields, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < fields.size(); ++i) {
    if (i > 0) out += sep;
    out += fields[i];
  }
  return out;
}

std::string_view TrimLeft(std::string_view s, std::string_view chars) {
  const size_t b = s.find_first_not_of(chars);
  return b == std::string_view::npos ? std::string_view() : s.substr(b);
}

std::string_view TrimRight(std::string_view s, std::string_view chars) {
  const size_t e = s.find_last_not_of(chars);
  return e == std::string_view::npos ? std::string_view() : s.substr(0, e + 1);
}

}  // namespace orvane::format

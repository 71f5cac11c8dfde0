/*
 * Classifies white space and uses that to trim and split UTF-8 text. Both loops decode forward
 * from the start and step by each code point's width, so multi-byte characters are not cut. The
 * results are views into the argument and must not outlive its text.
 */
#include "pkg/utils/space.h"

#include <cstdint>

#include "pkg/format/utf8.h"

namespace orvane::utils {
namespace {

// The code point at s[i] and its length; an invalid byte is no white space.
char32_t Decode(std::string_view s, size_t i, size_t& width) {
  const format::Rune r = format::DecodeRune(s, i);
  width = r.len;
  return r.value == format::kInvalidRune ? char32_t{0xFFFD} : static_cast<char32_t>(r.value);
}

}  // namespace

bool IsSpaceRune(char32_t r) {
  switch (r) {
    case '\t':
    case '\n':
    case '\v':
    case '\f':
    case '\r':
    case ' ':
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return r >= 0x2000 && r <= 0x200A;
  }
}

std::string_view TrimSpace(std::string_view s) {
  size_t start = std::string_view::npos, end = 0;
  for (size_t i = 0; i < s.size();) {
    size_t w;
    char32_t r = Decode(s, i, w);
    if (!IsSpaceRune(r)) {
      if (start == std::string_view::npos) start = i;
      // Moves on with each visible character: " a b " ends with start 1 and end 4, giving "a b"
      // with its inner space.
      end = i + w;
    }
    i += w;
  }
  if (start == std::string_view::npos) return s.substr(0, 0);
  return s.substr(start, end - start);
}

std::vector<std::string_view> Fields(std::string_view s) {
  std::vector<std::string_view> out;
  size_t start = std::string_view::npos;
  for (size_t i = 0; i < s.size();) {
    size_t w;
    char32_t r = Decode(s, i, w);
    if (IsSpaceRune(r)) {
      if (start != std::string_view::npos) {
        out.push_back(s.substr(start, i - start));
        start = std::string_view::npos;
      }
    } else if (start == std::string_view::npos) {
      start = i;
    }
    i += w;
  }
  // A field that runs to the end of the text has no white space after it to close it in the loop.
  if (start != std::string_view::npos) out.push_back(s.substr(start));
  return out;
}

}  // namespace orvane::utils

/*
 * Trims and splits text at Unicode white space while walking it as UTF-8. Both functions step
 * through the input with the same decoder, which reports a code point and how many bytes to
 * advance, and return views into the caller's text, so that text must outlive the results.
 */
#include "pkg/utils/space.h"

#include <cstdint>

namespace orvane::utils {
namespace {

// Not a white-space code point, so broken bytes are kept as text.
constexpr char32_t kInvalid = 0xFFFD;

// Decodes the UTF-8 sequence at the front of `s`; an invalid, overlong or
// truncated sequence counts as one byte of kInvalid.
char32_t decode(std::string_view s, size_t& width) {
  auto b = [&](size_t i) { return static_cast<uint8_t>(s[i]); };
  // `s` must not be empty; the callers decode only while i < s.size().
  uint8_t c0 = b(0);
  width = 1;
  if (c0 < 0x80) return c0;
  // The bounds test comes first, so a sequence cut off by the end of the text is never read past
  // it.
  auto cont = [&](size_t i) { return i < s.size() && (b(i) & 0xC0) == 0x80; };
  // Starting at 0xC2 leaves out 0xC0 and 0xC1, which could only begin overlong forms. C2 A0 gives
  // 2 << 6 | 0x20 = 0xA0, the no-break space.
  if (c0 >= 0xC2 && c0 <= 0xDF && cont(1)) {
    width = 2;
    return (char32_t{c0} & 0x1F) << 6 | (b(1) & 0x3F);
  }
  if (c0 >= 0xE0 && c0 <= 0xEF && cont(1) && cont(2)) {
    char32_t r = (char32_t{c0} & 0x0F) << 12 | (char32_t{b(1)} & 0x3F) << 6 | (b(2) & 0x3F);
    // Refuses overlong forms and surrogates; `width` is still 1, so decoding resumes at the next
    // byte.
    if (r < 0x800 || (r >= 0xD800 && r <= 0xDFFF)) return kInvalid;
    width = 3;
    return r;
  }
  if (c0 >= 0xF0 && c0 <= 0xF4 && cont(1) && cont(2) && cont(3)) {
    char32_t r = (char32_t{c0} & 0x07) << 18 | (char32_t{b(1)} & 0x3F) << 12 |
                 (char32_t{b(2)} & 0x3F) << 6 | (b(3) & 0x3F);
    if (r < 0x10000 || r > 0x10FFFF) return kInvalid;
    width = 4;
    return r;
  }
  return kInvalid;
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
    char32_t r = decode(s.substr(i), w);
    if (!IsSpaceRune(r)) {
      if (start == std::string_view::npos) start = i;
      // Moves past each non-space character, so it ends up behind the last one: " a b " gives
      // start 1 and end 4, hence "a b".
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
    char32_t r = decode(s.substr(i), w);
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
  // A field that runs to the end of the text has no space after it to close it.
  if (start != std::string_view::npos) out.push_back(s.substr(start));
  return out;
}

}  // namespace orvane::utils

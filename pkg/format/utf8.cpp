/*
 * Decodes one sequence by taking its length from the lead byte and adding six bits per
 * continuation byte, then checking the range.
 */
#include "pkg/format/utf8.h"

namespace orvane::format {

Rune DecodeRune(std::string_view s, size_t i) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) return {b0, 1};
  int need;
  int32_t cp;
  int32_t min;
  if ((b0 & 0xE0) == 0xC0) {
    need = 1, cp = b0 & 0x1F, min = 0x80;
  } else if ((b0 & 0xF0) == 0xE0) {
    need = 2, cp = b0 & 0x0F, min = 0x800;
  } else if ((b0 & 0xF8) == 0xF0) {
    need = 3, cp = b0 & 0x07, min = 0x10000;
  } else {
    return {kInvalidRune, 1};
  }
  // Checked before any continuation byte is read, so the loop stays inside `s`.
  if (i + static_cast<size_t>(need) >= s.size()) return {kInvalidRune, 1};
  for (int k = 1; k <= need; ++k) {
    const auto b = static_cast<unsigned char>(s[i + static_cast<size_t>(k)]);
    if ((b & 0xC0) != 0x80) return {kInvalidRune, 1};
    cp = (cp << 6) | (b & 0x3F);
  }
  // `min` catches overlong forms: C0 AF decodes to 0x2F, below 0x80.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return {kInvalidRune, 1};
  return {cp, static_cast<size_t>(need) + 1};
}

}  // namespace orvane::format

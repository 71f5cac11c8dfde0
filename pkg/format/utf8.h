// Decoding UTF-8 one sequence at a time, for the code that escapes, trims or
// checks text.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace orvane::format {

/// One decoded sequence: its code point (kInvalidRune when the bytes are not
/// one) and how many bytes it took (1 for an invalid byte).
struct Rune {
  int32_t value;
  size_t len;
};

/// What DecodeRune gives for bytes that are not a valid sequence.
inline constexpr int32_t kInvalidRune = -1;

/// Decodes the UTF-8 sequence that starts at s[i] (i < s.size()). Overlong
/// forms, surrogate halves, values above U+10FFFF and truncated sequences
/// are invalid: kInvalidRune with length 1, so a caller goes on at the next
/// byte.
Rune DecodeRune(std::string_view s, size_t i);

}  // namespace orvane::format

// Typed readings of values: integers and boolean words.
#include <array>
#include <limits>

#include "pkg/ini/ini.h"

namespace orvane::ini {
namespace {

// The 99 for a character that is no digit lies above every base in use, so the caller's single
// test `d >= base` refuses both such characters and digits too large for the base.
int DigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return 99;
}

Error SyntaxError(std::string_view text) { return Errorf("parsing \"%s\": invalid syntax", text); }

}  // namespace

// Strips one sign, then the base prefix, and gathers the digits as an unsigned magnitude; the sign
// comes back in only at the range check.
Result<int64_t> ParseInt(std::string_view text, int64_t* left) {
  int64_t ignored = 0;
  if (left == nullptr) left = &ignored;
  *left = 0;

  std::string_view s = text;
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  int base = 10;
  // Prefixes are lower case only: "0X10" falls through to the octal branch and fails at the `X`.
  if (s.starts_with("0x")) {
    base = 16;
    s.remove_prefix(2);
  } else if (s.starts_with("0o")) {
    base = 8;
    s.remove_prefix(2);
  } else if (s.starts_with("0b")) {
    base = 2;
    s.remove_prefix(2);
  } else if (s.size() > 1 && s[0] == '0') {
    base = 8;  // the leading zero is itself an octal digit
  }

  // Digits of the base, with single underscores only between two digits.
  if (s.empty() || s.front() == '_' || s.back() == '_') return Fail(SyntaxError(text));
  constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
  uint64_t magnitude = 0;
  bool overflow = false;
  char previous = 0;
  for (char c : s) {
    if (c == '_') {
      if (previous == '_') return Fail(SyntaxError(text));
      previous = c;
      continue;
    }
    int d = DigitValue(c);
    if (d >= base) return Fail(SyntaxError(text));
    previous = c;
    // After an overflow the scan goes on, because a bad character further along must still give a
    // syntax error, with 0 left.
    if (overflow) continue;
    // Tests magnitude * base + d > kMax without computing it, as the product could wrap. For
    // 18446744073709551616 the last step compares 1844674407370955161 with (kMax - 6) / 10 =
    // 1844674407370955160 and reports overflow.
    if (magnitude > (kMax - static_cast<uint64_t>(d)) / static_cast<uint64_t>(base)) {
      overflow = true;
      continue;
    }
    magnitude = magnitude * static_cast<uint64_t>(base) + static_cast<uint64_t>(d);
  }

  constexpr uint64_t kLimitPositive = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
  constexpr uint64_t kLimitNegative = kLimitPositive + 1;
  if (overflow || magnitude > (negative ? kLimitNegative : kLimitPositive)) {
    *left = negative ? std::numeric_limits<int64_t>::min() : std::numeric_limits<int64_t>::max();
    return Failf("parsing \"%s\": value out of range", text);
  }
  // Negating in unsigned arithmetic also works for 2^63, the magnitude of the smallest value,
  // which has no positive int64_t.
  int64_t value = negative ? static_cast<int64_t>(0 - magnitude) : static_cast<int64_t>(magnitude);
  *left = value;
  return value;
}

Result<bool> ParseBool(std::string_view text) {
  static constexpr std::array<std::string_view, 13> kTrue = {
      "1", "t", "T", "y", "ON", "On", "on", "YES", "Yes", "yes", "TRUE", "True", "true"};
  static constexpr std::array<std::string_view, 13> kFalse = {
      "0", "f", "F", "n", "NO", "No", "no", "OFF", "Off", "off", "FALSE", "False", "false"};
  for (std::string_view w : kTrue) {
    if (text == w) return true;
  }
  for (std::string_view w : kFalse) {
    if (text == w) return false;
  }
  return Fail(SyntaxError(text));
}

}  // namespace orvane::ini

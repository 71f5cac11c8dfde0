/*
 * Splits a deploy ID into a commit of 64 hexadecimal digits and a decimal index, checking both
 * parts. An ID without a dot is a commit alone and gets the index "0".
 */
#include <charconv>
#include <cstdint>

#include "pkg/utils/utils.h"

namespace orvane::utils {
namespace {

// A signed decimal that fits in 64 bits: an optional sign, then digits only.
bool IsInt64(std::string_view s) {
  std::string_view digits = s;
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) digits.remove_prefix(1);
  if (digits.empty()) return false;
  for (char c : digits) {
    if (c < '0' || c > '9') return false;
  }
  // from_chars takes a minus sign but no plus sign; it reports overflow.
  std::string_view number = s[0] == '+' ? digits : s;
  int64_t v;
  auto [ptr, ec] = std::from_chars(number.data(), number.data() + number.size(), v, 10);
  // "9223372036854775808" is one above the largest value and fails through `ec`, although it is
  // all digits.
  return ec == std::errc() && ptr == number.data() + number.size();
}

}  // namespace

bool IsHexString(std::string_view s) {
  for (char c : s) {
    bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    if (!hex) return false;
  }
  // An empty string passes; the length test in IsValidCommitID is what rejects it.
  return true;
}

bool IsValidCommitID(std::string_view s) { return s.size() == 64 && IsHexString(s); }

Result<DeployIDParts> SplitDeployID(std::string_view deploy_id) {
  size_t dot = deploy_id.find('.');
  if (dot == std::string_view::npos) {
    if (!IsValidCommitID(deploy_id)) return Failf("invalid commitID format: %q", deploy_id);
    return DeployIDParts{std::string(deploy_id), "0"};
  }
  std::string_view commit = deploy_id.substr(0, dot);
  // The cut is at the first dot, so a second one stays in the index: "1.2" then fails the digit
  // check.
  std::string_view index = deploy_id.substr(dot + 1);
  if (!IsValidCommitID(commit)) return Failf("invalid commitID in deploy ID: %q", deploy_id);
  if (!IsInt64(index)) return Failf("invalid index in deploy ID: %q", deploy_id);
  // The index is kept as written: "+1" and "007" are valid and not normalised.
  return DeployIDParts{std::string(commit), std::string(index)};
}

}  // namespace orvane::utils

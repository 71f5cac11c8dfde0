/*
 * Turns the changes recorded by a dry run into text. One function writes a line for each change,
 * the other counts them by action and adds up their bytes; both only read the plan and return a
 * string.
 */
#include "internal/subcmd/init/plan.h"

#include <array>

#include "pkg/format/format.h"

namespace orvane::subcmd::init {
namespace {

// The order here is the order of the summary's columns. "rename" must stay last, because
// FormatPlanSummary finds its count at the last index.
constexpr std::array<const char*, 7> kActions = {"add",    "replace",  "remove", "whiteout",
                                                 "opaque", "metadata", "rename"};

// For the root entry "." the prefix loses its final character, so "usr/" gives "usr" and not
// "usr/.". Quoting that adds just the two quote marks escaped nothing, and such a path is returned
// bare unless it has a space, which would blur the fields of the line.
std::string PathText(std::string_view prefix, const std::string& path) {
  std::string full = path == "." && !prefix.empty()
                         ? std::string(prefix.substr(0, prefix.size() - 1))
                         : std::string(prefix) + path;
  std::string quoted = format::Quote(full);
  if (full.find(' ') == std::string::npos && quoted.size() == full.size() + 2) return full;
  return quoted;
}

const char* Verb(overlay::MergeMode mode) {
  switch (mode) {
    case overlay::MergeMode::HardLink:
      return "link";
    case overlay::MergeMode::Move:
      return "move";
    default:
      return "copy";
  }
}

}  // namespace

std::string FormatPlanLines(const std::vector<overlay::PlannedChange>& plan,
                            std::string_view prefix) {
  std::string out;
  for (const overlay::PlannedChange& c : plan) {
    out += format::Sprintf("%s %s %s", c.action, c.type, PathText(prefix, c.path));
    if (!c.to.empty()) out += " " + PathText(prefix, c.to);
    out += "\n";
  }
  return out;
}

std::string FormatPlanSummary(const std::vector<overlay::PlannedChange>& plan,
                              overlay::MergeMode mode) {
  std::array<uint64_t, kActions.size()> counts{};
  uint64_t bytes = 0;
  for (const overlay::PlannedChange& c : plan) {
    for (size_t i = 0; i < kActions.size(); ++i) {
      if (c.action == kActions[i]) ++counts[i];
    }
    bytes += c.bytes;
  }
  std::string out = format::Sprintf("%d changes:", plan.size());
  for (size_t i = 0; i < kActions.size(); ++i) {
    // Zero counts are printed too, so the columns stay fixed: "2 changes: 1 add, 0 replace, 1
    // remove, ...".
    out += format::Sprintf("%s %d %s", i ? "," : "", counts[i], kActions[i]);
  }
  out += format::Sprintf("; %d bytes to %s\n", bytes, Verb(mode));
  // The walk of a dry run sees the renamed directories under their old
  // names: what it says below them is only an estimate.
  if (counts[kActions.size() - 1] > 0) {
    out +=
        "note: the changes at and below renamed directories are worked out as before the "
        "renames\n";
  }
  return out;
}

}  // namespace orvane::subcmd::init

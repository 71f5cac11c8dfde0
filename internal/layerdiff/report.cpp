// The text and JSON forms of a report.
#include <nlohmann/json.hpp>

#include "internal/layerdiff/layerdiff.h"
#include "internal/subcmd/cmdutil/cmdutil.h"
#include "pkg/format/format.h"

namespace orvane::layerdiff {
namespace {

// In the order of the enum, because FormatText and FormatJson use a position here as the index
// into Summary::by_kind too. A kind out of place would put its word beside another kind's count.
constexpr Kind kKinds[] = {Kind::kAdded,   Kind::kModified, Kind::kMetadata,  Kind::kType,
                           Kind::kDeleted, Kind::kReplaced, Kind::kUnchanged, Kind::kUnsupported};

}  // namespace

std::string PathText(const std::string& path) {
  std::string quoted = format::Quote(path);
  // Quoting adds two bytes for the quotes and more for each escape, so a growth of exactly two
  // means nothing was escaped. A blank is not escaped and needs its own test: `a b` grows from 3
  // to 5 bytes and must still be quoted.
  if (path.find(' ') == std::string::npos && quoted.size() == path.size() + 2) return path;
  return quoted;
}

Summary Summarize(const Report& report) {
  Summary s;
  for (const Change& c : report.changes) {
    ++s.entries;
    // The enum's value is the index, so a new kind also needs a larger by_kind.
    ++s.by_kind[static_cast<size_t>(c.kind)];
    s.bytes += c.bytes;
    if (c.same_as_below) {
      ++s.same_as_below;
      s.same_as_below_bytes += c.bytes;
    }
  }
  return s;
}

std::string FormatText(const Report& report) {
  std::string out;
  for (const Change& c : report.changes) {
    out += format::Sprintf("%s %s %s", KindName(c.kind), TypeName(c.type), PathText(c.path));
    std::vector<std::string> notes;
    // The notes are gathered first because several can apply, as in "(same-as-below, shadows
    // base)"; their order in the text is the order of these tests.
    if (c.kind == Kind::kType) notes.push_back("was " + std::string(TypeName(c.lower_type)));
    if (c.same_as_below) notes.emplace_back("same-as-below");
    if (c.kind == Kind::kUnchanged && c.type == EntryType::kWhiteout) {
      notes.emplace_back("hides nothing");
    }
    // With a single layer below there is nothing to tell apart, so the role is named only for
    // three layers.
    if (report.three && !c.shadows.empty()) notes.push_back("shadows " + c.shadows);
    if (c.kind == Kind::kUnsupported) {
      // A mount point has no attribute and reads "mount point, not compared".
      notes.push_back(c.feature + (c.attr.empty() ? "" : ": " + c.attr) + ", not compared");
    }
    if (!notes.empty()) {
      out += " (";
      for (size_t i = 0; i < notes.size(); ++i) out += (i ? ", " : "") + notes[i];
      out += ")";
    }
    out += "\n";
  }
  const Summary s = Summarize(report);
  // Counts every listed entry, the unchanged and unsupported ones included.
  out += format::Sprintf("%d changed entries:", s.entries);
  for (size_t i = 0; i < std::size(kKinds); ++i) {
    out += format::Sprintf("%s %d %s", i ? "," : "", s.by_kind[i], KindName(kKinds[i]));
  }
  out += format::Sprintf("; %d same-as-below (%d bytes)\n", s.same_as_below, s.same_as_below_bytes);
  return out;
}

Result<std::string> FormatJson(const Report& report) {
  // ordered_json keeps the keys as they are inserted, where the plain json type would sort them.
  nlohmann::ordered_json entries = nlohmann::ordered_json::array();
  for (const Change& c : report.changes) {
    nlohmann::ordered_json e;
    e["path"] = c.path;
    e["kind"] = std::string(KindName(c.kind));
    e["type"] = std::string(TypeName(c.type));
    // No entry below is null here, not the word "none".
    e["lowerType"] = c.lower_type == EntryType::kNone
                         ? nlohmann::ordered_json(nullptr)
                         : nlohmann::ordered_json(std::string(TypeName(c.lower_type)));
    e["shadows"] =
        c.shadows.empty() ? nlohmann::ordered_json(nullptr) : nlohmann::ordered_json(c.shadows);
    e["sameAsBelow"] = c.same_as_below;
    e["bytes"] = c.bytes;
    e["feature"] =
        c.feature.empty() ? nlohmann::ordered_json(nullptr) : nlohmann::ordered_json(c.feature);
    entries.push_back(std::move(e));
  }
  const Summary s = Summarize(report);
  nlohmann::ordered_json summary;
  summary["entries"] = s.entries;
  for (size_t i = 0; i < std::size(kKinds); ++i)
    summary[std::string(KindName(kKinds[i]))] = s.by_kind[i];
  summary["sameAsBelow"] = s.same_as_below;
  summary["sameAsBelowBytes"] = s.same_as_below_bytes;
  summary["bytes"] = s.bytes;
  nlohmann::ordered_json doc;
  doc["entries"] = std::move(entries);
  doc["summary"] = std::move(summary);
  // Depends on the report's flag alone, not on whether an entry shadows the base.
  doc["layers"] = report.three ? 3 : 2;
  return subcmd::cmdutil::Marshal(doc);
}

}  // namespace orvane::layerdiff

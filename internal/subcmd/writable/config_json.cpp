// The JSON text of the configuration: a reader built on the SAX interface of
// the JSON library, so that no document tree is built, nesting depth is
// bounded before anything recurses, and no exception escapes; and the fixed
// pretty-printed writer.
#include <algorithm>
#include <cstdint>
#include <limits>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "internal/subcmd/cmdutil/cmdutil.h"
#include "internal/subcmd/writable/config.h"
#include "pkg/format/format.h"

namespace orvane::subcmd::writable {
namespace {

// Where the next value goes.
enum class Slot {
  kRoot,
  kVersion,
  kConf,
  kEnable,
  kBooted,
  kWhitelist,
  kOverlayDirs,
  kOverlayAllDirs,
  kClearAfterReboot,
  kCleanData,
  kListElement,
  kIgnore,
};

// The container the parser is in.
enum class Frame { kConfig, kConf, kList };

struct FieldName {
  std::string_view key;  // lower case
  Slot slot;
  std::string_view name;  // for messages
  std::string_view type;
};

constexpr FieldName kConfigFields[] = {
    {"version", Slot::kVersion, "version", "int64"},
    {"conf", Slot::kConf, "conf", "object"},
};
constexpr FieldName kConfFields[] = {
    {"enable", Slot::kEnable, "conf.enable", "bool"},
    {"booted", Slot::kBooted, "conf.booted", "bool"},
    {"whitelist", Slot::kWhitelist, "conf.whitelist", "list of strings"},
    {"overlaydirs", Slot::kOverlayDirs, "conf.overlayDirs", "list of strings"},
    {"overlayalldirs", Slot::kOverlayAllDirs, "conf.overlayAllDirs", "bool"},
    {"clearafterreboot", Slot::kClearAfterReboot, "conf.clearAfterReboot", "bool"},
    {"cleandata", Slot::kCleanData, "conf.cleanData", "bool"},
};

// The key folded for a comparison without regard to letter case: ASCII
// letters lowered, and the two non-ASCII letters that fold onto ASCII ones
// (U+017F long s, U+212A Kelvin sign) replaced by them. Anything else stays,
// so it matches no field.
std::string FoldKey(std::string_view key) {
  std::string out;
  out.reserve(key.size());
  for (size_t i = 0; i < key.size(); ++i) {
    const char c = key[i];
    if (c >= 'A' && c <= 'Z') {
      out += static_cast<char>(c - 'A' + 'a');
    } else if (key.substr(i).starts_with("\xC5\xBF")) {
      out += 's';
      i += 1;
    } else if (key.substr(i).starts_with("\xE2\x84\xAA")) {
      out += 'k';
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

class ConfigReader {
 public:
  using Json = nlohmann::json;

  Config config;
  std::optional<Error> syntax_error;
  std::optional<Error> type_error;

  bool null() { return Scalar("null"); }
  bool boolean(bool v) {
    if (skip_ > 0 || slot_ == Slot::kIgnore) return Done();
    switch (slot_) {
      case Slot::kEnable:
        config.Conf.Enable = v;
        return Done();
      case Slot::kBooted:
        config.Conf.Booted = v;
        return Done();
      case Slot::kOverlayAllDirs:
        config.Conf.OverlayAllDirs = v;
        return Done();
      case Slot::kClearAfterReboot:
        config.Conf.ClearAfterReboot = v;
        return Done();
      case Slot::kCleanData:
        config.Conf.CleanData = v;
        return Done();
      default:
        return Mismatch("bool");
    }
  }
  bool number_integer(Json::number_integer_t v) { return Integer(v, true, "number"); }
  bool number_unsigned(Json::number_unsigned_t v) {
    if (v > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
      return Integer(0, false, "number " + std::to_string(v));
    }
    return Integer(static_cast<int64_t>(v), true, "number");
  }
  bool number_float(Json::number_float_t, const Json::string_t& text) {
    return Integer(0, false, "number " + text);
  }
  bool string(Json::string_t& v) {
    if (skip_ > 0 || slot_ == Slot::kIgnore) return Done();
    if (slot_ == Slot::kListElement) {
      list_->push_back(std::move(v));
      return true;
    }
    return Mismatch("string");
  }
  bool binary(Json::binary_t&) { return Scalar("binary"); }

  bool start_object(std::size_t) {
    if (!Enter()) return false;
    if (skip_ > 0) return ++skip_, true;
    switch (slot_) {
      case Slot::kRoot:
        frames_.push_back(Frame::kConfig);
        return true;
      case Slot::kConf:
        frames_.push_back(Frame::kConf);
        return true;
      case Slot::kIgnore:
        skip_ = 1;
        return true;
      default:
        Mismatch("object");
        skip_ = 1;
        return true;
    }
  }
  bool key(Json::string_t& k) {
    if (skip_ > 0) return true;
    const std::string folded = FoldKey(k);
    slot_ = Slot::kIgnore;
    field_ = nullptr;
    if (frames_.back() == Frame::kConfig) {
      for (const auto& f : kConfigFields) {
        if (folded == f.key) slot_ = f.slot, field_ = &f;
      }
    } else {
      for (const auto& f : kConfFields) {
        if (folded == f.key) slot_ = f.slot, field_ = &f;
      }
    }
    return true;
  }
  bool end_object() {
    --depth_;
    if (skip_ > 0) {
      if (--skip_ == 0) Done();
      return true;
    }
    frames_.pop_back();
    return Done();
  }
  bool start_array(std::size_t) {
    if (!Enter()) return false;
    if (skip_ > 0) return ++skip_, true;
    if (slot_ == Slot::kWhitelist || slot_ == Slot::kOverlayDirs) {
      auto& list = slot_ == Slot::kWhitelist ? config.Conf.Whitelist : config.Conf.OverlayDirs;
      // A repeated key replaces the list given before.
      list.emplace();
      list_ = &*list;
      frames_.push_back(Frame::kList);
      slot_ = Slot::kListElement;
      return true;
    }
    if (slot_ != Slot::kIgnore) Mismatch("array");
    skip_ = 1;
    return true;
  }
  bool end_array() {
    --depth_;
    if (skip_ > 0) {
      if (--skip_ == 0) Done();
      return true;
    }
    frames_.pop_back();
    list_ = nullptr;
    return Done();
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) {
    std::string text = ex.what();
    // Drop the library's "[json.exception.parse_error.101] " tag.
    if (!text.empty() && text[0] == '[') {
      if (auto end = text.find("] "); end != std::string::npos) text.erase(0, end + 2);
    }
    syntax_error = Error::New(std::move(text));
    return false;
  }

 private:
  // A value of the slot has been taken; the slot returns to what the
  // enclosing container expects next.
  bool Done() {
    if (skip_ > 0) return true;
    if (!frames_.empty() && frames_.back() == Frame::kList) {
      slot_ = Slot::kListElement;
    } else {
      slot_ = Slot::kIgnore;
    }
    return true;
  }
  bool Enter() {
    if (++depth_ > kMaxJSONDepth) {
      syntax_error = Errorf("exceeded max depth of %d", kMaxJSONDepth);
      return false;
    }
    return true;
  }
  // A null or another scalar without a field of its kind.
  bool Scalar(std::string_view kind) {
    if (skip_ > 0 || slot_ == Slot::kIgnore) return Done();
    if (kind == "null") {
      switch (slot_) {
        case Slot::kWhitelist:
          config.Conf.Whitelist.reset();
          return Done();
        case Slot::kOverlayDirs:
          config.Conf.OverlayDirs.reset();
          return Done();
        case Slot::kListElement:
          // A null element leaves the element at its zero value.
          list_->emplace_back();
          return true;
        default:
          // Null leaves any other field as it is.
          return Done();
      }
    }
    return Mismatch(kind);
  }
  bool Integer(int64_t v, bool fits, const std::string& kind) {
    if (skip_ > 0 || slot_ == Slot::kIgnore) return Done();
    if (slot_ == Slot::kVersion && fits) {
      config.Version = v;
      return Done();
    }
    return Mismatch(kind);
  }
  // Records the first value of a wrong type and goes on, so that malformed
  // text later on is still reported as such.
  bool Mismatch(std::string_view kind) {
    if (!type_error) {
      if (slot_ == Slot::kRoot) {
        type_error = Errorf("cannot unmarshal %s into the configuration object", kind);
      } else if (slot_ == Slot::kListElement) {
        type_error =
            Errorf("cannot unmarshal %s into an element of %s of type string", kind, field_->name);
      } else {
        type_error =
            Errorf("cannot unmarshal %s into %s of type %s", kind, field_->name, field_->type);
      }
    }
    return Done();
  }

  Slot slot_ = Slot::kRoot;
  const FieldName* field_ = nullptr;
  std::vector<Frame> frames_;
  std::vector<std::string>* list_ = nullptr;
  int depth_ = 0;
  int skip_ = 0;  // depth inside a value being skipped
};

void AppendList(std::string& out, const std::optional<std::vector<std::string>>& list) {
  if (!list) {
    out += "null";
    return;
  }
  if (list->empty()) {
    out += "[]";
    return;
  }
  out += "[\n";
  for (size_t i = 0; i < list->size(); ++i) {
    auto quoted = cmdutil::Marshal(nlohmann::ordered_json((*list)[i]));
    out += "            ";
    out += quoted ? *quoted : "\"\"";
    out += i + 1 < list->size() ? ",\n" : "\n";
  }
  out += "        ]";
}

const char* Bool(bool b) { return b ? "true" : "false"; }

}  // namespace

Result<Config> ParseConfig(std::string_view text) {
  // The JSON library takes a NUL byte for the end of the input, so a valid
  // value followed by a NUL and anything at all would be accepted. A NUL can
  // never stand in JSON text (inside a string it must be escaped).
  if (const size_t nul = text.find('\0'); nul != std::string_view::npos) {
    const std::string_view before = text.substr(0, nul);
    const size_t line_start = before.rfind('\n');
    const size_t line = 1 + static_cast<size_t>(std::count(before.begin(), before.end(), '\n'));
    const size_t column = line_start == std::string_view::npos ? nul + 1 : nul - line_start;
    return Fail(Error::New(format::Sprintf(
        "parse error at line %d, column %d: invalid character NUL in the text", line, column)));
  }
  ConfigReader reader;
  try {
    const bool ok = nlohmann::json::sax_parse(text.begin(), text.end(), &reader);
    if (!ok || reader.syntax_error) {
      return Fail(reader.syntax_error ? *reader.syntax_error : Error::New("invalid JSON text"));
    }
  } catch (const std::exception& e) {
    // The reader itself never throws; this is the library running out of
    // memory or a fault of its own.
    return Fail(Error::New(e.what()));
  }
  if (reader.type_error) return Fail(*reader.type_error);
  return reader.config;
}

Result<std::string> MarshalConfig(const Config& c) {
  std::string out;
  out.reserve(256);
  out += "{\n    \"version\": ";
  out += std::to_string(c.Version);
  out += ",\n    \"conf\": {\n        \"enable\": ";
  out += Bool(c.Conf.Enable);
  out += ",\n        \"booted\": ";
  out += Bool(c.Conf.Booted);
  out += ",\n        \"whitelist\": ";
  AppendList(out, c.Conf.Whitelist);
  out += ",\n        \"overlayDirs\": ";
  AppendList(out, c.Conf.OverlayDirs);
  out += ",\n        \"overlayAllDirs\": ";
  out += Bool(c.Conf.OverlayAllDirs);
  out += ",\n        \"clearAfterReboot\": ";
  out += Bool(c.Conf.ClearAfterReboot);
  out += ",\n        \"cleanData\": ";
  out += Bool(c.Conf.CleanData);
  out += "\n    }\n}";
  return out;
}

}  // namespace orvane::subcmd::writable

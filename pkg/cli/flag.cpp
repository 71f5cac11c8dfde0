// Flag values, flag sets and the flag usage listing.
#include <algorithm>
#include <utility>

#include "pkg/cli/cli.h"
#include "pkg/cli/internal.h"

namespace orvane::cli {

namespace {

// Binds a flag to a bool that the caller owns. Only the pointer is kept, so the variable must
// outlive the flag.
class BoolFlag final : public Flag {
 public:
  BoolFlag(bool* p, std::string name, std::string shorthand, bool def, std::string usage)
      : Flag(std::move(name), std::move(shorthand), std::move(usage), Kind::kBool), p_(p) {
    *p_ = def;
    // Set leaves this text alone, so the listing still shows the default after the flag was given.
    // IsZeroDefault compares this exact spelling.
    def_value_ = def ? "true" : "false";
  }
  std::string ValueString() const override { return *p_ ? "true" : "false"; }

 protected:
  // Parses before storing, so a rejected value leaves the variable as it was.
  Status Set(std::string_view value) override {
    auto v = ParseBool(value);
    if (!v) return Fail(v.error());
    *p_ = *v;
    return {};
  }

 private:
  bool* p_;
};

class StringFlag final : public Flag {
 public:
  StringFlag(std::string* p, std::string name, std::string shorthand, std::string def,
             std::string usage)
      : Flag(std::move(name), std::move(shorthand), std::move(usage), Kind::kString), p_(p) {
    // Copied before the next line moves def away; in the other order the recorded default would
    // come from a moved-from string.
    def_value_ = def;
    *p_ = std::move(def);
  }
  std::string ValueString() const override { return *p_; }

 protected:
  Status Set(std::string_view value) override {
    *p_ = std::string(value);
    return {};
  }

 private:
  std::string* p_;
};

class StringSliceFlag final : public Flag {
 public:
  StringSliceFlag(std::vector<std::string>* p, std::string name, std::string shorthand,
                  std::vector<std::string> def, std::string usage)
      : Flag(std::move(name), std::move(shorthand), std::move(usage), Kind::kStringSlice), p_(p) {
    // The text has to be made while def still holds its elements, before the move below.
    def_value_ = SliceString(def);
    *p_ = std::move(def);
  }
  std::string ValueString() const override { return SliceString(*p_); }

 protected:
  // Parsing comes first, so malformed text fails without touching the list. With default [x], the
  // values "b,c" and then "d" leave [b,c,d], provided Changed() turns true between the two calls.
  // An empty first value parses to no fields and leaves the list empty.
  Status Set(std::string_view value) override {
    auto fields = ParseCsvRecord(value);
    if (!fields) return Fail(fields.error());
    // The first occurrence on a command line replaces the default; later
    // occurrences add to it.
    if (!Changed()) p_->clear();
    p_->insert(p_->end(), fields->begin(), fields->end());
    return {};
  }

 private:
  std::vector<std::string>* p_;
};

// Judges by the default's text as the flag constructors wrote it, so a change to that text must be
// matched here.
bool IsZeroDefault(const Flag& f) {
  switch (f.GetKind()) {
    case Flag::Kind::kBool:
      return f.DefValue() == "false";
    case Flag::Kind::kString:
      return f.DefValue().empty();
    case Flag::Kind::kStringSlice:
      return f.DefValue() == "[]";
  }
  return true;
}

// The value name shown after the flag ("string"), taken from a `quoted` word
// of the usage text when there is one (the back quotes are then dropped).
std::pair<std::string, std::string> UnquoteUsage(const Flag& f) {
  std::string usage = f.Usage();
  size_t open = usage.find('`');
  if (open != std::string::npos) {
    size_t close = usage.find('`', open + 1);
    if (close != std::string::npos) {
      // For "write to `file` now" the name is "file" and the usage becomes "write to file now".
      // Only the first pair of back quotes counts.
      std::string name = usage.substr(open + 1, close - open - 1);
      usage = usage.substr(0, open) + name + usage.substr(close + 1);
      return {name, usage};
    }
  }
  // Also reached with a single unmatched back quote, which then stays in the usage text.
  switch (f.GetKind()) {
    case Flag::Kind::kBool:
      // An empty name makes FlagUsages print the bare flag, as a bool needs no value name.
      return {"", usage};
    case Flag::Kind::kString:
      return {"string", usage};
    case Flag::Kind::kStringSlice:
      return {"strings", usage};
  }
  return {"", usage};
}

}  // namespace

// Matches whole spellings, so "tRUE", " true" and the empty text are errors.
Result<bool> ParseBool(std::string_view s) {
  static constexpr std::string_view kTrue[] = {"1", "t", "T", "TRUE", "true", "True"};
  static constexpr std::string_view kFalse[] = {"0", "f", "F", "FALSE", "false", "False"};
  if (std::ranges::find(kTrue, s) != std::end(kTrue)) return true;
  if (std::ranges::find(kFalse, s) != std::end(kFalse)) return false;
  return Fail(Error::New("not a boolean (use true or false)"));
}

Result<std::vector<std::string>> ParseCsvRecord(std::string_view s) {
  std::vector<std::string> fields;
  // Without this return the loop would yield one empty field instead of none.
  if (s.empty()) return fields;
  size_t i = 0;
  while (true) {
    std::string field;
    if (i < s.size() && s[i] == '"') {
      // Quoted field: runs to the closing quote; "" stands for one quote.
      ++i;
      while (true) {
        if (i >= s.size()) return Fail(Error::New("missing closing \" in quoted field"));
        if (s[i] == '"') {
          // A quote directly followed by another is data, so "a""b" in quotes reads as a"b; a lone
          // one closes the field.
          if (i + 1 < s.size() && s[i + 1] == '"') {
            field += '"';
            i += 2;
            continue;
          }
          ++i;
          break;
        }
        field += s[i++];
      }
      // Only a comma or the end may follow a closing quote: "a"b is rejected.
      if (i < s.size() && s[i] != ',') {
        return Fail(Error::New("extraneous \" in quoted field"));
      }
    } else {
      while (i < s.size() && s[i] != ',') {
        if (s[i] == '"') return Fail(Error::New("bare \" in non-quoted field"));
        field += s[i++];
      }
    }
    fields.push_back(std::move(field));
    // The end is tested before the comma is skipped, so a trailing comma still yields a last empty
    // field: "a," gives "a" and "".
    if (i >= s.size()) break;
    ++i;  // the comma
  }
  return fields;
}

std::string SliceString(const std::vector<std::string>& v) {
  std::string out = "[";
  for (size_t i = 0; i < v.size(); ++i) {
    if (i > 0) out += ',';
    const std::string& f = v[i];
    // Commas and quotes must be quoted for ParseCsvRecord to read the field back whole: {a; b,c}
    // becomes [a,"b,c"]. Line breaks and a leading blank are quoted too.
    bool quote = f.find_first_of(",\"\r\n") != std::string::npos ||
                 (!f.empty() && (f.front() == ' ' || f.front() == '\t'));
    if (!quote) {
      out += f;
      continue;
    }
    out += '"';
    for (char c : f) {
      if (c == '"') out += '"';
      out += c;
    }
    out += '"';
  }
  return out + "]";
}

std::string FlagDisplayName(const Flag& f) {
  if (f.Shorthand().empty()) return "--" + f.Name();
  return "-" + f.Shorthand() + ", --" + f.Name();
}

void FlagSet::BoolVar(bool* p, std::string name, std::string shorthand, bool def,
                      std::string usage) {
  Add(std::make_unique<BoolFlag>(p, std::move(name), std::move(shorthand), def, std::move(usage)));
}

void FlagSet::StringVar(std::string* p, std::string name, std::string shorthand, std::string def,
                        std::string usage) {
  Add(std::make_unique<StringFlag>(p, std::move(name), std::move(shorthand), std::move(def),
                                   std::move(usage)));
}

void FlagSet::StringSliceVar(std::vector<std::string>* p, std::string name, std::string shorthand,
                             std::vector<std::string> def, std::string usage) {
  Add(std::make_unique<StringSliceFlag>(p, std::move(name), std::move(shorthand), std::move(def),
                                        std::move(usage)));
}

// The first definition of a name wins; a later flag of the same name is dropped without an error.
// Shorthands are not compared, so for a shared letter FindShort returns the flag added first.
void FlagSet::Add(std::unique_ptr<Flag> flag) {
  for (const auto& f : flags_) {
    if (f->Name() == flag->Name()) return;
  }
  // FindShort matches only shorthands of exactly one character, so "ab" is cut to "a".
  if (flag->shorthand_.size() > 1) flag->shorthand_.resize(1);
  flags_.push_back(std::move(flag));
}

// Returns a pointer to a flag the set still owns, or nullptr. It stays valid when flags are added,
// because the vector holds unique_ptrs.
Flag* FlagSet::Find(std::string_view name) const {
  for (const auto& f : flags_) {
    if (f->Name() == name) return f.get();
  }
  // A command's local set also sees persistent flags. The walk starts at the owner itself and goes
  // up to the root, so the nearest declaration wins.
  if (local_ && owner_ != nullptr) {
    for (Command* c = owner_; c != nullptr; c = c->Parent()) {
      for (const auto& f : c->persistent_.flags_) {
        if (f->Name() == name) return f.get();
      }
    }
  }
  return nullptr;
}

// Searches in the same order as Find, so both lookups agree on which command's flag takes
// precedence.
Flag* FlagSet::FindShort(char c) const {
  auto match = [c](const std::unique_ptr<Flag>& f) {
    return f->Shorthand().size() == 1 && f->Shorthand()[0] == c;
  };
  for (const auto& f : flags_) {
    if (match(f)) return f.get();
  }
  if (local_ && owner_ != nullptr) {
    for (Command* cmd = owner_; cmd != nullptr; cmd = cmd->Parent()) {
      for (const auto& f : cmd->persistent_.flags_) {
        if (match(f)) return f.get();
      }
    }
  }
  return nullptr;
}

const Flag* FlagSet::Lookup(std::string_view name) const { return Find(name); }

// Yields the current value, which is the default until the flag is set. An unknown name and a
// wrong kind are separate errors.
Result<bool> FlagSet::GetBool(std::string_view name) const {
  const Flag* f = Find(name);
  if (f == nullptr) return Failf("flag accessed but not defined: %s", name);
  if (f->GetKind() != Flag::Kind::kBool) {
    return Failf("trying to get bool value of flag %s which is not a bool", name);
  }
  return f->ValueString() == "true";
}

Result<std::string> FlagSet::GetString(std::string_view name) const {
  const Flag* f = Find(name);
  if (f == nullptr) return Failf("flag accessed but not defined: %s", name);
  if (f->GetKind() != Flag::Kind::kString) {
    return Failf("trying to get string value of flag %s which is not a string", name);
  }
  return f->ValueString();
}

Result<std::vector<std::string>> FlagSet::GetStringSlice(std::string_view name) const {
  const Flag* f = Find(name);
  if (f == nullptr) return Failf("flag accessed but not defined: %s", name);
  if (f->GetKind() != Flag::Kind::kStringSlice) {
    return Failf("trying to get string list value of flag %s which is not a list", name);
  }
  // The text needs a named variable because the view below points into it. Dropping the brackets
  // turns "[a,b]" (5 characters) into the 3 characters "a,b", and "[]" into the empty text, which
  // parses to no fields.
  const std::string text = f->ValueString();
  auto fields = ParseCsvRecord(std::string_view(text).substr(1, text.size() - 2));
  if (!fields) return Fail(fields.error());
  return *fields;
}

// An unknown name counts as unchanged rather than as an error.
bool FlagSet::Changed(std::string_view name) const {
  const Flag* f = Find(name);
  return f != nullptr && f->Changed();
}

// Covers this set's own flags only, without the ancestors' persistent ones that Find reaches. The
// pointers are borrowed from the set.
std::vector<const Flag*> FlagSet::Sorted() const {
  std::vector<const Flag*> out;
  out.reserve(flags_.size());
  for (const auto& f : flags_) out.push_back(f.get());
  std::ranges::sort(out, {}, &Flag::Name);
  return out;
}

// Works in two passes: the first builds both columns and finds the widest head, the second pads
// each head to that width.
std::string FlagSet::FlagUsages(const std::vector<const Flag*>& flags) {
  std::vector<std::string> heads;
  std::vector<std::string> tails;
  size_t width = 0;
  for (const Flag* f : flags) {
    // Six spaces stand in for "  -m, ", so the long names line up with or without a shorthand.
    std::string head = f->Shorthand().empty() ? "      --" + f->Name()
                                              : "  -" + f->Shorthand() + ", --" + f->Name();
    auto [varname, usage] = UnquoteUsage(*f);
    if (!varname.empty()) head += " " + varname;
    // Strings are quoted, while other kinds show their plain text, as in (default true) or
    // (default [a,b]).
    if (!IsZeroDefault(*f)) {
      usage += f->GetKind() == Flag::Kind::kString
                   ? " (default " + format::Quote(f->DefValue()) + ")"
                   : " (default " + f->DefValue() + ")";
    }
    width = std::max(width, head.size());
    heads.push_back(std::move(head));
    tails.push_back(std::move(usage));
  }
  std::string out;
  for (size_t i = 0; i < heads.size(); ++i) {
    // FlagItems in the man page code splits this line at the first run of three spaces after the
    // flag name, so the separator must not change on one side alone.
    out += heads[i] + std::string(width - heads[i].size(), ' ') + "   " + tails[i] + "\n";
  }
  return out;
}

}  // namespace orvane::cli

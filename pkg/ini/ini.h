// A reader of INI files: sections, keys and values, as the suite's settings
// files are written.
//
// Line rules:
// - Blank lines and lines whose first non-blank character is "#" or ";" are
//   comments.
// - "[name]" opens the section `name` (white space inside the brackets is
//   dropped; only white space or a comment may follow the "]"). Keys before
//   the first section belong to the unnamed top section "". A section that
//   appears twice is one section.
// - Any other line is a key, then "=" or ":" (the first of either), then the
//   value; white space around key and value is dropped. A key given twice
//   keeps its last value.
// - A value that begins with `"""` or with a backquote is taken literally up
//   to the next closing `"""` or backquote, which may stand on a later line
//   (the lines are then joined with "\n"); the rest of the closing line is
//   ignored.
// - A value ending in a backslash continues on the next line: the backslash
//   is dropped and the next line, without its surrounding white space, is
//   appended; a blank line or the end of the file ends it.
// - Any other value is cut at its first "#" or ";", trimmed again, and loses
//   one pair of enclosing single or double quotes.
// - "%(name)s" in a value stands for the value of the key `name` of the same
//   section (not the key itself) or else of the top section; references are
//   replaced when the value is read, at most 99 of them per value, and an
//   unknown name stays as written.
// Lines end at "\n"; a "\r" before it and a UTF-8 byte-order mark at the
// start of the file are dropped. Names match exactly, with case.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "pkg/errors/errors.h"

namespace orvane::ini {

/// How a file is read; the defaults are strict and switch nothing on.
struct LoadOptions {
  /// A path that does not exist reads as an empty file instead of failing.
  bool missing_ok = false;
  /// A line that is neither a comment, a section header nor a key with "="
  /// or ":" is skipped instead of making the whole file unreadable. An
  /// unterminated literal value is an error either way.
  bool skip_unparsable_lines = false;
};

/// Most "%(name)s" references replaced in one value.
inline constexpr int kMaxReferenceReplacements = 99;

class File;

/// One section: its keys in the order of first appearance.
class Section {
 public:
  const std::string& Name() const { return name_; }
  bool HasKey(std::string_view key) const;
  /// The key's value with references replaced; nullopt when the key is absent.
  std::optional<std::string> Value(std::string_view key) const;
  /// As Value, with the empty string for an absent key.
  std::string String(std::string_view key) const;
  /// The value as parsed, references not replaced; nullptr when absent.
  const std::string* RawValue(std::string_view key) const;
  /// Key names in the order of their first appearance.
  std::vector<std::string> Keys() const;

 private:
  friend class File;
  friend class Parser;
  Section(std::string name, const Section* top) : name_(std::move(name)), top_(top) {}
  void Put(std::string key, std::string value);
  std::string Expand(std::string_view key, std::string value) const;

  std::string name_;
  const Section* top_;  // the file's top section; this one for the top section
  std::vector<std::pair<std::string, std::string>> entries_;
  std::unordered_map<std::string, size_t> index_;  // key -> position in entries_
};

/// A parsed file. Move-only; sections keep their addresses for its lifetime.
class File {
 public:
  File();
  File(File&&) noexcept = default;
  File& operator=(File&&) noexcept = default;
  File(const File&) = delete;
  File& operator=(const File&) = delete;

  /// The section of that name, or nullptr. The top section "" always exists.
  const Section* FindSection(std::string_view name) const;
  /// The section of that name; an absent section reads as an empty one.
  const Section& GetSection(std::string_view name) const;
  /// Section names in the order of first appearance, "" first.
  std::vector<std::string> SectionNames() const;

 private:
  friend class Parser;
  Section& Open(std::string_view name);

  std::vector<std::unique_ptr<Section>> sections_;
  std::unique_ptr<Section> empty_;  // what GetSection returns for an absent name
};

/// Parses `content`. Fails with "line N: <reason>" for an unparsable line
/// (unless options skip them) or an unterminated literal value.
Result<File> Parse(std::string_view content, const LoadOptions& options = {});

/// Reads and parses the file at `path` (symbolic links followed). Fails with
/// "open <path>: <cause>" or "read <path>: <cause>" when it cannot be read
/// (a directory or any other non-regular file included) and with Parse's
/// errors. A missing path is an empty file when options.missing_ok is set.
Result<File> Load(const std::string& path, const LoadOptions& options = {});

/// Parses an integer: optional "+" or "-", then decimal digits, or "0x" and
/// hexadecimal digits, "0o" or a leading "0" and octal digits, "0b" and
/// binary digits; single underscores may stand between two digits; the value
/// must fit a signed 64-bit integer. Fails with `parsing "<text>": invalid
/// syntax` or `parsing "<text>": value out of range`. When `left` is given it
/// receives what the parse leaves: the value, 0 after a syntax error, the
/// largest or smallest 64-bit value when out of range.
Result<int64_t> ParseInt(std::string_view text, int64_t* left = nullptr);

/// Parses a boolean word: "1", "t", "T", "y", "ON", "On", "on", "YES", "Yes",
/// "yes", "TRUE", "True", "true" are true; "0", "f", "F", "n", "NO", "No",
/// "no", "OFF", "Off", "off", "FALSE", "False", "false" are false; anything
/// else fails with `parsing "<text>": invalid syntax`.
Result<bool> ParseBool(std::string_view text);

}  // namespace orvane::ini

// Cutting a text into the fields between separators, and trimming its ends.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace orvane::format {

/// The fields of `s` between occurrences of `sep`, in order, empty ones
/// included: "a,,b" gives "a", "", "b"; "" gives one empty field. The views
/// point into `s`.
std::vector<std::string_view> Split(std::string_view s, char sep);

/// As Split, with a separator of several characters (`sep` not empty):
/// "a\n\nb" split at "\n\n" gives "a", "b".
std::vector<std::string_view> Split(std::string_view s, std::string_view sep);

/// As Split, where a backslash escapes the character after it: "a\,b,c"
/// gives "a\,b" and "c". The escapes stay in the fields.
std::vector<std::string_view> SplitEscaped(std::string_view s, char sep);

/// The lines of `text`, each without its "\n" (or the `end` given, as "\0"
/// for the NUL-ended strings of /proc). An `end` at the end of `text` ends
/// the last line and starts none: "a\nb\n" and "a\nb" give "a", "b"; ""
/// gives none; "\n" gives one empty line.
std::vector<std::string_view> Lines(std::string_view text, char end = '\n');

/// The fields joined with `sep` between them: the reverse of Split.
std::string Join(const std::vector<std::string>& fields, std::string_view sep);

/// `s` without the characters of `chars` at its start.
std::string_view TrimLeft(std::string_view s, std::string_view chars);

/// `s` without the characters of `chars` at its end.
std::string_view TrimRight(std::string_view s, std::string_view chars);

}  // namespace orvane::format

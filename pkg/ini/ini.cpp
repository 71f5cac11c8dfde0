/*
 * Reads INI text into sections of ordered keys and serves their values with references expanded.
 * Load checks and reads the file and hands the text to Parse, where a Parser walks the lines and
 * fills a File through Open and Put. Values are stored raw; Expand resolves %(name)s on each call
 * of Value, so a reference may name a key that comes later in the text. The unnamed first section
 * holds the keys before any header and backs the references of the others.
 */
#include "pkg/ini/ini.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

#include "pkg/format/split.h"
#include "pkg/sys/fd.h"
#include "pkg/sys/io.h"

namespace orvane::ini {
namespace {

constexpr std::string_view kSpace = " \t\n\r\f\v";

std::string_view TrimLeft(std::string_view s) { return format::TrimLeft(s, kSpace); }

std::string_view TrimRight(std::string_view s) { return format::TrimRight(s, kSpace); }

std::string_view Trim(std::string_view s) { return TrimRight(TrimLeft(s)); }

// Expects text already trimmed on the left. Blank text counts as a comment, which lets SectionName
// accept a header with nothing after it.
bool IsComment(std::string_view trimmed) {
  return trimmed.empty() || trimmed[0] == '#' || trimmed[0] == ';';
}

// The content split into lines at "\n", each without a "\r" before it.
std::vector<std::string_view> SplitLines(std::string_view content) {
  std::vector<std::string_view> lines = format::Lines(content);
  for (std::string_view& line : lines) {
    if (line.ends_with('\r')) line.remove_suffix(1);
  }
  return lines;
}

}  // namespace

// ---- Section ----

bool Section::HasKey(std::string_view key) const { return RawValue(key) != nullptr; }

// The index holds positions in `entries_`, not addresses, so adding entries does not upset it.
const std::string* Section::RawValue(std::string_view key) const {
  auto it = index_.find(std::string(key));
  return it == index_.end() ? nullptr : &entries_[it->second].second;
}

// Looks in this section only; the top section helps with references inside a value, not with a
// missing key.
std::optional<std::string> Section::Value(std::string_view key) const {
  const std::string* raw = RawValue(key);
  if (raw == nullptr) return std::nullopt;
  return Expand(key, *raw);
}

// An absent key and an empty value look the same here; Value or HasKey tells them apart.
std::string Section::String(std::string_view key) const { return Value(key).value_or(""); }

std::vector<std::string> Section::Keys() const {
  std::vector<std::string> keys;
  keys.reserve(entries_.size());
  for (const auto& [k, v] : entries_) keys.push_back(k);
  return keys;
}

void Section::Put(std::string key, std::string value) {
  auto it = index_.find(key);
  // A repeated key takes the new value but keeps its first position, so Keys lists keys in order
  // of first appearance.
  if (it != index_.end()) {
    entries_[it->second].second = std::move(value);
    return;
  }
  // The size before the append is the position the new entry gets. `key` is copied here because
  // the next line moves it away.
  index_.emplace(key, entries_.size());
  entries_.emplace_back(std::move(key), std::move(value));
}

std::string Section::Expand(std::string_view key, std::string value) const {
  int replaced = 0;
  size_t pos = 0;
  // The cap ends circular references: with a = %(b)s and b = %(a)s each replacement brings in
  // another one, and `pos` would never get past it.
  while (replaced < kMaxReferenceReplacements) {
    size_t start = value.find("%(", pos);
    if (start == std::string::npos) break;
    size_t close = value.find(')', start + 2);
    if (close == std::string::npos) break;
    // "%()s" and a ")" without "s" after it are no references and stay as text.
    if (close == start + 2 || close + 1 >= value.size() || value[close + 1] != 's') {
      pos = start + 1;
      continue;
    }
    std::string name = value.substr(start + 2, close - start - 2);
    // A key refers to another key of its section, never to itself; the top
    // section serves what the section lacks.
    const std::string* target = name == key ? nullptr : RawValue(name);
    // In a named section a key may build on the top section's key of the same name: dir = /a at
    // the top and dir = %(dir)s/b below give "/a/b".
    if (target == nullptr && top_ != nullptr) target = top_->RawValue(name);
    if (target == nullptr) {
      // Moving on by one character finds a reference nested in the failed one: in "%(a%(b)s" the
      // name "a%(b" is unknown, and the next search finds %(b)s.
      pos = start + 1;
      continue;
    }
    // The length covers "%(", the name and ")s": for "%(a)s" at 0, `close` is 3 and 5 characters
    // go.
    value.replace(start, close + 2 - start, *target);
    ++replaced;
    pos = start;  // the inserted text may hold references of its own
  }
  return value;
}

// ---- File ----

File::File() : empty_(new Section("", nullptr)) {
  // The unnamed section must stay first, since Open gives the front section to each new one as its
  // top. Sections are held through pointers, so their addresses survive growth of the list.
  sections_.emplace_back(new Section("", nullptr));
  sections_.front()->top_ = sections_.front().get();
}

const Section* File::FindSection(std::string_view name) const {
  for (const auto& s : sections_) {
    if (s->name_ == name) return s.get();
  }
  return nullptr;
}

const Section& File::GetSection(std::string_view name) const {
  const Section* s = FindSection(name);
  // An unknown name yields a shared section without keys, so callers can query it directly;
  // FindSection shows whether the section exists.
  return s != nullptr ? *s : *empty_;
}

std::vector<std::string> File::SectionNames() const {
  std::vector<std::string> names;
  names.reserve(sections_.size());
  for (const auto& s : sections_) names.push_back(s->name_);
  return names;
}

Section& File::Open(std::string_view name) {
  for (auto& s : sections_) {
    // A header that occurs again reopens its section, so keys from both places end up together.
    if (s->name_ == name) return *s;
  }
  sections_.emplace_back(new Section(std::string(name), sections_.front().get()));
  return *sections_.back();
}

// ---- Parser ----

class Parser {
 public:
  Parser(std::string_view content, const LoadOptions& options) : options_(options) {
    // Drops a UTF-8 byte order mark, which would otherwise become part of the first key or hide
    // the "[" of a header.
    if (content.starts_with("\xEF\xBB\xBF")) content.remove_prefix(3);
    lines_ = SplitLines(content);
  }

  // Moves `file_` out at the end, so a Parser runs once.
  Result<File> Run() {
    Section* current = &file_.Open("");
    // The position is a member because ReadLiteral and ReadContinued advance it over the lines
    // they consume.
    for (i_ = 0; i_ < lines_.size(); ++i_) {
      std::string_view line = TrimLeft(lines_[i_]);
      if (IsComment(line)) continue;
      if (line[0] == '[') {
        auto name = SectionName(line);
        if (!name) {
          // `current` is unchanged, so the keys after a skipped header go to the section before
          // it.
          if (options_.skip_unparsable_lines) continue;
          return Fail(name.error());
        }
        current = &file_.Open(*name);
        continue;
      }
      // The first of either delimiter counts: "a:b=c" gives key "a" and value "b=c".
      size_t delim = line.find_first_of("=:");
      if (delim == std::string_view::npos) {
        if (options_.skip_unparsable_lines) continue;
        return Failf("line %d: key-value delimiter not found: %q", LineNumber(),
                     std::string(TrimRight(line)));
      }
      std::string_view key = TrimRight(line.substr(0, delim));
      if (key.empty()) {
        if (options_.skip_unparsable_lines) continue;
        return Failf("line %d: empty key name: %q", LineNumber(), std::string(TrimRight(line)));
      }
      auto value = ReadValue(TrimLeft(line.substr(delim + 1)));
      // Returned even with skip_unparsable_lines, as an unterminated literal has already consumed
      // the remaining lines.
      if (!value) return Fail(value.error());
      current->Put(std::string(key), std::move(*value));
    }
    return std::move(file_);
  }

 private:
  int LineNumber() const { return static_cast<int>(i_) + 1; }

  Result<std::string_view> SectionName(std::string_view line) {
    size_t close = line.find(']');
    if (close == std::string_view::npos) {
      return Failf("line %d: unclosed section: %q", LineNumber(), std::string(TrimRight(line)));
    }
    if (!IsComment(TrimLeft(line.substr(close + 1)))) {
      return Failf("line %d: text after section header: %q", LineNumber(),
                   std::string(TrimRight(line)));
    }
    // `close` counts from the "[": in "[ab]" it is 3, and two characters are taken from position
    // 1.
    std::string_view name = Trim(line.substr(1, close - 1));
    if (name.empty()) return Failf("line %d: empty section name", LineNumber());
    return name;
  }

  // `value` starts at its first non-blank character and runs to the end of
  // the line; literal values may consume further lines.
  Result<std::string> ReadValue(std::string_view value) {
    // The literal forms are tested before any trimming or comment removal, so their text is kept
    // as written.
    if (value.starts_with("\"\"\"")) return ReadLiteral(value.substr(3), "\"\"\"");
    if (value.starts_with("`")) return ReadLiteral(value.substr(1), "`");
    value = TrimRight(value);
    // Tested before comments are cut, so a continued value keeps "#", ";" and quotes as they
    // stand.
    if (value.ends_with('\\')) return ReadContinued(value);
    size_t comment = value.find_first_of("#;");
    if (comment != std::string_view::npos) value = TrimRight(value.substr(0, comment));
    // The size check keeps a lone quote character, which is its own front and back, from being
    // taken for a pair.
    if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') &&
        value.back() == value.front()) {
      value = value.substr(1, value.size() - 2);
    }
    return std::string(value);
  }

  Result<std::string> ReadLiteral(std::string_view rest, std::string_view quote) {
    // Saved now because `i_` is past the last line when the error is reported, and the message
    // should name where the literal began.
    int first_line = LineNumber();
    size_t end = rest.find(quote);
    if (end != std::string_view::npos) return std::string(rest.substr(0, end));
    std::string value(rest);
    while (++i_ < lines_.size()) {
      // Lines are added untrimmed, so indentation survives. Text after the closing quote is
      // dropped.
      std::string_view line = lines_[i_];
      value += '\n';
      end = line.find(quote);
      if (end != std::string_view::npos) {
        value += line.substr(0, end);
        return value;
      }
      value += line;
    }
    return Failf("line %d: unterminated literal value", first_line);
  }

  // `first` must end in a backslash. The lines "a \", "  b \" and "c" give "a b c": each next line
  // is trimmed, and the blank before a backslash remains.
  Result<std::string> ReadContinued(std::string_view first) {
    std::string value(first.substr(0, first.size() - 1));
    while (i_ + 1 < lines_.size()) {
      std::string_view next = Trim(lines_[i_ + 1]);
      // The next line is looked at before `i_` moves, so a blank one ends the value and is left
      // for Run.
      if (next.empty()) break;
      ++i_;
      value += next;
      if (!next.ends_with('\\')) break;
      value.pop_back();
    }
    return value;
  }

  LoadOptions options_;
  std::vector<std::string_view> lines_;
  size_t i_ = 0;
  File file_;
};

Result<File> Parse(std::string_view content, const LoadOptions& options) {
  return Parser(content, options).Run();
}

Result<File> Load(const std::string& path, const LoadOptions& options) {
  // Non-blocking open: a FIFO in place of a settings file must not hang the
  // caller; it is refused below with every other non-regular file.
  sys::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  if (!fd) {
    // Only a missing file is excused, giving a File with just the empty top section; other open
    // errors are still reported.
    if (errno == ENOENT && options.missing_ok) return File();
    return Fail(Error::Sys("open", path, errno));
  }
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) {
    int err = errno;
    return Fail(Error::Sys("fstat", path, err));
  }
  // A directory can be opened read-only, so it is caught here and reported with the error that
  // reading it would give.
  if (S_ISDIR(st.st_mode)) return Fail(Error::Sys("read", path, EISDIR));
  if (!S_ISREG(st.st_mode)) return Failf("read %s: not a regular file", path);
  auto content = sys::ReadAll(fd.get(), SIZE_MAX, static_cast<size_t>(st.st_size));
  if (!content) return Fail(Error::Sys("read", path, content.error()));
  // The parser works on views into `content`, but names, keys and values are copied into strings,
  // so the File outlives the buffer.
  return Parse(*content, options);
}

}  // namespace orvane::ini

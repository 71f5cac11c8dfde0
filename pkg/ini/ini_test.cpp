/*
 * Checks the INI reader through its public calls: Parse and Load, the File and Section they yield,
 * and the typed readings ParseInt and ParseBool. The grammar, the parse errors and the integer
 * rule are tables of rows, each run by one loop, with SCOPED_TRACE adding the row's name or text
 * to a failure. The other tests cover what such a row does not express, such as the replacement
 * limit, moving a File and paths that are not regular files. Where an error text is expected it is
 * compared whole, so rewording a message in the reader means changing it here too.
 */
#include "pkg/ini/ini.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdint>
#include <limits>

#include "tests/testutil/testutil.h"

namespace orvane::ini {
namespace {

// One expected key: section, key, value after references are replaced.
struct Want {
  std::string section;
  std::string key;
  std::string value;
};

// One row of ValuesTable: `input` has to parse under the default options, then each entry of
// `want` is looked up. A key in neither list goes unnoticed, so a row that must rule out a stray
// key has to name it in `absent`.
struct ParseCase {
  std::string name;
  std::string input;
  std::vector<Want> want;
  std::vector<std::string> absent = {};  // "section/key" that must not exist
};

// Every row must parse; inputs that must fail belong in ErrorsTable. Several rows pin the order in
// which a plain value is handled: "x#y" in double quotes is first cut at the # and becomes "x with
// its opening quote, which then has no partner and stays.
TEST(IniParse, ValuesTable) {
  const std::vector<ParseCase> cases = {
      {"empty file", "", {}, {"/a"}},
      {"comments and blank lines",
       "# hash\n; semicolon\n   # indented\n\n \t \na=1\n",
       {{"", "a", "1"}}},
      {"keys before a section are in the top section",
       "a=top\n[s]\na=in s\n",
       {{"", "a", "top"}, {"s", "a", "in s"}}},
      {"equals and colon",
       "a=1\nb:2\nc = x:y\nd: u=v\n",
       {{"", "a", "1"}, {"", "b", "2"}, {"", "c", "x:y"}, {"", "d", "u=v"}}},
      {"the first delimiter splits", "a:b=c\n", {{"", "a", "b=c"}}, {"/a:b"}},
      {"white space around key and value",
       "  key  \t=   some value \t \n",
       {{"", "key", "some value"}}},
      {"empty value", "a=\nb =   \n", {{"", "a", ""}, {"", "b", ""}}},
      {"section name is trimmed", "[  glo bal ]\nk=v\n", {{"glo bal", "k", "v"}}},
      {"comment after a section header", "[s] # note\nk=v\n", {{"s", "k", "v"}}},
      {"sections and keys are case-sensitive",
       "[S]\nK=1\n[s]\nk=2\n",
       {{"S", "K", "1"}, {"s", "k", "2"}},
       {"S/k", "s/K"}},
      {"repeated section is one section",
       "[s]\na=1\n[t]\nb=2\n[s]\nc=3\n",
       {{"s", "a", "1"}, {"s", "c", "3"}, {"t", "b", "2"}}},
      {"repeated key keeps the last value", "a=1\na=2\n", {{"", "a", "2"}}},
      {"inline hash comment", "a = value # comment\n", {{"", "a", "value"}}},
      {"inline semicolon comment", "a = value;comment\n", {{"", "a", "value"}}},
      {"value that is only a comment", "a = # nothing\n", {{"", "a", ""}}},
      {"comment cut before quotes are removed", "a = \"x#y\"\n", {{"", "a", "\"x"}}},
      {"double quotes removed", "a = \"quoted value\"\n", {{"", "a", "quoted value"}}},
      {"single quotes removed", "a = ' padded '\n", {{"", "a", " padded "}}},
      {"only one pair of quotes removed", "a = \"\"x\"\"\n", {{"", "a", "\"x\""}}},
      {"quotes after the comment cut", "a = 'v' # c\n", {{"", "a", "v"}}},
      {"mismatched quotes kept", "a = \"v'\n", {{"", "a", "\"v'"}}},
      {"lone quote kept", "a = \"\n", {{"", "a", "\""}}},
      {"empty quoted value", "a = \"\"\n", {{"", "a", ""}}},
      {"triple quotes on one line",
       "a = \"\"\"x # y ; \"z\" \"\"\" rest\n",
       {{"", "a", "x # y ; \"z\" "}}},
      {"triple quotes over several lines",
       "a = \"\"\"first\n  second # kept\nthird\"\"\" ignored\nb = 2\n",
       {{"", "a", "first\n  second # kept\nthird"}, {"", "b", "2"}}},
      {"triple quotes alone open a literal", "a = \"\"\"\nx\n\"\"\"\n", {{"", "a", "\nx\n"}}},
      {"backquotes on one line", "a = `x;y`\n", {{"", "a", "x;y"}}},
      {"backquotes over several lines",
       "a = `one\n[not a section]\ntwo`\nb=1\n",
       {{"", "a", "one\n[not a section]\ntwo"}, {"", "b", "1"}},
       {"not a section/b"}},
      {"backslash continuation",
       "a = one \\\n   two\\\n three\nb = 2\n",
       {{"", "a", "one twothree"}, {"", "b", "2"}}},
      {"continuation keeps comment characters", "a = x \\\n# y ; z\n", {{"", "a", "x # y ; z"}}},
      {"continuation ends at a blank line", "a = x\\\n\nb = 2\n", {{"", "a", "x"}, {"", "b", "2"}}},
      {"continuation at the end of the file", "a = x\\", {{"", "a", "x"}}},
      {"continued value keeps its quotes", "a = \"x\\\ny\"\n", {{"", "a", "\"xy\""}}},
      {"CRLF line ends",
       "[s]\r\na = 1\r\nb = \"\"\"x\r\ny\"\"\"\r\n",
       {{"s", "a", "1"}, {"s", "b", "x\ny"}}},
      {"byte-order mark", "\xEF\xBB\xBF[s]\nk=v\n", {{"s", "k", "v"}}},
      {"no final line feed", "a=1", {{"", "a", "1"}}},
      {"reference in the same section",
       "[s]\nhome=/h\npath=%(home)s/bin\n",
       {{"s", "path", "/h/bin"}}},
      {"reference to the top section", "root=/r\n[s]\npath=%(root)s/x\n", {{"s", "path", "/r/x"}}},
      {"same section wins over the top section",
       "v=top\n[s]\nv=own\nr=%(v)s\n",
       {{"s", "r", "own"}}},
      {"reference to itself falls back to the top section",
       "v=top\n[s]\nv=%(v)s+\n",
       {{"s", "v", "top+"}}},
      {"reference to another named section is not resolved",
       "[a]\nx=1\n[b]\ny=%(x)s\n",
       {{"b", "y", "%(x)s"}}},
      {"unknown reference stays, later ones are replaced",
       "[s]\nk=1\nv=%(nope)s-%(k)s\n",
       {{"s", "v", "%(nope)s-1"}}},
      {"nested references", "a=A\nb=<%(a)s>\nc=[%(b)s]\n", {{"", "c", "[<A>]"}}},
      {"reference needs the s", "a=1\nb=%(a)d %(a) %()s\n", {{"", "b", "%(a)d %(a) %()s"}}},
      {"references are case-sensitive", "a=1\nb=%(A)s\n", {{"", "b", "%(A)s"}}},
      {"reference in quotes", "a=1\nb=\"%(a)s\"\n", {{"", "b", "1"}}},
      {"reference in a literal", "a=1\nb=`%(a)s`\n", {{"", "b", "1"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto file = Parse(c.input);
    // A failed ASSERT leaves the whole test function, so later rows do not run; a failed EXPECT
    // lets the loop go on.
    ASSERT_TRUE(file.has_value()) << file.error().Text();
    for (const auto& w : c.want) {
      // FindSection returns nullptr for an absent section, where GetSection would give an empty
      // one and hide whether the section or the key was missing.
      const Section* s = file->FindSection(w.section);
      ASSERT_NE(s, nullptr) << "section " << w.section;
      // Value replaces references, which the reference rows need; RawValue would return the text
      // as parsed.
      auto v = s->Value(w.key);
      ASSERT_TRUE(v.has_value()) << "key " << w.section << "/" << w.key;
      EXPECT_EQ(*v, w.value) << "key " << w.section << "/" << w.key;
    }
    for (const auto& a : c.absent) {
      // The first slash splits the entry: "S/k" is key `k` of section `S`, and "/a:b" is key `a:b`
      // of the top section. A section name containing a slash cannot be written this way.
      size_t slash = a.find('/');
      // An absent section reads as empty here, so the check holds whether the section or just the
      // key is absent.
      EXPECT_FALSE(file->GetSection(a.substr(0, slash)).HasKey(a.substr(slash + 1))) << a;
    }
  }
}

TEST(IniParse, ReferenceReplacementsAreBounded) {
  // Each replacement of a self-referring top-section key inserts the same
  // reference again: the loop must stop after the allowed number.
  auto self = Parse("a=%(a)s\n");
  ASSERT_TRUE(self.has_value());
  // A key is skipped when its own section is searched, but the fallback to the top section finds
  // `a` again. Each replacement puts the same text back, so the result equals the raw value.
  EXPECT_EQ(self->GetSection("").String("a"), "%(a)s");

  // Doubling at each level: 99 replacements expand exactly that many
  // references, in order from the left, and the rest stay as written.
  auto doubling = Parse("x=%(y)s%(y)s\ny=%(z)s%(z)s\nz=%(w)s%(w)s\nw=1\n");
  ASSERT_TRUE(doubling.has_value());
  // `x` takes 2 replacements for `y`, 4 for `z` and 8 for `w`, 14 in all. That is below the limit
  // of 99, so no reference is left over.
  EXPECT_EQ(doubling->GetSection("").String("x"), "11111111");

  // Builds k0=%(k1)s, k1=%(k2)s and so on up to k119=%(k120)s, then ends the chain with a plain
  // value. It has to be longer than 99 links for the limit to show.
  std::string chain;
  for (int i = 0; i < 120; ++i)
    chain += "k" + std::to_string(i) + "=%(k" + std::to_string(i + 1) + ")s\n";
  chain += "k120=end\n";
  auto deep = Parse(chain);
  ASSERT_TRUE(deep.has_value());
  // The raw value names k1 and each replacement moves one link on, so after 99 of them the text
  // names k100 and stays like that.
  EXPECT_EQ(deep->GetSection("").String("k0"), "%(k100)s");
  // k21 is the first key that resolves fully: 98 replacements lead from k22 to k120, and the 99th
  // puts in "end". An off-by-one in the limit changes this result or the one above.
  EXPECT_EQ(deep->GetSection("").String("k21"), "end");
  EXPECT_EQ(*deep->GetSection("").RawValue("k0"), "%(k1)s");
}

TEST(IniParse, ErrorsTable) {
  struct Case {
    std::string name;
    std::string input;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"line without delimiter", "a=1\njust words\n",
       "line 2: key-value delimiter not found: \"just words\""},
      {"unclosed section", "[global\n", "line 1: unclosed section: \"[global\""},
      {"empty section name", "[ ]\n", "line 1: empty section name"},
      {"text after a section header", "[s] x\n", "line 1: text after section header: \"[s] x\""},
      {"empty key", " = v\n", "line 1: empty key name: \"= v\""},
      {"unterminated triple quotes", "a=1\nb=\"\"\"x\ny\n", "line 2: unterminated literal value"},
      {"unterminated backquote", "b=`x\n", "line 1: unterminated literal value"},
      {"bad line after a literal", "b=`x\n`\nbad\n",
       "line 3: key-value delimiter not found: \"bad\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto file = Parse(c.input);
    // Has to stop the test on success, because the next line reads error(), which is only there
    // after a failure.
    ASSERT_FALSE(file.has_value());
    EXPECT_EQ(file.error().Text(), c.error);
  }
}

// The four lines between `a` and `b` each break a different rule: no delimiter, an unclosed
// bracket, an empty section name and an empty key.
TEST(IniParse, SkipUnparsableLinesOption) {
  LoadOptions loose;
  loose.skip_unparsable_lines = true;
  auto file = Parse("a=1\njunk\n[unclosed\n[]\n=x\nb=2\n", loose);
  ASSERT_TRUE(file.has_value()) << file.error().Text();
  EXPECT_EQ(file->GetSection("").String("a"), "1");
  // Finding `b` in the top section shows that neither broken header above it changed the current
  // section.
  EXPECT_EQ(file->GetSection("").String("b"), "2");
  EXPECT_EQ(file->SectionNames(), std::vector<std::string>{""});
  EXPECT_FALSE(Parse("a=`open\n", loose).has_value());
}

// A repeated key takes the new value but keeps its first place, so `y` stays ahead of `x` after
// y=3. Section `a` has a header and no keys and is still listed.
TEST(IniParse, SectionsAndKeysInOrder) {
  auto file = Parse("z=1\n[b]\ny=1\nx=2\ny=3\n[a]\n");
  ASSERT_TRUE(file.has_value());
  EXPECT_EQ(file->SectionNames(), (std::vector<std::string>{"", "b", "a"}));
  EXPECT_EQ(file->GetSection("b").Keys(), (std::vector<std::string>{"y", "x"}));
  // From here on an absent section is read both ways: GetSection gives one without keys,
  // FindSection gives nullptr.
  EXPECT_EQ(file->GetSection("missing").Keys().size(), 0u);
  EXPECT_EQ(file->FindSection("missing"), nullptr);
  EXPECT_FALSE(file->GetSection("missing").Value("k").has_value());
  EXPECT_EQ(file->GetSection("missing").String("k"), "");
}

// A Section points to the file's top section, and `v` needs that pointer to find `r`. File owns
// its sections through unique_ptr, so a move hands over the pointers and leaves the Section
// objects where they are.
TEST(IniParse, FileKeepsSectionsWhenMoved) {
  auto parsed = Parse("r=R\n[s]\nv=%(r)s\n");
  ASSERT_TRUE(parsed.has_value());
  File moved = std::move(*parsed);
  // Moves a second time, from one File to another, after the move out of the Result.
  File again = std::move(moved);
  EXPECT_EQ(again.GetSection("s").String("v"), "R");
}

TEST(IniParseInt, Table) {
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  struct Case {
    std::string text;
    bool ok;
    int64_t left;  // the value, or what a failed parse leaves
    // Left empty, the message is not compared; the row then checks just the failure and what is
    // left behind.
    std::string error = "";
  };
  // Rows to note: "0x_ff" fails because the underscore follows the prefix, not a digit, while in
  // "0_7" the leading zero is itself a digit. "08" fails since a leading zero means octal. In the
  // last row the digits overflow before the `x` is reached, yet the syntax error wins and 0 is
  // left.
  const std::vector<Case> cases = {
      {"0", true, 0},
      {"42", true, 42},
      {"+42", true, 42},
      {"-42", true, -42},
      {"-0", true, 0},
      {"0x1f", true, 31},
      {"0xFF", true, 255},
      {"-0x10", true, -16},
      {"0o17", true, 15},
      {"010", true, 8},
      {"00", true, 0},
      {"0b101", true, 5},
      {"+0b1", true, 1},
      {"1_000_000", true, 1000000},
      {"0x_ff", false, 0, "parsing \"0x_ff\": invalid syntax"},
      {"0_7", true, 7},
      {"0b1_0", true, 2},
      {"9223372036854775807", true, kMax},
      {"-9223372036854775808", true, kMin},
      {"0x7fffffffffffffff", true, kMax},
      {"9223372036854775808", false, kMax, "parsing \"9223372036854775808\": value out of range"},
      {"-9223372036854775809", false, kMin},
      {"99999999999999999999999", false, kMax},
      {"-0x8000000000000001", false, kMin},
      {"", false, 0, "parsing \"\": invalid syntax"},
      {"abc", false, 0, "parsing \"abc\": invalid syntax"},
      {"+", false, 0},
      {"-", false, 0},
      {"+-1", false, 0},
      {" 1", false, 0},
      {"1 ", false, 0},
      {"08", false, 0},
      {"0o8", false, 0},
      {"0b2", false, 0},
      {"0x", false, 0},
      {"0xg", false, 0},
      {"0X10", false, 0},
      {"1.5", false, 0},
      {"_1", false, 0},
      {"1_", false, 0},
      {"1__0", false, 0},
      {"1e3", false, 0},
      {"99999999999999999999x", false, 0, "parsing \"99999999999999999999x\": invalid syntax"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // No row expects -1, so a parse that forgot to write `left` would be noticed.
    int64_t left = -1;
    auto r = ParseInt(c.text, &left);
    EXPECT_EQ(r.has_value(), c.ok);
    EXPECT_EQ(left, c.left);
    if (r) {
      // On success the returned value and `left` must agree, so one field of the row serves for
      // both.
      EXPECT_EQ(*r, c.left);
    } else if (!c.error.empty()) {
      EXPECT_EQ(r.error().Text(), c.error);
    }
  }
}

// Covers each accepted word, then near misses: "Y" and "N" are refused although "y" and "n" are
// accepted, and surrounding blanks are not trimmed.
TEST(IniParseBool, Words) {
  for (std::string w :
       {"1", "t", "T", "y", "ON", "On", "on", "YES", "Yes", "yes", "TRUE", "True", "true"}) {
    auto r = ParseBool(w);
    ASSERT_TRUE(r.has_value()) << w;
    EXPECT_TRUE(*r) << w;
  }
  for (std::string w :
       {"0", "f", "F", "n", "NO", "No", "no", "OFF", "Off", "off", "FALSE", "False", "false"}) {
    auto r = ParseBool(w);
    ASSERT_TRUE(r.has_value()) << w;
    EXPECT_FALSE(*r) << w;
  }
  for (std::string w : {"", "Y", "N", "oN", "tRUE", "maybe", " true", "2", "yes "}) {
    auto r = ParseBool(w);
    ASSERT_FALSE(r.has_value()) << w;
    EXPECT_EQ(r.error().Text(), "parsing \"" + w + "\": invalid syntax");
  }
}

TEST(IniLoad, ReadsAFile) {
  testutil::TempDir dir;
  testutil::WriteFile(dir / "a.conf", "[global]\nkey = value\n");
  auto file = Load(dir / "a.conf");
  ASSERT_TRUE(file.has_value()) << file.error().Text();
  EXPECT_EQ(file->GetSection("global").String("key"), "value");
}

TEST(IniLoad, MissingFile) {
  testutil::TempDir dir;
  auto strict = Load(dir / "none");
  ASSERT_FALSE(strict.has_value());
  // The slash binds tighter than the plus, so the path is joined first and then placed in the
  // message.
  EXPECT_EQ(strict.error().Text(), "open " + dir / "none" + ": no such file or directory");
  // The error keeps its errno next to the text, so the cause can be tested without matching words.
  EXPECT_TRUE(strict.error().HasErrno(ENOENT));

  LoadOptions missing_ok;
  missing_ok.missing_ok = true;
  auto empty = Load(dir / "none", missing_ok);
  ASSERT_TRUE(empty.has_value());
  // The result matches that of parsing empty text: the top section exists and has no keys.
  EXPECT_EQ(empty->SectionNames(), std::vector<std::string>{""});
  EXPECT_TRUE(empty->GetSection("").Keys().empty());

  // Only a missing path is forgiven, not a path through a file.
  testutil::WriteFile(dir / "file", "");
  // Opening a path below a regular file fails with ENOTDIR, not ENOENT, so missing_ok does not
  // cover it.
  EXPECT_FALSE(Load(dir / "file/x", missing_ok).has_value());
}

TEST(IniLoad, RefusesWhatIsNotARegularFile) {
  testutil::TempDir dir;
  auto d = Load(dir.path());
  ASSERT_FALSE(d.has_value());
  EXPECT_EQ(d.error().Text(), "read " + dir.path() + ": is a directory");

  // A FIFO must fail at once instead of waiting for a writer.
  ASSERT_EQ(mkfifo((dir / "fifo").c_str(), 0644), 0);
  // A plain blocking open for reading would wait here for a writer, so a regression would show up
  // as a hanging test.
  auto f = Load(dir / "fifo");
  ASSERT_FALSE(f.has_value());
  EXPECT_EQ(f.error().Text(), "read " + dir / "fifo" + ": not a regular file");
}

// Load passes on Parse's message as it is: the expected text starts with the line number and does
// not name the file.
TEST(IniLoad, ParseErrorOfAFile) {
  testutil::TempDir dir;
  testutil::WriteFile(dir / "bad.conf", "[global]\nno delimiter\n");
  auto file = Load(dir / "bad.conf");
  ASSERT_FALSE(file.has_value());
  EXPECT_EQ(file.error().Text(), "line 2: key-value delimiter not found: \"no delimiter\"");
}

}  // namespace
}  // namespace orvane::ini

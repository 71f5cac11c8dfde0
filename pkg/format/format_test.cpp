/*
 * Checks the formatter through tables of input and expected text, one table each for Sprintf,
 * Quote and FormatDuration. The rows cover ordinary values as well as the edges: absent and
 * surplus operands, malformed UTF-8, and durations on unit boundaries. Each loop uses EXPECT_EQ,
 * so a failing row does not stop the rows after it.
 */
#include "pkg/format/format.h"

#include <gtest/gtest.h>

#include <chrono>

namespace orvane::format {
namespace {

TEST(Sprintf, Verbs) {
  std::vector<std::string> list{"a", "b"};
  std::vector<std::string> empty;
  struct Case {
    const char* name;
    // Filled while the table is being built, so all Sprintf calls have run before the first
    // comparison.
    std::string got;
    std::string want;
  } cases[] = {
      {"string", Sprintf("x %s y", std::string("abc")), "x abc y"},
      {"cstring", Sprintf("%s", "abc"), "abc"},
      {"int", Sprintf("%d/%d", -5, 7u), "-5/7"},
      {"bool", Sprintf("%v %v", true, false), "true false"},
      {"list", Sprintf("%v", list), "[a b]"},
      {"plus-list", Sprintf("%+v", list), "[a b]"},
      {"empty-list", Sprintf("%v", empty), "[]"},
      {"nil", Sprintf("%v", nullptr), "<nil>"},
      {"null-cstring", Sprintf("%v", static_cast<const char*>(nullptr)), "<nil>"},
      {"percent", Sprintf("100%%"), "100%"},
      {"quote", Sprintf("%q", "a\"b"), "\"a\\\"b\""},
      {"missing", Sprintf("%s %d", "a"), "a %!d(MISSING)"},
      {"extra", Sprintf("%s", "a", 1), "a%!(EXTRA 1)"},
      {"wrong-verb", Sprintf("%d", "x"), "%!d(x)"},
      {"char", Sprintf("%s", 'c'), "c"},
      {"duration", Sprintf("done in %s", std::chrono::milliseconds(1500)), "done in 1.5s"},
  };
  // All rows fail at this same line, so the name is what tells them apart.
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want) << c.name;
}

TEST(Quote, Escapes) {
  struct Case {
    // A std::string rather than a char pointer, because one row holds a zero byte: its explicit
    // length of 5 keeps the "x" that follows the zero.
    std::string in;
    std::string want;
  } cases[] = {
      {"", R"("")"},
      {"plain", R"("plain")"},
      {"tab\there\n", R"("tab\there\n")"},
      {"\a\b\f\r\v", R"("\a\b\f\r\v")"},
      {"back\\slash", R"("back\\slash")"},
      {std::string("nul\0x", 5), R"("nul\x00x")"},
      {"\x1b[0m", R"("\x1b[0m")"},
      {"\x7f", R"("\x7f")"},
      {"caf\xc3\xa9", "\"caf\xc3\xa9\""},            // valid UTF-8 stays
      {"bad\xff", R"("bad\xff")"},                   // invalid byte
      {"trunc\xe2\x82", R"("trunc\xe2\x82")"},       // truncated sequence
      {"\xc0\xaf", R"("\xc0\xaf")"},                 // overlong encoding
      {"\xc2\x85", R"("\u0085")"},                   // C1 control
      {"\xc2\xa0", R"("\u00a0")"},                   // no-break space
      {"\xe2\x80\xa8", R"("\u2028")"},               // line separator
      {"\xf3\xb0\x80\x80", R"("\U000f0000")"},       // private use plane
      {"\xf0\x9f\x98\x80", "\"\xf0\x9f\x98\x80\""},  // emoji stays
  };
  for (const auto& c : cases) EXPECT_EQ(Quote(c.in), c.want) << c.in;
}

// The long row adds up as 3600 s + 120 s + 3 s + 1 ns = 3723000000001 ns, so it exercises hours,
// minutes and a fraction with leading zeros at once.
TEST(FormatDuration, CompactForms) {
  using namespace std::chrono;
  struct Case {
    nanoseconds d;
    const char* want;
  } cases[] = {
      {nanoseconds(0), "0s"},
      {nanoseconds(1), "1ns"},
      {nanoseconds(999), "999ns"},
      {nanoseconds(1500), "1.5\u00b5s"},
      {microseconds(12), "12\u00b5s"},
      {microseconds(12500), "12.5ms"},
      {milliseconds(1), "1ms"},
      {seconds(1), "1s"},
      {milliseconds(62500), "1m2.5s"},
      {hours(1), "1h0m0s"},
      {nanoseconds(3723000000001), "1h2m3.000000001s"},
      {milliseconds(-1500), "-1.5s"},
      {seconds(60), "1m0s"},
  };
  // The raw nanosecond count identifies the failing row.
  for (const auto& c : cases) EXPECT_EQ(FormatDuration(c.d), c.want) << c.d.count();
}

}  // namespace
}  // namespace orvane::format

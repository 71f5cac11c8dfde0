#include "internal/subcmd/cmdutil/cmdutil.h"

#include <gtest/gtest.h>

#include <cmath>
#include <sstream>

#include "pkg/log/logger.h"
#include "tests/testutil/log_capture.h"

namespace orvane::subcmd::cmdutil {
namespace {

using nlohmann::ordered_json;

std::string Envelope(const interfaces::Error* err, const ordered_json* data) {
  std::ostringstream out;
  OutputInJSONFormat(err, data, out);
  return out.str();
}

TEST(OutputInJSONFormat, Envelopes) {
  const interfaces::Error coded{
      "030002", std::vector<std::string>{"set whitelist failed.", "invalid directory format.",
                                         "not absolute paths: a<b, c&d>."}};
  // An empty list and an absent one must stay distinct in the output: the first gives [] and the
  // second null.
  const interfaces::Error empty{"000003", std::vector<std::string>{}};
  const interfaces::Error absent{"000003", std::nullopt};
  ordered_json data;
  data["zeta"] = 1;  // keys keep their insertion order
  // None of these elements is a key and value pair, so the braces make an array and not an object.
  data["alpha"] = {true, nullptr, "x"};
  data["n"] = -2.5;
  struct Case {
    const char* name;
    const interfaces::Error* err;
    const ordered_json* data;
    std::string want;
  };
  const Case cases[] = {
      {"success without data", nullptr, nullptr,
       R"({"code":0,"message":"success","error":null,"data":null})"
       "\n"},
      {"coded failure", &coded, nullptr,
       R"({"code":1,"message":"failed","error":{"code":"030002","message":["set whitelist failed.","invalid directory format.","not absolute paths: a\u003cb, c\u0026d\u003e."]},"data":null})"
       "\n"},
      {"empty message list", &empty, nullptr,
       R"({"code":1,"message":"failed","error":{"code":"000003","message":[]},"data":null})"
       "\n"},
      {"absent message list", &absent, nullptr,
       R"({"code":1,"message":"failed","error":{"code":"000003","message":null},"data":null})"
       "\n"},
      {"data in insertion order", nullptr, &data,
       R"({"code":0,"message":"success","error":null,"data":{"zeta":1,"alpha":[true,null,"x"],"n":-2.5}})"
       "\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Envelope(c.err, c.data), c.want);
  }
}

TEST(Marshal, StringEscapes) {
  struct Case {
    const char* name;
    std::string in;
    std::string want;
  };
  const Case cases[] = {
      {"plain", "abc", R"("abc")"},
      {"html", "<a href=\"x\">&</a>", R"("\u003ca href=\"x\"\u003e\u0026\u003c/a\u003e")"},
      {"backslash and controls", "a\\b\n\r\t\x01\x1f\b\f",
       R"("a\\b\n\r\t\u0001\u001f\u0008\u000c")"},
      {"valid multibyte kept", "h\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80",
       "\"h\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80\""},
      {"line separators", "\xE2\x80\xA8\xE2\x80\xA9", R"("\u2028\u2029")"},
      {"invalid byte",
       "a\xFF"
       "b",
       R"("a\ufffdb")"},
      {"truncated sequence", "a\xE2\x82", R"("a\ufffd\ufffd")"},
      {"overlong slash", "\xC0\xAF", R"("\ufffd\ufffd")"},
      {"surrogate half", "\xED\xA0\x80", R"("\ufffd\ufffd\ufffd")"},
      {"above U+10FFFF", "\xF4\x90\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")"},
      {"lone continuation", "\x80", R"("\ufffd")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Building the value does not check its UTF-8, so bad bytes reach Marshal as they are.
    auto got = Marshal(ordered_json(c.in));
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, c.want);
    // Always valid JSON, whatever bytes came in.
    EXPECT_TRUE(ordered_json::accept(*got));
  }
  // Object keys need the same escaping as values. The nested braces hold one pair that starts with
  // a string, so they form an object.
  auto key = Marshal(ordered_json{{"<k>", 1}});
  ASSERT_TRUE(key);
  EXPECT_EQ(*key, R"({"\u003ck\u003e":1})");
}

struct Unrepresentable {};
// Found by argument-dependent lookup when the template overload assigns the data to a JSON value.
// What it throws derives from std::exception, which is what that overload catches.
void to_json(ordered_json&, const Unrepresentable&) {
  throw std::runtime_error("cannot represent this");
}

TEST(OutputInJSONFormat, SerialisationFailureWarnsAndWritesNothing) {
  struct Case {
    const char* name;
    std::function<void(std::ostream&)> call;
    const char* reason;
  };
  const Case cases[] = {
      {"non-finite number",
       [](std::ostream& out) {
         ordered_json data = {{"x", std::nan("")}};
         OutputInJSONFormat(nullptr, &data, out);
       },
       "json: unsupported value: NaN"},
      {"conversion throws",
       [](std::ostream& out) { OutputInJSONFormat(nullptr, Unrepresentable{}, out); },
       "cannot represent this"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::ostringstream out;
    testutil::StderrCapture capture(/*verbose=*/true);
    c.call(out);
    const std::string err = capture.Finish();
    EXPECT_EQ(out.str(), "");
    EXPECT_NE(err.find(std::string("Failed to marshal json: ") + c.reason), std::string::npos)
        << err;
  }
}

// A vector takes the template overload, which converts it to a JSON array and passes it on to the
// pointer overload. The ampersand shows that strings inside the data are escaped as well.
TEST(OutputInJSONFormat, ConvertibleData) {
  std::ostringstream out;
  OutputInJSONFormat(nullptr, std::vector<std::string>{"/a", "/b&c"}, out);
  EXPECT_EQ(out.str(), R"({"code":0,"message":"success","error":null,"data":["/a","/b\u0026c"]})"
                       "\n");
}

}  // namespace
}  // namespace orvane::subcmd::cmdutil

// The caller chain of an error line, read at run time from the line tables of
// a fully static program linked like orvane-static.
#include <gtest/gtest.h>

#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "tests/testutil/testutil.h"

namespace {

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

TEST(StaticCallerChainTest, ErrorLineNamesEachCallerByFileAndLine) {
  std::string out, err;
  // A clean environment: the console line form must not depend on the caller's.
  ASSERT_EQ(
      orvane::testutil::RunShell(std::string("env -i '") + ORVANE_CHAIN_PROBE + "'", &out, &err), 0)
      << out << err;
  // The probe prints the line of its error call, then its call sites from the
  // innermost outwards.
  std::istringstream nums(out);
  int errorf_line = 0;
  ASSERT_TRUE(nums >> errorf_line) << out;
  std::vector<int> sites;
  for (int n; nums >> n;) sites.push_back(n);
  ASSERT_EQ(sites.size(), 3u) << out;

  std::vector<std::string> got = Lines(err);
  ASSERT_GE(got.size(), 4u) << err;
  EXPECT_EQ(got[0],
            "<error> chain_probe.cpp:" + std::to_string(errorf_line) + ": cannot merge: boom");
  for (size_t i = 0; i < sites.size(); ++i) {
    EXPECT_EQ(got[i + 1], "  ->  chain_probe.cpp:" + std::to_string(sites[i])) << err;
  }
  // Outer frames, where their position is known, follow in the same form.
  for (size_t i = 4; i < got.size(); ++i) {
    EXPECT_TRUE(std::regex_match(got[i], std::regex("  ->  [^ :]+:[0-9]+"))) << got[i];
  }
}

}  // namespace

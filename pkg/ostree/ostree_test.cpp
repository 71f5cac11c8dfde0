/*
 * Checks that Init leaves the logger available under its name, and which lines the remote pattern
 * accepts.
 */
#include "pkg/ostree/ostree.h"

#include <gtest/gtest.h>

namespace orvane::ostree {
namespace {

TEST(OstreeInit, RegistersTheLogger) {
  Init();
  EXPECT_EQ(logger().name(), "orvane-ctl/ostree");
  // Compares addresses: looking the name up again must give the same object, not an equal copy.
  EXPECT_EQ(&log::GetLogger("orvane-ctl/ostree"), &logger());
}

TEST(OstreeRemoteLineRegexp, Lines) {
  struct Case {
    std::string line;
    bool match;
    std::string name;
  };
  // The pattern needs white space after the word and at least one character between the quotes.
  const std::vector<Case> cases = {
      {"remote \"origin\"", true, "origin"},
      {"remote\t  \"my-remote\" url=x", true, "my-remote"},
      {"remote \"\"", false, ""},
      {"remote\"origin\"", false, ""},
      {" remote \"origin\"", false, ""},
      {"remotes \"origin\"", false, ""},
      {"remote origin", false, ""},
  };
  for (const auto& c : cases) {
    std::smatch m;
    bool found = std::regex_search(c.line, m, RemoteLineRegexp());
    EXPECT_EQ(found, c.match) << c.line;
    // Group 1 holds a name only after a match.
    if (found) {
      EXPECT_EQ(m[1], c.name) << c.line;
    }
  }
}

}  // namespace
}  // namespace orvane::ostree

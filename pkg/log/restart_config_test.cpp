/*
 * Checks the record built from relative, absolute and bare program paths, compared with the
 * working directory the test process runs in, and the refusal of an empty argument list.
 */
#include "pkg/log/restart_config.h"

#include <gtest/gtest.h>
#include <unistd.h>

namespace orvane::log {
namespace {

std::string Cwd() {
  char buf[4096];
  return ::getcwd(buf, sizeof buf) != nullptr ? buf : "";
}

TEST(RestartConfigTest, Fields) {
  const struct {
    const char* row;
    std::vector<std::string> args;
    std::vector<std::string> want_command;
  } rows[] = {
      {"relative program", {"./bin/x", "a"}, {Cwd() + "/bin/x", "a"}},
      {"absolute program is cleaned", {"/usr//bin/../bin/x"}, {"/usr/bin/x"}},
      {"bare name", {"orvane-init", "", "b"}, {Cwd() + "/orvane-init", "", "b"}},
  };
  for (const auto& r : rows) {
    // The same entries serve each row: B has no "=" and drops out, the second A wins with 2, C
    // keeps x=y after its first "=", and D stays with an empty value.
    Result<RestartConfig> got =
        newRestartConfig("init", r.args, {"A=1", "B", "A=2", "C=x=y", "D="});
    ASSERT_TRUE(got) << r.row;
    EXPECT_EQ(got->AppName, "init");
    EXPECT_EQ(got->RestartCommand, r.want_command) << r.row;
    EXPECT_EQ(got->RestartEnv,
              (std::map<std::string, std::string>{{"A", "2"}, {"C", "x=y"}, {"D", ""}}));
    EXPECT_EQ(got->RestartDirectory, Cwd());
    EXPECT_EQ(got->LogDetail, "");
  }
}

TEST(RestartConfigTest, EmptyArgumentListFails) {
  EXPECT_FALSE(newRestartConfig("init", {}, {"A=1"}));
}

}  // namespace
}  // namespace orvane::log

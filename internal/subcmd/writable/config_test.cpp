#include "internal/subcmd/writable/config.h"

#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>

#include <filesystem>

#include "tests/testutil/testutil.h"

namespace orvane::subcmd::writable {
namespace {

using testutil::ReadFile;
using testutil::TempDir;
using testutil::WriteFile;

const std::string kDefaultText =
    "{\n"
    "    \"version\": 5,\n"
    "    \"conf\": {\n"
    "        \"enable\": false,\n"
    "        \"booted\": false,\n"
    "        \"whitelist\": [],\n"
    "        \"overlayDirs\": [],\n"
    "        \"overlayAllDirs\": true,\n"
    "        \"clearAfterReboot\": true,\n"
    "        \"cleanData\": false\n"
    "    }\n"
    "}";

const std::string kRebuiltText =
    "{\n"
    "    \"version\": 5,\n"
    "    \"conf\": {\n"
    "        \"enable\": true,\n"
    "        \"booted\": true,\n"
    "        \"whitelist\": [],\n"
    "        \"overlayDirs\": [\n"
    "            \"/usr\"\n"
    "        ],\n"
    "        \"overlayAllDirs\": false,\n"
    "        \"clearAfterReboot\": false,\n"
    "        \"cleanData\": false\n"
    "    }\n"
    "}";

TEST(ConfigTextTest, DefaultIsTwelveLinesWithoutFinalLineFeed) {
  auto text = marshalConfig(DefaultConfig());
  ASSERT_TRUE(text) << text.error().Text();
  EXPECT_EQ(*text, kDefaultText);
  EXPECT_EQ(std::count(text->begin(), text->end(), '\n'), 11);
  EXPECT_EQ(DefaultConfig().toJSON(), kDefaultText);
  EXPECT_EQ(marshalConfig(RebuiltConfig()).value(), kRebuiltText);
}

TEST(ConfigTextTest, AbsentListsAreNullAndStringsEscaped) {
  Config c;
  c.Version = 3;
  c.Conf.Whitelist = std::vector<std::string>{"/a<b>&c", "/q\"\\"};
  const std::string want =
      "{\n"
      "    \"version\": 3,\n"
      "    \"conf\": {\n"
      "        \"enable\": false,\n"
      "        \"booted\": false,\n"
      "        \"whitelist\": [\n"
      "            \"/a\\u003cb\\u003e\\u0026c\",\n"
      "            \"/q\\\"\\\\\"\n"
      "        ],\n"
      "        \"overlayDirs\": null,\n"
      "        \"overlayAllDirs\": false,\n"
      "        \"clearAfterReboot\": false,\n"
      "        \"cleanData\": false\n"
      "    }\n"
      "}";
  EXPECT_EQ(c.toJSON(), want);
}

TEST(ConfigTextTest, StringForm) {
  EXPECT_EQ(DefaultConfig().String(),
            "Enable: false,\nBooted: false,\nWhitelist: [],\nClearAfterReboot: true,\n"
            "CleanData: false,\nOverlayDirs: [],\nOverlayAllDirs: true,\n");
  Config c;
  c.Conf.OverlayDirs = std::vector<std::string>{"/usr", "/opt"};
  EXPECT_EQ(c.String(),
            "Enable: false,\nBooted: false,\nWhitelist: [],\nClearAfterReboot: false,\n"
            "CleanData: false,\nOverlayDirs: [/usr /opt],\nOverlayAllDirs: false,\n");
  EXPECT_EQ(format::Sprintf("%v", c), c.String());
}

TEST(ConfigFileTest, InitConfigCreatesTheDefaultFile) {
  TempDir dir;
  const std::string path = dir / "writable.json";
  auto loaded = InitConfig(path);
  ASSERT_TRUE(loaded.status) << loaded.status.error().Text();
  EXPECT_EQ(loaded.config, DefaultConfig());
  EXPECT_EQ(ReadFile(path), kDefaultText);
  auto again = InitConfig(path);
  ASSERT_TRUE(again.status);
  EXPECT_EQ(again.config, DefaultConfig());
}

TEST(ConfigFileTest, InitConfigWithoutParentFails) {
  TempDir dir;
  auto loaded = InitConfig(dir / "missing/writable.json");
  ASSERT_FALSE(loaded.status);
  EXPECT_EQ(loaded.config, DefaultConfig());
  EXPECT_TRUE(loaded.status.error().HasErrno(ENOENT)) << loaded.status.error().Text();
}

TEST(ConfigFileTest, VersionAndAbsentListSurviveASave) {
  TempDir dir;
  const std::string path = dir / "writable.json";
  WriteFile(path, R"({"version":3,"conf":{"enable":true,"overlayDirs":["/usr"]}})");
  auto loaded = LoadConfig(path);
  ASSERT_TRUE(loaded.status) << loaded.status.error().Text();
  EXPECT_EQ(loaded.config.Version, 3);
  EXPECT_FALSE(loaded.config.Conf.Whitelist.has_value());
  ASSERT_TRUE(loaded.config.save(path));
  const std::string text = ReadFile(path);
  EXPECT_NE(text.find("\"version\": 3,"), std::string::npos) << text;
  EXPECT_NE(text.find("\"whitelist\": null,"), std::string::npos) << text;
  EXPECT_EQ(LoadConfig(path).config, loaded.config);
}

TEST(ConfigPathsTest, FilterChildPaths) {
  struct Case {
    const char* name;
    std::vector<std::string> in, want;
  } cases[] = {
      {"child dropped", {"/usr", "/usr/share", "/opt"}, {"/usr", "/opt"}},
      {"parent after child", {"/usr/share", "/usr"}, {"/usr/share", "/usr"}},
      {"duplicate", {"/usr", "/usr"}, {"/usr"}},
      {"common prefix only", {"/usr", "/usrx"}, {"/usr", "/usrx"}},
  };
  for (const auto& c : cases) EXPECT_EQ(filterChildPaths(c.in), c.want) << c.name;
}

}  // namespace
}  // namespace orvane::subcmd::writable

/*
 * Checks the writable configuration from its in-memory form through its JSON text to the file on
 * disk and back. The text tests fix the exact bytes, the reading tests run accepted and refused
 * inputs through LoadConfig or ParseConfig, and the save tests look at what is left on disk after
 * success and failure. A blank file is a case of its own: loading it rebuilds the content from a
 * marker under /run and writes it back. Later tests confine paths to a root directory and take the
 * configuration lock. Tests that mount, create device nodes or change owners need root, and those
 * that replace /run depend on a private mount namespace.
 */
#include "internal/subcmd/writable/config.h"

#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <filesystem>
#include <functional>

#include "tests/testutil/testutil.h"

namespace orvane::subcmd::writable {
namespace {

using testutil::ReadFile;
using testutil::TempDir;
using testutil::WriteFile;

// Compared byte for byte, so indentation, key order and the missing final line feed all matter.
// The same text also serves as an input in the reading rules, which ties the writer and the reader
// to one form.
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

// The content a blank file receives when the boot marker is exactly "remount". It differs from the
// default text in enable, booted, overlayDirs, overlayAllDirs and clearAfterReboot.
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
  auto text = MarshalConfig(DefaultConfig());
  // The streamed operands run only when the assertion fails, so error() is not called on a
  // successful result. ASSERT leaves the test here, which keeps the dereference below from
  // touching a failed one.
  ASSERT_TRUE(text) << text.error().Text();
  EXPECT_EQ(*text, kDefaultText);
  // Twelve lines joined by eleven line feeds: a twelfth would mean that a final one had been
  // added.
  EXPECT_EQ(std::count(text->begin(), text->end(), '\n'), 11);
  EXPECT_EQ(DefaultConfig().toJSON(), kDefaultText);
  EXPECT_EQ(MarshalConfig(RebuiltConfig()).value(), kRebuiltText);
}

TEST(ConfigTextTest, AbsentListsAreNullAndStringsEscaped) {
  // A fresh Config has no lists at all, unlike DefaultConfig, whose lists are present but empty.
  // JSON keeps the two apart: the untouched OverlayDirs is written as null, not as [].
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
  // Whitelist is absent in this object, yet it prints as [] just like the empty list of the
  // default above. The string form therefore cannot tell absent from empty; only the JSON form
  // can.
  Config c;
  c.Conf.OverlayDirs = std::vector<std::string>{"/usr", "/opt"};
  EXPECT_EQ(c.String(),
            "Enable: false,\nBooted: false,\nWhitelist: [],\nClearAfterReboot: false,\n"
            "CleanData: false,\nOverlayDirs: [/usr /opt],\nOverlayAllDirs: false,\n");
  // Formatting with %v must give the same text as String(), so log lines and direct calls agree.
  EXPECT_EQ(format::Sprintf("%v", c), c.String());
}

TEST(ConfigFileTest, InitConfigCreatesTheDefaultFile) {
  TempDir dir;
  const std::string path = dir / "writable.json";
  auto loaded = InitConfig(path);
  ASSERT_TRUE(loaded.status) << loaded.status.error().Text();
  EXPECT_EQ(loaded.config, DefaultConfig());
  EXPECT_EQ(ReadFile(path), kDefaultText);
  // The second call finds the file that the first one made and has to read it back to the same
  // value, so creating and loading must agree.
  auto again = InitConfig(path);
  ASSERT_TRUE(again.status);
  EXPECT_EQ(again.config, DefaultConfig());
}

// InitConfig creates the file but not its directory. The status carries ENOENT while the config
// member still holds the defaults, so a caller must look at the status to notice the failure.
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
  // An older version number and a missing whitelist: the load must neither raise the version to 5
  // nor turn the absent list into an empty one, because the save below would then write the change
  // to disk.
  WriteFile(path, R"({"version":3,"conf":{"enable":true,"overlayDirs":["/usr"]}})");
  auto loaded = LoadConfig(path);
  ASSERT_TRUE(loaded.status) << loaded.status.error().Text();
  EXPECT_EQ(loaded.config.Version, 3);
  EXPECT_FALSE(loaded.config.Conf.Whitelist.has_value());
  ASSERT_TRUE(loaded.config.save(path));
  const std::string text = ReadFile(path);
  EXPECT_NE(text.find("\"version\": 3,"), std::string::npos) << text;
  EXPECT_NE(text.find("\"whitelist\": null,"), std::string::npos) << text;
  // Closes the circle: the null written for the absent list reads back as absent, so the two
  // objects compare equal.
  EXPECT_EQ(LoadConfig(path).config, loaded.config);
}

// The filter depends on order: a path is dropped when it equals, or lies below, one that came
// earlier. With /usr first, /usr/share goes; with /usr/share first, both stay. Matching respects
// whole path components, so /usrx is not a child of /usr.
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

// ---------------------------------------------------------------------------
// Reading rules

struct ReadCase {
  const char* name;
  std::string text;
  bool ok;
  // Starts from a zero Config rather than from DefaultConfig, because keys missing from the text
  // are not filled with defaults.
  Config want;  // when ok
};

// Builds an expected value inside the table by changing a zero Config, so a row names only the
// fields its text sets.
Config With(std::function<void(Config&)> f) {
  Config c;
  f(c);
  return c;
}

// The outer object counts as the first level and the brackets supply the rest: Nested(512) has 511
// opening brackets. Version comes after the nested value, so reading 7 proves that the parser got
// past it. The depth must be at least 1, since depth - 1 is converted to an unsigned size.
std::string Nested(int depth) {
  return "{\"x\":" + std::string(static_cast<size_t>(depth - 1), '[') +
         std::string(static_cast<size_t>(depth - 1), ']') + ",\"version\":7}";
}

TEST(ConfigReadTest, Rules) {
  // Rows with an embedded NUL pass an explicit length, because building a string from a bare
  // literal would stop at the NUL and test a shorter text. For example, the 14 bytes of the "NUL
  // byte" row include the NUL and the closing brace after it.
  const ReadCase cases[] = {
      {"file order", kDefaultText, true, DefaultConfig()},
      {"any order and white space",
       " \t{ \"conf\" :{\"cleanData\":true ,\r\n\"enable\":true},\n\"version\":\t9 }\n\n", true,
       With([](Config& c) {
         c.Version = 9;
         c.Conf.Enable = true;
         c.Conf.CleanData = true;
       })},
      {"capitals", R"({"VERSION":2,"Conf":{"ENABLE":true,"OverlayDirs":["/usr"]}})", true,
       With([](Config& c) {
         c.Version = 2;
         c.Conf.Enable = true;
         c.Conf.OverlayDirs = std::vector<std::string>{"/usr"};
       })},
      {"capital first letter", R"({"conf":{"Enable":true}})", true,
       With([](Config& c) { c.Conf.Enable = true; })},
      {"unknown keys ignored",
       R"({"extra":{"a":[1,{"b":null}]},"conf":{"enable":true,"other":"x"},"tail":[]})", true,
       With([](Config& c) { c.Conf.Enable = true; })},
      {"missing keys are zero", "{}", true, Config{}},
      {"null document", "null", true, Config{}},
      {"null fields keep their value",
       R"({"version":null,"conf":{"enable":null,"whitelist":["/a",null]}})", true,
       With([](Config& c) {
         // A null inside a list becomes an empty string and keeps its place, whereas a null for
         // version or enable leaves the field as it was.
         c.Conf.Whitelist = std::vector<std::string>{"/a", ""};
       })},
      {"null list is absent", R"({"conf":{"whitelist":["/a"],"whitelist":null}})", true, Config{}},
      {"repeated key: last wins", R"({"conf":{"enable":true,"ENABLE":false}})", true, Config{}},
      {"empty list kept", R"({"conf":{"overlayDirs":[]}})", true,
       With([](Config& c) { c.Conf.OverlayDirs.emplace(); })},
      {"long s folds to s", "{\"conf\":{\"overlayDir\xC5\xBF\":[\"/x\"]}}", true,
       With([](Config& c) { c.Conf.OverlayDirs = std::vector<std::string>{"/x"}; })},
      {"unicode spaces around", "\xC2\xA0\xE3\x80\x80{\"version\":1}\xE2\x80\xA8", true,
       With([](Config& c) { c.Version = 1; })},
      {"largest version", R"({"version":9223372036854775807})", true,
       With([](Config& c) { c.Version = INT64_MAX; })},
      {"smallest version", R"({"version":-9223372036854775808})", true,
       With([](Config& c) { c.Version = INT64_MIN; })},
      {"huge numbers in unknown keys", R"({"x":-1e300,"y":123456789012345678901234567890})", true,
       Config{}},
      {"nesting of 512 levels", Nested(512), true, With([](Config& c) { c.Version = 7; })},
      {"string for enable", R"({"conf":{"enable":"true"}})", false, {}},
      {"number for enable", R"({"conf":{"enable":1}})", false, {}},
      {"string for version", R"({"version":"5"})", false, {}},
      {"fractional version", R"({"version":5.5})", false, {}},
      {"exponent version", R"({"version":1e2})", false, {}},
      {"version above int64", R"({"version":9223372036854775808})", false, {}},
      {"version far out of range", R"({"version":1e400})", false, {}},
      // Beyond the range of a double the reader cannot go on, whatever the key.
      {"number beyond double range", R"({"x":1e999999})", false, {}},
      {"object for a list", R"({"conf":{"whitelist":{}}})", false, {}},
      {"number in a list", R"({"conf":{"overlayDirs":["/usr",5]}})", false, {}},
      {"array document", R"([{"version":5}])", false, {}},
      {"string document", R"("x")", false, {}},
      {"list for conf", R"({"conf":[]})", false, {}},
      {"truncated", R"({"version":5,"conf":{)", false, {}},
      {"trailing text", R"({"version":5} x)", false, {}},
      {"two documents", R"({}{})", false, {}},
      {"comment", "{/*c*/}", false, {}},
      {"single quotes", "{'version':5}", false, {}},
      {"trailing comma", R"({"version":5,})", false, {}},
      {"nesting of 513 levels", Nested(513), false, {}},
      {"invalid UTF-8 in a string", "{\"conf\":{\"whitelist\":[\"/\xff\"]}}", false, {}},
      {"invalid UTF-8 in a key", "{\"\xc3\x28\":1}", false, {}},
      {"NUL byte", std::string("{\"version\":5\0}", 14), false, {}},
      {"NUL and garbage after the value", std::string("{\"version\":5}\0garbage", 21), false, {}},
      {"NUL after the value", std::string("{}\0", 3), false, {}},
      {"NUL in a string", std::string("{\"x\":\"a\0b\"}", 11), false, {}},
      {"raw control character", "{\"x\":\"a\tb\"}", false, {}},
      {"lone surrogate escape", R"({"x":"\ud800"})", false, {}},
  };
  TempDir dir;
  const std::string path = dir / "writable.json";
  for (const auto& c : cases) {
    // The path is reused, so each case replaces the text of the one before it.
    WriteFile(path, c.text);
    auto loaded = LoadConfig(path);
    if (c.ok) {
      EXPECT_TRUE(loaded.status) << c.name << ": " << loaded.status.error().Text();
      EXPECT_EQ(loaded.config, c.want) << c.name << ": " << loaded.config.toJSON();
    } else {
      // This has to be ASSERT, since error() is read next. It also ends the whole table at the
      // first input that is wrongly accepted, while the checks for accepted inputs let the loop go
      // on.
      ASSERT_FALSE(loaded.status) << c.name;
      EXPECT_TRUE(loaded.status.error().Text().starts_with("failed to unmarshal json: "))
          << c.name << ": " << loaded.status.error().Text();
      // A refused text yields a zero Config, without the fields that were read before the error.
      // For {"version":5,"conf":{ the 5 must not show up in the result.
      EXPECT_EQ(loaded.config, Config{}) << c.name;
    }
    // Loading a non-blank file never writes it.
    EXPECT_EQ(ReadFile(path), c.text) << c.name;
  }
}

TEST(ConfigReadTest, MessagesNameTheProblem) {
  struct Case {
    const char* name;
    std::string text;
    std::string want;
  } cases[] = {
      {"type", R"({"conf":{"enable":"yes"}})",
       "failed to unmarshal json: cannot unmarshal string into conf.enable of type bool"},
      {"version", R"({"version":5.5})",
       "failed to unmarshal json: cannot unmarshal number 5.5 into version of type int64"},
      {"depth", Nested(600), "failed to unmarshal json: exceeded max depth of 512"},
      {"NUL", std::string("{\n  \"version\": 5\n}\0x", 20),
       "failed to unmarshal json: parse error at line 3, column 2: invalid character NUL in the "
       "text"},
      {"syntax wins over type", R"({"conf":{"enable":"x"},)",
       "failed to unmarshal json: parse error at line 1, column 24: syntax error while parsing "
       "object key - unexpected end of input; expected string literal"},
  };
  TempDir dir;
  for (const auto& c : cases) {
    WriteFile(dir / "w.json", c.text);
    auto loaded = LoadConfig(dir / "w.json");
    ASSERT_FALSE(loaded.status) << c.name;
    EXPECT_EQ(loaded.status.error().Text(), c.want) << c.name;
  }
}

// Texts of 100 MiB: a deep nesting must fail at the depth bound without
// building anything, a long value must parse.
TEST(ConfigReadTest, HundredMegabyteTexts) {
  constexpr size_t kSize = 100u << 20;
  // Calls ParseConfig directly because LoadConfig would refuse a text of this size by its file
  // limit. The message also lacks the "failed to unmarshal json: " prefix seen in the LoadConfig
  // tests.
  auto parsed = ParseConfig(std::string(kSize, '['));
  ASSERT_FALSE(parsed);
  EXPECT_EQ(parsed.error().Text(), "exceeded max depth of 512");
  parsed = ParseConfig("{\"version\":4,\"pad\":\"" + std::string(kSize, 'a') + "\"}");
  ASSERT_TRUE(parsed) << parsed.error().Text();
  // The version stands before the long value, and it counts only because the parser also reached
  // the closing brace.
  EXPECT_EQ(parsed->Version, 4);
}

// A file is read up to kMaxConfigSize bytes: one byte more, or a file of
// 72 MB (once an uncaught allocation failure), fails with one line and
// changes nothing; a blank file above the cap is not rewritten either.
TEST(ConfigReadTest, SizeCap) {
  const std::string head = "{\"version\":4,\"pad\":\"";
  // Gives a valid document of exactly `size` bytes. The head takes 20 bytes and the closing quote
  // and brace take 2, so the limit of 1048576 leaves 1048554 filler bytes. A size below 22 would
  // wrap the unsigned subtraction.
  const auto padded = [&](size_t size) {
    return head + std::string(size - head.size() - 2, 'a') + "\"}";
  };
  struct Case {
    const char* name;
    std::string text;
    bool ok;
  } cases[] = {
      {"exactly the cap", padded(kMaxConfigSize), true},
      {"one byte above", padded(kMaxConfigSize + 1), false},
      {"72 MB", padded(72u * 1000 * 1000), false},
      {"blank, above the cap", std::string(kMaxConfigSize + 1, ' '), false},
  };
  TempDir dir;
  const std::string path = dir / "writable.json";
  for (const auto& c : cases) {
    WriteFile(path, c.text);
    auto loaded = LoadConfig(path);
    if (c.ok) {
      ASSERT_TRUE(loaded.status) << c.name << ": " << loaded.status.error().Text();
      EXPECT_EQ(loaded.config.Version, 4) << c.name;
    } else {
      ASSERT_FALSE(loaded.status) << c.name;
      EXPECT_EQ(loaded.status.error().Text(),
                "read " + path + ": the file is larger than the limit of 1048576 bytes")
          << c.name;
      EXPECT_EQ(loaded.config, Config{}) << c.name;
    }
    // For the blank case this is the real check: a rebuild would have replaced the spaces with the
    // much shorter default text.
    EXPECT_EQ(std::filesystem::file_size(path), c.text.size()) << c.name;
  }
}

// Only a regular file is read, opened without blocking: a FIFO in place of
// the file once hung every command, a link to /dev/zero ran out of memory.
TEST(ConfigReadTest, OnlyRegularFiles) {
  ORVANE_REQUIRE_ROOT();
  TempDir dir;
  const std::string d = dir.path();
  ASSERT_EQ(mkfifo((d + "/fifo").c_str(), 0644), 0);
  // Device 1:5 is /dev/zero on Linux, so this node gives endless data without a symbolic link
  // being involved. Creating it is what needs root.
  ASSERT_EQ(mknod((d + "/zero").c_str(), S_IFCHR | 0644, makedev(1, 5)), 0);
  ASSERT_EQ(mknod((d + "/sock").c_str(), S_IFSOCK | 0644, 0), 0);
  std::filesystem::create_symlink("/dev/zero", d + "/devzero");
  WriteFile(d + "/real.json", R"({"version":2})");
  std::filesystem::create_symlink("real.json", d + "/link.json");
  struct Case {
    const char* name;
    std::string file;
    // Decides whether a symbolic link as the last component may be followed. The same link.json
    // loads with true and is refused with false, even though its target is a regular file.
    bool followLink;
    std::string want;  // the error text; empty: loads
  } cases[] = {
      {"FIFO", "fifo", true, "read " + d + "/fifo: is a FIFO, not a regular file"},
      {"character device", "zero", true,
       "read " + d + "/zero: is a character device, not a regular file"},
      {"socket", "sock", true, "read " + d + "/sock: is a socket, not a regular file"},
      {"link to /dev/zero", "devzero", true,
       "read " + d + "/devzero: is a character device, not a regular file"},
      {"link followed", "link.json", true, ""},
      {"link not followed", "link.json", false,
       "read " + d + "/link.json: is a symbolic link, not a regular file"},
      {"directory", ".", true, "read " + d + ": is a directory"},
  };
  for (const auto& c : cases) {
    // The "." row stands for the directory itself and is mapped to `d`, because the expected
    // message names the path without a trailing "/.".
    const std::string path = c.file == "." ? d : d + "/" + c.file;
    // InitConfig is used because it may create a file: an entry of the wrong type must give an
    // error and not be taken for a missing file.
    auto loaded = InitConfig(path, "/", c.followLink);
    if (c.want.empty()) {
      ASSERT_TRUE(loaded.status) << c.name << ": " << loaded.status.error().Text();
      EXPECT_EQ(loaded.config.Version, 2) << c.name;
      continue;
    }
    ASSERT_FALSE(loaded.status) << c.name;
    EXPECT_EQ(loaded.status.error().Text(), c.want) << c.name;
    EXPECT_EQ(loaded.config, Config{}) << c.name;
  }
  // The FIFO must still be there, which shows that InitConfig did not replace it with a default
  // file. lstat looks at the entry itself without opening it.
  struct stat st;
  ASSERT_EQ(lstat((d + "/fifo").c_str(), &st), 0);
  EXPECT_TRUE(S_ISFIFO(st.st_mode));
}

TEST(ConfigReadTest, UnreadableFileGivesTheReadError) {
  TempDir dir;
  std::filesystem::create_directory(dir / "d");
  auto loaded = LoadConfig(dir / "d");
  ASSERT_FALSE(loaded.status);
  EXPECT_EQ(loaded.status.error().Text(), "read " + (dir / "d") + ": is a directory");
  EXPECT_EQ(loaded.config, Config{});
}

// ---------------------------------------------------------------------------
// Blank files and the booted marker

// A fresh tmpfs over /run for the test's life (inside the test process's
// private mount namespace; the host's /run is never touched).
class PrivateRun {
 public:
  // The mount hides whatever /run held before, including a marker, so a test sees only the marker
  // it writes itself.
  PrivateRun() { testutil::MountTmpfs("/run"); }
  // MNT_DETACH takes the mount out of the tree at once, even if something below it is still in
  // use.
  ~PrivateRun() { umount2("/run", MNT_DETACH); }
  void Marker(const std::string& content) {
    const std::filesystem::path marker(kBootedMarker);
    // The new tmpfs starts empty, so the directories leading to the marker have to be made first.
    std::filesystem::create_directories(marker.parent_path());
    WriteFile(marker, content);
  }
};

TEST(ConfigBlankTest, RebuiltFromTheMarker) {
  ORVANE_REQUIRE_ROOT();
  struct Case {
    const char* name;
    // nullopt means that no marker file is written, while "" writes an empty one. Both lead to the
    // default text, but by different conditions on disk.
    std::optional<std::string> marker;
    std::string file;
    std::string want;
  } cases[] = {
      {"no marker, empty file", std::nullopt, "", kDefaultText},
      {"no marker, white space", std::nullopt, " \n\t\r\n", kDefaultText},
      {"remount", "remount", "", kRebuiltText},
      {"remount, white-space file", "remount", "\n\n", kRebuiltText},
      {"remount with line feed", "remount\n", "", kDefaultText},
      {"overlay", "overlay", "", kDefaultText},
      {"empty marker", "", "", kDefaultText},
  };
  for (const auto& c : cases) {
    // Made anew for each case, so that a marker from one row cannot decide the next.
    PrivateRun run;
    if (c.marker) run.Marker(*c.marker);
    TempDir dir;
    const std::string path = dir / "writable.json";
    WriteFile(path, c.file);
    auto loaded = LoadConfig(path);
    ASSERT_TRUE(loaded.status) << c.name << ": " << loaded.status.error().Text();
    EXPECT_EQ(ReadFile(path), c.want) << c.name;
    // The returned object and the rewritten file must agree, so a caller need not load again after
    // a rebuild.
    EXPECT_EQ(loaded.config.toJSON(), c.want) << c.name;
  }
}

TEST(ConfigBlankTest, FailedRebuildStillReturnsTheConfiguration) {
  ORVANE_REQUIRE_ROOT();
  TempDir dir;
  const std::string sub = dir / "ro";
  std::filesystem::create_directory(sub);
  WriteFile(sub + "/writable.json", "");
  ASSERT_EQ(mount(sub.c_str(), sub.c_str(), nullptr, MS_BIND, nullptr), 0);
  // Linux ignores MS_RDONLY on the call that creates a bind mount, so a second call that remounts
  // it is needed to make the directory read-only.
  ASSERT_EQ(mount(nullptr, sub.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr), 0);
  auto loaded = LoadConfig(sub + "/writable.json");
  ASSERT_FALSE(loaded.status);
  EXPECT_TRUE(loaded.status.error().HasErrno(EROFS)) << loaded.status.error().Text();
  // The values are chosen before the write is tried, so a caller can go on with them although the
  // status reports EROFS. The file itself stays empty.
  EXPECT_EQ(loaded.config, DefaultConfig());
  EXPECT_EQ(ReadFile(sub + "/writable.json"), "");
}

// ---------------------------------------------------------------------------
// Durable save

std::vector<std::string> Names(const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    out.push_back(e.path().filename().string());
  }
  std::sort(out.begin(), out.end());
  return out;
}

// Differs from DefaultConfig in enable and overlayDirs, so the tests can tell from the file's text
// which of the two was saved.
Config Enabled() {
  Config c = DefaultConfig();
  c.Conf.Enable = true;
  c.Conf.OverlayDirs = std::vector<std::string>{"/usr", "/opt"};
  return c;
}

TEST(ConfigSaveTest, ModeAndOwnerKept) {
  ORVANE_REQUIRE_ROOT();
  TempDir dir;
  const std::string path = dir / "writable.json";
  // The old content is not valid JSON; save must replace it without needing to read it as a
  // configuration.
  WriteFile(path, "old");
  ASSERT_EQ(chown(path.c_str(), 1234, 5678), 0);
  // Includes the set-group-ID bit besides rw-r-----, so the test notices a save that restores only
  // the nine permission bits.
  ASSERT_EQ(chmod(path.c_str(), 02640), 0);
  ASSERT_TRUE(Enabled().save(path));
  struct stat st;
  ASSERT_EQ(lstat(path.c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_mode & 07777, 02640u);
  EXPECT_EQ(st.st_uid, 1234u);
  EXPECT_EQ(st.st_gid, 5678u);
  EXPECT_EQ(ReadFile(path), Enabled().toJSON());
  EXPECT_EQ(Names(dir.path()), std::vector<std::string>{"writable.json"});
}

TEST(ConfigSaveTest, NewFileFollowsTheCreationMask) {
  TempDir dir;
  struct Case {
    mode_t mask;
    mode_t want;
  } cases[] = {{022, 0644}, {027, 0640}, {077, 0600}, {0, 0644}};
  for (const auto& c : cases) {
    const std::string path = dir / ("w" + std::to_string(c.mask));
    const mode_t old = umask(c.mask);
    auto st = DefaultConfig().save(path);
    // Restored before the assertion, because a failing ASSERT returns at once and the mask belongs
    // to the whole process.
    umask(old);
    ASSERT_TRUE(st) << st.error().Text();
    struct stat s;
    ASSERT_EQ(stat(path.c_str(), &s), 0);
    EXPECT_EQ(s.st_mode & 07777, c.want) << "mask " << c.mask;
  }
}

TEST(ConfigSaveTest, SymbolicLinksKept) {
  TempDir dir;
  std::filesystem::create_directories(dir / "real/sub");
  std::filesystem::create_directories(dir / "etc");
  WriteFile(dir / "real/sub/target.json", "old");
  // etc/writable.json -> hop -> real/sub/target.json, relative links.
  std::filesystem::create_symlink("../real/sub/target.json", dir / "etc/hop");
  std::filesystem::create_symlink("hop", dir / "etc/writable.json");
  // An absolute link whose directory exists but whose target does not, in contrast to the relative
  // chain above.
  std::filesystem::create_symlink(dir / "real/sub/missing.json", dir / "etc/dangling");
  ASSERT_TRUE(Enabled().save(dir / "etc/writable.json"));
  // Both links of the chain must survive. A save that renamed its new file onto the given path
  // would turn writable.json into a regular file and leave target.json old.
  EXPECT_TRUE(std::filesystem::is_symlink(dir / "etc/writable.json"));
  EXPECT_TRUE(std::filesystem::is_symlink(dir / "etc/hop"));
  EXPECT_EQ(ReadFile(dir / "real/sub/target.json"), Enabled().toJSON());
  // A dangling link gets its target created.
  ASSERT_TRUE(DefaultConfig().save(dir / "etc/dangling"));
  EXPECT_TRUE(std::filesystem::is_symlink(dir / "etc/dangling"));
  EXPECT_EQ(ReadFile(dir / "real/sub/missing.json"), kDefaultText);
  // Listing both directories shows that no temporary file stays behind, neither beside the links
  // nor beside their targets.
  EXPECT_EQ(Names(dir / "real/sub"), (std::vector<std::string>{"missing.json", "target.json"}));
  EXPECT_EQ(Names(dir / "etc"), (std::vector<std::string>{"dangling", "hop", "writable.json"}));
}

TEST(ConfigSaveTest, LinkLoopFails) {
  TempDir dir;
  // The two links point at each other, so resolving either one never reaches a file and has to end
  // with ELOOP.
  std::filesystem::create_symlink("b", dir / "a");
  std::filesystem::create_symlink("a", dir / "b");
  auto st = DefaultConfig().save(dir / "a");
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().HasErrno(ELOOP)) << st.error().Text();
}

TEST(ConfigSaveTest, DirectoryInTheWayIsLeftAlone) {
  TempDir dir;
  // The inner directory makes w.json non-empty, so its survival proves that nothing was removed to
  // make room.
  std::filesystem::create_directories(dir / "w.json/inner");
  auto st = DefaultConfig().save(dir / "w.json");
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().HasErrno(EISDIR)) << st.error().Text();
  EXPECT_TRUE(std::filesystem::is_directory(dir / "w.json/inner"));
  EXPECT_EQ(Names(dir.path()), std::vector<std::string>{"w.json"});
}

// Runs `script` and fails the test with its output when it does not succeed.
void Shell(const std::string& script) {
  std::string out, err;
  const int rc = testutil::RunShell(script, &out, &err);
  ASSERT_EQ(rc, 0) << script << "\n" << out << err;
}

// A save on a full file system: the old file must keep every byte (a
// rewrite in place would have truncated it first) and no temporary file may
// remain.
TEST(ConfigSaveTest, FullFileSystemLeavesTheOldFile) {
  ORVANE_REQUIRE_ROOT();
  TempDir dir;
  const std::string image = dir / "fs.img";
  const std::string mnt = dir / "mnt";
  std::filesystem::create_directory(mnt);
  // A small file system of its own can be filled without touching the host's. The option -m 0
  // reserves no blocks for root; otherwise some could remain apart from those that ordinary writes
  // use up.
  ASSERT_NO_FATAL_FAILURE(Shell("truncate -s 4M '" + image + "' && mkfs.ext4 -q -F -m 0 '" + image +
                                "' && mount -o loop '" + image + "' '" + mnt + "'"));
  const std::string path = mnt + "/writable.json";
  Config old = Enabled();
  ASSERT_TRUE(old.save(path));
  const std::string before = ReadFile(path);
  // Fill every free block.
  Shell("dd if=/dev/zero of='" + mnt + "/fill' bs=4k 2>/dev/null; sync");
  Config bigger = old;
  // 200 entries of 201 bytes make over 40000 bytes of text, far more than one 4 KiB block, so a
  // little leftover space is not enough for the save to succeed.
  bigger.Conf.Whitelist = std::vector<std::string>(200, "/" + std::string(200, 'w'));
  auto st = bigger.save(path);
  ASSERT_FALSE(st) << "the file system was not full";
  EXPECT_TRUE(st.error().HasErrno(ENOSPC)) << st.error().Text();
  EXPECT_EQ(ReadFile(path), before);
  // lost+found comes from mkfs.ext4 and fill from dd, so the configuration is the only other name
  // allowed.
  EXPECT_EQ(Names(mnt), (std::vector<std::string>{"fill", "lost+found", "writable.json"}));
  // Unmounted before TempDir goes away, since the mount point lies inside the directory it has to
  // clean up.
  umount2(mnt.c_str(), MNT_DETACH);
}

TEST(ConfigSaveTest, ReadOnlyDirectoryLeavesTheOldFile) {
  ORVANE_REQUIRE_ROOT();
  TempDir dir;
  const std::string sub = dir / "etc";
  std::filesystem::create_directory(sub);
  // Saved while the directory is still writable; the bind mount and the read-only remount have to
  // come after it.
  ASSERT_TRUE(Enabled().save(sub + "/writable.json"));
  const std::string before = ReadFile(sub + "/writable.json");
  ASSERT_EQ(mount(sub.c_str(), sub.c_str(), nullptr, MS_BIND, nullptr), 0);
  ASSERT_EQ(mount(nullptr, sub.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr), 0);
  auto st = DefaultConfig().save(sub + "/writable.json");
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().HasErrno(EROFS)) << st.error().Text();
  EXPECT_EQ(ReadFile(sub + "/writable.json"), before);
  EXPECT_EQ(Names(sub), std::vector<std::string>{"writable.json"});
}

TEST(ConfigPathsTest, UniquePaths) {
  TempDir tmp;
  char buf[PATH_MAX];
  // The temporary directory may itself be reached through a symbolic link. The expected results
  // are resolved paths, so they have to be built from the resolved base.
  ASSERT_NE(realpath(tmp.path().c_str(), buf), nullptr);
  const std::string dir = buf;
  std::filesystem::create_directories(dir + "/usr/lib");
  std::filesystem::create_symlink("usr/lib", dir + "/lib");
  std::filesystem::create_symlink("missing", dir + "/dangling");
  // Of these, the relative name, the empty string, the missing path and the dangling link vanish.
  // The rest resolve to two directories: /usr/../usr and //usr/ become usr, while lib and
  // lib/../lib become usr/lib through the link. The first appearance sets the order.
  const std::vector<std::string> in = {
      "usr",          "",           dir + "/nonexistent", dir + "/usr/../usr", dir + "/usr",
      dir + "//usr/", dir + "/lib", dir + "/usr/lib",     dir + "/dangling",   dir + "/lib/../lib",
  };
  EXPECT_EQ(uniquePaths(in), (std::vector<std::string>{dir + "/usr", dir + "/usr/lib"}));
  Config c;
  c.Conf.Whitelist = in;
  // Goes one step further than uniquePaths: usr/lib lies below usr, which comes earlier, so it is
  // dropped as well and one path remains.
  c.filterWhitelist();
  EXPECT_EQ(c.Conf.Whitelist, std::vector<std::string>{dir + "/usr"});
}

// A deployment's configuration is read, created and saved inside its root:
// an absolute symbolic link, or ".." past the root, never leads out of it.
TEST(ConfigRootTest, LinksResolveInsideTheRoot) {
  TempDir outside_dir, root_dir;
  char buf[PATH_MAX];
  ASSERT_NE(realpath(outside_dir.path().c_str(), buf), nullptr);
  const std::string out = buf;
  ASSERT_NE(realpath(root_dir.path().c_str(), buf), nullptr);
  const std::string r = buf;
  const std::string outside = out + "/w.json";
  // Version 1 identifies this file: the configurations saved inside the root carry version 5, so a
  // result with 1 can only come from outside.
  const std::string outside_text = R"({"version":1,"conf":{"enable":true}})";
  WriteFile(outside, outside_text);
  std::filesystem::create_directories(r + "/etc/orvane-ctl");
  const std::string config = r + "/etc/orvane-ctl/writable.json";
  struct Case {
    const char* name;
    std::string link;
  } cases[] = {
      {"absolute link", outside},
      {"dot-dot past the root", "../../../../../../../../../.." + outside},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Removes what the previous case built inside the root, so that the link dangles again. The
    // search starts at index 1 to skip the leading slash: with `out` as /tmp/x, the tree removed
    // is `r` + "/tmp".
    std::filesystem::remove_all(r + out.substr(0, out.find('/', 1)));
    // Removes the link itself and not its target; creating the next one would fail if the name
    // were still taken.
    std::filesystem::remove(config);
    std::filesystem::create_symlink(c.link, config);
    // Inside the root the link dangles: not there, and nothing to create it in.
    auto exists = ConfigExists(config, r);
    ASSERT_TRUE(exists) << exists.error().Text();
    // A dangling link is an answer and not an error: the result succeeds and holds false.
    EXPECT_FALSE(*exists);
    auto loaded = InitConfig(config, r);
    ASSERT_FALSE(loaded.status);
    EXPECT_TRUE(loaded.status.error().HasErrno(ENOENT)) << loaded.status.error().Text();
    // Like InitConfig, save does not create the missing target directory.
    EXPECT_FALSE(Enabled().save(config, r));
    EXPECT_EQ(ReadFile(outside), outside_text);
    // With the directory inside the root, the file there is created and
    // replaced; the link stays.
    std::filesystem::create_directories(r + out);
    loaded = InitConfig(config, r);
    ASSERT_TRUE(loaded.status) << loaded.status.error().Text();
    EXPECT_EQ(loaded.config, DefaultConfig());
    ASSERT_TRUE(Enabled().save(config, r));
    // The link's absolute target is taken as starting at the root, so the file appears at `r`
    // followed by the full outside path.
    EXPECT_EQ(ReadFile(r + outside), Enabled().toJSON());
    EXPECT_EQ(LoadConfig(config, r).config, Enabled());
    EXPECT_TRUE(std::filesystem::is_symlink(config));
    EXPECT_EQ(ReadFile(outside), outside_text);
  }
  // Without a root the same link leads to the running system's file.
  EXPECT_EQ(LoadConfig(config).config.Version, 1);
}

TEST(ConfigRootTest, PathOutsideTheRootRefused) {
  TempDir dir;
  // The path must already carry the root as its prefix. It is refused rather than looked up below
  // the root, and the message names both.
  auto loaded = LoadConfig("/etc/orvane-ctl/writable.json", dir.path());
  ASSERT_FALSE(loaded.status);
  EXPECT_EQ(loaded.status.error().Text(),
            "/etc/orvane-ctl/writable.json is not inside the root directory " + dir.path());
}

// The configuration lock is held by one holder at a time; another waits at
// most its bounded time, then fails with a clear message.
TEST(ConfigLockTest, OneHolderAtATime) {
  TempDir dir;
  std::filesystem::create_directories(dir / "etc/orvane-ctl");
  const std::string config = dir / "etc/orvane-ctl/writable.json";
  // A wait of 0 ms makes a single attempt. The configuration file is not created in this test,
  // since the lock is taken on its directory, as the flock message below shows.
  auto first = LockConfig(config, dir.path(), 0);
  ASSERT_TRUE(first) << first.error().Text();
  // The conflict arises even within one process, because flock locks belong to the open file
  // description and each call opens its own.
  auto second = LockConfig(config, dir.path(), 100);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().Text(), "another command is changing the configuration in " +
                                       dir / "etc/orvane-ctl" + " (waited 100 ms): flock " +
                                       dir / "etc/orvane-ctl" +
                                       ": resource temporarily unavailable");
  *first = sys::TreeLock();
  // Assigning an empty TreeLock over the first one released it, so this attempt succeeds without
  // any wait.
  second = LockConfig(config, dir.path(), 0);
  EXPECT_TRUE(second) << second.error().Text();
  // The directory must exist beforehand; locking does not create it and reports ENOENT.
  auto missing = LockConfig(dir / "none/writable.json", dir.path(), 0);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().HasErrno(ENOENT)) << missing.error().Text();
}

}  // namespace
}  // namespace orvane::subcmd::writable

// `orvane-writable` run as a program on temporary root directories: standard
// output, exit status and the bytes of the configuration file for every
// command, with answers to the prompts on standard input, as root and as an
// unprivileged user, and with a private /run for the booted marker.
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sched.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "tests/testutil/testutil.h"

namespace {

namespace fs = std::filesystem;
using orvane::testutil::ReadFile;
using orvane::testutil::TempDir;
using orvane::testutil::WriteFile;

// Starts the real program in a child process on a throw-away root directory and compares what it
// prints, its exit status and the configuration file with expected texts. The table-driven tests
// go through RunCases, which builds the root with MakeRoot, runs the child with RunTool and then
// looks at the file; tests that need two programs at once or a held lock use Start and Wait.
// Expected texts come from Text, StatusText and FactsJSON, which count on the top-level
// directories MakeRoot creates, so these have to change together. Words and expectations carry
// "{ROOT}", which Sub replaces by the temporary path just before use.
constexpr uid_t kNobody = 65534;
// The booted marker and its directory.
const std::string kMarker = "/run/orvane-writable/booted";
// Cuts kMarker at its last slash, which gives "/run/orvane-writable". It has to stay below
// kMarker, because objects of one source file are initialized from top to bottom.
const std::string kMarkerDir = kMarker.substr(0, kMarker.rfind('/'));

// The environment variable wins over the path compiled in, so the same test binary can check
// another build. A variable that is set but empty counts as unset.
std::string Binary() {
  const char* env = std::getenv("ORVANE_BINARY");
  return env != nullptr && *env != '\0' ? env : ORVANE_BINARY_PATH;
}

// What one run left behind. The status is the exit status, or 128 plus the signal number for a
// killed run; it stays -1 when the pipes could not be made and no program was started.
struct Outcome {
  int status = -1;
  std::string out;
  std::string err;
};

// Each field has a default, so a test names just what differs. Designated initializers must follow
// the order of declaration: a new field goes where the existing callers still list theirs in
// order.
struct RunOptions {
  std::string input{};                  // standard input; end of input after it
  bool unreadableInput = false;         // standard input open for writing only
  uid_t uid = 0;                        // 0: stay root; else drop to this user and group
  bool privateRun = false;              // a fresh tmpfs on /run in a new mount namespace
  // Without privateRun this is ignored. An empty string makes an empty marker file, while nullopt
  // makes no marker at all.
  std::optional<std::string> marker{};  // booted marker content (needs privateRun)
  // The first word is handed to execve as the file to run, and execve does not search PATH, so it
  // has to be a path and not a bare name.
  std::vector<std::string> wrapper{};   // words before the program (strace ...)
  unsigned timeout = 60;                // seconds until the run is killed (SIGALRM)
};

// Lines the global settings loader writes when the host has no settings file.
std::string WithoutSettingsWarnings(const std::string& err) {
  // Static, so the pattern is compiled once for all runs. It is anchored at the start of the line:
  // a line that merely mentions the words further on is kept.
  static const std::regex stamp(R"(^\d{4}/\d\d/\d\d \d\d:\d\d:\d\d Failed to load config)");
  std::istringstream in(err);
  std::string kept;
  for (std::string line; std::getline(in, line);) {
    // Each kept line gets a line feed, so a last line that had none gains one here.
    if (!std::regex_search(line, stamp)) kept += line + "\n";
  }
  return kept;
}

// The child's set-up; any failure ends it with status 125 and a message.
[[noreturn]] void ChildFail(const char* what) {
  // The message takes its reason from errno, so this must be called straight after the call that
  // failed, before another one can overwrite it.
  std::string msg = std::string("child set-up: ") + what + ": " + strerror(errno) + "\n";
  (void)!write(2, msg.data(), msg.size());
  // The child is a copy of the test process. A plain exit would run that process's exit handlers
  // and flush its copied output buffers a second time; _exit skips both.
  _exit(125);
}

// Runs the program as orvane-writable with `words` after the name.
Outcome RunTool(const std::vector<std::string>& words, const RunOptions& opt = {}) {
  // In each pair, index 0 is the reading end and index 1 the writing end. O_CLOEXEC makes the
  // child's spare ends vanish at execve; otherwise the program would itself hold the writing end
  // of its standard input and never see end of input.
  int out_pipe[2], err_pipe[2], in_pipe[2];
  if (pipe2(out_pipe, O_CLOEXEC) != 0 || pipe2(err_pipe, O_CLOEXEC) != 0 ||
      pipe2(in_pipe, O_CLOEXEC) != 0) {
    ADD_FAILURE() << "pipe2 failed";
    return {};
  }
  std::vector<std::string> argv = opt.wrapper;
  // The path is the file that execve loads, while the first element of argv is the name the
  // program sees. Without a wrapper the binary may have another file name and still runs as
  // orvane-writable.
  const std::string path = opt.wrapper.empty() ? Binary() : opt.wrapper[0];
  if (opt.wrapper.empty()) {
    argv.push_back("orvane-writable");
  } else {
    // A wrapper runs the program through a name that picks the tool.
    argv.push_back(fs::path(Binary()).parent_path() / "orvane-writable");
  }
  argv.insert(argv.end(), words.begin(), words.end());
  // These pointers lead into the strings of argv, so argv must not change from here until execve.
  // The null pointer added at the end is what tells execve where the list stops.
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  // The leak checker of a sanitizer build cannot run under a tracer.
  char* envp[] = {const_cast<char*>("PATH=/usr/bin:/bin:/usr/sbin:/sbin"),
                  opt.wrapper.empty() ? nullptr : const_cast<char*>("ASAN_OPTIONS=detect_leaks=0"),
                  nullptr};
  // The child gets the small environment above and nothing of the caller's. Without a wrapper the
  // second slot is null and ends the list after PATH. The child never leaves the block below: it
  // turns into the program or ends in ChildFail.
  const pid_t pid = fork();
  if (pid == 0) {
    if (opt.unreadableInput) {
      // Reading from a descriptor opened for writing only fails with EBADF, the "bad file
      // descriptor" that the prompt case expects. With /dev/null opened for reading the program
      // would see an ordinary end of input instead.
      const int null = open("/dev/null", O_WRONLY);
      if (null < 0 || dup2(null, 0) != 0) ChildFail("write-only standard input");
    } else {
      // The copy made by dup2 does not carry the close-on-exec flag, so descriptors 0, 1 and 2
      // survive execve while the pipe ends they came from are closed.
      dup2(in_pipe[0], 0);
    }
    dup2(out_pipe[1], 1);
    dup2(err_pipe[1], 2);
    if (opt.privateRun) {
      if (unshare(CLONE_NEWNS) != 0) ChildFail("unshare");
      // A new mount namespace starts with the sharing of the old one, so this has to come before
      // the tmpfs is mounted. On a shared mount, the new /run would spread back to the test
      // process and cover its own.
      if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) ChildFail("private");
      if (mount("tmpfs", "/run", "tmpfs", 0, "mode=0755") != 0) ChildFail("tmpfs on /run");
      if (opt.marker) {
        // The tmpfs has just been mounted and is empty, so the directory cannot exist yet and any
        // failure of mkdir is a real one. The marker is made while the child is still root; the
        // modes let an unprivileged run read it.
        if (mkdir(kMarkerDir.c_str(), 0755) != 0) ChildFail("mkdir marker dir");
        int fd = open(kMarker.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (fd < 0 || write(fd, opt.marker->data(), opt.marker->size()) < 0) {
          ChildFail("marker");
        }
        close(fd);
      }
    }
    if (opt.uid != 0) {
      // The order matters: supplementary groups first, then the group, then the user. Once the
      // user ID is no longer root the process may not change its groups, and would keep those of
      // root. The mounts above need root as well, so the drop comes after them.
      if (setgroups(0, nullptr) != 0) ChildFail("setgroups");
      if (setresgid(opt.uid, opt.uid, opt.uid) != 0) ChildFail("setresgid");
      if (setresuid(opt.uid, opt.uid, opt.uid) != 0) ChildFail("setresuid");
    }
    // A run that hangs ends with status 128 + SIGALRM instead of hanging the test.
    alarm(opt.timeout);
    // A pending alarm stays in force across execve, so it strikes the program itself; with SIGALRM
    // being 14, a hung run shows up as status 142. execve returns only when it fails, which is why
    // ChildFail follows without a test.
    execve(path.c_str(), args.data(), envp);
    ChildFail("execve");
  }
  // The parent gives up the child's ends. If it kept the writing ends of the two output pipes,
  // they would never report end of file and the loop below would not finish.
  close(in_pipe[0]);
  close(out_pipe[1]);
  close(err_pipe[1]);
  // The answers are short: they fit the pipe, so writing first cannot block.
  if (!opt.input.empty()) (void)!write(in_pipe[1], opt.input.data(), opt.input.size());
  // This close is what gives the program its end of input. The cases with no answer, or with an
  // answer that lacks its line feed, depend on it.
  close(in_pipe[1]);
  Outcome o;
  // Both streams are drained side by side. Reading one to its end first could hang: the program
  // would block on the other once that pipe is full, and never close the first.
  pollfd fds[2] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
  std::string* bufs[2] = {&o.out, &o.err};
  // Counts the streams that have not ended yet. A stream ends when the last process holding its
  // writing end has closed it, which includes anything the program itself started.
  for (int open_fds = 2; open_fds > 0;) {
    if (poll(fds, 2, -1) < 0) break;
    for (int i = 0; i < 2; ++i) {
      // poll skips entries with a negative descriptor, so a stream that was marked as closed below
      // simply takes no further part.
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      char buf[4096];
      // Read on any event, a hang-up included: the pipe may still hold data after its writer has
      // gone. Data keeps the stream open; end of file or an error closes it.
      const ssize_t n = read(fds[i].fd, buf, sizeof buf);
      if (n > 0) {
        bufs[i]->append(buf, static_cast<size_t>(n));
      } else {
        close(fds[i].fd);
        fds[i].fd = -1;
        --open_fds;
      }
    }
  }
  int status = 0;
  // Waiting comes after the draining. The other way round, a program with more output than a pipe
  // holds would wait for a reader while the test waits for the program.
  waitpid(pid, &status, 0);
  // The same convention as a shell uses: a program ended by SIGABRT, which is 6, gives 134, so a
  // crash cannot be taken for the ordinary failure status 1.
  o.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  o.err = WithoutSettingsWarnings(o.err);
  return o;
}

// `s` with every "{ROOT}" replaced by `root`.
std::string Sub(std::string s, const std::string& root) {
  // The search starts from the front again after each replacement, so `root` must not hold the
  // placeholder itself or the loop would go on for ever. The 6 is the length of "{ROOT}".
  for (size_t at; (at = s.find("{ROOT}")) != std::string::npos;) s.replace(at, 6, root);
  return s;
}

std::string List(const std::optional<std::vector<std::string>>& list) {
  if (!list) return "null";
  if (list->empty()) return "[]";
  std::string out = "[\n";
  for (size_t i = 0; i < list->size(); ++i) {
    out += "            \"" + (*list)[i] + "\"" + (i + 1 < list->size() ? ",\n" : "\n");
  }
  return out + "        ]";
}

// The defaults are what the program writes for a missing file, so Text({}) is the default file and
// a test names just the differences. Note that `all` and `clear` start as true: an expectation for
// chosen directories has to switch them off itself.
struct FileConf {
  bool enable = false;
  bool booted = false;
  // nullopt stands for a list the stored file does not have; it is written as null, as the case
  // "absent whitelist stays null" expects.
  std::optional<std::vector<std::string>> whitelist = std::vector<std::string>{};
  std::optional<std::vector<std::string>> dirs = std::vector<std::string>{};
  bool all = true;
  bool clear = true;
  bool clean = false;
  long version = 5;
};

// The file text for plain paths (no characters that need escapes).
std::string Text(const FileConf& c) {
  // std::to_string would turn a bool into 1 or 0, so the JSON words are picked here.
  const auto b = [](bool v) { return v ? std::string("true") : std::string("false"); };
  // The tests compare bytes, so the order of the keys, the four-space steps and the lack of a
  // final line feed all count. With empty lists the text has twelve lines, the last holding just
  // the closing brace.
  return "{\n    \"version\": " + std::to_string(c.version) + ",\n    \"conf\": {\n" +
         "        \"enable\": " + b(c.enable) + ",\n" + "        \"booted\": " + b(c.booted) +
         ",\n" + "        \"whitelist\": " + List(c.whitelist) + ",\n" +
         "        \"overlayDirs\": " + List(c.dirs) + ",\n" +
         "        \"overlayAllDirs\": " + b(c.all) + ",\n" +
         "        \"clearAfterReboot\": " + b(c.clear) + ",\n" +
         "        \"cleanData\": " + b(c.clean) + "\n    }\n}";
}

const std::string kDefault = Text({});
// What a plain `enable -y` leaves on a root without a file: /usr as the one directory, and both
// switches that are true by default turned off because their flags were not given.
const std::string kEnabledUsr =
    Text({.enable = true, .dirs = {{"/usr"}}, .all = false, .clear = false});

const std::string kEnablePrompt =
    "This operation will set the system directory to read and write permissions.\n"
    "And the modification operations to these directories may be discarded or retained "
    "depending on the configuration file.\nPlease use with caution.\n";
const std::string kDisablePrompt =
    "This operation will discard the data modified during the entire service opening "
    "period.\nPlease use with caution.\n";
// Ends in a space and not in a line feed, since the cursor waits there for the answer. Whatever
// the program prints next therefore follows directly in the expected text, as in "[Y/n] Abort".
const std::string kAsk = "Do you want to continue? [Y/n] ";
const std::string kEnabled = "Writable layer has been enabled, please reboot to take effect\n";
const std::string kDisabled = "Writable layer has been disabled, please reboot to take effect\n";
const std::string kWhitelistSet =
    "Writable layer whitelist has been set, please reboot to take effect\n";
const std::string kNeedRoot = "this operation requires root privileges\n";
// Printed by enable when the layer was on already and the new flags change its settings. Turning
// it on gives kEnabled, and a repeat with the same values prints nothing on standard output.
const std::string kChanged =
    "Writable layer settings have been changed, please reboot to take effect\n";
// The line that follows "Error reading input: ..." when the prompt gets no complete answer. The
// run then ends with status 1, unlike an answer of "n", which ends with "Abort" and status 0.
const std::string kNoAnswer = "Execute failed: no answer: nothing changed; use -y\n";

// The top-level directories of MakeRoot's root, in byte order.
const std::vector<std::string> kRootDirs = {"a", "a&b", "b", "etc", "opt", "usr", "var"};

// The directories that `dirs` (as status shows the list) and `all` configure
// in MakeRoot's root.
std::vector<std::string> ConfiguredDirs(const std::string& dirs, bool all) {
  // The switch for all directories outweighs the list, whatever the list holds.
  if (all) return kRootDirs;
  std::vector<std::string> out;
  // Drops the two brackets and splits the rest at white space, then takes the leading slash off
  // each word: "[/usr /opt]" gives "usr" and "opt", and "[]" gives nothing. A directory name with
  // a space in it would come apart here.
  std::istringstream in(dirs.substr(1, dirs.size() - 2));
  for (std::string d; in >> d;) out.push_back(d.substr(1));
  return out;
}

// The lines status shows after the configuration for MakeRoot's root, where
// nothing is mounted and no layer exists ("{ROOT}" for the root).
std::string Facts(bool clean, const std::string& dirs, bool all) {
  const std::vector<std::string> list = ConfiguredDirs(dirs, all);
  // With nothing configured, the heading is left out as well, and status ends with the blank line
  // after the settings. The case "any order, capitals, unknown keys" relies on this.
  if (list.empty()) return "";
  std::string out = "Directories:\n";
  for (const std::string& d : list) {
    out += "{ROOT}/" + d +
           (clean ? ": layer not mounted, layer store {ROOT}/.orvane-writable, upper 0 entries, "
                    "0 bytes\n"
                  : ": read-only\n");
  }
  return out;
}

// The same facts as the JSON envelope's "dirs" member, with its comma.
std::string FactsJSON(bool clean, const std::string& dirs, bool all) {
  // Begins with a comma because it is placed right behind the "conf" object. Unlike the text form,
  // an empty selection still gives a member, with an empty array.
  std::string out = ",\"dirs\":[";
  bool first = true;
  for (std::string d : ConfiguredDirs(dirs, all)) {
    if (!first) out += ",";
    first = false;
    // The JSON output writes an ampersand as an escape, while the text output shows it plainly.
    // "a&b" is the one name in MakeRoot's root that needs this, and the changed name goes into
    // both "path" and "upper".
    if (d == "a&b") d = "a\\u0026b";
    out += "{\"path\":\"{ROOT}/" + d + "\",\"writable\":false,\"method\":null,\"since\":null,";
    // With cleanData on, status names the place of the layer although none exists: for usr that is
    // {ROOT}/.orvane-writable/usr/upper with zero entries and bytes. With it off, the same four
    // members are null.
    if (clean) {
      out += "\"layerStore\":\"{ROOT}/.orvane-writable\",\"upper\":\"{ROOT}/.orvane-writable/" + d +
             "/upper\",\"upperEntries\":0,\"upperBytes\":0}";
    } else {
      out += "\"layerStore\":null,\"upper\":null,\"upperEntries\":null,\"upperBytes\":null}";
    }
  }
  return out + "]";
}

// Takes both lists in the form status prints, in brackets with spaces between the entries. A
// stored file without a whitelist is also shown as "[]" here; the difference from an empty list is
// visible in the JSON form alone.
std::string StatusText(bool enable, bool booted, const std::string& whitelist, bool clear,
                       bool clean, const std::string& dirs, bool all) {
  const auto b = [](bool v) { return v ? std::string("true") : std::string("false"); };
  return "Status:\nEnable: " + b(enable) + ",\nBooted: " + b(booted) +
         ",\nWhitelist: " + whitelist + ",\nClearAfterReboot: " + b(clear) +
         ",\nCleanData: " + b(clean) + ",\nOverlayDirs: " + dirs + ",\nOverlayAllDirs: " + b(all) +
         ",\n\n" + Facts(clean, dirs, all);
}
// Has to stay below kRootDirs. StatusText reads that vector through Facts and ConfiguredDirs, and
// it would still be empty if this constant were initialized first.
const std::string kDefaultStatus = StatusText(false, false, "[]", true, false, "[]", true);
// The two braces at the end close "data" and then the envelope; "conf" is closed before the
// directory facts, which stand next to it and not inside it.
const std::string kDefaultJSON =
    "{\"code\":0,\"message\":\"success\",\"error\":null,\"data\":{\"version\":5,\"conf\":{"
    "\"enable\":false,\"booted\":false,\"whitelist\":[],\"overlayDirs\":[],\"overlayAllDirs\":"
    "true,\"clearAfterReboot\":true,\"cleanData\":false}" +
    FactsJSON(false, "[]", true) + "}}\n";

// These two words take the place of a file text in Case::after and are compared by content, so
// they must never be something a test expects to find in the file.
constexpr const char* kAbsent = "<absent>";
constexpr const char* kUnchanged = "<unchanged>";

// A root directory with a few top-level directories and a configuration
// directory, readable by everybody.
void MakeRoot(const std::string& root) {
  // Checked first, so that a wrong path is reported by name and not as a set-up failure of each
  // run. ASSERT macros leave just this function, which is why callers wrap the call in
  // ASSERT_NO_FATAL_FAILURE.
  ASSERT_EQ(access(Binary().c_str(), X_OK), 0) << Binary();
  // Runs as kNobody have to get into the root, whatever mode the temporary directory was made
  // with.
  ASSERT_EQ(chmod(root.c_str(), 0755), 0);
  // The first components have to match kRootDirs, which the expected status texts list. "usr/lib"
  // serves as an existing directory below the top level, and "a&b" as a name that needs an escape
  // in JSON.
  for (const char* d : {"usr/lib", "opt", "var", "a", "b", "a&b", "etc/orvane-ctl", "etc/real"}) {
    fs::create_directories(root + "/" + d);
  }
  // A link whose target is a directory that does exist, so the whitelist case that refuses
  // /etc/foo can fail for no other reason than the link itself.
  fs::create_symlink("real", root + "/etc/foo");
  // Absolute links name paths inside the root: /usr of the root, and /usr of
  // the running system (which the root lacks below bin).
  fs::create_symlink("/usr", root + "/etc/abs");
  fs::create_symlink("/usr", root + "/etc/host");
}

// One run and what it must leave behind. Cases use designated initializers, so they list the
// fields in this order; `status` has no default and has to be given.
struct Case {
  const char* name;
  std::vector<std::string> words;       // "{ROOT}" stands for the root directory
  std::optional<std::string> before{};  // the file before the run; none: missing
  std::string input{};                  // standard input
  int status;
  std::string out;                 // standard output, "{ROOT}" replaced
  // With kUnchanged, a case that has no `before` demands that the run creates no file, so a case
  // may leave this out whenever the run must not write.
  std::string after = kUnchanged;  // the file after, or kAbsent / kUnchanged
  std::string errHas{};            // a text standard error must contain
  uid_t uid = 0;
  bool unreadableInput = false;  // standard input cannot be read (open for writing only)
};

// Each case gets a root of its own, so no case can depend on what an earlier one wrote and the
// order of the table is free.
void RunCases(const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    const std::string root = tmp.path();
    // A root that cannot be built ends the whole table, because each further case would fail for
    // the same reason.
    ASSERT_NO_FATAL_FAILURE(MakeRoot(root));
    const std::string config = root + "/etc/orvane-ctl/writable.json";
    if (c.before) WriteFile(config, *c.before);
    std::vector<std::string> words;
    for (const auto& w : c.words) words.push_back(Sub(w, root));
    // These runs see the machine's own /run. The tests about the booted marker call RunTool
    // themselves with privateRun instead.
    const Outcome o =
        RunTool(words, {.input = c.input, .unreadableInput = c.unreadableInput, .uid = c.uid});
    EXPECT_EQ(o.status, c.status) << o.out << o.err;
    EXPECT_EQ(o.out, Sub(c.out, root)) << o.err;
    // Standard error is compared only where a case asks for it, and then just for a part of the
    // text. Elsewhere it appears in the failure messages.
    if (!c.errHas.empty()) {
      EXPECT_NE(o.err.find(c.errHas), std::string::npos) << o.err;
    }
    if (c.after == kAbsent) {
      EXPECT_FALSE(fs::exists(config));
    } else if (c.after == kUnchanged) {
      // The comparison is byte for byte, so a run that merely lays out the same values afresh
      // would fail. That is why several cases store compact or oddly spaced JSON.
      if (c.before) {
        EXPECT_EQ(ReadFile(config), *c.before);
      } else {
        EXPECT_FALSE(fs::exists(config));
      }
    } else {
      EXPECT_EQ(ReadFile(config), c.after);
    }
    // Nothing but the configuration is ever left in its directory.
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(root + "/etc/orvane-ctl")) {
      names.push_back(e.path().filename());
    }
    // None is right for a run that creates no file, one for all others. A temporary file left over
    // beside the configuration would make it two.
    EXPECT_LE(names.size(), 1u) << names.size();
  }
}

// Reading must not disturb what is stored: a missing file shows the defaults and is not created,
// and an incomplete or older one keeps its bytes. The exception is an empty file, which is
// rewritten with the defaults. Stored directories are checked even here, so status fails when one
// has gone.
TEST(WritableE2E, Status) {
  // Fields that a stored object lacks do not take the defaults of a missing file. The whitelist is
  // null and clearAfterReboot is false here, although a run without any file shows [] and true.
  // The stored version 3 is shown as it is.
  const std::string enabled_json =
      "{\"code\":0,\"message\":\"success\",\"error\":null,\"data\":{\"version\":3,\"conf\":{"
      "\"enable\":true,\"booted\":false,\"whitelist\":null,\"overlayDirs\":[\"/usr\",\"/opt\"],"
      "\"overlayAllDirs\":false,\"clearAfterReboot\":false,\"cleanData\":true}" +
      FactsJSON(true, "[/usr /opt]", false) + "}}\n";
  const std::string enabled_file =
      R"({"version":3,"conf":{"enable":true,"overlayDirs":["/usr","/opt"],"cleanData":true}})";
  // With -j, an invalid directory is reported inside the JSON envelope, while a file that cannot
  // be parsed is still reported as plain text. In that case the text is a single "{", so the
  // parser complains about column 2, just behind it.
  RunCases({
      {.name = "no file: defaults, nothing created",
       .words = {"status", "--rootdir", "{ROOT}"},
       .status = 0,
       .out = kDefaultStatus,
       .after = kAbsent},
      {.name = "json, no file",
       .words = {"status", "-j", "-r", "{ROOT}"},
       .status = 0,
       .out = kDefaultJSON,
       .after = kAbsent},
      {.name = "json of a stored configuration",
       .words = {"--json", "status", "--rootdir={ROOT}"},
       .before = enabled_file,
       .status = 0,
       .out = enabled_json},
      {.name = "text of a stored configuration",
       .words = {"status", "-r", "{ROOT}"},
       .before = enabled_file,
       .status = 0,
       .out = StatusText(true, false, "[]", false, true, "[/usr /opt]", false)},
      {.name = "any order, capitals, unknown keys",
       .words = {"status", "-r", "{ROOT}"},
       .before = "\n{\"CONF\": {\"x\": [1, {}], \"Enable\": true, \"whiteList\": [\"/a\"]},"
                 " \"future\": null}\n",
       .status = 0,
       .out = StatusText(true, false, "[/a]", false, false, "[]", false)},
      {.name = "empty file rewritten with the defaults",
       .words = {"status", "-r", "{ROOT}"},
       .before = "",
       .status = 0,
       .out = kDefaultStatus,
       .after = kDefault},
      {.name = "stored whitelist entry gone",
       .words = {"status", "-r", "{ROOT}"},
       .before = Text({.whitelist = {{"/gone"}}}),
       .status = 1,
       .out = "Execute failed: failed to get writable status: set whitelist failed. directory is "
              "invalid. invalid dir path: {ROOT}/gone.\n"},
      {.name = "stored whitelist entry gone, json",
       .words = {"status", "-j", "-r", "{ROOT}"},
       .before = Text({.whitelist = {{"/gone"}}}),
       .status = 1,
       .out = "{\"code\":1,\"message\":\"failed\",\"error\":{\"code\":\"030001\",\"message\":["
              "\"set whitelist failed.\",\"directory is invalid.\",\"invalid dir path: "
              "{ROOT}/gone.\"]},\"data\":null}\n"},
      {.name = "stored directory not top level, json",
       .words = {"status", "-j", "-r", "{ROOT}"},
       .before = Text({.dirs = {{"/usr/lib"}}}),
       .status = 1,
       .out = "{\"code\":1,\"message\":\"failed\",\"error\":{\"code\":\"030002\",\"message\":["
              "\"set overlay target failed.\",\"invalid directory format.\",\"not absolute "
              "paths: .\",\"not top level paths: /usr/lib.\"]},\"data\":null}\n"},
      {.name = "wrong type",
       .words = {"status", "-r", "{ROOT}"},
       .before = R"({"conf":{"enable":"yes"}})",
       .status = 1,
       .out = "Execute failed: failed to get writable status: failed to read config file: failed "
              "to unmarshal json: cannot unmarshal string into conf.enable of type bool\n"},
      {.name = "malformed, json: not a coded error",
       .words = {"status", "-j", "-r", "{ROOT}"},
       .before = "{",
       .status = 1,
       .out = "Execute failed: failed to get writable status: failed to read config file: failed "
              "to unmarshal json: parse error at line 1, column 2: syntax error while parsing "
              "object key - unexpected end of input; expected string literal\n"},
      {.name = "argument",
       .words = {"status", "x", "-r", "{ROOT}"},
       .status = 1,
       .out = "Execute failed: unknown command \"x\" for \"orvane-writable status\"\n",
       .after = kAbsent},
      {.name = "non-root user, no file",
       .words = {"status", "-r", "{ROOT}"},
       .status = 0,
       .out = kDefaultStatus,
       .after = kAbsent,
       .uid = kNobody},
      {.name = "non-root user, json",
       .words = {"status", "-j", "-r", "{ROOT}"},
       .before = kEnabledUsr,
       .status = 0,
       .out = "{\"code\":0,\"message\":\"success\",\"error\":null,\"data\":{\"version\":5,"
              "\"conf\":{\"enable\":true,\"booted\":false,\"whitelist\":[],\"overlayDirs\":["
              "\"/usr\"],\"overlayAllDirs\":false,\"clearAfterReboot\":false,\"cleanData\":"
              "false}" +
              FactsJSON(false, "[/usr]", false) + "}}\n",
       .uid = kNobody},
  });
}

// The file afterwards shows how far a run got. Bad arguments, a missing answer or missing root
// rights stop it before the configuration is loaded, so no file appears (kAbsent). A refused
// directory is noticed later, when a missing file has already been written with the defaults,
// hence kDefault.
TEST(WritableE2E, Enable) {
  const FileConf usr{.enable = true, .dirs = {{"/usr"}}, .all = false, .clear = false};
  // Each successful enable sets the directories and the switches from its own flags and keeps
  // version, booted and whitelist. So -a empties a stored directory list, -c turns on cleanData
  // too, and leaving -c out of a later run switches both off again. An answer counts only with its
  // line feed: "y" followed by end of input is an error, while an empty line means yes.
  RunCases({
      {.name = "yes flag, default directory",
       .words = {"enable", "-y", "-r", "{ROOT}"},
       .status = 0,
       .out = kEnabled,
       .after = kEnabledUsr},
      {.name = "answer y",
       .words = {"enable", "-r", "{ROOT}"},
       .input = "y\n",
       .status = 0,
       .out = kEnablePrompt + kAsk + kEnabled,
       .after = kEnabledUsr},
      {.name = "empty answer is yes",
       .words = {"enable", "-r", "{ROOT}"},
       .input = "\n",
       .status = 0,
       .out = kEnablePrompt + kAsk + kEnabled,
       .after = kEnabledUsr},
      {.name = "answer n",
       .words = {"enable", "-r", "{ROOT}"},
       .input = "n\n",
       .status = 0,
       .out = kEnablePrompt + kAsk + "Abort\n",
       .after = kAbsent},
      {.name = "answer no keeps the file",
       .words = {"enable", "-r", "{ROOT}"},
       .before = kDefault,
       .input = "no\n",
       .status = 0,
       .out = kEnablePrompt + kAsk + "Abort\n"},
      {.name = "end of input",
       .words = {"enable", "-r", "{ROOT}"},
       .status = 1,
       .out = kEnablePrompt + kAsk + "Error reading input: EOF\n" + kNoAnswer,
       .after = kAbsent},
      {.name = "answer without line feed, file kept",
       .words = {"enable", "-r", "{ROOT}"},
       .before = kDefault,
       .input = "y",
       .status = 1,
       .out = kEnablePrompt + kAsk + "Error reading input: EOF\n" + kNoAnswer},
      {.name = "unreadable standard input",
       .words = {"enable", "-r", "{ROOT}"},
       .status = 1,
       .out = kEnablePrompt + kAsk + "Error reading input: bad file descriptor\n" + kNoAnswer,
       .after = kAbsent,
       .unreadableInput = true},
      {.name = "end of input, json: text, not an envelope",
       .words = {"enable", "-j", "-r", "{ROOT}"},
       .status = 1,
       .out = kEnablePrompt + kAsk + "Error reading input: EOF\n" + kNoAnswer,
       .after = kAbsent},
      {.name = "all and dirs exclude each other",
       .words = {"enable", "-a", "-d", "/opt", "-r", "{ROOT}"},
       .status = 1,
       .out = "Execute failed: if any flags in the group [all dirs] are set none of the others "
              "can be; [all dirs] were all set\n",
       .after = kAbsent},
      {.name = "all",
       .words = {"enable", "-a", "-y", "-r", "{ROOT}"},
       .status = 0,
       .out = kEnabled,
       .after = Text({.enable = true, .all = true, .clear = false})},
      {.name = "lists and repeats",
       .words = {"enable", "-y", "-d", "/usr,/opt", "--dirs", "/var", "-r", "{ROOT}"},
       .status = 0,
       .out = kEnabled,
       .after = Text(
           {.enable = true, .dirs = {{"/usr", "/opt", "/var"}}, .all = false, .clear = false})},
      {.name = "quoted fields",
       .words = {"enable", "-y", "--dirs=\"/opt\",\"/var\"", "-r", "{ROOT}"},
       .status = 0,
       .out = kEnabled,
       .after = Text({.enable = true, .dirs = {{"/opt", "/var"}}, .all = false, .clear = false})},
      {.name = "clear after reboot sets clean data",
       .words = {"enable", "-yc", "-r", "{ROOT}"},
       .status = 0,
       .out = kEnabled,
       .after =
           Text({.enable = true, .dirs = {{"/usr"}}, .all = false, .clear = true, .clean = true})},
      {.name = "clean data alone",
       .words = {"enable", "-y", "-C", "-r", "{ROOT}"},
       .status = 0,
       .out = kEnabled,
       .after =
           Text({.enable = true, .dirs = {{"/usr"}}, .all = false, .clear = false, .clean = true})},
      {.name = "stored version, booted and whitelist kept",
       .words = {"enable", "-y", "-r", "{ROOT}"},
       .before = Text({.booted = true, .whitelist = {{"/a", "/b"}}, .version = 3}),
       .status = 0,
       .out = kEnabled,
       .after = Text({.enable = true,
                      .booted = true,
                      .whitelist = {{"/a", "/b"}},
                      .dirs = {{"/usr"}},
                      .all = false,
                      .clear = false,
                      .version = 3})},
      {.name = "absent whitelist stays null",
       .words = {"enable", "-y", "-r", "{ROOT}"},
       .before = R"({"version":5,"conf":{}})",
       .status = 0,
       .out = kEnabled,
       .after = Text({.enable = true,
                      .whitelist = std::nullopt,
                      .dirs = {{"/usr"}},
                      .all = false,
                      .clear = false})},
      {.name = "not top level",
       .words = {"enable", "-y", "-d", "/usr/lib", "-r", "{ROOT}"},
       .status = 1,
       .out = "Execute failed: failed to enable writable: set overlay target failed. invalid "
              "directory format. not absolute paths: . not top level paths: /usr/lib.\n",
       .after = kDefault},
      {.name = "not top level, json",
       .words = {"enable", "-y", "-j", "-d", "/usr/lib", "-r", "{ROOT}"},
       .status = 1,
       .out = "{\"code\":1,\"message\":\"failed\",\"error\":{\"code\":\"030002\",\"message\":["
              "\"set overlay target failed.\",\"invalid directory format.\",\"not absolute "
              "paths: .\",\"not top level paths: /usr/lib.\"]},\"data\":null}\n",
       .after = kDefault},
      {.name = "relative",
       .words = {"enable", "-y", "-d", "usr", "-r", "{ROOT}"},
       .status = 1,
       .out = "Execute failed: failed to enable writable: set overlay target failed. invalid "
              "directory format. not absolute paths: usr. not top level paths: usr.\n",
       .after = kDefault},
      {.name = "missing directory, root with trailing slash",
       .words = {"enable", "-y", "-d", "/nonexistent", "-r", "{ROOT}/"},
       .status = 1,
       .out = "Execute failed: failed to enable writable: set overlay target failed. directory "
              "is invalid. invalid dir path: {ROOT}/nonexistent.\n",
       .after = kDefault},
      {.name = "missing directory, json",
       .words = {"enable", "-y", "--json", "-d", "/nonexistent", "-r", "{ROOT}"},
       .status = 1,
       .out = "{\"code\":1,\"message\":\"failed\",\"error\":{\"code\":\"030001\",\"message\":["
              "\"set overlay target failed.\",\"directory is invalid.\",\"invalid dir path: "
              "{ROOT}/nonexistent.\"]},\"data\":null}\n",
       .after = kDefault},
      {.name = "stored whitelist gone",
       .words = {"enable", "-y", "-r", "{ROOT}"},
       .before = Text({.whitelist = {{"/gone"}}}),
       .status = 1,
       .out = "Execute failed: failed to enable writable: set whitelist failed. directory is "
              "invalid. invalid dir path: {ROOT}/gone.\n"},
      {.name = "dot and dot-dot refused",
       .words = {"enable", "-y", "-d", "/..,/.,/./usr", "-r", "{ROOT}"},
       .status = 1,
       .out = "Execute failed: failed to enable writable: set overlay target failed. invalid "
              "directory format. not absolute paths: . not top level paths: . paths with . or .. "
              "elements: /.., /., /./usr.\n",
       .after = kDefault},
      {.name = "duplicates refused",
       .words = {"enable", "-y", "-d", "/usr,/opt", "-d", "//usr", "-r", "{ROOT}"},
       .status = 1,
       .out = "Execute failed: failed to enable writable: set overlay target failed. invalid "
              "directory format. not absolute paths: . not top level paths: . duplicate paths: "
              "//usr.\n",
       .after = kDefault},
      {.name = "reserved directories refused, json",
       .words = {"enable", "-y", "-j", "-d", "/proc,/run,/tmp,/.orvane-writable,/usr", "-r",
                 "{ROOT}"},
       .status = 1,
       .out = "{\"code\":1,\"message\":\"failed\",\"error\":{\"code\":\"030001\",\"message\":["
              "\"set overlay target failed.\",\"directory is invalid.\",\"reserved paths: /proc, "
              "/run, /tmp, /.orvane-writable.\"]},\"data\":null}\n",
       .after = kDefault},
      {.name = "already enabled with the same values: untouched",
       .words = {"enable", "-y", "-d", "/usr", "-r", "{ROOT}"},
       .before = kEnabledUsr,
       .status = 0,
       .out = "",
       .errHas = "This operation is already enabled"},
      {.name = "already enabled, all directories: applied",
       .words = {"enable", "-y", "-a", "-r", "{ROOT}"},
       .before = kEnabledUsr,
       .status = 0,
       .out = kChanged,
       .after = Text({.enable = true, .all = true, .clear = false})},
      {.name = "already enabled, other directories and switches: applied, rest kept",
       .words = {"enable", "-y", "-c", "-d", "/opt,/var", "-r", "{ROOT}"},
       .before = Text({.enable = true,
                       .booted = true,
                       .whitelist = {{"/a"}},
                       .dirs = {{"/usr"}},
                       .all = false,
                       .clear = false,
                       .version = 3}),
       .status = 0,
       .out = kChanged,
       .after = Text({.enable = true,
                      .booted = true,
                      .whitelist = {{"/a"}},
                      .dirs = {{"/opt", "/var"}},
                      .all = false,
                      .clear = true,
                      .clean = true,
                      .version = 3})},
      {.name = "already enabled, clear after reboot switched off: applied",
       .words = {"enable", "-y", "-r", "{ROOT}"},
       .before =
           Text({.enable = true, .dirs = {{"/usr"}}, .all = false, .clear = true, .clean = true}),
       .status = 0,
       .out = kChanged,
       .after = kEnabledUsr},
      {.name = "already enabled, invalid new directory: refused, untouched",
       .words = {"enable", "-y", "-d", "/nonexistent", "-r", "{ROOT}"},
       .before = kEnabledUsr,
       .status = 1,
       .out = "Execute failed: failed to enable writable: set overlay target failed. directory "
              "is invalid. invalid dir path: {ROOT}/nonexistent.\n"},
      {.name = "already enabled, new values, answer n: untouched",
       .words = {"enable", "-a", "-r", "{ROOT}"},
       .before = kEnabledUsr,
       .input = "n\n",
       .status = 0,
       .out = kEnablePrompt + kAsk + "Abort\n"},
      {.name = "malformed file",
       .words = {"enable", "-y", "-r", "{ROOT}"},
       .before = "{\"version\":",
       .status = 1,
       .out = "Execute failed: failed to enable writable: failed to load config: failed to "
              "unmarshal json: parse error at line 1, column 12: syntax error while parsing "
              "value - unexpected end of input; expected '[', '{', or a literal\n"},
      {.name = "argument",
       .words = {"enable", "-y", "/usr", "-r", "{ROOT}"},
       .status = 1,
       .out = "Execute failed: unknown command \"/usr\" for \"orvane-writable enable\"\n",
       .after = kAbsent},
      {.name = "non-root user answers yes",
       .words = {"enable", "-r", "{ROOT}"},
       .input = "y\n",
       .status = 1,
       .out = kEnablePrompt + kAsk + "Execute failed: failed to enable writable: " + kNeedRoot,
       .after = kAbsent,
       .uid = kNobody},
      {.name = "non-root user, json: text, not an envelope",
       .words = {"enable", "-y", "-j", "-r", "{ROOT}"},
       .status = 1,
       .out = "Execute failed: failed to enable writable: " + kNeedRoot,
       .after = kAbsent,
       .uid = kNobody},
  });
}

// disable changes the one switch and keeps the directories, the whitelist and the other settings,
// so a later look at the file still shows them. When the layer is already off, the notice goes to
// standard error, standard output stays empty and the status is 0.
TEST(WritableE2E, Disable) {
  // kEnabledUsr with the layer off. The two switches still have to be named, because FileConf
  // would set them to true.
  const std::string disabled_usr = Text({.dirs = {{"/usr"}}, .all = false, .clear = false});
  RunCases({
      {.name = "enabled",
       .words = {"disable", "-y", "-r", "{ROOT}"},
       .before = kEnabledUsr,
       .status = 0,
       .out = kDisabled,
       .after = disabled_usr},
      {.name = "answer y",
       .words = {"disable", "-r", "{ROOT}"},
       .before = kEnabledUsr,
       .input = "Y\n",
       .status = 0,
       .out = kDisablePrompt + kAsk + kDisabled,
       .after = disabled_usr},
      {.name = "answer n",
       .words = {"disable", "-r", "{ROOT}"},
       .before = kEnabledUsr,
       .input = "n\n",
       .status = 0,
       .out = kDisablePrompt + kAsk + "Abort\n"},
      {.name = "end of input",
       .words = {"disable", "-r", "{ROOT}"},
       .before = kEnabledUsr,
       .status = 1,
       .out = kDisablePrompt + kAsk + "Error reading input: EOF\n" + kNoAnswer},
      {.name = "already disabled, no file: defaults written",
       .words = {"disable", "-y", "-r", "{ROOT}"},
       .status = 0,
       .out = "",
       .after = kDefault,
       .errHas = "This operation is already disabled"},
      {.name = "already disabled: untouched",
       .words = {"disable", "-y", "-r", "{ROOT}"},
       .before = R"({"version":3})",
       .status = 0,
       .out = "",
       .errHas = "This operation is already disabled"},
      // Turning the layer off works whatever became of the configured
      // directories (an update may have removed one).
      {.name = "stored directory gone",
       .words = {"disable", "-y", "-j", "-r", "{ROOT}"},
       .before = Text({.enable = true, .dirs = {{"/gone"}}, .all = false}),
       .status = 0,
       .out = kDisabled,
       .after = Text({.dirs = {{"/gone"}}, .all = false})},
      {.name = "stored whitelist gone and directories invalid",
       .words = {"disable", "-y", "-r", "{ROOT}"},
       .before = Text({.enable = true,
                       .whitelist = {{"/gone", "/proc"}},
                       .dirs = {{"/usr/lib", "/..", "/proc", "/usr", "/usr"}},
                       .all = false}),
       .status = 0,
       .out = kDisabled,
       .after = Text({.whitelist = {{"/gone", "/proc"}},
                      .dirs = {{"/usr/lib", "/..", "/proc", "/usr", "/usr"}},
                      .all = false})},
      {.name = "non-root user",
       .words = {"disable", "-y", "-r", "{ROOT}"},
       .before = kEnabledUsr,
       .status = 1,
       .out = "Execute failed: failed to disable writable: " + kNeedRoot,
       .uid = kNobody},
  });
}

// Whitelist entries may lie below the top level, unlike the directories of the layer. They are
// stored as typed, yet compared in a tidier form: "/a/" is a duplicate of "/a", and "/run/user" is
// refused for lying below "/run". The stored layer directories are checked too, so a bad one makes
// this command fail.
TEST(WritableE2E, SetWhitelist) {
  // Some expected messages look like typing errors but are exact. "/...\n" is the entry "/.." and
  // the full stop of the sentence, and the two spaces before "/a" are the separator and the space
  // that belongs to the entry.
  RunCases({
      {.name = "empty pieces dropped",
       .words = {"set", "whitelist", "/a,,/b", "-r", "{ROOT}"},
       .status = 0,
       .out = kWhitelistSet,
       .after = Text({.whitelist = {{"/a", "/b"}}})},
      {.name = "only a comma clears it",
       .words = {"set", "whitelist", ",", "-r", "{ROOT}"},
       .before = Text({.whitelist = {{"/a"}}}),
       .status = 0,
       .out = kWhitelistSet,
       .after = kDefault},
      {.name = "kept as given, escapes written",
       .words = {"set", "whitelist", "/a&b,//usr/lib/,/a", "-r", "{ROOT}"},
       .status = 0,
       .out = kWhitelistSet,
       .after = Text({.whitelist = {{"/a\\u0026b", "//usr/lib/", "/a"}}})},
      {.name = "dot-dot elements refused",
       .words = {"set", "whitelist", "/usr/../usr,/..", "-r", "{ROOT}"},
       .status = 1,
       .out = "Execute failed: failed to set writable whitelist: set whitelist failed. invalid "
              "directory format. not absolute paths: . paths with . or .. elements: "
              "/usr/../usr, /...\n",
       .after = kDefault},
      {.name = "duplicates refused, json",
       .words = {"set", "whitelist", "/a,/b,/a/", "-j", "-r", "{ROOT}"},
       .status = 1,
       .out = "{\"code\":1,\"message\":\"failed\",\"error\":{\"code\":\"030002\",\"message\":["
              "\"set whitelist failed.\",\"invalid directory format.\",\"not absolute paths: "
              ".\",\"duplicate paths: /a/.\"]},\"data\":null}\n",
       .after = kDefault},
      {.name = "reserved directories refused, as the help text says",
       .words = {"set", "whitelist", "/proc,/a,/run/user,/.orvane-writable", "-r", "{ROOT}"},
       .status = 1,
       .out = "Execute failed: failed to set writable whitelist: set whitelist failed. directory "
              "is invalid. reserved paths: /proc, /run/user, /.orvane-writable.\n",
       .after = kDefault},
      {.name = "through an absolute link: checked inside the root",
       .words = {"set", "whitelist", "/etc/abs/lib", "-r", "{ROOT}"},
       .status = 0,
       .out = kWhitelistSet,
       .after = Text({.whitelist = {{"/etc/abs/lib"}}})},
      {.name = "through a link to the running system's directory",
       .words = {"set", "whitelist", "/etc/host/bin", "-r", "{ROOT}"},
       .status = 1,
       .out = "Execute failed: failed to set writable whitelist: set whitelist failed. directory "
              "is invalid. invalid dir path: {ROOT}/etc/host/bin.\n",
       .after = kDefault},
      {.name = "enabled or not does not matter",
       .words = {"set", "whitelist", "/var", "-r", "{ROOT}"},
       .before = kEnabledUsr,
       .status = 0,
       .out = kWhitelistSet,
       .after = Text({.enable = true,
                      .whitelist = {{"/var"}},
                      .dirs = {{"/usr"}},
                      .all = false,
                      .clear = false})},
      {.name = "leading space kept",
       .words = {"set", "whitelist", " /a", "-r", "{ROOT}"},
       .status = 1,
       .out = "Execute failed: failed to set writable whitelist: set whitelist failed. invalid "
              "directory format. not absolute paths:  /a.\n",
       .after = kDefault},
      {.name = "symbolic link to a directory",
       .words = {"set", "whitelist", "/etc/foo", "-j", "-r", "{ROOT}"},
       .status = 1,
       .out = "{\"code\":1,\"message\":\"failed\",\"error\":{\"code\":\"030001\",\"message\":["
              "\"set whitelist failed.\",\"directory is invalid.\",\"invalid dir path: "
              "{ROOT}/etc/foo.\"]},\"data\":null}\n",
       .after = kDefault},
      {.name = "stored directory invalid",
       .words = {"set", "whitelist", "/a", "-r", "{ROOT}"},
       .before = Text({.dirs = {{"usr"}}}),
       .status = 1,
       .out = "Execute failed: failed to set writable whitelist: set overlay target failed. "
              "invalid directory format. not absolute paths: usr. not top level paths: usr.\n"},
      {.name = "no argument",
       .words = {"set", "whitelist", "-r", "{ROOT}"},
       .status = 1,
       .out = "Execute failed: accepts 1 arg(s), received 0\n",
       .after = kAbsent},
      {.name = "two arguments",
       .words = {"set", "whitelist", "/a", "/b", "-r", "{ROOT}"},
       .status = 1,
       .out = "Execute failed: accepts 1 arg(s), received 2\n",
       .after = kAbsent},
      {.name = "set alone shows its usage",
       .words = {"set", "-r", "{ROOT}"},
       .status = 0,
       .out = "",
       .after = kAbsent,
       .errHas = "Usage:\n  orvane-writable set [flags]\n  orvane-writable set [command]\n"},
      {.name = "non-root user",
       .words = {"set", "whitelist", "/a", "-r", "{ROOT}"},
       .status = 1,
       .out = "Execute failed: failed to set writable whitelist: " + kNeedRoot,
       .after = kAbsent,
       .uid = kNobody},
  });
}

TEST(WritableE2E, Help) {
  const Outcome root = RunTool({"--help"});
  EXPECT_EQ(root.status, 0);
  // The trigger command exists, as its own help below shows, but the general help must not list
  // it.
  EXPECT_EQ(root.out.find("trigger"), std::string::npos) << root.out;
  // Each line is searched for by itself, with the spaces that align its columns. The order of the
  // lines and further lines in between are free, but a longer flag name that shifts the columns
  // would fail this.
  for (const char* line :
       {"  disable     Disable writable.\n", "  enable      Enable writable.\n",
        "  set         Set writable config.\n", "  status      Get writable config status.\n",
        "  -r, --rootdir string   set root dir (default \"/\")\n",
        "  -j, --json             output in json format\n"}) {
    EXPECT_NE(root.out.find(line), std::string::npos) << line << "\n" << root.out;
  }
  const Outcome trigger = RunTool({"trigger", "--help"});
  EXPECT_EQ(trigger.status, 0);
  EXPECT_TRUE(trigger.out.starts_with("Trigger writable.\n\nUsage:\n  orvane-writable trigger"))
      << trigger.out;
  const Outcome whitelist = RunTool({"set", "whitelist", "--help"});
  // Compared from the first character on, with the spaces that stand before some of the line
  // feeds.
  EXPECT_TRUE(whitelist.out.starts_with(
      "Set writable whitelist which . \nUsed to set a whitelist. If the writable layer needs to "
      "be cleaned up when the system is started next time, \nthe content of the directory "
      "configured in the whitelist will still be retained.\nSome directories do not allow "
      "whitelisting, \nincluding /dev,/proc,/run,/sys,/tmp,/.orvane-writable\n"))
      << whitelist.out;
  EXPECT_NE(whitelist.out.find("orvane-writable set whitelist \"/path1,/path2,/path3\""),
            std::string::npos)
      << whitelist.out;
  const Outcome enable = RunTool({"enable", "--help"});
  for (const char* line :
       {"  -a, --all                  Set writable layer for all directories\n",
        "  -C, --clean-data           Clean data modified during the entire service opening "
        "period, automatically set to true when clear-after-reboot is true\n",
        "  -c, --clear-after-reboot   This variable controls whether the writable layer needs "
        "to be cleaned after reboot\n",
        "  -d, --dirs strings         Set writable targets, if not set, set /usr to writable "
        "(default [/usr])\n",
        "  -y, --yes                  Automatic yes to prompts\n",
        "orvane-writable enable -c -a"}) {
    EXPECT_NE(enable.out.find(line), std::string::npos) << line << "\n" << enable.out;
  }
}

// The booted marker always lies at kMarker; each run gets
// its own empty /run so the host's is never read or written.
TEST(WritableE2E, StatusReadsTheBootedMarker) {
  // These runs mount a tmpfs in a namespace of their own, which needs root; without it the test is
  // skipped with a reason.
  ORVANE_REQUIRE_ROOT();
  // For status the marker counts by its presence and not by its content: "anything" gives booted
  // as true just as "overlay" does. The stored flag has no say, so a file that holds true is shown
  // as false when no marker is there.
  struct MarkerCase {
    const char* name;
    std::optional<std::string> marker;
    std::string file;
    std::vector<std::string> flags;
    uid_t uid;
    std::string out;
  } cases[] = {
      {"marker present",
       "overlay",
       kDefault,
       {},
       0,
       StatusText(false, true, "[]", true, false, "[]", true)},
      {"marker with other content",
       "anything",
       kDefault,
       {"-j"},
       0,
       "{\"code\":0,\"message\":\"success\",\"error\":null,\"data\":{\"version\":5,\"conf\":{"
       "\"enable\":false,\"booted\":true,\"whitelist\":[],\"overlayDirs\":[],\"overlayAllDirs\":"
       "true,\"clearAfterReboot\":true,\"cleanData\":false}" +
           FactsJSON(false, "[]", true) + "}}\n"},
      {"no marker: stored true not shown",
       std::nullopt,
       Text({.booted = true}),
       {},
       0,
       kDefaultStatus},
      {"marker, non-root user",
       "remount",
       kEnabledUsr,
       {},
       kNobody,
       StatusText(true, true, "[]", false, false, "[/usr]", false)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    ASSERT_NO_FATAL_FAILURE(MakeRoot(tmp.path()));
    WriteFile(tmp / "etc/orvane-ctl/writable.json", c.file);
    std::vector<std::string> words = {"status", "-r", tmp.path()};
    words.insert(words.end(), c.flags.begin(), c.flags.end());
    // The marker is written before the child drops to c.uid, so the case for the non-root user
    // also shows that the program can read it without root.
    const Outcome o = RunTool(words, {.uid = c.uid, .privateRun = true, .marker = c.marker});
    EXPECT_EQ(o.status, 0) << o.err;
    EXPECT_EQ(o.out, Sub(c.out, tmp.path())) << o.err;
    // The booted state is worked out for display and not saved: the file keeps its own value even
    // where status printed the opposite.
    EXPECT_EQ(ReadFile(tmp / "etc/orvane-ctl/writable.json"), c.file);
  }
}

// An emptied file is rebuilt from the marker: "remount" means the system runs
// with /usr remounted read-write.
TEST(WritableE2E, EmptyFileRebuiltFromTheMarker) {
  ORVANE_REQUIRE_ROOT();
  // Here the content does matter, and it has to match as a whole: "remount" with a line feed
  // behind it restores just the defaults. Status still shows booted as true in that case because a
  // marker exists, whereas the rebuilt file holds false.
  struct MarkerCase {
    const char* name;
    std::optional<std::string> marker;
    std::string status;
    std::string file;
  } cases[] = {
      {"remount", "remount", StatusText(true, true, "[]", false, false, "[/usr]", false),
       Text({.enable = true, .booted = true, .dirs = {{"/usr"}}, .all = false, .clear = false})},
      {"remount and a line feed", "remount\n",
       StatusText(false, true, "[]", true, false, "[]", true), kDefault},
      {"no marker", std::nullopt, kDefaultStatus, kDefault},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    ASSERT_NO_FATAL_FAILURE(MakeRoot(tmp.path()));
    // A file with nothing but white space counts as empty as well; the Status table covers the one
    // with no bytes at all.
    WriteFile(tmp / "etc/orvane-ctl/writable.json", " \n");
    const Outcome o =
        RunTool({"status", "-r", tmp.path()}, {.privateRun = true, .marker = c.marker});
    EXPECT_EQ(o.status, 0) << o.err;
    EXPECT_EQ(o.out, Sub(c.status, tmp.path())) << o.err;
    EXPECT_EQ(ReadFile(tmp / "etc/orvane-ctl/writable.json"), c.file);
  }
}

// A save through the program keeps the file's owner, permission bits and
// the symbolic link that leads to it.
TEST(WritableE2E, SaveKeepsModeOwnerAndLink) {
  ORVANE_REQUIRE_ROOT();
  TempDir tmp;
  ASSERT_NO_FATAL_FAILURE(MakeRoot(tmp.path()));
  fs::create_directories(tmp / "persistent");
  // The real file lies outside the configuration directory, so a save has to follow the link and
  // do its replacing there.
  const std::string real = tmp / "persistent/writable.json";
  WriteFile(real, kDefault);
  // Owner and group differ from each other and from root's 0, so a save that drops either or swaps
  // the two is noticed.
  ASSERT_EQ(chown(real.c_str(), 1234, 5678), 0);
  ASSERT_EQ(chmod(real.c_str(), 0600), 0);
  // The target is taken from the directory that holds the link: two steps up from etc/orvane-ctl
  // is the root, and from there persistent/writable.json.
  fs::create_symlink("../../persistent/writable.json", tmp / "etc/orvane-ctl/writable.json");
  const Outcome o = RunTool({"enable", "-y", "-r", tmp.path()});
  ASSERT_EQ(o.status, 0) << o.out << o.err;
  // A save that renamed its new file onto this path would have put a regular file in place of the
  // link, and the real file would still hold the old text.
  EXPECT_TRUE(fs::is_symlink(tmp / "etc/orvane-ctl/writable.json"));
  EXPECT_EQ(ReadFile(real), kEnabledUsr);
  struct stat st;
  // A file replaced by rename is a new one, so owner and mode survive only if the program copies
  // them over. The mask leaves out the bits that tell the type of the file.
  ASSERT_EQ(lstat(real.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(st.st_uid, 1234u);
  EXPECT_EQ(st.st_gid, 5678u);
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(tmp / "persistent"))
    names.push_back(e.path().filename());
  // The temporary file of the save belongs next to the real file, so this is where a forgotten one
  // would show.
  EXPECT_EQ(names, std::vector<std::string>{"writable.json"});
}

// The order of the system calls that make a save durable: the new file is
// flushed before it is renamed over the old one, and the directory after.
TEST(WritableE2E, SaveFlushesBeforeAndAfterTheRename) {
  ORVANE_REQUIRE_ROOT();
  // An ASSERT and not a skip: a machine without strace fails the test, so the order of the calls
  // cannot go unchecked without notice.
  ASSERT_EQ(access("/usr/bin/strace", X_OK), 0) << "strace (/usr/bin/strace) is needed";
  TempDir tmp;
  ASSERT_NO_FATAL_FAILURE(MakeRoot(tmp.path()));
  WriteFile(tmp / "etc/orvane-ctl/writable.json", kDefault);
  const std::string log = tmp / "strace.log";
  // -f follows the program into any process or thread it starts, and -o keeps the trace out of the
  // program's standard error. The log lies in the root's top directory, away from the
  // configuration it watches.
  const Outcome o =
      RunTool({"enable", "-y", "-r", tmp.path()},
              {.wrapper = {"/usr/bin/strace", "-f", "-o", log, "-e",
                           "trace=openat,openat2,write,fsync,fdatasync,rename,renameat,"
                           "renameat2,close"}});
  ASSERT_EQ(o.status, 0) << o.out << o.err;
  EXPECT_EQ(ReadFile(tmp / "etc/orvane-ctl/writable.json"), kEnabledUsr);
  std::vector<std::string> lines;
  {
    std::istringstream in(ReadFile(log));
    for (std::string line; std::getline(in, line);) lines.push_back(line);
  }
  // The directory is opened inside the root directory (openat2).
  const std::regex open_dir(
      R"re(openat2\(\d+, "/etc/orvane-ctl", \{flags=.*O_DIRECTORY.*\) = (\d+))re");
  // Captures the descriptor of the directory, the temporary file's name and the new descriptor;
  // the last two are used below. O_EXCL is part of the pattern, so a save that opened an existing
  // file under that name would not be recognised.
  const std::regex open_tmp(
      R"re(openat\((\d+), "(\.writable\.json\.tmp[0-9a-f]+)", .*O_EXCL.*\) = (\d+))re");
  std::string dir_fd, tmp_fd, tmp_name;
  // Positions in the log, where -1 means not seen. The loop fills them in the order a durable save
  // needs: create, flush the file, rename, flush the directory.
  int i_tmp = -1, i_fsync_tmp = -1, i_rename = -1, i_fsync_dir = -1;
  for (int i = 0; i < static_cast<int>(lines.size()); ++i) {
    std::smatch m;
    const std::string& l = lines[static_cast<size_t>(i)];
    // Descriptor numbers are reused after a close, so the most recent match counts.
    if (std::regex_search(l, m, open_dir)) dir_fd = m[1];
    if (std::regex_search(l, m, open_tmp)) {
      i_tmp = i;
      tmp_name = m[2];
      tmp_fd = m[3];
    }
    // Looks for the flush only once the temporary file is known; before that tmp_fd is empty or
    // could name some other file. The first flush after the creation is the one that is kept.
    if (i_tmp >= 0 && i_fsync_tmp < 0 && l.find("fsync(" + tmp_fd + ")") != std::string::npos) {
      i_fsync_tmp = i;
    }
    // Matches rename and its newer forms alike. The line must name the temporary file, have
    // "writable.json" as its last argument and report success, so a failed attempt does not count.
    if (i_tmp >= 0 && l.find("rename") != std::string::npos &&
        l.find("\"" + tmp_name + "\"") != std::string::npos &&
        l.find("\"writable.json\") = 0") != std::string::npos) {
      i_rename = i;
    }
    // A flush of the directory before the rename would not make the new name durable, so one
    // counts only after it, and only when it succeeded.
    if (i_rename >= 0 && i > i_rename && l.find("fsync(" + dir_fd + ")") != std::string::npos &&
        l.ends_with("= 0")) {
      i_fsync_dir = i;
      break;
    }
  }
  // This has to hold before the others mean anything. A step that was never seen stays at -1 and
  // fails its comparison: with the creation at 10 and no flush, -1 is not greater than 10. Each
  // message carries the whole trace.
  ASSERT_GE(i_tmp, 0) << ReadFile(log);
  EXPECT_GT(i_fsync_tmp, i_tmp) << ReadFile(log);
  EXPECT_GT(i_rename, i_fsync_tmp) << ReadFile(log);
  EXPECT_GT(i_fsync_dir, i_rename) << ReadFile(log);
}

// A deployment's configuration that is an absolute symbolic link is taken
// inside the root: enable never writes the running system's file it names
// (it once rewrote it). Where the link leads inside the root, the file there
// is replaced and the link kept.
TEST(WritableE2E, ConfigLinkStaysInsideTheRoot) {
  ORVANE_REQUIRE_ROOT();
  // The second directory plays the part of the running system: it lies outside the root, and the
  // file in it must keep its text through all runs.
  TempDir tmp, outside;
  ASSERT_NO_FATAL_FAILURE(MakeRoot(tmp.path()));
  const std::string host_file = outside / "writable.json";
  WriteFile(host_file, kDefault);
  const std::string config = tmp / "etc/orvane-ctl/writable.json";
  // Both links lead to host_file when followed in the ordinary way. The second climbs with more
  // ".." than needed, and steps above the top directory stay at the top, so it ends at the same
  // absolute path.
  struct LinkCase {
    const char* name;
    std::string link;
  } cases[] = {
      {"absolute link", host_file},
      {"relative link climbing past the root", "../../../../../../../../../../" + host_file},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Takes away what the previous case built, so that the link dangles again. substr(1) drops the
    // leading slash because TempDir's operator/ adds one: with the outside directory /tmp/o, the
    // path is /tmp/o below the root.
    fs::remove_all(tmp / outside.path().substr(1));
    fs::remove(config);
    fs::create_symlink(c.link, config);
    // Inside the root the link dangles into a missing directory.
    Outcome o = RunTool({"enable", "-y", "-r", tmp.path()});
    EXPECT_EQ(o.status, 1) << o.out << o.err;
    // The message names the missing directory as seen from outside, with the root in front: for a
    // root /tmp/r and a link into /tmp/o it is /tmp/r/tmp/o. This proves where the program looked.
    EXPECT_EQ(o.out, "Execute failed: failed to enable writable: failed to load config: open " +
                         tmp.path() + outside.path() + ": no such file or directory\n");
    EXPECT_EQ(ReadFile(host_file), kDefault);
    // With the directory there, the file inside the root is written.
    fs::create_directories(tmp / outside.path().substr(1));
    o = RunTool({"enable", "-y", "-r", tmp.path()});
    EXPECT_EQ(o.status, 0) << o.out << o.err;
    EXPECT_EQ(o.out, kEnabled);
    // host_file is absolute, so putting the root before it gives the path at which the link ends
    // inside the root. The file did not exist there before this run.
    EXPECT_EQ(ReadFile(tmp.path() + host_file), kEnabledUsr);
    EXPECT_TRUE(fs::is_symlink(config));
    EXPECT_EQ(ReadFile(host_file), kDefault);
    // Reading has to follow the link in the same way as writing, or status would show the defaults
    // of the outside file.
    o = RunTool({"status", "-r", tmp.path()});
    EXPECT_EQ(o.out, Sub(StatusText(true, false, "[]", false, false, "[/usr]", false), tmp.path()))
        << o.err;
  }
}

// Starts the program as orvane-writable with `words`, output to `log`.
pid_t Start(const std::vector<std::string>& words, const std::string& log) {
  // Unlike RunTool this returns while the program is still running, and the caller has to collect
  // it with Wait. The output goes to a file, so the program cannot block on a full pipe that
  // nobody reads.
  std::vector<std::string> argv = {"orvane-writable"};
  argv.insert(argv.end(), words.begin(), words.end());
  const std::string path = Binary();
  const pid_t pid = fork();
  if (pid == 0) {
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    const int fd = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const int null = open("/dev/null", O_RDONLY);
    if (fd < 0 || null < 0) ChildFail("open");
    // Standard input is empty, so a command that asks a question needs -y here, or it ends for
    // want of an answer.
    dup2(null, 0);
    dup2(fd, 1);
    dup2(fd, 2);
    // A program stuck on a lock is killed after a minute, and Wait then reports 142 instead of
    // blocking the test.
    alarm(60);
    char* envp[] = {const_cast<char*>("PATH=/usr/bin:/bin:/usr/sbin:/sbin"), nullptr};
    execve(path.c_str(), args.data(), envp);
    ChildFail("execve");
  }
  return pid;
}

// Turns a wait status into a number in the way RunTool does, and gives -1 when waitpid does not
// hand back the process asked for.
int Wait(pid_t pid) {
  int status = 0;
  if (waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// enable and set whitelist at the same moment: both changes are in the file
// afterwards (without the lock one of them was lost in most pairs).
TEST(WritableE2E, ConcurrentEditsBothApply) {
  ORVANE_REQUIRE_ROOT();
  // Whether two edits collide is a matter of timing, so one pair would prove little; many pairs
  // make a missing lock show.
  constexpr int kPairs = 40;
  // The result does not depend on which command goes first: enable keeps the stored whitelist, and
  // set whitelist keeps the switch and the directories.
  const std::string want = Text({.enable = true,
                                 .whitelist = {{"/a", "/b"}},
                                 .dirs = {{"/usr"}},
                                 .all = false,
                                 .clear = false});
  int lost = 0;
  for (int i = 0; i < kPairs; ++i) {
    TempDir tmp;
    ASSERT_NO_FATAL_FAILURE(MakeRoot(tmp.path()));
    WriteFile(tmp / "etc/orvane-ctl/writable.json", kDefault);
    // Alternate which one starts first.
    const std::vector<std::string> enable = {"enable", "-y", "-r", tmp.path()};
    const std::vector<std::string> whitelist = {"set", "whitelist", "/a,/b", "-r", tmp.path()};
    const pid_t p1 = Start(i % 2 == 0 ? enable : whitelist, tmp / "1.log");
    const pid_t p2 = Start(i % 2 == 0 ? whitelist : enable, tmp / "2.log");
    // Neither command may give up: the one that comes second has to wait for the first, read the
    // changed file and add its own edit.
    EXPECT_EQ(Wait(p1), 0) << ReadFile(tmp / "1.log");
    EXPECT_EQ(Wait(p2), 0) << ReadFile(tmp / "2.log");
    const std::string got = ReadFile(tmp / "etc/orvane-ctl/writable.json");
    if (got != want) {
      ++lost;
      ADD_FAILURE() << "pair " << i << ": a change was lost:\n" << got;
    }
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(tmp / "etc/orvane-ctl")) {
      names.push_back(e.path().filename());
    }
    // Two saves at once must leave no temporary file behind, and the lock must leave no file of
    // its own either.
    EXPECT_EQ(names, std::vector<std::string>{"writable.json"}) << "pair " << i;
  }
  EXPECT_EQ(lost, 0);
}

// Another holder of the configuration lock: a command waits for it a bounded
// time and goes on when it is released, or fails with one clear line.
TEST(WritableE2E, LockedConfigurationWaitsThenFails) {
  ORVANE_REQUIRE_ROOT();
  TempDir tmp;
  ASSERT_NO_FATAL_FAILURE(MakeRoot(tmp.path()));
  const std::string dir = tmp / "etc/orvane-ctl";
  WriteFile(dir + "/writable.json", kDefault);
  // The lock is held on the directory itself. O_CLOEXEC matters: a flock belongs to the open file
  // that fork shares, so a started program that kept this descriptor would go on holding the lock
  // after the close below.
  int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(flock(fd, LOCK_EX), 0);
  // The program gives up by itself after the 5000 ms that its message names, far inside RunTool's
  // 60 seconds, so status 1 here is its own answer and not a kill.
  Outcome o = RunTool({"set", "whitelist", "/a", "-r", tmp.path()});
  EXPECT_EQ(o.status, 1) << o.err;
  EXPECT_EQ(o.out,
            "Execute failed: failed to set writable whitelist: failed to load config: another "
            "command is changing the configuration in " +
                dir + " (waited 5000 ms): flock " + dir + ": resource temporarily unavailable\n");
  EXPECT_EQ(ReadFile(dir + "/writable.json"), kDefault);
  // Released while the command waits: it goes on.
  const pid_t pid = Start({"enable", "-y", "-r", tmp.path()}, tmp / "enable.log");
  // Half a second gives the program time to start and reach the lock, and is well short of the
  // 5000 ms after which it would give up.
  usleep(500 * 1000);
  // Closing the descriptor releases the lock, since the copy in the started program went away at
  // its execve.
  close(fd);
  EXPECT_EQ(Wait(pid), 0) << ReadFile(tmp / "enable.log");
  EXPECT_EQ(ReadFile(dir + "/writable.json"), kEnabledUsr);
}

// What stands in place of the configuration file is read only when it is a
// regular file of at most 1 MiB holding one JSON value: a FIFO once hung
// every command, a link to /dev/zero or a 72 MB file ended in an uncaught
// allocation failure (status 134), and a value followed by a NUL and garbage
// loaded as valid and was rewritten.
TEST(WritableE2E, OnlyABoundedRegularFileIsRead) {
  ORVANE_REQUIRE_ROOT();
  // `make` puts the odd file at `config` and returns nothing, because the ASSERT macros used in it
  // need a function without a result.
  struct FileCase {
    const char* name;
    std::function<void(const std::string& root, const std::string& config)> make;
    std::string problem;  // "{ROOT}" stands for the root; "{CONFIG}" for the file
  } cases[] = {
      {"FIFO",
       [](const std::string&, const std::string& c) { ASSERT_EQ(mkfifo(c.c_str(), 0644), 0); },
       "read {CONFIG}: is a FIFO, not a regular file"},
      {"absolute link to /dev/zero (the root's)",
       [](const std::string& r, const std::string& c) {
         // An absolute link is resolved inside the root, so the root needs a device of its own at
         // dev/zero; without it the link would dangle and the run would fail for another reason.
         fs::create_directories(r + "/dev");
         ASSERT_EQ(mknod((r + "/dev/zero").c_str(), S_IFCHR | 0666, makedev(1, 5)), 0);
         fs::create_symlink("/dev/zero", c);
       },
       "read {CONFIG}: is a character device, not a regular file"},
      {"72 MB",
       [](const std::string&, const std::string& c) {
         // About 72 million bytes of otherwise valid JSON against a limit of 1048576, so the size
         // is the one thing wrong with it.
         WriteFile(c, "{\"version\":5,\"pad\":\"" + std::string(72u * 1000 * 1000, 'a') + "\"}");
       },
       "read {CONFIG}: the file is larger than the limit of 1048576 bytes"},
      {"NUL and garbage after the value",
       [](const std::string&, const std::string& c) {
         WriteFile(c, kDefault + std::string(1, '\0') + "garbage");
       },
       "failed to unmarshal json: parse error at line 12, column 2: invalid character NUL in "
       "the text"},
  };
  // Each command wraps the same problem in its own words; status says "read config file" where the
  // others say "load config".
  const std::vector<std::pair<std::vector<std::string>, std::string>> commands = {
      {{"status"}, "failed to get writable status: failed to read config file: "},
      {{"enable", "-y"}, "failed to enable writable: failed to load config: "},
      {{"disable", "-y"}, "failed to disable writable: failed to load config: "},
      {{"set", "whitelist", "/a"}, "failed to set writable whitelist: failed to load config: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    ASSERT_NO_FATAL_FAILURE(MakeRoot(tmp.path()));
    const std::string config = tmp / "etc/orvane-ctl/writable.json";
    // An ASSERT inside the lambda leaves just the lambda, so without this wrapper the test would
    // go on with no file in place.
    ASSERT_NO_FATAL_FAILURE(c.make(tmp.path(), config));
    // lstat looks at the entry itself and not at a link's target, and it does not open anything,
    // so the FIFO cannot block it.
    struct stat before;
    ASSERT_EQ(lstat(config.c_str(), &before), 0);
    std::string problem = Sub(c.problem, tmp.path());
    for (size_t at; (at = problem.find("{CONFIG}")) != std::string::npos;) {
      // The 8 is the length of "{CONFIG}". The path put in its place does not hold the
      // placeholder, so the loop comes to an end.
      problem.replace(at, 8, config);
    }
    for (const auto& [words, prefix] : commands) {
      std::vector<std::string> w = words;
      w.insert(w.end(), {"-r", tmp.path()});
      // A shorter limit than usual: a command that blocks on opening the FIFO is ended after 20
      // seconds, and there are four commands to try on each file.
      const Outcome o = RunTool(w, {.timeout = 20});
      EXPECT_EQ(o.status, 1) << words[0] << ": " << o.out << o.err;
      EXPECT_EQ(o.out, "Execute failed: " + prefix + problem + "\n") << words[0];
      struct stat after;
      ASSERT_EQ(lstat(config.c_str(), &after), 0);
      // The same inode shows that the entry was not replaced by a rename, and the same
      // modification time, down to the nanosecond, that it was not written in place.
      EXPECT_EQ(after.st_ino, before.st_ino) << words[0];
      EXPECT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec) << words[0];
      EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec) << words[0];
    }
  }
}

}  // namespace

/*
 * Stores the result of the test main's namespace set-up and gives tests scratch directories, file
 * access, a shell runner and tmpfs mounts. SetNamespaceState fills the two globals that the skip
 * macro reads through the accessors, so it has to run before a test asks. A TempDir cleans up
 * mounts that MountTmpfs made below it, so tests need no unmounting of their own.
 */
#include "tests/testutil/testutil.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace orvane::testutil {
namespace {
// False until SetNamespaceState runs, so a binary whose main does no set-up skips its privileged
// tests and shows the reason below.
bool g_ns_ok = false;
std::string g_reason = "test main did not run";
}  // namespace

void SetNamespaceState(bool ok, std::string reason) {
  g_ns_ok = ok;
  g_reason = std::move(reason);
}

bool HavePrivateRootNamespace() { return g_ns_ok; }
const std::string& RootSkipReason() { return g_reason; }

TempDir::TempDir() {
  const char* base = getenv("TMPDIR");
  std::string tmpl = std::string(base && *base ? base : "/tmp") + "/orvane-test-XXXXXX";
  char* made = mkdtemp(tmpl.data());
  if (made == nullptr) {
    ADD_FAILURE() << "mkdtemp failed";
  }
  path_ = tmpl;
}

TempDir::~TempDir() {
  // Detach anything a test mounted below the directory before removing it.
  std::ifstream mounts("/proc/self/mounts");
  std::string line;
  std::vector<std::string> below;
  while (std::getline(mounts, line)) {
    std::istringstream fields(line);
    std::string src, dir;
    fields >> src >> dir;
    if (dir.rfind(path_, 0) == 0) below.push_back(dir);
  }
  // Later mounts stand later in the table; going backwards detaches a nested mount before the one
  // it sits on.
  for (auto it = below.rbegin(); it != below.rend(); ++it) umount2(it->c_str(), MNT_DETACH);
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

void WriteFile(const std::string& path, const std::string& content) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  ASSERT_TRUE(f.good()) << "cannot write " << path;
  f << content;
}

std::string ReadFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::ostringstream s;
  s << f.rdbuf();
  return s.str();
}

namespace {
std::string Drain(int fd) {
  std::string out;
  char buf[4096];
  ssize_t n;
  while ((n = read(fd, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  return out;
}
}  // namespace

int RunShell(const std::string& script, std::string* out, std::string* err) {
  char out_tmpl[] = "/tmp/orvane-sh-out-XXXXXX";
  char err_tmpl[] = "/tmp/orvane-sh-err-XXXXXX";
  int out_fd = mkstemp(out_tmpl);
  int err_fd = mkstemp(err_tmpl);
  // The open descriptors keep both files usable without a name. Files, unlike pipes, do not block
  // a script with much output while the parent sits in waitpid.
  unlink(out_tmpl);
  unlink(err_tmpl);
  pid_t pid = fork();
  if (pid == 0) {
    dup2(out_fd, 1);
    dup2(err_fd, 2);
    execl("/bin/sh", "sh", "-c", script.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  // Parent and child share the file offset, which the script's output moved to the end; reading
  // from there would yield nothing.
  lseek(out_fd, 0, SEEK_SET);
  lseek(err_fd, 0, SEEK_SET);
  if (out) *out = Drain(out_fd);
  if (err) *err = Drain(err_fd);
  close(out_fd);
  close(err_fd);
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  return 128 + WTERMSIG(status);
}

std::string TestName(const std::string& text) {
  std::string name = text;
  for (char& ch : name) {
    bool alnum = (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9');
    if (!alnum) ch = '_';
  }
  return name;
}

void MountTmpfs(const std::string& dir, const std::string& options) {
  std::filesystem::create_directories(dir);
  ASSERT_EQ(mount("tmpfs", dir.c_str(), "tmpfs", 0, options.empty() ? nullptr : options.c_str()), 0)
      << "mount tmpfs on " << dir << ": " << strerror(errno);
}

}  // namespace orvane::testutil

// Crash test of the boot merge: `merge-modification` in copy and link mode on
// ext4 and xfs loop images, interrupted
//   (a) by SIGKILL: at spread-out moments of a run of the executable, and
//       just before and just after each of the calls that order the swaps;
//   (b) by a power cut: the file-system shutdown ioctl without log flush
//       right after each exchange and after the rename, then unmount and
//       mount again.
// Afterwards every lower directory holds the whole old tree or the whole
// merged tree and every upper directory the whole old upper or nothing;
// the dumps compare content hashes, so an empty or zero-filled file fails;
// a tree left under the backup name carries the old lower tree's mark
// exactly when it is the old lower tree. After each SIGKILL, two boots of
// the shipped boot script (which prepares missing copies and removes the
// trash) both succeed, after a power cut too, and leave the merged trees, empty uppers and nothing
// else.
//
// Environment: ORVANE_CRASH_TIMED_KILLS (default 2) timed kills per file
// system and mode; ORVANE_CRASH_FULL=1 adds the kills before each call.
// scripts/crash-merge-modification.sh runs the full count.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <thread>

#include "internal/subcmd/init/merge_modification.h"
#include "tests/merge_modification/fixture.h"
#include "tests/testutil/layertree.h"
#include "tests/testutil/testutil.h"

#ifndef FS_IOC_SHUTDOWN
#define FS_IOC_SHUTDOWN _IOR('X', 125, __u32)
#endif

namespace orvane::mmtest {
namespace {

constexpr uint32_t kShutdownNoLogFlush = 2;

std::string Q(const std::string& s) { return "'" + s + "'"; }

uint64_t EnvNumber(const char* name, uint64_t fallback) {
  const char* v = std::getenv(name);
  return v != nullptr && *v != '\0' ? std::strtoull(v, nullptr, 10) : fallback;
}

// A sub-tree's states: what L and U may hold after any interruption.
struct Expect {
  std::string lower_old, lower_new, upper_old;
};

// The swap calls of the library with a hook before and after each; the
// hook gets the call's number (from 1) and whether it has run.
class Hooked : public subcmd::init::SwapOps {
 public:
  explicit Hooked(std::function<void(int, bool)> hook) : hook_(std::move(hook)) {}
  int Syncfs(int fd) override {
    return Wrap([&] { return SwapOps::Syncfs(fd); });
  }
  int Fsync(int fd) override {
    return Wrap([&] { return SwapOps::Fsync(fd); });
  }
  int Exchange(const std::string& a, const std::string& b) override {
    return Wrap([&] { return SwapOps::Exchange(a, b); });
  }
  int Rename(const std::string& a, const std::string& b) override {
    return Wrap([&] { return SwapOps::Rename(a, b); });
  }

 private:
  int Wrap(const std::function<int()>& call) {
    ++n_;
    hook_(n_, false);
    int rc = call();
    int saved = errno;
    hook_(n_, true);
    errno = saved;
    return rc;
  }
  std::function<void(int, bool)> hook_;
  int n_ = 0;
};

// Calls of one full run: per sub-tree syncfs, exchange, fsync, rename,
// exchange, fsync.
constexpr int kCalls = 12;
// Exchanges and renames among them (after which the power is cut).
bool IsExchangeOrRename(int call) {
  int k = (call - 1) % 6;
  return k == 1 || k == 3 || k == 4;
}

class CrashTest : public ::testing::TestWithParam<std::tuple<const char*, const char*>> {
 protected:
  void SetUp() override {
    ORVANE_REQUIRE_ROOT();
    fs_ = std::get<0>(GetParam());
    mode_ = std::get<1>(GetParam());
    run_ = std::make_unique<PrivateRun>();
    // The image lives in memory: the flushes the trials make cost nothing
    // on the host's disk, and the loop device is still the disk of the test.
    testutil::MountTmpfs(t_ / "img", "mode=0700");
    img_ = t_ / "img/disk.img";
    mnt_ = t_ / "mnt";
    std::string mkfs = fs_ == "ext4" ? "mkfs.ext4 -q -F " : "mkfs.xfs -q -f ";
    std::string size = fs_ == "ext4" ? "96M" : "320M";
    std::string out, err;
    ASSERT_EQ(testutil::RunShell("command -v " + mkfs.substr(0, mkfs.find(' ')), &out, &err), 0)
        << "missing program " << mkfs.substr(0, mkfs.find(' '));
    ASSERT_EQ(testutil::RunShell("truncate -s " + size + " " + Q(img_) + " && " + mkfs + Q(img_),
                                 &out, &err),
              0)
        << err;
    ASSERT_EQ(testutil::RunShell("losetup -f --show " + Q(img_), &out, &err), 0) << err;
    dev_ = out.substr(0, out.find('\n'));
    ASSERT_EQ(testutil::RunShell("mkdir -p " + Q(mnt_)), 0);
    Mount();
    BuildTemplate();
    InstallBootScript();
  }
  void TearDown() override {
    if (!dev_.empty()) {
      ::umount2(mnt_.c_str(), MNT_DETACH);
      testutil::RunShell("losetup -d " + Q(dev_));
    }
    run_.reset();
  }

  void Mount() {
    std::string err;
    ASSERT_EQ(testutil::RunShell("mount -t " + fs_ + " " + Q(dev_) + " " + Q(mnt_), nullptr, &err),
              0)
        << err;
  }

  // A deployment with enough entries that a run takes a while: files of
  // several blocks, modified, new, removed (whiteouts) and an opaque
  // directory.
  void BuildTemplate() {
    const std::string tpl = mnt_ + "/template";
    uint64_t rng = 0x9e3779b97f4a7c15ull;
    auto next = [&rng] {
      rng ^= rng << 13;
      rng ^= rng >> 7;
      rng ^= rng << 17;
      return rng;
    };
    auto file = [&](const std::string& path, size_t size) {
      std::string data(size, '\0');
      for (auto& c : data) c = static_cast<char>(next() | 1);  // never a zero byte
      testutil::WriteFile(path, data);
    };
    auto dir = [](const std::string& path) {
      ASSERT_EQ(testutil::RunShell("mkdir -p " + Q(path)), 0);
    };
    for (const char* d : {"data/usr", "data/etc", "sys/usr", "sys/etc"}) dir(tpl + "/" + d);
    for (const std::string s : {"usr", "etc"}) {
      const std::string l = tpl + "/sysroot/" + s, u = tpl + "/overlay/" + s + "-upper";
      const int dirs = s == "usr" ? 20 : 6;
      for (int d = 1; d <= dirs; ++d) {
        const std::string sub = "/d" + std::to_string(d);
        dir(l + sub);
        dir(u + sub);
        for (int f = 1; f <= 20; ++f) {
          const std::string name = sub + "/f" + std::to_string(f);
          file(l + name, next() % 12000 + 1);
          if ((d + f) % 4 == 0) file(u + name, next() % 16000 + 1);
          if ((d + f) % 4 == 1) {
            ASSERT_EQ(::mknod((u + name).c_str(), S_IFCHR | 0644, 0), 0);
          }
          if (f <= 5) file(u + sub + "/new" + std::to_string(f), f * 3000);
        }
      }
      dir(l + "/opaque");
      file(l + "/opaque/hidden", 100);
      dir(u + "/opaque");
      ASSERT_EQ(::setxattr((u + "/opaque").c_str(), "trusted.overlay.opaque", "y", 1, 0), 0);
      file(u + "/opaque/only", 5000);
    }
    file(tpl + "/sys/usr/sysfile", 10);
    file(tpl + "/data/etc/datafile", 10);
    std::string err;
    ASSERT_EQ(testutil::RunShell("cd " + Q(tpl) +
                                     " && cp -a sysroot/usr sysroot/usr.bak && cp -a sysroot/etc "
                                     "sysroot/etc.bak && sync -f .",
                                 nullptr, &err),
              0)
        << err;
    for (const char* s : {"usr", "etc"}) {
      Expect& e = expect_[s];
      e.lower_old = testutil::DumpTree(tpl + "/sysroot/" + s);
      e.upper_old = testutil::DumpTree(tpl + "/overlay/" + s + "-upper");
    }
    // The merged trees, from one run that is not interrupted.
    Fresh();
    auto start = std::chrono::steady_clock::now();
    int st = WaitBinary(StartBinary());
    full_run_ = std::chrono::steady_clock::now() - start;
    ASSERT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << "full run: status " << st;
    for (const char* s : {"usr", "etc"}) {
      expect_[s].lower_new = testutil::DumpTree(run_dir() + "/sysroot/" + s);
      ASSERT_NE(expect_[s].lower_new, expect_[s].lower_old);
      ASSERT_EQ(testutil::DumpTree(run_dir() + "/overlay/" + s + "-upper"), "");
    }
  }

  std::string run_dir() const { return mnt_ + "/run"; }

  // The executable as orvane-init on the run copy, in a child with its own
  // mount namespace, output discarded.
  pid_t StartBinary() {
    const std::string r = run_dir();
    const std::string binary = Binary(),
                      lower = r + "/sysroot/usr:" + r + "/data/x:" + r + "/sys/x",
                      upper = r + "/overlay/usr-upper";
    pid_t pid = ::fork();
    if (pid == 0) {
      if (::unshare(CLONE_NEWNS) != 0 ||
          ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
        ::_exit(99);
      }
      int devnull = ::open("/dev/null", O_WRONLY);
      ::dup2(devnull, 1);
      ::dup2(devnull, 2);
      ::execl(binary.c_str(), "orvane-init", "merge-modification", "-m", mode_.c_str(),
              lower.c_str(), upper.c_str(), nullptr);
      ::_exit(98);
    }
    return pid;
  }
  static int WaitBinary(pid_t pid) {
    int st = 0;
    ::waitpid(pid, &st, 0);
    return st;
  }

  // A new copy of the template, on disk before the trial starts.
  void Fresh() {
    std::string err;
    ASSERT_EQ(
        testutil::RunShell("cd " + Q(mnt_) + " && rm -rf run && cp -a template run && sync -f .",
                           nullptr, &err),
        0)
        << err;
  }

  // Runs `body` in a child with its own mount namespace (its overlay mount
  // dies with it); returns the wait status.
  int InChild(const std::function<void()>& body) {
    pid_t pid = ::fork();
    if (pid == 0) {
      if (::unshare(CLONE_NEWNS) != 0 ||
          ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
        ::_exit(99);
      }
      body();
      ::_exit(0);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    return status;
  }

  void RunLibrary(subcmd::init::SwapOps* ops) {
    subcmd::init::SetSwapOpsForTesting(ops);
    const std::string r = run_dir();
    auto s = subcmd::init::mergeModification(
        r + "/sysroot/usr:" + r + "/data/x:" + r + "/sys/x", r + "/overlay/usr-upper", "", "",
        mode_ == "copy" ? overlay::MergeMode::Copy : overlay::MergeMode::HardLink, false);
    ::_exit(s ? 0 : 1);
  }

  // L holds the old or the merged tree, U the old upper or nothing.
  void Check(const std::string& trial) {
    SCOPED_TRACE(trial);
    ++trials_;
    for (const char* s : {"usr", "etc"}) {
      const Expect& e = expect_[s];
      std::string l = testutil::DumpTree(run_dir() + "/sysroot/" + s);
      std::string u = testutil::DumpTree(run_dir() + "/overlay/" + s + "-upper");
      EXPECT_TRUE(l == e.lower_old || l == e.lower_new) << s << " lower is neither tree:\n" << l;
      EXPECT_TRUE(u == e.upper_old || u.empty()) << s << " upper is neither:\n" << u;
      if (l == e.lower_old) {
        // A lost lower exchange must not come with a lost upper.
        EXPECT_EQ(u, e.upper_old) << s << ": old lower with an emptied upper";
      }
      // A tree under the backup name is the old lower tree exactly when the
      // exchange happened; only then may it carry the mark that keeps the
      // next run from taking it for a prepared copy.
      const std::string bak = run_dir() + "/sysroot/" + s + ".bak";
      struct stat st;
      if (::lstat(bak.c_str(), &st) == 0 && l != e.lower_old) {
        auto retired = subcmd::init::IsRetiredLower(bak);
        ASSERT_TRUE(retired) << retired.error().Text();
        EXPECT_TRUE(*retired) << s << ": old lower under the backup name without its mark";
      } else if (::lstat(bak.c_str(), &st) == 0) {
        auto retired = subcmd::init::IsRetiredLower(bak);
        ASSERT_TRUE(retired) << retired.error().Text();
        EXPECT_FALSE(*retired) << s << ": prepared copy taken for the old lower";
      }
    }
  }

  // The boot script as installed, running this build's executable, and its
  // arguments for the run copy.
  void InstallBootScript() {
    const std::string bin = t_ / "bin";
    std::string err;
    ASSERT_EQ(testutil::RunShell("mkdir -p " + Q(bin) + " && ln -sf " + Q(Binary()) + " " +
                                     Q(bin + "/orvane-init") + " && sed -e 's|@BINDIR@|" + bin +
                                     "|' -e 's|@SYSCONFDIR@|/etc|' " + Q(ORVANE_BOOT_SCRIPT_IN) +
                                     " >" + Q(t_ / "orvane-boot"),
                                 nullptr, &err),
              0)
        << err;
    testutil::WriteFile(t_ / "boot.env",
                        "ORVANE_MODIFICATION_LOWER=/sysroot/usr:/data/x:/sys/x\n"
                        "ORVANE_MODIFICATION_UPPER=/overlay/usr-upper\n"
                        "ORVANE_MODIFICATION_MODE=" +
                            mode_ + "\n");
  }

  // Two boots after an interruption: both succeed, and what is left is the
  // merged trees with empty uppers, no copy and no trash.
  void TwoBootsHeal(const std::string& trial) {
    SCOPED_TRACE(trial + ", then two boots");
    for (int boot = 1; boot <= 2; ++boot) {
      std::string out, err;
      int st = testutil::RunShell("ORVANE_BOOT_ROOT=" + Q(run_dir()) +
                                      " ORVANE_BOOT_ENV=" + Q(t_ / "boot.env") + " sh " +
                                      Q(t_ / "orvane-boot") + " merge-modification",
                                  &out, &err);
      EXPECT_EQ(st, 0) << "boot " << boot << ":\n" << out << err;
    }
    for (const char* s : {"usr", "etc"}) {
      EXPECT_EQ(testutil::DumpTree(run_dir() + "/sysroot/" + s), expect_[s].lower_new) << s;
      EXPECT_EQ(testutil::DumpTree(run_dir() + "/overlay/" + s + "-upper"), "") << s;
    }
    std::string sysroot, overlay;
    testutil::RunShell("ls -A " + Q(run_dir() + "/sysroot"), &sysroot);
    testutil::RunShell("ls -A " + Q(run_dir() + "/overlay"), &overlay);
    EXPECT_EQ(sysroot, "etc\nusr\n");
    EXPECT_EQ(overlay, "etc-upper\nusr-upper\n");
  }

  void KillAtSwapCalls();
  void KillTheBinaryAtMoments();
  void PowerCutAfterExchangesAndRename();

  testutil::TempDir t_;
  std::unique_ptr<PrivateRun> run_;
  std::string fs_, mode_, img_, mnt_, dev_;
  std::map<std::string, Expect> expect_;
  std::chrono::steady_clock::duration full_run_{};
  int trials_ = 0;
};

void CrashTest::KillAtSwapCalls() {
  trials_ = 0;
  const bool full = EnvNumber("ORVANE_CRASH_FULL", 0) != 0;
  for (int call = 1; call <= kCalls; ++call) {
    for (bool after : {true, false}) {
      if (!after && !full) continue;
      Fresh();
      Hooked ops([&](int n, bool done) {
        if (n == call && done == after) ::raise(SIGKILL);
      });
      int st = InChild([&] { RunLibrary(&ops); });
      EXPECT_TRUE(WIFSIGNALED(st) && WTERMSIG(st) == SIGKILL)
          << "call " << call << " status " << st;
      const std::string trial =
          "kill " + std::string(after ? "after" : "before") + " call " + std::to_string(call);
      Check(trial);
      TwoBootsHeal(trial);
    }
  }
  std::printf("%s %s: %d kills at the swap calls\n", fs_.c_str(), mode_.c_str(), trials_);
}

void CrashTest::KillTheBinaryAtMoments() {
  trials_ = 0;
  // Kills that land before the run ends, at moments spread evenly over the
  // run; a kill that comes too late (the machine is busy, the run was
  // quicker) is retried with the moments drawn in by half, since a run of
  // a few dozen milliseconds varies by more than a tenth on a loaded machine.
  const uint64_t kills = EnvNumber("ORVANE_CRASH_TIMED_KILLS", 2);
  uint64_t landed = 0;
  double scale = 1.0;
  for (uint64_t attempt = 0; landed < kills && attempt < 5 * kills; ++attempt) {
    Fresh();
    auto delay =
        full_run_ * scale * (static_cast<double>(landed) + 0.5) / static_cast<double>(kills);
    pid_t pid = StartBinary();
    std::this_thread::sleep_for(delay);
    ::kill(pid, SIGKILL);
    int st = WaitBinary(pid);
    if (WIFSIGNALED(st) && WTERMSIG(st) == SIGKILL) {
      ++landed;
    } else {
      scale *= 0.5;
    }
    Check("timed kill " + std::to_string(landed) + " of " + std::to_string(kills));
    TwoBootsHeal("timed kill " + std::to_string(landed) + " of " + std::to_string(kills));
  }
  EXPECT_EQ(landed, kills) << "too few kills landed before the end of the run";
  std::printf("%s %s: %d timed trials (%d kills landed before the end), full run %.1f ms\n",
              fs_.c_str(), mode_.c_str(), trials_, static_cast<int>(landed),
              std::chrono::duration<double, std::milli>(full_run_).count());
}

void CrashTest::PowerCutAfterExchangesAndRename() {
  trials_ = 0;
  const bool skip_flush =
      EnvNumber("ORVANE_CRASH_WITHOUT_FLUSH", 0) != 0;  // shows the test's power
  for (int call = 1; call <= kCalls; ++call) {
    if (!IsExchangeOrRename(call)) continue;
    Fresh();
    int st = InChild([&] {
      int fd = ::open(mnt_.c_str(), O_RDONLY | O_DIRECTORY);
      class Ops : public Hooked {
       public:
        using Hooked::Hooked;
        bool skip = false;
        int Syncfs(int fd) override { return skip ? 0 : Hooked::Syncfs(fd); }
      } ops([&](int n, bool done) {
        if (n == call && done) {
          uint32_t flag = kShutdownNoLogFlush;
          if (::ioctl(fd, FS_IOC_SHUTDOWN, &flag) != 0) ::_exit(97);
          ::_exit(0);
        }
      });
      ops.skip = skip_flush;
      RunLibrary(&ops);
    });
    ASSERT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << "call " << call << " status " << st;
    ASSERT_EQ(::umount2(mnt_.c_str(), 0), 0) << std::strerror(errno);
    Mount();
    Check("power cut after call " + std::to_string(call));
    TwoBootsHeal("power cut after call " + std::to_string(call));
  }
  std::printf("%s %s: %d power cuts\n", fs_.c_str(), mode_.c_str(), trials_);
}

// One image per file system and mode, all three kinds of interruption on it.
TEST_P(CrashTest, Interruptions) {
  {
    SCOPED_TRACE("SIGKILL at the swap calls");
    KillAtSwapCalls();
  }
  {
    SCOPED_TRACE("SIGKILL of the executable");
    KillTheBinaryAtMoments();
  }
  {
    SCOPED_TRACE("power cut");
    PowerCutAfterExchangesAndRename();
  }
}

INSTANTIATE_TEST_SUITE_P(FsModes, CrashTest,
                         ::testing::Combine(::testing::Values("ext4", "xfs"),
                                            ::testing::Values("copy", "link")),
                         [](const auto& info) {
                           return std::string(std::get<0>(info.param)) + "_" +
                                  std::get<1>(info.param);
                         });

}  // namespace
}  // namespace orvane::mmtest

#include "pkg/executil/executil.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>

#include "pkg/sys/fd.h"

extern char** environ;

namespace orvane::executil {
namespace {

using sys::UniqueFd;

// A close-on-exec copy of `fd` numbered 3 or above, so that the child's
// dup2() onto 0, 1 or 2 never meets its own source and always clears the
// close-on-exec flag.
Result<UniqueFd> DupHigh(int fd) {
  int n = fcntl(fd, F_DUPFD_CLOEXEC, 3);
  if (n < 0) {
    int err = errno;
    return Fail(Error::Sys("fcntl", "F_DUPFD_CLOEXEC", err));
  }
  return UniqueFd(n);
}

struct Pipe {
  UniqueFd read;
  UniqueFd write;
};

Result<Pipe> MakePipe() {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) {
    int err = errno;
    return Fail(Error::Sys("pipe2", "", err));
  }
  Pipe p{UniqueFd(fds[0]), UniqueFd(fds[1])};
  for (UniqueFd* end : {&p.read, &p.write}) {
    if (end->get() < 3) {
      auto high = DupHigh(end->get());
      if (!high) return Fail(high.error());
      *end = std::move(*high);
    }
  }
  return p;
}

// SIGPIPE blocked on this thread while feeding standard input, so that a
// program that stops reading early yields EPIPE instead of killing us. A
// SIGPIPE raised meanwhile is consumed before the mask is restored.
class SigpipeBlock {
 public:
  SigpipeBlock() {
    sigset_t pending;
    sigemptyset(&pending);
    sigpending(&pending);
    was_pending_ = sigismember(&pending, SIGPIPE) == 1;
    sigset_t block;
    sigemptyset(&block);
    sigaddset(&block, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &block, &old_);
  }
  ~SigpipeBlock() {
    if (got_epipe_ && !was_pending_) {
      sigset_t s;
      sigemptyset(&s);
      sigaddset(&s, SIGPIPE);
      timespec zero{0, 0};
      while (sigtimedwait(&s, nullptr, &zero) < 0 && errno == EINTR) {
      }
    }
    pthread_sigmask(SIG_SETMASK, &old_, nullptr);
  }
  void SawEpipe() { got_epipe_ = true; }

 private:
  sigset_t old_;
  bool was_pending_ = false;
  bool got_epipe_ = false;
};

class SpawnActions {
 public:
  SpawnActions() { ok_ = posix_spawn_file_actions_init(&a_) == 0; }
  ~SpawnActions() {
    if (ok_) posix_spawn_file_actions_destroy(&a_);
  }
  bool ok() const { return ok_; }
  posix_spawn_file_actions_t* get() { return &a_; }

 private:
  posix_spawn_file_actions_t a_;
  bool ok_ = false;
};

class SpawnAttr {
 public:
  SpawnAttr() { ok_ = posix_spawnattr_init(&a_) == 0; }
  ~SpawnAttr() {
    if (ok_) posix_spawnattr_destroy(&a_);
  }
  bool ok() const { return ok_; }
  posix_spawnattr_t* get() { return &a_; }

 private:
  posix_spawnattr_t a_;
  bool ok_ = false;
};

struct Outcome {
  bool started = false;
  int wait_status = 0;
};

// Starts the program, feeds and drains its pipes, and waits for it. `out`
// (when not null) receives standard output, else the command's own setting
// applies; `err` receives standard error.
// A returned error means the program did not start or a pipe failed; the
// outcome tells whether it ran and how it ended.
Status SpawnAndWait(const Cmd& cmd, std::string* out, std::string& err, Outcome& outcome) {
  if (cmd.Stdin.has_value() && cmd.StdinFd >= 0) {
    return Fail(Error::New("exec: both Stdin and StdinFd are set"));
  }
  if (cmd.Stdout != nullptr && cmd.StdoutFd >= 0) {
    return Fail(Error::New("exec: both Stdout and StdoutFd are set"));
  }

  UniqueFd devnull;
  auto null_device = [&]() -> Result<int> {
    if (!devnull) {
      devnull.Reset(open("/dev/null", O_RDWR | O_CLOEXEC));
      if (!devnull) {
        int err = errno;
        return Fail(Error::Sys("open", "/dev/null", err));
      }
      if (devnull.get() < 3) {
        auto high = DupHigh(devnull.get());
        if (!high) return Fail(high.error());
        devnull = std::move(*high);
      }
    }
    return devnull.get();
  };

  // Child ends (closed here once the child has its copies) and parent ends.
  std::array<UniqueFd, 3> child_ends;
  UniqueFd in_w, out_r, err_r;

  if (cmd.Stdin.has_value()) {
    auto p = MakePipe();
    if (!p) return Fail(p.error());
    child_ends[0] = std::move(p->read);
    in_w = std::move(p->write);
  } else if (cmd.StdinFd >= 0) {
    auto d = DupHigh(cmd.StdinFd);
    if (!d) return Fail(d.error());
    child_ends[0] = std::move(*d);
  }
  if (out != nullptr) {
    auto p = MakePipe();
    if (!p) return Fail(p.error());
    out_r = std::move(p->read);
    child_ends[1] = std::move(p->write);
  } else if (cmd.StdoutFd >= 0) {
    auto d = DupHigh(cmd.StdoutFd);
    if (!d) return Fail(d.error());
    child_ends[1] = std::move(*d);
  }
  {
    auto p = MakePipe();
    if (!p) return Fail(p.error());
    err_r = std::move(p->read);
    child_ends[2] = std::move(p->write);
  }

  SpawnActions actions;
  SpawnAttr attr;
  if (!actions.ok() || !attr.ok()) return Fail(Error::Sys("posix_spawn", cmd.Path, ENOMEM));
  for (int target = 0; target < 3; ++target) {
    int src = child_ends[target].get();
    if (src < 0) {
      auto n = null_device();
      if (!n) return Fail(n.error());
      src = *n;
    }
    if (int rc = posix_spawn_file_actions_adddup2(actions.get(), src, target); rc != 0) {
      return Fail(Error::Sys("posix_spawn_file_actions_adddup2", cmd.Path, rc));
    }
  }
  // The program starts with an empty signal mask and every signal at its
  // default action, whatever this process blocks or ignores.
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(attr.get(), &none);
  posix_spawnattr_setsigdefault(attr.get(), &all);
  posix_spawnattr_setflags(attr.get(), POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  std::vector<char*> argv;
  argv.reserve(cmd.Args.size() + 2);
  argv.push_back(const_cast<char*>(cmd.Path.c_str()));
  for (const std::string& a : cmd.Args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  pid_t pid = -1;
  int rc = posix_spawn(&pid, cmd.Path.c_str(), actions.get(), attr.get(), argv.data(), environ);
  for (UniqueFd& e : child_ends) e.Reset();
  devnull.Reset();
  if (rc != 0) return Fail(Error::Sys("posix_spawn", cmd.Path, rc));
  outcome.started = true;

  SigpipeBlock sigpipe;
  std::string_view to_write;
  if (in_w) {
    to_write = *cmd.Stdin;
    if (to_write.empty()) {
      in_w.Reset();
    } else {
      fcntl(in_w.get(), F_SETFL, fcntl(in_w.get(), F_GETFL) | O_NONBLOCK);
    }
  }

  Status copy_status;
  char buf[65536];
  auto drain = [&](UniqueFd& fd, std::string& sink) {
    ssize_t n = read(fd.get(), buf, sizeof buf);
    if (n > 0) {
      sink.append(buf, static_cast<size_t>(n));
    } else if (n == 0) {
      fd.Reset();
    } else if (errno != EINTR && errno != EAGAIN) {
      if (copy_status) copy_status = Fail(Error::Sys("read", "pipe", errno));
      fd.Reset();
    }
  };
  while (in_w || out_r || err_r) {
    std::array<pollfd, 3> pfds{};
    nfds_t n = 0;
    int idx_in = -1, idx_out = -1, idx_err = -1;
    if (in_w) {
      idx_in = static_cast<int>(n);
      pfds[n++] = {in_w.get(), POLLOUT, 0};
    }
    if (out_r) {
      idx_out = static_cast<int>(n);
      pfds[n++] = {out_r.get(), POLLIN, 0};
    }
    if (err_r) {
      idx_err = static_cast<int>(n);
      pfds[n++] = {err_r.get(), POLLIN, 0};
    }
    if (poll(pfds.data(), n, -1) < 0) {
      if (errno == EINTR) continue;
      if (copy_status) copy_status = Fail(Error::Sys("poll", "pipe", errno));
      break;
    }
    if (idx_in >= 0 && pfds[idx_in].revents != 0) {
      ssize_t w = write(in_w.get(), to_write.data(), to_write.size());
      if (w > 0) {
        to_write.remove_prefix(static_cast<size_t>(w));
        if (to_write.empty()) in_w.Reset();
      } else if (w < 0 && errno == EPIPE) {
        // The program stopped reading; what it did not take is dropped.
        sigpipe.SawEpipe();
        in_w.Reset();
      } else if (w < 0 && errno != EINTR && errno != EAGAIN) {
        if (copy_status) copy_status = Fail(Error::Sys("write", "pipe", errno));
        in_w.Reset();
      }
    }
    if (idx_out >= 0 && pfds[idx_out].revents != 0) drain(out_r, *out);
    if (idx_err >= 0 && pfds[idx_err].revents != 0) drain(err_r, err);
  }
  // Closing our ends before waiting lets a program blocked on a pipe finish.
  in_w.Reset();
  out_r.Reset();
  err_r.Reset();

  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return Fail(Error::Sys("waitpid", cmd.Path, errno));
  }
  outcome.wait_status = status;
  return copy_status;
}

}  // namespace

Status Run(const Cmd& cmd) {
  std::string err;
  Outcome outcome;
  Status st = SpawnAndWait(cmd, cmd.Stdout, err, outcome);
  if (!outcome.started) return st;
  ExitState state = ExitState::FromWaitStatus(outcome.wait_status);
  if (!state.Success()) {
    state.Stderr = std::move(err);
    return Fail(NewExitError(cmd.String(), std::move(state)));
  }
  return st;
}

Result<std::string> GetOutput(const Cmd& cmd, std::string* output) {
  if (cmd.Stdout != nullptr || cmd.StdoutFd >= 0) {
    return Fail(Error::New("exec: Stdout already set"));
  }
  std::string out, err;
  Outcome outcome;
  Status st = SpawnAndWait(cmd, &out, err, outcome);
  if (output != nullptr) *output = out;
  if (!outcome.started) return Fail(st.error());
  ExitState state = ExitState::FromWaitStatus(outcome.wait_status);
  if (!state.Success()) {
    state.Stderr = std::move(err);
    return Fail(NewExitError(cmd.String(), std::move(state)));
  }
  if (!st) return Fail(st.error());
  return out;
}

}  // namespace orvane::executil

#include "platform/process.h"

#include <errno.h>
#include <fcntl.h>
#include <linux/close_range.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <condition_variable>
#include <memory>
#include <mutex>

#include "core/io_error.h"
#include "core/worker_group.h"

extern char** environ;

namespace veltrin {
namespace {

std::vector<char*> make_argv(const ProcessSpec& spec) {
  std::vector<char*> argv;
  argv.reserve(spec.args.size() + 2);
  argv.push_back(const_cast<char*>(spec.program.c_str()));
  for (const auto& a : spec.args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  return argv;
}

void close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

pid_t wait_child(pid_t pid, int* status) {
  pid_t r;
  do {
    r = ::waitpid(pid, status, 0);
  } while (r < 0 && errno == EINTR);
  return r;
}

// File actions and attributes of one start, released on every path.
class SpawnSetup {
 public:
  SpawnSetup() {
    posix_spawn_file_actions_init(&actions_);
    posix_spawnattr_init(&attr_);
  }
  ~SpawnSetup() {
    posix_spawn_file_actions_destroy(&actions_);
    posix_spawnattr_destroy(&attr_);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;

  posix_spawn_file_actions_t* actions() { return &actions_; }
  posix_spawnattr_t* attr() { return &attr_; }

  // Starts the child. Descriptors from 3 up are closed in it after the set-up above, so nothing
  // the launcher holds open (sockets, the log, other children's pipes) leaks into it (the C
  // library falls back to closing each open one when close_range fails, and fails the start when
  // it cannot).
  int spawn(const ProcessSpec& spec, pid_t* pid) {
    if (!spec.working_dir.empty()) {
      if (int rc = posix_spawn_file_actions_addchdir_np(&actions_, spec.working_dir.c_str())) {
        return rc;
      }
    }
    if (int rc = posix_spawn_file_actions_addclosefrom_np(&actions_, 3); rc != 0) return rc;
    auto argv = make_argv(spec);
    return ::posix_spawn(pid, spec.program.c_str(), &actions_, &attr_, argv.data(), environ);
  }

 private:
  posix_spawn_file_actions_t actions_;
  posix_spawnattr_t attr_;
};

// The standard streams of a child `start_bound_child` makes: each descriptor is dup'ed onto its
// stream, -1 keeps the launcher's; `null_input` reads standard input from /dev/null.
struct ChildStreams {
  bool null_input = false;
  int out = -1;
  int err = -1;
};

// In the child, between fork and exec (async-signal-safe calls only): closes every descriptor from
// 3 up but `keep`. close_range does it at once; a kernel without it (or one that refuses it) has
// each descriptor /proc/self/fd lists closed, the list read again until it holds no other, and
// without /proc each number below the descriptor limit closed. The errno when none of these could
// be done, else 0.
int close_other_descriptors(int keep) {
  const bool ranged = (keep <= 3 || ::close_range(3, unsigned(keep) - 1, 0) == 0) &&
                      ::close_range(unsigned(keep) + 1, ~0U, 0) == 0;
  if (ranged) return 0;
  const int dir = ::open("/proc/self/fd", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir >= 0) {
    struct Entry {  // the kernel's linux_dirent64
      uint64_t ino;
      int64_t off;
      unsigned short reclen;
      unsigned char type;
      char name[1];
    };
    alignas(8) char buffer[4096];
    for (bool closed = true; closed;) {
      closed = false;
      if (::lseek(dir, 0, SEEK_SET) != 0) {
        const int err = errno;
        ::close(dir);
        return err;
      }
      long got;
      while ((got = ::syscall(SYS_getdents64, dir, buffer, sizeof buffer)) > 0) {
        for (long at = 0; at < got;) {
          const auto* entry = reinterpret_cast<const Entry*>(buffer + at);
          at += entry->reclen;
          int fd = 0;
          const char* c = entry->name;
          if (*c == '\0') continue;
          for (; *c >= '0' && *c <= '9' && fd < (1 << 24); ++c) fd = fd * 10 + (*c - '0');
          if (*c != '\0' || fd < 3 || fd == keep || fd == dir) continue;
          ::close(fd);
          closed = true;
        }
      }
      if (got < 0) {
        const int err = errno;
        ::close(dir);
        return err;
      }
    }
    ::close(dir);
    return 0;
  }
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return errno;
  const rlim_t top = limit.rlim_cur == RLIM_INFINITY ? rlim_t(1) << 20 : limit.rlim_cur;
  for (rlim_t fd = 3; fd < top; ++fd) {
    if (int(fd) != keep) ::close(int(fd));
  }
  return 0;
}

// In the child, between fork and exec: async-signal-safe calls only. Reports the errno of a
// failed step on `report` and ends; a successful exec closes `report` (close-on-exec).
[[noreturn]] void become_bound_child(const ProcessSpec& spec, char* const argv[],
                                     const ChildStreams& streams, pid_t parent, int report) {
  auto fail = [report](int err) {
    while (::write(report, &err, sizeof err) < 0 && errno == EINTR) {
    }
    ::_exit(127);
  };
  // The kernel kills the child when the thread that started it ends, the launcher's death by any
  // signal included. A launcher that died before this call has already handed the child over.
  if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) fail(errno);
  if (::getppid() != parent) ::_exit(127);
  if (streams.null_input) {
    const int in = ::open("/dev/null", O_RDONLY);
    if (in < 0 || ::dup2(in, 0) < 0) fail(errno);
  }
  if (streams.out >= 0 && ::dup2(streams.out, 1) < 0) fail(errno);
  if (streams.err >= 0 && ::dup2(streams.err, 2) < 0) fail(errno);
  if (!spec.working_dir.empty() && ::chdir(spec.working_dir.c_str()) != 0) fail(errno);
  // Every descriptor from 3 up goes, but the report pipe, which the exec closes.
  if (int err = close_other_descriptors(report); err != 0) fail(err);
  ::execve(spec.program.c_str(), argv, environ);
  fail(errno);
  ::_exit(127);
}

// Starts a child that the calling thread waits for and that must not outlive the launcher (tar,
// the Forge installer, Java's version check): it is killed (SIGKILL) when the thread that
// started it ends, so a launcher killed while one runs leaves nothing writing behind it. The
// standard streams as `streams` says, every other descriptor closed; the errno of a failed start.
int start_bound_child(const ProcessSpec& spec, const ChildStreams& streams, pid_t* pid) {
  auto argv = make_argv(spec);  // made before the fork: the child only calls the system
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) return errno;
  const pid_t parent = ::getpid();
  const pid_t child = ::fork();
  if (child == 0) become_bound_child(spec, argv.data(), streams, parent, report[1]);
  const int fork_error = errno;
  ::close(report[1]);
  if (child < 0) {
    ::close(report[0]);
    return fork_error;
  }
  int err = 0;
  ssize_t n;
  do {
    n = ::read(report[0], &err, sizeof err);
  } while (n < 0 && errno == EINTR);
  ::close(report[0]);
  if (n == ssize_t(sizeof err)) {
    int status = 0;
    wait_child(child, &status);
    return err;
  }
  *pid = child;
  return 0;
}

}  // namespace

std::string describe_start_failure(const Error& error) {
  const int err = error.os_code.value_or(0);
  switch (err) {
    case 0:
      return "неизвестная ошибка системы";
    case ENOENT:
      return "программа не найдена";
    case EACCES:
    case EPERM:
      return "нет права запускать программу";
    case ENOEXEC:
      return "файл не является программой";
    case ENOMEM:
    case EAGAIN:
      return "не хватило памяти";
    case ECHILD:
    case ESRCH:
      return "процесс больше не найден";
    default:
      return describe_file_cause(error);
  }
}

Result<CapturedRun> run_and_capture(const ProcessSpec& spec) {
  int out_pipe[2] = {-1, -1};
  int err_pipe[2] = {-1, -1};
  if (::pipe2(out_pipe, O_CLOEXEC) != 0) return os_error(errno);
  if (::pipe2(err_pipe, O_CLOEXEC) != 0) {
    int e = errno;
    close_fd(out_pipe[0]);
    close_fd(out_pipe[1]);
    return os_error(e);
  }
  pid_t pid = -1;
  const int rc = start_bound_child(spec, ChildStreams{true, out_pipe[1], err_pipe[1]}, &pid);
  close_fd(out_pipe[1]);
  close_fd(err_pipe[1]);
  if (rc != 0) {
    close_fd(out_pipe[0]);
    close_fd(err_pipe[0]);
    return os_error(rc);
  }

  CapturedRun run;
  pollfd fds[2] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
  std::string* sinks[2] = {&run.out, &run.err};
  int open_count = 2;
  char buf[16384];
  while (open_count > 0) {
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
      if (n > 0) {
        sinks[i]->append(buf, static_cast<size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        close_fd(fds[i].fd);  // poll ignores negative descriptors
        --open_count;
      }
    }
  }
  for (auto& f : fds) close_fd(f.fd);
  if (wait_child(pid, &run.exit_status) < 0) return os_error(errno);
  return run;
}

Result<CapturedRun> run_and_capture(const std::string& program,
                                    const std::vector<std::string>& args) {
  return run_and_capture(ProcessSpec{program, args, {}});
}

Result<int> run_and_wait(const ProcessSpec& spec, const std::stop_token& stop) {
  pid_t pid = -1;
  if (int rc = start_bound_child(spec, ChildStreams{}, &pid); rc != 0) return os_error(rc);
  // The descriptor names this very process even once it was reaped, so a late stop can never
  // reach another process that took its number.
  const int handle = stop.stop_possible() ? int(::syscall(SYS_pidfd_open, pid, 0)) : -1;
  int status = 0;
  pid_t waited;
  {
    const std::stop_callback end_it(stop, [handle] {
      if (handle >= 0) ::syscall(SYS_pidfd_send_signal, handle, SIGKILL, nullptr, 0);
    });
    waited = wait_child(pid, &status);
  }
  const int wait_error = errno;
  if (handle >= 0) ::close(handle);
  if (waited < 0) return os_error(wait_error);
  return status;
}

std::optional<int> ChildProcess::poll() {
  auto checked = check();
  return checked ? *checked : status_;
}

Result<std::optional<int>> ChildProcess::check() {
  if (status_) return status_;
  if (pid_ < 0) return os_error(ECHILD);
  int status = 0;
  pid_t r;
  do {
    r = ::waitpid(pid_, &status, WNOHANG);
  } while (r < 0 && errno == EINTR);
  if (r < 0) return os_error(errno);
  if (r == pid_) status_ = status;
  return status_;
}

Result<int> ChildProcess::wait() {
  if (status_) return *status_;
  if (pid_ < 0) return os_error(ECHILD);
  int status = 0;
  if (wait_child(pid_, &status) < 0) return os_error(errno);
  status_ = status;
  return status;
}

Result<ChildProcess> start_process(const ProcessSpec& spec, int output_fd, bool own_session) {
  pid_t pid = -1;
  SpawnSetup setup;
  if (output_fd >= 0) {
    posix_spawn_file_actions_adddup2(setup.actions(), output_fd, 1);
    posix_spawn_file_actions_adddup2(setup.actions(), output_fd, 2);
  }
  if (own_session) posix_spawnattr_setflags(setup.attr(), POSIX_SPAWN_SETSID);
  if (int rc = setup.spawn(spec, &pid); rc != 0) return os_error(rc);
  return ChildProcess(pid);
}

Status spawn_detached(const std::string& program, const std::vector<std::string>& args) {
  // The reaper starts first and is then handed the child's number, so a thread the system
  // refuses leaves no child behind: none is started.
  struct Handoff {
    std::mutex mu;
    std::condition_variable handed;
    bool given = false;  // guarded by mu
    pid_t pid = -1;      // guarded by mu; -1 when no child started
  };
  auto handoff = std::make_shared<Handoff>();
  Status reaper = start_detached(
      [handoff] {
        std::unique_lock lock(handoff->mu);
        handoff->handed.wait(lock, [&] { return handoff->given; });
        const pid_t pid = handoff->pid;
        lock.unlock();
        int status = 0;
        if (pid > 0) wait_child(pid, &status);
      },
      kDetachedStartFailed);
  if (!reaper) return reaper;
  pid_t pid = -1;
  SpawnSetup setup;
  const int rc = setup.spawn(ProcessSpec{program, args, {}}, &pid);
  {
    std::lock_guard lock(handoff->mu);
    handoff->given = true;
    handoff->pid = rc == 0 ? pid : -1;
  }
  handoff->handed.notify_one();
  if (rc != 0) return os_error(rc);
  return ok_status();
}

}  // namespace veltrin

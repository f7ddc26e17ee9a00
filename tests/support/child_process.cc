/*
 * Starts a program with posix_spawn, sends its output to a log, and later polls, kills or waits
 * for it by pid_. The status is the raw one from waitpid, to be read with WIFEXITED, WIFSIGNALED
 * and the like. It is collected once: after poll has returned it the child is reaped, and a
 * further poll gives none.
 */
#include "support/child_process.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <cerrno>

extern char** environ;

namespace veltrin::testing {

ChildProcess::ChildProcess(const std::vector<std::string>& args, const std::filesystem::path& log,
                           int nice, bool own_group)
    : own_group_(own_group) {
  std::vector<char*> argv;
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  // Must follow the open, as the actions run in order. Descriptor 2 then shares the log's offset,
  // so the two streams do not overwrite each other.
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  if (own_group) {
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attr, 0);
  }
  const int err = posix_spawn(&pid_, argv[0], &actions, &attr, argv.data(), environ);
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&actions);
  EXPECT_EQ(err, 0) << "cannot start " << args[0];
  if (err == 0 && nice != 0) ::setpriority(PRIO_PROCESS, id_t(pid_), nice);
}

std::optional<int> ChildProcess::poll() {
  int status = 0;
  pid_t got;
  while ((got = ::waitpid(pid_, &status, WNOHANG)) < 0 && errno == EINTR) {
  }
  if (got == pid_) return status;
  return std::nullopt;
}

// A negative pid signals a whole process group; its id is the child's pid because the constructor
// asked for group 0.
void ChildProcess::kill_now() { ::kill(own_group_ ? -pid_ : pid_, SIGKILL); }

int ChildProcess::kill_and_wait() {
  kill_now();
  return wait();
}

int ChildProcess::wait() {
  int status = 0;
  while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
  return status;
}

}  // namespace veltrin::testing

#include "platform/process.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <fstream>
#include <functional>
#include <iterator>
#include <stop_token>
#include <thread>

#include "core/builtin.h"
#include "platform/opener.h"
#include "support/failing_thread_starts.h"
#include "support/scoped_builtin.h"
#include "support/temp_dir.h"

namespace veltrin {
namespace {

using testing::read_file;
using testing::TempDir;
using testing::write_file;
namespace fs = std::filesystem;

// Children of this process: every one (running, or ended and not reaped), or the zombies only.
int child_processes(bool zombies_only = false) {
  int count = 0;
  std::string me = std::to_string(::getpid());
  for (const auto& e : fs::directory_iterator("/proc")) {
    std::ifstream in(e.path() / "stat");
    std::string line;
    if (!std::getline(in, line)) continue;
    auto close = line.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(line.substr(close + 2));
    std::string state, ppid;
    rest >> state >> ppid;
    if (ppid == me && (!zombies_only || state == "Z")) ++count;
  }
  return count;
}

// Children of this process that have exited but were not reaped.
int zombie_children() { return child_processes(true); }

// Whether `f` comes true within a minute (only so that a test that goes wrong still ends).
bool eventually(const std::function<bool()>& f) {
  for (int i = 0; i < 6000; ++i) {
    if (f()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

TEST(Process, CapturesBothStreamsWithoutAShell) {
  auto run = run_and_capture("/bin/sh", {"-c", "echo out; echo err >&2; exit 3"});
  ASSERT_TRUE(run.ok());
  EXPECT_EQ(run->out, "out\n");
  EXPECT_EQ(run->err, "err\n");
  EXPECT_TRUE(WIFEXITED(run->exit_status));
  EXPECT_EQ(WEXITSTATUS(run->exit_status), 3);

  // Arguments reach the program as they are, shell characters included.
  run = run_and_capture("/usr/bin/printf", {"%s|", "a b", "$(id)", "'q'"});
  ASSERT_TRUE(run.ok());
  EXPECT_EQ(run->out, "a b|$(id)|'q'|");

  auto missing = run_and_capture("/nonexistent/java", {"-version"});
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().message, "No such file or directory (os error 2)");
}

TEST(Process, DetachedChildIsReapedWithoutWaiting) {
  TempDir t;
  fs::path script = t / "opener.sh";
  // The opener goes on only once the test lets it (or after a minute, so a call that waited for
  // it still ends).
  const std::string go = (t / "go").string();
  write_file(script, "#!/bin/sh\ni=0\nwhile [ ! -e \"" + go +
                         "\" ] && [ $i -lt 600 ]; do sleep 0.1; " +
                         "i=$((i+1)); done\nprintf '%s\\n' \"$@\" > \"" + (t / "args").string() +
                         ".tmp\"\nmv \"" + (t / "args").string() + ".tmp\" \"" +
                         (t / "args").string() + "\"\n");
  ::chmod(script.c_str(), 0755);

  testing::ScopedBuiltin opener(nlohmann::json{{"opener", script.string()}});
  ASSERT_TRUE(open_with_desktop("/some folder/with $pace;").ok());
  EXPECT_FALSE(fs::exists(t / "args")) << "the call waited for the opener's end";
  write_file(go, "");
  ASSERT_TRUE(eventually([&] { return fs::exists(t / "args"); }));
  EXPECT_EQ(read_file(t / "args"), "/some folder/with $pace;\n");
  EXPECT_TRUE(eventually([] { return zombie_children() == 0; }));

  testing::ScopedBuiltin missing_opener(nlohmann::json{{"opener", (t / "missing").string()}});
  auto failed = open_with_desktop("x");
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().message, "No such file or directory (os error 2)");
}

// The system refuses the thread that would reap a detached program: the program is not started
// (no child left unreaped), the player reads why, and the next start works.
TEST(Process, ARefusedReaperStartsNothing) {
  TempDir t;
  fs::path script = t / "opener.sh";
  write_file(script, "#!/bin/sh\nprintf '%s\\n' \"$@\" > \"" + (t / "args").string() + "\"\n");
  ::chmod(script.c_str(), 0755);
  testing::ScopedBuiltin opener(nlohmann::json{{"opener", script.string()}});

  testing::FailingThreadStarts refuse;
  refuse.arm();
  auto refused = open_with_desktop("x");
  refuse.disarm();
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message, kDetachedStartFailed);
  EXPECT_EQ(refused.error().detail.rfind("thread start: ", 0), 0u) << refused.error().detail;
  EXPECT_EQ(child_processes(), 0);

  ASSERT_TRUE(open_with_desktop("y").ok());
  ASSERT_TRUE(eventually([&] { return fs::exists(t / "args"); }));
  EXPECT_TRUE(eventually([] { return child_processes() == 0; }));
  EXPECT_EQ(read_file(t / "args"), "y\n");
}

TEST(Process, BothLargeStreamsAreReadTogether) {
  // 1 MiB on each stream, written alternately: reading one pipe to its end first would stall
  // the child on the other pipe's full buffer.
  auto run = run_and_capture("/bin/sh", {"-c",
                                         "i=0; while [ $i -lt 16 ]; do head -c 65536 /dev/zero; "
                                         "head -c 65536 /dev/zero >&2; i=$((i+1)); done"});
  ASSERT_TRUE(run.ok());
  EXPECT_EQ(run->out.size(), 1u << 20);
  EXPECT_EQ(run->err.size(), 1u << 20);
}

TEST(Process, ChildSeesOnlyTheStandardStreams) {
  TempDir t;
  // A descriptor the launcher holds without close-on-exec must not reach the child.
  int leaky = ::open((t / "held").c_str(), O_CREAT | O_WRONLY, 0600);
  ASSERT_GE(leaky, 3);
  const std::string fd = "/proc/self/fd/" + std::to_string(leaky);
  auto run = run_and_capture(ProcessSpec{
      "/bin/sh", {"-c", "if [ -e " + fd + " ]; then echo leaked; else echo clean; fi"}, {}});
  ::close(leaky);
  ASSERT_TRUE(run.ok());
  EXPECT_EQ(run->out, "clean\n");
}

// Makes close_range fail with ENOSYS in this process and its children, as on a kernel without
// it. False when the system has no seccomp filters.
bool refuse_close_range() {
  sock_filter filter[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AUDIT_ARCH_X86_64, 1, 0),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_close_range, 0, 1),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | ENOSYS),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  };
  sock_fprog program{static_cast<unsigned short>(std::size(filter)), filter};
  return ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
         ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) == 0;
}

// Without close_range the descriptors are closed one by one: a child started and waited for, and
// one started to outlive the launcher, still see only the standard streams, and a failed start
// still reports its cause.
TEST(Process, ChildSeesOnlyTheStandardStreamsWhenCloseRangeFails) {
  TempDir t;
  int leaky = ::open((t / "held").c_str(), O_CREAT | O_WRONLY, 0600);
  ASSERT_GE(leaky, 3);
  const std::string check = "if [ -e /proc/self/fd/" + std::to_string(leaky) +
                            " ]; then echo leaked; else echo clean; fi";
  // The filter stays with a process for good: a child of the test's own runs the starts.
  const pid_t helper = ::fork();
  ASSERT_GE(helper, 0);
  if (helper == 0) {
    if (!refuse_close_range()) ::_exit(2);
    if (::syscall(__NR_close_range, 1000, 1000, 0) == 0 || errno != ENOSYS) ::_exit(3);
    auto waited = run_and_capture(ProcessSpec{"/bin/sh", {"-c", check}, {}});
    if (!waited || waited->out != "clean\n") ::_exit(4);
    const int out = ::open((t / "out").c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
    auto started = start_process(ProcessSpec{"/bin/sh", {"-c", check}, {}}, out, false);
    if (!started || !started->wait() || read_file(t / "out") != "clean\n") ::_exit(5);
    auto missing = run_and_capture("/nonexistent/java", {"-version"});
    if (missing || missing.error().os_code != ENOENT) ::_exit(6);
    ::_exit(0);
  }
  ::close(leaky);
  int status = 0;
  ASSERT_EQ(::waitpid(helper, &status, 0), helper);
  ASSERT_TRUE(WIFEXITED(status));
  if (WEXITSTATUS(status) == 2) GTEST_SKIP() << "no seccomp filters here";
  EXPECT_EQ(WEXITSTATUS(status), 0) << "2: no filter, 3: close_range not refused, 4: the waited "
                                       "child, 5: the started child, 6: the failed start";
}

TEST(Process, StartedChildRunsInItsFolderWritesOneLogAndIsWatched) {
  TempDir t;
  fs::create_directories(t / "instance");
  // The gate exists before the child starts: a child that reached it first would find no file.
  ASSERT_EQ(::mkfifo((t / "instance" / "gate").c_str(), 0600), 0);
  int log = ::open((t / "launch.log").c_str(), O_CREAT | O_TRUNC | O_WRONLY | O_CLOEXEC, 0644);
  ASSERT_GE(log, 0);
  auto child = start_process(
      ProcessSpec{"/bin/sh",
                  {"-c", "pwd; echo err >&2; ps -o sid= -p $$ > sid; read x < gate; exit 7"},
                  t / "instance"},
      log, /*own_session=*/true);
  ::close(log);
  ASSERT_TRUE(child.ok()) << child.error().message;
  EXPECT_FALSE(child->poll().has_value());  // still waiting at the gate
  write_file(t / "instance" / "gate", "go\n");
  auto status = child->wait();
  ASSERT_TRUE(status.ok());
  EXPECT_TRUE(WIFEXITED(*status));
  EXPECT_EQ(WEXITSTATUS(*status), 7);
  EXPECT_EQ(child->poll(), *status);
  EXPECT_EQ(read_file(t / "launch.log"), (t / "instance").string() + "\nerr\n");
  // Its own session: the session id is the child's own process id, not ours.
  EXPECT_EQ(std::stol(read_file(t / "instance" / "sid")), child->pid());

  auto signalled = start_process(ProcessSpec{"/bin/sh", {"-c", "kill -KILL $$"}, {}}, -1, false);
  ASSERT_TRUE(signalled.ok());
  auto killed = signalled->wait();
  ASSERT_TRUE(killed.ok());
  EXPECT_TRUE(WIFSIGNALED(*killed));
  EXPECT_EQ(WTERMSIG(*killed), SIGKILL);

  auto missing = start_process(ProcessSpec{(t / "no-java").string(), {}, {}}, -1, false);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().message, "No such file or directory (os error 2)");
}

// Whether `pid` names a process that still runs (a zombie nobody reaped counts as ended).
bool program_runs(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(in, line)) return false;
  const size_t close = line.rfind(')');
  return close != std::string::npos && close + 2 < line.size() && line[close + 2] != 'Z';
}

TEST(Process, WhatTheLauncherWaitsForEndsWithItTheGameDoesNot) {
  // A stand-in launcher (a child of the test) starts a program that notes its process id and
  // waits; the launcher is then killed as a player's system would kill it.
  const struct Case {
    const char* what;
    std::function<void(const ProcessSpec&)> start;  // runs in the stand-in launcher
    bool outlives;
  } cases[] = {
      {"run and captured (the Forge installer)",
       [](const ProcessSpec& spec) { (void)run_and_capture(spec); }, false},
      {"run and waited for (tar)", [](const ProcessSpec& spec) { (void)run_and_wait(spec); },
       false},
      {"started in its own session (the game)",
       [](const ProcessSpec& spec) {
         (void)start_process(spec, -1, /*own_session=*/true);
         ::pause();
       },
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir t;
    const fs::path noted = t / "pid";
    const ProcessSpec spec{
        "/bin/sh",
        {"-c", "echo $$ > '" + noted.string() + ".tmp' && mv '" + noted.string() + ".tmp' '" +
                   noted.string() + "' && exec sleep 30"},
        {}};
    const pid_t launcher = ::fork();
    ASSERT_GE(launcher, 0);
    if (launcher == 0) {
      c.start(spec);
      ::_exit(0);
    }
    ASSERT_TRUE(eventually([&] { return fs::exists(noted); }));
    const pid_t program = std::stoi(read_file(noted));
    ASSERT_EQ(::kill(launcher, SIGKILL), 0);
    int status = 0;
    ASSERT_EQ(::waitpid(launcher, &status, 0), launcher);
    if (c.outlives) {
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      EXPECT_TRUE(program_runs(program));
      ::kill(program, SIGKILL);
    } else {
      EXPECT_TRUE(eventually([&] { return !program_runs(program); }))
          << "still running: " << program;
    }
  }
}

TEST(Process, AStopKillsTheProgramWaitedFor) {
  std::stop_source stop;
  std::thread stopper([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    stop.request_stop();
  });
  // Killed, so it ended before its own end (30 s of sleep end with code 0).
  Result<int> status = run_and_wait(ProcessSpec{"/bin/sleep", {"30"}, {}}, stop.get_token());
  stopper.join();
  ASSERT_TRUE(status.ok()) << status.error().message;
  EXPECT_TRUE(WIFSIGNALED(*status));
  EXPECT_EQ(WTERMSIG(*status), SIGKILL);
}

}  // namespace
}  // namespace veltrin

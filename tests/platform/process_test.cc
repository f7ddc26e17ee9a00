#include "platform/process.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <stop_token>
#include <thread>

#include "core/builtin.h"
#include "platform/opener.h"
#include "support/scoped_builtin.h"
#include "support/temp_dir.h"

namespace veltrin {
namespace {

using testing::read_file;
using testing::TempDir;
using testing::write_file;
namespace fs = std::filesystem;

// Children of this process that have exited but were not reaped.
int zombie_children() {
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
    if (ppid == me && state == "Z") ++count;
  }
  return count;
}

bool eventually(const std::function<bool()>& f) {
  for (int i = 0; i < 200; ++i) {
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
  write_file(script, "#!/bin/sh\nsleep 0.2\nprintf '%s\\n' \"$@\" > \"" + (t / "args").string() +
                         ".tmp\"\nmv \"" + (t / "args").string() + ".tmp\" \"" +
                         (t / "args").string() + "\"\n");
  ::chmod(script.c_str(), 0755);

  testing::ScopedBuiltin opener(nlohmann::json{{"opener", script.string()}});
  auto started = std::chrono::steady_clock::now();
  ASSERT_TRUE(open_with_desktop("/some folder/with $pace;").ok());
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(150));
  ASSERT_TRUE(eventually([&] { return fs::exists(t / "args"); }));
  EXPECT_EQ(read_file(t / "args"), "/some folder/with $pace;\n");
  EXPECT_TRUE(eventually([] { return zombie_children() == 0; }));

  testing::ScopedBuiltin missing_opener(nlohmann::json{{"opener", (t / "missing").string()}});
  auto failed = open_with_desktop("x");
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().message, "No such file or directory (os error 2)");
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
  const auto started = std::chrono::steady_clock::now();
  Result<int> status = run_and_wait(ProcessSpec{"/bin/sleep", {"30"}, {}}, stop.get_token());
  stopper.join();
  ASSERT_TRUE(status.ok()) << status.error().message;
  EXPECT_TRUE(WIFSIGNALED(*status));
  EXPECT_EQ(WTERMSIG(*status), SIGKILL);
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
}

}  // namespace
}  // namespace veltrin

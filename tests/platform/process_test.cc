#include "platform/process.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "core/builtin.h"
#include "platform/opener.h"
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

  const std::string old_opener = builtin().opener;
  override_builtin_for_tests({{"opener", script.string()}});
  auto started = std::chrono::steady_clock::now();
  ASSERT_TRUE(open_with_desktop("/some folder/with $pace;").ok());
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(150));
  ASSERT_TRUE(eventually([&] { return fs::exists(t / "args"); }));
  EXPECT_EQ(read_file(t / "args"), "/some folder/with $pace;\n");
  EXPECT_TRUE(eventually([] { return zombie_children() == 0; }));

  override_builtin_for_tests({{"opener", (t / "missing").string()}});
  auto failed = open_with_desktop("x");
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().message, "No such file or directory (os error 2)");
  override_builtin_for_tests({{"opener", old_opener}});
}

}  // namespace
}  // namespace veltrin

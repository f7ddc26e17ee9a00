// ChildProcess: a test's helper program started from an argument list, with its standard output
// and error in a log file, to be killed (SIGKILL) or waited for. Kill tests use it to end an
// install or a fetch at a moment of their choosing. Test threads only.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace veltrin::testing {

class ChildProcess {
 public:
  // Starts `args[0]` with `args`; a failed start is a test failure. `nice`: the child's priority
  // (19 keeps it slow enough on a busy machine for a watcher to catch it mid-way). `own_group`:
  // the child leads a process group of its own, and a kill ends the whole group (the programs
  // it started, such as tar or a Java installer, with it).
  ChildProcess(const std::vector<std::string>& args, const std::filesystem::path& log, int nice = 0,
               bool own_group = false);
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  // The wait status once the process has ended; none while it runs.
  std::optional<int> poll();
  void kill_now();
  int kill_and_wait();
  int wait();

 private:
  pid_t pid_ = -1;
  bool own_group_ = false;
};

}  // namespace veltrin::testing

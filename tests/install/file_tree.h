// Small helpers for the install tests: build a folder tree from a table of paths and read one
// back without following links, and run a piece of work with the privileges of an ordinary user
// (root passes every permission check, so a "permission denied" needs them dropped).
#pragma once

#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "core/progress.h"
#include "support/temp_dir.h"

namespace veltrin::testing {

// rel -> content for files, "-> target" for links; folders are implied.
using Tree = std::map<std::string, std::string>;

inline void make_tree(const std::filesystem::path& root, const Tree& files) {
  std::filesystem::create_directories(root);
  for (const auto& [rel, content] : files) write_file(root / rel, content);
}

inline Tree read_tree(const std::filesystem::path& root) {
  Tree out;
  std::error_code ec;
  if (!std::filesystem::exists(root, ec)) return out;
  for (auto it = std::filesystem::recursive_directory_iterator(root, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    const auto rel = it->path().lexically_relative(root).generic_string();
    if (it->is_symlink()) {
      out[rel] = "-> " + std::filesystem::read_symlink(it->path()).string();
    } else if (it->is_regular_file()) {
      out[rel] = read_file(it->path());
    }
  }
  return out;
}

// Runs `fn` in a child process as user and group 65534 (as `setpriv --reuid --regid
// --clear-groups` would) when the tests run as root, else as the current user; `fn`'s text comes
// back. The tree it works on must be reachable by that user.
inline std::string as_unprivileged(const std::function<std::string()>& fn) {
  int fds[2];
  if (::pipe(fds) != 0) return "pipe failed";
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    if (::geteuid() == 0 &&
        (::setgroups(0, nullptr) != 0 || ::setresgid(65534, 65534, 65534) != 0 ||
         ::setresuid(65534, 65534, 65534) != 0)) {
      ::_exit(3);
    }
    std::string text = fn();
    (void)!::write(fds[1], text.data(), text.size());
    ::_exit(0);
  }
  ::close(fds[1]);
  std::string text;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(fds[0], buf, sizeof buf)) > 0) text.append(buf, size_t(n));
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return "child failed";
  return text;
}

// Opens a temporary folder to every user (for `as_unprivileged`).
inline void open_to_all(const std::filesystem::path& p) { ::chmod(p.c_str(), 0755); }

// A ProgressSink that keeps the steps it was given.
class StepRecorder final : public ProgressSink {
 public:
  void begin() override {}
  void bytes(uint64_t, uint64_t, uint64_t, MonoTime) override {}
  void files(uint64_t, uint64_t, uint64_t, MonoTime) override {}
  void step(uint64_t done, uint64_t total) override { steps.push_back({done, total}); }
  std::vector<std::pair<uint64_t, uint64_t>> steps;
};

}  // namespace veltrin::testing

// The test program `veltrin-invoke`, run as a process: its output lines and exit codes.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>

#include "core/json.h"
#include "support/temp_dir.h"

namespace veltrin {
namespace {

struct ProcessRun {
  int code = -1;
  std::string out, err;
};

// Runs the program through the shell and returns once it has exited. HOME is a temporary folder
// made for this call, so runs do not share one, and stderr goes to a file there because popen
// reads only stdout. args enters the command line unescaped, so callers quote JSON and paths
// themselves.
ProcessRun invoke(const std::string& args) {
  testing::TempDir tmp;
  std::string cmd = "HOME='" + tmp.path().string() + "' '" VELTRIN_INVOKE_PATH "' " + args +
                    " 2>'" + (tmp / "err").string() + "'";
  ProcessRun r;
  FILE* p = popen(cmd.c_str(), "r");
  char buf[4096];
  for (size_t n; (n = fread(buf, 1, sizeof buf, p)) > 0;) r.out.append(buf, n);
  int status = pclose(p);
  r.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  // Read after pclose, which waits for the process; earlier the file could be incomplete.
  r.err = testing::read_file(tmp / "err");
  return r;
}

// A command that answers with an error still exits with 0.
TEST(VeltrinInvoke, PrintsOneAnswerLine) {
  struct Case {
    const char* args;
    const char* out;
  } cases[] = {
      {R"(window_action '{"action":"drag"}')", "{\"ok\":false,\"error\":\"окно не найдено\"}\n"},
      {"mods", "{\"ok\":false,\"error\":\"command mods: missing required argument q\"}\n"},
      {"Mods '{}'", "{\"ok\":false,\"error\":\"command Mods not found\"}\n"},
  };
  for (const auto& c : cases) {
    ProcessRun r = invoke(c.args);
    EXPECT_EQ(r.code, 0) << c.args;
    EXPECT_EQ(r.out, c.out) << c.args;
  }
  // Jobs still running after the wait would give 3, so 0 also shows that they ended.
  ProcessRun r = invoke("--wait-job pack_update");
  EXPECT_EQ(r.code, 0);
  auto line = parse_json(r.out);
  ASSERT_TRUE(line.has_value()) << r.out;
  EXPECT_EQ((*line)["ok"], true);
  EXPECT_EQ((*line)["value"]["available"], false);
}

TEST(VeltrinInvoke, UsageErrorsExitWithTwo) {
  testing::TempDir tmp;
  testing::write_file(tmp / "bad.json", R"({"no_such_setting": "x"})");
  testing::write_file(tmp / "good.json", R"({"opener": "/bin/true"})");
  for (std::string args :
       {std::string(""), std::string("--frobnicate state"), std::string("state '{not json'"),
        std::string("state '{}' extra"), "--builtin '" + (tmp / "bad.json").string() + "' state",
        "--builtin '" + (tmp / "missing.json").string() + "' state"}) {
    ProcessRun r = invoke(args);
    EXPECT_EQ(r.code, 2) << args;
    EXPECT_EQ(r.out, "") << args;
    EXPECT_NE(r.err.find("usage:"), std::string::npos) << args;
  }
  // A known setting passes and the unknown command Mods still exits with 0, so the 2 for bad.json
  // comes from its contents, not from the option.
  EXPECT_EQ(invoke("--builtin '" + (tmp / "good.json").string() + "' Mods").code, 0);
}

}  // namespace
}  // namespace veltrin

/*
 * Checks how the program's entry point chooses between the update helper and the window, and what
 * the window is set up with. The event loop is replaced by a stub that records the context it is
 * given, so no real window opens. Whether that record is filled tells which way a run went, while
 * the exit code and update.log tell how a helper run ended. Each run works in a temporary home
 * folder.
 */
#include "app/app_main.h"

#include <gtest/gtest.h>

#include <regex>

#include "app/app_identity.h"
#include "core/data_dir.h"
#include "support/temp_dir.h"

namespace veltrin {
namespace {

using testing::ScopedEnv;
using testing::TempDir;

class AppMain : public ::testing::Test {
 protected:
  // tmp_ is declared before home_, so its path exists when HOME is set. The nullopt values unset
  // the two variables, which keeps the surroundings of the test run from influencing the result.
  AppMain()
      : home_("HOME", tmp_.path().string()),
        windir_("WINDIR", std::nullopt),
        webview_env_("WEBVIEW2_USER_DATA_FOLDER", std::nullopt) {}

  // Puts the program name in front, as in a real argument list, so a test passes just what follows
  // it. loop_code is what the stubbed loop returns.
  int run(std::vector<std::string> args, int loop_code = 0) {
    args.insert(args.begin(), "veltrin");
    return app_main(args, shell::AssetTable{},
                    [&](const shell::AppContext& ctx, shell::SetupHook, shell::InvokeHandler) {
                      started_ = ctx;
                      return loop_code;
                    });
  }
  // Strips the "[unix-<seconds>] " stamp from the log, the one part that changes from run to run,
  // so the rest can be compared exactly.
  std::string update_log() {
    std::string text = testing::read_file(data_dir() / "update.log");
    return std::regex_replace(text, std::regex(R"(\[unix-[0-9]+\] )"), "");
  }
  bool webview_folder_exists() { return std::filesystem::exists(data_dir() / "webview"); }

  TempDir tmp_;
  ScopedEnv home_, windir_, webview_env_;
  // Stays empty as long as the loop has not been called, which is how a test sees that no window
  // was started.
  std::optional<shell::AppContext> started_;
};

TEST_F(AppMain, RefusedHelperArgumentsEndWithTwoAndNoWindow) {
  struct Case {
    std::vector<std::string> args;
    const char* line;
  } cases[] = {
      {{"--apply-update", "a", "b"},
       "helper args: недостаточно аргументов: --apply-update <src> <dst> <pid>\n"},
      {{"--apply-installer", "a", "b", "x"}, "helper args: некорректный PID: x\n"},
      {{"--apply-installer"},
       "helper args: недостаточно аргументов: --apply-installer <setup> <installed> <pid>\n"},
      {{"--apply-update", "a", "b", " -1 "}, "helper args: некорректный PID:  -1 \n"},
  };
  for (const auto& c : cases) {
    // Each case needs an empty log, and a webview folder left by an earlier one would spoil the
    // last check.
    std::filesystem::remove_all(data_dir());
    EXPECT_EQ(run(c.args), 2);
    EXPECT_EQ(update_log(), c.line);
    EXPECT_FALSE(started_.has_value());
    EXPECT_FALSE(webview_folder_exists());
  }
}

TEST_F(AppMain, HelperRunsWithArgumentsTwoToFourAndIgnoresTheRest) {
  // "+5" is read as PID 5 and "extra" is ignored. The arguments parse, so the job is logged as
  // started, and only then is the relative source path rejected; the exit code is again 2.
  EXPECT_EQ(run({"--apply-update", "rel.exe", "/opt/v.exe", "+5", "extra"}), 2);
  EXPECT_EQ(update_log(),
            "helper start job=Update { src: \"rel.exe\", dst: \"/opt/v.exe\", pid: 5 }\n"
            "helper rejected: src: нужен абсолютный путь\n");
  EXPECT_FALSE(started_.has_value());
  EXPECT_FALSE(webview_folder_exists());
}

TEST_F(AppMain, OtherFirstArgumentsStartTheWindow) {
  // The switch must match exactly: other letter case or a longer word is not a helper call.
  for (std::vector<std::string> args : {std::vector<std::string>{},
                                        {"--Apply-Update", "a", "b", "1"},
                                        {"--apply-update-now", "a", "b", "1"}}) {
    // Clears the record of the previous round, which would otherwise hide a loop that was not
    // called.
    started_.reset();
    EXPECT_EQ(run(args), 0);
    ASSERT_TRUE(started_.has_value());
    EXPECT_EQ(started_->window.title, "Veltrin");
  }
  EXPECT_TRUE(webview_folder_exists());
  EXPECT_EQ(getenv("WEBVIEW2_USER_DATA_FOLDER"), (data_dir() / "webview").string());
  EXPECT_FALSE(std::filesystem::exists(data_dir() / "update.log"));
  // The loop's own exit code is passed through unchanged.
  EXPECT_EQ(run({}, 101), 101);
}

TEST(BuildAppContext, DescribesWindowMainAndItsPolicy) {
  shell::AppContext ctx = build_app_context({});
  EXPECT_EQ(ctx.identity.product_name, "Veltrin");
  EXPECT_EQ(ctx.identity.version, "1.0.9");
  EXPECT_EQ(ctx.identity.identifier, "app.veltrin.launcher");
  EXPECT_EQ(ctx.window.label, "main");
  EXPECT_EQ(ctx.window.page, "/index.html");
  // Compares width, height, minimum width and minimum height in one go, in that order.
  EXPECT_EQ(
      std::tie(ctx.window.width, ctx.window.height, ctx.window.min_width, ctx.window.min_height),
      std::make_tuple(1100, 640, 900, 560));
  EXPECT_FALSE(ctx.window.decorations);
  EXPECT_EQ(ctx.content_security_policy,
            "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; img-src "
            "'self' data: blob: https:; font-src 'self' data:; connect-src ipc: "
            "http://ipc.localhost; object-src 'none'; base-uri 'none'; frame-src 'none'; "
            "form-action 'none'");
}

}  // namespace
}  // namespace veltrin

/*
 * Checks the commands that open the pack folder and the site's links, down to the argument the
 * system's opener receives. The opener is replaced by a script that writes its arguments to a
 * file, and opened() waits for that file, returns its text and removes it. Error cases check two
 * texts: the Russian sentence in the answer and the system's own message in launcher.log. The
 * opener runs as a separate process, so a test has to wait for its record even after the command
 * has returned.
 */
#include "app/core_commands.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <thread>

#include "core/builtin.h"
#include "core/data_dir.h"
#include "support/recording_app.h"
#include "support/scoped_builtin.h"
#include "support/temp_dir.h"

namespace veltrin {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::ScopedEnv;
using testing::TempDir;
using testing::write_file;

// Points the built-in opener at a script that records its arguments, one per line, and the
// site at https://veltrin.test; restores both afterwards.
class OpenCommands : public ::testing::Test {
 protected:
  OpenCommands()
      : home_env_("HOME", (tmp_ / "home").string()),
        app_(std::make_shared<testing::RecordingApp>()) {
    fs::path script = tmp_ / "opener.sh";
    // The script writes to a ".part" file and then renames it. opened() polls for the final name,
    // so it finds a complete record and not one that is still being written.
    write_file(script, "#!/bin/sh\nprintf '%s\\n' \"$@\" >> \"" + record().string() +
                           ".part\"\nmv \"" + record().string() + ".part\" \"" + record().string() +
                           "\"\n");
    ::chmod(script.c_str(), 0755);
    // Set last, since it needs the script's path. A test can lay another ScopedBuiltin over it,
    // for instance to name an opener that does not exist.
    builtin_.emplace(
        nlohmann::json{{"opener", script.string()}, {"web_base_url", "https://veltrin.test"}});
  }

  fs::path record() const { return tmp_ / "opened"; }
  // The arguments of the opener's run, or "" when it did not run within `wait`.
  std::string opened(std::chrono::milliseconds wait = std::chrono::seconds(60)) {
    // A steady clock, so that a change of the system time cannot shorten or stretch the wait. The
    // long default costs nothing when the opener runs, as the loop ends as soon as the record
    // appears.
    auto deadline = std::chrono::steady_clock::now() + wait;
    while (!fs::exists(record()) && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (!fs::exists(record())) return "";
    std::string text = read_file(record());
    // Removing the record arms the next call: left in place, it would be returned again as if the
    // opener had run twice.
    fs::remove(record());
    return text;
  }

  TempDir tmp_;
  ScopedEnv home_env_;
  std::optional<testing::ScopedBuiltin> builtin_;
  AppHandlePtr app_;
};

TEST_F(OpenCommands, OpenDataCreatesAndOpensThePackFolder) {
  // The first round has to create the folder, the second finds it already there and must succeed
  // just the same.
  for (int i = 0; i < 2; ++i) {
    auto answer = open_data_command(app_);
    ASSERT_TRUE(answer.ok()) << answer.error().message;
    EXPECT_EQ(*answer, (json{{"ok", true}}));
    EXPECT_EQ(opened(), (data_dir() / "instances/tfg").string() + "\n");
    EXPECT_TRUE(fs::is_directory(data_dir() / "instances/tfg"));
  }
}

// The player reads Russian; the system's text is in the log.
TEST_F(OpenCommands, OpenDataRefusalsAreRussianWithTheSystemTextLogged) {
  // A plain file in the place of the parent folder makes creating "instances/tfg" fail with
  // ENOTDIR, which is error 20.
  write_file(data_dir() / "instances", "a file where the folder should be");
  auto answer = open_data_command(app_);
  ASSERT_FALSE(answer.ok());
  EXPECT_EQ(answer.error().message, "Не удалось создать папку сборки: на месте папки стоит файл");
  // A short wait, as here no run is expected and the full time would pass on every success.
  EXPECT_EQ(opened(std::chrono::milliseconds(200)), "");
  EXPECT_NE(read_file(data_dir() / "launcher.log").find("Not a directory (os error 20)"),
            std::string::npos);

  // With the obstacle gone the folder can be made, so the second refusal comes from the opener
  // alone.
  fs::remove(data_dir() / "instances");
  testing::ScopedBuiltin missing(nlohmann::json{{"opener", (tmp_ / "missing").string()}});
  answer = open_data_command(app_);
  ASSERT_FALSE(answer.ok());
  EXPECT_EQ(answer.error().message, "Не удалось открыть папку: программа не найдена");
  EXPECT_TRUE(fs::is_directory(data_dir() / "instances/tfg"));  // the folder stays
  EXPECT_NE(read_file(data_dir() / "launcher.log")
                .find((tmp_ / "missing").string() + ": No such file or directory (os error 2)"),
            std::string::npos);
}

TEST_F(OpenCommands, OpenSiteOpensOnlyTheSitesOwnLinks) {
  struct Accepted {
    const char* url;
    const char* opened;
  } accepted[] = {
      {"https://veltrin.test/register.php", "https://veltrin.test/register.php"},
      {"https://www.veltrin.test/", "https://www.veltrin.test/"},
      {"https://VELTRIN.Test/a", "https://veltrin.test/a"},
      {" https://veltrin.test:443/a?q=1#top ", "https://veltrin.test/a?q=1#top"},
  };
  for (const auto& c : accepted) {
    auto answer = open_site_command(c.url);
    ASSERT_TRUE(answer.ok()) << c.url << ": " << answer.error().message;
    EXPECT_TRUE(answer->is_null());
    EXPECT_EQ(opened(), std::string(c.opened) + "\n");
  }
  for (const char* url :
       {"http://veltrin.test/", "https://veltrin.test:8443/", "https://user:pw@veltrin.test/",
        "https://user@veltrin.test/", "https://evil.test/", "https://a.veltrin.test/",
        "https://www.www.veltrin.test/", "https://veltrin.test./",
        "https://veltrin.test.evil.test/", "https://xveltrin.test/", "https://127.0.0.1/",
        "https://[::1]/", "", "/register.php", "register.php", "javascript:alert(1)",
        "file:///etc/passwd"}) {
    auto answer = open_site_command(url);
    ASSERT_FALSE(answer.ok()) << url;
    EXPECT_EQ(answer.error().message, "Можно открыть только сайт https://veltrin.test") << url;
  }
  // One check after the loop is enough: a run caused by any of the links would have left a record
  // behind.
  EXPECT_EQ(opened(std::chrono::milliseconds(200)), "");
}

// A demo or test build's web service names a port: links to the site carry it, and that port
// only is accepted.
TEST_F(OpenCommands, OpenSiteWithAPortInTheSiteAddress) {
  // Covers the fixture's site address for this test but names no opener, and the recording script
  // is still the one that runs.
  testing::ScopedBuiltin demo(nlohmann::json{{"web_base_url", "https://127.0.0.1:47443"}});
  auto answer = open_site_command("https://127.0.0.1:47443/register.php");
  ASSERT_TRUE(answer.ok()) << answer.error().message;
  EXPECT_EQ(opened(), "https://127.0.0.1:47443/register.php\n");
  // A missing port means 443 for https, so the first and third links differ from the site by port
  // alone. "localhost" is refused as well: hosts are compared by name, not by where they lead.
  for (const char* url : {"https://127.0.0.1/register.php", "https://127.0.0.1:47444/register.php",
                          "https://127.0.0.1:443/register.php", "https://localhost:47443/"}) {
    answer = open_site_command(url);
    ASSERT_FALSE(answer.ok()) << url;
    // The sentence names the site without its port, although the port takes part in the
    // comparison.
    EXPECT_EQ(answer.error().message, "Можно открыть только сайт https://127.0.0.1") << url;
  }
  EXPECT_EQ(opened(std::chrono::milliseconds(200)), "");
}

TEST_F(OpenCommands, OpenerThatCannotStartIsRefusedInRussianWithTheSystemTextLogged) {
  testing::ScopedBuiltin missing(nlohmann::json{{"opener", (tmp_ / "missing").string()}});
  auto answer = open_site_command("https://veltrin.test/");
  ASSERT_FALSE(answer.ok());
  EXPECT_EQ(answer.error().message, "Не удалось открыть сайт: программа не найдена");
  // The log line begins with the command's name and gives the opener's full path, details that the
  // player's sentence leaves out.
  EXPECT_NE(read_file(data_dir() / "launcher.log")
                .find("open_site: " + (tmp_ / "missing").string() +
                      ": No such file or directory (os error 2)"),
            std::string::npos);
}

}  // namespace
}  // namespace veltrin

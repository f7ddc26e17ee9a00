/*
 * Checks the update helper from its argument checks up to whole runs, which are judged by their
 * exit code and the exact messages left in update.log. The fixture points the helper at a data
 * folder inside a temporary one, and log_messages reads the log back from there. In these runs 2
 * means the job was rejected, and 1 that it was accepted but failed later. The expected texts are
 * those of a system other than Windows, where a run stops at the latest when it should start a
 * program.
 */
#include "update/update_helper.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <regex>
#include <sstream>

#include "support/fake_clock.h"
#include "support/temp_dir.h"

namespace veltrin {
namespace {

using testing::ScopedEnv;
using testing::TempDir;

// The messages of "update.log", time stamps checked and stripped.
std::vector<std::string> log_messages(const std::filesystem::path& data) {
  // A missing log gives an empty list, because read_file returns an empty string then; callers
  // therefore assert the count before they index.
  std::vector<std::string> out;
  std::istringstream in(testing::read_file(data / "update.log"));
  static const std::regex line(R"(\[unix-[0-9]+\] (.*))");
  for (std::string l; std::getline(in, l);) {
    std::smatch m;
    // ASSERT_TRUE cannot be used in a function that returns a value. After a mismatch m[1] is
    // empty, so the line still counts in the result.
    EXPECT_TRUE(std::regex_match(l, m, line)) << l;
    out.push_back(m[1]);
  }
  return out;
}

// Trimming covers the no-break space (bytes C2 A0) too; its literal is split because the hex
// escape would otherwise swallow the digits 42. The largest uint32_t, 4294967295, passes and one
// more fails.
TEST(ParsePidArg, AcceptsTrimmedDecimalWithOptionalPlus) {
  struct Case {
    const char* text;
    std::optional<uint32_t> pid;
  } cases[] = {
      {"42", 42},
      {" 42\t", 42},
      {"+42", 42},
      {"\xC2\xA0"
       "42",
       42},
      {"0", 0u},
      {"4294967295", 4294967295u},
      {"-42", {}},
      {"+", {}},
      {"", {}},
      {"  ", {}},
      {"4294967296", {}},
      {"4x", {}},
      {"++1", {}},
      {"x", {}},
      {"99999999999999999999999", {}},
  };
  for (const auto& c : cases) {
    auto r = parse_pid_arg(c.text);
    // Tests whether a value is expected, not whether it is nonzero, so the case "0" takes this
    // branch.
    if (c.pid) {
      ASSERT_TRUE(r.ok()) << c.text;
      EXPECT_EQ(*r, *c.pid) << c.text;
    } else {
      ASSERT_FALSE(r.ok()) << c.text;
      // The message quotes the argument untrimmed: for two blanks it ends in those two blanks.
      EXPECT_EQ(r.error().message, std::string("некорректный PID: ") + c.text);
    }
  }
}

// The order of the checks shows in the messages: "/a/b.exe/.." breaks two rules and must get the
// .exe complaint, not the one about '..'. "/a/.exe" fails because a name that merely starts with a
// dot has no extension.
TEST(CheckHelperPathArg, AbsoluteExeWithoutDotDot) {
  struct Case {
    const char* path;
    // Empty when the path is accepted.
    const char* rejection;
  } cases[] = {
      {"/a/b.exe", ""},
      {"/a/B.EXE", ""},
      {"/a/./b.exe//", ""},
      {"update.exe", "src: нужен абсолютный путь"},
      {"", "src: нужен абсолютный путь"},
      {"/a/b.exe.bak", "src: допускается только .exe"},
      {"/a/.exe", "src: допускается только .exe"},
      {"/a/b", "src: допускается только .exe"},
      {"/", "src: допускается только .exe"},
      {"/a/b.exe/..", "src: допускается только .exe"},
      {"/a/../b.exe", "src: путь не должен содержать '..'"},
  };
  for (const auto& c : cases) {
    const Status checked = check_helper_path_arg(c.path, "src");
    EXPECT_EQ(checked ? std::string() : checked.error().message, c.rejection) << c.path;
  }
}

// The folder itself counts as inside. "VeltrinX" shares the leading text but is another component,
// and a path that climbs out with '..' is outside although it begins with the folder.
TEST(IsInsideDataDir, ExactPrefixByWholeComponents) {
  std::filesystem::path data = "/home/p/Library/Application Support/Veltrin/";
  EXPECT_TRUE(is_inside_data_dir("/home/p/Library/Application Support/Veltrin/u.exe", data));
  EXPECT_TRUE(is_inside_data_dir("/home/p/Library/Application Support/Veltrin", data));
  EXPECT_FALSE(is_inside_data_dir("/home/p/Library/Application Support/VeltrinX/u.exe", data));
  EXPECT_FALSE(is_inside_data_dir("/home/p/Library/Application Support/veltrin/u.exe", data));
  EXPECT_FALSE(is_inside_data_dir("/home/p/Library/Application Support/Veltrin/../u.exe", data));
  EXPECT_FALSE(is_inside_data_dir("/home/p", data));
  // The byte FF is not valid UTF-8 and comes out as U+FFFD, bytes EF BF BD.
  EXPECT_EQ(to_backslash_path("/a/b\xff"), "\\a\\b\xEF\xBF\xBD");
}

TEST(IsWindowsSystemPath, WindirPrefixInAnyCaseOrSystemFolders) {
  {
    // Without WINDIR the fixed Windows folder names must still be found. Each block ends its
    // ScopedEnv before the next one sets the variable again.
    ScopedEnv windir("WINDIR", std::nullopt);
    EXPECT_FALSE(is_windows_system_path("/usr/bin/x.exe"));
    EXPECT_TRUE(is_windows_system_path("c:\\WINDOWS\\x.exe"));
    EXPECT_TRUE(is_windows_system_path("/d\\Windows\\System32\\x.exe"));
  }
  {
    ScopedEnv windir("WINDIR", "/opt/Win");
    EXPECT_TRUE(is_windows_system_path("/OPT/win/app/x.exe"));
    EXPECT_FALSE(is_windows_system_path("/opt/x.exe"));
  }
  {
    ScopedEnv windir("WINDIR", "");
    EXPECT_TRUE(is_windows_system_path("/anything.exe"));
  }
}

TEST(HelperJobDebugText, QuotesAndEscapesPaths) {
  HelperJob job{HelperJob::Kind::kUpdate, 7, "/a\"b\\c\td\x01\n", "/x\r"};
  EXPECT_EQ(helper_job_debug_text(job),
            "Update { src: \"/a\\\"b\\\\c\\td\\u{1}\\n\", dst: \"/x\\r\", pid: 7 }");
  job.kind = HelperJob::Kind::kInstaller;
  job.first = "/s.exe";
  EXPECT_EQ(helper_job_debug_text(job),
            "Installer { setup: \"/s.exe\", installed: \"/x\\r\", pid: 7 }");
}

class RunUpdateHelper : public ::testing::Test {
 protected:
  // WINDIR is unset so that the machine's own value cannot change the path checks. The data folder
  // is only named here, not created; tests that put files there make it first.
  RunUpdateHelper() : windir_("WINDIR", std::nullopt) { env_.data_folder = tmp_ / "data"; }
  int run(HelperJob::Kind kind, const std::string& first, const std::string& second) {
    return run_update_helper(HelperJob{kind, 31, first, second}, env_);
  }
  std::string in_data(const std::string& name) { return (env_.data_folder / name).string(); }

  ScopedEnv windir_;
  TempDir tmp_;
  UpdateHelperEnv env_;
  testing::FakeClock clock_;  // the copy retries' pauses return at once and are recorded
};

TEST_F(RunUpdateHelper, RejectionsEndWithTwo) {
  using K = HelperJob::Kind;
  // The sources in the data folder do not exist, so those rejections must come from the path text,
  // before the helper looks for the file. The leading slash in "/mnt\\windows\\SysWOW64\\v.exe"
  // gets it past the absolute path check, and its backslashes then match a Windows folder.
  struct Case {
    K kind;
    std::string first, second, rejection;
  } cases[] = {
      {K::kUpdate, "new.exe", "/opt/v.exe", "src: нужен абсолютный путь"},
      {K::kUpdate, in_data("n.exe"), "/opt/v.bin", "dst: допускается только .exe"},
      {K::kUpdate, "/elsewhere/n.exe", "/opt/v.exe",
       "src: файл обновления должен быть в папке данных лаунчера"},
      {K::kUpdate, in_data("n.exe"), "/mnt\\windows\\SysWOW64\\v.exe",
       "dst: нельзя перезаписывать системные файлы Windows"},
      {K::kInstaller, "/elsewhere/s.exe", "/opt/v.exe",
       "setup: установщик должен быть в папке данных лаунчера"},
      {K::kInstaller, in_data("s.exe"), "/c:\\Windows\\System32\\v.exe",
       "installed: нельзя запускать из системных папок Windows"},
      {K::kInstaller, in_data("s.exe"), "/opt/../v.exe",
       "installed: путь не должен содержать '..'"},
  };
  for (const auto& c : cases) {
    // Drops the log of the previous case; the log is appended to, so the count of two would fail
    // from the second case on.
    std::filesystem::remove_all(env_.data_folder);
    EXPECT_EQ(run(c.kind, c.first, c.second), 2) << c.rejection;
    auto lines = log_messages(env_.data_folder);
    ASSERT_EQ(lines.size(), 2u) << c.rejection;
    // The start line comes before the checks, so a rejected job is logged in full too.
    EXPECT_EQ(lines[0], "helper start job=" +
                            helper_job_debug_text(HelperJob{c.kind, 31, c.first, c.second}));
    EXPECT_EQ(lines[1], "helper rejected: " + c.rejection);
  }
}

TEST_F(RunUpdateHelper, CopiesTheUpdateThenFailsForWantOfWindows) {
  std::filesystem::create_directories(env_.data_folder);
  std::string src = in_data("new.exe");
  testing::write_file(src, "abc");
  // An unusual mode, so that finding 0750 on the copy shows it came from the source and not from a
  // default.
  chmod(src.c_str(), 0750);
  // Nothing creates app/bin here; the helper has to make the folders itself.
  std::string dst = (tmp_ / "app/bin/v.exe").string();

  EXPECT_EQ(run(HelperJob::Kind::kUpdate, src, dst), 1);
  EXPECT_EQ(testing::read_file(dst), "abc");
  struct stat st {};
  ASSERT_EQ(stat(dst.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0750u);
  auto lines = log_messages(env_.data_folder);
  ASSERT_EQ(lines.size(), 5u);
  EXPECT_EQ(lines[1], "pid 31 already gone");
  EXPECT_EQ(lines[2], "copy attempt 1/15: " + src + " -> " + dst);
  EXPECT_EQ(lines[3], "copy ok, 3 bytes");
  EXPECT_EQ(lines[4], "helper failed: запуск exe только в Windows");
  // A copy that works at the first attempt must not wait.
  EXPECT_TRUE(clock_.pauses().empty());
}

TEST_F(RunUpdateHelper, MissingSourceFailsWithoutCopying) {
  std::string src = in_data("gone.exe");
  EXPECT_EQ(run(HelperJob::Kind::kUpdate, src, "/opt/v.exe"), 1);
  auto lines = log_messages(env_.data_folder);
  // Start, pid and failure: no copy attempt is logged when the source is missing.
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[2], "helper failed: нет файла обновления: " + src);
}

TEST_F(RunUpdateHelper, GivesUpAfterFifteenFailedCopies) {
  std::filesystem::create_directories(env_.data_folder);
  std::string src = in_data("new.exe");
  testing::write_file(src, "abc");
  testing::write_file(tmp_ / "blocker", "");  // a file where the destination's folder should be
  std::string dst = (tmp_ / "blocker/v.exe").string();

  EXPECT_EQ(run(HelperJob::Kind::kUpdate, src, dst), 1);
  auto lines = log_messages(env_.data_folder);
  // Two opening lines, two for each of the 15 attempts and the final one make 33. Attempt 15
  // starts after 2 + 14 * 2 = 30 lines, hence index 2 + 28.
  ASSERT_EQ(lines.size(), 2u + 30u + 1u);
  EXPECT_EQ(lines[2 + 28], "copy attempt 15/15: " + src + " -> " + dst);
  EXPECT_EQ(lines[2 + 29], "copy failed: Not a directory");
  EXPECT_EQ(lines.back(), "helper failed: copy failed after 15 attempts: Not a directory");
  // Pauses fall between attempts, so 15 attempts give 14, with none after the last.
  EXPECT_EQ(clock_.pauses(), std::vector<long>(14, 500));
}

TEST_F(RunUpdateHelper, InstallerIsNeverRunHere) {
  std::filesystem::create_directories(env_.data_folder);
  std::string setup = in_data("setup.exe");
  testing::write_file(setup, "x");
  EXPECT_EQ(run(HelperJob::Kind::kInstaller, setup, "/opt/v.exe"), 1);
  auto lines = log_messages(env_.data_folder);
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[2], "running installer silently: " + setup);
  EXPECT_EQ(lines[3], "helper failed: установщик только в Windows");

  // The same job without its file must report the missing installer instead, so that check comes
  // before the refusal to run it. The log now holds both runs, which is why the last line is
  // compared.
  std::filesystem::remove(setup);
  EXPECT_EQ(run(HelperJob::Kind::kInstaller, setup, "/opt/v.exe"), 1);
  EXPECT_EQ(log_messages(env_.data_folder).back(), "helper failed: нет установщика: " + setup);
}

TEST(AppendUpdateLog, CreatesFolderAndKeepsMessageAsIs) {
  TempDir tmp;
  auto data = tmp / "a/b";
  // Neither a nor b exists yet.
  mode_t old = umask(022);
  append_update_log_in(data, "one\ntwo");
  // The umask belongs to the whole process, so the old one returns right after the call; 022 keeps
  // the 0644 check below independent of the caller's setting.
  umask(old);
  // log_messages would not do here: it expects a time stamp on every line, and the second line of
  // this message has none.
  EXPECT_EQ(std::regex_replace(testing::read_file(data / "update.log"),
                               std::regex(R"(^\[unix-[0-9]+\] )"), "[T] "),
            "[T] one\ntwo\n");
  struct stat st {};
  ASSERT_EQ(stat((data / "update.log").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  // A folder that cannot be made is ignored silently.
  testing::write_file(tmp / "file", "");
  append_update_log_in(tmp / "file/sub", "x");
  // A link planted at the log's name: the file it points to is never written.
  testing::write_file(tmp / "victim", "the victim's bytes");
  // The real log has to go first, since create_symlink fails on a name already taken.
  std::filesystem::remove(data / "update.log");
  std::filesystem::create_symlink(tmp / "victim", data / "update.log");
  append_update_log_in(data, "lost");
  EXPECT_EQ(testing::read_file(tmp / "victim"), "the victim's bytes");
}

}  // namespace
}  // namespace veltrin

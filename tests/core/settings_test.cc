/*
 * Exercises loading, saving and updating of settings.json with real files under a temporary HOME,
 * and checks the bytes and modes left on disk, the backup, the set-aside copies, the log and the
 * notice text. The fixture resets the shared state before and after its tests, and a test that
 * models a restart resets it again midway. A load moves a damaged file aside and may restore the
 * backup, while a save refuses to replace a damaged file, so the order of the two decides what is
 * left. The last test runs outside the fixture and covers resave_settings_with_session().
 */
#include "core/settings.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <thread>
#include <vector>

#include "core/data_dir.h"
#include "core/file_io.h"
#include "core/launcher_log.h"
#include "core/shared_state.h"
#include "install/file_tree.h"
#include "support/temp_dir.h"

namespace veltrin {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::write_file;

// Gives a test its own data folder. Members are built in declaration order, so home_ exists before
// env_ points HOME at it, and both are ready when SetUp() calls data_dir(). They are destroyed in
// reverse, so HOME stops pointing at the folder before the folder goes.
class SettingsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    reset_shared_state_for_tests();
    dir_ = data_dir();
    fs::create_directories(dir_);
  }
  void TearDown() override { reset_shared_state_for_tests(); }

  fs::path file(const std::string& name = "settings.json") const { return dir_ / name; }
  std::string log() const { return read_file(file("launcher.log")); }
  // Lists one level of dir_ by name. The directory iterator gives no fixed order, so the names are
  // sorted; tests pick entries by index and compare whole lists.
  std::vector<std::string> names_starting(const std::string& prefix) const {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir_)) {
      std::string n = e.path().filename().string();
      // A search from position 0 backwards can match only at the start, so this is a "starts with"
      // test.
      if (n.rfind(prefix, 0) == 0) names.push_back(n);
    }
    std::sort(names.begin(), names.end());
    return names;
  }
  std::vector<std::string> corrupt_files() const {
    return names_starting("settings.json.corrupt-");
  }
  // Temporary files of saves (none may stay behind) and anything planted at their old name.
  std::vector<std::string> temporary_files() const { return names_starting("settings.json.tmp"); }
  // Returns the permission bits alone; the mask drops the file type. stat() follows links, so for
  // a link this is the mode of its target.
  static unsigned mode_of(const fs::path& p) {
    struct stat st {};
    EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
    return st.st_mode & 0777;
  }

  testing::TempDir home_;
  testing::ScopedEnv env_{"HOME", home_.path().string()};
  fs::path dir_;
};

// A missing file is an ordinary state, not damage: no log line and no notice, unlike the damaged
// files further down.
TEST_F(SettingsTest, MissingFileLoadsEmptySilently) {
  EXPECT_EQ(load_settings(), json::object());
  EXPECT_FALSE(fs::exists(file("launcher.log")));
  EXPECT_EQ(auth_notice_text(), "");
}

TEST_F(SettingsTest, SaveWritesSortedPrettyTextWithPrivateCopies) {
  fs::remove_all(dir_);  // the first save creates the folder
  // The text pins the format: sorted keys, two-space indent, empty containers on one line, no
  // newline at the end. 1e0 comes out as 1.0, so a floating-point number does not turn into an
  // integer on disk.
  save_settings(json::parse(R"({"b": true, "a": 1, "n": {}, "l": [], "f": 1.0, "e": 1e0})"));
  EXPECT_EQ(read_file(file()),
            "{\n  \"a\": 1,\n  \"b\": true,\n  \"e\": 1.0,\n  \"f\": 1.0,\n  \"l\": [],\n"
            "  \"n\": {}\n}");
  EXPECT_FALSE(fs::exists(file("settings.json.bak")));  // nothing to back up yet
  EXPECT_EQ(mode_of(file()), 0600u);

  // A backup with a wide mode does not keep it. A link planted at the old temporary name is
  // never written through: the file it points to keeps its bytes and its mode.
  testing::TempDir elsewhere;
  const fs::path victim = elsewhere / "victim";
  write_file(victim, "the victim's bytes");
  ::chmod(victim.c_str(), 0644);
  fs::create_symlink(victim, file("settings.json.tmp"));
  write_file(file("settings.json.bak"), "old");
  ::chmod(file("settings.json.bak").c_str(), 0666);
  const std::string first = read_file(file());
  save_settings(json{{"x", "y"}});
  EXPECT_EQ(read_file(file()), "{\n  \"x\": \"y\"\n}");
  EXPECT_EQ(read_file(file("settings.json.bak")), first);
  EXPECT_EQ(mode_of(file()), 0600u);
  EXPECT_EQ(mode_of(file("settings.json.bak")), 0600u);
  EXPECT_EQ(read_file(victim), "the victim's bytes");
  EXPECT_EQ(mode_of(victim), 0644u);
  EXPECT_TRUE(fs::is_symlink(file("settings.json.tmp")));
  // The planted link is the one name left with this prefix, so the save removed or renamed
  // whatever temporary file it used itself.
  EXPECT_EQ(temporary_files(), std::vector<std::string>{"settings.json.tmp"});
  EXPECT_EQ(auth_notice_text(), "");
  EXPECT_EQ(load_settings(), json({{"x", "y"}}));
}

TEST_F(SettingsTest, ALinkPlantedAtTheBackupNameIsReplacedNotWrittenThrough) {
  // The backup holds the old settings, tokens included: a link at its name must not carry them
  // to the file it points to.
  save_settings(json{{"access_token", "SECRET"}});
  testing::TempDir elsewhere;
  const fs::path victim = elsewhere / "victim";
  write_file(victim, "the victim's bytes");
  ::chmod(victim.c_str(), 0644);
  fs::create_symlink(victim, file("settings.json.bak"));
  const std::string old_text = read_file(file());
  save_settings(json{{"access_token", "SECRET"}, {"u", 1}});
  EXPECT_EQ(read_file(victim), "the victim's bytes");
  EXPECT_EQ(mode_of(victim), 0644u);
  // symlink_status() looks at the name itself. A plain is_regular_file() on the path would follow
  // the link and pass even if the link were still there.
  EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(file("settings.json.bak"))));
  EXPECT_EQ(mode_of(file("settings.json.bak")), 0600u);
  EXPECT_EQ(read_file(file("settings.json.bak")), old_text);
  // The backup is checked for leftovers under a prefix of its own, which temporary_files() does
  // not cover.
  EXPECT_EQ(names_starting("settings.json.bak.tmp-"), std::vector<std::string>{});
}

TEST_F(SettingsTest, NumbersKeepTheirIntegerKindThroughARoundTrip) {
  write_file(file(), R"({"a": 1, "b": 1.0, "c": 1e0, "d": -0})");
  Settings s = load_settings();
  EXPECT_EQ(get_int(s, "a"), 1);
  // 1.0 and 1e0 parse as floating point, so get_int() gives nothing for them although their value
  // is whole.
  EXPECT_EQ(get_int(s, "b"), std::nullopt);
  EXPECT_EQ(get_int(s, "c"), std::nullopt);
  save_settings(s);
  // Had the save written 1.0 as "1", this load would see an integer and return 1.
  EXPECT_EQ(get_int(load_settings(), "b"), std::nullopt);
}

TEST_F(SettingsTest, AccessTokenIsWrittenOnlyAsANonEmptyString) {
  for (json token : {json(""), json(5), json(nullptr)}) {
    // With an unusable token nothing of the session reaches the file. The auth_enc_unreadable mark
    // belongs to the loaded settings and is dropped on saving as well, which leaves "u" alone.
    save_settings(json{{"access_token", token}, {"u", 1}, {"auth_enc_unreadable", true}});
    EXPECT_EQ(read_file(file()), "{\n  \"u\": 1\n}") << token;
  }
  save_settings(json{{"access_token", "t"}});
  EXPECT_EQ(load_settings(), json({{"access_token", "t"}}));
}

TEST_F(SettingsTest, ASaveThatEndsTheSessionLeavesNoCopyOfIt) {
  // Searches the whole data folder, so the log, the backup and any set-aside copy count too. It
  // returns names rather than a flag, so a failure shows which file still holds the secret.
  auto files_holding = [&](const std::string& secret) {
    std::vector<std::string> names;
    for (const auto& e : fs::recursive_directory_iterator(dir_)) {
      if (e.is_regular_file() && read_file(e.path()).find(secret) != std::string::npos) {
        names.push_back(e.path().filename().string());
      }
    }
    return names;
  };
  // Changes the settings the way a logout does: the client token is blanked here, the access token
  // and its encrypted form by clear_session_tokens().
  auto log_out = [] {
    update_settings([](Settings& s) {
      s["client_token"] = "";
      s["uuid"] = "";
      clear_session_tokens(s);
      return true;
    });
  };
  save_settings(json{{"username", "Steve"}, {"ram_gb", 6}});
  save_settings(json{{"username", "Steve"},
                     {"ram_gb", 6},
                     {"access_token", "SECRET-A"},
                     {"client_token", "SECRET-C"}});
  // A save that keeps the session backs the old file up byte for byte.
  const std::string logged_in = read_file(file());
  // After this save the tokens are in the backup as well as in the file, so the logout below has
  // two copies to get rid of.
  save_settings(load_settings());
  EXPECT_EQ(read_file(file("settings.json.bak")), logged_in);

  log_out();
  for (const char* secret : {"SECRET-A", "SECRET-C"}) {
    EXPECT_EQ(files_holding(secret), std::vector<std::string>{}) << secret;
  }
  // Everything else of the old file is still backed up, privately.
  EXPECT_EQ(json::parse(read_file(file("settings.json.bak"))),
            json({{"ram_gb", 6}, {"username", "Steve"}}));
  EXPECT_EQ(mode_of(file("settings.json.bak")), 0600u);

  // An encrypted token goes the same way.
  save_settings(json{{"username", "Steve"}, {"access_token_enc", "SECRET-E"}});
  // The repeat is needed: the first save leaves the encrypted token in settings.json only, the
  // second moves that text into the backup too.
  save_settings(json{{"username", "Steve"}, {"access_token_enc", "SECRET-E"}});
  log_out();
  EXPECT_EQ(files_holding("SECRET-E"), std::vector<std::string>{});
  EXPECT_EQ(mode_of(file("settings.json.bak")), 0600u);
}

TEST_F(SettingsTest, FolderInPlaceOfTheFileFailsTheSaveWithWording) {
  // A load treats a folder at this name like a missing file: empty settings and no log. The folder
  // stays in place, so the save below runs into it.
  fs::create_directories(file() / "inside");
  EXPECT_EQ(load_settings(), json::object());
  EXPECT_FALSE(fs::exists(file("launcher.log")));

  save_settings(json{{"a", 1}});
  EXPECT_EQ(auth_notice_text(), "Не удалось записать настройки: на месте файла стоит папка");
  // The log gets two lines, one with the system's error and one with the wording of the notice.
  // The notice itself carries no error number.
  EXPECT_NE(log().find("] Не удалось записать настройки: Is a directory (os error 21)\n"),
            std::string::npos);
  EXPECT_NE(
      log().find("] save_settings: Не удалось записать настройки: на месте файла стоит папка\n"),
      std::string::npos);
  EXPECT_EQ(temporary_files(), std::vector<std::string>{});
}

TEST_F(SettingsTest, UncreatableFolderIsReported) {
  // A plain file now stands where a parent of the data folder has to be, so creating the folder
  // cannot succeed.
  fs::remove_all(home_.path() / "Library");
  write_file(home_.path() / "Library", "a file");
  save_settings(json{{"a", 1}});
  EXPECT_EQ(auth_notice_text(), "Не удалось создать папку настроек: на месте папки стоит файл");
}

TEST_F(SettingsTest, UnwritableTemporaryFileFallsBackToDirectWrite) {
  // A folder in which no file can be created (for an ordinary user), holding a settings file
  // that user may write.
  write_file(file(), "{}");
  ::chmod(file().c_str(), 0600);
  // Goes from dir_ up to and including home_, because another user has to pass through every
  // folder on the path to reach the file.
  for (fs::path p = dir_; p != home_.path().parent_path(); p = p.parent_path()) {
    testing::open_to_all(p);
  }
  // Root is not bound by permission bits, so the save has to run as another user. Mode 0600 lets
  // only the owner write, hence the change of owner.
  if (::geteuid() == 0) {
    ASSERT_EQ(::chown(file().c_str(), 65534, 65534), 0);
  }
  ::chmod(dir_.c_str(), 0555);
  // Notice and file text come back joined by a bar. The expected value starts with the bar, so the
  // fallback succeeded without raising a notice.
  const std::string result = testing::as_unprivileged([&] {
    save_settings(json{{"a", 1}});
    return auth_notice_text() + "|" + read_file(file());
  });
  ::chmod(dir_.c_str(), 0755);
  EXPECT_EQ(result, "|{\n  \"a\": 1\n}");
  EXPECT_EQ(mode_of(file()), 0600u);
  EXPECT_EQ(temporary_files(), std::vector<std::string>{});

  // The direct write never goes through a link planted at "settings.json".
  const fs::path victim = dir_.parent_path() / "victim";
  // The victim is made writable for that user, so its permissions would not stop the write. Its
  // bytes survive only if the save refuses to follow the link.
  write_file(victim, "{}");
  ::chmod(victim.c_str(), 0666);
  if (::geteuid() == 0) {
    ASSERT_EQ(::chown(victim.c_str(), 65534, 65534), 0);
  }
  fs::remove(file());
  fs::create_symlink(victim, file());
  ::chmod(dir_.c_str(), 0555);
  testing::as_unprivileged([&] {
    save_settings(json{{"access_token", "secret"}});
    return std::string();
  });
  ::chmod(dir_.c_str(), 0755);
  EXPECT_EQ(read_file(victim), "{}");
  EXPECT_TRUE(fs::is_symlink(file()));
}

TEST_F(SettingsTest, DamagedFilesAreSetAsideAndReset) {
  // Columns count from 1 and the outer object is level 1. In the first deep case 11 characters
  // precede the brackets, so the 512th bracket, at 11 + 512 = 523, opens level 513; in the second
  // it is 13 + 512 = 525. There the second brace is already bad syntax, yet the depth is what gets
  // reported.
  struct Case {
    std::string content, reason;
  } cases[] = {
      {"[]", "settings.json: не объект"},
      {"\"x\"", "settings.json: не объект"},
      {"\xEF\xBB\xBF{}", "unexpected byte order mark at line 1 column 1"},
      {"{\"a\": 1} x", " at line 1 column 10"},
      {"", " at line 1 column 1"},
      {"{\"ram_gb\": 1e999}", "number out of range"},
      // Nested far beyond any real settings file: refused, never copied level by level.
      {"{\"ram_gb\": " + std::string(100'000, '[') + std::string(100'000, ']') + "}",
       "nesting deeper than 512 levels at line 1 column 523"},
      {"{\"auto_play\":" + std::string(100'000, '{') + "}",
       "nesting deeper than 512 levels at line 1 column 525"},
  };
  for (const auto& c : cases) {
    reset_shared_state_for_tests();
    // The copy set aside by the previous case would otherwise break the check below for exactly
    // one name.
    for (const auto& n : corrupt_files()) fs::remove(file(n));
    write_file(file(), c.content);

    EXPECT_EQ(load_settings(), json::object()) << c.content;
    auto names = corrupt_files();
    ASSERT_EQ(names.size(), 1u);
    EXPECT_EQ(read_file(file(names[0])), c.content);
    EXPECT_EQ(mode_of(file(names[0])), 0600u);  // it may hold a session, whatever its old mode
    EXPECT_FALSE(fs::exists(file()));
    const std::string notice = auth_notice_text();
    EXPECT_EQ(notice.rfind("Файл настроек был повреждён (", 0), 0u) << notice;
    EXPECT_NE(notice.find(c.reason + ") и отложен в " + names[0] + ". Настройки сброшены."),
              std::string::npos)
        << notice;
  }
}

// A settings file past its read cap (a login of an older build could write one) or one that cannot
// be read is damaged: set aside, the backup restored, and the next change keeps everything else.
TEST_F(SettingsTest, AFileThatCannotBeReadIsSetAsideAndTheNextChangeLosesNothing) {
  const json player = {
      {"ram_gb", 6}, {"jvm_args", "-XX:+UseZGC"}, {"username", "Steve"}, {"access_token", "tok"}};
  // The token alone is as long as the cap, so the keys and quotes around it push the file past it.
  const std::string oversize =
      json{{"access_token", std::string(kSettingsFileMaxBytes, 't')}, {"ram_gb", 6}}.dump();
  struct Case {
    const char* name;
    bool backup;
    std::function<void()> make;
    json after;  // the next start's settings after the change
    std::string notice_start;
  } cases[] = {
      {"past the cap, with a backup", true, [&] { write_file(file(), oversize); },
       json({{"ram_gb", 8},
             {"jvm_args", "-XX:+UseZGC"},
             {"username", "Steve"},
             {"access_token", "tok"}}),
       "Файл настроек был повреждён и отложен в settings.json.corrupt-"},
      {"a sparse 2 GiB file, with a backup", true,
       [&] { testing::write_sparse_file(file(), uint64_t{2} << 30); },
       json({{"ram_gb", 8},
             {"jvm_args", "-XX:+UseZGC"},
             {"username", "Steve"},
             {"access_token", "tok"}}),
       "Файл настроек был повреждён и отложен в settings.json.corrupt-"},
      {"past the cap, no backup", false, [&] { write_file(file(), oversize); },
       json({{"ram_gb", 8}}), "Файл настроек был повреждён (файл слишком большой) и отложен в "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    reset_shared_state_for_tests();
    for (const auto& n : corrupt_files()) fs::remove(file(n));
    // An earlier case leaves a backup behind, and the case without one would then restore it
    // instead of starting empty.
    fs::remove(file("settings.json.bak"));
    if (c.backup) write_file(file("settings.json.bak"), player.dump(2));
    c.make();
    // Taken before the change, since afterwards settings.json is a new file and the damaged one
    // has another name.
    const uintmax_t damaged_size = fs::file_size(file());

    // One call loads, repairs and saves. With a backup, ram_gb goes from the restored 6 to 8 and
    // the other keys survive; without one, 8 is the only key left.
    update_settings([](Settings& s) {
      s["ram_gb"] = 8;
      return true;
    });
    const std::string notice = auth_notice_text();
    EXPECT_EQ(notice.rfind(c.notice_start, 0), 0u) << notice;
    EXPECT_EQ(notice.find("(27)"), std::string::npos) << notice;  // never a bare number
    EXPECT_NE(log().find("] не удалось прочитать settings.json: File too large (os error 27)\n"),
              std::string::npos);
    // The damaged file is kept aside, whole.
    const auto names = corrupt_files();
    ASSERT_EQ(names.size(), 1u);
    // Comparing sizes is enough to show that nothing was cut off, and avoids reading 2 GiB into
    // memory.
    EXPECT_EQ(fs::file_size(file(names[0])), damaged_size);

    // Stands for a restart: the notice is cleared, so the check below proves that the second load
    // found nothing wrong.
    reset_shared_state_for_tests();
    EXPECT_EQ(load_settings(), c.after);
    EXPECT_EQ(auth_notice_text(), "");
  }
}

// Nothing is written that the next load would refuse; a file that cannot be read and cannot be
// set aside is never replaced.
TEST_F(SettingsTest, ASaveNeverWritesPastTheCapNorOverAnUnreadableFile) {
  save_settings(json{{"ram_gb", 6}});
  // Saving the same settings twice makes the backup equal to the file, so one string serves for
  // checking both.
  save_settings(json{{"ram_gb", 6}});
  const std::string kept = read_file(file());
  save_settings(json{{"ram_gb", 6}, {"jvm_args", std::string(kSettingsFileMaxBytes, 'x')}});
  EXPECT_EQ(auth_notice_text(), "Не удалось записать настройки: файл слишком большой");
  EXPECT_EQ(read_file(file()), kept);
  EXPECT_EQ(temporary_files(), std::vector<std::string>{});

  // One byte past the cap is enough to make the file unreadable for the settings code. No load
  // runs in between, so the save meets it still in place.
  testing::write_sparse_file(file(), kSettingsFileMaxBytes + 1);
  save_settings(json{{"ram_gb", 8}});
  EXPECT_EQ(fs::file_size(file()), kSettingsFileMaxBytes + 1);
  EXPECT_EQ(read_file(file("settings.json.bak")), kept);
  EXPECT_EQ(auth_notice_text(),
            "Файл настроек повреждён, не перезаписываю его. Перезапусти лаунчер.");
}

TEST_F(SettingsTest, OnlyTheNewestThreeSetAsideCopiesStay) {
  // Older copies, each holding a session; and things that only look like copies.
  for (const char* t : {"1700000300", "1700000100", "999999999", "1700000200"}) {
    // 999999999 has one digit fewer: as a number it is the oldest, as text it would sort after the
    // others. Pruning therefore has to compare numbers.
    write_file(file(std::string("settings.json.corrupt-") + t), std::string("token-") + t);
  }
  write_file(file("settings.json.corrupt-old"), "player's own");
  fs::create_directories(file("settings.json.corrupt-5") / "x");
  testing::TempDir elsewhere;
  write_file(elsewhere / "target", "linked");
  fs::create_symlink(elsewhere / "target", file("settings.json.corrupt-6"));

  write_file(file(), "{\"access_token\": \"live\"");
  ::chmod(file().c_str(), 0600);
  // The copy's name carries the time of the load in seconds, so the test brackets the load with
  // two clock readings instead of expecting one exact value.
  const int64_t before = unix_seconds(std::chrono::system_clock::now());
  EXPECT_EQ(load_settings(), json::object());
  const int64_t after = unix_seconds(std::chrono::system_clock::now());
  std::vector<std::string> names = corrupt_files();
  // The one just set aside and the two newest before it; 999999999 and 1700000100 are gone.
  ASSERT_EQ(names.size(), 6u) << ::testing::PrintToString(names);
  EXPECT_EQ(std::vector<std::string>(names.begin(), names.begin() + 2),
            (std::vector<std::string>{"settings.json.corrupt-1700000200",
                                      "settings.json.corrupt-1700000300"}));
  // The prefix "settings.json.corrupt-" is 22 characters long; what follows is the time.
  const int64_t set_aside = std::stoll(names[2].substr(22));
  EXPECT_TRUE(set_aside >= before && set_aside <= after) << names[2];
  EXPECT_EQ(read_file(file(names[2])), "{\"access_token\": \"live\"");
  EXPECT_EQ(mode_of(file(names[2])), 0600u);
  // A folder, a link and a name without a number are not copies made by a load. They do not count
  // towards the three, and they are not deleted.
  EXPECT_EQ(std::vector<std::string>(names.begin() + 3, names.end()),
            (std::vector<std::string>{"settings.json.corrupt-5", "settings.json.corrupt-6",
                                      "settings.json.corrupt-old"}));
  EXPECT_TRUE(fs::is_directory(file("settings.json.corrupt-5") / "x"));
  EXPECT_EQ(read_file(elsewhere / "target"), "linked");
  EXPECT_EQ(read_file(file("settings.json.corrupt-old")), "player's own");
}

TEST_F(SettingsTest, ParseErrorsNeverQuoteTheFile) {
  // The damage sits inside or right next to the secret, where a parser that quotes the offending
  // text would leak it.
  for (std::string text : {"{\"access_token\": SECRET}", "{\"access_token\": \"SECRET\n\"}",
                           "{\"access_token\": \"SECRET\" \"x\"}", "{\"a\": tSECRET}"}) {
    auto r = parse_settings_json(text);
    ASSERT_FALSE(r.ok()) << text;
    EXPECT_EQ(r.error().message.find("SECRET"), std::string::npos) << r.error().message;
    EXPECT_NE(r.error().message.find(" at line "), std::string::npos) << r.error().message;
  }
  EXPECT_EQ(parse_settings_json("{\n  \"a\": }").error().message.substr(0, 15), "syntax error wh");
  EXPECT_NE(parse_settings_json("{\n  \"a\": }").error().message.find(" at line 2 column 8"),
            std::string::npos);

  write_file(file(), "{\"access_token\": \"SECRET");
  load_settings();
  EXPECT_EQ(log().find("SECRET"), std::string::npos);
  EXPECT_EQ(auth_notice_text().find("SECRET"), std::string::npos);
}

TEST_F(SettingsTest, DamagedFileWithGoodBackupIsRestored) {
  write_file(file("settings.json.bak"), R"({"pack_id": "tfg", "access_token_enc": "e"})");
  write_file(file(), "{oops");
  Settings s = load_settings();
  // The mark for the unreadable token is added to the returned settings only; the restored file
  // stays byte for byte equal to the backup.
  EXPECT_EQ(s,
            json({{"pack_id", "tfg"}, {"access_token_enc", "e"}, {"auth_enc_unreadable", true}}));
  EXPECT_EQ(read_file(file()), read_file(file("settings.json.bak")));
  EXPECT_EQ(mode_of(file()), 0600u);
  auto names = corrupt_files();
  ASSERT_EQ(names.size(), 1u);
  // Past the 22-character prefix the name must consist of digits alone.
  EXPECT_EQ(names[0].find_first_not_of("0123456789", 22), std::string::npos);
  // The restore notice wins over the unreadable-session notice.
  EXPECT_EQ(auth_notice_text(), "Файл настроек был повреждён и отложен в " + names[0] +
                                    ". Восстановил резервную копию.");
}

TEST_F(SettingsTest, DamagedBackupIsReplacedOnlyBySecondSave) {
  write_file(file("settings.json.bak"), "also broken");
  write_file(file(), "broken");
  EXPECT_EQ(load_settings(), json::object());
  EXPECT_EQ(load_settings(), json::object());  // file now missing: silent
  // The first load moved the damaged file away, so this save has nothing to back up and leaves the
  // broken backup alone. The next save finds a good file and puts its text there.
  save_settings(json{{"a", 1}});
  EXPECT_EQ(read_file(file("settings.json.bak")), "also broken");
  save_settings(json{{"a", 2}});
  EXPECT_EQ(read_file(file("settings.json.bak")), "{\n  \"a\": 1\n}");
}

TEST_F(SettingsTest, SaveRefusesToReplaceADamagedFile) {
  write_file(file(), "{bad");
  // Without a load beforehand the damaged file is still in place. The save neither overwrites it
  // nor copies it to the backup, where it could push out good settings.
  save_settings(json{{"a", 1}});
  EXPECT_EQ(read_file(file()), "{bad");
  EXPECT_FALSE(fs::exists(file("settings.json.bak")));
  EXPECT_EQ(auth_notice_text(),
            "Файл настроек повреждён, не перезаписываю его. Перезапусти лаунчер.");
  EXPECT_NE(log().find("] save_settings: Файл настроек повреждён"), std::string::npos);
}

TEST_F(SettingsTest, DamagedFileThatCannotBeMovedStaysAndBlocksSaves) {
  // Every name the set-aside may take in the next seconds is a non-empty folder.
  const int64_t now = std::chrono::duration_cast<std::chrono::seconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();
  // Moving a file onto a folder fails. The range of seconds allows for the clock ticking on
  // between here and the load.
  for (int64_t t = now - 1; t <= now + 5; ++t) {
    fs::create_directories(file("settings.json.corrupt-" + std::to_string(t)) / "x");
  }
  write_file(file(), "{bad");
  EXPECT_EQ(load_settings(), json::object());
  EXPECT_EQ(read_file(file()), "{bad");
  EXPECT_EQ(auth_notice_text(),
            "Файл настроек повреждён и его нельзя перезаписать. Закрой другие программы и "
            "перезапусти лаунчер.");
  EXPECT_NE(log().find("] не удалось убрать повреждённый settings.json: "), std::string::npos);
}

TEST_F(SettingsTest, EncryptedTokenHidesTheSessionUntilALoginRemovesIt) {
  write_file(file(), R"({"access_token_enc": "abc", "access_token": "t", "username": "u"})");
  set_auth_notice_text("pending");
  Settings s = load_settings();
  // The plain token is left out too: while an encrypted one is present, the loaded settings hold
  // no usable session.
  EXPECT_EQ(s,
            json({{"access_token_enc", "abc"}, {"auth_enc_unreadable", true}, {"username", "u"}}));
  EXPECT_EQ(auth_notice_text(), "pending");  // a pending notice is not replaced
  EXPECT_NE(
      log().find("] DPAPI: не удалось расшифровать access_token_enc, сессия не удалена с диска\n"),
      std::string::npos);

  set_auth_notice_text("");
  load_settings();
  EXPECT_EQ(auth_notice_text(), "Не удалось прочитать сессию — войди снова");

  // The encrypted token goes back to disk unchanged, so a load followed by a save does not destroy
  // it. The mark is not written.
  save_settings(s);
  EXPECT_EQ(read_file(file()), "{\n  \"access_token_enc\": \"abc\",\n  \"username\": \"u\"\n}");

  // A login stores the new session and drops the encrypted token, so the next load keeps it.
  update_settings([](Settings& v) {
    v["access_token"] = "new";
    remove_encrypted_token(v);
    return true;
  });
  EXPECT_EQ(load_settings(), json({{"access_token", "new"}, {"username", "u"}}));

  Settings logout = load_settings();
  // Puts the encrypted token back to show the difference: clearing removes that key entirely, but
  // keeps access_token as an empty string.
  logout["access_token_enc"] = "x";
  clear_session_tokens(logout);
  EXPECT_EQ(logout, json({{"access_token", ""}, {"username", "u"}}));
  // Settings that are not an object must pass through both helpers unchanged, since an array has
  // no keys to set or remove.
  Settings other = json::array();
  clear_session_tokens(other);
  mark_encrypted_token_unreadable(other);
  EXPECT_EQ(other, json::array());
}

TEST_F(SettingsTest, ConcurrentUpdatesOfDifferentKeysLoseNothing) {
  constexpr int kThreads = 8, kRounds = 25;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t] {
      for (int r = 1; r <= kRounds; ++r) {
        // If loading and saving were separate steps, two threads could read the same state and the
        // later save would drop the other's key. All 8 keys ending at 25 shows that the whole
        // read, change and write is one step.
        update_settings([&](Settings& s) {
          s["k" + std::to_string(t)] = r;
          return true;
        });
      }
    });
  }
  for (auto& th : threads) th.join();
  Settings s = load_settings();
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(s["k" + std::to_string(t)], kRounds) << t;
  EXPECT_EQ(auth_notice_text(), "");
  EXPECT_EQ(temporary_files(), std::vector<std::string>{});

  // A change that declines to save leaves the file alone.
  const std::string before = read_file(file());
  // The callback has already changed its copy when it returns false; that change must be thrown
  // away.
  update_settings([](Settings& v) {
    v["k0"] = -1;
    return false;
  });
  EXPECT_EQ(read_file(file()), before);
}

TEST(ResaveSettingsWithSession, OnlyForANonEmptyAccessTokenString) {
  testing::TempDir tmp;
  testing::ScopedEnv home("HOME", tmp.path().string());
  // Has to come after the HOME override, because data_dir() depends on it.
  auto file = data_dir() / "settings.json";
  std::filesystem::create_directories(data_dir());
  // A single space counts as a token, since only the empty string is refused.
  struct Case {
    const char* content;
    bool resaved;
  } cases[] = {
      {R"({"b":1,"access_token":" "})", true}, {R"({"b":1,"access_token":""})", false},
      {R"({"b":1,"access_token":5})", false},  {R"(["access_token"])", false},
      {R"({"access_token":"t",)", false},  // not JSON: left for load_settings to deal with later
  };
  for (const auto& c : cases) {
    std::filesystem::remove_all(data_dir());
    std::filesystem::create_directories(data_dir());
    testing::write_file(file, c.content);
    resave_settings_with_session();
    if (c.resaved) {
      // Sorted keys and the indent prove that the file was written anew; in the other cases the
      // compact text must be untouched.
      EXPECT_EQ(testing::read_file(file), "{\n  \"access_token\": \" \",\n  \"b\": 1\n}");
    } else {
      EXPECT_EQ(testing::read_file(file), c.content);
    }
    // Nothing set aside, nothing backed up unless saved.
    size_t files = 0;
    for (auto& e : std::filesystem::directory_iterator(data_dir())) files += e.is_regular_file();
    // Two files are settings.json and its backup; one is settings.json alone.
    EXPECT_EQ(files, c.resaved ? 2u : 1u) << c.content;
  }
}

}  // namespace
}  // namespace veltrin

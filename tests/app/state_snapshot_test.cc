/*
 * Checks the JSON object that launcher_state_snapshot builds for the page from three sources:
 * files below a temporary HOME, a configuration handed over through a callback, and state shared
 * by the whole process. A test prepares these sources, takes a snapshot and compares its fields.
 * Shared state outlives a single test, so the fixture resets it before and after each one. Beyond
 * the values, the tests hold the set of keys fixed, limit how often the configuration and each
 * pack's metadata are read, and keep the page's fixtures in step with the real snapshot.
 */
#include "app/state_snapshot.h"

#include <gtest/gtest.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <set>

#include "app/settings_command.h"
#include "core/data_dir.h"
#include "core/settings.h"
#include "core/shared_state.h"
#include "platform/memory.h"
#include "support/temp_dir.h"

namespace veltrin {
namespace {

namespace fs = std::filesystem;
using testing::ScopedEnv;
using testing::TempDir;
using testing::write_file;

// Sorted, as the JSON object writes its keys. The comparison is of whole lists, so an added, lost
// or renamed key fails; a change here also has to reach the page's fixture files.
const std::vector<std::string> kStateKeys = {"auth_notice",
                                             "auth_unreadable",
                                             "auto_join",
                                             "auto_play",
                                             "brand",
                                             "fullscreen",
                                             "game_running",
                                             "image",
                                             "installed_build",
                                             "installed_version",
                                             "java_choices",
                                             "java_path",
                                             "jvm_args",
                                             "launcher_version",
                                             "logged_in",
                                             "max_ram",
                                             "min_ram",
                                             "minecraft_version",
                                             "minimize_on_play",
                                             "news",
                                             "news_error",
                                             "news_items",
                                             "ok",
                                             "pack_build",
                                             "pack_checking",
                                             "pack_downgrade",
                                             "pack_id",
                                             "pack_name",
                                             "pack_update",
                                             "pack_version",
                                             "packs",
                                             "packs_known",
                                             "ram_gb",
                                             "ready",
                                             "ready_count",
                                             "server_ip",
                                             "server_port",
                                             "site_url",
                                             "skin_url",
                                             "total_ram",
                                             "update",
                                             "username",
                                             "uuid"};

// Parses the dumped text again and collects keys through the parser's callback. Keys of the
// outermost object are reported at depth 1 and those of nested objects deeper, so the fields of a
// pack or a news item are not mixed in.
std::vector<std::string> keys_in_text_order(const json& state) {
  // The serialised text is what the page receives: its top-level keys, in order.
  std::vector<std::string> keys;
  json::parser_callback_t cb = [&](int depth, json::parse_event_t event, json& parsed) {
    if (depth == 1 && event == json::parse_event_t::key) keys.push_back(parsed);
    // Returning true keeps the value; false would drop it from the parsed result.
    return true;
  };
  json parsed_again = json::parse(state.dump(), cb);
  EXPECT_TRUE(parsed_again.is_object());
  return keys;
}

// A data folder below a temporary HOME, a catalogue of our own and fresh shared state.
class Snapshot : public ::testing::Test {
 protected:
  // JAVA_HOME is removed so that a runtime named by the machine's environment does not slip into
  // java_choices; the one test that needs it sets it again.
  Snapshot() : home_env_("HOME", home_.path().string()), java_home_env_("JAVA_HOME", std::nullopt) {
    reset_shared_state_for_tests();
    // Starts from the built-in configuration and replaces just the site and the packs, so other
    // fields, such as the server address, keep their real values.
    config_ = embedded_launcher_config();
    // Ends in a slash on purpose: the snapshot must report it without one, and the skin link must
    // not get two.
    config_["site_url"] = "https://site.test/";
    // tfg comes first and is the selected pack when the settings name none. It gives no image and
    // no Minecraft version, so its list entry shows the defaults.
    config_["packs"] = json::array({
        {{"id", "tfg"},
         {"name", "TFG"},
         {"version", "0.14"},
         {"build", 4},
         {"category", "Техно"},
         {"news", "Сборка"}},
        {{"id", "hidden"}, {"name", "Hidden"}, {"visible", false}},
        {{"id", "texty"}, {"name", "Texty"}, {"visible", "yes"}, {"image", "assets/t.jpg"}},
    });
  }
  // The body runs before the members are destroyed, so HOME still points at the temporary folder
  // during the reset.
  ~Snapshot() override { reset_shared_state_for_tests(); }

  json snapshot() {
    // The callback copies config_ when it is called, so a test can edit config_ between two
    // snapshots.
    return launcher_state_snapshot([this] { return config_; });
  }
  fs::path data() const { return data_dir(); }
  fs::path instance() const { return data() / "instances/tfg"; }
  fs::path runtime_java() const {
    return data() / "minecraft/runtime/temurin-17-x64/jdk-17/bin/java";
  }

  // Writes the whole file, so keys from an earlier call do not carry over.
  void settings(const json& s) { write_file(data() / "settings.json", s.dump()); }

  // The game's version document, Forge profile, downloaded Java 17, twelve mods and the given
  // pack-meta.json.
  void install(int build, const char* layout = "5") {
    write_file(data() / "minecraft/versions/1.20.1/1.20.1.json", R"({"id":"1.20.1"})");
    write_file(data() / "minecraft/versions/1.20.1/1.20.1.jar", "jar");
    write_file(data() / "minecraft/versions/1.20.1-forge-47.4.13/1.20.1-forge-47.4.13.json",
               R"({"id":"1.20.1-forge-47.4.13"})");
    // A shell script in place of a real Java. It prints its version line to stderr, where java
    // -version prints it too, and needs the execute permission set next to be runnable.
    write_file(runtime_java(), "#!/bin/sh\necho 'openjdk version \"17.0.9\"' >&2\n");
    ::chmod(runtime_java().c_str(), 0755);
    for (int i = 0; i < 12; ++i) write_file(instance() / "mods" / (std::to_string(i) + ".jar"), "");
    // Build and layout are the parts that tests vary; the version stays at the catalogue's 0.14. A
    // second call overwrites the file, so one test can step through several installed builds.
    write_file(instance() / "pack-meta.json", json{{"installed_version", "0.14"},
                                                   {"build", build},
                                                   {"layout", layout},
                                                   {"minecraft", "1.20.1"},
                                                   {"forge", "47.4.13"}}
                                                  .dump());
  }

  // Comes first because the guard after it needs its path at construction; in reverse order of
  // destruction the guards go first and the folder last.
  TempDir home_;
  ScopedEnv home_env_;
  ScopedEnv java_home_env_;
  json config_;
};

TEST_F(Snapshot, LoggedOutFreshDataFolder) {
  json s = snapshot();
  EXPECT_EQ(keys_in_text_order(s), kStateKeys);
  // The detected size may be zero or negative when it is not known, and is then reported as 0. In
  // that case max_ram falls back to 8; with 16 GB both max_ram and total_ram are 16.
  int64_t total = std::max<int64_t>(detect_total_ram_gb(), 0);
  // With nothing installed, update is true while pack_update stays false: the pack has to be
  // fetched, but there is no older copy to replace. packs_known is false because no feed has been
  // loaded.
  const json expected = {{"ok", true},
                         {"brand", "Veltrin"},
                         {"news", "Сборка"},
                         {"news_items", json::array()},
                         {"news_error", ""},
                         {"pack_id", "tfg"},
                         {"pack_name", "TFG"},
                         {"image", "assets/banner.jpg"},
                         {"ready_count", 0},
                         {"username", ""},
                         {"logged_in", false},
                         {"auth_unreadable", false},
                         {"game_running", false},
                         {"uuid", ""},
                         {"site_url", "https://site.test"},
                         {"skin_url", ""},
                         {"min_ram", 4},
                         {"max_ram", total > 0 ? total : 8},
                         {"total_ram", total},
                         {"ready", false},
                         {"update", true},
                         {"pack_update", false},
                         {"pack_checking", false},
                         {"pack_downgrade", false},
                         {"packs_known", false},
                         {"pack_build", 4},
                         {"installed_version", ""},
                         {"installed_build", 0},
                         {"pack_version", "0.14"},
                         {"minecraft_version", "1.20.1"},
                         {"jvm_args", ""},
                         {"java_path", ""},
                         {"fullscreen", false},
                         {"auto_play", false},
                         {"minimize_on_play", false},
                         {"launcher_version", "1.0.9"},
                         {"server_port", 25784},
                         {"auto_join", false},
                         {"auth_notice", ""}};
  // Compared one key at a time so that a failure names the key instead of printing two whole
  // states.
  for (const auto& [key, value] : expected.items()) EXPECT_EQ(s[key], value) << key;
  EXPECT_EQ(s["server_ip"], config_["server_ip"]);

  // Hidden packs are left out; a "visible" that is no boolean still lists the pack.
  ASSERT_EQ(s["packs"].size(), 2u);
  // The whole entry is compared, so a field added to the pack list has to be added here as well.
  EXPECT_EQ(s["packs"][0], (json{{"id", "tfg"},
                                 {"name", "TFG"},
                                 {"version", "0.14"},
                                 {"minecraft_version", "1.20.1"},
                                 {"category", "Техно"},
                                 {"image", "assets/banner.jpg"},
                                 {"news", "Сборка"},
                                 {"ready", false},
                                 {"installed_version", ""}}));
  EXPECT_EQ(s["packs"][1]["id"], "texty");
  EXPECT_EQ(s["packs"][1]["image"], "assets/t.jpg");

  // The machine's runtimes, each once, labelled with its version and short path; no
  // downloaded runtime. Debian's JDK is also reached through java-1.17.0-openjdk-amd64.
  ASSERT_TRUE(s["java_choices"].is_array());
  // Counts matches, because merely finding the path would not reveal that it was listed twice.
  int real = 0;
  for (const auto& c : s["java_choices"]) {
    real += c["path"] == "/usr/lib/jvm/java-17-openjdk-amd64/bin/java";
    EXPECT_NE(c["path"], "/usr/lib/jvm/java-1.17.0-openjdk-amd64/bin/java");
    if (c["path"] == "/usr/lib/jvm/java-17-openjdk-amd64/bin/java") {
      // The label takes the last two folders above bin/java:
      // /usr/lib/jvm/java-17-openjdk-amd64/bin/java gives jvm/java-17-openjdk-amd64.
      EXPECT_EQ(c["label"], "Java 17 — …/jvm/java-17-openjdk-amd64");
    }
  }
  EXPECT_EQ(real, 1);

  // Nothing changed: the next snapshot is equal, and nothing was written.
  EXPECT_EQ(snapshot(), s);
  // Building a snapshot must not create the settings file as a side effect.
  EXPECT_FALSE(fs::exists(data() / "settings.json"));
}

TEST_F(Snapshot, AccountStates) {
  // Logged in: the name trimmed and cut to 16 characters, inserted into the skin link as is.
  settings({{"username", "  Очень длинное имя игрока "},
            {"access_token", " tok "},
            {"uuid", "u-1"},
            {"auto_join", "true"},
            {"auto_play", "true"},
            {"minimize_on_play", 1}});
  json s = snapshot();
  EXPECT_TRUE(s["logged_in"]);
  // Sixteen characters after trimming: "Очень " is 6, "длинное " brings it to 14, and two letters
  // of the next word fit. The cut counts characters, since in bytes it would fall much earlier.
  EXPECT_EQ(s["username"], "Очень длинное им");
  EXPECT_EQ(s["skin_url"], "https://site.test/skins/Очень длинное им.png");
  EXPECT_EQ(s["uuid"], "u-1");
  // auto_join has to be a real boolean, so the string "true" reads as false. The next two fields
  // are passed on as stored, whatever their kind, which is why the fixture test at the end does
  // not check theirs.
  EXPECT_EQ(s["auto_join"], false);
  EXPECT_EQ(s["auto_play"], "true");
  EXPECT_EQ(s["minimize_on_play"], 1);

  // Expired session: the token was dropped and the notice is pending; the name stays.
  settings({{"username", "Steve"}, {"access_token", ""}, {"client_token", ""}});
  // The notice lives in shared state and not in the settings file, so it is set separately.
  set_auth_notice_text("Сессия истекла — войди снова");
  s = snapshot();
  EXPECT_FALSE(s["logged_in"]);
  EXPECT_EQ(s["username"], "Steve");
  EXPECT_EQ(s["skin_url"], "https://site.test/skins/Steve.png");
  EXPECT_EQ(s["auth_notice"], "Сессия истекла — войди снова");
  EXPECT_EQ(auth_notice_text(), "Сессия истекла — войди снова");  // read, not cleared

  // A token that cannot be decrypted.
  settings({{"username", "Steve"}, {"access_token_enc", "AAAA"}});
  s = snapshot();
  EXPECT_FALSE(s["logged_in"]);
  // logged_in is false here as it is after an expired session; this flag is what tells the two
  // cases apart.
  EXPECT_TRUE(s["auth_unreadable"]);
  EXPECT_EQ(keys_in_text_order(s), kStateKeys);
}

// The catalogue offers build 4. Build 4 is ready; build 3 is not ready until it is updated; build
// 5 is ready but marked as a downgrade. With the feed unknown, build 3 stays ready and is marked
// as being checked, with no update demanded, although its build and its layout both differ from
// those of the current case.
TEST_F(Snapshot, InstalledPackStates) {
  struct Case {
    const char* what;
    int build;
    const char* layout;
    uint8_t known;
    bool ready, update, pack_update, checking, downgrade;
  } cases[] = {
      {"installed and current", 4, "5", kPacksFetched, true, false, false, false, false},
      {"update available", 3, "5", kPacksFetched, false, true, true, false, false},
      {"downgrade", 5, "5", kPacksFromCacheFile, true, false, false, false, true},
      {"feed unknown", 3, "4", kPacksUnknown, true, false, false, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The fixture's constructor runs once for the whole test, so each case resets for itself. This
    // has to come before the two assignments below, which it would otherwise undo.
    reset_shared_state_for_tests();
    packs_cache_loaded = true;  // no cache file to load here
    packs_known = c.known;
    install(c.build, c.layout);
    json s = snapshot();
    EXPECT_EQ(keys_in_text_order(s), kStateKeys);
    EXPECT_EQ(s["ready"], c.ready);
    EXPECT_EQ(s["update"], c.update);
    EXPECT_EQ(s["pack_update"], c.pack_update);
    EXPECT_EQ(s["pack_checking"], c.checking);
    EXPECT_EQ(s["pack_downgrade"], c.downgrade);
    // Known covers both origins, a fetched feed and one read from the cache file.
    EXPECT_EQ(s["packs_known"], c.known != kPacksUnknown);
    EXPECT_EQ(s["installed_version"], "0.14");
    EXPECT_EQ(s["installed_build"], c.build);
    EXPECT_EQ(s["packs"][0]["ready"], c.ready);
    EXPECT_EQ(s["packs"][0]["installed_version"], "0.14");
    // texty is never installed in this test, so the count is decided by tfg alone.
    EXPECT_EQ(s["ready_count"], c.ready ? 1 : 0);
    // The downloaded runtime is the Java in use and leads the choices.
    EXPECT_EQ(s["java_path"], runtime_java().string());
    EXPECT_EQ(s["java_choices"][0], (json{{"path", runtime_java().string()},
                                          {"label", "Java 17 — …/temurin-17-x64/jdk-17"}}));
  }
}

TEST_F(Snapshot, JavaChoicesAndChosenJava) {
  install(4);
  // The downloaded runtime also found as a machine runtime is listed once, first.
  ScopedEnv java_home("JAVA_HOME", runtime_java().parent_path().parent_path().string());
  // A path chosen in the settings wins as the Java in use, but the order of the choices does not
  // follow it: the downloaded runtime still leads.
  settings({{"java_path", "/usr/lib/jvm/java-17-openjdk-amd64/bin/java"}});
  json s = snapshot();
  EXPECT_EQ(s["java_path"], "/usr/lib/jvm/java-17-openjdk-amd64/bin/java");
  // At least the downloaded runtime and the JDK 17; the machine may have more. The check also
  // protects the index below.
  ASSERT_GE(s["java_choices"].size(), 2u);
  EXPECT_EQ(s["java_choices"][0]["label"], "Java 17 — …/temurin-17-x64/jdk-17");
  int runtime_listed = 0;
  for (const auto& c : s["java_choices"]) runtime_listed += c["path"] == runtime_java().string();
  EXPECT_EQ(runtime_listed, 1);
}

TEST_F(Snapshot, OddMetaAndCacheFile) {
  // Values of an unexpected kind, a number for the version and a string for the build, pass
  // through unchanged in both the state and the pack list.
  write_file(instance() / "pack-meta.json", R"({"installed_version": 7, "build": "x"})");
  write_file(data() / "packs-cache.json", R"({"packs": {"tfg": {"id": "tfg"}}})");
  json s = snapshot();
  EXPECT_EQ(s["installed_version"], 7);
  EXPECT_EQ(s["installed_build"], "x");
  EXPECT_EQ(s["packs"][0]["installed_version"], 7);
  EXPECT_TRUE(s["packs_known"]);  // the first snapshot loads the kept feed

  // With its one pack hidden, the catalogue gives an empty list and no ready packs, yet that pack
  // is still reported as the selected one.
  config_["packs"] = json::array({{{"id", "a"}, {"visible", false}}});
  s = snapshot();
  EXPECT_EQ(s["packs"], json::array());
  EXPECT_EQ(s["ready_count"], 0);
  EXPECT_EQ(s["pack_id"], "a");
}

// One answer comes from one configuration: a catalogue that changes between loads (another
// moment's "config.json") never mixes into it.
TEST_F(Snapshot, OneAnswerReadsTheConfigurationOnce) {
  int loads = 0;
  json s = launcher_state_snapshot([&] {
    json config = config_;
    // The first load returns the catalogue as it is, later ones a renamed pack. A second load
    // would therefore show in the counter and, if its result were used, in one of the two names
    // below.
    if (loads++ > 0) config["packs"][0]["name"] = "Другая";
    return config;
  });
  EXPECT_EQ(loads, 1);
  EXPECT_EQ(s["pack_name"], "TFG");
  EXPECT_EQ(s["packs"][0]["name"], "TFG");
}

// Every pack's "pack-meta.json" is read once per answer, the selected pack's too (its context,
// readiness, versions and list entry come from that one read); the kernel counts the opens.
TEST_F(Snapshot, OneAnswerReadsEachPackMetaOnce) {
  // Both metadata files are written before the watches are added: the folders must exist to be
  // watched, and the opens made by this setup must not be counted.
  install(4);
  write_file(data() / "instances/texty/pack-meta.json", R"({"installed_version":"1.0"})");
  // Non-blocking, so that the reading loop below ends once the queue is empty instead of waiting
  // for further events.
  const int watcher = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  ASSERT_GE(watcher, 0);
  std::map<int, std::string> packs;
  for (const char* id : {"tfg", "texty"}) {
    // Opens and closes alternate, so the kernel merges no two opens into one event.
    const int wd = ::inotify_add_watch(watcher, (data() / "instances" / id).c_str(),
                                       IN_OPEN | IN_CLOSE_NOWRITE);
    ASSERT_GE(wd, 0);
    // An event carries just the number of its watch, so this map is needed to get back to the
    // pack.
    packs[wd] = id;
  }
  json s = snapshot();
  std::map<std::string, int> opens;
  // The buffer is read through inotify_event pointers, so it must have that type's alignment. One
  // read can return many events.
  alignas(inotify_event) char buf[1 << 16];
  for (ssize_t n; (n = ::read(watcher, buf, sizeof buf)) > 0;) {
    for (char* p = buf; p < buf + n;) {
      const auto* e = reinterpret_cast<const inotify_event*>(p);
      // Events about the watched folder itself have no name, hence the length check. Opens of
      // other files in the folder and the close events are skipped.
      if ((e->mask & IN_OPEN) && e->len > 0 && std::string(e->name) == "pack-meta.json") {
        ++opens[packs[e->wd]];
      }
      // Events vary in size: a fixed header followed by len bytes of name, padding included.
      // Stepping by the header alone would land inside the name.
      p += sizeof(inotify_event) + e->len;
    }
  }
  ::close(watcher);
  // The whole map is compared, so a pack read twice fails just as one that was not read at all.
  EXPECT_EQ(opens, (std::map<std::string, int>{{"tfg", 1}, {"texty", 1}}));
  EXPECT_EQ(s["installed_version"], "0.14");
  // Shows that the single read of the other pack's file was really used for its list entry.
  EXPECT_EQ(s["packs"][1]["installed_version"], "1.0");
}

// The page shows the feed's first 100 items: a state carries those alone, in feed order, so a
// feed of 100,000 items makes a state no longer than one of 100.
TEST_F(Snapshot, NewsItemsAreTheFeedsHeadOnly) {
  // Titles carry their index, so the first and last items show which part of the feed was kept:
  // "Новость 0" to "Новость 99".
  const auto feed = [](size_t n) {
    json items = json::array();
    for (size_t i = 0; i < n; ++i) items.push_back({{"title", "Новость " + std::to_string(i)}});
    return items;
  };
  set_news_cache(feed(100'000));
  const json head = snapshot()["news_items"];
  ASSERT_EQ(head.size(), 100u);
  EXPECT_EQ(head.front()["title"], "Новость 0");
  EXPECT_EQ(head.back()["title"], "Новость 99");
  // Measures the whole state and not just the list, so anything else that grew with the length of
  // the feed would make the sizes below differ.
  const size_t long_feed_state = snapshot().dump().size();
  set_news_cache(feed(100));
  EXPECT_EQ(snapshot()["news_items"], head);
  EXPECT_EQ(snapshot().dump().size(), long_feed_state);

  // A feed shorter than the limit comes through complete.
  set_news_cache(feed(1));
  EXPECT_EQ(snapshot()["news_items"], feed(1));
  set_news_cache(json{{"not", "a list"}});  // passed on as it is
  EXPECT_EQ(snapshot()["news_items"], (json{{"not", "a list"}}));
}

// The page's test fixtures (tests/data/state/) stand for snapshots: they must keep the
// snapshot's keys, and the kinds of the keys whose kind is fixed.
TEST_F(Snapshot, PageFixturesHaveTheSnapshotsShape) {
  // An installed pack and a login fill in the fields, so that their kinds are those of a working
  // launcher.
  install(4);
  settings({{"username", "Steve"}, {"access_token", "t"}});
  const json real = snapshot();
  // These keys are left out of the comparison of kinds. Several come straight from stored files:
  // earlier tests get the string "true" for auto_play and the number 7 for installed_version.
  const std::set<std::string> any_kind = {"brand",
                                          "news",
                                          "news_items",
                                          "min_ram",
                                          "auto_play",
                                          "minimize_on_play",
                                          "installed_version",
                                          "installed_build"};
  const fs::path dir = fs::path(VELTRIN_TEST_DATA_DIR) / "state";
  std::set<std::string> checked;
  std::error_code ec;
  // With an error code, a folder that cannot be opened yields an empty loop instead of an
  // exception; the check of the three names below then reports it.
  for (const auto& entry : fs::directory_iterator(dir, ec)) {
    if (entry.path().extension() != ".json") continue;
    SCOPED_TRACE(entry.path().filename().string());
    checked.insert(entry.path().filename().string());
    json fixture = json::parse(testing::read_file(entry.path()));
    EXPECT_EQ(keys_in_text_order(fixture), kStateKeys);
    for (const auto& [key, value] : real.items()) {
      // A key that the fixture lacks was already reported by the comparison of keys. Skipping it
      // also matters because operator[] on this non-const object would insert a null.
      if (any_kind.count(key) || !fixture.contains(key)) continue;
      // type_name calls integers and fractions alike "number", so a fixture may write 4 where the
      // snapshot holds an unsigned value.
      EXPECT_EQ(fixture[key].type_name(), value.type_name()) << key;
    }
  }
  // A missing or emptied folder checks nothing: the page's main fixtures must be there.
  for (const char* name : {"logged-in.json", "logged-out.json", "checking.json"}) {
    EXPECT_TRUE(checked.count(name)) << name << " missing from " << dir;
  }
}

}  // namespace
}  // namespace veltrin

/*
 * Checks how a payload of setting changes is validated, normalised and stored, first on an object
 * in memory through apply_settings_payload, then on disk through settings_command. A payload is
 * applied whole or not at all: one refused entry leaves the settings object, and the saved file,
 * as they were. Accepted values may change on the way in, so the cases compare the complete
 * resulting object and not just the key that was sent.
 */
#include "app/settings_command.h"

#include <gtest/gtest.h>

#include "core/data_dir.h"
#include "support/recording_app.h"
#include "support/temp_dir.h"

namespace veltrin {
namespace {

// The case that accepts a java_path needs this file on the test machine, because a path must lead
// to an existing Java.
const std::string kRealJava = "/usr/lib/jvm/java-17-openjdk-amd64/bin/java";
// No refusal sentence looks like this, so a single string comparison covers both outcomes.
const std::string kAccepted = "(accepted)";

// The refusal's text, or `kAccepted`.
std::string refusal_of(const Status& applied) {
  return applied ? kAccepted : applied.error().message;
}

// What one payload leaves in the settings {"ram_gb": 4, "jvm_args": "-Xss1m"}.
struct Accepted {
  json payload;
  json stored;  // the whole settings object afterwards
};

TEST(SettingsPayload, StoresAcceptedValues) {
  // The suffix makes the number unsigned, the kind that the loop below demands of ram_gb even when
  // a payload leaves it alone.
  const json base = {{"ram_gb", 4u}, {"jvm_args", "-Xss1m"}};
  // Overwrites the named keys in a copy of base and keeps the rest, so a payload that disturbs
  // another setting fails.
  auto with = [&](json changes) {
    json s = base;
    s.update(changes);
    return s;
  };
  // The longest pack_id that passes; the refusals below use 65 characters.
  const std::string id64(64, 'a');
  // ram_gb is rounded and held within 1 to 1024: 2.5 becomes 3, -2.5 becomes 1, and 1e300 or the
  // largest unsigned 64-bit number becomes 1024, although neither fits a signed 64-bit integer.
  // Window sizes are accepted but not stored. In jvm_args, runs of white space, including a tab
  // and U+0085 (C2 85), shrink to one space; "-D" plus 3998 letters is exactly the 4000 characters
  // allowed. A payload that is no object changes nothing.
  const Accepted cases[] = {
      {{{"ram_gb", 0}}, with({{"ram_gb", 1}})},
      {{{"ram_gb", 99999}}, with({{"ram_gb", 1024}})},
      {{{"ram_gb", 2.5}}, with({{"ram_gb", 3}})},
      {{{"ram_gb", -2.5}}, with({{"ram_gb", 1}})},
      {{{"ram_gb", 1e300}}, with({{"ram_gb", 1024}})},
      {{{"ram_gb", 18446744073709551615u}}, with({{"ram_gb", 1024}})},
      {{{"window_w", 5000}, {"window_h", -1}}, base},
      {{{"pack_id", id64}}, with({{"pack_id", id64}})},
      {{{"pack_id", "tfg-Modern_2"}}, with({{"pack_id", "tfg-Modern_2"}})},
      {{{"jvm_args", "  -Xss2m   -XX:+UseZGC  "}}, with({{"jvm_args", "-Xss2m -XX:+UseZGC"}})},
      {{{"jvm_args", "-Xss2m\t-XX:+UseZGC\xC2\x85-Dx=1"}},
       with({{"jvm_args", "-Xss2m -XX:+UseZGC -Dx=1"}})},
      {{{"jvm_args", "   "}}, with({{"jvm_args", ""}})},
      {{{"jvm_args", "-D" + std::string(3998, 'x')}},
       with({{"jvm_args", "-D" + std::string(3998, 'x')}})},
      {{{"java_path", "   "}}, with({{"java_path", ""}})},
      {{{"java_path", " " + kRealJava + "\t"}}, with({{"java_path", kRealJava}})},
      {{{"auto_join", true},
        {"auto_play", false},
        {"fullscreen", true},
        {"minimize_on_play", true}},
       with({{"auto_join", true},
             {"auto_play", false},
             {"fullscreen", true},
             {"minimize_on_play", true}})},
      {json::object(), base},
      {nullptr, base},
      {"ram_gb", base},
      {json::array({1}), base},
  };
  for (const auto& c : cases) {
    json settings = base;
    std::string what = c.payload.dump().substr(0, 80);
    EXPECT_EQ(refusal_of(apply_settings_payload(c.payload, settings)), kAccepted) << what;
    EXPECT_EQ(settings, c.stored) << what;
    // The JSON comparison above treats signed 4 and unsigned 4 as equal, so the kind of number
    // needs its own check.
    EXPECT_TRUE(settings["ram_gb"].is_number_unsigned()) << what;
  }
}

// Entries are visited in key order, since a JSON object sorts its keys: "AAA" comes before
// "ram_gb" and gives the error although both are bad. In {"auto_play", "zzz"} the first entry is
// valid, yet it must not be stored once the second is refused.
TEST(SettingsPayload, RefusesWithTheFirstFailingEntryAndStoresNothing) {
  // 11 + 80 = 91 characters, so the refusal has to shorten it to its first 60.
  const std::string long_arg = "-javaagent:" + std::string(80, 'z');
  struct Refused {
    json payload;
    std::string text;
  } cases[] = {
      {{{"ram_gb", "8"}}, "Неверное значение настройки ram_gb"},
      {{{"window_w", "x"}}, "Неверное значение настройки window_w"},
      {{{"fullscreen", 1}}, "Неверное значение настройки fullscreen"},
      {{{"pack_id", ""}}, "Неверное значение настройки pack_id"},
      {{{"pack_id", std::string(65, 'a')}}, "Неверное значение настройки pack_id"},
      {{{"pack_id", "my pack"}}, "Неверное значение настройки pack_id"},
      {{{"pack_id", 5}}, "Неверное значение настройки pack_id"},
      {{{"jvm_args", 5}}, "Неверное значение настройки jvm_args"},
      {{{"java_path", false}}, "Неверное значение настройки java_path"},
      {{{"auto_play", true}, {"zzz", 1}}, "Настройку zzz менять нельзя"},
      {{{"AAA", 1}, {"ram_gb", "x"}}, "Настройку AAA менять нельзя"},
      {{{"access_token", "t"}}, "Настройку access_token менять нельзя"},
      {{{"username", "u"}}, "Настройку username менять нельзя"},
      // The length counts characters, not bytes.
      {{{"jvm_args", std::string(4001, 'x')}}, "Аргументы JVM слишком длинные"},
      {{{"jvm_args", "-Xss1m \x07"}}, "В аргументах JVM недопустимые символы"},
      {{{"jvm_args", "-Xss1m \xC2\x9F"}}, "В аргументах JVM недопустимые символы"},
      // Length, then control characters, then forbidden pieces, each over the whole text.
      {{{"jvm_args", "-javaagent:x \x01"}}, "В аргументах JVM недопустимые символы"},
      {{{"jvm_args", "-Xss1m -javaagent:a.jar -agentlib:b"}},
       "Аргумент JVM запрещён из соображений безопасности: -javaagent:a.jar"},
      {{{"jvm_args", "-Xmx6G -Dcom.sun.management.jmxremote.port=9010 -XX:+UseG1GC"}},
       "Аргумент JVM запрещён из соображений безопасности: "
       "-Dcom.sun.management.jmxremote.port=9010"},
      // G1 tuning that needs the experimental options passes; the compiler library they would
      // also let in does not.
      {{{"jvm_args",
         "-XX:+UnlockExperimentalVMOptions -XX:G1NewSizePercent=20 -XX:+EnableJVMCI "
         "-XX:JVMCILibPath=/tmp"}},
       "Аргумент JVM запрещён из соображений безопасности: -XX:+EnableJVMCI"},
      {{{"jvm_args", "-Xlog:gc*:stdout -Xlog:gc:Stdout"}},
       "Аргумент JVM запрещён из соображений безопасности: -Xlog:gc:Stdout"},
      {{{"jvm_args", long_arg}},
       "Аргумент JVM запрещён из соображений безопасности: " + long_arg.substr(0, 60)},
      {{{"java_path", "/usr/lib/jvm/java-17-openjdk-amd64/bin/javac"}},
       "Путь к Java должен вести к существующему java.exe или javaw.exe"},
      {{{"java_path", "bin/java"}},
       "Путь к Java должен вести к существующему java.exe или javaw.exe"},
  };
  for (const auto& c : cases) {
    // Holds other values than the payloads carry, so a change applied halfway would show.
    json settings = {{"ram_gb", 4}, {"auto_play", false}};
    const json before = settings;
    std::string what = c.payload.dump().substr(0, 80);
    EXPECT_EQ(refusal_of(apply_settings_payload(c.payload, settings)), c.text) << what;
    EXPECT_EQ(settings, before) << what;
  }
  // Cyrillic text: 2000 two-byte letters pass, 4001 fail.
  std::string ru;
  // With "-D" this is 2002 characters but 4002 bytes; a limit of 4000 counted in bytes would
  // refuse it.
  for (int i = 0; i < 2000; ++i) ru += "я";
  json settings = json::object();
  EXPECT_EQ(refusal_of(apply_settings_payload({{"jvm_args", "-D" + ru}}, settings)), kAccepted);
  std::string cut;
  for (int i = 0; i < 70; ++i) cut += "ж";
  // The 60 characters quoted are the 11 of "-javaagent:" and 49 letters of two bytes each, hence
  // 49 * 2. Cutting by bytes would quote fewer letters.
  EXPECT_EQ(
      refusal_of(apply_settings_payload({{"jvm_args", "-javaagent:" + cut}}, settings)),
      "Аргумент JVM запрещён из соображений безопасности: -javaagent:" + cut.substr(0, 49 * 2));
}

TEST(SettingsCommand, SavesOnlyWhenEveryEntryPasses) {
  testing::TempDir home;
  testing::ScopedEnv env("HOME", home.path().string());
  // Unset so that the machine's own JAVA_HOME has no influence on the test.
  testing::ScopedEnv java_home("JAVA_HOME", std::nullopt);
  auto app = std::make_shared<testing::RecordingApp>();
  // Asked for after HOME has been redirected, so that the path lies in the temporary folder.
  const auto file = data_dir() / "settings.json";
  testing::write_file(file, R"({"access_token": "", "username": "Steve", "ram_gb": 4})");

  // Not an object: nothing changes, but the settings are saved back (the empty token dropped).
  auto answer = settings_command(app, "x");
  ASSERT_TRUE(answer.ok());
  EXPECT_EQ(json::parse(testing::read_file(file)), (json{{"username", "Steve"}, {"ram_gb", 4}}));

  answer = settings_command(app, {{"ram_gb", 2}, {"fullscreen", true}, {"window_h", 900}});
  ASSERT_TRUE(answer.ok());
  EXPECT_EQ((*answer)["ok"], true);
  EXPECT_EQ((*answer)["state"]["fullscreen"], true);
  EXPECT_EQ((*answer)["state"]["username"], "Steve");
  const std::string saved = testing::read_file(file);
  // window_h was accepted but is absent from the file, and username survives although the payload
  // did not name it.
  EXPECT_EQ(json::parse(saved), (json{{"username", "Steve"}, {"ram_gb", 2}, {"fullscreen", true}}));

  // auto_play sorts before ram_gb and is valid by itself; the unchanged file shows that nothing is
  // saved until the last entry has passed.
  answer = settings_command(app, {{"auto_play", true}, {"ram_gb", "8"}});
  ASSERT_FALSE(answer.ok());
  EXPECT_EQ(answer.error().message, "Неверное значение настройки ram_gb");
  EXPECT_EQ(testing::read_file(file), saved);
}

}  // namespace
}  // namespace veltrin

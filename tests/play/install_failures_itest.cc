// Failures on the install road as the player meets them: the real play job with its real steps
// against loopback servers. A download that cannot connect, a 404 or a 500 from the server, a full
// disk and an archive with another digest each end the job with a Russian sentence naming the
// server as the last progress event, and "launcher.log" gets that sentence once, with the
// technical detail (the address, curl's code and words, the HTTP status, the system's text). None
// leaves "pack-meta.json": a failure in the provisioning after the pack files too.
#include <gtest/gtest.h>

#include <cerrno>
#include <iostream>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "archive/zip_fixtures.h"
#include "core/data_dir.h"
#include "core/settings.h"
#include "core/shared_state.h"
#include "download/batch.h"
#include "play/play_job.h"
#include "support/fake_clock.h"
#include "support/fake_disk.h"
#include "support/https_fixture.h"
#include "support/recording_app.h"
#include "support/scoped_builtin.h"
#include "support/temp_dir.h"

namespace veltrin {
namespace {

namespace fs = std::filesystem;
using testing::HttpsFixture;
using testing::Reply;
using zip_testing::build_zip;
using zip_testing::RawEntry;
using zip_testing::stored;

// A pack archive with ten mods and its "mmc-pack.json".
std::string small_pack() {
  std::vector<RawEntry> entries = {
      stored("mmc-pack.json", R"({"components":[{"uid":"net.minecraft","version":"1.20.1"},)"
                              R"({"uid":"net.minecraftforge","version":"47.4.13"}]})")};
  for (int i = 0; i < 10; ++i) {
    entries.push_back(stored("minecraft/mods/mod" + std::to_string(i) + ".jar", "jar"));
  }
  return build_zip(entries);
}

int port_nobody_listens_on() {
  HttpsFixture gone;
  return gone.port();
}

class InstallFailures : public ::testing::Test {
 protected:
  InstallFailures() : home_("HOME", (tmp_ / "home").string()) {
    reset_shared_state_for_tests();
    save_settings({{"username", "Steve"}, {"access_token", "token-1"}, {"uuid", "u-1"}});
    web_.serve_file("/pack.zip", pack_);
  }
  ~InstallFailures() override { reset_shared_state_for_tests(); }

  struct Outcome {
    std::string shown;   // the job's last progress event
    std::string logged;  // what the job added to "launcher.log"
  };

  // Runs a play job for the "tfg" pack at `url` (with `sha256` and the archive's size, when
  // given) on this thread, as the job thread would.
  Outcome play(const std::string& url, const std::string& sha256 = {}) {
    json pack = {{"url", url}};
    if (!sha256.empty()) pack.update({{"sha256", sha256}, {"size", pack_.size()}});
    replace_packs_cache(json{{"tfg", pack}});
    const fs::path log = data_dir() / "launcher.log";
    fs::remove(log);
    app_->clear();
    job_busy = true;
    play_thread(app_, JobMode::kPlay, default_play_job_steps());
    EXPECT_FALSE(job_busy.load());
    const std::vector<json> progress = app_->payloads("launcher-progress");
    if (progress.empty()) return {};
    EXPECT_EQ(progress.back()["value"], 0);
    EXPECT_EQ(progress.back()["max"], 100);
    return {progress.back()["text"], testing::read_file(log)};
  }

  std::string host() const { return "127.0.0.1:" + std::to_string(web_.port()); }

  testing::TempDir tmp_;
  testing::ScopedEnv home_;
  HttpsFixture web_;
  testing::ScopedBuiltin builtin_{
      {{"ca_file", web_.ca_file().string()},
       {"adoptium_api_host", "127.0.0.1:" + std::to_string(web_.port())}}};
  testing::FakeClock clock_;
  std::shared_ptr<testing::RecordingApp> app_ = std::make_shared<testing::RecordingApp>();
  const std::string pack_ = small_pack();
};

TEST_F(InstallFailures, EachEndsWithARussianSentenceAndOneDetailedLogLine) {
  const std::string refused_host = "127.0.0.1:" + std::to_string(port_nobody_listens_on());
  // A server whose certificate comes from a CA the launcher does not trust.
  const testing::CertFiles strangers = testing::make_test_certificates(tmp_ / "strangers");
  HttpsFixture stranger(HttpsFixture::Options{.certs = &strangers});
  stranger.serve_file("/pack.zip", pack_);
  const std::string stranger_host = "127.0.0.1:" + std::to_string(stranger.port());
  const std::string java_api = "https://" + host() + "/v3/assets/latest/17/hotspot?";
  web_.on("GET", "/gone.zip", Reply::text(404, "not here"));

  const struct Case {
    const char* what;
    std::string url;
    std::string sha256;
    bool full_disk;
    std::string shown;
    std::vector<std::string> detail;  // parts of the log line after the sentence
  } cases[] = {
      {"no connection",
       "https://" + refused_host + "/pack.zip",
       "",
       false,
       "Не удалось подключиться к серверу " + refused_host +
           ". Проверь подключение к интернету и попробуй ещё раз.",
       {"https://" + refused_host + "/pack.zip: curl error 7 (Couldn't connect to server)",
        "[Connection refused (os error 111)]"}},
      {"a certificate nobody trusts",
       stranger.url("/pack.zip"),
       "",
       false,
       "Сертификат сервера " + stranger_host +
           " не прошёл проверку, соединению нельзя доверять. Проверь дату и время на компьютере "
           "и попробуй ещё раз.",
       {stranger.url("/pack.zip") + ": curl error 60 ", "certificate"}},
      {"404 for the pack archive",
       web_.url("/gone.zip"),
       "",
       false,
       "На сервере " + host() +
           " нет нужного файла (ошибка 404). Попробуй позже; если повторится — напиши "
           "администрации.",
       {web_.url("/gone.zip") + ": HTTP 404 Not Found"}},
      {"500 from the Java catalogue",
       web_.url("/pack.zip"),
       "",
       false,
       "Сервер " + host() + " сейчас не работает (ошибка 500). Попробуй позже.",
       {java_api, ": HTTP 500 Internal Server Error"}},
      {"a full disk under the download",
       web_.url("/pack.zip"),
       "",
       true,
       "Не удалось записать скачанный файл: диск заполнен",
       {"modpack.part: No space left on device (os error 28)"}},
      {"an archive with another digest",
       web_.url("/pack.zip"),
       std::string(64, 'b'),
       false,
       "Архив сборки повреждён или подменён: SHA-256 не совпал. Попробуй ещё раз; если "
       "повторится — напиши администрации.",
       {"SHA-256 ", " вместо " + std::string(64, 'b')}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(data_dir() / "cache");
    // The first failure ends the install: the Java catalogue fails in its own case, and in the
    // others holds its answer until the pack's failure calls it off.
    const bool java_fails = std::string_view(c.what).find("Java") != std::string_view::npos;
    web_.on("GET", "/v3/assets/latest/17/hotspot",
            java_fails ? Reply::json(500, {{"error", "down"}}) : Reply::stalled());
    // Every block the downloads write meets a full disk.
    std::optional<testing::FakeDisk> disk;
    if (c.full_disk) disk.emplace().fail_writes([](int) { return ENOSPC; });
    const Outcome got = play(c.url, c.sha256);
    disk.reset();
    std::cout << c.what << "\n  shown:  " << got.shown << "\n  logged: " << got.logged;
    EXPECT_EQ(got.shown, c.shown);
    EXPECT_FALSE(fs::exists(data_dir() / "instances/tfg/pack-meta.json"));
    const std::string line = "] установка и запуск: " + c.shown + " | подробности: ";
    const size_t at = got.logged.find(line);
    if (at == std::string::npos) {
      ADD_FAILURE() << "not logged: " << got.logged;
      continue;
    }
    EXPECT_EQ(got.logged.find(line, at + 1), std::string::npos) << "logged twice: " << got.logged;
    const std::string detail = got.logged.substr(at + line.size());
    for (const std::string& part_of_detail : c.detail) {
      EXPECT_NE(detail.find(part_of_detail), std::string::npos) << detail;
    }
  }
}

// The feed gives the pack a digest that is no SHA-256: the whole road (the feed's cache, the
// configuration, the pack record, the fetch) keeps it as given, and the pack fails with the
// malformed-digest sentence before its archive is asked for, so nothing is installed unchecked.
TEST_F(InstallFailures, AMalformedPackDigestFailsThePackBeforeItsRequest) {
  const json digests[] = {"xyz", std::string(63, 'a'), 12345};
  for (const json& digest : digests) {
    SCOPED_TRACE(digest.dump());
    replace_packs_cache(json{
        {"tfg", {{"url", web_.url("/pack.zip")}, {"sha256", digest}, {"size", pack_.size()}}}});
    web_.clear_requests();
    app_->clear();
    job_busy = true;
    play_thread(app_, JobMode::kPlay, default_play_job_steps());
    const std::vector<json> progress = app_->payloads("launcher-progress");
    ASSERT_FALSE(progress.empty());
    EXPECT_EQ(progress.back()["text"], malformed_digest_sentence("modpack.zip"));
    EXPECT_TRUE(web_.requests("GET", "/pack.zip").empty());
    EXPECT_FALSE(fs::exists(data_dir() / "cache" / "modpack.zip"));
    EXPECT_FALSE(fs::exists(data_dir() / "instances/tfg/pack-meta.json"));
  }
}

}  // namespace
}  // namespace veltrin

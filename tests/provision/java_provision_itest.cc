// Java 17 provisioning against the offline world: the jlink runtime is asked of the Adoptium API,
// downloaded, checked by SHA-256, unpacked with tar and run; each fault of the API or the archive
// ends with its own text and leaves the folders as they were promised to be.
#include <gtest/gtest.h>

#include <cctype>
#include <functional>

#include "core/builtin.h"
#include "download/download_internal.h"
#include "net/http_failure.h"
#include "play/progress_stages.h"
#include "provision/java_discovery.h"
#include "provision/java_provision.h"
#include "provision/provision_world.h"
#include "security/digest.h"
#include "support/range_faults.h"
#include "support/scoped_builtin.h"

namespace veltrin {
namespace {

namespace fs = std::filesystem;
using testing::OfflineWorld;
using testing::Reply;
using testing::RuntimeFault;
using testing::ScopedBuiltin;
using testing::WorldHost;

class JavaProvisionTest : public testing::ProvisionWorld {
 protected:
  fs::path runtime() const { return temurin_runtime_dir(ctx_.game_root); }
  fs::path archive() const { return ctx_.game_root / "runtime" / "temurin-17-x64.tar.gz"; }
  fs::path temp() const { return ctx_.game_root / "runtime" / "temurin-17-x64.tmp"; }

  // A runtime folder from an earlier run, without a Java, with a marker file.
  void earlier_runtime() {
    fs::create_directories(runtime() / "old");
    testing::write_file(runtime() / "old" / "marker", "earlier");
  }

  std::string failure() {
    Status s = ensure_java17(app_, ctx_, java_stages());
    return s ? "" : s.error().message;
  }
};

TEST_F(JavaProvisionTest, DownloadsChecksUnpacksAndRunsTheRuntimeThenNeedsNothingMore) {
  earlier_runtime();
  testing::write_file(archive(), "left by an interrupted run");

  ASSERT_TRUE(ensure_java17(app_, ctx_, java_stages())) << failure();

  const fs::path java = runtime() / std::string(OfflineWorld::kRuntimeTopFolder) / "bin" / "java";
  EXPECT_EQ(locate_java_in_runtime(ctx_.game_root), java);
  EXPECT_EQ(java_major_version(java), 17u);
  EXPECT_EQ(find_usable_java(ctx_.java_path, ctx_.game_root), java);
  EXPECT_FALSE(fs::exists(runtime() / "old"));  // replaced whole
  EXPECT_FALSE(fs::exists(archive()));
  EXPECT_FALSE(fs::exists(temp()));

  // The exact query, then the archive from the link.
  auto api = world_.host(WorldHost::adoptium_api).requests();
  ASSERT_EQ(api.size(), 1u);
  EXPECT_EQ(api[0].path, "/v3/assets/latest/17/hotspot");
  EXPECT_EQ(api[0].query, OfflineWorld::kAdoptiumQuery);
  EXPECT_GE(world_.host(WorldHost::adoptium_binaries).count("GET", world_.runtime_archive().path),
            1u);

  // The stage: its start at 62, every later value inside 62..70.
  auto events = progress();
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.front(),
            (json{{"text", "Загрузка Java · 0%"}, {"value", 62}, {"max", 100}, {"network", true}}));
  for (const auto& e : events) {
    EXPECT_GE(e["value"].get<uint64_t>(), 62u) << e;
    EXPECT_LE(e["value"].get<uint64_t>(), 70u) << e;
  }

  // A usable runtime: nothing is asked, nothing is shown.
  world_.clear_requests();
  app_.clear();
  ASSERT_TRUE(ensure_java17(app_, ctx_, java_stages()));
  EXPECT_EQ(world_.total_requests(), 0u);
  EXPECT_TRUE(progress().empty());
}

TEST_F(JavaProvisionTest, AUsableJavaInTheSettingsNeedsNoRuntime) {
  ctx_.java_path = "  " + OfflineWorld::java().string() + " ";
  ASSERT_TRUE(ensure_java17(app_, ctx_, java_stages()));
  EXPECT_EQ(world_.total_requests(), 0u);
  EXPECT_TRUE(progress().empty());
  EXPECT_FALSE(fs::exists(ctx_.game_root));
}

TEST_F(JavaProvisionTest, FaultsOfTheArchiveAndTheAnswer) {
  struct Case {
    RuntimeFault fault;
    std::string text;
    bool runtime_replaced;
  };
  const Case cases[] = {
      {RuntimeFault::corrupt_archive, "Не удалось распаковать Java", false},
      {RuntimeFault::wrong_checksum,
       "Java скачалась с ошибкой (SHA-256 не совпал), попробуй ещё раз", false},
      {RuntimeFault::missing_link, "Нет ссылки на Java", false},
      {RuntimeFault::only_java11, "В архиве Java не найден рабочий bin/java 17", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    fs::remove_all(ctx_.game_root);
    earlier_runtime();
    world_.set_runtime_fault(c.fault);

    EXPECT_EQ(failure(), c.text);
    EXPECT_FALSE(fs::exists(archive()));
    EXPECT_FALSE(fs::exists(temp()));
    EXPECT_EQ(fs::exists(runtime() / "old" / "marker"), !c.runtime_replaced);
    if (c.runtime_replaced) {
      // The new runtime stays in place, though its Java is too old.
      EXPECT_EQ(java_major_version(locate_java_in_runtime(ctx_.game_root)), 11u);
    }
  }
}

TEST_F(JavaProvisionTest, AnswersThatNameNoUsableRuntime) {
  const auto& good = world_.adoptium_answer();
  auto with_package = [&](const std::function<void(json&)>& change) {
    json a = good;
    change(a[0]["binary"]["package"]);
    return a;
  };
  const std::string too_large = http_failure_sentence(
      HttpFailure::too_large, address_host(world_.host(WorldHost::adoptium_api).url("/")));
  json many_values = good;
  for (size_t i = 0; i < kMaxJsonValues; ++i) many_values.push_back(0);
  struct Case {
    json answer;
    std::string text;
  };
  const Case cases[] = {
      // Past the answer's cap, or holding more values than the reader takes.
      {with_package([](json& p) { p["padding"] = std::string(kJavaCatalogueMaxBytes, ' '); }),
       too_large},
      {many_values, too_large},
      {json::array(), "Adoptium не вернул Java 17 для macOS"},
      {json::object(), "Adoptium не вернул Java 17 для macOS"},
      {json::array({{{"binary", {{"os", "linux"}}}}}), "Adoptium не вернул Java 17 для macOS"},
      {with_package([](json& p) { p["link"] = 17; }), "Нет ссылки на Java"},
      {with_package([](json& p) { p["link"] = "http://127.0.0.1:1/jre.tar.gz"; }),
       "Adoptium вернул неполные данные о Java"},
      {with_package([](json& p) { p["link"] = "https://user@127.0.0.1:1/jre.tar.gz"; }),
       "Adoptium вернул неполные данные о Java"},
      {with_package([](json& p) { p["checksum"] = p["checksum"].get<std::string>().substr(1); }),
       "Adoptium вернул неполные данные о Java"},
      {with_package([](json& p) { p.erase("checksum"); }),
       "Adoptium вернул неполные данные о Java"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.answer.dump().substr(0, 200));
    world_.host(WorldHost::adoptium_api)
        .on("GET", "/v3/assets/latest/17/hotspot", Reply::json(200, c.answer));
    EXPECT_EQ(failure(), c.text);
    EXPECT_EQ(world_.host(WorldHost::adoptium_binaries).requests().size(), 0u);
  }

  // An upper-case checksum matches the computed digest.
  world_.host(WorldHost::adoptium_api)
      .on("GET", "/v3/assets/latest/17/hotspot", Reply::json(200, with_package([](json& p) {
                                                               std::string s = p["checksum"];
                                                               for (char& ch : s)
                                                                 ch =
                                                                     static_cast<char>(toupper(ch));
                                                               p["checksum"] = s;
                                                             })));
  EXPECT_EQ(failure(), "");
}

TEST_F(JavaProvisionTest, ATarThatCannotStartIsNamedAndTheArchiveGoes) {
  ScopedBuiltin no_tar(json{{"tar", (dir_ / "no-such-tar").string()}});
  EXPECT_EQ(failure(), "Не запустился tar: программа не найдена");
  EXPECT_FALSE(fs::exists(archive()));
  EXPECT_FALSE(fs::exists(runtime()));
}

// The first attempt at range 0 of the runtime archive delivers the true bytes and then fails;
// its retry brings other bytes. The SHA-256 check must see the archive on disk: it refuses it,
// and tar never runs on bytes nobody checked.
TEST_F(JavaProvisionTest, ARangeRetriedWithOtherBytesFailsTheDigestCheck) {
  constexpr size_t kSize = 9u << 20;  // six ranges of 1.5 MiB, whole 256 KiB write blocks
  std::string bytes(kSize, '\0');
  for (size_t i = 0; i < kSize; ++i) bytes[i] = char((i * 2654435761u) >> 13);
  Sha256Stream digest;
  digest.update(bytes);
  const auto served = std::make_shared<const std::string>(std::move(bytes));
  const ChunkRange first = plan_chunks(kSize).at(0);
  testing::HttpsFixture& binaries = world_.host(WorldHost::adoptium_binaries);
  json answer = world_.adoptium_answer();
  answer[0]["binary"]["package"]["link"] = binaries.url("/swapped.tar.gz");
  answer[0]["binary"]["package"]["checksum"] = *digest.final_hex();
  answer[0]["binary"]["package"]["size"] = kSize;
  world_.host(WorldHost::adoptium_api)
      .on("GET", "/v3/assets/latest/17/hotspot", Reply::json(200, answer));
  for (auto how : {testing::AfterWholeRange::kOneByteMore, testing::AfterWholeRange::kBreakOff}) {
    SCOPED_TRACE(how == testing::AfterWholeRange::kOneByteMore ? "one byte more" : "broken off");
    fs::remove_all(ctx_.game_root);
    earlier_runtime();
    binaries.on("GET", "/swapped.tar.gz",
                testing::whole_then_broken_range(served, first.start, first.end, how));
    EXPECT_EQ(failure(), "Java скачалась с ошибкой (SHA-256 не совпал), попробуй ещё раз");
    EXPECT_FALSE(fs::exists(archive()));
    EXPECT_FALSE(fs::exists(temp()));
    EXPECT_TRUE(fs::exists(runtime() / "old" / "marker"));
  }
}

}  // namespace
}  // namespace veltrin

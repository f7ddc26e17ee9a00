// The authentication agent against the offline world: fetched and checked by its built-in
// SHA-256, kept while it matches, replaced when a byte changed, and never left in the cache
// folder when the download does not match.
#include <gtest/gtest.h>

#include "provision/agent.h"
#include "provision/provision_world.h"
#include "security/digest.h"
#include "support/https_fixture.h"
#include "support/scoped_builtin.h"
#include "support/temp_dir.h"

namespace veltrin {
namespace {

namespace fs = std::filesystem;
using testing::ScopedBuiltin;
using testing::WorldHost;

class AgentTest : public testing::ProvisionWorld {
 protected:
  fs::path jar() const { return ctx_.cache_dir / "authlib-injector.jar"; }
  size_t fetches() { return world_.host(WorldHost::agent).count("GET", world_.agent().path); }
};

TEST_F(AgentTest, FetchedCheckedKeptAndReplacedWhenChanged) {
  int announced = 0;  // the caller's text before a request
  const auto announce = [&] { ++announced; };
  auto path = ensure_authlib_injector(ctx_.cache_dir, announce);
  ASSERT_TRUE(path) << path.error().message;
  EXPECT_EQ(*path, jar());
  EXPECT_EQ(sha256_file_hex(jar()), world_.agent().sha256);
  EXPECT_EQ(fetches(), 1u);
  EXPECT_EQ(announced, 1);

  // In place and matching: no request, nothing announced.
  ASSERT_TRUE(ensure_authlib_injector(ctx_.cache_dir, announce));
  EXPECT_EQ(world_.total_requests(), 1u);
  EXPECT_EQ(announced, 1);

  // One changed byte: deleted, fetched again, checked again.
  std::string bytes = testing::read_file(jar());
  bytes[bytes.size() / 2] ^= 0x01;
  testing::write_file(jar(), bytes);
  ASSERT_TRUE(ensure_authlib_injector(ctx_.cache_dir, announce));
  EXPECT_EQ(fetches(), 2u);
  EXPECT_EQ(announced, 2);
  EXPECT_EQ(sha256_file_hex(jar()), world_.agent().sha256);
  EXPECT_TRUE(progress().empty());  // the caller shows its own text
}

TEST_F(AgentTest, ADownloadThatDoesNotMatchNeverStays) {
  ScopedBuiltin other_digest(json{{"agent_sha256", std::string(64, 'a')}});
  auto path = ensure_authlib_injector(ctx_.cache_dir);
  ASSERT_FALSE(path);
  EXPECT_EQ(path.error().message,
            "authlib-injector повреждён или подменён: SHA-256 не совпал. Попробуй ещё раз.");
  EXPECT_FALSE(fs::exists(jar()));
}

TEST_F(AgentTest, AFailedDownloadIsNamed) {
  const std::string missing =
      world_.host(WorldHost::agent).url("/releases/download/v1.2.5/none.jar");
  ScopedBuiltin elsewhere(json{{"agent_url", missing}});
  auto path = ensure_authlib_injector(ctx_.cache_dir);
  ASSERT_FALSE(path);
  EXPECT_EQ(path.error().message, "Не удалось скачать authlib-injector: " +
                                      http_status_sentence(404, address_host(missing)));
  EXPECT_EQ(path.error().detail, missing + ": HTTP 404 Not Found");
  EXPECT_FALSE(fs::exists(jar()));
}

TEST_F(AgentTest, APlainHttpAddressIsRefusedWithoutARequest) {
  // The very jar, matching its digest, offered over plain http: refused all the same.
  ASSERT_TRUE(ensure_authlib_injector(ctx_.cache_dir));
  testing::HttpsFixture plain(testing::HttpsFixture::Options{.tls = false});
  plain.serve_file(world_.agent().path, testing::read_file(jar()));
  fs::remove(jar());
  const std::string http_url = plain.url(world_.agent().path);
  ScopedBuiltin insecure(json{{"agent_url", http_url}});
  auto path = ensure_authlib_injector(ctx_.cache_dir);
  ASSERT_FALSE(path);
  EXPECT_EQ(path.error().message,
            "Не удалось скачать authlib-injector: Ссылка на файл игры должна быть https://, а не " +
                http_url);
  EXPECT_EQ(plain.requests().size(), 0u);
  EXPECT_FALSE(fs::exists(jar()));
}

}  // namespace
}  // namespace veltrin

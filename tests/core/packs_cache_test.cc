/*
 * Checks how packs-cache.json on disk reaches the process-wide shared state. A test points HOME at
 * a temporary folder, resets the shared state, writes the file under data_dir() and calls
 * load_packs_cache(), then reads back the flags and the cached copy. The reset has to come before
 * the load, because the process remembers that a load was made.
 */
#include "core/packs_cache.h"

#include <gtest/gtest.h>

#include "core/data_dir.h"
#include "core/shared_state.h"
#include "support/temp_dir.h"

namespace veltrin {
namespace {

using testing::ScopedEnv;
using testing::TempDir;
using testing::write_file;

TEST(LoadPacksCache, LoadsANonEmptyPacksObjectOncePerProcess) {
  struct Case {
    const char* file;  // nullptr: no file
    bool loads;
  } cases[] = {
      {nullptr, false},
      {"{not json", false},
      {"[1,2]", false},
      {R"({"packs": {}})", false},
      {R"({"packs": [{"id": "tfg"}]})", false},
      {R"({"pack": {"id": "tfg"}})", false},
      {R"({"packs": {"tfg": {"id": "tfg", "version": "0.14"}}, "saved_at": 5})", true},
  };
  for (const auto& c : cases) {
    TempDir home;
    ScopedEnv env("HOME", home.path().string());
    // Without this reset the loaded flag left by the previous case would make the load skip this
    // case's file.
    reset_shared_state_for_tests();
    if (c.file != nullptr) write_file(data_dir() / "packs-cache.json", c.file);
    load_packs_cache();
    EXPECT_TRUE(packs_cache_loaded.load());
    EXPECT_EQ(packs_known.load(), c.loads ? 1 : 0) << (c.file ? c.file : "no file");
    EXPECT_EQ(packs_cache_copy().has_value(), c.loads);
    if (c.loads) {
      EXPECT_EQ((*packs_cache_copy())["tfg"]["version"], "0.14");
    }

    // Later calls never read the file again, even when the first found nothing.
    write_file(data_dir() / "packs-cache.json", R"({"packs": {"other": {"id": "other"}}})");
    load_packs_cache();
    EXPECT_EQ(packs_cache_copy().has_value(), c.loads);
  }
  reset_shared_state_for_tests();
}

TEST(LoadPacksCache, KeepsAFeedAlreadyHeld) {
  TempDir home;
  ScopedEnv env("HOME", home.path().string());
  reset_shared_state_for_tests();
  write_file(data_dir() / "packs-cache.json", R"({"packs": {"old": {"id": "old"}}})");
  replace_packs_cache(json{{"new", {{"id", "new"}}}});
  // The state says the feed in memory was fetched, so the older file must lose: neither the
  // contents nor the state may drop back to the cached ones.
  packs_known = kPacksFetched;
  load_packs_cache();
  EXPECT_EQ(packs_known.load(), kPacksFetched);
  EXPECT_TRUE(packs_cache_copy()->contains("new"));
  EXPECT_FALSE(packs_cache_copy()->contains("old"));
  reset_shared_state_for_tests();
}

}  // namespace
}  // namespace veltrin

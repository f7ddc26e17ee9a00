/*
 * Checks how raw catalogue entries become uniform pack records and how one of them is picked.
 * `normalize_pack` gives every tested entry the same 19 fields, replacing wrong kinds with
 * defaults; `config_packs` yields such records from a whole configuration, and `select_pack`
 * chooses among them by the saved "pack_id". The last test runs that path through shared state and
 * saved settings, so it resets the state before and after itself.
 */
#include "config/pack_records.h"

#include <gtest/gtest.h>

#include "core/settings.h"
#include "core/shared_state.h"
#include "support/temp_dir.h"

namespace veltrin {
namespace {

// `position` is the entry's zero-based place in the list; it matters when the id has to be made
// up, where position 2 gives "pack-3".
PackRecord norm(const char* entry, size_t position = 0) {
  return normalize_pack(json::parse(entry), position);
}

// Two fallbacks differ. Text that loses all its characters to the filter, such as "Сборка",
// becomes plain "pack", while a missing, empty or non-text id becomes "pack-" and the position
// plus one. An entry that is not an object still gets a record. The filter drops spaces, "!" and
// Cyrillic letters but keeps case, digits, "-" and "_".
TEST(NormalizePack, IdRule) {
  struct Case {
    const char* entry;
    size_t position;
    std::string id;
  } cases[] = {
      {R"({"id": " my pack!-1_Ок"})", 0, "mypack-1_"},
      {R"({"id": "Сборка"})", 0, "pack"},
      {R"({"id": "PACK"})", 0, "PACK"},
      {R"({})", 2, "pack-3"},
      {R"({"id": 7})", 2, "pack-3"},
      {R"({"id": ""})", 2, "pack-3"},
      {R"("tfg")", 4, "pack-5"},
      {R"(12)", 0, "pack-1"},
  };
  for (const auto& c : cases) EXPECT_EQ(norm(c.entry, c.position)["id"], c.id) << c.entry;
}

TEST(NormalizePack, FieldsTakeTheirDefaultsUnlessOfTheRightKind) {
  struct Case {
    const char* entry;
    const char* key;
    json value;
  } cases[] = {
      {R"({"name": "  "})", "name", "  "},
      {R"({"name": ""})", "name", "Сборка"},
      {R"({"build": 0})", "build", 0},
      {R"({"build": -5})", "build", -5},
      {R"({"build": 4.0})", "build", 1},
      {R"({"build": 4e0})", "build", 1},
      {R"({"build": "4"})", "build", 1},
      {R"({"build": 9223372036854775808})", "build", 1},
      {R"({})", "build", 1},
      {R"({"url": " x "})", "url", " x "},
      {R"({"url": 5})", "url", ""},
      {R"({"visible": "false"})", "visible", true},
      {R"({"placeholder": 1})", "placeholder", false},
      {R"({"sha256": " AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA "})",
       "sha256", std::string(64, 'a')},
      // A digest given but malformed is kept as given, for the pack's fetch to refuse.
      {R"({"sha256": "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa"})", "sha256",
       std::string(63, 'a')},
      {R"({"sha256": "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa"})",
       "sha256", std::string(65, 'a')},
      {R"({"sha256": " gaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa"})",
       "sha256", " g" + std::string(63, 'a')},
      {R"({"sha256": 12})", "sha256", "12"},
      {R"({"sha256": ["a"]})", "sha256", R"(["a"])"},
      // None, null or blank: no digest.
      {R"({"sha256": null})", "sha256", ""},
      {R"({"sha256": " "})", "sha256", ""},
      {R"({"size": -1})", "size", 0},
      {R"({"size": 1.5})", "size", 0},
      {R"({"size": 0})", "size", 0},
      {R"({"size": 18446744073709551615})", "size", 18446744073709551615ull},
      {R"({"server_port": "x"})", "server_port", "x"},
      {R"({})", "server_ip", nullptr},
      {R"({"update_paths": 3})", "update_paths", 3},
      {R"({"update_rules": {"keep": []}})", "update_rules", nullptr},
      {R"({"update_rules": {"replace": "mods\nconfig"}})",
       "update_rules",
       {{"add_missing", json::array()},
        {"keep", json::array()},
        {"merge", json::array()},
        {"replace", {"mods", "config"}}}},
  };
  for (const auto& c : cases) {
    PackRecord r = norm(c.entry);
    // The size is checked before the lookup because `operator[]` on a non-const record adds a null
    // member for an absent key, which would also make a null expectation pass.
    EXPECT_EQ(r.size(), 19u);
    EXPECT_EQ(r[c.key], c.value) << c.entry;
  }
  // JSON equality treats signed 0 and unsigned 0 as the same, so the table can't show the stored
  // kind. The default size has to be unsigned like a real one, which may reach
  // 18446744073709551615.
  EXPECT_EQ(norm(R"({"size": 1.5})")["size"].is_number_unsigned(), true);
}

TEST(NormalizePack, EmbeddedTfgEntry) {
  // `at(0)` throws if the embedded configuration yields no packs, so an empty catalogue fails here
  // rather than reading past the end.
  PackRecord tfg = config_packs(embedded_launcher_config()).at(0);
  EXPECT_EQ(tfg["sha256"], "");
  EXPECT_EQ(tfg["size"], 0);
  EXPECT_EQ(tfg["placeholder"], false);
  EXPECT_EQ(tfg["update_rules"]["keep"].size(), 40u);
  EXPECT_EQ(tfg["server_port"], 25565);
}

TEST(SelectPack, PicksAVisibleRecord) {
  // "visible": "no" is not a boolean, so normalising turns it into true and "b" can be selected;
  // only "hidden" is out of reach.
  auto records = config_packs(json{{"packs", json::parse(R"([
      {"id": "hidden", "visible": false}, {"id": "a"}, {"id": "b", "visible": "no"}])")}});
  struct Case {
    json settings;
    std::string id;
  } cases[] = {
      {{{"pack_id", "b"}}, "b"}, {{{"pack_id", "hidden"}}, "a"}, {{{"pack_id", "B"}}, "a"},
      {{{"pack_id", 5}}, "a"},   {json::object(), "a"},
  };
  // The saved id counts when it names a visible record exactly: "B" does not match "b". A hidden,
  // unknown, non-text or absent id leads to the first visible record, which is "a" and not the
  // hidden one ahead of it.
  for (const auto& c : cases) EXPECT_EQ(select_pack(records, c.settings)["id"], c.id) << c.settings;

  auto hidden = config_packs(json{{"packs", json::parse(R"([{"id": "x", "visible": false},
                                                            {"id": "y", "visible": false}])")}});
  // With no visible record the first one is returned even though the settings name "y", so a
  // hidden record is still preferred to none.
  EXPECT_EQ(select_pack(hidden, json{{"pack_id", "y"}})["id"], "x");
  // An empty list gives a fixed four-field record, not a normalised one, so callers can't count on
  // all 19 fields in this case.
  EXPECT_EQ(select_pack({}, json::object()), json({{"id", "tfg"},
                                                   {"name", "TerraFirmaGreg-Modern"},
                                                   {"version", "0.13.10"},
                                                   {"visible", true}}));
}

TEST(SelectedPack, ShippedCatalogueAlwaysGivesTfg) {
  reset_shared_state_for_tests();
  // This has to follow the reset and come before `selected_pack()`, so that the selection starts
  // with the flag already set.
  packs_cache_loaded = true;
  testing::TempDir home;
  // HOME is redirected before the settings are saved, so that saving and selecting both run under
  // the temporary home.
  testing::ScopedEnv env("HOME", home.path().string());
  save_settings(json{{"pack_id", "hidden-example"}});
  PackRecord p = selected_pack();
  EXPECT_EQ(p["id"], "tfg");
  EXPECT_EQ(p.size(), 19u);
  // The state is shared by the whole process, so leaving it changed would let this test affect
  // later ones.
  reset_shared_state_for_tests();
}

}  // namespace
}  // namespace veltrin

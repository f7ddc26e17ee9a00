// A property of `apply_pack_files` over random instance trees, pack trees and rules: every file
// that disappeared or changed is one the rules let go, and nothing outside the instance folder
// changed. The cases come from a fixed seed; a failure names the seed and the case.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <algorithm>
#include <random>
#include <set>

#include "install/file_tree.h"
#include "install/pack_files.h"
#include "security/digest.h"

namespace veltrin {
namespace {

namespace fs = std::filesystem;
using testing::read_tree;
using testing::TempDir;
using testing::Tree;

constexpr uint64_t kSeed = 0x5eed20261216;
constexpr int kCases = 2000;

const std::vector<std::string> kFolders = {"mods",   "Mods",          "config",
                                           "kubejs", "resourcepacks", "shaderpacks",
                                           "saves",  "local",         "libraries"};
const std::vector<std::string> kTopFiles = {"options.txt", "servers.dat", "README.txt",
                                            "notes.txt"};
const std::vector<std::string> kLeaves = {"a.jar", "A.jar", "b.jar", "x.toml", "y.txt"};
const std::vector<std::string> kPatterns = {"mods",      "config",     "kubejs",   "*.txt",
                                            "**",        "mods/*.jar", "saves/**", "resourcepacks",
                                            "config/**", "local/sub",  "Mods",     "shaderpacks/*"};
const std::vector<std::string> kOwned = {"libraries", "versions", "runtime", "natives", "logs"};

std::string sha_of(const std::string& s) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(s.data(), s.size(), md, &n, EVP_sha256(), nullptr);
  return hex_encode(std::string_view(reinterpret_cast<const char*>(md), n));
}

struct Gen {
  std::mt19937_64 rng;
  size_t pick(size_t n) { return std::uniform_int_distribution<size_t>(0, n - 1)(rng); }
  bool chance(int percent) { return int(pick(100)) < percent; }
  template <typename T>
  const T& of(const std::vector<T>& v) {
    return v[pick(v.size())];
  }
  std::string path() {
    if (chance(20)) return of(kTopFiles);
    std::string p = of(kFolders) + "/";
    if (chance(40)) p += "sub/";
    return p + of(kLeaves);
  }
  std::string content() { return "c" + std::to_string(pick(4)); }
  std::vector<std::string> patterns() {
    std::vector<std::string> out;
    for (size_t n = pick(3); n > 0; --n) out.push_back(of(kPatterns));
    return out;
  }
  UpdateRules rules() {
    switch (pick(3)) {
      case 0:
        return update_rules_from_paths({}, true);
      case 1: {
        std::vector<std::string> paths;
        for (size_t n = 1 + pick(3); n > 0; --n) paths.push_back(of(kFolders));
        return update_rules_from_paths(paths, false);
      }
      default: {
        json j = {{"replace", patterns()},
                  {"merge", patterns()},
                  {"add_missing", patterns()},
                  {"keep", patterns()}};
        auto r = parse_update_rules(j);
        return r ? *r : update_rules_from_paths({}, true);
      }
    }
  }
};

bool is_link(const Tree& t, const std::string& p) {
  auto it = t.find(p);
  return it != t.end() && it->second.starts_with("-> ");
}

bool linked_on_the_way(const fs::path& root, const std::string& p) {
  fs::path at = root;
  for (const auto& seg : fs::path(p)) {
    at /= seg;
    std::error_code ec;
    if (fs::is_symlink(at, ec)) return true;
  }
  return false;
}

// The cases create and remove some 100,000 small files: in memory when the machine offers it.
class WorkDir {
 public:
  WorkDir() {
    std::error_code ec;
    fs::path base =
        fs::is_directory("/dev/shm", ec) ? fs::path("/dev/shm") : fs::temp_directory_path();
    std::string tmpl = (base / "veltrin-property-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) tmpl = dir_.path().string();
    path_ = tmpl;
  }
  ~WorkDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  fs::path operator/(const std::string& name) const { return path_ / name; }

 private:
  TempDir dir_;
  fs::path path_;
};

void run_case(uint64_t case_seed) {
  Gen g{std::mt19937_64(case_seed)};
  WorkDir dir;
  const fs::path inst = dir / "inst", pack = dir / "pack", out = dir / "out";
  testing::make_tree(out, {{"d/z.jar", "outside"}, {"f.jar", "outside"}});
  fs::create_directories(inst);
  fs::create_directories(pack);

  // Files of an earlier pack version, recorded (mostly) in "pack-files.json"; some edited since.
  std::map<std::string, std::string> old_index;
  for (size_t n = g.pick(7); n > 0; --n) {
    std::string p = g.path();
    testing::write_file(inst / p, g.content());
    if (g.chance(80)) old_index[p] = sha_of(testing::read_file(inst / p));
    if (g.chance(25)) testing::write_file(inst / p, "edited" + g.content());
  }
  for (size_t n = g.pick(6); n > 0; --n) testing::write_file(inst / g.path(), "player");
  // Links into the outside folder where nothing is yet.
  for (size_t n = g.pick(3); n > 0; --n) {
    std::string p = g.chance(50) ? g.of(kFolders) : g.path();
    fs::path at = inst / p;
    std::error_code ec;
    if (fs::symlink_status(at, ec).type() != fs::file_type::not_found) continue;
    if (linked_on_the_way(inst, p)) continue;
    fs::create_directories(at.parent_path());
    if (std::find(kFolders.begin(), kFolders.end(), p) != kFolders.end()) {
      // A folder of the player's kept elsewhere: copies may go into it, nothing else.
      fs::create_directories(out / ("linked-" + p));
      fs::create_directory_symlink(out / ("linked-" + p), at);
    } else if (p.find('/') == std::string::npos) {
      fs::create_directory_symlink(out / "d", at);
    } else {
      fs::create_symlink(out / (g.chance(50) ? "f.jar" : "d"), at);
    }
  }
  json files = json::object();
  for (const auto& [k, v] : old_index) files[k] = v;
  testing::write_file(inst / "pack-files.json", json{{"files", files}, {"version", 1}}.dump());

  // The new pack version: some old files again (same or changed), some new.
  for (const auto& [k, v] : old_index) {
    if (g.chance(40))
      testing::write_file(pack / k, g.chance(50) ? testing::read_file(inst / k) : g.content());
  }
  for (size_t n = g.pick(8); n > 0; --n) testing::write_file(pack / g.path(), g.content());
  const UpdateRules rules = g.rules();

  const Tree before = read_tree(inst), pack_before = read_tree(pack), out_before = read_tree(out);
  NoProgress none;
  Status st = apply_pack_files(pack, inst, rules, kOwned, none);
  ASSERT_TRUE(st) << st.error().message;
  const Tree after = read_tree(inst);
  EXPECT_EQ(read_tree(pack), pack_before);

  std::set<std::string> shipped;
  for (const auto& [p, _] : pack_before) {
    if (!is_ignored_path(p, kOwned)) shipped.insert(p);
  }
  // Outside the instance only the player's linked folders change, and only by shipped files
  // copied through the link; nothing outside is deleted.
  const Tree out_after = read_tree(out);
  for (const auto& [q, content] : out_before) EXPECT_TRUE(out_after.count(q)) << q << " went";
  for (const auto& [q, content] : out_after) {
    auto was = out_before.find(q);
    if (was != out_before.end() && was->second == content) continue;
    bool copied_through = false;
    if (q.starts_with("linked-") && q.find('/') != std::string::npos) {
      const std::string link = q.substr(7, q.find('/') - 7);
      const std::string f = link + q.substr(q.find('/'));
      copied_through = is_link(before, link) && shipped.count(f) &&
                       classify_pack_path(rules, f) != PackFileAction::kSkip &&
                       pack_before.at(f) == content;
    }
    EXPECT_TRUE(copied_through) << "outside " << q << " changed";
  }
  // What a pack file's name holds now, links followed.
  auto now_at = [&](const std::string& f) {
    std::error_code ec;
    return fs::is_regular_file(inst / f, ec) ? testing::read_file(inst / f) : "(gone)";
  };
  auto applies = [&](const std::string& pattern) {
    return std::any_of(shipped.begin(), shipped.end(), [&](const std::string& f) {
      return glob_match_path(pattern, f) &&
             classify_pack_path(rules, f) == PackFileAction::kReplace;
    });
  };
  auto stale = [&](const std::string& p) {
    return !shipped.count(p) && classify_pack_path(rules, p) == PackFileAction::kReplace &&
           may_delete_unshipped_file(p, old_index.count(p) != 0) &&
           std::any_of(rules.replace.begin(), rules.replace.end(), [&](const std::string& pat) {
             return glob_match_path(pat, p) && applies(pat);
           });
  };
  auto dropped = [&](const std::string& p, const std::string& content) {
    auto it = old_index.find(p);
    if (it == old_index.end() || shipped.count(p) || is_kept_user_path(p) ||
        is_ignored_path(p, kOwned)) {
      return false;
    }
    for (const auto& k : rules.keep) {
      if (glob_match_path(k, p)) return false;
    }
    return sha_of(content) == it->second;
  };
  auto refreshed = [&](const std::string& p) {
    auto a = classify_pack_path(rules, p);
    return shipped.count(p) && (a == PackFileAction::kReplace || a == PackFileAction::kMerge) &&
           after.count(p) && after.at(p) == pack_before.at(p);
  };

  for (const auto& [p, content] : before) {
    if (p == "pack-files.json") continue;
    auto now = after.find(p);
    if (now != after.end() && now->second == content) continue;
    if (content.starts_with("-> ")) {
      // A link goes only for a file the pack replaces at its very name; one with pack files
      // below it is the player's folder and stays.
      const auto a = classify_pack_path(rules, p);
      EXPECT_TRUE(shipped.count(p) &&
                  (a == PackFileAction::kReplace || a == PackFileAction::kMerge))
          << "link " << p << " changed";
      continue;
    }
    EXPECT_TRUE(refreshed(p) || stale(p) || dropped(p, content))
        << p << " went or changed: \"" << content << "\" -> "
        << (now == after.end() ? "(gone)" : now->second);
  }
  // Every file the pack updates is current; every file only added is there.
  json index = json::parse(after.at("pack-files.json"))["files"];
  size_t recorded = 0;
  for (const std::string& f : shipped) {
    auto a = classify_pack_path(rules, f);
    if (a == PackFileAction::kSkip) continue;
    if (a == PackFileAction::kReplace || a == PackFileAction::kMerge || !before.count(f)) {
      EXPECT_EQ(now_at(f), pack_before.at(f)) << f;
    }
    // Recorded exactly when a file stands at the name: placed, or kept by the rules.
    std::error_code ec;
    if (a != PackFileAction::kCopyIfMissingUnrecorded && fs::is_regular_file(inst / f, ec)) {
      ++recorded;
      EXPECT_EQ(index.value(f, ""), sha_of(pack_before.at(f))) << f;
    }
  }
  EXPECT_EQ(index.size(), recorded);
}

TEST(ApplyPackFilesProperty, OnlyWhatTheRulesLetGoChanges) {
  for (int i = 0; i < kCases; ++i) {
    SCOPED_TRACE("seed " + std::to_string(kSeed) + ", case " + std::to_string(i));
    run_case(kSeed + uint64_t(i));
    if (::testing::Test::HasFailure()) {
      ADD_FAILURE() << "property failed: seed " << kSeed << " case " << i;
      break;
    }
  }
}

}  // namespace
}  // namespace veltrin

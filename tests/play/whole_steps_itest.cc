// Steps that count as done only when their work is whole, through the real play job against the
// offline world: a Forge install cut short (the installer killed at its first write of its
// version file) or failed half-way (exit 1 after writing it) leaves the pack not ready, and the
// next play or a reinstall runs the installer again and starts the game; damage from outside
// after a good install (other bytes of the same size, a file cut in half, an emptied or foreign
// version document, Forge's version file or Java's files among them, some rewritten keeping their
// stamp after the same process judged them) is mended by a reinstall before it says the pack is
// ready, also by the play after a reinstall killed once it removed the record, and a Java with no
// list of its files is provided again by a reinstall; a play mends
// a version document that is not the game version's; the current path copies
// the game files a pack ships only from an extraction checked against its archive; the end of an
// install syncs the pack archive, then the record, then its folder, then removes its mark.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "core/builtin.h"
#include "core/data_dir.h"
#include "core/file_io.h"
#include "core/shared_state.h"
#include "core/text.h"
#include "core/write_back.h"
#include "install/pack_cache_files.h"
#include "launch/launch_fixture.h"
#include "net/http_failure.h"
#include "platform/process.h"
#include "play/play_job.h"
#include "play/readiness.h"
#include "provision/game_files.h"
#include "provision/java_discovery.h"
#include "provision/provision_world.h"
#include "security/digest.h"
#include "support/child_process.h"
#include "support/temp_dir.h"

namespace veltrin {
namespace {

namespace fs = std::filesystem;
using testing::InstallerMode;
using testing::OfflineWorld;
using testing::WorldHost;

class WholeSteps : public testing::ProvisionWorld {
 protected:
  WholeSteps() {
    reset_shared_state_for_tests();
    use_world_pack();
    ctx_.username = "Steve";
    ctx_.access_token = "token-1";
    ctx_.uuid = "u-1";
  }
  ~WholeSteps() override { reset_shared_state_for_tests(); }

  // One job of `mode` on this thread, as the job thread runs it, with the game scripted to exit
  // at once; its last progress text, and every text it showed.
  std::string run(JobMode mode) {
    OfflineWorld::script_game(ctx_.instance_dir, {});
    job_app_->clear();
    job_busy = true;
    play_thread(job_app_, mode, ctx_, default_play_job_steps());
    shown_.clear();
    for (const json& p : job_app_->payloads("launcher-progress")) shown_.push_back(p["text"]);
    return shown_.empty() ? std::string() : shown_.back();
  }

  bool game_started() const { return !OfflineWorld::game_record(ctx_.instance_dir).is_null(); }
  // A first play of the world's pack, which starts the game; its record then goes.
  void install_and_play() {
    serve_pack();
    run(JobMode::kPlay);
    ASSERT_TRUE(game_started()) << (shown_.empty() ? "" : shown_.back());
    fs::remove(ctx_.instance_dir / OfflineWorld::kGameRecordFile);
  }
  fs::path version_file() const {
    const std::string v(OfflineWorld::kMinecraftVersion);
    return ctx_.game_root / "versions" / v / (v + ".json");
  }
  bool ready() const { return is_game_ready(ctx_, true).ready; }

  // Every file the install put in place that is not what its document lists, by its path below
  // the game root (the agent's below the cache folder): the game's version document, client jar,
  // libraries, asset index and objects by the world's digests, Forge's libraries by the SHA-1
  // its version file lists, the agent by its SHA-256.
  std::vector<std::string> differing_files() const {
    std::vector<std::string> out;
    const auto expect = [&](const fs::path& file, const std::string& digest) {
      const std::optional<std::string> got =
          digest.size() == 64 ? sha256_file_hex(file) : sha1_file_hex(file);
      if (got != digest) out.push_back(file.lexically_relative(ctx_.game_root).string());
    };
    const std::string v(OfflineWorld::kMinecraftVersion);
    if (read_json_or_empty(version_file(), kVersionDocumentMaxBytes) != served_version_)
      out.push_back(v + ".json");
    expect(ctx_.game_root / "versions" / v / (v + ".jar"), world_.client_jar().sha1);
    for (const testing::WorldLibrary& lib : world_.libraries()) {
      if (lib.on_linux) expect(ctx_.game_root / "libraries" / lib.path, lib.file.sha1);
    }
    expect(ctx_.game_root / "assets" / "indexes" /
               (std::string(OfflineWorld::kAssetIndexId) + ".json"),
           world_.asset_index_file().sha1);
    for (const testing::WorldAsset& asset : world_.assets()) {
      expect(ctx_.game_root / "assets" / "objects" / asset.hash.substr(0, 2) / asset.hash,
             asset.hash);
    }
    const std::string forge(OfflineWorld::kForgeVersionId);
    const json profile = read_json_or_empty(ctx_.game_root / "versions" / forge / (forge + ".json"),
                                            kVersionDocumentMaxBytes);
    if (!profile.contains("libraries")) out.push_back(forge + ".json");
    for (const json& lib : profile.value("libraries", json::array())) {
      const json& artifact = lib["downloads"]["artifact"];
      expect(ctx_.game_root / "libraries" / artifact["path"].get<std::string>(),
             artifact["sha1"].get<std::string>());
    }
    expect(ctx_.cache_dir / "authlib-injector.jar", world_.agent().sha256);
    for (const std::string& rel : differing_runtime_entries()) out.push_back("runtime: " + rel);
    return out;
  }

  // The Java runtime in place against the world's runtime archive, unpacked once for reference:
  // every entry below either folder that is missing from the other, of another kind, or a file
  // of other bytes or a link to another target.
  std::vector<std::string> differing_runtime_entries() const {
    const fs::path reference = dir_ / "runtime-reference";
    if (!fs::exists(reference)) {
      fs::create_directories(reference);
      const Result<int> tar = run_and_wait(ProcessSpec{
          builtin().tar,
          {"-xzf", OfflineWorld::runtime_archive_path().string(), "-C", reference.string()},
          {}});
      EXPECT_TRUE(tar && *tar == 0) << "the reference runtime could not be unpacked";
    }
    const fs::path installed = temurin_runtime_dir(ctx_.game_root);
    std::set<std::string> names;  // files and links, links not followed
    for (const fs::path* root : {&reference, &installed}) {
      std::error_code ec;
      for (auto it = fs::recursive_directory_iterator(*root, ec);
           !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
        if (!it->is_directory() || it->is_symlink()) {
          names.insert(it->path().lexically_relative(*root).string());
        }
      }
    }
    std::vector<std::string> out;
    for (const std::string& rel : names) {
      const fs::path a = reference / rel;
      const fs::path b = installed / rel;
      std::error_code ec;
      const fs::file_type kind = fs::symlink_status(a, ec).type();
      const bool same =
          kind == fs::symlink_status(b, ec).type() &&
          (kind == fs::file_type::symlink ? fs::read_symlink(a, ec) == fs::read_symlink(b, ec)
                                          : sha1_file_hex(a) == sha1_file_hex(b));
      if (!same) out.push_back(rel);
    }
    return out;
  }

  // Records what differs at the moment the install says the pack is ready.
  class WatchedApp final : public testing::RecordingApp {
   public:
    explicit WatchedApp(const WholeSteps& test) : test_(test) {}
    void emit(const std::string& event, const json& payload) override {
      if (event == "launcher-progress" && payload.value("text", "") == kReadyText) {
        differing_at_ready.push_back(test_.differing_files());
      }
      RecordingApp::emit(event, payload);
    }
    static constexpr std::string_view kReadyText = "Готово. Можно играть.";
    std::vector<std::vector<std::string>> differing_at_ready;  // one entry per "ready" shown

   private:
    const WholeSteps& test_;
  };

  // A job of `mode` says ready once, with every file as listed then and after, and the game
  // starts.
  void expect_mended(JobMode mode) {
    job_app_->differing_at_ready.clear();
    const std::string last = run(mode);
    ASSERT_EQ(job_app_->differing_at_ready.size(), 1u) << "never said ready: " << last;
    EXPECT_EQ(job_app_->differing_at_ready.front(), std::vector<std::string>{})
        << "said ready over damaged files";
    EXPECT_EQ(differing_files(), std::vector<std::string>{});
    EXPECT_TRUE(game_started()) << last;
  }

  // The game's version document the world serves.
  json served_version_ = world_.version_document();
  std::shared_ptr<WatchedApp> job_app_ = std::make_shared<WatchedApp>(*this);
  std::vector<std::string> shown_;
  // Forge's installer and the launcher's log write below the test's folder only.
  testing::ScopedEnv home_{"HOME", (dir_ / "home").string()};
};

struct Repair {
  const char* name;
  InstallerMode cut;  // how the first install's Forge installer ends
  JobMode next;       // the job that mends it
};

class ForgeCutShort : public WholeSteps, public ::testing::WithParamInterface<Repair> {};

TEST_P(ForgeCutShort, IsNotReadyAndTheNextJobRunsTheInstallerAgainAndStartsTheGame) {
  serve_pack();
  OfflineWorld::script_installer(ctx_.game_root, GetParam().cut);
  const std::string first = run(JobMode::kPlay);
  EXPECT_TRUE(starts_with(first, "Forge не создал профиль. Код ")) << first;
  EXPECT_FALSE(game_started());
  EXPECT_FALSE(ready());

  fs::remove(ctx_.game_root / OfflineWorld::kInstallerRunFile);
  OfflineWorld::script_installer(ctx_.game_root, InstallerMode::ok);
  const std::string next = run(GetParam().next);
  EXPECT_FALSE(OfflineWorld::installer_run(ctx_.game_root).is_null()) << "no installer run";
  EXPECT_TRUE(game_started()) << next;
  EXPECT_TRUE(ready());
  for (const std::string& text : shown_) EXPECT_FALSE(starts_with(text, "Нет ")) << text;
}

INSTANTIATE_TEST_SUITE_P(
    Roads, ForgeCutShort,
    ::testing::Values(Repair{"KilledAtTheVersionFileThenPlay", InstallerMode::cut_version,
                             JobMode::kPlay},
                      Repair{"KilledAtTheVersionFileThenReinstall", InstallerMode::cut_version,
                             JobMode::kReinstall},
                      Repair{"FailedAfterTheVersionFileThenPlay", InstallerMode::fail_after_version,
                             JobMode::kPlay},
                      Repair{"FailedAfterTheVersionFileThenReinstall",
                             InstallerMode::fail_after_version, JobMode::kReinstall}),
    [](const ::testing::TestParamInfo<Repair>& case_info) {
      return std::string(case_info.param.name);
    });

// Damage from outside after a good install, each of which leaves the pack ready by presence and
// size: a reinstall finds it by content and mends it before it says "ready", and the game starts.
struct Damage {
  const char* name;
  const char* file;  // below the game root; "asset" is the first of the world's asset objects
  // `in_place_same_stamp`: other bytes of the same size written over the file's own, its
  // modification time set back, so that its device, inode, size and time are what they were.
  enum { other_bytes_same_size, cut_to_half, emptied, in_place_same_stamp } how;
};

// Paths below the game root of the files the damage tables name.
constexpr const char* kForgeUniversalJar =
    "libraries/net/minecraftforge/forge/1.20.1-47.4.13/forge-1.20.1-47.4.13-universal.jar";
constexpr const char* kForgeVersionFile = "versions/1.20.1-forge-47.4.13/1.20.1-forge-47.4.13.json";
constexpr const char* kRuntimeJava = "runtime/temurin-17-x64/jdk-17-world-jre/bin/java";
constexpr const char* kRuntimeNio = "runtime/temurin-17-x64/jdk-17-world-jre/lib/libnio.so";
constexpr const char* kRuntimeModules = "runtime/temurin-17-x64/jdk-17-world-jre/lib/modules";

class DamagedInstall : public WholeSteps, public ::testing::WithParamInterface<Damage> {
 protected:
  void damage() {
    fs::path file = ctx_.game_root / GetParam().file;
    if (std::string_view(GetParam().file) == "asset") {
      const std::string& hash = world_.assets().front().hash;
      file = ctx_.game_root / "assets" / "objects" / hash.substr(0, 2) / hash;
    }
    struct stat before {};
    ASSERT_EQ(::stat(file.c_str(), &before), 0) << file;
    std::string bytes = testing::read_file(file);
    ASSERT_FALSE(bytes.empty()) << file;
    switch (GetParam().how) {
      case Damage::other_bytes_same_size:
      case Damage::in_place_same_stamp:
        for (char& c : bytes) c = static_cast<char>(~c);
        break;
      case Damage::cut_to_half:
        bytes.resize(bytes.size() / 2);
        break;
      case Damage::emptied:
        bytes.clear();
        break;
    }
    testing::write_file(file, bytes);
    if (GetParam().how != Damage::in_place_same_stamp) return;
    const struct timespec times[2] = {before.st_atim, before.st_mtim};
    ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
    struct stat after {};
    ASSERT_EQ(::stat(file.c_str(), &after), 0);
    ASSERT_EQ(std::make_tuple(after.st_dev, after.st_ino, after.st_size, after.st_mtim.tv_sec,
                              after.st_mtim.tv_nsec),
              std::make_tuple(before.st_dev, before.st_ino, before.st_size, before.st_mtim.tv_sec,
                              before.st_mtim.tv_nsec))
        << "the damage changed the file's stamp";
  }
};

// In one process: what the play judged and remembered (the Forge version file's list, the Java's
// version) answers for nothing under a repair.
TEST_P(DamagedInstall, AReinstallMendsEveryFileBeforeItSaysReadyAndTheGameStarts) {
  serve_pack();
  run(JobMode::kPlay);
  ASSERT_TRUE(game_started()) << (shown_.empty() ? "" : shown_.back());
  ASSERT_EQ(differing_files(), std::vector<std::string>{});
  ASSERT_TRUE(ready());  // the state's judgement, remembered as the play's is
  damage();
  ASSERT_NE(differing_files(), std::vector<std::string>{});
  fs::remove(ctx_.instance_dir / OfflineWorld::kGameRecordFile);

  expect_mended(JobMode::kReinstall);
  EXPECT_TRUE(ready());
}

INSTANTIATE_TEST_SUITE_P(
    Repair, DamagedInstall,
    ::testing::Values(
        Damage{"ForgeLibraryOtherBytesOfTheSameSize", kForgeUniversalJar,
               Damage::other_bytes_same_size},
        Damage{"ClientJarCutToHalf", "versions/1.20.1/1.20.1.jar", Damage::cut_to_half},
        Damage{"VersionDocumentEmptied", "versions/1.20.1/1.20.1.json", Damage::emptied},
        Damage{"ForgeVersionFileRewrittenKeepingItsStamp", kForgeVersionFile,
               Damage::in_place_same_stamp},
        Damage{"JavaExecutableRewrittenKeepingItsStamp", kRuntimeJava, Damage::in_place_same_stamp},
        Damage{"JavaNioLibraryOtherBytesOfTheSameSize", kRuntimeNio, Damage::other_bytes_same_size},
        Damage{"JavaModulesCutToHalf", kRuntimeModules, Damage::cut_to_half}),
    [](const ::testing::TestParamInfo<Damage>& case_info) {
      return std::string(case_info.param.name);
    });

// A repair killed once it had removed the pack's record and mods, before it checked anything:
// the repair is owed, so the next plain play runs it, judging every file by its content, mends
// the damage before it says ready and starts the game. Once that "ready" was said, nothing is
// owed: the play after it finds the pack ready and sends no request.
class KilledRepair : public DamagedInstall {};

TEST_P(KilledRepair, TheNextPlayRunsTheRepairAndStartsTheGame) {
  serve_pack();
  run(JobMode::kPlay);
  ASSERT_TRUE(game_started()) << (shown_.empty() ? "" : shown_.back());
  damage();
  ASSERT_NE(differing_files(), std::vector<std::string>{});
  fs::remove(ctx_.instance_dir / OfflineWorld::kGameRecordFile);

  const fs::path builtin_file = dir_ / "builtin.json";
  testing::write_file(builtin_file, world_.builtin_values().dump());
  testing::ChildProcess repair({VELTRIN_PLAY_INSTALL_CHILD, builtin_file.string(), data_.string(),
                                ctx_.url, "repair-killed-after-record"},
                               dir_ / "child.log");
  const int status = repair.wait();
  ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL)
      << status << ": " << testing::read_file(dir_ / "child.log");
  ASSERT_FALSE(fs::exists(ctx_.instance_dir / "pack-meta.json"));

  expect_mended(JobMode::kPlay);

  fs::remove(ctx_.instance_dir / OfflineWorld::kGameRecordFile);
  world_.clear_requests();
  const std::string again = run(JobMode::kPlay);
  EXPECT_TRUE(game_started()) << again;
  EXPECT_EQ(world_.total_requests(), 0u) << "the repair was still owed after its ready";
}

INSTANTIATE_TEST_SUITE_P(
    Damage, KilledRepair,
    ::testing::Values(
        Damage{"ForgeLibraryOtherBytesOfTheSameSize", kForgeUniversalJar,
               Damage::other_bytes_same_size},
        Damage{"AssetOtherBytesOfTheSameSize", "asset", Damage::other_bytes_same_size},
        Damage{"ClientJarCutToHalf", "versions/1.20.1/1.20.1.jar", Damage::cut_to_half}),
    [](const ::testing::TestParamInfo<Damage>& case_info) {
      return std::string(case_info.param.name);
    });

// A runtime an older launcher provided has no list of its files. A play keeps judging it by its
// version, but a repair cannot judge it, so it provides Java again, with its list from then on.
TEST_F(WholeSteps, ARepairProvidesAgainAJavaWithoutItsListOfFiles) {
  serve_pack();
  run(JobMode::kPlay);
  ASSERT_TRUE(game_started()) << (shown_.empty() ? "" : shown_.back());
  const fs::path list = ctx_.game_root / "runtime" / "temurin-17-x64.files.json";
  ASSERT_TRUE(fs::is_regular_file(list));
  fs::remove(list);
  const auto runtime_fetches = [&] {
    return world_.host(WorldHost::adoptium_binaries).count("GET", world_.runtime_archive().path);
  };

  world_.clear_requests();
  fs::remove(ctx_.instance_dir / OfflineWorld::kGameRecordFile);
  const std::string played = run(JobMode::kPlay);
  EXPECT_TRUE(game_started()) << played;
  EXPECT_EQ(runtime_fetches(), 0u);

  fs::remove(ctx_.instance_dir / OfflineWorld::kGameRecordFile);
  const std::string repaired = run(JobMode::kReinstall);
  EXPECT_GT(runtime_fetches(), 0u) << "Java was not provided again";
  EXPECT_TRUE(fs::is_regular_file(list));
  EXPECT_EQ(differing_files(), std::vector<std::string>{});
  EXPECT_TRUE(game_started()) << repaired;
}

// A version document that does not read as the game version's (emptied, or another version's)
// is no version document: the pack is not ready, and a play fetches it again before the game
// starts.
TEST_F(WholeSteps, APlayFetchesAgainAVersionDocumentThatIsNotTheGameVersions) {
  serve_pack();
  run(JobMode::kPlay);
  ASSERT_TRUE(game_started()) << (shown_.empty() ? "" : shown_.back());
  json foreign = world_.version_document();
  foreign["id"] = "1.19.4";
  for (const std::string& broken : {std::string(), foreign.dump()}) {
    SCOPED_TRACE(broken.empty() ? "emptied" : "foreign");
    testing::write_file(version_file(), broken);
    EXPECT_FALSE(ready());
    fs::remove(ctx_.instance_dir / OfflineWorld::kGameRecordFile);
    world_.clear_requests();
    const std::string last = run(JobMode::kPlay);
    EXPECT_EQ(world_.host(WorldHost::meta).count("GET", world_.version_file().path), 1u);
    EXPECT_EQ(read_json_or_empty(version_file(), kVersionDocumentMaxBytes),
              world_.version_document());
    EXPECT_TRUE(game_started()) << last;
    EXPECT_TRUE(ready());
  }
}

// A current pack that is not ready (its Java removed) takes the game files it ships from the
// extraction again: a damaged extraction is never copied from, the archive is fetched afresh.
TEST_F(WholeSteps, TheCurrentPathCopiesShippedGameFilesOnlyFromACheckedExtraction) {
  const std::string library = "libraries/org/example/packonly/1.0/packonly-1.0.jar";
  serve_pack({{library, "a library of the pack's own"}});
  run(JobMode::kPlay);
  ASSERT_TRUE(game_started()) << (shown_.empty() ? "" : shown_.back());
  ASSERT_TRUE(ready());

  fs::remove_all(temurin_runtime_dir(ctx_.game_root));
  ASSERT_FALSE(ready());
  testing::write_file(PackCacheFiles(ctx_.cache_dir).extraction / "minecraft" / library, "");
  world_.clear_requests();
  fs::remove(ctx_.instance_dir / OfflineWorld::kGameRecordFile);

  const std::string shown = run(JobMode::kPlay);
  EXPECT_TRUE(game_started()) << shown;
  EXPECT_EQ(testing::read_file(ctx_.game_root / library), "a library of the pack's own");
  EXPECT_GE(world_.host(WorldHost::meta).count("GET", "/pack.zip"), 1u) << "not fetched afresh";
}

// A natives jar with its true digest and size whose library inflates to 300 MiB: the launch ends
// with the sentence before the game starts, and no natives are left behind.
TEST_F(WholeSteps, NativesPastTheirBoundEndTheLaunchLeavingNothing) {
  serve_pack();
  std::optional<testing::WorldLibrary> natives;
  for (const testing::WorldLibrary& lib : world_.libraries()) {
    if (lib.natives && lib.on_linux) natives = lib;
  }
  ASSERT_TRUE(natives);
  const fs::path jar = dir_ / "scratch" / "huge-natives.jar";
  launch_testing::make_inflating_jar(jar, uint64_t{300} << 20);
  const std::string bytes = testing::read_file(jar);
  world_.host(WorldHost::libraries).serve_file(natives->file.path, bytes);
  json version = world_.version_document();
  for (json& lib : version["libraries"]) {
    if (lib["name"] != natives->name) continue;
    lib["downloads"]["artifact"]["sha1"] = *sha1_file_hex(jar);
    lib["downloads"]["artifact"]["size"] = bytes.size();
  }
  world_.host(WorldHost::meta).serve_file(world_.version_file().path, version.dump());

  const std::string shown = run(JobMode::kPlay);
  EXPECT_EQ(shown,
            "Библиотеки игры (natives) слишком большие: 300 МБ, а допустимо не больше 256 МБ. "
            "Напиши администрации.");
  EXPECT_FALSE(game_started());
  EXPECT_EQ(files_below(ctx_.game_root / "natives"), std::vector<std::string>{});
}

// The end of an install, in the order a power loss needs: the pack archive synced with the
// install's files, then the record, then its folder, and only then the mark's removal, whose
// folder is synced after it.
TEST_F(WholeSteps, AnInstallSyncsTheArchiveTheRecordItsFolderThenRemovesItsMark) {
  serve_pack();
  const PackCacheFiles cache(ctx_.cache_dir);
  struct Sync {
    SyncKind kind;
    fs::path path;
    bool mark_there;
  };
  std::mutex mu;
  std::vector<Sync> syncs;
  set_sync_watch([&](SyncKind kind, const std::string& path) {
    const bool mark = fs::exists(fs::symlink_status(cache.unsynced));
    std::lock_guard<std::mutex> lock(mu);
    syncs.push_back({kind, fs::path(path).lexically_normal(), mark});
  });
  const Status installed = default_play_job_steps().install(app_, ctx_, JobMode::kPlay);
  set_sync_watch({});
  ASSERT_TRUE(installed) << installed.error().message;
  EXPECT_FALSE(fs::exists(cache.unsynced));

  // The first index from `from` on of a sync of `kind` at `path` (and `mark` when given); the
  // size of `syncs` when there is none.
  const auto find = [&](size_t from, SyncKind kind, const fs::path& path,
                        std::optional<bool> mark = std::nullopt) {
    for (size_t i = from; i < syncs.size(); ++i) {
      if (syncs[i].kind == kind && syncs[i].path == path.lexically_normal() &&
          (!mark || syncs[i].mark_there == *mark)) {
        return i;
      }
    }
    return syncs.size();
  };
  const size_t archive = find(0, SyncKind::kFile, cache.archive);
  const size_t record = find(0, SyncKind::kFile, ctx_.instance_dir / "pack-meta.json");
  const size_t folder = find(record, SyncKind::kFolder, ctx_.instance_dir);
  const size_t mark = find(folder, SyncKind::kFolder, ctx_.cache_dir, false);
  EXPECT_LT(archive, record) << "the archive is never synced, or after the record";
  EXPECT_LT(record, syncs.size()) << "the record is never synced";
  EXPECT_LT(folder, syncs.size()) << "the record's folder is never synced after it";
  EXPECT_LT(mark, syncs.size()) << "the mark's removal never synced after the record's folder";
  EXPECT_EQ(find(0, SyncKind::kFolder, ctx_.cache_dir, false), mark)
      << "the mark went before the record's folder was synced";
}

// The test case's own name.
template <typename Case>
std::string case_name(const ::testing::TestParamInfo<Case>& info) {
  return info.param.name;
}

// The game's files fetched ahead fail, and the files they owed are not whole: the job ends with
// that failure's sentence, logged, never "ready", and no game starts. When the pack ships the
// file they lacked, it counts as theirs, judged the same way: whole, the game starts.
struct AheadFault {
  const char* name;
  enum { library_gone_host_404, jar_cut_manifest_503 } fault;
  JobMode mode;
  enum { none, good, other_bytes } shipped;  // the pack ships the damaged file, and how
};

class FailedAhead : public WholeSteps, public ::testing::WithParamInterface<AheadFault> {
 protected:
  // The first Linux library that is no natives jar.
  const testing::WorldLibrary& library() const {
    for (const testing::WorldLibrary& lib : world_.libraries()) {
      if (lib.on_linux && !lib.natives) return lib;
    }
    throw std::logic_error("the world has no plain Linux library");
  }
};

TEST_P(FailedAhead, FailsWithItsSentenceUnlessTheFilesAreWhole) {
  const AheadFault& c = GetParam();
  ASSERT_NO_FATAL_FAILURE(install_and_play());
  const bool library_gone = c.fault == AheadFault::library_gone_host_404;
  const fs::path damaged = library_gone ? ctx_.game_root / "libraries" / library().path
                                        : ctx_.game_root / "versions" / "1.20.1" / "1.20.1.jar";
  std::string bytes = testing::read_file(damaged);
  if (c.shipped != AheadFault::none) {  // the pack now ships the file, fetched afresh
    std::string shipped = bytes;
    if (c.shipped == AheadFault::other_bytes) {
      for (char& b : shipped) b = static_cast<char>(~b);
    }
    serve_pack({{damaged.lexically_relative(ctx_.game_root).string(), shipped}});
    PackCacheFiles(ctx_.cache_dir).forget_archive();
  }
  fs::remove(ctx_.instance_dir / OfflineWorld::kGameRecordFile);

  std::string failure;
  if (library_gone) {
    world_.host(WorldHost::libraries).on("GET", library().file.path, testing::Reply::text(404, ""));
    failure = "Не скачалось 1: " + status_failure(library().file.url, 404).message;
    fs::remove(damaged);
  } else {
    const std::string manifest = "/mc/game/version_manifest_v2.json";
    world_.host(WorldHost::meta).on("GET", manifest, testing::Reply::text(503, ""));
    failure = status_failure(world_.host(WorldHost::meta).url(manifest), 503).message;
    bytes.resize(bytes.size() / 2);
    testing::write_file(damaged, bytes);
  }
  fs::remove(data_dir() / "launcher.log");

  job_app_->differing_at_ready.clear();
  const std::string last = run(c.mode);
  if (c.shipped == AheadFault::good) {
    ASSERT_EQ(job_app_->differing_at_ready.size(), 1u) << "never said ready: " << last;
    EXPECT_EQ(job_app_->differing_at_ready.front(), std::vector<std::string>{});
    EXPECT_TRUE(game_started()) << last;
    return;
  }
  EXPECT_EQ(last, failure);
  EXPECT_EQ(job_app_->differing_at_ready.size(), 0u) << "said ready over a file not whole";
  EXPECT_FALSE(game_started());
  EXPECT_NE(testing::read_file(data_dir() / "launcher.log").find(failure), std::string::npos)
      << "the failure is not logged";
}

INSTANTIATE_TEST_SUITE_P(
    Fetched, FailedAhead,
    ::testing::Values(
        AheadFault{"LibraryGoneItsHost404ThenPlay", AheadFault::library_gone_host_404,
                   JobMode::kPlay, AheadFault::none},
        AheadFault{"LibraryGoneItsHost404ThenReinstall", AheadFault::library_gone_host_404,
                   JobMode::kReinstall, AheadFault::none},
        AheadFault{"LibraryGoneItsHost404ShippedByThePackThenPlay",
                   AheadFault::library_gone_host_404, JobMode::kPlay, AheadFault::good},
        AheadFault{"LibraryGoneItsHost404ShippedOtherBytesThenReinstall",
                   AheadFault::library_gone_host_404, JobMode::kReinstall, AheadFault::other_bytes},
        AheadFault{"ClientJarCutToHalfManifest503ThenReinstall", AheadFault::jar_cut_manifest_503,
                   JobMode::kReinstall, AheadFault::none}),
    case_name<AheadFault>);

// A play judges the client jar and the libraries by presence and size: one removed or resized
// is fetched again before the game starts.
TEST_F(WholeSteps, APlayFetchesAgainAClientJarOrLibraryRemovedOrResized) {
  ASSERT_NO_FATAL_FAILURE(install_and_play());
  const testing::WorldLibrary* library = nullptr;
  for (const testing::WorldLibrary& lib : world_.libraries()) {
    if (lib.on_linux && !lib.natives) library = &lib;
  }
  ASSERT_NE(library, nullptr);
  const fs::path jar = ctx_.game_root / "versions" / "1.20.1" / "1.20.1.jar";
  const fs::path lib = ctx_.game_root / "libraries" / library->path;
  struct Case {
    const char* what;
    fs::path file;
    bool removed;  // else one byte added
    WorldHost host;
    std::string path;
  };
  for (const Case& c :
       {Case{"client jar removed", jar, true, WorldHost::client, world_.client_jar().path},
        Case{"library removed", lib, true, WorldHost::libraries, library->file.path},
        Case{"library grown", lib, false, WorldHost::libraries, library->file.path}}) {
    SCOPED_TRACE(c.what);
    if (c.removed) {
      fs::remove(c.file);
    } else {
      testing::write_file(c.file, testing::read_file(c.file) + "x");
    }
    EXPECT_FALSE(ready());
    fs::remove(ctx_.instance_dir / OfflineWorld::kGameRecordFile);
    world_.clear_requests();
    const std::string last = run(JobMode::kPlay);
    EXPECT_GE(world_.host(c.host).count("GET", c.path), 1u);
    EXPECT_EQ(differing_files(), std::vector<std::string>{});
    EXPECT_TRUE(game_started()) << last;
    EXPECT_TRUE(ready());
  }
}

// What stands where a file of the install belongs and is no regular file of its own: a folder
// (holding a file), or a link to a file outside the data folder holding other bytes of the same
// size. The job removes it without following it and puts the file in its place; the file
// outside is never written; every file matches when it says "ready", and the game starts.
struct PlantedFile {
  const char* name;
  const char* file;  // below the game root; "agent" for the agent below the cache folder
};
enum class Planted { folder, link };
using PlantedCase = std::tuple<PlantedFile, Planted, JobMode>;

std::string planted_name(const ::testing::TestParamInfo<PlantedCase>& info) {
  const auto& [file, what, mode] = info.param;
  return std::string(file.name) + (what == Planted::folder ? "Folder" : "Link") +
         (mode == JobMode::kPlay ? "ThenPlay" : "ThenReinstall");
}

class PlantedInstead : public WholeSteps, public ::testing::WithParamInterface<PlantedCase> {
 protected:
  const PlantedFile& planted() const { return std::get<0>(GetParam()); }
  fs::path target() const {
    const std::string file = planted().file;
    if (file == "agent") return ctx_.cache_dir / "authlib-injector.jar";
    if (file == "library" || file == "natives") {
      for (const testing::WorldLibrary& lib : world_.libraries()) {
        if (lib.on_linux && lib.natives == (file == "natives"))
          return ctx_.game_root / "libraries" / lib.path;
      }
    }
    if (file == "asset") {
      const std::string& hash = world_.assets().front().hash;
      return ctx_.game_root / "assets" / "objects" / hash.substr(0, 2) / hash;
    }
    return ctx_.game_root / file;
  }
};

TEST_P(PlantedInstead, IsRemovedWithoutFollowingItAndTheFileFetched) {
  ASSERT_NO_FATAL_FAILURE(install_and_play());
  fs::remove(ctx_.instance_dir / OfflineWorld::kGameRecordFile);
  const fs::path file = target();
  std::string outside_bytes = testing::read_file(file);
  ASSERT_FALSE(outside_bytes.empty()) << file;
  for (char& b : outside_bytes) b = static_cast<char>(~b);
  const fs::path outside = dir_ / "outside" / file.filename();
  testing::write_file(outside, outside_bytes);
  fs::remove(file);
  if (std::get<1>(GetParam()) == Planted::folder) {
    testing::write_file(file / "inside.txt", "a file in a folder");
  } else {
    fs::create_symlink(outside, file);
  }

  job_app_->differing_at_ready.clear();
  const std::string last = run(std::get<2>(GetParam()));
  ASSERT_EQ(job_app_->differing_at_ready.size(), 1u) << "never said ready: " << last;
  // The agent's turn comes after "ready", at the launch: it is judged once the job ended.
  if (std::string(planted().file) != "agent") {
    EXPECT_EQ(job_app_->differing_at_ready.front(), std::vector<std::string>{});
  }
  EXPECT_TRUE(game_started()) << last;
  EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(file))) << file;
  EXPECT_EQ(testing::read_file(outside), outside_bytes) << "written through the link";
  EXPECT_EQ(differing_files(), std::vector<std::string>{});
}

// A repair meets every kind of file with either; a play meets a folder, which is no file by
// presence either.
INSTANTIATE_TEST_SUITE_P(
    Repair, PlantedInstead,
    ::testing::Combine(
        ::testing::Values(PlantedFile{"Library", "library"}, PlantedFile{"Natives", "natives"},
                          PlantedFile{"ClientJar", "versions/1.20.1/1.20.1.jar"},
                          PlantedFile{"Asset", "asset"},
                          PlantedFile{"AssetIndex", "assets/indexes/5.json"},
                          PlantedFile{"VersionDocument", "versions/1.20.1/1.20.1.json"},
                          PlantedFile{"ForgeJar",
                                      "libraries/net/minecraftforge/forge/1.20.1-47.4.13/"
                                      "forge-1.20.1-47.4.13-universal.jar"},
                          PlantedFile{"ForgeVersionFile",
                                      "versions/1.20.1-forge-47.4.13/1.20.1-forge-47.4.13.json"},
                          PlantedFile{"Agent", "agent"}),
        ::testing::Values(Planted::folder, Planted::link), ::testing::Values(JobMode::kReinstall)),
    planted_name);
INSTANTIATE_TEST_SUITE_P(Play, PlantedInstead,
                         ::testing::Combine(::testing::Values(PlantedFile{"Library", "library"},
                                                              PlantedFile{"Natives", "natives"}),
                                            ::testing::Values(Planted::folder),
                                            ::testing::Values(JobMode::kPlay)),
                         planted_name);

// A version document may list a size of 0 beside a file's true SHA-1 (the client jar, the asset
// index, every library): that states no size, so a play installs every file by its digest and
// starts the game, and a repair keeps them.
TEST_F(WholeSteps, ASizeOfZeroBesideADigestStatesNoSize) {
  serve_pack();
  served_version_["downloads"]["client"]["size"] = 0;
  served_version_["assetIndex"]["size"] = 0;
  for (json& lib : served_version_["libraries"]) {
    if (lib.contains("downloads")) lib["downloads"]["artifact"]["size"] = 0;
  }
  world_.host(WorldHost::meta).serve_file(world_.version_file().path, served_version_.dump());
  for (const JobMode mode : {JobMode::kPlay, JobMode::kReinstall}) {
    fs::remove(ctx_.instance_dir / OfflineWorld::kGameRecordFile);
    job_app_->differing_at_ready.clear();
    const std::string last = run(mode);
    EXPECT_EQ(job_app_->differing_at_ready.size(), 1u) << "never said ready: " << last;
    EXPECT_EQ(differing_files(), std::vector<std::string>{});
    EXPECT_TRUE(game_started()) << last;
    EXPECT_TRUE(ready());
  }
}

}  // namespace
}  // namespace veltrin

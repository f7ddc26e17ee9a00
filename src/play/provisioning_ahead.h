// Provisioning fetched ahead: Java 17 and the game's files do not depend on the pack archive, so
// the install starts them on threads of their own while the pack downloads, is checked, unpacked
// and copied, instead of after it. Java depends on the chosen Java and the game root alone; the
// game's files on the game version, which the pack record names before the archive's
// "mmc-pack.json" can. When that file names another version, the work for the record's version
// is called off as soon as the file is read (`archive_names`), and the archive's version is
// fetched in its turn, shown as it goes; files fetched ahead stay as extra files of the game root.
//
// Their progress is held (`HeldProgress`) until their turn, so the bar shows the stages in
// order: the pack's, then Java's, then the game files', each live from its turn on when it is
// still running. Every file they write is noted in the install's `WriteBackSet` like the others,
// and the install waits for both before it goes on with the game files a pack ships, Forge, the
// flush and "pack-meta.json", so nothing marks the pack ready before they are done. An exception
// on either thread comes back on the install's thread at its turn.
//
// Whichever of the work side by side fails first ends the install with its own sentence
// (`first_failure`), and the rest is called off:
//   - the pack's own failure: the install's thread returns it, and this object's end calls off
//     what runs ahead;
//   - Java's failure is final when it happens: its thread calls off the game files and the
//     pack's own work (`install_stop`: the install client's transfers end, its retries start
//     nothing more), so the install's thread comes back at once, wherever the pack was;
//   - the game files' failure is final once the pack's own game files cannot make them whole: a
//     pack may ship what the official hosts lack, so it counts from the pack's end on, and from
//     then the install no longer waits for Java (`await_java`).
//
// Work called off (an install that fails before its turn, game files of another version) is
// stopped: its downloads end within a second, keeping their part files for the next run, and
// tar is killed. Nothing of it is shown, neither its progress nor its failure: the first failure
// is the one the player reads, as soon as it happened. Each work runs on a client of its own,
// whose stop calls it off. Used by the install's thread only, but for what the work's own threads
// do here (noted above).
#pragma once

#include <condition_variable>
#include <exception>
#include <functional>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>

#include "config/pack_context.h"
#include "core/app_handle.h"
#include "core/progress.h"
#include "core/result.h"
#include "core/worker_group.h"
#include "provision/game_files.h"
#include "provision/java_provision.h"
#include "provision/version_document.h"

namespace veltrin {

class ProvisioningAhead {
 public:
  // Starts Java and, when they are not all present (or always, for `FileCheck::kContent`: a
  // repair checks every one by its SHA-1), the game files of `ctx`'s game version. A thread
  // that cannot start leaves its work to its turn. `install_stop` calls off the install's
  // own work (the client of the pack's download is built with its token); it is requested when
  // Java fails first. `app` and the stages must outlive this object.
  ProvisioningAhead(AppHandle& app, const PackContext& ctx, const JavaStages& java_stages,
                    const GameFileStages& game_stages, std::stop_source install_stop,
                    FileCheck check = FileCheck::kPresence);
  // Calls off what is still running (after a failure of the install) and waits for it to end;
  // nothing of it is shown, its results and exceptions are dropped.
  ~ProvisioningAhead();
  ProvisioningAhead(const ProvisioningAhead&) = delete;
  ProvisioningAhead& operator=(const ProvisioningAhead&) = delete;

  // The archive's "mmc-pack.json" was read into `ctx`: game files fetched ahead for another
  // version are called off now, without waiting for them.
  void archive_names(const PackContext& ctx);

  // The failure the install ends with: the first one of the work side by side, `own` (the
  // install's own, or one it found final) unless work ahead failed before it.
  Error first_failure(const Error& own);
  // The failure of work ahead when it came first, calling the install's own work off.
  std::optional<Error> failed_first();

  // After the pack's own files: Java's turn. Its progress is shown from now on, and this waits
  // until Java ends or the game files fetched ahead for `ctx`'s version end with a failure,
  // whichever comes first. True for the game files (Java may still run): the caller takes their
  // failure with `take_failed_game_files`.
  bool await_java(const PackContext& ctx);

  // Java's turn: its progress shown from now on, its end waited for. None when it was not
  // started ahead (the caller provisions Java as usual), else its result.
  std::optional<Status> finish_java();

  // After `await_java` said so: the game files' failure, unseen (their progress stays held).
  Status take_failed_game_files();

  // The game files are no longer needed (Java failed): called off and waited for, unseen; their
  // turn then gives none.
  void call_off_game_files() { finish(game_, Outcome::kDropped); }

  // The game files' turn, for the version `ctx` names now. When it is the version fetched ahead,
  // its progress is shown from now on and its result comes back; otherwise the work is called
  // off, waited for without showing it, and none comes back (the caller provisions `ctx`'s
  // version as usual).
  std::optional<Status> finish_game_files(const PackContext& ctx);

 private:
  struct Work {
    explicit Work(AppHandle& app) : progress(app) {}
    HeldProgress progress;
    std::stop_source stop;  // calls the work off: its client's transfers end, tar is killed
    bool started = false;
    std::optional<Status> result;           // set by the thread before it ends
    std::exception_ptr fault;               // likewise
    bool ended = false;                     // guarded by mu_; set after the two above
    WorkerGroup thread{"подготовку игры"};  // last: joined before what it writes goes
  };
  enum class Outcome { kShown, kUnseen, kDropped };
  void start(Work& work, std::function<Status(AppHandle&)> body);
  static std::optional<Status> finish(Work& work, Outcome outcome);
  // Java's thread: its failure, final, calls off the rest.
  void java_failed(const Error& error);

  std::mutex mu_;
  std::condition_variable ended_;       // a work ended
  std::optional<Error> first_failure_;  // guarded by mu_
  std::stop_source install_stop_;
  Work java_;
  Work game_;
  std::string game_version_;
};

}  // namespace veltrin

// Settings: the user's own state (settings-panel choices and the login session), kept in
// "settings.json" in the data folder and read from disk at every use.
//
// Every save goes through a temporary file of its own beside it ("settings.json.tmp-" and random
// digits, never a name planted in advance) and a rename, after a copy of the previous file to
// "settings.json.bak"; a damaged file (one that does not parse, or cannot be read for any reason,
// past its read cap too) is set aside at load as "settings.json.corrupt-<unix time>" (the newest
// three such copies are kept, the older ones removed, since each may hold a live session) and the
// backup restored when it is good; a save refuses to replace a file that does not parse or cannot
// be read, and never writes one past the cap it is read back under.
// Every file written here is created with mode 0600 (the file holds the session tokens). Failures
// go to "launcher.log" and to the `auth_notice` slot, never to the caller.
//
// Threads: any. One process-wide settings lock is held by each load, each save and the whole of
// each `update_settings`; it is released before the `auth_notice` lock is taken, so it is never
// held together with a lock of core/shared_state.h.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "core/json.h"
#include "core/result.h"

namespace veltrin {

using Settings = json;

// The settings object (always an object); an empty one when the file is missing or unusable.
Settings load_settings();

// Writes `settings` (the caller keeps it), leaving out "auth_enc_unreadable" and an
// "access_token" that is not a non-empty string.
void save_settings(const Settings& settings);

// Load, change and save as one step under the settings lock, so concurrent changes of different
// keys are never lost. `change` edits the loaded object and returns false to skip the save; it
// must be quick and must not call other settings functions or take any other shared lock.
// Returns the object as changed. Use this for every load-change-save.
//
// The load's notices (a damaged file set aside, a session that cannot be read) are published, or,
// with `kClearPending`, dropped together with any pending notice, for a change after which they
// no longer hold (a logout). A failed save leaves its own notice either way.
enum class LoadNotices { kPublish, kClearPending };
Settings update_settings(const std::function<bool(Settings&)>& change,
                         LoadNotices load_notices = LoadNotices::kPublish);

// Loads and saves the settings once when "settings.json" is a JSON object whose "access_token"
// is a non-empty string; otherwise leaves the file alone (not even loading it, so a damaged file
// is neither set aside nor reported here). Run at start-up, so a stored session is written again.
void resave_settings_with_session();

// Whether `settings`, as a save writes them, stay within the cap "settings.json" is read back under
// (`kSettingsFileMaxBytes`). A save of settings that do not is refused ("Не удалось записать
// настройки: файл слишком большой") and writes nothing.
bool settings_fit_file(const Settings& settings);

// Parses the bytes of a settings file. Errors: the reader's description of the fault followed by
// " at line L column C" (never quoting the file's content), or "settings.json: не объект".
Result<Settings> parse_settings_json(std::string_view bytes);

// Drops "auth_enc_unreadable"; when "access_token_enc" is a non-empty string, logs that it cannot
// be decrypted, removes "access_token" and sets "auth_enc_unreadable" true. Non-objects: nothing.
void mark_encrypted_token_unreadable(Settings& settings);

// Logout and a dropped session: "access_token" becomes "", "access_token_enc" and
// "auth_enc_unreadable" are removed. Non-objects: nothing.
void clear_session_tokens(Settings& settings);

// A session ended for good (a logout, a stored login refused): "client_token" and "uuid" become ""
// and the tokens are cleared as `clear_session_tokens` does; "username" stays. Non-objects:
// nothing.
void drop_session(Settings& settings);

// A successful login stores its new session and must call this too: it removes
// "access_token_enc" and "auth_enc_unreadable", without which every later load would drop the
// new "access_token". Non-objects: nothing.
void remove_encrypted_token(Settings& settings);

}  // namespace veltrin

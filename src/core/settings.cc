#include "core/settings.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string_view>
#include <vector>

#include "core/data_dir.h"
#include "core/file_io.h"
#include "core/io_error.h"
#include "core/launcher_log.h"
#include "core/shared_state.h"
#include "core/text.h"
#include "core/unique_fd.h"

namespace veltrin {
namespace {

namespace fs = std::filesystem;

constexpr mode_t kSecretFileMode = 0600;

// Serialises every load and save of "settings.json" in this process.
std::mutex g_settings_mu;

// Notices are collected while the settings lock is held and published after it is released.
struct Notices {
  std::optional<std::string> notice;  // replaces the slot
  bool session_unreadable = false;    // sets the session notice when nothing else is pending

  void publish() const {
    if (notice) {
      set_auth_notice_text(*notice);
    } else if (session_unreadable) {
      set_auth_notice_text_if_empty("Не удалось прочитать сессию — войди снова");
    }
  }
};

fs::path settings_path() { return data_dir() / "settings.json"; }

constexpr std::string_view kCorruptPrefix = "settings.json.corrupt-";

// How many set-aside copies of a damaged file are kept: each may hold a live session.
constexpr size_t kCorruptCopiesKept = 3;

// The Unix time in the name of a set-aside copy, as digits without leading zeros ("" for 0);
// none when the name is not "settings.json.corrupt-" and digits.
std::optional<std::string> corrupt_copy_time(std::string_view name) {
  if (!starts_with(name, kCorruptPrefix) || name.size() == kCorruptPrefix.size()) {
    return std::nullopt;
  }
  std::string_view digits = name.substr(kCorruptPrefix.size());
  if (digits.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
  digits.remove_prefix(std::min(digits.find_first_not_of('0'), digits.size()));
  return std::string(digits);
}

// Removes all but the newest `kCorruptCopiesKept` set-aside copies in `dir` (newest by the time
// in the name). Only regular files with exactly such a name are touched; failures are ignored.
void prune_corrupt_copies(const fs::path& dir) {
  std::vector<std::pair<std::string, fs::path>> copies;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    std::optional<std::string> time = corrupt_copy_time(it->path().filename().string());
    std::error_code kind_ec;
    if (time && it->symlink_status(kind_ec).type() == fs::file_type::regular) {
      copies.emplace_back(std::move(*time), it->path());
    }
  }
  if (copies.size() <= kCorruptCopiesKept) return;
  // Digit strings without leading zeros: the longer is the larger, equal lengths compare as text.
  std::sort(copies.begin(), copies.end(), [](const auto& a, const auto& b) {
    if (a.first.size() != b.first.size()) return a.first.size() > b.first.size();
    return a.first > b.first;
  });
  for (size_t i = kCorruptCopiesKept; i < copies.size(); ++i) ::unlink(copies[i].second.c_str());
}

fs::path sibling(const fs::path& path, const std::string& suffix) {
  return path.parent_path() / (path.filename().string() + suffix);
}

// nlohmann's parse messages read "[json.exception.parse_error.N] parse error at line L, column C:
// <description>" and may quote the offending token as "; last read: '<token>'". Settings hold
// session tokens, so that quote is cut out and only the position and the fault's kind remain.
std::string describe_parse_error(const std::string& what) {
  static constexpr std::string_view kAt = "parse error at line ";
  std::string description = what;
  std::string line, column;
  if (auto at = what.find(kAt); at != std::string::npos) {
    size_t p = at + kAt.size();
    size_t comma = what.find(", column ", p);
    size_t colon = comma == std::string::npos ? comma : what.find(": ", comma);
    if (colon != std::string::npos) {
      line = what.substr(p, comma - p);
      column = what.substr(comma + 9, colon - comma - 9);
      description = what.substr(colon + 2);
    }
  } else if (auto close = what.find("] "); close != std::string::npos) {
    description = what.substr(close + 2);
  }
  static constexpr std::string_view kLastRead = "; last read: '";
  if (auto quote = description.find(kLastRead); quote != std::string::npos) {
    static constexpr std::string_view kTokenNames[] = {"'[', '{', or a literal",
                                                       "true literal",
                                                       "false literal",
                                                       "null literal",
                                                       "string literal",
                                                       "number literal",
                                                       "'['",
                                                       "'{'",
                                                       "']'",
                                                       "'}'",
                                                       "':'",
                                                       "','",
                                                       "<parse error>",
                                                       "end of input",
                                                       "unknown token",
                                                       "<uninitialized>"};
    std::string expected;
    for (std::string_view name : kTokenNames) {
      std::string suffix = "; expected " + std::string(name);
      if (ends_with(description, suffix)) {
        expected = suffix;
        break;
      }
    }
    description = description.substr(0, quote) + expected;
  }
  if (line.empty()) return description;
  return description + " at line " + line + " column " + column;
}

// Sets a damaged "settings.json" aside as "settings.json.corrupt-<unix time>" (`reason` words the
// damage for the notice) and answers the backup when it is good, else an empty object.
Settings set_aside_damaged(const fs::path& path, const std::string& reason, Notices* notices) {
  const std::string corrupt_name =
      std::string(kCorruptPrefix) + std::to_string(unix_seconds(std::chrono::system_clock::now()));
  if (Status moved = rename_file(path, path.parent_path() / corrupt_name); !moved) {
    append_launcher_log("не удалось убрать повреждённый settings.json: " + moved.error().message);
    notices->notice =
        "Файл настроек повреждён и его нельзя перезаписать. Закрой другие программы и "
        "перезапусти лаунчер.";
    return json::object();
  }
  // The copy may hold a live session: it gets the mode of every copy of the settings, whatever
  // the damaged file had. Through its own descriptor, never a link (a link holds no token).
  if (Result<UniqueFd> copy =
          open_fd(path.parent_path() / corrupt_name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK);
      copy) {
    (void)::fchmod(copy->get(), kSecretFileMode);
  }
  prune_corrupt_copies(path.parent_path());
  const fs::path bak = sibling(path, ".bak");
  Result<std::string> bak_bytes = make_error("");
  std::optional<Settings> restored;
  if (is_regular_file_following_links(bak))
    bak_bytes = read_file_capped(bak, kSettingsFileMaxBytes);
  if (bak_bytes) {
    auto bak_parsed = parse_settings_json(*bak_bytes);
    if (bak_parsed) restored = std::move(*bak_parsed);
  }
  if (!restored) {
    notices->notice = "Файл настроек был повреждён (" + reason + ") и отложен в " + corrupt_name +
                      ". Настройки сброшены.";
    return json::object();
  }
  mark_encrypted_token_unreadable(*restored);
  if (Status put_back = write_whole_file(path, *bak_bytes, kSecretFileMode); !put_back) {
    append_launcher_log("не удалось вернуть settings.json.bak: " + put_back.error().message);
  }
  notices->notice =
      "Файл настроек был повреждён и отложен в " + corrupt_name + ". Восстановил резервную копию.";
  return std::move(*restored);
}

// A file that cannot be read for any reason (past its cap, an I/O error, no right to read it) is
// damaged as one that does not parse: set aside, the backup restored when it is good. So the
// next save never replaces the player's settings with a file holding only its own change.
Settings load_unlocked(Notices* notices) {
  const fs::path path = settings_path();
  if (!is_regular_file_following_links(path)) return json::object();

  Settings value;
  Result<std::string> read = read_file_capped(path, kSettingsFileMaxBytes);
  if (!read) {
    if (read.error().kind == ErrorKind::kNotFound) return json::object();  // gone meanwhile
    append_launcher_log("не удалось прочитать settings.json: " + read.error().message);
    value = set_aside_damaged(path, describe_io_error(read.error()), notices);
  } else if (auto parsed = parse_settings_json(*read); parsed) {
    value = std::move(*parsed);
    mark_encrypted_token_unreadable(value);
  } else {
    append_launcher_log("settings.json повреждён: " + parsed.error().message);
    value = set_aside_damaged(path, parsed.error().message, notices);
  }
  if (value.is_object()) {
    auto flag = value.find("auth_enc_unreadable");
    notices->session_unreadable = flag != value.end() && flag->is_boolean() && flag->get<bool>();
  }
  return value;
}

// The keys that hold a session's secrets.
constexpr std::string_view kSessionKeys[] = {"access_token", "client_token", "access_token_enc"};

// The session keys the old settings hold a secret in and the new ones do not.
std::vector<std::string_view> removed_session_keys(const Settings& old_settings,
                                                   const Settings& new_settings) {
  std::vector<std::string_view> removed;
  for (std::string_view key : kSessionKeys) {
    auto had = get_string(old_settings, key);
    auto has = get_string(new_settings, key);
    if (had && !had->empty() && (!has || has->empty())) removed.push_back(key);
  }
  return removed;
}

// What is stored of `settings`: the unreadable-session flag and an empty session token stay out.
Settings settings_for_disk(const Settings& settings) {
  Settings copy = settings;
  if (copy.is_object()) {
    copy.erase("auth_enc_unreadable");
    auto token = copy.find("access_token");
    if (token != copy.end() &&
        !(token->is_string() && !token->get_ref<const std::string&>().empty())) {
      copy.erase(token);
    }
  }
  return copy;
}

// The text a save writes for `copy` (already `settings_for_disk`); EFBIG when it is longer than the
// cap "settings.json" is read back under.
Result<std::string> settings_file_text(const Settings& copy) {
  std::string text = dump_pretty(copy);
  if (Status fits = within_read_cap(text, kSettingsFileMaxBytes); !fits) return fits.error();
  return text;
}

// Copies the file a save replaces (`old_text`, parsed as `old_settings`) to "settings.json.bak".
// A session the save removes must not live on in the backup: the copy leaves out the session keys
// `new_settings` no longer hold, and when that copy cannot be written the previous backup, which
// may hold the session too, is removed. Failures are logged only.
void refresh_settings_backup(const fs::path& path, const std::string& old_text,
                             Settings old_settings, const Settings& new_settings) {
  const fs::path bak = sibling(path, ".bak");
  const std::vector<std::string_view> removed = removed_session_keys(old_settings, new_settings);
  std::string bak_text = old_text;
  if (!removed.empty()) {
    for (std::string_view key : removed) old_settings.erase(std::string(key));
    bak_text = dump_pretty(old_settings);
  }
  // Written aside and renamed over: a link planted at the backup's name is replaced, never
  // written through.
  Status saved =
      write_file_atomically(bak, bak_text, {.mode = kSecretFileMode, .exact_mode = true});
  if (!saved) {
    append_launcher_log("не удалось обновить settings.json.bak: " + saved.error().message);
    if (!removed.empty()) ::unlink(bak.c_str());
  }
}

// A file failure as the player's sentence (`context` and the cause; the system's text is
// logged), its kind and number kept.
Error settings_file_failure(std::string_view context, const Error& cause) {
  Error failure = cause;
  failure.message = error_with_context(context, cause);
  failure.detail = cause.message;
  return failure;
}

// Writes `copy` over "settings.json", refreshing the backup from the file it replaces. Text past
// the cap the file is read back under is refused, nothing written. A file there that does not
// parse or cannot be read is left alone: the next load sets it aside.
Status write_settings_file(const Settings& copy) {
  const fs::path path = settings_path();
  const Result<std::string> text = settings_file_text(copy);
  if (!text) return settings_file_failure("Не удалось записать настройки", text.error());
  std::error_code ec;
  fs::create_directories(path.parent_path(), ec);
  if (ec) return settings_file_failure("Не удалось создать папку настроек", os_error(ec));
  if (is_regular_file_following_links(path)) {
    // A file there that cannot be read is as damaged as one that does not parse.
    Result<std::string> current = read_file_capped(path, kSettingsFileMaxBytes);
    Result<Settings> current_value =
        current ? parse_settings_json(*current) : Result<Settings>(current.error());
    if (!current_value && current_value.error().kind != ErrorKind::kNotFound) {
      if (!current) {
        append_launcher_log("не удалось прочитать settings.json: " + current.error().message);
      }
      return make_error("Файл настроек повреждён, не перезаписываю его. Перезапусти лаунчер.");
    }
    if (current_value) {
      refresh_settings_backup(path, *current, std::move(current_value).value(), copy);
    }
  }
  if (write_file_atomically(path, *text, {.mode = kSecretFileMode, .exact_mode = true})) {
    return ok_status();
  }
  if (Status direct = write_whole_file(path, *text, kSecretFileMode); !direct) {
    return settings_file_failure("Не удалось записать настройки", direct.error());
  }
  return ok_status();
}

// The failure's message is the player's sentence; it is logged here.
Status save_unlocked(const Settings& settings) {
  Status saved = write_settings_file(settings_for_disk(settings));
  if (!saved) append_launcher_log("save_settings: " + saved.error().message);
  return saved;
}

}  // namespace

Settings load_settings() {
  Notices notices;
  Settings value;
  {
    std::lock_guard<std::mutex> lock(g_settings_mu);
    value = load_unlocked(&notices);
  }
  notices.publish();
  return value;
}

void save_settings(const Settings& settings) {
  Status saved = ok_status();
  {
    std::lock_guard<std::mutex> lock(g_settings_mu);
    saved = save_unlocked(settings);
  }
  if (!saved) set_auth_notice_text(saved.error().message);
}

Settings update_settings(const std::function<bool(Settings&)>& change, LoadNotices load_notices) {
  Notices notices;
  Settings value;
  Status saved = ok_status();
  {
    std::lock_guard<std::mutex> lock(g_settings_mu);
    value = load_unlocked(&notices);
    if (change(value)) saved = save_unlocked(value);
  }
  if (load_notices == LoadNotices::kPublish) {
    notices.publish();
  } else {
    set_auth_notice_text("");
  }
  if (!saved) set_auth_notice_text(saved.error().message);
  return value;
}

void resave_settings_with_session() {
  bool session = false;
  {
    // The file as it stands: a load would repair it and word its faults, which this peek must not.
    std::lock_guard<std::mutex> lock(g_settings_mu);
    const Result<std::string> bytes = read_file_capped(settings_path(), kSettingsFileMaxBytes);
    if (!bytes) return;
    auto doc = parse_json(*bytes);
    if (!doc || !doc->is_object()) return;
    auto token = get_string(*doc, "access_token");
    session = token && !token->empty();
  }
  if (session) update_settings([](Settings&) { return true; });
}

Result<Settings> parse_settings_json(std::string_view bytes) {
  // The reader would skip a byte-order mark; a settings file starting with one is damaged.
  auto value = read_json_document(bytes, JsonBom::kRefuse);
  if (!value) {
    const JsonReadError& e = value.error();
    switch (e.kind) {
      case JsonReadError::Kind::kSyntax:
        return make_error(describe_parse_error(e.what));
      case JsonReadError::Kind::kOutOfRange:
        // The reader's text would quote the number; say only what is wrong.
        return make_error("number out of range");
      case JsonReadError::Kind::kTooLarge:
        return make_error(e.what);
      case JsonReadError::Kind::kTooDeep:
      case JsonReadError::Kind::kByteOrderMark:
        return make_error(e.what + " at line " + std::to_string(e.line) + " column " +
                          std::to_string(e.column));
    }
  }
  if (!value->is_object()) return make_error("settings.json: не объект");
  return std::move(value).value();
}

bool settings_fit_file(const Settings& settings) {
  return settings_file_text(settings_for_disk(settings)).ok();
}

void mark_encrypted_token_unreadable(Settings& settings) {
  if (!settings.is_object()) return;
  settings.erase("auth_enc_unreadable");
  auto enc = settings.find("access_token_enc");
  if (enc == settings.end() || !enc->is_string() || enc->get_ref<const std::string&>().empty()) {
    return;
  }
  append_launcher_log("DPAPI: не удалось расшифровать access_token_enc, сессия не удалена с диска");
  settings.erase("access_token");
  settings["auth_enc_unreadable"] = true;
}

void clear_session_tokens(Settings& settings) {
  if (!settings.is_object()) return;
  settings["access_token"] = "";
  remove_encrypted_token(settings);
}

void drop_session(Settings& settings) {
  if (!settings.is_object()) return;
  settings["client_token"] = "";
  settings["uuid"] = "";
  clear_session_tokens(settings);
}

void remove_encrypted_token(Settings& settings) {
  if (!settings.is_object()) return;
  settings.erase("access_token_enc");
  settings.erase("auth_enc_unreadable");
}

}  // namespace veltrin

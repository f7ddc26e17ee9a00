/*
 * Validates a settings payload and merges it into the stored settings as all or nothing.
 * check_entry judges one key and normalises its value, apply_settings_payload collects the
 * accepted values and writes them only after the last check, and settings_command runs that inside
 * update_settings before answering with a new snapshot. The text helpers work on code points, so
 * limits and cuts do not depend on how many bytes a letter takes.
 */
#include "app/settings_command.h"

#include <cmath>
#include <string_view>
#include <vector>

#include "app/state_snapshot.h"
#include "core/settings.h"
#include "core/text.h"
#include "security/input_checks.h"

namespace veltrin {
namespace {

// Decodes the code point at s[i] and its length; a malformed byte counts as U+FFFD of length 1.
char32_t decode_lenient_at(std::string_view s, size_t i, size_t* len) {
  // The cast matters because char may be signed, and a negative value would break the comparisons
  // and shifts below.
  auto byte = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char b = byte(i);
  // The lead byte gives the sequence length; 0 marks a byte that cannot start one. For C3 A9, n is
  // 2, the lead keeps 3, and (3 << 6) | 0x29 gives U+00E9.
  size_t n = b < 0x80 ? 1 : (b >> 5) == 0x6 ? 2 : (b >> 4) == 0xE ? 3 : (b >> 3) == 0x1E ? 4 : 0;
  // Also catches a sequence cut off by the end of the text. The length is still 1, so loops that
  // advance by it always move on.
  if (n == 0 || i + n > s.size()) {
    *len = 1;
    return 0xFFFD;
  }
  char32_t cp = n == 1 ? b : n == 2 ? (b & 0x1F) : n == 3 ? (b & 0x0F) : (b & 0x07);
  for (size_t k = 1; k < n; ++k) {
    if ((byte(i + k) & 0xC0) != 0x80) {
      *len = 1;
      return 0xFFFD;
    }
    cp = (cp << 6) | (byte(i + k) & 0x3F);
  }
  *len = n;
  return cp;
}

std::vector<char32_t> code_points(std::string_view s) {
  std::vector<char32_t> out;
  for (size_t i = 0, len = 0; i < s.size(); i += len) out.push_back(decode_lenient_at(s, i, &len));
  return out;
}

bool is_space_char(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

// Control characters that are not white space.
bool is_forbidden_control(char32_t c) {
  // The gaps at 0x09 to 0x0D and at 0x85 are white space, so tabs and line breaks in JVM arguments
  // are accepted and act as separators.
  return c <= 0x08 || (c >= 0x0E && c <= 0x1F) || (c >= 0x7F && c <= 0x84) ||
         (c >= 0x86 && c <= 0x9F);
}

// Runs of white space, also at either end, produce no empty pieces. The original bytes are copied,
// so a malformed byte is kept as it was rather than replaced.
std::vector<std::string> split_white_space(std::string_view s) {
  std::vector<std::string> pieces;
  std::string current;
  for (size_t i = 0, len = 0; i < s.size(); i += len) {
    char32_t c = decode_lenient_at(s, i, &len);
    if (is_space_char(c)) {
      if (!current.empty()) pieces.push_back(std::move(current));
      current.clear();
    } else {
      current.append(s.substr(i, len));
    }
  }
  if (!current.empty()) pieces.push_back(std::move(current));
  return pieces;
}

// The cut falls between decoded code points, so a long argument quoted in an error is not split
// inside a letter. A shorter text comes back whole.
std::string first_code_points(std::string_view s, size_t count) {
  size_t i = 0, len = 0;
  for (size_t n = 0; i < s.size() && n < count; i += len, ++n) decode_lenient_at(s, i, &len);
  return std::string(s.substr(0, i));
}

// A JSON number as an integer: integers unchanged (one above the signed 64-bit range counts as
// a floating-point value), other numbers rounded half away from zero and saturated; then
// clamped to 1..upper.
int64_t clamp_number(const json& v, int64_t upper) {
  int64_t n;
  // The library counts unsigned values as integers too, so they are handled first and left out of
  // the next branch.
  if (v.is_number_unsigned() && v.get<uint64_t>() <= static_cast<uint64_t>(INT64_MAX)) {
    n = static_cast<int64_t>(v.get<uint64_t>());
  } else if (v.is_number_integer() && !v.is_number_unsigned()) {
    n = v.get<int64_t>();
  } else {
    // 7.5 becomes 8. -2.5 becomes -3 and is then clamped to 1.
    double d = std::round(v.get<double>());
    if (std::isnan(d)) {
      n = 0;
    } else if (d >= 9223372036854775807.0) {
      // As a double this constant is 2^63, one past INT64_MAX, so the cast below sees only values
      // that fit.
      n = INT64_MAX;
    } else if (d <= -9223372036854775808.0) {
      n = INT64_MIN;
    } else {
      n = static_cast<int64_t>(d);
    }
  }
  return std::clamp<int64_t>(n, 1, upper);
}

Error bad_value(const std::string& key) { return make_error("Неверное значение настройки " + key); }

// Takes 1 to 64 ASCII letters, digits, '-' or '_'. Dots, slashes and non-ASCII letters are
// refused, so "pack_1" passes and "../a" does not.
bool valid_pack_id(const std::string& id) {
  if (id.empty() || id.size() > 64) return false;
  for (char c : id) {
    bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
              c == '-' || c == '_';
    if (!ok) return false;
  }
  return true;
}

// Checks one entry; on success puts what is to be stored into `out` (null: store nothing).
Status check_entry(const std::string& key, const json& value, json& out) {
  if (key == "auto_join" || key == "auto_play" || key == "fullscreen" ||
      key == "minimize_on_play") {
    // No conversion is made: 1 or "true" is refused.
    if (!value.is_boolean()) return bad_value(key);
    out = value;
    return ok_status();
  }
  if (key == "java_path") {
    if (!value.is_string()) return bad_value(key);
    std::string trimmed = trim_ws_copy(value.get_ref<const std::string&>());
    if (!is_java_executable_path(trimmed)) {
      return make_error("Путь к Java должен вести к существующему java.exe или javaw.exe");
    }
    // The trimmed text is stored, the same text that was checked.
    out = trimmed;
    return ok_status();
  }
  if (key == "jvm_args") {
    if (!value.is_string()) return bad_value(key);
    const std::string& text = value.get_ref<const std::string&>();
    std::vector<char32_t> cps = code_points(text);
    // The limit counts code points before splitting: 4000 Cyrillic letters pass although they take
    // 8000 bytes, and surplus spaces count too.
    if (cps.size() > 4000) return make_error("Аргументы JVM слишком длинные");
    for (char32_t c : cps) {
      if (is_forbidden_control(c)) return make_error("В аргументах JVM недопустимые символы");
    }
    std::vector<std::string> pieces = split_white_space(text);
    std::string joined;
    for (const auto& p : pieces) {
      if (is_forbidden_jvm_arg(p)) {
        return make_error("Аргумент JVM запрещён из соображений безопасности: " +
                          first_code_points(p, 60));
      }
      if (!joined.empty()) joined += ' ';
      joined += p;
    }
    // Pieces are rejoined with single spaces, so "a   b\n" is stored as "a b" and a text of white
    // space alone as "".
    out = joined;
    return ok_status();
  }
  if (key == "pack_id") {
    if (!value.is_string() || !valid_pack_id(value.get_ref<const std::string&>())) {
      return bad_value(key);
    }
    out = value;
    return ok_status();
  }
  if (key == "ram_gb") {
    if (!value.is_number()) return bad_value(key);
    out = static_cast<uint64_t>(clamp_number(value, 1024));
    return ok_status();
  }
  if (key == "window_h" || key == "window_w") {
    if (!value.is_number()) return bad_value(key);
    clamp_number(value, 16384);  // checked, then dropped: the window size is not kept
    out = nullptr;
    return ok_status();
  }
  // A key without a rule refuses the whole payload, so a new setting needs a branch above before
  // the page can change it.
  return make_error("Настройку " + key + " менять нельзя");
}

}  // namespace

// Checking and storing are separate passes: with {"auto_join": true, "ram_gb": "x"} the first
// entry passes, the second fails, and auto_join is not written either.
Status apply_settings_payload(const json& payload, json& settings) {
  if (!payload.is_object()) return ok_status();
  std::vector<std::pair<std::string, json>> accepted;
  for (const auto& [key, value] : payload.items()) {
    json stored;
    if (Status checked = check_entry(key, value, stored); !checked) return checked;
    if (!stored.is_null()) accepted.emplace_back(key, std::move(stored));
  }
  // Runs only after every entry has passed, so a refusal leaves even a settings value that is not
  // an object as it was.
  if (!settings.is_object()) settings = json::object();
  for (auto& [key, value] : accepted) settings[key] = std::move(value);
  return ok_status();
}

Result<json> settings_command(const AppHandlePtr& /*app*/, const json& payload) {
  // Declared outside the callback because the callback hands back only a bool, while the refusal
  // text is needed afterwards.
  Status applied = ok_status();
  update_settings([&](Settings& settings) {
    applied = apply_settings_payload(payload, settings);
    return applied.ok();
  });
  if (!applied) return applied.error();
  // Built after update_settings has returned, so the snapshot loads the settings again instead of
  // reading them in the middle of the change.
  return json{{"ok", true}, {"state", launcher_state_snapshot()}};
}

}  // namespace veltrin

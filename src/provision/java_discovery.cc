/*
 * Finds java executables, learns their major versions by starting them with "-version" or reading
 * a "release" file, and picks one to use. Searches only gather paths; versions are then asked
 * through `java_major_version`, whose answers all threads share in one cache under a mutex.
 * `find_usable_java` accepts only 17 or newer, from the chosen path or the runtime folder, while
 * `pick_java_for_forge` also searches the system and may settle for an older one. A version of 0
 * means unknown and so fails each test for 17.
 */
#include "provision/java_discovery.h"

#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <fstream>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <tuple>

#include "core/text.h"
#include "platform/platform_values.h"
#include "platform/process.h"
#include "security/input_checks.h"

namespace veltrin {
namespace {

// Links are followed, and a path that cannot be examined counts as no file, since the error_code
// overload does not throw.
bool regular_file(const fs::path& p) {
  std::error_code ec;
  return fs::is_regular_file(p, ec);
}

bool folder_exists(const fs::path& p) {
  std::error_code ec;
  return fs::is_directory(p, ec);
}

// Accepts one leading '+', then digits only; empty text or a value above UINT32_MAX gives none.
std::optional<uint32_t> parse_u32(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<uint64_t>(c - '0');
    // Tested after each digit, so `v` stays below 2^32 and the next multiplication by ten cannot
    // wrap 64 bits. "4294967296" is refused at its last digit.
    if (v > UINT32_MAX) return std::nullopt;
  }
  return static_cast<uint32_t>(v);
}

// Entries of a folder in the order the file system gives them; unreadable entries are skipped,
// an unreadable folder has none. At most `limit` entries.
std::vector<fs::path> list_entries(const fs::path& dir, size_t limit = SIZE_MAX) {
  std::vector<fs::path> out;
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return out;
  for (; it != fs::directory_iterator() && out.size() < limit; it.increment(ec)) {
    if (ec) break;
    out.push_back(it->path());
  }
  return out;
}

// Identity of the executable that would run: path plus (device, inode, size, mtime).
using JavaKey = std::tuple<std::string, dev_t, ino_t, off_t, time_t, long>;

// `mu` guards `runs`. The map holds futures, not numbers, so a thread can wait for a run another
// thread has started without holding the lock. Entries are not removed: a changed executable gets
// a new key and its old answer stays behind.
struct VersionCache {
  std::mutex mu;
  std::map<JavaKey, std::shared_future<uint32_t>> runs;
};

VersionCache& version_cache() {
  // Never destroyed: threads may outlive static teardown.
  static auto* cache = new VersionCache;  // NOLINT(cppcoreguidelines-owning-memory)
  return *cache;
}

// Relaxed order is enough because the counter publishes no other data.
std::atomic<uint64_t> g_version_runs{0};

// Both streams are searched because java prints its version on standard error. A run that cannot
// be made gives 0, yet still counts in `g_version_runs`.
uint32_t run_java_version(const fs::path& exe) {
  g_version_runs.fetch_add(1, std::memory_order_relaxed);
  auto run = run_and_capture(exe.string(), {"-version"});
  if (!run) return 0;
  return parse_java_version_output(run->out + run->err);
}

// Keeps the order of discovery, which matters to callers that take the first entry. Two paths that
// reach one file through links both stay here; `list_system_javas` merges them later.
void add_java_candidate(std::vector<fs::path>& list, const fs::path& bin_dir) {
  fs::path candidate = bin_dir / "java";
  if (!regular_file(candidate)) return;
  for (const auto& p : list) {
    if (p == candidate) return;  // component-wise comparison, links not resolved
  }
  list.push_back(std::move(candidate));
}

// `depth` counts folder levels, `dir` included: 1 looks only at dir/bin/java, 2 also at the bin
// folder of each child. Links to folders are followed, so this bound is what ends a cycle of
// links. At most 30 entries of a folder are visited, in file system order.
void scan_for_java(std::vector<fs::path>& list, const fs::path& dir, uint8_t depth) {
  if (depth == 0 || !folder_exists(dir)) return;
  add_java_candidate(list, dir / "bin");
  for (const auto& entry : list_entries(dir, 30)) {
    if (folder_exists(entry)) scan_for_java(list, entry, static_cast<uint8_t>(depth - 1));
  }
}

std::optional<std::string> env_text(const char* name) {
  const char* v = ::getenv(name);
  if (v == nullptr || !is_valid_utf8(v)) return std::nullopt;
  return std::string(v);
}

}  // namespace

// Copies well-formed UTF-8 unchanged and puts U+FFFD in place of each malformed piece, so the
// result is valid UTF-8 whatever bytes the path holds.
std::string path_text(const fs::path& path) {
  const std::string& raw = path.native();
  std::string out;
  out.reserve(raw.size());
  auto at = [&](size_t k) { return static_cast<unsigned char>(raw[k]); };
  for (size_t i = 0; i < raw.size();) {
    unsigned char b = at(i);
    size_t need = 0;
    // Narrowed for four lead bytes: E0 and F0 would otherwise admit overlong forms, ED surrogates,
    // and F4 values above U+10FFFF.
    unsigned char lo = 0x80, hi = 0xBF;  // range of the second byte
    if (b < 0x80) {
      out += static_cast<char>(b);
      ++i;
      continue;
    } else if (b >= 0xC2 && b <= 0xDF) {
      need = 1;
    } else if (b >= 0xE0 && b <= 0xEF) {
      need = 2;
      if (b == 0xE0) lo = 0xA0;
      if (b == 0xED) hi = 0x9F;
    } else if (b >= 0xF0 && b <= 0xF4) {
      need = 3;
      if (b == 0xF0) lo = 0x90;
      if (b == 0xF4) hi = 0x8F;
    }
    // `k` counts the bytes accepted so far, the lead included. On a mismatch those bytes become
    // one replacement and the offending byte is read again as a new start: E2 82 41 gives U+FFFD
    // and then "A". A byte that cannot lead a sequence leaves `need` at 0 and is replaced alone.
    size_t k = 1;
    while (need > 0 && k <= need && i + k < raw.size()) {
      unsigned char c = at(i + k);
      bool fits = k == 1 ? (c >= lo && c <= hi) : (c >= 0x80 && c <= 0xBF);
      if (!fits) break;
      ++k;
    }
    if (need > 0 && k == need + 1) {
      out.append(raw, i, k);
    } else {
      out += "\xEF\xBF\xBD";
    }
    i += k;
  }
  return out;
}

// Takes the first quoted version: `version "17.0.9"` gives 17 and `version "1.8.0_392"` gives 8.
// Text without that phrase, or with something other than a number there, gives 0.
uint32_t parse_java_version_output(std::string_view text) {
  constexpr std::string_view kNeedle = "version \"";
  size_t at = text.find(kNeedle);
  if (at == std::string_view::npos) return 0;
  std::string_view piece = text.substr(at + kNeedle.size());
  if (size_t next = piece.find(kNeedle); next != std::string_view::npos) {
    piece = piece.substr(0, next);
  }
  if (size_t quote = piece.find('"'); quote != std::string_view::npos) {
    piece = piece.substr(0, quote);
  }
  // Releases before Java 9 put the major number second, so the leading "1." must go before the cut
  // at the first dot.
  if (starts_with(piece, "1.")) piece.remove_prefix(2);
  if (size_t cut = piece.find_first_of("._"); cut != std::string_view::npos) {
    piece = piece.substr(0, cut);
  }
  return parse_u32(piece).value_or(0);
}

uint32_t java_major_version(const fs::path& java, FileCheck check) {
  fs::path exe = console_java_path(java);
  // One run per real file: the names that reach it through links share its answer.
  std::error_code ec;
  if (fs::path real = fs::canonical(exe, ec); !ec) exe = std::move(real);
  struct stat st {};
  if (::stat(exe.c_str(), &st) != 0) return 0;  // nothing to start
  JavaKey key{exe.string(), st.st_dev,         st.st_ino,
              st.st_size,   st.st_mtim.tv_sec, st.st_mtim.tv_nsec};

  VersionCache& cache = version_cache();
  // A content check starts the executable even when an answer is cached, then replaces that answer
  // for later presence checks. The run happens before the lock is taken, so a slow start does not
  // hold up other lookups.
  if (check == FileCheck::kContent) {
    std::promise<uint32_t> fresh;
    const uint32_t version = run_java_version(exe);
    fresh.set_value(version);
    std::lock_guard lock(cache.mu);
    cache.runs.insert_or_assign(key, fresh.get_future().share());
    return version;
  }
  // The first caller for a key stores its future under the lock and runs java after releasing it;
  // later callers find that future and wait in `get`. Simultaneous presence checks thus start one
  // process per key. A 0 is remembered like any other answer.
  std::promise<uint32_t> promise;
  std::shared_future<uint32_t> answer;
  bool run_here = false;
  {
    std::lock_guard lock(cache.mu);
    auto it = cache.runs.find(key);
    if (it != cache.runs.end()) {
      answer = it->second;
    } else {
      answer = promise.get_future().share();
      cache.runs.emplace(key, answer);
      run_here = true;
    }
  }
  // Must come before `get`: the thread that stored the future would otherwise wait for itself.
  if (run_here) promise.set_value(run_java_version(exe));
  return answer.get();
}

bool is_java_17_or_newer(const fs::path& java, FileCheck check) {
  return regular_file(java) && java_major_version(java, check) >= 17;
}

uint64_t java_version_runs() { return g_version_runs.load(std::memory_order_relaxed); }

// javaw.exe has no console to print a version to, so the java.exe beside it is used when present;
// any other path is returned unchanged.
fs::path console_java_path(const fs::path& java) {
  if (java.filename() == "javaw.exe") {
    fs::path sibling = java.parent_path() / "java.exe";
    if (regular_file(sibling)) return sibling;
  }
  return java;
}

fs::path temurin_runtime_dir(const fs::path& game_root) {
  return game_root / "runtime" / "temurin-17-x64";
}

fs::path locate_java_in_runtime(const fs::path& game_root) {
  return locate_java_in_runtime(game_root, host_platform().java_runtime_layout);
}

fs::path locate_java_in_runtime(const fs::path& game_root, const fs::path& runtime_layout) {
  fs::path runtime = temurin_runtime_dir(game_root);
  for (const auto& entry : list_entries(runtime)) {
    fs::path candidate = entry / runtime_layout;
    if (regular_file(candidate)) return candidate;
  }
  // With no match the result is a placeholder path, not an error, so callers must still test that
  // it is a regular file.
  return runtime / "missing" / "bin" / "java";
}

// The chosen path wins if it passes the path rule and is 17 or newer; otherwise the runtime folder
// is tried. System Javas are not considered here.
std::optional<fs::path> find_usable_java(std::string_view chosen_java_path,
                                         const fs::path& game_root, FileCheck check) {
  std::string_view chosen = trim_ws(chosen_java_path);
  if (!chosen.empty() && is_java_executable_path(chosen)) {
    fs::path p{std::string(chosen)};
    if (is_java_17_or_newer(p, check)) return p;
  }
  fs::path runtime = locate_java_in_runtime(game_root);
  if (is_java_17_or_newer(runtime, check)) return runtime;
  return std::nullopt;
}

JavaSearch default_java_search() {
  JavaSearch search;
  if (auto home = env_text("JAVA_HOME")) search.java_home = fs::path(*home);
  std::optional<std::string> home = env_text("HOME");
  for (const auto& root : host_platform().java_search_roots) {
    if (!root.below_home) {
      search.roots.push_back({root.dir, root.depth});
    } else if (home) {
      // Without a usable HOME, roots below the home folder are left out of the search.
      search.roots.push_back({fs::path(*home) / root.dir, root.depth});
    }
  }
  return search;
}

std::vector<fs::path> find_system_javas(const JavaSearch& search) {
  std::vector<fs::path> list;
  // JAVA_HOME goes first, so it is the entry `pick_java_for_forge` sees at the front.
  if (search.java_home) add_java_candidate(list, *search.java_home / "bin");
  for (const auto& root : search.roots) scan_for_java(list, root.dir, root.depth);
  return list;
}

namespace {

// The major version a runtime's "release" file states (JAVA_VERSION="17.0.9"), read without
// starting the runtime; 0 when the file is missing or states none.
uint32_t release_file_version(const fs::path& home) {
  std::ifstream in(home / "release");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("JAVA_VERSION=", 0) == 0) {
      // The value keeps its quotes, so the added prefix rebuilds the `version "17.0.9"` form the
      // parser looks for.
      return parse_java_version_output("version " + line.substr(std::strlen("JAVA_VERSION=")));
    }
  }
  return 0;
}

// The runtime folder of a java executable: <home>/bin/java, and for a macOS bundle the bundle
// above <bundle>/Contents/Home.
fs::path runtime_folder(const fs::path& java) {
  fs::path home = java.parent_path().parent_path();
  if (home.filename() == "Home" && home.parent_path().filename() == "Contents") {
    return home.parent_path().parent_path();
  }
  return home;
}

// A path's last two components after "…/" when it has more: the part that tells runtimes apart.
std::string short_path_text(const fs::path& folder) {
  std::vector<fs::path> parts;
  // The root is dropped first so that it does not count as a component: /usr/lib/jvm/java-17
  // becomes "…/jvm/java-17", while /opt/java is shown whole.
  for (const auto& part : folder.relative_path()) {
    if (!part.empty()) parts.push_back(part);
  }
  if (parts.size() <= 2) return path_text(folder);
  return "…/" + path_text(parts[parts.size() - 2] / parts.back());
}

// Whether some folder on the way to the executable is a link (java-1.17.0-openjdk-amd64 beside
// java-17-openjdk-amd64): the other name of the same runtime is the one shown.
bool reached_through_link(const fs::path& java) {
  std::error_code ec;
  const fs::path folder = java.parent_path();
  const fs::path real = fs::canonical(folder, ec);
  return !ec && real != folder.lexically_normal();
}

}  // namespace

json java_choice(const fs::path& java) {
  // The release file is asked first because it costs no process start; java runs only when that
  // file gives 0.
  uint32_t version = release_file_version(java.parent_path().parent_path());
  if (version == 0) version = java_major_version(java);
  std::string label = version == 0 ? "Java" : "Java " + std::to_string(version);
  label += " — " + short_path_text(runtime_folder(java));
  return {{"path", path_text(java)}, {"label", std::move(label)}};
}

json list_system_javas() { return list_system_javas(default_java_search()); }

json list_system_javas(const JavaSearch& search) {
  // One entry per runtime: paths that resolve to the same executable are one runtime.
  std::vector<fs::path> kept;
  // Runs parallel to `kept`: both grow together, because an index found here is used there.
  std::vector<fs::path> resolved;
  for (const auto& p : find_system_javas(search)) {
    std::error_code ec;
    fs::path real = fs::canonical(p, ec);
    if (ec) real = p;
    auto same = std::find(resolved.begin(), resolved.end(), real);
    if (same == resolved.end()) {
      kept.push_back(p);
      resolved.push_back(std::move(real));
      continue;
    }
    fs::path& shown = kept[size_t(same - resolved.begin())];
    // A direct name replaces a linked one in place, so the runtime keeps its position in the list.
    if (reached_through_link(shown) && !reached_through_link(p)) shown = p;
  }
  json out = json::array();
  for (const auto& p : kept) out.push_back(java_choice(p));
  return out;
}

std::optional<fs::path> pick_java_for_forge(std::string_view chosen_java_path,
                                            const fs::path& game_root) {
  return pick_java_for_forge(chosen_java_path, game_root, default_java_search());
}

std::optional<fs::path> pick_java_for_forge(std::string_view chosen_java_path,
                                            const fs::path& game_root, const JavaSearch& search) {
  // First holds at most one preferred path: the chosen one, else the runtime folder's, else the
  // pack's, else the first system Java.
  std::vector<fs::path> candidates;
  fs::path runtime = locate_java_in_runtime(game_root);
  std::string_view chosen = trim_ws(chosen_java_path);
  fs::path chosen_path{std::string(chosen)};
  if (!chosen.empty() && is_java_executable_path(chosen) && regular_file(chosen_path)) {
    candidates.push_back(chosen_path);
  } else if (regular_file(runtime)) {
    candidates.push_back(runtime);
  } else if (fs::path pack = game_root / "runtime" / "pack" / "bin" / "java"; regular_file(pack)) {
    candidates.push_back(pack);
  } else {
    auto first = find_system_javas(search);
    if (!first.empty() && regular_file(first.front())) candidates.push_back(first.front());
  }
  // A preferred Java 17 or newer is the one the installer runs with: the machine's other Javas
  // are not started to be weighed against it.
  if (!candidates.empty() && java_major_version(candidates.front()) >= 17) {
    return console_java_path(candidates.front());
  }
  // Reached when there is no preferred path or it is older than 17. It stays in the running, and
  // paths repeated here reuse the cached version.
  for (auto& p : find_system_javas(search)) candidates.push_back(std::move(p));
  if (regular_file(runtime)) candidates.push_back(runtime);

  std::optional<fs::path> taken;
  uint64_t taken_score = 0;
  for (const auto& c : candidates) {
    if (!regular_file(c)) continue;
    uint32_t major = java_major_version(c);
    // The highest major wins: 21 scores 121, 17 scores 117, 11 stays 11 and an unknown version
    // scores 0.
    uint64_t score = major >= 17 ? uint64_t{major} + 100 : major;
    // The strict comparison lets the earlier candidate win a tie. The `!taken` test admits a score
    // of 0, so callers may receive a Java that is old or of unknown version.
    if (!taken || score > taken_score) {
      taken = c;
      taken_score = score;
    }
  }
  if (!taken) return std::nullopt;
  return console_java_path(*taken);
}

}  // namespace veltrin

/*
 * Builds the mods list answer in one pass over the folder. A directory scan splits the jars into
 * stored entries that are still valid and jobs to read. The jobs run on a few threads, and both
 * groups are merged into one list and a freshly built index. The index is written before the
 * search text is applied, so a filtered call stores as much as an unfiltered one. Metadata parsing
 * is lenient throughout: a field that is missing or of the wrong type becomes an empty string.
 */
#include "install/mods_list.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unicode/locid.h>
#include <unicode/unistr.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <optional>
#include <thread>
#include <vector>

#include "config/pack_context.h"
#include "config/pack_records.h"
#include "core/data_dir.h"
#include "core/file_io.h"
#include "core/text.h"
#include "core/worker_group.h"
#include "install/install_commands.h"
#include "install/mods_jar.h"
#include "install/pack_current.h"

namespace veltrin {
namespace {

namespace fs = std::filesystem;

constexpr const char* kIndexName = "mods-index.json";

// Gives an empty string for a non-object, a missing key or a value that is not text, so callers
// can chain lookups without checks.
std::string text_member(const json& obj, const char* key) {
  if (!obj.is_object()) return {};
  auto it = obj.find(key);
  return it != obj.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// A JSON integer that is not negative (a fraction such as 1024.0 is no integer here).
std::optional<uint64_t> non_negative_integer(const json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end()) return std::nullopt;
  if (it->is_number_unsigned()) return it->get<uint64_t>();
  // Signed integers are stored apart from unsigned ones, so a signed value such as 7 passes here
  // while -1 is refused.
  if (it->is_number_integer() && it->get<int64_t>() >= 0) return it->get<uint64_t>();
  return std::nullopt;
}

// Removes repeated endings too: "a.jar.jar" becomes "a". The match is case-sensitive, like the
// scan that chose the file.
std::string strip_jar_endings(std::string name) {
  while (ends_with(name, ".jar")) name.resize(name.size() - 4);
  return name;
}

// A core count of 0 means unknown and counts as 4. Small machines still get 4 threads and large
// ones stop at 16: 2 cores give 4, 32 give 16.
unsigned default_workers() {
  const unsigned cores = std::thread::hardware_concurrency();
  return std::clamp(cores == 0 ? 4u : cores, 4u, 16u);
}

// Runs `read` over every job on at most `limit` threads (the calling one among them). A job whose
// read throws leaves its slot empty.
std::vector<std::optional<ModJarRead>> read_jobs(const std::vector<ModScanJob>& jobs,
                                                 const ModsListOptions& options) {
  // Sized up front and never resized: each worker writes only to slots it claimed, so the results
  // need no lock and keep the order of the jobs.
  std::vector<std::optional<ModJarRead>> results(jobs.size());
  std::atomic<size_t> next{0};
  auto work = [&] {
    // fetch_add hands each index to exactly one thread; a thread stops once its number reaches the
    // job count.
    for (size_t i; (i = next.fetch_add(1)) < jobs.size();) {
      try {
        results[i] = options.read_jar(jobs[i]);
      } catch (...) {
        results[i].reset();
      }
    }
  };
  const unsigned limit = options.max_workers ? options.max_workers : default_workers();
  // The calling thread takes one share itself. With a limit of 8, 20 jobs need 7 helpers and 3
  // jobs need 2; no jobs need none, and the subtraction must not go below zero.
  const size_t extra = std::min<size_t>(jobs.size(), limit) - (jobs.empty() ? 0 : 1);
  WorkerGroup threads("чтение списка модов");
  for (size_t i = 0; i < extra; ++i)
    if (!threads.start(work))
      break;  // fewer helpers; the calling thread still reads everything left
  work();
  // The helpers use `results`, `next` and `jobs` by reference, so they must end before this
  // function returns.
  threads.join();
  return results;
}

// Writes the index to a temporary file of its own and renames it into place, so overlapping
// calls never share one; failures are ignored.
void write_index(const fs::path& instance_dir, const json& index) {
  (void)write_file_atomically(instance_dir / kIndexName, dump_compact(index),
                              {.max_bytes = kPackListFileMaxBytes});
}

// The outcome of one folder scan: each jar goes into exactly one of the two lists.
struct Listing {
  std::vector<json> reused;
  std::vector<ModScanJob> jobs;
};

// Lists the jars of `mods_dir`, keeping the stored entries that still match size and time.
Listing list_jars(const fs::path& mods_dir, json& old_index) {
  Listing out;
  DIR* dir = ::opendir(mods_dir.c_str());
  // A missing or unreadable folder counts as empty.
  if (!dir) return out;
  // The descriptor belongs to `dir` and is closed with it.
  const int dir_fd = ::dirfd(dir);
  while (const dirent* e = ::readdir(dir)) {
    const std::string_view raw = e->d_name;
    if (!is_jar_name(raw, JarCase::kExact)) continue;
    ModScanJob job;
    job.file = to_utf8_lossy(raw);
    struct stat st {};
    // Describes a symbolic link itself, not its target. If the call fails, size and time stay 0
    // and the jar is still listed.
    if (::fstatat(dir_fd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0) {
      job.bytes = static_cast<uint64_t>(st.st_size);
      job.mtime = st.st_mtim.tv_sec > 0 ? static_cast<uint64_t>(st.st_mtim.tv_sec) : 0;
    }
    // Built from the raw bytes: `job.file` may hold replacement characters and then would not name
    // the file on disk.
    job.path = mods_dir / std::string(raw);
    if (old_index.is_object()) {
      auto it = old_index.find(job.file);
      // A stored number that is missing, negative or fractional gives nullopt, which equals no
      // value, so the jar is read again.
      if (it != old_index.end() && it->is_object() &&
          non_negative_integer(*it, "bytes") == job.bytes &&
          non_negative_integer(*it, "mtime") == job.mtime) {
        out.reused.push_back(std::move(*it));
        continue;
      }
    }
    out.jobs.push_back(std::move(job));
  }
  ::closedir(dir);
  return out;
}

}  // namespace

std::string toml_line_value(std::string_view text, std::string_view key) {
  size_t start = 0;
  while (start <= text.size()) {
    size_t end = text.find('\n', start);
    const bool last = end == std::string_view::npos;
    // The last line may lack a newline; empty text is one empty line.
    if (last) end = text.size();
    std::string_view line = text.substr(start, end - start);
    if (!last && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    const std::string_view t = trim_ws(line);
    if (t.starts_with(key)) {
      // For the key displayName, the line displayName = "Big\nMod" leaves = "Big\nMod" here, then
      // Big\nMod without quotes, and the result is Big Mod.
      std::string_view v = trim_ws(t.substr(key.size()));
      while (!v.empty() && v.front() == '=') v.remove_prefix(1);
      v = trim_ws(v);
      for (char quote : {'"', '\''}) {
        while (!v.empty() && v.front() == quote) v.remove_prefix(1);
        while (!v.empty() && v.back() == quote) v.remove_suffix(1);
      }
      std::string result;
      result.reserve(v.size());
      for (size_t i = 0; i < v.size(); ++i) {
        // The two characters backslash and n become one space, which keeps the value on a single
        // line.
        if (v[i] == '\\' && i + 1 < v.size() && v[i + 1] == 'n') {
          result += ' ';
          ++i;
        } else {
          result += v[i];
        }
      }
      return result;
    }
    if (last) break;
    start = end + 1;
  }
  return {};
}

std::string join_author_names(const json& list) {
  std::string out;
  bool any = false;
  if (!list.is_array()) return out;
  for (const json& item : list) {
    const json* text = nullptr;
    if (item.is_string()) {
      text = &item;
    } else if (item.is_object()) {
      auto it = item.find("name");
      if (it != item.end() && it->is_string()) text = &*it;
    }
    // Skipped items leave no separator behind: ["A", 5, {"name": "B"}] gives "A, B".
    if (!text) continue;
    if (any) out += ", ";
    out += text->get_ref<const std::string&>();
    any = true;
  }
  return out;
}

std::string unicode_lower(std::string_view text) {
  icu::UnicodeString u = icu::UnicodeString::fromUTF8(
      icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
  u.toLower(icu::Locale::getRoot());
  std::string out;
  u.toUTF8String(out);
  return out;
}

// Compares bytes, so the query must already have gone through unicode_lower, as list_mods does.
bool mod_matches_query(std::string_view lowered_query, const json& entry) {
  if (lowered_query.empty()) return true;
  const std::string haystack =
      unicode_lower(text_member(entry, "name") + " " + text_member(entry, "file") + " " +
                    text_member(entry, "author"));
  return haystack.find(lowered_query) != std::string::npos;
}

json mod_entry_from_metadata(const ModScanJob& job, std::string_view entry_name,
                             std::string_view text) {
  std::string name, version, description, author;
  bool parsed = false;
  if (ends_with(entry_name, ".json")) {
    if (auto doc = parse_json(text)) {
      // Set for any JSON that parses, even without a name, so the line scan below runs only for
      // TOML or for a .json file that fails to parse.
      parsed = true;
      name = text_member(*doc, "name");
      version = text_member(*doc, "version");
      description = text_member(*doc, "description");
      if (doc->is_object()) {
        auto it = doc->find("authors");
        if (it != doc->end() && it->is_array()) author = join_author_names(*it);
      }
    }
  }
  if (!parsed && !entry_name.empty()) {
    name = toml_line_value(text, "displayName");
    version = toml_line_value(text, "version");
    description = toml_line_value(text, "description");
    author = toml_line_value(text, "authors");
  }
  // Covers a jar without metadata as well as metadata without a usable name.
  if (name.empty()) name = strip_jar_endings(job.file);
  return json{{"name", name},       {"file", job.file},   {"bytes", job.bytes},
              {"mtime", job.mtime}, {"version", version}, {"description", description},
              {"author", author}};
}

ModJarRead read_mod_jar_entry(const ModScanJob& job) {
  static constexpr std::string_view kCandidates[] = {
      "META-INF/mods.toml", "mods.toml", "fabric.mod.json", "META-INF/neoforge.mods.toml"};
  JarMetadata found = read_jar_metadata(job.path, kCandidates);
  ModJarRead out;
  out.storable = found.outcome != JarMetadata::kIoFailure;
  // Unless metadata was found, the entry name and text are empty and the entry falls back to the
  // file name.
  out.entry = mod_entry_from_metadata(job, found.entry_name, found.text);
  return out;
}

json list_mods(const fs::path& instance_dir, const std::string& q, const ModsListOptions& options) {
  const std::string query = q.empty() ? std::string() : unicode_lower(q);
  json old_index = read_json_or_empty(instance_dir / kIndexName, kPackListFileMaxBytes);
  // Moves the reused entries out of `old_index`, which must not be read after this.
  Listing listing = list_jars(instance_dir / "mods", old_index);

  std::vector<json> entries = std::move(listing.reused);
  // Starts empty rather than from the old index, so jars that left the folder drop out.
  json index = json::object();
  for (const json& e : entries) {
    if (e.is_object() && e.contains("file") && e["file"].is_string()) {
      index[e["file"].get<std::string>()] = e;
    }
  }
  for (auto& read : read_jobs(listing.jobs, options)) {
    // A read that threw leaves its jar out of both the list and the index, so the next call tries
    // it again.
    if (!read) continue;
    if (read->storable && read->entry.is_object()) {
      auto it = read->entry.find("file");
      // Copied, because the entry itself moves into `entries` below.
      if (it != read->entry.end() && it->is_string()) index[it->get<std::string>()] = read->entry;
    }
    entries.push_back(std::move(read->entry));
  }
  write_index(instance_dir, index);

  // Matching entries with their sort keys, sorted by name bytes; the entries move into the answer.
  std::vector<std::pair<std::string, json*>> kept;
  uint64_t bytes = 0;
  for (auto& e : entries) {
    if (!mod_matches_query(query, e)) continue;
    kept.emplace_back(text_member(e, "name"), &e);
    if (e.is_object()) bytes += non_negative_integer(e, "bytes").value_or(0);
  }
  // Stable, so mods of the same name stay in the order they were gathered, reused entries before
  // newly read ones.
  std::stable_sort(kept.begin(), kept.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  json mods = json::array();
  for (auto& [name, e] : kept) mods.push_back(std::move(*e));
  json answer = json::object();
  answer["ok"] = true;
  // Counts the matching mods, not all jars in the folder; "bytes" likewise sums only the matches.
  answer["total"] = kept.size();
  answer["bytes"] = bytes;
  answer["mods"] = std::move(mods);
  return answer;
}

Result<json> mods_command(const AppHandlePtr& /*app*/, const std::string& q) {
  const PackContext ctx = selected_pack_context();
  return list_mods(ctx.instance_dir, q);
}

}  // namespace veltrin

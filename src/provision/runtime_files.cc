#include "provision/runtime_files.h"

#include <algorithm>
#include <atomic>
#include <map>
#include <optional>
#include <system_error>
#include <thread>
#include <vector>

#include "core/file_io.h"
#include "core/io_error.h"
#include "core/json.h"
#include "core/worker_group.h"
#include "core/write_back.h"
#include "provision/java_discovery.h"
#include "security/digest.h"

namespace veltrin {
namespace {

namespace fs = std::filesystem;

// One entry below the runtime folder: a regular file (its size, and its SHA-1 once hashed) or a
// link (its target).
struct RuntimeEntry {
  bool link = false;
  uint64_t size = 0;
  std::string sha1;
  std::string target;
};
using RuntimeTree = std::map<std::string, RuntimeEntry>;  // by path below the runtime folder

// The files and links below `dir`, links not followed; an error names the entry that could not
// be read or is of another kind.
Result<RuntimeTree> walk_runtime(const fs::path& dir) {
  RuntimeTree tree;
  std::error_code ec;
  fs::recursive_directory_iterator it(dir, ec);
  for (; !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    const fs::path& path = it->path();
    const fs::file_status status = it->symlink_status(ec);
    if (ec) break;
    RuntimeEntry entry;
    if (status.type() == fs::file_type::directory) continue;
    if (status.type() == fs::file_type::symlink) {
      entry.link = true;
      entry.target = fs::read_symlink(path, ec).string();
    } else if (status.type() == fs::file_type::regular) {
      entry.size = fs::file_size(path, ec);
    } else {
      return make_error(std::string(), "not a file, link or folder: " + path.string());
    }
    if (ec) break;
    tree.emplace(path.lexically_relative(dir).string(), std::move(entry));
  }
  if (ec) return make_error(std::string(), ec.message() + ": " + dir.string());
  return tree;
}

// The SHA-1 of every file of `tree` below `dir`, on one thread per core (the calling thread
// among them, so a thread the system refuses only slows it). False when a file cannot be read,
// its digest differs from one already in the tree (`compare`), or `stop` is requested.
bool hash_runtime_files(const fs::path& dir, RuntimeTree& tree, bool compare,
                        const std::stop_token& stop) {
  std::vector<RuntimeEntry*> files;
  std::vector<fs::path> paths;
  for (auto& [rel, entry] : tree) {
    if (entry.link) continue;
    files.push_back(&entry);
    paths.push_back(dir / rel);
  }
  std::atomic<size_t> next{0};
  std::atomic<bool> same{true};
  const auto work = [&] {
    for (size_t i = next++; i < files.size() && same && !stop.stop_requested(); i = next++) {
      const std::optional<std::string> sha1 = sha1_file_hex(paths[i]);
      if (!sha1 || (compare && *sha1 != files[i]->sha1)) same = false;
      if (sha1 && !compare) files[i]->sha1 = *sha1;
    }
  };
  {
    WorkerGroup helpers("проверку Java");
    const size_t cores = std::max(1u, std::thread::hardware_concurrency());
    for (size_t t = 1; t < std::min(cores, files.size()); ++t) {
      if (!helpers.start(work)) break;
    }
    work();
  }
  return same && !stop.stop_requested();
}

json tree_to_json(const RuntimeTree& tree) {
  json files = json::object();
  json links = json::object();
  for (const auto& [rel, entry] : tree) {
    if (entry.link) {
      links[rel] = entry.target;
    } else {
      files[rel] = {{"sha1", entry.sha1}, {"size", entry.size}};
    }
  }
  return {{"files", std::move(files)}, {"links", std::move(links)}};
}

// The list as written, or none when it is no list of this form.
std::optional<RuntimeTree> tree_from_json(const json& list) {
  const auto files = list.find("files");
  const auto links = list.find("links");
  if (!list.is_object() || files == list.end() || links == list.end() || !files->is_object() ||
      !links->is_object()) {
    return std::nullopt;
  }
  RuntimeTree tree;
  for (const auto& [rel, file] : files->items()) {
    const std::optional<std::string> sha1 = get_string(file, "sha1");
    const auto size = file.is_object() ? file.find("size") : file.end();
    if (!sha1 || size == file.end() || !size->is_number_unsigned()) return std::nullopt;
    tree[rel] = RuntimeEntry{false, size->get<uint64_t>(), *sha1, std::string()};
  }
  for (const auto& [rel, target] : links->items()) {
    if (!target.is_string() || tree.count(rel) != 0) return std::nullopt;
    tree[rel] = RuntimeEntry{true, 0, std::string(), target.get<std::string>()};
  }
  return tree;
}

// The same entries, files of the same size, links of the same target (digests aside).
bool same_shape(const RuntimeTree& a, const RuntimeTree& b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](const auto& x, const auto& y) {
    return x.first == y.first && x.second.link == y.second.link && x.second.size == y.second.size &&
           x.second.target == y.second.target;
  });
}

}  // namespace

fs::path runtime_file_list_path(const fs::path& game_root) {
  const fs::path runtime = temurin_runtime_dir(game_root);
  return runtime.parent_path() / (runtime.filename().string() + ".files.json");
}

Result<std::string> list_runtime_files(const fs::path& dir) {
  Result<RuntimeTree> tree = walk_runtime(dir);
  if (!tree) return tree.error();
  if (!hash_runtime_files(dir, *tree, false, {})) {
    return make_error(std::string(), "a runtime file could not be hashed below " + dir.string());
  }
  std::string text;
  try {
    text = dump_compact(tree_to_json(*tree));
  } catch (const json::exception& e) {
    return make_error(std::string(), std::string("the runtime's file list: ") + e.what());
  }
  if (text.size() > kRuntimeFileListMaxBytes) {
    return make_error(std::string(), "the runtime's file list passes its cap");
  }
  return text;
}

Status write_runtime_file_list(const fs::path& game_root, const std::string& list) {
  const fs::path file = runtime_file_list_path(game_root);
  if (Status written = write_file_atomically(file, list, {.mode = 0644, .sync = true}); !written) {
    return written;
  }
  return sync_folder(file.parent_path());
}

bool runtime_matches_file_list(const fs::path& game_root, const std::stop_token& stop) {
  std::optional<RuntimeTree> listed = tree_from_json(
      read_json_or_empty(runtime_file_list_path(game_root), kRuntimeFileListMaxBytes));
  if (!listed || listed->empty()) return false;
  const fs::path runtime = temurin_runtime_dir(game_root);
  const Result<RuntimeTree> found = walk_runtime(runtime);
  if (!found || !same_shape(*listed, *found)) return false;
  return hash_runtime_files(runtime, *listed, true, stop);
}

}  // namespace veltrin

// The cost of reading the game's real documents through the launcher's one JSON reader
// (`read_json_document`: the nesting check, then the tree with every value counted) beside the
// library's own `json::parse` of the same text: an asset index of 3,900 objects (about 400 KB, as
// the 1.20.1 index is), a version manifest of 800 versions (about 200 KB) and a version document
// of 110 libraries (about 40 KB). The documents are made here with the real ones' shapes.
//
// Each round reads every document REPEAT times with each reader, in an order rotated between
// rounds; prints min / median / max milliseconds per read over the rounds and the load average.
//
// Usage: json_bench [ROUNDS] [REPEAT]   (defaults 7 and 40)
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "core/json.h"

using veltrin::json;
using Clock = std::chrono::steady_clock;

namespace {

// Deterministic hex digits.
std::string hex_digits(unsigned seed, size_t count) {
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  unsigned x = seed * 2654435761u + 1;
  for (size_t i = 0; i < count; ++i) {
    x = x * 1664525u + 1013904223u;
    out += kHex[(x >> 24) & 15];
  }
  return out;
}

std::string asset_index() {
  json objects = json::object();
  const char* folders[] = {"minecraft/sounds/ambient/cave/", "minecraft/sounds/block/stone/",
                           "minecraft/lang/", "realms/lang/", "minecraft/sounds/mob/zombie/"};
  for (unsigned i = 0; i < 3900; ++i) {
    const std::string name = std::string(folders[i % 5]) + "entry_" + std::to_string(i) +
                             (i % 5 == 2 ? ".json" : ".ogg");
    objects[name] = {{"hash", hex_digits(i, 40)}, {"size", 1000 + (i * 7919) % 90000}};
  }
  return json{{"objects", objects}}.dump();
}

std::string version_manifest() {
  json versions = json::array();
  for (unsigned i = 0; i < 800; ++i) {
    const std::string id = "1." + std::to_string(i / 40) + "." + std::to_string(i % 40);
    versions.push_back({{"id", id},
                        {"type", i % 3 ? "snapshot" : "release"},
                        {"url", "https://piston-meta.example.net/v1/packages/" + hex_digits(i, 40) +
                                    "/" + id + ".json"},
                        {"time", "2023-06-12T13:25:51+00:00"},
                        {"releaseTime", "2023-06-07T09:35:21+00:00"},
                        {"sha1", hex_digits(i + 7, 40)},
                        {"complianceLevel", 1}});
  }
  return json{{"latest", {{"release", "1.20.1"}, {"snapshot", "1.20.1"}}}, {"versions", versions}}
      .dump(2);
}

std::string version_document() {
  json libraries = json::array();
  for (unsigned i = 0; i < 110; ++i) {
    const std::string path =
        "org/example/lib" + std::to_string(i) + "/1.0/lib" + std::to_string(i) + "-1.0.jar";
    json lib = {{"downloads",
                 {{"artifact",
                   {{"path", path},
                    {"sha1", hex_digits(i, 40)},
                    {"size", 10000 + i * 31},
                    {"url", "https://libraries.example.net/" + path}}}}},
                {"name", "org.example:lib" + std::to_string(i) + ":1.0"}};
    if (i % 9 == 0) lib["rules"] = {{{"action", "allow"}, {"os", {{"name", "osx"}}}}};
    libraries.push_back(lib);
  }
  json game = json::array();
  for (const char* a : {"--username", "${auth_player_name}", "--version", "${version_name}",
                        "--gameDir", "${game_directory}", "--assetsDir", "${assets_root}"}) {
    game.push_back(a);
  }
  return json{{"arguments", {{"game", game}, {"jvm", game}}},
              {"assetIndex", {{"id", "5"}, {"sha1", hex_digits(1, 40)}, {"size", 410000}}},
              {"id", "1.20.1"},
              {"libraries", libraries},
              {"mainClass", "net.minecraft.client.main.Main"}}
      .dump(2);
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::atoi(argv[1]) : 7;
  const int repeat = argc > 2 ? std::atoi(argv[2]) : 40;
  if (rounds < 1 || repeat < 1) {
    std::fprintf(stderr, "usage: json_bench [ROUNDS] [REPEAT]\n");
    return 2;
  }
  struct Document {
    const char* name;
    std::string text;
  };
  const Document documents[] = {{"asset index", asset_index()},
                                {"version manifest", version_manifest()},
                                {"version document", version_document()}};
  struct Reader {
    const char* name;
    std::function<bool(const std::string&)> read;
  };
  const Reader readers[] = {
      {"read_json_document",
       [](const std::string& t) { return veltrin::read_json_document(t).ok(); }},
      {"json::parse", [](const std::string& t) { return !json::parse(t).is_discarded(); }},
  };
  constexpr size_t kReaders = std::size(readers);

  for (const Document& doc : documents) {
    std::vector<std::vector<double>> ms(kReaders);
    for (int round = 0; round < rounds; ++round) {
      for (size_t k = 0; k < kReaders; ++k) {
        const size_t r = (k + static_cast<size_t>(round)) % kReaders;
        const Clock::time_point start = Clock::now();
        for (int i = 0; i < repeat; ++i) {
          if (!readers[r].read(doc.text)) {
            std::fprintf(stderr, "%s: %s failed\n", doc.name, readers[r].name);
            return 1;
          }
        }
        ms[r].push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count() /
                        repeat);
      }
    }
    std::printf("%s (%zu bytes), ms per read over %d rounds of %d:\n", doc.name, doc.text.size(),
                rounds, repeat);
    for (size_t r = 0; r < kReaders; ++r) {
      std::printf("  %-20s min %7.3f  median %7.3f  max %7.3f\n", readers[r].name,
                  *std::min_element(ms[r].begin(), ms[r].end()), median(ms[r]),
                  *std::max_element(ms[r].begin(), ms[r].end()));
    }
  }
  double load[3] = {0, 0, 0};
  if (getloadavg(load, 3) == 3) {
    std::printf("load average: %.2f %.2f %.2f\n", load[0], load[1], load[2]);
  }
  return 0;
}

// The download engine as the benchmark runs it: a batch of SHA-1-checked files, or one large
// file through the ranged path followed by the SHA-256 check its callers make.
//
//   downloads_bench batch LIST        LIST: lines "url<TAB>target<TAB>sha1"
//   downloads_bench single URL DEST SHA256
//
// The built-in CA file setting is taken from $VELTRIN_BENCH_CA so the loopback server's
// self-made certificate is trusted. Progress events are counted and dropped.
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <sstream>

#include "core/builtin.h"
#include "download/batch.h"
#include "download/download_file.h"
#include "play/progress_stages.h"
#include "security/digest.h"

namespace {

class QuietApp : public veltrin::AppHandle {
 public:
  void emit(const std::string&, const veltrin::json&) override { ++events; }
  bool minimize_main_window() override { return false; }
  std::atomic<uint64_t> events{0};
};

int fail(const std::string& what) {
  std::cerr << "downloads_bench: " << what << "\n";
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace veltrin;
  if (const char* ca = std::getenv("VELTRIN_BENCH_CA")) {
    const Status set = override_builtin_for_tests({{"ca_file", ca}});
    if (!set) return fail(set.error().message);
  }
  QuietApp app;
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "batch" && argc == 3) {
    std::ifstream in(argv[2]);
    std::vector<DownloadJob> jobs;
    std::string line;
    while (std::getline(in, line)) {
      const size_t tab1 = line.find('\t');
      if (tab1 == std::string::npos) continue;
      const size_t tab2 = line.find('\t', tab1 + 1);
      DownloadJob job;
      job.url = line.substr(0, tab1);
      job.target = line.substr(tab1 + 1, tab2 == std::string::npos ? tab2 : tab2 - tab1 - 1);
      if (tab2 != std::string::npos && tab2 + 1 < line.size()) job.sha1 = line.substr(tab2 + 1);
      jobs.push_back(std::move(job));
    }
    StageProgress progress(app, stages::kAssets);
    Status r = download_many(std::move(jobs), progress);
    if (!r) return fail(r.error().message);
    return 0;
  }
  if (mode == "single" && argc == 5) {
    auto client = build_http_client();
    if (!client) return fail(client.error().message);
    StageProgress progress(app, stages::kPackDownload);
    std::optional<std::string> written;
    Status r = download_file(**client, argv[2], argv[3], progress, std::nullopt, argv[4], &written);
    if (!r) return fail(r.error().message);
    // The pack archive's caller checks the SHA-256 after the download, with the digest the
    // download handed over when it took one.
    const std::optional<std::string> actual = written ? written : sha256_file_hex(argv[3]);
    if (actual != normalize_hex_digest(argv[4], 64)) return fail("SHA-256 mismatch");
    return 0;
  }
  return fail("usage: downloads_bench batch LIST | single URL DEST SHA256");
}

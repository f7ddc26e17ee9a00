// pack-fetch-child CACHE_DIR URL VERSION SIZE SHA256 CA_FILE: runs `download_and_extract_pack`
// once for a pack of that link, version and archive, and prints the extraction root (exit 0) or
// the error text (exit 1). The kill test starts it and kills it at random moments.
#include <cstdio>
#include <string>

#include "core/builtin.h"
#include "install/pack_fetch.h"
#include "net/install_client.h"
#include "play/progress_stages.h"
#include "support/recording_app.h"

int main(int argc, char** argv) {
  if (argc != 7) {
    std::fprintf(stderr, "usage: pack-fetch-child CACHE_DIR URL VERSION SIZE SHA256 CA_FILE\n");
    return 2;
  }
  const veltrin::Status set = veltrin::override_builtin_for_tests({{"ca_file", argv[6]}});
  if (!set) {
    std::fprintf(stderr, "%s\n", set.error().message.c_str());
    return 2;
  }
  veltrin::PackContext ctx;
  ctx.cache_dir = argv[1];
  ctx.url = argv[2];
  ctx.version = argv[3];
  ctx.size = std::stoull(argv[4]);
  ctx.sha256 = argv[5];
  auto client = veltrin::build_http_client();
  if (!client) {
    std::fprintf(stderr, "%s\n", client.error().message.c_str());
    return 1;
  }
  veltrin::testing::QuietApp app;
  auto root =
      veltrin::download_and_extract_pack(app, **client, ctx, veltrin::install_stages().fetch);
  if (!root) {
    std::fprintf(stderr, "%s\n", root.error().message.c_str());
    return 1;
  }
  std::printf("%s\n", root->c_str());
  return 0;
}

// The physical limit of a digest check: N threads, each taking the next file of a list from a
// shared counter and hashing it with OpenSSL (EVP) in reads of 128 KiB, the fastest size here
// (64 KiB to 1 MiB tried; 1 MiB was 10 % slower). The download benchmark runs it as the strongest
// peer of the re-verify pass and as the hashing half of its curl peers.
//
//   sha_check_bench sha1|sha256 THREADS LIST
//
// LIST holds lines "<hex digest>  <path>" (the sha1sum -c format), paths relative to the
// current folder. Exits 1 when any file is missing or differs.
#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace {

struct Entry {
  std::string digest;
  std::string path;
};

std::string hex(const unsigned char* d, unsigned n) {
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned i = 0; i < n; ++i) {
    out += kHex[d[i] >> 4];
    out += kHex[d[i] & 15];
  }
  return out;
}

bool check(const EVP_MD* md, const Entry& e, std::vector<unsigned char>& buf) {
  const int fd = ::open(e.path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  EVP_DigestInit_ex(ctx, md, nullptr);
  bool ok = true;
  for (;;) {
    const ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n < 0) ok = false;
    if (n <= 0) break;
    EVP_DigestUpdate(ctx, buf.data(), size_t(n));
  }
  ::close(fd);
  unsigned char d[EVP_MAX_MD_SIZE];
  unsigned len = 0;
  EVP_DigestFinal_ex(ctx, d, &len);
  EVP_MD_CTX_free(ctx);
  return ok && hex(d, len) == e.digest;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: sha_check_bench sha1|sha256 THREADS LIST\n");
    return 2;
  }
  const EVP_MD* md = std::string(argv[1]) == "sha256" ? EVP_sha256() : EVP_sha1();
  const unsigned threads = unsigned(std::stoul(argv[2]));
  std::vector<Entry> entries;
  std::ifstream in(argv[3]);
  std::string line;
  while (std::getline(in, line)) {
    const size_t gap = line.find("  ");
    if (gap != std::string::npos) entries.push_back({line.substr(0, gap), line.substr(gap + 2)});
  }
  std::atomic<size_t> next{0};
  std::atomic<size_t> bad{0};
  std::vector<std::thread> pool;
  for (unsigned t = 0; t < threads; ++t) {
    pool.emplace_back([&] {
      std::vector<unsigned char> buf(size_t{128} * 1024);
      for (size_t i = next++; i < entries.size(); i = next++)
        if (!check(md, entries[i], buf)) ++bad;
    });
  }
  for (auto& t : pool) t.join();
  if (bad != 0) {
    std::fprintf(stderr, "sha_check_bench: %zu files missing or different\n", bad.load());
    return 1;
  }
  return 0;
}

#include "security/digest.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/mman.h>
#include <unistd.h>

#include <memory>

#include "core/text.h"

namespace veltrin {
namespace {

constexpr size_t kBlock = 1 << 20;

std::optional<std::string> file_digest_hex(const std::filesystem::path& path, const EVP_MD* md) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  struct FdCloser {
    int fd;
    ~FdCloser() { ::close(fd); }
  } closer{fd};
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!ctx || EVP_DigestInit_ex(ctx.get(), md, nullptr) != 1) return std::nullopt;
  // The block buffer is mapped for this call only and never cleared: only the pages a read
  // fills become resident, so many threads hashing small files stay small and fast.
  void* mem = ::mmap(nullptr, kBlock, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (mem == MAP_FAILED) return std::nullopt;
  struct Unmap {
    void* p;
    ~Unmap() { ::munmap(p, kBlock); }
  } unmap{mem};
  auto* buffer = static_cast<unsigned char*>(mem);
  for (;;) {
    ssize_t got = ::read(fd, buffer, kBlock);
    if (got < 0) return std::nullopt;  // also EINTR: nothing is retried
    if (got == 0) break;
    if (EVP_DigestUpdate(ctx.get(), buffer, static_cast<size_t>(got)) != 1) {
      return std::nullopt;
    }
  }
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int out_len = 0;
  if (EVP_DigestFinal_ex(ctx.get(), out, &out_len) != 1) return std::nullopt;
  return hex_encode(std::string_view(reinterpret_cast<const char*>(out), out_len));
}

}  // namespace

std::string hex_encode(std::string_view bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (char ch : bytes) {
    auto b = static_cast<unsigned char>(ch);
    out += kHex[b >> 4];
    out += kHex[b & 0xF];
  }
  return out;
}

std::optional<std::string> sha256_file_hex(const std::filesystem::path& path) {
  return file_digest_hex(path, EVP_sha256());
}

std::optional<std::string> sha1_file_hex(const std::filesystem::path& path) {
  return file_digest_hex(path, EVP_sha1());
}

std::optional<std::string> normalize_hex_digest(std::string_view text, size_t length) {
  std::string s = ascii_lower(trim_ws(text));
  if (s.size() != length) return std::nullopt;
  for (char c : s) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return std::nullopt;
  }
  return s;
}

}  // namespace veltrin

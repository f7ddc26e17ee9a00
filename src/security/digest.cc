#include "security/digest.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <new>
#include <thread>
#include <vector>

#include "core/text.h"
#include "core/unique_fd.h"

namespace veltrin {
namespace {

// The read blocks of the file digests: 128 KiB fits the core's second-level cache, so the digest
// reads back from there what `read` has just copied in (with 1 MiB blocks a re-check of 3,600
// present files took 11 % longer and 12 % more CPU).
constexpr size_t kBlock = size_t{128} * 1024;

// A fresh block per call would cost an allocation, a page fault per 4 KiB and its release on
// every file, which dominates when a batch checks thousands of small files on many threads. So
// blocks are kept and handed out again, and at most `capacity` exist: more concurrent readers
// than that add no speed, only memory, so the others wait for a block.
class BlockPool {
 public:
  BlockPool() {
    const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
    capacity_ = std::clamp<size_t>(size_t{2} * cores, 8, 32);
  }

  std::unique_ptr<unsigned char[]> take() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return !free_.empty() || made_ < capacity_; });
    if (!free_.empty()) {
      auto block = std::move(free_.back());
      free_.pop_back();
      return block;
    }
    ++made_;
    lock.unlock();
    return std::unique_ptr<unsigned char[]>(new (std::nothrow) unsigned char[kBlock]);
  }

  void give_back(std::unique_ptr<unsigned char[]> block) {
    {
      std::lock_guard lock(mu_);
      if (block) {
        free_.push_back(std::move(block));
      } else {
        --made_;  // an allocation that failed frees its place
      }
    }
    cv_.notify_one();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  size_t capacity_ = 8;
  size_t made_ = 0;                                     // guarded by mu_
  std::vector<std::unique_ptr<unsigned char[]>> free_;  // guarded by mu_
};

BlockPool& block_pool() {
  // Never destroyed: digests may run at exit.
  static BlockPool* pool = new BlockPool();  // NOLINT(cppcoreguidelines-owning-memory)
  return *pool;
}

// The digest methods, looked up once. `EVP_sha1()` and `EVP_sha256()` make every context look
// its method up again in OpenSSL's algorithm store, under that store's lock: with thousands of
// small files hashed on many threads, that look-up and its lock cost more than the hash.
const EVP_MD* fetch_md(const char* name, const EVP_MD* builtin) {
  EVP_MD* fetched = EVP_MD_fetch(nullptr, name, nullptr);
  return fetched != nullptr ? fetched : builtin;
}

const EVP_MD* sha1_md() {
  static const EVP_MD* md = fetch_md("SHA1", EVP_sha1());
  return md;
}

const EVP_MD* sha256_md() {
  static const EVP_MD* md = fetch_md("SHA256", EVP_sha256());
  return md;
}

std::optional<std::string> digest_final_hex(EVP_MD_CTX* ctx) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int out_len = 0;
  if (EVP_DigestFinal_ex(ctx, out, &out_len) != 1) return std::nullopt;
  return hex_encode(std::string_view(reinterpret_cast<const char*>(out), out_len));
}

std::optional<std::string> fd_digest_hex(int fd, const EVP_MD* md, unsigned char* block,
                                         size_t size) {
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!ctx || EVP_DigestInit_ex(ctx.get(), md, nullptr) != 1) return std::nullopt;
  for (;;) {
    ssize_t got = ::read(fd, block, size);
    if (got < 0) return std::nullopt;  // also EINTR: nothing is retried
    if (got == 0) break;
    if (EVP_DigestUpdate(ctx.get(), block, static_cast<size_t>(got)) != 1) return std::nullopt;
  }
  return digest_final_hex(ctx.get());
}

std::optional<std::string> fd_digest_hex(int fd, const EVP_MD* md) {
  struct Lease {
    std::unique_ptr<unsigned char[]> block = block_pool().take();
    ~Lease() { block_pool().give_back(std::move(block)); }
  } lease;
  if (!lease.block) return std::nullopt;
  return fd_digest_hex(fd, md, lease.block.get(), kBlock);
}

std::optional<std::string> file_digest_hex(const std::filesystem::path& path, const EVP_MD* md) {
  Result<UniqueFd> fd = open_fd(path, O_RDONLY);
  if (!fd) return std::nullopt;
  return fd_digest_hex(fd->get(), md);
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
  return file_digest_hex(path, sha256_md());
}

std::optional<std::string> sha1_file_hex(const std::filesystem::path& path) {
  return file_digest_hex(path, sha1_md());
}

std::optional<std::string> sha1_fd_hex(int fd) { return fd_digest_hex(fd, sha1_md()); }

std::optional<std::string> sha1_fd_hex(int fd, std::vector<unsigned char>& block) {
  if (block.size() != kBlock) block.resize(kBlock);
  return fd_digest_hex(fd, sha1_md(), block.data(), block.size());
}

struct DigestStream::Ctx {
  explicit Ctx(const EVP_MD* md) : ok(ctx != nullptr && EVP_DigestInit_ex(ctx, md, nullptr) == 1) {}
  ~Ctx() { EVP_MD_CTX_free(ctx); }
  Ctx(const Ctx&) = delete;
  Ctx& operator=(const Ctx&) = delete;
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  bool ok;
};

DigestStream::DigestStream(Kind kind)
    : ctx_(std::make_unique<Ctx>(kind == Kind::sha1 ? sha1_md() : sha256_md())) {}
DigestStream::~DigestStream() = default;

void DigestStream::update(std::string_view bytes) {
  if (ctx_->ok && !bytes.empty())
    ctx_->ok = EVP_DigestUpdate(ctx_->ctx, bytes.data(), bytes.size()) == 1;
}

std::optional<std::string> DigestStream::final_hex() {
  if (!ctx_->ok) return std::nullopt;
  ctx_->ok = false;
  return digest_final_hex(ctx_->ctx);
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

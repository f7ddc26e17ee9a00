// Feeds arbitrary bytes to the ZIP reader (end records, central directory, local headers and every
// decoder behind open_entry) and, as a raw stream, to the Deflate64 decoder.
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "archive/deflate64.h"
#include "archive/zip_reader.h"

namespace {

int archive_fd() {
  static const int fd = memfd_create("zip_reader_fuzz", MFD_CLOEXEC);
  return fd;
}

struct Span {
  const uint8_t* p;
  size_t n;
};

size_t pull(void* ctx, const uint8_t** data) {
  auto* s = static_cast<Span*>(ctx);
  // Hand the input out in small pieces so refills land inside symbols.
  const size_t n = s->n < 7 ? s->n : 7;
  *data = s->p;
  s->p += n;
  s->n -= n;
  return n;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static std::vector<char> buf(64 * 1024);

  const int fd = archive_fd();
  if (fd < 0 || ftruncate(fd, 0) != 0) __builtin_trap();
  if (size > 0 && pwrite(fd, data, size, 0) != static_cast<ssize_t>(size)) __builtin_trap();
  const std::string path = "/proc/self/fd/" + std::to_string(fd);

  if (auto zip = veltrin::ZipReader::open(path)) {
    size_t budget = 8u << 20;  // decompressed bytes per input, so a bomb stays cheap
    const size_t count = zip->entry_count();
    for (size_t i = 0; i < count && i < 64; ++i) {
      const veltrin::ZipEntry& e = zip->entry(i);
      const auto first = zip->find(e.name);
      if (!first || *first > i) __builtin_trap();  // find gives the first of a name
      auto r = zip->open_entry(i);
      if (!r) continue;
      uint64_t total = 0;
      while (budget > 0) {
        auto n = r->read(buf.data(), std::min(buf.size(), budget));
        if (!n || *n == 0) break;
        total += *n;
        budget -= *n;
        if (total > e.uncompressed_size) __builtin_trap();  // never more than declared
      }
    }
  }

  Span span{data, size};
  veltrin::Deflate64Decoder d(&pull, &span);
  size_t out_total = 0;
  for (;;) {
    size_t got = 0;
    const auto s = d.decode(reinterpret_cast<uint8_t*>(buf.data()), buf.size(), &got);
    out_total += got;
    if (s != veltrin::Deflate64Decoder::Status::kOk || out_total > (8u << 20)) break;
    if (got == 0) __builtin_trap();  // kOk always makes progress
  }
  return 0;
}

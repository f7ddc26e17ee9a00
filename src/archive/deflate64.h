// Deflate64Decoder: a streaming decoder for Deflate64 ("enhanced deflate", ZIP method 9), which
// no system library reads. It is Deflate with a 64 KiB window, length code 285 meaning 3 plus
// 16 extra bits, and distance codes 30 and 31 (bases 32769 and 49153, 14 extra bits).
//
// Input is pulled through a callback when the decoder runs dry, so the decoder only ever stops
// when the caller's output buffer is full or the stream ends. One object per entry; one thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

namespace veltrin {

class Deflate64Decoder {
 public:
  // Supplies the next input bytes: sets *data and returns their count; 0 means no more input
  // (the end of the compressed data, or a read failure the callback remembers itself).
  using Refill = size_t (*)(void* ctx, const uint8_t** data);

  enum class Status {
    kOk,         // *produced > 0 bytes were written
    kEnd,        // the final block ended; *produced may be > 0
    kTruncated,  // the input ended inside the stream
    kBadData,    // the stream is not valid Deflate64
  };

  Deflate64Decoder(Refill refill, void* ctx);
  ~Deflate64Decoder();
  Deflate64Decoder(const Deflate64Decoder&) = delete;
  Deflate64Decoder& operator=(const Deflate64Decoder&) = delete;

  // Writes up to `cap` bytes (cap > 0) to `out`. Returns kOk only with *produced > 0. After
  // kEnd, every further call returns kEnd with nothing produced; after an error, the same error.
  Status decode(uint8_t* out, size_t cap, size_t* produced);

 private:
  struct Impl;
  std::unique_ptr<Impl> d_;
};

}  // namespace veltrin

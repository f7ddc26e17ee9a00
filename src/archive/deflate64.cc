/*
 * Decodes a Deflate64 stream piece by piece into buffers of the caller's size. The work is a state
 * machine: a header selects stored or compressed data, compressed symbols yield literals or
 * pending copies, and the end of a block leads back to the next header. Bits come from a small
 * reservoir fed by the refill callback, and each output byte also enters a circular window from
 * which copies are read. Position and pending lengths live in Impl, so a full output buffer can
 * interrupt a copy or a stored block midway.
 */
#include "archive/deflate64.h"

#include <algorithm>
#include <cstring>

namespace veltrin {
namespace {

constexpr int kMaxBits = 15;
constexpr int kFastBits = 9;
constexpr size_t kWindow = 65536;  // Deflate64's window; Deflate has 32 KiB
constexpr int kMaxLitLen = 288;
constexpr int kMaxDist = 32;

// Indexed by symbol - 257. Symbol 270 is entry 13: base 23 with 2 extra bits, so lengths 23 to 26.
constexpr uint16_t kLenBase[29] = {3,  4,  5,  6,  7,  8,  9,  10, 11,  13,  15,  17,  19,  23, 27,
                                   31, 35, 43, 51, 59, 67, 83, 99, 115, 131, 163, 195, 227, 3};
constexpr uint8_t kLenExtra[29] = {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2,
                                   2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 16};
// The last entry reaches at most 49153 + 16383 = 65536, exactly kWindow, so no distance that can
// be coded outgrows the window.
constexpr uint32_t kDistBase[32] = {1,    2,    3,    4,     5,     7,     9,     13,
                                    17,   25,   33,   49,    65,    97,    129,   193,
                                    257,  385,  513,  769,   1025,  1537,  2049,  3073,
                                    4097, 6145, 8193, 12289, 16385, 24577, 32769, 49153};
constexpr uint8_t kDistExtra[32] = {0, 0, 0, 0, 1, 1, 2,  2,  3,  3,  4,  4,  5,  5,  6,  6,
                                    7, 7, 8, 8, 9, 9, 10, 10, 11, 11, 12, 12, 13, 13, 14, 14};

// A canonical Huffman code: counts per length and symbols in code order (the classic compact
// form), plus a table that decodes codes of up to kFastBits bits in one look-up.
struct Huffman {
  uint16_t count[kMaxBits + 1];
  uint16_t symbol[kMaxLitLen];
  uint16_t fast[1 << kFastBits];  // (symbol << 4) | length; 0 when the code is longer
};

// False for an over-subscribed set of lengths. Incomplete codes are accepted; a code that is
// not assigned fails when it is met.
bool build_huffman(Huffman& h, const uint8_t* lengths, int n) {
  std::memset(h.count, 0, sizeof h.count);
  for (int s = 0; s < n; ++s) ++h.count[lengths[s]];
  // `left` is the number of codes still free at this length. Two 1-bit codes bring it to 0; a
  // third would make it -1.
  int left = 1;
  for (int len = 1; len <= kMaxBits; ++len) {
    left <<= 1;
    left -= h.count[len];
    if (left < 0) return false;
  }
  uint16_t offs[kMaxBits + 2];
  offs[1] = 0;
  for (int len = 1; len < kMaxBits; ++len) offs[len + 1] = offs[len] + h.count[len];
  for (int s = 0; s < n; ++s) {
    if (lengths[s] != 0) h.symbol[offs[lengths[s]]++] = static_cast<uint16_t>(s);
  }
  // Codes of one length are consecutive and follow the shorter ones. Lengths 2, 1, 3, 3 for
  // symbols 0 to 3 give the codes 10, 0, 110, 111 and the symbol order 1, 0, 2, 3.
  uint32_t next[kMaxBits + 1] = {};
  uint32_t code = 0;
  for (int len = 1; len <= kMaxBits; ++len) {
    code = (code + (len > 1 ? h.count[len - 1] : 0)) << 1;
    next[len] = code;
  }
  std::memset(h.fast, 0, sizeof h.fast);
  for (int s = 0; s < n; ++s) {
    const int len = lengths[s];
    if (len == 0) continue;
    const uint32_t c = next[len]++;
    if (len > kFastBits) continue;
    uint32_t rev = 0;
    // A code's first bit arrives lowest, so the table index is the reversed code with every
    // possible value in the bits above it. Code 110 reverses to 3 and fills entries 3, 11, 19 and
    // so on, 64 of the 512.
    for (int b = 0; b < len; ++b) rev |= ((c >> b) & 1u) << (len - 1 - b);
    for (uint32_t k = rev; k < (1u << kFastBits); k += 1u << len) {
      h.fast[k] = static_cast<uint16_t>((s << 4) | len);
    }
  }
  return true;
}

}  // namespace

struct Deflate64Decoder::Impl {
  enum class Mode { kHeader, kStored, kBlock, kCopy, kDone, kFailed };

  Refill refill;
  void* ctx;
  const uint8_t* in = nullptr;
  size_t avail = 0;
  // Unread bits, the next one lowest. Bits from `nbits` upward are zero, which lets ensure() pad
  // by raising `nbits` alone.
  uint64_t bits = 0;
  unsigned nbits = 0;
  uint64_t pad_bytes = 0;  // zero bytes added past the end of the input

  Mode mode = Mode::kHeader;
  Status failure = Status::kBadData;
  bool last = false;
  uint32_t stored_left = 0;
  uint32_t copy_len = 0;
  uint32_t copy_dist = 0;
  uint64_t total = 0;  // bytes produced so far (bounds the distances)

  Huffman lit;
  Huffman dist;
  Huffman fixed_lit;
  Huffman fixed_dist;
  bool fixed_ready = false;
  uint8_t window[kWindow];

  bool fill_byte() {
    if (avail == 0) avail = refill(ctx, &in);
    if (avail == 0) return false;
    bits |= static_cast<uint64_t>(*in++) << nbits;
    --avail;
    nbits += 8;
    return true;
  }
  // Makes at least n bits available, padding with zeros past the end of the input; whether
  // padding was consumed shows in `overran()`.
  void ensure(unsigned n) {
    while (nbits < n) {
      if (!fill_byte()) {
        nbits += 8;
        ++pad_bytes;
      }
    }
  }
  // Padding sits behind the real bits, so some of it was consumed once fewer bits remain than were
  // padded: after 1 pad byte, 8 bits left is fine and 7 is not. Callers ask this before they
  // report bad data, so that a short input gives kTruncated.
  bool overran() const { return pad_bytes * 8 > nbits; }
  uint32_t take(unsigned n) {
    if (n == 0) return 0;
    ensure(n);
    const uint32_t v = static_cast<uint32_t>(bits & ((uint64_t{1} << n) - 1));
    bits >>= n;
    nbits -= n;
    return v;
  }
  int decode_symbol(const Huffman& h) {
    // Asks for the longest possible code even near the end of the input; only the bits of the code
    // found are removed, so unused padding does no harm.
    ensure(kMaxBits);
    const uint16_t f = h.fast[bits & ((1u << kFastBits) - 1)];
    if (f != 0) {
      const unsigned len = f & 15u;
      bits >>= len;
      nbits -= len;
      return f >> 4;
    }
    // Goes one bit at a time: `first` is the lowest code of this length and `index` the number of
    // symbols with shorter codes. A code below first + count belongs to this length, at offset
    // code - first. Running out of lengths means the code is unassigned.
    uint64_t v = bits;
    int code = 0, first = 0, index = 0;
    for (int len = 1; len <= kMaxBits; ++len) {
      code |= static_cast<int>(v & 1);
      v >>= 1;
      const int count = h.count[len];
      if (code - count < first) {
        bits >>= len;
        nbits -= static_cast<unsigned>(len);
        return h.symbol[index + (code - first)];
      }
      index += count;
      first += count;
      first <<= 1;
      code <<= 1;
    }
    return -1;
  }

  // The caller must have made sure that `out` has room. `total` runs on across calls, and its low
  // 16 bits are the window position.
  void put(uint8_t* out, size_t& produced, uint8_t b) {
    out[produced++] = b;
    window[total & (kWindow - 1)] = b;
    ++total;
  }

  Status fail(Status s) {
    mode = Mode::kFailed;
    failure = s;
    return s;
  }

  // Symbols 286 and 287 get lengths although decode_block_symbol rejects them: leaving them out
  // would shift all the 9-bit codes.
  void build_fixed() {
    uint8_t l[kMaxLitLen];
    std::fill(l, l + 144, 8);
    std::fill(l + 144, l + 256, 9);
    std::fill(l + 256, l + 280, 7);
    std::fill(l + 280, l + 288, 8);
    build_huffman(fixed_lit, l, kMaxLitLen);
    std::fill(l, l + kMaxDist, 5);
    build_huffman(fixed_dist, l, kMaxDist);
    fixed_ready = true;
  }

  // Reads a dynamic block's code lengths into `lit` and `dist`.
  Status read_dynamic() {
    static constexpr uint8_t kOrder[19] = {16, 17, 18, 0, 8,  7, 9,  6, 10, 5,
                                           11, 4,  12, 3, 13, 2, 14, 1, 15};
    const int nlen = static_cast<int>(take(5)) + 257;
    const int ndist = static_cast<int>(take(5)) + 1;
    const int ncode = static_cast<int>(take(4)) + 4;
    // Holds the code-length code's own lengths first, then is overwritten from index 0 with the
    // block's. It must start as zeros, because lengths the header leaves out mean unused symbols.
    uint8_t lengths[kMaxLitLen + kMaxDist] = {};
    for (int i = 0; i < ncode; ++i) lengths[kOrder[i]] = static_cast<uint8_t>(take(3));
    if (overran()) return Status::kTruncated;
    Huffman& lencode = lit;  // borrowed until the literal code is built
    if (!build_huffman(lencode, lengths, 19)) return Status::kBadData;
    int index = 0;
    while (index < nlen + ndist) {
      const int sym = decode_symbol(lencode);
      if (overran()) return Status::kTruncated;
      if (sym < 0) return Status::kBadData;
      if (sym < 16) {
        lengths[index++] = static_cast<uint8_t>(sym);
        continue;
      }
      uint8_t len = 0;
      int repeat = 0;
      if (sym == 16) {
        if (index == 0) return Status::kBadData;
        len = lengths[index - 1];
        repeat = 3 + static_cast<int>(take(2));
      } else if (sym == 17) {
        repeat = 3 + static_cast<int>(take(3));
      } else {
        repeat = 11 + static_cast<int>(take(7));
      }
      if (overran()) return Status::kTruncated;
      // Literal and distance lengths form one sequence, so a run may cross from one into the other
      // but not pass their joint end.
      if (index + repeat > nlen + ndist) return Status::kBadData;
      std::fill(lengths + index, lengths + index + repeat, len);
      index += repeat;
    }
    if (lengths[256] == 0) return Status::kBadData;
    if (!build_huffman(lit, lengths, nlen)) return Status::kBadData;
    if (!build_huffman(dist, lengths + nlen, ndist)) return Status::kBadData;
    return Status::kOk;
  }

  // A block's header: the next mode, or the failure (kOk when it reads).
  Status read_header() {
    // The end of the stream is noticed here, after the final block has led back to the header
    // state.
    if (last) {
      mode = Mode::kDone;
      return Status::kOk;
    }
    last = take(1) != 0;
    const uint32_t type = take(2);
    if (overran()) return fail(Status::kTruncated);
    if (type == 0) {
      // Input enters the reservoir in whole bytes, so `nbits` modulo 8 is the rest of the current
      // byte, which a stored block leaves unused.
      take(nbits & 7u);
      const uint32_t len = take(16);
      const uint32_t nlen = take(16);
      if (overran()) return fail(Status::kTruncated);
      if (len != (~nlen & 0xFFFFu)) return fail(Status::kBadData);
      stored_left = len;
      mode = Mode::kStored;
    } else if (type == 1) {
      if (!fixed_ready) build_fixed();
      lit = fixed_lit;
      dist = fixed_dist;
      mode = Mode::kBlock;
    } else if (type == 2) {
      const Status s = read_dynamic();
      if (s != Status::kOk) return fail(s);
      mode = Mode::kBlock;
    } else {
      return fail(Status::kBadData);
    }
    return Status::kOk;
  }

  // A stored block's bytes, as many as `out` takes.
  Status copy_stored(uint8_t* out, size_t cap, size_t& produced) {
    // Whole bytes still in the reservoir come before those at `in`, so they must go out first.
    while (stored_left > 0 && produced < cap && nbits >= 8) {
      put(out, produced, static_cast<uint8_t>(take(8)));
      --stored_left;
    }
    while (stored_left > 0 && produced < cap) {
      if (avail == 0) avail = refill(ctx, &in);
      if (avail == 0) return fail(Status::kTruncated);
      const size_t n = std::min({static_cast<size_t>(stored_left), cap - produced, avail});
      for (size_t k = 0; k < n; ++k) put(out, produced, in[k]);
      in += n;
      avail -= n;
      stored_left -= static_cast<uint32_t>(n);
    }
    if (stored_left == 0) mode = Mode::kHeader;
    return Status::kOk;
  }

  // One symbol of a compressed block: a literal, the block's end, or a copy to make.
  Status decode_block_symbol(uint8_t* out, size_t& produced) {
    const int sym = decode_symbol(lit);
    if (overran()) return fail(Status::kTruncated);
    if (sym < 0) return fail(Status::kBadData);
    if (sym < 256) {
      put(out, produced, static_cast<uint8_t>(sym));
      return Status::kOk;
    }
    if (sym == 256) {
      mode = Mode::kHeader;
      return Status::kOk;
    }
    const int li = sym - 257;
    if (li >= 29) return fail(Status::kBadData);
    const uint32_t len = kLenBase[li] + take(kLenExtra[li]);
    const int ds = decode_symbol(dist);
    if (overran()) return fail(Status::kTruncated);
    if (ds < 0 || ds >= kMaxDist) return fail(Status::kBadData);
    const uint32_t d = kDistBase[ds] + take(kDistExtra[ds]);
    if (overran()) return fail(Status::kTruncated);
    // A distance may not reach back before the first byte of output: after 3 bytes, 4 is refused.
    if (d > total) return fail(Status::kBadData);
    copy_len = len;
    copy_dist = d;
    mode = Mode::kCopy;
    return Status::kOk;
  }

  Status decode(uint8_t* out, size_t cap, size_t* produced_out) {
    size_t produced = 0;
    *produced_out = 0;
    // Room for one byte on each pass is what lets a literal be written without a check of its own.
    // If the output fills exactly at the stream's end, this call returns kOk and the next one kEnd
    // with nothing produced.
    while (produced < cap) {
      Status step = Status::kOk;
      switch (mode) {
        case Mode::kFailed:
          return failure;
        case Mode::kDone:
          *produced_out = produced;
          return Status::kEnd;
        case Mode::kHeader:
          step = read_header();
          break;
        case Mode::kStored:
          step = copy_stored(out, cap, produced);
          break;
        case Mode::kBlock:
          step = decode_block_symbol(out, produced);
          break;
        case Mode::kCopy:
          // Must go byte by byte, because a copy may read what it has just written: distance 1
          // with length 5 repeats the last byte five times. What does not fit stays in `copy_len`
          // for the next call.
          while (copy_len > 0 && produced < cap) {
            put(out, produced, window[(total - copy_dist) & (kWindow - 1)]);
            --copy_len;
          }
          if (copy_len == 0) mode = Mode::kBlock;
          break;
      }
      if (step != Status::kOk) return step;
    }
    *produced_out = produced;
    return Status::kOk;
  }
};

Deflate64Decoder::Deflate64Decoder(Refill refill, void* ctx) : d_(std::make_unique<Impl>()) {
  d_->refill = refill;
  d_->ctx = ctx;
}

// Defined here because unique_ptr needs the complete Impl to delete it.
Deflate64Decoder::~Deflate64Decoder() = default;

Deflate64Decoder::Status Deflate64Decoder::decode(uint8_t* out, size_t cap, size_t* produced) {
  return d_->decode(out, cap, produced);
}

}  // namespace veltrin

// Replies of a file server answering single byte ranges, and of one that goes wrong in the way
// that matters to a ranged download: an attempt that delivers its whole range and then fails,
// followed by a retry that brings other bytes. Header-only; the handlers may run on any thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "support/https_fixture.h"

namespace veltrin::testing {

// The bytes first..last a "Range: bytes=first-last" header asks for; none for another form.
inline std::optional<std::pair<uint64_t, uint64_t>> asked_range(const RecordedRequest& r) {
  const std::optional<std::string> v = r.header("Range");
  if (!v || !v->starts_with("bytes=")) return std::nullopt;
  const size_t dash = v->find('-');
  if (dash == std::string::npos || dash + 1 == v->size()) return std::nullopt;
  return std::pair{std::stoull(v->substr(6, dash - 6)), std::stoull(v->substr(dash + 1))};
}

// The 206 reply carrying bytes first..last of `body` and its Content-Range.
inline Reply range_reply(const std::string& body, uint64_t first, uint64_t last) {
  Reply r = Reply::text(206, body.substr(first, last - first + 1), "application/octet-stream");
  r.headers.emplace_back("Content-Range", "bytes " + std::to_string(first) + "-" +
                                              std::to_string(last) + "/" +
                                              std::to_string(body.size()));
  return r;
}

// How the first attempt at the faulty range ends once it has sent the whole range (after a pause
// that lets the client take every byte in): one byte more than asked, or a broken connection.
enum class AfterWholeRange { kOneByteMore, kBreakOff };

// Serves `body` (plain GETs whole, ranges as asked), except the range [first, last]: its first
// request gets that range whole and then fails as `how` says; every later request gets the same
// length of other bytes.
inline HttpsFixture::Handler whole_then_broken_range(std::shared_ptr<const std::string> body,
                                                     uint64_t first, uint64_t last,
                                                     AfterWholeRange how) {
  auto tries = std::make_shared<std::atomic<int>>(0);
  return [body, first, last, how, tries](const RecordedRequest& r) {
    const auto asked = asked_range(r);
    if (!asked) return Reply::text(200, *body, "application/octet-stream");
    Reply reply = range_reply(*body, asked->first, asked->second);
    if (*asked != std::pair{first, last}) return reply;
    const size_t length = reply.body.size();
    if ((*tries)++ == 0) {
      if (how == AfterWholeRange::kOneByteMore) {
        reply.body += 'X';
      } else {
        reply.announced_length = length + 1;
      }
      reply.piece = length;
      reply.piece_pause = std::chrono::milliseconds(300);
    } else {
      for (char& c : reply.body) c = char(c ^ 0x5a);
    }
    return reply;
  };
}

}  // namespace veltrin::testing

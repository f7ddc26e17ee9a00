// The install job's HTTP clients: what every download of an install, a repair or an update uses
// (the pack archive, Java, the game's files, Forge, the agent), with the low-speed rule all their
// attempts keep. Each step builds its own: the install one for the pack and the steps after it,
// each work fetched ahead one whose stop calls off that work alone, Java's and the agent's
// provisioning one each, a pack on a cloud drive one for its download, and the batches of small
// files one of their own shape (download/batch.h). Building one holds no lock; a client may be
// shared by any number of threads (net/http_client.h).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <stop_token>

#include "core/result.h"
#include "net/http_client.h"

namespace veltrin {

// Every download attempt of the install job (the single-file engine, the batches, the JSON fetch of
// download/) fails once a whole period brought under this many bytes a second; it is then retried
// like any failed attempt. The period is a network time-out of the clock (core/clock.h), so tests
// shorten it.
inline constexpr uint64_t kLowSpeedLimit = 1024;
inline constexpr std::chrono::seconds kLowSpeedTime{60};

// The install job's client: 15 s connect, 30 s for the reply head and each body read, the
// low-speed limit above, https-only redirects up to 10 requests, 64 idle connections kept 50 s.
// A build failure is the client's own text. With `stop` (`HttpClientOptions::stop`) its work can
// be called off: a requested stop ends every download on the client at once, with no further
// attempt (the download engine keeps the part files of ranges for the next run).
Result<HttpClient::Ptr> build_http_client(std::stop_token stop = {});

// What sets the clients of the install job apart (this one and the batches', download/batch.h).
struct InstallClientShape {
  std::chrono::seconds connect_timeout;
  unsigned redirect_limit;  // https-only redirects, up to this many requests
  std::chrono::seconds idle_connection_timeout;
  size_t max_idle_connections;
  bool http2 = true;
};
// A client of the install job: `shape`, 30 s for the reply head and each body read, the low-speed
// rule above, TCP keep-alive after 20 s idle, no Nagle delay, and `stop`. A build failure is the
// client's own text.
Result<HttpClient::Ptr> build_install_client(const InstallClientShape& shape, std::stop_token stop);

}  // namespace veltrin

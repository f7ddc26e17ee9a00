// Feeds arbitrary bytes to the Server List Ping reply reader as a game server's answer.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "net/server_ping.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  veltrin::MemoryReader reader(std::string_view(reinterpret_cast<const char*>(data), size));
  auto status = veltrin::read_status_reply(reader);
  if (status) (void)veltrin::status_counts(*status);
  return 0;
}

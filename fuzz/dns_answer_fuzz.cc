// Feeds arbitrary bytes to the DNS reply reader as a resolver's answer.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "net/dns_srv.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view message(reinterpret_cast<const char*>(data), size);
  if (auto target = veltrin::parse_srv_answer(message)) {
    if (target->target.empty() || target->port == 0 || target->target.back() == '.')
      __builtin_trap();
  }
  for (size_t start = 0; start < size && start < 64; ++start) {
    if (auto name = veltrin::read_dns_name(message, start)) {
      if (name->second > size) __builtin_trap();
    }
  }
  return 0;
}

// Feeds arbitrary bytes to the news document reader and the lenient Base64 decoder.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "feeds/news_document.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto list = veltrin::parse_news_response(text)) {
    if (!list->is_array()) __builtin_trap();
  }
  (void)veltrin::decode_base64_lenient(text);
  return 0;
}

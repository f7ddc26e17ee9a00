#include "launch/offline_uuid.h"

#include <openssl/evp.h>

#include <array>

namespace veltrin {

std::string offline_uuid(std::string_view username) {
  std::string input = "OfflinePlayer:";
  input += username;
  std::array<unsigned char, EVP_MAX_MD_SIZE> d{};
  unsigned int len = 0;
  // MD5 is in OpenSSL's default provider; a failure here would be a broken library.
  EVP_Digest(input.data(), input.size(), d.data(), &len, EVP_md5(), nullptr);
  d[6] = static_cast<unsigned char>((d[6] & 0x0F) | 0x30);
  d[8] = static_cast<unsigned char>((d[8] & 0x3F) | 0x80);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(36);
  for (size_t i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    out += kHex[d[i] >> 4];
    out += kHex[d[i] & 0x0F];
  }
  return out;
}

}  // namespace veltrin

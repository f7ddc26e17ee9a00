#include "demo_pack.h"

#include <openssl/evp.h>

#include <array>
#include <cstdint>
#include <stdexcept>
#include <utility>
#include <vector>

namespace veltrin::demo {
namespace {

uint32_t crc32(std::string_view bytes) {
  static const std::array<uint32_t, 256> table = [] {
    std::array<uint32_t, 256> t{};
    for (uint32_t i = 0; i < 256; ++i) {
      uint32_t c = i;
      for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
      t[i] = c;
    }
    return t;
  }();
  uint32_t c = 0xFFFFFFFFu;
  for (unsigned char b : bytes) c = table[(c ^ b) & 0xFF] ^ (c >> 8);
  return c ^ 0xFFFFFFFFu;
}

void put16(std::string& out, uint32_t v) {
  out += static_cast<char>(v & 0xFF);
  out += static_cast<char>((v >> 8) & 0xFF);
}
void put32(std::string& out, uint32_t v) {
  put16(out, v & 0xFFFF);
  put16(out, v >> 16);
}

// A ZIP of stored (uncompressed) entries, in the order given, all dated 1980-01-01 00:00.
// Names ending in "/" are folders.
std::string stored_zip(const std::vector<std::pair<std::string, std::string>>& entries) {
  constexpr uint32_t kDosDate = (0 << 9) | (1 << 5) | 1;  // 1980-01-01
  std::string out, central;
  for (const auto& [name, data] : entries) {
    const bool folder = !name.empty() && name.back() == '/';
    const uint32_t offset = static_cast<uint32_t>(out.size());
    const uint32_t crc = crc32(data);
    const auto size = static_cast<uint32_t>(data.size());

    put32(out, 0x04034b50);
    put16(out, 20);  // version needed
    put16(out, 0);   // flags
    put16(out, 0);   // stored
    put16(out, 0);   // time
    put16(out, kDosDate);
    put32(out, crc);
    put32(out, size);
    put32(out, size);
    put16(out, static_cast<uint32_t>(name.size()));
    put16(out, 0);  // extra
    out += name;
    out += data;

    put32(central, 0x02014b50);
    put16(central, (3 << 8) | 20);  // made by: Unix, 2.0
    put16(central, 20);
    put16(central, 0);
    put16(central, 0);
    put16(central, 0);
    put16(central, kDosDate);
    put32(central, crc);
    put32(central, size);
    put32(central, size);
    put16(central, static_cast<uint32_t>(name.size()));
    put16(central, 0);  // extra
    put16(central, 0);  // comment
    put16(central, 0);  // disk
    put16(central, 0);  // internal attributes
    put32(central, folder ? (040755u << 16) | 0x10 : (0100644u << 16));
    put32(central, offset);
    central += name;
  }
  const auto count = static_cast<uint32_t>(entries.size());
  const auto central_offset = static_cast<uint32_t>(out.size());
  out += central;
  put32(out, 0x06054b50);
  put16(out, 0);
  put16(out, 0);
  put16(out, count);
  put16(out, count);
  put32(out, static_cast<uint32_t>(central.size()));
  put32(out, central_offset);
  put16(out, 0);
  return out;
}

// A tiny Forge mod jar: a manifest and the mod's metadata, nothing to run.
std::string demo_mod_jar(const std::string& id, const std::string& name) {
  std::string toml =
      "modLoader=\"javafml\"\nloaderVersion=\"[47,)\"\nlicense=\"MIT\"\n\n[[mods]]\n"
      "modId=\"" +
      id + "\"\nversion=\"1.0.0\"\ndisplayName=\"" + name +
      "\"\ndescription=\"Демо-мод локального демо-сервера.\"\n";
  return stored_zip({{"META-INF/", ""},
                     {"META-INF/MANIFEST.MF", "Manifest-Version: 1.0\r\n\r\n"},
                     {"META-INF/mods.toml", toml}});
}

}  // namespace

std::string demo_pack_zip() {
  const std::vector<std::pair<std::string, std::string>> mods = {
      {"demo_anvils", "Demo Anvils"},       {"demo_backpacks", "Demo Backpacks"},
      {"demo_compass", "Demo Compass"},     {"demo_dynamite", "Demo Dynamite"},
      {"demo_emeralds", "Demo Emeralds"},   {"demo_furnaces", "Demo Furnaces"},
      {"demo_gardens", "Demo Gardens"},     {"demo_hammers", "Demo Hammers"},
      {"demo_ironworks", "Demo Ironworks"}, {"demo_journal", "Demo Journal"},
  };
  std::vector<std::pair<std::string, std::string>> entries = {
      {"mmc-pack.json",
       R"({"components":[{"cachedName":"Minecraft","uid":"net.minecraft","version":"1.20.1"},)"
       R"({"cachedName":"Forge","uid":"net.minecraftforge","version":"47.4.13"}],)"
       R"("formatVersion":1})"
       "\n"},
      {"minecraft/", ""},
      {"minecraft/mods/", ""},
  };
  for (const auto& [id, name] : mods) {
    entries.emplace_back("minecraft/mods/" + id + "-1.0.0.jar", demo_mod_jar(id, name));
  }
  entries.emplace_back("minecraft/config/", "");
  entries.emplace_back("minecraft/config/demo_anvils-common.toml", "# Demo\nmaxDamage = 3\n");
  entries.emplace_back("minecraft/config/demo_journal-client.toml", "# Demo\nshowHints = true\n");
  return stored_zip(entries);
}

std::string sha256_hex(std::string_view bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr) != 1) {
    throw std::runtime_error("SHA-256 failed");
  }
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned int i = 0; i < length; ++i) {
    out += kHex[digest[i] >> 4];
    out += kHex[digest[i] & 15];
  }
  return out;
}

}  // namespace veltrin::demo

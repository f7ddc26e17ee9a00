/*
 * Assembles the demo pack as a ZIP in memory and computes SHA-256 digests as hex. Each mod jar is
 * itself a small stored ZIP, built first and then added as an entry of the outer archive. Nothing
 * is read from disk, and the entry names and contents are constants, so editing one changes the
 * digest of the archive.
 */
#include "demo_pack.h"

#include <openssl/evp.h>

#include <stdexcept>
#include <utility>
#include <vector>

#include "support/zip_writer.h"

namespace veltrin::demo {
namespace {

// A tiny Forge mod jar: a manifest and the mod's metadata, nothing to run.
std::string demo_mod_jar(const std::string& id, const std::string& name) {
  // The id and name are pasted in unescaped, so they must hold no quotes or backslashes. The range
  // "[47,)" means version 47 or later.
  std::string toml =
      "modLoader=\"javafml\"\nloaderVersion=\"[47,)\"\nlicense=\"MIT\"\n\n[[mods]]\n"
      "modId=\"" +
      id + "\"\nversion=\"1.0.0\"\ndisplayName=\"" + name +
      "\"\ndescription=\"Демо-мод локального демо-сервера.\"\n";
  return testing::stored_zip({{"META-INF/", ""},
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
  // The first pair becomes "minecraft/mods/demo_anvils-1.0.0.jar", with the id repeated as modId
  // inside the jar.
  for (const auto& [id, name] : mods) {
    entries.emplace_back("minecraft/mods/" + id + "-1.0.0.jar", demo_mod_jar(id, name));
  }
  entries.emplace_back("minecraft/config/", "");
  entries.emplace_back("minecraft/config/demo_anvils-common.toml", "# Demo\nmaxDamage = 3\n");
  entries.emplace_back("minecraft/config/demo_journal-client.toml", "# Demo\nshowHints = true\n");
  return testing::stored_zip(entries);
}

std::string sha256_hex(std::string_view bytes) {
  // Room for the longest digest OpenSSL produces; SHA-256 fills 32 bytes, and `length` keeps the
  // loop below from reading the rest.
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr) != 1) {
    throw std::runtime_error("SHA-256 failed");
  }
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned int i = 0; i < length; ++i) {
    // High half first: the byte 0xA7 gives 'a' and then '7'. The bytes must be unsigned, or values
    // from 0x80 up could index before kHex.
    out += kHex[digest[i] >> 4];
    out += kHex[digest[i] & 15];
  }
  return out;
}

}  // namespace veltrin::demo

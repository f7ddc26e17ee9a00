/*
 * Loads the extra CA file into a GIO database once and checks certificates against it; without a
 * database the answer is no.
 */
#include "shell/extra_trust.h"

namespace veltrin::shell {

ExtraTrust::ExtraTrust(const std::string& ca_file) {
  if (ca_file.empty()) return;
  // A file that cannot be loaded leaves the pointer null, the same state as an empty path.
  database_ = g_tls_file_database_new(ca_file.c_str(), nullptr);
}

ExtraTrust::~ExtraTrust() {
  if (database_ != nullptr) g_object_unref(database_);
}

bool ExtraTrust::vouches(GTlsCertificate* certificate, const std::string& host, int port) const {
  if (database_ == nullptr || certificate == nullptr || host.empty() || port <= 0 || port > 65535) {
    return false;
  }
  GSocketConnectable* identity = g_network_address_new(host.c_str(), static_cast<guint16>(port));
  GError* error = nullptr;
  GTlsCertificateFlags flags = g_tls_database_verify_chain(
      database_, certificate, G_TLS_DATABASE_PURPOSE_AUTHENTICATE_SERVER, identity, nullptr,
      G_TLS_DATABASE_VERIFY_NONE, nullptr, &error);
  g_object_unref(identity);
  if (error != nullptr) {
    g_error_free(error);
    return false;
  }
  // One flag, such as an expired date, is enough for a no.
  return flags == 0;
}

}  // namespace veltrin::shell

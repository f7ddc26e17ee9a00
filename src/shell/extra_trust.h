// Pictures the page loads over https from servers the launcher's extra CA file vouches for.
//
// The launcher's own HTTP layer trusts the system store and, in addition, the built-in CA file
// (`builtin().ca_file`; empty in production). WebKit trusts the system store only, so without
// this a build whose web service has a certificate from that file (the demo and test builds on
// loopback) would load the skin from the service but never show it. `ExtraTrust` holds the
// file's certificates; `vouches` says whether a certificate WebKit refused chains to one of them
// and names the host it was served for, in which case the window lets WebKit accept exactly that
// certificate for that host. GIO only; UI thread.
#pragma once

#include <gio/gio.h>

#include <string>

namespace veltrin::shell {

class ExtraTrust {
 public:
  // An empty path, or a file that holds no certificate, vouches for nothing.
  explicit ExtraTrust(const std::string& ca_file);
  ~ExtraTrust();
  ExtraTrust(const ExtraTrust&) = delete;
  ExtraTrust& operator=(const ExtraTrust&) = delete;

  bool active() const { return database_ != nullptr; }
  // True when `certificate` (with the chain it carries) verifies against the CA file for a
  // server `host`:`port`, with nothing wrong: time, identity, signature, revocation.
  bool vouches(GTlsCertificate* certificate, const std::string& host, int port) const;

 private:
  GTlsDatabase* database_ = nullptr;
};

}  // namespace veltrin::shell

#include "shell/extra_trust.h"

#include <gtest/gtest.h>

#include "support/https_fixture.h"
#include "support/temp_dir.h"

namespace veltrin {
namespace {

GTlsCertificate* load_certificate(const std::filesystem::path& pem) {
  GTlsCertificate* c = g_tls_certificate_new_from_file(pem.c_str(), nullptr);
  EXPECT_NE(c, nullptr) << pem;
  return c;
}

// The loopback fixtures' certificate names 127.0.0.1 and localhost; the window may accept it
// only for those names, only when it comes from the built-in CA file, and never without one.
TEST(ExtraTrust, VouchesOnlyForItsOwnCertificatesAndTheirNames) {
  testing::TempDir tmp;
  auto ours = testing::make_test_certificates(tmp / "ours", 2);
  auto theirs = testing::make_test_certificates(tmp / "theirs", 2);
  testing::write_file(tmp / "empty.pem", "");
  GTlsCertificate* our_server = load_certificate(ours.server_cert);
  GTlsCertificate* their_server = load_certificate(theirs.server_cert);
  GTlsCertificate* our_ca = load_certificate(ours.ca_cert);
  struct Case {
    std::string ca_file;
    GTlsCertificate* certificate;
    std::string host;
    int port;
    bool vouched;
  } cases[] = {
      {ours.ca_cert, our_server, "127.0.0.1", 47443, true},
      {ours.ca_cert, our_server, "localhost", 443, true},
      {ours.ca_cert, our_server, "veltrin.example", 443, false},  // not its name
      {ours.ca_cert, our_server, "127.0.0.2", 47443, false},
      {ours.ca_cert, our_server, "", 47443, false},
      {ours.ca_cert, our_server, "127.0.0.1", 0, false},
      {ours.ca_cert, their_server, "127.0.0.1", 47443, false},  // another CA's certificate
      {ours.ca_cert, our_ca, "127.0.0.1", 47443, false},        // the CA itself is no server
      {ours.ca_cert, nullptr, "127.0.0.1", 47443, false},
      {"", our_server, "127.0.0.1", 47443, false},  // production: no extra CA file
      {(tmp / "missing.pem").string(), our_server, "127.0.0.1", 47443, false},
      {(tmp / "empty.pem").string(), our_server, "127.0.0.1", 47443, false},
  };
  for (const auto& c : cases) {
    shell::ExtraTrust trust(c.ca_file);
    EXPECT_EQ(trust.vouches(c.certificate, c.host, c.port), c.vouched)
        << c.ca_file << " " << c.host << ":" << c.port;
  }
  for (GTlsCertificate* c : {our_server, their_server, our_ca}) {
    if (c != nullptr) g_object_unref(c);
  }
}

}  // namespace
}  // namespace veltrin

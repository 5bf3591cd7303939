// Linked without the development configuration: what a shipped program gets.
#include <gtest/gtest.h>

#include <cstdlib>

#include "net/export_download.h"
#include "net/net_settings.h"
#include "net/root_certificates.h"
#include "support/tls_test_server.h"

namespace tovelin::net {
namespace {

TEST(ProductionSettings, CarryNoTestHostsNamesOrRoots) {
  const NetSettings& settings = net_settings();
  EXPECT_TRUE(settings.loopback_names.empty());
  EXPECT_TRUE(settings.extra_root_file.empty());
  for (const auto& entry : settings.allowed_hosts) {
    EXPECT_FALSE(entry.host.ends_with(".test")) << entry.host;
    EXPECT_FALSE(entry.host.empty());
  }
  EXPECT_GT(built_in_root_certificate_count(), 50u);
  EXPECT_TRUE(built_in_root_certificates().starts_with("-----BEGIN CERTIFICATE-----"));
}

TEST(ProductionSettings, TrustOnlyTheBuiltInRootsNotTheSystemsPaths) {
  testing::TestServer server;
  // OpenSSL's own defaults would pick these up; the client must not consult them.
  ::setenv("SSL_CERT_FILE", testing::test_pki().ca_pem.c_str(), 1);
  ::setenv("SSL_CERT_DIR", testing::test_pki().ca_pem.parent_path().c_str(), 1);
  ::setenv("CURL_CA_BUNDLE", testing::test_pki().ca_pem.c_str(), 1);
  auto result = download_export(server.base("localhost") + "/export.txt");
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().kind(), ErrorKind::kStorage);
  EXPECT_EQ(server.request_count(), 0u);
}

}  // namespace
}  // namespace tovelin::net

#include "local_tls/local_tls.hpp"

#include <memory>
#include <string>

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>
#include <openssl/bio.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include "core/crypto.hpp"
#include "core/http_server.hpp"
#include "fakes/fake_http_server.hpp"

namespace tavrin::local_tls {
namespace {

using CertPtr = std::unique_ptr<X509, decltype(&X509_free)>;

CertPtr read_pem(const std::string& pem) {
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  return CertPtr(cert, X509_free);
}

// Verifies `leaf` against the local CA alone, as a client would for `host`.
bool verifies(const std::string& leaf_pem, const char* ip, const char* dns) {
  CertPtr ca = read_pem(local_ca_pem());
  CertPtr leaf = read_pem(leaf_pem);
  X509_STORE* store = X509_STORE_new();
  X509_STORE_add_cert(store, ca.get());
  X509_STORE_CTX* ctx = X509_STORE_CTX_new();
  X509_STORE_CTX_init(ctx, store, leaf.get(), nullptr);
  X509_VERIFY_PARAM* param = X509_STORE_CTX_get0_param(ctx);
  X509_VERIFY_PARAM_set_purpose(param, X509_PURPOSE_SSL_SERVER);
  if (ip != nullptr) X509_VERIFY_PARAM_set1_ip_asc(param, ip);
  if (dns != nullptr) X509_VERIFY_PARAM_set1_host(param, dns, 0);
  const bool ok = X509_verify_cert(ctx) == 1;
  X509_STORE_CTX_free(ctx);
  X509_STORE_free(store);
  return ok;
}

std::string common_name(X509* cert) {
  char buffer[256] = {};
  X509_NAME_get_text_by_NID(X509_get_subject_name(cert), NID_commonName, buffer, sizeof buffer);
  return buffer;
}

TEST(LocalTlsMaterial, IssuesBothServerCertificatesForTheLoopbackAddressOnly) {
  const LocalTlsMaterial& material = local_tls_material();
  EXPECT_EQ(&material, &local_tls_material());
  EXPECT_EQ(common_name(read_pem(material.ca.certificate_pem).get()), "Tavrin local CA");
  EXPECT_EQ(common_name(read_pem(material.service.certificate_pem).get()), "Tavrin local service");
  EXPECT_EQ(common_name(read_pem(material.model_server.certificate_pem).get()), "Tavrin local model server");
  for (const auto* entry : {&material.service, &material.model_server}) {
    EXPECT_TRUE(verifies(entry->certificate_pem, "127.0.0.1", nullptr));
    EXPECT_FALSE(verifies(entry->certificate_pem, nullptr, "localhost"));
  }
  // A certificate from another authority (a previous run, say) does not verify against this one.
  EXPECT_FALSE(verifies(test::make_test_certificate().certificate_pem, "127.0.0.1", nullptr));
  // Keys on the named P-256 curve, which OpenSSL signs and verifies on its fast path; a key given by explicit
  // parameters, even P-256's, takes the generic one in every handshake.
  for (const auto* entry : {&material.ca, &material.service, &material.model_server}) {
    CertPtr cert = read_pem(entry->certificate_pem);
    EVP_PKEY* key = X509_get0_pubkey(cert.get());
    char group[64] = {};
    char encoding[64] = {};
    EXPECT_EQ(EVP_PKEY_get_utf8_string_param(key, OSSL_PKEY_PARAM_GROUP_NAME, group, sizeof group, nullptr), 1);
    EXPECT_STREQ(group, "prime256v1");
    EXPECT_EQ(EVP_PKEY_get_utf8_string_param(key, OSSL_PKEY_PARAM_EC_ENCODING, encoding, sizeof encoding, nullptr), 1);
    EXPECT_STREQ(encoding, OSSL_PKEY_EC_ENCODING_GROUP);
  }
}

TEST(LocalTlsMaterial, DerivesTheSerialFromThePublicKeyAndSpansTheFixedValidity) {
  CertPtr ca = read_pem(local_tls_material().ca.certificate_pem);
  EVP_PKEY* key = X509_get0_pubkey(ca.get());
  unsigned char point[65];
  std::size_t length = 0;
  ASSERT_EQ(EVP_PKEY_get_octet_string_param(key, "encoded-pub-key", point, sizeof point, &length), 1);
  Sha256Digest digest = sha256(ByteView(point, length));
  digest[0] &= 0x7f;
  BIGNUM* expected = BN_bin2bn(digest.data(), 20, nullptr);
  BIGNUM* serial = ASN1_INTEGER_to_BN(X509_get0_serialNumber(ca.get()), nullptr);
  EXPECT_EQ(BN_cmp(expected, serial), 0);
  BN_free(expected);
  BN_free(serial);

  ASN1_TIME* start = ASN1_TIME_new();
  ASN1_TIME_set_string_X509(start, "19750101000000Z");
  EXPECT_EQ(ASN1_TIME_compare(X509_get0_notBefore(ca.get()), start), 0);
  ASN1_TIME_set_string_X509(start, "40960101000000Z");
  EXPECT_EQ(ASN1_TIME_compare(X509_get0_notAfter(ca.get()), start), 0);
  ASN1_TIME_free(start);
  EXPECT_NE(local_ca_pem().find("-----\r\n"), std::string::npos);
}

TEST(LocalTlsClientBuilder, TrustsExactlyOneCertificate) {
  auto config = local_tls_client_builder(local_ca_pem());
  ASSERT_TRUE(config.has_value());
  EXPECT_FALSE(config->system_roots);
  EXPECT_TRUE(config->https_only);
  EXPECT_FALSE(config->follow_redirects);
  EXPECT_EQ(config->proxy, ProxyMode::none);
  // Not the process's extra CA file nor its fixed addresses: unset, the client would read them itself.
  ASSERT_TRUE(config->environment.has_value());
  EXPECT_EQ(config->environment->extra_ca_file, "");
  EXPECT_EQ(config->environment->resolve, "");
  EXPECT_FALSE(config->environment_addresses);

  const std::string other = test::make_test_certificate().certificate_pem;
  for (const std::string& pem : {std::string(), std::string("not pem"), local_ca_pem() + other,
                                 local_tls_material().ca.private_key_pem}) {
    auto refused = local_tls_client_builder(pem);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().what(), "Invalid local TLS trust anchor. Restart Tavrin.");
  }
}

// The process's own server identity refused: no loopback service could run, so the process stops. Another
// identity refused is only the start's failure.
TEST(LocalTlsServerIdentity, ARefusedCertificateStopsTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const auto start_with = [](TlsServerIdentity identity) {
    boost::asio::io_context io;
    HttpServer server(io.get_executor(), {.tls = std::move(identity)});
    return server.start();
  };
  TlsServerIdentity own = local_tls_server_identity();
  ASSERT_TRUE(own.stop_process_on_failure);
  own.private_key_pem = local_tls_material().model_server.private_key_pem;
  EXPECT_DEATH((void)start_with(own), "local TLS certificate");
  own.certificate_chain_pem = "not a certificate";
  EXPECT_DEATH((void)start_with(own), "local TLS certificate");

  own.stop_process_on_failure = false;
  Status refused = start_with(own);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().what().starts_with("load TLS identity: read certificate chain: ")) << refused.error().what();
}

}  // namespace
}  // namespace tavrin::local_tls

#include "local_tls/local_tls.hpp"

#include <array>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>

#include <fmt/core.h>
#include <openssl/bio.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include "core/crypto.hpp"
#include "core/log.hpp"

namespace tavrin::local_tls {
namespace {

constexpr std::string_view kInvalidAnchor = "Invalid local TLS trust anchor. Restart Tavrin.";

struct PkeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct X509Free {
  void operator()(X509* p) const { X509_free(p); }
};
struct BioFree {
  void operator()(BIO* p) const { BIO_free(p); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;
using Cert = std::unique_ptr<X509, X509Free>;
using Bio = std::unique_ptr<BIO, BioFree>;

// Key and certificate creation cannot fail with sound inputs; when it does, the process cannot offer any
// loopback service and stops.
[[noreturn]] void stop_process(std::string_view step) {
  print_stderr_line(step);
  std::abort();
}

Pkey new_p256_key(std::string_view step) {
  EVP_PKEY* key = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
  if (key == nullptr) stop_process(step);
  return Pkey(key);
}

std::string bio_text(BIO* bio) {
  char* data = nullptr;
  const long size = BIO_get_mem_data(bio, &data);
  return size > 0 ? std::string(data, static_cast<std::size_t>(size)) : std::string();
}

// The serial is derived from the certificate's own public key: the first 20 bytes of SHA-256 of the
// uncompressed point, top bit cleared so the integer stays positive.
bool set_serial_from_key(X509* cert, EVP_PKEY* key) {
  std::array<unsigned char, 65> point{};
  std::size_t length = 0;
  if (EVP_PKEY_get_octet_string_param(key, OSSL_PKEY_PARAM_ENCODED_PUBLIC_KEY, point.data(), point.size(),
                                      &length) != 1 ||
      length != point.size()) {
    return false;
  }
  const Sha256Digest digest = sha256(ByteView(point.data(), point.size()));
  std::array<unsigned char, 20> serial{};
  std::copy_n(digest.begin(), serial.size(), serial.begin());
  serial[0] &= 0x7f;
  BIGNUM* number = BN_bin2bn(serial.data(), static_cast<int>(serial.size()), nullptr);
  if (number == nullptr) return false;
  const bool ok = BN_to_ASN1_INTEGER(number, X509_get_serialNumber(cert)) != nullptr;
  BN_free(number);
  return ok;
}

bool add_extension(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  if (ext == nullptr) return false;
  const bool ok = X509_add_ext(cert, ext, -1) == 1;
  X509_EXTENSION_free(ext);
  return ok;
}

bool set_subject(X509* cert, const char* common_name) {
  X509_NAME* name = X509_get_subject_name(cert);
  return X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(common_name),
                                    -1, -1, 0) == 1;
}

bool set_validity(X509* cert) {
  return ASN1_TIME_set_string_X509(X509_getm_notBefore(cert), "19750101000000Z") == 1 &&
         ASN1_TIME_set_string_X509(X509_getm_notAfter(cert), "40960101000000Z") == 1;
}

LocalCertificate keep(X509* cert, EVP_PKEY* key) {
  LocalCertificate out;
  unsigned char* der = nullptr;
  int length = i2d_X509(cert, &der);
  if (length > 0) out.certificate_der.assign(reinterpret_cast<char*>(der), static_cast<std::size_t>(length));
  OPENSSL_free(der);
  Bio pem(BIO_new(BIO_s_mem()));
  PEM_write_bio_X509(pem.get(), cert);
  out.certificate_pem = bio_text(pem.get());

  Bio key_der(BIO_new(BIO_s_mem()));
  i2d_PKCS8PrivateKey_bio(key_der.get(), key, nullptr, nullptr, 0, nullptr, nullptr);
  out.private_key_pkcs8_der = bio_text(key_der.get());
  Bio key_pem(BIO_new(BIO_s_mem()));
  PEM_write_bio_PrivateKey(key_pem.get(), key, nullptr, nullptr, 0, nullptr, nullptr);
  out.private_key_pem = bio_text(key_pem.get());
  return out;
}

struct Issued {
  Cert cert;
  Pkey key;
};

Issued make_ca() {
  Pkey key = new_p256_key("Local CA key generation");
  Cert cert(X509_new());
  X509* c = cert.get();
  const bool ok = c != nullptr && X509_set_version(c, X509_VERSION_3) == 1 && set_validity(c) &&
                  set_subject(c, "Tavrin local CA") && X509_set_issuer_name(c, X509_get_subject_name(c)) == 1 &&
                  X509_set_pubkey(c, key.get()) == 1 && set_serial_from_key(c, key.get()) &&
                  add_extension(c, c, NID_basic_constraints, "critical,CA:TRUE,pathlen:0") &&
                  add_extension(c, c, NID_key_usage, "critical,keyCertSign") &&
                  add_extension(c, c, NID_subject_key_identifier, "hash") &&
                  X509_sign(c, key.get(), EVP_sha256()) > 0;
  if (!ok) stop_process("Local CA certificate");
  return {std::move(cert), std::move(key)};
}

Issued make_server_certificate(const Issued& ca, const char* common_name) {
  Cert cert(X509_new());
  X509* c = cert.get();
  const bool params = c != nullptr && X509_set_version(c, X509_VERSION_3) == 1 && set_validity(c) &&
                      set_subject(c, common_name) && add_extension(c, ca.cert.get(), NID_subject_alt_name, "IP:127.0.0.1");
  if (!params) stop_process("Local certificate parameters");
  Pkey key = new_p256_key("Local TLS key generation");
  const bool ok = X509_set_issuer_name(c, X509_get_subject_name(ca.cert.get())) == 1 &&
                  X509_set_pubkey(c, key.get()) == 1 && set_serial_from_key(c, key.get()) &&
                  add_extension(c, ca.cert.get(), NID_basic_constraints, "critical,CA:FALSE") &&
                  add_extension(c, ca.cert.get(), NID_ext_key_usage, "serverAuth") &&
                  add_extension(c, ca.cert.get(), NID_subject_key_identifier, "hash") &&
                  add_extension(c, ca.cert.get(), NID_authority_key_identifier, "keyid:always") &&
                  X509_sign(c, ca.key.get(), EVP_sha256()) > 0;
  if (!ok) stop_process("Local TLS certificate");
  return {std::move(cert), std::move(key)};
}

LocalTlsMaterial make_material() {
  Issued ca = make_ca();
  Issued service = make_server_certificate(ca, "Tavrin local service");
  Issued model_server = make_server_certificate(ca, "Tavrin local model server");
  return {keep(ca.cert.get(), ca.key.get()), keep(service.cert.get(), service.key.get()),
          keep(model_server.cert.get(), model_server.key.get())};
}

std::string with_crlf(std::string_view pem) {
  std::string out;
  out.reserve(pem.size() + pem.size() / 64 + 4);
  for (std::size_t i = 0; i < pem.size(); ++i) {
    if (pem[i] == '\n' && (i == 0 || pem[i - 1] != '\r')) out += '\r';
    out += pem[i];
  }
  return out;
}

}  // namespace

const LocalTlsMaterial& local_tls_material() {
  // Never destroyed: a connection still being served on another thread while the process exits reads it
  // after the exit handlers ran.
  static const LocalTlsMaterial& material = *new LocalTlsMaterial(make_material());
  return material;
}

std::string local_ca_pem() { return with_crlf(local_tls_material().ca.certificate_pem); }

TlsServerIdentity local_tls_server_identity() {
  const auto& service = local_tls_material().service;
  return {.certificate_chain_pem = service.certificate_pem,
          .private_key_pem = service.private_key_pem,
          .stop_process_on_failure = true};
}

Result<HttpClientConfig> local_tls_client_builder(std::string_view pem) {
  Bio bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  if (!bio) return fail(std::string(kInvalidAnchor));
  STACK_OF(X509_INFO)* infos = PEM_X509_INFO_read_bio(bio.get(), nullptr, nullptr, nullptr);
  if (infos == nullptr) return fail(std::string(kInvalidAnchor));
  // Only the certificates of the bundle count: a key or CRL block beside the one certificate is left out of
  // the trust and does not make the anchor unusable.
  int certificates = 0;
  std::string anchor;
  for (int i = 0; i < sk_X509_INFO_num(infos); ++i) {
    X509* certificate = sk_X509_INFO_value(infos, i)->x509;
    if (certificate == nullptr) continue;
    if (++certificates == 1) {
      Bio out(BIO_new(BIO_s_mem()));
      if (out && PEM_write_bio_X509(out.get(), certificate) == 1) anchor = bio_text(out.get());
    }
  }
  sk_X509_INFO_pop_free(infos, X509_INFO_free);
  if (certificates != 1 || anchor.empty()) return fail(std::string(kInvalidAnchor));

  HttpClientConfig config = https_client_preset();
  config.proxy = ProxyMode::none;
  config.extra_ca_pem = std::move(anchor);
  config.system_roots = false;
  // The anchor is the only trust: no extra CA file of the environment joins it (a server signed by that
  // file's authority would be handed the caller's secrets), and no fixed address moves 127.0.0.1.
  config.environment = HttpEnvironment{};
  config.environment_addresses = false;
  return config;
}

HttpClientConfig https_client_preset() {
  HttpClientConfig config;
  config.https_only = true;
  config.follow_redirects = false;
  config.min_tls = TlsVersion::v1_2;
  return config;
}

HttpClient shared_https_client(std::shared_ptr<ExtraCaFiles> ca_files) {
  HttpClientConfig preset = https_client_preset();
  preset.proxy = ProxyMode::system;
  preset.environment = read_http_environment(std::move(ca_files));
  auto client = HttpClient::create(std::move(preset));
  if (!client) stop_process("secure HTTP client");
  return std::move(*client);
}

}  // namespace tavrin::local_tls

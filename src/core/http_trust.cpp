#include "core/http_trust.hpp"

#include <vector>

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <openssl/x509_vfy.h>

namespace tavrin::http_client_impl {

class TrustAnchors : public std::enable_shared_from_this<TrustAnchors> {
 public:
  TrustAnchors() = default;
  TrustAnchors(const TrustAnchors&) = delete;
  TrustAnchors& operator=(const TrustAnchors&) = delete;
  ~TrustAnchors() {
    for (X509* cert : certs) X509_free(cert);
  }
  // Constant once made.
  std::vector<X509*> certs;
};

namespace {

using Anchors = std::shared_ptr<const TrustAnchors>;

// Every certificate of the PEM text read by `bio`; how many.
std::size_t read_certificates(BIO* bio, std::vector<X509*>& into) {
  std::size_t count = 0;
  while (X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) {
    into.push_back(cert);
    ++count;
  }
  return count;
}

// The connection's store asks for the certificates with a subject as it builds the chain: those among the
// anchors join the store (so that it sees every one of that name), and one of them answers.
int find_by_subject(X509_LOOKUP* lookup, X509_LOOKUP_TYPE type, const X509_NAME* name, X509_OBJECT* found) {
  if (type != X509_LU_X509) return 0;
  const auto* anchors = static_cast<const Anchors*>(X509_LOOKUP_get_method_data(lookup));
  X509_STORE* store = X509_LOOKUP_get_store(lookup);
  X509* first = nullptr;
  for (X509* cert : (*anchors)->certs) {
    if (X509_NAME_cmp(X509_get_subject_name(cert), name) != 0) continue;
    if (X509_STORE_add_cert(store, cert) != 1) return 0;
    if (first == nullptr) first = cert;
  }
  if (first == nullptr || X509_OBJECT_set1_X509(found, first) != 1) return 0;
  // The answer is borrowed, as the store's own look-ups give it: the store holds the certificate now.
  X509_free(first);
  return 1;
}

void release_anchors(X509_LOOKUP* lookup) { delete static_cast<Anchors*>(X509_LOOKUP_get_method_data(lookup)); }

// Made once and never changed; every connection's look-up uses it.
X509_LOOKUP_METHOD* anchors_lookup() {
  static X509_LOOKUP_METHOD* const method = [] {
    X509_LOOKUP_METHOD* made = X509_LOOKUP_meth_new("tavrin trust anchors");
    if (made != nullptr) {
      X509_LOOKUP_meth_set_get_by_subject(made, find_by_subject);
      X509_LOOKUP_meth_set_free(made, release_anchors);
    }
    return made;
  }();
  return method;
}

}  // namespace

Result<Anchors> make_trust_anchors(std::string_view extra_pem, const std::string& system_file) {
  auto anchors = std::make_shared<TrustAnchors>();
  if (!extra_pem.empty()) {
    BIO* bio = BIO_new_mem_buf(extra_pem.data(), static_cast<int>(extra_pem.size()));
    if (bio == nullptr) return fail("out of memory");
    const std::size_t read = read_certificates(bio, anchors->certs);
    BIO_free(bio);
    if (read == 0) return fail("extra CA: no certificate in the PEM text");
  }
  if (!system_file.empty()) {
    if (BIO* bio = BIO_new_file(system_file.c_str(), "r")) {
      (void)read_certificates(bio, anchors->certs);
      BIO_free(bio);
    }
  }
  // OpenSSL fills a certificate's extension cache (key identifiers, flags) lazily on first use, under the
  // certificate's lock but read without it once filled; the anchors are shared by connections on many
  // threads, so the cache is filled here, before they are handed out.
  for (X509* cert : anchors->certs) (void)X509_check_purpose(cert, -1, 0);
  ERR_clear_error();  // the end of each PEM text is an error in OpenSSL's queue
  return Anchors(std::move(anchors));
}

CURLcode use_trust_anchors(CURL*, void* ssl_ctx, void* data) {
  X509_LOOKUP_METHOD* method = anchors_lookup();
  if (method == nullptr) return CURLE_OUT_OF_MEMORY;
  X509_STORE* store = SSL_CTX_get_cert_store(static_cast<SSL_CTX*>(ssl_ctx));
  X509_LOOKUP* lookup = X509_STORE_add_lookup(store, method);
  if (lookup == nullptr) return CURLE_OUT_OF_MEMORY;
  if (X509_LOOKUP_get_method_data(lookup) != nullptr) return CURLE_OK;  // this context has them already
  const auto* anchors = static_cast<const TrustAnchors*>(data);
  X509_LOOKUP_set_method_data(lookup, new Anchors(anchors->shared_from_this()));
  return CURLE_OK;
}

}  // namespace tavrin::http_client_impl

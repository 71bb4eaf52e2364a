// The lane connections' TLS: OpenSSL over memory buffers, its settings and trust, its handshake with curl's
// checks of the certificate and the host, and the sessions kept for resuming (see http_client_lane.hpp).
#include <algorithm>
#include <array>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_suffix.hpp>
#include <curl/curl.h>
#include <fmt/format.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include "core/http_client_detail.hpp"
#include "core/http_client_lane.hpp"
#include "core/http_client_lane_detail.hpp"
#include "core/http_trust.hpp"
#include "core/tls_errors.hpp"

namespace tavrin::http_client_impl {

namespace beast = boost::beast;

// OpenSSL's first queued error as curl words it, and the queue cleared.
std::string openssl_error_text(unsigned long code) {
  char text[256] = {};
  if (code != 0) ERR_error_string_n(code, text, sizeof text);
  ERR_clear_error();
  return text[0] != '\0' ? std::string(text) : std::string("Unknown error");
}

namespace {

// Moves what the TLS session has written for the upstream to the end of `into`.
void take_tls_output(LaneTls& tls, std::string& into) {
  char* data = nullptr;
  const long size = BIO_get_mem_data(tls.out, &data);
  if (size <= 0) return;
  into.append(data, static_cast<std::size_t>(size));
  (void)BIO_reset(tls.out);
}

// Sends what the TLS session has written outside a request (its handshake, an answer to a key update).
// False when the exchange has ended.
Task<bool> flush_tls(std::shared_ptr<LaneExchange> exchange, std::shared_ptr<LaneConnection> connection) {
  std::string out;
  take_tls_output(*connection->tls, out);
  beast::buffers_suffix<asio::const_buffer> rest(asio::buffer(out));
  std::size_t written = 0;
  ErrorCode ec = write_now(connection->socket, rest, written);
  if (ec == asio::error::would_block) {
    auto [failed, more] = co_await asio::async_write(connection->socket, rest, asio::as_tuple(asio::use_awaitable));
    ec = failed;
  }
  if (exchange->error) co_return false;
  if (ec) {
    stop(*exchange, ec == asio::error::operation_aborted ? cancelled_error().add_context(exchange->context)
                                                          : transport_error(*exchange, "Send failure: " + ec.message()));
    co_return false;
  }
  co_return true;
}

// Why the certificate does not name `address`, as curl says it; none when it does. A name among its
// alternative names decides; a certificate with none is judged by its last common name.
std::optional<std::string> host_mismatch(SSL* ssl, const LaneTarget& target) {
  X509* certificate = SSL_get0_peer_certificate(ssl);
  if (certificate == nullptr) return std::string("SSL: couldn't get peer certificate");
  const asio::ip::address address = target.endpoint.address();
  std::array<unsigned char, 16> bytes{};
  std::size_t length = 0;
  if (address.is_v4()) {
    const auto v4 = address.to_v4().to_bytes();
    std::copy(v4.begin(), v4.end(), bytes.begin());
    length = v4.size();
  } else {
    bytes = address.to_v6().to_bytes();
    length = bytes.size();
  }
  bool any_name = false;
  bool matched = false;
  auto* names = static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(certificate, NID_subject_alt_name, nullptr, nullptr));
  if (names != nullptr) {
    for (int i = 0; i < sk_GENERAL_NAME_num(names) && !matched; ++i) {
      const GENERAL_NAME* name = sk_GENERAL_NAME_value(names, i);
      if (name->type == GEN_DNS) any_name = true;
      if (name->type != GEN_IPADD) continue;
      any_name = true;
      const ASN1_OCTET_STRING* ip = name->d.iPAddress;
      matched = static_cast<std::size_t>(ASN1_STRING_length(ip)) == length &&
                std::equal(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(length), ASN1_STRING_get0_data(ip));
    }
    GENERAL_NAMES_free(names);
  }
  if (matched) return std::nullopt;
  if (any_name) {
    return fmt::format("SSL: no alternative certificate subject name matches target host name '{}'", target.address);
  }
  const X509_NAME* subject = X509_get_subject_name(certificate);
  int last = -1;
  for (int at = -1; (at = X509_NAME_get_index_by_NID(subject, NID_commonName, at)) >= 0;) last = at;
  if (last < 0) return std::string("SSL: unable to obtain common name from peer certificate");
  const ASN1_STRING* common = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(subject, last));
  const std::string_view name(reinterpret_cast<const char*>(ASN1_STRING_get0_data(common)),
                              static_cast<std::size_t>(ASN1_STRING_length(common)));
  if (iequals(name, target.address)) return std::nullopt;  // an address is never matched by a wildcard
  return fmt::format("SSL: certificate subject name '{}' does not match target host name '{}'", name, target.address);
}

// The handshake's failure as curl words it.
Error handshake_error(const LaneExchange& exchange, SSL* ssl, const LaneTarget& target) {
  const unsigned long code = ERR_get_error();
  std::string text;
  if (ERR_GET_LIB(code) == ERR_LIB_SSL && (ERR_GET_REASON(code) == SSL_R_CERTIFICATE_VERIFY_FAILED ||
                                           ERR_GET_REASON(code) == SSL_R_SSLV3_ALERT_CERTIFICATE_EXPIRED)) {
    const long result = SSL_get_verify_result(ssl);
    text = result != X509_V_OK ? fmt::format("SSL certificate problem: {}", X509_verify_cert_error_string(result))
                               : std::string("SSL certificate verification failed");
    ERR_clear_error();
  } else if (code != 0) {
    text = openssl_error_text(code);
  } else {
    text = fmt::format("OpenSSL SSL_connect: SSL_ERROR_SYSCALL in connection to {}:{} ", target.address,
                       target.endpoint.port());
  }
  return Error(std::move(text), "tls").add_context(exchange.context);
}

}  // namespace

bool seal_request(LaneExchange& exchange, LaneTls& tls, std::string_view head, std::string_view body,
                  std::string& sealed) {
  // A head and body that fit one record go out as one: each record costs its own seal, far more than
  // the copy.
  constexpr std::size_t kOneRecord = 16 * 1024;
  std::string joined;
  if (!body.empty() && head.size() + body.size() <= kOneRecord) {
    joined.reserve(head.size() + body.size());
    joined.append(head).append(body);
    head = joined;
    body = {};
  }
  clear_tls_error_queue();
  if (SSL_write(tls.ssl, head.data(), static_cast<int>(head.size())) <= 0 ||
      (!body.empty() && SSL_write(tls.ssl, body.data(), static_cast<int>(body.size())) <= 0)) {
    stop(exchange, transport_error(exchange, "OpenSSL SSL_write: " + openssl_error_text(ERR_get_error())));
    return false;
  }
  take_tls_output(tls, sealed);
  return true;
}

Task<ReadOutcome> read_more_tls(std::shared_ptr<LaneExchange> exchange, std::shared_ptr<LaneConnection> connection) {
  LaneTls* tls = connection->tls.get();
  // Right after the request went out OpenSSL holds nothing of the answer: the first read waits on the socket
  // without asking SSL_read, which would only find its buffers empty.
  bool ask_tls = BIO_ctrl_pending(tls->in) > 0 || SSL_has_pending(tls->ssl) == 1 ||
                 SSL_is_init_finished(tls->ssl) != 1 || (SSL_get_shutdown(tls->ssl) & SSL_RECEIVED_SHUTDOWN) != 0 ||
                 BIO_ctrl_pending(tls->out) > 0;
  for (;; ask_tls = true) {
    if (ask_tls) {
      const auto space = connection->buffer.prepare(kLaneReadSize);
      clear_tls_error_queue();  // SSL_get_error reads the thread's queue, which other TLS on the lane shares
      const int n = SSL_read(tls->ssl, space.data(), static_cast<int>(space.size()));
      if (n > 0) {
        connection->buffer.commit(static_cast<std::size_t>(n));
        co_return ReadOutcome::data;
      }
      const int reason = SSL_get_error(tls->ssl, n);
      if (reason == SSL_ERROR_ZERO_RETURN) co_return ReadOutcome::end;  // the upstream's close_notify
      if (reason != SSL_ERROR_WANT_READ) {
        stop(*exchange, transport_error(*exchange, fmt::format("OpenSSL SSL_read: {}, errno 0",
                                                               openssl_error_text(ERR_get_error()))));
        co_return ReadOutcome::failed;
      }
      if (BIO_ctrl_pending(tls->out) > 0 && !co_await flush_tls(exchange, connection)) co_return ReadOutcome::failed;
    }
    tls->incoming.ensure(kLaneReadSize);  // given back while the connection idled
    auto [ec, got] = co_await connection->socket.async_read_some(tls->incoming.buffer(),
                                                                 asio::as_tuple(asio::use_awaitable));
    if (exchange->error) co_return ReadOutcome::failed;
    if (ec) co_return read_failed(*exchange, ec);
    if (BIO_write(tls->in, tls->incoming.data(), static_cast<int>(got)) != static_cast<int>(got)) {
      stop(*exchange, transport_error(*exchange, "out of memory"));
      co_return ReadOutcome::failed;
    }
  }
}

// Sets up TLS on a new connection and shakes hands, resuming the session of the pool's last connection to the
// same upstream when it has one; the certificate is checked as curl checks it. What the handshake leaves to
// send (its last message) goes out with the request. False when the exchange has ended.
Task<bool> shake_hands(std::shared_ptr<LaneExchange> exchange, std::shared_ptr<LaneConnection> connection,
                       const LaneTarget& target, SSL_CTX* context) {
  auto tls = std::make_unique<LaneTls>();
  tls->ssl = SSL_new(context);
  BIO* in = BIO_new(BIO_s_mem());
  BIO* out = BIO_new(BIO_s_mem());
  if (tls->ssl == nullptr || in == nullptr || out == nullptr) {
    BIO_free(in);
    BIO_free(out);
    stop(*exchange, Error("out of memory", "tls").add_context(exchange->context));
    co_return false;
  }
  BIO_set_mem_eof_return(in, -1);  // an empty buffer means "more to come", not the end
  SSL_set_bio(tls->ssl, in, out);
  tls->in = in;
  tls->out = out;
  SSL_set_connect_state(tls->ssl);
  SSL_set_app_data(tls->ssl, tls.get());
  if (SSL_SESSION* session = exchange->pool->session(connection->key)) SSL_set_session(tls->ssl, session);
  tls->incoming.ensure(kLaneReadSize);
  LaneTls& session = *tls;
  connection->tls = std::move(tls);
  exchange->handshaking = true;
  for (;;) {
    ERR_clear_error();
    const int done = SSL_do_handshake(session.ssl);
    if (done == 1) break;
    if (SSL_get_error(session.ssl, done) != SSL_ERROR_WANT_READ) {
      stop(*exchange, handshake_error(*exchange, session.ssl, target));
      co_return false;
    }
    if (!co_await flush_tls(exchange, connection)) co_return false;
    auto [ec, got] = co_await connection->socket.async_read_some(session.incoming.buffer(),
                                                                 asio::as_tuple(asio::use_awaitable));
    if (exchange->error) co_return false;
    if (ec == asio::error::operation_aborted) {
      stop(*exchange, cancelled_error().add_context(exchange->context));
      co_return false;
    }
    if (ec) {
      const std::string why = ec == asio::error::eof ? std::string("SSL_ERROR_SYSCALL") : ec.message();
      stop(*exchange, Error(fmt::format("OpenSSL SSL_connect: {} in connection to {}:{} ", why, target.address,
                                        target.endpoint.port()),
                            "tls")
                          .add_context(exchange->context));
      co_return false;
    }
    if (BIO_write(session.in, session.incoming.data(), static_cast<int>(got)) != static_cast<int>(got)) {
      stop(*exchange, Error("out of memory", "tls").add_context(exchange->context));
      co_return false;
    }
  }
  exchange->handshaking = false;
  if (std::optional<std::string> mismatch = host_mismatch(session.ssl, target)) {
    stop(*exchange, Error(std::move(*mismatch), "tls").add_context(exchange->context));
    co_return false;
  }
  co_return true;
}

Result<SSL_CTX*> LanePool::tls_context(ClientState& client) {
  if (tls_context_ != nullptr) return tls_context_;
  const HttpClientConfig& config = client.config;
  std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> context(SSL_CTX_new(TLS_client_method()), SSL_CTX_free);
  if (!context) return fail("out of memory", "tls");
  // As curl sets up its connections to this client's hosts (set_trust), but for HTTP/1.1 alone.
  SSL_CTX_set_min_proto_version(context.get(), config.min_tls == TlsVersion::v1_3 ? TLS1_3_VERSION : TLS1_2_VERSION);
  SSL_CTX_set_options(context.get(), (SSL_OP_ALL & ~SSL_OP_DONT_INSERT_EMPTY_FRAGMENTS) | SSL_OP_NO_COMPRESSION);
  SSL_CTX_set_verify(context.get(), SSL_VERIFY_PEER, nullptr);
  // Each session the upstream gives (a TLS 1.3 ticket comes after the handshake) goes to its connection,
  // which hands it to the pool once its answer has been read.
  SSL_CTX_set_session_cache_mode(context.get(), SSL_SESS_CACHE_CLIENT | SSL_SESS_CACHE_NO_INTERNAL);
  SSL_CTX_sess_set_new_cb(context.get(), [](SSL* ssl, SSL_SESSION* session) -> int {
    auto* tls = static_cast<LaneTls*>(SSL_get_app_data(ssl));
    if (tls == nullptr) return 0;
    if (tls->latest != nullptr) SSL_SESSION_free(tls->latest);
    tls->latest = session;
    return 1;  // the reference is the connection's now
  });
  if (SSL_CTX_set1_groups_list(context.get(), "X25519:P-256:P-384:P-521") != 1) return fail("no key exchange", "tls");
  static constexpr unsigned char kAlpn[] = "\x08http/1.1";
  SSL_CTX_set_alpn_protos(context.get(), kAlpn, sizeof kAlpn - 1);
  X509_STORE* store = SSL_CTX_get_cert_store(context.get());
  X509_STORE_set_flags(store, X509_V_FLAG_PARTIAL_CHAIN | X509_V_FLAG_TRUSTED_FIRST);
  // A lane's upstream is a loopback address, which the environment's certificates reach in every build.
  const bool with_environment = !client.environment_ca_pem.empty();
  const std::string& extra = with_environment ? client.extra_ca_pem_with_environment : config.extra_ca_pem;
  // A handle that is never sent says where curl finds the system's roots.
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> easy(curl_easy_init(), curl_easy_cleanup);
  if (!easy) return fail("out of memory", "tls");
  if (!extra.empty() || config.system_roots) {
    TAVRIN_ASSIGN_OR_RETURN(const TrustAnchors* anchors, trust_anchors_for(client, easy.get(), with_environment));
    if (use_trust_anchors(easy.get(), context.get(), const_cast<TrustAnchors*>(anchors)) != CURLE_OK) {
      return fail("out of memory", "tls");
    }
  }
  if (config.system_roots) {
    char* folder = nullptr;
    if (curl_easy_getinfo(easy.get(), CURLINFO_CAPATH, &folder) == CURLE_OK && folder != nullptr && *folder != '\0') {
      (void)SSL_CTX_load_verify_locations(context.get(), nullptr, folder);
      ERR_clear_error();
    }
  }
  tls_context_ = context.release();
  return tls_context_;
}

SSL_SESSION* LanePool::session(const std::string& key) const {
  const auto it = sessions_.find(key);
  return it == sessions_.end() ? nullptr : it->second;
}

void LanePool::keep_session(const std::string& key, SSL_SESSION* session) {
  auto [it, added] = sessions_.try_emplace(key, session);
  if (!added) {
    SSL_SESSION_free(it->second);
    it->second = session;
  }
}

}  // namespace tavrin::http_client_impl

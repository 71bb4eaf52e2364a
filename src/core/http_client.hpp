// Outgoing HTTP(S) on libcurl. One HttpClient per configuration (time-outs, lowest TLS version, trust,
// proxy, redirects, fixed addresses), shared by its callers; copies share one connection pool. A
// response comes in two stages: status and headers as soon as they arrive, then the body chunk by chunk
// as the network delivers it, never buffered whole unless asked (send()).
//
//   auto client = HttpClient::create({.total_timeout = std::chrono::seconds(300)});
//   HttpClientRequest request("POST", base_url + "/chat/completions");
//   request.set_header("Authorization", "Bearer " + key, HeaderValue::sensitive);
//   request.body = payload;
//   TAVRIN_CO_ASSIGN_OR_RETURN(HttpBodyStream stream, co_await client->open(std::move(request)));
//   for (;;) {
//     TAVRIN_CO_ASSIGN_OR_RETURN(std::optional<std::string> chunk, co_await stream.next());
//     if (!chunk) break;
//     ...
//   }
//
// Errors carry a code: "timeout", "connect", "connect_timeout", "tls", "cancelled", "protocol" (scheme
// refused), "invalid_request", "redirects", "too_large" (a whole body over the request's max_body) or
// "transport". Their text names the method and the URL's origin only: never its path or query, never a header
// value. "connect" (refused or not resolved), "connect_timeout" (out of time before the connection and its
// handshake were made) and "tls" (the handshake failed) say that no byte of the request was sent
// (`is_connect_failure` holds for the first two); after any other failure the request may have reached the
// server.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/build_kind.hpp"
#include "core/clock.hpp"
#include "core/error.hpp"
#include "core/http_environment.hpp"
#include "core/http_server.hpp"  // HttpHeaders
#include "core/proxy_rules.hpp"
#include "core/runtime.hpp"

namespace tavrin {

enum class TlsVersion { v1_2, v1_3 };

enum class ProxyMode {
  none,          // never a proxy, whatever the environment says
  system,        // the environment's proxy settings (http_proxy, https_proxy, no_proxy)
  explicit_url,  // HttpClientConfig::proxy_url
};

// Connect `host`:`port` to `address` (an IP address) without asking the resolver; with `connect_port`,
// to that port of the address instead (the URL, SNI and certificate check keep `host`). `more_addresses`
// are tried after `address` when it does not connect, in their order (curl may race the first of the other
// family after a short delay, as it does with a resolver's answer).
struct FixedAddress {
  std::string host{};
  std::uint16_t port = 0;
  std::string address{};
  std::uint16_t connect_port = 0;
  std::vector<std::string> more_addresses{};
};

struct HttpClientConfig {
  // The whole exchange, from connecting until the body has been read; none means no limit. A request
  // may set its own.
  std::optional<std::chrono::milliseconds> total_timeout{};
  std::chrono::milliseconds connect_timeout{std::chrono::seconds(30)};
  TlsVersion min_tls = TlsVersion::v1_2;
  // Refuse every URL (and redirect) that is not https.
  bool https_only = false;
  // Off: a 3xx answer is returned as it is.
  bool follow_redirects = false;
  int max_redirects = 10;
  ProxyMode proxy = ProxyMode::none;
  std::string proxy_url{};
  // Where ProxyMode::system reads http_proxy, https_proxy, all_proxy and no_proxy; none: the process's
  // environment as the client is made (a changed environment takes a new client).
  EnvironmentLookup proxy_variables{};
  std::vector<FixedAddress> fixed_addresses{};
  // The stand-ins' certificates and addresses; none: the process's variables as the client is made, its extra
  // CA file read for this client alone.
  std::optional<HttpEnvironment> environment{};
  // Off: the environment's `resolve` is not applied, so no address from it can replace one the caller
  // checked and fixed.
  bool environment_addresses = true;
  // Certificates (PEM) trusted in addition to the system's roots, or instead of them when
  // `system_roots` is off. The environment's extra CA file joins them as environment_ca_trust() says, per request.
  std::string extra_ca_pem{};
  bool system_roots = true;
  std::string user_agent{};
  // HTTP and HTTPS requests to a loopback address (127.0.0.0/8, [::1]) made on a connection lane go over
  // that lane's own kept-alive connections, read and parsed on its one thread, instead of through curl, with
  // the same trust and checks of the certificate. A configuration with a proxy (set, or the system's with one
  // in the environment that no_proxy does not lift for the request's host), fixed addresses or redirects to
  // follow keeps curl for the request.
  bool loopback_lanes = false;
  // How long a lane keeps an idle connection for the next request: an upstream's own keep-alive limit is
  // usually longer, and one that is shorter shows as a connection found closed. curl's connections are kept
  // as long: none is taken again after it, and on a runtime's lanes and pool they are all closed once none was
  // used for it (or at once when the upstream closes one while no transfer runs).
  std::chrono::milliseconds lane_idle_limit{std::chrono::seconds(60)};
  // Off: every request gets a connection of its own, closed once its response has been read.
  bool keep_idle_connections = true;
  // How long an idle lane connection keeps the buffers its last exchange grew, so that a request that follows
  // soon makes none again; it then idles holding none. Zero: it gives them back as it goes idle.
  std::chrono::milliseconds lane_buffers_kept{std::chrono::seconds(1)};
  // What the waits for a head or the next piece, and curl's own deadline, are measured on.
  std::shared_ptr<const Clock> clock = shared_real_clock();
};

enum class HeaderValue { plain, sensitive };

struct HttpRequestHeader {
  std::string name{};
  std::string value{};
  // A sensitive value (credentials, keys, proofs) never appears in logs, diagnostics or error texts.
  bool sensitive = false;
};

// One part of a multipart body: `data`, or the contents of `file_path` read while sending. The body is
// multipart/form-data unless the request sets another multipart Content-Type (multipart/related, say),
// which then gets the boundary; a part without a name carries no Content-Disposition.
struct MultipartPart {
  std::string name{};
  std::string data{};
  std::optional<std::string> file_path{};
  std::optional<std::string> filename{};
  std::string content_type{};
};

class HttpClientRequest {
 public:
  HttpClientRequest(std::string method, std::string url);
  HttpClientRequest(const HttpClientRequest&) = default;
  HttpClientRequest(HttpClientRequest&&) noexcept = default;
  HttpClientRequest& operator=(const HttpClientRequest&) = default;
  HttpClientRequest& operator=(HttpClientRequest&&) noexcept = default;
  // Every copy of a request, the client's own ones too, wipes its sensitive header values and, when
  // `secret_body` is set, its body as it is dropped.
  ~HttpClientRequest();

  // Adds a header (several of one name are sent in order).
  HttpClientRequest& set_header(std::string name, std::string value, HeaderValue kind = HeaderValue::plain);
  // The headers as text for logs, sensitive values shown as "[redacted]".
  std::string describe_headers() const;

  std::string method;
  std::string url;
  std::vector<HttpRequestHeader> headers;
  std::string body;
  // The body holds a secret (a refresh token, an authorization code): it is wiped wherever the client kept it.
  bool secret_body = false;
  // When not empty, the body is multipart from these parts and `body` is ignored.
  std::vector<MultipartPart> multipart;
  // When set (and `multipart` is empty), the body is this regular file, read while sending; `body` is ignored.
  std::optional<std::string> body_file;
  // Overrides the client's total time-out for this request; zero means no limit.
  std::optional<std::chrono::milliseconds> timeout;
  // The longest wait for the response's status and headers once the request is under way; then it fails
  // with timeout_error().
  std::optional<std::chrono::milliseconds> head_wait;
  // Aborts the request (and its body) when cancelled, from any thread.
  std::optional<CancelToken> cancel;
  // The most of the body that the readers of a whole body (send(), read_all()) keep: a longer one cuts the
  // transfer and fails with code "too_large", at once when its Content-Length says so. Zero: no limit.
  // A body read piece by piece (next()) is its reader's to bound.
  std::size_t max_body = kDefaultMaxBody;

  static constexpr std::size_t kDefaultMaxBody = 64u << 20;
};

struct HttpClientResponse {
  int status = 0;
  HttpHeaders headers;
  std::string body;
};

// The connection could not be made, refused or out of time: nothing of the request was sent.
inline bool is_connect_failure(const Error& error) {
  return error.code() == "connect" || error.code() == "connect_timeout";
}

namespace http_client_impl {
struct Transfer;
struct ClientState;
struct LaneExchange;

// How far the certificates of TAVRIN_EXTRA_CA_FILE reach for a request to `host` (a URL's host, IPv6 in
// brackets): everywhere in a development build; in a release build only to this machine's own stand-ins,
// so for a loopback host (127.0.0.0/8, ::1, localhost) whose connections go to loopback addresses only.
enum class EnvironmentTrust { everywhere, loopback_peers, nowhere };
EnvironmentTrust environment_ca_trust(BuildKind build, std::string_view host);
// A literal IPv4 or IPv6 address (brackets allowed) in 127.0.0.0/8 or ::1, IPv4-mapped included; or
// "localhost" in any case.
bool is_loopback_host(std::string_view host);
// The environment's certificates for a new client: as its `ca_files` last read them, or read for this client
// alone when it has none.
Result<std::string> environment_ca_for_client(const HttpEnvironment& environment);
}  // namespace http_client_impl

// A response whose status and headers have arrived; its body is read with next(). Dropping the stream
// before the end aborts the transfer. One reader at a time.
class HttpBodyStream {
 public:
  explicit HttpBodyStream(std::shared_ptr<http_client_impl::Transfer> transfer);
  explicit HttpBodyStream(std::shared_ptr<http_client_impl::LaneExchange> exchange);
  ~HttpBodyStream();
  HttpBodyStream(HttpBodyStream&&) noexcept;
  HttpBodyStream& operator=(HttpBodyStream&&) noexcept;

  int status() const;
  const HttpHeaders& headers() const;

  // The next piece of the body as it arrived, or nullopt at its end. A transfer that fails midway gives
  // the pieces received first and then the error. A cancelled await aborts the transfer.
  Task<Result<std::optional<std::string>>> next();
  // The same, but fails with timeout_error() (and aborts the transfer) when nothing arrives within
  // `limit`. Cheaper than a time-out around next(): a stream read piece by piece sets one timer, which
  // only a wait that ends earlier than the one it was set for moves.
  Task<Result<std::optional<std::string>>> next_within(std::chrono::steady_clock::duration limit);
  Result<std::optional<std::string>> next_blocking();
  // What next() would give when it is at hand now, without waiting; nothing while the rest has still to
  // arrive (or when the stream is read on another thread).
  std::optional<Result<std::optional<std::string>>> next_at_hand();
  // The rest of the body.
  Task<Result<std::string>> read_all();
  Result<std::string> read_all_blocking();

  // Aborts the transfer; a reader waiting gets "cancelled".
  void cancel();

  // Gives up reading but lets the rest of the body arrive unread in the background, so that the
  // connection can serve another request instead of being cut. A rest that takes longer than `limit` or
  // is larger than `max_bytes` is cut after all.
  void finish_in_background(std::chrono::milliseconds limit = std::chrono::milliseconds(500),
                            std::size_t max_bytes = 16 * 1024) &&;

 private:
  // One of the two: a transfer of curl's, or an exchange on a lane's own connection.
  std::shared_ptr<http_client_impl::Transfer> transfer_;
  std::shared_ptr<http_client_impl::LaneExchange> lane_;
};

class HttpClient {
 public:
  // Checks the configuration (fixed addresses, proxy, the extra certificates) and builds the client.
  [[nodiscard]] static Result<HttpClient> create(HttpClientConfig config);

  // Sends the request and completes once the response's status and headers have arrived.
  Task<Result<HttpBodyStream>> open(HttpClientRequest request) const;
  // Sends the request and reads the whole response.
  Task<Result<HttpClientResponse>> send(HttpClientRequest request) const;

  // The same, blocking the calling thread (never call them on a runtime thread); the transfer runs on `on`
  // (by default the process's runtime), which other threads run.
  Result<HttpBodyStream> open_blocking(HttpClientRequest request, std::optional<Executor> on = std::nullopt) const;
  Result<HttpClientResponse> send_blocking(HttpClientRequest request, std::optional<Executor> on = std::nullopt) const;

  const HttpClientConfig& config() const;

 private:
  explicit HttpClient(std::shared_ptr<http_client_impl::ClientState> state);
  std::shared_ptr<http_client_impl::ClientState> state_;
};

}  // namespace tavrin

// Internal to the HTTP client (http_client*.cpp): what every request of one client shares, one transfer in
// flight, and the steps the client's files share. Include it nowhere else.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstring>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <curl/curl.h>

#include "core/http_client.hpp"
#include "core/http_environment.hpp"
#include "core/http_trust.hpp"
#include "core/runtime.hpp"
#include "core/secret_wipe.hpp"

namespace tavrin::http_client_impl {

namespace asio = boost::asio;

// TAVRIN_EXTRA_CA_FILE holds a few certificates; a system bundle is a few hundred KiB.
constexpr std::size_t kMaxEnvironmentCaBytes = 4 << 20;
// A reader that falls behind pauses the transfer once this much body is waiting for it.
constexpr std::size_t kMaxBufferedBody = 1 << 20;
// Connections one client keeps for reuse, idle ones included.
constexpr long kMaxPooledConnections = 256;
// Finished transfers' handles an engine keeps for the next requests.
constexpr std::size_t kMaxIdleHandles = 64;

// Its lines are wiped first: a request's header lines hold its credentials.
struct CurlSlistDeleter {
  void operator()(curl_slist* list) const {
    for (curl_slist* line = list; line != nullptr; line = line->next) {
      if (line->data != nullptr) wipe_memory(line->data, std::strlen(line->data));
    }
    curl_slist_free_all(list);
  }
};
using CurlSlist = std::unique_ptr<curl_slist, CurlSlistDeleter>;

class Engine;
class LanePool;

// Whether the 16 bytes are ::1 or an IPv4-mapped 127.0.0.0/8 address.
bool is_loopback_ipv6(const unsigned char (&bytes)[16]);
// Whether curl's address record is a loopback address (127.0.0.0/8, ::1, IPv4-mapped included).
bool is_loopback_peer(const curl_sockaddr& address);
// The same for an IPv6 address's 16 bytes.
bool is_loopback_ipv6(const unsigned char (&bytes)[16]);

struct UrlParts {
  std::string origin;  // "<scheme>://<host>[:<port>]"
  std::string host;    // as curl connects to it, IPv6 in brackets
  std::string scheme;  // lower case
  std::uint16_t port = 0;  // the one connected to, the scheme's own when the URL names none
};

// Where a request eligible for a lane goes: a literal loopback address and port, never a name to resolve.
struct LaneTarget {
  boost::asio::ip::tcp::endpoint endpoint;
  bool tls = false;         // https
  std::string address;      // the address as text, IPv6 without brackets: what the certificate must name
  std::string origin;       // "<scheme>://<host>[:<port>]", for error texts
  std::string host_header;  // "<host>[:<port>]" as the URL gave it
  std::string target;       // path and query as sent
  std::string key;          // "<scheme>|<address>|<port>": the upstream, which a lane files its connections under
};

// Whether a URL has a user name or password, a query or a fragment: one that may carry a credential, which is
// never kept beyond its request. One pass, as each request asks.
inline bool may_carry_credential(std::string_view url) {
  return std::any_of(url.begin(), url.end(), [](char c) { return c == '@' || c == '?' || c == '#'; });
}

// URLs whose parts a client remembers: its callers send to a few endpoints over and over, and parsing a
// URL costs as much as setting up the rest of the request.
constexpr std::size_t kRememberedUrls = 64;

// What every request of one client shares.
struct ClientState {
  HttpClientConfig config;
  // Where a client of the system's proxy reads the proxy variables: the configuration's lookup, or the
  // process's variables as they were when the client was made.
  EnvironmentLookup proxy_variables;
  CurlSlist fixed_addresses;
  CurlSlist connect_to;
  // TAVRIN_EXTRA_CA_FILE's certificates, and the configuration's extra certificates with them: the trust of a
  // request that environment_ca_trust() lets them reach.
  std::string environment_ca_pem;
  std::string extra_ca_pem_with_environment;
  // The certificates its connections trust, without and with the environment's, parsed on their first use
  // (trust_anchors_for); guarded by trust_mutex.
  std::mutex trust_mutex;
  std::shared_ptr<const TrustAnchors> trust_anchors, trust_anchors_with_environment;
  // The client's transfers, connection pool and DNS cache, so that its fixed addresses and connections
  // never serve another client: one engine per context that has sent a request (a runtime's pool, each of
  // its lanes, a run_current_thread), so that a request is transferred on the threads of the one that made
  // it (a request made on a lane on the lane's own thread) and nothing of it outlives that context.
  std::mutex engines_mutex;
  // By the context's EngineHost token; guarded by engines_mutex.
  std::vector<std::pair<std::weak_ptr<const void>, std::shared_ptr<Engine>>> engines;
  // The same for the lanes' own connections (http_client_lane.hpp), by the lane's LanePoolHost token;
  // guarded by engines_mutex.
  std::vector<std::pair<std::weak_ptr<const void>, std::shared_ptr<LanePool>>> lane_pools;
  // The parts of valid URLs requested so far, by URL text (none with a query or user information); guarded
  // by parts_mutex.
  std::mutex parts_mutex;
  std::unordered_map<std::string, UrlParts> url_parts;
  // The same for the lanes: where each URL goes on a lane, or none for curl's road (the same URLs left out);
  // guarded by lane_targets_mutex.
  std::mutex lane_targets_mutex;
  std::unordered_map<std::string, std::shared_ptr<const LaneTarget>> lane_targets;
};

// One request in flight.
struct Transfer {
  // Constant after start.
  std::shared_ptr<ClientState> client;
  std::shared_ptr<Engine> engine;  // the client's engine that runs it
  HttpClientRequest request;
  std::string context;  // "<METHOD> <origin>", for error texts
  // It trusts TAVRIN_EXTRA_CA_FILE's certificates for loopback peers only: a connection anywhere else (a
  // redirect, a proxy, a name that resolves elsewhere) is refused before it is made.
  bool loopback_peers_only = false;

  // On the engine's strand only (after start).
  CURL* easy = nullptr;
  CurlSlist header_list;
  curl_mime* mime = nullptr;
  int body_fd = -1;  // the request's body file, read by curl while sending
  char error_buffer[CURL_ERROR_SIZE] = {};
  bool refused_peer = false;  // a connection was refused as `loopback_peers_only` says
  std::vector<HttpHeaders::Field> pending_fields;  // the headers of the response being read
  bool head_sent = false;                          // the head has been published

  // Shared with the reader, under `mutex`.
  std::mutex mutex;
  bool head_ready = false;  // once true, status and headers never change
  int status = 0;
  HttpHeaders headers;
  std::deque<std::string> chunks;
  std::size_t buffered = 0;
  bool paused = false;
  bool done = false;
  std::optional<Error> error;
  // The end of the reader's wait for the head or the next piece (HttpClientRequest::head_wait,
  // HttpBodyStream::next_within): the transfer fails with timeout_error() if nothing arrives before it.
  std::optional<std::chrono::steady_clock::time_point> wait_until;
  // When the engine's timer is to look at the wait above: set once and moved only ever earlier, so that a
  // request whose every wait ends in time costs no timer of its own.
  std::optional<std::chrono::steady_clock::time_point> wait_timer_at;

  AsyncEvent changed;  // set after every change above
  std::optional<std::stop_callback<std::function<void()>>> on_cancel;

  Transfer(std::shared_ptr<ClientState> client, HttpClientRequest request)
      : client(std::move(client)), request(std::move(request)) {}
  // Normally the engine has released the handle already; this covers a transfer that never started.
  ~Transfer();
};

void finish_with(Transfer& transfer, std::optional<Error> error);
// Whether a whole body under `cap` bytes (0: no cap) may still grow by `more` bytes; before any byte is kept,
// the Content-Length that `headers` announce is judged too, but not a HEAD answer's, which announces a body
// it does not carry.
bool body_fits(std::size_t cap, const HttpHeaders& headers, bool head_request, std::size_t kept, std::size_t more);
inline Error shutting_down_error() { return Error("the HTTP client is shutting down", "cancelled"); }
void complete_transfer(Transfer& transfer, CURLcode result);

// curl's side of a transfer (http_client_engine.cpp).
Status init_curl();
size_t read_body_file(char* buffer, size_t size, size_t count, void* user);
int seek_body_file(void* user, curl_off_t offset, int origin);
size_t on_header_line(char* data, size_t size, size_t count, void* user);
size_t on_body_data(char* data, size_t size, size_t count, void* user);

// A request checked and set up as a curl handle (http_client_request.cpp).
bool is_token(std::string_view text);
Status check_pem_certificates(const std::string& pem);
Result<std::string> read_environment_ca(const HttpEnvironment& environment);
Status apply_environment(HttpClientConfig& config, const HttpEnvironment& environment);
Status prepare_transfer(Transfer& transfer);
// The client's parsed trust, with or without the environment's certificates, made on first use; `easy` tells
// where curl's CA file is.
Result<const TrustAnchors*> trust_anchors_for(ClientState& client, CURL* easy, bool with_environment);

}  // namespace tavrin::http_client_impl

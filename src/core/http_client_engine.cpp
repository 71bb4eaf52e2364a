// The HTTP client's engine: its curl handles made and closed, and curl's reports of a transfer (its head, its
// body, its end) handed to the transfer's reader.
#include "core/http_client_engine.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <iterator>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <strings.h>

#include <fmt/format.h>

#include "core/runtime_lane.hpp"

namespace tavrin::http_client_impl {

bool is_loopback_ipv6(const unsigned char (&bytes)[16]) {
  static constexpr unsigned char kLoopback[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  static constexpr unsigned char kMappedPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  return std::equal(bytes, bytes + 16, kLoopback) ||
         (std::equal(bytes, bytes + 12, kMappedPrefix) && bytes[12] == 127);
}

// curl's address record holds `addrlen` bytes from `addr` on, more than sockaddr's own size for IPv6.
bool is_loopback_peer(const curl_sockaddr& address) {
  if (address.family == AF_INET && address.addrlen >= sizeof(sockaddr_in)) {
    sockaddr_in in{};
    std::memcpy(&in, &address.addr, sizeof in);
    return (ntohl(in.sin_addr.s_addr) >> 24) == 127;
  }
  if (address.family == AF_INET6 && address.addrlen >= sizeof(sockaddr_in6)) {
    sockaddr_in6 in6{};
    std::memcpy(&in6, &address.addr, sizeof in6);
    return is_loopback_ipv6(in6.sin6_addr.s6_addr);
  }
  return false;
}

Transfer::~Transfer() {
  if (easy && engine) {
    engine->recycle(std::exchange(easy, nullptr));
  } else if (easy) {
    curl_easy_cleanup(easy);
  }
  if (mime) curl_mime_free(mime);
  if (body_fd >= 0) ::close(body_fd);
}

size_t read_body_file(char* buffer, size_t size, size_t count, void* user) {
  const int fd = *static_cast<int*>(user);
  for (;;) {
    const ssize_t n = ::read(fd, buffer, size * count);
    if (n >= 0) return static_cast<size_t>(n);
    if (errno != EINTR) return CURL_READFUNC_ABORT;
  }
}

int seek_body_file(void* user, curl_off_t offset, int origin) {
  const int fd = *static_cast<int*>(user);
  return ::lseek(fd, static_cast<off_t>(offset), origin) < 0 ? CURL_SEEKFUNC_CANTSEEK : CURL_SEEKFUNC_OK;
}

// Once, before any other use of curl.
Status init_curl() {
  static const CURLcode initialised = curl_global_init(CURL_GLOBAL_DEFAULT);
  if (initialised != CURLE_OK) return fail("could not initialise curl");
  return {};
}

void Engine::configure(CURLM* multi, Engine* engine) {
  curl_multi_setopt(multi, CURLMOPT_SOCKETFUNCTION, &Engine::on_socket);
  curl_multi_setopt(multi, CURLMOPT_SOCKETDATA, engine);
  curl_multi_setopt(multi, CURLMOPT_TIMERFUNCTION, &Engine::on_timer);
  curl_multi_setopt(multi, CURLMOPT_TIMERDATA, engine);
  // The pool keeps up to this many connections. curl's default, four per transfer running at that moment,
  // shrinks whenever a burst of requests ends together and then closes connections that the next burst
  // has to open again.
  curl_multi_setopt(multi, CURLMOPT_MAXCONNECTS, kMaxPooledConnections);
}

Result<std::shared_ptr<Engine>> Engine::create(const Executor& base, std::shared_ptr<const Clock> clock,
                                               std::chrono::milliseconds idle_limit) {
  // A share of the engine's own, which needs no locks. One shared by all of a client's engines would let a
  // lane resume another's TLS sessions, but curl takes its locks at every request's start and end, from
  // every lane, and the gateway answered slower with it than with a share per engine.
  CURLSH* share = curl_share_init();
  if (!share) return fail("out of memory");
  curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
  curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
  CURLM* multi = curl_multi_init();
  if (!multi) {
    curl_share_cleanup(share);
    return fail("out of memory");
  }
  const bool on_lane = runs_on_runtime_lane(base);
  Executor serial = on_lane ? base : Executor(asio::make_strand(base));
  auto engine = std::make_shared<Engine>(multi, share, std::move(serial), on_lane, runs_on_runtime(base),
                                         std::move(clock), idle_limit);
  configure(multi, engine.get());
  return engine;
}

void Engine::close() {
  if (!multi_) return;
  for (auto& [easy, transfer] : active_) {
    release(*transfer, true);
    finish_with(*transfer, shutting_down_error());
  }
  active_.clear();
  {
    std::lock_guard lock(handles_mutex_);
    handles_closed_ = true;
    for (CURL* easy : idle_handles_) curl_easy_cleanup(easy);
    idle_handles_.clear();
  }
  // Closes the pooled connections, which lets go of their watches through on_close_socket.
  curl_multi_cleanup(multi_);
  multi_ = nullptr;
  curl_share_cleanup(share_);
  share_ = nullptr;
  sockets_.clear();
  timer_.reset();
  idle_timer_.reset();
  std::lock_guard lock(mutex_);
  strand_.reset();
}

std::string curl_error_code(CURLcode code) {
  switch (code) {
    case CURLE_OPERATION_TIMEDOUT:
      return "timeout";
    case CURLE_COULDNT_CONNECT:
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
      return "connect";
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_SSL_CRL_BADFILE:
    case CURLE_SSL_ENGINE_NOTFOUND:
    case CURLE_SSL_ENGINE_SETFAILED:
    case CURLE_SSL_ENGINE_INITFAILED:
    case CURLE_SSL_SHUTDOWN_FAILED:
    case CURLE_USE_SSL_FAILED:
      return "tls";
    case CURLE_UNSUPPORTED_PROTOCOL:
      return "protocol";
    case CURLE_URL_MALFORMAT:
      return "invalid_request";
    case CURLE_TOO_MANY_REDIRECTS:
      return "redirects";
    default:
      return "transport";
  }
}

void publish_head(Transfer& transfer, int status) {
  transfer.head_sent = true;
  HttpHeaders headers;
  for (auto& field : transfer.pending_fields) headers.add(std::move(field.name), std::move(field.value));
  transfer.pending_fields.clear();
  {
    std::lock_guard lock(transfer.mutex);
    transfer.status = status;
    transfer.headers = std::move(headers);
    transfer.head_ready = true;
    transfer.wait_until.reset();  // the head's wait, if it had one, is over
  }
  transfer.changed.set();
}

int response_code(CURL* easy) {
  long code = 0;
  curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &code);
  return static_cast<int>(code);
}

// Publishes the end of a transfer curl has finished; its handle is still there to ask.
void complete_transfer(Transfer& transfer, CURLcode result) {
  if (result == CURLE_OK) {
    if (!transfer.head_sent) publish_head(transfer, response_code(transfer.easy));
    finish_with(transfer, std::nullopt);
    return;
  }
  std::string detail = transfer.error_buffer;
  if (detail.empty()) detail = curl_easy_strerror(result);
  if (transfer.refused_peer && result == CURLE_COULDNT_CONNECT) {
    detail = "TAVRIN_EXTRA_CA_FILE is trusted for loopback peers only; the connection went elsewhere";
  }
  std::string code = curl_error_code(result);
  // A time-out before the transfer began (the connect or the TLS handshake) sent nothing: a connection that
  // could not be made in time, which a caller may safely try again.
  curl_off_t began = 0;
  if (result == CURLE_OPERATION_TIMEDOUT &&
      curl_easy_getinfo(transfer.easy, CURLINFO_PRETRANSFER_TIME_T, &began) == CURLE_OK && began == 0) {
    code = "connect_timeout";
  }
  // The system giving up on the peer (no answer to the connection, or to data sent) is a time-out too, not
  // a refusal or a broken transfer.
  long os_error = 0;
  const bool socket_failure = result == CURLE_COULDNT_CONNECT || result == CURLE_RECV_ERROR || result == CURLE_SEND_ERROR;
  if (socket_failure && curl_easy_getinfo(transfer.easy, CURLINFO_OS_ERRNO, &os_error) == CURLE_OK && os_error == ETIMEDOUT) {
    code = result == CURLE_COULDNT_CONNECT ? "connect_timeout" : "timeout";
  }
  finish_with(transfer, Error(std::move(detail), std::move(code)).add_context(transfer.context));
}

void finish_with(Transfer& transfer, std::optional<Error> error) {
  {
    std::lock_guard lock(transfer.mutex);
    if (transfer.done) return;
    transfer.done = true;
    transfer.error = std::move(error);
  }
  transfer.changed.set();
}

std::string_view trim_http_space(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r' || text.back() == '\n')) {
    text.remove_suffix(1);
  }
  return text;
}

bool is_followed_redirect(const Transfer& transfer, int status) {
  if (!transfer.client->config.follow_redirects) return false;
  if (status != 301 && status != 302 && status != 303 && status != 307 && status != 308) return false;
  return std::any_of(transfer.pending_fields.begin(), transfer.pending_fields.end(), [](const HttpHeaders::Field& f) {
    return f.name.size() == 8 && strncasecmp(f.name.c_str(), "location", 8) == 0;
  });
}

size_t on_header_line(char* data, size_t size, size_t count, void* user) {
  auto& transfer = *static_cast<Transfer*>(user);
  const size_t length = size * count;
  if (transfer.head_sent) return length;  // trailers
  std::string_view line(data, length);
  while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.remove_suffix(1);

  if (line.starts_with("HTTP/")) {
    transfer.pending_fields.clear();  // a new response (after 1xx or a followed redirect)
  } else if (line.empty()) {
    const int status = response_code(transfer.easy);
    if (status >= 200 && !is_followed_redirect(transfer, status)) publish_head(transfer, status);
  } else if ((line.front() == ' ' || line.front() == '\t') && !transfer.pending_fields.empty()) {
    auto& value = transfer.pending_fields.back().value;
    value.push_back(' ');
    value.append(trim_http_space(line));
  } else if (const size_t colon = line.find(':'); colon != std::string_view::npos) {
    transfer.pending_fields.push_back(
        {std::string(trim_http_space(line.substr(0, colon))), std::string(trim_http_space(line.substr(colon + 1)))});
  }
  return length;
}

size_t on_body_data(char* data, size_t size, size_t count, void* user) {
  auto& transfer = *static_cast<Transfer*>(user);
  const size_t length = size * count;
  if (!transfer.head_sent) publish_head(transfer, response_code(transfer.easy));
  {
    std::lock_guard lock(transfer.mutex);
    if (transfer.buffered >= kMaxBufferedBody) {
      // curl hands the same bytes again once resumed.
      transfer.paused = true;
      return CURL_WRITEFUNC_PAUSE;
    }
    transfer.chunks.emplace_back(data, length);
    transfer.buffered += length;
  }
  transfer.changed.set();
  return length;
}

}  // namespace tavrin::http_client_impl

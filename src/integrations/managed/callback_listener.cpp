#include "integrations/managed/callback_listener.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include "core/ascii.hpp"
#include "core/text.hpp"
#include "platform/socket_peer.hpp"

namespace tavrin::integrations::managed {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {

constexpr std::size_t kMaxHead = 8192;
constexpr std::size_t kReadChunk = 1024;

bool same_bytes_constant_time(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  for (std::size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

std::string_view trim_blank(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

// The head as read, or nothing when the peer closed, failed, sent too much or was too slow.
Task<std::optional<std::string>> read_head(tcp::socket& socket) {
  std::string buffer;
  char chunk[kReadChunk];
  for (;;) {
    auto [ec, n] = co_await socket.async_read_some(asio::buffer(chunk), asio::as_tuple(asio::use_awaitable));
    if (ec || n == 0 || buffer.size() + n > kMaxHead) co_return std::nullopt;
    buffer.append(chunk, n);
    if (buffer.size() >= 4 && buffer.find("\r\n\r\n") != std::string::npos) co_return buffer;
  }
}

Task<void> write_page(tcp::socket& socket, std::string page, std::chrono::milliseconds limit) {
  auto writing = [](tcp::socket& s, std::string text) -> Task<void> {
    (void)co_await asio::async_write(s, asio::buffer(text), asio::as_tuple(asio::use_awaitable));
  }(socket, std::move(page));
  (void)co_await with_timeout(std::move(writing), limit);
}

}  // namespace

CallbackRedirect callback_redirect_for(const OAuthClientSetup& setup) {
  if (const auto* dynamic = std::get_if<DynamicRegistration>(&setup)) {
    return {dynamic->use_localhost ? "localhost" : "127.0.0.1", "/oauth/callback", 0};
  }
  if (const auto* fixed = std::get_if<FixedClient>(&setup)) return {"localhost", "/oauth/callback", fixed->callback_port};
  return {"127.0.0.1", std::get<MetadataDocument>(setup).redirect_path, 0};
}

std::string callback_reply_page(bool success, std::string_view body) {
  std::string page = success ? "HTTP/1.1 200 OK\r\n" : "HTTP/1.1 400 Bad Request\r\n";
  page += "Content-Type: text/plain; charset=utf-8\r\n";
  page += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  page += "Cache-Control: no-store\r\nReferrer-Policy: no-referrer\r\nContent-Security-Policy: default-src 'none'\r\n";
  page += "Connection: close\r\n\r\n";
  page += body;
  return page;
}

std::optional<std::string> validate_oauth_callback(std::string_view head, std::string_view redirect_uri,
                                                   std::string_view expected_state) {
  const std::size_t line_end = head.find("\r\n");
  const std::string_view request_line = head.substr(0, line_end);
  // The line's words, split at runs of white space (one before the method too).
  std::string_view rest = request_line;
  auto next_word = [&rest] {
    while (!rest.empty() && is_ascii_space(rest.front())) rest.remove_prefix(1);
    std::size_t end = 0;
    while (end < rest.size() && !is_ascii_space(rest[end])) ++end;
    const std::string_view word = rest.substr(0, end);
    rest.remove_prefix(end);
    return word;
  };
  if (next_word() != "GET") return std::nullopt;
  const std::string_view target = next_word();
  if (!target.starts_with('/') || (target.starts_with("//") && target != "/")) return std::nullopt;

  auto redirect = boost::urls::parse_absolute_uri(redirect_uri);
  if (!redirect || !redirect->has_port() || redirect->host().empty()) return std::nullopt;
  const std::string authority = std::string(redirect->host()) + ":" + std::string(redirect->port());

  int host_lines = 0;
  std::string_view lines = line_end == std::string_view::npos ? std::string_view() : head.substr(line_end + 2);
  while (!lines.empty()) {
    const std::size_t end = lines.find("\r\n");
    const std::string_view line = lines.substr(0, end);
    lines = end == std::string_view::npos ? std::string_view() : lines.substr(end + 2);
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos || ascii_lower(std::string(line.substr(0, colon))) != "host") continue;
    if (++host_lines > 1 || trim_blank(line.substr(colon + 1)) != authority) return std::nullopt;
  }
  if (host_lines != 1) return std::nullopt;

  auto reference = boost::urls::parse_uri_reference(target);
  if (!reference) return std::nullopt;
  boost::urls::url resolved;
  if (!boost::urls::resolve(*redirect, *reference, resolved)) return std::nullopt;
  if (resolved.scheme() != redirect->scheme() || resolved.host() != redirect->host() ||
      resolved.port() != redirect->port() || resolved.encoded_path() != redirect->encoded_path()) {
    return std::nullopt;
  }
  int states = 0, issuers = 0, codes = 0, errors = 0;
  bool state_ok = false, code_empty = false;
  for (const auto& param : resolved.params(boost::urls::encoding_opts(true))) {
    if (param.key == "state") {
      ++states;
      state_ok = same_bytes_constant_time(param.value, expected_state);
    } else if (param.key == "iss") {
      ++issuers;
    } else if (param.key == "code") {
      ++codes;
      code_empty = param.value.empty();
    } else if (param.key == "error") {
      ++errors;
    }
  }
  if (states != 1 || !state_ok || issuers > 1) return std::nullopt;
  const bool with_code = codes == 1 && !code_empty && errors == 0;
  const bool with_error = codes == 0 && errors == 1;
  if (!with_code && !with_error) return std::nullopt;
  return std::string(resolved.buffer());
}

struct CallbackConnection::Impl {
  tcp::socket socket;
  CallbackTimings timings;
};

CallbackConnection::CallbackConnection(std::string url, std::unique_ptr<Impl> impl)
    : url_(std::move(url)), impl_(std::move(impl)) {}
CallbackConnection::CallbackConnection(CallbackConnection&&) noexcept = default;
CallbackConnection::~CallbackConnection() = default;

Task<void> CallbackConnection::reply(bool success, std::string_view body) {
  std::string page = callback_reply_page(success, body);
  co_await write_page(impl_->socket, std::move(page), impl_->timings.write);
}

struct OAuthCallbackListener::Impl {
  tcp::acceptor acceptor;
  std::string redirect_uri;
  CallbackTimings timings;
};

OAuthCallbackListener::OAuthCallbackListener(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
OAuthCallbackListener::~OAuthCallbackListener() = default;
const std::string& OAuthCallbackListener::redirect_uri() const { return impl_->redirect_uri; }

Task<Result<std::unique_ptr<OAuthCallbackListener>>> OAuthCallbackListener::open(OAuthClientSetup setup,
                                                                                CallbackTimings timings) {
  const CallbackRedirect redirect = callback_redirect_for(setup);
  const Executor executor = co_await asio::this_coro::executor;
  tcp::acceptor acceptor(executor);
  const tcp::endpoint endpoint(asio::ip::address_v4::loopback(), redirect.port);
  boost::system::error_code ec;
  acceptor.open(endpoint.protocol(), ec);
  // A port an earlier sign-in left in TIME_WAIT is taken again; one another listener holds is still refused.
  if (!ec) acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) acceptor.bind(endpoint, ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    if (ec == asio::error::address_in_use && std::holds_alternative<FixedClient>(setup)) {
      co_return fail("Slack sign-in needs local port " + std::to_string(redirect.port) +
                     ", which is already in use. Close the other sign-in window or app and try again.");
    }
    co_return fail("Could not start the local authorization callback.");
  }
  const tcp::endpoint bound = acceptor.local_endpoint(ec);
  if (ec) co_return fail("Could not read the authorization callback address.");
  std::string uri = "http://" + redirect.host + ":" + std::to_string(bound.port()) + redirect.path;
  co_return std::make_unique<OAuthCallbackListener>(
      std::make_unique<Impl>(Impl{std::move(acceptor), std::move(uri), timings}));
}

Task<Result<CallbackConnection>> OAuthCallbackListener::wait_for_callback(std::string expected_state) {
  for (;;) {
    tcp::socket socket(impl_->acceptor.get_executor());
    auto [ec] = co_await impl_->acceptor.async_accept(socket, asio::as_tuple(asio::use_awaitable));
    if (ec == asio::error::would_block || ec == asio::error::try_again) continue;
    if (ec) co_return fail("Authorization callback failed.");
    // Only the user's own browser hands in a code: another account's connection is closed before anything of
    // it is read.
    const Result<std::uint32_t> uid = platform::peer_uid(socket.native_handle());
    if (!uid || *uid != platform::own_uid()) {
      boost::system::error_code closed;
      socket.close(closed);
      continue;
    }
    auto reading = read_head(socket);
    auto head = co_await with_timeout(std::move(reading), impl_->timings.read);
    std::optional<std::string> url;
    if (head && *head && is_valid_utf8(**head)) url = validate_oauth_callback(**head, impl_->redirect_uri, expected_state);
    if (!url) {
      std::string page = callback_reply_page(false, kRefusedCallbackPage);
      co_await write_page(socket, std::move(page), impl_->timings.write);
      continue;
    }
    co_return CallbackConnection(std::move(*url),
                                 std::make_unique<CallbackConnection::Impl>(CallbackConnection::Impl{std::move(socket), impl_->timings}));
  }
}

}  // namespace tavrin::integrations::managed

#include "auth/loopback.hpp"

#include <algorithm>
#include <deque>
#include <mutex>
#include <optional>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "auth/sign_in_settings.hpp"
#include "core/ascii.hpp"
#include "core/secret_wipe.hpp"
#include "core/text.hpp"
#include "platform/socket_peer.hpp"

namespace tavrin::auth {

namespace asio = boost::asio;
using asio::ip::tcp;

struct LoopbackListenerState {
  asio::strand<asio::any_io_executor> strand;
  tcp::acceptor acceptor;
  // [::1] on the same port, beside 127.0.0.1, for a redirect to `localhost`; absent without IPv6 loopback.
  std::optional<tcp::acceptor> acceptor6;

  explicit LoopbackListenerState(asio::any_io_executor executor)
      : strand(asio::make_strand(pool_executor(executor))), acceptor(strand) {}
  ~LoopbackListenerState() { close(); }

  void close() {
    boost::system::error_code ec;
    acceptor.close(ec);
    if (acceptor6) acceptor6->close(ec);
  }
};

namespace {

constexpr std::string_view kRejectReply = "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
constexpr std::string_view kAckReply =
    "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nCache-Control: no-store\r\nConnection: close\r\n\r\n"
    "Return to Tavrin to check the sign-in result.";

struct RedirectUrl {
  std::string scheme;
  std::string host;
  // The explicit port, else the scheme's default; none for a scheme without one, whose redirect no request
  // can match.
  std::optional<std::uint16_t> port;
  std::string path;
};

// RFC 3986's remove_dot_segments, as URL parsers normalise a path.
std::string normalise_path(std::string_view path) {
  std::vector<std::string_view> segments;
  std::size_t start = 1;
  bool trailing = false;
  while (start <= path.size()) {
    const std::size_t slash = std::min(path.find('/', start), path.size());
    std::string_view segment = path.substr(start, slash - start);
    trailing = false;
    if (segment == "." || segment == "%2e" || segment == "%2E") {
      trailing = true;
    } else if (segment == ".." || ascii_lower(segment) == "%2e%2e" || ascii_lower(segment) == ".%2e" || ascii_lower(segment) == "%2e.") {
      if (!segments.empty()) segments.pop_back();
      trailing = true;
    } else {
      segments.push_back(segment);
    }
    start = slash + 1;
  }
  std::string out;
  for (std::string_view segment : segments) {
    out += '/';
    out += segment;
  }
  if (trailing || out.empty()) out += '/';
  return out;
}

std::optional<RedirectUrl> parse_redirect(std::string_view url) {
  const std::size_t colon = url.find("://");
  if (colon == std::string_view::npos || colon == 0) return std::nullopt;
  RedirectUrl out;
  out.scheme = ascii_lower(url.substr(0, colon));
  if (!std::all_of(out.scheme.begin(), out.scheme.end(), [](char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.'; })) {
    return std::nullopt;
  }
  std::string_view rest = url.substr(colon + 3);
  const std::size_t end = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, end);
  std::string_view tail = end == std::string_view::npos ? std::string_view() : rest.substr(end);
  if (authority.empty() || authority.find('@') != std::string_view::npos) return std::nullopt;
  std::string_view host = authority;
  std::optional<std::uint16_t> port;
  const std::size_t port_colon = authority.rfind(':');
  if (port_colon != std::string_view::npos && authority.find(']', port_colon) == std::string_view::npos) {
    host = authority.substr(0, port_colon);
    std::string_view digits = authority.substr(port_colon + 1);
    if (!digits.empty()) {
      if (digits.size() > 5 || !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        return std::nullopt;
      }
      const unsigned long value = std::stoul(std::string(digits));
      if (value > 65535) return std::nullopt;
      port = static_cast<std::uint16_t>(value);
    }
  }
  if (host.empty()) return std::nullopt;
  out.host = ascii_lower(host);
  if (!port) {
    if (out.scheme == "http" || out.scheme == "ws") port = 80;
    else if (out.scheme == "https" || out.scheme == "wss") port = 443;
    else if (out.scheme == "ftp") port = 21;
  }
  out.port = port;
  std::string_view path = tail.substr(0, tail.find_first_of("?#"));
  out.path = normalise_path(path.empty() ? std::string_view("/") : path);
  return out;
}

// The length of the Unicode white-space character at `i` (UTF-8), 0 when there is none.
std::size_t whitespace_at(std::string_view s, std::size_t i) {
  const auto b = [&](std::size_t k) { return i + k < s.size() ? static_cast<unsigned char>(s[i + k]) : 0; };
  const unsigned char c = b(0);
  if (c == ' ' || (c >= 0x09 && c <= 0x0D)) return 1;
  if (c == 0xC2 && (b(1) == 0x85 || b(1) == 0xA0)) return 2;
  if (c == 0xE1 && b(1) == 0x9A && b(2) == 0x80) return 3;
  if (c == 0xE2 && b(1) == 0x80 && ((b(2) >= 0x80 && b(2) <= 0x8A) || b(2) == 0xA8 || b(2) == 0xA9 || b(2) == 0xAF)) return 3;
  if (c == 0xE2 && b(1) == 0x81 && b(2) == 0x9F) return 3;
  if (c == 0xE3 && b(1) == 0x80 && b(2) == 0x80) return 3;
  return 0;
}

std::vector<std::string_view> split_whitespace(std::string_view s) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && whitespace_at(s, i) > 0) i += whitespace_at(s, i);
    const std::size_t start = i;
    while (i < s.size() && whitespace_at(s, i) == 0) ++i;
    if (i > start) out.push_back(s.substr(start, i - start));
  }
  return out;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && whitespace_at(s, 0) > 0) s.remove_prefix(whitespace_at(s, 0));
  // Trailing white space: step back over single bytes or the multi-byte forms.
  for (bool again = true; again && !s.empty();) {
    again = false;
    for (std::size_t len = 1; len <= 3 && len <= s.size(); ++len) {
      if (whitespace_at(s, s.size() - len) == len) {
        s.remove_suffix(len);
        again = true;
        break;
      }
    }
  }
  return s;
}

struct CallbackContext {
  RedirectUrl redirect;
  std::string redirect_text;
  std::string state;
  SignInTimings timings;
  ~CallbackContext() { wipe_string(state); }
};

struct Handler {
  std::uint64_t id = 0;
  std::shared_ptr<tcp::socket> socket;
  // Its head is in: it is being answered, and a crowd of new connections must not push it out.
  bool head_complete = false;
  // A byte of its head has been read.
  std::shared_ptr<bool> head_begun = std::make_shared<bool>(false);
};

// What the accept loop and its handlers share; every member is used on the listener's strand only.
struct WaitState {
  std::shared_ptr<LoopbackListenerState> listener;
  std::shared_ptr<const CallbackContext> context;
  std::deque<Handler> running;
  std::uint64_t next_id = 0;
  std::optional<CallbackOutcome> outcome;
  bool timed_out = false;
  bool accept_failed = false;
  bool finished = false;
  // Set by stop(): the deadline's wait ends with the wait.
  AsyncEvent stopped;

  void stop() {
    finished = true;
    stopped.set();
    listener->close();
    boost::system::error_code ec;
    for (Handler& handler : running) handler.socket->close(ec);
    running.clear();
  }
};

// Byte by byte, so nothing behind the head is consumed; but all that has arrived is taken in one turn, so a
// browser's head is whole at once however many other connections wait on the listener.
Task<std::optional<std::string>> read_request_head(tcp::socket& socket, bool& begun) {
  // The head carries the code and the state: room for the longest one at once, so no grown-out buffer
  // leaves a copy in freed memory, and what a failed read held is wiped before it goes.
  std::string head;
  head.reserve(kMaxCallbackHead);
  struct WipeOnExit {
    std::string& text;
    ~WipeOnExit() { wipe_string(text); }
  } wipe_on_exit{head};
  boost::system::error_code ec;
  socket.non_blocking(true, ec);
  if (ec) co_return std::nullopt;
  char byte = 0;
  while (true) {
    const std::size_t n = socket.read_some(asio::buffer(&byte, 1), ec);
    if (ec == asio::error::would_block || ec == asio::error::try_again) {
      auto [waited] = co_await socket.async_wait(tcp::socket::wait_read, asio::as_tuple(asio::use_awaitable));
      if (waited) co_return std::nullopt;
      continue;
    }
    if (ec == asio::error::interrupted) continue;
    if (ec || n == 0) co_return std::nullopt;
    head += byte;
    begun = true;
    if (head.size() >= 4 && head.ends_with("\r\n\r\n")) {
      if (!is_valid_utf8(head)) co_return std::nullopt;
      co_return std::optional<std::string>(std::move(head));
    }
    if (head.size() >= kMaxCallbackHead) co_return std::nullopt;
  }
}

Task<void> handle_callback_connection(std::shared_ptr<WaitState> wait, std::uint64_t id,
                                      std::shared_ptr<tcp::socket> socket, std::shared_ptr<bool> head_begun) {
  const SignInTimings& timings = wait->context->timings;
  asio::steady_timer limit(socket->get_executor());
  limit.expires_after(timings.loopback_head);
  // A late head only ends the read: the client still gets its 400.
  limit.async_wait([socket](boost::system::error_code ec) {
    if (!ec) socket->cancel(ec);
  });
  auto head = co_await read_request_head(*socket, *head_begun);
  limit.cancel();
  if (head) {
    auto self = std::find_if(wait->running.begin(), wait->running.end(), [id](const Handler& h) { return h.id == id; });
    if (self != wait->running.end()) self->head_complete = true;
  }
  CallbackOutcome outcome = NotACallback{};
  if (head) outcome = parse_callback_request(*head, wait->context->redirect_text, wait->context->state);
  if (head) wipe_string(*head);
  const std::string_view reply = std::holds_alternative<NotACallback>(outcome) ? kRejectReply : kAckReply;
  if (socket->is_open()) {
    limit.expires_after(timings.loopback_reply);
    limit.async_wait([socket](boost::system::error_code ec) {
      if (!ec) socket->close(ec);
    });
    (void)co_await asio::async_write(*socket, asio::buffer(reply.data(), reply.size()),
                                     asio::as_tuple(asio::use_awaitable));
    limit.cancel();
  }
  boost::system::error_code ec;
  socket->close(ec);
  std::erase_if(wait->running, [id](const Handler& h) { return h.id == id; });
  if (wait->finished || std::holds_alternative<NotACallback>(outcome)) co_return;
  wait->outcome = std::move(outcome);
  wait->stop();
}

boost::system::error_code listen_at(tcp::acceptor& acceptor, const tcp::endpoint& endpoint) {
  boost::system::error_code ec;
  acceptor.open(endpoint.protocol(), ec);
  // The port of an ended sign-in may still hold connections in TIME_WAIT; a second listener is still refused.
  if (!ec) acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec && endpoint.address().is_v6()) acceptor.set_option(asio::ip::v6_only(true), ec);
  if (!ec) acceptor.bind(endpoint, ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  return ec;
}

// Only the user's own browser may hand in a code: another account's connection is closed before anything of
// it is read.
bool own_account_peer(tcp::socket& socket) {
  const Result<std::uint32_t> uid = platform::peer_uid(socket.native_handle());
  return uid && *uid == platform::own_uid();
}

void admit_connection(const std::shared_ptr<WaitState>& wait, std::shared_ptr<tcp::socket> socket) {
  boost::system::error_code ec;
  if (!own_account_peer(*socket)) {
    socket->close(ec);
    return;
  }
  if (wait->running.size() >= kMaxCallbackHandlers) {
    // The oldest connection that has sent nothing goes first: a churn of empty connects must not push out
    // a browser whose head is arriving, read or not yet. Failing that, the oldest still sending its head;
    // one whose head is in is about to be answered.
    const auto sent_nothing = [](const Handler& handler) {
      if (handler.head_complete || *handler.head_begun) return false;
      boost::system::error_code unread;
      return handler.socket->available(unread) == 0 || unread;
    };
    auto oldest = std::find_if(wait->running.begin(), wait->running.end(), sent_nothing);
    if (oldest == wait->running.end()) {
      oldest = std::find_if(wait->running.begin(), wait->running.end(),
                            [](const Handler& handler) { return !handler.head_complete; });
    }
    if (oldest == wait->running.end()) {
      socket->close(ec);
      return;
    }
    oldest->socket->close(ec);
    wait->running.erase(oldest);
  }
  const std::uint64_t id = wait->next_id++;
  wait->running.push_back(Handler{id, socket});
  asio::co_spawn(wait->listener->strand,
                 handle_callback_connection(wait, id, std::move(socket), wait->running.back().head_begun),
                 asio::detached);
}

// Takes connections on one of the listener's sockets until the wait ends; a failure to accept ends it.
Task<void> accept_on(std::shared_ptr<WaitState> wait, tcp::acceptor& acceptor) {
  while (!wait->finished) {
    auto socket = std::make_shared<tcp::socket>(wait->listener->strand);
    auto [ec] = co_await acceptor.async_accept(*socket, asio::as_tuple(asio::use_awaitable));
    if (wait->finished) co_return;
    if (ec) {
      wait->accept_failed = true;
      wait->stop();
      co_return;
    }
    admit_connection(wait, std::move(socket));
  }
}

// Ends the wait when its deadline has run out first; ends with the wait otherwise.
Task<void> await_deadline(std::shared_ptr<WaitState> wait) {
  using namespace asio::experimental::awaitable_operators;
  const SignInTimings& timings = wait->context->timings;
  const auto first = co_await (timings.loopback_deadline_wait(timings.loopback_deadline) || wait->stopped.wait());
  if (first.index() != 0 || wait->finished) co_return;
  wait->timed_out = true;
  wait->stop();
}

Task<Result<std::string>> accept_callback_connections(std::shared_ptr<WaitState> wait) {
  asio::co_spawn(wait->listener->strand, await_deadline(wait), asio::detached);
  struct Cleanup {
    std::shared_ptr<WaitState> wait;
    ~Cleanup() {
      if (!wait->finished) wait->stop();
    }
  } cleanup{wait};
  if (wait->listener->acceptor6) {
    asio::co_spawn(wait->listener->strand, accept_on(wait, *wait->listener->acceptor6), asio::detached);
  }
  co_await accept_on(wait, wait->listener->acceptor);
  if (wait->outcome) {
    if (auto* authorized = std::get_if<CallbackAuthorized>(&*wait->outcome)) {
      std::string code = std::move(authorized->code);
      co_return code;
    }
    co_return fail(std::string(kRefusedCallbackText));
  }
  if (wait->timed_out) co_return fail("Timed out waiting for browser sign-in");
  co_return fail("Authorization callback failed");
}

}  // namespace

Result<LoopbackListener> bind_loopback_listener(const Executor& executor, std::string_view address,
                                                std::uint16_t port) {
  auto state = std::make_shared<LoopbackListenerState>(executor);
  boost::system::error_code ec;
  const auto ip = asio::ip::make_address(std::string(address), ec);
  if (ec) return fail(ec.message());
  if (auto failed = listen_at(state->acceptor, tcp::endpoint(ip, port))) return fail(failed.message());
  const std::uint16_t bound = state->acceptor.local_endpoint(ec).port();
  return LoopbackListener{std::move(state), bound};
}

Result<LoopbackListener> bind_localhost_listener(const Executor& executor, std::uint16_t port) {
  TAVRIN_ASSIGN_OR_RETURN(LoopbackListener listener, bind_loopback_listener(executor, "127.0.0.1", port));
  auto& acceptor6 = listener.state->acceptor6.emplace(listener.state->strand);
  const auto failed = listen_at(acceptor6, tcp::endpoint(asio::ip::address_v6::loopback(), listener.port));
  if (!failed) return listener;
  listener.state->acceptor6.reset();
  // No IPv6 loopback on this machine: no browser reaches [::1] either.
  if (failed == boost::system::errc::address_not_available ||
      failed == boost::system::errc::address_family_not_supported) {
    return listener;
  }
  const std::string where = "[::1]:" + std::to_string(listener.port);
  if (failed == boost::system::errc::address_in_use) {
    return fail("bind " + where + " (another program holds the sign-in port): " + failed.message(),
                std::string(kLoopbackPortHeldCode));
  }
  return fail("bind " + where + ": " + failed.message());
}

CallbackOutcome parse_callback_request(std::string_view head, std::string_view redirect_uri,
                                       std::string_view expected_state) {
  std::vector<std::string_view> lines;
  for (std::size_t start = 0; start < head.size();) {
    const std::size_t end = head.find("\r\n", start);
    if (end == std::string_view::npos) {
      lines.push_back(head.substr(start));
      break;
    }
    lines.push_back(head.substr(start, end - start));
    start = end + 2;
  }
  if (lines.empty()) return NotACallback{};
  const auto tokens = split_whitespace(lines[0]);
  if (tokens.size() != 3 || tokens[0] != "GET" || tokens[2] != "HTTP/1.1") return NotACallback{};
  const std::string_view target = tokens[1];
  if (target.empty() || target.front() != '/' || target.starts_with("//")) return NotACallback{};
  auto redirect = parse_redirect(redirect_uri);
  if (!redirect || !redirect->port) return NotACallback{};
  const std::string expected_host = redirect->host + ":" + std::to_string(*redirect->port);
  std::vector<std::string_view> hosts;
  for (std::size_t i = 1; i < lines.size() && !lines[i].empty(); ++i) {
    const std::size_t colon = lines[i].find(':');
    if (colon == std::string_view::npos) return NotACallback{};
    const std::string name = ascii_lower(lines[i].substr(0, colon));
    const std::string_view value = trim(lines[i].substr(colon + 1));
    if (name == "host") {
      hosts.push_back(value);
    } else if (name == "content-length") {
      if (value != "0") return NotACallback{};
    } else if (name == "transfer-encoding") {
      return NotACallback{};
    }
  }
  if (hosts.size() != 1 || hosts[0] != expected_host) return NotACallback{};
  if (target.find('#') != std::string_view::npos) return NotACallback{};
  const std::size_t q = target.find('?');
  if (normalise_path(target.substr(0, q)) != redirect->path) return NotACallback{};
  auto pairs = form_query_pairs(q == std::string_view::npos ? std::string_view() : target.substr(q + 1));
  std::optional<std::string> code, state, error;
  bool repeated = false;
  for (auto& [name, value] : pairs) {
    std::optional<std::string>* slot = name == "code" ? &code : name == "state" ? &state : name == "error" ? &error : nullptr;
    if (slot == nullptr) continue;
    if (*slot) repeated = true;
    *slot = std::move(value);
  }
  CallbackOutcome outcome = NotACallback{};
  if (!repeated && state && *state == expected_state) {
    if (code && !code->empty() && !error) {
      outcome = CallbackAuthorized{std::move(*code)};
    } else if (!code && error) {
      outcome = CallbackRefused{};
    }
  }
  for (auto& [name, value] : pairs) wipe_string(value);
  if (code) wipe_string(*code);
  if (state) wipe_string(*state);
  return outcome;
}

Task<Result<std::string>> serve_loopback_callback(LoopbackListener listener, std::string redirect_uri,
                                                  std::string expected_state, const SignInTimings& timings) {
  auto redirect = parse_redirect(redirect_uri);
  if (!redirect || !listener.state) {
    if (listener.state) listener.state->close();
    co_return fail("Invalid OAuth redirect URI");
  }
  auto context = std::make_shared<CallbackContext>();
  context->redirect = std::move(*redirect);
  context->redirect_text = std::move(redirect_uri);
  context->state = std::move(expected_state);
  context->timings = timings;
  auto wait = std::make_shared<WaitState>();
  wait->listener = listener.state;
  wait->context = std::move(context);
  co_return co_await await_on(Executor(listener.state->strand), accept_callback_connections(wait));
}

}  // namespace tavrin::auth

#include "ipc/ipc_http.hpp"

#include <cstring>
#include <exception>
#include <optional>
#include <utility>

#include <nlohmann/json.hpp>

#include "core/crypto.hpp"
#include "core/encoding.hpp"
#include "core/json.hpp"
#include "core/time.hpp"
#include "mcp_memory/memory_ipc.hpp"

namespace tavrin::ipc {

namespace {

std::uint64_t mix64(std::uint64_t x) noexcept {
  x ^= x >> 30;
  x *= 0xbf58476d1ce4e5b9ULL;
  x ^= x >> 27;
  x *= 0x94d049bb133111ebULL;
  x ^= x >> 31;
  return x;
}

std::uint64_t random_seed(const Clock& clock) {
  std::uint64_t seed = 0;
  std::uint8_t bytes[sizeof seed];
  if (fill_random(bytes)) {
    std::memcpy(&seed, bytes, sizeof seed);
    return seed;
  }
  // Nonces enter the store only after authentication, so a weaker seed costs no safety.
  return mix64(static_cast<std::uint64_t>(now_epoch_ns(clock)));
}

// Gathers a streamed route body, refusing to grow past the limit.
class CollectingWriter final : public HttpStreamWriter {
 public:
  explicit CollectingWriter(std::size_t limit) : limit_(limit) {}

  Task<Status> write(std::string_view data) override {
    if (data.size() > limit_ - body_.size()) {
      overflowed_ = true;
      co_return fail("route body over limit");
    }
    body_.append(data);
    co_return Status{};
  }

  bool overflowed() const noexcept { return overflowed_; }
  std::string take() { return std::move(body_); }

 private:
  std::size_t limit_;
  std::string body_;
  bool overflowed_ = false;
};

// The route's body, or nothing when it cannot be collected within the limit.
Task<std::optional<std::string>> collect_body(HttpResponse& response) {
  if (response.websocket) co_return std::nullopt;
  if (!response.stream) {
    if (response.body.size() > mcp_memory::kMaxMemoryReplyBody) co_return std::nullopt;
    co_return std::move(response.body);
  }
  CollectingWriter writer(mcp_memory::kMaxMemoryReplyBody);
  try {
    // A streamed answer's own body is its first chunk.
    if (!response.body.empty() && !co_await writer.write(response.body)) co_return std::nullopt;
    if (!co_await response.stream(writer)) co_return std::nullopt;
  } catch (const std::exception&) {
    co_return std::nullopt;
  }
  if (writer.overflowed()) co_return std::nullopt;
  co_return writer.take();
}

Task<HttpResponse> call_routes(const HttpHandler& routes, const HttpRequest& request) {
  try {
    co_return co_await routes(request);
  } catch (const std::exception&) {
    // A throwing route has broken its contract; the caller still learns of a server failure.
    co_return HttpResponse::empty(500);
  }
}

// The path alone decides: a query string does not make the health check sealed.
bool is_health_check(const HttpRequest& request) { return request.method == "GET" && request.path == "/healthz"; }

}  // namespace

std::size_t NonceHash::operator()(const EnvelopeNonce& nonce) const noexcept {
  std::uint64_t low = 0;
  std::uint32_t high = 0;
  std::memcpy(&low, nonce.data(), sizeof low);
  std::memcpy(&high, nonce.data() + sizeof low, sizeof high);
  return static_cast<std::size_t>(mix64(mix64(low ^ seed) ^ high));
}

SignedRequestState::SignedRequestState(IpcKey key, std::shared_ptr<const Clock> clock)
    : key_(std::move(key)),
      clock_(std::move(clock)),
      replay_(0, NonceHash{random_seed(*clock_)}) {}

SignedRequestState::Admission SignedRequestState::admit(const EnvelopeNonce& nonce, std::uint64_t now) {
  std::lock_guard lock(mutex_);
  // Age is now - accepted (0 when negative); an entry expires when its age exceeds the retention.
  while (!replay_by_time_.empty() && now > replay_by_time_.begin()->first &&
         now - replay_by_time_.begin()->first > kReplayRetention) {
    replay_.erase(replay_by_time_.begin()->second);
    replay_by_time_.erase(replay_by_time_.begin());
  }
  if (replay_.contains(nonce)) return Admission::replayed;
  if (replay_.size() >= kReplayCapacity) return Admission::store_full;
  replay_.emplace(nonce, now);
  replay_by_time_.emplace(now, nonce);
  return Admission::accepted;
}

std::size_t SignedRequestState::replay_entries() {
  std::lock_guard lock(mutex_);
  return replay_.size();
}

std::expected<std::string, SignedRequestRefusal> open_signed_request(SignedRequestState& state,
                                                                     std::string_view method,
                                                                     std::string_view target,
                                                                     const Envelope& envelope) {
  const auto rejected = std::unexpected(SignedRequestRefusal::rejected);
  const Bytes aad = mcp_memory::memory_ipc_aad(method, target);
  auto plain = open_envelope(state.key(), aad, envelope, kMaxSignedRequestPlaintext);
  if (!plain) return rejected;
  std::optional<mcp_memory::MemoryIpcFrame> payload =
      mcp_memory::parse_memory_ipc_frame(plain->as_string_view(), "timestamp");
  if (!payload) return rejected;
  const std::uint64_t timestamp = payload->number;

  const std::uint64_t now = state.now();
  if (timestamp > now + kClockSkewAhead) return rejected;
  if (now > timestamp && now - timestamp > kClockSkewBehind) return rejected;

  // Refused before decoding: anything longer cannot decode to 2 MiB or less.
  if (payload->body.size() > 4 * ((mcp_memory::kMaxMemoryRequestBody + 2) / 3)) return rejected;
  auto body = base64_decode(payload->body);
  if (!body || body->size() > mcp_memory::kMaxMemoryRequestBody) return rejected;

  switch (state.admit(envelope.nonce, now)) {
    case SignedRequestState::Admission::accepted:
      return to_string(*body);
    case SignedRequestState::Admission::store_full:
      return std::unexpected(SignedRequestRefusal::replay_store_full);
    case SignedRequestState::Admission::replayed:
      break;
  }
  return rejected;
}

Task<HttpResponse> require_signed_request(std::shared_ptr<SignedRequestState> state, const HttpRequest& request,
                                          HttpHandler routes) {
  if (is_health_check(request)) co_return co_await call_routes(routes, request);

  // The server has read the body within its limits already (see signed_local_service).
  if (request.body.size() > kMaxSignedRequestEnvelope) co_return HttpResponse::empty(400);
  auto envelope = envelope_from_json(request.body);
  if (!envelope) co_return HttpResponse::empty(401);
  const EnvelopeNonce request_nonce = envelope->nonce;

  auto body = open_signed_request(*state, request.method, request.target, *envelope);
  if (!body) {
    if (body.error() == SignedRequestRefusal::replay_store_full) {
      HttpResponse busy = HttpResponse::empty(429);
      busy.headers.set("retry-after", "330");
      co_return busy;
    }
    co_return HttpResponse::empty(401);
  }

  HttpRequest inner = request;
  inner.headers.remove("content-length");
  inner.headers.remove("transfer-encoding");
  inner.headers.remove("authorization");
  inner.body = std::move(*body);

  HttpResponse answer = co_await call_routes(routes, inner);
  std::optional<std::string> answer_body = co_await collect_body(answer);
  if (!answer_body) co_return HttpResponse::empty(500);

  std::string reply;
  try {
    if (answer.status < 0 || answer.status > 65535) co_return HttpResponse::empty(500);
    nlohmann::ordered_json value;
    value["status"] = static_cast<std::uint16_t>(answer.status);
    value["body"] = base64_encode(byte_view(*answer_body));
    reply = value.dump();
  } catch (const std::exception&) {
    co_return HttpResponse::empty(500);
  }
  const Bytes aad = mcp_memory::memory_ipc_aad(request.method, request.target, request_nonce);
  auto sealed = seal_envelope(state->key(), aad, byte_view(reply));
  if (!sealed) co_return HttpResponse::empty(500);
  co_return HttpResponse::text(200, envelope_to_json(*sealed), "application/json");
}

void ExactRoutes::add(std::string method, std::string path, HttpHandler handler) {
  routes_.push_back({std::move(method), std::move(path), std::move(handler)});
}

HttpHandler ExactRoutes::handler() const {
  return [routes = routes_](const HttpRequest& request) -> Task<HttpResponse> {
    std::string allowed;
    for (const Route& route : routes) {
      if (route.path != request.path) continue;
      // A GET route answers HEAD as well.
      if (route.method == request.method || (request.method == "HEAD" && route.method == "GET")) {
        co_return co_await route.handler(request);
      }
      if (!allowed.empty()) allowed += ", ";
      allowed += route.method;
    }
    if (allowed.empty()) co_return HttpResponse::empty(404);
    HttpResponse refused = HttpResponse::empty(405);
    refused.headers.set("Allow", allowed);
    co_return refused;
  };
}

local_tls::LocalService signed_local_service(std::shared_ptr<SignedRequestState> state, HttpHandler routes) {
  local_tls::LocalService service;
  service.body_limit = kMaxSignedRequestEnvelope;
  service.body_limit_status = 400;
  service.body_timeout = kSignedRequestBodyTimeout;
  service.body_timeout_status = 400;
  // Every method: one the routes do not know is refused like any other request without a valid envelope,
  // and answered inside a sealed reply when it has one.
  HttpHandler checked = [state, routes](const HttpRequest& request) -> Task<HttpResponse> {
    return require_signed_request(state, request, routes);
  };
  service.routes.push_back({"*", "/*", std::move(checked)});
  return service;
}

}  // namespace tavrin::ipc

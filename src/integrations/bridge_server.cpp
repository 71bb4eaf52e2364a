#include "integrations/bridge_server.hpp"

#include <atomic>

#include <nlohmann/json.hpp>

#include "core/ascii.hpp"
#include "core/crypto.hpp"
#include "core/encoding.hpp"
#include "database/app/secret_store.hpp"
#include "integrations/bridge_request.hpp"

namespace tavrin::integrations {

using nlohmann::json;
using nlohmann::ordered_json;

namespace {

constexpr std::string_view kCancelledText = "Integration request cancelled. A submitted action may have completed.";
constexpr std::string_view kTimedOutText =
    "Integration request timed out. Check the provider before retrying an action.";
constexpr std::string_view kUnreturnableText =
    "Integration result could not be returned. Check the provider before retrying an action.";

bool is_tool_name(std::string_view name) {
  return name == "integrations.list" || name == "integrations.schema" || name == "integrations.call";
}

bool starts_with_ignoring_case(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() && ascii_lower(text.substr(0, prefix.size())) == prefix;
}

// The JSON body extractor's own refusals: 415 without a JSON content type, 400 for text that is not
// JSON, 422 for JSON that is not an envelope.
std::variant<Envelope, int> read_envelope_body(const HttpRequest& request) {
  auto type = request.headers.get("content-type");
  if (!type) return 415;
  std::string_view mime = *type;
  mime = mime.substr(0, mime.find(';'));
  while (!mime.empty() && mime.back() == ' ') mime.remove_suffix(1);
  if (!starts_with_ignoring_case(mime, "application/json") || mime.size() != 16) return 415;
  if (!json::accept(request.body)) return 400;
  auto envelope = envelope_from_json(request.body);
  if (!envelope) return 422;
  return std::move(*envelope);
}

// Held by a running call: releasing it (however the handler ends) marks the id finished.
class InFlightMark {
 public:
  InFlightMark(std::shared_ptr<BridgeRequestRegistry> registry, std::string id)
      : registry_(std::move(registry)), id_(std::move(id)) {}
  ~InFlightMark() { registry_->finish(id_); }
  InFlightMark(const InFlightMark&) = delete;
  InFlightMark& operator=(const InFlightMark&) = delete;

 private:
  std::shared_ptr<BridgeRequestRegistry> registry_;
  std::string id_;
};

class CallPermit {
 public:
  explicit CallPermit(std::shared_ptr<std::atomic<std::size_t>> running) : running_(std::move(running)) {}
  ~CallPermit() {
    if (running_) running_->fetch_sub(1);
  }
  CallPermit(CallPermit&& other) noexcept = default;
  CallPermit(const CallPermit&) = delete;
  CallPermit& operator=(const CallPermit&) = delete;

  static std::optional<CallPermit> try_take(const std::shared_ptr<std::atomic<std::size_t>>& running) {
    std::size_t now = running->load();
    do {
      if (now >= kBridgeConcurrentCalls) return std::nullopt;
    } while (!running->compare_exchange_weak(now, now + 1));
    return CallPermit(running);
  }

 private:
  std::shared_ptr<std::atomic<std::size_t>> running_;
};

// A tool's own failure stays inside; the outer error is only the deadline's or the token's.
Task<Result<Result<ordered_json>>> run_tool_nested(BridgeToolRunner run, std::string name, json arguments) {
  Task<Result<ordered_json>> running = run(std::move(name), std::move(arguments));
  Result<ordered_json> outcome = co_await std::move(running);
  co_return Result<Result<ordered_json>>(std::move(outcome));
}

// The outer error is the deadline's ("timeout") or, raced against the token, the token's ("cancelled").
Task<Result<Result<ordered_json>>> run_within_deadline(BridgeToolRunner run, std::string name, json arguments,
                                               std::chrono::milliseconds deadline) {
  co_return co_await with_timeout(run_tool_nested(std::move(run), std::move(name), std::move(arguments)), deadline);
}

}  // namespace

BridgeRequestRegistry::BridgeRequestRegistry(std::shared_ptr<const Clock> clock, std::chrono::seconds retention)
    : clock_(std::move(clock)), retention_(retention) {}

std::variant<CancelToken, int> BridgeRequestRegistry::register_request(std::string_view id, bool start) {
  if (!is_bridge_request_id(id)) return 400;
  const MonotonicTime now = clock_->monotonic_now();
  std::lock_guard lock(mutex_);
  std::erase_if(entries_, [&](const auto& item) {
    const Entry& entry = item.second;
    const bool in_flight = entry.started && !entry.finished;
    return !in_flight && std::chrono::duration_cast<std::chrono::seconds>(now - entry.stamp) >= retention_;
  });
  auto found = entries_.find(id);
  if (found == entries_.end()) {
    if (entries_.size() >= kBridgeRegistryCapacity) {
      auto oldest = entries_.end();
      for (auto it = entries_.begin(); it != entries_.end(); ++it) {
        if (it->second.finished && (oldest == entries_.end() || it->second.stamp < oldest->second.stamp)) oldest = it;
      }
      if (oldest == entries_.end()) return 429;
      entries_.erase(oldest);
    }
    found = entries_.emplace(std::string(id), Entry{.stamp = now, .token = CancelToken(), .started = false,
                                                    .finished = false})
                .first;
  }
  Entry& entry = found->second;
  if (!start) {
    entry.token.cancel();
    return entry.token;
  }
  if (entry.started) return 409;
  entry.started = true;
  return entry.token;
}

void BridgeRequestRegistry::finish(std::string_view id) {
  const MonotonicTime now = clock_->monotonic_now();
  std::lock_guard lock(mutex_);
  auto found = entries_.find(id);
  if (found == entries_.end()) return;
  found->second.finished = true;
  found->second.stamp = now;
}

std::size_t BridgeRequestRegistry::size() const {
  std::lock_guard lock(mutex_);
  return entries_.size();
}

bool check_bridge_headers(const HttpHeaders& headers, std::uint16_t port) {
  for (const HttpHeaders::Field& field : headers.fields()) {
    if (ascii_lower(field.name) == "origin") return false;
    if (starts_with_ignoring_case(field.name, "sec-fetch-")) return false;
  }
  auto host = headers.get("host");
  if (!host) return false;
  for (char c : *host) {
    auto byte = static_cast<unsigned char>(c);
    if ((byte < 32 && byte != '\t') || byte > 126) return false;
  }
  return *host == "127.0.0.1:" + std::to_string(port);
}

struct IntegrationBridge::State {
  IntegrationBridgeDescriptor descriptor;
  std::shared_ptr<BridgeRequestRegistry> registry;
  std::shared_ptr<std::atomic<std::size_t>> running = std::make_shared<std::atomic<std::size_t>>(0);
  BridgeToolRunner run_tool;
  BridgeTimings timings;
  // Set once the fields above are written; until then the gate refuses everything.
  std::atomic<bool> ready{false};
};

namespace {

HttpResponse sealed_reply(const Envelope& envelope) {
  HttpResponse response = HttpResponse::text(200, envelope_to_json(envelope), "application/json");
  return response;
}

struct OpenedRequest {
  Envelope envelope;
  SecretBytes plaintext;
};

// The body read as an envelope (the extractor's refusals) and opened as a request for `route` (401).
std::variant<OpenedRequest, int> open_request_body(const IntegrationBridge::State& state, const HttpRequest& http,
                                                   std::string_view route) {
  auto body = read_envelope_body(http);
  if (auto* status = std::get_if<int>(&body)) return *status;
  Envelope& envelope = std::get<Envelope>(body);
  auto opened = open_bridge_message(state.descriptor, route, std::nullopt, envelope, kBridgeRequestLimit);
  if (!opened) return 401;
  return OpenedRequest{std::move(envelope), std::move(*opened)};
}

Task<HttpResponse> bridge_tools_route(std::shared_ptr<IntegrationBridge::State> state, const HttpRequest& http) {
  auto body = open_request_body(*state, http, kBridgeToolsPath);
  if (auto* status = std::get_if<int>(&body)) co_return HttpResponse::empty(*status);
  const auto& [envelope, plaintext] = std::get<OpenedRequest>(body);
  auto request = read_bridge_tool_request(plaintext.as_string_view());
  if (!request) co_return HttpResponse::empty(401);
  if (!is_tool_name(request->name)) co_return HttpResponse::empty(404);
  std::optional<CallPermit> permit = CallPermit::try_take(state->running);
  if (!permit) co_return HttpResponse::empty(429);
  auto registered = state->registry->register_request(request->request_id, true);
  if (auto* status = std::get_if<int>(&registered)) co_return HttpResponse::empty(*status);
  InFlightMark mark(state->registry, request->request_id);
  CancelToken token = std::get<CancelToken>(registered);

  Result<Result<ordered_json>> raced = co_await with_cancel(
      run_within_deadline(state->run_tool, std::move(request->name), std::move(request->arguments),
                          state->timings.call_deadline),
      token);
  Result<ordered_json> outcome;
  if (raced) {
    outcome = std::move(*raced);
  } else if (raced.error().code() == "timeout") {
    outcome = fail(std::string(kTimedOutText));
  } else {
    outcome = fail(std::string(kCancelledText));
  }
  auto sealed = seal_bridge_response(state->descriptor, kBridgeToolsPath, envelope.nonce, outcome);
  if (!sealed) {
    sealed = seal_bridge_response(state->descriptor, kBridgeToolsPath, envelope.nonce,
                                  fail(std::string(kUnreturnableText)));
  }
  if (!sealed) co_return HttpResponse::empty(500);
  co_return sealed_reply(*sealed);
}

Task<HttpResponse> bridge_cancel_route(std::shared_ptr<IntegrationBridge::State> state, const HttpRequest& http) {
  auto body = open_request_body(*state, http, kBridgeCancelPath);
  if (auto* status = std::get_if<int>(&body)) co_return HttpResponse::empty(*status);
  const auto& [envelope, plaintext] = std::get<OpenedRequest>(body);
  auto id = read_bridge_cancel_request(plaintext.as_string_view());
  if (!id) co_return HttpResponse::empty(401);
  auto registered = state->registry->register_request(*id, false);
  if (auto* status = std::get_if<int>(&registered)) co_return HttpResponse::empty(*status);
  auto sealed = seal_bridge_response(state->descriptor, kBridgeCancelPath, envelope.nonce, ordered_json(nullptr));
  if (!sealed) co_return HttpResponse::empty(500);
  co_return sealed_reply(*sealed);
}

}  // namespace

IntegrationBridge::IntegrationBridge(std::unique_ptr<HttpServer> server, std::shared_ptr<State> state)
    : state_(std::move(state)), server_(std::move(server)) {}

IntegrationBridge::~IntegrationBridge() = default;

const IntegrationBridgeDescriptor& IntegrationBridge::descriptor() const { return state_->descriptor; }

Task<Result<std::shared_ptr<IntegrationBridge>>> start_integration_bridge(Executor executor,
                                                                          IntegrationBridgeServices services) {
  auto state = std::make_shared<IntegrationBridge::State>();
  HttpServerOptions options{
      .address = "127.0.0.1",
      .port = 0,
      .body_limit = bridge_ciphertext_limit(kBridgeRequestLimit),
      .tls = services.tls,
  };
  options.peer_uid = std::move(services.peer_uid);
  // The port is known only once bound, so the state is filled in after the start; no request reaches a
  // route before it is ready.
  options.gate = [state](const HttpRequest& head) -> std::optional<HttpResponse> {
    if (head.path != kBridgeToolsPath && head.path != kBridgeCancelPath) return std::nullopt;
    if (!state->ready.load(std::memory_order_acquire)) return HttpResponse::empty(403);
    if (!check_bridge_headers(head.headers, state->descriptor.port)) return HttpResponse::empty(403);
    return std::nullopt;
  };
  auto server = std::make_unique<HttpServer>(executor, std::move(options));
  server->route("POST", kBridgeToolsPath, [state](const HttpRequest& request) -> Task<HttpResponse> {
    co_return co_await bridge_tools_route(state, request);
  });
  server->route("POST", kBridgeCancelPath, [state](const HttpRequest& request) -> Task<HttpResponse> {
    co_return co_await bridge_cancel_route(state, request);
  });
  if (auto started = server->start(); !started) co_return fail(started.error().what());

  auto key = random_bytes(32);
  if (!key) co_return fail("Cannot secure integration bridge");
  state->descriptor = IntegrationBridgeDescriptor{
      .version = kBridgeDescriptorVersion,
      .port = server->port(),
      .ca_certificate = std::move(services.ca_certificate_pem),
      .secret = base64_encode(*key),
  };
  state->registry = std::make_shared<BridgeRequestRegistry>(services.clock, services.timings.retention);
  state->run_tool = std::move(services.run_tool);
  state->timings = services.timings;
  state->ready.store(true, std::memory_order_release);

  Status stored =
      co_await services.secrets->set_secret("integrations.bridge", serialize_bridge_descriptor(state->descriptor));
  if (!stored) co_return fail(stored.error().what());
  co_return std::make_shared<IntegrationBridge>(std::move(server), std::move(state));
}

}  // namespace tavrin::integrations

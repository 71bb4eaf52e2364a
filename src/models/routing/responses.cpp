#include "models/routing/responses.hpp"

#include <array>

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "core/crypto.hpp"
#include "core/encoding.hpp"
#include "core/json.hpp"
#include "core/log.hpp"
#include "models/providers/chat_wire.hpp"
#include "models/providers/completion_backend.hpp"
#include "models/routing/codex/request.hpp"
#include "models/routing/llama_compat/mod.hpp"
#include "models/routing/llama_compat/response.hpp"
#include "models/routing/llama_compat/tool_calls.hpp"
#include "models/routing/maker_cloud.hpp"
#include "models/routing/request_json.hpp"
#include "models/routing/request_tracking.hpp"
#include "models/routing/server.hpp"
#include "models/routing/stream.hpp"

namespace tavrin::models::routing {

namespace {

constexpr std::string_view kEnvelopePrefix = "tavrin-v1.";
constexpr std::size_t kEnvelopeOverhead = 21'857;  // prefix, dot and the encoded 16,384 bytes

void log_drop(std::string_view direction, std::string_view reason) {
  print_stderr_line(fmt::format("[codex-turn-state] dropped direction={} reason={}", direction, reason));
}

// Bytes a header value may not hold: controls other than tab, and DEL.
bool has_header_breaking_byte(std::string_view value) {
  for (char c : value) {
    const auto b = static_cast<unsigned char>(c);
    if ((b < 0x20 && b != '\t') || b == 0x7f) return true;
  }
  return false;
}

nlohmann::json plain(const nlohmann::ordered_json& value) { return to_plain_json(value); }

struct Upstream {
  HttpClient client;
  HttpClientRequest request;
};

// The request for the decided target, or the failure text of a target that cannot be reached.
Result<Upstream> prepare_upstream(const RoutedRequest& decision, std::string body_text) {
  std::optional<HttpClient> client;
  std::string url;
  std::vector<HttpRequestHeader> credentials;
  if (const auto* endpoint = std::get_if<providers::LocalChatEndpoint>(&decision.backend)) {
    client = providers::local_http_client();
    url = endpoint->base_url + "/v1/responses";
  } else if (const auto* provider = std::get_if<ProviderBackend>(&decision.backend)) {
    // The maker cloud's requests are signed by the personal transport: see send_managed_responses.
    if (provider->managed) return fail("the maker cloud has its own request");
    TAVRIN_ASSIGN_OR_RETURN(providers::ProviderClient chosen, providers::provider_client_for_url(provider->base_url));
    client = std::move(chosen.client);
    url = chosen.base_url + "/responses";
    if (!provider->api_key.empty()) {
      credentials.push_back({"Authorization", "Bearer " + provider->api_key, true});
    }
  } else {
    return fail("the ChatGPT account backend has its own request");
  }
  HttpClientRequest request("POST", url);
  for (auto& header : credentials) {
    request.set_header(header.name, header.value, header.sensitive ? HeaderValue::sensitive : HeaderValue::plain);
  }
  if (const auto* endpoint = std::get_if<providers::LocalChatEndpoint>(&decision.backend)) {
    providers::authorize_local_request(request, endpoint->base_url);
  }
  request.body = std::move(body_text);
  request.timeout = kUpstreamRequestLimit;
  return Upstream{std::move(*client), std::move(request)};
}

Task<Result<std::optional<std::string>>> take_prefix_then(std::shared_ptr<std::optional<std::string>> prefix,
                                                          UpstreamReader rest, UpstreamReader::Wait within) {
  std::optional<std::string> piece = std::exchange(*prefix, std::nullopt);
  if (piece && !piece->empty()) co_return piece;
  co_return co_await rest(within);
}

// The part of an answer already read, given as one piece, then the rest.
UpstreamReader prefixed_upstream(std::string prefix, UpstreamReader rest) {
  auto left = std::make_shared<std::optional<std::string>>(std::move(prefix));
  return UpstreamReader::keeping_its_wait([left, rest = std::move(rest)](UpstreamReader::Wait within) {
    return take_prefix_then(left, rest, within);
  });
}

// The start of a body: all of it when it ends within `cap` bytes, else the first pieces past the cap or
// up to a read failure, the rest left in the stream.
struct BodyStart {
  std::string bytes;
  bool whole = false;
};

Task<BodyStart> read_body_start(HttpBodyStream& stream, std::size_t cap) {
  BodyStart start;
  while (start.bytes.size() <= cap) {
    Result<std::optional<std::string>> piece = co_await stream.next();
    // A failed stream keeps its failure for the relay's next read.
    if (!piece) break;
    if (!*piece) {
      start.whole = true;
      break;
    }
    start.bytes += **piece;
  }
  co_return start;
}

// A non-streamed answer read before its head goes out, so that it leaves in one write with its length: all
// of it when it ends within `cap` bytes and the idle limits, else what came before the cap or the failure.
struct HeldAnswer {
  std::string bytes;
  bool whole = false;
  std::optional<Error> failure;
};

Task<HeldAnswer> hold_answer(const UpstreamReader& upstream, const std::optional<StreamIdleLimits>& idle,
                             std::size_t cap) {
  HeldAnswer held;
  bool began = false;
  while (held.bytes.size() <= cap) {
    UpstreamReader::Wait wait;
    if (idle) wait = began ? idle->later.wait : idle->first.wait;
    Result<std::optional<std::string>> piece = co_await upstream(wait);
    if (!piece) {
      held.failure = std::move(piece).error();
      break;
    }
    if (!*piece) {
      held.whole = true;
      break;
    }
    began = true;
    held.bytes += **piece;
  }
  co_return held;
}

Task<Result<std::optional<std::string>>> replay_failure(std::shared_ptr<std::optional<Error>> failure) {
  if (*failure) co_return std::unexpected(*std::exchange(*failure, std::nullopt));
  co_return std::optional<std::string>();
}

// What is left of a held answer for the relay: the failure it ended in (a time-out still reads as one), or
// the rest of the body past the cap.
UpstreamReader rest_of_held(const HeldAnswer& held, UpstreamReader rest) {
  if (!held.failure) return rest;
  auto failure = std::make_shared<std::optional<Error>>(held.failure);
  // Answers at once, so no time-out is raced against its reads.
  return UpstreamReader::keeping_its_wait([failure](UpstreamReader::Wait) { return replay_failure(failure); });
}

// The Responses request through the maker cloud's signed sender, with the common headers.
Task<Result<HttpBodyStream>> send_managed_responses(const ProviderBackend& provider, std::string body_text, bool stream,
                                                    const std::optional<std::string>& turn_state,
                                                    std::shared_ptr<providers::ChunkObserver> cloud_events) {
  MakerChatRequest request{.body = std::move(body_text),
                           .limit = kUpstreamRequestLimit,
                           .confirmed = false,
                           .operation = MakerOperation::responses};
  if (stream) request.headers.emplace_back("accept", "text/event-stream");
  if (turn_state) request.headers.emplace_back("x-codex-turn-state", *turn_state);
  Task<Result<MakerCloudReply>> sending = send_maker_chat_completion(std::move(request), provider.maker_sender);
  TAVRIN_CO_ASSIGN_OR_RETURN(MakerCloudReply reply, co_await std::move(sending));
  *cloud_events = std::move(reply.observe_chunk);
  co_return std::move(reply.response);
}

std::string model_to_send(const RouteBackend& backend) {
  return std::visit([](const auto& target) { return target.model; }, backend);
}

}  // namespace

namespace {

// The key's start: the router key and the provider id.
std::string scope_key_start(std::string_view provider_id) {
  constexpr auto kReplace = nlohmann::json::error_handler_t::replace;
  std::string key = "[";
  providers::append_json_string(key, router_key(), kReplace);
  key += ',';
  providers::append_json_string(key, provider_id, kReplace);
  return key;
}

// The same key of a plain body, whose two members are texts when present.
std::string plain_routing_scope_key(const PlainResponsesBody& body, std::string_view provider_id) {
  constexpr auto kReplace = nlohmann::json::error_handler_t::replace;
  std::string key = scope_key_start(provider_id);
  for (const auto& member : {body.text(body.prompt_cache_key), body.text(body.thread_id)}) {
    key += ',';
    if (member) {
      providers::append_json_string(key, *member, kReplace);
    } else {
      key += "null";
    }
  }
  key += ']';
  return key;
}

}  // namespace

std::string routing_scope_key(const nlohmann::ordered_json& body, std::string_view provider_id) {
  // The four-member array as its dump writes it (texts that are not UTF-8 replaced), written member by
  // member instead of building the array for each request.
  constexpr auto kReplace = nlohmann::json::error_handler_t::replace;
  std::string key = scope_key_start(provider_id);
  auto append_member = [&key](const nlohmann::ordered_json* value) {
    key += ',';
    if (value == nullptr) {
      key += "null";
    } else if (value->is_string()) {
      providers::append_json_string(key, value->get_ref<const std::string&>(), kReplace);
    } else {
      providers::append_json_text(key, plain(*value), kReplace);
    }
  };
  auto member_of = [](const nlohmann::ordered_json& object, const char* name) -> const nlohmann::ordered_json* {
    if (!object.is_object()) return nullptr;
    auto it = object.find(name);
    return it == object.end() ? nullptr : &*it;
  };
  append_member(member_of(body, "prompt_cache_key"));
  const nlohmann::ordered_json* metadata = member_of(body, "client_metadata");
  append_member(metadata == nullptr ? nullptr : member_of(*metadata, "thread_id"));
  key += ']';
  return key;
}

std::vector<std::string> backend_scope_parts(const RouteBackend& backend) {
  if (const auto* endpoint = std::get_if<providers::LocalChatEndpoint>(&backend)) {
    return {"local", endpoint->base_url, endpoint->model};
  }
  if (const auto* provider = std::get_if<ProviderBackend>(&backend)) {
    std::string identity = provider->account_id ? *provider->account_id : provider->api_key;
    return {"openai-compatible", provider->base_url, provider->model, identity};
  }
  const auto& codex = std::get<CodexBackend>(backend);
  return {"codex", codex.base_url, codex.model, codex.account_id};
}

std::string turn_scope_fingerprint(std::string_view scope_key, const std::vector<std::string>& parts) {
  // Each piece is fed after its length as 8 big-endian bytes; the pieces are gathered first and hashed in
  // one call, which costs a request far less than one digest update per piece.
  std::size_t total = 8 + scope_key.size();
  for (const auto& part : parts) total += 8 + part.size();
  std::string framed;
  framed.reserve(total);
  auto feed = [&framed](std::string_view piece) {
    std::uint64_t n = piece.size();
    for (int shift = 56; shift >= 0; shift -= 8) framed.push_back(static_cast<char>((n >> shift) & 0xff));
    framed.append(piece);
  };
  feed(scope_key);
  for (const auto& part : parts) feed(part);
  const Sha256Digest digest = sha256(byte_view(framed));
  return base64url_encode(ByteView(digest.data(), digest.size()));
}

std::optional<std::string> wrap_upstream_turn_state(std::string_view scope, std::string_view value) {
  if (value.size() > kMaxTurnState) {
    log_drop("upstream", "oversized");
    return std::nullopt;
  }
  std::string envelope = std::string(kEnvelopePrefix) + std::string(scope) + "." + base64url_encode(byte_view(value));
  if (has_header_breaking_byte(envelope)) {
    log_drop("upstream", "invalid_header");
    return std::nullopt;
  }
  return envelope;
}

std::optional<std::string> unwrap_client_turn_state(std::string_view scope, const HttpHeaders& headers) {
  const auto header = headers.get("x-codex-turn-state");
  if (!header) return std::nullopt;
  const std::string_view value = *header;
  if (!is_header_text(value)) {
    log_drop("client", "invalid_header");
    return std::nullopt;
  }
  if (value.empty()) {
    log_drop("client", "invalid_envelope");
    return std::nullopt;
  }
  if (value.size() > scope.size() + kEnvelopeOverhead) {
    log_drop("client", "oversized");
    return std::nullopt;
  }
  if (value.size() <= 9 || !value.starts_with(kEnvelopePrefix) ||
      value.find('.', kEnvelopePrefix.size()) == std::string_view::npos) {
    log_drop("client", "invalid_envelope");
    return std::nullopt;
  }
  const std::string_view rest = value.substr(kEnvelopePrefix.size());
  const auto dot = rest.find('.');
  if (rest.substr(0, dot) != scope) {
    log_drop("client", "scope_changed");
    return std::nullopt;
  }
  auto decoded = base64url_decode(rest.substr(dot + 1), Base64Padding::forbidden);
  if (!decoded) {
    log_drop("client", "invalid_encoding");
    return std::nullopt;
  }
  if (decoded->size() > kMaxTurnState) {
    log_drop("client", "oversized");
    return std::nullopt;
  }
  std::string state(decoded->begin(), decoded->end());
  if (has_header_breaking_byte(state)) {
    log_drop("client", "invalid_header");
    return std::nullopt;
  }
  return state;
}

namespace {

// The body as it goes upstream, its model set already; with the adapter on, an on-device request is
// rewritten, and `compat` keeps the adapter's records of the rewrite.
std::string upstream_body_text(const RoutedRequest& decision, const nlohmann::ordered_json& body,
                               std::optional<llama_compat::CompatPreparation>& compat) {
  // The adapter switch is read by the first Responses request, whatever backend it goes to.
  const std::optional<llama_compat::CompatRules>& compat_rules = llama_compat::llama_compat_rules();
  if (compat_rules && decision.is_local()) {
    nlohmann::json adapted = plain(body);
    compat = llama_compat::prepare_compat_request(adapted, *compat_rules);
    return adapted.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  }
  std::string text;
  providers::append_json_text(text, body, nlohmann::json::error_handler_t::replace);
  return text;
}

// The same of a plain body, `model` to be set: its compact text with the model put in, unless the adapter
// rewrites it, which takes the tree.
std::string upstream_body_text(const RoutedRequest& decision, const PlainResponsesBody& body, const std::string& model,
                               std::optional<llama_compat::CompatPreparation>& compat) {
  const std::optional<llama_compat::CompatRules>& compat_rules = llama_compat::llama_compat_rules();
  if (compat_rules && decision.is_local()) {
    nlohmann::ordered_json tree = read_plain_ordered_json(body.compact).value_or(nlohmann::ordered_json::object());
    if (!model.empty()) tree["model"] = model;
    return upstream_body_text(decision, tree, compat);
  }
  return body.upstream_text(model);
}

Task<Result<HttpBodyStream>> unreachable_upstream(Error error) { co_return fail(std::move(error)); }

// The decided backend's answer head, or why there is none: the send's own task, with none of this step
// around it. `decision`, `turn_state` and `idle` are the caller's, which awaits this at once.
Task<Result<HttpBodyStream>> open_responses_upstream(const RoutedRequest& decision, std::string body_text, bool stream,
                                                     const std::optional<std::string>& turn_state,
                                                     const std::optional<StreamIdleLimits>& idle,
                                                     std::shared_ptr<providers::ChunkObserver> cloud_events) {
  const auto* managed = std::get_if<ProviderBackend>(&decision.backend);
  if (managed && !managed->managed) managed = nullptr;
  if (const auto* account = std::get_if<CodexBackend>(&decision.backend)) {
    return upstream_head(codex::send_codex_body(*account, std::move(body_text), stream, turn_state), idle);
  }
  if (managed) {
    return upstream_head(
        send_managed_responses(*managed, std::move(body_text), stream, turn_state, std::move(cloud_events)), idle);
  }
  Result<Upstream> prepared = prepare_upstream(decision, std::move(body_text));
  if (!prepared) return unreachable_upstream(std::move(prepared).error());
  HttpClientRequest& request = prepared->request;
  request.set_header("Content-Type", "application/json");
  if (stream) request.set_header("accept", "text/event-stream");
  if (turn_state) request.set_header("x-codex-turn-state", *turn_state);
  // The request waits for its head itself, with no time-out race around it.
  if (idle) request.head_wait = std::chrono::duration_cast<std::chrono::milliseconds>(idle->first.wait);
  // The client's open takes what it needs of the client: the task outlives this one's copy.
  return prepared->client.open(std::move(request));
}

// Only the maker cloud names the model it resolved to; for every other backend there is none.
std::optional<std::string> resolved_model(bool maker_cloud, const HttpHeaders& upstream) {
  if (!maker_cloud) return std::nullopt;
  auto header = upstream.get("x-tavrin-resolved-model");
  if (header && header->size() <= 200 && is_header_text(*header)) return std::string(*header);
  return std::nullopt;
}

// The caller's answer head from the backend's: its status and type (an event stream when it names none),
// and the headers passed on. `scope` is needed only when the backend sends a turn state.
HttpResponse responses_reply_head(int status, const HttpHeaders& upstream, std::string_view scope, bool maker_cloud) {
  HttpResponse reply;
  reply.status = status;
  const auto content_type = upstream.get("content-type");
  reply.headers.set("content-type", content_type && is_header_text(*content_type) ? std::string(*content_type)
                                                                                     : "text/event-stream");
  reply.headers.set("cache-control", "no-cache");
  if (auto state = upstream.get("x-codex-turn-state")) {
    if (auto wrapped = wrap_upstream_turn_state(scope, *state)) reply.headers.set("x-codex-turn-state", *wrapped);
  }
  for (std::string_view name : {"retry-after", "x-request-id", "x-tavrin-resolved-model", "x-tavrin-routing-version",
                                "x-tavrin-routing-reason"}) {
    if (name.starts_with("x-tavrin-") && !maker_cloud) continue;
    if (auto value = upstream.get(name)) reply.headers.set(std::string(name), std::string(*value));
  }
  return reply;
}

// What the relay reads of the backend's body. The on-device server's context overflow, with the adapter
// on, becomes the failed-response stream in its place (`reply` and `kept_type` then say so).
Task<UpstreamReader> responses_upstream_reader(Result<HttpBodyStream>& opened,
                                               const std::optional<llama_compat::CompatPreparation>& compat,
                                               bool event_stream, HttpResponse& reply,
                                               std::optional<std::string>& kept_type) {
  UpstreamReader reader;
  if (!opened) {
    reader = expired_upstream();
  } else if (compat && compat->rules.is_on(18) && compat->stream && reply.status == 400 && !event_stream) {
    // An overflow error is short: a longer body is no overflow and passes on as it came.
    BodyStart start = co_await read_body_start(*opened, providers::kMaxUpstreamErrorBody);
    if (start.whole) {
      if (auto events = llama_compat::context_overflow_events(start.bytes)) {
        // Said on the terminal as it happens, and kept in the log with the adapter's other lines.
        log_line(LogLevel::info, "", llama_compat::kOverflowLogLine, LogReach::everywhere);
        // The failed-response stream takes the upstream answer's place in the relay, which writes its
        // usage row like any other answer's.
        reply.status = 200;
        reply.headers.set("content-type", "text/event-stream");
        kept_type = "text/event-stream";
        reader = prefixed_upstream(llama_compat::sse_event_text(*events), empty_upstream());
      }
    }
    if (!reader) {
      reader = prefixed_upstream(std::move(start.bytes),
                                 start.whole ? empty_upstream() : upstream_reader(std::move(*opened)));
    }
  } else {
    reader = upstream_reader(std::move(*opened));
  }
  if (compat && event_stream) reader = llama_compat::wrap_llama_stream(std::move(reader), compat->tool_maps, compat->rules);
  co_return reader;
}

// A caller that asked for one JSON answer gets it whole, with its length, when the backend answers so:
// the relay runs over the held bytes at once (usage, rewrite, row) instead of chunk by chunk. With the
// adapter on (`adapted`), an answer that cannot be read is answered as a backend failure.
Task<HttpResponse> answer_held(HttpResponse reply, ResponsesRelaySetup setup, bool adapted) {
  HeldAnswer held = co_await hold_answer(setup.upstream, setup.idle, providers::kMaxUpstreamLine);
  if (adapted && held.failure) {
    reply.status = 502;
    reply.headers = HttpHeaders{};
    reply.headers.set("content-type", "application/json");
    reply.headers.set("cache-control", "no-cache");
    held.bytes = router_error_body("backend error: " + held.failure->what());
    held.failure.reset();
    held.whole = true;
    setup.content_type = "application/json";
    setup.whole_body_rewrite = {};
  }
  UpstreamReader rest = held.whole ? empty_upstream() : rest_of_held(held, std::move(setup.upstream));
  const bool whole = held.whole;
  setup.upstream = prefixed_upstream(std::move(held.bytes), std::move(rest));
  auto relay = std::make_shared<ResponsesStreamRelay>(std::move(setup));
  if (!whole) {
    reply.stream = responses_relay_body(std::move(relay));
    co_return reply;
  }
  for (;;) {
    Result<std::optional<std::string>> piece = co_await relay->next();
    if (!piece || !*piece) break;
    if (reply.body.empty()) {
      reply.body = std::move(**piece);
    } else {
      reply.body += **piece;
    }
  }
  co_return reply;
}

}  // namespace

namespace {

// The relay of either body: its tree (`tree`), or a plain body's text and members (`plain`).
Task<HttpResponse> serve_responses(const RoutedRequest& decision, MetricsSink sink, nlohmann::ordered_json* tree,
                                   const PlainResponsesBody* plain, const HttpHeaders& headers,
                                   std::optional<std::string> thread_id, std::shared_ptr<RoutedRequestTracker> tracker,
                                   RelayTimings timings) {
  const bool approval_review = decision.operation == "approval-review";
  const bool maker_cloud = decision.provider_id == kMakerCloudProviderId;
  const std::string model = model_to_send(decision.backend);

  // The scope's key is read from the body as it came; its digest is made only for a turn state that comes
  // in or goes out, which most requests carry neither of.
  const std::string scope_key =
      tree ? routing_scope_key(*tree, decision.provider_id) : plain_routing_scope_key(*plain, decision.provider_id);
  std::optional<std::string> scope;
  auto scope_text = [&scope, &scope_key, &decision]() -> std::string_view {
    if (!scope) scope = turn_scope_fingerprint(scope_key, backend_scope_parts(decision.backend));
    return *scope;
  };
  const std::optional<std::string> turn_state =
      headers.contains("x-codex-turn-state") ? unwrap_client_turn_state(scope_text(), headers) : std::nullopt;
  // The llama.cpp adapter's records of a request rewritten for the on-device server; none while no
  // request rewrite runs.
  std::optional<llama_compat::CompatPreparation> compat;

  // Only a body that is to carry the model must be an object; without one it goes as it came.
  if (tree && !model.empty()) {
    nlohmann::ordered_json& body = *tree;
    if (body.is_null()) body = nlohmann::ordered_json::object();
    if (!body.is_object()) co_return router_error_response(400, "The Responses request must be a JSON object.");
    body["model"] = model;
  }
  // Noted with the model the backend is sent: for the on-device server its request name.
  if (tracker) {
    tracker->route(decision.provider_id,
                   model.empty() ? std::nullopt : std::optional<std::string_view>(std::string_view(model)));
  }
  const bool stream = tree ? tree->contains("stream") && (*tree)["stream"] == true : plain->stream;
  std::string body_text =
      tree ? upstream_body_text(decision, *tree, compat) : upstream_body_text(decision, *plain, model, compat);
  const std::optional<StreamIdleLimits> idle = relay_idle_limits(decision.backend, timings);
  auto cloud_events = std::make_shared<providers::ChunkObserver>();
  Result<HttpBodyStream> opened =
      co_await open_responses_upstream(decision, std::move(body_text), stream, turn_state, idle, cloud_events);
  // The row's latency counts from the head, before an answer held whole is read.
  const auto head_at = decision.clock->monotonic_now();
  // No head within the idle limit: answered as a stream that fell silent before its first chunk.
  const bool silent_head = !opened && idle && is_idle_expiry(opened.error());
  if (!opened) {
    if (approval_review) fmt::print(stderr, "[approval-review] provider request failed\n");
    if (!silent_head) {
      if (tracker) tracker->stage("transport_error");
      co_return backend_failure_reply(decision.provider_id, "backend error: " + opened.error().what());
    }
  }

  const HttpHeaders upstream = opened ? opened->headers() : HttpHeaders{};
  const std::optional<std::string> resolved = resolved_model(maker_cloud, upstream);
  if (tracker && opened) {
    tracker->response(static_cast<std::uint16_t>(opened->status()), upstream,
                      resolved ? std::optional<std::string_view>(*resolved) : std::nullopt);
  }
  if (approval_review && opened) {
    // "requested" is the model the decision chose, not the routing target the caller named; "resolved" is
    // the model sent, unless the maker cloud names the one it used.
    const std::optional<std::string> shown =
        resolved ? resolved : (model.empty() ? std::nullopt : std::optional<std::string>(model));
    print_stderr_line(fmt::format("[approval-review] provider={} requested={} resolved={} status={}", decision.provider_id,
                                  decision.model, shown ? fmt::format("Some(\"{}\")", *shown) : std::string("None"),
                                  opened->status()));
  }

  HttpResponse reply = responses_reply_head(opened ? opened->status() : 200, upstream,
                                            upstream.contains("x-codex-turn-state") ? scope_text() : std::string_view(),
                                            maker_cloud);
  const auto content_type = upstream.get("content-type");
  const bool event_stream = content_type && is_header_text(*content_type) && content_type->starts_with("text/event-stream");
  std::optional<std::string> kept_type;
  if (content_type) kept_type = std::string(*content_type);
  // Only the on-device server's overflow, with the adapter on, is read before the relay; any other answer
  // goes to the relay as it is, with no task to make its reader.
  UpstreamReader reader;
  if (compat) {
    reader = co_await responses_upstream_reader(opened, compat, event_stream, reply, kept_type);
  } else {
    reader = opened ? upstream_reader(std::move(*opened)) : expired_upstream();
  }
  if (const auto* provider = std::get_if<ProviderBackend>(&decision.backend);
      provider && !provider->api_key.empty() && reply.status >= 400) {
    // Some providers quote the key they refused in their error, which the agent runtime would show and keep.
    reader = redacting_upstream(std::move(reader), provider->api_key);
  }

  RequestMetrics row = prefill_request_metrics(decision, decision.operation, std::move(thread_id));
  if (maker_cloud && resolved) row.resolved_model = resolved;
  // No head came: the caller was told an event stream, whose body the timeout then cuts.
  if (!opened) kept_type = "text/event-stream";
  ResponsesRelaySetup setup{.metrics = std::move(row),
                            .sink = std::move(sink),
                            .upstream = std::move(reader),
                            .content_type = std::move(kept_type),
                            .idle = idle,
                            .tracker = std::move(tracker),
                            .cloud_events = std::move(*cloud_events),
                            .clock = decision.clock,
                            .started_at = head_at,
                            .end_hold = timings.end_hold};
  if (compat && decision.is_local() && !compat->tool_maps.empty()) {
    // The on-device server answered with its flat tool names: hand the caller its own tools' calls.
    setup.whole_body_rewrite = [maps = compat->tool_maps, rules = compat->rules](std::string_view whole) {
      return llama_compat::restore_local_reply(whole, maps, rules);
    };
  }
  // Read whole before it is answered: a non-streamed answer, and with the adapter on, the on-device
  // server's answer that is no event stream, streamed request or not.
  if (opened && !event_stream && (!stream || compat)) {
    co_return co_await answer_held(std::move(reply), std::move(setup), compat.has_value());
  }
  auto relay = std::make_shared<ResponsesStreamRelay>(std::move(setup));
  // What the upstream sent with its head leaves with the caller's head, in one write; a stream that ended
  // there is the whole body, which then goes with its length and its end in that same write.
  reply.body = relay->take_at_hand();
  if (relay->ended_by_event()) reply.body += co_await relay->hold_for_end();
  if (relay->ends_at_hand()) {
    Result<std::optional<std::string>> rest = co_await relay->next();
    if (rest && *rest) reply.body += **rest;
    co_return reply;
  }
  reply.stream = responses_relay_body(std::move(relay));
  co_return reply;
}

}  // namespace

Task<HttpResponse> serve_routed_responses(const RoutedRequest& decision, MetricsSink sink,
                                          nlohmann::ordered_json&& body, const HttpHeaders& headers,
                                          std::optional<std::string> thread_id,
                                          std::shared_ptr<RoutedRequestTracker> tracker, RelayTimings timings) {
  return serve_responses(decision, std::move(sink), &body, nullptr, headers, std::move(thread_id), std::move(tracker),
                         timings);
}

Task<HttpResponse> serve_routed_responses(const RoutedRequest& decision, MetricsSink sink,
                                          const PlainResponsesBody& body, const HttpHeaders& headers,
                                          std::optional<std::string> thread_id,
                                          std::shared_ptr<RoutedRequestTracker> tracker, RelayTimings timings) {
  return serve_responses(decision, std::move(sink), nullptr, &body, headers, std::move(thread_id), std::move(tracker),
                         timings);
}

}  // namespace tavrin::models::routing

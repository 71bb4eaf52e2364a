#include "fakes/fake_cloud_account.hpp"

#include <chrono>
#include <ctime>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "core/crypto.hpp"
#include "core/encoding.hpp"
#include "core/http_client.hpp"
#include "core/ids.hpp"
#include "fakes/scripted_responses.hpp"

namespace tavrin::test {

namespace {

using nlohmann::json;
namespace net = boost::asio;

constexpr std::uint64_t kTokenLifetimeSecs = 900;  // the most the program accepts

struct Session {
  SessionAnswer tokens;
  std::string revocation_handle;
  std::string jkt;  // the thumbprint of the key that signed in
  std::string device_label;
  std::string platform;
  std::string last_active_at;
};

std::string b64url_sha256(std::string_view text) {
  const auto digest = sha256(byte_view(text));
  return base64url_encode(ByteView(digest.data(), digest.size()));
}

std::string fresh_secret() {
  auto bytes = random_bytes(32);
  if (!bytes) throw std::runtime_error("no randomness: " + bytes.error().what());
  return base64url_encode(ByteView(bytes->data(), bytes->size()));
}

std::uint64_t unix_now() {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count());
}

std::string utc_now_text() {
  const std::time_t now = std::time(nullptr);
  std::tm parts{};
  gmtime_r(&now, &parts);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &parts);
  return text;
}

// New tokens for a session, the old ones no longer accepted.
void issue_tokens(Session& session) {
  session.tokens.access_token = fresh_secret();
  session.tokens.refresh_token = fresh_secret();
  session.tokens.expires_in = kTokenLifetimeSecs;
  session.tokens.expires_at = unix_now() + kTokenLifetimeSecs;
  session.last_active_at = utc_now_text();
}

FakeReply json_reply(int status, const json& body, std::vector<std::pair<std::string, std::string>> headers = {}) {
  headers.emplace_back("Content-Type", "application/json");
  return {.status = status, .headers = std::move(headers), .body = body.dump()};
}

FakeReply error_reply(int status, const std::string& message) {
  return json_reply(status, {{"error", {{"message", message}, {"type", "invalid_request_error"}}}});
}

std::string chat_chunk(const std::string& model, json delta, json finish) {
  json chunk = {{"id", "chatcmpl-stand-in"}, {"object", "chat.completion.chunk"}, {"created", unix_now()}, {"model", model},
                {"choices", json::array({{{"index", 0}, {"delta", std::move(delta)}, {"finish_reason", std::move(finish)}}})}};
  return "data: " + chunk.dump() + "\n\n";
}

// The fixed answer in the shape the request asked for.
FakeReply fixed_answer(bool responses, bool stream, const std::string& model) {
  const std::vector<std::pair<std::string, std::string>> resolved = {{"x-tavrin-resolved-model", "stand-in/fixed"}};
  if (responses && stream) {
    FakeReply reply = ScriptedResponses::text(std::vector<std::string>{"Hello from", " the Tavrin cloud stand-in."});
    reply.headers.insert(reply.headers.end(), resolved.begin(), resolved.end());
    return reply;
  }
  if (responses) {
    return json_reply(
        200,
        {{"id", "resp_stand_in"}, {"object", "response"}, {"status", "completed"}, {"model", model},
         {"output", json::array({{{"type", "message"}, {"id", "msg_stand_in"}, {"role", "assistant"},
                                  {"content", json::array({{{"type", "output_text"}, {"text", kStandInAnswer}}})}}})},
         {"usage", {{"input_tokens", 5}, {"output_tokens", 7}, {"total_tokens", 12}}}},
        resolved);
  }
  if (stream) {
    FakeReply reply{.status = 200, .headers = resolved};
    reply.headers.emplace_back("Content-Type", "text/event-stream");
    reply.chunks = {chat_chunk(model, {{"role", "assistant"}, {"content", "Hello from"}}, nullptr),
                    chat_chunk(model, {{"content", " the Tavrin cloud stand-in."}}, nullptr),
                    chat_chunk(model, json::object(), "stop"),
                    "data: " + json{{"choices", json::array()}, {"usage", {{"prompt_tokens", 5}, {"completion_tokens", 7}}}}.dump() +
                        "\n\n",
                    "data: [DONE]\n\n"};
    return reply;
  }
  return json_reply(200,
                    {{"id", "chatcmpl-stand-in"}, {"object", "chat.completion"}, {"created", unix_now()}, {"model", model},
                     {"choices", json::array({{{"index", 0},
                                               {"message", {{"role", "assistant"}, {"content", kStandInAnswer}}},
                                               {"finish_reason", "stop"}}})},
                     {"usage", {{"prompt_tokens", 5}, {"completion_tokens", 7}, {"total_tokens", 12}}}},
                    resolved);
}

}  // namespace

struct FakeCloudAccount::State {
  // Constant after construction.
  std::string base_url;
  std::optional<std::string> relay_base_url;
  std::optional<HttpClient> relay_client;
  json tool_answers = json::object();
  json required_calls = json::array();  // the "required" entry: calls of any tool, in turn

  std::mutex mutex;
  std::vector<Session> sessions;  // guarded by mutex
  std::map<std::string, std::size_t> answers_given;  // guarded by mutex
  std::size_t required_given = 0;                    // guarded by mutex
  // Feedback reports by submission id: the body received and the report id answered; guarded by mutex.
  std::map<std::string, std::pair<std::string, std::string>> feedback;

  // The session whose access token the call carries, once its proof checks out; else the refusal.
  // Called with mutex held.
  std::variant<Session*, FakeReply> admit(const RecordedRequest& request) {
    const std::string authorization = request.header("Authorization").value_or("");
    if (!authorization.starts_with("DPoP ")) return FakeMakerApi::challenge("invalid_token");
    const std::string token = authorization.substr(5);
    Session* session = nullptr;
    for (auto& candidate : sessions) {
      if (candidate.tokens.access_token == token) session = &candidate;
    }
    if (session == nullptr) return FakeMakerApi::challenge("session_expired");
    const CheckedProof proof = check_dpop_proof(request.header("DPoP").value_or(""));
    const bool proof_ok = proof.signature_valid && proof_key_thumbprint(proof) == session->jkt &&
                          proof.claims.value("htm", "") == request.method &&
                          proof.claims.value("htu", "") == base_url + request.path &&
                          proof.claims.value("ath", "") == b64url_sha256(token);
    if (!proof_ok) return FakeMakerApi::challenge("invalid_dpop_proof");
    session->last_active_at = utc_now_text();
    return session;
  }
};

namespace {

using State = FakeCloudAccount::State;

constexpr std::size_t kMaxFeedbackBytes = 2 * 1024 * 1024;

// A report is kept by its submission id: the same report again gets the same receipt, another report
// under that id a 409. The cloud's own checks are its business; this one reads only what it keys on.
FakeReply serve_feedback(State& state, const RecordedRequest& request) {
  if (request.body.size() > kMaxFeedbackBytes) return error_reply(413, "The feedback report is too large");
  const json report = json::parse(request.body, nullptr, false);
  const bool readable = report.is_object() && report.value("schema_version", json()) == 1 &&
                        report.contains("submission_id") && report["submission_id"].is_string() &&
                        is_uuid_v4(report["submission_id"].get<std::string>()) && report.contains("description") &&
                        report["description"].is_string() && report.contains("diagnostics") &&
                        report["diagnostics"].is_object();
  if (!readable || !request.header("Content-Type").value_or("").starts_with("application/json")) {
    return error_reply(400, "The feedback report does not read");
  }
  const std::string id = report["submission_id"].get<std::string>();
  if (auto known = state.feedback.find(id); known != state.feedback.end()) {
    if (known->second.first != request.body) return error_reply(409, "Another report was sent with this submission id");
    return FakeMakerApi::receipt_reply(200, known->second.second);
  }
  const std::string report_id = new_uuid_v4();
  state.feedback.emplace(id, std::make_pair(request.body, report_id));
  return FakeMakerApi::receipt_reply(202, report_id);
}

// The upstream's answer as it comes, its status and content type kept.
net::awaitable<FakeReply> relay_call(std::shared_ptr<State> state, RecordedRequest request, bool responses) {
  HttpClientRequest upstream("POST", *state->relay_base_url + (responses ? "/responses" : "/chat/completions"));
  upstream.set_header("Content-Type", "application/json");
  if (auto accept = request.header("accept")) upstream.set_header("accept", *accept);
  upstream.body = std::move(request.body);
  upstream.timeout = std::chrono::hours(1);
  auto opened = co_await state->relay_client->open(std::move(upstream));
  if (!opened) co_return error_reply(502, "The relay target did not answer: " + opened.error().what());
  FakeReply reply{.status = opened->status(), .headers = {{"x-tavrin-resolved-model", "stand-in/relay"}}};
  if (auto type = opened->headers().get("content-type")) reply.headers.emplace_back("Content-Type", std::string(*type));
  auto body = std::make_shared<HttpBodyStream>(std::move(*opened));
  reply.stream = [body](HttpStreamWriter& writer) -> net::awaitable<Status> {
    for (;;) {
      Result<std::optional<std::string>> piece = co_await body->next();
      if (!piece) co_return std::unexpected(std::move(piece).error());
      if (!*piece) co_return Status{};
      if (Status written = co_await writer.write(**piece); !written) co_return written;
    }
  };
  co_return reply;
}

// An argument written {"indexOfLine": "<text>"} becomes the index of that element list line (-1 when the
// list has none).
json resolve_line_indices(json arguments, const json& body) {
  if (!arguments.is_object()) return arguments;
  for (auto& [name, value] : arguments.items()) {
    if (value.is_object() && value.size() == 1 && value.contains("indexOfLine") && value["indexOfLine"].is_string()) {
      value = indexed_line_number(body, value["indexOfLine"].get<std::string>()).value_or(-1);
    }
  }
  return arguments;
}

// The tool the request forces, or under "required" the first offered tool with answers; none else.
std::optional<std::string> answered_tool(const State& state, const json& body) {
  auto choice = body.find("tool_choice");
  if (choice == body.end()) return std::nullopt;
  if (choice->is_object()) {
    auto function = choice->find("function");
    if (function == choice->end() || !function->is_object()) return std::nullopt;
    const std::string name = function->value("name", "");
    if (state.tool_answers.contains(name)) return name;
    return std::nullopt;
  }
  if (!choice->is_string() || *choice != "required") return std::nullopt;
  auto tools = body.find("tools");
  if (tools == body.end() || !tools->is_array()) return std::nullopt;
  for (const json& tool : *tools) {
    if (!tool.is_object() || !tool.contains("function") || !tool["function"].is_object()) continue;
    const std::string name = tool["function"].value("name", "");
    if (state.tool_answers.contains(name)) return name;
  }
  return std::nullopt;
}

FakeReply tool_call_answer(const std::string& model, const std::string& tool, const json& arguments, bool stream,
                           std::size_t serial) {
  const std::vector<std::pair<std::string, std::string>> resolved = {{"x-tavrin-resolved-model", "stand-in/tools"}};
  const json call = {{"id", "call_stand_in_" + std::to_string(serial)},
                     {"type", "function"},
                     {"function", {{"name", tool}, {"arguments", arguments.dump()}}}};
  if (stream) {
    FakeReply reply{.status = 200, .headers = resolved};
    reply.headers.emplace_back("Content-Type", "text/event-stream");
    json streamed = call;
    streamed["index"] = 0;
    reply.chunks = {chat_chunk(model, {{"role", "assistant"}, {"tool_calls", json::array({streamed})}}, nullptr),
                    chat_chunk(model, json::object(), "tool_calls"), "data: [DONE]\n\n"};
    return reply;
  }
  return json_reply(200,
                    {{"id", "chatcmpl-stand-in"}, {"object", "chat.completion"}, {"created", unix_now()}, {"model", model},
                     {"choices", json::array({{{"index", 0},
                                               {"message", {{"role", "assistant"}, {"content", nullptr},
                                                            {"tool_calls", json::array({call})}}},
                                               {"finish_reason", "tool_calls"}}})},
                     {"usage", {{"prompt_tokens", 5}, {"completion_tokens", 7}, {"total_tokens", 12}}}},
                    resolved);
}

// A chat completion asking for a JSON object, answered with `content` as the message's text.
FakeReply json_content_answer(const std::string& model, const std::string& content, bool stream) {
  const std::vector<std::pair<std::string, std::string>> resolved = {{"x-tavrin-resolved-model", "stand-in/json"}};
  if (stream) {
    FakeReply reply{.status = 200, .headers = resolved};
    reply.headers.emplace_back("Content-Type", "text/event-stream");
    reply.chunks = {chat_chunk(model, {{"role", "assistant"}, {"content", content}}, nullptr),
                    chat_chunk(model, json::object(), "stop"), "data: [DONE]\n\n"};
    return reply;
  }
  return json_reply(200,
                    {{"id", "chatcmpl-stand-in"}, {"object", "chat.completion"}, {"created", unix_now()}, {"model", model},
                     {"choices", json::array({{{"index", 0},
                                               {"message", {{"role", "assistant"}, {"content", content}}},
                                               {"finish_reason", "stop"}}})},
                     {"usage", {{"prompt_tokens", 5}, {"completion_tokens", 7}, {"total_tokens", 12}}}},
                    resolved);
}

bool asks_for_json_object(const json& body) {
  auto format = body.find("response_format");
  return format != body.end() && format->is_object() && format->value("type", "") == "json_object";
}

// The next of the scripted answers under `key`, the last again once they are spent.
json next_answer(State& state, const std::string& key) {
  const json& answers = state.tool_answers[key];
  std::size_t given = 0;
  {
    std::lock_guard lock(state.mutex);
    given = state.answers_given[key]++;
  }
  return answers.empty() ? json::object() : answers[std::min(given, answers.size() - 1)];
}

net::awaitable<FakeReply> serve_proxy(std::shared_ptr<State> state, RecordedRequest request) {
  {
    std::lock_guard lock(state->mutex);
    auto admitted = state->admit(request);
    if (auto* refusal = std::get_if<FakeReply>(&admitted)) co_return std::move(*refusal);
  }
  const json body = json::parse(request.body, nullptr, false);
  if (!body.is_object()) co_return error_reply(400, "The request body must be a JSON object.");
  const bool responses = request.path.ends_with("/responses");
  if (state->relay_base_url) co_return co_await relay_call(state, std::move(request), responses);
  const bool stream = body.contains("stream") && body["stream"] == true;
  const std::string model = body.contains("model") && body["model"].is_string() ? body["model"].get<std::string>() : "auto";
  if (!responses) {
    const auto choice = body.find("tool_choice");
    const bool required = choice != body.end() && choice->is_string() && *choice == "required";
    if (const json& calls = state->required_calls; required && !calls.empty()) {
      std::size_t given = 0;
      {
        std::lock_guard lock(state->mutex);
        given = state->required_given++;
      }
      const json& call = calls[std::min(given, calls.size() - 1)];
      co_return tool_call_answer(model, call["name"].get<std::string>(),
                                 resolve_line_indices(call.value("arguments", json::object()), body), stream, given);
    }
    if (auto tool = answered_tool(*state, body)) {
      std::size_t given = 0;
      {
        std::lock_guard lock(state->mutex);
        given = state->answers_given[*tool];
      }
      const json arguments = next_answer(*state, *tool);
      co_return tool_call_answer(model, *tool, resolve_line_indices(arguments, body), stream, given);
    }
    if (asks_for_json_object(body) && state->tool_answers.contains("json_object")) {
      co_return json_content_answer(model, next_answer(*state, "json_object").dump(), stream);
    }
  }
  co_return fixed_answer(responses, stream, model);
}

json session_list(const std::vector<Session>& sessions, const Session& current) {
  json list = json::array();
  for (const Session& session : sessions) {
    list.push_back({{"session_id", session.tokens.session_id},
                    {"device_label", session.device_label},
                    {"platform", session.platform},
                    {"last_active_at", session.last_active_at},
                    {"current", &session == &current}});
  }
  return {{"sessions", std::move(list)}};
}

}  // namespace

std::optional<std::int64_t> indexed_line_number(const json& body, std::string_view text) {
  auto messages = body.find("messages");
  if (messages == body.end() || !messages->is_array()) return std::nullopt;
  for (auto m = messages->rbegin(); m != messages->rend(); ++m) {
    if (!m->is_object() || m->value("role", "") != "user" || !(*m)["content"].is_string()) continue;
    std::istringstream lines((*m)["content"].get<std::string>());
    for (std::string line; std::getline(lines, line);) {
      const std::size_t open = line.find_first_not_of(' ');
      if (open == std::string::npos || line[open] != '[') continue;
      const std::size_t close = line.find("] ", open);
      if (close == std::string::npos || line.compare(close + 2, text.size(), text) != 0) continue;
      const std::string digits = line.substr(open + 1, close - open - 1);
      if (digits.empty() || digits.size() > 9 || digits.find_first_not_of("0123456789") != std::string::npos) continue;
      return std::stoll(digits);
    }
    return std::nullopt;
  }
  return std::nullopt;
}

Status check_loopback_relay(std::string_view url) {
  const std::string refused = "The relay must be an http or https URL on this machine (127.0.0.1, localhost or [::1])";
  std::string_view rest;
  if (url.starts_with("http://")) {
    rest = url.substr(7);
  } else if (url.starts_with("https://")) {
    rest = url.substr(8);
  } else {
    return fail(refused + ", not " + std::string(url));
  }
  std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  if (authority.find('@') != std::string_view::npos) return fail(refused + ", not " + std::string(url));
  std::string_view host = authority.starts_with("[") ? authority.substr(0, authority.find(']') + 1)
                                                     : authority.substr(0, authority.find(':'));
  const bool loopback = host == "localhost" || host == "[::1]" ||
                        (host.starts_with("127.") && host.find_first_not_of("0123456789.") == std::string_view::npos);
  if (!loopback) return fail(refused + ", not " + std::string(url));
  return {};
}

FakeCloudAccount::FakeCloudAccount(FakeMakerApi& api, FakeSignInCloud& sign_in, FakeCloudAccountOptions options)
    : state_(std::make_shared<State>()) {
  state_->base_url = api.base_url();
  if (options.relay_base_url) {
    if (Status allowed = check_loopback_relay(*options.relay_base_url); !allowed) {
      throw std::invalid_argument(allowed.error().what());
    }
    std::string base = *options.relay_base_url;
    while (base.ends_with('/')) base.pop_back();
    state_->relay_base_url = std::move(base);
    auto client = HttpClient::create({.proxy = ProxyMode::none});
    if (!client) throw std::runtime_error(client.error().what());
    state_->relay_client = std::move(*client);
  }

  if (options.tool_answers_json) {
    json answers = json::parse(*options.tool_answers_json, nullptr, false);
    if (!answers.is_object()) throw std::invalid_argument("The tool answers must be a JSON object of arrays");
    for (auto& [name, list] : answers.items()) {
      if (!list.is_array()) throw std::invalid_argument("The tool answers of " + name + " must be an array");
    }
    if (answers.contains("required")) {
      for (const json& call : answers["required"]) {
        if (!call.is_object() || !call.contains("name") || !call["name"].is_string()) {
          throw std::invalid_argument("Each \"required\" answer must be an object with a tool name");
        }
      }
      state_->required_calls = answers["required"];
      answers.erase("required");
    }
    state_->tool_answers = std::move(answers);
  }
  sign_in.serve_sign_in_page();
  sign_in.respond_exchange([state = state_](const SignInExchange& exchange) {
    Session session;
    session.tokens.session_id = new_uuid_v4();
    session.tokens.user_id = kSignInUserId;
    session.revocation_handle = fresh_secret();
    session.jkt = proof_key_thumbprint(exchange.proof);
    session.device_label = exchange.body.value("device_label", "");
    session.platform = exchange.body.value("platform", "");
    issue_tokens(session);
    std::lock_guard lock(state->mutex);
    state->sessions.push_back(session);
    return FakeSignInCloud::sign_in_reply(session.tokens, kSignInUserId, session.revocation_handle);
  });
  api.respond_refresh([state = state_](const RefreshCall& call, std::size_t) {
    std::lock_guard lock(state->mutex);
    for (Session& session : state->sessions) {
      if (session.tokens.refresh_token != call.refresh_token) continue;
      const bool proof_ok = call.proof.signature_valid && proof_key_thumbprint(call.proof) == session.jkt &&
                            call.proof.claims.value("htm", "") == "POST" &&
                            call.proof.claims.value("htu", "") == state->base_url + "/auth/v2/refresh";
      if (!proof_ok) return FakeMakerApi::challenge("invalid_dpop_proof");
      issue_tokens(session);
      return FakeMakerApi::tokens_reply(session.tokens);
    }
    return FakeMakerApi::challenge("invalid_grant");
  });

  FakeHttpServer& server = api.server();
  // The program's reachability checks look at the origin itself.
  server.on("GET", "/", FakeReply{.status = 200, .headers = {{"Content-Type", "text/plain"}}, .body = "Tavrin cloud stand-in\n"});
  server.on("HEAD", "/", FakeReply{.status = 200});
  server.on("POST", "/auth/v2/logout", [state = state_](const RecordedRequest& request) {
    const json body = json::parse(request.body, nullptr, false);
    const std::string handle = body.is_object() ? body.value("revocation_handle", "") : "";
    std::lock_guard lock(state->mutex);
    std::erase_if(state->sessions, [&](const Session& s) { return !handle.empty() && s.revocation_handle == handle; });
    return FakeReply{.status = 204};
  });
  server.on("GET", "/auth/v2/sessions", [state = state_](const RecordedRequest& request) {
    std::lock_guard lock(state->mutex);
    auto admitted = state->admit(request);
    if (auto* refusal = std::get_if<FakeReply>(&admitted)) return std::move(*refusal);
    return json_reply(200, session_list(state->sessions, *std::get<Session*>(admitted)));
  });
  auto revoke = [state = state_](const RecordedRequest& request) {
    std::lock_guard lock(state->mutex);
    auto admitted = state->admit(request);
    if (auto* refusal = std::get_if<FakeReply>(&admitted)) return std::move(*refusal);
    constexpr std::string_view kPrefix = "/auth/v2/sessions/";
    if (!request.path.starts_with(kPrefix)) {
      state->sessions.clear();
      return FakeReply{.status = 204};
    }
    const std::string id = request.path.substr(kPrefix.size());
    const auto removed = std::erase_if(state->sessions, [&](const Session& s) { return s.tokens.session_id == id; });
    return removed > 0 ? FakeReply{.status = 204} : error_reply(404, "No such session");
  };
  server.on("DELETE", "/auth/v2/sessions", revoke);
  server.on("DELETE", "/auth/v2/sessions/:id", revoke);
  server.on("GET", "/v1/openrouter/catalog", [state = state_](const RecordedRequest& request) {
    std::lock_guard lock(state->mutex);
    auto admitted = state->admit(request);
    if (auto* refusal = std::get_if<FakeReply>(&admitted)) return std::move(*refusal);
    return FakeMakerApi::catalog_reply({"stand-in"});
  });
  server.on("POST", "/v1/feedback", [state = state_](const RecordedRequest& request) {
    std::lock_guard lock(state->mutex);
    auto admitted = state->admit(request);
    if (auto* refusal = std::get_if<FakeReply>(&admitted)) return std::move(*refusal);
    return serve_feedback(*state, request);
  });
  for (const char* path : {"/v1/openrouter/responses", "/v1/openrouter/chat/completions"}) {
    server.on_async("POST", path, [state = state_](RecordedRequest request) { return serve_proxy(state, std::move(request)); });
  }
}

}  // namespace tavrin::test

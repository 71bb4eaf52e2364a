#include "fakes/fake_sign_in_cloud.hpp"

#include "core/crypto.hpp"
#include "core/encoding.hpp"

namespace tavrin::test {

namespace {

std::string b64url_sha256(std::string_view text) {
  const auto digest = sha256(byte_view(text));
  return base64url_encode(ByteView(digest.data(), digest.size()));
}

std::vector<std::pair<std::string, std::string>> query_of(const std::string& url) {
  const std::size_t q = url.find('?');
  if (q == std::string::npos) return {};
  auto fields = form_decode_fields(std::string_view(url).substr(q + 1));
  return fields ? *fields : std::vector<std::pair<std::string, std::string>>{};
}

std::string field(const std::vector<std::pair<std::string, std::string>>& fields, std::string_view name) {
  for (const auto& [k, v] : fields) {
    if (k == name) return v;
  }
  return "";
}

// "google" of ".../auth/v2/google/desktop".
std::string provider_of(const std::string& path) {
  std::string provider = path.substr(0, path.rfind('/'));
  return provider.substr(provider.rfind('/') + 1);
}

FakeReply text_reply(int status, std::string text) {
  return {.status = status, .headers = {{"Content-Type", "text/plain; charset=utf-8"}}, .body = std::move(text)};
}

FakeReply take_turn(std::vector<FakeReply>& replies, std::size_t& next, FakeReply fallback) {
  if (replies.empty()) return fallback;
  FakeReply reply = replies[std::min(next, replies.size() - 1)];
  ++next;
  return reply;
}

}  // namespace

FakeSignInCloud::FakeSignInCloud(FakeMakerApi& api)
    : state_(std::make_shared<State>()), api_(&api), base_url_(api.base_url()) {
  const std::string base = base_url_;
  api.server().on("POST", "/auth/v2/:provider/exchange", [state = state_, base](const RecordedRequest& request) {
    SignInExchange call;
    call.provider = request.path.substr(std::string("/auth/v2/").size());
    call.provider = call.provider.substr(0, call.provider.find('/'));
    try {
      call.body = nlohmann::json::parse(request.body);
    } catch (const std::exception&) {
    }
    if (auto proof = request.header("DPoP")) call.proof = check_dpop_proof(*proof);
    std::lock_guard lock(state->mutex);
    const std::string code = call.body.value("code", "");
    for (const auto& [known, attempt] : state->attempts) {
      if (known != code) continue;
      call.pkce_ok = b64url_sha256(call.body.value("code_verifier", "")) == attempt.challenge;
      call.key_bound = call.proof.well_formed && proof_key_thumbprint(call.proof) == attempt.jkt;
    }
    call.target_ok = call.proof.claims.value("htm", "") == "POST" &&
                     call.proof.claims.value("htu", "") == base + "/auth/v2/" + call.provider + "/exchange";
    const bool accepted = call.pkce_ok && call.key_bound && call.target_ok && call.proof.signature_valid;
    state->exchanges.push_back(call);
    if (!accepted) return FakeMakerApi::challenge("invalid_dpop_proof");
    if (state->exchange_responder) return state->exchange_responder(call);
    return take_turn(state->exchange_replies, state->next_exchange, sign_in_reply());
  });
  api.server().on("POST", "/auth/v2/logout", [state = state_](const RecordedRequest& request) {
    std::lock_guard lock(state->mutex);
    try {
      state->logout_handles.push_back(nlohmann::json::parse(request.body).at("revocation_handle").get<std::string>());
    } catch (const std::exception&) {
      state->logout_handles.push_back("");
    }
    return take_turn(state->logout_replies, state->next_logout, FakeReply{.status = 204});
  });
}

std::string FakeSignInCloud::play_browser(const std::string& authorization_url, const std::string& code,
                                          const std::optional<std::string>& error, bool analytics_consent) {
  const std::string path = authorization_url.substr(0, authorization_url.find('?'));
  return remember_attempt(*state_, provider_of(path), query_of(authorization_url), code, error, analytics_consent);
}

std::string FakeSignInCloud::remember_attempt(State& state, const std::string& provider,
                                              const std::vector<std::pair<std::string, std::string>>& fields,
                                              const std::string& code, const std::optional<std::string>& error,
                                              bool analytics_consent) {
  {
    std::lock_guard lock(state.mutex);
    state.attempts.emplace_back(code, Attempt{field(fields, "code_challenge"), field(fields, "dpop_jkt")});
  }
  std::vector<std::pair<std::string, std::string>> link = {{"state", field(fields, "state")}, {"provider", provider}};
  if (error) {
    link.emplace_back("error", *error);
  } else {
    link.emplace_back("code", code);
  }
  if (analytics_consent) link.emplace_back("analytics_consent", "true");
  return "ai.tavrin://oauth/callback?" + form_encode(link);
}

void FakeSignInCloud::serve_sign_in_page() {
  api_->server().on("GET", "/auth/v2/:provider/desktop", [state = state_](const RecordedRequest& request) {
    const auto fields = query_of(request.target);
    for (const char* name : {"dpop_jkt", "state", "code_challenge", "code_challenge_method"}) {
      if (field(fields, name).empty()) return text_reply(400, std::string("Missing parameter: ") + name + "\n");
    }
    if (field(fields, "code_challenge_method") != "S256") return text_reply(400, "code_challenge_method must be S256\n");
    auto code = random_bytes(24);
    if (!code) return text_reply(500, "No code could be made: " + code.error().what() + "\n");
    const std::string link = remember_attempt(*state, provider_of(request.path), fields,
                                              base64url_encode(ByteView(code->data(), code->size())), std::nullopt,
                                              field(fields, "analytics_consent") == "true");
    FakeReply reply = text_reply(302, "Signed in as ada@example.com. Hand this link to Tavrin (Tavrin '<link>'):\n" +
                                          link + "\n");
    reply.headers.emplace_back("Location", link);
    return reply;
  });
}

void FakeSignInCloud::respond_exchange(std::function<FakeReply(const SignInExchange&)> responder) {
  std::lock_guard lock(state_->mutex);
  state_->exchange_responder = std::move(responder);
}

void FakeSignInCloud::script_exchange(std::vector<FakeReply> replies) {
  std::lock_guard lock(state_->mutex);
  state_->exchange_replies = std::move(replies);
  state_->next_exchange = 0;
}

FakeReply FakeSignInCloud::sign_in_reply(const SessionAnswer& answer, const std::string& user_id,
                                         const std::optional<std::string>& revocation_handle) {
  nlohmann::ordered_json body = nlohmann::ordered_json::object();
  body["user"] = {{"id", user_id}, {"email", "ada@example.com"}, {"name", "Ada"}, {"provider", "google"}};
  put_session_fields(body, answer);
  body["revocation_handle"] = revocation_handle ? nlohmann::ordered_json(*revocation_handle) : nlohmann::ordered_json(nullptr);
  return {.status = 200, .headers = {{"Content-Type", "application/json"}}, .body = body.dump()};
}

std::vector<SignInExchange> FakeSignInCloud::exchanges() const {
  std::lock_guard lock(state_->mutex);
  return state_->exchanges;
}

void FakeSignInCloud::script_logout(std::vector<FakeReply> replies) {
  std::lock_guard lock(state_->mutex);
  state_->logout_replies = std::move(replies);
  state_->next_logout = 0;
}

std::vector<std::string> FakeSignInCloud::logout_handles() const {
  std::lock_guard lock(state_->mutex);
  return state_->logout_handles;
}

}  // namespace tavrin::test

#include "fakes/fake_maker_api.hpp"

#include "core/crypto.hpp"
#include "core/encoding.hpp"

namespace tavrin::test {

namespace {

std::optional<std::string> decode_segment(std::string_view segment) {
  auto bytes = base64url_decode(segment, Base64Padding::forbidden);
  if (!bytes) return std::nullopt;
  return std::string(bytes->begin(), bytes->end());
}

}  // namespace

CheckedProof check_dpop_proof(std::string_view proof) {
  CheckedProof out;
  const std::size_t first = proof.find('.');
  const std::size_t second = first == std::string_view::npos ? first : proof.find('.', first + 1);
  if (second == std::string_view::npos) return out;
  auto header = decode_segment(proof.substr(0, first));
  auto claims = decode_segment(proof.substr(first + 1, second - first - 1));
  auto signature = base64url_decode(proof.substr(second + 1), Base64Padding::forbidden);
  if (!header || !claims || !signature) return out;
  try {
    out.header = nlohmann::ordered_json::parse(*header);
    out.claims = nlohmann::ordered_json::parse(*claims);
    out.header_text = *header;
    auto x = base64url_decode(out.header.at("jwk").at("x").get<std::string>(), Base64Padding::forbidden);
    auto y = base64url_decode(out.header.at("jwk").at("y").get<std::string>(), Base64Padding::forbidden);
    if (!x || !y) return out;
    Bytes point = {0x04};
    point.insert(point.end(), x->begin(), x->end());
    point.insert(point.end(), y->begin(), y->end());
    out.well_formed = true;
    out.signature_valid = static_cast<bool>(ecdsa_p256_verify(point, byte_view(proof.substr(0, second)), *signature));
  } catch (const std::exception&) {
    out.well_formed = false;
  }
  return out;
}

std::string proof_key_thumbprint(const CheckedProof& proof) {
  if (!proof.well_formed) return "";
  const auto& jwk = proof.header["jwk"];
  // The required members in lexicographic order, no white space.
  const std::string canonical = R"({"crv":")" + jwk.value("crv", "") + R"(","kty":")" + jwk.value("kty", "") +
                                R"(","x":")" + jwk.value("x", "") + R"(","y":")" + jwk.value("y", "") + R"("})";
  const auto digest = sha256(byte_view(canonical));
  return base64url_encode(ByteView(digest.data(), digest.size()));
}

struct FakeMakerApi::State {
  std::mutex mutex;
  std::vector<FakeReply> replies;  // guarded by mutex
  std::size_t next = 0;            // guarded by mutex
  std::vector<RefreshCall> calls;  // guarded by mutex
  std::function<FakeReply(const RefreshCall&, std::size_t)> responder;  // guarded by mutex
};

FakeMakerApi::FakeMakerApi(FakeHttpServerOptions options)
    : state_(std::make_shared<State>()), server_([&options] {
        options.tls = true;
        return std::move(options);
      }()) {
  server_.on("POST", "/auth/v2/refresh", [state = state_](const RecordedRequest& request) {
    RefreshCall call;
    try {
      call.refresh_token = nlohmann::json::parse(request.body).at("refresh_token").get<std::string>();
    } catch (const std::exception&) {
    }
    call.authorization = request.header("Authorization");
    if (auto proof = request.header("DPoP")) call.proof = check_dpop_proof(*proof);
    std::lock_guard lock(state->mutex);
    state->calls.push_back(std::move(call));
    if (state->responder) return state->responder(state->calls.back(), state->calls.size() - 1);
    if (state->replies.empty()) return tokens_reply({});
    const std::size_t at = std::min(state->next, state->replies.size() - 1);
    ++state->next;
    return state->replies[at];
  });
}

FakeMakerApi::~FakeMakerApi() = default;

std::string FakeMakerApi::base_url() const { return server_.url(); }
const std::string& FakeMakerApi::certificate_pem() const { return server_.certificate_pem(); }

void FakeMakerApi::script_refresh(std::vector<FakeReply> replies) {
  std::lock_guard lock(state_->mutex);
  state_->replies = std::move(replies);
  state_->next = 0;
  state_->responder = nullptr;
}

void FakeMakerApi::respond_refresh(std::function<FakeReply(const RefreshCall&, std::size_t)> responder) {
  std::lock_guard lock(state_->mutex);
  state_->responder = std::move(responder);
}

void put_session_fields(nlohmann::ordered_json& body, const SessionAnswer& answer) {
  body["access_token"] = answer.access_token;
  body["refresh_token"] = answer.refresh_token;
  body["token_type"] = answer.token_type;
  body["expires_in"] = answer.expires_in;
  body["expires_at"] = answer.expires_at;
  body["session_id"] = answer.session_id;
  body["user_id"] = answer.user_id;
}

FakeReply FakeMakerApi::tokens_reply(const SessionAnswer& answer) {
  nlohmann::ordered_json body = nlohmann::ordered_json::object();
  put_session_fields(body, answer);
  body["revocation_handle"] = nullptr;
  return {.status = 200, .headers = {{"Content-Type", "application/json"}}, .body = body.dump()};
}

FakeReply FakeMakerApi::challenge(std::string_view code, std::vector<std::pair<std::string, std::string>> extra) {
  FakeReply reply{.status = 401, .headers = std::move(extra)};
  reply.headers.emplace_back("WWW-Authenticate", "DPoP error=\"" + std::string(code) + "\"");
  return reply;
}

std::vector<RefreshCall> FakeMakerApi::refresh_calls() const {
  std::lock_guard lock(state_->mutex);
  return state_->calls;
}

void FakeMakerApi::serve_catalog(FakeReply reply) {
  server_.on("GET", "/v1/openrouter/catalog", [reply = std::move(reply)](const RecordedRequest&) { return reply; });
}

void FakeMakerApi::serve_feedback(FakeReply reply) {
  server_.on("POST", "/v1/feedback", [reply = std::move(reply)](const RecordedRequest&) { return reply; });
}

FakeReply FakeMakerApi::catalog_reply(const std::vector<std::string>& model_ids) {
  auto entry = [](const std::string& id) {
    return nlohmann::ordered_json{{"id", id}, {"resolved_model", "vendor/" + id}, {"family", "family-1"}};
  };
  nlohmann::ordered_json body = nlohmann::ordered_json::object();
  body["wire"] = "responses";
  body["registry_version"] = "2026.1";
  body["auto"] = entry("auto");
  body["models"] = nlohmann::ordered_json::array();
  for (const auto& id : model_ids) body["models"].push_back(entry(id));
  return {.status = 200, .headers = {{"Content-Type", "application/json"}}, .body = body.dump()};
}

FakeReply FakeMakerApi::receipt_reply(int status, std::string_view report_id) {
  nlohmann::ordered_json body = nlohmann::ordered_json::object();
  body["report_id"] = report_id;
  body["status"] = "received";
  body["queued_at"] = "2026-01-01T00:00:00Z";
  return {.status = status, .headers = {{"Content-Type", "application/json"}}, .body = body.dump()};
}

std::vector<RecordedRequest> FakeMakerApi::requests_to(std::string_view path) const {
  std::vector<RecordedRequest> out;
  for (auto& request : server_.requests()) {
    if (request.path == path) out.push_back(std::move(request));
  }
  return out;
}

}  // namespace tavrin::test

// The maker cloud's session endpoint on loopback HTTPS, for personal credential tests: it checks every
// request's DPoP proof against the public key the proof carries, records what it got, and answers
// /auth/v2/refresh with scripted replies in turn (the last one repeating); the catalogue and feedback
// routes answer what the test serves.
//
//   FakeMakerApi api;
//   api.script_refresh({FakeMakerApi::tokens_reply({.refresh_token = "r2"})});
//   ... client trusts api.certificate_pem(), maker base api.base_url() ...
//   EXPECT_TRUE(api.refresh_calls().at(0).proof.signature_valid);
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "fakes/fake_http_server.hpp"

namespace tavrin::test {

// A DPoP proof taken apart: its header and claims, and whether its ES256 signature verifies with the
// JWK in its header.
struct CheckedProof {
  bool well_formed = false;
  bool signature_valid = false;
  nlohmann::ordered_json header;
  nlohmann::ordered_json claims;
  std::string header_text;  // the decoded header segment, exactly
};
CheckedProof check_dpop_proof(std::string_view proof);
// The RFC 7638 thumbprint of the proof's header key (base64url of the SHA-256 of its required members).
std::string proof_key_thumbprint(const CheckedProof& proof);

struct RefreshCall {
  std::string refresh_token;  // from the JSON body
  std::optional<std::string> authorization;
  CheckedProof proof;
};

struct SessionAnswer {
  std::string access_token = "access-1";
  std::string refresh_token = "refresh-2";
  std::string token_type = "DPoP";
  std::uint64_t expires_in = 900;
  std::uint64_t expires_at = 1900000000;
  std::string session_id = "6f9619ff-8b86-4d01-b42d-00cf4fc964ff";
  std::string user_id = "0f8fad5b-d9cb-469f-a165-70867728950e";
};

// Sets the session's fields of a sign-in or refresh reply on `body`, in the cloud's order.
void put_session_fields(nlohmann::ordered_json& body, const SessionAnswer& answer);

class FakeMakerApi {
 public:
  // Always HTTPS; the options' port and request observer hold.
  explicit FakeMakerApi(FakeHttpServerOptions options = {});
  ~FakeMakerApi();
  FakeMakerApi(const FakeMakerApi&) = delete;
  FakeMakerApi& operator=(const FakeMakerApi&) = delete;

  std::string base_url() const;
  const std::string& certificate_pem() const;

  // Replies to /auth/v2/refresh, in turn; before any script, a 200 with SessionAnswer{}.
  void script_refresh(std::vector<FakeReply> replies);
  // Replies computed from each call and its number (0 for the first); replaces the script.
  void respond_refresh(std::function<FakeReply(const RefreshCall&, std::size_t)> responder);
  static FakeReply tokens_reply(const SessionAnswer& answer);
  // 401 with `WWW-Authenticate: DPoP error="<code>"`, plus any extra headers.
  static FakeReply challenge(std::string_view code, std::vector<std::pair<std::string, std::string>> extra = {});

  std::vector<RefreshCall> refresh_calls() const;

  // The managed model catalogue (GET /v1/openrouter/catalog) and feedback (POST /v1/feedback) answer
  // `reply` from now on; every request stays recorded by server().
  void serve_catalog(FakeReply reply);
  void serve_feedback(FakeReply reply);
  // A valid catalogue whose models have these ids.
  static FakeReply catalog_reply(const std::vector<std::string>& model_ids);
  // A feedback receipt, with an unknown member the client must skip.
  static FakeReply receipt_reply(int status = 200, std::string_view report_id = "9b2f6c1e-4d3a-4f5b-8c7d-1e2f3a4b5c6d");
  // The requests received on a path (the query left out), in arrival order.
  std::vector<RecordedRequest> requests_to(std::string_view path) const;

  // The other routes of the service, scripted by the test, and every request received.
  FakeHttpServer& server() { return server_; }

 private:
  struct State;
  std::shared_ptr<State> state_;
  FakeHttpServer server_;
};

}  // namespace tavrin::test

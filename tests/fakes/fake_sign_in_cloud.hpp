// The maker cloud's side of the desktop sign-in, on a FakeMakerApi: it plays the browser (reads the
// authorization URL the program opened and answers the ai.tavrin callback link the cloud's page would
// send) or serves that page itself (GET /auth/v2/<provider>/desktop, for a browser or curl), and serves
// POST /auth/v2/<provider>/exchange and POST /auth/v2/logout. The exchange checks, on
// its own, that the code verifier hashes to the URL's code_challenge, that the DPoP proof verifies with
// the key in its header and that this key's RFC 7638 thumbprint is the URL's dpop_jkt.
//
//   FakeSignInCloud cloud(api);
//   std::string link = cloud.play_browser(opened_url);   // "ai.tavrin://oauth/callback?state=...&code=..."
//   EXPECT_TRUE(cloud.exchanges().at(0).pkce_ok);
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "fakes/fake_maker_api.hpp"

namespace tavrin::test {

inline constexpr const char* kSignInUserId = "0f8fad5b-d9cb-469f-a165-70867728950e";
inline constexpr const char* kSignInRevocationHandle = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8";

struct SignInExchange {
  std::string provider;
  nlohmann::json body;  // the request's JSON body
  CheckedProof proof;
  bool pkce_ok = false;       // SHA-256 of the verifier is the URL's challenge
  bool key_bound = false;     // the proof's key has the URL's thumbprint
  bool target_ok = false;     // htm and htu name this request
};

class FakeSignInCloud {
 public:
  explicit FakeSignInCloud(FakeMakerApi& api);

  // The link the cloud's page sends the browser to for this authorization URL: a code callback, or an
  // error callback when `error` is given.
  std::string play_browser(const std::string& authorization_url, const std::string& code = "code-1",
                           const std::optional<std::string>& error = std::nullopt, bool analytics_consent = false);

  // Serves the sign-in page from now on: a request with the URL's parameters gets a 302 to the
  // callback link with a fresh code (and a text body that shows the link on a line of its own); one
  // without them a 400 that names what is missing.
  void serve_sign_in_page();

  // Replies to the exchange in turn (the last repeating); by default a 200 for kSignInUserId once every
  // check passed, and a 401 "invalid_dpop_proof" when one did not.
  void script_exchange(std::vector<FakeReply> replies);
  // Replies computed from each exchange that passed every check; replaces the script.
  void respond_exchange(std::function<FakeReply(const SignInExchange&)> responder);
  static FakeReply sign_in_reply(const SessionAnswer& answer = {}, const std::string& user_id = kSignInUserId,
                                 const std::optional<std::string>& revocation_handle = std::string(kSignInRevocationHandle));
  std::vector<SignInExchange> exchanges() const;

  // Replies to /auth/v2/logout in turn (default 204), and the handles it was sent.
  void script_logout(std::vector<FakeReply> replies);
  std::vector<std::string> logout_handles() const;

 private:
  struct Attempt {
    std::string challenge;
    std::string jkt;
  };
  struct State {
    std::mutex mutex;
    std::vector<std::pair<std::string, Attempt>> attempts;  // by code
    std::vector<FakeReply> exchange_replies;
    std::size_t next_exchange = 0;
    std::function<FakeReply(const SignInExchange&)> exchange_responder;
    std::vector<SignInExchange> exchanges;
    std::vector<FakeReply> logout_replies;
    std::size_t next_logout = 0;
    std::vector<std::string> logout_handles;
  };
  // Notes the attempt under `code` and answers the callback link for it.
  static std::string remember_attempt(State& state, const std::string& provider,
                                      const std::vector<std::pair<std::string, std::string>>& fields,
                                      const std::string& code, const std::optional<std::string>& error,
                                      bool analytics_consent);

  std::shared_ptr<State> state_;
  FakeMakerApi* api_;
  std::string base_url_;
};

}  // namespace tavrin::test

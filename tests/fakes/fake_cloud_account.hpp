// The signed-in account's side of a stand-in maker cloud, on a FakeMakerApi and its FakeSignInCloud:
// the sign-in page, fresh session tokens for every accepted exchange and every renewal, the session list
// and its revocation, the sign-out, the managed catalogue, the model proxy (Responses and chat
// completions) and feedback (`POST /v1/feedback`: 202 and a receipt for a new submission id, the same
// receipt again for the same report, 409 for another report under a known id, 413 over 2 MiB, 400 for a
// body that is no report). Every call after the sign-in must carry `Authorization: DPoP <token>` with a token this
// cloud issued and a proof that verifies, names the request (htm, htu), is bound to that token (ath) and
// is signed by the key the session was signed in with. The proxy answers a short fixed text, or relays
// the request to an OpenAI-compatible server on this machine and streams its answer back; with tool
// answers, a chat completion that forces a tool is answered with a call of it.
//
//   FakeMakerApi api({.port = 8443});
//   FakeSignInCloud sign_in(api);
//   FakeCloudAccount account(api, sign_in, {.relay_base_url = "http://127.0.0.1:8080/v1"});
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "core/error.hpp"
#include "fakes/fake_maker_api.hpp"
#include "fakes/fake_sign_in_cloud.hpp"

namespace tavrin::test {

inline constexpr const char* kSignInEmail = "ada@example.com";
inline constexpr const char* kStandInAnswer = "Hello from the Tavrin cloud stand-in.";

struct FakeCloudAccountOptions {
  // An OpenAI-compatible base URL ("http://127.0.0.1:8080/v1") the proxy hands its requests to.
  std::optional<std::string> relay_base_url{};
  // Tool-call answers of the chat completions, chosen by the tool the request forces (or, under
  // "required", the first offered tool that has answers): a JSON object from tool name to an array of
  // argument objects, given one after another, the last one again once they run out. Its "required"
  // entry, an array of {"name", "arguments"} calls, answers every request under "required" in turn
  // instead. An argument written {"indexOfLine": "Button \"5"} is answered with the N of the first
  // "[N] Button \"5…" line of the request's last user message (an indexed element list), -1 without one.
  std::optional<std::string> tool_answers_json{};
};

// The N of the first "[N] <text>…" line of a chat completion body's last user message, as a model reading
// an indexed element list picks an element.
std::optional<std::int64_t> indexed_line_number(const nlohmann::json& body, std::string_view text);

// Whether `url` is an http or https URL whose host is a loopback address; the text says why not.
[[nodiscard]] Status check_loopback_relay(std::string_view url);

class FakeCloudAccount {
 public:
  // Throws std::invalid_argument for a relay that is not on this machine.
  FakeCloudAccount(FakeMakerApi& api, FakeSignInCloud& sign_in, FakeCloudAccountOptions options = {});
  FakeCloudAccount(const FakeCloudAccount&) = delete;
  FakeCloudAccount& operator=(const FakeCloudAccount&) = delete;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace tavrin::test

// The ChatGPT sign-in: an OAuth 2.0 authorization-code flow with PKCE for a public client, redirected
// to the one-shot loopback listener on 127.0.0.1:1455 (and [::1]:1455, where `localhost` may lead too). `chatgpt_start_login` binds the listener and
// starts `run_chatgpt_login` in the background; `chatgpt_await_login` collects its one outcome.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "auth/loopback.hpp"
#include "core/error.hpp"
#include "core/runtime.hpp"

namespace tavrin::auth {

inline constexpr std::string_view kChatgptListenAddress = "127.0.0.1";
inline constexpr std::uint16_t kChatgptListenPort = 1455;
inline constexpr std::string_view kChatgptRedirectUri = "http://localhost:1455/auth/callback";
inline constexpr std::string_view kChatgptScope = "openid profile email offline_access";

// n random bytes as unpadded base64url.
std::string random_url_token(std::size_t n);
// {"auth_url": <url>}.
nlohmann::ordered_json codex_login_reply(std::string_view auth_url);
// The authorization request's URL for this challenge and state.
[[nodiscard]] Result<std::string> chatgpt_authorization_url(std::string_view challenge, std::string_view state);

// The one outcome of a sign-in: the model ids, or a failure text.
using ChatgptLoginOutcome = Result<std::vector<std::string>>;

struct LoginSlotState;
// The sending end of a one-shot result slot; dropping it unsent closes the slot.
class LoginSender {
 public:
  explicit LoginSender(std::shared_ptr<LoginSlotState> state) : state_(std::move(state)) {}
  LoginSender(LoginSender&&) noexcept = default;
  LoginSender& operator=(LoginSender&&) noexcept = default;
  ~LoginSender();
  void send(ChatgptLoginOutcome outcome);

 private:
  std::shared_ptr<LoginSlotState> state_;
};
class LoginReceiver {
 public:
  explicit LoginReceiver(std::shared_ptr<LoginSlotState> state) : state_(std::move(state)) {}
  // The outcome, or none when the sender went without sending.
  Task<std::optional<ChatgptLoginOutcome>> receive() const;

 private:
  std::shared_ptr<LoginSlotState> state_;
};
std::pair<LoginSender, LoginReceiver> make_login_slot();

// Waits for the redirect, exchanges the code, stores `auth.codex`, registers the ChatGPT provider, and
// sends the outcome once (none when aborted).
Task<void> run_chatgpt_login(LoopbackListener listener, std::string code_verifier, std::string state,
                             LoginSender sender);

// The two commands: the authorization URL reply, and the awaited outcome as {"status":"success",...}.
[[nodiscard]] Task<Result<nlohmann::ordered_json>> chatgpt_start_login();
[[nodiscard]] Task<Result<nlohmann::ordered_json>> chatgpt_await_login();

}  // namespace tavrin::auth

// The ChatGPT sign-in: an OAuth 2.0 authorization-code flow with PKCE for a public client, redirected
// to the one-shot loopback listener on 127.0.0.1:1455 (and [::1]:1455, where `localhost` may lead too). `chatgpt_start_login` binds the listener and
// starts `run_chatgpt_login` in the background; `chatgpt_await_login` collects its one outcome.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "auth/loopback.hpp"
#include "auth/services.hpp"
#include "core/async_mutex.hpp"
#include "core/clock.hpp"
#include "core/error.hpp"
#include "core/runtime.hpp"
#include "core/task_handle.hpp"
#include "database/app/db.hpp"
#include "models/providers/registry.hpp"

namespace tavrin::auth {

inline constexpr std::string_view kChatgptListenAddress = "127.0.0.1";
inline constexpr std::uint16_t kChatgptListenPort = 1455;
inline constexpr std::string_view kChatgptRedirectUri = "http://localhost:1455/auth/callback";
inline constexpr std::string_view kChatgptScope = "openid profile email offline_access";

// {"auth_url": <url>}.
nlohmann::ordered_json codex_login_reply(std::string_view auth_url);
// The authorization request's URL for this challenge and state.
[[nodiscard]] Result<std::string> chatgpt_authorization_url(std::string_view challenge, std::string_view state,
                                                            const std::optional<std::string>& auth_origin = std::nullopt,
                                                            IgnoredOriginNotice* ignored_origin = nullptr);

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

// Where a sign-in keeps what it got: `auth.codex` in the secret store of `database`'s app database, the
// ChatGPT provider in `providers` (which must outlive the sign-in).
struct ChatgptLoginStores {
  database::app::AppDatabaseSource database;
  models::providers::ProviderStore* providers = nullptr;
  // The identity provider's origin; none: the program's (chatgpt_oauth_settings).
  std::optional<std::string> auth_origin{};
  // Where an ignored configured origin is told of once; none: at each read.
  std::shared_ptr<IgnoredOriginNotice> ignored_origin{};
  // Dates the credential the exchange gives.
  std::shared_ptr<const Clock> clock = shared_real_clock();
  // What the exchange's client trusts of the extra CA file: the process's record.
  std::shared_ptr<ExtraCaFiles> ca_files{};
  // The lock the ChatGPT token refresh holds, taken around the credential's save.
  std::shared_ptr<AsyncMutex> codex_refresh_lock = std::make_shared<AsyncMutex>();
};
// The stores of a sign-in on these services: their app database, provider store, notice, CA files and the
// token refresh's lock (the one `codex_token_source` of the same services takes).
ChatgptLoginStores chatgpt_login_stores(const AuthServices& services);

// Waits for the redirect within the timings' loopback waits, exchanges the code, stores `auth.codex`,
// registers the ChatGPT provider, and sends the outcome once (none when aborted).
Task<void> run_chatgpt_login(LoopbackListener listener, std::string code_verifier, std::string state,
                             LoginSender sender, SignInTimings timings, ChatgptLoginStores stores);

// A ChatGPT sign-in: the task of the one in progress and the receiving end of its outcome. A new start
// aborts the sign-in in progress.
class ChatgptLogin {
 public:
  ChatgptLogin(SignInTimings timings, ChatgptLoginStores stores) : timings_(timings), stores_(std::move(stores)) {}
  ChatgptLogin(const ChatgptLogin&) = delete;
  ChatgptLogin& operator=(const ChatgptLogin&) = delete;
  // Aborts the sign-in in progress and waits until it has let go of its listener; not on the runtime's
  // threads.
  ~ChatgptLogin();

  // Aborts the sign-in in progress and waits for its end, on the runtime: the owner's exit calls it
  // while the runtime still runs.
  [[nodiscard]] Task<void> stop();

  // The authorization URL reply, once the listener is bound and the sign-in started.
  [[nodiscard]] Task<Result<nlohmann::ordered_json>> start();
  // The outcome of the sign-in started last, as {"status":"success","models":[...]}.
  [[nodiscard]] Task<Result<nlohmann::ordered_json>> await_outcome();

 private:
  const SignInTimings timings_;
  const ChatgptLoginStores stores_;
  std::mutex mutex_;
  TaskHandle task_;                        // guarded by mutex_
  std::optional<LoginReceiver> receiver_;  // guarded by mutex_
};

// The desktop's is managed by the application, on the program's timings, app database and provider store
// (its listener takes the machine's port 1455, so there is one ChatGPT sign-in at a time), and stopped by
// the application's exit before the runtime ends.
inline constexpr std::string_view kChatgptLoginMissingText = "the ChatGPT sign-in is not registered";

}  // namespace tavrin::auth

#include "auth/codex_login.hpp"

#include <mutex>
#include <thread>

#include <boost/asio/this_coro.hpp>
#include <nlohmann/json.hpp>

#include "auth/codex_auth.hpp"
#include "auth/sign_in_settings.hpp"
#include "database/app/secret_store.hpp"
#include "core/crypto.hpp"
#include "core/encoding.hpp"
#include "core/http_reason.hpp"
#include "core/secret_wipe.hpp"
#include "core/task_handle.hpp"
#include "models/providers/registry.hpp"
#include "models/routing/decision.hpp"

namespace tavrin::auth {

struct LoginSlotState {
  std::mutex mutex;
  std::optional<ChatgptLoginOutcome> outcome;  // guarded by mutex
  bool closed = false;                         // guarded by mutex
  AsyncEvent ready;
};

namespace {

const std::vector<std::string>& codex_model_ids() {
  static const std::vector<std::string> ids = {"gpt-5.4", "gpt-5.4-codex"};
  return ids;
}

// "400 Bad Request", as the status line names it.
std::string status_text(int status) { return std::to_string(status) + " " + std::string(http_reason_phrase(status)); }

Task<ChatgptLoginOutcome> exchange_and_store(std::string code, const std::string& verifier, ChatgptLoginStores stores) {
  const ChatgptOauthSettings settings = chatgpt_oauth_settings(stores.auth_origin, stores.ignored_origin.get());
  TAVRIN_CO_ASSIGN_OR_RETURN(HttpClient client, codex_http_client(stores.ca_files));
  HttpClientRequest request("POST", settings.token_url);
  request.set_header("Accept", "application/json");
  request.set_header("Content-Type", "application/x-www-form-urlencoded");
  request.body = form_encode_secret({{"grant_type", "authorization_code"},
                                     {"code", code},
                                     {"redirect_uri", kChatgptRedirectUri},
                                     {"client_id", settings.client_id},
                                     {"code_verifier", verifier}});
  request.secret_body = true;
  wipe_string(code);
  Task<Result<HttpClientResponse>> sending = client.send(std::move(request));
  auto response = co_await std::move(sending);
  if (!response) co_return fail("token exchange: " + response.error().what());
  if (response->status < 200 || response->status > 299) {
    co_return fail("token exchange failed: HTTP " + status_text(response->status));
  }
  auto tokens = parse_token_response(response->body);
  wipe_string(response->body);
  if (!tokens) co_return fail("token parse: " + tokens.error().what());
  CodexAuth auth = models::routing::codex_auth_from_refresh(*tokens, std::string(), unix_seconds(stores.clock->system_now()));
  wipe_string(tokens->access_token);
  wipe_string(tokens->refresh_token);
  TAVRIN_CO_ASSIGN_OR_RETURN(database::app::AppSecretStore store,
                             database::app::secret_store_on(database::app::database_from(stores.database)));
  Task<Status> saving = save_codex_sign_in(store, stores.codex_refresh_lock, std::move(auth));
  TAVRIN_CO_RETURN_IF_ERROR(co_await std::move(saving));
  models::providers::Provider provider{.id = "openai-codex",
                                       .kind = models::providers::ProviderKind::open_ai_codex,
                                       .display_name = "ChatGPT (Codex)",
                                       .base_url = models::routing::codex_base_url(),
                                       .api_key = std::nullopt,
                                       .builtin = false,
                                       .models = codex_model_ids()};
  Task<Status> registering = stores.providers->upsert(std::move(provider));
  TAVRIN_CO_RETURN_IF_ERROR(co_await std::move(registering));
  co_return codex_model_ids();
}

}  // namespace

ChatgptLoginStores chatgpt_login_stores(const AuthServices& services) {
  return ChatgptLoginStores{.database = services.app_database,
                            .providers = services.providers.get(),
                            .ignored_origin = services.ignored_origin,
                            .clock = services.clock,
                            .ca_files = services.ca_files,
                            .codex_refresh_lock = services.codex_refresh_lock};
}

nlohmann::ordered_json codex_login_reply(std::string_view auth_url) {
  nlohmann::ordered_json reply = nlohmann::ordered_json::object();
  reply["auth_url"] = std::string(auth_url);
  return reply;
}

Result<std::string> chatgpt_authorization_url(std::string_view challenge, std::string_view state,
                                              const std::optional<std::string>& auth_origin,
                                              IgnoredOriginNotice* ignored_origin) {
  const ChatgptOauthSettings settings = chatgpt_oauth_settings(auth_origin, ignored_origin);
  return settings.authorize_url + "?" +
         form_encode({{"response_type", "code"},
                      {"client_id", settings.client_id},
                      {"redirect_uri", std::string(kChatgptRedirectUri)},
                      {"scope", std::string(kChatgptScope)},
                      {"code_challenge", std::string(challenge)},
                      {"code_challenge_method", "S256"},
                      {"state", std::string(state)}});
}

LoginSender::~LoginSender() {
  if (!state_) return;
  {
    std::lock_guard lock(state_->mutex);
    state_->closed = true;
  }
  state_->ready.set();
}

void LoginSender::send(ChatgptLoginOutcome outcome) {
  if (!state_) return;
  {
    std::lock_guard lock(state_->mutex);
    if (!state_->closed) state_->outcome = std::move(outcome);
    state_->closed = true;
  }
  state_->ready.set();
  state_.reset();
}

Task<std::optional<ChatgptLoginOutcome>> LoginReceiver::receive() const {
  Task<Status> waiting = state_->ready.wait();
  Status woke = co_await std::move(waiting);
  if (!woke) co_return std::nullopt;
  std::lock_guard lock(state_->mutex);
  co_return std::move(state_->outcome);
}

std::pair<LoginSender, LoginReceiver> make_login_slot() {
  auto state = std::make_shared<LoginSlotState>();
  return {LoginSender(state), LoginReceiver(state)};
}

Task<void> run_chatgpt_login(LoopbackListener listener, std::string code_verifier, std::string state,
                             LoginSender sender, SignInTimings timings, ChatgptLoginStores stores) {
  // Wiped however the sign-in ends, an aborted or refused one included.
  const WipedString verifier(std::move(code_verifier));
  Task<Result<std::string>> waiting =
      serve_loopback_callback(std::move(listener), std::string(kChatgptRedirectUri), std::move(state), timings);
  auto code = co_await std::move(waiting);
  // An aborted sign-in sends nothing: the slot closes with the task.
  auto cancel_state = co_await boost::asio::this_coro::cancellation_state;
  if (cancel_state.cancelled() != boost::asio::cancellation_type::none) co_return;
  if (!code) {
    sender.send(std::unexpected(std::move(code).error()));
    co_return;
  }
  Task<ChatgptLoginOutcome> exchanging = exchange_and_store(std::move(*code), verifier.str(), std::move(stores));
  ChatgptLoginOutcome outcome = co_await std::move(exchanging);
  // Aborted during the exchange: its cut-off request is not this sign-in's outcome either.
  if (cancel_state.cancelled() != boost::asio::cancellation_type::none) co_return;
  sender.send(std::move(outcome));
}

ChatgptLogin::~ChatgptLogin() {
  task_.abort();
  task_.join_blocking();
}

Task<void> ChatgptLogin::stop() {
  TaskHandle running;
  {
    std::lock_guard lock(mutex_);
    receiver_.reset();
    running = std::exchange(task_, TaskHandle());
  }
  running.abort();
  if (running.valid()) co_await running.join();
}

Task<Result<nlohmann::ordered_json>> ChatgptLogin::start() {
  // Wiped on every way out that does not hand them to the sign-in.
  TAVRIN_CO_ASSIGN_OR_RETURN(std::string verifier_text, random_url_token(48));
  const WipedString verifier(std::move(verifier_text));
  const std::string challenge = pkce_challenge(verifier.str());
  TAVRIN_CO_ASSIGN_OR_RETURN(std::string state_text, random_url_token(24));
  const WipedString state(std::move(state_text));
  TaskHandle previous;
  {
    std::lock_guard lock(mutex_);
    receiver_.reset();
    previous = std::exchange(task_, TaskHandle());
  }
  if (previous.valid()) {
    previous.abort();
    co_await previous.join();
  }
  const SignInTimings& timings = timings_;
  // The sign-in outlives this call: it runs on the pool of the command that started it.
  const Executor executor = pool_executor(co_await boost::asio::this_coro::executor);
  std::optional<LoopbackListener> listener;
  std::string last_error;
  for (int attempt = 0; attempt < 10; ++attempt) {
    auto bound = bind_localhost_listener(executor, kChatgptListenPort);
    if (bound) {
      listener = std::move(*bound);
      break;
    }
    // Another program on [::1]:1455 would get the code from a browser that tries ::1 first; no retry frees it.
    if (bound.error().code() == kLoopbackPortHeldCode) co_return std::unexpected(std::move(bound).error());
    last_error = bound.error().what();
    co_await sleep_for(timings.bind_retry_pause);
  }
  if (!listener) {
    co_return fail("bind " + std::string(kChatgptListenAddress) + ":" + std::to_string(kChatgptListenPort) +
                   " (is another sign-in running?): " + last_error);
  }
  TAVRIN_CO_ASSIGN_OR_RETURN(std::string url, chatgpt_authorization_url(challenge, state.str(), stores_.auth_origin,
                                                                        stores_.ignored_origin.get()));
  auto [sender, receiver] = make_login_slot();
  TaskHandle task = spawn_with_handle(executor,
                                      run_chatgpt_login(std::move(*listener), verifier.str(), state.str(),
                                                        std::move(sender), timings_, stores_),
                                      "ChatGPT sign-in");
  {
    std::lock_guard lock(mutex_);
    receiver_ = std::move(receiver);
    task_ = std::move(task);
  }
  co_return codex_login_reply(url);
}

Task<Result<nlohmann::ordered_json>> ChatgptLogin::await_outcome() {
  std::optional<LoginReceiver> receiver;
  {
    std::lock_guard lock(mutex_);
    receiver = std::exchange(receiver_, std::nullopt);
  }
  if (!receiver) co_return fail("no ChatGPT sign-in in progress");
  Task<Result<std::optional<ChatgptLoginOutcome>>> waiting = with_timeout(receiver->receive(), timings_.chatgpt_await);
  auto received = co_await std::move(waiting);
  if (!received) co_return fail("timed out waiting for browser sign-in");
  if (!*received) co_return fail("sign-in task ended unexpectedly");
  if (!**received) co_return std::unexpected(std::move(**received).error());
  nlohmann::ordered_json reply = nlohmann::ordered_json::object();
  reply["status"] = "success";
  reply["models"] = ***received;
  co_return reply;
}


}  // namespace tavrin::auth

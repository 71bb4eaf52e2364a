#include "models/routing/chatgpt_token.hpp"

#include <fmt/format.h>

#include <boost/asio/this_coro.hpp>

#include "core/encoding.hpp"
#include "core/secret_wipe.hpp"

namespace tavrin::models::routing {
namespace {

bool still_valid(const CodexAuth& auth, std::uint64_t now) { return auth.expires_at > now + kCodexTokenMarginSeconds; }

CodexAccessToken token_of(CodexAuth auth) {
  return CodexAccessToken{std::move(auth.access_token), std::move(auth.account_id)};
}

// What the refresh below hands to the caller that started it.
struct RefreshOutcome {
  AsyncEvent done;
  std::optional<Result<CodexAccessToken>> result;
};

// The second look under the lock, the refresh and its save. The endpoint may spend the stored refresh
// token as it answers, so once asked it must be saved: this runs to its end whether or not its caller still
// waits, and keeps the lock until then.
Task<Result<CodexAccessToken>> refresh_locked(const CodexTokenSource& source) {
  const Clock& clock = *source.clock;
  auto current = co_await source.load();
  if (!current) co_return std::unexpected(std::move(current).error());
  if (still_valid(*current, unix_seconds(clock.system_now()))) co_return token_of(std::move(*current));
  if (current->refresh_token.empty()) co_return fail("ChatGPT sign-in expired — reconnect in Settings");

  auto client = codex_http_client(source.ca_files);
  if (!client) co_return fail("token refresh: " + client.error().what());
  HttpClientRequest request("POST", source.token_url);
  request.set_header("Accept", "application/json");
  request.set_header("Content-Type", "application/x-www-form-urlencoded");
  request.body = form_encode_secret(
      {{"grant_type", "refresh_token"}, {"refresh_token", current->refresh_token}, {"client_id", source.client_id}});
  request.secret_body = true;
  auto response = co_await client->open(std::move(request));
  if (!response) co_return fail("token refresh: " + response.error().what());
  if (response->status() < 200 || response->status() > 299) {
    co_return fail(fmt::format("ChatGPT token refresh failed (HTTP {}) — reconnect in Settings", response->status()));
  }
  auto body = co_await response->read_all();
  if (!body) co_return fail("refresh parse: " + body.error().what());
  auto answer = parse_token_response(*body);
  wipe_string(*body);
  if (!answer) co_return fail("refresh parse: " + answer.error().what());
  CodexAuth refreshed = codex_auth_from_refresh(*answer, current->refresh_token, unix_seconds(clock.system_now()));
  wipe_string(answer->access_token);
  wipe_string(answer->refresh_token);
  if (refreshed.account_id.empty()) refreshed.account_id = current->account_id;

  auto saved = co_await source.save(refreshed);
  if (!saved) co_return std::unexpected(std::move(saved).error());
  co_return token_of(std::move(refreshed));
}

Task<void> refresh_to_the_end(CodexTokenSource source, AsyncMutex::Lock held, std::shared_ptr<RefreshOutcome> outcome) {
  Task<Result<CodexAccessToken>> refreshing = refresh_locked(source);
  Result<CodexAccessToken> result = co_await std::move(refreshing);
  // Released before the caller hears: the requests queued behind it then find the saved credential.
  held.reset();
  outcome->result.emplace(std::move(result));
  outcome->done.set();
}

}  // namespace

Task<Result<CodexAccessToken>> resolve_codex_token(CodexTokenSource source) {
  const Clock& clock = *source.clock;
  auto loaded = co_await source.load();
  if (!loaded) co_return std::unexpected(std::move(loaded).error());
  if (still_valid(*loaded, unix_seconds(clock.system_now()))) co_return token_of(std::move(*loaded));

  // Released on every path out, also when the caller abandons the request while it waits for it.
  AsyncMutex::Lock held = co_await source.refresh_lock->lock();
  auto outcome = std::make_shared<RefreshOutcome>();
  const auto executor = co_await boost::asio::this_coro::executor;
  Task<void> refreshing = refresh_to_the_end(std::move(source), std::move(held), outcome);
  spawn(executor, std::move(refreshing), "ChatGPT token refresh");
  Task<Status> waiting = outcome->done.wait();
  TAVRIN_CO_RETURN_IF_ERROR(co_await std::move(waiting));
  co_return std::move(*outcome->result);
}

}  // namespace tavrin::models::routing

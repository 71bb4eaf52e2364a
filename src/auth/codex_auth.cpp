#include "auth/codex_auth.hpp"

#include <cstdlib>
#include <memory>

#include <openssl/crypto.h>

#include "auth/sign_in_settings.hpp"
#include "core/log.hpp"
#include "database/app/secret_store.hpp"
#include "models/routing/chatgpt_token.hpp"

namespace tavrin::auth {

Task<Result<CodexAuth>> load_codex_auth(const AuthServices& services) {
  auto store = auth_secret_store(services);
  if (!store) co_return std::unexpected(std::move(store).error());
  co_return co_await load_codex_auth(*store);
}

Task<Result<CodexAuth>> load_codex_auth(const database::app::SecretStore& store) {
  auto stored = co_await store.read_secret(std::string(kCodexAuthSecretKey));
  if (!stored) co_return std::unexpected(std::move(stored).error());
  if (!*stored) co_return fail("not signed in to ChatGPT");
  auto parsed = parse_codex_auth(**stored);
  OPENSSL_cleanse((*stored)->data(), (*stored)->size());
  if (!parsed) co_return fail("codex_auth parse: " + parsed.error().what());
  co_return std::move(*parsed);
}

Task<Status> save_codex_auth(CodexAuth auth, const AuthServices& services) {
  auto store = auth_secret_store(services);
  if (!store) co_return std::unexpected(std::move(store).error());
  co_return co_await save_codex_auth(*store, std::move(auth));
}

Task<Status> save_codex_auth(const database::app::SecretStore& store, CodexAuth auth) {
  std::string text;
  try {
    text = write_codex_auth_json(auth);
  } catch (const std::exception& e) {
    // Text that is not UTF-8 cannot be written as JSON.
    co_return fail(std::string("codex_auth serialize: ") + e.what());
  }
  std::string key(kCodexAuthSecretKey);
  Status stored = co_await store.set_secret(std::move(key), text);
  OPENSSL_cleanse(text.data(), text.size());
  co_return stored;
}

Task<Status> save_codex_sign_in(const database::app::SecretStore& store, std::shared_ptr<AsyncMutex> refresh_lock,
                                CodexAuth auth) {
  Task<AsyncMutex::Lock> locking = refresh_lock->lock();
  AsyncMutex::Lock held = co_await std::move(locking);
  Task<Status> saving = save_codex_auth(store, std::move(auth));
  co_return co_await std::move(saving);
}

ChatgptOauthSettings chatgpt_oauth_settings(const std::optional<std::string>& given, IgnoredOriginNotice* notice) {
  std::string origin(kChatgptAuthOrigin);
  const char* configured = given ? given->c_str() : std::getenv("TAVRIN_CHATGPT_AUTH_ORIGIN");
  if (configured && *configured) {
    std::string candidate = configured;
    while (candidate.ends_with('/')) candidate.pop_back();
    // Codes and refresh tokens go to this origin: only https, or a stand-in on this machine.
    if (checked_auth_origin(candidate)) {
      origin = std::move(candidate);
    } else if (!notice || !notice->written.exchange(true)) {
      log_warn("auth", "TAVRIN_CHATGPT_AUTH_ORIGIN ignored: only https or a loopback origin may be used");
    }
  }
  return ChatgptOauthSettings{origin + "/oauth/token", std::string(kChatgptClientId), origin + "/oauth/authorize"};
}

namespace {

// The token source's calls keep their services alive while they run.
Task<Result<CodexAuth>> load_codex_auth_on(std::shared_ptr<const AuthServices> services) {
  co_return co_await load_codex_auth(*services);
}

Task<Status> save_codex_auth_on(std::shared_ptr<const AuthServices> services, CodexAuth auth) {
  co_return co_await save_codex_auth(std::move(auth), *services);
}

}  // namespace

models::routing::CodexTokenSource codex_token_source(AuthServices services) {
  auto settings = chatgpt_oauth_settings(std::nullopt, services.ignored_origin.get());
  models::routing::CodexTokenSource source;
  auto shared = std::make_shared<const AuthServices>(std::move(services));
  source.load = [shared] { return load_codex_auth_on(shared); };
  source.save = [shared](CodexAuth value) { return save_codex_auth_on(shared, std::move(value)); };
  source.token_url = std::move(settings.token_url);
  source.client_id = std::move(settings.client_id);
  source.clock = shared->clock;
  source.ca_files = shared->ca_files;
  source.refresh_lock = shared->codex_refresh_lock;
  return source;
}

}  // namespace tavrin::auth

#include "status/preflight.hpp"

#include "accounts/personal_credential.hpp"
#include "auth/personal/storage.hpp"
#include "auth/services.hpp"
#include "database/app/secret_store.hpp"
#include "platform/account_context.hpp"

namespace tavrin::status {
namespace {
namespace preflight_impl {

// What the blocking work starts from: the facts that need the runtime.
struct PreflightInput {
  models::providers::ProviderRegistry registry;
  AccountState account_state = AccountState::signed_out;
  PreflightSources sources;
};

bool context_holds_failure(std::string_view text) {
  return text != "Account has not been initialized" && text != "Sign in before accessing personal data";
}

Task<AccountState> account_state(const PreflightSources& sources) {
  auto account = sources.current_account();
  if (!account) {
    co_return context_holds_failure(account.error().what()) ? AccountState::storage_unavailable
                                                            : AccountState::signed_out;
  }
  auto cloud = sources.cloud_account();
  if (!cloud) co_return account_state_of_session_failure(cloud.error().what());
  Status loaded = co_await sources.load_session(std::move(*cloud));
  if (!loaded) co_return account_state_of_session_failure(loaded.error().what());
  co_return AccountState::signed_in;
}

// The record (its secret values wiped as it goes) is not kept: only whether it loads counts.
Task<Status> load_session_record(Result<database::app::AppSecretStore> store, std::string account) {
  if (!store) co_return std::unexpected(store.error());
  auto record = co_await auth::personal::read_personal_credential(std::move(*store), std::move(account));
  if (!record) co_return std::unexpected(record.error());
  co_return Status{};
}

}  // namespace preflight_impl
}  // namespace

using namespace preflight_impl;

AccountState account_state_of_session_failure(std::string_view text) {
  if (text.find("personal_sign_in_required") != std::string_view::npos ||
      text.find(auth::personal::kKeyLostText) != std::string_view::npos) {
    return AccountState::session_expired;
  }
  return AccountState::storage_unavailable;
}

PreflightSources default_preflight_sources(database::app::AppDatabaseSource database,
                                           std::shared_ptr<models::providers::ProviderStore> providers) {
  if (!providers) providers = models::providers::unopened_provider_store();
  return PreflightSources{
      .provider_registry = [providers = std::move(providers)] { return providers->load_registry(); },
      .current_account = [] { return platform::current_account_id(); },
      .cloud_account = [owner = auth::program_auth_services().credential_owner] {
        return accounts::personal_cloud_account(owner);
      },
      .load_session = [database = std::move(database)](std::string account) {
        return load_session_record(database::app::secret_store_on(database::app::database_from(database)),
                                   std::move(account));
      },
      .strategies = [] { return models::routing::load_strategies(); },
      .chat_model = [] { return models::active_chat_model_choice(); },
      // The memory runtime's reader is handed over at start-up.
      .embedding_fell_back = {},
  };
}

Task<Result<StatusPreflight>> status_preflight_probe(ProbeCache<Result<StatusPreflight>>& cache,
                                                     PreflightSources sources) {
  auto prepare = [sources]() -> Task<PreflightInput> {
    PreflightInput input;
    input.sources = sources;
    input.registry = co_await sources.provider_registry();
    input.account_state = co_await preflight_impl::account_state(sources);
    co_return input;
  };
  auto work = [](PreflightInput input) -> Result<StatusPreflight> {
    StatusPreflight preflight;
    preflight.provider_registry = std::move(input.registry);
    preflight.account_state = input.account_state;
    preflight.strategies = input.sources.strategies();
    preflight.embedding_fell_back = input.sources.embedding_fell_back && input.sources.embedding_fell_back();
    preflight.chat_model = input.sources.chat_model();
    return preflight;
  };
  auto fold = [](std::string text) -> Result<StatusPreflight> { return fail(std::move(text)); };
  co_return co_await cached_probe(cache, std::move(prepare), std::move(work),
                                  Result<StatusPreflight>(fail("status preflight is already in progress")),
                                  std::move(fold));
}

}  // namespace tavrin::status

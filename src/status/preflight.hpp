// The facts of the status report that come from the account and the saved model settings, gathered in one
// cached probe so that a report makes at most one pass over the account's storage and settings files.
//
//   auto preflight = co_await status_preflight_probe(state.preflight_cache, default_preflight_sources());  // 20 s
//   if (preflight) items.push_back(account_item(preflight->account_state, rejected));
#pragma once

#include <functional>
#include <string>

#include "core/error.hpp"
#include "core/runtime.hpp"
#include "database/app/db.hpp"
#include "models/chat_models.hpp"
#include "models/providers/registry.hpp"
#include "models/routing/strategy.hpp"
#include "status/builders.hpp"
#include "status/runners.hpp"

namespace tavrin::status {

struct StatusPreflight {
  models::providers::ProviderRegistry provider_registry;
  models::routing::LoadedStrategies strategies;
  models::ActiveChatModel chat_model;
  // The embedding settings file existed but could not be read as one.
  bool embedding_fell_back = false;
  AccountState account_state = AccountState::signed_out;
};

// Where the facts come from; the defaults read the account context, the stored personal credential and
// the settings files.
struct PreflightSources {
  std::function<Task<models::providers::ProviderRegistry>()> provider_registry;
  std::function<Result<std::string>()> current_account;
  // The account that may use the personal cloud ("personal_sign_in_required: ..." when none).
  std::function<Result<std::string>()> cloud_account;
  // Loads the account's cloud session record and drops it at once.
  std::function<Task<Status>(std::string account)> load_session;
  std::function<models::routing::LoadedStrategies()> strategies;
  std::function<models::ActiveChatModel()> chat_model;
  // Whether the embedding settings file could not be read; none: never.
  std::function<bool()> embedding_fell_back;
};
// The program's sources; the session record is read from `database`'s secret store, the registry from
// `providers` (the program's store; none: an unopened one).
PreflightSources default_preflight_sources(database::app::AppDatabaseSource database = {},
                                           std::shared_ptr<models::providers::ProviderStore> providers = {});

// The account state of a failed session load: expired when the text says a sign-in is needed or the
// signing key was lost, otherwise the storage is unavailable.
AccountState account_state_of_session_failure(std::string_view text);

// At most one run every 20 s; while a run works, the previous record, or "status preflight is already in
// progress" when there is none.
[[nodiscard]] Task<Result<StatusPreflight>> status_preflight_probe(ProbeCache<Result<StatusPreflight>>& cache,
                                                                   PreflightSources sources);

}  // namespace tavrin::status

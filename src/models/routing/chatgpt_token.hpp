// A valid ChatGPT access token for a request routed to the user's ChatGPT account: the stored
// credential when it stays valid for more than a minute, else one refresh at the identity provider's
// token endpoint, saved before use. Refreshes through copies of one source are serialised, and a refresh
// once begun runs to its save even when its caller stops waiting.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "core/async_mutex.hpp"
#include "core/clock.hpp"
#include "core/runtime.hpp"
#include "core/secret_wipe.hpp"
#include "models/routing/codex_credential.hpp"

namespace tavrin::models::routing {

// A credential that expires within this many seconds is refreshed before use.
inline constexpr std::uint64_t kCodexTokenMarginSeconds = 60;

// What a request to the ChatGPT account backend carries.
struct CodexAccessToken {
  std::string access_token;
  std::string account_id;
  ~CodexAccessToken() { wipe_string(access_token); }
  friend bool operator==(const CodexAccessToken&, const CodexAccessToken&) = default;
};

// Where the credential lives and how a refresh is sent. The ChatGPT sign-in gives the program's (the secret
// store and its endpoint) to the route services at start-up; expiry is judged and refreshed credentials dated on `clock`.
struct CodexTokenSource {
  std::function<Task<Result<CodexAuth>>()> load;
  std::function<Task<Status>(CodexAuth)> save;
  std::string token_url;  // "<origin>/oauth/token"
  std::string client_id;
  std::shared_ptr<const Clock> clock = shared_real_clock();
  // Held across a refresh and the save that follows, so that the requests waiting behind it find the
  // refreshed credential instead of refreshing again; every copy of the source shares it.
  std::shared_ptr<AsyncMutex> refresh_lock = std::make_shared<AsyncMutex>();
  // What the refresh's client trusts of the extra CA file: the process's record.
  std::shared_ptr<ExtraCaFiles> ca_files{};
};

Task<Result<CodexAccessToken>> resolve_codex_token(CodexTokenSource source);

}  // namespace tavrin::models::routing

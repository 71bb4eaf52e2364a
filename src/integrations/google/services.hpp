// What the Google account code works with: where tokens are kept, the clocks, Google's OAuth endpoints,
// how HTTPS clients are built and how a JSON request is sent, and the per-process state the Google code
// shares (the three token locks and the status generation). Start-up builds one record for the program;
// tests build their own against loopback fakes.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>

#include <nlohmann/json_fwd.hpp>

#include "core/async_mutex.hpp"
#include "core/clock.hpp"
#include "core/error.hpp"
#include "core/http_client.hpp"
#include "core/runtime.hpp"
#include "database/app/secret_store.hpp"
#include "integrations/google/mod.hpp"

namespace tavrin::integrations::google {

inline constexpr std::string_view kGoogleTokenUrl = "https://oauth2.googleapis.com/token";
inline constexpr std::string_view kClientInitFailed = "Could not initialize the secure connection";

// Sends one prepared request and answers its status with the body parsed as JSON, whatever the status;
// the transport's failure texts are its own.
using SendServiceJson = std::function<Task<Result<std::pair<std::uint16_t, nlohmann::json>>>(HttpClient, HttpClientRequest)>;

// Shared by every copy of the record: one per process.
struct GoogleAccountState {
  // One holder at a time per service, waiters in arrival order; held across a token's load, refresh and
  // store, never while a Google API request runs.
  std::array<AsyncMutex, 3> token_locks;
  GoogleStatusGeneration status_generation;
};

struct GoogleAccountServices {
  std::shared_ptr<const database::app::SecretStore> secrets;
  std::shared_ptr<const Clock> clock = shared_real_clock();
  std::string token_url = std::string(kGoogleTokenUrl);
  // The base of every HTTPS client the Google code builds (extra certificates, fixed addresses); each
  // use sets its own time-out.
  HttpClientConfig client_config{};
  SendServiceJson send_json{};
  std::shared_ptr<GoogleAccountState> state = std::make_shared<GoogleAccountState>();

  AsyncMutex& google_token_lock(GoogleService service) const {
    return state->token_locks[static_cast<std::size_t>(service)];
  }
  void invalidate_google_status() const { state->status_generation.invalidate_google_status(); }
  std::uint64_t unix_now_secs() const { return unix_seconds(clock->system_now()); }
  // An HTTPS-only client with this request time-out: "Could not initialize the secure connection".
  [[nodiscard]] Result<HttpClient> build_https_client(std::chrono::milliseconds timeout) const;
};

}  // namespace tavrin::integrations::google

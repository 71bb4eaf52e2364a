// What the Google account code works with: where tokens are kept, the clocks, Google's OAuth endpoints,
// how HTTPS clients are built and how a JSON request is sent, and the per-process state the Google code
// shares (the three token locks and the status generation). Start-up builds one record for the program;
// tests build their own against loopback fakes.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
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
#include "integrations/google/service_generation.hpp"

namespace tavrin::integrations::google {

inline constexpr std::string_view kGoogleTokenUrl = "https://oauth2.googleapis.com/token";
inline constexpr std::string_view kClientInitFailed = "Could not initialize the secure connection";

inline constexpr std::string_view kGoogleUserinfoUrl = "https://www.googleapis.com/oauth2/v2/userinfo";

// Sends one prepared request once, never following a redirect, and answers the whole reply for every
// status outside 300 to 399; the transport's failure texts are its own.
using SendServiceRequest = std::function<Task<Result<HttpClientResponse>>(HttpClient, HttpClientRequest)>;
// The program's SendServiceRequest: sends once (send_service_request) and reads the body whole, up to the
// request's max_body; a longer one fails with kServiceAnswerTooLarge, and a body that cannot be read is
// answered empty, with its status.
[[nodiscard]] Task<Result<HttpClientResponse>> send_and_read(HttpClient client, HttpClientRequest request);

// A loopback listener already bound for one sign-in: its port, and the wait for the browser's redirect to
// it, which answers the browser, checks the state and gives the authorization code.
struct RedirectListener {
  std::uint16_t port = 0;
  std::function<Task<Result<std::string>>(std::string redirect_uri, std::string state)> wait;
};
// Binds 127.0.0.1 on a port the system chooses and [::1] on the same port (the redirect says localhost),
// accepting on `executor`: "Failed to bind loopback port: <error>".
using BindRedirectListener = std::function<Result<RedirectListener>(const Executor& executor)>;

// The last all-services status result and the generation it was taken under; one refresher at a time.
struct GoogleStatusCache {
  struct Entry {
    std::shared_ptr<const nlohmann::json> value;
    std::uint64_t generation = 0;
    MonotonicTime taken_at{};
  };
  std::mutex mutex;
  // Guarded by mutex, held only to read or replace it.
  std::optional<Entry> entry;
  std::atomic<bool> in_flight{false};
};

// Shared by every copy of the record: one per process.
struct GoogleAccountState {
  // One holder at a time per service, waiters in arrival order; held across a token's load, refresh and
  // store, never while a Google API request runs.
  std::array<AsyncMutex, 3> token_locks;
  GoogleStatusGeneration status_generation;
  GoogleStatusCache status_cache;
  // What readers of a service's data compare to tell that its account changed.
  GoogleServiceGenerations generations;
};

struct GoogleAccountServices {
  std::shared_ptr<const database::app::SecretStore> secrets;
  std::shared_ptr<const Clock> clock = shared_real_clock();
  std::string token_url = std::string(kGoogleTokenUrl);
  // The base of every HTTPS client the Google code builds (extra certificates, fixed addresses); each
  // use sets its own time-out.
  HttpClientConfig client_config{};
  SendServiceRequest send_request{};
  // The installed-application client description (Google's client file format).
  std::string client_config_text{};
  std::string userinfo_url = std::string(kGoogleUserinfoUrl);
  // The status probes' hosts: the Gmail API's own, and Google's general API host.
  std::string gmail_api_origin = "https://gmail.googleapis.com";
  std::string api_origin = "https://www.googleapis.com";
  // Each status probe's request limit, and how long a cached all-services status stays fresh.
  std::chrono::milliseconds status_probe_timeout = std::chrono::seconds(3);
  std::chrono::milliseconds status_ttl = std::chrono::seconds(30);
  // Opens a URL with the user's browser without waiting for it; called on a blocking thread.
  std::function<Status(std::string_view url)> open_in_browser{};
  BindRedirectListener bind_redirect_listener{};
  // Aligns the Radar cache with the account now stored for the service; none while Radar has no sync.
  std::function<Task<void>(GoogleService)> reconcile_radar_accounts{};
  std::shared_ptr<GoogleAccountState> state = std::make_shared<GoogleAccountState>();

  AsyncMutex& google_token_lock(GoogleService service) const {
    return state->token_locks[static_cast<std::size_t>(service)];
  }
  void invalidate_google_status() const { state->status_generation.invalidate_google_status(); }
  std::uint64_t unix_now_secs() const { return unix_seconds(clock->system_now()); }
  // An HTTPS-only client with this request time-out: "Could not initialize the secure connection".
  [[nodiscard]] Result<HttpClient> build_https_client(std::chrono::milliseconds timeout) const;
  // The status with the body as JSON, whatever the status: "The service returned an invalid response
  // (HTTP <status>)" for a body that is not JSON.
  [[nodiscard]] Task<Result<std::pair<std::uint16_t, nlohmann::json>>> send_service_request_json(
      HttpClient client, HttpClientRequest request) const;
};

}  // namespace tavrin::integrations::google

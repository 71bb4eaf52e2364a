#include "integrations/managed/service.hpp"

#include <nlohmann/json.hpp>

#include "core/log.hpp"
#include "core/time.hpp"
#include "database/app/integrations.hpp"
#include "integrations/managed/authorization.hpp"
#include "mcp/client/signal_race.hpp"

namespace tavrin::integrations::managed {

namespace {

using nlohmann::json;
using nlohmann::ordered_json;

constexpr TimingMember<ManagedTimings> kTimingMembers[] = {
    {"managed_attempt_ms", &ManagedTimings::attempt},
    {"managed_authorization_ms", &ManagedTimings::authorization},
};
constexpr TimingMember<ProviderClientTimings> kClientTimingMembers[] = {
    {"managed_connect_ms", &ProviderClientTimings::connect},
    {"managed_listing_ms", &ProviderClientTimings::listing},
    {"managed_shutdown_ms", &ProviderClientTimings::shutdown_wait},
    {"managed_http_connect_ms", &ProviderClientTimings::http_connect},
    {"managed_authorization_request_ms", &ProviderClientTimings::authorization_request},
};

constexpr std::string_view kAlreadySaved = "This app already has a saved connection. Reconnect it instead.";

// At most 512 characters, cut between characters.
std::string truncate_status_message(std::string text) {
  std::size_t characters = 0;
  for (std::size_t at = 0; at < text.size(); ++at) {
    if ((static_cast<unsigned char>(text[at]) & 0xC0) == 0x80) continue;
    if (++characters > 512) {
      text.resize(at);
      break;
    }
  }
  return text;
}

}  // namespace

ManagedTimings managed_timings(const TimingOverrides& overrides) {
  ManagedTimings timings;
  overrides.shorten(timings, kTimingMembers);
  overrides.shorten(timings.client, kClientTimingMembers);
  return timings;
}

ManagedServices program_managed_services(const TimingOverrides& overrides) {
  // The catalogue is the process's own; the record only points at it.
  std::shared_ptr<const IntegrationCatalogue> catalogue(&program_integration_catalogue(),
                                                        [](const IntegrationCatalogue*) {});
  return ManagedServices{.catalogue = std::move(catalogue),
                         .database = [] { return database::app::handed_over_app_database(); },
                         .clock = shared_real_clock(),
                         .trust = {},
                         .timings = managed_timings(overrides)};
}

ordered_json ManagedIntegrationService::list_providers() const { return services_.catalogue->listing(); }

std::string ManagedIntegrationService::now_text() const {
  return format_rfc3339(static_cast<std::int64_t>(unix_millis(services_.clock->system_now())), 3,
                        UtcSuffix::offset);
}

Task<Result<ordered_json>> ManagedIntegrationService::start_connection(json value) {
  TAVRIN_CO_ASSIGN_OR_RETURN(StartInput input, read_start_input(value));
  TAVRIN_CO_RETURN_IF_ERROR(check_start_input(*services_.catalogue, input));
  attempts_.prune_finished_attempts();
  TAVRIN_CO_RETURN_IF_ERROR(co_await ensure_started());
  database::app::IntegrationConnectionRecord record;
  const bool first_connection = !input.connection_id;
  record.created_at = now_text();
  {
    std::lock_guard lock(mutex_);
    if (first_connection) {
      for (const auto& entry : *entries_) {
        if (entry.record.provider_id == input.provider_id) co_return fail(std::string(kAlreadySaved));
      }
    } else {
      for (const auto& entry : *entries_) {
        if (entry.record.id == *input.connection_id) record.created_at = entry.record.created_at;
      }
    }
  }
  if (first_connection) {
    TAVRIN_CO_ASSIGN_OR_RETURN(record.id, random_hex_id());
  } else {
    record.id = *input.connection_id;
  }
  TAVRIN_CO_ASSIGN_OR_RETURN(const IntegrationProvider* provider, services_.catalogue->provider(input.provider_id));
  record.provider_id = input.provider_id;
  record.label = provider->name;
  record.auth_method = input.auth_method;
  record.access_mode = input.access_mode;
  record.updated_at = now_text();
  record.region = input.region;

  TAVRIN_CO_ASSIGN_OR_RETURN(std::string attempt_id, random_hex_id());
  auto attempt = std::make_shared<ConnectionAttempt>(attempt_id, record.id, input.provider_id, input.region,
                                                     input.connection_id, input.auth_method, input.access_mode);
  attempts_.add(attempt_id, attempt);
  {
    std::lock_guard lock(mutex_);
    finished_.insert_or_assign(attempt_id, mcp::CancellationSignal{});
  }
  const Executor executor = co_await boost::asio::this_coro::executor;
  spawn(executor, run_connection_attempt_task(attempt, std::move(input), std::move(record), first_connection),
        "integration connection attempt");
  co_return to_json(attempt->snapshot());
}

Task<Result<ManagedIntegrationService::Verified>> ManagedIntegrationService::run_connection_attempt(
    std::shared_ptr<ConnectionAttempt> attempt, StartInput input) {
  const IntegrationCatalogue& catalogue = *services_.catalogue;
  TAVRIN_CO_ASSIGN_OR_RETURN(std::string endpoint, catalogue.resolve_provider_endpoint(input.provider_id, input.auth_method,
                                                                                       input.access_mode, input.region));
  Credential credential;
  std::shared_ptr<OAuthTokenSource> token_source;
  if (input.auth_method == AuthMethod::ApiKey) {
    if (!input.api_key) co_return fail("Enter a valid API key");
    credential = ApiKeyCredential{trim_unicode_space(*input.api_key)};
  } else {
    TAVRIN_CO_ASSIGN_OR_RETURN(const IntegrationProvider* provider, catalogue.provider(input.provider_id));
    const std::vector<std::string> scopes = provider->scopes_for(input.access_mode);
    TAVRIN_CO_ASSIGN_OR_RETURN(OAuthClientSetup setup, catalogue.oauth_client_setup(input.provider_id));
    TAVRIN_CO_RETURN_IF_ERROR(check_integration_endpoint(endpoint));
    auto flow = run_integration_oauth(
        std::move(setup), endpoint, scopes, attempt,
        OAuthFlowOptions{.trust = services_.trust, .timings = services_.timings.client, .clock = services_.clock, .callback = {}});
    auto authorized = co_await with_timeout(std::move(flow), services_.timings.authorization);
    if (!authorized) {
      if (authorized.error().code() == "timeout") {
        co_return fail("Authorization timed out. Connect again to open a new authorization window.");
      }
      co_return fail(authorized.error().what());
    }
    credential = authorized->credential;
    // A token renewed while verifying is the one saved.
    token_source = std::make_shared<OAuthTokenSource>(
        std::move(authorized->credential), std::move(authorized->token_endpoint), std::move(authorized->http),
        services_.clock, scopes, [](Credential) -> Task<Status> { co_return Status{}; });
  }
  TAVRIN_CO_RETURN_IF_ERROR(check_close_scopes(catalogue, input.provider_id, input.access_mode, credential));
  attempt->update([](AttemptSnapshot& snapshot) {
    snapshot.phase = AttemptPhase::verifying;
    snapshot.authorization_url.reset();
  });
  if (!is_valid_connection_id(attempt->connection_id)) co_return fail("Invalid integration connection ID");
  auto connecting = connect_integration_client(
      endpoint, credential,
      ProviderConnectOptions{.trust = services_.trust, .timings = services_.timings.client, .oauth_bearer = token_source});
  TAVRIN_CO_ASSIGN_OR_RETURN(std::unique_ptr<ProviderClient> client, co_await std::move(connecting));
  auto listing = list_provider_tools(*client, services_.timings.client);
  auto tools = co_await std::move(listing);
  // Nothing keeps the session after the check: calls connect again when they need it.
  Status closed = co_await close_provider_session(*client, services_.timings.client);
  (void)closed;  // a session that does not close cleanly changes nothing of the verification
  if (!tools) co_return fail(tools.error().error_text());
  if (token_source) credential = token_source->current();
  std::size_t count = 0;
  for (const json& tool : *tools) {
    if (catalogue.tool_within_access(input.provider_id, input.access_mode, tool)) ++count;
  }
  co_return Verified{std::move(credential), count};
}

Task<void> ManagedIntegrationService::run_connection_attempt_task(std::shared_ptr<ConnectionAttempt> attempt,
                                                                  StartInput input,
                                                                  database::app::IntegrationConnectionRecord record,
                                                                  bool first_connection) {
  auto self = shared_from_this();
  StoredConnection stored{.provider_id = input.provider_id,
                          .auth_method = input.auth_method,
                          .access_mode = input.access_mode,
                          .region = input.region,
                          .credential = ApiKeyCredential{}};
  auto body = run_connection_attempt(attempt, std::move(input));
  auto limited = with_timeout(std::move(body), services_.timings.attempt);
  auto raced = co_await mcp::client::unless_fired(std::move(limited), attempt->cancelled);

  Status outcome;
  if (raced && *raced) {
    stored.credential = std::move((*raced)->credential);
    auto encoded = encode_stored_connection(stored);
    auto db = services_.database();
    if (!encoded) {
      outcome = fail("Cannot encode integration credentials");
    } else if (!db) {
      outcome = fail("Could not save the integration connection");
    } else {
      database::storage::CredentialKeyRef key = db->secret_store()->credential_key();
      auto saving = db->call([key, record, first_connection, text = std::move(*encoded)](database::Connection& c) {
        return database::app::save_integration_connection(c, *key, record, first_connection, text);
      });
      auto saved = co_await std::move(saving);
      if (!saved) {
        log_warn("integrations", "saving a verified connection failed: {}", saved.error().what());
        outcome = fail("Could not save the integration connection");
      } else if (!*saved) {
        outcome = fail(std::string(kAlreadySaved));
      } else {
        ConnectionEntry entry{.record = record,
                              .status = ConnectionStatus::ready,
                              .tool_count = (*raced)->tool_count,
                              .message = std::nullopt,
                              .provider_conflict = false,
                              .credential = stored.credential};
        std::lock_guard lock(mutex_);
        std::erase_if(*entries_, [&](const ConnectionEntry& old) { return old.record.id == record.id; });
        entries_->push_back(std::move(entry));
      }
    }
  } else if (!raced) {
    outcome = fail("cancelled", "cancelled");
  } else if ((*raced).error().code() == "timeout") {
    outcome = fail("Connecting timed out. Please try again.");
  } else {
    outcome = fail(std::move(*raced).error().what());
  }
  attempt->update([&](AttemptSnapshot& snapshot) {
    snapshot.authorization_url.reset();
    if (outcome) {
      snapshot.phase = AttemptPhase::complete;
      snapshot.error.reset();
    } else if (attempt->cancelled.fired() || outcome.error().code() == "cancelled") {
      snapshot.phase = AttemptPhase::cancelled;
      snapshot.error.reset();
    } else {
      snapshot.phase = AttemptPhase::error;
      snapshot.error = truncate_status_message(outcome.error().what());
    }
  });
  std::lock_guard lock(mutex_);
  if (auto found = finished_.find(attempt->snapshot().id); found != finished_.end()) found->second.fire();
}

Task<Status> ManagedIntegrationService::ensure_started() {
  {
    std::lock_guard lock(mutex_);
    if (entries_) co_return Status{};
  }
  AsyncMutex::Lock one_at_a_time = co_await start_lock_.lock();
  {
    std::lock_guard lock(mutex_);
    if (entries_) co_return Status{};
  }
  TAVRIN_CO_ASSIGN_OR_RETURN(database::app::AppDatabase db, services_.database());
  auto loading = load_saved_connections(std::move(db), *services_.clock);
  TAVRIN_CO_ASSIGN_OR_RETURN(std::vector<ConnectionEntry> entries, co_await std::move(loading));
  std::lock_guard lock(mutex_);
  entries_ = std::move(entries);
  co_return Status{};
}

Task<Result<ordered_json>> ManagedIntegrationService::list_connections() {
  TAVRIN_CO_RETURN_IF_ERROR(co_await ensure_started());
  ordered_json out = ordered_json::array();
  std::lock_guard lock(mutex_);
  for (const ConnectionEntry& entry : *entries_) out.push_back(connection_summary(entry));
  co_return out;
}

Result<ordered_json> ManagedIntegrationService::attempt(std::string_view attempt_id) const {
  TAVRIN_ASSIGN_OR_RETURN(AttemptSnapshot snapshot, attempts_.attempt_snapshot(attempt_id));
  return to_json(snapshot);
}

Result<ordered_json> ManagedIntegrationService::active_attempt(std::string_view provider_id) const {
  return attempts_.active_attempt_for_provider(*services_.catalogue, provider_id);
}

Status ManagedIntegrationService::cancel_attempt(std::string_view attempt_id) const {
  return attempts_.cancel_attempt(attempt_id);
}

Task<void> ManagedIntegrationService::attempt_finished(std::string_view attempt_id) const {
  std::optional<mcp::CancellationSignal> signal;
  {
    std::lock_guard lock(mutex_);
    if (auto found = finished_.find(attempt_id); found != finished_.end()) signal = found->second;
  }
  if (signal) co_await signal->wait();
}

}  // namespace tavrin::integrations::managed

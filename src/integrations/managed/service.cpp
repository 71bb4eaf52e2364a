#include "integrations/managed/service.hpp"

#include <algorithm>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>

#include "core/log.hpp"
#include "core/signal_race.hpp"
#include "core/time.hpp"
#include "database/database_thread.hpp"
#include "database/app/integrations.hpp"
#include "database/app/secrets.hpp"
#include "integrations/managed/authorization.hpp"

namespace tavrin::integrations::managed {

namespace {

using nlohmann::json;
using nlohmann::ordered_json;
using namespace boost::asio::experimental::awaitable_operators;

constexpr TimingMember<ManagedTimings> kTimingMembers[] = {
    {"managed_attempt_ms", &ManagedTimings::attempt},
    {"managed_authorization_ms", &ManagedTimings::authorization},
    {"managed_operation_ms", &ManagedTimings::operation},
    {"managed_check_second_ms", &ManagedTimings::check_second},
    {"managed_check_third_ms", &ManagedTimings::check_third},
    {"managed_check_retry_ms", &ManagedTimings::check_retry},
    {"managed_check_retry_cap_ms", &ManagedTimings::check_retry_cap},
    {"managed_service_wait_ms", &ManagedTimings::service_wait},
    {"managed_service_wait_cap_ms", &ManagedTimings::service_wait_cap},
};
constexpr TimingMember<ProviderClientTimings> kClientTimingMembers[] = {
    {"managed_connect_ms", &ProviderClientTimings::connect},
    {"managed_listing_ms", &ProviderClientTimings::listing},
    {"managed_shutdown_ms", &ProviderClientTimings::shutdown_wait},
    {"managed_http_connect_ms", &ProviderClientTimings::http_connect},
    {"managed_authorization_request_ms", &ProviderClientTimings::authorization_request},
};

constexpr std::string_view kAlreadySaved = "This app already has a saved connection. Reconnect it instead.";
constexpr std::string_view kUnknownConnection = "Unknown integration connection";

std::string secret_name(std::string_view connection_id) {
  return std::string(database::app::kIntegrationCredentialPrefix) + std::string(connection_id);
}

// A control character of a log line's cause becomes a blank.
std::string without_controls(std::string text) {
  std::string out;
  for (std::size_t at = 0; at < text.size(); ++at) {
    const auto c = static_cast<unsigned char>(text[at]);
    if (c < 0x20 || c == 0x7F) {
      out += ' ';
    } else if (c == 0xC2 && at + 1 < text.size() && static_cast<unsigned char>(text[at + 1]) >= 0x80 &&
               static_cast<unsigned char>(text[at + 1]) <= 0x9F) {
      out += ' ';
      ++at;
    } else {
      out += text[at];
    }
  }
  return out;
}

}  // namespace

ManagedTimings managed_timings(const TimingOverrides& overrides) {
  ManagedTimings timings;
  overrides.shorten(timings, kTimingMembers);
  overrides.shorten(timings.client, kClientTimingMembers);
  return timings;
}

bool is_managed_timing(std::string_view member) {
  return lists_timing(kTimingMembers, member) || lists_timing(kClientTimingMembers, member);
}

ManagedServices program_managed_services(const TimingOverrides& overrides, database::app::AppDatabaseSource database,
                                         std::shared_ptr<ExtraCaFiles> ca_files) {
  // The catalogue is the process's own; the record only points at it.
  std::shared_ptr<const IntegrationCatalogue> catalogue(&program_integration_catalogue(),
                                                        [](const IntegrationCatalogue*) {});
  return ManagedServices{.catalogue = std::move(catalogue),
                         .database = std::move(database),
                         .clock = shared_real_clock(),
                         .trust = {.extra_ca_pem = {}, .system_roots = true, .ca_files = std::move(ca_files)},
                         .timings = managed_timings(overrides)};
}

GenerationSignal::Watch GenerationSignal::watch() const {
  std::lock_guard lock(mutex_);
  return Watch{.start = value_, .changed = changed_};
}

std::uint64_t GenerationSignal::current() const {
  std::lock_guard lock(mutex_);
  return value_;
}

void GenerationSignal::advance() {
  CancellationSignal fired;
  {
    std::lock_guard lock(mutex_);
    ++value_;
    fired = std::exchange(changed_, CancellationSignal{});
  }
  fired.fire();
}

ConnectionEntry ManagedConnection::state() const {
  std::lock_guard lock(mutex_);
  return state_;
}

ManagedIntegrationService::ManagedIntegrationService(ManagedServices services) : services_(std::move(services)) {
  if (!services_.connect) {
    services_.connect = [](ProviderTarget) -> Task<Result<std::unique_ptr<ProviderSession>>> {
      co_return fail("This build of Tavrin cannot reach integration providers. Reinstall Tavrin.");
    };
  }
  if (!services_.wait) services_.wait = sleep_for;
  if (!services_.operation_timer) services_.operation_timer = sleep_for;
  if (!services_.caller_deadline) services_.caller_deadline = sleep_for;
}

ordered_json ManagedIntegrationService::list_providers() const { return services_.catalogue->listing(); }

// RFC 3339 in UTC with the offset "+00:00", and a fraction (3, 6 or 9 digits) only when there is one.
std::string ManagedIntegrationService::now_text() const {
  const std::int64_t ns =
      std::chrono::duration_cast<std::chrono::nanoseconds>(services_.clock->system_now().time_since_epoch()).count();
  return format_rfc3339_ns(ns, shortest_fraction_digits(ns), UtcSuffix::offset);
}

Result<std::shared_ptr<ManagedConnection>> ManagedIntegrationService::lookup_connection(std::string_view connection_id) const {
  std::lock_guard lock(mutex_);
  if (entries_) {
    for (const auto& entry : *entries_) {
      if (entry->with_state([&](const ConnectionEntry& state, auto&) { return state.record.id == connection_id; })) {
        return entry;
      }
    }
  }
  return fail(std::string(kUnknownConnection));
}

Task<Result<ordered_json>> ManagedIntegrationService::start_connection(json value) {
  TAVRIN_CO_ASSIGN_OR_RETURN(StartInput input, read_start_input(value));
  TAVRIN_CO_RETURN_IF_ERROR(co_await ensure_started());
  TAVRIN_CO_RETURN_IF_ERROR(check_start_input(*services_.catalogue, input));
  database::app::IntegrationConnectionRecord record;
  const bool first_connection = !input.connection_id;
  // A new connection is created and last changed at the same moment.
  const std::string started_at = now_text();
  record.created_at = started_at;
  std::shared_ptr<ManagedConnection> target;
  {
    std::lock_guard lock(mutex_);
    // The app's saved connections are counted first, then the one to reconnect is looked up.
    int of_provider = 0;
    for (const auto& entry : *entries_) {
      const ConnectionEntry state = entry->state();
      if (state.record.provider_id == input.provider_id) ++of_provider;
      if (!first_connection && state.record.id == *input.connection_id) target = entry;
    }
    if (of_provider >= 2) co_return fail("Remove the extra saved connections for this app before reconnecting.");
    if (first_connection && of_provider == 1) co_return fail(std::string(kAlreadySaved));
    if (!first_connection && !target) co_return fail(std::string(kUnknownConnection));
    if (target) {
      const ConnectionEntry state = target->state();
      if (state.record.provider_id != input.provider_id) co_return fail("A connection cannot change provider");
      record.created_at = state.record.created_at;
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
  record.updated_at = started_at;
  record.region = input.region;
  if (!target) target = std::make_shared<ManagedConnection>(ConnectionEntry{.record = record});

  // A start waits for a running commit, disconnect or forget of its connection to finish first.
  AsyncMutex::Lock change = co_await target->change_lock.lock();
  if (target->with_state([](auto&, auto& flags) { return flags.removed; })) {
    co_return fail("This integration connection was removed");
  }
  // Read before the attempt exists: a disconnect or forget from here on, which cancels only the attempts it
  // finds registered, still ends this one through the moved generation.
  const GenerationSignal::Watch watch = target->generation.watch();
  TAVRIN_CO_ASSIGN_OR_RETURN(std::string attempt_id, random_hex_id());
  auto attempt = std::make_shared<ConnectionAttempt>(attempt_id, record.id, input.provider_id, input.region,
                                                     input.connection_id, input.auth_method, input.access_mode);
  {
    // The table stays locked through the admission, so that no saved connection of the app can appear
    // between the check and the registration.
    std::lock_guard lock(mutex_);
    for (const auto& entry : *entries_) {
      const ConnectionEntry state = entry->state();
      if (state.record.provider_id == input.provider_id && state.record.id != record.id) {
        co_return fail(std::string(kAlreadySaved));
      }
    }
    TAVRIN_CO_RETURN_IF_ERROR(attempts_.admit(attempt_id, attempt));
  }
  change.reset();
  {
    std::lock_guard lock(mutex_);
    finished_.insert_or_assign(attempt_id, CancellationSignal{});
  }
  // The attempt as it was admitted: the task starts running inline and may move it on at once.
  ordered_json admitted = to_json(attempt->snapshot());
  const Executor executor = co_await boost::asio::this_coro::executor;
  spawn(executor,
        run_connection_attempt_task(attempt, std::move(input), std::move(record), first_connection, std::move(target),
                                    watch),
        "integration connection attempt");
  co_return admitted;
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
        services_.clock, scopes, [self = shared_from_this(), attempt](Credential renewed) {
          return self->persist_renewed_grant(attempt, std::move(renewed));
        });
  }
  TAVRIN_CO_RETURN_IF_ERROR(check_close_scopes(catalogue, input.provider_id, input.access_mode, credential));
  attempt->update([](AttemptSnapshot& snapshot) {
    snapshot.phase = AttemptPhase::verifying;
    snapshot.authorization_url.reset();
  });
  if (!is_connection_id(attempt->connection_id)) co_return fail("Invalid integration connection ID");
  ProviderTarget target{.endpoint = endpoint, .credential = credential, .persist = {}, .bearer = token_source};
  auto connecting = services_.connect(std::move(target));
  TAVRIN_CO_ASSIGN_OR_RETURN(std::unique_ptr<ProviderSession> session, co_await std::move(connecting));
  auto listing = session->list_tools();
  auto tools = co_await std::move(listing);
  if (!tools) {
    Status closed = co_await session->close();
    (void)closed;  // a session that does not close cleanly changes nothing of the failure
    co_return fail(tools.error().error_text());
  }
  if (token_source) credential = token_source->current();
  std::size_t count = 0;
  for (const json& tool : *tools) {
    if (catalogue.tool_within_access(input.provider_id, input.access_mode, tool)) ++count;
  }
  co_return Verified{std::move(credential), count, std::move(session), std::move(token_source)};
}

namespace {

// Closes the open running connections one after another, skipping a connection whose operation still
// holds it (the process exit ends that one).
Task<void> close_idle_sessions(std::vector<std::shared_ptr<ManagedConnection>> entries) {
  for (const std::shared_ptr<ManagedConnection>& entry : entries) {
    std::optional<AsyncMutex::Lock> locked = entry->operation_lock.try_lock();
    if (!locked || !entry->running) continue;
    std::shared_ptr<ProviderSession> open = std::move(entry->running);
    auto closing = open->close();
    Status closed = co_await std::move(closing);
    if (!closed) log_warn("integrations", "closing a provider session at quit: {}", closed.error().what());
  }
}

}  // namespace

Task<void> ManagedIntegrationService::close_provider_sessions() {
  closing_.fire();
  std::vector<std::shared_ptr<ManagedConnection>> entries;
  {
    std::lock_guard lock(mutex_);
    if (entries_) entries = *entries_;
  }
  // One bound for the whole quit, however many providers are slow to let go.
  auto closing = close_idle_sessions(std::move(entries));
  Status done = co_await with_timeout(std::move(closing), services_.timings.client.shutdown_wait);
  if (!done) log_warn("integrations", "provider sessions still closing at quit: {}", done.error().what());
}

Task<void> ManagedIntegrationService::run_connection_attempt_task(std::shared_ptr<ConnectionAttempt> attempt,
                                                                  StartInput input,
                                                                  database::app::IntegrationConnectionRecord record,
                                                                  bool first_connection,
                                                                  std::shared_ptr<ManagedConnection> target,
                                                                  GenerationSignal::Watch watch) {
  auto self = shared_from_this();
  StoredConnection stored{.provider_id = input.provider_id,
                          .auth_method = input.auth_method,
                          .access_mode = input.access_mode,
                          .region = input.region,
                          .credential = ApiKeyCredential{}};
  auto body = run_connection_attempt(attempt, std::move(input));
  auto limited = with_timeout(std::move(body), services_.timings.attempt);
  // The user's cancel is looked at first, then a change of the connection, then the flow.
  auto unchanged = unless_fired(std::move(limited), watch.changed);
  auto raced = co_await unless_fired(std::move(unchanged), attempt->cancelled);

  Status outcome;
  if (raced && *raced && **raced) {
    std::shared_ptr<ProviderSession> verified_session = (***raced).session;
    auto committing = commit_verified(attempt, target, watch, std::move(record), first_connection,
                                      std::move(***raced), std::move(stored));
    outcome = co_await std::move(committing);
    if (!outcome && verified_session) {
      Status closed = co_await verified_session->close();
      (void)closed;  // the failed attempt's text is what the user sees
    }
  } else if (!raced) {
    outcome = fail("Sign-in cancelled", "cancelled");
  } else if (!*raced) {
    outcome = fail("Connection changed during sign-in", "cancelled");
  } else if ((**raced).error().code() == "timeout") {
    outcome = fail("Connecting timed out. Please try again.");
  } else {
    outcome = fail(std::move(**raced).error().what());
  }
  attempt->update([&](AttemptSnapshot& snapshot) {
    snapshot.authorization_url.reset();
    if (outcome) {
      snapshot.phase = AttemptPhase::complete;
      snapshot.error.reset();
    } else if (attempt->cancelled.fired() || watch.changed.fired() || outcome.error().code() == "cancelled") {
      snapshot.phase = AttemptPhase::cancelled;
      snapshot.error.reset();
    } else {
      snapshot.phase = AttemptPhase::error;
      snapshot.error = truncate_status_text(outcome.error().what());
    }
  });
  std::lock_guard lock(mutex_);
  if (auto found = finished_.find(attempt->snapshot().id); found != finished_.end()) found->second.fire();
}

Task<Status> ManagedIntegrationService::commit_verified(std::shared_ptr<ConnectionAttempt> attempt,
                                                        std::shared_ptr<ManagedConnection> entry,
                                                        GenerationSignal::Watch watch,
                                                        database::app::IntegrationConnectionRecord record,
                                                        bool first_connection, Verified verified,
                                                        StoredConnection stored) {
  // The two locks, each raced against the user's cancel and a change of the connection, looked at in
  // that order.
  auto lock_watching = [&](AsyncMutex& mutex) -> Task<Result<AsyncMutex::Lock>> {
    if (attempt->cancelled.fired()) co_return fail("Sign-in cancelled", "cancelled");
    if (watch.changed.fired()) co_return fail("Connection changed during sign-in");
    auto locking = mutex.lock();
    auto cancelled = attempt->cancelled.wait();
    auto changed = watch.changed.wait();
    auto winner = co_await on_own_strand_when_bare(std::move(locking) || std::move(cancelled) || std::move(changed));
    if (attempt->cancelled.fired()) co_return fail("Sign-in cancelled", "cancelled");
    if (watch.changed.fired()) co_return fail("Connection changed during sign-in");
    co_return std::move(std::get<0>(winner));
  };
  auto changing = lock_watching(entry->change_lock);
  TAVRIN_CO_ASSIGN_OR_RETURN(AsyncMutex::Lock change, co_await std::move(changing));
  auto operating = lock_watching(entry->operation_lock);
  TAVRIN_CO_ASSIGN_OR_RETURN(AsyncMutex::Lock operation, co_await std::move(operating));
  if (entry->running) {
    std::shared_ptr<ProviderSession> old = std::move(entry->running);
    auto closing = old->close();
    TAVRIN_CO_RETURN_IF_ERROR(co_await std::move(closing));
  }
  record.updated_at = now_text();
  if (first_connection) {
    std::lock_guard lock(mutex_);
    for (const auto& other : *entries_) {
      if (other->state().record.provider_id == record.provider_id) co_return fail(std::string(kAlreadySaved));
    }
    entries_->push_back(entry);
  }
  auto undo = [&] {
    if (!first_connection) return;
    std::lock_guard lock(mutex_);
    std::erase(*entries_, entry);
  };
  // A cancel or a change that came while the old running connection closed still wins: nothing is written.
  if (attempt->cancelled.fired() || watch.changed.fired() ||
      entry->with_state([](auto&, auto& flags) { return flags.removed; })) {
    undo();
    co_return fail("Sign-in cancelled", "cancelled");
  }

  stored.credential = verified.credential;
  auto encoded = encode_stored_connection(stored);
  if (!encoded) {
    undo();
    co_return fail("Cannot encode integration credentials");
  }
  auto db = services_.database();
  if (!db) {
    undo();
    co_return fail("Integration database unavailable");
  }
  database::storage::CredentialKeyRef key = db->secret_store()->credential_key();
  // The check and the save are one step against invalidation: a disconnect or forget that came first
  // leaves nothing written (none: overtaken).
  auto saving = db->call([key, record, first_connection, text = std::move(*encoded), entry, start = watch.start,
                          cancelled = attempt->cancelled](database::Connection& c) -> Result<std::optional<bool>> {
    std::lock_guard commit(entry->commit_mutex);
    if (entry->generation.current() != start || cancelled.fired()) return std::optional<bool>();
    TAVRIN_ASSIGN_OR_RETURN(bool written,
                            database::app::save_integration_connection(c, *key, record, first_connection, text));
    return std::optional<bool>(written);
  });
  auto saved = co_await std::move(saving);
  if (!saved) {
    log_warn("integrations", "saving a verified connection failed: {}", saved.error().what());
    undo();
    // A connection thread that has ended took nothing: the database is gone, not the save refused.
    if (saved.error().code() == database::connection_closed_error().code()) {
      co_return fail("Integration database unavailable");
    }
    co_return fail("Could not save the integration connection");
  }
  if (!saved->has_value()) {
    undo();
    co_return fail("Sign-in cancelled", "cancelled");
  }
  if (!**saved) {
    undo();
    co_return fail(std::string(kAlreadySaved));
  }
  // The verified session serves the connection's next operations, its grant now the saved one.
  if (verified.token_source) {
    verified.token_source->read_through(
        SavedGrant{.load = [self = shared_from_this(), id = record.id]() { return self->saved_grant(id); },
                   .refresh_lock = entry->refresh_lock});
  }
  bool installed = false;
  {
    std::lock_guard commit(entry->commit_mutex);
    // An invalidation since the save came after it: the saved record stands, the connection stays
    // disconnected as the invalidation left it.
    installed = entry->generation.current() == watch.start;
    if (installed) entry->running = verified.session;
    entry->with_state([&](ConnectionEntry& state, ManagedConnection::Flags& flags) {
      state.record = record;
      state.provider_conflict = false;
      flags.cache.reset();
      if (!installed) return;
      state.status = ConnectionStatus::ready;
      state.tool_count = verified.tool_count;
      state.message.reset();
      state.credential = std::move(verified.credential);
      flags.session_active = true;
    });
    // Complete before the locks are let go: a token the verified session renews from here on is the saved one.
    attempt->update([](AttemptSnapshot& snapshot) {
      snapshot.phase = AttemptPhase::complete;
      snapshot.authorization_url.reset();
      snapshot.error.reset();
    });
  }
  entry->generation.advance();
  if (!installed) {
    Status closed = co_await verified.session->close();
    (void)closed;  // the connection was disconnected: its verified session is not kept
  }
  co_return Status{};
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
  auto loading = load_saved_connections(std::move(db), *services_.catalogue, *services_.clock);
  TAVRIN_CO_ASSIGN_OR_RETURN(std::vector<ConnectionEntry> loaded, co_await std::move(loading));
  std::vector<std::shared_ptr<ManagedConnection>> entries;
  for (ConnectionEntry& entry : loaded) entries.push_back(std::make_shared<ManagedConnection>(std::move(entry)));
  std::lock_guard lock(mutex_);
  entries_ = std::move(entries);
  co_return Status{};
}

Task<Result<ordered_json>> ManagedIntegrationService::list_connections() {
  TAVRIN_CO_RETURN_IF_ERROR(co_await ensure_started());
  std::vector<ConnectionEntry> states;
  {
    std::lock_guard lock(mutex_);
    for (const auto& entry : *entries_) states.push_back(entry->state());
  }
  std::map<std::string, int, std::less<>> per_provider;
  for (const ConnectionEntry& state : states) ++per_provider[state.record.provider_id];
  for (ConnectionEntry& state : states) {
    const int count = per_provider[state.record.provider_id];
    if (state.provider_conflict && state.status == ConnectionStatus::disconnected && !state.message) {
      state.message = count == 1 ? "Reconnect to use this connection, or Remove it."
                                 : "Multiple saved connections are enabled for this app. Remove the extras, then "
                                   "reconnect the one to keep.";
    }
    if (count == 1) {
      if (auto provider = services_.catalogue->provider(state.record.provider_id)) state.record.label = (*provider)->name;
    }
  }
  std::sort(states.begin(), states.end(), [](const ConnectionEntry& a, const ConnectionEntry& b) {
    return std::tie(a.record.label, a.record.id) < std::tie(b.record.label, b.record.id);
  });
  ordered_json out = ordered_json::array();
  for (const ConnectionEntry& state : states) out.push_back(connection_summary(state));
  co_return out;
}

Task<Status> ManagedIntegrationService::persist_renewed_grant(std::shared_ptr<ConnectionAttempt> attempt,
                                                             Credential credential) const {
  // Until its commit an attempt's grant lives with the attempt alone (the commit saves what it holds then),
  // so that a reconnect that fails leaves the saved grant as it was; after it, a renewal replaces the
  // stored grant of the same client. A renewal before the commit is still refused when Close widened the grant
  // beyond the chosen access, as at sign-in: the commit would save it.
  if (attempt->snapshot().phase != AttemptPhase::complete) {
    co_return check_close_scopes(*services_.catalogue, attempt->provider_id, attempt->access_mode, credential);
  }
  std::string connection_id = attempt->connection_id;
  auto entry = lookup_connection(connection_id);
  if (!entry) co_return Status{};
  const ConnectionEntry state = (*entry)->state();
  const auto* stored = state.credential ? std::get_if<OAuthCredential>(&*state.credential) : nullptr;
  const auto* renewed = std::get_if<OAuthCredential>(&credential);
  if (!stored || !renewed || stored->credentials.client_id != renewed->credentials.client_id) co_return Status{};
  auto persisting = persist_credential(std::move(connection_id), std::move(credential));
  co_return co_await std::move(persisting);
}

Result<std::optional<OAuthCredential>> ManagedIntegrationService::saved_grant(const std::string& connection_id) const {
  TAVRIN_ASSIGN_OR_RETURN(std::shared_ptr<ManagedConnection> entry, lookup_connection(connection_id));
  return entry->with_state([](const ConnectionEntry& state, const ManagedConnection::Flags& flags)
                               -> Result<std::optional<OAuthCredential>> {
    if (flags.removed || !flags.session_active || state.status == ConnectionStatus::disconnected || !state.credential) {
      return fail("Connection was disconnected");
    }
    if (const auto* oauth = std::get_if<OAuthCredential>(&*state.credential)) return std::optional<OAuthCredential>(*oauth);
    return std::optional<OAuthCredential>();
  });
}

Task<Status> ManagedIntegrationService::persist_credential(std::string connection_id, Credential credential) const {
  auto entry = lookup_connection(connection_id);
  if (!entry) co_return std::unexpected(entry.error());
  const ConnectionEntry state = (*entry)->state();
  if (state.status == ConnectionStatus::disconnected) co_return fail("Connection was disconnected");
  TAVRIN_CO_RETURN_IF_ERROR(
      check_close_scopes(*services_.catalogue, state.record.provider_id, state.record.access_mode, credential));
  StoredConnection stored{.provider_id = state.record.provider_id,
                          .auth_method = state.record.auth_method,
                          .access_mode = state.record.access_mode,
                          .region = state.record.region,
                          .credential = credential};
  auto encoded = encode_stored_connection(stored);
  if (!encoded) co_return fail("Cannot encode integration credentials");
  auto db = services_.database();
  if (!db) co_return fail("Credential database unavailable");
  database::storage::CredentialKeyRef key = db->secret_store()->credential_key();
  auto storing = db->call([key, name = secret_name(connection_id), encoded = std::move(*encoded)](database::Connection& c) {
    return database::app::put_secret(c, *key, name, encoded);
  });
  if (Status stored_now = co_await std::move(storing); !stored_now) {
    log_warn("integrations", "saving a renewed credential failed: {}", stored_now.error().what());
    co_return fail("Cannot save integration credentials");
  }
  (*entry)->with_state([&](ConnectionEntry& current, auto&) { current.credential = std::move(credential); });
  co_return Status{};
}

void ManagedIntegrationService::invalidate_connection(const std::string& connection_id, ManagedConnection& entry) const {
  {
    // Waits for a commit's save that is running; one that has not begun sees the new generation.
    std::lock_guard commit(entry.commit_mutex);
    entry.generation.advance();
    entry.with_state([](ConnectionEntry& state, ManagedConnection::Flags& flags) {
      flags.session_active = false;
      state.status = ConnectionStatus::disconnected;
      state.tool_count = 0;
      state.message.reset();
    });
  }
  attempts_.cancel_connection_attempts(connection_id);
}

Task<Status> ManagedIntegrationService::disable_saved_connection(std::string connection_id,
                                                                 std::shared_ptr<ManagedConnection> entry) {
  invalidate_connection(connection_id, *entry);
  auto set_message = [&](std::string text) {
    entry->with_state([&](ConnectionEntry& state, auto&) { state.message = text; });
    return fail(std::move(text));
  };
  const ConnectionEntry state = entry->state();
  auto db = services_.database();
  if (state.provider_conflict) {
    Status disabled = db ? Status{} : Status(std::unexpected(db.error()));
    if (disabled) {
      auto disabling = database::app::disable_provider_credentials(*db, state.record.provider_id);
      disabled = co_await std::move(disabling);
    }
    if (!disabled) {
      co_return set_message(truncate_status_text(
          "Could not disable the conflicting saved connections. Restore database access and try Remove again: " +
          disabled.error().what()));
    }
  }
  Status row_saved = db ? Status{} : Status(std::unexpected(db.error()));
  if (row_saved) {
    auto saving = database::app::set_connection_credential_enabled(*db, connection_id, false);
    row_saved = co_await std::move(saving);
  }
  entry->with_state([](ConnectionEntry& current, auto&) { current.credential.reset(); });
  AsyncMutex::Lock operation = co_await entry->operation_lock.lock();
  Status closed;
  if (entry->running) {
    std::shared_ptr<ProviderSession> old = std::move(entry->running);
    auto closing = old->close();
    closed = co_await std::move(closing);
  }
  if (!is_connection_id(connection_id)) co_return fail("Invalid integration connection ID");
  Status deleted = db ? Status{} : Status(std::unexpected(db.error()));
  if (deleted) {
    auto deleting = db->call([key = db->secret_store()->credential_key(),
                              name = secret_name(connection_id)](database::Connection& c) {
      return database::app::delete_secret(c, *key, name);
    });
    deleted = co_await std::move(deleting);
  }
  if (!deleted) co_return set_message("Connection is disabled, but credential cleanup failed. Try Remove again.");
  if (!row_saved) co_return set_message("Could not save disconnect. Try Remove before restarting Tavrin.");
  if (!closed) co_return set_message("Connection is disabled. " + closed.error().what());
  entry->with_state([](ConnectionEntry& current, auto&) { current.provider_conflict = false; });
  co_return Status{};
}

Task<Status> ManagedIntegrationService::disconnect(std::string connection_id) {
  return end_saved_connection(std::move(connection_id), false);
}

Task<Status> ManagedIntegrationService::forget(std::string connection_id) {
  return end_saved_connection(std::move(connection_id), true);
}

Task<Status> ManagedIntegrationService::end_saved_connection(std::string connection_id, bool forget) {
  TAVRIN_CO_RETURN_IF_ERROR(co_await ensure_started());
  TAVRIN_CO_ASSIGN_OR_RETURN(std::shared_ptr<ManagedConnection> entry, lookup_connection(connection_id));
  // Told to stop before the change lock is waited for, so that a running attempt ends instead of committing.
  invalidate_connection(connection_id, *entry);
  AsyncMutex::Lock change = co_await entry->change_lock.lock();
  auto disabling = disable_saved_connection(connection_id, entry);
  TAVRIN_CO_RETURN_IF_ERROR(co_await std::move(disabling));
  if (!forget) co_return Status{};
  auto db = services_.database();
  if (!db) co_return fail("Could not remove the saved connection. Try Remove again.");
  auto deleting = database::app::delete_integration_connection(*db, connection_id);
  auto deleted = co_await std::move(deleting);
  if (!deleted) co_return fail("Could not remove the saved connection. Try Remove again.");
  {
    std::lock_guard lock(mutex_);
    entry->with_state([](auto&, ManagedConnection::Flags& flags) { flags.removed = true; });
    std::erase(*entries_, entry);
  }
  // Outside the table's lock: the watchers it wakes may look the table up.
  entry->generation.advance();
  co_return Status{};
}

Task<ManagedIntegrationService::CheckResult> ManagedIntegrationService::check_saved_connection(
    std::shared_ptr<ManagedConnection> entry) {
  if (entry->state().status != ConnectionStatus::unverified) co_return CheckResult::done;
  const GenerationSignal::Watch watch = entry->generation.watch();
  const std::chrono::milliseconds pauses[] = {std::chrono::milliseconds(0), services_.timings.check_second,
                                              services_.timings.check_third};
  std::optional<std::string> previous;
  for (int attempt = 0; attempt < 3; ++attempt) {
    if (attempt > 0) {
      auto pausing = services_.wait(pauses[attempt]);
      auto changed = watch.changed.wait();
      auto quitting = closing_.wait();
      co_await on_own_strand_when_bare(std::move(pausing) || std::move(changed) || std::move(quitting));
      if (watch.changed.fired()) co_return CheckResult::done;
    }
    if (closing_.fired()) co_return CheckResult::done;
    std::optional<AsyncMutex::Lock> held = entry->operation_lock.try_lock();
    if (!held) co_return attempt == 0 ? CheckResult::retry : CheckResult::done;
    const bool still_ours = entry->with_state([&](const ConnectionEntry& state, const ManagedConnection::Flags& flags) {
      const bool status_ok = attempt == 0 ? state.status == ConnectionStatus::unverified
                                          : state.status == ConnectionStatus::unavailable && state.message == previous;
      return status_ok && !flags.removed && entry->generation.current() == watch.start && state.credential &&
             flags.session_active;
    });
    if (!still_ours) co_return CheckResult::done;
    const MonotonicTime deadline = services_.clock->monotonic_now() + services_.timings.operation;
    auto discovering = run_locked(entry, watch, deadline, ListToolsOperation{}, {});
    OperationOutcome outcome = co_await std::move(discovering);
    if (outcome) co_return CheckResult::done;
    const std::string text = outcome.error().error_text();
    if (text != kConnectionChangedText) record_failure(*entry, watch.start, text);
    held.reset();
    if (outcome.error().kind == ManagedIntegrationFailure::Kind::json_rpc || text == kAuthorizationRequiredText) {
      co_return CheckResult::done;
    }
    previous = truncate_status_text(text);
  }
  co_return CheckResult::done;
}

Task<void> ManagedIntegrationService::run_automatic_checks() {
  auto self = shared_from_this();
  std::chrono::milliseconds service_wait = services_.timings.service_wait;
  bool told = false;
  for (;;) {
    if (closing_.fired()) co_return;
    auto starting = ensure_started();
    Status started = co_await std::move(starting);
    if (started) break;
    if (!told) {
      told = true;
      log_warn("integrations", "Automatic integration checks are waiting for local connection metadata: {}",
               truncate_status_text(without_controls(started.error().what())));
    }
    auto pausing = services_.wait(service_wait);
    auto quitting = closing_.wait();
    co_await on_own_strand_when_bare(std::move(pausing) || std::move(quitting));
    service_wait = std::min(service_wait * 2, services_.timings.service_wait_cap);
  }
  std::vector<std::shared_ptr<ManagedConnection>> pending;
  {
    std::lock_guard lock(mutex_);
    for (const auto& entry : *entries_) {
      if (entry->state().status == ConnectionStatus::unverified) pending.push_back(entry);
    }
  }
  struct Finished {
    std::shared_ptr<ManagedConnection> entry;
    std::optional<CheckResult> result;  // none: the check's task failed
  };
  struct Shared {
    std::mutex mutex;
    std::vector<Finished> finished;  // guarded by mutex
    AsyncEvent wake;
  };
  auto shared = std::make_shared<Shared>();
  const Executor executor = co_await boost::asio::this_coro::executor;
  std::vector<std::shared_ptr<ManagedConnection>> retry;
  std::optional<MonotonicTime> retry_deadline;
  std::chrono::milliseconds retry_delay = services_.timings.check_retry;
  int running = 0;
  std::uint64_t next_task = 0;
  for (;;) {
    if (closing_.fired()) {
      // The quit has begun: the checks still running end at their next pause, nothing else starts.
      pending.clear();
      retry.clear();
      retry_deadline.reset();
    }
    while (running < 2 && !pending.empty()) {
      std::shared_ptr<ManagedConnection> entry = pending.front();
      pending.erase(pending.begin());
      ++running;
      const std::uint64_t task_id = ++next_task;
      spawn(executor, [](std::shared_ptr<ManagedIntegrationService> service, std::shared_ptr<ManagedConnection> entry,
                         std::shared_ptr<Shared> shared, std::uint64_t task_id) -> Task<void> {
        std::optional<CheckResult> result;
        try {
          auto checking = service->check_saved_connection(entry);
          result = co_await std::move(checking);
        } catch (const std::exception&) {
          log_warn("integrations", "Automatic integration check task {} panicked", task_id);
        }
        {
          std::lock_guard lock(shared->mutex);
          shared->finished.push_back(Finished{std::move(entry), result});
        }
        shared->wake.set();
      }(self, std::move(entry), shared, task_id), "automatic integration check");
    }
    if (pending.empty() && running == 0 && retry.empty()) co_return;
    if (retry_deadline && running < 2) {
      const auto now = services_.clock->monotonic_now();
      if (now < *retry_deadline) {
        auto woken = shared->wake.wait();
        auto pausing = services_.wait(*retry_deadline - now);
        auto quitting = closing_.wait();
        co_await on_own_strand_when_bare(std::move(woken) || std::move(pausing) || std::move(quitting));
      }
    } else {
      Status woken = co_await shared->wake.wait();
      (void)woken;
    }
    std::vector<Finished> finished;
    {
      std::lock_guard lock(shared->mutex);
      finished.swap(shared->finished);
    }
    for (Finished& done : finished) {
      --running;
      if (done.result == CheckResult::retry) {
        retry.push_back(std::move(done.entry));
        if (!retry_deadline) retry_deadline = services_.clock->monotonic_now() + retry_delay;
      }
    }
    if (retry_deadline && services_.clock->monotonic_now() >= *retry_deadline) {
      pending.insert(pending.end(), retry.begin(), retry.end());
      retry.clear();
      retry_deadline.reset();
      retry_delay = std::min(retry_delay * 2, services_.timings.check_retry_cap);
    }
  }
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
  std::optional<CancellationSignal> signal;
  {
    std::lock_guard lock(mutex_);
    if (auto found = finished_.find(attempt_id); found != finished_.end()) signal = found->second;
  }
  if (signal) co_await signal->wait();
}

}  // namespace tavrin::integrations::managed

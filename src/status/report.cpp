#include "status/report.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <initializer_list>
#include <mutex>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "auth/codex_auth.hpp"
#include "core/timing_overrides.hpp"
#include "core/json.hpp"
#include "core/log.hpp"
#include "database/app/db.hpp"
#include "database/recall/timeline_db.hpp"
#include "models/asr/config.hpp"
#include "models/chat_models.hpp"
#include "models/install/sources.hpp"
#include "models/providers/registry.hpp"
#include "models/routing/local_chat.hpp"
#include "models/routing/local_runtime.hpp"
#include "models/routing/mod.hpp"
#include "models/routing/server.hpp"
#include "models/routing/strategy.hpp"
#include "platform/account_context.hpp"
#include "platform/framework/status_notifier.hpp"
#include "status/catalog_probe.hpp"
#include "status/groups.hpp"
#include "status/local_probes.hpp"
#include "status/network_probes.hpp"
#include "status/preflight.hpp"
#include "status/redaction.hpp"
#include "status/runners.hpp"
#include "status/server_health.hpp"
#include "status/state.hpp"

namespace tavrin::status {
namespace {

namespace fs = std::filesystem;
using platform::framework::AppHandle;
using Deadline = std::chrono::steady_clock;


constexpr TimingMember<StatusTimings> kTimingMembers[] = {
    {"status_probe_ms", &StatusTimings::probe_limit},
    {"status_slow_probe_ms", &StatusTimings::slow_probe_limit},
    {"status_error_confirmation_ms", &StatusTimings::error_confirmation},
    {"status_first_publication_ms", &StatusTimings::first_publication},
    {"status_publication_period_ms", &StatusTimings::publication_period},
};

// Keeps the report's state alive while a probe on it runs: a probe the report stopped waiting for
// finishes on its own.
template <class T>
Task<T> holding(std::shared_ptr<StatusState> state, Task<T> probe) {
  (void)state;
  co_return co_await std::move(probe);
}

ServerState server_state(const nlohmann::ordered_json& status, const char* member) {
  auto it = status.find(member);
  if (it == status.end() || !it->is_string()) return ServerState::not_responding;
  const std::string& state = it->get_ref<const std::string&>();
  if (state == "up") return ServerState::responding;
  if (state == "loading") return ServerState::loading;
  return ServerState::not_responding;
}

bool flag(const nlohmann::ordered_json& object, const char* member) {
  auto it = object.find(member);
  return it != object.end() && it->is_boolean() && it->get<bool>();
}

// The first of `files` that is not on disk; a path that could not be formed is passed over.
std::optional<fs::path> first_missing_file(std::initializer_list<std::optional<fs::path>> files) {
  for (const std::optional<fs::path>& file : files) {
    std::error_code ec;
    if (file && !fs::exists(*file, ec)) return file;
  }
  return std::nullopt;
}

struct TaskCell {
  std::string_view id;
  std::string_view label;
  std::optional<std::chrono::seconds> max_age;
  ItemStatus error_status;
  enum class Runs { always, with_memory, source_watchers, recap, activity } runs = Runs::with_memory;
};

constexpr TaskCell kMemoryCells[] = {
    // The vault database is required whether or not the memory runtime came up: one that never opened says so.
    {"memory-vault-db", "Memory vault database", std::chrono::seconds(31'536'000), ItemStatus::error,
     TaskCell::Runs::always},
    {"memory-vault-watcher", "Vault watcher", std::chrono::seconds(120), ItemStatus::warning},
    {"memory-source-watchers", "Source watchers", std::chrono::seconds(120), ItemStatus::warning,
     TaskCell::Runs::source_watchers},
    {"memory-digest-job", "Memory digest job", std::chrono::seconds(25'200), ItemStatus::warning},
    {"memory-recap-job", "Daily recap job", std::chrono::seconds(90'000), ItemStatus::warning, TaskCell::Runs::recap},
    {"memory-activity-job", "Activity summaries job", std::chrono::seconds(3'600), ItemStatus::warning,
     TaskCell::Runs::activity},
    {"memory-embedding-backfill-job", "Embedding backfill job", std::chrono::seconds(1'800), ItemStatus::warning},
};

constexpr TaskCell kTimelineCells[] = {
    {"timeline-frames", "Time machine frame capture", std::chrono::seconds(300), ItemStatus::error},
    {"timeline-persistence", "Time machine frame persistence", std::chrono::seconds(300), ItemStatus::error},
    {"timeline-loopback", "System audio loopback", std::nullopt, ItemStatus::warning},
    {"timeline-meeting-detector", "Meeting detector", std::chrono::seconds(15), ItemStatus::error},
};

Task<std::optional<nlohmann::ordered_json>> routing_facts(models::routing::SharedRoutingState state) {
  if (!state) co_return std::nullopt;
  co_return co_await models::routing::routing_status(std::move(state));
}

Task<std::optional<nlohmann::ordered_json>> speech_facts(models::routing::SharedRoutingState state) {
  if (!state) co_return std::nullopt;
  co_return co_await models::asr::asr_status(std::move(state));
}

// The combined error texts of the routing server's and the local servers' health requests, each with the
// server's last start error and its log's error lines; a server not asked has only its start error.
struct ServerHealthTexts {
  std::optional<std::string> router, chat, embed, asr;
};

Task<std::optional<std::string>> server_health_text(ServerHealthTarget target, std::optional<std::string> earlier) {
  if (!target.live) co_return join_status_details({earlier ? std::optional<std::string_view>(*earlier) : std::nullopt});
  co_return co_await server_health_probe(true, std::move(target.base_url), std::move(target.path),
                                         std::move(target.log_name), std::move(earlier));
}

struct ServerTexts {
  std::optional<std::string> chat, embed, asr;
};

Task<ServerTexts> server_texts(models::routing::SharedRoutingState state) {
  auto routing = co_await state->lock();
  co_return ServerTexts{routing->last_chat_error, routing->last_embed_error, routing->last_asr_error};
}

// The three server texts are copied under the routing state's lock, which is let go before any request. A
// lock held elsewhere for longer than `lock_limit` leaves the servers without their texts rather than the
// report without an answer.
Task<ServerHealthTexts> server_health_facts(const Executor& probes, models::routing::SharedRoutingState state,
                                            ServerHealthFacts facts, std::chrono::milliseconds lock_limit) {
  using namespace boost::asio::experimental::awaitable_operators;
  if (!state) co_return ServerHealthTexts{};
  std::optional<std::string> router_error;
  if (auto it = facts.routing.find("last_router_start_error"); it != facts.routing.end() && it->is_string()) {
    router_error = it->get<std::string>();
  }
  // On the report's probe executor: a read still waiting for the lock must not hold the caller's context.
  if (auto texts = co_await finish_probe(start_probe(probes, server_texts(state)), Deadline::now() + lock_limit)) {
    facts.chat_text = std::move(texts->chat);
    facts.embed_text = std::move(texts->embed);
    facts.asr_text = std::move(texts->asr);
  }
  auto [router, chat, embed, asr] = server_health_targets(facts);
  auto [router_text, chat_text, embed_text, asr_text] = co_await (
      server_health_text(std::move(router), std::move(router_error)) &&
      server_health_text(chat, chat.server_text) && server_health_text(embed, embed.server_text) &&
      server_health_text(asr, asr.server_text));
  co_return ServerHealthTexts{std::move(router_text), std::move(chat_text), std::move(embed_text), std::move(asr_text)};
}

// Where the report's probes run: they may outlive the report.
Task<Executor> probe_executor(const StatusState& state) {
  if (state.services.executor) co_return state.services.executor;
  co_return pool_executor(co_await boost::asio::this_coro::executor);
}

struct ProvidersFacts {
  models::providers::ProviderRegistry registry;
  std::optional<std::vector<ProviderCheckResult>> results;
};

// One reachability check per provider, all started at once; the results in the providers' order, whatever
// order the checks end in.
Task<std::vector<ProviderCheckResult>> collect_provider_checks(std::shared_ptr<StatusState> state,
                                                               std::vector<models::providers::Provider> records) {
  const Executor probes = co_await probe_executor(*state);
  std::vector<PendingProbe<ProviderCheckResult>> pending;
  pending.reserve(records.size());
  for (auto& provider : records) {
    pending.push_back(start_probe(probes, holding(state, probe_custom_provider(state->endpoints, std::move(provider)))));
  }
  std::vector<ProviderCheckResult> results;
  for (auto& probe : pending) {
    // Each check is bounded by its own request limit.
    auto result = co_await finish_probe(std::move(probe), Deadline::now() + std::chrono::hours(1));
    if (result) results.push_back(std::move(*result));
  }
  co_return results;
}

// The registry and the strategies come from the report's preflight. A preflight that gave nothing in time
// leaves no providers to check: reading the registry again here could hang the same way.
Task<ProvidersFacts> providers_facts(std::shared_ptr<StatusState> state,
                                     std::optional<Result<StatusPreflight>> preflight,
                                     std::chrono::milliseconds limit) {
  ProvidersFacts facts;
  if (!preflight || !*preflight) co_return facts;
  facts.registry = std::move((*preflight)->provider_registry);
  models::routing::LoadedStrategies strategies = std::move((*preflight)->strategies);
  auto targets = co_await await_within(recent_chat_targets_read(state->services.database), limit);
  std::vector<ChatRoutingTarget> chat_targets;
  if (targets && *targets) chat_targets = std::move(**targets);
  auto selected = select_active_providers(facts.registry.file, strategies.strategies, chat_targets);
  if (selected.empty()) co_return facts;
  facts.results = co_await collect_provider_checks(state, std::move(selected));
  co_return facts;
}

ProviderRegistryState registry_state(const models::providers::ProviderRegistry& registry) {
  using State = models::providers::ProviderIdSet::State;
  switch (registry.id_set.state) {
    case State::unreadable: return ProviderRegistryState::corrupt;
    case State::ids: return ProviderRegistryState::restored;
    case State::none: break;
  }
  return ProviderRegistryState::loaded;
}

StatusItem diagnostic_timeout(std::string_view id, std::string_view label) {
  StatusItem item = probe_timeout_item(id, label);
  item.visibility = Visibility::diagnostic;
  return item;
}

// Signed out when no account was set (or none is signed in); a context that holds a failure of its own
// leaves the account's storage unavailable.
SignInState sign_in_state() {
  auto account = platform::current_account_id();
  if (account) return SignInState::signed_in;
  const std::string text = account.error().what();
  if (text == "Account has not been initialized" || text == "Sign in before accessing personal data") {
    return SignInState::signed_out;
  }
  return SignInState::storage_unavailable;
}

// The stored ChatGPT credential: absent, unreadable, expired or still valid at `now`.
Task<CodexAuthState> codex_auth_probe(bool signed_in, SystemTime now) {
  if (!signed_in) co_return CodexAuthState::not_connected;
  auto auth = co_await auth::load_codex_auth();
  if (!auth) {
    co_return auth.error().what() == "not signed in to ChatGPT" ? CodexAuthState::not_connected
                                                                : CodexAuthState::unreadable;
  }
  co_return auth->expires_at > unix_seconds(now) ? CodexAuthState::valid : CodexAuthState::expired;
}

// A database's quick check started on its in-flight flag, or the text why its path is not known.
struct PreparedQuickCheck {
  std::optional<PendingProbe<SqliteCheckOutcome>> pending;
  std::string unavailable;
};

PreparedQuickCheck start_quick_check(const Executor& probes, std::shared_ptr<StatusState> state, std::atomic<bool>& in_flight,
                                     Result<fs::path> database) {
  if (!database) return {std::nullopt, database.error().what()};
  return {start_probe(probes, holding(std::move(state), sqlite_quick_check_probe(in_flight, std::move(*database)))), {}};
}

Task<SqliteCheckOutcome> finish_quick_check(PreparedQuickCheck check, Deadline::time_point deadline) {
  if (!check.pending) co_return SqliteCheckOutcome{SqliteCheckOutcome::Kind::failed, std::move(check.unavailable)};
  auto checked = co_await finish_probe(std::move(*check.pending), deadline);
  co_return checked ? std::move(*checked)
                    : SqliteCheckOutcome{SqliteCheckOutcome::Kind::failed, "SQLite quick check timed out"};
}

// The tray: whether it was installed, and whether the desktop shows it.
StatusItem tray_item(const StatusCells& cells, const AppHandle& app) {
  StatusItem item = status_cell_item(cells, "tray", "System tray", "No tray startup failure has been recorded.",
                                     "tray_ok", "The system tray failed to start.", "tray_failed");
  auto published = app.try_state<platform::framework::TrayPublication>();
  if (item.status != ItemStatus::ok || !published) return item;
  const platform::framework::TrayHostReport desktop = published->report();
  using platform::framework::TrayHostState;
  if (desktop.state == TrayHostState::registered || desktop.state == TrayHostState::connecting) return item;
  item.status = ItemStatus::warning;
  item.detail =
      "The desktop shows no tray icon: it needs a tray host on the session bus (KDE Plasma, XFCE, LXQt, Cinnamon, "
      "MATE, or GNOME with its AppIndicator extension). The tray menu stays reachable through tavrin-bridge.";
  item.detail_code = "tray_not_shown";
  item.error = redact_home_paths(desktop.detail);
  return item;
}

template <class T>
T value_or_busy(const GuardedOutcome<T>& outcome, auto busy, auto failed) {
  if (auto* value = std::get_if<T>(&outcome)) return *value;
  if (auto* failure = std::get_if<ProbeFailed>(&outcome)) return failed(failure->text);
  return busy();
}

}  // namespace

std::shared_ptr<StatusCells> shared_status_cells() {
  return std::shared_ptr<StatusCells>(std::shared_ptr<void>(), &status_cells());
}

StatusState::StatusState(StatusServices given)
    : services(std::move(given)),
      preflight(services.clock),
      chats_storage_check(services.clock),
      workflow_corpus(services.clock),
      vault_layout(services.clock),
      ui_automation(services.clock),
      ocr(services.clock),
      endpoints(services.clock) {}

StatusTimings status_timings(const TimingOverrides& overrides) {
  StatusTimings timings;
  overrides.shorten(timings, kTimingMembers);
  return timings;
}

bool is_status_timing(std::string_view member) {
  return lists_timing(kTimingMembers, member);
}

Task<Result<SystemStatus>> build_system_status_report(AppHandle app, std::shared_ptr<StatusState> state) {
  const Executor probes = co_await probe_executor(*state);
  const StatusTimings& timings = state->services.timings;
  const StatusFactSources& sources = state->services.sources;
  const StatusCells& cells = *state->services.cells;
  // The stages run in this order; each stage's waits are bounded from that stage's start, so a probe that
  // hangs in an early stage never eats the time of a later one.
  const auto bounded_from_now = [](std::chrono::milliseconds limit) { return Deadline::now() + limit; };

  // 1. The context, without waiting.
  auto routing_state = app.try_state<models::routing::SharedRoutingState::element_type>();
  const SignInState sign_in = sign_in_state();
  const MemoryFacts memory = sources.memory ? sources.memory(app) : MemoryFacts{};
  const TimelineFacts timeline_start = sources.timeline ? sources.timeline() : TimelineFacts{};
  const bool capturing = timeline_start.capture_on && !timeline_start.paused;

  // 2. The agent runtime's snapshot.
  const HarnessFacts harness = sources.harness ? sources.harness(app) : HarnessFacts{};

  // 3. The preflight, alone: the account item, the provider checks and the model items read it.
  const std::optional<Result<StatusPreflight>> preflight_seen = co_await finish_probe(
      start_probe(probes, holding(state, status_preflight_probe(state->preflight, state->services.preflight))),
      bounded_from_now(timings.probe_limit));
  const bool preflight_missing = !preflight_seen || !*preflight_seen;
  // The Codex harness is configured by a provider of its kind or by a default target on it.
  bool codex_configured = false;
  if (!preflight_missing) {
    const models::providers::ProvidersFile& file = (*preflight_seen)->provider_registry.file;
    codex_configured = std::any_of(file.providers.begin(), file.providers.end(), [](const auto& provider) {
                         return provider.kind == models::providers::ProviderKind::open_ai_codex;
                       }) ||
                       (file.default_target && file.default_target->starts_with("harness:codex"));
  }

  // 4. The probes waited for in later stages start now, so that their time overlaps the stages before.
  auto profile_storage =
      start_probe(probes, holding(state, profile_storage_probe(state->profile_storage_running, state->profile_storage)));
  // A database whose path cannot be determined has that for its check's failure.
  PreparedQuickCheck app_db =
      start_quick_check(probes, state, state->app_db_check_running, database::app::app_database_path());
  auto timeline_dir = database::recall::timeline_db_dir();
  PreparedQuickCheck timeline_db = start_quick_check(probes, 
      state, state->timeline_db_check_running,
      timeline_dir ? Result<fs::path>(*timeline_dir / "timeline.sqlite") : Result<fs::path>(std::unexpected(timeline_dir.error())));
  auto bridge = start_probe(probes, memory_bridge_health_probe(memory.running, memory.bridge_port));
  auto corpus = start_probe(probes, holding(state, workflow_corpus_probe(state->workflow_corpus, sources.workflow_sidecar)));
  auto vault = start_probe(probes, holding(state, vault_layout_probe(state->vault_layout)));
  auto chats_storage =
      start_probe(probes, holding(state, chats_storage_probe(state->chats_storage_check, state->chats_storage)));
  auto autostart_work = [sources, app]() -> AutostartState {
    if (!sources.launch_at_login) return std::string("launch-at-login state is unavailable");
    auto enabled = sources.launch_at_login(app);
    if (!enabled) return enabled.error().what();
    return *enabled;
  };
  auto autostart = start_probe(probes, 
      holding(state, guarded_blocking_probe<AutostartState>(state->autostart_running, std::move(autostart_work))));
  auto ui_automation = start_probe(probes, holding(state, uia_capability_probe(state->ui_automation, sources.ui_automation)));
  auto ocr = start_probe(probes, holding(state, ocr_capability_probe(state->ocr, sources.ocr)));

  // 5. Eleven probes together.
  const auto runtime_json = models::routing::local_runtime_status(models::routing::current_chat_model());
  auto routing = start_probe(probes, routing_facts(routing_state));
  auto speech = start_probe(probes, speech_facts(routing_state));
  auto cloud = start_probe(probes, probe_managed_catalog(sign_in));
  auto update = start_probe(probes, holding(
      state, update_feed_probe(state->endpoints, sources.update_endpoint ? sources.update_endpoint() : std::nullopt)));
  auto providers = start_probe(probes, providers_facts(state, preflight_seen, timings.probe_limit));
  auto codex_use = start_probe(probes, harness_in_use_read(state->services.database));
  // The report gives up on curl after its stage's wait; the child's own, longer limit only reaps a hung curl
  // afterwards, so a hang reads as a timeout, not as a missing tool.
  const auto curl_limit = timings.probe_limit * 2;
  auto curl_work = [curl_limit] { return curl_version_probe_blocking(curl_limit); };
  auto curl = start_probe(probes, run_blocking(std::move(curl_work)));
  std::optional<PendingProbe<Result<nlohmann::json>>> messaging;
  if (sources.messaging) messaging = start_probe(probes, sources.messaging());
  std::optional<PendingProbe<nlohmann::json>> google;
  if (sources.google) google = start_probe(probes, sources.google(app));
  auto mcp_work = [sources]() -> McpRegistrationOutcome {
    if (!sources.mcp_registration) {
      return McpRegistrationOutcome{.kind = McpRegistrationOutcome::Kind::unverified, .error = "command_unavailable"};
    }
    return sources.mcp_registration();
  };
  auto mcp = start_probe(probes, holding(
      state, guarded_blocking_probe<McpRegistrationOutcome>(state->mcp_registration_running, std::move(mcp_work))));
  const auto stage5 = bounded_from_now(timings.probe_limit);
  const auto stage5_slow = bounded_from_now(timings.slow_probe_limit);
  const auto routed = co_await finish_probe(std::move(routing), stage5_slow);
  const auto spoken = co_await finish_probe(std::move(speech), stage5_slow);
  // The cloud and update checks bound their own requests.
  const auto cloud_outcome_seen = co_await finish_probe(std::move(cloud), Deadline::time_point::max());
  const auto update_seen = co_await finish_probe(std::move(update), Deadline::time_point::max());
  auto providers_seen = co_await finish_probe(std::move(providers), stage5);
  const auto codex_use_seen = co_await finish_probe(std::move(codex_use), stage5);
  const auto curl_seen = co_await finish_probe(std::move(curl), stage5);
  std::optional<std::optional<Result<nlohmann::json>>> messaging_seen;
  if (messaging) messaging_seen = co_await finish_probe(std::move(*messaging), stage5);
  std::optional<nlohmann::json> google_services;
  if (google) {
    // A check that did not answer in time stands for every service as timed out.
    auto answer = co_await finish_probe(std::move(*google), stage5);
    google_services = answer ? std::move(*answer) : integration_probe_timeout_services();
  }
  const auto mcp_seen = co_await finish_probe(std::move(mcp), stage5);

  // 6. Four checks together.
  const auto stage6 = bounded_from_now(timings.probe_limit);
  const auto profile_storage_seen = co_await finish_probe(std::move(profile_storage), stage6);
  const SqliteCheckOutcome app_db_seen = co_await finish_quick_check(std::move(app_db), stage6);
  const SqliteCheckOutcome timeline_db_seen = co_await finish_quick_check(std::move(timeline_db), stage6);
  const auto bridge_seen = co_await finish_probe(std::move(bridge), stage6);

  // 7. The two status reads, replaced by their defaults where they did not arrive, decide which servers are
  // asked live.
  nlohmann::ordered_json routing_json = routed && *routed ? **routed : nlohmann::ordered_json::object();
  const bool local_chat = models::routing::local_chat_enabled();
  const bool chat_installed = flag(runtime_json, "chat_model_present");
  const bool embedding_installed = flag(runtime_json, "embed_model_present");
  ServerHealthFacts health_facts{
      .routing = routed && *routed ? routing_json : routing_status_defaults(models::routing::routing_port()),
      .routing_timed_out = !routed,
      .speech = spoken && *spoken ? **spoken : nlohmann::ordered_json::object(),
      .speech_timed_out = !spoken,
      .local_chat = local_chat,
      .chat_endpoint = models::local_server_port(models::LocalServerRole::chat),
      .embed_endpoint = models::local_server_port(models::LocalServerRole::embed),
      .asr_endpoint = models::local_server_port(models::LocalServerRole::asr),
  };
  const auto served = [&](const char* member, bool on_disk) {
    auto it = health_facts.routing.find(member);
    return it != health_facts.routing.end() && it->is_boolean() ? it->get<bool>() : on_disk;
  };
  health_facts.chat_model_present = served("chat_model_served", chat_installed);
  health_facts.embed_model_present = served("embed_model_served", embedding_installed);

  // 8. The four servers' health, together; each request carries its own limit.
  const ServerHealthTexts health_texts = co_await server_health_facts(probes, routing_state, std::move(health_facts),
                                                                       timings.probe_limit);

  // 9. Five checks together.
  const auto stage9 = bounded_from_now(timings.probe_limit);
  const auto corpus_seen = co_await finish_probe(std::move(corpus), stage9);
  const auto vault_seen = co_await finish_probe(std::move(vault), stage9);
  const auto chats_storage_seen = co_await finish_probe(std::move(chats_storage), stage9);
  const auto autostart_seen = co_await finish_probe(std::move(autostart), stage9);

  // 10. The desktop check.
  const auto ui_automation_seen = co_await finish_probe(std::move(ui_automation), bounded_from_now(timings.probe_limit));

  // 11. The items; the recognizer's check and the ChatGPT authorization are waited for where their items are
  // built.
  std::vector<StatusItem> items;

  // Core & Account.
  items.push_back(local_runtime_item(LocalRuntimeInstallState{
      .layout_version = runtime_json.contains("runtime_version") && runtime_json["runtime_version"].is_string()
                            ? std::optional<std::string>(runtime_json["runtime_version"].get<std::string>())
                            : std::nullopt,
      .installed = flag(runtime_json, "runtime_present"),
      .verification_required = flag(runtime_json, "runtime_on_disk") && !flag(runtime_json, "runtime_present")}));
  // What this build can install: a download without a pinned digest is refused before it starts.
  const models::install::InstallSources pinned = models::install::install_sources();
  const bool runtime_pinned = !pinned.llama_archive.sha256.empty();
  items.back() = uninstallable_item(std::move(items.back()), runtime_pinned,
                                    "Put llama.cpp's llama-server into Tavrin's llama folder by hand, or use a "
                                    "build that pins its downloads.");
  items.push_back(vulkan_item());
  if (curl_seen) {
    items.push_back(system_curl_item(*curl_seen));
  } else {
    items.push_back(probe_timeout_item("system-curl", "System curl"));
  }
  const CloudProbeOutcome cloud_result = cloud_outcome_seen.value_or(CloudProbeOutcome::TimedOut);
  items.push_back(cloud_reachability_item(cloud_outcome(cloud_result)));
  items.push_back(update_feed_item(update_seen.value_or(UpdateFeedOutcome::timed_out)));
  if (!preflight_missing) {
    items.push_back(account_item((*preflight_seen)->account_state, cloud_result == CloudProbeOutcome::AuthRejected));
  } else {
    items.push_back(probe_timeout_item("account", "Tavrin account"));
  }
  {
    // A check that did not answer in time reads as a failed one, with that for its text.
    const StorageCheckResult storage =
        profile_storage_seen ? *profile_storage_seen : StorageCheckResult{.write_error = "storage probe timed out"};
    items.push_back(storage_check_item("app-data-storage", "Tavrin app-data storage", storage));
    if (auto cleanup = storage_cleanup_item("app-data-storage-cleanup", "Tavrin app-data storage cleanup", storage)) {
      items.push_back(std::move(*cleanup));
    }
  }
  items.push_back(sqlite_check_item("app-db", "Application database", app_db_seen));
  if (autostart_seen) {
    items.push_back(autostart_item(value_or_busy<AutostartState>(
        *autostart_seen, [] { return AutostartState(std::string("launch-at-login query is already in progress")); },
        [](const std::string& text) { return AutostartState(text); })));
  } else {
    // A query that did not answer in time is a failed read of the state, as any other failure is.
    items.push_back(autostart_item(AutostartState(std::string("launch-at-login query timed out"))));
  }
  items.push_back(tray_item(cells, app));
  items.push_back(status_cell_item(cells, "notifications", "Notifications",
                                   "No notification delivery failure has been recorded.", "notifications_ok",
                                   "A notification could not be delivered.", "notifications_failed"));
  items.push_back(status_cell_item(
      cells, "job-object", "Child-process containment",
      "Child processes are contained: the app is their subreaper and ends their process groups when it exits.",
      "job_object_ok", "Child-process containment could not be set up; child processes may outlive the app.",
      "job_object_failed"));
  items.push_back(secrets_permissions_item());

  // Agent Chat.
  if (mcp_seen) {
    items.push_back(mcp_registration_item(value_or_busy<McpRegistrationOutcome>(
        *mcp_seen,
        [] {
          return McpRegistrationOutcome{.kind = McpRegistrationOutcome::Kind::unverified,
                                        .error = "MCP registration check is already in progress"};
        },
        [](const std::string& text) {
          return McpRegistrationOutcome{.kind = McpRegistrationOutcome::Kind::unverified, .error = text};
        })));
  } else {
    items.push_back(diagnostic_timeout("tavrin-mcp", "Tavrin MCP toolkit"));
  }
  // The items that read the preflight are timeout items without it.
  if (preflight_missing) {
    items.push_back(router_item({}, true));
  } else if (!routed || !routing_state) {
    items.push_back(with_strategy_notice(router_item({}, true), (*preflight_seen)->strategies.notice));
  } else {
    RouterStatusSnapshot router;
    router.listening = flag(routing_json, "running");
    router.ready = flag(routing_json, "healthy");
    if (auto it = routing_json.find("last_router_start_error"); it != routing_json.end() && it->is_string()) {
      router.last_start_error = it->get<std::string>();
    }
    StatusItem router_status = router_item(router, false);
    // A router that is not serving says why in the words of its health request and its last start.
    if (router_status.status != ItemStatus::ok && health_texts.router) {
      router_status.error = redact_home_paths(*health_texts.router);
    }
    items.push_back(with_strategy_notice(std::move(router_status), (*preflight_seen)->strategies.notice));
  }
  if (const auto& facts = providers_seen) {
    items.push_back(preflight_missing ? diagnostic_timeout("provider-registry", "Provider registry")
                                      : provider_registry_item(registry_state(facts->registry)));
    if (facts->results) {
      items.push_back(active_provider_item(*facts->results, overall_provider_outcome(*facts->results)));
    }
  } else {
    items.push_back(diagnostic_timeout("provider-registry", "Provider registry"));
  }
  // The ChatGPT authorization matters only where the Codex harness is configured or a chat uses it; the
  // stored credential is read only then.
  if (codex_configured || (codex_use_seen && *codex_use_seen && **codex_use_seen)) {
    items.push_back(codex_auth_item(
        co_await codex_auth_probe(sign_in == SignInState::signed_in, state->services.clock->system_now())));
  }
  items.push_back(harness_detection_item("harness-codex", "Codex runtime", harness.record, harness.age));
  const auto chat_model = models::routing::current_chat_model();
  if (preflight_missing) {
    items.push_back(probe_timeout_item("chat-model", "Chat model"));
  } else {
    // Where the model was expected is said for what is not installed, whatever the warning below makes of it.
    std::optional<std::string> chat_id;
    if (auto it = runtime_json.find("chat_model_id"); it != runtime_json.end() && it->is_string()) {
      chat_id = it->get<std::string>();
    }
    const auto chat_files = models::install::chat_model_files(pinned, chat_model.id);
    StatusItem chat = add_expected_path_detail(
        uninstallable_item(chat_model_item(chat_installed, chat_installed, local_chat, chat_id),
                           runtime_pinned && chat_files && !chat_files->chat.sha256.empty(), {}),
        models::active_chat_model_path());
    if ((*preflight_seen)->chat_model.fell_back) {
      chat = set_status_issue(std::move(chat),
                              "model.txt contains an invalid or unknown model selection, so the default chat model is "
                              "being used.",
                              "chat_model_config_fallback");
    }
    items.push_back(std::move(chat));
  }
  if (auto projector = models::chat_mmproj_path(chat_model)) {
    if (preflight_missing) {
      items.push_back(probe_timeout_item("vision-projector", "Vision projector"));
    } else {
      items.push_back(add_expected_path_detail(
          runtime_prerequisite_item("vision-projector", "Vision projector", flag(runtime_json, "mmproj_present"),
                                    "The vision projector is missing. Reinstall the chat model to restore image "
                                    "understanding.",
                                    "vision_projector_missing", FixAction::install_chat_model(), std::nullopt),
          projector));
    }
  }
  if (!preflight_missing) {
    std::optional<std::string> embed_id;
    if (auto it = runtime_json.find("embed_model_id"); it != runtime_json.end() && it->is_string()) {
      embed_id = it->get<std::string>();
    }
    if (memory.embedding_provider && !embedding_installed) {
      // Another provider embeds the memory: the on-device model is not needed, and its absence is no fault.
      StatusItem item = status_item(
          "embedding-model", "Embedding model", ItemStatus::ok,
          "Memory search embeds through the provider " + memory.embedding_provider->first + " (model " +
              memory.embedding_provider->second + "); the on-device embedding model is not needed.",
          "embed_provider_configured", std::nullopt, std::nullopt);
      item.detail_args = DetailArgs{{"provider", memory.embedding_provider->first},
                                    {"model", memory.embedding_provider->second}};
      items.push_back(std::move(item));
    } else {
      items.push_back(uninstallable_item(
          embedding_model_item(embedding_installed, std::move(embed_id), models::embed_model_path(),
                               (*preflight_seen)->embedding_fell_back),
          runtime_pinned && !pinned.embed_model.sha256.empty(),
          "Choose an embedding provider for memory (set_embedding_config), or put the model file in place by "
          "hand."));
    }
  } else {
    items.push_back(probe_timeout_item("embedding-model", "Embedding model"));
  }
  if (embedding_installed) {
    std::optional<std::string> embed_log;
    const ServerState embed_server = server_state(routing_json, "embed_state");
    if (embed_server == ServerState::not_responding) embed_log = health_texts.embed;
    items.push_back(
        model_load_failure_item(model_server_item("embed-server", "Embedding model server", embed_server), embed_log));
  }
  const ServerState chat_server = server_state(routing_json, "chat_state");
  std::optional<std::string> chat_log;
  if (chat_server == ServerState::not_responding) chat_log = health_texts.chat;
  if (chat_installed) items.push_back(chat_server_item(local_chat, chat_server, chat_log));
  if (const auto& storage = chats_storage_seen) {
    items.push_back(storage_check_item("artifact-store", "Artifact blob store", *storage));
    if (auto cleanup = storage_cleanup_item("artifact-store-cleanup", "Artifact blob store cleanup", *storage)) {
      items.push_back(std::move(*cleanup));
    }
  } else {
    items.push_back(diagnostic_timeout("artifact-store", "Artifact blob store"));
  }

  // Memory Search.
  StatusItem bridge_item =
      task_status_item(cells, "memory-bridge", "Memory bridge", memory.running, std::chrono::seconds(31'536'000),
                       ItemStatus::error);
  items.push_back(memory_bridge_live_item(std::move(bridge_item),
                                          bridge_seen.value_or(BridgeLiveOutcome{BridgeLiveOutcome::Kind::timed_out, {}})));
  // The activity summaries summarise what the Time machine captures: without capture they do not run.
  const bool capture_on = sources.timeline && sources.timeline().capture_on;
  for (const TaskCell& cell : kMemoryCells) {
    std::optional<std::chrono::milliseconds> max_age;
    if (cell.max_age) max_age = *cell.max_age;
    bool expected = memory.running;
    switch (cell.runs) {
      case TaskCell::Runs::always: expected = true; break;
      case TaskCell::Runs::with_memory: break;
      case TaskCell::Runs::source_watchers: expected = expected && memory.source_watchers; break;
      case TaskCell::Runs::recap: expected = expected && memory.recap_job; break;
      case TaskCell::Runs::activity: expected = expected && memory.activity_job && capture_on; break;
    }
    items.push_back(task_status_item(cells, cell.id, cell.label, expected, max_age, cell.error_status));
  }
  if (const auto& layout = vault_seen) {
    items.push_back(vault_layout_item(*layout));
  } else {
    items.push_back(diagnostic_timeout("memory-vault-layout", "Vault layout"));
  }

  // Voice Input.
  SpeechSettingsSnapshot speech_settings;
  if (spoken && *spoken) {
    const nlohmann::ordered_json& asr = **spoken;
    speech_settings.voice_enabled = flag(asr, "enabled");
    speech_settings.chat_model_installed = flag(asr, "chat_model_available");
    speech_settings.speech_model_installed = flag(asr, "qwen3_asr_installed");
    speech_settings.speech_server = server_state(asr, "qwen3_asr_state");
    if (auto it = asr.find("active_model"); it != asr.end() && it->is_string()) speech_settings.backend = it->get<std::string>();
  }
  if (!spoken) {
    // The speech status did not answer in time: neither row can say what voice input does.
    items.push_back(probe_timeout_item("asr-model", "Speech recognition model"));
    items.push_back(model_load_failure_item(probe_timeout_item("asr-server", "Speech recognition server"),
                                            health_texts.asr));
  } else {
    std::optional<std::string> speech_log;
    if (speech_settings.speech_server == ServerState::not_responding) speech_log = health_texts.asr;
    StatusItem speech_model = uninstallable_item(asr_model_item(speech_settings, local_chat),
                                                 runtime_pinned && !pinned.asr_model.sha256.empty() &&
                                                     !pinned.asr_mmproj.sha256.empty(),
                                                 {});
    if (!preflight_missing) {
      // Where the first file voice input needs was expected: the chat model's when it transcribes with it.
      const bool uses_chat_model = speech_settings.voice_enabled && speech_settings.backend == "chat-model";
      speech_model = add_expected_path_detail(
          std::move(speech_model),
          uses_chat_model ? first_missing_file({models::active_chat_model_path(), models::chat_mmproj_path(chat_model)})
                          : first_missing_file({models::asr::asr_model_path(), models::asr::asr_mmproj_path()}));
    }
    items.push_back(std::move(speech_model));
    if (auto asr = asr_server_item(speech_settings, local_chat, chat_server, chat_log, speech_log)) {
      items.push_back(std::move(*asr));
    }
  }

  // Time machine: its capture tasks are expected while capture runs and is not paused.
  items.push_back(onnx_runtime_item());
  for (const TaskCell& cell : kTimelineCells) {
    std::optional<std::chrono::milliseconds> max_age;
    if (cell.max_age) max_age = *cell.max_age;
    items.push_back(task_status_item(cells, cell.id, cell.label, capturing, max_age, cell.error_status));
  }
  items.push_back(sqlite_check_item("recall-db", "Time machine database", timeline_db_seen));
  const TimelineFacts timeline_now = sources.timeline ? sources.timeline() : TimelineFacts{};
  items.push_back(timeline_audio_item(timeline_now.capture_on, timeline_now.audio));
  if (auto transcription = timeline_transcription_item(timeline_now.capture_on, timeline_now.audio)) {
    items.push_back(std::move(*transcription));
  }
  if (auto checked = co_await finish_probe(std::move(ocr), bounded_from_now(timings.probe_limit))) {
    items.push_back(windows_ocr_item(cells, capturing, *checked));
  } else {
    items.push_back(diagnostic_timeout("timeline-ocr", "Time machine OCR"));
  }

  // Workflows: what computer use needs of this desktop; the sound server belongs to the Time machine.
  if (const auto& checked = ui_automation_seen) {
    for (StatusItem& item : desktop_session_items(*checked)) items.push_back(std::move(item));
    items.push_back(sound_server_item(*checked, timeline_now.capture_on));
  } else {
    for (auto [id, label] : {std::pair{"x-display", "X display"}, std::pair{"xtest", "XTest input extension"},
                             std::pair{"atspi-bus", "Accessibility bus (AT-SPI)"},
                             std::pair{"sound-server", "Sound server (PulseAudio)"}}) {
      items.push_back(diagnostic_timeout(id, label));
    }
  }
  if (const auto& scan = corpus_seen) {
    items.push_back(workflow_corpus_item(*scan));
  } else {
    items.push_back(diagnostic_timeout("workflow-corpus", "Workflow corpus"));
  }
  items.push_back(browser_channel_item(sources.browser_channel ? sources.browser_channel(app) : BrowserChannelFacts{}));

  // Integrations & Messaging.
  if (messaging_seen) {
    const auto& answer = *messaging_seen;
    if (!answer) {
      items.push_back(probe_timeout_item("channels-unavailable", "Messaging"));
    } else if (!*answer) {
      items.push_back(integrations_item("channels-unavailable", answer->error().what(), "channels"));
    } else {
      for (StatusItem& item : channel_status_items(**answer)) items.push_back(std::move(item));
    }
  } else {
    items.push_back(integrations_item("channels-unavailable", "messaging status is unavailable", "channels"));
  }
  if (google_services) {
    const nlohmann::json& services = *google_services;
    if (services.is_object()) {
      // One row per service the check answered for: a service the group table does not know fails the
      // report rather than going unseen.
      for (auto it = services.begin(); it != services.end(); ++it) items.push_back(google_service_item(it.key(), *it));
    } else {
      items.push_back(integrations_item("google-unavailable", "Google status response was not an object", "integration"));
    }
  } else {
    items.push_back(integrations_item("google-unavailable", "Google integration status is unavailable", "integration"));
  }

  const Clock& clock = *state->services.clock;
  track_issue_first_seen(state->confirmations, items, unix_millis(clock.system_now()), timings.error_confirmation);
  auto groups = group_status_items(std::move(items));
  if (!groups) co_return std::unexpected(groups.error());
  co_return SystemStatus{std::move(*groups), unix_millis(clock.system_now())};
}

Task<Result<nlohmann::ordered_json>> get_system_status(AppHandle app) {
  auto state = app.try_state<StatusState>();
  if (!state) co_return fail("status report is not set up");
  auto report = co_await build_system_status_report(std::move(app), std::move(state));
  if (!report) co_return std::unexpected(report.error());
  co_return to_json(*report);
}

Task<void> publish_status_periodically(AppHandle app, std::shared_ptr<StatusState> state) {
  co_await sleep_for(state->services.timings.first_publication);
  for (;;) {
    auto report = co_await build_system_status_report(app, state);
    if (!report) {
      print_stderr_line("status: periodic check failed: " + report.error().what());
    } else if (auto sent = app.emit(kSystemStatusEvent, to_json(*report)); !sent) {
      print_stderr_line("status: emit periodic report failed: " + sent.error().what());
    }
    co_await sleep_for(state->services.timings.publication_period);
  }
}

}  // namespace tavrin::status

#include "status/report.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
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
#include "status/report_items.hpp"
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

Task<std::optional<nlohmann::ordered_json>> routing_status_probe(models::routing::SharedRoutingState state) {
  if (!state) co_return std::nullopt;
  co_return co_await models::routing::routing_status(std::move(state));
}

Task<std::optional<nlohmann::ordered_json>> asr_status_probe(models::routing::SharedRoutingState state) {
  if (!state) co_return std::nullopt;
  co_return co_await models::asr::asr_status(std::move(state));
}

Task<std::optional<std::string>> server_health_text(ServerHealthTarget target, std::optional<std::string> earlier,
                                                    std::shared_ptr<ProbeClients> clients) {
  if (!target.live) co_return join_status_details({earlier ? std::optional<std::string_view>(*earlier) : std::nullopt});
  co_return co_await server_health_probe(std::move(clients), true, std::move(target.base_url), std::move(target.path),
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
                                            ServerHealthFacts facts, std::chrono::milliseconds lock_limit,
                                            const std::shared_ptr<const Clock>& clock,
                                            const std::shared_ptr<ProbeClients>& clients) {
  using namespace boost::asio::experimental::awaitable_operators;
  if (!state) co_return ServerHealthTexts{};
  std::optional<std::string> router_error;
  if (auto it = facts.routing.find("last_router_start_error"); it != facts.routing.end() && it->is_string()) {
    router_error = it->get<std::string>();
  }
  // On the report's probe executor: a read still waiting for the lock must not hold the caller's context.
  auto reading = start_probe(probes, server_texts(state), clock);
  if (auto texts = co_await finish_probe(std::move(reading), clock->monotonic_now() + lock_limit, *clock)) {
    facts.chat_text = std::move(texts->chat);
    facts.embed_text = std::move(texts->embed);
    facts.asr_text = std::move(texts->asr);
  }
  auto [router, chat, embed, asr] = server_health_targets(facts);
  auto [router_text, chat_text, embed_text, asr_text] = co_await on_own_strand_when_bare(
      server_health_text(std::move(router), std::move(router_error), clients) &&
      server_health_text(chat, chat.server_text, clients) && server_health_text(embed, embed.server_text, clients) &&
      server_health_text(asr, asr.server_text, clients));
  co_return ServerHealthTexts{std::move(router_text), std::move(chat_text), std::move(embed_text), std::move(asr_text)};
}

// Where the report's probes run: they may outlive the report.
Task<Executor> probe_executor(const StatusState& state) {
  if (state.services.executor) co_return state.services.executor;
  co_return pool_executor(co_await boost::asio::this_coro::executor);
}

// One reachability check per provider, all started at once; the results in the providers' order, whatever
// order the checks end in.
Task<std::vector<ProviderCheckResult>> collect_provider_checks(std::shared_ptr<StatusState> state,
                                                               std::vector<models::providers::Provider> records) {
  const Executor probes = co_await probe_executor(*state);
  const Clock& clock = *state->services.clock;
  std::vector<PendingProbe<ProviderCheckResult>> pending;
  pending.reserve(records.size());
  for (auto& provider : records) {
    pending.push_back(start_probe(probes, holding(state, probe_custom_provider(state->endpoints, std::move(provider))), state->services.clock));
  }
  std::vector<ProviderCheckResult> results;
  for (auto& probe : pending) {
    // Each check is bounded by its own request limit.
    auto result = co_await finish_probe(std::move(probe), clock.monotonic_now() + std::chrono::hours(1), clock);
    if (result) results.push_back(std::move(*result));
  }
  co_return results;
}

// The registry and the strategies come from the report's preflight. A preflight that gave nothing in time
// leaves no providers to check: reading the registry again here could hang the same way.
Task<ProvidersFacts> active_providers_probe(std::shared_ptr<StatusState> state,
                                     std::optional<Result<StatusPreflight>> preflight,
                                     std::chrono::milliseconds limit) {
  ProvidersFacts facts;
  if (!preflight || !*preflight) co_return facts;
  const models::providers::ProvidersFile registry = std::move((*preflight)->provider_registry.file);
  models::routing::LoadedStrategies strategies = std::move((*preflight)->strategies);
  auto targets = co_await await_within(recent_chat_targets_read(state->services.database), limit, state->services.clock);
  std::vector<ChatRoutingTarget> chat_targets;
  if (targets && *targets) chat_targets = std::move(**targets);
  auto selected = select_active_providers(registry, strategies.strategies, chat_targets);
  if (selected.empty()) co_return facts;
  facts.results = co_await collect_provider_checks(state, std::move(selected));
  co_return facts;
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

// A database's quick check, prepared with its path (or the text why its path is not known) and its in-flight
// flag: it runs only when the stage that waits for it begins, so its limit is all its own.
struct PreparedQuickCheck {
  std::atomic<bool>* in_flight = nullptr;
  Result<fs::path> database;
  std::optional<PendingProbe<SqliteCheckOutcome>> pending;
};

PreparedQuickCheck prepare_quick_check(std::atomic<bool>& in_flight, Result<fs::path> database) {
  return {&in_flight, std::move(database), std::nullopt};
}

void start_quick_check(const Executor& probes, const std::shared_ptr<StatusState>& state, PreparedQuickCheck& check) {
  if (!check.database) return;
  check.pending = start_probe(probes, holding(state, sqlite_quick_check_probe(*check.in_flight, *check.database)),
                              state->services.clock);
}

Task<SqliteCheckOutcome> finish_quick_check(PreparedQuickCheck check, Deadline::time_point deadline, const Clock& clock) {
  if (!check.pending) co_return SqliteCheckOutcome{SqliteCheckOutcome::Kind::failed, check.database.error().what()};
  auto checked = co_await finish_probe_or(std::move(*check.pending), deadline, clock, [](std::string text) {
    return SqliteCheckOutcome{SqliteCheckOutcome::Kind::failed, std::move(text)};
  });
  co_return checked ? std::move(*checked)
                    : SqliteCheckOutcome{SqliteCheckOutcome::Kind::failed, "SQLite quick check timed out"};
}

// A wait's limit counts from the moment it starts: a stage's own waits from that stage, a check started
// early from its start, so that a probe that hangs in an early stage never eats the time of a later one.
Deadline::time_point bounded_from_now(const Clock& clock, std::chrono::milliseconds limit) {
  return clock.monotonic_now() + limit;
}

// The context without waiting, the agent runtime's snapshot, then the preflight alone: the account item,
// the provider checks and the model items read it.
Task<void> read_context_and_preflight(ReportFacts& facts, const AppHandle& app, std::shared_ptr<StatusState> state,
                                      const Executor& probes) {
  const StatusFactSources& sources = state->services.sources;
  facts.routing_state = app.try_state<models::routing::SharedRoutingState::element_type>();
  facts.sign_in = sign_in_state();
  facts.memory = sources.memory ? sources.memory(app) : MemoryFacts{};
  const TimelineFacts timeline_start = sources.timeline ? sources.timeline() : TimelineFacts{};
  facts.capturing = timeline_start.capture_on && !timeline_start.paused;

  facts.harness = sources.harness ? sources.harness(app) : HarnessFacts{};

  const Clock& clock = *state->services.clock;
  facts.preflight_seen = co_await finish_probe(
      start_probe(probes, holding(state, status_preflight_probe(state->preflight, state->services.preflight)), state->services.clock),
      bounded_from_now(clock, state->services.timings.probe_limit), clock);
  facts.preflight_missing = !facts.preflight_seen || !*facts.preflight_seen;
  // The Codex harness is configured by a provider of its kind or by a default target on it.
  if (!facts.preflight_missing) {
    const models::providers::ProvidersFile& file = (*facts.preflight_seen)->provider_registry.file;
    facts.codex_configured = std::any_of(file.providers.begin(), file.providers.end(), [](const auto& provider) {
                               return provider.kind == models::providers::ProviderKind::open_ai_codex;
                             }) ||
                             (file.default_target && file.default_target->starts_with("harness:codex"));
  }
}

// The probes waited for in later stages: most started before the stage of eleven, so that their time
// overlaps the stages before their own; the two database checks and the launch-at-login query prepared, to
// run when the stage that waits for them begins.
struct StartedProbes {
  PendingProbe<StorageCheckResult> profile_storage;
  PreparedQuickCheck app_db;
  PreparedQuickCheck timeline_db;
  PendingProbe<BridgeLiveOutcome> bridge;
  PendingProbe<WorkflowCorpusScan> corpus;
  PendingProbe<VaultLayoutReport> vault;
  PendingProbe<StorageCheckResult> chats_storage;
  // Prepared, not yet asked: the query runs when its stage begins.
  std::function<AutostartState()> autostart;
  PendingProbe<CuaProbeResult> ui_automation;
  PendingProbe<OcrProbeResult> ocr;
  // The bounded checks among them (the corpus, the vault, the chats folder, the desktop and the recognizer)
  // are each waited for at most one probe limit from their start, whichever stage reads them.
  Deadline::time_point checks_deadline;
};

StartedProbes start_later_probes(const Executor& probes, const AppHandle& app, std::shared_ptr<StatusState> state,
                                 const MemoryFacts& memory) {
  const StatusFactSources& sources = state->services.sources;
  StartedProbes started;
  started.checks_deadline = bounded_from_now(*state->services.clock, state->services.timings.probe_limit);
  started.profile_storage =
      start_probe(probes, holding(state, profile_storage_probe(state->profile_storage_running, state->profile_storage)), state->services.clock);
  // A database whose path cannot be determined has that for its check's failure.
  started.app_db = prepare_quick_check(state->app_db_check_running, database::app::app_database_path());
  auto timeline_dir = database::recall::timeline_db_dir();
  started.timeline_db = prepare_quick_check(
      state->timeline_db_check_running,
      timeline_dir ? Result<fs::path>(*timeline_dir / "timeline.sqlite") : Result<fs::path>(std::unexpected(timeline_dir.error())));
  started.bridge = start_probe(probes, memory_bridge_health_probe(memory.running, memory.bridge_port), state->services.clock);
  started.corpus =
      start_probe(probes, holding(state, workflow_corpus_probe(state->workflow_corpus, sources.workflow_sidecar)), state->services.clock);
  started.vault = start_probe(probes, holding(state, vault_layout_probe(state->vault_layout)), state->services.clock);
  started.chats_storage =
      start_probe(probes, holding(state, chats_storage_probe(state->chats_storage_check, state->chats_storage)), state->services.clock);
  started.autostart = [sources, app]() -> AutostartState {
    if (!sources.launch_at_login) return std::string("launch-at-login state is unavailable");
    auto enabled = sources.launch_at_login(app);
    if (!enabled) return enabled.error().what();
    return *enabled;
  };
  started.ui_automation =
      start_probe(probes, holding(state, uia_capability_probe(state->ui_automation, sources.ui_automation)), state->services.clock);
  started.ocr = start_probe(probes, holding(state, ocr_capability_probe(state->ocr, sources.ocr)), state->services.clock);
  return started;
}

// A status read as the report keeps it: none when it did not answer in time; when it failed, `defaults()`
// and its text in `error`.
template <class Defaults>
std::optional<std::optional<nlohmann::ordered_json>> status_read(
    ProbeOutcome<std::optional<nlohmann::ordered_json>> outcome, std::optional<std::string>& error,
    Defaults defaults) {
  if (auto* value = std::get_if<std::optional<nlohmann::ordered_json>>(&outcome)) return std::move(*value);
  if (auto* failed = std::get_if<ProbeFailed>(&outcome)) {
    error = redact_home_paths(failed->text).value_or("status read failed");
    return std::optional<nlohmann::ordered_json>(defaults());
  }
  return std::nullopt;
}

// Eleven probes together.
Task<void> run_stage_of_eleven(ReportFacts& facts, const AppHandle& app, std::shared_ptr<StatusState> state,
                               const Executor& probes) {
  const StatusTimings& timings = state->services.timings;
  const StatusFactSources& sources = state->services.sources;
  const Clock& clock = *state->services.clock;
  facts.runtime_json = models::routing::local_runtime_status(models::routing::current_chat_model());
  auto routing = start_probe(probes, routing_status_probe(facts.routing_state), state->services.clock);
  auto speech = start_probe(probes, asr_status_probe(facts.routing_state), state->services.clock);
  auto cloud = start_probe(probes, holding(state, probe_managed_catalog(facts.sign_in, state->endpoints)), state->services.clock);
  auto update = start_probe(probes, holding(
      state, update_feed_probe(state->endpoints, sources.update_endpoint ? sources.update_endpoint() : std::nullopt)), state->services.clock);
  auto providers = start_probe(probes, active_providers_probe(state, facts.preflight_seen, timings.probe_limit), state->services.clock);
  auto codex_use = start_probe(probes, harness_in_use_read(state->services.database), state->services.clock);
  // The report gives up on curl after its stage's wait; the child's own, longer limit only reaps a hung curl
  // afterwards, so a hang reads as a timeout, not as a missing tool.
  const auto curl_limit = timings.probe_limit * 2;
  auto curl_work = [curl_limit, clock = state->services.clock] { return curl_version_probe_blocking(curl_limit, *clock); };
  auto curl = start_probe(probes, run_blocking(std::move(curl_work)), state->services.clock);
  std::optional<PendingProbe<Result<nlohmann::json>>> messaging;
  // These two tasks may read the closures the state keeps (a coroutine lambda's captures stay in its
  // closure), so the state is held until they end, also when the report stops waiting for them.
  if (sources.messaging) messaging = start_probe(probes, holding(state, sources.messaging()), state->services.clock);
  std::optional<PendingProbe<nlohmann::json>> google;
  if (sources.google) google = start_probe(probes, holding(state, sources.google(app)), state->services.clock);
  auto mcp_work = [sources]() -> McpRegistrationOutcome {
    if (!sources.mcp_registration) {
      return McpRegistrationOutcome{.kind = McpRegistrationOutcome::Kind::unverified, .error = "command_unavailable"};
    }
    return sources.mcp_registration();
  };
  auto mcp = start_probe(probes, holding(
      state, guarded_blocking_probe<McpRegistrationOutcome>(state->mcp_registration_running, std::move(mcp_work))), state->services.clock);
  const auto stage5 = bounded_from_now(clock, timings.probe_limit);
  const auto stage5_slow = bounded_from_now(clock, timings.slow_probe_limit);
  facts.routed = status_read(co_await finish_probe_outcome(std::move(routing), stage5_slow, clock),
                             facts.routing_error,
                             [] { return routing_status_defaults(models::routing::routing_port()); });
  facts.spoken = status_read(co_await finish_probe_outcome(std::move(speech), stage5_slow, clock), facts.speech_error,
                             [] { return speech_status_defaults(); });
  // The cloud and update checks bound their own requests: without a wait of their own, a check that threw
  // is the only one that ends without an answer, and it says why it failed.
  facts.cloud_outcome_seen = co_await finish_probe_or(std::move(cloud), Deadline::time_point::max(), clock,
                                                      [&facts](std::string text) {
                                                        facts.cloud_error = std::move(text);
                                                        return CloudProbeOutcome::Unreachable;
                                                      });
  facts.update_seen = co_await finish_probe_or(std::move(update), Deadline::time_point::max(), clock,
                                               [&facts](std::string text) {
                                                 facts.update_error = std::move(text);
                                                 return UpdateFeedOutcome::unreachable;
                                               });
  facts.providers_seen = co_await finish_probe(std::move(providers), stage5, clock);
  facts.codex_use_seen = co_await finish_probe(std::move(codex_use), stage5, clock);
  facts.curl_seen = co_await finish_probe_or(std::move(curl), stage5, clock, [](std::string text) {
    return CurlProbeResult{.present = false, .version = {}, .error = std::move(text)};
  });
  if (messaging) {
    facts.messaging_seen = co_await finish_probe_or(std::move(*messaging), stage5, clock, [](std::string text) {
      return Result<nlohmann::json>(fail(std::move(text)));
    });
  }
  if (google) {
    // A check that did not answer in time stands for every service as timed out.
    auto answer = co_await finish_probe(std::move(*google), stage5, clock);
    facts.google_services = answer ? std::move(*answer) : integration_probe_timeout_result();
  }
  facts.mcp_seen = co_await finish_probe_or(std::move(mcp), stage5, clock, [](std::string text) {
    return GuardedOutcome<McpRegistrationOutcome>(ProbeFailed{std::move(text)});
  });
}

// The two status reads, replaced by their defaults where they did not arrive, decide which servers are asked
// live; then the four servers' health, together, each request with its own limit.
Task<void> read_local_server_health(ReportFacts& facts, const Executor& probes, std::chrono::milliseconds limit,
                                    const std::shared_ptr<const Clock>& clock,
                                    const std::shared_ptr<ProbeClients>& clients) {
  const auto& routed = facts.routed;
  const auto& spoken = facts.spoken;
  facts.routing_json = routed && *routed ? **routed : nlohmann::ordered_json::object();
  facts.local_chat = models::routing::local_chat_enabled();
  facts.chat_installed = status_flag(facts.runtime_json, "chat_model_present");
  facts.embedding_installed = status_flag(facts.runtime_json, "embed_model_present");
  ServerHealthFacts health_facts{
      .routing = routed && *routed ? facts.routing_json : routing_status_defaults(models::routing::routing_port()),
      .routing_timed_out = !routed,
      .routing_error = facts.routing_error,
      .speech = spoken && *spoken ? **spoken : nlohmann::ordered_json::object(),
      .speech_timed_out = !spoken,
      .speech_error = facts.speech_error,
      .local_chat = facts.local_chat,
      .chat_endpoint = models::local_server_port(models::LocalServerRole::chat),
      .embed_endpoint = models::local_server_port(models::LocalServerRole::embed),
      .asr_endpoint = models::local_server_port(models::LocalServerRole::asr),
  };
  const auto served = [&](const char* member, bool on_disk) {
    auto it = health_facts.routing.find(member);
    return it != health_facts.routing.end() && it->is_boolean() ? it->get<bool>() : on_disk;
  };
  health_facts.chat_model_present = served("chat_model_served", facts.chat_installed);
  health_facts.embed_model_present = served("embed_model_served", facts.embedding_installed);

  facts.health_texts = co_await server_health_facts(probes, facts.routing_state, std::move(health_facts), limit, clock,
                                                   clients);
  // A failed status read is part of what its servers' rows say.
  const auto with_error = [](std::optional<std::string>& text, const std::optional<std::string>& error) {
    if (!error) return;
    text = join_status_details({text ? std::optional<std::string_view>(*text) : std::nullopt,
                                std::optional<std::string_view>(*error)});
  };
  with_error(facts.health_texts.router, facts.routing_error);
  with_error(facts.health_texts.chat, facts.routing_error);
  with_error(facts.health_texts.embed, facts.routing_error);
  with_error(facts.health_texts.asr, facts.speech_error);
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
      clients(std::make_shared<ProbeClients>(services.ca_files)),
      endpoints(services.clock, clients) {}

StatusTimings status_timings(const TimingOverrides& overrides) {
  return overrides.shortened<StatusTimings>(kTimingMembers);
}

bool is_status_timing(std::string_view member) {
  return lists_timing(kTimingMembers, member);
}

Task<Result<SystemStatus>> build_system_status_report(AppHandle app, std::shared_ptr<StatusState> state) {
  const Executor probes = co_await probe_executor(*state);
  const StatusTimings& timings = state->services.timings;
  const StatusFactSources& sources = state->services.sources;
  const StatusCells& cells = *state->services.cells;
  const Clock& clock = *state->services.clock;
  ReportFacts facts;
  // The stages run in this order.
  co_await read_context_and_preflight(facts, app, state, probes);
  StartedProbes started = start_later_probes(probes, app, state, facts.memory);
  co_await run_stage_of_eleven(facts, app, state, probes);

  // Four checks together.
  const auto stage6 = bounded_from_now(clock, timings.probe_limit);
  start_quick_check(probes, state, started.app_db);
  start_quick_check(probes, state, started.timeline_db);
  // A check that threw says why, as a check that failed does; only one that did not answer timed out.
  facts.profile_storage_seen = co_await finish_probe_or(std::move(started.profile_storage), stage6, clock,
                                                        [](std::string text) {
                                                          return StorageCheckResult{
                                                              .write_error = redact_home_paths(text).value_or(
                                                                  "storage check failed")};
                                                        });
  facts.app_db_seen = co_await finish_quick_check(std::move(started.app_db), stage6, clock);
  facts.timeline_db_seen = co_await finish_quick_check(std::move(started.timeline_db), stage6, clock);
  facts.bridge_seen = co_await finish_probe_or(std::move(started.bridge), stage6, clock, [](std::string text) {
    return BridgeLiveOutcome{BridgeLiveOutcome::Kind::failed, std::move(text)};
  });

  co_await read_local_server_health(facts, probes, timings.probe_limit, state->services.clock, state->clients);

  // Five checks together: the three started early within their own limit, the launch-at-login query within
  // the stage's.
  const auto stage9 = bounded_from_now(clock, timings.probe_limit);
  auto autostart = start_probe(
      probes, holding(state, guarded_blocking_probe<AutostartState>(state->autostart_running, std::move(started.autostart))),
      state->services.clock);
  facts.corpus_seen =
      co_await finish_probe_or(std::move(started.corpus), started.checks_deadline, clock, [](std::string text) {
        WorkflowCorpusScan scan;
        scan.unreadable.push_back(std::move(text));
        return scan;
      });
  facts.vault_seen =
      co_await finish_probe_or(std::move(started.vault), started.checks_deadline, clock, [](std::string text) {
        return VaultLayoutReport{.initialized = true, .problems = {std::move(text)}};
      });
  facts.chats_storage_seen = co_await finish_probe_or(std::move(started.chats_storage), started.checks_deadline,
                                                      clock, [](std::string text) {
                                                        return StorageCheckResult{.write_error = std::move(text)};
                                                      });
  facts.autostart_seen = co_await finish_probe_or(std::move(autostart), stage9, clock, [](std::string text) {
    return GuardedOutcome<AutostartState>(ProbeFailed{std::move(text)});
  });

  // The desktop check, within its own limit.
  facts.ui_automation_seen = co_await finish_probe_or(std::move(started.ui_automation), started.checks_deadline,
                                                      clock, [](std::string text) {
                                                        return CuaProbeResult{.errors = {std::move(text)}};
                                                      });

  // The items; the recognizer's check (within its own limit) and the ChatGPT authorization are waited for
  // where their items are built.
  std::vector<StatusItem> items;
  const models::install::InstallSources pinned = models::install::install_sources();
  add_core_account_items(items, facts, pinned, cells, app);
  add_agent_chat_items(items, facts);
  // The ChatGPT authorization matters only where the Codex harness is configured or a chat uses it; the
  // stored credential is read only then.
  if (facts.codex_configured || (facts.codex_use_seen && *facts.codex_use_seen && **facts.codex_use_seen)) {
    items.push_back(codex_auth_item(co_await codex_auth_probe(facts.sign_in == SignInState::signed_in,
                                                              state->services.clock->system_now())));
  }
  const auto chat_model = models::routing::current_chat_model();
  add_model_items(items, facts, pinned, chat_model);
  add_memory_search_items(items, facts, cells, sources);
  add_voice_input_items(items, facts, pinned, chat_model);
  // Time machine: its capture tasks are expected while capture runs and is not paused.
  const TimelineFacts timeline_now = sources.timeline ? sources.timeline() : TimelineFacts{};
  add_time_machine_items(items, facts, cells, timeline_now);
  auto ocr_failed = [](std::string text) { return OcrProbeResult{.language = std::nullopt, .error = std::move(text)}; };
  if (auto checked = co_await finish_probe_or(std::move(started.ocr), started.checks_deadline, clock, ocr_failed)) {
    items.push_back(windows_ocr_item(cells, facts.capturing, *checked));
  } else {
    items.push_back(diagnostic_timeout("timeline-ocr", "Time machine OCR"));
  }
  // Workflows: what computer use needs of this desktop; the sound server belongs to the Time machine.
  add_workflow_items(items, facts, timeline_now.capture_on,
                     sources.browser_channel ? sources.browser_channel(app) : BrowserChannelFacts{});
  add_integration_items(items, facts);

  debounce_status_errors(state->confirmations, items, unix_millis(clock.system_now()), timings.error_confirmation);
  auto groups = build_status_groups(std::move(items));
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

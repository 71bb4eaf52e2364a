#include "app/startup_registrations.hpp"

#include <array>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

#include "accounts/ui_locale.hpp"
#include "analytics/analytics.hpp"
#include "app/feature_alerts.hpp"
#include "app/integration_bridge.hpp"
#include "app/radar_sync_start.hpp"
#include "app/radar_workspace_start.hpp"
#include "memory/radar/extraction/pass.hpp"
#include "app/timings.hpp"
#include "app/tray.hpp"
#include "app/update_transport.hpp"
#include "app/window_zoom.hpp"
#include "auth/codex_auth.hpp"
#include "auth/codex_login.hpp"
#include "auth/deep_link.hpp"
#include "auth/personal/cloud.hpp"
#include "auth/personal/startup.hpp"
#include "auth/sign_in_analytics.hpp"
#include "auth/startup.hpp"
#include "channels/conversations/program_workers.hpp"
#include "channels/conversations/media.hpp"
#include "channels/conversations/service.hpp"
#include "channels/conversations/supervisor.hpp"
#include "channels/settings.hpp"
#include "channels/inbound/mod.hpp"
#include "channels/inbound/discord.hpp"
#include "channels/inbound/slack.hpp"
#include "channels/inbound/telegram.hpp"
#include "channels/inbound/whatsapp.hpp"
#include "channels/status/channel_status.hpp"
#include "channels/startup.hpp"
#include "channels/status/integrations.hpp"
#include "codex/app_server/process.hpp"
#include "codex/config.hpp"
#include "codex/host_locks.hpp"
#include "codex/memory_job.hpp"
#include "codex/startup.hpp"
#include "codex/state.hpp"
#include "codex/unattended.hpp"
#include "codex/run.hpp"
#include "channels/telegram.hpp"
#include "models/routing/mod.hpp"
#include "models/routing/server.hpp"
#include "core/log.hpp"
#include "cua/computer/computer_tools.hpp"
#include "platform/atspi/atspi_client.hpp"
#include "platform/x11/x11_desktop.hpp"
#include "status/loopback.hpp"
#include "core/seams.hpp"
#include "cua/agent_tool_host.hpp"
#include "cua/broker_client.hpp"
#include "cua/desktop_lock.hpp"
#include "cua/policy_reader.hpp"
#include "cua/ocr/vision.hpp"
#include "cua/workflow_model.hpp"
#include "cua/replay/run/values.hpp"
#include "cua/startup.hpp"
#include "cua/web/extension_dir.hpp"
#include "cua/web/hub.hpp"
#include "cua/web/registration.hpp"
#include "platform/desktop_session.hpp"
#include "database/app/analytics_outbox.hpp"
#include "integrations/google/services.hpp"
#include "integrations/google/status.hpp"
#include "mcp/catalog.hpp"
#include "mcp/dispatch.hpp"
#include "mcp_memory/bridge_client.hpp"
#include "memory/infra/runtime.hpp"
#include "memory/infra/state.hpp"
#include "memory/radar/external/import.hpp"
#include "memory/infra/agent_recall.hpp"
#include "memory/infra/embedding_config.hpp"
#include "memory/recall/recap_sources.hpp"
#include "database/recall/timeline_db.hpp"
#include "memory/startup.hpp"
#include "memory/vault/jobs/recap.hpp"
#include "models/providers/registry.hpp"
#include "models/startup.hpp"
#include "mcp/tool_env.hpp"
#include "scheduler/agent_rules.hpp"
#include "scheduler/registry.hpp"
#include "scheduler/startup.hpp"
#include "status/startup.hpp"
#include "app/capture_pause.hpp"
#include "capture/audio_status.hpp"
#include "capture/timeline_capture.hpp"
#include "status/support_error_report.hpp"
#include "status/support_errors.hpp"

namespace tavrin::app {

namespace {

struct KnownGap {
  std::string_view seam;
  std::string_view why;  // the owner to come and what runs until it registers
};

// Record members left empty on purpose, each with what runs in its place: start-up's account of its
// seams names them with that reason instead of listing them as missing (none now).
constexpr std::array<KnownGap, 0> kOwnersNotBuilt{};

// Stand-ins that no record hands over, each with the owner that is to replace it (none now).
constexpr std::array<KnownGap, 0> kStandIns{};

// Records and readers that only their tests reach, each with the run that is to use it, so that the
// account says why nothing in the program calls them (none now).
constexpr std::array<KnownGap, 0> kBuiltAheadOfTheirRun{};

// The rows of the MCP dispatch table without a handler, each with the subsystem that answers it instead
// (none now).
constexpr std::array<KnownGap, 0> kToolOwners{};

// The names install_agent_tool_owners gives the tools' owners.
constexpr std::string_view kScheduleRulesSeam = "the agent tools' schedule rules";
constexpr std::string_view kToolComputerUseSeam = "the agent tools' computer use";

// The tools of the catalogue that answer "Unknown tool" in the mcp mode and invoke_tool, one entry per
// owner to come. Served by the dispatch table rather than by this process, they are named here so that
// the start-up's account is whole.
std::vector<MissingRegistration> tools_without_handler() {
  std::map<std::string, std::string> by_owner;
  for (const auto& tool : mcp::build_tool_catalog()) {
    if (mcp::tool_has_handler(tool.name)) continue;
    const mcp::ToolRoute* route = mcp::find_tool_route(tool.name);
    const std::string owner = route != nullptr ? std::string(route->owner) : std::string();
    std::string& names = by_owner[owner];
    names += (names.empty() ? "" : ", ") + tool.name;
  }
  std::vector<MissingRegistration> out;
  for (const auto& [owner, names] : by_owner) {
    MissingRegistration entry{.seam = "the MCP tools " + names, .why = {}, .fault = true};
    for (const KnownGap& known : kToolOwners) {
      if (known.seam == owner) {
        entry.why = "owner to come: " + owner + " (" + std::string(known.why) + "); until then they answer \"Unknown tool\"";
        entry.fault = false;
      }
    }
    if (entry.fault) entry.why = owner.empty() ? "no owner is named for them" : "no issue is known to build " + owner;
    out.push_back(std::move(entry));
  }
  return out;
}

// The gateway's reports on an agent run's model requests, recorded in that run's diagnostics.
class RunDiagnosticsTracker final : public models::routing::RoutedRequestTracker {
 public:
  explicit RunDiagnosticsTracker(codex::turn::ChatRequestTracker tracker) : tracker_(std::move(tracker)) {}
  void route(std::string_view provider, std::optional<std::string_view> model) override {
    codex::turn::set_chat_request_route(tracker_, provider, model);
  }
  void response(std::uint16_t status, const HttpHeaders& headers, std::optional<std::string_view> model) override {
    codex::turn::record_chat_request_response(tracker_, status, headers, model);
  }
  void stage(std::string_view stage) override { codex::turn::set_chat_request_stage(tracker_, stage); }

 private:
  codex::turn::ChatRequestTracker tracker_;
};

// What the model subsystem takes from its neighbours. Before the gateway starts: an agent run's model
// requests are recorded against its diagnostics.
models::ModelsRegistrations models_registrations(std::shared_ptr<codex::turn::RunDiagnosticsRegistry> runs,
                                                std::shared_ptr<codex::FeatureBrokenAlerts> alerts) {
  return models::ModelsRegistrations{
      .codex_token_source = auth::codex_token_source(),
      .maker_cloud_sender = auth::personal::maker_cloud_sender(),
      .catalog_transport = auth::personal::managed_catalog_transport(),
      .request_tracking = [runs = std::move(runs)](std::string_view kind, const HttpHeaders& headers)
          -> std::shared_ptr<models::routing::RoutedRequestTracker> {
        auto tracker = codex::turn::track_routed_chat_request(*runs, kind, headers);
        if (!tracker) return nullptr;
        return std::make_shared<RunDiagnosticsTracker>(std::move(*tracker));
      },
      // Transcription's failures reach the user the way the chat runtime's do.
      .speech_alerts =
          models::asr::FeatureAlerts{
              .report = [alerts](std::string_view key, std::string_view title,
                                 std::string_view body) { alerts->report(key, title, body); },
              .clear =
                  [alerts](std::string_view key) {
                    alerts->clear(key);
                    return true;
                  },
          },
  };
}

// Device key failures go to analytics under the consent taken before the operation; an event whose consent
// changed meanwhile is dropped. The first cloud success after a sign-in goes there too, reported once.
auth::personal::PersonalRegistrations personal_registrations(const platform::framework::AppHandle& app) {
  return auth::personal::PersonalRegistrations{
      .key_store_analytics =
          auth::personal::KeyStoreAnalytics{
              .capture_context = [app]() -> std::optional<auth::personal::CaptureContextRef> {
                auto state = app.try_state<analytics::AnalyticsState>();
                if (!state) return std::nullopt;
                std::lock_guard lock(state->mutex);
                if (!state->persisted.analytics_enabled) return std::nullopt;
                return auth::personal::CaptureContextRef{
                    std::make_shared<const analytics::CaptureContext>(analytics::current_capture_context(*state))};
              },
              .capture = [app](const auth::personal::CaptureContextRef& taken, const nlohmann::json& properties) {
                auto state = app.try_state<analytics::AnalyticsState>();
                if (!state) return false;
                const auto* context = static_cast<const analytics::CaptureContext*>(taken.context.get());
                if (context == nullptr) return true;
                std::lock_guard lock(state->mutex);
                analytics::capture_personal_event(*state, context->consent_epoch, "personal_v2_key_store_failure",
                                                  properties);
                return true;
              },
          },
      .first_cloud_success =
          [app](const auth::personal::CloudOperation& operation) {
            if (auto state = app.try_state<analytics::AnalyticsState>()) {
              analytics::capture_first_cloud_success(*state, operation.session_id.bytes, operation.operation);
            }
          },
  };
}

// A protected call through the managed integration service of the application, while it lives.
Task<Result<nlohmann::json>> run_protected_action(std::weak_ptr<platform::framework::detail::AppCore> weak,
                                                  codex::turn::ProtectedCallContext context,
                                                  codex::turn::RerodArguments arguments) {
  auto core = weak.lock();
  if (!core) co_return fail(std::string(codex::turn::kProtectedActionUnavailable));
  const codex::turn::ProtectedActionRunner run = protected_action_runner(platform::framework::AppHandle(std::move(core)));
  Task<Result<nlohmann::json>> running = run(std::move(context), std::move(arguments));
  co_return co_await std::move(running);
}

// Agent turns reach the computer-use broker through its client and read the account's policy again only
// when its file changed.
std::shared_ptr<const codex::ComputerUseAccess> computer_use_access() {
  auto access = std::make_shared<codex::ComputerUseAccess>();
  access->broker_call = [](std::string session_id, std::string tool_name, nlohmann::json arguments) {
    return cua::broker_call(std::move(session_id), std::move(tool_name), std::move(arguments));
  };
  access->policy_enabled = [policy = std::make_shared<cua::ComputerUsePolicyReader>()] { return policy->enabled(); };
  return access;
}

// What the agent runtime's chat path takes from its neighbours; `rerod_call` runs the protected-action
// flow on the managed integration service.
codex::CodexRegistrations codex_registrations(const platform::framework::AppHandle& app) {
  return codex::CodexRegistrations{
      .feature_alert_presenter = feature_alert_presenter(app),
      // A failed run's report carries the public support error, its redacted text kept for feedback.
      .support_error_recorder =
          [store = app.state<status::SupportDiagnosticStore>()](std::string_view thread_id, std::string_view failure) {
            return nlohmann::json(status::public_support_error(*store, thread_id, failure));
          },
      // Held weakly: the runner is kept in the application's own state.
      .protected_action_runner =
          [weak = std::weak_ptr(app.core())](codex::turn::ProtectedCallContext context,
                                             codex::turn::RerodArguments arguments) {
            return run_protected_action(weak, std::move(context), std::move(arguments));
          },
      .computer_use = computer_use_access(),
  };
}

// The timeline database the memory runtime opened, or the program's shared handle when no runtime runs.
// The application is held weakly: the memory record lives with it and must not keep it alive.
Task<Result<database::DatabaseHandle>> program_timeline_handle(std::weak_ptr<platform::framework::detail::AppCore> weak) {
  auto core = weak.lock();
  if (!core) co_return fail("the application has ended");
  const platform::framework::AppHandle app(std::move(core));
  if (auto memory = app.try_state<memory::MemoryRuntime>()) co_return memory->timeline;
  auto shared = app.try_state<database::recall::SharedTimelineDb>();
  if (!shared) shared = std::make_shared<database::recall::SharedTimelineDb>();
  co_return co_await shared->get();
}

// What the memory store and its jobs take before the memory runtime starts: the agent runtime's turn, and
// the daily recap's analytics and its readers of the timeline database. Unattended daily recaps that ask the maker cloud report their outcome as a
// personal-cloud event.
memory::MemoryRegistrations memory_registrations(const platform::framework::AppHandle& app,
                                                 const TimingOverrides& timings) {
  memory::recall::TimelineHandleSource timeline = [weak = std::weak_ptr(app.core())] {
    return program_timeline_handle(weak);
  };
  return memory::MemoryRegistrations{
      .agent_turn = codex::run_memory_agent_turn,
      .recap_analytics =
          memory::RecapAnalytics{
              .snapshot =
                  [](const platform::framework::AppHandle& app) { return analytics::capture_context_from_app(app); },
              .report =
                  [](const platform::framework::AppHandle& app, std::uint64_t epoch, std::string kind,
                     bool sign_in_required) { analytics::report_unattended_result(app, epoch, kind, sign_in_required); },
          },
      .recap_timeline_search = memory::recall::recap_timeline_search(timeline),
      .recap_meetings = memory::recall::recap_meeting_list(timeline),
      .recap_transcripts = memory::recall::recap_meeting_transcripts(timeline),
      .radar_sync = make_program_radar_sync,
      .todo_model_target = [providers = models::providers::provider_store_of(app)] {
        return providers->load_default_target();
      },
      .todo_extraction_pass =
          [](const platform::framework::AppHandle& app, database::vault::Db db, std::filesystem::path root) {
            return memory::radar::extraction::program_extraction_pass(app, std::move(db), root, [app]() -> Task<std::array<bool, 2>> {
              auto workspace = program_radar_workspace(app);
              if (!workspace) co_return std::array<bool, 2>{true, true};
              co_return co_await memory::radar::workspace::radar_google_sources_enabled(*workspace);
            });
          },
      .refresh_external_tasks = [](const platform::framework::AppHandle& app, std::string trigger) -> Task<void> {
        if (auto workspace = program_radar_workspace(app)) {
          co_await memory::radar::external::refresh_external_tasks(*workspace, std::move(trigger));
        }
      },
      .job_timings = memory::memory_job_timings(timings),
  };
}

// The messaging status reads the stored channel settings; the platforms' own checks come with their
// adapters.
channels::ChannelsRegistrations channels_registrations(
    std::shared_ptr<const channels::ChannelSettings> settings, std::shared_ptr<const channels::status::AdapterHeartbeats> heartbeats,
    std::shared_ptr<const channels::inbound::WhatsAppPairing> whatsapp_pairing, std::shared_ptr<ExtraCaFiles> ca_files) {
  return channels::ChannelsRegistrations{
      .channel_env = [settings] { return channels::load_channels_env(settings); },
      .telegram_token = [settings] { return channels::load_telegram_token(settings); },
      .telegram_check = channels::status::probe_telegram,
      .discord_check = channels::status::probe_discord,
      .slack_check = channels::status::probe_slack,
      .whatsapp_pairing = std::move(whatsapp_pairing),
      .heartbeats = std::move(heartbeats),
      .ca_files = std::move(ca_files),
  };
}

// Nothing starts the conversation service here: its first caller does.
channels::ConversationServiceOptions conversation_service_options(const TimingOverrides& overrides) {
  channels::ConversationServiceOptions options{.timings = channels::conversation_timings(overrides)};
  options.cleanup_attachment_storage = channels::cleanup_service_attachment_storage;
  options.supervise_workers = channels::program_worker_loop();
  options.memory_recall = [](const platform::framework::AppHandle& app) -> std::optional<codex::MemoryRecallSources> {
    auto memory = app.try_state<memory::MemoryRuntime>();
    if (!memory) return std::nullopt;
    return memory::agent_recall_sources(*memory, app, shared_real_clock());
  };
  return options;
}

// The channel settings with their write locks, and the adapter supervisor over them, for the settings
// commands and the start-up.
void manage_channel_services(const platform::framework::AppHandle& app) {
  if (app.try_state<channels::ChannelSettings>()) return;
  auto settings = channels::profile_channel_settings(database::app::app_database_source_of(app));
  app.manage(settings);
  auto heartbeats = std::make_shared<channels::status::AdapterHeartbeats>();
  app.manage(heartbeats);
  app.manage(std::make_shared<channels::inbound::WhatsAppPairing>());
  // The services' addresses and their stand-ins' trust, read once from the program's environment.
  const channels::ChannelEndpoints endpoints = channels::channel_endpoints_from_environment(app.try_state<ExtraCaFiles>());
  channels::AdapterStarters starters;
  starters.telegram = [settings, endpoints](platform::framework::AppHandle app, std::string token,
                                            channels::StopSignal stop) {
    return channels::run_telegram_adapter(channels::program_telegram_services(std::move(app), settings, endpoints),
                                          std::move(token), std::move(stop));
  };
  const channels::DiscordTimings discord_timings = channels::discord_timings(program_timings(app).overrides);
  starters.discord = [settings, discord_timings, endpoints](platform::framework::AppHandle app, std::string token,
                                                            channels::StopSignal stop) {
    return channels::run_discord_gateway(
        channels::program_discord_services(std::move(app), settings, discord_timings, endpoints), std::move(token),
        std::move(stop));
  };
  // Slack channel: its Socket Mode adapter, and the file access it learns for the setup summary.
  auto slack_files = std::make_shared<channels::SlackFileAccess>();
  app.manage(slack_files);
  starters.slack = [settings, slack_files, endpoints](platform::framework::AppHandle app, std::string bot_token,
                                                      std::string app_token, channels::StopSignal stop) {
    return channels::run_slack_socket_mode(channels::program_slack_services(std::move(app), settings, slack_files, endpoints),
                                           std::move(bot_token), std::move(app_token), std::move(stop));
  };
  // WhatsApp channel: its adapter over the sidecar's client, with the conversation service of `app`.
  starters.whatsapp = [heartbeats](platform::framework::AppHandle app, channels::StopSignal stop) {
    auto heartbeat = [heartbeats, clock = shared_real_clock()] { heartbeats->record("whatsapp", clock->system_now()); };
    return channels::inbound::whatsapp_adapter_task(channels::inbound::production_whatsapp_services(app, heartbeat), stop);
  };
  channels::SupervisorOptions options{.settings = settings,
                                      .starters = std::move(starters),
                                      .log_line = [](std::string line) { print_stderr_line(line); },
                                      .heartbeats = heartbeats};
  app.manage(std::make_shared<channels::ChannelSupervisor>(app.executor(), std::move(options)));
}

Task<Status> start_app_routing(platform::framework::AppHandle app) {
  auto routing = app.try_state<models::routing::SharedRoutingState::element_type>();
  if (!routing) co_return Status{};
  Task<Status> starting = models::routing::start_routing_server(std::move(routing));
  co_return co_await std::move(starting);
}

// A prompt run's unattended turn on the program's agent runtime, delivered to a chat or to Telegram.
Task<scheduler::PromptRunResult> run_automation_prompt(std::optional<platform::framework::AppHandle> handle,
                                                       database::app::ScheduledTask task, std::string title,
                                                       CancelToken cancel, bool away,
                                                       std::optional<std::string> thread_id) {
  if (!handle) co_return scheduler::PromptRunResult{.thread_id = std::nullopt, .failure = "the app is closing"};
  const platform::framework::AppHandle app = *handle;
  Result<database::app::AppDatabase> db = database::app::app_database_of(app);
  if (!db) co_return scheduler::PromptRunResult{.thread_id = std::nullopt, .failure = db.error().what()};
  codex::UnattendedServices services = codex::program_unattended_services(
      app.try_state<codex::CodexRuntimeState>(), [app] { return start_app_routing(app); }, *db);
  services.default_target = [providers = models::providers::provider_store_of(app)] {
    return providers->load_default_target();
  };
  if (auto settings = app.try_state<channels::ChannelSettings>()) channels::install_unattended_telegram(
        services, settings, channels::channel_endpoints_from_environment(app.try_state<ExtraCaFiles>()));
  codex::ScheduledTask unattended{.id = task.id, .prompt = task.prompt, .delivery = task.delivery, .agent_id = task.agent_id};
  Task<codex::UnattendedRunResult> running = codex::run_unattended_turn(std::move(thread_id), std::move(unattended), *db,
                                                                       std::move(title), cancel, away, std::move(services));
  codex::UnattendedRunResult result = co_await std::move(running);
  co_return scheduler::PromptRunResult{.thread_id = result.thread_id, .failure = result.failure, .task_gone = result.task_gone};
}

Task<scheduler::TelegramSend> send_automation_telegram(std::optional<platform::framework::AppHandle> app,
                                                       std::string text) {
  auto settings = app ? app->try_state<channels::ChannelSettings>() : nullptr;
  if (!settings) co_return scheduler::TelegramSend{};
  Task<std::optional<channels::TelegramHomeTarget>> reading = channels::telegram_home_target(*settings);
  std::optional<channels::TelegramHomeTarget> target = co_await std::move(reading);
  if (!target) co_return scheduler::TelegramSend{};
  Task<Status> sending = channels::send_telegram_message(
      target->bot_token, target->chat_id, std::move(text), channels::channel_endpoints_from_environment(app->try_state<ExtraCaFiles>()));
  Status sent = co_await std::move(sending);
  co_return scheduler::TelegramSend{.configured = true, .sent = std::move(sent)};
}

// An automation's desktop gate reads the real desktop: its lock, its owner and the user's idle time. An
// approved run executes with the program's services; its outcome is announced through the tray.
scheduler::AutomationsRegistrations automations_registrations(const platform::framework::AppHandle& app) {
  // Held weakly: the record lives with the application, which must not keep itself alive through it.
  std::weak_ptr<platform::framework::detail::AppCore> weak = app.core();
  auto app_of = [weak]() -> std::optional<platform::framework::AppHandle> {
    auto core = weak.lock();
    if (!core) return std::nullopt;
    return platform::framework::AppHandle(std::move(core));
  };
  return scheduler::AutomationsRegistrations{
      .desktop_probe = [] { return cua::probe_desktop_state(platform::read_input_desktop); },
      .run_executor =
          [app_of](database::app::ScheduledTask task, std::int64_t run_id) {
            if (auto app = app_of()) scheduler::spawn_run(scheduler::scheduler_services(*app, program_timings(*app).overrides), std::move(task),
                                                   run_id, false);
          },
      .notify =
          [app_of](std::string title, std::string body) {
            if (auto app = app_of()) show_desktop_notification(*app, title, body);
          },
      .main_window_focused = [app_of]() -> std::optional<bool> {
        std::optional<platform::framework::AppHandle> app = app_of();
        std::optional<platform::framework::Window> window = app ? main_window(*app) : std::nullopt;
        if (!window) return std::nullopt;
        Result<bool> focused = window->is_focused();
        return focused ? std::optional<bool>(*focused) : std::nullopt;
      },
      .run_prompt =
          [app_of](database::app::ScheduledTask task, std::string title, CancelToken cancel, bool away,
                   std::optional<std::string> thread_id) {
            return run_automation_prompt(app_of(), std::move(task), std::move(title), cancel, away, std::move(thread_id));
          },
      .send_telegram = [app_of](std::string text) { return send_automation_telegram(app_of(), std::move(text)); },
      .failure_type = [](std::string_view failure) { return codex::classify_run_failure(failure); },
      .refresh_tray =
          [app_of] {
            if (auto app = app_of()) refresh_tray_menu(*app);
          }};
}

}  // namespace

std::vector<MissingRegistration> explain_missing_registrations(const std::vector<std::string>& missing) {
  std::vector<MissingRegistration> explained;
  for (const std::string& seam : missing) {
    MissingRegistration entry{.seam = seam, .why = {}, .fault = true};
    for (const KnownGap& gap : kOwnersNotBuilt) {
      if (gap.seam == seam) {
        entry.why = std::string(gap.why);
        entry.fault = false;
      }
    }
    if (entry.fault) entry.why = "its owner is built but the desktop start-up did not wire it";
    explained.push_back(std::move(entry));
  }
  for (const KnownGap& stand_in : kStandIns) {
    explained.push_back({.seam = std::string(stand_in.seam), .why = std::string(stand_in.why), .fault = false});
  }
  for (const KnownGap& ahead : kBuiltAheadOfTheirRun) {
    explained.push_back({.seam = std::string(ahead.seam), .why = std::string(ahead.why), .fault = false});
  }
  for (MissingRegistration& tools : tools_without_handler()) explained.push_back(std::move(tools));
  return explained;
}

namespace {

// The memory runtime's facts for the status report: what runs, what the jobs can do, the bridge's port and
// an embedding provider of another kind.
status::MemoryFacts memory_status_facts(const platform::framework::AppHandle& app) {
  status::MemoryFacts facts;
  auto runtime = app.try_state<memory::MemoryRuntime>();
  facts.running = runtime != nullptr;
  facts.source_watchers = runtime && runtime->state && runtime->state->watchers.sources_configured();
  // The recap and the activity summaries read the recap settings and, in local mode, need the active
  // chat model's file.
  namespace jobs = memory::vault::jobs;
  const jobs::TimelineRecapConfig recap = jobs::load_timeline_recap_config();
  const bool local_model = recap.mode != jobs::TimelineRecapMode::local || jobs::active_chat_model_present();
  facts.recap_job = recap.mode != jobs::TimelineRecapMode::off && local_model;
  facts.activity_job =
      jobs::effective_activity_summaries(recap) && recap.mode != jobs::TimelineRecapMode::off && local_model;
  if (auto bridge = app.try_state<mcp_memory::MemoryBridge>()) facts.bridge_port = bridge->port;
  if (const memory::LoadedEmbeddingConfig loaded = memory::load_embedding_config();
      !loaded.invalid && loaded.config.provider_id != memory::default_embedding_config().provider_id) {
    facts.embedding_provider = std::pair{loaded.config.provider_id, loaded.config.model_id};
  }
  return facts;
}

// The MCP command registered in the managed agent home against the running executable.
status::McpRegistrationOutcome mcp_registration_outcome() {
  using Checked = codex::McpCommandCheck::Outcome;
  using Kind = status::McpRegistrationOutcome::Kind;
  codex::McpCommandCheck check = codex::check_configured_mcp_command();
  switch (check.outcome) {
    case Checked::matches: return {.kind = Kind::valid};
    case Checked::not_configured: return {.kind = Kind::missing};
    case Checked::mismatch:
      return {.kind = Kind::stale, .registered = std::move(check.configured), .expected = std::move(check.current)};
    case Checked::failed: break;
  }
  return {.kind = Kind::unverified, .error = std::move(check.message)};
}

// The X display and its XTest, the accessibility bus and the sound server, asked afresh.
status::CuaProbeResult desktop_capabilities(platform::atspi::AtspiClient& accessibility) {
  status::CuaProbeResult result;
  const char* display = std::getenv("DISPLAY");
  result.display_variable = display != nullptr ? display : "";
  platform::x11::XDisplayFacts x = platform::x11::probe_x_display("");
  result.display = std::move(x.name);
  result.xtest = x.xtest;
  if (!result.display && !x.error.empty()) result.display_error = std::move(x.error);
  result.atspi_applications = accessibility.application_count();
  Result<std::string> sound = status::pulse_server_description();
  if (sound) {
    result.sound_server = std::move(*sound);
  } else {
    result.sound_error = sound.error().what();
  }
  return result;
}

// The browser channel: the hub's link, the manifest the last registration wrote and the host it names, the
// extension's folder.
status::BrowserChannelFacts browser_channel_facts(const platform::framework::AppHandle& app) {
  status::BrowserChannelFacts facts;
  if (auto hub = app.try_state<cua::web::BrowserHub>()) {
    const cua::web::HubStatus state = hub->hub_status();
    facts.hub_running = state.running;
    facts.connected_browser = state.connected_browser;
  }
  const cua::web::NativeHostServices native_host = cua::web::default_native_host_services();
  if (auto written = cua::web::read_written_manifest(native_host)) {
    facts.manifest_written = true;
    facts.host_path = written->host.string();
    std::error_code ec;
    facts.host_present = !written->host.empty() && std::filesystem::exists(written->host, ec);
    facts.allowed_origins = std::move(written->allowed_origins);
  }
  if (auto folder = cua::web::browser_extension_dir()) facts.extension_dir = folder->string();
  return facts;
}

// ---- The program's records in place of process-wide state ------------------------------------------------
// What the subsystems take from the application instead of keeping it process-wide: the agent runtime
// host's locks, the runs under way with their support error recorder, the support errors kept for a
// feedback report, the ChatGPT sign-in (which the exit stops while the runtime still runs) and the
// interface language. Made once per application, before the registrations below hand them on; a test's
// application makes its own.
constexpr std::string_view kHostLocksRecord = "the agent runtime host's locks";
constexpr std::string_view kRunDiagnosticsRecord = "the agent runs' diagnostics";
constexpr std::string_view kSupportErrorsRecord = "the support errors of failed runs";
constexpr std::string_view kChatgptLoginRecord = "the ChatGPT sign-in";
constexpr std::string_view kUiLocaleRecord = "the interface language";

std::vector<std::string> manage_program_records(const platform::framework::AppHandle& app) {
  SeamRegistrar records;
  auto managed = [&app]<class T>(std::shared_ptr<T> record) {
    if (!app.try_state<T>()) app.manage(std::move(record));
  };
  records.offer(kHostLocksRecord, std::make_shared<codex::CodexHostLocks>(), managed);
  records.offer(kRunDiagnosticsRecord, std::make_shared<codex::turn::RunDiagnosticsRegistry>(), managed);
  records.offer(kSupportErrorsRecord, std::make_shared<status::SupportDiagnosticStore>(), managed);
  const auth::AuthServices& sign_in = auth::program_auth_services();
  records.offer(kChatgptLoginRecord,
                std::make_shared<auth::ChatgptLogin>(sign_in.timings, auth::chatgpt_login_stores(sign_in)),
                managed);
  records.offer(kUiLocaleRecord, std::make_shared<accounts::UiLocale>(), managed);
  return std::move(records).missing();
}
// ---- end of the program's records --------------------------------------------------------------------------

}  // namespace

status::StatusFactSources status_fact_sources(const UpdateCheckOptions& update,
                                               std::shared_ptr<channels::status::MessagingChannelStatus> channel_status,
                                               std::shared_ptr<const capture::CaptureState> capture_state,
                                               std::shared_ptr<const CapturePauseCell> pause) {
  status::StatusFactSources sources;
  sources.memory = memory_status_facts;
  sources.launch_at_login = [](const platform::framework::AppHandle& app) { return read_launch_at_login(app); };
  // The managed agent home's config.toml against the running executable.
  sources.mcp_registration = mcp_registration_outcome;
  // The pinned runtime's install state, detected afresh for each report.
  sources.harness = [](const platform::framework::AppHandle&) {
    const nlohmann::ordered_json detected = codex::codex_runtime_install_state();
    status::HarnessRecord record{.status = detected.at("status").get<std::string>(),
                                 .version = detected.at("version").get<std::string>()};
    return status::HarnessFacts{.record = std::move(record), .age = std::chrono::milliseconds(0)};
  };
  sources.messaging = [channel_status] { return channels::status::messaging_channel_status(channel_status); };
  sources.google = [](platform::framework::AppHandle app) -> Task<nlohmann::json> {
    auto google = app.try_state<integrations::google::GoogleAccountServices>();
    if (!google) co_return nlohmann::json("Google integration status is unavailable");
    co_return co_await integrations::google::cached_google_status(*google);
  };
  sources.update_endpoint = [update] { return update_feed_endpoint(update); };
  // What computer use and the Time machine need of this desktop, asked afresh for each report: the X
  // display and its XTest, the accessibility bus, the sound server.
  sources.ui_automation = [accessibility = std::make_shared<platform::atspi::AtspiClient>(
                               platform::atspi::atspi_buses_from_environment())]() {
    return desktop_capabilities(*accessibility);
  };
  sources.timeline = [state = std::move(capture_state), pause = std::move(pause)] {
    const capture::AudioCaptureStatus audio = state->audio_status.get();
    return status::TimelineFacts{.capture_on = state->active.load(),
                                 .paused = pause->state().paused,
                                 .audio = {.active = audio.active,
                                           .paused = audio.paused,
                                           .device_name = audio.device_name,
                                           .error = audio.error,
                                           .transcription_degraded = audio.transcription_degraded,
                                           .transcription_error = audio.transcription_error}};
  };
  sources.embedding_settings_unreadable = [] { return memory::load_embedding_config().invalid; };
  // The capture's screen text recognizer, its language data loaded afresh.
  sources.ocr = [] {
    Result<std::string> language = cua::ocr::ocr_language_check();
    if (!language) return status::OcrProbeResult{.language = std::nullopt, .error = language.error().what()};
    return status::OcrProbeResult{.language = std::move(*language), .error = std::nullopt};
  };
  // A saved workflow's sidecar as the replay reads it.
  sources.workflow_sidecar = [](std::string_view text) -> Status {
    auto workflow = cua::parse_replay_workflow(text);
    if (!workflow) return std::unexpected(std::move(workflow).error());
    return Status{};
  };
  // What the browser sees: the manifest the last registration wrote, the host it names, the hub's link.
  sources.browser_channel = browser_channel_facts;
  return sources;
}

std::vector<MissingRegistration> register_startup_seams(const platform::framework::AppHandle& app) {
  register_radar_workspace(app);
  std::vector<std::string> missing;
  auto add = [&missing](std::vector<std::string> more) { missing.insert(missing.end(), more.begin(), more.end()); };
  add(manage_program_records(app));
  add(auth::register_auth_startup(
      app, auth::program_auth_services(),
      {.sign_in_analytics = [app] { return app.try_state<analytics::AnalyticsState>(); },
       .reveal_main_window = [](const platform::framework::AppHandle& shown) { return reveal_main_window(shown); }}));
  const ProgramTimings timings = program_timings(app);
  // Kept with the application, so the reports of every start-up of it share one stored answer.
  auto channel_status = app.state_or_make<channels::status::MessagingChannelStatus>();
  add(status::register_status_startup(app,
                                      status_fact_sources(update_check_options(app), channel_status,
                                                          app.state<capture::CaptureState>(), capture_pause_of(app)),
                                      status::status_timings(timings.overrides)));
  add(auth::personal::register_personal_startup(auth::program_auth_services(), personal_registrations(app)));
  add(models::register_models_startup(app, models_registrations(app.state<codex::turn::RunDiagnosticsRegistry>(),
                                                                        codex::feature_alerts_of(app))));
  add(codex::register_codex_startup(app, codex_registrations(app)));
  add(memory::register_memory_startup(app, memory_registrations(app, timings.overrides)));
  manage_channel_services(app);
  add(channels::register_channels_startup(*channel_status,
                                          channels_registrations(app.state<channels::ChannelSettings>(),
                                                                 app.state<channels::status::AdapterHeartbeats>(),
                                                                 app.state<channels::inbound::WhatsAppPairing>(),
                                                                 app.try_state<ExtraCaFiles>())));
  add(channels::register_channel_conversations(app, conversation_service_options(timings.overrides)));
  add(scheduler::register_automations_startup(app, automations_registrations(app)));
  return explain_missing_registrations(missing);
}

void unregister_startup_seams() {
  const auth::AuthServices& services = auth::program_auth_services();
  services.analytics->set_sign_in_state({});
  services.analytics->set_key_store(std::nullopt);
  services.analytics->set_first_cloud_success({});
}

void install_agent_tool_owners(mcp::ToolEnv& env) {
  SeamRegistrar seams;
  seams.offer(kScheduleRulesSeam, scheduler::agent_schedule_rules(),
              [&](auto rules) { env.schedule_rules = std::move(rules); });
  seams.offer(kToolComputerUseSeam, cua::agent_computer_use_host(),
              [&](auto host) { env.computer_use = std::move(host); });
  std::vector<MissingRegistration> missing;
  for (std::string& seam : std::move(seams).missing()) {
    missing.push_back({.seam = std::move(seam), .why = "its owner is built but was not handed to the tools", .fault = true});
  }
  log_missing_registrations(missing);
}

void log_missing_registrations(const std::vector<MissingRegistration>& missing) {
  for (const MissingRegistration& entry : missing) {
    if (entry.fault) {
      log_error("setup", "registration missing, a fault: {}: {}", entry.seam, entry.why);
    } else {
      log_warn("setup", "registration missing: {}: {}", entry.seam, entry.why);
    }
  }
}

accounts::LegacyDataMoveServices legacy_data_move_services() {
  return {.is_valid_runtime_package = [](const std::filesystem::path& folder) {
    auto manifest = codex::read_codex_package_manifest(folder);
    return manifest && manifest->version == folder.filename().string();
  }};
}

}  // namespace tavrin::app

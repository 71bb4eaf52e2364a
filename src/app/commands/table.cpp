// The command table: every desktop command the interface may invoke, one row each. A row is never
// removed; an owner that is not part of this build yet leaves the body empty and the dispatcher answers
// that the command is unavailable (after decoding its arguments, so argument errors are already exact).
// See command.hpp for the parameter form.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "analytics/analytics.hpp"
#include "analytics/consent.hpp"
#include "analytics/consent_commands.hpp"
#include "analytics/flags.hpp"
#include "app/commands/bodies.hpp"
#include "app/startup_registrations.hpp"
#include "app/commands/command.hpp"
#include "app/commands/workflow_sharing_commands.hpp"
#include "chat/artifact_grants.hpp"
#include "chat/artifact_preview.hpp"
#include "database/app/automation_activity.hpp"
#include "database/app/db.hpp"
#include "mcp/google_stack.hpp"
#include "mcp/catalog.hpp"
#include "mcp/dispatch.hpp"
#include "mcp/tool_call.hpp"
#include "mcp_memory/memory_tools.hpp"
#include "app/file_read_policy.hpp"
#include "app/update_transport.hpp"
#include "app/tray.hpp"
#include "app/window_zoom.hpp"
#include "models/providers/registry.hpp"
#include "models/routing/chat_model_records.hpp"
#include "models/routing/completion.hpp"
#include "models/routing/local_chat.hpp"
#include "models/routing/strategy.hpp"
#include "models/routing/usage_commands.hpp"

namespace tavrin::app::commands {

namespace {

using nlohmann::json;

// Bodies that take the application handle and the decoded arguments and answer a JSON value or an error.
// The value is passed on as the body built it: an ordered one keeps its members' order.
template <auto Body>
CommandReply app_body(const CommandContext& ctx, const json& args) {
  auto result = Body(ctx.app(), args);
  if (!result) return command_failure(ctx.command(), result.error());
  return CommandReply(std::move(*result));
}

CommandReply list_strategies(const CommandContext& /*ctx*/, const json& /*args*/) {
  return models::routing::list_strategies_command();
}

CommandReply upsert_strategy(const CommandContext& ctx, const json& args) {
  auto result = models::routing::upsert_strategy_command(args.at("strategy"));
  if (!result) return command_failure(ctx.command(), result.error());
  return std::move(*result);
}

CommandReply delete_strategy(const CommandContext& ctx, const json& args) {
  auto result = models::routing::delete_strategy_command(args.at("id").get_ref<const std::string&>());
  if (!result) return command_failure(ctx.command(), result.error());
  return std::move(*result);
}

CommandReply get_chat_model_info(const CommandContext& /*ctx*/, const json& /*args*/) {
  return models::routing::get_chat_model_info_command();
}

// Unlike the routing's own reading, an unreadable preference is reported, not taken as off.
CommandReply get_local_chat_enabled(const CommandContext& /*ctx*/, const json& /*args*/) {
  auto config = models::routing::read_local_chat_config();
  if (!config) return command_failure(config.error().what());
  return nlohmann::ordered_json(config->enabled);
}

CommandReply list_installed_chat_models(const CommandContext& /*ctx*/, const json& /*args*/) {
  return models::routing::list_installed_chat_models_command();
}

// The usage commands fail with the very text the interface shows.
Task<CommandReply> get_recent_requests(CommandContext ctx, json args) {
  std::optional<std::uint32_t> limit;
  std::optional<std::int64_t> before;
  if (args.contains("limit")) limit = args.at("limit").get<std::uint32_t>();
  if (args.contains("before")) before = args.at("before").get<std::int64_t>();
  Task<Result<nlohmann::ordered_json>> reading =
      models::routing::get_recent_requests_command(database::app::app_database_of(ctx.app()), limit, before);
  co_return co_await result_reply(std::move(reading));
}

Task<CommandReply> get_effective_strategy_target(CommandContext ctx, json args) {
  std::string id = args.at("id").get<std::string>();
  const std::shared_ptr<models::providers::ProviderStore> store = models::providers::provider_store_of(ctx.app());
  Task<nlohmann::ordered_json> answer = models::routing::effective_strategy_target_command(*store, std::move(id));
  co_return co_await std::move(answer);
}

Task<CommandReply> get_routing_model_breakdown(CommandContext ctx, json /*args*/) {
  Task<Result<nlohmann::ordered_json>> reading =
      models::routing::get_routing_model_breakdown_command(database::app::app_database_of(ctx.app()));
  co_return co_await result_reply(std::move(reading));
}

// Artifact previews and capability grants. Their errors reach the interface as the bare text.

Task<CommandReply> create_artifact_preview(CommandContext ctx, json args) {
  auto documents = ctx.app().try_state<chat::PreviewDocuments>();
  if (!documents) co_return state_not_managed(ctx.command());
  auto created = chat::create_artifact_preview(*documents, text_arg(args, "html"));
  if (!created) co_return command_failure(created.error().what());
  nlohmann::ordered_json reply;
  reply["id"] = std::move(created->id);
  reply["url"] = std::move(created->url);
  co_return reply;
}

Task<CommandReply> has_artifact_preview(CommandContext ctx, json args) {
  auto documents = ctx.app().try_state<chat::PreviewDocuments>();
  if (!documents) co_return state_not_managed(ctx.command());
  co_return nlohmann::ordered_json(chat::has_artifact_preview(*documents, text_arg(args, "id")));
}

CommandReply release_artifact_preview(const CommandContext& ctx, const json& args) {
  auto documents = ctx.app().try_state<chat::PreviewDocuments>();
  if (!documents) return state_not_managed(ctx.command());
  chat::release_preview_document(*documents, text_arg(args, "id"));
  return nlohmann::ordered_json(nullptr);
}

Task<CommandReply> list_artifact_grants(CommandContext ctx, json args) {
  co_return result_reply(
      co_await chat::list_artifact_grants(text_arg(args, "artifactKey"), database::app::app_database_of(ctx.app())));
}

Task<CommandReply> grant_artifact_capability(CommandContext ctx, json args) {
  co_return co_await null_reply(chat::grant_artifact_capability(
      text_arg(args, "artifactKey"), text_arg(args, "method"), database::app::app_database_of(ctx.app())));
}

Task<CommandReply> revoke_artifact_capability(CommandContext ctx, json args) {
  co_return co_await null_reply(chat::revoke_artifact_capability(
      text_arg(args, "artifactKey"), text_arg(args, "method"), database::app::app_database_of(ctx.app())));
}

// The artifact's checks and the capability gate come first; the tool then runs on a thread of the blocking
// pool, on a runtime of its own, outside any agent conversation.
Task<CommandReply> invoke_tool(CommandContext ctx, json args) {
  std::optional<std::string> key;
  if (args.contains("artifactKey")) key = text_arg(args, "artifactKey");
  std::string name = text_arg(args, "name");
  json arguments = args.value("arguments", json());
  mcp::ToolEnv env{.database = database::app::app_database_of(ctx.app())};
  env.model_road = models::routing::completion_road_of(ctx.app());
  if (auto workflow_tools = ctx.app().try_state<mcp::WorkflowToolState>()) env.workflow_tools = std::move(workflow_tools);
  env.google = ctx.app().try_state<mcp::GoogleStack>();
  env.ca_files = ctx.app().try_state<ExtraCaFiles>();
  env.bridge_port = mcp_memory::bridge_port_from_env();
  env.ui_locale = [locale = ui_locale_of(ctx.app())] { return locale->effective(); };
  install_agent_tool_owners(env);
  // A listed tool that nothing carries out yet is refused like an unlisted one, before any grant is stored.
  auto listed = [](std::string_view tool) { return mcp::is_listed_tool(tool) && mcp::tool_has_handler(tool); };
  auto refusal = co_await chat::gate_artifact_tool_call(name, arguments, std::move(key), listed, env.database);
  if (refusal) co_return command_failure(std::move(*refusal));
  mcp::ToolOutcome outcome = co_await mcp::run_tool_blocking(std::move(env), std::move(name), std::move(arguments));
  if (!outcome) co_return command_failure(outcome.error().what());
  co_return nlohmann::ordered_json(*outcome);
}

// The Scheduled pane's run history; the database's own text on failure.
Task<CommandReply> scheduled_list_activity(CommandContext ctx, json /*args*/) {
  auto db = database::app::app_database_of(ctx.app());
  if (!db) co_return command_failure(db.error().what());
  auto activity = co_await database::app::list_scheduled_activity(*db);
  if (!activity) co_return command_failure(activity.error().what());
  nlohmann::ordered_json entries = nlohmann::ordered_json::array();
  for (const database::app::AutomationActivity& entry : *activity) entries.push_back(database::app::to_json(entry));
  co_return entries;
}

CommandReply artifact_read_policy(const CommandContext& /*ctx*/, const json& /*args*/) {
  return read_policy_descriptor();
}

Task<CommandReply> check_app_update_body(CommandContext ctx, json /*args*/) {
  Task<Result<nlohmann::ordered_json>> checking = check_app_update(ctx.app(), ctx.window());
  auto answer = co_await std::move(checking);
  // The updater's own text reaches the interface whole.
  if (!answer) co_return command_failure(answer.error().what());
  co_return std::move(*answer);
}

// The analytics consent and onboarding commands read the client state registered at start-up.
template <auto Body>
CommandReply analytics_body(const CommandContext& ctx, const json& /*args*/) {
  auto state = ctx.app().try_state<analytics::AnalyticsState>();
  if (!state) return state_not_managed(ctx.command());
  return Body(*state);
}

nlohmann::ordered_json analytics_get_enabled_reply(analytics::AnalyticsState& state) {
  return analytics::analytics_get_enabled(state);
}

nlohmann::ordered_json analytics_opt_in_epoch_reply(analytics::AnalyticsState& state) {
  auto epoch = analytics::analytics_opt_in_epoch(state);
  return epoch ? nlohmann::ordered_json(*epoch) : nlohmann::ordered_json(nullptr);
}

nlohmann::ordered_json radar_analytics_scope_reply(analytics::AnalyticsState& state) {
  auto scope = analytics::radar_analytics_scope(state);
  return scope ? nlohmann::ordered_json(*scope) : nlohmann::ordered_json(nullptr);
}

nlohmann::ordered_json analytics_complete_onboarding_reply(analytics::AnalyticsState& state) {
  analytics::analytics_complete_onboarding(state);
  return nullptr;
}

Task<CommandReply> analytics_begin_onboarding_body(CommandContext ctx, json /*args*/) {
  auto state = ctx.app().try_state<analytics::AnalyticsState>();
  if (!state) co_return state_not_managed(ctx.command());
  Task<Result<analytics::OnboardingContext>> beginning = analytics::begin_onboarding_run(state);
  auto context = co_await std::move(beginning);
  if (!context) co_return command_failure(context.error().what());
  co_return analytics::onboarding_context_value(*context);
}

Task<CommandReply> analytics_set_enabled_body(CommandContext ctx, json args) {
  auto state = ctx.app().try_state<analytics::AnalyticsState>();
  if (!state) co_return state_not_managed(ctx.command());
  std::function<void()> announce = [app = ctx.app()] {
    ignore_error(app.emit("analytics:context-changed", nullptr), "no listener is no fault");
  };
  Task<Status> switching = analytics::analytics_set_enabled(state, args.at("enabled").get<bool>(), std::move(announce));
  co_return null_reply(co_await std::move(switching));
}

constexpr CommandMode kInline = CommandMode::Inline;
constexpr CommandMode kTask = CommandMode::Task;

// An export's period, spelled out so that the command's help says what to send.
constexpr const char* kExportRangeArgs =
    "range:{ExportRange|preset:(view|today|week|month|all|custom),?start:text,end:text,cutoff:text,timeZone:text,"
    "?startOffsetMinutes:i32,endOffsetMinutes:i32}";

// Owners, as the rows below name them.
constexpr std::string_view kWorkflowLibraryReading = "command surface: workflow library reading commands";
constexpr std::string_view kWorkflowStepEditing = "command surface: workflow step editing commands";
constexpr std::string_view kWorkflowForking = "command surface: workflow forking commands";
constexpr std::string_view kWorkflowSharingExportAndImport = "command surface: workflow sharing, export and import commands";
constexpr std::string_view kRecordingReplayDictationAndComputerUse = "command surface: recording, replay, dictation and computer-use commands";
constexpr std::string_view kTimeMachineDataDeletion = "command surface: Time machine data deletion";
constexpr std::string_view kTimeMachineCaptureControlAndStatus = "command surface: Time machine capture control and status commands";
constexpr std::string_view kTimeMachineExportRecapSettingAndDataFolder = "command surface: Time machine export, recap setting and data-folder commands";
constexpr std::string_view kMemoryVaultBrowsing = "command surface: memory vault browsing commands";
constexpr std::string_view kWindowZoomAndTitleBar = "command surface: window zoom and title-bar commands";
constexpr std::string_view kPlatformLanguageRestartAndUpdateInstall = "command surface: platform, language, restart and update-install commands";
constexpr std::string_view kPermissionPermissionGuideAndDesktopReadiness = "command surface: permission, permission-guide and desktop-readiness commands";
constexpr std::string_view kLaunchAtLoginOpenFileAndOpenLogs = "command surface: launch-at-login, open-file and open-logs commands";
constexpr std::string_view kAnalyticsConsentAndOnboarding = "command surface: analytics consent and onboarding commands";
constexpr std::string_view kLocalModelAndEmbeddingConfiguration = "command surface: local model and embedding configuration commands";
constexpr std::string_view kRoutingStrategy = "command surface: routing strategy commands";
constexpr std::string_view kAccountTransition = "command surface: account commands and the account transition";
constexpr std::string_view kIntegrationChannelArtifactAndApprovalMode = "command surface: integration, channel, artifact and approval-mode commands";
constexpr std::string_view kAppLifecycleAndDesktopShell = "app lifecycle and desktop shell";
constexpr std::string_view kChatRecordsArtifactsAndAppSettings = "chat records, artifacts and app settings";
constexpr std::string_view kRoutingServer = "routing server";
constexpr std::string_view kRoutingPolicyAndModelCatalog = "routing policy and model catalog";
constexpr std::string_view kPersonalCloudTransport = "personal cloud transport";
constexpr std::string_view kProvidersAndCompletionBackends = "providers and completion backends";
constexpr std::string_view kLocalModelRuntimeAndSpeechRecognition = "local model runtime and speech recognition";
constexpr std::string_view kModelAndRuntimeInstaller = "model and runtime installer";
constexpr std::string_view kCodexRuntimeHost = "Codex runtime host";
constexpr std::string_view kCodexThreadsAndRuns = "Codex threads and runs";
constexpr std::string_view kCodexTurnsItemsAndApprovals = "Codex turns, items and approvals";
constexpr std::string_view kAgentToolCatalogAndWebTools = "agent tool catalog and web tools";
constexpr std::string_view kMemoryRuntimeEmbedderAndWriteQueue = "memory runtime, embedder and write queue";
constexpr std::string_view kMemoryVault = "memory vault";
constexpr std::string_view kMemoryBackgroundJobs = "memory background jobs";
constexpr std::string_view kSignInFlowsAndAccountSession = "sign-in flows and account session";
constexpr std::string_view kChatAttachmentsAndTitles = "chat attachments and titles";
constexpr std::string_view kAppDatabase = "app database commands";
constexpr std::string_view kStatusProbesCellsAndSupportErrors = "status probes, cells and support errors";
constexpr std::string_view kSkillsAndCustomMcpServers = "skills and custom MCP servers";
constexpr std::string_view kComputerUseBrokerAndModelHarness = "computer-use broker and model harness";
constexpr std::string_view kLiveComputerUseActions = "live computer-use actions";
constexpr std::string_view kWorkflowRecorderAndRecordingDrafts = "workflow recorder and recording drafts";
constexpr std::string_view kWorkflowLibrary = "workflow library and commands";
constexpr std::string_view kBrowserChannelHub = "browser channel hub";
constexpr std::string_view kChannelConversationWorkers = "channel conversation workers";
constexpr std::string_view kWhatsappChannel = "WhatsApp channel";
constexpr std::string_view kBotMessagingChannels = "bot messaging channels";
constexpr std::string_view kTimelineDatabase = "timeline database";
constexpr std::string_view kTimeMachineCaptureAndMeetings = "Time machine capture and meetings";
constexpr std::string_view kTimeMachineActivitiesAndExport = "Time machine activities and export";
constexpr std::string_view kGoogleAccountAndTokens = "Google account, tokens and commands";
constexpr std::string_view kManagedIntegrationService = "managed integration service";
constexpr std::string_view kRadarCacheStoreAndQueries = "Radar cache store and queries";
constexpr std::string_view kRadarMailAndCalendarSync = "Radar mail and calendar sync";
constexpr std::string_view kRadarWorkspaceAndExternalTasks = "Radar workspace and external tasks";
constexpr std::string_view kRadarToDoExtractionAndLearning = "Radar to-do extraction and learning";
constexpr std::string_view kRadarToDoStore = "Radar to-do store and commands";
constexpr std::string_view kAutomations = "automations";
constexpr std::string_view kProductAnalytics = "product analytics";
constexpr std::string_view kAccountFeedbackAndUiLocale = "account, feedback and UI locale";

constexpr CommandSpec kCommands[] = {
    // command surface: workflow library reading commands
    {"acknowledge_workflow_import", kInline, kWorkflowLibraryReading, "name:text", acknowledge_workflow_import},
    {"list_workflows", kInline, kWorkflowLibraryReading, "", list_workflows},
    {"list_workflows_detailed", kTask, kWorkflowLibraryReading, "", nullptr, list_workflows_detailed},
    {"read_workflow", kInline, kWorkflowLibraryReading, "name:text", read_workflow},
    {"read_workflow_sidecar", kInline, kWorkflowLibraryReading, "name:text", read_workflow_sidecar},
    {"take_pending_workflow_imports", kInline, kWorkflowLibraryReading, "", take_pending_workflow_imports},
    {"workflow_import_provenance", kInline, kWorkflowLibraryReading, "name:text", workflow_import_provenance},
    // command surface: workflow step editing commands
    {"fill_workflow_variables", kInline, kWorkflowStepEditing, "name:text values:<text>", fill_workflow_variables},
    {"set_step_agent", kInline, kWorkflowStepEditing, "name:text indices:[u64] promote:bool", set_step_agent},
    {"set_step_hint", kInline, kWorkflowStepEditing, "name:text index:u64 hint:text", set_step_hint},
    // command surface: workflow forking commands
    {"fork_corrected_workflow", kInline, kWorkflowForking, "name:text title:text indices:[u64]", fork_corrected_workflow},
    {"fork_workflow_with_step_edits", kInline, kWorkflowForking, "name:text expectedRevision:text title:text edits:[{StepInstructionEdit|index:u64,instruction:text}]", fork_workflow_with_step_edits},
    {"save_adjusted_workflow", kInline, kWorkflowForking, "title:text forkedFrom:text", save_adjusted_workflow},
    // command surface: workflow sharing, export and import commands
    {"analyze_workflow_export", kInline, kWorkflowSharingExportAndImport, "name:text", analyze_workflow_export},
    {"export_workflow_skill", kInline, kWorkflowSharingExportAndImport, "name:text destFile:text redactions:[{Redaction|stepIndex:u64,redact:bool,?label:text}]", export_workflow_skill},
    {"import_workflow_skill", kTask, kWorkflowSharingExportAndImport, "srcPath:text", nullptr, import_workflow_skill},
    {"share_workflow_bundle", kInline, kWorkflowSharingExportAndImport, "path:text ?anchor:{ShareAnchor|x:number,y:number,width:number,height:number}", share_workflow_bundle},
    {"share_workflow_skill", kInline, kWorkflowSharingExportAndImport, "name:text redactions:[{Redaction|stepIndex:u64,redact:bool,?label:text}] ?anchor:{ShareAnchor|x:number,y:number,width:number,height:number}", share_workflow_skill},
    {"suggested_bundle_name", kInline, kWorkflowSharingExportAndImport, "name:text", suggested_bundle_name},
    // command surface: recording, replay, dictation and computer-use commands
    {"end_workflow_dictation", kInline, kRecordingReplayDictationAndComputerUse, "leaseId:text", end_workflow_dictation},
    {"finish_computer_use_overlay", kInline, kRecordingReplayDictationAndComputerUse, "sessionId:text", finish_computer_use_overlay},
    {"get_computer_use_policy", kInline, kRecordingReplayDictationAndComputerUse, "", get_computer_use_policy},
    {"get_recording_draft", kInline, kRecordingReplayDictationAndComputerUse, "", get_recording_draft},
    {"is_recording", kInline, kRecordingReplayDictationAndComputerUse, "", is_recording},
    {"start_computer_use_overlay", kInline, kRecordingReplayDictationAndComputerUse, "sessionId:text", start_computer_use_overlay},
    {"stop_replay", kInline, kRecordingReplayDictationAndComputerUse, "?runId:u64", stop_replay},
    {"workflow_replay_snapshots", kInline, kRecordingReplayDictationAndComputerUse, "", workflow_replay_snapshots},
    // command surface: Time machine data deletion
    {"delete_timeline_data", kTask, kTimeMachineDataDeletion, "", nullptr, delete_timeline_data},
    // command surface: Time machine capture control and status commands
    {"get_audio_capture_status", kInline, kTimeMachineCaptureControlAndStatus, "", get_audio_capture_status},
    {"get_meeting_status", kInline, kTimeMachineCaptureControlAndStatus, "", get_meeting_status},
    {"is_recall_capture_active", kInline, kTimeMachineCaptureControlAndStatus, "", is_recall_capture_active},
    {"set_capture_paused", kInline, kTimeMachineCaptureControlAndStatus, "paused:bool ?until:text", set_capture_paused},
    {"start_recall_capture", kInline, kTimeMachineCaptureControlAndStatus, "", start_recall_capture},
    {"stop_recall_capture", kInline, kTimeMachineCaptureControlAndStatus, "", stop_recall_capture},
    // command surface: Time machine export, recap setting and data-folder commands
    {"cancel_timeline_export", kInline, kTimeMachineExportRecapSettingAndDataFolder, "", cancel_timeline_export},
    {"get_activity_summaries_enabled", kInline, kTimeMachineExportRecapSettingAndDataFolder, "", get_activity_summaries_enabled},
    {"get_timeline_export_status", kInline, kTimeMachineExportRecapSettingAndDataFolder, "", get_timeline_export_status},
    {"get_timeline_recap_cloud_target", kInline, kTimeMachineExportRecapSettingAndDataFolder, "", get_timeline_recap_cloud_target},
    {"get_timeline_recap_mode", kInline, kTimeMachineExportRecapSettingAndDataFolder, "", get_timeline_recap_mode},
    {"open_timeline_data_folder", kInline, kTimeMachineExportRecapSettingAndDataFolder, "", open_timeline_data_folder},
    // command surface: memory vault browsing commands
    {"memory_list_dir", kInline, kMemoryVaultBrowsing, "vault:text relPath:text", memory_list_dir},
    {"memory_list_logs", kInline, kMemoryVaultBrowsing, "vault:text ?before:text ?limit:u32", memory_list_logs},
    {"memory_list_vaults", kInline, kMemoryVaultBrowsing, "", memory_list_vaults},
    {"memory_read_attachment", kInline, kMemoryVaultBrowsing, "vault:text path:text", memory_read_attachment},
    // command surface: window zoom and title-bar commands
    {"change_window_zoom", kInline, kWindowZoomAndTitleBar, "action:(in|out|reset)", app_body<&change_window_zoom>},
    {"get_window_zoom", kInline, kWindowZoomAndTitleBar, "", app_body<&get_window_zoom>},
    {"set_titlebar_row_inset", kInline, kWindowZoomAndTitleBar, "inset:number", set_titlebar_row_inset},
    {"set_traffic_lights_visible", kInline, kWindowZoomAndTitleBar, "visible:bool", set_traffic_lights_visible},
    {"window_zoom_ready", kInline, kWindowZoomAndTitleBar, "", app_body<&window_zoom_ready>},
    // command surface: platform, language, restart and update-install commands
    {"finish_update_install", kInline, kPlatformLanguageRestartAndUpdateInstall, "", finish_update_install},
    {"get_platform", kInline, kPlatformLanguageRestartAndUpdateInstall, "", get_platform},
    {"get_system_languages", kInline, kPlatformLanguageRestartAndUpdateInstall, "", get_system_languages},
    {"get_ui_locale_environment", kInline, kPlatformLanguageRestartAndUpdateInstall, "", get_ui_locale_environment},
    {"prepare_update_install", kInline, kPlatformLanguageRestartAndUpdateInstall, "", prepare_update_install},
    {"relaunch_app", kInline, kPlatformLanguageRestartAndUpdateInstall, "", relaunch_app},
    {"set_ui_locale", kInline, kPlatformLanguageRestartAndUpdateInstall, "locale:text", set_ui_locale},
    // command surface: permission, permission-guide and desktop-readiness commands
    {"close_native_permission_guide", kInline, kPermissionPermissionGuideAndDesktopReadiness, "", close_native_permission_guide},
    {"desktop_readiness", kInline, kPermissionPermissionGuideAndDesktopReadiness, "", desktop_readiness},
    {"get_cua_permission_status", kInline, kPermissionPermissionGuideAndDesktopReadiness, "", get_cua_permission_status},
    {"has_accessibility_permission", kInline, kPermissionPermissionGuideAndDesktopReadiness, "", permission_granted},
    {"has_input_monitoring_permission", kInline, kPermissionPermissionGuideAndDesktopReadiness, "", permission_granted},
    {"has_screen_recording_permission", kInline, kPermissionPermissionGuideAndDesktopReadiness, "", permission_granted},
    {"is_native_permission_guide_open", kInline, kPermissionPermissionGuideAndDesktopReadiness, "", is_native_permission_guide_open},
    {"open_native_permission_guide", kInline, kPermissionPermissionGuideAndDesktopReadiness, "?flowId:text ?permissions:[(accessibility|inputMonitoring|screenRecording|microphone|automation)] ?title:text ?subtitle:text", open_native_permission_guide},
    {"open_privacy_pane", kInline, kPermissionPermissionGuideAndDesktopReadiness, "id:(accessibility|inputMonitoring|screenRecording|microphone|automation)", open_privacy_pane},
    {"share_supported", kInline, kPermissionPermissionGuideAndDesktopReadiness, "", share_supported},
    {"get_permission_status", kTask, kPermissionPermissionGuideAndDesktopReadiness, "", nullptr, get_permission_status},
    {"recheck_permission_status", kTask, kPermissionPermissionGuideAndDesktopReadiness, "", nullptr, get_permission_status},
    {"request_permission", kTask, kPermissionPermissionGuideAndDesktopReadiness, "id:(accessibility|inputMonitoring|screenRecording|microphone|automation)", nullptr, request_permission},
    // command surface: launch-at-login, open-file and open-logs commands
    {"get_launch_at_login_enabled", kInline, kLaunchAtLoginOpenFileAndOpenLogs, "", get_launch_at_login_enabled},
    {"open_file", kInline, kLaunchAtLoginOpenFileAndOpenLogs, "path:text", open_file},
    {"open_system_logs", kInline, kLaunchAtLoginOpenFileAndOpenLogs, "", open_system_logs},
    {"set_launch_at_login_enabled", kInline, kLaunchAtLoginOpenFileAndOpenLogs, "enabled:bool", set_launch_at_login_enabled},
    // command surface: analytics consent and onboarding commands
    {"analytics_complete_onboarding", kInline, kAnalyticsConsentAndOnboarding, "", analytics_body<&analytics_complete_onboarding_reply>},
    {"analytics_get_enabled", kInline, kAnalyticsConsentAndOnboarding, "", analytics_body<&analytics_get_enabled_reply>},
    {"analytics_get_onboarding_context", kInline, kAnalyticsConsentAndOnboarding, "", analytics_body<&analytics::analytics_get_onboarding_context>},
    {"analytics_opt_in_epoch", kInline, kAnalyticsConsentAndOnboarding, "", analytics_body<&analytics_opt_in_epoch_reply>},
    {"radar_analytics_scope", kInline, kAnalyticsConsentAndOnboarding, "", analytics_body<&radar_analytics_scope_reply>},
    // command surface: local model and embedding configuration commands
    {"get_chat_model_info", kInline, kLocalModelAndEmbeddingConfiguration, "", get_chat_model_info},
    {"get_embedding_config", kInline, kLocalModelAndEmbeddingConfiguration, "", get_embedding_config},
    {"get_local_chat_enabled", kInline, kLocalModelAndEmbeddingConfiguration, "", get_local_chat_enabled},
    {"get_local_runtime_update", kInline, kLocalModelAndEmbeddingConfiguration, "", get_local_runtime_update},
    {"list_chat_models", kInline, kLocalModelAndEmbeddingConfiguration, "", list_chat_models},
    {"list_installed_chat_models", kInline, kLocalModelAndEmbeddingConfiguration, "", list_installed_chat_models},
    {"set_embedding_config", kInline, kLocalModelAndEmbeddingConfiguration, "config:json", set_embedding_config},
    // command surface: routing strategy commands
    {"delete_strategy", kInline, kRoutingStrategy, "id:text", delete_strategy},
    {"list_strategies", kInline, kRoutingStrategy, "", list_strategies},
    {"upsert_strategy", kInline, kRoutingStrategy, "strategy:{ComplexityStrategy|id:text,display_name:text,fast:{TargetRef|provider_id:text,model_id:text},strong:{TargetRef|provider_id:text,model_id:text},threshold:i32,*preset:bool}", upsert_strategy},
    // command surface: account commands and the account transition
    {"acknowledge_unconfirmed_logout", kInline, kAccountTransition, "id:text", acknowledge_unconfirmed_logout},
    {"personal_cloud_status", kTask, kAccountTransition, "", nullptr, personal_cloud_status},
    {"retry_account_restart", kTask, kAccountTransition, "", nullptr, retry_account_restart},
    // command surface: integration, channel, artifact and approval-mode commands
    {"artifact_read_policy", kInline, kIntegrationChannelArtifactAndApprovalMode, "", artifact_read_policy},
    {"codex_approval_modes", kInline, kIntegrationChannelArtifactAndApprovalMode, "", codex_approval_modes},
    {"list_integration_providers", kInline, kIntegrationChannelArtifactAndApprovalMode, "", list_integration_providers},
    {"release_artifact_preview", kInline, kIntegrationChannelArtifactAndApprovalMode, "id:text", release_artifact_preview},
    {"respond_to_integration_action", kInline, kIntegrationChannelArtifactAndApprovalMode, "requestId:text decision:(accept|cancel)", respond_to_integration_action},
    {"web_channel_extension_dir", kInline, kIntegrationChannelArtifactAndApprovalMode, "", web_channel_extension_dir},
    {"whatsapp_pairing_state", kInline, kIntegrationChannelArtifactAndApprovalMode, "", whatsapp_pairing_state},
    // app lifecycle and desktop shell
    {"check_app_update", kTask, kAppLifecycleAndDesktopShell, "", nullptr, check_app_update_body},
    // chat records, artifacts and app settings
    {"create_artifact_preview", kTask, kChatRecordsArtifactsAndAppSettings, "html:text", nullptr, create_artifact_preview},
    {"grant_artifact_capability", kTask, kChatRecordsArtifactsAndAppSettings, "artifactKey:text method:text", nullptr, grant_artifact_capability},
    {"has_artifact_preview", kTask, kChatRecordsArtifactsAndAppSettings, "id:text", nullptr, has_artifact_preview},
    {"list_artifact_grants", kTask, kChatRecordsArtifactsAndAppSettings, "artifactKey:text", nullptr, list_artifact_grants},
    {"revoke_artifact_capability", kTask, kChatRecordsArtifactsAndAppSettings, "artifactKey:text method:text", nullptr, revoke_artifact_capability},
    // routing server
    {"get_recent_requests", kTask, kRoutingServer, "?limit:u32 ?before:i64", nullptr, get_recent_requests},
    {"get_routing_model_breakdown", kTask, kRoutingServer, "", nullptr, get_routing_model_breakdown},
    // routing policy and model catalog
    {"get_effective_strategy_target", kTask, kRoutingPolicyAndModelCatalog, "id:text", nullptr, get_effective_strategy_target},
    // personal cloud transport
    {"list_personal_sessions", kTask, kPersonalCloudTransport, "", nullptr, list_personal_sessions},
    {"revoke_personal_session", kTask, kPersonalCloudTransport, "?id:uuid", nullptr, revoke_personal_session},
    // providers and completion backends
    {"delete_provider", kTask, kProvidersAndCompletionBackends, "id:text", nullptr, delete_provider},
    {"get_default_target", kTask, kProvidersAndCompletionBackends, "", nullptr, get_default_target},
    {"list_providers", kTask, kProvidersAndCompletionBackends, "?includeManagedCatalog:bool ?pickerOpened:bool", nullptr, list_providers},
    {"set_default_target", kTask, kProvidersAndCompletionBackends, "?target:text", nullptr, set_default_target},
    {"set_provider_api_key", kTask, kProvidersAndCompletionBackends, "id:text apiKey:text", nullptr, set_provider_api_key},
    {"test_provider", kTask, kProvidersAndCompletionBackends, "baseUrl:text ?apiKey:text", nullptr, test_provider},
    {"upsert_provider", kTask, kProvidersAndCompletionBackends, "provider:{ProviderInput}", nullptr, upsert_provider},
    // local model runtime and speech recognition
    {"begin_workflow_dictation", kTask, kLocalModelRuntimeAndSpeechRecognition, "leaseId:text", nullptr, begin_workflow_dictation},
    {"check_asr_health", kTask, kLocalModelRuntimeAndSpeechRecognition, "", nullptr, check_asr_health},
    {"check_models_installed", kTask, kLocalModelRuntimeAndSpeechRecognition, "", nullptr, check_models_installed},
    {"delete_chat_model", kTask, kLocalModelRuntimeAndSpeechRecognition, "modelId:text", nullptr, delete_chat_model},
    {"get_asr_status", kTask, kLocalModelRuntimeAndSpeechRecognition, "", nullptr, get_asr_status},
    {"get_routing_status", kTask, kLocalModelRuntimeAndSpeechRecognition, "", nullptr, get_routing_status},
    {"remove_chat_model", kTask, kLocalModelRuntimeAndSpeechRecognition, "keepModels:bool", nullptr, remove_chat_model},
    {"set_active_chat_model", kTask, kLocalModelRuntimeAndSpeechRecognition, "modelId:text", nullptr, set_active_chat_model},
    {"set_asr_config", kTask, kLocalModelRuntimeAndSpeechRecognition, "enabled:bool model:text language:text", nullptr, set_asr_config},
    {"set_local_chat_enabled", kTask, kLocalModelRuntimeAndSpeechRecognition, "enabled:bool", nullptr, set_local_chat_enabled},
    {"set_meeting_transcription_enabled", kTask, kLocalModelRuntimeAndSpeechRecognition, "enabled:bool", nullptr, set_meeting_transcription_enabled},
    {"start_routing", kTask, kLocalModelRuntimeAndSpeechRecognition, "", nullptr, start_routing},
    {"stop_routing", kTask, kLocalModelRuntimeAndSpeechRecognition, "", nullptr, stop_routing},
    {"transcribe_audio", kTask, kLocalModelRuntimeAndSpeechRecognition, "audioData:[u8] ?language:text", nullptr, transcribe_audio},
    {"transcribe_workflow_audio", kTask, kLocalModelRuntimeAndSpeechRecognition, "leaseId:text audioData:[u8]", nullptr, transcribe_workflow_audio},
    // model and runtime installer
    {"cancel_model_install", kTask, kModelAndRuntimeInstaller, "?component:text", nullptr, cancel_model_install},
    {"ensure_meeting_transcription", kTask, kModelAndRuntimeInstaller, "", nullptr, ensure_meeting_transcription},
    {"install_asr_model", kTask, kModelAndRuntimeInstaller, "", nullptr, install_asr_model},
    {"install_chat_model", kTask, kModelAndRuntimeInstaller, "?modelId:text", nullptr, install_chat_model},
    {"install_runtime", kTask, kModelAndRuntimeInstaller, "", nullptr, install_runtime},
    {"remove_embed_model", kTask, kModelAndRuntimeInstaller, "", nullptr, remove_embed_model},
    {"retry_local_runtime_update", kTask, kModelAndRuntimeInstaller, "", nullptr, retry_local_runtime_update},
    // Codex runtime host
    {"ensure_codex_ready", kTask, kCodexRuntimeHost, "", nullptr, ensure_codex_ready},
    {"install_codex", kTask, kCodexRuntimeHost, "", nullptr, install_codex},
    {"list_harnesses", kTask, kCodexRuntimeHost, "?force:bool", nullptr, list_harnesses},
    {"prepare_codex_update", kTask, kCodexRuntimeHost, "updateRid:u32", nullptr, prepare_codex_update},
    // Codex threads and runs
    {"cancel_message", kTask, kCodexThreadsAndRuns, "?sessionId:text ?threadId:text", nullptr, cancel_message},
    {"interrupt_turn", kTask, kCodexThreadsAndRuns, "threadId:text turnId:text", nullptr, interrupt_turn},
    {"send_message", kTask, kCodexThreadsAndRuns, "messages:json ?sessionId:text ?threadId:text ?agentId:text ?model:json ?plugins:json ?accessLevel:text ?workspacePath:text onChunk:json", nullptr, send_message},
    // Codex turns, items and approvals
    {"codex_deep_check", kTask, kCodexTurnsItemsAndApprovals, "", nullptr, codex_deep_check},
    {"codex_status", kTask, kCodexTurnsItemsAndApprovals, "", nullptr, codex_status},
    {"get_harness_debug_logging", kTask, kCodexTurnsItemsAndApprovals, "", nullptr, get_harness_debug_logging},
    {"harness_register_artifacts", kTask, kCodexTurnsItemsAndApprovals, "threadId:text ?sourceMessageId:text files:[{HarnessArtifactInput|artifact_id:text,rel_path:text,kind:text,title:text,?language:text,commit_sha:text}]", nullptr, harness_register_artifacts},
    {"open_harness_log", kTask, kCodexTurnsItemsAndApprovals, "", nullptr, open_harness_log},
    {"respond_to_approval", kTask, kCodexTurnsItemsAndApprovals, "requestId:text decision:(accept|acceptForSession|acceptAlways|decline|cancel)", nullptr, respond_to_approval},
    {"respond_to_user_input", kTask, kCodexTurnsItemsAndApprovals, "requestId:text answers:json", nullptr, respond_to_user_input},
    {"set_harness_debug_logging", kTask, kCodexTurnsItemsAndApprovals, "enabled:bool", nullptr, set_harness_debug_logging},
    {"set_thread_approval_mode", kTask, kCodexTurnsItemsAndApprovals, "threadId:text modeId:text", nullptr, set_thread_approval_mode},
    // agent tool catalog and web tools
    {"invoke_tool", kTask, kAgentToolCatalogAndWebTools, "name:text arguments:json ?artifactKey:text", nullptr, invoke_tool},
    // memory runtime, embedder and write queue
    {"estimate_reindex_tokens", kTask, kMemoryRuntimeEmbedderAndWriteQueue, "", nullptr, estimate_reindex_tokens},
    {"memory_default_page", kTask, kMemoryRuntimeEmbedderAndWriteQueue, "vault:text", nullptr, memory_default_page},
    {"memory_graph", kTask, kMemoryRuntimeEmbedderAndWriteQueue, "vault:text", nullptr, memory_graph},
    {"memory_reset", kTask, kMemoryRuntimeEmbedderAndWriteQueue, "vault:text", nullptr, memory_reset},
    {"memory_trigger_digest", kTask, kMemoryRuntimeEmbedderAndWriteQueue, "", nullptr, memory_trigger_digest},
    {"memory_write_page", kTask, kMemoryRuntimeEmbedderAndWriteQueue, "payload:{WritePagePayload|vault:text,slug:text,frontmatter:json,body:text}", nullptr, memory_write_page},
    {"probe_embedding_dim", kTask, kMemoryRuntimeEmbedderAndWriteQueue, "providerId:text modelId:text", nullptr, probe_embedding_dim},
    {"reindex_embeddings", kTask, kMemoryRuntimeEmbedderAndWriteQueue, "", nullptr, reindex_embeddings},
    // memory vault
    {"memory_read_page", kTask, kMemoryVault, "vault:text slug:text", nullptr, memory_read_page},
    // memory background jobs
    {"is_local_timeline_recap_available", kInline, kMemoryBackgroundJobs, "", is_local_timeline_recap_available},
    {"set_timeline_recap_mode", kTask, kMemoryBackgroundJobs, "mode:(cloud|local|off) ?cloudTarget:text", nullptr, set_timeline_recap_mode},
    {"trigger_timeline_recap", kTask, kMemoryBackgroundJobs, "", nullptr, trigger_timeline_recap},
    // sign-in flows and account session
    {"cancel_oauth", kTask, kSignInFlowsAndAccountSession, "state:text", nullptr, cancel_oauth},
    {"chatgpt_await_login", kTask, kSignInFlowsAndAccountSession, "", nullptr, chatgpt_await_login},
    {"chatgpt_start_login", kTask, kSignInFlowsAndAccountSession, "", nullptr, chatgpt_start_login},
    {"clear_auth_token", kTask, kSignInFlowsAndAccountSession, "", nullptr, clear_auth_token},
    {"complete_oauth_sign_in", kTask, kSignInFlowsAndAccountSession, "state:text provider:(google|microsoft)", nullptr, complete_oauth_sign_in},
    {"get_auth_session", kTask, kSignInFlowsAndAccountSession, "", nullptr, get_auth_session},
    {"has_oauth_callback", kTask, kSignInFlowsAndAccountSession, "", nullptr, has_oauth_callback},
    {"reset_credential_storage", kTask, kSignInFlowsAndAccountSession, "", nullptr, reset_credential_storage},
    {"start_oauth", kTask, kSignInFlowsAndAccountSession, "provider:(google|microsoft)", nullptr, start_oauth},
    {"take_oauth_callback", kTask, kSignInFlowsAndAccountSession, "", nullptr, take_oauth_callback},
    // chat attachments and titles
    {"attachment_audio_supported", kTask, kChatAttachmentsAndTitles, "", nullptr, attachment_audio_supported},
    {"chat_generate_title", kTask, kChatAttachmentsAndTitles, "threadId:text ?model:json text:text attachmentNames:[text] deferLocal:bool", nullptr, chat_generate_title},
    {"delete_thread_attachments", kTask, kChatAttachmentsAndTitles, "threadId:text", nullptr, delete_thread_attachments},
    {"extract_attachment_text", kTask, kChatAttachmentsAndTitles, "filename:text bytes:[u8]", nullptr, extract_attachment_text},
    {"read_file", kTask, kChatAttachmentsAndTitles, "path:text", nullptr, read_file},
    {"save_attachment", kTask, kChatAttachmentsAndTitles, "", nullptr, save_attachment},
    {"transcribe_attachment_audio", kTask, kChatAttachmentsAndTitles, "bytes:[u8]", nullptr, transcribe_attachment_audio},
    // app database commands
    {"artifact_working_path", kTask, kAppDatabase, "threadId:text relPath:text", nullptr, artifact_working_path},
    {"automation_approve_run", kTask, kAppDatabase, "runId:i64", nullptr, automation_approve_run},
    {"automation_cancel_run", kTask, kAppDatabase, "runId:i64", nullptr, automation_cancel_run},
    {"automations_list_runs", kTask, kAppDatabase, "?taskId:text ?limit:u32", nullptr, automations_list_runs},
    {"chat_list_artifacts", kTask, kAppDatabase, "threadId:text", nullptr, chat_list_artifacts},
    {"chat_load_all", kTask, kAppDatabase, "", nullptr, chat_load_all},
    {"chat_load_messages", kTask, kAppDatabase, "threadId:text", nullptr, chat_load_messages},
    {"chat_mark_read", kTask, kAppDatabase, "threadId:text revision:i64", nullptr, chat_mark_read},
    {"chat_save_messages", kTask, kAppDatabase, "threadId:text messages:json ?contentChanged:bool", nullptr, chat_save_messages},
    {"chat_set_active_thread", kTask, kAppDatabase, "?threadId:text", nullptr, chat_set_active_thread},
    {"chat_set_pending_turn", kTask, kAppDatabase, "threadId:text pending:bool", nullptr, chat_set_pending_turn},
    {"chat_set_thread_error", kTask, kAppDatabase, "threadId:text ?error:text", nullptr, chat_set_thread_error},
    {"chat_upsert_thread", kTask, kAppDatabase, "id:text agentId:text title:text model:json createdAt:i64 lastMessageAt:i64 pinned:bool ?accessLevel:text ?workspacePath:text ?approvalModeId:text", nullptr, chat_upsert_thread},
    {"ensure_workflow_automation", kTask, kAppDatabase, "name:text", nullptr, ensure_workflow_automation},
    {"import_artifact", kTask, kAppDatabase, "threadId:text srcPath:text artifactId:text kind:text title:text ?language:text ?sourceMessageId:text", nullptr, import_artifact},
    {"read_artifact_blob", kTask, kAppDatabase, "threadId:text relPath:text commitSha:text", nullptr, read_artifact_blob},
    {"save_artifact_edit", kTask, kAppDatabase, "threadId:text artifactId:text relPath:text content:text kind:text title:text ?language:text", nullptr, save_artifact_edit},
    {"scheduled_acknowledge_examples", kTask, kAppDatabase, "exampleIds:[text]", nullptr, scheduled_acknowledge_examples},
    {"scheduled_create", kTask, kAppDatabase, "input:{ScheduledTaskInput|?title:text,prompt:text,repeat:text,?atMinutes:i64,?daysOfWeek:text,?cron:text,timezone:text,delivery:text,notify:bool,?~workflowName:text,*~executionPolicy:text}", nullptr, scheduled_create},
    {"scheduled_delete", kTask, kAppDatabase, "id:text", nullptr, scheduled_delete},
    {"scheduled_dismiss_attention", kTask, kAppDatabase, "taskId:text failedAt:i64", nullptr, scheduled_dismiss_attention},
    {"scheduled_get", kTask, kAppDatabase, "id:text", nullptr, scheduled_get},
    {"scheduled_list", kTask, kAppDatabase, "", nullptr, scheduled_list},
    {"scheduled_list_activity", kTask, kAppDatabase, "", nullptr, scheduled_list_activity},
    {"scheduled_list_runs", kTask, kAppDatabase, "taskId:text ?limit:u32 ?beforeId:i64", nullptr, scheduled_list_runs},
    {"scheduled_pending_examples", kTask, kAppDatabase, "", nullptr, scheduled_pending_examples},
    {"scheduled_preview", kTask, kAppDatabase, "input:{SchedulePreviewInput|repeat:text,?atMinutes:i64,?daysOfWeek:text,?cron:text,timezone:text}", nullptr, scheduled_preview},
    {"scheduled_seed_examples", kTask, kAppDatabase, "language:text timezone:text", nullptr, scheduled_seed_examples},
    {"scheduled_set_enabled", kTask, kAppDatabase, "id:text enabled:bool", nullptr, scheduled_set_enabled},
    {"scheduled_update", kTask, kAppDatabase, "id:text input:{ScheduledTaskInput|?title:text,prompt:text,repeat:text,?atMinutes:i64,?daysOfWeek:text,?cron:text,timezone:text,delivery:text,notify:bool,?~workflowName:text,*~executionPolicy:text}", nullptr, scheduled_update},
    // status probes, cells and support errors
    {"get_system_status", kTask, kStatusProbesCellsAndSupportErrors, "", nullptr, get_system_status},
    {"request_cua_permission", kTask, kStatusProbesCellsAndSupportErrors, "permission:text", nullptr, request_cua_permission},
    // skills and custom MCP servers
    {"analyze_skill_import", kTask, kSkillsAndCustomMcpServers, "sourcePath:text", nullptr, analyze_skill_import},
    {"delete_custom_mcp_server", kTask, kSkillsAndCustomMcpServers, "name:text", nullptr, delete_custom_mcp_server},
    {"import_skill_from_path", kTask, kSkillsAndCustomMcpServers, "sourcePath:text name:text", nullptr, import_skill_from_path},
    {"install_skill", kTask, kSkillsAndCustomMcpServers, "source:text itemUrl:text name:text", nullptr, install_skill},
    {"list_custom_mcp_servers", kTask, kSkillsAndCustomMcpServers, "", nullptr, list_custom_mcp_servers},
    {"list_github_tree", kTask, kSkillsAndCustomMcpServers, "owner:text repo:text branch:text", nullptr, list_github_tree},
    {"list_skill_files", kTask, kSkillsAndCustomMcpServers, "skillName:text", nullptr, list_skill_files},
    {"list_skills", kTask, kSkillsAndCustomMcpServers, "", nullptr, list_skills},
    {"open_skill_folder", kTask, kSkillsAndCustomMcpServers, "skillName:text", nullptr, open_skill_folder},
    {"read_github_skill_file", kTask, kSkillsAndCustomMcpServers, "itemUrl:text filePath:text", nullptr, read_github_skill_file},
    {"read_skill_file", kTask, kSkillsAndCustomMcpServers, "skillName:text filePath:text", nullptr, read_skill_file},
    {"remove_skill", kTask, kSkillsAndCustomMcpServers, "skillName:text", nullptr, remove_skill},
    {"test_custom_mcp_server", kTask, kSkillsAndCustomMcpServers, "server:{CustomMcpServer}", nullptr, test_custom_mcp_server},
    {"upsert_custom_mcp_server", kTask, kSkillsAndCustomMcpServers, "server:{CustomMcpServer} ?previousName:text", nullptr, upsert_custom_mcp_server},
    // computer-use broker and model harness
    {"set_computer_use_enabled", kTask, kComputerUseBrokerAndModelHarness, "enabled:bool", nullptr, set_computer_use_enabled},
    // live computer-use actions
    {"stop_computer_use_overlay", kTask, kLiveComputerUseActions, "", nullptr, stop_computer_use_overlay},
    // workflow recorder and recording drafts
    {"discard_recording_draft", kTask, kWorkflowRecorderAndRecordingDrafts, "id:text", nullptr, discard_recording_draft},
    {"save_recording_draft", kTask, kWorkflowRecorderAndRecordingDrafts, "id:text revision:u64 ?title:text", nullptr, save_recording_draft},
    {"start_recording", kTask, kWorkflowRecorderAndRecordingDrafts, "?goal:text ?actionsOnly:bool", nullptr, start_recording},
    {"stop_recording", kTask, kWorkflowRecorderAndRecordingDrafts, "?source:text", nullptr, stop_recording},
    {"synthesize_recording_draft", kTask, kWorkflowRecorderAndRecordingDrafts, "id:text revision:u64", nullptr, synthesize_recording_draft},
    {"update_recording_draft", kTask, kWorkflowRecorderAndRecordingDrafts, "id:text revision:u64 goal:text details:text", nullptr, update_recording_draft},
    // workflow library and commands
    {"delete_workflow", kTask, kWorkflowLibrary, "name:text", nullptr, delete_workflow},
    {"replay_workflow", kTask, kWorkflowLibrary, "name:text context:text ?reasoning:text", nullptr, replay_workflow},
    {"resynthesize_workflow", kTask, kWorkflowLibrary, "name:text", nullptr, resynthesize_workflow},
    {"set_workflow_title", kTask, kWorkflowLibrary, "name:text title:text", nullptr, set_workflow_title},
    {"synth_skip", kTask, kWorkflowLibrary, "", nullptr, synth_skip},
    {"synth_use_one_shot", kTask, kWorkflowLibrary, "", nullptr, synth_use_one_shot},
    // browser channel hub
    {"web_channel_register", kTask, kBrowserChannelHub, "", nullptr, web_channel_register},
    {"web_channel_status", kTask, kBrowserChannelHub, "", nullptr, web_channel_status},
    // channel conversation workers
    {"cancel_channel_turn", kTask, kChannelConversationWorkers, "turnId:text", nullptr, cancel_channel_turn},
    {"channel_attachment_storage", kTask, kChannelConversationWorkers, "conversationId:text", nullptr, channel_attachment_storage},
    {"channel_list_conversations", kTask, kChannelConversationWorkers, "", nullptr, channel_list_conversations},
    {"channel_load_conversation", kTask, kChannelConversationWorkers, "conversationId:text ?beforeSeq:i64 ?limit:u64", nullptr, channel_load_conversation},
    {"channel_mark_read", kTask, kChannelConversationWorkers, "conversationId:text revision:i64", nullptr, channel_mark_read},
    {"clear_channel_attachments", kTask, kChannelConversationWorkers, "conversationId:text", nullptr, clear_channel_attachments},
    {"resolve_channel_delivery", kTask, kChannelConversationWorkers, "deliveryId:text resolution:text", nullptr, resolve_channel_delivery},
    {"retry_channel_attachment_cleanup", kTask, kChannelConversationWorkers, "", nullptr, retry_channel_attachment_cleanup},
    {"retry_channel_delivery", kTask, kChannelConversationWorkers, "deliveryId:text", nullptr, retry_channel_delivery},
    {"submit_channel_message", kTask, kChannelConversationWorkers, "conversationId:text requestId:text text:text ?acknowledgeMirroring:bool", nullptr, submit_channel_message},
    // whatsApp channel
    {"read_whatsapp_config", kTask, kWhatsappChannel, "", nullptr, read_whatsapp_config},
    {"unlink_whatsapp", kTask, kWhatsappChannel, "", nullptr, unlink_whatsapp},
    {"write_whatsapp_config", kTask, kWhatsappChannel, "mode:text allowed:[text]", nullptr, write_whatsapp_config},
    // bot messaging channels
    {"check_channel_integrations_status", kTask, kBotMessagingChannels, "", nullptr, check_channel_integrations_status},
    {"check_imessage_access", kTask, kBotMessagingChannels, "", nullptr, check_imessage_access},
    {"read_telegram_config", kTask, kBotMessagingChannels, "", nullptr, read_telegram_config},
    {"send_telegram_connected_notice", kTask, kBotMessagingChannels, "botToken:text chatId:text", nullptr, send_telegram_connected_notice},
    {"verify_discord", kTask, kBotMessagingChannels, "botToken:text", nullptr, verify_discord},
    {"verify_slack", kTask, kBotMessagingChannels, "botToken:text appToken:text", nullptr, verify_slack},
    {"verify_telegram", kTask, kBotMessagingChannels, "botToken:text chatId:text", nullptr, verify_telegram},
    {"write_discord_config", kTask, kBotMessagingChannels, "botToken:text allowedUserId:text", nullptr, write_discord_config},
    {"write_imessage_config", kTask, kBotMessagingChannels, "handles:[text]", nullptr, write_imessage_config},
    {"write_slack_config", kTask, kBotMessagingChannels, "botToken:text appToken:text allowedUserId:text", nullptr, write_slack_config},
    {"write_telegram_config", kTask, kBotMessagingChannels, "botToken:text chatId:text", nullptr, write_telegram_config},
    // timeline database
    {"get_timeline_data_status", kTask, kTimelineDatabase, "", nullptr, get_timeline_data_status},
    {"recall_activities", kTask, kTimelineDatabase, "start:text end:text", nullptr, recall_activities},
    {"recall_activity_frame", kTask, kTimelineDatabase, "id:i64", nullptr, recall_activity_frame},
    {"recall_apps", kTask, kTimelineDatabase, "?limit:u64", nullptr, recall_apps},
    {"recall_audio_near", kTask, kTimelineDatabase, "timestamp:text", nullptr, recall_audio_near},
    {"recall_frame_coverage", kTask, kTimelineDatabase, "startTs:text endTs:text numBuckets:u32", nullptr,
     recall_frame_coverage},
    {"recall_rename_activity", kTask, kTimelineDatabase, "id:i64 title:text", nullptr, recall_rename_activity},
    {"recall_screenshot", kTask, kTimelineDatabase, "id:i64", nullptr, recall_screenshot},
    {"recall_search", kTask, kTimelineDatabase, "query:text ?limit:u64 ?order:(time|relevance) ?apps:[text] ?start:text ?end:text",
     nullptr, recall_search},
    {"recall_timeline", kTask, kTimelineDatabase, "?limit:u64 ?around:text", nullptr, recall_timeline},
    {"recall_timeline_range", kTask, kTimelineDatabase, "start:text end:text ?limit:u64", nullptr,
     recall_timeline_range},
    {"recall_waveform_peaks", kTask, kTimelineDatabase, "startTs:text endTs:text numBuckets:u32", nullptr,
     recall_waveform_peaks},
    // time machine capture and meetings
    {"recall_app_icon", kTask, kTimeMachineCaptureAndMeetings, "name:text", nullptr, recall_app_icon},
    {"recall_meeting_transcript", kTask, kTimeMachineCaptureAndMeetings, "meetingId:i64", nullptr,
     recall_meeting_transcript},
    {"recall_meetings", kTask, kTimeMachineCaptureAndMeetings, "?limit:u64", nullptr, recall_meetings},
    // time machine activities and export
    {"get_activity_summary_status", kTask, kTimeMachineActivitiesAndExport, "", nullptr, get_activity_summary_status},
    {"preview_timeline_export", kTask, kTimeMachineActivitiesAndExport, kExportRangeArgs, nullptr, preview_timeline_export},
    {"reveal_timeline_export", kTask, kTimeMachineActivitiesAndExport, "", nullptr, reveal_timeline_export},
    {"set_activity_summaries_enabled", kTask, kTimeMachineActivitiesAndExport, "enabled:bool", nullptr, set_activity_summaries_enabled},
    {"start_timeline_export", kTask, kTimeMachineActivitiesAndExport, kExportRangeArgs, nullptr, start_timeline_export},
    // google account, tokens and commands
    {"check_all_google_status", kTask, kGoogleAccountAndTokens, "?refresh:bool", nullptr, check_all_google_status},
    {"check_google_service_status", kTask, kGoogleAccountAndTokens, "service:text", nullptr, check_google_service_status},
    {"connect_google", kTask, kGoogleAccountAndTokens, "service:text", nullptr, connect_google},
    {"disconnect_google", kTask, kGoogleAccountAndTokens, "service:text", nullptr, disconnect_google},
    // managed integration service
    {"cancel_integration_attempt", kTask, kManagedIntegrationService, "attemptId:text", nullptr,
     cancel_integration_attempt},
    {"disconnect_integration", kTask, kManagedIntegrationService, "connectionId:text", nullptr, disconnect_integration},
    {"forget_integration", kTask, kManagedIntegrationService, "connectionId:text", nullptr, forget_integration},
    {"get_active_integration_attempt", kTask, kManagedIntegrationService, "providerId:text", nullptr,
     get_active_integration_attempt},
    {"get_integration_attempt", kTask, kManagedIntegrationService, "attemptId:text", nullptr, get_integration_attempt},
    {"inspect_integration_tools", kTask, kManagedIntegrationService, "connectionId:text", nullptr,
     inspect_integration_tools},
    {"list_integration_connections", kTask, kManagedIntegrationService, "", nullptr, list_integration_connections},
    {"start_integration_connection", kTask, kManagedIntegrationService,
     "input:{StartInput|provider_id:text,auth_method:text,access_mode:text,?region:text,?api_key:text,?connection_id:text}",
     nullptr,
     start_integration_connection},
    // radar cache store and queries
    {"radar_list_events", kTask, kRadarCacheStoreAndQueries, "?from:i64 ?to:i64 ?query:text", nullptr, radar_list_events},
    // radar mail and calendar sync
    {"radar_get_thread", kTask, kRadarMailAndCalendarSync, "threadId:text", nullptr, radar_get_thread},
    {"radar_list_threads", kTask, kRadarMailAndCalendarSync, "?query:text ?before:text ?limit:u32 ?unreadOnly:bool ?hideListMail:bool", nullptr, radar_list_threads},
    {"radar_status", kTask, kRadarMailAndCalendarSync, "", nullptr, radar_status},
    // radar workspace and external tasks
    {"radar_external_complete", kTask, kRadarWorkspaceAndExternalTasks, "id:text done:bool ?sourceStatus:text ?analyticsSurface:text", nullptr, radar_external_complete},
    {"radar_external_help_context", kTask, kRadarWorkspaceAndExternalTasks, "id:text", nullptr, radar_external_help_context},
    {"radar_external_remove", kTask, kRadarWorkspaceAndExternalTasks, "id:text ?analyticsSurface:text", nullptr, radar_external_remove},
    {"radar_linear_statuses", kTask, kRadarWorkspaceAndExternalTasks, "id:text", nullptr, radar_linear_statuses},
    {"radar_sources_sync", kTask, kRadarWorkspaceAndExternalTasks, "", nullptr, radar_sources_sync},
    {"radar_workspace_load", kTask, kRadarWorkspaceAndExternalTasks, "", nullptr, radar_workspace_load},
    {"radar_workspace_save", kTask, kRadarWorkspaceAndExternalTasks, "config:json expectedRevision:u64 ?analyticsSurface:text ?automatic:bool", nullptr, radar_workspace_save},
    // radar to-do extraction and learning
    {"radar_sync_now", kTask, kRadarToDoExtractionAndLearning, "", nullptr, radar_sync_now},
    // radar to-do store and commands
    {"radar_create_todo", kTask, kRadarToDoStore, "title:text ?dueAt:i64", nullptr, radar_create_todo},
    {"radar_list_todos", kTask, kRadarToDoStore, "?statuses:[text] ?limit:u32", nullptr, radar_list_todos},
    {"radar_todos_check_snapshot", kTask, kRadarToDoStore, "?previous:{RadarCheckSnapshot|ids:[text],gmailEpoch:u64,calendarEpoch:u64}", nullptr, radar_todos_check_snapshot},
    {"radar_todos_correct_feedback", kTask, kRadarToDoStore, "correction:{RadarFeedbackCorrection|id:i64,revision:i64,feedback:text,gmailEpoch:u64,calendarEpoch:u64}", nullptr, radar_todos_correct_feedback},
    {"radar_todos_extract_now", kTask, kRadarToDoStore, "", nullptr, radar_todos_extract_now},
    {"radar_todos_get_preferences", kTask, kRadarToDoStore, "", nullptr, radar_todos_get_preferences},
    {"radar_todos_get_settings", kTask, kRadarToDoStore, "", nullptr, radar_todos_get_settings},
    {"radar_todos_review_history", kTask, kRadarToDoStore, "days:u32 includeAccepted:bool search:text ?cursor:{RadarFeedbackCursor|at:i64,id:i64}", nullptr, radar_todos_review_history},
    {"radar_todos_undo_sender_mute", kTask, kRadarToDoStore, "feedbackId:i64", nullptr, radar_todos_undo_sender_mute},
    {"radar_todos_update_preference", kTask, kRadarToDoStore, "senderEmail:text ?mode:text ?previousEmail:text gmailEpoch:u64 calendarEpoch:u64", nullptr, radar_todos_update_preference},
    {"radar_triage_todo", kTask, kRadarToDoStore, "id:text action:text ?reason:text ?snoozeUntil:i64 ?title:text ?dueAt:i64 ?clearDue:bool", nullptr, radar_triage_todo},
    {"radar_update_todo", kTask, kRadarToDoStore, "id:text ?title:text ?dueAt:i64 ?clearDue:bool ?dueAllDay:bool", nullptr, radar_update_todo},
    // automations
    {"chat_delete_thread", kTask, kAutomations, "threadId:text", nullptr, chat_delete_thread},
    {"scheduled_run_now", kTask, kAutomations, "id:text", nullptr, scheduled_run_now},
    // product analytics
    {"analytics_begin_onboarding", kTask, kProductAnalytics, "", nullptr, analytics_begin_onboarding_body},
    {"analytics_capture", kTask, kProductAnalytics, "request:{=CaptureRequest|event:text,?occurredAtMs:u64,?onboardingRunId:text,*properties:<json>} ?consentEpoch:u64", nullptr, analytics_capture},
    {"analytics_set_enabled", kTask, kProductAnalytics, "enabled:bool", nullptr, analytics_set_enabled_body},
    // account, feedback and UI locale
    {"feedback_collect_diagnostics", kTask, kAccountFeedbackAndUiLocale, "", nullptr, feedback_collect_diagnostics},
    {"feedback_submit", kTask, kAccountFeedbackAndUiLocale, "report:{FeedbackReport} ?errorId:uuid ?threadId:text", nullptr, feedback_submit},
};

}  // namespace

std::span<const CommandSpec> command_table() { return kCommands; }

}  // namespace tavrin::app::commands

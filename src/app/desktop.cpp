#include "app/desktop.hpp"

#include "accounts/ui_locale.hpp"
#include "app/recording.hpp"
#include "cua/recording_draft/store.hpp"

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>

#include <pthread.h>

#include <nlohmann/json.hpp>

#include "analytics/hand_over.hpp"
#include "chat/artifact_preview.hpp"
#include "app/timeline_export.hpp"
#include "app/capture_pause.hpp"
#include "capture/timeline_capture.hpp"
#include "database/recall/timeline_db.hpp"
#include "memory/recall/activity_status.hpp"
#include "memory/recall/waveform.hpp"
#include "app/app_config.hpp"
#include "app/commands/dispatch.hpp"
#include "app/google_services.hpp"
#include "integrations/managed/service.hpp"
#include "integrations/protected_flow.hpp"
#include "app/app_log.hpp"
#include "app/computer_use.hpp"
#include "cua/computer/broker_tools.hpp"
#include "app/diag.hpp"
#include "app/quit.hpp"
#include "app/replay_services.hpp"
#include "app/setup.hpp"
#include "app/single_instance.hpp"
#include "app/timings.hpp"
#include "app/tray.hpp"
#include "platform/heap_return.hpp"
#include "platform/known_folders.hpp"
#include "cua/runs/replay_queue.hpp"
#include "cua/workflows.hpp"
#include "app/update_transport.hpp"
#include "app/window_zoom.hpp"
#include "codex/harness_state.hpp"
#include "core/global_runtime.hpp"
#include "core/crypto.hpp"
#include "core/owned_threads.hpp"
#include "core/runtime.hpp"
#include "core/runtime_stop.hpp"
#include "cua/broker.hpp"
#include "cua/bundle/pending_imports.hpp"
#include "cua/presentation/app_host.hpp"
#include "cua/library/workflow_folders.hpp"
#include "cua/startup.hpp"
#include "cua/web/hub.hpp"
#include "database/init.hpp"
#include "database/storage/device_file_key.hpp"
#include "mcp/client/managed_provider.hpp"
#include "mcp/tool_env.hpp"
#include "model_supervisor/timings.hpp"
#include "models/asr/dictation.hpp"
#include "models/asr/speech_state.hpp"
#include "models/install/install_state.hpp"
#include "models/install/progress.hpp"
#include "models/local_endpoint.hpp"
#include "models/providers/provider_urls.hpp"
#include "models/providers/registry.hpp"
#include "models/routing/backends/cloud_backend.hpp"
#include "models/routing/completion.hpp"
#include "models/routing/mod.hpp"
#include "models/routing/relay_timings.hpp"
#include "platform/app_icon.hpp"
#include "platform/framework/plugins.hpp"
#include "platform/framework/status_notifier.hpp"
#include "platform/notifications.hpp"
#include "platform/process.hpp"
#include "platform/process_tree.hpp"
#include "platform/tree_containment.hpp"
#include "status_cells/cells.hpp"

namespace tavrin::app {
namespace fw = platform::framework;
namespace {

constexpr std::size_t kContextStackBytes = std::size_t{8} << 20;

fw::AppConfig generate_context(const std::optional<std::string>& preview_origin) {
  fw::AppConfig config;
  config.product_name = kProductName;
  config.version = kAppVersion;
  config.identifier = kAppIdentifier;
  fw::WindowConfig main;
  main.label = std::string(kMainWindowLabel);
  main.title = "Tavrin";
  main.size = {1100, 700};
  main.min_size = fw::LogicalSize{800, 600};
  main.visible = false;
  main.drag_drop = false;
  main.zoom_hotkeys = false;
  config.windows.push_back(main);
  std::vector<std::string> maker_addresses;
  if (auto api = models::providers::maker_api_base()) maker_addresses.push_back(*api);
  if (const char* web = std::getenv("TAVRIN_WEB_BASE_URL"); web != nullptr) maker_addresses.emplace_back(web);
  config.content_security_policy = content_security_policy(preview_origin, https_origins_of(maker_addresses));
  return config;
}

// The generated context is built on a thread with an 8 MiB stack, as the main thread waits.
fw::AppConfig generate_context_on_large_stack(std::optional<std::string> preview_origin) {
  struct Job {
    std::optional<std::string> preview_origin;
    std::optional<fw::AppConfig> config;
    std::string error;
  } job{std::move(preview_origin), std::nullopt, {}};
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, kContextStackBytes);
  pthread_t thread;
  auto body = [](void* arg) -> void* {
    auto* j = static_cast<Job*>(arg);
    try {
      j->config = generate_context(j->preview_origin);
    } catch (const std::exception& e) {
      j->error = e.what();
    }
    return nullptr;
  };
  const int created = pthread_create(&thread, &attr, body, &job);
  pthread_attr_destroy(&attr);
  if (created != 0) {
    stderr_line("unable to create thread with 8MiB stack");
    std::abort();
  }
  pthread_join(thread, nullptr);
  if (!job.config) {
    stderr_line("failed to create the generated application context: " + job.error);
    std::exit(101);
  }
  return std::move(*job.config);
}

}  // namespace

std::string content_security_policy(const std::optional<std::string>& preview_origin,
                                    const std::vector<std::string>& maker_origins) {
  std::string connect_src = "connect-src 'self' ipc: http://ipc.localhost http://127.0.0.1:* http://localhost:*";
  for (const std::string& origin : maker_origins) connect_src += " " + origin;
  std::string frame_src = "frame-src 'self' blob:";
  if (preview_origin) frame_src += " " + *preview_origin;
  return "default-src 'self'; " + connect_src +
         "; img-src 'self' data: blob:; media-src 'self' blob:; style-src 'self' 'unsafe-inline'; "
         "font-src 'self' data:; " +
         frame_src;
}

std::vector<std::string> https_origins_of(const std::vector<std::string>& addresses) {
  std::vector<std::string> origins;
  for (const std::string& url : addresses) {
    constexpr std::string_view kScheme = "https://";
    if (!url.starts_with(kScheme)) continue;
    const std::size_t end = url.find_first_of("/?#", kScheme.size());
    std::string origin = url.substr(0, end);
    // A source list is split at white space and ';' ends the directive: such an address is no origin.
    if (origin.size() == kScheme.size() || origin.find_first_of(" \t\r\n;,'") != std::string::npos) continue;
    if (std::find(origins.begin(), origins.end(), origin) == origins.end()) origins.push_back(std::move(origin));
  }
  return origins;
}

namespace {

// What the process sets up before anything else: signals, the crypto library, the database engine and the
// child-process containment. Returns the application's analytics sink: what the emitters raise before the
// analytics state runs waits in it.
std::shared_ptr<analytics::AnalyticsHandOver> prepare_desktop_process() {
  // A write to a child's pipe after the child died (the agent runtime, a model server) must fail with
  // EPIPE for its writer, not end the whole program. Children get the default back when they start.
  ::signal(SIGPIPE, SIG_IGN);
  // The TLS and crypto library sets itself up on the thread of its first use; the main thread lives as
  // long as the process, so its state is torn down in order at exit.
  (void)random_bytes(1);
  drop_records_until_file_logging();

  // The SQLite engine and its extensions come first: nothing may open a database before.
  if (auto engine = database::initialize_sqlite(); !engine) {
    stderr_line("[app-db] database engine start-up: " + engine.error().what());
  }
  auto analytics_sink = std::make_shared<analytics::AnalyticsHandOver>();
  analytics::install_storage_encryption_events(*database::storage::user_device_file_key().outcomes(), analytics_sink);

  if (auto job = platform::install_app_job()) {
    status::record_status_ok("job-object");
  } else {
    status::record_status_error("job-object", job.error());
    stderr_line("[platform] child-process containment failed, dirty exits will leave orphan processes (" +
                std::string(platform::containment_summary(platform::ContainmentMechanism::process_groups)) +
                "): " + job.error().what());
  }
  return analytics_sink;
}

// The Google account and API tools, the managed integrations and the protected actions' approvals.
void manage_integrations(fw::AppBuilder& builder, const TimingOverrides& timings,
                         const database::app::AppDatabaseSource& app_database,
                         const std::shared_ptr<accounts::UiLocale>& ui_locale,
                         const std::shared_ptr<ExtraCaFiles>& ca_files) {
  // The Google sign-ins and token store of this account, and the Google API tools over them.
  auto google_account = make_program_google_account_services(app_database, ca_files);
  builder.manage(google_account);
  // The process's Discovery documents, shared by the agent's Google tools and the Radar sync.
  auto discovery_registry = std::make_shared<integrations::google::DiscoveryRegistry>();
  builder.manage(discovery_registry);
  builder.manage(mcp::make_google_stack(make_program_google_api_services(google_account, ca_files, discovery_registry)));
  // The managed integrations: provider listing, connection starts and their sign-in attempts.
  auto managed_services = integrations::managed::program_managed_services(timings, app_database, ca_files);
  managed_services.connect =
      integrations::managed::provider_connector(mcp::client::open_mcp_provider_session, managed_services.trust,
                                                managed_services.timings.client, managed_services.clock);
  managed_services.translate = [ui_locale](std::string_view english) {
    return accounts::translate_for_locale(ui_locale->effective(), english);
  };
  builder.manage(std::make_shared<integrations::managed::ManagedIntegrationService>(std::move(managed_services)));
  // The protected actions' approvals waiting for the user's answer in the chat.
  builder.manage(std::make_shared<integrations::PendingApprovals>());
}

// The update feed's origin and the desktop's plugins, the single-instance one first; the tray and the
// desktop notifier.
void add_desktop_plugins(fw::AppBuilder& builder) {
  // The update feed's origin, read from the environment once.
  auto update_options = std::make_shared<UpdateCheckOptions>(update_check_options_from_environment());
  builder.manage(update_options);
  // First among the plugins: a later start hands its command line over and ends before anything else
  // of the program is set up.
  builder.plugin(register_single_instance_plugin())
      .plugin(fw::deep_link_plugin({"ai.tavrin"}))
      .plugin(fw::shell_plugin())
      .plugin(fw::opener_plugin())
      .plugin(fw::dialog_plugin())
      .plugin(fw::updater_plugin(app_updater_config(*update_options)))
      .plugin(fw::process_plugin())
      .plugin(fw::notification_plugin());
  // The tray on the desktop's panel, its icon named in the user's icon theme.
  fw::StatusNotifierOptions tray_options;
  if (auto icons = platform::user_icon_theme_dir()) tray_options.icon_theme_dir = *icons;
  if (auto runtime = platform::ensure_runtime_dir()) tray_options.told_file = *runtime / "tray-told";
  builder.plugin(fw::status_notifier_plugin(std::move(tray_options)));
  // The framework's notifications are a record (what `--ui inspect` lists); the desktop shows them too.
  builder.manage(std::make_shared<platform::DesktopNotifier>());
}

// The Time machine's shared records: the timeline connection, waveforms, capture, pause, export and the
// activity job's status. Answers the capture state, whose recogniser computer use reads the screen with.
std::shared_ptr<capture::CaptureState> manage_time_machine(fw::AppBuilder& builder) {
  // The timeline commands' shared connection, opened on first use.
  builder.manage(std::make_shared<database::recall::SharedTimelineDb>());
  // The waveform envelopes decoded so far, so that redrawing a window reads no chunk twice.
  builder.manage(std::make_shared<memory::recall::WaveformEnvelopeCache>());
  // The Time machine's capture: its switch, event bus, audio status and tasks' shared state.
  auto capture_state = std::make_shared<capture::CaptureState>();
  builder.manage(capture_state);
  // The Time machine's pause, restored from its file by the setup sequence.
  builder.manage(std::make_shared<CapturePauseCell>());
  // The Time machine export's status and job, with the desktop's save dialog and file manager.
  builder.manage(std::make_shared<TimelineExportState>(desktop_export_services(capture_state)));
  // What the activity job last said about itself.
  builder.manage(std::make_shared<memory::recall::ActivitySummaryStatus>());
  return capture_state;
}

// Computer use of this process: its services and agents, the workflow caches, the broker, the overlay and
// the recording draft. The step agent reads the screen with `recognize_text`.
void manage_computer_use(fw::AppBuilder& builder, const TimingOverrides& timings,
                         const models::routing::CompletionRoad& model_road,
                         const std::shared_ptr<OwnedThreads>& app_threads,
                         cua::ocr::ScreenTextRecognizer recognize_text) {
  // Computer use's services of this process: the agents' road to a model and the session's desktop probe.
  auto computer_use = std::make_shared<cua::CuaServices>(cua::real_cua_services(model_road));
  // In-process replays of workflows without workflow.json take the automation agent.
  const cua::replay::ReplayTimings replay_waits = cua::replay::replay_timings(timings);
  computer_use->automation_agent =
      automation_agent_maker(computer_use->harness, computer_use->replay_flags, replay_waits);
  // In-process replays of workflows with a usable workflow.json take the structured runner.
  // Web steps and recordings drive the page through the hub this process runs (set up later, asked at use).
  // Weakly: the state this lands in belongs to the application, and a strong handle would keep it alive.
  const HubOfProcess hub = [weak = std::weak_ptr<fw::detail::AppCore>(builder.handle().core())] {
    const std::shared_ptr<fw::detail::AppCore> core = weak.lock();
    return core ? fw::AppHandle(core).try_state<cua::web::BrowserHub>() : nullptr;
  };
  computer_use->structured_replay = structured_replay_runner(computer_use->harness, computer_use->replay_flags,
                                                             replay_waits, std::move(recognize_text), hub);
  computer_use->read_roots = workflow_read_roots();
  // The workflow the last replay adaptation produced, for saving it as a new workflow.
  auto last_adjusted = std::make_shared<cua::library::LastAdjustedWorkflow>();
  computer_use->publish_adjusted = [last_adjusted](const std::string& name, const cua::ReplayWorkflow& workflow) {
    last_adjusted->set(name, workflow);
  };
  builder.manage(computer_use);
  // The same flags for the tray, the commands and the account switch.
  builder.manage(computer_use->replay_flags);
  // The replays this process runs, for their snapshots and stop requests.
  builder.manage(std::make_shared<cua::InProcessReplayQueue>());
  builder.manage(last_adjusted);
  // The tray's workflow titles, read once per version of each workflow.
  builder.manage(std::make_shared<cua::WorkflowTitleCache>());
  // The library listing's values, read once per version of each workflow.
  builder.manage(std::make_shared<cua::WorkflowSummaryCache>());
  auto broker = cua::new_computer_use_broker_state(app_threads);
  broker->input_desktop = computer_use->input_desktop;
  builder.manage(broker);
  builder.manage(new_computer_use_overlay_state(builder.handle(), broker, app_threads,
                                                cua::presentation::presentation_timings(timings),
                                                std::make_shared<cua::computer::LiveDesktopTools>()));
  builder.manage(std::make_shared<cua::RecordingDraftState>());
  builder.manage(recording_services(computer_use->harness, hub));
}

}  // namespace

[[noreturn]] void run_desktop_app(const TimingOverrides& timings,
                                  std::shared_ptr<database::app::OpenedAppDatabase> database,
                                  std::shared_ptr<models::providers::ProviderStore> providers,
                                  std::shared_ptr<ExtraCaFiles> ca_files,
                                  StartupNotices notices) {
  auto analytics_sink = prepare_desktop_process();

  // Before the framework, so the window's content-security policy may frame the previews' origin.
  // The process's runtime, which the framework then runs the application on, and which the owners made
  // before the framework take as theirs.
  const Executor app_executor = Runtime::global().executor();
  // The heap's free pages go back to the system once a burst of work has calmed down.
  auto heap_return = std::make_shared<platform::HeapReturnPolicy>(real_clock(), platform::HeapReturnSettings{});
  spawn(app_executor, platform::run_heap_return(heap_return), "heap return");
  auto previews = std::make_shared<chat::PreviewDocuments>(chat::start_artifact_preview_server(app_executor));
  std::optional<std::string> preview_origin;
  if (previews->server) preview_origin = *previews->server;

  fw::AppConfig config = generate_context_on_large_stack(std::move(preview_origin));

  fw::AppBuilder builder(std::move(config));
  builder.executor(app_executor);
  // The owner of the threads whose own owner went on one of them: it joins each, the last at the quit.
  auto app_threads = std::make_shared<OwnedThreads>();
  builder.manage(app_threads);
  // Every client the desktop's owners make takes the extra CA file's certificates from here; the process's
  // provider clients are made now, with it, and the local server client (which trusts the local authority alone).
  builder.manage(ca_files);
  models::providers::process_provider_clients(ca_files);
  (void)models::local_http_client();
  const database::app::AppDatabaseSource app_database =
      database::app::app_database_source(std::shared_ptr<const database::app::OpenedAppDatabase>(database));
  builder.manage(std::move(database));
  builder.manage(std::move(analytics_sink));
  builder.manage(std::move(heap_return));
  // The in-process road to a model of every owner made here: the program's registry, usage rows in the
  // app database.
  auto route_services = std::make_shared<models::routing::RouteServices>(ca_files);
  const models::routing::CompletionRoad model_road{
      .providers = providers, .routing = route_services, .usage_database = app_database};
  builder.manage(providers);
  builder.manage(route_services);
  builder.manage(std::make_shared<models::install::InstallState>(ca_files));
  builder.manage(std::make_shared<models::install::RuntimeUpdateRecord>());
  auto speech = std::make_shared<models::asr::SpeechState>();
  builder.manage(speech);
  builder.manage(std::make_shared<models::asr::DictationClips>());
  builder.manage(std::make_shared<StartupNotices>(std::move(notices)));
  builder.manage(previews);
  builder.manage(std::make_shared<WindowZoom>());
  builder.manage(std::make_shared<cua::PendingWorkflowImports>());
  // The agent tools' own state for the interface's invoke_tool calls (one recording at a time).
  builder.manage(std::make_shared<mcp::WorkflowToolState>());
  // The interface language every native text is shown in; start-up reads the stored choice into it.
  auto ui_locale = std::make_shared<accounts::UiLocale>();
  ui_locale->note_fresh_install();
  builder.manage(ui_locale);
  manage_integrations(builder, timings, app_database, ui_locale, ca_files);
  add_desktop_plugins(builder);
  builder.manage(codex::new_empty_harness_state());
  builder.manage(std::make_shared<ProgramTimings>(ProgramTimings{.overrides = timings, .app = app_timings(timings)}));
  models::routing::LocalLaunchOptions launch;
  launch.timings = model_supervisor::supervisor_timings(timings);
  builder.manage(models::routing::new_routing_state(
      std::move(launch),
      std::make_shared<const models::routing::RelayTimings>(
          models::routing::RelayTimings{.cloud = models::routing::backends::cloud_stream_timings(timings)}),
      app_executor, providers, route_services, speech));
  const std::shared_ptr<capture::CaptureState> capture_state = manage_time_machine(builder);
  builder.plugin(fw::autostart_plugin()).plugin(fw::global_shortcut_plugin(cua::presentation::on_global_shortcut));
  // The step agent's screen reading shares the capture's recogniser and the warnings it has told.
  manage_computer_use(builder, timings, model_road, app_threads,
                      capture::screen_text_recognizer(
                          std::shared_ptr<capture::OcrWarnings>(capture_state, &capture_state->ocr_warnings)));

  auto quit = std::make_shared<QuitState>();
  builder.setup(run_setup_sequence).invoke_handler(commands::dispatch_desktop_command).on_window_event(handle_window_event);
  builder.command_catalog(commands::desktop_command_catalog);
  // Ctrl-C, a plain kill and the hang-up of a closed terminal quit as the tray's Exit does, so the bridge file
  // goes with the program and a recording in progress keeps all it took.
  builder.exit_on_signals({SIGINT, SIGTERM, SIGHUP});
  // The desktop program's arguments are a sign-in link or workflow bundles, taken at the start: a restart (a
  // sign-in's, a sign-out's) would take the used link again and import the bundles once more.
  builder.restart_bare();

  auto app = std::move(builder).build();
  if (!app) {
    // Line by line: a start-up refusal's text has paragraphs, which one escaped line would not show as such.
    // One the error box has shown is not said again.
    if (app.error().code() != kStartupErrorShownCode) {
      stderr_lines("error while building the Tavrin application: " + app.error().what());
    }
    std::exit(1);
  }
  const int code = app->run([quit](const fw::AppHandle& handle, fw::RunEvent& event) {
    handle_run_event(handle, event, *quit);
  });
  // The background work ends before the exit handlers free what it may still read: the shared runtime
  // would otherwise be stopped only after them, in the reverse order of first use. Work that outlasts the
  // limit is left to the process's end, and the children go with it.
  const std::chrono::milliseconds limit = app_timings(timings).exit_background_work_limit;
  stop_or_exit([] { end_global_runtime(); }, limit, code, [limit] {
    stderr_line("the exit did not wait for background work still running after " + std::to_string(limit.count()) +
                " ms");
    platform::kill_all_child_groups();
  });
  std::fflush(stdout);
  std::fflush(stderr);
  std::exit(code);
}

}  // namespace tavrin::app

#include "app/setup.hpp"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <optional>

#include <unistd.h>

#include <nlohmann/json.hpp>

#include "accounts/account_startup.hpp"
#include "accounts/credential_owner.hpp"
#include "accounts/ui_locale.hpp"
#include "analytics/analytics.hpp"
#include "analytics/hand_over.hpp"
#include "app/app_config.hpp"
#include "app/app_log.hpp"
#include "app/capture_pause.hpp"
#include "app/diag.hpp"
#include "app/startup_registrations.hpp"
#include "app/timeline_deletion.hpp"
#include "app/timeline_export.hpp"
#include "app/timings.hpp"
#include "app/tray.hpp"
#include "app/window_zoom.hpp"
#include "auth/account_session.hpp"
#include "auth/deep_link.hpp"
#include "auth/personal/logout.hpp"
#include "auth/personal/pending_keys.hpp"
#include "auth/sign_in_settings.hpp"
#include "channels/inbound/mod.hpp"
#include "codex/app_server/process.hpp"
#include "codex/bootstrap.hpp"
#include "codex/custom_mcp_import.hpp"
#include "codex/turn/pending_approvals.hpp"
#include "codex/config.hpp"
#include "codex/install.hpp"
#include "codex/startup.hpp"
#include "codex/state.hpp"
#include "integrations/managed/service.hpp"
#include "local_tls/local_tls.hpp"
#include "mcp/computer_tools.hpp"
#include "mcp_memory/bridge_client.hpp"
#include "capture/audio_status.hpp"
#include "core/block_on.hpp"
#include "core/http_environment.hpp"
#include "core/log.hpp"
#include "core/runtime.hpp"
#include "core/time.hpp"
#include "cua/broker.hpp"
#include "cua/bundle/bundle_export.hpp"
#include "cua/bundle/bundle_import.hpp"
#include "cua/bundle/pending_imports.hpp"
#include "app/computer_use.hpp"
#include "app/integration_bridge.hpp"
#include "cua/web/channel_commands.hpp"
#include "cua/workflows.hpp"
#include "platform/registry.hpp"
#include "database/app/db.hpp"
#include "mcp/child_env.hpp"
#include "memory/infra/runtime.hpp"
#include "memory/radar/todos/effects.hpp"
#include "models/install/mod.hpp"
#include "models/routing/local_runtime.hpp"
#include "models/routing/local_servers.hpp"
#include "models/routing/mod.hpp"
#include "models/routing/server.hpp"
#include "platform/account_context.hpp"
#include "platform/known_folders.hpp"
#include "scheduler/loop.hpp"
#include "scheduler/startup.hpp"
#include "status_cells/cells.hpp"
#include "status/report.hpp"
#include "status/state.hpp"

namespace tavrin::app {

namespace {

// What the agent runtime's launch takes from the rest of the program.
void wire_codex_runtime(const platform::framework::AppHandle& app, codex::CodexRuntimeState& runtime) {
  runtime.services.executor = app.executor();
  runtime.services.router_ca_pem = [] { return local_tls::local_ca_pem(); };
  runtime.services.mcp_child_env = [] { return mcp::mcp_child_env(); };
  {
    // Connection changes of the agent runtime reach product analytics while its state is registered.
    std::lock_guard lock(runtime.reporter_mutex);
    runtime.status_reporter = [app](std::string_view status) {
      auto state = app.try_state<analytics::AnalyticsState>();
      if (!state) return;
      Status sent = analytics::capture_analytics_event(*state, "codex_connection_changed", {{"status", status}});
      if (!sent) stderr_line("codex lifecycle analytics: " + sent.error().what());
    };
  }
  // The pinned runtime installed, then the managed home as the runtime starts with it: our router as the
  // model provider, our own MCP server, the usable saved MCP servers.
  bool managed = false;
  {
    std::lock_guard lock(runtime.launch_mutex);
    managed = runtime.launch.managed;
  }
  runtime.services.prepare = [app, managed]() -> Task<Status> {
    // An app-server named by TAVRIN_CODEX_APP_SERVER needs no install.
    if (managed) {
      Task<Status> installing = codex::install_codex_runtime(app);
      if (Status installed = co_await std::move(installing); !installed) co_return installed;
    }
    Task<Status> bootstrapping = codex::bootstrap_codex_home(app);
    co_return co_await std::move(bootstrapping);
  };
}

// Where the agent home's inputs come from in the desktop program.
codex::CodexHomeSources codex_home_sources(const platform::framework::AppHandle& app) {
  codex::CodexHomeSources sources = codex::default_codex_home_sources(database::app::app_database_source_of(app));
  sources.memory_bridge_port = [app]() -> std::optional<std::uint16_t> {
    if (auto bridge = app.try_state<mcp_memory::MemoryBridge>()) return bridge->port;
    return std::nullopt;
  };
  sources.analytics_event = [sink = analytics::analytics_sink_of(app)](std::string_view event,
                                                                      const nlohmann::json& properties) {
    if (sink) sink->capture(std::string(event), properties);
  };
  sources.routing_port = [] { return models::routing::routing_port(); };
  sources.computer_tool_names = [] { return mcp::computer_tool_names(); };
  sources.computer_use_enabled = [access = codex::registered_computer_use(app)] {
    return codex::computer_use_allowed(access.get());
  };
  return sources;
}

}  // namespace
namespace fs = std::filesystem;
namespace fw = platform::framework;
namespace {

Task<void> recover_exports_task() {
  auto work = [] { recover_exports_at_startup(); };
  co_await run_blocking(std::move(work));
}

void spawn_blocking_export_recovery(const platform::framework::AppHandle& app) {
  spawn(app.executor(), recover_exports_task(), "export recovery");
}

// Runs `task` on the application's runtime and blocks the calling (main) thread until it completes.
template <class T>
T block_on(const fw::AppHandle& app, Task<T> task) {
  return tavrin::block_on(app.executor(), std::move(task), "setup step");
}

bool signed_in() { return platform::current_account_id().has_value(); }

Task<Result<database::app::AppDatabase>> open_account_app_database() {
  auto& keys = database::storage::user_device_file_key();
  return database::app::open_app_database(database::app::app_database_path(), keys,
                                          database::app::start_up_open_options(keys));
}

// A later open after a failed one at start-up; the routing state gets the handle it opened.
Task<Result<database::app::AppDatabase>> reopen_account_app_database(fw::AppHandle app) {
  Result<database::app::AppDatabase> opened = co_await open_account_app_database();
  if (opened) {
    auto routing = co_await app.state<models::routing::SharedRoutingState::element_type>()->lock();
    if (!routing->database) routing->database = opened;
  }
  co_return opened;
}

// The account's app database, opened once for the process and handed out from here: kept with the
// application (whose records made before the open, the program's provider store among them, read it
// there) and given to the routing state. A failed open is kept the same way, for the callers to answer
// with, and opened again when a later use finds it; without an account (the path's error) nothing could
// change before the next launch.
void open_process_app_database(const fw::AppHandle& app) {
  Result<database::app::AppDatabase> opened = block_on(app, open_account_app_database());
  const bool retry = !opened && signed_in();
  app.state<models::routing::SharedRoutingState::element_type>()->lock_blocking()->database = opened;
  auto kept = app.try_state<database::app::OpenedAppDatabase>();
  if (kept) {
    kept->fill(std::move(opened));
  } else {
    kept = std::make_shared<database::app::OpenedAppDatabase>(std::move(opened));
    app.manage(kept);
  }
  if (retry) {
    kept->retry_failed_open(app.executor(), [app] { return reopen_account_app_database(app); });
    // The gateway's start tries the open again and waits for it (the open hands the routing state its handle).
    app.state<models::routing::SharedRoutingState::element_type>()->lock_blocking()->reopen_database =
        [kept] { return kept->database_after_retry(); };
  }
}

// The personal state maintenance of the credential owner: pending sign-outs and leftover sign-in state,
// side by side, each pausing between passes; neither ever ends.
Task<void> recover_personal_session_state() {
  if (!accounts::is_credential_owner(auth::program_auth_services().credential_owner)) co_return;
  auto executor = co_await boost::asio::this_coro::executor;
  const auto pause = auth::program_auth_services().timings.maintenance_pause;
  spawn(executor, auth::personal::recover_pending_sign_in_state(pause), "sign-in recovery");
  co_await auth::personal::complete_pending_sign_outs(pause);
}

Task<void> analytics_heartbeat(fw::AppHandle app, std::chrono::milliseconds period) {
  while (true) {
    co_await sleep_for(period);
    if (auto state = app.try_state<analytics::AnalyticsState>()) {
      analytics::stamp_analytics_activity(*state);
      analytics::record_analytics_heartbeat(*state);
    }
  }
}

Task<void> watch_workflow_sessions_for_tray(fw::AppHandle app) {
  bool recording = workflow_session_active(cua::WorkflowSessionKind::record);
  bool replaying = workflow_session_active(cua::WorkflowSessionKind::replay);
  while (true) {
    co_await sleep_for(std::chrono::seconds(1));
    const bool now_recording = workflow_session_active(cua::WorkflowSessionKind::record);
    const bool now_replaying = workflow_session_active(cua::WorkflowSessionKind::replay);
    if (now_recording == recording && now_replaying == replaying) continue;
    recording = now_recording;
    replaying = now_replaying;
    auto refresh = [app] { refresh_tray_menu(app); };
    (void)app.run_on_main_thread(std::move(refresh));
  }
}

// The hub starts only for a signed-in account; the host is registered in every case. Each failure is one
// line and start-up goes on.
Task<void> start_browser_channel(fw::AppHandle app) {
  if (auto hub = app.try_state<cua::web::BrowserHub>(); hub && signed_in()) {
    if (auto bound = co_await hub->hub_bind(); !bound) {
      stderr_line("cua::web: hub failed to start (extension channel offline): " +
                  cua::web::outermost_message(bound.error()));
    }
  }
  const cua::web::NativeHostServices native_host = cua::web::default_native_host_services();
  // Standard error and the log: a start from the menu or autostart has no terminal to show it.
  if (auto revoked = cua::web::revoked_extensions_line(native_host)) log_line(LogLevel::warn, "cua::web: ", *revoked);
  if (auto registered = cua::web::register_native_host(native_host); !registered) {
    stderr_line("cua::web: native-host registration failed: " + cua::web::outermost_message(registered.error()));
    co_return;
  }
  std::error_code ec;
  if (auto host = cua::web::native_host_path(native_host); host && !fs::exists(*host, ec)) {
    log_line(LogLevel::warn, "cua::web: ",
             "the browser's host program " + host->string() +
                 " is missing, so no browser can connect; build it with scripts/run (or scripts/build tavrin-nmhost)");
  }
}

Task<void> remove_legacy_whisper_files() {
  auto root = platform::app_data_root();
  if (!root) co_return;
  std::error_code ec;
  if (!fs::exists(*root, ec)) co_return;
  const fs::path whisper = *root / "whisper";
  if (fs::exists(whisper, ec)) {
    fs::remove_all(whisper, ec);
    if (ec) stderr_line("[recall] legacy whisper cleanup failed: " + ec.message());
  }
  fs::remove(*root / "cache" / "whisper-bin-x64.zip", ec);
}

// The routing server, the runtime upgrade, then the on-device model servers.
Task<void> start_routing_cold(fw::AppHandle app) {
  co_await models::routing::routing_cold_start(app);
}

Task<void> bootstrap_agent_home(fw::AppHandle app) {
  Status written = co_await codex::bootstrap_codex_home(app);
  if (!written) {
    stderr_line("codex::bootstrap: could not write the Codex config (" + written.error().what() +
                "); chat would reach OpenAI instead of the Tavrin router");
  }
}

Task<void> start_account_services(fw::AppHandle app, bool owner) {
  // A second desktop process of the same user does not own the credentials and must leave the
  // account's services to the first one.
  if (!owner || !signed_in()) co_return;
  spawn(app.executor(), start_routing_cold(app), "routing cold start");
  // The saved servers gain the channels' declared ones before the agent home is written from them.
  auto bootstrap = [app] { return bootstrap_agent_home(app); };
  spawn(app.executor(), codex::run_startup_server_import(database::app::app_database_of(app),
                                                    app.try_state<codex::CodexHostLocks>(), std::move(bootstrap)),
        "custom MCP server import and agent home bootstrap");
  if (auto supervisor = app.try_state<channels::ChannelSupervisor>()) {
    auto supervising = [](std::shared_ptr<channels::ChannelSupervisor> running, fw::AppHandle handle) -> Task<void> {
      co_await running->supervise(std::move(handle));
    };
    spawn(app.executor(), supervising(std::move(supervisor), app), "channel adapter supervisor");
  }
}

}  // namespace

std::vector<std::string> remove_paths(const std::vector<fs::path>& paths) {
  std::vector<std::string> failures;
  for (const fs::path& path : paths) {
    std::error_code ec;
    fs::remove_all(path, ec);
    if (ec) failures.push_back(path.string() + ": " + ec.message());
  }
  return failures;
}

Result<fs::path> timeline_dir() {
  TAVRIN_ASSIGN_OR_RETURN(auto id, platform::current_account_id());
  TAVRIN_ASSIGN_OR_RETURN(auto profile, platform::profile_dir_for_user(id));
  return profile / "timeline";
}

namespace {

// Whether `folder` is `inner` or lies above it.
bool holds_path(const fs::path& folder, const fs::path& inner) {
  auto [end, rest] = std::mismatch(folder.begin(), folder.end(), inner.begin(), inner.end());
  (void)rest;
  return end == folder.end();
}

// The recordings of a `data` link (moved to a larger disk, say) lie where it leads: that folder's own
// entries go, links among them removed as links, never followed. The link and its folder stay, so new
// recordings keep going there. A folder that holds the profile itself is refused, as is one that cannot
// be reached (a disk not mounted): the request then stays for the next start.
Status empty_linked_timeline_data(const fs::path& link, const fs::path& dir) {
  std::error_code ec;
  const fs::path target = fs::canonical(link, ec);
  if (ec) {
    return fail(Error(ec.message()).add_context("reach the Time machine data " + link.string() +
                                                " leads to; it was not removed and is kept for the next launch"));
  }
  if (!fs::is_directory(target, ec)) {
    return fail("the Time machine data " + link.string() + " leads to " + target.string() +
                ", which is not a folder; it was not removed and is kept for the next launch");
  }
  const fs::path own = fs::weakly_canonical(dir, ec);
  bool holds_home = false;
  if (auto home = platform::home_dir()) holds_home = holds_path(target, fs::weakly_canonical(*home, ec));
  if (target == target.root_path() || holds_path(target, own) || holds_home) {
    return fail("the Time machine data " + link.string() + " leads to " + target.string() +
                ", which holds more than the recordings; it was not removed and is kept for the next launch");
  }
  std::vector<fs::path> entries;
  for (fs::directory_iterator it(target, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
    entries.push_back(it->path());
  }
  if (ec) return fail(Error(ec.message()).add_context("list the Time machine data in " + target.string()));
  // Recordings always sit beside their database folder: a link to some other folder (a whole disk, a
  // documents folder) is not emptied on a guess.
  if (!entries.empty() && !fs::is_directory(fs::symlink_status(target / ".db", ec))) {
    return fail("the Time machine data " + link.string() + " leads to " + target.string() +
                ", which holds no Time machine database; it was not removed and is kept for the next launch");
  }
  if (auto failures = remove_paths(entries); !failures.empty()) {
    std::string joined;
    for (const auto& failure : failures) joined += (joined.empty() ? "" : "; ") + failure;
    return fail("remove the Time machine data in " + target.string() + " (kept for the next launch): " + joined);
  }
  return {};
}

}  // namespace

Result<TimelineDeletionOutcome> complete_pending_timeline_deletion(const Clock& clock) {
  TAVRIN_ASSIGN_OR_RETURN(auto dir, timeline_dir());
  const fs::path marker = dir / kTimelineDeletePendingMarker;
  std::error_code ec;
  // Only a marker that can be read asks for the data to go; a dangling link named like it does not.
  const bool requested = fs::exists(fs::status(marker, ec));
  TAVRIN_ASSIGN_OR_RETURN(auto detached, find_detached_timeline_folders(dir));
  if (requested) {
    // Detached folders beside the marker mean an earlier pass detached the data and stopped before it
    // withdrew the request: that data is what was asked to go, so `data` is not detached again.
    const fs::path live = dir / "data";
    const fs::file_status live_status = fs::symlink_status(live, ec);
    if (detached.empty() && fs::is_symlink(live_status)) {
      // Renaming the link would move only the link. The request is withdrawn once the data is gone.
      TAVRIN_RETURN_IF_ERROR(empty_linked_timeline_data(live, dir));
    } else if (detached.empty() && fs::exists(live_status)) {
      const fs::path target = dir / (std::string(kTimelineDetachedPrefix) + std::to_string(::getpid()) + "-" +
                                     std::to_string(std::max<std::int64_t>(now_epoch_ns(clock), 0)));
      fs::rename(live, target, ec);
      if (ec) {
        return fail(Error(ec.message()).add_context("detach Time machine data " + live.string() + " to " +
                                                    target.string()));
      }
      detached.push_back(target);
    }
    fs::remove(marker, ec);
    if (ec) return fail(Error(ec.message()).add_context("remove Time machine deletion marker " + marker.string()));
  }
  auto failures = remove_paths(detached);
  TimelineDeletionOutcome outcome;
  if (!failures.empty()) {
    outcome.kind = TimelineDeletionOutcome::Kind::partly_completed;
    outcome.detached = std::move(detached);
    outcome.failures = std::move(failures);
  } else if (requested || !detached.empty()) {
    outcome.kind = TimelineDeletionOutcome::Kind::completed;
  }
  return outcome;
}

std::string timeline_deletion_log_line(const Result<TimelineDeletionOutcome>& outcome) {
  if (!outcome) return "[recall] failed to complete pending Timeline data deletion: " + outcome.error().what();
  switch (outcome->kind) {
    case TimelineDeletionOutcome::Kind::nothing_pending:
      return {};
    case TimelineDeletionOutcome::Kind::completed:
      return "[recall] completed pending Timeline data deletion";
    case TimelineDeletionOutcome::Kind::partly_completed: {
      std::string joined;
      for (const auto& failure : outcome->failures) {
        if (!joined.empty()) joined += "; ";
        joined += failure;
      }
      // The count is of the folders left for the next start, one per failure text.
      return "[recall] Timeline data was detached, but cleanup of " + std::to_string(outcome->failures.size()) +
             " path(s) will retry next launch: " + joined;
    }
  }
  return {};
}

std::vector<fs::path> workflow_bundle_args(const std::vector<std::string>& args) {
  std::vector<fs::path> bundles;
  for (const std::string& arg : args) {
    std::string ext = fs::path(arg).extension().string();
    std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return std::tolower(c); });
    if (ext == ".tavrinworkflow") bundles.emplace_back(arg);
  }
  return bundles;
}

void import_workflow_bundles(const fw::AppHandle& app, const std::vector<fs::path>& paths) {
  if (paths.empty()) return;
  if (auto shown = reveal_main_window(app); !shown) {
    stderr_line("window: failed to reveal main window: " + shown.error().what());
  }
  auto pending = app.try_state<cua::PendingWorkflowImports>();
  bool any = false;
  for (const fs::path& path : paths) {
    auto imported = cua::import_workflow_bundle(path);
    if (!imported) {
      stderr_line("cua: could not import " + path.string() + ": " + imported.error().what());
      continue;
    }
    if (pending) pending->add(std::move(*imported));
    any = true;
  }
  if (!any) return;
  ignore_error(app.emit("workflow:imported", nullptr), "no listener is no fault");
  refresh_tray_menu(app);
}

void register_workflow_bundle_type() {
  std::error_code ec;
  const fs::path self = fs::read_symlink("/proc/self/exe", ec);
  const platform::FileTypeRegistration type{.mime_type = std::string(cua::kBundleMimeType),
                                            .extension = "tavrinworkflow",
                                            .description = "Tavrin Workflow",
                                            .entry_name = "tavrin-workflow"};
  if (auto registered = platform::register_file_type(type, ec ? fs::path("/proc/self/exe") : self); !registered) {
    stderr_line("[setup] workflow bundles stay unassociated: " + registered.error().what());
  }
}

void act_on_launch_args(const fw::AppHandle& app, const std::vector<std::string>& args) {
  auth::handle_deep_link_args(app, args);
  import_workflow_bundles(app, workflow_bundle_args(args));
}

std::vector<nlohmann::ordered_json> take_pending_workflow_imports(const fw::AppHandle& app) {
  auto pending = app.try_state<cua::PendingWorkflowImports>();
  return pending ? pending->take() : std::vector<nlohmann::ordered_json>{};
}

std::optional<std::string> set_aside_unusable_extra_ca_file() {
  std::optional<std::string> problem = extra_ca_file_problem(read_http_environment(nullptr));
  if (problem) ::unsetenv("TAVRIN_EXTRA_CA_FILE");
  return problem;
}

namespace {

// Whether this process owns the account's credentials, and the account a start found signed out.
struct AccountStart {
  bool owner = false;
  std::optional<std::string> signed_out_account;
};

// The credential owner, the account's profile and its database, and for a signed-in account the export
// recovery, a pending timeline deletion and the memory runtime.
AccountStart start_account(const fw::AppHandle& app) {
  AccountStart start;
  // The program's record, which its sign-in services name too; the commands find it on the application.
  const std::shared_ptr<accounts::CredentialOwner> credential_owner = auth::program_credential_owner();
  app.manage(credential_owner);
  if (auto taken = credential_owner->init(program_timings(app).app.credential_owner_wait); !taken) {
    stderr_line("[accounts] " + taken.error().what());
    open_process_app_database(app);
  } else {
    start.owner = true;
    auto profile = block_on(app, auth::init_account_context(legacy_data_move_services(), auth::program_auth_services()));
    if (!profile) {
      stderr_line("[accounts] profile unavailable: " + profile.error().what());
    } else {
      start.signed_out_account = std::move(profile->signed_out_account);
    }
    // Once the account is settled, before anything below reads the database.
    open_process_app_database(app);
    if (signed_in()) {
      // In the background: a partial export left by a killed run is deleted before anything exports again.
      spawn_blocking_export_recovery(app);
      if (auto line = timeline_deletion_log_line(complete_pending_timeline_deletion()); !line.empty()) {
        stderr_line(line);
      }
      if (auto memory = memory::init_memory(app)) {
        app.manage(std::make_shared<memory::MemoryRuntime>(std::move(memory->runtime)));
        if (memory->bridge) {
          app.manage(std::make_shared<mcp_memory::MemoryBridge>(memory->bridge->credentials));
          app.manage(std::make_shared<memory::MemoryBridgeState>(std::move(*memory->bridge)));
        }
      }
    }
  }
  return start;
}

// Computer use: the policy, and for a signed-in account the broker.
void start_computer_use(const fw::AppHandle& app) {
  repair_agent_cursor_at_start();
  auto broker = app.state<cua::ComputerUseBrokerState>();
  if (!signed_in()) {
    // The policy and the broker's files live in the account's profile: without one the policy reads as
    // off (the load's failure says only that) and no broker starts.
    ignore_error(cua::init_computer_use_policy(*broker),
                 "without a profile the policy reads as off, which is what the load's failure says");
    // Start-up detail: signed out, the user's next step is the sign-in itself.
    log_line(LogLevel::info, "[computer-use] ", "waiting for an account: sign in to enable computer use",
             LogReach::log_only);
  } else {
    if (auto loaded = cua::init_computer_use_policy(*broker); !loaded) {
      stderr_line("[computer-use] policy load failed: " + loaded.error().what());
    }
    if (auto started = cua::start_computer_use_broker(broker, app); !started) {
      stderr_line("[computer-use] broker startup failed: " + started.error().what());
    }
  }
}

// The agent runtime's state for a signed-in account.
void start_agent_runtime(const fw::AppHandle& app) {
  if (!signed_in()) return;
  // The agent runtime's state, made once for the signed-in account's managed home; chat reports its
  // absence when the home cannot be resolved.
  if (auto located = codex::managed_codex_home()) {
    // The runtime runs in the account's managed home; its packages live in the shared runtime folder.
    const codex::CodexRuntimeLayout launch_layout{located->home, located->layout.package_root};
    auto runtime = codex::new_harness_state(launch_layout, located->home, models::routing::router_key());
    runtime->pending_approvals = std::make_shared<codex::PendingApprovalRegistry>();
    runtime->run_diagnostics = app.try_state<codex::turn::RunDiagnosticsRegistry>();
    runtime->computer_use = codex::registered_computer_use(app);
    runtime->protected_actions = codex::registered_protected_actions(app);
    runtime->feature_alerts = codex::feature_alerts_of(app);
    wire_codex_runtime(app, *runtime);
    app.manage(std::move(runtime));
  } else {
    stderr_line("codex::state: unavailable (" + located.error().what() + "); chat will report it");
  }
}

}  // namespace

Status run_setup_sequence(const fw::AppHandle& app) {
  auto executor = app.executor();

  ui_locale_of(app)->load();
  // Every seam whose owner is built, before the memory runtime and the background work below can use
  // one; the seams left on their stand-ins are named once file logging is ready.
  const std::vector<MissingRegistration> missing_registrations = register_startup_seams(app);
  register_workflow_bundle_type();

  const AccountStart account = start_account(app);
  const bool owner = account.owner;
  const std::optional<std::string>& signed_out_account = account.signed_out_account;

  start_computer_use(app);

  TAVRIN_ASSIGN_OR_RETURN(const bool logging_to_file, setup_file_logging());
  // Start-up detail goes to the log; the terminal gets the "start-up complete" line alone. Without the file, the
  // "[log] " line above has said why and nothing claims it ready.
  if (logging_to_file) {
    log_line(LogLevel::info, "[setup] ", "file logging ready in " + resolve_log_dir().string(), LogReach::log_only);
  }
  if (auto notices = app.try_state<StartupNotices>()) {
    for (const std::string& error : notices->errors) log_error("tls", "{}", error);
  }
  // Only now, so that the line reaches the log as well as standard error.
  if (signed_out_account) {
    log_warn("auth", "signed out: no saved session for account {}; sign in with start_oauth", *signed_out_account);
  }

  const analytics::AnalyticsTimings analytics_timings = analytics::analytics_timings(program_timings(app).overrides);
  app.manage(block_on(app, analytics::start_analytics(app, {.timings = analytics_timings,
                                                             .app_version = kAppVersion,
                                                             .environment = kAnalyticsEnvironment,
                                                             .app_database = database::app::app_database_source_of(app),
                                                             .google_accounts = memory::radar::todos::app_google_generations(app),
                                                             .ui_locale = [locale = ui_locale_of(app)] { return locale->effective(); },
                                                             .ca_files = app.try_state<ExtraCaFiles>()})));
  if (auto sink = app.try_state<analytics::AnalyticsHandOver>()) {
    sink->attach(app.try_state<analytics::AnalyticsState>());
  }
  log_missing_registrations(missing_registrations);
  spawn(executor, recover_personal_session_state(), "personal session recovery");
  spawn(executor, analytics_heartbeat(app, analytics_timings.heartbeat), "analytics heartbeat");

  if (signed_in()) {
    if (Status started = block_on(app, start_desktop_integration_bridge(app)); !started) {
      stderr_line("integration bridge startup failed: " + started.error().what());
    }
    // After the bridge: the saved connections loaded unverified are checked in the background.
    if (auto managed = app.try_state<integrations::managed::ManagedIntegrationService>()) {
      spawn(executor, managed->run_automatic_checks(), "automatic integration checks");
    }
  }

  apply_startup_window_size(app);
  if (auto zoomed = init_window_zoom(app); !zoomed) {
    stderr_line("window: zoom initialization failed: " + zoomed.error().what());
  }

  act_on_launch_args(app, app.args());

  if (signed_in()) {
    if (auto until = load_capture_pause_state(app).pause_until) {
      spawn(executor, watch_pause_expiry(app, *until), "pause expiry");
    }
  }

  if (auto installed = install_tray(app); !installed) {
    status::record_status_error("tray", installed.error());
    stderr_line("tray: failed to install tray; continuing without tray: " + installed.error().what());
  } else {
    status::record_status_ok("tray");
    log_line(LogLevel::info, "[setup] ", "tray installed", LogReach::log_only);
    spawn(executor, watch_workflow_sessions_for_tray(app), "tray session watcher");
  }

  // The hub's diagnostics (a driver bridged, a second relay refused) are detail for the log; the status
  // report's browser item says what the user needs to know.
  cua::web::BrowserLinkServices hub_link;
  hub_link.log_line = [](std::string_view line) { log_line(LogLevel::info, "", line, LogReach::log_only); };
  app.manage(cua::web::BrowserHub::create(cua::web::BrowserHubServices{.executor = executor, .link = std::move(hub_link)}));
  spawn(executor, start_browser_channel(app), "browser channel");
  spawn(executor, remove_legacy_whisper_files(), "legacy speech files");

  app.manage(std::make_shared<codex::CodexHomeSources>(codex_home_sources(app)));
  start_agent_runtime(app);

  // The runs a previous process left are settled before anything can start one: the commands wait on the
  // repair's latch, but a run the agent's tools start in a helper process (a channel turn's, say) cannot.
  // The scheduler then drains the analytics outbox and passes. Without it (no account's database to
  // repair) run starts need not wait for a repair.
  std::optional<scheduler::SchedulerServices> scheduling;
  if (owner && signed_in()) {
    scheduling = scheduler::scheduler_services(app, program_timings(app).overrides);
    scheduling->timings = scheduler::scheduler_timings(program_timings(app).overrides);
    block_on(app, scheduler::repair_unfinished_runs(*scheduling));
  } else if (auto automations = app.try_state<scheduler::AutomationServices>()) {
    automations->repair_latch->open();
  }
  spawn(executor, start_account_services(app, owner), "account services");
  if (scheduling) spawn(executor, scheduler::scheduler_after_repair(std::move(*scheduling)), "automation scheduler");
  // Among the long-running tasks, once the routing and agent runtime states it reads are registered.
  spawn(executor, status::publish_status_periodically(app, app.state<status::StatusState>()), "status publication");
  spawn(executor, models::install::cleanup_stale_install_files(models::install::install_state_of(app)), "stale install files sweep");
  // The one start-up line a terminal gets says where the rest went and what drives the program.
  log_info("setup", "start-up complete; {}drive it with tavrin-bridge (tavrin-bridge --help)",
           logging_to_file ? "log: " + (resolve_log_dir() / kLogFileName).string() + "; " : std::string());
  return {};
}

}  // namespace tavrin::app

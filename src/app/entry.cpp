#include "app/entry.hpp"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <span>

#include <nlohmann/json.hpp>

#include "analytics/hand_over.hpp"
#include "app/app_config.hpp"
#include "app/commands/dispatch.hpp"
#include "app/google_services.hpp"
#include "app/desktop.hpp"
#include "app/parser_worker.hpp"
#include "app/setup.hpp"
#include "app/startup_registrations.hpp"
#include "app/timings.hpp"
#include "auth/services.hpp"
#include "codex/app_server/containment.hpp"
#include "codex/custom_mcp_relay.hpp"
#include "core/block_on.hpp"
#include "core/crypto.hpp"
#include "core/log.hpp"
#include "core/runtime.hpp"
#include "core/runtime_stop.hpp"
#include "core/text.hpp"
#include "capture/ocr.hpp"
#include "cua/runs/replay_run.hpp"
#include "app/recording.hpp"
#include "app/replay_services.hpp"
#include "cua/record/record_session.hpp"
#include "cua/sessions.hpp"
#include "database/app/db.hpp"
#include "database/init.hpp"
#include "database/storage/device_file_key.hpp"
#include "mcp/client/http_transport.hpp"
#include "mcp/server_mode.hpp"
#include "mcp_memory/memory_tools.hpp"
#include "model_supervisor/supervisor.hpp"
#include "model_supervisor/timings.hpp"
#include "models/providers/registry.hpp"
#include "platform/account_context.hpp"
#include "platform/process_guard.hpp"
#include "platform/system.hpp"

namespace tavrin::app {
namespace {

const char* const kHelp =
    "usage: Tavrin                          starts the desktop program\n"
    "       Tavrin ai.tavrin://<link>       hands a sign-in link to the desktop\n"
    "                                       program\n"
    "       Tavrin mcp                      serves the agent's tools over MCP on\n"
    "                                       standard input and output\n"
    "       Tavrin custom-mcp <server-name> relays the agent to a saved MCP server\n"
    "                                       of the user's own\n"
    "       Tavrin --cua-record [--name <name>] [--context <text>]\n"
    "                                       records a workflow in its own session\n"
    "       Tavrin --cua-replay <name> [--away] [--context <text>]\n"
    "                                       replays a saved workflow in a session of\n"
    "                                       its own\n"
    "       Tavrin --print-codex-runtime    prints the pinned agent runtime as one\n"
    "                                       JSON line\n"
    "       Tavrin --list-commands          prints the desktop commands (name, built,\n"
    "                                       arguments) as JSON\n"
    "       Tavrin --version                prints the program's version\n"
    "       Tavrin --help                   prints this text\n"
    "\n"
    "Started without arguments, Tavrin runs the desktop program. On Linux its main\n"
    "window belongs to an interface that is not part of this build: the window's\n"
    "state and every command are reached from another terminal through tavrin-bridge\n"
    "(tavrin-bridge --help); the tray icon and its menu are the desktop's own. One\n"
    "runs per user: a later start hands its command line to the running program and\n"
    "ends (saying so on a terminal). It quits from its tray\n"
    "(tavrin-bridge --ui tray-menu quit), on Ctrl-C, on SIGTERM or when the terminal\n"
    "it runs in closes; a second Ctrl-C while it quits ends it at once. Its log is\n"
    "tavrin.log in the profile's logs/ folder; the terminal gets one line for each\n"
    "start (naming the log) and each change of a condition that persists.\n"
    "\n"
    "A sign-in link (ai.tavrin://oauth/callback?...), as the browser hands it over at\n"
    "the end of a sign-in, goes to the running program, or the program starts and\n"
    "takes it.\n"
    "\n"
    "mcp, custom-mcp, --cua-record and --cua-replay need the signed-in account in\n"
    "TAVRIN_PROFILE_KEY: the desktop program gives it to the helpers it starts, and\n"
    "by hand you give it (TAVRIN_PROFILE_KEY=<account id> Tavrin mcp).\n"
    "\n"
    "Helper modes, which the desktop program starts itself:\n"
    "  custom-mcp <server-name>          a custom MCP server's relay\n"
    "  --tavrin-runtime-guard            the agent runtime's guard\n"
    "  --tavrin-process-guard            a stdio MCP server's guard, which ends what\n"
    "                                    it started\n"
    "  --model-supervisor                an on-device model server's supervisor\n"
    "  --extract-pdf=1, --render-pdf=1, --extract-html=1, --extract-office=1,\n"
    "  --prepare-media=1                 the contained document and media workers\n"
    "  --cua-record                      a workflow recording session\n"
    "read-log and --print-agent-eval-fixture exist in debug builds only.\n"
    "\n"
    "Environment:\n"
    "  XDG_DATA_HOME                     holds the data folder Tavrin/: databases,\n"
    "                                    models, logs (default ~/.local/share)\n"
    "  XDG_CONFIG_HOME                   holds the settings and the data protection\n"
    "                                    key (default ~/.config)\n"
    "  XDG_RUNTIME_DIR                   holds Tavrin/bridge.json while the program\n"
    "                                    runs (without it, the data folder's\n"
    "                                    runtime/)\n"
    "  TAVRIN_ROUTING_PORT               the local model gateway's loopback port\n"
    "                                    (default 41100)\n"
    "  TAVRIN_API_BASE_URL               the maker cloud's API address\n"
    "  TAVRIN_CODEX_APP_SERVER           an agent runtime executable to run in place\n"
    "                                    of the pinned one\n"
    "  TAVRIN_EXTRA_CA_FILE              a PEM file of certificates trusted besides\n"
    "                                    the system's (in a release build for\n"
    "                                    loopback peers only)\n"
    "  TAVRIN_MODEL_HUB_BASE, TAVRIN_LLAMA_RELEASE_BASE, TAVRIN_CODEX_DOWNLOAD_BASE\n"
    "                                    where on-device models, llama.cpp and the\n"
    "                                    agent runtime come from\n"
    "  TAVRIN_UPDATE_BASE                the update feed's address\n"
    "  TAVRIN_PROFILE_KEY                the account a helper mode (mcp,\n"
    "                                    --cua-replay) acts for\n"
    "  TAVRIN_TRUST_DEV_EXTENSION=1      lets an unpacked (developer) browser\n"
    "                                    extension connect; it must be set where\n"
    "                                    every start sees it\n"
    "                                    (~/.config/environment.d/)\n"
    "  TAVRIN_GOOGLE_CLIENT_CONFIG       the JSON text (not a file's path) of a\n"
    "                                    Google OAuth client for installed\n"
    "                                    applications of your own\n";


// The value after the first occurrence of `flag`; a flag in last position has none.
std::optional<std::string> flag_value(std::span<const std::string> args, std::string_view flag) {
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (args[i] == flag) {
      if (i + 1 < args.size()) return args[i + 1];
      return std::nullopt;
    }
  }
  return std::nullopt;
}

// A recording's or replay's context: the "--context" value given by hand, else the one the program's
// own tools hand over in the environment, where other users cannot read it as they can a command line.
std::string session_context(std::span<const std::string> args) {
  if (std::optional<std::string> given = flag_value(args, "--context")) return std::move(*given);
  const char* handed = std::getenv("TAVRIN_CUA_CONTEXT");
  return handed != nullptr ? std::string(handed) : std::string();
}

// A helper mode's app database: the mode's start opens it when the mode uses it (mcp), else the first
// storage event that must reach the outbox does. Either way once.
using HelperDatabase = std::function<Task<Result<database::app::AppDatabase>>()>;

HelperDatabase helper_app_database() {
  auto cell = std::make_shared<database::app::AppDatabaseCell>();
  return [cell] {
    return cell->get_or_open([] {
      auto& keys = database::storage::user_device_file_key();
      return database::app::open_app_database(database::app::app_database_path(), keys,
                                              database::app::start_up_open_options(keys));
    });
  };
}

bool account_context_ready(HelperDatabase database) {
  if (auto status = init_child_account_context(); !status) {
    print_stderr_line("Account context unavailable: " + status.error().what());
    return false;
  }
  // A helper has no analytics client: its storage events reach the desktop process through the outbox,
  // queued from the process's runtime (a mode's own runtime starts later, and only for some modes).
  analytics::install_storage_encryption_events(
      *database::storage::user_device_file_key().outcomes(),
      std::make_shared<analytics::AnalyticsHandOver>(
          analytics::HelperOutbox{.database = std::move(database), .executor = Runtime::global().executor()}));
  return true;
}

// The agent's tool server, with the app database the mode opens at its start.
Task<void> serve_mcp_mode(HelperDatabase open_database, std::shared_ptr<database::app::OpenedAppDatabase> process,
                          std::shared_ptr<models::providers::ProviderStore> providers,
                          std::shared_ptr<ExtraCaFiles> ca_files) {
  Result<database::app::AppDatabase> database = co_await open_database();
  process->fill(database);
  // Named before the await: GCC 12 mishandles an aggregate temporary inside a co_await expression.
  mcp::ToolEnv env{.database = database};
  env.ca_files = std::move(ca_files);
  env.model_road = {.providers = std::move(providers),
                    .routing = std::make_shared<models::routing::RouteServices>(env.ca_files),
                    .usage_database = database::app::app_database_source(database),
                    .helper = models::routing::helper_router_from_environment()};
  env.bridge_port = mcp_memory::bridge_port_from_env();
  install_agent_tool_owners(env);
  env.google = mcp::make_google_stack(
      make_program_google_api_services(
          make_program_google_account_services(database::app::app_database_source(database), env.ca_files), env.ca_files,
          std::make_shared<integrations::google::DiscoveryRegistry>()));
  co_await mcp::run_mcp_server_mode(std::move(env));
}

// Blocking work still running a second after a helper mode's work ended is not waited for.
constexpr std::chrono::seconds kHelperBlockingWorkLimit{1};

// Helper modes that serve over the process's streams run on a runtime owned here; the main thread blocks
// until the work ends, `finish` gives the exit code (saying what it must), then the runtime shuts down.
// Blocking work that outlasts the limit (a tool's read that never returns) must not keep the process
// alive: it ends there with that code, without the destructors that would wait for that work.
template <class T>
int run_on_helper_runtime(Task<T> task, std::size_t threads, const std::function<int(const T&)>& finish) {
  // The crypto library sets itself up on the thread of its first use. Done here on the main thread, its
  // state is torn down in order at exit, not left behind by a worker thread (which the leak checker of the
  // test build reports, turning a clean end of the relay into exit code 1).
  (void)random_bytes(1);
  Runtime runtime;
  runtime.start(threads);
  const int code = finish(block_on(runtime.executor(), std::move(task), "helper mode"));
  RuntimeStop stopping(runtime);
  if (!stopping.wait_for(kHelperBlockingWorkLimit)) {
    std::fflush(nullptr);
    std::_Exit(code);
  }
  return code;
}

Task<int> exit_code_zero_after(Task<void> work) {
  co_await std::move(work);
  co_return 0;
}

// The modes named on the command line that are not the desktop program: their exit code, or none for an
// argument the desktop program takes (a link or a path).
std::optional<int> run_named_mode(std::span<const std::string> after_program, const TimingOverrides& timings,
                                  const std::shared_ptr<database::app::OpenedAppDatabase>& process_database,
                                  const std::shared_ptr<models::providers::ProviderStore>& providers,
                                  const std::shared_ptr<ExtraCaFiles>& ca_files) {
  const std::string& mode = after_program[0];
  if (mode == "read-log") {
    if (after_program.size() == 2) {
      print_stderr_line("read-log is available only in debug builds");
    } else {
      print_stderr_line("Usage: Tavrin read-log <encrypted-file>");
    }
    return 2;
  }
  if (mode == "--print-agent-eval-fixture") {
    print_stderr_line("--print-agent-eval-fixture is available only in debug builds");
    return 2;
  }
  if (mode == "--print-codex-runtime") {
    const std::string line = codex_runtime_line() + "\n";
    std::fwrite(line.data(), 1, line.size(), stdout);
    return 0;
  }
  if (mode == "mcp") {
    // Standard error carries the mode's own single diagnostic lines; log records reach no output.
    LogOptions unseen;
    unseen.console = false;
    ignore_error(init_logging(unseen), "without logging set up the records would only go to standard error");
    HelperDatabase database = helper_app_database();
    if (!account_context_ready(database)) return 1;
    // The tools read the encrypted databases; without the engine a call fails with its own error, which is
    // where it is seen: the mode's standard error has no line for it.
    ignore_error(database::initialize_sqlite(), "a tool that needs the engine answers with the open's failure");
    // One client, one call at a time: on one thread the request, the queue, the call and the write pass
    // each other without waking another thread at every step, which cost more than the work. Blocking work
    // and the databases keep threads of their own.
    return run_on_helper_runtime<int>(
        exit_code_zero_after(serve_mcp_mode(std::move(database), process_database, providers, ca_files)), 1,
        [](const int& code) { return code; });
  }
  if (mode == "custom-mcp") {
    if (after_program.size() < 2 || after_program[1].empty()) {
      print_stderr_line("Usage: Tavrin custom-mcp <server-name>");
      return 2;
    }
    // The relay's standard error carries only its fixed sentence: log records (the storage layer's among
    // them) reach no output, and an engine that did not start fails the open, the failure that is reported.
    LogOptions unseen;
    unseen.console = false;
    ignore_error(init_logging(unseen), "without logging set up the records would only go to standard error");
    if (!account_context_ready(helper_app_database())) return 1;
    ignore_error(database::initialize_sqlite(), "a relay that cannot open its storage ends with the fixed sentence");
    const int code = run_on_helper_runtime<Status>(
        codex::run_custom_mcp_relay(after_program[1],
                                    {.timings = codex::relay_timings(timings),
                                     .open_http_upstream = mcp::client::open_pass_through_transport,
                                     .ca_files = ca_files}),
        Runtime::default_threads(), [](const Status& relay) {
          if (relay) return 0;
          // The relay's own error may name the server's command line; only the fixed text is shown.
          print_stderr_line("Custom MCP connection failed. Check the saved server configuration.");
          return 1;
        });
    // The relay stores nothing, so it ends here, without the destructors of the process-wide objects: a
    // storage event still being queued on the process runtime would otherwise be torn down after the app
    // database it waits for is gone (a use after free at exit).
    std::fflush(nullptr);
    std::_Exit(code);
  }
  if (mode == "--cua-record") {
    if (!account_context_ready(helper_app_database())) return 1;
    cua::record::run_record_session(flag_value(after_program, "--name"), session_context(after_program),
                                    recording_session_options(timings, ca_files));
    return 0;
  }
  if (mode == "--cua-replay") {
    if (!account_context_ready(helper_app_database())) return 1;
    std::string workflow = after_program.size() > 1 ? after_program[1] : std::string();
    bool away = false;
    for (const auto& arg : after_program) away = away || arg == "--away";
    models::routing::CompletionRoad road;
    road.routing = std::make_shared<models::routing::RouteServices>(ca_files);
    cua::CuaServices services = cua::real_cua_services(std::move(road));
    const cua::replay::ReplayTimings replay_waits = cua::replay::replay_timings(timings);
    services.automation_agent = automation_agent_maker(services.harness, services.replay_flags, replay_waits);
    // The helper's own recogniser, whose warnings go to the helper's standard error.
    services.structured_replay = structured_replay_runner(services.harness, services.replay_flags, replay_waits,
                                                          capture::screen_text_recognizer(std::make_shared<capture::OcrWarnings>()));
    services.read_roots = workflow_read_roots();
    cua::run_replay_session(std::move(services), std::move(workflow),
                            session_context(after_program), away,
                            cua::workflow_session_timings(timings), cua::replay_run_timings(timings));
    return 0;
  }
  if (mode == "--version" || mode == "-V") {
    std::printf("Tavrin %s\n", std::string(kAppVersion).c_str());
    return 0;
  }
  // Any other option is none of the program's: answered here, not handed to a running program that
  // would drop it without a word. Links and paths go on to the desktop program.
  if (mode.starts_with("-")) {
    print_stderr_line("Tavrin: unknown option " + mode + " (Tavrin --help lists what Tavrin takes)");
    return 2;
  }
  return std::nullopt;
}

}  // namespace

Status init_child_account_context() {
  TAVRIN_RETURN_IF_ERROR(platform::mark_helper_process());
  const char* value = std::getenv("TAVRIN_PROFILE_KEY");
  if (value == nullptr || !is_valid_utf8(value)) return fail("Missing account context for child process");
  const std::string id(value);
  if (!platform::is_valid_user_id(id)) return fail("The account service returned an invalid user ID");
  return platform::set_account_context(id);
}

std::string codex_runtime_line() {
  // nlohmann::json keeps object members in byte order of their keys at every level, which is the
  // order this line promises.
  nlohmann::json pin = nlohmann::json::parse(pinned_agent_runtime_record());
  nlohmann::json line = {
      {"appVersion", kAppVersion},
      {"pin", std::move(pin)},
      {"analyticsEnvironment", kAnalyticsEnvironment},
  };
  return line.dump();
}

int run_process_entry(const std::vector<std::string>& args) {
  if (auto secure = platform::secure_library_search(); !secure) {
    print_stderr_line("Could not initialize secure DLL loading: " + secure.error().what());
    return 1;
  }

  const std::span<const std::string> after_program =
      args.empty() ? std::span<const std::string>() : std::span<const std::string>(args).subspan(1);

  // Before anything that could start the program or touch its folders.
  if (!after_program.empty() && (after_program[0] == "--help" || after_program[0] == "-h")) {
    std::fputs(kHelp, stdout);
    return 0;
  }
  if (!after_program.empty() && after_program[0] == "--list-commands") {
    // The build's command table, for tavrin-bridge --commands without a running program.
    nlohmann::json list = nlohmann::json::array();
    for (const platform::framework::CommandListing& command : commands::desktop_command_catalog()) {
      list.push_back({{"name", command.name}, {"built", command.built}, {"args", command.args}});
    }
    const std::string text = list.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
    std::fwrite(text.data(), 1, text.size(), stdout);
    return 0;
  }
  if (!after_program.empty() && after_program[0] == "--tavrin-runtime-guard") {
    return codex::run_runtime_guard_executor(after_program.subspan(1));
  }
  // The guard blocks its stop signals before any thread starts, so it comes before every service.
  if (!after_program.empty() && after_program[0] == platform::kProcessGuardMode) {
    return platform::run_process_guard(after_program.subspan(1));
  }
  // Before any thread starts or any client is made. The desktop program writes it to its log once that is
  // open; other modes say it at once.
  StartupNotices notices;
  if (std::optional<std::string> ca_problem = set_aside_unusable_extra_ca_file()) {
    notices.errors.push_back(*ca_problem);
    if (!after_program.empty()) print_stderr_line("[tls] " + *ca_problem);
  }
  // What the extra CA file held when last read, shared by every HTTP and WebSocket client of the mode.
  auto ca_files = std::make_shared<ExtraCaFiles>();
  // Read once, before any thread starts, and handed to every mode from here.
  const Result<TimingOverrides> read_timings = read_timing_overrides();
  const TimingOverrides timings = read_timings.value_or(TimingOverrides{});
  if (!after_program.empty() && after_program[0] == "--model-supervisor") {
    return model_supervisor::model_supervisor_main(after_program.subspan(1),
                                                   model_supervisor::supervisor_timings(timings));
  }
  // The process's app database, filled by the mode that opens it, and handed to the program's records
  // made before that; with it the program's one provider registry, which reads it at each use.
  auto process_database = std::make_shared<database::app::OpenedAppDatabase>();
  const database::app::AppDatabaseSource process_source =
      database::app::app_database_source(std::shared_ptr<const database::app::OpenedAppDatabase>(process_database));
  auto providers =
      std::make_shared<models::providers::ProviderStore>(models::providers::provider_store_opener(process_source));
  if (auto started = auth::start_program_auth_services(auth::sign_in_timings(timings), process_source, providers, ca_files,
                                                             legacy_data_move_services());
      !started) {
    print_stderr_line("[timings] " + started.error().what());
  }
  for (auto worker : {run_pdf_worker_mode, run_pdf_render_worker_mode, run_html_worker_mode, run_office_worker_mode, run_media_worker_mode}) {
    if (auto code = worker(after_program)) return *code;
  }
  if (after_program.empty()) {
    report_timing_overrides(read_timings);
    run_desktop_app(timings, process_database, providers, ca_files, std::move(notices));
  }
  if (std::optional<int> code = run_named_mode(after_program, timings, process_database, providers, ca_files)) return *code;
  report_timing_overrides(read_timings);
  run_desktop_app(timings, process_database, providers, ca_files, std::move(notices));
}

}  // namespace tavrin::app

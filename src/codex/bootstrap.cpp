#include "codex/bootstrap.hpp"

#include <cstdio>
#include <mutex>
#include <set>
#include <utility>

#include <nlohmann/json.hpp>

#include "codex/app_server/client.hpp"
#include "codex/app_server/containment.hpp"
#include "codex/state.hpp"
#include "codex/thread.hpp"
#include "core/log.hpp"
#include "core/text.hpp"
#include "database/app/db.hpp"
#include "database/app/secret_store.hpp"
#include "platform/framework/app.hpp"
#include "web/url_rules.hpp"

namespace tavrin::codex {
namespace {

CustomServerAdmission blocked(std::string_view code) {
  return {.outcome = CustomServerAdmission::Outcome::blocked, .code = std::string(code)};
}

}  // namespace

std::optional<std::string> expand_all_placeholders(std::string_view text, const PlaceholderValues& values) {
  return expand_placeholders_strict(text, values);
}

CustomServerAdmission admit_custom_server(const CustomMcpServer& server, const PlaceholderValues& values) {
  if (!server.enabled || server.name == "tavrin" || server.name == "tavrin-memory") return {};
  const CustomServerAdmission admitted{.outcome = CustomServerAdmission::Outcome::admitted,
                                       .entry = AdmittedCustomServer{server.name}};
  if (server.transport == CustomMcpTransport::Http) {
    if (!server.url) return blocked(kBlockMissingConfiguration);
    auto url = expand_all_placeholders(trim_unicode_space(*server.url), values);
    if (!url) return blocked(kBlockMissingConfiguration);
    if (!web::validate_https_url(*url)) return blocked(kBlockInsecureUrl);
    return admitted;
  }
  const std::string_view command = server.command ? trim_unicode_space(*server.command) : std::string_view();
  if (command.empty() || !expand_all_placeholders(command, values)) return blocked(kBlockMissingConfiguration);
  if (server.cwd) {
    const std::string_view cwd = trim_unicode_space(*server.cwd);
    if (!cwd.empty() && !expand_all_placeholders(cwd, values)) return blocked(kBlockMissingConfiguration);
  }
  return admitted;
}

std::optional<std::string> custom_server_block_reason(const CustomMcpServer& server, const PlaceholderValues& values) {
  auto admission = admit_custom_server(server, values);
  if (admission.outcome != CustomServerAdmission::Outcome::blocked) return std::nullopt;
  return std::move(admission.code);
}

}  // namespace tavrin::codex

namespace tavrin::codex {
namespace {
namespace bootstrap_impl {

namespace fw = platform::framework;

void log_to(const CodexHomeSources& sources, std::string_view line) {
  if (sources.log) {
    sources.log(line);
  } else {
    print_stderr_line(line);
  }
}

Task<AppServerResult<nlohmann::json>> send_reload(std::shared_ptr<AppServerClient> client) {
  auto reply = app_server_request(*client, "config/mcpServer/reload", nlohmann::json::object());
  co_return co_await std::move(reply);
}

// The live client of the slot, if any; the lock is held only to take the reference.
Task<std::shared_ptr<AppServerClient>> live_client(std::shared_ptr<CodexRuntimeState> state) {
  std::shared_ptr<AppServerClient> client;
  {
    auto slot = co_await state->app_server.lock();
    if (*slot) client = (*slot)->client;
  }
  co_return client;
}

Task<Status> reload_live_runtime(std::shared_ptr<CodexRuntimeState> state) {
  std::shared_ptr<AppServerClient> client = co_await live_client(state);
  if (!client || app_server_client_closed(*client)) co_return Status();
  auto reply = co_await send_reload(client);
  if (!reply) co_return fail("could not reload Codex MCP servers: " + call_error_text(reply.error()));
  co_return Status();
}

// Asked at every run: a start-up open that failed is opened again by its owner, and the next runtime start
// must see the database once it is there rather than the failure for the rest of the process.
Task<Result<std::shared_ptr<const database::app::SecretStore>>> store_of(database::app::AppDatabaseSource source) {
  Result<database::app::AppDatabase> database = database::app::database_from(source);
  if (!database) co_return fail(database.error());
  co_return std::make_shared<const database::app::AppSecretStore>(std::move(*database));
}

}  // namespace bootstrap_impl
}  // namespace

CodexHomeSources default_codex_home_sources(database::app::AppDatabaseSource database) {
  return CodexHomeSources{
      .managed_home = [] { return managed_codex_home(); },
      .open_store = [database = std::move(database)] { return bootstrap_impl::store_of(database); },
      .memory_bridge_port = {},
      .analytics_event = {},
      .routing_port = {},
      .own_executable = [] { return own_executable_path(); },
      .computer_use_enabled = {},
      .computer_tool_names = {},
      .log = {},
      .blocked_reports = std::make_shared<BlockedServerReports>(),
  };
}

bool BlockedServerReports::first(const std::string& name, const std::string& code) {
  std::lock_guard lock(mutex_);
  return pairs_.emplace(name, code).second;
}

Task<Status> bootstrap_codex_home(std::shared_ptr<const CodexHomeSources> sources) {
  using namespace bootstrap_impl;
  TAVRIN_CO_ASSIGN_OR_RETURN(ManagedHome located, sources->managed_home());
  auto opened = co_await sources->open_store();
  if (!opened) co_return fail("could not open the app database: " + opened.error().what());
  const std::shared_ptr<const database::app::SecretStore> store = std::move(*opened);

  ManagedConfigInput input;
  const std::optional<std::uint16_t> bridge_port =
      sources->memory_bridge_port ? sources->memory_bridge_port() : std::nullopt;
  if (!bridge_port) {
    log_to(*sources,
           "codex::bootstrap: the memory bridge is not running; the tavrin MCP server will report memory unavailable");
  }
  input.bridge_port = bridge_port.value_or(0);

  {
    PlaceholderValues values = co_await load_secret_env_values(*store);
    std::vector<CustomMcpServer> saved;
    if (auto loaded = co_await load_custom_mcp_servers(*store)) {
      saved = std::move(*loaded);
    } else {
      log_to(*sources, "codex::bootstrap: starting without custom MCP servers: " + loaded.error().what());
    }
    for (const CustomMcpServer& server : saved) {
      CustomServerAdmission admission = admit_custom_server(server, values);
      if (admission.outcome == CustomServerAdmission::Outcome::admitted) {
        input.custom_servers.push_back(std::move(admission.entry));
      } else if (admission.outcome == CustomServerAdmission::Outcome::blocked &&
                 sources->blocked_reports && sources->blocked_reports->first(server.name, admission.code)) {
        // The line names no server: the name is the user's own text.
        log_to(*sources, "[custom-mcp] A saved integration is blocked; edit it in Settings > Integrations");
        if (sources->analytics_event) {
          const nlohmann::json properties = {
              {"integration_type", server.transport == CustomMcpTransport::Http ? "mcp_http" : "mcp_stdio"},
              {"action", "disabled"},
              {"outcome", "failure"},
              {"failure_type", admission.code},
          };
          sources->analytics_event("integration_changed", properties);
        }
      }
    }
  }  // the environment values go here

  input.base_url = "https://127.0.0.1:" + std::to_string(sources->routing_port()) + "/v1";
  input.model = std::string("strategy:auto");
  auto own = sources->own_executable();
  if (!own) {
    const std::string text = own.error().what();
    co_return fail(text.starts_with("could not resolve our own path: ") ? text
                                                                        : "could not resolve our own path: " + text);
  }
  // As text: raw bytes that are not UTF-8 would make config.toml a document the runtime refuses whole.
  input.mcp_command = lossy_utf8(own->string());
  const bool computer_use = sources->computer_use_enabled && sources->computer_use_enabled();
  if (!computer_use && sources->computer_tool_names) {
    input.disabled_tools = sources->computer_tool_names();
  }
  input.sandbox_mode = SandboxMode::workspace_write;
  input.approval_policy = ApprovalPolicy{ApprovalPolicy::Kind::on_request};
  TAVRIN_CO_RETURN_IF_ERROR(prepare_managed_home(located.home, input));
  TAVRIN_CO_RETURN_IF_ERROR(write_agents_block(located.home, agents_block_text()));
  co_return Status();
}

Task<Status> bootstrap_codex_home(platform::framework::AppHandle app) {
  std::shared_ptr<const CodexHomeSources> sources = app.try_state<CodexHomeSources>();
  if (!sources) co_return fail("the agent home sources are not registered");
  auto written = bootstrap_codex_home(std::move(sources));
  co_return co_await std::move(written);
}

Task<Status> reload_mcp_servers(std::shared_ptr<const CodexHomeSources> sources,
                                std::shared_ptr<CodexRuntimeState> state) {
  auto writing = bootstrap_codex_home(std::move(sources));
  Status written = co_await std::move(writing);
  if (!written) co_return written;
  if (!state) co_return Status();
  const auto wait = state->timings.mcp_reload_wait;
  auto reloading = with_timeout(bootstrap_impl::reload_live_runtime(state), wait);
  Status reloaded = co_await std::move(reloading);
  if (!reloaded && reloaded.error().code() == "timeout") {
    co_return fail("Codex did not confirm the MCP configuration reload.");
  }
  co_return reloaded;
}

Task<Status> reload_codex_mcp_servers(platform::framework::AppHandle app) {
  std::shared_ptr<CodexRuntimeState> state = app.try_state<CodexRuntimeState>();
  std::shared_ptr<const CodexHomeSources> sources = app.try_state<CodexHomeSources>();
  // Without either there is no agent home in this process to keep current.
  if (!sources && !state) co_return Status();
  if (!sources) co_return fail("the agent home sources are not registered");
  // The home is rewritten even without a runtime state, so a signed-out reload reports why.
  auto reloading = reload_mcp_servers(std::move(sources), std::move(state));
  co_return co_await std::move(reloading);
}

}  // namespace tavrin::codex

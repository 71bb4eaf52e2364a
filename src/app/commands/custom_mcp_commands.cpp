// The custom MCP server commands: listing, saving, deleting and trying the user's own MCP servers.
#include <nlohmann/json.hpp>

#include "app/commands/bodies.hpp"
#include "app/timings.hpp"
#include "codex/custom_mcp_probe.hpp"
#include "codex/custom_mcp_service.hpp"
#include "database/app/db.hpp"
#include "mcp/client/probe.hpp"
#include "platform/account_context.hpp"
#include "platform/system.hpp"

namespace tavrin::app::commands {
namespace {

// The `server` argument read with the record's own rules, a key it gives twice included; refused like any
// argument that does not fit.
Result<codex::CustomMcpServer> server_argument(const CommandContext& ctx, const json& args) {
  std::vector<RepeatedKey> repeated;
  for (const RepeatedKey& key : ctx.repeated_keys()) {
    if (key.object.empty() || key.object.front() != "server") continue;
    repeated.push_back({std::vector<std::string>(key.object.begin() + 1, key.object.end()), key.key});
  }
  auto server = codex::read_custom_mcp_server(args.at("server"), repeated);
  if (!server) {
    return fail(fmt::format("invalid args `server` for command `{}`: {}", ctx.command(), server.error().what()));
  }
  return server;
}

codex::CustomServerServices custom_server_services(const CommandContext& ctx) {
  return codex::default_custom_server_services(ctx.app(), database::app::app_database_of(ctx.app()));
}

// A connection test with the placeholder values stored at the time of the test.
mcp::client::ProbeTimings probe_timings_of(const platform::framework::AppHandle& app) {
  mcp::client::ProbeTimings timings = mcp::client::probe_timings(program_timings(app).overrides);
  timings.ca_files = app.try_state<ExtraCaFiles>();
  return timings;
}

Task<codex::McpProbeResult> probe_with_stored_values(std::function<Task<codex::PlaceholderValues>()> loading,
                                                     codex::CustomMcpServer server, mcp::client::ProbeTimings timings) {
  codex::PlaceholderValues values = co_await loading();
  // This program is the guard of a child-process server; without its own path the start fails and says so.
  std::filesystem::path self = platform::executable_for_child().value_or(std::filesystem::path());
  // The server's tree is written down with the model servers' under the profile; signed out, it is not.
  std::optional<std::filesystem::path> records;
  if (auto profile = platform::current_profile_dir()) records = *profile / "process-trees";
  Task<codex::McpProbeResult> probing = mcp::client::probe_custom_mcp_server(
      codex::probe_server(server, std::move(values)), timings, std::move(self), std::move(records));
  co_return co_await std::move(probing);
}

}  // namespace

Task<CommandReply> list_custom_mcp_servers(CommandContext ctx, json /*args*/) {
  co_return result_reply(co_await codex::list_custom_mcp_servers(custom_server_services(ctx)));
}

Task<CommandReply> upsert_custom_mcp_server(CommandContext ctx, json args) {
  auto server = server_argument(ctx, args);
  if (!server) co_return command_failure(server.error().what());
  std::optional<std::string> previous;
  if (auto it = args.find("previousName"); it != args.end() && it->is_string()) previous = it->get<std::string>();
  co_return result_reply(
      co_await codex::upsert_custom_mcp_server(custom_server_services(ctx), std::move(*server), std::move(previous)));
}

Task<CommandReply> delete_custom_mcp_server(CommandContext ctx, json args) {
  co_return null_reply(
      co_await codex::delete_custom_mcp_server(custom_server_services(ctx), args.at("name").get<std::string>()));
}

Task<CommandReply> test_custom_mcp_server(CommandContext ctx, json args) {
  auto server = server_argument(ctx, args);
  if (!server) co_return command_failure(server.error().what());
  codex::CustomServerServices services = custom_server_services(ctx);
  services.probe = [loading = services.load_env_values,
                    timings = probe_timings_of(ctx.app())](codex::CustomMcpServer tried) {
    return probe_with_stored_values(loading, std::move(tried), timings);
  };
  Task<nlohmann::ordered_json> testing = codex::test_custom_mcp_server(std::move(services), std::move(*server));
  co_return co_await std::move(testing);
}

}  // namespace tavrin::app::commands

// The custom MCP server commands: listing, saving, deleting and trying the user's own MCP servers.
#include <nlohmann/json.hpp>

#include "app/commands/bodies.hpp"
#include "codex/custom_mcp_service.hpp"

namespace tavrin::app::commands {
namespace {

// The `server` argument read with the record's own rules; refused like any argument that does not fit.
Result<codex::CustomMcpServer> server_argument(const CommandContext& ctx, const json& args) {
  auto server = codex::read_custom_mcp_server(args.at("server"));
  if (!server) {
    return fail(fmt::format("invalid args `server` for command `{}`: {}", ctx.command(), server.error().what()));
  }
  return server;
}

}  // namespace

Task<CommandReply> list_custom_mcp_servers(CommandContext /*ctx*/, json /*args*/) {
  auto listed = co_await codex::list_custom_mcp_servers(codex::default_custom_server_services());
  if (!listed) co_return command_failure(listed.error().what());
  co_return std::move(*listed);
}

Task<CommandReply> upsert_custom_mcp_server(CommandContext ctx, json args) {
  auto server = server_argument(ctx, args);
  if (!server) co_return command_failure(server.error().what());
  std::optional<std::string> previous;
  if (auto it = args.find("previousName"); it != args.end() && it->is_string()) previous = it->get<std::string>();
  auto warnings = co_await codex::upsert_custom_mcp_server(codex::default_custom_server_services(), std::move(*server),
                                                           std::move(previous));
  if (!warnings) co_return command_failure(warnings.error().what());
  co_return std::move(*warnings);
}

Task<CommandReply> delete_custom_mcp_server(CommandContext /*ctx*/, json args) {
  Status deleted = co_await codex::delete_custom_mcp_server(codex::default_custom_server_services(),
                                                            args.at("name").get<std::string>());
  if (!deleted) co_return command_failure(deleted.error().what());
  co_return nlohmann::ordered_json(nullptr);
}

Task<CommandReply> test_custom_mcp_server(CommandContext ctx, json args) {
  auto server = server_argument(ctx, args);
  if (!server) co_return command_failure(server.error().what());
  co_return co_await codex::test_custom_mcp_server(codex::default_custom_server_services(), std::move(*server));
}

}  // namespace tavrin::app::commands

// The memory commands: browsing vaults (the files directly) and the maintenance commands (through the
// registered memory runtime). Each failure is the one text the memory code gives.
#include <fmt/format.h>

#include "app/commands/bodies.hpp"
#include "core/json.hpp"
#include "memory/infra/commands.hpp"
#include "memory/infra/embedding_config.hpp"
#include "memory/infra/folders.hpp"
#include "memory/infra/page_commands.hpp"
#include "memory/infra/reindex.hpp"
#include "memory/infra/runtime.hpp"
#include "memory/infra/state.hpp"
#include "memory/vault/graph.hpp"
#include "memory/vault/scan.hpp"

namespace tavrin::app::commands {

CommandReply memory_list_vaults(const CommandContext& /*ctx*/, const json& /*args*/) {
  return result_reply(memory::memory_list_vaults());
}

CommandReply memory_list_dir(const CommandContext& /*ctx*/, const json& args) {
  return result_reply(memory::memory_list_dir(args.at("vault").get_ref<const std::string&>(),
                                       args.at("relPath").get_ref<const std::string&>()));
}

CommandReply memory_list_logs(const CommandContext& /*ctx*/, const json& args) {
  std::optional<std::string> before;
  std::optional<std::uint32_t> limit;
  if (args.contains("before")) before = args.at("before").get<std::string>();
  if (args.contains("limit")) limit = args.at("limit").get<std::uint32_t>();
  return result_reply(memory::memory_list_logs(args.at("vault").get_ref<const std::string&>(), before, limit));
}

CommandReply memory_read_attachment(const CommandContext& /*ctx*/, const json& args) {
  return result_reply(memory::memory_read_attachment(args.at("vault").get_ref<const std::string&>(),
                                              args.at("path").get_ref<const std::string&>()));
}

Task<CommandReply> memory_reset(CommandContext ctx, json args) {
  Task<Status> resetting = memory::memory_reset(ctx.app(), args.at("vault").get<std::string>());
  co_return null_reply(co_await std::move(resetting));
}

Task<CommandReply> memory_trigger_digest(CommandContext ctx, json /*args*/) {
  Task<Status> digesting = memory::memory_trigger_digest(ctx.app());
  co_return null_reply(co_await std::move(digesting));
}

CommandReply get_embedding_config(const CommandContext& /*ctx*/, const json& /*args*/) {
  return memory::embedding_config_to_json(memory::load_embedding_config().config);
}

// `config` is declared as any value so that its array form gets through; its reading is checked here, and
// refused with the argument decoding's own wording before anything is saved, a member given twice included.
CommandReply set_embedding_config(const CommandContext& ctx, const json& args) {
  std::vector<std::string> repeated;
  for (const RepeatedKey& key : ctx.repeated_keys()) {
    if (key.object.size() == 1 && key.object.front() == "config") repeated.push_back(key.key);
  }
  auto config = memory::embedding_config_from_json(to_ordered_json(args.at("config")), repeated);
  if (!config) {
    return command_failure(fmt::format("invalid args `config` for command `{}`: {}", ctx.command(),
                                       config.error().what()));
  }
  return null_reply(memory::save_embedding_config(*config));
}

Task<CommandReply> memory_read_page(CommandContext ctx, json args) {
  auto runtime = ctx.app().try_state<memory::MemoryRuntime>();
  if (!runtime) co_return command_failure(memory::memory_unavailable_text(ctx.app(), "read the page"));
  Task<Result<nlohmann::ordered_json>> reading = memory::vault::memory_read_page(
      runtime->db, args.at("vault").get<std::string>(), args.at("slug").get<std::string>(),
      runtime->state->stopping.get_token());
  co_return result_reply(co_await std::move(reading));
}

Task<CommandReply> memory_write_page(CommandContext ctx, json args) {
  auto runtime = ctx.app().try_state<memory::MemoryRuntime>();
  if (!runtime) co_return command_failure(memory::memory_unavailable_text(ctx.app(), "write the page"));
  Task<Status> writing = memory::memory_write_page(runtime->vault_handle(ctx.app()), args.at("payload"));
  co_return null_reply(co_await std::move(writing));
}

Task<CommandReply> memory_default_page(CommandContext /*ctx*/, json args) {
  Task<Result<std::optional<std::string>>> searching = memory::memory_default_page(args.at("vault").get<std::string>());
  Result<std::optional<std::string>> slug = co_await std::move(searching);
  if (!slug) co_return command_failure(slug.error().what());
  if (!*slug) co_return nlohmann::ordered_json(nullptr);
  co_return nlohmann::ordered_json(**slug);
}

Task<CommandReply> memory_graph(CommandContext ctx, json args) {
  std::string vault = args.at("vault").get<std::string>();
  // Another vault's graph is empty whether or not the index is open.
  if (vault != "default") co_return memory::vault::empty_memory_graph();
  auto runtime = ctx.app().try_state<memory::MemoryRuntime>();
  if (!runtime) co_return command_failure(memory::memory_unavailable_text(ctx.app(), "read the graph"));
  Task<Result<nlohmann::ordered_json>> reading =
      memory::vault::memory_graph(runtime->db, std::move(vault), runtime->state->stopping.get_token());
  co_return result_reply(co_await std::move(reading));
}

Task<CommandReply> reindex_embeddings(CommandContext ctx, json /*args*/) {
  auto runtime = ctx.app().try_state<memory::MemoryRuntime>();
  if (!runtime) co_return command_failure(memory::memory_unavailable_text(ctx.app(), "re-index embeddings"));
  Task<Result<nlohmann::ordered_json>> reindexing = memory::reindex_embeddings(runtime->db);
  co_return result_reply(co_await std::move(reindexing));
}

Task<CommandReply> estimate_reindex_tokens(CommandContext ctx, json /*args*/) {
  auto runtime = ctx.app().try_state<memory::MemoryRuntime>();
  if (!runtime) co_return command_failure(memory::memory_unavailable_text(ctx.app(), "estimate the re-index"));
  Task<Result<nlohmann::ordered_json>> counting = memory::estimate_reindex_tokens(runtime->db);
  co_return result_reply(co_await std::move(counting));
}

Task<CommandReply> probe_embedding_dim(CommandContext ctx, json args) {
  std::string provider = args.at("providerId").get<std::string>();
  std::string model = args.at("modelId").get<std::string>();
  // "local" needs no index: its width is known without asking.
  if (provider == "local") co_return nlohmann::ordered_json(memory::DEFAULT_DIM);
  auto runtime = ctx.app().try_state<memory::MemoryRuntime>();
  if (!runtime) co_return command_failure(memory::memory_unavailable_text(ctx.app(), "probe the embedding provider"));
  Task<Result<std::uint64_t>> probing =
      memory::probe_embedding_dim(runtime->db, runtime->model_road.providers, std::move(provider), std::move(model));
  co_return result_reply(co_await std::move(probing));
}

}  // namespace tavrin::app::commands

// The AI Model settings' provider commands: argument decoding around the registry's command bodies.
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "app/commands/bodies.hpp"
#include "memory/infra/embedding_config.hpp"
#include "models/catalog/catalog.hpp"
#include "models/providers/commands.hpp"
#include "models/providers/registry.hpp"

namespace tavrin::app::commands {
namespace {

namespace providers = models::providers;

bool flag_arg(const json& args, const char* key) {
  auto it = args.find(key);
  return it != args.end() && it->is_boolean() && it->get<bool>();
}

// The catalogue is the frame's own pointer, so that it outlives the fetch.
Task<Result<nlohmann::ordered_json>> fetch_catalog_json(std::shared_ptr<models::catalog::ManagedCatalog> catalog,
                                                        bool picker_opened) {
  Task<Result<models::catalog::Catalog>> fetching = catalog->fetch(picker_opened);
  TAVRIN_CO_ASSIGN_OR_RETURN(models::catalog::Catalog fetched, co_await std::move(fetching));
  co_return models::catalog::catalog_json(fetched);
}

}  // namespace

Task<CommandReply> list_providers(CommandContext ctx, json args) {
  const std::shared_ptr<providers::ProviderStore> store = providers::provider_store_of(ctx.app());
  providers::ManagedCatalogFetch fetch = [catalog = models::catalog::managed_catalog_of(ctx.app())](bool picker_opened) {
    return fetch_catalog_json(catalog, picker_opened);
  };
  Task<Result<nlohmann::ordered_json>> listing = providers::list_providers_command(
      *store, flag_arg(args, "includeManagedCatalog"), flag_arg(args, "pickerOpened"), std::move(fetch));
  co_return co_await result_reply(std::move(listing));
}

Task<CommandReply> get_default_target(CommandContext ctx, json /*args*/) {
  const std::shared_ptr<providers::ProviderStore> store = providers::provider_store_of(ctx.app());
  Task<Result<nlohmann::ordered_json>> reading = providers::get_default_target_command(*store);
  co_return co_await result_reply(std::move(reading));
}

Task<CommandReply> set_default_target(CommandContext ctx, json args) {
  const std::shared_ptr<providers::ProviderStore> store = providers::provider_store_of(ctx.app());
  Task<Result<nlohmann::ordered_json>> setting =
      providers::set_default_target_command(*store, optional_text_arg(args, "target"));
  co_return co_await result_reply(std::move(setting));
}

Task<CommandReply> test_provider(CommandContext /*ctx*/, json args) {
  Task<Result<nlohmann::ordered_json>> testing = providers::test_provider_command(
      args.at("baseUrl").get<std::string>(), optional_text_arg(args, "apiKey"));
  co_return co_await result_reply(std::move(testing));
}

// `provider` is read with the record's own rules, a field given twice included (the parsed value kept only
// its last), and refused like any argument that does not fit.
Task<CommandReply> upsert_provider(CommandContext ctx, json args) {
  std::vector<std::string> repeated;
  for (const RepeatedKey& key : ctx.repeated_keys()) {
    if (key.object.size() == 1 && key.object.front() == "provider") repeated.push_back(key.key);
  }
  auto input = providers::read_provider_input(args.at("provider"), repeated);
  if (!input) {
    co_return command_failure(fmt::format("invalid args `provider` for command `{}`: {}", ctx.command(),
                                          input.error().what()));
  }
  const std::shared_ptr<providers::ProviderStore> store = providers::provider_store_of(ctx.app());
  Task<Result<nlohmann::ordered_json>> saving = providers::upsert_provider_command(*store, std::move(*input));
  co_return co_await result_reply(std::move(saving));
}

Task<CommandReply> set_provider_api_key(CommandContext ctx, json args) {
  const std::shared_ptr<providers::ProviderStore> store = providers::provider_store_of(ctx.app());
  Task<Result<nlohmann::ordered_json>> saving = providers::set_provider_api_key_command(
      *store, args.at("id").get<std::string>(), args.at("apiKey").get<std::string>());
  co_return co_await result_reply(std::move(saving));
}

Task<CommandReply> delete_provider(CommandContext ctx, json args) {
  platform::framework::AppHandle app = ctx.app();
  const std::shared_ptr<providers::ProviderStore> store = providers::provider_store_of(app);
  providers::EmbeddingReset embedding{
      .current_provider_id = [] { return memory::load_embedding_config().config.provider_id; },
      .reset_to_default = [app] { return memory::reset_embedding_config_to_default(app); }};
  Task<Result<nlohmann::ordered_json>> deleting =
      providers::delete_provider_command(*store, args.at("id").get<std::string>(), std::move(embedding));
  co_return co_await result_reply(std::move(deleting));
}

}  // namespace tavrin::app::commands

#include "channels/imessage.hpp"

#include <nlohmann/json.hpp>

#include "core/text.hpp"

namespace tavrin::channels {

Task<Status> write_imessage_config(const ChannelSettings& settings, std::vector<std::string> handles) {
  std::string joined;
  for (const std::string& handle : handles) {
    const std::string_view trimmed = trim_unicode_space(handle);
    if (trimmed.empty()) continue;
    if (trimmed.find(',') != std::string_view::npos) co_return fail("A handle cannot contain a comma.");
    if (!joined.empty()) joined += ',';
    joined += trimmed;
  }
  std::vector<ChannelEnvChange> changes;
  changes.push_back({"IMESSAGE_ALLOWED_HANDLES", joined.empty() ? std::nullopt : std::optional<std::string>(joined)});
  co_return co_await save_channels_env(settings, std::move(changes));
}

Task<nlohmann::ordered_json> check_imessage_access(const ChannelSettings& settings) {
  auto env = co_await load_channels_env(settings);
  std::vector<std::string> handles;
  if (env) {
    if (auto it = env->find("IMESSAGE_ALLOWED_HANDLES"); it != env->end()) handles = split_allow_list(it->second);
  }
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["canReadMessages"] = false;
  out["reason"] = "iMessage is only available on macOS";
  out["allowedHandles"] = handles;
  co_return out;
}

}  // namespace tavrin::channels

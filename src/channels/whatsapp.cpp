#include "channels/whatsapp.hpp"

#include "channels/inbound/mod.hpp"
#include "channels/inbound/whatsapp_config.hpp"
#include "channels/inbound/whatsapp_sidecar.hpp"
#include "channels/inbound/whatsapp_session.hpp"
#include "core/text.hpp"

namespace tavrin::channels {

Task<Result<nlohmann::ordered_json>> read_whatsapp_config(WhatsAppCommandServices services) {
  auto loading = services.load_env();
  TAVRIN_CO_ASSIGN_OR_RETURN(ChannelEnv env, co_await std::move(loading));
  co_return inbound::whatsapp_settings_json(inbound::whatsapp_settings_from_env(env));
}

Task<Status> write_whatsapp_config(WhatsAppCommandServices services, std::string mode, std::vector<std::string> allowed) {
  const std::string_view chosen = trim_unicode_space(mode);
  if (chosen != "self-chat" && chosen != "bot") co_return fail("Mode must be 'bot' or 'self-chat'.");
  std::vector<std::string> numbers;
  for (const std::string& entry : allowed) {
    std::string digits = inbound::whatsapp_reduced_number(entry);
    if (!digits.empty()) numbers.push_back(std::move(digits));
  }
  if (chosen == "bot" && numbers.empty()) co_return fail("Add at least one phone number that may message the agent.");
  // Turned on, a sidecar that cannot run would only fail at every start: refused here, nothing saved.
  if (services.sidecar_missing) {
    if (std::optional<std::string> missing = services.sidecar_missing()) co_return fail(std::move(*missing));
  }
  std::optional<std::string> joined;
  for (const std::string& number : numbers) joined = joined ? *joined + "," + number : number;
  std::vector<ChannelEnvChange> changes = {{std::string(inbound::kWhatsAppEnabledKey), "true"},
                                           {std::string(inbound::kWhatsAppModeKey), std::string(chosen)},
                                           {std::string(inbound::kWhatsAppAllowedKey), joined}};
  auto saving = services.save_env(std::move(changes));
  TAVRIN_CO_RETURN_IF_ERROR(co_await std::move(saving));
  if (services.restart_adapter) co_await services.restart_adapter();
  co_return Status{};
}

Task<Status> unlink_whatsapp(WhatsAppCommandServices services) {
  // The session is discarded and the settings removed while the adapter stays stopped: a pass started
  // meanwhile (another channel's save) would otherwise run the old session again, or pair anew, over
  // files being removed.
  bool discard_failed = false;
  std::function<Task<Status>()> unlinking = [&services, &discard_failed]() -> Task<Status> {
    auto discarding = services.discard_session ? services.discard_session() : inbound::discard_whatsapp_session();
    Status discarded = co_await std::move(discarding);
    if (!discarded) {
      discard_failed = true;
      co_return discarded;
    }
    services.pairing->reset();
    std::vector<ChannelEnvChange> changes = {{std::string(inbound::kWhatsAppEnabledKey), std::nullopt},
                                             {std::string(inbound::kWhatsAppModeKey), std::nullopt},
                                             {std::string(inbound::kWhatsAppAllowedKey), std::nullopt}};
    auto saving = services.save_env(std::move(changes));
    co_return co_await std::move(saving);
  };
  Task<Status> stopping = services.stop_adapter ? services.stop_adapter(unlinking) : unlinking();
  Status unlinked = co_await std::move(stopping);
  // The old session runs again, with the files that remain.
  if (discard_failed && services.start_adapters) co_await services.start_adapters();
  co_return unlinked;
}

WhatsAppCommandServices whatsapp_command_services(platform::framework::AppHandle app, std::shared_ptr<ChannelSettings> settings,
                                                  std::shared_ptr<ChannelSupervisor> supervisor) {
  WhatsAppCommandServices services;
  services.pairing = app.state<inbound::WhatsAppPairing>();
  services.load_env = [settings] { return load_channels_env(*settings); };
  services.save_env = [settings](std::vector<ChannelEnvChange> changes) { return save_channels_env(*settings, std::move(changes)); };
  services.sidecar_missing = [] { return inbound::whatsapp_sidecar_missing(inbound::default_whatsapp_sidecar_command()); };
  if (supervisor) {
    services.stop_adapter = [supervisor](std::function<Task<Status>()> while_stopped) {
      return supervisor->stop_while(std::string(kPlatformWhatsApp), std::move(while_stopped));
    };
    services.restart_adapter = [supervisor, app] {
      return supervisor->restart_after_save(app, std::string(kPlatformWhatsApp));
    };
    services.start_adapters = [supervisor, app] { return supervisor->supervise(app); };
  }
  return services;
}

}  // namespace tavrin::channels

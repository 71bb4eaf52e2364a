// The WhatsApp settings commands: the mode and allow-list read from and written to `channels.env`, with
// the adapter restarted after a write, and the unlink that stops the adapter, discards the session store,
// clears the pairing state and removes the WhatsApp keys. Collaborators come in the services record
// (whatsapp_command_services builds the running program's).
//
//   auto view = co_await read_whatsapp_config(services);       // {"mode":"self-chat","allowed":[]}
//   Status saved = co_await write_whatsapp_config(services, " bot ", {"+1 555 0102"});
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "channels/inbound/whatsapp_pairing.hpp"
#include "channels/settings.hpp"
#include "core/error.hpp"
#include "core/runtime.hpp"
#include "platform/framework/app.hpp"

namespace tavrin::channels {

class ChannelSupervisor;

struct WhatsAppCommandServices {
  std::function<Task<Result<ChannelEnv>>()> load_env;
  std::function<Task<Status>(std::vector<ChannelEnvChange> changes)> save_env;
  // Stops the adapter, waits until its task has ended, then runs the given step before anything can start
  // the adapter again; answers the step's result.
  std::function<Task<Status>(std::function<Task<Status>()> while_stopped)> stop_adapter;
  std::function<Task<void>()> restart_adapter;  // stop, then the adapter start-up again
  std::function<Task<void>()> start_adapters;   // the adapter start-up
  std::function<Task<Status>()> discard_session;
  // Why the sidecar cannot run (its packages missing); none: nothing is known to be missing.
  std::function<std::optional<std::string>()> sidecar_missing;
  // The application's pairing record (whatsapp_command_services); a record of its own by default.
  std::shared_ptr<inbound::WhatsAppPairing> pairing = std::make_shared<inbound::WhatsAppPairing>();
};

[[nodiscard]] Task<Result<nlohmann::ordered_json>> read_whatsapp_config(WhatsAppCommandServices services);
[[nodiscard]] Task<Status> write_whatsapp_config(WhatsAppCommandServices services, std::string mode,
                                                 std::vector<std::string> allowed);
[[nodiscard]] Task<Status> unlink_whatsapp(WhatsAppCommandServices services);

// The running program's: the profile's settings with their locks, its supervisor (absent: nothing runs to
// stop or start), the profile's session store and the application's pairing record.
WhatsAppCommandServices whatsapp_command_services(platform::framework::AppHandle app, std::shared_ptr<ChannelSettings> settings,
                                                  std::shared_ptr<ChannelSupervisor> supervisor);

}  // namespace tavrin::channels

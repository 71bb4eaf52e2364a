// Small pieces of other subsystems' state, and the fixed list of approval modes, for the interface.
#include <nlohmann/json.hpp>

#include "app/commands/bodies.hpp"
#include "channels/inbound/whatsapp_pairing.hpp"
#include "codex/approval_modes.hpp"
#include "core/text.hpp"
#include "cua/web/extension_dir.hpp"

namespace tavrin::app::commands {

using nlohmann::ordered_json;

CommandReply codex_approval_modes(const CommandContext& /*ctx*/, const json& /*args*/) {
  return codex::approval_mode_catalog_json(codex::approval_mode_catalog());
}

CommandReply web_channel_extension_dir(const CommandContext& /*ctx*/, const json& /*args*/) {
  auto dir = cua::web::browser_extension_dir();
  if (!dir) return ordered_json(nullptr);
  // Bytes that are not UTF-8 become the replacement character.
  return ordered_json(lossy_utf8(dir->string()));
}

CommandReply whatsapp_pairing_state(const CommandContext& ctx, const json& /*args*/) {
  auto pairing = ctx.app().try_state<channels::inbound::WhatsAppPairing>();
  return channels::inbound::whatsapp_pairing_state_json(pairing ? pairing->snapshot() : channels::inbound::WhatsAppPairingState{});
}

}  // namespace tavrin::app::commands

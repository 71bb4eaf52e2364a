// Small pieces of other subsystems' state, and the fixed list of approval modes, for the interface.
#include <nlohmann/json.hpp>

#include "app/commands/bodies.hpp"
#include "channels/inbound/whatsapp_pairing.hpp"
#include "core/text.hpp"
#include "cua/web/extension_dir.hpp"

namespace tavrin::app::commands {
namespace {

using nlohmann::ordered_json;

ordered_json approval_mode(const char* id, const char* label, const char* description, const char* tone) {
  ordered_json mode;
  mode["id"] = id;
  mode["label"] = label;
  mode["description"] = description;
  mode["tone"] = tone;
  return mode;
}

}  // namespace

CommandReply codex_approval_modes(const CommandContext& /*ctx*/, const json& /*args*/) {
  ordered_json out;
  out["modes"] = ordered_json::array({
      approval_mode("ask-for-approval", "Ask for approval", "Always ask to edit external files and use the internet",
                    "normal"),
      approval_mode("approve-for-me", "Approve for me", "Only ask for actions detected as potentially unsafe", "normal"),
      approval_mode("full-access", "Full access", "Unrestricted access to the internet and any file on your computer",
                    "danger"),
  });
  out["defaultId"] = "approve-for-me";
  return out;
}

CommandReply web_channel_extension_dir(const CommandContext& /*ctx*/, const json& /*args*/) {
  auto dir = cua::web::find_browser_extension_dir();
  if (!dir) return ordered_json(nullptr);
  // Bytes that are not UTF-8 become the replacement character.
  return ordered_json(lossy_utf8(dir->string()));
}

CommandReply whatsapp_pairing_state(const CommandContext& ctx, const json& /*args*/) {
  auto pairing = ctx.app().try_state<channels::inbound::WhatsAppPairing>();
  return channels::inbound::whatsapp_pairing_state_json(pairing ? pairing->snapshot() : channels::inbound::WhatsAppPairingState{});
}

}  // namespace tavrin::app::commands

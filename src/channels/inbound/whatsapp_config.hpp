// The WhatsApp channel's settings and sender rules: the three WhatsApp keys of `channels.env` decide
// whether the adapter runs, in which mode, who may use it, and which inbound messages a mode takes
// before the content filter sees them. Everything here is pure over its inputs except the echo test,
// which reads the recently sent message ids.
//
//   if (whatsapp_enabled_in_env(env)) start the adapter;
//   bool allowed = whatsapp_sender_allowed(sender, alt, whatsapp_allowed_entries(env));
#pragma once

#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "channels/settings.hpp"

namespace tavrin::channels::inbound {

inline constexpr std::string_view kWhatsAppEnabledKey = "WHATSAPP_ENABLED";
inline constexpr std::string_view kWhatsAppModeKey = "WHATSAPP_MODE";
inline constexpr std::string_view kWhatsAppAllowedKey = "WHATSAPP_ALLOWED_NUMBERS";
// The robot face and one space: the start of every reply the assistant sends.
inline constexpr std::string_view kRobotPrefix = "\xF0\x9F\xA4\x96 ";

enum class WhatsAppMode { self_chat, bot };

struct WhatsAppSettings {
  std::string mode;                  // "self-chat" or "bot"
  std::vector<std::string> allowed;  // bare digit strings
  friend bool operator==(const WhatsAppSettings&, const WhatsAppSettings&) = default;
};
// {"mode", "allowed"} in this order.
nlohmann::ordered_json whatsapp_settings_json(const WhatsAppSettings& settings);

// The last 256 message ids the transport sent, oldest first; shared by the adapter's transports and
// its mode gate (an id seen here coming back in self-chat is the assistant's own reply).
class RecentOutgoingIds {
 public:
  static constexpr std::size_t kCapacity = 256;
  void remember(std::string id);
  bool contains(std::string_view id) const;
  std::vector<std::string> ids() const;

 private:
  mutable std::mutex mutex_;
  std::deque<std::string> ids_;  // guarded by mutex_
};

bool whatsapp_enabled_in_env(const ChannelEnv& env);
WhatsAppMode whatsapp_mode_from_env(const ChannelEnv& env);
WhatsAppSettings whatsapp_settings_from_env(const ChannelEnv& env);
// `WHATSAPP_ALLOWED_NUMBERS` split on "," and trimmed; empty pieces stay (they never match).
std::vector<std::string> whatsapp_allowed_entries(const ChannelEnv& env);
// The ASCII digits of the part before the first "@" or ":".
std::string whatsapp_reduced_number(std::string_view address);
bool whatsapp_number_matches(std::string_view address, const std::vector<std::string>& entries);
bool whatsapp_sender_allowed(std::string_view primary, const std::optional<std::string>& alternate,
                             const std::vector<std::string>& entries);
// The `senderAlt` member of a message's source metadata when it is a string.
std::optional<std::string> whatsapp_sender_alt(const nlohmann::json* metadata);

// A WhatsApp address split at "@": the user part (with any ":device" suffix) and the server name.
struct WhatsAppAddress {
  std::string user;
  std::string server;
  // The user part without its device suffix.
  std::string bare_user() const;
  std::string text() const { return user + "@" + server; }
};
std::optional<WhatsAppAddress> parse_whatsapp_address(std::string_view text);

inline constexpr std::string_view kPhoneServer = "s.whatsapp.net";
inline constexpr std::string_view kLidServer = "lid";
inline constexpr std::string_view kGroupServer = "g.us";
inline constexpr std::string_view kBroadcastServer = "broadcast";
inline constexpr std::string_view kNewsletterServer = "newsletter";

// What the client tells about one inbound message.
struct WhatsAppMessageFacts {
  std::string chat;    // the chat's address
  std::string sender;  // the sender's address
  std::optional<std::string> sender_alt;
  bool from_me = false;
  bool is_group = false;
  std::string id;
  std::string body;  // plain text, else the caption of its media
  std::optional<std::string> own_phone;  // the account's own phone-number address
  std::optional<std::string> own_lid;    // and its linked-identity address
};

bool whatsapp_is_own_chat(const WhatsAppMessageFacts& facts);
bool whatsapp_message_acceptable(const WhatsAppMessageFacts& facts, bool self_chat_mode,
                                 const RecentOutgoingIds& recent);

}  // namespace tavrin::channels::inbound

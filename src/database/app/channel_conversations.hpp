// The messaging channels' conversation store (`channel_conversations`).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/error.hpp"
#include "core/runtime.hpp"

namespace tavrin::database {
class Connection;
class Statement;
}  // namespace tavrin::database

namespace tavrin::database::app {

class AppDatabase;

// One messaging-channel conversation with the read state of the chat thread behind it.
struct ChannelConversationRecord {
  std::string id;
  std::string thread_id;
  std::string platform;  // whatsapp, telegram, discord, slack or imessage
  std::string account_id;
  std::string external_id;
  std::string display_name;
  bool is_self_chat = false;
  bool context_reset = false;
  std::int64_t created_at = 0;
  std::int64_t last_message_at = 0;
  std::int64_t content_revision = 0;
  std::int64_t last_read_revision = 0;
  std::int64_t snapshot_revision = 0;
  std::optional<std::int64_t> mirroring_acknowledged_at;
  std::optional<std::string> seeded_native_thread_id;

  friend bool operator==(const ChannelConversationRecord&, const ChannelConversationRecord&) = default;
};

// Reads the row by column name; a missing column or a value of the wrong type fails.
[[nodiscard]] Result<ChannelConversationRecord> map_channel_conversation(const Statement& row);

// The conversations of one platform (or of all), latest message first, equal times by id. A
// conversation whose thread row is gone is not listed.
[[nodiscard]] Result<std::vector<ChannelConversationRecord>> list_channel_conversations(
    Connection& conn, const std::optional<std::string>& platform);
[[nodiscard]] Task<Result<std::vector<ChannelConversationRecord>>> list_channel_conversations(
    const AppDatabase& db, std::optional<std::string> platform);

}  // namespace tavrin::database::app

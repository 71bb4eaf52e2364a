// One page of a channel conversation as the conversation view shows it: transcript messages, the turns
// and deliveries behind them and, on the newest page, every pending or recently cancelled turn and every
// unresolved delivery, bounded however long the conversation is. A read; opens no transaction.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "channels/store/deliveries.hpp"
#include "core/error.hpp"
#include "database/app/channel_conversations.hpp"

namespace tavrin::channels {

struct ChannelConversationSnapshot {
  ChannelConversationRecord conversation;
  std::vector<std::pair<std::int64_t, nlohmann::json>> messages;  // ascending by seq
  std::optional<std::int64_t> next_before_seq;                     // none: the page reaches the start
  // The page's by seq, then (newest page) the queued or running by seq and the cancelled newest first;
  // each with its attachments.
  std::vector<ChannelTurnRecord> turns;
  std::vector<ChannelDeliveryRecord> deliveries;
  bool unresolved_deliveries_complete = false;
};

// `limit` is held to 1..100; without `before_seq` the newest page.
[[nodiscard]] Result<ChannelConversationSnapshot> load_conversation_snapshot(Connection& conn,
                                                                             std::string_view conversation_id,
                                                                             std::optional<std::int64_t> before_seq,
                                                                             std::int64_t limit);

}  // namespace tavrin::channels

// The media work of queued channel turns: the sweep that expires media turns after a day and seals the
// albums that are due, the discovery queue and its results, and closing a conversation's head turn whose
// media failed with a reply to the sender. Each operation that writes opens its own transaction and
// raises each changed conversation's snapshot revision once.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "channels/inbound/remote_message.hpp"
#include "channels/store/deliveries.hpp"
#include "core/error.hpp"

namespace tavrin::channels {

inline constexpr std::int64_t kMediaTurnLifetimeMs = 86'400'000;
inline constexpr std::size_t kAlbumCaptionLimit = 8'192;  // bytes
inline constexpr std::int64_t kDiscoveryBudgetMs = 300'000;
inline constexpr std::int64_t kDiscoveryRetryMs = 10'000;

struct DiscoveryComplete {
  RemoteMessage message;  // with its complete attachment list
};
struct DiscoveryFailed {
  std::string error;
};
struct DiscoveryNotYet {};
using DiscoveryOutcome = std::variant<DiscoveryComplete, DiscoveryFailed, DiscoveryNotYet>;

struct DueDiscovery {
  std::string turn_id;
  RemoteMessage request;
};

// Answers the conversations whose snapshot it raised, sorted, without duplicates.
[[nodiscard]] Result<std::vector<std::string>> sweep_media_turns(Connection& conn, std::int64_t now);
// The conversation's first queued turn whose open discovery is due; a stored request that does not read
// back fails.
[[nodiscard]] Result<std::optional<DueDiscovery>> next_due_discovery(Connection& conn,
                                                                     std::string_view conversation_id,
                                                                     std::int64_t now);
// A result for a discovery no longer open on a queued turn without a media error is dropped.
[[nodiscard]] Status record_discovery_outcome(Connection& conn, std::string_view turn_id,
                                              const DiscoveryOutcome& outcome, std::int64_t now, std::int64_t spent_ms,
                                              bool fail_turn);
// True when the conversation's head turn had failed media and is now closed with its reply deliveries.
[[nodiscard]] Result<bool> close_media_failed_turn(Connection& conn, std::string_view conversation_id,
                                                   std::uint64_t message_limit, MessageLengthUnit unit,
                                                   std::int64_t now);

}  // namespace tavrin::channels

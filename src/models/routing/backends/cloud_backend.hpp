// One whole chat completion against a cloud endpoint: the maker cloud's hosted models through the signed
// personal transport, or any OpenAI-compatible provider with its key. The upstream is always asked for a
// stream, read with idle limits (300 s for the head and the first piece, 120 s between pieces) and assembled
// here; an error body is waited for the same way.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/clock.hpp"
#include "core/runtime.hpp"
#include "core/timing_overrides.hpp"
#include "models/providers/chat_wire.hpp"
#include "models/providers/completion_backend.hpp"
#include "models/routing/maker_cloud.hpp"

namespace tavrin::models::routing::backends {

struct CloudChatEndpoint {
  std::string base_url;  // provider path only
  std::string model;
  std::optional<std::string> api_key;  // sent when present and not empty, provider path only
  bool maker_cloud = false;
  MakerCloudSender maker_sender{};  // the maker cloud's; none: sign in first
  // What a failure's elapsed time is read on.
  std::shared_ptr<const Clock> clock = shared_real_clock();
};

inline constexpr std::chrono::seconds kCloudExchangeLimit{3600};

// How long the reader waits for the next piece of the body; tests shorten them. The failure texts
// always name the nominal 300 s and 120 s.
struct CloudStreamTimings {
  std::chrono::milliseconds first_piece{std::chrono::seconds(300)};
  std::chrono::milliseconds later_piece{std::chrono::seconds(120)};
};
// The defaults, shortened by the override members "cloud_stream_first_piece_ms" and
// "cloud_stream_later_piece_ms" (a value may only shorten a limit).
CloudStreamTimings cloud_stream_timings(const TimingOverrides& overrides);
// Whether `member` is one of those members.
bool is_cloud_stream_timing(std::string_view member);

// The messages, tools and extra members are read while the task runs: the caller awaits it at once, and the
// request's own tree is written as it is, never copied.
Task<providers::BackendResult<providers::ChatCompletionResult>> cloud_complete(const CloudChatEndpoint& endpoint,
                                                                               const nlohmann::json& messages,
                                                                               const std::optional<nlohmann::json>& tools,
                                                                               const nlohmann::json& extra,
                                                                               CloudStreamTimings timings = {});

}  // namespace tavrin::models::routing::backends

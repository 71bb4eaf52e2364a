// The messaging channels' status for the status report: which channels count as configured, the live
// checks of the three bot platforms side by side, WhatsApp's state from its pairing, and one answer
// shared by every report that asks within 20 seconds.
//
//   auto status = std::make_shared<MessagingChannelStatus>(sources);
//   Result<nlohmann::json> answer = co_await messaging_channel_status(status);  // {discord, slack, telegram, whatsapp}
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/clock.hpp"
#include "core/error.hpp"
#include "core/http_client.hpp"
#include "core/runtime.hpp"

namespace tavrin::channels::status {

inline constexpr std::chrono::seconds kChannelStatusLife{20};
inline constexpr std::string_view kChannelCheckBusy = "channel integration check is already in progress";

enum class HeartbeatAge { fresh, stale, ahead, never };

// The adapters' heartbeat table, keyed by adapter name ("telegram", "discord", "slack", "whatsapp"). One
// per program, kept with the application: the adapters write it, the status check reads it and the
// supervisor's stop of every adapter empties it.
class AdapterHeartbeats {
 public:
  using SystemTime = std::chrono::system_clock::time_point;
  void record(std::string_view adapter, SystemTime at);
  std::optional<SystemTime> at(std::string_view adapter) const;
  // Never seen, or how old the last heartbeat is on the clock's wall time (fresh under 601 seconds; ahead
  // when it is in the future).
  std::pair<HeartbeatAge, std::int64_t> age(std::string_view adapter, const tavrin::Clock& clock) const;
  void clear();

 private:
  mutable std::mutex mutex_;
  std::map<std::string, SystemTime, std::less<>> table_;  // guarded by mutex_
};

// {"status", "detail", "detail_code", "error"}, `error` always null: the pairing's own failure is told where
// WhatsApp is paired (its settings), not in this row. A sidecar that cannot run (`sidecar_problem`, in
// words that say how to mend it) is said in place of "not paired": no QR code can come without it.
nlohmann::json whatsapp_channel_status(bool numbers_allowed, bool paired,
                                       const std::optional<std::string>& sidecar_problem = std::nullopt);

// One platform's live check: given its heartbeat age, its token (none when it does not count) and the
// shared client; answers the channel status object and never fails.
using PlatformCheck = std::function<Task<nlohmann::json>(std::pair<HeartbeatAge, std::int64_t> age,
                                                          std::optional<std::string> token, HttpClient client)>;

// What the check reads of the channel settings, registered at start-up; a member left empty reads as
// nothing stored (and an unverified check for a platform). The configuration gives the Telegram token
// when it holds one as a string.
struct ChannelStatusSources {
  std::function<Task<Result<std::optional<std::string>>>()> telegram_token;
  std::function<Task<Result<std::map<std::string, std::string>>>()> channel_env;
  // Whether the WhatsApp pairing is paired; empty: not paired.
  std::function<bool()> whatsapp_paired;
  // Why the WhatsApp sidecar cannot run, none when nothing is known to stop it; empty: nothing known.
  std::function<std::optional<std::string>()> whatsapp_sidecar_problem;
  PlatformCheck telegram;
  PlatformCheck discord;
  PlatformCheck slack;
  // The adapters' heartbeats the platform checks are given; none: every adapter reads as never seen.
  std::shared_ptr<const AdapterHeartbeats> heartbeats{};
  // What the probe's client trusts of the extra CA file; none: read for each check.
  std::shared_ptr<ExtraCaFiles> ca_files{};
  // Ages the stored answer.
  std::shared_ptr<const tavrin::Clock> clock = shared_real_clock();
};

// The program's messaging status: its sources and the answer shared by the reports of 20 seconds.
// Made once at start-up and kept with the application.
class MessagingChannelStatus {
 public:
  explicit MessagingChannelStatus(ChannelStatusSources sources = {}) : sources_(std::move(sources)) {}
  MessagingChannelStatus(const MessagingChannelStatus&) = delete;
  MessagingChannelStatus& operator=(const MessagingChannelStatus&) = delete;

  // The start-up's sources, in place of those given before; an answer checked from those goes too. Nothing
  // else drops the stored answer: a settings change shows in the report once the answer is 20 s old.
  void set_sources(ChannelStatusSources sources);

 private:
  friend Task<Result<nlohmann::json>> messaging_channel_status(std::shared_ptr<MessagingChannelStatus> status);
  using SteadyTime = std::chrono::steady_clock::time_point;
  SteadyTime now() const;

  mutable std::mutex mutex_;
  // State below is protected by mutex_.
  std::optional<std::pair<Result<nlohmann::json>, SteadyTime>> answer_;
  ChannelStatusSources sources_;
  // Counts the source changes: a check stores its answer only when the sources did not change while it ran.
  std::uint64_t generation_ = 0;
  // Set while a check runs: a second report meanwhile gets the stale answer or kChannelCheckBusy.
  std::atomic<bool> running_{false};
};

// The stored answer while it is 20 seconds old or younger; else a new check of every channel, stored.
[[nodiscard]] Task<Result<nlohmann::json>> messaging_channel_status(std::shared_ptr<MessagingChannelStatus> status);

}  // namespace tavrin::channels::status

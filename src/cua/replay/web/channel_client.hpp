// The runner's side of the browser channel as a local client of the hub: the associated data each
// sealed frame is bound to and the sequence step that advances it, the client state a connection's page
// driver and reading task share, the rendezvous record that says where the hub listens, and the error
// texts with which a failed connect reaches the run.
//
//   TAVRIN_ASSIGN_OR_RETURN(ChannelAad aad, next_channel_aad(sending.direction));  // then seal the frame
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "core/async_mutex.hpp"
#include "core/error.hpp"
#include "core/runtime.hpp"

namespace tavrin::cua::replay {

inline constexpr std::string_view kChannelProtocolLabel = "tavrin-webchannel-v2";
inline constexpr std::size_t kChannelFrameLimit = 16 * 1024 * 1024;

using ChannelChallenge = std::array<std::uint8_t, 32>;
using ChannelAad = std::array<std::uint8_t, 94>;

// The label, a NUL, both challenges, the direction byte and the sequence number (8 bytes, little-endian).
ChannelAad channel_aad(const ChannelChallenge& first, const ChannelChallenge& second, std::uint8_t direction,
                       std::uint64_t sequence);

// One direction of a connection, set up after the challenge exchange.
struct ChannelDirectionState {
  ChannelChallenge first{};   // the hub's challenge
  ChannelChallenge second{};  // the client's challenge
  std::uint8_t direction = 0;
  std::uint64_t next = 0;  // the sequence number of the next frame
};

// The associated data of the next frame, moving the sequence on; "IPC sequence exhausted" once the
// sequence reached its largest value, without touching the state. The caller checks the frame limit
// first, so an oversized frame costs no number.
[[nodiscard]] Result<ChannelAad> next_channel_aad(ChannelDirectionState& state);

// The write half of a connection; frames arrive already sealed.
class ChannelFrameWriter {
 public:
  virtual ~ChannelFrameWriter() = default;
  virtual Task<Status> write_frame(std::string sealed_frame) = 0;
};

struct ChannelSendingSide {
  std::unique_ptr<ChannelFrameWriter> writer{};
  ChannelDirectionState direction{};
};

// A request of the client that waits for the hub's answer; its shape is the hub protocol's.
struct PendingHubRequest;

// Request numbers are hashed with a key drawn at random per state, so a peer cannot pick colliding ones.
struct SeededRequestHash {
  std::uint64_t seed = 0;
  std::size_t operator()(std::uint64_t number) const noexcept;
};

// Shared by a connection's page driver and its reading task for the connection's life.
class HubClientState {
 public:
  explicit HubClientState(ChannelSendingSide sending_side);

  // Sealed frames go out one after the other: whoever writes holds this lock.
  AsyncMutexed<ChannelSendingSide> sending;

  // The browser the extension last reported; empty until it reports one.
  std::string browser_name() const;
  void set_browser_name(std::string name);

  // The number of the next request, from 1 on.
  std::uint64_t take_request_number() { return next_request_.fetch_add(1); }

  // Connection bookkeeping of the hub protocol.
  std::mutex requests_mutex;
  std::unordered_map<std::uint64_t, std::shared_ptr<PendingHubRequest>, SeededRequestHash> requests;  // requests_mutex
  std::atomic<std::uint64_t> next_stream{1};
  std::mutex slot_mutex;
  std::optional<std::uint64_t> waiting_slot{};  // slot_mutex
  std::uint64_t slot_value = 0;                 // slot_mutex
  std::atomic<bool> open{true};

 private:
  mutable std::mutex name_mutex_;
  std::string browser_name_;  // name_mutex_
  std::atomic<std::uint64_t> next_request_{1};
};

[[nodiscard]] std::shared_ptr<HubClientState> new_hub_client_state(ChannelSendingSide sending_side);

// The hub's rendezvous file: `TAVRIN_WEBCHANNEL_FILE` when set and not empty, else ~/.tavrin/webchannel.json;
// "no home directory" without either.
[[nodiscard]] Result<std::filesystem::path> rendezvous_path();

struct RendezvousRecord {
  std::uint32_t version = 0;
  std::uint16_t port = 0;
  std::string secret{};  // 64 hexadecimal characters
};
// {"v", "port", "secret"}; "parse rendezvous" with the reader's error as its cause.
[[nodiscard]] Result<RendezvousRecord> parse_rendezvous(std::string_view text);
// The rendezvous file read as text; "read <path> (is Tavrin running?)" with the read error as its cause.
[[nodiscard]] Result<std::string> read_rendezvous_file(const std::filesystem::path& path);

// The context of a failed rendezvous read around its cause.
Error rendezvous_read_context(const std::filesystem::path& path, Error cause);
// A connect failure as the run sees it: "hub client: " and the failure's whole text, no cause kept.
Error hub_client_error(Error failure);

}  // namespace tavrin::cua::replay
